"""The main job end to end: corvane.exe writes dumps of a running target
(idle_target.exe) found by id, by image name or by service, names the files
from the mask, and ends the run cleanly (on its own, on errors, on Ctrl+C),
always leaving the target running.

Targets found by name run from a uniquely named copy of idle_target.exe, so
that targets of other test runs in the same Wine prefix never match."""

import datetime
import os
import re
import shutil
import time
import uuid
from pathlib import Path

import pytest

from conftest import STAMP, TARGETS, WINEPREFIX, Target, dump_files, exit_code, text, to_windows_path
from dumpcheck import Minidump, lldb_read

ADVICE = ("Try elevating the command prompt or using Morrit to make one as SYSTEM.\n"
          "\tmorrit.exe -s -d -i cmd.exe\n"
          "\tcorvane.exe ...\n\n")


class LaunchedTarget(Target):
    """idle_target.exe (or a copy of it under another name), up and ready."""

    def __init__(self, exe, args):
        super().__init__(Path(exe).stem, args, exe=exe)
        self.marker = int(self.wait_for_output(r"marker 0x([0-9a-f]+)").group(1), 16)
        self.thread_count = int(self.wait_for_output(r"threads (\d+)").group(1))
        self.wait_for_output(r"ready")
        self.image = Path(exe).name

    def beats(self) -> int:
        found = re.findall(r"beat (\d+)", self.stdout)
        return int(found[-1]) if found else 0


@pytest.fixture
def targets(tmp_path):
    """Starts targets; every one is ended when the test ends."""
    started = []

    class Targets:
        def start(self, *args, exe=None):
            t = LaunchedTarget(exe or TARGETS / "idle_target.exe", [*args])
            started.append(t)
            return t

        def unique_copy(self, stem=None) -> Path:
            """A copy of idle_target.exe with a name no other process has;
            its stem's first 10 characters make a prefix only it matches."""
            folder = tmp_path / "bin"
            folder.mkdir(exist_ok=True)
            exe = folder / f"{stem or 'cv' + uuid.uuid4().hex[:8]}_idle.exe"
            shutil.copy(TARGETS / "idle_target.exe", exe)
            return exe

    yield Targets()
    for t in reversed(started):
        t.cleanup()


def assert_status_lines(out: str, number: int = 1):
    """The status lines of one dump file, in order; returns (path, MB)."""
    m = re.search(rf"^{STAMP}Dump {number} info: Available space: (\d+)\n"
                  rf"{STAMP}Dump {number} initiated: (.+)\n"
                  rf"(?:{STAMP}Dump {number} writing: Estimated dump file size is \d+ MB\.\n)?"
                  rf"{STAMP}Dump {number} complete: (\d+) MB written in (\d+\.\d) seconds\n", out, re.M)
    assert m, out
    assert int(m.group(1)) > 0, "available space"
    return m.group(2), int(m.group(3))


def windows_to_local(path: str, folder: Path) -> Path:
    """The Linux path of a file named in a status line inside `folder`."""
    return folder / path.replace("\\", "/").rsplit("/", 1)[-1]


def assert_dump_of(dump: Path, target: LaunchedTarget, full: bool):
    """LLDB opens the dump with the target's threads and modules; a Full dump
    holds the marker block, read through the captured memory."""
    marker = f"CORVANE-MARKER-{target.pid}".encode()
    view = lldb_read(dump, reads=[(target.marker, len(marker))])
    assert view.valid, dump
    assert len(view.threads) == target.thread_count, view.threads
    names = view.module_names_lower()
    for module in (target.image.lower(), "ntdll.dll", "kernel32.dll"):
        assert module in names, names
    if full:
        assert view.memory(target.marker) == marker
    # The format parser agrees with LLDB.
    parsed = Minidump(dump)
    assert len(parsed.threads()) == target.thread_count
    assert any(name.lower().endswith("\\" + target.image.lower()) for _, _, name in parsed.modules())
    return parsed


def assert_comment(parsed: Minidump, *arguments):
    comment = parsed.comment()
    assert comment is not None, "comment stream missing"
    m = re.fullmatch(r"\n\*\*\* (.*)\n\*\*\* Manual dump", comment, re.S)
    assert m, repr(comment)
    command_line = m.group(1)
    position = 0
    for argument in arguments:  # the arguments as typed, in order
        found = command_line.find(argument, position)
        assert found >= 0, (argument, command_line)
        position = found + len(argument)


def local_now():
    return datetime.datetime.now().replace(microsecond=0)


def assert_time_stamped(name: str, prefix: str, before, after):
    m = re.fullmatch(re.escape(prefix) + r"_(\d{6})_(\d{6})(.*)", name)
    assert m, name
    stamp = datetime.datetime.strptime(m.group(1) + m.group(2), "%y%m%d%H%M%S")
    assert before - datetime.timedelta(seconds=2) <= stamp <= after + datetime.timedelta(seconds=2), name
    return m.group(3)


# --------------------------------------------------------------------------
# Dumps written


def test_full_dump_by_pid(wine, targets, dumps):
    target = targets.start("--threads", "3", "--commit-mb", "8")
    before = local_now()
    result = wine.run("-ma", target.pid, to_windows_path(dumps))
    after = local_now()
    out = text(result)

    assert result.returncode == 1, result
    path, megabytes = assert_status_lines(out)
    assert re.search(rf"^{STAMP}Dump count reached\.\n", out, re.M), out
    assert "Dump count not reached" not in out

    files = dump_files(dumps)
    assert len(files) == 1, files
    assert assert_time_stamped(files[0], "idle_target.exe", before, after) == ".dmp"
    dump = dumps / files[0]
    assert windows_to_local(path, dumps) == dump
    assert path.lower() == (to_windows_path(dumps) + "\\" + files[0]).lower()
    # Sizes count in units of 1,024,000 bytes, a remainder as one more.
    assert megabytes == (dump.stat().st_size + 1023999) // 1024000

    parsed = assert_dump_of(dump, target, full=True)
    assert_comment(parsed, "-ma", str(target.pid), to_windows_path(dumps))
    assert parsed.process_tree() is None
    assert target.running()


def test_mini_and_full_by_name(wine, targets, dumps):
    exe = targets.unique_copy()
    target = targets.start("--threads", "2", "--commit-mb", "4", exe=exe)
    prefix = exe.stem[:10]  # the start of the image name is enough
    before = local_now()
    result = wine.run("-mm", "-ma", prefix, to_windows_path(dumps))
    after = local_now()
    out = text(result)

    assert result.returncode == 1, result
    assert re.search(rf"^{STAMP}Dump count reached\.\n", out, re.M), out
    files = dump_files(dumps)
    assert len(files) == 2, files
    # One request: both kinds share the base name, taken from the image name.
    bases = {f.rsplit("_", 1)[0] for f in files}
    assert len(bases) == 1, files
    suffixes = sorted(assert_time_stamped(f, exe.name, before, after) for f in files)
    assert suffixes == ["_Full.dmp", "_Mini.dmp"]
    assert out.count("Dump 1 initiated: ") == 2, out
    assert out.count("Dump 1 complete: ") == 2, out

    mini = next(dumps / f for f in files if f.endswith("_Mini.dmp"))
    full = next(dumps / f for f in files if f.endswith("_Full.dmp"))
    assert_dump_of(mini, target, full=False)
    parsed = assert_dump_of(full, target, full=True)
    assert mini.stat().st_size < full.stat().st_size
    assert_comment(parsed, "-mm", "-ma", prefix)
    assert_comment(Minidump(mini), "-mm", "-ma", prefix)


def test_process_tree_stream(wine, targets, dumps):
    target = targets.start()
    result = wine.run("-mm", "-pt", target.pid, to_windows_path(dumps))
    assert result.returncode == 1, result
    files = dump_files(dumps)
    assert len(files) == 1, files
    parsed = Minidump(dumps / files[0])
    tree = parsed.process_tree()  # decoded byte for byte, or it raises
    assert tree is not None, "process-tree stream missing"
    by_pid = {pid: (parent, name) for pid, parent, name in tree}
    assert by_pid.get(target.pid, (None, ""))[1].lower() == "idle_target.exe", tree
    assert any(name.lower() == "corvane.exe" for _, _, name in tree), tree
    assert parsed.comment() is not None


# --------------------------------------------------------------------------
# File names


@pytest.mark.parametrize("mask, expected", [
    ("crash_PID_EXCEPTIONCODE", "crash_{pid}_00000000.dmp"),
    ("pid-processname.dmp", "{pid}-idle_target.exe.dmp"),
    ("x_PROCESSNAME_PID_PID", "x_idle_target.exe_{pid}_PID.dmp"),
])
def test_mask_tokens(wine, targets, dumps, mask, expected):
    target = targets.start()
    result = wine.run("-mm", target.pid, to_windows_path(dumps / mask))
    assert result.returncode == 1, result
    assert dump_files(dumps) == [expected.format(pid=target.pid)]


def test_collision_numbers_shared_by_all_kinds(wine, targets, dumps):
    target = targets.start()
    taken = dumps / "fixed_Mini.dmp"
    taken.write_bytes(b"taken")
    result = wine.run("-mm", "-ma", target.pid, to_windows_path(dumps / "fixed"))
    assert result.returncode == 1, result
    assert dump_files(dumps) == ["fixed-1_Full.dmp", "fixed-1_Mini.dmp", "fixed_Mini.dmp"]
    assert taken.read_bytes() == b"taken"
    for name in ("fixed-1_Full.dmp", "fixed-1_Mini.dmp"):
        Minidump(dumps / name)


def test_collision_single_kind_and_overwrite(wine, targets, dumps):
    target = targets.start()
    taken = dumps / "fixed.dmp"
    taken.write_bytes(b"taken")
    first = wine.run("-mm", target.pid, to_windows_path(dumps / "fixed"))
    assert first.returncode == 1, first
    assert dump_files(dumps) == ["fixed-1.dmp", "fixed.dmp"]
    assert taken.read_bytes() == b"taken"

    second = wine.run("-mm", "-o", target.pid, to_windows_path(dumps / "fixed"))
    assert second.returncode == 1, second
    assert dump_files(dumps) == ["fixed-1.dmp", "fixed.dmp"]
    assert Minidump(taken).threads(), "-o wrote a dump over the old file"


@pytest.fixture
def drive_root(tmp_path):
    """A free drive letter of the Wine prefix mapped to a temporary folder;
    the mapping is removed afterwards."""
    devices = Path(WINEPREFIX) / "dosdevices"
    folder = tmp_path / "drive"
    folder.mkdir()
    for letter in "yxwvutsrqponmlkjihgfed":
        link = devices / f"{letter}:"
        if os.path.lexists(link) or os.path.lexists(devices / f"{letter}::"):
            continue
        try:
            os.symlink(folder, link)
        except FileExistsError:
            continue
        try:
            yield letter.upper() + ":", folder
        finally:
            os.unlink(link)
        return
    pytest.fail("no free drive letter in the Wine prefix")


@pytest.mark.parametrize("form", ["\\", ""])
def test_drive_root_folder(wine, targets, drive_root, form):
    drive, folder = drive_root
    target = targets.start()
    result = wine.run("-mm", target.pid, drive + form)
    out = text(result)
    assert result.returncode == 1, result
    files = dump_files(folder)
    assert len(files) == 1 and files[0].startswith("idle_target.exe_"), files
    path, _ = assert_status_lines(out)
    assert path.upper() == f"{drive}\\{files[0]}".upper(), path


# --------------------------------------------------------------------------
# Finding the target


def test_multiple_processes_match(wine, targets, dumps):
    # Two different images that begin with the same name.
    prefix = f"cv{uuid.uuid4().hex[:8]}"
    a = targets.start(exe=targets.unique_copy(prefix + "a"))
    b = targets.start(exe=targets.unique_copy(prefix + "b"))
    result = wine.run("-mm", prefix, to_windows_path(dumps))
    assert exit_code(result.returncode) == exit_code(-2), result
    m = re.search(rf"^{STAMP}Multiple processes match the specified name\.\n"
                  rf"{STAMP}Matching process ids: (\d+), (\d+)\. Give one of them instead of the name to select "
                  r"that process\.\n", text(result), re.M)
    assert m, result
    assert sorted(int(g) for g in m.groups()) == sorted([a.pid, b.pid]), result
    assert dump_files(dumps) == []


def test_no_process_matches_name(wine, dumps):
    result = wine.run("-mm", f"cvnone{uuid.uuid4().hex[:8]}", to_windows_path(dumps))
    assert exit_code(result.returncode) == exit_code(-2), result
    assert "No process matching the specified name can be found.\n" + ADVICE in text(result)
    assert dump_files(dumps) == []


def test_no_process_matches_pid(wine, dumps):
    # Wine hands out small ids; this one is not in use.
    result = wine.run("-mm", "4194300", to_windows_path(dumps))
    assert exit_code(result.returncode) == exit_code(-2), result
    assert "No process matching the specified PID can be found.\n" + ADVICE in text(result)
    assert dump_files(dumps) == []


def test_service_name_resolves_to_its_host(wine, dumps):
    # Winedevice1 is a service of Wine's; no image name begins with it, so
    # only the service lookup finds it (its host is a winedevice.exe).
    result = wine.run("-mm", "Winedevice1", to_windows_path(dumps))
    out = text(result)
    assert "No process matching the specified name" not in out, out
    m = re.search(rf"^{STAMP}Dump 1 initiated: (.+)\n", out, re.M)
    assert m, out
    name = m.group(1).replace("\\", "/").rsplit("/", 1)[-1]
    assert name.lower().startswith("winedevice.exe_"), name
    assert result.returncode == 1, result
    assert re.search(rf"^{STAMP}Dump count reached\.\n", out, re.M), out
    assert dump_files(dumps) == [name]
    # The host's dump.
    modules = [path.lower() for _, _, path in Minidump(dumps / name).modules()]
    assert any(path.endswith("\\winedevice.exe") for path in modules), modules


def test_system_process_refused(wine, targets, dumps, tmp_path):
    # Under Wine there is no System process; a copy of the target named
    # System (no extension, like the real one) stands in for it.
    folder = tmp_path / "sys"
    folder.mkdir()
    exe = folder / "System"
    shutil.copy(TARGETS / "idle_target.exe", exe)
    target = targets.start(exe=exe)
    for name in (str(target.pid), "SYSTEM"):
        result = wine.run("-mm", name, to_windows_path(dumps))
        assert exit_code(result.returncode) == exit_code(-2), result
        assert "Writing a dump for the System process is not supported.\n\n" in text(result), result
    assert dump_files(dumps) == []
    assert target.running()


def test_wait_for_process(wine, targets, dumps):
    exe = targets.unique_copy()
    corvane = wine.start("-w", "-mm", exe.stem[:10], to_windows_path(dumps))
    corvane.wait_for_output(rf"Waiting for process named {exe.stem[:10]}\.\.\.\r?\n\r?\n")
    time.sleep(1.5)  # a few polls without a match
    assert corvane.running()
    assert dump_files(dumps) == []
    target = targets.start(exe=exe)
    rc = corvane.wait(timeout=60)
    out = text(corvane)
    assert rc == 1, out
    assert out.count("Waiting for process named") == 1, out
    files = dump_files(dumps)
    assert len(files) == 1 and files[0].startswith(exe.name + "_"), files
    assert target.running()


@pytest.mark.parametrize("parent_name, notice", [("CorvaneParent.exe", False), ("PlainParent.exe", True)])
def test_wait_notice_left_to_a_parent_instance(wine, targets, dumps, tmp_path, parent_name, notice):
    # A parent whose image name contains "Corvane" has printed the notice
    # already (it relaunched this instance): the child prints none.
    exe = targets.unique_copy()
    parent_dir = tmp_path / "parent"
    parent_dir.mkdir()
    parent = parent_dir / parent_name
    shutil.copy(TARGETS / "child_launcher.exe", parent)
    corvane = wine.start(to_windows_path(wine.corvane), "-w", "-mm", exe.stem[:10], to_windows_path(dumps),
                         exe=parent)
    time.sleep(3)  # well past the first polls
    assert corvane.running(), text(corvane)
    target = targets.start(exe=exe)
    rc = corvane.wait(timeout=60)
    out = text(corvane)
    assert rc == 1, out
    assert out.count(f"Waiting for process named {exe.stem[:10]}...\n\n") == (1 if notice else 0), out
    files = dump_files(dumps)
    assert len(files) == 1 and files[0].startswith(exe.name + "_"), files
    assert target.running()


def test_ctrl_c_while_waiting_for_process(wine, dumps):
    name = f"cvnone{uuid.uuid4().hex[:8]}"
    corvane = wine.start("-w", "-mm", name, to_windows_path(dumps))
    corvane.wait_for_output(rf"Waiting for process named {name}\.\.\.")
    time.sleep(0.5)
    corvane.interrupt()
    rc = corvane.wait(timeout=15)
    assert rc == exit_code(-2), text(corvane)
    assert dump_files(dumps) == []


def test_ctrl_c_while_dump_is_written(wine, targets, dumps, slow_dbghelp):
    # A library that takes a minute and never asks whether to cancel: the
    # console handler ends the run after its time limit.
    target = targets.start("--heartbeat", "--seconds", "120")
    corvane = wine.start("-ma", target.pid, to_windows_path(dumps), exe=slow_dbghelp.exe,
                         env=slow_dbghelp.env(60000))
    corvane.wait_for_output(r"Dump 1 initiated: ", timeout=60)
    slow_dbghelp.wait_for_call()
    corvane.interrupt()
    rc = corvane.wait(timeout=30)
    out = text(corvane)
    assert rc == exit_code(-1), out
    assert out.count("Waiting for dump to cancel...\n") == 1, out
    assert "Waiting for dump to complete" not in out
    assert out.endswith("Quitting has taken too long. Terminating\n"), out
    # A dump that was never reported complete leaves no partial file behind,
    # even when the run was terminated in the middle of writing it.
    assert "Dump 1 complete" not in out, out
    time.sleep(0.5)
    assert [f for f in dumps.iterdir() if f.suffix == ".dmp"] == [], list(dumps.iterdir())
    # The target runs on, not suspended: its heartbeat keeps advancing.
    assert target.running()
    beat = target.beats()
    time.sleep(1.5)
    assert target.beats() > beat, target.stdout[-200:]


# --------------------------------------------------------------------------
# Attaching, launching, detaching


def linux_pids_of(unique_name: str):
    """Linux ids of the Wine processes whose command line names this
    (unique) image; used to find and end a target that corvane launched."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if unique_name.lower() in command.lower():
            found.append(int(entry.name))
    return found


def test_second_debugger_refused_and_first_detaches_on_ctrl_c(wine, targets, dumps):
    target = targets.start("--heartbeat", "--seconds", "120")
    first = wine.start("-e", target.pid, to_windows_path(dumps))
    first.wait_for_output(r"Exception monitor:")
    time.sleep(1)
    assert first.running(), text(first)

    second = wine.run("-e", target.pid, to_windows_path(dumps))
    out = text(second)
    assert exit_code(second.returncode) == exit_code(-2), second
    # Windows reports the taken debug port as its own status; Wine refuses
    # with access denied, which comes as the error text.
    m = re.search(r"Error debugging process:\n(.+)\n", out)
    assert m, out

    first.interrupt()
    rc = first.wait(timeout=30)
    assert rc == 0, text(first)
    assert re.search(rf"^{STAMP}Dump count not reached\.\n", text(first), re.M), text(first)
    # Detached, not killed: the target runs on.
    assert target.running()
    beat = target.beats()
    time.sleep(1.5)
    assert target.beats() > beat


def test_target_survives_corvane_being_killed_while_attached(wine, targets, dumps):
    # A forced end of Corvane (the console handler's time limit, a crash)
    # must not take the target with it.
    target = targets.start("--heartbeat", "--seconds", "120")
    corvane = wine.start("-e", target.pid, to_windows_path(dumps))
    corvane.wait_for_output(r"Exception monitor:")
    time.sleep(1)
    corvane.kill()
    time.sleep(1)
    assert target.running()
    beat = target.beats()
    time.sleep(1.5)
    assert target.beats() > beat


def test_launched_target_runs_only_after_the_summary(wine, targets, dumps):
    # -t keeps corvane attached to the target it launched; the target's main
    # thread is resumed after the summary, so its exit comes after it.
    exe = targets.unique_copy()
    try:
        result = wine.run("-t", "-x", to_windows_path(dumps), to_windows_path(exe), "--seconds", "2", "--quiet")
        out = text(result)
        summary = out.find("Terminate monitor:     Enabled\n")
        assert summary >= 0, out
        m = re.search(rf"^{STAMP}Process Exit: PID +(\d+), Exit Code 0x00000000\n", out, re.M)
        assert m and m.start() > summary, out
        assert re.search(rf"^{STAMP}The process has exited\.\n", out, re.M), out
        # Under Wine the exit event comes after the process handle is
        # signalled, so the termination request finds the target gone and
        # is refused: nothing is reported or counted as written (the unit
        # tests drive the termination request with a live process).
        assert re.search(rf"^{STAMP}Dump count not reached\.\n", out, re.M), out
        assert result.returncode == 0, result
        assert dump_files(dumps) == []
    finally:
        for pid in linux_pids_of(exe.name):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
