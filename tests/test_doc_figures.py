"""The figures that README.md and docs/ quote are those of one main-job run:
every marked figure block says what bench/doc_figures.py renders from the
checked-in docs/results/main-job.json, and that file names its run."""

import copy
import json
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import doc_figures  # noqa: E402


@pytest.fixture(scope="module")
def data():
    return doc_figures.load()


def test_the_results_file_names_one_whole_run(data):
    run = data["run"]
    assert len(run["git_commit"] or "") == 40 and run["started"] and run["machine"] and run["cpus"]
    assert run["python_version"] and run["seconds"] > 0
    # a default run, the one the pages describe, with the busy case twice
    assert data["profile"]["rounds"] == 5 and data["profile"]["busy_s"] == 1.0
    assert data["switch_interval_s"]["busy_si"] < data["switch_interval_s"]["default"]
    keys = {r["key"] for r in data["rows"]}
    assert {"sync_nonblocking_coalesce", "async_dispatcher", "gil_callback", "floor"} <= keys
    assert data["targets"] and all("status" in t for t in data["targets"])


def test_every_figure_block_says_what_the_file_says(data):
    names = set()
    for page in doc_figures.PAGES:
        text = page.read_text()
        for m in doc_figures.BLOCK.finditer(text):
            names.add(m.group(1))
            # A block of lines (a table) starts a line; one inside a sentence
            # must not, or Markdown ends the paragraph at the comment.
            at_line_start = m.start() == 0 or text[m.start() - 1] == "\n"
            assert at_line_start == m.group(2).startswith("\n"), (page.name, m.group(1))
    # The blocks the README and the mode chooser rely on are there, and no
    # block names a renderer that does not exist.
    assert {"run", "readme-busy", "readme-modes", "modes", "switch-interval", "performance-table",
            "performance-targets"} <= names
    assert names <= set(doc_figures.RENDERERS)
    stale = ["%s: figures:%s" % (page.relative_to(ROOT), name) for page, name in doc_figures.stale(data)]
    assert not stale, "stale figures (run `python bench/doc_figures.py` or `make figures`): %s" % stale


def test_a_changed_figure_makes_its_blocks_stale(data, tmp_path):
    # The check compares the figures themselves: a run with another busy
    # latency for one mode leaves the tables that quote it stale, and
    # rewriting them makes them current again.
    page = tmp_path / "page.md"
    page.write_text(doc_figures.render("a\n<!-- figures:modes -->\n<!-- /figures -->\n"
                                       "<!-- figures:switch-interval -->\n<!-- /figures -->\n", data))
    assert doc_figures.stale(data, [page]) == []
    other = copy.deepcopy(data)
    row = next(r for r in other["rows"] if r["key"] == "sync_nonblocking_coalesce")
    row["busy_push_p999"] *= 3
    row["busy_si_lat_p99"] *= 3
    assert doc_figures.stale(other, [page]) == [(page, "modes"), (page, "switch-interval")]
    assert doc_figures.rewrite(other, [page]) == [page]
    assert doc_figures.stale(other, [page]) == []
    page.write_text("<!-- figures:no-such-block -->x<!-- /figures -->")
    assert doc_figures.stale(data, [page]) == [(page, "no-such-block")]


def test_publish_keeps_what_the_pages_quote_from_one_run(data, tmp_path):
    # A demo.json as the main job writes it: the run's description at the
    # top, the summary rows and the details of the mechanisms section.
    demo = dict(data["run"])
    demo["sections"] = {"quillet": [{"mechanism": "x"}],
                        "mechanisms": data["rows"],
                        "mechanisms_details": {"targets": data["targets"], "profile": data["profile"],
                                               "pace_per_s": data["pace_per_s"],
                                               "switch_interval_s": data["switch_interval_s"],
                                               "latency_cdf_ns": {"floor": [1, 2]}, "raw": {"floor": {}}}}
    page = tmp_path / "page.md"
    page.write_text("<!-- figures:run -->old<!-- /figures -->")
    out = tmp_path / "main-job.json"
    assert doc_figures.publish(json.loads(json.dumps(demo)), out, [page]) == [page]
    assert json.loads(out.read_text()) == data
    assert page.read_text() == "<!-- figures:run -->%s<!-- /figures -->" % doc_figures.r_run(data)

