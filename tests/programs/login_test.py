#!/usr/bin/env python3
"""Passwords through the server program and the stand-in connector: wrong Basic credentials of one user
are answered more slowly each time and logged with the user's name and the client's address (never the
password), the right ones still get in and other users are not held up; a password can be tried only by
its user or the administrator, so an anonymous page learns nothing from admin_changeuser."""
import sys
import time

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]

PAGES = {
    "make.orvik": "[admin_createuser: 'alice', 'alice-pw'] [admin_createuser: 'bob', 'bob-pw']",
    "who.orvik": "[auth][admin_currentusername]",
    # What an anonymous visitor could try: many guesses, then the right password.
    "guess.orvik": "[output_none][loop: 200][admin_changeuser: 'alice', 'guess' + loop_count, 'x'][/loop]"
                   "[/output_none][admin_changeuser: 'alice', 'alice-pw', 'stolen']",
    "change.orvik": "[admin_changeuser: 'alice', 'alice-pw', 'alice-new']",
}


def body_of(answer):
    at = answer.find(b"\r\n\r\n")
    return answer[at + 4:].decode("utf-8", "replace") if at >= 0 else answer.decode("utf-8", "replace")


def main():
    with harness.Server(SERVER, CONNECTOR, pages=PAGES) as srv:
        password = srv.admin_password()
        if not check(password, "the first start writes the administrator's password:\n" + srv.console()):
            return
        got = body_of(srv.answer("--path=/make.orvik", "--user=ADMINISTRATOR", "--pass=" + password))
        check(got == "true true", "the administrator makes two users: %r" % got)

        got = body_of(srv.answer("--path=/guess.orvik"))
        check(got == "false", "an anonymous page cannot try alice's password: %r" % got)

        took = []
        for n in range(4):
            start = time.monotonic()
            got = srv.answer("--path=/who.orvik", "--client=192.0.2.7", "--user=alice", "--pass=alice-wrong-%d" % n)
            took.append(time.monotonic() - start)
            check(got.startswith(b"HTTP/1.0 401 "), "a wrong password is refused: %r" % got[:100])
        # The wait counts from the failure, a little before its answer arrives here.
        check(took[1] >= 0.2 and took[2] >= 0.4 and took[3] >= 0.8,
              "each wrong password waits longer: %s" % ["%.2f" % t for t in took])

        got = body_of(srv.answer("--path=/who.orvik", "--user=bob", "--pass=bob-pw"))
        check(got == "bob", "another user logs in: %r" % got)
        got = body_of(srv.answer("--path=/who.orvik", "--user=alice", "--pass=alice-pw"))
        check(got == "alice", "alice's own password still works, after its wait: %r" % got)
        got = body_of(srv.answer("--path=/change.orvik", "--user=alice", "--pass=alice-pw"))
        check(got == "true", "alice changes her own password: %r" % got)
        got = body_of(srv.answer("--path=/who.orvik", "--user=alice", "--pass=alice-new"))
        check(got == "alice", "and logs in with the new one: %r" % got)

        console = srv.console()
        lines = [line for line in console.splitlines() if 'Wrong password for the user "alice"' in line]
        check(len(lines) == 4 and all("192.0.2.7" in line for line in lines),
              "each failure is logged with the client's address:\n" + console)
        for secret in ("alice-wrong", "alice-pw", "guess", password):
            check(secret not in console, "no password in the console (%s)" % secret)
    harness.finish()


if __name__ == "__main__":
    main()
