"""Faults in the middle of a dump, end to end with Wine's own debug-help
library, which reports success both when the target is killed during a Full
dump and when the disk fills: corvane must check what was written. No fault
may leave a file or a completion line, the exit code counts only whole
dumps, and the target, where it lives, runs on and is no longer debugged. A
full-memory dump that cannot fit is not even started.

The dump folders are small tmpfs mounts (the suite runs as root); each is
unmounted when its test ends."""

import os
import re
import subprocess
import time

import pytest

from conftest import CORVANE, STAMP, decode, dump_files, text, to_windows_path

NOT_WHOLE = re.compile(STAMP + r"Dump (\d+) error: The dump file is not whole: (.*)\n")
ERROR_LINE = re.compile(STAMP + r"Dump (\d+) error: Error writing dump file: 0x([0-9A-F]{8})\n")
NO_ROOM = re.compile(STAMP + r"Dump (\d+) error: Not enough free space for the (\w+) dump: it needs at least (\d+) "
                     r"bytes, the volume has (\d+) bytes free\.\n")
AVAILABLE = re.compile(STAMP + r"Dump (\d+) info: Available space: (\d+)\n")


@pytest.fixture(autouse=True)
def as_root():
    """The suite runs as root (README); mounting a tmpfs needs it. Otherwise
    the tests fail instead of skipping."""
    assert os.geteuid() == 0, "mounting a tmpfs needs root"


@pytest.fixture
def mount(tmp_path):
    """mount(*options) gives a fresh tmpfs folder mounted with those options."""
    mounted = []

    def make(*options):
        folder = tmp_path / f"mnt{len(mounted)}"
        folder.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", ",".join(options), "tmpfs", str(folder)], check=True,
                       stdin=subprocess.DEVNULL)
        mounted.append(folder)
        return folder

    yield make
    for folder in mounted:
        subprocess.run(["umount", "-l", str(folder)], stdin=subprocess.DEVNULL)


def assert_runs_on(target, timeout=10):
    """The target keeps beating after the run: not killed, not left suspended."""
    assert target.running(), target.stdout[-300:]
    before = target.stdout.count("beat ")
    deadline = time.time() + timeout
    while time.time() < deadline and target.stdout.count("beat ") <= before:
        time.sleep(0.2)
    assert target.stdout.count("beat ") > before, target.stdout[-300:]


def assert_free_and_running(raiser, timeout=20):
    """A debugged target runs on with no debugger: its heartbeat says so."""
    deadline = time.time() + timeout
    while time.time() < deadline and "heartbeat debugged=0" not in raiser.stdout:
        assert raiser.running(), raiser.stdout
        time.sleep(0.2)
    assert "heartbeat debugged=0" in raiser.stdout, raiser.stdout
    assert raiser.running(), raiser.stdout


def test_target_killed_during_a_full_dump(wine, tmp_path):
    folder = tmp_path / "dumps"
    folder.mkdir()
    # Big enough that Wine's library (a few MB/s) is still writing when it dies.
    target = wine.target("idle_target", "--commit-mb", "200", "--seconds", "120")
    corvane = wine.start("-ma", target.pid, to_windows_path(folder))
    corvane.wait_for_output(r"Dump 1 initiated: ", timeout=60)
    time.sleep(1)
    target.kill()
    rc = corvane.wait(timeout=180)
    out = text(corvane)
    assert "complete:" not in out, out
    # Reported as the target's end, whether the library noticed it or not.
    assert re.search(STAMP + r"Dump 1 error: (Target process ended while the dump was written|"
                             r"Target process no longer running)\.\n", out), out
    assert ERROR_LINE.search(out), out
    assert rc == 0, out
    assert re.search(STAMP + r"Dump count not reached\.\n", out), out
    assert dump_files(folder) == [], list(folder.iterdir())


@pytest.mark.parametrize("kind, name", [("-ma", "Full"), ("-mac", "FullCompressed")])
def test_full_dump_that_cannot_fit_is_not_started(wine, mount, kind, name):
    folder = mount("size=4m")
    target = wine.target("idle_target", "--commit-mb", "16", "--heartbeat", "--seconds", "60")
    # Two dumps, one a second (CPU below 100%): neither would fit, so neither
    # is started: no file, no filled disk, nothing counted.
    r = wine.run(kind, "-cl", "100", "-s", "1", "-n", "2", target.pid, to_windows_path(folder), timeout=120)
    out = text(r)
    refused = NO_ROOM.findall(out)
    assert [(n, kind_name) for n, kind_name, _, _ in refused] == [("1", name), ("2", name)], out
    # It needs at least the target's committed memory (16 MB and more); the
    # free space is the dump folder's own volume's, as the info line says.
    spaces = AVAILABLE.findall(out)
    assert [n for n, _ in spaces] == ["1", "2"], out
    for (_, _, needed, free), (_, available) in zip(refused, spaces):
        assert int(needed) > 16 * 1024 * 1024 and int(free) <= 4 * 1024 * 1024, out
        assert int(free) <= int(available), out
    assert "initiated:" not in out and "complete:" not in out, out
    assert not ERROR_LINE.search(out) and not NOT_WHOLE.search(out), out
    assert r.returncode == 0, r
    assert re.search(STAMP + r"Dump count not reached\.\n", out), out
    assert list(folder.iterdir()) == []
    assert_runs_on(target)


def test_other_kinds_of_a_request_are_written_beside_a_full_dump_that_cannot_fit(wine, mount):
    folder = mount("size=4m")
    target = wine.target("idle_target", "--commit-mb", "16", "--heartbeat", "--seconds", "60")
    r = wine.run("-mm", "-ma", target.pid, to_windows_path(folder), timeout=120)
    out = text(r)
    # The Mini file (its size cannot be bounded in advance) is written as
    # ever and stays; the Full one is not started.
    [mini] = re.findall(STAMP + r"Dump 1 initiated: (.*)\n", out)
    assert re.search(STAMP + r"Dump 1 complete: \d+ MB written", out), out
    assert [name for _, name, _, _ in NO_ROOM.findall(out)] == ["Full"], out
    assert out.index("Dump 1 complete: ") < out.index("Not enough free space"), out
    assert dump_files(folder) == [mini.rsplit("\\", 1)[1]], out
    # The request is not whole: it is not counted.
    assert r.returncode == 0, r
    assert re.search(STAMP + r"Dump count not reached\.\n", out), out
    assert_runs_on(target)


def test_full_disk(wine, mount):
    # A Mini dump (about 130 KB here) cannot be bounded in advance: it is
    # started, fills the disk, fails its check and is deleted, twice, the
    # second finding the space free again.
    folder = mount("size=64k")
    target = wine.target("idle_target", "--commit-mb", "16", "--heartbeat", "--seconds", "60")
    r = wine.run("-mm", "-cl", "100", "-s", "1", "-n", "2", target.pid, to_windows_path(folder), timeout=120)
    out = text(r)
    assert "complete:" not in out, out
    failures = NOT_WHOLE.findall(out)
    assert [n for n, _ in failures] == ["1", "2"], out
    assert all(re.match(r"memory range \d+ of \d+ ends at byte \d+ of a file of \d+ bytes", reason)
               for _, reason in failures), out
    assert [n for n, code in ERROR_LINE.findall(out)] == ["1", "2"], out
    assert not NO_ROOM.search(out), out
    assert r.returncode == 0, r
    assert re.search(STAMP + r"Dump count not reached\.\n", out), out
    # The free space of the dump folder's own volume, not of the drive root.
    spaces = [int(s) for _, s in AVAILABLE.findall(out)]
    assert len(spaces) == 2 and all(s <= 64 * 1024 for s in spaces), out
    assert list(folder.iterdir()) == []
    assert_runs_on(target)


@pytest.mark.parametrize("kind, size, failure", [
    ("-ma", "size=4m", NO_ROOM),     # not started
    ("-mm", "size=64k", NOT_WHOLE),  # started, cut short, deleted
])
def test_full_disk_under_the_debugger(wine, mount, kind, size, failure):
    folder = mount(size)
    raiser = wine.target("exception_raiser", "--wait-debugger", "30000", "--deadline", "40000",
                         "first", "C0000005")
    r = wine.run("-e", "1", kind, raiser.pid, to_windows_path(folder), timeout=120)
    out = text(r)
    assert "complete:" not in out, out
    assert failure.search(out), out
    assert r.returncode == 0, r
    assert list(folder.iterdir()) == []
    assert_free_and_running(raiser)


def test_read_only_folder(wine, mount):
    folder = mount("ro", "size=4m")
    target = wine.target("idle_target", "--heartbeat", "--seconds", "60")
    r = wine.run("-ma", target.pid, to_windows_path(folder))
    out = text(r)
    assert re.search(r"Error creating dump file:\n.+ \(0x[0-9A-F]{8}, -?\d+\)\n" + re.escape(to_windows_path(folder)),
                     out), out
    assert "initiated:" not in out and "complete:" not in out, out
    assert r.returncode == 0, r
    assert list(folder.iterdir()) == []
    assert_runs_on(target)


CREATE_FAILED = re.compile(r"Error creating dump file:\n.+ \(0x[0-9A-F]{8}, -?\d+\)\n")


@pytest.mark.parametrize("where", ["read-only mount", "missing folder"])
def test_timed_run_that_cannot_create_its_files_ends_at_the_count(wine, mount, tmp_path, where):
    # Each request whose file cannot be created is an attempt towards -n:
    # two of them end the run, which wrote no dump (exit code 0).
    if where == "read-only mount":
        folder = to_windows_path(mount("ro", "size=4m"))
    else:
        folder = to_windows_path(tmp_path / "gone") + "\\"
    target = wine.target("idle_target", "--heartbeat", "--seconds", "60")
    r = wine.run("-mm", "-n", "2", "-s", "1", target.pid, folder, timeout=40)
    out = text(r)
    assert len(CREATE_FAILED.findall(out)) == 2, out
    assert "initiated:" not in out and "complete:" not in out, out
    assert re.search(STAMP + r"Dump count not reached\.\n", out), out
    assert r.returncode == 0, r
    assert_runs_on(target)


@pytest.mark.parametrize("disk, prefix", [
    ("size=64k", r"Dump 1 info"),      # the disk fills during the dump
    ("ro", r"AeDebug info"),           # the file cannot be created
])
def test_jit_kill_after_a_failed_dump_leaves_the_crashed_process(wine, mount, private_prefix, tmp_path, disk, prefix):
    # -k must not kill the crashed process when its dump failed: its crash
    # then goes on to the system's handling (here: the crasher's filter,
    # which reports corvane's end).
    folder = mount(disk)
    output = tmp_path / "corvane-output.txt"
    crasher = wine.target("crasher", "j", to_windows_path(CORVANE), to_windows_path(folder),
                          to_windows_path(output), "-mm", "-k", env={"WINEPREFIX": private_prefix})
    crasher.wait(timeout=150)
    out = decode(output.read_bytes()).replace("\r\n", "\n") if output.exists() else ""
    assert "corvane timed out" not in crasher.stdout, out
    m = re.search(r"corvane exit (-?\d+) event (\d)", crasher.stdout)
    assert m and int(m.group(1)) == 0, (crasher.stdout, out)
    assert crasher.returncode == 0x77, crasher.stdout
    assert "complete:" not in out, out
    assert re.search(STAMP + prefix + r": Process not killed \(-k\): the dump was not written whole\. "
                             r"Its crash is left to the system\.\n", out), out
    assert re.search(STAMP + r"Dump count not reached\.\n", out), out
    assert list(folder.iterdir()) == []


def test_free_space_check_measures_the_target_not_corvane(wine, mount):
    # The volume lies between the two: it would hold a Full dump of Corvane's
    # own committed memory (some tens of MB under Wine), not one of the
    # target's (192 MB and more). The dump is not started.
    folder = mount("size=120m")
    target = wine.target("idle_target", "--commit-mb", "192", "--heartbeat", "--seconds", "60")
    r = wine.run("-ma", target.pid, to_windows_path(folder), timeout=120)
    out = text(r)
    refused = NO_ROOM.findall(out)
    assert [(n, kind) for n, kind, _, _ in refused] == [("1", "Full")], out
    needed, free = int(refused[0][2]), int(refused[0][3])
    assert needed > 192 * 1024 * 1024 and free <= 120 * 1024 * 1024, out
    assert "initiated:" not in out and list(folder.iterdir()) == [], out
    assert r.returncode == 0, r
    assert_runs_on(target)
