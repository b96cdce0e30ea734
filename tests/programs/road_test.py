#!/usr/bin/env python3
"""The request road of the server program through the stand-in's probe: query and form decoding, the
error replies and their pages, and site start-up with its scripts."""
import os, re, shutil, signal, subprocess, sys, tempfile, time

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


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


class Server:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="orvik-road-")
        self.docroot = os.path.join(self.folder, "www")
        os.makedirs(self.docroot)
        startup = os.path.join(self.folder, "OrvikStartup")
        os.makedirs(os.path.join(startup, "folder"))
        self.write(startup + "/b.orvik", "[var: 'trace' = $trace + 'b']")
        self.write(startup + "/A.orvik", "[var: 'trace' = 'A']")
        self.write(startup + "/c-broken.orvik", "[fail: -5, 'broken on purpose']")
        self.write(startup + "/d.orvik", "[var: 'trace' = $trace + 'd']")
        self.write(startup + "/-skipped.orvik", "[var: 'trace' = 'wrong']")
        self.write(startup + "/.hidden", "[var: 'trace' = 'wrong']")
        self.log = open(os.path.join(self.folder, "console.txt"), "w+")
        self.proc = subprocess.Popen([SERVER, "--listenport=0", "--docroot=" + self.docroot,
                                      "--pidfile=" + os.path.join(self.folder, "pid")],
                                     cwd=self.folder, stdout=self.log, stderr=subprocess.STDOUT)
        self.port = None
        deadline = time.time() + 60
        while time.time() < deadline and self.port is None:
            m = re.search(r"Listening on 127\.0\.0\.1:(\d+)", self.console())
            if m:
                self.port = int(m.group(1))
            elif self.proc.poll() is not None:
                break
            else:
                time.sleep(0.05)
        if self.port is None:
            raise RuntimeError("server did not start:\n" + self.console())

    @staticmethod
    def write(path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def page(self, rel, text):
        path = os.path.join(self.docroot, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.write(path, text)

    def console(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def probe(self, *args):
        out = subprocess.run([CONNECTOR, "probe", "--server=127.0.0.1:%d" % self.port, "--docroot=" + self.docroot,
                              *args], capture_output=True, timeout=60)
        return out.stdout

    def answer(self, *args):
        """The assembled HTTP response of one probe request, as bytes."""
        t = self.probe(*args)
        at = t.find(b"== response\n")
        return t[at + len(b"== response\n"):] if at >= 0 else t

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        console = self.console()
        for report in ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"):
            check(report not in console, "sanitizer report in the server's console:\n" + console)
        shutil.rmtree(self.folder, ignore_errors=True)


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
    Server.write(os.path.join(srv.folder, "Admin", "error.orvik"), "administrator's page")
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


def test_basic_credentials(srv):
    srv.page("hello.orvik", "Hello")
    m = re.search(r"password of the user ADMINISTRATOR to: (\S+)", srv.console())
    check(m, "the first start shows the administrator's password:\n" + srv.console())
    if not m:
        return
    got = srv.answer("--path=/hello.orvik", "--user=ADMINISTRATOR", "--pass=" + m.group(1))
    check(got.startswith(response("200 OK", "Hello")), "the administrator is authenticated: %r" % got)
    got = srv.answer("--path=/hello.orvik", "--user=ADMINISTRATOR", "--pass=wrong")
    realm = ("HTTP/1.0 401 NOT AUTHORIZED\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\n"
             "Content-type: text/html; charset=UTF-8\r\nWWW-Authenticate: Basic realm=\"Orvik Security\"\r\n")
    page = builtin(-9963, "NOT AUTHORIZED", "Invalid password")
    check(got.startswith((realm + "Content-Length: %d\r\n\r\n" % len(page) + page).encode()),
          "a wrong password is refused with the realm: %r" % got)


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
    srv = Server()
    try:
        test_startup(srv)
        test_basic_credentials(srv)
        test_forms_and_queries(srv)
        test_error_replies(srv)
    finally:
        srv.stop()
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("all passed")


if __name__ == "__main__":
    main()
