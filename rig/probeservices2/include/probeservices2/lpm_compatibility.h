// Whether a USB 2 device must support link power management (L1), and
// whether it is required to, judged from its USB release number: the rule
// the L1 tests start from.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

class KXLogger;

namespace usb2 {

struct LpmNeeds {
  bool compatible = true;  // 0x0201 and above
  bool required = true;    // 0x0210 and above
};

KX_EXPORT LpmNeeds LpmNeedsOf(uint16_t bcdUSB);

// The release number is unreadable: what the judgement returns.
inline constexpr RETURN_CODE kReleaseUnreadable = static_cast<RETURN_CODE>(0x90000000u);

// Reads the release number through `release` and logs what it means for
// LPM, naming the device `word` ("hub" or "device"). Both outputs start as
// true and stay so when the number cannot be read: `assertUnreadable` then
// logs its row and the result is kReleaseUnreadable; otherwise 0.
KX_EXPORT RETURN_CODE JudgeLpmCompatibility(KXLogger* logger, const char* word,
                                            const std::function<RETURN_CODE(uint16_t& bcdUSB)>& release,
                                            const std::function<void()>& assertUnreadable, bool& compatible,
                                            bool& required);

}  // namespace usb2
