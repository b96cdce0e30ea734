#!/usr/bin/env python3
"""Checks the stand-in connector against a scripted application server on loopback: the batch query and
its reply bytes, single queries, path mapping that stays under the document root, response relay through
the HTTP front end, and the probe's injected faults."""
from concurrent.futures import ThreadPoolExecutor
import http.client as httpclient, os, select, socket, struct, subprocess, sys, tempfile, threading, time, urllib.request, urllib.error

BIN = sys.argv[1]
BATCH = [b"kfor", b"post", b"koky", b"scnm", b"user", b"pass", b"ctyp"]


def read_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def read_block(s):
    head = read_exact(s, 20)
    cmd, w1, w2, w3, n = struct.unpack(">5I", head)
    return cmd, w3, read_exact(s, n) if n else b""


def send_block(s, cmd, payload=b""):
    s.sendall(struct.pack(">5I", cmd, 0, 0xFFFFFFFF, 0, len(payload)) + payload)


def query(s, entries):
    payload = b"".join(k + struct.pack(">I", len(a)) + a for k, a in entries)
    send_block(s, 7, payload)
    cmd, w3, reply = read_block(s)
    assert cmd == 7, cmd
    answers, pos = [], 0
    while pos < len(reply):
        (n,) = struct.unpack(">I", reply[pos:pos + 4])
        answers.append(reply[pos + 4:pos + 4 + n])
        pos += 4 + n
    return w3, reply, answers


class Server:
    """Accepts connections and runs `script(sock)` for each."""

    def __init__(self, script, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.script = script
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:  # stopped
                return
            threading.Thread(target=self.one, args=(c,), daemon=True).start()

    def stop(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()

    def one(self, c):
        try:
            self.script(c)
        except Exception as e:  # a failed check shows up in the client's result
            print("server script:", repr(e), file=sys.stderr)
        finally:
            c.close()


failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


root = tempfile.mkdtemp()
os.makedirs(os.path.join(root, "sub"))
with open(os.path.join(root, "hello.orvik"), "w") as f:
    f.write("[1+1]")
with open(os.path.join(root, "style.css"), "w") as f:
    f.write("body{}")
# Static files on both sides of the size read whole into memory, and an empty one.
statics = {"empty.txt": b"", "big.bin": bytes(range(256)) * 1200 + b"tail"}
for name, data in statics.items():
    with open(os.path.join(root, name), "wb") as f:
        f.write(data)
with open(os.path.join(root, "page.html"), "w") as f:
    f.write("<p>")
with open(os.path.join(root, "sub", "index.orvik"), "w") as f:
    f.write("index")
with open(os.path.join(root, "sub", "deep.txt"), "w") as f:
    f.write("deep")
os.symlink("page.html", os.path.join(root, "inner-link.txt"))
# Path, status, body and type: plain names, a link inside the root (named as its target), dots.
static_cases = [("/sub/deep.txt", 200, b"deep", "text/plain"), ("/inner-link.txt", 200, b"<p>", "text/html"),
                ("/sub/../style.css", 200, b"body{}", "text/css"), ("/sub/./deep.txt", 200, b"deep", "text/plain"),
                ("/missing.css", 404, None, None), ("/sub/missing/x.txt", 404, None, None),
                # Percent-encoded slashes and dots are decoded before the path is walked: they name the same
                # files, and climb out of the root no more than written ones.
                ("/sub%2Fdeep.txt", 200, b"deep", "text/plain"), ("/sub/%2e%2E/style.css", 200, b"body{}", "text/css"),
                ("/sub%2F..%2Fstyle.css", 200, b"body{}", "text/css"), ("/%2e%2e/style.css", 404, None, None),
                ("/%2e%2e%2f%2e%2e%2fetc%2fpasswd", 404, None, None), ("/escape%2Fsecret.txt", 404, None, None),
                ("/sub/..%2fescape%2fsecret.txt", 404, None, None), ("/style.css%00", 400, None, None),
                ("/style%2Ecss?x=%2e%2e", 200, b"body{}", "text/css"), ("/style.css%3Fx", 404, None, None)]
outside = tempfile.mkdtemp()
with open(os.path.join(outside, "secret.txt"), "w") as f:
    f.write("secret")
os.symlink(outside, os.path.join(root, "escape"))
seen = {}


# A page larger than the front end's read buffer, in blocks of several sizes.
big_parts = [bytes(range(256)) * 1200, b"x" * 70000, b"end"]


def page_script(c):
    w3, reply, answers = query(c, [(k, b"") for k in BATCH])
    if answers[3] == b"/big.orvik":
        send_block(c, 9, b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + big_parts[0])
        for part in big_parts[1:]:
            send_block(c, 9, part)
        send_block(c, 6)
        return
    seen.setdefault("pages", []).append(answers[3])
    if answers[3] != b"/hello.orvik":  # a folder's index
        send_block(c, 9, b"HTTP/1.0 200 OK\r\n\r\nindex")
        send_block(c, 6)
        return
    seen["batch"] = reply
    seen["batch_answers"] = answers
    _, _, (fp,) = query(c, [(b"RsFP", b"/hello.orvik\0")])
    seen["rsfp"] = fp
    _, _, (esc,) = query(c, [(b"RsFP", b"/escape/secret.txt\0")])
    seen["escape"] = esc
    _, _, (up,) = query(c, [(b"RsFP", b"/../x\0")])
    seen["up"] = up
    # A folder is named as the request named it, with a "/" only where it wrote one.
    seen["folders"] = [query(c, [(b"RsFP", name)])[2][0] for name in (b"/sub\0", b"/sub/\0", b"/escape/..\0")]
    w3, _, (body,) = query(c, [(b"RmFl", b"/hello.orvik\0")])
    seen["rmfl"] = (w3, body)
    w3, _, (body,) = query(c, [(b"RmFl", b"/missing.orvik\0")])
    seen["rmfl_missing"] = (w3, body)
    _, _, (spth,) = query(c, [(b"SPth", b"")])
    seen["spth"] = spth
    send_block(c, 9, b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nX-Test: 1\r\n\r\n")
    send_block(c, 9, b"<p>hello</p>")
    send_block(c, 6)


srv = Server(page_script)
probe_sock = socket.socket()
probe_sock.bind(("127.0.0.1", 0))
port = probe_sock.getsockname()[1]
probe_sock.close()


def start_http(server_port, one_loop=False):
    """The front end on `port`, forwarding to the scripted server at `server_port`, once it accepts; with
    `one_loop` on one processor, where it serves every connection from one loop."""
    cpu = min(os.sched_getaffinity(0))
    proc = subprocess.Popen([BIN, "http", f"--listen=127.0.0.1:{port}", f"--server=127.0.0.1:{server_port}",
                             f"--docroot={root}"], stderr=subprocess.DEVNULL,
                            preexec_fn=(lambda: os.sched_setaffinity(0, {cpu})) if one_loop else None)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except OSError:
            time.sleep(0.05)
    return proc


http = start_http(srv.port)
try:
    r = urllib.request.urlopen(f"http://127.0.0.1:{port}/hello.orvik?a=1&-upload.name=/etc/passwd&b=2")
    body = r.read()
    check(r.status == 200 and body == b"<p>hello</p>" and r.headers["X-Test"] == "1", "page relayed")
    a = seen["batch_answers"]
    check(a[0] == b"a=1&b=2", "kfor without -upload items: %r" % a[0])
    check(a[3] == b"/hello.orvik", "scnm")
    check(seen["rsfp"] == os.path.realpath(root).encode() + b"/hello.orvik", "RsFP maps under the root")
    check(seen["escape"] == b"", "RsFP refuses a link out of the root")
    check(seen["up"] == b"", "RsFP refuses ..")
    real = os.path.realpath(root).encode()
    check(seen["folders"] == [real + b"/sub", real + b"/sub/", real],
          "RsFP of folders keeps the request's trailing slash and adds none: %r" % seen["folders"])
    check(seen["rmfl"] == (0, b"[1+1]"), "RmFl reads the file")
    check(seen["rmfl_missing"] == (1, b""), "RmFl of a missing file")
    check(seen["spth"] == b"", "SPth at the top")
    # A folder's URL, with or without its slash, runs the folder's index page.
    for folder in ("/sub", "/sub/"):
        r = urllib.request.urlopen(f"http://127.0.0.1:{port}{folder}")
        check(r.read() == b"index" and seen["pages"][-1] == b"/sub/index.orvik",
              f"{folder} runs its index page: {seen['pages'][-1]!r}")
    # The page is named by the target's path, decoded, up to its query or fragment however the two
    # come; a control byte in the path refuses the request, one in the query does not.
    first_batch = seen["batch"]  # the first request's, checked byte for byte below
    for target, status, page in (("/hello.orvik#part", 200, b"/hello.orvik"),
                                 ("/hell%6F.orvik?q=1#part", 200, b"/hello.orvik"),
                                 ("/hello.orvik#part?q=1", 200, b"/hello.orvik"),
                                 ("/sub/?x=1#y", 200, b"/sub/index.orvik"),
                                 ("/hello.orvik?q=%01", 200, b"/hello.orvik"),
                                 ("/hello%01.orvik", 400, None)):
        before = len(seen["pages"])
        conn = httpclient.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", target)
        resp = conn.getresponse()
        resp.read()
        conn.close()
        named = seen["pages"][-1] if len(seen["pages"]) > before else None
        check(resp.status == status and named == page, f"{target}: {resp.status}, page {named!r}")
    seen["batch"] = first_batch
    r = urllib.request.urlopen(f"http://127.0.0.1:{port}/big.orvik")
    check(r.read() == b"".join(big_parts), "a page larger than a read relayed whole")
    r = urllib.request.urlopen(f"http://127.0.0.1:{port}/style.css")
    check(r.read() == b"body{}", "static file served")
    for name, data in statics.items():
        r = urllib.request.urlopen(f"http://127.0.0.1:{port}/{name}")
        got = r.read()
        check(got == data and r.headers["Content-Length"] == str(len(data)), f"static {name}: {len(got)} bytes")
    for path, status, body, ctype in static_cases:
        conn = httpclient.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", path)
        resp = conn.getresponse()
        got = resp.read()
        check(resp.status == status and (body is None or (got == body and resp.getheader("Content-Type") == ctype)),
              f"static {path}: {resp.status} {got[:20]!r} {resp.getheader('Content-Type')}")
        conn.close()
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{port}/escape/secret.txt")
        check(False, "static file outside the root refused")
    except urllib.error.HTTPError as e:
        check(e.code == 404, "static outside root is 404")
finally:
    http.terminate()
    http.wait()

# The batch reply for GET /hello.orvik?a=1&b=2 without cookies or credentials, byte for byte.
expected = b"\0\0\0\x07a=1&b=2" + b"\0\0\0\0" * 2 + b"\0\0\0\x0c/hello.orvik" + b"\0\0\0\0" * 3
check(seen["batch"] == expected, "batch reply bytes %r" % seen["batch"])


# The front end sends nothing until the server asks, then answers each query once, whichever comes
# first: a server that begins with another question than the batch gets that answer.
def waiting_script(c):
    ready, _, _ = select.select([c], [], [], 0.5)
    seen["waiting"] = c.recv(4096, socket.MSG_PEEK | socket.MSG_DONTWAIT) if ready else b""
    _, reply, _ = query(c, [(k, b"") for k in BATCH])
    _, _, (spth,) = query(c, [(b"SPth", b"")])
    send_block(c, 9, b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + reply + b"|" + spth)
    send_block(c, 6)


def other_first_script(c):
    _, _, (spth,) = query(c, [(b"SPth", b"")])
    send_block(c, 9, b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst " + spth)
    send_block(c, 6)


batch = b"\0\0\0\x03q=1" + b"\0\0\0\0" * 2 + b"\0\0\0\x0c/sub/w.orvik" + b"\0\0\0\0" * 3
for script, path, want in ((waiting_script, "/sub/w.orvik?q=1", batch + b"|/sub"),
                           (other_first_script, "/sub/o.orvik", b"first /sub")):
    srv7 = Server(script)
    http = start_http(srv7.port)
    try:
        conn = httpclient.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", path)
        resp = conn.getresponse()
        status, body = resp.status, resp.read()
        conn.close()
    finally:
        http.terminate()
        http.wait()
        srv7.stop()
    check(status == 200 and body == want, f"{script.__name__}: {status} {body[-40:]!r}")
check(seen.get("waiting") == b"", "nothing sent before the server asks: %r" % seen.get("waiting"))


def fault_script(c):
    try:
        query(c, [(k, b"") for k in BATCH])
    except (AssertionError, EOFError):
        seen["fault"] = "refused"
        return
    seen["fault"] = "answered"


for fault, want in (("zero-reply", 3), ("early-close", 3)):
    srv2 = Server(fault_script)
    p = subprocess.run([BIN, "probe", f"--server=127.0.0.1:{srv2.port}", f"--docroot={root}", "--path=/hello.orvik",
                        f"--fault={fault}"], capture_output=True, timeout=30)
    check(p.returncode == want, f"probe {fault} exit {p.returncode}")


def split_script(c):
    w3, reply, answers = query(c, [(k, b"") for k in BATCH])
    seen["split"] = answers[3]
    send_block(c, 9, b"plain text")
    send_block(c, 6)


srv3 = Server(split_script)
p = subprocess.run([BIN, "probe", f"--server=127.0.0.1:{srv3.port}", f"--docroot={root}", "--path=/sub/x.orvik",
                    "--fault=split-head", "--answer=scnm=/forced"], capture_output=True, timeout=30)
out = p.stdout.decode()
check(p.returncode == 0 and seen.get("split") == b"/forced", "fixed answer through a split head")
check("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\nplain text" in out,
      "non-HTTP data gets a 500 status line")
check("S>C command=7" in out and "C>S command=7" in out, "transcript lists both directions")

# The request's facts as the front end answers them, from clients at several addresses (all of 127/8 is
# loopback): the address in dotted form, headers found whatever their case, the Host without its port.
FACTS = [b"addr", b"Kcip", b"koky", b"Agnt", b"refr", b"svnm", b"SPth", b"Kfrq"]


def facts_script(c):
    query(c, [(k, b"") for k in BATCH])
    _, _, answers = query(c, [(k, b"") for k in FACTS])
    send_block(c, 9, b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b"|".join(answers))
    send_block(c, 6)


srv4 = Server(facts_script)
http = start_http(srv4.port)
try:
    for client in ("127.0.0.1", "127.10.200.3", "127.255.0.99"):
        conn = httpclient.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(client, 0))
        conn.putrequest("GET", "/sub/facts.orvik", skip_host=True, skip_accept_encoding=True)
        for name, value in (("Host", "example.test:8080"), ("cookie", "a=1; b=2"), ("USER-AGENT", "probe/1"),
                            ("Referer", "http://r.test/")):
            conn.putheader(name, value)
        conn.endheaders()
        got = conn.getresponse().read().split(b"|")
        conn.close()
        want = [client.encode(), client.encode(), b"a=1; b=2", b"probe/1", b"http://r.test/", b"example.test",
                b"/sub"]
        check(got[:7] == want, f"request facts from {client}: {got[:7]}")
        check(got[7:] and b"cookie: a=1; b=2\r\n" in got[7].lower(), f"Kfrq from {client}: {got[7:]}")
finally:
    http.terminate()
    http.wait()

# Large request heads: one line of 8 KB, and 8 KB in 100 lines, reach the page whole, beside a response
# head of 4 KB; a head far beyond what the front end holds is refused, never forwarded cut short.
def head_script(c):
    query(c, [(k, b"") for k in BATCH])
    _, _, (frq,) = query(c, [(b"Kfrq", b"")])
    send_block(c, 9, b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Pad: " + b"p" * 4096 + b"\r\n\r\n" + frq)
    send_block(c, 6)


def lines(count, total):
    return [(f"X-Line{i:04d}", "v" * (total // count - 14)) for i in range(count)]


srv6 = Server(head_script)
http = start_http(srv6.port)
try:
    for what, headers, relayed in (("one 8 KB line", [("X-Big", "b" * 8192)], True),
                                   ("8 KB in 100 lines", lines(100, 8192), True),
                                   ("one 64 KB line", [("X-Big", "b" * 65536)], False),
                                   ("64 KB in 400 lines", lines(400, 65536), False)):
        conn = httpclient.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            conn.putrequest("GET", "/head.orvik")
            for name, value in headers:
                conn.putheader(name, value)
            conn.endheaders()
            resp = conn.getresponse()
            status, body, pad = resp.status, resp.read(), resp.getheader("X-Pad")
        except OSError:  # refused with the rest of the head unread: the reset may come first
            status, body, pad = None, b"", None
        finally:
            conn.close()
        if relayed:
            whole = all(f"{n}: {v}\r\n".encode() in body for n, v in headers)
            check(status == 200 and whole and pad == "p" * 4096, f"{what}: {status}, forwarded whole: {whole}")
        else:
            check(status in (None, 431) and not body.count(b"X-"), f"{what}: refused, got {status}")
finally:
    http.terminate()
    http.wait()

# A browser that goes while its page runs takes the page's connection to the server with it, so the server
# stops the page; one that stays gets its answer.
def slow_script(c):
    query(c, [(k, b"") for k in BATCH])
    c.settimeout(6)
    start = time.time()
    try:
        gone = c.recv(1) == b""
    except socket.timeout:
        gone = False
    except OSError:
        gone = True
    seen["left"] = gone and time.time() - start
    if not gone:
        send_block(c, 9, b"HTTP/1.0 200 OK\r\n\r\nstayed")
        send_block(c, 6)


srv8 = Server(slow_script)
http = start_http(srv8.port)
try:
    browser = socket.create_connection(("127.0.0.1", port), 10)
    browser.sendall(b"GET /slow.orvik HTTP/1.1\r\nHost: x\r\n\r\n")
    time.sleep(0.3)
    browser.close()
    deadline = time.time() + 8
    while "left" not in seen and time.time() < deadline:
        time.sleep(0.05)
    check(seen.get("left") and seen["left"] < 1.5, "the server's link goes with the browser: %r" % seen.get("left"))
finally:
    http.terminate()
    http.wait()
    srv8.stop()

# Whatever the server does after the end block, and when it goes away and comes back, each request gets
# its own page: requests one after another and many at once, each page naming its own path.
def echo_script(after):
    def script(c):
        _, _, answers = query(c, [(k, b"") for k in BATCH])
        send_block(c, 9, b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + answers[3])
        send_block(c, 6)
        after(c)
    return script


def get_page(path):
    conn = httpclient.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read()
    except OSError as e:
        return None, repr(e)
    finally:
        conn.close()


def pages_answered(what, paths):
    with ThreadPoolExecutor(max_workers=len(paths)) as pool:
        got = list(pool.map(get_page, paths))
    wrong = [(p, g) for p, g in zip(paths, got) if g != (200, p.encode())]
    check(not wrong, f"{what}: {len(wrong)} of {len(paths)} wrong, e.g. {wrong[:2]}")


def send_more(c):
    try:
        c.sendall(b"\0" * 7)
    except ConnectionResetError:  # the front end may have closed already, as it may after the end block
        pass


for after_end, after in (("closes at once", lambda c: None), ("closes a little later", lambda c: time.sleep(0.1)),
                         ("sends more after the end block", send_more)):
    srv5 = Server(echo_script(after))
    http = start_http(srv5.port)
    try:
        for i in range(6):
            status, body = get_page(f"/one/p{i}.orvik")
            check((status, body) == (200, f"/one/p{i}.orvik".encode()), f"server {after_end}: request {i}: {status} {body!r}")
        pages_answered(f"server {after_end}: 60 at once", [f"/many/p{i}.orvik" for i in range(60)])
        if after_end == "closes at once":
            srv5.stop()
            check(get_page("/gone.orvik")[0] == 502, "server gone: 502")
            srv5 = Server(echo_script(after), srv5.port)
            pages_answered("server back on its port", [f"/back/p{i}.orvik" for i in range(20)])
    finally:
        http.terminate()
        http.wait()
        srv5.stop()

# A page the front end is playing while the server answers at once goes on beside the others when the
# server then stalls: a second browser's request is answered meanwhile by the same loop, and the first
# page, asked a further question once the second is out, is answered whole.
first_asked, second_done, held = threading.Event(), threading.Event(), {}


def stall_script(c):
    _, _, answers = query(c, [(k, b"") for k in BATCH])
    if answers[3] == b"/sub/first.orvik":
        first_asked.set()
        second_done.wait(8)
        _, _, (spth,) = query(c, [(b"SPth", b"")])
        send_block(c, 9, b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst " + spth)
    else:
        send_block(c, 9, b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nsecond")
    send_block(c, 6)


srv9 = Server(stall_script)
http = start_http(srv9.port, one_loop=True)
try:
    first = threading.Thread(target=lambda: held.setdefault("first", get_page("/sub/first.orvik")))
    first.start()
    first_asked.wait(8)
    start = time.time()
    second = get_page("/second.orvik")
    took = time.time() - start
    second_done.set()
    first.join(10)
    check(second == (200, b"second") and took < 4, f"a second request beside a stalled page: {second} in {took:.2f} s")
    check(held.get("first") == (200, b"first /sub"), f"the stalled page is answered whole: {held.get('first')}")
finally:
    http.terminate()
    http.wait()
    srv9.stop()

print("connector tests:", "FAILED" if failures else "ok")
sys.exit(1 if failures else 0)
