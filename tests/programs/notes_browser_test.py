#!/usr/bin/env python3
"""The guide's worked application, examples/notes/, as serve.sh serves it (below /examples/notes/ of the
document root) and as people use it, through headless Chromium and the stand-in's HTTP front end: before
its set-up the list says why it cannot be read and a visitor is refused the set-up page; the
administrator's browser sets it up; a visitor's browser submits a note holding markup, quotes, an
ampersand and text beyond Latin-1, sees it in the list exactly as typed (no element made of it, no
character lost) and its visit counter rise from load to load; the error page shows a failure's message,
encoded."""
import base64
import os
import shutil
import sys

import cdp
import harness
from harness import check

SERVER, CONNECTOR, CHROMIUM, EXAMPLE = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
NOTE = "\u00e9, <script>, ', &, \u65e5\u672c"
# A page of the test's own beside the example's, for a failure nobody expected.
BROKEN = "\ufeff[protect][handle_error][include: 'error.orvik'][/handle_error]before [no_such_tag: '<b>'][/protect]"


def text(browser, selector):
    return browser.evaluate("(e => e ? e.textContent : null)(document.querySelector(%r))" % selector)


def main():
    srv = harness.Server(SERVER, CONNECTOR, prefix="orvik-notes-")
    try:
        folder = os.path.join(srv.docroot, "examples", "notes")
        shutil.copytree(EXAMPLE, folder)
        with open(os.path.join(folder, "broken.orvik"), "w", encoding="utf-8") as f:
            f.write(BROKEN)
        with srv.http_front() as front:
            base = front.url("/examples/notes/")
            with cdp.Chromium(CHROMIUM) as visitor:
                visitor.open(base)
                check("cannot be read" in (text(visitor, "#problem") or ""),
                      "before the set-up the list says why it cannot be read: %r" % visitor.evaluate(
                          "document.body.innerText"))
                visitor.open(base + "setup.orvik")
                shown = visitor.evaluate("document.body.innerText")
                check("NOT AUTHORIZED" in shown and text(visitor, "#steps") is None,
                      "a visitor is refused the set-up page: %r" % shown)
                visitor.open(base)
                check("was not found" in (text(visitor, "#problem") or ""),
                      "the refused visitor set nothing up: %r" % visitor.evaluate("document.body.innerText"))

            with cdp.Chromium(CHROMIUM) as admin:
                credentials = "ADMINISTRATOR:" + (srv.admin_password() or "")
                admin.send_header("Authorization", "Basic " + base64.b64encode(credentials.encode()).decode())
                admin.open(base + "setup.orvik")
                steps = text(admin, "#steps") or ""
                check(steps.count("No error") == 4, "the administrator sets the notes up: %r" % steps)
                admin.open(base + "setup.orvik")
                check(text(admin, "#done") is not None, "a second set-up changes nothing: %r" % admin.evaluate(
                    "document.body.innerText"))

            with cdp.Chromium(CHROMIUM) as visitor:
                visitor.open(base)
                check(text(visitor, "#visits") == "Your visits to this page: 1.",
                      "the first visit: %r" % text(visitor, "#visits"))
                check(text(visitor, "#count") == "0 notes.", "no notes yet: %r" % text(visitor, "#count"))
                visitor.evaluate("document.querySelector('textarea[name=body]').value = %r" % NOTE)
                visitor.evaluate("document.querySelector('button[type=submit]').click()", navigates=True)
                check(visitor.evaluate("location.pathname") == "/examples/notes/",
                      "the form leads back to the list: %r" % visitor.evaluate("location.href"))
                shown = visitor.evaluate("[...document.querySelectorAll('#notes .body')].map(e => e.textContent)")
                check(shown == [NOTE], "the note is listed exactly as typed: %r" % shown)
                check(visitor.evaluate("document.querySelectorAll('#notes script, #notes *:not(li):not(span)"
                                       ":not(small)').length") == 0,
                      "the note made no element: %r" % visitor.evaluate(
                          "document.querySelector('#notes').innerHTML"))
                check(text(visitor, "#count") == "1 note.", "one note: %r" % text(visitor, "#count"))
                check(text(visitor, "#visits") == "Your visits to this page: 2.",
                      "the counter rose with the load after the form: %r" % text(visitor, "#visits"))
                visitor.open(base)
                check(text(visitor, "#visits") == "Your visits to this page: 3.",
                      "and with the next load: %r" % text(visitor, "#visits"))

                visitor.evaluate("document.querySelector('textarea[name=body]').removeAttribute('required')")
                visitor.evaluate("document.querySelector('button[type=submit]').click()", navigates=True)
                check("not saved" in (text(visitor, "#problem") or ""),
                      "an empty note is refused: %r" % visitor.evaluate("document.body.innerText"))

                visitor.open(base + "broken.orvik")
                shown = text(visitor, "#error") or ""
                check("no_such_tag" in shown and "(-9948)" in shown,
                      "the error page names the failure: %r" % visitor.evaluate("document.body.innerText"))
                check(visitor.evaluate("document.querySelectorAll('#error b').length") == 0,
                      "and encodes it: %r" % visitor.evaluate("document.querySelector('#error').innerHTML"))
    finally:
        srv.clean()
    harness.finish()


if __name__ == "__main__":
    main()
