// The output pane against a recording window: where texts go in, which range
// each format reaches, when the view follows the output and when it stays,
// revisiting remembered positions, and clearing.
#include <planreader/views/DocOutput.h>

#include <planreader/engine/OutputPane.h>

#include <gtest/gtest.h>

#include <platform/clock.h>
#include <platform/event.h>
#include <platform/thread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A window with plain text: a line break is one character, as in the real one.
class RecordingControl final : public IOutputControl {
 public:
  struct Applied {
    CHARRANGE range;
    uint32_t mask;
    COLORREF color;
  };

  int32_t TextLength() override { return static_cast<int32_t>(text.size()); }
  CHARRANGE GetSelection() override { return selection; }
  void SetSelection(const CHARRANGE& range) override {
    ++calls;
    const auto length = TextLength();
    if (range.cpMin < 0) {
      selection = {length, length};
    } else {
      selection = {std::min(range.cpMin, length), range.cpMax < 0 ? length : std::min(range.cpMax, length)};
    }
  }
  void ReplaceSelection(std::u16string_view in) override {
    ++calls;
    if (whileDrawing) whileDrawing();
    std::u16string normalized;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == u'\r') {
        if (i + 1 < in.size() && in[i + 1] == u'\n') ++i;
        normalized.push_back(u'\n');
      } else {
        normalized.push_back(in[i]);
      }
    }
    text.replace(static_cast<size_t>(selection.cpMin), static_cast<size_t>(selection.cpMax - selection.cpMin),
                 normalized);
    const auto end = selection.cpMin + static_cast<int32_t>(normalized.size());
    selection = {end, end};
  }
  void SetSelectionFormat(const CHARFORMAT2A& format) override {
    ++calls;
    applied.push_back(Applied{selection, format.dwMask, format.crTextColor});
  }
  CHARFORMAT2A GetDefaultFormat() override {
    CHARFORMAT2A format{};
    format.cbSize = sizeof format;
    format.dwMask = CFM_COLOR;
    format.dwEffects = CFE_AUTOCOLOR;
    return format;
  }
  void SetText(std::u16string_view in) override {
    ++calls;
    text = std::u16string(in);
  }
  void SetRedraw(bool on) override {
    ++calls;
    redraw.push_back(on);
  }
  int64_t GetScrollPosition() override { return scroll; }
  void SetScrollPosition(int64_t position) override {
    ++calls;
    scroll = position;
  }
  void ScrollToEnd() override {
    ++calls;
    scrolledToEnd = true;
  }
  int32_t LineFromChar(int32_t position) override {
    int32_t line = 0;
    for (int32_t i = 0; i < position && i < TextLength(); ++i) line += text[static_cast<size_t>(i)] == u'\n';
    return line;
  }
  int32_t FirstVisibleLine() override { return firstVisible; }
  void ScrollCharToTop(int32_t position) override {
    ++calls;
    firstVisible = LineFromChar(position);
    scrolledTo.push_back(position);
  }

  std::u16string text;
  CHARRANGE selection{0, 0};
  int64_t scroll = 0;
  int32_t firstVisible = 0;
  bool scrolledToEnd = false;
  int calls = 0;
  std::vector<bool> redraw;
  std::vector<Applied> applied;
  std::vector<int32_t> scrolledTo;
  std::function<void()> whileDrawing;  // the window at work (a slow draw)
};

CFormatInfo Colored(COLORREF color) {
  CFormatInfo format;
  format.setColor(color);
  return format;
}

class DocOutputTest : public testing::Test {
 protected:
  RecordingControl control;
  CDocOutput pane{control};
};

TEST_F(DocOutputTest, NothingPendingLeavesTheWindowUntouched) {
  control.text = u"old ";
  control.selection = {1, 2};
  control.scroll = 7;
  pane.Update();
  EXPECT_EQ(control.calls, 0);  // not even the redraw switch
  EXPECT_EQ(control.text, u"old ");
  EXPECT_EQ(control.selection.cpMin, 1);
  EXPECT_EQ(control.scroll, 7);
}

TEST_F(DocOutputTest, EveryTextReplacesTheTrailingBlankOfTheOneBefore) {
  pane.AppendLine(u"first", nullptr);
  pane.Update();
  EXPECT_EQ(control.text, u"first\n ");  // the text, one line break, one blank
  pane.AppendLine(u"second", nullptr);
  pane.Update();
  EXPECT_EQ(control.text, u"first\nsecond\n ");  // no blank in front of the second line
  pane.Append("third", nullptr);
  pane.Append(static_cast<const char*>(nullptr), nullptr);  // nothing at all
  pane.Update();
  EXPECT_EQ(control.text, u"first\nsecond\nthird ");
  EXPECT_EQ(pane.GetTextEnd().cpMin, control.TextLength());
  EXPECT_EQ(control.redraw, (std::vector<bool>{false, true, false, true, false, true}));
}

TEST_F(DocOutputTest, FormatsReachWholeItemsTheLastCharacterOrTheirOwnRange) {
  pane.AppendLine(u"plain", nullptr);
  pane.Update();  // "plain\n " (7 characters)
  control.applied.clear();

  const CFormatInfo red = Colored(KX_RGB(255, 0, 0));
  pane.AppendLine(u"red", &red);  // whole item: from where it went in to the end
  pane.AddFormat(&red);           // format only: the last character
  CFormatInfo ranged = Colored(KX_RGB(0, 0, 255));
  ranged.m_ApplyAtEnd = false;
  ranged.m_Range = {0, 5};
  pane.AddFormat(&ranged);  // its own absolute range
  CFormatInfo empty;        // mask 0: applies nothing
  pane.AddFormat(&empty);
  pane.Update();

  ASSERT_EQ(control.applied.size(), 3u);
  EXPECT_EQ(control.applied[0].range.cpMin, 6);  // the blank the text replaced
  EXPECT_EQ(control.applied[0].range.cpMax, control.TextLength());
  EXPECT_EQ(control.applied[1].range.cpMin, control.TextLength() - 1);
  EXPECT_EQ(control.applied[1].range.cpMax, control.TextLength());
  EXPECT_EQ(control.applied[2].range.cpMin, 0);
  EXPECT_EQ(control.applied[2].range.cpMax, 5);
  EXPECT_EQ(control.applied[2].color, KX_RGB(0, 0, 255));
}

TEST_F(DocOutputTest, TheViewFollowsOnlyWhileTheCaretStandsAtTheEnd) {
  pane.AppendLine(u"one", nullptr);
  pane.Update();
  EXPECT_TRUE(pane.AutoScroll());
  EXPECT_TRUE(control.scrolledToEnd);
  EXPECT_EQ(control.selection.cpMin, control.TextLength());  // the caret follows

  // The operator selected something and scrolled: both stay exactly.
  control.scrolledToEnd = false;
  control.selection = {1, 2};
  control.scroll = 3;
  pane.AppendLine(u"two", nullptr);
  pane.Update();
  EXPECT_FALSE(pane.AutoScroll());
  EXPECT_FALSE(control.scrolledToEnd);
  EXPECT_EQ(control.selection.cpMin, 1);
  EXPECT_EQ(control.selection.cpMax, 2);
  EXPECT_EQ(control.scroll, 3);

  // A caret (no selection) anywhere but the end also keeps the view.
  control.selection = {0, 0};
  pane.AppendLine(u"three", nullptr);
  pane.Update();
  EXPECT_FALSE(pane.AutoScroll());
  EXPECT_EQ(control.selection.cpMin, 0);
  EXPECT_EQ(control.text, u"one\ntwo\nthree\n ");
}

TEST(DocOutputRules, NextLocationSkipsEqualPositionsAndWraps) {
  const std::vector<CHARRANGE> locations{{10, 10}, {20, 20}, {30, 30}};
  EXPECT_EQ(NextOutputLocation(locations, CHARRANGE{0, 0}), 0);    // before the first
  EXPECT_EQ(NextOutputLocation(locations, CHARRANGE{10, 10}), 1);  // on one: the next
  EXPECT_EQ(NextOutputLocation(locations, CHARRANGE{25, 28}), 2);
  EXPECT_EQ(NextOutputLocation(locations, CHARRANGE{30, 30}), 0);  // at the last: wraps
  EXPECT_EQ(NextOutputLocation(locations, CHARRANGE{99, 99}), 0);
  EXPECT_EQ(NextOutputLocation({}, CHARRANGE{0, 0}), -1);
  EXPECT_EQ(OutputInsertionStart(0), 0);
  EXPECT_EQ(OutputInsertionStart(9), 8);
}

TEST_F(DocOutputTest, GotoNextSelectsTheNextPlaceAndScrollsOnlyWhenNeeded) {
  pane.AppendLine(u"a", nullptr);
  pane.AppendLine(u"b", nullptr);
  pane.AppendLine(u"c", nullptr);
  pane.Update();  // "a\nb\nc\n "
  const std::vector<CHARRANGE> locations{{0, 0}, {2, 2}, {4, 4}};

  control.selection = {0, 0};
  EXPECT_TRUE(pane.GotoNext(locations));
  EXPECT_EQ(control.selection.cpMin, 2);
  EXPECT_EQ(control.scrolledTo, (std::vector<int32_t>{2}));  // line 1 was not the first in view

  EXPECT_TRUE(pane.GotoNext(locations));
  EXPECT_EQ(control.selection.cpMin, 4);
  control.firstVisible = 2;  // already at the top: no scrolling
  control.selection = {2, 2};
  EXPECT_TRUE(pane.GotoNext(locations));
  EXPECT_EQ(control.scrolledTo.size(), 2u);

  EXPECT_TRUE(pane.GotoNext(locations));  // after the last: the first again
  EXPECT_EQ(control.selection.cpMin, 0);

  const int calls = control.calls;
  EXPECT_FALSE(pane.GotoNext({}));
  EXPECT_EQ(control.calls, calls);
}

TEST_F(DocOutputTest, ClearEmptiesTheWindowAndKeepsTheTextEnd) {
  pane.AppendLine(u"kept end", nullptr);
  pane.Update();
  const CHARRANGE end = pane.GetTextEnd();
  pane.AppendLine(u"dropped", nullptr);
  pane.Clear();
  EXPECT_EQ(control.text, u"");
  CHARRANGE after{};
  EXPECT_TRUE(pane.GetTextEnd(after));
  EXPECT_EQ(after.cpMin, end.cpMin);
  pane.Update();  // the dropped line does not come back
  EXPECT_EQ(control.text, u"");
  pane.AppendLine(u"new", nullptr);
  pane.Update();
  EXPECT_EQ(control.text, u"new\n ");  // at position 0 again
  EXPECT_EQ(pane.GetTextEnd().cpMin, 5);
}

TEST(DocOutputBinding, AnUnboundPaneKeepsItsItemsForTheWindow) {
  CDocOutput pane;
  pane.AppendLine(u"early", nullptr);
  pane.Update();  // no window yet
  EXPECT_FALSE(pane.GotoNext(std::vector<CHARRANGE>{{0, 0}}));
  RecordingControl control;
  pane.Bind(&control);
  pane.Update();
  EXPECT_EQ(control.text, u"early\n ");
  pane.Bind(nullptr);
  EXPECT_FALSE(pane.IsBound());
}

TEST(DocOutputBinding, SetDefaultFormatQueuesTheWindowsOwnFormat) {
  RecordingControl control;
  CDocOutput pane(control);
  pane.SetDefaultFormat();
  pane.AppendLine(u"x", nullptr);
  pane.Update();
  ASSERT_EQ(control.applied.size(), 1u);
  EXPECT_EQ(control.applied[0].mask, static_cast<uint32_t>(CFM_COLOR));
}

TEST(DocOutputBinding, TheEngineFindsThePaneOnlyWhileItLives) {
  {
    RecordingControl control;
    CDocOutput pane(control);
    SetOutputPane(&pane);
    EXPECT_EQ(GetOutputPane(), &pane);
  }
  EXPECT_EQ(GetOutputPane(), nullptr);  // a destroyed pane unregisters itself
}

// The GUI thread holds the pane while it draws new output (seconds of a
// long run's output on a busy machine). The engine asks for the text end at
// every call it runs: a wait virtual time must see as one, not a thread that
// stalls holding time still.
TEST(DocOutputVirtualTime, AskingForTheTextEndWhileTheWindowDrawsIsNoStall) {
  using namespace kx::platform;
  SetVirtualTimeForTesting(true);
  SetStallPeriodForTesting(200);
  std::atomic<int> stalls{0};
  SetStallHandlerForTesting([&](const std::string&) { ++stalls; });
  RecordingControl control;
  CDocOutput pane{control};
  Event drawing(ResetMode::Manual);
  control.whileDrawing = [&] {
    drawing.Set();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  };
  pane.AppendLine(u"a line", nullptr);
  std::thread gui([&] { pane.Update(); });  // never registered, as the Qt GUI thread
  drawing.Wait(kInfinite);
  CHARRANGE end{-1, -1};
  Thread sleeper("sleeper", [] { SleepMs(50); });  // a deadline that waits for the engine
  Thread engine("engine", [&] { end = pane.GetTextEnd(); });
  engine.Join();
  sleeper.Join();
  gui.join();
  SetStallHandlerForTesting({});
  SetStallPeriodForTesting(0);
  SetVirtualTimeForTesting(false);
  EXPECT_EQ(stalls.load(), 0);
  EXPECT_EQ(end.cpMin, control.TextLength()) << "the end after the drawing";
  EXPECT_EQ(end.cpMax, control.TextLength());
}

}  // namespace
