// The Get Max LUN and Bulk-Only Mass Storage Reset checks.
#include "bulkonlytests/class_requests.h"

#include <array>

namespace bot {

namespace {

constexpr uint8_t kGetMaxLunRequest = 0xFE;
constexpr uint8_t kResetRequest = 0xFF;
constexpr uint16_t kWrongIndex = 0xFFFF;
constexpr uint16_t kWrongValue = 1;
constexpr uint8_t kHighestLun = 15;
// A completed IN request that moved fewer bytes than asked.
constexpr RETURN_CODE kShortPacket = 0x4000400E;

// Exactly one byte moved: the result's low 24 bits 1 and its top byte 0.
bool OneByte(RETURN_CODE rc) {
  const auto bits = static_cast<uint32_t>(rc);
  return (bits & 0xFFFFFFu) == 1 && (bits >> 24) == 0;
}

// One check's run: its result, the code of its last request, and the end
// that finds the device again after a failure.
class ClassCheck {
 public:
  ClassCheck(BotLog& log, const ClassRequestServices& services, uint8_t interfaceNumber)
      : log_(log), s_(services), interface_(interfaceNumber) {
    waiver_.notice = services.notice;
  }

  RETURN_CODE Send(const char* line, uint8_t request, uint16_t value, uint16_t index, bool in, uint8_t* data,
                   uint16_t length, uint16_t timeoutMs) {
    log_.Info("%s", line);
    last_ = s_.request(request, value, index, in, data, length, timeoutMs);
    if (last_ == kTimeout) log_.Info("Control Request timed out!\n");
    return last_;
  }
  uint16_t Interface() const { return interface_; }

  // A row that fails the check, after its line.
  void Fail(const char* line, uint32_t row) {
    log_.Error("%s", line);
    FailRow(row);
  }
  void FailRow(uint32_t row) {
    log_.AssertUsb2(row);
    result_ = TEST_STATUS_FAIL;
  }
  // A malformed request the device did not refuse: the row waived.
  void Waive(const char* line, const char* name, uint32_t row) {
    log_.Error("%s", line);
    AutoWaiver(log_, waiver_, name, row);
  }
  void MaxLunValue(uint8_t value) {
    log_.Info("Max LUN value = %d\n", static_cast<int>(value));
    if (value > kHighestLun) Fail("Invalid Max LUN value, must be 0 to 15\n", 517);
  }

  // After a failed request or check the device is found again.
  TEST_STATUS End(const char* reenumerating) {
    if (Failed(last_) || result_ == TEST_STATUS_FAIL) {
      log_.Info("%s", reenumerating);
      s_.reattach();
    }
    if (s_.refresh) s_.refresh();
    return result_;
  }

  // The valid Get Max LUN: a STALL reads as LUN 0; a success moves one byte.
  bool ValidGetMaxLun() {
    uint8_t value = 0;
    const RETURN_CODE rc =
        Send("Issuing valid Get Max LUN request\n", kGetMaxLunRequest, 0, interface_, true, &value, 1,
             ModuleTimeouts().classRequestMs);
    if (rc == kStall) {
      last_ = 0;
      value = 0;
    } else if (!Failed(rc) && !OneByte(rc)) {
      last_ = kFailed;
    }
    if (Failed(last_)) {
      Fail("Invalid error issuing Get Max LUN request\n", 516);
      return false;
    }
    MaxLunValue(value);
    return true;
  }

  bool ValidReset() {
    const RETURN_CODE rc =
        Send("Issuing valid BOT MSC Reset request\n", kResetRequest, 0, interface_, false, nullptr, 0,
             ModuleTimeouts().resetMs);
    if (!Failed(rc)) return true;
    Fail("Invalid error issuing BOT MSC Reset request\n", 518);
    return false;
  }

 private:
  BotLog& log_;
  const ClassRequestServices& s_;
  uint16_t interface_;
  TransportServices waiver_;
  TEST_STATUS result_ = 0;
  RETURN_CODE last_ = 0;
};

constexpr const char* kMaxLunReenumerating = "Re-enumerating device\n";

}  // namespace

TEST_STATUS CheckGetMaxLun(BotLog& log, const ClassRequestServices& services, uint8_t interfaceNumber) {
  ClassCheck c(log, services, interfaceNumber);
  const uint16_t timeout = ModuleTimeouts().classRequestMs;
  if (!c.ValidGetMaxLun()) return c.End(kMaxLunReenumerating);

  static constexpr struct {
    const char* line;
    uint16_t value;
    bool wrongIndex;
  } kMustStall[] = {{"Issuing Get Max LUN request with invalid wIndex parameter\n", 0, true},
                    {"Issuing Get Max LUN request with invalid wValue parameter\n", kWrongValue, false}};
  for (const auto& step : kMustStall) {
    uint8_t value = 0;
    const RETURN_CODE rc = c.Send(step.line, kGetMaxLunRequest, step.value, step.wrongIndex ? kWrongIndex : c.Interface(),
                                  true, &value, 1, timeout);
    if (rc == kStall) continue;
    c.Waive("Invalid response from Get Max LUN request, expected STALL\n", "5.5.6", 520);
    return c.End(kMaxLunReenumerating);
  }

  // wLength 0: a STALL, or a completion that moved nothing.
  RETURN_CODE rc = c.Send("Issuing Get Max LUN request with incorrect Length parameter (=0)\n", kGetMaxLunRequest, 0,
                          c.Interface(), true, nullptr, 0, timeout);
  if (rc != kStall && rc != 0) {
    if (Failed(rc)) {
      c.Waive("Invalid response from Get Max LUN request, expected STALL or success\n", "5.5.6", 520);
      return c.End(kMaxLunReenumerating);
    }
    c.Waive("Invalid response from Get Max LUN request, expected NO data to be returned\n", "5.5.6", 520);
  }

  // wLength 2: a STALL, or one byte only.
  std::array<uint8_t, 2> two = {0xFF, 0xFF};
  rc = c.Send("Issuing Get Max LUN request with incorrect Length parameter (>1)\n", kGetMaxLunRequest, 0,
              c.Interface(), true, two.data(), 2, timeout);
  if (rc != kStall) {
    if (Failed(rc)) {
      c.Waive("Invalid response from Get Max LUN request, expected STALL or success\n", "5.5.6", 520);
      return c.End(kMaxLunReenumerating);
    }
    if (!OneByte(rc) && rc != kShortPacket) {
      log.Error("Invalid response from Get Max LUN request, expected 1 byte of data to be returned but recived %d "
                "bytes\n",
                static_cast<int>(rc));
      c.FailRow(516);
      return c.End(kMaxLunReenumerating);
    }
    c.MaxLunValue(two[0]);
  }

  (void)c.ValidGetMaxLun();
  return c.End(kMaxLunReenumerating);
}

TEST_STATUS CheckMassStorageReset(BotLog& log, const ClassRequestServices& services, uint8_t interfaceNumber) {
  ClassCheck c(log, services, interfaceNumber);
  constexpr const char* kReenumerating = "Re-enumerating device";
  if (!c.ValidReset()) return c.End(kReenumerating);
  const uint16_t timeout = ModuleTimeouts().classRequestMs;
  // The two data bytes of the wLength step are not looked at by anything.
  std::array<uint8_t, 2> data = {0x00, 0x00};
  static constexpr struct {
    const char* line;
    uint16_t value;
    bool wrongIndex;
    uint16_t length;
  } kMustStall[] = {{"Issuing BOT MSC Reset request with incorrect wIndex parameter\n", 0, true, 0},
                    {"Issuing BOT MSC Reset request with incorrect wValue parameter\n", kWrongValue, false, 0},
                    {"Issuing BOT MSC Reset request with incorrect Length parameter (>0)\n", 0, false, 2}};
  for (const auto& step : kMustStall) {
    // The wValue and wLength steps go to index 0, not the interface's number.
    const uint16_t index = step.wrongIndex ? kWrongIndex : 0;
    const RETURN_CODE rc = c.Send(step.line, kResetRequest, step.value, index, false,
                                  step.length != 0 ? data.data() : nullptr, step.length, timeout);
    if (rc == kStall) continue;
    c.Waive("Invalid response from BOT MSC Reset, expected STALL\n", "5.5.7", 521);
    return c.End(kReenumerating);
  }
  (void)c.ValidReset();
  return c.End(kReenumerating);
}

}  // namespace bot
