// The run configuration as the engine and the front end see it: the choices
// the front end makes for a run (development mode, prompting of test
// parameters) and what a run leaves for the front end (the parts of the
// report's name, whether a test function is executing, the window message a
// test waits for). Every value lives in the application state (CAppState);
// these are the engine's names for them. Safe from any thread.
//
// Whether a run only validates is CAppState::OnlyValidate, the run type
// CAppState::GetRunType.
#pragma once

#include <benchcore/AppState.h>
#include <platform/export.h>

#include <cstdint>
#include <string>

class KX_EXPORT CRunConfig {
 public:
  // Development mode: the front end's validate-only choice is offered and
  // the pause between tests is 0.
  static void DevelopmentMode(bool on);
  static bool DevelopmentMode();

  // The prompting of test parameters (EPromptType): 0 none, 1 the operator
  // is asked.
  static void PromptType(int32_t type);
  static int32_t PromptType();

  // True while a test function runs (the front end greys its controls).
  static void FunctionIsExecuting(bool executing);
  static bool FunctionIsExecuting();

  // The window message a running test waits for (0: none).
  static void MessageToFilter(uint32_t message);
  static uint32_t MessageToFilter();
  static void ClearMessageToFilter() { MessageToFilter(0); }

  // The result part of the report's name: a run starts it empty and appends
  // " - <result word>" (and " - DEBUG"); the front end names the report with it.
  static void ReportNamePart(const std::string& text);
  static void AppendReportNamePart(const std::string& text);
  static std::string ReportNamePart();

  // The key under which the run reads the machine-wide settings
  // "KXLogVerbosity" and "KXMinimumDisplayUpdateTime".
  static std::string ProductKeyPath();  // "HKLM\Software\Orvane\Tarkel"

  // Everything above back to its state at start (tests).
  static void ResetForTesting();
};
