"""Dumps read by Breakpad's tools as well as by LLDB and our own parser.

The target (tests/targets/call_chain) parks one thread in a known chain of
three calls and prints the return address of each; `minidump_stackwalk`
must find that chain in the thread's stack, walked from the dump's own
memory and context, and, in an exception dump, name the raising thread and
the code. Both images are checked, each on a target of its own bitness (the
32-bit image writes 32-bit targets; the 64-bit one is wrong for them under
Wine, see the platform notes). Where a measured limit of the reader applies
(see breakpad.py), the case is an expected failure with its reason, taken
only when the reader says exactly that."""

import re
import struct

import pytest

import breakpad
from conftest import BUILD, dump_files, to_windows_path
from dumpcheck import STREAM_THREAD_LIST, Minidump, lldb_read

CORVANE_BY_BITNESS = {64: BUILD / "corvane.exe", 32: BUILD / "x86" / "corvane.exe"}
TARGET_BY_BITNESS = {64: BUILD / "targets" / "call_chain.exe", 32: BUILD / "x86" / "targets" / "call_chain.exe"}
RAISED = 0xE1A2B3C4

# kind -> Corvane's options; the exception kind is a Mini dump taken on a
# first-chance exception the chain's innermost call raises.
KINDS = {
    "mini": ["-mm"],
    "miniplus": ["-mp"],
    "exception": ["-e", "1", "-mm"],
    "full": ["-ma"],
}
CASES = [(bits, kind) for bits in (64, 32) for kind in KINDS]


@pytest.fixture(autouse=True)
def readers():
    if not breakpad.available():
        pytest.fail(f"Breakpad's readers are not installed in {breakpad.BIN} (scripts/setup installs them)")


class ChainTarget:
    """call_chain.exe of the given bitness, and the chain it reported."""

    def __init__(self, wine, bits, raise_code=None):
        args = ["--seconds", "60"]
        if raise_code is not None:
            args += ["--raise", f"{raise_code:08X}", "--wait-debugger", "30000"]
        self.process = wine.target("call_chain", *args, exe=TARGET_BY_BITNESS[bits])
        m = self.process.wait_for_output(r"chain (\d+) ([0-9A-Fa-f]+) ([0-9A-Fa-f]+) ([0-9A-Fa-f]+)")
        self.thread_id = int(m.group(1))
        self.returns = [int(m.group(i), 16) for i in (2, 3, 4)]
        self.pid = self.process.pid


def chain_offsets(target, module_base: int):
    return [r - module_base for r in target.returns]


def contains_run(frames, module, offsets):
    """Whether `frames` holds the chain's return addresses one after the
    other, in `module`."""
    wanted = [(module, o) for o in offsets]
    return any(frames[i:i + len(wanted)] == wanted for i in range(len(frames) - len(wanted) + 1))


# (bits, kind) -> (the chain the target reported, the dump path): both
# readers' tests read the one dump of a case. The target is ended with the
# test that started it; the file stays in that test's folder.
_DUMPS = {}


class WrittenChain:
    def __init__(self, thread_id, returns):
        self.thread_id = thread_id
        self.returns = returns


def write_dump(wine, tmp_path, bits, kind):
    if (bits, kind) in _DUMPS:
        return _DUMPS[(bits, kind)]
    target = ChainTarget(wine, bits, RAISED if kind == "exception" else None)
    folder = tmp_path / "dumps"
    folder.mkdir()
    result = wine.run(*KINDS[kind], "-n", "1", str(target.pid), to_windows_path(folder),
                      exe=CORVANE_BY_BITNESS[bits])
    names = dump_files(folder)
    assert result.returncode == 1 and len(names) == 1, result
    _DUMPS[(bits, kind)] = (WrittenChain(target.thread_id, target.returns), folder / names[0])
    return _DUMPS[(bits, kind)]


@pytest.mark.parametrize("bits, kind", CASES)
def test_stack_walk_finds_the_known_chain(wine, tmp_path, bits, kind):
    target, dump = write_dump(wine, tmp_path, bits, kind)
    parsed = Minidump(dump)
    order = [tid for tid, _ in parsed.threads()]
    assert target.thread_id in order
    index = order.index(target.thread_id)

    # LLDB sees the same threads and the target's image.
    view = lldb_read(dump)
    assert view.valid and sorted(view.threads) == sorted(order)
    assert "call_chain.exe" in view.module_names_lower()

    walk = breakpad.walk(dump)
    base = walk.modules["call_chain.exe"]
    assert base == next(b for b, _, path in parsed.modules() if path.lower().endswith("call_chain.exe"))
    frames = walk.frames[index]
    if kind == "exception":
        reason, _address, crashed = walk.crash
        assert crashed == index
        assert reason.startswith(f"0x{RAISED:08x}")
        assert parsed.exception()[:2] == (target.thread_id, RAISED)
    found = contains_run(frames, "call_chain.exe", chain_offsets(target, base))
    if not found and kind == "full" and len(frames) == 1 and stack_descriptors_at_zero(parsed):
        pytest.xfail("Wine's Full dumps point every thread's stack descriptor at file offset 0, "
                     "so minidump_stackwalk finds one frame")
    assert found, f"thread {target.thread_id}: {frames} lacks {chain_offsets(target, base)}"


@pytest.mark.parametrize("bits, kind", CASES)
def test_minidump_dump_reads_the_streams(wine, tmp_path, bits, kind):
    target, dump = write_dump(wine, tmp_path, bits, kind)
    order = [tid for tid, _ in Minidump(dump).threads()]
    assert target.thread_id in order

    def check(text):
        assert text.startswith("MDRawHeader")
        assert breakpad.thread_ids(text) == order
        expected = (target.thread_id, RAISED) if kind == "exception" else None
        assert breakpad.exception(text) == expected

    try:
        text = breakpad.dump_text(dump)
    except breakpad.DumpRefused as refused:
        limit = refused.known_limit()
        if limit is None:
            raise
        # What it read before and after the stream it refused.
        check(refused.out)
        pytest.xfail(limit)
    check(text)


def stack_descriptors_at_zero(parsed: Minidump) -> bool:
    """Whether every thread's stack memory descriptor has file offset 0."""
    raw = parsed.stream(STREAM_THREAD_LIST)
    (count,) = struct.unpack_from("<I", raw, 0)
    # MINIDUMP_THREAD: id, suspend, class, priority, TEB (8), then the stack
    # descriptor: start (8), size (4), file offset (4).
    return all(struct.unpack_from("<I", raw, 4 + 48 * i + 36)[0] == 0 for i in range(count))
