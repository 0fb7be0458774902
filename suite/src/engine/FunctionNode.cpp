// The function node: finding the test function by name, building its
// arguments from the parameter nodes and calling it through libffi, and
// turning its result, the logger's verdict and escaping exceptions into the
// node's status.
#include <planreader/engine/CallTree.h>
#include <planreader/engine/DLLWrapper.h>
#include <planreader/engine/EngineMessages.h>
#include <planreader/engine/NodeInfo.h>
#include <planreader/engine/OutputPane.h>

#include <planreader/reader/ParseTree.h>
#include <planreader/reader/Variables.h>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TestLog.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/xml/ComError.h>
#include <corekit/exceptions.h>

#include <ffi.h>

#include <array>
#include <ios>
#include <new>
#include <optional>

#include "EngineText.h"
#include "RunState.h"

using kx::engine::Format;
using kx::engine::OnlyValidating;
using kx::engine::U16;
using kx::engine::U8;

namespace {

using TestFunction = TEST_STATUS (*)();

// A test without parameters is called for its 32-bit result, whatever type
// its module declared that result as (TEST_STATUS, RETURN_CODE, int): the
// call follows the modules' calling convention, which a C++ function type
// does not describe, so Clang's check of function types at indirect calls
// is left out here.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
TEST_STATUS CallWithoutParameters(void* function) {
  return reinterpret_cast<TestFunction>(function)();
}

// The argument buffer of one call, on the call's own stack: one 64-bit slot
// per argument (a narrower argument sits in the slot's low bytes), with the
// libffi type of each argument beside it.
class StackBuffer {
 public:
  explicit StackBuffer(size_t capacity) : m_Capacity(capacity) {}

  void Write(size_t index, uint64_t value, ffi_type* type) {
    if (index >= m_Capacity || index >= CFunctionNodeInfo::MAX_STACK_SLOTS) {
      throw CTestSuiteException("ERROR:  bad index into StackBuffer.");
    }
    m_Slots[index] = value;
    m_Types[index] = type;
  }

  // Calls `function` with the first `count` slots as its arguments; the
  // result is read through a full ffi_arg and cut to the 32-bit status.
  TEST_STATUS Invoke(void* function, size_t count) {
    std::array<void*, CFunctionNodeInfo::MAX_STACK_SLOTS> values{};
    for (size_t i = 0; i < count; ++i) values[i] = &m_Slots[i];
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(count), &ffi_type_uint32, m_Types.data()) !=
        FFI_OK) {
      throw CTestSuiteException("ERROR:  the call of the test function could not be prepared.");
    }
    ffi_arg result = 0;
    ffi_call(&cif, reinterpret_cast<void (*)()>(function), &result, values.data());
    return static_cast<TEST_STATUS>(result);
  }

 private:
  size_t m_Capacity;
  std::array<uint64_t, CFunctionNodeInfo::MAX_STACK_SLOTS> m_Slots{};
  std::array<ffi_type*, CFunctionNodeInfo::MAX_STACK_SLOTS> m_Types{};
};

// The libffi type of a parameter passed by value.
ffi_type* ValueType(EDataType type) {
  switch (type) {
    case ePVOID:
      return &ffi_type_pointer;
    case eBOOL:
    case eBYTE:
      return &ffi_type_uint8;
    case eSHORT:
      return &ffi_type_uint16;
    case eLONG:
      return &ffi_type_uint32;
    case eLONGLONG:
      return &ffi_type_uint64;
  }
  return &ffi_type_uint64;
}

// The value of a by-value parameter, widened to its slot.
uint64_t FetchValue(EDataType type, const std::u16string& text) {
  switch (type) {
    case ePVOID:
      return reinterpret_cast<uintptr_t>(CVariableList::GetPVoid(text));
    case eBOOL:
      return CVariableList::GetBool(text) ? 1 : 0;
    case eBYTE:
      return CVariableList::GetByte(text);
    case eSHORT:
      return CVariableList::GetShort(text);  // zero-extended: 0xFFFE stays 0x000000000000FFFE
    case eLONG:
      return CVariableList::GetLong(text);
    case eLONGLONG:
      return CVariableList::GetLonglong(text);
  }
  return 0;
}

// The address of a by-reference parameter's variable, after the type and
// DEFINE checks.
void* FetchReference(EDataType type, const std::u16string& name) {
  switch (type) {
    case ePVOID:
      return CVariableList::GetPVoidRef(name);
    case eBOOL:
      return CVariableList::GetBoolRef(name);
    case eBYTE:
      return CVariableList::GetByteRef(name);
    case eSHORT:
      return CVariableList::GetShortRef(name);
    case eLONG:
      return CVariableList::GetLongRef(name);
    case eLONGLONG:
      return CVariableList::GetLonglongRef(name);
  }
  return nullptr;
}

uint32_t DiagnosticLevel() { return OnlyValidating() ? 0 : 5; }

// Whether the engine's diagnostic lines reach the output window at all: when
// they do not, a text made only for them is not made.
bool DiagnosticsShown() {
  return CUIUpdate::GetBuffer() != nullptr && COutputBuffer::ShowsVerbose(DiagnosticLevel());
}

void AddDiagnostic(const std::u16string& text) {
  if (text.empty()) return;
  COutputBuffer* buffer = CUIUpdate::GetBuffer();
  if (buffer == nullptr) return;
  buffer->AddVerbose(U8(text), DiagnosticLevel(), kx::engine::kDiagnosticColor);
}

// The engine's alert format on a highlight: cyan for a function that cannot
// be found, yellow for one that left with an exception.
CFormatInfo HighlightedAlert(COLORREF backColor) {
  CFormatInfo format = CCallTree::AlertFormat();
  format.setBackColor(backColor);
  return format;
}

CFormatInfo NotFoundFormat() { return HighlightedAlert(0xFFFF00u); }
CFormatInfo ExitedFormat() { return HighlightedAlert(0x00FFFFu); }

bool LoggerTestActive() {
  KXLogger* logger = CAppState::Log();
  return logger != nullptr && logger->TestActive();
}

// A line at the abort status: through the running test's logger, else into
// the output window and the current report entry.
void ReportAbortLine(const std::string& line) {
  if (LoggerTestActive()) {
    CAppState::Log()->DoWrite(TEST_STATUS_ABORT, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_ABORT), nullptr,
                              line.c_str());
    return;
  }
  AppendOutputLine(std::string_view(line), nullptr);
  if (CTestLog* entry = CAppState::CurrentTestLog()) entry->Write(TEST_STATUS_ABORT, line.c_str(), nullptr);
}

// Settles the running test's result: a cancel the operator asked for while
// the test ran is applied first, so that the test ends aborted; then the
// logger, when its test is active, merges what it recorded. A test that
// stopped its logger's test itself has had that merge already, before the
// cancel was applied: its entry is marked aborted here, as the logger would
// have done, so a test that went on to pass after the operator's abort
// never reads as passed.
TEST_STATUS SettleResult(TEST_STATUS status) {
  CCallTree::ApplyCancelOfCurrentRun();
  if (LoggerTestActive()) {
    status |= CAppState::Log()->CompleteTest(status);
    return status;
  }
  CTestLog* entry = CAppState::CurrentTestLog();
  if (CAppState::Log() != nullptr && entry != nullptr && entry->IsAbortedByUser() && entry->AbortCount() == 0) {
    ReportAbortLine(Format("%sborted by user: %s.", entry->IsActualTest() ? "Test a" : "A", entry->TestName().c_str()));
    entry->IncrAborts();
    entry->TestStatus(entry->TestStatus() | TEST_STATUS_ABORT);
  }
  return status;
}

}  // namespace

struct CFunctionNodeInfo::CallContext {
  size_t capacity = 0;
};

CFunctionNodeInfo::CFunctionNodeInfo(const CNodeAttributes& attributes, CBoolTree* condition, bool passFailTest,
                                     std::vector<CNodeInfo> parameters)
    : CCallableNode(attributes, condition, u"Function", passFailTest, ENodeKind::Function),
      m_Parameters(std::move(parameters)) {}

CFunctionNodeInfo::~CFunctionNodeInfo() = default;

void CFunctionNodeInfo::SetExecuting(bool executing) {
  CAppState::FunctionIsExecuting(executing);
  CNodeInfo::SetExecuting(executing);
}

std::u16string CFunctionNodeInfo::GetDiagnosticString(bool rebuild) {
  std::lock_guard<std::mutex> lock(m_DiagnosticLock);
  if (m_DiagnosticString.empty() || rebuild) {
    std::u16string condition = GetConditionString();
    if (!condition.empty()) condition = u"\n    " + condition;
    m_DiagnosticString = U16(Format(" %s Function:  %s (%s)%s\n", U8(AttributeRef(u"type")).c_str(),
                                    U8(AttributeRef(u"name")).c_str(), U8(AttributeRef(u"label")).c_str(),
                                    U8(condition).c_str()));
  }
  return m_DiagnosticString;
}

uint64_t CFunctionNodeInfo::StackBufferSize() const {
  uint64_t size = 0;
  for (const CNodeInfo& parameter : m_Parameters) {
    const std::u16string& type = parameter.AttributeRef(u"type");
    const bool byValue = parameter.AttributeRef(u"passed") == u"byVal";
    size += (type == u"PVOID" || (type == u"LONGLONG" && byValue)) ? 2 : 1;
  }
  return size;
}

TEST_STATUS CFunctionNodeInfo::Call(void* module, const std::u16string& name) {
  return CallResolved(CDLLWrapper::FindExport(module, U8(name).c_str()), name);
}

TEST_STATUS CFunctionNodeInfo::Call(const CDLLWrapper& module, const std::u16string& name) {
  return CallResolved(module.IsValid() ? ResolveOnce(module, name) : nullptr, name);
}

void* CFunctionNodeInfo::ResolveOnce(const CDLLWrapper& module, const std::u16string& name) {
  // The lookup (dlsym, dladdr and the checks of the defining file) costs more
  // than a trivial test: a node in a loop asks once per load of its module,
  // and the module answers a name it was asked before from what it keeps.
  if (m_Export.loadSerial != module.LoadSerial() || m_Export.name != name) {
    m_Export.address = module.GetFunction(name);
    m_Export.name = name;
    m_Export.loadSerial = module.LoadSerial();
  }
  return m_Export.address;
}

TEST_STATUS CFunctionNodeInfo::CallResolved(void* function, const std::u16string& name) {
  SetExecuting(true);
  TEST_STATUS status = TEST_STATUS_ERROR;
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();

  if (function == nullptr) {
    const std::string line = "Cannot find function:  " + U8(name) + "\n";
    if (CTestLog* entry = CAppState::CurrentTestLog()) entry->Write(TEST_STATUS_ABORT, line.c_str(), nullptr);
    const CFormatInfo format = NotFoundFormat();
    AppendOutputLine(std::string_view(line), &format);
    if (!OnlyValidating()) {
      // A call that was never made must not read as passed: the logger's
      // test (begun by the runner) ends with the abort, and the node shows
      // its result like any test that ran.
      const TEST_STATUS status = SettleResult(TEST_STATUS_ABORT) | TEST_STATUS_ABORT;
      SetExecuting(false);
      SetDisplayResult(true);
      m_Result.store(status, std::memory_order_relaxed);
      return status;
    }
    // Validate-only: the parameters are still resolved; nothing is called.
  }

  const std::u16string& label = AttributeRef(u"label").empty() ? name : AttributeRef(u"label");
  if (!label.empty()) {
    ui->SetTestSuiteName(u"Running:  " + label);
    ui->DoSetName(true);
  }

  std::optional<std::string> failure;
  try {
    const uint64_t size = StackBufferSize();
    if (size == 0) {
      // A test without parameters starts from a clean status too: what the
      // test before it logged is not its result.
      if (KXLogger* logger = CAppState::Log()) logger->ClearTestStatus();
      if (function != nullptr) status = CallWithoutParameters(function);
    } else if (size <= MAX_STACK_SLOTS) {
      CallContext context{static_cast<size_t>(size)};
      status = DoCall(function, context);
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::ios_base::failure& e) {
    failure = Format("iostream exception caught: %s.", e.what());
  } catch (const KXRunTimeException& e) {
    failure = Format("KX Run-Time Exception caught: %s.", e.what());
  } catch (const KXException& e) {
    failure = Format("KX Test Suite Exception caught: %s.", e.what());
  } catch (const KXComError& e) {
    // Before the standard exceptions, which the platform's COM error is one of.
    failure = e.HasMessage() ? Format("COM exception caught: %s.", e.ErrorMessage().c_str())
                             : Format("COM exception caught: Error Code 0x%08X.", e.Error());
  } catch (const std::exception& e) {
    failure = Format("std::exception caught: %s.", e.what());
  } catch (...) {
    failure = Format("FUNCTION '%s' ENCOUNTERED AN UNEXPECTED ERROR.  ABORTING.\n", U8(name).c_str());
  }
  if (failure) {
    status = TEST_STATUS_ERROR | TEST_STATUS_ABORT;
    ReportAbortLine(*failure);
    ReportAbortLine(Format("Test suite function '%s' has aborted unexpectedly.", U8(name).c_str()));
  }
  status = SettleResult(status);

  CAppState::ClearMessageToFilter();
  ui->SetTestSuiteName(u"");
  ui->DoSetName(true);
  SetExecuting(false);

  if (function == nullptr) {
    status = TEST_STATUS_ABORT;
    SetDisplayResult(true);
  }
  m_Result.store(status, std::memory_order_relaxed);
  return status;
}

TEST_STATUS CFunctionNodeInfo::DoCall(void* function, CallContext& context) {
  const size_t count = m_Parameters.size();
  const bool diagnostics = DiagnosticsShown();
  if (diagnostics) AddDiagnostic(GetDiagnosticString(false));
  if (KXLogger* logger = CAppState::Log()) logger->ClearTestStatus();

  StackBuffer buffer(context.capacity);
  bool hasReference = false;
  for (size_t i = 0; i < count; ++i) {
    CNodeInfo& parameter = m_Parameters[i];
    const std::u16string& value = parameter.AttributeRef(u"value");
    // A variable's line is always made: making it checks that the variable
    // exists, and a missing one ends the call with that error.
    if (diagnostics || (!value.empty() && value.front() == u'$')) {
      AddDiagnostic(parameter.GetDiagnosticString(false));
    }
    EDataType type = ePVOID;
    const bool known = DataTypeFromName(parameter.AttributeRef(u"type"), type);
    if (parameter.AttributeRef(u"passed") == u"byVal") {
      buffer.Write(i, known ? FetchValue(type, value) : 0, known ? ValueType(type) : &ffi_type_uint64);
    } else {
      hasReference = true;
      void* address = known ? FetchReference(type, value) : nullptr;
      buffer.Write(i, reinterpret_cast<uintptr_t>(address), &ffi_type_pointer);
    }
  }

  const bool callWhileValidating = hasReference && !kx::engine::DebugRun();
  CUIUpdate::GetUIUpdate()->UpdateUI(true, false);
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  if (!OnlyValidating() || callWhileValidating) {
    if (function != nullptr) {
      try {
        if (count <= MAX_CALL_ARGUMENTS) {
          status = buffer.Invoke(function, count);
        } else {
          // More arguments than a test function can take: it is not called,
          // and a test that did not run must not count as passed.
          CUIUpdate::GetUIUpdate()->UpdateUI(true, false);
          EngineMessageBox(u"Error", u"DoCall - program needs to be able to handle more parameters!",
                           EMessageBoxIcon::None, EMessageBoxButtons::Ok);
          status = TEST_STATUS_ABORT;
          ReportAbortLine(Format("Function %s was not called: it has %zu parameters and at most %zu can be passed.",
                                 U8(AttributeRef(u"name")).c_str(), count, MAX_CALL_ARGUMENTS));
        }
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const KXException& e) {
        status = TEST_STATUS_ABORT;
        const std::string line = std::string("Function exited unexpectedly:  ") + e.what() + "\n";
        if (KXLogger* logger = CAppState::Log()) {
          logger->DoWrite(TEST_STATUS_ABORT, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_ABORT), nullptr,
                          line.c_str());
        } else {
          if (CTestLog* entry = CAppState::CurrentTestLog()) entry->Write(TEST_STATUS_ABORT, line.c_str(), nullptr);
          if (COutputBuffer* output = CUIUpdate::GetBuffer()) {
            const CFormatInfo format = ExitedFormat();
            output->AddItem(std::string_view(line), &format);
          }
        }
      }
    }
  }

  const TEST_STATUS result = SettleResult(status);
  m_Result.store(result, std::memory_order_relaxed);
  SetDisplayResult(true);
  return result;
}
