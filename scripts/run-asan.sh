#!/usr/bin/env bash
# Runs the Python test suite against a velder build made with
# -fsanitize=address,undefined (make asan builds it into $1).
#   run-asan.sh VENV [pytest args...]
# CPython itself is not instrumented, so the sanitizer runtime is preloaded and
# PYTHONMALLOC=malloc routes Python's allocations through it. Leak detection is
# on; CPython keeps much memory until exit on purpose, so scripts/asan-leaks.py
# reports only leaks whose allocating frame lies in velder's own code.
set -euo pipefail
cd "$(dirname "$0")/.."
venv="$1"; shift
logdir="build/asan-logs"
rm -rf "$logdir"; mkdir -p "$logdir"
libasan="$(g++ -print-file-name=libasan.so)"
# libstdc++ is preloaded too: ASan's __cxa_throw interceptor must find the real
# one at start-up, and python itself does not link the C++ runtime.
libstdcxx="$(g++ -print-file-name=libstdc++.so.6)"
export LD_PRELOAD="$libasan $libstdcxx"
export PYTHONMALLOC=malloc
export VELDER_SANITIZE=address
export ASAN_OPTIONS="detect_leaks=1:log_path=$PWD/$logdir/asan:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:${ASAN_OPTIONS:-}"
# Leaks change no exit code (child processes such as the compiler inherit the
# preload); asan-leaks.py reads the reports and fails on those in velder code.
export LSAN_OPTIONS="exitcode=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$PWD/$logdir/ubsan:${UBSAN_OPTIONS:-}"
status=0
(cd tests && PYTHONFAULTHANDLER=1 "../$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" .) || status=$?
unset LD_PRELOAD
"$venv/bin/python" scripts/asan-leaks.py "$logdir" || status=1
exit $status
