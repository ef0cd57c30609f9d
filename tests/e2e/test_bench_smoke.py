"""The benchmarks in their tiny smoke mode, so that they keep working: every
figure must be measured."""

import json
import math
import os
import subprocess
import sys

import pytest

from conftest import BUILD, REPO, WINEPREFIX


@pytest.mark.starts_first
def test_bench_smoke_measures_every_figure(tmp_path):
    run = subprocess.run([sys.executable, str(REPO / "bench" / "bench.py"), "--smoke", "--build", str(BUILD),
                          "--no-write", "--json", str(tmp_path / "bench.json")],
                         env=dict(os.environ, CORVANE_WINEPREFIX=WINEPREFIX),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900)
    assert run.returncode == 0, run.stdout
    rows = json.loads((tmp_path / "bench.json").read_text())["rows"]
    metrics = " | ".join(r["metric"] for r in rows)
    for figure in ("time to dump, Mini", "time to dump, Full", "tick gap of the target during a live Mini dump",
                   "tick gap of the target during a live Full dump", "Full dump throughput",
                   "on a console, progress line shown", "first-chance exceptions", "hold of an exception-triggered",
                   "-r with the stand-in snapshot", "monitoring -c 99", "monitoring: resident memory",
                   "from the triggering sample's line"):
        assert figure in metrics, metrics
    for r in rows:
        # Processor time over a few seconds can round to 0 clock ticks.
        assert math.isfinite(r["corvane"]) and r["corvane"] >= 0, r
        assert r["runs"] == len(r["corvane_values"]) >= 1, r
        if r["reference_value"] is not None:
            assert math.isfinite(r["reference_value"]) and r["reference_value"] >= 0, r
        if r["metric"].startswith(("time to dump", "Full dump throughput")):
            assert r["corvane"] > 0 and r["reference_value"] > 0, r
            # Paired runs: a ratio for every pair, the median between the extremes.
            assert r["ratio_min"] <= r["ratio"] <= r["ratio_max"], r
