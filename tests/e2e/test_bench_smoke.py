"""The benchmarks in their tiny smoke mode, so that they keep working: every
figure must be measured.

The steps run in three parts of about the same length, each a bench run of
its own, so that in a parallel run no worker waits for all of them."""

import ast
import json
import math
import os
import subprocess
import sys

import pytest

from conftest import BUILD, REPO, WINEPREFIX

BENCH = REPO / "bench" / "bench.py"

# (steps, the figures they measure)
PARTS = [
    (("live_dumps", "progress", "trigger_latency"),
     ("time to dump, Mini", "time to dump, Full", "tick gap of the target during a live Mini dump",
      "tick gap of the target during a live Full dump", "Full dump throughput",
      "on a console, progress line shown", "from the triggering sample's line")),
    (("event_hold", "clone_hold"), ("hold of an exception-triggered", "-r with the stand-in snapshot")),
    (("monitoring", "debug_events"), ("monitoring -c 99", "monitoring: resident memory", "first-chance exceptions")),
]


def bench_steps():
    """The steps bench.py runs by default (its STEPS), read from its source."""
    tree = ast.parse(BENCH.read_text())
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "STEPS" for t in node.targets):
            return ast.literal_eval(node.value)
    raise AssertionError("bench.py has no STEPS")


def test_the_parts_cover_every_step():
    parts = [step for steps, _ in PARTS for step in steps]
    assert sorted(parts) == sorted(bench_steps()), parts


@pytest.mark.starts_first
@pytest.mark.parametrize("steps,figures", PARTS, ids=["+".join(steps) for steps, _ in PARTS])
def test_bench_smoke_measures_every_figure(tmp_path, steps, figures):
    run = subprocess.run([sys.executable, str(BENCH), "--smoke", "--build", str(BUILD), "--only", ",".join(steps),
                          "--no-write", "--json", str(tmp_path / "bench.json")],
                         env=dict(os.environ, CORVANE_WINEPREFIX=WINEPREFIX),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900)
    assert run.returncode == 0, run.stdout
    rows = json.loads((tmp_path / "bench.json").read_text())["rows"]
    metrics = " | ".join(r["metric"] for r in rows)
    for figure in figures:
        assert figure in metrics, metrics
    for r in rows:
        # Processor time over a few seconds can round to 0 clock ticks. A
        # monitoring share is charged the server's work beyond its idle
        # rate, which over a short window can come out below zero (the
        # server did less than its idle rate, within its noise).
        charged = r["metric"].startswith("monitoring -c 99")
        assert math.isfinite(r["corvane"]) and (charged or r["corvane"] >= 0), r
        assert r["runs"] == len(r["corvane_values"]) >= 1, r
        if r["reference_value"] is not None:
            assert math.isfinite(r["reference_value"]) and (charged or r["reference_value"] >= 0), r
        if r["metric"].startswith(("time to dump", "Full dump throughput")):
            assert r["corvane"] > 0 and r["reference_value"] > 0, r
            # Paired runs: a ratio for every pair, the median between the extremes.
            assert r["ratio_min"] <= r["ratio"] <= r["ratio_max"], r
