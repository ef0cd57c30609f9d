"""The post-mortem (AeDebug) road, end to end under Wine.

Two ways in:

* The real one: `corvane -i <folder> -ma` registers us as the AeDebug
  debugger, a crasher crashes unhandled, and Wine starts the registered
  command. Wine passes a meaningless value for the information address, so
  the dump carries no exception stream; `-u` must then put the AeDebug
  values back exactly as they were.
* The information one: the crasher's own unhandled-exception filter stands
  in for the platform. It fills a real JIT_DEBUG_INFO, creates an inheritable
  event and starts `corvane -j <folder> <pid> <event> <address>` (or the -jx
  and address-0 forms, or an information record that fails one check), so
  the dump's exception stream can be checked against what the crasher saw.

Everything runs in a private copy of the Wine prefix: the registration
changes the registry, and a crash that goes wrong would make Wine start a
debugger by itself.
"""

import re
import struct
import time

import pytest

from conftest import CORVANE, STAMP, decode, exit_code, to_windows_path
from dumpcheck import STREAM_EXCEPTION, STREAM_THREAD_LIST, Minidump, lldb_read

AEDEBUG_KEY = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug"
DUMP_NAME = re.compile(r"^crasher\.exe_\d{6}_\d{6}\.dmp$")
JIT_PREFIX = "*** Just-In-Time debugger. PID: {pid} Event Handle: {event} JIT Context: "

# Offsets in the x64 CONTEXT record.
CONTEXT_SIZE = 1232
CONTEXT_RSP = 0x98
CONTEXT_RIP = 0xF8


@pytest.fixture
def penv(private_prefix):
    return {"WINEPREFIX": private_prefix}


def exception_stream(dump: Minidump):
    """The exception stream in full: thread id, the record's fields, and the
    context bytes it points to; None without one."""
    raw = dump.stream(STREAM_EXCEPTION)
    if raw is None:
        return None
    assert len(raw) >= 168, f"exception stream of {len(raw)} bytes"
    thread_id, _align, code, flags, _nested, address, count = struct.unpack_from("<IIIIQQI", raw, 0)
    params = struct.unpack_from("<15Q", raw, 40)
    size, rva = struct.unpack_from("<II", raw, 160)
    return {
        "thread": thread_id, "code": code, "flags": flags, "address": address,
        "params": list(params[:count]), "context": dump.data[rva:rva + size],
    }


def thread_ids(dump: Minidump):
    raw = dump.stream(STREAM_THREAD_LIST)
    (count,) = struct.unpack_from("<I", raw, 0)
    return [struct.unpack_from("<I", raw, 4 + 48 * i)[0] for i in range(count)]


def only_dump(folder):
    files = sorted(p.name for p in folder.iterdir())
    assert len(files) == 1, files
    assert DUMP_NAME.match(files[0]), files
    return Minidump(folder / files[0])


# --------------------------------------------------------------------------
# The information road: the crasher's filter starts corvane itself.

def crash_report(stdout):
    """What the crasher's filter saw and did."""
    def field(pattern):
        m = re.search(pattern, stdout)
        assert m, f"{pattern!r} not in crasher output {stdout!r}"
        return m.groups()

    code, address, count, p0, p1 = field(r"exception code 0x([0-9A-F]+) address 0x([0-9A-F]+) "
                                         r"params (\d+) 0x([0-9A-F]+) 0x([0-9A-F]+)")
    rip, rsp = field(r"context rip 0x([0-9A-F]+) rsp 0x([0-9A-F]+)")
    event, = field(r'command .* -j "[^"]*" \d+ (\d+) ')
    return {
        "thread": int(field(r"crash thread (\d+)")[0]),
        "fault": int(field(r"fault 0x([0-9A-F]+)")[0], 16),
        "code": int(code, 16), "address": int(address, 16), "params": [int(p0, 16), int(p1, 16)][:int(count)],
        "rip": int(rip, 16), "rsp": int(rsp, 16),
        "info": int(field(r"jit info 0x([0-9A-F]+)")[0], 16),
        "event": int(event),
        "command": field(r"command (.*)")[0].strip(),
    }


def run_filter_crash(wine, penv, tmp_path, form, *options):
    folder = tmp_path / "dumps"
    folder.mkdir()
    output = tmp_path / "corvane-output.txt"
    crasher = wine.target("crasher", form, to_windows_path(CORVANE), to_windows_path(folder),
                          to_windows_path(output), *options, env=penv)
    crasher.wait(timeout=150)
    return crasher, folder, output


def corvane_output(path):
    return decode(path.read_bytes()) if path.exists() else ""


@pytest.mark.parametrize("form, message", [
    ("j", ".jdinfo 0x{info:x}"),
    ("jx", ".exr -1; .ecxr"),
])
def test_dump_carries_the_crash_from_the_jit_information(wine, penv, tmp_path, form, message):
    crasher, folder, output = run_filter_crash(wine, penv, tmp_path, form, "-mm")
    text = corvane_output(output)
    assert "corvane timed out" not in crasher.stdout, text
    crash = crash_report(crasher.stdout)
    if form == "jx":
        assert re.search(r" -j \"[^\"]*\" \d+ \d+ 0 -jx \d+ [0-9A-F]+$", crash["command"]), crash["command"]

    # Exit code of a run that wrote its one dump, and its closing line.
    m = re.search(r"corvane exit (-?\d+) event (\d)", crasher.stdout)
    assert m and int(m.group(1)) == 1, (crasher.stdout, text)
    assert "Dump count reached." in text, text
    assert m.group(2) == "0", "the event is only shown, not set"
    assert exit_code(crasher.returncode) == 0x77
    # The crashed process waits for us the whole time.
    assert re.search(r"Dump 1 held: at least \d+\.\d{3} seconds, stopped by its crash until this run ends\r?\n",
                     text), text

    dump = only_dump(folder)
    expected = JIT_PREFIX.format(pid=crasher.pid, event=crash["event"]) + message.format(info=crash["info"])
    comment = dump.comment()
    assert comment is not None and comment.endswith("\n" + expected), comment

    # The crashing thread's exception record and context, as the filter saw them.
    assert crash["code"] == 0xC0000005 and crash["params"] == [1, crash["fault"]]
    exc = exception_stream(dump)
    assert exc is not None, "no exception stream"
    assert exc["thread"] == crash["thread"]
    assert exc["thread"] in thread_ids(dump)
    assert exc["code"] == crash["code"]
    assert exc["address"] == crash["address"]
    assert exc["params"] == crash["params"]
    assert len(exc["context"]) == CONTEXT_SIZE
    rip, = struct.unpack_from("<Q", exc["context"], CONTEXT_RIP)
    rsp, = struct.unpack_from("<Q", exc["context"], CONTEXT_RSP)
    assert (rip, rsp) == (crash["rip"], crash["rsp"])

    # And a debugger reading the dump finds the crashing thread.
    view = lldb_read(dump.path)
    assert view.valid and crash["thread"] in view.threads, view.threads


NO_RECORD = ("No valid exception record in the just-in-time information ({why}): "
             "the dump is written without an exception stream.")


@pytest.mark.parametrize("form, why", [
    ("j0", "no information address was given"),
    ("jsize", "the information at 0x{info:x} has a size field of 12, not 40"),
    ("jthread", "the information at 0x{info:x} names thread 4294967280, which is not a thread of process {pid}"),
    ("jrecord", "the exception record at 0x10 cannot be read"),
])
def test_information_without_a_valid_record_gives_no_exception_stream(wine, penv, tmp_path, form, why):
    """A record that is not there, or not the crash's, is not made up: the
    dump has no exception stream (a reader would otherwise look for thread 0
    or show an exception at address 0), and a status line says why."""
    crasher, folder, output = run_filter_crash(wine, penv, tmp_path, form, "-mm")
    text = corvane_output(output)
    crash = crash_report(crasher.stdout)
    if form == "j0":
        assert crash["command"].endswith(f" {crasher.pid} {crash['event']} 0"), crash["command"]
    m = re.search(r"corvane exit (-?\d+)", crasher.stdout)
    assert m and int(m.group(1)) == 1, (crasher.stdout, text)
    assert "Dump count reached." in text, text
    line = NO_RECORD.format(why=why.format(info=crash["info"], pid=crasher.pid))
    assert re.search(STAMP + re.escape(line) + r"\r?\n", text), text
    assert text.count("No valid exception record") == 1, text

    dump = only_dump(folder)
    # The comment keeps its form: the address as given.
    address = 0 if form == "j0" else crash["info"]
    expected = JIT_PREFIX.format(pid=crasher.pid, event=crash["event"]) + f".jdinfo 0x{address:x}"
    assert dump.comment().endswith("\n" + expected), dump.comment()
    assert exception_stream(dump) is None, exception_stream(dump)
    assert crash["thread"] in thread_ids(dump)
    view = lldb_read(dump.path)
    assert view.valid and crash["thread"] in view.threads, view.threads


def test_kill_after_dump_ends_the_crashed_process(wine, penv, tmp_path):
    crasher, folder, output = run_filter_crash(wine, penv, tmp_path, "j", "-mm", "-k")
    # Terminated (exit code 0) while its filter still waited for corvane.
    assert crasher.returncode == 0, crasher.stdout
    assert "corvane exit" not in crasher.stdout
    assert "corvane timed out" not in crasher.stdout
    deadline = time.time() + 30
    while "Dump count reached." not in corvane_output(output) and time.time() < deadline:
        time.sleep(0.2)
    assert "Dump count reached." in corvane_output(output), corvane_output(output)
    dump = only_dump(folder)
    assert exception_stream(dump)["code"] == 0xC0000005


# --------------------------------------------------------------------------
# The real road: Wine starts the registered command for a crash.

def registry_state(wine, penv):
    """The AeDebug key and its subkeys: {key: {value name: (type, data)}}."""
    r = wine.run("query", AEDEBUG_KEY, "/s", "/reg:64", exe="reg", env=penv)
    assert r.returncode == 0, r
    keys = {}
    current = None
    for line in r.stdout.splitlines():
        if line.upper().startswith("HKEY_"):
            current = keys.setdefault(line.strip(), {})
        elif line.strip() and current is not None:
            parts = re.split(r"\s{4}", line.strip(), maxsplit=2)
            name, kind = parts[0], parts[1] if len(parts) > 1 else ""
            current[name] = (kind, parts[2] if len(parts) > 2 else "")
    assert keys, r
    return keys


def aedebug_values(state):
    return next(values for key, values in state.items() if key.lower().endswith("\\aedebug"))


def test_registered_corvane_dumps_a_real_crash(wine, penv, tmp_path):
    folder = tmp_path / "aedebug-dumps"
    folder.mkdir()
    before = registry_state(wine, penv)
    installed = wine.run("-i", to_windows_path(folder), "-ma", env=penv)
    try:
        assert installed.returncode == 0, installed
        assert "Corvane is now set as the Just-in-time (AeDebug) debugger." in installed.stdout
        values = aedebug_values(registry_state(wine, penv))
        assert values["Auto"] == ("REG_SZ", "1"), values
        assert values["Debugger"] == (
            "REG_SZ", f'"{to_windows_path(CORVANE)}" -ma -j "{to_windows_path(folder)}" %ld %ld %p'), values

        crasher = wine.target("crasher", "aedebug", env=penv)
        crasher.wait(timeout=150)
        # Ended by the access violation once the debugger was done.
        assert exit_code(crasher.returncode) == exit_code(0xC0000005), crasher.stdout

        dump = only_dump(folder)
        comment = dump.comment()
        assert comment is not None, "no comment stream"
        m = re.search(r"\n\*\*\* Just-In-Time debugger\. PID: (\d+) Event Handle: (\d+) "
                      r"JIT Context: \.jdinfo 0x([0-9a-f]+)$", comment)
        assert m, comment
        assert int(m.group(1)) == crasher.pid
        assert int(m.group(2)) != 0, "Wine passes a real event handle"
        assert thread_ids(dump), "no threads in the dump"
        # The address Wine passes leads to no valid record: no exception
        # stream rather than one of thread 0, code 0, address 0.
        assert exception_stream(dump) is None, exception_stream(dump)
    finally:
        removed = wine.run("-u", env=penv)
        assert removed.returncode == 0, removed
        assert "Corvane is no longer the Just-in-time (AeDebug) debugger." in removed.stdout
        assert registry_state(wine, penv) == before
