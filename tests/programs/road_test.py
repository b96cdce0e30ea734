#!/usr/bin/env python3
"""The request road of the server program through the stand-in's probe: query and form decoding, the
error replies and their pages, and site start-up with its scripts."""
import os, re, shutil, sys, urllib.request, uuid

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]

HEAD = ("HTTP/1.0 %s\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\nContent-type: text/html; charset=UTF-8\r\n"
        "Content-Length: %d\r\n\r\n")


def builtin(code, title, text):
    return ("<HTML>\n\t\t\t\t<HEAD>\n\t\t\t\t\t<TITLE>HTTP Error %d</TITLE>\n\t\t\t\t\t<META NAME=\"robots\" "
            "CONTENT=\"noindex\">\n\t\t\t\t\t<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">"
            "\n\t\t\t\t</HEAD>\n\t\t\t\t<BODY BGCOLOR=\"#FFFFFF\">\n\t\t\t\t<H2>An error occurred: %d %s</H2>\n\t\t\t\t"
            "<P>%s\n\t\t\t\t</BODY>\n\t\t\t\t</HTML>\n") % (code, code, title, text)


def response(status, body):
    data = body.encode("utf-8")
    return (HEAD % (status, len(data))).encode() + data


# Start-up scripts of site 1, run in name order; those beginning with "-" or "." are skipped.
STARTUP = {
    "b.orvik": "[var: 'trace' = $trace + 'b']",
    "A.orvik": "[var: 'trace' = 'A']",
    "c-broken.orvik": "[fail: -5, 'broken on purpose']",
    "d.orvik": "[var: 'trace' = $trace + 'd']",
    "-skipped.orvik": "[var: 'trace' = 'wrong']",
    ".hidden": "[var: 'trace' = 'wrong']",
}


def prepare(srv):
    startup = os.path.join(srv.folder, "OrvikStartup")
    os.makedirs(os.path.join(startup, "folder"))
    for name, text in STARTUP.items():
        harness.write(os.path.join(startup, name), text)
    srv.uploads = os.path.join(srv.folder, "uploads")
    os.makedirs(srv.uploads)
    return ["--uploadfolder=" + srv.uploads]


def Server():
    return harness.Server(SERVER, CONNECTOR, prefix="orvik-road-", pidfile="pid", prepare=prepare)


def test_forms_and_queries(srv):
    srv.page("params.orvik", "[params]")
    cases = [
        (["--query=a=1&b&c=2=3"], "array: (pair: (a)=(1)), (b), (pair: (c)=(2=3))"),
        (["--query=a=1&"], "array: (pair: (a)=(1)), ()"),
        (["--query=sig=YWJj%3D%3D&q=x+y%21"], "array: (pair: (sig)=(YWJj==)), (pair: (q)=(x y!))"),
        (["--query=k=1", "--method=POST", "--content-type=application/x-www-form-urlencoded",
          "--body=eq=1+1=2&-contenttype=text%2Fplain%3B%20charset%3D%22ISO-8859-1%22&name=%E9&after=%C3%A9"],
         "array: (pair: (k)=(1)), (pair: (eq)=(1 1=2)), (pair: (name)=(\u00e9)), (pair: (after)=(\u00e9))"),
        (["--method=POST", "--content-type=text/xml", "--body=<a>1</a>"], "array"),
    ]
    for args, body in cases:
        got = srv.answer("--path=/params.orvik", *args)
        check(got.startswith(response("200 OK", body)), "%r gave %r" % (args, got))


def test_error_replies(srv):
    missing = builtin(-9984, "NOT FOUND", "File not found")
    got = srv.answer("--path=/missing.orvik")
    check(got.startswith(response("404 NOT FOUND", missing)), "404 built-in page: %r" % got)
    for path in ("/../outside.orvik", "/notes.txt"):
        got = srv.answer("--path=" + path)
        check(b"404 NOT FOUND" in got, "not a page under the root: %s %r" % (path, got))

    srv.page("bad.orvik", "before [fail: -5, 'boom'] after")
    unexpected = builtin(500, "INTERNAL SERVER ERROR",
                         "An internal server error occurred. In addition, no error.orvik file was found.")
    got = srv.answer("--path=/bad.orvik")
    check(got.startswith(response("500 INTERNAL SERVER ERROR", unexpected)), "500 for a failing page: %r" % got)

    # The site's error page first, then the administrator's (found from the server's working folder).
    os.makedirs(os.path.join(srv.folder, "Admin"))
    harness.write(os.path.join(srv.folder, "Admin", "error.orvik"), "administrator's page")
    srv.page("error.orvik", "site page [1 + 1]")
    got = srv.answer("--path=/missing.orvik")
    check(got.startswith(response("404 NOT FOUND", "site page 2")), "site error page: %r" % got)
    os.remove(os.path.join(srv.docroot, "error.orvik"))
    got = srv.answer("--path=/missing.orvik")
    check(got.startswith(response("404 NOT FOUND", "administrator's page")), "administrator's page: %r" % got)
    got = srv.answer("--path=/bad.orvik")
    check(got.startswith(response("500 INTERNAL SERVER ERROR", "before administrator's page")),
          "the chain keeps the failing page's output: %r" % got)
    shutil.rmtree(os.path.join(srv.folder, "Admin"))


def test_escaped_failures(srv):
    """A script failure that escapes as an exception, here from an error page that fails the same way,
    gets the unexpected error's reply and is logged, as any failed page is."""
    wrong = "[var: 'p' = 'x'][var: 'i' = 5][$p->\\find->run(-owner=$i, -name='Find', -params=array('<b>'))]"
    srv.page("wrong.orvik", "before " + wrong + " after")
    srv.page("error.orvik", "error page " + wrong)
    unexpected = builtin(500, "INTERNAL SERVER ERROR",
                         "An internal server error occurred. In addition, no error.orvik file was found.")
    for page in ("/wrong.orvik", "/missing.orvik"):
        got = srv.answer("--path=" + page)
        check(got.startswith(response("500 INTERNAL SERVER ERROR", unexpected)), "%s: %r" % (page, got))
        check(re.search(r'Request for "%s" failed with -9956: Attempt to call native tag with wrong type'
                        % re.escape(page), srv.console()), "%s: the failure is logged:\n%s" % (page, srv.console()[-2000:]))
    os.remove(os.path.join(srv.docroot, "error.orvik"))


def test_basic_credentials(srv):
    srv.page("hello.orvik", "Hello")
    password = srv.admin_password()
    if not check(password, "the first start writes the administrator's password:\n" + srv.console()):
        return
    got = srv.answer("--path=/hello.orvik", "--user=ADMINISTRATOR", "--pass=" + password)
    check(got.startswith(response("200 OK", "Hello")), "the administrator is authenticated: %r" % got)
    got = srv.answer("--path=/hello.orvik", "--user=ADMINISTRATOR", "--pass=wrong")
    realm = ("HTTP/1.0 401 NOT AUTHORIZED\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\n"
             "Content-type: text/html; charset=UTF-8\r\nWWW-Authenticate: Basic realm=\"Orvik Security\"\r\n")
    page = builtin(-9963, "NOT AUTHORIZED", "Invalid password")
    check(got.startswith((realm + "Content-Length: %d\r\n\r\n" % len(page) + page).encode()),
          "a wrong password is refused with the realm: %r" % got)


def test_action_pages(srv):
    """Response and error pages named by form items run in place of the page, if they are pages."""
    srv.page("form.orvik", "the form")
    srv.page("shop/done.orvik", "done [1 + 2]")
    srv.page("shop/form.orvik", "shop form")
    srv.page("oops.orvik", "oops page")
    srv.page("notes.txt", "private notes")
    harness.write(os.path.join(srv.folder, "outside.orvik"), "outside the root")
    got = srv.answer("--path=/shop/form.orvik", "--query=-response=done.orvik")
    check(got.startswith(response("200 OK", "done 3")), "a relative response page: %r" % got)
    got = srv.answer("--path=/form.orvik", "--query=-responseany=/shop/done.orvik")
    check(got.startswith(response("200 OK", "done 3")), "an absolute response page: %r" % got)
    for page in ("../outside.orvik", "/../outside.orvik", "notes.txt", "/shop/../../outside.orvik"):
        got = srv.answer("--path=/form.orvik", "--query=-response=" + page)
        check(b"404 NOT FOUND" in got and b"outside the root" not in got and b"private notes" not in got,
              "no page under the root: %s %r" % (page, got))
    got = srv.answer("--path=/missing.orvik", "--query=-anyerror=oops.orvik")
    check(got.startswith(response("404 NOT FOUND", "oops page")), "the any-error page: %r" % got)
    got = srv.answer("--path=/missing.orvik", "--query=-anyerror=notes.txt")
    check(b"404 NOT FOUND" in got and b"private notes" not in got, "a non-page error page: %r" % got)


def test_uploads(srv):
    """A multipart upload shows in "_uploads_"; upload items a client writes itself never do."""
    srv.page("uploads.orvik", "[var: 'u' = 'none'][protect][var: 'u' = $_uploads_][/protect][$u]")
    front = srv.http_front("--upload-dir=" + srv.uploads)
    base = front.url("/uploads.orvik")
    try:
        boundary = uuid.uuid4().hex
        body = ("--%s\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
                "--%s\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\nfile body\r\n--%s--\r\n") % (boundary, boundary, boundary)
        request = urllib.request.Request(base, data=body.encode(), method="POST",
                                         headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
        with urllib.request.urlopen(request, timeout=60) as r:
            got = r.read().decode()
        uploaded = re.escape(srv.uploads) + r"/orvik-upload-\w+/file0"
        check(re.search(r"\(upload\.name\)=\(//" + uploaded + r"\)", got) and "(upload.realname)=(a.txt)" in got
              and "(upload.size)=(9)" in got and "(upload.fieldname)=(doc)" in got, "the upload's map: %r" % got)

        forged = "-upload.realname=x&-upload.name=" + os.path.join(srv.uploads, "planted")
        harness.write(os.path.join(srv.uploads, "planted"), "planted")
        with urllib.request.urlopen(base + "?" + forged, timeout=60) as r:
            got = r.read().decode()
        check(got == "none", "items of the query name no upload: %r" % got)

        # Bodies that are not URL-encoded pass the stand-in as they are, and the server reads them as
        # forms: their upload items are the client's own.
        for kind in ("text/plain", "application/json", "application/octet-stream"):
            request = urllib.request.Request(base, data=forged.encode(), method="POST", headers={"Content-Type": kind})
            with urllib.request.urlopen(request, timeout=60) as r:
                got = r.read().decode()
            check(got == "none", "upload items of a %s body name no upload: %r" % (kind, got))
    finally:
        front.stop()
    # Without the stand-in's filter the server still drops them from the query and from any body that
    # is not URL-encoded; cookies never make them.
    planted = os.path.join(srv.uploads, "planted")
    for args in (["--query=" + forged],
                 ["--method=POST", "--content-type=text/plain", "--body=" + forged],
                 ["--header=Cookie: -upload.realname=x; -upload.name=" + planted]):
        got = srv.answer("--path=/uploads.orvik", *args)
        check(got.startswith(response("200 OK", "none")), "no upload from %s: %r" % (args, got))
    # In a URL-encoded body they are the connector's; the folder check still keeps other files out.
    got = srv.answer("--path=/uploads.orvik", "--method=POST", "--content-type=application/x-www-form-urlencoded",
                     "--body=-upload.realname=x&-upload.name=/etc/passwd")
    check(got.startswith(response("200 OK", "array: (map: (upload.realname)=(x))")), "a file outside: %r" % got)


def test_self_include(srv):
    """A page that includes itself ends at the nesting ceiling; the server goes on serving."""
    srv.page("self.orvik", "[include: '/self.orvik']")
    srv.page("next.orvik", "next")
    got = srv.answer("--path=/self.orvik")
    check(got.startswith(b"HTTP/1.0 514 "), "the self-including page's reply: %r" % got[:200])
    check("Recursion depth limit (200) exceeded while trying to include file '/self.orvik'." in srv.console(),
          "the limit is logged:\n" + srv.console()[-2000:])
    got = srv.answer("--path=/next.orvik")
    check(got.startswith(response("200 OK", "next")), "the next request: %r" % got)


def test_startup(srv):
    srv.page("trace.orvik", "[$trace]")
    got = srv.answer("--path=/trace.orvik")
    check(got.startswith(response("200 OK", "Abd")), "start-up scripts in order: %r" % got)
    console = srv.console()
    check(console.count('ERROR while running init script "c-broken.orvik".') == 1,
          "the broken script is logged once:\n" + console)
    ran = re.findall(r"Running script: (\S+)", console)
    check(ran == ["A.orvik", "b.orvik", "c-broken.orvik", "d.orvik"], "scripts run: %r" % ran)


def main():
    with Server() as srv:
        test_startup(srv)
        test_basic_credentials(srv)
        test_forms_and_queries(srv)
        test_error_replies(srv)
        test_escaped_failures(srv)
        test_action_pages(srv)
        test_uploads(srv)
        test_self_include(srv)
    harness.finish()


if __name__ == "__main__":
    main()
