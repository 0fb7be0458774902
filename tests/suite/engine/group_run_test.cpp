// Group execution: iteration ranges, loop termination, next-iteration
// expressions, a test moving the iterator, Debug runs, conditions, cancel,
// and iterations that could never end.
#include "engine_fixture.h"

#include <platform/clock.h>

#include <thread>

namespace enginetest {
namespace {

struct IterationCase {
  const char* label;
  std::vector<Attr> group;
  std::vector<uint64_t> iterators;  // the iterator value of every pass
  ERunType runType = RUN_TYPE_COMPLIANCE;
};

class IterationTest : public EngineTest, public testing::WithParamInterface<IterationCase> {};

// One group iterating over `i`, whose only child records i.
void BuildIteratingSuite(CCallTree& runner, const std::vector<Attr>& groupAttributes) {
  AddLocal("i", "LONG", "0");
  CNodeAttributes attributes = Attrs({{"name", "g"}, {"iterator", "i"}});
  for (const auto& [name, value] : groupAttributes) attributes[W(name)] = W(value);
  SuiteBuilder(runner)
      .Root()
      .Add(2, new CGroupNodeInfo(attributes), "g")
      .Add(3, Function("Fix_LONG_1", {Param("LONG", "i")}))
      .Finish();
}

TEST_P(IterationTest, PassesOverTheRange) {
  CCallTree runner;
  BuildIteratingSuite(runner, GetParam().group);
  Run(runner, GetParam().runType);
  EXPECT_EQ(m_Fixture.FirstArgs("Fix_LONG_1"), GetParam().iterators) << TakeOutput();
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, IterationTest,
    testing::Values(
        IterationCase{"StrictUp", {{"from", "0"}, {"to", "3"}}, {0, 1, 2}},
        IterationCase{"NonStrictUp", {{"from", "0"}, {"to", "3"}, {"breakConditionType", "NonStrict"}}, {0, 1, 2, 3}},
        IterationCase{"NoRangeStrict", {}, {0}},
        IterationCase{"NoRangeNonStrict", {{"breakConditionType", "NonStrict"}}, {0}},
        IterationCase{"StrictDown", {{"from", "3"}, {"to", "0"}, {"iterType", "Decr"}}, {3, 2, 1}},
        // Ends when the iterator wraps below 0.
        IterationCase{"NonStrictDownWraps",
                      {{"from", "3"}, {"to", "0"}, {"iterType", "Decr"}, {"breakConditionType", "NonStrict"}},
                      {3, 2, 1, 0}},
        IterationCase{"NonStrictDownByTwoWraps",
                      {{"from", "3"},
                       {"to", "0"},
                       {"interval", "2"},
                       {"iterType", "Decr"},
                       {"breakConditionType", "NonStrict"}},
                      {3, 1}},
        IterationCase{"EmptyRange", {{"from", "2"}, {"to", "2"}}, {}},
        IterationCase{"Step", {{"from", "0"}, {"to", "5"}, {"interval", "2"}}, {0, 2, 4}},
        IterationCase{"ToBelowFromNonStrict", {{"from", "5"}, {"to", "2"}, {"breakConditionType", "NonStrict"}}, {5}},
        IterationCase{"DebugMakesOnePass", {{"from", "0"}, {"to", "3"}}, {0}, RUN_TYPE_DEBUG}),
    [](const testing::TestParamInfo<IterationCase>& info) { return std::string(info.param.label); });

TEST_F(EngineTest, LoopTerminateIsCheckedBeforeTheFirstPass) {
  CCallTree runner;
  BuildIteratingSuite(runner, {{"from", "0"}, {"to", "10"}});
  runner.Tree().GetRootItem()->FirstChild()->Node()->AsGroup()->SetLoopTerminate(Comparison("eq", "1", "1"));
  Run(runner);
  EXPECT_TRUE(m_Fixture.FirstArgs("Fix_LONG_1").empty());
}

TEST_F(EngineTest, LoopTerminateReplacesTheRange) {
  CCallTree runner;
  BuildIteratingSuite(runner, {{"from", "0"}, {"to", "1"}});
  runner.Tree().GetRootItem()->FirstChild()->Node()->AsGroup()->SetLoopTerminate(Comparison("gte", "i", "3"));
  Run(runner);
  EXPECT_EQ(m_Fixture.FirstArgs("Fix_LONG_1"), (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(EngineTest, NextIterationReplacesTheStep) {
  CCallTree runner;
  BuildIteratingSuite(runner, {{"from", "1"}, {"to", "10"}});
  runner.Tree().GetRootItem()->FirstChild()->Node()->AsGroup()->SetNextIteration(Arith("mul", "i", "2"));
  Run(runner);
  EXPECT_EQ(m_Fixture.FirstArgs("Fix_LONG_1"), (std::vector<uint64_t>{1, 2, 4, 8}));
}

TEST_F(EngineTest, ATestMovesTheIteratorThroughItsReference) {
  CCallTree runner;
  AddLocal("i", "LONG", "0");
  SuiteBuilder(runner)
      .Root()
      .Add(2, new CGroupNodeInfo(Attrs({{"name", "g"}, {"iterator", "i"}, {"from", "0"}, {"to", "10"}})), "g")
      .Add(3, Function("Fix_LONG_1", {Param("LONG", "i")}))
      .Add(3, Function("Fix_SetLongRef", {Param("LONG", "i", "byRef"), Param("LONG", "9")}))
      .Finish();
  Run(runner);
  // The test set i to 9 in the first pass: the next value is 9 + 1, the end.
  EXPECT_EQ(m_Fixture.FirstArgs("Fix_LONG_1"), std::vector<uint64_t>{0});
}

TEST_F(EngineTest, FalseConditionSkipsTheWholeGroup) {
  CCallTree runner;
  BuildIteratingSuite(runner, {{"from", "0"}, {"to", "2"}});
  CNodeInfo* group = runner.Tree().GetRootItem()->FirstChild()->Node();
  group->AddCondition(Comparison("eq", "1", "0"));
  SuiteBuilder(runner).Add(2, new CGroupNodeInfo(Attrs({{"name", "after"}})), "after").Add(3, Function("Fix_NoArgs")).Finish();
  Run(runner);
  EXPECT_EQ(m_Fixture.Names(), std::vector<std::string>{"Fix_NoArgs"});  // the walk goes on after the group
  EXPECT_TRUE(group->OutputLocations().empty());

  m_Fixture.Reset();
  Run(runner, RUN_TYPE_DEBUG);  // conditions are not evaluated in a Debug run
  EXPECT_EQ(m_Fixture.FirstArgs("Fix_LONG_1"), std::vector<uint64_t>{0});
}

TEST_F(EngineTest, GroupWithNothingTickedMakesOnePassAndEntersChildGroups) {
  CCallTree runner;
  AddLocal("i", "LONG", "0");
  AddLocal("j", "LONG", "0");
  SuiteBuilder(runner)
      .Root()
      .Add(2, new CGroupNodeInfo(Attrs({{"name", "outer"}, {"iterator", "i"}, {"from", "0"}, {"to", "5"}})), "outer")
      .Add(3, Function("Fix_NoArgs"))
      .Add(3, new CGroupNodeInfo(Attrs({{"name", "inner"}, {"iterator", "j"}, {"from", "0"}, {"to", "2"}})), "inner")
      .Finish(false);
  Run(runner);
  EXPECT_TRUE(m_Fixture.Calls().empty());
  CNodeInfo* inner = runner.Tree().GetRootItem()->FirstChild()->LastChild()->Node();
  EXPECT_EQ(inner->OutputLocations().size(), 1u);  // entered once
}

TEST_F(EngineTest, NestedGroupRestartsItsRangeOnEveryPassOfItsParent) {
  CCallTree runner;
  AddLocal("i", "LONG", "0");
  AddLocal("j", "LONG", "0");
  SuiteBuilder(runner)
      .Root()
      .Add(2, new CGroupNodeInfo(Attrs({{"name", "outer"}, {"iterator", "i"}, {"from", "0"}, {"to", "2"}})), "outer")
      .Add(3, new CGroupNodeInfo(Attrs({{"name", "inner"}, {"iterator", "j"}, {"from", "10"}, {"to", "12"}})), "inner")
      .Add(4, Function("Fix_LONG_6", {Param("LONG", "i"), Param("LONG", "j"), Param("LONG", "0"), Param("LONG", "0"),
                                      Param("LONG", "0"), Param("LONG", "0")}))
      .Add(2, Function("Fix_NoArgs"))
      .Finish();
  // Fix_NoArgs is a direct child of the root: only groups stand there, so the
  // walk passes over it.
  Run(runner);
  std::vector<std::pair<uint64_t, uint64_t>> passes;
  for (const auto& call : m_Fixture.Calls()) {
    if (std::string(call.name) == "Fix_LONG_6") passes.emplace_back(call.args[0], call.args[1]);
  }
  EXPECT_EQ(passes, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}, {0, 11}, {1, 10}, {1, 11}}));
  // Each run of the test counts once in every enclosing group and the root.
  EXPECT_EQ(runner.Tree().GetRootItem()->Node()->RunCount(), 4u);
  EXPECT_EQ(runner.Tree().GetRootItem()->FirstChild()->Node()->RunCount(), 4u);
}

// Cancel while a child runs: it finishes, then the pass and the loop end,
// the walk stops and the exit group runs.
struct CancelHook {
  CCallTree* runner;
  int seen = 0;
  static void OnCall(const char* name, void* user) {
    auto* self = static_cast<CancelHook*>(user);
    if (std::string(name) == "Fix_LONG_1" && ++self->seen == 2) self->runner->Cancel();
  }
};

TEST_F(EngineTest, CancelMidPassEndsTheLoop) {
  CCallTree runner;
  BuildIteratingSuite(runner, {{"from", "0"}, {"to", "5"}});
  SuiteBuilder(runner)
      .Add(3, Function("Fix_Status", {Param("LONG", "1")}))
      .Add(2, new CGroupNodeInfo(Attrs({{"name", "later"}})), "later")
      .Add(3, Function("Fix_BYTE_1", {Param("BYTE", "1")}))
      .Exit(Function("Fix_NoArgs"))
      .Finish();
  runner.SuiteContainsTest(true);
  CancelHook hook{&runner};
  m_Fixture.SetHook(&CancelHook::OnCall, &hook);
  Run(runner);
  EXPECT_EQ(m_Fixture.Names(),
            (std::vector<std::string>{"Fix_LONG_1", "Fix_Status", "Fix_LONG_1", "Fix_NoArgs"}));
  EXPECT_EQ(CRunConfig::ReportNamePart(), " - Aborted");
  EXPECT_TRUE(Report()->IsAbortedByUser());
  const auto boxes = m_Window->Boxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().text, "Test suite Aborted!");
  EXPECT_NE(TakeOutput().find("TEST SUITE ABORTED BY USER."), std::string::npos);
}

// A cancel during the last group lets the walk reach the end of the tree:
// the result is then told by the tests that ran, the one that was running
// when the cancel came among them (it ended aborted).
TEST_F(EngineTest, CancelInTheLastGroupEndsWithTheResultWord) {
  CCallTree runner;
  BuildIteratingSuite(runner, {{"from", "0"}, {"to", "5"}});
  runner.SuiteContainsTest(true);
  CancelHook hook{&runner};
  m_Fixture.SetHook(&CancelHook::OnCall, &hook);
  Run(runner);
  EXPECT_EQ(m_Fixture.FirstArgs("Fix_LONG_1"), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(CRunConfig::ReportNamePart(), " - Failed");
  EXPECT_TRUE(Report()->IsAbortedByUser());
}

// A cancel from another thread leaves an open box to the operator: the run
// stops at its next check, once the box has been answered.
TEST_F(EngineTest, CancelLeavesAnOpenBoxToTheOperator) {
  CCallTree runner;
  BuildIteratingSuite(runner, {{"from", "0"}, {"to", "1000000"}});
  SuiteBuilder(runner)
      .Add(3, new CInfoPopupNodeInfo(Attrs({{"text", "Press OK"}}), nullptr))
      .Exit(Function("Fix_NoArgs"))
      .Finish();
  m_Window->HoldBoxes(true);
  std::thread run([&] { Run(runner); });
  for (int i = 0; i < 2000 && m_Window->HeldCount() == 0; ++i) kx::platform::SleepMs(10);
  ASSERT_EQ(m_Window->HeldCount(), 1u);
  runner.Cancel();
  // The box waits for its answer: the run goes no further meanwhile.
  kx::platform::SleepMs(200);
  EXPECT_TRUE(runner.IsRunning());
  EXPECT_EQ(m_Window->HeldCount(), 1u);
  EXPECT_EQ(m_Fixture.Names().back(), "Fix_LONG_1");
  m_Window->HoldBoxes(false);
  m_Window->ReleaseHeld(EMessageBoxAnswer::Ok);
  run.join();
  EXPECT_EQ(m_Fixture.FirstArgs("Fix_LONG_1"), std::vector<uint64_t>{0});
  EXPECT_EQ(m_Fixture.Names().back(), "Fix_NoArgs");
  EXPECT_FALSE(runner.IsRunning());
}

// ---- iterations that could never end ----

struct EndlessCase {
  const char* label;
  const char* iteratorType;
  std::vector<Attr> group;
  const char* reason;
};

class EndlessIterationTest : public EngineTest, public testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessIterationTest, RefusedWhenTheSuiteLoads) {
  CCallTree runner;
  AddLocal("it", GetParam().iteratorType, "0");
  CNodeAttributes attributes = Attrs({{"name", "g"}});
  for (const auto& [name, value] : GetParam().group) attributes[W(name)] = W(value);
  SuiteBuilder(runner).Root().Add(2, new CGroupNodeInfo(attributes), "g").Add(3, Function("Fix_NoArgs")).Finish();
  try {
    runner.CheckLoadedSuite();
    FAIL() << "accepted";
  } catch (const CTestSuiteException& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Group 'g' can never end its iteration: ", 0), 0u) << text;
    EXPECT_NE(text.find(GetParam().reason), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, EndlessIterationTest,
    testing::Values(
        EndlessCase{"ByteBeyondItsRange", "BYTE", {{"iterator", "it"}, {"to", "300"}}, "BYTE iterator 'it' cannot reach 300"},
        EndlessCase{"ShortBeyondItsRange", "SHORT", {{"iterator", "it"}, {"to", "0x10001"}}, "SHORT iterator"},
        EndlessCase{"NonStrictToTheTop",
                    "LONG",
                    {{"iterator", "it"}, {"to", "0xFFFFFFFF"}, {"breakConditionType", "NonStrict"}},
                    "NonStrict count up to 0xFFFFFFFF"},
        EndlessCase{"NoStep", "LONG", {{"to", "4"}, {"interval", "0"}}, "interval of 0"}),
    [](const testing::TestParamInfo<EndlessCase>& info) { return std::string(info.param.label); });

// Every width of iterator, counting up and down: the check at load time
// tells an iteration that ends from one that wraps below its end for ever,
// and an iteration it accepts does end, after the passes given. A 32-bit or
// wider iterator variable can take any value from a test that holds it by
// reference, so its steps alone never make a group endless.
struct WidthCase {
  const char* label;
  const char* iteratorType;  // empty: the group has no iterator variable
  std::vector<Attr> group;
  int passes;  // -1: refused; 0: accepted, not run here (too many passes, or only a test ends it)
};

class IteratorWidthTest : public EngineTest, public testing::WithParamInterface<WidthCase> {};

TEST_P(IteratorWidthTest, EndsExactlyWhenTheCheckSaysSo) {
  CCallTree runner;
  CNodeAttributes attributes = Attrs({{"name", "g"}});
  if (GetParam().iteratorType[0] != '\0') {
    AddLocal("it", GetParam().iteratorType, "0");
    attributes[u"iterator"] = u"it";
  }
  for (const auto& [name, value] : GetParam().group) attributes[W(name)] = W(value);
  SuiteBuilder(runner).Root().Add(2, new CGroupNodeInfo(attributes), "g").Add(3, Function("Fix_NoArgs")).Finish();
  if (GetParam().passes < 0) {
    try {
      runner.CheckLoadedSuite();
      FAIL() << "accepted";
    } catch (const CTestSuiteException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Group 'g' can never end its iteration: ", 0), 0u) << e.what();
    }
    return;
  }
  ASSERT_NO_THROW(runner.CheckLoadedSuite());
  if (GetParam().passes == 0) return;
  Run(runner);
  EXPECT_EQ(m_Fixture.Names().size(), static_cast<size_t>(GetParam().passes)) << TakeOutput();
}

INSTANTIATE_TEST_SUITE_P(
    Widths, IteratorWidthTest,
    testing::Values(
        WidthCase{"ByteStepsWrapBelowTheEnd", "BYTE", {{"to", "270"}, {"interval", "16"}}, -1},
        WidthCase{"ByteStepsReachJustPastItsRange", "BYTE", {{"to", "256"}, {"interval", "16"}}, 16},
        WidthCase{"ByteCountsDownBelowZero", "BYTE",
                  {{"from", "200"}, {"to", "5"}, {"interval", "16"}, {"iterType", "Decr"}}, 13},
        WidthCase{"ShortStepsWrapBelowTheEnd", "SHORT", {{"to", "0x10010"}, {"interval", "0x1000"}}, -1},
        WidthCase{"ShortStepsReachJustPastItsRange", "SHORT", {{"to", "0x10000"}, {"interval", "0x1000"}}, 16},
        WidthCase{"BoolNeverPassesTwo", "BOOL", {{"to", "3"}}, -1},
        WidthCase{"BoolReachesTwo", "BOOL", {{"to", "2"}}, 2},
        WidthCase{"LongEvenStepsWrapPastTheTop", "LONG", {{"to", "0xFFFFFFFF"}, {"interval", "2"}}, 0},
        WidthCase{"LongOddStepsReachTheTopAfterWrapping", "LONG", {{"to", "0xFFFFFFFF"}, {"interval", "3"}}, 0},
        WidthCase{"LongCountsDown", "LONG", {{"from", "40"}, {"to", "3"}, {"interval", "16"}, {"iterType", "Decr"}}, 3},
        WidthCase{"LonglongStepsWrapPastTheTop", "LONGLONG", {{"to", "0xFFFFFFF8"}, {"interval", "0x10"}}, 0},
        WidthCase{"PvoidStepsWrapPastTheTop", "PVOID", {{"to", "0xFFFFFFF8"}, {"interval", "0x10"}}, 0},
        WidthCase{"PvoidSteps", "PVOID", {{"to", "0x40"}, {"interval", "0x10"}}, 4},
        WidthCase{"NoVariableStepsWrapPastTheTop", "", {{"to", "0xFFFFFFFF"}, {"interval", "0x100"}}, -1},
        WidthCase{"NoVariableStepsLandOnTheEnd", "", {{"from", "0xFFFFFF00"}, {"to", "0xFFFFFFFF"}, {"interval", "0xFF"}}, 1}),
    [](const testing::TestParamInfo<WidthCase>& info) { return std::string(info.param.label); });

// A group whose steps wrap past the end of its LONG iterator variable runs,
// and a test that sets the variable through its reference ends it.
TEST_F(EngineTest, ATestHoldingTheIteratorEndsAGroupWhoseStepsWrap) {
  CCallTree runner;
  AddLocal("it", "LONG", "0");
  SuiteBuilder(runner)
      .Root()
      .Add(2, new CGroupNodeInfo(Attrs({{"name", "g"}, {"iterator", "it"}, {"to", "0xFFFFFFFF"}, {"interval", "2"}})),
           "g")
      .Add(3, Function("Fix_SetLongRef", {Param("LONG", "it", "byRef"), Param("LONG", "0xFFFFFFFD")}))
      .Finish();
  ASSERT_NO_THROW(runner.CheckLoadedSuite());
  Run(runner);
  EXPECT_EQ(m_Fixture.Names().size(), 1u) << TakeOutput();
  EXPECT_EQ(CVariableList::GetLong(u"it"), 0xFFFFFFFFu);
}

TEST_F(EngineTest, ReachableRangesAreAccepted) {
  CCallTree runner;
  AddLocal("b", "BYTE", "0");
  AddLocal("limit", "LONG", "300");
  SuiteBuilder(runner)
      .Root()
      // The first value past a BYTE's range is still reached.
      .Add(2, new CGroupNodeInfo(Attrs({{"name", "edge"}, {"iterator", "b"}, {"to", "256"}})), "edge")
      // A LoopTerminate decides instead of the range.
      .Add(2, new CGroupNodeInfo(Attrs({{"name", "until"}, {"to", "0xFFFFFFFF"}, {"breakConditionType", "NonStrict"}})),
           "until")
      // Values that name variables are judged when the group starts.
      .Add(2, new CGroupNodeInfo(Attrs({{"name", "later"}, {"iterator", "b"}, {"to", "limit"}})), "later")
      .Finish();
  runner.Tree().GetRootItem()->FirstChild()->NextSibling()->Node()->AsGroup()->SetLoopTerminate(
      Comparison("eq", "1", "1"));
  EXPECT_NO_THROW(runner.CheckLoadedSuite());
}

// A range that a variable makes unreachable is refused when the group starts:
// the run reports it and goes on with the exit group instead of hanging.
TEST_F(EngineTest, UnreachableRangeAtRunTimeEndsTheRun) {
  CCallTree runner;
  AddLocal("b", "BYTE", "0");
  AddLocal("limit", "LONG", "270");
  SuiteBuilder(runner)
      .Root()
      .Add(2, new CGroupNodeInfo(Attrs({{"name", "later"}, {"iterator", "b"}, {"to", "limit"}, {"interval", "16"}})),
           "later")
      .Add(3, Function("Fix_NoArgs"))
      .Exit(Function("Fix_Status", {Param("LONG", "1")}))
      .Finish();
  Run(runner);
  EXPECT_EQ(m_Fixture.Names(), std::vector<std::string>{"Fix_Status"});
  EXPECT_NE(TakeOutput().find("Group 'later' can never end its iteration"), std::string::npos);
  EXPECT_EQ(CRunConfig::ReportNamePart(), " - Aborted");  // a suite without tests that did not pass
}

}  // namespace
}  // namespace enginetest
