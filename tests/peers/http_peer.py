"""Loopback HTTP peer for the transfer tests, on 127.0.0.1 with ephemeral ports.

Prints "http=P [https=P]" once listening, then serves until killed. Paths:
  /page         200, "hello page"
  /missing      404 "Not Found"
  /redirect     302 to /page
  /loop         302 to /loop, for ever
  /tofile       302 to file:///etc/passwd
  /echo...      200, the method, the path with its query, the X-Test header and the body
  /bytes        200, four fixed bytes 00 01 02 FF
"""
import argparse
import http.server
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Peer", "orvik-test")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def route(self):
        path = self.path
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if path == "/page":
            self.answer(200, b"hello page")
        elif path == "/missing":
            self.answer(404, b"no such page")
        elif path == "/redirect":
            self.answer(302, b"", [("Location", "/page")])
        elif path == "/loop":
            self.answer(302, b"", [("Location", "/loop")])
        elif path == "/tofile":
            self.answer(302, b"", [("Location", "file:///etc/passwd")])
        elif path.startswith("/echo"):
            text = "%s %s|%s|" % (self.command, path, self.headers.get("X-Test", ""))
            self.answer(200, text.encode() + body)
        elif path == "/bytes":
            self.answer(200, b"\x00\x01\x02\xff")
        else:
            self.answer(404, b"unknown")

    do_GET = route
    do_POST = route
    do_HEAD = route


def serve(server):
    server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ports = ["http=%d" % plain.server_address[1]]
    threads = [threading.Thread(target=serve, args=(plain,), daemon=True)]
    if args.cert:
        secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
        ports.append("https=%d" % secure.server_address[1])
        threads.append(threading.Thread(target=serve, args=(secure,), daemon=True))
    for t in threads:
        t.start()
    print(" ".join(ports), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
