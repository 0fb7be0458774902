// Shared set-up of the engine tests: private folders for reports, settings
// and the single-run lock; a scripted main window that records what the
// engine posts and answers its message boxes; an output buffer the tests
// read back; the fixture module's record; and helpers that build suites in
// code.
#pragma once

#include "fixture_module.h"

#include <planreader/engine/CallTree.h>
#include <planreader/engine/DLLWrapper.h>
#include <planreader/engine/EngineMessages.h>
#include <planreader/engine/NodeInfo.h>
#include <planreader/engine/RunConfig.h>
#include <planreader/engine/SuiteTree.h>
#include <planreader/engine/OutputPane.h>
#include <planreader/reader/ParseTree.h>
#include <planreader/reader/Variables.h>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <platform/utf.h>
#include <promptkit/message_handler.h>

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace enginetest {

inline std::u16string W(std::string_view text) { return kx::platform::Utf8ToUtf16(text); }
inline std::string N(std::u16string_view text) { return kx::platform::Utf16ToUtf8(text); }

inline const char16_t* kFixtureModule = u"KxFixtureModule.dll";

// A message box as the engine asked for it.
struct BoxSeen {
  std::string text;
  std::string title;
  EMessageBoxIcon icon;
  EMessageBoxButtons buttons;
};

struct PostSeen {
  uint32_t message;
  uint64_t wParam;
  int64_t lParam;
};

// The main window of a headless run: records every posted message and
// answers message boxes from a script (Ok / No when the script is empty), or
// holds them unanswered when told to.
class ScriptedWindow : public promptkit::IMessageSink {
 public:
  bool Post(uint32_t message, promptkit::MessageWParam wParam, promptkit::MessageLParam lParam) override;
  promptkit::MessageResult Send(uint32_t message, promptkit::MessageWParam wParam,
                                promptkit::MessageLParam lParam) override;

  void Answer(EMessageBoxAnswer answer);
  void HoldBoxes(bool hold);
  std::vector<BoxSeen> Boxes() const;
  std::vector<PostSeen> Posts(uint32_t message) const;
  size_t HeldCount() const;
  void ReleaseHeld(EMessageBoxAnswer answer);

 private:
  mutable std::mutex m_Lock;
  std::deque<EMessageBoxAnswer> m_Answers;
  bool m_Hold = false;
  std::vector<std::shared_ptr<CMessageBoxRequest>> m_Held;
  std::vector<BoxSeen> m_Boxes;
  std::vector<PostSeen> m_Posts;
};

// The fixture module's record, read through a handle of our own.
class FixtureRecord {
 public:
  FixtureRecord();
  ~FixtureRecord();
  void Reset() const;
  std::vector<fixture::FixtureCall> Calls() const;
  std::vector<std::string> Names() const;
  // The first argument of every call of `name`, in order.
  std::vector<uint64_t> FirstArgs(const std::string& name) const;
  void SetHook(fixture::CallHook hook, void* user) const;
  void* Handle() const { return m_Handle; }

 private:
  void* m_Handle = nullptr;
  fixture::ResetFn m_Reset = nullptr;
  fixture::CallCountFn m_Count = nullptr;
  fixture::GetCallFn m_Get = nullptr;
  fixture::SetHookFn m_SetHook = nullptr;
};

// ---- building suites in code ----

using Attr = std::pair<const char*, const char*>;
CNodeAttributes Attrs(std::initializer_list<Attr> attributes);
CNodeInfo Param(const char* type, const char* value, const char* passed = "byVal", const char* name = "");
CFunctionNodeInfo* Function(const char* name, std::vector<CNodeInfo> parameters = {},
                            std::initializer_list<Attr> extra = {});
// A condition "left <op> right" over literals or variable names.
CBoolTree* Comparison(const char* op, const char* left, const char* right);
CArithTree* Arith(const char* op, const char* left, const char* right);
CArithTree* Leaf(const char* text);
void AddLocal(const char* name, const char* type, const char* value);
void AddDefine(const char* name, const char* type, const char* value);

// Fills a runner the way the reader does: a root at level 1, then items at
// their levels; Finish sets every subtree's totals and ticks everything.
class SuiteBuilder {
 public:
  explicit SuiteBuilder(CCallTree& runner);
  SuiteBuilder& Root(std::initializer_list<Attr> attributes = {{"name", "Engine suite"}});
  SuiteBuilder& Add(int32_t level, CNodeInfo* node, const char* text = "item");
  SuiteBuilder& Init(CNodeInfo* node);
  SuiteBuilder& Exit(CNodeInfo* node);
  void Finish(bool tickAll = true);

 private:
  CCallTree& m_Runner;
};

// Sets the totals of every node from the tree's shape (as the reader counts).
void ComputeTotals(CSuiteTree& tree);

class EngineTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Everything written to the output window since the last call (UTF-8).
  std::string TakeOutput();
  // Runs the runner's suite on the fixture module with a fresh report.
  void Run(CCallTree& runner, ERunType runType = RUN_TYPE_COMPLIANCE);
  CTestSuiteLog* Report() { return m_Report.get(); }

  COutputBuffer m_Output;
  std::shared_ptr<ScriptedWindow> m_Window;
  FixtureRecord m_Fixture;
  std::unique_ptr<CTestSuiteLog> m_Report;
  std::string m_Collected;
};

}  // namespace enginetest
