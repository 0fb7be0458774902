#!/usr/bin/env python3
"""Tests of scripts/mutants on a tiny C++ fixture built in a temporary folder:
the candidate list, a full run (killed, survivor, hang, not compiling), and
the restore of the tree on SIGTERM, on SIGINT and after a SIGKILL."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(TOP, "scripts", "mutants")

VERDICT = r'''#include <vector>
#include "verdict.h"
static int g_failures = 0;

void RecordFailure(const char*) { ++g_failures; }
int Failures() { return g_failures; }
void Log(const char*, bool) {}

// A comment that holds if (a < b) and 10 must give no mutation.
bool InRange(int v) {
  if (v < 0) return false;
  return v <= 10;
}

int Passes() {
  const int passes = 11;
  return passes;
}

void Check(int v) {
  Log("v == 1 && v < 2", v == 1);
  const char* text = "x != y";
  (void)text;
  if (!InRange(v)) RecordFailure("range");
}

int Drain(int n) {
  int steps = 0;
  for (int i = 0; i != n; i += 1) steps = Step(steps);
  return steps;
}

int Kind(int v) {
  switch (v) {
    case 1:
      return 10;
    case 2:
      return 20;
  }
  return 0;
}

int Untested(int a) { return a > 7 ? 1 : 0; }
'''

HEADER = r'''#pragma once
void RecordFailure(const char*);
int Failures();
bool InRange(int v);
int Passes();
void Check(int v);
int Step(int steps);
int Drain(int n);
int Kind(int v);
int Untested(int a);
'''

MAIN = r'''#include <chrono>
#include <cstdio>
#include <thread>
#include "verdict.h"
// Each step rests a little: a mutant that never ends its walk hangs idle,
// not spinning a core until its time-out.
int Step(int steps) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return steps + 1;
}
#define EXPECT(c) do { if (!(c)) { std::printf("failed: %s\n", #c); return 1; } } while (0)
int main() {
  EXPECT(!InRange(-1));
  EXPECT(InRange(0));
  EXPECT(InRange(10));
  EXPECT(!InRange(11));
  EXPECT(Passes() == 11);
  Check(5);
  EXPECT(Failures() == 0);
  Check(12);
  EXPECT(Failures() == 1);
  EXPECT(Drain(4) == 4);
  EXPECT(Kind(2) == 20);
  return 0;
}
'''

CMAKE = r'''cmake_minimum_required(VERSION 3.16)
project(fixture CXX)
enable_testing()
add_executable(fixture_test main.cpp verdict.cpp)
add_test(NAME fixture_test COMMAND fixture_test)
add_test(NAME fixture_slow COMMAND ${CMAKE_COMMAND} -E sleep 3)
# As the tree's own build: the sources scripts/mutants names are compiled
# outside the unity batches. The test passes only in a build configured so.
set(KX_UNITY_ALONE "" CACHE STRING "")
if(KX_UNITY_ALONE STREQUAL "verdict.cpp")
  add_test(NAME fixture_alone COMMAND ${CMAKE_COMMAND} -E true)
else()
  add_test(NAME fixture_alone COMMAND ${CMAKE_COMMAND} -E false)
endif()
'''


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class MutantsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mutants-fixture-")
        src = os.path.join(cls.dir, "src")
        os.makedirs(src)
        write(os.path.join(src, "verdict.cpp"), VERDICT)
        write(os.path.join(src, "verdict.h"), HEADER)
        write(os.path.join(src, "main.cpp"), MAIN)
        write(os.path.join(src, "CMakeLists.txt"), CMAKE)
        cls.src = src
        cls.build = os.path.join(cls.dir, "build")
        gen = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(["cmake", "-S", src, "-B", cls.build] + gen, check=True, capture_output=True)
        subprocess.run(["cmake", "--build", cls.build], check=True, capture_output=True)
        cls.verdict = os.path.join(src, "verdict.cpp")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="state-", dir=self.dir)

    def tool(self, *args, **kw):
        return subprocess.run([sys.executable, TOOL, "--state", self.state, "--build", self.build] + list(args),
                              capture_output=True, text=True, **kw)

    def assertPristine(self):
        with open(self.verdict) as f:
            self.assertEqual(f.read(), VERDICT)
        self.assertEqual([n for n in os.listdir(self.state) if n != "lock"], [])
        self.assertEqual([n for n in os.listdir(self.src) if "mutants" in n], [])

    def test_list_skips_comments_strings_logs_and_includes(self):
        r = self.tool("--list", self.verdict)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        lineno = lambda text: VERDICT.split("\n").index(text) + 1
        where = lambda text: {l for l in lines if ":%d: " % lineno(text) in l}
        for skipped in ('#include <vector>', '// A comment that holds if (a < b) and 10 must give no mutation.',
                        '  Log("v == 1 && v < 2", v == 1);', '  const char* text = "x != y";',
                        '  int steps = 0;'):
            self.assertEqual(where(skipped), set(), skipped)
        self.assertTrue(any("[compare] if (v < 0) return false; -> if (v <= 0) return false;" in l for l in lines))
        self.assertTrue(any("[number] const int passes = 11; -> const int passes = 10;" in l for l in lines))
        self.assertTrue(any("[number] const int passes = 11; -> const int passes = 12;" in l for l in lines))
        # a number that is a plain argument is no limit
        self.assertEqual(where('  if (!InRange(v)) RecordFailure("range");') & {l for l in lines if "[number]" in l}, set())
        self.assertTrue(any("[condition] if (!InRange(v)) RecordFailure(\"range\"); -> if (false)" in l for l in lines))
        self.assertTrue(any("[return] return v <= 10; -> return !(v <= 10);" in l for l in lines))
        self.assertTrue(any("[return] if (v < 0) return false; -> if (v < 0) return true;" in l for l in lines))
        self.assertTrue(lines[-1].endswith("candidate mutations"))

    def test_drop_fail_and_logic(self):
        path = os.path.join(self.dir, "extra.cpp")
        write(path, "void f(bool a, bool b) {\n  if (a && b) helper.LogAssert(3);\n  RecordFailure(\"x\");\n}\n")
        r = self.tool("--list", path)
        self.assertIn("[logic] if (a && b) helper.LogAssert(3); -> if (a || b) helper.LogAssert(3);", r.stdout)
        self.assertIn("[drop-fail] RecordFailure(\"x\"); -> ;", r.stdout)

    def test_named_waits_and_annotated_sizes_are_no_limits(self):
        path = os.path.join(self.dir, "waits.cpp")
        write(path, "\n".join([
            "constexpr unsigned kEventWaitMs = 100;",
            "constexpr unsigned kCommandTimeoutMs = 5000;",
            "static constexpr int kPortSettle = 20;",
            "constexpr unsigned kControlRingTrbs = 16;  // mutants: not a limit",
            "// mutants: not limits (ring sizes no verdict depends on)",
            "constexpr unsigned kEventRingTrbs = 256;",
            "constexpr unsigned kCommandRingTrbs = 4;",
            "",
            "constexpr unsigned kFullRingTrbs = 16;",
            "constexpr unsigned kMostPolls = 200;",
            "bool Late(unsigned t) { return t > 100; }",
            ""]))
        r = self.tool("--list", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in ("kEventWaitMs", "kCommandTimeoutMs", "kPortSettle", "kControlRingTrbs", "kEventRingTrbs",
                     "kCommandRingTrbs"):
            self.assertNotIn(name, r.stdout)
        # a size after the annotated block's blank line, a count and a compared number stay limits
        self.assertIn("kFullRingTrbs = 16; -> constexpr unsigned kFullRingTrbs = 15;", r.stdout)
        self.assertIn("kMostPolls = 200; -> constexpr unsigned kMostPolls = 201;", r.stdout)
        self.assertIn("return t > 100; } -> bool Late(unsigned t) { return t > 101; }", r.stdout)
        # --wait-names '' mutates the named waits again
        r = self.tool("--list", "--wait-names", "", path)
        self.assertIn("kEventWaitMs = 100; -> constexpr unsigned kEventWaitMs = 101;", r.stdout)

    def test_selection_by_function_and_lines(self):
        r = self.tool("--list", self.verdict + "@Passes")
        self.assertEqual(r.stdout.splitlines()[-1], "2 candidate mutations", r.stdout)
        self.assertEqual(r.stdout.count("const int passes = 11; -> "), 2, r.stdout)
        n = VERDICT.split("\n").index("  return v <= 10;") + 1
        r = self.tool("--list", "%s:%d-%d" % (self.verdict, n, n))
        self.assertTrue(all(":%d: " % n in l for l in r.stdout.splitlines()[:-1]), r.stdout)

    def test_full_run(self):
        out = os.path.join(self.state, "..", "result.json")
        lines = VERDICT.split("\n")
        picked = ",".join(str(lines.index(t) + 1) for t in (
            "  if (v < 0) return false;", "  for (int i = 0; i != n; i += 1) steps = Step(steps);", "    case 2:",
            "  const int passes = 11;", "int Untested(int a) { return a > 7 ? 1 : 0; }"))
        # The time-out only has to end the hanging mutant, and the run waits
        # it out: the others take milliseconds, so 5 s stays far above what a
        # loaded machine makes of them.
        r = self.tool("--ctest", "^fixture_test$", "--sample", "1000", "--timeout", "5", "--json", out,
                      "-j", "2", "%s:%s" % (self.verdict, picked))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertPristine()
        with open(out) as f:
            res = json.load(f)
        by = {}
        for c in res["results"]:
            by.setdefault(c["mutated"].strip(), c["outcome"])
        self.assertEqual(by["const int passes = 10;"], "killed")
        self.assertEqual(by["if (v <= 0) return false;"], "killed")
        self.assertEqual(by["for (int i = 0; i != n; i += 0) steps = Step(steps);"], "killed (hang)")
        self.assertEqual(by["case 1:"], "no-compile")  # from case 2: a duplicate label
        self.assertEqual(by["int Untested(int a) { return a > 8 ? 1 : 0; }"], "survived")
        self.assertIn("survivors:", r.stdout)
        self.assertIn("verdict.cpp:%d: int Untested(int a) { return a > 7 ? 1 : 0; } -> int Untested(int a) { return a > 8 ? 1 : 0; }"
                      % (VERDICT.split("\n").index("int Untested(int a) { return a > 7 ? 1 : 0; }") + 1), r.stdout)
        self.assertIn("did not compile (skipped, replaced from the pool):", r.stdout)
        self.assertRegex(r.stdout, r"killed \d+ / \d+ run")
        self.assertEqual(res["run"], res["killed"] + sum(1 for c in res["results"] if c["outcome"] == "survived"))

    def test_programs_in_parallel(self):
        # Two copies of the program at a time: a failure in either kills the
        # mutant, a hang is ended by its own time-out, and a survivor runs both.
        out = os.path.join(self.state, "..", "parallel.json")
        lines = VERDICT.split("\n")
        picked = ",".join(str(lines.index(t) + 1) for t in (
            "  const int passes = 11;", "  for (int i = 0; i != n; i += 1) steps = Step(steps);",
            "int Untested(int a) { return a > 7 ? 1 : 0; }"))
        r = self.tool("--gtest", "fixture_test", "--gtest", "fixture_test", "--parallel", "2", "--sample", "1000",
                      "--timeout", "5", "--json", out, "--log", out + ".log", "%s:%s" % (self.verdict, picked))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertPristine()
        with open(out) as f:
            res = json.load(f)
        by = {c["mutated"].strip(): c["outcome"] for c in res["results"]}
        self.assertEqual(by["const int passes = 10;"], "killed")
        self.assertEqual(by["for (int i = 0; i != n; i += 0) steps = Step(steps);"], "killed (hang)")
        self.assertEqual(by["int Untested(int a) { return a > 8 ? 1 : 0; }"], "survived")
        with open(out + ".log") as f:
            self.assertIn(" (hang)\n", f.read())

    def test_sample_is_fixed_by_the_seed_and_fills_up_past_non_compiling(self):
        a = self.tool("--ctest", "^fixture_test$", "--sample", "4", "--seed", "3", "--timeout", "20", self.verdict)
        b = self.tool("--ctest", "^fixture_test$", "--sample", "4", "--seed", "3", "--timeout", "20", self.verdict)
        self.assertEqual(a.returncode, 0, a.stderr)
        self.assertEqual(a.stdout, b.stdout)
        self.assertRegex(a.stdout, r"killed \d / 4 run")
        self.assertPristine()

    def test_baseline_failure_is_refused(self):
        r = self.tool("--ctest", "^no_such_test$", self.verdict)
        self.assertEqual(r.returncode, 2)
        self.assertPristine()

    def interrupted(self, signum, meanwhile=None):
        p = subprocess.Popen([sys.executable, TOOL, "--state", self.state, "--build", self.build,
                              "--ctest", "^fixture_slow$", "--timeout", "30", "--sample", "3", self.verdict],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        manifest = os.path.join(self.state, "manifest.json")
        deadline = time.monotonic() + 60
        while not os.path.exists(manifest) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(os.path.exists(manifest), "no mutant was applied")
        time.sleep(0.5)
        with open(self.verdict) as f:
            self.assertNotEqual(f.read(), VERDICT)  # a mutant is in place
        if meanwhile:
            meanwhile()
        p.send_signal(signum)
        out, err = p.communicate(timeout=60)
        return p.returncode, out, err

    def test_restores_on_sigterm(self):
        code, out, err = self.interrupted(signal.SIGTERM)
        self.assertEqual(code, 128 + signal.SIGTERM, err)
        self.assertIn("stopped by signal", err)
        self.assertPristine()

    def test_a_second_run_leaves_the_live_runs_mutant_alone(self):
        def meanwhile():
            with open(self.verdict) as f:
                mutated = f.read()
            r = self.tool("--restore")
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("another run is in progress", r.stderr)
            r = self.tool("--ctest", "^fixture_test$", self.verdict)
            self.assertEqual(r.returncode, 2, r.stderr)
            r = self.tool("--list", self.verdict)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(self.verdict) as f:
                self.assertEqual(f.read(), mutated, "the live run's mutant was touched")
        code, out, err = self.interrupted(signal.SIGTERM, meanwhile)
        self.assertEqual(code, 128 + signal.SIGTERM, err)
        self.assertPristine()

    def test_restores_on_sigint(self):
        code, out, err = self.interrupted(signal.SIGINT)
        self.assertEqual(code, 128 + signal.SIGINT, err)
        self.assertPristine()

    def test_restores_after_sigkill_on_the_next_run(self):
        code, out, err = self.interrupted(signal.SIGKILL)
        self.assertEqual(code, -signal.SIGKILL)
        with open(self.verdict) as f:
            self.assertNotEqual(f.read(), VERDICT)  # left mutated
        r = self.tool("--restore")
        self.assertEqual(r.returncode, 0)
        self.assertIn("left mutated by a run that was killed", r.stderr)
        self.assertPristine()
        subprocess.run(["cmake", "--build", self.build], check=True, capture_output=True)

    def cached_unity_alone(self):
        with open(os.path.join(self.build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("KX_UNITY_ALONE:"):
                    return line.rstrip("\n").partition("=")[2]
        return None

    def test_mutated_sources_compile_alone_during_the_run_only(self):
        subprocess.run(["cmake", "-DKX_UNITY_ALONE=other/file.cpp", self.build], check=True, capture_output=True)
        # fixture_alone passes only while the build names verdict.cpp alone:
        # the baseline would refuse the run if it were not configured so.
        r = self.tool("--ctest", "^fixture_(test|alone)$", "--sample", "2", "--timeout", "20",
                      self.verdict + "@Passes", os.path.join(self.src, "verdict.h"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"killed 2 / 2 run")
        self.assertEqual(self.cached_unity_alone(), "other/file.cpp")
        self.assertPristine()
        subprocess.run(["cmake", "-DKX_UNITY_ALONE=", self.build], check=True, capture_output=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
