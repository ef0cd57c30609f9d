"""Hostile command lines: the options of the usage text with values chosen
to break a parser (huge, negative and malformed numbers, format strings,
over-long and odd paths, options where values belong), drawn with a fixed
seed so that a failure can be run again. Every line must end within seconds
with the usage or one of the program's own messages, and never with crash
text.

The lines run in a private copy of the prefix: -i and -u change the AeDebug
registration, which the rest of the suite relies on. -w is left out: it
waits for its target by design, and no target of these lines ever starts."""

import random
import re
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import exit_code

SEED = 20261218
LINES = 240
# What Wine and the runtimes print when a program breaks (the usage text
# itself speaks of unhandled exceptions, in lower case).
CRASH_TEXT = re.compile(r"Unhandled (page fault|exception)|unimplemented function|Assertion failed|"
                        r"abnormal program termination|terminate called|stack overflow|^wine: ", re.M)
BANNER = re.compile(r"^\s*Corvane v[^\n]*\n[^\n]*\n[^\n]*\n", re.S)
# Refused (-1), target or set-up failure (-2), the callback library's two
# failures (-11, -12), and a run that wrote nothing (0).
EXIT_CODES = {exit_code(c) for c in (-1, -2, -11, -12, 0)}

HOSTILE = [
    "", " ", "-", "--", "/", "0", "1", "-1", "00000000001", "+5", "0x10", "1e3", "3.5", "2147483647",
    "2147483648", "4294967295", "4294967296", "-2147483649", "18446744073709551615", "18446744073709551616",
    "99999999999999999999999999", "%s%s%s%s", "%n%n", "%ls%ls", "%x%x%x", "\\", "\\\\", "\\\\?\\",
    "\\\\.\\nul", "C:\\", "C:\\no such folder\\x.dmp", "Q:\\", "..\\..\\..", "con", "NUL", "aux.dmp",
    "A" * 300, "B" * 5000, "C:\\" + "d\\" * 200, "\"", "'", "*", "?", "|", "<>", "\t", "ünïcødé", "名前",
    "\u202e", "-ma", "-n", "-?", "/?", "-e", "1", "nosuch_target_9.exe", "system", "0.exe",
]


def run_started(wine, *args, **kwargs):
    """Runs corvane; a run that Wine failed to start at all (about 2 in
    10,000 under many parallel starts its loader cannot map the shared user
    data: exit code 1, not a byte of output) is started again."""
    for _ in range(3):
        r = wine.run(*args, **kwargs)
        if not (r.returncode == 1 and not r.stdout and not r.stderr):
            break
    return r


def usage_options(wine):
    r = wine.run("-?")
    options = set(re.findall(r"(?:^|[\s\[|{])(-[a-z][a-z0-9]*)\b", r.stdout + r.stderr, re.M))
    options.discard("-w")
    assert {"-ma", "-c", "-e", "-x", "-i", "-u", "-md", "-p", "-r"} <= options, sorted(options)
    return sorted(options)


def hostile_lines(options):
    rng = random.Random(SEED)
    lines = []
    for _ in range(LINES):
        line = []
        for _ in range(rng.randint(1, 4)):
            line.append(rng.choice(options))
            line += [rng.choice(HOSTILE) for _ in range(rng.choice((0, 1, 1, 2, 3)))]
        # A target and a folder that never exist, or none at all.
        line += rng.choice(([], ["nosuch_target_9.exe"], ["4294967294", "Q:\\nowhere"], [rng.choice(HOSTILE)]))
        lines.append(line)
    return lines


def test_hostile_command_lines_end_with_a_message(wine, private_prefix, tmp_path):
    env = {"WINEPREFIX": private_prefix}
    options = usage_options(wine)
    lines = hostile_lines(options)

    def run(line):
        return line, run_started(wine, *line, timeout=30, cwd=tmp_path, env=env)

    failures = []
    with ThreadPoolExecutor(max_workers=8) as pool:
        for line, r in pool.map(run, lines):
            said = BANNER.sub("", r.stdout + r.stderr).strip()
            if CRASH_TEXT.search(r.output) or r.returncode not in EXIT_CODES or not said:
                failures.append((line, r))
    assert not failures, "\n".join(f"{line!r}: {r!r}" for line, r in failures[:5])


def test_not_found_road_ends_without_a_crash(wine, private_prefix, tmp_path):
    # The process used to crash now and then while it ended, after the
    # not-found message: a thread still writing to the file log (-log makes
    # that entry a real write) as the static destructors freed it. Many runs
    # at once make the race show.
    env = {"WINEPREFIX": private_prefix}

    def run(n):
        return run_started(wine, "-log", f"nosuch_target_{n}.exe", timeout=30, cwd=tmp_path, env=env)

    with ThreadPoolExecutor(max_workers=16) as pool:
        results = list(pool.map(run, range(96)))
    for r in results:
        assert r.returncode == exit_code(-2), r
        assert "No process matching the specified name can be found.\n" in r.stdout.replace("\r\n", "\n"), r
        assert not CRASH_TEXT.search(r.output), r
