"""Harness for end-to-end tests: runs corvane.exe and our target programs
under Wine in the project's private prefix.

Wine hands standard error to wineserver, which keeps pipes open after the
program has ended, so every child writes to files which are read once it has
exited. Every process a test starts is ended when the test ends."""

import functools
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("CORVANE_BUILD_DIR", REPO / "build"))
CORVANE = BUILD / "corvane.exe"
TARGETS = BUILD / "targets"
# The prefix scripts/setup made (CORVANE_WINEPREFIX overrides it). The tests
# never run in it: each pytest process (each xdist worker, or the one process
# of a serial run) copies it once to a prefix of its own, WINEPREFIX, with a
# Wine server of its own (worker_prefix below), so that workers share no
# registry, drive letters or server and scripts/demo keeps the checkout's.
SOURCE_PREFIX = os.environ.get("CORVANE_WINEPREFIX", str(REPO / ".cache" / "wine"))
WORKER = os.environ.get("PYTEST_XDIST_WORKER", "main")
WINEPREFIX = str(Path(tempfile.gettempdir()) / f"corvane-prefix-{os.getpid()}-{WORKER}" / "wine")
# The 64-bit loader, named directly: once Debian's wine32 is installed, the
# "wine" command starts the 32-bit loader, which hands 64-bit programs on to
# wine64 but runs "wine reg" in the 32-bit registry view and does not pass
# SIGINT (Ctrl+C) to the program. wine64 still starts 32-bit programs itself.
WINE = os.environ.get("CORVANE_WINE") or next(
    (p for p in ("/usr/lib/wine/wine64",) if os.access(p, os.X_OK)), "wine")


def wine_env(extra=None):
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": WINEPREFIX,
        "WINEARCH": "win64",
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
    })
    if extra:
        env.update(extra)
    return env


def decode(data: bytes) -> str:
    """Text as the runtime wrote it: UTF-16LE once the program switched
    standard output to wide-text mode, 8-bit before that."""
    if not data:
        return ""
    # Wide text: the high bytes of ASCII characters are zero.
    if len(data) >= 2 and data[1:2] == b"\x00":
        return data.decode("utf-16-le", errors="replace")
    idx = data.find(b"\x00")
    if idx > 0:
        # 8-bit text followed by wide text.
        start = idx - 1
        return data[:start].decode("latin-1") + data[start:].decode("utf-16-le", errors="replace")
    return data.decode("latin-1")


def to_windows_path(path) -> str:
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class WineProcess:
    """A Windows program running under Wine, with its output in files."""

    def __init__(self, exe, args, cwd=None, env=None):
        self.dir = Path(tempfile.mkdtemp(prefix="corvane-e2e-"))
        self.out_path = self.dir / "stdout"
        self.err_path = self.dir / "stderr"
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.popen = subprocess.Popen(
            [WINE, str(exe), *[str(a) for a in args]],
            stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err,
            cwd=str(cwd) if cwd else None, env=wine_env(env),
            start_new_session=True)
        self.returncode = None

    def running(self):
        return self.popen.poll() is None

    def wait(self, timeout=60):
        try:
            self.returncode = self.popen.wait(timeout=timeout)
        finally:
            self._out.close()
            self._err.close()
        return self.returncode

    def interrupt(self):
        """Ctrl+C: SIGINT to the Wine process reaches the console handler."""
        if self.running():
            os.kill(self.popen.pid, signal.SIGINT)

    def kill(self):
        if self.running():
            try:
                os.killpg(self.popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.popen.wait(timeout=10)
        self._out.close()
        self._err.close()

    @property
    def stdout(self) -> str:
        return decode(self.out_path.read_bytes())

    @property
    def stderr(self) -> str:
        return decode(self.err_path.read_bytes())

    def wait_for_output(self, pattern, timeout=30):
        """Polls standard output until `pattern` (a regex) appears; returns
        the match."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            m = re.search(pattern, self.stdout)
            if m:
                return m
            if not self.running():
                m = re.search(pattern, self.stdout)
                if m:
                    return m
                raise AssertionError(f"process ended with {self.popen.returncode} before {pattern!r}: "
                                     f"{self.stdout!r}, standard error {self.stderr!r}")
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {pattern!r}: {self.stdout!r}")

    def cleanup(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Result:
    def __init__(self, proc: WineProcess):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.output = self.stdout + self.stderr

    def __repr__(self):
        return f"Result(rc={self.returncode}, stdout={self.stdout!r}, stderr={self.stderr!r})"


class Target(WineProcess):
    """One of our target programs; it prints "pid <n>" and "ready" first."""

    def __init__(self, name, args, cwd=None, env=None, exe=None):
        super().__init__(exe or TARGETS / f"{name}.exe", args, cwd=cwd, env=env)
        try:
            m = self.wait_for_output(r"pid (\d+)")
        except AssertionError:
            # Wine has been seen to end a fresh process at once, before its
            # first line and without a word, on a busy machine. Only that is
            # tried once more; a target that printed anything is judged as is.
            if self.running() or self.stdout or self.stderr.strip():
                raise
            print(f"{name} ended with {self.popen.returncode} before its first line; started again")
            self.cleanup()
            super().__init__(exe or TARGETS / f"{name}.exe", args, cwd=cwd, env=env)
            m = self.wait_for_output(r"pid (\d+)")
        self.pid = int(m.group(1))
        self.wait_for_output(r"ready")


# --------------------------------------------------------------------------
# Skips. A test may skip only where what it checks cannot be observed on this
# machine (a platform piece that is absent, too few processors): it calls
# skip_not_applicable(), whose reason carries this prefix, or uses it in a
# skipif reason. Every other skip (a stand-in or program not built, a
# fixture that could not be set up) is reported as a failure naming the test
# and its reason, so the suite cannot show green without having run.
# Expected failures (xfail) are marked in their own way and stay as they are.

INTENDED_SKIP = "not applicable here: "


def skip_not_applicable(why: str):
    pytest.skip(INTENDED_SKIP + why)


def _skip_reason(report) -> str:
    longrepr = report.longrepr
    if isinstance(longrepr, tuple) and len(longrepr) == 3:
        reason = str(longrepr[2])
    else:
        reason = str(longrepr)
    return reason[len("Skipped: "):] if reason.startswith("Skipped: ") else reason


def _fail_unintended_skip(report, name: str):
    if not report.skipped or hasattr(report, "wasxfail"):
        return
    reason = _skip_reason(report)
    if reason.startswith(INTENDED_SKIP):
        return
    report.outcome = "failed"
    report.longrepr = (f"unintended skip of {name}: {reason}\n"
                       f"(a test may skip only through skip_not_applicable() in tests/e2e/conftest.py)")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _fail_unintended_skip(outcome.get_result(), item.nodeid)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _fail_unintended_skip(outcome.get_result(), collector.nodeid)


# --------------------------------------------------------------------------
# Running in parallel: scripts/test runs the suite with pytest-xdist
# (`-n <workers> --dist loadgroup`), each worker in its own copy of the
# prefix (worker_prefix). Tests of one xdist_group run one after the other
# on one worker:
# - TIMING: the tests that judge a time or a trigger's timing (CPU
#   thresholds, hold and timeliness lines, progress), so that they never
#   compete with each other for the processors:
#   @pytest.mark.xdist_group(TIMING);
# - the tests of a module that use its private prefix (private_prefix is
#   module-scoped), grouped here, so that the prefix is made once.
# Sent to the workers first, so that no long unit ends the run alone: the
# tests marked starts_first (the bench smoke, the demo), then the groups,
# the largest first; the rest follow in their order. In the TIMING group
# the tests marked needs_processors (a target that must have most of the
# machine's processors to itself) come last, when the other workers are
# winding down.

TIMING = "timing"


def pytest_configure(config):
    config.addinivalue_line("markers", "starts_first: a long test that starts first when the suite runs in "
                                       "parallel, so that the run does not wait for it alone at the end")
    config.addinivalue_line("markers", "needs_processors: a TIMING test whose target must have most of the "
                                       "machine's processors to itself; it runs last in its group")
    config.addinivalue_line("markers", "xdist_group(name): tests that run on one worker, one after the other "
                                       "(pytest-xdist's --dist loadgroup)")
    config.addinivalue_line("markers", "dump_folder(name): the name of the folder the `dumps` fixture makes")


def _group(item):
    mark = item.get_closest_marker("xdist_group")
    if mark is None:
        return None
    return mark.args[0] if mark.args else mark.kwargs.get("name", "default")


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    for item in items:
        if _group(item) is None and "private_prefix" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.xdist_group(f"prefix-of-{item.module.__name__}"))
    if "PYTEST_XDIST_WORKER" not in os.environ:
        return  # a serial run keeps the order of the files
    sizes, first = {}, {}
    for index, item in enumerate(items):
        sizes[_group(item)] = sizes.get(_group(item), 0) + 1
        first.setdefault(_group(item), index)

    def rank(item):
        group = _group(item)
        if item.get_closest_marker("starts_first"):
            return (0,)
        if group == TIMING:
            return (1, item.get_closest_marker("needs_processors") is not None)
        if group is not None:
            return (2, -sizes[group], first[group])
        return (3,)

    items.sort(key=rank)  # stable: each group keeps its order


@pytest.fixture
def wine():
    """Factory fixture: run(...) runs corvane to its end, start(...) starts it,
    target(...) starts a target program. Everything is ended afterwards."""
    started = []

    class Wine:
        corvane = CORVANE

        def start(self, *args, cwd=None, env=None, exe=None):
            p = WineProcess(exe or CORVANE, args, cwd=cwd, env=env)
            started.append(p)
            return p

        def run(self, *args, timeout=90, cwd=None, env=None, exe=None):
            p = self.start(*args, cwd=cwd, env=env, exe=exe)
            try:
                p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                raise AssertionError(f"corvane {args} did not end in {timeout}s: {p.stdout!r}")
            return Result(p)

        def target(self, name, *args, cwd=None, env=None, exe=None):
            """Starts target `name` of this build (or the program `exe`,
            a target of another build such as x86/)."""
            t = Target(name, args, cwd=cwd, env=env, exe=exe)
            started.append(t)
            return t

    yield Wine()
    for p in reversed(started):
        p.cleanup()


FAKE_DBGHELP = BUILD / "fakes" / "dbghelp" / "dbghelp.dll"
# Without dbghelp=n,b Wine silently loads its builtin dbghelp instead of ours.
NATIVE_FIRST = "mscoree,mshtml=;winemenubuilder.exe=d;dbghelp=n,b"


class DbghelpRig:
    """corvane.exe in a folder of its own beside a debug-help library (a
    stand-in, or none for Wine's own), and the stand-in's call log."""

    def __init__(self, root: Path, library=None):
        self.bin = root / "bin"
        self.bin.mkdir()
        self.exe = self.bin / "corvane.exe"
        shutil.copy(CORVANE, self.exe)
        if library is not None:
            shutil.copy(library, self.bin / "dbghelp.dll")
        self.log = root / "fake.log"

    def env(self, script="", **extra):
        env = {"WINEDLLOVERRIDES": NATIVE_FIRST, "CORVANE_FAKE_DBGHELP": script,
               "CORVANE_FAKE_DBGHELP_LOG": to_windows_path(self.log)}
        env.update(extra)
        return env

    def calls(self):
        return self.log.read_text().splitlines() if self.log.exists() else []



@pytest.fixture
def slow_dbghelp(tmp_path):
    """corvane.exe in a folder of its own (exe) beside the stand-in
    dbghelp.dll (tests/fakes/dbghelp), which with env(ms) waits `ms`
    milliseconds before it writes a small dump and never asks whether to
    cancel: a dump then lasts as long as a test needs, however fast Wine's
    own library writes. wait_for_call() returns once the library is called."""
    folder = tmp_path / "slow-dbghelp"
    folder.mkdir()
    shutil.copy(CORVANE, folder / "corvane.exe")
    shutil.copy(FAKE_DBGHELP, folder / "dbghelp.dll")

    class SlowDbghelp:
        exe = folder / "corvane.exe"
        log = folder / "calls.log"

        def env(self, ms: int) -> dict:
            # Without dbghelp=n,b Wine loads its builtin dbghelp instead.
            return {"WINEDLLOVERRIDES": NATIVE_FIRST,
                    "CORVANE_FAKE_DBGHELP": f"sleep={ms}", "CORVANE_FAKE_DBGHELP_LOG": to_windows_path(self.log)}

        def wait_for_call(self, timeout=30):
            deadline = time.time() + timeout
            while not (self.log.exists() and "call flags=" in self.log.read_text()):
                if time.time() > deadline:
                    raise AssertionError("the stand-in dbghelp was not called")
                time.sleep(0.1)

    return SlowDbghelp()


def wineserver(prefix, *args, timeout=60):
    """Runs `wineserver <args>` for a prefix of ours; a server that does not
    answer in time is left to its linger."""
    try:
        subprocess.run(["wineserver", *args], env=wine_env({"WINEPREFIX": str(prefix)}),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=timeout)
    except subprocess.TimeoutExpired:
        pass


def copy_prefix(destination):
    """A copy of the prefix scripts/setup made, at `destination`."""
    if not (Path(SOURCE_PREFIX) / "system.reg").is_file():
        pytest.exit(f"no Wine prefix at {SOURCE_PREFIX}: run scripts/setup", returncode=3)
    subprocess.run(["cp", "-a", SOURCE_PREFIX, str(destination)], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


_LEFT_PREFIX = re.compile(r"corvane-prefix-(\d+)-(main|gw\d+)")


def _remove_left_prefixes():
    """Removes the prefixes of pytest processes that ended without their
    teardown (killed): their pid is gone and their server, which lingers a
    minute at most, with it."""
    for entry in Path(tempfile.gettempdir()).glob("corvane-prefix-*-*"):
        m = _LEFT_PREFIX.fullmatch(entry.name)
        if not m or not entry.is_dir() or Path(f"/proc/{m.group(1)}").exists():
            continue
        try:
            if time.time() - entry.stat().st_mtime > 600:
                shutil.rmtree(entry, ignore_errors=True)
        except OSError:
            pass


@pytest.fixture(scope="session", autouse=True)
def worker_prefix():
    """This pytest process's own copy of the prefix (WINEPREFIX), made once
    per worker, with its own Wine server, which stays up between the tests
    (a minute's linger, should this process be killed) and is stopped at the
    end with every program still running in the prefix; the copy is then
    deleted."""
    _remove_left_prefixes()
    root = Path(WINEPREFIX).parent
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    try:
        copy_prefix(WINEPREFIX)
        wineserver(WINEPREFIX, "-p60")
        yield WINEPREFIX
    finally:
        wineserver(WINEPREFIX, "-k")
        wineserver(WINEPREFIX, "-w")
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def private_prefix(tmp_path_factory):
    """A private copy of the project's Wine prefix, for a module whose tests
    change the registry (AeDebug) or let Wine start programs by itself (the
    worker's own prefix serves the worker's other tests). Pass
    env={"WINEPREFIX": private_prefix} to run/start/target. At the end the
    copy's own wineserver (and every process in it) is ended and the copy
    deleted; the project's prefix and its server are never touched."""
    root = tmp_path_factory.mktemp("prefix")
    copy = root / "wine"
    copy_prefix(copy)
    try:
        yield str(copy)
    finally:
        wineserver(copy, "-k")
        wineserver(copy, "-w")
        shutil.rmtree(root, ignore_errors=True)


def reg(prefix, *args, check=True, timeout=120) -> Result:
    """Runs Wine's `reg <args>` in a prefix of ours (the worker's WINEPREFIX
    or a private_prefix) and returns its result; with `check`, a non-zero
    exit fails the test. Started by the 64-bit loader (WINE), reg.exe reads
    and writes the native 64-bit registry view unless the arguments say
    "/reg:32" (Wow6432Node); "wine reg" of the 32-bit loader would not."""
    p = WineProcess("reg", args, env={"WINEPREFIX": str(prefix)})
    try:
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"reg {args} did not end in {timeout}s")
        result = Result(p)
    finally:
        p.cleanup()
    if check:
        assert result.returncode == 0, f"reg {args}: {result!r}"
    return result


@functools.lru_cache(maxsize=None)
def wine_temp_folder(prefix: str = WINEPREFIX) -> Path:
    """The Linux path of the Wine user's temporary folder (%TEMP%, where the
    file log goes) in a prefix, as Wine itself reports it."""
    p = WineProcess("cmd", ["/c", "echo", "%TEMP%"], env={"WINEPREFIX": prefix})
    try:
        p.wait(timeout=60)
        temp = p.stdout.strip()
    finally:
        p.cleanup()
    assert re.match(r"^[Cc]:\\", temp), f"%TEMP% of {prefix}: {temp!r}"
    folder = Path(prefix) / "drive_c" / Path(*temp[3:].split("\\"))
    assert folder.is_dir(), folder
    return folder


# The local-time prefix of a status line.
STAMP = r"\[\d\d:\d\d:\d\d\]"


def text(result_or_process) -> str:
    """Standard output with the runtime's CRLF line ends made plain."""
    return result_or_process.stdout.replace("\r\n", "\n")


@pytest.fixture
def dumps(request, tmp_path):
    """An empty dump folder of the test's own, tmp_path/"dumps". A module
    gives it another name with pytestmark = pytest.mark.dump_folder(name)
    (a name with a space, which the command lines must quote)."""
    mark = request.node.get_closest_marker("dump_folder")
    folder = tmp_path / (mark.args[0] if mark else "dumps")
    folder.mkdir()
    return folder


def dump_paths(folder: Path, in_time_order=False):
    """The dump files in a folder (the run log is left out), sorted by name,
    or by the time each was last written."""
    paths = [p for p in folder.iterdir() if p.suffix.lower() == ".dmp"]
    if in_time_order:
        return sorted(paths, key=lambda p: p.stat().st_mtime_ns)
    return sorted(paths)


def dump_files(folder: Path):
    """Names of the dump files in a folder, sorted (the run log is left out)."""
    return [p.name for p in dump_paths(folder)]


def exit_code(windows_code: int) -> int:
    """The exit code as Linux sees it: the low byte of the Windows code."""
    return windows_code & 0xFF
