"""velder's main job: an end-to-end demonstration with figures.

Runs every benchmark section that exists, prints a results table and writes
results/demo.json. Sections register themselves in SECTIONS below.
"""

import argparse
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "results"


def section_quillet(args):
    """Native logging throughput: lines per second from threads without the GIL."""
    sys.path.insert(0, str(ROOT / "tests"))
    import conftest  # builds the native harness against the installed headers
    import velder.quillet as quillet
    harness = conftest._compile_extension("_velder_harness", ["harness.cpp"])
    lib = quillet.native()
    devnull = os.open(os.devnull, os.O_WRONLY)
    old = lib.quillet_set_fd(devnull)
    try:
        threads, lines = 4, 20000 if args.quick else 100000
        t0 = time.perf_counter()
        failures = harness.log_threads(threads, lines)
        dt = time.perf_counter() - t0
    finally:
        lib.quillet_set_fd(old)
        os.close(devnull)
    return [{"mechanism": "libquillet, %d threads" % threads,
             "lines_per_s": threads * lines / dt, "failures": failures}]


def section_ring(args):
    """Ring queue: try_push/try_pop throughput beside boost::lockfree, and parked-pop wake-up latency."""
    build = ROOT / "build" / "native"
    env = dict(os.environ)
    env["PATH"] = str(Path(sys.executable).parent) + os.pathsep + env.get("PATH", "")  # the venv's cmake, ninja
    quiet = dict(check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DVELDER_PYTHON=OFF",
                    "-DVELDER_NATIVE_TESTS=ON", "-DVELDER_WERROR=ON", "-DVELDER_SANITIZE=",
                    "-DCMAKE_BUILD_TYPE=Release"], **quiet)
    subprocess.run(["cmake", "--build", str(build), "--target", "bench_ring"], **quiet)
    cmd = [str(build / "bench_ring"), "--json"] + (["--quick"] if args.quick else [])
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    data = None
    for line in out.splitlines():
        if line.startswith("JSON "):
            data = json.loads(line[5:])
        elif line.strip():
            print("   | " + line)
    rows = [{"mechanism": "ring %d B" % r["bytes"],
             "fixed_msg_per_s": r["fixed"], "variable_msg_per_s": r["variable"],
             "boost_msg_per_s": r["boost"], "fixed_vs_boost": r["fixed"] / r["boost"]}
            for r in data["rows"]]
    rows.append({"mechanism": "parked pop wake-up", "p50_ns": data["wake_p50_ns"],
                 "bare_futex_p50_ns": data["futex_p50_ns"],
                 "ratio": data["wake_p50_ns"] / data["futex_p50_ns"]})
    return rows


SECTIONS = [("quillet", section_quillet), ("ring", section_ring)]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="short run (~20 s)")
    ap.add_argument("--full", action="store_true", help="long run")
    ap.add_argument("--out", default=str(RESULTS / "demo.json"))
    args = ap.parse_args()
    results = {"python": sys.version, "machine": platform.machine(),
               "cpus": os.cpu_count(), "sections": {}}
    for name, fn in SECTIONS:
        print("== %s: %s" % (name, fn.__doc__.strip().splitlines()[0]), flush=True)
        rows = fn(args)
        results["sections"][name] = rows
        for row in rows:
            print("   " + ", ".join("%s=%s" % (k, ("%.4g" % v) if isinstance(v, float) else v)
                                    for k, v in row.items()))
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(json.dumps(results, indent=2))
    print("results written to %s" % args.out)


if __name__ == "__main__":
    main()
