"""Breakpad's dump readers, a second reader independent of LLDB and of our
own parser: `minidump_dump` (the raw streams) and `minidump_stackwalk`
(walks each thread's stack from the dump's own memory and context).

`scripts/setup` installs them from the npm package "minidump" (0.26.0) into
.cache/breakpad. Measured limits of these readers on Wine's dumps:

* minidump_dump refuses a memory list of more than 4,096 ranges (Wine's Mini
  dumps of 64-bit targets hold ~4,600, mostly unwind-info blocks) and a
  duplicated range (Wine writes one when two threads share an instruction
  pointer); it then exits 1, while the stack walk still works.
* In Wine's Full dumps every thread's stack descriptor points at file
  offset 0 (the stack is in the full-memory list), so a stack walk of a Full
  dump finds one frame per thread.
"""

import re
import subprocess
from pathlib import Path

from dumpcheck import Minidump

REPO = Path(__file__).resolve().parents[2]
BIN = REPO / ".cache" / "breakpad" / "node_modules" / "minidump" / "bin" / "linux-x64"
STACKWALK = BIN / "minidump_stackwalk"
DUMP = BIN / "minidump_dump"

# What minidump_dump says when it meets the limits above.
MEMORY_LIST_LIMIT = re.compile(r"MinidumpMemoryList count \d+ exceeds maximum 4096")
DUPLICATE_RANGE = re.compile(r"MinidumpMemoryList could not store memory region")
STACK_AT_OFFSET_ZERO = re.compile(r"MinidumpThread has a memory region problem, \S+, RVA 0x0x0$", re.M)


def available() -> bool:
    return STACKWALK.is_file() and DUMP.is_file()


def _run(args, timeout=120):
    done = subprocess.run([str(a) for a in args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def stackwalk(dump_path, machine=False) -> str:
    """The text minidump_stackwalk prints for the dump (with machine=True its
    machine-readable form, one '|'-separated record a line)."""
    rc, out, err = _run([STACKWALK, *(["-m"] if machine else []), dump_path])
    if rc != 0:
        raise RuntimeError(f"minidump_stackwalk failed ({rc}): {err[-2000:]}")
    return out


def dump_text(dump_path) -> str:
    """minidump_dump's text of the dump. It exits 1 whenever a stream it
    reads is absent (Wine writes no memory-info stream; Full dumps have no
    32-bit memory list), so its verdict is its error lines: raises
    DumpRefused when it reports an error other than a stream that the dump
    does not hold."""
    _rc, out, err = _run([DUMP, dump_path])
    errors = [line for line in err.splitlines() if ": ERROR: " in line]
    present = Minidump(dump_path).streams
    unexplained = [line for line in errors
                   if not any(getter in line and stream not in present
                              for getter, stream in ABSENT_STREAM_ERRORS.items())]
    if unexplained:
        raise DumpRefused(unexplained, out, err)
    return out


# minidump_dump's error for a stream the dump does not hold, and that stream.
ABSENT_STREAM_ERRORS = {
    "GetMemoryList() failed": 5,
    "GetMemoryInfoList() failed": 16,
}


class DumpRefused(RuntimeError):
    def __init__(self, errors, out, err):
        super().__init__("minidump_dump reported:\n" + "\n".join(errors))
        self.out = out
        self.err = err

    def known_limit(self):
        """The measured reader limit this refusal is, or None."""
        if MEMORY_LIST_LIMIT.search(self.err):
            return "minidump_dump caps memory lists at 4,096 ranges and Wine's dump holds more"
        if DUPLICATE_RANGE.search(self.err):
            return "minidump_dump refuses the duplicated memory range Wine writes for threads sharing an instruction pointer"
        if STACK_AT_OFFSET_ZERO.search(self.err):
            return "Wine's Full dumps point every thread's stack descriptor at file offset 0"
        return None


def thread_ids(dump_text_output: str):
    """Thread ids of minidump_dump's thread list, in order."""
    ids = []
    in_thread = False
    for line in dump_text_output.splitlines():
        if line.strip() == "MDRawThread":
            in_thread = True
        elif in_thread:
            m = re.match(r"\s*thread_id\s*=\s*0x([0-9a-fA-F]+)", line)
            if m:
                ids.append(int(m.group(1), 16))
                in_thread = False
    return ids


def exception(dump_text_output: str):
    """(thread id, code) of minidump_dump's exception stream, or None."""
    m = re.search(r"^MDException\n\s*thread_id\s*=\s*0x([0-9a-f]+)\n"
                  r"\s*exception_record\.exception_code\s*=\s*0x([0-9a-f]+)", dump_text_output, re.M)
    return None if m is None else (int(m.group(1), 16), int(m.group(2), 16))


class Walk:
    """minidump_stackwalk's machine-readable output, parsed."""

    def __init__(self, text: str):
        self.modules = {}     # lower-case name -> base
        self.crash = None     # (reason, address, thread index) or None
        self.frames = {}      # thread index -> [(module, offset)]
        for line in text.splitlines():
            fields = line.split("|")
            if fields[0] == "Module" and len(fields) >= 7:
                self.modules[fields[1].lower()] = int(fields[5], 16)
            elif fields[0] == "Crash" and len(fields) >= 4:
                if fields[1] != "No crash":
                    self.crash = (fields[1], int(fields[2], 16), int(fields[3]))
            elif fields[0].isdigit() and len(fields) >= 7:
                offset = int(fields[6], 16) if fields[6] else None
                self.frames.setdefault(int(fields[0]), []).append((fields[2].lower(), offset))


def walk(dump_path) -> Walk:
    return Walk(stackwalk(dump_path, machine=True))
