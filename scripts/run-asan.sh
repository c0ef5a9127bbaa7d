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
# libstdc++ is preloaded too: CPython does not link it, and without it at
# start-up the ASan runtime cannot find the real __cxa_throw to intercept.
libstdcxx="$(g++ -print-file-name=libstdc++.so.6)"
export LD_PRELOAD="$libasan $libstdcxx"
export PYTHONMALLOC=malloc
export VELDER_SANITIZE=address
# exitcode=0: a sanitizer never changes a process's exit code; its reports go
# to the logs, which decide (compilers and other programs the tests start run
# with the runtime preloaded too, and would otherwise fail on their own leaks).
# use_sigaltstack=0: CPython ends a thread that asks for the GIL during
# finalisation with pthread_exit (a receiver thread still running when a
# test's child process exits, say); the forced unwind leaves the sanitizer's
# stack shadow of the thread's frames poisoned, and the runtime's own teardown
# of its alternate signal stack then reports a stack-buffer-overflow in
# sigaltstack at thread exit. Without that alternate stack nothing else
# changes (it only serves reports of stack overflows inside signal handlers).
export ASAN_OPTIONS="detect_leaks=1:exitcode=0:log_path=$PWD/$logdir/asan:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:use_sigaltstack=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$PWD/$logdir/ubsan:${UBSAN_OPTIONS:-}"
# The leak check at exit would turn the exit code of every run into a failure
# (CPython's own unfreed memory), so pytest records its own result in a file
# (tests/conftest.py) and the logs decide about leaks. A run that died before
# pytest finished leaves no file and fails.
statusfile="$PWD/$logdir/../asan-pytest-status"
rm -f "$statusfile"
rc=0
(cd tests && VELDER_PYTEST_STATUS="$statusfile" PYTHONFAULTHANDLER=1 \
    "../$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" .) || rc=$?
unset LD_PRELOAD
if [ -f "$statusfile" ]; then
  status="$(cat "$statusfile")"
else
  echo "run-asan: pytest did not finish (exit code $rc)" >&2
  status=1
fi
"$venv/bin/python" scripts/asan-leaks.py "$logdir" || status=1
exit $status
