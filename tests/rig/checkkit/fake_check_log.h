// A check log that keeps what the checks reported: each line with its status
// and each assertion row with its catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <checkkit/check_log.h>

class RecordingCheckLog : public checkkit::CheckLog {
 public:
  struct WrittenLine {
    TEST_STATUS status;
    std::string text;
  };
  struct Row {
    TEST_STATUS status;
    uint32_t tag;
  };
  std::vector<WrittenLine> lines;
  std::vector<Row> usb3Rows;
  std::vector<uint32_t> usb2Rows;

  void AssertUsb3(TEST_STATUS status, uint32_t tag) override { usb3Rows.push_back({status, tag}); }
  using CheckLog::AssertUsb3;
  void AssertUsb2(uint32_t tag) override { usb2Rows.push_back(tag); }

 protected:
  void Write(TEST_STATUS status, const char* text) override { lines.push_back({status, text}); }
};
