#!/usr/bin/env python3
"""A headless Chromium through the stand-in's HTTP front end: a page whose form posts to itself shows the
decoded values, and a missing page shows the error page."""
import os, re, shutil, socket, subprocess, sys, tempfile, time

SERVER, CONNECTOR, CHROMIUM = sys.argv[1], sys.argv[2], sys.argv[3]
FAILURES = []

# The script submits the form once, when the page shows no values yet. Square brackets are page code, so
# the script uses none.
FORM = """<html><head><title>Form</title></head><body>
<form method="post" action="/form.orvik">
<input name="greeting" value="a=b c&amp;d+e%"><input name="word" value="caf&eacute;"><input name="empty" value="">
</form>
<p id="out">[iterate: params, var:'p']([$p->first]=[$p->second])[/iterate]</p>
<script>if (document.getElementById('out').textContent === '') document.querySelector('form').submit();</script>
</body></html>
"""


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def browse(url, profile, *extra):
    flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    out = subprocess.run([CHROMIUM, *flags, *extra, "--dump-dom", url], capture_output=True, timeout=120)
    return out.stdout.decode("utf-8", "replace")


def main():
    folder = tempfile.mkdtemp(prefix="orvik-road-browser-")
    docroot = os.path.join(folder, "www")
    os.makedirs(docroot)
    with open(os.path.join(docroot, "form.orvik"), "w", encoding="utf-8") as f:
        f.write(FORM)
    console = open(os.path.join(folder, "console.txt"), "w+")
    server = subprocess.Popen([SERVER, "--listenport=0", "--docroot=" + docroot, "--pidfile=" + folder + "/pid"],
                              cwd=folder, stdout=console, stderr=subprocess.STDOUT)
    front = None
    profiles = []
    try:
        port = None
        for _ in range(600):
            with open(console.name) as f:
                m = re.search(r"Listening on 127\.0\.0\.1:(\d+)", f.read())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.05)
        assert port, "server did not start"
        http = free_port()
        front = subprocess.Popen([CONNECTOR, "http", "--listen=127.0.0.1:%d" % http, "--server=127.0.0.1:%d" % port,
                                  "--docroot=" + docroot], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", http), 1).close()
                break
            except OSError:
                time.sleep(0.05)

        profiles.append(tempfile.mkdtemp(prefix="orvik-chromium-"))
        # Virtual time lets the submission's navigation finish before the document is dumped.
        dom = browse("http://127.0.0.1:%d/form.orvik" % http, profiles[-1], "--virtual-time-budget=10000")
        shown = re.search(r'<p id="out">(.*?)</p>', dom, re.S)
        check(shown and shown.group(1) == "(greeting=a=b c&amp;d+e%)(word=caf\u00e9)(empty=)",
              "the posted values as the page shows them:\n" + dom)

        profiles.append(tempfile.mkdtemp(prefix="orvik-chromium-"))
        dom = browse("http://127.0.0.1:%d/nothing.orvik" % http, profiles[-1])
        check("<title>HTTP Error -9984</title>" in dom and "An error occurred: -9984 NOT FOUND" in dom,
              "the error page of a missing page:\n" + dom)
    finally:
        if front:
            front.terminate()
            front.wait(10)
        server.terminate()
        server.wait(60)
        shutil.rmtree(folder, ignore_errors=True)
        for p in profiles:
            shutil.rmtree(p, ignore_errors=True)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("all passed")


if __name__ == "__main__":
    main()
