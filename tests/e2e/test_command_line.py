"""End-to-end tests of the command line: usage, banner, validation messages
and the refusals of over-long input. The command line is parsed before any
target lookup, so made-up target names are fine here."""

import os
import re
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import CORVANE, WINE, decode, exit_code, to_windows_path, wine_env, wine_temp_folder

BANNER_FIRST_LINE = "\nCorvane v1.0 - "
SYNOPSIS_START = ("Monitors a process and writes a dump file when the process exceeds the\n"
                  "specified criteria or has an exception.\n\nCapture Usage: \n")
REFERENCE_END = "Examples:\n   Use -? -e to see example command lines.\n\n"
RULE = "-" * 79 + "\n"

INSTALL_MESSAGE = (
    "When enabling AeDebug Just-in-Time support (-i), only the Triage (-mt), Mini (-mm), Full (-ma), "
    "MiniPlus (-mp), Custom (-mc), Callback (-md), Kernel (-mk), Cloning via PSS (-r), Kill after Dump (-k), "
    "Avoid Timeout (-at), Process Tree (-pt), WER (-wer), Upload (-upload) and Keep (-keep) arguments can be used.\n")


def lf(text):
    """Text-mode streams write CR LF; compare with plain line feeds."""
    return text.replace("\r\n", "\n")


class Run:
    """A finished run with its streams in line-feed form."""

    def __init__(self, result):
        self.returncode = result.returncode
        self.stdout = lf(result.stdout)
        self.stderr = lf(result.stderr)
        self.output = self.stdout + self.stderr


def run(wine, *args, **kwargs):
    return Run(wine.run(*args, **kwargs))


def assert_banner_once(text):
    assert text.startswith(BANNER_FIRST_LINE), repr(text[:200])
    assert text.count("Corvane v1.0 - ") == 1


def test_no_arguments_prints_banner_and_usage(wine):
    r = run(wine)
    assert r.returncode == exit_code(-1)
    # Standard output is a file here, so the banner goes to standard error.
    assert_banner_once(r.stderr)
    assert r.stdout.startswith(SYNOPSIS_START)
    assert "Dump Types:\n   -mm     Write a 'Mini' dump file. (default)\n" in r.stdout
    assert "(80%+)." in r.stdout  # "%%" printed as one percent sign
    assert r.stdout.endswith(REFERENCE_END)


def test_help_prints_the_reference_sections(wine):
    r = run(wine, "-?")
    assert r.returncode == exit_code(-1)
    assert r.stdout.startswith(SYNOPSIS_START)
    assert "   corvane.exe -u\n\nDump Types:\n" in r.stdout
    for heading in ("Conditions:\n", "Install/Uninstall:\n", "Automated Termination:\n", "Filename:\n"):
        assert heading in r.stdout
    assert r.stdout.endswith(REFERENCE_END)


def test_help_with_examples_replaces_the_reference(wine):
    r = run(wine, "/?", "-e")
    assert r.returncode == exit_code(-1)
    assert r.stdout.startswith(SYNOPSIS_START)
    assert "   corvane.exe -u\n\nExamples:\n\n- " in r.stdout
    assert "Dump Types:" not in r.stdout
    assert r.stdout.endswith(RULE + "\n")
    commands = [line for line in r.stdout.splitlines() if "C:\\>" in line]
    assert len(commands) >= 20
    assert all(line.startswith("    C:\\>corvane ") for line in commands)
    assert '    C:\\>corvane -p "\\Processor(_Total)\\% Processor Time" 80 notepad' in commands
    assert "    C:\\>corvane -u" in commands


def test_nobanner_suppresses_the_banner_but_still_writes_wide_text(wine):
    p = wine.start("-nobanner")  # no target: usage
    p.wait(timeout=60)
    assert p.returncode == exit_code(-1)
    raw = p.out_path.read_bytes()
    # UTF-16LE from the first character: the switch to wide text happened.
    assert raw.startswith("Monitors".encode("utf-16-le")), raw[:40]
    assert "Corvane v1.0" not in lf(p.stdout) + lf(p.stderr)
    assert lf(p.stdout).startswith(SYNOPSIS_START)


@pytest.mark.parametrize("args", [
    ["-n", "abc", "app"],
    ["-n", "0", "app"],
    ["-c", "20", "-c", "30", "app"],
    ["-c"],
    ["-mc", "0x10", "app"],
    ["0"],
    ["app", "Z:\\", "third"],
    ["-y", "Z:\\", "pkg", "-p", "1"],
    ["-j", "Z:\\", "1", "2"],
])
def test_malformed_command_line_shows_usage(wine, args):
    r = run(wine, *args)
    assert r.returncode == exit_code(-1)
    assert_banner_once(r.stderr)
    assert r.stdout.startswith(SYNOPSIS_START)


CLONING_MISSING = ("Process cloning (-r) is not available: this system has neither process snapshots "
                   "(PssCaptureSnapshot in kernel32.dll) nor process reflection (RtlCreateProcessReflection in "
                   "ntdll.dll).\n")

VALIDATION_CASES = [
    ("wait by id", ["-w", "4572"], "The wait option requires the process be specified by name.\n"),
    ("seconds alone", ["-s", "5", "app"],
     "Seconds (-s) are only supported for timer (-n), CPU usage (-c), memory commit (-m), "
     "performance counter (-p) and hung window (-h).\n"),
    ("single core", ["-u", "app"], "Single core scale (-u) requires CPU usage (-c).\n"),
    ("breakpoints", ["-b", "app"], "Breakpoints (-b) require exception monitoring (-e).\n"),
    ("filter", ["-f", "x", "app"],
     "Filtering (-f/-fx) requires exception monitoring (-e) and/or debug logging (-l).\n"),
    ("native only", ["-g", "app"],
     "Running as just a native debugger (-g) requires exception monitoring (-e) and/or debug logging (-l).\n"),
    ("avoid outage", ["-a", "app"], "Avoid outage (-a) requires process cloning (-r).\n"),
    ("jit with trigger", ["-j", "{tmp}", "1234", "560", "1A2B3C0", "-n", "2"],
     "Just-in-Time can only be used with the Mini, MiniPlus (-mp), Full (-ma) and Custom "
     "MiniDumpCallbackRoutine (-d) arguments.\n"),
    ("kill without install", ["-k", "app"], "Kill after dump is only valid with AeDebug Just-in-Time support (-i).\n"),
    ("install then refused option", ["-i", "-e"], INSTALL_MESSAGE),
    ("install with trigger", ["-i", "{tmp}", "-c", "50"], INSTALL_MESSAGE),
    ("install with jit", ["-i", "-j", "{tmp}", "1", "2", "3"], INSTALL_MESSAGE),
    # Wine reports Windows 7 and has neither process snapshots nor reflection.
    ("cloning", ["-r", "app"], CLONING_MISSING),
    ("compression workers", ["-cp", "4294967295", "app"],
     "Compression workers (-cp): 4294967295 is refused, as it is above the maximum of 2147483647.\n"),
    ("counter format", ["-p", "bogus", "10", "app"], "Invalid performance format:\n"),
]


@pytest.mark.parametrize("name,args,message", VALIDATION_CASES, ids=[c[0] for c in VALIDATION_CASES])
def test_validation_messages(wine, tmp_path, name, args, message):
    args = [a.replace("{tmp}", to_windows_path(tmp_path)) for a in args]
    r = run(wine, *args)
    assert r.returncode == exit_code(-1)
    assert_banner_once(r.stderr)
    assert r.stdout == message


def test_unknown_counter_reports_the_pdh_status(wine):
    r = run(wine, "-p", "\\No Such Object\\No Such Counter", "10", "app")
    assert r.returncode == exit_code(-1)
    head = 'Error opening performance counter "\\No Such Object\\No Such Counter":\n'
    assert r.stdout.startswith(head), repr(r.stdout)
    # Then the error text of the PDH status (Wine's PDH has no message
    # table, so the bare-number form): PDH_CSTATUS_NO_COUNTER or NO_OBJECT.
    assert re.search(r"0xC0000BB[89]", r.stdout[len(head):]), repr(r.stdout)


# What a run prints when the command line was accepted and the lookup of a
# made-up target name fails: nothing but the lookup's message.
NO_SUCH_NAME = ("No process matching the specified name can be found.\n"
                "Try elevating the command prompt or using Morrit to make one as SYSTEM.\n"
                "\tmorrit.exe -s -d -i cmd.exe\n"
                "\tcorvane.exe ...\n\n")


def test_known_counter_passes_the_parse(wine):
    # Wine's PDH knows this counter; the run goes on to the target lookup,
    # which fails for the made-up name (the debugger thread's exit code).
    r = run(wine, "-p", "\\Processor(_Total)\\% Processor Time", "99", "corvane_no_such_process.exe")
    assert r.returncode == exit_code(-2), r.output
    assert_banner_once(r.stderr)
    assert r.stdout == NO_SUCH_NAME


def test_cancel_without_instance(wine):
    r = run(wine, "-cancel", "512")
    assert r.returncode == exit_code(-1)
    assert_banner_once(r.stderr)
    head = "\nUnable to open cancel event named: Corvane-512\n"
    assert r.stdout.startswith(head), repr(r.stdout)
    # Error 2 (the name was not found) in the error-text form.
    assert r.stdout[len(head):].rstrip("\n").endswith("(0x00000002, 2)"), repr(r.stdout)


def test_cancel_sets_the_event_of_a_running_instance(wine):
    # The listener holds Corvane-<its pid> as a monitoring instance would.
    listener = wine.target("cancel_listener", "--seconds", "40")
    r = run(wine, "-cancel", str(listener.pid))
    assert r.returncode == exit_code(-1)
    # Found and set: no message, and so no banner either.
    assert r.output == ""
    listener.wait_for_output(r"cancelled", timeout=20)
    listener.wait(timeout=20)


def test_cancel_with_a_malformed_id_shows_usage(wine):
    r = run(wine, "-cancel", "5x")
    assert r.returncode == exit_code(-1)
    assert r.stdout.startswith(SYNOPSIS_START)


def test_missing_folder_for_launch_prints_the_full_path(wine, tmp_path):
    missing = to_windows_path(tmp_path) + "\\no_such_folder"
    r = run(wine, "-x", missing, "app.exe")
    assert r.returncode == exit_code(-1)
    assert_banner_once(r.stderr)
    assert r.stdout == f"\nThe directory does not exist: {missing}\n\n"


def test_dump_file_name_in_missing_folder_is_accepted(wine, tmp_path):
    # Folder plus dump name: the parse succeeds and the run goes on to the
    # target lookup (no usage, no directory report).
    path = to_windows_path(tmp_path) + "\\new_folder\\x.dmp"
    r = run(wine, "corvane_no_such_process.exe", path)
    assert r.returncode == exit_code(-2), r.output
    assert_banner_once(r.stderr)
    assert r.stdout == NO_SUCH_NAME


LONG_CASES = [
    ("dump folder", lambda t: ["app", t + "\\" + "d" * 300 + "\\"], "\nThe dump folder is too long"),
    ("dump file name", lambda t: ["app", t + "\\" + "n" * 300], "\nThe dump file name is too long"),
    ("existing folder", lambda t: ["app", t + "\\." * 140], "\nThe dump folder is too long"),
    ("filter item", lambda t: ["-e", "-f", "a" * 1022, "app"], "A filter (-f/-fx) is too long"),
    ("launch command line", lambda t: ["-x", t, "app.exe"] + ["x" * 500] * 5,
     "The command line of the program to launch (-x) is longer than 2047 characters.\n"),
]


@pytest.mark.parametrize("name,make,message", LONG_CASES, ids=[c[0] for c in LONG_CASES])
def test_overlong_input_is_refused(wine, tmp_path, name, make, message):
    r = run(wine, *make(to_windows_path(tmp_path)))
    assert r.returncode == exit_code(-1)
    assert_banner_once(r.stderr)
    assert r.stdout.startswith(message), repr(r.stdout[:300])


def test_log_option_enables_the_file_log(wine):
    log = wine_temp_folder() / "corvane.log"
    before = log.read_bytes().count(b"Corvane::Logging initialized") if log.exists() else 0
    r = run(wine, "-log", "-n", "0", "app")  # usage after -log: the log is already on
    assert r.returncode == exit_code(-1)
    assert log.exists()
    assert log.read_bytes().count(b"Corvane::Logging initialized") > before


def run_with_stdout_pipe(args, timeout=60):
    """Runs corvane with standard output on a pipe. Wine's server may keep
    the pipe open after the program ends, so a thread collects what arrives
    and the result is taken once the process has exited."""
    err_dir = Path(os.environ.get("TMPDIR", "/tmp"))
    err_path = err_dir / f"corvane-pipe-{os.getpid()}-{time.time_ns()}.err"
    with open(err_path, "wb") as err:
        p = subprocess.Popen([WINE, str(CORVANE), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=err, env=wine_env(), start_new_session=True)
    chunks = []

    def reader():
        fd = p.stdout.fileno()
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                return
            if not data:
                return
            chunks.append(data)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    try:
        rc = p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        p.wait(timeout=10)
        raise
    t.join(timeout=2)
    out = lf(decode(b"".join(chunks)))
    errtext = lf(decode(err_path.read_bytes()))
    err_path.unlink(missing_ok=True)
    return rc, out, errtext


def test_banner_goes_to_stdout_when_it_is_a_pipe():
    rc, out, err = run_with_stdout_pipe(["-s", "5", "app"])
    assert rc == exit_code(-1)
    assert "Corvane v1.0" not in err
    assert_banner_once(out)
    # Banner first, then the message, all in wide text.
    assert out.endswith("\n\nSeconds (-s) are only supported for timer (-n), CPU usage (-c), memory commit (-m), "
                        "performance counter (-p) and hung window (-h).\n"), repr(out)


def test_nobanner_through_a_pipe():
    rc, out, err = run_with_stdout_pipe(["-nobanner", "-u", "app"])
    assert rc == exit_code(-1)
    assert "Corvane v1.0" not in out + err
    assert out == "Single core scale (-u) requires CPU usage (-c).\n"
