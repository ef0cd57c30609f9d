#!/usr/bin/python3
"""Corvane benchmarks: how long the target is held, how fast dumps are
written, what monitoring costs, and how fast debug events pass.

Every figure is measured in the same run for Corvane and for bare reference
tools of our own, and reported with their ratio: the machines are shared and
noisy, so absolute times are only comparable within one run.

    bench/bench.py [--smoke] [--build DIR] [--no-write]
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# The 64-bit loader by name: with Debian's wine32 installed, "wine" is the
# 32-bit loader, which does not pass SIGINT on to the program.
WINE = os.environ.get("CORVANE_WINE") or next(
    (p for p in ("/usr/lib/wine/wine64",) if os.access(p, os.X_OK)), "wine")

REPO = Path(__file__).resolve().parents[1]

# Dump-type flags Corvane computes for Wine's debug-help library (versioned
# by its exports as 6.8 or later): the reference dumper uses the same ones.
MINI_FLAGS = "469925"
FULL_FLAGS = "469927"


def decode(data: bytes) -> str:
    if len(data) >= 2 and data[1:2] == b"\x00":
        return data.decode("utf-16-le", errors="replace")
    idx = data.find(b"\x00")
    if idx > 0:
        return data[: idx - 1].decode("latin-1") + data[idx - 1:].decode("utf-16-le", errors="replace")
    return data.decode("latin-1")


def winpath(path) -> str:
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class Proc:
    """A Windows program under Wine, output in files (Wine's server keeps
    pipes open), always ended by `close`."""

    def __init__(self, env, exe, *args):
        self.dir = Path(tempfile.mkdtemp(prefix="corvane-bench-"))
        self.out = open(self.dir / "out", "wb")
        self.err = open(self.dir / "err", "wb")
        self.started = time.monotonic()
        self.popen = subprocess.Popen([WINE, str(exe), *map(str, args)], stdin=subprocess.DEVNULL,
                                      stdout=self.out, stderr=self.err, env=env, start_new_session=True)
        self.ended = None

    @property
    def text(self):
        return decode((self.dir / "out").read_bytes())

    def wait_for(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(pattern, self.text)
            if m:
                return m
            if self.popen.poll() is not None:
                m = re.search(pattern, self.text)
                if m:
                    return m
                raise RuntimeError(f"{self.popen.args} ended before {pattern!r}: {self.text!r}")
            time.sleep(0.02)
        raise RuntimeError(f"timed out waiting for {pattern!r}: {self.text!r}")

    def wait(self, timeout=600):
        rc = self.popen.wait(timeout=timeout)
        self.ended = time.monotonic()
        return rc

    @property
    def elapsed(self):
        return (self.ended or time.monotonic()) - self.started

    def cpu_seconds(self):
        """User plus system time of the Wine process, from /proc."""
        try:
            fields = Path(f"/proc/{self.popen.pid}/stat").read_text().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return float("nan")

    def peak_memory_mb(self):
        try:
            for line in Path(f"/proc/{self.popen.pid}/status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
        except OSError:
            pass
        return float("nan")

    def close(self):
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.popen.wait(timeout=10)
        self.out.close()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Bench:
    def __init__(self, build: Path, smoke: bool):
        self.build = build
        self.smoke = smoke
        self.corvane = build / "corvane.exe"
        self.tools = build / "bench"
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": os.environ.get("CORVANE_WINEPREFIX", str(REPO / ".cache" / "wine")),
            "WINEARCH": "win64", "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
        })
        self.work = Path(tempfile.mkdtemp(prefix="corvane-bench-dumps-"))
        self.procs = []
        self.rows = []

    def start(self, exe, *args):
        p = Proc(self.env, exe, *args)
        self.procs.append(p)
        return p

    def run(self, exe, *args, timeout=900):
        p = self.start(exe, *args)
        rc = p.wait(timeout=timeout)
        return p, rc

    def signal(self, name):
        self.run(self.tools / "bench_signal.exe", name, timeout=60)

    def ticker(self, mb):
        t = self.start(self.tools / "bench_ticker.exe", "--mb", mb, "--seconds", 3600)
        t.pid = int(t.wait_for(r"pid (\d+)").group(1))
        t.wait_for(r"ready")
        t.reports = 0
        return t

    def max_gap_ms(self, ticker):
        """Longest gap between the ticker's ticks since the last report."""
        self.signal(f"CorvaneBenchTicker-{ticker.pid}")
        ticker.reports += 1
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            gaps = re.findall(r"maxgap (\d+)", ticker.text)
            if len(gaps) >= ticker.reports:
                return int(gaps[ticker.reports - 1]) / 1000.0
            time.sleep(0.05)
        raise RuntimeError("the ticker did not report")

    def fresh_folder(self, name):
        folder = self.work / name
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        return folder

    def row(self, metric, unit, corvane, reference_name, reference, better="lower"):
        ratio = corvane / reference if reference else float("nan")
        self.rows.append({"metric": metric, "unit": unit, "corvane": corvane, "reference": reference_name,
                          "reference_value": reference, "ratio": ratio, "better": better})
        print(f"  {metric}: corvane {corvane:.3f} {unit}, {reference_name} {reference:.3f} {unit}, "
              f"ratio {ratio:.2f}", flush=True)

    # 1 and 2: outage and time to dump, Mini and Full.
    def outage_and_time(self):
        mb = 16 if self.smoke else 64
        ticker = self.ticker(mb)
        self.max_gap_ms(ticker)  # start a fresh measurement
        time.sleep(1)
        idle_gap = self.max_gap_ms(ticker)
        print(f"  idle ticker: longest gap {idle_gap:.1f} ms", flush=True)
        for kind, option, flags in (("Mini", "-mm", MINI_FLAGS), ("Full", "-ma", FULL_FLAGS)):
            folder = self.fresh_folder(f"outage-{kind}")
            self.max_gap_ms(ticker)
            p, rc = self.run(self.corvane, "-nobanner", option, ticker.pid, winpath(folder))
            if rc != 1:
                raise RuntimeError(f"corvane {option} exited with {rc}: {p.text!r}")
            corvane_gap = self.max_gap_ms(ticker)
            corvane_time = p.elapsed

            self.max_gap_ms(ticker)
            p, rc = self.run(self.tools / "bench_refdump.exe", ticker.pid, flags, winpath(folder / "ref.dmp"))
            if rc != 0:
                raise RuntimeError(f"reference dumper exited with {rc}")
            ref_gap = self.max_gap_ms(ticker)
            ref_time = p.elapsed
            self.row(f"target outage, {kind} dump ({mb} MB target)", "ms", corvane_gap,
                     "bare MiniDumpWriteDump", ref_gap)
            self.row(f"time to dump, {kind} ({mb} MB target)", "s", corvane_time, "bare MiniDumpWriteDump",
                     ref_time)
        ticker.close()

    # 3: full-dump throughput against a raw memory copy.
    def throughput(self):
        sizes = (16,) if self.smoke else (64, 256, 1024)
        for mb in sizes:
            ticker = self.ticker(mb)
            folder = self.fresh_folder(f"throughput-{mb}")
            p, rc = self.run(self.corvane, "-nobanner", "-ma", ticker.pid, winpath(folder))
            if rc != 1:
                raise RuntimeError(f"corvane -ma exited with {rc}: {p.text!r}")
            dumps = [f for f in folder.iterdir() if f.suffix == ".dmp"]
            size_mb = sum(f.stat().st_size for f in dumps) / 1e6
            corvane_rate = size_mb / p.elapsed
            for f in dumps:
                f.unlink()
            p, rc = self.run(self.tools / "bench_refcopy.exe", ticker.pid, winpath(folder / "copy.bin"))
            copied = int(re.search(r"bytes (\d+)", p.text).group(1)) / 1e6
            ref_rate = copied / p.elapsed
            (folder / "copy.bin").unlink(missing_ok=True)
            self.row(f"Full dump throughput ({mb} MB target)", "MB/s", corvane_rate,
                     "raw ReadProcessMemory copy", ref_rate, better="higher")
            ticker.close()

    # 4: what it costs to leave Corvane watching a target.
    def monitoring_cost(self):
        seconds = 5 if self.smoke else 60
        ticker = self.ticker(16)
        folder = self.fresh_folder("monitor")
        target_cpu_before = ticker.cpu_seconds()
        p = self.start(self.corvane, "-nobanner", "-c", 99, "-s", 10, ticker.pid, winpath(folder))
        p.wait_for(r"Press Ctrl-C", timeout=60)
        cpu_start = p.cpu_seconds()
        time.sleep(seconds)
        corvane_cpu = p.cpu_seconds() - cpu_start
        target_cpu = ticker.cpu_seconds() - target_cpu_before
        corvane_mem = p.peak_memory_mb()
        target_mem = ticker.peak_memory_mb()
        os.kill(p.popen.pid, signal.SIGINT)
        p.wait(timeout=30)
        self.row(f"monitoring -c 99 for {seconds} s: processor time", "s", corvane_cpu,
                 "the idle target itself", target_cpu)
        self.row("monitoring: peak resident memory (Wine process)", "MB", corvane_mem,
                 "the idle target itself", target_mem)
        ticker.close()

    # 6: trigger latency: from the moment the target starts burning a core
    # to the moment the CPU trigger's dump begins, against the -s setting.
    def trigger_latency(self):
        seconds = 3
        spinner = self.start(self.build / "targets" / "cpu_spinner.exe", "--threads", 1, "--delay", 4,
                             "--busy", 30, "--seconds", 60)
        pid = int(spinner.wait_for(r"pid (\d+)").group(1))
        spinner.wait_for(r"ready")
        p = self.start(self.corvane, "-nobanner", "-mm", "-c", 50, "-u", "-s", seconds, "-n", 1, pid,
                       winpath(self.fresh_folder("latency")))
        spinner.wait_for(r"busy \d+ threads", timeout=60)
        busy_at = time.monotonic()
        p.wait_for(r"Dump 1 initiated", timeout=120)
        latency = time.monotonic() - busy_at
        p.wait(timeout=120)
        spinner.close()
        self.row(f"CPU trigger latency (-c 50 -u -s {seconds})", "s", latency, "the -s setting", float(seconds))

    # 5: debug-event throughput.
    def debug_events(self):
        count = 300 if self.smoke else 5000

        def storm(attach):
            target = self.start(self.tools / "bench_exceptions.exe", count)
            pid = int(target.wait_for(r"pid (\d+)").group(1))
            target.wait_for(r"ready")
            debugger = attach(pid) if attach else None
            self.signal(f"CorvaneBenchGo-{pid}")
            seconds = float(target.wait_for(r"seconds ([\d.]+)", timeout=900).group(1))
            target.wait(timeout=60)
            if debugger:
                debugger.wait(timeout=60)
            return seconds

        def with_corvane(pid):
            d = self.start(self.corvane, "-nobanner", "-e", "1", "-f", "NeverMatchesAnything", pid,
                           winpath(self.fresh_folder("events")))
            d.wait_for(r"Press Ctrl-C", timeout=60)
            return d

        def with_reference(pid):
            d = self.start(self.tools / "bench_refdebug.exe", pid)
            d.wait_for(r"attached", timeout=60)
            return d

        none = storm(None)
        reference = storm(with_reference)
        corvane = storm(with_corvane)
        self.row(f"{count} first-chance exceptions, debugger attached", "s", corvane,
                 "bare WaitForDebugEvent loop", reference)
        self.row(f"{count} first-chance exceptions, debugger attached", "s", corvane, "no debugger", none)

    def close(self):
        for p in reversed(self.procs):
            p.close()
        shutil.rmtree(self.work, ignore_errors=True)


def machine_facts():
    wine = subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout.strip()
    return {"cores": os.cpu_count(), "wine": wine, "kernel": platform.release(),
            "date": datetime.datetime.now().isoformat(timespec="seconds")}


def markdown(rows, facts, smoke):
    lines = [f"Machine: {facts['cores']} cores, {facts['wine']}, Linux {facts['kernel']}, {facts['date']}"
             + (" (smoke mode)" if smoke else ""), "",
             "| figure | Corvane | reference | reference value | ratio (Corvane / reference) |",
             "|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['metric']} | {r['corvane']:.4g} {r['unit']} | {r['reference']} | "
                     f"{r['reference_value']:.4g} {r['unit']} | {r['ratio']:.2f} ({r['better']} is better) |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--smoke", action="store_true", help="tiny sizes and durations")
    parser.add_argument("--build", default=os.environ.get("CORVANE_BUILD_DIR", str(REPO / "build")))
    parser.add_argument("--no-write", action="store_true", help="do not write bench/results")
    parser.add_argument("--json", help="also write the results as JSON to this file")
    args = parser.parse_args()

    bench = Bench(Path(args.build), args.smoke)
    try:
        for step in (bench.outage_and_time, bench.throughput, bench.monitoring_cost, bench.debug_events,
                     bench.trigger_latency):
            print(f"{step.__name__}:", flush=True)
            step()
    finally:
        bench.close()

    facts = machine_facts()
    table = markdown(bench.rows, facts, args.smoke)
    print()
    print(table)
    result = {"machine": facts, "smoke": args.smoke, "rows": bench.rows}
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=2) + "\n")
    if not args.no_write:
        results = REPO / "bench" / "results"
        results.mkdir(exist_ok=True)
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        (results / f"{stamp}.json").write_text(json.dumps(result, indent=2) + "\n")
        (results / f"{stamp}.md").write_text(table + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
