#!/usr/bin/env python3
"""Connection threads serve one request after another: with one connection at a time the server serves
every request on one thread, and what one visitor's request leaves behind (variables, user, headers,
cookies, content type and character set, tokens, a defined tag, an error code, include nesting, a
held lock, many variables, which order a grown map's keys, a site variable referring to the page
variables, a runaway loop stopped by the time limit) is nowhere in the next visitor's request on that
thread, which reads the same as on a thread that never served anyone."""
import sys, time

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
BOM = "\ufeff"
PAGES = {
    "read.orvik": BOM + "[client_username]|[var_defined('secret')]|[error_currenterror: -errorcode]|"
                  "[form_param: 'x']|[cookie: 'in']|[response_filepath]|[loop: 3][loop_count][/loop]|"
                  "[orvik_tagexists: 'alicetag']|[token_value]|[client_type]|[action_params]|"
                  "[var: 'd' = 0][protect][include: '/depth.inc'][/protect][$d]|[vars->keys]|"
                  "[var: 'mine' = 'bob'][protect][globals->find('kept')->find('mine')][/protect]\u00e9",
    "leave.orvik": "[var: 'secret' = 'alice'][content_type: 'text/plain; charset=iso-8859-1']"
                   "[cookie_set: 'in'='alice'][header]HTTP/1.0 201 Made\r\n\r\nX-Alice: 1\n[/header]"
                   "[define_tag: 'alicetag']alice[/define_tag][sem_lock: 'alock']"
                   "[protect][encrypt_blowfish: 'x'][/protect][loop: 2][loop: 2]left[/loop][/loop]"
                   "[loop: 300][var: 'v' + loop_count = 1][/loop][globals->insert('kept' = @vars)]"
                   "[error_seterrorcode: 7]",
    "broken.orvik": "[var: 'secret' = 'alice'][loop: 2][loop: 2]left[/loop]",
    "spin.orvik": "[var: 'secret' = 'alice'][var: 'd' = 0][include: '/spin.inc']",
    "depth.inc": "[var: 'd' = $d + 1][include: '/depth.inc']",
    "spin.inc": "[var: 'd' = $d + 1][if: $d < 50][include: '/spin.inc'][else][while: true][/while][/if]",
}


def threads(srv):
    return srv.status("Threads")


def settled_threads(srv):
    """The thread count once start-up threads have come and gone: two reads a fifth of a second apart
    agree (at most five seconds)."""
    last = threads(srv)
    for _ in range(25):
        time.sleep(0.2)
        now = threads(srv)
        if now == last:
            return now
        last = now
    return last


def main():
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-reuse-", pages=PAGES,
                        args=("--maxconnections=1", "--timelimit=2")) as srv:
        base = settled_threads(srv)
        bob = ("--path=/read.orvik", "--user=bob", "--pass=b", "--query=x=bob", "--header=Cookie: in=bob",
               "--header=User-Agent: bob")
        fresh = srv.answer(*bob)
        check(b"bob|false|0|bob|bob|/read.orvik|123|false||bob|" in fresh and
              b"charset=UTF-8" in fresh and b"|200|array: (" in fresh and fresh.endswith(b"\xc3\xa9"),
              "bob's page on a new thread: %r" % fresh)
        one = threads(srv)
        for page in ("leave", "broken", "spin"):
            left = srv.answer("--path=/%s.orvik" % page, "--user=alice", "--pass=a",
                              "--query=x=alice&-token=alicetoken", "--header=Cookie: in=alice",
                              "--header=User-Agent: alice")
            if page == "leave":
                check(b"X-Alice: 1" in left and b"leftleftleftleft" in left, "alice's page ran: %r" % left)
                check('holding the semaphore "alock"' in srv.console(),
                      "alice's lock was let go when her request ended")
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
