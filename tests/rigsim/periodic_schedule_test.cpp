// The MUTTs' interval validation (vendor request 0x17) on its own, and the
// stack's periodic schedule as the MUTT and the bus trace see it: one TD of
// an interrupt or isochronous endpoint per 2^Interval microframes, posted
// TDs in consecutive intervals, and the controller fault that puts two TDs
// into one interval.
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>
#include <rigsim/interval_validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel_bench.h"

namespace rigsim {
namespace {

// Times handed to NoteOut and read from the bus trace are in microseconds, so a spacing in
// microframes is multiplied by this. Eight microframes make one full-speed frame of 1 ms.
constexpr uint64_t kMf = 125;  // us

// Decodes just the n bytes Read reports, as little-endian 16-bit words. The 0xEE fill makes a
// counter that was reported but not written stand out, and the i + 1 < n bound drops an odd last
// byte instead of reading past the reported data.
std::vector<uint16_t> Counters(const IntervalValidation& v, size_t bytes) {
  std::vector<uint8_t> raw(bytes, 0xEE);
  const uint32_t n = v.Read(raw);
  std::vector<uint16_t> out;
  for (uint32_t i = 0; i + 1 < n; i += 2) out.push_back(static_cast<uint16_t>(raw[i] | raw[i + 1] << 8));
  return out;
}

// Interrupt mode: the spacings of OUT transactions, in microframes, and the
// counter each one lands in.
struct SpacingCase {
  const char* name;
  // At full speed the counters step in frames, not microframes: counter n then stands for 8 * 2^n
  // microframes.
  bool fullSpeed;
  // Distance between neighbouring OUTs; 0 puts all four into the same microframe.
  uint64_t microframes;
  // Index of the one counter that may move. Index 16, the last, collects the spacings that match
  // no power of two in range.
  size_t counter;
};

class InterruptHistogram : public ::testing::TestWithParam<SpacingCase> {};

// A row passes only if its counter holds all the spacings and the other sixteen stay zero, so a
// spacing counted twice or in a neighbouring counter fails as well.
TEST_P(InterruptHistogram, EachSpacingLandsInItsCounter) {
  const SpacingCase& c = GetParam();
  IntervalValidation v;
  v.Arm(IntervalValidation::kInterruptMode, c.fullSpeed);
  // Four OUTs have three spacings between them, hence the 3 expected below. The first argument is
  // the transfer type, 3 for interrupt and 1 for isochronous.
  for (uint64_t k = 0; k < 4; ++k) v.NoteOut(3, 1000 + k * c.microframes * kMf);
  // 34 bytes are the full set: sixteen interval counters and the one for misfits, two bytes each.
  const std::vector<uint16_t> counters = Counters(v, 34);
  ASSERT_EQ(counters.size(), 17u);
  for (size_t k = 0; k < counters.size(); ++k) EXPECT_EQ(counters[k], k == c.counter ? 3 : 0) << "counter " << k;
}

// The expected counter is the base-2 logarithm of the spacing. At high speed 8 microframes give
// counter 3 and 32768 give 15, while 65536 would need a sixteenth power and goes to the misfits.
// At full speed 32 microframes are 4 frames, so counter 2; 12 microframes are one and a half
// frames and fit none.
INSTANTIATE_TEST_SUITE_P(Rows, InterruptHistogram,
                         ::testing::Values(SpacingCase{"HighOneMicroframe", false, 1, 0},
                                           SpacingCase{"HighEight", false, 8, 3},
                                           SpacingCase{"HighLongest", false, 32768, 15},
                                           SpacingCase{"HighBeyondTheLongest", false, 65536, 16},
                                           SpacingCase{"HighThreeFitsNone", false, 3, 16},
                                           SpacingCase{"HighSameMicroframeFitsNone", false, 0, 16},
                                           SpacingCase{"FullOneFrame", true, 8, 0},
                                           SpacingCase{"FullIntervalFiveIsCounterTwo", true, 32, 2},
                                           SpacingCase{"FullThirtyTwoFrames", true, 256, 5},
                                           SpacingCase{"FullHalfAFrameFitsNone", true, 4, 16},
                                           SpacingCase{"FullTwelveMicroframesFitsNone", true, 12, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

struct IsochCase {
  const char* name;
  size_t transfers;
  // How many of the three spacings read one too low, taken from the last one backwards: 1 turns 8,
  // 8, 8 into 8, 8, 7 and 2 turns it into 8, 7, 7.
  uint8_t shortCounters;
  // Three spacings in microframes, then a fourth word that reads 0xFFFF in all the rows, whatever
  // was measured.
  std::vector<uint16_t> expected;
};

class IsochCounters : public ::testing::TestWithParam<IsochCase> {};

// Transfers 8 microframes apart.
TEST_P(IsochCounters, TheSpacingsOfTheFirstFourTransfers) {
  const IsochCase& c = GetParam();
  IntervalValidation v;
  v.Arm(IntervalValidation::kIsochronousMode, false, c.shortCounters);
  // The start time is not zero, so a first transfer wrongly measured from time 0 would show up as
  // a spacing of 40 microframes.
  for (uint64_t k = 0; k < c.transfers; ++k) v.NoteOut(1, 5000 + k * 8 * kMf);
  EXPECT_EQ(Counters(v, 8), c.expected);
}

// Two transfers have a single spacing, so the other two words stay zero. Six transfers read the
// same as four, because the counters hold the first three spacings and later transfers must not
// overwrite them.
INSTANTIATE_TEST_SUITE_P(Rows, IsochCounters,
                         ::testing::Values(IsochCase{"FourTransfers", 4, 0, {8, 8, 8, 0xFFFF}},
                                           IsochCase{"OnlyTheFirstFourCount", 6, 0, {8, 8, 8, 0xFFFF}},
                                           IsochCase{"TwoTransfersLeaveZeros", 2, 0, {8, 0, 0, 0xFFFF}},
                                           IsochCase{"OneCounterShort", 4, 1, {8, 8, 7, 0xFFFF}},
                                           IsochCase{"TwoCountersShort", 4, 2, {8, 7, 7, 0xFFFF}}),
                         [](const auto& info) { return std::string(info.param.name); });

// One object goes through unarmed, armed, armed again and switched off, so the order of the steps
// matters: each expectation depends on what the steps before it left behind.
TEST(IntervalValidationTest, OnlyTheArmedModesTransferTypeCountsAndArmingStartsAfresh) {
  IntervalValidation v;
  std::vector<uint8_t> raw(34, 0xEE);
  EXPECT_EQ(v.Read(raw), 0u) << "not armed: nothing to read";
  v.Arm(IntervalValidation::kIsochronousMode, false);
  // These two interrupt OUTs come before the isochronous ones. If they were counted, they would
  // take up the first spacings and the 2 expected below would not be in the first word.
  v.NoteOut(3, 0);
  v.NoteOut(3, 800);
  v.NoteOut(1, 1000);
  // 1250 - 1000 = 250 us, which is two microframes.
  v.NoteOut(1, 1250);
  EXPECT_EQ(Counters(v, 8), (std::vector<uint16_t>{2, 0, 0, 0xFFFF})) << "interrupt OUTs do not count";
  v.Arm(IntervalValidation::kIsochronousMode, false);
  // A single transfer has no spacing. Had the one at 1250 survived the new arming, the first word
  // would read (9000 - 1250) / 125 = 62.
  v.NoteOut(1, 9000);
  EXPECT_EQ(Counters(v, 8), (std::vector<uint16_t>{0, 0, 0, 0xFFFF})) << "armed anew: the earlier transfer is gone";
  // Five bytes have room for two whole counters; the fifth byte must not yield half of a third
  // one.
  EXPECT_EQ(Counters(v, 5), (std::vector<uint16_t>{0, 0})) << "whole counters only, within the buffer";
  // An unknown mode ends the measurement instead of keeping the one before it, so the read that
  // follows returns no bytes.
  v.Arm(6, false);
  EXPECT_EQ(v.Mode(), 0) << "another mode switches it off";
  EXPECT_EQ(v.Read(raw), 0u);
}

// 0x10005 OUTs one microframe apart make 0x10004 spacings, all for counter 0. A 16-bit counter
// that wrapped would read 4; one that stops reads 0xFFFF.
TEST(IntervalValidationTest, ACounterStopsAtItsLargestValue) {
  IntervalValidation v;
  v.Arm(IntervalValidation::kInterruptMode, false);
  for (uint64_t k = 0; k < 0x10005; ++k) v.NoteOut(3, k * kMf);
  EXPECT_EQ(Counters(v, 2), (std::vector<uint16_t>{0xFFFF}));
}

// ---------------------------------------------------------------- through the stack

constexpr uint8_t kChange = 0x51, kValidation = 0x17;
// Bit 0 of an entry's flags byte. The transfer type is ORed in from bit 2 up, and a test that
// leaves out further flags gets an entry without loop-back.
constexpr uint8_t kEnabled = 0x01;
constexpr uint8_t kIso = 1 << 2, kInterrupt = 3 << 2;
// Root port numbers count from 1 in the order in which StartWith lists the ports, so reordering
// that list means changing these too.
constexpr uint8_t kHighPort = 1, kSuperPort = 2;

// Common path of the stack tests: StartWith builds the bench, Bring addresses a device,
// ChangeEntry sets up the device's side of an endpoint and OpenOut the host's. Vendor arms the
// counters, Post moves one TD at a time, and the result is read from the device with ReadCounters
// and from the bus with DataTimes.
class ScheduleTest : public testing::ChannelBench {
 protected:
  // Both arguments are spliced into the bench text as they are, so each must be a complete JSON
  // object; the "{}" defaults leave the controller and the high-speed MUTT without faults or
  // knobs.
  void StartWith(const std::string& faults = "{}", const std::string& muttKnobs = "{}") {
    StartFromText(R"({ "controllers": [ { "xhci": )" + faults +
                  R"(, "ports": [ { "protocol": "usb2", "device": "mutt" },
          { "protocol": "usb3", "device": "super" } ] } ],
      "devices": {
        "mutt": { "speed": "HS", "model": "compliance", "identity": "mutt", "knobs": )" +
                  muttKnobs + R"( },
        "super": { "speed": "SS", "model": "compliance", "identity": "superMutt" } } })");
  }
  // Returns the device even when a step failed, since EXPECT does not end the test; the caller's
  // next ASSERT on a request stops it then.
  testing::AddressedDevice Bring(uint8_t port) {
    const bool super = port == kSuperPort;
    // The USB 2 port needs its port function and 50 ms before the device can be addressed; the
    // SuperSpeed port is addressed directly.
    if (!super) {
      EXPECT_TRUE(channel_->PerformPortFunction(port, 0, 0, nullptr));
      kx::platform::SleepMs(50);
    }
    // The second value is the speed in the channel's own numbering: 2 for the high-speed port, 3
    // for the SuperSpeed one.
    const testing::AddressedDevice d = Address({port, static_cast<uint8_t>(super ? 3 : 2), 0, 0, 0});
    EXPECT_TRUE(d.addressed);
    return d;
  }
  // 0x40 is a vendor request from host to device. wLength comes from the size of out, so a call
  // without data has no data stage.
  bool Vendor(void* ep0, uint8_t request, uint16_t value, uint16_t index, const std::vector<uint8_t>& out = {}) {
    return Request(ep0, 0x40, request, value, index, static_cast<uint16_t>(out.size()), 5000, out).Ok();
  }
  // Data entry 0 is OUT 1, data entry 2 OUT 2 (the isochronous one); the
  // table lists the default pipe's two entries before them.
  bool ChangeEntry(void* ep0, uint16_t entry, uint8_t flags, uint16_t packet) {
    // Data entry 2 becomes wIndex 4. Without the shift the change would go to one of the default
    // pipe's entries.
    constexpr uint16_t kPipeEntries = 2;
    // Bytes that are not set below are sent as zero.
    std::vector<uint8_t> record(16, 0);
    record[0] = flags;
    // The packet size goes in little-endian: 1024 is 0x0400, sent as 00 04.
    record[2] = static_cast<uint8_t>(packet);
    record[3] = static_cast<uint8_t>(packet >> 8);
    return Vendor(ep0, kChange, 0, static_cast<uint16_t>(entry + kPipeEntries), record);
  }
  // interval is the exponent, so the service interval is 2^interval microframes. burst and mult
  // count from zero: burst 1 with mult 1 means 2 * 2 = 4 packets per interval. The final 3 and the
  // zeros are the same for all the tests here.
  void* OpenOut(const testing::AddressedDevice& d, uint8_t port, uint8_t number, uint8_t type, uint16_t packet,
                uint8_t interval, uint8_t burst = 0, uint8_t mult = 0) {
    void* handle = nullptr;
    const bool super = port == kSuperPort;
    // The payload per interval is given for the high-speed port, 1024 * 1 * 1 = 1024 for a plain
    // isochronous endpoint, and passed as 0 at SuperSpeed, where burst and mult are passed as
    // well.
    const auto perInterval = static_cast<uint16_t>(super ? 0 : packet * (burst + 1) * (mult + 1));
    EXPECT_TRUE(channel_->OpenEndpointXHCI(&handle, d.record.slotId, port, number, 0, type, packet, burst,
                                           perInterval, interval, mult, 0, 0, 3));
    return handle;
  }
  // Posts one OUT transfer, blocks until it has ended and returns its status word, which equals
  // the length when all the bytes went out.
  uint32_t Post(void* endpoint, uint32_t length) {
    std::vector<uint8_t> data(length, 0x5A);
    // Preset to a value that matches no length used here, so a status word that was never written
    // cannot pass for a full transfer.
    uint32_t status = 0xEEEEEEEE;
    kx::platform::Event event(kx::platform::ResetMode::Manual);
    // The request carries plain addresses of data, status, event and ov, all of which live in this
    // stack frame. That is why the wait has to come before the return.
    CDevIOCTL::Overlapped ov(&event);
    _XHCI_TRANSFER_REQUEST req;
    req.endpointHandle = drvchannel::AddressOf(endpoint);
    req.dataLength = length;
    req.dataAddress = drvchannel::AddressOf(data.data());
    req.statusWordAddress = drvchannel::AddressOf(&status);
    req.overlappedAddress = drvchannel::AddressOf(&ov);
    req.timeoutMs = 30000;
    req.hostToDevice = 1;
    EXPECT_TRUE(channel_->DoBulkTransfer(&req));
    // Waits longer than the request's own 30 s timeout, so a stuck transfer is ended by the stack
    // first and reported through its status.
    EXPECT_TRUE(event.Wait(60000));
    return status;
  }
  // Uses the same request number that arms the counters; 0xC0 makes it a read from the device. Two
  // bytes are asked for per counter, low byte first.
  std::vector<uint16_t> ReadCounters(void* ep0, uint16_t count) {
    const testing::ChannelReply r = Request(ep0, 0xC0, kValidation, 0, 0, static_cast<uint16_t>(2 * count));
    EXPECT_TRUE(r.Ok());
    std::vector<uint16_t> out;
    for (size_t i = 0; i + 1 < r.data.size(); i += 2) out.push_back(static_cast<uint16_t>(r.data[i] | r.data[i + 1] << 8));
    return out;
  }
  // The logical times of the data packets of OUT endpoint `number`.
  std::vector<uint64_t> DataTimes(const TraceWindow& w, uint8_t address, uint8_t number) {
    // One entry per data packet, in trace order; other kinds of events on the endpoint are left
    // out, so the size can be compared with the number of packets sent.
    std::vector<uint64_t> times;
    for (const TraceEvent& e : w.OfEndpoint(address, number, false))
      if (e.kind == TraceKind::Data) times.push_back(e.timeUs);
    return times;
  }
};

struct IsochSchedule {
  const char* name;
  // The exponent passed to OpenOut, not a number of microframes.
  uint8_t interval;
};

class IsochScheduleTable : public ScheduleTest, public ::testing::WithParamInterface<IsochSchedule> {};

// Four isochronous OUT TDs of one interval's payload, posted one after the
// other, land in four consecutive service intervals.
TEST_P(IsochScheduleTable, FourPostedTdsLandInConsecutiveIntervals) {
  const uint8_t interval = GetParam().interval;
  // The largest exponent in the table, 15, gives 32768, which still fits the 16-bit counters.
  const uint16_t period = static_cast<uint16_t>(1u << interval);
  StartWith();
  const testing::AddressedDevice d = Bring(kHighPort);
  ASSERT_TRUE(ChangeEntry(d.ep0, 2, kEnabled | kIso, 1024));
  void* out = OpenOut(d, kHighPort, 2, 1, 1024, interval);
  // wValue 4 selects isochronous counting, 5 the interrupt histogram. Arming comes before the
  // first Post, because the counters measure the first four transfers after it.
  ASSERT_TRUE(Vendor(d.ep0, kValidation, 4, 0));
  BusTrace& trace = bench_->Controller(0).Trace();
  // The mark opens the trace window, so the packets of setting up the device are not in it.
  trace.Mark("four");
  // Post returns after its TD has ended, so the next one is queued only then and must still catch
  // the very next interval.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(Post(out, 1024), 1024u);
  const std::vector<uint64_t> times = DataTimes(trace.Window(), d.record.deviceAddress, 2);
  EXPECT_EQ(ReadCounters(d.ep0, 4), (std::vector<uint16_t>{period, period, period, 0xFFFF}));
  ASSERT_EQ(times.size(), 4u) << "one packet a TD";
  // The same spacing once more from the bus side: interval 3 gives 8 * 125 = 1000 us. Agreement
  // with the counters shows that device and trace measure alike.
  for (size_t k = 1; k < times.size(); ++k) EXPECT_EQ(times[k] - times[k - 1], period * kMf) << "TD " << k;
}

// The exponents stand for 1, 8, 256 and 32768 microframes. The longest is 4.096 s, well within the
// 30 s that Post allows a transfer.
INSTANTIATE_TEST_SUITE_P(Rows, IsochScheduleTable,
                         ::testing::Values(IsochSchedule{"EveryMicroframe", 0}, IsochSchedule{"EveryFrame", 3},
                                           IsochSchedule{"Every32Ms", 8}, IsochSchedule{"TheLongest", 15}),
                         [](const auto& info) { return std::string(info.param.name); });

// An interrupt OUT endpoint is served once per interval too: the MUTT's
// histogram counts three spacings of 2^Interval.
TEST_F(ScheduleTest, InterruptOutTransactionsComeOncePerInterval) {
  StartWith();
  const testing::AddressedDevice d = Bring(kHighPort);
  ASSERT_TRUE(ChangeEntry(d.ep0, 0, kEnabled | kInterrupt, 64));
  // Interval 4 is 2^4 = 16 microframes, which is why the three spacings are expected in counter 4.
  void* out = OpenOut(d, kHighPort, 1, 3, 64, 4);
  ASSERT_TRUE(Vendor(d.ep0, kValidation, 5, 0));
  // The entry runs without loop-back (no flag): it takes every packet.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(Post(out, 64), 64u);
  const std::vector<uint16_t> counters = ReadCounters(d.ep0, 17);
  ASSERT_EQ(counters.size(), 17u);
  for (size_t k = 0; k < counters.size(); ++k) EXPECT_EQ(counters[k], k == 4 ? 3 : 0) << "counter " << k;
}

// At SuperSpeed a TD of a burst of two and Mult 1 is one interval's payload:
// its four DPs go in one interval, the next TD's a period later.
TEST_F(ScheduleTest, ASuperSpeedTdMovesItsWholePayloadInOneInterval) {
  StartWith();
  const testing::AddressedDevice d = Bring(kSuperPort);
  ASSERT_TRUE(ChangeEntry(d.ep0, 2, kEnabled | kIso, 1024));
  // Interval 2 is 4 microframes, and 2 packets * 2 * 1024 bytes make the 4096 bytes of one TD.
  void* out = OpenOut(d, kSuperPort, 2, 1, 1024, 2, 1, 1);
  ASSERT_TRUE(Vendor(d.ep0, kValidation, 4, 0));
  BusTrace& trace = bench_->Controller(0).Trace();
  trace.Mark("two");
  EXPECT_EQ(Post(out, 4096), 4096u);
  EXPECT_EQ(Post(out, 4096), 4096u);
  const std::vector<uint64_t> times = DataTimes(trace.Window(), d.record.deviceAddress, 2);
  // Two TDs of four packets each; entries 0 to 3 belong to the first and 4 to 7 to the second.
  ASSERT_EQ(times.size(), 8u);
  EXPECT_EQ(times[3], times[0]) << "the first TD's four DPs in one interval";
  EXPECT_EQ(times[4] - times[0], 4 * kMf);
  // The device counts a TD's four DPs as one transfer: two TDs give one spacing of 4 and leave the
  // other words at zero.
  EXPECT_EQ(ReadCounters(d.ep0, 4), (std::vector<uint16_t>{4, 0, 0, 0xFFFF}));
}

// The host's PP flags on a periodic SuperSpeed endpoint's DPs: set while
// more of its service interval's burst follows, clear on the last.
TEST_F(ScheduleTest, ASuperSpeedPeriodicBurstCarriesPpUntilItsLastDp) {
  StartWith();
  const testing::AddressedDevice d = Bring(kSuperPort);
  ASSERT_TRUE(ChangeEntry(d.ep0, 2, kEnabled | kIso, 1024));
  ASSERT_TRUE(ChangeEntry(d.ep0, 0, kEnabled | kInterrupt, 1024));
  void* isoch = OpenOut(d, kSuperPort, 2, 1, 1024, 2, 1, 1);
  // Burst 1 without Mult makes two packets per interval, so the 2048 bytes posted below are one
  // interval's payload here as well.
  void* interrupt = OpenOut(d, kSuperPort, 1, 3, 1024, 2, 1);
  BusTrace& trace = bench_->Controller(0).Trace();
  trace.Mark("pp");
  EXPECT_EQ(Post(isoch, 4096), 4096u);
  EXPECT_EQ(Post(interrupt, 2048), 2048u);
  const TraceWindow w = trace.Window();
  // Collects one flag per data packet in trace order, so the position of the clear flag shows
  // which packet ended the burst.
  const auto pp = [&](uint8_t number) {
    std::vector<bool> flags;
    for (const TraceEvent& e : w.OfEndpoint(d.record.deviceAddress, number, false))
      if (e.kind == TraceKind::Data) flags.push_back((e.flags & trace_flag::kPp) != 0);
    return flags;
  };
  EXPECT_EQ(pp(2), (std::vector<bool>{true, true, true, false})) << "isochronous: burst 2, Mult 1";
  EXPECT_EQ(pp(1), (std::vector<bool>{true, false})) << "interrupt: burst 2";
}

// The controller fault: every other TD shares the interval of the one
// before it (it goes as soon as the first has gone, a microframe later).
TEST_F(ScheduleTest, TwoTdsPerIntervalShowOnTheMuttsCounters) {
  StartWith(R"({ "faults": ["stackTwoTdsPerInterval"] })");
  const testing::AddressedDevice d = Bring(kHighPort);
  ASSERT_TRUE(ChangeEntry(d.ep0, 2, kEnabled | kIso, 1024));
  void* out = OpenOut(d, kHighPort, 2, 1, 1024, 3);
  ASSERT_TRUE(Vendor(d.ep0, kValidation, 4, 0));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(Post(out, 1024), 1024u);
  // With an interval of 8 microframes the TDs go at 0, 1, 8 and 9, so the spacings are 1, 7 and 1.
  // A sound schedule would read 8, 8, 8.
  EXPECT_EQ(ReadCounters(d.ep0, 4), (std::vector<uint16_t>{1, 7, 1, 0xFFFF}));
}

// An open isochronous endpoint's new interval (the driver's Evaluate Context
// of the endpoint) serves it from the next TD on; one the driver refuses
// leaves the interval it was opened with.
TEST_F(ScheduleTest, AnEvaluatedIntervalServesTheOpenEndpoint) {
  StartWith();
  const testing::AddressedDevice d = Bring(kHighPort);
  ASSERT_TRUE(ChangeEntry(d.ep0, 2, kEnabled | kIso, 1024));
  void* out = OpenOut(d, kHighPort, 2, 1, 1024, 3);
  // Changes the exponent from 3 to 5 while the endpoint stays open. The counters are armed
  // afterwards and must show 2^5 = 32 microframes, not the 8 it was opened with.
  ASSERT_TRUE(channel_->EvaluateEndpoint(d.record.slotId, kHighPort, 2, 0, 1, 1024, 0, 1024, 5, 0, 0, 0));
  ASSERT_TRUE(Vendor(d.ep0, kValidation, 4, 0));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(Post(out, 1024), 1024u);
  EXPECT_EQ(ReadCounters(d.ep0, 4), (std::vector<uint16_t>{32, 32, 32, 0xFFFF}));
}

// Same steps as the test before it, but with the fault set the call must report failure and the
// spacing must stay at 2^3 = 8 microframes.
TEST_F(ScheduleTest, ARefusedIntervalLeavesTheOpenEndpointsOwn) {
  StartWith(R"({ "faults": ["stackIntervalRefused"] })");
  const testing::AddressedDevice d = Bring(kHighPort);
  ASSERT_TRUE(ChangeEntry(d.ep0, 2, kEnabled | kIso, 1024));
  void* out = OpenOut(d, kHighPort, 2, 1, 1024, 3);
  EXPECT_FALSE(channel_->EvaluateEndpoint(d.record.slotId, kHighPort, 2, 0, 1, 1024, 0, 1024, 5, 0, 0, 0));
  ASSERT_TRUE(Vendor(d.ep0, kValidation, 4, 0));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(Post(out, 1024), 1024u);
  EXPECT_EQ(ReadCounters(d.ep0, 4), (std::vector<uint16_t>{8, 8, 8, 0xFFFF}));
}

// The driver's answers to an endpoint context the rig changed, open or not:
// an interval of a periodic endpoint and the commit of any endpoint's
// changes are taken on an addressed slot; each knob refuses its own request
// only.
enum class ContextRequest { Interval, Commit };
// The slot the request names: the device's, one only enabled (no device
// context yet), one not enabled.
enum class SlotNamed { Addressed, EnabledOnly, NotEnabled };
struct ContextCase {
  const char* name;
  // The controller's whole "xhci" object as JSON, handed to StartWith.
  const char* faults;
  ContextRequest request;
  uint8_t type;
  SlotNamed slot;
  bool taken;
};

class EndpointContextTable : public ScheduleTest, public ::testing::WithParamInterface<ContextCase> {};

// No endpoint is opened here, so the answer depends on the slot's state, the endpoint type and the
// faults alone.
TEST_P(EndpointContextTable, TheDriverTakesOrRefusesTheChange) {
  const ContextCase& c = GetParam();
  StartWith(c.faults);
  const testing::AddressedDevice d = Bring(kHighPort);
  uint8_t slot = d.record.slotId;
  if (c.slot == SlotNamed::EnabledOnly) {
    tagXHCI_ENUMERATE other{};
    other.rootPort = kSuperPort;
    other.speed = 3;
    // Enables a second slot for the SuperSpeed port and stops there: without addressing, the slot
    // has no device context.
    ASSERT_TRUE(channel_->EnumerateGetSlotID(&other, 24));
    slot = other.slotId;
    // If the same slot came back, the row would test the addressed device instead.
    ASSERT_NE(slot, d.record.slotId);
  } else if (c.slot == SlotNamed::NotEnabled) {
    // Bring enabled one slot, so the number after it belongs to none.
    slot = static_cast<uint8_t>(d.record.slotId + 1);
  }
  // Both requests get identical arguments, so a difference between an Interval row and its Commit
  // row comes from the request itself.
  const bool taken =
      c.request == ContextRequest::Interval
          ? channel_->EvaluateEndpoint(slot, kHighPort, 1, 1, c.type, 64, 0, 64, 4, 0, 0, 0) != 0
          : channel_->ConfigureEndpoint(slot, kHighPort, 1, 1, c.type, 64, 0, 64, 4, 0, 0, 0) != 0;
  EXPECT_EQ(taken, c.taken);
}

constexpr const char* kGood = "{}";
constexpr const char* kIntervalRefused = R"({ "faults": ["stackIntervalRefused"] })";
constexpr const char* kCommitRefused = R"({ "faults": ["stackCommitRefused"] })";
// The numbers are those of the transfer type in a USB endpoint descriptor's attributes.
constexpr uint8_t kControlType = 0, kIsochType = 1, kBulkType = 2, kInterruptType = 3;

// An interval means nothing to a bulk or control endpoint and is refused there, while a commit is
// taken for bulk. The two rows with Beside in their name set the other request's fault and expect
// success, which shows that the faults do not leak into each other.
INSTANTIATE_TEST_SUITE_P(
    Rows, EndpointContextTable,
    ::testing::Values(ContextCase{"IntervalOfInterrupt", kGood, ContextRequest::Interval, kInterruptType,
                                  SlotNamed::Addressed, true},
                      ContextCase{"IntervalOfIsoch", kGood, ContextRequest::Interval, kIsochType,
                                  SlotNamed::Addressed, true},
                      ContextCase{"IntervalOfBulk", kGood, ContextRequest::Interval, kBulkType,
                                  SlotNamed::Addressed, false},
                      ContextCase{"IntervalOfControl", kGood, ContextRequest::Interval, kControlType,
                                  SlotNamed::Addressed, false},
                      ContextCase{"IntervalOnASlotNotEnabled", kGood, ContextRequest::Interval, kInterruptType,
                                  SlotNamed::NotEnabled, false},
                      ContextCase{"IntervalOnASlotNotAddressed", kGood, ContextRequest::Interval, kInterruptType,
                                  SlotNamed::EnabledOnly, false},
                      ContextCase{"IntervalRefused", kIntervalRefused, ContextRequest::Interval, kInterruptType,
                                  SlotNamed::Addressed, false},
                      ContextCase{"IntervalBesideCommitRefused", kCommitRefused, ContextRequest::Interval,
                                  kInterruptType, SlotNamed::Addressed, true},
                      ContextCase{"CommitOfInterrupt", kGood, ContextRequest::Commit, kInterruptType,
                                  SlotNamed::Addressed, true},
                      ContextCase{"CommitOfBulk", kGood, ContextRequest::Commit, kBulkType, SlotNamed::Addressed, true},
                      ContextCase{"CommitOnASlotNotEnabled", kGood, ContextRequest::Commit, kInterruptType,
                                  SlotNamed::NotEnabled, false},
                      ContextCase{"CommitOnASlotNotAddressed", kGood, ContextRequest::Commit, kInterruptType,
                                  SlotNamed::EnabledOnly, false},
                      ContextCase{"CommitRefused", kCommitRefused, ContextRequest::Commit, kBulkType,
                                  SlotNamed::Addressed, false},
                      ContextCase{"CommitBesideIntervalRefused", kIntervalRefused, ContextRequest::Commit,
                                  kInterruptType, SlotNamed::Addressed, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The knob of a MUTT whose counters read short, through the stack.
TEST_F(ScheduleTest, TheMuttsShortCounterKnobShowsThroughTheRequest) {
  // The knob reaches the device through the bench text and takes one off the last spacing:
  // interval 2 gives 4, 4, 4, read as 4, 4, 3.
  StartWith("{}", R"({ "isochCountersOffByOne": 1 })");
  const testing::AddressedDevice d = Bring(kHighPort);
  ASSERT_TRUE(ChangeEntry(d.ep0, 2, kEnabled | kIso, 1024));
  void* out = OpenOut(d, kHighPort, 2, 1, 1024, 2);
  ASSERT_TRUE(Vendor(d.ep0, kValidation, 4, 0));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(Post(out, 1024), 1024u);
  EXPECT_EQ(ReadCounters(d.ep0, 4), (std::vector<uint16_t>{4, 4, 3, 0xFFFF}));
}

}  // namespace
}  // namespace rigsim
