// Calls by name: argument marshalling of every type, by value and by
// reference, from literals and variables, with 0 to 20 arguments; lookup
// failures; exceptions that escape a test; the argument bound.
#include "engine_fixture.h"

#include <cinttypes>
#include <cstdlib>
#include <optional>
#include <tuple>

namespace enginetest {
namespace {

enum class Source { Literal, Variable, Reference };

struct TypeCase {
  const char* type;
  // The literal text of argument i and the value the callee reads for it.
  std::string (*literal)(int i);
  uint64_t (*expected)(int i);
};

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%" PRIX64, value);
  return text;
}

// The first value of each type is the one that must not be sign-extended.
const TypeCase kTypes[] = {
    {"PVOID", [](int i) { return Hex(0x7F0000001000u + i); }, [](int i) { return uint64_t{0x7F0000001000u} + i; }},
    {"BOOL", [](int i) { return std::string(i % 2 ? "true" : "0"); }, [](int i) { return uint64_t(i % 2); }},
    {"BYTE", [](int i) { return Hex(0xFE - i); }, [](int i) { return uint64_t(0xFE - i); }},
    {"SHORT", [](int i) { return Hex(0xFFFE - i); }, [](int i) { return uint64_t(0xFFFE - i); }},
    {"LONG", [](int i) { return Hex(0xFFFFFFFEu - i); }, [](int i) { return uint64_t(0xFFFFFFFEu - i); }},
    {"LONGLONG", [](int i) { return Hex(0x8000000000000001u + i); },
     [](int i) { return uint64_t{0x8000000000000001u} + i; }},
};

using MarshalCase = std::tuple<int /*type index*/, Source, int /*argument count*/>;

class MarshallingTest : public EngineTest, public testing::WithParamInterface<MarshalCase> {};

TEST_P(MarshallingTest, ArgumentsArriveAsGiven) {
  const auto [typeIndex, source, count] = GetParam();
  const TypeCase& type = kTypes[typeIndex];

  std::vector<CNodeInfo> parameters;
  std::vector<uint64_t> expected;
  for (int i = 0; i < count; ++i) {
    const std::string variable = "v" + std::to_string(i);
    const std::string literal = type.literal(i);
    if (source == Source::Literal) {
      parameters.push_back(Param(type.type, literal.c_str(), "byVal"));
    } else {
      AddLocal(variable.c_str(), type.type, literal.c_str());
      parameters.push_back(Param(type.type, variable.c_str(), source == Source::Variable ? "byVal" : "byRef"));
    }
  }
  for (int i = 0; i < count; ++i) {
    if (source == Source::Reference) {
      // A reference is the address of the variable's own value.
      expected.push_back(reinterpret_cast<uintptr_t>(
          CVariableList::GetVariable(W("v" + std::to_string(i))).ValueAddress()));
    } else {
      expected.push_back(type.expected(i));
    }
  }

  // References arrive in pointer parameters; values in parameters of their type.
  const std::string function = count == 0 ? "Fix_NoArgs"
                                          : std::string("Fix_") + (source == Source::Reference ? "PVOID" : type.type) +
                                                "_" + std::to_string(count);
  std::unique_ptr<CFunctionNodeInfo> node(Function(function.c_str(), std::move(parameters)));
  CDLLWrapper module(kFixtureModule);
  ASSERT_TRUE(module.IsValid()) << module.GetDiagnostic().c_str();

  EXPECT_EQ(node->Call(module.GetModule(), W(function)), TEST_STATUS_SUCCESS) << TakeOutput();
  const auto calls = m_Fixture.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, function);
  ASSERT_EQ(calls[0].argCount, static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(calls[0].args[i], expected[i]) << "argument " << i;
  EXPECT_EQ(node->Result(), TEST_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(TypesSourcesCounts, MarshallingTest,
                         testing::Combine(testing::Range(0, 6),
                                          testing::Values(Source::Literal, Source::Variable, Source::Reference),
                                          testing::Values(0, 1, 6, 7, 20)));

// A function whose parameters mix every type keeps each in its place.
TEST_F(EngineTest, MixedTypesKeepTheirPlaces) {
  AddLocal("word", "SHORT", "0xFFFE");
  std::unique_ptr<CFunctionNodeInfo> node(Function(
      "Fix_Mixed", {Param("PVOID", "0x1234"), Param("BOOL", "TRUE"), Param("BYTE", "300"), Param("SHORT", "word"),
                    Param("LONG", "-2"), Param("LONGLONG", "-1")}));
  EXPECT_EQ(node->StackBufferSize(), 8u);  // PVOID and LONGLONG by value take two slots
  CDLLWrapper module(kFixtureModule);
  node->Call(module.GetModule(), u"Fix_Mixed");
  const auto calls = m_Fixture.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const uint64_t expected[] = {0x1234, 1, 44, 0xFFFE, 0xFFFFFFFE, 0xFFFFFFFFFFFFFFFFu};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(calls[0].args[i], expected[i]) << "argument " << i;
}

// A reference lets the test write the variable; later calls see the value.
TEST_F(EngineTest, ByReferenceWritesReachTheVariable) {
  AddLocal("counter", "LONG", "7");
  std::unique_ptr<CFunctionNodeInfo> node(
      Function("Fix_SetLongRef", {Param("LONG", "counter", "byRef"), Param("LONG", "0xFFFFFFFE")}));
  CDLLWrapper module(kFixtureModule);
  EXPECT_EQ(node->Call(module.GetModule(), u"Fix_SetLongRef"), TEST_STATUS_SUCCESS);
  EXPECT_EQ(CVariableList::GetLong(u"counter"), 0xFFFFFFFEu);
  const auto calls = m_Fixture.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[1], 7u);  // the value found through the reference before the write
}

// "passed" other than exactly "byVal" passes a reference.
TEST_F(EngineTest, PassedInAnotherCaseIsAReference) {
  AddLocal("value", "LONG", "5");
  std::unique_ptr<CFunctionNodeInfo> node(Function("Fix_PVOID_1", {Param("LONG", "value", "byval")}));
  CDLLWrapper module(kFixtureModule);
  node->Call(module.GetModule(), u"Fix_PVOID_1");
  EXPECT_EQ(m_Fixture.FirstArgs("Fix_PVOID_1"),
            std::vector<uint64_t>{reinterpret_cast<uintptr_t>(CVariableList::GetVariable(u"value").ValueAddress())});
}

// A type the engine does not know writes nothing: its argument is 0, by
// value or by reference, and the arguments around it keep their places.
TEST_F(EngineTest, AParameterOfAnUnknownTypeArrivesAsZero) {
  AddLocal("value", "LONGLONG", "5");
  std::unique_ptr<CFunctionNodeInfo> node(Function(
      "Fix_LONGLONG_6", {Param("LONGLONG", "1"), Param("PUCHAR", "value", "byRef"), Param("long", "0x7777"),
                         Param("", "value"), Param("LONGLONG", "value"), Param("LONGLONG", "-1")}));
  CDLLWrapper module(kFixtureModule);
  EXPECT_EQ(node->Call(module.GetModule(), u"Fix_LONGLONG_6"), TEST_STATUS_SUCCESS) << TakeOutput();
  const auto calls = m_Fixture.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].argCount, 6u);
  const uint64_t expected[] = {1, 0, 0, 0, 5, 0xFFFFFFFFFFFFFFFFu};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(calls[0].args[i], expected[i]) << "argument " << i;
}

class ExportNotFoundTest : public EngineTest, public testing::WithParamInterface<bool> {};

// Both in a normal run and while only validating, the node shows the abort
// as its result: a call that was never made is not a pass.
TEST_P(ExportNotFoundTest, AbortsAndSaysSo) {
  CAppState::SetOnlyValidate(GetParam());
  AddLocal("present", "LONG", "1");
  std::unique_ptr<CFunctionNodeInfo> node(Function("Fix_Missing", {Param("LONG", "present")}));
  CDLLWrapper module(kFixtureModule);
  EXPECT_EQ(node->Call(module.GetModule(), u"Fix_Missing"), TEST_STATUS_ABORT);
  EXPECT_NE(TakeOutput().find("Cannot find function:  Fix_Missing"), std::string::npos);
  EXPECT_TRUE(node->CanDisplayResult());
  EXPECT_EQ(node->Result(), TEST_STATUS_ABORT);
  EXPECT_FALSE(node->IsExecuting());
  EXPECT_TRUE(m_Fixture.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(NormalAndValidateOnly, ExportNotFoundTest, testing::Bool());

// Through a loaded module the node looks its export up once per load and
// name: every call still reaches the function the name and the current load
// give, also after the node is asked for another name or the module is
// released and loaded again (a kept address of the old load would be stale).
TEST_F(EngineTest, KeptExportsFollowTheNameAndTheLoad) {
  std::unique_ptr<CFunctionNodeInfo> node(Function("Fix_NoArgs"));
  auto module = std::make_unique<CDLLWrapper>(kFixtureModule);
  ASSERT_TRUE(module->IsValid());
  EXPECT_EQ(node->Call(*module, u"Fix_NoArgs"), TEST_STATUS_SUCCESS);
  EXPECT_EQ(node->Call(*module, u"Fix_NoArgs"), TEST_STATUS_SUCCESS);
  EXPECT_EQ(node->Call(*module, u"Fix_ThrowKX"), TEST_STATUS_ERROR | TEST_STATUS_ABORT);
  EXPECT_EQ(node->Call(*module, u"Fix_Missing"), TEST_STATUS_ABORT);
  module.reset();
  module = std::make_unique<CDLLWrapper>(kFixtureModule);
  EXPECT_EQ(node->Call(*module, u"Fix_NoArgs"), TEST_STATUS_SUCCESS);
  std::vector<std::string> names;
  for (const auto& call : m_Fixture.Calls()) names.push_back(call.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Fix_NoArgs", "Fix_NoArgs", "Fix_ThrowKX", "Fix_NoArgs"}));

  const CDLLWrapper notLoaded(u"NoSuchModule.dll");
  EXPECT_EQ(node->Call(notLoaded, u"Fix_NoArgs"), TEST_STATUS_ABORT);
}

// A missing module handle never searches the whole process for the name.
TEST_F(EngineTest, NoModuleFindsNothing) {
  std::unique_ptr<CFunctionNodeInfo> node(Function("malloc"));
  EXPECT_EQ(node->Call(nullptr, u"malloc"), TEST_STATUS_ABORT);
}

// A suite naming a function of the C library gets the missing-export verdict
// and the run goes on: nothing of the C library is ever called.
TEST_F(EngineTest, FunctionsOfTheCLibraryAreMissingExports) {
  CCallTree runner;
  SuiteBuilder(runner)
      .Root()
      .Add(2, new CGroupNodeInfo(Attrs({{"name", "main"}})), "main")
      .Add(3, Function("system", {Param("PVOID", "0", "byVal")}))
      .Add(3, Function("abort"))
      .Add(3, Function("exit", {Param("LONG", "0", "byVal")}))
      .Add(3, Function("printf", {Param("PVOID", "0", "byVal")}))
      .Add(3, Function("Fix_NoArgs"))
      .Finish();
  Run(runner);
  const std::string output = TakeOutput();
  for (const char* name : {"system", "abort", "exit", "printf"}) {
    EXPECT_NE(output.find(std::string("Cannot find function:  ") + name), std::string::npos) << name;
  }
  EXPECT_EQ(m_Fixture.Names(), std::vector<std::string>{"Fix_NoArgs"});
}

struct ThrowCase {
  const char* function;
  std::vector<const char*> params;
  TEST_STATUS status;
  const char* line;
};

class EscapingExceptionTest : public EngineTest, public testing::WithParamInterface<ThrowCase> {};

TEST_P(EscapingExceptionTest, BecomesTheStatusAndALine) {
  const ThrowCase& c = GetParam();
  std::vector<CNodeInfo> parameters;
  for (const char* value : c.params) parameters.push_back(Param("LONG", value));
  std::unique_ptr<CFunctionNodeInfo> node(Function(c.function, std::move(parameters)));
  CDLLWrapper module(kFixtureModule);
  EXPECT_EQ(node->Call(module.GetModule(), W(c.function)), c.status);
  EXPECT_NE(TakeOutput().find(c.line), std::string::npos) << c.line;
  EXPECT_FALSE(node->IsExecuting());
  EXPECT_FALSE(CAppState::FunctionIsExecuting());
}

INSTANTIATE_TEST_SUITE_P(
    Throws, EscapingExceptionTest,
    testing::Values(
        // Thrown by the test itself while its arguments were passed.
        ThrowCase{"Fix_ThrowKXWithArg", {"1"}, 0x40000000u, "Function exited unexpectedly:  fixture failure"},
        // Without parameters the call has no guard of its own.
        ThrowCase{"Fix_ThrowKX", {}, 0x60000000u, "KX Test Suite Exception caught: fixture failure."},
        ThrowCase{"Fix_ThrowStd", {"1"}, 0x60000000u, "std::exception caught: fixture standard failure."},
        // The platform's COM error is caught as such, though it is a standard exception too.
        ThrowCase{"Fix_ThrowCom", {"1"}, 0x60000000u, "COM exception caught: fixture document failure."},
        ThrowCase{"Fix_ThrowCom", {"0"}, 0x60000000u, "COM exception caught: Error Code 0x80041002."},
        // Thrown while the arguments are prepared: the function is not called.
        ThrowCase{"Fix_LONG_1", {"no_such_variable"}, 0x60000000u, "KX Test Suite Exception caught: "}));

// Both lines stand out: bold red on cyan for a missing function, on yellow
// for one that left with an exception while no logger was there.
TEST_F(EngineTest, MissingAndExitedFunctionLinesAreHighlighted) {
  const auto formatOf = [&](const std::string& text) -> std::optional<CHARFORMAT2A> {
    std::unique_ptr<COutputItemTable> items = m_Output.GetText();
    if (!items) return std::nullopt;
    for (const COutputItem& item : *items) {
      if (item.HasText() && N(*item.m_pText).find(text) != std::string::npos) return item.m_Format.m_Format;
    }
    return std::nullopt;
  };
  CDLLWrapper module(kFixtureModule);
  struct Case {
    const char* function;
    std::vector<CNodeInfo> parameters;
    const char* line;
    COLORREF backColor;
  };
  const Case cases[] = {{"Fix_Missing", {}, "Cannot find function:  Fix_Missing", 0xFFFF00u},
                        {"Fix_ThrowKXWithArg", {Param("LONG", "1")}, "Function exited unexpectedly:  fixture failure",
                         0x00FFFFu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    std::unique_ptr<CFunctionNodeInfo> node(Function(c.function, c.parameters));
    node->Call(module.GetModule(), W(c.function));
    const std::optional<CHARFORMAT2A> format = formatOf(c.line);
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->crTextColor, 0x0000FFu);
    EXPECT_EQ(format->crBackColor, c.backColor);
    EXPECT_EQ(format->wWeight, 700u);
    EXPECT_NE(format->dwEffects & CFE_BOLD, 0u);
  }
}

TEST_F(EngineTest, ExceptionLineNamesTheFunction) {
  std::unique_ptr<CFunctionNodeInfo> node(Function("Fix_ThrowKX"));
  CDLLWrapper module(kFixtureModule);
  node->Call(module.GetModule(), u"Fix_ThrowKX");
  EXPECT_NE(TakeOutput().find("Test suite function 'Fix_ThrowKX' has aborted unexpectedly."), std::string::npos);
}

TEST_F(EngineTest, ReferenceToADefineIsRefusedBeforeTheCall) {
  AddDefine("constant", "LONG", "3");
  std::unique_ptr<CFunctionNodeInfo> node(Function("Fix_PVOID_1", {Param("LONG", "constant", "byRef")}));
  CDLLWrapper module(kFixtureModule);
  EXPECT_EQ(node->Call(module.GetModule(), u"Fix_PVOID_1"), 0x60000000u);
  EXPECT_NE(TakeOutput().find("Can't take a reference to a DEFINE variable: constant"), std::string::npos);
  EXPECT_TRUE(m_Fixture.Calls().empty());
}

// 21 arguments cannot be passed: the test is not called and does not pass.
TEST_F(EngineTest, TooManyArgumentsIsNotAPass) {
  std::vector<CNodeInfo> parameters;
  for (int i = 0; i < 21; ++i) parameters.push_back(Param("LONG", "1"));
  std::unique_ptr<CFunctionNodeInfo> node(Function("Fix_LONG_20", std::move(parameters)));
  CDLLWrapper module(kFixtureModule);
  const TEST_STATUS status = node->Call(module.GetModule(), u"Fix_LONG_20");
  EXPECT_FALSE(TestStatusPassed(status));
  EXPECT_TRUE(m_Fixture.Calls().empty());
  const auto boxes = m_Window->Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "DoCall - program needs to be able to handle more parameters!");
  EXPECT_EQ(boxes[0].text, "Error");
}

// In a validate-only run only functions with a reference are called, and
// only outside a Debug run.
TEST_F(EngineTest, ValidateOnlyCallsOnlyFunctionsWithAReference) {
  CAppState::SetOnlyValidate(true);
  AddLocal("target", "LONG", "0");
  CDLLWrapper module(kFixtureModule);
  std::unique_ptr<CFunctionNodeInfo> byValue(Function("Fix_LONG_1", {Param("LONG", "4")}));
  std::unique_ptr<CFunctionNodeInfo> byReference(
      Function("Fix_SetLongRef", {Param("LONG", "target", "byRef"), Param("LONG", "9")}));

  EXPECT_EQ(byValue->Call(module.GetModule(), u"Fix_LONG_1"), TEST_STATUS_SUCCESS) << TakeOutput();
  EXPECT_EQ(byReference->Call(module.GetModule(), u"Fix_SetLongRef"), TEST_STATUS_SUCCESS);
  EXPECT_EQ(m_Fixture.Names(), std::vector<std::string>{"Fix_SetLongRef"});

  m_Fixture.Reset();
  CAppState::SetRunType(RUN_TYPE_DEBUG);
  byReference->Call(module.GetModule(), u"Fix_SetLongRef");
  EXPECT_TRUE(m_Fixture.Calls().empty());
}

TEST_F(EngineTest, LabelShowsWhileRunningAndClearsAfter) {
  struct Seen {
    std::u16string name;
  } seen;
  m_Fixture.SetHook([](const char*, void* user) {
    static_cast<Seen*>(user)->name = CUIUpdate::GetUIUpdate()->GetTestSuiteName();
  }, &seen);
  std::unique_ptr<CFunctionNodeInfo> node(Function("Fix_NoArgs"));
  CDLLWrapper module(kFixtureModule);
  node->Call(module.GetModule(), u"Fix_NoArgs");
  EXPECT_EQ(seen.name, u"Running:  Fix_NoArgs");
  EXPECT_EQ(CUIUpdate::GetUIUpdate()->GetTestSuiteName(), u"");
}

TEST_F(EngineTest, FunctionDiagnosticText) {
  std::unique_ptr<CFunctionNodeInfo> node(Function("Fix_NoArgs", {}, {{"label", "No args"}, {"type", "PassFailTest"}}));
  EXPECT_EQ(node->GetDiagnosticString(), u" PassFailTest Function:  Fix_NoArgs (No args)\n");
  node->AddCondition(Comparison("eq", "1", "1"));
  EXPECT_EQ(node->GetDiagnosticString(), u" PassFailTest Function:  Fix_NoArgs (No args)\n");  // kept
  EXPECT_EQ(node->GetDiagnosticString(true), u" PassFailTest Function:  Fix_NoArgs (No args)\n    Has Condition\n");
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

// What the test before logged is not the result of a test without parameters.
TEST_F(EngineTest, TestWithoutParametersStartsFromACleanStatus) {
  auto* logger = new CDummyTULog;
  CAppState::Log(logger);
  logger->DoWrite(TEST_STATUS_ABORT, KX_VERBOSITY_QUIET, nullptr, "the test before aborted");
  logger->InitTest();
  std::unique_ptr<CFunctionNodeInfo> node(Function("Fix_NoArgs"));
  CDLLWrapper module(kFixtureModule);
  EXPECT_TRUE(TestStatusPassed(node->Call(module.GetModule(), u"Fix_NoArgs")));
}

// The diagnostic lines of a call (the function's and each parameter's) reach
// the output window exactly when the verbosity lets the engine's level
// through; they are not made otherwise.
struct DiagnosticCase {
  const char* verbosity;  // KX_VERBOSITY_LEVEL, null for unset
  bool shown;
};

class DiagnosticLinesTest : public EngineTest, public testing::WithParamInterface<DiagnosticCase> {
 protected:
  void TearDown() override {
    ::unsetenv("KX_VERBOSITY_LEVEL");
    COutputBuffer::ResetVerboseGateForTesting();
    EngineTest::TearDown();
  }
};

TEST_P(DiagnosticLinesTest, FollowTheVerbosity) {
  COutputBuffer::ResetVerboseGateForTesting();
  if (GetParam().verbosity != nullptr) {
    ::setenv("KX_VERBOSITY_LEVEL", GetParam().verbosity, 1);
    COutputBuffer gate;  // reads the level
  }
  std::unique_ptr<CFunctionNodeInfo> node(Function("Fix_LONG_1", {Param("LONG", "7", "byVal", "count")}));
  CDLLWrapper module(kFixtureModule);
  EXPECT_EQ(node->Call(module.GetModule(), u"Fix_LONG_1"), TEST_STATUS_SUCCESS);
  const std::string output = TakeOutput();
  EXPECT_EQ(output.find(" Function:  Fix_LONG_1") != std::string::npos, GetParam().shown) << output;
  EXPECT_EQ(output.find("  count (LONG,byVal) = \"7\"") != std::string::npos, GetParam().shown) << output;
}

INSTANTIATE_TEST_SUITE_P(Levels, DiagnosticLinesTest,
                         testing::Values(DiagnosticCase{"5", true}, DiagnosticCase{"9", true},
                                         DiagnosticCase{"4", false}, DiagnosticCase{nullptr, false}));

// Making a variable parameter's line checks that the variable exists: with
// the lines hidden, a missing variable still ends the call with that error.
TEST_F(EngineTest, AMissingVariableEndsTheCallWhileDiagnosticsAreHidden) {
  COutputBuffer::ResetVerboseGateForTesting();
  std::unique_ptr<CFunctionNodeInfo> node(Function("Fix_LONG_1", {Param("LONG", "$nothere")}));
  CDLLWrapper module(kFixtureModule);
  const TEST_STATUS status = node->Call(module.GetModule(), u"Fix_LONG_1");
  EXPECT_NE(status & TEST_STATUS_ABORT, 0u);
  EXPECT_NE(TakeOutput().find("Variable does not exist:  $nothere"), std::string::npos);
  EXPECT_TRUE(m_Fixture.Calls().empty());  // never called
}

}  // namespace
}  // namespace enginetest
