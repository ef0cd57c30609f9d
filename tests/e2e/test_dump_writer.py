"""Dump writing end to end: the real corvane.exe against idle_target, with
the stand-in dbghelp.dll (tests/fakes/dbghelp) beside a copy of the program
so that every road of the writer can be driven: the invalid-argument retry,
the size estimate, the kernel dump status, the cancellation, read failures;
then the -md callback libraries against Wine's own dbghelp, and the search
order of the library. The FullMinus restart, which only the MiniPlus
routine's signal reaches, is driven in test_miniplus.py."""

import os
import re
import shutil
import signal
import time
from pathlib import Path

import pytest

from conftest import (BUILD, CORVANE, STAMP, TARGETS, WINEPREFIX, DbghelpRig, exit_code, reg, text,
                      to_windows_path)
from dumpcheck import Minidump
from test_faults import assert_runs_on

FAKE = BUILD / "fakes" / "dbghelp" / "dbghelp.dll"
FAKE_NOEXPORT = BUILD / "fakes" / "dbghelp-noexport" / "dbghelp.dll"
# The test build whose cloning entry points are stand-ins (test_cloning.py).
CLONE_BUILD = BUILD / "fakes" / "clone" / "corvane.exe"
class Rig(DbghelpRig):
    """The rig with a dump folder of its own (the stand-in library unless
    another is named)."""

    def __init__(self, root: Path, library=FAKE):
        super().__init__(root, library)
        self.dumps = root / "dumps"
        self.dumps.mkdir()

    def flags(self):
        return [int(m.group(1), 16) for m in (re.match(r"call flags=0x([0-9A-F]{8})", l) for l in self.calls()) if m]

    def files(self):
        """The dump files (the run log of -log lives there too)."""
        return sorted(p.name for p in self.dumps.iterdir() if p.suffix == ".dmp")


@pytest.fixture
def rig(tmp_path):
    return Rig(tmp_path)


@pytest.fixture
def target(wine):
    return wine.target("idle_target", "--seconds", "60")


def dump(wine, rig, target, script, *options, timeout=60, **extra):
    return wine.run(*options, target.pid, to_windows_path(rig.dumps), exe=rig.exe,
                    env=rig.env(script, **extra), timeout=timeout)


def dump_lines(out, word):
    return re.findall(STAMP + r"Dump 1 " + word + r": (.*)\n", out)


# --- the library and its flags ---

def test_library_beside_the_program_is_used_and_writes_the_streams(wine, rig, target):
    r = dump(wine, rig, target, "", "-pt")
    out = text(r)
    assert exit_code(r.returncode) == 1, r
    calls = rig.calls()
    assert calls and calls[0].startswith("call flags=0x00469925 streams=2 exception=0 module=")
    assert calls[0].split("module=", 1)[1].lower() == to_windows_path(rig.bin / "dbghelp.dll").lower()
    [name] = rig.files()
    assert re.fullmatch(r"idle_target\.exe_\d{6}_\d{6}\.dmp", name)
    assert dump_lines(out, "initiated") == [to_windows_path(rig.dumps / name)]
    assert len(dump_lines(out, "complete")) == 1

    d = Minidump(rig.dumps / name)
    comment = d.comment()
    assert comment.startswith("\n*** ") and comment.endswith("\n*** Manual dump"), comment
    assert f"-pt {target.pid} " in comment
    tree = d.process_tree()
    assert any(p == target.pid and n == "idle_target.exe" for p, _, n in tree), tree


@pytest.mark.parametrize("version, options, expected", [
    ("6.3", ["-mt", "-ma"], [0x001005AC, 0x00001927]),
    ("10.0", ["-mm", "-mac"], [0x00469925, 0x04469927]),
    ("6.0", ["-mp", "-md", str(TARGETS / "dump_callback.dll")], [0x00000125, 0x00000125]),
    # 4.x is versioned by the exports: the stand-in has only MiniDumpWriteDump (5.1).
    ("4.0", ["-mt", "-mm", "-ma"], [0x0000000C, 0x00000005, 0x00000007]),
    # -mc writes the operator's MINIDUMP_TYPE mask.
    ("10.0", ["-mc", "21"], [0x00000021]),
])
def test_flags_follow_the_library_version(wine, rig, target, version, options, expected):
    opts = [to_windows_path(o) if o.endswith(".dll") else o for o in options]
    r = dump(wine, rig, target, f"version={version}", *opts)
    assert exit_code(r.returncode) == 1, r
    assert rig.flags() == expected


def test_version_below_5_1_is_refused(wine, rig, target):
    r = dump(wine, rig, target, "version=5.0", "-mm")
    assert exit_code(r.returncode) == exit_code(-3), r
    assert text(r).endswith("Unable to calculate the 'MiniDumpWriteDump' flags for this version of debug help.\n\n")
    assert rig.calls() == [] and rig.files() == []


# --- the writer's roads ---

def file_log():
    logs = list((Path(WINEPREFIX) / "drive_c" / "users").glob("*/Temp/corvane.log"))
    return logs[0] if logs else None


def test_rejected_ipt_flag_is_retried_once_without_it(wine, rig, target):
    log = file_log()
    before = log.stat().st_size if log else 0
    r = dump(wine, rig, target, "reject-ipt", "-ma", "-log")
    out = text(r)
    assert exit_code(r.returncode) == 1, r
    assert rig.flags() == [0x00469927, 0x00069927]
    assert "rejected ipt" in rig.calls()
    assert len(dump_lines(out, "complete")) == 1, out
    assert "Error writing" not in out
    log = file_log()
    assert log is not None
    added = log.read_bytes()[before:].decode("utf-8", "replace")
    assert re.search(r"Failed: WriteDumpWorker: calling MiniDumpWriteDump: \d+ attempting to remove IPT and "
                     r"trying again", added), added[-2000:]
    [name] = rig.files()
    assert Minidump(rig.dumps / name).comment() is not None


@pytest.mark.parametrize("options, flags, restarted", [
    (["-mc", "469925"], [0x00469925, 0x00069925], False),
    (["-md", str(TARGETS / "dump_callback.dll")], [0x00469925, 0x00069925], False),
    (["-mp"], [0x00469925, 0x00069925, 0x00069927, 0x00069927], True),
])
def test_refused_flags_restart_only_a_miniplus_dump(wine, rig, target, options, flags, restarted):
    """A library that refuses the flags (E_INVALIDARG, after the retry
    without IPT): a MiniPlus dump is tried once more in FullMinus mode; a
    Custom mask or a Callback dump is not turned into a full-memory dump with
    the MiniPlus message, it reports its failure."""
    opts = [to_windows_path(o) if o.endswith(".dll") else o for o in options]
    r = dump(wine, rig, target, "fail=80070057", *opts)
    out = text(r)
    assert rig.flags() == flags, rig.calls()
    assert ("MiniPlus dumps are limited to 4GB by the API.\n"
            "Changing to FullMinus mode to support dumping more than 4GB.\n" in out) == restarted, out
    assert out.count("FullMinus") == (1 if restarted else 0), out
    assert dump_lines(out, "error") == ["Error writing dump file: 0x80070057"], out
    assert "complete:" not in out, out
    assert rig.files() == []
    assert r.returncode == 0, r
    assert target.running()


def test_estimate_line_when_region_bases_go_back(wine, rig, target):
    r = dump(wine, rig, target, "vm", "-mm")
    out = text(r)
    assert dump_lines(out, "writing") == ["Estimated dump file size is 6 MB."], out
    assert [l for l in rig.calls() if l.startswith("vm ")] == [
        "vm base=0x10000 result=1 continue=1", "vm base=0x20000000 result=1 continue=1",
        "vm base=0x5000 result=1 continue=1"]


@pytest.mark.parametrize("script, line, kept", [
    ("kernel=0", None, True),
    ("kernel=D0000022", "Failed: Elevation Required", False),
    ("kernel=80004005", "Failed: 80004005", False),
    # A library that makes no kernel dump: the status stays E_UNEXPECTED.
    ("", "Failed: 8000FFFF", False),
])
def test_kernel_dump_status(wine, rig, target, script, line, kept):
    r = dump(wine, rig, target, script, "-mm", "-mk")
    out = text(r)
    assert exit_code(r.returncode) == 1, r
    dumps = [f for f in rig.files() if not f.endswith(".Kernel.dmp")]
    [name] = dumps
    kernel = rig.dumps / name.replace(".dmp", ".Kernel.dmp")
    expected = line or to_windows_path(kernel)
    assert dump_lines(out, "kernel") == [expected], out
    assert out.index("complete:") < out.index("kernel:")
    assert kernel.exists() == kept, rig.files()
    if kept:
        assert kernel.read_bytes() == b"KERNEL"
        assert "kernel handle=1" in rig.calls()


def test_avoid_timeout_cancels_and_deletes_the_file(wine, rig, target):
    r = dump(wine, rig, target, "cancel", "-mm", "-at", "2")
    out = text(r)
    assert dump_lines(out, "error") == ["Error writing dump file: 0x800704C7"], out
    # The error text follows on the next line.
    assert re.search(r"Error writing dump file: 0x800704C7\n.*\(0x800704C7, -2147023673\)\n", out), out
    assert "complete:" not in out
    # The library asks about every 50 ms: the answers were "go on" until the
    # two seconds had passed, so a good number of checks came before the
    # cancel (not the first one).
    [checks] = [int(l.split()[-1]) for l in rig.calls() if l.startswith("cancelled after ")]
    assert checks >= 5, rig.calls()
    assert rig.files() == []


def test_ctrl_c_cancels_a_dump_in_progress(wine, rig, target):
    p = wine.start("-mm", target.pid, to_windows_path(rig.dumps), exe=rig.exe, env=rig.env("cancel"))
    p.wait_for_output(r"Dump 1 initiated: ")
    p.interrupt()
    p.wait(timeout=60)
    out = p.stdout.replace("\r\n", "\n")
    assert "Error writing dump file: 0x800704C7\n" in out, out
    assert rig.files() == []


def test_read_failure_is_printed_and_ignored(wine, rig, target):
    r = dump(wine, rig, target, "readfail", "-mm")
    out = text(r)
    assert exit_code(r.returncode) == 1, r
    # Plain line: no time prefix.
    assert "\nReadMemoryFailureCallback: Offset: 7ff612340000 Bytes: 0x1000 Result: 0x8007012b\n" in out, out
    assert "readfail status=0x00000000" in rig.calls()
    assert len(dump_lines(out, "complete")) == 1


def test_compression_workers_are_handed_to_the_library(wine, rig, target):
    r = dump(wine, rig, target, "workers", "-mac", "-cp", "3")
    assert exit_code(r.returncode) == 1, r
    assert "workers=3" in rig.calls()
    assert rig.flags() == [0x04469927]


@pytest.mark.parametrize("form, kept", [
    # Not a minidump at all.
    ("foreign", True),
    # A minidump whose stream sizes run past its end (uncompressed sizes).
    ("sizes", True),
    # Nothing: no dump of any format is empty.
    ("empty", False),
])
def test_compressed_dump_is_judged_only_by_what_any_format_shows(wine, rig, target, form, kept):
    # What a compressing library writes is not documented: a -mac file that
    # does not read as a plain minidump is kept while its volume has room.
    r = dump(wine, rig, target, f"compressed={form}", "-mac")
    out = text(r)
    assert f"compressed {form}" in rig.calls()
    files = rig.files()
    if kept:
        assert exit_code(r.returncode) == 1, r
        assert len(dump_lines(out, "complete")) == 1 and "error" not in out, out
        assert len(files) == 1, files
        assert (rig.dumps / files[0]).stat().st_size > 0
    else:
        assert r.returncode == 0, r
        assert dump_lines(out, "error")[0] == "The dump file is not whole: it has 0 bytes, fewer than a dump header.", out
        assert "complete:" not in out and files == [], (out, files)


def test_failing_library_reports_and_leaves_no_file(wine, rig, target):
    r = dump(wine, rig, target, "fail=8007001F", "-mm", "-ma")
    out = text(r)
    assert dump_lines(out, "error") == ["Error writing dump file: 0x8007001F"] * 2, out
    assert rig.files() == []
    # Nothing whole was written: the exit code counts no dump.
    assert r.returncode == 0, r
    assert "Dump count not reached.\n" in out, out


def test_forced_stop_removes_the_unmarked_compressed_file(wine, rig, target):
    # A compressed Full run writes its files without the deletion mark. A
    # library that never asks whether to cancel keeps writing after Ctrl+C,
    # until the console handler's time limit ends the run.
    p = wine.start("-mac", target.pid, to_windows_path(rig.dumps), exe=rig.exe, env=rig.env("sleep=30000"))
    p.wait_for_output(r"Dump 1 initiated: ")
    assert len(rig.files()) == 1
    p.interrupt()
    rc = p.wait(timeout=60)
    out = text(p)
    assert "Quitting has taken too long. Terminating\n" in out, out
    assert rc == exit_code(-1), out
    assert rig.files() == []
    assert target.running()


# --- the operator's callback library (-md), with Wine's own dbghelp ---

def run_callback(wine, tmp_path, target, library, mode=None, kinds=()):
    dumps = tmp_path / "md-dumps"
    dumps.mkdir(exist_ok=True)
    env = {"CORVANE_DUMP_CALLBACK_LOG": to_windows_path(tmp_path / "callback.log")}
    if mode:
        env["CORVANE_DUMP_CALLBACK"] = mode
    r = wine.run(*kinds, "-md", library, target.pid, to_windows_path(dumps), env=env)
    log = tmp_path / "callback.log"
    return r, sorted(p.name for p in dumps.iterdir()), (log.read_text().split("\n") if log.exists() else [])


def test_callback_routine_takes_part_in_the_dump(wine, tmp_path, target):
    r, files, types = run_callback(wine, tmp_path, target, to_windows_path(TARGETS / "dump_callback.dll"))
    assert exit_code(r.returncode) == 1, r
    assert "type 0" in types  # module callbacks reached the routine
    # Wine's library asks the routine nothing about memory: the dump is
    # whole and counted, but says that the selection had no say.
    assert "type 5" not in types
    out = text(r)
    assert dump_lines(out, "info")[1:] == [
        "The debug-help library made no memory callbacks, so the Callback selection was not applied."], out
    assert out.index("Dump 1 complete: ") < out.index("made no memory callbacks") < out.index("Dump 1 held: ")
    [name] = files
    assert re.fullmatch(r"idle_target\.exe_\d{6}_\d{6}\.dmp", name)
    d = Minidump(tmp_path / "md-dumps" / name)
    assert d.modules() and d.threads()


@pytest.mark.parametrize("mode, code", [
    ("divide", -1073741676),  # 0xC0000094
    # The routine leaves no stack for the end of the run: it is ended on
    # another thread.
    ("overflow", -1073741571),  # 0xC00000FD
])
@pytest.mark.parametrize("kinds", [[], ["-mac"]])
def test_callback_exception_ends_the_run(wine, tmp_path, target, kinds, mode, code):
    r, files, types = run_callback(wine, tmp_path, target, to_windows_path(TARGETS / "dump_callback.dll"),
                                   mode=mode, kinds=kinds)
    # A code no count of dumps can be read as.
    assert exit_code(r.returncode) == exit_code(-13), r
    assert text(r).endswith(f"Exception in MiniDumpWriteDump Callback:\n{code}\n\n"), r
    assert "complete:" not in text(r)
    # The run ends at once, but no partial file stays behind looking like a
    # dump: the marked ones go with the process, and with -mac, whose files
    # are written unmarked, the run removes them (the callback dump's and the
    # compressed one not yet begun).
    assert files == [], files
    assert target.running()


def clones_left(image: Path):
    """Linux ids of the stand-in's reflection clones of `image` (a copy of
    idle_target of the test's own) still alive: started with the argument
    "clone" (Wine shows a process's Windows command line in /proc)."""
    needle = to_windows_path(image).lower()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace").lower()
        except OSError:
            continue
        if needle in line and " clone" in line:
            found.append(int(entry.name))
    return found


@pytest.mark.parametrize("road", ["live, Wine's library", "live, a library that suspends", "snapshot", "reflection"])
def test_callback_exception_gives_back_only_what_the_road_held(wine, tmp_path, road):
    # The target keeps one thread suspended of its own. Wine's library never
    # suspends, the stand-in's "live" step suspends every thread of a live
    # process before its first thread callback (where the routine faults);
    # a snapshot or a clone read holds nothing of the target. After the
    # fault the target runs on, its own suspended thread still suspended,
    # no clone is left, and no file but a completed small dump.
    # The target's image is a copy of this test's, so that its clones are
    # told apart from every other test's.
    image = tmp_path / "target" / "idle_target.exe"
    image.parent.mkdir()
    shutil.copy(TARGETS / "idle_target.exe", image)
    t = wine.target("idle_target", "--seconds", "60", "--heartbeat", "--held-thread", exe=image)
    rig = Rig(tmp_path, library=FAKE if road == "live, a library that suspends" else None)
    env = {"CORVANE_DUMP_CALLBACK": "divide"}
    if road == "live, a library that suspends":
        env = rig.env("live", CORVANE_DUMP_CALLBACK="divide-thread")
    else:
        shutil.copy(CLONE_BUILD if road in ("snapshot", "reflection") else CORVANE, rig.exe)
        if road == "snapshot":
            env["CORVANE_FAKE_CLONE"] = "pss"
        if road == "reflection":
            env["CORVANE_FAKE_CLONE"] = "reflection"
    cloning = ["-r"] if road in ("snapshot", "reflection") else []
    try:
        r = wine.run(*cloning, "-md", to_windows_path(TARGETS / "dump_callback.dll"), t.pid,
                     to_windows_path(rig.dumps), exe=rig.exe, env=env)
        left = clones_left(image)
    finally:
        for pid in clones_left(image):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    out = text(r)
    assert exit_code(r.returncode) == exit_code(-13), r
    assert out.endswith("Exception in MiniDumpWriteDump Callback:\n-1073741676\n\n"), r
    assert left == [], "clone left running"
    assert_runs_on(t)
    assert "held thread ran" not in t.stdout, t.stdout[-300:]
    # Reflection wrote its small dump of the live target before the clone's
    # dump faulted: that file is whole and stays; nothing else does.
    expected = 1 if road == "reflection" else 0
    assert len(re.findall(r"Dump 1 complete: ", out)) == expected, out
    files = rig.files()
    assert len(files) == expected and not any(f.endswith(".DbgCfg.dmp") for f in files), files


def test_callback_exception_with_reflection_and_a_compressed_kind_leaves_no_clone_file(wine, tmp_path):
    # -r -mac -md: every kind's file and clone file are created before the
    # first is written; the routine faults in the Callback kind's clone
    # dump, before the compressed kind is reached. Its clone file (and its
    # dump file) must go with the rest; only the whole small dump stays.
    # The target's image is a copy of this test's, so that its clones are
    # told apart from every other test's.
    image = tmp_path / "target" / "idle_target.exe"
    image.parent.mkdir()
    shutil.copy(TARGETS / "idle_target.exe", image)
    t = wine.target("idle_target", "--seconds", "60", "--heartbeat", exe=image)
    rig = Rig(tmp_path, library=None)
    shutil.copy(CLONE_BUILD, rig.exe)
    env = {"CORVANE_DUMP_CALLBACK": "divide", "CORVANE_FAKE_CLONE": "reflection"}
    try:
        r = wine.run("-r", "-mac", "-md", to_windows_path(TARGETS / "dump_callback.dll"), t.pid,
                     to_windows_path(rig.dumps), exe=rig.exe, env=env)
        left = clones_left(image)
    finally:
        for pid in clones_left(image):
            os.kill(pid, signal.SIGKILL)
    out = text(r)
    assert exit_code(r.returncode) == exit_code(-13), r
    assert left == [], "clone left running"
    assert len(re.findall(r"Dump 1 complete: ", out)) == 1, out
    files = rig.files()
    assert len(files) == 1 and files[0].endswith("_Callback.dmp"), files
    assert_runs_on(t)


def test_callback_library_without_the_export(wine, tmp_path, target):
    r, files, _ = run_callback(wine, tmp_path, target, to_windows_path(TARGETS / "no_callback_export.dll"))
    assert exit_code(r.returncode) == exit_code(-11), r
    assert text(r).endswith("The specified DLL does not have an export function named MiniDumpCallbackRoutine.\n\n")
    assert files == []


def test_callback_library_missing(wine, tmp_path, target):
    r, files, _ = run_callback(wine, tmp_path, target, to_windows_path(tmp_path / "none.dll"))
    assert exit_code(r.returncode) == exit_code(-12), r
    assert re.search(r"Error loading callback library:\n.+ \(0x0000007E, 126\)\n$", text(r)), r
    assert files == []


# --- where the library is looked for ---

def windows_path_in(prefix, path: Path) -> str:
    return "C:\\" + str(path.relative_to(Path(prefix) / "drive_c")).replace("/", "\\")


def test_search_order_after_the_program_folder(wine, tmp_path, target, private_prefix):
    """With a library lacking the export beside the program, the next places
    are C:\\Debuggers, the Windows Kits root from HKLM, and the WinDbg folder
    from HKCU, in that order."""
    drive_c = Path(private_prefix) / "drive_c"
    debuggers = drive_c / "Debuggers"
    kits = drive_c / "kits"
    windbg = drive_c / "windbg"
    for folder in (debuggers, kits / "x64", windbg):
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copy(FAKE, folder / "dbghelp.dll")
    kits_key = r"HKLM\SOFTWARE\Microsoft\Windows Kits\Installed Roots"
    windbg_key = r"HKCU\SOFTWARE\Microsoft\DebuggingTools"
    reg(private_prefix, "add", kits_key, "/v", "WindowsDebuggersRoot10", "/t", "REG_SZ", "/d",
        windows_path_in(private_prefix, kits) + "\\", "/f")
    reg(private_prefix, "add", windbg_key, "/v", "Windbg", "/t", "REG_SZ", "/d",
        windows_path_in(private_prefix, windbg) + "\\", "/f")

    # The target runs in the private prefix too (one wineserver per prefix).
    t = wine.target("idle_target", "--seconds", "60", env={"WINEPREFIX": private_prefix})
    rig = Rig(tmp_path, library=FAKE_NOEXPORT)

    def used():
        rig.log.unlink(missing_ok=True)
        r = wine.run("-mm", t.pid, to_windows_path(rig.dumps), exe=rig.exe,
                     env=rig.env("", WINEPREFIX=private_prefix))
        assert exit_code(r.returncode) == 1, (r, rig.calls())
        calls = [l for l in rig.calls() if l.startswith("call ")]
        assert len(calls) == 1, (r, rig.calls())
        return calls[0].split("module=", 1)[1].lower()

    assert used() == r"c:\debuggers\dbghelp.dll"
    shutil.rmtree(debuggers)
    assert used() == r"c:\kits\x64\dbghelp.dll"
    reg(private_prefix, "delete", kits_key, "/v", "WindowsDebuggersRoot10", "/f")
    assert used() == r"c:\windbg\dbghelp.dll"
