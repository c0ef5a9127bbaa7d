"""The native coroutine type (native/cpy/coro.hpp), through the bodies of the
`_velder_coro_test` extension. Each native body has an `async def` twin here;
where behaviour is CPython's, the twin is the oracle."""

import asyncio
import gc
import sys
import warnings
import weakref

import pytest

from _support import run_json

# ---- the Python twins of the native bodies ---------------------------------


async def add_later(a, b):
    await asyncio.sleep(0)
    return a + b


async def await_it(x):
    return await x


async def call_it(f):
    return f()


async def await_all(xs):
    results = []
    for x in xs:
        results.append(await x)
    return results


async def catch_all(x):
    try:
        return await x
    except Exception as e:
        return ("caught", type(e).__name__, str(e))


async def catch_cancel(x):
    try:
        await x
    except asyncio.CancelledError:
        await asyncio.sleep(0)
        return "cancelled"
    return "completed"


async def with_cm(cm, action):
    async with cm:
        r = action()
        if r is not None:
            await r
    return "done"


async def with_cm_plain(cm, f):
    async with cm as entered:
        f(entered)
    return "done"


async def nested(x):
    return await await_it(x)


nested_body = nested


async def ignore_exit(x, y):
    try:
        return await x
    except GeneratorExit:
        pass
    return await y


async def exit_value(x):
    try:
        return await x
    except GeneratorExit:
        return "closed"


# ---- awaitables that record what the coroutine protocol sends them ---------


def echo_gen(n):
    got = []
    for i in range(n):
        got.append((yield ("step", i)))
    return ("end", got)


class GenAwaitable:
    """__await__ is a generator: delegation goes through generator send/throw/close."""

    def __init__(self, n=2):
        self.n = n

    def __await__(self):
        return echo_gen(self.n)


class EchoIter:
    """A hand-written iterator with send, throw and close."""

    def __init__(self, n):
        self.n, self.i, self.got = n, 0, []

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, v):
        if self.i > 0:
            self.got.append(v)
        if self.i == self.n:
            raise StopIteration(("end", self.got))
        self.i += 1
        return ("step", self.i - 1)

    def throw(self, typ, val=None, tb=None):
        if isinstance(typ, type) and issubclass(typ, KeyError):
            return ("swallowed", typ.__name__)
        raise typ if val is None else val

    def close(self):
        self.got.append("closed")


class IterAwaitable:
    def __init__(self, n=2):
        self.n = n

    def __await__(self):
        return EchoIter(self.n)


class BareAwaitable:
    """__await__ is a plain iterator: no send, throw or close."""

    def __await__(self):
        return iter([("step", 0), ("step", 1)])


async def py_inner(n=2):
    return await GenAwaitable(n)


@pytest.fixture(scope="module")
def native(coro_test):
    return coro_test


# Each kind makes a fresh awaitable for the native body and for its twin.
KINDS = {
    "generator": lambda native: (GenAwaitable(), GenAwaitable()),
    "iterator": lambda native: (IterAwaitable(), IterAwaitable()),
    "bare": lambda native: (BareAwaitable(), BareAwaitable()),
    "python coroutine": lambda native: (py_inner(), py_inner()),
    "native coroutine": lambda native: (native.await_it(GenAwaitable()), await_it(GenAwaitable())),
}

BODIES = {
    "await_it": lambda m, x: m.await_it(x),
    "catch_all": lambda m, x: m.catch_all(x),
    "nested": lambda m, x: m.nested(x),
    "nested_body": lambda m, x: m.nested_body(x),
    "ignore_exit": lambda m, x: m.ignore_exit(x, GenAwaitable(1)),
    "exit_value": lambda m, x: m.exit_value(x),
}

# Scripts of protocol operations; "next" is send(None) on a coroutine and
# next() on its __await__ iterator.
SCRIPTS = {
    "run to the end": ["next"] * 5,
    "send values": ["next", ("send", 1), ("send", 2), ("send", 3), ("send", 4)],
    "non-None first": [("send", 1), "next", "next"],
    "throw into suspended": ["next", ("throw", ValueError("boom")), "next"],
    "throw class with value": ["next", ("throw", ValueError, ValueError("v")), "next"],
    "throw swallowed by delegate": ["next", ("throw", KeyError), "next", "next"],
    "throw before start": [("throw", ValueError("early")), "next"],
    "throw StopIteration before start": [("throw", StopIteration), "next"],
    "throw StopIteration suspended": ["next", ("throw", StopIteration("s"))],
    "throw GeneratorExit": ["next", ("throw", GeneratorExit), "next"],
    "throw GeneratorExit refused": ["next", ("throw", GeneratorExit, None, 5), "next", "next", "next"],
    "close suspended": ["next", "close", "next", "close"],
    "close fresh": ["close", "next"],
    "close finished": ["next", "next", "next", "close", "next"],
    "throw bad arguments": ["next", ("throw",), ("throw", 1), ("throw", ValueError("x"), 1),
                            ("throw", ValueError, None, 5), ("throw", 1, 2, 3, 4), "next"],
    "throw bad arguments before start": [("throw", 1), ("throw", ValueError("x"), 1), "next"],
}


def outcome(fn):
    try:
        v = fn()
    except StopIteration as e:
        return ("return", e.value)
    except BaseException as e:  # noqa: B902 - we record every outcome
        cause = type(e.__cause__).__name__ if e.__cause__ is not None else None
        return ("raise", type(e).__name__, str(e), cause)
    return ("yield", v)


def play(target, script, via_await):
    """The outcome of each operation of `script`, with the warnings it issued
    (the interpreter's own, such as a deprecated throw() signature)."""
    drv = target.__await__() if via_await else target
    out = []
    for op in script:
        with warnings.catch_warnings(record=True) as issued:
            warnings.simplefilter("always", DeprecationWarning)
            if op == "next":
                out.append(outcome(lambda: next(drv) if via_await else drv.send(None)))
            elif op == "close":
                out.append(outcome(drv.close))
            else:
                name, *args = op
                out.append(outcome(lambda: getattr(drv, name)(*args)))
        out.extend(("warn", w.category.__name__, str(w.message)) for w in issued
                   if issubclass(w.category, DeprecationWarning))
    # Run what is left to its end, so that no coroutine is dropped suspended
    # (CPython would report the twin that ignores GeneratorExit).
    for _ in range(10):
        if outcome(lambda: target.send(None))[0] != "yield":
            break
    return out


NEVER_AWAITED = "ignore:coroutine .* was never awaited:RuntimeWarning"


@pytest.mark.filterwarnings(NEVER_AWAITED)
@pytest.mark.parametrize("script", SCRIPTS)
@pytest.mark.parametrize("body", BODIES)
def test_protocol_matches_python(native, body, script):
    make = BODIES[body]
    for via_await in (False, True):
        got, want = {}, {}
        for kind, pair in KINDS.items():
            for_native, for_python = pair(native)
            got[kind] = play(make(native, for_native), SCRIPTS[script], via_await)
            want[kind] = play(make(sys.modules[__name__], for_python), SCRIPTS[script], via_await)
        assert got == want, "via __await__" if via_await else "on the coroutine"


def test_object_attributes(native):
    c = native.await_it(GenAwaitable(1))
    assert (c.__name__, c.__qualname__) == ("await_it", "Native.await_it")
    assert asyncio.iscoroutine(c)
    assert repr(c).startswith("<coroutine object Native.await_it at 0x")
    assert c.cr_running is False and c.cr_await is None
    c.__qualname__ = "Other.name"
    with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
        c.__qualname__ = 1
    assert c.send(None) == ("step", 0)
    assert type(c.cr_await).__name__ == "generator"
    with pytest.raises(StopIteration):
        c.send("v")
    assert c.cr_await is None
    it = native.add_later(1, 2).__await__()
    assert iter(it) is it and not asyncio.iscoroutine(it)
    assert next(it) is None
    with pytest.raises(StopIteration):
        it.send(None)
    with pytest.raises(TypeError):
        type(c)()


@pytest.mark.parametrize("value", [None, 0, "s", (), (1, 2), ((1,),), ValueError("e"), StopIteration(3)])
@pytest.mark.parametrize("how", ["send", "next"])
def test_return_values(native, value, how):
    """Tuples and exceptions come back whole as StopIteration.value."""
    def run(c):
        if how == "next":
            c = c.__await__()
            return outcome(lambda: next(c))
        return outcome(lambda: c.send(None))

    got = run(native.call_it(lambda: value))
    assert got == run(call_it(lambda: value))
    assert got[0] == "return" and got[1] is value


def test_held_results_keep_their_values(native):
    """A StopIteration that somebody still holds is never reused for the next
    result: each keeps its own value and arguments, also through await."""
    caught = []
    for v in (1, b"x", 2, b"y"):
        try:
            native.call_it(lambda v=v: v).send(None)
        except StopIteration as e:
            caught.append(e)

    async def awaited():
        return [await native.call_it(lambda v=v: v) for v in (3, b"z")]
    assert asyncio.run(awaited()) == [3, b"z"]
    assert [(e.value, e.args) for e in caught] == [(1, (1,)), (b"x", (b"x",)), (2, (2,)), (b"y", (b"y",))]
    assert len({id(e) for e in caught}) == 4


def test_raised_stop_iteration_becomes_runtime_error(native):
    def stop():
        raise StopIteration("inner")

    for c in (native.call_it(stop), call_it(stop)):
        with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
            c.send(None)
        assert isinstance(info.value.__cause__, StopIteration)


class NotIterAwaitable:
    def __await__(self):
        return 5


class CoroAwaitable:
    def __await__(self):
        return self.c

    def __init__(self, c):
        self.c = c


@pytest.mark.filterwarnings(NEVER_AWAITED)
@pytest.mark.parametrize("make", [
    lambda: 5,
    lambda: None,
    lambda: NotIterAwaitable(),
    lambda: CoroAwaitable(asyncio.sleep(0)),
])
def test_await_non_awaitable(native, make):
    got = outcome(lambda: native.await_it(make()).send(None))
    want = outcome(lambda: await_it(make()).send(None))
    gc.collect()
    assert got == want and got[1] == "TypeError"


def test_await_type_error_text(native):
    with pytest.raises(TypeError, match=r"^object int can't be used in 'await' expression$"):
        native.await_it(5).send(None)
    with pytest.raises(TypeError, match=r"^object NoneType can't be used in 'await' expression$"):
        native.await_it(None).send(None)


@pytest.mark.parametrize("awaited_kind", ["native", "python"])
@pytest.mark.parametrize("awaiter", ["native", "python"])
def test_awaited_twice(native, awaiter, awaited_kind):
    awaited = (native.await_it if awaited_kind == "native" else await_it)(GenAwaitable(3))
    awaited.send(None)
    second = native.await_it(awaited) if awaiter == "native" else await_it(awaited)
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        second.send(None)
    assert awaited.send(None) == ("step", 1)
    awaited.close()


class Reentrant:
    """An iterator that sends into the coroutine that awaits it."""

    owner = None

    def __await__(self):
        return self

    def __next__(self):
        return outcome(lambda: self.owner.send(None))


def test_already_executing(native):
    for make in (native.await_it, await_it):
        r = Reentrant()
        r.owner = c = make(r)
        assert c.send(None) == ("raise", "ValueError", "coroutine already executing", None)
        c.close()


def never_awaited_messages(native, make):
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        c = make()
        del c
        gc.collect()
    return [str(w.message) for w in record if issubclass(w.category, RuntimeWarning)]


def test_never_awaited_warning(native):
    assert never_awaited_messages(native, lambda: native.never_awaited("Some.name")) == [
        "coroutine 'Some.name' was never awaited"]
    long = "Q" * 60
    assert never_awaited_messages(native, lambda: native.never_awaited(long)) == [
        "coroutine '%s' was never awaited" % long[:50]]

    def closed():
        c = native.add_later(1, 2)
        c.close()
        return c

    def started():
        c = native.await_it(GenAwaitable(1))
        c.send(None)
        return c

    assert never_awaited_messages(native, closed) == []
    assert never_awaited_messages(native, started) == []


def test_coroutine_objects_made_after_finished_ones_start_afresh(native):
    # Finished coroutine objects are kept for reuse. One made after many
    # have finished must be a new coroutine in every way: its own names, no
    # weak references of an earlier one, and its own never-awaited warning
    # even when the object before it got one (a finalizer runs once per
    # object, so an object that was finalized must not be reused).
    def finish_many():
        for i in range(40):
            c = native.add_later(i, 1)
            with pytest.raises(StopIteration):
                while True:
                    c.send(None)

    finish_many()
    c = native.add_later(1, 2)
    assert (c.cr_running, c.cr_await) == (False, None)
    dead = weakref.ref(c)
    c.close()
    del c
    assert dead() is None
    for name in ("First.name", "Second.name", "Third.name"):
        finish_many()
        assert never_awaited_messages(native, lambda: native.never_awaited(name)) == [
            "coroutine '%s' was never awaited" % name]
    finish_many()
    c = native.never_awaited("Fresh.name")
    assert (c.__name__, c.__qualname__) == ("Fresh.name", "Fresh.name")
    c.close()


def test_never_awaited_warning_as_error_is_unraisable(native):
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            c = native.never_awaited("Err.name")
            del c
    finally:
        sys.unraisablehook = old
    assert [type(s.exc_value) for s in seen] == [RuntimeWarning]


# ---- dropping and collecting suspended coroutines --------------------------


def test_drop_suspended_releases_buffer_and_references(native):
    buf = bytearray(b"abc")
    waited = GenAwaitable(3)
    base = (sys.getrefcount(buf), sys.getrefcount(waited))
    c = native.hold(buf, waited)
    assert c.send(None) == ("step", 0)
    with pytest.raises(BufferError):
        buf.append(1)
    del c
    buf.append(1)  # the view is released
    assert (sys.getrefcount(buf), sys.getrefcount(waited)) == base


class ExitSuspends:
    """An async context manager whose __aexit__ suspends before it returns."""

    def __init__(self):
        self.log = []

    async def __aenter__(self):
        self.log.append("enter")

    async def __aexit__(self, typ, val, tb):
        self.log.append(("exit", typ))
        await GenAwaitable(1)


# name: (make the manager, make the coroutine from a module of bodies and it)
DROPPED = {
    "in an async with block": (lambda: Manager(), lambda mod, m: mod.with_cm(m, lambda: GenAwaitable(1))),
    "in __aenter__": (lambda: Manager(aenter_suspends=True), lambda mod, m: mod.with_cm(m, lambda: None)),
    "__aexit__ suspends": (ExitSuspends, lambda mod, m: mod.with_cm(m, lambda: GenAwaitable(1))),
    "async with in an awaited coroutine":
        (lambda: Manager(), lambda mod, m: mod.nested(mod.with_cm(m, lambda: GenAwaitable(1)))),
    "catches GeneratorExit and awaits":
        (lambda: Manager(), lambda mod, m: mod.ignore_exit(GenAwaitable(1), GenAwaitable(1))),
    "returns on GeneratorExit": (lambda: Manager(), lambda mod, m: mod.exit_value(GenAwaitable(1))),
}


@pytest.mark.parametrize("case", DROPPED)
def test_dropped_suspended_is_closed_like_python(native, monkeypatch, case):
    """A suspended coroutine that is dropped gets GeneratorExit at its await:
    an async with runs __aexit__, and a body that awaits again is reported
    as unraisable ("coroutine ignored GeneratorExit")."""
    make_manager, make = DROPPED[case]

    def drop(mod):
        reports = []
        # Keep only what the report says: holding the object would keep the
        # coroutine alive.
        monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(
            (type(u.exc_value).__name__, str(u.exc_value), u.err_msg, u.object.__name__)))
        m = make_manager()
        c = make(mod, m)
        first = outcome(lambda: c.send(None))
        del c
        # Whether __aexit__ got a traceback is left out: a native body has no
        # Python frame to put into the traceback of the GeneratorExit.
        log = [e[:3] if isinstance(e, tuple) else e for e in m.log]
        return first, log, reports

    got = drop(native)
    assert got[0][0] == "yield"
    assert got == drop(sys.modules[__name__])


def test_dropped_coroutine_closes_the_coroutine_it_awaits(native):
    """The async with block is a coroutine of its own (the outer one's
    cr_await) that refers to the outer body's locals: dropping the outer
    coroutine closes it first, so driving it afterwards is refused instead of
    reading the freed frame. In a subprocess: a crash is the failure."""
    code = """
        import json, os, sys
        sys.path.insert(0, os.path.dirname(%r))
        import _velder_coro_test as native

        class Awaitable:
            def __await__(self):
                yield "step"
                yield "step"

        class Manager:
            log = []
            async def __aenter__(self):
                self.log.append("enter")
            async def __aexit__(self, typ, val, tb):
                self.log.append(typ.__name__ if typ else None)

        seen = set()  # the distinct outcomes of all rounds
        for _ in range(200):
            Manager.log = []
            outer = native.with_cm(Manager(), Awaitable)
            outer.send(None)
            inner = outer.cr_await
            del outer
            try:
                inner.send(None)
                got = "resumed"
            except BaseException as e:
                got = "%%s: %%s" %% (type(e).__name__, e)
            seen.add((got, tuple(Manager.log)))
        print(json.dumps(sorted(seen)))
    """ % native.__file__
    out = run_json(code, env={"PYTHONMALLOC": "debug"})
    assert out == [["RuntimeError: cannot reuse already awaited coroutine", ["enter", "GeneratorExit"]]]


def test_dropped_pop_leaves_the_queue_usable(loop_kind):
    from velder.utils.tidewire.tidewire import AsyncQueue

    async def main():
        q = AsyncQueue()
        pop = q.pop()
        assert outcome(lambda: pop.send(None))[0] == "yield"  # waiting for a message
        del pop
        # The lock is free again: a push runs to its end without waiting.
        push = q.push_buf(b"m")
        assert outcome(lambda: push.send(None))[0] == "return"
        return await q.pop()

    assert asyncio.run(main()) == b"m"


def test_hold_finishes_and_releases(native):
    buf = bytearray(b"abcd")
    base = sys.getrefcount(buf)
    c = native.hold(buf, GenAwaitable(1))
    c.send(None)
    with pytest.raises(StopIteration) as info:
        c.send(None)
    assert info.value.value == 4
    buf.append(1)
    assert sys.getrefcount(buf) == base


class Box:
    def __await__(self):
        return self.it

    it = None


@pytest.mark.filterwarnings(NEVER_AWAITED)
@pytest.mark.parametrize("where", ["parameter, not started", "parameter, suspended", "awaited iterator"])
def test_cycles_through_the_coroutine_are_collected(native, where):
    box = Box()
    if where == "awaited iterator":
        it = EchoIter(3)
        box.it = it
        c = native.await_it(box)
        c.send(None)
        it.back = c  # coroutine -> iterator -> coroutine
        del it, box.it
    else:
        box.it = EchoIter(3)
        c = native.await_it(box)  # coroutine -> box (parameter) -> coroutine
        box.c = c
        if where == "parameter, suspended":
            c.send(None)
    dead = weakref.ref(c)
    box_dead = weakref.ref(box)
    del c, box
    gc.collect()
    assert dead() is None and box_dead() is None


# ---- on the event loops ----------------------------------------------------


@pytest.fixture(params=["asyncio", "uvloop"])
def loop_kind(request):
    if request.param == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
    try:
        yield request.param
    finally:
        asyncio.set_event_loop_policy(None)


def test_run_and_create_task(native, loop_kind):
    assert asyncio.run(native.add_later(2, 3)) == 5

    async def main():
        loop = asyncio.get_running_loop()
        if loop_kind == "uvloop":
            assert type(loop).__module__.startswith("uvloop")
        t = asyncio.create_task(native.add_later(1, 2))
        fut = loop.create_future()
        loop.call_later(0.001, fut.set_result, (7, 8))
        return [await t, await native.add_later("a", "b"), await native.nested(fut),
                await native.nested_body(native.add_later(4, 5)),
                await native.await_all([asyncio.sleep(0, 1), native.add_later(1, 1), add_later(2, 3)])]

    assert asyncio.run(main()) == [3, "ab", (7, 8), 9, [1, 2, 5]]


def test_task_results_are_whole(native, loop_kind):
    async def main():
        return [await asyncio.create_task(native.call_it(lambda v=v: v))
                for v in ((1, 2), (), ValueError("x"))]

    got = asyncio.run(main())
    assert got[:2] == [(1, 2), ()] and isinstance(got[2], ValueError)


@pytest.mark.parametrize("body", ["await_it", "catch_cancel", "nested", "nested_body"])
def test_cancel_task(native, loop_kind, body):
    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(getattr(native, body)(fut))
        await asyncio.sleep(0)
        task.cancel()
        try:
            result = await task
        except asyncio.CancelledError:
            result = "cancelled task"
        return result, fut.cancelled()

    expect = "cancelled" if body == "catch_cancel" else "cancelled task"
    assert asyncio.run(main()) == (expect, True)


def test_cancel_releases_held_buffer(native, loop_kind):
    buf = bytearray(b"xy")

    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(native.hold(buf, fut))
        await asyncio.sleep(0)
        with pytest.raises(BufferError):
            buf.append(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    buf.append(0)


# ---- async with ------------------------------------------------------------


class Manager:
    def __init__(self, suppress=False, aenter_suspends=False):
        self.suppress, self.aenter_suspends, self.log = suppress, aenter_suspends, []

    async def __aenter__(self):
        self.log.append("enter")
        if self.aenter_suspends:
            await GenAwaitable(1)
        return "entered"

    async def __aexit__(self, typ, val, tb):
        self.log.append(("exit", typ, repr(val), tb is not None))
        return self.suppress


def raise_value_error():
    raise ValueError("in block")


@pytest.mark.parametrize("suppress", [False, True])
@pytest.mark.parametrize("action", ["nothing", "raise", "await", "await raising"])
@pytest.mark.parametrize("suspends", [False, True])
def test_async_with_matches_python(native, action, suppress, suspends):
    actions = {
        "nothing": lambda: None,
        "raise": raise_value_error,
        "await": lambda: GenAwaitable(1),
        "await raising": lambda: call_it(raise_value_error),
    }
    runs = []
    for mod in (native, sys.modules[__name__]):
        m = Manager(suppress, suspends)
        c = mod.with_cm(m, actions[action])
        runs.append(([outcome(lambda: c.send(None)) for _ in range(3)], m.log))
    assert runs[0] == runs[1]


def test_async_with_plain_block_gets_entered_value(native):
    m, seen = Manager(), []
    with pytest.raises(StopIteration) as info:
        native.with_cm_plain(m, seen.append).send(None)
    assert info.value.value == "done" and seen == ["entered"]
    assert m.log == ["enter", ("exit", None, "None", False)]


class OnlyEnter:
    async def __aenter__(self):
        return self


class OnlyExit:
    async def __aexit__(self, *a):
        return False


class InstanceAttrs:
    def __init__(self):
        self.__aenter__ = self.__aexit__ = lambda *a: None


@pytest.mark.parametrize("cm, missing", [
    (OnlyEnter(), "__aexit__"), (OnlyExit(), "__aenter__"), (InstanceAttrs(), "__aexit__"), (object(), "__aexit__"),
])
def test_async_with_looks_up_exit_then_enter_on_the_type(native, cm, missing):
    with pytest.raises(AttributeError) as info:
        native.with_cm(cm, lambda: None).send(None)
    assert info.value.args == (missing,)


def test_async_with_exit_error_chains_block_error(native):
    class Failing(Manager):
        async def __aexit__(self, typ, val, tb):
            raise KeyError("exit")

    with pytest.raises(KeyError) as info:
        native.with_cm(Failing(), raise_value_error).send(None)
    assert isinstance(info.value.__context__, ValueError)


def test_async_with_lock(native, loop_kind):
    async def main():
        lock = asyncio.Lock()
        states = []
        assert await native.with_cm(lock, lambda: states.append(lock.locked())) == "done"
        with pytest.raises(ValueError):
            await native.with_cm(lock, raise_value_error)
        states.append(lock.locked())
        # Contended: the body waits in __aenter__ until the holder releases.
        await lock.acquire()
        task = asyncio.create_task(native.with_cm(lock, lambda: asyncio.sleep(0)))
        await asyncio.sleep(0)
        states.append(task.done())
        lock.release()
        states.append(await task)
        # Cancelled inside the block: __aexit__ still releases the lock.
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(native.with_cm(lock, lambda: fut))
        await asyncio.sleep(0)
        states.append(lock.locked())
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        states.append(lock.locked())
        return states

    assert asyncio.run(main()) == [True, False, False, "done", True, False]
