#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
# Images a second through the Python module kvcapture vs through kvcapture
# itself: one scenario of N simulated scanners, each placing a synthetic print
# (a PGM file, so the simulator renders nothing during the run) R times a
# second, run S seconds pinned to the given cores, first by
# `kvcapture --simulate --json` (image events counted; it saves each as a PNG,
# its job), then by a
# Python loop over kvcapture.Plugin.events() that takes each image's array
# (images counted). Also prints the copies a pixel the module made (bytes
# copied out of the plug-in's buffers over the pixels handed out: 1.000 is
# one copy an image) and what its queue dropped. Run it with Debian's
# python3 (/usr/bin/python3), which the module is built for. The scenario
# and the kvcapture run: throughput.py beside it.
#
#   taskset -c 0-3 /usr/bin/python3 bench/python-throughput.py \
#       --build build/default --cores 7-10 --scanners 8 --rate 10 --seconds 10
import argparse
import os
import subprocess
import sys
import textwrap

sys.dont_write_bytecode = True  # no __pycache__ left in bench/
import throughput  # noqa: E402

PYTHON_RUN = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, sys.argv[1])
    import kvcapture, kvcapture.simulator as sim
    seconds = float(sys.argv[3])
    sim.load()
    sim.load_scenario(sys.argv[2])
    n = 0
    pixels = 0
    with kvcapture.Plugin(max_images=256) as plugin:
        end = time.monotonic() + seconds
        started = set()
        while time.monotonic() < end:
            item = plugin.next(0.2)
            if isinstance(item, kvcapture.Event) and item.kind == "plugged":
                plugin.start(item.sensor)
                started.add(item.sensor)
            elif isinstance(item, kvcapture.Image):
                n += 1
                pixels += item.pixels.size
        for name in started or plugin.sensors():
            plugin.stop(name)
        # What was copied but not yet taken counts as handed out.
        for item in plugin.events(timeout=0.2):
            if isinstance(item, kvcapture.Image):
                pixels += item.pixels.size
        c = plugin._counts()
        dropped = plugin.dropped["images"]
    print(n, pixels, c["copied_bytes"], dropped)
""")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build/default")
    p.add_argument("--cores", default="0-3")
    p.add_argument("--scanners", type=int, default=8)
    p.add_argument("--rate", type=float, default=10.0, help="images/s each")
    p.add_argument("--size", default="320x480")
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--lead", type=float, default=1.0)
    a = p.parse_args()
    w, h = throughput.parse_size(a.size)
    with throughput.scratch("kv-py-throughput-") as work:
        throughput.make_prints(a.build, work, w, h)
        lines = throughput.attach_lines(a.scanners, w, h, "SIM-PY")
        lines.append(f"wait {a.lead:g}")
        lines += throughput.placements(a.scanners, a.rate, a.seconds)
        scenario = throughput.write_scenario(work, lines)
        run = a.seconds + a.lead

        kv = throughput.run_kvcapture(a.build, a.cores, scenario,
                                      os.path.join(work, "out"), run)
        if kv.returncode != 0:
            raise subprocess.CalledProcessError(kv.returncode, "kvcapture",
                                                stderr=kv.stderr)
        tool = len(kv.images())

        module = os.path.join(a.build, "python")
        out = subprocess.run(
            ["taskset", "-c", a.cores, "/usr/bin/python3", "-c", PYTHON_RUN,
             module, scenario, str(run)],
            capture_output=True, text=True, check=True).stdout
        n, pixels, copied, dropped = (int(v) for v in out.split())

        planned = a.scanners * a.rate
        print(f"size {w}x{h}, {a.scanners} scanners x {a.rate:g}/s "
              f"(planned {planned:g}/s), {a.seconds:g} s after a "
              f"{a.lead:g} s lead, cores {a.cores}")
        print(f"kvcapture {tool / a.seconds:.1f} images/s, module "
              f"{n / a.seconds:.1f} images/s, module/kvcapture "
              f"{n / max(tool, 1):.3f}; copies a pixel "
              f"{copied / max(pixels, 1):.3f}; dropped {dropped}")


if __name__ == "__main__":
    sys.exit(main())
