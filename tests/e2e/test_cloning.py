"""Dumps of a clone (-r) end to end, and the line that says how long each dump
held the target.

Wine has neither process snapshots nor process reflection, so the shipped
corvane.exe refuses -r there. The other tests run a test build of corvane.exe
(fakes/clone/corvane.exe: the same sources plus stand-ins for the two
platform calls, chosen by CORVANE_FAKE_CLONE): its snapshot is a second handle
to the target process, its reflection clone a copy of the target's image
started suspended. Everything else is real: Wine's MiniDumpWriteDump writes
every file, lldb reads them back, and the stand-ins log each call (and how
every clone ended) to CORVANE_FAKE_CLONE_LOG."""

import re
import struct

from conftest import BUILD, STAMP, dump_files, exit_code, text, to_windows_path
from dumpcheck import Minidump, lldb_read

CLONE_BUILD = BUILD / "fakes" / "clone" / "corvane.exe"
TICKER = BUILD / "bench" / "bench_ticker.exe"
STREAM_MISC_INFO = 15
STILL_ACTIVE = 259

HELD = re.compile(STAMP + r"Dump (\d+) held: (.*)\n")


def clone_env(mode, log):
    return {"CORVANE_FAKE_CLONE": mode, "CORVANE_FAKE_CLONE_LOG": to_windows_path(log)}


def log_lines(log):
    return log.read_text().splitlines() if log.exists() else []


def process_id(dump: Minidump):
    """The process id of the misc-info stream."""
    raw = dump.stream(STREAM_MISC_INFO)
    assert raw is not None and len(raw) >= 12, "no misc-info stream"
    _size, flags, pid = struct.unpack_from("<III", raw, 0)
    assert flags & 1, "misc-info without a process id"
    return pid


def complete_then_held(out):
    """Every completion line is followed at once by its hold line; the hold
    texts in order."""
    lines = out.splitlines()
    held = []
    for i, line in enumerate(lines):
        if re.search(r"Dump \d+ complete: ", line):
            assert i + 1 < len(lines), out
            m = HELD.match(lines[i + 1] + "\n")
            assert m, f"no hold line after {line!r}:\n{out}"
            held.append(m.group(2))
    assert held, out
    return held


def assert_readable(path, pid=None):
    view = lldb_read(path)
    assert view.valid and view.threads, path
    if pid is not None:
        assert process_id(Minidump(path)) == pid, path


def test_shipped_build_refuses_cloning_on_wine(wine, tmp_path):
    # Wine reports Windows 7 but lacks both cloning interfaces: the refusal
    # names them (not the version), and nothing is dumped.
    t = wine.target("idle_target")
    result = wine.run("-r", "-ma", str(t.pid), to_windows_path(tmp_path))
    assert exit_code(result.returncode) == 255, result
    assert ("Process cloning (-r) is not available: this system has neither process snapshots "
            "(PssCaptureSnapshot in kernel32.dll) nor process reflection (RtlCreateProcessReflection in "
            "ntdll.dll).\n") in text(result), result
    assert "Windows 7" not in text(result), result
    assert dump_files(tmp_path) == []


def test_snapshot_one_capture_for_every_kind(wine, tmp_path):
    log = tmp_path / "clone.log"
    t = wine.target("idle_target")
    result = wine.run("-r", "-mm", "-ma", str(t.pid), to_windows_path(tmp_path), exe=CLONE_BUILD,
                      env=clone_env("pss", log))
    out = text(result)
    assert exit_code(result.returncode) == 1, result

    calls = log_lines(log)
    captures = [line for line in calls if line.startswith("capture ")]
    assert len(captures) == 1, calls
    assert captures[0].startswith(f"capture {t.pid} flags AC0003FD context 0010001F handle "), calls
    handle = captures[0].split()[-1]
    assert f"free {handle}" in calls and calls.index(f"free {handle}") > calls.index(captures[0]), calls
    assert not [line for line in calls if line.startswith(("not-freed", "free-unknown"))], calls

    names = dump_files(tmp_path)
    assert len(names) == 2 and names[0].endswith("_Full.dmp") and names[1].endswith("_Mini.dmp"), names
    for name in names:
        assert_readable(tmp_path / name, t.pid)
        assert Minidump(tmp_path / name).comment().endswith("\n*** via Process Snapshot"), name
    held = complete_then_held(out)
    assert len(held) == 2, out
    for line in held:
        assert re.fullmatch(r"at most \d+\.\d{3} seconds, for the snapshot capture; "
                            r"this file was read from the snapshot", line), line


def test_snapshot_failed_capture_fails_every_kind(wine, tmp_path):
    log = tmp_path / "clone.log"
    t = wine.target("idle_target")
    result = wine.run("-r", "-mm", "-ma", str(t.pid), to_windows_path(tmp_path), exe=CLONE_BUILD,
                      env=clone_env("pss-fail", log))
    out = text(result)
    assert log_lines(log) == [f"capture-failed {t.pid}"]
    assert len(re.findall(r"Dump 1 error: Error writing dump file: 0x", out)) == 2, out
    assert "complete" not in out and "held" not in out and "no longer running" not in out, out
    assert dump_files(tmp_path) == []
    assert t.running()


def test_avoid_outage_drops_triggers_while_a_snapshot_dump_is_written(wine, tmp_path):
    # A Full dump of a 64 MB target takes Wine's library several seconds: the
    # timed trigger comes back after one second, finds the one slot taken
    # and is dropped at once, until three dumps are written.
    log = tmp_path / "clone.log"
    t = wine.target("idle_target", "--commit-mb", "64")
    result = wine.run("-r", "-a", "-ma", "-n", "3", "-s", "1", str(t.pid), to_windows_path(tmp_path),
                      exe=CLONE_BUILD, env=clone_env("pss", log), timeout=240)
    out = text(result)
    assert exit_code(result.returncode) == 3, result
    summary = result.output.replace("\r\n", "\n")
    assert re.search(r"Cloning type:\s+PSS\n", summary) and re.search(r"Avoid outage:\s+Enabled\n", summary), result
    assert re.search(STAMP + r"Timed avoided: Already at concurrent limit: 1\n", out), out
    assert len(dump_files(tmp_path)) == 3
    calls = log_lines(log)
    assert len([c for c in calls if c.startswith("capture ")]) == 3, calls
    assert len([c for c in calls if c.startswith("free ")]) == 3, calls
    for name in dump_files(tmp_path):
        assert_readable(tmp_path / name, t.pid)


def test_concurrency_limit_keeps_one_snapshot_per_request(wine, tmp_path):
    # -r 2: two requests may write at once, each from a snapshot of its own.
    log = tmp_path / "clone.log"
    t = wine.target("idle_target", "--commit-mb", "64")
    result = wine.run("-r", "2", "-cp", "2", "-ma", "-n", "3", "-s", "1", str(t.pid), to_windows_path(tmp_path),
                      exe=CLONE_BUILD, env=clone_env("pss", log), timeout=240)
    out = text(result)
    assert exit_code(result.returncode) == 3, result
    assert re.search(r"Concurrent limit:\s+2\n", result.output.replace("\r\n", "\n")), result
    assert "avoided" not in out and "skipping" not in out, out
    calls = log_lines(log)
    handles = [c.split()[-1] for c in calls if c.startswith("capture ")]
    assert len(handles) == 3, calls
    # Every snapshot freed exactly once; two were alive at the same time.
    assert sorted(c.split()[-1] for c in calls if c.startswith("free ")) == sorted(handles), calls
    alive, most = 0, 0
    for c in calls:
        alive += c.startswith("capture ") - c.startswith("free ")
        most = max(most, alive)
    assert most == 2, calls
    names = dump_files(tmp_path)
    assert len(names) == 3, names
    for name in names:
        assert_readable(tmp_path / name, t.pid)


def test_reflection_two_files_per_kind_and_every_clone_ended(wine, tmp_path):
    log = tmp_path / "clone.log"
    t = wine.target("idle_target")
    result = wine.run("-r", "-mm", "-ma", str(t.pid), to_windows_path(tmp_path), exe=CLONE_BUILD,
                      env=clone_env("reflection", log))
    out = text(result)
    assert exit_code(result.returncode) == 1, result

    calls = log_lines(log)
    clones = [int(c.split()[-1]) for c in calls if c.startswith(f"reflect {t.pid} flags 2 clone ")]
    assert len(clones) == 2, calls
    # Terminated by corvane with exit code 0, not left to the stand-in's end.
    for pid in clones:
        assert f"clone {pid} exit 0" in calls, calls
    assert t.running()

    names = dump_files(tmp_path)
    stems = sorted({n.split("_")[-1].split(".")[0] for n in names})
    assert stems == ["Full", "Mini"], names
    for kind, clone in zip(("Mini", "Full"), clones):
        small = next(tmp_path / n for n in names if n.endswith(f"_{kind}.dmp"))
        copy = next(tmp_path / n for n in names if n.endswith(f"_{kind}.DbgCfg.dmp"))
        # The .dmp: threads of the live target, no module.
        assert_readable(small, t.pid)
        assert Minidump(small).modules() == [], small
        # The .DbgCfg.dmp: the kind's dump of that kind's clone.
        assert process_id(Minidump(copy)) == clone, copy
        assert Minidump(copy).comment().endswith("\n*** via Process Reflection"), copy
    held = complete_then_held(out)
    assert len(held) == 4, out
    for i, line in enumerate(held):
        expected = ("this small dump of the live process" if i % 2 == 0
                    else "the small dump; this file was read from the clone")
        assert re.fullmatch(r"at most \d+\.\d{3} seconds, for the clone creation and " + re.escape(expected),
                            line), line


def test_reflection_failure_fails_the_kind_and_says_so(wine, tmp_path):
    log = tmp_path / "clone.log"
    t = wine.target("idle_target")
    result = wine.run("-r", "-mm", str(t.pid), to_windows_path(tmp_path), exe=CLONE_BUILD,
                      env=clone_env("reflection-fail", log))
    out = text(result)
    assert log_lines(log) == [f"reflect-failed {t.pid}"]
    assert re.search(STAMP + r"Dump 1 error: Error writing dump file: 0xC0000022\n", out), out
    assert "complete" not in out, out
    # The failed dump is gone; the clone file stays, empty.
    names = dump_files(tmp_path)
    assert len(names) == 1 and names[0].endswith(".DbgCfg.dmp"), names


def test_target_runs_on_once_the_snapshot_is_taken(wine, tmp_path):
    # The ticker raises one first-chance exception; corvane holds the event
    # only until the snapshot is taken, so the ticker goes on ("raised")
    # while the Full dump of its 48 MB is still being written.
    log = tmp_path / "clone.log"
    ticker = wine.start("--mb", "48", "--raise-after", "500", exe=TICKER)
    pid = int(ticker.wait_for_output(r"pid (\d+)").group(1))
    ticker.wait_for_output(r"ready")
    run = wine.start("-r", "-e", "1", "-ma", "-n", "1", str(pid), to_windows_path(tmp_path), exe=CLONE_BUILD,
                     env=clone_env("pss", log))
    ticker.wait_for_output(r"raised", timeout=120)
    assert "complete" not in run.stdout, run.stdout
    run.wait(timeout=240)
    out = text(run)
    assert exit_code(run.returncode) == 1, out
    held = complete_then_held(out)
    assert re.fullmatch(r"\d+\.\d{3} seconds, stopped in its debug event from its arrival to its release; "
                        r"this file was read from the snapshot", held[0]), held
    assert_readable(tmp_path / dump_files(tmp_path)[0], pid)
    ticker.kill()


def test_hold_line_of_live_dumps(wine, tmp_path):
    # Without a clone: the immediate dump and a timed trigger read the live
    # target; a dump in a debug event holds it from the event to its release.
    t = wine.target("idle_target")
    for args in (["-mm"], ["-mm", "-n", "2", "-s", "1"]):
        folder = tmp_path / str(len(args))
        folder.mkdir()
        result = wine.run(*args, str(t.pid), to_windows_path(folder))
        for line in complete_then_held(text(result)):
            assert re.fullmatch(r"at most \d+\.\d{3} seconds, while the library read the live process "
                                r"\(stopped only where the library suspends its threads\)", line), line

    raiser = wine.target("exception_raiser", "--wait-debugger", "30000", "first", "E0000001")
    folder = tmp_path / "event"
    folder.mkdir()
    result = wine.run("-e", "1", "-mm", "-ma", "-n", "1", str(raiser.pid), to_windows_path(folder))
    held = complete_then_held(text(result))
    assert len(held) == 2, result
    assert re.fullmatch(r"\d+\.\d{3} seconds, stopped in its debug event since it arrived; it goes on now",
                        held[0]), held
    assert held[1].startswith("at most "), held
