// The link power sequences of the module: U1/U2 entry and exit on the link
// between the device under test and its parent port (TD 9.24), the deferred
// packet cycles behind a hub (TD 9.25), and the link-state steps of the
// current-measurement suite. They only see LinkPowerServices, so they run the
// same against the device and port of a suite and against a scripted rig in a
// unit test.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "ssdevtests/frame.h"


namespace ssdev {

// Device features (USB 3.2 9.4.1) and the bits of its GET_STATUS answer.
inline constexpr uint16_t kU1Enable = 48;
inline constexpr uint16_t kU2Enable = 49;
inline constexpr uint16_t kStatusU1Enabled = 0x04;
inline constexpr uint16_t kStatusU2Enabled = 0x08;

// Hub port features (USB 3.2 10.16.2) and the port queries of the rig.
inline constexpr uint16_t kPortSuspend = 2;  // as a query: the link is in U3
inline constexpr uint16_t kPortLinkState = 5;
inline constexpr uint16_t kPortU1Timeout = 23;
inline constexpr uint16_t kPortU2Timeout = 24;
inline constexpr uint16_t kCPortLinkState = 25;
inline constexpr uint16_t kForceLinkPmAccept = 30;
inline constexpr uint16_t kQueryLinkInU1 = 23;
inline constexpr uint16_t kQueryLinkInU2 = 24;
inline constexpr uint16_t kQueryLinkStateChange = 37;
inline constexpr uint16_t kQueryLinkInU0 = 39;

// How TD 9.24 lets the device enter U1/U2.
enum class EntryMethod : int { SetFeature = 1, ForceLinkPmAccept = 2 };

// The device under test and its parent port, as the sequences use them
// (every member is set by whoever builds it).
struct LinkPowerServices {
  std::function<RETURN_CODE(uint16_t selector)> setDeviceFeature;
  std::function<RETURN_CODE(uint16_t selector)> clearDeviceFeature;
  // Standard GET_STATUS of the device (2 bytes); `status` is cleared first.
  std::function<RETURN_CODE(uint16_t& status)> readDeviceStatus;

  // Hub class requests to the parent port (a root port maps them on its registers).
  std::function<RETURN_CODE(uint16_t selector, uint8_t value, bool forceLinkPmAccept)> setPortFeature;
  std::function<RETURN_CODE(uint16_t selector)> clearPortFeature;
  std::function<RETURN_CODE()> suspendPort;
  std::function<RETURN_CODE()> resumePort;
  // Whether the port's status shows the condition the query names.
  std::function<bool(uint16_t query)> portHolds;
  // Polls the query every 100 ms for at most `timeoutMs`; the outcome is read afterwards.
  std::function<void(uint16_t query, uint32_t timeoutMs)> waitForPort;
  std::function<void()> printLinkState;
  // The time-out on every connected downstream port of a hub under test
  // (and a 1000 ms wait); nothing for any other device.
  std::function<RETURN_CODE(uint16_t selector, uint8_t value)> setDownstreamTimers;

  std::function<void(uint32_t ms)> sleep;
  std::function<void()> refresh;
};

// TD 9.24: the three sub-tests, each returning `result` with its bits added.
KX_EXPORT TEST_STATUS TestLinkStateU2(CheckLog& log, const LinkPowerServices& rig, TEST_STATUS result, EntryMethod method);
KX_EXPORT TEST_STATUS TestLinkStateU1(CheckLog& log, const LinkPowerServices& rig, TEST_STATUS result, EntryMethod method);
KX_EXPORT TEST_STATUS TestU1AndU2Together(CheckLog& log, const LinkPowerServices& rig, TEST_STATUS result, EntryMethod method);
// The six runs: U2, U1 and both, by SET_FEATURE and then by Force Link PM
// Accept; every one runs whatever the earlier ones found. Starts from 1.
KX_EXPORT TEST_STATUS RunU1U2SubTests(CheckLog& log, const LinkPowerServices& rig);

// TD 9.25: one cycle (0 U1, 1 U2, 2 both) and the three in order.
KX_EXPORT TEST_STATUS TestDeferredPacketCycle(CheckLog& log, const LinkPowerServices& rig, TEST_STATUS status, int mode);
KX_EXPORT TEST_STATUS RunDeferredPacketCycles(CheckLog& log, const LinkPowerServices& rig);

// The current-measurement step: kind 1 U1, 2 U2, 3 suspend (U3); to the
// state (set) or back to U0. A negative result fails the step.
enum class LinkDirection { Set, Resume };
KX_EXPORT RETURN_CODE MoveLinkForMeasurement(CheckLog& log, const LinkPowerServices& rig, uint8_t kind, LinkDirection direction);

}  // namespace ssdev
