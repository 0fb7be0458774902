// The one walker of the controller's extended capability list (capability
// register space, from HCCPARAMS1.xECP). The list is bounded: a capability
// lies inside the 64 KiB register space, no offset is visited twice and at
// most kMaxExtendedCapabilities are visited; a list that breaks a bound gets
// `problem` and the walk stops.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <string>

namespace hostctl {

inline constexpr uint32_t kHccParams1Offset = 0x10;
inline constexpr uint32_t kRegisterSpaceBytes = 0x10000;
inline constexpr uint32_t kMaxExtendedCapabilities = 1024;

struct ExtendedCapabilityWalk {
  bool ended = true;     // reached a Next Capability Pointer of 0
  uint32_t visited = 0;  // capabilities handed to the visitor
  std::string problem;   // why the walk stopped when it did not end
};

// Reads a dword of capability space.
using CapabilityReader = std::function<uint32_t(uint32_t offset)>;

// Visits each capability (its offset and first dword) from `first` (a byte
// offset; 0 is an empty list) in list order.
KX_EXPORT ExtendedCapabilityWalk WalkExtendedCapabilities(
    const CapabilityReader& read, uint32_t first, const std::function<void(uint32_t offset, uint32_t dword0)>& visit);

// The byte offset of the first extended capability (xECP x 4) of the
// controller under test.
KX_EXPORT uint32_t FirstExtendedCapability();
// The walk over the controller under test; a walk that does not end logs
// its problem at fail and fails the test.
KX_EXPORT void WalkControllerExtendedCapabilities(const std::function<void(uint32_t offset, uint32_t dword0)>& visit);

}  // namespace hostctl
