#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# kvcapture's saving throughput: a scenario of N scanners, each placing a
# synthetic print (a PGM file, so the simulator renders nothing during the
# run) R times a second, run through kvcapture --simulate for S seconds
# pinned to the given cores. Prints the images offered (image events), saved
# and dropped, saved/offered, and kvcapture's resident size sampled every
# 100 ms: its peak, at the end of the capture, and after the writer drained.
# The scenario and the run: throughput.py beside it.
#
#   bench/kvcapture-throughput.py --build build/bench --cores 7-10 \
#       --scanners 10 --rate 50 --size 320x480 --seconds 10
import argparse
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ left in bench/
import throughput  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build/bench")
    p.add_argument("--cores", default="0-3")
    p.add_argument("--scanners", type=int, default=10)
    p.add_argument("--rate", type=float, default=50.0, help="images/s each")
    p.add_argument("--size", default="320x480")
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--encoders", type=int, default=0)
    p.add_argument("--lead", type=float, default=1.0,
                   help="seconds before the first placement")
    p.add_argument("--new-fingers", action="store_true",
                   help="each placement a new synthetic finger (rendered by "
                   "the simulator, master print and all) instead of a file")
    a = p.parse_args()
    w, h = throughput.parse_size(a.size)
    with throughput.scratch("kv-throughput-") as work:
        throughput.make_prints(a.build, work, w, h)
        lines = throughput.attach_lines(a.scanners, w, h, "SIM-TP")
        lines.append(f"wait {a.lead:g}")
        placed_at = {}  # scenario line: its time after UFS_Init
        if a.new_fingers:
            # No repeat block: each placement a seed of its own.
            every = 1.0 / a.rate
            on = every * 0.6
            for n in range(int((a.seconds + 5) * a.rate)):
                for s in range(a.scanners):
                    at = every * (n + s / a.scanners)
                    seed = 0x5eed0000 + n * a.scanners + s
                    lines.append(f"at {at:.6f} place S{s} seed {seed}")
                    placed_at[len(lines)] = a.lead + at
                    lines.append(f"at {at + on:.6f} lift S{s}")
        else:
            lines += throughput.placements(a.scanners, a.rate, a.seconds)
        scenario = throughput.write_scenario(work, lines)
        run = throughput.run_kvcapture(
            a.build, a.cores, scenario, os.path.join(work, "out"),
            a.seconds + a.lead, encoders=a.encoders, sample_rss=True)
        images = run.images()
        offered = len(images)
        dropped = sum(1 for e in images if "dropped" in e)
        summary = run.summary()
        saved = sum(s.get("images", 0) for s in summary["sensors"]) \
            if summary else 0
        failed = sum(s.get("failed", 0) for s in summary["sensors"]) \
            if summary else 0
        planned = int(a.seconds * a.rate * a.scanners)
        capture_end = a.seconds + a.lead
        samples = run.samples
        during = [v for t, v in samples if t <= capture_end]
        after = [v for t, v in samples if t > capture_end]
        print(f"size {w}x{h}, {a.scanners} scanners x {a.rate:g}/s "
              f"(planned {planned / a.seconds:.0f}/s), {a.seconds:g} s, "
              f"cores {a.cores}")
        print(f"offered {offered} ({offered / a.seconds:.0f}/s), saved {saved}"
              f", dropped {dropped}, failed {failed}, "
              f"saved/offered {saved / max(offered, 1):.3f}, "
              f"run {summary['t'] if summary else '?'} s")
        if samples:
            print(f"RSS peak {max(v for _, v in samples)} kB; at the end of "
                  f"the capture {during[-1] if during else '-'} kB; "
                  f"last sample {samples[-1][1]} kB "
                  f"({len(after)} samples over the drain: "
                  f"{', '.join(str(v) for v in after[::max(1, len(after) // 8)])}"
                  f")")
        late = [l for l in run.stderr.splitlines() if "after its time" in l]
        print(f"images made after their time (simulator): {len(late)}")
        if placed_at:
            # The simulator makes nothing before UFS_Init: the fingers of
            # the first look-ahead (10 s) all need their masters at once.
            settled = [l for l in late
                       if placed_at.get(int(l.split(":")[2]), 0) >= 10]
            print(f"  of them placed 10 s or more after UFS_Init: "
                  f"{len(settled)} of "
                  f"{sum(1 for t in placed_at.values() if t >= 10)} "
                  f"placements there")
        if run.returncode not in (0, 1):
            print(run.stderr, file=sys.stderr)


if __name__ == "__main__":
    main()
