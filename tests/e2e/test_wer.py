"""Queueing to Windows Error Reporting (-wer) end to end: the real
corvane.exe in a folder of its own with the stand-in wer.dll
(tests/fakes/wer), which records every call and answers as the test asks,
and the stand-in dbghelp.dll, which writes small dumps quickly and can fail
on cue. Last, the same against Wine's own wer.dll, whose reporting is
disabled."""

import re
import shutil
from pathlib import Path

import pytest

from conftest import BUILD, CORVANE, STAMP, TARGETS, TIMING, text, to_windows_path

FAKE_WER = BUILD / "fakes" / "wer" / "wer.dll"
FAKE_WER_NOEXPORT = BUILD / "fakes" / "wer-noexport" / "wer.dll"
FAKE_DBGHELP = BUILD / "fakes" / "dbghelp" / "dbghelp.dll"
BASE_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d;dbghelp=n,b"

class Rig:
    """corvane.exe with the stand-in libraries, a dump folder and the call log."""

    def __init__(self, root: Path, wer=FAKE_WER):
        self.bin = root / "bin"
        self.dumps = root / "dumps"
        self.bin.mkdir()
        self.dumps.mkdir()
        self.exe = self.bin / "corvane.exe"
        shutil.copy(CORVANE, self.exe)
        shutil.copy(FAKE_DBGHELP, self.bin / "dbghelp.dll")
        if wer is not None:
            shutil.copy(wer, self.bin / "wer.dll")
        self.log = root / "wer.log"

    def env(self, wer="", dbghelp="", wer_override="wer=n,b"):
        return {"WINEDLLOVERRIDES": f"{BASE_OVERRIDES};{wer_override}", "CORVANE_FAKE_WER": wer,
                "CORVANE_FAKE_WER_LOG": to_windows_path(self.log), "CORVANE_FAKE_DBGHELP": dbghelp}

    def calls(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def files(self):
        return sorted(p.name for p in self.dumps.iterdir())

    def run_log(self):
        logs = [p for p in self.dumps.iterdir() if p.suffix == ".log"]
        assert len(logs) == 1, self.files()
        return logs[0].read_text(encoding="latin-1").replace("\r\n", "\n")


@pytest.fixture
def rig(tmp_path):
    return Rig(tmp_path)


@pytest.fixture
def idle(wine):
    return wine.target("idle_target", "--seconds", "60")


def run(wine, rig, target, *options, timeout=60, **env):
    return wine.run(*options, "-wer", target.pid, to_windows_path(rig.dumps), exe=rig.exe,
                    env=rig.env(**env), timeout=timeout)


def dump_names(rig):
    return [n for n in rig.files() if n.endswith(".dmp")]


def test_mini_and_full_queue_only_the_full_dump(wine, rig, idle):
    r = run(wine, rig, idle, "-mm", "-ma", "-log")
    out = text(r)
    assert r.returncode == 1, r

    image = to_windows_path(TARGETS / "idle_target.exe")
    calls = rig.calls()
    full = [c for c in calls if c.startswith("add ")]
    assert len(full) == 1 and full[0].startswith("add type=3 flags=1 path="), calls
    full_path = full[0].split("path=", 1)[1]
    assert full_path.endswith("_Full.dmp"), calls
    assert calls == [
        "create event=Corvane type=0 size=2208 process=ffffffffffffffff consent=Corvane friendly=Corvane"
        f" name=idle_target.exe path={image} description=idle_target.exe",
        "param 0 ApplicationName=idle_target.exe",
        "param 1 ApplicationVersion=0.0.0.0",
        "param 2 Trigger=Manual",
        "param 3 ExceptionCode=cfffffff",
        "param 4 SessionID=Unspecified",
        f"add type=3 flags=1 path={full_path}",
        "submit consent=2 flags=0x24",
        f"delete {full_path} ok=1",
        "close",
    ]
    # The queued file is gone; the Mini dump and the run log stay.
    remaining = dump_names(rig)
    assert len(remaining) == 1 and remaining[0].endswith("_Mini.dmp"), rig.files()
    assert re.search(rf"^{STAMP}WER: Queued$", out, re.M), out
    assert "Queuing to WER" not in out, out
    log = rig.run_log()
    assert re.search(rf"{STAMP} Queuing to WER\.\.\.\n{STAMP} WER: Queued\n", log), log


def test_failed_dump_submits_an_empty_report(wine, rig, idle):
    r = run(wine, rig, idle, "-ma", dbghelp="fail=8007001F")
    out = text(r)
    calls = rig.calls()
    assert not [c for c in calls if c.startswith("add ")], calls
    assert calls[-2:] == ["submit consent=2 flags=0x24", "close"], calls
    assert re.search(rf"^{STAMP}WER: Queued$", out, re.M), out
    assert dump_names(rig) == [], rig.files()


@pytest.mark.xdist_group(TIMING)
@pytest.mark.needs_processors
def test_exception_and_cpu_triggers_send_their_code_and_report_type(wine, rig):
    # An unhandled exception: its code, as a report of type 2.
    raiser = wine.target("exception_raiser", "--wait-debugger", "30000", "--deadline", "40000",
                         "unhandled", "e0000001")
    r = run(wine, rig, raiser, "-e")
    assert r.returncode == 1, r
    calls = rig.calls()
    assert calls[0].startswith("create event=Corvane type=2 "), calls
    assert "param 2 Trigger=Exception" in calls and "param 3 ExceptionCode=e0000001" in calls, calls

    # A CPU trigger has no exception of its own.
    rig.log.unlink()
    spinner = wine.target("cpu_spinner", "--threads", "0", "--busy", "60", "--seconds", "70")
    spinner.wait_for_output(r"busy \d+ threads")
    r = run(wine, rig, spinner, "-c", "20", "-s", "1", "-n", "1", timeout=90)
    assert r.returncode == 1, r
    calls = rig.calls()
    assert calls[0].startswith("create event=Corvane type=0 "), calls
    assert "param 2 Trigger=CPU" in calls and "param 3 ExceptionCode=cfffffff" in calls, calls


# A failure prints its two lines (the second is the error text with the
# context after it); files not queued stay in the folder.
FAILURES = [
    ("create", dict(wer="fail-create=80004005"), None, "0x80004005",
     "Failed to initialize WER Report"),
    ("add", dict(wer="fail-add=8007000E"), None, "0x8007000E",
     "Failed to add file to WER Report: {path}"),
    ("submit", dict(wer="fail-submit=80070005"), None, "0x80070005",
     "Failed to submit WER Report"),
    ("no wer.dll", dict(wer_override="wer="), "none", "0x8007007E",
     "Failed to initialize WER Report"),
    ("no submit export", {}, FAKE_WER_NOEXPORT, "0x80004002",
     "Failed to initialize WER Report"),
]


@pytest.mark.parametrize("name,env,library,code,context", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_print_their_message_and_error_text(wine, tmp_path, idle, name, env, library, code, context):
    rig = Rig(tmp_path, wer=None if library == "none" else (library or FAKE_WER))
    r = run(wine, rig, idle, "-ma", **env)
    out = text(r)
    assert r.returncode == 1, r
    dumps = dump_names(rig)
    assert len(dumps) == 1, rig.files()
    context = context.format(path=to_windows_path(rig.dumps / dumps[0]))
    m = re.search(rf"^{STAMP}Error: {code}; {re.escape(context)}\n(.*)\n{re.escape(context)}\n", out, re.M)
    assert m, out
    assert f"(0x{code[2:]}, " in m.group(1) or f"Error 0x{code[2:]} " in m.group(1), out
    assert "WER: " not in out, out
    assert not [c for c in rig.calls() if c.startswith("delete ")], rig.calls()


def test_parameter_failure_ends_the_report_silently(wine, rig, idle):
    r = run(wine, rig, idle, "-ma", wer="fail-param=ExceptionCode")
    out = text(r)
    calls = rig.calls()
    assert calls[-2:] == ["param 3 ExceptionCode=cfffffff", "close"], calls
    assert "WER" not in out.replace("Queue to WER", ""), out
    assert len(dump_names(rig)) == 1, rig.files()


def test_wine_reporting_disabled(wine, tmp_path, idle):
    # Wine's own wer.dll takes the report and answers that reporting is
    # disabled; it deletes nothing.
    rig = Rig(tmp_path, wer=None)
    r = run(wine, rig, idle, "-ma", wer_override="wer=b")
    out = text(r)
    assert r.returncode == 1, r
    assert re.search(rf"^{STAMP}WER: Disabled$", out, re.M), out
    assert len(dump_names(rig)) == 1, rig.files()
