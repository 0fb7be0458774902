#!/usr/bin/env python3
"""Tests of scripts/main's and scripts/test's answers that need no build: the
list of shipped suites, the usage text, and the exit status 2 of a command
line they cannot take (no such suite, an empty name, an unknown option), which
a lab's script tells from a failed suite (1). None of them installs or builds
anything: the scripts answer before their set-up."""

import os
import shutil
import subprocess
import tempfile
import textwrap
import time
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


class TestScriptSanitizerBuildTest(unittest.TestCase):
    """scripts/test builds the sanitizer tree beside the normal tests: on a copy
    of the script whose set-up, build and ctest are stand-ins that log what they
    are asked, the build is under way while the normal tests run, its failure
    fails the run with its output shown, and a run that ends early leaves no
    build behind."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="kx-test-script-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        scripts = os.path.join(self.top, "scripts")
        os.makedirs(scripts)
        shutil.copy(TEST, scripts)
        self.write(os.path.join(scripts, "deps"), "exit 0")
        # The sanitizer build notes that it started and its process id, then
        # works until the stand-in ctest of the normal pass says it is done.
        self.write(os.path.join(scripts, "build"), f"""
            top={self.top}
            if [ "${{1:-}}" != --sanitize ]; then mkdir -p "$top/build/bin"; exit 0; fi
            echo $$ >"$top/sanitizer-build.pid"
            for _ in $(seq 600); do
              [ -e "$top/normal-tests-done" ] && {{ echo "sanitizer build output"; exit "${{KX_FAKE_SANITIZER_BUILD_STATUS:-0}}"; }}
              sleep 0.1
            done
            exit 9""")
        bin_dir = os.path.join(self.top, "fakebin")
        os.makedirs(bin_dir)
        # ctest: in build/ it waits for the sanitizer build to have started
        # (so the two overlap) and ends with KX_FAKE_NORMAL_TESTS_STATUS.
        self.write(os.path.join(bin_dir, "ctest"), f"""
            top={self.top}
            mkdir -p Testing/Temporary && : >Testing/Temporary/LastTest.log
            if [ "$(basename "$PWD")" = build ]; then
              for _ in $(seq 100); do [ -e "$top/sanitizer-build.pid" ] && break; sleep 0.1; done
              [ -e "$top/sanitizer-build.pid" ] || {{ echo "no sanitizer build beside the tests"; exit 8; }}
              status=${{KX_FAKE_NORMAL_TESTS_STATUS:-0}}
              [ "$status" -ne 0 ] || : >"$top/normal-tests-done"
              exit "$status"
            fi
            echo "sanitizer tests ran"
            """)
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])

    @staticmethod
    def write(path, body):
        with open(path, "w") as f:
            f.write("#!/usr/bin/env bash\n" + textwrap.dedent(body).strip() + "\n")
        os.chmod(path, 0o755)

    def run_test_script(self, **env):
        return subprocess.run([os.path.join(self.top, "scripts", "test")], capture_output=True,
                              text=True, timeout=120, env=dict(self.env, **env))

    def test_the_sanitizer_build_runs_beside_the_normal_tests(self):
        done = self.run_test_script()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("sanitizer build output", done.stdout)
        self.assertIn("sanitizer tests ran", done.stdout)
        phases = [line.split()[2] for line in done.stdout.splitlines() if line.startswith("== phase")]
        self.assertEqual(phases, ["deps", "build", "ctest", "bench-smoke", "sanitizer-build",
                                  "sanitizer-tests", "done"])

    def test_a_failed_sanitizer_build_fails_the_run_with_its_output(self):
        failed = self.run_test_script(KX_FAKE_SANITIZER_BUILD_STATUS="3")
        self.assertEqual(failed.returncode, 1)
        self.assertIn("sanitizer build output", failed.stdout)
        self.assertIn("the sanitizer build failed (exit 3)", failed.stderr)
        self.assertNotIn("sanitizer tests ran", failed.stdout)

    def test_failed_normal_tests_stop_the_sanitizer_build(self):
        failed = self.run_test_script(KX_FAKE_NORMAL_TESTS_STATUS="1")
        self.assertNotEqual(failed.returncode, 0)
        with open(os.path.join(self.top, "sanitizer-build.pid")) as f:
            pid = int(f.read())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.alive(pid):
            time.sleep(0.1)
        self.assertFalse(self.alive(pid), "the sanitizer build went on after the run ended")

    @staticmethod
    def alive(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False


if __name__ == "__main__":
    unittest.main()
