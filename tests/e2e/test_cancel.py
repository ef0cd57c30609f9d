"""Cancellation through the named event "Corvane-<pid>": a second instance
(-cancel) or any other program sets it, every instance monitoring that
process stops as after Ctrl+C, and a run started while the event is still
held open and set stops at once."""

import re
import time

import pytest

from conftest import STAMP, TIMING, dump_files, exit_code, text, to_windows_path

MONITORING = r"Press Ctrl-C to end monitoring without terminating the process\."


def assert_cancelled(rc, out):
    assert rc == 0, out
    assert "\n^C\n" in out, out
    assert re.search(rf"^{STAMP}Dump count not reached\.$", out, re.M), out
    assert "Quitting has taken too long" not in out, out


def idle_spinner(wine, *options):
    return wine.target("cpu_spinner", "--threads", "1", "--busy", "0", "--delay", "60", "--seconds", "60",
                       *options)


# Who creates "Corvane-<pid>": the target (which holds it open, as an
# instance that is still ending would), or the first instance, whose event
# the second one opens.
@pytest.mark.parametrize("holder", ["target", "first instance"])
def test_cancel_stops_every_instance_watching_the_process(wine, dumps, holder):
    target = idle_spinner(wine, *(["--hold-cancel-event", "1"] if holder == "target" else []))
    first = wine.start("-c", "99", "-s", "5", target.pid, to_windows_path(dumps))
    first.wait_for_output(MONITORING, timeout=30)
    second = wine.start("-m", "100000", target.pid, to_windows_path(dumps))
    second.wait_for_output(MONITORING, timeout=30)
    time.sleep(1)  # both cancellation threads wait on the event by now

    cancel = wine.run("-cancel", target.pid, timeout=30)
    assert cancel.returncode == exit_code(-1), cancel
    assert cancel.output == "", cancel  # found and set: no message, no banner
    for corvane in (first, second):
        assert_cancelled(corvane.wait(timeout=20), text(corvane))
    assert dump_files(dumps) == []
    assert target.running()


@pytest.mark.xdist_group(TIMING)
def test_a_run_started_while_the_event_is_set_stops_at_once(wine, dumps):
    # Once set, the event the target holds open stays set.
    target = idle_spinner(wine, "--hold-cancel-event", "1")
    cancel = wine.run("-cancel", target.pid, timeout=30)
    assert cancel.returncode == exit_code(-1), cancel
    assert cancel.output == "", cancel

    # Below 1000% always holds: every CPU sample of this run prints a line.
    started = time.time()
    run = wine.run("-cl", "1000", "-s", "5", target.pid, to_windows_path(dumps), timeout=30)
    took = time.time() - started
    out = text(run)
    assert_cancelled(run.returncode, out)
    # No CPU sample was taken: the event was found set at once.
    assert "CPU:" not in out, out
    assert took < 15, (took, out)
    assert dump_files(dumps) == []
    assert target.running()


def test_any_program_can_set_the_event(wine, dumps):
    # The target itself sets "Corvane-<its pid>" a few seconds after start.
    target = wine.target("cpu_spinner", "--threads", "1", "--busy", "0", "--delay", "60", "--seconds", "60",
                         "--set-cancel-event", "8")
    corvane = wine.start("-cl", "0", "-s", "5", target.pid, to_windows_path(dumps))
    rc = corvane.wait(timeout=40)
    assert_cancelled(rc, text(corvane))
    assert re.search(r"set Corvane-\d+", target.stdout), target.stdout
    assert dump_files(dumps) == []


# With no instance watching, nothing holds the event: -cancel cannot open it,
# whether no instance ever ran or one ended normally and took it along.
@pytest.mark.parametrize("earlier_run", [False, True], ids=["never watched", "watched until the end"])
def test_cancel_without_a_watching_instance(wine, dumps, earlier_run):
    target = idle_spinner(wine)
    if earlier_run:
        done = wine.run("-n", "1", "-s", "1", target.pid, to_windows_path(dumps), timeout=60)
        assert done.returncode == 1, done
        assert "\n^C\n" not in text(done)

    cancel = wine.run("-cancel", target.pid, timeout=30)
    assert cancel.returncode == exit_code(-1), cancel
    out = text(cancel)
    head = f"\nUnable to open cancel event named: Corvane-{target.pid}\n"
    assert out.startswith(head), out
    # Error 2 (the name was not found) in the error-text form.
    assert out[len(head):].rstrip("\n").endswith("(0x00000002, 2)"), out
    assert target.running()
