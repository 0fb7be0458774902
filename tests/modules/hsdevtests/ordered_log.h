// A check log that keeps the USB 2 rows among the lines, in the order they
// were logged ("row 94" after the line before it), as well as apart.
#pragma once

#include <string>
#include <vector>

#include "recording_log.h"

namespace hsdevtest {

class OrderedLog : public ssdevtest::RecordingLog {
 public:
  void AssertUsb2(uint32_t tag) override {
    RecordingLog::AssertUsb2(tag);
    lines.push_back({TEST_STATUS_FAIL, "row " + std::to_string(tag)});
  }
  // Where a line stands among the lines; lines.size() when it is not there.
  size_t PositionOf(const std::string& text) const {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text == text) return i;
    }
    return lines.size();
  }
};

}  // namespace hsdevtest
