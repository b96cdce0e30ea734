#!/usr/bin/env python3
"""The server program against peers that misbehave: connectors that stop or trickle mid-block or never
read, more connections than the server serves at once, silent peers at the bound, a reply of the wrong command, runaway pages
(the default time limit, a connector that has gone) and requests with too many parameters or too
large a form body."""
import os, re, select, socket, struct, subprocess, sys, threading, time

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
SANITIZED = os.environ.get("ORVIK_SANITIZED") == "1"
BATCH = [b"kfor", b"post", b"koky", b"scnm", b"user", b"pass", b"ctyp"]
PAGES = {
    "hello.orvik": "Hello [2 + 3]\n",
    "loop.orvik": "[while: true][/while]",
    # Its line in the console says that the loop runs.
    "logged_loop.orvik": "[log_critical: 'The loop begins'][while: true][/while]",
    "nap.orvik": "[sleep: 3000]",
    # 32 MB in long rows: the answer outgrows the socket's buffers within the time limit even under a
    # sanitizer on a loaded machine, so the write stalls before the limit could end the page.
    "big.orvik": "[loop: 40000]%s\n[/loop]" % ("x" * 799),
}


def wait_until(cond, seconds, step=0.05):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def start(*args):
    # Connection threads wait a second for their next connection, so the counts below see them end.
    srv = harness.Server(SERVER, CONNECTOR, prefix="orvik-hostile-", args=args + ("--threadidle=1",), pages=PAGES)
    srv.base_threads = threads(srv)
    return srv


def status(srv, field):
    return srv.status(field)


def threads(srv):
    return status(srv, "Threads")


def back_to_base(srv, seconds):
    return wait_until(lambda: threads(srv) <= srv.base_threads, seconds)


def connect(srv):
    # Generous: under a sanitizer on a loaded machine a big page's first block can take seconds; the
    # checks that measure the server's waits set their own time-outs.
    return socket.create_connection(("127.0.0.1", srv.port), 30)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_block(s):
    command, w1, w2, w3, length = struct.unpack(">5I", recv_exact(s, 20))
    return command, w3, recv_exact(s, length)


def reply(answers, command=7):
    payload = b"".join(struct.pack(">I", len(a)) + a for a in answers)
    return struct.pack(">5I", command, 0, 0, 0, len(payload)) + payload


def keywords(payload):
    out, at = [], 0
    while at + 8 <= len(payload):
        n = struct.unpack(">I", payload[at + 4:at + 8])[0]
        out.append((payload[at:at + 4], payload[at + 8:at + 8 + n]))
        at += 8 + n
    return out


def start_request(srv, page, facts=None):
    """A connection that has answered the batch query for `page` and every query until the page runs."""
    s = connect(srv)
    command, _, payload = read_block(s)
    assert command == 7 and [k for k, _ in keywords(payload)] == BATCH
    facts = dict(facts or {})
    facts[b"scnm"] = b"/" + page.encode()
    s.sendall(reply([facts.get(k, b"") for k in BATCH]))
    return s


def answer_queries(srv, s):
    """Answers the server's queries until its first response block; returns that block."""
    while True:
        command, w3, payload = read_block(s)
        if command != 7:
            return command, payload
        answers = []
        for key, argument in keywords(payload):
            if key in (b"RsFP", b"RmFl"):
                answers.append((srv.docroot + argument.rstrip(b"\0").decode()).encode())
            else:
                answers.append(b"")
        s.sendall(reply(answers))


def closed_by_server(s, seconds):
    """True when the server closes the connection within `seconds` (whatever it sent before)."""
    s.settimeout(seconds)
    deadline = time.time() + seconds
    try:
        while time.time() < deadline:
            s.settimeout(max(0.01, deadline - time.time()))
            if not s.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    return False


def test_peers_that_stop_or_trickle_are_closed_within_the_wait(srv, wait):
    def stop_after(sent):
        def run(s):
            s.sendall(sent)
        return run

    def trickle(s):
        # One byte of the batch reply every 0.4 s: each within the wait, the whole block far beyond it.
        for byte in reply([b""] * 7):
            try:
                s.send(bytes([byte]))
            except OSError:
                return
            time.sleep(0.4)

    peers = {
        "nothing": stop_after(b""),
        "one head byte": stop_after(reply([b""] * 7)[:1]),
        "head and half the payload": stop_after(reply([b""] * 7)[:34]),
        "head declaring 64 MiB": stop_after(struct.pack(">5I", 7, 0, 0, 0, 64 * 1024 * 1024)),
        "a byte at a time": trickle,
    }
    results = {}

    def one(name, behave):
        s = connect(srv)
        read_block(s)  # the batch query
        start = time.time()
        threading.Thread(target=behave, args=(s,), daemon=True).start()
        results[name] = closed_by_server(s, wait + 4) and time.time() - start
        s.close()

    workers = [threading.Thread(target=one, args=item) for item in peers.items()]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    for name in peers:
        check(results.get(name) and results[name] < wait + 3,
              "%s: closed within the wait of %d s, got %r" % (name, wait, results.get(name)))


def test_a_stalled_write_is_abandoned(srv, wait):
    # A connector that stops reading the response: the write gives up after the wait, so the rest of
    # the answer and the end block never come. (On a server without a short time limit: a page the
    # limit stops gets its short error reply instead.)
    s = start_request(srv, "big.orvik")
    command, first = answer_queries(srv, s)
    check(command == 9, "the big page's first block")
    time.sleep(wait + 2)
    got, s_ended = len(first), False
    s.settimeout(10)
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
            s_ended = s_ended or chunk.endswith(struct.pack(">5I", 6, 0, 0xFFFFFFFF, 0, 0))
    except OSError:
        pass
    s.close()
    check(not s_ended and got < 32000000, "a stalled write is abandoned: %d bytes, end block %r" % (got, s_ended))
    check(back_to_base(srv, 10), "threads back after the stalled peers: %d, base %d" % (threads(srv), srv.base_threads))


def test_connections_beyond_the_bound_wait_without_threads(srv, bound, wait):
    # Working connectors hold every place: each runs a page that sleeps for three seconds.
    busy = []
    for _ in range(bound):
        s = start_request(srv, "nap.orvik")
        command, _, payload = read_block(s)
        path = keywords(payload)[0][1].rstrip(b"\0").decode()
        s.sendall(reply([(srv.docroot + path).encode()]))
        busy.append(s)
    peers = [connect(srv) for _ in range(6)]
    try:
        def asked():
            return sum(1 for s in peers if readable(s))

        time.sleep(1)
        check(asked() == 0, "%d of %d queued peers were asked while the bound of %d was taken" %
              (asked(), len(peers), bound))
        check(threads(srv) <= srv.base_threads + bound,
              "threads with the bound reached: %d, base %d" % (threads(srv), srv.base_threads))
        # Once the working ones are answered, the ones in the listen queue come next.
        check(wait_until(lambda: asked() == len(peers), 3 * wait + 6), "every queued peer was served in turn")
    finally:
        for s in busy + peers:
            s.close()
    t = srv.probe_text("--path=/hello.orvik")
    check("Hello 5" in t, "served after the queue: " + t[-300:])
    check(back_to_base(srv, 10), "threads back after the queue: %d, base %d" % (threads(srv), srv.base_threads))


def test_silent_peers_give_way_and_go_at_the_first_block_wait(srv, bound, first):
    """Peers that connect and send nothing, as many as the bound: a working connector that comes is served
    at once (the peer silent longest gives way), and the others are closed at the first-block wait, long
    before the connector wait."""
    silent = [connect(srv) for _ in range(bound)]
    opened = time.time()
    check(wait_until(lambda: all(readable(s) for s in silent), 3), "each silent peer holds a place")
    start = time.time()
    try:
        s = socket.create_connection(("127.0.0.1", srv.port), 5)
        s.settimeout(5)
        command, _, _ = read_block(s)
        s.sendall(reply([b"/hello.orvik" if k == b"scnm" else b"" for k in BATCH]))
        command, data = answer_queries(srv, s)
        s.close()
    except (OSError, EOFError) as e:
        data = repr(e).encode()
    took = time.time() - start
    check(b"Hello 5" in data and took < 2, "a connector beside %d silent peers is served in %.2f s: %r" %
          (bound, took, data[-80:]))
    ends = []
    for peer in silent:
        closed = closed_by_server(peer, max(0.1, first + 3 - (time.time() - opened)))
        ends.append(closed and round(time.time() - opened, 1))
        peer.close()
    check(all(ends) and max(ends) < first + 3, "the silent peers are closed by the first-block wait of %d s: %r" %
          (first, ends))


def readable(s):
    return bool(select.select([s], [], [], 0)[0])


def test_a_reply_of_another_command_is_a_protocol_error(srv):
    t = srv.probe_text("--path=/hello.orvik", "--fault=data-reply")
    commands = [int(c) for c in re.findall(r"S>C command=(\d+)", t)]
    check(commands[1:] == [0], "the reply of command 9 is answered by a protocol error alone: %r\n%s" % (commands, t))
    check("Hello 5" not in t, "the page did not run")


def test_the_default_time_limit_stops_a_runaway_page(srv, limit):
    start = time.time()
    t = srv.probe_text("--path=/loop.orvik")
    took = time.time() - start
    # The watchdog looks every 5 s.
    check(took < limit + 8, "the endless loop was stopped after %.1f s (limit %d s)" % (took, limit))
    check("== outcome: end" in t, "the stopped request still ends: " + t[-400:])
    # The watchdog stops the line before it writes the log line, so the answer can come first.
    check(wait_until(lambda: "time limit exceeded" in srv.console(), 10), "the stop is logged")
    check(back_to_base(srv, 10), "thread back after the time limit")


def test_a_loop_whose_connector_has_gone_is_stopped(srv):
    s = start_request(srv, "loop.orvik")
    s.settimeout(5)
    # Answer the page's path query, then go away while the loop runs.
    command, w3, payload = read_block(s)
    check(command == 7, "the page's path query")
    path = keywords(payload)[0][1].rstrip(b"\0").decode()
    s.sendall(reply([(srv.docroot + path).encode()]))
    time.sleep(0.3)
    check(threads(srv) > srv.base_threads, "the loop runs on its thread")
    s.close()
    check(back_to_base(srv, 12), "the loop stopped after its connector went: threads %d, base %d" %
          (threads(srv), srv.base_threads))
    check(wait_until(lambda: "The client has gone" in srv.console(), 10), "the stop is logged")


def test_a_loop_whose_browser_has_gone_is_stopped(srv):
    # The same through the stand-in's front end: the browser goes while the page loops. It goes once the
    # page said that its loop begins: a browser gone while the stand-in still exchanged the request's
    # first blocks with the server ended the request before any page ran, with nothing to log.
    with srv.http_front() as front:
        begins, gone = "The loop begins", "The client has gone"
        before = (srv.console().count(begins), srv.console().count(gone))
        browser = socket.create_connection(("127.0.0.1", front.port), 10)
        browser.sendall(b"GET /logged_loop.orvik HTTP/1.1\r\nHost: t\r\n\r\n")
        check(wait_until(lambda: srv.console().count(begins) > before[0], 10), "the page's loop begins")
        check(threads(srv) > srv.base_threads, "the loop runs on its thread")
        browser.close()
        check(back_to_base(srv, 12), "the loop stopped after its browser went: threads %d, base %d" %
              (threads(srv), srv.base_threads))
        check(wait_until(lambda: srv.console().count(gone) > before[1], 10), "the stop is logged")


def converse(srv, page, facts):
    """One whole request through the raw connector: the response data and whether the end block came."""
    s = start_request(srv, page, facts)
    s.settimeout(60)
    command, data = answer_queries(srv, s)
    ended = command == 6
    while not ended and command == 9:
        command, _, payload = read_block(s)
        data += payload if command == 9 else b""
        ended = command == 6
    s.close()
    return data, ended


def form(query=b"", body=b"", cookies=b""):
    return {b"kfor": query, b"post": body, b"koky": cookies, b"ctyp": b"application/x-www-form-urlencoded"}


def items(n, value=b"1"):
    return b"&".join(b"p%d=%s" % (i, value) for i in range(n))


def test_parameter_and_form_body_caps(srv):
    refused = b"An error occurred: 500 INTERNAL SERVER ERROR"
    cases = [
        ("10,000 parameters in the query", form(query=items(10000)), True),
        ("10,001 parameters in the query", form(query=items(10001)), False),
        ("query, body and cookies together", form(query=items(4000), body=items(4000),
                                                   cookies=b"; ".join(b"c%d=1" % i for i in range(2001))), False),
        ("a form body one byte over 16 MiB", form(body=b"a=" + b"x" * (16 * 1024 * 1024 - 1)), False),
        ("an XML body over 16 MiB is left to the page", {b"post": b"<x>" + b"y" * (16 * 1024 * 1024) + b"</x>",
                                                         b"ctyp": b"text/xml"}, True),
    ]
    for what, facts, served in cases:
        data, ended = converse(srv, "hello.orvik", facts)
        check(ended and (b"Hello 5" in data) == served and (refused in data) != served,
              "%s: %s, got %r" % (what, "served" if served else "refused", data[:160] + data[-160:]))
    check("more parameters than the server takes (10000)" in srv.console(), "the refusal is logged")

    if SANITIZED:
        return
    # Memory: with peaks measured from here, what a large form costs and what stays after it.
    def reset_peak():
        with open("/proc/%d/clear_refs" % srv.proc.pid, "w") as f:
            f.write("5")

    many = items(200000)
    reset_peak()
    base = status(srv, "VmRSS")
    data, _ = converse(srv, "hello.orvik", form(body=many))
    check(refused in data and status(srv, "VmHWM") - base < 16 * 1024,
          "200,000 parameters are refused before they cost memory: peak +%d KiB" % (status(srv, "VmHWM") - base))

    body = b"&".join(b"p%05d=" % i + b"v" * 1560 for i in range(10000))
    reset_peak()
    base = status(srv, "VmRSS")
    data, _ = converse(srv, "hello.orvik", form(body=body))
    # The request's thread lets its memory go after it sent the end block.
    wait_until(lambda: (status(srv, "VmRSS") - base) * 1024 < len(body) / 2, 5)
    peak, after = status(srv, "VmHWM") - base, status(srv, "VmRSS") - base
    check(b"Hello 5" in data, "a form of 10,000 parameters in %d bytes is served" % len(body))
    # Its bytes arrive, stay as the request's body and are copied once for decoding; the parameters
    # made of them cost about twice their bytes.
    check(peak * 1024 < 6 * len(body), "the form's peak: %.1f times its bytes" % (peak * 1024.0 / len(body)))
    check(after * 1024 < len(body) / 2, "memory after the form: +%d KiB" % after)


def test_a_path_holding_a_control_byte_is_refused(srv):
    # Through the front end: refused before the server hears of it, raw or percent-encoded.
    with srv.http_front() as front:
        for target in (b"/hello.orvik%00.txt", b"/hello.orvik\0.txt", b"/hello%01.orvik", b"/hello.orvik%0d%0a",
                       b"/hello%7F.orvik"):
            s = socket.create_connection(("127.0.0.1", front.port), 10)
            s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            s.close()
            check(got.startswith(b"HTTP/1.1 400 ") and b"Hello" not in got and b"[2 + 3]" not in got,
                  "%r: 400, neither the page nor its source: %r" % (target, got[:200]))
    # A connector that names such a path: no page runs, and the page's text is never answered.
    for path in ("hello.orvik\0.txt", "hello.orvik\x01"):
        data, ended = converse(srv, path, {})
        check(ended and data.startswith(b"HTTP/1.0 404") and b"Hello" not in data and b"[2 + 3]" not in data,
              "a page path holding a control byte is not found: %r" % data[:200])
    check("page path holding a control character" in srv.console(), "the refusal is logged")


def main():
    wait, bound, limit = 2, 4, 3
    with start("--connectorwait=%d" % wait, "--maxconnections=%d" % bound, "--timelimit=%d" % limit) as srv:
        test_peers_that_stop_or_trickle_are_closed_within_the_wait(srv, wait)
        test_connections_beyond_the_bound_wait_without_threads(srv, bound, wait)
        test_a_reply_of_another_command_is_a_protocol_error(srv)
        test_the_default_time_limit_stops_a_runaway_page(srv, limit)
        check(srv.stop() == 0, "clean stop")
    with start("--maxconnections=3", "--firstblockwait=2") as srv:
        test_silent_peers_give_way_and_go_at_the_first_block_wait(srv, 3, 2)
        check(srv.stop() == 0, "clean stop")
    with start("--connectorwait=%d" % wait) as srv:
        test_a_stalled_write_is_abandoned(srv, wait)
    with start() as srv:
        test_parameter_and_form_body_caps(srv)
        test_a_path_holding_a_control_byte_is_refused(srv)
        test_a_loop_whose_connector_has_gone_is_stopped(srv)
        test_a_loop_whose_browser_has_gone_is_stopped(srv)
        check(srv.stop() == 0, "clean stop")
    harness.finish()


if __name__ == "__main__":
    main()
