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
    sys.path.insert(0, str(ROOT / "tools"))
    import native_build  # builds the native harness against the installed headers
    import velder.quillet as quillet
    harness = native_build.harness()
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
    "default": dict(rounds=5, tput_s=0.2, paced_n=10_000, busy_s=1.0, mem_n=1_000_000),
    "full": dict(rounds=9, tput_s=0.5, paced_n=40_000, busy_s=1.0, mem_n=10_000_000),
}

# Slots of the small ring of the "full" test: the producer outruns the
# receiver, finds the ring full and retries (spin, then sched_yield).
FULL_CAPACITY = 1024

# The busy case once more with a shorter switch interval, for a few of
# velder's modes: with the main thread running Python, a receiver thread
# waits for the GIL about one switch interval (5 ms by default) per
# delivery; a shorter interval shortens that wait and costs the busy
# thread some of its work (both are reported).
SWITCH_INTERVAL_S = 0.0005
SWITCH_INTERVAL_MODES = ("sync_nonblocking_coalesce", "sync_blocking")

TESTS = ("tput64", "tput1k", "full64", "paced", "busy", "busy_si")
TEST_KIND = {"tput64": "throughput", "tput1k": "throughput", "full64": "full", "paced": "paced", "busy": "busy",
             "busy_si": "busy"}


class _PlainProgress:
    """Progress as plain lines, for output that is not a terminal (a log, CI):
    one line when the description changes after at least `every` seconds,
    and one at the end."""

    def __init__(self, total, every=5.0, out=None):
        self.total, self.n, self.every = total, 0, every
        self.out = out or sys.stdout
        self.t0 = self.last = time.perf_counter()
        self.desc = ""

    def _line(self):
        done = self.n / self.total * 100 if self.total else 100.0
        print("progress: %d/%d runs (%3.0f%%), %.0f s%s" % (
            self.n, self.total, done, time.perf_counter() - self.t0, ", " + self.desc if self.desc else ""),
            file=self.out, flush=True)
        self.last = time.perf_counter()

    def update(self, k=1):
        self.n += k
        if time.perf_counter() - self.last >= self.every:
            self._line()

    def set_description_str(self, s):
        self.desc = s.strip()

    def write(self, s):
        print(s, file=self.out, flush=True)

    def close(self):
        self.desc = "done"
        self._line()


class _NoProgress(_PlainProgress):
    def _line(self):
        pass


def _progress(total, quiet):
    """A tqdm bar on a terminal; plain progress lines otherwise."""
    if quiet:
        return _NoProgress(total)
    if sys.stderr.isatty():
        try:
            from tqdm import tqdm
            return tqdm(total=total, unit="run", dynamic_ncols=True, leave=True)
        except ImportError:
            pass
    return _PlainProgress(total)


def _run_config(M, test, prof, n_tput, cpu, time_every=1):
    # Throughput runs time one push in `time_every` (--time-every; the others
    # carry no send time): each timed push costs two clock reads, most of the
    # producer's own cost. Paced and busy runs time every push.
    if test == "tput64":
        return M.RunConfig(n=n_tput[0], size=64, cpu=cpu, timeout=30, time_every=time_every)
    if test == "tput1k":
        return M.RunConfig(n=n_tput[1], size=1024, cpu=cpu, timeout=30, time_every=time_every)
    if test == "full64":
        return M.RunConfig(n=n_tput[0], size=64, cpu=cpu, timeout=60, capacity=FULL_CAPACITY,
                           time_every=time_every)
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
    if TEST_KIND[test] in ("throughput", "full"):
        out = {"rate": r["rate"], "push_p50": push.get("p50"), "push_p999": push.get("p999")}
        if test == "full64":
            out["retries_per_msg"] = r.get("retries_per_msg")
            out["yields_per_msg"] = r.get("yields_per_msg")
        return out
    out = {"push_p50": push.get("p50"), "push_p999": push.get("p999"), "push_worst": r.get("push_worst"),
           "lat_p50": lat.get("p50"), "lat_p99": lat.get("p99"), "lat_p999": lat.get("p999"),
           "lat_max": lat.get("max"), "delivered": r["delivered"]}
    if TEST_KIND[test] == "busy":
        out["work_per_s"] = r.get("work_per_s")
        out["in_window"] = r.get("in_window")
        out["pushed_share"] = r.get("pushed_share")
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
        if test == "busy_si" and m.key not in SWITCH_INTERVAL_MODES:
            return False
        return TEST_KIND[test] in m.tests and m.key not in errors

    def run_one(m, test, cfg):
        if test != "busy_si":
            return m.run(cfg)
        old = sys.getswitchinterval()
        sys.setswitchinterval(SWITCH_INTERVAL_S)
        try:
            return m.run(cfg)
        finally:
            sys.setswitchinterval(old)

    total = (sum(4 for m in mechs if "throughput" in m.tests)
             + sum(applies(m, t) for m in mechs for t in TESTS) * prof["rounds"])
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
        r = m.run(M.RunConfig(n=n, size=size, cpu=cpu, timeout=30, time_every=args.time_every))
        rate = r["rate"] if r["rate"] == r["rate"] else 10_000
        return int(min(max(rate * prof["tput_s"], 2000), 3_000_000))

    for m in mechs:
        if "throughput" not in m.tests:
            n_tput[m.key] = [2000, 2000]
            continue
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
                cfg = _run_config(M, test, prof, n_tput[m.key], cpu, args.time_every)
                r = attempt(m, "%s r%d" % (test, rnd + 1), lambda: run_one(m, test, cfg))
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
    targets = _targets({r["key"]: r for r in rows}, mechs)
    section_mechanisms.extra = {"targets": targets, "latency_cdf_ns": cdf, "profile": prof,
                                "producer_cpu": cpu, "pace_per_s": 1e9 / PACE_NS,
                                "switch_interval_s": {"default": sys.getswitchinterval(), "busy_si": SWITCH_INTERVAL_S},
                                "raw": runs}
    _print_table(rows, targets, memory)
    charts = _charts(rows, cdf, Path(args.out).parent, targets, _run_label(),
                     due=prof["busy_s"] * 1e9 / PACE_NS)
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
    for r in rows:
        # Python work done by the busy thread with the shorter switch
        # interval, against the default interval in the same rounds.
        if r.get("busy_si_work_per_s") and r.get("busy_work_per_s"):
            r["busy_si_work_ratio"] = r["busy_si_work_per_s"] / r["busy_work_per_s"]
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


def _reference(by_key, t):
    """(label, value) of a target's reference figure, or (label, None)."""
    fig = t.ref_figure or t.figure
    if t.ref in ("gil_peers", "gil_free_peers"):
        want_free = t.ref == "gil_free_peers"
        vals = [(r[fig], r["key"]) for r in by_key.values()
                if r.get("group") == "peer" and r.get("gil_free") == want_free and r.get(fig)]
        label = "best GIL-free alternative" if want_free else "best GIL-taking alternative"
        if not vals:
            return label, None
        v, key = min(vals)
        return "%s (%s)" % (label, key), v
    return t.ref, (by_key.get(t.ref) or {}).get(fig)


def _threshold(t, ref_value):
    """The target's limit in the units of its figure (for chart lines)."""
    if not t.ref:
        return t.limit
    if ref_value is None:
        return None
    return ref_value / t.limit if t.below else ref_value * t.limit


def _targets(by_key, mechs):
    """Every target of every mode that ran: its value, limit and status."""
    out = []
    for m in mechs:
        for t in m.targets:
            mine = (by_key.get(m.key) or {}).get(t.figure)
            ref_label, ref = _reference(by_key, t) if t.ref else ("", None)
            if not t.ref:
                value = mine
            elif mine and ref:
                value = ref / mine if t.below else mine / ref
            else:
                value = None
            entry = {"target": t.text, "mode": m.key, "figure": t.figure, "reference": ref_label,
                     "aim": t.aim, "threshold": _threshold(t, ref)}
            if value is None:
                entry["status"] = "n/a"
            else:
                ok = value >= t.limit if t.at_least else value <= t.limit
                entry.update(value=value, limit=t.limit,
                             status=("aim met" if ok else "aim open") if t.aim else ("met" if ok else "MISSED"))
            out.append(entry)
    return out


def _run_label():
    """One line naming what produced the figures (for charts and the table)."""
    info = _run_info()
    return "velder %s, git %s%s, %s %s, %s" % (
        info["velder_version"], (info["git_commit"] or "unknown")[:10], " (modified)" if info["git_dirty"] else "",
        info["python_implementation"], info["python_version"], info["started"])


_RUN_INFO = {}


def _run_info():
    """Interpreter, velder's version (package metadata) and the git commit."""
    if _RUN_INFO:
        return _RUN_INFO
    try:
        from importlib.metadata import PackageNotFoundError, version
        try:
            velder_version = version("velder")
        except PackageNotFoundError:
            velder_version = "not installed"
    except ImportError:
        velder_version = "unknown"

    def git(*argv):
        try:
            r = subprocess.run(["git", "-C", str(ROOT)] + list(argv), capture_output=True, text=True, timeout=10)
        except (OSError, subprocess.SubprocessError):
            return None
        return r.stdout.strip() if r.returncode == 0 else None

    commit = git("rev-parse", "HEAD")
    status = git("status", "--porcelain", "--untracked-files=no")
    _RUN_INFO.update(
        python=sys.version, python_version=platform.python_version(),
        python_implementation=platform.python_implementation(), python_executable=sys.executable,
        velder_version=velder_version, git_commit=commit, git_branch=git("rev-parse", "--abbrev-ref", "HEAD"),
        git_dirty=bool(status), started=time.strftime("%Y-%m-%d %H:%M:%S"),
        machine=platform.machine(), cpu_model=_cpu_model(), cpus=os.cpu_count())
    return _RUN_INFO


def _cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or None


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


def _fmt_pct(v):
    return "-" if v is None else "%.1f%%" % (v * 100)


def _fmt_x(v):
    return "-" if v is None else ("%.2fx" % v if v < 100 else "%.0fx" % v)


def _print_table(rows, targets, memory):
    # The first column is as wide as the longest name: names that differ
    # only at their end stay apart.
    width = max([len("mechanism")] + [len(r["name"]) for r in rows])
    cols = [
        ("mechanism", lambda r: r["name"], width),
        ("msg/s 64B", lambda r: _fmt_rate(r.get("tput64_rate")), 9),
        ("msg/s 1K", lambda r: _fmt_rate(r.get("tput1k_rate")), 9),
        ("xfloor", lambda r: _fmt_x(r.get("x_floor")), 7),
        ("xbestalt", lambda r: _fmt_x(r.get("x_best_alt")), 8),
        ("push p50", lambda r: _fmt_ns(r.get("tput64_push_p50")), 8),
        ("p99.9", lambda r: _fmt_ns(r.get("tput64_push_p999")), 8),
        ("lat p50", lambda r: _fmt_ns(r.get("paced_lat_p50")), 8),
        ("p99", lambda r: _fmt_ns(r.get("paced_lat_p99")), 8),
        ("p99.9", lambda r: _fmt_ns(r.get("paced_lat_p999")), 8),
        ("full msg/s", lambda r: _fmt_rate(r.get("full64_rate")), 10),
        ("busy push p99.9", lambda r: _fmt_ns(r.get("busy_push_p999")), 15),
        ("worst", lambda r: _fmt_ns(r.get("busy_push_worst")), 8),
        ("in window", lambda r: _fmt_pct(r.get("busy_in_window")), 9),
        ("busy lat p50", lambda r: _fmt_ns(r.get("busy_lat_p50")), 12),
        ("p99", lambda r: _fmt_ns(r.get("busy_lat_p99")), 8),
    ]
    line = "  ".join(h.rjust(w) if i else h.ljust(w) for i, (h, _, w) in enumerate(cols))
    print()
    print("Medians over rounds. Throughput: unpaced; push = producer ns per push (64 B, unpaced);")
    print("lat = push-to-callback at 20,000 msg/s; full = 64 B unpaced into a ring of %d slots, the producer"
          % FULL_CAPACITY)
    print("retrying (spin, then sched_yield) when it is full; busy = main thread (or the loop) runs Python while")
    print("the producer pushes at 20,000 msg/s: push time, share delivered within that window, delivery latency.")
    print("xfloor / xbestalt: 64 B throughput against the floor and the best alternative.")
    print(line)
    print("-" * len(line))
    for r in rows:
        if "skipped" in r:
            print("%s  skipped: %s" % (r["name"].ljust(width), r["skipped"]))
            continue
        print("  ".join(f(r).rjust(w) if i else f(r).ljust(w) for i, (_, f, w) in enumerate(cols)))
        if "error" in r:
            print("%s  ERROR: %s" % ("".ljust(width), r["error"]))
    if targets:
        print("\nTargets (value against limit; aims are reported, not required):")
        for t in targets:
            val = "" if "value" not in t else " %.3g (limit %.3g)" % (t["value"], t["limit"])
            ref = " [vs %s]" % t["reference"] if t.get("reference") else ""
            print("  %-8s %-30s %s%s%s" % (t["status"], t["mode"], t["target"], val, ref))
    si = [r for r in rows if r.get("busy_si_lat_p50") is not None]
    if si:
        print("\nBusy interpreter, switch interval %.1f ms instead of %.1f ms (same rounds):"
              % (SWITCH_INTERVAL_S * 1e3, sys.getswitchinterval() * 1e3))
        for r in si:
            print("  %-50s lat p50/p99 %s/%s -> %s/%s, Python work %s of the default interval's"
                  % (r["name"], _fmt_ns(r.get("busy_lat_p50")), _fmt_ns(r.get("busy_lat_p99")),
                     _fmt_ns(r.get("busy_si_lat_p50")), _fmt_ns(r.get("busy_si_lat_p99")),
                     _fmt_pct(r.get("busy_si_work_ratio"))))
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


def _charts(rows, cdf, out_dir, targets=(), label="", due=None):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.lines import Line2D
        from matplotlib.patches import Patch
    except ImportError:
        print("matplotlib not available: no charts")
        return []
    out_dir.mkdir(parents=True, exist_ok=True)
    # velder's modes first, then the floor and the baselines, then the
    # alternatives; registration order within each kind.
    kinds = ["project", "floor", "baseline", "peer", "coroutine"]
    rows = sorted((r for r in rows if "skipped" not in r),
                  key=lambda r: kinds.index(r["group"]) if r["group"] in kinds else len(kinds))
    colors = {"project": "#1f77b4", "peer": "#ff7f0e", "floor": "#2ca02c", "baseline": "#7f7f7f",
              "coroutine": "#9467bd"}
    labels = {"project": "velder", "peer": "alternative", "floor": "floor (Python side alone)",
              "baseline": "baseline (no delivery)", "coroutine": "coroutine alternative"}
    markers = ["v", "^", "D", "s", "P", "X", "o", "*", "<", ">"]
    written = []

    def finish(fig, fname, bottom=0.0):
        # bottom: inches kept free below the axes (for a legend there)
        if label:
            fig.text(0.005, 0.003, label, fontsize=7, color="#555555", ha="left", va="bottom")
        fig.tight_layout(rect=(0, min(0.02 + bottom / fig.get_figheight(), 0.6), 1, 1))
        path = out_dir / fname
        fig.savefig(path, dpi=100, bbox_inches="tight", pad_inches=0.1)
        plt.close(fig)
        written.append(path)

    def bars(fname, title, xlabel, series, fmt, logx=True, xmax=None):
        """One panel per figure in `series` ((panel title, row key)), side by
        side with the rows' names once on the left; a row is shown when it
        has any of the figures (a zero is a zero bar, with its label). Each
        target on these figures is a marker on its mode's row at the
        target's limit."""
        shown = [r for r in rows if any(r.get(k) is not None for _, k in series)]
        if not shown:
            return
        pos = {r["key"]: i for i, r in enumerate(shown)}
        # the targets on this chart, one marker shape per target text
        marks, kinds_of = [], {}
        for t in targets:
            if t.get("figure") in {k for _, k in series} and t.get("threshold") and t["mode"] in pos:
                if t["target"] not in kinds_of:
                    kinds_of[t["target"]] = (markers[len(kinds_of) % len(markers)], bool(t.get("aim")))
                marks.append(t)
        fig, axes = plt.subplots(1, len(series), sharey=True, squeeze=False,
                                 figsize=(4.6 + 3.4 * len(series), 0.24 * len(shown) + 1.3))
        axes = axes[0]
        ys = list(range(len(shown)))
        for ax, (panel, key) in zip(axes, series):
            vals = [r.get(key) for r in shown]
            thr = [t["threshold"] for t in marks if t["figure"] == key]
            ax.barh(ys, [v or 0 for v in vals], height=0.7, color=[colors.get(r["group"], "#333") for r in shown],
                    edgecolor="black", linewidth=0.4)
            known = [v for v in vals if v] + thr
            if logx:
                ax.set_xscale("log")
                lo = min(known) / 2 if known else 1
                ax.set_xlim(lo, (max(known) if known else 10) * 6)
            else:
                ax.set_xlim(0, xmax or (max(known) if known else 1) * 1.2)
            left = ax.get_xlim()[0]
            for y, v, r in zip(ys, vals, shown):
                if v is not None:
                    # right of the bar and of the row's target markers
                    at = max([v, left] + [t["threshold"] for t in marks if t["figure"] == key and t["mode"] == r["key"]])
                    ax.annotate(fmt(v), (at, y), xytext=(5, 0), textcoords="offset points", va="center",
                                fontsize=6.5)
            for t in marks:
                if t["figure"] == key:
                    shape, aim = kinds_of[t["target"]]
                    ax.plot([t["threshold"]], [pos[t["mode"]]], linestyle="none", marker=shape, markersize=6,
                            markeredgecolor="#c00000", markerfacecolor="white" if aim else "#c00000", zorder=5)
            ax.set_title(panel, fontsize=8.5)
            ax.set_xlabel(xlabel, fontsize=8)
            ax.tick_params(axis="x", labelsize=7)
            ax.grid(axis="x", which="major", alpha=0.3)
            ax.set_axisbelow(True)
        axes[0].set_yticks(ys)
        axes[0].set_yticklabels([r["name"] for r in shown], fontsize=7.5)
        for tick, r in zip(axes[0].get_yticklabels(), shown):
            if r["group"] == "project":
                tick.set_fontweight("bold")
        axes[0].set_ylim(len(shown) - 0.5, -0.5)
        fig.suptitle(title, fontsize=10)
        handles = [Patch(facecolor=colors[g], edgecolor="black", linewidth=0.4, label=labels[g])
                   for g in colors if any(r["group"] == g for r in shown)]
        for text, (shape, aim) in kinds_of.items():
            handles.append(Line2D([], [], linestyle="none", marker=shape, markersize=6, markeredgecolor="#c00000",
                                  markerfacecolor="white" if aim else "#c00000",
                                  label=("aim: " if aim else "target: ") + text))
        # Below the panels, so that it never hides a bar.
        ncol = 2
        bottom = 0.16 * ((len(handles) + ncol - 1) // ncol) + 0.15
        fig.set_figheight(fig.get_figheight() + bottom)
        fig.legend(handles=handles, fontsize=7, loc="lower center", ncol=ncol, framealpha=0.9,
                   bbox_to_anchor=(0.5, 0.15 / fig.get_figheight()))
        finish(fig, fname, bottom)

    # The busy-interpreter charts come first: they show what velder is for.
    due_text = ("the %s messages due" % format(int(due), ",")) if due else "the messages due"
    bars("busy_window.png", "Busy interpreter: share of %s (20,000 msg/s while Python runs) "
         "delivered while the producer ran (longer is better)" % due_text, "share of the messages due",
         [("delivered while the producer ran", "busy_in_window"),
          ("pushed by the producer in its window", "busy_pushed_share")], _fmt_pct, logx=False, xmax=1.15)
    bars("busy_latency.png", "Busy interpreter: push-to-callback latency at 20,000 msg/s while Python runs "
         "(shorter is better)", "nanoseconds (log scale)",
         [("p50", "busy_lat_p50"), ("p99", "busy_lat_p99")], _fmt_ns)
    bars("busy.png", "Busy interpreter: producer time per push at 20,000 msg/s while Python runs (shorter is better)",
         "nanoseconds per push (log scale)",
         [("push p50", "busy_push_p50"), ("push p99.9", "busy_push_p999"), ("push worst", "busy_push_worst")],
         _fmt_ns)
    bars("throughput.png", "Delivered messages per second, unpaced (median over rounds; longer is better)",
         "messages per second (log scale)",
         [("64 B", "tput64_rate"), ("1 KiB", "tput1k_rate"),
          ("64 B, ring of %d slots, producer retries when full" % FULL_CAPACITY, "full64_rate")], _fmt_rate)
    bars("latency.png", "Push-to-callback latency at a paced 20,000 msg/s (median over rounds; shorter is better)",
         "nanoseconds (log scale)",
         [("p50", "paced_lat_p50"), ("p99", "paced_lat_p99"), ("p99.9", "paced_lat_p999")], _fmt_ns)
    bars("push.png", "Producer time per push, unpaced 64 B (median over rounds; shorter is better)",
         "nanoseconds per push (log scale)", [("p50", "tput64_push_p50"), ("p99.9", "tput64_push_p999")], _fmt_ns)
    if cdf:
        fig, ax = plt.subplots(figsize=(10, 6.5))
        # Every curve has its own pair of colour and line style: velder's
        # modes thick, solid (then dash-dotted once the colours repeat);
        # everything else thin, dashed (then dotted), in a second palette.
        own = plt.get_cmap("tab10").colors
        other = plt.get_cmap("Dark2").colors
        n_own = n_other = 0
        for r in rows:
            qs = cdf.get(r["key"])
            if not qs:
                continue
            if r["group"] == "project":
                style = dict(color=own[n_own % len(own)], linestyle="-" if n_own < len(own) else "-.",
                             linewidth=2.0)
                n_own += 1
            else:
                style = dict(color=other[n_other % len(other)], linestyle="--" if n_other < len(other) else ":",
                             linewidth=1.4)
                n_other += 1
            curve = ("velder: " if r["group"] == "project" else "") + r["name"]
            ax.plot([max(q, 1) for q in qs], [i / (len(qs) - 1) for i in range(len(qs))], label=curve, **style)
        ax.set_xscale("log")
        ax.set_xlabel("push-to-callback latency, nanoseconds (log scale)")
        ax.set_ylabel("fraction of messages delivered within")
        ax.set_title("Latency CDF at a paced 20,000 msg/s (last round; further left is better)", fontsize=10)
        ax.grid(alpha=0.3, which="both")
        # Outside the plot, to its right: the legend hides no curve.
        ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0, handlelength=4)
        finish(fig, "latency_cdf.png")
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
    small = data.get("default_ring_64") or {}
    for name, rate in small.items():
        rows.append({"mechanism": "default ring, 64 B: " + name, "msg_per_s": rate})
    rows.append({"mechanism": "parked pop wake-up", "p50_ns": data["wake_p50_ns"],
                 "bare_futex_p50_ns": data["futex_p50_ns"],
                 "ratio": data["wake_p50_ns"] / data["futex_p50_ns"]})
    return rows


def section_counters(args):
    """The counters of one run: a native producer into a batch-delivering SyncDispatcher."""
    import mechanisms as M
    from velder.utils.tidewire import SyncDispatcher

    got = []
    n = 50_000 if args.quick else 500_000
    d = SyncDispatcher(got.extend, batch=True, coalesce=True, capacity=4096, detach=False)
    d.setup()
    try:
        prod = M.native().Producer(M.native().sync_push_fn(d), d, n, size=64, record=False, spin=64)
        prod.start()  # a thread of its own, without the GIL
        prod.join()
        drained = d.drain(30.0)
    finally:
        d.close()
    stats = d.stats()
    print("   counters after %d pushes of 64 B (batch=True, coalesce=True, 4096 slots), drained=%s:" % (n, drained))
    for key, value in stats.items():
        print("     %-18s %d" % (key, value))
    return [dict(mechanism="SyncDispatcher batch=True, coalesce=True", drained=drained, **stats)]


section_counters.prints_own_table = True

SECTIONS = [("quillet", section_quillet), ("ring", section_ring), ("mechanisms", section_mechanisms),
            ("counters", section_counters)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="short run (about a minute)")
    ap.add_argument("--full", action="store_true", help="long run (more rounds, longer runs, 10M-message memory check)")
    ap.add_argument("--out", default=str(RESULTS / "demo.json"))
    ap.add_argument("--only", default="", help="comma-separated parts of mechanism keys to run")
    ap.add_argument("--sections", default="", help="comma-separated section names to run")
    ap.add_argument("--no-progress", action="store_true", help="no progress bar")
    ap.add_argument("--time-every", type=int, default=1, metavar="N",
                    help="throughput runs time one push in N (default 1: every push)")
    ap.add_argument("--verbose", action="store_true", help="print tracebacks of failing mechanisms")
    ap.add_argument("--publish", action="store_true",
                    help="after the run, keep its figures in docs/results/main-job.json and rewrite the figures "
                         "of README.md and docs/ from them (make figures)")
    args = ap.parse_args()
    if args.publish and (args.quick or args.full or args.only or args.sections):
        # the pages describe the default run
        ap.error("--publish takes a whole default run: no --quick, --full, --only or --sections")
    results = dict(_run_info())
    results["sections"] = {}
    print("velder main job: " + _run_label(), flush=True)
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
    if args.publish:
        import doc_figures
        changed = doc_figures.publish(results)
        print("figures kept in %s; rewrote %s" % (doc_figures.FIGURES.relative_to(ROOT),
                                                 ", ".join(str(p.relative_to(ROOT)) for p in changed) or "nothing"))


if __name__ == "__main__":
    main()
