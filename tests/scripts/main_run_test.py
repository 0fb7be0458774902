#!/usr/bin/env python3
"""scripts/main as a lab's script runs it, on a built tree: a run stopped by a
signal or cut by its time-out ends with its listed status, the report of what
ran (marked aborted), and nothing of the run left behind; a suite file that
does not parse, a missing bench and a bench that lists its controllers in
another order give the errors (or the run) a lab needs.

Usage: main_run_test.py BUILD_DIR [unittest arguments]

Each case runs scripts/main in a top folder of its own: the script itself,
set-up steps that do nothing (the tree is built), and a program folder of
links to BUILD_DIR/bin in which a case may replace a file."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = None  # BUILD_DIR/bin, from the command line

STUB = "#!/usr/bin/env bash\nexit 0\n"


class Bench:
    """A top folder for scripts/main: scripts/{main,deps,build}, tests/ and
    build/bin, a folder of links to the real program folder."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kx-main-test-")
        scripts = os.path.join(self.root, "scripts")
        os.makedirs(scripts)
        shutil.copy(os.path.join(TOP, "scripts", "main"), scripts)
        for step in ("deps", "build"):
            with open(os.path.join(scripts, step), "w") as f:
                f.write(STUB)
            os.chmod(os.path.join(scripts, step), 0o755)
        os.symlink(os.path.join(TOP, "tests"), os.path.join(self.root, "tests"))
        self.bin = os.path.join(self.root, "build", "bin")
        os.makedirs(self.bin)
        for entry in os.listdir(BIN):
            os.symlink(os.path.join(BIN, entry), os.path.join(self.bin, entry))
        self.docs = os.path.join(self.root, "documents")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.docs)
        os.makedirs(self.tmp)
        self.marker = uuid.uuid4().hex

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def replace(self, relative, text):
        """Puts a file of the case's own in the program folder."""
        path = os.path.join(self.bin, relative)
        parent = os.path.dirname(path)
        if os.path.islink(parent):  # a linked folder becomes a folder of links
            real = os.path.realpath(parent)
            os.unlink(parent)
            os.makedirs(parent)
            for entry in os.listdir(real):
                os.symlink(os.path.join(real, entry), os.path.join(parent, entry))
        if os.path.lexists(path):
            os.unlink(path)
        if text is not None:
            with open(path, "w") as f:
                f.write(text)

    def environment(self, **extra):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "KX_MAIN_TIMEOUT", "KX_VIRTUAL_TIME", "KX_TIME_SCALE"):
            env.pop(name, None)
        env.update(XDG_DOCUMENTS_DIR=self.docs, TMPDIR=self.tmp, KX_MAIN_TEST_MARKER=self.marker)
        env.update(extra)
        return env

    def start(self, suite, **extra):
        return subprocess.Popen([os.path.join(self.root, "scripts", "main"), suite], env=self.environment(**extra),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)

    def run(self, suite, timeout=300, **extra):
        process = self.start(suite, **extra)
        output, _ = process.communicate(timeout=timeout)
        return process.returncode, output

    def reports(self):
        """The reports of the case's runs, by file name."""
        folder = os.path.join(self.docs, "Orvane Test Suite", "KX Reports")
        return sorted(os.path.join(where, name) for where, _, names in os.walk(folder)
                      for name in names if name.endswith(".html") and name != "Pages.html")

    def processes_left(self):
        """Processes whose environment carries this case's marker."""
        left = []
        needle = ("KX_MAIN_TEST_MARKER=" + self.marker).encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if needle in f.read():
                        with open("/proc/%s/cmdline" % pid, "rb") as c:
                            left.append(pid + " " + c.read().replace(b"\0", b" ").decode(errors="replace"))
            except OSError:
                continue
        return left

    def temporary_folders(self):
        """What the run left in its temporary folder, and the report's working
        files (its "temp" folder with Pages.html) in the reports folder."""
        left = [os.path.join("tmp", name) for name in os.listdir(self.tmp)]
        folder = os.path.join(self.docs, "Orvane Test Suite", "KX Reports")
        for where, folders, names in os.walk(folder):
            left += [os.path.join(where, n) for n in folders if n.lower() == "temp"]
            left += [os.path.join(where, n) for n in names if n == "Pages.html"]
        return left


def read_until(process, pattern, seconds):
    """Reads the process's output until a line matches (True) or the time is up."""
    found = threading.Event()
    lines = []

    def reader():
        for line in process.stdout:
            lines.append(line)
            if re.search(pattern, line):
                found.set()
                break

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    found.wait(seconds)
    return found.is_set(), lines


class InterruptedRunTest(unittest.TestCase):
    """A run at a real bench's pace stopped part way, as a lab's script or an
    operator at the terminal stops it."""

    def check_stopped(self, bench, status, output, expected_status, how):
        self.assertEqual(status, expected_status, output)
        self.assertIn("interrupted by SIG", output)
        self.assertEqual(bench.processes_left(), [], "processes of the run left after " + how)
        self.assertEqual(bench.temporary_folders(), [], "temporary files left after " + how)
        reports = bench.reports()
        self.assertEqual(len(reports), 1, "not one report after " + how)
        self.assertIn(" - Aborted - ", os.path.basename(reports[0]), "the report is not marked aborted")

    def test_a_signal_aborts_the_run_and_leaves_its_report(self):
        cases = [("SIGTERM to the script", signal.SIGTERM, False, 143),
                 ("SIGTERM to its process group", signal.SIGTERM, True, 143),
                 ("SIGINT to its process group (Ctrl-C)", signal.SIGINT, True, 130)]
        for how, number, group, expected in cases:
            with self.subTest(how):
                bench = Bench()
                try:
                    process = bench.start("HidTestsCompliance", KX_VIRTUAL_TIME="0", KX_TIME_SCALE="3")
                    started, lines = read_until(process, r"^running \"HidTestsCompliance\"", 120)
                    self.assertTrue(started, "".join(lines))
                    time.sleep(3)  # a test of the suite is under way
                    if group:
                        os.killpg(process.pid, number)
                    else:
                        process.send_signal(number)
                    rest, _ = process.communicate(timeout=180)
                    self.check_stopped(bench, process.returncode, "".join(lines) + rest, expected, how)
                finally:
                    bench.close()


class TimeOutTest(unittest.TestCase):
    def test_a_run_at_real_pace_cut_by_its_time_out_is_no_device_failure(self):
        bench = Bench()
        try:
            status, output = bench.run("HidTestsCompliance", KX_VIRTUAL_TIME="0", KX_MAIN_TIMEOUT="4")
            self.assertEqual(status, 3, output)
            self.assertIn("did not end within 4 s", output)
            self.assertNotIn("HidTestsCompliance failed", output)
            reports = bench.reports()
            self.assertEqual(len(reports), 1, output)
            self.assertIn(" - Aborted - ", os.path.basename(reports[0]))
            self.assertEqual(bench.processes_left(), [])
            self.assertEqual(bench.temporary_folders(), [])
        finally:
            bench.close()

    def test_a_time_out_that_is_no_number_is_refused_before_anything_runs(self):
        bench = Bench()
        try:
            status, output = bench.run("HidTestsCompliance", KX_MAIN_TIMEOUT="ten")
            self.assertEqual(status, 2, output)
            self.assertIn('KX_MAIN_TIMEOUT is "ten"', output)
            self.assertFalse(os.path.exists(os.path.join(bench.root, "build", "main-runs")))
        finally:
            bench.close()


class ConcurrentRunsTest(unittest.TestCase):
    def test_runs_started_together_build_one_at_a_time(self):
        """Two suites started at once in one tree: the second waits for the
        first one's build instead of configuring the same folder beside it."""
        bench = Bench()
        try:
            # The real build script, on a tree whose configure marks its start and end.
            shutil.copy(os.path.join(TOP, "scripts", "build"), os.path.join(bench.root, "scripts", "build"))
            steps = os.path.join(bench.root, "build-steps")
            with open(os.path.join(bench.root, "CMakeLists.txt"), "w") as f:
                f.write('cmake_minimum_required(VERSION 3.20)\nproject(lock_probe NONE)\n'
                        'file(APPEND "%s" "start\\n")\nexecute_process(COMMAND sleep 2)\n'
                        'file(APPEND "%s" "end\\n")\n' % (steps, steps))
            runs = [bench.start(suite) for suite in ("FixtureDemo", "HidTestsCompliance")]
            results = [process.communicate(timeout=300) for process in runs]
            for process, (output, _) in zip(runs, results):
                self.assertEqual(process.returncode, 0, output)
            with open(steps) as f:
                self.assertEqual(f.read().split(), ["start", "end", "start", "end"])
        finally:
            bench.close()


class ClearErrorsTest(unittest.TestCase):
    def test_a_suite_file_that_does_not_parse_is_named_with_its_error(self):
        cases = [("empty", "", r"FixtureDemo\.kxtests:\d+:\d+: "),
                 ("not XML", "this is no suite\n", r"FixtureDemo\.kxtests:1:1: "),
                 ("cut short", '<?xml version="1.0"?>\n<TestSuite xmlns="urn:orvane:tarkel:KXTestSuite">\n  <Tool',
                  r"FixtureDemo\.kxtests:3:\d+: ")]
        for name, text, says in cases:
            with self.subTest(name):
                bench = Bench()
                try:
                    bench.replace("FixtureDemo.kxtests", text)
                    status, output = bench.run("FixtureDemo")
                    self.assertEqual(status, 2, output)
                    self.assertRegex(output, 'suite "FixtureDemo" is not listed: ' + says)
                finally:
                    bench.close()

    def test_a_missing_bench_is_named_and_nothing_runs(self):
        bench = Bench()
        try:
            bench.replace("benches/hid.json", None)
            status, output = bench.run("HidTestsCompliance")
            self.assertEqual(status, 2, output)
            self.assertIn("its bench benches/hid.json is not in the program folder", output)
            self.assertNotIn("xHCI controller", output)
            self.assertNotIn("WorkbenchDemo", output)
        finally:
            bench.close()

    def test_the_operator_picks_the_controller_each_prompt_asks_for(self):
        """The two-controller bench with its USB 2 controller listed first
        passes as the shipped one does; with no SuperSpeed-only controller the
        error names the controllers offered and why none fits."""
        with open(os.path.join(BIN, "benches", "dual-host.json"), encoding="utf-8") as f:
            text = re.sub(r"^\s*//.*$", "", f.read(), flags=re.M)
        shipped = json.loads(text)
        swapped = dict(shipped, controllers=list(reversed(shipped["controllers"])))
        for port in swapped["controllers"][1]["ports"]:
            if "usb2Pair" in port:
                port["usb2Pair"] = port["usb2Pair"].replace("1:", "0:")
        other = dict(shipped["controllers"][1], name="Simulated xHCI test stack #0 (USB 2 ports too)",
                     hostId="KX simulated second USB 2 controller",
                     ports=[{"protocol": "usb2"} for _ in range(4)])
        usb2_only = dict(shipped, controllers=[other, shipped["controllers"][1]])
        cases = [("USB 2 controller first", swapped, 0, "passed"),
                 ("no SuperSpeed-only controller", usb2_only, 2, "it has USB 2 ports (1-4)")]
        for name, spec, expected, says in cases:
            with self.subTest(name):
                bench = Bench()
                try:
                    bench.replace("benches/dual-host.json", json.dumps(spec))
                    status, output = bench.run("SsDevTestsTwoHosts")
                    self.assertEqual(status, expected, output)
                    self.assertIn(says, output)
                finally:
                    bench.close()


if __name__ == "__main__":
    BIN = os.path.join(os.path.abspath(sys.argv.pop(1)), "bin")
    unittest.main()
