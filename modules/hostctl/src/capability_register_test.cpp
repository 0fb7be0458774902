// TD 1.02, the capability register test: with the controller stopped, the
// read-only capability registers against the ranges, reserved bits and
// mandatory capabilities of xHCI 1.1 and 1.2. Only 1.1 and 1.2 controllers
// get past the version check.
#include "hostctl/register_tests.h"

#include "hostctl/access.h"
#include "hostctl/connect_checks.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

namespace hostctl {

namespace {

// Register offsets from the start of the capability space; the dword at offset 0 is read without a
// name.
constexpr uint32_t kHcsParams1 = 0x04;
constexpr uint32_t kHcsParams2 = 0x08;
constexpr uint32_t kHcsParams3 = 0x0C;
constexpr uint32_t kHccParams1 = 0x10;
constexpr uint32_t kDbOff = 0x14;
constexpr uint32_t kRtsOff = 0x18;
constexpr uint32_t kHccParams2 = 0x1C;
// An offset in PCI configuration space, so it does not clash with kHccParams1, which has the same
// value in the capability space.
constexpr uint32_t kBar0 = 0x10;

constexpr uint16_t kVersion11 = 0x0110;
constexpr uint16_t kVersion12 = 0x0120;
constexpr uint32_t kMinCapLength = 0x20;
constexpr uint32_t kMaxInterrupters = 0x400;
constexpr uint32_t kMaxU1ExitLatency = 0x0A;
constexpr uint32_t kMaxU2ExitLatency = 0x7FF;

}  // namespace

TEST_STATUS CheckCapabilityRegisters(const CapabilityRegisterServices& services) {
  const auto read = services.readCapability;
  const uint32_t first = read(0);
  // One dword holds both fields: 0x01100020 gives capLength 0x20 and version 0x0110.
  const uint32_t capLength = first & 0xFF;
  const uint16_t version = static_cast<uint16_t>(first >> 16);
  FailUnlessAssert((capLength & 0x3) == 0, 422);
  LogSuiteFormatted(kLevelInfo, "HCI version = %x", version);
  const bool eligible = version == kVersion11 || version == kVersion12;
  if (!eligible) LogSuiteText(kLevelError, "This version of xHC not eligible for certification.\n");
  // Two assertions split the failures: a version below 0x0110 fails with 439, and one such as
  // 0x0130 passes here and fails with 440.
  FailUnlessAssert(version >= kVersion11, 439);
  FailUnlessAssert(eligible, 440);

  const uint32_t hcs1 = read(kHcsParams1);
  // Bits 8 to 18. Eleven bits can hold up to 2047, so the upper bound of 0x400 needs its own
  // check.
  const uint32_t maxIntrs = ExtractBits(hcs1, 8, 11);
  FailUnlessAssert((hcs1 & 0xFF) != 0, 441);
  FailUnlessAssert(maxIntrs != 0 && maxIntrs <= kMaxInterrupters, 442);
  FailUnlessAssert((hcs1 >> 24) != 0, 443);

  const uint32_t hcs2 = read(kHcsParams2);
  // The scratchpad count is split over two 5-bit fields, and both must be 0 for none. Bit 26,
  // Scratchpad Restore, may not be set without scratchpads.
  const bool noScratchpads = ExtractBits(hcs2, 21, 5) == 0 && ExtractBits(hcs2, 27, 5) == 0;
  FailUnlessAssert(!(noScratchpads && ExtractBits(hcs2, 26, 1) != 0), 450);
  FailUnlessAssert(ExtractBits(hcs2, 8, 13) == 0, 449);

  const uint32_t hcs3 = read(kHcsParams3);
  FailUnlessAssert((hcs3 & 0xFF) <= kMaxU1ExitLatency, 451);
  FailUnlessAssert((hcs3 >> 16) <= kMaxU2ExitLatency, 452);

  const uint32_t hcc1 = read(kHccParams1);
  LogSuiteFormatted(kLevelInfo, "AC64 = %d\n", static_cast<int>(hcc1 & 1));
  FailUnlessAssert(ExtractBits(hcc1, 11, 1) != 0, 279);
  FailUnlessAssert(ExtractBits(hcc1, 9, 1) != 0, 137);
  FailUnlessAssert(ExtractBits(hcc1, 10, 1) != 0, 312);

  FailUnlessAssert((read(kDbOff) & 0x3) == 0, 466);
  const uint32_t rtsOff = read(kRtsOff);
  FailUnlessAssert((rtsOff & 0x1F) == 0, 467);
  const uint32_t bar0 = services.readConfig(kBar0, 4);
  // The low four bits of BAR0 are flags, not address, so they are masked off. The low dword is
  // enough, because 32-byte alignment depends on the low five bits alone: 0xF7E00004 with rtsOff
  // 0x2000 gives 0xF7E02000, which passes.
  FailUnlessAssert((((bar0 & ~0xFu) + rtsOff) & 0x1F) == 0, 423);
  FailUnlessAssert(capLength >= kMinCapLength, 468);

  const uint32_t hcc2 = read(kHccParams2);
  LogSuiteFormatted(kLevelInfo, "HCCPARAMS2 = 0x%x\n", hcc2);
  FailUnlessAssert(ExtractBits(hcc2, 0, 1) != 0, 349);
  FailUnlessAssert(ExtractBits(hcc2, 2, 1) != 0, 473);
  FailUnlessAssert(ExtractBits(hcc2, 3, 1) != 0, 386);
  FailUnlessAssert(ExtractBits(hcc2, 5, 1) != 0, 474);
  // Bits 8 and 9 are reserved in 1.1 but defined in 1.2. A value of 0x32D passes the 1.2 check,
  // while on 1.1 it logs a line and the function still returns success.
  if (version == kVersion11) {
    if ((hcc2 >> 8) != 0)
      LogSuiteText(kLevelFail,
                   "(XHCI: 5.3.9.5) Bits 8-31 of HCCPARAMS2 are reserved and shall be set to 0 (xHC 1.1)\n");
  } else {
    FailUnlessAssert((hcc2 >> 10) == 0, 472);
  }
  return TEST_STATUS_SUCCESS;
}

}  // namespace hostctl

namespace {

TEST_STATUS CapabilityRegisterBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  // The registers are read with the controller halted, so a stop that times out ends the test
  // before any of them is judged.
  if (!SetRunStop(0)) {
    LogSuiteText(kLevelError, "StopHC timeout.\n");
    ThrowTestFailure();
  }
  HostResetState(state);
  hostctl::CapabilityRegisterServices services;
  // The checks reach the hardware through these two callables alone, so CheckCapabilityRegisters
  // can run on any source of register values.
  services.readCapability = [](uint32_t offset) { return CXHCITestSuite::ReadRegister32(kCapabilitySpace, offset); };
  services.readConfig = [](uint32_t offset, uint32_t size) { return CXHCITestSuite::ReadConfigSpace(offset, size); };
  return hostctl::CheckCapabilityRegisters(services);
}

}  // namespace

TEST_STATUS TD_1_02_CapabilityRegisterTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.1.02 Capability Register Test", CapabilityRegisterBody, nullptr);
}
