#!/usr/bin/python3
"""Corvane benchmarks: how long the target is held, how fast dumps are
written, what monitoring costs, how fast debug events pass and how soon a
trigger starts its dump.

Every comparison is measured in the same run for Corvane and for bare
reference tools of our own, as pairs of runs taken one after the other with
the order alternating from pair to pair; a ratio is the median of the
pairs' ratios, shown with the lowest and highest of them (the spread). The
machines are shared and noisy, so absolute times are only comparable within
one run.

    bench/bench.py [--smoke] [--build DIR] [--no-write] [--json FILE] [--only STEP,...]
                   [--monitor-seconds S] [--monitor-others N,N,...]
"""

import argparse
import datetime
import json
import os
import platform
import re
import shlex
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import traceback
import time
from pathlib import Path

# The 64-bit loader by name: with Debian's wine32 installed, "wine" is the
# 32-bit loader, which does not pass SIGINT on to the program.
WINE = os.environ.get("CORVANE_WINE") or next(
    (p for p in ("/usr/lib/wine/wine64",) if os.access(p, os.X_OK)), "wine")

REPO = Path(__file__).resolve().parents[1]


def decode(data: bytes) -> str:
    if len(data) >= 2 and data[1:2] == b"\x00":
        return data.decode("utf-16-le", errors="replace")
    idx = data.find(b"\x00")
    if idx > 0:
        return data[: idx - 1].decode("latin-1") + data[idx - 1:].decode("utf-16-le", errors="replace")
    return data.decode("latin-1")


def winpath(path) -> str:
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def dump_flags(path: Path) -> int:
    """The MINIDUMP_TYPE a dump was written with (its header's Flags)."""
    with open(path, "rb") as f:
        header = f.read(32)
    if len(header) < 32 or header[:4] != b"MDMP":
        raise RuntimeError(f"{path} is not a minidump")
    return struct.unpack_from("<Q", header, 24)[0]


def proc_cpu_seconds(pid) -> float:
    """User plus system time of a Linux process, from /proc."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return float("nan")


def proc_status_mb(pid, field) -> float:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


class Proc:
    """A Windows program under Wine, output in files (Wine's server keeps
    pipes open), always ended by `close`. `lines` records when each line of
    standard output was first seen, for the rows that time the output."""

    def __init__(self, env, exe, *args, console=False):
        self.dir = Path(tempfile.mkdtemp(prefix="corvane-bench-"))
        self.out = open(self.dir / "out", "wb")
        self.err = open(self.dir / "err", "wb")
        command = [WINE, str(exe), *map(str, args)]
        self.console = console
        if console:
            # A pseudo-terminal: Wine gives the program a console.
            command = ["script", "-qfec", " ".join(shlex.quote(c) for c in command), "/dev/null"]
        self.started = time.monotonic()
        self.popen = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err, env=env,
                                      start_new_session=True)
        self.ended = None
        self.seen = {}
        self.peak_mb = float("nan")

    @property
    def text(self):
        text = decode((self.dir / "out").read_bytes())
        if self.console:
            # Wine's console draws a blank as "erase to the end, one column
            # on"; the other control sequences carry no text.
            text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text.replace("\x1b[K\x1b[1C", " "))
        return text

    def note_lines(self):
        now = time.monotonic()
        for line in self.text.splitlines():
            self.seen.setdefault(line, now)

    def first_seen(self, pattern):
        times = [t for line, t in self.seen.items() if re.search(pattern, line)]
        return min(times) if times else None

    def wait_for(self, pattern, timeout=60, poll=0.02):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(pattern, self.text)
            if m:
                return m
            if self.popen.poll() is not None:
                m = re.search(pattern, self.text)
                if m:
                    return m
                err = (self.dir / "err").read_bytes().decode(errors="replace")[-1000:]
                raise RuntimeError(f"{self.popen.args} ended with {self.popen.returncode} before {pattern!r}: "
                                   f"{self.text!r}, standard error {err!r}")
            time.sleep(poll)
        raise RuntimeError(f"timed out waiting for {pattern!r}: {self.text!r}")

    def note_peak(self):
        """The program's peak resident memory so far (VmHWM, MB): it only
        grows, so the last reading before the end is the run's peak, less
        what the last moments added."""
        pid = getattr(self, "_program_pid", None) or self.find_program_pid()
        if pid:
            peak = proc_status_mb(pid, "VmHWM")
            if peak == peak:
                self.peak_mb = peak if self.peak_mb != self.peak_mb else max(self.peak_mb, peak)

    def wait(self, timeout=900, watch=False, poll=0.002):
        """Waits for the end; with `watch`, notes every output line's arrival
        and the peak resident memory on the way (polling every `poll`
        seconds)."""
        deadline = time.monotonic() + timeout
        while self.popen.poll() is None:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.popen.args} did not end in {timeout} s")
            if watch:
                self.note_lines()
                self.note_peak()
            time.sleep(poll if watch else 0.01)
        self.ended = time.monotonic()
        if watch:
            self.note_lines()
        return self.popen.returncode

    @property
    def elapsed(self):
        return (self.ended or time.monotonic()) - self.started

    def program_pid(self):
        """The Linux process that runs the program itself: Wine starts a
        program named by a Unix path through start.exe, in a process of its
        own (in our process group, the parent being init)."""
        if getattr(self, "_program_pid", None):
            return self._program_pid
        for _ in range(100):
            if self.find_program_pid():
                return self._program_pid
            time.sleep(0.05)
        raise RuntimeError(f"the process of {Path(self.popen.args[1]).name} was not found")

    def find_program_pid(self):
        """One look for the program's process; None when not (yet) there."""
        name = Path(self.popen.args[1]).name.lower()
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                pgid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[2])
                cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode("latin-1").lower()
            except (OSError, IndexError, ValueError):
                continue
            if pgid == self.popen.pid and name in cmdline and "start.exe" not in cmdline:
                self._program_pid = int(entry.name)
                return self._program_pid
        return None

    def cpu_seconds(self):
        return proc_cpu_seconds(self.program_pid())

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


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


class Bench:
    def __init__(self, build: Path, smoke: bool, monitor_seconds=None, monitor_others=None):
        self.build = build
        self.smoke = smoke
        self.monitor_seconds = monitor_seconds
        self.monitor_others = monitor_others
        self.corvane = build / "corvane.exe"
        self.tools = build / "bench"
        self.prefix = os.environ.get("CORVANE_WINEPREFIX", str(REPO / ".cache" / "wine"))
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": self.prefix, "WINEARCH": "win64", "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
        })
        self.work = Path(tempfile.mkdtemp(prefix="corvane-bench-dumps-"))
        self.procs = []
        self.rows = []
        # Pairs for the short rows (about a second a run), the rows of a few
        # seconds, and the long ones.
        self.short_pairs = 1 if smoke else 7
        self.pairs = 1 if smoke else 5
        # The rows with a goal on a time take more pairs: their spread on a
        # shared machine is wider than the few percent they judge.
        self.goal_pairs = 1 if smoke else 11
        self.full_goal_pairs = 1 if smoke else 9
        self.long_pairs = 1 if smoke else 3
        self.flags = {}  # kind -> MINIDUMP_TYPE of Corvane's own dump

    def start(self, exe, *args, console=False, env=None):
        p = Proc(env or self.env, exe, *args, console=console)
        self.procs.append(p)
        return p

    def run(self, exe, *args, timeout=900, watch=False, console=False):
        p = self.start(exe, *args, console=console)
        rc = p.wait(timeout=timeout, watch=watch)
        return p, rc

    def signal(self, name):
        self.run(self.tools / "bench_signal.exe", name, timeout=60)

    def start_target(self, exe, *args):
        """Starts a target and waits for its pid and "ready". A start that
        ends before either is tried once more (Wine has been seen to end a
        fresh process without a word on a busy machine) and said."""
        for attempt in (1, 2):
            t = self.start(exe, *args)
            try:
                t.pid = int(t.wait_for(r"pid (\d+)").group(1))
                t.wait_for(r"ready")
                return t
            except RuntimeError as e:
                if attempt == 2 or t.popen.poll() is None:
                    raise
                print(f"  (a target did not start, tried again: {e})", flush=True)

    def ticker(self, mb, idle=False):
        t = self.start_target(self.tools / "bench_ticker.exe", "--mb", mb, "--seconds", 3600,
                              *(["--idle"] if idle else []))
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
            time.sleep(0.02)
        raise RuntimeError("the ticker did not report")

    def fresh_folder(self, name):
        folder = self.work / name
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        return folder

    def wineserver_pid(self, prefix):
        """The Wine server of a prefix: its working folder is the server
        folder named after the prefix's device and inode."""
        st = os.stat(prefix)
        name = f"server-{st.st_dev:x}-{st.st_ino:x}"
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if os.readlink(entry / "cwd").endswith("/" + name) and \
                        (entry / "comm").read_text().strip().startswith("wineserver"):
                    return int(entry.name)
            except OSError:
                continue
        return None

    def paired(self, count, corvane, reference):
        """`count` pairs of (corvane(), reference()), the order alternating
        from pair to pair so that a drift of the machine favours neither."""
        pairs = []
        for i in range(count):
            if i % 2 == 0:
                c = corvane()
                r = reference()
            else:
                r = reference()
                c = corvane()
            pairs.append((c, r))
        return pairs

    def row(self, metric, unit, pairs, reference_name, better="lower", goal=None, note=None):
        """One figure from paired values [(corvane, reference), ...]; a
        reference of None (an absolute figure) has no ratio."""
        corvane = [c for c, _ in pairs]
        refs = [r for _, r in pairs if r is not None]
        ratios = [c / r for c, r in pairs if r]
        row = {"metric": metric, "unit": unit, "runs": len(pairs), "better": better,
               "corvane": statistics.median(corvane), "corvane_values": corvane,
               "reference": reference_name,
               "reference_value": statistics.median(refs) if refs else None, "reference_values": refs,
               "ratio": statistics.median(ratios) if ratios else None,
               "ratio_min": min(ratios) if ratios else None, "ratio_max": max(ratios) if ratios else None,
               "goal": goal, "note": note}
        self.rows.append(row)
        shown = f"ratio {row['ratio']:.3f} [{row['ratio_min']:.3f}-{row['ratio_max']:.3f}]" if ratios else ""
        print(f"  {metric}: corvane {row['corvane']:.4g} {unit} ({len(pairs)} runs), {reference_name} "
              f"{row['reference_value'] if refs else '-'} {shown}", flush=True)
        return row

    # --- live dumps: time to dump, the tick gap (noise floor), throughput ---

    def corvane_dump(self, ticker, option, folder, console=False):
        """One `corvane <option> <pid> <folder>` with the ticker's longest
        gap; returns the facts of the run."""
        for f in folder.iterdir():
            f.unlink()
        self.max_gap_ms(ticker)
        p, rc = self.run(self.corvane, "-nobanner", option, ticker.pid, winpath(folder), watch=not console,
                         console=console)
        if rc != 1:
            raise RuntimeError(f"corvane {option} exited with {rc}: {p.text!r}")
        gap = self.max_gap_ms(ticker)
        dumps = [f for f in folder.iterdir() if f.suffix == ".dmp"]
        m = re.search(r"complete: \d+ MB written in ([\d.]+) seconds", p.text)
        facts = {"total": p.elapsed, "gap": gap, "bytes": sum(f.stat().st_size for f in dumps), "peak": p.peak_mb,
                 "call": float(m.group(1)) if m else float("nan"),
                 "progress": bool(re.search(r"writing: \d+ MB written", p.text)),
                 "flags": dump_flags(dumps[0]) if dumps else None}
        if not console:
            complete = p.first_seen(r"Dump 1 complete: ")
            initiated = p.first_seen(r"Dump 1 initiated: ")
            facts["to_complete"] = complete - p.started
            facts["to_initiated"] = initiated - p.started
        return facts

    def reference_dump(self, ticker, flags, folder):
        target = folder / "ref.dmp"
        target.unlink(missing_ok=True)
        self.max_gap_ms(ticker)
        p, rc = self.run(self.tools / "bench_refdump.exe", ticker.pid, f"{flags:x}", winpath(target), watch=True)
        if rc != 0:
            raise RuntimeError(f"reference dumper exited with {rc}")
        calling = p.first_seen(r"^calling")
        gap = self.max_gap_ms(ticker)
        # The reference writes with exactly the flags of Corvane's own dump.
        written = dump_flags(target)
        if written != flags:
            raise RuntimeError(f"reference dump has flags {written:#x}, Corvane's {flags:#x}")
        call = float(re.search(r"seconds ([\d.]+)", p.text).group(1))
        size = target.stat().st_size
        target.unlink()
        return {"total": p.elapsed, "gap": gap, "call": call, "bytes": size, "peak": p.peak_mb,
                "to_call": calling - p.started if calling is not None else float("nan")}

    def reference_copy(self, ticker, folder):
        target = folder / "copy.bin"
        p, rc = self.run(self.tools / "bench_refcopy.exe", ticker.pid, winpath(target))
        copied = int(re.search(r"bytes (\d+)", p.text).group(1))
        target.unlink(missing_ok=True)
        return {"total": p.elapsed, "bytes": copied}

    def live_dumps(self):
        mb = 16 if self.smoke else 64
        ticker = self.ticker(mb)
        self.max_gap_ms(ticker)
        time.sleep(1)
        print(f"  idle ticker: longest gap {self.max_gap_ms(ticker):.1f} ms", flush=True)
        for kind, option in (("Mini", "-mm"), ("Full", "-ma")):
            folder = self.fresh_folder(f"live-{kind}")
            # Corvane's own flags, read back from its dump, for the reference.
            self.flags[kind] = self.corvane_dump(ticker, option, folder)["flags"]
            count = self.goal_pairs if kind == "Mini" else self.full_goal_pairs
            pairs = self.paired(count, lambda: self.corvane_dump(ticker, option, folder),
                                lambda: self.reference_dump(ticker, self.flags[kind], folder))
            name = f"bare MiniDumpWriteDump (flags {self.flags[kind]:#010x}, read from Corvane's dump)"
            self.row(f"time to dump, {kind} ({mb} MB target): process start to end", "s",
                     [(c["total"], r["total"]) for c, r in pairs], name,
                     goal="<= 1.05" if kind == "Mini" else "<= 1.02")
            self.row(f"time to dump, {kind} ({mb} MB target): start to the completion line", "s",
                     [(c["to_complete"], r["total"]) for c, r in pairs], name + ", start to end",
                     note="Corvane closes the dump file after this line and then ends; the reference's "
                          "figure includes its close and its end")
            self.row(f"time to dump, {kind}: start to \"initiated\" (Corvane) / to the call (reference)", "s",
                     [(c["to_initiated"], r["to_call"]) for c, r in pairs], "bare MiniDumpWriteDump",
                     note="both seen as their line arrives: Corvane's \"initiated\", the reference's line just "
                          "before its call")
            # A run too short to be seen has no reading; the row keeps the pairs that have both.
            peaks = [(c["peak"], r["peak"]) for c, r in pairs if c["peak"] == c["peak"] and r["peak"] == r["peak"]]
            if peaks:
                self.row(f"peak resident memory during a {kind} dump ({mb} MB target)", "MB", peaks,
                         "bare MiniDumpWriteDump", goal="<= 1.15" if kind == "Mini" else None,
                         note="the program's VmHWM, read while it runs")
            self.row(f"tick gap of the target during a live {kind} dump (noise floor: Wine does not suspend)",
                     "ms", [(c["gap"], r["gap"]) for c, r in pairs], "bare MiniDumpWriteDump")
            if kind == "Full":
                copies = [self.reference_copy(ticker, folder) for _ in pairs]
                self.row(f"Full dump throughput ({mb} MB target)", "MB/s",
                         [(c["bytes"] / 1e6 / c["total"], k["bytes"] / 1e6 / k["total"])
                          for (c, _), k in zip(pairs, copies)],
                         "raw ReadProcessMemory copy", better="higher",
                         note="the library's own speed; Corvane against the bare caller is the row above")
        ticker.close()

        if not self.smoke:
            mb = 256
            ticker = self.ticker(mb)
            folder = self.fresh_folder("throughput")
            pairs = self.paired(self.long_pairs, lambda: self.corvane_dump(ticker, "-ma", folder),
                                lambda: self.reference_dump(ticker, self.flags["Full"], folder))
            self.row(f"time to dump, Full ({mb} MB target): process start to end", "s",
                     [(c["total"], r["total"]) for c, r in pairs], "bare MiniDumpWriteDump",
                     note="how the time scales; three pairs are too few to judge a few percent, the 64 MB "
                          "row judges the goal")
            copies = [self.reference_copy(ticker, folder) for _ in pairs]
            self.row(f"Full dump throughput ({mb} MB target)", "MB/s",
                     [(c["bytes"] / 1e6 / c["total"], k["bytes"] / 1e6 / k["total"])
                      for (c, _), k in zip(pairs, copies)], "raw ReadProcessMemory copy", better="higher")
            ticker.close()

    # --- the progress line costs the dump nothing ---

    def progress(self):
        mb = 16 if self.smoke else 64
        ticker = self.ticker(mb)
        folder = self.fresh_folder("progress")
        runs = []

        def on_console():
            facts = self.corvane_dump(ticker, "-ma", folder, console=True)
            runs.append(facts["progress"])
            return facts["call"]

        pairs = self.paired(self.pairs, on_console, lambda: self.corvane_dump(ticker, "-ma", folder)["call"])
        self.row(f"Full dump ({mb} MB target) on a console, progress line shown: library call", "s", pairs,
                 "the same with output to a file (no progress line)", goal="within the spread",
                 note=f"progress line seen in {sum(runs)} of {len(runs)} console runs; "
                      "the call time is the completion line's (0.1 s steps)")
        ticker.close()

    # --- debug events: throughput and the hold of a dump in an event ---

    def exceptions_target(self, count, mb=0):
        return self.start_target(self.tools / "bench_exceptions.exe", count, 0, mb)

    def storm(self, count, attach):
        target = self.exceptions_target(count)
        debugger = attach(target.pid) if attach else None
        self.signal(f"CorvaneBenchGo-{target.pid}")
        seconds = float(target.wait_for(r"seconds ([\d.]+)", timeout=900).group(1))
        target.wait(timeout=60)
        if debugger:
            debugger.wait(timeout=60)
        return seconds

    def attach_corvane(self, pid, *options):
        d = self.start(self.corvane, "-nobanner", *options, pid, winpath(self.fresh_folder("events")))
        d.wait_for(r"Press Ctrl-C", timeout=60)
        return d

    def attach_reference(self, pid, *options):
        d = self.start(self.tools / "bench_refdebug.exe", pid, *options)
        d.wait_for(r"attached", timeout=60)
        return d

    def debug_events(self):
        count = 300 if self.smoke else 5000
        with_corvane = lambda pid: self.attach_corvane(pid, "-e", "1", "-f", "NeverMatchesAnything")
        alone = statistics.median([self.storm(count, None) for _ in range(3)])
        pairs = self.paired(self.goal_pairs, lambda: self.storm(count, with_corvane),
                            lambda: self.storm(count, self.attach_reference))
        self.row(f"{count} first-chance exceptions, -e 1 -f <no match> attached", "s", pairs,
                 "bare WaitForDebugEvent/ContinueDebugEvent loop", goal="<= 1.1",
                 note=f"without a debugger: {alone:.4f} s")
        self.row("  the same, per exception beyond running without a debugger", "us",
                 [((c - alone) / count * 1e6, (r - alone) / count * 1e6) for c, r in pairs],
                 "bare loop, per exception")
        # The bare loop plus the one step every printed line takes while the
        # debug-logger device is absent: what is left is Corvane's own.
        with_device = lambda pid: self.attach_reference(pid, 600, "--device")
        pairs = self.paired(self.short_pairs, lambda: self.storm(count, with_corvane),
                            lambda: self.storm(count, with_device))
        self.row(f"{count} first-chance exceptions, -e 1 -f <no match> attached", "s", pairs,
                 "bare loop plus one failed open of the debug-logger device per exception")

    def event_hold(self):
        """A Full dump taken in an exception event: how long the target was
        held there, against the dump's own write."""
        mb = 16 if self.smoke else 64
        holds = []

        def corvane():
            target = self.exceptions_target(1, mb)
            debugger = self.attach_corvane(target.pid, "-ma", "-e", "1")
            self.signal(f"CorvaneBenchGo-{target.pid}")
            held = float(target.wait_for(r"seconds ([\d.]+)", timeout=900).group(1))
            target.wait(timeout=60)
            debugger.wait(timeout=120)
            m = re.search(r"complete: \d+ MB written in ([\d.]+) seconds", debugger.text)
            if not m:
                raise RuntimeError(f"no dump in the exception event: {debugger.text!r}")
            holds.append((held, float(m.group(1))))
            return held

        def reference():
            target = self.exceptions_target(1, mb)
            folder = self.fresh_folder("hold-ref")
            p, rc = self.run(self.tools / "bench_refdump.exe", target.pid, f"{self.flags['Full']:x}",
                             winpath(folder / "ref.dmp"))
            self.signal(f"CorvaneBenchGo-{target.pid}")
            target.wait(timeout=60)
            return float(re.search(r"seconds ([\d.]+)", p.text).group(1))

        if "Full" not in self.flags:
            # Run on its own: Corvane's flags from a dump of its own.
            ticker = self.ticker(16)
            self.flags["Full"] = self.corvane_dump(ticker, "-ma", self.fresh_folder("flags"))["flags"]
            ticker.close()
        pairs = self.paired(self.pairs, corvane, reference)
        self.row(f"hold of an exception-triggered Full dump ({mb} MB target): the target stopped in the event",
                 "s", holds, "the dump's own write (Corvane's completion line, 0.1 s steps)",
                 goal="<= 1.05")
        self.row("  the same hold", "s", pairs, "bare MiniDumpWriteDump call on the same target")

    def clone_hold(self):
        """What a clone saves: the hold of an exception-triggered Full dump
        with -r (the test build fakes/clone/corvane.exe, whose stand-in
        snapshot Wine lacks), against the same dump of the live target. The
        stand-in snapshot is a second handle to the target, so the target
        must outlive the write: the ticker raises its one exception once a
        debugger is attached and runs on, and its longest tick gap is the
        hold."""
        mb = 16 if self.smoke else 64
        clone_build = self.build / "fakes" / "clone" / "corvane.exe"
        clone_env = dict(self.env, CORVANE_FAKE_CLONE="pss")
        lines = {}

        def hold(name, exe, env, *options):
            ticker = self.start(self.tools / "bench_ticker.exe", "--mb", mb, "--seconds", 3600,
                                "--raise-after", 500)
            ticker.pid = int(ticker.wait_for(r"pid (\d+)").group(1))
            ticker.wait_for(r"ready")
            ticker.reports = 0
            debugger = self.start(exe, "-nobanner", *options, "-ma", "-e", "1", "-n", "1", ticker.pid,
                                  winpath(self.fresh_folder(f"clone-hold-{name}")), env=env)
            ticker.wait_for(r"raised", timeout=900)
            debugger.wait(timeout=900)
            m = re.search(r"Dump 1 held: ([^\r\n]*)", debugger.text)
            if not m:
                raise RuntimeError(f"no dump in the exception event: {debugger.text!r}")
            lines[name] = m.group(1).strip()
            gap = self.max_gap_ms(ticker) / 1000.0
            ticker.close()
            return gap

        pairs = self.paired(self.pairs, lambda: hold("clone", clone_build, clone_env, "-r"),
                            lambda: hold("live", self.corvane, None))
        self.row(f"hold of an exception-triggered Full dump ({mb} MB ticker), -r with the stand-in snapshot", "s",
                 pairs, "the same dump without -r (the ticker's longest gap)",
                 note=f"Corvane's hold lines: -r \"{lines['clone']}\"; without \"{lines['live']}\"")

    # --- monitoring: what it costs to leave Corvane watching ---

    def monitoring(self):
        seconds = self.monitor_seconds or (5 if self.smoke else 600)
        baseline = 2 if self.smoke else min(60, seconds)
        # A copy of the prefix with a Wine server of its own, which serves
        # nothing but the idle target and Corvane.
        prefix = self.work / "monitoring-prefix"
        subprocess.run(["cp", "-a", self.prefix, str(prefix)], check=True, stdin=subprocess.DEVNULL)
        env = dict(self.env, WINEPREFIX=str(prefix))
        others = []
        try:
            # The same with more and more other processes on the machine:
            # a sample that read the process list would pay for them all.
            for count in self.monitor_others or ((0, 2) if self.smoke else (0, 50, 200)):
                started = []
                while len(others) < count:
                    other = self.start(self.tools / "bench_ticker.exe", "--mb", 1, "--seconds", 7200, "--idle",
                                       env=env)
                    others.append(other)
                    started.append(other)
                    # A few at a time: a Wine server starting dozens of
                    # processes at once is slow to serve any of them.
                    if len(started) % 10 == 0:
                        for o in started[-10:]:
                            o.wait_for(r"ready", timeout=300)
                for other in started:
                    other.wait_for(r"ready", timeout=300)
                self.monitor_in(env, prefix, seconds, baseline, others=len(others))
        finally:
            for other in others:
                other.close()
            subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
            shutil.rmtree(prefix, ignore_errors=True)

    def monitor_in(self, env, prefix, seconds, baseline, others=0):
        target = self.start(self.tools / "bench_ticker.exe", "--mb", 16, "--seconds", 3600, "--idle", env=env)
        target.pid = int(target.wait_for(r"pid (\d+)").group(1))
        target.wait_for(r"ready")
        server = self.wineserver_pid(prefix)
        if server is None:
            raise RuntimeError("the Wine server of the prefix was not found")
        # Let the server settle after the target's start.
        time.sleep(1 if self.smoke else 10)
        # The server's own work with only the idle target (and the others),
        # per second: before Corvane's window, between it and the
        # reference's, and after that; each window is charged what the
        # server did beyond the mean of the rates on its two sides, so that
        # a drift of the server's idle work is not taken for either's cost.
        idle_before, target_idle = self.idle_rates(server, target, baseline)

        p = self.start(self.corvane, "-nobanner", "-c", 99, "-s", 10, target.pid,
                       winpath(self.fresh_folder("monitor")), env=env)
        p.wait_for(r"Press Ctrl-C", timeout=60)
        corvane = self.watch_cost(p, server, seconds, memory=True)
        triggered = "Dump 1" in p.text
        # Stopped through its cancel event, as another instance would.
        self.start(self.tools / "bench_signal.exe", f"Corvane-{target.pid}", env=env).wait(timeout=60)
        p.wait(timeout=60)
        if triggered:
            target.close()
            raise RuntimeError("the monitoring run triggered a dump")
        idle_between, _ = self.idle_rates(server, target, baseline)
        # The same window of the two queries a sample was made of when every
        # sample read the process list.
        ref = self.start(self.tools / "bench_refmonitor.exe", target.pid, env=env)
        ref.wait_for(r"ready", timeout=60)
        bare = self.watch_cost(ref, server, seconds)
        self.start(self.tools / "bench_signal.exe", f"CorvaneBenchRefMonitor-{target.pid}", env=env).wait(timeout=60)
        ref.wait(timeout=60)
        idle_after, _ = self.idle_rates(server, target, baseline)
        target.close()
        self.charge(corvane, (idle_before + idle_between) / 2)
        self.charge(bare, (idle_between + idle_after) / 2)
        place = f" with {others} other idle processes in the prefix" if others else ", no other processes"
        rates = ", ".join(f"{r * 100:.3g}" for r in (idle_before, idle_between, idle_after))
        self.row(f"monitoring -c 99 -s 10 of an idle target for {corvane['window']:.0f} s{place}: share of one core "
                 "(own processor time plus the Wine server work it causes)", "%",
                 [(corvane["share"], bare["share"])],
                 "bare reference: the processor-times and process-list queries once a second", goal="<= 0.05 %",
                 note=f"Corvane {corvane['own']:.2f} s and server {corvane['caused']:.2f} s beyond its idle work; "
                      f"the reference {bare['own']:.2f} s and {bare['caused']:.2f} s (a negative figure: the server "
                      f"did less than its idle rate, within its noise); the server's idle rate before, between and "
                      f"after the windows {rates} % of a core; the idle target's own share "
                      f"{target_idle * 100:.3g} %; load average {corvane['load0']} at the start of Corvane's "
                      f"window, {bare['load1']} at the end of the reference's")
        self.row(f"monitoring: resident memory after {corvane['window']:.0f} s{place}", "MB",
                 [(corvane["rss1"], corvane["rss0"])], "resident memory at the start", goal="<= 1.0 (no growth)",
                 note=f"private (anonymous) resident memory {corvane['anon0']:.2f} MB at the start, "
                      f"{corvane['anon1']:.2f} MB after")

    def idle_rates(self, server, target, seconds):
        """The server's and the target's processor time per second over
        `seconds` while nothing watches."""
        time.sleep(1)
        s0, t0, w0 = proc_cpu_seconds(server), target.cpu_seconds(), time.monotonic()
        time.sleep(seconds)
        window = time.monotonic() - w0
        return (proc_cpu_seconds(server) - s0) / window, (target.cpu_seconds() - t0) / window

    @staticmethod
    def charge(cost, server_idle):
        """The server's work beyond `server_idle` (per second) in the
        window of `cost` (negative when the server did less, which the note
        shows), and the share of one core with it (0 at least)."""
        cost["caused"] = cost["server"] - server_idle * cost["window"]
        cost["share"] = max(0.0, cost["own"] + cost["caused"]) / cost["window"] * 100

    def watch_cost(self, p, server, seconds, memory=False):
        """What `p` and the server use over `seconds` (see charge); with
        `memory`, its resident memory at the start and the end of the
        window."""
        time.sleep(1)
        c0, s0, w0 = p.cpu_seconds(), proc_cpu_seconds(server), time.monotonic()
        load0 = [round(v, 1) for v in os.getloadavg()]
        cost = {}
        if memory:
            cost["rss0"], cost["anon0"] = (proc_status_mb(p.program_pid(), "VmRSS"),
                                           proc_status_mb(p.program_pid(), "RssAnon"))
        time.sleep(seconds)
        window = time.monotonic() - w0
        own = p.cpu_seconds() - c0
        server_used = proc_cpu_seconds(server) - s0
        if memory:
            cost["rss1"], cost["anon1"] = (proc_status_mb(p.program_pid(), "VmRSS"),
                                           proc_status_mb(p.program_pid(), "RssAnon"))
        cost.update(window=window, own=own, server=server_used, load0=load0,
                    load1=[round(v, 1) for v in os.getloadavg()])
        return cost

    # --- trigger latency ---

    def trigger_latency(self):
        seconds = 3
        runs = 1 if self.smoke else 5
        to_initiated, from_spin = [], []
        for _ in range(runs):
            spinner = self.start(self.build / "targets" / "cpu_spinner.exe", "--threads", 1, "--delay", 4,
                                 "--busy", 30, "--seconds", 60)
            pid = int(spinner.wait_for(r"pid (\d+)").group(1))
            spinner.wait_for(r"ready")
            p = self.start(self.corvane, "-nobanner", "-mm", "-c", 50, "-u", "-s", seconds, "-n", 1, pid,
                           winpath(self.fresh_folder("latency")))
            spinner.wait_for(r"busy \d+ threads", timeout=60, poll=0.002)
            busy_at = time.monotonic()
            p.wait(timeout=120, watch=True, poll=0.0002)
            trigger = p.first_seen(r"CPU: .*\(Trigger\)")
            initiated = p.first_seen(r"Dump 1 initiated")
            if trigger is None or initiated is None:
                raise RuntimeError(f"no trigger: {p.text!r}")
            to_initiated.append(initiated - trigger)
            from_spin.append(initiated - busy_at)
            spinner.close()
        self.row(f"CPU trigger (-c 50 -u -s {seconds}): from the triggering sample's line to \"initiated\"", "ms",
                 [(v * 1000, None) for v in to_initiated], "none (Corvane's own latency)",
                 note="the output is read every 0.2 ms or so")
        self.row(f"CPU trigger (-c 50 -u -s {seconds}): from the target's first busy moment to \"initiated\"",
                 "s", [(v, float(seconds)) for v in from_spin], "the -s setting",
                 note="one sample a second: the first busy second is partial and counts when the target was "
                      "busy for at least half of it, so this lies between -s - 0.5 and -s + 0.5 s, plus Corvane's "
                      "own latency")

    def close(self):
        for p in reversed(self.procs):
            p.close()
        shutil.rmtree(self.work, ignore_errors=True)


def machine_facts():
    wine = subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout.strip()
    load = os.getloadavg()
    return {"cores": os.cpu_count(), "wine": wine, "kernel": platform.release(),
            "date": datetime.datetime.now().isoformat(timespec="seconds"),
            "load": [round(v, 1) for v in load]}


def fmt(value):
    return "-" if value is None else f"{value:.4g}"


def markdown(rows, facts, smoke, load_end):
    lines = [f"Machine: {facts['cores']} cores, {facts['wine']}, Linux {facts['kernel']}, {facts['date']}"
             + (" (smoke mode)" if smoke else ""),
             f"Load average (1, 5, 15 min) at the start {facts['load']}, at the end {load_end}.", "",
             "| figure | runs | Corvane (median) | reference | reference (median) | ratio: median [lowest-highest] | goal |",
             "|---|---|---|---|---|---|---|"]
    for r in rows:
        ratio = "-" if r["ratio"] is None else \
            f"{r['ratio']:.3f} [{r['ratio_min']:.3f}-{r['ratio_max']:.3f}] ({r['better']} is better)"
        metric = r["metric"] + (f" ({r['note']})" if r.get("note") else "")
        lines.append(f"| {metric} | {r['runs']} | {fmt(r['corvane'])} {r['unit']} | {r['reference']} | "
                     f"{fmt(r['reference_value'])} {r['unit'] if r['reference_value'] is not None else ''} | "
                     f"{ratio} | {r['goal'] or ''} |")
    return "\n".join(lines)


STEPS = ("live_dumps", "progress", "debug_events", "event_hold", "clone_hold", "trigger_latency", "monitoring")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--smoke", action="store_true", help="tiny sizes and durations")
    parser.add_argument("--build", default=os.environ.get("CORVANE_BUILD_DIR", str(REPO / "build")))
    parser.add_argument("--no-write", action="store_true", help="do not write bench/results")
    parser.add_argument("--json", help="also write the results as JSON to this file")
    parser.add_argument("--only", help="comma-separated steps: " + ", ".join(STEPS))
    parser.add_argument("--monitor-seconds", type=int, help="length of the monitoring row (default 600 s)")
    parser.add_argument("--monitor-others", help="the monitoring rows' counts of other processes, in increasing "
                                                 "order (default 0,50,200; smoke 0,2)")
    args = parser.parse_args()
    steps = args.only.split(",") if args.only else STEPS

    facts = machine_facts()
    others = [int(n) for n in args.monitor_others.split(",")] if args.monitor_others else None
    bench = Bench(Path(args.build), args.smoke, args.monitor_seconds, others)
    # A step that fails does not take the others' figures with it: the run
    # goes on, records what it measured and the failure, and ends with 1.
    failed = []
    try:
        for step in steps:
            print(f"{step}:", flush=True)
            try:
                getattr(bench, step)()
            except Exception as e:  # noqa: BLE001 - any failure of a step is reported, not fatal
                traceback.print_exc()
                failed.append({"step": step, "error": str(e)[:2000]})
    finally:
        bench.close()

    load_end = [round(v, 1) for v in os.getloadavg()]
    table = markdown(bench.rows, facts, args.smoke, load_end)
    for f in failed:
        table += f"\n\nStep {f['step']} failed: {f['error']}"
    print()
    print(table)
    result = {"machine": facts, "load_end": load_end, "smoke": args.smoke, "rows": bench.rows, "failed": failed}
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=2) + "\n")
    if not args.no_write:
        results = REPO / "bench" / "results"
        results.mkdir(exist_ok=True)
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        (results / f"{stamp}.json").write_text(json.dumps(result, indent=2) + "\n")
        (results / f"{stamp}.md").write_text(table + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
