#!/usr/bin/env python3
"""The site's shared variables through the server program: sixteen browsers at once run a page that
counts in a site variable without a lock (also many times a request, so that the requests meet in the
site's map often), and one that counts under a semaphore; the server stays up, every answer is a count,
and the locked count is exact."""
import re, sys, threading, urllib.request

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
CLIENTS, REQUESTS, BUSY = 16, 120, 25
COUNT = ("[if: !(globals->find('hits'))][globals->insert('hits' = 0)][/if]"
         "[globals->insert('hits' = integer: (globals->find('hits')) + 1)]")
PAGES = {
    "hits.orvik": COUNT + "hits=[globals->find('hits')]",
    "busy.orvik": "[loop: %d]%s[/loop]hits=[globals->find('hits')]" % (BUSY, COUNT),
    "locked.orvik": "[semaphore: 'locked'][if: !(globals->find('locked'))][globals->insert('locked' = 0)][/if]"
                    "[globals->insert('locked' = integer: (globals->find('locked')) + 1)][/semaphore]"
                    "locked=[globals->find('locked')]",
    "hello.orvik": "Hello [2 + 3]",
}


def get(front, path):
    try:
        with urllib.request.urlopen(front.url(path), timeout=60) as r:
            return r.status, r.read().decode("latin-1")
    except Exception as e:  # an answer that never comes, a refused connection after a crash
        return None, repr(e)


def main():
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-globals-", pages=PAGES) as srv:
        with srv.http_front() as front:
            wrong = []

            def client():
                for i in range(REQUESTS):
                    page = ("/hits.orvik", "/busy.orvik", "/locked.orvik")[i % 3]
                    status, body = get(front, page)
                    if status != 200 or not re.fullmatch(r"(hits|locked)=\d+", body):
                        wrong.append((status, body[:200]))

            threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            check(not wrong, "%d of %d answers were no count, first %r" %
                  (len(wrong), CLIENTS * REQUESTS, wrong[:1]))
            check(srv.proc.poll() is None, "the server is still running:\n" + srv.console()[-2000:])
            status, body = get(front, "/hello.orvik")
            check(status == 200 and body.endswith("Hello 5"), "it still serves pages: %r" % body)
            per_page = CLIENTS * REQUESTS // 3
            status, body = get(front, "/locked.orvik")
            check(body == "locked=%d" % (per_page + 1), "no update under the semaphore was lost: %r" % body)
            status, body = get(front, "/hits.orvik")
            m = re.fullmatch(r"hits=(\d+)", body)
            check(m and 0 < int(m.group(1)) <= per_page * (BUSY + 1) + 1,
                  "unlocked updates may be lost, never made up: %r" % body)
    harness.finish()


main()
