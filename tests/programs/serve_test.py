#!/usr/bin/env python3
"""The README's run command, scripts/serve.sh, in a temporary working folder: the page is served through
the stand-in, which reaches the server on the working folder's local socket (0660) with the TCP port off;
the database, start-up and module folders, the settings and the logs are private (0700/0750/0600), and
started as root both programs run as the service user "orvik", which owns those parts. Started again with
ORVIK_PORT, the server listens on that TCP port instead."""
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


def socket_inodes(pid):
    """The inodes of the process's sockets, from /proc."""
    inodes = set()
    for fd in os.listdir("/proc/%s/fd" % pid):
        try:
            link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    return inodes


def pid_holding(inodes):
    """The process that holds one of the sockets."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if socket_inodes(pid) & inodes:
                return int(pid)
        except OSError:
            continue
    return None


def tcp_listeners():
    """(port, socket inode) of every listening TCP socket."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":
                    found.append((int(fields[1].rsplit(":", 1)[1], 16), fields[9]))
    return found


def pid_listening(port):
    """The process that listens on the TCP port."""
    return pid_holding({inode for p, inode in tcp_listeners() if p == port})


def pid_on_socket(path):
    """The process that listens on the local socket at `path`."""
    with open("/proc/net/unix") as f:
        lines = [line.split() for line in f.readlines()[1:]]
    return pid_holding({fields[6] for fields in lines if len(fields) >= 8 and fields[7] == path and fields[5] == "01"})


def tcp_listeners_of(pid):
    """The TCP ports the process listens on."""
    mine = socket_inodes(pid)
    return [p for p, inode in tcp_listeners() if inode in mine]


# What serve.sh's log holds when a port picked free was taken by another process before the program
# bound it (other suites on this machine bind ports all the time).
PORT_TAKEN = ("orvik-connector: cannot listen on", "Unable to bind socket")


def serve(home, checks, port=None, **env):
    """Runs serve.sh on `home` until the page is served, then `checks(http_port)`, then stops it with
    Ctrl-C. The stand-in's port, and the server's `port` when given (ORVIK_PORT), are picked free
    afresh for each run; a run that lost one of them to another process before binding it is started
    again on new ones, a few times at most."""
    for _ in range(3):
        http_port = harness.free_port()
        ports = dict(env, ORVIK_PORT=str(port())) if port else env
        failed = serve_once(home, http_port, checks, **ports)
        if failed is None or not failed[1]:
            break
        print("a port was taken before serve.sh's programs bound it; again on other ports")
    if failed is not None:
        check(False, "serve.sh starts both programs:\n" + failed[0][-3000:])


def serve_once(home, http_port, checks, **env):
    """One run of serve.sh: None when it served the page (and ran the checks), else what it said and
    whether another process had one of its ports."""
    env = dict({k: v for k, v in os.environ.items() if k != "ORVIK_PORT"}, ORVIK_HOME=home,
               ORVIK_HTTP_PORT=str(http_port), BUILD_DIR=BUILD, **env)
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
        # What listens on the stand-in's port must be the stand-in (serve.sh's session is its group).
        listener = pid_listening(http_port) if running and harness.wait_for_port(http_port) else None
        ours = listener is not None and os.getpgid(listener) == serve.pid
        with open(log.name) as f:
            said = f.read()
        if not ours or any(taken in said for taken in PORT_TAKEN):
            return said, (listener is not None and not ours) or any(taken in said for taken in PORT_TAKEN)
        with urllib.request.urlopen("http://127.0.0.1:%d/index.orvik" % http_port, timeout=30) as r:
            page = r.read().decode()
        check("Two and three make 5." in page, "the sample page is served: " + page)
        checks(http_port)
        return None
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


def main():
    home = tempfile.mkdtemp(prefix="orvik-serve-")
    os.chmod(home, 0o755)
    root = os.geteuid() == 0
    try:
        service = pwd.getpwnam("orvik").pw_uid if root else os.geteuid()
    except KeyError:
        check(False, "started as root, the run command makes the service user orvik")
        return
    socket_path = os.path.join(home, "orvik.sock")

    def server_pid():
        with open(os.path.join(home, "OrvikService.pid")) as f:
            return int(f.read().split()[0])

    def on_the_local_socket(http_port):
        for rel, want in ((".", 0o750), ("OrvikMySQL", 0o700), ("OrvikMySQL/admin.pass", 0o600),
                          ("OrvikMySQL/storage.pass", 0o600), ("OrvikMySQL/databases", 0o700),
                          ("OrvikStartup", 0o750), ("OrvikModules", 0o750), ("console.txt", 0o600),
                          ("orvikservice.conf", 0o600), ("orvik.sock", 0o660)):
            path = os.path.join(home, rel)
            st = os.lstat(path) if os.path.exists(path) else None
            check(st and stat.S_IMODE(st.st_mode) == want and st.st_uid == service,
                  "%s: mode %s owner %s, want %o owned by %d" % (rel, oct(stat.S_IMODE(st.st_mode)) if st else "-",
                                                                st.st_uid if st else "-", want, service))
        with open(os.path.join(home, "orvikservice.conf")) as f:
            check("\nlistenpath %s\n" % socket_path in f.read(), "the written settings name the local socket")
        pid = server_pid()
        check(pid_on_socket(socket_path) == pid, "the server listens on the local socket")
        check(tcp_listeners_of(pid) == [], "and on no TCP port: %s" % tcp_listeners_of(pid))
        for what, p in (("server", pid), ("stand-in", pid_listening(http_port))):
            check(p and uid_of(p) == service, "the %s runs as uid %s, want %d" % (what, p and uid_of(p), service))
        with open(os.path.join(home, "console.txt")) as f:
            console = f.read()
        with open(os.path.join(home, "OrvikMySQL", "admin.pass")) as f:
            check(f.readline().strip() not in console, "the administrator's password is not in the console")

    port = None

    def pick_port():
        nonlocal port
        port = harness.free_port()
        return port

    def on_the_port(http_port):
        check(pid_listening(port) == server_pid(), "with ORVIK_PORT the server listens on that TCP port")
        check(not os.path.exists(socket_path), "and not on the local socket")

    try:
        serve(home, on_the_local_socket)
        # The same working folder, its settings kept, with a port given.
        serve(home, on_the_port, port=pick_port)
    finally:
        subprocess.run(["rm", "-rf", home])
    harness.finish()


if __name__ == "__main__":
    main()
