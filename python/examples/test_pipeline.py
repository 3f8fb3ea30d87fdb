# SPDX-License-Identifier: Apache-2.0
"""What a fingerprint pipeline's own test suite can do with scanner_bank:
enroll a finger from two impressions, verify a third, reject another finger,
and keep working when a scanner is pulled out.

Copy this file into your suite (with python3-kvcapture installed, pytest
finds the scanner_bank fixture by itself) and replace `match` with your
pipeline's matcher. The one here is a stand-in for the example only: the
phase-only correlation of two images, searched over a few turns. The
simulated fingers are the same on every run (drawn from the scanner ID, the
finger number and the impression), so these tests are repeatable.
"""

import numpy

import kvcapture

THRESHOLD = 0.09  # the stand-in matcher's


def _turned(image, degrees):
    h, w = image.shape
    t = numpy.radians(degrees)
    yy, xx = numpy.mgrid[0:h, 0:w]
    x = numpy.cos(t) * (xx - w / 2) + numpy.sin(t) * (yy - h / 2) + w / 2
    y = -numpy.sin(t) * (xx - w / 2) + numpy.cos(t) * (yy - h / 2) + h / 2
    return image[numpy.clip(y.round().astype(int), 0, h - 1),
                 numpy.clip(x.round().astype(int), 0, w - 1)]


def _poc(a, b):
    window = numpy.outer(numpy.hanning(a.shape[0]), numpy.hanning(a.shape[1]))
    fa = numpy.fft.fft2((a - a.mean()) * window)
    fb = numpy.fft.fft2((b - b.mean()) * window)
    cross = fa * numpy.conj(fb)
    cross /= numpy.abs(cross) + 1e-9
    fy = numpy.fft.fftfreq(a.shape[0])[:, None]
    fx = numpy.fft.fftfreq(a.shape[1])[None, :]
    band = numpy.hypot(fy, fx) < 0.2  # ridge frequencies and below
    peak = numpy.real(numpy.fft.ifft2(cross * band)).max()
    return peak * cross.size / band.sum()


def match(template, probe):
    """Stand-in matcher: the best score of probe against the enrolled images."""
    p = probe.astype(float)
    return max(_poc(_turned(t.astype(float), d), p)
               for t in template for d in range(-12, 13, 3))


def enroll(images):
    return [image.pixels for image in images]


def test_enroll_verify_reject(scanner_bank):
    scanner = scanner_bank.attach("SIM-PIPE-000001")
    template = enroll([scanner_bank.capture(scanner, finger=0),
                       scanner_bank.capture(scanner, finger=0)])
    same = scanner_bank.capture(scanner, finger=0)      # a third impression
    other = scanner_bank.capture(scanner, finger=1)     # another finger
    assert same.pixels.shape == (480, 320) and same.dpi == 500
    assert match(template, same.pixels) >= THRESHOLD
    assert match(template, other.pixels) < THRESHOLD


def test_survives_an_unplug(scanner_bank):
    left = scanner_bank.attach("SIM-PIPE-00000L")
    right = scanner_bank.attach("SIM-PIPE-00000R")
    scanner_bank.capture(left, finger=0)
    scanner_bank.capture(right, finger=0)
    left.place(finger=0)
    left.detach()                                       # pulled mid-finger
    scanner_bank.wait_for("unplugged", left.sensor)
    assert scanner_bank.plugin.sensors() == [right.sensor]
    image = scanner_bank.capture(right, finger=0)       # the other goes on
    assert isinstance(image, kvcapture.Image)
    # Plugged in again: listed at the next monitor pass, then captured.
    again = scanner_bank.attach("SIM-PIPE-00000L")
    scanner_bank.timeout = 20
    assert scanner_bank.capture(again, finger=0).sensor == left.sensor
