"""MiniPlus end to end: the real corvane.exe against selection_target, whose
allocations are known, with the stand-in dbghelp.dll playing a library
against the real target process (its modules, its suspended threads with
their stacks, then memory or include-region callbacks) and recording every
range the selection routine hands back; and -mp with Wine's own library."""

import re
import shutil

import pytest

from conftest import STAMP, TARGETS, dump_files, exit_code, text, to_windows_path
from dumpcheck import Minidump, lldb_read
from test_dump_writer import Rig
from test_faults import mount  # noqa: F401 (a fixture)

MiB = 0x100000
PIECE = 4 * MiB
FULL_MINUS = ("MiniPlus dumps are limited to 4GB by the API.\n"
              "Changing to FullMinus mode to support dumping more than 4GB.\n")

# 52 x 10 MiB (520 MiB, left out) and 3 x 150 MiB (450 MiB, kept); the stack
# value points into the second 4 MiB piece of allocation 7 of the big group;
# two threads have stacks that are 10 MiB allocations too, so they lie in
# the left-out area.
BIG = ["--group", "52", "10", "--group", "3", "150", "--point", "0", "7", "1", "--stack-threads", "2", "10",
       "--readonly"]
# Beyond what a minidump memory list can describe: 17 allocations of about
# 256 MiB, no two of one size, on top of the big group.
HUGE = ["--group", "52", "10", "--point", "0", "7", "1", "--distinct", "17", "256"]


class Layout:
    """What selection_target printed about its memory."""

    def __init__(self, target):
        out = target.stdout
        self.groups = {}
        for group, base, size in re.findall(r"alloc (\w+) 0x([0-9a-f]+) 0x([0-9a-f]+)", out):
            self.groups.setdefault(group, []).append((int(base, 16), int(size, 16)))
        m = re.search(r"readonly 0x([0-9a-f]+) 0x([0-9a-f]+)", out)
        self.readonly = (int(m.group(1), 16), int(m.group(2), 16)) if m else None
        m = re.search(r"pointer 0x([0-9a-f]+)", out)
        self.pointer = int(m.group(1), 16) if m else None
        m = re.search(r"holder (\d+)", out)
        self.holder = int(m.group(1)) if m else None
        self.stacks = {int(t): (int(b, 16), int(s, 16))
                       for t, b, s in re.findall(r"stack (\d+) 0x([0-9a-f]+) 0x([0-9a-f]+)", out)}


def start(wine, *args):
    target = wine.target("selection_target", *args, "--seconds", "90")
    return target, Layout(target)


def memory_ranges(rig):
    return [(int(b, 16), int(s, 16)) for b, s in
            (re.fullmatch(r"memory 0x([0-9a-f]+) 0x([0-9a-f]+)", l).groups()
             for l in rig.calls() if re.fullmatch(r"memory 0x[0-9a-f]+ 0x[0-9a-f]+", l))]


def committed(rig):
    """The target's committed regions as the stand-in saw them: (base, size, protection)."""
    return [(int(b, 16), int(s, 16), int(p, 16)) for b, s, p in
            (re.fullmatch(r"committed 0x([0-9a-f]+) 0x([0-9a-f]+) protect=0x([0-9a-f]+)", l).groups()
             for l in rig.calls() if l.startswith("committed "))]


def region_answers(rig):
    """base -> (proposed size, kept size, continue) of the include-region callbacks."""
    answers = {}
    for line in rig.calls():
        m = re.fullmatch(r"region 0x([0-9a-f]+) 0x([0-9a-f]+) kept=0x([0-9a-f]+) continue=([01])", line)
        if m:
            answers[int(m.group(1), 16)] = (int(m.group(2), 16), int(m.group(3), 16), m.group(4) == "1")
    return answers


def threads(rig):
    return {int(t): (int(lo, 16), int(hi, 16)) for t, lo, hi in
            (re.fullmatch(r"thread (\d+) low=0x([0-9a-f]+) high=0x([0-9a-f]+) sp=0x[0-9a-f]+", l).groups()
             for l in rig.calls() if l.startswith("thread "))}


def overlapping(ranges, base, size):
    return [(b, s) for b, s in ranges if b < base + size and base < b + s]


def holds(ranges, base, size):
    return any(b <= base and base + size <= b + s for b, s in ranges)


def run(wine, rig, target, *options, script="live"):
    return wine.run(*options, target.pid, to_windows_path(rig.dumps), exe=rig.exe, env=rig.env(script),
                    timeout=120)


@pytest.fixture
def rig(tmp_path):
    return Rig(tmp_path)


def assert_one_whole_dump(r, rig):
    out = text(r)
    assert exit_code(r.returncode) == 1, r
    assert "Error writing" not in out, out
    assert len(re.findall(STAMP + r"Dump 1 complete: ", out)) == 1, out
    [name] = rig.files()
    assert (rig.dumps / name).read_bytes()[:4] == b"MDMP"
    return out


def test_big_group_is_left_out_but_the_piece_the_stack_points_into(wine, rig):
    target, layout = start(wine, *BIG)
    r = run(wine, rig, target, "-mp")
    out = assert_one_whole_dump(r, rig)
    assert "FullMinus" not in out
    assert "memory callbacks" not in out, out
    assert rig.flags() == [0x00469925]
    ranges = memory_ranges(rig)
    assert ranges, rig.calls()
    assert ranges == sorted(ranges)
    assert all(b + s <= nb for (b, s), (nb, _) in zip(ranges, ranges[1:])), "ranges overlap"

    big, small = layout.groups["0"], layout.groups["1"]
    seventh = big[7][0]
    assert seventh + PIECE <= layout.pointer < seventh + 2 * PIECE
    for index, (base, size) in enumerate(big):
        expected = [(seventh + PIECE, PIECE)] if index == 7 else []
        assert overlapping(ranges, base, size) == expected, index
    for base, size in small:
        assert (base, size) in ranges
    assert not overlapping(ranges, *layout.readonly)
    # Nothing else is lost: every writable committed region outside the big
    # group comes back whole, and nothing that is not writable comes back.
    in_big = lambda base: any(b <= base < b + s for b, s in big + list(layout.stacks.values()))
    regions = committed(rig)
    assert regions
    for base, size, protection in regions:
        if protection in (0x04, 0x40) and not in_big(base):
            assert (base, size) in ranges, hex(base)
        elif protection not in (0x04, 0x40):
            assert not overlapping(ranges, base, size), hex(base)
    # Every thread's stack is in, the pointer's holder among them.
    stacks = threads(rig)
    assert layout.holder in stacks, stacks
    for low, high in stacks.values():
        assert holds(ranges, low, high - low), (low, high)
    # The stacks inside the left-out area: of their allocations only the 4 MiB
    # pieces that the stack's used part [stack pointer, top) overlaps come back.
    assert len(layout.stacks) == 2 and all(size == 10 * MiB for _, size in layout.stacks.values()), layout.stacks
    for thread, (base, size) in layout.stacks.items():
        low, high = stacks[thread]
        assert base <= low < high <= base + size
        kept = overlapping(ranges, base, size)
        assert kept and all(overlapping([(low, high - low)], b, s) for b, s in kept), (thread, kept)
        assert all(s <= PIECE for _, s in kept) and sum(s for _, s in kept) < size - PIECE, kept
    assert target.running()


def test_small_groups_lose_nothing(wine, rig):
    target, layout = start(wine, "--group", "3", "150", "--group", "40", "12")
    r = run(wine, rig, target, "-mp")
    assert_one_whole_dump(r, rig)
    ranges = memory_ranges(rig)
    for group in ("0", "1"):
        for base, size in layout.groups[group]:
            assert (base, size) in ranges, (group, hex(base))
    for base, size, protection in committed(rig):
        if protection in (0x04, 0x40):
            assert (base, size) in ranges, hex(base)


def test_runtime_module_adds_every_committed_region(wine, rig, tmp_path):
    runtime = tmp_path / "runtime" / "clr.dll"
    runtime.parent.mkdir()
    shutil.copy(TARGETS / "probe_dll.dll", runtime)
    target, layout = start(wine, "--group", "52", "10", "--point", "0", "7", "1", "--readonly",
                           "--load", to_windows_path(runtime))
    r = run(wine, rig, target, "-mp")
    assert_one_whole_dump(r, rig)
    assert any(l.startswith("module ") and l.lower().endswith("\\runtime\\clr.dll") for l in rig.calls())
    ranges = memory_ranges(rig)
    for base, size in layout.groups["0"]:
        assert (base, size) in ranges, hex(base)
    assert layout.readonly in ranges
    regions = committed(rig)
    assert any(protection not in (0x04, 0x40) for _, _, protection in regions)
    for base, size, _ in regions:
        assert (base, size) in ranges, hex(base)


def test_selection_past_the_memory_list_limit_is_written_as_full_minus(wine, rig):
    target, layout = start(wine, *HUGE)
    r = run(wine, rig, target, "-mp")
    out = assert_one_whole_dump(r, rig)
    assert rig.flags() == [0x00469925, 0x00469927]
    assert out.count(FULL_MINUS) == 1, out
    assert re.search(STAMP + re.escape(FULL_MINUS), out), out
    calls = rig.calls()
    # First attempt: the routine signals the limit at the first memory
    # callback, hands back no range, and the attempt is cancelled.
    first = calls[:calls.index("cancelled") + 1]
    assert "memory end" in first and not memory_ranges(rig)
    assert calls.index("cancelled") < [i for i, l in enumerate(calls) if l.startswith("call ")][1]

    answers = region_answers(rig)
    for index, (base, size) in enumerate(layout.groups["0"]):
        assert base in answers, hex(base)
        proposed, kept, more = answers[base]
        assert proposed == size and more
        assert kept == 0, (index, hex(base))
    for base, size in layout.groups["d"]:
        assert answers.get(base) == (size, size, True), hex(base)
    assert target.running()


def test_full_minus_restart_that_cannot_fit_is_not_started(wine, rig, mount):
    """The restart would write what the selection keeps (more than 4 GB
    here) onto a volume of 4 MB: it is not started, and the failure line
    says what it needs; nothing is left and nothing counted."""
    rig.dumps = mount("size=4m")
    target, layout = start(wine, *HUGE)
    r = run(wine, rig, target, "-mp")
    out = text(r)
    assert out.count(FULL_MINUS) == 1, out
    m = re.search(STAMP + r"Dump 1 error: Not enough free space for the FullMinus dump: it needs at least (\d+) "
                          r"bytes, the volume has (\d+) bytes free\.\n", out)
    assert m, out
    # What the selection keeps: at least the distinct allocations, past the
    # memory-list limit, but not the left-out group.
    distinct = sum(size for _, size in layout.groups["d"])
    needed, free = int(m.group(1)), int(m.group(2))
    assert 0xFF000000 < distinct <= needed < distinct + sum(size for _, size in layout.groups["0"]), (needed, distinct)
    assert free <= 4 * MiB
    assert out.index(FULL_MINUS) < m.start(), out
    # Only the first attempt reached the library.
    assert rig.flags() == [0x00469925], rig.calls()
    assert "complete:" not in out and "Error writing" not in out, out
    assert rig.files() == [] and list(rig.dumps.iterdir()) == []
    assert r.returncode == 0, r
    assert target.running()


@pytest.mark.parametrize("options, flags", [
    (["-ma"], [0x00469927]),
    (["-mc", "1925"], [0x00001925]),
])
def test_kinds_without_the_routine_are_not_restarted(wine, rig, options, flags):
    """A Full dump takes every region as proposed; -mc has no selection
    routine, so nothing hands memory back and nothing reaches the limit."""
    target, layout = start(wine, *HUGE)
    r = run(wine, rig, target, *options)
    out = assert_one_whole_dump(r, rig)
    assert rig.flags() == flags
    assert "FullMinus" not in out
    assert not memory_ranges(rig)
    answers = region_answers(rig)
    if options == ["-ma"]:
        assert answers and all(kept == size and more for size, kept, more in answers.values())
        for base, size in layout.groups["d"]:
            assert base in answers
    else:
        assert not answers


def test_with_wines_library_a_valid_dump_and_no_claimed_memory(wine, tmp_path):
    """Wine's MiniDumpWriteDump never asks for memory: the MiniPlus dump is a
    plain minidump, counted (it is whole), and a line after the completion
    line says that the selection was not applied."""
    target = wine.target("idle_target", "--threads", "2", "--seconds", "60")
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    r = wine.run("-mp", target.pid, to_windows_path(dumps), timeout=120)
    out = text(r)
    assert exit_code(r.returncode) == 1, r
    [name] = dump_files(dumps)
    lines = re.findall(STAMP + r"Dump 1 (\w+): (.*)\n", out)
    assert [word for word, _ in lines] == ["info", "initiated", "complete", "info", "held"], out
    assert lines[3][1] == ("The debug-help library made no memory callbacks, so the MiniPlus selection was not "
                           "applied."), out
    megabytes = int(re.match(r"(\d+) MB written", lines[2][1]).group(1))
    assert megabytes == ((dumps / name).stat().st_size + 1023999) // 1024000
    assert "FullMinus" not in out and "Estimated" not in out
    view = lldb_read(dumps / name)
    assert view.valid
    assert len(view.threads) == 3, view.threads
    assert "idle_target.exe" in view.module_names_lower()
    assert Minidump(dumps / name).comment().startswith("\n*** ")
    assert target.running()
