// How the simulated stack serves an interrupt endpoint whose device does not
// answer well: a NAKed transaction tried again once each service interval
// (and only then), a transaction nobody answers tried CErr times before the
// transfer fails, and the controller knobs that get each of these wrong. The
// bus trace is what is judged, under virtual time.
#include <rigsim/controller.h>
#include <rigsim/descriptor_device.h>

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pending_recorder.h"
#include "test_devices.h"

namespace rigsim {
namespace {

using testing::Ending;
using testing::Recorder;

// A device whose data endpoints answer every transaction the same way, by
// the mode it was set to.
class AnsweringDevice : public DescriptorDevice {
 public:
  explicit AnsweringDevice(DeviceReply answer) : DescriptorDevice("answering", UsbSpeed::High, HighSpeedDescriptors()), answer_(answer) {}
  DeviceReply Transfer(uint8_t, std::span<uint8_t>) override { return answer_; }
  // It answers so because it was told to, not for want of data.
  bool AnswersByRespondMode(uint8_t) override { return true; }

 private:
  static DescriptorSet HighSpeedDescriptors() {
    DescriptorSet set = testing::SsDescriptors();
    set.device[2] = 0x00;  // bcdUSB 2.00
    set.device[3] = 0x02;
    set.device[7] = 64;
    set.bos.clear();
    return set;
  }
  DeviceReply answer_;
};

struct RetryCase {
  const char* name;
  DeviceReply answer;
  uint8_t interval;
  uint8_t errorCount;
  const char* knob;  // "" for the good controller
  bool in;
};

class InterruptRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("interrupt retry test");
  }
  void TearDown() override {
    hc_.reset();
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // The controller with `knob` set, the device on its USB 2 port, addressed,
  // and an interrupt endpoint 1 of `interval` and `errorCount` open.
  uint64_t Start(const DeviceReply& answer, uint8_t interval, uint8_t errorCount, const std::string& knob, bool in) {
    ControllerConfig c;
    c.ports.push_back({PortProtocol::Usb2, UsbSpeed::High, false});
    c.maxSlots = 4;
    c.portResetMs = 10;
    XhciFaults& f = c.xhci.faults;
    if (knob == "interruptServedAtHalfInterval") f.interruptServedAtHalfInterval = true;
    if (knob == "nakRetriedTwiceInInterval") f.nakRetriedTwiceInInterval = true;
    if (knob == "interruptTimeoutTriedTwice") f.interruptTimeoutTriedTwice = true;
    hc_ = std::make_unique<SimController>(c);
    EXPECT_FALSE(hc_->Attach(1, std::make_shared<AnsweringDevice>(answer)));
    kx::platform::SleepMs(50);
    uint32_t portsc = 0;
    EXPECT_EQ(hc_->PortFunction(1, 0, 0, portsc), IoStatus::Ok);  // the port reset a USB 2 device needs
    kx::platform::SleepMs(20);
    EnumerationParams p;
    p.rootPort = 1;
    p.speed = 2;
    p.maxPacketSize = 64;
    EXPECT_EQ(hc_->EnableSlot(p), IoStatus::Ok);
    EXPECT_EQ(hc_->AllocInputContext(p), IoStatus::Ok);
    EXPECT_EQ(hc_->InitEndpointContext(p), IoStatus::Ok);
    EXPECT_EQ(hc_->AddressDevice(p), IoStatus::Ok);
    EndpointParams ep;
    ep.slotId = p.slotId;
    ep.port = 1;
    ep.address = static_cast<uint8_t>(in ? 0x81 : 0x01);
    ep.type = 3;
    ep.maxPacketSize = 512;
    ep.interval = interval;
    ep.errorCount = errorCount;
    uint64_t handle = 0;
    EXPECT_EQ(hc_->OpenEndpoint(ep, handle), IoStatus::Ok);
    hc_->Trace().Mark("start");
    return handle;
  }

  // One transfer of 512 bytes with a `timeoutMs` time-out, waited for.
  Ending& Transfer(uint64_t handle, uint32_t timeoutMs) {
    data_.assign(512, 0);
    std::unique_ptr<PendingIo> io = std::make_unique<Recorder>(&ending_);
    const Submission s = hc_->SubmitTransfer(handle, data_, timeoutMs, io);
    if (!s.pending) {
      ending_.outcome.statusWord = s.statusWord;
      ending_.done = true;
    }
    for (int i = 0; i < 1000 && !ending_; ++i) kx::platform::SleepMs(10);
    return ending_;
  }

  // The start of each try of the window's one data transaction, and how each ended.
  std::vector<uint64_t> TryStarts(std::vector<TraceKind>* ends = nullptr) {
    const TraceWindow w = hc_->Trace().Window();
    std::vector<uint64_t> starts;
    const auto last = w.LastTransaction();
    if (!last) return starts;
    for (const auto& t : last->tries) {
      starts.push_back(t.front().timeUs);
      if (ends) ends->push_back(t.back().kind);
    }
    return starts;
  }

  std::unique_ptr<SimController> hc_;
  std::vector<uint8_t> data_;
  Ending ending_;
  kx::platform::ThreadRegistration self_;
};

std::vector<uint64_t> Spacings(const std::vector<uint64_t>& starts) {
  std::vector<uint64_t> s;
  for (size_t k = 1; k < starts.size(); ++k) s.push_back(starts[k] - starts[k - 1]);
  return s;
}

TEST_F(InterruptRetryTest, ANakedTransactionIsTriedOnceEachServiceInterval) {
  struct Row {
    uint8_t interval;
    const char* knob;
    uint32_t timeoutMs;
    uint64_t spacingUs;  // between the tries after the first pair
    bool pairs;          // the knob's two tries in one interval
    bool in;
  };
  for (const Row& r : {Row{3, "", 20, 1000, false, false}, Row{0, "", 5, 125, false, true},
                       Row{5, "", 40, 4000, false, true}, Row{3, "interruptServedAtHalfInterval", 20, 500, false, false},
                       Row{3, "nakRetriedTwiceInInterval", 20, 1000, true, false}}) {
    SCOPED_TRACE(std::string(r.knob) + " interval " + std::to_string(r.interval));
    const uint64_t handle = Start(DeviceReply::Nak(), r.interval, 3, r.knob, r.in);
    ending_.done = false;
    Ending& end = Transfer(handle, r.timeoutMs);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->statusWord >> 24, 0xFFu) << "the time-out ends it";
    std::vector<TraceKind> ends;
    const std::vector<uint64_t> starts = TryStarts(&ends);
    ASSERT_GE(starts.size(), 4u);
    for (const TraceKind k : ends) EXPECT_EQ(k, TraceKind::Nak);
    const std::vector<uint64_t> spacings = Spacings(starts);
    for (size_t k = 1; k < spacings.size(); ++k) {
      if (r.pairs) {
        EXPECT_EQ(spacings[k], k % 2 == 1 ? 0u : r.spacingUs) << k;
      } else {
        EXPECT_EQ(spacings[k], r.spacingUs) << k;
      }
    }
    // About one try per interval of the time-out.
    const uint64_t expected = uint64_t{r.timeoutMs} * 1000 / r.spacingUs * (r.pairs ? 2 : 1);
    EXPECT_NEAR(static_cast<double>(starts.size()), static_cast<double>(expected), 0.2 * expected + 2);
  }
}

TEST_F(InterruptRetryTest, ATransactionNobodyAnswersIsTriedCErrTimesThenFails) {
  struct Row {
    uint8_t errorCount;
    const char* knob;
    size_t tries;
    uint32_t status;
  };
  for (const Row& r : {Row{3, "", 3, 0x08}, Row{1, "", 1, 0x08}, Row{2, "", 2, 0x08},
                       Row{3, "interruptTimeoutTriedTwice", 2, 0x08}, Row{0, "", 1, 0xFF}}) {
    for (const bool in : {false, true}) {
      SCOPED_TRACE(std::string(r.knob) + " CErr " + std::to_string(r.errorCount) + (in ? " IN" : " OUT"));
      const uint64_t handle = Start(DeviceReply::NoHandshake(), 4, r.errorCount, r.knob, in);
      ending_.done = false;
      Ending& end = Transfer(handle, 200);
      ASSERT_TRUE(end);
      EXPECT_EQ(end->statusWord >> 24, r.status);
      std::vector<TraceKind> ends;
      EXPECT_EQ(TryStarts(&ends).size(), r.tries);
      for (const TraceKind k : ends) EXPECT_EQ(k, TraceKind::NoHandshake);
    }
  }
}

}  // namespace
}  // namespace rigsim
