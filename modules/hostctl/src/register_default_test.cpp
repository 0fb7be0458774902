// TD 1.03, the register default value test: non-default values written into
// USBCMD, DNCTRL, DCBAAP, CONFIG and every interrupter, then an HCRST (and,
// where the controller offers it, an LHCRST) must bring each register back
// to its default; afterwards the read-only bits of USBSTS, PAGESIZE and
// MFINDEX must ignore writes.
#include "hostctl/register_tests.h"

#include "hostctl/access.h"
#include "hostctl/connect_checks.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <array>

#include "register_layout.h"

namespace hostctl {

namespace {

using namespace layout;

// The values 0x30 and 0x38 each appear twice below, so an offset identifies a register only
// together with its space: operational for DCBAAP and CONFIG, runtime for ERSTBA and ERDP.
constexpr uint32_t kPageSize = 0x08;
constexpr uint32_t kDnCtrl = 0x14;
constexpr uint32_t kDcbaap = 0x30;
constexpr uint32_t kConfig = 0x38;
constexpr uint32_t kIman = 0x20;
constexpr uint32_t kImod = 0x24;
constexpr uint32_t kErstsz = 0x28;
constexpr uint32_t kErstba = 0x30;
constexpr uint32_t kErdp = 0x38;
constexpr uint32_t kHccParams1 = 0x10;

// Every bit is set except 0, 1, 7, 8 and 9. Bits 1 and 7 are the two reset bits below, so writing
// this value alone requests no reset, and ResetAndWait can OR in just the one it wants.
constexpr uint32_t kNonDefaultUsbCmd = 0xFFFFFC7Cu;
constexpr uint32_t kHcrst = 1u << 1;
constexpr uint32_t kLhcrst = 1u << 7;
constexpr uint32_t kLhrc = 1u << 5;
constexpr uint32_t kHcrstLimitMs = 200;
constexpr uint32_t kLhcrstLimitMs = 100;
constexpr uint64_t kImodDefault = 4000;

constexpr uint32_t kOp = kOperationalSpace;
constexpr uint32_t kRt = kRuntimeSpace;

// The defaults after a reset, in the order they are checked; per
// interrupter rows give offsets within interrupter 0's register set.
constexpr RegisterDefault kControllerDefaults[] = {
    {kOp, kUsbCmd, false, 1u << 0, DefaultRule::BitsClear, 0, 477, 478},
    {kOp, kUsbCmd, false, 1u << 1, DefaultRule::BitsClear, 0, 480, 480},
    {kOp, kUsbCmd, false, 1u << 2, DefaultRule::BitsClear, 0, 482, 483},
    {kOp, kUsbCmd, false, 1u << 7, DefaultRule::BitsClear, 0, 492, 492},
    {kOp, kUsbCmd, false, 1u << 10, DefaultRule::BitsClear, 0, 488, 489},
    {kOp, kUsbCmd, false, 1u << 11, DefaultRule::BitsClear, 0, 490, 491},
    {kOp, kUsbSts, false, 1u << 0, DefaultRule::BitsSet, 0, 503, 504},
    {kOp, kUsbSts, false, 1u << 2, DefaultRule::BitsClear, 0, 505, 506},
    {kOp, kUsbSts, false, 1u << 3, DefaultRule::BitsClear, 0, 510, 511},
    {kOp, kUsbSts, false, 1u << 4, DefaultRule::BitsClear, 0, 515, 516, true},
    {kOp, kUsbSts, false, 1u << 8, DefaultRule::BitsClear, 0, 518, 519},
    {kOp, kUsbSts, false, 1u << 9, DefaultRule::BitsClear, 0, 522, 523},
    {kOp, kUsbSts, false, 1u << 10, DefaultRule::BitsClear, 0, 525, 526},
    {kOp, kUsbSts, false, 1u << 11, DefaultRule::BitsClear, 0, 527, 527},
    {kOp, kUsbSts, false, 1u << 12, DefaultRule::BitsClear, 0, 529, 530},
    {kOp, kDnCtrl, false, 0xFFFF, DefaultRule::BitsClear, 0, 535, 536},
    {kOp, kCrcr, true, 1u << 3, DefaultRule::BitsClear, 0, 542, 543},
    {kOp, kDcbaap, true, ~0ull, DefaultRule::BitsClear, 0, 555, 556},
    {kOp, kConfig, false, 0xFF, DefaultRule::BitsClear, 0, 557, 558},
    {kRt, kMfindex, false, 0x3FFF, DefaultRule::BitsClear, 0, 672, 673},
};

// ERDP takes three rows, so that its low three bits, bit 3 and the pointer are each reported under
// their own assertion. The same rows serve every interrupter; VerifyDefaults adds the base.
constexpr RegisterDefault kInterrupterDefaults[] = {
    {kRt, kIman, false, 1u << 0, DefaultRule::BitsClear, 0, 675, 676},
    {kRt, kIman, false, 1u << 1, DefaultRule::BitsClear, 0, 678, 679},
    {kRt, kImod, false, 0xFFFF, DefaultRule::EqualsExpected, kImodDefault, 680, 681},
    {kRt, kErstsz, false, 0xFFFF, DefaultRule::BitsClear, 0, 683, 684},
    // ERSTBA (by HCIVERSION) is checked between these rows and ERDP's.
    {kRt, kErdp, true, 0x7, DefaultRule::BitsClear, 0, 690, 691},
    {kRt, kErdp, true, 1u << 3, DefaultRule::BitsClear, 0, 694, 695},
    {kRt, kErdp, true, ~0ull, DefaultRule::PointerClear, 0x10, 696, 697},
};
// Must equal the number of rows ahead of the ERSTBA remark in the table above. Adding or removing
// a row there means changing this too: a wrong count moves the ERSTBA check out of register order,
// and 7 or more would drop it, because the row index stops at 6.
constexpr size_t kRowsBeforeErstba = 4;

// The base is 0 for the controller rows and the start of an interrupter's register set for the
// others, which lets one row describe the same register of each interrupter.
uint64_t ReadDefault(const RegisterDefault& row, uint32_t base) {
  return row.wide ? CXHCITestSuite::ReadRegister64(row.space, base + row.offset)
                  : CXHCITestSuite::ReadRegister32(row.space, base + row.offset);
}

// The row carries a separate assertion for each kind of reset, so a failure also tells which pass
// it came from.
void CheckRow(const RegisterDefault& row, uint32_t base, bool light) {
  FailUnlessAssert(DefaultHolds(row, ReadDefault(row, base)), light ? row.afterLhcrst : row.afterHcrst);
}

// ERSTBA has no table row because its rule depends on the controller's version, taken from the
// upper half of the first capability dword: 0x01000020 gives 0x0100.
void CheckErstba(uint32_t base, bool light) {
  const uint16_t version = static_cast<uint16_t>(CXHCITestSuite::ReadRegister32(kCapabilitySpace, 0) >> 16);
  const uint32_t fault = ErstbaDefaultFault(version, CXHCITestSuite::ReadRegister64(kRt, base + kErstba), light);
  // This result is a marker for a failure reported as text, not an assertion number, so it has to
  // be picked out before the numeric check below.
  if (fault == kErstbaReservedMessage) FailUnless(false, "Rsvd field is not set to 0");
  FailUnlessAssert(fault == 0, fault);
}

void WriteOp(uint32_t offset, uint32_t value) { CXHCITestSuite::WriteRegister32(kOp, offset, value); }

// Writes the non-default values of one pass.
void WriteNonDefaults(uint16_t interrupters) {
  LogSuiteText(kLevelInfo, "Writing FFFFFC7Ch to USBCMD\n");
  WriteOp(kUsbCmd, kNonDefaultUsbCmd);
  LogSuiteText(kLevelInfo, "Writing FFFFFFFFh to DNCTRL\n");
  WriteOp(kDnCtrl, 0xFFFFFFFFu);
  LogSuiteText(kLevelInfo, "Writing FFFFFFFFFFFFFFFh to DCBAAP\n");
  WriteRegister64ByAc64(kOp, kDcbaap, ~0ull);
  LogSuiteText(kLevelInfo, "Writing FFFFFFFFh to CONFIG\n");
  WriteOp(kConfig, 0xFFFFFFFFu);
  LogSuiteFormatted(kLevelInfo, "Setting IMOD, ERSTSZ and ERDP for all interrupters (%d)\n", interrupters);
  for (uint32_t i = 0; i < interrupters; ++i) {
    // The count comes from the controller, so each index is checked before an offset is formed
    // from it.
    ThrowUnless(i < kInterrupterCount);
    // Interrupter 2 starts at 64 (0x40), which puts its IMOD at 0x64.
    const uint32_t base = kInterrupterStride * i;
    // IMAN and ERSTBA are not written here, yet VerifyDefaults still checks them after the reset.
    CXHCITestSuite::WriteRegister32(kRt, base + kImod, 0xFFFFFFFFu);
    CXHCITestSuite::WriteRegister32(kRt, base + kErstsz, 0xFFFFFFFFu);
    WriteRegister64ByAc64(kRt, base + kErdp, ~0ull);
  }
}

void ResetAndWait(bool light) {
  LogSuiteText(kLevelInfo, light ? "Performing LIGHT host controller reset\n" : "Performing host controller reset\n");
  const uint32_t bit = light ? kLhcrst : kHcrst;
  // The non-default pattern is repeated with the reset bit added; writing the bit alone would
  // clear the other command bits just before the reset that is meant to clear them.
  WriteOp(kUsbCmd, kNonDefaultUsbCmd | bit);
  // The controller clears the reset bit itself once the reset is complete, so reading it as zero
  // is the end signal. Verifying registers earlier could catch them in mid-reset.
  const bool done = PollWithin(light ? kLhcrstLimitMs : kHcrstLimitMs, [bit] {
    return (CXHCITestSuite::ReadRegister32(kOp, kUsbCmd) & bit) == 0;
  });
  FailUnlessAssert(done, light ? 493 : 479);
}

void VerifyDefaults(uint16_t interrupters, bool light) {
  LogSuiteText(kLevelInfo, "Verifying registers\n");
  for (const RegisterDefault& row : kControllerDefaults) {
    // Asked when the check comes up, after this pass's reset.
    if (row.pcd && HasDeviceOnNonRemovableRootPort()) {
      // A device fixed to a root port can raise a port change as soon as the reset ends, so a set
      // bit would not show a wrong default. Only the row marked for it is skipped; the rest are
      // still checked.
      LogSuiteText(kLevelInfo, "Skipping PCD check because of embedded device.\n");
      continue;
    }
    CheckRow(row, 0, light);
  }
  for (uint32_t i = 0; i < interrupters; ++i) {
    ThrowUnless(i < kInterrupterCount);
    const uint32_t base = kInterrupterStride * i;
    for (size_t r = 0; r < std::size(kInterrupterDefaults); ++r) {
      // Runs just before the first ERDP row, which keeps the checks in register order: IMAN, IMOD,
      // ERSTSZ, ERSTBA, ERDP.
      if (r == kRowsBeforeErstba) CheckErstba(base, light);
      CheckRow(kInterrupterDefaults[r], base, light);
    }
  }
}

}  // namespace

// Each rule sees only the bits under the row's mask. For IMOD the mask is 0xFFFF, so a register
// value of 0x00000FA0 gives 4000 and holds, whatever the upper half contains.
bool DefaultHolds(const RegisterDefault& row, uint64_t value) {
  const uint64_t bits = value & row.mask;
  switch (row.rule) {
    case DefaultRule::BitsClear: return bits == 0;
    case DefaultRule::BitsSet: return bits == row.mask;
    case DefaultRule::EqualsExpected: return bits == row.expected;
    // Here the expected value is a limit rather than a match: with 0x10, a value of 0x0F still
    // passes and 0x10 fails. The low bits of ERDP are left to the rows before it.
    case DefaultRule::PointerClear: return bits < row.expected;
  }
  // Reached only when the rule is none of the four above; such a row counts as failed instead of
  // passing unnoticed.
  return false;
}

// Both spans view constant tables that live as long as the program. The interrupter table has no
// ERSTBA row, so a caller that walks it must also use ErstbaDefaultFault.
std::span<const RegisterDefault> ControllerDefaults() { return kControllerDefaults; }
std::span<const RegisterDefault> InterrupterDefaults() { return kInterrupterDefaults; }

// Returns 0 when the value is acceptable, otherwise an assertion number or the reserved-field
// marker that CheckErstba turns into text.
uint32_t ErstbaDefaultFault(uint16_t hciVersion, uint64_t erstba, bool light) {
  const uint32_t notCleared = light ? 687 : 686;
  if (hciVersion >= 0x0100) {
    // Any address bit left set makes the value at least 0x40, so one comparison separates a
    // pointer that was not cleared from leftover low bits: 0x1000 gives 686 or 687, 0x20 gives
    // 688, and 0 passes.
    if (erstba >= 0x40) return notCleared;
    return erstba != 0 ? 688 : 0;
  }
  // For this version the address starts at bit 4, so 0x20 counts as a pointer that was not
  // cleared, while 0x08 is a reserved-field failure.
  if (hciVersion == 0x0096) {
    if (erstba >= 0x10) return notCleared;
    return erstba != 0 ? kErstbaReservedMessage : 0;
  }
  // For every other version the register is not judged, and any value passes.
  return 0;
}

// Returns the assertion of the first bit, in table order, that is not in its required state, or 0.
// For 0x00000801 bits 0, 8 and 9 are as required and bit 11 is not, so the result is 528.
uint32_t UsbstsWriteFault(uint32_t usbsts) {
  struct Bit {
    uint32_t mask;
    bool mustBeSet;
    uint32_t id;
  };
  constexpr std::array<Bit, 5> kBits = {
      {{1u << 0, true, 502}, {1u << 8, false, 520}, {1u << 9, false, 524}, {1u << 11, false, 528}, {1u << 12, false, 531}}};
  for (const Bit& b : kBits)
    if (((usbsts & b.mask) != 0) != b.mustBeSet) return b.id;
  return 0;
}

}  // namespace hostctl

namespace {

using namespace hostctl;

TEST_STATUS RegisterDefaultBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  const uint16_t interrupters = GetMaxInterrupters();
  for (const bool light : {false, true}) {
    // The full reset pass always runs; the light one needs the capability bit. Leaving the loop
    // here skips only that pass, and the write tests below still follow.
    if (light && (CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHccParams1) & kLhrc) == 0) break;
    // Done anew for each pass, because the previous reset has already restored the defaults and
    // the next would otherwise prove nothing.
    WriteNonDefaults(interrupters);
    ResetAndWait(light);
    VerifyDefaults(interrupters, light);
  }

  LogSuiteText(kLevelInfo, "Writing FFFFFFFEh to USBSTS\n");
  // Bit 0 reads 1 while the controller is halted, so it is written as 0 and all other bits as 1.
  // That way a bit that wrongly accepts the write can be seen.
  WriteOp(kUsbSts, 0xFFFFFFFEu);
  const uint32_t statusFault = UsbstsWriteFault(CXHCITestSuite::ReadRegister32(kOp, kUsbSts));
  FailUnlessAssert(statusFault == 0, statusFault);

  LogSuiteText(kLevelInfo, "Writing FFFFFFFFh to PAGESIZE\n");
  // The value depends on the controller, so the one read before the write is the reference, not a
  // constant.
  const uint32_t pageSize = CXHCITestSuite::ReadRegister32(kOp, kPageSize);
  WriteOp(kPageSize, 0xFFFFFFFFu);
  FailUnlessAssert(CXHCITestSuite::ReadRegister32(kOp, kPageSize) == pageSize, 534);

  LogSuiteText(kLevelInfo, "Writing FFFFFFFEh to MFINDEX\n");
  CXHCITestSuite::WriteRegister32(kRt, kMfindex, 0xFFFFFFFEu);
  // The frame index stands still at 0 because the controller has not been started since the reset.
  // An accepted write would read back as 0x3FFE under this mask.
  FailUnlessAssert((CXHCITestSuite::ReadRegister32(kRt, kMfindex) & 0x3FFF) == 0, 671);
  return TEST_STATUS_SUCCESS;
}

}  // namespace

TEST_STATUS TD_1_03_RegisterDefaultValueTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.1.03 Register Default Value Test", RegisterDefaultBody, nullptr);
}
