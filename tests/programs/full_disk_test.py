#!/usr/bin/env python3
"""The database folder on a small file system that fills up: writes fail at once with a clear error, the
outage is logged once and its end once, other pages are served throughout, and writes succeed again
when space comes back (they hung without an error and took the server's connections with them). A write
the engine already holds waiting for space goes on after the disk wait, in the room the server keeps in
reserve. Needs root for the file system (tmpfs); skipped otherwise."""
import os
import subprocess
import sys
import threading
import time

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
SIZE_MIB = 96
WAIT = 2  # diskwait, seconds
FULL = "has no disk space left"
ROOM = "has disk space again"
RELEASED = "the space kept in reserve lets it go on"
PAGES = {
    "make.orvik": "[inline: -database='site', -sql='CREATE TABLE notes (id INT AUTO_INCREMENT PRIMARY KEY, "
                  "body LONGTEXT)'][error_code][/inline]",
    "add.orvik": "[inline: -database='site', -sql=\"INSERT INTO notes (body) VALUES (REPEAT('x', \" + "
                 "(integer: (action_param: 'n')) + \"))\"][error_code]|[error_msg][/inline]",
    "count.orvik": "[inline: -database='site', -sql='SELECT COUNT(*) AS n FROM notes'][error_code]:[field: 'n']"
                   "[/inline]",
    "hello.orvik": "Hello [2 + 3]",
}


def body(answer):
    return answer.split(b"\r\n\r\n", 1)[-1].decode("utf-8", "replace")


def timed(srv, seconds, *args):
    """The page's body and how long it took, or None when no answer came within `seconds`."""
    start = time.time()
    try:
        out = subprocess.run([srv.connector, "probe", "--server=" + srv.server, "--docroot=" + srv.docroot,
                              *args], capture_output=True, timeout=seconds).stdout
    except subprocess.TimeoutExpired:
        return None, time.time() - start
    at = out.find(b"== response\n")
    return body(out[at + len(b"== response\n"):] if at >= 0 else out), time.time() - start


def fill(path, leave=0):
    """Writes a file until the file system has no more than `leave` bytes free."""
    chunk = b"\0" * (1 << 20)
    with open(path, "wb") as f:
        while True:
            free = os.statvfs(os.path.dirname(path))
            room = free.f_bavail * free.f_frsize - leave
            if room <= 0:
                break
            try:
                f.write(chunk[:min(len(chunk), room)])
                f.flush()
            except OSError:
                break


class SmallDisk:
    """The server with its database folder on a tmpfs of its own, mounted before the start and taken
    away after the stop; `mounted` is false where tmpfs cannot be mounted."""

    def __init__(self, wait):
        self.mounts = []
        self.srv = harness.Server(SERVER, CONNECTOR, pages=PAGES, prepare=self.prepare,
                                  args=("--maxconnections=4", "--diskwait=%d" % wait))
        self.mounted = bool(self.mounts)
        self.filler = os.path.join(self.mounts[0], "filler") if self.mounts else None
        password = self.srv.admin_password()
        self.admin = ("--user=ADMINISTRATOR", "--pass=" + (password or ""))

    def prepare(self, srv):
        folder = os.path.join(srv.folder, "OrvikMySQL")
        os.makedirs(folder, mode=0o700)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % SIZE_MIB, "tmpfs", folder],
                          capture_output=True).returncode == 0:
            self.mounts.append(folder)

    def add(self, size, seconds=10):
        return timed(self.srv, seconds, "--path=/add.orvik", "--query=n=%d" % size, *self.admin)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.srv.stop()
        for folder in self.mounts:
            if subprocess.run(["umount", folder], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", folder], capture_output=True)
        self.srv.clean()


def test_writes_on_a_full_disk_fail_at_once_and_pages_go_on(disk):
    srv, admin = disk.srv, disk.admin
    check(body(srv.answer("--path=/make.orvik", *admin)) == "0", "the table is made")
    check(disk.add(10)[0] == "0|No error", "a write")

    # Full: writes fail at once, more of them than the server serves at once, and pages go on. (A look
    # at the file system is trusted for a quarter of a second.)
    fill(disk.filler)
    time.sleep(0.5)
    answers = []
    writers = [threading.Thread(target=lambda: answers.append(disk.add(200000, 30))) for _ in range(8)]
    for w in writers:
        w.start()
    hello, took = timed(srv, 10, "--path=/hello.orvik")
    check(hello == "Hello 5" and took < 2, "a page is served beside the writes: %r in %.1f s" % (hello, took))
    for w in writers:
        w.join()
    check(len(answers) == 8 and all(got is not None and got.startswith("-9980|") and "full" in got
                                    and took < WAIT + 3 for got, took in answers),
          "every write fails at once with the disk's error: %r" % answers[:3])
    got, _ = timed(srv, 10, "--path=/count.orvik", *admin)
    check(got == "0:1", "reads go on: %r" % got)
    check(srv.console().count(FULL) == 1 and srv.console().count("the write was not made") <= len(answers),
          "the outage is logged once, a refused write at most once:\n" + srv.console()[-2000:])

    # Space again: writes succeed within seconds, and the end of the outage is logged once.
    os.unlink(disk.filler)
    deadline = time.time() + 10
    got = None
    while time.time() < deadline and got != "0|No error":
        got, _ = disk.add(10)
        time.sleep(0.1)
    check(got == "0|No error", "a write succeeds once space is back: %r" % got)
    check(srv.console().count(ROOM) == 1, "the outage's end is logged once")


def test_a_held_write_goes_on_in_the_reserve_after_the_disk_wait(disk):
    # It began with a little room left and needs more: the engine holds it waiting for space.
    fill(disk.filler, leave=3 << 20)
    got, took = disk.add(6000000, WAIT + 30)
    check(got is not None and took < WAIT + 5 and (got == "0|No error" or got.startswith("-9980|")),
          "the held write answers after the disk wait: %r in %.1f s" % (got, took))
    check(RELEASED in disk.srv.console(), "its release is logged:\n" + disk.srv.console()[-2000:])
    os.unlink(disk.filler)
    got, _ = disk.add(10)
    check(got == "0|No error", "and the tables take writes afterwards: %r" % got)
    got, _ = timed(disk.srv, 10, "--path=/count.orvik", *disk.admin)
    check(got in ("0:3", "0:4"), "with every acknowledged row: %r" % got)


def test_a_held_write_goes_on_as_soon_as_space_comes_back(disk):
    # Without a disk wait it is held until there is room, then goes on at once (the engine itself
    # tries again only every minute).
    srv, admin = disk.srv, disk.admin
    check(body(srv.answer("--path=/make.orvik", *admin)) == "0", "the table is made")
    fill(disk.filler, leave=3 << 20)
    result = []
    writer = threading.Thread(target=lambda: result.append(disk.add(6000000, 60)))
    writer.start()
    time.sleep(2)
    check(writer.is_alive(), "the write waits for space")
    os.unlink(disk.filler)
    back = time.time()
    writer.join()
    got, _ = result[0]
    check(got == "0|No error" and time.time() - back < 3,
          "it goes on %.1f s after space came back: %r" % (time.time() - back, got))


def main():
    if os.geteuid() != 0:
        print("not root, so no file system of its own can be mounted: skipped")
        return
    with SmallDisk(WAIT) as disk:
        if not disk.mounted:
            print("tmpfs cannot be mounted here: skipped")
            return
        test_writes_on_a_full_disk_fail_at_once_and_pages_go_on(disk)
        test_a_held_write_goes_on_in_the_reserve_after_the_disk_wait(disk)
        check(disk.srv.stop() == 0, "clean stop")
    with SmallDisk(0) as disk:
        test_a_held_write_goes_on_as_soon_as_space_comes_back(disk)
        check(disk.srv.stop() == 0, "clean stop")
    harness.finish()


if __name__ == "__main__":
    main()
