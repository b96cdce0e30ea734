#!/usr/bin/env python3
"""Two servers whose storage is one MariaDB server share their visitors' sessions: a session started
through one continues through the other, on the one row both see."""
import sys

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
PASSWORD = "shared-storage-secret"
PAGES = {
    "count.orvik": "[session_start: -name='shop'][session_addvar: -name='shop', 'count']"
                   "[if: !var_defined('count')][var: 'count' = 0][/if][var: 'count' = $count + 1][$count]",
}
INIT = ("CREATE USER 'orvik'@'127.0.0.1' IDENTIFIED BY '%s';\n"
        "GRANT ALL PRIVILEGES ON *.* TO 'orvik'@'127.0.0.1';\n" % PASSWORD)


def body(answer):
    return answer.split(b"\r\n\r\n", 1)[-1]


def main():
    if not harness.MariaDB.available():
        print("no MariaDB server on this machine: skipped")
        return
    with harness.MariaDB(INIT) as db:
        conf = {"orvikservice.conf": "storagehost 127.0.0.1:%d\nstoragepassword %s\n" % (db.port, PASSWORD)}
        with harness.Server(SERVER, CONNECTOR, prefix="orvik-shared-a-", pages=PAGES, files=conf) as one, \
                harness.Server(SERVER, CONNECTOR, prefix="orvik-shared-b-", pages=PAGES, files=conf) as two:
            for srv in (one, two):
                check(PASSWORD not in srv.console(), "the storage password is never shown")
            first = one.answer("--path=/count.orvik")
            cookie = [l for l in first.split(b"\r\n") if l.startswith(b"Set-Cookie: _SessionTracker_shop=")]
            check(body(first) == b"1" and len(cookie) == 1, "the first server starts the session: %r" % first)
            if not cookie:
                return
            sid = cookie[0].split(b"=", 1)[1].split(b";", 1)[0].decode()
            check(db.query("SELECT COUNT(*) FROM orvik_site_1.sessions") == [["1"]], "one row on the shared server")
            second = two.answer("--path=/count.orvik", "--header=Cookie: _SessionTracker_shop=" + sid)
            check(body(second) == b"2", "the second server continues it: %r" % second)
            third = one.answer("--path=/count.orvik", "--header=Cookie: _SessionTracker_shop=" + sid)
            check(body(third) == b"3", "and the first sees what the second wrote: %r" % third)
            check(db.query("SELECT COUNT(*) FROM orvik_site_1.sessions") == [["1"]], "still one row")


if __name__ == "__main__":
    main()
    harness.finish()
