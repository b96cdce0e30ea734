#!/usr/bin/env python3
"""Golden pages through the server program and the stand-in connector: each page of the folders named on
the command line (tests/pages/<feature>) runs as a request, in a document root holding only a fresh copy
of its folder, and its response body must be the output its ".expected" file holds, as in process
(tests/compiler/GoldenPages_test.cpp). Pages named "admin_*" run as the administrator; the others as a
visitor whose one group has the file rights of "name.rights" or the folder's "visitor.rights", when there
is one. The variable "site_root" names the document root. A page that ends with a result code is answered
with its output all the same; the code itself is the in-process run's to check."""
import os
import shutil
import sys

import harness
from harness import check

SERVER, CONNECTOR = sys.argv[1], sys.argv[2]
FOLDERS = sys.argv[3:]

# The rights file's letters and the columns of the group's file rights they set.
RIGHTS = [("C", "allow_create"), ("R", "allow_read"), ("W", "allow_write"), ("M", "allow_move"),
          ("P", "allow_copy"), ("D", "allow_delete"), ("I", "allow_inspect"), ("O", "allow_out_of_root")]


def body_of(answer):
    at = answer.find(b"\r\n\r\n")
    return answer[at + 4:].decode("utf-8", "replace") if at >= 0 else answer.decode("utf-8", "replace")


def output_of(expected):
    """The page output of a transcript, without the result section the in-process run adds."""
    at = expected.find("\n=== result ")
    return expected if at < 0 else expected[:at]


def rights_file(folder, page):
    own = os.path.join(folder, page[:-len(".orvik")] + ".rights")
    shared = os.path.join(folder, "visitor.rights")
    return own if os.path.exists(own) else shared if os.path.exists(shared) else None


def visitor_setup(rights):
    """A page that makes one group and user per rights file: {rights file: (user, password)} and the page."""
    users, page = {}, ""
    for n, path in enumerate(sorted(rights)):
        with open(path) as f:
            letters, root = f.read().split()[:2]
        group, user = "golden%d" % n, "golden%d" % n
        values = ",".join("'%s'" % ("Y" if letter in letters else "N") for letter, _ in RIGHTS)
        page += ("[inline: -database='site', -sql=\"INSERT INTO orvik_internal.security_groups (id_site,name,"
                 "created,enabled) VALUES (1,'%s',NOW(),'Y')\"][error_code][/inline]"
                 "[inline: -database='site', -sql=\"INSERT INTO orvik_internal.security_group_file_perms "
                 "(id_group,allow_root,%s) SELECT id,'%s',%s FROM orvik_internal.security_groups WHERE "
                 "name='%s'\"][error_code][/inline][admin_createuser: '%s', 'pw%d'][admin_groupassignuser: "
                 "'%s', '%s'];" % (group, ",".join(c for _, c in RIGHTS), root, values, group, user, n, group,
                                   user))
        users[path] = (user, "pw%d" % n)
    return users, page


def fresh_root(srv, folder):
    """The document root emptied, then the folder copied into it under its own name."""
    for entry in os.listdir(srv.docroot):
        path = os.path.join(srv.docroot, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    feature = os.path.basename(os.path.normpath(folder))
    os.makedirs(os.path.join(srv.docroot, feature))
    for name in os.listdir(folder):
        if not name.endswith(".expected"):
            shutil.copy(os.path.join(folder, name), os.path.join(srv.docroot, feature, name))
    return feature


def main():
    pages = [(folder, name) for folder in FOLDERS for name in sorted(os.listdir(folder)) if name.endswith(".orvik")]
    check(pages, "pages to run in %r" % FOLDERS)
    rights = {rights_file(folder, name) for folder, name in pages} - {None}
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-golden-") as srv:
        password = srv.admin_password()
        if not check(password, "the first start writes the administrator's password:\n" + srv.console()):
            return
        admin = ("--user=ADMINISTRATOR", "--pass=" + password)
        users, setup = visitor_setup(rights)
        if setup:
            srv.page("setup.orvik", setup)
            got = body_of(srv.answer("--path=/setup.orvik", *admin))
            check(got == "00truetrue;" * len(users), "the visitors' groups and users are made: %r" % got)
        for folder, name in pages:
            feature = fresh_root(srv, folder)
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = f.read()
            if "$site_root" in text:
                # On the first line, before anything the page shows: its lines keep their numbers.
                srv.page(os.path.join(feature, name), "[var: 'site_root' = '%s']" % srv.docroot + text)
            if name.startswith("admin_"):
                login = admin
            else:
                user = users.get(rights_file(folder, name))
                login = ("--user=%s" % user[0], "--pass=%s" % user[1]) if user else ()
            got = body_of(srv.answer("--path=/%s/%s" % (feature, name), *login))
            with open(os.path.join(folder, name[:-len(".orvik")] + ".expected"), encoding="utf-8") as f:
                expected = output_of(f.read())
            check(got == expected, "%s/%s through the server:\n%s\nexpected:\n%s" % (feature, name, got, expected))
    harness.finish()


if __name__ == "__main__":
    main()
