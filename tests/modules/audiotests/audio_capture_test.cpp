// TD 4.37: the SIP framing check on captured packets (byte fixtures, with
// the module's checked-SIP count reset before each case), the walk over the
// settings with endpoints against a scripted endpoint, and the same walk
// streaming from the simulated UAC 3.0 device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <audiotests/audio_capture.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace {

// Bit 31 is set, so the value is negative as a RETURN_CODE. The IN branch of
// ScriptedEndpoint::Transfer tests for that sign, and the expected log lines print the code as
// 0x80004008.
constexpr RETURN_CODE kStallCode = static_cast<RETURN_CODE>(0x80004008u);
// Also negative. ScriptedEndpoint::Transfer returns it once inPacketsDelivered has run out, and
// ModelEndpoint returns it for a reply that is neither Ack nor Stall.
constexpr RETURN_CODE kTimeout = static_cast<RETURN_CODE>(0x80004000u);

// Keeps logging order and duplicates and drops the status, so comparisons against the result fix
// how often and in which order rows were logged.
std::vector<uint32_t> RowNumbers(const RecordingLog& log) {
  std::vector<uint32_t> rows;
  for (const Row& r : log.rows) rows.push_back(r.row);
  return rows;
}

// ---- the SIP check ----

struct SipCase {
  // Becomes the test name through the suite's name generator, so it must be unique within the
  // suite and hold only characters gtest accepts in a name.
  const char* name;
  Bytes packet;
  // Expected row numbers in logging order. Empty means the check passes and must return 0.
  std::vector<uint32_t> rows;
  bool errorLine = false;  // "no header is shown in SIP descriptor but it is present."
};

// The count outlives a single check and decides whether row 1049 is logged. Without the reset a
// case would depend on which tests ran before it.
class SipCheckTest : public testing::TestWithParam<SipCase> {
 protected:
  void SetUp() override { uac3::ResetCheckedSipCountForTesting(); }
};

// Each case checks one packet as the first since the reset. SumPassesHeaderLength, for example,
// has wHeaderLength 6 and two SubHeaders of 4 bytes: 4 + 4 = 8 passes 6, so row 1024 is expected.
TEST_P(SipCheckTest, LogsTheRowsOfItsFraming) {
  const SipCase& c = GetParam();
  RecordingLog log;
  const RETURN_CODE rc = uac3::CheckSipDescriptor(log, c.packet);
  EXPECT_EQ(RowNumbers(log), c.rows);
  for (const Row& r : log.rows) EXPECT_EQ(r.status, TEST_STATUS_FAIL);
  // The return value follows the rows alone. HeaderNotFlagged logs the error line but no row, and
  // so still expects 0.
  EXPECT_EQ(rc, c.rows.empty() ? 0 : static_cast<RETURN_CODE>(0x80000000u));
  const LineSeen* line = log.Find("no header is shown in SIP descriptor but it is present.");
  EXPECT_EQ(line != nullptr, c.errorLine) << testing::PrintToString(log.Texts());
  if (line != nullptr) {
    EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  }
  // The error line must be the sole text line, so an unexpected extra message fails the case too.
  EXPECT_EQ(log.lines.size(), c.errorLine ? 1u : 0u) << testing::PrintToString(log.Texts());
  // Exactly one packet was checked since SetUp, including cases such as EmptyPacket that hold no
  // bytes.
  EXPECT_EQ(uac3::CheckedSipCount(), 1u);
}

//        flags       wHeaderLength  SubHeaders {length, byte 1, bOffset, bReserved}
INSTANTIATE_TEST_SUITE_P(
    Framing, SipCheckTest,
    testing::Values(
        SipCase{"TwoSubHeaders", {0x01, 0x00, 0x08, 0x00, 4, 0, 3, 0, 4, 0, 3, 0}, {}},
        SipCase{"OneSubHeaderThenAudio", {0x01, 0x00, 0x04, 0x00, 4, 0, 0, 0, 0x55, 0x66}, {}},
        // Audio that would read as a bad SubHeader is not one.
        SipCase{"AudioAfterTheHeaderIsNotRead", {0x01, 0x00, 0x04, 0x00, 4, 0, 0, 0, 4, 2, 16, 1}, {}},
        SipCase{"OneByteSubHeader", {0x01, 0x00, 0x01, 0x00, 1, 0, 0, 0}, {}},
        SipCase{"FlagsZero", {0x00, 0x00, 0x00, 0x00, 0x12, 0x34}, {1028, 1020}},
        SipCase{"EmptyPacket", {}, {1028, 1020}},
        // A flags word cut short reads as 0.
        SipCase{"OneByte", {0x01}, {1028, 1020}},
        SipCase{"FlagsHighestDefined", {0x07, 0x00, 0x04, 0x00, 4, 0, 0, 0}, {}},
        SipCase{"FlagsReservedBit3", {0x09, 0x00, 0x04, 0x00, 4, 0, 0, 0}, {1023, 1020}},
        SipCase{"FlagsReservedBit3Alone", {0x08, 0x00, 0x04, 0x00, 4, 0, 0, 0}, {1023, 1020}, true},
        SipCase{"FlagsReservedBit15", {0x01, 0x80, 0x04, 0x00, 4, 0, 0, 0}, {1023, 1020}},
        SipCase{"ReservedAndNoHeaderLength", {0x09, 0x00, 0x00, 0x00}, {1023, 1020, 1022, 1020}},
        SipCase{"HeaderFlaggedButEmpty", {0x01, 0x00, 0x00, 0x00, 4, 0, 0, 0}, {1022, 1020}},
        SipCase{"HeaderNotFlagged", {0x02, 0x00, 0x04, 0x00, 4, 0, 0, 0}, {}, true},
        SipCase{"Byte1Is1", {0x01, 0x00, 0x04, 0x00, 4, 1, 0, 0}, {}},
        SipCase{"Byte1Is2", {0x01, 0x00, 0x04, 0x00, 4, 2, 0, 0}, {1027, 1025}},
        SipCase{"OffsetIs15", {0x01, 0x00, 0x04, 0x00, 4, 0, 15, 0}, {}},
        SipCase{"OffsetIs16", {0x01, 0x00, 0x04, 0x00, 4, 0, 16, 0}, {1047}},
        SipCase{"ReservedByte", {0x01, 0x00, 0x04, 0x00, 4, 0, 0, 1}, {1048}},
        SipCase{"EveryFieldWrongInTheSecond", {0x01, 0x00, 0x08, 0x00, 4, 0, 0, 0, 4, 7, 0x20, 9}, {1027, 1025, 1047, 1048}},
        // The lengths summed pass wHeaderLength.
        SipCase{"SumPassesHeaderLength", {0x01, 0x00, 0x06, 0x00, 4, 0, 0, 0, 4, 0, 0, 0}, {1024}},
        // A SubHeader of length 0 ends the walk.
        SipCase{"ZeroLengthSubHeader", {0x01, 0x00, 0x08, 0x00, 4, 0, 0, 0, 0, 0, 16, 0}, {1024}},
        // One running past the bytes captured ends it unread.
        SipCase{"SubHeaderPastTheBytes", {0x01, 0x00, 0x08, 0x00, 8, 0, 16, 1, 0, 0}, {1024}},
        SipCase{"HeaderLengthPastTheBytes", {0x01, 0x00, 0xFF, 0xFF, 4, 0, 0, 0}, {1024}},
        SipCase{"SubHeaderCutInsideItsFields", {0x01, 0x00, 0x04, 0x00, 4, 0}, {1024}}),
    [](const testing::TestParamInfo<SipCase>& info) { return info.param.name; });

// The same packet is checked twice with fresh logs, so the count kept between the calls is the one
// thing that differs.
TEST(SipCheckCountTest, APacketWithoutHeaderIsSparedOnlyAsTheFirstSinceTheModuleWasLoaded) {
  uac3::ResetCheckedSipCountForTesting();
  // The flags word is 0x0002, nonzero but with bit 0 clear, and wHeaderLength is 0. That avoids
  // rows 1028 and 1022 and leaves 1049 as the single possible outcome.
  const Bytes noHeader = {0x02, 0x00, 0x00, 0x00, 0x11, 0x22};
  RecordingLog first;
  EXPECT_EQ(uac3::CheckSipDescriptor(first, noHeader), 0);
  EXPECT_TRUE(first.rows.empty());
  RecordingLog second;
  EXPECT_EQ(uac3::CheckSipDescriptor(second, noHeader), static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_EQ(RowNumbers(second), (std::vector<uint32_t>{1049}));
  EXPECT_EQ(uac3::CheckedSipCount(), 2u);
}

// Mixes a good packet, an empty one and one with a reserved flag, to show that the count does not
// depend on the result.
TEST(SipCheckCountTest, EveryCheckedPacketCountsWhateverItLogged) {
  uac3::ResetCheckedSipCountForTesting();
  RecordingLog log;
  (void)uac3::CheckSipDescriptor(log, Bytes{0x01, 0x00, 0x04, 0x00, 4, 0, 0, 0});
  (void)uac3::CheckSipDescriptor(log, Bytes{});
  (void)uac3::CheckSipDescriptor(log, Bytes{0x08, 0x00});
  // The count must be 3 before the next check, because the 1049 expected below depends on packets
  // having been checked already.
  EXPECT_EQ(uac3::CheckedSipCount(), 3u);
  // After earlier packets a zero flags word logs 1049 as well.
  RecordingLog zero;
  (void)uac3::CheckSipDescriptor(zero, Bytes{0, 0, 0, 0});
  EXPECT_EQ(RowNumbers(zero), (std::vector<uint32_t>{1028, 1020, 1049}));
}

// ---- the walk, against a scripted endpoint ----

// What the test did, in order: "select 1/1", "new 81", "configure 81 16",
// "interval 4", "commit", "open", "transfer 16 4", "free".
struct Script {
  // Shared by the service callbacks and each endpoint they create, so the order of calls across
  // all of them can be compared as one list.
  std::vector<std::string> events;
  RETURN_CODE setInterface = 0;
  RETURN_CODE interval = 0;
  RETURN_CODE commit = 0;
  RETURN_CODE open = 0;
  // Matters only when negative: it is then returned for each IN transfer. With zero or a positive
  // value the transfer succeeds and returns the buffer size instead.
  RETURN_CODE inTransfer = 0;
  RETURN_CODE outTransfer = 0;
  Bytes packet = {0x01, 0x00, 0x04, 0x00, 4, 0, 0, 0};  // what an IN transfer that succeeds delivers
  // Counted down by each successful IN transfer; at 0 further ones return kTimeout. The default is
  // far above the ten a run makes.
  int inPacketsDelivered = 1000;                         // how many IN transfers succeed
  std::vector<Bytes> sent;                               // what OUT transfers sent
};

// Gives at least two uppercase digits, so 2 becomes "02" and 0x81 becomes "81". Eight digits and
// the terminator fit easily in the 16 bytes.
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X", v);
  return text;
}

// Records each call in the Script and answers with the result set there. It holds the Script by
// reference, so the Script must outlive the endpoint.
class ScriptedEndpoint final : public uac3::CaptureEndpoint {
 public:
  ScriptedEndpoint(Script& script, uint8_t address) : m_script(script) {
    // Logs the address as given at creation, which may differ from the one passed to Configure;
    // TheEndpointAddressTakesItsDirectionFromThePhase relies on seeing both.
    m_script.events.push_back("new " + Hex(address));
  }
  // Makes the release of the endpoint visible, so the event lists also prove that it is freed
  // after a failed step and before the next phase selects its setting.
  ~ScriptedEndpoint() override { m_script.events.push_back("free"); }
  void Configure(uint8_t address, uint16_t maxPacketSize) override {
    // Transfer takes its direction from this address, not from the one given at creation. Until
    // Configure is called it is 0, which counts as OUT.
    m_address = address;
    m_script.events.push_back("configure " + Hex(address) + " " + std::to_string(maxPacketSize));
  }
  RETURN_CODE SetBInterval(uint8_t bInterval) override {
    m_script.events.push_back("interval " + std::to_string(bInterval));
    return m_script.interval;
  }
  RETURN_CODE CommitChanges() override {
    m_script.events.push_back("commit");
    return m_script.commit;
  }
  RETURN_CODE Open() override {
    m_script.events.push_back("open");
    return m_script.open;
  }
  RETURN_CODE Transfer(std::span<uint8_t> buffer, uint32_t timeout) override {
    m_script.events.push_back("transfer " + std::to_string(buffer.size()) + " " + std::to_string(timeout));
    // Bit 7 of a USB endpoint address is the direction: clear means OUT, so the buffer is data
    // from the host and is kept for the tests to inspect.
    if ((m_address & 0x80) == 0) {
      // The bytes are copied, since the caller's buffer need not live on after the call. They are
      // recorded even when outTransfer is a failure.
      m_script.sent.emplace_back(buffer.begin(), buffer.end());
      return m_script.outTransfer;
    }
    // Returns before touching the buffer, so a failed transfer leaves the earlier contents in
    // place. The tests on stale buffers depend on this. A scripted error takes precedence over the
    // timeout.
    if (m_script.inTransfer < 0 || m_script.inPacketsDelivered <= 0) return m_script.inTransfer < 0 ? m_script.inTransfer : kTimeout;
    --m_script.inPacketsDelivered;
    // Copies no more than either side holds. With the default 8-byte packet and a 16-byte buffer,
    // bytes 8 to 15 keep what they held.
    std::copy_n(m_script.packet.begin(), std::min(buffer.size(), m_script.packet.size()), buffer.begin());
    // Reports a full buffer even if the scripted packet was shorter: 16 for the 8-byte packet
    // above.
    return static_cast<RETURN_CODE>(buffer.size());
  }

 private:
  Script& m_script;
  uint8_t m_address = 0;
};

// Both callbacks capture the Script by reference, so it must outlive the returned services and any
// endpoint made through them.
uac3::CaptureServices Scripted(Script& script) {
  uac3::CaptureServices s;
  s.setInterface = [&script](uint8_t number, uint8_t alternate) {
    script.events.push_back("select " + std::to_string(number) + "/" + std::to_string(alternate));
    return script.setInterface;
  };
  s.newEndpoint = [&script](uint8_t address) { return std::make_unique<ScriptedEndpoint>(script, address); };
  return s;
}

//            bLength type number alternate endpoints class subclass protocol iInterface
Bytes Setting(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t subclass = 0x02, uint8_t cls = 0x01) {
  // With the default class 0x01 and subclass 0x02 this is an AudioStreaming setting; protocol 0x30
  // marks UAC 3.0. The endpoint count is taken as given, so a test can make it disagree with the
  // descriptors that follow.
  return {0x09, 0x04, number, alternate, endpoints, cls, subclass, 0x30, 0x00};
}

// A class-specific AS interface descriptor with its bmAuxProtocols and
// bControlSize.
Bytes AsGeneral(uint16_t aux, uint8_t controlSize) {
  // The length byte 0x17 covers 23 bytes: 20 fixed ones, then bmAuxProtocols low byte first at
  // offsets 20 and 21, and bControlSize at 22. Adding a byte means changing the length as well.
  return {0x17, 0x24, 0x01, 0x07, 0, 0, 0, 0, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x10,
          static_cast<uint8_t>(aux & 0xFF), static_cast<uint8_t>(aux >> 8), controlSize};
}
// Keeps the two fields consistent: a control size of 4 with protocols, 0 without. Tests that need
// them to disagree call the other overload.
Bytes AsGeneral(uint16_t aux) { return AsGeneral(aux, aux != 0 ? 4 : 0); }

Bytes Endpoint(uint8_t address, uint16_t maxPacketSize, uint8_t bInterval) {
  // Attributes 0x0D mean an isochronous, synchronous data endpoint. The packet size goes in low
  // byte first: 0x1400 becomes 00 14.
  return {0x07, 0x05, address, 0x0D, static_cast<uint8_t>(maxPacketSize & 0xFF), static_cast<uint8_t>(maxPacketSize >> 8),
          bInterval};
}

// Puts a configuration descriptor in front of the parts. Its interface count stays at 3 whatever
// the parts contain.
Bytes Set(std::initializer_list<Bytes> parts) {
  Bytes set = {0x09, 0x02, 0x00, 0x00, 0x03, 0x01, 0x00, 0x80, 0x32};
  for (const Bytes& p : parts) set.insert(set.end(), p.begin(), p.end());
  // The total length can be filled in only after the parts are appended. A 9-byte setting and a
  // 23-byte AsGeneral give 9 + 9 + 23 = 41, stored as 29 00.
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// AudioControl 0; AudioStreaming 1: setting 1 IN without auxiliary
// protocols, setting 2 IN with them (81h, 16 bytes, bInterval 4);
// AudioStreaming 2: setting 1 OUT (02h, 8 bytes, bInterval 1).
Bytes GoodSet() {
  // Setting 1/1 comes before 1/2 and has the same endpoint, so a walk that ignored bmAuxProtocols
  // would select 1/1 and fail the event comparison.
  return Set({Setting(0, 0, 0, 0x01), Uac3Header(), Setting(1, 0, 0), Setting(1, 1, 1), AsGeneral(0),
              Endpoint(0x81, 16, 4), Setting(1, 2, 1), AsGeneral(0x0001), Endpoint(0x81, 16, 4), Setting(2, 0, 0),
              Setting(2, 1, 1), AsGeneral(0), Endpoint(0x02, 8, 1)});
}

// Builds the events expected of a complete IN phase: one set-up, ten transfers on the same
// endpoint, then its release.
std::vector<std::string> Capture(const std::string& select, const std::string& address, int maxPacket, int interval) {
  std::vector<std::string> e = {"select " + select, "new " + address,
                                "configure " + address + " " + std::to_string(maxPacket),
                                "interval " + std::to_string(interval), "commit", "open"};
  // The second number is the timeout passed to Transfer, expected to equal bInterval: "transfer 16
  // 4" for 81h in GoodSet.
  for (int i = 0; i < 10; ++i) e.push_back("transfer " + std::to_string(maxPacket) + " " + std::to_string(interval));
  e.push_back("free");
  return e;
}

// The OUT counterpart of Capture: the same set-up steps, but a single transfer before the endpoint
// is freed.
std::vector<std::string> Out(const std::string& select, const std::string& address, int maxPacket, int interval) {
  return {"select " + select,
          "new " + address,
          "configure " + address + " " + std::to_string(maxPacket),
          "interval " + std::to_string(interval),
          "commit",
          "open",
          "transfer " + std::to_string(maxPacket) + " " + std::to_string(interval),
          "free"};
}

// Takes the first list by value, so the result can be built in it without changing the caller's
// list.
std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AudioCaptureWalkTest : public testing::Test {
 protected:
  void SetUp() override { uac3::ResetCheckedSipCountForTesting(); }
  // The log and the script persist for the whole test, so a second Run adds to what the first
  // recorded unless the test clears it.
  void Run(const Bytes& set) { uac3::AudioCaptureTest(log, Scripted(script), set); }
  RecordingLog log;
  Script script;
};

TEST_F(AudioCaptureWalkTest, CapturesTenPacketsFromTheAuxiliarySettingThenSendsOneOutPacket) {
  Run(GoodSet());
  // The IN endpoint must be freed before the OUT setting is selected: "free" ends the first list
  // and "select 2/1" opens the second.
  EXPECT_EQ(script.events, Then(Capture("1/2", "81", 16, 4), Out("2/1", "02", 8, 1)));
  EXPECT_TRUE(log.rows.empty()) << testing::PrintToString(RowNumbers(log));
  EXPECT_TRUE(log.lines.empty()) << testing::PrintToString(log.Texts());
  // The ten IN packets are checked; the OUT packet does not add to the count.
  EXPECT_EQ(uac3::CheckedSipCount(), 10u);
  ASSERT_EQ(script.sent.size(), 1u);
  // The OUT payload is the endpoint's whole packet size, 8 bytes, each set to 0x01.
  EXPECT_EQ(script.sent.front(), Bytes(8, 0x01));
}

TEST_F(AudioCaptureWalkTest, EachPacketIsCheckedAsCaptured) {
  // bOffset is 16, one past the highest value accepted, so each of the ten packets should log 1047
  // once.
  script.packet = {0x01, 0x00, 0x04, 0x00, 4, 0, 16, 0};
  Run(GoodSet());
  EXPECT_EQ(RowNumbers(log), std::vector<uint32_t>(10, 1047));
}

TEST_F(AudioCaptureWalkTest, FailedTransfersLeaveTheBufferAsItWas) {
  // Zeros before any packet arrived: the first check is spared row 1049.
  script.inTransfer = kTimeout;
  Run(GoodSet());
  std::vector<uint32_t> rows = {1028, 1020};
  // The first check gives two rows and the other nine give three each, 2 + 9 * 3 = 29 in all. The
  // buffer is checked even though the transfer failed.
  for (int i = 1; i < 10; ++i) rows.insert(rows.end(), {1028, 1020, 1049});
  EXPECT_EQ(RowNumbers(log), rows);
}

TEST_F(AudioCaptureWalkTest, TheBufferIsNotClearedBetweenTransfers) {
  // One good packet arrives and nine transfers time out. The checks after them read the good bytes
  // again; a cleared buffer would log 1028 and 1020.
  script.inPacketsDelivered = 1;
  Run(GoodSet());
  EXPECT_TRUE(log.rows.empty()) << testing::PrintToString(RowNumbers(log));
}

TEST_F(AudioCaptureWalkTest, ARefusedOutPacketLogsRow1007) {
  script.outTransfer = kStallCode;
  Run(GoodSet());
  // The refused OUT packet must be the only thing that logs a row, as the ten captured packets are
  // well framed.
  EXPECT_EQ(log.rows, (std::vector<Row>{Uac3Row(1007)}));
}

TEST_F(AudioCaptureWalkTest, SettingsWithoutAuxiliaryProtocolsAreNotCapturedButCountAsIn) {
  // 81h is never captured, yet the sole line concerns the OUT endpoint. The IN warning is absent
  // because the setting was still counted.
  Run(Set({Setting(1, 0, 0), Setting(1, 1, 1), AsGeneral(0), Endpoint(0x81, 16, 4)}));
  EXPECT_EQ(script.events, std::vector<std::string>{});
  ASSERT_EQ(log.lines.size(), 1u) << testing::PrintToString(log.Texts());
  EXPECT_EQ(log.lines[0].text, "OUT Endpoint is not present.");
  EXPECT_EQ(log.lines[0].status, TEST_STATUS_INFO);
  EXPECT_EQ(log.lines[0].style, uac3::Style::NotFound);
}

TEST_F(AudioCaptureWalkTest, AConfigurationWithoutInEndpointsGetsAWarning) {
  // The setting declares an auxiliary protocol but its endpoint is OUT, so it neither counts as IN
  // nor gets captured.
  Run(Set({Setting(2, 0, 0), Setting(2, 1, 1), AsGeneral(0x0001), Endpoint(0x02, 8, 1)}));
  const LineSeen* warning = log.Find("IN Endpoint is not present.");
  ASSERT_NE(warning, nullptr) << testing::PrintToString(log.Texts());
  EXPECT_EQ(warning->status, TEST_STATUS_WARNING);
  EXPECT_EQ(warning->text, "IN Endpoint is not present.");
  // The OUT phase looks at neither the subclass nor the auxiliary protocols.
  EXPECT_EQ(script.events, Out("2/1", "02", 8, 1));
}

TEST_F(AudioCaptureWalkTest, OnlyTheFirstOutEndpointIsUsedWhateverItsInterface) {
  // Interface 3 has class 0xFF and subclass 0, so it is not audio, but its endpoint 05h comes
  // before 02h and is the one that gets the packet.
  Run(Set({Setting(3, 0, 0, 0x00, 0xFF), Setting(3, 1, 1, 0x00, 0xFF), Endpoint(0x05, 4, 1), Setting(2, 1, 1),
           AsGeneral(0), Endpoint(0x02, 8, 1)}));
  EXPECT_EQ(script.events, Out("3/1", "05", 4, 1));
}

TEST_F(AudioCaptureWalkTest, SettingZeroAndSettingsWithoutEndpointsAreLeftAlone) {
  // Setting 0 wrongly with an endpoint, and a setting that claims none
  // though one follows it.
  Run(Set({Setting(1, 0, 1), AsGeneral(0x0001), Endpoint(0x81, 16, 4), Setting(1, 1, 0), AsGeneral(0x0001),
           Endpoint(0x82, 16, 4), Setting(1, 2, 1), AsGeneral(0), Endpoint(0x03, 8, 2)}));
  EXPECT_EQ(script.events, Out("1/2", "03", 8, 2));
  EXPECT_NE(log.Find("IN Endpoint is not present."), nullptr);
}

TEST_F(AudioCaptureWalkTest, OnlyBmAuxProtocolsDeclaresAuxiliaryProtocols) {
  // A control channel size without protocols, and protocols without one.
  Run(Set({Setting(1, 1, 1), AsGeneral(0x0000, 4), Endpoint(0x81, 16, 4), Setting(1, 2, 1), AsGeneral(0x0001, 0),
           Endpoint(0x82, 8, 2)}));
  // Setting 1/1 has a control size of 4 but bmAuxProtocols 0 and is passed over; 1/2 has the
  // reverse and is captured.
  EXPECT_EQ(script.events, Capture("1/2", "82", 8, 2));
}

TEST_F(AudioCaptureWalkTest, TheOutPhasePassesSettingZeroAndSettingsWithoutEndpoints) {
  // 01h belongs to setting 0, and setting 2/1 claims no endpoints, so 2/2 with 02h is the first
  // usable one.
  Run(Set({Setting(2, 0, 1), Endpoint(0x01, 8, 1), Setting(2, 1, 0), AsGeneral(0), Setting(2, 2, 1), AsGeneral(0),
           Endpoint(0x02, 8, 1)}));
  EXPECT_EQ(script.events, Out("2/2", "02", 8, 1));
}

TEST_F(AudioCaptureWalkTest, BothPhasesWalkFromTheFirstDescriptorGiven) {
  // Sets without their configuration descriptor: the setting that opens
  // them is met like any other.
  Bytes in = Concat({Setting(1, 1, 1), AsGeneral(0x0001), Endpoint(0x81, 16, 4)});
  Run(in);
  EXPECT_EQ(script.events, Capture("1/1", "81", 16, 4));
  // The script is shared by both runs; without this the second comparison would still see the IN
  // events.
  script.events.clear();
  Run(Concat({Setting(2, 1, 1), AsGeneral(0), Endpoint(0x02, 8, 1)}));
  EXPECT_EQ(script.events, Out("2/1", "02", 8, 1));
}

TEST_F(AudioCaptureWalkTest, AnEndpointThatCannotBeCreatedEndsTheTest) {
  uac3::CaptureServices s = Scripted(script);
  // Replaces just the factory, so no "new" event is recorded and the selection that precedes it is
  // the last event.
  s.newEndpoint = [](uint8_t) { return std::unique_ptr<uac3::CaptureEndpoint>(); };
  uac3::AudioCaptureTest(log, s, GoodSet());
  // No event follows, so the OUT phase is not reached either.
  EXPECT_EQ(script.events, std::vector<std::string>{"select 1/2"});
  const LineSeen* line = log.Find("Unable to create endpoint 0x81.");
  ASSERT_NE(line, nullptr) << testing::PrintToString(log.Texts());
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
}

TEST_F(AudioCaptureWalkTest, AnOutEndpointOfTheAuxiliarySettingIsNotCaptured) {
  // The IN phase passes this setting although it declares a protocol, as 01h has bit 7 clear. The
  // OUT phase then uses it.
  Run(Set({Setting(1, 1, 1), AsGeneral(0x0001), Endpoint(0x01, 8, 1)}));
  EXPECT_EQ(script.events, Out("1/1", "01", 8, 1));
}

TEST_F(AudioCaptureWalkTest, TheEndpointAddressTakesItsDirectionFromThePhase) {
  // The endpoint number keeps bits 0 to 3; the phase sets bit 7.
  Run(Set({Setting(1, 1, 1), AsGeneral(0x0001), Endpoint(0xF1, 16, 4), Setting(2, 1, 1), AsGeneral(0),
           Endpoint(0x72, 8, 1)}));
  ASSERT_GE(script.events.size(), 3u);
  // The endpoint is created with the address as the descriptor gives it; the masked address first
  // appears in Configure.
  EXPECT_EQ(script.events[1], "new F1");
  EXPECT_EQ(script.events[2], "configure 81 16");
  // Counted from the end, the OUT phase closes with configure, interval, commit, open, transfer
  // and free, so its configure is the sixth from last.
  EXPECT_EQ(script.events[script.events.size() - 6], "configure 02 8");
}

TEST_F(AudioCaptureWalkTest, AWideEndpointGetsItsWholeSixteenBitPacketSize) {
  // 0x1400 is 5120 bytes and must not be cut to the low 11 bits. The protocol bit lies in the high
  // byte of bmAuxProtocols, so reading the low byte alone would miss the setting.
  Run(Set({Setting(1, 1, 1), AsGeneral(0x0100), Endpoint(0x81, 0x1400, 1)}));
  EXPECT_EQ(script.events, Capture("1/1", "81", 0x1400, 1));
}

struct EarlyEndCase {
  const char* name;
  // Points to the Script result that the case makes fail, so a single test body serves each set-up
  // step.
  RETURN_CODE Script::*failing;
  RETURN_CODE value;
  // Holds "free" at the end once an endpoint exists; the SetInterface case fails before one is
  // created and has none.
  std::vector<std::string> events;  // of the IN set-up, up to the end
  const char* line;
  TEST_STATUS status;
};

class AudioCaptureEarlyEndTest : public testing::TestWithParam<EarlyEndCase> {};

TEST_P(AudioCaptureEarlyEndTest, AFailedSetUpStepEndsTheTest) {
  const EarlyEndCase& c = GetParam();
  uac3::ResetCheckedSipCountForTesting();
  Script script;
  script.*c.failing = c.value;
  RecordingLog log;
  uac3::AudioCaptureTest(log, Scripted(script), GoodSet());
  // Comparing the whole list also shows that no OUT phase follows, although GoodSet has an OUT
  // endpoint.
  EXPECT_EQ(script.events, c.events);
  const LineSeen* line = log.Find(c.line);
  ASSERT_NE(line, nullptr) << testing::PrintToString(log.Texts());
  EXPECT_EQ(line->status, c.status);
  // Set-up ended before any transfer, so no packet may have been checked.
  EXPECT_EQ(uac3::CheckedSipCount(), 0u);
}

// Each case stops one step later than the one before, apart from CommitPositive. That one shows
// that CommitChanges must return exactly 0: a result of 1 ends the test as well.
INSTANTIATE_TEST_SUITE_P(
    Steps, AudioCaptureEarlyEndTest,
    testing::Values(
        EarlyEndCase{"SetInterface", &Script::setInterface, kStallCode, {"select 1/2"},
                     "SetInterface failed for interface 1, alternate setting 2. (Status = 0x80004008)",
                     TEST_STATUS_ERROR},
        EarlyEndCase{"Interval", &Script::interval, static_cast<RETURN_CODE>(0x80000000u),
                     {"select 1/2", "new 81", "configure 81 16", "interval 4", "free"},
                     "Unable to set interval for endpoint.", TEST_STATUS_ABORT},
        EarlyEndCase{"CommitFails", &Script::commit, kStallCode,
                     {"select 1/2", "new 81", "configure 81 16", "interval 4", "commit", "free"},
                     "CommitChanges failed for endpoint 0x81. (Status = 0x80004008)", TEST_STATUS_ABORT},
        EarlyEndCase{"CommitPositive", &Script::commit, 1,
                     {"select 1/2", "new 81", "configure 81 16", "interval 4", "commit", "free"},
                     "CommitChanges failed for endpoint 0x81. (Status = 0x00000001)", TEST_STATUS_ABORT},
        EarlyEndCase{"Open", &Script::open, static_cast<RETURN_CODE>(0x80000000u),
                     {"select 1/2", "new 81", "configure 81 16", "interval 4", "commit", "open", "free"},
                     "Unable to open endpoint 0x81. (Status = 0x80000000)", TEST_STATUS_ABORT}),
    [](const testing::TestParamInfo<EarlyEndCase>& info) { return info.param.name; });

TEST(AudioCaptureSetInterfaceTest, AFailedSelectionAlsoLogsUsb2AssertionZero) {
  Script script;
  script.setInterface = kStallCode;
  RecordingLog log;
  uac3::AudioCaptureTest(log, Scripted(script), GoodSet());
  // The row comes in addition to the error line that the SetInterface case above expects.
  EXPECT_EQ(log.rows, (std::vector<Row>{Usb2Row(0, TEST_STATUS_FAIL)}));
}

TEST(AudioCaptureSetInterfaceTest, APositiveSelectionResultIsSuccess) {
  uac3::ResetCheckedSipCountForTesting();
  Script script;
  // Unlike CommitChanges, where 1 is a failure, the selection accepts 1 and the run goes on to its
  // ten packets.
  script.setInterface = 1;
  RecordingLog log;
  uac3::AudioCaptureTest(log, Scripted(script), GoodSet());
  EXPECT_EQ(uac3::CheckedSipCount(), 10u);
  EXPECT_TRUE(log.rows.empty());
}

struct MissingCase {
  const char* name;
  Bytes set;
  const char* line;
  // Empty in the cases below, since each ends before a setting is selected.
  std::vector<std::string> events;
};

class AudioCaptureMissingTest : public testing::TestWithParam<MissingCase> {};

TEST_P(AudioCaptureMissingTest, EndsWithItsAbortLine) {
  const MissingCase& c = GetParam();
  Script script;
  RecordingLog log;
  uac3::AudioCaptureTest(log, Scripted(script), c.set);
  // Exactly one line is allowed, so the abort must not be followed by the "not present" lines for
  // IN or OUT.
  ASSERT_EQ(log.lines.size(), 1u) << testing::PrintToString(log.Texts());
  EXPECT_EQ(log.lines[0].text, c.line);
  EXPECT_EQ(log.lines[0].status, TEST_STATUS_ABORT);
  EXPECT_EQ(script.events, c.events);
}

// In the last case 2/1 has a usable OUT endpoint, but the IN phase reaches 3/1, finds no endpoint
// after it and aborts before the OUT phase could use 02h.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, AudioCaptureMissingTest,
    testing::Values(MissingCase{"NoInterface", Set({Uac3Header()}), "Interface Descriptor not found.", {}},
                    MissingCase{"NoEndpointInTheInPhase", Set({Setting(1, 1, 1), AsGeneral(0x0001)}),
                                "Endpoint Descriptor is not present.", {}},
                    // The IN phase meets every setting with endpoints first,
                    // before anything is selected.
                    MissingCase{"NoEndpointAfterALaterSetting",
                                Set({Setting(2, 1, 1), AsGeneral(0), Endpoint(0x02, 8, 1), Setting(3, 1, 1)}),
                                "Endpoint Descriptor is not present.", {}}),
    [](const testing::TestParamInfo<MissingCase>& info) { return info.param.name; });

TEST(AudioCaptureMissingTest, AnEndpointOfALaterSettingIsTakenAsTheFirstAfterIt) {
  // The search for a setting's endpoint runs on past the next interface
  // descriptor.
  Script script;
  RecordingLog log;
  uac3::AudioCaptureTest(log, Scripted(script), Set({Setting(2, 1, 1), Setting(2, 2, 1), AsGeneral(0), Endpoint(0x02, 8, 1)}));
  // Setting 2/1 is selected although 02h stands after the descriptor of 2/2.
  EXPECT_EQ(script.events, Out("2/1", "02", 8, 1));
}

// ---- streaming from the simulated device ----

// The capture services of a configured simulated device: SET_INTERFACE
// through its default pipe, transfers straight to its endpoints.
class ModelEndpoint final : public uac3::CaptureEndpoint {
 public:
  // Keeps a reference to the model, which must outlive the endpoint.
  explicit ModelEndpoint(rigsim::DeviceModel& model) : m_model(model) {}
  void Configure(uint8_t address, uint16_t) override { m_address = address; }
  RETURN_CODE SetBInterval(uint8_t) override { return 0; }
  RETURN_CODE CommitChanges() override { return 0; }
  RETURN_CODE Open() override { return 0; }
  RETURN_CODE Transfer(std::span<uint8_t> buffer, uint32_t) override {
    const rigsim::DeviceReply reply = m_model.Transfer(m_address, buffer);
    // Success returns the number of bytes moved, zero or more, so callers can tell it from the
    // negative codes below.
    if (reply.kind == rigsim::DeviceReply::Kind::Ack) return static_cast<RETURN_CODE>(reply.length);
    return reply.kind == rigsim::DeviceReply::Kind::Stall ? kStallCode : kTimeout;
  }

 private:
  rigsim::DeviceModel& m_model;
  uint8_t m_address = 0;
};

// The callbacks hold the model by reference, so it must outlive the returned services.
uac3::CaptureServices ServedByModel(rigsim::Uac3Model& model) {
  uac3::CaptureServices s;
  s.setInterface = [&model](uint8_t number, uint8_t alternate) {
    std::span<uint8_t> none;
    // A standard SET_INTERFACE request: wValue carries the alternate setting and wIndex the
    // interface, so the two arguments go in swapped. There is no data stage, hence the empty span.
    const rigsim::DeviceReply reply = model.Control({0x01, 0x0B, alternate, number, 0}, none);
    return reply.kind == rigsim::DeviceReply::Kind::Ack ? RETURN_CODE{0} : kStallCode;
  };
  s.newEndpoint = [&model](uint8_t) { return std::make_unique<ModelEndpoint>(model); };
  return s;
}

struct StreamCase {
  const char* name;
  // Sets how the model frames its IN packets and whether it stalls the OUT endpoint.
  rigsim::Uac3Stream stream;
  std::vector<uint32_t> rows;
};

class AudioCaptureOnDeviceTest : public testing::TestWithParam<StreamCase> {};

TEST_P(AudioCaptureOnDeviceTest, TheDeviceFramesItsPacketsAsItsKnobsSay) {
  const StreamCase& c = GetParam();
  uac3::ResetCheckedSipCountForTesting();
  rigsim::Uac3Spec spec;
  spec.stream = c.stream;
  // The model and the test below are given the same descriptors, so the settings the walk selects
  // exist on the device.
  auto model = ConfiguredModel(GoodSet(), spec);
  RecordingLog log;
  uac3::AudioCaptureTest(log, ServedByModel(*model), GoodSet());
  EXPECT_EQ(RowNumbers(log), c.rows);
  EXPECT_EQ(uac3::CheckedSipCount(), 10u);
  // The model's own state confirms that both selections reached it: 1/2 for the capture and 2/1
  // for the OUT packet.
  EXPECT_EQ(model->AlternateSetting(1), 2);
  EXPECT_EQ(model->AlternateSetting(2), 1);
}

// Repeats the whole group in order: {1028, 1020} ten times gives 20 alternating numbers, as ten
// identical packets would log them.
std::vector<uint32_t> Repeated(std::initializer_list<uint32_t> rows, int times) {
  std::vector<uint32_t> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), rows);
  return all;
}

// OutStalls expects 1007 once because a single OUT packet is sent, while the faulty framings
// repeat for each of the ten IN packets.
INSTANTIATE_TEST_SUITE_P(
    Knobs, AudioCaptureOnDeviceTest,
    testing::Values(StreamCase{"Good", {}, {}},
                    StreamCase{"FlagsZero", {0x0000, 0, false}, Repeated({1028, 1020}, 10)},
                    StreamCase{"OffsetSixteen", {0x0001, 16, false}, Repeated({1047}, 10)},
                    StreamCase{"OutStalls", {0x0001, 0, true}, {1007}}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST(Uac3StreamingTest, OnlyTheSelectedSettingsEndpointsStream) {
  auto model = ConfiguredModel(GoodSet());
  // The fill value 0xEE differs from silence and from the framing bytes, so the comparisons below
  // show that the model really wrote them.
  Bytes packet(16, 0xEE);
  // Setting 0 is selected: endpoint 81h is not running.
  EXPECT_EQ(model->Transfer(0x81, packet).kind, rigsim::DeviceReply::Kind::Stall);
  std::span<uint8_t> none;
  // The third value is the alternate setting and the fourth the interface: this selects 1/1, and
  // the later request with 2, 1 selects 1/2.
  ASSERT_EQ(model->Control({0x01, 0x0B, 1, 1, 0}, none).kind, rigsim::DeviceReply::Kind::Ack);
  // Setting 1 declares no auxiliary protocol: a packet of silence.
  rigsim::DeviceReply reply = model->Transfer(0x81, packet);
  EXPECT_EQ(reply.kind, rigsim::DeviceReply::Kind::Ack);
  EXPECT_EQ(reply.length, 16u);
  EXPECT_EQ(packet, Bytes(16, 0x00));
  ASSERT_EQ(model->Control({0x01, 0x0B, 2, 1, 0}, none).kind, rigsim::DeviceReply::Kind::Ack);
  reply = model->Transfer(0x81, packet);
  EXPECT_EQ(reply.length, 16u);
  // The flags word 1 and wHeaderLength 4 are followed by one 4-byte SubHeader, 8 bytes of framing
  // in the 16-byte packet.
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 8), (Bytes{0x01, 0x00, 0x04, 0x00, 4, 0, 0, 0}));
  // No more than the endpoint carries, and a buffer too small for the
  // whole SIP framing gets what fits.
  Bytes large(40, 0xEE);
  // 40 bytes are asked for, but the endpoint's packet size of 16 limits the reply.
  EXPECT_EQ(model->Transfer(0x81, large).length, 16u);
  Bytes small(3, 0xEE);
  EXPECT_EQ(model->Transfer(0x81, small).length, 3u);
  EXPECT_EQ(small, (Bytes{0x01, 0x00, 0x04}));
  // The OUT endpoint belongs to interface 2, still at setting 0.
  Bytes out(8, 0x01);
  EXPECT_EQ(model->Transfer(0x02, out).kind, rigsim::DeviceReply::Kind::Stall);
}

TEST(Uac3StreamingTest, AnOutDataEndpointTakesItsPacketsAndAFeedbackEndpointIsNoAudio) {
  // The last descriptor is written out because Endpoint fixes the attributes at 0x0D. Here 0x11
  // marks an isochronous feedback endpoint, 83h, with 4-byte packets.
  const Bytes set = Set({Setting(2, 0, 0), Setting(2, 1, 2), AsGeneral(0), Endpoint(0x02, 8, 1),
                         {0x07, 0x05, 0x83, 0x11, 0x04, 0x00, 0x04}});
  auto model = ConfiguredModel(set);
  std::span<uint8_t> none;
  // Selects alternate setting 1 of interface 2, so both endpoints belong to the active setting and
  // the stall below cannot come from a missing selection.
  ASSERT_EQ(model->Control({0x01, 0x0B, 1, 2, 0}, none).kind, rigsim::DeviceReply::Kind::Ack);
  Bytes out(8, 0x01);
  const rigsim::DeviceReply taken = model->Transfer(0x02, out);
  EXPECT_EQ(taken.kind, rigsim::DeviceReply::Kind::Ack);
  EXPECT_EQ(taken.length, 8u);
  Bytes feedback(4, 0xEE);
  // 83h is an IN endpoint of the selected setting, yet the model stalls it rather than answer with
  // audio or silence.
  EXPECT_EQ(model->Transfer(0x83, feedback).kind, rigsim::DeviceReply::Kind::Stall);
}

}  // namespace
}  // namespace uac3test
