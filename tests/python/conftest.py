# SPDX-License-Identifier: Apache-2.0
"""Helpers of the Python module's tests (the fixture scanner_bank comes from
kvcapture's pytest plugin, through its pytest11 entry point)."""

import os
import threading
import time

import pytest

import kvcapture


def plugin_threads():
    """Threads of this process besides the main one and pytest's: the count
    a Plugin's monitor and capture threads add to."""
    return len(os.listdir("/proc/self/task"))


def threads_before(timeout=5.0):
    """plugin_threads() with no plugin running, once the threads earlier
    tests ended have left: a Python thread join() saw end is still listed by
    the system for a moment as it unwinds (longer under a sanitizer on a busy
    machine), and would be counted here but not after. Waits at most
    timeout for the count to come down to the Python threads alive."""
    deadline = time.monotonic() + timeout
    while (plugin_threads() > threading.active_count()
           and time.monotonic() < deadline):
        time.sleep(0.01)
    return plugin_threads()


def take_until(plugin, want, timeout=10.0):
    """Items until want(item) is true (included); fails after timeout."""
    got = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        item = plugin.next(max(0.01, deadline - time.monotonic()))
        if item is None:
            continue
        got.append(item)
        if want(item):
            return got
    pytest.fail(f"not within {timeout} s; got {[_brief(i) for i in got]}")


def _brief(item):
    if isinstance(item, kvcapture.Image):
        return ("image", item.sensor, item.pixels.shape)
    return (item.kind, item.sensor)


def is_image(sensor):
    return lambda i: isinstance(i, kvcapture.Image) and i.sensor == sensor


def is_event(kind, sensor):
    return lambda i: (isinstance(i, kvcapture.Event) and i.kind == kind
                      and i.sensor == sensor)


def seen_all(*wants):
    """A predicate true once each of wants has matched some item."""
    left = list(wants)

    def want(item):
        for w in left:
            if w(item):
                left.remove(w)
                break
        return not left
    return want
