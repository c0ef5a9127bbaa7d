"""velder's main job: an end-to-end demonstration with figures.

Runs every benchmark section in SECTIONS, prints a results table and writes
results/demo.json plus PNG charts in results/. A section is a function
`fn(args) -> list of row dicts` listed in SECTIONS; main() prints its rows
unless the function sets `fn.prints_own_table = True`.

The "mechanisms" section compares every mechanism registered in
bench/mechanisms/ (velder's modes and the alternatives a user would pick
instead) side by side in one run: interleaved rounds, each running every
mechanism once in rotating order, medians over the rounds. How to add a
mechanism: see the docstring of bench/mechanisms/__init__.py.
"""

import argparse
import json
import math
import os
import platform
import subprocess
import statistics
import sys
import time
import traceback
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "results"
sys.path.insert(0, str(ROOT / "bench"))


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


# ---------------------------------------------------------------- mechanisms

PACE_NS = 50_000  # 20,000 messages per second

# rounds; seconds per throughput run; paced messages; busy-case seconds;
# messages for the memory check of each project mode
PROFILES = {
    "quick": dict(rounds=2, tput_s=0.06, paced_n=2_000, busy_s=0.1, mem_n=200_000),
    "default": dict(rounds=5, tput_s=0.2, paced_n=10_000, busy_s=0.3, mem_n=1_000_000),
    "full": dict(rounds=9, tput_s=0.5, paced_n=40_000, busy_s=1.0, mem_n=10_000_000),
}

TESTS = ("tput64", "tput1k", "paced", "busy")
TEST_KIND = {"tput64": "throughput", "tput1k": "throughput", "paced": "paced", "busy": "busy"}


def _progress(total, quiet):
    try:
        if quiet:
            raise ImportError
        from tqdm import tqdm
        return tqdm(total=total, unit="run", dynamic_ncols=True, leave=True)
    except ImportError:
        class Plain:
            n = 0

            def update(self, k=1):
                self.n += k

            def set_description_str(self, s):
                pass

            def write(self, s):
                print(s, flush=True)

            def close(self):
                pass
        return Plain()


def _run_config(M, test, prof, n_tput, cpu):
    if test == "tput64":
        return M.RunConfig(n=n_tput[0], size=64, cpu=cpu, timeout=30)
    if test == "tput1k":
        return M.RunConfig(n=n_tput[1], size=1024, cpu=cpu, timeout=30)
    if test == "paced":
        n = prof["paced_n"]
        return M.RunConfig(n=n, size=64, pace_ns=PACE_NS, lat_capacity=n, cpu=cpu,
                      timeout=n * PACE_NS / 1e9 + 20)
    n = int(prof["busy_s"] * 1e9 / PACE_NS)
    return M.RunConfig(n=n, size=64, pace_ns=PACE_NS, lat_capacity=n, busy=True, duration=prof["busy_s"],
                  cpu=cpu, timeout=prof["busy_s"] + 20)


def _figures(test, r):
    """The numbers kept per run (medians are taken over the rounds)."""
    push = r.get("push") or {}
    lat = r.get("latency") or {}
    if TEST_KIND[test] == "throughput":
        return {"rate": r["rate"], "push_p50": push.get("p50"), "push_p999": push.get("p999")}
    out = {"push_p50": push.get("p50"), "push_p999": push.get("p999"), "push_worst": r.get("push_worst"),
           "lat_p50": lat.get("p50"), "lat_p99": lat.get("p99"), "lat_p999": lat.get("p999"),
           "lat_max": lat.get("max"), "delivered": r["delivered"]}
    if test == "busy":
        out["work_per_s"] = r.get("work_per_s")
    return out


def _median(values):
    vals = [v for v in values if isinstance(v, (int, float)) and not math.isnan(v)]
    return statistics.median(vals) if vals else None


def section_mechanisms(args):
    """Every mode against the alternatives: throughput, push time, latency, busy interpreter."""
    import mechanisms as M

    prof = PROFILES["quick" if args.quick else "full" if args.full else "default"]
    M.native()  # build before timing anything
    mechs, skipped = [], []
    for m in M.load_all():
        if args.only and not any(k in m.key for k in args.only.split(",")):
            continue
        why = m.unavailable()
        if why:
            skipped.append({"key": m.key, "name": m.name, "skipped": why})
            print("   skipped %s: %s" % (m.name, why), flush=True)
        else:
            mechs.append(m)
    cpu = (os.cpu_count() or 1) - 1 if (os.cpu_count() or 1) >= 4 else -1
    runs = {m.key: {t: [] for t in TESTS} for m in mechs}
    errors = {}
    cdf = {}

    def applies(m, test):
        return TEST_KIND[test] in m.tests and m.key not in errors

    total = len(mechs) * 4 + sum(applies(m, t) for m in mechs for t in TESTS) * prof["rounds"]
    bar = _progress(total, args.no_progress)

    def attempt(m, what, fn):
        bar.set_description_str("%-10s %s" % (what, m.key))
        try:
            return fn()
        except Exception as exc:  # one failing mechanism must not end the run
            errors[m.key] = "%s: %s" % (exc.__class__.__name__, exc)
            bar.write("   ERROR %s (%s): %s" % (m.name, what, errors[m.key]))
            if args.verbose:
                bar.write(traceback.format_exc())
            return None
        finally:
            bar.update()

    # Warm-up and calibration: size each throughput run to about tput_s seconds.
    # A 2000-message run mostly measures start-up (a new ring queue's pages
    # are touched for the first time: 16384 slots of 2 KiB are 32 MiB), so
    # its rate only sizes a second run of about a quarter of tput_s, whose
    # rate sizes the measured runs.
    n_tput = {}

    def calibrate(m, size, n):
        r = m.run(M.RunConfig(n=n, size=size, cpu=cpu, timeout=30))
        rate = r["rate"] if r["rate"] == r["rate"] else 10_000
        return int(min(max(rate * prof["tput_s"], 2000), 3_000_000))

    for m in mechs:
        est = []
        for size in (64, 1024):
            n = attempt(m, "warm-up", lambda: calibrate(m, size, 2000))
            if n is not None and m.key not in errors:
                n = attempt(m, "calibrate", lambda: calibrate(m, size, max(n // 4, 2000))) or n
            est.append(n or 2000)
        n_tput[m.key] = est

    for rnd in range(prof["rounds"]):
        k = rnd % max(len(mechs), 1)
        order = mechs[k:] + mechs[:k]
        for test in TESTS:
            for m in order:
                if not applies(m, test):
                    continue
                cfg = _run_config(M, test, prof, n_tput[m.key], cpu)
                r = attempt(m, "%s r%d" % (test, rnd + 1), lambda: m.run(cfg))
                if r is None:
                    continue
                runs[m.key][test].append(_figures(test, r))
                if test == "paced" and r.get("latency_cdf"):
                    cdf[m.key] = r["latency_cdf"]
    bar.close()

    # Memory: every mechanism that asks for it (the project modes).
    memory = {}
    for m in mechs:
        if m.memory and m.key not in errors:
            print("   memory check: %s, %d messages" % (m.name, prof["mem_n"]), flush=True)
            try:
                memory[m.key] = M.memory_check(m, prof["mem_n"])
            except Exception as exc:
                memory[m.key] = {"error": "%s: %s" % (exc.__class__.__name__, exc)}

    rows = _summarise(mechs, runs, errors, memory, skipped)
    targets = _targets({r["key"]: r for r in rows})
    section_mechanisms.extra = {"targets": targets, "latency_cdf_ns": cdf, "profile": prof,
                                "producer_cpu": cpu, "raw": runs}
    _print_table(rows, targets, memory)
    charts = _charts(rows, cdf, Path(args.out).parent)
    section_mechanisms.extra["charts"] = [str(c) for c in charts]
    return rows


section_mechanisms.prints_own_table = True


def _summarise(mechs, runs, errors, memory, skipped):
    rows = []
    for m in mechs:
        row = {"key": m.key, "name": m.name, "group": m.group, "gil_free": m.gil_free,
               "rounds": len(runs[m.key]["tput64"])}
        for test in TESTS:
            per = runs[m.key][test]
            if not per:
                continue
            for fig in per[0]:
                row["%s_%s" % (test, fig)] = _median([p.get(fig) for p in per])
        if m.key in errors:
            row["error"] = errors[m.key]
        if m.key in memory:
            row["memory"] = memory[m.key]
        rows.append(row)
    floor = next((r.get("tput64_rate") for r in rows if r["key"] == "floor"), None)
    alts = [r for r in rows if r["group"] == "peer"]
    for r in rows:
        rate = r.get("tput64_rate")
        if rate and floor:
            r["x_floor"] = rate / floor
        others = [a.get("tput64_rate") for a in alts if a["key"] != r["key"] and a.get("tput64_rate")]
        if rate and others:
            r["x_best_alt"] = rate / max(others)
        gil_peers = [a.get("busy_push_p999") for a in alts if not a["gil_free"] and a.get("busy_push_p999")]
        if r.get("busy_push_p999") and gil_peers:
            # how many times below the best GIL-taking alternative
            r["busy_p999_below_gil_alt"] = min(gil_peers) / max(r["busy_push_p999"], 1)
    return rows + skipped


def _targets(by_key):
    """The targets of the main job, for the project modes that exist."""
    def get(key, fig):
        return (by_key.get(key) or {}).get(fig)

    peers = [r for r in by_key.values() if r.get("group") == "peer"]
    gil_alts = [r for r in peers if not r["gil_free"] and r.get("busy_push_p999")]
    free_alts = [r for r in peers if r["gil_free"] and r.get("paced_lat_p99")]
    out = []

    def target(text, key, value, limit, ok):
        if value is None or limit is None:
            out.append({"target": text, "mode": key, "status": "n/a (not measured)"})
        else:
            out.append({"target": text, "mode": key, "value": value, "limit": limit,
                        "status": "met" if ok(value, limit) else "MISSED"})

    for key in ("sync_blocking", "sync_blocking_var"):
        gil = get("gil_callback", "tput64_rate")
        v = get(key, "tput64_rate")
        target("rate >= 0.9x GIL-per-message direct call", key, v / gil if v and gil else None, 0.9,
               lambda a, b: a >= b)
    for key in ("sync_nonblocking", "sync_nonblocking_var", "async_dispatcher", "async_dispatcher_uvloop"):
        s = get("sendto", "tput64_push_p50")
        v = get(key, "tput64_push_p50")
        target("push ns <= 1.3x bare sendto", key, v / s if v and s else None, 1.3, lambda a, b: a <= b)
    for key, peer in (("async_dispatcher", "call_soon"), ("async_dispatcher_uvloop", "call_soon_uvloop")):
        v, c = get(key, "tput64_rate"), get(peer, "tput64_rate")
        target("rate >= 3x call_soon_threadsafe", key, v / c if v and c else None, 3.0, lambda a, b: a >= b)
        s = get("sendto", "tput64_rate")
        if out[-1].get("status") == "MISSED" and s and c:
            # Every stored message costs the producer one wake-up datagram, so
            # the rate cannot pass the bare sendto rate of the same run.
            out[-1]["bound"] = ("one wake-up sendto per message: bare sendto %.0fk msg/s = %.2fx %s, "
                                "this mode reaches %.2fx of it" % (s / 1e3, s / c, peer, v / s))
    for key in ("sync_blocking", "sync_nonblocking", "sync_blocking_var", "sync_nonblocking_var",
                "async_dispatcher", "async_dispatcher_uvloop"):
        v = get(key, "busy_push_p999")
        best = min((r["busy_push_p999"] for r in gil_alts), default=None)
        target("busy p99.9 push >= 100x below GIL-taking alternatives", key,
               best / v if v and best else None, 100.0, lambda a, b: a >= b)
        v = get(key, "paced_lat_p99")
        best = min((r["paced_lat_p99"] for r in free_alts), default=None)
        target("p99 latency at 20k/s <= best GIL-free alternative", key,
               v / best if v and best else None, 1.0, lambda a, b: a <= b)
    v, q = get("async_queue", "tput64_rate"), get("asyncio_queue", "tput64_rate")
    target("AsyncQueue rate vs asyncio.Queue (reported)", "async_queue", v / q if v and q else None, 0.0,
           lambda a, b: True)
    return [t for t in out if t["mode"] in by_key]


def _fmt_ns(v):
    if v is None:
        return "-"
    if v >= 1e6:
        return "%.1fms" % (v / 1e6)
    if v >= 1e3:
        return "%.1fus" % (v / 1e3)
    return "%dns" % v


def _fmt_rate(v):
    if v is None:
        return "-"
    if v >= 1e6:
        return "%.2fM" % (v / 1e6)
    return "%.0fk" % (v / 1e3)


def _fmt_x(v):
    return "-" if v is None else ("%.2fx" % v if v < 100 else "%.0fx" % v)


def _print_table(rows, targets, memory):
    cols = [
        ("mechanism", lambda r: r["name"][:46], 46),
        ("msg/s 64B", lambda r: _fmt_rate(r.get("tput64_rate")), 9),
        ("msg/s 1K", lambda r: _fmt_rate(r.get("tput1k_rate")), 9),
        ("xfloor", lambda r: _fmt_x(r.get("x_floor")), 7),
        ("xbestalt", lambda r: _fmt_x(r.get("x_best_alt")), 8),
        ("push p50", lambda r: _fmt_ns(r.get("tput64_push_p50")), 8),
        ("p99.9", lambda r: _fmt_ns(r.get("tput64_push_p999")), 8),
        ("lat p50", lambda r: _fmt_ns(r.get("paced_lat_p50")), 8),
        ("p99", lambda r: _fmt_ns(r.get("paced_lat_p99")), 8),
        ("p99.9", lambda r: _fmt_ns(r.get("paced_lat_p999")), 8),
        ("busy push p99.9", lambda r: _fmt_ns(r.get("busy_push_p999")), 15),
        ("worst", lambda r: _fmt_ns(r.get("busy_push_worst")), 8),
        ("busy lat p99", lambda r: _fmt_ns(r.get("busy_lat_p99")), 12),
    ]
    line = "  ".join(h.rjust(w) if i else h.ljust(w) for i, (h, _, w) in enumerate(cols))
    print()
    print("Medians over rounds. Throughput: unpaced; push = producer ns per push (64 B, unpaced);")
    print("lat = push-to-callback at 20,000 msg/s; busy = main thread runs Python while the producer")
    print("pushes at 20,000 msg/s. xfloor / xbestalt: 64 B throughput against the floor and the best alternative.")
    print(line)
    print("-" * len(line))
    for r in rows:
        if "skipped" in r:
            print("%s  skipped: %s" % (r["name"][:46].ljust(46), r["skipped"]))
            continue
        print("  ".join(f(r).rjust(w) if i else f(r).ljust(w) for i, (_, f, w) in enumerate(cols)))
        if "error" in r:
            print("%s  ERROR: %s" % ("".ljust(46), r["error"]))
    if targets:
        print("\nTargets:")
        for t in targets:
            val = "" if "value" not in t else " %.3g (limit %.3g)" % (t["value"], t["limit"])
            print("  %-8s %-26s %s%s" % (t["status"], t["mode"], t["target"], val))
            if t.get("bound"):
                print("  %-8s %-26s bound: %s" % ("", "", t["bound"]))
    if memory:
        print("\nMemory (RSS):")
        for key, m in memory.items():
            if "error" in m:
                print("  %-26s ERROR %s" % (key, m["error"]))
            else:
                print("  %-26s %d messages: %.1f MiB -> %.1f MiB, %.3f bytes per message"
                      % (key, m["messages"], m["rss_before"] / 2**20, m["rss_after"] / 2**20,
                         m["growth_per_msg"]))
    else:
        print("\nMemory: no mechanism asks for the memory check yet (project modes set memory = True).")


def _charts(rows, cdf, out_dir):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not available: no charts")
        return []
    out_dir.mkdir(parents=True, exist_ok=True)
    # velder's modes first, then the floor and the sendto baseline, then the
    # alternatives; registration order within each kind.
    kinds = ["project", "floor", "baseline", "peer", "coroutine"]
    rows = sorted((r for r in rows if "skipped" not in r),
                  key=lambda r: kinds.index(r["group"]) if r["group"] in kinds else len(kinds))
    colors = {"project": "#1f77b4", "peer": "#ff7f0e", "floor": "#2ca02c", "baseline": "#7f7f7f",
              "coroutine": "#9467bd"}
    labels = {"project": "velder", "peer": "alternative", "floor": "floor (Python side alone)",
              "baseline": "bare sendto", "coroutine": "coroutine alternative"}
    written = []

    def bars(fname, title, xlabel, series, logx=True):
        # series: list of (label, key, hatch); rows without any value are left out
        shown = [r for r in rows if any(r.get(k) for _, k, _ in series)]
        if not shown:
            return
        fig, ax = plt.subplots(figsize=(11, 0.55 * len(shown) * len(series) / 1.6 + 1.8))
        h = 0.8 / len(series)
        for j, (label, key, hatch) in enumerate(series):
            ys = [i + j * h for i in range(len(shown))]
            vals = [r.get(key) or 0 for r in shown]
            ax.barh(ys, vals, height=h, color=[colors.get(r["group"], "#333") for r in shown],
                    hatch=hatch, edgecolor="black", linewidth=0.4, label=label)
        ax.set_yticks([i + h * (len(series) - 1) / 2 for i in range(len(shown))])
        ax.set_yticklabels([r["name"] for r in shown], fontsize=8)
        for tick, r in zip(ax.get_yticklabels(), shown):
            if r["group"] == "project":
                tick.set_fontweight("bold")
        ax.invert_yaxis()
        if logx:
            ax.set_xscale("log")
        ax.set_xlabel(xlabel)
        ax.set_title(title, fontsize=10)
        ax.grid(axis="x", which="both", alpha=0.3)
        from matplotlib.patches import Patch
        handles = [Patch(facecolor="white", edgecolor="black", hatch=hatch, label=label)
                   for label, _, hatch in series] if len(series) > 1 else []
        handles += [Patch(facecolor=colors[g], label=labels[g]) for g in colors if any(r["group"] == g for r in shown)]
        ax.legend(handles=handles, fontsize=8, loc="best", framealpha=0.9)
        fig.tight_layout()
        path = out_dir / fname
        fig.savefig(path, dpi=110)
        plt.close(fig)
        written.append(path)

    bars("throughput.png", "Delivered messages per second, unpaced (median over rounds; longer is better)",
         "messages per second (log scale)", [("64 B", "tput64_rate", ""), ("1 KiB", "tput1k_rate", "//")])
    bars("latency.png", "Push-to-callback latency at a paced 20,000 msg/s (median over rounds; shorter is better)",
         "nanoseconds (log scale)",
         [("p50", "paced_lat_p50", ""), ("p99", "paced_lat_p99", "//"), ("p99.9", "paced_lat_p999", "xx")])
    bars("busy.png", "Busy interpreter: producer time per push at 20,000 msg/s while Python runs (shorter is better)",
         "nanoseconds per push (log scale)",
         [("push p50", "busy_push_p50", ""), ("push p99.9", "busy_push_p999", "//"),
          ("push worst", "busy_push_worst", "xx")])
    bars("push.png", "Producer time per push, unpaced 64 B (median over rounds; shorter is better)",
         "nanoseconds per push (log scale)", [("p50", "tput64_push_p50", ""), ("p99.9", "tput64_push_p999", "//")])
    if cdf:
        fig, ax = plt.subplots(figsize=(11, 6))
        # velder's modes: solid, thick, one colour each; everything else dashed
        # (dotted for the floor) in a second palette.
        own = plt.get_cmap("tab10").colors
        other = plt.get_cmap("Dark2").colors
        n_own = n_other = 0
        for r in rows:
            qs = cdf.get(r["key"])
            if not qs:
                continue
            if r["group"] == "project":
                style = dict(color=own[n_own % len(own)], linestyle="-", linewidth=2.2)
                n_own += 1
            else:
                style = dict(color=other[n_other % len(other)], linestyle=":" if r["group"] == "floor" else "--",
                             linewidth=1.3)
                n_other += 1
            label = ("velder: " if r["group"] == "project" else "") + r["name"]
            ax.plot([max(q, 1) for q in qs], [i / (len(qs) - 1) for i in range(len(qs))], label=label, **style)
        ax.set_xscale("log")
        ax.set_xlabel("push-to-callback latency, nanoseconds (log scale)")
        ax.set_ylabel("fraction of messages delivered within")
        ax.set_title("Latency CDF at a paced 20,000 msg/s (last round; further left is better)")
        ax.grid(alpha=0.3, which="both")
        ax.legend(fontsize=7)
        fig.tight_layout()
        path = out_dir / "latency_cdf.png"
        fig.savefig(path, dpi=110)
        plt.close(fig)
        written.append(path)
    return written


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


SECTIONS = [("quillet", section_quillet), ("ring", section_ring), ("mechanisms", section_mechanisms)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="short run (~20 s)")
    ap.add_argument("--full", action="store_true", help="long run (more rounds, longer runs, 10M-message memory check)")
    ap.add_argument("--out", default=str(RESULTS / "demo.json"))
    ap.add_argument("--only", default="", help="comma-separated parts of mechanism keys to run")
    ap.add_argument("--sections", default="", help="comma-separated section names to run")
    ap.add_argument("--no-progress", action="store_true", help="no progress bar")
    ap.add_argument("--verbose", action="store_true", help="print tracebacks of failing mechanisms")
    args = ap.parse_args()
    results = {"python": sys.version, "machine": platform.machine(), "cpus": os.cpu_count(),
               "started": time.strftime("%Y-%m-%d %H:%M:%S"), "sections": {}}
    t0 = time.perf_counter()
    for name, fn in SECTIONS:
        if args.sections and name not in args.sections.split(","):
            continue
        print("== %s: %s" % (name, fn.__doc__.strip().splitlines()[0]), flush=True)
        try:
            rows = fn(args)
        except Exception as exc:
            traceback.print_exc()
            rows = [{"error": "%s: %s" % (exc.__class__.__name__, exc)}]
        results["sections"][name] = rows
        extra = getattr(fn, "extra", None)
        if extra:
            results["sections"][name + "_details"] = extra
        if not getattr(fn, "prints_own_table", False):
            for row in rows:
                print("   " + ", ".join("%s=%s" % (k, ("%.4g" % v) if isinstance(v, float) else v)
                                        for k, v in row.items()))
    results["seconds"] = time.perf_counter() - t0
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(json.dumps(results, indent=2, default=str))
    print("\nresults written to %s (charts in %s), %.0f s" % (args.out, Path(args.out).parent, results["seconds"]))


if __name__ == "__main__":
    main()
