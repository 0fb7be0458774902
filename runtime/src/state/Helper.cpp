// The test-helper base.
#include <benchcore/Helper.h>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>

#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <corekit/simple_buffer.h>

#include <cstdio>
#include <new>
#include <string>

namespace {

// Ties a test to its logger, user-input object and display, and reports trouble through whichever
// of them is there. The logger and input are borrowed pointers; construction, SetLog, SetUserInput
// and Reinit can make the object CAppState's current helper, and destruction withdraws it.
// Starting and stopping use only the helper's own logger and answer aborted without one, whereas
// exception reports fall back to the application's logger. Those reports end with a display update
// and an abort check. The rest turns bytes and GUIDs into text and passes memory calls on.
constexpr const char* kDefaultValidationText = "Internal Error -- Pointer validation failed.";

void RefreshAndCheckAbort() {
  // The update goes out first, so text already written is sent before an abort is acted on.
  CUIUpdate::SendUpdate(true);
  CUIUpdate::GetUIUpdate()->CheckAbort();
}

// The status is compared as a whole, not bit by bit: a warning combined with another bit gets the
// bold format.
CFormatInfo ValidationFormat(TEST_STATUS status) {
  if (status == TEST_STATUS_INFO) return CFormatInfo();
  if (status == TEST_STATUS_WARNING) return CFormatInfo(KXColor{255, 0, 0, 255});
  return CFormatInfo(KXColor{255, 0, 0, 255}, KX_TEXT_BOLD);
}

// The last resort when there is no logger, output buffer or input object:
// the message must still reach someone.
void ShowSystemMessage(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

}  // namespace

KXHelper::KXHelper(KXLogger* logger, CUserInput* input, bool noRegister)
    : m_pLogger(logger), m_pUserInput(input), m_NoRegister(noRegister) {
  // The choice is also kept in m_NoRegister, so SetLog and SetUserInput respect it later.
  if (!noRegister) Register();
}

// A copy is not registered, so the original stays the current helper. SetLog or SetUserInput on
// the copy registers it unless m_NoRegister was copied as true.
KXHelper::KXHelper(const KXHelper& other)
    : m_pLogger(other.m_pLogger), m_pUserInput(other.m_pUserInput), m_NoRegister(other.m_NoRegister) {}

KXHelper& KXHelper::operator=(const KXHelper& other) {
  m_pLogger = other.m_pLogger;
  m_pUserInput = other.m_pUserInput;
  m_NoRegister = other.m_NoRegister;
  return *this;
}

KXHelper::~KXHelper() {
  // Done even for a helper made with noRegister, because Reinit registers it regardless; removing
  // one that is not listed does nothing.
  Unregister();
  m_pLogger = nullptr;
  m_pUserInput = nullptr;
}

void KXHelper::Register() { CAppState::SetHelper(this); }

void KXHelper::Unregister() { CAppState::RemoveHelper(this); }

void KXHelper::Reinit(KXLogger* logger, CUserInput* input) {
  // The flag holds back the registrations inside SetLog and SetUserInput, so one Register follows
  // once both pointers are set. It ends as false, so later setters register even if the helper was
  // built with noRegister.
  m_NoRegister = true;
  SetLog(logger);
  SetUserInput(input, logger);
  Register();
  m_NoRegister = false;
}

void KXHelper::SetLog(KXLogger* logger) {
  m_pLogger = logger;
  // Registering again moves this helper to the end of the list, which makes it the current one.
  if (!m_NoRegister) Register();
}

void KXHelper::SetUserInput(CUserInput* input, KXLogger* logger) {
  m_pUserInput = input;
  // The logger goes to the input object only; m_pLogger stays as it is.
  if (input != nullptr) input->SetLog(logger);
  if (!m_NoRegister) Register();
}

KXLogger* KXHelper::GetLogger() const { return m_pLogger != nullptr ? m_pLogger : CAppState::Log(); }

// Without a logger there is no test to start: it ends aborted, as its stop does.
TEST_STATUS KXHelper::StartTest(const char* name) {
  return m_pLogger != nullptr ? m_pLogger->StartTest(name, 1000) : TEST_STATUS_ABORT;
}

TEST_STATUS KXHelper::StartTest(const CSafeString& name) { return StartTest(name.c_str()); }

TEST_STATUS KXHelper::StopTest(TEST_STATUS status) { return CompleteTest(status); }

TEST_STATUS KXHelper::StopTest() {
  // The status is read before CompleteTest stops the test in the logger.
  return CompleteTest(m_pLogger != nullptr ? m_pLogger->TestStatus() : TEST_STATUS_ABORT);
}

void KXHelper::StopTestInit() {
  if (m_pUserInput != nullptr) m_pUserInput->TerminateDialog();
  CUIUpdate::GetUIUpdate()->ThrowExceptionOnAbort(false);  // also clears the abort-thrown flag
}

TEST_STATUS KXHelper::CompleteTest(TEST_STATUS status) {
  StopTestInit();
  // The bits passed in are kept: a failed status comes back as failed and aborted.
  if (m_pLogger == nullptr) return status | TEST_STATUS_ABORT;
  return m_pLogger->StopTest(status);
}

TEST_STATUS KXHelper::ValidatePointers() {
  // The logger is checked first because a missing input object is reported through it.
  if (m_pLogger == nullptr) return TEST_STATUS_ABORT;
  if (m_pUserInput == nullptr) {
    m_pLogger->DoWrite(TEST_STATUS_ABORT, KX_VERBOSITY_MINIMAL, nullptr, "Internal Error: NULL User Input module.");
    return TEST_STATUS_ABORT;
  }
  return TEST_STATUS_SUCCESS;
}

TEST_STATUS KXHelper::ValidatePointerFail(TEST_STATUS status) {
  // Logged before CompleteTest, so the text is written while the test is still open.
  LogValidatePointerFail(status, nullptr);
  return CompleteTest(status);
}

// The first available outlet takes the message, in this order: logger, output buffer, user input,
// standard error. The later ones are then not used.
void KXHelper::LogValidatePointerFail(TEST_STATUS status, const char* text) {
  if (text == nullptr || text[0] == '\0') text = kDefaultValidationText;
  // The text is written as it is, never used as a format.
  if (m_pLogger != nullptr) {
    m_pLogger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), nullptr, text);
    return;
  }
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) {
    const CFormatInfo format = ValidationFormat(status);
    buffer->AddItem(std::string_view(text), &format);
    buffer->RemoveFormat(1);
    RefreshAndCheckAbort();
    return;
  }
  if (m_pUserInput != nullptr) {
    m_pUserInput->DisplayInfoToUser(text, 0xFFFFFFFFu, true, nullptr, "OK", nullptr);
    return;
  }
  RefreshAndCheckAbort();
  ShowSystemMessage(text);
}

void KXHelper::WriteSkipping(KXLogger* logger, TEST_STATUS status, bool skipping) {
  if (logger == nullptr) return;
  // The empty line is written even when nothing is skipped, setting the message that follows
  // apart.
  logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_NORMAL, nullptr, "");
  if (!skipping) return;
  const CFormatInfo format = KXLogger::GetDefaultFormat(status, logger);
  // Only the fail and abort bits select the error wording; a warning gets the plain line at normal
  // verbosity.
  if ((status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT)) == 0) {
    logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_NORMAL, &format, "...skipping test steps...");
  } else {
    logger->DoWrite(TEST_STATUS_ERROR, KX_VERBOSITY_MINIMAL, &format, "...skipping test steps: test failed...");
  }
}

void KXHelper::PrintStdExceptionMessage(const std::exception& e, TEST_STATUS status, bool skipping) {
  if (const auto* outOfMemory = dynamic_cast<const std::bad_alloc*>(&e)) {
    // A bare throw keeps the exception's real type, whereas throwing *outOfMemory copies it as
    // plain std::bad_alloc. The check is needed because a bare throw with no exception being
    // handled ends the program.
    if (std::current_exception()) throw;  // called from the handler: the original goes on
    throw *outOfMemory;
  }
  KXLogger* logger = GetLogger();
  WriteSkipping(logger, status, skipping);
  if (logger != nullptr) {
    const char* name = dynamic_cast<const KXException*>(&e) != nullptr ? "Tarkel exception" : "std::exception";
    const char* what = e.what();
    CFormattedString detail;
    if (what != nullptr && what[0] != '\0') {
      // A KXException saying "disk full" gives "Tarkel exception thrown:" with the text indented
      // on the next line; an empty text gives "Tarkel exception thrown."
      detail.Format(":\n    %s", what);
    } else {
      detail.Format(".");
    }
    CFormattedString line;
    logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), nullptr,
                    line.Format("%s thrown%s", name, detail.c_str()));
  }
  RefreshAndCheckAbort();
}

void KXHelper::PrintStdExceptionMessage(TEST_STATUS status, basic_sv_wrapper<char> message, bool skipping) {
  KXLogger* logger = GetLogger();
  WriteSkipping(logger, status, skipping);
  if (logger != nullptr) {
    // Abort is tested first, so a status with both the abort and fail bits reads "FAILED
    // (aborted)".
    const char* word = (status & TEST_STATUS_ABORT) != 0     ? "FAILED (aborted)"
                       : (status & TEST_STATUS_FAIL) != 0    ? "FAILED"
                       : (status & TEST_STATUS_WARNING) != 0 ? "WARNING"
                                                             : "<UNKNOWN LOG STATUS>";
    // The copy supplies the terminating NUL that %s needs and a view may lack.
    const std::string text(message.view());
    CFormattedString detail;
    if (!text.empty()) {
      detail.Format(":\n    %s", text.c_str());
    } else {
      detail.Format(".");
    }
    CFormattedString line;
    logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), nullptr,
                    line.Format("  Status: %s (0x%08X)%s", word, status, detail.c_str()));
  }
  RefreshAndCheckAbort();
}

TEST_STATUS KXHelper::TranslateTestStatus(RETURN_CODE rc) { return m_pLogger->TranslateTestStatus(rc); }

TEST_STATUS KXHelper::TestStatus() const {
  return m_pLogger != nullptr ? m_pLogger->TestStatus() : TEST_STATUS_ABORT;
}

// No logger counts as failed, and as aborted below, in line with the status TestStatus returns
// then.
bool KXHelper::TestFailed() const { return m_pLogger == nullptr || m_pLogger->TestFailed(); }

bool KXHelper::TestAborted() const { return m_pLogger == nullptr || m_pLogger->TestAborted(); }

// CAppState::ExitTarkel calls this while holding the helper lock, so a body must not call Register
// or Unregister.
void KXHelper::CancelTestSuite() {}

void* KXHelper::AllocateMemory(size_t size) { return CMemWrapper::AllocateMemory(size, true); }

void KXHelper::ReleaseMemory(void* block) { CMemWrapper::ReleaseMemory(block); }

void KXHelper::BytesToString(CSafeString& out, const uint8_t* data, size_t count, basic_sv_wrapper<char> byteFormat,
                             basic_sv_wrapper<char> separator, bool append) {
  // Cleared before the data check, so null or empty input gives an empty text, or leaves the old
  // one untouched when appending.
  if (!append) out.clear();
  if (data == nullptr || count == 0) return;
  const std::string format = byteFormat.has_value() ? std::string(byteFormat.view()) : std::string("%02x");
  const std::string sep = separator.has_value() ? std::string(separator.view()) : std::string(" ");
  const std::string withSeparator = sep + format;
  CSimpleBuffer buffer;
  for (size_t i = 0; i < count; ++i) {
    // The separator depends on whether `out` holds text, not on the index: appending 01 and ff to
    // "aa" gives "aa 01 ff".
    const std::string& piece = out.empty() ? format : withSeparator;
    // The byte is widened to unsigned int, so a caller's format must take exactly one such
    // argument.
    out.append(FormatIndented(buffer, ' ', 0, piece, static_cast<unsigned int>(data[i])));
  }
}

void KXHelper::BytesToString(CSafeString& out, const uint8_t* data, size_t count, bool append) {
  BytesToString(out, data, count, "%02x", " ", append);
}

void KXHelper::BytesToCode(CSafeString& out, const uint8_t* data, size_t count, bool append) {
  // The bytes 01 and ab become "0x01, 0xAB".
  BytesToString(out, data, count, "0x%02X", ", ", append);
}

void KXHelper::GetUUIDDisplayString(const KXGUID& guid, char* out) {
  if (out == nullptr) return;
  // The text has 32 hex digits, 4 hyphens and 2 braces, 38 characters; with the NUL, `out` must
  // have room for 39.
  std::snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2, guid.Data3,
                guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
}
