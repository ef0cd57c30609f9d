"""Packaged applications end to end, on a private copy of the prefix in which
the stand-in package classes of tests/fakes/packages are registered: the
package debug settings (an in-process server), the application activation
manager (a local server that COM starts), over a stand-in package store in
the registry. The program under test is corvane_packaged.exe, the test build
whose process-wide package queries answer from that store."""

import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD, STAMP, TARGETS, WINE, decode, exit_code, reg, text, to_windows_path, wine_env

PACKAGES = BUILD / "fakes" / "packages"
CORVANE_PACKAGED = PACKAGES / "corvane_packaged.exe"
FAKE_DBGHELP = BUILD / "fakes" / "dbghelp" / "dbghelp.dll"
SETTINGS_CLASS = "{B1AEC16F-2383-4852-B0E9-8F0B1DC66B4D}"
PREPARATION_CLASS = "{07fc2b94-5285-417e-8ac3-c2ce5240b0fa}"
ACTIVATION_CLASS = "{45BA127D-10A8-46EA-8AB7-56EA9078943C}"
STORE_KEY = r"HKEY_CURRENT_USER\Software\Corvane Tests"

# The dump folder's name has a space, which every command line built from it
# must quote.
pytestmark = pytest.mark.dump_folder("dump folder")


@pytest.fixture(autouse=True)
def packaged_build():
    """The test build and its stand-ins are part of every build: missing, the
    tests fail instead of skipping."""
    assert CORVANE_PACKAGED.exists(), f"{CORVANE_PACKAGED} was not built"


def reg_text(value: str) -> str:
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def reg_import(prefix: str, tmp: Path, lines):
    """Imports registry lines (a .reg file without its header) into the prefix."""
    path = tmp / "import.reg"
    path.write_text("Windows Registry Editor Version 5.00\r\n\r\n" + "\r\n".join(lines) + "\r\n",
                    encoding="utf-16")
    reg(prefix, "import", to_windows_path(path))


def reg_query(prefix: str, key: str) -> str:
    return reg(prefix, "query", key, check=False).stdout


@pytest.fixture(scope="module")
def prefix(private_prefix, tmp_path_factory):
    """The private prefix with the stand-in classes registered."""
    dll = to_windows_path(PACKAGES / "fake_package_settings.dll")
    server = to_windows_path(PACKAGES / "fake_activation_manager.exe")
    classes = r"[HKEY_LOCAL_MACHINE\Software\Classes\CLSID"
    reg_import(private_prefix, tmp_path_factory.mktemp("reg"), [
        f"{classes}\\{SETTINGS_CLASS}\\InprocServer32]", f"@={reg_text(dll)}", '"ThreadingModel"="Both"', "",
        f"{classes}\\{PREPARATION_CLASS}\\InprocServer32]", f"@={reg_text(dll)}", '"ThreadingModel"="Both"', "",
        f"{classes}\\{ACTIVATION_CLASS}\\LocalServer32]", f"@={reg_text(server)}", "",
    ])
    return private_prefix


class Store:
    """The stand-in package store of one test, with its call log."""

    def __init__(self, prefix, tmp: Path):
        self.prefix = prefix
        self.tmp = tmp
        self.log = tmp / "packages.log"

    def define(self, **packages):
        lines = [f"[-{STORE_KEY}]", "", f"[{STORE_KEY}\\Packages]", f'"Log"={reg_text(to_windows_path(self.log))}',
                 ""]
        for full_name, values in packages.items():
            lines.append(f"[{STORE_KEY}\\Packages\\{full_name}]")
            for name, value in values.items():
                if isinstance(value, int):
                    lines.append(f'"{name}"=dword:{value:08x}')
                else:
                    lines.append(f'"{name}"={reg_text(value)}')
            lines.append("")
        reg_import(self.prefix, self.tmp, lines)

    def calls(self):
        return self.log.read_text(encoding="utf-8").splitlines() if self.log.exists() else []

    def registered(self, full_name) -> bool:
        listing = reg_query(self.prefix, f"{STORE_KEY}\\Packages\\{full_name}")
        return re.search(r"^\s+Debugger\s+REG_SZ\s", listing, re.M) is not None


@pytest.fixture
def store(prefix, tmp_path):
    return Store(prefix, tmp_path)


def run_packaged(wine, store, *args, exe=CORVANE_PACKAGED, env=None, timeout=60):
    return wine.run(*args, exe=exe, env={"WINEPREFIX": store.prefix, **(env or {})}, timeout=timeout)


def wait_for_text(path: Path, pattern, timeout=60):
    deadline = time.time() + timeout
    content = ""
    while time.time() < deadline:
        if path.exists():
            content = decode(path.read_bytes()).replace("\r\n", "\n")
            m = re.search(pattern, content)
            if m:
                return content
        time.sleep(0.2)
    raise AssertionError(f"{pattern!r} not in {path}: {content!r}")


PACKAGE = "Corvane.Probe_1.0.0.0_x64__8wekyb3d8bbwe"
FAMILY = "Corvane.Probe_8wekyb3d8bbwe"
RAISER = to_windows_path(TARGETS / "exception_raiser.exe")


# The dump folder as typed: the registered command carries its full path,
# since the platform starts the debugger in a working folder of its own.
FOLDER_FORMS = {"full path": lambda dumps: to_windows_path(dumps), "relative": lambda dumps: dumps.name}


@pytest.mark.parametrize("folder_form", FOLDER_FORMS)
def test_application_is_registered_activated_and_debugged_by_a_new_instance(wine, store, dumps, tmp_path,
                                                                            folder_form):
    debugger_out = tmp_path / "debugger.out"
    app_out = tmp_path / "app.out"
    store.define(**{PACKAGE: dict(Family=FAMILY, Application="App",
                                  Image=f'"{RAISER}" --wait-debugger 20000 --deadline 40000 first c0000005',
                                  ApplicationOutput=to_windows_path(app_out),
                                  DebuggerOutput=to_windows_path(debugger_out))})
    aumid = f"{FAMILY}!App"
    r = wine.run("-e", "1", "-n", "1", "-x", FOLDER_FORMS[folder_form](dumps), aumid, "-e", "--seconds",
                 exe=CORVANE_PACKAGED, cwd=dumps.parent, env={"WINEPREFIX": store.prefix}, timeout=60)
    out = text(r)

    # The first instance registers, activates and ends; the options after
    # the target are not repeated in the registered command line.
    command = f'"{to_windows_path(CORVANE_PACKAGED)}" -e 1 -n 1 -y "{to_windows_path(dumps)}" {PACKAGE}'
    m = re.search(r"--- Store Application ---\nApplication: (.*)\nApplic\. PID: (\d+)\nPackage    : (.*)\n"
                  r"Command    : (.*)\n\n", out)
    assert m, out
    assert m.group(1) == aumid and m.group(3) == PACKAGE and m.group(4) == command, out
    app_pid = int(m.group(2))
    assert r.returncode == exit_code(-2), r
    assert "Error launching" not in out, out

    # The platform started the debugger of the package for the new process;
    # that instance attaches, resumes it, dumps its exception, detaches and
    # removes its registration at the end.
    wait_for_text(debugger_out, r"Disabled: .*\n\n")
    later = wait_for_text(debugger_out, r"Dump count reached\.\n")
    assert f"--- Store Package ---\nDisabled: {PACKAGE}\n\n" in later, later
    assert re.search(rf"^{STAMP}Dump count reached\.$", later, re.M), later
    assert re.search(rf"^{STAMP}Exception: C0000005\.ACCESS_VIOLATION$", later, re.M), later
    calls = store.calls()
    tid = re.search(rf"^StartDebugger {re.escape(command)} -p {app_pid} -tid (\d+)$", "\n".join(calls), re.M)
    assert tid, calls
    assert calls[:3] == [f"EnableDebugging {PACKAGE} | {command}", f"ActivateApplication {aumid} pid={app_pid}",
                         tid.group(0)], calls
    for line in (f"NtResumeProcess {app_pid}", f"PrepareProcess {app_pid} 0x10000",
                 f"DisableDebugging {PACKAGE}"):
        assert line in calls, calls
    assert not [c for c in calls if c.startswith("Resume ")], calls
    assert len([p for p in dumps.iterdir() if p.suffix == ".dmp"]) == 1
    # The application ran under the debugger and goes on without it.
    app = wait_for_text(app_out, r"heartbeat debugged=0")
    assert "debugger 1" in app and "raised C0000005" in app, app
    assert not store.registered(PACKAGE)


def start_application(store, tmp: Path, aumid: str) -> int:
    """The user starts the application: the stand-in activation manager (as
    the platform) starts its process suspended and the debugger registered
    for its package. The process id."""
    out = tmp / "activate.out"
    with open(out, "wb") as f:
        subprocess.run([WINE, str(PACKAGES / "fake_activation_manager.exe"), "-activate", aumid],
                       env=wine_env({"WINEPREFIX": store.prefix}), stdin=subprocess.DEVNULL, stdout=f,
                       stderr=subprocess.DEVNULL, timeout=60)
    m = re.search(r"activated (\d+)", decode(out.read_bytes()))
    assert m, decode(out.read_bytes())
    return int(m.group(1))


# Roads on which the instance the platform started ends early: each resumes
# the application's process and removes the registration all the same.
# (options before -x, registered as they are; what goes between the
# registration and the start of the application; the instance's message)
EARLY_ENDS = [
    # Accepted with -x, refused with the -y the registration puts in its place.
    ("refused command line", ["-w", "-mm"], None, "The wait option requires the process be specified by name.\n"),
    # The dump folder or the callback library is gone by the time the user
    # starts the application: the command line is refused, or the library
    # cannot be loaded (-12) before the target is even opened.
    ("dump folder gone", ["-mm"], "dumps", "does not exist"),
    ("callback library gone", ["-mm", "-md", "{library}"], "library", "Error loading callback library:\n"),
]


@pytest.mark.parametrize("name,options,removed,message", EARLY_ENDS, ids=[c[0] for c in EARLY_ENDS])
def test_an_instance_that_ends_early_resumes_the_application_and_removes_the_registration(
        wine, store, dumps, tmp_path, name, options, removed, message):
    debugger_out = tmp_path / "debugger.out"
    app_out = tmp_path / "app.out"
    store.define(**{PACKAGE: dict(Family=FAMILY, Application="App", Image=f'"{RAISER}" --deadline 20000',
                                  ApplicationOutput=to_windows_path(app_out),
                                  DebuggerOutput=to_windows_path(debugger_out))})
    library = tmp_path / "callback" / "dump_callback.dll"
    library.parent.mkdir()
    shutil.copy(TARGETS / "dump_callback.dll", library)
    options = [o.format(library=to_windows_path(library)) for o in options]
    aumid = f"{FAMILY}!App"
    if removed is None:
        r = run_packaged(wine, store, *options, "-x", to_windows_path(dumps), aumid)
        m = re.search(r"Applic\. PID: (\d+)\n", text(r))
        assert m, text(r)
        app_pid = int(m.group(1))
    else:
        # Registered for the package only; the user starts it later.
        r = run_packaged(wine, store, *options, "-x", to_windows_path(dumps), PACKAGE)
        assert f"Enabled: {PACKAGE}\n" in text(r), text(r)
        shutil.rmtree(dumps if removed == "dumps" else library.parent)
        app_pid = start_application(store, tmp_path, aumid)

    later = wait_for_text(debugger_out, rf"--- Store Package ---\nDisabled: {re.escape(PACKAGE)}\n\n", timeout=30)
    assert message in later, later
    assert "Dump count" not in later and "initiated" not in later, later
    calls = store.calls()
    assert calls.count(f"NtResumeProcess {app_pid}") == 1, calls
    assert calls[-1] == f"DisableDebugging {PACKAGE}", calls
    assert not store.registered(PACKAGE)
    # The application's process runs on.
    wait_for_text(app_out, r"heartbeat debugged=0", timeout=20)
    assert not dumps.exists() or list(dumps.iterdir()) == []


def started_instance(folder: Path, timeout=30) -> int:
    """The Linux process of the instance the platform started, found by the
    test's own folder, which its image is in, in its command line."""
    marker = to_windows_path(folder).lower()
    deadline = time.time() + timeout
    while time.time() < deadline:
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                args = (entry / "cmdline").read_bytes().decode("utf-8", "replace").lower().split("\0")
            except OSError:
                continue
            if any(marker in a for a in args) and any(a == "-y" for a in args):
                return int(entry.name)
        time.sleep(0.2)
    raise AssertionError(f"no instance with {marker!r} and -y")


def test_the_console_handler_of_a_started_instance_releases_the_application(wine, store, dumps, tmp_path):
    # The instance the platform started is stuck in the dump of a debug event
    # (the stand-in library holds every thread of the application) and gets
    # Ctrl+C: when its time has run out, the threads the library holds are
    # resumed (the package reports running) and no registration is left.
    bin_dir = tmp_path / "stuck-instance"
    bin_dir.mkdir()
    exe = bin_dir / "corvane_packaged.exe"
    shutil.copy(CORVANE_PACKAGED, exe)
    shutil.copy(FAKE_DBGHELP, bin_dir / "dbghelp.dll")
    debugger_out = tmp_path / "debugger.out"
    app_out = tmp_path / "app.out"
    store.define(**{PACKAGE: dict(Family=FAMILY, Application="App",
                                  Image=f'"{RAISER}" --wait-debugger 20000 --deadline 60000 first c0000005',
                                  ApplicationOutput=to_windows_path(app_out),
                                  DebuggerOutput=to_windows_path(debugger_out))})
    library_log = tmp_path / "dbghelp.log"
    # The started instance inherits this environment through the activation.
    env = {"WINEPREFIX": store.prefix, "CORVANE_FAKE_DBGHELP": "hold=60000",
           "CORVANE_FAKE_DBGHELP_LOG": to_windows_path(library_log),
           "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d;dbghelp=n,b"}
    r = wine.run("-e", "1", "-n", "1", "-x", to_windows_path(dumps), f"{FAMILY}!App", exe=exe, env=env,
                 timeout=60)
    m = re.search(r"Applic\. PID: (\d+)\n", text(r))
    assert m, text(r)
    app_pid = int(m.group(1))
    wait_for_text(debugger_out, r"Dump 1 initiated")
    wait_for_text(library_log, r"hold threads=[1-9]")
    assert "Disabled:" not in decode(debugger_out.read_bytes()), decode(debugger_out.read_bytes())

    instance = started_instance(bin_dir)
    os.kill(instance, signal.SIGINT)
    later = wait_for_text(debugger_out, r"Quitting has taken too long\. Terminating\n", timeout=30)
    # The debugger thread, let go by the quit, has removed the registration
    # already; the handler would have, had it stayed stuck.
    assert f"--- Store Package ---\nDisabled: {PACKAGE}\n\n" in later, later
    deadline = time.time() + 20
    while Path(f"/proc/{instance}").exists():
        assert time.time() < deadline, later
        time.sleep(0.2)
    calls = store.calls()
    # After the summary, and for the threads the stuck library holds.
    assert calls.count(f"NtResumeProcess {app_pid}") == 2, calls
    assert f"DisableDebugging {PACKAGE}" in calls, calls
    assert not store.registered(PACKAGE)
    # The application runs on, no longer debugged.
    seen = decode(app_out.read_bytes()).count("heartbeat debugged=0")
    deadline = time.time() + 20
    while decode(app_out.read_bytes()).count("heartbeat debugged=0") < seen + 3:
        assert time.time() < deadline, decode(app_out.read_bytes())
        time.sleep(0.2)


def test_package_full_name_is_registered_only(wine, store, dumps):
    store.define(**{PACKAGE: dict(Family=FAMILY)})
    r = run_packaged(wine, store, "-mm", "-x", to_windows_path(dumps), PACKAGE, "-e")
    out = text(r)
    command = f'"{to_windows_path(CORVANE_PACKAGED)}" -mm -y "{to_windows_path(dumps)}" {PACKAGE}'
    assert f"--- Store Package ---\nEnabled: {PACKAGE}\nCommand: {command}\n\n" in out, out
    assert r.returncode == exit_code(-2), r
    assert store.calls() == [f"EnableDebugging {PACKAGE} | {command}"]
    assert store.registered(PACKAGE)


OTHER = "Corvane.Probe_2.0.0.0_x64__8wekyb3d8bbwe"
FAILURES = [
    # No package of the family: the id is taken for a package full name.
    ("no package", {PACKAGE: dict(Family="Other_family", Application="App")}, False),
    # Two packages of the family: not an application either.
    ("two packages", {PACKAGE: dict(Family=FAMILY, Application="App"), OTHER: dict(Family=FAMILY)}, False),
    # Registered, but the activation fails: both blocks, the registration stays.
    ("activation fails", {PACKAGE: dict(Family=FAMILY, Application="App", Image=r'"C:\no\such.exe"')}, True),
]


@pytest.mark.parametrize("name,packages,registered", FAILURES, ids=[f[0] for f in FAILURES])
def test_failed_attempt_reports_the_launch_error(wine, store, dumps, name, packages, registered):
    store.define(**packages)
    aumid = f"{FAMILY}!App"
    r = run_packaged(wine, store, "-mm", "-x", to_windows_path(dumps), aumid)
    out = text(r)
    assert r.returncode == exit_code(-2), r
    # The error is that of creating the process, not of the package calls.
    m = re.search(rf"Error launching {re.escape(aumid)}:\n(.*)\n", out)
    assert m and re.search(r"\(0x00000002, 2\)$", m.group(1)), out
    block = f"--- Store Package ---\nEnabled: {aumid}\n"
    assert (block in out) == registered, out
    assert out.find("Error launching") > out.find("--- Store") or not registered, out
    assert "Store Application" not in out, out
    calls = store.calls()
    expected = PACKAGE if registered else aumid
    assert calls[0].startswith(f"EnableDebugging {expected} | "), calls
    assert store.registered(PACKAGE) == registered


def heartbeats(target) -> int:
    return target.stdout.count("heartbeat debugged=")


def assert_runs_again(target, timeout=20):
    """The target's threads run: its heartbeat goes on."""
    seen = heartbeats(target)
    deadline = time.time() + timeout
    while heartbeats(target) < seen + 3:
        assert target.running(), target.stdout
        assert time.time() < deadline, f"the target stays frozen: {target.stdout!r}"
        time.sleep(0.2)


# The package's execution states: while the dump starts (suspending, then
# running) and when the console handler's time has run out. A package that
# reports suspended is resumed through the package; one that reports
# running is resumed as any process is, since the threads the stuck library
# suspended are held whatever the package's state.
HANDLER_STATES = [
    ("suspended", "2,1,3", "3", lambda pid: f"Resume {PACKAGE}"),
    ("running", "2,1", "1", lambda pid: f"NtResumeProcess {pid}"),
]


@pytest.mark.parametrize("name,states,at_handler,resume", HANDLER_STATES, ids=[c[0] for c in HANDLER_STATES])
def test_packaged_target_is_prepared_and_resumed_through_its_package(wine, store, tmp_path, name, states,
                                                                      at_handler, resume):
    # A running process that belongs to a package: before its dump the
    # package's suspension is waited for and the process prepared; when a
    # stop takes too long, the console handler resumes what the stuck
    # library holds suspended.
    target = wine.target("exception_raiser", "--deadline", "90000", env={"WINEPREFIX": store.prefix})
    store.define(**{PACKAGE: dict(Family=FAMILY, ProcessId=target.pid, States=states)})
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    exe = bin_dir / "corvane.exe"
    shutil.copy(CORVANE_PACKAGED, exe)
    shutil.copy(FAKE_DBGHELP, bin_dir / "dbghelp.dll")
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    library_log = tmp_path / "dbghelp.log"
    env = {"WINEPREFIX": store.prefix, "CORVANE_FAKE_DBGHELP": "hold=30000",
           "CORVANE_FAKE_DBGHELP_LOG": to_windows_path(library_log),
           "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d;dbghelp=n,b"}
    p = wine.start("-ma", target.pid, to_windows_path(dumps), exe=exe, env=env)
    p.wait_for_output(r"Dump 1 initiated")
    wait_for_text(library_log, r"hold threads=[1-9]")
    assert store.calls() == [f"GetPackageExecutionState {PACKAGE} 2", f"GetPackageExecutionState {PACKAGE} 1",
                             f"PrepareProcess {target.pid} 0x10000"]
    # The library holds the target.
    frozen = heartbeats(target)
    time.sleep(1)
    assert heartbeats(target) <= frozen + 1, target.stdout
    p.interrupt()
    p.wait(timeout=30)
    assert "Quitting has taken too long. Terminating" in p.stdout, p.stdout
    assert store.calls()[3:] == [f"GetPackageExecutionState {PACKAGE} {at_handler}", resume(target.pid)]
    assert_runs_again(target)
