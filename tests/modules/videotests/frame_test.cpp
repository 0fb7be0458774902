// Version detection over stand-in reads, the names of versions and speeds,
// the device-state helpers (pauses on the platform clock, the capacity of an
// isochronous endpoint, the alternate setting for a payload), the control-
// value formatter and the descriptor guard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchcore/Helper.h>
#include <corekit/simple_buffer.h>
#include <videotests/device_state.h>
#include <videotests/logging.h>
#include <videotests/versions.h>

#include "video_fixtures.h"

namespace uvctest {
namespace {

using uvc::BlockView;

// ---- version detection

struct VersionCase {
  std::string name;
  uint32_t speed;
  bool otherSpeed;
  uint8_t count;
  // first interfaces per configuration; a configuration whose entry is
  // "fail" cannot be read
  std::vector<std::vector<Bytes>> configurations;
  // May be shorter than configurations: an index past its end counts as a read that succeeds, so
  // cases without failures leave it empty.
  std::vector<bool> readFails;
  TEST_STATUS result;
  // An empty list and no list are different results: a count of 0 succeeds with an empty list,
  // while a low-speed device asked for its other speed succeeds with none at all.
  std::optional<std::vector<uint8_t>> list;  // nothing: no list handed over
  std::vector<std::string> errors;           // error and abort lines
  // Whether something must land in log.red. Only a failed other-speed read at full speed expects
  // it, and that case still ends in success.
  bool red = false;
};

// Lets gtest print a failing case by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const VersionCase& c) { return os << c.name; }

// Only class and protocol vary, because they decide the result: class 0x0E marks the function as
// video, and its protocol becomes the configuration's version code.
Bytes FirstInterface(uint8_t cls, uint8_t protocol) { return Interface(0, 0, 0, cls, 1, protocol); }

class VersionListTest : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionListTest, CodesAndLines) {
  const VersionCase& c = GetParam();
  uvc::VersionServices services;
  services.deviceSpeed = [&] { return c.speed; };
  std::vector<std::pair<uint8_t, bool>> reads;
  // The call is recorded before the failure is decided, so a failing read has its flag checked
  // too. The at() throws if a case asks for more configurations than it supplies.
  services.readFunctions = [&](uint8_t index, bool other, std::vector<Bytes>& out) -> RETURN_CODE {
    reads.emplace_back(index, other);
    // The size check comes first, since readFails is empty in most cases and indexing it would run
    // past its end.
    if (index < c.readFails.size() && c.readFails[index]) return static_cast<RETURN_CODE>(0x80004008u);
    out = c.configurations.at(index);
    return 0;
  };
  RecordingLog log;
  // The list starts out holding 0x55, a code no case expects. A list that was left untouched or
  // only appended to therefore shows up as a mismatch.
  std::unique_ptr<UVC_VERSION_LIST> list(new UVC_VERSION_LIST{{0x55}});
  EXPECT_EQ(uvc::BuildVersionList(log, services, c.count, c.otherSpeed, list), c.result);
  if (c.list) {
    // ASSERT and not EXPECT, because the next line dereferences the list.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->codes, *c.list);
  } else {
    EXPECT_EQ(list, nullptr) << "no list on failure, and not the caller's old one";
  }
  // Info lines are left out of the comparison, so a case names its error and abort lines alone, in
  // the order they were logged.
  std::vector<std::string> errors;
  for (const RecordedLine& l : log.lines)
    if (l.status != TEST_STATUS_INFO) errors.push_back(l.text);
  EXPECT_EQ(errors, c.errors);
  EXPECT_EQ(!log.red.empty(), c.red);
  for (const auto& [index, other] : reads) EXPECT_EQ(other, c.otherSpeed);
}

// One configuration with one video function of protocol 0, which yields code 0, named "UVC 1.0 or
// 1.1".
const std::vector<Bytes> kUvc11 = {FirstInterface(0x0E, 0)};
// The same with protocol 1, which yields code 1, named "UVC 1.5".
const std::vector<Bytes> kUvc15 = {FirstInterface(0x0E, 1)};

// The list gets one code per configuration: count_2 reads protocols 0 and 1 and gives {0, 1}. Code
// 0xFF has two sources: no_video_function gets it without an error line, protocol_ff from the
// descriptor itself and with two lines. One failed read drops the whole list, so strict_failure
// keeps nothing from configuration 0. A failed read aborts, except for the other speed of a
// full-speed device, where it is a success without a list.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionListTest,
    testing::Values(
        VersionCase{"count_0", 2, false, 0, {}, {}, TEST_STATUS_SUCCESS, std::vector<uint8_t>{}, {}},
        VersionCase{"count_2", 2, false, 2, {kUvc11, kUvc15}, {}, TEST_STATUS_SUCCESS, std::vector<uint8_t>{0, 1}, {}},
        VersionCase{"protocol_ff", 2, false, 1, {{FirstInterface(0x0E, 0xFF)}}, {}, TEST_STATUS_SUCCESS,
                    std::vector<uint8_t>{0xFF},
                    {"  Configuration 0: <no video function found>", "Unknown UVC Protocol: 0xFF"}},
        VersionCase{"protocol_7", 2, false, 1, {{FirstInterface(0x0E, 7)}}, {}, TEST_STATUS_SUCCESS,
                    std::vector<uint8_t>{7}, {"  Configuration 0: <unknown>", "Unknown UVC Protocol: 0x07"}},
        // only the first video function counts; a function without interfaces is passed over
        VersionCase{"first_video_function_only", 2, false, 1,
                    {{Bytes{}, FirstInterface(0x01, 5), FirstInterface(0x0E, 1), FirstInterface(0x0E, 0)}}, {},
                    TEST_STATUS_SUCCESS, std::vector<uint8_t>{1}, {}},
        VersionCase{"no_video_function", 2, false, 1, {{FirstInterface(0x03, 0)}}, {}, TEST_STATUS_SUCCESS,
                    std::vector<uint8_t>{0xFF}, {}},
        // a first interface cut before its protocol: absent, so 0
        VersionCase{"cut_interface", 2, false, 1, {{Bytes{9, 4, 0, 0, 0, 0x0E}}}, {}, TEST_STATUS_SUCCESS,
                    std::vector<uint8_t>{0}, {}},
        VersionCase{"other_speed_high", 2, true, 1, {kUvc11}, {}, TEST_STATUS_SUCCESS, std::vector<uint8_t>{0}, {}},
        VersionCase{"other_speed_super", 3, true, 1, {kUvc11}, {}, TEST_STATUS_SUCCESS, std::nullopt, {}},
        VersionCase{"other_speed_low", 0, true, 1, {kUvc11}, {}, TEST_STATUS_SUCCESS, std::nullopt, {}},
        VersionCase{"strict_failure", 2, false, 2, {kUvc11, kUvc11}, {false, true}, TEST_STATUS_ABORT, std::nullopt,
                    {"Did not get UVC Version number: GET_DESCRIPTOR(Config, 1) failed.  (device speed = High Speed, "
                     "status = 0x80004008)"}},
        VersionCase{"other_speed_failure_high", 2, true, 1, {kUvc11}, {true}, TEST_STATUS_ABORT, std::nullopt,
                    {"Did not get UVC Version number: GET_DESCRIPTOR(OtherSpeedConfig, 0) failed.  (device speed = "
                     "High Speed, status = 0x80004008)"}},
        VersionCase{"other_speed_failure_full", 1, true, 1, {kUvc11}, {true}, TEST_STATUS_SUCCESS, std::nullopt, {}, true},
        VersionCase{"failure_full_own_speed", 1, false, 1, {kUvc11}, {true}, TEST_STATUS_ABORT, std::nullopt,
                    {"Did not get UVC Version number: GET_DESCRIPTOR(Config, 0) failed.  (device speed = Full Speed, "
                     "status = 0x80004008)"}}),
    [](const testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

// Names come from a code, from a speed, or from a position in a list. Unknown values get a
// placeholder text and never a null pointer, so the result can go straight into a message.
TEST(VersionNamesTest, ByCodeSpeedAndIndex) {
  EXPECT_STREQ(uvc::VersionName(0), "UVC 1.0 or 1.1");
  EXPECT_STREQ(uvc::VersionName(1), "UVC 1.5");
  EXPECT_STREQ(uvc::VersionName(0xFF), "<no video function found>");
  EXPECT_STREQ(uvc::VersionName(2), "<unknown>");
  const std::vector<const char*> speeds = {"Low Speed", "Full Speed", "High Speed", "SuperSpeed",
                                           "SuperSpeedPlus Gen2x1", "SuperSpeedPlus Gen1x2", "SuperSpeedPlus Gen2x2"};
  // The position in the vector is the speed value itself, so the order of the names matters. The
  // value 7 below is the first one past them.
  for (uint32_t s = 0; s < speeds.size(); ++s) EXPECT_STREQ(uvc::SpeedName(s), speeds[s]);
  EXPECT_STREQ(uvc::SpeedName(7), "unknown speed");
  EXPECT_STREQ(uvc::SpeedName(0xFFFFFFFFu), "unknown speed");
  // Two entries, so index 2 is the first outside. VersionNameAt answers "<unknown>" there and for
  // a null list, whereas At throws.
  const UVC_VERSION_LIST list{{1, 0xFF}};
  EXPECT_STREQ(uvc::VersionNameAt(&list, 0), "UVC 1.5");
  EXPECT_STREQ(uvc::VersionNameAt(&list, 1), "<no video function found>");
  EXPECT_STREQ(uvc::VersionNameAt(&list, 2), "<unknown>");
  EXPECT_STREQ(uvc::VersionNameAt(nullptr, 0), "<unknown>");
  EXPECT_EQ(list.At(1), 0xFF);
  try {
    (void)list.At(2);
    // Reached only if At(2) returns normally; without it a missing exception would let the test
    // pass.
    ADD_FAILURE() << "no error past the list";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
}

// ---- device state

struct StateWorld {
  uint32_t speed = 2;
  RETURN_CODE speedResult = 0;
  // One trace shared by all the services, so that a test can compare the order of calls across
  // them.
  std::vector<std::string> calls;
  RETURN_CODE defaultResult = 0;
  RETURN_CODE addressedResult = 0;
  RETURN_CODE setInterfaceResult = 0;

  // The lambdas capture this, so the StateWorld has to outlive the services made from it and stay
  // where it is.
  uvc::DeviceStateServices Services() {
    uvc::DeviceStateServices s;
    s.speed = [this](uint32_t& out) {
      // Records what the caller had put in the variable before it is overwritten, which is how
      // FullSpeedQuestion sees the preset value.
      calls.push_back("speed preset " + std::to_string(out));
      out = speed;
      return speedResult;
    };
    s.address = [this] {
      calls.push_back("address");
      // A fixed, nonzero address: finding 7 again in "set address 7" shows that the address read
      // at the start is the one restored.
      return uint8_t{7};
    };
    s.setAddress = [this](uint8_t a) { calls.push_back("set address " + std::to_string(a)); };
    s.initializeState = [this](uint8_t state) {
      calls.push_back("state " + std::to_string(state));
      // State 0 is the Default State and answers with defaultResult; any other state answers with
      // addressedResult, so each step can be made to fail alone.
      return state == 0 ? defaultResult : addressedResult;
    };
    // Only recorded, never slept, so the tests see the length of a pause without waiting for it.
    s.pause = [this](uint32_t ms) { calls.push_back("pause " + std::to_string(ms)); };
    s.setInterface = [this](uint8_t i, uint8_t a) {
      calls.push_back("set interface " + std::to_string(i) + " " + std::to_string(a));
      return setInterfaceResult;
    };
    return s;
  }
};

// Only speed 1 with a successful query counts as full speed. Speed 0 adds the error line, and a
// failed query gives false without that line even though the variable holds 1.
TEST(DeviceStateTest, FullSpeedQuestion) {
  struct Case {
    uint32_t speed;
    RETURN_CODE result;
    bool full;
    bool errorLine;
  };
  for (const Case& c : {Case{1, 0, true, false}, Case{2, 0, false, false}, Case{3, 0, false, false},
                        Case{0, 0, false, true}, Case{1, static_cast<RETURN_CODE>(0x80000000u), false, false}}) {
    StateWorld world;
    world.speed = c.speed;
    world.speedResult = c.result;
    RecordingLog log;
    EXPECT_EQ(uvc::IsFullSpeedDevice(log, world.Services()), c.full) << c.speed;
    EXPECT_EQ(log.Has("There is no Video Class Low Speed Device."), c.errorLine) << c.speed;
    // The speed query is the first service called, and its variable already holds 1 at that point.
    EXPECT_EQ(world.calls.front(), "speed preset 1");
  }
}

// The address has to be read before the Default State is entered, because a USB device loses it
// there and answers at address 0. It is set again after the first pause and before state 1.
TEST(DeviceStateTest, ResetToAddressedPausesOnTheClockBetweenTheSteps) {
  StateWorld world;
  RecordingLog log;
  EXPECT_EQ(uvc::ResetToAddressedState(log, world.Services()), 0);
  EXPECT_EQ(world.calls, (std::vector<std::string>{"address", "state 0", "pause 100", "set address 7", "state 1",
                                                   "pause 100"}));
  EXPECT_TRUE(log.Has("The device is in its Default State."));
  EXPECT_TRUE(log.Has("The device is in its Addressed State."));

  StateWorld noDefault;
  noDefault.defaultResult = static_cast<RETURN_CODE>(0x80000005u);
  RecordingLog failed;
  EXPECT_EQ(uvc::ResetToAddressedState(failed, noDefault.Services()), static_cast<RETURN_CODE>(0x80000005u));
  // A failed first step ends the sequence: no pause, no address set, and the service's own code is
  // returned.
  EXPECT_EQ(noDefault.calls, (std::vector<std::string>{"address", "state 0"}));
  EXPECT_EQ(failed.Find("Could not set the device in its Default State.")->status, TEST_STATUS_ERROR);

  StateWorld noAddressed;
  noAddressed.addressedResult = static_cast<RETURN_CODE>(0x80000006u);
  RecordingLog failed2;
  EXPECT_EQ(uvc::ResetToAddressedState(failed2, noAddressed.Services()), static_cast<RETURN_CODE>(0x80000006u));
  EXPECT_EQ(failed2.Find("Could not set the device in its Addressed State.")->status, TEST_STATUS_ERROR);
  EXPECT_FALSE(failed2.Has("The device is in its Addressed State."));
}

// Bits 0-10 hold the packet size and bits 11-12 the additional transactions per microframe. 0x1400
// is 0x400 with 2 in bits 11-12, so 1024 * 3 = 3072. With the full-speed flag set the multiplier
// is dropped and 1024 remains.
TEST(DeviceStateTest, EndpointCapacity) {
  EXPECT_EQ(uvc::EndpointCapacity(0x1400, false), 3072u);
  EXPECT_EQ(uvc::EndpointCapacity(0x1400, true), 1024u);
  EXPECT_EQ(uvc::EndpointCapacity(0x0200, false), 512u);
  EXPECT_EQ(uvc::EndpointCapacity(0x1800 | 0x3FF, false), 1023u * 4) << "bits 11-12 both set: three more";
  EXPECT_EQ(uvc::EndpointCapacity(0xE7FF, false), 2047u * 1) << "bits 13-15 are not transactions";
}

// A streaming interface with alternate settings 1 (512) and 2 (3072).
struct AlternateFixture {
  // Setting 2's 0x1400 means 3072 bytes at high speed but 1024 at full speed, so the same block
  // serves both kinds of case. Interface 2 follows as the end of interface 1's settings.
  Bytes bytes = Concat({VideoStreaming(1), StreamingHeader(0, 13, 0x81, 2), VideoStreaming(1, 1, 1),
                        Endpoint(0x81, 0x05, 0x0200, 1), VideoStreaming(1, 2, 1), Endpoint(0x81, 0x05, 0x1400, 1),
                        VideoStreaming(2)});
};

TEST(AlternateSettingTest, TheFirstThatCarriesThePayload) {
  AlternateFixture f;
  const BlockView view(f.bytes);
  struct Case {
    uint32_t payload;
    bool fullSpeed;
    RETURN_CODE result;
    uint8_t alternate;
  };
  // The limits are inclusive: 512 still fits setting 1, 1000 moves on to setting 2, and 3072 is
  // the most it carries. At full speed 1024 fits setting 2 and 1025 fits nothing.
  for (const Case& c : {Case{1000, false, 0, 2}, Case{512, false, 0, 1}, Case{3072, false, 0, 2},
                        Case{3073, false, static_cast<RETURN_CODE>(0x80000000u), 0},
                        Case{1025, true, static_cast<RETURN_CODE>(0x80000000u), 0}, Case{1024, true, 0, 2}}) {
    RecordingLog log;
    // Starts at 0, and the failing cases expect it to be 0 still.
    uint8_t found = 0;
    EXPECT_EQ(uvc::FindAlternateSettingForPayload(log, view, view.Begin(), c.payload, 1,
                                                  static_cast<uint16_t>(f.bytes.size()), c.fullSpeed, &found),
              c.result)
        << c.payload;
    EXPECT_EQ(found, c.alternate) << c.payload;
    EXPECT_TRUE(log.lines.empty()) << "passed over without a message";
  }
  // another interface first: failure, no message
  RecordingLog log;
  // The block begins at interface 1 while interface 2 is asked for. The pointer for the found
  // setting is left out here, which the function allows.
  EXPECT_EQ(uvc::FindAlternateSettingForPayload(log, view, view.Begin(), 10, 2, static_cast<uint16_t>(f.bytes.size()),
                                                false),
            static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_TRUE(log.lines.empty());
}

// Setting 1 is followed by a descriptor of type 0x24, so it is reported and skipped although the
// endpoint behind it could carry the 1000 bytes. The repeated setting 0 gets the other message.
// The search goes on after both and ends at setting 3, whose 0x0400 gives 1024.
TEST(AlternateSettingTest, MisplacedSettingsAreReportedAndPassedOver) {
  // alternate setting 1 begins with a class-specific descriptor; then an
  // alternate setting 0 again; then the one that fits
  const Bytes bytes = Concat({VideoStreaming(1), VideoStreaming(1, 1, 1), Bytes{3, 0x24, 0x0D},
                              Endpoint(0x81, 0x05, 0x0400, 1), VideoStreaming(1, 0), VideoStreaming(1, 3, 1),
                              Endpoint(0x81, 0x05, 0x0400, 1)});
  const BlockView view(bytes);
  RecordingLog log;
  uint8_t found = 0;
  EXPECT_EQ(uvc::FindAlternateSettingForPayload(log, view, view.Begin(), 1000, 1, static_cast<uint16_t>(bytes.size()),
                                                false, &found),
            0);
  EXPECT_EQ(found, 3);
  EXPECT_TRUE(log.Has("There is no Endpoint Descriptor (or it is misplaced) in Alternate setting: 1 of Interface "
                      "Number: 1."));
  EXPECT_TRUE(log.Has("Alternate setting are misplaced in Interface Number: 1\n"));
  // the last alternate setting cut short at the end of the block
  const Bytes cut(bytes.begin(), bytes.end() - 7);
  // Without its last seven bytes, the length of a standard endpoint descriptor, setting 3 has no
  // endpoint before the block ends. It is reported like setting 1, and the search fails.
  RecordingLog log2;
  EXPECT_EQ(uvc::FindAlternateSettingForPayload(log2, BlockView(cut), cut.data(), 1000, 1,
                                                static_cast<uint16_t>(cut.size()), false),
            static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_TRUE(log2.Has("There is no Endpoint Descriptor (or it is misplaced) in Alternate setting: 3 of Interface "
                       "Number: 1."));
}

// Selection is the search followed by one set-interface request. 1000 bytes lead to setting 2 of
// interface 1, hence "set interface 1 2".
TEST(AlternateSettingTest, SelectionSendsSetInterface) {
  AlternateFixture f;
  const BlockView view(f.bytes);
  StateWorld world;
  RecordingLog log;
  EXPECT_EQ(uvc::SelectAlternateSettingForPayload(log, world.Services(), view, view.Begin(), 1000, 1,
                                                  static_cast<uint16_t>(f.bytes.size()), false),
            0);
  EXPECT_EQ(world.calls.back(), "set interface 1 2");
  EXPECT_TRUE(log.Has(" The selection of the Alternate Setting was successful, I/F number: 1 and Alt. Number: 2."));
  StateWorld refusing;
  // The request's own code is not passed on: 0x80004008 goes in and the caller gets 0x80000000,
  // the same result as when no setting fits.
  refusing.setInterfaceResult = static_cast<RETURN_CODE>(0x80004008u);
  RecordingLog log2;
  EXPECT_EQ(uvc::SelectAlternateSettingForPayload(log2, refusing.Services(), view, view.Begin(), 1000, 1,
                                                  static_cast<uint16_t>(f.bytes.size()), false),
            static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_EQ(log2.Find(" The selection of the Alternate Setting was not successful, I/F number: 1 and Alt. Number: 2.")
                ->status,
            TEST_STATUS_ERROR);
  // 5000 exceeds the 3072 of the largest setting, so the search fails and no request may reach the
  // device.
  StateWorld none;
  RecordingLog log3;
  EXPECT_EQ(uvc::SelectAlternateSettingForPayload(log3, none.Services(), view, view.Begin(), 5000, 1,
                                                  static_cast<uint16_t>(f.bytes.size()), false),
            static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_TRUE(none.calls.empty()) << "nothing selected";
}

// ---- logging helpers

TEST(ControlValueTest, LittleEndianHexTwiceTheSize) {
  EXPECT_EQ(uvc::HexDigits(uvc::Show(static_cast<char>(-1))), "FF") << "a char as an unsigned byte";
  EXPECT_EQ(uvc::HexDigits(uvc::Show(static_cast<uint8_t>(0xFF))), "FF");
  EXPECT_EQ(uvc::HexDigits(uvc::Show(static_cast<uint8_t>(0x05))), "05");
  EXPECT_EQ(uvc::HexDigits(uvc::Show(static_cast<uint16_t>(0x0102))), "0102");
  // A negative SHORT shows eight digits because it is sign-extended to 32 bits first. A positive
  // one such as 0x7F keeps the four digits of its own size.
  EXPECT_EQ(uvc::HexDigits(uvc::Show(static_cast<int16_t>(-2))), "FFFFFFFE") << "SHORT widened with its sign";
  EXPECT_EQ(uvc::HexDigits(uvc::Show(static_cast<int16_t>(0x7F))), "007F");
  EXPECT_EQ(uvc::HexDigits(uvc::Show(static_cast<int32_t>(-1))), "FFFFFFFF");
  EXPECT_EQ(uvc::HexDigits(uvc::Show(static_cast<uint32_t>(0x1234))), "00001234");
  // The three bytes in memory are FF 00 07. Read as one little-endian number they give 0700FF, and
  // the width is two digits for each of the three bytes.
  const uvc::ZoomRelative zoom{-1, 0x00, 0x07};
  const uvc::ShownValue shown = uvc::Show(zoom);
  EXPECT_EQ(shown.width, 6);
  EXPECT_EQ(uvc::HexDigits(shown), "0700FF") << "bSpeed highest, bZoom lowest";
  const uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(uvc::HexDigits(uvc::ShowBytes(eight)), "0807060504030201");
  // Nine bytes would need 18 digits; the width stops at 16, the digits of a 64-bit value.
  const uint8_t nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(uvc::ShowBytes(nine).width, 16) << "cut to eight bytes";
  // No bytes means a width of 0, not a padded zero.
  EXPECT_EQ(uvc::ShowBytes({}).width, 0);
}

// The guard takes the address of the caller's pointer, not the pointer itself. That is how its
// destructor can set the variable to null after freeing, so a second guard on the same variable
// finds nothing to free.
TEST(TestCleanerTest, FreesTheBlockOnceAndClearsThePointer) {
  uint8_t* block = static_cast<uint8_t*>(CMemWrapper::AllocateMemory(32, true));
  {
    UvcTestCleaner guard(nullptr, &block);
    // Constructing the guard leaves the block alone; it stays usable until the scope ends.
    EXPECT_NE(block, nullptr);
  }
  EXPECT_EQ(block, nullptr);
  {
    UvcTestCleaner guard(nullptr, &block);  // already null: nothing to free
  }
  EXPECT_EQ(block, nullptr);
  // an early way out: the guard frees on unwinding
  try {
    // The variable is declared outside the try block so that it can still be checked afterwards.
    // Unwinding destroys the guard before the handler is entered, so the pointer is null by then.
    block = static_cast<uint8_t*>(CMemWrapper::AllocateMemory(16, false));
    UvcTestCleaner guard(nullptr, &block);
    throw std::runtime_error("Test Aborted by user.");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(block, nullptr);
  // the deleting form
  block = static_cast<uint8_t*>(CMemWrapper::AllocateMemory(8, false));
  // Created and deleted in one statement: the destructor has to do the same work when it runs
  // through delete as at the end of a scope.
  delete new UvcTestCleaner(nullptr, &block);
  EXPECT_EQ(block, nullptr);
  // With no pointer variable at all the guard has nothing to free or clear. Its destructor runs
  // when the test ends and must cope with the null address.
  UvcTestCleaner noPointer(nullptr, nullptr);
}

}  // namespace
}  // namespace uvctest
