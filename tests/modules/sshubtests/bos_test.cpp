// TD 10.07 over annotated BOS fixtures of a Gen 1 and a Gen 2 hub, each
// followed by its corrupt variants; and the two passes of the test.
#include <gtest/gtest.h>

#include <corekit/exceptions.h>
#include <sshubtests/checks.h>

#include "recording_log.h"

namespace {

using namespace sshub;
using ssdevtest::Bytes;
using ssdevtest::Concat;
using ssdevtest::RecordingLog;

// Builds whole BOS sets byte by byte, hands each to CheckHubBosSet and compares the logged rows,
// the status word and selected log lines with what the case expects. Header leaves the length
// bytes at zero; Concat joins it with the capability builders and WithTotalLength then writes the
// real size, so that step has to follow the last change of size. Cases that only alter a byte
// index the finished set by fixed offsets instead. The walk test pins how far a descriptor view
// may read. PassesRun drives RunBosDescriptorTest through callbacks that hand out prepared bytes
// and return codes and record the order of the calls.
Bytes Header(uint8_t caps) { return {0x05, 0x0F, 0x00, 0x00, caps}; }
// The attributes are four bytes, low byte first, starting at byte 3, so LPM is bit 1 of that byte.
// Behind the 5-byte header it is byte 8 of a set, the one the "no LPM" case clears.
Bytes Usb20Extension() { return {0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00}; }  // bmAttributes: LPM
// SuperSpeed USB: bmAttributes 0, speeds 0x000E, functionality 1, U1 0A, U2 07FF.
Bytes SuperSpeed() { return {0x0A, 0x10, 0x03, 0x00, 0x0E, 0x00, 0x01, 0x0A, 0xFF, 0x07}; }
// Four leading bytes and a 16-byte ID give the length 0x14. The ID counts up from 0x10 to 0x1F, so
// a shifted or shortened read shows at once; byte 3 is the reserved one that the 815 cases set to
// 1.
Bytes ContainerIdCap() {
  Bytes cap{0x14, 0x10, 0x04, 0x00};
  for (uint8_t i = 0; i < 16; ++i) cap.push_back(static_cast<uint8_t>(0x10 + i));
  return cap;
}
// SuperSpeedPlus: bmAttributes 0x23 (four attributes, two IDs),
// wFunctionalitySupport 0x1100, then Gen 1 and Gen 2 receive and transmit.
Bytes SuperSpeedPlus() {
  // The sublink words start at byte 12 and are stored low byte first: the last four bytes B1 40 0A
  // 00 read back as 0x000A40B1. Twelve bytes plus four words of four make the length 0x1C.
  return {0x1C, 0x10, 0x0A, 0x00, 0x23, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00,
          0x30, 0x00, 0x05, 0x00, 0xB0, 0x00, 0x05, 0x00, 0x31, 0x40, 0x0A, 0x00, 0xB1, 0x40, 0x0A, 0x00};
}
Bytes Ptm() { return {0x03, 0x10, 0x0B}; }

// Works on its own copy and needs at least the four leading header bytes. The size goes in low
// byte first: 42 bytes become 2A 00. Calling it again on a set that has grown simply overwrites
// the old value.
Bytes WithTotalLength(Bytes set) {
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}
// 5 + 7 + 10 + 20 bytes make 42, the 0x002a that the "Gen 1" case looks for in the log.
Bytes Gen1() { return WithTotalLength(Concat({Header(3), Usb20Extension(), SuperSpeed(), ContainerIdCap()})); }
Bytes Gen2() {
  // Keeps the Gen 1 order and appends 28 and 3 bytes, 73 in all, so the offsets of the earlier
  // capabilities hold for both hubs and PTM is the last three bytes.
  return WithTotalLength(Concat({Header(5), Usb20Extension(), SuperSpeed(), ContainerIdCap(), SuperSpeedPlus(), Ptm()}));
}
// Offsets of the capabilities in Gen1() and Gen2(): 5 + 7 = 12, then 12 + 10 = 22, then 22 + 20 =
// 42. They don't hold for a set that leaves out or resizes an earlier capability, and kPlusAt
// needs Gen2().
constexpr size_t kSuperSpeedAt = 12;
constexpr size_t kContainerAt = 22;
constexpr size_t kPlusAt = 42;

// One set and its expected outcome. The set is a function, so every run starts from freshly built
// bytes and no case can alter the fixture of another.
struct BosCase {
  // Shown in failure messages only. GoogleTest allows just letters, digits and underscores in a
  // test name, so the suite names its cases by index.
  const char* name;
  std::function<Bytes()> set;
  // Compared as a whole and in order: an extra, missing or reordered row fails the case.
  std::vector<uint32_t> rows;
  // Independent of the rows: a set without a required capability aborts and yet logs no row.
  bool aborted = false;
  std::vector<std::string> lines = {};
};

class BosSetTest : public testing::TestWithParam<BosCase> {};

TEST_P(BosSetTest, ChecksTheHeaderAndEveryCapability) {
  RecordingLog log;
  checkkit::TestStatusWord status;
  CheckHubBosSet(log, status, GetParam().set());
  EXPECT_EQ(log.usb3, GetParam().rows) << GetParam().name;
  // The failed state has to agree with the rows: set when at least one was logged, clear when none
  // was. The missing-capability cases therefore expect an abort without a failure.
  EXPECT_EQ(status.Failed(), !GetParam().rows.empty()) << GetParam().name;
  EXPECT_EQ(status.Aborted(), GetParam().aborted) << GetParam().name;
  for (const std::string& line : GetParam().lines) EXPECT_TRUE(log.Has(line)) << GetParam().name << ": " << line;
}

// Most cases spoil one thing in a good set and expect its row alone. "speeds 0x010E", for
// instance, sets byte 12 + 5 = 17, the high byte of the speeds, and expects 810, while the low
// byte at 16 belongs to 809. The capability count in the header is not compared with what follows:
// "Gen 2 without PTM" still announces five capabilities and "platform capability" still three.
INSTANTIATE_TEST_SUITE_P(
    Sets, BosSetTest,
    testing::Values(
        BosCase{"Gen 1", Gen1, {}, false,
                {"Hub Under Test is Gen 1-capable only", "Hub Under Test does not support PTM.",
                 "Hub Under Test is Gen1 only.", "BOS Descriptor Total Length = 0x002a."}},
        BosCase{"Gen 2", Gen2, {}, false,
                {"Hub Under Test is Gen 2 capable.", "Hub Under Test supports PTM.",
                 "SuperSpeedPlus Capability bmSublinkSpeedAttr[3] = 0x000A40B1."}},
        // The walk steps over the header by its bLength: a wrong one loses the
        // capabilities behind it.
        BosCase{"header bLength 6", [] { Bytes s = Gen1(); s[0] = 6; return s; }, {800}, true},
        BosCase{"header type 2", [] { Bytes s = Gen1(); s[1] = 2; return s; }, {801}},
        BosCase{"no LPM", [] { Bytes s = Gen1(); s[8] = 0; return s; }, {805}, false,
                {"Incorrect bmAttriutes.  Hub must support LPM L1\n"}},
        BosCase{"USB 2.0 extension of 8 bytes",
                [] {
                  // The extension really grows by a byte. Changing only its bLength to 8 would
                  // make the walk land one byte inside the SuperSpeed capability and lose it.
                  Bytes s = Concat({Header(3), {0x08, 0x10, 0x02, 0x02, 0, 0, 0, 0}, SuperSpeed(), ContainerIdCap()});
                  return WithTotalLength(s);
                },
                {802}},
        BosCase{"speeds 0x0006", [] { Bytes s = Gen1(); s[kSuperSpeedAt + 4] = 0x06; return s; }, {809}},
        BosCase{"speeds 0x010E", [] { Bytes s = Gen1(); s[kSuperSpeedAt + 5] = 0x01; return s; }, {810}},
        BosCase{"functionality 2", [] { Bytes s = Gen1(); s[kSuperSpeedAt + 6] = 2; return s; }, {811}},
        BosCase{"container reserved 1", [] { Bytes s = Gen1(); s[kContainerAt + 3] = 1; return s; }, {815}},
        BosCase{"no USB 2.0 extension", [] { return WithTotalLength(Concat({Header(2), SuperSpeed(), ContainerIdCap()})); },
                {}, true, {"Unable to retrieve USB 2.0 Extension descriptor."}},
        BosCase{"no SuperSpeed capability",
                [] { return WithTotalLength(Concat({Header(2), Usb20Extension(), ContainerIdCap()})); }, {}, true,
                {"Unable to retrieve SuperSpeed Device Capability Descriptor."}},
        BosCase{"no Container ID", [] { return WithTotalLength(Concat({Header(2), Usb20Extension(), SuperSpeed()})); },
                {}, true, {"Unable to retrieve Container ID Descriptor."}},
        // Cut at the end of the set, the capability is still found and read
        // no further than the set: its first fields pass.
        BosCase{"Container ID cut short", [] { Bytes s = Gen1(); s[2] = 0x26; return s; }, {}},
        BosCase{"Gen 2 without PTM", [] { Bytes s = Gen2(); s.resize(s.size() - 3); return WithTotalLength(s); },
                {850, 851, 852}, false,
                {"Couldn't find Precision Time Measurement Capability descriptor (required for Gen2 hubs)."}},
        BosCase{"SuperSpeedPlus bmAttributes 0x123", [] { Bytes s = Gen2(); s[kPlusAt + 5] = 0x01; return s; }, {849},
                false, {"Incorrect bmAttributes value : 0x123\n"}},
        // Shorter than its four sublink words: nothing is read past it.
        BosCase{"SuperSpeedPlus of 16 bytes",
                [] {
                  // Sixteen bytes hold the 12 leading ones and the first sublink word only. That
                  // word still reads 0x00050030, and the words behind it have to read as zero
                  // instead of taking bytes from the PTM capability that follows.
                  Bytes plus = SuperSpeedPlus();
                  plus.resize(16);
                  plus[0] = 16;
                  return WithTotalLength(
                      Concat({Header(5), Usb20Extension(), SuperSpeed(), ContainerIdCap(), plus, Ptm()}));
                },
                {845}, false,
                {"SuperSpeedPlus Capability bmSublinkSpeedAttr[0] = 0x00050030.",
                 "SuperSpeedPlus Capability bmSublinkSpeedAttr[1] = 0x00000000.",
                 "SuperSpeedPlus Capability bmSublinkSpeedAttr[3] = 0x00000000."}},
        BosCase{"SuperSpeedPlus reserved 1", [] { Bytes s = Gen2(); s[kPlusAt + 3] = 1; return s; }, {848}},
        BosCase{"PTM bLength 4",
                [] {
                  Bytes s = Gen2();
                  // Still the old size here, so this is the PTM length at 73 - 3 = 70. The byte
                  // pushed next makes the descriptor as long as it claims, which keeps the walk in
                  // step to the end of the set.
                  s[s.size() - 3] = 4;
                  s.push_back(0);
                  return WithTotalLength(s);
                },
                {850}},
        BosCase{"PTM on a Gen 1 hub",
                [] { return WithTotalLength(Concat({Gen1(), Bytes{0x03, 0x10, 0x0B}})); }, {}, false,
                {"Precision Time Measurement Capability bLength = 0x03."}},
        BosCase{"platform capability", [] { return WithTotalLength(Concat({Gen1(), Bytes{0x05, 0x10, 0x05, 0x00, 0x00}})); },
                {}, false, {"Found Capability Descriptor: type = 5, length = 5\n"}},
        // Only the last of two Container IDs is checked.
        BosCase{"a bad Container ID before a good one",
                [] {
                  // Both orders of the pair are needed: a check that looked at the first ID, or at
                  // both, would pass one of the two cases and fail the other.
                  Bytes bad = ContainerIdCap();
                  bad[3] = 1;
                  return WithTotalLength(Concat({Header(4), Usb20Extension(), SuperSpeed(), bad, ContainerIdCap()}));
                },
                {}},
        BosCase{"a good Container ID before a bad one",
                [] {
                  Bytes bad = ContainerIdCap();
                  bad[3] = 1;
                  return WithTotalLength(Concat({Header(4), Usb20Extension(), SuperSpeed(), ContainerIdCap(), bad}));
                },
                {815}}),
    [](const testing::TestParamInfo<BosCase>& info) { return "Case" + std::to_string(info.index); });

// The header is never taken for a capability, whatever its type says.
TEST(BosSetTest, TheHeaderIsNoCapability) {
  Bytes set = Gen1();
  // 0x10 is the type that capabilities carry. The row for the wrong header type is expected, but
  // no line that announces an unknown capability.
  set[1] = 0x10;
  RecordingLog log;
  checkkit::TestStatusWord status;
  CheckHubBosSet(log, status, set);
  EXPECT_EQ(log.usb3, std::vector<uint32_t>{801});
  EXPECT_EQ(log.CountContaining("Found Capability Descriptor"), 0u);
}

TEST(WalkTest, ViewsReadNoFurtherThanTheBlockOrTheirLength) {
  const Bytes block{0x03, 0x10, 0x0B, 0x06, 0x30, 0x00};  // a PTM capability, then 3 of 6 bytes
  // The first view ends by its own length, the second by the end of the block although its bLength
  // says 6.
  const std::vector<checkkit::DescriptorView> views = WalkDescriptors(block);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].Readable(), 3u);
  EXPECT_EQ(views[1].Readable(), 3u);
  EXPECT_EQ(FieldValue(views[1], 2, 2), 0u) << "a field past the block reads 0";
  EXPECT_TRUE(WalkDescriptors(Bytes{0x02, 0x10, 0x01, 0x00, 0x05}).size() == 1u) << "a bLength of 1 ends the walk";
  EXPECT_EQ(WalkDescriptors(Bytes{0x03, 0x10, 0x0B, 0x05}).size(), 1u) << "one byte left holds no descriptor";
  // The set is trimmed to the length it states, 3 of 4 bytes here. A length of 9 over 5 bytes
  // leaves the 5, and a set too short to hold the whole length field stays as it is.
  EXPECT_EQ(WithinTotalLength(Bytes{0x05, 0x0F, 0x03, 0x00}).size(), 3u);
  EXPECT_EQ(WithinTotalLength(Bytes{0x05, 0x0F, 0x09, 0x00, 0x00}).size(), 5u);
  EXPECT_EQ(WithinTotalLength(Bytes{0x05, 0x0F, 0x01}).size(), 3u);
}

// ---- the two passes ----

struct PassesRun {
  // Inputs and records of one run of the two passes. The defaults describe a good hub; a test
  // changes what it needs before Run(), as twoHosts is copied when Run() starts.
  bool twoHosts = false;
  // A successful read returns the number of bytes it got, 18 for a device descriptor and 0x2A for
  // the Gen 1 set.
  RETURN_CODE deviceRead = 18;
  bool usb2Found = true;
  Bytes hubBos = Gen1();
  Bytes usb2Bos = Gen1();
  // Kept apart from the bytes, so a read can report failure while a good set is still delivered;
  // the test then has to go by the code.
  RETURN_CODE usb2BosRead = 0x2A;
  std::vector<bool> selected;
  std::vector<std::pair<bool, uint16_t>> reads;
  std::vector<std::string> bold;
  RecordingLog log;
  checkkit::TestStatusWord status;
  std::string thrown;
  // Keeps this value when the run throws, so `thrown` has to be checked to tell the two endings
  // apart.
  FrameEnd end = FrameEnd::Status;

  void Run() {
    BosReads r;
    r.twoHosts = twoHosts;
    r.hubDevice = [this](std::span<uint8_t> into) {
      const Bytes d{0x12, 0x01, 0x20, 0x03, 0x09, 0x00, 0x03, 0x09, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
      // Copies all 18 bytes, so the buffer passed in has to be at least that long. Bytes 2 and 3
      // give the release 0x0320 that both BOS reads are expected to ask with.
      std::copy(d.begin(), d.end(), into.begin());
      return deviceRead;
    };
    r.findUsb2Half = [this] { return usb2Found; };
    r.selectController = [this](bool highSpeed) { selected.push_back(highSpeed); };
    r.bos = [this](bool usb2, uint16_t bcd, std::vector<uint8_t>& set) {
      reads.emplace_back(usb2, bcd);
      set = usb2 ? usb2Bos : hubBos;
      return usb2 ? usb2BosRead : static_cast<RETURN_CODE>(set.size());
    };
    r.boldLine = [this](const char* text) { bold.emplace_back(text); };
    try {
      end = RunBosDescriptorTest(log, status, r);
    } catch (const KXRunTimeException& e) {
      thrown = e.what();
    }
  }
};

TEST(BosPassesTest, ChecksTheHubThenItsUsb2HalfWithTheHubsRelease) {
  for (const bool twoHosts : {false, true}) {
    PassesRun run;
    run.twoHosts = twoHosts;
    run.Run();
    EXPECT_EQ(run.bold, (std::vector<std::string>{"USB 3.0 BOS Descriptor", "USB 2.0 BOS Descriptor"}));
    EXPECT_EQ(run.reads, (std::vector<std::pair<bool, uint16_t>>{{false, 0x0320}, {true, 0x0320}}));
    // With two hosts the high-speed controller is selected once and not switched back; with one
    // host the selection is never called.
    EXPECT_EQ(run.selected, twoHosts ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_EQ(run.status.Value(), TEST_STATUS_SUCCESS);
    EXPECT_TRUE(run.log.Has("USB Version number of device:  3.20"));
  }
}

TEST(BosPassesTest, TheUsb2HalfIsHeldToTheSameRules) {
  PassesRun run;
  // A good set but for the SuperSpeed capability. The abort shows that the second pass demands it
  // of the USB 2 half as well.
  run.usb2Bos = WithTotalLength(Concat({Header(2), Usb20Extension(), ContainerIdCap()}));
  run.Run();
  EXPECT_TRUE(run.status.Aborted());
  EXPECT_TRUE(run.log.Has("Unable to retrieve SuperSpeed Device Capability Descriptor."));
}

TEST(BosPassesTest, AnUnreadableSetEndsTheTestInItsPass) {
  PassesRun run;
  // The hub's own set stays readable, so the failure can only come from the second pass.
  run.usb2BosRead = static_cast<RETURN_CODE>(0x80004008u);
  run.Run();
  EXPECT_EQ(run.thrown, "Could not get the Full BOS Descriptor.");
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{71, 165, 790}));
  EXPECT_TRUE(run.status.Aborted());
  EXPECT_TRUE(run.log.Has("Hub Under Test is Gen1 only.")) << "the first pass was checked";
}

TEST(BosPassesTest, NoUsb2HalfOrNoDeviceDescriptor) {
  PassesRun noHalf;
  noHalf.usb2Found = false;
  noHalf.Run();
  EXPECT_EQ(noHalf.thrown, "Couldn't retrieve High Speed hub.");
  EXPECT_EQ(noHalf.log.usb3, std::vector<uint32_t>{388});
  PassesRun noDevice;
  noDevice.deviceRead = static_cast<RETURN_CODE>(0x80004008u);
  noDevice.Run();
  // An unreadable device descriptor ends the run by its return value, with a log line and no row,
  // whereas a missing USB 2 half throws and logs 388.
  EXPECT_EQ(noDevice.end, FrameEnd::Collected);
  EXPECT_TRUE(noDevice.log.usb3.empty());
  EXPECT_TRUE(noDevice.log.Has("Couldn't get Device Descriptor"));
  // A success with the warning bit counts as read.
  PassesRun warned;
  warned.deviceRead = static_cast<RETURN_CODE>(0x40000012u);
  warned.Run();
  EXPECT_EQ(warned.end, FrameEnd::Status);
}

}  // namespace
