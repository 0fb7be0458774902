// Running a group (its condition and iteration) and a function (its report
// entry, the call, counting and the pause).
#include <planreader/engine/CallTree.h>

#include <planreader/engine/DLLWrapper.h>
#include <planreader/engine/EngineMessages.h>
#include <planreader/engine/OutputPane.h>
#include <planreader/engine/RunReport.h>

#include <planreader/reader/ParseTree.h>

#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TestLog.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>

#include <ios>
#include <new>

#include "EngineText.h"
#include "RunState.h"

using kx::engine::DebugRun;
using kx::engine::Format;
using kx::engine::OnlyValidating;
using kx::engine::U16;
using kx::engine::U8;

namespace {

CFormatInfo GroupFormat() {
  CFormatInfo format;
  format.setBold(static_cast<ETextStrength>(700), true);
  return format;
}

// The engine's verbose lines: diagnostic level while running, always shown
// while only validating.
uint32_t VerboseLevel() { return OnlyValidating() ? 0 : 5; }

void AddVerbose(const std::string& text, uint32_t level, const CFormatInfo& format) {
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddVerbose(text, level, format);
}

void AddVerbose(const std::string& text, uint32_t level, COLORREF color) {
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddVerbose(text, level, color);
}

// What the report entry of a call holds when no logger recorded the test.
//
// Where a logger runs, it merges its own record into the call's status and
// the entry's status is that verdict. Without one, nothing records the test,
// and an entry left at its initial success would count a failed or aborted
// call as a pass. This runner therefore classifies such a call by the status
// it returned (success, warning, fail or abort, as a logger would have
// folded it), and a status that says none of these (0, for instance) counts
// as a failure: the call did not say it succeeded. An operator's cancel that
// came while the test ran makes it aborted.
TEST_STATUS ClassifiedStatus(TEST_STATUS returned) {
  constexpr TEST_STATUS kClassified =
      TEST_STATUS_ABORT | TEST_STATUS_FAIL | TEST_STATUS_WARNING | TEST_STATUS_INFO | TEST_STATUS_SUCCESS;
  return (returned & kClassified) == 0 ? (returned | TEST_STATUS_FAIL) : returned;
}

TEST_STATUS EntryStatusWithoutLogger(CTestLog& entry, TEST_STATUS returned) {
  TEST_STATUS status = ClassifiedStatus(returned);
  if (entry.IsAbortedByUser()) {
    const std::string line = Format("%sborted by user: %s.", entry.IsActualTest() ? "Test a" : "A",
                                    entry.TestName().c_str());
    // Written and counted as a logger would have done it.
    entry.Write(TEST_STATUS_ABORT, line.c_str(), nullptr);
    entry.IncrAborts();
    status |= TEST_STATUS_ABORT;
  }
  return status;
}

}  // namespace

void CCallTree::CallGroup(CGroupNodeInfo* group) {
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  const CFormatInfo groupFormat = GroupFormat();
  group->SetExecuting(false);
  const std::u16string text = group->GetDiagnosticString(false);
  if (!text.empty()) AddVerbose("\n\n" + U8(text), VerboseLevel(), groupFormat);
  group->SetExecuting(true);

  // The group's extent: from its item up to the item before its next sibling.
  CSuiteTreeItem* const groupItem = m_CurrentItem;
  CSuiteTreeItem* const nextSibling = groupItem->NextSibling();
  CSuiteTreeItem* last = groupItem;
  for (CSuiteTreeItem* item = GetNextItem(); item != nullptr && item != nextSibling; item = GetNextItem()) {
    last = item;
  }

  const bool debug = DebugRun();
  if (group->HasCondition() && !debug && !group->GetCondition()->Execute()) {
    m_CurrentItem = last;
    group->SetExecuting(false);
    return;
  }

  group->AddOutputLoc();
  m_CurrentItem = groupItem;
  group->InitIteration();
  const bool validating = OnlyValidating();
  while (!CancelSeen()) {
    if (!debug) {
      bool done;
      if (const CBoolTree* terminate = group->LoopTerminate()) {
        AddVerbose("Checking Loop Termination: ", VerboseLevel(), kx::engine::kDiagnosticColor);
        done = terminate->Execute();
      } else {
        done = group->RangeDone();
      }
      if (done) break;
    }
    if (validating && !debug) AddVerbose("\n\n" + U8(group->GetDiagnosticString(false)), 0, groupFormat);
    RunIterationPass(groupItem);
    m_CurrentItem = groupItem;
    if (group->GetCheckedDescendents() == 0 || debug) break;
    group->AdvanceIterator();
  }
  m_CurrentItem = last;
  group->SetExecuting(false);
  if (validating) {
    AddVerbose(Format("Exiting group%s", (" \"" + U8(group->AttributeRef(u"name")) + "\"\n").c_str()), 0,
               groupFormat);
  }
  (void)ui;
}

void CCallTree::RunIterationPass(CSuiteTreeItem* groupItem) {
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  while (!CancelSeen()) {
    CSuiteTreeItem* item = GetNextItem();
    // Only the group's own children: grandchildren belong to child groups.
    if (item == nullptr || item->Parent() != groupItem) break;
    CNodeInfo* node = item->Node();
    m_Tree.RequestRepaint();
    ui->UpdateUI(false, false);
    if (node != nullptr) {
      node->SetExecuting(true);
      if (CGroupNodeInfo* group = node->AsGroup()) {
        CallGroup(group);
      } else if (node->GetCheckedDescendents() != 0) {
        if (CFunctionNodeInfo* function = node->AsFunction()) {
          CallFunction(function->AttributeRef(u"name"), function);
        } else if (CCallableNode* callable = node->AsCallable()) {
          callable->Call();
        }
      }
      node->SetExecuting(false);
    }
    m_Tree.RequestRepaint();
    ui->UpdateUI(false, false);
  }
}

TEST_STATUS CCallTree::CallFunction(const std::u16string& name, CFunctionNodeInfo* node) {
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  TEST_STATUS result = TEST_STATUS_SUCCESS;
  CTestLog* entry = nullptr;
  try {
    AddVerbose("\n", VerboseLevel(), kx::engine::kDiagnosticColor);
    if (node->HasCondition() && !DebugRun() && !node->GetCondition()->Execute()) return TEST_STATUS_SUCCESS;
    node->AddOutputLoc();

    const std::u16string& label = node->AttributeRef(u"label").empty() ? name : node->AttributeRef(u"label");
    const bool realTest = node->AttributeRef(u"type") != u"Action";
    if (m_pTestSuiteLog != nullptr) {
      entry = &m_pTestSuiteLog->AddTestLog(U8(label).c_str());
      entry->IsActualTest(realTest);
      RunReport().GenerateTempHeader(*entry);
    }

    node->SetExecuting(true);
    m_Tree.RequestRepaint();
    ui->UpdateUI(false, false);
    if (KXLogger* logger = CAppState::Log()) logger->InitTest();
    result = m_pDLL != nullptr ? node->Call(*m_pDLL, name) : node->Call(static_cast<void*>(nullptr), name);
    node->SetExecuting(false);

    if (entry != nullptr) {
      if (CAppState::Log() == nullptr) entry->TestStatus(EntryStatusWithoutLogger(*entry, result));
      node->IncrementRunCount(*entry);
      if (realTest) {
        for (CNodeInfo* ancestor = node->ParentNode(); ancestor != nullptr; ancestor = ancestor->ParentNode()) {
          ancestor->IncrementRunCount(*entry);
        }
      }
    } else {
      const TEST_STATUS counted = ClassifiedStatus(result);
      node->IncrementRunCount(counted, 0, 0, 0);
      if (realTest) {
        for (CNodeInfo* ancestor = node->ParentNode(); ancestor != nullptr; ancestor = ancestor->ParentNode()) {
          ancestor->IncrementRunCount(counted, 0, 0, 0);
        }
      }
    }
    PostNodeCounted(m_Tree.Generation(), node);

    if (!GoodStatus(result) && (entry == nullptr || entry->AbortCount() + entry->FailureCount() == 0)) {
      WriteUnexplainedFailure(name, result);
    }
    if (entry != nullptr) entry->Close();
    m_Tree.RequestRepaint();
    ui->UpdateUI(false, false);
    // The pause ends early when the run is cancelled.
    const uint32_t pause = OnlyValidating() ? 0 : m_BetweenTestWaitPeriod.load();
    if (pause > 0) m_CancelEvent.Wait(pause);
    return result;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const KXRunTimeException&) {
    if (entry != nullptr) {
      try {
        entry->Close();
      } catch (...) {
        // The run reports the exception that brought us here.
      }
    }
    m_Tree.RequestRepaint();
    CUIUpdate::DoUpdate(false, false);
    throw;
  } catch (const std::ios_base::failure& e) {
    AppendOutputLine(std::string_view(Format("IO Stream error - cannot write to log: %s.", e.what())), nullptr);
    return result | TEST_STATUS_ABORT;
  }
}

void CCallTree::WriteUnexplainedFailure(const std::u16string& name, TEST_STATUS result) {
  const std::string text =
      Format("Function %s did not succeed.  Return value = 0x%08X\r\n", U8(name).c_str(), result);
  if (KXLogger* logger = CAppState::Log()) {
    if ((result & TEST_STATUS_ABORT) != 0) {
      logger->DoWrite(TEST_STATUS_ABORT, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_ABORT), nullptr, text.c_str());
      logger->DoWrite(TEST_STATUS_FAIL, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_FAIL), nullptr,
                      "Function did not complete.");
    } else if ((result & TEST_STATUS_FAIL) != 0) {
      logger->DoWrite(TEST_STATUS_FAIL, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_FAIL), nullptr, text.c_str());
    }
    return;
  }
  // No logger counts this failure in the report: the run must not pass.
  m_RunFailed = true;
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) {
    const CFormatInfo alert = AlertFormat();
    buffer->AddItem(std::string_view(text), &alert);
  }
}
