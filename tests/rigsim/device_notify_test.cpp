// Device arrival and removal reach a test's message filter: the bench plugs
// or pulls a device, or a controller's driver instance comes or goes, and
// every registration for that interface class gets its WM_DEVICECHANGE
// through the main window's message path, with the broadcast record a test
// reads the class and the device's name from.
#include <rigsim/bench.h>

#include <benchcore/AppState.h>
#include <benchcore/DebugConfig.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/WindowsMessage.h>
#include <platform/clock.h>
#include <promptkit/message_handler.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace rigsim {
namespace {

constexpr KXGUID kUsbDeviceClass{0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr KXGUID kHubClass{0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};
constexpr KXGUID kTestDriverClass{0xAA5CCC6E, 0xDCF2, 0x43E7, {0xAF, 0xEA, 0x39, 0x3B, 0xFD, 0x44, 0xAC, 0xBA}};
// Windows' own event codes for WM_DEVICECHANGE, compared with what CWMDeviceChange::EventType
// returns.
constexpr uint64_t kArrival = 0x8000;
constexpr uint64_t kRemoveComplete = 0x8004;
constexpr uint8_t kSsPort = 5;

// The main window: every message it is sent takes the window's first step
// (queued for the test when it is the one waited for).
class MainWindow : public promptkit::IMessageSink {
 public:
  bool Post(uint32_t message, promptkit::MessageWParam wParam, promptkit::MessageLParam lParam) override {
    // Posting is just an immediate Send, so a posted message is counted and filtered before Post
    // returns. Send returns 0 for every message, so Post reports success each time.
    return Send(message, wParam, lParam) == 0;
  }
  promptkit::MessageResult Send(uint32_t message, promptkit::MessageWParam wParam,
                                promptkit::MessageLParam lParam) override {
    // Counted before the filter is consulted, so the count also covers messages that are never
    // queued. The last test relies on this: the count reaches 1 while the queue stays empty.
    if (message == KX_WM_DEVICECHANGE) ++deviceChanges;
    QueueWindowMessageIfFiltered(this, message, wParam, lParam);
    return 0;
  }
  int deviceChanges = 0;
};

// Holds its own copies of the name and GUID, because Drain lets go of each message before popping
// the next one.
struct Seen {
  uint64_t event;
  KXGUID interfaceClass;
  std::string name;
};

class DeviceNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetTimeScaleForTesting(0.01);
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    window_ = std::make_shared<MainWindow>();
    // This is a raw pointer, so window_ has to stay alive until TearDown clears it.
    CAppState::MainWindowHandle(window_.get());
    CUIUpdate::GetUIUpdate()->SetHWnd(window_);
    // Without this filter the window still counts device changes, but Drain finds nothing to
    // return.
    CAppState::SetMessageToFilter(KX_WM_DEVICECHANGE);
    bench_ = Bench::Load(Bench::DefaultBenchFile());
    // A fatal failure here makes gtest skip the test body, so the tests can use bench_ without
    // checking it again.
    ASSERT_TRUE(bench_);
  }
  void TearDown() override {
    // The bench goes first, while the window and filter are still installed, so a message sent
    // during its destruction would still find a live window.
    bench_.reset();
    CAppState::ClearMessageToFilter();
    CUIUpdate::GetUIUpdate()->SetHWnd(nullptr);
    CAppState::MainWindowHandle(nullptr);
  }

  // Everything queued for the test, oldest first.
  std::vector<Seen> Drain() {
    // Pops until the queue gives back null. Each call therefore returns only what arrived since
    // the previous one, which lets a test check its steps one after another.
    std::vector<Seen> seen;
    while (KXWindowsMessagePtr message = CAppState::PopWindowsMessage()) {
      auto* change = dynamic_cast<CWMDeviceChange*>(message.get());
      EXPECT_NE(change, nullptr);
      // The failed expectation above does not end the loop. Skipping the entry avoids a null
      // dereference and still empties the queue for the next call.
      if (change == nullptr) continue;
      uint32_t type = 0;
      EXPECT_TRUE(change->DevType(type));
      EXPECT_EQ(type, 5u) << "a device-interface record";
      // A missing name becomes an empty string, since building a std::string from a null pointer
      // is undefined.
      Seen entry{change->EventType(), {}, change->DevInterfaceDevName() ? change->DevInterfaceDevName() : ""};
      if (const uint8_t* guid = change->DevInterfaceGuid()) std::memcpy(&entry.interfaceClass, guid, sizeof(KXGUID));
      seen.push_back(entry);
    }
    return seen;
  }

  static bool Same(const KXGUID& a, const KXGUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

  std::shared_ptr<MainWindow> window_;
  std::unique_ptr<Bench> bench_;
};

TEST_F(DeviceNotifyTest, ABenchActionReachesTheRegistrationsOfItsClass) {
  CDeviceInterfaceRegistrar usbDevices(kUsbDeviceClass);
  // The control registration: it matches none of the devices moved below, so a message sent
  // regardless of class would push the count above two.
  CDeviceInterfaceRegistrar hubs(kHubClass);
  ASSERT_TRUE(usbDevices.IsValid());
  ASSERT_TRUE(hubs.IsValid());

  // Bench actions return something that tests true on failure, so ASSERT_FALSE here means the
  // action worked.
  ASSERT_FALSE(bench_->Detach(0, kSsPort));
  ASSERT_FALSE(bench_->Attach(0, 7, "ss-good"));
  const std::vector<Seen> seen = Drain();
  ASSERT_EQ(seen.size(), 2u) << "one message each, to the USB device registration only";
  EXPECT_EQ(seen[0].event, kRemoveComplete);
  EXPECT_EQ(seen[1].event, kArrival);
  for (const Seen& s : seen) EXPECT_TRUE(Same(s.interfaceClass, kUsbDeviceClass));
  // The name carries the port, and for the arrival also the bench's device name. This ties each
  // message to its action: port 5 was emptied, port 7 was filled.
  EXPECT_NE(seen[0].name.find("&P5#"), std::string::npos) << seen[0].name;
  EXPECT_NE(seen[1].name.find("&P7#ss-good#"), std::string::npos) << seen[1].name;
  EXPECT_EQ(window_->deviceChanges, 2);

  // A power cycle: the device goes and comes back.
  ASSERT_FALSE(bench_->PowerCycle(0, 7, 10));
  const std::vector<Seen> cycle = Drain();
  ASSERT_EQ(cycle.size(), 2u);
  EXPECT_EQ(cycle[0].event, kRemoveComplete);
  EXPECT_EQ(cycle[1].event, kArrival);

  // A bench action that fails announces nothing.
  EXPECT_TRUE(bench_->Detach(0, 3));
  EXPECT_TRUE(Drain().empty());
}

TEST_F(DeviceNotifyTest, DriverInstancesComeAndGoAndEveryClassRegistrationHearsAll) {
  // Built without a class, so it hears both the driver instances and the USB devices below.
  CDeviceInterfaceRegistrar everything;
  ASSERT_TRUE(everything.IsValid());
  ASSERT_TRUE(bench_->Register());
  const std::vector<std::string> paths = bench_->InstancePaths();
  ASSERT_FALSE(paths.empty());
  std::vector<Seen> seen = Drain();
  // One arrival for each driver instance, the first one carrying the first path.
  ASSERT_EQ(seen.size(), paths.size());
  EXPECT_EQ(seen[0].event, kArrival);
  EXPECT_TRUE(Same(seen[0].interfaceClass, kTestDriverClass));
  EXPECT_EQ(seen[0].name, paths[0]);

  // With the driver registered, a plugged device still yields a single message, of the USB device
  // class and not the driver's.
  ASSERT_FALSE(bench_->Attach(0, 2, "hs-good"));
  seen = Drain();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(Same(seen[0].interfaceClass, kUsbDeviceClass));

  bench_->Unregister();
  seen = Drain();
  ASSERT_EQ(seen.size(), paths.size());
  EXPECT_EQ(seen[0].event, kRemoveComplete);
  EXPECT_EQ(seen[0].name, paths[0]);
}

TEST_F(DeviceNotifyTest, NothingIsSentOnceTheRegistrationEndsOrWithoutTheFilter) {
  {
    CDeviceInterfaceRegistrar usbDevices(kUsbDeviceClass);
    // The registration stays alive here, so an empty queue can only come from the missing filter.
    CAppState::ClearMessageToFilter();
    ASSERT_FALSE(bench_->Detach(0, kSsPort));
    EXPECT_EQ(window_->deviceChanges, 1) << "the window hears it";
    // Restored before draining, to show that a message which passed while the filter was off is
    // not delivered late.
    CAppState::SetMessageToFilter(KX_WM_DEVICECHANGE);
    EXPECT_TRUE(Drain().empty()) << "no test was waiting for it";
  }
  // The registrar ended with the block above while the filter is on again. The count staying at 1
  // shows that the window is no longer called at all, not merely that nothing was queued.
  ASSERT_FALSE(bench_->Attach(0, kSsPort, "ss-good"));
  EXPECT_EQ(window_->deviceChanges, 1);
  EXPECT_TRUE(Drain().empty());
}

}  // namespace
}  // namespace rigsim
