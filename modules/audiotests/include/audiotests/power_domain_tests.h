// The power domain tests of an audio class 3 function: the power domain
// procedure (its state, RANGE refusal, recovery times, currents and the
// silent status interrupt endpoint), LPM support, the suspend and resume of
// the parent port and the L1/L2 check that a domain state survives it, and
// the four tests built on them (TD 4.34, 4.41, 4.61 and 4.64). Every wait
// and time reading goes through the services, so the bench runs them on the
// platform clock and a unit table on a scripted one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <checkkit/descriptor_view.h>
#include <platform/export.h>

#include "audiotests/checks.h"
#include "audiotests/requests.h"

namespace uac3 {

// The AudioControl interface's interrupt endpoint as the host opens it.
class InterruptEndpoint {
 public:
  virtual ~InterruptEndpoint() = default;
  // Interrupt transfers, the endpoint number with the IN direction, the
  // maximum packet size and, when a message takes more than one
  // transaction, high bandwidth.
  virtual void Configure(uint8_t endpointNumber, uint16_t maxPacketSize, bool highBandwidth) = 0;
  virtual RETURN_CODE SetBInterval(uint8_t bInterval) = 0;
  virtual RETURN_CODE Open() = 0;
  // One read of `into.size()` bytes; 0x80004000 when nothing came in time.
  virtual RETURN_CODE Read(std::span<uint8_t> into, uint32_t timeoutMs) = 0;
};

// What the power procedures ask of the device under test, its port, the
// clock and the operator.
struct PowerServices {
  RequestServices requests;
  DeviceServices device;  // the device descriptor, for the LPM check
  // The whole BOS set; a negative result is a failure.
  std::function<RETURN_CODE(std::vector<uint8_t>& set)> readBos;
  std::function<uint64_t()> nowUs;
  std::function<void(uint64_t us)> sleepUs;
  std::function<void(uint32_t ms)> sleepMs;
  // The operator's reading for a prompt (decimal, no bounds): a negative
  // result when none was given.
  std::function<RETURN_CODE(const std::string& prompt, uint32_t& milliamperes)> askCurrent;
  // The device's parent port: found, suspended, its suspend bit once it had
  // time to settle (0x2000 set, 0x2001 clear), resumed.
  std::function<bool()> findParentPort;
  std::function<RETURN_CODE()> suspendPort;
  std::function<uint32_t()> portSuspendBit;
  std::function<RETURN_CODE()> resumePort;
  // The interrupt endpoint of that address on the device under test.
  std::function<std::unique_ptr<InterruptEndpoint>(uint8_t bEndpointAddress)> newInterruptEndpoint;
  // Logs whether a request that had to STALL did.
  std::function<void(RETURN_CODE rc)> stallExpected;
  // Lets the display catch up; an operator abort throws from it.
  std::function<void()> refresh;
};

// Where a power domain's requests go.
struct PowerDomainTarget {
  uint8_t configurationIndex = 0;  // for the device-alive check
  uint8_t interfaceNumber = 0;     // the function's AudioControl interface
  uint8_t domain = 0;              // bPowerDomainID
};

// The power domain procedure on one domain. `endpoint` is the first endpoint
// of the function's first interface (absent: none). Returns 0, 0x80000000,
// or the negative status of a device that could no longer be recovered.
KX_EXPORT RETURN_CODE RunPowerDomainTest(Uac3Log& log, const PowerServices& device, const PowerDomainTarget& target,
                                         uint16_t recoveryD1, uint16_t recoveryD2,
                                         const checkkit::DescriptorView* endpoint);

// The time a domain takes from `state` back to D0, against `recovery` units
// of 50 µs; `row` when it is slower. The poll gives up after ten times the
// limit (at least 1 s).
KX_EXPORT RETURN_CODE CheckPowerDomainRecoveryTime(Uac3Log& log, const PowerServices& device,
                                                   const PowerDomainTarget& target, uint8_t state, uint16_t recovery,
                                                   uint32_t row);

// Puts the domain into `state` and asks the operator for the current.
KX_EXPORT RETURN_CODE MeasurePowerDomainCurrent(Uac3Log& log, const PowerServices& device,
                                                const PowerDomainTarget& target, uint32_t& milliamperes,
                                                uint8_t state);

// Whether the device under test supports LPM (its BOS set's USB 2.0
// Extension); a bus-powered device without it fails row 65.
KX_EXPORT bool DeviceSupportsLpm(Uac3Log& log, const PowerServices& device, std::span<const uint8_t> set);

// Suspends the parent port, resumes it and checks the device answers: 0,
// 0x2001 when the port never reported suspended, or the failing status.
KX_EXPORT RETURN_CODE SuspendResumeParentPort(Uac3Log& log, const PowerServices& device, uint8_t configurationIndex);

// Puts the domain into D2, suspends and resumes the device, and compares
// the domain state before and after.
KX_EXPORT RETURN_CODE CheckPowerDomainL1L2(Uac3Log& log, const PowerServices& device, const PowerDomainTarget& target);

// Moves the domain to D1 and back to D0 and expects the interrupt endpoint
// to stay silent. Returns 0 (also when data came: the rows record it) or the
// failing status of the endpoint or the device.
KX_EXPORT RETURN_CODE CheckInterruptEndpointSilent(Uac3Log& log, const PowerServices& device,
                                                   const checkkit::DescriptorView* endpoint,
                                                   const PowerDomainTarget& target);

enum class PowerTest : uint8_t {
  BaddDomains,  // TD 4.34: the power domains of each BADD profile
  FullDomains,  // TD 4.41: the power domain descriptors of each full function
  FullL1L2,     // TD 4.61: L1/L2 of each full function's power domains
  BaddL1L2,     // TD 4.64: L1/L2 of each BADD profile's power domains
};

// One of the tests after its set-up: the function kind check, the LPM gate
// of the L1/L2 tests, then every function of the configuration. Throws
// KXRunTimeException where the function type check does.
KX_EXPORT void RunPowerTest(Uac3Log& log, const PowerServices& device, std::span<const uint8_t> set,
                            uint8_t configurationIndex, PowerTest test);

}  // namespace uac3
