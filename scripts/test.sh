#!/usr/bin/env bash
# Installs what is needed, builds a normal tree and a sanitizer tree, and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) != 0 ]]; then
  echo "Run this as root (bash $0), or through sudo (sudo bash $0): it installs packages and runs the tests." >&2
  exit 4
fi
bash scripts/setup.sh
bash scripts/check_format.sh

jobs=$(nproc)
# Compiler results are kept by ccache, keyed on paths relative to the checkout, so that a second
# run, or a clone in another folder, compiles only what changed.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# A warning of our own code is an error here, in both trees and in the fuzz targets' clang
# builds: the objects that fail are built again on every run until the warning is fixed, which
# a look at the build's output would miss once the rest is built. A plain cmake build keeps
# warnings as warnings, so a newer compiler's new ones never stop a person's build.
run_tree() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # Every test runs once: one that fails on a busy machine is a fault to find, not to retry.
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
}

run_tree build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
# LeakSanitizer is on: every program and test of the tree carries its suppressions of the
# libraries' process-lifetime allocations (cmake/sanitizer/lsan_suppressions.txt).
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
  run_tree build/asan -DCMAKE_BUILD_TYPE=Debug -DTRD_SANITIZE=ON
