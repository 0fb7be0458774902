// What every check of the module shares: its log, its thrown errors, the
// names of device speeds and the check of one string index field.
#include <cstdarg>
#include <iterator>

#include "billboardtests/checks.h"

namespace bb {

BillboardLog::~BillboardLog() = default;

void BillboardLog::Heading(const char* text) { WriteStyled(TEST_STATUS_INFO, Style::Heading, text); }

// The style is a member that Write picks up when the formatted line reaches it. It must go back to
// Plain afterwards, or later lines would turn red too.
void BillboardLog::RedInfo(const char* format, ...) {
  m_style = Style::Red;
  va_list args;
  va_start(args, format);
  LineV(TEST_STATUS_INFO, format, args);
  va_end(args);
  m_style = Style::Plain;
}

void BillboardLog::Write(TEST_STATUS status, const char* text) { WriteStyled(status, m_style, text); }

const char* SpeedName(uint8_t speed) {
  static const char* const kNames[] = {"Low Speed", "Full Speed", "High Speed", "SuperSpeed", "SuperSpeedPlus"};
  // The bound check makes a code outside the table, such as 5, come out as Unknown Speed.
  return speed < std::size(kNames) ? kNames[speed] : "Unknown Speed";
}

void ValidateStringDescriptor(BillboardLog& log, const BillboardServices& device, uint8_t index, const char* name,
                              BB_Assertion_Tags row) {
  // Tested first because name is formatted as a string right below.
  if (name == nullptr) ThrowRunTimeException("%s: String Descriptor Name is NULL", "ValidateStringDescriptor");
  log.Info("%s = %02Xh", name, index);
  // In USB, index 0 means that the device has no such string, so nothing is requested. Like a
  // failed string test below, this logs the row as a warning, not a failure.
  if (index == 0) {
    log.Info("  String index is zero for a %s string descriptor.", "recommended");
    log.AssertBB(TEST_STATUS_WARNING, row);
    return;
  }
  const RETURN_CODE rc = device.testString(index, name);
  if (rc < 0) {
    log.RedInfo("Unable to retrieve string descriptor. Index: %d. (Status = 0x%08X)", index,
                static_cast<uint32_t>(rc));
    log.AssertBB(TEST_STATUS_WARNING, row);
  }
}

}  // namespace bb
