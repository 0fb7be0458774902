/*
 * Decides from a device's USB release number whether it is compatible with LPM and whether LPM is
 * required, and logs both answers.
 */
#include "probeservices2/lpm_compatibility.h"

#include "log_line.h"

namespace usb2 {

LpmNeeds LpmNeedsOf(uint16_t bcdUSB) {
  const auto major = static_cast<uint8_t>(bcdUSB >> 8);
  const auto minor = static_cast<uint8_t>(bcdUSB & 0xFF);
  LpmNeeds needs;
  // 0x0200 is neither compatible nor required, 0x0201 is compatible only, and 0x0210 or a major
  // number above 2 is both.
  needs.compatible = major > 2 || (major == 2 && minor != 0);
  needs.required = major > 2 || (major == 2 && minor >= 0x10);
  return needs;
}

RETURN_CODE JudgeLpmCompatibility(KXLogger* logger, const char* word,
                                  const std::function<RETURN_CODE(uint16_t& bcdUSB)>& release,
                                  const std::function<void()>& assertUnreadable, bool& compatible, bool& required) {
  // Both answers start as true, so a caller that goes on after an unreadable release sees LPM as
  // compatible and required.
  compatible = true;
  required = true;
  uint16_t bcdUSB = 0;
  if (!ReturnCodeAcceptable(release(bcdUSB))) {
    LogLine(logger, TEST_STATUS_ERROR, "Unable to get BCD USB version of %s.", word);
    assertUnreadable();
    return kReleaseUnreadable;
  }
  LogLine(logger, TEST_STATUS_INFO, "USB version of %s is %X.%02X.", word, bcdUSB >> 8, bcdUSB & 0xFF);
  const LpmNeeds needs = LpmNeedsOf(bcdUSB);
  compatible = needs.compatible;
  LogLine(logger, TEST_STATUS_INFO, "DUT %s compatible with LPM.", compatible ? "IS" : "is NOT");
  required = needs.required;
  LogLine(logger, TEST_STATUS_INFO, "LPM %s required for DUT", required ? "IS" : "is NOT");
  return 0;
}

}  // namespace usb2
