// What every hub scenario observes: a port's status word against an expected
// one, the other ports' status before and after the event, and the hub's
// change notification naming exactly the port under test.
#include <algorithm>
#include <array>

#include "hshub/checks.h"

namespace hshub {

namespace {

// Reads port status words and change notifications through HubServices and reduces them to return
// codes that the scenarios test with Failed. GetStatusOfAllPorts stores port n at index n - 1, and
// ComparePortStatus expects that layout in both of its arrays. PromptForChangeNotification repeats
// ReadChangeNotification while the operator's prompt is open. No state is kept between calls.
constexpr size_t kChangeBufferBytes = 64;
constexpr uint32_t kPromptReadMs = 50;

// Lowest byte first, whatever the host's byte order: 08 00 00 00 gives 8. Bytes missing from a
// short span count as zero.
uint32_t Little32(std::span<const uint8_t> bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4 && i < bytes.size(); ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace

RETURN_CODE GetStatusOfAllPorts(checkkit::CheckLog& log, const HubServices& hub, std::span<uint32_t> statuses,
                                uint8_t count) {
  RETURN_CODE last = 0;
  // The smaller of the two bounds the writes. With no ports the loop is skipped and the result is
  // 0; after a failure the later entries keep their old content.
  const size_t ports = std::min<size_t>(count, statuses.size());
  for (size_t i = 1; i <= ports; ++i) {
    const auto port = static_cast<uint8_t>(i);
    statuses[i - 1] = 0;
    if (!hub.hasPort(port)) {
      log.Line(TEST_STATUS_FAIL, "KXHub_GetStatusOfAllPorts::Can't get Port object for port %d\n", port);
      return kFailure;
    }
    last = hub.readStatus(port, statuses[i - 1]);
    if (Failed(last)) {
      log.Line(TEST_STATUS_FAIL, "KXHub_GetStatusOfAllPorts::GetPortStatus failed for port %d (status = 0x%08X)\n",
               port, static_cast<uint32_t>(last));
      return kFailure;
    }
  }
  return last;
}

RETURN_CODE CheckPortStatusBits(checkkit::CheckLog& log, const HubServices& hub, uint8_t port, uint32_t expected,
                                uint32_t dontCare) {
  if (!hub.hasPort(port)) {
    log.Line(TEST_STATUS_FAIL, "KXHub_CheckPortStatusBits::Can't get Port object\n");
    return kFailure;
  }
  uint32_t status = 0;
  const RETURN_CODE read = hub.readStatus(port, status);
  if (Failed(read)) {
    log.Line(TEST_STATUS_FAIL, "KXHub_CheckPortStatusBits::GetPortStatus failed\n");
    return read;
  }
  // Masking both sides drops the ignored bits: status 0x0503 against 0x0103 with dontCare 0x0400
  // compares 0x0103 on each side and passes. A mismatch is not logged here, so the caller has to
  // report it.
  return (status & ~dontCare) == (expected & ~dontCare) ? 0 : kFailure;
}

RETURN_CODE ComparePortStatus(checkkit::CheckLog& log, std::span<const uint32_t> initial, std::span<const uint32_t> final,
                              uint8_t portUnderTest, uint8_t count) {
  RETURN_CODE result = 0;
  const size_t ports = std::min<size_t>({count, initial.size(), final.size()});
  for (size_t i = 1; i <= ports; ++i) {
    // The port under test is expected to change. The loop goes on after a difference so that each
    // differing port gets its own line.
    if (i == portUnderTest || initial[i - 1] == final[i - 1]) continue;
    log.Error("Port %d: initial status not equal to final status (initial=0x%08X, final=0x%08X", static_cast<int>(i),
              initial[i - 1], final[i - 1]);
    result = kFailure;
  }
  return result;
}

RETURN_CODE ReadChangeNotification(checkkit::CheckLog& log, const HubServices& hub, uint8_t port, uint32_t timeoutMs) {
  std::array<uint8_t, kChangeBufferBytes> buffer{};
  const RETURN_CODE read = hub.readChange(buffer, timeoutMs);
  if (Failed(read)) return read;
  log.Info("Received a port change notification\n");
  // Bit n stands for port n, so port 3 needs exactly 0x00000008; 0x0000000A fails because it names
  // port 1 too.
  const uint32_t bits = Little32(buffer);
  // Port numbers past 31 cannot be named by the first 32 bits.
  if (port < 32 && bits == (1u << port)) return read;
  log.Error("Change notification data not correct [%08X]\n", bits);
  return static_cast<RETURN_CODE>(static_cast<uint32_t>(read) | kFailBit);
}

RETURN_CODE PromptForChangeNotification(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                                        const std::string& text, uint8_t port, uint32_t promptTimeoutMs) {
  prompt.show(text, promptTimeoutMs, "ABORT");
  RETURN_CODE result = ReadChangeNotification(log, hub, port, kPromptReadMs);
  // A notification for another port is treated like none, and reading goes on. The prompt is
  // checked only after a failed read, so a change already read wins over the operator's answer.
  while (Failed(result)) {
    if (prompt.ended() || prompt.answeredOrTimedOut()) {
      log.Error("Port Notification not detected [%d]\n", port);
      result = kFailure;
      break;
    }
    result = ReadChangeNotification(log, hub, port, kPromptReadMs);
  }
  prompt.close();
  return result;
}

}  // namespace hshub
