#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Acceptance of the synthetic fingerprints by libfprint's own matcher.

Drives libfprint's virtual image device (FP_VIRTUAL_IMAGE names a UNIX socket
it listens on; each image is two little-endian int32, width and height, then
width*height grey bytes) and its NBIS matcher (bozorth3, threshold 40):

  * each finger enrolls from 5 impressions,
  * at least 9 of 10 further impressions of it verify,
  * at most 1 impostor match per 100 comparisons of other fingers' probes.

Usage: synth_fprint_test.py SYNTH_PRINT [--fingers N] [--keep DIR]
Exit status: 0 pass, 1 fail, 77 skipped because libfprint (or its GObject
bindings) is not installed.
"""

import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
CLASSES = ['arch', 'tented-arch', 'left-loop', 'right-loop', 'whorl']
ENROLL = 5
PROBES = 10
OP_TIMEOUT = 20.0  # seconds for one enroll stage or one verification


REPORT = sys.stdout


def log(*args):
    print(*args, file=REPORT, flush=True)


def read_pgm(path):
    with open(path, 'rb') as f:
        data = f.read()
    magic, size, maxval, pixels = data.split(b'\n', 3)
    width, height = map(int, size.split())
    if magic != b'P5' or maxval != b'255' or len(pixels) != width * height:
        raise ValueError('bad PGM ' + path)
    return width, height, pixels


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('synth_print')
    parser.add_argument('--fingers', type=int, default=20)
    parser.add_argument('--keep', help='write the impressions here and keep them')
    args = parser.parse_args()

    workdir = args.keep or tempfile.mkdtemp(prefix='synth-fprint-')
    os.makedirs(workdir, exist_ok=True)
    sock_path = os.path.join(tempfile.mkdtemp(prefix='fpv-'), 'sock')
    debug_path = os.path.join(workdir, 'libfprint-debug.log')

    # libfprint tells bozorth3 scores only in debug messages ("score N/40"),
    # which GLib writes to stdout: send fd 1 to a file read after each
    # verification, and this script's own report to the saved stdout.
    os.environ['FP_VIRTUAL_IMAGE'] = sock_path
    os.environ['G_MESSAGES_DEBUG'] = 'libfprint-print'
    sys.stdout.flush()
    global REPORT
    REPORT = os.fdopen(os.dup(1), 'w', buffering=1)
    debug_file = open(debug_path, 'w+')
    os.dup2(debug_file.fileno(), 1)

    try:
        import gi
        gi.require_version('FPrint', '2.0')
        from gi.repository import FPrint, Gio, GLib
    except (ImportError, ValueError) as e:
        log('SKIP: libfprint GObject bindings not available:', e)
        return SKIP

    # Impressions: finger f has seed 1000+f and cycles through the classes.
    fingers = []
    for f in range(args.fingers):
        seed, cls = 1000 + f, CLASSES[f % len(CLASSES)]
        pattern = os.path.join(workdir, 'f%02d-{}.pgm' % f)
        subprocess.run([args.synth_print, '--seed', str(seed), '--class', cls,
                        '--impression', '0', '--count', str(ENROLL + PROBES),
                        '--out', pattern], check=True, timeout=60)
        fingers.append((seed, cls, [pattern.replace('{}', str(i))
                                    for i in range(ENROLL + PROBES)]))

    ctx = FPrint.Context()
    ctx.enumerate()
    devices = [d for d in ctx.get_devices() if d.get_driver() == 'virtual_image']
    if not devices:
        log('FAIL: libfprint has no virtual image device')
        return 1
    dev = devices[0]
    dev.open_sync()
    main_context = GLib.MainContext.default()

    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(sock_path)

    def send(path):
        width, height, pixels = read_pgm(path)
        conn.sendall(struct.pack('<ii', width, height) + pixels)

    def iterate_until(cond):
        deadline = time.monotonic() + OP_TIMEOUT
        while not cond():
            if time.monotonic() > deadline:
                raise TimeoutError('libfprint did not answer')
            main_context.iteration(False) or time.sleep(0.001)

    def scores_since(pos):
        debug_file.seek(pos)
        text = debug_file.read()
        return [int(s) for s in re.findall(r'score (-?\d+)/', text)], debug_file.tell()

    def enroll(paths):
        """Enrolls from paths; returns (template, images used) or (None, n)."""
        state = {'stages': 0, 'retries': 0}
        template = FPrint.Print.new(dev)

        def progress(_dev, completed, *rest):
            # (print, [user data...], error); the error says a stage was retried.
            state['stages'] = completed
            if rest and isinstance(rest[-1], GLib.Error):
                state['retries'] += 1

        def done(_dev, res):
            state['res'] = res
        cancellable = Gio.Cancellable()
        dev.enroll(template, cancellable, progress, (), done)
        used = 0
        for path in paths:
            before = (state['stages'], state['retries'])
            send(path)
            used += 1
            iterate_until(lambda: 'res' in state or
                          (state['stages'], state['retries']) != before)
            if 'res' in state:
                break
        if 'res' not in state and state['stages'] < ENROLL:
            cancellable.cancel()
        iterate_until(lambda: 'res' in state)
        try:
            return dev.enroll_finish(state['res']), used
        except GLib.Error as e:
            log('  enroll error:', e.message)
            return None, used

    def verify(template, path):
        """Returns (match, [scores]) for one probe against one template."""
        state = {}
        pos = debug_file.seek(0, 2)
        dev.verify(template, None, None, None, lambda _d, res: state.update(res=res))
        send(path)
        iterate_until(lambda: 'res' in state)
        match, _print = dev.verify_finish(state['res'])
        sys.stdout.flush()
        scores, _ = scores_since(pos)
        # A template holds all enrollment images; the best one decides.
        return bool(match), [max(scores)] if scores else []

    def minutiae(path):
        state = {}
        dev.capture(True, None, lambda _d, res: state.update(res=res))
        send(path)
        iterate_until(lambda: 'res' in state)
        image = dev.capture_finish(state['res'])
        image.detect_minutiae(None, lambda _i, res: state.update(det=res))
        iterate_until(lambda: 'det' in state)
        image.detect_minutiae_finish(state['det'])
        return len(image.get_minutiae())

    failures = []
    templates = []
    genuine_scores, impostor_scores, minutiae_counts = [], [], []
    genuine_total = genuine_ok = 0
    started = time.monotonic()

    for f, (seed, cls, paths) in enumerate(fingers):
        minutiae_counts.append(minutiae(paths[ENROLL]))
        template, used = enroll(paths[:ENROLL])
        if template is None or used != ENROLL:
            failures.append('finger %d (%s): enrollment from %d impressions failed'
                            % (f, cls, ENROLL))
            templates.append(None)
            continue
        templates.append(template)
        ok = 0
        for path in paths[ENROLL:]:
            match, scores = verify(template, path)
            ok += match
            genuine_scores += scores
        genuine_total += PROBES
        genuine_ok += ok
        log('finger %2d seed %d %-11s minutiae %3d  genuine %2d/%d  scores %s'
            % (f, seed, cls, minutiae_counts[-1], ok, PROBES,
               genuine_scores[-PROBES:]))
        if ok < PROBES - 1:
            failures.append('finger %d (%s): only %d of %d impressions verify'
                            % (f, cls, ok, PROBES))

    impostor_total = impostor_matches = 0
    for a, template in enumerate(templates):
        if template is None:
            continue
        for b, (_seed, _cls, paths) in enumerate(fingers):
            if a == b:
                continue
            match, scores = verify(template, paths[ENROLL])
            impostor_total += 1
            impostor_matches += match
            impostor_scores += scores
            if match:
                log('impostor match: probe of finger %d (%s) verifies as finger %d (%s), score %s'
                    % (b, fingers[b][1], a, fingers[a][1], scores))
    dev.close_sync()

    allowed = impostor_total // 100 if impostor_total >= 100 else 1
    if impostor_total < 100 and len(fingers) >= 11:
        failures.append('only %d impostor comparisons' % impostor_total)
    if impostor_matches > allowed:
        failures.append('%d impostor matches in %d comparisons'
                        % (impostor_matches, impostor_total))

    def span(values):
        if not values:
            return 'none'
        v = sorted(values)
        return '%d..%d (median %d)' % (v[0], v[-1], v[len(v) // 2])
    log('genuine: %d/%d verified, scores %s' % (genuine_ok, genuine_total, span(genuine_scores)))
    log('impostor: %d matches in %d comparisons, scores %s'
        % (impostor_matches, impostor_total, span(impostor_scores)))
    log('minutiae per impression: %s' % span(minutiae_counts))
    log('time: %.1f s' % (time.monotonic() - started))
    for failure in failures:
        log('FAIL:', failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
