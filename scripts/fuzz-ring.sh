#!/usr/bin/env bash
# Builds and runs the libFuzzer target of the ring's variable-size record
# path (native/ring/fuzz/ring_var_fuzz.cpp) with ASan+UBSan, for a bounded time.
#   fuzz-ring.sh [SECONDS]      (default $FUZZ_SECONDS or 60)
# The seed corpus is native/ring/fuzz/corpus; inputs found on the way are
# kept in build/fuzz/corpus. A model mismatch or a sanitizer report fails the
# run and leaves the input as build/fuzz/crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-${FUZZ_SECONDS:-60}}"
cxx="$(command -v clang++-14 || command -v clang++ || true)"
rt="$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | head -1 || true)"
if [ -z "$cxx" ] || [ -z "$rt" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "fuzz: installing clang and libclang-rt-14-dev (libFuzzer)"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
    cxx="$(command -v clang++-14 || command -v clang++)"
  else
    echo "fuzz: please install clang and libclang-rt-14-dev (needs root and apt-get)" >&2
    exit 1
  fi
fi
out=build/fuzz
mkdir -p "$out/corpus"
# The fuzzer is a target of the project's own CMake build (VELDER_FUZZ), with
# the project's warning flags; only the C++ compiler differs (libFuzzer is
# clang's). -O1 keeps the sanitizers' reports readable and the runs fast.
cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$(command -v "${cxx/clang++/clang}" || command -v clang)" \
      -DVELDER_PYTHON=OFF -DVELDER_NATIVE_TESTS=OFF -DVELDER_FUZZ=ON -DVELDER_WERROR=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
cmake --build "$out" --target ring_var_fuzz
cd "$out"
rm -f crash-* leak-* timeout-*
status=0
./ring_var_fuzz -max_total_time="$secs" -timeout=10 -print_final_stats=1 corpus ../../native/ring/fuzz/corpus \
    > fuzz.log 2>&1 || status=$?
grep -E "ring model mismatch|ERROR|SUMMARY" fuzz.log | head -20 || true
runs="$(sed -n 's/^stat::number_of_executed_units: *//p' fuzz.log)"
echo "fuzz: ring_var_fuzz ran ${runs:-?} inputs in ${secs}s, exit status $status (log: $out/fuzz.log)"
exit $status
