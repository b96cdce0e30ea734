#!/usr/bin/env python3
"""A headless Chromium loads a page through the stand-in connector's HTTP front end and the server, and
the text it shows is checked."""
import sys

import harness
from harness import check

SERVER, CONNECTOR, CHROMIUM = sys.argv[1], sys.argv[2], sys.argv[3]

PAGE = "<html><head><title>Orvik</title></head><body><p id='t'>Served by Orvik</p></body></html>\n"


def main():
    srv = harness.Server(SERVER, CONNECTOR, prefix="orvik-browser-", pidfile="pid", pages={"page.orvik": PAGE})
    try:
        with srv.http_front() as front, harness.Browser(CHROMIUM) as browser:
            dom = browser.dump_dom(front.url("/page.orvik"))
            check("Served by Orvik" in dom and "<title>Orvik</title>" in dom,
                  "the page's text is not in the browser's document:\n" + dom)
    finally:
        srv.clean(check_reports=False)
    harness.finish()


if __name__ == "__main__":
    main()
