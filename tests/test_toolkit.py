"""The C-API toolkit's pieces that the bridge's classes build on: method
objects, override dispatch, unraisable reporting and the converters, driven
through the test-only `_velder_toolkit_probe` extension."""

import asyncio
import inspect
import re
import sys
import traceback
from pathlib import Path

import pytest


@pytest.fixture
def Probe(probe):
    return probe.Probe


class TestMethodObject:
    def test_metadata(self, Probe):
        m = Probe.pair
        assert (m.__name__, m.__qualname__, m.__module__) == ("pair", "Probe.pair", "_velder_toolkit_probe")
        assert m.__doc__ == "Probe.pair(self, a, b=2)"
        assert m.__defaults__ == (2,)
        assert m.__annotations__ == {"return": "None"}
        assert Probe.run.__defaults__ is None and Probe.run.__annotations__ == {}

    def test_binds_like_a_function(self, Probe):
        p = Probe()
        assert Probe.__dict__["pair"].__get__(None, Probe) is Probe.pair
        bound = p.pair
        assert inspect.ismethod(bound) and bound.__self__ is p and bound.__func__ is Probe.pair
        assert bound(1) == (p, 1, 2)
        assert p.pair(1, b=5) == (p, 1, 5)          # call without a bound object
        assert Probe.pair(p, a=3) == (p, 3, 2)
        assert bound.__doc__ == "Probe.pair(self, a, b=2)"

    @pytest.mark.parametrize("call,exc,text", [
        (lambda P: P.pair(), TypeError, "descriptor 'pair' of '_velder_toolkit_probe.Probe' object needs an argument"),
        (lambda P: P.pair(42, 1), TypeError,
         "descriptor 'pair' for '_velder_toolkit_probe.Probe' objects doesn't apply to a 'int' object"),
        (lambda P: P().pair(), TypeError, "pair() takes at least 1 positional argument (0 given)"),
        (lambda P: P().pair(1, 2, 3), TypeError, "pair() takes at most 2 positional arguments (3 given)"),
        (lambda P: P().pair(1, a=2), TypeError, "pair() got multiple values for keyword argument 'a'"),
        (lambda P: P().pair(1, c=2), TypeError, "pair() got an unexpected keyword argument 'c'"),
        (lambda P: P().pair(b=2), TypeError, "pair() takes at least 1 positional argument (0 given)"),
    ])
    def test_argument_errors(self, Probe, call, exc, text):
        with pytest.raises(exc) as info:
            call(Probe)
        assert str(info.value) == text

    @pytest.mark.parametrize("call,result", [
        (lambda p: p.marked(1), (1, None, None)),
        (lambda p: p.marked(1, m=3), (1, None, 3)),
        (lambda p: p.marked(a=1, m=3, k=2), (1, 2, 3)),
        (lambda p: p.marked(1, 2), "marked() takes exactly 1 positional argument (2 given)"),
        (lambda p: p.marked(k=2), "marked() takes exactly 1 positional argument (0 given)"),
        (lambda p: p.marked(1, a=2), "marked() got multiple values for keyword argument 'a'"),
        (lambda p: p.marked(1, k=2, z=3), "marked() got an unexpected keyword argument 'z'"),
    ])
    def test_keyword_only_parameters(self, Probe, call, result):
        """Keyword-only parameters are matched by name only, and the counts in
        the texts are those of the positional parameters."""
        if isinstance(result, str):
            with pytest.raises(TypeError) as info:
                call(Probe())
            assert str(info.value) == result
        else:
            assert call(Probe()) == result

    def test_failure_carries_traceback_entry(self, Probe):
        with pytest.raises(TypeError) as info:
            Probe().pair()
        assert traceback.extract_tb(info.tb)[-1].name == "probe.Probe.pair"

    def test_coroutine_marking(self, Probe):
        assert asyncio.iscoroutinefunction(Probe.later)
        assert asyncio.iscoroutinefunction(Probe().later)
        assert not asyncio.iscoroutinefunction(Probe.pair)
        assert Probe.later._is_coroutine is asyncio.coroutines._is_coroutine
        assert getattr(Probe.pair, "_is_coroutine", None) is None
        # A loop of its own, not asyncio.run(): that one leaves the thread
        # with no current loop, which later tests making asyncio objects
        # outside a loop (3.9 binds them to it) would then lack.
        loop = asyncio.new_event_loop()
        try:
            assert loop.run_until_complete(Probe().later("done")) == "done"
        finally:
            loop.close()

    def test_free_function(self, probe):
        assert probe.free_pair(1) == (None, 1, 2)

    def test_attribute_dict(self, Probe):
        Probe.run.note = 1
        assert Probe.run.__dict__ == {"note": 1}
        del Probe.run.note


class TestOverrideDispatch:
    def test_base_class_runs_native_without_lookup(self, probe, Probe):
        assert probe.call_run(Probe(), 1) == "native 1"
        assert probe.call_plain(Probe()) == "native plain"

    def test_subclass_without_override_runs_native(self, probe, Probe):
        class Sub(Probe):
            pass
        assert probe.call_run(Sub(), 2) == "native 2"
        assert probe.call_plain(Sub()) == "native plain"

    def test_subclass_override_is_called(self, probe, Probe):
        class Sub(Probe):
            def run(self, x):
                return ("override", x, super().run(x))

            def plain(self):
                return "override plain"
        assert probe.call_run(Sub(), 3) == ("override", 3, "native 3")
        assert probe.call_plain(Sub()) == "override plain"
        # The Python method itself passes skip_dispatch 1.
        assert Probe.run(Sub(), 4) == "native 4"

    def test_instance_attribute_override(self, probe, Probe):
        class Sub(Probe):
            pass
        s = Sub()
        s.run = lambda x: ("instance", x)
        assert probe.call_run(s, 5) == ("instance", 5)


class TestUnraisable:
    @pytest.fixture
    def hooked(self, monkeypatch):
        seen = []
        monkeypatch.setattr(sys, "unraisablehook", seen.append)
        return seen

    @pytest.mark.parametrize("exc", [ValueError("boom"), SystemExit(3), KeyboardInterrupt()])
    def test_printed_then_reported_and_outer_restored(self, probe, hooked, capfd, exc):
        with pytest.raises(KeyError) as info:
            probe.report("velder.utils.tidewire.tidewire.X.__dealloc__", exc, KeyError("outer"))
        assert info.value.args == ("outer",)
        [u] = hooked
        assert u.object == "velder.utils.tidewire.tidewire.X.__dealloc__"
        assert u.exc_value is exc
        err = capfd.readouterr().err
        assert err.startswith("Traceback (most recent call last):")
        assert "probe.report" in err
        assert err.rstrip().endswith(traceback.format_exception_only(type(exc), exc)[-1].strip())


class TestConverters:
    @pytest.mark.parametrize("kind,value,expected", [
        ("size_t", 0, 0), ("size_t", 2**64 - 1, 2**64 - 1), ("size_t", True, 1), ("size_t", 7.9, 7),
        ("int", -2**31, -2**31), ("int", 2**31 - 1, 2**31 - 1),
        ("long", -2**63, -2**63), ("uint16_t", 65535, 65535), ("socket", 3, 3),
        ("bool", None, False), ("bool", 1.5, True), ("bool", [], False),
    ])
    def test_accepts(self, probe, kind, value, expected):
        assert probe.convert(kind, value) == expected

    class WithInt:
        def __int__(self):
            return 12

    def test_dunder_int(self, probe):
        assert probe.convert("size_t", self.WithInt()) == 12
        assert probe.convert("int", self.WithInt()) == 12

    @pytest.mark.parametrize("kind,value,exc,text", [
        ("size_t", -1, OverflowError, "can't convert negative value to size_t"),
        ("size_t", -2**100, OverflowError, "can't convert negative value to size_t"),
        ("size_t", 2**64, OverflowError, None),
        ("size_t", "10", TypeError, "an integer is required"),
        ("size_t", None, TypeError, "an integer is required"),
        ("int", 2**31, OverflowError, "value too large to convert to int"),
        ("int", -2**31 - 1, OverflowError, "value too large to convert to int"),
        ("int", 2**64, OverflowError, "Python int too large to convert to C long"),
        ("int", b"1", TypeError, "an integer is required"),
        ("uint16_t", -1, OverflowError, "can't convert negative value to uint16_t"),
        ("uint16_t", 65536, OverflowError, "value too large to convert to uint16_t"),
        ("socket", 2**31, OverflowError, "value too large to convert to PLATFORM_SOCKET"),
        ("str", b"x", TypeError, "Argument 'host' has incorrect type (expected str, got bytes)"),
        ("str", None, TypeError, "Argument 'host' has incorrect type (expected str, got NoneType)"),
        ("tuple", [], TypeError, "Argument '__pyx_state' has incorrect type (expected tuple, got list)"),
        ("expected", [], TypeError, "Expected tuple, got list"),
    ])
    def test_refuses(self, probe, kind, value, exc, text):
        with pytest.raises(exc) as info:
            probe.convert(kind, value)
        if text is not None:
            assert str(info.value) == text

    def test_exact_types(self, probe):
        class S(str):
            pass
        with pytest.raises(TypeError, match=r"expected str, got S\)"):
            probe.convert("str", S("x"))
        assert probe.convert("str_or_none", None) is None
        assert probe.convert("tuple", None) is None

    def test_bool_propagates_truth_errors(self, probe):
        class Bad:
            def __bool__(self):
                raise RuntimeError("no truth")
        with pytest.raises(RuntimeError, match="no truth"):
            probe.convert("bool", Bad())


def test_varargs_parser(probe):
    assert probe.star() == ()
    assert probe.star(1, 2) == (1, 2)
    with pytest.raises(TypeError) as info:
        probe.star(1, x=2)
    assert str(info.value) == "star() got an unexpected keyword argument 'x'"


def test_pickling_refused_on_any_subclass(Probe):
    import pickle

    class Sub(Probe):
        pass
    for obj in (Probe(), Sub()):
        with pytest.raises(TypeError) as info:
            pickle.dumps(obj)
        assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"
    with pytest.raises(TypeError) as info:
        Sub().__reduce__()
    assert traceback.extract_tb(info.tb)[-1].name == "_velder_toolkit_probe.Probe.__reduce__"


def test_version_specific_c_api_only_in_the_compatibility_header():
    """Version tests and calls private to CPython sit in native/cpy/compat.hpp
    only, so that one source builds for every supported version and the
    public headers do not depend on the version."""
    root = Path(__file__).resolve().parent.parent
    pattern = re.compile(r"PY_VERSION_HEX|\b_Py[A-Za-z]\w*\s*\(")
    found = []
    for folder in ("native", "include", "bench/native", "tests/native", "tools/native"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".c", ".cpp", ".h", ".hpp") or path.name == "compat.hpp":
                continue
            for n, line in enumerate(path.read_text().splitlines(), 1):
                if pattern.search(line):
                    found.append("%s:%d: %s" % (path.relative_to(root), n, line.strip()))
    assert found == []
