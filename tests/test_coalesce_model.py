"""Exhaustive interleaving check of the coalesced wake-up protocol.

The model follows the code step by step (wake_protocol.hpp, the receiver
loops of sync_dispatcher.cpp and the reader of async_dispatcher.cpp, which
have the same shape), one transition per step that touches shared state:

  receiver, each turn of its loop:
      R0  running false: end
      R1  pop; a message: deliver it, back to R0 (SyncDispatcher polls a few
          times before R2: repeated pops of an empty ring change no state)
      R2  announce_wait: waiting = 1, barrier
      R3  pop again; a message: withdraw_wait (waiting = 0), deliver, back to R0
      R4  wait on the socket for one datagram (blocks while there is none)
  producer, for each message:
      P1  push; the ring is closed: refused, next message
      P2  claim_wakeup: barrier, read waiting; 0: next message
      P3  waiting.exchange(0); it was 1: send one datagram
  close (optional, at any point):
      C1  running = false
      C2  close the ring: later pushes are refused
      C3  one datagram, whatever waiting says

R2/R3 and P1/P2 are store-barrier-load pairs on the ring's tail and on
`waiting` (full fences, or membarrier's asymmetric pair, which gives a
light and a heavy barrier the same guarantee), so every execution of these
steps is equivalent to some interleaving of them: exploring every
interleaving covers every execution.

Checked in every state where nothing can move any more:
  * without close: the producer is done, every message was delivered and the
    receiver sleeps on an empty ring with no datagram queued (a receiver
    asleep on a stored message is a lost wake-up);
  * with close: the receiver has ended, and delivered + left in the ring is
    what was stored;
  * at most one datagram per announcement, besides the close's own.
The broken variants show that each part of the protocol is needed: the check
finds a fault in every one of them.
"""

import pytest

# State: (ppc, left, ring, closed, waiting, dg, rpc, running, cpc, stored, delivered, announced, sent)
CORRECT = frozenset()
BROKEN = {
    "no second pop before the wait": {"no_recheck"},
    "producer reads the flag before it pushes": {"check_first"},
    "close sends only for an announced wait": {"close_claims"},
    "close sends no wake-up": {"close_silent"},
}


def successors(s, flaws):
    ppc, left, ring, closed, waiting, dg, rpc, running, cpc, stored, delivered, announced, sent = s

    def with_(**kw):
        d = dict(ppc=ppc, left=left, ring=ring, closed=closed, waiting=waiting, dg=dg, rpc=rpc, running=running,
                 cpc=cpc, stored=stored, delivered=delivered, announced=announced, sent=sent)
        d.update(kw)
        return tuple(d[k] for k in ("ppc", "left", "ring", "closed", "waiting", "dg", "rpc", "running", "cpc",
                                    "stored", "delivered", "announced", "sent"))

    def next_message():
        return ("P1" if "check_first" not in flaws else "P2") if left > 1 else "done"

    # producer
    if ppc == "P1":
        if closed:
            yield with_(ppc=next_message(), left=left - 1)
        elif "check_first" in flaws:
            yield with_(ppc=next_message(), left=left - 1, ring=ring + 1, stored=stored + 1)
        else:
            yield with_(ppc="P2", ring=ring + 1, stored=stored + 1)
    elif ppc == "P2":
        after = "P1" if "check_first" in flaws else next_message()
        nleft = left if "check_first" in flaws else left - 1
        if waiting:
            yield with_(ppc="P3")
        else:
            yield with_(ppc=after, left=nleft)
    elif ppc == "P3":
        after = "P1" if "check_first" in flaws else next_message()
        nleft = left if "check_first" in flaws else left - 1
        if waiting:
            yield with_(ppc=after, left=nleft, waiting=0, dg=dg + 1, sent=sent + 1)
        else:
            yield with_(ppc=after, left=nleft)

    # receiver
    if rpc == "R0":
        yield with_(rpc="end" if not running else "R1")
    elif rpc == "R1":
        if ring:
            yield with_(rpc="R0", ring=ring - 1, delivered=delivered + 1)
        else:
            yield with_(rpc="R2")
    elif rpc == "R2":
        yield with_(rpc="R4" if "no_recheck" in flaws else "R3", waiting=1, announced=announced + 1)
    elif rpc == "R3":
        if ring:
            yield with_(rpc="R0", waiting=0, ring=ring - 1, delivered=delivered + 1)
        else:
            yield with_(rpc="R4")
    elif rpc == "R4":
        if dg:
            yield with_(rpc="R0", dg=dg - 1)

    # close
    if cpc == "C1":
        yield with_(cpc="C2", running=0)
    elif cpc == "C2":
        yield with_(cpc="C3", closed=1)
    elif cpc == "C3":
        if "close_silent" in flaws:
            yield with_(cpc="done")
        elif "close_claims" in flaws:
            yield with_(cpc="done", waiting=0, dg=dg + (1 if waiting else 0))
        else:
            yield with_(cpc="done", dg=dg + 1)


def faults(pushes, close, flaws=CORRECT):
    """Explores every interleaving; returns the states that break a rule."""
    first = "P2" if "check_first" in flaws else "P1"
    start = (first if pushes else "done", pushes, 0, 0, 0, 0, "R0", 1, "C1" if close else "none", 0, 0, 0, 0)
    seen, stack, bad = set(), [start], []
    while stack:
        s = stack.pop()
        if s in seen:
            continue
        seen.add(s)
        nxt = list(successors(s, flaws))
        ppc, left, ring, closed, waiting, dg, rpc, running, cpc, stored, delivered, announced, sent = s
        if sent > announced:
            bad.append(("more datagrams than announced waits", s))
        if not nxt:
            if close:
                if rpc != "end" or delivered + ring != stored:
                    bad.append(("receiver still waiting after close", s))
            elif not (ppc == "done" and rpc == "R4" and ring == 0 and dg == 0 and delivered == pushes):
                bad.append(("lost wake-up", s))
        stack.extend(nxt)
    return bad


@pytest.mark.parametrize("close", [False, True], ids=["running", "closed"])
@pytest.mark.parametrize("pushes", [1, 2, 3, 4])
def test_coalesced_protocol_loses_no_wakeup(pushes, close):
    assert faults(pushes, close) == []


@pytest.mark.parametrize("flaws", list(BROKEN.values()), ids=list(BROKEN))
def test_the_check_finds_each_broken_variant(flaws):
    assert any(faults(n, close, flaws) for n in (1, 2, 3) for close in (False, True))
