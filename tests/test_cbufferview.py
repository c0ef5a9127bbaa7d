"""CBufferView: construction from Python, and loads by a native caller
(through the harness, which reads the public layout) with what stays held."""

import copy
import pickle
import sys
import traceback

import pytest

from velder.utils.tidewire.tidewire import CBufferView

VTW = "velder.utils.tidewire.tidewire."
# Table entries: 0 _load_bytes, 1 _load_buf, 2 _load_str, 3 _load_obj, 4 _load.
LOAD_BYTES, LOAD_BUF, LOAD_STR, LOAD_OBJ, LOAD = range(5)


def entries(exc):
    return [f.name for f in traceback.extract_tb(exc.__traceback__)]


def resizable(ba):
    """Whether nothing holds a buffer of bytearray `ba`."""
    try:
        ba.append(0)
    except BufferError:
        return False
    ba.pop()
    return True


@pytest.mark.parametrize("args,kwargs,msg_kind,load", [
    ((), {}, 4, LOAD), ((0,), {}, 0, LOAD_BYTES), ((1,), {}, 1, LOAD_STR), ((2,), {}, 2, LOAD_BUF),
    ((3,), {}, 3, LOAD_OBJ), ((4,), {}, 4, LOAD), ((-1,), {}, -1, LOAD), ((7,), {}, 7, LOAD),
    ((), {"msg_kind": 2}, 2, LOAD_BUF), ((True,), {}, 1, LOAD_STR),
])
def test_msg_kind_selects_loader(harness, args, kwargs, msg_kind, load):
    state = harness.view_state(CBufferView(*args, **kwargs))
    assert (state["msg_kind"], state["load"]) == (msg_kind, load)
    assert (state["data"], state["size"], state["view_obj"], state["holder"]) == (None, 0, None, None)


def test_allocation_alone(harness):
    state = harness.view_state(CBufferView.__new__(CBufferView, 1, 2, x=3))
    assert (state["msg_kind"], state["load"], state["data"], state["size"]) == (0, None, None, 0)


@pytest.mark.parametrize("args,kwargs,exc,text", [
    ((1, 2), {}, TypeError, "__init__() takes at most 1 positional argument (2 given)"),
    ((2**40,), {}, OverflowError, "value too large to convert to int"),
    (("1",), {}, TypeError, "an integer is required"),
    ((None,), {}, TypeError, "an integer is required"),
    ((), {"kind": 1}, TypeError, "__init__() got an unexpected keyword argument 'kind'"),
    ((1,), {"msg_kind": 1}, TypeError, "__init__() got multiple values for keyword argument 'msg_kind'"),
    ((), {1: 2}, TypeError, "__init__() keywords must be strings"),
])
def test_init_errors(harness, args, kwargs, exc, text):
    view = CBufferView(1)
    with pytest.raises(exc) as info:
        view.__init__(*args, **kwargs)
    assert str(info.value) == text
    assert entries(info.value)[-1] == VTW + "CBufferView.__init__"
    state = harness.view_state(view)
    assert (state["msg_kind"], state["load"]) == (1, LOAD_STR)   # unchanged


def test_init_again_changes_loader(harness):
    view = CBufferView(0)
    view.__init__()
    assert harness.view_state(view)["load"] == LOAD


def test_load_by_type_keeps_only_what_it_must(harness):
    view = CBufferView()
    b, s, ba, lst = b"bytes!", "str\u00e9", bytearray(b"array"), [1, 2, 3]
    refs = sys.getrefcount(b), sys.getrefcount(s)

    rc, exc, st = harness.view_load(view, b)
    assert (rc, exc, st["data"], st["size"], st["view_obj"], st["holder"]) == (0, None, b"bytes!", 6, None, None)
    rc, exc, st = harness.view_load(view, s)
    assert (rc, st["data"], st["size"], st["view_obj"], st["holder"]) == (0, "str\u00e9".encode(), 5, None, None)
    assert (sys.getrefcount(b), sys.getrefcount(s)) == refs           # neither is held

    rc, exc, st = harness.view_load(view, ba)
    assert (rc, st["data"], st["view_obj"], st["holder"]) == (0, b"array", ba, None)
    assert not resizable(ba)                                           # buffer held in `view`

    rc, exc, st = harness.view_load(view, lst)
    assert (rc, st["data"], st["holder"]) == (0, b"\x01\x02\x03", b"\x01\x02\x03")
    assert st["view_obj"] is ba                                        # one buffer and one bytes at a time
    del view
    assert resizable(ba)


def test_conversion_load_of_bytes_holds_that_object(harness):
    view = CBufferView(3)
    b = b"held"
    before = sys.getrefcount(b)
    rc, exc, st = harness.view_load(view, b)
    assert rc == 0 and st["holder"] is b
    del st
    assert sys.getrefcount(b) == before + 1
    del view
    assert sys.getrefcount(b) == before


def test_second_buffer_load_releases_the_first(harness):
    view = CBufferView(2)
    first, second = bytearray(b"one"), bytearray(b"two")
    assert harness.view_load(view, first)[0] == 0
    assert harness.view_load(view, second)[2]["data"] == b"two"
    assert resizable(first) and not resizable(second)
    del view
    assert resizable(second)


@pytest.mark.parametrize("msg_kind,payload,exc,names", [
    (2, "text", TypeError, ["CBufferView._load_buf"]),
    (1, b"bytes", TypeError, ["CBufferView._load_str"]),
    (1, "\ud800", UnicodeEncodeError, ["CBufferView._load_str"]),
    (3, 5, TypeError, ["CBufferView._load_obj"]),
    (4, "\ud800", UnicodeEncodeError, ["CBufferView._load", "CBufferView._load_str"]),
    (4, 5, TypeError, ["CBufferView._load", "CBufferView._load_obj"]),
])
def test_failed_loads(harness, msg_kind, payload, exc, names):
    view = CBufferView(msg_kind)
    rc, err, st = harness.view_load(view, payload)
    assert rc == -1 and type(err) is exc
    assert entries(err)[-len(names):] == [VTW + n for n in names]


def test_failed_conversion_drops_previous_holder(harness):
    view = CBufferView(3)
    assert harness.view_load(view, [7])[2]["holder"] == b"\x07"
    rc, err, st = harness.view_load(view, object())
    assert rc == -1 and st["holder"] is None


def test_table_entries_callable_directly(harness):
    view = CBufferView(0)    # whatever `load` is, each entry can be called
    assert harness.view_load(view, bytearray(b"x"), LOAD_BUF)[2]["view_obj"] == bytearray(b"x")
    assert harness.view_load(view, "y", LOAD_STR)[2]["data"] == b"y"
    assert harness.view_load(view, (1,), LOAD_OBJ)[2]["holder"] == b"\x01"
    assert harness.view_load(view, b"z", LOAD_BYTES)[2]["data"] == b"z"


def test_subclass_with_finalizer(harness):
    seen = []

    class Sub(CBufferView):
        def __del__(self):
            seen.append(harness.view_state(self)["holder"])
    view = Sub(3)
    harness.view_load(view, [1])
    del view
    assert seen == [b"\x01"]


@pytest.mark.parametrize("call,text", [
    (lambda v: pickle.dumps(v), "no default __reduce__ due to non-trivial __cinit__"),
    (lambda v: copy.copy(v), "no default __reduce__ due to non-trivial __cinit__"),
    (lambda v: v.__reduce__(), "no default __reduce__ due to non-trivial __cinit__"),
    (lambda v: v.__setstate__(()), "no default __reduce__ due to non-trivial __cinit__"),
    (lambda v: v.__setstate__(__pyx_state=None), "no default __reduce__ due to non-trivial __cinit__"),
    (lambda v: v.__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
    (lambda v: v.__setstate__(), "__setstate__() takes exactly 1 positional argument (0 given)"),
    (lambda v: v.__setstate__(1, 2), "__setstate__() takes exactly 1 positional argument (2 given)"),
    (lambda v: v.__setstate__(state=1), "__setstate__() takes exactly 1 positional argument (0 given)"),
])
def test_pickling_refused(call, text):
    with pytest.raises(TypeError) as info:
        call(CBufferView())
    assert str(info.value) == text


def test_no_python_visible_fields():
    assert [n for n in dir(CBufferView()) if not n.startswith("__")] == []
