// TD 4.26: the class-specific strings the entities of the first AudioControl
// interface name, each read (its first seven bytes) and its header checked.
// A processing or extension unit's string ID lies after its source IDs: it
// is read through the bounded view, and a unit too short to hold it names
// no string.
#include "audiotests/string_descriptors.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "audiotests/ac_helpers.h"

namespace uac3 {
namespace string_checks {

using checkkit::DescriptorView;

// Requests each class-specific string that an entity of the first AudioControl block names and
// logs a row for each header rule it breaks. Run finds the first interface descriptor and its
// class header, then passes the block's entities to StringIdOf. Each non-zero ID goes through
// RequestAndCheck, which hands a header that was read to CheckHeader. Nothing is remembered
// between entities, so an ID named twice is requested twice.
constexpr uint8_t kRequestClassString = 0x05;
constexpr uint16_t kHeaderBytes = 7;
constexpr uint16_t kFirstOversizedLength = 65529;
constexpr uint8_t kCsStringType = 0x23;
constexpr uint8_t kLastLanguageByte = 125;

// The string ID an entity names, 0 for none.
uint16_t StringIdOf(const DescriptorView& d) {
  switch (d.U8(2)) {
    case kProcessingUnit:
    case kExtensionUnit: {
      // The count of source IDs is at offset 6 and the IDs start at 7, so a unit with 2 sources
      // has its string ID at offsets 9 and 10.
      const size_t at = 7 + static_cast<size_t>(d.U8(6));
      return d.Has(at, 2) ? d.U16(at) : 0;
    }
    case kInputTerminal:
    case kOutputTerminal:
    case kMixerUnit:
    case kSelectorUnit:
    case kFeatureUnit:
    case kEffectUnit:
    case kClockSource:
    case kClockSelector:
    case kClockMultiplier:
    case kSampleRateConverter:
    case kPowerDomain:
      // These entities end with the string ID: a bLength of 20 puts it at offset 18. The length
      // test keeps the unsigned subtraction from wrapping.
      return d.Length() >= 2 ? d.U16(d.Length() - 2) : 0;
    default:
      return 0;
  }
}

void CheckHeader(Uac3Log& log, const std::array<uint8_t, kHeaderBytes>& header) {
  const DescriptorView d(header.data(), header.size(), 0);
  if (d.U16(0) >= kFirstOversizedLength) log.AssertUac3(UAC3_4_9_4);
  if (d.U8(2) != kCsStringType) log.AssertUac3(UAC3_4_9_5);
  if (d.U8(3) != 0) log.AssertUac3(UAC3_4_9_6);
  if (d.U8(6) > kLastLanguageByte) log.AssertUac3(UAC3_4_9_7);
}

void RequestAndCheck(Uac3Log& log, const RequestServices& device, uint16_t id, uint8_t interfaceNumber) {
  UAC3_CLASS_REQUEST request;
  request.bRequest = kRequestClassString;
  // The 16-bit ID travels split over two request fields: 0x0102 gives 0x01 here and 0x02 in
  // channel.
  request.controlSelector = static_cast<uint8_t>(id >> 8);
  request.channel = static_cast<uint8_t>(id & 0xFF);
  request.interfaceNumber = interfaceNumber;
  request.entityId = 0;
  request.wLength = kHeaderBytes;
  std::array<uint8_t, kHeaderBytes> header{};
  // A failed read leaves before CheckHeader, which would otherwise judge the zero-filled buffer
  // and log a wrong descriptor type.
  if (DoGetRequest(device, request, header.data()) < 0) {
    log.AssertUac3(UAC3_4_9_1);
    log.AssertUac3(UAC3_4_9_2);
    return;
  }
  CheckHeader(log, header);
}

void Run(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set) {
  const std::vector<DescriptorView> all = checkkit::SplitDescriptors(set).items;
  const auto first = std::find_if(all.begin(), all.end(), [](const DescriptorView& d) { return d.Type() == kInterfaceType; });
  if (first == all.end()) {
    log.AbortLine("Interface descriptor is not present.");
    return;
  }
  // Only the first interface decides: if it is not AudioControl, the test ends without a line.
  if (first->U8(6) != kAudioControlSubclass) return;
  const auto header = std::find_if(first, all.end(), [](const DescriptorView& d) {
    return d.Type() == kCsInterfaceType && d.U8(2) == kAcHeader;
  });
  if (header == all.end()) {
    log.AbortLine("Class specific Header Descriptor is not found.");
    return;
  }
  bool requested = false;
  for (const DescriptorView& d : BlockOf(set, header->Offset()).entities) {
    const uint16_t id = StringIdOf(d);
    if (id == 0) continue;
    requested = true;
    RequestAndCheck(log, device, id, first->U8(2));
  }
  if (!requested) {
    log.Styled(TEST_STATUS_INFO, Style::NotFound,
               "There are no class specific string descriptor IDs, so skipping this Test case.");
  }
}

}  // namespace string_checks

void StringDescriptorTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set) {
  string_checks::Run(log, device, set);
}

}  // namespace uac3
