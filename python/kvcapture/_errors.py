# SPDX-License-Identifier: Apache-2.0
"""The plug-in's result codes as exceptions.

Each code has a class of its own, named as the code (kvcapture.ERR_UNKNOWN_SENSOR),
a subclass of KvCaptureError; its text is the one kvcapture prints.
"""


class KvCaptureError(Exception):
    """A failed plug-in call: code is the result code, name its name."""

    code = None
    name = None

    def __init__(self, text, code=None):
        super().__init__(text)
        if code is not None:
            self.code = code


class PluginLoadError(KvCaptureError, OSError):
    """The plug-in did not load, is no capture plug-in, or refused the handshake."""


_CODES = {
    -1: "ERR_LIBRARY_LOAD",
    -4: "ERR_UNKNOWN_SENSOR",
    -6: "ERR_NOT_SUPPORTED",
    -7: "ERR_ALREADY_INITIALIZED",
    -8: "ERR_START_FAILED",
    -9: "ERR_NOT_INITIALIZED",
    -10: "ERR_WRONG_THREAD",
    -11: "ERR_ALREADY_CAPTURING",
    -12: "ERR_NOT_CAPTURING",
}

BY_CODE = {}
for _code, _name in _CODES.items():
    BY_CODE[_code] = type(_name, (KvCaptureError,),
                          {"code": _code, "name": _name,
                           "__module__": "kvcapture"})
del _code, _name


def raise_result(code, text):
    """Called by _kvcapture for a failed plug-in call."""
    cls = BY_CODE.get(code)
    if cls is None:
        err = KvCaptureError(text, code)
        err.name = "unknown result"
        raise err
    raise cls(text)


def raise_load_error(text):
    raise PluginLoadError(text)
