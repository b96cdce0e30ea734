#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
#   --quick     skip the package check (for the run between commits; the build folder is reused)
#   BUILD_DIR   build folder (default: build)
#   CMAKE_ARGS  extra CMake arguments, e.g. "-DORVIK_SANITIZE=ON"
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
for arg in "$@"; do
    case "$arg" in
        --quick) quick=1 ;;
        *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
    esac
done
[ "$quick" = 1 ] || ./scripts/setup.sh
build=${BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
