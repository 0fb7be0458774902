// A log that keeps what the checks wrote: each line with its status and
// style, and each catalogue row in the order logged.
#pragma once

#include <string>
#include <vector>

#include <audiotests/checks.h>

namespace uac3test {

struct Row {
  std::string catalogue;  // "UAC3" or "USB 2"
  uint32_t row = 0;
  TEST_STATUS status = 0;
  bool operator==(const Row&) const = default;
};

struct LineSeen {
  TEST_STATUS status = 0;
  uac3::Style style = uac3::Style::Plain;
  std::string text;
};

class RecordingLog final : public uac3::Uac3Log {
 public:
  void AssertUac3(TEST_STATUS status, uint32_t row) override { rows.push_back({"UAC3", row, status}); }
  using uac3::Uac3Log::AssertUac3;
  void AssertUsb2At(TEST_STATUS status, uint32_t tag) override { rows.push_back({"USB 2", tag, status}); }

  // The first line holding `text`; null when none does.
  const LineSeen* Find(const std::string& text) const {
    for (const LineSeen& line : lines) {
      if (line.text.find(text) != std::string::npos) return &line;
    }
    return nullptr;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const LineSeen& line : lines) texts.push_back(line.text);
    return texts;
  }
  // Every line's status ORed, as a logger collects it.
  TEST_STATUS Collected() const {
    TEST_STATUS word = 0;
    for (const LineSeen& line : lines) word |= line.status;
    for (const Row& row : rows) word |= row.status;
    return word;
  }

  std::vector<LineSeen> lines;
  std::vector<Row> rows;

 protected:
  void WriteStyled(TEST_STATUS status, uac3::Style style, const char* text) override {
    lines.push_back({status, style, text});
  }
};

inline Row Uac3Row(uint32_t row) { return {"UAC3", row, TEST_STATUS_FAIL}; }
inline Row Usb2Row(uint32_t row, TEST_STATUS status) { return {"USB 2", row, status}; }

}  // namespace uac3test
