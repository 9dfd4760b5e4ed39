#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Tests of trace.py on small traces written as strace writes them."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def run(*args):
    p = subprocess.run([sys.executable, os.path.join(HERE, "trace.py")] + list(args),
                       capture_output=True, text=True)
    return p.returncode, json.loads(p.stdout) if p.stdout.strip() else None


class TraceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    # execve lines of strace -f -v: a bash child with its environment.
    @staticmethod
    def execve(pid, text, env):
        return '%d execve("/bin/bash", ["/bin/bash", "-c", "%s"], [%s]) = 0\n' % (
            pid, text, ", ".join('"%s"' % e for e in env))

    def test_children_compare_texts_and_environments(self):
        git_env = ["PATH=/bin", "HOME=/root", "GIT_CONFIG_KEY_0=core.fsync"]
        ours = self.write("ours", self.execve(10, "./helper_pre", ["PATH=/bin"]) +
                          self.execve(11, "git clone \\\"u\\\" \\\"d\\\"", git_env))
        cases = [
            # name, the floor's trace, exit status, texts the same, differing
            ("same, entries in another order",
             self.execve(20, "./helper_pre", ["PATH=/bin"]) +
             self.execve(21, "git clone \\\"u\\\" \\\"d\\\"", list(reversed(git_env))),
             0, True, []),
            ("an environment entry missing",
             self.execve(20, "./helper_pre", ["PATH=/bin"]) +
             self.execve(21, "git clone \\\"u\\\" \\\"d\\\"", git_env[:2]),
             1, True, ['git clone "u" "d"']),
            ("another command line",
             self.execve(20, "./helper_pre", ["PATH=/bin"]) +
             self.execve(21, "git clone \\\"v\\\" \\\"d\\\"", git_env),
             1, False, []),
        ]
        for name, floor, rc, same, differ in cases:
            with self.subTest(name):
                got_rc, line = run("children", ours, self.write("floor", floor))
                self.assertEqual(got_rc, rc)
                self.assertEqual(line["same"], same)
                self.assertEqual(line["other_environment"], differ)
                self.assertEqual(line["installer"], ["./helper_pre", 'git clone "u" "d"'])


if __name__ == "__main__":
    unittest.main()
