// A logger that keeps every line it is asked to write, for checking texts and
// severities.
#pragma once

#include <string>
#include <vector>

#include <benchcore/Logger.h>

class CaptureLogger : public KXLogger {
 public:
  struct Line {
    TEST_STATUS status;
    std::string text;
  };
  std::vector<Line> lines;

  std::string All() const {
    std::string all;
    for (const auto& line : lines) all += line.text + "\n";
    return all;
  }

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo*) override {
    lines.push_back({status, text ? text : ""});
    return 0;
  }
};
