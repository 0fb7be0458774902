// The colour decision of the suite tree items.
#include <planreader/views/NodeColor.h>

#include <planreader/engine/CallTree.h>
#include <planreader/engine/NodeInfo.h>

#include <array>

namespace {

// Decides the text and back colour of one suite tree item and tells the caller whether to apply
// them or draw as usual. GetDocNodeColor first settles the cases that need no table: no node, an
// executing node, and items neither ticked nor selected while idle. For the rest it reduces the
// node to a kind and its run to a state, and looks the pair up in kTable. The stored default
// colours are the starting point and must be set before drawing to have an effect.
CDocDefaultColors g_defaults;  // GUI thread only

// The numbers index kTable's first level, which has no row for Other.
enum class Kind { Group = 0, Test = 1, Action = 2, Other = 3 };
// The numbers are the column order of each Row, so the two must change together.
enum class State { Ticked = 0, Waiting = 1, RanPassed = 2, RanFailed = 3, DonePassed = 4, DoneFailed = 5 };

struct Cell {
  COLORREF text;
  COLORREF back;
};

constexpr Cell C(uint8_t tr, uint8_t tg, uint8_t tb, uint8_t br, uint8_t bg, uint8_t bb) {
  return Cell{KX_RGB(tr, tg, tb), KX_RGB(br, bg, bb)};
}

using Row = std::array<Cell, 6>;  // by State

// [kind][variant: 0 normal, 1 selected in a Debug run]. States a kind cannot
// reach (a group never has a result, an action never counts as passed) repeat
// the waiting colours; they are never looked up.
constexpr std::array<std::array<Row, 2>, 3> kTable{{
    // group
    {{Row{C(95, 95, 95, 255, 255, 191), C(95, 95, 95, 255, 255, 191), C(95, 95, 95, 255, 255, 191),
          C(95, 95, 95, 255, 255, 191), C(95, 95, 95, 255, 255, 191), C(95, 95, 95, 255, 255, 191)},
      Row{C(95, 95, 95, 255, 255, 111), C(95, 95, 95, 255, 255, 191), C(95, 95, 95, 255, 255, 191),
          C(95, 95, 95, 255, 255, 191), C(95, 95, 95, 255, 255, 191), C(95, 95, 95, 255, 255, 191)}}},
    // test
    {{Row{C(0, 0, 0, 255, 255, 191), C(0, 0, 0, 255, 255, 191), C(31, 31, 31, 0, 159, 0),
          C(223, 223, 223, 159, 0, 0), C(31, 31, 31, 0, 191, 0), C(223, 223, 223, 191, 0, 0)},
      Row{C(0, 0, 0, 255, 255, 111), C(0, 0, 0, 255, 255, 191), C(31, 31, 31, 0, 159, 0),
          C(223, 223, 223, 159, 0, 0), C(0, 0, 127, 0, 255, 0), C(255, 255, 0, 255, 0, 0)}}},
    // action
    {{Row{C(95, 95, 95, 255, 255, 191), C(95, 95, 95, 255, 255, 191), C(95, 95, 95, 255, 255, 191),
          C(63, 63, 63, 127, 191, 207), C(95, 95, 95, 255, 255, 191), C(63, 63, 63, 127, 191, 207)},
      Row{C(95, 95, 95, 255, 255, 111), C(95, 95, 95, 255, 255, 191), C(95, 95, 95, 255, 255, 191),
          C(63, 63, 63, 127, 191, 207), C(95, 95, 95, 255, 255, 191), C(31, 31, 31, 159, 223, 239)}}},
}};

// The cast relies on the Function check just before it. A callable that is not a pass/fail test
// counts as an action.
Kind KindOf(const CNodeInfo& node) {
  if (!node.IsCallable()) return CCallTree::ValidNodeType(&node) ? Kind::Group : Kind::Other;
  if (node.Kind() == ENodeKind::Function) {
    const auto& callable = static_cast<const CCallableNode&>(node);
    if (callable.IsPassFailTest()) return Kind::Test;
  }
  return Kind::Action;
}

}  // namespace

void UpdateDocObjectDefaultColors(const CDocDefaultColors& colors) { g_defaults = colors; }

CDocDefaultColors GetDocObjectDefaultColors() { return g_defaults; }

uint64_t GetDocNodeColor(COLORREF& textColor, COLORREF& backColor, const bool& isDebug, bool running,
                         const CNodeInfo* node, const CTreeItemDrawState& item) {
  if (node == nullptr) return KX_CDRF_DODEFAULT;

  // Comes before the tick and selection checks, so an executing node stands out even when it is
  // neither.
  if (node->IsExecuting()) {
    textColor = KX_RGB(0, 0, 0);
    backColor = node->IsCallable() ? KX_RGB(255, 255, 255) : KX_RGB(223, 223, 223);
    return KX_CDRF_NEWFONT;
  }

  // Set before the early returns below, so the caller's references hold the defaults even when the
  // answer is to draw as usual.
  textColor = isDebug ? g_defaults.windowText : g_defaults.buttonText;
  backColor = isDebug ? g_defaults.window : g_defaults.buttonFace;

  const bool checked = item.checked;
  const bool selectedIdle = item.selected && !running;
  if (!checked && !selectedIdle) return KX_CDRF_DODEFAULT;

  const Kind kind = KindOf(*node);
  if (kind == Kind::Group && !isDebug) return KX_CDRF_DODEFAULT;

  const bool hasResult = node->IsCallable() && node->CanDisplayResult();
  // One abort or one failure is enough to fail a test. Other kinds are never passed, so an action
  // with a result lands in a failed state.
  const bool passed = kind == Kind::Test && node->AbortCount() + node->FailCount() == 0;

  // Ticked is also what an unticked item keeps, but that one returns before the table is read.
  State state = State::Ticked;
  if (checked) {
    if (running) {
      state = hasResult ? (passed ? State::RanPassed : State::RanFailed) : State::Waiting;
    } else if (hasResult) {
      state = passed ? State::DonePassed : State::DoneFailed;
    } else if (isDebug) {
      state = State::Ticked;
    } else {
      return KX_CDRF_DODEFAULT;
    }
  }

  // Has to come before the lookup: Other is 3 and the table has rows 0 to 2.
  if (kind == Kind::Other) {
    textColor = KX_RGB(255, 0, 0);
    backColor = KX_RGB(207, 127, 127);
    return KX_CDRF_NEWFONT;
  }

  if (!checked) {  // selected while idle
    // Flips two bits in each colour byte to set the row apart from its background: white, 255 per
    // channel, becomes 207.
    if (isDebug) backColor ^= 0x303030u;
    return KX_CDRF_NEWFONT;
  }

  // A ticked, selected test that passed in an idle Debug run reads row 1, column 4: (0, 0, 127) on
  // (0, 255, 0).
  const int variant = item.selected && isDebug ? 1 : 0;
  const Cell& cell = kTable[static_cast<size_t>(kind)][static_cast<size_t>(variant)][static_cast<size_t>(state)];
  textColor = cell.text;
  backColor = cell.back;
  return KX_CDRF_NEWFONT;
}
