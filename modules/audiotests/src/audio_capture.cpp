// TD 4.37: capture from the IN data endpoints of the settings with
// auxiliary protocols, the SIP framing of every captured packet, and one
// packet to the first OUT data endpoint. The SubHeader walk reads only the
// bytes captured and ends: a SubHeader of length 0, or one that would run
// past the captured bytes, ends it (the lengths summed then fall short of
// wHeaderLength, which row 1024 reports).
#include "audiotests/audio_capture.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "audiotests/ac_helpers.h"

namespace uac3 {

namespace {

using checkkit::DescriptorView;

// Captures packets from a device's IN endpoints, checks the header at the start of each, then
// sends one packet to an OUT endpoint. AudioCaptureTest runs the IN phase before the OUT phase,
// and a StopTest from the first skips the second. Both phases open endpoints through
// SetUpEndpoint, whose steps must keep their order. CheckSipDescriptor judges one packet and can
// be called on its own, but it shares a module-wide counter of checked packets, so its verdict on
// an empty header depends on earlier calls.
constexpr uint8_t kAsGeneral = 0x01;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kOutFill = 0x01;
constexpr int kCapturedPackets = 10;

constexpr uint16_t kHeaderFollows = 0x0001;
constexpr uint16_t kFirstReservedFlag = 0x0008;
constexpr size_t kFirstSubHeader = 4;
constexpr uint8_t kLastSubHeaderByte1 = 1;
constexpr uint8_t kLastOffset = 15;

// Packets checked since the module was loaded.
std::atomic<uint32_t> g_checkedSips{0};

// The fields of one SubHeader, read within the captured bytes.
struct SubHeader {
  uint8_t length;
  uint8_t second;
  uint8_t offset;
  uint8_t reserved;
};

SubHeader SubHeaderAt(const DescriptorView& packet, size_t at) {
  return {packet.U8(at), packet.U8(at + 1), packet.U8(at + 2), packet.U8(at + 3)};
}

// Returns true when a row was logged. A missing header flag only logs an error and does not change
// the result.
bool CheckSubHeader(Uac3Log& log, const SubHeader& s, bool headerFlagged) {
  bool failed = false;
  const auto row = [&](uint32_t number) {
    log.AssertUac3(number);
    failed = true;
  };
  if (!headerFlagged) log.Error("no header is shown in SIP descriptor but it is present.");
  if (s.second > kLastSubHeaderByte1) {
    row(UAC3_FMT_2_4_8);
    row(UAC3_FMT_2_4_6);
  }
  if (s.offset > kLastOffset) row(UAC3_FMT_3_1_1);
  if (s.reserved != 0) row(UAC3_FMT_3_1_2);
  return failed;
}

// Walks the SubHeaders from byte 4 until their lengths reach wHeaderLength;
// returns the lengths summed.
uint32_t WalkSubHeaders(Uac3Log& log, const DescriptorView& packet, size_t captured, uint16_t headerLength,
                        bool headerFlagged, bool& failed) {
  // 32 bits keep the sum from wrapping: it can reach 65534 and then grow by up to 255, which 16
  // bits would not hold.
  uint32_t sum = 0;
  size_t at = kFirstSubHeader;
  while (sum < headerLength) {
    const SubHeader s = SubHeaderAt(packet, at);
    // A length of 0 would never advance the walk. Stopping leaves the sum short, and the caller
    // turns that into a row.
    if (s.length == 0 || at + s.length > captured) break;
    failed |= CheckSubHeader(log, s, headerFlagged);
    // With wHeaderLength 12, SubHeaders of 8 and 4 sum to 12 and match; 8 and 8 give 16, which the
    // caller reports as a mismatch.
    sum += s.length;
    at += s.length;
  }
  return sum;
}

// ---- the test walk ----

std::optional<DescriptorView> FirstEndpointAfter(const std::vector<DescriptorView>& all, size_t index) {
  // The search does not stop at the next interface. Callers therefore skip settings that declare
  // no endpoints, which would otherwise be given a later setting's endpoint.
  for (size_t i = index + 1; i < all.size(); ++i)
    if (all[i].Type() == kEndpointType) return all[i];
  return std::nullopt;
}

// Only the descriptor directly behind the interface is looked at; a nonzero 16-bit field at offset
// 20 declares the protocols.
bool DeclaresAuxiliaryProtocols(const std::vector<DescriptorView>& all, size_t index) {
  if (index + 1 >= all.size()) return false;
  const DescriptorView& next = all[index + 1];
  return next.Type() == kCsInterfaceType && next.U8(2) == kAsGeneral && next.U16(20) != 0;
}

// An endpoint set up for one use, with its buffer of wMaxPacketSize bytes.
struct OpenedEndpoint {
  // Owned here, so the endpoint is released with this object, also when set-up fails halfway.
  std::unique_ptr<CaptureEndpoint> endpoint;
  std::vector<uint8_t> buffer;
  uint8_t bInterval = 0;
};

// Steps 1 to 8 of the endpoint set-up: nothing when the test must end.
std::optional<OpenedEndpoint> SetUpEndpoint(Uac3Log& log, const CaptureServices& device, const DescriptorView& interface,
                                            const DescriptorView& endpoint, bool in) {
  OpenedEndpoint opened;
  const uint16_t maxPacketSize = endpoint.U16(4);
  opened.buffer.assign(maxPacketSize, 0);
  opened.bInterval = endpoint.U8(6);
  const uint8_t number = interface.U8(2);
  const uint8_t alternate = interface.U8(3);
  // The alternate setting is selected first because its endpoints exist on the device only once it
  // is active.
  const RETURN_CODE selected = device.setInterface(number, alternate);
  if (selected < 0) {
    log.Error("SetInterface failed for interface %u, alternate setting %u. (Status = 0x%08X)", number, alternate,
              static_cast<uint32_t>(selected));
    log.AssertUsb2(0);
    return std::nullopt;
  }
  const uint8_t bEndpointAddress = endpoint.U8(2);
  opened.endpoint = device.newEndpoint(bEndpointAddress);
  if (!opened.endpoint) {
    log.AbortLine("Unable to create endpoint 0x%02X.", bEndpointAddress);
    return std::nullopt;
  }
  // The address is rebuilt from the endpoint number and the phase's direction: 0x83 for IN gives
  // 0x03 | 0x80 = 0x83. Bits 4 to 6 are dropped.
  const uint8_t address = static_cast<uint8_t>((bEndpointAddress & 0x0F) | (in ? kDirectionIn : 0));
  opened.endpoint->Configure(address, maxPacketSize);
  if (opened.endpoint->SetBInterval(opened.bInterval) < 0) {
    log.AbortLine("Unable to set interval for endpoint.");
    return std::nullopt;
  }
  const RETURN_CODE committed = opened.endpoint->CommitChanges();
  // Here and for Open any nonzero status ends the set-up, while the calls checked above fail only
  // on negative ones.
  if (committed != 0) {
    log.AbortLine("CommitChanges failed for endpoint 0x%02X. (Status = 0x%08X)", address,
                  static_cast<uint32_t>(committed));
    return std::nullopt;
  }
  const RETURN_CODE open = opened.endpoint->Open();
  if (open != 0) {
    log.AbortLine("Unable to open endpoint 0x%02X. (Status = 0x%08X)", address, static_cast<uint32_t>(open));
    return std::nullopt;
  }
  return opened;
}

// StopTest ends the whole test, the OUT phase included; Done lets it go on even when nothing was
// captured.
enum class PhaseEnd : uint8_t { Done, StopTest };

// Ten packets from the setting's IN endpoint, each checked as captured;
// what a failed transfer leaves in the buffer is checked all the same.
PhaseEnd Capture(Uac3Log& log, const CaptureServices& device, const DescriptorView& interface,
                 const DescriptorView& endpoint) {
  // The endpoint lives until this function returns, so it is gone before the next setting is set
  // up.
  std::optional<OpenedEndpoint> opened = SetUpEndpoint(log, device, interface, endpoint, true);
  if (!opened) return PhaseEnd::StopTest;
  for (int packet = 0; packet < kCapturedPackets; ++packet) {
    (void)opened->endpoint->Transfer(opened->buffer, opened->bInterval);
    (void)CheckSipDescriptor(log, opened->buffer);
  }
  return PhaseEnd::Done;
}

PhaseEnd InPhase(Uac3Log& log, const CaptureServices& device, const std::vector<DescriptorView>& all) {
  bool inSeen = false;
  for (size_t i = 0; i < all.size(); ++i) {
    const DescriptorView& interface = all[i];
    // Alternate setting 0 and settings with no endpoints (byte 4) carry no data and are passed
    // over.
    if (interface.Type() != kInterfaceType || interface.U8(3) == 0 || interface.U8(4) == 0) continue;
    const std::optional<DescriptorView> endpoint = FirstEndpointAfter(all, i);
    if (!endpoint) {
      log.AbortLine("Endpoint Descriptor is not present.");
      return PhaseEnd::StopTest;
    }
    if ((endpoint->U8(2) & kDirectionIn) == 0) continue;
    // Set before the auxiliary protocol check, so an IN endpoint without such protocols still
    // prevents the warning below.
    inSeen = true;
    if (!DeclaresAuxiliaryProtocols(all, i)) continue;
    if (Capture(log, device, interface, *endpoint) == PhaseEnd::StopTest) return PhaseEnd::StopTest;
  }
  if (!inSeen) log.Warning("IN Endpoint is not present.");
  return PhaseEnd::Done;
}

// Only the first OUT endpoint of the configuration is used, whatever its
// interface.
void OutPhase(Uac3Log& log, const CaptureServices& device, const std::vector<DescriptorView>& all) {
  for (size_t i = 0; i < all.size(); ++i) {
    const DescriptorView& interface = all[i];
    if (interface.Type() != kInterfaceType || interface.U8(3) == 0 || interface.U8(4) == 0) continue;
    const std::optional<DescriptorView> endpoint = FirstEndpointAfter(all, i);
    if (!endpoint) {
      log.AbortLine("Endpoint Descriptor is not present.");
      return;
    }
    // Bit 7 of the address marks an IN endpoint; the loop goes on until it meets an OUT one.
    if ((endpoint->U8(2) & kDirectionIn) != 0) continue;
    std::optional<OpenedEndpoint> opened = SetUpEndpoint(log, device, interface, *endpoint, false);
    if (!opened) return;
    std::fill(opened->buffer.begin(), opened->buffer.end(), kOutFill);
    if (opened->endpoint->Transfer(opened->buffer, opened->bInterval) < 0) log.AssertUac3(UAC3_FMT_2_3_1_1_1_1);
    // Leaving here, whether the transfer worked or not, keeps the phase to one packet and skips
    // the message for a missing endpoint.
    return;
  }
  log.Styled(TEST_STATUS_INFO, Style::NotFound, "OUT Endpoint is not present.");
}

}  // namespace

CaptureEndpoint::~CaptureEndpoint() = default;

// Rows are logged as they are found and the checks go on after a failure, so one packet can report
// several. Any row makes the result kUnexpectedValue.
RETURN_CODE CheckSipDescriptor(Uac3Log& log, std::span<const uint8_t> captured) {
  const DescriptorView packet(captured.data(), captured.size(), 0);
  const uint16_t flags = packet.U16(0);
  const uint16_t headerLength = packet.U16(2);
  const bool headerFlagged = (flags & kHeaderFollows) != 0;
  bool failed = false;
  const auto rows = [&](std::initializer_list<uint32_t> numbers) {
    for (uint32_t number : numbers) log.AssertUac3(number);
    failed = true;
  };
  // Comparing with 0x0008 catches any flag from bit 3 up: 0x0007 passes, 0x0009 does not.
  if (flags >= kFirstReservedFlag) rows({UAC3_FMT_2_4_4, UAC3_FMT_2_4_1});
  if (flags == 0) rows({UAC3_FMT_2_4_1_1, UAC3_FMT_2_4_1});
  if (headerFlagged && headerLength == 0) rows({UAC3_FMT_2_4_3, UAC3_FMT_2_4_1});
  uint32_t summed = 0;
  // An empty header is not walked, so its sum stays 0 and agrees with the length below.
  if (headerLength != 0) summed = WalkSubHeaders(log, packet, captured.size(), headerLength, headerFlagged, failed);
  // The first packet since the module was loaded or the counter reset may have an empty header;
  // each later one gets this row.
  if (headerLength == 0 && g_checkedSips.load() != 0) rows({UAC3_FMT_3_1_3});
  if (summed != headerLength) rows({UAC3_FMT_2_4_5});
  // Counted after the checks, since counting earlier would deny the first packet its exception.
  g_checkedSips.fetch_add(1);
  return failed ? kUnexpectedValue : 0;
}

// Counts packets that failed their checks as well as those that passed.
uint32_t CheckedSipCount() { return g_checkedSips.load(); }

// After this the next packet is treated as the first again, so tests do not depend on the packets
// checked before them.
void ResetCheckedSipCountForTesting() { g_checkedSips.store(0); }

void AudioCaptureTest(Uac3Log& log, const CaptureServices& device, std::span<const uint8_t> set) {
  const std::vector<DescriptorView> all = checkkit::SplitDescriptors(set).items;
  const bool anyInterface =
      std::any_of(all.begin(), all.end(), [](const DescriptorView& d) { return d.Type() == kInterfaceType; });
  // Without this check a set with no interfaces would run through both phases and be reported as
  // merely lacking endpoints.
  if (!anyInterface) {
    log.AbortLine("Interface Descriptor not found.");
    return;
  }
  if (InPhase(log, device, all) == PhaseEnd::StopTest) return;
  OutPhase(log, device, all);
}

}  // namespace uac3
