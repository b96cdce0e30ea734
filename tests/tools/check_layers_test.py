#!/usr/bin/env python3
"""The layer check on small trees of its own: what it accepts and what it refuses, among the top folders
and among the sub-folders of tags/ (the shared folder below every tag library, the master list above,
no two libraries including each other, directly or in a longer cycle), and for headers internal to their
folder."""
import os, subprocess, sys, tempfile

SCRIPT = sys.argv[1]

# A tree the check accepts: every case below adds includes to it.
BASE = {
    "foundation/osError.h": "",
    "value/Variant.h": '#include "foundation/osError.h"\n',
    "tags/common/TagCall.h": '#include "value/Variant.h"\n',
    "tags/io/BytesType.h": '#include "tags/common/TagCall.h"\n',
    "tags/date/DateType.cpp": '#include "tags/io/BytesType.h"\n#include "tags/common/TagCall.h"\n',
    "tags/xml/XMLType.h": "",
    "tags/all/RegisterOrvikTags.cpp": '#include "tags/io/BytesType.h"\n#include "tags/date/DateType.h"\n',
    "types/Ops.cpp": '#include "tags/xml/XMLType.h"\n',
}

CASES = [
    # (what, added {file: text}, words the output must hold, or None for a pass)
    ("the base tree", {}, None),
    ("a library including another one way", {"tags/xml/XMLType.cpp": '#include "tags/io/BytesType.h"\n'}, None),
    ("an upward include", {"foundation/osFile.cpp": '#include "value/Variant.h"\n'}, ["foundation/ includes value/Variant.h"]),
    ("two top folders both ways", {"types/Ops.h": "", "tags/xml/XMLStream.cpp": '#include "types/Ops.h"\n'},
     ["tags/ and types/ include each other"]),
    ("two libraries both ways", {"tags/io/BytesType.cpp": '#include "tags/date/DateType.h"\n'},
     ["tags/date/, tags/io/ include each other in a cycle"]),
    ("three libraries in a cycle", {"tags/io/NetType.cpp": '#include "tags/xml/XMLType.h"\n',
                                    "tags/xml/XMLType.cpp": '#include "tags/date/DateValues.h"\n'},
     ["tags/date/, tags/io/, tags/xml/ include each other in a cycle"]),
    ("the shared folder including a library", {"tags/common/TagCall.cpp": '#include "tags/io/BytesType.h"\n'},
     ["tags/common/ includes tags/io/BytesType.h, which stands above it"]),
    ("a library including the master list", {"tags/io/IOModule.cpp": '#include "tags/all/Master.h"\n'},
     ["tags/io/ includes tags/all/Master.h, which stands above it"]),
    ("a header internal to its folder, included there and (said further down) elsewhere",
     {"value/Hooks.h": "// What the values share. Internal to value/.\n", "value/Variant.cpp": '#include "value/Hooks.h"\n',
      "value/Lent.h": "#pragma once\n// Internal to value/.\n", "types/Lent.cpp": '#include "value/Lent.h"\n'}, None),
    ("a header internal to its folder, included from elsewhere",
     {"value/Hooks.h": "// What the values share,\n// beside Variant.h. Internal to value/.\n",
      "tags/io/BytesType.cpp": '#include "value/Hooks.h"\n'},
     ["tags/io/BytesType.cpp:1:", "value/Hooks.h is internal to value/"]),
    ("an error code as a number", {"value/Variant.cpp": "int f() { return -9956; }\n"}, ["written as numbers"]),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "scripts"))
        open(os.path.join(root, "scripts", "layer-exceptions.txt"), "w").close()
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        done = subprocess.run(["bash", SCRIPT, root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr


failures = []
for what, added, words in CASES:
    rc, output = run({**BASE, **added})
    if words is None and rc != 0:
        failures.append("%s: refused:\n%s" % (what, output))
    if words is not None and (rc == 0 or any(w not in output for w in words)):
        failures.append("%s: rc %d, expected %s in:\n%s" % (what, rc, words, output))
for f in failures:
    print("FAIL:", f)
print("%d cases" % len(CASES))
sys.exit(1 if failures else 0)
