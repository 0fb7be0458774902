// Raw descriptor walks. The remaining length is 16 bits: subtracting a bLength
// larger than it would wrap it and send the walk far past the block, so a
// descriptor that does not fit in what is left ends the walk instead.
#include <probeservices/descriptor_walks.h>

namespace {

constexpr uint8_t kCompanion = usbdesc::kSuperSpeedEndpointCompanion;
constexpr uint8_t kPlusCompanion = usbdesc::kSuperSpeedPlusIsochEndpointCompanion;

// Steps over the descriptor at data when it fits in what is left and is not
// the last; otherwise the walk is over (remaining becomes 0).
bool StepOver(uint8_t*& data, uint16_t& remaining) {
  const uint8_t length = data[0];
  if (length == 0 || length >= remaining) {
    remaining = 0;
    return false;
  }
  data += length;
  remaining = static_cast<uint16_t>(remaining - length);
  return true;
}

}  // namespace

uint8_t* KXHelper_FindDescriptorType(uint8_t type, uint8_t* data, uint16_t* remaining) {
  if (data == nullptr || remaining == nullptr || *remaining == 0) return nullptr;
  if (*remaining >= 2 && data[1] == type && !StepOver(data, *remaining)) return nullptr;
  while (*remaining > 1) {
    if (data[1] == type) return data;
    if (!StepOver(data, *remaining)) return nullptr;
  }
  return nullptr;
}

uint8_t* KXHelper_FindNextDescriptor(uint8_t* data, uint16_t* remaining) {
  if (data == nullptr || remaining == nullptr || *remaining == 0) return nullptr;
  return StepOver(data, *remaining) ? data : nullptr;
}

uint8_t* KXHelper_FindEndpointCompanionDescriptor(uint8_t* endpoint, uint16_t remaining) {
  if (endpoint == nullptr || remaining == 0) return nullptr;
  uint8_t* position = endpoint;
  if (endpoint[0] != 0 && endpoint[0] < remaining) {
    position = endpoint + endpoint[0];
    remaining = static_cast<uint16_t>(remaining - endpoint[0]);
  }
  return remaining >= 2 && position[1] == kCompanion ? position : nullptr;
}

_FW_USB_SUPERSPEEDPLUS_ISOCH_ENDPOINT_COMPANION_DESCRIPTOR*
KXHelper_FindSuperSpeedPlusIsochEndpointCompanionDescriptor(_USB_ENDPOINT_DESCRIPTOR* endpoint, uint16_t remaining) {
  if (endpoint == nullptr || remaining == 0) return nullptr;
  auto* bytes = reinterpret_cast<uint8_t*>(endpoint);
  const uint8_t endpointLength = bytes[0];
  if (endpointLength == 0 || remaining <= endpointLength) return nullptr;
  uint8_t* companion = bytes + endpointLength;
  remaining = static_cast<uint16_t>(remaining - endpointLength);
  if (remaining < 2 || companion[1] != kCompanion) return nullptr;
  const uint8_t companionLength = companion[0];
  if (companionLength == 0 || remaining <= companionLength) return nullptr;
  uint8_t* plus = companion + companionLength;
  remaining = static_cast<uint16_t>(remaining - companionLength);
  // The record is handed out typed: all of it must lie inside the block.
  if (remaining < sizeof(_FW_USB_SUPERSPEEDPLUS_ISOCH_ENDPOINT_COMPANION_DESCRIPTOR) || plus[1] != kPlusCompanion)
    return nullptr;
  return reinterpret_cast<_FW_USB_SUPERSPEEDPLUS_ISOCH_ENDPOINT_COMPANION_DESCRIPTOR*>(plus);
}

bool KXHelper_IsValidSuperSpeedVersionNumber(const uint8_t* deviceDescriptor, bool* majorIs3, bool* minorIs20) {
  if (deviceDescriptor == nullptr) return false;
  const bool major = deviceDescriptor[3] == 0x03;
  const bool minor = deviceDescriptor[2] == 0x20;
  if (majorIs3) *majorIs3 = major;
  if (minorIs20) *minorIs20 = minor;
  return minor;
}
