#!/usr/bin/env python3
"""Built-in members and tags through the server program: XML sent by a visitor is read without fetching
the external entities it names, and the administrators' switches refuse visitors."""
import http.server
import os
import sys
import threading
import urllib.parse

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]


class Peer(http.server.BaseHTTPRequestHandler):
    """A loopback HTTP peer that counts what it is asked for."""

    requests = []

    def do_GET(self):
        Peer.requests.append(self.path)
        body = b"fetched from the peer"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def body_of(answer):
    at = answer.find(b"\r\n\r\n")
    return answer[at + 4:].decode("utf-8", "replace") if at >= 0 else answer.decode("utf-8", "replace")


def test_external_entities(srv):
    secret = os.path.join(srv.folder, "secret.txt")
    harness.write(secret, "the server's secret")
    peer = http.server.HTTPServer(("127.0.0.1", 0), Peer)
    threading.Thread(target=peer.serve_forever, daemon=True).start()
    try:
        xml = ('<?xml version="1.0"?><!DOCTYPE stringType [<!ENTITY file SYSTEM "file://%s">'
               '<!ENTITY web SYSTEM "http://127.0.0.1:%d/entity"><!ENTITY inner "kept">]>'
               '<stringType>[&file;][&web;][&inner;]</stringType>' % (secret, peer.server_address[1]))
        srv.page("read.orvik", "tag: ([deserialize(params->first->second)]) "
                               "member: ([var: 'v' = null][$v->deserialize(params->first->second)][$v])")
        got = body_of(srv.answer("--path=/read.orvik", "--method=POST",
                                 "--content-type=application/x-www-form-urlencoded",
                                 "--body=xml=" + urllib.parse.quote(xml)))
        check("secret" not in got and "fetched" not in got, "no external entity is read: %r" % got)
        check(got.count("kept") == 2, "internal entities are substituted: %r" % got)
        check(Peer.requests == [], "the peer is asked nothing: %r" % Peer.requests)
    finally:
        peer.shutdown()
        peer.server_close()


# Each switch set, then read; a handle block runs at the end of its protect block in any case.
SWITCHES = ("[orvik_errorreporting('full', -global)][orvik_errorreporting(-global)]",
            "[_recursion_limit(7)][_recursion_limit]",
            "[_execution_timelimit(30)][_execution_timelimit]",
            "[file_autoresolvefullpaths(false)][file_autoresolvefullpaths][file_autoresolvefullpaths(true)]")


def test_administrator_switches(srv):
    srv.page("visitor.orvik", " ".join("[protect]%s[handle][$__result_code__][/handle][/protect]" % s
                                       for s in SWITCHES))
    got = body_of(srv.answer("--path=/visitor.orvik"))
    check(got.startswith("-9961 -9961 -9961 -9961"), "a visitor is refused every switch: %r" % got)
    password = srv.admin_password()
    if not check(password, "the first start writes the administrator's password:\n" + srv.console()):
        return
    srv.page("administrator.orvik", " ".join(SWITCHES))
    got = body_of(srv.answer("--path=/administrator.orvik", "--user=ADMINISTRATOR", "--pass=" + password))
    check(got.startswith("full 7 60 false"), "the administrator sets every switch: %r" % got)
    srv.page("level.orvik", "[orvik_errorreporting(-global)]")
    got = body_of(srv.answer("--path=/level.orvik"))
    check(got.startswith("full"), "anyone reads the global level: %r" % got)


def main():
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-members-") as srv:
        test_external_entities(srv)
        test_administrator_switches(srv)
    harness.finish()


if __name__ == "__main__":
    main()
