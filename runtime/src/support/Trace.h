// Software trace of the logger and the output buffer: off unless a trace
// session enabled the run-time services' provider with flag 2.
#pragma once

#include <string_view>

namespace kx::benchcore {

// Logger messages: 10 a line given to DoWrite, 11 start time, 12 a dropped
// diagnostic, 13 stop time, 14 duration, 15 held-back text of a failed test,
// 16 stopping line, 17 suite summary, 18 test results.
enum class LoggerTrace : int {
  Line = 10,
  StartTime = 11,
  DroppedDiagnostic = 12,
  StopTime = 13,
  Duration = 14,
  HeldBackText = 15,
  StoppingLine = 16,
  SuiteSummary = 17,
  TestResults = 18,
};

bool LoggerTraceEnabled();
void TraceLogger(LoggerTrace message, std::string_view text);
void TraceOutputVerbose(std::string_view text);

}  // namespace kx::benchcore
