// A port's status word against an expected one, snapshots of every port and
// their comparison, and the notifications of the status change endpoint.
#include <array>

#include "sshubtests/port_procedures.h"
#include "sshubtests/port_status.h"

namespace sshub {
namespace {

constexpr uint32_t kNotificationTimeoutMs = 50;
constexpr size_t kNotificationBuffer = 64;
constexpr uint32_t kPromptPollMs = 1;

}  // namespace

// A code counts as failed when bit 31 is set and bit 30 is clear: 0x80000001 fails, while
// 0xC0000001 does not, although it is negative as a signed number. A test for result < 0 therefore
// catches more codes than this one.
bool IsFailure(RETURN_CODE result) {
  const auto word = static_cast<uint32_t>(result);
  return (word & 0x80000000u) != 0 && (word & 0x40000000u) == 0;
}

// Bits set in dontCare are cleared on both sides first, so they neither cause a mismatch nor reach
// the logged comparison. With expected 0x0203, dontCare 0x0200 and a status word of 0x0003, both
// sides become 0x0003 and the result is 0. A failed read returns its own code, not
// kUnexpectedData.
RETURN_CODE CheckPortStatusBits(checkkit::CheckLog& log, const HubPorts& hub, uint8_t port, uint32_t expected,
                                uint32_t dontCare) {
  if (!hub.isHub || !hub.hasPort || !hub.hasPort(port)) {
    log.Error("KXHub_CheckPortStatusBits::Can't get Port object\n");
    return kOutOfRange;
  }
  uint32_t word = 0;
  const RETURN_CODE read = hub.status(port, word);
  if (IsFailure(read)) {
    log.Error("KXHub_CheckPortStatusBits::GetPortStatus failed\n");
    return read;
  }
  const uint32_t wanted = expected & ~dontCare;
  const uint32_t actual = word & ~dontCare;
  if (wanted == actual) return 0;
  ComparePortStatus(log, wanted, "Expected", actual, "Actual");
  return kUnexpectedData;
}

RETURN_CODE GetStatusOfAllPorts(checkkit::CheckLog& log, const HubPorts& hub, std::span<uint32_t> snapshot,
                                uint8_t count) {
  RETURN_CODE result = 0;
  // Port n lands in element n - 1, and elements past count stay untouched. The counter is wider
  // than count, so a count of 255 ends the loop instead of wrapping to 0.
  for (uint32_t n = 1; n <= count && n <= snapshot.size(); ++n) {
    uint32_t& element = snapshot[n - 1];
    element = 0;
    const auto port = static_cast<uint8_t>(n);
    if (!hub.isHub || !hub.hasPort || !hub.hasPort(port)) {
      log.Line(TEST_STATUS_FAIL, "Get hub port for port number : %u failed \n", n);
      return kFailure;
    }
    result = hub.status(port, element);
    if (IsFailure(result)) {
      element = 0;
      log.Line(TEST_STATUS_FAIL, "Get port status for port number  : %u failed RETURN_CODE : 0x%X\n", n,
               static_cast<uint32_t>(kFailure));
      return kFailure;
    }
  }
  return result;
}

RETURN_CODE CompareStatusOfAllPorts(checkkit::CheckLog& log, std::span<const uint32_t> first,
                                    std::span<const uint32_t> second, uint8_t portUnderTest, uint8_t count,
                                    uint16_t skip) {
  RETURN_CODE result = 0;
  for (uint32_t n = 1; n <= count && n <= first.size() && n <= second.size(); ++n) {
    // Ports start at 1, so a portUnderTest of 0 excludes nothing. A mismatch only sets the result,
    // and the loop goes on to report the remaining ports.
    if (n == portUnderTest || GetMaskBits(skip, n, 1) != 0) continue;
    if (first[n - 1] == second[n - 1]) continue;
    log.Info("Mismatch on port %u.", n);
    ComparePortStatus(log, first[n - 1], "Initial State", second[n - 1], "Final State");
    result = kFailure;
  }
  return result;
}

RETURN_CODE WaitForPortChangeNotification(checkkit::CheckLog& log, const HubPorts& hub, uint8_t port) {
  if (!hub.isHub || !hub.readStatusChange) return kFailure;
  std::array<uint8_t, kNotificationBuffer> buffer{};
  const RETURN_CODE read = hub.readStatusChange(buffer, kNotificationTimeoutMs);
  if (IsFailure(read)) {
    log.Info("Did not receive a port change notification.");
    return read;
  }
  log.Info("Received a port change notification\n");
  const auto word = static_cast<uint32_t>(read);
  // The low 24 bits of a read that did not fail are taken as the number of bytes received. An odd
  // count is logged but does not end the method; the bitmap comparison below decides the result.
  const uint32_t bytes = word & 0x00FFFFFFu;
  const bool highByteClear = (word >> 24) == 0;
  const bool oneByte = bytes == 1 && highByteClear;
  if (bytes > 2 || (bytes == 0 && highByteClear)) {
    log.Error("Status change bitmap returned invalid number of bytes: (returned %d [0x%08X] bytes).",
              static_cast<int32_t>(read), word);
  } else {
    log.Info("Status change bitmap returned %d byte%s", static_cast<int32_t>(read), oneByte ? "" : "s");
  }
  // The first byte is the low one: bytes 0x00 0x01 give 0x0100, which is bit 8.
  uint16_t bitmap = static_cast<uint16_t>(buffer[0] | buffer[1] << 8);
  if (oneByte) bitmap &= 0x00FF;
  // A port above 15 has no bit in the bitmap, so no bitmap names it alone.
  uint16_t expected = 0;
  SetMaskBit(expected, port);
  // The whole bitmap must match, so a change on a second port at the same time is rejected too.
  // Without the zero test, port 16 would match an empty bitmap.
  if (expected != 0 && bitmap == expected) return read;
  log.Error("Did not receive expected port change notification on port %d [port notification: 0x%04X]\n", port,
            bitmap);
  // Setting the top bit makes the result negative while keeping the byte count: 0x00000001 becomes
  // 0x80000001. The loop in PromptAndWaitForPortChange relies on this to go on waiting after a
  // notification for the wrong port.
  return static_cast<RETURN_CODE>(word | 0x80000000u);
}

RETURN_CODE PromptAndWaitForPortChange(checkkit::CheckLog& log, const HubPorts& hub, const OperatorPrompts& prompts,
                                       const std::string& text, uint8_t port, uint32_t timeoutMs) {
  log.Info("Prompt user:  %s", text.c_str());
  if (prompts.update) prompts.update(false, false);
  prompts.open(text, timeoutMs, "ABORT");
  RETURN_CODE result = WaitForPortChangeNotification(log, hub, port);
  // The endpoint is read once before the prompt is first polled, so a matching notification wins
  // over a button press. Leaving the loop by either way reaches the close below.
  while (result < 0) {
    // A status change endpoint that fails at once must not hold time
    // still: each round waits on the prompt for a millisecond.
    const bool ended = prompts.wait(kPromptPollMs) != kWaitTimeout;
    if (ended || prompts.timedOut() || prompts.pressed()) {
      log.Error("Port Notification not detected [%d]\n", port);
      result = kFailure;
      break;
    }
    result = WaitForPortChangeNotification(log, hub, port);
  }
  prompts.close();
  return result;
}

}  // namespace sshub
