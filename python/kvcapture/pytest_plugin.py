# SPDX-License-Identifier: Apache-2.0
"""pytest plugin of kvcapture (entry point pytest11 "kvcapture").

The fixture scanner_bank gives each test a fresh simulated scanner bank and
the capture plug-in loaded on it, and cleans both up after the test: the
Plugin is finalized (its threads have ended) and the simulator reset.

    def test_two_fingers(scanner_bank):
        left = scanner_bank.attach("SIM-LEFT-01")
        image = scanner_bank.capture(left, finger=2)
        assert image.pixels.shape == (480, 320)
"""

import pytest

import kvcapture
import kvcapture.simulator as simulator


class ScannerBank:
    """Simulated scanners and the plug-in on them. The Plugin opens at the
    first use of plugin (or start, capture): attach the scanners first, and
    they are listed at once; attached later, at the next monitor pass."""

    def __init__(self, timeout=10.0):
        self.timeout = timeout
        self.scanners = []
        self.seen = []  # every item events() handed out, in order
        self._plugin = None

    def attach(self, scanner_id, **kwargs):
        """simulator.attach; the Scanner is kept in scanners."""
        scanner = simulator.attach(scanner_id, **kwargs)
        self.scanners.append(scanner)
        return scanner

    @property
    def plugin(self):
        if self._plugin is None:
            self._plugin = kvcapture.Plugin()
        return self._plugin

    def next(self, timeout=None):
        """The next event or image (kept in seen), or None after timeout."""
        item = self.plugin.next(self.timeout if timeout is None else timeout)
        if item is not None:
            self.seen.append(item)
        return item

    def wait_for(self, kind, sensor=None, timeout=None):
        """Takes items until an Event of that kind ("plugged", "placed", ...)
        or, for kind "image", an Image, of that sensor (any when None)
        arrives; fails the test after timeout seconds."""
        import time
        limit = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + limit
        while True:
            left = deadline - time.monotonic()
            item = self.next(max(0.0, left)) if left > 0 else None
            if item is None:
                pytest.fail(f"no {kind} event of sensor {sensor or 'any'} "
                            f"within {limit} s")
            if sensor is not None and item.sensor != sensor:
                continue
            if kind == "image" and isinstance(item, kvcapture.Image):
                return item
            if isinstance(item, kvcapture.Event) and item.kind == kind:
                return item

    def start(self, scanner):
        """Waits until the plug-in lists the scanner, then starts capture."""
        self.plugin.wait_sensor(scanner.sensor, self.timeout)
        self.plugin.start(scanner.sensor)

    def capture(self, scanner, finger=0, **place):
        """Places a finger (Scanner.place's arguments), returns its Image,
        lifts the finger and waits for it to be removed. Starts capture on
        the scanner first when it is not capturing."""
        if not getattr(scanner, "_capturing", False):
            self.start(scanner)
            scanner._capturing = True
        if place:
            scanner.place(**place)
        else:
            scanner.place(finger=finger)
        image = self.wait_for("image", scanner.sensor)
        scanner.lift()
        self.wait_for("removed", scanner.sensor)
        return image

    def close(self):
        if self._plugin is not None:
            self._plugin.close()
            self._plugin = None


@pytest.fixture
def scanner_bank():
    """A fresh simulated scanner bank with the capture plug-in on it."""
    simulator.reset()
    bank = ScannerBank()
    try:
        yield bank
    finally:
        bank.close()
        simulator.reset()
