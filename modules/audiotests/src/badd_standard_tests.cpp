// TD 4.28 and TD 4.29: the standard interfaces and endpoints of the BADD
// functions of a configuration. Their rows are all of the UAC3_BADD block.
#include <checkkit/frame.h>

#include "audiotests/standard_checks.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace badd_walk {

// Two walks over a configuration's descriptor set log the rows that a BADD function breaks.
// BaddInterfaceChecks splits the set into functions, keeps those that pass CheckAudioFunctionType
// and hands each to CheckBaddFunction, which judges interfaces and class-specific descriptors.
// BaddEndpointChecks leaves the set whole in a RawSet and searches forward from each interface
// descriptor for its endpoints. What must agree between settings is gathered in DataEndpoints,
// partly compared on the way and partly after the walk. Both entry points stop at once when
// ConfigurationHasUac3Function returns false.
constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kFirstClassSpecificType = 0x22;
constexpr uint8_t kLastClassSpecificType = 0x26;
constexpr uint8_t kMidiStreamingSubclass = 0x03;
constexpr uint8_t kHeadsetAdapter = 0x25;
constexpr uint8_t kInterruptTransfer = 0x03;
constexpr uint8_t kEndpointLength = 7;
constexpr uint16_t kInterruptPacketSize = 6;
constexpr uint8_t kAsynchronousData = 0x05;
constexpr uint8_t kSynchronousData = 0x0D;
constexpr uint8_t kFeedback = 0x11;
constexpr uint8_t kDirectionIn = 0x80;

enum Row : uint32_t {
  kNoClassSpecific = 610,      // UAC3_BADD 3.1
  kNoClassSpecificToo = 611,   // 3.2
  kNoMidi = 616,               // 4.2.3
  kLowSpeedDevice = 617,       // 4.2.1.1
  kOneDataEndpointKind = 619,  // 4.2.3.1
  kDataEndpointKind = 620,     // 4.2.3.2
  kFeedbackEndpoint = 621,     // 4.2.3.3
  kOneDirection = 615,         // 4.2.2
  kControlEndpoints = 790,     // 6.2.3.1
  kAdapterInterrupt = 792,     // 6.2.3.3
  kInterruptLength = 793,      // 6.2.3.1.1
  kInterruptAttributes = 795,  // 6.2.3.1.3
  kInterruptPacket = 796,      // 6.2.3.1.4
  kDataLength = 819,           // 6.2.4.1.2.3.1
};

// Both bounds belong to the range: 0x22 and 0x26 count as class-specific, 0x21 and 0x27 do not.
bool IsClassSpecific(uint8_t type) { return type >= kFirstClassSpecificType && type <= kLastClassSpecificType; }

void CheckBaddFunction(Uac3Log& log, Descriptors function) {
  // Byte 5 of the leading interface association is bFunctionSubClass, so the function must not be
  // empty.
  const bool adapter = function.front().U8(5) == kHeadsetAdapter;
  unsigned streamings = 0;
  for (const checkkit::DescriptorView& d : function) {
    if (IsClassSpecific(d.Type())) {
      // One class-specific descriptor breaks both rows, so three of them log six assertions.
      log.AssertUac3(kNoClassSpecific);
      log.AssertUac3(kNoClassSpecificToo);
      continue;
    }
    if (d.Type() != kInterfaceType) continue;
    // A foreign interface is skipped before the switch, so it cannot count as a streaming
    // interface.
    if (d.U8(5) != kAudioClass || d.U8(7) != kUac3Protocol) {
      log.AbortLine("Audio 3.0 BADD function has a non-Audio 3.0 interface.");
      continue;
    }
    const uint8_t endpoints = d.U8(4);
    switch (d.U8(6)) {
      case kAudioControlSubclass:
        // An adapter with no endpoint logs only this row; one with two endpoints also logs the
        // next.
        if (adapter && endpoints != 1) log.AssertUac3(kAdapterInterrupt);
        if (endpoints > 1) log.AssertUac3(kControlEndpoints);
        break;
      // Each alternate setting has its own descriptor and adds one, so only zero or not zero is
      // meaningful here.
      case kAudioStreamingSubclass: ++streamings; break;
      case kMidiStreamingSubclass: log.AssertUac3(kNoMidi); break;
      default: break;
    }
  }
  if (streamings == 0) log.Line(TEST_STATUS_FAIL, "An Audio 3.0 BADD Function must have at least one streaming interface.");
}

// The set as a raw run: the descriptor at an offset and the searches from
// it, never past the set.
class RawSet {
 public:
  explicit RawSet(std::span<const uint8_t> bytes) : m_list(checkkit::SplitDescriptors(bytes)) {}

  const std::vector<checkkit::DescriptorView>& All() const { return m_list.items; }
  // The first descriptor of a type after position `after` (an index into
  // All()); none at the end.
  std::optional<size_t> Next(uint8_t type, size_t after) const {
    // The search runs to the end of the set and does not stop at the next interface descriptor.
    for (size_t i = after + 1; i < m_list.items.size(); ++i) {
      if (m_list.items[i].Type() == type) return i;
    }
    return std::nullopt;
  }
  std::optional<size_t> First(uint8_t type) const {
    for (size_t i = 0; i < m_list.items.size(); ++i) {
      if (m_list.items[i].Type() == type) return i;
    }
    return std::nullopt;
  }

 private:
  checkkit::DescriptorList m_list;
};

// What the walk over the AudioStreaming data endpoints remembers.
struct DataEndpoints {
  // Set by the first data endpoint and then kept, so later ones of either direction are compared
  // with that one.
  std::optional<uint8_t> firstAttributes;
  std::vector<uint8_t> inInterfaces;
  std::vector<uint8_t> outInterfaces;
};

void CheckAdapterInterrupt(Uac3Log& log, const RawSet& set, size_t interface) {
  const std::optional<size_t> at = set.Next(kEndpointType, interface);
  // The low two bits hold the transfer type. With attributes 0x13 the endpoint passes here and
  // logs kInterruptAttributes below; with 0x02 the check ends here.
  if (!at || (set.All()[*at].U8(3) & 0x03) != kInterruptTransfer) {
    log.Error(" Interrupt Endpoint is not present but it is shown in standard audio control descriptor.");
    log.AssertUac3(kAdapterInterrupt);
    return;
  }
  const checkkit::DescriptorView& e = set.All()[*at];
  if (e.U8(3) != kInterruptTransfer) log.AssertUac3(kInterruptAttributes);
  if (e.Length() != kEndpointLength) log.AssertUac3(kInterruptLength);
  if (e.U16(4) != kInterruptPacketSize) log.AssertUac3(kInterruptPacket);
}

// False when no endpoint is left for the setting, which ends the walk.
bool CheckDataEndpoint(Uac3Log& log, const RawSet& set, size_t interface, DataEndpoints& seen) {
  const std::optional<size_t> at = set.Next(kEndpointType, interface);
  if (!at) return false;
  const checkkit::DescriptorView& e = set.All()[*at];
  const uint8_t attributes = e.U8(3);
  if (e.Length() != kEndpointLength) log.AssertUac3(kDataLength);
  if (!seen.firstAttributes) {
    // For 0x05, 0x0D, 0x05 only the second endpoint logs the mismatch, as the reference value
    // stays 0x05.
    seen.firstAttributes = attributes;
  } else if (*seen.firstAttributes != attributes) {
    log.AssertUac3(kOneDataEndpointKind);
  }
  // The number is stored once per setting, so an interface with two operational settings appears
  // twice.
  const uint8_t number = set.All()[interface].U8(2);
  ((e.U8(2) & kDirectionIn) != 0 ? seen.inInterfaces : seen.outInterfaces).push_back(number);
  if (attributes != kAsynchronousData && attributes != kSynchronousData) log.AssertUac3(kDataEndpointKind);
  if (attributes == kAsynchronousData) {
    // The feedback endpoint has to be the very next endpoint descriptor after the data endpoint,
    // with attributes of exactly 0x11.
    const std::optional<size_t> feedback = set.Next(kEndpointType, *at);
    if (!feedback || set.All()[*feedback].U8(3) != kFeedback) log.AssertUac3(kFeedbackEndpoint);
  }
  return true;
}

// An empty list passes, because front() is read only inside the loop.
bool AllSame(const std::vector<uint8_t>& numbers) {
  for (const uint8_t number : numbers) {
    if (number != numbers.front()) return false;
  }
  return true;
}

}  // namespace badd_walk

void BaddInterfaceChecks(Uac3Log& log, std::span<const uint8_t> set, uint8_t index, uint32_t speed) {
  using namespace badd_walk;
  if (!ConfigurationHasUac3Function(log, set, index, IadKind::Badd)) return;
  if (speed == uac3::kLowSpeed) log.AssertUac3(kLowSpeedDevice);
  const checkkit::DescriptorList list = checkkit::SplitDescriptors(WithinTotalLength(set));
  std::vector<Descriptors> kept;
  const std::vector<Descriptors> functions = SplitFunctions(list.items);
  // All functions are filtered before any is checked, so whatever the filter logs comes ahead of
  // the interface findings.
  for (size_t number = 0; number < functions.size(); ++number) {
    if (CheckAudioFunctionType(log, functions[number].front(), kBaddAudio3, static_cast<int>(number))) {
      kept.push_back(functions[number]);
    }
  }
  for (Descriptors function : kept) CheckBaddFunction(log, function);
}

void BaddEndpointChecks(Uac3Log& log, std::span<const uint8_t> bytes, uint8_t index) {
  using namespace badd_walk;
  if (!ConfigurationHasUac3Function(log, bytes, index, IadKind::Badd)) return;
  const RawSet set(WithinTotalLength(bytes));
  const std::optional<size_t> iad = set.First(kIadType);
  if (!iad) return;
  std::optional<size_t> interface = set.First(kInterfaceType);
  if (!interface) {
    log.AbortLine("Interface Descriptor is not found.");
    return;
  }
  // The first interface association decides this for the whole walk.
  const bool adapter = set.All()[*iad].U8(5) == kHeadsetAdapter;
  DataEndpoints seen;
  for (; interface; interface = set.Next(kInterfaceType, *interface)) {
    const checkkit::DescriptorView& d = set.All()[*interface];
    // Only a count of one is followed up; CheckBaddFunction logs the other counts for an adapter.
    if (d.U8(6) == kAudioControlSubclass && d.U8(4) == 1 && adapter) CheckAdapterInterrupt(log, set, *interface);
    // Alternate setting 0 is skipped, as it carries no data endpoint.
    if (d.U8(6) == kAudioStreamingSubclass && d.U8(3) != 0 && !CheckDataEndpoint(log, set, *interface, seen)) break;
  }
  // Numbers 1, 1 pass and 1, 2 fail. The comparison also runs after an early break, on what was
  // gathered so far.
  if (!AllSame(seen.inInterfaces)) log.AssertUac3(kOneDirection);
  if (!AllSame(seen.outInterfaces)) log.AssertUac3(kOneDirection);
}

}  // namespace uac3
