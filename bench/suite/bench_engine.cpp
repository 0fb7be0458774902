// What the engine costs per called test: a suite of 10,000 trivial calls on
// the fixture module, with the report and a logger and without them, beside
// the same number of bare GoogleTest cases run by GoogleTest itself (no
// output). Compare the "per_call" counters: the engine aims to stay within
// 10x of a bare GoogleTest case when the report and logging are excluded.
#include <planreader/engine/CallTree.h>
#include <planreader/engine/NodeInfo.h>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/TestSuiteLog.h>
#include <planreader/reader/Variables.h>
#include <platform/clock.h>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

// One iteration covers this many calls in each benchmark here: BuildSuite adds this many function
// nodes, RegisterBareCases as many cases, and PerCall divides by it. Changing it keeps the three
// results comparable.
constexpr int kCalls = 10000;

std::string g_scratch;
// Global because the library may enter a benchmark function several times while it settles the
// iteration count; a local counter would start again at run0.
int g_runNumber = 0;

CNodeAttributes Attributes(std::initializer_list<std::pair<const char16_t*, const char16_t*>> pairs) {
  CNodeAttributes map;
  for (const auto& [name, value] : pairs) map[name] = value;
  return map;
}

// Root > group > kCalls functions that take one LONG and return 1.
void BuildSuite(CCallTree& runner) {
  // The first argument of AddToTree is the depth, so the order of adding matters: each call at
  // level 3 follows the group at level 2.
  runner.SetDLLName(u"KxFixtureModule.dll");
  runner.AddToTree(1, u"root", new CNodeInfo(Attributes({{u"name", u"bench"}}), nullptr, u"Root"));
  runner.AddToTree(2, u"group", new CGroupNodeInfo(Attributes({{u"name", u"calls"}})));
  for (int i = 0; i < kCalls; ++i) {
    // Made anew for each call, since the vector is moved into the function node below.
    std::vector<CNodeInfo> parameters;
    parameters.emplace_back(Attributes({{u"type", u"LONG"}, {u"value", u"7"}, {u"passed", u"byVal"}}), nullptr,
                            u"Parameter");
    auto* function =
        new CFunctionNodeInfo(Attributes({{u"name", u"Fix_LONG_1"}}), nullptr, false, std::move(parameters));
    // The count includes the node itself: 1 for a call, 10,001 for the group with its 10,000
    // calls, 10,002 for the root.
    function->SetTotalDescendents(1);
    runner.AddToTree(3, u"call", function);
  }
  CSuiteTreeItem* root = runner.Tree().GetRootItem();
  root->FirstChild()->Node()->SetTotalDescendents(kCalls + 1);
  root->Node()->SetTotalDescendents(kCalls + 2);
  runner.Tree().UpdateChecks(root, 1, 1);
}

// The inverted rate is time per call: one iteration of 20 ms over 10,000 calls reports 2
// microseconds.
void PerCall(benchmark::State& state) {
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EngineCallsWithoutReportOrLogging(benchmark::State& state) {
  CCallTree runner;
  BuildSuite(runner);
  // The tree is built once, outside the timing, and the same tree is walked again in each
  // iteration.
  for (auto _ : state) runner.CallTree(RUN_TYPE_COMPLIANCE, nullptr);
  PerCall(state);
}

void BM_EngineCallsWithReportAndLogging(benchmark::State& state) {
  CCallTree runner;
  BuildSuite(runner);
  const std::string logPath = g_scratch + "/bench.log";
  for (auto _ : state) {
    // Creating the report is kept out of the measured time, while making the logger and writing
    // through it count.
    state.PauseTiming();
    const std::string folder = "run" + std::to_string(g_runNumber++);
    auto report = std::make_unique<CTestSuiteLog>("Bench", "EngineBench", folder.c_str(), false, "bench");
    CAppState::TestSuiteLog(report.get());
    state.ResumeTiming();
    // The suite's logger, as a suite start would make it.
    CAppState::Log(new KXLoggerConsoleRaw(logPath.c_str()));
    runner.CallTree(RUN_TYPE_COMPLIANCE, report.get());
    state.PauseTiming();
    // The app state was given a raw pointer, so it is cleared before the report is destroyed.
    CAppState::TestSuiteLog(nullptr);
    report.reset();
    std::filesystem::remove_all(g_scratch + "/documents");
    CTestSuiteLog::TestSuiteLogCleanup();
    state.ResumeTiming();
  }
  PerCall(state);
}

// ---- the reference: bare GoogleTest cases ----

class TrivialCase : public testing::Test {
 public:
  // GoogleTest creates a new object for each case, so the value goes from 0 to 7; DoNotOptimize
  // keeps the addition from being dropped.
  void TestBody() override { benchmark::DoNotOptimize(m_Value += 7); }

 private:
  int m_Value = 0;
};

// Called once from main, not from the benchmark, because a repeated call would add another 10,000
// cases to each RUN_ALL_TESTS.
void RegisterBareCases() {
  for (int i = 0; i < kCalls; ++i) {
    testing::RegisterTest("Bare", ("Case" + std::to_string(i)).c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test* { return new TrivialCase; });
  }
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  // Release hands the printer over to the caller, who must delete it.
  delete listeners.Release(listeners.default_result_printer());
}

void BM_BareGoogleTestCases(benchmark::State& state) {
  // PerCall assumes that all kCalls cases ran, so a GoogleTest filter on the command line would
  // distort per_call.
  for (auto _ : state) benchmark::DoNotOptimize(RUN_ALL_TESTS());
  PerCall(state);
}

BENCHMARK(BM_BareGoogleTestCases)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_EngineCallsWithoutReportOrLogging)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_EngineCallsWithReportAndLogging)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/kx-bench-engine-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  g_scratch = pattern;
  for (const char* sub : {"documents", "registry", "runtime"}) std::filesystem::create_directories(g_scratch + "/" + sub);
  // The environment must be set before InitAppState, which may read these folders only once.
  setenv("XDG_DOCUMENTS_DIR", (g_scratch + "/documents").c_str(), 1);
  setenv("KX_REGISTRY_ROOT", (g_scratch + "/registry").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (g_scratch + "/runtime").c_str(), 1);
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  CAppState::KXMinimumDisplayUpdateTime(0);

  // Each library removes its own flags from argv, so both can share one command line.
  testing::InitGoogleTest(&argc, argv);
  RegisterBareCases();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  CVariableList::VarListFin();
  std::filesystem::remove_all(g_scratch);
  return 0;
}
