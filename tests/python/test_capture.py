# SPDX-License-Identifier: Apache-2.0
"""kvcapture.Plugin on the simulator: order, pixels, errors, the queue."""

import itertools
import os
import stat

import numpy
import pytest

import kvcapture
import kvcapture.simulator as sim
from conftest import is_event, is_image, seen_all, take_until


def test_two_scanners_arrive_in_order_with_the_pixels_served(scanner_bank):
    a = scanner_bank.attach("SIM-A-000001", width=320, height=480, dpi=500)
    b = scanner_bank.attach("SIM-B-000002", width=256, height=300, dpi=1000)
    plugin = scanner_bank.plugin
    for s in (a, b):
        plugin.wait_sensor(s.sensor)
        assert plugin.scanner_id(s.sensor) == s.id
        plugin.start(s.sensor)
    assert sorted(plugin.sensors()) == sorted([a.sensor, b.sensor])
    rng = numpy.random.default_rng(7)
    items = []
    for round_ in range(3):
        # A synthetic finger on one, exact bytes on the other.
        a.place(finger=round_)
        served_b = rng.integers(0, 256, (300, 256), dtype=numpy.uint8)
        b.place(image=served_b)
        got = take_until(plugin, seen_all(is_image(a.sensor),
                                          is_image(b.sensor)))
        image_a = [i for i in got if is_image(a.sensor)(i)][0]
        image_b = [i for i in got if is_image(b.sensor)(i)][0]
        assert numpy.array_equal(image_a.pixels, a.last_image())
        assert numpy.array_equal(image_b.pixels, served_b)
        assert image_a.pixels.shape == (480, 320) and image_a.dpi == 500
        assert image_b.pixels.dtype == numpy.uint8 and image_b.dpi == 1000
        items += got
        a.lift()
        b.lift()
        items += take_until(plugin, seen_all(is_event("removed", a.sensor),
                                             is_event("removed", b.sensor)))
    for s in (a, b):
        mine = [i for i in items if i.sensor == s.sensor]
        kinds = ["image" if isinstance(i, kvcapture.Image) else i.kind
                 for i in mine]
        assert kinds == ["plugged"] + ["placed", "image", "removed"] * 3 \
            or kinds == ["placed", "image", "removed"] * 3
        times = [i.t for i in mine]
        assert times == sorted(times)
    # One copy a pixel: each image's bytes were copied once, into memory
    # that its array owns (through its base) and may write.
    c = plugin._counts()
    images = [i for i in items if isinstance(i, kvcapture.Image)]
    assert c["copied_bytes"] == sum(i.pixels.nbytes for i in images)
    for i in images:
        assert i.pixels.base is not None and i.pixels.flags.writeable
        assert i.pixels.flags.c_contiguous
    plugin.close()
    # The arrays outlive the plug-in.
    assert images[0].pixels.sum() > 0


@pytest.mark.parametrize("call, code", [
    (lambda p: p.start("SuprNOSUCH"), "ERR_UNKNOWN_SENSOR"),
    (lambda p: p.stop("SuprNOSUCH"), "ERR_UNKNOWN_SENSOR"),
    (lambda p: p.scanner_id("SuprNOSUCH"), "ERR_UNKNOWN_SENSOR"),
    (lambda p: p.stop("Supr000001"), "ERR_NOT_CAPTURING"),
    (lambda p: (p.start("Supr000001"), p.start("Supr000001")),
     "ERR_ALREADY_CAPTURING"),
    (lambda p: (p.close(), p.start("Supr000001")), "ERR_NOT_INITIALIZED"),
])
def test_result_codes_raise_their_named_exceptions(scanner_bank, call, code):
    scanner_bank.attach("SIM-E-000001")
    plugin = scanner_bank.plugin
    plugin.wait_sensor("Supr000001")
    with pytest.raises(kvcapture.KvCaptureError) as raised:
        call(plugin)
    assert type(raised.value).__name__ == code
    assert isinstance(raised.value, getattr(kvcapture, code))
    assert raised.value.name == code
    # The text kvcapture prints: the name, the code and its meaning.
    assert f"{code} ({raised.value.code}): " in str(raised.value)


def test_start_failure_names_the_code(scanner_bank):
    sim.fail("UFS_Init", -1, 1)
    with pytest.raises(kvcapture.ERR_START_FAILED) as raised:
        scanner_bank.plugin
    assert "initialize failed: ERR_START_FAILED (-8)" in str(raised.value)


def test_no_sdk_names_the_library_and_the_simulator(tmp_path):
    # A process of its own: this one has the simulator loaded.
    import subprocess
    import sys
    code = ("import kvcapture\n"
            "try:\n    kvcapture.Plugin()\n"
            "except kvcapture.ERR_LIBRARY_LOAD as e:\n    print(e)\n")
    env = dict(os.environ, LD_LIBRARY_PATH=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", code], env=env, timeout=60,
                         capture_output=True, text=True, check=True).stdout
    assert "ERR_LIBRARY_LOAD (-1)" in out
    assert "UFScannerC.dll" in out
    assert "kvcapture.simulator.load()" in out


def test_a_file_that_is_no_plugin_is_refused(tmp_path):
    with pytest.raises(kvcapture.PluginLoadError, match="cannot load"):
        kvcapture.Plugin(tmp_path / "missing.so")
    with pytest.raises(kvcapture.PluginLoadError, match="exports no getVesksEx"):
        kvcapture.Plugin(kvcapture.default_paths()["simulator"])


def test_one_plugin_at_a_time(scanner_bank):
    scanner_bank.plugin
    with pytest.raises(RuntimeError, match="open already"):
        kvcapture.Plugin()
    scanner_bank.close()
    with kvcapture.Plugin():  # once closed, another may open
        pass


def test_a_full_queue_drops_and_counts_never_blocks(scanner_bank):
    s = scanner_bank.attach("SIM-Q-000001", capture_ms=0, finger_on_ms=0)
    plugin = kvcapture.Plugin(max_images=3, max_events=5)
    scanner_bank._plugin = plugin
    plugin.wait_sensor(s.sensor)
    s.tap(0, 1)  # a fresh impression at every capture
    plugin.start(s.sensor)
    # Nobody reads: the capture goes on at its pace, beyond the bound.
    calls = lambda: sim.call_count("UFS_GetCaptureImageBuffer")  # noqa: E731
    import time
    deadline = time.monotonic() + 30
    while calls() < 12 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert calls() >= 12
    plugin.stop(s.sensor)
    served = calls()
    items = list(plugin.events(timeout=0.5))
    images = [i for i in items if isinstance(i, kvcapture.Image)]
    assert len(images) == 3
    assert plugin.dropped["images"] == served - 3
    # Events have a bound of their own: one plugged, a placed and a
    # removed for each image served, queued or counted.
    events = [i for i in items if isinstance(i, kvcapture.Event)]
    assert len(events) == 5
    assert len(events) + plugin.dropped["events"] == 1 + 2 * served
    # Each item read gives its place back: images come again.
    plugin.start(s.sensor)
    again = itertools.islice(plugin.events(timeout=10), 100)
    assert any(isinstance(i, kvcapture.Image) for i in again)
    plugin.stop(s.sensor)


def test_save_png_writes_a_private_file_with_its_resolution(scanner_bank, tmp_path):
    s = scanner_bank.attach("SIM-P-000001", dpi=700)
    image = scanner_bank.capture(s, finger=1)
    path = tmp_path / "finger.png"
    kvcapture.save_png(path, image)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    data = path.read_bytes()
    assert data.startswith(b"\x89PNG") and b"pHYs" in data
    ppm = round(700 / 0.0254)
    at = data.index(b"pHYs") + 4
    assert int.from_bytes(data[at:at + 4], "big") == ppm
    assert [n for n in os.listdir(tmp_path)] == ["finger.png"]


def test_the_fixture_leaves_no_thread_and_no_file(tmp_path):
    """Runs a test with the fixture in a pytest of its own, then counts."""
    import subprocess
    import sys
    test = tmp_path / "test_inner.py"
    test.write_text(
        "import os, kvcapture.simulator as sim\n"
        "def count(): return len(os.listdir('/proc/self/task'))\n"
        "def test_inner(scanner_bank):\n"
        "    sim.load_scenario(text='at 0 attach X SIM-X-000009\\n')\n"
        "    s = scanner_bank.attach('SIM-F-000001')\n"
        "    scanner_bank.capture(s, finger=0)\n"
        "    assert count() > BEFORE\n"
        "    os.environ['SCENARIO'] = os.environ['UFSIM_SCENARIO']\n"
        "def test_after():\n"
        "    assert count() == BEFORE, (count(), BEFORE)\n"
        "    assert not os.path.exists(os.environ['SCENARIO'])\n"
        "    assert 'UFSIM_SCENARIO' not in os.environ\n"
        "BEFORE = count()\n")
    before = set(os.listdir(tmp_path))
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p",
                        "no:cacheprovider", str(test)], cwd=tmp_path,
                       timeout=120, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert set(os.listdir(tmp_path)) == before
