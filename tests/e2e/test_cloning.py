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
import shutil
import struct

import pytest

from conftest import BUILD, FAKE_DBGHELP, NATIVE_FIRST, STAMP, TIMING, dump_files, exit_code, text, to_windows_path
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
    # Three Full dumps of 64 MB can take minutes on a slow day: the target
    # must outlive them.
    t = wine.target("idle_target", "--commit-mb", "64", "--seconds", "900")
    result = wine.run("-r", "-a", "-ma", "-n", "3", "-s", "1", str(t.pid), to_windows_path(tmp_path),
                      exe=CLONE_BUILD, env=clone_env("pss", log), timeout=600)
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
    # Three Full dumps of 64 MB can take minutes on a slow day: the target
    # must outlive them.
    t = wine.target("idle_target", "--commit-mb", "64", "--seconds", "900")
    result = wine.run("-r", "2", "-cp", "2", "-ma", "-n", "3", "-s", "1", str(t.pid), to_windows_path(tmp_path),
                      exe=CLONE_BUILD, env=clone_env("pss", log), timeout=600)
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
    # The failed dump is gone, and the clone file, never written, with it.
    assert dump_files(tmp_path) == []


def slow_clone_rig(tmp_path, ms):
    """The clone build beside the stand-in dbghelp.dll, which waits `ms`
    milliseconds in every call: the program and its environment."""
    folder = tmp_path / "bin"
    folder.mkdir()
    shutil.copy(CLONE_BUILD, folder / "corvane.exe")
    shutil.copy(FAKE_DBGHELP, folder / "dbghelp.dll")
    return folder / "corvane.exe", {"WINEDLLOVERRIDES": NATIVE_FIRST, "CORVANE_FAKE_DBGHELP": f"sleep={ms}"}


def assert_only_written_files(folder, out, kept=()):
    """Every file left (besides `kept`) is one whose write completed: one .dmp
    per small dump and one .DbgCfg.dmp per clone dump that has its
    completion line, none of them empty."""
    names = [n for n in dump_files(folder) if n not in kept]
    assert all((folder / n).stat().st_size > 0 for n in names), names
    held = complete_then_held(out) if "complete: " in out else []
    clones = [h for h in held if h.endswith("this file was read from the clone")]
    assert len([n for n in names if n.endswith(".DbgCfg.dmp")]) == len(clones), (names, out)
    assert len([n for n in names if not n.endswith(".DbgCfg.dmp")]) == len(held) - len(clones), (names, out)


@pytest.mark.parametrize("case, args, dropped", [
    # A timed trigger finds the one slot taken and is dropped at once (-a).
    ("avoided", ["-a", "-mm", "-n", "2", "-s", "1"], r"Timed avoided: Already at concurrent limit: 1\n"),
    # A CPU trigger (below 100 %: every second) waits for the slot longer
    # than a second and is dropped as out of date.
    pytest.param("no longer timely", ["-mm", "-cl", "100", "-s", "1", "-n", "2"],
                 r"CPU skipping: Trigger no longer timely\. Waited \d+\.\d seconds for another dump to complete\.\n",
                 marks=pytest.mark.xdist_group(TIMING)),
])
def test_dropped_reflection_requests_leave_no_clone_file(wine, tmp_path, case, args, dropped):
    # Each dropped request was named, and its files created, before it was dropped.
    exe, env = slow_clone_rig(tmp_path, 2500)
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    t = wine.target("idle_target")
    env.update(clone_env("reflection", tmp_path / "clone.log"))
    result = wine.run("-r", *args, str(t.pid), to_windows_path(dumps), exe=exe, env=env, timeout=120)
    out = text(result)
    assert exit_code(result.returncode) == 2, result
    assert re.search(STAMP + dropped, out), out
    assert_only_written_files(dumps, out)
    assert t.running()


def test_naming_retry_leaves_no_clone_file(wine, tmp_path):
    # The Full name is taken: the first attempt's Mini dump and clone files
    # are given up, and the request writes under the next number.
    t = wine.target("idle_target")
    (tmp_path / "fixed_Full.dmp").write_bytes(b"old")
    result = wine.run("-r", "-mm", "-ma", str(t.pid), to_windows_path(tmp_path / "fixed"), exe=CLONE_BUILD,
                      env=clone_env("reflection", tmp_path / "clone.log"))
    out = text(result)
    assert exit_code(result.returncode) == 1, result
    assert dump_files(tmp_path) == ["fixed-1_Full.DbgCfg.dmp", "fixed-1_Full.dmp", "fixed-1_Mini.DbgCfg.dmp",
                                    "fixed-1_Mini.dmp", "fixed_Full.dmp"]
    assert_only_written_files(tmp_path, out, kept=["fixed_Full.dmp"])


def test_quit_during_a_clone_write_leaves_no_clone_file(wine, tmp_path):
    # Ctrl+C: the stand-in asks whether to cancel and gives up the clone's
    # write; the small dump of the live target was written whole and stays.
    folder = tmp_path / "bin"
    folder.mkdir()
    shutil.copy(CLONE_BUILD, folder / "corvane.exe")
    shutil.copy(FAKE_DBGHELP, folder / "dbghelp.dll")
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    t = wine.target("idle_target")
    env = {"WINEDLLOVERRIDES": NATIVE_FIRST, "CORVANE_FAKE_DBGHELP": "cancel"}
    env.update(clone_env("reflection", tmp_path / "clone.log"))
    run = wine.start("-r", "-mm", str(t.pid), to_windows_path(dumps), exe=folder / "corvane.exe", env=env)
    run.wait_for_output(r"Dump 1 complete: ")
    run.interrupt()
    run.wait(timeout=60)
    out = text(run)
    assert "Error writing dump file: 0x800704C7\n" in out, out
    assert_only_written_files(dumps, out)
    assert [n for n in dump_files(dumps) if n.endswith(".DbgCfg.dmp")] == [], dump_files(dumps)
    assert t.running()


def test_target_ending_during_a_snapshot_write_leaves_a_whole_dump(wine, tmp_path):
    # The file is read from the snapshot, which stays whole whatever the
    # target does after its capture: a target that ends while its snapshot
    # is written still leaves a whole dump, counted and kept. (The stand-in
    # library writes its small dump without reading the process.)
    exe, env = slow_clone_rig(tmp_path, 4000)
    env.update(clone_env("pss", tmp_path / "clone.log"))
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    t = wine.target("idle_target")
    run = wine.start("-r", "-mm", str(t.pid), to_windows_path(dumps), exe=exe, env=env)
    run.wait_for_output(r"Dump 1 initiated: ")
    t.kill()
    run.wait(timeout=60)
    out = text(run)
    assert "ended while the dump was written" not in out, out
    assert re.search(STAMP + r"Dump 1 complete: ", out), out
    assert re.search(STAMP + r"Dump count reached\.\n", out), out
    assert exit_code(run.returncode) == 1, out
    assert len(dump_files(dumps)) == 1, dump_files(dumps)


def test_target_runs_on_once_the_snapshot_is_taken(wine, tmp_path):
    # The ticker raises one first-chance exception; corvane holds the event
    # only until the snapshot is taken, so the ticker goes on ("raised")
    # while the Full dump of its 48 MB is still being written.
    log = tmp_path / "clone.log"
    ticker = wine.target("bench_ticker", "--mb", "48", "--raise-after", "500", exe=TICKER)
    pid = ticker.pid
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


HOLD_MS = 1500


def hold_figure(line):
    m = re.match(r"(?:at most )?(\d+\.\d{3}) seconds, ", line)
    assert m, line
    return float(m.group(1))


@pytest.mark.xdist_group(TIMING)
@pytest.mark.parametrize("road", ["live", "debug event", "snapshot", "reflection"])
def test_hold_figure_covers_a_known_time(wine, tmp_path, slow_dbghelp, road):
    # Known times: the stand-in library waits HOLD_MS in its call (live, and
    # in a debug event), the stand-in capture and clone creation take
    # HOLD_MS (clone roads, with Wine's own library). A hold reported as 0,
    # or as the time of something else, fails here.
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    if road in ("live", "debug event"):
        exe, env = slow_dbghelp.exe, slow_dbghelp.env(HOLD_MS)
    else:
        exe, env = CLONE_BUILD, clone_env("pss" if road == "snapshot" else "reflection", tmp_path / "clone.log")
        env["CORVANE_FAKE_CLONE_DELAY"] = str(HOLD_MS)
    if road == "debug event":
        t = wine.target("exception_raiser", "--wait-debugger", "30000", "first", "E0000001")
        args = ["-e", "1", "-mm", "-n", "1"]
    else:
        t = wine.target("idle_target")
        args = ["-r", "-mm"] if road in ("snapshot", "reflection") else ["-mm"]
    result = wine.run(*args, str(t.pid), to_windows_path(dumps), exe=exe, env=env)
    out = text(result)
    assert exit_code(result.returncode) == 1, result
    held = complete_then_held(out)
    figures = [hold_figure(line) for line in held]
    assert all(f >= HOLD_MS / 1000 for f in figures), held
    if road == "live":
        # At most the span of the call: no more than the completion line's
        # time (rounded to a tenth, counted in clock ticks) and a margin.
        [written] = re.findall(r"Dump 1 complete: \d+ MB written in (\d+\.\d) seconds", out)
        assert figures[0] <= float(written) + 0.2, out
    assert len(held) == (2 if road == "reflection" else 1), held
