#!/usr/bin/env python3
"""Visitor sessions through the server program and the stand-in: the cookie of the first request and
the variables the next one reads, link rewriting configured by a start-up script (and frozen after
it), and, when Chromium is given, a person logging in through a form: the page starts a session and
redirects, and the next page shows the session's variable."""
import os, re, sys, threading, urllib.parse

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
CHROMIUM = sys.argv[3] if len(sys.argv) > 3 and os.path.exists(sys.argv[3]) else None

STARTUP = ("[$_session_globalattributes->insert(pair('a'='href'))][$_session_globalattributes->insert('action')]"
           "[$_session_globalignoreprefixes->insert('http:')]")

PAGES = {
    "count.orvik": "[session_start: -name='shop'][session_addvar: -name='shop', 'count']"
                   "[if: !var_defined('count')][var: 'count' = 0][/if][var: 'count' = $count + 1][$count]",
    "links.orvik": "[session_start: -name='shop', -uselink][session_addvar: -name='shop', 'seen']"
                   "[var: 'seen' = 'yes']<a href=\"count.orvik\">a</a> <a href=\"http://x/\">b</a>"
                   " <form action=\"f.orvik?x=1\"></form>",
    "seen.orvik": "[session_start: -name='shop', -uselink][$seen]",
    "freeze.orvik": "[$_session_globalattributes->insert('src')]",
    # As count.orvik, and a handler listed in "_at_end" adds ten before the session is written back.
    "bump.orvik": "[session_start: -name='shop'][session_addvar: -name='shop', 'count']"
                  "[if: !var_defined('count')][var: 'count' = 0][/if][var: 'count' = $count + 1]"
                  "[define_tag: 'bump'][var: 'count' = $count + 10][/define_tag][$_at_end->insert(\\bump)][$count]",
    "end.orvik": "[session_start: -name='shop'][session_end: -name='shop']ended",
    "create.orvik": "[admin_createuser: 'ann', 's3cret']",
    # The header first: it replaces the whole header, the session's cookie line included.
    "login.orvik": "[auth][header]HTTP/1.0 302 Found\r\nLocation: /welcome.orvik\r\n[/header]"
                   "[session_start: -name='app'][session_addvar: -name='app', 'who'][var: 'who' = admin_currentusername]",
    "welcome.orvik": "<html><body><p id='w'>[session_start: -name='app']Welcome back, [$who]</p></body></html>",
}
STATIC = {
    "form.html": "<html><body><form id='f' method='post' action='/login.orvik'>"
                 "<input name='-username' value='ann'><input name='-password' value='s3cret'></form>"
                 "<script>document.getElementById('f').submit()</script></body></html>",
}


def prepare(srv):
    harness.write(os.path.join(srv.folder, "OrvikStartup", "links.orvik"), STARTUP)
    for rel, text in STATIC.items():
        srv.page(rel, text)


def cookie_of(answer):
    m = re.search(rb"\r\nSet-Cookie: _SessionTracker_shop=([0-9A-F]{32});expires=[^\r]* GMT;HttpOnly\r\n", answer)
    return m.group(1).decode() if m else None


def body(answer):
    return answer.split(b"\r\n\r\n", 1)[1]


def test_cookie_sessions(srv):
    first = srv.answer("--path=/count.orvik")
    sid = cookie_of(first)
    check(sid and body(first) == b"1", "the first request starts a session: %r" % first)
    if not sid:
        return
    second = srv.answer("--path=/count.orvik", "--header=Cookie: _SessionTracker_shop=" + sid)
    check(body(second) == b"2" and cookie_of(second) == sid, "the next request continues it: %r" % second)
    third = srv.answer("--path=/count.orvik", "--header=Cookie: other=1; _SessionTracker_shop=" + sid)
    check(body(third) == b"3", "and the one after: %r" % third)
    ended = srv.answer("--path=/end.orvik", "--header=Cookie: _SessionTracker_shop=" + sid)
    check(b"\r\nSet-Cookie: _SessionTracker_shop=;expires=" in ended, "session_end expires the cookie: %r" % ended)
    again = srv.answer("--path=/count.orvik", "--header=Cookie: _SessionTracker_shop=" + sid)
    check(body(again) == b"1" and cookie_of(again) not in (None, sid), "an ended session is gone: %r" % again)
    hostile = srv.answer("--path=/count.orvik", "--header=Cookie: _SessionTracker_shop=a%0D%0AX-Evil:%201")
    check(b"X-Evil" not in hostile and body(hostile) == b"1", "a hostile id counts as none: %r" % hostile)


def test_sessions_at_once(srv):
    # Visitors whose requests run at the same time, each on its own session: every request reads what
    # the one before it wrote, however the statements of the others interleave.
    rounds, visitors = 6, 8
    counts = {}

    def visit(n):
        sid, seen = None, []
        for _ in range(rounds):
            got = srv.answer("--path=/count.orvik", *(["--header=Cookie: _SessionTracker_shop=" + sid] if sid else []))
            sid = sid or cookie_of(got)
            seen.append(body(got) if b"\r\n\r\n" in got else got)
        counts[n] = seen

    threads = [threading.Thread(target=visit, args=(n,)) for n in range(visitors)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    want = [str(i + 1).encode() for i in range(rounds)]
    for n in range(visitors):
        check(counts.get(n) == want, "visitor %d counts on at once with the others: %r" % (n, counts.get(n)))


def test_one_session_at_once(srv):
    # Requests of one visitor that run at the same time: each resumes the session and writes it back,
    # and the row keeps what one of them wrote, whole (the next request counts on from one of theirs).
    first = srv.answer("--path=/count.orvik")
    sid = cookie_of(first)
    check(sid is not None, "a session to share: %r" % first)
    if not sid:
        return
    answers = []

    def visit():
        for _ in range(4):
            answers.append(srv.answer("--path=/count.orvik", "--header=Cookie: _SessionTracker_shop=" + sid))

    threads = [threading.Thread(target=visit) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts = [int(body(a)) if b"\r\n\r\n" in a and body(a).isdigit() else a for a in answers]
    check(all(isinstance(c, int) and c >= 2 for c in counts) and all(cookie_of(a) == sid for a in answers),
          "every request resumes the one session: %r" % counts)
    after = srv.answer("--path=/count.orvik", "--header=Cookie: _SessionTracker_shop=" + sid)
    check(cookie_of(after) == sid and body(after).isdigit() and int(body(after)) - 1 in counts,
          "the row holds what one of them wrote: %r after %r" % (after, counts))


def test_end_handlers(srv):
    # A page's end handler runs at the end of each request that lists it, on whichever thread and
    # after requests that listed none, and never at the end of the next request that lists none.
    first = srv.answer("--path=/count.orvik")
    sid = cookie_of(first)
    check(sid is not None, "a session to count in: %r" % first)
    if not sid:
        return
    seen = []
    for page in ["bump", "count", "count", "bump", "bump", "count", "count", "count", "bump", "count"]:
        got = srv.answer("--path=/%s.orvik" % page, "--header=Cookie: _SessionTracker_shop=" + sid)
        seen.append(body(got).decode(errors="replace") if b"\r\n\r\n" in got else repr(got))
    check(seen == ["2", "13", "14", "15", "26", "37", "38", "39", "40", "51"],
          "each listed handler runs once, at its own request's end: %r" % seen)


def test_link_sessions(srv):
    got = srv.answer("--path=/links.orvik")
    m = re.search(rb'<a href="count\.orvik\?-session=shop:([0-9A-F]{32})">a</a> <a href="http://x/">b</a> '
                  rb'<form action="f\.orvik\?x=1&amp;-session=shop:\1"></form>$', got)
    check(m and cookie_of(got) is None, "links get the session's parameter, no cookie: %r" % got)
    if not m:
        return
    query = "-session=" + urllib.parse.quote("shop:" + m.group(1).decode())
    got = srv.answer("--path=/seen.orvik", "--query=" + query)
    check(body(got).startswith(b"yes"), "the link parameter brings the session back: %r" % got)
    got = srv.answer("--path=/freeze.orvik")
    check(b"200 OK" not in got, "the start-up's link lists are frozen: %r" % got[:60])


def test_browser_login(srv):
    with srv.http_front() as front, harness.Browser(CHROMIUM) as browser:
        dom = browser.dump_dom(front.url("/form.html"), "--virtual-time-budget=10000")
        check("Welcome back, ann" in dom, "the browser logs in and sees its session's variable:\n" + dom)


def main():
    srv = harness.Server(SERVER, CONNECTOR, prefix="orvik-session-", pidfile="pid", pages=PAGES, prepare=prepare)
    try:
        test_cookie_sessions(srv)
        test_sessions_at_once(srv)
        test_one_session_at_once(srv)
        test_end_handlers(srv)
        test_link_sessions(srv)
        password = srv.admin_password()
        created = srv.answer("--path=/create.orvik", "--user=ADMINISTRATOR", "--pass=" + (password or ""))
        check(body(created) == b"true", "the administrator creates the user: %r" % created)
        if CHROMIUM:
            test_browser_login(srv)
    finally:
        srv.clean()
    harness.finish()


if __name__ == "__main__":
    main()
