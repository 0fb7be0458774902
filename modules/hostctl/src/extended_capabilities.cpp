/*
 * Follows the linked list of xHCI extended capabilities and hands the offset and first dword of
 * each to a callback. The general walker takes its register reader as a parameter and reports an
 * endless list in its result, while the controller variant reads the real registers and turns that
 * result into a test failure.
 */
#include "hostctl/extended_capabilities.h"

#include "hostctl/access.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <cstdio>

namespace hostctl {

namespace {

template <typename... Args>
std::string NotEnding(const char* format, Args... args) {
  char text[160];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

}  // namespace

ExtendedCapabilityWalk WalkExtendedCapabilities(const CapabilityReader& read, uint32_t first,
                                                const std::function<void(uint32_t offset, uint32_t dword0)>& visit) {
  ExtendedCapabilityWalk walk;
  uint32_t from = kHccParams1Offset;
  // Each Next Capability Pointer leads forward from its own capability, so
  // the list cannot loop: it ends, leaves the register space or grows
  // beyond what a list holds.
  for (uint32_t at = first; at != 0;) {
    // A whole dword has to fit, so the last offset accepted is four bytes before the end.
    if (at > kRegisterSpaceBytes - 4) {
      walk.problem = NotEnding("The extended capability list does not end: the pointer at %Xh leads to %Xh, outside "
                               "the register space.",
                               from, at);
    } else if (walk.visited >= kMaxExtendedCapabilities) {
      walk.problem = NotEnding("The extended capability list does not end: the pointer at %Xh leads to a capability "
                               "beyond the %u a list is taken to hold.",
                               from, kMaxExtendedCapabilities);
    }
    if (!walk.problem.empty()) {
      // The capabilities before the bad pointer have already been visited by now.
      walk.ended = false;
      return walk;
    }
    const uint32_t dword0 = read(at);
    ++walk.visited;
    visit(at, dword0);
    from = at + 1;  // the Next Capability Pointer byte
    // The pointer counts dwords from this capability: at 8000h, a dword0 of 00000802h has pointer
    // 8 and leads to 8020h.
    const uint32_t next = (dword0 >> 8) & 0xFF;
    at = next == 0 ? 0 : at + 4 * next;
  }
  return walk;
}

uint32_t FirstExtendedCapability() {
  // The upper half of HCCPARAMS1 is an offset in dwords, so 2000h there means byte 8000h. Zero
  // means no list, and the walk visits nothing.
  return 4 * (CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHccParams1Offset) >> 16);
}

void WalkControllerExtendedCapabilities(const std::function<void(uint32_t offset, uint32_t dword0)>& visit) {
  const ExtendedCapabilityWalk walk = WalkExtendedCapabilities(
      [](uint32_t offset) { return CXHCITestSuite::ReadRegister32(kCapabilitySpace, offset); },
      FirstExtendedCapability(), visit);
  FailUnless(walk.ended, walk.problem.c_str());
}

}  // namespace hostctl
