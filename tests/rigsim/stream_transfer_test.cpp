// Bulk streams through the simulated controller: a transfer on a stream
// reaches the device as that stream's, one the device NAKed is offered again
// (through the stream) when the device says it has something, and a second
// transfer of a stream waits behind the first, oldest first per stream.
#include <rigsim/controller.h>
#include <rigsim/descriptor_device.h>

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "pending_recorder.h"
#include "test_devices.h"

namespace rigsim {
namespace {

using testing::Ending;
using testing::Recorder;

// A device whose bulk IN endpoint answers each stream from that stream's
// queue (NAKed while it is empty); an OUT packet [stream, value] queues a
// one-byte answer on the stream, and the device then asks to be offered
// its waiting transfers again.
class StreamDevice : public DescriptorDevice {
 public:
  StreamDevice() : DescriptorDevice("streams", UsbSpeed::Super, testing::SsDescriptors()) {}

  DeviceReply TransferStream(uint8_t address, uint16_t stream, std::span<uint8_t> data) override {
    offers.emplace_back(address, stream);
    if (address != 0x81) return DeviceReply::Stall();
    std::deque<uint8_t>& queue = answers[stream];
    if (queue.empty() || data.empty()) return DeviceReply::NoAnswer();
    data[0] = queue.front();
    queue.pop_front();
    return DeviceReply::Ack(1);
  }
  DeviceReply Transfer(uint8_t address, std::span<uint8_t> data) override {
    if (address == 0x81) return DeviceReply::Stall();  // a streamed endpoint moves data on its streams only
    if (data.size() >= 2) Queue(data[0], data[1]);
    return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
  }
  bool TakeTransferReadyRequest() override { return std::exchange(ready_, false); }

  void Queue(uint16_t stream, uint8_t value) {
    answers[stream].push_back(value);
    ready_ = true;
  }

  std::map<uint16_t, std::deque<uint8_t>> answers;
  std::vector<std::pair<uint8_t, uint16_t>> offers;

 private:
  bool ready_ = false;
};

class StreamTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("stream transfer test");
    ControllerConfig c;
    c.ports.push_back({PortProtocol::Usb3, UsbSpeed::Super, false});
    c.maxSlots = 4;
    c.portResetMs = 10;
    c.maxStreams = 16;
    hc_ = std::make_unique<SimController>(c);
    EXPECT_FALSE(hc_->Attach(1, device_));
    kx::platform::SleepMs(50);
    EnumerationParams p;
    p.rootPort = 1;
    p.speed = 3;
    p.maxPacketSize = 512;
    EXPECT_EQ(hc_->EnableSlot(p), IoStatus::Ok);
    EXPECT_EQ(hc_->AllocInputContext(p), IoStatus::Ok);
    EXPECT_EQ(hc_->InitEndpointContext(p), IoStatus::Ok);
    EXPECT_EQ(hc_->AddressDevice(p), IoStatus::Ok);
    EndpointParams in;
    in.slotId = p.slotId;
    in.port = 1;
    in.address = 0x81;
    in.type = 2;
    in.maxPacketSize = 1024;
    EXPECT_EQ(hc_->OpenStreams(in, 8, streams_), IoStatus::Ok);
    EndpointParams out = in;
    out.address = 0x01;
    EXPECT_EQ(hc_->OpenEndpoint(out, out_), IoStatus::Ok);
  }
  void TearDown() override {
    hc_.reset();
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // A one-byte read on `stream`, left running.
  Ending& Read(uint16_t stream) {
    endings_.push_back(std::make_unique<Ending>());
    buffers_.push_back(std::make_unique<std::vector<uint8_t>>(1, 0));
    std::unique_ptr<PendingIo> io = std::make_unique<Recorder>(endings_.back().get());
    const Submission s = hc_->SubmitTransfer(streams_.at(stream), *buffers_.back(), 20000, io);
    if (!s.pending) {
      endings_.back()->outcome.statusWord = s.statusWord;
      endings_.back()->done = true;
    }
    return *endings_.back();
  }
  // The OUT packet that queues `value` on `stream`.
  void Send(uint8_t stream, uint8_t value) {
    std::vector<uint8_t> data{stream, value};
    Ending ending;
    std::unique_ptr<PendingIo> io = std::make_unique<Recorder>(&ending);
    const Submission s = hc_->SubmitTransfer(out_, data, 20000, io);
    EXPECT_FALSE(s.pending);
  }
  void Settle() { kx::platform::SleepMs(5); }
  // What the i-th read received: in its buffer when it ended at once, in its
  // ending when it was kept.
  std::vector<uint8_t> Delivered(size_t i) const {
    return endings_.at(i)->outcome.data.empty() ? *buffers_.at(i) : endings_.at(i)->outcome.data;
  }

  std::shared_ptr<StreamDevice> device_ = std::make_shared<StreamDevice>();
  std::unique_ptr<SimController> hc_;
  std::vector<uint64_t> streams_;
  uint64_t out_ = 0;
  std::vector<std::unique_ptr<Ending>> endings_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> buffers_;
  kx::platform::ThreadRegistration self_;
};

TEST_F(StreamTransferTest, ATransferOnStreamFiveReachesStreamFive) {
  device_->Queue(5, 0x55);
  Ending& five = Read(5);
  Settle();
  ASSERT_TRUE(five);
  EXPECT_EQ(Delivered(0), std::vector<uint8_t>{0x55});
  ASSERT_FALSE(device_->offers.empty());
  EXPECT_EQ(device_->offers.front(), (std::pair<uint8_t, uint16_t>{0x81, 5}));
}

TEST_F(StreamTransferTest, ANakedStreamTransferIsOfferedAgainWhenTheDeviceAsks) {
  Ending& five = Read(5);
  Ending& three = Read(3);
  Settle();
  EXPECT_FALSE(five);
  EXPECT_FALSE(three);
  Send(5, 0xA5);
  Settle();
  ASSERT_TRUE(five);
  EXPECT_FALSE(five->aborted);
  EXPECT_EQ(Delivered(0), std::vector<uint8_t>{0xA5});
  EXPECT_FALSE(three);
  Send(3, 0xA3);
  Settle();
  ASSERT_TRUE(three);
  EXPECT_EQ(Delivered(1), std::vector<uint8_t>{0xA3});
  for (const auto& [address, stream] : device_->offers) EXPECT_NE(stream, 0) << "every offer went through a stream";
}

TEST_F(StreamTransferTest, ASecondTransferOfAStreamWaitsBehindTheFirst) {
  Ending& first = Read(4);
  device_->Queue(4, 1);  // the answer is there before the second read comes
  Ending& second = Read(4);
  Settle();
  Send(7, 0);  // any traffic: the device's request to be offered again is taken
  Settle();
  ASSERT_TRUE(first);
  EXPECT_EQ(Delivered(0), std::vector<uint8_t>{1});
  EXPECT_FALSE(second);
  Send(4, 2);
  Settle();
  ASSERT_TRUE(second);
  EXPECT_EQ(Delivered(1), std::vector<uint8_t>{2});
}

}  // namespace
}  // namespace rigsim
