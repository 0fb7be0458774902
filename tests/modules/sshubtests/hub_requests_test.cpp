// The hub port requests and the small shared procedures: names, link-state
// moves, change-bit clearing, mask bits, the verdict on a request that must
// be refused, speed texts, the Container ID copy, remote wake below a port,
// the parent-port waits and a failing port request.
#include <gtest/gtest.h>

#include <corekit/exceptions.h>
#include <sshubtests/hub_requests.h>

#include "fake_hub.h"
#include "recording_log.h"

namespace {

using namespace sshub;
using sshubtest::FakeClock;
using sshubtest::FakeHub;
using ssdevtest::Bytes;
using ssdevtest::RecordingLog;

// ---- names ----

struct NameCase {
  // Passed as the first argument of FeatureName. A selector without a name prints as two hex
  // digits, as 31 does with 0x1f.
  uint8_t selector;
  // Counts only together with selector 5, where it picks the link state after the comma.
  uint8_t value;
  const char* name;
};

class FeatureNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(FeatureNameTest, NamesTheSelectorAndTheLinkState) {
  EXPECT_EQ(FeatureName(GetParam().selector, GetParam().value), GetParam().name);
}

// The cases sit on both sides of the gaps in the tables: link state 11 has a name while 12 and 14
// have none, and selector 30 is named while 31 is not. An unknown link state keeps the
// PORT_LINK_STATE prefix, but an unknown selector replaces the whole text.
INSTANTIATE_TEST_SUITE_P(Names, FeatureNameTest,
                         testing::Values(NameCase{5, 3, "PORT_LINK_STATE,U3"},
                                         NameCase{5, 14, "PORT_LINK_STATE,<unknown-link-state:0x0e>"},
                                         NameCase{5, 11, "PORT_LINK_STATE,Loopback"},
                                         NameCase{5, 12, "PORT_LINK_STATE,<unknown-link-state:0x0c>"},
                                         NameCase{2, 0, "<unknown-feature:0x02>"},
                                         NameCase{16, 3, "C_PORT_CONNECTION"},  // the value names only link states
                                         NameCase{0, 0, "PORT_CONNECTION"},
                                         NameCase{30, 0, "FORCE_LINKPM_ACCEPT"},
                                         NameCase{31, 0, "<unknown-feature:0x1f>"}));

// ---- link-state moves ----

struct LinkMoveCase {
  const char* name;
  uint32_t from;
  uint8_t to;
  std::optional<uint32_t> delayReads;  // nothing: the link never gets to U0
  // Leaves out the status reads, so an empty list means that no state was asked for at all.
  std::vector<uint16_t> setValues;     // the PORT_LINK_STATE values sent, in order
  RETURN_CODE result;
  const char* line;  // the line the move logs, or null
};

class LinkMoveTest : public testing::TestWithParam<LinkMoveCase> {};

// Each case puts port 2 of a four-port hub into the starting state, runs one move and reads back
// from the recorded requests which states were asked for. Comparing the whole vector checks the
// order as well: U0 has to come before U3.
TEST_P(LinkMoveTest, GoesThroughU0AndSendsOnlyWhatIsNeeded) {
  const LinkMoveCase& c = GetParam();
  FakeHub hub(4);
  hub.status[2] = sshubtest::WithLinkState(0x0201, c.from);
  hub.linkDelayReads = c.delayReads;
  FakeClock clock;
  RecordingLog log;
  EXPECT_EQ(SetPortLinkState(log, hub.Access(), 2, c.to, clock.Clock()), c.result) << c.name;
  std::vector<uint16_t> values;
  for (const sshubtest::SentRequest& r : hub.sent) {
    // bRequest 3 is SET_FEATURE. The target state travels in the high byte of wIndex and the port
    // in the low byte, so U3 on port 2 is 0x0302: the shift gives 3 here and the mask in the next
    // check gives 2.
    if (r.setup.bRequest == 3) values.push_back(r.setup.wIndex >> 8);
    // Stands outside the filter on bRequest, so the status reads must name port 2 too.
    EXPECT_EQ(r.setup.wIndex & 0xFF, 2) << c.name;
  }
  EXPECT_EQ(values, c.setValues) << c.name;
  if (c.line != nullptr) {
    EXPECT_TRUE(log.Has(c.line)) << c.name;
  }
  // Holds for the stuck cases as well: a timeout is logged as text and returned where it matters,
  // but it records no assertion row.
  EXPECT_TRUE(log.usb3.empty());
}

// From U2 the move to U3 needs two requests, {0, 3}; from U0 one is enough, and a port already in
// U3 gets none. The two stuck cases differ in their result: on the way to U3 the timeout is logged
// and the last request still decides, giving 0, while for U0 itself the timeout is the result. The
// case names hold spaces and commas, which gtest does not accept in test names, so the index is
// used and the name goes into the failure messages.
INSTANTIATE_TEST_SUITE_P(
    Moves, LinkMoveTest,
    testing::Values(LinkMoveCase{"U2 to U3", 2, 3, 2, {0, 3}, 0, "Link is in desired link state:  U0\n"},
                    LinkMoveCase{"already U3", 3, 3, 0, {}, 4, nullptr},
                    LinkMoveCase{"U0 to U3", 0, 3, 0, {3}, 0, nullptr},
                    LinkMoveCase{"U3 to U0", 3, 0, 1, {0}, 0, "Link is in desired link state:  U0\n"},
                    // A link that never reaches U0 is still asked for U3.
                    LinkMoveCase{"stuck, to U3", 2, 3, std::nullopt, {0, 3}, 0, "Timeout waiting for link state 0"},
                    LinkMoveCase{"stuck, to U0", 2, 0, std::nullopt, {0}, kWaitTimeout,
                                 "Timeout waiting for link state 0"}),
    [](const testing::TestParamInfo<LinkMoveCase>& info) { return "Case" + std::to_string(info.index); });

// A plain TEST that takes no parameter and checks the timing alone; the result of the same timeout
// is covered by the "stuck, to U0" case above.
TEST(LinkMoveTest, WaitsForU0ThreeSecondsPollingEveryMillisecond) {
  FakeHub hub(1);
  hub.status[1] = sshubtest::WithLinkState(0, 2);
  // With no arrival the wait can end by time alone, so the clock shows the full limit: 3000 ms in
  // steps of 1 ms.
  hub.linkDelayReads = std::nullopt;
  FakeClock clock;
  RecordingLog log;
  SetPortLinkState(log, hub.Access(), 1, 0, clock.Clock());
  EXPECT_EQ(clock.now, 3000u);
  for (uint32_t ms : clock.sleeps) EXPECT_EQ(ms, 1u);
}

// ---- change bits ----

struct ChangeCase {
  // The upper half of the port's status word, before it is shifted into place.
  uint16_t change;
  std::vector<uint16_t> cleared;  // the selectors, in order
};

class ClearChangeBitsTest : public testing::TestWithParam<ChangeCase> {};

// Only port 2 has changes set up. The check on wIndex inside the loop therefore also fails if a
// clear goes to port 1.
TEST_P(ClearChangeBitsTest, ClearsEachSetChangeButConfigError) {
  FakeHub hub(2);
  // The cast comes before the shift so that the arithmetic is unsigned; 0xFF00 shifted by 16 would
  // not fit a positive int. Change 0x0081 gives the word 0x00810203.
  hub.status[2] = static_cast<uint32_t>(GetParam().change) << 16 | 0x0203;
  RecordingLog log;
  ClearAllPortChangeBits(log, hub.Access());
  std::vector<uint16_t> cleared;
  for (const sshubtest::SentRequest& r : hub.sent) {
    // bRequest 1 is CLEAR_FEATURE, whose wValue is the selector being cleared.
    if (r.setup.bRequest == 1) {
      cleared.push_back(r.setup.wValue);
      EXPECT_EQ(r.setup.wIndex, 2);
    }
  }
  EXPECT_EQ(cleared, GetParam().cleared);
  // Two ports give two reads whatever the change bits are, so clearing five bits must work from
  // the one word already read.
  EXPECT_EQ(hub.CountSent(0, 0), 2u) << "one status read per port";
}

// 0x0081 has bits 0 and 7 set: bit 0 is cleared with selector 16, and bit 7, the config error, is
// left alone. 0x00FF sets all the low bits and yields five clears, since bits 1 and 2 stand for no
// change. The order is part of the expectation, with selector 19 last.
INSTANTIATE_TEST_SUITE_P(Changes, ClearChangeBitsTest,
                         testing::Values(ChangeCase{0x0081, {16}}, ChangeCase{0x00FF, {16, 20, 29, 25, 19}},
                                         ChangeCase{0x0080, {}}, ChangeCase{0x0000, {}},
                                         ChangeCase{0xFF00, {}}));  // bits outside the six changes

// ---- a failing port request ----

struct FailureCase {
  const char* name;
  // Makes one port request. It is called twice, once with a hub that stalls and once with an empty
  // HubAccess.
  std::function<void(RecordingLog&, const HubAccess&)> request;
  // The message without its error suffix, which the test appends because it differs between the
  // two runs.
  const char* text;
};

class PortRequestFailureTest : public testing::TestWithParam<FailureCase> {};

// The same message must reach two places, the log and the exception, together with row 883.
// Running each request with and without a hub shows that both kinds of failure take the same path
// and differ only in the code printed.
TEST_P(PortRequestFailureTest, LogsTheLineAndRow883ThenThrowsTheSameText) {
  for (const bool withHub : {true, false}) {
    FakeHub hub(4);
    // Takes the place of the fake hub's own answers, so the request fails whichever port and
    // selector it names.
    hub.override = [](const sshub::Setup&, std::span<uint8_t>) { return std::optional<RETURN_CODE>(kStall); };
    const HubAccess access = withHub ? hub.Access() : HubAccess{};
    RecordingLog log;
    // Stays empty when nothing is thrown, and the comparison with the expected text then fails. No
    // separate check for the throw is needed.
    std::string thrown;
    try {
      GetParam().request(log, access);
    } catch (const KXRunTimeException& e) {
      thrown = e.what();
    }
    const std::string expected = std::string(GetParam().text) + (withHub ? " (err=0x80004008)." : " (err=0x90000000).");
    EXPECT_EQ(thrown, expected) << GetParam().name;
    // An ASSERT, since the next two checks index the first line and must not run on an empty log.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, expected);
    EXPECT_EQ(log.lines[0].status, TEST_STATUS_ERROR);
    EXPECT_EQ(log.usb3, std::vector<uint32_t>{883});
    // One request with a hub also means that a stalled request is not repeated.
    EXPECT_EQ(hub.sent.size(), withHub ? 1u : 0u) << "no hub: nothing is sent";
  }
}

// The argument orders differ between the three calls: SetPortFeature takes selector, port, value;
// ClearPortFeature takes selector, port; GetPortStatus takes the port last. These names become
// part of the gtest names, so they must be letters, digits or underscores without spaces.
INSTANTIATE_TEST_SUITE_P(
    Requests, PortRequestFailureTest,
    testing::Values(
        FailureCase{"set",
                    [](RecordingLog& log, const HubAccess& hub) { SetPortFeature(log, hub, 5, 2, 3); },
                    "SetPortFeature(PORT_LINK_STATE,U3) failed on port #2"},
        FailureCase{"clear",
                    [](RecordingLog& log, const HubAccess& hub) { ClearPortFeature(log, hub, 25, 4); },
                    "ClearPortFeature(C_PORT_LINK_STATE) failed on port #4"},
        FailureCase{"status",
                    [](RecordingLog& log, const HubAccess& hub) {
                      uint32_t status = 0;
                      GetPortStatus(log, hub, 0, status, 3);
                    },
                    "GetPortStatus failed for port #3"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Sends one request of each kind to port 3 and compares the packets in the order sent. In
// bmRequestType the top bit gives the direction, so the read is 0xA3 and both writes are 0x23.
TEST(PortRequestTest, SendsTheSetupPacketsOfTheHubClass) {
  FakeHub hub(4);
  hub.status[3] = 0x00410263;
  RecordingLog log;
  uint32_t status = 0;
  // The result is the number of bytes read, 4 for a whole status word; the word itself comes back
  // through the reference.
  EXPECT_EQ(GetPortStatus(log, hub.Access(), 0, status, 3), 4);
  EXPECT_EQ(status, 0x00410263u);
  SetPortFeature(log, hub.Access(), 5, 3, 2);
  ClearPortFeature(log, hub.Access(), 16, 3);
  ASSERT_EQ(hub.sent.size(), 3u);
  const sshub::Setup& get = hub.sent[0].setup;
  EXPECT_EQ(get.bmRequestType, 0xA3);
  EXPECT_EQ(get.wLength, 4);
  const sshub::Setup& set = hub.sent[1].setup;
  EXPECT_EQ(set.bmRequestType, 0x23);
  EXPECT_EQ(set.bRequest, 3);
  EXPECT_EQ(set.wValue, 5);
  // The value 2 is in the high byte and port 3 in the low byte. A swap of the two would give
  // 0x0302.
  EXPECT_EQ(set.wIndex, 0x0203);
  const sshub::Setup& clear = hub.sent[2].setup;
  EXPECT_EQ(clear.bRequest, 1);
  // Without a value the high byte stays zero and wIndex is the bare port number.
  EXPECT_EQ(clear.wIndex, 3);
  EXPECT_TRUE(log.OnlyInfo());
}

// A status word that did not arrive whole is a failed read, not a word.
TEST(PortRequestTest, AShortStatusWordIsAFailedRead) {
  FakeHub hub(4);
  // The hub reports 2 bytes where 4 were asked for. That is no error code in itself, so the length
  // has to be compared, and the message below carries 0x8000400b in place of the count.
  hub.override = [](const sshub::Setup&, std::span<uint8_t>) { return std::optional<RETURN_CODE>(2); };
  RecordingLog log;
  uint32_t status = 0;
  EXPECT_THROW(GetPortStatus(log, hub.Access(), 0, status, 1), KXRunTimeException);
  EXPECT_EQ(log.usb3, std::vector<uint32_t>{883});
  EXPECT_TRUE(log.Has("GetPortStatus failed for port #1 (err=0x8000400b)."));
}

// The quiet counterpart of the calls above: a stall, a byte count and a missing hub all come back
// as the return value, with no exception, so the caller can judge a refusal itself.
TEST(PortRequestTest, SendPortRequestGivesTheAnswerAndLogsNothing) {
  FakeHub hub(4);
  std::array<uint8_t, 8> buffer{};
  EXPECT_EQ(SendPortRequest(hub.Access(), 0, buffer, 5, 0, 4), kStall);
  EXPECT_EQ(SendPortRequest(hub.Access(), 0, buffer, 2, 0, 4), 4);
  EXPECT_EQ(SendPortRequest(HubAccess{}, 0, buffer, 2, 0, 4), kNoHub);
  // Port 5 does not exist on this hub, yet the request was sent. The stall is therefore the hub's
  // answer and not a range check made beforehand.
  EXPECT_EQ(hub.sent.at(0).setup.wIndex, 5);
}

// ---- mask bits ----

struct MaskCase {
  uint16_t mask;
  // The lowest bit taken; it ends up as bit 0 of the result.
  uint32_t first;
  // May reach past bit 15 or be zero; bits that do not exist count as absent.
  uint32_t count;
  uint16_t bits;
};

class MaskBitsTest : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskBitsTest, TakesTheBitsDownToBitZero) {
  EXPECT_EQ(GetMaskBits(GetParam().mask, GetParam().first, GetParam().count), GetParam().bits);
}

// Mask 0x000C from bit 2 with two bits gives 3. Mask 0xC000 from bit 14 asks for four bits, but
// two are left, which again gives 3. The starts 16 and 200 and the count 40 guard the shifts: a
// shift by the width of the type or more is undefined in C++, so these ranges need handling before
// any shift is made.
INSTANTIATE_TEST_SUITE_P(Masks, MaskBitsTest,
                         testing::Values(MaskCase{0x000C, 2, 2, 3}, MaskCase{0xFFFF, 16, 1, 0}, MaskCase{0xC000, 14, 4, 3},
                                         MaskCase{0x4000, 14, 4, 1}, MaskCase{0xFFFF, 0, 16, 0xFFFF},
                                         MaskCase{0xFFFF, 0, 40, 0xFFFF}, MaskCase{0x8001, 15, 1, 1},
                                         MaskCase{0x0010, 4, 0, 0}, MaskCase{0xFFFF, 200, 3, 0}));

// ---- a request that must be refused ----

struct RefusalCase {
  RETURN_CODE result;
  const char* name;
  TEST_STATUS verdict;
  // The assertion rows expected: 53 for a failure other than a stall, or the row the caller passed
  // in for an accepted request.
  std::vector<uint32_t> rows;
  std::vector<std::string> lines;
};

class InvalidRequestResultTest : public testing::TestWithParam<RefusalCase> {};

// The result has three outcomes: a stall passes, another failure is recorded under 53, and a
// success is recorded under the caller's own row, here 912.
TEST_P(InvalidRequestResultTest, OnlyAStallPasses) {
  const RefusalCase& c = GetParam();
  RecordingLog log;
  EXPECT_EQ(CheckInvalidRequestResult(log, c.result, c.name, 912), c.verdict);
  EXPECT_EQ(log.usb3, c.rows);
  std::vector<std::string> lines;
  for (const auto& line : log.lines) lines.push_back(line.text);
  EXPECT_EQ(lines, c.lines);
}

// With 0x80000000 the "(as expected)" line comes first and the complaint second, so that line
// alone does not mean a pass. Result 4 stands for a transfer that returned data and counts as
// accepted just like 0. A null name is replaced by a fixed text.
INSTANTIATE_TEST_SUITE_P(
    Results, InvalidRequestResultTest,
    testing::Values(RefusalCase{kStall, "GetHubStatus", 1, {}, {"GetHubStatus request failed (as expected)."}},
                    RefusalCase{static_cast<RETURN_CODE>(0x80000000u), "GetHubStatus", kCheckFailed, {53},
                                {"GetHubStatus request failed (as expected).",
                                 "Unexpected return status 0x80000000:  Expected 0x80004008 (STALL)"}},
                    RefusalCase{0, "GetHubStatus", kCheckFailed, {912}, {"GetHubStatus request succeeded with invalid feature."}},
                    RefusalCase{4, nullptr, kCheckFailed, {912}, {"<Unknown Request> request succeeded with invalid feature."}},
                    // A success with the warning bit is a success.
                    RefusalCase{static_cast<RETURN_CODE>(0xC0000002u), "X", kCheckFailed, {912},
                                {"X request succeeded with invalid feature."}}));

// ---- speed texts ----

TEST(FormatSpeedTest, NamesTheUnitOfTheExponent) {
  EXPECT_EQ(FormatSpeed(10, 3), "10 Gb/s");
  EXPECT_EQ(FormatSpeed(5, 0), "5 bits/s");
  EXPECT_EQ(FormatSpeed(480, 2), "480 Mb/s");
  EXPECT_EQ(FormatSpeed(12, 1), "12 Kb/s");
  try {
    FormatSpeed(10, 4);
    FAIL() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Invalid exponent size: 4");
  }
}

TEST(ThrowRunTimeTest, AnEmptyTextGivesTheDefault) {
  try {
    // The format string is not empty here, but the formatted text is, so the default must be
    // chosen after formatting.
    ThrowRunTime("%s", "");
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Run time exception thrown");
  }
}

// ---- Container ID copies ----

// A BOS set: the header (05 0F wTotalLength bNumDeviceCaps), a USB 2.0
// extension, and a Container ID capability of 20 bytes (ID 10..1F).
Bytes GoodBos() {
  // The lengths add up to 5 + 7 + 20 = 32 = 0x20. The tests below patch by offset: 2 is the low
  // byte of wTotalLength, 5 the bLength of the first capability, 12 the bLength of the Container
  // ID and 14 its type. The ID fills offsets 16 to 31. A change to this layout means changing
  // those offsets.
  Bytes set{0x05, 0x0F, 0x20, 0x00, 0x02,         // header, wTotalLength 0x20
            0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00,  // USB 2.0 extension
            0x14, 0x10, 0x04, 0x00};            // Container ID: bLength 20, bReserved
  for (uint8_t i = 0; i < 16; ++i) set.push_back(static_cast<uint8_t>(0x10 + i));
  return set;
}

TEST(ContainerIdTest, CopiesTheSixteenBytesOfAWholeCapability) {
  const auto id = ContainerIdOf(GoodBos());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ((*id)[0], 0x10);
  EXPECT_EQ((*id)[15], 0x1F);
}

// The walk steps over a descriptor of two bytes (no room for a capability type).
TEST(ContainerIdTest, ATwoByteDescriptorBeforeItIsSteppedOver) {
  Bytes set = GoodBos();
  const Bytes two{0x02, 0x10};
  set.insert(set.begin() + 5, two.begin(), two.end());
  // The total grows to 34 with the two new bytes. Left at 32, it would end the set two bytes
  // before the Container ID does, and the test would fail for a different reason.
  set[2] = static_cast<uint8_t>(set.size());
  EXPECT_TRUE(ContainerIdOf(set).has_value());
}

struct CorruptBos {
  const char* name;
  // Edits a fresh copy of the good set in place, so the cases do not affect each other.
  std::function<void(Bytes&)> corrupt;
};

class ContainerIdCorruptTest : public testing::TestWithParam<CorruptBos> {};

TEST_P(ContainerIdCorruptTest, NoIdWithoutAWholeCapabilityInsideTheSet) {
  Bytes set = GoodBos();
  GetParam().corrupt(set);
  EXPECT_FALSE(ContainerIdOf(set).has_value()) << GetParam().name;
}

// The capability starts at offset 12 and ends at 32. A total of 0x1C ends the set at 28, and so
// does holding 28 bytes while the header still claims 32: both limits count. A bLength of 0x18
// would end at 36, past the set. A zero bLength must stop the walk, which would otherwise stay at
// the same offset forever.
INSTANTIATE_TEST_SUITE_P(
    Variants, ContainerIdCorruptTest,
    testing::Values(CorruptBos{"set cut inside the capability", [](Bytes& s) { s[2] = 0x1C; }},
                    CorruptBos{"bytes held end inside it", [](Bytes& s) { s.resize(28); }},
                    CorruptBos{"capability of 16 bytes", [](Bytes& s) {
                                 // Here the capability does lie wholly inside the set, 12 + 16 =
                                 // 28, but after its 4 leading bytes there is room for just 12
                                 // bytes of the 16-byte ID.
                                 s[12] = 0x10;
                                 s[2] = 0x1C;
                                 s.resize(28);
                               }},
                    CorruptBos{"capability longer than the set", [](Bytes& s) { s[12] = 0x18; }},
                    CorruptBos{"a zero bLength before it", [](Bytes& s) { s[5] = 0; }},
                    // A bLength of 1 has no room for a type: the walk ends there.
                    CorruptBos{"a one-byte descriptor before it",
                               [](Bytes& s) {
                                 s.insert(s.begin() + 5, 0x01);
                                 s[2] = static_cast<uint8_t>(s.size());
                               }},
                    CorruptBos{"no capability of type 4", [](Bytes& s) { s[14] = 0x05; }},
                    CorruptBos{"header alone", [](Bytes& s) { s.resize(5); }},
                    CorruptBos{"nothing", [](Bytes& s) { s.clear(); }},
                    // The first Container ID counts, even when it is too short.
                    CorruptBos{"a 3-byte capability of type 4 first",
                               [](Bytes& s) {
                                 // Three bytes reach as far as the type and hold no ID. The good
                                 // capability still follows, and the walk must not go on to it.
                                 const Bytes stub{0x03, 0x10, 0x04};
                                 s.insert(s.begin() + 5, stub.begin(), stub.end());
                                 s[2] = static_cast<uint8_t>(s.size());
                               }}),
    [](const testing::TestParamInfo<CorruptBos>& info) { return "Variant" + std::to_string(info.index); });

// ---- the hub's identity ----

Bytes IdentityDevice() { return {0x12, 0x01, 0x20, 0x03, 0x09, 0x00, 0x03, 0x09, 0x5C, 0x7A, 0x31, 0x48, 0x00, 0x01, 0, 0, 0, 1}; }

struct IdentityCase {
  const char* name;
  // What the device descriptor read returns: a byte count, with 18 for the whole descriptor, or an
  // error code.
  RETURN_CODE deviceRead;
  RETURN_CODE bosRead;
  Bytes bos;
  bool found;
  // Assertion rows in the order recorded. A failed read leaves two, a short one leaves one.
  std::vector<uint32_t> rows;
};

class HubIdentityTest : public testing::TestWithParam<IdentityCase> {};

// Feeds GetHubIdentity two scripted reads. The IDs come from the device descriptor and the
// Container ID from the BOS set, and one missing piece makes the whole result false.
TEST_P(HubIdentityTest, ReadsTheIdsAndTheContainerId) {
  const IdentityCase& c = GetParam();
  IdentityReads reads;
  // Copies all 18 bytes whatever code it returns, so in the failing cases the buffer looks good
  // and the return code must decide. The caller has to offer at least 18 bytes.
  reads.deviceDescriptor = [&](std::span<uint8_t> into) {
    const Bytes d = IdentityDevice();
    std::copy(d.begin(), d.end(), into.begin());
    return c.deviceRead;
  };
  reads.bos = [&](std::vector<uint8_t>& set) {
    set = c.bos;
    return c.bosRead;
  };
  RecordingLog log;
  uint16_t vid = 0, pid = 0;
  ContainerId id{};
  // A filler other than zero, so that the zeros expected after a failure must have been written by
  // the function.
  id.fill(0xEE);
  EXPECT_EQ(GetHubIdentity(log, reads, vid, pid, id), c.found) << c.name;
  EXPECT_EQ(log.usb3, c.rows) << c.name;
  if (c.found) {
    // The descriptor is little-endian: bytes 5C 7A at offset 8 read as 0x7A5C, and 31 48 at offset
    // 10 as 0x4831.
    EXPECT_EQ(vid, 0x7A5C);
    EXPECT_EQ(pid, 0x4831);
    EXPECT_EQ(id[0], 0x10);
  } else {
    EXPECT_EQ(id, ContainerId{}) << "a missing ID reads as zeros";
  }
}

// The last case reads both descriptors without error but finds no capability in a bare header. The
// result is false and no row is recorded, unlike the failed and short reads.
INSTANTIATE_TEST_SUITE_P(
    Reads, HubIdentityTest,
    testing::Values(IdentityCase{"good", 18, 0x20, GoodBos(), true, {}},
                    IdentityCase{"device read fails", static_cast<RETURN_CODE>(0x80004008u), 0, GoodBos(), false, {65, 160}},
                    IdentityCase{"device read short", 12, 0, GoodBos(), false, {52}},
                    IdentityCase{"BOS read fails", 18, static_cast<RETURN_CODE>(0x80004008u), {}, false, {71, 165}},
                    IdentityCase{"no Container ID", 18, 0x20, Bytes{0x05, 0x0F, 0x05, 0x00, 0x00}, false, {}}),
    [](const testing::TestParamInfo<IdentityCase>& info) { return "Case" + std::to_string(info.index); });

// ---- remote wake below a port ----

struct WakeCase {
  const char* name;
  // A byte count, 9 for the whole header, or an error code.
  RETURN_CODE headerRead;
  uint8_t interfaces;
  std::vector<uint16_t> interfaceStatus;  // GET_STATUS(interface) answers before the enable, by interface
  // Bit 0 says the interface can wake and bit 1 that the wake is enabled, so 3 is the good answer
  // and 1 means the enable did not take.
  uint16_t statusAfterEnable;
  RETURN_CODE result;
  std::vector<uint8_t> enabled;  // the interfaces enabled
  const char* thrown;            // null: nothing thrown
};

class RemoteWakeTest : public testing::TestWithParam<WakeCase> {};

// Plays a device through three callbacks: the header gives the number of interfaces, their status
// tells which one can wake, and the enable is followed by another status read to confirm it.
TEST_P(RemoteWakeTest, EnablesTheFirstCapableInterface) {
  const WakeCase& c = GetParam();
  std::vector<uint8_t> enabled;
  std::vector<uint8_t> asked;
  DeviceWake wake;
  wake.readConfigurationHeader = [&](std::span<uint8_t> into) {
    // Offset 4 holds the interface count; 9 and 2 are the descriptor's length and type.
    const Bytes header{9, 2, 0x20, 0, c.interfaces, 1, 0, 0xA0, 0x32};
    std::copy(header.begin(), header.end(), into.begin());
    return c.headerRead;
  };
  wake.interfaceStatus = [&](uint8_t interface, uint16_t& status) {
    asked.push_back(interface);
    // The first enable switches the answers from the per-interface list to the confirming value.
    // The at() throws if an interface beyond the list is asked for, so running past the interface
    // count does not go unnoticed.
    status = enabled.empty() ? c.interfaceStatus.at(interface) : c.statusAfterEnable;
    return static_cast<RETURN_CODE>(2);
  };
  wake.enableFunctionRemoteWake = [&](uint8_t interface) {
    enabled.push_back(interface);
    return static_cast<RETURN_CODE>(0);
  };
  RecordingLog log;
  std::string thrown;
  try {
    EXPECT_EQ(EnableFunctionRemoteWakeOnDevice(log, wake), c.result) << c.name;
  } catch (const KXRunTimeException& e) {
    thrown = e.what();
  }
  EXPECT_EQ(thrown, c.thrown ? c.thrown : "") << c.name;
  EXPECT_EQ(enabled, c.enabled) << c.name;
  // Compares two truth values: the line must be there when the device cannot wake and absent in
  // the other cases.
  EXPECT_EQ(log.Has("DS device does not support remote wakeup"), c.result == kNoRemoteWake && !c.thrown) << c.name;
}

// The short header read returns 4 bytes, offsets 0 to 3, and so stops just before the interface
// count at offset 4. In both header failures the interfaces claim to be capable, which shows that
// they are not asked into the result. In the last case the call throws, so its result column is
// not compared.
INSTANTIATE_TEST_SUITE_P(
    Devices, RemoteWakeTest,
    testing::Values(WakeCase{"second interface capable", 9, 2, {0, 1}, 3, 2, {1}, nullptr},
                    WakeCase{"none capable", 9, 2, {0, 0}, 0, kNoRemoteWake, {}, nullptr},
                    // The header was not read: no interface counts, whatever the record held.
                    WakeCase{"header read fails", static_cast<RETURN_CODE>(0x80004008u), 2, {1, 1}, 3, kNoRemoteWake, {},
                             nullptr},
                    WakeCase{"header read short", 4, 2, {1, 1}, 3, kNoRemoteWake, {}, nullptr},
                    WakeCase{"wake bit not set after the enable", 9, 1, {1}, 1, 0, {0},
                             "Function Remote wake bit is not set"}),
    [](const testing::TestParamInfo<WakeCase>& info) { return "Case" + std::to_string(info.index); });

TEST(RemoteWakeTest, AFailedStatusReadThrows) {
  DeviceWake wake;
  // The one callback the first call needs; the enable is added before the second call.
  wake.interfaceStatus = [](uint8_t, uint16_t&) { return static_cast<RETURN_CODE>(0x80004008u); };
  RecordingLog log;
  int capable = 7;
  EXPECT_THROW(GetInterfaceRemoteWakeCapable(log, wake, 3, capable), KXRunTimeException);
  EXPECT_TRUE(log.Has("Get status for the interface 3 failed."));
  wake.enableFunctionRemoteWake = [](uint8_t) { return static_cast<RETURN_CODE>(0x80004008u); };
  try {
    EnableFunctionRemoteWake(wake, 0);
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "EnableFunctionRemoteWakeup for the device failed.");
  }
}

// ---- the port the hub hangs on ----

TEST(ParentPortTest, WaitsForTheLinkToLeaveU3) {
  // The two ways the wait can end: the link leaves U3 in time, or the limit runs out.
  struct Case {
    std::optional<uint64_t> leavesAt;  // ms
    RETURN_CODE result;
    const char* line;
  };
  for (const Case& c : {Case{30, 0, "Link state changed"}, Case{std::nullopt, kWaitTimeout, "Link state did not change.\n"}}) {
    FakeClock clock;
    ParentPort port;
    port.number = 3;
    std::vector<uint32_t> printed;
    // The state depends on the clock alone: 3, which is U3, until leavesAt and 0 from then on. The
    // optional is tested first, so it is not read when empty.
    port.readLinkState = [&] { return static_cast<RETURN_CODE>(c.leavesAt && clock.now >= *c.leavesAt ? 0 : 3); };
    port.printLinkState = [&](uint32_t state) { printed.push_back(state); };
    RecordingLog log;
    EXPECT_EQ(WaitForLinkStateChange(log, port, clock.Clock()), c.result);
    EXPECT_TRUE(log.Has(c.line));
    if (c.leavesAt) {
      // The new state is printed once, and the polls that still found U3 print nothing.
      EXPECT_EQ(printed, std::vector<uint32_t>{0});
      EXPECT_EQ(clock.now, 30u);
    } else {
      // Without a change the wait gives up after 100 ms.
      EXPECT_EQ(clock.now, 100u);
    }
  }
}

TEST(ParentPortTest, WaitsForAStateUntilItsTimeOut) {
  FakeClock clock;
  ParentPort port;
  port.readLinkState = [&] { return static_cast<RETURN_CODE>(clock.now >= 50 ? 0x00000002 : 0x00000003); };
  RecordingLog log;
  // Waits for state 2 with a limit of 100 ms and a step of 10 ms. The link gets there at 50 ms,
  // which is a multiple of the step, so the clock stops exactly there.
  EXPECT_EQ(WaitForParentLinkState(log, port, 2, 100, 10, clock.Clock()), 0);
  EXPECT_EQ(clock.now, 50u);
  // Starts at 50 ms with a step of 0, which must not turn into a loop without sleeps. The limit
  // counts from the start of this call, hence 50 + 100 = 150 below.
  EXPECT_EQ(WaitForParentLinkState(log, port, 1, 100, 0, clock.Clock()), kWaitTimeout);
  EXPECT_TRUE(log.Has("Timeout waiting for link state change."));
  EXPECT_EQ(clock.now, 150u) << "100 ms, polled every millisecond";
}

// Both helpers put the failing code into the exception text, and the set also names its selector
// and parameters.
TEST(ParentPortTest, AFailedReadOrSetThrowsWithTheCode) {
  ParentPort port;
  port.number = 3;
  port.readLinkState = [] { return static_cast<RETURN_CODE>(0x80000000u); };
  port.setFeature = [](uint8_t, uint8_t) { return static_cast<RETURN_CODE>(0x80004008u); };
  try {
    GetParentPortLinkState(port);
    FAIL();
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "GetStatus call to port 3 failed. Exiting test:  Error = 0x80000000");
  }
  try {
    SetParentPortFeature(port, 5, 3);
    FAIL();
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(),
                 "pParentPort->SetPortFeature(FeatureSelector=5,param1=3,param2=0) failed.  Exiting test:  Error = "
                 "0x80004008");
  }
  // A value with a bit above the low byte shows that the result is not cut down to one byte.
  port.readLinkState = [] { return static_cast<RETURN_CODE>(0x00000105); };
  EXPECT_EQ(GetParentPortLinkState(port), 0x105u) << "the low 24 bits";
}

}  // namespace
