#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Acceptance of the synthetic fingerprints by libfprint's own matcher.

Drives libfprint's virtual image device (FP_VIRTUAL_IMAGE names a UNIX socket
it listens on; each image is two little-endian int32, width and height, then
width*height grey bytes) and its NBIS matcher (bozorth3, threshold 40):

  * 50 fingers in the natural class mix (their class drawn from the seed)
    and 10 fingers of each class; each enrolls from 5 impressions,
  * genuine: 10 further impressions of each finger are verified against it,
  * impostor: one further impression of each finger is compared with every
    other finger's template, and the comparisons between fingers of the same
    class are counted on their own as well.

The seeds were drawn once at random (Python's random.SystemRandom, 32 bits
each) and are kept as drawn: they are not chosen to pass, and must not be
edited to make the test pass.

The work is spread over worker processes (--jobs, default the CPU count), each
with a virtual device of its own; templates pass between them serialized.

Usage: synth_fprint_test.py SYNTH_PRINT [--jobs N] [--keep DIR] [--hard]
           [--natural N] [--per-class N] [--seed-offset K]
           [--outline MEASURE_PRINTS] [--json FILE]
--seed-offset K adds K to every seed, to check the figures on fingers the
test never fixed (the limits are only enforced without it). --json FILE
writes the figures and the failures there (tests/fprint/synth_sweep.py reads
them to sum up many offsets). --hard measures
careless placements (synth-print --hard) as probes of fingers enrolled from
normal ones, and checks the genuine rate only.
Exit status: 0 pass, 1 fail, 77 skipped because libfprint (or its GObject
bindings) is not installed.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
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
THRESHOLD = 40
OP_TIMEOUT = 120.0  # seconds for one enroll stage or one search (a hang, not a speed)
WORKER_TIMEOUT = 600.0

# Limits. Genuine: at least 95 % of the probes of every class verify (hard
# placements: 60-90 %, as for careless real captures), their scores' p5 at
# least 140 and none below 60. Impostor: at most 0.2 % of all comparisons
# match, at most 0.3 % of those between fingers of one class, in all and in
# each class, and the 99th percentile of impostor scores stays at or below 30.
GENUINE_MIN = 0.95
# And the genuine scores' 5th percentile is at least 140, well clear of the
# threshold, so that a host with a stricter one still accepts the prints.
GENUINE_P5_MIN = 140
# No genuine probe scores below 60: a host with that threshold accepts them.
GENUINE_SCORE_MIN = 60
HARD_GENUINE = (0.60, 0.90)
IMPOSTOR_MAX = 0.002
SAME_CLASS_MAX = 0.003
IMPOSTOR_P99_MAX = 30

NATURAL_SEEDS = [
    4061628949, 1444505352, 1722628488, 2848599537, 2482453341, 2365268381,
    4272453094, 3337142826, 736012260, 2064753008, 1818761718, 3215488363,
    225545688, 2989068056, 83467465, 2168798324, 3922357195, 927246214,
    2282005409, 2629986447, 3584427988, 3503284513, 988703116, 2043978454,
    2444964266, 1138891800, 3505897602, 474429334, 761101769, 2505817438,
    1405480696, 3011130941, 3142151596, 439213407, 3464057921, 3690921446,
    2490507125, 516154248, 404451267, 2820301034, 3647770837, 966631896,
    3902799471, 2676817723, 1011918130, 2133547802, 3830432175, 126930818,
    2556156887, 681360182]
# Ten per class, in the order of CLASSES.
CLASS_SEEDS = [
    1251075444, 4247406822, 1161380691, 2515255564, 2116059654, 1871266308,
    1263233597, 1411850817, 688355528, 1682417178, 2405008226, 1414671721,
    728935018, 2110292904, 139009797, 2088968746, 3885612792, 3878460961,
    1477995935, 2084892709, 4194644509, 3080516890, 452655895, 916097998,
    4125329585, 2798036450, 1573151167, 2513776240, 2987479942, 3044956293,
    192162048, 3773395188, 2426262418, 3420078, 4072268177, 2166124008,
    1479498432, 1315759201, 1142291380, 1034380487, 1927258940, 554251556,
    4107877914, 2237122529, 2863916954, 1343514589, 79705194, 2690808591,
    2076531383, 2938310018]


def read_pgm(path):
    with open(path, 'rb') as f:
        data = f.read()
    magic, size, maxval, pixels = data.split(b'\n', 3)
    width, height = map(int, size.split())
    if magic != b'P5' or maxval != b'255' or len(pixels) != width * height:
        raise ValueError('bad PGM ' + path)
    return width, height, pixels


def class_of(synth_print, seed):
    out = subprocess.run([synth_print, '--seed', str(seed), '--info'],
                         check=True, timeout=60, capture_output=True, text=True)
    return re.search(r'class (\S+)', out.stdout).group(1)


# ---- worker: one process, one virtual device -------------------------------

class Device:
    def __init__(self, workdir):
        sock_path = os.path.join(tempfile.mkdtemp(prefix='fpv-', dir=workdir), 's')
        # libfprint tells bozorth3 scores only in debug messages ("score
        # N/40"), which GLib writes to stdout: fd 1 goes to a file that is
        # read after each comparison.
        os.environ['FP_VIRTUAL_IMAGE'] = sock_path
        os.environ['G_MESSAGES_DEBUG'] = 'libfprint-print'
        self.debug = open(os.path.join(os.path.dirname(sock_path), 'debug.log'), 'w+')
        os.dup2(self.debug.fileno(), 1)
        import gi
        gi.require_version('FPrint', '2.0')
        from gi.repository import FPrint, Gio, GLib
        self.FPrint, self.Gio, self.GLib = FPrint, Gio, GLib
        self.ctx = FPrint.Context()
        self.ctx.enumerate()
        devices = [d for d in self.ctx.get_devices()
                   if d.get_driver() == 'virtual_image']
        if not devices:
            raise RuntimeError('libfprint has no virtual image device')
        self.dev = devices[0]
        self.dev.open_sync()
        self.main_context = GLib.MainContext.default()
        self.conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.conn.connect(sock_path)

    def send(self, path):
        width, height, pixels = read_pgm(path)
        self.conn.sendall(struct.pack('<ii', width, height) + pixels)

    def iterate_until(self, cond):
        deadline = time.monotonic() + OP_TIMEOUT
        while not cond():
            if time.monotonic() > deadline:
                raise TimeoutError('libfprint did not answer')
            self.main_context.iteration(False) or time.sleep(0.001)

    def scores_since(self, pos):
        sys.stdout.flush()
        self.debug.seek(pos)
        return [int(s) for s in re.findall(r'score (-?\d+)/', self.debug.read())]

    def enroll(self, paths):
        """A template from the images, or None."""
        state = {'stages': 0, 'retries': 0}
        template = self.FPrint.Print.new(self.dev)

        def progress(_dev, completed, *rest):
            state['stages'] = completed
            if rest and isinstance(rest[-1], self.GLib.Error):
                state['retries'] += 1
        cancellable = self.Gio.Cancellable()
        self.dev.enroll(template, cancellable, progress, (),
                        lambda _d, res: state.update(res=res))
        used = 0
        for path in paths:
            before = (state['stages'], state['retries'])
            self.send(path)
            used += 1
            self.iterate_until(lambda: 'res' in state or
                               (state['stages'], state['retries']) != before)
            if 'res' in state:
                break
        if 'res' not in state and state['stages'] < ENROLL:
            cancellable.cancel()
        self.iterate_until(lambda: 'res' in state)
        try:
            result = self.dev.enroll_finish(state['res'])
        except self.GLib.Error:
            return None
        return result if used == ENROLL else None

    def verify(self, template, path):
        """(match, best score) of one probe against one template."""
        state = {}
        pos = self.debug.seek(0, 2)
        self.dev.verify(template, None, None, None,
                        lambda _d, res: state.update(res=res))
        self.send(path)
        self.iterate_until(lambda: 'res' in state)
        try:
            match, _print = self.dev.verify_finish(state['res'])
        except self.GLib.Error:
            # The matcher found too few minutiae on the probe to compare
            # ("please retry"): the finger was not recognised.
            match = False
        scores = self.scores_since(pos)
        return bool(match), max(scores) if scores else 0

    def minutiae(self, path):
        """The (x, y) of the minutiae the matcher finds in one image."""
        state = {}
        self.dev.capture(True, None, lambda _d, res: state.update(res=res))
        self.send(path)
        self.iterate_until(lambda: 'res' in state)
        image = self.dev.capture_finish(state['res'])
        image.detect_minutiae(None, lambda _i, res: state.update(det=res))
        self.iterate_until(lambda: 'det' in state)
        image.detect_minutiae_finish(state['det'])
        return [list(m.get_coords()) for m in image.get_minutiae()]

    def identify(self, gallery, path):
        """Best score of one probe against each template of the gallery.

        The matcher compares a probe with each template's images in turn and
        stops at the first match, so the log holds up to ENROLL scores per
        template, fewer for the one that matched; the search then goes on
        with the templates after it."""
        best = []
        while len(best) < len(gallery):
            rest = gallery[len(best):]
            state = {}
            pos = self.debug.seek(0, 2)
            self.dev.identify(rest, None, None, None,
                              lambda _d, res: state.update(res=res))
            self.send(path)
            self.iterate_until(lambda: 'res' in state)
            match, _print = self.dev.identify_finish(state['res'])
            scores = self.scores_since(pos)
            i = 0
            for _template in rest:
                mine = []
                while i < len(scores) and len(mine) < ENROLL:
                    mine.append(scores[i])
                    i += 1
                    if mine[-1] >= THRESHOLD:
                        break
                best.append(max(mine) if mine else 0)
                if mine and mine[-1] >= THRESHOLD:
                    break
            if match is None and i >= len(scores):
                best += [0] * (len(gallery) - len(best))
        return best


def worker(job_path):
    with open(job_path) as f:
        job = json.load(f)
    out = {}
    try:
        device = Device(job['workdir'])
        FPrint = device.FPrint
        if job['phase'] == 'enroll':
            for finger in job['fingers']:
                template = device.enroll(finger['images'][:ENROLL])
                entry = {'enrolled': template is not None, 'genuine': [],
                         'minutiae': device.minutiae(finger['images'][ENROLL])}
                if template is not None:
                    with open(finger['template'], 'wb') as t:
                        t.write(template.serialize())
                    for path in finger['images'][ENROLL:ENROLL + PROBES]:
                        entry['genuine'].append(device.verify(template, path))
                out[str(finger['index'])] = entry
        else:
            templates = {}
            for index, path in job['templates'].items():
                with open(path, 'rb') as t:
                    templates[int(index)] = FPrint.Print.deserialize(t.read())
            for finger in job['fingers']:
                others = sorted(i for i in templates if i != finger['index'])
                scores = device.identify([templates[i] for i in others],
                                         finger['images'][ENROLL])
                out[str(finger['index'])] = dict(zip(map(str, others), scores))
        device.dev.close_sync()
    except (ImportError, ValueError) as e:
        out = {'skip': str(e)}
    with open(job['result'], 'w') as f:
        json.dump(out, f)
    return 0


# ---- coordinator -----------------------------------------------------------

def run_workers(script, workdir, phase, fingers, jobs, extra):
    chunks = [fingers[k::jobs] for k in range(jobs) if fingers[k::jobs]]
    procs = []
    for k, chunk in enumerate(chunks):
        job = dict(extra, phase=phase, fingers=chunk, workdir=workdir,
                   result=os.path.join(workdir, '%s-%d.json' % (phase, k)))
        job_path = os.path.join(workdir, '%s-%d.job' % (phase, k))
        with open(job_path, 'w') as f:
            json.dump(job, f)
        procs.append((subprocess.Popen([sys.executable, script, '--worker', job_path]),
                      job['result']))
    results = {}
    for proc, result in procs:
        try:
            proc.wait(timeout=WORKER_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        if proc.returncode != 0:
            raise RuntimeError('a %s worker failed (status %d)' % (phase, proc.returncode))
        with open(result) as f:
            results.update(json.load(f))
    return results


def span(values):
    if not values:
        return 'none'
    v = sorted(values)
    return '%d..%d (p5 %d, median %d, p99 %d)' % (v[0], v[-1], p5(v), v[len(v) // 2], p99(v))


def p5(values):
    v = sorted(values)
    return v[int(0.05 * len(v))] if v else 0


def p99(values):
    v = sorted(values)
    return v[min(len(v) - 1, int(0.99 * len(v)))] if v else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('synth_print', nargs='?')
    parser.add_argument('--worker')
    parser.add_argument('--jobs', type=int, default=os.cpu_count() or 2)
    parser.add_argument('--keep', help='write the impressions here and keep them')
    parser.add_argument('--hard', action='store_true')
    parser.add_argument('--natural', type=int, default=len(NATURAL_SEEDS))
    parser.add_argument('--per-class', type=int, default=10)
    parser.add_argument('--seed-offset', type=int, default=0)
    parser.add_argument('--json', metavar='FILE', help='write the figures here')
    parser.add_argument('--outline', metavar='MEASURE_PRINTS',
                        help='report the share of the matcher\'s minutiae near '
                             'the print\'s outline, measured by this program')
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker)
    if not args.synth_print:
        parser.error('SYNTH_PRINT is needed')

    try:
        import gi
        gi.require_version('FPrint', '2.0')
        from gi.repository import FPrint  # noqa: F401
    except (ImportError, ValueError) as e:
        print('SKIP: libfprint GObject bindings not available:', e)
        return SKIP

    started = time.monotonic()
    workdir = args.keep or tempfile.mkdtemp(prefix='synth-fprint-')
    os.makedirs(workdir, mode=0o700, exist_ok=True)

    fingers = []   # (seed, class, named class or None)
    for seed in NATURAL_SEEDS[:args.natural]:
        fingers.append([seed + args.seed_offset, None, None])
    for c, cls in enumerate(CLASSES):
        for seed in CLASS_SEEDS[c * 10:c * 10 + args.per_class]:
            fingers.append([seed + args.seed_offset, cls, cls])

    def draw(index):
        seed, _cls, named = fingers[index]
        pattern = os.path.join(workdir, 'f%03d-{}.pgm' % index)
        command = [args.synth_print, '--seed', str(seed), '--out', pattern]
        if named:
            command += ['--class', named]
        if args.hard:
            # Enrolled with care, probed with careless placements.
            subprocess.run(command + ['--impression', '0', '--count', str(ENROLL)],
                           check=True, timeout=120)
            command += ['--hard', '--impression', str(ENROLL), '--count', str(PROBES)]
        else:
            command += ['--impression', '0', '--count', str(ENROLL + PROBES)]
        subprocess.run(command, check=True, timeout=120)
        return named or class_of(args.synth_print, seed), [
            pattern.replace('{}', str(i)) for i in range(ENROLL + PROBES)]

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        drawn = list(pool.map(draw, range(len(fingers))))
    jobs = []
    for index, ((seed, _c, named), (cls, images)) in enumerate(zip(fingers, drawn)):
        fingers[index][1] = cls
        jobs.append({'index': index, 'images': images,
                     'template': os.path.join(workdir, 't%03d.fpt' % index)})
    print('drew %d fingers in %.1f s' % (len(fingers), time.monotonic() - started),
          flush=True)

    script = os.path.abspath(__file__)
    enrolled = run_workers(script, workdir, 'enroll', jobs, args.jobs, {})
    if any('skip' in r for r in enrolled.values()) or 'skip' in enrolled:
        print('SKIP: libfprint not usable:', enrolled.get('skip'))
        return SKIP
    failures = []
    genuine = {cls: [0, 0] for cls in CLASSES}
    genuine_scores = []
    for index, (seed, cls, named) in enumerate(fingers):
        entry = enrolled[str(index)]
        if not entry['enrolled']:
            failures.append('finger %d (seed %d, %s): enrollment failed'
                            % (index, seed, cls))
            continue
        ok = sum(m for m, _s in entry['genuine'])
        genuine[cls][0] += ok
        genuine[cls][1] += len(entry['genuine'])
        genuine_scores += [s for _m, s in entry['genuine']]
        print('finger %3d seed %10d %-11s%s genuine %2d/%d  minutiae %3d  scores %s'
              % (index, seed, cls, ' (named)' if named else '        ', ok,
                 len(entry['genuine']), len(entry['minutiae']),
                 [s for _m, s in entry['genuine']]))
    print('enrolled in %.1f s' % (time.monotonic() - started), flush=True)
    if args.outline:
        near = total = 0
        for index, job in enumerate(jobs):
            points = enrolled[str(index)]['minutiae']
            listing = os.path.join(workdir, 'm%03d.txt' % index)
            with open(listing, 'w') as f:
                f.writelines('%d %d\n' % (x, y) for x, y in points)
            out = subprocess.run([args.outline, job['images'][ENROLL], '--points', listing],
                                 check=True, timeout=60, capture_output=True, text=True).stdout
            share = float(re.search(r'points, ([0-9.]+) within', out).group(1))
            near += share * len(points)
            total += len(points)
        print('minutiae near the outline: %.1f %% of %d (%.0f per impression)'
              % (100 * near / max(total, 1), total, total / max(len(jobs), 1)))

    templates = {str(j['index']): j['template'] for j in jobs
                 if enrolled[str(j['index'])]['enrolled']}
    impostor = {}
    if not args.hard:
        impostor = run_workers(script, workdir, 'identify',
                               [j for j in jobs if str(j['index']) in templates],
                               args.jobs, {'templates': templates})

    # Natural mix: the pairs among the natural fingers. Same class: every
    # pair of two fingers of one class, natural or named.
    natural_n = min(args.natural, len(NATURAL_SEEDS))
    all_scores, natural, same = [], [0, 0], [0, 0]
    same_by_class = {cls: [0, 0] for cls in CLASSES}
    for b, row in impostor.items():
        for a, score in row.items():
            a, b_i = int(a), int(b)
            match = score >= THRESHOLD
            all_scores.append(score)
            if a < natural_n and b_i < natural_n:
                natural[0] += match
                natural[1] += 1
            if fingers[a][1] == fingers[b_i][1]:
                same[0] += match
                same[1] += 1
                same_by_class[fingers[a][1]][0] += match
                same_by_class[fingers[a][1]][1] += 1
            if match:
                print('impostor match: probe of finger %d (%s) against finger %d (%s), score %d'
                      % (b_i, fingers[b_i][1], a, fingers[a][1], score))

    def rate(pair):
        return pair[0] / pair[1] if pair[1] else 0.0
    for cls in CLASSES:
        ok, total = genuine[cls]
        print('genuine %-11s %4d/%-4d %.1f %%' % (cls, ok, total, 100 * rate(genuine[cls])))
        if total and not args.hard and rate(genuine[cls]) < GENUINE_MIN:
            failures.append('%s: %d of %d genuine probes verify' % (cls, ok, total))
    g_ok = sum(v[0] for v in genuine.values())
    g_all = sum(v[1] for v in genuine.values())
    print('genuine: %d/%d, scores %s' % (g_ok, g_all, span(genuine_scores)))
    if not args.hard and genuine_scores and p5(genuine_scores) < GENUINE_P5_MIN:
        failures.append('genuine score p5 %d below %d' % (p5(genuine_scores), GENUINE_P5_MIN))
    if not args.hard and genuine_scores and min(genuine_scores) < GENUINE_SCORE_MIN:
        failures.append('lowest genuine score %d below %d'
                        % (min(genuine_scores), GENUINE_SCORE_MIN))
    if args.hard:
        low, high = HARD_GENUINE
        if g_all and not low <= g_ok / g_all <= high:
            failures.append('hard placements: %d of %d genuine probes verify, '
                            'outside %d-%d %%' % (g_ok, g_all, 100 * low, 100 * high))
    else:
        print('impostor, natural mix: %d/%d (%.2f %%)' % (natural[0], natural[1], 100 * rate(natural)))
        print('impostor, same class: %d/%d (%.2f %%)' % (same[0], same[1], 100 * rate(same)))
        for cls in CLASSES:
            print('impostor, same class, %-11s %d/%d (%.2f %%)'
                  % (cls + ':', same_by_class[cls][0], same_by_class[cls][1],
                     100 * rate(same_by_class[cls])))
        print('impostor, all: %d/%d, scores %s' % (sum(s >= THRESHOLD for s in all_scores),
                                                   len(all_scores), span(all_scores)))
        if natural[1] < 2000 or same[1] < 100:
            if args.natural >= len(NATURAL_SEEDS) and args.per_class >= 10:
                failures.append('too few comparisons: %d natural, %d same class'
                                % (natural[1], same[1]))
        if rate(natural) > IMPOSTOR_MAX:
            failures.append('%d impostor matches in %d comparisons of the natural mix'
                            % tuple(natural))
        if rate(same) > SAME_CLASS_MAX:
            failures.append('%d impostor matches in %d same-class comparisons' % tuple(same))
        for cls in CLASSES:
            if rate(same_by_class[cls]) > SAME_CLASS_MAX:
                failures.append('%s: %d impostor matches in %d same-class comparisons'
                                % ((cls,) + tuple(same_by_class[cls])))
        if p99(all_scores) > IMPOSTOR_P99_MAX:
            failures.append('impostor score p99 %d above %d' % (p99(all_scores), IMPOSTOR_P99_MAX))
    print('time: %.1f s with %d jobs' % (time.monotonic() - started, args.jobs))
    if args.json:
        with open(args.json, 'w') as f:
            json.dump({'seed_offset': args.seed_offset, 'hard': args.hard,
                       'genuine': genuine, 'genuine_scores': genuine_scores,
                       'natural': natural, 'same': same, 'same_by_class': same_by_class,
                       'impostor_scores': all_scores, 'failures': failures}, f)
    if not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    if args.seed_offset:
        for failure in failures:
            print('beyond the limits (not enforced with --seed-offset):', failure)
        return 0
    for failure in failures:
        print('FAIL:', failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
