#!/usr/bin/env python3
"""The README's run command, scripts/serve.sh, in a temporary working folder: the page is served through
the stand-in, the database, start-up and module folders and the logs are private (0700/0750/0600), and
started as root both programs run as the service user "orvik", which owns those parts."""
import os, pwd, re, signal, stat, subprocess, sys, tempfile, time, urllib.request

import harness
from harness import check

SOURCE, BUILD = sys.argv[1], sys.argv[2]


def uid_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    return None


def pid_listening(port):
    """The process that listens on the loopback TCP port, from /proc."""
    inodes = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                inodes.add(fields[9])
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    return int(pid)
        except OSError:
            continue
    return None


def main():
    home = tempfile.mkdtemp(prefix="orvik-serve-")
    os.chmod(home, 0o755)
    port, http_port = harness.free_port(), harness.free_port()
    env = dict(os.environ, ORVIK_HOME=home, ORVIK_PORT=str(port), ORVIK_HTTP_PORT=str(http_port), BUILD_DIR=BUILD)
    log = open(os.path.join(tempfile.gettempdir(), os.path.basename(home) + ".log"), "w+")
    serve = subprocess.Popen([os.path.join(SOURCE, "scripts", "serve.sh")], env=env, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True)
    try:
        deadline = time.time() + 240
        running = False
        while time.time() < deadline and serve.poll() is None and not running:
            time.sleep(0.2)
            with open(log.name) as f:
                running = "Orvik is running" in f.read()
        with open(log.name) as f:
            said = f.read()
        if not check(running and harness.wait_for_port(http_port), "serve.sh starts both programs:\n" + said[-3000:]):
            return
        with urllib.request.urlopen("http://127.0.0.1:%d/index.orvik" % http_port, timeout=30) as r:
            page = r.read().decode()
        check("Two and three make 5." in page, "the sample page is served: " + page)

        root = os.geteuid() == 0
        try:
            service = pwd.getpwnam("orvik").pw_uid if root else os.geteuid()
        except KeyError:
            check(False, "started as root, the run command makes the service user orvik")
            return
        for rel, want in ((".", 0o750), ("OrvikMySQL", 0o700), ("OrvikMySQL/admin.pass", 0o600),
                          ("OrvikMySQL/storage.pass", 0o600), ("OrvikMySQL/databases", 0o700),
                          ("OrvikStartup", 0o750), ("OrvikModules", 0o750), ("console.txt", 0o600)):
            path = os.path.join(home, rel)
            st = os.lstat(path) if os.path.exists(path) else None
            check(st and stat.S_IMODE(st.st_mode) == want and st.st_uid == service,
                  "%s: mode %s owner %s, want %o owned by %d" % (rel, oct(stat.S_IMODE(st.st_mode)) if st else "-",
                                                                st.st_uid if st else "-", want, service))
        for what, p in (("server", pid_listening(port)), ("stand-in", pid_listening(http_port))):
            check(p and uid_of(p) == service, "the %s runs as uid %s, want %d" % (what, p and uid_of(p), service))
        with open(os.path.join(home, "console.txt")) as f:
            console = f.read()
        with open(os.path.join(home, "OrvikMySQL", "admin.pass")) as f:
            check(f.readline().strip() not in console, "the administrator's password is not in the console")
    finally:
        if serve.poll() is None:
            os.killpg(serve.pid, signal.SIGINT)
        try:
            serve.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(serve.pid, signal.SIGKILL)
            serve.wait()
        log.close()
        os.unlink(log.name)
        try:
            with open(os.path.join(home, "console.txt"), errors="replace") as f:
                console = f.read()
            for report in harness.SANITIZER_REPORTS:
                check(report not in console, "sanitizer report in the server's console:\n" + console)
        except OSError:
            pass
        subprocess.run(["rm", "-rf", home])
    harness.finish()


if __name__ == "__main__":
    main()
