// The BOS capability checks over each capability and its corrupt variants:
// the result, the assertions (by their catalogue section) and the lines that
// tell what is wrong. The sets are exact-size buffers, so a read past a set or
// a capability is a sanitizer finding.
#include <probeservices/xhci_helper.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <kxtest/capture_logger.h>
#include "fixtures.h"

namespace {

using namespace probefix;

// SuperSpeed capability with the given speeds, functionality and exit latencies.
Bytes SuperSpeed(uint16_t speeds, uint8_t functionality = 1, uint8_t u1 = 0x0A, uint16_t u2 = 0x07FF,
                 uint8_t attributes = 0) {
  // Two-byte fields go low byte first, so speeds 0x000E become 0x0E, 0x00. The default exit
  // latencies are the largest the check accepts: the table shows 0x0B and 0x0800, one more each,
  // failing.
  return {0x0A, 0x10, 0x03, attributes, static_cast<uint8_t>(speeds), static_cast<uint8_t>(speeds >> 8),
          functionality, u1, static_cast<uint8_t>(u2), static_cast<uint8_t>(u2 >> 8)};
}

Bytes Platform(uint8_t reserved = 0) {
  // Only the head is filled in; the remaining sixteen bytes stay 0, which the check accepts. A
  // non-zero reserved byte is the one fault this helper can plant.
  Bytes p(20, 0);
  p[0] = 20;
  p[1] = 0x10;
  p[2] = 0x05;
  p[3] = reserved;
  return p;
}

// Sublink speed attribute: SSID, direction (0 Rx, 1 Tx), link protocol, mantissa 10.
uint32_t Sublink(unsigned id, unsigned direction, unsigned protocol = 1) {
  // The ID sits in the lowest bits, the direction in bit 7, the protocol from bit 14 and the
  // mantissa from bit 16. Sublink(1, 1) is 0x1 + 0x10 + 0x80 + 0x4000 + 0xA0000 = 0xA4091.
  return id | 1u << 4 | direction << 7 | protocol << 14 | 10u << 16;
}

// SuperSpeedPlus capability: SSAC from the attribute count unless given, lane counts 1.
Bytes SuperSpeedPlus(std::vector<uint32_t> attributes, int ssac = -1, int length = -1) {
  // The field holds the attribute count less one: four attributes give 3. A given ssac may
  // contradict the list: 7 with two attributes names eight, which would need 12 + 32 = 44 bytes
  // where the capability has 12 + 8 = 20. An empty list needs an explicit ssac, as its count less
  // one would wrap round.
  const unsigned count = ssac < 0 ? static_cast<unsigned>(attributes.size() - 1) : static_cast<unsigned>(ssac);
  Bytes c = {0, 0x10, 0x0A, 0x00, static_cast<uint8_t>(count), 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00};
  // Each attribute is appended low byte first, so the bytes do not depend on the byte order of the
  // machine running the test.
  for (uint32_t a : attributes)
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(a >> (8 * i)));
  // The length is written last, when the size is known: four attributes make 12 + 16 = 28 bytes.
  c[0] = static_cast<uint8_t>(length < 0 ? c.size() : static_cast<size_t>(length));
  return c;
}

// The whole capability is its three-byte head, so there is no field but the length for a case to
// spoil.
const Bytes kPtm = {0x03, 0x10, 0x0B};

// Adds bytes behind a finished set without touching the capability count in byte 4, so the header
// does not announce them as a capability. A total of 0 or more is written into the header as
// given, even if it is wrong; otherwise WithTotal is applied to the longer set.
Bytes Tail(Bytes set, Bytes tail, int total = -1) {
  set.insert(set.end(), tail.begin(), tail.end());
  if (total >= 0) {
    set[2] = static_cast<uint8_t>(total);
    set[3] = static_cast<uint8_t>(total >> 8);
  } else {
    set = WithTotal(set);
  }
  return set;
}

// Works on a copy, so shared constants such as kGood stay as they are. The index is not checked
// and must lie inside the bytes.
Bytes WithByte(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

// A capability cut to `length` bytes, its bLength saying so.
Bytes Cut(Bytes capability, size_t length) {
  // The data really gets shorter, so the next capability still starts where this one's bLength
  // says. Changing only the length with WithByte leaves the data as it was, and a walk by bLength
  // then loses its place. The length must be at least 1, as byte 0 is written.
  capability.resize(length);
  capability[0] = static_cast<uint8_t>(length);
  return capability;
}

// One set, the release number it is judged under, and what the check must return and log. The
// release number reaches the check through the context, which is why the same capabilities can
// pass for one device and fail for another.
struct BosCheckCase {
  const char* name;
  Bytes set;
  uint16_t bcdUSB;
  uint32_t result;                     // exact result
  std::set<std::string> assertions;    // catalogue sections that must be logged, e.g. "USB3: 9.6.2.3"
  std::vector<std::string> lines;      // texts that must be logged
  std::vector<std::string> notLogged;  // texts that must not be logged
};

class BosCheckTable : public ::testing::TestWithParam<BosCheckCase> {};

std::set<std::string> SectionsOf(const CaptureLogger& logger) {
  std::set<std::string> sections;
  for (const auto& line : logger.lines) {
    if (line.status != TEST_STATUS_FAIL || line.text.empty() || line.text[0] != '(') continue;
    sections.insert(line.text.substr(1, line.text.find(')') - 1));
  }
  return sections;
}

TEST_P(BosCheckTable, JudgesTheSet) {
  const BosCheckCase& c = GetParam();
  CaptureLogger logger;
  // The context carries both the logger and the release number, and both are filled in before the
  // helper is built on it.
  tagKX_IOPTRS context{};
  context.pLogger = &logger;
  context.bcdUSB = c.bcdUSB;
  CXhciHelper helper(&context);
  // The check takes a pointer to non-const data, while the parameter is const, so each run works
  // on its own copy.
  Bytes set = c.set;  // exact size
  const RETURN_CODE result =
      helper.CheckBOSDescriptor(reinterpret_cast<_USB_BOS_DESCRIPTOR*>(set.data()), static_cast<uint32_t>(set.size()));
  EXPECT_EQ(static_cast<uint32_t>(result), c.result) << logger.All();
  const std::set<std::string> sections = SectionsOf(logger);
  // Listed sections must be there, but others beside them are not reported as errors. Only an
  // empty list is strict: then no section may be logged.
  for (const std::string& s : c.assertions) EXPECT_TRUE(sections.count(s)) << s << "\n" << logger.All();
  if (c.assertions.empty()) {
    EXPECT_TRUE(sections.empty()) << logger.All();
  }
  const std::string all = logger.All();
  for (const std::string& l : c.lines) EXPECT_NE(all.find(l), std::string::npos) << l << "\n" << all;
  for (const std::string& l : c.notLogged) EXPECT_EQ(all.find(l), std::string::npos) << l << "\n" << all;
}

// The offsets in the table rest on this order. The header takes 5 bytes, the extension 7 and the
// SuperSpeed capability 10, so the SuperSpeed bLength is at 12 and the container ID's at 22.
const Bytes kGood = Bos({kUsb20Extension, kSuperSpeed, kContainerId});

// Most cases spoil one thing in a good set. A bLength of 0 at byte 12 ends the walk after the
// extension, so one capability is found where the header announces three. A bLength of 0x40 at
// byte 22 claims 64 bytes where 20 are left. With three trailing bytes the reported sum is 0x16 =
// 5 + 7 + 10, the header and two capabilities without the tail; raising the count to 3 moves the
// complaint from the total to the count. Case names become test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sets, BosCheckTable,
    ::testing::Values(
        BosCheckCase{"GoodSuperSpeedSet", kGood, 0x0320, 0, {}, {"No Platform Descriptor."}, {}},
        // ---- the header and its bookkeeping
        BosCheckCase{"HeaderLength6", WithByte(kGood, 0, 6), 0x0320, 0x80000000, {"USB3: 9.6.2.4"},
                     {"BOS descriptor bLength incorrect(0x06)"}, {}},
        BosCheckCase{"HeaderType", WithByte(kGood, 1, 0x0E), 0x0320, 0x80000000, {"USB3: 9.6.2.5"},
                     {"BOS descriptor type incorrect : 0x0E"}, {}},
        BosCheckCase{"TrailingBytesMissTheTotal", Tail(Bos({kUsb20Extension, kSuperSpeed}), {0x03, 0x00, 0x00}),
                     0x0210, 0x80000000, {"USB3: 9.6.2.3"}, {"Total Length received : 0x0016"}, {}},
        BosCheckCase{"TrailingBytesAndOneCapabilityTooMany",
                     WithByte(Tail(Bos({kUsb20Extension, kSuperSpeed}), {0x03, 0x00, 0x00}), 4, 3), 0x0210, 0x80000000,
                     {"USB3: 9.6.2.7"}, {}, {"Total Length received"}},
        BosCheckCase{"ZeroLengthCapabilityEndsTheWalk", WithByte(kGood, 5 + 7, 0), 0x0320, 0x80000000,
                     {"USB3: 9.6.2.7"}, {"has bLength 0x00", "Number of Device Capability Descriptors found : 1"}, {}},
        BosCheckCase{"OverlongCapabilityEndsTheWalk", WithByte(kGood, 5 + 7 + 10, 0x40), 0x0320, 0x80000000,
                     {"USB3: 9.6.2.7"}, {"has bLength 0x40"}, {}},
        // ---- SuperSpeed capability
        BosCheckCase{"OnlyUsb20ExtensionOnAUsb21Device", Bos({kUsb20Extension}), 0x0210, 0,
                     {},
                     {"No BOS SuperSpeed Device Capability Descriptor found."},
                     {"USB 3 devices must be LPM capable"}},
        BosCheckCase{"NoSuperSpeedOnAUsb3Device", Bos({kUsb20Extension}), 0x0320, 0x80000000, {"USB3: 9.6.2.2.1"},
                     {}, {}},
        BosCheckCase{"SuperSpeedOnBcd0201", Bos({kUsb20Extension, kSuperSpeed}), 0x0201, 0x80000000, {},
                     {"This is invalid for BCD of 0201.  BCD must be 0210"}, {}},
        BosCheckCase{"SuperSpeedAlone", Bos({kUsb20Extension, SuperSpeed(0x0008, 3)}), 0x0320, 0x80000000,
                     {"USB3: 9.1.1.3.3"}, {"reports SuperSpeed as lowest supported speed"}, {}},
        BosCheckCase{"FullSpeedLowest", Bos({kUsb20Extension, SuperSpeed(0x000E, 1)}), 0x0320, 0, {},
                     {"reports Full Speed as lowest supported speed"}, {}},
        BosCheckCase{"FunctionalityNotAnnounced", Bos({kUsb20Extension, SuperSpeed(0x000E, 0)}), 0x0320, 0x80000000,
                     {"USB3: 9.6.2.2.11"}, {"bFunctionalitySupport speed is not set in wSpeedsSupported"}, {}},
        BosCheckCase{"U1ExitLatency0B", Bos({kUsb20Extension, SuperSpeed(0x000E, 1, 0x0B)}), 0x0320, 0x80000000,
                     {"USB3: 9.6.2.2.14"}, {}, {}},
        BosCheckCase{"U2ExitLatency0800", Bos({kUsb20Extension, SuperSpeed(0x000E, 1, 0x0A, 0x0800)}), 0x0320,
                     0x80000000, {"USB3: 9.6.2.2.15"}, {}, {}},
        BosCheckCase{"SuperSpeedLength9", Bos({kUsb20Extension, Cut(SuperSpeed(0x000E), 9)}), 0x0320,
                     0x80000000, {"USB3: 9.6.2.2.12"}, {}, {}},
        // A SuperSpeed capability cut short: the check reads the padded copy, never past the set.
        BosCheckCase{"SuperSpeedCutShort", Bos({kUsb20Extension, Bytes{0x04, 0x10, 0x03, 0x00}}), 0x0320, 0x80000000,
                     {"USB3: 9.6.2.2.12"}, {}, {}},
        // ---- USB 2.0 extension
        BosCheckCase{"NoLpmOnAUsb3Device", Bos({WithByte(kUsb20Extension, 3, 0x00), kSuperSpeed}), 0x0320, 0x80000000,
                     {"USB3: 9.6.2.1.4"}, {"USB 3 devices must be LPM capable.  LPMCapable = 0"}, {}},
        BosCheckCase{"ExtensionReservedBits", Bos({WithByte(kUsb20Extension, 5, 0x01), kSuperSpeed}), 0x0320,
                     0x80000000, {"USB3: 9.6.2.1.5"}, {"Bits 31:16 of bmAttributes field are set (Reserved2 = .0x1)."},
                     {}},
        BosCheckCase{"NoExtensionOnAUsb3Device", Bos({kSuperSpeed}), 0x0320, 0x80000000, {"USB3: 9.6.2.1.1"}, {}, {}},
        // ---- container ID
        BosCheckCase{"ContainerIdLength16", Bos({kUsb20Extension, kSuperSpeed, Cut(kContainerId, 0x10)}),
                     0x0320, 0x8000400C, {"USB3: 9.6.2.3.3"}, {}, {"Container ID Descriptor - ContainerID"}},
        BosCheckCase{"ContainerIdBytes", kGood, 0x0320, 0, {},
                     {"10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f"}, {}},
        // ---- platform
        BosCheckCase{"TwoPlatformsTheSecondFailing", Bos({kUsb20Extension, kSuperSpeed, Platform(), Platform(1)}),
                     0x0320, 0x80000000, {"USB3: 9.6.2.4.2"},
                     {"Platform Descriptor - Reserved field is not 0 (bReserved = 0x01)"}, {"No Platform Descriptor."}},
        BosCheckCase{"PlatformLength19", Bos({kUsb20Extension, kSuperSpeed, Cut(Platform(), 19)}), 0x0320,
                     0x80000000, {"USB3: 9.6.2.4.1"}, {}, {}},
        // ---- SuperSpeedPlus
        BosCheckCase{"SuperSpeedPlusGood",
                     Bos({kUsb20Extension, kSuperSpeed,
                          SuperSpeedPlus({Sublink(0, 0), Sublink(0, 1), Sublink(1, 0), Sublink(1, 1)})}),
                     0x0320, 0, {}, {"Found minimum SSID value in bmSublinkSpeedAttr[0]."}, {"not unique"}},
        BosCheckCase{"SuperSpeedPlusSsidRepeated",
                     Bos({kUsb20Extension, kSuperSpeed,
                          SuperSpeedPlus({Sublink(0, 0), Sublink(0, 1), Sublink(0, 0), Sublink(0, 1)})}),
                     0x0320, 0x80000000, {"USB3: 9.6.2.5.8"}, {"SSID 0 not unique."}, {}},
        BosCheckCase{"SuperSpeedPlusSsacPastItsLength",
                     Bos({kUsb20Extension, kSuperSpeed, SuperSpeedPlus({Sublink(0, 0), Sublink(0, 1)}, 7)}), 0x0320,
                     0x80000000, {"USB3: 9.6.2.5.1"}, {"names 8 attributes, but the descriptor holds only 2"}, {}},
        BosCheckCase{"SuperSpeedPlusEvenSsac",
                     Bos({kUsb20Extension, kSuperSpeed, SuperSpeedPlus({Sublink(0, 0), Sublink(0, 1), Sublink(1, 0)})}),
                     0x0320, 0x80000000, {}, {"Sublink Speed Attribute[2] (Rx) has no Tx attribute after it (SSAC = 2)."},
                     {}},
        BosCheckCase{"SuperSpeedPlusRxTxDiffer",
                     Bos({kUsb20Extension, kSuperSpeed, SuperSpeedPlus({Sublink(0, 0), Sublink(0, 1, 0)})}), 0x0320,
                     0x80000000, {"USB3: 9.6.2.5.12"}, {}, {}},
        BosCheckCase{"SuperSpeedPlusShorterThanItsHead",
                     Bos({kUsb20Extension, kSuperSpeed, Bytes{0x06, 0x10, 0x0A, 0x00, 0x01, 0x00}}), 0x0320, 0x80000000,
                     {"USB3: 9.6.2.5.1", "USB3: 9.6.2.5.4"}, {}, {}},
        // ---- precision time measurement
        BosCheckCase{"PtmGood", Bos({kUsb20Extension, kSuperSpeed, kPtm}), 0x0320, 0, {}, {"Checking PTM Descriptor"}, {}},
        BosCheckCase{"PtmLength4", Bos({kUsb20Extension, kSuperSpeed, Bytes{0x04, 0x10, 0x0B, 0x00}}), 0x0320,
                     0x80000000, {"USB3: 9.6.2.6.1"}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The second pair repeats both SSIDs of the first: each is reported once.
TEST(BosChecks, RepeatedPairReportsBothSsids) {
  CaptureLogger logger;
  tagKX_IOPTRS context{};
  context.pLogger = &logger;
  CXhciHelper helper(&context);
  // The capability goes straight to its own check, without a set or header around it. The release
  // number stays 0 here.
  Bytes capability = SuperSpeedPlus({Sublink(0, 0), Sublink(0, 1), Sublink(0, 0), Sublink(0, 1)});
  EXPECT_EQ(static_cast<uint32_t>(helper.CheckSSPlusDescriptor(
                reinterpret_cast<_FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_USB_DESCRIPTOR*>(capability.data()))),
            0x80000000u);
  int count = 0;
  // Each comparison adds 0 or 1. The third and the fourth attribute both repeat SSID 0, one for
  // each direction, so the same text must come twice. The table cannot show this, as its search is
  // satisfied by the first match.
  for (const auto& line : logger.lines) count += line.text == "SSID 0 not unique.";
  EXPECT_EQ(count, 2);
}

TEST(BosChecks, NullSetFailsWithoutALine) {
  CaptureLogger logger;
  tagKX_IOPTRS context{};
  context.pLogger = &logger;
  CXhciHelper helper(&context);
  // Null means different things to these checks. A missing set is a failure, though nothing is
  // logged, while a missing SuperSpeedPlus or PTM capability returns 0, as both are optional.
  EXPECT_EQ(static_cast<uint32_t>(helper.CheckBOSDescriptor(nullptr)), 0x80000000u);
  EXPECT_TRUE(logger.lines.empty());
  EXPECT_EQ(helper.CheckSSPlusDescriptor(nullptr), 0);
  EXPECT_EQ(helper.CheckPTMDescriptor(nullptr), 0);
}

TEST(BosChecks, MaxSpeedFromTheReleaseNumberAlone) {
  tagKX_IOPTRS context{};
  context.bcdUSB = 0x0300;
  // With a null set only bcdUSB is left to decide: 0x0300 gives SuperSpeed, and 0x0210 gives -1,
  // which is no speed. A new helper is built for each call, after the context has been changed.
  EXPECT_EQ(CXhciHelper(&context).GetUSB31MaxSpeedSupported(nullptr), UsbSuperSpeed);
  context.bcdUSB = 0x0210;
  EXPECT_EQ(static_cast<int32_t>(CXhciHelper(&context).GetUSB31MaxSpeedSupported(nullptr)), -1);
}

}  // namespace
