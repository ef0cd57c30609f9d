"""Debugger triggers end to end: corvane.exe attaches to exception_raiser.exe
(or starts it with -x) as its native debugger and writes dumps at
exceptions, debug strings, module loads and unloads, thread events and the
process exit, with the exception stream and the trigger message (comment
stream) in each dump. After the run the target, when it is meant to survive,
still runs and is no longer debugged (its own IsDebuggerPresent heartbeat),
and another debugger can attach to it."""

import re
import time
from pathlib import Path

import pytest

from conftest import STAMP, TARGETS, dump_paths, exit_code, text, to_windows_path
from dumpcheck import Minidump, lldb_read


def trigger_message(parsed: Minidump) -> str:
    """The request's trigger message: the second "*** " part of the comment
    (the first is the command line)."""
    comment = parsed.comment()
    assert comment is not None, "comment stream missing"
    m = re.fullmatch(r'\n\*\*\* ".*?"[^\n]*\n(\*\*\* .*)', comment, re.S)
    assert m, repr(comment)
    return m.group(1)


def triggers(folder: Path):
    return [trigger_message(Minidump(p)) for p in dump_paths(folder, in_time_order=True)]


def raiser(wine, *actions, deadline=40000):
    """exception_raiser.exe waiting for a debugger before its actions."""
    t = wine.target("exception_raiser", "--wait-debugger", "30000", "--deadline", str(deadline), *actions)
    t.main_thread = int(t.wait_for_output(r"main thread (\d+)").group(1))
    return t


def assert_free_and_running(target, timeout=20):
    """The target was debugged, keeps running after the run and is no longer
    debugged: a heartbeat reports no debugger."""
    assert "debugger 1" in target.stdout, target.stdout
    deadline = time.time() + timeout
    while time.time() < deadline:
        if "heartbeat debugged=0" in target.stdout:
            break
        assert target.running(), target.stdout
        time.sleep(0.2)
    assert "heartbeat debugged=0" in target.stdout, target.stdout
    assert target.running(), target.stdout


def run(wine, *args, timeout=120):
    return wine.run(*[str(a) for a in args], timeout=timeout)


# --------------------------------------------------------------------------
# Exceptions


def test_unhandled_exception_dump(wine, dumps):
    target = raiser(wine, "first", "c0000005", "cpp", "unhandled", "e0000001")
    result = run(wine, "-e", target.pid, to_windows_path(dumps))
    out = text(result)

    assert result.returncode == 1, result
    # First-chance lines are printed, only the unhandled exception dumps.
    assert re.search(rf"^{STAMP}Exception: C0000005\.ACCESS_VIOLATION\n", out, re.M), out
    assert re.search(rf"^{STAMP}Exception: E06D7363\.\?AVprobe_error@@\n", out, re.M), out
    assert re.search(rf"^{STAMP}Exception: E0000001\n{STAMP}Unhandled: E0000001\n", out, re.M), out
    assert re.search(rf"^{STAMP}Dump count reached\.\n", out, re.M), out

    files = dump_paths(dumps, in_time_order=True)
    assert len(files) == 1, files
    parsed = Minidump(files[0])
    thread_id, code, _address = parsed.exception()
    assert code == 0xE0000001
    assert thread_id == target.main_thread
    assert trigger_message(parsed) == "*** Unhandled exception: E0000001"
    view = lldb_read(files[0])
    assert view.valid
    assert target.main_thread in view.threads, view.threads

    # The target goes on after its unhandled exception, free of the debugger,
    assert_free_and_running(target)
    assert "survived unhandled E0000001" in target.stdout
    # and another debugger can attach to it.
    second = wine.start("-e", str(target.pid), to_windows_path(dumps))
    second.wait_for_output(r"Press Ctrl-C to end monitoring")
    time.sleep(0.5)
    second.interrupt()
    second.wait(timeout=30)
    assert "Error debugging process" not in second.stdout, second.stdout
    assert len(dump_paths(dumps)) == 1
    assert_free_and_running(target)


def test_first_chance_dumps_until_the_first_unhandled(wine, dumps):
    target = raiser(wine, "first", "c0000005", "cpp", "first", "e0000002", "unhandled", "e0000001",
                    "first", "e0000003", "exit", "0")
    result = run(wine, "-e", "1", "-n", "9", target.pid, to_windows_path(dumps))
    out = text(result)

    # The exception that goes unhandled dumps at both of its chances.
    assert result.returncode == 5, result
    assert triggers(dumps) == [
        "*** First chance exception: C0000005.ACCESS_VIOLATION",
        "*** First chance exception: E06D7363.?AVprobe_error@@",
        "*** First chance exception: E0000002",
        "*** First chance exception: E0000001",
        "*** Unhandled exception: E0000001",
    ]
    codes = [Minidump(p).exception()[1] for p in dump_paths(dumps, in_time_order=True)]
    assert codes == [0xC0000005, 0xE06D7363, 0xE0000002, 0xE0000001, 0xE0000001]
    assert all(Minidump(p).exception()[0] == target.main_thread for p in dump_paths(dumps, in_time_order=True))
    # After the unhandled exception first-chance exceptions only print.
    assert re.search(rf"^{STAMP}Exception: E0000003\n", out, re.M), out
    assert "Dump count reached" not in out


@pytest.mark.parametrize("filters, expected", [
    (["-f", "access"], ["C0000005.ACCESS_VIOLATION"]),
    (["-f", "PROBE_ERROR,e0000002"], ["E06D7363.?AVprobe_error@@", "E0000002"]),
    (["-fx", "access"], ["E06D7363.?AVprobe_error@@", "E0000002"]),
    (["-f", "e0*", "-fx", "probe"], ["E0000002"]),
    (["-f", "notfound"], []),
], ids=["include", "include-list", "exclude", "exclude-wins", "none"])
def test_filters_select_first_chance_dumps(wine, dumps, filters, expected):
    target = raiser(wine, "first", "c0000005", "cpp", "first", "e0000002", "exit", "0")
    result = run(wine, "-e", "1", *filters, "-n", "9", target.pid, to_windows_path(dumps))
    out = text(result)

    assert result.returncode == len(expected), result
    assert triggers(dumps) == [f"*** First chance exception: {e}" for e in expected]
    # Every exception is printed whether or not it passes the filters.
    for line in ("C0000005.ACCESS_VIOLATION", r"E06D7363\.\?AVprobe_error@@", "E0000002"):
        assert re.search(rf"^{STAMP}Exception: {line}\n", out, re.M), out


@pytest.mark.parametrize("dash_b", [True, False], ids=["with-b", "without-b"])
def test_breakpoints_count_with_b(wine, dumps, dash_b):
    target = raiser(wine, "first", "80000003", "first", "80000004", "first", "e0000002", "exit", "0")
    args = ["-e", "1"] + (["-b"] if dash_b else []) + ["-f", "e0000002", "-n", "9"]
    result = run(wine, *args, target.pid, to_windows_path(dumps))
    out = text(result)

    # Breakpoints are not filtered; a single step never dumps.
    expected = (["*** First chance exception: 80000003.BREAKPOINT"] if dash_b else []) + \
        ["*** First chance exception: E0000002"]
    assert triggers(dumps) == expected
    assert result.returncode == len(expected), result
    assert re.search(rf"^{STAMP}Exception: 80000003\.BREAKPOINT\n", out, re.M), out
    assert re.search(rf"^{STAMP}Exception: 80000004\.SINGLE_STEP\n", out, re.M), out
    if dash_b:
        assert Minidump(dump_paths(dumps, in_time_order=True)[0]).exception()[1] == 0x80000003
    # The loader's breakpoint of the attach is never printed.
    assert out.count("Exception: 80000003") == 1, out


# --------------------------------------------------------------------------
# Debug strings


def test_debug_strings_echo_and_dump_on_the_filtered(wine, dumps):
    target = raiser(wine, "dbg", "corvane probe A", "dbgw", "other text", "dbgw", "corvane wide B", "exit", "0")
    result = run(wine, "-l", "-f", "corvane", "-n", "9", target.pid, to_windows_path(dumps))
    out = text(result)

    assert result.returncode == 2, result
    for line in ("corvane probe A", "other text", "corvane wide B"):
        assert re.search(rf"^{STAMP}Debug String: \n{line}\n", out, re.M), out
    assert triggers(dumps) == ["*** Debug Output String:\ncorvane probe A",
                               "*** Debug Output String:\ncorvane wide B"]


def test_debug_strings_are_quiet_without_l(wine, dumps):
    target = raiser(wine, "dbg", "hidden ansi text", "dbgw", "hidden wide text", "unhandled", "e0000001")
    result = run(wine, "-e", target.pid, to_windows_path(dumps))
    out = text(result)

    assert result.returncode == 1, result
    assert "hidden" not in out and "Debug String" not in out, out
    assert triggers(dumps) == ["*** Unhandled exception: E0000001"]
    assert_free_and_running(target)


# --------------------------------------------------------------------------
# Modules and threads


@pytest.mark.parametrize("option", ["-ld", "-ud"])
def test_module_event_dumps(wine, dumps, option):
    target = raiser(wine, "load", "unload", "exit", "0")
    result = run(wine, "-e", option, "-f", "probe_dll", "-n", "9", target.pid, to_windows_path(dumps))
    out = text(result)
    base = target.wait_for_output(r"loaded ([0-9a-fA-F]+)").group(1).upper()
    path = to_windows_path(TARGETS / "probe_dll.dll")

    assert result.returncode == 1, result
    # Either option prints both lines; the name at the unload is the base name.
    load = re.search(rf'^{STAMP}DLL Load: Base Address 0x{base}, "(.*)"\n', out, re.M)
    assert load, out
    assert load.group(1).lower() == path.lower()
    assert re.search(rf'^{STAMP}DLL Unload: Base Address 0x{base}, "probe_dll\.dll"\n', out, re.M), out
    assert re.search(rf'^{STAMP}DLL Load: Base Address 0x[0-9A-F]{{16}}, ".*ntdll\.dll"\n', out, re.M | re.I), out

    [message] = triggers(dumps)
    tid = f"0x{target.main_thread:x}"
    if option == "-ld":
        assert message == f'*** Module Load (TID: {tid}, Base: 0x{base}, "{load.group(1)}")\n'
    else:
        assert message == f'*** Module Unload (TID: {tid}, Base: 0x{base}, "probe_dll.dll")\n'
    parsed = Minidump(dump_paths(dumps, in_time_order=True)[0])
    thread_id, code, _ = parsed.exception()
    assert (thread_id, code) == (target.main_thread, 0xCFFFFFFF)


@pytest.mark.parametrize("options", [["-ct"], ["-et"], ["-ct", "-et"]], ids=["ct", "et", "ct-et"])
def test_thread_event_dumps(wine, dumps, options):
    target = raiser(wine, "thread", "5", "exit", "0")
    result = run(wine, "-e", *options, "-n", "9", target.pid, to_windows_path(dumps))
    out = text(result)
    tid = int(target.wait_for_output(r"thread (\d+) exited 5").group(1))

    # Both lines whichever option is given.
    assert re.search(rf"^{STAMP}Thread Create: TID: {tid:4d}\n", out, re.M), out
    assert re.search(rf"^{STAMP}Thread Exit: TID {tid:4d}, Exit Code 0x00000005\n", out, re.M), out

    messages = triggers(dumps)
    create = f"*** Thread Create (New TID: 0x{tid:x})\n"
    exit_ = f"*** Thread Exit (TID: 0x{tid:x},  Exit Code: 0x5)\n"
    assert (create in messages) == ("-ct" in options), messages
    assert (exit_ in messages) == ("-et" in options), messages
    # The attach's own thread comes and goes too; nothing else dumps.
    kinds = {m.split(" (")[0] for m in messages}
    assert kinds == {k for k, o in (("*** Thread Create", "-ct"), ("*** Thread Exit", "-et")) if o in options}, messages
    assert result.returncode == len(messages), result
    parsed = Minidump(dump_paths(dumps, in_time_order=True)[messages.index(create if "-ct" in options else exit_)])
    assert parsed.exception()[:2] == (tid, 0xCFFFFFFF)


# --------------------------------------------------------------------------
# Process exit


@pytest.mark.xfail(reason="Wine 8 delivers the exit event after the process is gone (handle signalled, "
                          "memory unreadable), so no dump of it can be written", strict=False)
def test_termination_dump(wine, dumps):
    target = raiser(wine, "sleep", "300", "exit", "7")
    result = run(wine, "-t", target.pid, to_windows_path(dumps))
    out = text(result)
    assert re.search(rf"^{STAMP}Process Exit: PID {target.pid:4d}, Exit Code 0x00000007\n", out, re.M), out
    assert triggers(dumps) == ["*** Process termination"]
    assert result.returncode == 1, result


def test_termination_grace_period_suppresses_an_early_exit(wine, dumps):
    target = raiser(wine, "exit", "7")
    result = run(wine, "-t", "-tgp", "60000", target.pid, to_windows_path(dumps))
    out = text(result)

    # The run stayed attached until the exit event. (Whether the request is
    # held back or made cannot be seen under Wine, whose exit event comes
    # after the process is gone: the unit tests of the event handling check
    # the grace period with a live process.)
    assert re.search(rf"^{STAMP}Process Exit: PID {target.pid:4d}, Exit Code 0x00000007\n", out, re.M), out
    assert result.returncode == 0, result
    assert dump_paths(dumps) == []
    assert "Dump count not reached" in out, out
    assert target.wait(timeout=15) == 7


def test_unhandled_exception_dumps_with_t_and_clears_the_termination_trigger(wine, dumps):
    target = raiser(wine, "dbg", "quiet string", "unhandled", "e0000004", "exit", "9")
    result = run(wine, "-t", "-n", "5", target.pid, to_windows_path(dumps))
    out = text(result)

    # Any unhandled exception of a debugged target dumps, also with only -t;
    # the exit that follows makes no second dump.
    assert triggers(dumps) == ["*** Unhandled exception: E0000004"]
    assert result.returncode == 1, result
    assert re.search(rf"^{STAMP}Unhandled: E0000004\n", out, re.M), out
    # With only -t the first-chance line and the debug string stay quiet.
    assert not re.search(r"Exception: E0000004", out), out
    assert "quiet string" not in out, out


# --------------------------------------------------------------------------
# Attach failures and launching


def test_second_debugger_is_refused(wine, dumps):
    target = raiser(wine)
    first = wine.start("-e", str(target.pid), to_windows_path(dumps))
    first.wait_for_output(r"Press Ctrl-C to end monitoring")
    second = run(wine, "-e", target.pid, to_windows_path(dumps), timeout=60)
    out = text(second)

    # Wine refuses the second debugger with an access error rather than the
    # "already being debugged" status: the generic branch.
    assert second.returncode == exit_code(-2), second
    assert re.search(r"^Error debugging process:\n.+", out, re.M), out
    assert "The process is already being debugged" not in out
    first.interrupt()
    first.wait(timeout=30)
    assert_free_and_running(target)


def test_launch_dumps_on_its_exception(wine, dumps, tmp_path):
    log = tmp_path / "launched target.log"
    image = to_windows_path(TARGETS / "exception_raiser.exe")
    result = run(wine, "-e", "-x", to_windows_path(dumps), image, "--quiet", "1", "--deadline", "15000",
                 "--log", to_windows_path(log), "first", "c0000005", "unhandled", "e0000003")
    out = text(result)

    assert result.returncode == 1, result
    pid = int(re.search(r"^Process:\s+exception_raiser\.exe \((\d+)\)\n", out, re.M).group(1))
    # The summary comes before anything the target does.
    assert out.index("Press Ctrl-C") < out.index("Exception: C0000005")
    assert re.search(rf"^{STAMP}Exception: C0000005\.ACCESS_VIOLATION\n", out, re.M), out
    assert re.search(rf"^{STAMP}Unhandled: E0000003\n", out, re.M), out
    [dump] = dump_paths(dumps)
    parsed = Minidump(dump)
    assert trigger_message(parsed) == "*** Unhandled exception: E0000003"
    assert parsed.exception()[1] == 0xE0000003

    # The launched target got its arguments (the log path with its blank),
    # was debugged from its start, survives, is detached and ends by itself.
    deadline = time.time() + 30
    while time.time() < deadline and "deadline" not in (log.read_text() if log.exists() else ""):
        time.sleep(0.3)
    logged = log.read_text()
    assert f"pid {pid}\n" in logged, logged
    assert "debugger 1\n" in logged
    assert "survived unhandled E0000003\n" in logged
    assert "heartbeat debugged=0\n" in logged
    assert "deadline\n" in logged, logged


def test_launch_without_debug_triggers_dumps_and_detaches_at_once(wine, dumps, tmp_path):
    log = tmp_path / "target.log"
    image = to_windows_path(TARGETS / "exception_raiser.exe")
    result = run(wine, "-x", to_windows_path(dumps), image, "--quiet", "1", "--deadline", "8000",
                 "--log", to_windows_path(log))

    # No debug trigger: the one immediate dump, of the launched image, of a
    # target that is not debugged once it runs, and that goes on to its own
    # end after the run.
    assert result.returncode == 1, result
    assert re.search(rf"^{STAMP}Dump count reached\.\n", text(result), re.M), result
    [dump] = dump_paths(dumps)
    assert dump.name.startswith("exception_raiser.exe_"), dump.name
    modules = [name.lower() for _, _, name in Minidump(dump).modules()]
    assert any(name.endswith("\\exception_raiser.exe") for name in modules), modules
    deadline = time.time() + 30
    while time.time() < deadline and "deadline" not in (log.read_text() if log.exists() else ""):
        time.sleep(0.3)
    logged = log.read_text()
    assert "debugger 0\n" in logged, logged
    assert "heartbeat debugged=0\n" in logged and "heartbeat debugged=1" not in logged, logged
    assert "deadline\n" in logged, logged


def test_launch_failure_is_reported(wine, dumps):
    missing = "Z:\\no\\such\\folder\\missing_image.exe"
    result = run(wine, "-e", "-x", to_windows_path(dumps), missing, "arg")
    out = text(result)

    assert result.returncode == exit_code(-2), result
    assert re.search(rf"^Error launching {re.escape(missing)}:\n.+", out, re.M), out
    assert "Store" not in out
    assert dump_paths(dumps) == []
