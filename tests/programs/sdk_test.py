#!/usr/bin/env python3
"""A module built outside the tree: the build's module interface installed into a temporary prefix (the
header, orvik.pc and the CMake package, nothing else), the sample module's source copied out and built
against that prefix alone, once by a small CMake project (find_package(Orvik), Orvik::module) and once by
a plain compiler command with pkg-config's flags; the server loads both and a page calls their tags."""
import os
import shutil
import subprocess
import sys
import tempfile

import harness
from harness import check

SERVER, CONNECTOR, BUILD, SAMPLE, CMAKE, GENERATOR, CXX = sys.argv[1:8]

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(outside_module CXX)
find_package(Orvik 0.1 REQUIRED)
add_library(sample_outside MODULE sample_module.cpp)
target_link_libraries(sample_outside PRIVATE Orvik::module)
set_target_properties(sample_outside PROPERTIES PREFIX "" CXX_STANDARD 20)
"""


def run(args, **kw):
    """The command's output; a failure ends the script."""
    done = subprocess.run(args, capture_output=True, text=True, timeout=240, **kw)
    if not check(done.returncode == 0, "%s failed:\n%s%s" % (" ".join(args), done.stdout, done.stderr)):
        shutil.rmtree(work, ignore_errors=True)
        harness.finish()
    return done.stdout


work = tempfile.mkdtemp(prefix="orvik-sdk-")
try:
    prefix = os.path.join(work, "prefix")
    run([CMAKE, "--install", BUILD, "--prefix", prefix, "--component", "sdk"])
    installed = sorted(os.path.relpath(os.path.join(d, f), prefix) for d, _, fs in os.walk(prefix) for f in fs)
    check(installed == ["include/orvik/orvik.h", "lib/cmake/Orvik/OrvikConfig.cmake",
                        "lib/cmake/Orvik/OrvikConfigVersion.cmake", "lib/cmake/Orvik/OrvikTargets.cmake",
                        "lib/pkgconfig/orvik.pc"], "installed: %s" % installed)

    source = os.path.join(work, "src")
    os.makedirs(source)
    shutil.copy(SAMPLE, source)
    harness.write(os.path.join(source, "CMakeLists.txt"), PROJECT)
    built = os.path.join(work, "build")
    run([CMAKE, "-S", source, "-B", built, "-G", GENERATOR, "-DCMAKE_PREFIX_PATH=" + prefix,
         "-DCMAKE_CXX_COMPILER=" + CXX])
    run([CMAKE, "--build", built])

    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
    cflags = run(["pkg-config", "--cflags", "orvik"], env=env).split()
    check([os.path.realpath(f[2:]) if f.startswith("-I") else f for f in cflags] ==
          [os.path.join(os.path.realpath(prefix), "include")], "pkg-config --cflags orvik: %s" % cflags)
    plain = os.path.join(work, "sample_plain.so")
    run([CXX, "-std=c++20", "-shared", "-fPIC", "-Wall", "-Werror", *cflags,
         os.path.join(source, os.path.basename(SAMPLE)), "-o", plain])

    def install_modules(srv):
        folder = os.path.join(srv.folder, "OrvikModules")
        os.makedirs(folder)
        shutil.copy(os.path.join(built, "sample_outside.so"), folder)
        shutil.copy(plain, folder)

    pages = {"outside.orvik": "[sample_greet: 'Ada', -greeting='Hi'] [sample_sum: 1, 2, 3] [sample_sum: 1, 2.5]"}
    with harness.Server(SERVER, CONNECTOR, prefix="orvik-sdk-server-", pages=pages,
                        prepare=install_modules) as srv:
        console = srv.console()
        for name in ("sample_outside.so", "sample_plain.so"):
            check('Module "%s" loaded successfully.' % name in console, "%s loaded:\n%s" % (name, console))
        got = srv.answer("--path=/outside.orvik").decode("utf-8", "replace")
        check(got.startswith("HTTP/1.0 200 OK"), "status line: %r" % got)
        check(got.endswith("\r\n\r\nHi, Ada! 6 3.5"), "the page: %r" % got)
finally:
    shutil.rmtree(work, ignore_errors=True)
harness.finish()
