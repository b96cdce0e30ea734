"""Shared scaffolding of the program tests: the server program in a temporary working folder, the
stand-in connector's probe and HTTP front end on free ports, a headless Chromium, and the failure list.

    import harness
    from harness import check

    with harness.Server(SERVER, CONNECTOR, pages={"hello.orvik": "Hello [2 + 3]"}) as srv:
        check(srv.answer("--path=/hello.orvik").endswith(b"Hello 5"), "the page runs")
        with srv.http_front() as front:
            ...  # http://127.0.0.1:<front.port>/hello.orvik
    harness.finish()

A test script takes the server, the connector (and Chromium) from its command line, as
tests/programs/CMakeLists.txt passes them.
"""
import contextlib
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

FAILURES = []

# Started as root, the server switches to the service user "orvik" when the machine has one; the tests
# run it as whoever runs them, in folders only they may enter.
RUN_AS = "--runas=" + pwd.getpwuid(os.geteuid()).pw_name

# What a sanitizer writes into the console of a server it found at fault.
SANITIZER_REPORTS = ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:")


def check(cond, what):
    """Records a failure (and prints it) unless `cond` holds; the script goes on."""
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)
    return cond


def finish():
    """Ends the script: exit status 1 after any failure."""
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("all passed")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=20):
    """True once something accepts connections on the loopback port."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def write(path, text):
    """Writes a UTF-8 text file, making its folders."""
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class HttpFront:
    """The stand-in connector's HTTP front end for a running server, on a free port. Other suites on the
    machine bind ports all the time: when another process took the port picked free before the stand-in
    bound it, the stand-in ends at once, and it is started again on another port."""

    SERVING = "orvik-connector: http://"  # what the stand-in says once it listens

    def __init__(self, connector, server, docroot, *extra):
        """`server`: the server's port, or its address as the stand-in's --server takes it."""
        if isinstance(server, int):
            server = "127.0.0.1:%d" % server
        for _ in range(5):
            self.port = free_port()
            self.said = tempfile.TemporaryFile()
            self.proc = subprocess.Popen([connector, "http", "--listen=127.0.0.1:%d" % self.port,
                                          "--server=" + server, "--docroot=" + docroot, *extra],
                                         stdout=subprocess.DEVNULL, stderr=self.said)
            if self._serving():
                return
            said = self._said()
            self.stop()
            if "cannot listen" not in said:
                raise RuntimeError("the stand-in's HTTP front end did not start:\n" + said)
        raise RuntimeError("the stand-in's HTTP front end found no free port")

    def _said(self):
        self.said.seek(0)
        return self.said.read().decode("utf-8", "replace")

    def _serving(self, timeout=20):
        """True once the stand-in says it listens; False when it ended (or the time ran out) first."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.SERVING in self._said():
                return True
            if self.proc.poll() is not None:
                return self.SERVING in self._said()
            time.sleep(0.02)
        return False

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        finally:
            self.said.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Server:
    """The server program started in a new temporary working folder with its document root `www/`.

    `pages` maps paths below the document root to page texts and `files` paths below the working folder
    to texts, both written before the start; `args` are further command-line arguments, and `prepare`,
    when given, is called with the server (its folders made, the program not started) and may answer
    more of them. With `local` the server listens on the local socket `orvik.sock` of its working folder
    instead of a TCP port (`port` is then None). The start waits for the console's "Listening on" line
    and raises when the program ends or 60 seconds pass first.
    """

    def __init__(self, program, connector, prefix="orvik-", args=(), pages=None, files=None,
                 pidfile="orvik.pid", prepare=None, local=False):
        self.program, self.connector = program, connector
        self.folder = tempfile.mkdtemp(prefix=prefix)
        self.docroot = os.path.join(self.folder, "www")
        os.makedirs(self.docroot)
        for rel, text in (pages or {}).items():
            self.page(rel, text)
        for rel, text in (files or {}).items():
            write(os.path.join(self.folder, rel), text)
        self.pidfile = os.path.join(self.folder, pidfile)
        args = [*args, *((prepare(self) if prepare else None) or ())]
        self.socket_path = os.path.join(self.folder, "orvik.sock") if local else None
        if local:
            args.append("--listenpath=" + self.socket_path)
        self.log = open(os.path.join(self.folder, "console.txt"), "w+")
        try:
            self.proc = subprocess.Popen([program, RUN_AS, "--listenport=0", "--docroot=" + self.docroot,
                                          "--pidfile=" + self.pidfile, *args],
                                         cwd=self.folder, stdout=self.log, stderr=subprocess.STDOUT)
        except OSError:
            self.log.close()
            shutil.rmtree(self.folder, ignore_errors=True)
            raise
        self.port = self.server = None
        deadline = time.time() + 60
        while time.time() < deadline and self.server is None:
            console = self.console()
            m = re.search(r"Listening on 127\.0\.0\.1:(\d+)", console)
            if local and "Listening on %s\n" % self.socket_path in console:
                self.server = "unix:" + self.socket_path
            elif m and not local:
                self.port = int(m.group(1))
                self.server = "127.0.0.1:%d" % self.port
            elif self.proc.poll() is not None:
                break
            else:
                time.sleep(0.05)
        if self.server is None:
            console = self.console()
            self.stop()
            self.log.close()
            shutil.rmtree(self.folder, ignore_errors=True)
            raise RuntimeError("server did not start:\n" + console)

    def page(self, rel, text):
        """Writes a page (or any file) below the document root."""
        write(os.path.join(self.docroot, rel), text)

    def console(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def status(self, field):
        """A number of the program's /proc status line `field` ("VmRSS" in kB, "Threads"), 0 when absent."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def admin_password(self):
        """The default administrator's password the first start generated into its private file, or None."""
        try:
            with open(os.path.join(self.folder, "OrvikMySQL", "admin.pass")) as f:
                return f.readline().strip() or None
        except OSError:
            return None

    def probe(self, *args):
        """The stand-in's probe transcript of one request, as bytes."""
        out = subprocess.run([self.connector, "probe", "--server=" + self.server,
                              "--docroot=" + self.docroot, *args], capture_output=True, timeout=60)
        return out.stdout

    def probe_text(self, *args):
        """The probe transcript as text (Latin-1, so every byte stays one character)."""
        return self.probe(*args).decode("latin-1")

    def answer(self, *args):
        """The assembled HTTP response of one probe request, as bytes."""
        t = self.probe(*args)
        at = t.find(b"== response\n")
        return t[at + len(b"== response\n"):] if at >= 0 else t

    def http_front(self, *extra):
        """The stand-in's HTTP front end for this server; stop it (or use it in a with block)."""
        return HttpFront(self.connector, self.server, self.docroot, *extra)

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Signals the program and waits for it: its exit code, or "hung" when it had to be killed."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "hung"

    def clean(self, check_reports=True):
        """Stops the program if it still runs, checks its console for sanitizer reports (unless told not
        to) and removes the working folder."""
        self.stop()
        if check_reports:
            console = self.console()
            for report in SANITIZER_REPORTS:
                check(report not in console, "sanitizer report in the server's console:\n" + console)
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.clean()


class Browser:
    """Headless Chromium with a fresh profile per page load."""

    def __init__(self, chromium):
        self.chromium = chromium
        self.profiles = []

    def dump_dom(self, url, *extra):
        """The document the browser shows for `url`, as text."""
        self.profiles.append(tempfile.mkdtemp(prefix="orvik-chromium-"))
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + self.profiles[-1]]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        out = subprocess.run([self.chromium, *flags, *extra, "--dump-dom", url], capture_output=True, timeout=120)
        return out.stdout.decode("utf-8", "replace")

    def close(self):
        for p in self.profiles:
            shutil.rmtree(p, ignore_errors=True)
        self.profiles = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class MariaDB:
    """Debian's MariaDB server, unprivileged, on a free loopback port with its data and socket in a
    temporary folder (memory-backed when the machine has /dev/shm); `init_sql` runs at its first start.
    `available()` says whether the machine has it; `kill()` ends it at once, as a crash would, and
    `start()` brings it back on the same port and data."""

    SERVER, INSTALL, CLIENT = "/usr/sbin/mariadbd", "/usr/bin/mariadb-install-db", "/usr/bin/mariadb"

    @classmethod
    def available(cls):
        return all(os.access(p, os.X_OK) for p in (cls.SERVER, cls.INSTALL, cls.CLIENT))

    def __init__(self, init_sql=""):
        base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.folder = tempfile.mkdtemp(prefix="orvik-mariadb-", dir=base)
        self.socket = os.path.join(self.folder, "mariadb.sock")
        self.proc = None
        user = []
        if os.geteuid() == 0:
            user = ["--user=mysql"]
            shutil.chown(self.folder, "mysql")
        common = ["--no-defaults", "--datadir=" + os.path.join(self.folder, "data"), "--tmpdir=" + self.folder,
                  *user]
        out = subprocess.run([self.INSTALL, *common, "--auth-root-authentication-method=normal", "--skip-test-db",
                              "--skip-name-resolve", "--innodb=OFF", "--default-storage-engine=Aria"],
                             capture_output=True, timeout=120)
        if out.returncode != 0:
            self.clean()
            raise RuntimeError("mariadb-install-db failed:\n" + out.stdout.decode(errors="replace"))
        write(os.path.join(self.folder, "init.sql"), init_sql)
        # The users the first start made are kept with the data: later starts run nothing.
        write(os.path.join(self.folder, "again.sql"), "")
        if user:
            subprocess.run(["chown", "-R", "mysql", self.folder], check=True)
        self.common = common
        self.init = "init.sql"
        self.hold = None
        # A port picked free may be taken by another process before the server binds it: the server
        # then ends, and the first start is made again on another port.
        for _ in range(5):
            self.port = free_port()
            with contextlib.suppress(OSError):
                os.remove(os.path.join(self.folder, "error.log"))
            if self._started():
                break
            if "Address already in use" not in self._log():
                break
        else:
            self._fail()
        if self.proc.poll() is not None:
            self._fail()

    def start(self):
        """Starts the server again, on its port and data, and waits until it accepts connections."""
        if not self._started():
            self._fail()

    def _started(self):
        """Starts the server; True once it answers on its own socket, which it opens after it bound its
        port (so a listener of another process on the port is never taken for it); False when it
        ended, or 60 seconds passed, first."""
        self.proc = subprocess.Popen([self.SERVER, *self.common, "--bind-address=127.0.0.1",
                                      "--port=%d" % self.port, "--socket=" + self.socket,
                                      "--pid-file=" + os.path.join(self.folder, "pid"),
                                      "--skip-name-resolve", "--innodb=OFF", "--default-storage-engine=Aria",
                                      "--skip-log-bin", "--init-file=" + os.path.join(self.folder, self.init),
                                      "--log-error=" + os.path.join(self.folder, "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline and self.proc.poll() is None:
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.settimeout(1)
                    s.connect(self.socket)
                self.init = "again.sql"
                self._let_go()
                return True
            except OSError:
                time.sleep(0.05)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        return False

    def _log(self):
        try:
            with open(os.path.join(self.folder, "error.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _fail(self):
        log = self._log()
        self.clean()
        raise RuntimeError("mariadbd did not start:\n" + log)

    def kill(self):
        """Ends the server with SIGKILL and waits for it. Its port stays bound, not listening, until it
        starts again, so no other process's connection takes it as its own port meanwhile."""
        self.proc.kill()
        self.proc.wait()
        self.hold = socket.socket()
        # The server binds with the same option, so it may bind and listen while this holds the port.
        self.hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.hold.bind(("127.0.0.1", self.port))
        except OSError:
            self._let_go()

    def _let_go(self):
        if self.hold:
            self.hold.close()
            self.hold = None

    def query(self, sql):
        """The rows of a statement run as the server's root user, each a list of texts."""
        out = subprocess.run([self.CLIENT, "--no-defaults", "--socket=" + self.socket, "-uroot", "-N", "-B", "-e", sql],
                             capture_output=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError("mariadb: " + out.stderr.decode(errors="replace"))
        return [line.split("\t") for line in out.stdout.decode().splitlines()]

    def clean(self):
        self._let_go()
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.clean()
