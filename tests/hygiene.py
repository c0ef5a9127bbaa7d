"""Thread hygiene: a test marked @pytest.mark.hygiene must leave as many
threads as it found, both Python threads (threading.active_count) and the
process's native threads (the Threads: line of /proc/self/status), which
also counts native producer, consumer and receiver threads that Python does
not know about.

Threads that were asked to end may take a moment to go, so the check waits
for the counts to come back (up to HYGIENE_WAIT seconds) before it fails.
conftest.py imports the fixture; the marker is registered there too.
"""

import threading
import time

import pytest

from _support import native_threads

HYGIENE_WAIT = 5.0


def thread_counts():
    return threading.active_count(), native_threads()


def wait_for_counts(baseline, wait=HYGIENE_WAIT):
    """Waits until both counts are back at (or below) the baseline; returns
    the last counts seen."""
    deadline = time.monotonic() + wait
    while True:
        now = thread_counts()
        if all(n <= b for n, b in zip(now, baseline)) or time.monotonic() > deadline:
            return now
        time.sleep(0.01)


@pytest.fixture(autouse=True)
def thread_hygiene(request):
    if request.node.get_closest_marker("hygiene") is None:
        yield
        return
    baseline = thread_counts()
    yield
    now = wait_for_counts(baseline)
    assert all(n <= b for n, b in zip(now, baseline)), (
        "threads left behind: (python, native) before %r, after %r" % (baseline, now))


def register(config):
    config.addinivalue_line("markers", "hygiene: the test must leave the thread counts as it found them")
