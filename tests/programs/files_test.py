#!/usr/bin/env python3
"""The file tags, the file type, the file-system tags and the queue tags through the server program and
the stand-in connector: the administrator works on real files and links below the document root, a
visitor without file rights is refused and leaves every target as it was, file dates follow the
server's zone, and queued mail and schedule rows reach the tables a fresh site makes, a visitor without the
rights is refused, and a failing insert fails the tag and leaves none of its values in the logs."""
import os
import sys

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]

# 5 March 2004 14:07:00 UTC.
STAMP = 1078495620

ADMIN_WORK = (
    "[File_Create: 'notes.txt'][File_Write: 'notes.txt', 'line one\\nline two'][File_ReadLine: 'notes.txt', -filelinenumber=2]"
    "|[File_GetSize: '/dir/notes.txt']|[File_CurrentError: -errorcode]"
    "|[var: 'names' = (file_listdirectory: '/data/')][$names->sort][$names]"
    "|[File_ReadLine: '/data/out/secret.txt']"
    "|[var: 'f' = (file: '/dir/notes.txt', FILE_OPENREAD)][$f->read(4)]"
    "|[file_copy: '/data/', '/copy/'][file_exists: '/copy/old.txt']")

VISITOR = {
    "create": "[File_Create: '/data/new.txt'][File_CurrentError: -errorcode]",
    "write": "[File_Write: '/data/old.txt', 'x'][File_CurrentError: -errorcode]",
    "read through a link": "[File_ReadLine: '/data/out/secret.txt'][File_CurrentError: -errorcode]",
    "climb": "[File_ReadLine: '/data/../../outside/secret.txt'][File_CurrentError: -errorcode]",
    "full path": "[File_ReadLine: '//%(outside)s/secret.txt'][File_CurrentError: -errorcode]",
    "delete": "[file_delete: '/data/old.txt'][File_CurrentError: -errorcode]",
    "copy": "[file_copy: '/data/', '/copy2/'][File_CurrentError: -errorcode]",
    "list": "[(file_listdirectory: '/data/')->size] [File_CurrentError: -errorcode]",
    "file type": "[var: 'f' = (file)][$f->open('/data/old.txt', FILE_OPENWRITE)][$f->isOpen] [error_currenterror: -errorcode]",
}

DATES = "[File_ModDate: '/data/old.txt']|[File_ModDate: '/data/old.txt', -dategmt]|[File_ModDate: '/data/ancient.txt']|"

QUEUES = (
    "[_olemail_send: -toEmail='a@b.example', -subject='it\\'s \\\\ here', -body='hello']"
    "[_olevent_schedule: -executeURL='http://h.example/', -pass='sched-secret-4711']"
    "[inline: -database='site', -sql='SELECT toEmail, subject, body, cc FROM _OutgoingEmail']"
    "[records][field: 'toEmail']/[field: 'subject']/[field: 'body']/[field: 'cc'];[/records][/inline]"
    "|[inline: -database='site', -sql='SELECT executeURL FROM _Schedule'][records][field: 'executeURL'][/records]"
    "[/inline]|[_olgetmaxretries]")
QUEUE_VISITOR = ("[protect][_olemail_send: -toEmail='a@b.example'][handle][error_code][/handle][/protect] "
                 "[protect][_olevent_schedule: -executeURL='u'][handle][error_code][/handle][/protect]")
QUEUE_LOST = ("[inline: -database='site', -sql='DROP TABLE _Schedule'][/inline][protect]"
              "[_olevent_schedule: -executeURL='http://h.example/', -pass='sched-secret-4711'][handle]"
              "[error_code] [error_msg][/handle][/protect]")


def body_of(answer):
    at = answer.find(b"\r\n\r\n")
    return answer[at + 4:].decode("utf-8", "replace") if at >= 0 else answer.decode("utf-8", "replace")


def prepare(srv):
    outside = os.path.join(srv.folder, "outside")
    os.makedirs(outside)
    harness.write(os.path.join(outside, "secret.txt"), "secret\n")
    data = os.path.join(srv.docroot, "data")
    harness.write(os.path.join(data, "old.txt"), "old\n")
    os.utime(os.path.join(data, "old.txt"), (STAMP, STAMP))
    harness.write(os.path.join(data, "ancient.txt"), "")
    os.utime(os.path.join(data, "ancient.txt"), (-2150000000, -2150000000))  # 1901: outside the form
    os.symlink(outside, os.path.join(data, "out"))
    os.makedirs(os.path.join(srv.docroot, "dir"))


def visitor_pages(srv):
    outside = os.path.join(srv.folder, "outside")
    for name, page in VISITOR.items():
        srv.page("visitor_%s.orvik" % name.replace(" ", "_"), page % {"outside": outside})


def test_refusals(srv, admin):
    visitor_pages(srv)
    expected = {"list": "0 -9961", "file type": "false -9961"}
    for name in VISITOR:
        got = body_of(srv.answer("--path=/visitor_%s.orvik" % name.replace(" ", "_")))
        check(got == expected.get(name, "-9961"), "a visitor without file rights is refused (%s): %r" % (name, got))
    data = os.path.join(srv.docroot, "data")
    check(not os.path.exists(os.path.join(data, "new.txt")), "the visitor created nothing")
    with open(os.path.join(data, "old.txt")) as f:
        check(f.read() == "old\n", "the visitor's write and delete left the file as it was")
    check(os.path.getmtime(os.path.join(data, "old.txt")) == STAMP, "and its date")
    check(not os.path.exists(os.path.join(srv.docroot, "copy2")), "the visitor copied nothing")

    srv.page("dir/work.orvik", ADMIN_WORK)
    got = body_of(srv.answer("--path=/dir/work.orvik", *admin))
    check(got == "line two|17|0|array: (ancient.txt), (old.txt), (out)|secret|line|true",
          "the administrator works on files, relative to the page, and reaches through a link: %r" % got)
    copied = os.path.join(srv.docroot, "copy", "out")
    check(os.path.islink(copied) and os.readlink(copied) == os.path.join(srv.folder, "outside"),
          "a tree copy copies a link as a link")
    srv.page("create.orvik", "[file_create: '/made.txt'][file_create: '/made/']")
    srv.answer("--path=/create.orvik", *admin)
    check(os.stat(os.path.join(srv.docroot, "made.txt")).st_mode & 0o777 == 0o664, "file_create makes files 0664")
    check(os.stat(os.path.join(srv.docroot, "made")).st_mode & 0o777 == 0o775, "and folders 0775")


def test_queues(srv, admin):
    srv.page("queues.orvik", QUEUES)
    srv.page("queue_visitor.orvik", QUEUE_VISITOR)
    srv.page("queue_lost.orvik", QUEUE_LOST)
    got = body_of(srv.answer("--path=/queues.orvik", *admin))
    check(got == "a@b.example/it's \\ here/hello/;|http://h.example/|5",
          "a fresh site's queues take the rows intact, other columns empty: %r" % got)
    got = body_of(srv.answer("--path=/queue_visitor.orvik"))
    check(got == "-9961 -9961", "a visitor may queue neither: %r" % got)
    got = body_of(srv.answer("--path=/queue_lost.orvik", *admin))
    check(got == "-3000 The queue statement on table _Schedule failed with error 1146.",
          "a row that is not stored fails the tag: %r" % got)
    errors = ""
    for name in ("OrvikErrors.txt", os.path.join("www", "OrvikErrors.txt")):
        try:
            with open(os.path.join(srv.folder, name), encoding="utf-8", errors="replace") as f:
                errors += f.read()
        except OSError:
            pass
    log = errors + srv.console()
    check("_Schedule" in log, "the failing schedule insert is logged by its table:\n" + log)
    check("sched-secret-4711" not in log and "INSERT" not in log, "without the statement or its values:\n" + log)


def test_dates(expected):
    with harness.Server(SERVER, CONNECTOR, pages={"dates.orvik": DATES}, prepare=prepare) as srv:
        password = srv.admin_password()
        got = body_of(srv.answer("--path=/dates.orvik", "--user=ADMINISTRATOR", "--pass=" + (password or "")))
        check(got == expected, "file dates in the zone %s: %r" % (os.environ.get("TZ"), got))


def main():
    os.environ["TZ"] = "UTC"
    with harness.Server(SERVER, CONNECTOR, prepare=prepare) as srv:
        password = srv.admin_password()
        if not check(password, "the first start writes the administrator's password:\n" + srv.console()):
            return
        admin = ("--user=ADMINISTRATOR", "--pass=" + password)
        test_refusals(srv, admin)
        test_queues(srv, admin)
    test_dates("03/05/2004 14:07|03/05/2004 14:07 GMT||")
    os.environ["TZ"] = "America/New_York"
    test_dates("03/05/2004 09:07|03/05/2004 14:07 GMT||")
    harness.finish()


if __name__ == "__main__":
    main()
