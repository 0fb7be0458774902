// The shared part of the operator input: narrow forms, header, debug-only
// questions, the run's vendor info file and the registration in the
// application state. A recording operator stands in for the prompts.
#include <benchcore/AppState.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>

#include "input_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using input_test::StateFixture;
using Text = std::optional<std::u16string>;
using UserInputTest = StateFixture;

// Keeps a null pointer apart from an empty text: null becomes an empty optional, u"" an optional
// holding an empty string. Building a u16string from null would be undefined, so the check comes
// first.
Text Rec(const char16_t* text) { return text != nullptr ? Text(text) : std::nullopt; }

// What the wide form of a question received.
struct Call {
  // The label the override passes to Record, such as "yes/no". NarrowCase::name uses the same
  // strings, so a test can tell which wide form was reached.
  std::string question;
  // The texts in the order the override lists them; a text passed as null stays in the list as an
  // empty optional, so the count does not depend on the values.
  std::vector<Text> texts;
  // A copy of the list, so it can be compared after the narrow form's own widened list is gone. It
  // stays unset for a null list, which is different from an empty list.
  std::optional<PromptItems> items;
  // Type-erased because the questions answer into different types; it serves for comparing
  // addresses and is not dereferenced.
  const void* result = nullptr;  // the caller's result variable
  uint32_t timeout = 0;
  CTUGuiEvent* event = nullptr;
  WINDOW_ARGS* placement = nullptr;
};

// Answers every question at once with preset answers and records what it was asked.
class RecordingInput : public CUserInput {
 public:
  using CUserInput::CUserInput;
  using CUserInput::DisplayInfoToUser;
  using CUserInput::GetBooleanDecision;
  using CUserInput::GetInteger;
  using CUserInput::GetMultipleSelectionsFromList;
  using CUserInput::GetSelectionFromList;
  using CUserInput::GetSelectionFromListAllowAbort;
  using CUserInput::GetString;

  // Follows the pattern of the other question overrides: record the call, store the preset answer
  // if the caller gave a variable, then let Answer() return the code or throw. The answer is
  // therefore stored even when the result is a failure code, which the debug-run test relies on.
  RETURN_CODE GetSelectionFromList(const char16_t* prompt, const PromptItems* items, uint32_t* index,
                                   uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement) override {
    Record("list", {Rec(prompt)}, items, index, timeout, event, placement);
    if (index != nullptr) *index = indexAnswer;
    return Answer();
  }
  RETURN_CODE GetSelectionFromListAllowAbort(const char16_t* prompt, const char16_t* okCaption,
                                             const char16_t* abortCaption, const PromptItems* items, uint32_t* index,
                                             bool* confirmed, uint32_t timeout, CTUGuiEvent* event,
                                             WINDOW_ARGS* placement) override {
    Record("allow abort", {Rec(prompt), Rec(okCaption), Rec(abortCaption)}, items, index, timeout, event, placement);
    if (index != nullptr) *index = indexAnswer;
    if (confirmed != nullptr) *confirmed = confirmedAnswer;
    return Answer();
  }
  RETURN_CODE GetMultipleSelectionsFromList(const char16_t* prompt, const PromptItems* items,
                                            PromptSelections** selections, uint32_t timeout, CTUGuiEvent* event,
                                            WINDOW_ARGS* placement) override {
    Record("multiple", {Rec(prompt)}, items, selections, timeout, event, placement);
    // Hands out a pointer to this object's own member, not an allocation: the caller must not free
    // it, and it is valid only while this RecordingInput lives.
    if (selections != nullptr) *selections = &selectionsAnswer;
    return Answer();
  }
  RETURN_CODE DisplayInfoToUser(const char16_t* text, uint32_t timeout, bool, CTUGuiEvent* event,
                                const char16_t* caption, WINDOW_ARGS* placement) override {
    Record("info", {Rec(text), Rec(caption)}, nullptr, nullptr, timeout, event, placement);
    return Answer();
  }
  RETURN_CODE GetBooleanDecision(const char16_t* prompt, const char16_t* positive, const char16_t* negative,
                                 bool* answer, uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement) override {
    Record("yes/no", {Rec(prompt), Rec(positive), Rec(negative)}, nullptr, answer, timeout, event, placement);
    if (answer != nullptr) *answer = boolAnswer;
    return Answer();
  }
  // The unnamed flag and the two bounds are left out of the record. In the calls below the maximum
  // comes before the minimum, as in 10, 1.
  RETURN_CODE GetInteger(const char16_t* prompt, const char16_t* hint, uint32_t* value, bool, uint32_t timeout,
                         CTUGuiEvent* event, uint32_t, uint32_t, WINDOW_ARGS* placement) override {
    Record("integer", {Rec(prompt), Rec(hint)}, nullptr, value, timeout, event, placement);
    if (value != nullptr) *value = integerAnswer;
    return Answer();
  }
  RETURN_CODE GetString(const char16_t* prompt, const char16_t* hint, std::u16string* value, uint32_t timeout,
                        CTUGuiEvent* event, WINDOW_ARGS* placement) override {
    Record("text", {Rec(prompt), Rec(hint)}, nullptr, value, timeout, event, placement);
    if (value != nullptr) *value = stringAnswer;
    return Answer();
  }
  // Differs from the questions above: it reports a bool, so `result` and `throwOnAsk` have no
  // effect here. `path` is recorded by address and overwritten only when pickedPath is set,
  // independently of whether the pick is accepted.
  bool SelectSingleVIF(CSafeString& path, const char16_t* prompt, const char16_t* title, bool, bool askFirst,
                       const char16_t* question) override {
    Record("vif", {Rec(prompt), Rec(title), Rec(question)}, nullptr, &path, 0, nullptr, nullptr);
    askedFirst.push_back(askFirst);
    if (pickedPath) path = CSafeString(pickedPath->c_str());
    return pickAccepted;
  }
  // Questions are answered within the call, so there is no waiting prompt to end.
  RETURN_CODE TerminateDialog() override { return 0; }

  std::vector<Call> calls;
  // The askFirst flag of the SelectSingleVIF calls, one entry per call; Call has no field for it.
  std::vector<bool> askedFirst;
  RETURN_CODE result = 0;
  bool throwOnAsk = false;
  // 1 selects the second entry, "beta" in the debug cases; a case that needs another outcome
  // changes it before asking.
  uint32_t indexAnswer = 1;
  bool confirmedAnswer = true;
  // Empty by default, which the debug questions log as "did not make any selections".
  PromptSelections selectionsAnswer;
  bool boolAnswer = true;
  uint32_t integerAnswer = 26;
  std::u16string stringAnswer = u"typed";
  bool pickAccepted = true;
  std::optional<std::string> pickedPath;  // none: the path is left as it was

 private:
  // Runs before the answer is stored and before Answer() may throw, so a call that ends in an
  // exception is still counted.
  void Record(const char* question, std::vector<Text> texts, const PromptItems* items, const void* result,
              uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement) {
    // Positional initialisation: the values must stay in the order of Call's fields. The items
    // start unset and are filled in below if there is a list.
    Call call{question, std::move(texts), std::nullopt, result, timeout, event, placement};
    if (items != nullptr) call.items = *items;
    calls.push_back(std::move(call));
  }
  // Common ending of the RETURN_CODE questions. The exception is of the type the tests expect to
  // come through the narrow forms unchanged.
  RETURN_CODE Answer() {
    if (throwOnAsk) throw KXRunTimeException("Test Aborted by user.");
    return result;
  }
};

// ---- narrow forms ----

struct NarrowCase {
  // Used both as the trace text and as the expected Call::question, so it must match the label in
  // the corresponding override.
  const char* name;
  // Asks the narrow form with the given texts (null or "Wähle") and items.
  std::function<RETURN_CODE(RecordingInput&, const char* text, const PromptNarrowItems* items)> ask;
  // How many texts the wide form receives. The cases pass the same text in each position, so the
  // expected list is this many copies of it.
  size_t textCount;
  // False where the question takes no list; its lambda then ignores the items argument.
  bool hasItems;
};

// Holds the variables the questions answer into and the arguments whose addresses are compared.
// The lambdas from Cases() reach them through the fixture, so they must not outlive it.
class NarrowFormTest : public StateFixture {
 protected:
  CTUGuiEvent event;
  WINDOW_ARGS placement;
  uint32_t index = 0;
  bool confirmed = false;
  PromptSelections* selections = nullptr;
  bool answer = false;
  uint32_t number = 0;
  std::u16string text;

  // Builds one entry per narrow form. The order matters: a test that asks them in turn finds the
  // integer question at calls[5]. The literal 5 is the timeout that the widening test expects
  // back.
  std::vector<NarrowCase> Cases() {
    return {
        {"list",
         [&](RecordingInput& in, const char* t, const PromptNarrowItems* items) {
           return in.GetSelectionFromList(t, items, &index, 5, &event, &placement);
         },
         1, true},
        {"allow abort",
         [&](RecordingInput& in, const char* t, const PromptNarrowItems* items) {
           return in.GetSelectionFromListAllowAbort(t, t, t, items, &index, &confirmed, 5, &event, &placement);
         },
         3, true},
        {"multiple",
         [&](RecordingInput& in, const char* t, const PromptNarrowItems* items) {
           return in.GetMultipleSelectionsFromList(t, items, &selections, 5, &event, &placement);
         },
         1, true},
        {"info",
         [&](RecordingInput& in, const char* t, const PromptNarrowItems*) {
           return in.DisplayInfoToUser(t, 5, true, &event, t, &placement);
         },
         2, false},
        {"yes/no",
         [&](RecordingInput& in, const char* t, const PromptNarrowItems*) {
           return in.GetBooleanDecision(t, t, t, &answer, 5, &event, &placement);
         },
         3, false},
        {"integer",
         [&](RecordingInput& in, const char* t, const PromptNarrowItems*) {
           return in.GetInteger(t, t, &number, false, 5, &event, 10, 1, &placement);
         },
         2, false},
        {"text",
         [&](RecordingInput& in, const char* t, const PromptNarrowItems*) {
           return in.GetString(t, t, &text, 5, &event, &placement);
         },
         2, false},
    };
  }
};

// Asks each form twice with one operator: calls[0] holds the widened texts and items, calls[1]
// what arrives for nulls. The non-zero result shows that the code comes from the wide form and is
// not replaced by a plain 0.
TEST_F(NarrowFormTest, TextsAndItemsAreWidenedAndNullsStayNull) {
  // The bytes C3 84 are UTF-8 for U+00C4. The hex escape ends at the "p" because that is not a hex
  // digit; a following letter from a to f would be swallowed by it.
  const PromptNarrowItems items{"zero", "\xC3\x84pfel"};
  for (const NarrowCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    RecordingInput in;
    in.result = static_cast<RETURN_CODE>(0x80005001u);
    EXPECT_EQ(c.ask(in, "W\xC3\xA4hle", &items), in.result);  // the wide form's code, unchanged
    // A null text must arrive as null rather than as u"", and a null list as null rather than as
    // an empty list.
    EXPECT_EQ(c.ask(in, nullptr, nullptr), in.result);
    ASSERT_EQ(in.calls.size(), 2u);
    EXPECT_EQ(in.calls[0].question, c.name);
    EXPECT_EQ(in.calls[0].texts, std::vector<Text>(c.textCount, Text(u"W\u00E4hle")));
    EXPECT_EQ(in.calls[1].texts, std::vector<Text>(c.textCount, std::nullopt));
    if (c.hasItems) {
      EXPECT_EQ(in.calls[0].items, (PromptItems{u"zero", u"\u00C4pfel"}));
    }
    // Holds for the questions without a list too, since their overrides record no items.
    EXPECT_FALSE(in.calls[1].items.has_value());
    // Everything else reaches the wide form as the caller gave it.
    EXPECT_EQ(in.calls[0].timeout, 5u);
    EXPECT_EQ(in.calls[0].event, &event);
    EXPECT_EQ(in.calls[0].placement, &placement);
  }
}

// One operator answers the whole series, so its calls line up with the order of Cases(). The
// presets differ from the fixture's initial values, which makes a variable that was not written
// show up.
TEST_F(NarrowFormTest, AnswersLandInTheCallersVariables) {
  RecordingInput in;
  in.selectionsAnswer = {3, 1};
  for (const NarrowCase& c : Cases()) c.ask(in, "q", nullptr);
  EXPECT_EQ(index, 1u);
  EXPECT_TRUE(confirmed);
  // Stops the test before the dereference below. The pointer leads into `in`, so it has to be read
  // while `in` is alive.
  ASSERT_NE(selections, nullptr);
  EXPECT_EQ(*selections, (PromptSelections{3, 1}));
  EXPECT_TRUE(answer);
  EXPECT_EQ(number, 26u);
  EXPECT_EQ(text, u"typed");
  // Counting from 0: list, allow abort, multiple, info, yes/no, integer. The equal address shows
  // that the wide form writes straight into the caller's variable, not into a temporary that is
  // copied back.
  EXPECT_EQ(in.calls[5].result, &number);
}

TEST_F(NarrowFormTest, ExceptionOfTheWideFormPassesThrough) {
  RecordingInput in;
  in.throwOnAsk = true;
  const PromptNarrowItems items{"a"};
  for (const NarrowCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.ask(in, "q", &items), KXRunTimeException);
  }
}

// The header can be set from UTF-8 or from wide text: the bytes C3 A9 become U+00E9. A null narrow
// header gives an empty one. The cast is needed to select the narrow overload, as a bare nullptr
// would fit either pointer type.
TEST_F(UserInputTest, DialogHeaderFromNarrowWideAndNull) {
  RecordingInput in(nullptr, "\xC3\xA9");
  EXPECT_EQ(in.DialogHeader(), u"\u00E9");
  EXPECT_EQ(in.SetDialogHeader(u"Wide"), 0);
  EXPECT_EQ(in.DialogHeader(), u"Wide");
  EXPECT_EQ(in.SetDialogHeader(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(in.DialogHeader(), u"");
  EXPECT_TRUE(in.IsInputEnabled());
  in.DisableInput();
  EXPECT_FALSE(in.IsInputEnabled());
}

// The application state holds a plain pointer, so the registered input has to withdraw itself on
// destruction or the pointer would dangle. The short-lived `other` was not registered and must
// leave the entry alone.
TEST_F(UserInputTest, DestroyingAnInputWithdrawsOnlyTheRegisteredOne) {
  RecordingInput registered;
  CAppState::UserInput(&registered);
  { RecordingInput other; }
  EXPECT_EQ(CAppState::UserInput(), &registered);
  // On the heap so that it can be destroyed before the check; it replaces `registered` in the
  // application state, whose own destruction later finds nothing to withdraw.
  auto* owned = new RecordingInput;
  CAppState::UserInput(owned);
  delete owned;
  EXPECT_EQ(CAppState::UserInput(), nullptr);
}

// ---- debug-only questions ----

struct DebugCase {
  // The trace text; a name containing "integer" also makes the compliance test skip the case.
  const char* name;
  std::function<RETURN_CODE(RecordingInput&)> ask;
  std::vector<std::string> lines;  // in a debug run with a logger
};

// The answer variables start with values that mostly differ from the operator's presets, such as
// 99 against index 1 and "before" against "typed", so the compliance test can see that nothing was
// written.
class DebugQuestionTest : public StateFixture {
 protected:
  const PromptItems wideItems{u"alpha", u"beta", u"gamma"};
  const PromptNarrowItems narrowItems{"alpha", "beta", "gamma"};
  uint32_t index = 99;
  bool confirmed = true;
  PromptSelections* selections = nullptr;
  bool answer = false;
  uint32_t number = 5;
  std::u16string text = u"before";

  // Some lambdas change the operator's presets before asking. The changes stay in that operator,
  // so a test that checks the log lines needs a new RecordingInput for each case.
  std::vector<DebugCase> Cases() {
    return {
        {"wide selection",
         [&](RecordingInput& in) {
           return in.DebugGetSelectionFromList(u"q", &wideItems, &index, 0, nullptr, nullptr);
         },
         {"Debug mode DebugGetSelectionFromList: user selection: 1 (beta)."}},
        {"narrow selection outside the list",
         [&](RecordingInput& in) {
           // The list has three entries with indexes 0 to 2, so 3 is just past the end. It is
           // logged as no selection instead of being used to look up an entry.
           in.indexAnswer = 3;
           return in.DebugGetSelectionFromList("q", &narrowItems, &index, 0, nullptr, nullptr);
         },
         {"Debug mode CUserInput::DebugGetSelectionFromList: user did not make a selection."}},
        {"wide selection aborted inside the list",
         [&](RecordingInput& in) {
           // The index stays at 1, a valid entry, so it is the missing confirmation alone that
           // makes the log say no selection was made.
           in.confirmedAnswer = false;
           return in.DebugGetSelectionFromListAllowAbort(u"q", u"OK", u"Stop", &wideItems, &index, &confirmed, 0,
                                                         nullptr, nullptr);
         },
         {"Debug mode DebugGetSelectionFromListAllowAbort: user did not make a selection."}},
        {"narrow selection confirmed",
         [&](RecordingInput& in) {
           // Index 0 with a confirmation is a real selection and must not be taken for "nothing
           // chosen".
           in.indexAnswer = 0;
           return in.DebugGetSelectionFromListAllowAbort("q", "OK", "Stop", &narrowItems, &index, &confirmed, 0,
                                                         nullptr, nullptr);
         },
         {"Debug mode CUserInput::DebugGetSelectionFromListAllowAbort: user selection: 0 (alpha)."}},
        {"wide multiple selections",
         [&](RecordingInput& in) {
           // One line is logged per selection in the order given, not in list order: gamma (2)
           // comes before alpha (0).
           in.selectionsAnswer = {2, 0};
           return in.DebugGetMultipleSelectionsFromList(u"q", &wideItems, &selections, 0, nullptr, nullptr);
         },
         {"Debug mode DebugGetMultipleSelectionsFromList: user selected: 2 (gamma).",
          "Debug mode DebugGetMultipleSelectionsFromList: user selected: 0 (alpha)."}},
        {"narrow multiple selections, none",
         [&](RecordingInput& in) {
           return in.DebugGetMultipleSelectionsFromList("q", &narrowItems, &selections, 0, nullptr, nullptr);
         },
         {"Debug mode CUserInput::DebugGetMultipleSelectionsFromList: user did not make any selections."}},
        {"wide yes",
         [&](RecordingInput& in) {
           return in.DebugGetBooleanDecision(u"q", u"Go", u"Stop", &answer, 0, nullptr, nullptr);
         },
         {"Debug mode DebugGetBooleanDecision: user selection: \"Go\" (TRUE)."}},
        {"narrow no",
         [&](RecordingInput& in) {
           // The log quotes the caption belonging to the answer, so false gives "Stop", the
           // negative one.
           in.boolAnswer = false;
           return in.DebugGetBooleanDecision("q", "Go", "Stop", &answer, 0, nullptr, nullptr);
         },
         {"Debug mode CUserInput::DebugGetBooleanDecision: user selection: \"Stop\" (FALSE)."}},
        {"wide integer",
         [&](RecordingInput& in) {
           return in.DebugGetInteger(u"q", u"h", &number, false, 0, nullptr, 100, 1, nullptr);
         },
         {"DebugGetInteger: user selection: 26 (0x1A)."}},
        {"narrow integer",
         [&](RecordingInput& in) { return in.DebugGetInteger("q", "h", &number, false, 0, nullptr, 100, 1, nullptr); },
         {"DebugGetInteger: user selection: 26 (0x1A)."}},
        {"wide text",
         [&](RecordingInput& in) { return in.DebugGetString(u"q", u"h", &text, 0, nullptr, nullptr); },
         {"Debug mode DebugGetString: user selection: typed."}},
        {"narrow text",
         [&](RecordingInput& in) { return in.DebugGetString("q", "h", &text, 0, nullptr, nullptr); },
         {"Debug mode CUserInput::DebugGetString: user selection: typed."}},
        {"information",
         [&](RecordingInput& in) { return in.DebugDisplayInfoToUser("q", 0, true, nullptr, "OK", nullptr); },
         {}},
    };
  }
};

// Outside a debug run the question returns 0 by itself. The operator is set to fail, so a call
// that did reach it would show in the code as well as in the recorded calls.
TEST_F(DebugQuestionTest, ComplianceRunAsksNothingLogsNothingAndLeavesTheVariables) {
  CAppState::SetRunType(RUN_TYPE_COMPLIANCE);
  for (const DebugCase& c : Cases()) {
    // Outside debug runs DebugGetInteger still checks the value against its bounds and can change
    // it or throw; the clamp test covers that.
    if (std::string(c.name).find("integer") != std::string::npos) continue;  // checks its value instead
    SCOPED_TRACE(c.name);
    RecordingInput in;
    in.result = static_cast<RETURN_CODE>(0x80005001u);
    EXPECT_EQ(c.ask(in), 0);
    EXPECT_TRUE(in.calls.empty());
  }
  EXPECT_TRUE(logger->Lines().empty());
  EXPECT_EQ(index, 99u);
  // The case "aborted inside the list" would have set this to false had its question been asked.
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(selections, nullptr);
  EXPECT_FALSE(answer);
  EXPECT_EQ(text, u"before");
}

// Goes through the same cases with the question really asked. The log must hold exactly the lines
// of the case, all with TEST_STATUS_INFO; the information question expects none.
TEST_F(DebugQuestionTest, DebugRunAsksAndLogsTheAnswerAtDiagnosticLevel) {
  CAppState::SetRunType(RUN_TYPE_DEBUG);
  for (const DebugCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Clears the lines of the previous case, since the comparison below covers the whole log.
    logger->Forget();
    RecordingInput in;
    in.result = static_cast<RETURN_CODE>(0x80005001u);
    EXPECT_EQ(c.ask(in), in.result);  // whatever the question returned, the answer is logged
    EXPECT_EQ(in.calls.size(), 1u);
    EXPECT_EQ(logger->Texts(), c.lines);
    for (const input_test::Line& line : logger->Lines()) EXPECT_EQ(line.status, TEST_STATUS_INFO);
  }
  // Diagnostic lines are dropped below verbosity 5.
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_VERBOSE);
  logger->Forget();
  RecordingInput in;
  // The first case is the wide selection, which logged a line in the loop above, so an empty log
  // here comes from the lower verbosity. The temporary vector lives until the end of the
  // statement, which covers the call.
  Cases().front().ask(in);
  EXPECT_TRUE(logger->Lines().empty());
}

// The application state loses its logger while the fixture's object lives on and can still be
// checked for lines. A single operator is enough here because only the number of calls matters,
// not the presets carried over between cases.
TEST_F(DebugQuestionTest, DebugRunWithoutLoggerStillAsks) {
  CAppState::SetRunType(RUN_TYPE_DEBUG);
  CAppState::Log(nullptr);
  RecordingInput in;
  for (const DebugCase& c : Cases()) c.ask(in);
  EXPECT_EQ(in.calls.size(), Cases().size());
  EXPECT_TRUE(logger->Lines().empty());
}

struct ClampCase {
  const char* name;
  uint32_t value;
  bool hexadecimal;
  // The value expected in the caller's variable afterwards, also when an exception was thrown.
  uint32_t clamped;
  const char* message;  // null: no exception, result 0
};

// In a compliance run the value is checked against the bounds 1 to 10 without a dialog. The bounds
// are inclusive: 10 and 1 pass unchanged with result 0, while 11 is set to 10 and 0 to 1, and then
// an exception reports it. With the hexadecimal flag the message writes the numbers in hex, so the
// maximum 10 appears as 0xA.
TEST_F(UserInputTest, DebugGetIntegerOutsideDebugRunsClampsAndThrows) {
  CAppState::SetRunType(RUN_TYPE_COMPLIANCE);
  const std::string tail = "\n\nThis is almost certainly an error in the test.  Contact the test developer for more information.";
  const ClampCase cases[] = {
      {"upper bound", 10, false, 10, nullptr},
      {"lower bound", 1, false, 1, nullptr},
      {"above", 11, false, 10,
       "The input value for a debug-mode only dialog is greater than the maximum allowed value.  The input value is "
       "set to the max value:\n    MIN: 1, MAX: 10, input value: 11."},
      {"below", 0, false, 1,
       "The input value for a debug-mode only dialog is smaller than the minimum allowed value.  The input value is "
       "set to the min value:\n    MIN: 1, MAX: 10, input value: 0."},
      {"above in hex", 0x20, true, 10,
       "The input value for a debug-mode only dialog is greater than the maximum allowed value.  The input value is "
       "set to the max value:\n    MIN: 0x1, MAX: 0xA, input value: 0x20."},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both forms must clamp alike and give the same message, so each case runs once with wide and
    // once with narrow texts, starting from a fresh value.
    for (bool narrow : {false, true}) {
      RecordingInput in;
      uint32_t value = c.value;
      // Captures `value` by reference, so the clamped number can be read after the call has
      // thrown.
      const auto ask = [&] {
        return narrow ? in.DebugGetInteger("q", "h", &value, c.hexadecimal, 0, nullptr, 10, 1, nullptr)
                      : in.DebugGetInteger(u"q", u"h", &value, c.hexadecimal, 0, nullptr, 10, 1, nullptr);
      };
      if (c.message == nullptr) {
        EXPECT_EQ(ask(), 0);
      } else {
        try {
          ask();
          // Records a failure without throwing, so it does not end up in the catch block below.
          ADD_FAILURE() << "no exception";
        } catch (const KXRunTimeException& error) {
          EXPECT_EQ(std::string(error.what()), c.message + tail);
        }
      }
      // Reached on both paths: the variable must already be corrected when the exception leaves
      // the call.
      EXPECT_EQ(value, c.clamped);
      EXPECT_TRUE(in.calls.empty());  // never shown
    }
  }
  RecordingInput in;
  // With no variable there is nothing to clamp; this is reported as an error code, not as an
  // exception.
  EXPECT_EQ(in.DebugGetInteger(u"q", u"h", nullptr, false, 0, nullptr, 10, 1, nullptr),
            static_cast<RETURN_CODE>(0x80008008u));
  EXPECT_TRUE(logger->Lines().empty());
}

// ---- the run's vendor info file ----

class SelectAndLogVifTest : public StateFixture {
 protected:
  // Writes product.xml into a new temporary folder and remembers the folder for TearDown. The
  // unnamed stream closes at the end of its statement, so the content is on disk before the path
  // is returned. Call it once per test: a second call would overwrite `source` and leave the first
  // folder behind.
  std::filesystem::path MakeVif(const std::string& content) {
    source = input_test::UniqueTempDir("vif");
    const auto path = source / "product.xml";
    std::ofstream(path) << content;
    return path;
  }
  // `source` is empty in tests that did not call MakeVif, and then there is no folder to remove.
  // The base class is torn down last.
  void TearDown() override {
    if (!source.empty()) std::filesystem::remove_all(source);
    StateFixture::TearDown();
  }
  std::filesystem::path source;
};

// StartSuiteReport() is deliberately not called: without a report the result is false before the
// picker is reached.
TEST_F(SelectAndLogVifTest, WithoutSuiteReportNothingIsAsked) {
  RecordingInput in;
  EXPECT_FALSE(in.SelectAndLogVIF(u"p", u"t", false, nullptr));
  EXPECT_TRUE(in.calls.empty());
}

// Follows a picked file through to the report: it is copied under its own name into the log
// folder, and the report then names the copy, not the file that was picked.
TEST_F(SelectAndLogVifTest, ChosenFileIsCopiedIntoTheRunFolder) {
  StartSuiteReport();
  RecordingInput in;
  in.pickedPath = MakeVif("<vif/>").string();
  EXPECT_TRUE(in.SelectAndLogVIF(u"Select a Vendor Info File for the qualifying product under test",
                                 u"Choose VIF for test suite", false, nullptr));
  ASSERT_EQ(in.calls.size(), 1u);
  EXPECT_EQ(in.calls[0].texts, (std::vector<Text>{u"Select a Vendor Info File for the qualifying product under test",
                                                  u"Choose VIF for test suite", std::nullopt}));
  // The null question means there is nothing to ask before the picker opens, so askFirst is false.
  EXPECT_EQ(in.askedFirst, std::vector<bool>{false});
  const std::filesystem::path copy = std::filesystem::path(suite->GetLogDirectoryName().c_str()) / "product.xml";
  EXPECT_EQ(std::string(suite->VifFileName().c_str()), copy.string());
  std::ifstream in2(copy);
  std::string content;
  std::getline(in2, content);
  EXPECT_EQ(content, "<vif/>");
}

// Two ways to end without a file: a cancelled picker is a normal false, while an accepted path
// that cannot be copied throws. In both cases the report's file name stays empty.
TEST_F(SelectAndLogVifTest, CancelledPickerGivesFalseAndAFailedCopyThrows) {
  StartSuiteReport();
  RecordingInput in;
  in.pickAccepted = false;
  EXPECT_FALSE(in.SelectAndLogVIF(u"p", u"t", false, nullptr));
  in.pickAccepted = true;
  // No file is created under this name, so the copy has no source to read.
  in.pickedPath = (input_test::UniqueTempDir("none") / "missing.xml").string();
  EXPECT_THROW(in.SelectAndLogVIF(u"p", u"t", false, nullptr), KXRunTimeException);
  EXPECT_TRUE(suite->VifFileName().empty());
}

// A question text turns askFirst on. The accepted answer with an untouched path means "keep the
// earlier file", which gives false while the report has none and true once it names one.
TEST_F(SelectAndLogVifTest, KeepingTheEarlierFileNeedsOne) {
  StartSuiteReport();
  RecordingInput in;  // "Yes" to the ask-first question: the path stays as it was (empty)
  EXPECT_FALSE(in.SelectAndLogVIF(u"p", u"t", false, u"any"));
  EXPECT_EQ(in.askedFirst, std::vector<bool>{true});
  // The test creates no file at this path; the call still succeeds and leaves the name as it is,
  // so keeping the earlier file does not copy it again.
  suite->VifFileName("/earlier/copy.xml");
  EXPECT_TRUE(in.SelectAndLogVIF(u"p", u"t", false, u"any"));
  EXPECT_EQ(std::string(suite->VifFileName().c_str()), "/earlier/copy.xml");
}

}  // namespace
