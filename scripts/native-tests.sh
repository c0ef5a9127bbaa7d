#!/usr/bin/env bash
# Builds and runs the native (GoogleTest) suites.
#   native-tests.sh BUILD_DIR SANITIZER [bench]
# SANITIZER is '' or 'thread' (or 'address'). With 'bench', runs the native
# benchmark programs instead of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; san="${2:-}"; what="${3:-test}"
btype=Release; [ -n "$san" ] && btype=RelWithDebInfo
cmake -S . -B "$dir" -G Ninja -DVELDER_PYTHON=OFF -DVELDER_NATIVE_TESTS=ON \
      -DVELDER_WERROR=ON -DVELDER_SANITIZE="$san" -DCMAKE_BUILD_TYPE="$btype" >/dev/null
cmake --build "$dir" -j "$(nproc)"
if [ "$what" = bench ]; then
  for b in "$dir"/bench_*; do [ -x "$b" ] && "$b"; done
  exit 0
fi
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
