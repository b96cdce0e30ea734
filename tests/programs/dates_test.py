#!/usr/bin/env python3
"""Dates end to end: a page of date values, durations and date tags served by the real server behind the
stand-in, in a zone with daylight saving."""
import os
import sys

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1:3]
os.environ["TZ"] = "America/New_York"  # the server inherits it from its start

PAGES = {
    "dates.orvik": "[var: 'd' = date('7/1/2005 12:00:00')][$d->add(-day=1)]"
                   "[$d] | [date_localtogmt: $d] | [$d->format('%A %B %e %z')] | "
                   "[(date: '7/2/2005 12:00:00') - (date: '7/1/2005 00:00:00')] | "
                   "[date_setformat: '%Q'][date: 'Sun, 25 Dec 2005 22:30:00 +0100']",
}

with harness.Server(SERVER, CONNECTOR, prefix="orvik-dates-", pages=PAGES) as srv:
    got = srv.answer("--path=/dates.orvik").decode("utf-8", "replace")
    check(got.startswith("HTTP/1.0 200 OK"), "status line: %r" % got)
    expected = "07/02/2005 12:00:00 | 07/02/2005 16:00:00 GMT | Saturday July %e -0400 | 36:00:00 | 2005-12-25 GMT"
    check(expected in got, "%r in the page:\n%s" % (expected, got))
harness.finish()
