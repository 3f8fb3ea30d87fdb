# SPDX-License-Identifier: Apache-2.0
"""The ten-line example of docs/python.md and README.md, run as written."""

import os
import pathlib
import re
import stat
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def python_blocks(path):
    return re.findall(r"```python\n(.*?)```", path.read_text(), re.S)


def test_the_ten_line_example_runs_as_written(tmp_path):
    docs = python_blocks(ROOT / "docs" / "python.md")[0]
    readme = [b for b in python_blocks(ROOT / "README.md")
              if "kvcapture.Plugin" in b]
    assert readme == [docs], "README.md shows the example of docs/python.md"
    lines = [line for line in docs.splitlines() if line.strip()]
    assert len(lines) == 10
    out = subprocess.run([sys.executable, "-c", docs], cwd=tmp_path,
                         timeout=60, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "Supr000001 (480, 320) 500\n"
    assert stat.S_IMODE(os.stat(tmp_path / "finger.png").st_mode) == 0o600
    assert os.listdir(tmp_path) == ["finger.png"]
