// The Absolute Track Number and Time Code Information rows over the
// course, against a media transport terminal behind the request seam. The
// scripted position control answers GET_CUR, GET_INFO and GET_LEN and takes
// the writes its rule allows; an accepted write of a reporting control
// sends three packets (its own, Transport's, its own), each to the earliest
// read still pending, none kept for a read posted later.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include <videotests/track_time_code_tests.h>

#include "request_fake.h"
#include "video_fixtures.h"

namespace track_time_code_test {

namespace vt = uvctest;
using uvc::PositionTest;
using uvctest::Bytes;

// The terminal's ID appears in the descriptor built by MediaInput and as the second byte of each
// report packet, so both must come from this constant. The selectors below are compared with the
// high byte of wValue and sent as the fourth byte of a packet.
constexpr uint8_t kTerminal = 2;
constexpr uint8_t kTransportSelector = 0x01;
constexpr uint8_t kTrackSelector = 0x02;
constexpr uint8_t kTimeCodeSelector = 0x04;

// The script of one control. The defaults describe a well-behaved track number control, and a test
// overrides just the fields it is about. The size of `value` also decides the GET_LEN answer, so
// changing it changes the announced length.
struct Control {
  uint8_t selector = kTrackSelector;
  // Byte 0 is bmMediumType and bytes 1 to 4 are dwATNData, low byte first: 05 01 00 00 is 105h.
  Bytes value = {0x01, 0x05, 0x01, 0x00, 0x00};  // a DV tape at track 105h
  uint8_t info = 0x13;                            // GET, SET, asynchronous
  std::function<bool(const Bytes&)> takes;        // what SET_CUR accepts (all when empty)
  uint8_t ownSelector = 0;                        // its reports name this selector (0: its own)
  bool reports = true;                            // an accepted change is reported (D3 or D4 set)
  bool getCurStalls = false;                      // GET_CUR stalls with code 7
};

// The valid track numbers: a listed medium type, byte 4 zero.
bool ValidTrackNumber(const Bytes& v) {
  // Reads v[0] and v[4], so it needs a five-byte value; it is given to track number controls
  // alone, never to the four-byte time code.
  static const Bytes kTypes = {0x01, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C};
  return std::find(kTypes.begin(), kTypes.end(), v[0]) != kTypes.end() && v[4] == 0;
}

// Plays the terminal for one run. Send answers requests at once, and an accepted write delivers
// its reports before Send returns. Reads are owned by whoever called NewRead, while the device
// keeps plain pointers to those pending, so each side unhooks itself from the other when
// destroyed.
class PositionDevice {
 public:
  // An empty rule becomes one that accepts everything, so Set can call `takes` unchecked; calling
  // an empty std::function would throw.
  explicit PositionDevice(Control c) : c_(std::move(c)) {
    if (!c_.takes) c_.takes = [](const Bytes&) { return true; };
  }
  // A read still pending may be destroyed after the device. Clearing its back pointer stops ~Read
  // from erasing itself out of a list that no longer exists.
  ~PositionDevice() {
    for (Read* r : pending_) r->Detach();
  }
  // The code of the last stall, which the course fetches with a separate request. A request that
  // reaches the scripted control sets it back to 0 unless it stalls too.
  uint8_t code = 0;
  // Every SET_CUR for the control is recorded here, refused ones included, so tests can check what
  // was attempted and not just what took effect.
  std::vector<Bytes> writes;
  int cancels = 0;

  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    // The high byte of wIndex is the entity ID, and 0 addresses the interface itself. Such a
    // request gets the one-byte error code whatever its selector, and reading the code does not
    // clear it.
    if ((r.wIndex >> 8) == 0) {
      if (r.pInBuffer != nullptr && r.inLength >= 1) *static_cast<uint8_t*>(r.pInBuffer) = code;
      return 1;
    }
    // A selector other than the scripted one stalls with code 6, invalid control. This comes
    // before the code is cleared, and Stalled overwrites it anyway.
    if (static_cast<uint8_t>(r.wValue >> 8) != c_.selector) return Stalled(6);
    code = 0;
    switch (r.bRequest) {
      case uvc::kGetCur: return c_.getCurStalls ? Stalled(7) : Answer(r, c_.value);
      case uvc::kGetInfo: return Answer(r, {c_.info});
      // GET_LEN is two bytes, low byte first. The high byte is fixed at 0, so a value must stay
      // under 256 bytes; a track number answers {5, 0}, a time code {4, 0}.
      case uvc::kGetLen: return Answer(r, {static_cast<uint8_t>(c_.value.size()), 0});
      case uvc::kSetCur: {
        const auto* out = static_cast<const uint8_t*>(r.pOutBuffer);
        return Set(Bytes(out, out + r.outLength));
      }
      default: return Stalled(7);
    }
  }
  // The new read knows its device but is not pending until Start, so a report sent before then
  // passes it by.
  std::unique_ptr<uvc::StatusRead> NewRead() { return std::make_unique<Read>(*this); }
  // Every read still pending ends, cancelled.
  void CancelAll() {
    // End leaves pending_ untouched, which is why the loop can walk the list and clear it
    // afterwards. It writes nothing to the buffers either, so a cancelled read's caller finds
    // there whatever it had put in before.
    ++cancels;
    for (Read* r : pending_) r->End();
    pending_.clear();
  }

 private:
  // One scripted status read: Start queues it, then Deliver or End finishes it, and Wait and
  // Status tell how it went. The buffer belongs to the caller and must stay valid until the read
  // ends.
  class Read : public uvc::StatusRead {
   public:
    explicit Read(PositionDevice& d) : d_(&d) {}
    ~Read() override {
      // A read dropped while pending must leave the queue, or a later Report would deliver through
      // a dangling pointer. For a read that has already ended, the erase finds nothing.
      if (d_ != nullptr) std::erase(d_->pending_, this);
    }
    // ended_ and status_ are not reset here, so a read serves a single transfer.
    RETURN_CODE Start(uint8_t* buffer, uint32_t length) override {
      buffer_ = buffer;
      length_ = length;
      if (d_ != nullptr) d_->pending_.push_back(this);
      return 0;
    }
    // Never blocks and ignores the timeout. Reports arrive inside Send, so a read that has not
    // ended by now can be called timed out at once, which keeps the silent-control tests fast.
    RETURN_CODE Wait(uint32_t) override { return ended_ ? 0 : uvc::kWaitTimedOut; }
    RETURN_CODE Status() override { return status_; }
    // Cuts the packet to the buffer's length and gives the copied count as the status. A track
    // report is 5 header bytes plus 5 of value; with an 8-byte buffer, 8 bytes are copied and the
    // status is 8.
    void Deliver(const Bytes& packet) {
      const size_t n = std::min<size_t>(packet.size(), length_);
      if (buffer_ != nullptr) std::copy_n(packet.begin(), n, buffer_);
      status_ = static_cast<RETURN_CODE>(n);
      ended_ = true;
    }
    void End() {
      status_ = uvc::kFailed;
      ended_ = true;
    }
    void Detach() { d_ = nullptr; }

   private:
    PositionDevice* d_;
    uint8_t* buffer_ = nullptr;
    uint32_t length_ = 0;
    bool ended_ = false;
    RETURN_CODE status_ = uvc::kFailed;
  };

  // Stores the code and returns the stall result together, so a request handler can refuse in one
  // return statement.
  RETURN_CODE Stalled(uint8_t c) {
    code = c;
    return uvc::kStalled;
  }
  // As with a real control transfer, a caller asking for fewer bytes than the answer holds gets
  // the first ones and their count.
  static RETURN_CODE Answer(const tagTS_CONTROL_REQUEST& r, const Bytes& bytes) {
    const size_t n = std::min<size_t>(bytes.size(), r.inLength);
    std::copy_n(bytes.begin(), n, static_cast<uint8_t*>(r.pInBuffer));
    return static_cast<RETURN_CODE>(n);
  }
  // The order matters: the write is recorded first, then the SET capability bit is checked (code
  // 7), then the rule (code 4). A refused write therefore appears in `writes` but leaves the value
  // alone and sends no report.
  RETURN_CODE Set(const Bytes& value) {
    writes.push_back(value);
    if ((c_.info & 0x02) == 0) return Stalled(7);
    if (!c_.takes(value)) return Stalled(4);
    c_.value = value;
    // Either reporting bit will do, 08h (AutoUpdate) or 10h (asynchronous). With info 0Bh the
    // control still reports although it does not claim to be asynchronous.
    if ((c_.info & 0x18) != 0 && c_.reports) {
      const uint8_t own = c_.ownSelector != 0 ? c_.ownSelector : c_.selector;
      // Five header bytes, with the selector in the fourth, then the new value. The track change
      // to 106h gives 1, 2, 0, 2, 0, 01, 06, 01, 00, 00.
      Bytes packet = {1, kTerminal, 0, own, 0};
      packet.insert(packet.end(), value.begin(), value.end());
      Report(packet);
      // Transport's packet goes between the control's own two, so of two waiting reads the first
      // sees the control's selector and the second Transport's.
      Report({1, kTerminal, 0, kTransportSelector, 0, 0x40});
      Report(packet);
    }
    return static_cast<RETURN_CODE>(value.size());
  }
  // With no read pending the packet is lost, so reads must be started before the write whose
  // reports they are to catch. The read leaves the queue before delivery, so the next packet goes
  // to the next read.
  void Report(const Bytes& packet) {
    if (pending_.empty()) return;
    Read* first = pending_.front();
    pending_.erase(pending_.begin());
    first->Deliver(packet);
  }

  Control c_;
  std::vector<Read*> pending_;  // in the order they were posted
};

// A media transport input terminal (0202h) of one bmControls byte, Stop listed.
Bytes MediaInput(uint8_t bmControls) { return {12, 0x24, 0x02, kTerminal, 0x02, 0x02, 0, 0, 1, bmControls, 1, 0x20}; }

// The function of one terminal, without a class-specific interrupt endpoint descriptor.
Bytes WithoutStatusDescriptor(const Bytes& terminal) {
  const Bytes header = vt::ControlHeader(static_cast<uint16_t>(terminal.size()), {1});
  return vt::Configuration(2, {vt::Association(0, 2), vt::VideoControl(0), header, terminal,
                               vt::Endpoint(0x83, 0x03), vt::VideoStreaming(1)});
}

// The function of one terminal, its class-specific interrupt endpoint
// descriptor giving wMaxTransferSize `maxTransfer`.
Bytes WithStatusDescriptor(const Bytes& terminal, uint8_t maxTransfer) {
  const Bytes header = vt::ControlHeader(static_cast<uint16_t>(terminal.size()), {1});
  // The class-specific endpoint descriptor follows the interrupt endpoint it belongs to.
  // wMaxTransferSize is two bytes, low byte first, with the high byte fixed at 0.
  return vt::Configuration(2, {vt::Association(0, 2), vt::VideoControl(0), header, terminal,
                               vt::Endpoint(0x83, 0x03), Bytes{5, 0x25, 0x03, maxTransfer, 0},
                               vt::VideoStreaming(1)});
}

// Runs the whole course in its constructor, so a test builds it and then inspects the device and
// the recorded rows. The services hold the device by reference, so the device must be declared
// before the run.
struct PositionRun {
  vt::FakeFunction fake;
  uvc::RequestServices services;
  TEST_STATUS status = 0;

  PositionRun(PositionDevice& device, PositionTest test, uint8_t bmControls, bool statusDescriptor = true,
              uint8_t maxTransfer = 16) {
    // Start from the fake's services and replace the three that concern this device: requests,
    // status reads and the cancel. Assigning the fake's set later would overwrite them.
    services = fake.Services();
    services.send = [&device](const tagTS_CONTROL_REQUEST& r) { return device.Send(r); };
    services.newRead = [&device] { return device.NewRead(); };
    services.cancelIo = [&device] { device.CancelAll(); };
    uvc::CourseServices course;
    // The course gets the services by reference through `this`, so it sees the replacements made
    // above and not a copy.
    course.requests = [this]() -> const uvc::RequestServices& { return services; };
    course.openStatusEndpoint = [](uvc::Position, uint16_t) { return true; };
    course.closeStatusEndpoint = [] {};
    const Bytes terminal = MediaInput(bmControls);
    const Bytes configuration = statusDescriptor ? WithStatusDescriptor(terminal, maxTransfer)
                                                 : WithoutStatusDescriptor(terminal);
    const uvc::BlockView block(configuration.data(), configuration.size());
    status = uvc::RunControlCourse(uvc::PositionRow(test), course, block, static_cast<uint16_t>(configuration.size()),
                                   TEST_STATUS_SUCCESS);
  }
  // The tags stay in the order they were recorded, repeats included, so comparing with a list also
  // checks order and number.
  std::vector<uint32_t> Tags() const {
    std::vector<uint32_t> tags;
    for (const auto& r : fake.rows) tags.push_back(r.second);
    return tags;
  }
  // Counts whole-line matches. A text that ends in a newline or differs by one space does not
  // count.
  size_t Count(const std::string& text) const {
    const std::vector<std::string> all = fake.Texts();
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
  }
};

// Bits of bmControls, not selectors: the time code is selector 04h but bit 08h.
constexpr uint8_t kTrackBit = 0x02;
constexpr uint8_t kTimeCodeBit = 0x08;

// The writes after the request support check's and the write-back.
std::vector<Bytes> LastWrites(const PositionDevice& device, size_t n) {
  // With fewer than n writes the whole list is returned, since stepping back n places would pass
  // its beginning.
  if (device.writes.size() < n) return device.writes;
  return std::vector<Bytes>(device.writes.end() - static_cast<std::ptrdiff_t>(n), device.writes.end());
}

// ---- the changed values

TEST(ChangedTrackNumber, LowByteOfDwAtnDataOnly) {
  // The low byte goes up by one, FFh goes down to FEh so that nothing carries into the next byte,
  // and 0 stays 0. The medium type and the upper three bytes must come back untouched.
  struct Case {
    uint8_t low, written;
  };
  for (const Case& c : {Case{0x05, 0x06}, Case{0x00, 0x00}, Case{0xFF, 0xFE}, Case{0xFE, 0xFF}}) {
    const std::array<uint8_t, 5> saved = {0x0C, c.low, 0x12, 0x34, 0x00};
    const std::array<uint8_t, 5> expected = {0x0C, c.written, 0x12, 0x34, 0x00};
    EXPECT_EQ(uvc::ChangedTrackNumber(saved), expected) << int(c.low);
  }
}

// The minutes are BCD. Below 50 ten is added, from 50 on ten is taken off, so the result stays
// under 60: 49 becomes 59, 59 becomes 49. The top bit is a flag and is dropped first: C5h counts
// as 45 and gives 55h. The other bytes are kept, flags included, as the 81h shows.
TEST(ChangedTimeCode, TenMinutesOnOrBackFromMinuteFifty) {
  struct Case {
    uint8_t minutes, written;
  };
  for (const Case& c : {Case{0x45, 0x55}, Case{0x52, 0x42}, Case{0xC5, 0x55}, Case{0xD2, 0x42}, Case{0x00, 0x10},
                        Case{0x59, 0x49}, Case{0x49, 0x59}}) {
    const std::array<uint8_t, 4> saved = {0x12, 0x45, c.minutes, 0x81};
    const std::array<uint8_t, 4> expected = {0x12, 0x45, c.written, 0x81};
    EXPECT_EQ(uvc::ChangedTimeCode(saved), expected) << int(c.minutes);
  }
}

// Each byte is BCD under flag bits: 92h without its top bit is 12 frames, C5h is 45 seconds and
// A3h is 23 minutes. Hours lose the top two bits, so C1h is 1 and not 41.
TEST(DecodeTimeCode, FlagBitsMaskedOff) {
  const uvc::TimeCodePosition at = uvc::DecodeTimeCode(std::array<uint8_t, 4>{0x92, 0xC5, 0xA3, 0xC1});
  EXPECT_EQ(at.frames, 12);
  EXPECT_EQ(at.seconds, 45);
  EXPECT_EQ(at.minutes, 23);
  EXPECT_EQ(at.hours, 1);
}

// ---- absolute track number

// The value read is judged whether or not the control can be written.
TEST(TrackNumber, ValueReadJudged) {
  struct Case {
    Bytes value;
    std::vector<uint32_t> tags;
  };
  // The two checks are independent: an unlisted medium type gives 1036, a non-zero byte 4 gives
  // 1037, and the last case gives both. The first case shows that the lower three bytes may hold
  // anything.
  for (const Case& c : {Case{{0x0C, 0xFF, 0xFF, 0xFF, 0x00}, {}}, Case{{0x03, 0x05, 0, 0, 0}, {1036}},
                        Case{{0x01, 0x05, 0, 0, 0x01}, {1037}}, Case{{0x40, 0x05, 0, 0, 0x80}, {1036, 1037}}}) {
    Control control;
    control.value = c.value;
    control.info = 0x11;  // GET, asynchronous: nothing to write
    PositionDevice device(control);
    PositionRun run(device, PositionTest::AbsoluteTrackNumber, kTrackBit);
    EXPECT_EQ(run.Tags(), c.tags);
    // The device refuses that write for want of the SET bit, yet still records it.
    EXPECT_EQ(device.writes.size(), 1u) << "only the request support check's SET_CUR";
  }
}

// Every bmMediumType the class defines passes; every other value is reserved.
TEST(TrackNumber, EachMediumTypeJudged) {
  const std::set<uint8_t> valid = {0x01, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C};
  // The counter is wider than a byte because a uint8_t could never exceed FFh and the loop would
  // not end.
  for (unsigned type = 0; type <= 0xFF; ++type) {
    Control control;
    control.value = {static_cast<uint8_t>(type), 0x05, 0, 0, 0};
    control.info = 0x11;  // nothing to write
    PositionDevice device(control);
    PositionRun run(device, PositionTest::AbsoluteTrackNumber, kTrackBit);
    EXPECT_EQ(run.Tags(), valid.count(static_cast<uint8_t>(type)) != 0 ? std::vector<uint32_t>{}
                                                                        : std::vector<uint32_t>{1036})
        << type;
  }
}

TEST(TrackNumber, GoodControlTakesTheChangeAndRefusesReservedBits) {
  Control control;
  control.takes = ValidTrackNumber;
  PositionDevice device(control);
  PositionRun run(device, PositionTest::AbsoluteTrackNumber, kTrackBit);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{});
  // the write-back, the change, the reserved medium type (all else of the
  // change kept), then the saved medium type with reserved dwATNData bits
  EXPECT_EQ(LastWrites(device, 4), (std::vector<Bytes>{{0x01, 0x05, 0x01, 0x00, 0x00},
                                                       {0x01, 0x06, 0x01, 0x00, 0x00},
                                                       {0x40, 0x06, 0x01, 0x00, 0x00},
                                                       {0x01, 0x06, 0x01, 0x00, 0x0F}}));
  // Adjacent literals join into one entry, so the list holds seven lines. Their spacing and
  // trailing newlines are part of the expected text.
  for (const char* line : {"Absolute Track Number Control is supported, so beginning tests.",
                           "Absolute Track Number Control is effectively supported.",
                           "The control sends Interrupts when we set the CUR value.",
                           "The request Succeeded with a valid ATN number.",
                           "The Request to the ATN Information Control succeeded, we verify now the control change "
                           "Interrupts\n",
                           "Setting bmMediumType to an invalid value (reserved Bits Set)failed.",
                           "Setting dwATNData to an invalid value (reserved Bits Set)failed."})
    EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, line)) << line;
  EXPECT_EQ(run.fake.Find("Asynchronous transfer (char) timed out."), nullptr);
}

// A status endpoint of wMaxTransferSize 8 (the smallest status buffer the
// course holds): every buffer cleared and read stays within its 8 bytes (the
// sanitizer pass sees a byte past them).
TEST(TrackNumber, StatusTransfersOfEightBytes) {
  // Track reports are ten bytes, so each is cut to its header and the first three bytes of the
  // value.
  Control control;
  control.takes = ValidTrackNumber;
  PositionDevice device(control);
  PositionRun run(device, PositionTest::AbsoluteTrackNumber, kTrackBit, true, 8);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{});
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "The control sends Interrupts when we set the CUR value."));
}

// Low byte 0 is written unchanged, and two reports are still awaited.
TEST(TrackNumber, LowByteZeroWrittenUnchangedAndStillWatched) {
  Control control;
  control.value = {0x02, 0x00, 0x07, 0x00, 0x00};
  control.takes = ValidTrackNumber;
  control.reports = false;  // asynchronous, yet silent
  // Without the bits 08h and 10h, Set would send no report even if `reports` were true.
  control.info = 0x03;      // ... and reported as neither asynchronous nor AutoUpdate: the synchronous path
  PositionDevice device(control);
  PositionRun run(device, PositionTest::AbsoluteTrackNumber, kTrackBit);
  // The last three writes are the change and the two reserved values, so the first of them is the
  // change, equal here to the saved value.
  EXPECT_EQ(LastWrites(device, 3)[0], (Bytes{0x02, 0x00, 0x07, 0x00, 0x00}));
  // the first read runs out (its line and the cancel, no row); the cancel
  // ends the second, whose empty buffer is judged
  EXPECT_EQ(run.Tags(), (std::vector<uint32_t>{1041, 1042}));
  // One timeout and one cancel serve both reads: the cancel ends everything pending, so the second
  // read's Wait finds it ended and prints no second timeout line.
  EXPECT_EQ(run.Count("Asynchronous transfer (char) timed out."), 1u);
  EXPECT_EQ(device.cancels, 1);
}

struct TrackFault {
  const char* name;
  Control control;
  std::vector<uint32_t> tags;
};

// Builds a track number control from what the fault cases vary; its value stays the default of
// Control.
Control Track(std::function<bool(const Bytes&)> takes, uint8_t info = 0x13, uint8_t ownSelector = 0) {
  Control c;
  c.takes = std::move(takes);
  c.info = info;
  c.ownSelector = ownSelector;
  return c;
}

class TrackFaults : public testing::TestWithParam<TrackFault> {};

TEST_P(TrackFaults, EachFailsItsRow) {
  PositionDevice device(GetParam().control);
  PositionRun run(device, PositionTest::AbsoluteTrackNumber, kTrackBit);
  EXPECT_EQ(run.Tags(), GetParam().tags);
}

// Must equal the default value of Control. RefusesTheChange accepts these bytes alone, so the
// write-back passes and the change to 106h is the write that fails.
const Bytes kSavedTrack = {0x01, 0x05, 0x01, 0x00, 0x00};

// Each rule breaks one expectation. Checking just byte 4 lets medium type 40h through (1039) while
// 0Fh in byte 4 is still refused; checking just the medium type does the reverse (1040). The names
// become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, TrackFaults,
    testing::Values(
        TrackFault{"RefusesTheChange", Track([](const Bytes& v) { return v == kSavedTrack; }), {1038}},
        TrackFault{"TakesMediumType40", Track([](const Bytes& v) { return v[4] == 0; }), {1039}},
        TrackFault{"TakesReservedTrackBits", Track([](const Bytes& v) { return v[0] != 0x40; }), {1040}},
        // AutoUpdate in place of asynchronous: still written awaiting its interrupt
        TrackFault{"NotAsynchronous", Track(ValidTrackNumber, 0x0B), {1041}},
        // its own report names selector 3: the first watch read holds it, the second Transport's
        TrackFault{"OwnReportOfAnotherSelector", Track(ValidTrackNumber, 0x13, 0x03), {1042}}),
    [](const testing::TestParamInfo<TrackFault>& info) { return std::string(info.param.name); });

TEST(TrackNumber, TakenReservedValueReportedPacketsAreErrorLines) {
  PositionDevice device(Track([](const Bytes& v) { return v[4] == 0; }));
  PositionRun run(device, PositionTest::AbsoluteTrackNumber, kTrackBit);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{1039});
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR, "The request Succeeded with a invalid ATN number."));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR,
                           "SET_CUR succeded with an invalid value for bmMediumType (reserved bits Set)\n"));
  // Once for each of the two watch reads, since the device reports the accepted 40h value just as
  // it does a valid one.
  EXPECT_EQ(run.Count("Transport Control send a Control Change Interrupt when ATN Information value changed to an "
                      "invalid value."),
            2u);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "Setting dwATNData to an invalid value (reserved Bits Set)failed."));
}

// The write-back's report must name the control's own selector; the change's may name Transport's too.
TEST(TrackNumber, WriteBackReportOfAnotherSelector) {
  // All three packets now name Transport, so the write-back finds no report of the control itself.
  // That costs an information line and no row.
  PositionDevice device(Track(ValidTrackNumber, 0x13, kTransportSelector));
  PositionRun run(device, PositionTest::AbsoluteTrackNumber, kTrackBit);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{});
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "The control does not send Interrupts when we set the CUR value\n"));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "The request Succeeded with a valid ATN number."));
}

// Without status buffers no packet is looked at: only the writes judge
// (the course's own check fails the asynchronous control without the descriptor).
TEST(TrackNumber, WithoutStatusDescriptorNoPacketJudged) {
  // The same control yields 1042 in the fault table. Here the wrong selector goes unnoticed, and
  // the one row is for the missing descriptor.
  PositionDevice device(Track(ValidTrackNumber, 0x13, 0x03));
  PositionRun run(device, PositionTest::AbsoluteTrackNumber, kTrackBit, false);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{799});
  EXPECT_EQ(run.fake.Find("The request Succeeded with a valid ATN number."), nullptr);
  EXPECT_EQ(run.fake.Find("The Transport Control sent a Control Change Interrupt but the value has not been updated\n"),
            nullptr);
}

// ---- time code information

Control TimeCode(uint8_t info = 0x1B, uint8_t minutes = 0x23) {
  // The four bytes are frames, seconds, minutes and hours in BCD, so the default reads 1 hour, 23
  // minutes, 45 seconds, 12 frames. Info 1Bh has GET, SET, AutoUpdate and asynchronous.
  Control c;
  c.selector = kTimeCodeSelector;
  c.value = {0x12, 0x45, minutes, 0x01};
  c.info = info;
  return c;
}

TEST(TimeCode, PositionLineAndTheMinutesWritten) {
  struct Case {
    uint8_t minutes, written;
    const char* line;
  };
  for (const Case& c : {Case{0x45, 0x55, "The Media is at the position 12 Frames, 1 Hours, 45 Minutes, 45 Seconds."},
                        Case{0x52, 0x42, "The Media is at the position 12 Frames, 1 Hours, 52 Minutes, 45 Seconds."},
                        Case{0xC5, 0x55, "The Media is at the position 12 Frames, 1 Hours, 45 Minutes, 45 Seconds."}}) {
    PositionDevice device(TimeCode(0x1B, c.minutes));
    PositionRun run(device, PositionTest::TimeCodeInformation, kTimeCodeBit);
    EXPECT_EQ(run.Tags(), std::vector<uint32_t>{});
    // The position is logged at error level even in a good run. It adds no row, so the tag list
    // above stays empty.
    EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR, c.line)) << c.line;
    // Unlike the track number, no reserved values are tried after the change, so the change is the
    // last write.
    EXPECT_EQ(device.writes.back(), (Bytes{0x12, 0x45, c.written, 0x01}));
    EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "The request Succeeded with a valid Time Code number."));
    EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO,
                             "The Request to the Time Code Information Control succeeded, we verify now the control "
                             "change Interrupts\n"));
    EXPECT_EQ(run.fake.Find("Absolute Track Number Control is supported, so beginning tests."), nullptr);
  }
}

TEST(TimeCode, CapabilityFlags) {
  struct Case {
    uint8_t info;
    std::vector<uint32_t> tags;
  };
  // 03h: the synchronous path, whose first watch read runs out (no row) and whose second, cancelled, is judged
  for (const Case& c : {Case{0x1B, {}}, Case{0x0B, {1046}}, Case{0x13, {1047}}, Case{0x03, {1046, 1047, 1048}},
                        Case{0x09, {}}, Case{0x19, {}}}) {
    PositionDevice device(TimeCode(c.info));
    PositionRun run(device, PositionTest::TimeCodeInformation, kTimeCodeBit);
    EXPECT_EQ(run.Tags(), c.tags) << int(c.info);
    // the asynchronous line is information, not error
    if (std::find(c.tags.begin(), c.tags.end(), 1046u) != c.tags.end()) {
      EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO,
                               "The expected control  Time Code Information is not reported as Asynchronous."));
    }
    if ((c.info & 0x02) == 0) {
      EXPECT_EQ(device.writes.size(), 1u) << "nothing written without SET";
    }
  }
}

TEST(TimeCode, SynchronousWriteChecksTheMinutesByte) {
  PositionDevice device(TimeCode(0x03));
  PositionRun run(device, PositionTest::TimeCodeInformation, kTimeCodeBit);
  // Minute 23 is below 50, so ten is added: 23h becomes 33h.
  EXPECT_EQ(device.writes.back(), (Bytes{0x12, 0x45, 0x33, 0x01}));
  EXPECT_EQ(run.Count("Asynchronous transfer (char) timed out."), 1u);
  bool namesThirdItem = false;
  for (const std::string& line : run.fake.Texts()) namesThirdItem |= line.find("bThirdItem") != std::string::npos;
  EXPECT_TRUE(namesThirdItem);
}

TEST(TimeCode, Faults) {
  struct Case {
    const char* name;
    Control control;
    std::vector<uint32_t> tags;
  };
  Control refuses = TimeCode();
  // Accepts the saved minutes, so the write-back passes, and refuses the change to 33h.
  refuses.takes = [](const Bytes& v) { return v[2] == 0x23; };
  Control otherSelector = TimeCode();
  // 05h is neither the time code's selector nor Transport's, so the first watched packet fails.
  // Transport's own selector, in the next case, is accepted after a change.
  otherSelector.ownSelector = 0x05;
  Control transportSelector = TimeCode();
  transportSelector.ownSelector = kTransportSelector;
  for (const Case& c : {Case{"Refuses", refuses, {1045}}, Case{"OtherSelector", otherSelector, {1048}},
                        Case{"TransportsSelector", transportSelector, {}}}) {
    PositionDevice device(c.control);
    PositionRun run(device, PositionTest::TimeCodeInformation, kTimeCodeBit);
    EXPECT_EQ(run.Tags(), c.tags) << c.name;
  }
}

// ---- step 24 with each control's own lines

TEST(PositionControls, UnlistedControlThatAnswersOrMisreports) {
  struct Case {
    PositionTest test;
    Control control;
    const char* answersLine;
    const char* codeLine;
  };
  // The bmControls byte 01h passed to these runs lists neither control. One that answers GET_CUR
  // anyway gives 794; one that stalls must do so with code 6, so the scripted 7 gives 812.
  for (const Case& c :
       {Case{PositionTest::AbsoluteTrackNumber, Control{},
             "The Absolute Track Number Control should not be supported, not listed in bmControls\n",
             "The Absolute Track Number control is not supported but the Request Error Code Control does not answer "
             "invalid control (reply was : 0x07)."},
        Case{PositionTest::TimeCodeInformation, TimeCode(),
             "The Time Code Information Control should not be supported, not listed in bmControls\n",
             "The Time Code Information control is not supported but the Request Error Code Control does not answer "
             "invalid control (reply was : 0x07)."}}) {
    {
      // The inner block ends this device and run before the second pair, which starts with a fresh
      // device.
      PositionDevice device(c.control);
      PositionRun run(device, c.test, 0x01);
      EXPECT_EQ(run.Tags(), std::vector<uint32_t>{794});
      EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR, c.answersLine));
    }
    Control stalls = c.control;
    stalls.getCurStalls = true;
    PositionDevice device(stalls);
    PositionRun run(device, c.test, 0x01);
    EXPECT_EQ(run.Tags(), std::vector<uint32_t>{812});
    EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR, c.codeLine));
  }
}

// A listed control that stalls GET_CUR: the control's own missing line.
TEST(PositionControls, ListedControlMissing) {
  struct Case {
    PositionTest test;
    Control control;
    uint8_t bit;
    const char* line;
  };
  for (const Case& c : {Case{PositionTest::AbsoluteTrackNumber, Control{}, kTrackBit,
                             "The expected control Media Terminal Absolute Track Number is missing."},
                        Case{PositionTest::TimeCodeInformation, TimeCode(), kTimeCodeBit,
                             "The expected control Media Terminal Time Code Information is missing."}}) {
    Control stalls = c.control;
    stalls.getCurStalls = true;
    // No SET bit, so the missing GET_CUR is what the run is about and no change is written.
    stalls.info = 0x11;
    PositionDevice device(stalls);
    PositionRun run(device, c.test, c.bit);
    EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR, c.line)) << c.line;
    // Just the first row is fixed; rows that may follow from the missing control are left open.
    EXPECT_EQ(run.Tags().front(), 795u);
  }
}

}  // namespace track_time_code_test
