# SPDX-License-Identifier: Apache-2.0
"""A caller misusing kvcapture.Plugin: calls from several threads, calls into
the plug-in while iterating, a stop from a signal handler or Ctrl-C while
blocked, the Plugin collected or left open at exit while images pour in.
Every case ends promptly, without a crash, a hang or a thread left."""

import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kvcapture
import kvcapture.simulator as sim
from conftest import is_image, plugin_threads, take_until, threads_before

# Generous bounds: what they catch is a hang, not slowness.
PROMPT = 10.0


def pouring(bank, n=2):
    """n scanners tapping as fast as the plug-in captures, all capturing."""
    scanners = [bank.attach(f"SIM-T-{i:06d}", capture_ms=1, finger_on_ms=0)
                for i in range(n)]
    plugin = bank.plugin
    for s in scanners:
        plugin.wait_sensor(s.sensor)
        s.tap(0, 1)
        plugin.start(s.sensor)
    take_until(plugin, is_image(scanners[-1].sensor))
    return plugin, scanners


def test_stop_and_close_while_images_pour_in_return_promptly(scanner_bank):
    before = threads_before()
    plugin, scanners = pouring(scanner_bank)
    assert plugin_threads() == before + 1 + len(scanners)  # monitor, captures
    t = time.monotonic()
    plugin.stop(scanners[0].sensor)
    plugin.close()
    assert time.monotonic() - t < PROMPT
    assert plugin_threads() == before
    assert sim.call_count("UFS_Uninit") == 1
    # Nothing is handed out once closed.
    assert plugin.next(0.1) is None


def test_calls_from_several_threads_reach_the_plugin_one_at_a_time(scanner_bank):
    plugin, scanners = pouring(scanner_bank, 3)
    errors = []
    taken = []

    def churn(s):
        try:
            for _ in range(20):
                try:
                    plugin.stop(s.sensor)
                except kvcapture.ERR_NOT_CAPTURING:
                    pass
                try:
                    plugin.start(s.sensor)
                except kvcapture.ERR_ALREADY_CAPTURING:
                    pass
                plugin.scanner_id(s.sensor)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    done = threading.Event()

    def read():
        while not done.is_set():
            item = plugin.next(0.2)
            if item is not None:
                taken.append(item)

    threads = [threading.Thread(target=churn, args=(s,)) for s in scanners]
    threads += [threading.Thread(target=read) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads[:-2]:
        th.join(60)
    done.set()
    for th in threads[-2:]:
        th.join(60)
    assert not any(th.is_alive() for th in threads)
    assert errors == []
    assert any(isinstance(i, kvcapture.Image) for i in taken)
    plugin.close()


def test_the_plugin_may_be_called_from_inside_the_loop(scanner_bank):
    plugin, scanners = pouring(scanner_bank)
    stopped = set()
    for item in plugin.events(timeout=2):
        if isinstance(item, kvcapture.Image) and item.sensor not in stopped:
            plugin.stop(item.sensor)  # blocks for its capture thread
            stopped.add(item.sensor)
            if len(stopped) == len(scanners):
                plugin.close()       # ends the loop
    assert stopped == {s.sensor for s in scanners}
    assert plugin.closed


def test_a_signal_handler_may_close_the_plugin_while_the_loop_waits(scanner_bank):
    s = scanner_bank.attach("SIM-S-000001")
    plugin = scanner_bank.plugin
    plugin.wait_sensor(s.sensor)
    plugin.start(s.sensor)
    old = signal.signal(signal.SIGALRM, lambda *_: plugin.close())
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        t = time.monotonic()
        left = list(plugin.events(timeout=60))  # no finger: waits
        assert time.monotonic() - t < PROMPT
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert plugin.closed
    assert [i.kind for i in left if isinstance(i, kvcapture.Event)] in (
        [], ["plugged"])


def test_ctrl_c_while_blocked_raises_keyboard_interrupt(scanner_bank):
    s = scanner_bank.attach("SIM-C-000001")
    plugin = scanner_bank.plugin
    plugin.wait_sensor(s.sensor)
    plugin.start(s.sensor)
    with plugin:
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        t = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            for _ in plugin.events(timeout=60):  # no finger: blocked
                pass
        timer.join()
        assert time.monotonic() - t < PROMPT
    assert plugin.closed  # the with block finalized it on the way out


def test_a_plugin_collected_while_capturing_is_finalized(scanner_bank):
    before = threads_before()
    plugin, _ = pouring(scanner_bank)
    scanner_bank._plugin = None
    del plugin
    gc.collect()
    assert plugin_threads() == before
    assert sim.call_count("UFS_Uninit") == 1
    with kvcapture.Plugin():  # the process may open another
        pass


@pytest.mark.parametrize("ending", [
    "pass",                                  # falls off the end
    "sys.exit(3)",                           # exits from inside the loop
    "threading.Thread(target=lambda: list(p.events(timeout=60)),"
    " daemon=True).start(); time.sleep(0.2)",  # a reader still waiting
])
def test_the_interpreter_exits_cleanly_while_capturing(ending):
    code = textwrap.dedent(f"""
        import sys, threading, time
        import kvcapture, kvcapture.simulator as sim
        sim.load()
        scanners = [sim.attach(f"SIM-X-{{i:06d}}", capture_ms=1, finger_on_ms=0)
                    for i in range(2)]
        p = kvcapture.Plugin()
        for s in scanners:
            p.wait_sensor(s.sensor)
            s.tap(0, 1)
            p.start(s.sensor)
        n = 0
        for item in p.events(timeout=10):
            n += isinstance(item, kvcapture.Image)
            if n == 5:
                break
        print("capturing", n, flush=True)
        {ending}
    """)
    r = subprocess.run([sys.executable, "-c", code], timeout=60,
                       capture_output=True, text=True)
    assert "capturing 5" in r.stdout, r.stderr
    assert r.returncode == (3 if "exit(3)" in ending else 0), r.stderr
    assert r.stderr == ""


def test_a_waiting_reader_lets_other_threads_run(scanner_bank):
    # The reader waits (no finger yet) while this thread places one: only a
    # wait that released the GIL lets this thread run before it times out.
    s = scanner_bank.attach("SIM-G-000001")
    plugin = scanner_bank.plugin
    plugin.wait_sensor(s.sensor)
    plugin.start(s.sensor)
    got = []

    def read():
        for item in plugin.events(timeout=PROMPT):
            if isinstance(item, kvcapture.Image):
                got.append(item)
                return

    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(0.2)
    s.place(finger=0)
    reader.join(PROMPT * 3)
    assert not reader.is_alive()
    assert [i.sensor for i in got] == [s.sensor]
