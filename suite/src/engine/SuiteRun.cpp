// A suite run: start, init group, main sequence, exit group, report and
// result; the run's handling of exceptions and of an operator abort.
#include <planreader/engine/CallTree.h>

#include <planreader/engine/DLLWrapper.h>
#include <planreader/engine/EngineMessages.h>
#include <planreader/engine/OutputPane.h>
#include <planreader/engine/RunConfig.h>
#include <planreader/engine/RunReport.h>

#include <planreader/reader/Variables.h>

#include <benchcore/DebugConfig.h>
#include <benchcore/Logger.h>
#include <benchcore/SuiteSetup.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TestLog.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <benchcore/xml/ComError.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <platform/settings_store.h>

#include <ios>
#include <new>

#include "EngineText.h"
#include "RunState.h"

using kx::engine::Format;
using kx::engine::OnlyValidating;
using kx::engine::U16;
using kx::engine::U8;

namespace {

// Carries one suite run from reset to result: CallTree clears the state of the last run, loads the
// test library, checks the single-run guard, runs the init nodes, the main sequence and the exit
// nodes, and finishes in EndRun. A failed init skips the main sequence but not the exit nodes.
// Failures the report's entries may not show are gathered in m_RunFailed, which RunPassed combines
// with the report's own verdict. Exceptions from the phases become report lines, except an
// allocation failure, which is passed on after cleanup. Suite services must end before the module
// is released.
constexpr const char* kAnotherSuiteText =
    "\nAnother KX Test Suite is currently executing.\n\nOnly one Test Suite may run at one time.";
constexpr const char* kUserAbortText = "TEST SUITE ABORTED BY USER.\n";

// Marks the runner busy for the length of CallTree, on every way out.
class RunningMark {
 public:
  // Keeps a reference, so the flag must outlive the mark.
  explicit RunningMark(std::atomic<bool>& flag) : m_Flag(flag) { m_Flag = true; }
  ~RunningMark() { m_Flag = false; }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  std::atomic<bool>& m_Flag;
};

// Makes a runner the current run of this thread for the length of CallTree.
class CurrentRunMark {
 public:
  // The old slot value is saved before the body overwrites it, so a run started inside another one
  // gives the slot back to the outer runner when it ends.
  CurrentRunMark(CCallTree*& slot, CCallTree* runner) : m_Slot(slot), m_Previous(slot) { m_Slot = runner; }
  ~CurrentRunMark() { m_Slot = m_Previous; }
  CurrentRunMark(const CurrentRunMark&) = delete;
  CurrentRunMark& operator=(const CurrentRunMark&) = delete;

 private:
  CCallTree*& m_Slot;
  CCallTree* m_Previous;
};

// Without an output buffer the text is dropped.
void AddToOutput(const std::string& text, const CFormatInfo* format) {
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddItem(std::string_view(text), format);
}

// Without a logger this writes nothing, so callers that must not lose the line need another way to
// show it.
void LogAbortLine(const char* text, const CFormatInfo* format = nullptr) {
  if (KXLogger* logger = CAppState::Log()) {
    logger->DoWrite(TEST_STATUS_ABORT, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_ABORT), format, text);
  }
}

// Reads a DWORD of the product key; false when it cannot be read.
bool ReadProductDword(const char* name, uint32_t& value) {
  uint32_t type = 0;
  uint32_t data = 0;
  uint32_t size = sizeof(data);
  const uint32_t rc =
      kx::platform::SettingsStore::QueryValue(CRunConfig::ProductKeyPath(), name, &type, &data, &size);
  // Only a four-byte DWORD is accepted. On any failure value stays untouched, so callers must look
  // at the return value before using it.
  if (rc != kx::platform::kErrorSuccess || type != kx::platform::kRegDword || size != sizeof(data)) return false;
  value = data;
  return true;
}

// Ends what the suite start made (operator input and logger, whose
// destruction writes the suite summary) while the module that made them is
// still loaded.
void EndSuiteServices() { Common_EndTestSuite(); }

}  // namespace

// log may be null, in which case the run has no report and m_RunFailed alone decides the result.
// Throws CTestSuiteException when the library cannot be loaded; failures inside the phases are
// mostly reported instead of thrown.
void CCallTree::CallTree(ERunType runType, CTestSuiteLog* log) {
  RunningMark running(m_Running);
  CurrentRunMark current(t_RunningTree, this);
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  const CFormatInfo errorFormat = ErrorFormat();
  CExceptionSwitch::Reset();

  m_pTestSuiteLog = log;
  if (log != nullptr && CAppState::TestSuiteLog() != log) CAppState::TestSuiteLog(log);
  CAppState::SetRunType(runType);
  m_Tree.ResetNodeRunCounts();
  CAppState::ReportNamePart("");
  m_CurrentItem = m_Tree.GetRootItem();
  if (m_CurrentItem != nullptr && m_CurrentItem->Node() != nullptr) m_CurrentItem->Node()->AddOutputLoc();
  ui->UpdateUI(false, false);
  // A cancel left over from the previous run would stop this one at its first CancelSeen(), so the
  // flags, the event and the abort state are all cleared before anything runs.
  m_DoCancel = false;
  m_CancelMarked = false;
  m_CancelEvent.Reset();
  m_RunFailed = false;
  ResetMessageBoxWaits();
  ui->AbortFunction(false);
  ReadMachineSettings();
  // CallFunction and the abort handling choose their path by whether a logger is set, so one left
  // from an earlier run must not be taken for this run's.
  CAppState::Log(nullptr);

  m_pDLL = std::make_unique<CDLLWrapper>(m_DLLName, false);
  if (!m_pDLL->IsValid()) {
    if (log != nullptr) RunReport().AttemptDeleteTempFiles(*log);
    // Composed before ReleaseModule because it reads the error code and the diagnostic from
    // m_pDLL.
    const std::string text =
        Format("Unable to open test suite library: %s.  Error = %u - %s%s", U8(m_DLLName).c_str(),
               m_pDLL->GetErrorCode(), m_pDLL->GetDiagnostic().c_str(), U8(m_DLLLoadErrorText).c_str());
    ReleaseModule();
    throw CTestSuiteException(text);
  }

  // False means the guard refused the run. EndRun is still reached then, so that the report and
  // the operator get "did not execute".
  bool executed = true;
  const CLimitSingleExecute* guard = CLimitSingleExecute::GetSingleExecute();
  if (guard->IsAnotherInstanceRunning()) {
    if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddVerbose(kAnotherSuiteText, 0, AlertFormat());
    executed = false;
  } else if (const std::string problem = guard->Problem(); !problem.empty()) {
    // A guard planted by someone else is no other run: say what is wrong.
    if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) {
      buffer->AddVerbose(("\n" + problem + "\n").c_str(), 0, AlertFormat());
    }
    executed = false;
  } else {
    try {
      if (log != nullptr) RunReport().SetSuiteName(*log, U8(m_CurrentXMLFileName));
      RefreshConfigVariables();
      try {
        // When init answers SkipToExit, the && keeps the main sequence from being called and
        // control falls through to RunExitGroup. RunMainSequence returns false only when the tree
        // has no root.
        if (RunInitGroup() == RunPhaseResult::Continue && !RunMainSequence()) {
          // No suite tree: nothing to run and nothing to report.
          CLimitSingleExecute::FreeSingleExecute();
          EndSuiteServices();
          ReleaseModule();
          CAppState::FunctionIsExecuting(false);
          return;
        }
      } catch (const std::bad_alloc&) {
        // Handlers of the same try block do not see this rethrow; it goes to the outer bad_alloc
        // handler, which frees the guard and the module and skips the exit group.
        throw;
      } catch (const KXException& e) {
        ReportRunException(e.what(), &errorFormat);
      } catch (const KXComError& e) {
        // Before the standard exceptions, which the platform's COM error is one of.
        ReportRunException("COM Exception: " + e.MessageOrCode(), nullptr);
      } catch (const std::exception& e) {
        ReportRunException("TEST SUITE ABORTED UNEXPECTEDLY.\r\n", &errorFormat);
        ui->UpdateUI(true, false);
        ShowMessageDialog(u"Test suite aborted unexpectedly", u"Test Results", 2);
      } catch (...) {
        ReportRunException("TEST SUITE ABORTED UNEXPECTEDLY.\r\n", &errorFormat);
        ui->UpdateUI(true, false);
        ShowMessageDialog(u"Test suite aborted unexpectedly", u"Test Results", 2);
      }
      // Reached after a normal sequence, a failed init, an operator abort and a reported exception
      // alike, so the exit nodes get their turn in each case.
      RunExitGroup();
    } catch (const std::bad_alloc&) {
      // The exception leaves CallTree without passing EndRun, so its cleanup is done here,
      // services before module.
      CLimitSingleExecute::FreeSingleExecute();
      EndSuiteServices();
      ReleaseModule();
      throw;
    } catch (const KXException& e) {
      ReportRunException(std::string("TestSuiteException: ") + e.what(), nullptr);
    } catch (const KXComError& e) {
      ReportRunException("COM Exception: " + e.MessageOrCode(), nullptr);
    } catch (...) {
      ReportRunException("TEST SUITE EXITED UNEXPECTEDLY.", nullptr);
      ui->UpdateUI(true, false);
      ShowMessageDialog(u"Test suite aborted unexpectedly", u"Test Results", 2);
    }
  }
  // Given up before EndRun, so the guard is not held while the report is written and the result
  // shown.
  CLimitSingleExecute::FreeSingleExecute();
  EndRun(executed);
}

// Each setting that cannot be read keeps the value it already has.
void CCallTree::ReadMachineSettings() {
  uint32_t value = 0;
  if (ReadProductDword("KXLogVerbosity", value)) {
    // Only the low byte counts: a stored 0x105 gives level 5.
    CAppState::KXLogVerbosityLevel(static_cast<eKXLogVerbosity>(value & 0xFF));
  }
  // The debug switches are read afresh for every run, whatever else the
  // product key holds: a switch changed between two runs counts in the second.
  CAppState::DebugConfigMgr().RefreshDebugConfigSettings();
  if (ReadProductDword("KXMinimumDisplayUpdateTime", value)) CAppState::KXMinimumDisplayUpdateTime(value);
  if (ReadProductDword("KXDisplayFrameRate", value)) CAppState::KXDisplayFrameRate(value);
}

// Overwrites two configuration variables, where the suite defines them, with the state of this
// run. The list stays locked throughout because the variables are changed through pointers that
// FindConfig returns.
void CCallTree::RefreshConfigVariables() {
  auto lock = CVariableList::Lock();
  if (CVariable* debugMode = FindConfig(u"DEBUG_MODE")) {
    const ERunType runType = CAppState::GetRunType();
    // A debug run sets the variable to 1 and a compliance run to 0; under another run type it
    // keeps the suite's own value.
    if (runType == RUN_TYPE_DEBUG || runType == RUN_TYPE_COMPLIANCE) {
      debugMode->m_Type = eBOOL;
      debugMode->SetValue(runType == RUN_TYPE_DEBUG ? 1 : 0);
    }
  }
  if (CVariable* prompt = FindConfig(u"PROMPT_FOR_PARAMS")) {
    // Whether the prompt state may be changed depends on the suite defining this variable at all.
    // Prompt types other than 0 and 1 leave its value alone.
    CAppState::SupportsPromptStateChange(true);
    const int32_t type = CAppState::GetPromptType();
    if (type == 1 || type == 0) {
      prompt->m_Type = eBOOL;
      prompt->SetValue(type == 1 ? 1 : 0);
    }
  } else {
    CAppState::SupportsPromptStateChange(false);
  }
}

// Runs the nodes in order and stops at the first function whose status is not good, returning that
// function; null means none failed. A node that is not callable throws, after the nodes before it
// have already run.
CFunctionNodeInfo* CCallTree::CallGroupNodes(const std::vector<std::unique_ptr<CNodeInfo>>& nodes,
                                             const char* groupName) {
  // All counters are cleared before the first call, so nodes behind a failing one show zero and
  // not older counts.
  for (const auto& node : nodes) node->ResetRunCount();
  for (const auto& node : nodes) {
    if (!node->IsCallable()) {
      throw CTestSuiteException(std::string("Invalid node type for ") + groupName + ":  " + U8(node->GetType()));
    }
    CFunctionNodeInfo* function = node->AsFunction();
    if (function == nullptr) {
      // No status is examined for a callable that is not a function; only an exception from it can
      // stop the group.
      node->AsCallable()->Call();
      continue;
    }
    const TEST_STATUS status = CallFunction(function->AttributeRef(u"name"), function);
    if (!GoodStatus(status)) return function;
  }
  return nullptr;
}

// Needs a report: m_pTestSuiteLog is used unchecked. The entry still current is closed before the
// new one is added, and the caller closes the new one after writing to it.
void CCallTree::OpenUnexpectedFailureEntry(const char* title) {
  if (CTestLog* current = m_pTestSuiteLog->CurrentTestLog()) current->Close();
  CTestLog& entry = m_pTestSuiteLog->AddTestLog(title);
  entry.IsActualTest(false);
  RunReport().GenerateTempHeader(entry);
}

// Continue lets the main sequence start; SkipToExit goes straight to the exit group. The extra
// entry is opened before the abort line is logged and closed after it, so the line is written
// while that entry is current.
CCallTree::RunPhaseResult CCallTree::RunInitGroup() {
  if (CallGroupNodes(m_InitNodes, "InitGroup") == nullptr) return RunPhaseResult::Continue;
  if (m_pTestSuiteLog != nullptr) OpenUnexpectedFailureEntry("Unexpected Failure in Test Suite Initialization");
  LogAbortLine("Initialization failed.  Aborting test suite.");
  if (m_pTestSuiteLog != nullptr) m_pTestSuiteLog->CurrentTestLog()->Close();
  // The suite could not start: whatever the report's entries say, the run
  // did not pass.
  m_RunFailed = true;
  return RunPhaseResult::SkipToExit;
}

// Returns false only when there is no root item, which makes CallTree leave without a report. A
// cancelled sequence still returns true.
bool CCallTree::RunMainSequence() {
  // Catches a cancel that came during the init group; the loop below tests again before it runs a
  // group.
  if (CancelSeen()) HandleUserAbort();
  CSuiteTreeItem* item = GetRootItem();
  if (item == nullptr) {
    const CFormatInfo errorFormat = ErrorFormat();
    AddToOutput("Internal Error NULL root item.\r\n\r\n", &errorFormat);
    return false;
  }
  CNodeInfo* root = item->Node();
  if (root != nullptr) root->SetExecuting(true);
  kx::platform::SleepMs(0);
  while (item != nullptr && !CancelSeen()) {
    // Below the root stand only groups; the root itself is not run.
    if (CNodeInfo* node = item->Node()) {
      // CallGroup leaves the current item on the last one of the group's extent, so the
      // GetNextItem() below steps past the descendants that have already been handled.
      if (CGroupNodeInfo* group = node->AsGroup()) CallGroup(group);
    }
    item = GetNextItem();
    if (item == nullptr) {
      m_DoCancel = false;
      break;
    }
    if (CancelSeen()) {
      HandleUserAbort();
      break;
    }
  }
  if (root != nullptr) root->SetExecuting(false);
  return true;
}

void CCallTree::RunExitGroup() {
  CUIUpdate::GetUIUpdate()->UpdateUI(true, false);
  // The exit functions run without the pause, and so does every later run
  // of this runner: the pause is not given back.
  m_BetweenTestWaitPeriod = 0;
  const CFunctionNodeInfo* failed = CallGroupNodes(m_ExitNodes, "ExitGroup");
  if (failed == nullptr) return;
  m_RunFailed = true;
  // Without a logger or a report no entry is written, and m_RunFailed alone carries the failure.
  if (CAppState::Log() != nullptr && m_pTestSuiteLog != nullptr) {
    OpenUnexpectedFailureEntry("Unexpected Failure in Test Suite Exit");
    LogAbortLine(("Exit function failed: " + U8(failed->AttributeRef(u"name"))).c_str());
    CAppState::Log()->DumpSummaryCounts();
    m_pTestSuiteLog->CurrentTestLog()->Close();
  }
}

// The temporary files are deleted only once the report file exists. A stream failure is shown to
// the operator and fails the run; other exceptions pass to the caller.
void CCallTree::WriteReport() {
  if (m_pTestSuiteLog == nullptr) return;
  try {
    if (RunReport().CreateReportFile(*m_pTestSuiteLog)) RunReport().AttemptDeleteTempFiles(*m_pTestSuiteLog);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::ios_base::failure& e) {
    const std::string text = std::string("Couldn't create log file:  ") + e.what() + ".";
    const CFormatInfo errorFormat = ErrorFormat();
    AddToOutput(text + "\r\n", &errorFormat);
    CUIUpdate::GetUIUpdate()->UpdateUI(true, false);
    EngineMessageBox(U16(text), u"File Failure", EMessageBoxIcon::None, EMessageBoxButtons::Ok);
    m_RunFailed = true;
  }
}

// Returns null for a run that did not execute, so callers must check before using the word. In a
// normal run a cancel outranks the verdict and gives "Aborted" even if everything passed. While
// validating, an abort gives the failed word: "Failed" for a suite with tests, "Aborted" for one
// without.
const char* CCallTree::RunResultWord(bool executed) const {
  if (!executed) return nullptr;
  const char* passedWord = m_SuiteContainsTest ? "Passed" : "Completed";
  const char* failedWord = m_SuiteContainsTest ? "Failed" : "Aborted";
  const bool passed = RunPassed();
  if (OnlyValidating()) return (passed && !CUIUpdate::GetUIUpdate()->AbortFunction()) ? passedWord : failedWord;
  return m_DoCancel.load() ? "Aborted" : (passed ? passedWord : failedWord);
}

// Without a report only m_RunFailed decides.
bool CCallTree::RunPassed() const {
  return (m_pTestSuiteLog == nullptr || m_pTestSuiteLog->SuitePassed()) && !m_RunFailed;
}

// Order matters: the last cancel check comes before the result word is chosen, and the word is set
// before WriteReport so that the file contains it.
void CCallTree::EndRun(bool executed) {
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  // A cancel that came after the last check (during the exit group) still
  // marks the report.
  CancelSeen();
  // The report's RESULT is the word the operator is told, so a failure no
  // entry counted (a test run without a logger) or a run that did not
  // execute never reads "passed" there.
  if (m_pTestSuiteLog != nullptr) {
    const char* word = RunResultWord(executed);
    m_pTestSuiteLog->SetRunResult(word != nullptr ? word : "did not execute");
  }
  WriteReport();
  ui->UpdateUI(true, false);
  CAppState::FunctionIsExecuting(false);

  // Asked again after WriteReport, which may have set m_RunFailed: a report file that could not be
  // created turns a pass into a failure for the operator.
  const bool passed = RunPassed();
  std::string summary = "Test suite ";
  // Null when the run did not execute, so it is appended only in the branches for an executed run.
  const char* resultWord = RunResultWord(executed);
  if (!executed) {
    summary += "did not execute";
  } else if (OnlyValidating()) {
    summary += "Validation ";
    summary += resultWord;
    const char* line = m_SuiteContainsTest
                           ? (passed ? "Validation was successful" : "Validation was NOT successful")
                           : (passed ? "Test Suite ran to completion" : "Test Suite did NOT run to completion");
    AppendOutputLine(std::string_view(line), nullptr);
  } else {
    summary += resultWord;
  }
  if (executed) {
    // A passed debug run of a suite with tests adds " - Passed - DEBUG" to the name part that
    // CallTree emptied at the start.
    std::string part = std::string(" - ") + resultWord;
    if (CAppState::GetRunType() == RUN_TYPE_DEBUG) part += " - DEBUG";
    CAppState::AppendReportNamePart(part);
  }
  ui->UpdateUI(true, false);
  summary += "!";
  // A suite without tests that passed ends without a dialog. The text reads, for example, "Test
  // suite Passed!" or, while validating, "Test suite Validation Passed!".
  if (m_SuiteContainsTest || !passed) ShowMessageDialog(U16(summary), u"Results", (executed || passed) ? 1 : 2);

  EndSuiteServices();
  ui->AbortFunction(false);
  ReleaseModule();
}

// Marks the run failed first, so the result holds even when neither a logger nor an entry can take
// the line.
void CCallTree::ReportRunException(const std::string& line, const CFormatInfo* format) {
  m_RunFailed = true;
  CTestLog* entry = m_pTestSuiteLog != nullptr ? m_pTestSuiteLog->CurrentTestLog() : nullptr;
  KXLogger* logger = CAppState::Log();
  if (entry != nullptr && logger != nullptr) {
    // CallFunction may already have closed the entry while the exception passed through it, so it
    // is opened again for this line.
    entry->Open();
    const CFormatInfo errorFormat = ErrorFormat();
    AddToOutput("\r\n\r\n ----- \r\n\r\n\r\n", &errorFormat);
    LogAbortLine(line.c_str(), format);
    entry->Close();
    return;
  }
  // Without a logger the line would be lost: the operator still sees it, and
  // the report's current entry, when there is one, keeps it.
  AppendOutputLine(std::string_view(line), format);
  if (entry != nullptr) {
    entry->Open();
    entry->Write(TEST_STATUS_ABORT, line.c_str(), nullptr);
    entry->Close();
  }
}

// Only records the abort and leaves m_RunFailed alone; outside validation the word "Aborted" comes
// from m_DoCancel in RunResultWord.
void CCallTree::HandleUserAbort() {
  CTestLog* entry = m_pTestSuiteLog != nullptr ? m_pTestSuiteLog->CurrentTestLog() : nullptr;
  if (CAppState::Log() == nullptr) {
    if (entry != nullptr) {
      entry->Open();
      entry->Write(TEST_STATUS_ABORT, kUserAbortText, nullptr);
      entry->Close();
    }
    const CFormatInfo alert = AlertFormat();
    AppendOutputLine(std::u16string_view(u"TEST SUITE ABORTED BY USER.\n"), &alert);
    return;
  }
  // With a logger but no current entry nothing is written here.
  if (entry == nullptr) return;
  entry->Open();
  LogAbortLine(kUserAbortText);
  entry->Close();
}
