#!/usr/bin/env python3
"""The bench report's table from benches' report lines: ratios to the peer, goals judged, and the older
core's column with its regressions marked by the direction each figure's goal gives."""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # no cache beside the sources
sys.path.insert(0, sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..",
                                                                            "bench"))
import report  # noqa: E402


def rows(lines, before=None):
    figures, order, checks = {}, [], []
    report.parse(lines, figures, order, checks, "b")
    return report.table(figures, order, checks, [], before)


class Report(unittest.TestCase):
    def test_without_an_older_core_the_table_keeps_its_five_columns(self):
        out = rows(["@goal t MiB/s | ratio >= 1.0", "@bench t MiB/s | ours | 90", "@bench t MiB/s | peer v2ray | 100",
                    "@bench t MiB/s | ours | 110", "@bench t MiB/s | peer v2ray | 100", "@check up | pass"])
        self.assertEqual(out[0], "| figure | ours | peer | ratio | goal |")
        self.assertEqual(out[2], "| t MiB/s | 100 (90.0-110, 2 rounds) | v2ray 100 (100-100, 2 rounds) | 1.00x | "
                                 "ratio >= 1.0: met |")
        self.assertEqual(out[3], "| check (b): up | pass | | | |")

    def test_the_older_core_is_marked_worse_only_past_the_noise_on_the_goal_s_wrong_side(self):
        cases = [
            # goal, ours, before, the last column
            ("ratio >= 1.0", 85, 100, "0.85x worse"),  # throughput down
            ("ratio >= 1.0", 95, 100, "0.95x"),        # within the noise
            ("ratio >= 1.0", 130, 100, "1.30x"),       # better
            ("ratio <= 0.5", 115, 100, "1.15x worse"),  # CPU per GiB up
            ("ratio <= 0.5", 80, 100, "0.8x"),         # CPU per GiB down
            ("ours < 16", 18, 10, "1.80x worse"),       # memory up
            ("reported", 200, 100, "2.00x"),           # no direction: never marked
        ]
        for goal, ours, before, want in cases:
            with self.subTest(goal=goal, ours=ours):
                out = rows(["@goal f | %s" % goal, "@bench f | ours | %d" % ours, "@bench f | before | %d" % before],
                           "/old/vesmark-core")
                self.assertEqual(out[0], "before: /old/vesmark-core, in the same rounds")
                self.assertTrue(out[1].endswith("| before | ours / before |"), out[1])
                self.assertTrue(out[3].endswith(" | %s (1 round) | %s |" % (report.number(before), want)), out[3])

    def test_a_figure_the_older_core_did_not_measure_shows_none(self):
        out = rows(["@bench a | ours | 1", "@bench a | before | 1", "@bench w | ours | 5", "@bench w | peer x | 5"],
                   "/old")
        self.assertTrue(out[4].endswith("| - | - |"), out[4])


if __name__ == "__main__":
    unittest.main()
