"""The documented way of producing, and the documentation itself, as a user
meets them: examples/producer is installed with pip (as a package whose
build needs velder) and run; the documentation site builds without a
warning, its API pages read as rendered Python docs and its links work from
file://; every Python sample of README.md and docs/ runs as written and passes
mypy --strict, and the samples that quote an example
file match that file."""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "producer"
README = ROOT / "README.md"
DOCS = sorted((ROOT / "docs").rglob("*.md"))
PAGES = [README] + DOCS


def _plain_env():
    # Builds and the samples run as a user's would: without a preloaded
    # sanitizer runtime for the compiler and pip.
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}


def _pip(*args, **kw):
    return subprocess.run([sys.executable, "-m", "pip", "--disable-pip-version-check", *args],
                          env=kw.pop("env", _plain_env()), capture_output=True, text=True, timeout=600, **kw)


@pytest.fixture(scope="module")
def installed_example(tmp_path_factory):
    """examples/producer installed into the running environment with
    `pip install`, from a copy so that the build leaves nothing in the
    source tree; warnings are errors. Uninstalled afterwards."""
    where = tmp_path_factory.mktemp("producer") / "producer"
    shutil.copytree(EXAMPLE, where, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    env = _plain_env()
    env["CFLAGS"] = "-Wall -Wextra -Werror"
    # No build isolation: velder and setuptools, the build requirements,
    # are those of this environment (and nothing is fetched).
    res = _pip("install", "--no-build-isolation", "--no-deps", "--no-index", str(where), env=env)
    assert res.returncode == 0, res.stdout + res.stderr
    # The build ran in a folder of its own: no build/ in the source tree that
    # a later build would take stale objects from.
    assert not (where / "build").exists()
    try:
        yield where
    finally:
        _pip("uninstall", "-y", "velder-producer-example")


def _python(code, cwd, timeout=120):
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=timeout)


def test_example_installs_with_its_stub(installed_example, tmp_path):
    # A user's module finds the example and its types where pip put them,
    # not in the folder it was built in.
    res = _python("import velder_producer, sys; print(velder_producer.__file__)", tmp_path)
    assert res.returncode == 0, res.stderr
    assert str(installed_example) not in res.stdout
    code = "import velder_producer\nreveal_type(velder_producer.start)\n"
    (tmp_path / "use.py").write_text(code)
    res = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "use.py"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "Producer" in res.stdout and "SyncDispatcher" in res.stdout, res.stdout


def test_example_runs_against_both_dispatchers(installed_example, tmp_path):
    res = subprocess.run([sys.executable, str(installed_example / "run.py")], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "SyncDispatcher: 10000 messages" in res.stdout
    assert "AsyncDispatcher: 10000 messages" in res.stdout


@pytest.mark.parametrize("module", ["velder_producer", "velder.demo"])
def test_producer_checks_what_it_is_given(module, request, tmp_path):
    # The type check (the header's velder_dispatcher_bind) is what keeps a
    # producer from reading push_fn out of an object of another layout; a
    # subclass is fine, a closed dispatcher refuses every push. The example
    # and the package's prebuilt demo are the same producer.
    if module == "velder_producer":
        request.getfixturevalue("installed_example")
    code = "import %s as velder_producer\n" % module + textwrap.dedent('''
        from velder import SyncDispatcher, AsyncQueue, SPSCQueue
        from velder.utils.tidewire import VelPipe
        for bad in (object(), SPSCQueue(), VelPipe(), SyncDispatcher):
            try:
                velder_producer.start(bad, 1)
            except TypeError as e:
                assert "SyncDispatcher or an AsyncDispatcher" in str(e), e
            else:
                raise AssertionError(bad)
        try:
            velder_producer.start(SyncDispatcher.__new__(SyncDispatcher), 1)
        except ValueError:
            pass
        else:
            raise AssertionError("uninitialised dispatcher accepted")

        class Mine(SyncDispatcher):
            pass
        d = Mine(print)
        d.close()
        assert velder_producer.start(d, 5).join() == (0, 0, -2)
        print("ok")
    ''')
    res = _python(code, tmp_path)
    assert res.returncode == 0 and res.stdout.strip() == "ok", res.stdout + res.stderr


def _blocks(page, lang):
    text = page.read_text()
    name = page.relative_to(ROOT)
    return [("%s:%d" % (name, text.count("\n", 0, m.start()) + 2), m.group(1))
            for m in re.finditer(r"^```%s\n(.*?)^```" % lang, text, re.S | re.M)]


def _python_blocks(pages):
    return [pytest.param(code, id=where) for page in pages for where, code in _blocks(page, "python")]


def _quoted_file(code):
    m = re.fullmatch(r"(?:#|//) (examples/\S+)", code.splitlines()[0])
    return m and m.group(1)


@pytest.mark.parametrize("code", _python_blocks(PAGES))
def test_python_sample_runs(code, tmp_path):
    quoted = _quoted_file(code)
    if quoted:
        # A sample that shows an example file shows all of it, as it is.
        assert code.split("\n", 1)[1] == (ROOT / quoted).read_text()
        return
    script = tmp_path / "sample.py"
    script.write_text(code)
    res = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, code + "\n" + res.stdout + res.stderr


@pytest.mark.parametrize("lang", ["toml", "cmake"])
def test_quoted_files_match_the_examples(lang):
    # A TOML or CMake sample that names an example file shows all of it, as
    # it is.
    quoted = [(where, code) for page in PAGES for where, code in _blocks(page, lang) if _quoted_file(code)]
    assert quoted, "the documentation shows no example %s file" % lang
    for where, code in quoted:
        assert code.split("\n", 1)[1] == (ROOT / _quoted_file(code)).read_text(), where


def test_samples_pass_mypy_strict(installed_example, tmp_path):
    # "mypy --strict checks code that uses velder" holds for what a user
    # copies: every Python sample of the README and the docs type-checks as
    # it stands (the example's stub included), one mypy run for all. Each
    # sample is a module of its own, named after its page and line.
    scripts = []
    for page in PAGES:
        for where, code in _blocks(page, "python"):
            name = re.sub(r"\W", "_", where.replace(".md", "")).lower()
            scripts.append(tmp_path / ("sample_%s.py" % name))
            scripts[-1].write_text(code)
    assert len(scripts) > len(_blocks(README, "python"))
    res = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", *map(str, scripts)],
                         cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr


# The first line of an excerpt, and the lines that stand for code left out
# ("... what"), in each language's comments.
EXCERPT = {
    "c": (r"/\* from (examples/\S+) \*/", "/* ..."),
    "cpp": (r"// from (examples/\S+)", "// ..."),
    "cython": (r"# from (examples/\S+)", "# ..."),
}


@pytest.mark.parametrize("lang", list(EXCERPT))
def test_excerpts_quote_the_example(lang):
    # Each sample marked "from examples/..." holds lines of that file, in
    # the file's order.
    first, elided = EXCERPT[lang]
    checked = 0
    for page in PAGES:
        for where, code in _blocks(page, lang):
            lines = code.splitlines()
            m = re.fullmatch(first, lines[0])
            if not m:
                continue
            source = [s.strip() for s in (ROOT / m.group(1)).read_text().splitlines()]
            pos = 0
            for wanted in lines[1:]:
                if not wanted.strip() or wanted.strip().startswith(elided):
                    continue
                try:
                    pos = source.index(wanted.strip(), pos) + 1
                except ValueError:
                    pytest.fail("%s: %r is not in %s (in this order)" % (where, wanted, m.group(1)))
            checked += 1
    assert checked, "the documentation quotes no example %s code" % lang


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The documentation site, built as `mkdocs build` builds it."""
    where = tmp_path_factory.mktemp("docs") / "site"
    res = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "-q", "-f", str(ROOT / "mkdocs.yml"),
                          "-d", str(where)], cwd=ROOT, env=_plain_env(), capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    return where


class _Page(HTMLParser):
    """What a reader of one built page meets: its text (and the part of it
    outside code), its links, the ids that links can point at, the labels of
    the sidebar and the signature blocks under each heading."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}

    def __init__(self, path):
        super().__init__(convert_charrefs=True)
        self.text, self.prose, self.links, self.ids, self.sidebar = [], [], [], set(), []
        self.signatures = []   # (id of the heading above, text of the block)
        self._open = []        # (tag, what the element starts: "code", "sidebar", "signature", "skip" or None)
        self._heading = None
        self.feed(path.read_text())

    def _inside(self, what):
        return any(w == what for _, w in self._open)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for name in ("href", "src"):
            if attrs.get(name) is not None:
                self.links.append(attrs[name])
        if attrs.get("id"):
            self.ids.add(attrs["id"])
            if re.fullmatch(r"h[1-6]", tag):
                self._heading = attrs["id"]
        classes = (attrs.get("class") or "").split()
        if tag == "a" and "nav-link" in classes and self._inside("sidebar"):
            self.sidebar.append("")
        if tag in self.VOID:
            return
        what = None
        if tag in ("code", "pre"):
            what = "code"
        elif tag in ("script", "style"):
            what = "skip"
        elif "bs-sidebar" in classes:
            what = "sidebar"
        elif "doc-signature" in classes:
            what = "signature"
            self.signatures.append((self._heading, ""))
        self._open.append((tag, what))

    def handle_endtag(self, tag):
        for i in range(len(self._open) - 1, -1, -1):
            if self._open[i][0] == tag:
                del self._open[i:]
                break

    def handle_data(self, data):
        if self._inside("skip"):
            return
        self.text.append(data)
        if not self._inside("code"):
            self.prose.append(data)
        if self._inside("signature"):
            self.signatures[-1] = (self.signatures[-1][0], self.signatures[-1][1] + data)
        if self._inside("sidebar") and self.sidebar and self._open and self._open[-1][0] == "a":
            self.sidebar[-1] += data.strip()


def test_docs_site_builds_without_warnings(site):
    # The site (guides and the API reference read from the stubs) builds in
    # strict mode: a broken link, a missing page or a reference to a name
    # the stubs do not have fails it.
    api = (site / "reference" / "tidewire.html").read_text()
    for name in ("SyncDispatcher", "AsyncDispatcher", "AsyncQueue", "is_running", "push_str", "get_include"):
        assert name in api, name


API_PAGES = ["velder", "tidewire", "spsc_queue", "quillet"]


@pytest.mark.parametrize("page", API_PAGES)
def test_api_page_reads_as_python_docs(site, page):
    # What the API pages show is rendered Markdown about the Python API:
    # no reST markers left as text ("::", ":func:`x`"), none of the C
    # signature lines that the runtime docstrings of the extension types
    # open with (size_t, "-> void", "(self, ...)"), and each name once in
    # the sidebar (a module under its full name only: not "velder" over
    # "velder", nor "velder.spsc_queue" over "spsc_queue").
    html = _Page(site / "reference" / (page + ".html"))
    prose, text = "".join(html.prose), "".join(html.text)
    found = [p for p in ("::", "-> void", "size_t ", "(self") if p in (prose if p == "::" else text)]
    found += re.findall(r":(?:mod|func|class|meth|attr|obj|data|exc):`", prose)
    # The docstrings emphasise nothing: bold or italics come from a name
    # like __init__ or *args left out of backticks.
    found += re.findall(r"<(?:strong|em)>[^<]*", (site / "reference" / (page + ".html")).read_text())
    assert not found, found
    assert html.sidebar
    again = [(a, b) for i, a in enumerate(html.sidebar) for b in html.sidebar[i + 1:]
             if a == b or a.endswith("." + b) or b.endswith("." + a)]
    assert not again, html.sidebar


@pytest.mark.parametrize("page, module", [("velder", "velder"), ("tidewire", "velder.utils.tidewire.tidewire")])
@pytest.mark.parametrize("cls", ["SyncDispatcher", "AsyncDispatcher"])
def test_api_page_shows_the_dispatchers_constructors(site, page, module, cls):
    # The class is shown with the signatures of the stubs' __init__ (one
    # per overload: a callback of bytes, and one of lists with batch=), each
    # with the keyword-only coalesce and batch.
    html = _Page(site / "reference" / (page + ".html"))
    shown = [text for heading, text in html.signatures if heading == "%s.%s" % (module, cls)]
    assert len(shown) == 2, html.signatures
    for text in shown:
        assert text.startswith(cls + "(") and "*, coalesce" in text and "batch:" in text, text


def test_site_links_open_as_files(site):
    # The built site works when opened from the disk (file://): every link
    # and every loaded file of a page is a relative path to a file of the
    # site (not a folder, which a browser shows as a listing), and a link to
    # an anchor finds that anchor. 404.html is for a web server alone.
    pages = {path: _Page(path) for path in site.rglob("*.html") if path.name != "404.html"}
    assert len(pages) > len(API_PAGES)
    broken = []
    for path, html in pages.items():
        for link in html.links:
            url = urlsplit(link)
            if url.scheme or url.netloc:
                continue    # another site
            target = (path.parent / unquote(url.path)).resolve() if url.path else path
            if url.path.startswith("/") or not target.is_file() or site.resolve() not in target.parents:
                broken.append((path.relative_to(site), link))
            elif url.fragment and target.suffix == ".html":
                ids = pages[target].ids if target in pages else _Page(target).ids
                if unquote(url.fragment) not in ids:
                    broken.append((path.relative_to(site), link))
    assert not broken, broken


def test_readme_stays_a_short_page():
    # Everything beyond what a newcomer needs lives in docs/.
    lines = README.read_text().splitlines()
    assert len(lines) < 250, len(lines)
