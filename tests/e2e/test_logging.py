"""The file log of -log: Trace entries in corvane.log in the Wine user's
temporary folder, and the run log in the dump folder. Cheap roads only: a
refused command line still copies its message (printed through the output
channel) into the file log. Runs in a private copy of the Wine prefix so the
user's temporary folder holds only what these tests write."""

import datetime
import re

import pytest

from conftest import text, to_windows_path, wine_temp_folder

WAIT_REFUSAL = "The wait option requires the process be specified by name.\n"
RUN_LOG_NAME = re.compile(r"^Corvane_(\d{8}_\d{6})\.(\d{3})\.log$")


@pytest.fixture
def penv(private_prefix):
    return {"WINEPREFIX": private_prefix}


@pytest.fixture
def log_file(private_prefix):
    """corvane.log in the Wine user's temporary folder (%TEMP%, on drive C:
    of the private prefix), deleted before and after the test."""
    path = wine_temp_folder(private_prefix) / "corvane.log"
    if path.exists():
        path.unlink()
    yield path
    if path.exists():
        path.unlink()


def test_without_log_no_file_is_created(wine, penv, log_file):
    r = wine.run("-w", "4572", env=penv)
    assert r.returncode == 255, r
    assert WAIT_REFUSAL in text(r)
    assert not log_file.exists()


def test_log_writes_trace_entries(wine, penv, log_file):
    r = wine.run("-log", "-w", "4572", env=penv)
    assert r.returncode == 255, r
    out = text(r)
    assert WAIT_REFUSAL in out
    # The logging library writes nothing to the console.
    assert "Logging initialized" not in out and "TRACE" not in out

    assert log_file.exists()
    lines = log_file.read_text(errors="replace").splitlines()
    init = [i for i, line in enumerate(lines) if line.endswith("Corvane::Logging initialized")]
    refusal = [i for i, line in enumerate(lines) if WAIT_REFUSAL.strip() in line]
    assert len(init) == 1 and len(refusal) == 1, lines
    assert init[0] < refusal[0]
    for i in init + refusal:
        assert "TRACE" in lines[i] and "[default]" in lines[i], lines[i]

    # A later run appends to the same file.
    assert wine.run("-log", "-w", "4572", env=penv).returncode == 255
    lines = log_file.read_text(errors="replace").splitlines()
    assert sum(line.endswith("Corvane::Logging initialized") for line in lines) == 2


def test_run_log_is_created_in_the_dump_folder(wine, penv, log_file, tmp_path):
    folder = tmp_path / "run log folder"
    folder.mkdir()
    before = datetime.datetime.now() - datetime.timedelta(seconds=5)
    r = wine.run("-log", "-i", to_windows_path(folder), "-ma", env=penv)
    after = datetime.datetime.now() + datetime.timedelta(seconds=5)
    try:
        assert r.returncode == 0, r
        names = [p.name for p in folder.iterdir()]
        assert len(names) == 1, names
        m = RUN_LOG_NAME.match(names[0])
        assert m, names
        stamp = datetime.datetime.strptime(m.group(1), "%Y%m%d_%H%M%S")
        assert before.replace(microsecond=0) <= stamp <= after, (stamp, before, after)
        # The registration prints plainly: nothing goes into the run log.
        assert (folder / names[0]).read_bytes() == b""
    finally:
        wine.run("-u", env=penv)


def test_run_log_and_file_log_of_a_dump(wine, penv, log_file, tmp_path):
    """One dump of a running target with -log: the console lines carry the
    time prefix without a blank, the run log with one, and the file log
    holds the console text with its percent signs doubled."""
    folder = tmp_path / "run 100% log"
    folder.mkdir()
    target = wine.target("idle_target", "--seconds", "60", env=penv)
    r = wine.run("-log", str(target.pid), to_windows_path(folder), env=penv)
    assert r.returncode == 1, r
    console = [line for line in text(r).splitlines() if line.startswith("[")]
    assert console and all(re.match(r"^\[\d\d:\d\d:\d\d\]\S", line) for line in console), console
    assert console[-1].endswith("]Dump count reached.")
    initiated = [line for line in console if "Dump 1 initiated: " in line]
    assert len(initiated) == 1 and "\\run 100% log\\" in initiated[0], console

    logs = [p for p in folder.iterdir() if RUN_LOG_NAME.match(p.name)]
    assert len(logs) == 1, list(folder.iterdir())
    run_log = logs[0].read_text(encoding="latin-1").replace("\r\n", "\n").splitlines()
    # The same messages, each "[hh:mm:ss] " + text.
    assert [line[:10] + line[11:] for line in run_log] == console, (run_log, console)
    assert all(line[10] == " " for line in run_log), run_log

    entries = log_file.read_text(errors="replace").splitlines()
    assert any(line.endswith("]Dump count reached.") and "TRACE" in line for line in entries), entries
    doubled = initiated[0].replace("%", "%%")
    assert any(line.endswith(doubled) for line in entries), (doubled, entries)


@pytest.mark.parametrize("road", ["dump written", "dump file cannot be created"])
def test_every_thread_logs_its_exit_before_the_run_ends(wine, penv, log_file, tmp_path, road):
    # The cancellation thread is told to stop at the end of every run and is
    # waited for: its exit entry is there even on the fast failure road,
    # where the run ends a moment after it started.
    target = wine.target("idle_target", env=penv)
    folder = to_windows_path(tmp_path) if road == "dump written" else r"C:\nonexistent\folder"
    r = wine.run("-log", "-mm", str(target.pid), folder, env=penv)
    assert r.returncode == (1 if road == "dump written" else 0), r
    lines = log_file.read_text(errors="replace").splitlines()
    for entry in (":ExternalQuitProc Enter", ":ExternalQuitProc Exit", " DebuggerThreadProc: Exit"):
        assert sum(line.endswith(entry) for line in lines) == 1, (entry, lines)
    enter = next(i for i, line in enumerate(lines) if line.endswith(":ExternalQuitProc Enter"))
    leave = next(i for i, line in enumerate(lines) if line.endswith(":ExternalQuitProc Exit"))
    assert enter < leave, lines
