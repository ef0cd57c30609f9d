"""The 32-bit image end to end, under Wine's WOW64 layer: it hands a 64-bit
target (every target with -64) to the 64-bit image it carries, written
beside it under a name of its own (corvane64-<pid>.exe) or else into %TEMP%,
passes its whole command line on, waits, deletes the written image and ends
with the 64-bit instance's exit code (-2 when the hand-over failed, with the
reason); a 32-bit target it dumps itself.

Each test runs its own copy of the 32-bit image from a folder of its own,
started through cmd with a %TEMP% of its own (Wine takes TEMP from the
registry for a program started from Linux, but passes a Windows parent's
environment on), so the written image and any instance left behind can be
told apart from everything else."""

import os
import re
import shutil
import signal
import subprocess
import time
import uuid
from pathlib import Path

import pytest

from conftest import BUILD, CORVANE, TARGETS, dump_files, exit_code, text, to_windows_path
from dumpcheck import Minidump

BUILD32 = BUILD / "x86"
CORVANE32 = BUILD32 / "corvane.exe"
CORVANE32_WITHOUT_IMAGE64 = BUILD32 / "without-image64" / "corvane.exe"
TARGET_BY_BITNESS = {64: TARGETS / "idle_target.exe", 32: BUILD32 / "targets" / "idle_target.exe"}
CALLBACK32 = BUILD32 / "targets" / "dump_callback.dll"
ARCH_X86, ARCH_X64 = 0, 9
LAUNCH_ERROR = "Error launching 64-bit version:\n"
IMAGE64_NAME = re.compile(r"corvane64(-\d+)*\.exe")


def processes_mentioning(folder: Path):
    """Linux ids of the processes whose command line names the folder: Wine
    shows a program's Windows command line, and a relaunched instance has
    its parent's."""
    needle = to_windows_path(folder).lower()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cmdline = Path("/proc", entry, "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if needle in cmdline.lower():
            found.append(int(entry))
    return found


def instance_of(image: Path, loader: str):
    """The Linux id of the instance started as `image` whose Wine loader is
    `loader` ("wine" for the 32-bit one, "wine64" for the 64-bit one)."""
    for pid in processes_mentioning(image.parent):
        try:
            cmdline = Path("/proc", str(pid), "cmdline").read_bytes().decode(errors="replace")
            exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
        except OSError:
            continue
        if exe == loader and cmdline.lower().startswith(to_windows_path(image).lower()):
            return pid
    return None


def assert_no_instance_left(folder: Path):
    deadline = time.time() + 10
    while processes_mentioning(folder) and time.time() < deadline:
        time.sleep(0.2)
    assert processes_mentioning(folder) == [], "an instance is still running"


class Setup:
    """The folders of one test: the tool's folder, %TEMP% and the dumps."""

    def __init__(self, root: Path):
        self.tool = root / "tool"
        self.temp = root / "temp"
        self.dumps = root / "dumps"
        for folder in (self.tool, self.temp, self.dumps):
            folder.mkdir()

    def install(self, source=CORVANE32, folder=None) -> Path:
        image = (folder or self.tool) / "corvane.exe"
        shutil.copy(source, image)
        return image

    def written_images(self, folder=None):
        """Every 64-bit image in the tool's folder, %TEMP% and `folder`: the
        shared name and the names of single instances."""
        return sorted(p.name for p in (self.tool, self.temp, *([folder] if folder else [])) for p in p.iterdir()
                      if IMAGE64_NAME.fullmatch(p.name.lower()))


@pytest.fixture
def setup(tmp_path):
    s = Setup(tmp_path)
    yield s
    assert_no_instance_left(tmp_path)


@pytest.fixture
def readonly_folder(tmp_path):
    """A folder on a tmpfs mount, filled by the test through fill(), then
    made read-only (as root, chmod does not stop writes; a read-only mount
    does)."""
    folder = tmp_path / "readonly"
    folder.mkdir()
    # The suite runs as root (README): a mount that fails is a failure.
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(folder)],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.fail(f"a tmpfs mount is needed (as root): {mounted.stderr.strip()}")

    def fill(source: Path) -> Path:
        image = folder / "corvane.exe"
        shutil.copy(source, image)
        subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True, stdin=subprocess.DEVNULL)
        return image

    yield folder, fill
    assert_no_instance_left(tmp_path)
    if subprocess.run(["umount", str(folder)], stdin=subprocess.DEVNULL, capture_output=True).returncode != 0:
        subprocess.run(["umount", "-l", str(folder)], stdin=subprocess.DEVNULL, capture_output=True)


def start_target(wine, bitness, seconds=60):
    return wine.target("idle_target", "--seconds", seconds, exe=TARGET_BY_BITNESS[bitness])


def start32(wine, setup, image, *args, temp=None, env=None):
    """The 32-bit image, through cmd, with its own %TEMP%."""
    temp = temp or setup.temp
    return wine.start("/c", "set", f"TEMP={to_windows_path(temp)}&&", to_windows_path(image), *args, exe="cmd",
                      env=env)


def run32(wine, setup, image, *args, temp=None, env=None, timeout=90):
    p = start32(wine, setup, image, *args, temp=temp, env=env)
    p.wait(timeout=timeout)
    return p.returncode, text(p), p.stderr


@pytest.mark.parametrize("source, bitness, options, handed_over", [
    (CORVANE32, 64, [], True),
    (CORVANE32, 32, [], False),
    (CORVANE32, 32, ["-64"], True),  # the 64-bit image anyway
    (CORVANE, 64, ["-64"], False),  # the 64-bit image is not under WOW64
], ids=["64-bit target", "32-bit target", "32-bit target with -64", "64-bit image with -64"])
def test_a_target_is_dumped_by_the_image_of_its_bitness(wine, setup, source, bitness, options, handed_over):
    target = start_target(wine, bitness)
    image = setup.install(source)
    args = ["-mm", *options, str(target.pid), to_windows_path(setup.dumps)]
    rc, out, err = run32(wine, setup, image, *args)

    # The 64-bit instance's count of dumps, from either image.
    assert rc == 1, out
    files = dump_files(setup.dumps)
    assert len(files) == 1, (files, out)
    dump = Minidump(setup.dumps / files[0])
    assert dump.processor_architecture() == (ARCH_X64 if handed_over or source == CORVANE else ARCH_X86)
    # One instance did the work; the other printed nothing of its own.
    assert out.count("Dump count reached.\n") == 1, out
    # The 64-bit instance got the command line unchanged, down to the name
    # of the image it was started as.
    assert f"{to_windows_path(image)} {' '.join(args)}".lower() in dump.comment().lower()
    assert setup.written_images() == []
    assert target.running()


@pytest.mark.parametrize("source, beside, kept", [
    (CORVANE32, b"MZ left over from an earlier run", True),
    (CORVANE32_WITHOUT_IMAGE64, CORVANE, True),
], ids=["the resource under a name of its own", "used without a resource"])
def test_an_image_under_the_shared_name_is_left_to_its_owner(wine, setup, source, beside, kept):
    # An image under the shared name is not this instance's: with the
    # resource it writes its own beside it, without one it starts the image
    # found there; either way the found one stays as it was.
    target = start_target(wine, 64)
    image = setup.install(source)
    shared = setup.tool / "corvane64.exe"
    if isinstance(beside, Path):
        shutil.copy(beside, shared)
    else:
        shared.write_bytes(beside)
    before = shared.read_bytes()
    rc, out, err = run32(wine, setup, image, "-mm", str(target.pid), to_windows_path(setup.dumps))

    assert rc == 1, out
    files = dump_files(setup.dumps)
    assert len(files) == 1, (files, out)
    assert Minidump(setup.dumps / files[0]).processor_architecture() == ARCH_X64
    assert setup.written_images() == ["corvane64.exe"]
    assert shared.read_bytes() == before


def test_a_readonly_folder_sends_the_image_to_temp(wine, setup, readonly_folder):
    folder, fill = readonly_folder
    image = fill(CORVANE32)
    # -e keeps the 64-bit instance attached until the target ends by itself.
    target = start_target(wine, 64, seconds=5)
    corvane = start32(wine, setup, image, "-e", str(target.pid), to_windows_path(setup.dumps))
    deadline = time.time() + 30
    while not setup.written_images() and corvane.running() and time.time() < deadline:
        time.sleep(0.05)
    [in_temp] = [name for name in setup.written_images() if (setup.temp / name).exists()] or [None]
    assert in_temp is not None and re.fullmatch(r"corvane64-\d+\.exe", in_temp), (in_temp, text(corvane))
    rc = corvane.wait(timeout=60)
    out = text(corvane)

    assert rc == 0, out  # no exception, no dump
    assert f"Process Exit: PID {target.pid:4d}" in out, out
    assert setup.written_images(folder) == []


@pytest.mark.parametrize("case, reason", [
    ("no image anywhere",
     r"This image does not carry the 64-bit version, and there is none beside it or in %TEMP%\.\n"),
    # Each place says why it could not take the image.
    ("nowhere to write",
     r"Unable to write the 64-bit version into {readonly}:\n.+\n"
     r"Unable to write the 64-bit version into {temp}:\n.+\n"),
    ("no TEMP set",
     r"Unable to write the 64-bit version into {readonly}:\n.+\n"
     r"Unable to write the 64-bit version into %TEMP%: the variable is not set\.\n"),
    ("image cannot start", r"Error launching 64-bit version:\n.+\n"),
])
def test_without_a_startable_image_the_run_ends_with_minus_2(wine, setup, readonly_folder, case, reason):
    target = start_target(wine, 64)
    folder, fill = readonly_folder
    temp = setup.temp
    env = None
    if case == "no image anywhere":
        image = setup.install(CORVANE32_WITHOUT_IMAGE64)
    elif case == "nowhere to write":
        image = fill(CORVANE32)
        temp = setup.temp / "missing"
    elif case == "no TEMP set":
        image = fill(CORVANE32)
    else:
        image = setup.install(CORVANE32_WITHOUT_IMAGE64)
        (setup.tool / "corvane64.exe").write_bytes(b"not an image at all")
    args = ["-mm", str(target.pid), to_windows_path(setup.dumps)]
    if case == "no TEMP set":
        # cmd's "set NAME=" removes the variable.
        p = wine.start("/c", "set", "TEMP=&&", "set", "TMP=&&", to_windows_path(image), *args, exe="cmd")
        p.wait(timeout=90)
        rc, out, err = p.returncode, text(p), p.stderr
    else:
        rc, out, err = run32(wine, setup, image, *args, temp=temp, env=env)

    assert rc == exit_code(-2), out
    assert dump_files(setup.dumps) == []
    expected = reason.format(readonly=re.escape(to_windows_path(folder)), temp=re.escape(to_windows_path(temp)))
    assert re.search(expected, out), (expected, out)
    assert (err + out).count("Corvane v") == 1, (err, out)  # the banner, once
    # Only an image of its own is deleted: one found under the shared name
    # stays for its owner.
    assert setup.written_images(folder) == (["corvane64.exe"] if case == "image cannot start" else [])
    assert target.running()


def test_ctrl_c_of_the_32bit_instance_waits_for_the_64bit_one(wine, setup):
    # Under Wine a SIGINT reaches only the process it is sent to, so the
    # 64-bit instance goes on until the target ends by itself, well after
    # the 8 s the console handler of a working instance allows.
    target = start_target(wine, 64, seconds=14)
    image = setup.install()
    corvane = start32(wine, setup, image, "-e", str(target.pid), to_windows_path(setup.dumps))
    corvane.wait_for_output(r"Press Ctrl-C")
    pid32 = instance_of(image, "wine")
    assert pid32 is not None and instance_of(image, "wine64") is not None
    os.kill(pid32, signal.SIGINT)
    rc = corvane.wait(timeout=60)
    out = text(corvane)

    assert rc == 0, out  # the 64-bit instance's count: no dump
    # The waiting instance neither announces the stop nor gives up on it.
    # It would print in 8-bit text amid the other's wide text: look at the
    # bytes with the zeros of the wide text taken out.
    plain = (corvane.out_path.read_bytes() + corvane.err_path.read_bytes()).replace(b"\0", b"")
    assert b"^C" not in plain and b"Quitting has taken too long" not in plain, plain
    assert f"Process Exit: PID {target.pid:4d}" in out, out
    assert setup.written_images() == []


def test_a_killed_32bit_instance_takes_its_64bit_one_and_image_along(wine, setup):
    target = wine.target("idle_target", "--seconds", 60, "--heartbeat", exe=TARGET_BY_BITNESS[64])
    image = setup.install()
    # -e: the 64-bit instance is the target's debugger when it is ended.
    corvane = start32(wine, setup, image, "-e", str(target.pid), to_windows_path(setup.dumps))
    corvane.wait_for_output(r"Press Ctrl-C")
    pid32, pid64 = instance_of(image, "wine"), instance_of(image, "wine64")
    assert pid32 is not None and pid64 is not None
    assert len(setup.written_images()) == 1
    os.kill(pid32, signal.SIGKILL)

    deadline = time.time() + 20
    while (Path("/proc", str(pid64)).exists() or setup.written_images()) and time.time() < deadline:
        time.sleep(0.1)
    assert not Path("/proc", str(pid64)).exists(), "the 64-bit instance outlived its parent"
    assert setup.written_images() == []
    # The debugger's end did not take the target with it, nor leave it stopped.
    beats = target.stdout.count("beat ")
    time.sleep(1)
    assert target.running() and target.stdout.count("beat ") > beats, target.stdout


@pytest.mark.parametrize("count", [2, 8])
def test_instances_started_at_once_each_hand_over_to_an_image_of_their_own(wine, setup, count):
    # One folder with the 32-bit image, several instances at once, each with
    # a 64-bit target and a dump folder of its own.
    image = setup.install()
    # Long-lived: on a busy machine many dumps at once take a while.
    targets = [start_target(wine, 64, seconds=300) for _ in range(count)]
    folders = [setup.dumps / str(i) for i in range(count)]
    for folder in folders:
        folder.mkdir()
    instances = [start32(wine, setup, image, "-mm", str(t.pid), to_windows_path(f)) for t, f in zip(targets, folders)]
    for corvane in instances:
        corvane.wait(timeout=120)

    outputs = [text(corvane) for corvane in instances]
    assert [len(dump_files(folder)) for folder in folders] == [1] * count, outputs
    assert [corvane.returncode for corvane in instances] == [1] * count, outputs
    for folder in folders:
        assert Minidump(folder / dump_files(folder)[0]).processor_architecture() == ARCH_X64
    assert all(target.running() for target in targets)
    assert setup.written_images() == []


def test_waiting_for_a_64bit_process_is_announced_once(wine, setup):
    # The 32-bit instance waits and announces it; the 64-bit one it hands
    # the found target to sees another instance as its parent and is quiet.
    exe = setup.tool / f"cv{uuid.uuid4().hex[:8]}_idle.exe"
    shutil.copy(TARGET_BY_BITNESS[64], exe)
    image = setup.install()
    corvane = start32(wine, setup, image, "-w", "-mm", exe.stem[:10], to_windows_path(setup.dumps))
    corvane.wait_for_output(rf"Waiting for process named {exe.stem[:10]}\.\.\.")
    target = wine.start("--seconds", 60, exe=exe)
    target.wait_for_output(r"ready")
    rc = corvane.wait(timeout=60)
    plain = (corvane.out_path.read_bytes() + corvane.err_path.read_bytes()).replace(b"\0", b"")

    assert rc == 1, plain
    assert plain.count(b"Waiting for process named") == 1, plain
    files = dump_files(setup.dumps)
    assert len(files) == 1 and files[0].startswith(exe.name + "_"), files
    assert Minidump(setup.dumps / files[0]).processor_architecture() == ARCH_X64
    assert setup.written_images() == []


@pytest.mark.parametrize("mode, code", [("normal", None), ("divide", -1073741676), ("overflow", -1073741571)])
def test_the_32bit_instance_calls_a_32bit_callback_library(wine, setup, mode, code):
    # The platform's callback takes three arguments; the routine is handed
    # a fourth, which a 32-bit routine does not pop. A fault in the routine
    # ends the run with the code that cannot be read as a count of dumps.
    target = start_target(wine, 32)
    image = setup.install()
    rc, out, err = run32(wine, setup, image, "-md", to_windows_path(CALLBACK32), str(target.pid),
                         to_windows_path(setup.dumps), env={"CORVANE_DUMP_CALLBACK": mode})

    assert rc == (1 if mode == "normal" else exit_code(-13)), (out, err)
    files = dump_files(setup.dumps)
    if mode == "normal":
        assert len(files) == 1, (files, out)
        assert Minidump(setup.dumps / files[0]).processor_architecture() == ARCH_X86
        assert re.search(r"Dump 1 complete: ", out), out
    else:
        assert out.endswith(f"Exception in MiniDumpWriteDump Callback:\n{code}\n\n"), out
        assert files == []
    assert target.running()
