// A bench of the test's own (or a shipped one) driven through the driver
// channel only, on virtual time: the rig's slot and address sequence for a
// device at any place in a hub tree, control requests on endpoint 0, and the
// hub requests that bring a downstream port up.
#pragma once

#include <rigsim/bench.h>

#include <drvchannel/devioctl.h>
#include <drvchannel/driver_handles.h>

#include <platform/clock.h>
#include <platform/event.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace rigsim::testing {

struct ChannelReply {
  int channel = 0;          // the channel call's result
  uint32_t statusWord = 0;  // what the driver wrote
  std::vector<uint8_t> data;
  uint8_t StatusByte() const { return static_cast<uint8_t>(statusWord >> 24); }
  bool Ok() const { return channel != 0 && StatusByte() == 0; }
};

// Where a device sits and how the slot reaches it.
struct Placement {
  uint8_t rootPort = 0;
  uint8_t speed = 0;  // the channel's numbering: 0 LS, 1 FS, 2 HS, 3 SS, 4 SS+, ...
  uint32_t routeString = 0;
  uint8_t ttSlot = 0;
  uint8_t ttPort = 0;
};

struct AddressedDevice {
  tagXHCI_ENUMERATE record{};
  void* ep0 = nullptr;
  bool addressed = false;  // Address Device (with SET_ADDRESS) succeeded
};

// A device notification wait posted on the channel. The channel completes
// into the record, the overlapped block and the event it was given, so they
// must outlive the request: a wait still pending when this goes out of scope
// (an assertion that ended the test early) is cancelled and its end awaited.
class NotificationWait {
 public:
  explicit NotificationWait(CDevIOCTL& channel) : channel_(channel) {}
  NotificationWait(const NotificationWait&) = delete;
  NotificationWait& operator=(const NotificationWait&) = delete;
  ~NotificationWait() {
    if (!posted_ || overlapped_.IsComplete()) return;
    channel_.CancelIo(&overlapped_);
    event_.Wait(kx::platform::kInfinite);
  }

  // The channel call's result: 0 while the wait is pending.
  int Post() {
    posted_ = true;
    return channel_.GetDevNotification(&record_, &overlapped_);
  }
  bool Cancel() { return channel_.CancelIo(&overlapped_) != 0; }
  bool Ended() const { return event_.IsSet(); }
  uint32_t Status() const { return overlapped_.status.load(); }
  // A logical bound: the bench runs on virtual time.
  bool WaitMs(uint32_t ms) { return event_.Wait(ms); }
  const _DEV_NOTIFICATION_TYPE& Record() const { return record_; }

 private:
  CDevIOCTL& channel_;
  kx::platform::Event event_{kx::platform::ResetMode::Manual};
  CDevIOCTL::Overlapped overlapped_{&event_};
  _DEV_NOTIFICATION_TYPE record_;
  bool posted_ = false;
};

class ChannelBench : public ::testing::Test {
 protected:
  void TearDown() override {
    channel_.reset();
    handles_.reset();
    bench_.reset();
    self_ = kx::platform::ThreadRegistration();
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // The bench is built on virtual time: a device plugged in at construction
  // counts its connect delay from a logical instant, not from a real one the
  // test reaches only as fast as the machine lets it.
  void StartFromText(const std::string& text) {
    TakePartInVirtualTime();
    Start(std::make_unique<Bench>(ParseBenchText(text, "test bench", ".")));
  }
  void StartFromFile(const std::filesystem::path& file) {
    TakePartInVirtualTime();
    Start(Bench::Load(file));
  }

  void Start(std::unique_ptr<Bench> bench) {
    TakePartInVirtualTime();
    bench_ = std::move(bench);
    ASSERT_TRUE(bench_->Register());
    handles_ = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    channel_ = std::make_unique<CXHCIDevIOCTL>(handles_.get());
    ASSERT_TRUE(channel_->InitCompleted());
    ASSERT_TRUE(channel_->HCInit());
  }

  // The test's own thread counts as running before virtual time starts, or
  // the clock could jump to the bench threads' first deadline (a device's
  // connect delay) before the test looks.
  void TakePartInVirtualTime() {
    if (self_.IsRegistered()) return;
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("channel bench test");
    kx::platform::UseVirtualTimeForSimulatedRun();
  }

  uint32_t PortStatus(uint8_t port) {
    uint32_t v = 0;
    EXPECT_TRUE(channel_->GetPortStatus(port, &v, 4));
    return v;
  }

  // `out`: the data stage of a host-to-device request (zeros when shorter).
  ChannelReply Request(void* ep0, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                       uint16_t length, uint32_t timeout = 5000, const std::vector<uint8_t>& out = {}) {
    ChannelReply r;
    r.data = out;
    r.data.resize(length);
    kx::platform::Event event(kx::platform::ResetMode::Auto);
    CDevIOCTL::Overlapped ov(&event);
    _XHCI_TRANSFER_REQUEST req;
    req.endpointHandle = drvchannel::AddressOf(ep0);
    req.setup = {bmRequestType, bRequest, wValue, wIndex, length};
    req.dataLength = length;
    req.dataAddress = drvchannel::AddressOf(r.data.data());
    req.dataDirection = (bmRequestType & 0x80) ? 1 : 0;
    req.optionByte = 1;
    req.overlappedAddress = drvchannel::AddressOf(&ov);
    req.waitFlag = 1;
    req.statusWordAddress = drvchannel::AddressOf(&r.statusWord);
    req.timeoutMs = timeout;
    r.channel = channel_->DoControlTransfer(&req);
    if (r.StatusByte() == 0) r.data.resize(std::min<size_t>(r.statusWord & 0xFFFFFF, length));
    return r;
  }

  // The rig's slot sequence: slot, contexts, default-state address, endpoint
  // 0, then Address Device with SET_ADDRESS.
  AddressedDevice Address(const Placement& at) {
    AddressedDevice d;
    tagXHCI_ENUMERATE& rec = d.record;
    rec.rootPort = at.rootPort;
    rec.speed = at.speed;
    rec.routeString = at.routeString;
    rec.ttHubSlotId = at.ttSlot;
    rec.ttPort = at.ttPort;
    rec.maxPacketSize0 = at.speed >= 3 ? 512 : at.speed == 2 ? 64 : 8;
    EXPECT_TRUE(channel_->EnumerateGetSlotID(&rec, 24));
    EXPECT_TRUE(channel_->EnumerateAllocInputContext(&rec, 24));
    EXPECT_TRUE(channel_->EnumerateInitEPContext(&rec, 24));
    rec.blockSetAddress = 1;
    EXPECT_TRUE(channel_->EnumerateSetAddress(&rec, 24));
    const uint8_t port = at.routeString == 0 ? at.rootPort : static_cast<uint8_t>(at.routeString & 0xF);
    EXPECT_TRUE(channel_->OpenEndpointXHCI(&d.ep0, rec.slotId, port, 0, 0, 0, rec.maxPacketSize0, 0, 0, 0, 0, 0, 0, 3));
    rec.blockSetAddress = 0;
    d.addressed = channel_->EnumerateSetAddress(&rec, 24) != 0;
    return d;
  }

  uint16_t ProductId(void* ep0) {
    const ChannelReply r = Request(ep0, 0x80, 6, 0x0100, 0, 18);
    return r.Ok() && r.data.size() == 18 ? static_cast<uint16_t>(r.data[10] | r.data[11] << 8) : 0;
  }

  // A hub's port status and change words (GET_STATUS to the port).
  std::pair<uint16_t, uint16_t> HubPortStatus(void* hubEp0, uint8_t port) {
    const ChannelReply r = Request(hubEp0, 0xA3, 0, 0, port, 4);
    EXPECT_TRUE(r.Ok());
    if (r.data.size() < 4) return {0, 0};
    return {static_cast<uint16_t>(r.data[0] | r.data[1] << 8), static_cast<uint16_t>(r.data[2] | r.data[3] << 8)};
  }
  bool HubPortFeature(void* hubEp0, bool set, uint16_t feature, uint8_t port) {
    return Request(hubEp0, 0x23, set ? 3 : 1, feature, port, 0).Ok();
  }
  // Configures a hub, tells a SuperSpeed hub its depth, and powers its ports.
  void BringUpHub(void* hubEp0, uint8_t ports, int depth = -1) {
    ASSERT_TRUE(Request(hubEp0, 0x00, 9, 1, 0, 0).Ok());
    if (depth >= 0) {
      ASSERT_TRUE(Request(hubEp0, 0x20, 12, static_cast<uint16_t>(depth), 0, 0).Ok());
    }
    for (uint8_t p = 1; p <= ports; ++p) ASSERT_TRUE(HubPortFeature(hubEp0, true, 8, p));
  }

  std::unique_ptr<Bench> bench_;
  std::unique_ptr<CDriverHandles> handles_;
  std::unique_ptr<CXHCIDevIOCTL> channel_;
  kx::platform::ThreadRegistration self_;
};

}  // namespace rigsim::testing
