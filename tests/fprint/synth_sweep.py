#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs the acceptance harness on many seed offsets and sums the figures up.

One offset is 100 fingers: a class with 2 impostor matches in 650 same-class
comparisons is already over 0.3 %, so whether the prints hold on *any* offset
is a question of the rates summed over many, and of how many offsets fail.

Usage: synth_sweep.py SYNTH_PRINT (--offsets K,K,... | --count N [--first F])
           [--jobs J] [--at-once P] [--keep DIR]
--count N runs the offsets F+1..F+N times 1000003 (a fixed set to tune on;
report figures on offsets drawn afterwards, with --offsets). Each run uses
--jobs workers, P runs at a time. Prints one line per offset, then the sums:
the same-class rate of each class, the lowest genuine scores and p5s, and
how many offsets fail each limit. Exit status 0, or 1 if a run did not end.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, 'synth_fprint_test.py')
CLASSES = ['arch', 'tented-arch', 'left-loop', 'right-loop', 'whorl']


def p5(values):
    v = sorted(values)
    return v[int(0.05 * len(v))] if v else 0


def run(synth_print, offset, jobs, folder):
    out = os.path.join(folder, 'o%d.json' % offset)
    log = os.path.join(folder, 'o%d.log' % offset)
    with open(log, 'w') as f:
        subprocess.run([sys.executable, HARNESS, synth_print, '--jobs', str(jobs),
                        '--seed-offset', str(offset), '--json', out],
                       stdout=f, stderr=subprocess.STDOUT, check=True, timeout=1800)
    with open(out) as f:
        return json.load(f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('synth_print')
    parser.add_argument('--offsets')
    parser.add_argument('--count', type=int)
    parser.add_argument('--first', type=int, default=0)
    parser.add_argument('--jobs', type=int, default=4)
    parser.add_argument('--at-once', type=int, default=1)
    parser.add_argument('--keep', help='keep each run\'s log and figures here')
    args = parser.parse_args()
    if args.offsets:
        offsets = [int(k) for k in args.offsets.split(',')]
    elif args.count:
        offsets = [(args.first + k + 1) * 1000003 for k in range(args.count)]
    else:
        parser.error('--offsets or --count is needed')
    folder = args.keep or tempfile.mkdtemp(prefix='synth-sweep-')
    os.makedirs(folder, mode=0o700, exist_ok=True)

    with concurrent.futures.ThreadPoolExecutor(args.at_once) as pool:
        results = list(pool.map(lambda k: run(args.synth_print, k, args.jobs, folder),
                                offsets))
    same = {cls: [0, 0] for cls in CLASSES}
    natural = [0, 0]
    failing = collections.Counter()
    lows, p5s = [], []
    for r in results:
        for cls in CLASSES:
            same[cls][0] += r['same_by_class'][cls][0]
            same[cls][1] += r['same_by_class'][cls][1]
        natural[0] += r['natural'][0]
        natural[1] += r['natural'][1]
        scores = r['genuine_scores']
        lows.append(min(scores))
        p5s.append(p5(scores))
        worst = max(CLASSES, key=lambda c: r['same_by_class'][c][0] /
                    max(r['same_by_class'][c][1], 1))
        w = r['same_by_class'][worst]
        print('offset %10d  lowest %3d  p5 %3d  natural %d/%d  same %d/%d  worst %s %d/%d (%.2f %%)'
              % (r['seed_offset'], lows[-1], p5s[-1], r['natural'][0], r['natural'][1],
                 r['same'][0], r['same'][1], worst, w[0], w[1], 100 * w[0] / max(w[1], 1)))
        for failure in r['failures']:
            failing[failure.split(':')[0] if ':' in failure else
                    ' '.join(w for w in failure.split() if not w.isdigit())] += 1
    print('\n%d offsets' % len(results))
    for cls in CLASSES:
        m, n = same[cls]
        print('same class %-11s %4d/%-6d %.3f %%' % (cls, m, n, 100 * m / max(n, 1)))
    print('natural mix %d/%d %.3f %%' % (natural[0], natural[1], 100 * natural[0] / max(natural[1], 1)))
    print('lowest genuine per offset: %s' % sorted(lows))
    print('genuine p5 per offset:     %s' % sorted(p5s))
    print('offsets failing a limit: %d of %d' % (sum(1 for r in results if r['failures']),
                                                 len(results)))
    for what, n in failing.most_common():
        print('  %3d  %s' % (n, what))
    return 0


if __name__ == '__main__':
    sys.exit(main())
