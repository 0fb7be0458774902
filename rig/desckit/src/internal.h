// Pieces shared by the sources of the descriptor kit; not exported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "desckit/usb_descriptors.h"

namespace desckit {

// Throws KXRunTimeException with the text.
[[noreturn]] void ThrowRunTime(const std::string& text);

// Adds a verbose line to the GUI output buffer, if the process has one, in the
// rig's trace colour.
void PostGuiNotice(std::string_view text, uint32_t level);
inline constexpr uint32_t kTraceColour = 0x7F007F;

// Label of one descriptor for the hex dump. `bytes` holds `length` readable
// bytes (the descriptor's bLength, already checked against the range); no
// field beyond them is read. `context` is the interface the descriptor
// belongs to, or null.
std::string DescriptorLabel(const uint8_t* bytes, uint8_t length, const _USB_INTERFACE_DESCRIPTOR* context);

// Video class-specific label for a video interface of the sub-class.
std::pair<bool, std::string> UvcDescriptorLabel(const uint8_t* bytes, uint8_t length, uint8_t subClass);

// Name of a BOS device capability type.
const char* BosCapabilityName(uint8_t capabilityType);

}  // namespace desckit

namespace desckit {

// True when the key of section "Debug" of the application's ini arguments
// exists and the low 32 bits of its integer value are not 0.
bool DebugSwitchOn(const char* key);

}  // namespace desckit
