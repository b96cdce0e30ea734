#!/usr/bin/env python3
"""The request and response tags through the server program and the stand-in's probe: the client's
facts, form fields, raw request keywords, the page's paths, the version and unique ids, the exact
header and data blocks that content types, cookies, headers, pushes and comments make, and the log
tags' console and file output."""
import os, re, sys, time

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
BOM = "\ufeff"  # page files are Latin-1 unless they begin with one

PAGES = {
    "client.orvik": "[client_type]|[_client_ip_old]|[_client_addr_old]|[client_username]|[referer_url]|"
                    "[referer]go[/referer]|[server_port]|[client_headers]",
    "noreferer.orvik": "<[referer]body[/referer]>",
    "form.orvik": "[form_param: 'x']|[form_param: 'X', -count]|[form_param: 'x', 2]|[form_param: 'x', 3]|"
                  "[form_param: 'y']|[form_param: 'none']|[form_param: 'none', -count]",
    "raw.orvik": "[_request_param: 'kfor']|[_request_param: 'KFOR']|[_request_param: 'kforr']|"
                 "[_orvik_param: 'htPM']|[_orvik_param: 'MPth']|[response_filepath]|[response_localpath]",
    "sub/inner.orvik": "[response_filepath]",
    "modules.orvik": "[orvik_datasourcemodulename: 'site']|[orvik_datasourceisorvikmysql: 'site']|"
                     "[orvik_datasourceismysql: 'site']|[orvik_datasourceisfilemaker: 'site']|"
                     "[orvik_datasourcemodulename: 'no_such']|[orvik_datasourceisorvikmysql: 'no_such']|"
                     "[error_currenterror: -errorcode]",
    "version.orvik": "[orvik_version]|[orvik_version: -orvikplatform]|[orvik_version: -orvikversion]|"
                     "[orvik_version: -other]|[orvik_uniqueid]|[orvik_sessionid]",
    "strict.orvik": "[_strict_literals]",
    "admin.orvik": "[_strict_literals: true][_strict_literals]|[_strict_literals: false][_strict_literals]|"
                   "[log_setdestination: LOG_LEVEL_WARNING, LOG_DESTINATION_FILE, LOG_DESTINATION_DATABASE]"
                   "[log_warning: 'warning to the file']|[client_username]",
    "auth.orvik": "[auth]in",
    "auth_admin.orvik": "[auth_admin]in",
    "cookies.orvik": "[cookie_set: 'a b'='c;d'][cookie_set: 'n'='v', -expires=0, -path='/', -domain='example.org',"
                     " -secure][cookie_set: 'empty'][cookie: 'in']|[cookie: 'none']",
    "nocookie.orvik": "[cookie_set: -path='/']",
    "type.orvik": BOM + "[content_type: 'text/plain'][content_type: 'text/html; charset= iso-8859-1']\u00e9",
    "evil.orvik": "[content_type: form_param('t')]ok",
    "evilcookie.orvik": "[cookie_set: 'k'='v', -path=form_param('p'), -domain=form_param('d')]ok",
    "header.orvik": "before[header]HTTP/1.0 201 Made\r\n\r\nX-One: 1\n[/header]after",
    "noheader.orvik": "[header][/header]body",
    "push.orvik": "a[server_push]b[server_push]c",
    "comments.orvik": "[html_comment]a[1 + 1][/html_comment][orvik_comment]b[/orvik_comment][output_none]c[/output_none]",
    "log.orvik": "[log_critical: 'critical %s line'][log_warning][log: 'site.txt']one[/log][log: 'site.txt']two[/log]"
                 "[log: -window, 'site.txt']to the console[/log][log: 'bad.exe']lost[/log]done",
}


def body(answer):
    return answer.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in answer else answer


def blocks(transcript):
    """The payloads of the server's data blocks (command 9), as bytes."""
    out = []
    for m in re.finditer(r"S>C command=9 [^\n]*\n  hex: ([0-9A-F]*)", transcript):
        out.append(bytes.fromhex(m.group(1)))
    return out


def test_client_facts(srv):
    got = body(srv.answer("--path=/client.orvik", "--header=User-Agent: Tester/1", "--client=10.1.2.3",
                          '--header=Referer: http://x/?a="b"&c'))
    want = (b'Tester/1|10.1.2.3|10.1.2.3||http://x/?a=&quot;b&quot;&amp;c|<a href="http://x/?a=&quot;b&quot;&amp;c">'
            b'go</a>|')
    check(got.startswith(want), "client tags: %r" % got)
    check(b"User-Agent: Tester/1\r\n" in got, "client_headers holds the request's header lines: %r" % got)
    check(body(srv.answer("--path=/noreferer.orvik")) == b"<>", "referer without a referer runs no body")


def test_form_params(srv):
    got = body(srv.answer("--path=/form.orvik", "--query=x=1&x=2&y=only"))
    check(got == b"1\r2|2|2||only||0", "form_param repeats, count, index and case: %r" % got)


def test_raw_keywords_and_paths(srv):
    got = body(srv.answer("--path=/raw.orvik", "--query=a=%20b"))
    want = "a=%20b|||OrvikModules/||/raw.orvik|//" + os.path.realpath(srv.docroot) + "/raw.orvik"
    check(got == want.encode(), "byte orders of the raw keywords and the page's paths: %r" % got)
    got = body(srv.answer("--path=/sub/inner.orvik"))
    check(got == b"/sub/inner.orvik", "response_filepath in a folder: %r" % got)
    got = body(srv.answer("--path=/modules.orvik"))
    check(got == b"InternalMySQLDS|true|false|false||false|0",
          "module names of the built-in data source, and of a database nobody serves: %r" % got)


def test_version_and_unique_ids(srv):
    before = time.time()
    got = body(srv.answer("--path=/version.orvik", "--client=10.0.0.5")).decode()
    after = time.time()
    parts = got.split("|")
    check(parts[:4] == ["Linux 7.1.3", "Linux", "7.1.3", ""], "orvik_version: %r" % got)
    for uid in parts[4:]:
        m = re.fullmatch(r"0A000005([0-9a-f]{5})([0-9A-F]{5})([g-yG-Y]+)([0-9A-F]*)", uid)
        check(m and len(m.group(3) + m.group(4)) == 10 and not m.group(4).startswith("0"),
              "unique id shape: %r" % uid)
        if not m:
            continue
        # The server reads the kernel's coarse clock, which may still show the previous second for a
        # few milliseconds after this process's fine one has passed it.
        stamps = {time.strftime("%m%d%y", time.localtime(t)) for t in (before - 1, after)}
        check(int(m.group(1), 16) in {int(s) for s in stamps}, "the id's date is the response's: %r" % uid)
        seconds = {int(time.strftime("%H%M%S", time.localtime(t))) for t in range(int(before) - 1, int(after) + 2)}
        check(int(m.group(2), 16) in seconds, "the id's time is the response's: %r" % uid)
    got = srv.answer("--path=/strict.orvik")
    check(b"401 NOT AUTHORIZED" in got, "_strict_literals is refused to visitors: %r" % got[:80])


def test_logins(srv):
    for page in ("/auth.orvik", "/auth_admin.orvik"):
        got = srv.answer("--path=" + page)
        check(got.startswith(b"HTTP/1.0 401 NOT AUTHORIZED\r\n") and b"\r\nWWW-Authenticate: Basic realm=" in got,
              "%s asks an anonymous visitor to log in: %r" % (page, got[:200]))
    password = srv.admin_password()
    if not check(password, "the administrator's password is in its file"):
        return
    login = ("--user=ADMINISTRATOR", "--pass=" + password)
    for page in ("/auth.orvik", "/auth_admin.orvik"):
        got = srv.answer("--path=" + page, *login)
        check(got.startswith(b"HTTP/1.0 200 OK") and got.endswith(b"in"), "%s lets the administrator in: %r" % (page, got))
    got = body(srv.answer("--path=/admin.orvik", *login))
    check(got == b"true|false||ADMINISTRATOR", "administrators set strict literals and log destinations: %r" % got)
    with open(os.path.join(srv.folder, "OrvikErrors.txt"), encoding="utf-8", errors="replace") as f:
        check("warning to the file" in f.read(), "a warning reaches the file once the administrator says so")
    check("warning to the file" not in srv.console(), "and no longer the console")


def test_header_blocks(srv):
    got = srv.answer("--path=/cookies.orvik", "--header=Cookie: in=yes")
    head, text = got.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    check(b"Set-Cookie: a%20b=c%3bd" in lines, "cookie name and value URL-encoded: %r" % head)
    check(b"Set-Cookie: empty=" in lines, "a cookie without value: %r" % head)
    expiry = [l for l in lines if l.startswith(b"Set-Cookie: n=v; expires=")]
    check(len(expiry) == 1 and re.fullmatch(
        rb"Set-Cookie: n=v; expires=(Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct"
        rb"|Nov|Dec)-\d{4} \d\d:\d\d:\d\d GMT; path=/; domain=example.org; secure", expiry[0]),
        "cookie with expiry, path, domain and secure: %r" % head)
    check(text == b"yes|", "cookie reads the request's cookie: %r" % text)
    got = srv.answer("--path=/nocookie.orvik")
    check(b"500 INTERNAL SERVER ERROR" in got, "cookie_set without a name fails: %r" % got[:80])

    got = srv.answer("--path=/type.orvik")
    check(got.startswith(b"HTTP/1.0 200 OK\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\n"
                         b"Content-Type: text/html; charset= iso-8859-1\r\nContent-Length: 1\r\n\r\n\xe9"),
          "the second content type replaces the first and converts the body: %r" % got)

    got = srv.answer("--path=/evil.orvik", "--query=t=text/html%0D%0AX-Evil:%201")
    head = got.split(b"\r\n\r\n", 1)[0]
    check(b"\nX-Evil" not in head and b"\rX-Evil" not in head and got.endswith(b"ok"),
          "CR LF from the query never starts a header line: %r" % head)
    # A cookie's path or domain that would end its attribute is refused, not sent.
    for query in ("p=/%0D%0AX-Evil:%202", "p=/;%20HttpOnly=no", "d=a.example;%20domain=evil.example",
                  "d=a.example%0ASet-Cookie:%20evil=1"):
        got = srv.answer("--path=/evilcookie.orvik", "--query=" + query)
        check(b"500 INTERNAL SERVER ERROR" in got and b"Set-Cookie" not in got and b"evil" not in got.split(
            b"\r\n\r\n", 1)[0], "a path or domain with ; or a line end is refused (%s): %r" % (query, got[:300]))
    got = srv.answer("--path=/evilcookie.orvik", "--query=p=/shop&d=a.example")
    check(b"\r\nSet-Cookie: k=v; path=/shop; domain=a.example\r\n" in got and got.endswith(b"ok"),
          "a plain path and domain: %r" % got)

    got = srv.answer("--path=/header.orvik")
    check(got == b"HTTP/1.0 201 Made\r\nX-One: 1\r\nContent-Length: 11\r\n\r\nbeforeafter",
          "header replaces the whole header, normalised: %r" % got)
    t = srv.probe_text("--path=/noheader.orvik")
    check(blocks(t) == [b"body"], "an empty header sends only the body: %r" % blocks(t))

    t = srv.probe_text("--path=/push.orvik")
    sent = blocks(t)
    check(len(sent) == 3 and sent[0].startswith(b"HTTP/1.0 200 OK\r\n") and sent[0].endswith(b"\r\n\r\na")
          and b"Content-Length" not in sent[0] and sent[1:] == [b"b", b"c"],
          "each push sends the output since the last, the header only once: %r" % sent)

    got = body(srv.answer("--path=/comments.orvik"))
    check(got == b"<!--a2-->", "comment containers: %r" % got)


def test_log_tags(srv):
    got = body(srv.answer("--path=/log.orvik"))
    check(got == b"done", "the log tags write nothing to the page: %r" % got)
    with open(os.path.join(srv.docroot, "site.txt"), "rb") as f:
        check(f.read() == b"onetwo", "log appends its body to the file without separators")
    console = srv.console()
    check("critical %s line" in console, "log_critical reaches the console:\n" + console)
    check("to the console" in console, "log -window writes the body to the log")
    check(re.search(r"-9984 Trouble finding log file: bad\.exe", console),
          "a refused log file is a warning:\n" + console)
    with open(os.path.join(srv.folder, "OrvikErrors.txt"), encoding="utf-8", errors="replace") as f:
        check("critical %s line" in f.read(), "log_critical reaches the error file")


def main():
    srv = harness.Server(SERVER, CONNECTOR, prefix="orvik-request-", pidfile="pid", pages=PAGES)
    try:
        for test in (test_client_facts, test_form_params, test_raw_keywords_and_paths, test_version_and_unique_ids,
                     test_header_blocks, test_log_tags, test_logins):
            test(srv)
    finally:
        srv.clean()
    harness.finish()


if __name__ == "__main__":
    main()
