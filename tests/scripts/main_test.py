#!/usr/bin/env python3
"""Tests of scripts/main's and scripts/test's answers that need no build: the
list of shipped suites, the usage text, and the exit status 2 of a command
line they cannot take (no such suite, an empty name, an unknown option), which
a lab's script tells from a failed suite (1). None of them installs or builds
anything: the scripts answer before their set-up."""

import os
import subprocess
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAIN = os.path.join(TOP, "scripts", "main")
TEST = os.path.join(TOP, "scripts", "test")


def run(*arguments, script=MAIN):
    return subprocess.run([script, *arguments], capture_output=True, text=True, timeout=60)


class MainScriptTest(unittest.TestCase):
    def test_the_list_names_each_suite_with_its_bench(self):
        listed = run("--list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        suites = dict(line.split() for line in listed.stdout.splitlines())
        self.assertEqual(suites["FixtureFailures"], "benches/default.json")
        self.assertEqual(suites["AudioTestsDebug"], "benches/uac3.json")
        self.assertEqual(suites["HsDevTestsDebug"], "benches/default.json")

    def test_a_command_line_it_cannot_take_could_not_run(self):
        cases = [(("NoSuchSuite",), 'no shipped suite "NoSuchSuite"'),
                 (("",), 'no shipped suite ""'),
                 (("--bogus",), 'unknown option "--bogus"'),
                 (("FixtureDemo", "FixtureFailures"), "one suite at a time")]
        for arguments, says in cases:
            with self.subTest(arguments=arguments):
                refused = run(*arguments)
                self.assertEqual(refused.returncode, 2, refused.stderr)
                self.assertIn(says, refused.stderr)
                self.assertNotIn("deps:", refused.stdout + refused.stderr)  # nothing installed or built
                self.assertNotIn("main: suite", refused.stdout)

    def test_help_prints_the_usage_and_builds_nothing(self):
        for script in (MAIN, TEST):
            for option in ("--help", "-h"):
                with self.subTest(script=os.path.basename(script), option=option):
                    shown = run(option, script=script)
                    self.assertEqual(shown.returncode, 0, shown.stderr)
                    self.assertTrue(shown.stdout.startswith("usage: scripts/"), shown.stdout)
                    self.assertIn("Exit status", shown.stdout)
                    self.assertEqual(shown.stderr, "")

    def test_the_test_script_refuses_an_unknown_option_before_it_builds(self):
        for arguments in (("--bogus",), ("--quick", "--quick"), ("",)):
            with self.subTest(arguments=arguments):
                refused = run(*arguments, script=TEST)
                self.assertEqual(refused.returncode, 2)
                self.assertIn("usage: scripts/test", refused.stderr)
                self.assertNotIn("== phase", refused.stdout)


if __name__ == "__main__":
    unittest.main()
