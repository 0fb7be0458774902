// Nodes: counting a run, the summary, attribute access, diagnostic texts,
// node kinds, the start of a group iteration, action nodes.
#include "engine_fixture.h"

#include <planreader/engine/OutputPane.h>

#include <corekit/exceptions.h>

namespace enginetest {
namespace {

// Checks the tree nodes one at a time, mostly by building a node, calling one or two methods and
// reading its counters, texts or variables back. Table-driven cases feed the run counter, the
// range a group iterates over and the store done by a set node. Variables, run type, validation
// flag, output pane and main window are global, so tests that do not use the EngineTest fixture
// put back what they changed themselves. Action nodes work on a variable that must exist before
// the node is built, and a scripted popup answer must be given before the call.
struct CountCase {
  TEST_STATUS status;
  uint32_t aborts, failures, warnings;
  // Expected counts: pass, warning, fail, abort.
  uint32_t pass, warning, fail, abort;
};

class RunCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(RunCountTest, AbortBeforeFailureBeforeWarningBeforePass) {
  const CountCase& c = GetParam();
  CNodeInfo node(Attrs({}), nullptr, u"Function");
  // The returned status and the three logged counts are weighed together, and exactly one of the
  // four result counters goes up for a run. The worst finding wins, wherever it came from.
  node.IncrementRunCount(c.status, c.aborts, c.failures, c.warnings);
  EXPECT_EQ(node.RunCount(), 1u);
  EXPECT_EQ(node.PassCount(), c.pass);
  EXPECT_EQ(node.WarningCount(), c.warning);
  EXPECT_EQ(node.FailCount(), c.fail);
  EXPECT_EQ(node.AbortCount(), c.abort);
}

// In the second row 0xC0000001 carries both the 0x80000000 failure bit and the 0x40000000 abort
// bit, yet just the abort counter reads 1. In the last row the status is a success, but one abort,
// one failure and one warning were logged, and again the single result is an abort.
INSTANTIATE_TEST_SUITE_P(
    Statuses, RunCountTest,
    testing::Values(CountCase{0x08000000u, 0, 0, 0, 0, 1, 0, 0},  // warning value alone
                    CountCase{0xC0000001u, 0, 0, 0, 0, 0, 0, 1},  // fail and abort: abort only
                    CountCase{0x00000001u, 0, 1, 0, 0, 0, 1, 0},  // success, one failure logged
                    CountCase{0x04000000u, 0, 0, 0, 1, 0, 0, 0},  // info alone passes
                    CountCase{0x00000001u, 0, 0, 2, 0, 1, 0, 0},  // logged warnings
                    CountCase{0x00000001u, 1, 1, 1, 0, 0, 0, 1}));

// Neither 0x0 nor 0x2 carries a bit that can be turned into a result. The run count goes up before
// the exception leaves, so after such a status the runs exceed the sum of the four results by one.
TEST(NodeCount, UnclassifiableStatusThrowsAfterCountingTheRun) {
  for (TEST_STATUS status : {0x0u, 0x2u}) {
    CNodeInfo node(Attrs({}), nullptr, u"Function");
    try {
      node.IncrementRunCount(status, 0, 0, 0);
      FAIL() << "no exception for " << status;
    } catch (const KXRunTimeException& e) {
      char expected[64];
      // The status is printed with eight hex digits, so 0x2 must read "0x00000002" in the message.
      std::snprintf(expected, sizeof(expected), "Unexpected return code: 0x%08X", status);
      EXPECT_STREQ(e.what(), expected);
    }
    EXPECT_EQ(node.RunCount(), 1u);
    EXPECT_EQ(node.PassCount() + node.WarningCount() + node.FailCount() + node.AbortCount(), 0u);
  }
}

// Four runs give two passes, one pass with warnings and one abort, and 2 + 1 + 0 + 1 matches the
// four in the first line. Resetting clears the run count together with the results.
TEST(NodeCount, SummaryCountsResultsNotRuns) {
  CNodeInfo node(Attrs({}), nullptr, u"Group");
  node.IncrementRunCount(0x1, 0, 0, 0);
  node.IncrementRunCount(0x1, 0, 0, 0);
  node.IncrementRunCount(0x08000000u, 0, 0, 0);
  node.IncrementRunCount(0x40000000u, 0, 0, 0);
  std::u16string summary;
  node.GetSummaryString(u"Totals", summary);
  // The text is compared exactly: no line break follows the failed count, so the aborted count
  // stands on the same line after four spaces.
  EXPECT_EQ(N(summary),
            "Totals\n  Tests run: 4\n    Passed: 2\n    Passed (with warnings): 1\n    Failed: 0    Failed "
            "(Aborted): 1\n");
  node.ResetRunCount();
  EXPECT_EQ(node.RunCount() + node.PassCount() + node.AbortCount(), 0u);
}

// Names are matched by case, and an attribute that is not there reads as empty text. That is why
// confirming "missing" against an empty value succeeds. Confirm takes name and value pairs and
// needs all of them to match: in the last call two pairs fit, but "type" reads as empty and not
// "x".
TEST(NodeAttributes, ExactNamesAndConfirmPairs) {
  CNodeInfo node(Attrs({{"name", "alpha"}, {"label", "A"}}), nullptr, u"Group");
  EXPECT_EQ(node.GetAttribute(u"name"), u"alpha");
  EXPECT_EQ(node.GetAttribute(u"Name"), u"");
  EXPECT_TRUE(node.Confirm(u"name", u"alpha", u"label", u"A"));
  EXPECT_TRUE(node.Confirm(u"missing", u""));
  EXPECT_FALSE(node.Confirm(u"name", u"alpha", u"label", u"A", u"type", u"x"));
}

// A leaf counts itself as its one descendant. With 0 of 1 ticked it reports both that nothing is
// checked and that all children are checked, so the two answers do not exclude each other.
// AddChecks takes a signed change: +1 makes it 1 of 1, and -1 brings it back to 0.
TEST(NodeChecks, LeafWithNothingTickedHasAllChildrenChecked) {
  CNodeInfo leaf(Attrs({}), nullptr, u"Function");
  leaf.SetTotalDescendents(1);
  EXPECT_TRUE(leaf.AllChildrenChecked());
  EXPECT_TRUE(leaf.NoneChecked());
  leaf.AddChecks(1);
  EXPECT_TRUE(leaf.AllChecked());
  leaf.AddChecks(-1);
  EXPECT_EQ(leaf.GetCheckedDescendents(), 0u);
}

// Two filters are told apart. The general one refuses a null pointer and a parameter, and accepts
// root, group and function. The one for simple groups accepts a popup but refuses a group and a
// root, so groups cannot be nested there.
TEST(NodeKinds, ValidNodeTypes) {
  CNodeInfo root(Attrs({}), nullptr, u"Root");
  CNodeInfo parameter(Attrs({}), nullptr, u"Parameter");
  CGroupNodeInfo group(Attrs({}));
  // The helper returns a bare pointer, and no tree takes this node, so the test owns it.
  std::unique_ptr<CFunctionNodeInfo> function(Function("f"));
  CInfoPopupNodeInfo popup(Attrs({{"text", "hello"}}), nullptr);
  EXPECT_FALSE(CCallTree::ValidNodeType(nullptr));
  EXPECT_FALSE(CCallTree::ValidNodeType(&parameter));
  EXPECT_TRUE(CCallTree::ValidNodeType(&root));
  EXPECT_TRUE(CCallTree::ValidNodeType(&group));
  EXPECT_TRUE(CCallTree::ValidNodeType(function.get()));
  EXPECT_TRUE(CCallTree::ValidSimpleGroupNodeType(&popup));
  EXPECT_FALSE(CCallTree::ValidSimpleGroupNodeType(&group));
  EXPECT_FALSE(CCallTree::ValidSimpleGroupNodeType(&root));
}

// Upper case sorts before lower case because "Z" is 0x5A and "a" is 0x61, so Zeta comes before
// alpha. A node without a type prints a placeholder, and one without attributes still ends with
// its empty line.
TEST(NodeText, BaseTextListsAttributesInCodeUnitOrder) {
  CNodeInfo node(Attrs({{"alpha", "1"}, {"Zeta", "2"}}), nullptr, u"Group");
  EXPECT_EQ(node.GetDiagnosticString(), u"Type=Group\nZeta=2; alpha=1\n");
  CNodeInfo bare(Attrs({}), nullptr, u"");
  EXPECT_EQ(bare.GetDiagnosticString(), u"Type=<unknown>\n\n");
}

// A literal is shown as quoted text alone. A value that names a variable also gets that variable's
// type and content in hex and decimal, here 0x0000000A (10). A parameter without a name is shown
// as <Param>.
TEST(NodeText, ParameterLines) {
  // There is no fixture here and the variable list is global, so it is emptied before and after
  // the test.
  CVariableList::Clear();
  AddLocal("$ctx", "LONG", "10");
  CNodeInfo literal = Param("LONG", "5", "byVal", "count");
  EXPECT_EQ(literal.GetDiagnosticString(), u"  count (LONG,byVal) = \"5\"\n");
  CNodeInfo unnamed = Param("LONG", "$ctx", "byVal");
  EXPECT_EQ(unnamed.GetDiagnosticString(), u"  <Param> (LONG,byVal) = \"$ctx\": [LONG: 0x0000000A (10)]\n");
  CVariableList::Clear();
}

// A copied node keeps its attributes but comes out unconditional, so code that needs the condition
// must work with the original.
TEST(NodeCopy, CopyNeverSharesTheCondition) {
  CNodeInfo original(Attrs({{"name", "n"}}), Comparison("eq", "1", "1"), u"Parameter");
  CNodeInfo copy(original);
  EXPECT_TRUE(original.HasCondition());
  EXPECT_FALSE(copy.HasCondition());  // destroying both frees the condition once
  EXPECT_EQ(copy.GetAttribute(u"name"), u"n");
}

// A pane that reports a settable text end and records where it was sent.
class FakePane : public IOutputPane {
 public:
  // An empty range, start equal to end, marks a position rather than a selection.
  CHARRANGE GetTextEnd() override { return {m_End, m_End}; }
  // Keeps the list so that the test can see what the node sent, and reports success when there was
  // somewhere to go.
  bool GotoNext(const std::vector<CHARRANGE>& locations) override {
    m_Last = locations;
    return !locations.empty();
  }
  int32_t m_End = 0;
  std::vector<CHARRANGE> m_Last;
};

TEST(NodeOutput, LocationsRecordTheTextEndInOrder) {
  FakePane pane;
  SetOutputPane(&pane);
  CNodeInfo node(Attrs({}), nullptr, u"Group");
  // With no location recorded yet there is nowhere to go, and the call says so.
  EXPECT_FALSE(node.GotoOutput());
  pane.m_End = 12;
  node.AddOutputLoc();
  node.AddOutputLoc();  // nothing written in between: the same place twice
  pane.m_End = 40;
  node.AddOutputLoc();
  const auto locations = node.OutputLocations();
  ASSERT_EQ(locations.size(), 3u);
  EXPECT_EQ(locations[0].cpMin, 12);
  EXPECT_EQ(locations[1].cpMin, 12);
  EXPECT_EQ(locations[2].cpMax, 40);
  EXPECT_TRUE(node.GotoOutput());
  EXPECT_EQ(pane.m_Last.size(), 3u);
  // The pane lives on this test's stack while its registration is global, so it has to be taken
  // back here.
  SetOutputPane(nullptr);
}

// ---- the start of a group iteration ----

struct InitCase {
  std::vector<Attr> attributes;
  // Bounds are unsigned 32-bit values, so a negative attribute turns into a very large number.
  uint32_t from, to, interval;
};

class InitIterationTest : public EngineTest, public testing::WithParamInterface<InitCase> {};

TEST_P(InitIterationTest, RangeFromAttributes) {
  CNodeAttributes attributes;
  for (const auto& [name, value] : GetParam().attributes) attributes[W(name)] = W(value);
  CGroupNodeInfo group(attributes);
  group.InitIteration();
  EXPECT_EQ(group.From(), GetParam().from);
  EXPECT_EQ(group.To(), GetParam().to);
  EXPECT_EQ(group.Interval(), GetParam().interval);
  EXPECT_EQ(group.Iterator(), GetParam().from);
}

// Without "to" the range is built for one pass from 3: the end is 4 when counting up, 2 when
// counting down, and 3 when the break condition is non-strict. An end below the start is raised to
// the start, so 5 to 2 becomes 5 to 5. The start -1 is 0xFFFFFFFF unsigned and lies above 3, so
// the end becomes 0xFFFFFFFF too.
INSTANTIATE_TEST_SUITE_P(
    Attributes, InitIterationTest,
    testing::Values(InitCase{{}, 0, 1, 1}, InitCase{{{"from", "3"}}, 3, 4, 1},
                    InitCase{{{"from", "3"}, {"breakConditionType", "NonStrict"}}, 3, 3, 1},
                    InitCase{{{"from", "3"}, {"iterType", "Decr"}}, 3, 2, 1},
                    InitCase{{{"from", "5"}, {"to", "2"}}, 5, 5, 1},
                    InitCase{{{"from", "-1"}, {"to", "3"}, {"interval", "2"}}, 0xFFFFFFFFu, 0xFFFFFFFFu, 2},
                    // Spelt in another case the attributes select nothing.
                    InitCase{{{"from", "3"}, {"iterType", "decr"}, {"breakConditionType", "nonstrict"}}, 3, 4, 1}));

// `from` may name a variable whose present value counts when the group starts.
TEST_F(EngineTest, RangeReadsVariablesAtEveryStart) {
  AddLocal("start", "LONG", "7");
  CGroupNodeInfo group(Attrs({{"from", "start"}, {"to", "10"}, {"interval", "0x2"}}));
  group.InitIteration();
  EXPECT_EQ(group.From(), 7u);
  EXPECT_EQ(group.Interval(), 2u);
  // The group is not rebuilt, so reading 9 afterwards shows that the attribute is evaluated again
  // at the start and not kept from construction.
  CVariableList::GetVariable(u"start").StoreTyped(9);
  group.InitIteration();
  EXPECT_EQ(group.Iterator(), 9u);
}

// The 32-bit start value is fitted to the variable's type. The 64-bit types are sign-extended, so
// 0x80000000 becomes 0xFFFFFFFF80000000. BOOL turns 5 into 1, BYTE cuts 0x1FF to 0xFF, SHORT cuts
// 0x12345 to 0x2345, and LONG leaves the upper half at zero.
TEST_F(EngineTest, IteratorVariableMirrorsByType) {
  const struct {
    const char* type;
    const char* from;
    uint64_t stored;
  } cases[] = {{"LONGLONG", "-1", 0xFFFFFFFFFFFFFFFFu}, {"PVOID", "0x80000000", 0xFFFFFFFF80000000u},
               {"BOOL", "5", 1}, {"BYTE", "0x1FF", 0xFF}, {"SHORT", "0x12345", 0x2345}, {"LONG", "-2", 0xFFFFFFFE}};
  CAppState::SetRunType(RUN_TYPE_DEBUG);  // some of these ranges could never end outside a Debug run
  for (const auto& c : cases) {
    // Each round declares the same name with another type, so the previous one has to go first.
    CVariableList::Clear();
    AddLocal("it", c.type, "0");
    CGroupNodeInfo group(Attrs({{"from", c.from}, {"iterator", "it"}, {"breakConditionType", "NonStrict"}}));
    group.InitIteration();
    EXPECT_EQ(CVariableList::GetVariable(u"it").Value(), c.stored) << c.type;
    EDataType type = eLONG;
    ASSERT_TRUE(DataTypeFromName(W(c.type), type));
    EXPECT_EQ(CVariableList::GetVariable(u"it").m_Type, type);  // the type never changes
  }
}

TEST_F(EngineTest, UnknownIteratorFailsAndAnEmptyOneBindsNothing) {
  CGroupNodeInfo named(Attrs({{"iterator", "nothing"}}));
  // The lambda turns the outcome into text, so a missing exception shows up as a readable
  // mismatch. The temporary string lives until the comparison is done.
  EXPECT_STREQ(
      [&] {
        try {
          named.InitIteration();
        } catch (const CTestSuiteException& e) {
          return std::string(e.what());
        }
        return std::string("no exception");
      }()
          .c_str(),
      "No such iterator: nothing");
  CGroupNodeInfo empty(Attrs({{"iterator", ""}}));
  empty.InitIteration();
  EXPECT_EQ(empty.IteratorVariable(), nullptr);
}

// ---- action nodes ----

struct SetCase {
  const char* type;
  const char* value;
  uint64_t stored;
};

class SetNodeTest : public EngineTest, public testing::WithParamInterface<SetCase> {};

TEST_P(SetNodeTest, StoresByTheVariablesType) {
  AddLocal("target", GetParam().type, "0");
  // Fills all eight bytes with a pattern, so bytes the store leaves alone can be recognised. A
  // BYTE set from 0x1FF writes 0xFF into the lowest byte and the other seven stay 0xAA.
  CVariableList::GetVariable(u"target").SetValue(0xAAAAAAAAAAAAAAAAu);
  CSetNodeInfo set(Attrs({{"variable", "target"}}), nullptr, Leaf(GetParam().value));
  set.Call();
  // The 64-bit types replace the whole pattern, and 0xFFFFFFFF is widened with zeros here, not
  // with its sign.
  EXPECT_EQ(CVariableList::GetVariable(u"target").Value(), GetParam().stored);
  EXPECT_TRUE(set.CanDisplayResult());
  EXPECT_EQ(set.OutputLocations().size(), 1u);
}

// Narrow types keep the bytes above their width.
INSTANTIATE_TEST_SUITE_P(Types, SetNodeTest,
                         testing::Values(SetCase{"BYTE", "0x1FF", 0xAAAAAAAAAAAAAAFFu},
                                         SetCase{"BOOL", "0x1FF", 0xAAAAAAAAAAAAAA01u},
                                         SetCase{"BOOL", "0", 0xAAAAAAAAAAAAAA00u},
                                         SetCase{"SHORT", "0x12345", 0xAAAAAAAAAAAA2345u},
                                         SetCase{"LONGLONG", "0xFFFFFFFF", 0x00000000FFFFFFFFu},
                                         SetCase{"PVOID", "0xFFFFFFFF", 0x00000000FFFFFFFFu}));

// A false condition suppresses the store, the displayable result and the output location alike. In
// a Debug run the same node with the same condition does store, so the value moves from 1 to 9.
TEST_F(EngineTest, SetUnderAFalseConditionDoesNothingOutsideDebug) {
  AddLocal("target", "LONG", "1");
  CSetNodeInfo set(Attrs({{"variable", "target"}}), Comparison("eq", "1", "2"), Leaf("9"));
  set.Call();
  EXPECT_EQ(CVariableList::GetLong(u"target"), 1u);
  EXPECT_FALSE(set.CanDisplayResult());
  EXPECT_TRUE(set.OutputLocations().empty());
  CAppState::SetRunType(RUN_TYPE_DEBUG);
  set.Call();
  EXPECT_EQ(CVariableList::GetLong(u"target"), 9u);
}

TEST_F(EngineTest, SetWhileValidating) {
  AddLocal("target", "LONG", "1");
  CSetNodeInfo set(Attrs({{"variable", "target"}}), nullptr, Leaf("9"));
  CAppState::SetOnlyValidate(true);
  set.Call();  // Compliance: stores, prints nothing
  EXPECT_EQ(CVariableList::GetLong(u"target"), 9u);
  EXPECT_EQ(TakeOutput().find("LONG:"), std::string::npos);
  // Uses 4, a value different from the stored 9, so that a store in the Debug run would be
  // noticed.
  CSetNodeInfo second(Attrs({{"variable", "target"}}), nullptr, Leaf("4"));
  CAppState::SetRunType(RUN_TYPE_DEBUG);
  second.Call();  // Debug: neither stores nor prints
  EXPECT_EQ(CVariableList::GetLong(u"target"), 9u);
}

TEST_F(EngineTest, SetWithoutExpressionAndMissingVariable) {
  AddLocal("target", "LONG", "3");
  CSetNodeInfo empty(Attrs({{"variable", "target"}}), nullptr, nullptr);
  empty.Call();
  EXPECT_EQ(CVariableList::GetLong(u"target"), 3u);
  // The variable is looked up in the constructor, so a wrong name is reported when the node is
  // made, before any call.
  EXPECT_THROW(CSetNodeInfo(Attrs({{"variable", "absent"}}), Comparison("eq", "1", "1"), Leaf("1")),
               CTestSuiteException);
}

// The popup changes the variable from LONG to BOOL when it stores. The starting value has neither
// 0 nor 1 among its four bytes, so both answers are visible in the first byte.
TEST_F(EngineTest, BooleanPopupStoresTheAnswerAsBool) {
  AddLocal("answer", "LONG", "0x12345678");
  CBoolPopupNodeInfo popup(Attrs({{"variable", "answer"}, {"text", "Is the light on?"}}), nullptr);
  m_Window->Answer(EMessageBoxAnswer::Yes);
  popup.Call();
  EXPECT_EQ(CVariableList::GetVariable(u"answer").m_Type, eBOOL);
  EXPECT_EQ(CVariableList::GetVariable(u"answer").m_Value[0], 1);
  m_Window->Answer(EMessageBoxAnswer::Ok);  // anything but Yes is No
  popup.Call();
  EXPECT_EQ(CVariableList::GetVariable(u"answer").m_Value[0], 0);
  const auto boxes = m_Window->Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "Is the light on?");
  EXPECT_EQ(boxes[0].buttons, EMessageBoxButtons::YesNo);
  EXPECT_EQ(boxes[0].icon, EMessageBoxIcon::Question);
}

// The question leaves its variable untouched, even its type, which a real answer would have turned
// into BOOL. The info popup still counts as having a result to display.
TEST_F(EngineTest, PopupsStayClosedWhileValidating) {
  AddLocal("answer", "LONG", "5");
  CAppState::SetOnlyValidate(true);
  CBoolPopupNodeInfo question(Attrs({{"variable", "answer"}, {"text", "?"}}), nullptr);
  CInfoPopupNodeInfo info(Attrs({{"text", "!"}}), nullptr);
  question.Call();
  info.Call();
  EXPECT_TRUE(m_Window->Boxes().empty());
  EXPECT_EQ(CVariableList::GetVariable(u"answer").m_Type, eLONG);
  EXPECT_TRUE(info.CanDisplayResult());
}

// Without a main window a box cannot be shown: the text goes to the output
// and the answer is the safe one, never a wait.
TEST_F(EngineTest, NoWindowNeverWaits) {
  CUIUpdate::GetUIUpdate()->SetHWnd(nullptr);
  // Starts at 1, so a 0 afterwards is a stored No and not the old value.
  AddLocal("answer", "BOOL", "1");
  CBoolPopupNodeInfo question(Attrs({{"variable", "answer"}, {"text", "Continue?"}}), nullptr);
  question.Call();
  EXPECT_EQ(CVariableList::GetVariable(u"answer").m_Value[0], 0);
  EXPECT_NE(TakeOutput().find("Continue?"), std::string::npos);
}

}  // namespace
}  // namespace enginetest
