"""Breakpad's dump readers (npm package `minidump` 0.26.0, prebuilt for
linux-x64), an independent reader of the dump files: scripts/setup installs
them under .cache/breakpad.

* `stackwalk(path)`: the text output of `minidump_stackwalk <dump>`;
  `stackwalk(path, machine=True)` its machine-readable form (`-m`).
* `dump_text(path)`: the output of `minidump_dump <dump>`.
"""

import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BIN = REPO / ".cache" / "breakpad" / "node_modules" / "minidump" / "bin" / "linux-x64"


def _run(tool, *args) -> str:
    exe = BIN / tool
    assert exe.exists(), f"{exe} is missing: scripts/setup installs Breakpad's readers"
    r = subprocess.run([str(exe), *[str(a) for a in args]], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, errors="replace", timeout=120)
    assert r.stdout, f"{tool} {args}: exit {r.returncode}, no output; {r.stderr[-2000:]}"
    return r.stdout


def stackwalk(dump_path, machine=False) -> str:
    return _run("minidump_stackwalk", *(["-m"] if machine else []), dump_path)


def dump_text(dump_path) -> str:
    return _run("minidump_dump", dump_path)
