#!/usr/bin/env python3
"""The module interface against the server program, both ways: every C function capi/orvik.h declares,
and every name capi/orvik-exports.list adds, is exported by the program (so a module can bind to it);
nothing else of ours is; every symbol of ours that a built-in module needs is exported. And the header
compiles alone, without any folder of the tree, as C11 and as C++20."""
import fnmatch
import re
import subprocess
import sys

HEADER, LIST, PROGRAM, CC, CXX = sys.argv[1:6]
MODULES = sys.argv[6:]
failures = []

text = open(HEADER, encoding="utf-8").read()
plain = text[text.index('extern "C" {'):text.index('}  // extern "C"')]
names = set(re.findall(r"^\s*(?:int|char\*|void)\s+\**(orvik_\w+)\s*\(", plain, re.M))
if len(names) < 150:
    failures.append("only %d declarations found in %s" % (len(names), HEADER))

exact, globs = set(), []
for line in open(LIST, encoding="utf-8"):
    line = line.strip()
    if not line or line.startswith("#"):
        continue
    if "::" not in line:
        names.add(line)
    elif "(" in line or " " in line:
        exact.add(line)
    else:
        globs.append(line)


def symbols(path, which):
    """The program's or a module's dynamic symbols (defined or undefined), demangled, versions cut."""
    out = subprocess.run(["nm", "-D", "-C", which, path], capture_output=True, text=True, check=True).stdout
    found = set()
    for line in out.splitlines():
        parts = line.split(None, 2 if which == "--defined-only" else 1)
        if len(parts) >= 2:
            found.add(parts[-1].split("@")[0])
    return found


def ours(name):
    return "orvik" in name.lower()


def listed(name):
    return name in names or name in exact or any(fnmatch.fnmatchcase(name, g) for g in globs)


exported = symbols(PROGRAM, "--defined-only")
missing = sorted(n for n in names | exact if n not in exported)
if missing:
    failures.append("not exported by %s: %s" % (PROGRAM, ", ".join(missing)))
unused = [g for g in globs if not any(fnmatch.fnmatchcase(n, g) for n in exported)]
if unused:
    failures.append("patterns of %s that the program exports nothing for: %s" % (LIST, ", ".join(unused)))
extra = sorted(n for n in exported if ours(n) and not listed(n))
if extra:
    failures.append("exported but no part of the module interface: %s" % ", ".join(extra[:20]))

for module in MODULES:
    unresolved = sorted(n for n in symbols(module, "--undefined-only") if ours(n) and n not in exported)
    if unresolved:
        failures.append("%s needs what the program does not export: %s" % (module, ", ".join(unresolved)))

for compiler, args in ((CC, ["-std=c11", "-x", "c"]), (CXX, ["-std=c++20", "-x", "c++"])):
    run = subprocess.run([compiler, *args, "-Wall", "-Wextra", "-Werror", "-fsyntax-only", HEADER],
                         capture_output=True, text=True)
    if run.returncode != 0:
        failures.append("%s does not compile the header alone:\n%s" % (compiler, run.stderr))

for f in failures:
    print("FAIL:", f)
print("%d functions, %d C++ names and patterns, %d modules checked" % (len(names), len(exact) + len(globs),
                                                                       len(MODULES)))
sys.exit(1 if failures else 0)
