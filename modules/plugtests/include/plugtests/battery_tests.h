// The bodies of the tests that talk to a PD device beyond its descriptors:
// the battery status test, the PD remote wake test and the CHARGING_POLICY
// test. What they ask of the device, the bench's operator and the rig comes
// through function objects, so a unit table stands in for all three.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <benchcore/xml/VendorInfoFile.h>
#include <platform/export.h>

#include "plugtests/checks.h"
#include "plugtests/pd_log.h"

class CBOSDescriptor;

namespace plug {

struct DeviceActions {
  // The debug switch that runs the tests without USB traffic.
  std::function<bool()> noUsb;
  // An information box with OK, no time-out.
  std::function<void(const char* text)> inform;
  // A question with two buttons, no time-out: true for the first; an
  // unanswered question counts as the second.
  std::function<bool(const char* question, const char* first, const char* second)> decide;
  // Resets the device under test and finds it again in the configuration
  // the test started with: true when the reset did not fail and a device
  // under test is there again.
  std::function<bool()> reenumerate;
  std::function<bool()> hasDevice;
  // SET_FEATURE(BATTERY_WAKE_MASK) with the mask; the request's code.
  std::function<RETURN_CODE(uint8_t mask)> setWakeMask;
  // The device declares remote wake in its configuration.
  std::function<bool()> remoteWakeCapable;
  // The device runs at SuperSpeed or faster.
  std::function<bool()> superSpeed;
  // The remote wake procedure of the device's speed, the operator's action
  // named by `action` (null on a USB 2 link): true when the device behaved
  // as expected.
  std::function<bool(bool enabled, const char* action)> remoteWake;
};

// `ufpVif` may be null (no VIF was loaded), which reads as an empty VIF.
KX_EXPORT void RunBatteryStatusTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded, CBOSDescriptor& bos,
                                    const DescriptorServices& services, const DeviceActions& actions);
KX_EXPORT void RunRemoteWakeTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded, bool remoteWakeEnabled,
                                 CBOSDescriptor& bos, const DescriptorServices& services,
                                 const DeviceActions& actions);
KX_EXPORT void RunChargingPolicyTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded, CBOSDescriptor& bos,
                                     const DescriptorServices& services);

}  // namespace plug
