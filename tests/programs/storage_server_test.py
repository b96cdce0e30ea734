#!/usr/bin/env python3
"""Two servers whose storage is one MariaDB server run their sites' SQL there: a statement on the site's
database changes rows the MariaDB server shows, a faulty one fails with the engine's error (both once
answered success and did nothing). Killed and started again under load, the MariaDB server's outage fails
the adds of both servers with a clear error, is logged once and its end once, and the adds succeed again
within seconds, without a restart of either server."""
import sys
import threading
import time

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
PASSWORD = "storage-server-secret"
INIT = ("CREATE USER 'orvik'@'127.0.0.1' IDENTIFIED BY '%s';\n"
        "GRANT ALL PRIVILEGES ON *.* TO 'orvik'@'127.0.0.1';\n" % PASSWORD)


def sql_page(statement):
    return "[inline: -database='site', -sql=\"%s\"][error_code]|[error_msg][/inline]" % statement


PAGES = {
    "make.orvik": sql_page("CREATE TABLE adds (id INT AUTO_INCREMENT PRIMARY KEY, who VARCHAR(8))"),
    # A visitor's session as well: its row is the storage's own statement.
    "add.orvik": "[session_start: -name='load'][inline: -database='site', -sql=\"INSERT INTO adds (who) "
                 "VALUES ('\" + (action_param: 'who') + \"')\"][error_code]|[error_msg][/inline]",
    "missing.orvik": sql_page("INSERT INTO x VALUES (5)"),
    "nonsense.orvik": sql_page("THIS IS NOT SQL"),
}
OUTAGE = "StorageManager cannot reach its database server"
BACK = "StorageManager reached its database server"


def rows(db, sql):
    """The rows the MariaDB server answers, or its error."""
    try:
        return db.query(sql)
    except RuntimeError as e:
        return str(e)


def body(answer):
    return answer.split(b"\r\n\r\n", 1)[-1].decode("utf-8", "replace")


class Load:
    """Adds through one server from a thread of their own until stopped: (asked, answered, answer) per
    add, the times when the add was asked and when its answer came."""

    def __init__(self, srv, admin, who):
        self.srv, self.admin, self.who = srv, admin, who
        self.answers = []
        self.running = True
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while self.running:
            asked = time.time()
            got = body(self.srv.answer("--path=/add.orvik", "--query=who=" + self.who, *self.admin))
            self.answers.append((asked, time.time(), got))

    def stop(self):
        self.running = False
        self.thread.join()

    def first_success_after(self, moment):
        return next((t for _, t, got in self.answers if t > moment and got.startswith("0|")), None)


def main():
    if not harness.MariaDB.available():
        print("no MariaDB server on this machine: skipped")
        return
    with harness.MariaDB(INIT) as db:
        conf = {"orvikservice.conf": "storagehost 127.0.0.1:%d\nstoragepassword %s\n" % (db.port, PASSWORD)}
        with harness.Server(SERVER, CONNECTOR, prefix="orvik-storage-a-", pages=PAGES, files=conf) as one, \
                harness.Server(SERVER, CONNECTOR, prefix="orvik-storage-b-", pages=PAGES, files=conf) as two:
            password = one.admin_password() or two.admin_password()
            if not check(password, "a first start writes the administrator's password"):
                return
            admin = ("--user=ADMINISTRATOR", "--pass=" + password)
            check(body(one.answer("--path=/make.orvik", *admin)) == "0|No error", "the table is made")
            for srv, who in ((one, "one"), (two, "two")):
                got = body(srv.answer("--path=/add.orvik", "--query=who=" + who, *admin))
                check(got == "0|No error", "an insert through server %s: %r" % (who, got))
            got = rows(db, "SELECT who FROM orvik_site_1.adds ORDER BY id")
            check(got == [["one"], ["two"]], "the MariaDB server shows both rows: %r" % got)
            got = body(two.answer("--path=/missing.orvik", *admin))
            check(got.startswith("1146|") and "orvik_site_1.x" in got, "a missing table's error: %r" % got)
            got = body(one.answer("--path=/nonsense.orvik", *admin))
            check(got.startswith("1064|"), "a syntax error: %r" % got)

            loads = [Load(one, admin, "one"), Load(two, admin, "two")]
            time.sleep(1)
            db.kill()
            killed = time.time()
            time.sleep(3)
            # Down until start is asked for: start returns only once it has seen the port answer, which
            # on a loaded machine can come well after the first adds succeed again.
            restarting = time.time()
            db.start()
            back = time.time()
            deadline = back + 15
            while time.time() < deadline and not all(load.first_success_after(back) for load in loads):
                time.sleep(0.2)
            for load in loads:
                load.stop()
            for load, srv in zip(loads, (one, two)):
                name = load.who
                # Asked once MariaDB was gone, answered before it was asked to start: an add asked
                # before the kill may have succeeded however late its answer came on a loaded machine.
                down = [got for asked, answered, got in load.answers if killed < asked and answered < restarting]
                check(down and not any(got.startswith("0|") for got in down),
                      "server %s's adds fail while MariaDB is down: %r" % (name, down[:3]))
                check(all(got.startswith("-3000|") and "127.0.0.1:%d cannot be reached" % db.port in got
                          for got in down[1:]),
                      "with the data source's error naming the server: %r" % sorted(set(down))[:3])
                again = load.first_success_after(back)
                check(again is not None and again - back < 10,
                      "server %s adds again %.1f s after MariaDB is back" % (name, (again or 0) - back))
                console = srv.console()
                check(console.count(OUTAGE) == 1 and console.count(BACK) == 1,
                      "server %s logs the outage once and its end once:\n%s" % (name, console[-3000:]))
                check(console.count("could not open another connection") == 0
                      and console.count("failed connecting") == 0, "and no line per failed connection")
            count = rows(db, "SELECT COUNT(*) FROM orvik_site_1.adds")
            answered = sum(1 for load in loads for _, _, got in load.answers if got.startswith("0|"))
            check(isinstance(count, list) and int(count[0][0]) >= answered + 2,
                  "every acknowledged add is on the server: %r rows, %d acknowledged" % (count, answered))
    harness.finish()


if __name__ == "__main__":
    main()
