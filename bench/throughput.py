# SPDX-License-Identifier: Apache-2.0
# What the throughput benchmarks beside it share (kvcapture-throughput.py,
# python-throughput.py): a scratch folder of their own, the synthetic prints
# that their scenarios place, the scenario of N simulated scanners each
# placing one of those prints R times a second, and a run of
# `kvcapture --simulate --json` pinned to given cores, its JSON events read
# back. Synthetic prints, but prints all the same: the folder is the user's
# alone (0700), and it is removed at the end.
import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

PRINTS = 4  # print0.pgm .. print3.pgm, placed in turn


@contextlib.contextmanager
def scratch(prefix):
    work = tempfile.mkdtemp(prefix=prefix)
    os.chmod(work, 0o700)
    try:
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


def parse_size(text):
    w, h = (int(v) for v in text.split("x"))
    return w, h


def make_prints(build, work, w, h):
    synth = os.path.join(build, "synth", "synth-print")
    for k in range(PRINTS):
        subprocess.run([synth, "--seed", str(100 + k), "--width", str(w),
                        "--height", str(h), "--dpi", "500", "--out",
                        os.path.join(work, f"print{k}.pgm")], check=True)


def attach_lines(scanners, w, h, id_prefix):
    # Scanner S<k> with ID <id_prefix>-<k, six digits>, a 2 ms capture.
    return [f"at 0 attach S{s} {id_prefix}-{s:06d} size {w}x{h} "
            f"dpi 500 capture 2 fingeron 1" for s in range(scanners)]


def placements(scanners, rate, seconds):
    # Enough rounds for the run and 5 s to spare; each scanner places its
    # print at its own share of the round and lifts it 0.6 of a round later.
    every = 1.0 / rate
    lines = [f"repeat {int((seconds + 5) * rate)} every {every:.6f}"]
    for s in range(scanners):
        at = every * s / scanners
        lines.append(f"  at {at:.6f} place S{s} file print{s % PRINTS}.pgm")
        lines.append(f"  at {at + every * 0.6:.6f} lift S{s}")
    lines.append("end")
    return lines


def write_scenario(work, lines):
    scenario = os.path.join(work, "scenario")
    with open(scenario, "w") as f:
        f.write("\n".join(lines) + "\n")
    return scenario


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Run:
    """What one kvcapture run wrote: its JSON events (other lines left out),
    its stderr, its exit code, and its resident size if sampled."""

    def __init__(self, stdout, stderr, returncode, samples):
        self.events = []
        for line in stdout.splitlines():
            try:
                self.events.append(json.loads(line))
            except ValueError:
                continue
        self.stderr = stderr
        self.returncode = returncode
        self.samples = samples  # (seconds from the start, kB)

    def images(self):
        return [e for e in self.events if e.get("event") == "image"]

    def summary(self):
        found = [e for e in self.events if e.get("event") == "summary"]
        return found[-1] if found else None


def run_kvcapture(build, cores, scenario, out, seconds, encoders=0,
                  sample_rss=False):
    # kvcapture --simulate on `scenario` for `seconds`, saving into `out`;
    # with sample_rss, its VmRSS every 100 ms until it exits.
    cmd = ["taskset", "-c", cores, os.path.join(build, "tools", "kvcapture"),
           "--simulate", scenario, "--json", "--out", out, "--seconds",
           str(seconds)]
    if encoders:
        cmd += ["--encoders", str(encoders)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    samples = []
    stop = threading.Event()

    def sample():
        t0 = time.monotonic()
        while not stop.is_set():
            v = rss_kb(proc.pid)
            if v is not None:
                samples.append((time.monotonic() - t0, v))
            time.sleep(0.1)

    sampler = threading.Thread(target=sample) if sample_rss else None
    if sampler:
        sampler.start()
    try:
        stdout, stderr = proc.communicate()
    finally:
        stop.set()
        if sampler:
            sampler.join()
    return Run(stdout, stderr, proc.returncode, samples)
