// The colour decision of suite tree items: every kind in every state it can
// reach, the executing node, the defaults, and the items that keep the
// default drawing.
#include <planreader/views/NodeColor.h>

#include <planreader/engine/NodeInfo.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace {

// Checks GetDocNodeColor by building one node per case, giving it a result, and comparing both
// colours and the returned draw code with a hand-written row. MakeNode and GiveResult turn the
// Kind and Result of a ColorCase row into a real engine node, and the NodeColor fixture runs each
// row through one parameterised test. Separate tests cover a null node, an executing node and a
// change of the defaults. The default colours are state shared by all calls, so a test whose
// expected colours come from them sets them first.
enum class Kind { Root, Group, Test, Action, Other };
enum class Result { None, Passed, Failed, AbortedTest };

// Root and Other build the same class from the same arguments except for the type name, so that
// string alone makes the table expect grey text for a ticked root and red for Other. Test and
// Action share CFunctionNodeInfo and differ only in the boolean third argument. The caller owns
// the node.
std::unique_ptr<CNodeInfo> MakeNode(Kind kind) {
  const CNodeAttributes attributes{{u"name", u"n"}};
  switch (kind) {
    case Kind::Root:
      return std::make_unique<CNodeInfo>(attributes, nullptr, u"Root");
    case Kind::Group:
      return std::make_unique<CGroupNodeInfo>(attributes);
    case Kind::Test:
      return std::make_unique<CFunctionNodeInfo>(attributes, nullptr, true, std::vector<CNodeInfo>{});
    case Kind::Action:
      return std::make_unique<CFunctionNodeInfo>(attributes, nullptr, false, std::vector<CNodeInfo>{});
    case Kind::Other:
      return std::make_unique<CNodeInfo>(attributes, nullptr, u"Parameter");
  }
  // The five kinds return inside the switch. A new kind needs its own case, since the table test
  // dereferences the result without a null check.
  return nullptr;
}

// None returns before SetDisplayResult, so such a node stays as it was built and rows like
// RunningWaiting see no result. The other values first count one run and then switch on the
// display of its result.
void GiveResult(CNodeInfo& node, Result result) {
  if (result == Result::None) return;
  if (result == Result::Passed) node.IncrementRunCount(TEST_STATUS_SUCCESS, 0, 0, 0);
  // The success bit is set beside the fail or abort bit, so these rows also show that success does
  // not win: RunningFailed expects the red 159, 0, 0 and not the green 0, 159, 0.
  if (result == Result::Failed) node.IncrementRunCount(TEST_STATUS_FAIL | TEST_STATUS_SUCCESS, 0, 1, 0);
  if (result == Result::AbortedTest) node.IncrementRunCount(TEST_STATUS_ABORT | TEST_STATUS_SUCCESS, 1, 0, 0);
  node.SetDisplayResult(true);
}

// The four defaults differ from one another and from the fixed colours in the table, so a match
// shows which default was taken.
constexpr COLORREF kWindowText = KX_RGB(1, 2, 3);
constexpr COLORREF kWindow = KX_RGB(250, 251, 252);
constexpr COLORREF kButtonText = KX_RGB(4, 5, 6);
constexpr COLORREF kButtonFace = KX_RGB(200, 201, 202);
// Equals no colour the table expects, so an output that was not written shows up as a mismatch
// there.
constexpr COLORREF kUntouched = 0xDEADBEu;

// The fields up to result are the input; answer, text and back are the expected output. Rows fill
// them by position, and swapped neighbouring bools would still compile, so keep to the order
// debug, running, checked, selected.
struct ColorCase {
  const char* name;
  Kind kind;
  bool debug;
  bool running;
  bool checked;
  bool selected;
  Result result;
  uint64_t answer;
  COLORREF text;
  COLORREF back;
};

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// ColorCase. Without it a failing case would print the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const ColorCase& c) { return out << c.name; }

class NodeColor : public testing::TestWithParam<ColorCase> {
 protected:
  // Set again before each row, because DefaultsFollowTheLastUpdate leaves 10, 20, 30, 40 behind
  // when the tests share a process.
  void SetUp() override { UpdateDocObjectDefaultColors(CDocDefaultColors{kWindowText, kWindow, kButtonText, kButtonFace}); }
};

TEST_P(NodeColor, DecidesTextAndBackground) {
  const ColorCase& c = GetParam();
  std::unique_ptr<CNodeInfo> node = MakeNode(c.kind);
  GiveResult(*node, c.result);
  COLORREF text = kUntouched;
  COLORREF back = kUntouched;
  const bool debug = c.debug;
  EXPECT_EQ(GetDocNodeColor(text, back, debug, c.running, node.get(), CTreeItemDrawState{c.checked, c.selected}),
            c.answer);
  EXPECT_EQ(text, c.text) << std::hex << text;
  EXPECT_EQ(back, c.back) << std::hex << back;
}

// The answer and the colours are separate results. Rows with kDefault still expect the default
// colours to be written, and ComplianceSelectedUnticked returns kNew with plain button colours.
constexpr uint64_t kNew = KX_CDRF_NEWFONT;
constexpr uint64_t kDefault = KX_CDRF_DODEFAULT;

// DebugSelectedUnticked flips bits of the window colour: 250, 251, 252 is 0xFA, 0xFB, 0xFC, and
// XOR with 0x30 in each byte gives 202, 203, 204. The green of a passed test rises from 159 in a
// run to 191 after it, and to 255 when selected in Debug. The lambda at the end turns row names
// into test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeColor,
    testing::Values(
        // Compliance: unticked, unselected items and groups keep button text on button face.
        ColorCase{"ComplianceUntickedTest", Kind::Test, false, false, false, false, Result::None, kDefault,
                  kButtonText, kButtonFace},
        ColorCase{"ComplianceGroup", Kind::Group, false, false, true, true, Result::None, kDefault, kButtonText,
                  kButtonFace},
        ColorCase{"ComplianceIdleTestWithoutResult", Kind::Test, false, false, true, false, Result::None, kDefault,
                  kButtonText, kButtonFace},
        ColorCase{"ComplianceSelectedUnticked", Kind::Test, false, false, false, true, Result::None, kNew,
                  kButtonText, kButtonFace},
        // Debug, idle, ticked: the ticked colours; selected ones brighter.
        ColorCase{"DebugTickedTest", Kind::Test, true, false, true, false, Result::None, kNew, KX_RGB(0, 0, 0),
                  KX_RGB(255, 255, 191)},
        ColorCase{"DebugTickedTestSelected", Kind::Test, true, false, true, true, Result::None, kNew, KX_RGB(0, 0, 0),
                  KX_RGB(255, 255, 111)},
        ColorCase{"DebugTickedGroup", Kind::Group, true, false, true, false, Result::None, kNew,
                  KX_RGB(95, 95, 95), KX_RGB(255, 255, 191)},
        ColorCase{"DebugTickedRootSelected", Kind::Root, true, false, true, true, Result::None, kNew,
                  KX_RGB(95, 95, 95), KX_RGB(255, 255, 111)},
        ColorCase{"DebugTickedAction", Kind::Action, true, false, true, false, Result::None, kNew,
                  KX_RGB(95, 95, 95), KX_RGB(255, 255, 191)},
        ColorCase{"DebugSelectedUnticked", Kind::Test, true, false, false, true, Result::None, kNew, kWindowText,
                  kWindow ^ 0x303030u},
        ColorCase{"DebugUntickedUnselected", Kind::Test, true, false, false, false, Result::None, kDefault,
                  kWindowText, kWindow},
        // During a run: waiting, then the darker result colours.
        ColorCase{"RunningWaiting", Kind::Test, false, true, true, false, Result::None, kNew, KX_RGB(0, 0, 0),
                  KX_RGB(255, 255, 191)},
        ColorCase{"RunningPassed", Kind::Test, false, true, true, false, Result::Passed, kNew, KX_RGB(31, 31, 31),
                  KX_RGB(0, 159, 0)},
        ColorCase{"RunningFailed", Kind::Test, false, true, true, false, Result::Failed, kNew,
                  KX_RGB(223, 223, 223), KX_RGB(159, 0, 0)},
        ColorCase{"RunningAbortedCountsAsFailed", Kind::Test, true, true, true, true, Result::AbortedTest, kNew,
                  KX_RGB(223, 223, 223), KX_RGB(159, 0, 0)},
        ColorCase{"RunningSelectedUntickedKeepsDefault", Kind::Test, true, true, false, true, Result::None, kDefault,
                  kWindowText, kWindow},
        // After a run: the lighter result colours; selected in Debug the strongest.
        ColorCase{"DonePassed", Kind::Test, false, false, true, false, Result::Passed, kNew, KX_RGB(31, 31, 31),
                  KX_RGB(0, 191, 0)},
        ColorCase{"DoneFailed", Kind::Test, false, false, true, false, Result::Failed, kNew, KX_RGB(223, 223, 223),
                  KX_RGB(191, 0, 0)},
        ColorCase{"DoneFailedSelectedDebug", Kind::Test, true, false, true, true, Result::Failed, kNew,
                  KX_RGB(255, 255, 0), KX_RGB(255, 0, 0)},
        ColorCase{"DonePassedSelectedDebug", Kind::Test, true, false, true, true, Result::Passed, kNew,
                  KX_RGB(0, 0, 127), KX_RGB(0, 255, 0)},
        ColorCase{"DonePassedSelectedCompliance", Kind::Test, false, false, true, true, Result::Passed, kNew,
                  KX_RGB(31, 31, 31), KX_RGB(0, 191, 0)},
        // An action never counts as passed.
        ColorCase{"ActionDone", Kind::Action, false, false, true, false, Result::Passed, kNew, KX_RGB(63, 63, 63),
                  KX_RGB(127, 191, 207)},
        ColorCase{"ActionDoneSelectedDebug", Kind::Action, true, false, true, true, Result::Passed, kNew,
                  KX_RGB(31, 31, 31), KX_RGB(159, 223, 239)},
        ColorCase{"ActionRunning", Kind::Action, false, true, true, false, Result::Failed, kNew, KX_RGB(63, 63, 63),
                  KX_RGB(127, 191, 207)},
        // Neither callable nor a group nor the root: red.
        ColorCase{"OtherTickedDebug", Kind::Other, true, false, true, false, Result::None, kNew, KX_RGB(255, 0, 0),
                  KX_RGB(207, 127, 127)},
        ColorCase{"OtherWaitingInRun", Kind::Other, false, true, true, false, Result::None, kNew, KX_RGB(255, 0, 0),
                  KX_RGB(207, 127, 127)}),
    [](const testing::TestParamInfo<ColorCase>& info) { return std::string(info.param.name); });

TEST(NodeColorSpecial, NoNodeLeavesTheOutputsAlone) {
  COLORREF text = kUntouched;
  COLORREF back = kUntouched;
  // Debug, ticked and selected gives a real test node new colours, as in DebugTickedTestSelected,
  // so only the null node can account for the default answer.
  EXPECT_EQ(GetDocNodeColor(text, back, true, false, nullptr, CTreeItemDrawState{true, true}), KX_CDRF_DODEFAULT);
  EXPECT_EQ(text, kUntouched);
  EXPECT_EQ(back, kUntouched);
}

TEST(NodeColorSpecial, AnExecutingNodeIsBlackOnWhiteOrGrey) {
  UpdateDocObjectDefaultColors(CDocDefaultColors{kWindowText, kWindow, kButtonText, kButtonFace});
  for (Kind kind : {Kind::Test, Kind::Action, Kind::Group}) {
    std::unique_ptr<CNodeInfo> node = MakeNode(kind);
    // The table has no column for this flag. Without it an unticked item in a run keeps the
    // defaults, as in RunningSelectedUntickedKeepsDefault.
    node->SetExecuting(true);
    COLORREF text = kUntouched;
    COLORREF back = kUntouched;
    // Whatever the box and the mode: the node being run stands out.
    EXPECT_EQ(GetDocNodeColor(text, back, false, true, node.get(), CTreeItemDrawState{false, false}), KX_CDRF_NEWFONT);
    EXPECT_EQ(text, KX_RGB(0, 0, 0));
    EXPECT_EQ(back, kind == Kind::Group ? KX_RGB(223, 223, 223) : KX_RGB(255, 255, 255));
    // Cleared while the node still exists; the unique_ptr frees it at the end of this round.
    node->SetExecuting(false);
  }
}

// The debug argument picks the pair: false takes the third and fourth members, here 3 and 4, and
// true the first and second, here 10 and 20.
TEST(NodeColorSpecial, DefaultsFollowTheLastUpdate) {
  std::unique_ptr<CNodeInfo> node = MakeNode(Kind::Test);
  UpdateDocObjectDefaultColors(CDocDefaultColors{1, 2, 3, 4});
  COLORREF text = 0;
  COLORREF back = 0;
  GetDocNodeColor(text, back, false, false, node.get(), CTreeItemDrawState{false, false});
  EXPECT_EQ(text, 3u);
  EXPECT_EQ(back, 4u);
  // Colours kept from the first update would now give 1 and 2 and fail.
  UpdateDocObjectDefaultColors(CDocDefaultColors{10, 20, 30, 40});
  GetDocNodeColor(text, back, true, false, node.get(), CTreeItemDrawState{false, false});
  EXPECT_EQ(text, 10u);
  EXPECT_EQ(back, 20u);
}

}  // namespace
