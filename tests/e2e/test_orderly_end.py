"""The end of a run: nothing of Corvane's outlives it, and no file asked for
is given up while the target ends.

- The fast failure roads (a dump that cannot be created) end within a
  fraction of a second; a thread still running while the process tore down
  its static storage faulted there, most often in a prefix whose Wine
  server had just started. They run many times, several at once, in a
  private prefix whose server is new, with both images.
- An unhandled exception with several dump kinds (-e): the event is held
  until every kind is written, so every file is whole; Breakpad's stack walk
  reads the crash from each. A first-chance request still lets the target
  go after its first kind."""

import re
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import CORVANE, STAMP, WineProcess, dump_files, text, to_windows_path
from test_breakpad import RAISED, ChainTarget
from test_crash_site import CORVANE32, BreakpadView, run_crash, target_report, thread_id_at

CORVANE_BY_BITS = {64: CORVANE, 32: CORVANE32}
IDLE_BY_BITS = {64: CORVANE.parent / "targets" / "idle_target.exe",
                32: CORVANE32.parent / "targets" / "idle_target.exe"}
CRASH_TEXT = re.compile(r"Unhandled (page fault|exception)|page fault on|Backtrace:", re.IGNORECASE)

# road -> (dump argument, the error text and the mask line that follow
# "Error creating dump file:")
ROADS = {
    "missing folder": (r"C:\nonexistent\folder",
                       r"Path not found\. \(0x80070003, -2147024893\)\nC:\\nonexistent\\folder\*"),
    "invalid name": ("|", r"Invalid name\. \(0x8007007B, -2147024773\)\n.*\\\|\*"),
    "device name": (r"\\.\nul", r"File not found\. \(0x80070002, -2147024894\)\n\\\\\.\\nul\*"),
}
REPEATS = 6  # per road and image


def test_fast_failure_roads_end_without_a_fault(wine, private_prefix):
    env = {"WINEPREFIX": private_prefix}
    targets = {bits: wine.target("idle_target", env=env, exe=IDLE_BY_BITS[bits]) for bits in (64, 32)}
    cases = [(bits, road) for _ in range(REPEATS) for bits in (64, 32) for road in ROADS]

    def one(case):
        bits, road = case
        p = WineProcess(CORVANE_BY_BITS[bits], [str(targets[bits].pid), ROADS[road][0]], env=env)
        try:
            code = p.wait(timeout=90)
            return case, code, text(p), p.stderr
        finally:
            p.cleanup()

    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(one, cases))
    for (bits, road), code, out, err in results:
        assert not CRASH_TEXT.search(err + out), (bits, road, out, err)
        assert code == 0, (bits, road, code, out, err)
        assert re.fullmatch(r"Error creating dump file:\n" + ROADS[road][1] + "\n"
                            + STAMP + r"Dump count not reached\.\n\n", out), (bits, road, out)
    for t in targets.values():
        assert t.running()


HELD_UNTIL_EVERY_FILE = re.compile(r"\d+\.\d{3} seconds so far, stopped in its debug event since it arrived, "
                                   r"until every file of this dump is written")


@pytest.mark.parametrize("bits", [64, 32])
@pytest.mark.parametrize("kinds", [["-mm", "-ma"], ["-mm", "-mp", "-ma"]], ids=["two kinds", "three kinds"])
def test_unhandled_crash_keeps_every_kind(wine, tmp_path, bits, kinds):
    target, result, dumps = run_crash(wine, tmp_path, bits, ["exe-write"], "-e", *kinds)
    out = text(result)
    seen = target_report(target.stdout)
    assert result.returncode == 1, out  # one dump, every kind of it
    assert "error" not in out.lower(), out
    assert len(dumps) == len(kinds), (dumps, out)
    assert len(re.findall(STAMP + r"Dump 1 complete: ", out)) == len(kinds), out
    # Every file's hold line says the target stays stopped until the last.
    held = re.findall(STAMP + r"Dump 1 held: (.*)\n", out)
    assert len(held) == len(kinds) and all(HELD_UNTIL_EVERY_FILE.fullmatch(h) for h in held), held
    # The crash was passed on once the dump was whole: the target ended by it.
    assert "unhandled" in target.stdout and target.popen.returncode == 3, target.stdout

    for dump in dumps:
        bp = BreakpadView(dump)
        assert bp.reason == "EXCEPTION_ACCESS_VIOLATION_WRITE", (dump.name, bp.reason)
        assert bp.address == 0, dump.name
        assert thread_id_at(dump, bp.thread_index) == seen["fault thread"], dump.name
        if not dump.name.endswith("_Full.dmp"):
            # Breakpad walks whole stacks in Mini dumps only (see breakpad.py).
            assert bp.frame0 is not None and bp.frame0[0].lower() == "crash_site.exe", (dump.name, bp.frame0)


def test_first_chance_request_lets_the_target_go_after_its_first_kind(wine, tmp_path):
    # call_chain raises one first-chance exception that its own handler
    # takes, and lives on: its event is let go once the first file is written.
    target = ChainTarget(wine, 64, RAISED)
    folder = tmp_path / "dumps"
    folder.mkdir()
    result = wine.run("-e", "1", "-mm", "-ma", "-n", "1", str(target.pid), to_windows_path(folder))
    out = text(result)
    assert result.returncode == 1 and len(dump_files(folder)) == 2, out
    held = re.findall(STAMP + r"Dump 1 held: (.*)\n", out)
    assert len(held) == 2, out
    assert re.fullmatch(r"\d+\.\d{3} seconds, stopped in its debug event since it arrived; it goes on now",
                        held[0]), held
    assert held[1].startswith("at most ") and "live process" in held[1], held
