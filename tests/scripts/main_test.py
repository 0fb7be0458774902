#!/usr/bin/env python3
"""Tests of scripts/main's answers that need no build: the list of shipped
suites, and the exit status 2 of a suite it cannot run (no such suite), which
a lab's script tells from a failed suite (1)."""

import os
import subprocess
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAIN = os.path.join(TOP, "scripts", "main")


def run(*arguments):
    return subprocess.run([MAIN, *arguments], capture_output=True, text=True, timeout=60)


class MainScriptTest(unittest.TestCase):
    def test_the_list_names_each_suite_with_its_bench(self):
        listed = run("--list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        suites = dict(line.split() for line in listed.stdout.splitlines())
        self.assertEqual(suites["FixtureFailures"], "benches/default.json")
        self.assertEqual(suites["AudioTestsDebug"], "benches/uac3.json")
        self.assertEqual(suites["HsDevTestsDebug"], "benches/default.json")

    def test_a_suite_it_does_not_ship_could_not_run(self):
        unknown = run("NoSuchSuite")
        self.assertEqual(unknown.returncode, 2)
        self.assertIn('no shipped suite "NoSuchSuite"', unknown.stderr)
        self.assertEqual(unknown.stdout, "")


if __name__ == "__main__":
    unittest.main()
