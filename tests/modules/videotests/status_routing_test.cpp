// Status packets routed to the read of the control they name, over an
// endpoint that ends its reads in the order they were posted, each with the
// next packet the function sends; and the Focus Auto test over a camera
// whose packets come in another order than its trial posts the reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <videotests/control_course.h>
#include <videotests/focus_tests.h>
#include <videotests/status_routing.h>

#include "request_fake.h"
#include "video_fixtures.h"

namespace {

namespace vt = uvctest;
using uvctest::Bytes;

constexpr uint8_t kTerminal = 3;
constexpr RETURN_CODE kCancelled = static_cast<RETURN_CODE>(0xC0000120u);

// The status endpoint of a function: a packet sent ends the earliest read
// posted; one that finds no read waits for the next read or class request
// (`Request`), which drops it.
class PostOrderEndpoint {
 public:
  std::deque<Bytes> waiting;  // sent while no read was posted
  int posted = 0;             // reads posted and not yet ended
  int starts = 0;

  bool slowCancel = false;     // a cancel ends a read only when it is awaited (as a stack's cancel completes)
  bool lateEnd = false;        // a read that took a packet shows its end only to a wait that blocks
                               // (a stack signals the reads one pass ended one after the other)
  std::deque<RETURN_CODE> startCodes;  // what each read's posting returns in turn (default 0)

  void Send(Bytes packet) {
    if (reads_.empty()) {
      waiting.push_back(std::move(packet));
      return;
    }
    Read* first = reads_.front();
    reads_.pop_front();
    first->End(packet);
  }
  void Request() { waiting.clear(); }
  std::unique_ptr<uvc::StatusRead> NewRead() { return std::make_unique<Read>(*this); }

 private:
  class Read : public uvc::StatusRead {
   public:
    explicit Read(PostOrderEndpoint& e) : e_(e) {}
    ~Read() override { Cancel(); }
    RETURN_CODE Start(uint8_t* buffer, uint32_t length) override {
      ++e_.starts;
      const RETURN_CODE code = e_.startCodes.empty() ? 0 : e_.startCodes.front();
      if (!e_.startCodes.empty()) e_.startCodes.pop_front();
      if (code < 0) return code;
      buffer_ = buffer;
      length_ = length;
      status_.reset();
      ++e_.posted;
      e_.reads_.push_back(this);
      if (!e_.waiting.empty()) {
        const Bytes packet = e_.waiting.front();
        e_.waiting.pop_front();
        e_.reads_.pop_back();
        End(packet);
      }
      return 0;
    }
    RETURN_CODE Wait(uint32_t milliseconds) override {
      if (milliseconds != 0 && unsignalled_) {
        status_ = unsignalled_;
        unsignalled_.reset();
      }
      if (cancelling_ && milliseconds != 0) EndCancelled();
      return status_ ? 0 : uvc::kWaitTimedOut;
    }
    RETURN_CODE Status() override { return status_.value_or(uvc::kTransferTimedOut); }
    void Cancel() override {
      if (e_.slowCancel && !cancelling_) {
        cancelling_ = true;
        return;
      }
      EndCancelled();
    }
    void EndCancelled() {
      const auto at = std::find(e_.reads_.begin(), e_.reads_.end(), this);
      if (at == e_.reads_.end()) return;
      e_.reads_.erase(at);
      --e_.posted;
      status_ = kCancelled;
    }
    void End(const Bytes& packet) {
      const size_t n = std::min<size_t>(packet.size(), length_);
      if (n != 0) std::copy_n(packet.begin(), n, buffer_);
      --e_.posted;
      (e_.lateEnd ? unsignalled_ : status_) = static_cast<RETURN_CODE>(n);
    }

   private:
    PostOrderEndpoint& e_;
    uint8_t* buffer_ = nullptr;
    uint32_t length_ = 0;
    std::optional<RETURN_CODE> status_;
    std::optional<RETURN_CODE> unsignalled_;  // ended, its end not yet shown (lateEnd)
    bool cancelling_ = false;
  };

  std::deque<Read*> reads_;
};

Bytes ValueChange(uint8_t selector, uint8_t value) { return {1, kTerminal, 0, selector, 0, value}; }
Bytes InfoChange(uint8_t selector, uint8_t info) { return {1, kTerminal, 0, selector, 1, info}; }

// ---- the router over the endpoint

struct RoutedRun {
  PostOrderEndpoint endpoint;
  uvc::RequestServices services;
  RoutedRun() {
    services.newRead = [this] { return endpoint.NewRead(); };
  }
};

struct Waiter {
  std::vector<uint8_t> buffer = std::vector<uint8_t>(8, 0);
  std::unique_ptr<uvc::StatusRead> read;
  Bytes Packet(size_t n) const { return Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n)); }
};

void Post(const uvc::StatusRouter& router, Waiter& w, uint8_t selector, uint32_t length = 8) {
  w.read = router.NewRead({kTerminal, selector});
  ASSERT_NE(w.read, nullptr);
  ASSERT_EQ(w.read->Start(w.buffer.data(), length), 0);
}

// Two controls' reads over one endpoint: `a` for 06h, `b` for 08h.
struct TwoReads {
  RoutedRun run;
  const uvc::StatusRouter router{run.services};
  Waiter a;
  Waiter b;
  // a's read posted first, then b's.
  void PostBoth() {
    Post(router, a, 0x06);
    Post(router, b, 0x08);
  }
};

class StatusRouting : public testing::Test, protected TwoReads {};
class StatusRoutingAwaitOrder : public testing::TestWithParam<bool>, protected TwoReads {};
class StatusRoutingStrayPacket : public testing::TestWithParam<Bytes>, protected TwoReads {};

// The first posted for 6, the second for 8; their packets come 8's first:
// each read holds its own, whichever of them is awaited first.
TEST_P(StatusRoutingAwaitOrder, EachPacketReachesTheReadOfItsControl) {
  PostBoth();
  run.endpoint.Send(ValueChange(0x08, 1));
  run.endpoint.Send(InfoChange(0x06, 0x03));
  for (Waiter* w : GetParam() ? std::vector<Waiter*>{&a, &b} : std::vector<Waiter*>{&b, &a})
    EXPECT_EQ(w->read->Wait(0), 0);
  EXPECT_EQ(a.read->Status(), 6);
  EXPECT_EQ(a.Packet(6), InfoChange(0x06, 0x03));
  EXPECT_EQ(b.read->Status(), 6);
  EXPECT_EQ(b.Packet(6), ValueChange(0x08, 1));
  EXPECT_EQ(run.endpoint.posted, 0);
}

INSTANTIATE_TEST_SUITE_P(FirstAwaitedFirst, StatusRoutingAwaitOrder, testing::Bool());

// The read that took another control's packet is posted again and waits for
// its own; the seam's own reads, unrouted, would have taken them in turn.
TEST_F(StatusRouting, TheTakerIsPostedAgainUntilItsOwnPacketComes) {
  PostBoth();
  run.endpoint.Send(ValueChange(0x08, 1));
  EXPECT_EQ(b.read->Wait(0), 0);
  EXPECT_EQ(a.read->Wait(0), uvc::kWaitTimedOut);
  EXPECT_EQ(a.read->Status(), uvc::kFailed);  // nothing of its own yet
  EXPECT_EQ(run.endpoint.starts, 3);
  EXPECT_EQ(a.buffer, Bytes(8, 0));
  run.endpoint.Send(InfoChange(0x06, 0x0F));
  EXPECT_EQ(a.read->Wait(0), 0);
  EXPECT_EQ(a.Packet(6), InfoChange(0x06, 0x0F));
  // b's own transfer, cancelled when its packet came, ended without changing what it got
  EXPECT_EQ(b.read->Status(), 6);
}

// Two reads of one control: the first posted keeps the first packet.
TEST_F(StatusRouting, TwoReadsOfOneControlTakeItsPacketsInTurn) {
  Post(router, a, 0x08);
  Post(router, b, 0x08);
  run.endpoint.Send(ValueChange(0x08, 1));
  run.endpoint.Send(ValueChange(0x08, 0));
  EXPECT_EQ(b.read->Wait(0), 0);
  EXPECT_EQ(a.read->Wait(0), 0);
  EXPECT_EQ(a.Packet(6), ValueChange(0x08, 1));
  EXPECT_EQ(b.Packet(6), ValueChange(0x08, 0));
}

// A packet no read waits for, taken by a read that already has its own, is
// dropped: that read keeps what it got, the others wait on.
TEST_F(StatusRouting, APacketForNoReadIsDroppedByAReadThatHasItsOwn) {
  run.endpoint.slowCancel = true;
  PostBoth();
  run.endpoint.Send(ValueChange(0x08, 1));   // a's transfer: b's packet
  ASSERT_EQ(b.read->Wait(0), 0);             // b's transfer cancelled, not yet ended
  run.endpoint.Send(ValueChange(0x07, 1));   // ... which takes a packet of no read's control
  EXPECT_EQ(a.read->Wait(0), uvc::kWaitTimedOut);
  EXPECT_EQ(b.Packet(6), ValueChange(0x08, 1));
  EXPECT_EQ(b.read->Status(), 6);
  EXPECT_EQ(a.buffer, Bytes(8, 0));
}

// A read without a buffer of its own takes its packet's length and nothing else.
TEST_F(StatusRouting, AReadWithoutABufferGetsTheLengthAlone) {
  Post(router, a, 0x06);
  std::unique_ptr<uvc::StatusRead> bare = router.NewRead({kTerminal, 0x08});
  ASSERT_EQ(bare->Start(nullptr, 8), 0);
  run.endpoint.Send(ValueChange(0x08, 1));
  EXPECT_EQ(bare->Wait(0), 0);
  EXPECT_EQ(bare->Status(), 6);
}

constexpr RETURN_CODE kRefused = static_cast<RETURN_CODE>(0x80004001u);

// A refused posting is the read's answer and leaves nothing posted.
TEST_F(StatusRouting, ARefusedPostingIsTheReadsAnswer) {
  run.endpoint.startCodes = {kRefused};
  a.read = router.NewRead({kTerminal, 0x06});
  EXPECT_EQ(a.read->Start(a.buffer.data(), 8), kRefused);
  EXPECT_EQ(a.read->Wait(0), uvc::kWaitTimedOut);
  Post(router, b, 0x08);
  run.endpoint.Send(ValueChange(0x08, 1));
  EXPECT_EQ(b.read->Wait(0), 0);
  EXPECT_EQ(b.Packet(6), ValueChange(0x08, 1));
  EXPECT_EQ(a.buffer, Bytes(8, 0));
}

// A taker whose posting again is refused ends with that refusal.
TEST_F(StatusRouting, ATakerRefusedItsPostingAgainEndsWithTheRefusal) {
  run.endpoint.startCodes = {0, 0, kRefused};
  PostBoth();
  run.endpoint.Send(ValueChange(0x08, 1));
  EXPECT_EQ(a.read->Wait(0), 0);
  EXPECT_EQ(a.read->Status(), kRefused);
  EXPECT_EQ(b.read->Wait(0), 0);
  EXPECT_EQ(b.read->Status(), 6);
}

// What no pending read waits for stays with the read that took it: another
// status type, another originator, a packet too short to name a control.
TEST_P(StatusRoutingStrayPacket, StaysWithItsTaker) {
  const Bytes& packet = GetParam();
  PostBoth();
  run.endpoint.Send(packet);
  EXPECT_EQ(b.read->Wait(0), uvc::kWaitTimedOut);
  EXPECT_EQ(a.read->Wait(0), 0);
  EXPECT_EQ(a.read->Status(), static_cast<RETURN_CODE>(packet.size()));
  EXPECT_EQ(a.Packet(packet.size()), packet);
}

INSTANTIATE_TEST_SUITE_P(NoPendingRead, StatusRoutingStrayPacket,
                         testing::Values(Bytes{2, kTerminal, 0, 0x08, 0, 1}, Bytes{1, kTerminal + 1, 0, 0x08, 0, 1},
                                         Bytes{1, kTerminal, 0, 0x07, 0, 1}, Bytes{1, kTerminal, 0}));

// bStatusType is judged by its low nibble here (its high one is reserved):
// 11h still names a VideoControl packet.
TEST(StatusPacketOf, PacketsAreOfTheirControlByOriginatorSelectorAndStatusType) {
  const uvc::StatusControl focusAuto{kTerminal, 0x08};
  EXPECT_TRUE(uvc::IsStatusPacketOf(Bytes{1, kTerminal, 0, 0x08}.data(), 4, focusAuto));
  EXPECT_TRUE(uvc::IsStatusPacketOf(Bytes{0x11, kTerminal, 0, 0x08}.data(), 4, focusAuto));
  EXPECT_FALSE(uvc::IsStatusPacketOf(Bytes{2, kTerminal, 0, 0x08}.data(), 4, focusAuto));
  EXPECT_FALSE(uvc::IsStatusPacketOf(Bytes{1, kTerminal, 0, 0x08}.data(), 3, focusAuto));
  EXPECT_FALSE(uvc::IsStatusPacketOf(nullptr, 6, focusAuto));
}

// A packet longer than the read it reaches is cut to that read's length.
TEST_F(StatusRouting, ARoutedPacketIsCutToItsReadsLength) {
  Post(router, a, 0x06, 8);
  Post(router, b, 0x08, 5);
  run.endpoint.Send(ValueChange(0x08, 1));
  ASSERT_EQ(b.read->Wait(0), 0);
  EXPECT_EQ(b.read->Status(), 5);
  EXPECT_EQ(b.buffer, (Bytes{1, kTerminal, 0, 0x08, 0, 0, 0, 0}));
}

// A cancelled read ends with its cancellation, even behind a read that waits
// on; one whose packet went to another read is not posted again.
TEST_F(StatusRouting, ACancelledReadEndsWithoutItsPacket) {
  PostBoth();
  b.read->Cancel();
  EXPECT_EQ(b.read->Wait(0), 0);
  EXPECT_EQ(b.read->Status(), kCancelled);
  EXPECT_EQ(run.endpoint.posted, 1);
  a.read->Cancel();
  EXPECT_EQ(a.read->Wait(0), 0);
  EXPECT_EQ(run.endpoint.posted, 0);
  EXPECT_EQ(run.endpoint.starts, 2);
}

// A cancel the stack completes later: the wait is for the cancelled read,
// not for the read posted before it, which may never end.
TEST_F(StatusRouting, ACancelledReadIsAwaitedByItself) {
  run.endpoint.slowCancel = true;
  PostBoth();
  b.read->Cancel();
  EXPECT_EQ(b.read->Wait(0), uvc::kWaitTimedOut);
  EXPECT_EQ(b.read->Wait(5000), 0);
  EXPECT_EQ(b.read->Status(), kCancelled);
  EXPECT_EQ(run.endpoint.posted, 1);
}

// A cancelled read whose transfer took another control's packet hands it on
// and ends without being posted again.
TEST_F(StatusRouting, ACancelledReadIsNotPostedAgain) {
  run.endpoint.slowCancel = true;
  PostBoth();
  a.read->Cancel();
  run.endpoint.Send(ValueChange(0x08, 1));  // taken by a's transfer before its cancel ends it
  EXPECT_EQ(a.read->Wait(0), 0);
  EXPECT_EQ(a.read->Status(), uvc::kFailed);
  EXPECT_EQ(run.endpoint.starts, 2);
  EXPECT_EQ(b.read->Wait(0), 0);
  EXPECT_EQ(b.Packet(6), ValueChange(0x08, 1));
}

// A read destroyed after its endpoint read took another control's packet
// hands it on before it goes.
TEST_F(StatusRouting, ADestroyedReadHandsOnThePacketItTook) {
  Post(router, a, 0x08);
  Post(router, b, 0x06);
  run.endpoint.Send(ValueChange(0x08, 1));  // a's own
  ASSERT_EQ(a.read->Wait(0), 0);
  Waiter c;
  Post(router, c, 0x07);
  run.endpoint.Send(InfoChange(0x07, 0x0F));  // taken by b's read
  run.endpoint.Send(InfoChange(0x06, 0x0F));  // taken by c's read
  c.read.reset();
  EXPECT_EQ(b.read->Wait(0), 0);
  EXPECT_EQ(b.Packet(6), InfoChange(0x06, 0x0F));
  EXPECT_EQ(run.endpoint.posted, 0);
}

// The same when the stack has given the destroyed read's transfer a packet
// and not yet signalled its end: the read awaits that end before it goes.
TEST_F(StatusRouting, ADestroyedReadAwaitsTheEndOfItsTransfer) {
  run.endpoint.lateEnd = true;
  PostBoth();
  run.endpoint.Send(ValueChange(0x08, 1));   // a's transfer: b's packet
  run.endpoint.Send(InfoChange(0x06, 0x0F)); // b's transfer: a's packet, its end not yet signalled
  ASSERT_EQ(b.read->Wait(uvc::kRequestTimeoutMs), 0);
  EXPECT_EQ(b.Packet(6), ValueChange(0x08, 1));
  b.read.reset();
  EXPECT_EQ(a.read->Wait(0), 0);
  EXPECT_EQ(a.read->Status(), 6);
  EXPECT_EQ(a.Packet(6), InfoChange(0x06, 0x0F));
  EXPECT_EQ(run.endpoint.posted, 0);
}

// A read posted while it is still posted is refused; the seam without an
// endpoint gives no read.
TEST_F(StatusRouting, OneTransferAtATimeAndNoneWithoutAnEndpoint) {
  Post(router, a, 0x06);
  EXPECT_EQ(a.read->Start(a.buffer.data(), 8), uvc::kFailed);
  EXPECT_EQ(run.endpoint.starts, 1);
  uvc::RequestServices none;
  const uvc::StatusRouter without(none);
  EXPECT_EQ(without.NewRead({kTerminal, 0x06}), nullptr);
  EXPECT_EQ(without.ServicesFor({kTerminal, 0x06}).newRead(), nullptr);
  EXPECT_NE(router.ServicesFor({kTerminal, 0x06}).newRead(), nullptr);
}

// ---- the Focus Auto test

// A camera terminal whose Focus Auto (asynchronous, on) holds both focus
// controls: a change sends the info change of Focus (Absolute), then of
// Focus (Relative), and its own value change, last or (`ownFirst`) first,
// as the class leaves the order to the device; 2 is refused with a STALL and
// a failure change of code 4.
struct FocusAutoCamera {
  bool ownFirst = false;
  bool readBackStalls = false;  // a GET_CUR right after a write that changed its value stalls (code 7)
  bool firstReadStalls = false;  // its first GET_CUR stalls (code 7)
  bool synchronous = false;      // GET_INFO 03h: no packet of its own
  bool codeReadFailsAfterTwo = false;  // the Request Error Code read after the refusal of 2 times out
  uint8_t cur = 1;
  uint8_t code = 0;
  int codeReads = 0;
  PostOrderEndpoint endpoint;

  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    endpoint.Request();
    if ((r.wIndex >> 8) == 0) {
      ++codeReads;
      if (codeReadFailsAfterTwo && std::exchange(refusedTwo_, false)) return uvc::kTransferTimedOut;
      return Answer(r, code);
    }
    const bool afterTakenWrite = std::exchange(tookWrite_, false);
    refusedTwo_ = false;
    if ((r.wValue >> 8) != uvc::kFocusAutoSelector) return Stalled(6);
    code = 0;
    switch (r.bRequest) {
      case uvc::kGetCur:
        if (std::exchange(firstReadStalls, false)) return Stalled(7);
        return readBackStalls && afterTakenWrite ? Stalled(7) : Answer(r, cur);
      case uvc::kGetDef: return Answer(r, 1);
      case uvc::kGetInfo: return Answer(r, synchronous ? 0x03 : 0x13);
      case uvc::kSetCur: return Set(*static_cast<const uint8_t*>(r.pOutBuffer));
      default: return Stalled(7);
    }
  }

 private:
  RETURN_CODE Set(uint8_t value) {
    if (value > 1) {
      const RETURN_CODE refused = Stalled(4);
      refusedTwo_ = true;
      if (!synchronous) endpoint.Send({1, kTerminal, 0, uvc::kFocusAutoSelector, 2, 4});
      return refused;
    }
    const bool changed = value != cur;
    cur = value;
    const uint8_t held = value == 1 ? 0x0F : 0x03;
    if (ownFirst && !synchronous) endpoint.Send(ValueChange(uvc::kFocusAutoSelector, value));
    if (changed) {
      endpoint.Send(InfoChange(uvc::kFocusAbsoluteSelector, held));
      endpoint.Send(InfoChange(uvc::kFocusRelativeSelector, held));
    }
    if (!ownFirst && !synchronous) endpoint.Send(ValueChange(uvc::kFocusAutoSelector, value));
    tookWrite_ = changed;
    return 1;
  }
  bool tookWrite_ = false;
  bool refusedTwo_ = false;
  RETURN_CODE Stalled(uint8_t c) {
    code = c;
    return uvc::kStalled;
  }
  static RETURN_CODE Answer(const tagTS_CONTROL_REQUEST& r, uint8_t value) {
    if (r.pInBuffer == nullptr || r.inLength == 0) return 0;
    *static_cast<uint8_t*>(r.pInBuffer) = value;
    return 1;
  }
};

// A camera terminal with Focus (Absolute), Focus (Relative) and Focus Auto.
Bytes FocusTerminal() {
  return {18, 0x24, 0x02, kTerminal, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x60, 0x00, 0x02};
}

struct FocusAutoRun {
  vt::FakeFunction fake;
  uvc::RequestServices services;
  TEST_STATUS status = 0;

  explicit FocusAutoRun(FocusAutoCamera& camera) {
    services = fake.Services();
    services.send = [&camera](const tagTS_CONTROL_REQUEST& r) { return camera.Send(r); };
    services.newRead = [&camera] { return camera.endpoint.NewRead(); };
    services.cancelIo = [] {};
    uvc::CourseServices course;
    course.requests = [this]() -> const uvc::RequestServices& { return services; };
    course.openStatusEndpoint = [](uvc::Position, uint16_t) { return true; };
    course.closeStatusEndpoint = [] {};
    const Bytes configuration = vt::SingleEntityFunction(FocusTerminal());
    const uvc::BlockView block(configuration.data(), configuration.size());
    status = uvc::RunControlCourse(uvc::FocusAutoTestRow(), course, block,
                                   static_cast<uint16_t>(configuration.size()), TEST_STATUS_SUCCESS);
  }
  std::vector<uint32_t> Tags() const {
    std::vector<uint32_t> tags;
    for (const auto& r : fake.rows) tags.push_back(r.second);
    return tags;
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    for (const auto& l : fake.lines)
      if ((l.status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT | TEST_STATUS_ERROR)) != 0) errors.push_back(l.text);
    return errors;
  }
};

class FocusAutoPacketOrder : public testing::TestWithParam<bool> {};

// The trial posts the focus controls' reads before its own: their packets,
// in either order, each reach the read of its control. The refusal of 2
// comes with its failure change in the own read (the notice and its code),
// and every trial passes with nothing left posted.
TEST_P(FocusAutoPacketOrder, EveryPacketReachesItsControlsRead) {
  FocusAutoCamera camera;
  camera.ownFirst = GetParam();
  FocusAutoRun run(camera);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{});
  EXPECT_EQ(run.Errors(), std::vector<std::string>{});
  EXPECT_EQ(run.status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "An interrupt was received with an Out-of-Bound request\n"));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "Call SET_CUR(0). (other valid value)"));
  EXPECT_EQ(camera.cur, 0);
  EXPECT_EQ(camera.endpoint.posted, 0);
}

// Trials 3 and 4 read the value back; a read-back that stalls has its
// Request Error Code read and is not judged.
TEST(FocusAutoReadBack, AStalledReadBackReadsTheCodeAndIsNotJudged) {
  FocusAutoCamera camera;
  camera.readBackStalls = true;
  FocusAutoRun taken(camera);
  EXPECT_EQ(taken.Tags(), std::vector<uint32_t>{});
  const int codeReads = camera.codeReads;
  FocusAutoCamera plain;
  FocusAutoRun run(plain);
  EXPECT_EQ(codeReads, plain.codeReads + 2);
}

// A starting value that could not be read (its GET_CUR stalled: 795) is
// taken as 0, so the first trial writes 1.
TEST(FocusAutoStart, AnUnreadStartIsZero) {
  FocusAutoCamera camera;
  camera.firstReadStalls = true;
  camera.cur = 0;
  FocusAutoRun run(camera);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{795});
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "Call SET_CUR(1) in order to confirm that a Control Change Interrupt is sent."))
      << testing::PrintToString(run.fake.Texts());
}

// A synchronous Focus Auto refuses 2 by a STALL; when its Request Error Code
// cannot be read the test says so and judges the code as 0 (814).
TEST(FocusAutoSynchronous, AnUnreadCodeOfTheRefusalIsSaid) {
  FocusAutoCamera camera;
  camera.synchronous = true;
  camera.codeReadFailsAfterTwo = true;
  FocusAutoRun run(camera);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ABORT, "Unable to get error code. (status = 0x80004000)"))
      << testing::PrintToString(run.fake.Texts());
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{814});
}

INSTANTIATE_TEST_SUITE_P(Orders, FocusAutoPacketOrder, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OwnChangeFirst" : "InfoChangesFirst");
                         });

}  // namespace
