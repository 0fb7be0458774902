// Start and end of a suite run: the run's logger and operator input.
#include <benchcore/SuiteSetup.h>

#include "output/OutputLock.h"

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInputGUI.h>
#include <corekit/exceptions.h>
#include <corekit/formatting.h>

#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

KXLogger* MakeLogger(tagTS_LOG_TYPE logType, COutputBuffer* outputBuffer, const char* consoleLogFileName) {
  switch (logType) {
    case TS_LOG_TYPE_CONSOLE:
      return new KXLoggerConsole(consoleLogFileName);
    case TS_LOG_TYPE_GUI: {
      if (outputBuffer == nullptr) throw KXRunTimeException("INTERNAL ERROR: NULL output buffer.");
      {
        kx::benchcore::OutputLockGuard lock;
        outputBuffer->Clear();  // its items and its format stack
      }
      return new KXLoggerGUI(outputBuffer);
    }
    default:
      throw std::runtime_error("Unknown log type: HTML or Console expected");
  }
}

void WriteInfo(KXLogger* logger, const char* text) { logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_QUIET, nullptr, text); }

// A line of the failure path: to the logger when there is one, else to the
// output window. Nothing here may throw on: the suite start reports through
// its result.
void WriteFailureLine(KXLogger* logger, const std::string& text) {
  try {
    if (logger != nullptr) {
      logger->DoWrite(TEST_STATUS_ABORT, KX_VERBOSITY_MINIMAL, &DefaultDiagnosticFormat(), text.c_str());
    } else if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) {
      buffer->AddVerbose(std::string_view(text), 0, DefaultDiagnosticFormat());
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // The line is lost; the result still says that the start failed.
  }
}

// Destroys what a reference held and clears the application state's pointer
// first, so that nothing reaches the object while it is being destroyed and
// a second end finds nothing left to destroy.
void DestroyUserInput(CUserInput*& userInput) {
  CUserInput* input = std::exchange(userInput, nullptr);
  CAppState::UserInput(nullptr);
  delete input;
}

void DestroyLogger(KXLogger* logger) {
  if (CAppState::Log() == logger) CAppState::Log(nullptr);
  delete logger;
}

}  // namespace

RETURN_CODE Common_InitTestSuite(KXLogger*& logger, tagTS_LOG_TYPE logType, CUserInput*& userInput,
                                 const char* applicationName, COutputBuffer* outputBuffer, bool displayVersions,
                                 const char* consoleLogFileName, bool registerLogger) {
  CAppState::Log(nullptr);
  logger = nullptr;
  userInput = nullptr;
  std::unique_ptr<CUserInput> pendingInput;  // made but not yet handed out
  std::string failure;
  try {
    KXLogger* made = MakeLogger(logType, outputBuffer, consoleLogFileName);
    logger = made;
    if (registerLogger) CAppState::Log(made);
    made->GlobalLogExists(CAppState::Log() != nullptr);

    WriteInfo(made, "Test log initialized.");
    const KxStringPtr level = GetLogLevelName(CAppState::KXLogVerbosityLevel());
    WriteInfo(made, CFormattedString().Format("Log Level: %s", level->c_str()));
    CUIUpdate::DoUpdate(true, false);

    pendingInput = std::make_unique<CUserInputGUI>(made, applicationName != nullptr ? applicationName : "Tarkel");
    CAppState::UserInput(pendingInput.get());
    WriteInfo(made, "User Input module initialized");
    CUIUpdate::DoUpdate(true, false);
    userInput = pendingInput.release();
    CUIUpdate::DoUpdate(true, false);

    if (displayVersions) {
      Common_DisplayOSVersionInfo(made);
      Common_DisplayEngineFileVersions(made);
      CUIUpdate::DoUpdate(true, false);
    }
    return KX_RC_SUCCESS;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "<unknown type: no message>.";
  }

  if (pendingInput) {
    if (CAppState::UserInput() == pendingInput.get()) CAppState::UserInput(nullptr);
    pendingInput.reset();
  }
  WriteFailureLine(logger, CFormattedString().Format("Exception thrown: %s.\n", failure.c_str()));
  if (logger == nullptr) WriteFailureLine(logger, "Unable to create test log.\n");
  if (userInput == nullptr) WriteFailureLine(logger, "Unable to create User Input module.\n");
  return KX_RC_USER_ABORT;
}

RETURN_CODE Common_EndTestSuite(KXLogger*& logger, CUserInput*& userInput) {
  DestroyUserInput(userInput);
  // Which logger goes is decided before anything is destroyed: the one of
  // the reference, or, only when the reference was null from the start, the
  // application state's. (Deciding after the reference has been cleared would
  // destroy a registered logger twice.)
  KXLogger* doomed = logger != nullptr ? std::exchange(logger, nullptr) : CAppState::Log();
  CAppState::Log(nullptr);
  delete doomed;
  return KX_RC_SUCCESS;
}

RETURN_CODE Common_EndTestSuite() {
  CUserInput* input = CAppState::UserInput();
  DestroyUserInput(input);
  DestroyLogger(CAppState::Log());
  return KX_RC_SUCCESS;
}

RETURN_CODE Common_CleanupUserInput(CUserInput*& userInput) {
  DestroyUserInput(userInput);
  return KX_RC_SUCCESS;
}

KxStringPtr GetLogLevelName(eKXLogVerbosity level) {
  const char16_t* name = u"Diagnostic";
  switch (static_cast<uint8_t>(level)) {
    case KX_VERBOSITY_QUIET:
      name = u"Quiet";
      break;
    case KX_VERBOSITY_MINIMAL:
      name = u"Minimal";
      break;
    case KX_VERBOSITY_LOW:
      name = u"Low";
      break;
    case KX_VERBOSITY_NORMAL:
      name = u"Normal";
      break;
    case KX_VERBOSITY_VERBOSE:
      name = u"Verbose";
      break;
    case KX_VERBOSITY_INTERNAL:
      name = u"Internal";
      break;
    default:
      break;  // 5 and everything from 6 to 254
  }
  return Utf16ToUtf8(basic_sv_wrapper<char16_t>(name));
}
