#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Tests of report.py's verdicts on small results files."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def inproc(requested, floor, load, save):
    n = len(floor)
    return {"bench": "inproc", "style": "settings", "requested": requested, "bytes": requested,
            "reps": n, "floor_ns": floor, "load_ns": load, "save_ns": save,
            "destroy_ns": [0] * n}


def whole(kind, fs, commands):
    return {"bench": "proc", "kind": kind, "fs": fs, "rounds": 4, "runner_maxrss_kib": 2000,
            "commands": {k: {"wall_ns": v, "maxrss_kib": [3000] * len(v)}
                         for k, v in commands.items()}}


def targets(lines):
    """The rows of the page's targets table, by target."""
    with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as f:
        f.write("".join(json.dumps(l) + "\n" for l in lines))
    try:
        out = subprocess.run([sys.executable, os.path.join(HERE, "report.py"), "--results",
                              f.name], capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(f.name)
    table = out.split("## Targets", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in table.splitlines()[5:]:
        cells = [c.strip() for c in line.strip("|").split("|")]
        rows[cells[0]] = cells[1:]
    return rows


class ReportTest(unittest.TestCase):
    def test_scaling_is_judged_on_ratios_paired_with_the_event_parse(self):
        # At 50 MB the machine was twice as slow for the event parse and the
        # load alike: per byte, 2x; against the same rep's parse, unchanged.
        rows = targets([
            inproc(5 * 10**6, [100, 100, 100, 100], [120, 118, 122, 120], [20, 20, 20, 20]),
            inproc(50 * 10**6, [2000, 2000, 2000, 2000], [2400, 2360, 2440, 2400],
                   [400, 400, 400, 400]),
        ])
        row = rows["load+save+destruction over the event parse at 50 MB within 1.2x of that at 5 MB"]
        self.assertEqual(row[0], "1.00x")
        self.assertEqual(row[2], "met")

    def test_rerun_target_and_the_static_trade_off(self):
        floor = [10000000, 10000000, 10000000, 10000000]
        cases = [
            # installer's times, verdict
            ([13900000, 13800000, 14000000, 13900000], "met"),
            ([14200000, 14100000, 14300000, 14200000], "MISSED"),
        ]
        for inst, verdict in cases:
            with self.subTest(verdict):
                rows = targets([whole("rerun", "ext4", {
                    "installer": inst, "static_cxx": [12000000] * 4, "floor": floor})])
                row = rows["re-run with nothing to change within 1.40x of the honest floor, "
                           "/home on ext4"]
                self.assertEqual(row[2], verdict)
                self.assertRegex(row[1], r"^1\.\d\dx-1\.\d\dx$")
                static = rows["trade-off, not shipped: the same re-run with -static-libstdc++ "
                              "-static-libgcc, /home on ext4"]
                self.assertEqual(static[0], "1.20x")
                self.assertEqual(static[2], "measured")


if __name__ == "__main__":
    unittest.main()
