// The primitive-mode tests that close the transfer tests: a short IN TD
// with ISP set and IOC clear (TD 5.29), and the tests the operator judges
// from an analyzer trace of the bus.
#pragma once

#include <hostctl/connect_checks.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <optional>

class CXHCITestSuite;

namespace hostctl {

// The IN TRB's IOC flag of TD 5.29's three iterations, in their order.
inline constexpr bool kIspNoIocIterationIoc[3] = {true, false, true};

KX_EXPORT TEST_STATUS IspNoIocCallback(void* record);
KX_EXPORT TEST_STATUS RunIspNoIocTest(SPEED_TYPE speedType);

// TD 5.30: 1 when it does not apply (HCIVERSION 0x0100 or older, or no
// exposed root port of the SuperSpeed generation), 0x40000000 for a device
// behind a hub, else the port choice's status with bit 0 set.
KX_EXPORT TEST_STATUS RunForceLinkPmAcceptTest(SPEED_TYPE speedType);
KX_EXPORT TEST_STATUS ForceLinkPmAcceptCallback(void* record);

// TD 6.02: the operational registers of the core power well read right
// after an HCRST.
struct KX_EXPORT HcrstSnapshot {
  uint32_t usbcmd = 0;
  uint32_t usbsts = 0;
  uint32_t dnctrl = 0;
  uint64_t crcr = 0;
  uint64_t dcbaap = 0;
  uint32_t config = 0;
};
// Every register of the snapshot at its default: USBSTS may show HCHalted
// with or without Port Change Detect, all else 0 (all 64 bits of the
// pointers).
KX_EXPORT bool HcrstSnapshotAtDefaults(const HcrstSnapshot& snapshot);
// A SuperSpeed root port's PLS an HCRST may leave: U0, RxDetect or Polling.
KX_EXPORT bool LinkStateAllowedAfterHcrst(uint32_t pls);
// "Write 1 to USBCMD.HCRST.\n" at info; 2 (not logged) without a logger.
KX_EXPORT TEST_STATUS LogWriteHcrst();
KX_EXPORT TEST_STATUS HcrstAnalyzerCallback(void* record);

// TD 6.01's NAK cases: the command that ends the slot's traffic while a
// bulk OUT keeps being NAKed (1: Reset Device, 0: Disable Slot; any other
// selector names no case), the line logged after it, the operator's
// question and the assertion a No fails.
struct KX_EXPORT BusTrafficNakCase {
  uint32_t commandType = 0;
  const char* commandLine = nullptr;
  const char* question = nullptr;
  uint32_t assertion = 0;
};
KX_EXPORT std::optional<BusTrafficNakCase> BusTrafficNakCaseOf(uint32_t selector);
// One NAK case from a fresh controller reset: the port choice's status with
// bit 0 set when it ran to its end or found no device; 0x80000000 after
// "Test setup error\n" for a selector that names no case (before the
// controller is touched).
KX_EXPORT TEST_STATUS RunBusTrafficNakCase(uint32_t selector);
KX_EXPORT TEST_STATUS BusTrafficAnalyzerCallback(void* record);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_5_29_ISP_No_IOC_Test(CXHCITestSuite* suite, SPEED_TYPE speedType);
KX_EXTERN_C TEST_STATUS TD_5_30_ForceLinkPMAcceptAnalyzerTest(CXHCITestSuite* suite, SPEED_TYPE speedType);
KX_EXTERN_C TEST_STATUS TD_6_02_HCRSTAnalyzerTest(CXHCITestSuite* suite, SPEED_TYPE speedType);
KX_EXTERN_C TEST_STATUS TD_6_01_BusTrafficAnalyzerTest(CXHCITestSuite* suite);
