#!/usr/bin/python3
"""The fast failure roads, many times over, looking for a crash at the end.

A dump that cannot be created (a folder that does not exist, an invalid
name, a device name) ends a run within a fraction of a second; a thread of
Corvane's that still ran while the process tore down its static storage
faulted there ("wine: Unhandled page fault ..."), most often in a prefix
whose Wine server had just started. This script runs those roads with both
images against an idle target of the image's own width, in fresh copies of
the project's prefix whose server is stopped every few runs (so that it
starts cold again), several runs at once, and counts:

- crash texts (Wine's "Unhandled ..." report, or any "page fault" /
  "Unhandled exception" line on standard error),
- runs whose exit code or lines are not those of the road (exit code 0,
  "Error creating dump file", "Dump count not reached.").

    bench/failure_roads.py [--runs 1000] [--jobs 4] [--restart-every 25] [--out FILE]

It needs a built tree (CORVANE_BUILD_DIR or build/, with build/x86/) and the
project's prefix (scripts/setup). Exit status: 0 when no run crashed and
every run ended as its road does, 1 otherwise.
"""

import argparse
import importlib.util
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
_spec = importlib.util.spec_from_file_location("e2e_conftest", REPO / "tests" / "e2e" / "conftest.py")
harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(harness)

BUILD = harness.BUILD
IMAGES = {
    "x64": (BUILD / "corvane.exe", BUILD / "targets" / "idle_target.exe"),
    "x86": (BUILD / "x86" / "corvane.exe", BUILD / "x86" / "targets" / "idle_target.exe"),
}
# The dump argument of each road.
ROADS = {
    "missing folder": r"C:\nonexistent\folder",
    "invalid name": "|",
    "device name": r"\\.\nul",
}
CRASH = re.compile(r"Unhandled (page fault|exception|stack overflow|illegal)|page fault on|"
                   r"wine: Unhandled|Backtrace:", re.IGNORECASE)


def server(prefix: str, *args):
    env = harness.wine_env({"WINEPREFIX": prefix})
    subprocess.run(["wineserver", *args], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.runs = 0
        self.crashes = []
        self.wrong = []
        self.by_case = {}

    def add(self, case, crashed, wrong, detail):
        with self.lock:
            self.runs += 1
            total, bad = self.by_case.get(case, (0, 0))
            self.by_case[case] = (total + 1, bad + (1 if crashed or wrong else 0))
            if crashed:
                self.crashes.append((case, detail))
            elif wrong:
                self.wrong.append((case, detail))


def worker(index: int, runs: int, restart_every: int, tally: Tally, root: Path):
    prefix = root / f"wine-{index}"
    subprocess.run(["cp", "-a", harness.SOURCE_PREFIX, str(prefix)], check=True, stdin=subprocess.DEVNULL)
    env = {"WINEPREFIX": str(prefix)}
    cases = itertools.cycle([(image, road) for image in IMAGES for road in ROADS])
    # Each worker starts at another case, so that every case runs at once
    # with others.
    for _ in range(index):
        next(cases)
    targets = {}
    try:
        done = 0
        while done < runs:
            for image, (_, target_exe) in IMAGES.items():
                targets[image] = harness.Target(target_exe.stem, [], env=env, exe=target_exe)
            for _ in range(min(restart_every, runs - done)):
                image, road = next(cases)
                exe = IMAGES[image][0]
                p = harness.WineProcess(exe, [str(targets[image].pid), ROADS[road]], env=env)
                try:
                    code = p.wait(timeout=120)
                    out = p.stdout.replace("\r\n", "\n")
                    err = p.stderr
                finally:
                    p.cleanup()
                crashed = bool(CRASH.search(err) or CRASH.search(out))
                wrong = (code != 0 or "Error creating dump file" not in out
                         or "Dump count not reached." not in out)
                tally.add(f"{image} {road}", crashed, wrong,
                          f"exit {code}; stdout {out[-300:]!r}; stderr {err[-600:]!r}")
                done += 1
            for t in targets.values():
                t.cleanup()
            targets.clear()
            # Cold again: the next runs start a new server for the prefix.
            server(str(prefix), "-k")
            server(str(prefix), "-w")
    finally:
        for t in targets.values():
            t.cleanup()
        try:
            server(str(prefix), "-k")
            server(str(prefix), "-w")
        except subprocess.TimeoutExpired:
            pass
        shutil.rmtree(prefix, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--restart-every", type=int, default=25)
    parser.add_argument("--out", type=Path, help="also write the summary to this file")
    args = parser.parse_args()
    for exe, target in IMAGES.values():
        for path in (exe, target):
            if not path.exists():
                print(f"missing {path}: build both images first", file=sys.stderr)
                return 2

    tally = Tally()
    root = Path(tempfile.mkdtemp(prefix="corvane-failure-roads-"))
    start = time.time()
    shares = [args.runs // args.jobs + (1 if i < args.runs % args.jobs else 0) for i in range(args.jobs)]
    threads = [threading.Thread(target=worker, args=(i, shares[i], args.restart_every, tally, root))
               for i in range(args.jobs) if shares[i] > 0]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    lines = [f"failure roads: {tally.runs} runs in {time.time() - start:.0f} s, {args.jobs} at once, "
             f"fresh prefix copies, server restarted every {args.restart_every} runs",
             f"crash texts: {len(tally.crashes)}",
             f"runs not ending as their road does: {len(tally.wrong)}"]
    for case, (total, bad) in sorted(tally.by_case.items()):
        lines.append(f"  {case}: {total} runs, {bad} bad")
    for case, detail in (tally.crashes + tally.wrong)[:10]:
        lines.append(f"  {case}: {detail}")
    summary = "\n".join(lines) + "\n"
    print(summary, end="")
    if args.out:
        args.out.write_text(summary)
    return 0 if tally.runs == args.runs and not tally.crashes and not tally.wrong else 1


if __name__ == "__main__":
    sys.exit(main())
