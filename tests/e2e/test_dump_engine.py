"""The dump engine and the monitor start end to end: the summary of a
monitored run, and status lines that print a file name holding '%' as it
is. (Cancellation through the named event: test_cancel.py.)"""

import re

import pytest

from conftest import STAMP, dump_files, text, to_windows_path


@pytest.fixture
def idle(wine):
    """An idle target that stays up long enough for a monitored run."""
    def start(seconds=90):
        return wine.target("idle_target", "--seconds", str(seconds))
    return start


def test_summary_of_a_cpu_monitored_run(wine, idle, dumps):
    target = idle()
    corvane = wine.start("-c", "99", "-s", "3", "-n", "2", target.pid, to_windows_path(dumps))
    corvane.wait_for_output(r"Press Ctrl-C to end monitoring without terminating the process\.\r?\n", timeout=30)
    out = text(corvane)
    lines = out.split("\n")
    first = next(i for i, line in enumerate(lines)
                 if line.startswith("Process:  ") or line.startswith("Monitoring PID:  "))
    assert re.fullmatch(rf"(Process:               .+ \({target.pid}\)|Monitoring PID:        {target.pid})",
                        lines[first]), out
    block = "\n".join(lines[first:])
    for expected in ("CPU threshold:         >= 99% of system\n",
                     "Performance counter:   n/a\n",
                     "Commit threshold:      n/a\n",
                     "Threshold seconds:     3\n",
                     "Exception monitor:     Disabled\n",
                     "Exception filter:      [Includes]\n"
                     "                       *\n"
                     "                       [Excludes]\n",
                     "Cloning type:          Disabled\n"
                     "Concurrent limit:      n/a\n"
                     "Avoid outage:          n/a\n",
                     "Number of dumps:       2\n",
                     f"Dump folder:           {to_windows_path(dumps)}\\\n",
                     "Dump filename/mask:    PROCESSNAME_YYMMDD_HHMMSS\n",
                     "\n\nPress Ctrl-C to end monitoring without terminating the process.\n\n"):
        assert expected in block, (expected, out)
    corvane.interrupt()
    assert corvane.wait(timeout=20) == 0, text(corvane)
    assert dump_files(dumps) == []


def test_percent_in_the_file_name_prints_as_it_is(wine, idle, dumps):
    target = idle()
    mask = "pct_100%s_%d_PID"
    result = wine.run("-mm", target.pid, to_windows_path(dumps) + "\\" + mask, timeout=120)
    out = text(result)
    assert result.returncode == 1, out
    name = f"pct_100%s_%d_{target.pid}.dmp"
    assert dump_files(dumps) == [name]
    expected = f"Dump 1 initiated: {to_windows_path(dumps)}\\{name}\n"
    assert re.search(rf"^{STAMP}" + re.escape(expected), out, re.M), out
    assert "%%" not in out, out
    assert target.running()
