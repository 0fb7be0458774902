// The checks of TD 9.14 (suspend and resume through the parent port's link,
// then function suspend) and of TD 9.15's per-function step (is the function
// remote wake capable, must it be), over small services interfaces so that
// each runs in a unit table without the rig.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "ssdevtests/frame.h"
#include "ssdevtests/link_power.h"

namespace ssdev {

// ---- TD 9.14 ----

// tagKX_DEVICE_STATE values the test runs in.
inline constexpr uint8_t kStateDefault = 0;
inline constexpr uint8_t kStateAddressed = 1;
inline constexpr uint8_t kStateConfigured = 2;

struct SuspendResumeServices {
  LinkPowerServices link;  // the device under test and its parent port
  uint8_t state = kStateConfigured;
  // A configured hub under test takes its own downstream ports to U3 (true)
  // and back (false) around its link's suspend.
  bool configuredHub = false;
  std::function<RETURN_CODE(bool suspend)> downstreamPortsU3;
  // GET_DESCRIPTOR(Device) after the resume.
  std::function<RETURN_CODE()> readDeviceDescriptor;
  // Brings a device that did not answer back into `state`.
  std::function<void()> recoverDevice;
};

// The U3 part: the link must enter U3 when suspended and the device must
// answer once it is resumed. Returns `word` with the bits found.
KX_EXPORT TEST_STATUS TestLinkU3(CheckLog& log, const SuspendResumeServices& services, TEST_STATUS word);

struct FunctionSuspendServices {
  // SET_FEATURE(FUNCTION_SUSPEND) with the low-power bit set (suspend) or clear (resume).
  std::function<RETURN_CODE(uint8_t interface)> suspendFunction;
  std::function<RETURN_CODE(uint8_t interface)> resumeFunction;
  // The user-interface refresh before the functions are suspended one by one.
  std::function<void()> refresh;
  // The device and parent port for the informational U2 attempt; null when
  // the port was not found (the attempt is skipped).
  const LinkPowerServices* link = nullptr;
};

// Each function suspended and resumed alone (the first failure fails the
// word and ends the loop), then all together with the informational U2 attempt.
KX_EXPORT TEST_STATUS TestFunctionSuspends(CheckLog& log, const FunctionSuspendServices& services,
                                           std::span<const uint8_t> interfaces, TEST_STATUS word);

// ---- TD 9.15, one function ----

struct FunctionWakeServices {
  // GET_STATUS to the interface (2 bytes).
  std::function<RETURN_CODE(uint8_t interface, uint16_t& status)> interfaceStatus;
  // The device type as the rig services report it.
  std::function<RETURN_CODE(uint32_t& type)> deviceType;
  // The remote wake procedure for a capable function (it logs and asserts itself).
  std::function<void(uint8_t interface)> runWakeCheck;
};

// SuperSpeed hub device types: SS, SSP, Gen 1x2, Gen 2x2.
KX_EXPORT bool IsSuperSpeedHubType(uint32_t type);

// A capable function gets the wake check; one that is not is skipped, and
// fails the test when the device is a SuperSpeed hub, which must support
// function remote wake.
KX_EXPORT void CheckFunctionRemoteWake(CheckLog& log, const FunctionWakeServices& services, uint8_t interface);

}  // namespace ssdev
