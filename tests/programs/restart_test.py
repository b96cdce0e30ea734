#!/usr/bin/env python3
"""The server's working folder across starts: the administrator's generated password never reaches the
console, the files and folders holding secrets are the service user's alone, and starts after a kill -9
with requests in flight check the internal tables themselves instead of letting the engine log errors."""
import os, re, signal, stat, subprocess, sys, time

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def start_again(srv, name):
    """The program once more in the same working folder, its console in `name`; the port it listens on."""
    log = open(os.path.join(srv.folder, name), "w+")
    srv.proc = subprocess.Popen([SERVER, harness.RUN_AS, "--listenport=0", "--docroot=" + srv.docroot,
                                 "--pidfile=" + srv.pidfile],
                                cwd=srv.folder, stdout=log, stderr=subprocess.STDOUT)
    srv.log = log
    deadline = time.time() + 60
    while time.time() < deadline:
        m = re.search(r"Listening on 127\.0\.0\.1:(\d+)", srv.console())
        if m:
            srv.port = int(m.group(1))
            srv.server = "127.0.0.1:%d" % srv.port
            return True
        if srv.proc.poll() is not None:
            break
        time.sleep(0.05)
    return False


def test_secrets_stay_private(srv):
    console = srv.console()
    secret_file = os.path.join(srv.folder, "OrvikMySQL", "admin.pass")
    check(os.path.exists(secret_file), "the generated password is written to a file:\n" + console)
    if not os.path.exists(secret_file):
        return
    with open(secret_file) as f:
        password = f.readline().strip()
    check(len(password) >= 16 and password not in console, "the password is not on the console")
    check("OrvikMySQL/admin.pass" in console, "the console names the file")
    for rel, want in (("OrvikMySQL/admin.pass", 0o600), ("OrvikMySQL/storage.pass", 0o600), ("OrvikMySQL", 0o700),
                      ("OrvikStartup", 0o750), ("OrvikModules", 0o750), ("OrvikErrors.txt", 0o600)):
        path = os.path.join(srv.folder, rel)
        if rel == "OrvikErrors.txt" and not os.path.exists(path):
            continue  # only critical lines go there by default
        check(os.path.exists(path) and mode(path) == want,
              "%s is %s, want %o" % (rel, oct(mode(path)) if os.path.exists(path) else "missing", want))


def test_starts_after_a_kill_check_the_tables(srv):
    checked = 0
    for round in range(4):
        probes = [subprocess.Popen([CONNECTOR, "probe", "--server=127.0.0.1:%d" % srv.port, "--docroot=" + srv.docroot,
                                    "--path=/hello.orvik"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                  for _ in range(20)]
        time.sleep(0.2)
        srv.proc.send_signal(signal.SIGKILL)
        srv.proc.wait()
        for p in probes:
            p.wait()
        check(start_again(srv, "console-%d.txt" % round), "start after kill %d" % round)
        console = srv.console()
        check("marked as crashed" not in console, "no engine errors after kill %d:\n%s" % (round, console))
        checked += "StorageManager checked the internal tables" in console
        t = srv.probe_text("--path=/hello.orvik")
        check("Hello 5" in t, "served after kill %d" % round)
    check(checked > 0, "a start after a kill checked the tables left open")


def main():
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-restart-", pages={"hello.orvik": "Hello [2 + 3]\n"}) as srv:
        test_secrets_stay_private(srv)
        test_starts_after_a_kill_check_the_tables(srv)
        check(srv.stop() == 0, "clean stop")
    harness.finish()


if __name__ == "__main__":
    main()
