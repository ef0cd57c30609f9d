"""The crash-site line of exception dumps, end to end under Wine.

crash_site.exe faults on cue under `corvane -e` (unhandled exceptions), at
the first instruction of a function of its own DLL or of its main image, or
where no module is, or raises an exception with a custom code; a vectored
handler in it reports the exception as the process itself saw it (code,
address, thread, parameters, and the module holding the address, with its
base). The one "Dump 1 exception:" line must name the same module, offset,
thread and access, and so must Breakpad's minidump_stackwalk reading the
dump that was written. The post-mortem road runs through crasher.exe's
stand-in for the platform (see test_jit.py), whose report carries its image
base, the exception record and the crashing thread."""

import re

import pytest

from breakpad import stackwalk
from conftest import BUILD, CORVANE, STAMP, TARGETS, dump_files, text, to_windows_path, wine_temp_folder
from dumpcheck import Minidump
from test_jit import corvane_output, crash_report, run_filter_crash

CORVANE32 = BUILD / "x86" / "corvane.exe"
CRASH_SITE = {64: TARGETS / "crash_site.exe", 32: BUILD / "x86" / "targets" / "crash_site.exe"}

SITE_LINE = re.compile(rf"^{STAMP}Dump (\d+) exception: (.*)$", re.M)
SITE = re.compile(r"^(?P<what>\S+) at (?:(?P<module>[^ +]+)\+0x(?P<offset>[0-9a-f]+)|"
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
    return {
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


def run_crash(wine, tmp_path, bitness, action, *options):
    folder = tmp_path / "dumps"
    folder.mkdir()
    target = wine.target("crash_site", "--wait-debugger", "30000", "--deadline", "60000", *action,
                         exe=CRASH_SITE[bitness])
    result = wine.run(*options, str(target.pid), to_windows_path(folder),
                      exe=CORVANE if bitness == 64 else CORVANE32)
    target.wait(timeout=60)
    files = dump_files(folder)
    return target, result, [folder / name for name in files]


# --------------------------------------------------------------------------
# The debugger road: the site as the target and Breakpad see it.

@pytest.mark.parametrize("bitness, action, module", [
    (64, ["lib-write"], "crash_site_lib.dll"),
    (64, ["lib-read"], "crash_site_lib.dll"),
    (64, ["exe-write"], "crash_site.exe"),
    (64, ["exe-read"], "crash_site.exe"),
    (64, ["execute"], None),
    (64, ["raise", "E0001234"], "kernelbase.dll"),
    (32, ["lib-write"], "crash_site_lib.dll"),
    (32, ["exe-read"], "crash_site.exe"),
], ids=["dll write", "dll read", "main image write", "main image read", "execute where no module is",
        "custom code", "32-bit dll write", "32-bit main image read"])
def test_the_site_is_what_the_target_and_breakpad_see(wine, tmp_path, bitness, action, module):
    target, result, dumps = run_crash(wine, tmp_path, bitness, action, "-e", "-mm")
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

    # Where: the module holding the exception address, and the offset in it.
    if module is None:
        assert seen["module"] is None
        assert site["module"] is None and len(site["address"]) == digits
        assert int(site["address"], 16) == seen["address"] == seen["function"]
    else:
        name, base = seen["module"]
        assert name.lower() == module
        assert site["module"].lower() == module
        assert int(site["offset"], 16) == seen["address"] - base
        if action[0] != "raise":
            # The faulting function's first instruction, in the module the target loaded.
            assert seen["address"] == seen["function"]
            assert base == (seen["lib"] if module == "crash_site_lib.dll" else seen["exe"])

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
        assert located[0].lower() == module and located[1] == int(site["offset"], 16), (located, bp.modules)
    if expected_code == 0xC0000005:
        assert bp.reason == "EXCEPTION_ACCESS_VIOLATION_" + BREAKPAD_ACCESS[seen["params"][0]]
        assert bp.address == seen["params"][1]
        # Its first frame is the instruction that faulted.
        assert bp.frame0 == ((site["module"] or ""), int(site["offset"] or site["address"], 16)), bp.frame0
    else:
        assert bp.reason.startswith("0xe0001234"), bp.reason
        assert bp.address == seen["address"]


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
    assert site["module"] == "crasher.exe" and site["access"] == "write to", out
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
    assert site["module"] == "crasher.exe"
    assert int(site["offset"], 16) == crash["address"] - base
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
