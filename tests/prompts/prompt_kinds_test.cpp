// Each kind of prompt answered by the scripted operator: what the requester's
// wait returns and what lands in its result locations.
#include "prompt_fixture.h"

#include <promptkit/requests.h>

#include <string>
#include <thread>
#include <vector>

namespace prompt_test {
namespace {

using promptkit::kRcUserInputTerminated;
using promptkit::kRcUserInputTimeout;
using promptkit::ScriptStep;

// Adds the captions and the list used by the prompts below. Requests point at these strings, which
// live as long as the test.
class PromptKinds : public ScriptedPromptTest {
 protected:
  const std::u16string hint = u"hint";
  const std::u16string yes = u"Yes";
  const std::u16string no = u"No";
  // Each word names its own position, so an expected index of 3 stands for "three".
  const PromptItems items{u"zero", u"one", u"two", u"three", u"four"};
};

TEST_F(PromptKinds, YesNoAnswers) {
  struct Case {
    ScriptStep step;
    bool expectedAnswer;
    bool expectedTimedOut;  // DialogTimedOut() afterwards
  };
  // The caller's answer starts true, so a "false" shows the write.
  const Case cases[] = {
      {ScriptStep::Yes(), true, false},
      {ScriptStep::No(), false, false},
      {ScriptStep::Ok(), true, false},          // Enter presses the positive button
      {ScriptStep::Escape(), true, true},       // unchanged; not answered through a button
  };
  // One event serves all the rounds: Ask clears it before posting, so a signal left from one round
  // can't end the next wait early.
  for (const Case& c : cases) {
    bool answer = true;
    host->Push(c.step);
    // A time-out of 0 means the prompt stays until it is answered, so the operator's step alone
    // decides how it ends.
    const Outcome outcome = Ask(InitGetUserBooleanChoiceDialog(&header, &text, &yes, &no, &answer, 0, &event, nullptr));
    EXPECT_EQ(outcome.waited, kRcUserInputTerminated);
    EXPECT_EQ(answer, c.expectedAnswer);
    // DialogTimedOut tells more than the wait result here: Esc also wakes the requester with
    // kRcUserInputTerminated, and this flag is what separates it from a pressed button.
    EXPECT_EQ(outcome.dialogTimedOut, c.expectedTimedOut);
  }
  EXPECT_EQ(host->Transcript().at(0).buttons, (std::vector<std::u16string>{yes, no}));
}

TEST_F(PromptKinds, YesNoTimingOutLeavesTheAnswer) {
  bool answer = true;
  host->Push(ScriptStep::LetTimeOut());
  // With 100 ms ticks the prompt closes at the first tick past its time-out, so 100 ms runs out at
  // the tick at 200.
  const Outcome outcome = Ask(InitGetUserBooleanChoiceDialog(&header, &text, &yes, &no, &answer, 100, &event, nullptr));
  EXPECT_EQ(outcome.waited, kRcUserInputTimeout);
  EXPECT_TRUE(answer);
  EXPECT_TRUE(outcome.dialogTimedOut);
}

TEST_F(PromptKinds, NumericEntry) {
  struct Case {
    bool hexadecimal;
    std::u16string typed;
    uint32_t expected;
    size_t beeps;
  };
  // Refused characters are dropped one at a time and typing goes on: "4x2" leaves "42" in the
  // field and sounds one beep.
  const Case cases[] = {
      {true, u"1a", 26, 0},
      {true, u"1g", 1, 1},      // g is no hex digit: beeps and is dropped
      {true, u"FF", 255, 0},
      {false, u"007", 7, 0},
      {false, u"4x2", 42, 1},   // letters are refused in decimal
  };
  for (const Case& c : cases) {
    // The host collects beeps over the whole test, so each round counts only those added since
    // this point.
    const size_t beepsBefore = host->Beeps().size();
    // The field opens showing 5, and the typed text replaces it: typing "1a" gives 0x1A = 26, with
    // no trace of the 5.
    uint32_t number = 5;
    host->Push(ScriptStep::Type(c.typed));
    const Outcome outcome =
        Ask(InitGetUserItemDialog(&header, &text, &hint, true, c.hexadecimal, 0, &number, nullptr, &event, nullptr));
    EXPECT_EQ(outcome.waited, kRcUserInputTerminated);
    EXPECT_FALSE(outcome.dialogTimedOut);
    EXPECT_EQ(number, c.expected) << std::string(c.typed.begin(), c.typed.end());
    EXPECT_EQ(host->Beeps().size() - beepsBefore, c.beeps);
  }
}

TEST_F(PromptKinds, NumericEntryShowsTheCallersNumberInItsRadix) {
  uint32_t number = 255;
  // Nothing is scripted, so the operator presses the default button on the field as it opened. The
  // number makes the round trip 255, "FF", 255.
  Ask(InitGetUserItemDialog(&header, &text, &hint, true, true, 0, &number, nullptr, &event, nullptr));
  const auto record = host->Transcript().at(0);
  EXPECT_EQ(record.initialEditText, u"FF");
  EXPECT_EQ(record.hint, hint);
  EXPECT_EQ(number, 255u);  // DONE on the unchanged field keeps it
}

TEST_F(PromptKinds, ItemEscapeKeepsTheCallersValues) {
  uint32_t number = 9;
  std::u16string value = u"kept";
  // A typing step normally ends by accepting. Changing its action to Cancel leaves "12" in the
  // field when Esc comes, which proves that typed text is discarded, not just that an untouched
  // field is kept.
  ScriptStep typedThenEsc = ScriptStep::Type(u"12");
  typedThenEsc.action = promptkit::ScriptAction::Cancel;
  host->Push(typedThenEsc);
  Outcome outcome = Ask(InitGetUserItemDialog(&header, &text, &hint, true, false, 0, &number, nullptr, &event, nullptr));
  EXPECT_EQ(outcome.waited, kRcUserInputTerminated);
  EXPECT_TRUE(outcome.dialogTimedOut);  // Esc is no answer
  EXPECT_EQ(number, 9u);

  // The same rule for text mode, where the result goes to the string location and the number
  // location is null.
  host->Push(ScriptStep::Escape());
  outcome = Ask(InitGetUserItemDialog(&header, &text, &hint, false, false, 0, nullptr, &value, &event, nullptr));
  EXPECT_EQ(value, u"kept");
}

TEST_F(PromptKinds, TextEntryReturnsTheEditedText) {
  std::u16string value = u"initial";
  // The space, colon and exclamation mark would be refused in a numeric field; here they have to
  // arrive unchanged and without a beep.
  host->Push(ScriptStep::Type(u"edited: g!"));  // no filter in text mode
  Ask(InitGetUserItemDialog(&header, &text, &hint, false, false, 0, nullptr, &value, &event, nullptr));
  EXPECT_EQ(value, u"edited: g!");
  EXPECT_EQ(host->Transcript().at(0).initialEditText, u"initial");
  EXPECT_TRUE(host->Beeps().empty());
}

// Both result locations are null. The typed 7 has nowhere to go, yet the prompt must still close
// and wake its requester.
TEST_F(PromptKinds, MissingResultLocationStillEndsThePrompt) {
  host->Push(ScriptStep::Type(u"7"));
  const Outcome outcome =
      Ask(InitGetUserItemDialog(&header, &text, &hint, true, false, 0, nullptr, nullptr, &event, nullptr));
  EXPECT_EQ(outcome.waited, kRcUserInputTerminated);
}

// The indexes come back sorted, whatever order the operator picked them in: 4, 1, 2 is reported as
// 1, 2, 4, and with an offset of 1 as 2, 3, 5.
TEST_F(PromptKinds, MultipleSelectionReportsAscendingIndexesPlusTheOffset) {
  struct Case {
    ScriptStep step;
    bool withOffset;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {ScriptStep::Select({4, 1, 2}), false, {1, 2, 4}},
      {ScriptStep::Select({4, 1, 2}), true, {2, 3, 5}},
      {ScriptStep::Select({}), false, {}},
      {ScriptStep::Escape(), false, {}},
      {ScriptStep::LetTimeOut(), false, {}},
  };
  WINDOW_ARGS offset;
  offset.SetIndexOffset(1);
  for (const Case& c : cases) {
    // The library supplies the array. Even Esc and a time-out must leave a valid, empty one here,
    // so callers can read it without a null check.
    PromptSelections* selections = nullptr;
    host->Push(c.step);
    // The 200 ms time-out is there for the LetTimeOut row; the other rows are answered before it
    // matters.
    Ask(InitGetUserListSelectionsDialog(&header, &text, &items, 200, &selections, &event,
                                        c.withOffset ? &offset : nullptr));
    ASSERT_NE(selections, nullptr);
    EXPECT_EQ(*selections, c.expected);
  }
  EXPECT_TRUE(promptkit::HeldResultsForTesting().selections);
  // The held array goes away with the reset, so a pointer from an earlier prompt is no longer
  // usable after it.
  ResetHelperDialogs();
  EXPECT_FALSE(promptkit::HeldResultsForTesting().selections);
}

TEST_F(PromptKinds, SingleSelection) {
  struct Case {
    ScriptStep step;
    uint32_t expected;
  };
  // A choice of -1 stands for "nothing selected" and is reported as 0xFFFFFFFF, which is a written
  // result. Esc writes nothing, so the caller's 77 stays.
  const Case cases[] = {
      {ScriptStep::Ok(), 0},          // item 0 is preselected
      {ScriptStep::Choose(3), 3},
      {ScriptStep::Choose(-1), 0xFFFFFFFFu},
      {ScriptStep::Escape(), 77},     // not written
  };
  for (const Case& c : cases) {
    uint32_t index = 77;
    host->Push(c.step);
    const Outcome outcome =
        Ask(InitGetUserListSingleSelectionDialog(&header, &text, &items, 0, &index, &event, nullptr));
    EXPECT_EQ(outcome.waited, kRcUserInputTerminated);
    EXPECT_EQ(index, c.expected);
  }
}

// An empty list has nothing to preselect, so pressing OK reports 0xFFFFFFFF. Index starts at 0, a
// valid position, to make that write visible.
TEST_F(PromptKinds, SingleSelectionWithoutItemsReportsNone) {
  const PromptItems none;
  uint32_t index = 0;
  Ask(InitGetUserListSingleSelectionDialog(&header, &text, &none, 0, &index, &event, nullptr));
  EXPECT_EQ(index, 0xFFFFFFFFu);
}

TEST_F(PromptKinds, SingleSelectionWithAbort) {
  struct Case {
    ScriptStep step;
    bool confirmed;
    uint32_t index;
  };
  // Abort and Esc clear the confirmed flag but leave the index. A time-out touches neither, so a
  // caller who presets confirmed to true can't tell it from an answer by these two values alone.
  const Case cases[] = {
      {ScriptStep::Choose(2), true, 2},
      {ScriptStep::Abort(), false, 77},
      {ScriptStep::Escape(), false, 77},
      {ScriptStep::LetTimeOut(), true, 77},  // neither location written
  };
  const std::u16string empty;
  for (const Case& c : cases) {
    uint32_t index = 77;
    // Starting from true makes a written false visible, and 77 lies outside the five items, so a
    // stale index can't pass for a choice.
    bool confirmed = true;
    host->Push(c.step);
    Ask(InitGetUserListSingleSelectionAllowAbortDialog(&header, &text, &empty, &empty, &items, 200, &index, &confirmed,
                                                       &event, nullptr));
    EXPECT_EQ(confirmed, c.confirmed);
    EXPECT_EQ(index, c.index);
  }
  // Empty captions keep the buttons' own.
  EXPECT_EQ(host->Transcript().at(0).buttons, (std::vector<std::u16string>{u"OK", u"Cancel"}));
}

// A null item list behaves like an empty one and reports 0xFFFFFFFF. The missing confirmed
// location is skipped without stopping the index from being written.
TEST_F(PromptKinds, AbortVariantWithoutItemsOrConfirmedLocationIsSafe) {
  uint32_t index = 5;
  host->Push(ScriptStep::Ok());
  const Outcome outcome = Ask(InitGetUserListSingleSelectionAllowAbortDialog(&header, &text, nullptr, nullptr, nullptr,
                                                                             0, &index, nullptr, &event, nullptr));
  EXPECT_EQ(outcome.waited, kRcUserInputTerminated);
  EXPECT_EQ(index, 0xFFFFFFFFu);
}

TEST_F(PromptKinds, InformationWithDisabledOkEndsOnlyByTimeOutOrEsc) {
  // The unscripted operator presses the default button, which is disabled.
  Outcome outcome = Ask(InitDisplayInfoToUserDialog(&header, &text, false, 2000, nullptr, &event, nullptr));
  EXPECT_EQ(outcome.waited, kRcUserInputTimeout);
  // Ticks come every 100 ms and the time-out must be exceeded, not just reached, so 2000 ms ends
  // at 2100.
  EXPECT_EQ(host->Transcript().at(0).elapsedMs, 2100u);
  EXPECT_FALSE(host->Transcript().at(0).okEnabled);

  host->Push(ScriptStep::Escape());
  outcome = Ask(InitDisplayInfoToUserDialog(&header, &text, false, 2000, nullptr, &event, nullptr));
  EXPECT_EQ(outcome.waited, kRcUserInputTerminated);
  // Esc counts as an answer for an information prompt, unlike the yes/no and item prompts, where
  // DialogTimedOut stays true after it.
  EXPECT_FALSE(outcome.dialogTimedOut);
}

TEST_F(PromptKinds, InformationOkCaption) {
  const std::u16string caption = u"Continue";
  Ask(InitDisplayInfoToUserDialog(&header, &text, true, 0, &caption, &event, nullptr));
  // A null caption leaves the button with its own "OK".
  Ask(InitDisplayInfoToUserDialog(&header, &text, true, 0, nullptr, &event, nullptr));
  EXPECT_EQ(host->Transcript().at(0).buttons.at(0), caption);
  EXPECT_EQ(host->Transcript().at(1).buttons.at(0), u"OK");
}

TEST_F(PromptKinds, TextsAreCopiedUpToTheirFirstNul) {
  // The length has to be given: 7 letters, the NUL and 6 more make 14. Without it the string would
  // already end at the NUL and the test would prove nothing.
  const std::u16string withNul(u"visible\0hidden", 14);
  Ask(InitDisplayInfoToUserDialog(&withNul, &withNul, true, 0, nullptr, &event, nullptr));
  EXPECT_EQ(host->Transcript().at(0).text, u"visible");
  EXPECT_EQ(host->Transcript().at(0).caption, u"visible");
}

// ---- the scripted operator itself ----

TEST_F(PromptKinds, CallbackRunsBeforeTheAnswer) {
  std::vector<std::string> order;
  bool answer = false;
  // The step waits 100 ms, runs the callback, then answers. The callback uses this test's locals
  // by reference, which holds because Ask returns only after the prompt is gone.
  host->Push(ScriptStep::Yes().After(100).First([&](const promptkit::PromptRecord& record) {
    order.push_back("callback");
    EXPECT_EQ(record.text, text);
    EXPECT_FALSE(answer);  // not answered yet
  }));
  Ask(InitGetUserBooleanChoiceDialog(&header, &text, &yes, &no, &answer, 0, &event, nullptr));
  EXPECT_TRUE(answer);
  EXPECT_EQ(order, std::vector<std::string>{"callback"});
}

// Answers are looked for in order: queued step, responder, default button. Only the last counts as
// unscripted, so a prompt answered by the responder is not marked.
TEST_F(PromptKinds, ResponderAnswersWhenTheScriptIsEmptyElseTheDefaultButton) {
  Ask(InitDisplayInfoToUserDialog(&header, &text, true, 0, nullptr, &event, nullptr));
  EXPECT_TRUE(host->Transcript().at(0).unscripted);

  host->SetResponder([](const promptkit::PromptRecord& record) {
    return record.kind == promptkit::PromptKind::YesNo ? ScriptStep::No() : ScriptStep::Ok();
  });
  bool answer = true;
  Ask(InitGetUserBooleanChoiceDialog(&header, &text, &yes, &no, &answer, 0, &event, nullptr));
  EXPECT_FALSE(answer);
  EXPECT_FALSE(host->Transcript().at(1).unscripted);
}

TEST_F(PromptKinds, SameUnscriptedPromptPastTheLimitIsLeftWithEsc) {
  constexpr size_t kLimit = promptkit::CScriptedPromptHost::kUnscriptedRepeatLimit;
  // The default button answers yes; Esc leaves the caller's answer as it was.
  const auto answered = [&](const std::u16string& question) {
    bool answer = false;
    Ask(InitGetUserBooleanChoiceDialog(&header, &question, &yes, &no, &answer, 0, &event, nullptr));
    return answer;
  };
  // Up to the limit the default button; a scripted prompt or another question
  // in between starts the count again.
  for (size_t i = 0; i < kLimit; ++i) EXPECT_TRUE(answered(text)) << i;
  // This scripted No also returns false, but it is the step's own answer. Its purpose is to break
  // the run so that the next loop can go the full limit again.
  host->Push(ScriptStep::No());
  EXPECT_FALSE(answered(text));
  for (size_t i = 0; i < kLimit; ++i) EXPECT_TRUE(answered(text)) << i;
  EXPECT_TRUE(answered(u"Another question?"));
  for (size_t i = 0; i < kLimit; ++i) EXPECT_TRUE(answered(text)) << i;
  // Three full runs have gone by, each broken before the limit was passed, so nothing may have
  // been noted yet.
  EXPECT_TRUE(host->Mismatches().empty());

  // Past it, Esc for as long as the same prompt keeps coming, noted once.
  EXPECT_FALSE(answered(text));
  EXPECT_FALSE(answered(text));
  // Another question gets the default button again at once: the Esc rule applies to the repeated
  // prompt, not to the operator from then on.
  EXPECT_TRUE(answered(u"Another question?"));
  // Two prompts were left with Esc but there is one note, written at the first prompt past the
  // limit, which is the eleventh.
  EXPECT_EQ(host->Mismatches(), std::vector<std::string>{"the same unscripted yes/no prompt came 11 times in a row; "
                                                         "left with Esc: Attach the device under test."});
  host = std::make_shared<promptkit::CScriptedPromptHost>();  // the fixture checks for none
}

TEST_F(PromptKinds, UnexpectedKindAndMissingButtonAreNotedAndThePromptStillEnds) {
  // Two things don't fit: the step expects a yes/no prompt, and an information prompt has no abort
  // button. Each gets its own note, hence the two mismatches.
  host->Push(ScriptStep::Abort().Expect(promptkit::PromptKind::YesNo));
  const Outcome outcome = Ask(InitDisplayInfoToUserDialog(&header, &text, true, 0, nullptr, &event, nullptr));
  EXPECT_EQ(outcome.waited, kRcUserInputTerminated);  // left with Esc
  EXPECT_EQ(host->Mismatches().size(), 2u);
  host = std::make_shared<promptkit::CScriptedPromptHost>();  // the fixture checks for none
}

TEST_F(PromptKinds, WaitForPromptsSeesPromptsShownOnOtherThreads) {
  host->Push(ScriptStep::Ok().After(100));
  // The whole protocol runs on the second thread, because the completion waits belong to the
  // thread that posted.
  std::thread asker([&] { Ask(InitDisplayInfoToUserDialog(&header, &text, true, 0, nullptr, &event, nullptr)); });
  EXPECT_TRUE(host->WaitForPrompts(1, kx::platform::kInfinite));
  // The thread uses this test's event and strings, so it must be finished before they go out of
  // scope.
  asker.join();
  // No second prompt is coming, so this call has to give up after its 10 ms and return false.
  EXPECT_FALSE(host->WaitForPrompts(2, 10));
}

}  // namespace
}  // namespace prompt_test
