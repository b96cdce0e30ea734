#!/usr/bin/env python3
"""A request under way does not keep the next connection waiting: a thread that took its connection
from its wait on the listener lets the listener wake the others once the connection's first question
is out, not when the request ends. Each round a page waits for a mark that a second page, asked while
the first still runs, sets in a site variable; the first page answers the mark only when the second
connection was served meanwhile. Several rounds, so that the waiting page's connection is taken from a
thread's wait on the listener (and not by the accept loop) in some of them."""
import sys, threading, time

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
ROUNDS = 8
PAGES = {
    "hello.orvik": "Hello",
    # At most about five seconds: the mark of this round, or nothing.
    "wait.orvik": "[loop: 500][if: (globals->find('mark')) == (form_param: 'n')][loop_abort][/if]"
                  "[sleep: 10][/loop]seen=[globals->find('mark')]",
    "mark.orvik": "[globals->insert('mark' = (form_param: 'n'))]marked=[form_param: 'n']",
}


def main():
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-listener-", pages=PAGES) as srv:
        check(srv.answer("--path=/hello.orvik").endswith(b"Hello"), "hello")
        wrong = []
        for n in range(1, ROUNDS + 1):
            # The threads that served the last round are back in their wait on the listener.
            time.sleep(0.3)
            waited = []
            waiter = threading.Thread(
                target=lambda: waited.append(srv.answer("--path=/wait.orvik", "--query=n=%d" % n)))
            waiter.start()
            # The waiting page has begun (its connection taken, its first question answered).
            time.sleep(0.3)
            marked = srv.answer("--path=/mark.orvik", "--query=n=%d" % n)
            waiter.join()
            if not marked.endswith(b"marked=%d" % n) or not waited or not waited[0].endswith(b"seen=%d" % n):
                wrong.append((n, marked[-40:], waited[0][-40:] if waited else None))
        check(not wrong, "a page waited for a connection that was not served meanwhile: %r" % wrong)
        check(srv.proc.poll() is None, "the server is still running:\n" + srv.console()[-2000:])
    harness.finish()


if __name__ == "__main__":
    main()
