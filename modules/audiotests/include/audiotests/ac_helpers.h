// The AudioControl topology of a full UAC 3.0 function, over the bytes of a
// configuration set: the class-specific header and its block, ID checks,
// the cluster IDs referenced, the channel count at an entity's output, the
// High Capability descriptor read, and the AudioControl header and High
// Capability descriptor tests built on them. Every walk is bounded by the
// smaller of the header's wTotalLength and the bytes the set holds, and
// every field is read through a bounded view.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <checkkit/descriptor_view.h>

#include "audiotests/checks.h"
#include "audiotests/requests.h"

namespace uac3 {

inline constexpr uint8_t kCsInterfaceType = 0x24;
inline constexpr uint8_t kEndpointType = 0x05;
inline constexpr uint8_t kClusterType = 0x26;

// AudioControl descriptor subtypes.
enum AcSubtype : uint8_t {
  kAcHeader = 0x01,
  kInputTerminal = 0x02,
  kOutputTerminal = 0x03,
  kExtendedTerminal = 0x04,
  kMixerUnit = 0x05,
  kSelectorUnit = 0x06,
  kFeatureUnit = 0x07,
  kEffectUnit = 0x08,
  kProcessingUnit = 0x09,
  kExtensionUnit = 0x0A,
  kClockSource = 0x0B,
  kClockSelector = 0x0C,
  kClockMultiplier = 0x0D,
  kSampleRateConverter = 0x0E,
  kConnectors = 0x0F,
  kPowerDomain = 0x10,
};

enum ProcessingType : uint16_t { kUpDownMix = 1, kStereoExtender = 2, kMultiFunction = 3 };

// A class-specific AudioControl header and its block: the descriptors after
// it that start inside its wTotalLength, as far as the set holds them (the
// last may run past wTotalLength, which then ends the block). `complete` is
// false when the block names bytes that do not hold a whole class-specific
// descriptor (past the set, or another type).
struct AcBlock {
  checkkit::DescriptorView header;
  std::vector<checkkit::DescriptorView> entities;
  bool complete = true;
  size_t bytesLeft = 0;  // block bytes not walked when it is not complete
  // Where the walk stopped in the set: the descriptor that is not
  // class-specific, or nothing when the set ran out.
  checkkit::DescriptorView stoppedAt;
};

// The block of the header at `headerOffset` in the set.
KX_EXPORT AcBlock BlockOf(std::span<const uint8_t> set, size_t headerOffset);
// The first class-specific AudioControl header of the set (type 0x24,
// subtype 0x01), anywhere in it.
KX_EXPORT std::optional<size_t> FindAcHeader(std::span<const uint8_t> set);
// The first entity of the first header's block whose ID (byte 3) is `id`;
// ID 0 is never found.
KX_EXPORT std::optional<checkkit::DescriptorView> LookUpEntity(std::span<const uint8_t> set, uint8_t id);

// Every non-zero cluster ID the AudioControl and AudioStreaming interfaces
// of the set reference, in descriptor order.
KX_EXPORT std::vector<uint16_t> CollectClusterDescriptorIds(std::span<const uint8_t> set);
// 0x80000000 when `id` is also used by a High Capability descriptor of
// another kind (0x04 extended terminal, 0x0F connectors, 0x26 cluster).
KX_EXPORT RETURN_CODE CheckHighCapabilityIdUnique(std::span<const uint8_t> set, uint16_t id, uint8_t kind);
// 0x80000000 when two or more entities of the header's block carry `id`;
// logs row 147 for every entity of ID 0 it meets.
KX_EXPORT RETURN_CODE CheckEntityIdUnique(Uac3Log& log, std::span<const uint8_t> set, size_t headerOffset, uint8_t id);

// The number of logical channels at the output of an entity: 0 when it
// cannot be told (no header, ID 0, no such entity, a failed read or
// request, a source already on the path).
KX_EXPORT uint8_t GetEntityChannelCount(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                        uint8_t id);

// Reads the High Capability descriptor of an ID from an interface: its
// length first, then exactly that many bytes into `into`.
KX_EXPORT RETURN_CODE ReadHighCapabilityDescriptor(Uac3Log& log, const RequestServices& device, uint16_t id,
                                                   uint8_t interfaceNumber, std::vector<uint8_t>& into);
// "STALL" for a stall, else the status as 0x%08X.
KX_EXPORT std::string StatusText(RETURN_CODE rc);

// The first endpoint descriptor of the first interface of a function's
// descriptors (nothing when the function has no interface: logged).
KX_EXPORT std::optional<checkkit::DescriptorView> FindFirstInterfaceEndpoint(Uac3Log& log,
                                                                             std::span<const uint8_t> function);
// The next class-specific interface descriptor of a subtype after the one
// at `offset` (stepping over it when it is one itself).
KX_EXPORT std::optional<size_t> FindNextCsInterfaceDescriptor(std::span<const uint8_t> set, size_t offset,
                                                              uint8_t subtype);

// ---- TD 4.06 and TD 4.07 ----

// TD 4.06's checks of the header that follows the configuration's first
// interface.
KX_EXPORT void AcHeaderChecks(Uac3Log& log, std::span<const uint8_t> set);

// What TD 4.07 asks of the device and the helper.
struct HighCapabilityServices {
  RequestServices requests;
  // Lets the display catch up; an operator abort throws from it.
  std::function<void()> refresh;
  // Logs whether a request that had to STALL did.
  std::function<void(RETURN_CODE rc)> stallExpected;
  // The device still answers in the configuration (recovered otherwise).
  std::function<RETURN_CODE(uint8_t configurationIndex)> checkAlive;
};

KX_EXPORT void HighCapabilityChecks(Uac3Log& log, const HighCapabilityServices& device, std::span<const uint8_t> set,
                                    uint8_t configurationIndex);

}  // namespace uac3
