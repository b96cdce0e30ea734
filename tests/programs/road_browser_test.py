#!/usr/bin/env python3
"""A headless Chromium through the stand-in's HTTP front end: a page whose form posts to itself shows the
decoded values, and a missing page shows the error page."""
import re, sys

import harness
from harness import check

SERVER, CONNECTOR, CHROMIUM = sys.argv[1], sys.argv[2], sys.argv[3]

# The script submits the form once, when the page shows no values yet. Square brackets are page code, so
# the script uses none.
FORM = """<html><head><title>Form</title></head><body>
<form method="post" action="/form.orvik">
<input name="greeting" value="a=b c&amp;d+e%"><input name="word" value="caf&eacute;"><input name="empty" value="">
</form>
<p id="out">[iterate: params, var:'p']([$p->first]=[$p->second])[/iterate]</p>
<script>if (document.getElementById('out').textContent === '') document.querySelector('form').submit();</script>
</body></html>
"""


def main():
    srv = harness.Server(SERVER, CONNECTOR, prefix="orvik-road-browser-", pidfile="pid", pages={"form.orvik": FORM})
    try:
        with srv.http_front() as front, harness.Browser(CHROMIUM) as browser:
            # Virtual time lets the submission's navigation finish before the document is dumped.
            dom = browser.dump_dom(front.url("/form.orvik"), "--virtual-time-budget=10000")
            shown = re.search(r'<p id="out">(.*?)</p>', dom, re.S)
            check(shown and shown.group(1) == "(greeting=a=b c&amp;d+e%)(word=caf\u00e9)(empty=)",
                  "the posted values as the page shows them:\n" + dom)

            dom = browser.dump_dom(front.url("/nothing.orvik"))
            check("<title>HTTP Error -9984</title>" in dom and "An error occurred: -9984 NOT FOUND" in dom,
                  "the error page of a missing page:\n" + dom)
    finally:
        srv.clean(check_reports=False)
    harness.finish()


if __name__ == "__main__":
    main()
