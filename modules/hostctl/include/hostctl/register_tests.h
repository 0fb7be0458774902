// The register tests: the read-only capability registers (TD 1.02), the
// operational and runtime defaults after HCRST and LHCRST (TD 1.03), the
// USBCMD/USBSTS handshakes and MFINDEX on a running and a halted controller
// (TD 1.04), the extended capability list (TD 1.05) and the Get Extended
// Property command (TD 1.10). The rules that judge a value are functions of
// their own, so each runs on a table of values without the rig.
#pragma once

#include <hostctl/pci_checks.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <vector>

class CXHCITestSuite;

namespace hostctl {

// ---- TD 1.02

// What the capability register checks read: a capability register by
// offset, and PCI configuration space (BAR0).
struct CapabilityRegisterServices {
  std::function<uint32_t(uint32_t offset)> readCapability;
  ConfigReader readConfig;
};

// The checks of TD 1.02 once the controller is stopped: the first failed one
// logs its assertion and throws fail; 1 otherwise (the not-eligible and the
// xHCI 1.1 reserved-bits lines are logged without ending the test).
KX_EXPORT TEST_STATUS CheckCapabilityRegisters(const CapabilityRegisterServices& services);

// ---- TD 1.03

// One default a reset must leave in a register: the register (space, offset
// from the interrupter's register set for per-interrupter rows, 64 bits
// wide or not), the rule, and the assertion by reset kind.
enum class DefaultRule : uint8_t {
  BitsClear,      // (value & mask) == 0
  BitsSet,        // (value & mask) == mask
  EqualsExpected, // (value & mask) == expected
  PointerClear,   // value below expected (no pointer bits above the low ones)
};
struct RegisterDefault {
  uint32_t space;
  uint32_t offset;
  bool wide;
  uint64_t mask;
  DefaultRule rule;
  uint64_t expected;
  uint32_t afterHcrst;
  uint32_t afterLhcrst;
  bool pcd = false;  // the PCD row, skipped with an integrated device
};
KX_EXPORT bool DefaultHolds(const RegisterDefault& row, uint64_t value);
// The rows for the operational and MFINDEX registers, then the rows read
// per interrupter (offsets from its register set), in the order checked.
KX_EXPORT std::span<const RegisterDefault> ControllerDefaults();
KX_EXPORT std::span<const RegisterDefault> InterrupterDefaults();
// ERSTBA after a reset by HCIVERSION: the assertion that fails (0 when it
// holds), or kErstbaReservedMessage for the 0.96 reserved bits.
inline constexpr uint32_t kErstbaReservedMessage = 0xFFFFFFFFu;
KX_EXPORT uint32_t ErstbaDefaultFault(uint16_t hciVersion, uint64_t erstba, bool light);
// USBSTS read back after FFFFFFFEh was written: the assertion that fails, 0
// when every read-only bit ignored the write.
KX_EXPORT uint32_t UsbstsWriteFault(uint32_t usbsts);

// ---- TD 1.04

// Microframes between two MFINDEX readings (bits 13:0), across a wrap.
KX_EXPORT uint32_t MfindexInterval(uint32_t previous, uint32_t next);
// An interval a 1000 ms sleep allows: 7840 to 8160.
KX_EXPORT bool MfindexIntervalInRange(uint32_t interval);

// A register wait: polls `done` until it holds or `limitMs` have passed
// since the call, checking the deadline before each read and sleeping 1 ms
// between reads, so a change due at 99 ms is seen and one due at 100 ms is
// not (limit 100). True when `done` held in time.
KX_EXPORT bool PollWithin(uint32_t limitMs, const std::function<bool()>& done);

// ---- TD 1.05

// Whether a controller of this HCIVERSION may carry a capability of this ID
// (0: allowed; else the assertion that forbids it).
KX_EXPORT uint32_t CapabilityIdFault(uint16_t hciVersion, uint32_t id);
// Supported Protocol revision: 0 when allowed, else the assertion.
KX_EXPORT uint32_t ProtocolRevisionFault(uint32_t major, uint32_t minor);
// A Supported Protocol port range against MaxPorts: 0 when it fits.
KX_EXPORT uint32_t ProtocolRangeFault(uint32_t offset, uint32_t count, uint32_t maxPorts);

// Adds a capability's ports to those claimed so far; false at the first
// port claimed already (the ports before it stay added).
KX_EXPORT bool ClaimProtocolPorts(std::set<uint32_t>& claimed, uint32_t first, uint32_t count);

// The USB Legacy Support capability's SMI flags, driven through writes of
// its own registers and of configuration space.
struct LegacySupportServices {
  std::function<uint32_t(uint32_t offset)> readCapability;
  std::function<void(uint32_t offset, uint32_t value)> writeCapability;
  ConfigReader readConfig;
  std::function<void(uint32_t offset, uint32_t size, uint32_t value)> writeConfig;
  std::function<bool()> eventInterrupt;  // USBSTS.EINT
};
// Throws at the first failed assertion; `at` is the capability's offset.
KX_EXPORT void CheckLegacySupport(const LegacySupportServices& services, uint32_t at);

// ---- TD 1.10

// The Get Extended Property completion code judged: 0 when it holds, 165
// for a code other than Success and TRB Error, 163 for the code GSC rules
// out (GSC 1: Success; GSC 0: TRB Error).
KX_EXPORT uint32_t ExtendedPropertyCodeFault(bool gsc, uint32_t completionCode);
// The returned capability bitmap after a success: bits 11:1 reserved.
KX_EXPORT bool ExtendedPropertyBitmapHolds(uint32_t bitmap);

// ---- TD 1.06

// The Device Context Index of an endpoint address: twice the endpoint
// number, plus 1 for an IN endpoint (bit 7).
KX_EXPORT uint32_t EndpointAddressToDci(uint8_t endpointAddress);
// The speed types the PORTPMSC test's USB 3 phase connects, in order: for 4
// (SuperSpeed) [4] when the controller has an exposed Gen 1 root port; for 9
// (SuperSpeed Plus) [4] when it has an exposed Gen 2 root port, then 9 when
// MaxUSB32Speed is Gen2x1 or Gen2x2 (2 or more); nothing otherwise.
KX_EXPORT std::vector<uint8_t> Usb3PhaseSpeeds(uint8_t speed, bool exposedGen1, bool exposedGen2,
                                               uint32_t maxUsb32Speed);
// The reserved bits of a USB 2 port's PORTPMSC by HCIVERSION (27:16 on
// 0.96, 27:17 from 1.00 on) and the value written to them (bit 25 written 0
// from 1.00 on); no bits for the other versions, which are not judged.
struct ReservedPortpmscBits {
  uint32_t mask;
  uint32_t written;
};
KX_EXPORT ReservedPortpmscBits Usb2PortpmscReservedBits(uint16_t hciVersion);
// PORTSC and PORTPMSC after a software L1 request to an acknowledging
// device: the first field that is wrong, in the order they are judged.
enum class L1EntryCheck : uint8_t { Holds, PortPower, Connect, Enable, Reset, LinkState, Lws, L1Status };
KX_EXPORT L1EntryCheck JudgeL1Entry(uint32_t portsc, uint32_t portpmsc);
// A USB 2 PORTPMSC right after an HCRST: the assertion of the first field
// not cleared (L1S 654, RWE 655, HIRD 656, L1 Device Slot 657, Port Test
// Control 658), 0 when all are.
KX_EXPORT uint32_t HcrstPortpmscFault(uint32_t portpmsc);
// A USB 2 PORTPMSC before and after an LHCRST: the message of the first
// field that changed, null when none did.
KX_EXPORT const char* LhcrstPortpmscChange(uint32_t before, uint32_t after);
// A USB 3 PORTPMSC after a hot reset: 643 for U1 Timeout, 647 for FLA, 0.
KX_EXPORT uint32_t PortResetPortpmscFault(uint32_t portpmsc);
// A USB 3 PORTPMSC after an HCRST: 644 U1 Timeout, 645 U2 Timeout, 646 FLA, 0.
KX_EXPORT uint32_t Usb3HcrstPortpmscFault(uint32_t portpmsc);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_1_02_CapabilityRegisterTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_1_03_RegisterDefaultValueTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_1_04_CommandAndStatusRegistersTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_1_05_ExtendedCapabilitiesRegistersTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_1_06_PORTPMSCRegisterTest(CXHCITestSuite* suite, uint8_t speed);
KX_EXTERN_C TEST_STATUS TD_1_10_ExtendedPropertyTest(CXHCITestSuite* suite);
