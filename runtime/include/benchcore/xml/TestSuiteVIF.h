// The suite's vendor info file: asked for once per run, kept in the
// application state (CAppState::TestSuiteVIF) for every test of the run, and
// deleted at the end. Both functions are exported under these plain names for
// suites to call; they never throw.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

class KXLogger;
class CUserInput;

// The argument of both functions: the run's logger, then its operator input.
struct KXSuiteVIFContext {
  KXLogger* logger;
  CUserInput* userInput;
};

// 1 when the chosen file was loaded; 0x40000000 when nothing was chosen or a
// prerequisite is missing; 0x80000000 when the chosen file could not be
// loaded (the reason is in the log).
KX_EXTERN_C TEST_STATUS TestSuiteVIF_Initialize(KXSuiteVIFContext* context);
// Deletes the run's vendor info file; always 1.
KX_EXTERN_C TEST_STATUS TestSuiteVIF_Cleanup(KXSuiteVIFContext* context);
