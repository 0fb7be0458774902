#include <benchcore/xml/TestSuiteVIF.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UserInput.h>
#include <benchcore/xml/ComError.h>
#include <benchcore/xml/VendorInfoFile.h>
#include <platform/utf.h>

namespace {

// Loads the chosen file into the application state; false with the reason
// logged when it cannot be loaded (a COM error at the abort status, any
// other at the info status).
bool LoadSuiteVif(KXLogger* logger, const std::string& path) {
  try {
    auto model = std::make_unique<CVendorInfoFile>(std::filesystem::path(path), nullptr);
    // A model left by a run that was not cleaned up is replaced, not leaked.
    std::unique_ptr<CVendorInfoFile> previous(CAppState::TestSuiteVIF());
    CAppState::TestSuiteVIF(model.release());
    return true;
  } catch (const KXComError& error) {
    const std::string text =
        error.HasMessage() ? "COM Exception - " + error.ErrorMessage() : std::string("[Unknown COM Exception]");
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "Attempt to load valid VIF did not succeed: %s", text.c_str());
  } catch (const std::exception& error) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Unexpected error creating %s: %s.", path.c_str(), error.what());
  } catch (...) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Unexpected error creating %s: %s.", path.c_str(),
                           "<unknown error>");
  }
  return false;
}

}  // namespace

TEST_STATUS TestSuiteVIF_Initialize(KXSuiteVIFContext* context) {
  if (context == nullptr || context->logger == nullptr) return TEST_STATUS_ABORT;
  KXLogger* logger = context->logger;
  try {
    // The question goes through the context's operator input, so that one
    // must be there too.
    if (CAppState::UserInput() == nullptr || context->userInput == nullptr) {
      KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "Internal error: NULL user input module.");
      return TEST_STATUS_ABORT;
    }
    if (CAppState::TestSuiteLog() == nullptr) {
      KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "Internal error: NULL test suite log.");
      return TEST_STATUS_ABORT;
    }
    if (!context->userInput->SelectAndLogVIF(u"Select a Vendor Info File for the qualifying product under test",
                                             u"Choose VIF for test suite", false, nullptr)) {
      KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "No VIF selected for this test suite.");
      return TEST_STATUS_ABORT;
    }
    CTestSuiteLog* suiteLog = CAppState::TestSuiteLog();
    const std::string path = suiteLog != nullptr ? std::string(suiteLog->VifFileName().c_str()) : std::string();
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Selected VIF: %s.", path.c_str());
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Initializing VIF...");
    // A file chosen but not loaded leaves the run without it: that is no
    // success, whatever the log line's own status.
    return LoadSuiteVif(logger, path) ? TEST_STATUS_SUCCESS : TEST_STATUS_FAIL;
  } catch (const std::exception& error) {
    // The choice itself failed (the copy into the run folder, a prompt).
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "%s", error.what());
  } catch (...) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "%s", "<unknown error>");
  }
  return TEST_STATUS_ABORT;
}

TEST_STATUS TestSuiteVIF_Cleanup(KXSuiteVIFContext* context) {
  KXLogger* logger = context != nullptr ? context->logger : nullptr;
  std::string name = "<unknown file>";
  std::unique_ptr<CVendorInfoFile> model(CAppState::TestSuiteVIF());
  CAppState::TestSuiteVIF(nullptr);
  try {
    if (model != nullptr) {
      name = kx::platform::Utf16ToUtf8(model->FileName());
      if (logger != nullptr) KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Deleting Test Suite VIF: %s", name.c_str());
      model.reset();
    }
  } catch (const std::exception& error) {
    if (logger != nullptr) {
      KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Unexpected error deleting %s: %s.", name.c_str(), error.what());
    }
  } catch (...) {
    if (logger != nullptr) KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Unexpected error deleting %s: <unknown>.", name.c_str());
  }
  return TEST_STATUS_SUCCESS;
}
