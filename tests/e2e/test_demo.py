"""The README's main-job command, as a newcomer runs it: scripts/demo from a
clean environment (no variable of ours set, only PATH and HOME), ending with
0 after showing the dump's threads, modules and streams.

It builds into the checkout's build/ folder, which the test command has just
built, and uses the checkout's Wine prefix."""

import os
import re
import subprocess

import pytest

from conftest import REPO

CLEAN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


@pytest.mark.starts_first
def test_demo_from_a_clean_environment():
    env = {"PATH": CLEAN_PATH, "HOME": os.environ.get("HOME", "/root")}
    log = REPO / "build" / "demo-smoke.log"
    log.parent.mkdir(exist_ok=True)
    with open(log, "wb") as out:
        # Output to a file: the Wine server keeps inherited pipes open.
        done = subprocess.run(["bash", str(REPO / "scripts" / "demo")], env=env, cwd="/",
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, timeout=900)
    text = log.read_text(errors="replace")
    assert done.returncode == 0, text[-4000:]
    assert "== exit code 1 (the number of dumps written)" in text
    # LLDB's thread list of the dump, with at least the target's three threads.
    threads = re.findall(r"^\*? *thread #\d+: tid = ", text, re.M)
    assert len(threads) >= 3, text[-4000:]
    assert re.search(r"idle_target\.exe", text)
    # LLDB's Python loads (without the reader's PYTHONPATH it prints
    # tracebacks), and Breakpad's stack walk lists the threads too.
    assert "Traceback" not in text and "embedded_interpreter" not in text, text[-4000:]
    assert len(re.findall(r"^Thread \d+", text, re.M)) >= 3, text[-4000:]
    assert "== ending the target" in text
