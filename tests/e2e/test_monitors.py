"""The performance-trigger monitors end to end under Wine: CPU (-c, -cl, -u),
commit memory (-m, -ml), performance counter (-p, -pl), hung window (-h,
under Xvfb), the timed trigger (-n with -s), the end of every monitor when
the target exits, the GC-suspension monitor's file-log entries, and the
dropped-request lines of the dump limit.

Targets are small and dumps are Mini (Wine writes Full dumps slowly)."""

import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import TIMING, dump_paths, exit_code, skip_not_applicable, text, to_windows_path, wine_temp_folder
from dumpcheck import STREAM_COMMENT_W, Minidump, decode_comment

STAMP = r"\[(\d\d):(\d\d):(\d\d)\]"


def comments(folder: Path):
    """The comment stream of every dump in the folder, in name order."""
    result = []
    for path in dump_paths(folder):
        raw = Minidump(path).stream(STREAM_COMMENT_W)
        assert raw is not None, f"{path.name} has no comment stream"
        result.append(decode_comment(raw))
    return result


def stamped(out: str, pattern: str):
    """Matches of `pattern` at the start of a time-stamped line."""
    return list(re.finditer(rf"^{STAMP}{pattern}$", out, re.M))


def seconds_of(match) -> int:
    h, m, s = (int(match.group(i)) for i in (1, 2, 3))
    return h * 3600 + m * 60 + s


# --------------------------------------------------------------------------
# CPU

@pytest.mark.xdist_group(TIMING)
@pytest.mark.needs_processors
def test_cpu_above_threshold_writes_two_dumps(wine, dumps):
    # Busy far longer than needed: on a loaded machine a sample may fall
    # short of 50% and the count start again. The target is ended afterwards.
    spinner = wine.target("cpu_spinner", "--threads", "0", "--busy", "150", "--seconds", "160")
    busy = spinner.wait_for_output(r"busy \d+ threads:([ \d]+)\r?\n")
    busy_ids = {int(t) for t in busy.group(1).split()}
    result = wine.run("-c", "50", "-s", "3", "-n", "2", spinner.pid, to_windows_path(dumps), timeout=170)
    out = text(result)
    assert result.returncode == 2, out

    # Per dump: 1s and 2s (with a trailing blank), then 3s (Trigger).
    assert len(stamped(out, r"CPU: \d+% 1s ")) >= 2, out
    assert len(stamped(out, r"CPU: \d+% 2s ")) >= 2, out
    triggers = stamped(out, r"CPU: (\d+)% 3s \(Trigger\)")
    assert len(triggers) == 2, out
    assert re.search(rf"^{STAMP}Dump count reached\.$", out, re.M), out

    found = comments(dumps)
    assert len(found) == 2, out
    for comment, trigger in zip(found, triggers):
        m = re.search(r"\n\*\*\* Process exceeded 50% CPU \(system scale\) for 3 seconds\. "
                      r"Value: (\d+)%\. Hottest Thread: (\d+) \(0x([0-9a-f]+)\)\.", comment)
        assert m, comment
        value, tid, hex_tid = int(m.group(1)), int(m.group(2)), int(m.group(3), 16)
        assert value >= 50
        assert tid == hex_tid
        assert tid in busy_ids, (tid, busy_ids)
    # The hottest thread's context is the dump's exception record.
    for path, comment in zip(dump_paths(dumps), found):
        tid = int(re.search(r"Hottest Thread: (\d+)", comment).group(1))
        exception = Minidump(path).exception()
        assert exception is not None and exception[:2] == (tid, 0xCFFFFFFF), (path.name, exception)
    # The messages carry the values of the trigger lines.
    assert sorted(int(t.group(4)) for t in triggers) == sorted(
        int(re.search(r"Value: (\d+)%", c).group(1)) for c in found)
    assert spinner.running()


@pytest.mark.xdist_group(TIMING)
def test_cpu_trigger_on_the_fifth_sample_names_the_spinning_thread(wine, dumps):
    # One busy thread beside the idle main thread: the hottest thread of any
    # interval is the busy one. With -s 5 the process list is read only by
    # the fourth and fifth samples of a run; the trigger still comes on the
    # fifth and names the thread that burnt the interval before it.
    spinner = wine.target("cpu_spinner", "--threads", "1", "--busy", "80", "--seconds", "90")
    busy = spinner.wait_for_output(r"busy 1 threads: (\d+)\r?\n")
    busy_id = int(busy.group(1))
    result = wine.run("-u", "-c", "50", "-s", "5", "-n", "1", spinner.pid, to_windows_path(dumps), timeout=100)
    out = text(result)
    assert result.returncode == 1, out

    # A loaded machine may break a run of qualifying samples; the run that
    # triggers counts 1 to 5, one line a sample, and the fifth triggers.
    lines = stamped(out, r"CPU: +(\d+)% (?:(\d+)s (\(Trigger\))?|Below)")
    last_reset = max((i for i, m in enumerate(lines) if m.group(5) is None), default=-1)
    run = lines[last_reset + 1:]
    assert [int(m.group(5)) for m in run] == [1, 2, 3, 4, 5], out
    assert [m.group(6) for m in run] == [None] * 4 + ["(Trigger)"], out
    assert len(stamped(out, r"CPU: \d+% \d+s \(Trigger\)")) == 1, out

    [comment] = comments(dumps)
    m = re.search(r"\*\*\* Process exceeded 50% CPU \(uniprocessor scale\) for 5 seconds\. "
                  r"Value: (\d+)%\. Hottest Thread: (\d+) \(0x([0-9a-f]+)\)\.", comment)
    assert m, comment
    assert int(m.group(1)) == int(run[-1].group(4)), (comment, out)
    assert int(m.group(2)) == int(m.group(3), 16) == busy_id, (comment, busy_id)
    [path] = dump_paths(dumps)
    exception = Minidump(path).exception()
    assert exception is not None and exception[:2] == (busy_id, 0xCFFFFFFF), exception
    assert spinner.running()


@pytest.mark.xdist_group(TIMING)
def test_cpu_below_threshold_on_an_idle_target(wine, dumps):
    idle = wine.target("cpu_spinner", "--threads", "0", "--busy", "0", "--delay", "60", "--seconds", "60")
    result = wine.run("-cl", "10", "-s", "2", idle.pid, to_windows_path(dumps), timeout=90)
    out = text(result)
    assert result.returncode == 1, out
    assert stamped(out, r"CPU: [0-9]% 1s "), out
    assert stamped(out, r"CPU: [0-9]% 2s \(Trigger\)"), out
    [comment] = comments(dumps)
    assert re.search(r"\*\*\* Process didn't utilized 10% CPU \(system scale\) for 2 seconds\. "
                     r"Value: [0-9]%\. Hottest Thread: \d+ \(0x[0-9a-f]+\)\.", comment), comment


@pytest.mark.xdist_group(TIMING)
def test_cpu_drop_resets_the_count(wine, dumps):
    # Busy for a few seconds, then idle until the target ends. One busy
    # thread on the single-core scale: a loaded machine still gives one
    # thread a whole processor, but rarely gives every thread one.
    spinner = wine.target("cpu_spinner", "--threads", "1", "--delay", "3", "--busy", "5", "--seconds", "12")
    result = wine.run("-u", "-c", "50", "-s", "30", spinner.pid, to_windows_path(dumps), timeout=60)
    out = text(result)
    assert result.returncode == 0, out
    counted = stamped(out, r"CPU: \d+% (\d+)s ")
    assert counted, out
    assert [int(m.group(4)) for m in counted] == list(range(1, len(counted) + 1)), out
    # One "Below" line when the run of qualifying samples breaks, then silence.
    below = stamped(out, r"CPU: ([ \d]{3})% Below")
    assert len(below) == 1, out
    assert int(below[0].group(4)) < 50
    assert below[0].start() > counted[-1].start()
    assert "Above" not in out
    assert dump_paths(dumps) == []


@pytest.mark.xdist_group(TIMING)
def test_cpu_single_core_scale(wine, dumps, tmp_path):
    processors = os.cpu_count() or 1
    if processors < 4:
        skip_not_applicable("the two scales are hard to tell apart with few processors")
    spinner = wine.target("cpu_spinner", "--threads", "1", "--busy", "40", "--seconds", "45")
    spinner.wait_for_output(r"busy 1 threads")
    system_dumps = tmp_path / "system"
    system_dumps.mkdir()
    # Below 1000% always holds: the system-scale run shows every value.
    system = wine.start("-cl", "1000", "-s", "3", spinner.pid, to_windows_path(system_dumps))
    single = wine.run("-u", "-c", "60", "-s", "2", spinner.pid, to_windows_path(dumps), timeout=90)
    assert system.wait(timeout=90) == 1, text(system)

    out = text(single)
    assert single.returncode == 1, out
    scaled = [int(m.group(4)) for m in stamped(out, r"CPU: (\d+)% [12]s (?:\(Trigger\))?")]
    assert len(scaled) == 2 and min(scaled) >= 60, out
    [comment] = comments(dumps)
    assert re.search(r"\*\*\* Process exceeded 60% CPU \(uniprocessor scale\) for 2 seconds\. "
                     r"Value: (\d+)%\.", comment), comment

    # One busy thread is about one processor's share of the system.
    plain = [int(m.group(4)) for m in stamped(text(system), r"CPU: (\d+)% [123]s (?:\(Trigger\))?")]
    assert len(plain) == 3, text(system)
    assert max(plain) <= 100 // processors + 10, (plain, scaled)


# --------------------------------------------------------------------------
# Commit memory

@pytest.mark.xdist_group(TIMING)
def test_commit_above_threshold(wine, dumps):
    grower = wine.target("memory_grower", "--grow", "200", "--step", "10", "--step-ms", "250",
                         "--hold", "10", "--seconds", "30")
    result = wine.run("-m", "100", grower.pid, to_windows_path(dumps), timeout=90)
    out = text(result)
    assert result.returncode == 1, out
    [line] = stamped(out, r"Commit: ([ \d]{7})Mb")
    value = int(line.group(4))
    assert 100 <= value <= 260, out
    [comment] = comments(dumps)
    assert f"\n*** Process exceeded 100 MB commit usage for 10 seconds: {value} MB" in comment, comment
    # The grower was on its way up, not yet holding all of it.
    committed = [int(x) for x in re.findall(r"committed (\d+)", grower.stdout)]
    assert committed and max(committed) >= 100


def test_commit_below_threshold_after_the_memory_is_freed(wine, dumps):
    grower = wine.target("memory_grower", "--initial", "160", "--hold", "4", "--seconds", "25")
    result = wine.run("-ml", "100", "-s", "1", grower.pid, to_windows_path(dumps), timeout=90)
    out = text(result)
    assert result.returncode == 1, out
    [line] = stamped(out, r"Commit: ([ \d]{7})Mb")
    value = int(line.group(4))
    assert value < 100, out
    assert "freed" in grower.stdout
    [comment] = comments(dumps)
    assert f"\n*** Process didn't utilized 100 MB commit usage for 1 second: {value} MB" in comment, comment


# --------------------------------------------------------------------------
# Performance counter (Wine: "% Processor Time" reads a constant 5)

PROCESSOR_TIME = r"\Processor(_Total)\% Processor Time"


def test_counter_at_or_above_threshold_triggers(wine, dumps):
    idle = wine.target("cpu_spinner", "--threads", "0", "--busy", "0", "--delay", "60", "--seconds", "60")
    result = wine.run("-p", PROCESSOR_TIME, "3", idle.pid, to_windows_path(dumps), timeout=90)
    out = text(result)
    assert result.returncode == 1, out
    [line] = stamped(out, r"Counter: ([ \d-]{8})")
    value = int(line.group(4))
    assert value >= 3
    [comment] = comments(dumps)
    assert f'\n*** Counter "% Processor Time" exceeded 3 for 10 seconds. Value: {value}' in comment, comment


def test_counter_below_threshold_does_not_trigger(wine, dumps):
    short = wine.target("cpu_spinner", "--threads", "0", "--busy", "0", "--delay", "5", "--seconds", "5")
    result = wine.run("-pl", PROCESSOR_TIME, "3", short.pid, to_windows_path(dumps), timeout=60)
    out = text(result)
    assert result.returncode == 0, out
    assert "Counter:" not in out, out
    assert re.search(rf"^{STAMP}The process has exited\.$", out, re.M), out
    assert re.search(rf"^{STAMP}Dump count not reached\.$", out, re.M), out
    assert dump_paths(dumps) == []


def test_counter_that_does_not_exist(wine):
    result = wine.run("-p", r"\No Such Object\No Such Counter", "3", "4", timeout=60)
    out = text(result)
    assert result.returncode == exit_code(-1), out
    assert 'Error opening performance counter "\\No Such Object\\No Such Counter":\n' in out, out


# --------------------------------------------------------------------------
# The pause of -s after a dump (commit, counter and timed; the hung window
# below): the next sample comes only after it. Measured from the dump's
# completion line, so the time the dump itself takes cannot stand in for
# the pause.

PAUSE = 5


def assert_paused_after_each_dump(out: str, sample: str, seconds: int):
    """Every sample line that follows a dump's completion line comes at least
    `seconds` after it (the pause plus the one-second pacing, in whole-second
    stamps); returns the sample lines."""
    samples = stamped(out, sample)
    completions = stamped(out, r"Dump \d+ complete: .*")
    assert completions, out
    followed = 0
    for done in completions:
        later = [m for m in samples if m.start() > done.start()]
        if later:
            followed += 1
            assert seconds_of(later[0]) - seconds_of(done) >= seconds, (done.group(0), later[0].group(0), out)
    assert followed == len(completions) - 1, out  # only the last dump ends the run
    return samples


PAUSE_CASES = [
    # (name, options, sample line, trigger message with {value}, what the value must meet)
    ("commit", ["-m", "0"], r"Commit: ([ \d]{7})Mb",
     f"\n*** Process exceeded 0 MB commit usage for {PAUSE} seconds: {{value}} MB", lambda v: int(v) >= 0),
    # -pl meets its condition: "% Processor Time" reads 5 under Wine.
    ("counter below", ["-pl", PROCESSOR_TIME, "10"], r"Counter: ([ \d-]{8})",
     f'\n*** Counter "% Processor Time" didn\'t utilized 10 for {PAUSE} seconds. Value: {{value}}',
     lambda v: int(v) < 10),
    ("timed", [], r"Timed:()", f"\n*** Timed dump ({PAUSE} seconds)", lambda v: v == ""),
]


@pytest.mark.parametrize("name,options,sample,message,meets", PAUSE_CASES, ids=[c[0] for c in PAUSE_CASES])
def test_pause_after_each_dump(wine, dumps, name, options, sample, message, meets):
    idle = wine.target("cpu_spinner", "--threads", "0", "--busy", "0", "--delay", "60", "--seconds", "60")
    result = wine.run(*options, "-s", str(PAUSE), "-n", "2", idle.pid, to_windows_path(dumps), timeout=90)
    out = text(result)
    assert result.returncode == 2, out
    samples = assert_paused_after_each_dump(out, sample, PAUSE)
    assert len(samples) == 2, out
    assert re.search(rf"^{STAMP}Dump count reached\.$", out, re.M), out
    found = comments(dumps)
    assert len(found) == 2, out
    for comment, line in zip(found, samples):
        value = line.group(4).strip()
        assert meets(value), (value, out)
        assert message.format(value=value) in comment, comment


# --------------------------------------------------------------------------
# The target's exit ends every monitor, and the file log records each one

def corvane_log() -> Path:
    return wine_temp_folder() / "corvane.log"


def log_since(path: Path, offset: int) -> str:
    if not path.exists():
        return ""
    data = path.read_bytes()
    if len(data) < offset:  # the library rolled the file over
        offset = 0
    return data[offset:].decode("utf-8", errors="replace")


@pytest.mark.xdist_group(TIMING)
def test_target_exit_ends_every_monitor(wine, dumps):
    log = corvane_log()
    offset = log.stat().st_size if log.exists() else 0
    short = wine.target("cpu_spinner", "--threads", "0", "--busy", "0", "--delay", "4", "--seconds", "4")
    corvane = wine.start("-log", "-c", "95", "-m", "100000", "-p", r"\System\System Up Time", "999999999999",
                         "-net_gc_suspend", "500", short.pid, to_windows_path(dumps))
    corvane.wait_for_output(r"Press Ctrl-C to end monitoring", timeout=30)
    short.wait(timeout=30)
    ended = time.time()
    rc = corvane.wait(timeout=30)
    took = time.time() - ended
    out = text(corvane)
    assert rc == 0, out
    assert re.search(rf"^{STAMP}The process has exited\.$", out, re.M), out
    assert re.search(rf"^{STAMP}Dump count not reached\.$", out, re.M), out
    assert took < 8, (took, out)  # each monitor notices within a second; Wine adds start-up and exit
    assert dump_paths(dumps) == []

    entries = log_since(log, offset)
    for proc in ("CPUThreadProc", "CommitThreadProc", "PerfCounterThreadProc", "ETWThreadProc"):
        enter = re.findall(rf"(\d+):{proc} Enter", entries)
        exit_ = re.findall(rf"(\d+):{proc} Exit", entries)
        assert enter and exit_, (proc, entries)
        assert set(enter) & set(exit_), (proc, entries)  # the same thread entered and left
    # Wine's event tracing starts sessions but cannot open a real-time trace.
    assert re.search(r"\d+:ETWThreadProc Failed to open trace", entries), entries


def test_target_exit_ends_the_timed_pause(wine, dumps):
    log = corvane_log()
    offset = log.stat().st_size if log.exists() else 0
    short = wine.target("cpu_spinner", "--threads", "0", "--busy", "0", "--delay", "6", "--seconds", "6")
    result = wine.run("-log", "-n", "5", "-s", "60", short.pid, to_windows_path(dumps), timeout=60)
    out = text(result)
    assert result.returncode == 1, out
    assert len(stamped(out, r"Timed:")) == 1, out
    assert re.search(rf"^{STAMP}The process has exited\.$", out, re.M), out
    assert re.search(rf"^{STAMP}Dump count not reached\.$", out, re.M), out
    entries = log_since(log, offset)
    enter = set(re.findall(r"(\d+):TimedThreadProc Enter", entries))
    assert enter & set(re.findall(r"(\d+):TimedThreadProc Exit", entries)), entries


# --------------------------------------------------------------------------
# Dropped requests at the dump limit

@pytest.mark.xdist_group(TIMING)
def test_requests_waiting_for_the_slot_are_dropped(wine, dumps, slow_dbghelp):
    """CPU (below 1000% always holds) and commit (0 MB or more always holds)
    trigger every few seconds; with one dump slot and dumps of 4 seconds, the
    one that waits for the other's capture is dropped as no longer timely,
    or, at the last, finds the dump count reached."""
    idle = wine.target("cpu_spinner", "--threads", "0", "--busy", "0", "--delay", "90", "--seconds", "90")
    result = wine.run("-cl", "1000", "-m", "0", "-s", "1", "-n", "3", idle.pid, to_windows_path(dumps),
                      exe=slow_dbghelp.exe, env=slow_dbghelp.env(4000), timeout=120)
    out = text(result)
    assert result.returncode == 3, out
    late = stamped(out, r"(CPU|Commit) skipping: Trigger no longer timely\. "
                        r"Waited \d+\.\d seconds for another dump to complete\.")
    assert late, out
    dropped = stamped(out, r"(CPU|Commit) skipping: .*")
    assert all(m.group(0).endswith(("Already at dump count.", "for another dump to complete."))
               for m in dropped), out
    assert len(dump_paths(dumps)) == 3, out
    # The other drop lines need process cloning, which Wine lacks.
    assert " avoided: " not in out and " missed: " not in out


# --------------------------------------------------------------------------
# Hung window (needs an X server)

def free_display() -> int:
    for n in range(90, 140):
        if not Path(f"/tmp/.X{n}-lock").exists() and not Path(f"/tmp/.X11-unix/X{n}").exists():
            return n
    raise RuntimeError("no free X display")


@pytest.fixture(scope="module")
def xvfb():
    if shutil.which("Xvfb") is None:
        pytest.fail("Xvfb is not installed (scripts/setup installs it)")
    for _ in range(5):
        n = free_display()
        proc = subprocess.Popen(["Xvfb", f":{n}", "-nolisten", "tcp"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.time() + 10
        while time.time() < deadline and proc.poll() is None:
            if Path(f"/tmp/.X11-unix/X{n}").exists():
                break
            time.sleep(0.1)
        if proc.poll() is None:
            break
    else:
        pytest.fail("Xvfb did not start")
    try:
        yield f":{n}"
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


@pytest.fixture(scope="module")
def xenv(xvfb, private_prefix):
    """Windows need a desktop on an X server. The shared prefix's server may
    run without one, so the window tests run in a private copy of the prefix
    whose server starts with DISPLAY set (and is ended before Xvfb)."""
    return {"DISPLAY": xvfb, "WINEPREFIX": private_prefix}


def test_hung_window_dumps_once_per_pause(wine, dumps, xenv):
    # Hung for long enough that the window is still hung after the pause.
    window = wine.target("hung_window", "--pump", "1", "--hang", "26", "--seconds", "32", env=xenv)
    handle = int(window.wait_for_output(r"window 0x([0-9a-f]+)").group(1), 16)
    result = wine.run("-h", "-s", str(PAUSE), "-n", "2", window.pid, to_windows_path(dumps), env=xenv, timeout=90)
    out = text(result)
    assert result.returncode == 2, out
    # The second dump comes only after the pause.
    hung = assert_paused_after_each_dump(out, r"Hung Window:", PAUSE)
    assert len(hung) == 2, out
    assert "hanging" in window.stdout
    found = comments(dumps)
    assert len(found) == 2
    for comment in found:
        assert f"\n*** Hung window detected: {handle & 0xFFFFFFFF:x}" in comment, comment


def test_responsive_window_is_not_hung(wine, dumps, xenv):
    window = wine.target("hung_window", "--pump", "9", "--hang", "0", "--seconds", "9", env=xenv)
    result = wine.run("-h", "-s", "2", window.pid, to_windows_path(dumps), env=xenv, timeout=60)
    out = text(result)
    assert result.returncode == 0, out
    assert "Hung Window:" not in out, out
    assert re.search(rf"^{STAMP}The process has exited\.$", out, re.M), out
    assert dump_paths(dumps) == []


def test_hidden_or_foreign_hung_windows_are_ignored(wine, dumps, xenv):
    # A visible window of another process hangs, and so does the monitored
    # process's own window, which is never shown.
    wine.target("hung_window", "--pump", "1", "--hang", "14", "--seconds", "16", env=xenv)
    hidden = wine.target("hung_window", "--pump", "1", "--hang", "12", "--seconds", "14", "--hidden", "1",
                         env=xenv)
    result = wine.run("-h", "-s", "2", hidden.pid, to_windows_path(dumps), env=xenv, timeout=60)
    out = text(result)
    assert result.returncode == 0, out
    assert "Hung Window:" not in out, out
    assert "hanging" in hidden.stdout
    assert dump_paths(dumps) == []
