#!/usr/bin/env python3
"""The include-graph checker on small engine trees: it must refuse circles and upward includes, so that a
clean result on the real engine means something."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "scripts",
                                                                     "include-graph")


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, includes in tree.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write("#pragma once\n" if path.endswith(".hpp") else "")
                for inc in includes:
                    f.write(f'#include "engine/{inc}.hpp"\n')
        r = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return r.returncode, r.stdout


class IncludeGraph(unittest.TestCase):
    def test_trees(self):
        cases = [
            # (what, tree, exit code, lines that must be printed)
            ("downward includes only",
             {"base/net.hpp": [], "config/options.hpp": ["base/net"], "config/options.cpp": ["config/options"],
              "route/rule.cpp": ["config/options", "base/net"], "engine.cpp": ["route/rule"]},
             0, ["no circles"]),
            ("a circle inside one folder",
             {"route/rule.hpp": [], "route/rule.cpp": ["route/rule", "route/rule_set"],
              "route/rule_set.hpp": ["route/rule"]},
             1, ["circle of 2 modules: route/rule route/rule_set"]),
            ("a circle through three modules, one of them only by its source file",
             {"base/a.hpp": [], "base/a.cpp": ["base/b"], "base/b.hpp": ["base/c"], "base/c.hpp": ["base/a"]},
             1, ["circle of 3 modules: base/a base/b base/c (e.g. base/a -> base/b -> base/c -> base/a)"]),
            ("a lower folder includes a higher one",
             {"transport/tls.cpp": ["outbound/proxy"], "outbound/proxy.hpp": []},
             1, ["layer: transport/tls.cpp:1 includes engine/outbound/proxy.hpp: outbound/ is above transport/"]),
            ("a folder outside the order",
             {"extras/x.hpp": ["base/net"], "base/net.hpp": []},
             1, ["layer: folder extras/ (extras/x) has no place in the layer order"]),
            ("a folder includes the assembly",
             {"api/controller.cpp": ["engine"], "engine.hpp": []},
             1, ["layer: api/controller.cpp:1 includes engine/engine.hpp: engine/ is above api/"]),
        ]
        for what, tree, code, lines in cases:
            with self.subTest(what):
                got, out = run(tree)
                self.assertEqual(got, code, out)
                for line in lines:
                    self.assertIn(line, out)


if __name__ == "__main__":
    unittest.main()
