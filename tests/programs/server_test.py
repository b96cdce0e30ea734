#!/usr/bin/env python3
"""The server program end to end: exact blocks of a request through the probe, the server's answer to
each fault the probe injects, 200 concurrent requests through the HTTP front end, and a termination
signal with requests in flight."""
import os, re, shutil, signal, socket, struct, subprocess, sys, tempfile, threading, time, urllib.request

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]


def Server():
    return harness.Server(SERVER, CONNECTOR, prefix="orvik-server-", pages={"hello.orvik": "Hello [2 + 3]\n"})


def blocks(transcript):
    """(direction, command, w1, w2, w3, payload hex) of every block of a probe transcript."""
    out = []
    lines = transcript.splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"(S>C|C>S) command=(\d+) w1=(\w+) w2=(\w+) w3=(\w+) length=(\d+)", line)
        if not m:
            continue
        payload = ""
        if int(m.group(6)) and i + 1 < len(lines) and lines[i + 1].startswith("  hex: "):
            payload = lines[i + 1][7:]
        out.append((m.group(1), int(m.group(2)), m.group(3), m.group(4), m.group(5), payload))
    return out


def hexof(b):
    return b.hex().upper()


BATCH_HEX = hexof(b"".join(k + b"\0\0\0\0" for k in [b"kfor", b"post", b"koky", b"scnm", b"user", b"pass", b"ctyp"]))


def test_blocks_of_a_request(srv):
    t = srv.probe_text("--path=/hello.orvik")
    b = blocks(t)
    check(len(b) >= 4, "four blocks: " + t)
    check(b[0] == ("S>C", 7, "00000000", "FFFFFFFF", "00000000", BATCH_HEX), "batch query " + repr(b[0]))
    check(b[1][0] == "C>S" and b[1][1] == 7, "batch reply")
    # The page is resolved through a single query carrying the path and its NUL.
    check(b[2] == ("S>C", 7, "00000000", "FFFFFFFF", "00000000", hexof(b"RsFP\0\0\0\x0d/hello.orvik\0")),
          "RsFP query " + repr(b[2]))
    check(b[3][0] == "C>S" and b[3][5].endswith(hexof(b"/www/hello.orvik")), "RsFP reply " + repr(b[3]))
    response = (b"HTTP/1.0 200 OK\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\n"
                b"Content-type: text/html; charset=UTF-8\r\nContent-Length: 8\r\n\r\nHello 5\n")
    check(b[4] == ("S>C", 9, "00000000", "FFFFFFFF", "00000000", hexof(response)), "header and body " + repr(b[4]))
    check(b[-1] == ("S>C", 6, "00000000", "FFFFFFFF", "00000000", ""), "end block " + repr(b[-1]))

    # A page of 40000 bytes: the header alone, then body blocks of 16384, 16384 and 7232.
    with open(os.path.join(srv.docroot, "big.orvik"), "w") as f:
        f.write("x" * 40000)
    b = blocks(srv.probe_text("--path=/big.orvik"))
    sizes = [len(x[5]) // 2 for x in b if x[0] == "S>C" and x[1] == 9]
    check(sizes[1:] == [16384, 16384, 7232], "body blocks " + repr(sizes))

    # A missing page: 404 and the built-in reply naming the error.
    t = srv.probe_text("--path=/missing.orvik")
    check("HTTP/1.0 404 NOT FOUND" in t and "An error occurred: -9984 NOT FOUND" in t, "missing page reply " + t)


def test_faults(srv):
    # A batch reply without payload: the internal-exception body, then the end block.
    b = blocks(srv.probe_text("--path=/hello.orvik", "--fault=zero-reply"))
    body = hexof(b"Orvik: Internal exception: No data returned from connector")
    check(any(x[0] == "S>C" and x[1] == 9 and x[5] == body for x in b), "zero reply answered -9996: " + repr(b))
    check(b and b[-1][1] == 6, "zero reply ends with command 6")
    # A reply of an unknown command: the connection is closed without an answer.
    b = blocks(srv.probe_text("--path=/hello.orvik", "--fault=unknown-command"))
    check(not any(x[0] == "S>C" and x[1] in (6, 9) for x in b), "unknown command: no answer " + repr(b))
    # A head split across writes is read whole.
    b = blocks(srv.probe_text("--path=/hello.orvik", "--fault=split-head"))
    check(any(x[1] == 9 for x in b) and b[-1][1] == 6, "split head succeeds " + repr(b))
    # The connector closing early: nothing is sent, the server goes on.
    srv.probe_text("--path=/hello.orvik", "--fault=early-close")
    b = blocks(srv.probe_text("--path=/hello.orvik"))
    check(b and b[-1][1] == 6, "server still serves after an early close")


def test_concurrent(srv, count=200):
    with srv.http_front() as front:
        results = []
        lock = threading.Lock()
        start = threading.Barrier(count)

        def one():
            start.wait()
            try:
                with urllib.request.urlopen(front.url("/hello.orvik"), timeout=60) as r:
                    ok = r.status == 200 and r.headers.get("Server") == "Orvik/7.0" and r.read() == b"Hello 5\n"
            except Exception as e:  # noqa: BLE001
                ok = repr(e)
            with lock:
                results.append(ok)

        threads = [threading.Thread(target=one) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        bad = [r for r in results if r is not True]
        check(len(results) == count and not bad, "%d concurrent requests: %d failed %s" % (count, len(bad), bad[:3]))


def test_start_lines(srv):
    # The bound on connections served at once is shown also when it is the default: 16 per usable
    # processor, from 16 to 512.
    expected = min(512, 16 * max(1, len(os.sched_getaffinity(0))))
    check("Serving at most %d connections at once" % expected in srv.console(),
          "the effective connection bound is printed (%d):\n%s" % (expected, srv.console()))


def test_termination_with_requests_in_flight():
    srv = Server()
    try:
        check(os.path.exists(srv.pidfile), "pid file written")
        # Requests in flight: the batch query has arrived, the answer has not.
        waiting = []
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", srv.port), 5)
            head = s.recv(20, socket.MSG_WAITALL)
            check(len(head) == 20 and struct.unpack(">I", head[:4])[0] == 7, "batch query arrived")
            s.recv(56, socket.MSG_WAITALL)
            waiting.append(s)
        srv.proc.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        # One request is answered during the shutdown rounds: it ends cleanly.
        reply = struct.pack(">5I", 7, 0, 0, 0, 28) + b"\0\0\0\0" * 7
        waiting[0].sendall(reply)
        waiting[0].settimeout(10)
        got = b""
        try:
            while True:
                chunk = waiting[0].recv(4096)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass
        check(got.endswith(struct.pack(">5I", 6, 0, 0xFFFFFFFF, 0, 0)), "answered request ended with command 6")
        code = srv.stop(timeout=60)
        check(code == 0, "exit code 0 after SIGTERM, got %r\n%s" % (code, srv.console()))
        check(not os.path.exists(srv.pidfile), "pid file removed")
        console = srv.console()
        check("Thread shutdown complete." in console, "threads shut down")
        check('Done loading datasource "InternalMySQLDS"' in console, "the built-in data source registered")
        for s in waiting:
            s.close()
    finally:
        srv.clean()


def test_failed_start_exits_non_zero():
    # The listen address is a setting; one that cannot be bound ends the start with a failure.
    folder = tempfile.mkdtemp(prefix="orvik-server-")
    try:
        p = subprocess.run([SERVER, harness.RUN_AS, "--listenport=0", "--listenaddr=192.0.2.1",
                            "--pidfile=" + folder + "/pid"],
                           cwd=folder, capture_output=True, timeout=60)
        check(p.returncode != 0, "failed bind exits non-zero, got %d" % p.returncode)
        check(b"Unable to bind socket" in p.stdout, "bind failure logged")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    srv = Server()
    try:
        test_start_lines(srv)
        test_blocks_of_a_request(srv)
        test_faults(srv)
        test_concurrent(srv)
        check(srv.stop() == 0, "clean stop")
    finally:
        srv.clean()
    test_termination_with_requests_in_flight()
    test_failed_start_exits_non_zero()
    harness.finish()


if __name__ == "__main__":
    main()
