// The USB authentication tests (TD 3.1 to TD 3.4): the step that expects a
// STALL in a unit table, the descriptor image of the context hash, and each
// test on the simulated compliance bridge, which is a USB device with
// authentication itself, good and with one fault at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <authcrypto/sha256.h>
#include <benchcore/PrecisionTimer.h>
#include <benchcore/UserInput.h>
#include <trusttests/exports.h>
#include <trusttests/usb_auth_tests.h>

#include <platform/clock.h>

#include "auth_fixture.h"
#include "scripted_transport.h"

namespace authtest {
namespace {

using Bytes = std::vector<uint8_t>;

// The STALL step passes this status and no other as a refusal. Success (0) and the timeout code
// below both count against row 78, but each logs its own line.
constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
constexpr RETURN_CODE kTimeout = static_cast<RETURN_CODE>(0x80004000u);

// ---- the STALL step ----

struct StallCase {
  const char* name;
  RETURN_CODE status;
  // How long the request sleeps before it answers, which is the time the step is expected to
  // report.
  uint32_t takesMs;
  uint8_t type;
  // Ascending, because it is compared as a whole with SortedRows(). An empty list means the step
  // must log no row at all.
  std::vector<unsigned> rows;
  const char* line;  // a line the step logs
};

class StallStepTest : public AuthFixture, public testing::WithParamInterface<StallCase> {};

// The step gets the request as a callable, so one lambda can stand in for every request type.
// Lines such as "timing reported: 96" are matched exactly after a sleep of 96 ms, so the sleep and
// the timer have to follow the same clock, and that clock must not add time of its own.
TEST_P(StallStepTest, JudgesTheAnswerAndItsTime) {
  const StallCase& c = GetParam();
  CPrecisionTimer timer(kUsbAuthTimeoutMs);
  int sent = 0;
  ExpectAuthRequestStall(
      *helper, timer,
      [&] {
        ++sent;
        // The sleep sits inside the callable so that it falls within the span the step measures. A
        // sleep outside it would not count.
        kx::platform::SleepMs(c.takesMs);
        return c.status;
      },
      c.type);
  // The step sends once whatever comes back. A repeat after a success or a timeout would change
  // what the device sees.
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(SortedRows(), c.rows);
  EXPECT_TRUE(logger.HasText(c.line)) << c.line;
}

// The limit is inclusive: 95 ms logs no timing row and 96 ms does. The type byte picks the row:
// 0x81 gives 93, 0x82 gives 94, and both 0x83 and 0x84 give 96. Status and time are judged apart,
// so a success after 100 ms with type 0x83 logs 78 for the missing STALL and also 96 for the
// delay.
INSTANTIATE_TEST_SUITE_P(
    Cases, StallStepTest,
    testing::Values(
        StallCase{"StallIn95", kStall, 95, 0x81, {}, "   The AUTH_IN GET_DIGEST request returned a STALL \n"},
        StallCase{"SuccessFails78", 0, 1, 0x81, {78}, "The AUTH_IN GET_DIGEST request returned successfully."},
        StallCase{"OtherFailureFails78", kTimeout, 1, 0x82, {78},
                  "The AUTH_OUT GET_CERTIFICATE request did not return a STALL; returned (status = 0x80004000 "
                  "Transfer timeout)"},
        StallCase{"DigestsStallIn96", kStall, 96, 0x81, {93},
                  "GET_DIGESTS AUTH IN timing reported: 96 (tDigestSentUSB = 95ms) \n"},
        StallCase{"CertificateStallIn96", kStall, 96, 0x82, {94},
                  "CERTIFICATE AUTH_OUT timing reported: 96 (tCetACKUSB = 95ms) \n"},
        StallCase{"ChallengeStallIn96", kStall, 96, 0x83, {96},
                  "CHALLENGE_AUTH timing reported: 96 (tCetACKUSB = 95ms) \n"},
        StallCase{"CertificateStallIn95", kStall, 95, 0x82, {},
                  "CERTIFICATE AUTH_OUT timing reported: 95 (tCetACKUSB = 95ms) \n"},
        StallCase{"OtherTypeTimedAsChallenge", kStall, 100, 0x84, {96},
                  "CHALLENGE_AUTH timing reported: 100 (tCetACKUSB = 95ms) \n"},
        StallCase{"SlowSuccessFailsBoth", 0, 100, 0x83, {78, 96},
                  "The AUTH_OUT CHALLENGE request returned successfully."}),
    [](const testing::TestParamInfo<StallCase>& info) { return info.param.name; });

// ---- the tests on the bench ----

// The operator of a device framework start: every message acknowledged.
class QuietOperator : public CUserInput {
 public:
  // Returning 0 at once lets a run go on without a person at the keyboard.
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent*, const char16_t*, WINDOW_ARGS*) override {
    return 0;
  }
  RETURN_CODE TerminateDialog() override { return 0; }
};

class UsbAuthBenchTest : public AuthFixture {
 protected:
  // Hides the fixture's Plug and builds on it. The helper is made last because it is constructed
  // over the context, which by then has its device and its operator. A fatal failure only leaves
  // the function it occurs in, so tests wrap this call in ASSERT_NO_FATAL_FAILURE as well.
  void Plug(const char* name) {
    ASSERT_NO_FATAL_FAILURE(AuthFixture::Plug(name));
    // The context keeps a plain pointer to this fixture's member, so the context must not be used
    // once the fixture is gone.
    context.pUserInput = &person;
    helper = std::make_unique<CAuthXhciHelper>(&context);
  }
  void TearDown() override {
    // Printed before the base TearDown, while the fixture is still whole, and only for a failed
    // test, so passing runs stay quiet.
    if (HasFailure())  // the run's lines tell what happened
      for (const auto& line : logger.lines) std::printf("%08X %s\n", line.status, line.text.c_str());
    AuthFixture::TearDown();
  }
  QuietOperator person;
  // What the ACB presents: device, BOS, configurations in index order.
  Bytes Presented() const {
    // Built from the model's own descriptors and not from USB reads, so it is an independent
    // expectation for ReadDescriptorImage. An empty BOS adds no bytes.
    const rigsim::DescriptorSet& d = acb->Descriptors();
    Bytes image = d.device;
    image.insert(image.end(), d.bos.begin(), d.bos.end());
    for (const Bytes& configuration : d.configurations) image.insert(image.end(), configuration.begin(), configuration.end());
    return image;
  }
  // Counts by the part of the line that AUTH_IN and AUTH_OUT requests share, so one number covers
  // both directions. The line for another failure reads "did not return a STALL" and is not
  // counted.
  size_t StallLines() const {
    return static_cast<size_t>(std::count_if(logger.lines.begin(), logger.lines.end(), [](const auto& line) {
      return line.text.find(" request returned a STALL \n") != std::string::npos;
    }));
  }
  // Each relayed entry is a pair whose second part is the message, with the request type in byte
  // 1. The size check comes first so that a message of one byte or none is never indexed.
  size_t RelayedOfType(uint8_t type) const {
    return static_cast<size_t>(std::count_if(acb->Relayed().begin(), acb->Relayed().end(), [type](const auto& r) {
      return r.second.size() >= 2 && r.second[1] == type;
    }));
  }
};

TEST_F(UsbAuthBenchTest, TheImageHoldsTheDeviceTheBosAndEveryConfigurationInIndexOrder) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-usb"));
  // With fewer than two configurations the order of the image could not be told, so the test stops
  // here if the bench profile changes.
  ASSERT_EQ(acb->Descriptors().configurations.size(), 2u);
  const Bytes image = ReadDescriptorImage(*helper);
  EXPECT_EQ(image, Presented());
  // Device 18, BOS 11 and two configurations of 32 bytes make 93. The literal sizes also catch the
  // case where the image and the model's descriptors change together.
  EXPECT_EQ(image.size(), 18u + 11u + 32u + 32u);
}

// A device without a BOS is a valid case for the hash: the image simply leaves the BOS out and the
// test logs no row. This differs from a BOS read that is refused, which ends the steps (see
// RefusedDescriptorTest).
TEST_F(UsbAuthBenchTest, ADevice0200HasNoBosSetInItsImage) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-usb-no-bos"));
  ASSERT_TRUE(acb->Descriptors().bos.empty());
  EXPECT_EQ(ReadDescriptorImage(*helper), Presented());
  EXPECT_EQ(Auth_TD_3_03_USB_ContextHashTest(&context, 2, 0) & TEST_STATUS_FAIL, 0u);
  EXPECT_EQ(SortedRows(), std::vector<unsigned>{});
}

// The responder's hash over the same image, as a USB product computes it.
TEST_F(UsbAuthBenchTest, TheGoodProductsContextHashIsTheImagesDigest) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-usb"));
  const Bytes image = ReadDescriptorImage(*helper);
  const auto digest = ComputeSha256(image.size(), image.data());
  // ComputeSha256 returns a bare array without a length, so the 32 bytes of a SHA-256 digest are
  // copied into a vector that can be compared by value.
  const std::vector<uint8_t> expected(digest.get(), digest.get() + 32);
  Auth_TD_3_03_USB_ContextHashTest(&context, 2, 0);
  EXPECT_EQ(SortedRows(), std::vector<unsigned>{});
  // Once for each challenged slot. This profile offers slots 0 and 1, as the slot mask 0x03 in the
  // model test at the end shows.
  EXPECT_EQ(Count(" the context hash and the hash of the descriptors match."), 2u);
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "*****Timing check temporarily removed\n"));
  EXPECT_EQ(Count("**** timing check removed temporarily"), 2u);
  EXPECT_TRUE(acb->TimingEnabled());  // left on
  // The model's own hash function must agree with the digest of the image read over USB. Otherwise
  // a match between test and device could come from a shared mistake about the order of the
  // descriptors.
  EXPECT_EQ(rigsim::UsbContextHash(rigsim::PresentedDescriptors{acb->Descriptors().device, acb->Descriptors().bos,
                                                                acb->Descriptors().configurations}),
            expected);
}

// A test, the profile it runs on, the rows it logs and how it ends.
enum class Ends { Passed, Failed, Aborted };

// One run of a whole test on one bench profile. The name becomes the suffix of the test, so it may
// hold only letters, digits and underscores and must be unique in the table.
struct BenchCase {
  const char* name;
  const char* profile;
  TEST_STATUS (*test)(tagKX_IOPTRS*, uint8_t, uint8_t);
  // Pairs keep the table short where a row repeats for slots or sets: {94, 16} stands for sixteen
  // entries of row 94.
  std::vector<std::pair<unsigned, size_t>> rows;  // (row, how often)
  // Failed and Aborted both need the FAIL bits in the returned status. Aborted also needs a log
  // entry that has the ABORT bit and holds the text in line.
  Ends ends;
  const char* line;  // a line the run logs, or empty
};

class UsbAuthTableTest : public UsbAuthBenchTest, public testing::WithParamInterface<BenchCase> {};

TEST_P(UsbAuthTableTest, LogsTheRowsOfTheFault) {
  const BenchCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Plug(c.profile));
  const TEST_STATUS status = c.test(&context, 2, 0);
  std::vector<unsigned> expected;
  // Unfolds the pairs into the flat list that SortedRows() gives: {98, 2}, {99, 2} becomes 98, 98,
  // 99, 99. This insert overload takes the count first and the value second, so swapping the two
  // would still compile.
  for (const auto& [row, times] : c.rows) expected.insert(expected.end(), times, row);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SortedRows(), expected);
  EXPECT_EQ((status & TEST_STATUS_FAIL) != 0, c.ends != Ends::Passed) << std::hex << status;
  // An abort is told by its line, which holds the exception's text.
  const bool aborted = std::any_of(logger.lines.begin(), logger.lines.end(), [&](const auto& line) {
    // Status and text must be found in the same entry. The text alone could also come from a line
    // that did not abort the run.
    return (line.status & TEST_STATUS_ABORT) != 0 && line.text.find(c.line) != std::string::npos;
  });
  // For a run that does not abort, the line may have any status, and an empty string means there
  // is nothing to look for.
  if (c.ends == Ends::Aborted) {
    EXPECT_TRUE(aborted) << c.line;
  } else if (*c.line != '\0') {
    EXPECT_TRUE(logger.HasText(c.line)) << c.line;
  }
}

// Short names for the tests, so that each table entry stays readable.
const auto kTd31 = Auth_TD_3_01_AuthenticationCapabilityDescriptorTests;
const auto kTd32 = Auth_TD_3_02_USB_DeviceStateErrorTest;
const auto kTd33 = Auth_TD_3_03_USB_ContextHashTest;
const auto kTd34 = Auth_TD_3_04_USB_wLengthErrorTest;

// Counts follow from the requests sent. TD 3.2 and TD 3.4 each send 2 AUTH_INs and 32 AUTH_OUTs,
// so a slow STALL logs 93 twice and 94 and 96 sixteen times each. Length 5 is sent once for each
// of 8 slots, hence 78 eight times. A wrong hash logs 98 and 99 once for each of the two slots
// challenged. Attributes are only shown in the log and bring no row. The slot 3 profile passes TD
// 3.3 because no slot is challenged.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbAuthTableTest,
    testing::Values(
        BenchCase{"CapabilityGood", "acb-usb", kTd31, {}, Ends::Passed, "Firmware Can be Updated = 0\n"},
        BenchCase{"CapabilityNone", "acb-usb-no-capability", kTd31, {{72, 1}}, Ends::Aborted,
                  "0 AUTHENTICATION Capability Descriptors found in BOS Descriptors.  Expecting 1.\n"},
        BenchCase{"CapabilityTwice", "acb-usb-two-capabilities", kTd31, {{72, 1}}, Ends::Aborted,
                  "2 AUTHENTICATION Capability Descriptors found in BOS Descriptors.  Expecting 1.\n"},
        BenchCase{"AttributesOnlyShown", "acb-usb-attributes-02", kTd31, {}, Ends::Passed,
                  "Device Changes Interfaces when Updated = 1\n"},
        BenchCase{"ProtocolVersion02", "acb-usb-protocol-02", kTd31, {{75, 1}}, Ends::Failed, ""},
        BenchCase{"Capability00", "acb-usb-capability-00", kTd31, {{76, 1}}, Ends::Failed, ""},
        BenchCase{"BothFields", "acb-usb-protocol-02-capability-00", kTd31, {{75, 1}, {76, 1}}, Ends::Failed,
                  "\n\tbLength = 6\n\tbDescriptorType= 16\n\tbDevCapabilityType = 14\n\tbmAttributes=0x0"
                  "\n\tbcdProtocolVersion=0x2\n\tbcdCapability=0x0\n\n"},
        BenchCase{"BosUnreadable", "acb-usb-no-bos", kTd31, {{72, 1}}, Ends::Aborted, "Aborting test"},
        BenchCase{"StatesGood", "acb-usb", kTd32, {}, Ends::Passed, "Device State: configured."},
        BenchCase{"AuthInTakenWhenConfigured", "acb-usb-auth-in-configured", kTd32, {{78, 2}}, Ends::Failed,
                  "The AUTH_IN GET_DIGEST request returned successfully."},
        BenchCase{"StatesSlowStall", "acb-usb-slow-stall", kTd32, {{93, 2}, {94, 16}, {96, 16}}, Ends::Failed,
                  "CHALLENGE_AUTH timing reported: 100 (tCetACKUSB = 95ms) \n"},
        BenchCase{"LengthsGood", "acb-usb", kTd34, {}, Ends::Passed, ""},
        BenchCase{"AuthOut5Taken", "acb-usb-auth-out-5", kTd34, {{78, 8}}, Ends::Failed,
                  "The AUTH_OUT GET_CERTIFICATE request returned successfully."},
        BenchCase{"LengthsSlowStall", "acb-usb-slow-stall", kTd34, {{93, 2}, {94, 16}, {96, 16}}, Ends::Failed, ""},
        BenchCase{"HashOfTheFirstConfiguration", "acb-usb-first-configuration-hash", kTd33, {{98, 2}, {99, 2}},
                  Ends::Failed, "CHALLENGE AUTH Response context hash in slot 1 does not match hash of descriptors"},
        BenchCase{"ZeroHash", "acb-usb-zero-context-hash", kTd33, {{98, 2}, {99, 2}}, Ends::Failed,
                  "CHALLENGE AUTH context hash: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                  "00 00 00 00 00 00 00 00 00"},
        BenchCase{"HashSlot3Only", "acb-usb-slot-3", kTd33, {}, Ends::Passed, ""},
        // TD 3.1 needs no bridge.
        BenchCase{"CapabilityOfADeviceThatIsNoBridge", "plain-device", kTd31, {}, Ends::Passed, ""},
        BenchCase{"NotABridge", "plain-device", kTd32, {}, Ends::Aborted,
                  "Device Under Test is not a USB Type-C\u2122 Bridge."},
        BenchCase{"ABridgeThatIsNoAcb", "plain-bridge", kTd34, {}, Ends::Aborted,
                  "USB Type-C\u2122 Bridge is not an ACB Compliance Device."}),
    [](const testing::TestParamInfo<BenchCase>& info) { return info.param.name; });

// A start that cannot bring the device into its state ends the test before
// any request (here a configuration index the device does not have).
TEST_F(UsbAuthBenchTest, AFailedStartEndsTheTestWithoutARequest) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-usb"));
  // The last argument is the configuration index. The profile has two configurations, so 7 cannot
  // be selected.
  const TEST_STATUS status = Auth_TD_3_04_USB_wLengthErrorTest(&context, 2, 7);
  EXPECT_NE(status & TEST_STATUS_FAIL, 0u);
  EXPECT_TRUE(std::any_of(logger.lines.begin(), logger.lines.end(), [](const auto& line) {
    return (line.status & TEST_STATUS_ABORT) != 0 && line.text.find("Initialization failed.  Aborting test.") != std::string::npos;
  }));
  EXPECT_TRUE(acb->UsbAuthRequests().empty());
  EXPECT_TRUE(acb->Relayed().empty());
  // A run that gets past its start leaves timing on, so off here shows that the steps never began.
  EXPECT_FALSE(acb->TimingEnabled());
}

TEST_F(UsbAuthBenchTest, TheDeviceStateTestSends34RequestsThatAllStall) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-usb"));
  Auth_TD_3_02_USB_DeviceStateErrorTest(&context, 2, 0);
  // Two sets of 1 AUTH_IN and 8 slots with 2 AUTH_OUTs each: 2 * (1 + 16) = 34.
  EXPECT_EQ(StallLines(), 34u);
  EXPECT_TRUE(logger.HasText("Device State: default."));
  EXPECT_TRUE(acb->Relayed().empty());  // nothing through the bridge
  EXPECT_FALSE(acb->TimingEnabled());
  const auto& sent = acb->UsbAuthRequests();
  // Fatal on purpose: the loops below index up to entry 33.
  ASSERT_EQ(sent.size(), 34u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.setup.wValue, 0x0001);
    EXPECT_EQ(r.setup.wIndex, 0x0100);
  }
  // Each set: the GET_DIGESTS AUTH_IN, then per slot GET_CERTIFICATE and CHALLENGE AUTH_OUTs.
  for (size_t set = 0; set < 2; ++set) {
    // A set takes 17 entries, so the second one starts at 17. Its last CHALLENGE, for slot 7, is
    // at 17 + 2 + 14 = 33, the end of the list.
    const size_t first = set * 17;
    // Bit 7 of bmRequestType marks a transfer from device to host, so 0x80 is the AUTH_IN. The
    // AUTH_OUTs carry 0x00 and a different bRequest, 0x19.
    EXPECT_EQ(sent[first].setup.bmRequestType, 0x80);
    EXPECT_EQ(sent[first].setup.bRequest, 0x18);
    EXPECT_EQ(sent[first].setup.wLength, 4);
    for (uint8_t slot = 0; slot < 8; ++slot) {
      const auto& certificate = sent[first + 1 + 2 * slot];
      const auto& challenge = sent[first + 2 + 2 * slot];
      EXPECT_EQ(certificate.setup.bRequest, 0x19);
      // A well-formed request for 8 certificate bytes from offset 0, with both numbers low byte
      // first. As the message itself fits, the STALL must come from the device's state.
      EXPECT_EQ(certificate.data, (Bytes{0x01, 0x82, slot, 0x00, 0x00, 0x00, 0x08, 0x00}));
      // A 4-byte header and a 32-byte nonce. Only the header is compared, and this check must be
      // fatal because the next line reads four bytes in.
      ASSERT_EQ(challenge.data.size(), 36u);
      EXPECT_EQ(Bytes(challenge.data.begin(), challenge.data.begin() + 4), (Bytes{0x01, 0x83, slot, 0x00}));
    }
  }
  // The test changes the device state as it runs, so the state it leaves behind is checked as
  // well.
  EXPECT_EQ(dut->GetDeviceState(), 2);
}

// Directly to the device go 2 AUTH_INs and 4 AUTH_OUTs for each of 8 slots, 34 in all. Through the
// bridge go 1 GET_DIGESTS, 8 GET_CERTIFICATEs and 8 CHALLENGEs, 17 in all.
TEST_F(UsbAuthBenchTest, TheWLengthTestSends34ZeroRequestsAnd17ThroughTheBridge) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-usb"));
  Auth_TD_3_04_USB_wLengthErrorTest(&context, 2, 0);
  EXPECT_EQ(StallLines(), 34u);
  EXPECT_EQ(acb->Relayed().size(), 17u);
  EXPECT_EQ(RelayedOfType(0x81), 1u);
  EXPECT_EQ(RelayedOfType(0x82), 8u);
  EXPECT_EQ(RelayedOfType(0x83), 8u);
  EXPECT_TRUE(acb->TimingEnabled());  // left on
  const auto& sent = acb->UsbAuthRequests();
  ASSERT_EQ(sent.size(), 34u);
  EXPECT_EQ(sent[0].setup.bmRequestType, 0x80);
  EXPECT_EQ(sent[0].setup.wLength, 0);
  EXPECT_EQ(sent[1].setup.wLength, 261);
  // The lengths repeat for each slot, after the two AUTH_INs at entries 0 and 1. Entry 2 has
  // length 5, entry 5 has 56, and entry 6 starts slot 1 with 5 again.
  const uint16_t perSlot[] = {5, 28, 16, 56};
  for (size_t i = 2; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].setup.bmRequestType, 0x00);
    EXPECT_EQ(sent[i].setup.wLength, perSlot[(i - 2) % 4]);
    // The payload is zeros throughout, so these requests carry no real message and differ from
    // each other only in length.
    EXPECT_TRUE(std::all_of(sent[i].data.begin(), sent[i].data.end(), [](uint8_t b) { return b == 0; })) << i;
  }
}

TEST_F(UsbAuthBenchTest, TheContextHashTestChallengesOnlySlotsZeroToTwoOfTheMask) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-usb-slots-012"));
  Auth_TD_3_03_USB_ContextHashTest(&context, 2, 0);
  EXPECT_EQ(SortedRows(), std::vector<unsigned>{});
  ASSERT_EQ(RelayedOfType(0x83), 3u);
  std::vector<uint8_t> slots;
  // Byte 2 of a CHALLENGE is its slot. Collecting the slots in sending order checks the sequence
  // too, not just which slots were asked.
  for (const auto& [target, message] : acb->Relayed())
    if (message.size() >= 3 && message[1] == 0x83) slots.push_back(message[2]);
  EXPECT_EQ(slots, (std::vector<uint8_t>{0, 1, 2}));
}

// Bit 3 of the mask stands for slot 3, which is beyond the slots 0 to 2 the test challenges. The
// digests are still read once, since the mask comes from them.
TEST_F(UsbAuthBenchTest, ASlotMaskOf08hSendsNoChallenge) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-usb-slot-3"));
  Auth_TD_3_03_USB_ContextHashTest(&context, 2, 0);
  EXPECT_EQ(RelayedOfType(0x81), 1u);
  EXPECT_EQ(RelayedOfType(0x83), 0u);
}

// ---- what ends or fails the steps, with a scripted bridge ----

// The scripted bridge, whose requests of one type do not complete and whose
// CHALLENGE_AUTH answer can fail to be read.
class FailingTransport : public ScriptedTransport {
 public:
  // Holds 0x81, 0x82 or 0x83. The value 0 matches none of them, so by default each request
  // completes.
  uint8_t incomplete = 0;  // the request type whose sending does not complete
  RETURN_CODE challengeAuthRead = 0;  // the CHALLENGE_AUTH read's failure, when not 0
  // Three different codes, so that the exception text shows whether each one is printed and in
  // which order.
  static constexpr AsyncTransferResult kIncomplete{0x11, static_cast<RETURN_CODE>(0x80000022u),
                                                   static_cast<RETURN_CODE>(0x80005001u)};

  AsyncTransferResult AuthRequestGetDigests(_BRIDGE_NOTIFICATION& n, uint8_t c, uint8_t t, uint8_t i,
                                            const _AUTH_MESSAGE_HEADER& h, _BRIDGE_NOTIFICATION& timing,
                                            RETURN_CODE& status) override {
    // The scripted request runs first and only its result is replaced. Whatever the base records
    // or fills in therefore happens for an incomplete request too. The two overrides below work
    // the same way.
    const AsyncTransferResult sent = ScriptedTransport::AuthRequestGetDigests(n, c, t, i, h, timing, status);
    return incomplete == 0x81 ? kIncomplete : sent;
  }
  AsyncTransferResult AuthRequestGetCertificate(_BRIDGE_NOTIFICATION& n, uint8_t c, uint8_t t, uint8_t i,
                                                const _AUTH_GET_CERTIFICATE_MESSAGE_HEADER& h,
                                                _BRIDGE_NOTIFICATION& timing, RETURN_CODE& status) override {
    const AsyncTransferResult sent = ScriptedTransport::AuthRequestGetCertificate(n, c, t, i, h, timing, status);
    return incomplete == 0x82 ? kIncomplete : sent;
  }
  AsyncTransferResult AuthRequestChallenge(_BRIDGE_NOTIFICATION& n, uint8_t c, uint8_t t, uint8_t i,
                                           const _AUTH_CHALLENGE_MESSAGE_HEADER& h, _BRIDGE_NOTIFICATION& timing,
                                           RETURN_CODE& status) override {
    const AsyncTransferResult sent = ScriptedTransport::AuthRequestChallenge(n, c, t, i, h, timing, status);
    return incomplete == 0x83 ? kIncomplete : sent;
  }
  RETURN_CODE AuthResponseChallengeAuth(_AUTH_CHALLENGE_AUTH_RESPONSE& r, uint8_t c, uint8_t t, uint8_t i) override {
    const RETURN_CODE read = ScriptedTransport::AuthResponseChallengeAuth(r, c, t, i);
    if (challengeAuthRead == 0) return read;
    std::memset(&r, 0, sizeof r);  // a read that failed leaves the record cleared
    return challengeAuthRead;
  }
};

class UsbAuthStepsTest : public UsbAuthBenchTest {
 protected:
  // The steps' exception text, or empty when none ended them.
  template <class Steps>
  std::string EndOf(Steps steps) {
    // Only KXRunTimeException is turned into text. Another exception type leaves the function, and
    // gtest reports it as a failure of the test.
    try {
      steps();
    } catch (const KXRunTimeException& e) {
      return e.what();
    }
    return {};
  }
  FailingTransport transport;
};

struct IncompleteCase {
  uint8_t type;
  const char* ending;
  // Shows how far the steps got: AUTH requests go to the simulated device through the helper,
  // while bridge requests go to the scripted transport.
  size_t stalls;  // the AUTH_IN and AUTH_OUT requests sent before the end
};

class IncompleteBridgeRequestTest : public UsbAuthStepsTest, public testing::WithParamInterface<IncompleteCase> {};

TEST_P(IncompleteBridgeRequestTest, EndsTheWLengthTest) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-usb"));
  transport.incomplete = GetParam().type;
  // The failed request must end the steps by an exception. A step that only logged the failure
  // would give an empty string here.
  EXPECT_EQ(EndOf([&] { RunWLengthSteps(*helper, transport, *dut); }), GetParam().ending);
  EXPECT_EQ(acb->UsbAuthRequests().size(), GetParam().stalls);
  // Timing is turned on once and before the first bridge request, as it is already on when
  // GET_DIGESTS is the one that fails.
  EXPECT_EQ(transport.timingOn, 1);
}

// The counts give the order of the steps. GET_DIGESTS comes before any AUTH request (0). Two
// AUTH_INs follow before the first GET_CERTIFICATE (2), and slot 0 gets two AUTH_OUTs before its
// CHALLENGE (4).
INSTANTIATE_TEST_SUITE_P(
    Types, IncompleteBridgeRequestTest,
    testing::Values(
        IncompleteCase{0x81, "USB SET_PD_DATA(GET_DIGEST) request failed. (status = { 0x00000011, 0x80000022, 0x80005001 })", 0},
        IncompleteCase{0x82, "USB SET_PD_DATA(GET_CERTIFICATE) request failed. (status = { 0x00000011, 0x80000022, 0x80005001 })", 2},
        IncompleteCase{0x83, "USB SET_PD_DATA(CHALLENGE) request failed. (status = { 0x00000011, 0x80000022, 0x80005001 })", 4}));

TEST_F(UsbAuthStepsTest, AChallengeAuthThatCannotBeReadFailsTheHashButNotTheHeader) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-usb"));
  transport.digests = DigestsFor(0x01);
  // A 4-byte header and one 32-byte digest, to match the single slot in the mask 0x01. Mask and
  // size must be changed together.
  transport.digestsSize = 36;
  transport.challengeAuthSlots = 0x01;
  transport.challengeAuthRead = static_cast<RETURN_CODE>(0x80004008u);
  // Empty text: the failed read is logged as a failure but does not end the steps, unlike a bridge
  // request that does not complete.
  EXPECT_EQ(EndOf([&] { RunContextHashSteps(*helper, transport); }), "");
  EXPECT_EQ(transport.challenged, (std::vector<uint8_t>{0}));
  // Only the two hash rows. A header check on the cleared record would have added rows of its own,
  // as ChallengeAnswerTest shows for an empty answer.
  EXPECT_EQ(SortedRows(), (std::vector<unsigned>{98, 99}));
}

TEST_F(UsbAuthStepsTest, EachSlotOfTheMaskWithAWrongHashFailsBothRows) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-usb"));
  const Bytes image = ReadDescriptorImage(*helper);
  const auto digest = ComputeSha256(image.size(), image.data());
  // Bits 0 and 2, so slot 1 must be skipped. The size is 4 + 2 * 32 = 68.
  transport.digests = DigestsFor(0x05);
  transport.digestsSize = 68;
  transport.challengeAuthSlots = 0x05;
  // The first byte agrees with the real digest, so a comparison that stopped after one byte would
  // wrongly find a match.
  transport.contextHash = digest[0];  // every byte alike: not the descriptors' hash
  RunContextHashSteps(*helper, transport);
  EXPECT_EQ(transport.challenged, (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(SortedRows(), (std::vector<unsigned>{98, 98, 99, 99}));
  EXPECT_TRUE(logger.HasText("Descriptors hash: " + HexBytes(digest.get(), 32)));
}

// An answer that was read goes through the header check (an ERROR where a
// CHALLENGE_AUTH is due, an empty answer); one that was not read does not.
struct ChallengeAnswerCase {
  const char* name;
  // A bit mask by slot. With 0x00 the challenged slot 0 is answered with ERROR.
  uint8_t answeredSlots;  // the slots answered with CHALLENGE_AUTH, the others with ERROR
  bool empty;             // the read succeeds with no byte
  std::vector<unsigned> rows;
};

class ChallengeAnswerTest : public UsbAuthStepsTest, public testing::WithParamInterface<ChallengeAnswerCase> {};

TEST_P(ChallengeAnswerTest, IsCheckedWhenItWasRead) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-usb"));
  transport.digests = DigestsFor(0x01);
  transport.digestsSize = 36;
  transport.challengeAuthSlots = GetParam().answeredSlots;
  transport.challengeAuthEmpty = GetParam().empty;
  RunContextHashSteps(*helper, transport);
  EXPECT_EQ(SortedRows(), GetParam().rows);
}

// Neither answer brings the right hash, so 98 and 99 are in both lists. The other rows come from
// the header check: 48 alone for an ERROR in place of CHALLENGE_AUTH, and more for an empty
// answer, with row 2 logged twice.
INSTANTIATE_TEST_SUITE_P(Answers, ChallengeAnswerTest,
                         testing::Values(ChallengeAnswerCase{"ErrorAnswer", 0x00, false, {48, 98, 99}},
                                         ChallengeAnswerCase{"EmptyAnswer", 0x01, true, {2, 2, 48, 54, 55, 58, 98, 99}}),
                         [](const testing::TestParamInfo<ChallengeAnswerCase>& info) { return info.param.name; });

TEST_F(UsbAuthStepsTest, ADigestsAnswerThatCannotBeReadFailsTheTest) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-usb"));
  // The field carries either the size of the answer or, as here, the failure code of the read.
  transport.digestsSize = static_cast<RETURN_CODE>(0x80004008u);
  RunContextHashSteps(*helper, transport);
  EXPECT_TRUE(Logged(TEST_STATUS_FAIL, "USB GET_PD_DATA(DIGEST) request failed. (status = 0x80004008)"));
  // Without digests there is no slot mask, so no slot can be challenged. The steps return normally
  // here, since an exception would fail this test.
  EXPECT_TRUE(transport.challenged.empty());
}

TEST_F(UsbAuthStepsTest, WithoutADeviceTheImageCannotBeRead) {
  // The helper of the fixture has no device under test.
  EXPECT_EQ(EndOf([&] { ReadDescriptorImage(*helper); }), "Could not retrieve Device Descriptor; Cannot continue.");
  // Finding the text at position 0 makes this a prefix match. The status digits after 0x are left
  // open because the test does not depend on which failure it is.
  EXPECT_TRUE(std::any_of(logger.lines.begin(), logger.lines.end(), [](const auto& line) {
    return line.text.rfind("USB GET_DESCRIPTOR request failed. (status = 0x", 0) == 0;
  }));
}

struct RefusedReadCase {
  const char* profile;
  const char* ending;
};

class RefusedDescriptorTest : public UsbAuthStepsTest, public testing::WithParamInterface<RefusedReadCase> {};

// A descriptor that exists but cannot be read ends the steps. Going on would hash a shorter image
// and blame the product for a mismatch.
TEST_P(RefusedDescriptorTest, EndsTheContextHashTestBeforeAnyRequest) {
  ASSERT_NO_FATAL_FAILURE(Plug(GetParam().profile));
  EXPECT_EQ(EndOf([&] { RunContextHashSteps(*helper, transport); }), GetParam().ending);
  // The image is read before timing is turned on and before the first bridge request, so a refused
  // read leaves the bridge untouched.
  EXPECT_EQ(transport.timingOn, 0);
  EXPECT_TRUE(transport.challenged.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, RefusedDescriptorTest,
    testing::Values(RefusedReadCase{"acb-usb-refuses-bos", " Could not retrieve BOS Descriptor; Cannot continue."},
                    RefusedReadCase{"acb-usb-refuses-configuration-1",
                                    " Could not retrieve Full Configuration Descriptor; Cannot continue."}));

// Only the Addressed state takes a fitting request; every refusal is a STALL
// after the bench's delay. The model's own rules, asked directly.
TEST(AcbUsbAuthModel, TakesAFittingRequestOnlyWhenAddressed) {
  auto bench = rigsim::Bench::Load(kxtest::BinDir() / "benches/auth.json");
  // The cast gives null if the bench has no such device or it is of another kind, and the ASSERT
  // below stops the test before it is used.
  auto acb = std::dynamic_pointer_cast<rigsim::AcbModel>(bench->Device("acb-usb"));
  ASSERT_TRUE(acb);
  // Fields in order: bmRequestType, bRequest, wValue, wIndex, wLength. Only the length varies, so
  // each refusal below can be put down to the length or the state.
  const auto out = [](uint16_t length) { return rigsim::SetupPacket{0x00, 0x19, 0x0001, 0x0100, length}; };
  const auto in = [](uint16_t length) { return rigsim::SetupPacket{0x80, 0x18, 0x0001, 0x0100, length}; };
  // GET_CERTIFICATE for slot 0: offset 0 and length 8, low byte first.
  Bytes request = {0x01, 0x82, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00};
  acb->OnAttach(rigsim::UsbSpeed::High);
  acb->OnBusReset();
  // After the bus reset the device has no address yet. The same request is repeated after
  // OnAddress and then taken, so the state alone makes the difference.
  rigsim::DeviceReply reply = acb->Control(out(8), request);  // Default state
  EXPECT_EQ(reply.kind, rigsim::DeviceReply::Kind::Stall);
  EXPECT_EQ(reply.delayMs, 1u);
  acb->OnAddress(3);
  EXPECT_EQ(acb->Control(out(8), request).kind, rigsim::DeviceReply::Kind::Ack);
  // A 4-byte header and the 8 certificate bytes that the request asked for.
  Bytes answer(12);
  reply = acb->Control(in(12), answer);
  ASSERT_EQ(reply.kind, rigsim::DeviceReply::Kind::Ack);
  EXPECT_EQ(reply.length, 12u);
  EXPECT_EQ(answer[1], 0x02);  // CERTIFICATE
  // The valid message with one byte too many, sent with a matching wLength of 9. Being refused, it
  // leaves no request for a later AUTH_IN to answer.
  Bytes nine = request;
  nine.push_back(0);
  EXPECT_EQ(acb->Control(out(9), nine).kind, rigsim::DeviceReply::Kind::Stall);      // the length does not fit
  EXPECT_EQ(acb->Control(in(0), answer).kind, rigsim::DeviceReply::Kind::Stall);     // nor here
  Bytes big(261);
  EXPECT_EQ(acb->Control(in(261), big).kind, rigsim::DeviceReply::Kind::Stall);
  // Without an AUTH_OUT before it, the AUTH_IN reads the DIGESTS.
  reply = acb->Control(in(4), answer);
  ASSERT_EQ(reply.kind, rigsim::DeviceReply::Kind::Ack);
  EXPECT_EQ(answer[1], 0x01);
  // Byte 3 of the DIGESTS header is the slot mask: 0x03 has bits 0 and 1 set.
  EXPECT_EQ(answer[3], 0x03);  // slots 0 and 1
  rigsim::SetupPacket otherValue = out(8);
  // Everything else stays as in the accepted request, so the STALL is due to wValue alone.
  otherValue.wValue = 0x0002;
  EXPECT_EQ(acb->Control(otherValue, request).kind, rigsim::DeviceReply::Kind::Stall);
}

// A leaf names a USB product by bit 7 of its ACD's VERSION; the PD source's
// and the cable's leaves do not, and bytes that are no certificate name none.
TEST(AcbUsbAuthModel, TellsAUsbProductByItsLeaf) {
  // Binary mode keeps the DER bytes as they are on platforms that translate line ends.
  const auto read = [](const char* name) {
    std::ifstream file(kxtest::SourceDir() / "tests/tools/testpki/pki" / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
  };
  EXPECT_TRUE(rigsim::LeafNamesUsbProduct(read("testonly_usb_product_leaf.cer")));
  EXPECT_FALSE(rigsim::LeafNamesUsbProduct(read("testonly_leaf.cer")));
  EXPECT_FALSE(rigsim::LeafNamesUsbProduct(read("testonly_cable_leaf.cer")));
  Bytes cut = read("testonly_usb_product_leaf.cer");
  // A DER object identifier: tag 06, length 05, then 2.23.145.1.2. The first byte 0x67 is 103 = 2
  // * 40 + 23, and 0x81 0x11 is 1 * 128 + 17 = 145.
  const Bytes oid = {0x06, 0x05, 0x67, 0x81, 0x11, 0x01, 0x02};
  const auto at = std::search(cut.begin(), cut.end(), oid.begin(), oid.end());
  // Must be fatal, since the erase below steps on from this position.
  ASSERT_NE(at, cut.end());
  // Keeps the 7 bytes of the identifier and the 2 bytes after them. The declared length then
  // points at content that is no longer there, and the parser has to answer false without reading
  // beyond the buffer.
  cut.erase(at + 9, cut.end());  // the ACD's OCTET STRING runs past the end
  EXPECT_FALSE(rigsim::LeafNamesUsbProduct(cut));
  EXPECT_FALSE(rigsim::LeafNamesUsbProduct(Bytes{}));
}

}  // namespace
}  // namespace authtest
