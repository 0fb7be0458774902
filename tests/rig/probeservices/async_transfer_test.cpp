// The asynchronous control transfer through the driver channel on simulated
// USB Type-C bridges: the PPM's answer comes on the bridge's interrupt
// notification endpoint, whose transfer the manager starts before the class
// request that causes it.
#include <probeservices/async_control_transfer.h>

#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigsim/bridge_model.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>
#include <desckit/debug_caps.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "../rigservices/bench_fixture.h"

namespace {

// Return codes are signed, so a failure is negative. The cast lets a test compare one with an
// unsigned literal such as 0x80004008u.
uint32_t U(RETURN_CODE code) { return static_cast<uint32_t>(code); }

// Without KX_TEST_SOURCE_DIR the path is relative to the working directory, so the tests then have
// to start in the root of the source tree.
std::filesystem::path BridgeBench() {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests" / "fixtures" / "benches" / "typec-bridge.json";
}

// Plug takes the port and the device's name separately: it enumerates by port but looks the model
// up by name. The two must mean the same device of the bench file, as 2 with "bridge-good" and 3
// with "bridge-silent" do here.
constexpr uint8_t kGoodPort = 2;
constexpr uint8_t kSilentPort = 3;

// A PPM command block in the bridge's class request.
struct PpmRequest {
  // The request points into this object's own block, so the object has to stay alive and in place
  // until its request is over. A copy would still point at the block it was copied from.
  std::array<uint8_t, 8> block{};
  tagTS_CONTROL_REQUEST request{};

  // A wValue other than 0 makes the bridge stall the request.
  PpmRequest(uint8_t command, uint16_t parameter, uint16_t wValue = 0) {
    request.wValue = wValue;
    block[0] = command;
    // The parameter goes low byte first: 0x5AE5 gives block[2] = 0xE5 and block[3] = 0x5A. Byte 1
    // and bytes 4 to 7 stay 0.
    block[2] = static_cast<uint8_t>(parameter);
    block[3] = static_cast<uint8_t>(parameter >> 8);
    request.recipient = 1;
    request.requestType = 0x20;
    request.bRequest = 0x01;
    request.wIndex = 0;
    request.pOutBuffer = block.data();
    request.outLength = 8;
  }
};

// Each test gets a new bench, driver handles and interface from SetUp, then calls Plug for the
// bridge it needs. The pointers are built upwards, each object on the one before, and TearDown
// takes them down in the opposite order.
class AsyncTransferTest : public rstest::BenchFixture {
 protected:
  // On virtual time: the PPM's answers and the 5 s waits cost no real time,
  // and a loaded machine cannot make an answer late.
  void SetUp() override {
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("async transfer test");
    kx::platform::SetVirtualTimeForTesting(true);
    bench = rigsim::Bench::Load(BridgeBench());
    ASSERT_TRUE(bench->Register());
    // The bench is registered before the handles are made. The interface gets a bare pointer to
    // the handles and does not own them, so they have to outlive it.
    handles = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    iface = std::make_unique<CXHCITSInterface>(handles.get());
    ASSERT_EQ(iface->IsValid(), 0);
    ASSERT_EQ(iface->HCReset(), 0);
    iface->SetStackName(TS_STACK_XHCI);  // as the test services' stack choice does
  }
  void TearDown() override {
    // The manager was built on references to the device and the endpoint, and the endpoint on a
    // pointer to the device, so the user goes before what it uses. The base class comes after them
    // because all three work through the interface.
    manager.reset();
    endpoint.reset();
    device.reset();
    BenchFixture::TearDown();
    // Undoes the first two steps of SetUp, so that the next test starts without this registration
    // and on real time.
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // The bridge on `port`, configured, with its notification endpoint open.
  void Plug(uint8_t port, const char* name) {
    const rstest::Enumerated e = Enumerate(port, 3);
    _USB_DEVICE_DESCRIPTOR descriptor{};
    device = std::make_unique<CDevice>(iface.get(), e.address, &descriptor, UsbSuperSpeed, 0, port, 0, 0, e.slot,
                                       e.ep0);
    // The configuration is set before the endpoint is opened: in USB, endpoints other than 0 exist
    // only on a configured device.
    ASSERT_EQ(device->SetConfiguration(1), 0);
    endpoint = std::make_unique<CTestDeviceEndPoint>(iface.get(), device.get(), _TEST_USB2_EP_GEN_CAPABILITIES{}, 0xFF,
                                                     false);
    // Type, address, packet size and interval are all set before Open. Address 0x81 is endpoint 1
    // with the IN bit, and at 8 bytes a packet a whole answer fits into one.
    endpoint->SetTransferType(TS_USB_ENDPOINT_INTERRUPT);
    endpoint->SetEndPointAddress(0x81);
    endpoint->SetMaxPacketSize(8);
    ASSERT_EQ(endpoint->SetBInterval(8), 0);
    ASSERT_EQ(endpoint->Open(), 0);
    manager = std::make_unique<CAsyncControlTransferMgr>(*iface, *device, *endpoint);
    // The cast gives null both for a name the bench does not know and for a device that is no
    // bridge, and the assertion stops on either.
    model = std::dynamic_pointer_cast<rigsim::BridgeModel>(bench->Device(name));
    ASSERT_NE(model, nullptr);
  }

  // Transfers still outstanding on the bench's controller. The tests read it after a call to see
  // whether the notification read was completed or cancelled, or is still waiting.
  size_t Pending() { return bench->Controller(0).PendingCount(); }

  std::unique_ptr<CDevice> device;
  std::unique_ptr<CTestDeviceEndPoint> endpoint;
  std::unique_ptr<CAsyncControlTransferMgr> manager;
  std::shared_ptr<rigsim::BridgeModel> model;
  // A member, not a local of the test, so that the buffer outlives a read that is still pending
  // when a call returns.
  std::array<uint8_t, 8> answer{};

 private:
  kx::platform::ThreadRegistration self_;
};

struct CommandCase {
  uint8_t command;
  uint16_t parameter;
  uint32_t status;  // the status word the bridge answers with
};

class AsyncCommandTest : public AsyncTransferTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(AsyncCommandTest, TheAnswerComesOnTheNotificationEndpoint) {
  const CommandCase& c = GetParam();
  Plug(kGoodPort, "bridge-good");
  // Command Completed notifications on, so that every answer is sent.
  PpmRequest enable(rigsim::BridgeModel::kSetNotificationEnable, 0x0001);
  ASSERT_TRUE(AsyncTransferCompleted(manager->AsyncTransfer(enable.request, answer.data(), 8, 5000)));
  // The PPM takes another ordinary command only once that answer is acknowledged.
  if (c.command == rigsim::BridgeModel::kSetNotificationEnable) {
    // Only the case that sends a second enable command needs this step. The reset and acknowledge
    // cases go out with the first answer unacknowledged, and the acknowledge case is itself the
    // acknowledgement of it.
    PpmRequest ack(rigsim::BridgeModel::kAckPcrPan, 0x0002);
    ASSERT_TRUE(AsyncTransferCompleted(manager->AsyncTransfer(ack.request, answer.data(), 8, 5000)));
  }
  PpmRequest ppm(c.command, c.parameter);
  const AsyncTransferResult result = manager->AsyncTransfer(ppm.request, answer.data(), 8, 5000);
  // The triple follows the order of the work: the start of the notification read, the class
  // request, then the wait. The third value is the number of bytes received or the code that ended
  // the wait.
  EXPECT_EQ(U(std::get<0>(result)), 0u);
  EXPECT_GE(std::get<1>(result), 0);
  EXPECT_EQ(U(std::get<2>(result)), 8u) << "the eight bytes of the answer";
  EXPECT_TRUE(AsyncTransferStarted(result));
  EXPECT_TRUE(AsyncTransferCompleted(result));
  EXPECT_FALSE(AsyncTransferSTALL(result));
  EXPECT_FALSE(AsyncTransferTimeout(result));
  EXPECT_EQ(answer[0], 0x01) << "a PPM notification";
  // The status word is in bytes 4 to 7, low byte first. The top byte is widened before the shift
  // because a plain int would overflow into its sign bit from 0x80 on.
  EXPECT_EQ(answer[4] | (answer[5] << 8) | (answer[6] << 16) | (uint32_t{answer[7]} << 24), c.status);
  EXPECT_EQ(Pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AsyncCommandTest,
    ::testing::Values(CommandCase{rigsim::BridgeModel::kPpmReset, 0, rigsim::BridgeModel::kResetCompleted},
                      CommandCase{rigsim::BridgeModel::kSetNotificationEnable, 0x5AE5,
                                  rigsim::BridgeModel::kCommandCompleted},
                      CommandCase{rigsim::BridgeModel::kAckPcrPan, 0x0002,
                                  rigsim::BridgeModel::kAcknowledgeCommand}));

TEST_F(AsyncTransferTest, AStalledRequestCancelsTheEndpointTransfer) {
  Plug(kGoodPort, "bridge-good");
  // The last argument is wValue 1, so the request stalls when the notification read is already
  // running. No answer will ever end that read, so the manager has to cancel it, or it would keep
  // a pointer to the answer buffer.
  PpmRequest unknown(rigsim::BridgeModel::kGetCapability, 0, 1);
  const AsyncTransferResult result = manager->AsyncTransfer(unknown.request, answer.data(), 8, 5000);
  EXPECT_EQ(U(std::get<0>(result)), 0u);
  EXPECT_EQ(U(std::get<1>(result)), 0x80004008u);
  EXPECT_EQ(U(std::get<2>(result)), 0x80000000u) << "no wait after a failed request";
  EXPECT_TRUE(AsyncTransferSTALL(result));
  EXPECT_FALSE(AsyncTransferStarted(result));
  EXPECT_FALSE(AsyncTransferCompleted(result));
  EXPECT_EQ(Pending(), 0u) << "the notification read was cancelled before the return";
}

TEST_F(AsyncTransferTest, StartWithCancelOnErrorCancelsAfterAStall) {
  Plug(kGoodPort, "bridge-good");
  CTSEvent event;
  event.InitializeManualReset(iface.get(), static_cast<tagEVENT_TYPE>(2));
  PpmRequest unknown(rigsim::BridgeModel::kGetCapability, 0, 1);
  // Here the caller supplies the event and the cancel-on-error flag, which is true. The result has
  // to match that of the combined call after a stall.
  const AsyncTransferResult result =
      manager->AsyncTransferStart(unknown.request, answer.data(), 8, &event, true, 5000);
  EXPECT_TRUE(AsyncTransferSTALL(result));
  EXPECT_EQ(U(std::get<2>(result)), 0x80000000u);
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(AsyncTransferTest, ASilentDeviceTimesOutAndTheTransferIsCancelled) {
  Plug(kSilentPort, "bridge-silent");
  PpmRequest reset(rigsim::BridgeModel::kPpmReset, 0);
  // The same 5000 bounds both the read and the wait, so either may expire first with its own code.
  // The test therefore asks the predicate, which accepts both, and not for one exact value.
  const AsyncTransferResult result = manager->AsyncTransfer(reset.request, answer.data(), 8, 5000);
  EXPECT_TRUE(AsyncTransferStarted(result));
  // The wait or the transfer's own time-out, whichever ends first.
  EXPECT_TRUE(AsyncTransferTimeout(result)) << std::hex << U(std::get<2>(result));
  EXPECT_FALSE(AsyncTransferCompleted(result));
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(AsyncTransferTest, StartAndCompleteInTwoSteps) {
  Plug(kGoodPort, "bridge-good");
  CTSEvent event;
  event.InitializeManualReset(iface.get(), static_cast<tagEVENT_TYPE>(2));
  PpmRequest enable(rigsim::BridgeModel::kSetNotificationEnable, 0x5AE5);
  const AsyncTransferResult result = manager->AsyncTransferStart(enable.request, answer.data(), 8, &event, true, 5000);
  EXPECT_TRUE(AsyncTransferStarted(result));
  EXPECT_EQ(U(std::get<2>(result)), 0x80000000u) << "completed by the second step";
  // The command has reached the bridge by the time the start returns; only the answer is still to
  // be collected.
  EXPECT_EQ(model->NotificationEnable(), 0x5AE5);
  EXPECT_EQ(U(manager->AsyncTransferComplete(event, true, 5000)), 8u);
  EXPECT_EQ(answer[0], 0x01) << "the answer came";
}

TEST_F(AsyncTransferTest, CompleteWithoutCancelLeavesATimedOutTransferPending) {
  Plug(kSilentPort, "bridge-silent");
  {
    // The pending read signals this event, so the read has to be ended before the scope closes and
    // destroys it.
    CTSEvent event;
    event.InitializeManualReset(iface.get(), static_cast<tagEVENT_TYPE>(2));
    PpmRequest reset(rigsim::BridgeModel::kPpmReset, 0);
    // The read may run for 60000 but the waits below last only 100, so it is the wait that
    // expires, and the exact code can be checked.
    ASSERT_TRUE(AsyncTransferStarted(manager->AsyncTransferStart(reset.request, answer.data(), 8, &event, true, 60000)));
    EXPECT_EQ(U(manager->AsyncTransferComplete(event, false, 100)), 0x80005001u);
    EXPECT_EQ(Pending(), 1u) << "still pending on the caller's event";
    // A second look with cancel on time-out ends it.
    EXPECT_EQ(U(manager->AsyncTransferComplete(event, true, 100)), 0x80005001u);
    EXPECT_EQ(Pending(), 0u);
  }
}

// An endpoint that was never opened: a synchronous start fails at once.
TEST_F(AsyncTransferTest, AFailedStartWithCancelOnErrorSendsNoRequest) {
  Plug(kGoodPort, "bridge-good");
  // Same settings as the endpoint in Plug, but without the call to Open. It gets a manager of its
  // own, as the fixture's manager uses the open endpoint.
  CTestDeviceEndPoint closed(iface.get(), device.get(), _TEST_USB2_EP_GEN_CAPABILITIES{}, 0xFF, false);
  closed.SetTransferType(TS_USB_ENDPOINT_INTERRUPT);
  closed.SetEndPointAddress(0x81);
  CAsyncControlTransferMgr unopened(*iface, *device, closed);
  PpmRequest enable(rigsim::BridgeModel::kSetNotificationEnable, 0x5AE5);
  const AsyncTransferResult result = unopened.AsyncTransferStart(enable.request, answer.data(), 8, nullptr, true, 5000);
  EXPECT_LT(std::get<0>(result), 0);
  EXPECT_EQ(U(std::get<1>(result)), 0x80000000u) << "the request was not sent";
  // The model would hold 0x5AE5 had the command arrived, so 0 confirms from the bridge's side that
  // nothing was sent.
  EXPECT_EQ(model->NotificationEnable(), 0);
}

// With USB interaction switched off an endpoint start fails without ever
// signalling its event: giving it up must not wait for that event for ever.
class AsyncTransferWithoutUsb : public AsyncTransferTest {
 protected:
  // Call it after Plug, which needs working USB to enumerate and open the endpoint. The arguments
  // go into the application state before the set-up call, which is passed none itself.
  void NoUsb() {
    args_.AddArg("Debug", "NoUsbInteraction", "1");
    CAppState::SetIniArgs(args_);
    CUSBDebugCapabilities::SetupUsbDebugCapabilities();
  }
  void TearDown() override {
    // USB interaction comes back on before the base class destroys the endpoint and the device.
    // The empty arguments keep the switch from reaching later tests.
    CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
    args_ = CIniArgs();
    CAppState::SetIniArgs(args_);
    AsyncTransferTest::TearDown();
  }
  CIniArgs args_;
};

TEST_F(AsyncTransferWithoutUsb, AFailedStartIsGivenUpWithoutAnEndlessWait) {
  Plug(kGoodPort, "bridge-good");
  NoUsb();
  CTSEvent event;
  event.InitializeManualReset(iface.get(), static_cast<tagEVENT_TYPE>(2));
  PpmRequest reset(rigsim::BridgeModel::kPpmReset, 0);
  // Both ways in are tried, the start with the caller's event and then the combined call. That
  // each returns at all is part of the test.
  const AsyncTransferResult started = manager->AsyncTransferStart(reset.request, answer.data(), 8, &event, true, 5000);
  EXPECT_EQ(U(std::get<0>(started)), 0x80004008u);
  EXPECT_EQ(U(std::get<1>(started)), 0x80000000u);
  const AsyncTransferResult combined = manager->AsyncTransfer(reset.request, answer.data(), 8, 5000);
  EXPECT_EQ(U(std::get<0>(combined)), 0x80004008u);
  EXPECT_EQ(U(std::get<1>(combined)), 0x80000000u);
  EXPECT_EQ(U(std::get<2>(combined)), 0x80000000u);
}

TEST_F(AsyncTransferTest, ACopyUsesTheSameDeviceAndEndpoint) {
  Plug(kGoodPort, "bridge-good");
  const CAsyncControlTransferMgr copy(*manager);
  // Copied twice, the second time from a const manager, and the last copy does the transfer. The
  // reset needs no enable command first: the bridge answers it anyway.
  CAsyncControlTransferMgr second = copy;
  PpmRequest reset(rigsim::BridgeModel::kPpmReset, 0);
  EXPECT_TRUE(AsyncTransferCompleted(second.AsyncTransfer(reset.request, answer.data(), 8, 5000)));
}

// The predicates read nothing but the triple.
struct PredicateCase {
  AsyncTransferResult result;
  // What each predicate must say of the triple. More than one can be true: a transfer that timed
  // out was also started.
  bool started, completed, stall, timeout;
};

class AsyncPredicateTest : public ::testing::TestWithParam<PredicateCase> {};

TEST_P(AsyncPredicateTest, ReadTheTriple) {
  const PredicateCase& c = GetParam();
  EXPECT_EQ(AsyncTransferStarted(c.result), c.started);
  EXPECT_EQ(AsyncTransferCompleted(c.result), c.completed);
  EXPECT_EQ(AsyncTransferSTALL(c.result), c.stall);
  EXPECT_EQ(AsyncTransferTimeout(c.result), c.timeout);
}

// Braces refuse to narrow a literal above 0x7FFFFFFF into a signed code, hence the explicit cast.
constexpr RETURN_CODE C(uint32_t code) { return static_cast<RETURN_CODE>(code); }

// Started needs the first two values non-negative, and completed needs the third as well. So {0,
// 8, 0x80000000} is started but not completed, and a failed first value rules out both, whatever
// follows it. The stall shows in the second value, the time-out in the third, under either of two
// codes.
INSTANTIATE_TEST_SUITE_P(
    Triples, AsyncPredicateTest,
    ::testing::Values(PredicateCase{{C(0x80000000), C(0x80000000), C(0x80000000)}, false, false, false, false},
                      PredicateCase{{0, 8, 8}, true, true, false, false},
                      PredicateCase{{0, 8, C(0x80000000)}, true, false, false, false},
                      PredicateCase{{0, C(0x80004008), C(0x80000000)}, false, false, true, false},
                      PredicateCase{{0, 8, C(0x80005001)}, true, false, false, true},
                      PredicateCase{{0, 8, C(0x80004000)}, true, false, false, true},
                      PredicateCase{{C(0x80004008), 8, 8}, false, false, false, false},
                      // A warning code with bit 30 counts as started: only the sign is read.
                      PredicateCase{{C(0x4000400E), 8, C(0x4000400E)}, true, true, false, false}));

}  // namespace
