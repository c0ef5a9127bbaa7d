"""The thread hygiene check itself: it sees a Python thread and a native
thread that Python does not know about, and sees them go."""

import threading

from hygiene import thread_counts, wait_for_counts
from velder.utils.tidewire.tidewire import VelPipe


def test_sees_a_python_thread_left_running():
    baseline = thread_counts()
    stop = threading.Event()
    t = threading.Thread(target=stop.wait)
    t.start()
    try:
        assert wait_for_counts(baseline, wait=0.05) == (baseline[0] + 1, baseline[1] + 1)
    finally:
        stop.set()
        t.join()
    assert wait_for_counts(baseline) == baseline


def test_sees_a_native_thread_left_running(harness):
    baseline = thread_counts()
    pipe = VelPipe(capacity=4, slot_size=16)
    fns = harness.pipe_fns(pipe)
    consumer = harness.Consumer(fns["pop_fn"], fns["release_fn"], pipe, 1, blocking=True)
    try:   # blocked in pop on the empty pipe: native, unknown to threading
        assert wait_for_counts(baseline, wait=0.05) == (baseline[0], baseline[1] + 1)
    finally:
        fns["q"].close()   # wakes the pop
        consumer.join()
    assert wait_for_counts(baseline) == baseline
