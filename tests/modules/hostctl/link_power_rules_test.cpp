// TD 3.11's reading of the USB 2.0 Supported Protocol capabilities (HLC
// and BLC of any of them, HLC of the first) and its verdict on them before
// any port is touched.
#include <gtest/gtest.h>

#include <hostctl/link_power_tests.h>

#include <map>
#include <vector>

namespace link_power_rules {

using hostctl::Usb2LpmClaims;

// One capability of a list: its first dword, name string and dword 2.
struct Capability {
  // Capability ID in bits 0-7, minor revision in 16-23, major revision in 24-31.
  uint32_t dword0;
  uint32_t name;
  uint32_t defined;
};

// The bytes 55 53 42 20 in memory order, "USB " read as a little-endian dword.
constexpr uint32_t kUsb = 0x20425355;
constexpr uint32_t kHlc = 1u << 19, kBlc = 1u << 20;
// Usb2() is 0x02000002 and Usb2(1) is 0x02010002. The next-capability bits 8-15 stay 0, since the
// test steps through the list itself.
constexpr uint32_t Usb2(uint32_t minor = 0) { return 2u | (minor << 16) | (2u << 24); }
constexpr uint32_t kUsb3 = 2u | (0x10u << 16) | (3u << 24);

// Global because ReadSpace is a plain function and can carry no state of its own. An offset that
// was never written reads as 0.
std::map<uint32_t, uint32_t> g_space;  // capability space of the case
uint32_t ReadSpace(uint32_t offset) { return g_space[offset]; }

struct ClaimsCase {
  // Becomes the suffix of the gtest name, so it must be unique in its suite and hold only letters,
  // digits and underscores.
  const char* name;
  std::vector<Capability> list;
  // The expected claims after the whole list: hlc and blc gather over the USB 2.0 capabilities,
  // while firstHlc depends on the first of them alone.
  bool found, hlc, blc, firstHlc;
};

class Usb2LpmClaimsTest : public testing::TestWithParam<ClaimsCase> {};

TEST_P(Usb2LpmClaimsTest, NotesTheUsb2Capabilities) {
  const ClaimsCase& c = GetParam();
  // The map outlives a case, so dwords of an earlier, longer list would otherwise still be
  // readable.
  g_space.clear();
  Usb2LpmClaims claims;
  uint32_t offset = 0x500;
  for (const Capability& capability : c.list) {
    g_space[offset] = capability.dword0;
    g_space[offset + 4] = capability.name;
    g_space[offset + 8] = capability.defined;
    // The same claims object goes through each call, so results build up in list order. Only dword
    // 0 is handed over; the name and dword 2 have to come through ReadSpace.
    hostctl::NoteUsb2LpmClaims(claims, offset, capability.dword0, ReadSpace);
    offset += 0x20;
  }
  EXPECT_EQ(claims.found, c.found);
  EXPECT_EQ(claims.hlc, c.hlc);
  EXPECT_EQ(claims.blc, c.blc);
  EXPECT_EQ(claims.firstHlc, c.firstHlc);
}

// In LaterCapabilityHasHlc the entries lie at 0x500, 0x520 and 0x540: the first gives BLC, the USB
// 3 one is passed over, and the third gives HLC too late for firstHlc.
INSTANTIATE_TEST_SUITE_P(
    Lists, Usb2LpmClaimsTest,
    testing::Values(ClaimsCase{"Both", {{Usb2(), kUsb, kHlc | kBlc}}, true, true, true, true},
                    ClaimsCase{"LaterCapabilityHasHlc",
                               {{Usb2(), kUsb, kBlc}, {kUsb3, kUsb, kHlc}, {Usb2(), kUsb, kHlc}},
                               true, true, true, false},
                    ClaimsCase{"FirstHasHlcOnly", {{Usb2(), kUsb, kHlc}, {Usb2(), kUsb, kBlc}}, true, true, true, true},
                    // Only USB 2.0 capabilities named "USB " count.
                    ClaimsCase{"Usb3Ignored", {{kUsb3, kUsb, kHlc | kBlc}}, false, false, false, false},
                    ClaimsCase{"OtherNameIgnored", {{Usb2(), 0x20425356, kHlc | kBlc}}, false, false, false, false},
                    ClaimsCase{"MinorRevisionIgnored", {{Usb2(1), kUsb, kHlc | kBlc}}, false, false, false, false},
                    ClaimsCase{"OtherIdIgnored", {{Usb2() + 8, kUsb, kHlc | kBlc}}, false, false, false, false}),
    [](const testing::TestParamInfo<ClaimsCase>& info) { return std::string(info.param.name); });

struct VerdictCase {
  const char* name;
  uint16_t version;
  bool hlc, blc;
  // 0 goes on and 1 skips; any other value is the assertion the test fails with, 823 for no HLC
  // and 417 for no BLC.
  uint32_t verdict;
};

class HardwareLpmVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(HardwareLpmVerdictTest, GoesOnSkipsOrFails) {
  const VerdictCase& c = GetParam();
  Usb2LpmClaims claims;
  // Fixed for all rows, so the table does not cover a controller without a USB 2.0 capability.
  claims.found = true;
  claims.hlc = c.hlc;
  claims.blc = c.blc;
  EXPECT_EQ(hostctl::HardwareLpmCapabilityVerdict(c.version, claims), c.verdict);
}

// V120Neither lacks both and gets 823, so HLC is judged before BLC. Version 0x0100 is the lenient
// one: no HLC skips and no BLC goes on, while 0x0101 already fails without BLC.
INSTANTIATE_TEST_SUITE_P(Versions, HardwareLpmVerdictTest,
                         testing::Values(VerdictCase{"V110Both", 0x0110, true, true, 0},
                                         VerdictCase{"V110NoHlc", 0x0110, false, true, 823},
                                         VerdictCase{"V110NoBlc", 0x0110, true, false, 417},
                                         VerdictCase{"V101NoBlc", 0x0101, true, false, 417},
                                         VerdictCase{"V120Neither", 0x0120, false, false, 823},
                                         VerdictCase{"V100NoHlcSkips", 0x0100, false, true, 1},
                                         VerdictCase{"V100NoBlcGoesOn", 0x0100, true, false, 0}),
                         [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

}  // namespace link_power_rules
