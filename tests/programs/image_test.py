#!/usr/bin/env python3
"""The image module in the server's module folder: a user whose group has the file root /files/ loads,
transforms and saves images inside it and runs montage there, is refused everything outside it, and the
anonymous visitor reads nothing; montage leaves no temporary file behind."""
import os
import shutil
import stat
import sys
import tempfile

import harness
from harness import check

SERVER, CONNECTOR, MODULES = sys.argv[1:4]

# 2x2: red, green / blue, white.
QUAD = b"P6\n2 2\n255\n" + bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255])

SETUP = ("[inline: -database='site', -sql=\"INSERT INTO orvik_internal.security_groups (id_site,name,created,"
         "enabled) VALUES (1,'painters',NOW(),'Y')\"][error_code][/inline] "
         "[inline: -database='site', -sql=\"INSERT INTO orvik_internal.security_group_file_perms (id_group,"
         "allow_root,allow_create,allow_read,allow_write,allow_move,allow_copy,allow_delete,allow_inspect,"
         "allow_out_of_root) SELECT id,'/files/','Y','Y','Y','N','N','N','Y','N' FROM "
         "orvik_internal.security_groups WHERE name='painters'\"][error_code][/inline] "
         "[admin_createuser: 'painter', 'brush'] [admin_groupassignuser: 'painters', 'painter']")


def attempt(code):
    return "[protect]%s[handle][error_currenterror: -errorcode] [error_currenterror][/handle][/protect]" % code


INSIDE = ("[var: '__additional_extensions__' = ' .png ']"
          "[var: 'i' = (image: '/files/quad.ppm')][$i->fliph][$i->scale(-width=4)]"
          "[$i->save('/files/flopped.png')][var: 'j' = (image: '/files/flopped.png')]"
          "[$j->width]x[$j->height] [$j->format] [$j->pixel(0, 0)]|"
          "[$i->execute('montage -geometry +0+0 -tile 2x1 /files/quad.ppm /files/flopped.png')][$i->width]|"
          "[$i->execute('mogrify -flip /files/quad.ppm')][$i->height]")

OUTSIDE = ("[var: '__additional_extensions__' = ' .png ']"
           + attempt("[image: '/secret.ppm']") + "|"
           + attempt("[image: '/files/../secret.ppm']") + "|"
           + attempt("[image: '/files/link/secret.ppm']") + "|"
           "[var: 'i' = (image: '/files/quad.ppm')]"
           + attempt("[$i->save('/written.png')]") + "|"
           + attempt("[$i->save('/files/link/written.png')]") + "|"
           + attempt("[$i->execute('composite /secret.ppm /files/quad.ppm')]") + "|"
           + attempt("[$i->execute('mogrify -write /files/written.png')]"))

ANONYMOUS = attempt("[image: '/files/quad.ppm']")


def body_of(answer):
    at = answer.find(b"\r\n\r\n")
    return answer[at + 4:].decode("utf-8", "replace") if at >= 0 else answer.decode("utf-8", "replace")


def prepare(srv):
    folder = os.path.join(srv.folder, "OrvikModules")
    os.makedirs(folder)
    for name in ("image_module.so", "image_policy.xml"):
        shutil.copy(os.path.join(MODULES, name), folder)
    files = os.path.join(srv.docroot, "files")
    os.makedirs(files, exist_ok=True)
    for path in (os.path.join(files, "quad.ppm"), os.path.join(srv.docroot, "secret.ppm")):
        with open(path, "wb") as f:
            f.write(QUAD)
    outside = os.path.join(srv.folder, "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "secret.ppm"), "wb") as f:
        f.write(QUAD)
    os.symlink(outside, os.path.join(files, "link"))


def main():
    # The module makes its private folder for command output below TMPDIR: a folder of this test's.
    temporary = tempfile.mkdtemp(prefix="orvik-image-tmp-")
    os.environ["TMPDIR"] = temporary
    try:
        with harness.Server(SERVER, CONNECTOR, prefix="orvik-imagetest-", prepare=prepare,
                            pages={"setup.orvik": SETUP, "files/inside.orvik": INSIDE,
                                   "files/outside.orvik": OUTSIDE, "files/anonymous.orvik": ANONYMOUS}) as srv:
            console = srv.console()
            check('Module "image_module.so" loaded successfully.' in console, "the module loads:\n" + console)
            password = srv.admin_password()
            if not check(password, "the first start writes the administrator's password:\n" + console):
                return
            got = body_of(srv.answer("--path=/setup.orvik", "--user=ADMINISTRATOR", "--pass=" + password))
            check(got == "0 0 true true", "the administrator makes the group and its user: %r" % got)

            painter = ("--user=painter", "--pass=brush")
            files = os.path.join(srv.docroot, "files")
            got = body_of(srv.answer("--path=/files/inside.orvik", *painter))
            check(got == "4x4 PNG array: (0), (255), (0)|6|4", "load, transform, save, montage: %r" % got)
            saved = os.path.join(files, "flopped.png")
            check(os.path.exists(saved) and stat.S_IMODE(os.stat(saved).st_mode) == 0o664,
                  "the saved file has the mode 0664")
            with open(os.path.join(files, "quad.ppm"), "rb") as f:
                check(f.read() == QUAD, "mogrify's file argument is not touched")

            got = body_of(srv.answer("--path=/files/outside.orvik", *painter))
            read = "-9961 Operation not allowed: read file."
            create = "-9961 Operation not allowed: create file."
            expected = [read, read, read, create, create, read,
                        "-9956 The command-line option -write is not allowed."]
            check(got.split("|") == expected, "everything outside the root is refused: %r" % got)
            made = [os.path.join(srv.docroot, "written.png"), os.path.join(srv.folder, "outside", "written.png"),
                    os.path.join(files, "written.png")]
            check(not any(os.path.exists(p) for p in made), "nothing was written outside")

            got = body_of(srv.answer("--path=/files/anonymous.orvik"))
            check(got == read, "the anonymous visitor reads nothing: %r" % got)

            private = [os.path.join(temporary, d) for d in os.listdir(temporary) if d.startswith("orvik-image-")]
            check(len(private) == 1, "the module made its private folder: %r" % private)
            leftovers = [os.path.join(p, f) for p in private for f in os.listdir(p)]
            check(leftovers == [], "montage leaves no temporary file: %r" % leftovers)
            check(srv.stop() == 0, "the server stops")
            check(not any(os.path.exists(p) for p in private), "the private folder goes at exit")
    finally:
        shutil.rmtree(temporary, ignore_errors=True)
    harness.finish()


if __name__ == "__main__":
    main()
