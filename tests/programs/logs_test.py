#!/usr/bin/env python3
"""The operator's logs through the server program: a page that fails (a syntax error, a tag that does not
exist, a variable that does not) is logged once at the error level, in the console and the error file,
with its code, message, page, line and position and never a parameter's value; a page stopped by the
time limit gets the error reply (or, after a pushed part, keeps what went out) and the log names it; the
console file and the error file are written anew after a rotation and SIGUSR1; the statement lines can
be turned off."""
import os, re, signal, sys, threading, time

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
SECRET = "hunter2secret"
PAGES = {
    "syntax.orvik": "a\n[2 + ]b",
    "tag.orvik": "a\nxx[nosuchtag: (form_param: 'pw')]b",
    "var.orvik": "[protect][$handled][/protect]\n  [$missing]",
    "gone.orvik": "[include: '/nowhere.inc']",
    "spin.orvik": "before[while: true][/while]after",
    "pushed.orvik": "first[server_push][while: true][/while]after",
    # Its own limit: the first statement of a site on a loaded machine can take longer than the
    # server's one second.
    "sql.orvik": "[orvik_executiontimelimit: 60][inline: -database='site', -sql='SELECT 40 + 2 AS x']"
                 "[field: 'x'][/inline]",
    "ok.orvik": "ok",
}


def body_of(answer):
    at = answer.find(b"\r\n\r\n")
    return answer[at + 4:] if at >= 0 else answer


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def failures(text, page):
    return [line for line in text.splitlines() if 'Request for "/%s.orvik" failed with ' % page in line]


def test_failures(srv):
    for page, code, where in (("syntax", -9951, "at: /syntax.orvik on line 2 at position 4."),
                              ("tag", -9948, "tag.orvik, line 2, position 4)"),
                              ("var", -9947, "var.orvik, line 2, position 4)")):
        answer = srv.answer("--path=/%s.orvik" % page, "--query=pw=" + SECRET)
        check(answer.startswith(b"HTTP/1.0 500 "), "%s: the error reply: %r" % (page, answer[:80]))
        for name, text in (("console", srv.console()), ("error file", read(srv.errors))):
            lines = failures(text, page)
            check(len(lines) == 1 and ("with %d: " % code) in lines[0] and where in lines[0],
                  "%s: one line in the %s with code, page, line and position: %r" % (page, name, lines))
    check(SECRET not in srv.console() + read(srv.errors), "no parameter's value in the logs")
    check('"handled"' not in srv.console(), "a failure a handler took is no failure of the request")
    # The visitor asked for something that is not there: an answer, not a failure of the server.
    srv.answer("--path=/missing.orvik")
    check(not failures(srv.console(), "missing"), "a page not found is not logged as a failure")


def test_time_limit(srv):
    answers = {}

    def ask(page):
        answers[page] = srv.answer("--path=/%s.orvik" % page)

    threads = [threading.Thread(target=ask, args=(page,)) for page in ("spin", "pushed")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    spin = answers["spin"]
    check(spin.startswith(b"HTTP/1.0 500 ") and b"before" not in spin,
          "a page stopped by the time limit gets the error reply: %r" % spin[:200])
    pushed = answers["pushed"]
    check(b"first" in pushed and b"after" not in pushed and pushed.count(b"HTTP/1.0") == 1,
          "after a pushed part the answer keeps what went out: %r" % pushed[:200])
    for page in ("spin", "pushed"):
        lines = failures(read(srv.errors), page)
        check(len(lines) == 1 and "with -9946: " in lines[0] and "time limit" in lines[0],
              "the error file names the stopped page %s: %r" % (page, lines))


def test_rotation(srv):
    console, errors = os.path.join(srv.folder, "console.txt"), srv.errors
    os.rename(console, console + ".1")
    os.rename(errors, errors + ".1")
    srv.proc.send_signal(signal.SIGUSR1)
    deadline = time.time() + 20
    while time.time() < deadline and "Opened the log files again" not in read(console):
        time.sleep(0.05)
    check("Opened the log files again" in read(console), "SIGUSR1 opens a new console file: %r" % read(console))
    check(srv.proc.poll() is None, "the server goes on after SIGUSR1")
    srv.answer("--path=/tag.orvik")
    check(len(failures(read(console), "tag")) == 1 and len(failures(read(errors), "tag")) == 1,
          "the next lines go to the new files:\n" + read(console))
    check(len(failures(read(console + ".1"), "tag")) == 1 and len(failures(read(errors + ".1"), "tag")) == 1,
          "the rotated files keep what was written before")
    check(os.path.exists(console) and os.stat(console).st_mode & 0o777 == 0o600,
          "the new console file is the service user's alone")
    if not os.path.exists(console):
        harness.write(console, "")  # what the harness reads at the end


def statements(srv, admin):
    got = body_of(srv.answer("--path=/sql.orvik", *admin))
    check(got == b"42", "the statement runs: %r" % got)
    return [line for line in srv.console().splitlines() if "OrvikMySQLDS: executing user query" in line]



def main():
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-logs-", pages=PAGES,
                        args=("--consolefile=console.txt", "--timelimit=1")) as srv:
        srv.errors = os.path.join(srv.folder, "OrvikErrors.txt")
        test_failures(srv)
        test_time_limit(srv)
        admin = ("--user=ADMINISTRATOR", "--pass=" + (srv.admin_password() or ""))
        check(len(statements(srv, admin)) == 1, "statement lines are logged by default")
        test_rotation(srv)
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-logs-", pages=PAGES, args=("--logstatements=0",)) as srv:
        admin = ("--user=ADMINISTRATOR", "--pass=" + (srv.admin_password() or ""))
        check(not statements(srv, admin), "--logstatements=0 leaves them out")
    harness.finish()


main()
