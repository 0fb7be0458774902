// The control tests of a BADD function (TD 4.30 to 4.33). A BADD function
// carries no class-specific AudioControl descriptor: its profile, the
// IAD's bFunctionSubClass, fixes which entities it has and their IDs, so
// these tests address fixed terminals, units and the clock source.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <platform/export.h>

#include "audiotests/checks.h"
#include "audiotests/requests.h"
#include "audiotests/standard_checks.h"

namespace uac3 {

enum class BaddControlTest : uint8_t {
  Terminal,     // TD 4.30: the headset adapter's Insertion Controls
  Mixer,        // TD 4.31: mixer unit 8 of a headset or headset adapter
  FeatureUnit,  // TD 4.32: Mute and Volume of the profile's feature units
  ClockSource,  // TD 4.33: clock source 9's Sampling Frequency
};

// The feature units TD 4.32 addresses for a profile, in the listed order
// (the test visits them from last to first). For Generic I/O the set's
// isochronous data endpoints tell which directions the function carries.
KX_EXPORT std::vector<uint8_t> BaddFeatureUnits(uint8_t subclass, std::span<const uint8_t> set);

// One of the tests after its set-up found a BADD function in the set:
// the profile gate, the AudioControl interface, then the test's requests.
// Returns when the test is done or a recovery failed (its line logged).
KX_EXPORT void RunBaddControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                  uint8_t configurationIndex, BaddControlTest test);

// What a BADD Generic I/O function carries, seen from the host: an In
// function sends audio to the host. 0 when it cannot be told.
enum GenericIoDirection : uint8_t {
  kGenericIoUnknown = 0,
  kGenericIoIn = 1,
  kGenericIoOut = 2,
  kGenericIoInOut = 3,
};

// The direction of a Generic I/O function (its descriptors, from its IAD):
// three interfaces are In/Out; with two, the first endpoint of the
// AudioStreaming interface decides. Logs at abort why it cannot tell.
KX_EXPORT GenericIoDirection GetGenericIoDirection(Uac3Log& log, Descriptors function);

}  // namespace uac3
