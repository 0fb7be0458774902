// The process-wide main-window state and the dialog title. Each test runs in
// a process of its own, so each sees the state as a fresh process does.
#include <planreader/views/MainWinState.h>

#include <planreader/engine/OutputPane.h>
#include <planreader/views/DocDisplay.h>
#include <planreader/views/DocOutput.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(MainWinState, TheFirstRegistrationHolds) {
  EXPECT_FALSE(CMainWinState::IsSet());
  EXPECT_THROW(CMainWinState::GetOutput(), std::logic_error);  // never a null reference
  EXPECT_EQ(CMainWinState::GetMainWnd(), nullptr);

  static CDocDisplay firstDisplay;
  static CDocOutput firstOutput;
  CDocDisplay secondDisplay;
  CDocOutput secondOutput;
  CMainWinState::SetMainWnds(nullptr, firstDisplay, firstOutput);
  CMainWinState::SetMainWnds(nullptr, secondDisplay, secondOutput);
  EXPECT_TRUE(CMainWinState::IsSet());
  EXPECT_EQ(&CMainWinState::GetOutput(), &firstOutput);
  EXPECT_EQ(&CMainWinState::GetDocOutput(), &firstOutput);
  EXPECT_EQ(&CMainWinState::GetDocDisplay(), &firstDisplay);
  EXPECT_EQ(&CMainWinState::GetDisplay(), &firstDisplay);
  EXPECT_EQ(GetOutputPane(), &firstOutput);  // the engine reaches the registered pane
}

TEST(MainWinState, TheDialogTitleStartsEmpty) {
  EXPECT_EQ(GetDialogTitle(), u"");
  SetDialogTitle(u"Tarkel 4.1");
  EXPECT_EQ(GetDialogTitle(), u"Tarkel 4.1");
}

TEST(DocDisplayUnbound, WithoutATreeItDoesNothingAndFreesTheNode) {
  CDocDisplay display;
  EXPECT_EQ(display.AddToDisplay(u"x", 1, nullptr), nullptr);
  display.Clear();
  display.UpdateDisplay();
  display.ReadOnly(true);
  EXPECT_FALSE(display.ReadOnly());
  EXPECT_EQ(display.GetCheck(nullptr), 0);
}

}  // namespace
