"""The bound on the dump folder (-keep N), end to end under Wine.

A folder holds this image's older dumps (plain, with kind and collision
suffixes, kernel and clone files, in another letter case), another image's
dumps and files of the operator's own, some named almost like ours, all
older than any new dump. Several runs with -keep N follow, on the live road,
the timed monitor, a run of two kinds, the 32-bit image, and the post-mortem
road through a registration that carries -keep. After each run exactly the
newest N of this image's dumps remain, every file deleted is named by a
line, and nothing else in the folder has changed."""

import os
import re
import shutil
import time

import pytest

from conftest import BUILD, CORVANE, TARGETS, exit_code, text, to_windows_path

CORVANE32 = BUILD / "x86" / "corvane.exe"
TARGET32 = BUILD / "x86" / "targets" / "idle_target.exe"
OLD = time.mktime((2024, 1, 1, 12, 0, 0, 0, 0, -1))

# This image's older dumps, oldest first; files of one dump share a line.
OURS = [
    ["idle_target.exe_240101_120000.dmp"],
    ["idle_target.exe_240101_120000-1_Mini.dmp", "idle_target.exe_240101_120000-1_Full.dmp",
     "idle_target.exe_240101_120000-1_Full.Kernel.dmp"],
    ["IDLE_TARGET.EXE_240102_083000.dmp"],
    ["idle_target.exe_240103_090000.dmp", "idle_target.exe_240103_090000.DbgCfg.dmp"],
]
# Never touched: another image's dumps and the operator's files, older still.
OTHERS = [
    "other.exe_240101_120000.dmp", "other.exe_240101_120000-1_Full.dmp",
    "notes.txt", "idle_target.exe_240101_120000.dmp.bak", "idle_target.exe_240101_120000 (copy).dmp",
    "idle_target.exe.dmp", "idle_target.exe_240101_120000_notes.dmp", "my_idle_target.exe_240101_120000.dmp",
    "idle_target.exe_241301_120000.dmp", "idle_target.exe_240101_120000-100.dmp",
]
SUBFOLDER = "idle_target.exe_240101_110000.dmp"  # a folder named like a dump
KIND_OR_EXTENSION = re.compile(r"(_(Triage|Mini|MiniPlus|Custom|Callback|Full|FullCompressed))?"
                               r"(\.Kernel|\.DbgCfg)?\.dmp$", re.IGNORECASE)


def dump_key(name):
    """The files of one dump share their name up to the kind suffix."""
    return KIND_OR_EXTENSION.sub("", name).lower()


def for_image(names, image):
    """The same names for the dumps of another image (idle_target.exe and
    the other image trade places)."""
    def swap(name):
        return (name.replace("idle_target.exe", "\0").replace("IDLE_TARGET.EXE", "\1")
                .replace("other.exe", "idle_target.exe").replace("\0", image).replace("\1", image.upper()))
    return [swap(n) if isinstance(n, str) else [swap(m) for m in n] for n in names]


def seed(folder, ours=OURS, others=OTHERS):
    """The folder as the runs find it: every file older than any new dump,
    this image's dumps in their order, the operator's files older still."""
    folder.mkdir()
    for i, name in enumerate(others):
        (folder / name).write_bytes(f"operator file {name}".encode())
        os.utime(folder / name, (OLD - 86400 + i, OLD - 86400 + i))
    (folder / SUBFOLDER).mkdir()
    (folder / SUBFOLDER / "inside.dmp").write_bytes(b"inside")
    for i, names in enumerate(ours):
        for name in names:
            (folder / name).write_bytes(f"older dump {name}".encode())
            os.utime(folder / name, (OLD + 3600 * i, OLD + 3600 * i))
    return {name: (folder / name).read_bytes() for name in others}


class Folder:
    """The folder's dumps in the order they were written (write time, as
    the listing shows it), and the check after each run."""

    def __init__(self, folder, keep, others, image="idle_target.exe"):
        self.folder = folder
        self.keep = keep
        self.others = others
        self.image = image

    def files(self):
        return {p.name for p in self.folder.iterdir() if p.is_file()}

    def ours(self):
        return {name for name in self.files() if name not in self.others}

    def run(self, wine, *args, exe=CORVANE, expected_dumps=1):
        before = self.ours()
        r = wine.run("-nobanner", "-keep", str(self.keep), *args, to_windows_path(self.folder), exe=exe,
                     timeout=120)
        assert exit_code(r.returncode) == expected_dumps, r
        self.check(before, text(r))
        return r

    def check(self, before, output=None):
        now = self.ours()
        new = now - before
        assert new, f"no new dump: {sorted(now)}"
        # Exactly the newest `keep` dumps remain, the new one among them.
        groups = {}
        for name in now:
            groups.setdefault(dump_key(name), []).append(name)
        assert len(groups) <= self.keep, sorted(now)
        assert {dump_key(name) for name in new} <= set(groups), sorted(now)
        gone = before - now
        # Nothing else changed: the operator's files and the folder's folder.
        for name, data in self.others.items():
            assert (self.folder / name).read_bytes() == data, name
        assert (self.folder / SUBFOLDER / "inside.dmp").read_bytes() == b"inside"
        if output is not None:
            named = set(re.findall(r"Dump \d+ keep: Deleted (.+?), older than the newest "
                                   rf"{self.keep} dumps? of {re.escape(self.image)} \(-keep\)\.\n", output))
            # Every file gone is named; a dump of this run may have come and
            # gone within it (the first of two with -keep 1).
            assert {to_windows_path(self.folder / name) for name in gone} <= named, output
            assert not named & {to_windows_path(self.folder / name) for name in now}, output
            assert "Could not delete" not in output, output
        return gone


def expected_after(seeded_groups, new_groups, keep):
    """The dump keys that remain: the newest `keep` in write order."""
    order = [dump_key(g[0]) for g in seeded_groups] + new_groups
    return set(order[-keep:])


@pytest.mark.parametrize("keep", [1, 3])
def test_only_the_newest_dumps_of_the_image_remain_across_runs(wine, tmp_path, keep):
    folder = tmp_path / "dumps"
    others = seed(folder)
    state = Folder(folder, keep, others)
    target = wine.target("idle_target", "--seconds", "120")
    written = []

    def new_keys(run):
        """The dumps of a run in the order it wrote them."""
        keys = []
        for path in re.findall(r"Dump \d+ initiated: (.+)\n", text(run)):
            key = dump_key(path.rsplit("\\", 1)[-1])
            if key not in keys:
                keys.append(key)
        return keys

    # The timed monitor: two dumps in one run (a second apart, or with a
    # collision number in the same second).
    r = state.run(wine, "-mm", "-n", "2", "-s", "1", str(target.pid), expected_dumps=2)
    written += new_keys(r)
    assert len(written) == 2, (written, r)
    assert {dump_key(n) for n in state.ours()} == expected_after(OURS, written, keep), sorted(state.ours())

    # The live road, one kind, then two kinds (one dump of two files).
    for kinds in (["-mm"], ["-mm", "-ma"]):
        written += new_keys(state.run(wine, *kinds, str(target.pid)))
        assert {dump_key(n) for n in state.ours()} == expected_after(OURS, written, keep), sorted(state.ours())
    suffixed = [n for n in state.ours() if dump_key(n) == written[-1]]
    assert sorted(n[-9:] for n in suffixed) == ["_Full.dmp", "_Mini.dmp"], suffixed


def test_a_file_that_cannot_be_deleted_is_named_and_stays(wine, tmp_path):
    folder = tmp_path / "dumps"
    others = seed(folder)
    pinned = folder / OURS[1][0]
    pinned.chmod(0o444)  # read-only for Windows too: the delete is refused
    target = wine.target("idle_target", "--seconds", "60")
    r = wine.run("-nobanner", "-mm", "-keep", "1", str(target.pid), to_windows_path(folder))
    assert exit_code(r.returncode) == 1, r
    out = text(r)
    assert re.search(rf"Dump 1 keep: Could not delete {re.escape(to_windows_path(pinned))}, older than the newest "
                     r"1 dump of idle_target\.exe; it stays:\n.*Access denied", out), out
    assert pinned.exists()
    remaining = {p.name for p in folder.iterdir() if p.is_file()} - set(others)
    assert len(remaining) == 2, sorted(remaining)  # the new dump and the pinned file
    for name, data in others.items():
        assert (folder / name).read_bytes() == data, name


@pytest.mark.parametrize("args, message", [
    (["1234", "-keep"], None),
    (["-keep", "0", "1234"], None),
    (["-keep", "-2", "1234"], None),
    (["-keep", "two", "1234"], None),
    (["-keep", "2", "1234", "Z:\\tmp\\crash_PID.dmp"],
     "Keep (-keep) requires a dump file name that contains PROCESSNAME, so that the dumps of this process can "
     "be told from others: crash_PID\n"),
])
def test_refused_counts_and_masks(wine, args, message):
    r = wine.run(*args)
    assert exit_code(r.returncode) == exit_code(-1), r
    out = text(r)
    if message is None:
        assert "Capture Usage:" in out, out
    else:
        assert message in out, out
        assert "Capture Usage:" not in out, out


def test_usage_and_summary_show_the_bound(wine, tmp_path):
    usage = text(wine.run("-?"))
    assert "                [-keep <Count>]\n" in usage
    assert "   -keep   Keep at most Count dumps of the process's image in the dump folder" in usage
    folder = tmp_path / "dumps"
    folder.mkdir()
    target = wine.target("idle_target", "--seconds", "60")
    r = wine.run("-nobanner", "-mm", "-n", "1", "-s", "1", "-keep", "4", str(target.pid), to_windows_path(folder))
    assert "Dumps kept:            4 newest of this image\n" in text(r), r


# --------------------------------------------------------------------------
# Debugger events, with the operator's own mask: only what that mask gives
# this image is a candidate, not the names of the default mask.

def test_debug_event_dumps_under_an_operator_mask(wine, tmp_path):
    folder = tmp_path / "dumps"
    others_list = ["exception_raiser.exe_240101_120000.dmp", "exception_raiser.exe_C000005.dmp",
                   "exception_raiser.exe_XYZ.dmp", "other.exe_C0000005.dmp", "notes.txt"]
    others = seed(folder, [["exception_raiser.exe_C0000005.dmp"], ["Exception_Raiser.exe_80000003-2.dmp"]],
                  others_list)
    state = Folder(folder, 1, others, image="exception_raiser.exe")
    target = wine.target("exception_raiser", "--wait-debugger", "30000", "--deadline", "40000",
                         "first", "e0000001", "first", "e0000002", "first", "e0000003")
    before = state.ours()
    r = wine.run("-nobanner", "-e", "1", "-n", "3", "-keep", "1", str(target.pid),
                 to_windows_path(folder / "PROCESSNAME_EXCEPTIONCODE"), timeout=120)
    assert exit_code(r.returncode) == 3, r
    state.check(before, text(r))
    assert state.ours() == {"exception_raiser.exe_E0000003.dmp"}, sorted(state.files())
    # The two dumps of the run before the last were named as they went.
    for code in ("E0000001", "E0000002"):
        assert f"keep: Deleted {to_windows_path(folder / f'exception_raiser.exe_{code}.dmp')}," in text(r), r


# --------------------------------------------------------------------------
# The 32-bit image: dumping a 32-bit target itself, and handing a 64-bit one
# to the 64-bit image with the same command line.

def test_the_32bit_image_keeps_the_bound_itself_and_through_the_64bit_one(wine, tmp_path):
    tool = tmp_path / "tool"
    tool.mkdir()
    shutil.copy(CORVANE32, tool / "corvane.exe")
    folder = tmp_path / "dumps"
    others = seed(folder)
    state = Folder(folder, 1, others)

    target32 = wine.target("idle_target", "--seconds", "120", exe=TARGET32)
    state.run(wine, "-mm", str(target32.pid), exe=tool / "corvane.exe")
    state.run(wine, "-mm", str(target32.pid), exe=tool / "corvane.exe")

    target64 = wine.target("idle_target", "--seconds", "120")
    r = state.run(wine, "-mm", str(target64.pid), exe=tool / "corvane.exe")
    assert len(state.ours()) == 1, sorted(state.ours())
    assert "Dump 1 keep: Deleted" in text(r), r
    assert sorted(p.name for p in tool.iterdir()) == ["corvane.exe"], "the 64-bit image was left behind"


# --------------------------------------------------------------------------
# The post-mortem road: the registration carries -keep, and every crash
# Wine hands to the registered command bounds the folder.

AEDEBUG_KEY = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug"


def debugger_value(wine, env):
    r = wine.run("query", AEDEBUG_KEY, "/v", "Debugger", "/reg:64", exe="reg", env=env)
    assert r.returncode == 0, r
    m = re.search(r"Debugger\s+REG_SZ\s+(.*)", r.stdout)
    assert m, r
    return m.group(1).strip()


def test_a_registration_with_keep_bounds_the_folder_at_every_crash(wine, private_prefix, tmp_path):
    penv = {"WINEPREFIX": private_prefix}
    folder = tmp_path / "aedebug-dumps"
    ours, others_list = for_image(OURS, "crasher.exe"), for_image(OTHERS, "crasher.exe")
    others = seed(folder, ours, others_list)
    state = Folder(folder, 2, others, image="crasher.exe")
    before_install = debugger_value(wine, penv)
    installed = wine.run("-i", to_windows_path(folder), "-mm", "-keep", "2", env=penv)
    try:
        assert installed.returncode == 0, installed
        assert debugger_value(wine, penv) == (
            f'"{to_windows_path(CORVANE)}" -mm -keep 2 -j "{to_windows_path(folder)}" %ld %ld %p')
        written = [dump_key(names[0]) for names in ours]
        for crash in range(3):
            before = state.ours()
            crasher = wine.target("crasher", "aedebug", env=penv)
            crasher.wait(timeout=150)
            state.check(before)
            new = {dump_key(n) for n in state.ours() - before}
            assert len(new) == 1, sorted(state.ours())
            written += sorted(new)
            assert {dump_key(n) for n in state.ours()} == set(written[-2:]), (crash, sorted(state.ours()))
    finally:
        removed = wine.run("-u", env=penv)
        assert removed.returncode == 0, removed
        assert debugger_value(wine, penv) == before_install
