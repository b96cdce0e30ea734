#!/usr/bin/env python3
"""The module interface's header against the server program: every plain-C function capi/orvik.h
declares is exported by the program (so a module can bind to it), and the header compiles alone as
C11 and as C++20."""
import re
import subprocess
import sys

HEADER, PROGRAM, ROOT, CC, CXX = sys.argv[1:6]
failures = []

text = open(HEADER, encoding="utf-8").read()
plain = text[text.index('extern "C" {'):text.index('}  // extern "C"')]
names = sorted(set(re.findall(r"^\s*(?:int|char\*|void)\s+\**(orvik_\w+)\s*\(", plain, re.M)))
if len(names) < 150:
    failures.append("only %d declarations found in %s" % (len(names), HEADER))

symbols = subprocess.run(["nm", "-D", "--defined-only", PROGRAM], capture_output=True, text=True).stdout
exported = {line.split()[-1] for line in symbols.splitlines() if line.strip()}
missing = [n for n in names if n not in exported]
if missing:
    failures.append("not exported by %s: %s" % (PROGRAM, ", ".join(missing)))

for compiler, args in ((CC, ["-std=c11", "-x", "c"]), (CXX, ["-std=c++20", "-x", "c++"])):
    run = subprocess.run([compiler, *args, "-Wall", "-Wextra", "-Werror", "-fsyntax-only", "-I", ROOT, HEADER],
                         capture_output=True, text=True)
    if run.returncode != 0:
        failures.append("%s does not compile the header alone:\n%s" % (compiler, run.stderr))

for f in failures:
    print("FAIL:", f)
print("%d functions checked" % len(names))
sys.exit(1 if failures else 0)
