#!/usr/bin/env python3
"""A page that plays the web server's connector: it connects to the server's own listener, answers the
opening batch query with credentials and every path query with a path of its choosing, and so would have
the server read a file outside the document root for it. Every outbound tag (net of each type, the TCP
tags, URL and FTP transfers, also after a redirect, through a proxy and for an FTP data connection) is
refused the listener with one clear error, on TCP and on a local socket; reaching other local services,
and a page's own server socket, still work."""
import base64, html, os, socket, socketserver, struct, sys, threading
import http.server

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
SECRET = "TOP-SECRET-3141"
CAUGHT = "[handle][error_currenterror: -errorcode] [error_currenterror][/handle][/protect]"


def reply(*answers):
    """A connector's answer block: command 7, then each answer as a length and its bytes."""
    payload = b"".join(struct.pack(">I", len(a)) + a for a in answers)
    return struct.pack(">5I", 7, 0, 0, 0, len(payload)) + payload


def rogue_page(port, page, docroot, user, password):
    """A connector written as a page: asks the server to run `page` as `user`, maps that page to the
    document root and every other path to itself, so that the file root is "/", and shows how the
    connection ended and what came over it (the server ends it: the last read fails)."""
    batch = base64.b64encode(reply(b"", b"", b"", page.encode(), user.encode(), password.encode(), b""))
    empty = base64.b64encode(reply(b""))
    word = "$in->get($at + {0}) * 16777216 + $in->get($at + {1}) * 65536 + $in->get($at + {2}) * 256 + " \
           "$in->get($at + {3})"
    be32 = "[$r->import8bits({0} / 16777216)][$r->import8bits({0} / 65536 % 256)]" \
           "[$r->import8bits({0} / 256 % 256)][$r->import8bits({0} % 256)]"
    return ("[var: 'n' = net][var: 'in' = bytes][var: 'at' = 1]"
            "[protect][$n->connect('127.0.0.1', %d)]" % port +
            "[loop: 200][if: $n->wait(3, NET_WAITREAD) == 0][loop_abort][/if]"
            "[var: 'got' = $n->read(65536)][if: $got->size == 0][loop_abort][/if][$in->append($got)]"
            "[while: $in->size - $at + 1 >= 20][var: 'length' = " + word.format(16, 17, 18, 19) + "]"
            "[if: $in->size - $at + 1 < 20 + $length][loop_abort][/if]"
            "[if: $in->get($at + 3) == 7 && $length >= 4]"
            "[var: 'what' = $in->getrange($at + 20, 4)->exportString('ISO-8859-1')]"
            "[if: $what == 'kfor'][$n->write(decode_base64('" + batch.decode() + "'))]"
            "[else: $what == 'RsFP'][var: 'asked' = $in->getrange($at + 28, $length - 9)]"
            "[if: $asked->exportString('ISO-8859-1') == '" + page + "'][$asked = bytes('" + docroot + page +
            "')][/if][var: 'r' = bytes]" + be32.format(7) + be32.format(0) + be32.format(0) + be32.format(0) +
            be32.format("($asked->size + 4)") + be32.format("$asked->size") + "[$r->append($asked)][$n->write($r)]"
            "[else][$n->write(decode_base64('" + empty.decode() + "'))][/if][/if]"
            "[$at += 20 + $length][/while][/loop]" + CAUGHT +
            "|[$in->exportString('ISO-8859-1')]|")


class Redirects(http.server.BaseHTTPRequestHandler):
    """A loopback HTTP peer: /page answers, /to/PORT redirects to that port of the loopback."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/to/"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%s/" % self.path[4:])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b"hello page"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class PassiveToPort(socketserver.StreamRequestHandler):
    """An FTP control connection whose passive answers name `server.data_port` on the loopback."""

    def handle(self):
        port = self.server.data_port
        self.wfile.write(b"220 ready\r\n")
        for line in self.rfile:
            verb = line.split(b" ")[0].strip().upper()
            answer = {b"USER": b"331 go on", b"PASS": b"230 in", b"PWD": b'257 "/"', b"TYPE": b"200 ok",
                      b"CWD": b"250 ok", b"EPSV": b"229 passive (|||%d|)" % port,
                      b"PASV": b"227 passive (127,0,0,1,%d,%d)" % (port // 256, port % 256),
                      b"QUIT": b"221 bye"}.get(verb, b"150 opening")
            self.wfile.write(answer + b"\r\n")
            if verb == b"QUIT":
                return


class Socks5(socketserver.StreamRequestHandler):
    """A SOCKS5 proxy without authentication, as a local service on a local socket."""

    def handle(self):
        r, w = self.rfile, self.wfile
        r.read(r.read(2)[1])
        w.write(b"\x05\x00")
        head = r.read(4)
        host = r.read(r.read(1)[0]).decode() if head[3] == 3 else socket.inet_ntoa(r.read(4))
        port = struct.unpack(">H", r.read(2))[0]
        with socket.create_connection((host, port), 10) as peer:
            w.write(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
            w.flush()
            threading.Thread(target=self.pump, args=(self.connection, peer), daemon=True).start()
            self.pump(peer, self.connection)

    @staticmethod
    def pump(source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def run(srv, page, *probe):
    srv.page("case.orvik", page)
    answer = srv.answer("--path=/case.orvik", *probe).decode("latin-1")
    return html.unescape(answer.split("\r\n\r\n", 1)[-1])


def interface_address():
    """An IPv4 address of this machine's interfaces other than the loopback's, or None."""
    with open("/proc/net/fib_trie") as f:
        lines = f.read().splitlines()
    for before, line in zip(lines, lines[1:]):
        if "/32 host LOCAL" in line:
            address = before.split()[-1]
            if not address.startswith("127."):
                return address
    return None


def test_the_attack_no_longer_reaches_the_server(srv):
    secret = os.path.join(srv.folder, "secret.txt")
    harness.write(secret, SECRET + "\n")
    srv.page("reader.orvik", "[include_raw: '%s']" % secret)
    srv.page("rogue.orvik", rogue_page(srv.port, "/reader.orvik", srv.docroot, "ADMINISTRATOR",
                                       srv.admin_password()))
    out = html.unescape(srv.answer("--path=/rogue.orvik").decode("latin-1"))
    check(SECRET not in out, "the page read the file outside the root through the listener:\n" + out)
    want = "-9961 net->connect: 127.0.0.1:%d is the server's own connector listener; a page may not reach it.||" \
           % srv.port
    check(want in out, "the connect is refused with the clear error:\n" + out)
    check("A page's net->connect was refused: 127.0.0.1:%d is the server's own connector listener" % srv.port
          in srv.console(), "the refusal is in the log")


def test_every_outbound_tag_is_refused(srv, admin):
    port = srv.port
    redirects = serve(socketserver.ThreadingTCPServer(("127.0.0.1", 0), Redirects))
    ftp = socketserver.ThreadingTCPServer(("127.0.0.1", 0), PassiveToPort)
    ftp.data_port = port
    serve(ftp)
    srv.page("up.txt", "upload")
    url = "http://127.0.0.1:%d/" % port
    ftp_url = "ftp://127.0.0.1:%d/x.txt" % port
    cases = [
        ("net->connect", "127.0.0.1", "[var: 'n' = net][$n->connect('127.0.0.1', %d)]" % port),
        ("net->connect", "127.0.0.1", "[var: 'n' = net][$n->connect('localhost', %d)]" % port),
        ("net->connect", "0.0.0.0", "[var: 'n' = net][$n->connect('0.0.0.0', %d)]" % port),
        ("net->connect", "127.0.0.1",
         "[var: 'n' = net][$n->setType(NET_TYPESSLTCP)][$n->connect('127.0.0.1', %d)]" % port),
        ("net->writeTo", "127.0.0.1",
         "[var: 'n' = net][$n->setType(NET_TYPEUDP)][$n->writeTo('127.0.0.1', %d, 'x')]" % port),
        ("TCP_Open", "127.0.0.1", "[tcp_open: -host='127.0.0.1', -port=%d, -name='c']" % port),
        ("Include_URL", "127.0.0.1", "[include_url: '%s']" % url),
        ("Include_URL", "[::ffff:127.0.0.1]", "[include_url: 'http://[::ffff:127.0.0.1]:%d/']" % port),
        ("Include_URL", "[::1]", "[include_url: 'http://[::1]:%d/']" % port),
        ("Include_URL", "127.0.0.1",
         "[include_url: 'http://127.0.0.1:%d/to/%d']" % (redirects.server_address[1], port)),
        ("Include_URL", "127.0.0.1",
         "[var: '_curl_http_proxy' = '127.0.0.1:%d'][include_url: 'http://example.invalid/']" % port),
        ("http_getfile", "127.0.0.1", "[http_getfile: -url='%s', -file='/got.txt']" % url),
        ("ftp_getfile", "127.0.0.1", "[ftp_getfile: -url='%s', -file='/got.txt']" % ftp_url),
        ("ftp_putfile", "127.0.0.1", "[ftp_putfile: -url='%s', -file='/up.txt']" % ftp_url),
        ("FTP_GetListing", "127.0.0.1", "[ftp_getlisting: -url='ftp://127.0.0.1:%d/']" % port),
        # The control connection goes elsewhere; the data connection would reach the listener.
        ("FTP_GetListing", "127.0.0.1", "[ftp_getlisting: -url='ftp://127.0.0.1:%d/']" % ftp.server_address[1]),
    ]
    mine = interface_address()
    if mine:
        cases.append(("net->connect", mine, "[var: 'n' = net][$n->connect('%s', %d)]" % (mine, port)))
    for tag, address, page in cases:
        out = run(srv, "[protect]" + page + CAUGHT, *admin)
        want = "-9961 %s: %s:%d is the server's own connector listener; a page may not reach it." % (tag, address, port)
        check(out == want, "%s\n  gives %r\n  want  %r" % (page, out, want))
    check(not os.path.exists(os.path.join(srv.docroot, "got.txt")), "no download was made")
    for s in (redirects, ftp):
        s.shutdown()
        s.server_close()


def test_other_local_services_still_work(srv, admin):
    peer = serve(socketserver.ThreadingTCPServer(("127.0.0.1", 0), Redirects))
    other = harness.free_port()
    cases = [
        ("[include_url: 'http://127.0.0.1:%d/page']" % peer.server_address[1], "hello page"),
        ("[tcp_open: -host='127.0.0.1', -port=%d, -name='c'][error_currenterror: -errorcode]"
         "[tcp_close: -name='c']" % peer.server_address[1], "0"),
        # The page's own server socket on another port, and a connection to it.
        ("[var: 's' = net][$s->bind(%d)][$s->listen][var: 'c' = net][$c->connect('127.0.0.1', %d)] "
         "[var: 'a' = $s->accept][$c->write('hi')] [$a->wait(5, NET_WAITREAD)] [$a->read(10)]" % (other, other),
         "0 2 1 hi"),
    ]
    for page, want in cases:
        out = run(srv, page, *admin)
        check(out == want, "%s\n  gives %r\n  want  %r" % (page, out, want))
    peer.shutdown()
    peer.server_close()


def test_the_local_socket(srv, admin):
    """On a local socket: a SOCKS proxy at the listener's path is refused; one of another service works."""
    peer = serve(socketserver.ThreadingTCPServer(("127.0.0.1", 0), Redirects))
    proxy_path = os.path.join(srv.folder, "socks.sock")
    proxy = serve(socketserver.ThreadingUnixStreamServer(proxy_path, Socks5))
    # A link to the listener names it as well as its own path does.
    link = os.path.join(srv.folder, "link.sock")
    os.symlink(srv.socket_path, link)
    page = "[var: '_curl_http_proxy' = 'socks5h://localhost%s'][include_url: 'http://127.0.0.1:%d/page']"
    for path, shown in ((srv.socket_path, srv.socket_path), (link, link)):
        out = run(srv, "[protect]" + page % (path, peer.server_address[1]) + CAUGHT, *admin)
        want = "-9961 Include_URL: %s is the server's own connector listener; a page may not reach it." % shown
        check(out == want, "through the listener's path\n  gives %r\n  want  %r" % (out, want))
    out = run(srv, page % (proxy_path, peer.server_address[1]), *admin)
    check(out == "hello page", "through another local socket: %r" % out)
    for s in (proxy, peer):
        s.shutdown()
        s.server_close()


def main():
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-rogue-") as srv:
        admin = ("--user=ADMINISTRATOR", "--pass=" + srv.admin_password())
        test_the_attack_no_longer_reaches_the_server(srv)
        test_every_outbound_tag_is_refused(srv, admin)
        test_other_local_services_still_work(srv, admin)
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-rogue-", local=True) as srv:
        test_the_local_socket(srv, ("--user=ADMINISTRATOR", "--pass=" + srv.admin_password()))
    harness.finish()


if __name__ == "__main__":
    main()
