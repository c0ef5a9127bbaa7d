"""The main job's figures in README.md and docs/: one results file, one renderer.

docs/results/main-job.json holds the figures of one main-job run (its
commit, date, machine and profile with them). Every figure the README and
the docs quote sits in a marked block

    <!-- figures:NAME -->...<!-- /figures -->

whose content is what RENDERERS[NAME] makes from that file. `make figures`
(bench/demo.py --publish) runs the main job, rewrites the file and every
block; tests/test_doc_figures.py fails when a block differs from what this
module renders from the checked-in file. Change the words of a table here,
not in the page: the next publish would overwrite them.

    python bench/doc_figures.py                       rewrite the blocks from the checked-in file
    python bench/doc_figures.py --from results/demo.json   take that run's figures first
    python bench/doc_figures.py --check               list stale blocks, exit 1 if any
"""

import argparse
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FIGURES = ROOT / "docs" / "results" / "main-job.json"
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").rglob("*.md"))
BLOCK = re.compile(r"<!-- figures:([a-z0-9-]+) -->(.*?)<!-- /figures -->", re.S)

# What a run records about itself, kept with its figures.
RUN_KEYS = ("git_commit", "git_branch", "git_dirty", "started", "machine", "cpu_model", "cpus",
            "python_implementation", "python_version", "velder_version", "seconds")


# ------------------------------------------------------------ the results file

def extract(demo):
    """The part of a demo.json that the docs quote: the run's description,
    the summary row of every mechanism, the targets and the busy case's
    parameters (no per-round figures, no latency curves)."""
    sections = demo.get("sections") or {}
    details = sections.get("mechanisms_details") or {}
    rows = []
    for row in sections.get("mechanisms") or []:
        row = dict(row)
        if isinstance(row.get("memory"), dict):
            row["memory"] = {k: v for k, v in row["memory"].items() if k != "rss_samples"}
        rows.append(row)
    if not rows:
        raise ValueError("the run has no mechanisms section")
    return {
        "run": {k: demo.get(k) for k in RUN_KEYS},
        "profile": details.get("profile"),
        "pace_per_s": details.get("pace_per_s"),
        "switch_interval_s": details.get("switch_interval_s"),
        "rows": rows,
        "targets": details.get("targets") or [],
    }


def load(path=FIGURES):
    return json.loads(Path(path).read_text())


def save(data, path=FIGURES):
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text(json.dumps(data, indent=1, sort_keys=True, default=str) + "\n")


# ------------------------------------------------------------------ formatting

def ns(v):
    if v is None:
        return "-"
    if v >= 1e6:
        return "%.0f ms" % (v / 1e6) if v >= 100e6 else "%.1f ms" % (v / 1e6)
    if v >= 1e3:
        return "%.0f us" % (v / 1e3) if v >= 100e3 else "%.1f us" % (v / 1e3)
    return "%d ns" % round(v)


def rate(v):
    if v is None:
        return "-"
    return "%.2fM" % (v / 1e6) if v >= 1e6 else "%.0fk" % (v / 1e3)


def pct(v):
    if v is None:
        return "-"
    return "100%" if v >= 0.9995 else "%.1f%%" % (v * 100)


def times(v):
    return "-" if v is None else "%.2fx" % v


def span(values, fmt):
    """'a to b' (or 'a') over the values that exist, formatted."""
    vals = sorted(v for v in values if v is not None)
    if not vals:
        return "-"
    lo, hi = fmt(vals[0]), fmt(vals[-1])
    if lo == hi:
        return lo
    # "29 us to 70 us" reads better as "29 to 70 us"
    lo_num, _, lo_unit = lo.partition(" ")
    hi_num, _, hi_unit = hi.partition(" ")
    if lo_unit and lo_unit == hi_unit:
        return "%s to %s %s" % (lo_num, hi_num, hi_unit)
    if lo.endswith("%") and hi.endswith("%"):
        return "%s to %s" % (lo[:-1], hi)
    return "%s to %s" % (lo, hi)


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


# ------------------------------------------------------------------ renderers

def _by_key(data):
    return {r["key"]: r for r in data["rows"] if "key" in r}


def _get(data, key, figure):
    return (_by_key(data).get(key) or {}).get(figure)


def _project(data):
    return [r for r in data["rows"] if r.get("group") == "project" and "skipped" not in r]


def _busy_modes(data):
    return [r for r in _project(data) if r.get("busy_push_p999") is not None]


def run_sentence(data):
    run = data["run"]
    commit = (run.get("git_commit") or "unknown")[:10] + (" with local changes" if run.get("git_dirty") else "")
    machine = "%s CPUs, %s" % (run.get("cpus"), run.get("cpu_model") or run.get("machine"))
    return ("commit %s, %s, %s %s, %s, %s profile, %.0f s" % (
        commit, (run.get("started") or "")[:10], run.get("python_implementation"), run.get("python_version"),
        machine, _profile_name(data), run.get("seconds") or 0))


def _profile_name(data):
    prof = data.get("profile") or {}
    return {5: "default", 2: "quick", 9: "full"}.get(prof.get("rounds"), "custom")


def r_run(data):
    return run_sentence(data)


def r_seconds(data):
    return "%.0f s" % (data["run"].get("seconds") or 0)


def r_push_coalesced(data):
    rows = [r for r in _project(data) if "coalesce" in r["key"] and r.get("tput64_push_p50") is not None]
    return span([r["tput64_push_p50"] for r in rows], ns)


def r_readme_busy(data):
    modes = _busy_modes(data)
    rows = [["velder, any mode", span([r.get("busy_push_p999") for r in modes], ns),
             span([r.get("busy_in_window") for r in modes], pct)]]
    for key, name in (("gil_callback", "a native thread taking the GIL for each message"),
                      ("call_soon", "`loop.call_soon_threadsafe` (asyncio)"),
                      ("simple_queue", "`queue.SimpleQueue` and a Python consumer thread"),
                      ("zmq", "pyzmq inproc PUSH/PULL")):
        if _get(data, key, "busy_push_p999") is None:
            continue
        delivered = pct(_get(data, key, "busy_in_window"))
        rows.append([name, ns(_get(data, key, "busy_push_p999")),
                     "%s (delivery p99 %s)" % (delivered, ns(_get(data, key, "busy_lat_p99")))])
    return "\n" + table(["how the messages reach Python", "producer's push, p99.9",
                         "delivered while it ran (of the %s due)" % format(_due(data), ",")], rows) + "\n"


def _due(data):
    prof = data.get("profile") or {}
    return int(round((data.get("pace_per_s") or 20000) * prof.get("busy_s", 1.0)))


# (key, mode cell, choose-it-when of the README, of docs/modes.md (None: not there))
MODES = [
    ("sync_nonblocking_coalesce", "`SyncDispatcher(cb, coalesce=True)`",
     "a plain function on a thread of velder's: **most programs**",
     "a plain function should get the messages, on a thread of velder's: **most programs**"),
    ("sync_nonblocking_coalesce_batch", "`SyncDispatcher(cb, coalesce=True, batch=True)`",
     "the callback can take a `list` of messages (`cb = received.extend`)",
     "the callback takes a `list` of the messages of one burst ([Batches](batches-and-counters.md))"),
    ("sync_blocking", "`SyncDispatcher(cb, nonblocking=False)`",
     "no socket; a full ring makes the producer wait (`block_on_full=True`)",
     "the same without a socket; a full ring should make the producer wait (`block_on_full=True`)"),
    ("sync_nonblocking", "`SyncDispatcher(cb)` (default)", "something counts one datagram per message",
     "something counts one datagram per message on the socket"),
    ("sync_nonblocking_var_coalesce", "`SyncDispatcher(cb, variable_size=True, coalesce=True)`", None,
     "messages of very different lengths, packed densely"),
    ("async_dispatcher_coalesce", "`AsyncDispatcher(cb, coalesce=True)`",
     "an asyncio program: `async def cb`, awaited in order",
     "an asyncio program: `async def cb` awaited on the loop, in order"),
    ("async_dispatcher", "`AsyncDispatcher(cb)` (default)", "on a loop, and something counts the datagrams",
     "on a loop, and something counts the datagrams"),
    ("async_queue", "`AsyncQueue()`", "coroutines to coroutines, no native code",
     "coroutines pass bytes to coroutines; no native code"),
]
# the figure beside a mode's rate: (its key, how it is named)
BESIDE = {"async_dispatcher_coalesce": ("async_dispatcher_uvloop_coalesce", "uvloop"),
          "async_dispatcher": ("async_dispatcher_uvloop", "uvloop"),
          "async_queue": ("asyncio_queue", "asyncio.Queue")}


def _mode_rate(data, key):
    r = _by_key(data).get(key) or {}
    out = rate(r.get("tput64_rate"))
    if key in BESIDE:
        other, what = BESIDE[key]
        if _get(data, other, "tput64_rate") is not None:
            out += " (%s %s)" % (what, rate(_get(data, other, "tput64_rate")))
    elif key.endswith("_batch") and r.get("x_floor") is not None:
        single = _get(data, key[:-len("_batch")], "tput64_rate")
        out += " (%s the floor; per message %s)" % (times(r["x_floor"]), rate(single))
    return out


def _mode_table(data, column):
    rows = []
    for entry in MODES:
        key, cell, when = entry[0], entry[1], entry[column]
        if when is None or key not in _by_key(data):
            continue
        r = _by_key(data)[key]
        lat = "-" if r.get("paced_lat_p50") is None else "%s / %s" % (ns(r["paced_lat_p50"]), ns(r["paced_lat_p99"]))
        busy = "-" if r.get("busy_push_p999") is None else "%s, %s" % (ns(r["busy_push_p999"]),
                                                                        pct(r.get("busy_in_window")))
        rows.append([cell, when, _mode_rate(data, key), lat, busy])
    return "\n" + table(["mode", "choose it when", "msg/s", "latency p50 / p99", "busy: push p99.9, delivered"],
                        rows) + "\n"


def r_readme_modes(data):
    return _mode_table(data, 2)


def r_modes(data):
    return _mode_table(data, 3)


def r_modes_compare(data):
    g = _by_key(data)
    parts = ["For comparison, in the same run: a native thread that takes the GIL and calls the callback for "
             "each message delivers %s msg/s, but its push p99.9 while Python is busy is %s (velder's: %s)"
             % (rate(_get(data, "gil_callback", "tput64_rate")), ns(_get(data, "gil_callback", "busy_push_p999")),
                span([r.get("busy_push_p999") for r in _busy_modes(data)], ns))]
    if "call_soon" in g:
        parts.append("asyncio's `loop.call_soon_threadsafe` %s msg/s, and while Python was busy %s of the "
                     "messages due arrived while the producer ran (busy push p99.9 %s)"
                     % (rate(_get(data, "call_soon", "tput64_rate")), pct(_get(data, "call_soon", "busy_in_window")),
                        ns(_get(data, "call_soon", "busy_push_p999"))))
    if "zmq" in g:
        parts.append("pyzmq inproc PUSH/PULL %s msg/s, but %s delivered while the producer ran, with a busy "
                     "delivery p99 of %s" % (rate(_get(data, "zmq", "tput64_rate")), pct(_get(data, "zmq", "busy_in_window")),
                                             ns(_get(data, "zmq", "busy_lat_p99"))))
    return "\n" + _wrap("; ".join(parts) + ".") + "\n"


def _wrap(text, width=76):
    import textwrap
    return "\n".join(textwrap.wrap(text, width, break_on_hyphens=False))


def _switched(data):
    return [r for r in _project(data) if r.get("busy_si_lat_p50") is not None]


def _interval(data, which):
    v = (data.get("switch_interval_s") or {}).get(which)
    return "-" if v is None else ("%g ms" % (v * 1e3))


def r_switch_interval(data):
    rows = []
    for r in _switched(data):
        rows.append([r["name"], "%s / %s" % (ns(r.get("busy_lat_p50")), ns(r.get("busy_lat_p99"))),
                     "%s / %s" % (ns(r.get("busy_si_lat_p50")), ns(r.get("busy_si_lat_p99"))),
                     "-" if r.get("busy_si_work_ratio") is None else "%.1f%%" % (r["busy_si_work_ratio"] * 100)])
    return "\n" + table(["mode", "busy delivery p50 / p99, switch interval %s" % _interval(data, "default"),
                         "with `sys.setswitchinterval(%g)`" % (data.get("switch_interval_s") or {}).get("busy_si", 0),
                         "Python work done, against the default"], rows) + "\n"


def pair(a, b):
    """'2.6 / 6.0 ms' (one unit when both have it), else 'a / b'."""
    a_num, _, a_unit = ns(a).partition(" ")
    b_num, _, b_unit = ns(b).partition(" ")
    if a_unit and a_unit == b_unit:
        return "%s / %s %s" % (a_num, b_num, a_unit)
    return "%s / %s" % (ns(a), ns(b))


def r_switch_summary(data):
    # the mode most programs use, else the first one measured
    rows = sorted(_switched(data), key=lambda r: r["key"] != "sync_nonblocking_coalesce")
    if not rows:
        return "-"
    r = rows[0]
    ratio = r.get("busy_si_work_ratio")
    work = "-" if ratio is None else ("%.1f%% less Python work" % ((1 - ratio) * 100) if ratio < 1
                                      else "no less Python work")
    return ("with `%s` busy delivery p50 / p99 was %s at the default switch interval of %s and %s with "
            "`sys.setswitchinterval(%g)`, for %s" % (
                next((m[1].strip("`") for m in MODES if m[0] == r["key"]), r["name"]),
                pair(r.get("busy_lat_p50"), r.get("busy_lat_p99")), _interval(data, "default"),
                pair(r.get("busy_si_lat_p50"), r.get("busy_si_lat_p99")),
                (data.get("switch_interval_s") or {}).get("busy_si", 0), work))


def _table_order(r):
    # velder's modes (SyncDispatcher, AsyncDispatcher, AsyncQueue), then
    # the coroutine peers, the floor, the baselines and the alternatives
    order = ["project", "coroutine", "floor", "baseline", "peer"]
    family = next((i for i, p in enumerate(("SyncDispatcher", "AsyncDispatcher")) if r["name"].startswith(p)), 2)
    return (order.index(r.get("group")) if r.get("group") in order else len(order), family)


def r_performance_table(data):
    rows = sorted((r for r in data["rows"] if "skipped" not in r), key=_table_order)
    out = []
    for r in rows:
        out.append([r["name"], rate(r.get("tput64_rate")), rate(r.get("tput1k_rate")), rate(r.get("full64_rate")),
                    ns(r.get("tput64_push_p50")), ns(r.get("paced_lat_p99")), ns(r.get("busy_push_p999")),
                    pct(r.get("busy_in_window")), ns(r.get("busy_lat_p99"))])
    skipped = [r["name"] for r in data["rows"] if "skipped" in r]
    text = table(["mechanism", "msg/s 64 B", "msg/s 1 KiB", "full ring, retrying", "push p50", "lat p99 @20k/s",
                  "busy: push p99.9", "busy: in window", "busy lat p99"], out)
    if skipped:
        text += "\n\nSkipped (not installed): %s." % ", ".join(skipped)
    return "\n" + text + "\n"


def r_performance_targets(data):
    names = {r["key"]: r["name"] for r in data["rows"] if "key" in r}
    count = {}
    for t in data["targets"]:
        count[t["status"]] = count.get(t["status"], 0) + 1
    head = "Targets in that run: %d met, %d missed" % (count.get("met", 0), count.get("MISSED", 0))
    if count.get("aim met") or count.get("aim open"):
        head += "; aims: %d met, %d open" % (count.get("aim met", 0), count.get("aim open", 0))
    if count.get("n/a"):
        head += "; %d without a value (a reference did not run)" % count["n/a"]
    # those not met, one line per target: its limit and each mode's value
    open_ = {}
    for t in data["targets"]:
        if t["status"] in ("MISSED", "aim open"):
            open_.setdefault((t["target"], bool(t.get("aim"))), []).append(t)
    if not open_:
        return "\n" + head + ".\n"
    lines = [head + ". Not met (limit; each mode's value):", ""]
    for (text, aim), ts in open_.items():
        ref = ts[0].get("reference") or ""
        for key, name in names.items():
            ref = name if ref == key else ref.replace("(%s)" % key, "(%s)" % name)
        lines.append("- %s%s (limit %s%s): %s" % (
            "aim: " if aim else "", text, _target_value(ts[0], ts[0]["limit"]), ", against " + ref if ref else "",
            "; ".join("%s %s" % (names.get(t["mode"], t["mode"]), _target_value(t)) for t in ts)))
    return "\n" + "\n".join(lines) + "\n"


def _target_value(t, v=None):
    v = t.get("value") if v is None else v
    if v is None:
        return "-"
    if not t.get("reference"):
        if t["figure"].endswith("in_window"):
            return pct(v)
        if "_lat_" in t["figure"] or "_push_" in t["figure"]:
            return ns(v)
        return "%.3g" % v
    return "%.2fx" % v


RENDERERS = {
    "run": r_run,
    "seconds": r_seconds,
    "push-coalesced": r_push_coalesced,
    "readme-busy": r_readme_busy,
    "readme-modes": r_readme_modes,
    "modes": r_modes,
    "modes-compare": r_modes_compare,
    "switch-interval": r_switch_interval,
    "switch-summary": r_switch_summary,
    "performance-table": r_performance_table,
    "performance-targets": r_performance_targets,
}


# ------------------------------------------------------------------ pages

def render(text, data):
    """The page with every figure block filled from `data`; raises KeyError
    on a block of unknown name."""
    def fill(m):
        name = m.group(1)
        if name not in RENDERERS:
            raise KeyError("unknown figure block %r" % name)
        return "<!-- figures:%s -->%s<!-- /figures -->" % (name, RENDERERS[name](data))
    return BLOCK.sub(fill, text)


def stale(data, pages=PAGES):
    """(page, block name) of every block whose content differs from what
    `data` renders."""
    out = []
    for page in pages:
        text = page.read_text()
        for m in BLOCK.finditer(text):
            if m.group(1) not in RENDERERS or RENDERERS[m.group(1)](data) != m.group(2):
                out.append((page, m.group(1)))
    return out


def rewrite(data, pages=PAGES):
    """Fills every block of every page from `data`; returns the pages changed."""
    changed = []
    for page in pages:
        text = page.read_text()
        new = render(text, data)
        if new != text:
            page.write_text(new)
            changed.append(page)
    return changed


def publish(demo, path=FIGURES, pages=PAGES):
    """Keeps the quoted part of one run's results and rewrites the pages from it."""
    # rendered from what the file holds, as the check reads it
    data = json.loads(json.dumps(extract(demo), default=str))
    save(data, path)
    return rewrite(data, pages)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--from", dest="source", help="a demo.json whose figures replace the checked-in file's")
    ap.add_argument("--check", action="store_true", help="only report stale blocks (exit status 1 if any)")
    args = ap.parse_args()
    if args.check:
        bad = stale(load())
        for page, name in bad:
            print("%s: figures:%s is stale" % (page.relative_to(ROOT), name))
        return 1 if bad else 0
    if args.source:
        changed = publish(json.loads(Path(args.source).read_text()))
    else:
        changed = rewrite(load())
    for page in changed:
        print("rewrote %s" % page.relative_to(ROOT))
    return 0


if __name__ == "__main__":
    sys.exit(main())
