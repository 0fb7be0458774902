// The run configuration has one home: the application state (CAppState)
// holds the choices the front end makes for a run (development mode, the
// prompting of test parameters, whether only validating, the run type) and
// what a run leaves for the front end (the parts of the report's name,
// whether a test function is executing, the window message a test waits
// for). The engine and the front end read and write them there and nowhere
// else. What remains here is what the engine derives from it.
#pragma once

#include <benchcore/AppState.h>
#include <platform/export.h>

#include <string>

class KX_EXPORT CRunConfig {
 public:
  // The result part of the report's name as text (empty when none is set).
  static std::string ReportNamePart();

  // The key under which the run reads the machine-wide settings
  // "KXLogVerbosity", "KXMinimumDisplayUpdateTime" and "KXDisplayFrameRate".
  static std::string ProductKeyPath();  // "HKLM\Software\Orvane\Tarkel"

  // The application state's run fields back to their state at start (tests).
  static void ResetForTesting();
};
