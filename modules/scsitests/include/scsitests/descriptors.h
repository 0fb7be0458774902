// Walks over a configuration descriptor set for UAS interfaces and their
// endpoint, companion and Pipe Usage descriptors, the descriptor tests of the
// module (device class triple, interface count, UAS interfaces and their
// endpoints, pipes, endpoint companions) and the descriptor dump. Each is a
// function over the bytes the device returned, so each runs in a unit table.
//
// A walk starts at a descriptor with the bytes from it to the end of the set;
// a step moves by the descriptor's bLength, and a descriptor whose bLength is
// below 2, or as long as what remains of the set or longer, ends the walk.
// A field is read only within its descriptor's bLength and the set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

namespace uas {

inline constexpr uint8_t kInterfaceType = 0x04;
inline constexpr uint8_t kEndpointType = 0x05;
inline constexpr uint8_t kCompanionType = 0x30;
inline constexpr uint8_t kPipeUsageType = 0x24;

using Block = std::span<const uint8_t>;

// A field of the descriptor at `at`: 0 beyond its bLength or the set.
KX_EXPORT uint8_t Field(Block block, size_t at, size_t offset);
// The descriptor after the one at `at`, if the walk may step there.
KX_EXPORT std::optional<size_t> NextDescriptor(Block block, size_t at);
// The next descriptor of `type` after the one at `at`.
KX_EXPORT std::optional<size_t> NextOfType(Block block, size_t at, uint8_t type);
KX_EXPORT bool IsUasInterface(Block block, size_t at);
// The first UAS interface (class 08h, subclass 06h, protocol 62h) after `at`
// (from the configuration descriptor at 0: the first of the set).
KX_EXPORT std::optional<size_t> FindUASInterface(Block block, size_t at);

// The dump of every descriptor from the first interface descriptor on, one
// text block each, the fields in the order their format names them.
KX_EXPORT std::vector<std::string> DescriptorDump(Block block);

// TD 4.1 over the device descriptor read (`read` its result, `bytes` what arrived).
KX_EXPORT void CheckDeviceDescriptor(checkkit::CheckLog& log, TEST_STATUS& status, RETURN_CODE read, Block bytes);
// TD 4.2 over the configuration descriptor.
KX_EXPORT void CheckConfigurationDescriptor(checkkit::CheckLog& log, TEST_STATUS& status, Block block);
// TD 4.3: the UAS interface descriptors and their endpoint counts.
KX_EXPORT void CheckInterfaceDescriptors(checkkit::CheckLog& log, TEST_STATUS& status, Block block);
// TD 4.4: a Pipe Usage descriptor after each bulk endpoint, one of each pipe.
KX_EXPORT void CheckPipeDescriptors(checkkit::CheckLog& log, TEST_STATUS& status, Block block);
// TD 4.5: companions with more than one stream, the same on data-in,
// data-out and status; none at high speed. `speed` is the device's
// _USB_DEVICE_SPEED, nothing when it could not be read (then companions are
// required, as at SuperSpeed). A failure makes the status 0x80000000 alone.
KX_EXPORT void CheckCompanionDescriptors(checkkit::CheckLog& log, TEST_STATUS& status, Block block,
                                         std::optional<uint32_t> speed);

}  // namespace uas
