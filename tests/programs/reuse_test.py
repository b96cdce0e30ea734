#!/usr/bin/env python3
"""Connection threads serve one request after another: with one connection at a time the server serves
every request on one thread, and what one visitor's request leaves behind (variables, headers,
cookies, content type, an error, a runaway loop stopped by the time limit) is nowhere in the next
visitor's request on that thread, which reads the same as on a thread that never served anyone."""
import sys, time

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
PAGES = {
    "read.orvik": "[client_username]|[var_defined('secret')]|[error_currenterror: -errorcode]|"
                  "[form_param: 'x']|[cookie: 'in']|[response_filepath]|[loop: 3][loop_count][/loop]",
    "leave.orvik": "[var: 'secret' = 'alice'][content_type: 'text/plain'][cookie_set: 'in'='alice']"
                   "[header]HTTP/1.0 201 Made\r\n\r\nX-Alice: 1\n[/header]"
                   "[protect][encrypt_blowfish: 'x'][/protect][loop: 2][loop: 2]left[/loop]",
    "spin.orvik": "[var: 'secret' = 'alice'][while: true][/while]",
}


def threads(srv):
    with open("/proc/%d/status" % srv.proc.pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def main():
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-reuse-", pages=PAGES,
                        args=("--maxconnections=1", "--timelimit=2")) as srv:
        base = threads(srv)
        bob = ("--path=/read.orvik", "--user=bob", "--pass=b", "--query=x=bob", "--header=Cookie: in=bob")
        fresh = srv.answer(*bob)
        check(b"bob|false|0|bob|bob|/read.orvik|123" in fresh, "bob's page on a new thread: %r" % fresh)
        one = threads(srv)
        for page in ("leave", "spin"):
            srv.answer("--path=/%s.orvik" % page, "--user=alice", "--pass=a", "--query=x=alice",
                       "--header=Cookie: in=alice")
            again = srv.answer(*bob)
            check(again == fresh, "bob's page after alice's %s page on the same thread:\n%r\nfirst:\n%r"
                  % (page, again, fresh))
        check(one == base + 1 and threads(srv) == one,
              "one thread served every request: %d before, %d after the first, %d at the end" % (base, one,
                                                                                                threads(srv)))
        check("time limit exceeded" in srv.console(), "the runaway page was stopped")
        check(srv.stop() == 0, "clean stop")
    harness.finish()


if __name__ == "__main__":
    main()
