#!/usr/bin/env python3
"""SQL statements stop at their request's time limit through the engine: a statement that sleeps and one
that keeps a core busy fail with a clear error soon after the limit, and the server goes on serving (a
statement stopped inside the embedded engine once took the process down)."""
import sys
import time

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
LIMIT = 2
# The limit, the watchdog's period and the slack of a loaded machine.
BOUND = LIMIT + 5 + 4
PAGES = {
    "sleep.orvik": "[inline: -database='site', -sql='SELECT SLEEP(400)']<[error_code] [error_msg]>[/inline]",
    "busy.orvik": "[inline: -database='site', -sql=\"SELECT BENCHMARK(100000000, MD5('x'))\"]"
                  "<[error_code] [error_msg]>[/inline]",
    "after.orvik": "[inline: -database='site', -sql='SELECT 6 * 7 AS n'][error_code]:[field: 'n'][/inline]",
    "hello.orvik": "Hello [2 + 3]",
}


def body(answer):
    return answer.split(b"\r\n\r\n", 1)[-1].decode("utf-8", "replace")


def main():
    with harness.Server(SERVER, CONNECTOR, pages=PAGES, args=("--timelimit=%d" % LIMIT,)) as srv:
        password = srv.admin_password()
        if not check(password, "the first start writes the administrator's password:\n" + srv.console()):
            return
        admin = ("--user=ADMINISTRATOR", "--pass=" + password)
        for page in ("sleep", "busy"):
            start = time.time()
            got = body(srv.answer("--path=/%s.orvik" % page, *admin))
            took = time.time() - start
            check(took < BOUND, "the %s statement stopped after %.1f s (limit %d s)" % (page, took, LIMIT))
            # On a loaded machine the watchdog may stop the page itself before the statement's error
            # reaches its output: the request then gets the time limit's error reply.
            stopped = "HTTP Error 500" in got and 'Request for "/%s.orvik" failed with -9946' % page in srv.console()
            check(got.startswith("<-1712") or got.startswith("-1712") or stopped,
                  "the %s page fails with the time limit's error: %r" % (page, got))
            check(srv.proc.poll() is None, "the server still runs after the %s statement" % page)
            check(body(srv.answer("--path=/hello.orvik")) == "Hello 5", "the next request is served")
            got = body(srv.answer("--path=/after.orvik", *admin))
            check(got == "0:42", "a statement after the stopped one runs: %r" % got)
        console = srv.console()
        check("The statement was stopped at the request's time limit." in console, "the stop is logged:\n" + console)
        check("Killing thread" not in console, "no thread is cancelled:\n" + console)
        check(srv.stop() == 0, "clean stop")
    harness.finish()


if __name__ == "__main__":
    main()
