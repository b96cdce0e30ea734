#!/usr/bin/env python3
"""The xml and xmlstream types through the server program: documents and stylesheets a visitor sends
read no file and call no peer through external entities, document(), xsl:import or exsl:document, and a
stylesheet writes nothing."""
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
        body = b"<fetched>fetched from the peer</fetched>"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def body_of(answer):
    at = answer.find(b"\r\n\r\n")
    return answer[at + 4:].decode("utf-8", "replace") if at >= 0 else answer.decode("utf-8", "replace")


PAGE = ("[var: 'doc' = action_param('doc')][var: 'sheet' = action_param('sheet')]"
        "xml: ([protect][xml($doc)->contents][handle][$__result_code__][/handle][/protect]) "
        "stream: ([var: 's' = xmlstream($doc)][loop: 20][if: $s->next][$s->value][/if][/loop]) "
        "transform: ([protect][xml('<r/>')->transform($sheet)][handle][$__result_code__] "
        "[$__result_message__][/handle][/protect])")

XSL = '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"%s>%s</xsl:stylesheet>'


def test_refusals(srv):
    secret = os.path.join(srv.folder, "secret.xml")
    harness.write(secret, "<secret>the server's secret</secret>")
    written = os.path.join(srv.folder, "written.txt")
    peer = http.server.HTTPServer(("127.0.0.1", 0), Peer)
    threading.Thread(target=peer.serve_forever, daemon=True).start()
    web = "http://127.0.0.1:%d" % peer.server_address[1]
    try:
        doc = ('<?xml version="1.0"?><!DOCTYPE r [<!ENTITY file SYSTEM "file://%s">'
               '<!ENTITY web SYSTEM "%s/entity"><!ENTITY inner "kept">]>'
               '<r>[&file;][&web;][&inner;]</r>' % (secret, web))
        sheets = {
            "entity": XSL % ("", '<xsl:template match="/">[&file;][&web;]</xsl:template>'),
            "document": XSL % ("", '<xsl:template match="/"><o><xsl:copy-of select="document(\'file://%s\')"/>'
                                   '<xsl:copy-of select="document(\'%s/doc\')"/></o></xsl:template>'
                               % (secret, web)),
            "import": XSL % ("", '<xsl:import href="%s/sheet.xsl"/><xsl:template match="/"><o/></xsl:template>'
                             % web),
            "include": XSL % ("", '<xsl:include href="file://%s"/><xsl:template match="/"><o/></xsl:template>'
                              % secret),
            "exsl": XSL % (' xmlns:exsl="http://exslt.org/common" extension-element-prefixes="exsl"',
                           '<xsl:template match="/"><exsl:document href="%s" method="text">written'
                           '</exsl:document><o/></xsl:template>' % written),
            "xsl:document": XSL % ("", '<xsl:template match="/"><xsl:document href="%s" method="text">written'
                                       '</xsl:document><o/></xsl:template>' % written),
        }
        entity_doctype = '<!DOCTYPE xsl:stylesheet [<!ENTITY file SYSTEM "file://%s"><!ENTITY web SYSTEM "%s/e">]>' % (
            secret, web)
        sheets["entity"] = entity_doctype + sheets["entity"]
        srv.page("read.orvik", PAGE)
        for name, sheet in sheets.items():
            got = body_of(srv.answer("--path=/read.orvik", "--method=POST",
                                     "--content-type=application/x-www-form-urlencoded",
                                     "--body=doc=%s&sheet=%s" % (urllib.parse.quote(doc), urllib.parse.quote(sheet))))
            check("secret" not in got and "fetched" not in got, "%s: nothing outside is read: %r" % (name, got))
            check(got.count("kept") == 2, "%s: internal entities are substituted: %r" % (name, got))
            if name in ("document", "import", "include", "exsl", "xsl:document"):
                check("-9956 An error occurred parsing or applying the stylesheet." in got,
                      "%s: the stylesheet is refused: %r" % (name, got))
        check(Peer.requests == [], "the peer is asked nothing: %r" % Peer.requests)
        check(not os.path.exists(written), "no stylesheet writes a file")
    finally:
        peer.shutdown()
        peer.server_close()


def main():
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-xml-") as srv:
        test_refusals(srv)
    harness.finish()


if __name__ == "__main__":
    main()
