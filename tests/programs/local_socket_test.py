#!/usr/bin/env python3
"""The server on a local socket ("--listenpath") instead of its TCP port: requests come through the
stand-in's probe and HTTP front end as over TCP, the socket is its owner's and group's alone and goes at
shutdown, a socket left by a killed server is taken over, and a live server's socket or anything that is
no socket is never taken."""
import os, shutil, signal, stat, subprocess, sys, tempfile, time, urllib.request

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
PAGES = {"hello.orvik": "Hello [2 + 3]\n", "parts.orvik": "[include: 'part.inc'] and [_client_ip_old]\n",
         "part.inc": "[1 + 1]"}


def start_on(path):
    """The program in a new working folder, listening on `path`: (process, folder, console file)."""
    folder = tempfile.mkdtemp(prefix="orvik-local-")
    docroot = os.path.join(folder, "www")
    os.makedirs(docroot)
    log = open(os.path.join(folder, "console.txt"), "w+")
    proc = subprocess.Popen([SERVER, harness.RUN_AS, "--listenpath=" + path, "--docroot=" + docroot,
                             "--pidfile=" + os.path.join(folder, "orvik.pid")],
                            cwd=folder, stdout=log, stderr=subprocess.STDOUT)
    return proc, folder, log


def console_of(log):
    with open(log.name, encoding="utf-8", errors="replace") as f:
        return f.read()


def ended(proc, log, timeout=90):
    """The exit code of a start that should fail, and its console; the program is killed if it runs on."""
    try:
        code = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        code = "still running"
    return code, console_of(log)


def test_serves_like_tcp(srv):
    mode = os.lstat(srv.socket_path).st_mode
    check(stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o660, "a socket of mode 0660: %o" % mode)
    check("Listening on 127.0.0.1" not in srv.console(), "no TCP listener besides it")
    check(srv.answer("--path=/hello.orvik").endswith(b"Hello 5\n"), "the probe's page runs")
    with srv.http_front() as front:
        body = urllib.request.urlopen(front.url("/hello.orvik"), timeout=30).read()
        check(body == b"Hello 5\n", "the page through the front end: %r" % body)
        # An included file is read and the client's address comes from the front end, as over TCP.
        body = urllib.request.urlopen(front.url("/parts.orvik"), timeout=30).read()
        check(body == b"2 and 127.0.0.1\n", "include and client address: %r" % body)


def test_a_live_socket_is_not_taken(srv):
    proc, folder, log = start_on(srv.socket_path)
    code, console = ended(proc, log)
    check(code == 1 and "in use by another server" in console, "a second server refuses: %s\n%s" % (code, console))
    check(srv.answer("--path=/hello.orvik").endswith(b"Hello 5\n"), "the first one still serves")
    log.close()
    shutil.rmtree(folder, ignore_errors=True)


def test_no_socket_is_never_taken():
    folder = tempfile.mkdtemp(prefix="orvik-local-path-")
    path = os.path.join(folder, "orvik.sock")
    with open(path, "w") as f:
        f.write("keep me")
    proc, work, log = start_on(path)
    code, console = ended(proc, log)
    check(code == 1 and "is no socket" in console, "a file at the path is refused: %s\n%s" % (code, console))
    with open(path) as f:
        check(f.read() == "keep me", "and left as it was")
    log.close()
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(folder, ignore_errors=True)


def main():
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-local-", pages=PAGES, local=True) as srv:
        test_serves_like_tcp(srv)
        test_a_live_socket_is_not_taken(srv)
        path = srv.socket_path
        check(srv.stop() == 0, "a clean stop")
        check(not os.path.exists(path), "the socket goes with the server")
    test_no_socket_is_never_taken()

    # A killed server leaves its socket behind; the next start takes it over.
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-local-", pages=PAGES, local=True) as srv:
        srv.stop(signal.SIGKILL)
        check(os.path.exists(srv.socket_path), "a killed server's socket stays")
        proc, folder, log = start_on(srv.socket_path)
        deadline = time.time() + 60
        while time.time() < deadline and "Listening on " + srv.socket_path not in console_of(log):
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        check("Listening on " + srv.socket_path in console_of(log), "the stale socket is taken over:\n" + console_of(log))
        proc.terminate()
        check(proc.wait(60) == 0, "and the new server stops cleanly")
        log.close()
        shutil.rmtree(folder, ignore_errors=True)
    harness.finish()


if __name__ == "__main__":
    main()
