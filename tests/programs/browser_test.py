#!/usr/bin/env python3
"""A headless Chromium loads a page through the stand-in connector's HTTP front end and the server, and
the text it shows is checked."""
import os, re, shutil, socket, subprocess, sys, tempfile, time

SERVER, CONNECTOR, CHROMIUM = sys.argv[1], sys.argv[2], sys.argv[3]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    folder = tempfile.mkdtemp(prefix="orvik-browser-")
    profile = tempfile.mkdtemp(prefix="orvik-chromium-")
    docroot = os.path.join(folder, "www")
    os.makedirs(docroot)
    with open(os.path.join(docroot, "page.orvik"), "w") as f:
        f.write("<html><head><title>Orvik</title></head><body><p id='t'>Served by Orvik</p></body></html>\n")
    console = open(os.path.join(folder, "console.txt"), "w+")
    server = subprocess.Popen([SERVER, "--listenport=0", "--docroot=" + docroot, "--pidfile=" + folder + "/pid"],
                              cwd=folder, stdout=console, stderr=subprocess.STDOUT)
    front = None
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
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        out = subprocess.run([CHROMIUM, *flags, "--dump-dom", "http://127.0.0.1:%d/page.orvik" % http],
                             capture_output=True, timeout=120)
        dom = out.stdout.decode("utf-8", "replace")
        if "Served by Orvik" not in dom or "<title>Orvik</title>" not in dom:
            print("FAIL: the page's text is not in the browser's document:\n" + dom)
            sys.exit(1)
        print("all passed")
    finally:
        if front:
            front.terminate()
            front.wait(10)
        server.terminate()
        server.wait(60)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
