# SPDX-License-Identifier: Apache-2.0
"""Capture fingerprint images into numpy arrays through the KvCapture plug-in.

Linux only. The plug-in is loaded as a recognition host loads it; its
callbacks run on the plug-in's own threads, which only copy each event and
image into a bounded queue. Python code runs on the caller's thread alone:
events() hands out what the queue holds.

    import kvcapture, kvcapture.simulator as sim
    sim.load()
    scanner = sim.attach("SIM-0001")
    with kvcapture.Plugin() as plugin:
        ...

Fingerprint images are biometric data: keep what you capture and save
private (save_png writes files readable by their owner alone).
"""

import atexit as _atexit
import collections as _collections

import numpy as _numpy

from . import _kvcapture
from ._errors import BY_CODE as _BY_CODE
from ._errors import KvCaptureError, PluginLoadError

__all__ = ["Plugin", "Event", "Image", "save_png", "KvCaptureError",
           "PluginLoadError", "DEFAULT_MAX_IMAGES", "DEFAULT_MAX_EVENTS"]
for _cls in _BY_CODE.values():
    globals()[_cls.__name__] = _cls
    __all__.append(_cls.__name__)
del _cls

Event = _collections.namedtuple("Event", "sensor kind t")
Event.__doc__ = """A finger or scanner event.

sensor: the sensor name ("Supr" and the last six characters of the scanner
ID); kind: "plugged", "unplugged", "placed", "removed" (or "event N");
t: seconds since the Plugin opened."""
Image = _collections.namedtuple("Image", "sensor pixels dpi t")
Image.__doc__ = """A captured image.

pixels: numpy.ndarray of shape (height, width), dtype uint8, holding its own
copy of the plug-in's buffer; dpi: the scanner's resolution; t: seconds since
the Plugin opened."""

# Queue bounds: beyond them a new image or event is dropped and counted.
DEFAULT_MAX_IMAGES = 64
DEFAULT_MAX_EVENTS = 4096


def default_paths():
    """The plug-in, simulator and scenario folder used by default: the build
    tree's when this module is the build tree's, else the installed ones."""
    return _kvcapture.default_paths()


class Plugin:
    """The capture plug-in, loaded and initialized; close() finalizes it.

    Plugin(path=None) loads the shared object at path (default: see
    default_paths()), checks the handshake and initializes it. A context
    manager: leaving the with block finalizes it, on an exception too. A
    Plugin that is garbage-collected, or still open at interpreter exit, is
    finalized then. One Plugin is open per process at a time.

    At most max_images images and max_events events wait in the queue;
    beyond that new ones are dropped and counted in dropped (the capture is
    never held up by a slow reader). A dropped image's placed and removed
    events still arrive.

    Calls may come from several threads; they reach the plug-in one at a
    time. Every wait is bounded, releases the GIL, and lets Ctrl-C through.
    """

    def __init__(self, path=None, max_images=DEFAULT_MAX_IMAGES,
                 max_events=DEFAULT_MAX_EVENTS):
        if path is None:
            path = _kvcapture.default_paths()["plugin"]
        if max_images < 1 or max_events < 1:
            raise ValueError("max_images and max_events must be at least 1")
        self._host = _kvcapture.Host(str(path), int(max_images),
                                     int(max_events))

    @property
    def name(self):
        """The plug-in's name (getName)."""
        return self._host.name

    @property
    def path(self):
        return self._host.path

    @property
    def closed(self):
        return self._host.closed

    def close(self):
        """Stops every capture and finalizes; waits for the plug-in's threads.
        Closing twice does nothing."""
        rc = self._host.close()
        if rc != 0:
            _errors_raise(rc, "finalize failed: " +
                          _kvcapture.describe_result(rc))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def sensors(self):
        """Names of the sensors listed now (plugged, not unplugged), in the
        order they were plugged in."""
        return self._host.sensors()

    def wait_sensor(self, name, timeout=10.0):
        """Waits until the plug-in lists the sensor (its plugged event came);
        takes nothing from events(). ERR_UNKNOWN_SENSOR after timeout."""
        import time
        deadline = time.monotonic() + timeout
        while name not in self._host.sensors():
            if time.monotonic() >= deadline:
                from ._errors import raise_result
                raise_result(-4, f"sensor {name} was not listed within "
                             f"{timeout} s (listed: {self._host.sensors()})")
            time.sleep(0.02)

    def scanner_id(self, name):
        return self._host.scanner_id(name)

    def start(self, name):
        """startCapture: events and images of that sensor go to events()."""
        self._host.start(name)

    def stop(self, name):
        """stopCapture: returns once its capture thread has ended."""
        self._host.stop(name)

    def events(self, timeout=5.0):
        """Yields Event and Image items as they arrive, on this thread.

        Ends once nothing came for timeout seconds (a finite number) or the
        Plugin is closed. The loop's body may call the Plugin (stop, start).
        """
        take = self._host.take
        while True:
            item = take(timeout)
            if item is None:
                return
            if item[0] == "event":
                yield Event(item[1], item[2], item[3])
            else:
                yield Image(item[1], item[2], item[3], item[4])

    def next(self, timeout=5.0):
        """The next item, or None after timeout seconds."""
        for item in self.events(timeout):
            return item
        return None

    @property
    def dropped(self):
        """What the full queue dropped: {"images": n, "events": m}."""
        c = self._host.counts()
        return {"images": c["images"], "events": c["events"]}

    def _counts(self):
        return self._host.counts()

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<kvcapture.Plugin {self._host.path} ({state})>"


def _errors_raise(code, text):
    from ._errors import raise_result
    raise_result(code, text)


def save_png(path, image, dpi=None):
    """Writes an Image (or a 2-D uint8 array with dpi) as kvcapture does: an
    8-bit grey PNG with its resolution in pHYs, written under a temporary
    name and renamed into place, mode 0600."""
    if isinstance(image, Image):
        pixels = image.pixels
        dpi = image.dpi if dpi is None else dpi
    else:
        pixels = image
    pixels = _numpy.ascontiguousarray(pixels)
    if pixels.dtype != _numpy.uint8 or pixels.ndim != 2:
        raise ValueError("pixels must be a 2-D uint8 array")
    dpi = 0 if dpi is None else int(dpi)
    _kvcapture.save_png(str(path), pixels, dpi, dpi)


_atexit.register(_kvcapture.close_open)
