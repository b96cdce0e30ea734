#!/usr/bin/env python3
"""Every code block of docs/guide.md runs through the real server behind the stand-in's HTTP front end, so
the guide cannot drift from the code.

A block says what it is in its info string, after the language word, as key=value words:

    ```orvik page=/hello.orvik            a page, written below the document root (as UTF-8 with a byte-order
                                          mark, unless it says nobom) when the test reaches it
    ```text output=/hello.orvik           what a request of the page answers (the body, compared line by line,
                                          the blanks around lines and blank lines aside); query=, post= (a form body, URL-encoded as a
                                          browser sends it), upload=FIELD:NAME:TEXT (a multipart form),
                                          user=admin or user=NAME:PASSWORD (Basic credentials),
                                          visitor=NAME (a browser of that name, keeping its cookies),
                                          status=N (the status expected, 200 otherwise), ellipsis (a "..."
                                          stands for any text)
    ```orvik file=OrvikStartup/x.orvik    a file of the working folder, written before the server starts
    ```conf settings=orvikservice.conf    settings: a second server starts with them (/srv/orvik standing
                                          for its working folder) and must serve a page through the stand-in
    ```ini systemd=orvik.service          a unit of the server or the stand-in: its ExecStart runs in its
                                          WorkingDirectory (/srv/orvik standing for a fresh folder), the
                                          build's program in place of /opt/orvik's, and the two together
                                          must serve a page
    ```nginx nginx=orvik                  a site of nginx in front of the units' stand-in (skipped when the
                                          machine has no nginx)
    ```conf logrotate=orvik               a logrotate stanza for the units' working folder: after it runs
                                          (logrotate itself, or its moves and postrotate script), the
                                          server's next lines go to new files

A block without such a word fails the test, so every example is one that runs. Blocks run in the order of
the guide, on one server; the settings blocks start their own, and so do the units and nginx, last.

    guide_test.py SERVER CONNECTOR GUIDE [--print]     # --print shows what each output block got
"""
import base64
import http.cookiejar
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import harness
from harness import check

SERVER, CONNECTOR, GUIDE = sys.argv[1], sys.argv[2], sys.argv[3]
PRINT = "--print" in sys.argv[4:]
BOM = b"\xef\xbb\xbf"
# Requests under the sanitizers' servers are slow.
TIMEOUT = 120
# The folder the guide's settings, nginx and systemd blocks name for the server's working folder.
HOME = "/srv/orvik"


class Block:
    def __init__(self, line, lang, attrs, text):
        self.line, self.lang, self.text = line, lang, text
        self.attrs = {}
        for word in attrs:
            key, _, value = word.partition("=")
            self.attrs[key] = value if _ else True

    def __getitem__(self, key):
        return self.attrs.get(key)

    def where(self):
        return "docs/guide.md:%d" % self.line


def blocks_of(path):
    """The fenced blocks of a Markdown file, in order."""
    found, lines = [], open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^(```+)\s*(\S*)\s*(.*)$", lines[i])
        if not m:
            i += 1
            continue
        fence, start, body = m.group(1), i + 1, []
        i += 1
        while i < len(lines) and not lines[i].startswith(fence):
            body.append(lines[i])
            i += 1
        i += 1
        found.append(Block(start, m.group(2), shlex.split(m.group(3)), "\n".join(body) + "\n"))
    return found


def normalise(text):
    """The lines of a text without the blanks around them, blank lines dropped: what a browser makes of
    the whitespace between tags, and what a page's lines of assignments leave behind."""
    return "\n".join(line.strip() for line in text.split("\n") if line.strip())


def matches(expected, got, ellipsis):
    expected, got = normalise(expected), normalise(got)
    if not ellipsis:
        return expected == got
    pattern = ".*?".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, got, re.S) is not None


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


class Visitors:
    """One urllib opener per visitor name, each with its own cookies, against the stand-in's front end."""

    def __init__(self, front):
        self.front, self.openers = front, {}

    def opener(self, name):
        if name not in self.openers:
            handlers = [urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar())]
            self.openers[name] = urllib.request.build_opener(*handlers)
        return self.openers[name]

    def request(self, path, query=None, post=None, upload=None, credentials=None, visitor=None):
        """(status, body text) of one request."""
        url = self.front.url(path) + ("?" + query if query else "")
        data, headers = None, {}
        if post is not None:
            data = post.encode("utf-8")
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        if upload is not None:
            field, name, text = upload.split(":", 2)
            boundary = "guide-boundary-7f3a"
            data = ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                    "Content-Type: text/plain\r\n\r\n%s\r\n--%s--\r\n" % (boundary, field, name, text, boundary)
                    ).encode("utf-8")
            headers["Content-Type"] = "multipart/form-data; boundary=" + boundary
        if credentials:
            headers["Authorization"] = "Basic " + base64.b64encode(credentials.encode("utf-8")).decode()
        req = urllib.request.Request(url, data=data, headers=headers)
        opener = self.opener(visitor) if visitor else urllib.request.build_opener()
        try:
            with opener.open(req, timeout=TIMEOUT) as r:
                return r.status, r.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")


def write_page(docroot, block):
    path = os.path.join(docroot, block["page"].lstrip("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = block.text.encode("utf-8")
    with open(path, "wb") as f:
        f.write(data if block["nobom"] else BOM + data)


def run_output(srv, visitors, block):
    credentials = block["user"]
    if credentials == "admin":
        credentials = "ADMINISTRATOR:" + (srv.admin_password() or "")
    status, body = visitors.request(block["output"], query=block["query"], post=block["post"],
                                    upload=block["upload"], credentials=credentials, visitor=block["visitor"])
    if PRINT:
        print("----- %s %s (%d)\n%s" % (block.where(), block["output"], status, normalise(body)))
    want = int(block["status"] or 200)
    check(status == want, "%s: %s answered %d, not %d:\n%s" % (block.where(), block["output"], status, want, body))
    check(matches(block.text, body, block["ellipsis"]),
          "%s: %s answered\n%s\nwhere the guide shows\n%s" % (block.where(), block["output"], body, block.text))


def substituted(text, home):
    return text.replace(HOME, home)


def serves(connector, address, docroot, what):
    """Whether the stand-in, in front of the server at `address`, serves a page of `docroot`."""
    harness.write(os.path.join(docroot, "ping.orvik"), "pong [1 + 1]")
    with harness.HttpFront(connector, address, docroot) as front:
        try:
            with urllib.request.urlopen(front.url("/ping.orvik"), timeout=TIMEOUT) as r:
                body = r.read().decode()
        except OSError as e:
            body = str(e)
    return check(body == "pong 2", "%s: the server does not serve a page: %r" % (what, body))


def start_in(home, argv, what):
    """Starts the server program in `home` with `argv` (its arguments), and waits for "Listening on"."""
    log = open(os.path.join(home, "console.txt"), "w+")
    proc = subprocess.Popen([SERVER, harness.RUN_AS, *argv], cwd=home, stdout=log, stderr=subprocess.STDOUT)
    deadline, address = time.time() + 60, None
    while time.time() < deadline and address is None and proc.poll() is None:
        with open(log.name, errors="replace") as f:
            m = re.search(r"^Listening on (\S+)$", f.read(), re.M)
        if m:
            address = ("unix:" + m.group(1)) if m.group(1).startswith("/") else m.group(1)
        else:
            time.sleep(0.05)
    if address is None:
        with open(log.name, errors="replace") as f:
            check(False, "%s: the server did not start:\n%s" % (what, f.read()))
    return proc, log, address


def stop(proc, log):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    log.seek(0)
    console = log.read()
    log.close()
    for report in harness.SANITIZER_REPORTS:
        check(report not in console, "sanitizer report in a server's console:\n" + console)


def run_settings(block):
    """A server started in a fresh working folder with the block as its orvikservice.conf."""
    home = tempfile.mkdtemp(prefix="orvik-guide-conf-")
    try:
        os.makedirs(os.path.join(home, "www"))
        harness.write(os.path.join(home, block["settings"]), substituted(block.text, home))
        proc, log, address = start_in(home, ["--pidfile=" + os.path.join(home, "pid")], block.where())
        if address:
            serves(CONNECTOR, address, os.path.join(home, "www"), block.where())
        stop(proc, log)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def rotate(block, home, front_port):
    """The logrotate stanza on the units' working folder (logrotate itself when the machine has it and
    the stanza's user, else its moves and its postrotate script): the server must go on writing its
    log to a new console.txt, and a failed request's line must reach the new files, not the old."""
    conf = os.path.join(home, "logrotate.conf")
    harness.write(conf, substituted(block.text, home))
    os.chmod(conf, 0o644)
    files = substituted(block.text, home).split("{", 1)[0].split()
    fetch("http://127.0.0.1:%d/broken.orvik" % front_port)  # a first line for the error file
    logrotate = shutil.which("logrotate") or ("/usr/sbin/logrotate" if os.access("/usr/sbin/logrotate", os.X_OK)
                                              else None)
    try:
        import pwd
        pwd.getpwnam("orvik")
        own_user = os.geteuid() == 0
    except KeyError:
        own_user = False
    if logrotate and own_user:
        out = subprocess.run([logrotate, "-f", "-s", os.path.join(home, "logrotate.state"), conf],
                             capture_output=True, timeout=60)
        check(out.returncode == 0, "%s: logrotate takes the stanza: %s" % (block.where(), out.stderr.decode()))
    else:
        for f in files:
            if os.path.exists(f):
                os.rename(f, f + ".1")
        script = re.search(r"postrotate\n(.*?)\n\s*endscript", substituted(block.text, home), re.S)
        if check(script, "%s: the stanza has a postrotate script" % block.where()):
            subprocess.run(["sh", "-c", script.group(1)], timeout=60)
    for f in files:
        check(os.path.exists(f + ".1"), "%s: %s was rotated" % (block.where(), os.path.basename(f)))
    # The postrotate script only signals: the server opens its console file again a moment later.
    deadline = time.time() + 30
    while time.time() < deadline and not any("Opened the log files again" in read(f) for f in files):
        time.sleep(0.05)
    fetch("http://127.0.0.1:%d/broken.orvik" % front_port)
    line = 'Request for "/broken.orvik" failed'
    deadline = time.time() + 30
    while time.time() < deadline:
        if all(line in read(f) for f in files):
            break
        time.sleep(0.2)
    for f in files:
        check(line in read(f), "%s: the next failure reaches the new %s: %r" % (block.where(), os.path.basename(f),
                                                                            read(f)))
        check(read(f + ".1").count(line) == 1, "%s: and not the rotated one" % block.where())


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def run_units(units, nginx_block, logrotate_block):
    """The server's unit, then the stand-in's unit in front of it, each ExecStart run in its
    WorkingDirectory as systemd would (the build's programs in place of /opt/orvik's, a free port in
    place of 8080), must serve a page; then nginx, with the guide's site, in front of the stand-in."""
    home = tempfile.mkdtemp(prefix="orvik-guide-unit-")
    procs = []
    try:
        os.makedirs(os.path.join(home, "www"))
        harness.write(os.path.join(home, "www", "ping.orvik"), "pong [1 + 1]")
        harness.write(os.path.join(home, "www", "forwarded.orvik"), "[client_headers >> 'X-Forwarded-For: 127.0.0.1']")
        harness.write(os.path.join(home, "www", "broken.orvik"), "[no_such_tag]")
        address, front_port = None, None
        for block in units:
            unit = substituted(block.text, home)
            exec_start = re.search(r"^ExecStart=(.*)$", unit, re.M)
            if not check(exec_start, "%s: the unit has an ExecStart" % block.where()):
                return
            argv = shlex.split(exec_start.group(1))
            workdir = re.search(r"^WorkingDirectory=(.*)$", unit, re.M)
            program = os.path.basename(argv[0])
            if program == "OrvikService":
                check(workdir, "%s: the server's unit names its working folder" % block.where())
                proc, log, address = start_in(workdir.group(1) if workdir else home, argv[1:], block.where())
                procs.append((proc, log))
                if not address:
                    return
            elif program == "orvik-connector":
                if not check(address, "%s: the server's unit comes first" % block.where()):
                    return
                front_port = harness.free_port()
                args = [a.replace("127.0.0.1:8080", "127.0.0.1:%d" % front_port) for a in argv[1:]]
                check(("--server=" + address) in args, "%s: the stand-in reaches the server where it listens (%s): %r"
                      % (block.where(), address, args))
                proc = subprocess.Popen([CONNECTOR, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                procs.append((proc, None))
                check(harness.wait_for_port(front_port), "%s: the stand-in listens" % block.where())
                body = fetch("http://127.0.0.1:%d/ping.orvik" % front_port)
                check(body == "pong 2", "%s: the units serve a page: %r" % (block.where(), body))
            else:
                check(False, "%s: a unit of neither program: %r" % (block.where(), argv[0]))
        if nginx_block:
            if check(front_port, "%s: the stand-in's unit comes before nginx" % nginx_block.where()):
                run_nginx(nginx_block, front_port)
        if logrotate_block:
            if check(front_port, "%s: the units come before the stanza" % logrotate_block.where()):
                rotate(logrotate_block, home, front_port)
    finally:
        for proc, log in reversed(procs):
            if log:
                stop(proc, log)
            else:
                proc.terminate()
                proc.wait(30)
        shutil.rmtree(home, ignore_errors=True)


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=TIMEOUT) as r:
            return r.read().decode()
    except OSError as e:
        return str(e)


def run_nginx(block, front_port):
    """nginx with the block as its one site, in front of the stand-in on `front_port`."""
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
    if not nginx:
        print("SKIP %s: nginx is not installed" % block.where())
        return
    folder = tempfile.mkdtemp(prefix="orvik-guide-nginx-")
    try:
        port = harness.free_port()
        site = block.text.replace("listen 80;", "listen 127.0.0.1:%d;" % port).replace(
            "127.0.0.1:8080", "127.0.0.1:%d" % front_port)
        conf = ("daemon off; master_process off; pid %s/nginx.pid; error_log %s/error.log;\n"
                "events {}\nhttp {\n access_log off;\n client_body_temp_path %s;\n proxy_temp_path %s;\n"
                " %s\n}\n" % (folder, folder, folder, folder, site))
        harness.write(os.path.join(folder, "nginx.conf"), conf)
        proc = subprocess.Popen([nginx, "-p", folder, "-c", os.path.join(folder, "nginx.conf")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if check(harness.wait_for_port(port), "%s: nginx starts" % block.where()):
                body = fetch("http://127.0.0.1:%d/ping.orvik" % port)
                check(body == "pong 2", "%s: nginx passes a page on: %r" % (block.where(), body))
                body = fetch("http://127.0.0.1:%d/forwarded.orvik" % port)
                check(body == "true", "%s: the page sees the client's address in X-Forwarded-For: %r" % (
                    block.where(), body))
        finally:
            proc.terminate()
            proc.wait(30)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def settings_rows(text):
    """{key: default} of the rows of a Markdown table that begin with a key in backquotes."""
    return {m.group(1): m.group(2).strip() for m in re.finditer(r"^\| `([a-z]+)` \| ([^|]*) \|", text, re.M)}


def guide_settings(text):
    """({key: default}, {option: default}) of the guide's table of settings, whose columns are key,
    option, default and meaning; an option is named without what follows its "="."""
    keys, options = {}, {}
    table = re.search(r"^\| key \| option \| default \|.*?\n((?:\|.*\n)+)", text, re.M)
    for row in (table.group(1).splitlines() if table else []):
        cells = [c.strip() for c in row.strip("|").split("|")]
        if len(cells) < 4 or set(cells[0]) <= set("-"):
            continue
        for key in re.findall(r"`([a-z]+)`", cells[0]):
            keys[key] = cells[2]
        for option in re.findall(r"`(--[a-z-]+)", cells[1]):
            options[option] = cells[2]
    return keys, options


def server_settings(source):
    """(keys of orvikservice.conf, command-line options) that the server's settings code reads."""
    keys = set(re.findall(r'strncasecmp\(line\.c_str\(\), "([a-z]+)"', source))
    keys |= set(re.findall(r'FindKey\(line, "([a-z]+)"\)', source))
    limits = set(re.findall(r'^\s*\{"([a-z]+)", "', source, re.M))
    options = set(re.findall(r'OptionIs\(argument, "(--[a-z]+)"\)', source)) | {"--" + k for k in limits}
    return keys | limits, options


def check_settings_table():
    """The guide's table of settings has every key and option the server reads, and every setting of
    the README's tables with the same default."""
    root = os.path.join(os.path.dirname(os.path.abspath(GUIDE)), "..")
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        readme_rows = settings_rows(f.read())
    with open(GUIDE, encoding="utf-8") as f:
        keys, options = guide_settings(f.read())
    with open(os.path.join(root, "server", "ServiceSettings.cpp"), encoding="utf-8") as f:
        server_keys, server_options = server_settings(f.read())
    check(len(server_keys) > 10 and len(server_options) > 10,
          "server/ServiceSettings.cpp still names its keys and options as this test reads them")
    for key in sorted(server_keys - set(keys)):
        check(False, "docs/guide.md, section 11: the settings table lacks the server's key `%s` (a row: key, "
              "option, default, what it sets)" % key)
    for option in sorted(server_options - set(options)):
        check(False, "docs/guide.md, section 11: the settings table lacks the server's option `%s=`" % option)
    for key, default in readme_rows.items():
        check(keys.get(key) == default, "docs/guide.md, section 11, lists the README's setting `%s` with "
              "its default %r (a row of its settings table): %r" % (key, default, keys.get(key)))


def main():
    check_settings_table()
    blocks = blocks_of(GUIDE)
    kinds = ("page", "output", "file", "settings", "nginx", "systemd", "logrotate")
    for b in blocks:
        check(any(b[k] for k in kinds), "%s: a code block that says none of %s" % (b.where(), ", ".join(kinds)))
    pages = [b["page"] for b in blocks if b["page"]]
    check(len(pages) == len(set(pages)), "every page of the guide has a name of its own: %r" % sorted(pages))
    files = {b["file"]: b.text for b in blocks if b["file"]}
    check(any(b["output"] for b in blocks), "the guide has examples")

    srv = harness.Server(SERVER, CONNECTOR, prefix="orvik-guide-", files=files)
    try:
        with srv.http_front() as front:
            visitors = Visitors(front)
            for b in blocks:
                if b["page"]:
                    write_page(srv.docroot, b)
                elif b["output"]:
                    run_output(srv, visitors, b)
                elif b["settings"]:
                    run_settings(b)
    finally:
        srv.clean()
    units = [b for b in blocks if b["systemd"]]
    nginx = [b for b in blocks if b["nginx"]]
    logrotate = [b for b in blocks if b["logrotate"]]
    if units or nginx or logrotate:
        run_units(units, nginx[0] if nginx else None, logrotate[0] if logrotate else None)
    harness.finish()


if __name__ == "__main__":
    main()
