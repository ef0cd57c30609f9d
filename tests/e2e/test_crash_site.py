"""The crash-site line of exception dumps, end to end under Wine.

crash_site.exe faults on cue under `corvane -e` (unhandled exceptions), a
few instructions into a function of its own DLL or of its main image, or
where no module is, or raises an exception with a custom code; it tells the
faulting function's name and source line, and a vectored handler in it
reports the exception as the process itself saw it (code, address, thread,
parameters, and the module holding the address, with its base). The one
"Dump 1 exception:" line must name the same module, function, displacement,
line, thread and access, and Breakpad's minidump_stackwalk reading the dump
that was written must agree. Both programs carry DWARF 4 debug information,
which Wine's debug-help library reads; their copies in targets/stripped
carry none (the DLL keeps its exports). The post-mortem road runs through
crasher.exe's stand-in for the platform (see test_jit.py), whose report
carries its image base, the exception record and the crashing thread. The
stand-in debug-help library with the symbol interface (tests/fakes/dbghelp,
"dbghelp-symbols") shows the search path, the export form, a failing and a
slow library, and that symbol calls never overlap a dump write."""

import re
import shutil

import pytest

from breakpad import stackwalk
from conftest import (BUILD, CORVANE, STAMP, TARGETS, DbghelpRig, dump_files, text, to_windows_path,
                      wine_temp_folder)
from dumpcheck import Minidump
from test_jit import corvane_output, crash_report, run_filter_crash

CORVANE32 = BUILD / "x86" / "corvane.exe"
TARGETS32 = BUILD / "x86" / "targets"
CRASH_SITE = {(64, "debug"): TARGETS / "crash_site.exe", (32, "debug"): TARGETS32 / "crash_site.exe",
              (64, "stripped"): TARGETS / "stripped" / "crash_site.exe",
              (32, "stripped"): TARGETS32 / "stripped" / "crash_site.exe"}
SYMBOLS_DBGHELP = BUILD / "fakes" / "dbghelp-symbols" / "dbghelp.dll"
# Without dbghelp=n,b Wine loads its builtin dbghelp instead of the stand-in.

SITE_LINE = re.compile(rf"^{STAMP}Dump (\d+) exception: (.*)$", re.M)
SITE = re.compile(r"^(?P<what>\S+) at (?:"
                  r"(?P<module>[^ +!]+)!(?P<function>[^ +!]+)\+0x(?P<displacement>[0-9a-f]+)"
                  r"(?: \((?:(?P<export>export)|(?P<file>[^ :()]+):(?P<line>\d+))\))?|"
                  r"(?P<plain>[^ +!]+)\+0x(?P<offset>[0-9a-f]+)|"
                  r"0x(?P<address>[0-9a-f]+) in unknown module) \(thread 0x(?P<thread>[0-9a-f]+)\)"
                  r"(?:, (?P<access>read from|write to|execute at) 0x(?P<target>[0-9a-f]+))?$")
ACCESS = {0: "read from", 1: "write to", 8: "execute at"}
BREAKPAD_ACCESS = {0: "READ", 1: "WRITE", 8: "EXEC"}
UNREADABLE = "the exception record could not be read, so the crash site is unknown"


def site_lines(out):
    return SITE_LINE.findall(out)


def only_site(out):
    lines = site_lines(out)
    assert len(lines) == 1, out
    number, line = lines[0]
    assert number == "1"
    m = SITE.match(line)
    assert m, line
    return m


def site_module(site):
    """The module a site line names, with or without a symbol."""
    return site["module"] or site["plain"]


def field(stdout, pattern):
    m = re.search(pattern, stdout, re.M)
    assert m, f"{pattern!r} not in {stdout!r}"
    return m.groups()


def target_report(stdout):
    """What crash_site.exe knew: its bases, the faulting function, the
    faulting thread, and the exception as its vectored handler saw it."""
    code, address, thread, count, p0, p1 = field(
        stdout, r"^seen code 0x([0-9A-F]+) address 0x([0-9A-F]+) thread (\d+) params (\d+) 0x([0-9A-F]+) 0x([0-9A-F]+)")
    module = re.search(r"^seen module (\S+) base 0x([0-9A-F]+)", stdout, re.M)
    line = re.search(r"^fault line (\S+):(\d+)", stdout, re.M)
    raise_function = re.search(r"^raise function 0x([0-9A-F]+)", stdout, re.M)
    return {
        "name": field(stdout, r"^function name (\S+)")[0] if "function name" in stdout else None,
        "line": (line.group(1), int(line.group(2))) if line else None,
        "raise function": int(raise_function.group(1), 16) if raise_function else None,
        "exe": int(field(stdout, r"^exe base 0x([0-9A-F]+)")[0], 16),
        "lib": int(field(stdout, r"^lib base 0x([0-9A-F]+)")[0], 16),
        "function": int(field(stdout, r"^function 0x([0-9A-F]+)")[0], 16),
        "fault thread": int(field(stdout, r"^fault thread (\d+)")[0]),
        "code": int(code, 16), "address": int(address, 16), "thread": int(thread),
        "params": [int(p0, 16), int(p1, 16)][:int(count)],
        "module": (module.group(1), int(module.group(2), 16)) if module else None,
    }


class BreakpadView:
    """minidump_stackwalk -m: the crash line, the modules and the crashing
    thread's first frame."""

    def __init__(self, dump_path):
        self.modules = []
        self.frame0 = None
        crash = None
        for line in stackwalk(dump_path, machine=True).splitlines():
            parts = line.split("|")
            if parts[0] == "Crash":
                crash = parts
            elif parts[0] == "Module":
                self.modules.append((parts[1], int(parts[5], 16), int(parts[6], 16)))
        assert crash, "no crash line"
        self.reason, self.address, self.thread_index = crash[1], int(crash[2], 16), int(crash[3])
        for line in stackwalk(dump_path, machine=True).splitlines():
            parts = line.split("|")
            if len(parts) == 7 and parts[0] == str(self.thread_index) and parts[1] == "0":
                self.frame0 = (parts[2], int(parts[6], 16))
                break

    def module_of(self, address):
        """(name, offset) of the module holding the address, or None."""
        for name, base, end in self.modules:
            if base <= address <= end:
                return name, address - base
        return None


def thread_id_at(dump_path, index):
    return Minidump(dump_path).threads()[index][0]


def run_crash(wine, tmp_path, bitness, action, *options, symbols="debug", corvane=None, env=None):
    folder = tmp_path / "dumps"
    folder.mkdir()
    target = wine.target("crash_site", "--wait-debugger", "30000", "--deadline", "60000", *action,
                         exe=CRASH_SITE[bitness, symbols])
    result = wine.run(*options, str(target.pid), to_windows_path(folder),
                      exe=corvane or (CORVANE if bitness == 64 else CORVANE32), env=env)
    target.wait(timeout=60)
    files = dump_files(folder)
    return target, result, [folder / name for name in files]


def expected_symbol(seen, module, symbols):
    """How the site must name the faulting function: "debug" (function,
    displacement and line from the debug information), "export" (the
    function by its export), "raise" (kernelbase.dll's RaiseException, by
    whatever Wine's own build carries), or None (module+offset)."""
    if module is None:
        return None
    if seen["name"] == "RaiseException":
        return "raise"
    if symbols == "debug":
        return "debug"
    return "export" if module == "crash_site_lib.dll" else None


# --------------------------------------------------------------------------
# The debugger road: the site as the target and Breakpad see it.

SITE_CASES = [
    (bitness, symbols, action, module)
    for bitness in (64, 32)
    for symbols, action, module in [
        ("debug", ["lib-write"], "crash_site_lib.dll"),
        ("debug", ["lib-read"], "crash_site_lib.dll"),
        ("debug", ["exe-write"], "crash_site.exe"),
        ("debug", ["exe-read"], "crash_site.exe"),
        ("debug", ["execute"], None),
        ("debug", ["raise", "E0001234"], "kernelbase.dll"),
        ("stripped", ["lib-write"] if bitness == 64 else ["lib-read"], "crash_site_lib.dll"),
        ("stripped", ["exe-read"] if bitness == 64 else ["exe-write"], "crash_site.exe"),
    ]
]


@pytest.mark.parametrize("bitness, symbols, action, module", SITE_CASES,
                         ids=[f"{b}-bit {s} {' '.join(a)}" for b, s, a, _ in SITE_CASES])
def test_the_site_is_what_the_target_and_breakpad_see(wine, tmp_path, bitness, symbols, action, module):
    target, result, dumps = run_crash(wine, tmp_path, bitness, action, "-e", "-mm", symbols=symbols)
    out = text(result)
    seen = target_report(target.stdout)
    assert result.returncode == 1, out
    assert len(dumps) == 1, dumps
    site = only_site(out)
    digits = 8 if bitness == 32 else 16

    # What happened, and on which thread, as the target saw it.
    expected_code = 0xE0001234 if action[0] == "raise" else 0xC0000005
    assert seen["code"] == expected_code
    assert site["what"] == ("E0001234" if action[0] == "raise" else "C0000005.ACCESS_VIOLATION")
    assert int(site["thread"], 16) == seen["thread"] == seen["fault thread"]

    # Where: the module holding the exception address, and in it the
    # function and line where its symbols tell them, else the offset.
    if module is None:
        assert seen["module"] is None
        assert site_module(site) is None and len(site["address"]) == digits
        assert int(site["address"], 16) == seen["address"] == seen["function"]
    else:
        name, base = seen["module"]
        assert name.lower() == module
        assert site_module(site).lower() == module
        if action[0] != "raise":
            # A few instructions into the faulting function, in the module the target loaded.
            assert seen["function"] < seen["address"] < seen["function"] + 16
            assert base == (seen["lib"] if module == "crash_site_lib.dll" else seen["exe"])
        form = expected_symbol(seen, module, symbols)
        if form == "debug":
            assert (site["function"], int(site["displacement"], 16)) == \
                (seen["name"], seen["address"] - seen["function"]), site.group(0)
            assert (site["file"], int(site["line"])) == seen["line"], site.group(0)
        elif form == "raise":
            # Wine's kernelbase.dll carries its own debug information, whose
            # function may begin a few bytes past its export (a hot-patch area).
            assert site["function"] == "RaiseException", site.group(0)
            start = seen["address"] - int(site["displacement"], 16)
            assert seen["raise function"] <= start < seen["raise function"] + 16, (hex(start), site.group(0))
        elif form == "export" and site["function"] is not None:
            # Wine's library names an export only at its first byte (it gives
            # its exports a size of one), so here the DLL without symbols is
            # named by module and offset; a library that takes the nearest
            # export names it.
            assert site["export"] == "export" and site["function"] == seen["name"], site.group(0)
            assert int(site["displacement"], 16) == seen["address"] - seen["function"]
        else:
            assert site["plain"] is not None, site.group(0)
            assert int(site["offset"], 16) == seen["address"] - base

    # The access of a violation, from the record's parameters.
    if expected_code == 0xC0000005:
        kind, address = seen["params"]
        assert site["access"] == ACCESS[kind]
        assert len(site["target"]) == digits and int(site["target"], 16) == address
        assert address == (0xBAD0 if action[0] in ("lib-read", "exe-read", "execute") else 0)
    else:
        assert site["access"] is None
        assert seen["params"] == [0x11, 0x22]

    # An independent reader of the same file agrees.
    bp = BreakpadView(dumps[0])
    assert thread_id_at(dumps[0], bp.thread_index) == seen["thread"]
    located = bp.module_of(seen["address"])
    if module is None:
        assert located is None
    else:
        assert located[0].lower() == module and located[1] == seen["address"] - seen["module"][1], \
            (located, bp.modules)
    if expected_code == 0xC0000005:
        assert bp.reason == "EXCEPTION_ACCESS_VIOLATION_" + BREAKPAD_ACCESS[seen["params"][0]]
        assert bp.address == seen["params"][1]
        # Its first frame is the instruction that faulted.
        expected_frame = (module, seen["address"] - seen["module"][1]) if module else ("", seen["address"])
        assert (bp.frame0[0].lower(), bp.frame0[1]) == expected_frame, bp.frame0
    else:
        assert bp.reason.startswith("0xe0001234"), bp.reason
        assert bp.address == seen["address"]


@pytest.mark.parametrize("bitness", [64, 32])
def test_a_symbol_path_of_missing_folders_changes_nothing(wine, tmp_path, bitness):
    """The operator's symbol paths are searched before the module's folder;
    folders that do not exist there leave the line as it is without them."""
    missing = to_windows_path(tmp_path / "no-such-folder")
    env = {"_NT_SYMBOL_PATH": missing + ";" + missing + "\\deeper", "_NT_ALT_SYMBOL_PATH": missing + "-alt"}
    target, result, dumps = run_crash(wine, tmp_path, bitness, ["lib-write"], "-e", "-mm", env=env)
    out = text(result)
    seen = target_report(target.stdout)
    assert result.returncode == 1 and len(dumps) == 1, out
    site = only_site(out)
    assert (site_module(site), site["function"], int(site["displacement"], 16)) == \
        ("crash_site_lib.dll", seen["name"], seen["address"] - seen["function"]), site.group(0)
    assert (site["file"], int(site["line"])) == seen["line"], site.group(0)


# --------------------------------------------------------------------------
# The symbol interface as a stand-in library plays it.

def SymbolRig(root):
    """corvane.exe beside the stand-in dbghelp.dll with the symbol
    interface, and the stand-in's log."""
    return DbghelpRig(root, SYMBOLS_DBGHELP)


@pytest.mark.parametrize("script, where", [
    ("", "!StandInFunction+0x12 (stand_in.cpp:41)"),
    ("sym-export", "!StandInFunction+0x12 (export)"),
    ("sym-fail", None),
    ("sym-sleep=60000", None),
], ids=["debug information", "exports only", "library fails", "library too slow"])
def test_the_line_takes_what_the_library_says_and_nothing_else(wine, tmp_path, script, where):
    """What the library answers makes the line; a library that fails, or
    does not answer within the time the line waits, leaves it as it is
    without symbols, and changes neither the dump nor the exit code. A slow
    lookup is asked to stop, and its session ends before the run does."""
    rig = SymbolRig(tmp_path)
    target, result, dumps = run_crash(wine, tmp_path, 64, ["lib-write"], "-e", "-mm", corvane=rig.exe,
                                      env=rig.env(script))
    out = text(result)
    seen = target_report(target.stdout)
    calls = rig.calls()
    assert result.returncode == 1 and len(dumps) == 1, (out, calls)
    site = only_site(out)
    offset = seen["address"] - seen["lib"]
    if where is None:
        assert site.group(0).split(" (thread")[0] == f"C0000005.ACCESS_VIOLATION at crash_site_lib.dll+0x{offset:x}"
    else:
        assert site.group(0).split(" (thread")[0] == "C0000005.ACCESS_VIOLATION at crash_site_lib.dll" + where
    assert site["access"] == "write to", site.group(0)

    # One session, after the dump was written: the crash module loaded at
    # its base, the exception's address asked for, and the session ended
    # (a session that could not begin has nothing to end).
    lib = to_windows_path(CRASH_SITE[64, "debug"].parent / "crash_site_lib.dll")
    initialize = [c for c in calls if c.startswith("sym initialize ")]
    assert len(initialize) == 1, calls
    assert calls.index(initialize[0]) > max(i for i, c in enumerate(calls) if c.startswith("call flags="))
    assert not any(c.startswith("overlap") for c in calls), calls
    if script == "sym-fail":
        assert calls[-1] == initialize[0], calls
        return
    assert calls[-1] == "sym cleanup", calls
    load = next(c for c in calls if c.startswith("sym load "))
    assert load.lower().startswith(f"sym load {lib.lower()} base=0x{seen['lib']:x} "), (load, lib)
    if script.startswith("sym-sleep"):
        assert "sym load cancelled" in calls and not any(c.startswith("sym from") for c in calls), calls
    else:
        assert f"sym from 0x{seen['address']:x}" in calls, calls


def test_the_search_path_is_the_operators_then_the_modules_folder(wine, tmp_path):
    rig = SymbolRig(tmp_path)
    folder = to_windows_path(CRASH_SITE[64, "debug"].parent)
    symbol_path = "C:\\symbols;srv*C:\\symbol-cache"
    env = rig.env(_NT_SYMBOL_PATH=symbol_path, _NT_ALT_SYMBOL_PATH="D:\\more symbols")
    _target, result, dumps = run_crash(wine, tmp_path, 64, ["exe-write"], "-e", "-mm", corvane=rig.exe, env=env)
    assert result.returncode == 1 and len(dumps) == 1, text(result)
    initialize = [c for c in rig.calls() if c.startswith("sym initialize ")]
    assert initialize == [f"sym initialize path={symbol_path};D:\\more symbols;{folder} invade=0"], initialize


def test_symbol_calls_never_overlap_a_dump_write(wine, tmp_path):
    """Two kinds of one crash, the first file's lookup stuck in a symbol
    load that outlives the line and never asks whether to stop: the site is
    named once, by module and offset, the second kind's write waits for that
    call to end, the session's end waits for the write, and the library
    sees every call alone."""
    rig = SymbolRig(tmp_path)
    target, result, dumps = run_crash(wine, tmp_path, 64, ["lib-write"], "-e", "-mm", "-ma", corvane=rig.exe,
                                      env=rig.env("sym-sleep=7000,sym-deaf"))
    out = text(result)
    seen = target_report(target.stdout)
    calls = rig.calls()
    assert result.returncode == 1 and len(dumps) == 2, (out, calls)
    site = only_site(out)
    assert (site["plain"], int(site["offset"], 16)) == ("crash_site_lib.dll", seen["address"] - seen["lib"]), out
    assert not any(c.startswith("overlap") for c in calls), calls
    writes = [i for i, c in enumerate(calls) if c.startswith("call flags=")]
    assert len(writes) == 2, calls
    assert writes[0] < calls.index("sym load done") < writes[1] < calls.index("sym cleanup"), calls
    assert not any(c.startswith("sym from") for c in calls), calls


def test_only_the_first_file_names_the_site_and_the_logs_have_it(wine, private_prefix, tmp_path):
    """Two kinds (Mini, then MiniPlus) of a crash that waits for us, with
    -log: one site line, right after the first file's completion and hold
    lines; the run log and the file log carry the same text."""
    penv = {"WINEPREFIX": private_prefix}
    log_file = wine_temp_folder(private_prefix) / "corvane.log"
    if log_file.exists():
        log_file.unlink()
    crasher, folder, output = run_filter_crash(wine, penv, tmp_path, "j", "-log", "-mm", "-mp")
    out = corvane_output(output).replace("\r\n", "\n")
    assert len(dump_files(folder)) == 2, (list(folder.iterdir()), out)

    site = only_site(out)
    assert site_module(site) == "crasher.exe" and site["access"] == "write to", out
    lines = [line for line in out.splitlines() if line.startswith("[")]
    at = next(i for i, line in enumerate(lines) if "]Dump 1 exception: " in line)
    assert "]Dump 1 complete: " in lines[at - 2] and "]Dump 1 held: " in lines[at - 1], lines
    assert "]Dump 1 initiated: " in lines[at + 2] and lines[at + 2].endswith("_MiniPlus.dmp"), lines
    assert sum("]Dump 1 complete: " in line for line in lines) == 2, lines
    line = lines[at][lines[at].index("]") + 1:]

    run_logs = [p for p in folder.iterdir() if p.suffix == ".log"]
    assert len(run_logs) == 1, list(folder.iterdir())
    run_log = run_logs[0].read_text(encoding="latin-1").replace("\r\n", "\n").splitlines()
    assert sum(entry.endswith("] " + line) for entry in run_log) == 1, (line, run_log)
    entries = log_file.read_text(errors="replace").splitlines()
    assert sum(entry.endswith("]" + line) and "TRACE" in entry for entry in entries) == 1, (line, entries)


@pytest.mark.parametrize("options", [["-mm"], ["-e", "-ct", "-mm"]], ids=["manual dump", "thread-start dump"])
def test_dumps_without_an_exception_record_name_no_site(wine, tmp_path, options):
    folder = tmp_path / "dumps"
    folder.mkdir()
    target = wine.target("exception_raiser", "--wait-debugger", "20000", "--deadline", "20000", "thread", "5")
    result = wine.run(*options, str(target.pid), to_windows_path(folder))
    out = text(result)
    assert result.returncode == 1, out
    assert "]Dump 1 complete: " in out, out
    assert site_lines(out) == [] and " exception: " not in out, out


# --------------------------------------------------------------------------
# The post-mortem road.

def test_post_mortem_dump_names_the_crash_site(wine, private_prefix, tmp_path):
    penv = {"WINEPREFIX": private_prefix}
    crasher, folder, output = run_filter_crash(wine, penv, tmp_path, "j", "-mm")
    out = corvane_output(output).replace("\r\n", "\n")
    crash = crash_report(crasher.stdout)
    base = int(field(crasher.stdout, r"^image base 0x([0-9A-F]+)")[0], 16)
    site = only_site(out)
    assert site["what"] == "C0000005.ACCESS_VIOLATION"
    # crasher.exe carries DWARF 4: its crashing thread's function and line.
    assert site_module(site) == "crasher.exe"
    assert site["function"] == "CrashThreadProc" and site["file"] == "crasher.cpp", site.group(0)
    assert int(site["line"]) == int(field(crasher.stdout, r"^fault line crasher\.cpp:(\d+)")[0]), site.group(0)
    assert int(site["thread"], 16) == crash["thread"]
    assert site["access"] == "write to" and int(site["target"], 16) == crash["fault"] == crash["params"][1]

    dumps = [folder / name for name in dump_files(folder)]
    assert len(dumps) == 1, dumps
    bp = BreakpadView(dumps[0])
    assert bp.reason == "EXCEPTION_ACCESS_VIOLATION_WRITE" and bp.address == crash["fault"]
    assert bp.module_of(crash["address"]) == ("crasher.exe", crash["address"] - base), bp.modules
    assert thread_id_at(dumps[0], bp.thread_index) == crash["thread"]


def test_post_mortem_dump_without_a_readable_record_says_so(wine, private_prefix, tmp_path):
    penv = {"WINEPREFIX": private_prefix}
    crasher, folder, output = run_filter_crash(wine, penv, tmp_path, "j0", "-mm")
    out = corvane_output(output).replace("\r\n", "\n")
    assert "]Dump 1 complete: " in out, (crasher.stdout, out)
    assert site_lines(out) == [("1", UNREADABLE)], out
