"""The ring queue type velder.spsc_queue.spsc_queue.SPSCQueue: construction,
layout and native table, Python push/pop, and native threads that push and
pop through the table without the GIL."""

import array
import ctypes
import json
import os
import pickle
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from _support import run_json

from velder.spsc_queue.spsc_queue import SPSCQueue

STORED, DROPPED, FULL, NEVER_FITS, CLOSED, WRONG_FAMILY = 1, 2, 0, -1, -2, -3
PUSH, TRY_PUSH, PUSH_VAR, TRY_PUSH_VAR, SIZE, POP, RELEASE, TRY_POP, POP_VAR, TRY_POP_VAR, CLOSE = range(11)

FAMILIES = {
    "fixed": ("try_push", "try_pop", "push", "pop"),
    "variable": ("try_push_var", "try_pop_var", "push_var", "pop_var"),
}


def ops(q, family):
    return [getattr(q, name) for name in FAMILIES[family]]


def settings(q):
    return (q.slot_size, q.capacity, q.overwrite, q.zerocopy, q.block_on_full)


# ---------------------------------------------------------------- construction


def test_defaults():
    q = SPSCQueue()
    assert settings(q) == (2048, 16384, False, False, False)
    assert (len(q), q.family, q.closed, q.dropped) == (0, None, False, 0)


@pytest.mark.parametrize("args, kwargs", [
    ((16, 4, True, 1, []), {}),
    ((), dict(block_on_full=[], zerocopy=1, overwrite="yes", capacity=4, slot_size=16)),
    ((16,), dict(capacity=4, overwrite=True, zerocopy=True)),
])
def test_positional_and_keyword_arguments(args, kwargs):
    assert settings(SPSCQueue(*args, **kwargs)) == (16, 4, True, True, False)


class Index:
    def __index__(self):
        return 32


@pytest.mark.parametrize("args, kwargs, exc, match", [
    ((0,), {}, ValueError, "slot_size must be at least 1"),
    ((16, 0), {}, ValueError, "capacity must be at least 1"),
    ((-1,), {}, OverflowError, "negative"),
    ((16, -5), {}, OverflowError, "negative"),
    ((1 << 64,), {}, OverflowError, None),
    ((1 << 30, 1 << 40), {}, OverflowError, "overflows"),
    ((1 << 20, 1 << 21), {}, ValueError, "limit"),
    ((1.5,), {}, TypeError, "float"),
    (("16",), {}, TypeError, "str"),
    ((None,), {}, TypeError, "NoneType"),
    ((16, 4, 0, 0, 0, 0), {}, TypeError, "at most 5"),
    ((), dict(slots=4), TypeError, "slots"),
    ((16,), dict(slot_size=16), TypeError, "slot_size"),
])
def test_bad_arguments(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        SPSCQueue(*args, **kwargs)


def test_index_objects_and_failing_truth_values():
    assert SPSCQueue(Index(), Index()).capacity == 32

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        SPSCQueue(16, 4, Bad())


# Every class that owns a ring makes it through SPSCQueue: each must report
# the size it asked for (4096 slots of 1 MiB: about 4 GiB).
RING_OWNERS = {
    "SPSCQueue": "SPSCQueue(1 << 20, 1 << 12)",
    "VelPipe": "tw.VelPipe(capacity=1 << 12, slot_size=1 << 20)",
    "SyncDispatcher": "tw.SyncDispatcher(print, 1 << 12, 1 << 20)",
    "AsyncDispatcher": "tw.AsyncDispatcher(print, 1 << 12, 1 << 20)",
    "AsyncQueue": "tw.AsyncQueue(asyncio.new_event_loop(), 1 << 20, 1 << 12)",
}


@pytest.mark.skipif(os.environ.get("VELDER_SANITIZE") == "address",
                    reason="AddressSanitizer reserves far more address space than the limit allows")
def test_memory_error_when_the_ring_cannot_be_allocated():
    # Under a 1 GiB address-space limit a 4 GiB ring cannot be had.
    code = textwrap.dedent("""
        import asyncio, json, resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        from velder.spsc_queue.spsc_queue import SPSCQueue
        import velder.utils.tidewire.tidewire as tw
        out = {}
        for name, make in %r.items():
            try:
                eval(make)
                out[name] = None
            except MemoryError as exc:
                out[name] = str(exc)
        print(json.dumps(out))
    """) % RING_OWNERS
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    texts = json.loads(res.stdout.strip().splitlines()[-1])
    for name, text in texts.items():
        m = re.fullmatch(r"SPSCQueue\(slot_size=1048576, capacity=4096\) cannot allocate its ring of (\d+) bytes",
                         text or "")
        assert m and int(m.group(1)) >= 1 << 32, (name, text)


class Reenters:
    """A size (__index__) or flag (__bool__) argument whose conversion
    initialises the queue itself and stores a message in it first."""

    def __init__(self, value):
        self.q, self.value = None, value

    def _reenter(self):
        self.q.__init__(64, 2)
        assert self.q.try_push(b"kept") == STORED
        return self.value

    def __index__(self):
        return self._reenter()

    def __bool__(self):
        return bool(self._reenter())


@pytest.mark.parametrize("position", range(5))
def test_init_reentered_by_an_argument_keeps_the_first_ring(position):
    q = SPSCQueue.__new__(SPSCQueue)
    args = [16, 4, False, False, False]
    arg = args[position] = Reenters(args[position])
    arg.q = q
    with pytest.raises(RuntimeError, match="only be called once"):
        q.__init__(*args)
    # The ring made by the inner call stays, with its message and settings.
    assert settings(q)[:2] == (64, 2)
    assert q.try_pop() == b"kept" and q.try_pop() is None


def test_init_runs_once_and_uninitialised_queue_is_safe(harness):
    q = SPSCQueue(16, 4)
    with pytest.raises(RuntimeError, match="once"):
        q.__init__(32, 8)
    assert settings(q)[:2] == (16, 4) and q.try_push(b"x") == STORED

    raw = SPSCQueue.__new__(SPSCQueue)
    with pytest.raises(RuntimeError, match="not initialised"):
        raw.try_pop()
    assert (len(raw), raw.closed) == (0, True)
    # Native entries answer as a closed queue instead of crashing.
    entries = harness.ring_entries(raw)
    p = harness.Producer(entries[TRY_PUSH], raw, 3, size=8, retry=False)
    assert p.join() == {"pushed": 0, "refused": 3, "retries": 0}
    c = harness.Consumer(entries[POP], entries[RELEASE], raw, 1, blocking=True)
    assert c.join()["last_rc"] == CLOSED


# ---------------------------------------------------------------- layout


def test_layout_and_capsule(harness):
    assert (SPSCQueue.__basicsize__, SPSCQueue.__itemsize__) == (232, 0)
    capsule = SPSCQueue.__dict__["__pyx_vtable__"]
    api = ctypes.pythonapi
    api.PyCapsule_GetName.restype = ctypes.c_char_p
    api.PyCapsule_GetName.argtypes = [ctypes.py_object]
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    assert api.PyCapsule_GetName(capsule) is None
    table = api.PyCapsule_GetPointer(capsule, None)

    q = SPSCQueue(16, 4)
    assert harness.ring_table(q) == table
    entries = harness.ring_entries(q)
    assert len(entries) == 11 and all(entries) and len(set(entries)) == 11


def test_subclass_shares_the_table_and_pickling_is_refused(harness):
    class Sub(SPSCQueue):
        def __init__(self, tag):
            super().__init__(32, 2)
            self.tag = tag

    s = Sub("a")
    assert s.tag == "a" and s.slot_size == 32
    assert harness.ring_table(s) == harness.ring_table(SPSCQueue())
    assert s.try_push(b"abc") == STORED and s.try_pop() == b"abc"
    for obj in (SPSCQueue(16, 4), s):
        with pytest.raises(TypeError, match="pickle"):
            pickle.dumps(obj)


# ---------------------------------------------------------------- Python push / pop


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("mode", [{}, {"zerocopy": True}, {"overwrite": True}],
                         ids=["plain", "zerocopy", "overwrite"])
def test_round_trip_in_order(family, mode):
    q = SPSCQueue(16, 8, **mode)
    try_push, try_pop, _, _ = ops(q, family)
    largest = 16 if family == "fixed" else q.max_var_message
    messages = [b"", b"a", b"1234567", b"12345678", bytes(range(16)), b"x" * largest]
    if family == "variable":
        messages = messages[:5]  # the largest record needs the ring to itself
    for m in messages:
        assert try_push(m) == STORED
    assert len(q) == len(messages) and q.family == family
    assert [try_pop() for _ in messages] == messages
    assert try_pop() is None and len(q) == 0
    # The queue is empty: even the largest record is stored by the first
    # push (a record goes to the start of the ring when it does not fit
    # before the end), and with overwrite nothing unread is reported lost.
    assert try_push(b"x" * largest) == STORED and try_pop() == b"x" * largest


def test_bytes_like_payloads():
    q = SPSCQueue(64, 8)
    for payload, expected in [(bytearray(b"ba"), b"ba"), (memoryview(b"mv"), b"mv"),
                              (array.array("B", [1, 2, 3]), b"\x01\x02\x03")]:
        assert q.try_push(payload) == STORED and q.try_pop() == expected
    with pytest.raises(TypeError):
        q.try_push("text")
    with pytest.raises(BufferError):
        q.try_push(memoryview(b"abcdef")[::2])


@pytest.mark.parametrize("family, too_long", [("fixed", 17), ("variable", 57)])
def test_full_and_never_fits(family, too_long):
    q = SPSCQueue(16, 4)  # 4 slots, or a 64-byte record ring (largest payload 56)
    try_push, try_pop, push, _ = ops(q, family)
    assert try_push(b"x" * too_long) == NEVER_FITS
    assert q.family is None
    stored = 0
    while (rc := try_push(b"m" * 8)) == STORED:
        stored += 1
    assert rc == FULL and push(b"m" * 8) == FULL  # push without block_on_full never waits
    assert stored == 4 and len(q) == 4
    assert try_pop() == b"m" * 8 and try_push(b"n") == STORED


def test_first_message_fixes_the_family():
    q = SPSCQueue(16, 4)
    assert q.try_pop() is None and q.try_pop_var() is None
    assert q.try_push_var(b"v") == STORED
    assert q.try_push(b"f") == WRONG_FAMILY and q.push(b"f") == WRONG_FAMILY
    assert q.try_pop() is None and q.pop() is None  # refused without waiting
    assert len(q) == 1 and q.try_pop_var() == b"v"


@pytest.mark.parametrize("family", FAMILIES)
def test_overwrite_keeps_the_newest(family):
    q = SPSCQueue(16, 4, overwrite=True)
    try_push, try_pop, _, _ = ops(q, family)
    results = [try_push(b"%015d" % i) for i in range(20)]
    assert set(results[:2]) == {STORED} and results[-1] == DROPPED
    got = []
    while (m := try_pop()) is not None:
        got.append(int(m))
    assert got == sorted(got) and got[-1] == 19
    assert len(got) + q.dropped == 20 and q.dropped > 0


@pytest.mark.parametrize("family", FAMILIES)
def test_close_drains_then_refuses(family):
    q = SPSCQueue(16, 8)
    try_push, try_pop, push, pop = ops(q, family)
    assert try_push(b"one") == STORED and try_push(b"two") == STORED
    q.close()
    assert q.closed and try_push(b"three") == CLOSED and push(b"three") == CLOSED
    assert pop() == b"one" and try_pop() == b"two"
    assert pop() is None and try_pop() is None  # closed and drained: no wait


def test_close_wakes_python_waiters():
    q = SPSCQueue(8, 1, block_on_full=True)
    got, pushed = [], []
    popper = threading.Thread(target=lambda: got.append(q.pop()))
    popper.start()
    assert q.push(b"first") == STORED  # wakes the popper (pop releases the GIL)
    popper.join(30)
    assert got == [b"first"]
    assert q.push(b"fills") == STORED
    pusher = threading.Thread(target=lambda: pushed.append(q.push(b"waits")))
    pusher.start()
    q.close()
    pusher.join(30)
    assert not pusher.is_alive() and pushed == [CLOSED]
    assert q.pop() == b"fills" and q.pop() is None


# (what the other thread waits in, what this thread then tries, the text)
SAME_SIDE = [
    ("pop", "pop", "SPSCQueue.pop() is already running in another thread: the queue has a single consumer"),
    ("pop", "try_pop", "SPSCQueue.try_pop() cannot run while SPSCQueue.pop() is running in another thread: "
                       "the queue has a single consumer"),
    ("pop_var", "try_pop_var", "SPSCQueue.try_pop_var() cannot run while SPSCQueue.pop_var() is running"),
    ("pop", "release", "SPSCQueue.release() cannot run while SPSCQueue.pop() is running"),
    ("push", "push", "SPSCQueue.push() is already running in another thread: the queue has a single producer"),
    ("push", "try_push", "SPSCQueue.try_push() cannot run while SPSCQueue.push() is running"),
    ("push_var", "try_push_var", "SPSCQueue.try_push_var() cannot run while SPSCQueue.push_var() is running"),
]


@pytest.mark.parametrize("waiting, tried, text", SAME_SIDE)
def test_second_python_thread_on_one_side_is_refused(waiting, tried, text):
    q = SPSCQueue(8, 2, block_on_full=True)
    producer_side = waiting.startswith("push")
    if producer_side:  # full, so that the other thread's push waits
        fill = getattr(q, "try_" + waiting)
        while fill(b"m" * 8) == STORED:
            pass
    results = []
    args = (b"w" * 8,) if producer_side else ()
    t = threading.Thread(target=lambda: results.append(getattr(q, waiting)(*args)))
    t.start()
    # Probe with a call that never waits until the other thread is inside
    # its waiting call (before that, the probe finds the queue empty or full).
    probe = getattr(q, "try_" + waiting)
    deadline = time.monotonic() + 30
    while True:
        try:
            probe(b"p") if producer_side else probe()
        except RuntimeError:
            break
        assert time.monotonic() < deadline and t.is_alive()
        time.sleep(0.001)
    call = getattr(q, tried)
    call_args = (b"t",) if producer_side else ()
    with pytest.raises(RuntimeError) as info:
        call(*call_args)
    assert str(info.value).startswith(text)
    # The waiting call itself is undisturbed; once it ends, the side is free.
    if producer_side:
        take = q.try_pop if waiting == "push" else q.try_pop_var
        assert take() == b"m" * 8  # makes room for the waiting push
        t.join(30)
        assert results == [STORED] and list(iter(take, None))[-1] == b"w" * 8
    else:
        (q.push if waiting == "pop" else q.push_var)(b"msg")
        t.join(30)
        assert results == [b"msg"]
    assert not t.is_alive()
    assert (probe(b"p") == STORED) if producer_side else (probe() is None)


TWO_CONSUMERS = """
    import json, threading, time
    from velder.spsc_queue.spsc_queue import SPSCQueue
    FAMILY = %r
    q = SPSCQueue(16, 4, block_on_full=True)
    push, pop = (q.push, q.pop) if FAMILY == "fixed" else (q.push_var, q.pop_var)
    n, got, refused = 5000, [[], []], [0, 0]

    def consume(i):
        while True:
            try:
                m = pop()
            except RuntimeError:
                refused[i] += 1
                time.sleep(0)  # let the other consumer and the producer run
                continue
            if m is None:
                return
            got[i].append(m)

    threads = [threading.Thread(target=consume, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for k in range(n):
        assert push(b"%%08d" %% k) == 1
    q.close()
    for t in threads:
        t.join(60)
    print(json.dumps({"alive": any(t.is_alive() for t in threads), "refused": refused,
                      "got": sorted(m.decode() for m in got[0] + got[1])}))
"""


@pytest.mark.parametrize("family", FAMILIES)
def test_two_python_consumers_never_share_the_ring(family):
    # Both threads pop in turn as the claim allows: every message arrives
    # once and intact, whichever thread takes it.
    out = run_json(TWO_CONSUMERS % family, timeout=120)
    assert not out["alive"]
    assert out["got"] == ["%08d" % k for k in range(5000)]


@pytest.mark.parametrize("make, fill, expected", [
    (lambda: SPSCQueue(), [], "<SPSCQueue slot_size=2048 capacity=16384 size=0>"),
    (lambda: SPSCQueue(16, 4), ["try_push"] * 3, "<SPSCQueue fixed slot_size=16 capacity=4 size=3>"),
    (lambda: SPSCQueue(16, 4, zerocopy=True, block_on_full=True), ["try_push_var", "close"],
     "<SPSCQueue variable slot_size=16 capacity=4 size=1 zerocopy block_on_full closed>"),
    (lambda: SPSCQueue(16, 4, overwrite=True), ["try_push"] * 6,
     "<SPSCQueue fixed slot_size=16 capacity=4 size=4 overwrite>"),
    (lambda: SPSCQueue.__new__(SPSCQueue), [], "<SPSCQueue uninitialised>"),
])
def test_repr(make, fill, expected):
    q = make()
    for name in fill:
        getattr(q, name)(*(() if name == "close" else (b"x",)))
    assert repr(q) == expected

    class Sub(SPSCQueue):
        pass

    assert repr(Sub(16, 4)) == "<Sub slot_size=16 capacity=4 size=0>"


# ---------------------------------------------------------------- native threads


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("zerocopy", [False, True])
@pytest.mark.parametrize("consumer", ["try_pop", "pop"])
def test_native_threads_through_the_table(harness, family, zerocopy, consumer):
    q = SPSCQueue(64, 32, zerocopy=zerocopy)
    e = harness.ring_entries(q)
    push = e[TRY_PUSH] if family == "fixed" else e[TRY_PUSH_VAR]
    if consumer == "pop":
        pop = e[POP] if family == "fixed" else e[POP_VAR]
        release = e[RELEASE] if family == "fixed" else None
    else:
        pop, release = (e[TRY_POP] if family == "fixed" else e[TRY_POP_VAR]), None
    n = 50000
    c = harness.Consumer(pop, release, q, n, blocking=(consumer == "pop"))
    p = harness.Producer(push, q, n, size=48)
    assert p.join()["pushed"] == n
    result = c.join()
    assert (result["received"], result["bad"], result["out_of_order"]) == (n, 0, 0)
    assert harness.ring_size(q) == 0


def test_native_blocking_push_and_close_ending_a_blocking_pop(harness):
    q = SPSCQueue(32, 4, block_on_full=True)
    e = harness.ring_entries(q)
    n = 20000
    c = harness.Consumer(e[POP], e[RELEASE], q, n + 1, blocking=True)
    p = harness.Producer(e[PUSH], q, n, size=32, retry=False)  # a waiting push never reports full
    assert p.join() == {"pushed": n, "refused": 0, "retries": 0}
    q.close()
    result = c.join()
    assert (result["received"], result["bad"], result["out_of_order"], result["last_rc"]) == (n, 0, 0, CLOSED)


@pytest.mark.parametrize("family", FAMILIES)
def test_native_overwrite_never_hands_out_a_torn_message(harness, family):
    q = SPSCQueue(64, 8, overwrite=True)
    e = harness.ring_entries(q)
    push = e[TRY_PUSH] if family == "fixed" else e[TRY_PUSH_VAR]
    pop = e[POP] if family == "fixed" else e[POP_VAR]
    n = 100000
    c = harness.Consumer(pop, None, q, n, blocking=True)
    p = harness.Producer(push, q, n, size=56, retry=False)
    assert p.join()["refused"] == 0
    q.close()
    result = c.join()
    assert result["bad"] == 0
    assert result["received"] + q.dropped == n
    assert result["out_of_order"] <= q.dropped  # each gap is a run of dropped messages


# ---------------------------------------------------------------- waiting in slices

# A child waits in a pop (or a push into a full ring) until SIGINT: the
# handler must run and end the wait with KeyboardInterrupt, as it ends
# queue.Queue.get. The child installs the default handler itself, so that
# an ignored SIGINT inherited from whoever started the tests does not matter.
INTERRUPTED_WAIT = '''
import signal, sys, time
from velder.spsc_queue.spsc_queue import SPSCQueue
signal.signal(signal.SIGINT, signal.default_int_handler)
q = SPSCQueue(16, 2, block_on_full=True)
call = sys.argv[1]
if call.startswith("push"):
    while getattr(q, "try_" + call)(b"fills") > 0:
        pass
print("waiting", flush=True)
start = time.monotonic()
try:
    getattr(q, call)(b"waits") if call.startswith("push") else getattr(q, call)()
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start, flush=True)
'''


@pytest.mark.parametrize("call", ["pop", "pop_var", "push", "push_var"])
def test_ctrl_c_ends_a_waiting_call(call):
    import signal
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_WAIT, call], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "waiting"
        time.sleep(0.2)  # let it reach the wait
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
        took = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out.split()[0] == "interrupted", err
    assert took < 5, took  # a hang fails here rather than at the suite's timeout


@pytest.mark.parametrize("family", FAMILIES)
def test_timeout_ends_a_wait_with_the_empty_or_full_result(family):
    q = SPSCQueue(16, 1, block_on_full=True)
    try_push, try_pop, push, pop = ops(q, family)
    assert pop(timeout=0) is None and pop(timeout=0.05) is None
    assert push(b"a", timeout=0.05) == STORED
    assert push(b"b", timeout=0) == FULL and push(b"b", timeout=0.05) == FULL
    assert pop(timeout=None) == b"a"
    # A push that arrives during the wait ends it with the message.
    threading.Timer(0.05, lambda: try_push(b"late")).start()
    assert pop(timeout=30) == b"late"


@pytest.mark.parametrize("call, kwargs, exc, text", [
    (lambda q: q.pop(1), {}, TypeError, "pop() takes no positional arguments (1 given)"),
    (lambda q: q.push(), {}, TypeError, "push() takes exactly one positional argument (0 given)"),
    (lambda q: q.pop(wait=1), {}, TypeError, "pop() got an unexpected keyword argument 'wait'"),
    (lambda q: q.pop(timeout=-1), {}, ValueError, "'timeout' must be a non-negative number"),
    (lambda q: q.pop_var(timeout="1"), {}, TypeError, "must be real number"),
])
def test_waiting_call_arguments(call, kwargs, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        call(SPSCQueue(8, 1))
