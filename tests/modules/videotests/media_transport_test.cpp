// The Transport and Media Information rows over the course, against a
// media transport terminal behind the request seam: Transport takes the
// modes it is given (each accepted write of an asynchronous one sends its
// value change, which only a read posted before the write receives);
// Media Information answers GET_CUR, GET_INFO and GET_LEN.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <set>

#include <videotests/media_transport_tests.h>

#include "one_byte_device.h"
#include "request_fake.h"
#include "video_fixtures.h"

namespace media_transport_test {

namespace vt = uvctest;
using uvctest::Bytes;
using uvc::MediaTransportTest;

constexpr uint8_t kTerminal = 2;

struct Transport {
  std::set<uint8_t> takes = {0x18, 0x40};
  uint8_t cur = 0x40;
  uint8_t info = 0x1B;  // GET, SET, AutoUpdate, asynchronous
  Bytes mediaInformation = {0x01, 0x00};
  bool wrongValue = false;  // its value change packets carry another bValue
  // How many bytes of the value change packet of write `write` (0 the first
  // SET_CUR) to terminal `terminal` go out; none: the whole six.
  std::function<size_t(uint8_t terminal, size_t write)> packetBytes;
};

class TerminalDevice : public vt::OneByteDevice {
 public:
  explicit TerminalDevice(Transport t) : t_(std::move(t)) {}

  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    if (const std::optional<RETURN_CODE> answered = Begin(r)) return *answered;
    const auto selector = static_cast<uint8_t>(r.wValue >> 8);
    if (selector == 0x03) return MediaInformation(r);
    if (selector != 0x01) return Stalled(6);
    code = 0;
    switch (r.bRequest) {
      case uvc::kGetCur: return Answer(r, t_.cur);
      case uvc::kGetInfo: return Answer(r, t_.info);
      case uvc::kGetLen: return Answer(r, {1, 0});
      case uvc::kSetCur: return Set(static_cast<uint8_t>(r.wIndex >> 8), *static_cast<const uint8_t*>(r.pOutBuffer));
      default: return Stalled(7);
    }
  }
 private:
  RETURN_CODE MediaInformation(const tagTS_CONTROL_REQUEST& r) {
    code = 0;
    switch (r.bRequest) {
      case uvc::kGetCur: return Answer(r, t_.mediaInformation);
      case uvc::kGetInfo: return Answer(r, uint8_t{0x09});
      case uvc::kGetLen: return Answer(r, {2, 0});
      default: return Stalled(7);
    }
  }
  RETURN_CODE Set(uint8_t terminal, uint8_t mode) {
    const size_t write = writes.size();
    writes.push_back(mode);
    if ((t_.info & 0x02) == 0) return Stalled(7);
    if (t_.takes.count(mode) == 0) return Stalled(4);
    t_.cur = mode;
    if ((t_.info & 0x18) == 0) return 1;
    Bytes packet = {1, terminal, 0, 0x01, 0, static_cast<uint8_t>(t_.wrongValue ? ~mode : mode)};
    if (t_.packetBytes) packet.resize(std::min(packet.size(), t_.packetBytes(terminal, write)));
    packets.push_back(packet);
    return 1;
  }
  Transport t_;
};

// A media transport input terminal (0202h) of one bmControls byte.
Bytes MediaInput(uint8_t bmControls, std::vector<uint8_t> modes) {
  Bytes t = {0, 0x24, 0x02, kTerminal, 0x02, 0x02, 0, 0, 1, bmControls, static_cast<uint8_t>(modes.size())};
  t.insert(t.end(), modes.begin(), modes.end());
  t[0] = static_cast<uint8_t>(t.size());
  return t;
}

struct TerminalRun {
  vt::FakeFunction fake;
  uvc::RequestServices services;
  TEST_STATUS status = 0;

  TerminalRun(TerminalDevice& device, const Bytes& terminal, MediaTransportTest test) {
    services = fake.Services();
    services.send = [&device](const tagTS_CONTROL_REQUEST& r) { return device.Send(r); };
    services.newRead = [&device] { return device.NewRead(); };
    uvc::CourseServices course;
    course.requests = [this]() -> const uvc::RequestServices& { return services; };
    course.openStatusEndpoint = [](uvc::Position, uint16_t) { return true; };
    course.closeStatusEndpoint = [] {};
    const Bytes configuration = vt::SingleEntityFunction(terminal);
    const uvc::BlockView block(configuration.data(), configuration.size());
    status = uvc::RunControlCourse(uvc::MediaTransportRow(test), course, block,
                                   static_cast<uint16_t>(configuration.size()), TEST_STATUS_SUCCESS);
  }
  std::vector<uint32_t> Tags() const {
    std::vector<uint32_t> tags;
    for (const auto& r : fake.rows) tags.push_back(r.second);
    return tags;
  }
};

// Every reserved and status value, in the order the test tries them.
std::vector<uint8_t> ReservedValues() {
  std::vector<uint8_t> values;
  for (const uvc::TransportRefusal& r : uvc::TransportRefusals())
    for (unsigned v = r.first; v <= r.last; ++v) values.push_back(static_cast<uint8_t>(v));
  return values;
}

Bytes Concat(std::initializer_list<Bytes> parts) { return vt::Concat(parts); }
// The codes of a bmTransportModes byte whose codes run on from `first`.
Bytes Codes(uint8_t, uint8_t first) {
  Bytes codes;
  for (uint8_t i = 0; i < 8; ++i) codes.push_back(static_cast<uint8_t>(first + i));
  return codes;
}

// The writes after the request support check's and the write-back: the
// mode walk, the reserved values, the final Stop.
std::vector<uint8_t> WritesAfterWriteBack(const TerminalDevice& device) {
  if (device.writes.size() < 2) return {};
  return std::vector<uint8_t>(device.writes.begin() + 2, device.writes.end());
}

std::vector<uint8_t> Then(std::vector<uint8_t> walk) {
  const std::vector<uint8_t> reserved = ReservedValues();
  walk.insert(walk.end(), reserved.begin(), reserved.end());
  walk.push_back(0x40);
  return walk;
}

struct TransportCase {
  const char* name;
  std::vector<uint8_t> modes;  // bmTransportModes
  Transport device;
  std::vector<uint32_t> tags;
  std::vector<uint8_t> walk;  // the walk's writes, before the reserved values and the final Stop
};

class TransportCases : public testing::TestWithParam<TransportCase> {};

TEST_P(TransportCases, WalkReservedValuesAndRows) {
  const TransportCase& c = GetParam();
  TerminalDevice device(c.device);
  TerminalRun run(device, MediaInput(0x01, c.modes), MediaTransportTest::Transport);
  EXPECT_EQ(run.Tags(), c.tags);
  ASSERT_GE(device.writes.size(), 2u);
  EXPECT_EQ(device.writes[1], c.device.cur) << "the write-back of the mode read";
  EXPECT_EQ(WritesAfterWriteBack(device), Then(c.walk));
}

Transport Taking(std::set<uint8_t> takes, uint8_t cur = 0x40) {
  Transport t;
  t.takes = std::move(takes);
  t.cur = cur;
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TransportCases,
    testing::Values(
        // Stop alone: written as a valid mode and again after it; the other
        // seven positions of byte 0 refused
        TransportCase{"StopOnly", {0x20}, Taking({0x40}), {}, {0x18, 0x19, 0x42, 0x41, 0x43, 0x40, 0x40, 0x60, 0x00}},
        // no byte: no mode is listed, not even the one read
        TransportCase{"NoModeBytes", {}, Taking({0x40}), {1032}, {}},
        // byte 5 has no modes: each position writes FFh and expects a refusal
        TransportCase{"SixBytes", {0x20, 0, 0, 0, 0, 0}, Taking({0x40}), {},
                      Concat({{0x18, 0x19, 0x42, 0x41, 0x43, 0x40, 0x40, 0x60, 0x00}, Codes(1, 0x01), Codes(2, 0x09),
                              {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x50},
                              {0x51, 0x1A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                              Bytes(8, 0xFF)})},
        // Rewind (41h) read, neither listed nor taken: its write-back is refused too
        TransportCase{"CurrentUnlisted", {0x21}, Taking({0x18, 0x40}, 0x41), {1032},
                      {0x18, 0x40, 0x19, 0x42, 0x41, 0x43, 0x40, 0x40, 0x60, 0x00}},
        TransportCase{"RefusesAListedMode", {0x21}, Taking({0x40}), {1025},
                      {0x18, 0x40, 0x19, 0x42, 0x41, 0x43, 0x40, 0x40, 0x60, 0x00}},
        TransportCase{"TakesAnUnlistedMode", {0x20}, Taking({0x40, 0x19}), {1035},
                      {0x18, 0x19, 0x42, 0x41, 0x43, 0x40, 0x40, 0x60, 0x00}},
        // the playback range ends at 35h: 36h and FFh are never tried
        TransportCase{"TakesEveryReservedRangeEdge", {0x20},
                      Taking({0x40, 0x1B, 0x35, 0x36, 0x4F, 0x52, 0x6F, 0x7E, 0xFE, 0xFF, 0x77, 0x7F}),
                      {1026, 1026, 1027, 1028, 1029, 1030, 1030, 1031, 1031},
                      {0x18, 0x19, 0x42, 0x41, 0x43, 0x40, 0x40, 0x60, 0x00}}),
    [](const testing::TestParamInfo<TransportCase>& info) { return std::string(info.param.name); });

// Without SET in GET_INFO the test writes nothing, not even the write-back
// (the request support check alone tries its optional SET_CUR), and a
// Transport that is not asynchronous is no fault then.
TEST(Transport, NoSetSupportWritesNothing) {
  Transport t;
  t.info = 0x09;  // GET, AutoUpdate
  TerminalDevice device(t);
  TerminalRun run(device, MediaInput(0x01, {0x21}), MediaTransportTest::Transport);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{});
  EXPECT_EQ(device.writes.size(), 1u);
}

// The packets of the watched writes are reported, never judged: only the
// writes' results fail the test.
TEST(Transport, PacketLinesOfTheWatchedWrites) {
  struct Case {
    const char* name;
    Transport device;
    std::vector<uint32_t> tags;
    std::vector<std::pair<TEST_STATUS, const char*>> lines;
  };
  Transport wrongValue = Taking({0x18, 0x40});
  wrongValue.wrongValue = true;
  Transport takesReserved = Taking({0x18, 0x40, 0x1B, 0x44});
  const std::vector<Case> cases = {
      {"Good", Taking({0x18, 0x40}), {},
       {{TEST_STATUS_INFO, "The control sends Interrupts when we set the CUR value."},
        {TEST_STATUS_INFO, "The request Succeeded with a valid Transport Mode."},
        {TEST_STATUS_INFO, "Video Control the value was valid."},
        {TEST_STATUS_INFO, "We issued a STOP to be sure the device is in a right mode before next Tests."},
        {TEST_STATUS_INFO, "Video Control the value was invalid."},
        {TEST_STATUS_INFO, "Video Control the value was reserved."},
        {TEST_STATUS_INFO, "Video Control the value was invalid for SET_request."},
        {TEST_STATUS_INFO, "Video Control the value was invalid for SET request."}}},
      {"WrongValue", wrongValue, {},
       {{TEST_STATUS_INFO, "The control sends Interrupts when we set the CUR value."},
        {TEST_STATUS_INFO, "The Transport Control sent a Control Change Interrupt but the value has not been updated\n"}}},
      // the playback range's line ends in a line feed, the others in a full stop
      {"TakesReserved", takesReserved, {1026, 1027},
       {{TEST_STATUS_ERROR, "The control sent Interrupt when we set an invalid value and the value has been updated\n"},
        {TEST_STATUS_ERROR, "The control sent Interrupt when we set an invalid value and the value has been updated."},
        {TEST_STATUS_ERROR, "SET_CUR Succeeded with a reserved Playback Mode (GET_CUR Reported Bogus value)."},
        {TEST_STATUS_ERROR, "SET_CUR Succeeded with a reserved Rewind Mode (GET_CUR Reported Bogus value)."}}}};
  for (const Case& c : cases) {
    TerminalDevice device(c.device);
    TerminalRun run(device, MediaInput(0x01, {0x21}), MediaTransportTest::Transport);
    EXPECT_EQ(run.Tags(), c.tags) << c.name;
    for (const auto& [status, line] : c.lines) EXPECT_TRUE(run.fake.Has(status, line)) << c.name << ": " << line;
  }
}

// A watched write's status buffer is cleared before it: a packet cut short
// never shows the bytes of an earlier write's packet as its own.
TEST(Transport, AShortPacketIsNeverCompletedByAnEarlierOne) {
  // Stop alone, read as the current mode: the write-back's packet carries
  // 40h; the walk's write of 40h is answered without its bValue.
  Transport cutAfterTheWriteBack = Taking({0x40});
  cutAfterTheWriteBack.packetBytes = [](uint8_t, size_t write) -> size_t { return write < 2 ? 6 : 5; };
  TerminalDevice device(cutAfterTheWriteBack);
  TerminalRun run(device, MediaInput(0x01, {0x20}), MediaTransportTest::Transport);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO,
                           "The Transport Control sent a Control Change Interrupt but the value has not been updated\n"));
  EXPECT_FALSE(run.fake.Has(TEST_STATUS_INFO, "The request Succeeded with a valid Transport Mode."));
}

// The write-back's status buffer, shared by the function's terminals, is
// cleared before it: the second terminal's packet, cut after bOriginator,
// is not completed by the first terminal's last one.
TEST(Transport, TheWriteBackIsNotJudgedOnAnotherTerminalsPacket) {
  Transport secondCut = Taking({0x18, 0x40});
  secondCut.packetBytes = [](uint8_t terminal, size_t) -> size_t { return terminal == kTerminal ? 6 : 2; };
  TerminalDevice device(secondCut);
  Bytes second = MediaInput(0x01, {0x21});
  second[3] = kTerminal + 1;
  TerminalRun run(device, Concat({MediaInput(0x01, {0x21}), second}), MediaTransportTest::Transport);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "The control sends Interrupts when we set the CUR value."));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "The control does not send Interrupts when we set the CUR value\n"));
}

// bmTransportModes bytes past bTransportModeSize are no mode bytes, even inside the descriptor.
TEST(Transport, BytesPastTheModeSizeAreNotRead) {
  TerminalDevice device(Taking({0x40}));
  Bytes terminal = MediaInput(0x01, {0x20, 0xFF});
  terminal[10] = 1;  // bTransportModeSize 1: the descriptor's last byte follows the mode bytes
  TerminalRun run(device, terminal, MediaTransportTest::Transport);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{});
  EXPECT_EQ(WritesAfterWriteBack(device), Then({0x18, 0x19, 0x42, 0x41, 0x43, 0x40, 0x40, 0x60, 0x00}));
}

// A synchronous Transport is written and read back: the same walk, no packet.
TEST(Transport, SynchronousControlReadsBackEachWrite) {
  Transport t = Taking({0x18, 0x40, 0x19});
  t.info = 0x03;
  TerminalDevice device(t);
  TerminalRun run(device, MediaInput(0x01, {0x21}), MediaTransportTest::Transport);
  EXPECT_EQ(run.Tags(), (std::vector<uint32_t>{1034, 1033, 1035}));
  EXPECT_EQ(WritesAfterWriteBack(device), Then({0x18, 0x40, 0x19, 0x42, 0x41, 0x43, 0x40, 0x40, 0x60, 0x00}));
  for (const char* packetLine : {"The control sends Interrupts when we set the CUR value.",
                                 "The request Succeeded with a valid Transport Mode.",
                                 "The Transport Control sent a Control Change Interrupt but the value has not been "
                                 "updated\n"})
    EXPECT_EQ(run.fake.Find(packetLine), nullptr) << packetLine;
}

TEST(Transport, CapabilityFlagsOfTheControl) {
  struct Case {
    uint8_t info;
    std::vector<uint32_t> tags;
  };
  for (const Case& c : {Case{0x13, {1034}}, Case{0x0B, {1033}}, Case{0x03, {1034, 1033}}}) {
    Transport t;
    t.info = c.info;
    TerminalDevice device(t);
    TerminalRun run(device, MediaInput(0x01, {0x21}), MediaTransportTest::Transport);
    EXPECT_EQ(run.Tags(), c.tags) << int(c.info);
  }
}

TEST(MediaInformation, BothBytesJudged) {
  struct Case {
    Bytes value;
    std::vector<uint32_t> tags;
  };
  for (const Case& c : {Case{{0x10, 0x01}, {}}, Case{{0x03, 0x00}, {1043}}, Case{{0x01, 0x02}, {1044}},
                        Case{{0x03, 0x02}, {1043, 1044}}}) {
    Transport t;
    t.mediaInformation = c.value;
    TerminalDevice device(t);
    TerminalRun run(device, MediaInput(0x04, {0x20}), MediaTransportTest::MediaInformation);
    EXPECT_EQ(run.Tags(), c.tags);
    EXPECT_TRUE(device.writes.empty()) << "Media Information is read only";
  }
}

// A terminal that does not list the control must not answer it: the
// control's own line for another Request Error Code.
TEST(MediaInformation, UnlistedControlThatAnswersOrMisreports) {
  TerminalDevice device(Transport{});
  TerminalRun run(device, MediaInput(0x01, {0x20}), MediaTransportTest::MediaInformation);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{794});
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR,
                           "The Medua Information Control should not be supported, not listed in bmControls\n"));
}

}  // namespace media_transport_test
