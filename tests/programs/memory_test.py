#!/usr/bin/env python3
"""A request's memory through the real server: pages that grow without end (array inserts, string
doubling, map entries, bytes, output) stop at the memory limit with its error reply and give their
memory back, and the next request is served; 40 large requests at once leave the server's resident
memory where it was; a heap that runs out (an address-space cap, the limit off) ends the page with
an error, never the process; and nesting past its bound, which answers the same status, says so."""
import os
import resource
import sys
import threading
import time

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
SANITIZED = os.environ.get("ORVIK_SANITIZED") == "1"
MIB = 1 << 20

LONG = "x" * 512
GROWING = {
    "inserts.orvik": "[var: 'a' = (array)][loop: 100000000][$a->insert('xxxxxxxxxxxxxxxx')][/loop]done",
    "doubling.orvik": "[var: 's' = 'x'][loop: 40][$s += $s][/loop][$s->size]",
    "entries.orvik": "[var: 'm' = (map)][loop: 100000000][$m->insert(loop_count = '%s')][/loop]done" % LONG,
    "bytes.orvik": "[var: 'b' = (bytes)][loop: 100000000][$b->append('%s')][/loop]done" % LONG,
    "output.orvik": "[loop: 100000000]some output, again and again. [/loop]",
}
PAGES = dict(GROWING)
PAGES.update({
    "hello.orvik": "Hello [2 + 3]",
    # 32 MiB of text (16 Mi characters), then its length.
    "large.orvik": "[var: 's' = 'x'][loop: 24][$s += $s][/loop][$s->size]",
    "forever.orvik": "[var: 'a' = (array)][while: true][$a->insert('xxxxxxxxxxxxxxxx')][/while]",
    "self.orvik": "[include: 'self.orvik']",
    "deep.orvik": "[define_tag: 'r'][r][/define_tag][r]",
})


def rss(srv):
    return srv.status("VmRSS") * 1024


def settles(srv, bound, seconds=10):
    """Whether the resident memory comes down to `bound` within the time (a request's thread gives
    its memory back after it sent the end block)."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if rss(srv) <= bound:
            return True
        time.sleep(0.1)
    return rss(srv) <= bound


def served(srv):
    return srv.answer("--path=/hello.orvik").endswith(b"Hello 5")


def test_growing_pages_stop_at_the_limit(srv, limit_text):
    srv.answer("--path=/hello.orvik")
    srv.answer("--path=/doubling.orvik")  # the first stop compiles and fills what stays
    base = rss(srv)
    for page in GROWING:
        answer = srv.answer("--path=/" + page)
        check(answer.startswith(b"HTTP/1.0 514 Not Enough Memory"), "%s stops with 514: %r" % (page, answer[:60]))
        check(("The page reached the memory limit of %s." % limit_text).encode() in answer,
              "%s: the reply names the limit: %r" % (page, answer[-160:]))
        check(b"done" not in answer, "%s: nothing after the stop" % page)
        check(("Script memory limit of %s reached while executing '%s'"
               % (limit_text, os.path.join(srv.docroot, page))) in srv.console(),
              "%s: the log names the limit and the page" % page)
        check(served(srv), "%s: the next request is served" % page)
        if not SANITIZED:
            bound = base + max(base // 10, 16 * MIB)
            check(settles(srv, bound), "%s: resident memory back near %d MiB: %d MiB"
                  % (page, base // MIB, rss(srv) // MIB))


def test_an_error_page_sees_the_stop(srv):
    # The site's error page runs with the code and the message; the page's variables went before it.
    srv.page("error.orvik", "[error_code]: [error_msg] [var_defined: 'a']")
    answer = srv.answer("--path=/inserts.orvik")
    os.remove(os.path.join(srv.docroot, "error.orvik"))
    check(answer.endswith(("-9995: The memory limit of 256 MiB was reached while executing '%s'. false"
                           % os.path.join(srv.docroot, "inserts.orvik")).encode()),
          "the error page sees the code and the message: %r" % answer[-200:])


def test_nesting_past_its_bound_says_so(srv):
    # Includes or tag calls nested past their bound are no shortage of memory: the reply names the bound.
    answer = srv.answer("--path=/self.orvik")
    check(b"514 OUT OF STACK SPACE</H2>" in answer and
          b"Recursion depth limit (200) exceeded while trying to include file 'self.orvik'." in answer,
          "an include nested too deeply: %r" % answer[-200:])
    answer = srv.answer("--path=/deep.orvik")
    check(b"514 OUT OF STACK SPACE</H2>" in answer and
          b"tag calls were nested too deeply, past the nesting limit of " in answer,
          "tag calls nested too deeply: %r" % answer[-200:])
    console = srv.console()
    check("-9994 Recursion depth limit (200) exceeded" in console and "-9994 Out of stack space: tag calls" in console,
          "the log names the bound")
    check("-9994 Not enough memory" not in console, "nesting is not logged as a shortage of memory")


def test_large_requests_at_once_give_their_memory_back(srv):
    srv.answer("--path=/large.orvik")
    time.sleep(0.5)
    base = rss(srv)
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(srv.answer("--path=/large.orvik")))
               for _ in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(len(answers) == 40 and all(a.endswith(b"16777216") for a in answers), "40 pages of 32 MiB at once")
    check(settles(srv, base * 11 // 10), "after 40 pages of 32 MiB at once resident memory is within 10%% of "
          "its %d MiB: %d MiB" % (base // MIB, rss(srv) // MIB))


def test_a_heap_that_runs_out_ends_the_page(srv):
    # An address-space cap 512 MiB above what the server has mapped: the page's allocations fail.
    cap = srv.status("VmSize") * 1024 + 512 * MIB
    resource.prlimit(srv.proc.pid, resource.RLIMIT_AS, (cap, cap))
    srv.answer("--path=/hello.orvik")
    base = rss(srv)
    for page in ("forever.orvik", "doubling.orvik", "entries.orvik", "bytes.orvik"):
        answer = srv.answer("--path=/" + page)
        check(srv.proc.poll() is None, "%s: the server lives" % page)
        check(answer.startswith(b"HTTP/1.0 514 Not Enough Memory") and b"The server is out of memory" in answer,
              "%s under the cap answers 514: %r" % (page, answer[:60]))
        check(served(srv), "%s: the next request is served" % page)
        check(settles(srv, base + max(base // 10, 16 * MIB)), "%s: resident memory back near %d MiB: %d MiB"
              % (page, base // MIB, rss(srv) // MIB))
    check("The server ran out of memory while executing '%s'" % os.path.join(srv.docroot, "forever.orvik")
          in srv.console(), "the log names the page")


def main():
    # Under the sanitizers a smaller limit keeps the pages quick; their allocators keep memory of their
    # own, so what the server keeps is measured only without them.
    if SANITIZED:
        with harness.Server(SERVER, CONNECTOR, prefix="orvik-memory-", args=["--memorylimit=67108864"],
                            pages=PAGES) as srv:
            test_growing_pages_stop_at_the_limit(srv, "64 MiB")
            test_nesting_past_its_bound_says_so(srv)
        harness.finish()
        return
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-memory-", pages=PAGES) as srv:
        test_growing_pages_stop_at_the_limit(srv, "256 MiB")
        test_an_error_page_sees_the_stop(srv)
        test_nesting_past_its_bound_says_so(srv)
        test_large_requests_at_once_give_their_memory_back(srv)
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-memory-", args=["--memorylimit=0"], pages=PAGES) as srv:
        test_a_heap_that_runs_out_ends_the_page(srv)
    harness.finish()


if __name__ == "__main__":
    main()
