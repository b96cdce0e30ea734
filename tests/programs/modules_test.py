#!/usr/bin/env python3
"""Modules end to end: the server starts with the sample and the test modules in its module folder,
reports the ones without entry or refusing, and pages through the stand-in call the tags of the
others."""
import os
import shutil
import sys

import harness
from harness import check

SERVER, CONNECTOR, SAMPLE, TEST_MODULES = sys.argv[1:5]


def install_modules(srv):
    folder = os.path.join(srv.folder, "OrvikModules")
    os.makedirs(folder)
    shutil.copy(SAMPLE, folder)
    for name in os.listdir(TEST_MODULES):
        shutil.copy(os.path.join(TEST_MODULES, name), folder)


def text(srv, *args):
    return srv.answer(*args).decode("utf-8", "replace")


def test_loading(srv):
    console = srv.console()
    for name in ("sample_module.so", "capi_probe.so", "capi_c_module.so"):
        check('Module "%s" loaded successfully.' % name in console, "%s loaded:\n%s" % (name, console))
    check('Loading "capi_refusing.so" module...' in console, "the refusing module was tried:\n" + console)
    check('Module "capi_refusing.so" loaded successfully.' not in console, "the refusing module was refused")
    check('Module "capi_no_entry.so" loaded successfully.' not in console, "a file without entry is no module")


def test_pages(srv):
    got = text(srv, "--path=/modules.orvik", "--client=10.1.2.3")
    check(got.startswith("HTTP/1.0 200 OK"), "status line: %r" % got)
    head, _, body = got.partition("\r\n\r\n")
    check("\r\nX-Sample-Greeted: Ada\r\nX-Sample-Greeted: Bo\r\n" in head + "\r\n", "header lines: %r" % head)
    for expected in ("Hi, Ada! Hello, Bo!\n", "6 3.5 integer decimal\n", "c:one,-two=2 (2)\n",
                     "request rc=0 name=null data=<10.1.2.3>/8 type=TEXT\n",
                     "modules rc=0 name=null data=<OrvikModules/>/13 type=TEXT\n"):
        check(expected in got, "%r in the page:\n%s" % (expected, got))
    check("Hi, Ada!" in text(srv, "--path=/modules.orvik", "--query=x=1"), "a second request")
    got = text(srv, "--path=/refused.orvik")
    check(got.startswith("HTTP/1.0 500"), "a tag that refuses fails the page: %r" % got)


PAGES = {
    "modules.orvik": "[sample_greet: 'Ada', -greeting='Hi'] [sample_greet: 'Bo']\n"
                     "[sample_sum: 1, 2, 3] [sample_sum: 1, 2.5] [var: 'i' = (sample_sum: 1, 2), 'd' = (sample_sum: 0.5)]"
                     "[$i->type] [$d->type]\n[c_echo: 'one', -two=2]\n[probe_ask: 'addr', -encodeNone]",
    "refused.orvik": "[sample_greet]",
}

with harness.Server(SERVER, CONNECTOR, prefix="orvik-modules-", pages=PAGES, prepare=install_modules) as srv:
    test_loading(srv)
    test_pages(srv)
harness.finish()
