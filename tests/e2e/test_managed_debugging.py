"""Managed (.NET) debugging end to end, through stand-ins: exception_raiser
loads a stand-in runtime named coreclr.dll or clr.dll (tests/fakes/runtime),
so the debugger's runtime detection fires for real; corvane.exe then loads
a stand-in shim - dbgshim.dll found through the DbgPackShimPath value of a
private prefix's registry, or MSCorEE.dll beside a copy of corvane.exe with
the native-first override - which hands out a stand-in ICorDebug
(tests/fakes/cordebug). That stand-in delivers the managed events the
target raises on cue, with the real context of the raising thread, and
writes every call it gets to a log, which shows the continues, the detach
and the clean-up order. Dumps are written by Wine's real MiniDumpWriteDump."""

import re
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, CORVANE, STAMP, WINEPREFIX, dump_paths, reg, text, to_windows_path, wine_env
from dumpcheck import STREAM_EXCEPTION, Minidump, lldb_read
from test_debugger_triggers import assert_free_and_running, trigger_message, triggers

DESKTOP_OVERRIDES = "mscoree=n,b;mshtml=;winemenubuilder.exe=d"
SHIM = BUILD / "fakes" / "dbgshim" / "dbgshim.dll"
MSCOREE = BUILD / "fakes" / "mscoree" / "MSCorEE.dll"
FRAMEWORK_KEY = r"HKLM\SOFTWARE\Microsoft\.NETFramework"
SHARED_HOST_KEY = r"HKLM\SOFTWARE\dotnet\Setup\InstalledVersions\x64\sharedhost"
VERSION_LINE = {"coreclr": "CoreCLR Version: v8.0.0-standin\n\n", "clr": "CLR Version: v4.0.30319\n\n"}


@pytest.fixture(scope="module")
def shim_prefix(private_prefix):
    """A private prefix whose registry points DbgPackShimPath at the
    stand-in dbgshim.dll. Its server stays up for the module (the prefix
    fixture ends it), so no program of the module starts a server that
    reads the registry file while the last one is still saving it."""
    subprocess.run(["wineserver", "-p"], env=wine_env({"WINEPREFIX": private_prefix}), check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    reg(private_prefix, "add", FRAMEWORK_KEY, "/v", "DbgPackShimPath", "/t", "REG_SZ",
        "/d", to_windows_path(SHIM), "/f", "/reg:64")
    return private_prefix


@pytest.fixture
def managed(wine, shim_prefix, tmp_path):
    """Runs one road: target(runtime, *actions) starts exception_raiser with
    the runtime loaded, corvane(runtime, *args, cues=...) runs corvane.exe
    against it; log() is the stand-in's call log."""
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    log = tmp_path / "cordebug.log"
    desktop = tmp_path / "desktop"
    desktop.mkdir()
    shutil.copy(CORVANE, desktop / "corvane.exe")
    shutil.copy(MSCOREE, desktop / "MSCorEE.dll")

    class Road:
        folder = dumps

        def target(self, runtime, *actions, deadline=40000, prefix=shim_prefix, managed=True):
            """With `managed` the target's actions wait for the managed
            debugger (and then a little for the native one to come back
            after a retry); else it gives the set-up a pause."""
            env = {"WINEPREFIX": prefix}
            settle = ["mwait", "30000", "sleep", "500"] if managed else ["sleep", "1500"]
            t = wine.target("exception_raiser", "--wait-debugger", "30000", "--deadline", str(deadline),
                            "runtime", f"{runtime}.dll", *settle, *actions, env=env)
            t.main_thread = int(t.wait_for_output(r"main thread (\d+)").group(1))
            return t

        def corvane(self, runtime, *args, cues="", prefix=shim_prefix, timeout=120):
            env = {"WINEPREFIX": prefix, "CORVANE_FAKE_CORDEBUG_LOG": to_windows_path(log),
                   "CORVANE_FAKE_CORDEBUG": cues}
            exe = CORVANE
            if runtime == "clr":
                env["WINEDLLOVERRIDES"] = DESKTOP_OVERRIDES
                exe = desktop / "corvane.exe"
            return wine.run(*[str(a) for a in args], to_windows_path(dumps), env=env, exe=exe, timeout=timeout)

        def log(self):
            # The stand-in's delivery thread notes its own end whenever it
            # gets there, which may fall between any two of Corvane's calls;
            # the tests read the order of those calls, so the note is left out.
            lines = log.read_text().splitlines(keepends=True) if log.exists() else []
            return "".join(line for line in lines if line != "delivery ends\n")

    return Road()


def context_of(path):
    """(rip, rsp) of the context in the dump's exception stream."""
    parsed = Minidump(path)
    raw = parsed.stream(STREAM_EXCEPTION)
    size, rva = struct.unpack_from("<II", raw, 160)
    assert size >= 0x100, size
    rsp, = struct.unpack_from("<Q", parsed.data, rva + 0x98)
    rip, = struct.unpack_from("<Q", parsed.data, rva + 0xF8)
    return rip, rsp


def logged_contexts(log):
    """The contexts the stand-in's register set handed out, in order."""
    return [(int(tid), int(rip, 16), int(rsp, 16))
            for tid, rip, rsp in re.findall(r"context tid=(\d+) flags=10001f rip=([0-9a-f]+) rsp=([0-9a-f]+)", log)]


def assert_every_callback_continued(log):
    assert "callback" in log, log
    assert "NOT CONTINUED" not in log and "Continue while running" not in log, log


# --------------------------------------------------------------------------
# Exceptions


@pytest.mark.parametrize("runtime, cues", [
    ("coreclr", ""),
    # The meta-host lists the runtime only at its third enumeration, and the
    # runtime refuses the managed attach while the native debugger is there.
    ("clr", "enum-late=2,attach-native=8013132E"),
])
def test_first_chance_managed_exceptions_dump_with_the_thread_context(managed, runtime, cues):
    target = managed.target(runtime, "mthrow", "System.InvalidOperationException", "Bad state",
                            "mthrow", "System.ArgumentException", "-",
                            "first", "c0000005",
                            "munhandled", "System.NullReferenceException", "Object gone")
    result = managed.corvane(runtime, "-e", "1", "-n", "5", target.pid, cues=cues)
    out = text(result)
    log = managed.log()

    assert result.returncode == 5, result
    assert VERSION_LINE[runtime] in out, out
    assert re.search(rf'^{STAMP}Exception: E0434F4D\.System\.InvalidOperationException \("Bad state"\)\n', out, re.M), out
    assert re.search(rf"^{STAMP}Exception: E0434F4D\.System\.ArgumentException\n", out, re.M), out
    # The native exception of a managed throw is the managed callbacks' to report.
    assert "E0434F4D.COM\n" not in out.replace("Unhandled: E0434F4D.COM\n", ""), out
    # After the managed attach native events still arrive (also after a
    # native detach for the retry).
    assert re.search(rf"^{STAMP}Exception: C0000005\.ACCESS_VIOLATION\n", out, re.M), out
    # An unhandled managed exception dumps at its first chance and, natively, at its second.
    assert re.search(rf"^{STAMP}Unhandled: E0434F4D\.COM\n", out, re.M), out
    assert triggers(managed.folder) == [
        "*** First chance exception: E0434F4DSystem.InvalidOperationException",
        "*** First chance exception: E0434F4DSystem.ArgumentException",
        "*** First chance exception: C0000005.ACCESS_VIOLATION",
        "*** First chance exception: E0434F4DSystem.NullReferenceException",
        "*** Unhandled exception: E0434F4D.COM",
    ]

    # The managed dumps carry the context the callback read for the raising thread.
    files = dump_paths(managed.folder, in_time_order=True)
    contexts = logged_contexts(log)
    assert len(contexts) == 3, log
    for path, (tid, rip, rsp) in zip([files[0], files[1], files[3]], contexts):
        thread_id, code, address = Minidump(path).exception()
        assert (thread_id, code) == (target.main_thread, 0xE0434F4D)
        assert tid == target.main_thread
        assert context_of(path) == (rip, rsp)
        assert address == rip
    view = lldb_read(files[0])
    assert view.valid
    assert target.main_thread in view.threads, view.threads

    # Each dump names its crash site once: a managed one by its type and
    # message, at the raising thread's instruction in the module that holds
    # it (by module and offset, or by the function its symbols name there).
    sites = re.findall(rf"^{STAMP}Dump (\d) exception: (\S+(?: \(\"[^\"]*\"\))?) at ([^ +!]+)(!\S+)?\+0x([0-9a-f]+) "
                       rf"(?:\((?:export|\S+:\d+)\) )?\(thread 0x([0-9a-f]+)\)$", out, re.M)
    assert [(n, what) for n, what, *_ in sites] == [
        ("1", 'E0434F4D.System.InvalidOperationException ("Bad state")'),
        ("2", "E0434F4D.System.ArgumentException"),
        ("3", "C0000005.ACCESS_VIOLATION"),
        ("4", 'E0434F4D.System.NullReferenceException ("Object gone")'),
        ("5", "E0434F4D.COM"),
    ], out
    for path, (_, _, module, function, offset, thread) in zip(files, sites):
        _thread_id, _code, address = Minidump(path).exception()
        holders = [(base, name) for base, size, name in Minidump(path).modules() if base <= address < base + size]
        assert len(holders) == 1, (hex(address), Minidump(path).modules())
        base, name = holders[0]
        assert module.lower() == re.split(r"[\\/]", name)[-1].lower()
        # A function's displacement reaches back no further than the module's start.
        assert int(offset, 16) == address - base if not function else int(offset, 16) <= address - base
        assert int(thread, 16) == target.main_thread

    assert_every_callback_continued(log)
    if runtime == "clr":
        assert log.count("DebugActiveProcess pid=") == 2, log
        assert "-> 8013132e" in log, log
    # The dump limit ends the run: managed stop and detach, clean-up in order.
    assert re.search(r"Stop\n(.*\n)*Detach stops=[12]\n(.*\n)*SetUnmanagedHandler null\nSetManagedHandler null\n", log), log
    assert "Terminate" not in log, log
    assert_free_and_running(target)


def test_the_detach_lets_the_native_side_go_before_the_managed_stop(managed):
    """The dump limit ends the run while the callback of the managed
    exception still holds the target; once let go, the target's next step is
    a native event (a debug string) that nobody waits for any more, and it
    holds every thread of the target. Stop needs the target's runtime to
    run: the native debugger must let go first."""
    target = managed.target("coreclr", "mthrow", "System.InvalidOperationException", "Bad state",
                            "dbg", "after the throw")
    result = managed.corvane("coreclr", "-e", "1", "-n", "1", target.pid, timeout=60)
    log = managed.log()

    assert result.returncode == 1, result
    assert "did not answer" not in log, log
    assert re.search(r"callback Exception2 first-chance -> 00000000 continued\n(.*\n)*Stop\nDetach stops=1\n"
                     r"SetUnmanagedHandler null\nSetManagedHandler null\n", log), log
    # The debug string reached the target's debugger or nobody, never a
    # debugger that no longer waited for it.
    assert_every_callback_continued(log)
    assert_free_and_running(target)


@pytest.mark.parametrize("filters, expected", [
    (["-f", "InvalidOperation"], ["E0434F4DSystem.InvalidOperationException"]),
    (["-f", "Bad state"], ["E0434F4DSystem.InvalidOperationException"]),
    (["-fx", "InvalidOperation"], ["E0434F4DSystem.ArgumentException"]),
], ids=["include-type", "include-message", "exclude"])
def test_filters_select_managed_exceptions(managed, filters, expected):
    target = managed.target("coreclr", "mthrow", "System.InvalidOperationException", "Bad state",
                            "mthrow", "System.ArgumentException", "-", "exit", "0")
    result = managed.corvane("coreclr", "-e", "1", *filters, "-n", "5", target.pid)
    out = text(result)

    assert result.returncode == len(expected), result
    # Every managed exception prints; only those that pass dump.
    assert "Exception: E0434F4D.System.InvalidOperationException" in out, out
    assert "Exception: E0434F4D.System.ArgumentException" in out, out
    assert triggers(managed.folder) == [f"*** First chance exception: {name}" for name in expected]


def test_plain_e_stays_native_and_dumps_only_the_unhandled(managed):
    target = managed.target("coreclr", "mthrow", "System.InvalidOperationException", "Bad state",
                            "munhandled", "System.NullReferenceException", "Object gone", managed=False)
    result = managed.corvane("coreclr", "-e", target.pid)
    out = text(result)

    assert result.returncode == 1, result
    assert "CoreCLR Version" not in out, out
    assert managed.log() == "", managed.log()
    assert re.search(rf"^{STAMP}Exception: E0434F4D\.COM\n", out, re.M), out
    assert re.search(rf"^{STAMP}Unhandled: E0434F4D\.COM\n", out, re.M), out
    assert triggers(managed.folder) == ["*** Unhandled exception: E0434F4D.COM"]
    assert_free_and_running(target)


# --------------------------------------------------------------------------
# Breaks, log messages, the process exit


def test_break_and_log_message_dump(managed):
    target = managed.target("coreclr", "mthrow", "System.InvalidOperationException", "Bad state",
                            "mbreak", "mlog", "managed note")
    # -b dumps the break unfiltered; the filter lets the log message through
    # and holds the exception back.
    result = managed.corvane("coreclr", "-e", "1", "-b", "-l", "-f", "note", "-n", "2", target.pid)
    out = text(result)
    log = managed.log()

    assert result.returncode == 2, result
    assert re.search(rf"^{STAMP}Break: E0434F4D\.BREAKPOINT\n", out, re.M), out
    assert re.search(rf"^{STAMP}Debug String: \nmanaged note\n", out, re.M), out
    assert triggers(managed.folder) == ["*** First chance exception: E0434F4D.BREAKPOINT",
                                        "*** Debug Output String:\nmanaged note"]
    # The break dump is taken while the process is stopped, with the thread's context.
    first = dump_paths(managed.folder, in_time_order=True)[0]
    (tid, rip, rsp), = logged_contexts(log)
    assert Minidump(first).exception()[:2] == (target.main_thread, 0xE0434F4D)
    assert context_of(first) == (rip, rsp)
    assert re.search(r"Stop\ncallback Break -> 00000000 continued\n", log), log
    assert_every_callback_continued(log)
    assert_free_and_running(target)


def test_log_messages_alone_and_the_process_exit_ends_the_run(managed):
    target = managed.target("coreclr", "mthrow", "System.InvalidOperationException", "Bad state",
                            "mbreak", "mlog", "managed note", "exit", "7")
    result = managed.corvane("coreclr", "-l", "-n", "5", target.pid)
    out = text(result)
    log = managed.log()

    # Without -e the exception and break lines stay off the console and nothing dumps for them.
    assert result.returncode == 1, result
    assert VERSION_LINE["coreclr"] in out, out
    assert "Exception:" not in out and "Break:" not in out, out
    assert re.search(rf"^{STAMP}Debug String: \nmanaged note\n", out, re.M), out
    assert triggers(managed.folder) == ["*** Debug Output String:\nmanaged note"]
    # The process exit ends the run: no detach, the interface is terminated after the clean-up.
    assert re.search(rf"^{STAMP}Process Exit: PID +{target.pid}, Exit Code 0x00000007\n", out, re.M), out
    assert re.search(rf"^{STAMP}Dump count not reached\.\n", out, re.M), out
    assert "callback ExitProcess -> " in log, log
    assert "Detach" not in log, log
    assert re.search(r"SetUnmanagedHandler null\nSetManagedHandler null\n(.*\n)*Terminate\n", log), log


def test_shared_host_version_is_shown(managed, shim_prefix):
    reg(shim_prefix, "add", SHARED_HOST_KEY, "/v", "Version", "/t", "REG_SZ", "/d", "6.0.36", "/f", "/reg:64")
    try:
        target = managed.target("coreclr", "mlog", "managed note")
        result = managed.corvane("coreclr", "-l", "-n", "1", target.pid)
    finally:
        reg(shim_prefix, "delete", SHARED_HOST_KEY, "/f", "/reg:64")
    assert "\nCoreCLR Version: v6.0.36\n\n" in text(result), (managed.log(), text(target), text(result))
    assert result.returncode == 1, result


def test_shim_from_the_shared_framework_folder_of_the_shared_host(managed, shim_prefix):
    """Without DbgPackShimPath the shim is taken from the installed shared
    host's framework folder, and that host's version is the one shown."""
    folder = (Path(shim_prefix) / "drive_c" / "Program Files" / "dotnet" / "shared" / "Microsoft.NETCore.App"
              / "7.0.5")
    folder.mkdir(parents=True)
    shutil.copy(SHIM, folder / "dbgshim.dll")
    reg(shim_prefix, "delete", FRAMEWORK_KEY, "/v", "DbgPackShimPath", "/f", "/reg:64")
    reg(shim_prefix, "add", SHARED_HOST_KEY, "/v", "Version", "/t", "REG_SZ", "/d", "7.0.5", "/f", "/reg:64")
    try:
        target = managed.target("coreclr", "mlog", "managed note")
        result = managed.corvane("coreclr", "-l", "-n", "1", target.pid)
    finally:
        reg(shim_prefix, "delete", SHARED_HOST_KEY, "/f", "/reg:64")
        reg(shim_prefix, "add", FRAMEWORK_KEY, "/v", "DbgPackShimPath", "/t", "REG_SZ",
            "/d", to_windows_path(SHIM), "/f", "/reg:64")
        shutil.rmtree(folder.parent.parent.parent, ignore_errors=True)
    assert "\nCoreCLR Version: v7.0.5\n\n" in text(result), (managed.log(), text(result))
    assert result.returncode == 1, result


def test_desktop_shim_without_meta_host_uses_the_version_of_the_process(managed):
    target = managed.target("clr", "mlog", "managed note")
    result = managed.corvane("clr", "-l", "-n", "1", target.pid, cues="no-metahost")
    log = managed.log()
    assert VERSION_LINE["clr"] in text(result), (log, text(target))
    assert result.returncode == 1, result
    assert "CLRCreateInstance\nGetVersionFromProcess\nCreateDebuggingInterfaceFromVersion 3 v4.0.30319\n" in log, log


# --------------------------------------------------------------------------
# Failure roads: the run goes on natively


@pytest.mark.parametrize("runtime, args, cues, lines", [
    ("coreclr", [], "attach=8013134B", r"CLR Error: Incompatible Protocol\nError 0x8013134B \(-2146233525\)\n"),
    ("coreclr", [], "attach=80004005", r"CLR Error\n.* \(0x80004005, -2147467259\)\n"),
    # Refused also after the native debugger stepped aside: reported once,
    # the native debugger comes back and the set-up is not tried again.
    ("clr", [], "attach=8013132E", r"CLR Error\nError 0x8013132E \(-2146233554\)\n"),
    ("coreclr", [], "initialize=80004005", None),
    ("coreclr", [], "managed-handler=80004005", None),
    ("clr", [], "unmanaged-handler=80004005", None),
    ("coreclr", [], "no-interface", None),
    ("coreclr", ["-g"], "", None),
], ids=["incompatible-protocol", "attach-error", "attach-refused-twice", "initialize", "managed-handler",
        "unmanaged-handler", "no-interface", "native-only"])
def test_failed_setup_goes_on_natively(managed, runtime, args, cues, lines):
    target = managed.target(runtime, "mthrow", "System.InvalidOperationException", "Bad state",
                            "first", "c0000005", "exit", "0", managed=False)
    result = managed.corvane(runtime, "-e", "1", "-n", "5", *args, target.pid, cues=cues)
    out = text(result)
    log = managed.log()

    assert "Version: v" not in out, out
    if lines:
        assert len(re.findall(rf"^{lines}", out, re.M)) == 1, out
        assert "SetUnmanagedHandler null\nSetManagedHandler null\nICorDebug released\n" in log, log
    else:
        assert "CLR Error" not in out, out
    if "-g" in args:
        assert log == "", log
    # Native debugging goes on: the managed throw is a native exception now.
    assert re.search(rf"^{STAMP}Exception: E0434F4D\.COM\n", out, re.M), out
    assert re.search(rf"^{STAMP}Exception: C0000005\.ACCESS_VIOLATION\n", out, re.M), out
    assert re.search(rf"^{STAMP}Process Exit: PID +{target.pid}, Exit Code 0x00000000\n", out, re.M), out
    assert result.returncode == 2, result
    assert "Continue while running" not in log, log


def test_no_shim_found_stays_native_without_a_message(managed):
    """The project's prefix has no DbgPackShimPath, no shared host and no
    dbgshim.dll on the search path."""
    target = managed.target("coreclr", "mthrow", "System.InvalidOperationException", "Bad state", "exit", "0",
                            prefix=WINEPREFIX, managed=False)
    result = managed.corvane("coreclr", "-e", "1", "-n", "5", target.pid, prefix=WINEPREFIX)
    out = text(result)
    assert "CoreCLR" not in out and "CLR Error" not in out, out
    assert re.search(rf"^{STAMP}Exception: E0434F4D\.COM\n", out, re.M), out
    assert result.returncode == 1, result
    assert managed.log() == ""


def test_a_failed_continue_ends_the_run(managed):
    target = managed.target("coreclr", "mthrow", "System.InvalidOperationException", "Bad state", managed=False)
    result = managed.corvane("coreclr", "-e", "1", "-n", "5", target.pid, cues="continue=80004005")
    out = text(result)
    # The first callback of the attach cannot release the process: the run
    # ends, and both debuggers let the target go.
    assert re.search(r"^Continue\(ICorDebugProcess\) Failed\n.* \(0x80004005, -2147467259\)\n", out, re.M), out
    assert "Continue -> 80004005\n" in managed.log(), managed.log()
    assert dump_paths(managed.folder) == []
    assert_free_and_running(target)
