// The IAD scans, the kind of one function, UAC3_DoesSupport's answer and the
// check that a configuration holds the function a test needs, over
// annotated configurations.
#include <gtest/gtest.h>

#include <audiotests/checks.h>

#include "audio_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace {

using uac3::IadKind;

// ---- The scans and the kind of one function, over IAD kinds ----

struct IadKindCase {
  uint8_t subclass;
  uint8_t protocol;
  bool uac3, badd, full;  // what the three scans find
  // CheckAudioFunctionType for kinds 0..4 (when it does not throw).
  bool audio, legacy, audio3, fullKind, baddKind;
  const char* throws;  // the exception text's start, or null
};

class IadKindTest : public testing::TestWithParam<IadKindCase> {};

// The interface repeats the protocol but keeps subclass 0x01. In the 0x20/0x30 row it therefore
// carries the bytes of a full function, and the expected false for Full holds only if the scan
// looks at associations alone.
TEST_P(IadKindTest, ScansFindTheirKind) {
  const IadKindCase& c = GetParam();
  const Bytes set = Configuration({Iad(0x01, c.subclass, c.protocol), Interface(0, 0x01, c.protocol)});
  EXPECT_EQ(uac3::HasIad(set, IadKind::Uac3), c.uac3);
  EXPECT_EQ(uac3::HasIad(set, IadKind::Badd), c.badd);
  EXPECT_EQ(uac3::HasIad(set, IadKind::Full), c.full);
}

TEST_P(IadKindTest, FunctionTypeAnswersEachExpectedKind) {
  const IadKindCase& c = GetParam();
  const Bytes iad = Iad(0x01, c.subclass, c.protocol);
  const checkkit::DescriptorView view = checkkit::ViewOf(iad);
  // The loop index is also the kind passed to CheckAudioFunctionType, so this array and the one
  // below must keep the order audio, legacy, audio 3, full, BADD. Reordering one of them would
  // pair an answer with another kind's name.
  const bool expected[] = {c.audio, c.legacy, c.audio3, c.fullKind, c.baddKind};
  const char* kinds[] = {"USB Audio Class", "Legacy USB Audio Class", "USB Audio 3.0 Class",
                         "Full USB Audio 3.0 Class", "USB Audio 3.0 Class BADD"};
  for (int kind = 0; kind < 5; ++kind) {
    RecordingLog log;
    // A row with an exception text expects that exception whichever of the five kinds is asked
    // for, even for the broad question of plain audio.
    if (c.throws != nullptr) {
      try {
        uac3::CheckAudioFunctionType(log, view, kind, 1);
        ADD_FAILURE() << "no exception for kind " << kind;
      } catch (const KXRunTimeException& e) {
        // rfind with position 0 tests for a prefix without searching further. The whole text
        // cannot be compared here, because kNotRecognised is followed by the subclass, such as "
        // (bFunctionSubClass = 0x02)".
        EXPECT_EQ(std::string(e.what()).rfind(c.throws, 0), 0u) << e.what();
      }
      EXPECT_TRUE(log.lines.empty());
      continue;
    }
    EXPECT_EQ(uac3::CheckAudioFunctionType(log, view, kind, 3), expected[kind]) << kind;
    ASSERT_EQ(log.lines.size(), 1u);
    // For subclass 0x20 with protocol 0x30, kind 4 gives "Function 3 is a USB Audio 3.0 Class BADD
    // Function." and kind 1 gives "Function 3 is not a Legacy USB Audio Class Function."
    EXPECT_EQ(log.lines[0].text, std::string("Function 3 ") + (expected[kind] ? "is" : "is not") + " a " +
                                     kinds[kind] + " Function.");
    EXPECT_EQ(log.lines[0].status, TEST_STATUS_INFO);
    EXPECT_EQ(log.lines[0].style, uac3::Style::Kind);
  }
}

constexpr const char* kRevision =
    "USB Audio Function does not support an extent revision of the USB Audio spec (either 1.0, 2.0 or 3.0)";
constexpr const char* kNotRecognised =
    "USB Audio 3.0 Function does not support the full USB Audio 3.0 specification and is not a recognized BADD profile.";

// Subclasses 0x20 and 0x26 are the ends of the accepted BADD range, and 0x1F and 0x27 lie just
// outside it. With protocol 0x31 no scan finds anything, even for subclasses 0x01 and 0x20, so the
// protocol counts as well as the subclass.
INSTANTIATE_TEST_SUITE_P(
    Kinds, IadKindTest,
    testing::Values(
        //           sub   proto  uac3   badd   full   audio legacy a3     full   badd
        IadKindCase{0x00, 0x20, false, false, false, true, true, false, false, false, nullptr},
        IadKindCase{0x01, 0x20, false, false, false, true, true, false, false, false, nullptr},
        IadKindCase{0x01, 0x30, true, false, true, true, false, true, true, false, nullptr},
        IadKindCase{0x20, 0x30, true, true, false, true, false, true, false, true, nullptr},
        IadKindCase{0x26, 0x30, true, true, false, true, false, true, false, true, nullptr},
        IadKindCase{0x00, 0x30, true, false, false, false, false, false, false, false, kNotRecognised},
        IadKindCase{0x02, 0x30, true, false, false, false, false, false, false, false, kNotRecognised},
        IadKindCase{0x1F, 0x30, true, false, false, false, false, false, false, false, kNotRecognised},
        IadKindCase{0x27, 0x30, true, false, false, false, false, false, false, false, kNotRecognised},
        IadKindCase{0x01, 0x31, false, false, false, false, false, false, false, false, kRevision},
        IadKindCase{0x20, 0x31, false, false, false, false, false, false, false, false, kRevision}));

TEST(FunctionTypeTest, TheUnrecognisedSubclassIsNamedInTheText) {
  RecordingLog log;
  const Bytes iad = Iad(0x01, 0x02, 0x30);
  try {
    uac3::CheckAudioFunctionType(log, checkkit::ViewOf(iad), uac3::kUsbAudio3, 1);
    FAIL();
  } catch (const KXRunTimeException& e) {
    EXPECT_EQ(std::string(e.what()), std::string(kNotRecognised) + " (bFunctionSubClass = 0x02)");
  }
}

// The descriptor is a valid full function, so the exception can only come from the kind. The
// values are the neighbours of the range 0 to 4, and the text repeats the number, as in
// "Unexpected Audio Function type: 5."
TEST(FunctionTypeTest, AnExpectedKindOutsideTheFiveThrows) {
  RecordingLog log;
  const Bytes iad = Iad(0x01, 0x01, 0x30);
  for (int kind : {-1, 5}) {
    try {
      uac3::CheckAudioFunctionType(log, checkkit::ViewOf(iad), kind, 1);
      ADD_FAILURE() << kind;
    } catch (const KXRunTimeException& e) {
      EXPECT_EQ(std::string(e.what()), "Unexpected Audio Function type: " + std::to_string(kind) + ".");
    }
  }
}

// An interface can be judged as well as an association. It can answer as legacy, but protocol 0x30
// on it throws instead of answering Audio 3, which is told from an association only.
TEST(FunctionTypeTest, AnInterfaceIsLegacyOrOfNoRevisionNeverAudio3) {
  RecordingLog log;
  const Bytes legacy = Interface(0, 0x01, 0x20);
  EXPECT_TRUE(uac3::CheckAudioFunctionType(log, checkkit::ViewOf(legacy), uac3::kLegacyAudio, 1));
  // An AudioStreaming interface (subclass 0x02) of a legacy function, and a
  // vendor interface of subclass 0x01: the class byte decides.
  const Bytes streaming = Interface(1, 0x02, 0x00);
  EXPECT_TRUE(uac3::CheckAudioFunctionType(log, checkkit::ViewOf(streaming), uac3::kUsbAudio, 1));
  const Bytes vendorSubclassOne = Interface(0, 0x01, 0x00, 0, 0xFF);
  EXPECT_FALSE(uac3::CheckAudioFunctionType(log, checkkit::ViewOf(vendorSubclassOne), uac3::kUsbAudio, 1));
  const Bytes vendor = Interface(0, 0x00, 0x00, 0, 0xFF);
  EXPECT_FALSE(uac3::CheckAudioFunctionType(log, checkkit::ViewOf(vendor), uac3::kUsbAudio, 1));
  const Bytes protocol30 = Interface(0, 0x01, 0x30);
  EXPECT_THROW(uac3::CheckAudioFunctionType(log, checkkit::ViewOf(protocol30), uac3::kUsbAudio3, 1),
               KXRunTimeException);
  // An endpoint descriptor (type 0x05) is neither an association nor an interface. It gets the
  // answer false, not an exception.
  const Bytes endpoint = {0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x04};
  EXPECT_FALSE(uac3::CheckAudioFunctionType(log, checkkit::ViewOf(endpoint), uac3::kUsbAudio, 1));
}

// ---- Bounded reading: a cut IAD ----

TEST(FunctionTypeTest, ACutIadOrInterfaceIsNotAudio) {
  // An IAD of bLength 6 (no bFunctionProtocol) and an interface of bLength 7
  // (no bInterfaceProtocol), both of class 0x01: neither can be told audio.
  const Bytes iad = {0x06, 0x0B, 0x00, 0x02, 0x01, 0x01};
  const Bytes interface = {0x07, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01};
  for (const Bytes& first : {iad, interface}) {
    RecordingLog log;
    EXPECT_FALSE(uac3::CheckAudioFunctionType(log, checkkit::ViewOf(first), uac3::kUsbAudio, 1));
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Function 1 is not a USB Audio Class Function."});
  }
}

TEST(IadScanTest, ACutIadEndingTheSetIsReadOnlyWithinItsLength) {
  // bLength 6: its bFunctionProtocol (byte 6) is beyond it; the byte after
  // the set would read 0x30.
  Bytes set = Configuration({Interface(0, 0x01, 0x30), Bytes{0x06, 0x0B, 0x00, 0x02, 0x01, 0x01}});
  set.push_back(0x30);
  // The span is taken after push_back, which may move the vector's storage. It leaves out the last
  // byte, so a read one byte too far would find 0x30 inside the buffer and make the expectations
  // below fail.
  const std::span<const uint8_t> held(set.data(), set.size() - 1);
  EXPECT_FALSE(uac3::HasIad(held, IadKind::Uac3));
  EXPECT_FALSE(uac3::HasIad(held, IadKind::Full));
  // The same IAD whole is found.
  EXPECT_TRUE(uac3::HasIad(Configuration({Interface(0, 0x01, 0x30), Iad(0x01, 0x01, 0x30)}), IadKind::Full));
}

TEST(IadScanTest, AWalkEndsAtALengthOfZeroOrOnePastTheEnd) {
  // A length of zero gives the walk nothing to advance by, so it has to stop there or loop for
  // ever. The whole IAD behind it would match Uac3, so the answer false shows that the walk ended.
  Bytes zero = Configuration({Bytes{0x00, 0x0B}, Iad(0x01, 0x01, 0x30)});
  EXPECT_FALSE(uac3::HasIad(zero, IadKind::Uac3));
  // The first part claims 0x20 (32) bytes, while only its own 3 and the 8 of the IAD are there.
  // The walk must stop instead of stepping past the end or picking up again at the IAD.
  Bytes past = Configuration({Bytes{0x20, 0x04, 0x00}, Iad(0x01, 0x01, 0x30)});
  EXPECT_FALSE(uac3::HasIad(past, IadKind::Uac3));
  EXPECT_FALSE(uac3::HasIad({}, IadKind::Uac3));
}

TEST(IadScanTest, AnIadOfAnotherClassIsNoneOfTheKinds) {
  // Subclass 0x01 and protocol 0x30 are those of a full function, so only the class byte 0x0E sets
  // this IAD apart.
  const Bytes video = Configuration({Iad(0x0E, 0x01, 0x30)});
  for (IadKind kind : {IadKind::Uac3, IadKind::Badd, IadKind::Full}) EXPECT_FALSE(uac3::HasIad(video, kind));
}

// ---- UAC3_DoesSupport ----

struct SupportCase {
  const char* name;
  Bytes set;
  bool uac3, badd, full;
  std::vector<std::string> lines;
  TEST_STATUS abortLines;  // 0 or the abort bit
};

// The plain TESTs further down use this name too but not this fixture. The parameterised ones are
// registered under the prefix Configurations/, which keeps the two suites apart.
class DoesSupportTest : public testing::TestWithParam<SupportCase> {};

TEST_P(DoesSupportTest, FlagsAndLines) {
  const SupportCase& c = GetParam();
  RecordingLog log;
  uac3::SupportServices device;
  device.validatePointers = [] { return TEST_STATUS_SUCCESS; };
  device.hasOwnLogger = [] { return true; };
  device.readConfiguration = [&c](uint8_t index, std::vector<uint8_t>& set) {
    EXPECT_EQ(index, 2);
    set = c.set;
    return static_cast<RETURN_CODE>(set.size());
  };
  // All three start true, so an expected false proves that DoesSupport wrote the flag.
  bool uac3 = true, badd = true, full = true;
  EXPECT_EQ(uac3::DoesSupport(log, device, 2, uac3, badd, full), TEST_STATUS_SUCCESS);
  EXPECT_EQ(uac3, c.uac3);
  EXPECT_EQ(badd, c.badd);
  EXPECT_EQ(full, c.full);
  EXPECT_EQ(log.Texts(), c.lines);
  // Only the abort bit is compared. In the Neither row it is set in the log while DoesSupport
  // still returns TEST_STATUS_SUCCESS, so the return value alone does not show it.
  EXPECT_EQ(log.Collected() & TEST_STATUS_ABORT, c.abortLines);
  for (const LineSeen& line : log.lines) {
    if (line.status == TEST_STATUS_INFO) {
      EXPECT_EQ(line.style, uac3::Style::Support) << line.text;
    }
  }
}

// A BADD and a full association give one line apiece, BADD first. In the Neither row protocol 0x30
// sets uac3, but subclass 0x02 belongs to neither kind, which is logged as an abort.
INSTANTIATE_TEST_SUITE_P(
    Configurations, DoesSupportTest,
    testing::Values(
        SupportCase{"Uac2", Uac2Function(), false, false, false, {"Configuration 2 does not support UAC 3."}, 0},
        SupportCase{"Badd", BaddHeadset(), true, true, false, {"Configuration 2 supports UAC 3 (BADD)."}, 0},
        SupportCase{"Full", FullFunction(), true, false, true, {"Configuration 2 supports UAC 3 (full Audio 3.0)."}, 0},
        SupportCase{"Both",
                    Configuration({Iad(0x01, 0x20, 0x30), Interface(0, 0x01, 0x30), Iad(0x01, 0x01, 0x30, 2, 1),
                                   Interface(1, 0x01, 0x30)}),
                    true,
                    true,
                    true,
                    {"Configuration 2 supports UAC 3 (BADD).", "Configuration 2 supports UAC 3 (full Audio 3.0)."},
                    0},
        SupportCase{"Neither",
                    Configuration({Iad(0x01, 0x02, 0x30), Interface(0, 0x01, 0x30)}),
                    true,
                    false,
                    false,
                    {"Configuration supports UAC 3, but does not support either UAC 3 or BADD."},
                    TEST_STATUS_ABORT}),
    [](const testing::TestParamInfo<SupportCase>& info) { return std::string(info.param.name); });

TEST(DoesSupportTest, AnUnreadableConfigurationHoldsNothing) {
  RecordingLog log;
  uac3::SupportServices device;
  device.validatePointers = [] { return TEST_STATUS_SUCCESS; };
  device.hasOwnLogger = [] { return true; };
  device.readConfiguration = [](uint8_t, std::vector<uint8_t>& set) {
    set = FullFunction();  // what a failed read may leave behind is not looked at
    return static_cast<RETURN_CODE>(0x80004008u);
  };
  bool uac3 = true, badd = true, full = true;
  // A failed read still returns success: the abort shows in the first log line, and the second
  // gives the ordinary answer for a set without UAC 3.
  EXPECT_EQ(uac3::DoesSupport(log, device, 1, uac3, badd, full), TEST_STATUS_SUCCESS);
  EXPECT_FALSE(uac3 || badd || full);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Couldn't get Config Descriptor for Configuration 1. (Status = 0x80004008)",
                                                   "Configuration 1 does not support UAC 3."}));
  EXPECT_EQ(log.lines[0].status, TEST_STATUS_ABORT);
}

TEST(DoesSupportTest, AFailedValidationReturnsItWithTheAbortBit) {
  for (bool ownLogger : {true, false}) {
    RecordingLog log;
    uac3::SupportServices device;
    // FAIL and INFO together are 0x84000000, as the logged text shows. The abort bit 0x40000000 is
    // added for the return value, giving 0xC4000000.
    device.validatePointers = [] { return TEST_STATUS_FAIL | TEST_STATUS_INFO; };
    device.hasOwnLogger = [ownLogger] { return ownLogger; };
    device.readConfiguration = [](uint8_t, std::vector<uint8_t>&) -> RETURN_CODE {
      ADD_FAILURE() << "read after a failed validation";
      return 0;
    };
    bool uac3 = true, badd = true, full = true;
    EXPECT_EQ(uac3::DoesSupport(log, device, 0, uac3, badd, full), 0xC4000000u);
    EXPECT_FALSE(uac3 || badd || full);
    // Without a logger of its own the call stays silent, so the returned status is the sole sign
    // of the failure.
    if (ownLogger) {
      EXPECT_EQ(log.Texts(),
                std::vector<std::string>{"Internal error: Initial validation failed. (TEST_STATUS = 0x84000000)"});
    } else {
      EXPECT_TRUE(log.lines.empty());
    }
  }
}

TEST(DoesSupportTest, AWarningAloneIsAnAcceptedValidation) {
  RecordingLog log;
  uac3::SupportServices device;
  device.validatePointers = [] { return TEST_STATUS_WARNING; };
  device.hasOwnLogger = [] { return true; };
  device.readConfiguration = [](uint8_t, std::vector<uint8_t>& set) {
    set = BaddHeadset();
    // Zero is accepted as a successful read too, so the length has to come from the vector and not
    // from the return value.
    return RETURN_CODE{0};
  };
  bool uac3 = false, badd = false, full = false;
  EXPECT_EQ(uac3::DoesSupport(log, device, 0, uac3, badd, full), TEST_STATUS_SUCCESS);
  EXPECT_TRUE(uac3 && badd && !full);
}

// A null pointer counts as missing, while the value behind a pointer does not matter: flag is
// false throughout and still counts as present. The names keep the argument order and are joined
// with a comma; nothing missing gives an empty text.
TEST(DoesSupportTest, MissingFlagsAreNamedInOrder) {
  bool flag = false;
  EXPECT_EQ(uac3::MissingFlags(&flag, &flag, &flag), "");
  EXPECT_EQ(uac3::MissingFlags(&flag, nullptr, nullptr), "Supports BADD Flag, Supports Full UAC 3");
  EXPECT_EQ(uac3::MissingFlags(nullptr, &flag, nullptr), "Supports UAC 3 Flag, Supports Full UAC 3");
  EXPECT_EQ(uac3::MissingFlags(nullptr, nullptr, nullptr), "Supports UAC 3 Flag, Supports BADD Flag, Supports Full UAC 3");
  EXPECT_EQ(uac3::MissingFlags(&flag, &flag, nullptr), "Supports Full UAC 3");
}

// ---- The function a test needs ----

struct NeedCase {
  Bytes set;
  IadKind wanted;
  bool found;
  const char* line;  // null when nothing is logged
};

class ConfigurationHasFunctionTest : public testing::TestWithParam<NeedCase> {};

TEST_P(ConfigurationHasFunctionTest, AnswersAndSaysWhyNot) {
  const NeedCase& c = GetParam();
  RecordingLog log;
  EXPECT_EQ(uac3::ConfigurationHasUac3Function(log, c.set, 4, c.wanted), c.found);
  if (c.line == nullptr) {
    EXPECT_TRUE(log.lines.empty());
    return;
  }
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text, std::string(c.line) + "\n    going on to next test.");
  EXPECT_EQ(log.lines[0].status, TEST_STATUS_INFO);
  EXPECT_EQ(log.lines[0].style, uac3::Style::NotFound);
}

// The wording depends on what else the configuration holds. With a function of the other
// recognised kind the line names the missing BADD or full kind; with neither it uses the general
// line, which covers subclass 0x02 despite its protocol 0x30.
INSTANTIATE_TEST_SUITE_P(
    Needs, ConfigurationHasFunctionTest,
    testing::Values(
        NeedCase{FullFunction(), IadKind::Full, true, nullptr}, NeedCase{BaddHeadset(), IadKind::Badd, true, nullptr},
        NeedCase{Uac2Function(), IadKind::Full, false,
                 "Configuration 4 does not contain a USB Audio 3 Audio Interface Association."},
        NeedCase{Configuration({Iad(0x01, 0x02, 0x30)}), IadKind::Badd, false,
                 "Configuration 4 does not contain a USB Audio 3 Audio Interface Association."},
        NeedCase{FullFunction(), IadKind::Badd, false,
                 "Configuration 4 does not contain a USB Audio 3 BADD Audio Interface Association."},
        NeedCase{BaddHeadset(), IadKind::Full, false,
                 "Configuration 4 does not contain a full USB Audio 3 Audio Interface Association."}));

}  // namespace
}  // namespace uac3test
