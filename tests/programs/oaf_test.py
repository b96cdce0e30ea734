#!/usr/bin/env python3
"""Packaged applications through the server program and the stand-in's probe: the administrator packs a
folder with orvikapp_create, the archive's framing and text are as written, visitors get the units with
their types and bytes, and an anonymous visitor may not pack."""
import base64, os, re, struct, sys, zlib

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
PNG = b"\x89PNG\r\n\x1a\n\x00\x01\xfe\xff not text"
ODD = 'a&b"c.orvik'


def prepare(srv):
    app = os.path.join(srv.folder, "app")
    for rel, text in {"index.orvik": "main [include: (orvikapp_link: 'other.orvik')]",
                      "other.orvik": "other [2 * 3]",
                      "style.CSS": "body { color: red }",
                      ".hidden": "never packed",
                      "images/pic.gif": "GIF89a",
                      ODD: "odd name"}.items():
        harness.write(os.path.join(app, rel), text)
    with open(os.path.join(app, "logo.PNG"), "wb") as f:
        f.write(PNG)
    srv.app = app
    return []


def unframe(data):
    length = struct.unpack(">I", data[:4])[0]
    text = zlib.decompress(data[4:])
    check(len(text) == length, "the length word gives the data's length: %d %d" % (length, len(text)))
    return text.decode("utf-8")


def body(answer):
    at = answer.find(b"\r\n\r\n")
    return answer[at + 4:] if at >= 0 else answer


def main():
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-oaf-", prepare=prepare) as srv:
        password = srv.admin_password()
        if not check(password, "the first start writes the administrator's password:\n" + srv.console()):
            return
        admin = ["--user=ADMINISTRATOR", "--pass=" + password]
        os.makedirs(os.path.join(srv.docroot, "apps"))
        for name in ("Shop", "Lower"):
            srv.page("pack%s.orvik" % name, "[orvikapp_create: -root='%s', -entry='index.orvik', -result='%s']"
                     % (srv.app, os.path.join(srv.docroot, "apps", name)))

        got = srv.answer("--path=/packShop.orvik")
        check(body(got) == b"-9961; No permission to read the application root.", "an anonymous visitor: %r" % got)
        check(not os.path.exists(os.path.join(srv.docroot, "apps", "Shop.OrvikApp")), "nothing was written")
        got = srv.answer("--path=/packShop.orvik", *admin)
        check(body(got) == b"0", "the administrator packs the folder: %r" % got)

        with open(os.path.join(srv.docroot, "apps", "Shop.OrvikApp"), "rb") as f:
            xml = unframe(f.read())
        head = '<?xml version="1.0"?>\r\n<orvikapp name="%s">\r\n' % os.path.join(srv.docroot, "apps", "Shop.OrvikApp")
        check(xml.startswith(head + '<unit name="index.orvik" type="text/html">\r\n<customTagType>'),
              "header, then the main unit: %r" % xml[:200])
        check(xml.endswith("</unit>\r\n</orvikapp>"), "no line end after the root's end: %r" % xml[-40:])
        units = re.findall(r'<unit name="([^"]*)" type="([^"]*)">', xml)
        names = [n for n, _ in units]
        check(sorted(names) == sorted(["index.orvik", "other.orvik", "style.CSS", "images/pic.gif", "logo.PNG",
                                      "a&amp;b&quot;c.orvik"]), "the units: %r" % names)
        types = dict(units)
        check(types.get("style.CSS") == "text/css" and types.get("logo.PNG") == "image/png"
              and types.get("images/pic.gif") == "image/gif", "types by extension in any case: %r" % types)
        check("<bytesType>%s</bytesType>" % base64.b64encode(PNG).decode() in xml, "the image in Base64")

        got = srv.answer("--path=/apps/Shop.OrvikApp")
        check(got.startswith(b"HTTP/1.0 200 OK") and b"Content-type: text/html; charset=UTF-8\r\n" in got
              and body(got) == b"main other 6", "the main page: %r" % got)
        got = srv.answer("--path=/apps/Shop.%d.OrvikApp" % names.index("other.orvik"))
        check(body(got) == b"other 6", "a page unit: %r" % got)
        got = srv.answer("--path=/apps/Shop.%d.OrvikApp" % names.index("logo.PNG"))
        check(b"Content-type: image/png\r\n" in got and body(got) == PNG, "the image with its type and bytes: %r" % got)
        got = srv.answer("--path=/apps/Shop.99.OrvikApp")
        check(b"404 NOT FOUND" in got, "an unknown unit is not found: %r" % got)

        check(body(srv.answer("--path=/packLower.orvik", *admin)) == b"0", "a second archive")
        got = srv.answer("--path=/apps/Lower.orvikapp")
        check(body(got) == b"main other 6", "the lower-case name finds the file the creator named: %r" % got)

        srv.page("list.orvik", "[orvikapp_list] [orvikapp_dump: 'Shop'][orvikapp_list] [orvikapp_dump][orvikapp_list]")
        got = srv.answer("--path=/list.orvik")
        check(body(got) == b"array: (Lower), (Shop) array: (Lower) array", "list and dump: %r" % got)
    harness.finish()


if __name__ == "__main__":
    main()
