// A scripted operator behind a running dispatcher, and the requester's side of
// the prompt protocol, for the headless tests.
#pragma once

#include <gtest/gtest.h>

#include <platform/clock.h>
#include <promptkit/dispatcher.h>
#include <promptkit/scripted_host.h>

#include <memory>

namespace prompt_test {

// What the requester saw.
struct Outcome {
  RETURN_CODE created = 0;     // WaitForHelperDialogCreationToComplete
  RETURN_CODE waited = 0;      // WaitOnEvent
  bool dialogTimedOut = false; // DialogTimedOut() after the wait
};

// The whole protocol of one prompt: enable, post, wait for creation, wait on
// the event, read the time-out state, destroy. Deletes the request.
inline Outcome Ask(CHelperDialogState* request, uint32_t waitMs = kx::platform::kInfinite) {
  Outcome outcome;
  request->m_InputEnabled = true;
  request->GetEvent()->ClearEvent();
  EXPECT_EQ(PostHelperDialogCreateMessage(AppMainWnd(), request), 1);
  outcome.created = WaitForHelperDialogCreationToComplete();
  outcome.waited = request->GetEvent()->WaitOnEvent(waitMs);
  outcome.dialogTimedOut = DialogTimedOut();
  EXPECT_EQ(PostHelperDialogDestroyMessage(AppMainWnd()), 1);
  EXPECT_EQ(WaitForHelperDialogDestructionToComplete(), 0);
  delete request;
  return outcome;
}

class ScriptedPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 100 ms prompt ticks take a millisecond.
    kx::platform::SetTimeScaleForTesting(0.01);
    host = std::make_shared<promptkit::CScriptedPromptHost>();
    ASSERT_EQ(InitHelperDialogs(host), 0);
  }
  void TearDown() override {
    CleanupHelperDialogs();
    EXPECT_TRUE(host->Mismatches().empty()) << host->Mismatches().front();
  }

  std::shared_ptr<promptkit::CScriptedPromptHost> host;
  CTUGuiEvent event;
  const std::u16string header = u"Header";
  const std::u16string text = u"Attach the device under test.";
};

}  // namespace prompt_test
