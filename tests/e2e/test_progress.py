"""The progress line of a dump being written: an operator at a console sees
it update in place and then make way for the completion line; output to a
file gets nothing of it.

Wine gives a program a console when its standard handles are a terminal, so
the console test runs corvane.exe in a tmux pane and reads the screen."""

import re
import shlex
import shutil
import subprocess
import time
import uuid

import pytest

from conftest import CORVANE, STAMP, TIMING, WINE, WINEPREFIX, text, to_windows_path
from test_dump_writer import FAKE, Rig

PROGRESS = r"Dump 1 writing: (\d+) MB written \((\d+)% of about (\d+) MB\)"


@pytest.fixture(autouse=True)
def tmux_installed():
    """scripts/setup installs tmux: missing, the tests fail instead of skipping."""
    assert shutil.which("tmux") is not None, "tmux is not installed"


class Pane:
    """A command in a detached tmux session of its own, on its own server
    socket; the pane stays readable after the command has ended."""

    def __init__(self, root, command, env):
        # A name of its own: tmux servers of other runs share the socket folder.
        self.socket = f"corvane-{uuid.uuid4().hex[:12]}"
        conf = root / "tmux.conf"
        conf.write_text("set -g remain-on-exit on\n")
        self.pidfile = root / "pid"
        assignments = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items())
        shell = f"echo $$ > {shlex.quote(str(self.pidfile))}; exec env {assignments} {command}"
        self.tmux("-f", str(conf), "new-session", "-d", "-s", "t", "-x", "160", "-y", "40", shell)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30)

    def screen(self):
        return [line.rstrip() for line in self.tmux("capture-pane", "-p", "-t", "t").stdout.splitlines()]

    def ended(self):
        return self.tmux("display-message", "-p", "-t", "t", "#{pane_dead}").stdout.strip() == "1"

    def close(self):
        # The program first (it may still run after a failed check), then the server.
        try:
            pid = int(self.pidfile.read_text())
            subprocess.run(["kill", "-KILL", str(pid)], stderr=subprocess.DEVNULL)
        except (OSError, ValueError):
            pass
        self.tmux("kill-server")


@pytest.mark.xdist_group(TIMING)
def test_console_shows_progress_in_place_and_then_the_usual_text(wine, tmp_path):
    target = wine.target("idle_target", "--commit-mb", "48", "--seconds", "120")
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    command = " ".join(shlex.quote(a) for a in
                       (WINE, str(CORVANE), "-nobanner", "-ma", str(target.pid), to_windows_path(dumps)))
    env = {"WINEPREFIX": WINEPREFIX, "WINEARCH": "win64", "WINEDEBUG": "-all",
           "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"}
    pane = Pane(tmp_path, command, env)
    try:
        sightings = []  # (rows below "initiated", megabytes, share, estimate)
        deadline = time.monotonic() + 240
        while not pane.ended() and time.monotonic() < deadline:
            screen = pane.screen()
            for row, line in enumerate(screen):
                m = re.fullmatch(STAMP + PROGRESS, line)
                if m:
                    initiated = next(i for i, l in enumerate(screen) if " initiated: " in l)
                    sightings.append((row - initiated,) + tuple(int(g) for g in m.groups()))
            time.sleep(0.2)
        assert pane.ended(), pane.screen()
        screen = pane.screen()
    finally:
        pane.close()
    final = [line for line in screen if line and not line.startswith("Pane is dead")]

    assert sightings, final
    # Always the row below "initiated", which the completion line then
    # takes over: the line is rewritten in place, never scrolled.
    assert {s[0] for s in sightings} == {1}, sightings
    # The target's committed memory is the estimate; the share grows with
    # the megabytes and stays below 100 % while the library writes.
    for _, written, share, estimate in sightings:
        assert estimate >= 48 and share <= 99, sightings
    assert [s[1] for s in sightings] == sorted(s[1] for s in sightings), sightings
    # What stays on the screen is the text of a file run, the progress gone.
    # (When the program ends, Wine's console scrolls its first row, the
    # "info" line here, off the top: it does the same without progress.)
    start = next(i for i, line in enumerate(final) if " initiated: " in line)
    assert start <= 1 and all(" info: " in line for line in final[:start]), final
    assert len(final) == start + 4, final
    assert re.fullmatch(STAMP + r"Dump 1 initiated: .*\.dmp", final[start]), final
    assert re.fullmatch(STAMP + r"Dump 1 complete: \d+ MB written in [\d.]+ seconds", final[start + 1]), final
    assert re.fullmatch(STAMP + r"Dump 1 held: at most [\d.]+ seconds, .*", final[start + 2]), final
    assert re.fullmatch(STAMP + r"Dump count reached\.", final[start + 3]), final


def test_output_to_a_file_gets_no_progress(wine, tmp_path):
    # A write of 2.5 s would show the line twice on a console.
    rig = Rig(tmp_path, FAKE)
    target = wine.target("idle_target", "--seconds", "60")
    result = wine.run("-nobanner", "-ma", target.pid, to_windows_path(rig.dumps), exe=rig.exe,
                      env=rig.env("vm,sleep=2500"))
    assert result.returncode == 1, result
    assert "\r" not in result.stdout.replace("\r\n", "\n"), result
    assert re.fullmatch(STAMP + r"Dump 1 info: Available space: \d+\n"
                        + STAMP + r"Dump 1 initiated: .*\.dmp\n"
                        + STAMP + r"Dump 1 writing: Estimated dump file size is \d+ MB\.\n"
                        + STAMP + r"Dump 1 complete: \d+ MB written in [\d.]+ seconds\n"
                        + STAMP + r"Dump 1 held: at most [\d.]+ seconds, .*\n"
                        + STAMP + r"Dump count reached\.\n\n", text(result)), result
