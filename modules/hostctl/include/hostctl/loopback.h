// The loop-back foundation of the transfer tests: how a test-stack result
// becomes a verdict, speed names and device kinds by speed index, the
// option word of a loop-back transfer, one-line logging through the open
// suite, the dump of where a loop-back read differs from what was written;
// finding (or asking for) the compliance test device of a speed at a hub
// depth, switching a MUTT's speed, the return from primitive to normal
// mode; getting the device under test back after a failure; and the
// pattern every loop-back-mode test export follows.
//
// Loop-back tests run on the normal test stack: they reach the devices
// through the rig's test services, never through the controller's registers.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <rigservices/device.h>

#include <cstdint>
#include <functional>
#include <string>

class CDevice;
class CTestDevice;
class CTestDeviceEndPoint;
class CXHCITestSuite;
class KXHelper;
class KXLogger;

// ---- Result words ----

// True exactly when bit 31 of the code is clear.
KX_EXPORT bool IsSuccessCode(RETURN_CODE code);
// The TEST_STATUS of a body's accumulated RETURN_CODE: 1 when bit 31 is
// clear or bit 30 set, else 0x80000001; bit 28 (the operator's abort) adds
// 0x40000000, bit 30 (a warning) adds 0x08000000.
KX_EXPORT TEST_STATUS ReturnCodeToTestStatus(RETURN_CODE code);

// ---- Speeds ----

// Speed index: 0 low, 1 full, 2 high, 3 SuperSpeed, 4 SuperSpeedPlus.
// "Low", "Full", "High", "Super", "SSPlus"; "Invalid" for any other value.
KX_EXPORT const char* GetDeviceSpeedName(int32_t speed);
// The device kind searched for a speed index (22 for any other value).
KX_EXPORT tagTS_DEVICE_TYPE SpeedToDeviceType(int32_t speed);
// The non-zero 4-bit tiers of a route string counted from the low end up to
// the first zero tier, at most 5: the hubs between root port and device.
KX_EXPORT uint32_t HubDepthOfRouteString(uint32_t routeString);

// ---- The option word of a loop-back transfer ----

enum LOOPBACK_OPTIONS : uint32_t {
  LOOPBACK_CONTIGUOUS = 0x01,  // one contiguous buffer; clear: scatter-gather
  LOOPBACK_EVENT_DATA = 0x10,  // completion through an Event Data TRB
  LOOPBACK_IOC = 0x20,         // completion by interrupt-on-completion
};
// "Event Data" when 0x10 is set, else "IOC" when 0x20 is set, else "".
KX_EXPORT const char* LoopbackMethodName(uint32_t options);

// ---- Logging ----

// The short text of a result code, as the suite's test services name it.
KX_EXPORT const char* GetErrorText(CXHCITestSuite* suite, RETURN_CODE code);
// Where the read buffer first differs from the write buffer within
// `compareLength` bytes: the offset at error level, then up to 16 bytes of
// both buffers before it and up to 16 from it (never past `bufferLength`);
// equal buffers give one information line that says the caller's compare
// and the dump disagree. A compare length above the buffer length is cut
// to it.
KX_EXPORT void DumpBufferDifference(const KXHelper* helper, const uint8_t* readBuffer, const uint8_t* writeBuffer,
                                    uint32_t compareLength, uint32_t bufferLength);
// "Allowing for embedded HS hub\n" at information; nothing without a logger.
KX_EXPORT void LogEmbeddedHsHubAllowance(KXLogger* logger);

// ---- The test device: finding it, asking for it ----

// The requirement's attempts, each step a seam so that the order of
// searches, prompts, enumerations and MUTT switches can be checked alone.
struct DEVICE_REQUIREMENT {
  std::string prompt;  // asked before the second and the third attempt
  bool mayUseMutt = true;  // false for a low-speed device: no MUTT runs at low speed
  std::function<CTestDevice*()> find;
  // True when a MUTT at the right place was switched to the wanted speed.
  std::function<bool()> switchMutt;
  // True for "Try Again"; anything else is "Abort Test".
  std::function<bool(const std::string& prompt)> askTryAgain;
  std::function<void()> enumerate;
};
// Up to three attempts: the device found, or null.
KX_EXPORT CTestDevice* RunDeviceRequirement(const DEVICE_REQUIREMENT& requirement);

// The operator's prompt of the requirements: "Try Again" or "Abort Test",
// no time-out. True for "Try Again"; a prompt that cannot be shown counts as
// "Abort Test".
KX_EXPORT bool AskTryAgainOrAbort(CXHCITestSuite* suite, const std::string& prompt);

KX_EXPORT CTestDevice* RequireTestDeviceBehindHubs(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth);
KX_EXPORT CTestDevice* RequireTestDevice(CXHCITestSuite* suite, uint32_t speed);
// 1 when one compliance device of each of low, full, high and SuperSpeed is
// at the required depth, else 0x80000000.
KX_EXPORT uint32_t RequireMixedTrafficDevices(CXHCITestSuite* suite);
KX_EXPORT CTestDevice* FindComplianceDeviceAtHubDepth(CXHCITestSuite* suite, tagTS_DEVICE_TYPE kind, int32_t speed,
                                                      uint32_t hubDepth);
KX_EXPORT CTestDevice* FindComplianceDevice(CXHCITestSuite* suite, tagTS_DEVICE_TYPE kind, int32_t speed);
// True when the MUTT was asked to reconnect at the new speed and the wait is over.
KX_EXPORT bool ChangeSuperMuttSpeed(CXHCITestSuite* suite, CDevice* device, int32_t speed);
KX_EXPORT void LogAttachedDevices(CXHCITestSuite* suite);
// Back from primitive mode: normal mode, the controller selected (and so
// enumerated) again, the driver version checked. An empty bus fails the
// selection unless `noDeviceIsSuccess`.
KX_EXPORT RETURN_CODE SetUpNormalMode(CXHCITestSuite* suite, bool noDeviceIsSuccess = false);
// The stack in normal mode, switched back with SetUpNormalMode when an
// earlier test left it primitive; false when the switch failed.
KX_EXPORT bool NormalModeReady(CXHCITestSuite* suite);
// `count` version reads of the endpoint's device: control traffic while a
// stream runs.
KX_EXPORT void PingParentTestDevice(CXHCITestSuite* suite, CTestDeviceEndPoint* endpoint, uint32_t count);

// ---- Getting the device under test back ----

// What a run remembers of its device to find it again after a reset or a
// power cycle; all zero when no device was found.
struct TEST_DEVICE_IDENTITY {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t iSerialNumber = 0;
  uint8_t ParentHubAddress = 0;
  uint8_t ParentHubPort = 0;
  uint32_t RouteString = 0;
  uint8_t RootPortNumber = 0;
};
// The identity of `device` (all zero for null).
KX_EXPORT TEST_DEVICE_IDENTITY TestDeviceIdentityOf(CDevice* device);
// Resets the device (or asks the operator to power-cycle it), enumerates the
// controller again and finds the device by its place and identity: the
// device, or null. Every device object from before is invalid afterwards.
KX_EXPORT CDevice* ReEnumerateAll(CXHCITestSuite* suite, uint32_t speed, uint8_t tryResetFirst,
                                  const TEST_DEVICE_IDENTITY& identity);

// ---- The loop-back-mode test exports ----

// Validation, the device requirement, the titled test, the body folded into
// the status, the stop. `requirement` gives false when no device is there
// (the export then returns 0x40000000 without starting a test); `body`
// gives a RETURN_CODE. A stack left in primitive mode by an earlier test
// is brought back to normal mode first.
KX_EXPORT TEST_STATUS RunLoopbackExport(CXHCITestSuite* suite, const char* title, bool readSettings,
                                        const std::function<bool()>& requirement,
                                        const std::function<RETURN_CODE()>& body);

// The control loop-back run of one speed, each step a seam.
struct CONTROL_LOOPBACK_SERVICES {
  // One vendor control transfer of the test device: length, buffer,
  // direction (0 OUT, 1 IN), option word.
  std::function<RETURN_CODE(uint16_t, uint8_t*, uint8_t, uint32_t)> transfer;
  // The default endpoint's maximum packet size set.
  std::function<RETURN_CODE(uint16_t)> setMaxPacketSize;
  // The user interface refreshed: 0x90000000 once the operator aborted.
  std::function<RETURN_CODE()> update;
  const KXHelper* helper = nullptr;  // whose logger the lines go to
};
// Both methods, every size of the speed, every length up to the size: the
// accumulated RETURN_CODE, 0x80000000 for data that came back changed,
// 0x90000000 for an invalid speed or an operator abort.
KX_EXPORT RETURN_CODE ControlLoopbackSweep(const CONTROL_LOOPBACK_SERVICES& services, int32_t speed);
KX_EXPORT RETURN_CODE ControlLoopbackRun(CXHCITestSuite* suite, int32_t speed);

KX_EXTERN_C TEST_STATUS TD_5_01_ControlLoopbackTest(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth);
KX_EXTERN_C TEST_STATUS TD_5_05_ControlLoopbackTestHSHub(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth);
