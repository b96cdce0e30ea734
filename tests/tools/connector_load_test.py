#!/usr/bin/env python3
"""The stand-in's HTTP front end under load and against large uploads, before a scripted application
server: 1,000 idle connections and 1,000 concurrent requests at once, idle connections closed after the
idle time-out, idle and trickling peers beyond the bound, one uploaded part's file open at a time, and the caps on parts and upload size answered
413 with nothing left on disk."""
import asyncio, os, resource, shutil, signal, socket, struct, subprocess, sys, tempfile, threading, time

BIN = sys.argv[1]
BATCH = [b"kfor", b"post", b"koky", b"scnm", b"user", b"pass", b"ctyp"]
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)
    return cond


def read_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def read_until(s, end):
    """What the peer sends until it ends with `end`, or until it closes."""
    data = b""
    while not data.endswith(end):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def send_block(s, cmd, payload=b""):
    s.sendall(struct.pack(">5I", cmd, 0, 0xFFFFFFFF, 0, len(payload)) + payload)


class AppServer:
    """A scripted application server: answers the batch query and sends a small page; `during`, when
    set, runs with the batch answers before the page is sent."""

    def __init__(self, during=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(2048)
        self.port = self.sock.getsockname()[1]
        self.during = during
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            c, _ = self.sock.accept()
            threading.Thread(target=self.one, args=(c,), daemon=True).start()

    def one(self, c):
        try:
            payload = b"".join(k + b"\0\0\0\0" for k in BATCH)
            send_block(c, 7, payload)
            cmd, _, _, _, n = struct.unpack(">5I", read_exact(c, 20))
            reply = read_exact(c, n)
            answers, at = [], 0
            while at < len(reply):
                (m,) = struct.unpack(">I", reply[at:at + 4])
                answers.append(reply[at + 4:at + 4 + m])
                at += 4 + m
            if self.during:
                self.during(answers)
            send_block(c, 9, b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nok")
            send_block(c, 6)
        except Exception as e:  # noqa: BLE001
            print("app server:", repr(e), file=sys.stderr)
        finally:
            c.close()


class Front:
    def __init__(self, app, root, *extra):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen([BIN, "http", "--listen=127.0.0.1:%d" % self.port, "--server=127.0.0.1:%d" % app.port,
                                      "--docroot=" + root, *extra], stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                break
            except OSError:
                time.sleep(0.05)

    def open_files(self, folder):
        """The front end's descriptors open on files below `folder`."""
        fds = "/proc/%d/fd" % self.proc.pid
        count = 0
        for fd in os.listdir(fds):
            try:
                count += os.readlink(os.path.join(fds, fd)).startswith(folder)
            except OSError:
                pass
        return count

    def sockets_to(self, port):
        """The front end's descriptors on TCP sockets whose peer is the given local port."""
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        with open("/proc/%d/net/tcp" % self.proc.pid) as f:
            rows = [line.split() for line in f.readlines()[1:]]
        return sum(1 for r in rows if int(r[2].split(":")[1], 16) == port and r[9] in inodes)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)


async def get(port, path):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"GET %s HTTP/1.0\r\nHost: x\r\n\r\n" % path.encode())
    await writer.drain()
    data = await reader.read()
    writer.close()
    return data


def test_idle_and_concurrent_connections(root):
    app = AppServer()
    front = Front(app, root)
    idle = []
    try:
        for _ in range(1000):
            try:
                idle.append(socket.create_connection(("127.0.0.1", front.port), 10))
            except OSError:
                break
        check(len(idle) == 1000, "1,000 idle connections are accepted: %d" % len(idle))

        async def all_at_once():
            return await asyncio.gather(*(get(front.port, "/page.orvik") for _ in range(1000)), return_exceptions=True)

        start = time.time()
        results = asyncio.run(all_at_once())
        bad = [r for r in results if not (isinstance(r, bytes) and r.startswith(b"HTTP/1.") and b" 200 " in r[:16]
                                          and r.endswith(b"ok"))]
        check(not bad, "1,000 concurrent requests beside 1,000 idle connections: %d failed, e.g. %r"
              % (len(bad), bad[:2]))
        print("1,000 concurrent requests beside 1,000 idle connections in %.1f s" % (time.time() - start))
        # Each conversation's socket is closed once its answer is out: none stays open.
        deadline = time.time() + 5
        while front.sockets_to(app.port) and time.time() < deadline:
            time.sleep(0.05)
        check(front.sockets_to(app.port) == 0, "no socket to the server is left open after the requests: %d"
              % front.sockets_to(app.port))
    finally:
        for s in idle:
            s.close()
        front.stop()


def test_many_kept_alive_connections_ready_at_once(root):
    """Requests that arrive on many kept-alive connections at the same moment (a load tool's, say)
    are all answered at once: the front end's wait for events must not sleep on with work in hand
    (128 is the number of events the library takes per wait)."""
    app = AppServer()
    front = Front(app, root)
    request = b"GET /static.txt HTTP/1.1\r\nHost: x\r\n\r\n"

    conns = []
    try:
        for _ in range(128):
            conns.append(socket.create_connection(("127.0.0.1", front.port), 10))
        for s in conns:  # each accepted and served once
            s.sendall(request)
            read_until(s, b"static")
        for rounds in range(3):
            # All the requests are waiting when the front end looks again.
            front.proc.send_signal(signal.SIGSTOP)
            try:
                for s in conns:
                    s.sendall(request)
            finally:
                front.proc.send_signal(signal.SIGCONT)
            start = time.time()
            answered = 0
            for s in conns:
                s.settimeout(max(0.1, 10 - (time.time() - start)))
                try:
                    answered += read_until(s, b"static").endswith(b"static")
                except OSError:
                    pass
            if not check(answered == len(conns), "round %d: %d of %d requests that came at once were answered in "
                         "%.1f s" % (rounds, answered, len(conns), time.time() - start)):
                break
    finally:
        for s in conns:
            s.close()
        front.stop()


def test_idle_connections_are_closed(root):
    app = AppServer()
    front = Front(app, root, "--idle-timeout=1")
    try:
        s = socket.create_connection(("127.0.0.1", front.port), 10)
        s.settimeout(6)
        start = time.time()
        try:
            closed = s.recv(1) == b""
        except (socket.timeout, ConnectionResetError) as e:
            closed = not isinstance(e, socket.timeout)
        check(closed and time.time() - start < 5, "an idle connection is closed after the idle time-out")
        s.close()
    finally:
        front.stop()


def test_idle_and_trickling_peers_leave_room(root):
    """5,000 idle connections (beyond the 4,096 the front end holds) and 20 that trickle a request head
    a byte at a time: a new request is answered at once, since at the bound the connection idle longest
    makes room, and each trickling head is cut its time-out after its first byte, however the bytes
    keep coming (the idle time-out, counted from the last byte, never passes)."""
    app = AppServer()
    front = Front(app, root, "--head-timeout=2")
    idle, trickling = [], []
    try:
        for _ in range(5000):
            try:
                idle.append(socket.create_connection(("127.0.0.1", front.port), 10))
            except OSError:
                break
        check(len(idle) == 5000, "5,000 idle connections were opened: %d" % len(idle))
        head = b"GET /page.orvik HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 64
        for _ in range(20):
            trickling.append(socket.create_connection(("127.0.0.1", front.port), 10))
        start = time.time()
        cut = {}

        def trickle():
            for at in range(len(head)):
                for s in trickling:
                    if s not in cut:
                        try:
                            s.send(head[at:at + 1])
                        except OSError:
                            cut[s] = time.time() - start
                if len(cut) == len(trickling) or time.time() - start > 8:
                    return
                time.sleep(0.25)

        sender = threading.Thread(target=trickle)
        sender.start()
        time.sleep(0.5)
        asked = time.time()
        try:
            answer = asyncio.run(asyncio.wait_for(get(front.port, "/page.orvik"), 5))
        except (OSError, asyncio.TimeoutError) as e:
            answer = repr(e).encode()
        took = time.time() - asked
        check(answer.endswith(b"ok") and took < 1, "a request beside them is answered in %.2f s" % took)
        for s in trickling:
            s.settimeout(max(0.1, 6 - (time.time() - start)))
            try:
                while s.recv(4096):
                    pass
            except socket.timeout:
                continue
            except OSError:
                pass
            cut.setdefault(s, time.time() - start)
        sender.join()
        times = sorted(cut.values())
        check(len(times) == 20 and 1.5 < times[0] and times[-1] < 4.5,
              "the trickling heads are cut 2 s after their first byte: %r" % times)
        held = len(os.listdir("/proc/%d/fd" % front.proc.pid))
        check(held < 4096 + 64, "the front end holds no more than its bound of connections: %d descriptors" % held)
    finally:
        for s in idle + trickling:
            s.close()
        front.stop()


def test_a_kept_alive_connections_next_head_is_timed_from_its_first_byte(root):
    """On a connection kept alive after a served request the next head's time-out runs from its first
    byte too, however it trickles, when its first part came with the previous request and when it
    begins shortly before the check for such a part (its own time-out then holds); a
    connection that sends nothing more waits for the idle time-out, after a body too."""
    app = AppServer()
    front = Front(app, root, "--head-timeout=2", "--idle-timeout=5")
    get = b"GET /page.orvik HTTP/1.1\r\nHost: x\r\n\r\n"
    post = b"POST /page.orvik HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
    head = b"GET /page.orvik HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 64
    # The first request, what goes with it, how long the connection then waits before a head
    # trickles a byte at a time, and when the connection is closed after the answer.
    cases = [("trickled after the answer", get, b"", 0, head, (1.5, 4.5)),
             ("begun with the previous request", get, head[:20], 0, b"", (1.5, 4.5)),
             ("trickled from shortly before the idle check", get, b"", 1.2, head, (2.8, 5)),
             ("nothing more after a body", post, b"", 0, b"", (4.5, 8))]
    try:
        for name, request, along, wait, trickled, (least, most) in cases:
            s = socket.create_connection(("127.0.0.1", front.port), 10)
            s.sendall(request + along)
            data = read_until(s, b"ok")
            check(data.startswith(b"HTTP/1.1 200") and data.endswith(b"ok"),
                  "%s: the first request is answered" % name)
            start, took = time.time(), None
            time.sleep(wait)
            s.settimeout(0.25)
            while took is None and time.time() - start < most + 2:
                try:
                    if trickled:
                        s.send(trickled[:1])
                        trickled = trickled[1:]
                    if s.recv(4096) == b"":
                        took = time.time() - start
                except socket.timeout:
                    continue
                except OSError:
                    took = time.time() - start
            check(took is not None and least < took < most,
                  "%s: the connection is closed %s-%s s after the answer: %r" % (name, least, most, took))
            s.close()
    finally:
        front.stop()


def multipart(files, size, boundary=b"XyZ"):
    out = b""
    for i in range(files):
        out += (b"--%s\r\nContent-Disposition: form-data; name=\"f%d\"; filename=\"f%d.txt\"\r\n"
                b"Content-Type: text/plain\r\n\r\n" % (boundary, i, i)) + b"x" * size + b"\r\n"
    return out + b"--%s--\r\n" % boundary


def post(port, body, send_all=True):
    """Posts a multipart body; the status line's code. With `send_all` false only the headers and the
    first mebibyte go out before the answer is read."""
    s = socket.create_connection(("127.0.0.1", port), 20)
    s.settimeout(20)
    head = (b"POST /page.orvik HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            b"Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: %d\r\n\r\n" % len(body))
    try:
        s.sendall(head + (body if send_all else body[:1 << 20]))
    except (BrokenPipeError, ConnectionResetError):
        pass
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    s.close()
    return int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.") else data


def emptied(folder):
    """True once the folder is empty; the front end removes a request's files when it has answered."""
    deadline = time.time() + 5
    while os.listdir(folder) and time.time() < deadline:
        time.sleep(0.02)
    return not os.listdir(folder)


def test_uploads(root):
    uploads = tempfile.mkdtemp(prefix="orvik-uploads-")
    seen = {}
    front = None

    def during(answers):
        # While the server has the request, every part has ended: none of their files is still open.
        seen["open"] = front.open_files(uploads)
        seen["post"] = answers[1]

    app = AppServer(during)
    front = Front(app, root, "--upload-dir=" + uploads, "--max-parts=50", "--max-upload=%d" % (4 << 20))
    try:
        check(post(front.port, multipart(40, 1000)) == 200, "40 parts are forwarded")
        check(seen.get("open") == 0, "no part's file is open while the server has the request: %r" % seen.get("open"))
        check(seen.get("post", b"").count(b"-upload.name=") == 40, "the server is told of 40 files")
        check(emptied(uploads), "the uploaded files are removed after the request: %r" % os.listdir(uploads))

        check(post(front.port, multipart(60, 10)) == 413, "60 parts are refused with 413")
        check(post(front.port, multipart(1, 5 << 20), send_all=False) == 413,
              "an upload over the size cap is refused with 413 before it is all sent")
        check(emptied(uploads), "nothing of a refused upload is left: %r" % os.listdir(uploads))
    finally:
        front.stop()
        shutil.rmtree(uploads, ignore_errors=True)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 12000:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 12000), hard))
    root = tempfile.mkdtemp(prefix="orvik-load-")
    try:
        with open(os.path.join(root, "page.orvik"), "w") as f:
            f.write("page")
        with open(os.path.join(root, "static.txt"), "w") as f:
            f.write("static")
        test_idle_and_concurrent_connections(root)
        test_many_kept_alive_connections_ready_at_once(root)
        test_idle_connections_are_closed(root)
        test_idle_and_trickling_peers_leave_room(root)
        test_a_kept_alive_connections_next_head_is_timed_from_its_first_byte(root)
        test_uploads(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("all passed")


if __name__ == "__main__":
    main()
