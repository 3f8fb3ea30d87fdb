# SPDX-License-Identifier: Apache-2.0
"""The scanner simulator's control functions, for tests.

The simulator is the project's stand-in for the scanner SDK (UFScannerC.dll):
load() puts it in the process, where the plug-in's load of the SDK finds it.
Then attach scanners, place and lift fingers, make SDK calls fail, and read
the log of every SDK call. Scanners attached before the Plugin is opened are
listed at once; later ones at the plug-in's next monitor pass (5 s).

    import kvcapture.simulator as sim
    sim.load()
    left = sim.attach("SIM-LEFT-01", width=320, height=480, dpi=500)
    left.place(finger=3)          # the next impression of finger 3
    left.lift()
"""

import collections
import os
import tempfile

import numpy

from . import _kvcapture

SimulatorError = _kvcapture.SimulatorError

Call = collections.namedtuple("Call", "entry handle thread time_ns result")
Call.__doc__ = """One SDK call: entry ("UFS_CaptureSingleImage"), the scanner
handle (0: none), the calling thread, CLOCK_MONOTONIC at entry (ns), and the
result (None while the call is still running)."""

# The simulator's own result codes (ufsim.h).
OK = 0
ERR_NOT_INITIALIZED = -101
ERR_INVALID_HANDLE = -102
ERR_SCANNER_GONE = -103
ERR_CAPTURE_ABORTED = -104
ERR_CAPTURE_TIMEOUT = -105
ERR_NO_IMAGE = -106
ERR_BAD_ARGUMENT = -107

_scenario_dir = None  # private folder of a scenario given as text


def load(path=None):
    """Loads the simulator (default: kvcapture.default_paths()["simulator"]).
    Once per process; loading it again does nothing."""
    if path is None:
        path = _kvcapture.default_paths()["simulator"]
    _kvcapture.sim_load(str(path))


def loaded():
    return _kvcapture.sim_loaded()


def _ensure():
    if not _kvcapture.sim_loaded():
        load()


def reset():
    """Back to the start: every scanner detached, faults, delays and the call
    log cleared, no scenario. Between tests, with no Plugin open."""
    _ensure()
    _kvcapture.sim_reset()
    load_scenario(None)


class Scanner:
    """One simulated scanner, from attach()."""

    def __init__(self, handle, scanner_id):
        self.handle = handle
        self.id = scanner_id

    @property
    def sensor(self):
        """The plug-in's name for it: "Supr" and the ID's last six characters."""
        return "Supr" + self.id[-6:]

    def place(self, finger=None, *, seed=None, finger_class=None, hard=None,
              image=None, file=None):
        """Puts a finger on the scanner; the next capture returns its image.

        finger=N: the next impression of finger N of this scanner (each call
        another impression of the same finger). seed=S (and finger_class,
        one of "arch", "tented-arch", "left-loop", "right-loop", "whorl"):
        the next impression of that finger. hard=True: this placement is a
        careless one (off-centre, turned, smeared, pressed too lightly or too
        hard); hard=False a careful one; None keeps the scanner's setting.
        image: a 2-D uint8 array served as it is. file: a PNG or PGM file.
        """
        given = [x is not None for x in (finger, seed, image, file)]
        if sum(given) > 1:
            raise ValueError("give one of finger, seed, image, file")
        before = self.placement
        if hard is not None:
            self.placement = "hard" if hard else "normal"
        try:
            if image is not None:
                pixels = numpy.ascontiguousarray(image, dtype=numpy.uint8)
                _kvcapture.sim_place_image(self.handle, pixels)
            elif file is not None:
                _kvcapture.sim_place_image_file(self.handle, os.fspath(file))
            elif seed is not None:
                _kvcapture.sim_place_finger_class(self.handle, int(seed),
                                                  finger_class or "")
            else:
                _kvcapture.sim_place_finger(self.handle,
                                            0 if finger is None else finger)
        finally:
            if hard is not None:
                self.placement = before

    def lift(self):
        _kvcapture.sim_lift_finger(self.handle)

    def detach(self):
        """Pulls the scanner out."""
        _kvcapture.sim_detach(self.handle)

    def set_size(self, width, height):
        _kvcapture.sim_set_image_size(self.handle, width, height)

    def set_dpi(self, dpi):
        _kvcapture.sim_set_resolution(self.handle, dpi)

    def set_timing(self, capture_ms, finger_on_ms):
        _kvcapture.sim_set_timing(self.handle, capture_ms, finger_on_ms)

    @property
    def placement(self):
        return getattr(self, "_placement", "normal")

    @placement.setter
    def placement(self, mode):
        _kvcapture.sim_set_placement(self.handle, mode)
        self._placement = mode

    def tap(self, finger, polls_on=1):
        """Taps finger continuously: every capture finds a fresh impression;
        finger < 0 ends it."""
        _kvcapture.sim_set_tapping(self.handle, finger, polls_on)

    def waiting(self):
        """Captures waiting on this scanner right now."""
        return _kvcapture.sim_waiting(self.handle)

    def last_image(self):
        """The image held for this scanner, or the one it served last."""
        return _kvcapture.sim_last_image(self.handle)

    def __repr__(self):
        return f"<Scanner {self.id} ({self.sensor})>"


def attach(scanner_id, width=None, height=None, dpi=None, capture_ms=None,
           finger_on_ms=None):
    """Plugs in a scanner (ID of 1 to 39 characters); defaults 320 x 480 at
    500 dpi. Returns its Scanner."""
    _ensure()
    handle = _kvcapture.sim_attach(scanner_id)
    scanner = Scanner(handle, scanner_id)
    if width is not None or height is not None:
        scanner.set_size(width or 320, height or 480)
    if dpi is not None:
        scanner.set_dpi(dpi)
    if capture_ms is not None or finger_on_ms is not None:
        scanner.set_timing(40 if capture_ms is None else capture_ms,
                           1 if finger_on_ms is None else finger_on_ms)
    return scanner


def entries():
    """The SDK entry point names, "UFS_Init" ... "UFS_ClearCaptureImageBuffer"."""
    _ensure()
    return _kvcapture.sim_entry_names()


def fail(entry, code=-1, count=1):
    """The next count calls of entry (an SDK name, "UFS_CaptureSingleImage")
    answer code and do nothing else; count -1: always, 0: clear."""
    _ensure()
    _kvcapture.sim_fail(entry, code, count)


def set_entry_delay(entry, ms):
    """Every call of entry sleeps ms first."""
    _ensure()
    _kvcapture.sim_set_entry_delay(entry, ms)


def calls():
    """The call log, oldest first, as Call tuples."""
    _ensure()
    return [Call(*c) for c in _kvcapture.sim_call_log()]


def call_count(entry):
    _ensure()
    return _kvcapture.sim_call_count(entry)


def load_scenario(path=None, text=None):
    """Names the scenario (simulator/README.md has the language) that the
    simulator plays from the next UFS_Init on, that is from the next Plugin
    opened: a file, or text (kept in a private folder until reset()). Both
    None: no scenario."""
    global _scenario_dir
    if path is not None and text is not None:
        raise ValueError("give path or text, not both")
    if _scenario_dir is not None:
        for name in os.listdir(_scenario_dir):
            os.unlink(os.path.join(_scenario_dir, name))
        os.rmdir(_scenario_dir)
        _scenario_dir = None
    if text is not None:
        _scenario_dir = tempfile.mkdtemp(prefix="kvcapture-scenario-")
        path = os.path.join(_scenario_dir, "scenario")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
    if path is None:
        os.environ.pop("UFSIM_SCENARIO", None)
    else:
        os.environ["UFSIM_SCENARIO"] = os.path.abspath(os.fspath(path))
