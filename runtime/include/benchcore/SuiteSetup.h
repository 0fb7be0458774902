// Start and end of a suite run, and the banner lines of its log.
//
// The suite start of a test module calls Common_InitTestSuite: it makes the
// run's logger (console or GUI) and the prompt-backed operator input,
// registers them in the application state and writes the opening lines (log
// started, verbosity, operator input ready, and with displayVersions the
// operating system and the version of each file of the engine). The suite's
// close calls Common_EndTestSuite, which destroys the operator input first,
// then the logger (which writes the suite summary as it goes).
//
// Versions: each library carries its own version, compiled in, behind an
// exported function KxVersion_<name> (the build writes it for every library
// and plug-in; a program defines its own with KX_DEFINE_MODULE_VERSION); a file
// name such as "BenchCore.dll" is looked up by its stem among the libraries
// loaded in the process. A file without one gets a warning line instead.
#pragma once

#include <benchcore/TestStatus.h>
#include <corekit/conversions.h>
#include <platform/export.h>

#include <cstdint>
#include <string>

class KXLogger;
class CUserInput;
class COutputBuffer;

// The logger a run writes through.
enum tagTS_LOG_TYPE : int32_t {
  TS_LOG_TYPE_CONSOLE = 1,  // severity tag + line on stderr and in the console log file
  TS_LOG_TYPE_GUI = 4,      // the output window's buffer and the HTML report
};

// Defines the exported version function of the program `Name` (placed once
// in one source file of it; KX_VERSION_STRING is its version). Libraries and
// plug-ins get theirs from the build and must not define it again.
#define KX_DEFINE_MODULE_VERSION(Name) \
  KX_EXTERN_C const char* KxVersion_##Name() { return KX_VERSION_STRING; }

// 0 when logger and operator input were made; 0x90000000 otherwise, after
// writing why (to the logger when there is one, else to the output window).
// A logger or operator input made before a failure stays in its reference:
// end the run with Common_EndTestSuite as usual. Only running out of memory
// escapes as an exception.
KX_EXPORT RETURN_CODE Common_InitTestSuite(KXLogger*& logger, tagTS_LOG_TYPE logType, CUserInput*& userInput,
                                           const char* applicationName, COutputBuffer* outputBuffer,
                                           bool displayVersions, const char* consoleLogFileName,
                                           bool registerLogger);
// Destroys the operator input and the logger of the references and sets them
// to null; with a null logger reference, the application state's current
// logger instead. The application state names neither afterwards. A second
// call does nothing.
KX_EXPORT RETURN_CODE Common_EndTestSuite(KXLogger*& logger, CUserInput*& userInput);
// The same for the application state's own operator input and logger.
KX_EXPORT RETURN_CODE Common_EndTestSuite();
KX_EXPORT RETURN_CODE Common_CleanupUserInput(CUserInput*& userInput);

// "<name> Version <version> (OS Build <kernel release>)" from /etc/os-release
// and the kernel. Throws KXRunTimeException for a null logger.
KX_EXPORT void Common_DisplayOSVersionInfo(KXLogger* logger);
// A blank line, then the version lines of Workbench.exe, CoreKit.dll,
// PromptKit.dll, BenchCore.dll and PlanReader.dll.
KX_EXPORT void Common_DisplayEngineFileVersions(KXLogger* logger);
// "<file> ver a.b.c.d" (also added to the suite report as "Test-Version"),
// or "Could not get version information for <file>" as a warning.
KX_EXPORT void Common_DisplayFileVersion(const char* fileName, KXLogger* logger);
KX_EXPORT void Common_DisplayFileVersion(const std::string& fileName, KXLogger* logger);

// "Quiet", "Minimal", "Low", "Normal", "Verbose", "Diagnostic" (also 6..254),
// "Internal" (255).
KX_EXPORT KxStringPtr GetLogLevelName(eKXLogVerbosity level);

// Test hook: the os-release file to read (null restores /etc/os-release).
KX_EXPORT void SetOsReleasePathForTesting(const char* path);
