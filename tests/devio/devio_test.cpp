// The device I/O layer: enumeration, handles, synchronous and overlapped
// requests, completion order, cancellation and the "no callback under a lock"
// rule, against a scriptable driver object.
#include <platform/clock.h>
#include <platform/devio.h>
#include <platform/event.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

namespace kx::platform::devio {
namespace {

// ParseGuid returns an optional that is dereferenced here unchecked, during static initialisation,
// so these two texts must stay well formed. One is written with braces and the other without; both
// forms parse.
const Guid kGuidA = *ParseGuid("{AA5CCC6E-DCF2-43E7-AFEA-393BFD44ACBA}");
const Guid kGuidB = *ParseGuid("0C2A11B3-0000-4000-8000-00000000000B");

// The codes differ in their second argument, which is how the scripted driver tells them apart.
// kCodeSend also differs in its method: kMethodInDirect turns the caller's output buffer into a
// second input.
constexpr uint32_t kCodeEcho = ControlCode(0x22, 0x800, kMethodBuffered, 0);
constexpr uint32_t kCodeKeep = ControlCode(0x22, 0x801, kMethodBuffered, 0);
constexpr uint32_t kCodeFail = ControlCode(0x22, 0x802, kMethodBuffered, 0);
constexpr uint32_t kCodeSend = ControlCode(0x22, 0x803, kMethodInDirect, 0);

// Echo: completes at once with the input as output. Keep: holds the request
// until the test completes it. Fail: completes at once with kErrorGenFailure.
// Send: keeps the request (so the test can look at its direct input).
class ScriptedDriver : public DeviceDriver {
 public:
  // kErrorSuccess lets the open go through. Another value refuses it and reaches the opener as
  // LastError.
  uint32_t OnOpen(std::string_view, Handle, bool) override { return refuseOpen; }
  void OnClose(Handle) override { ++closes; }

  // Echo and Fail complete before this returns, so their issuer gets a final result from
  // DeviceIoControl itself. Any other code falls to the last branch, which is why Keep and Send
  // behave alike here.
  void OnIoControl(const std::shared_ptr<IoRequest>& request) override {
    if (onRequest) onRequest(*request);
    if (request->Code() == kCodeEcho) {
      request->Complete(kErrorSuccess, request->Input());
    } else if (request->Code() == kCodeFail) {
      request->Complete(kErrorGenFailure, request->Input());
    } else {
      // The deque is shared with the threads in TakeKept. The push comes before the signal so that
      // a woken waiter finds the request.
      std::lock_guard lock(mutex);
      kept.push_back(request);
      arrived.Set();
    }
  }

  // The hook runs before the mutex is taken. It may issue requests of its own, and a kept one
  // would need this same non-recursive mutex in OnIoControl.
  void OnCancel(const std::shared_ptr<IoRequest>& request) override {
    if (onCancel) onCancel(*request);
    std::lock_guard lock(mutex);
    cancelled.push_back(request);
  }

  // Waits for the next kept request and takes it.
  std::shared_ptr<IoRequest> TakeKept() {
    // The deque is looked at before each wait because an auto-reset event does not count. Two
    // requests that arrive before the first take leave one signal, and the second take must still
    // find its request. A signal with nothing behind it just goes round the loop again.
    for (;;) {
      {
        // The inner scope releases the mutex before the wait; holding it there would keep
        // OnIoControl from adding the request being waited for.
        std::lock_guard lock(mutex);
        if (!kept.empty()) {
          auto r = kept.front();
          kept.pop_front();
          return r;
        }
      }
      // Null means that no request arrived within one wait, so callers that cannot rule this out
      // check the result.
      if (!arrived.Wait(5000)) return nullptr;
    }
  }

  uint32_t refuseOpen = kErrorSuccess;
  std::atomic<int> closes{0};
  // The two hooks are not guarded by the mutex, so the tests change them from their own thread
  // while no other thread is issuing or cancelling.
  std::function<void(IoRequest&)> onRequest;
  std::function<void(IoRequest&)> onCancel;
  std::mutex mutex;
  std::deque<std::shared_ptr<IoRequest>> kept;
  // Holding the shared pointers keeps cancelled requests alive, so a test can compare them by
  // identity with the ones it took.
  std::vector<std::shared_ptr<IoRequest>> cancelled;
  Event arrived{ResetMode::Auto};
};

// Each test gets a fresh driver, one registered interface and two handles to it: sync blocks until
// a request is complete, async needs an Overlapped and may leave the request pending.
class DevIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimeScaleForTesting(0.01);
    driver = std::make_shared<ScriptedDriver>();
    registration = RegisterDeviceInterface({kGuidA, "\\\\?\\sim#xhci#0", "Sim xHCI 0", "xHCI"}, driver);
    ASSERT_TRUE(registration.IsRegistered());
    sync = OpenDevice("\\\\?\\sim#xhci#0", false);
    async = OpenDevice("\\\\?\\SIM#XHCI#0", true);  // paths compare without case
    ASSERT_NE(sync, kInvalidHandle);
    ASSERT_NE(async, kInvalidHandle);
  }
  void TearDown() override {
    CloseDevice(sync);
    CloseDevice(async);
  }

  std::shared_ptr<ScriptedDriver> driver;
  DeviceInterfaceRegistration registration;
  // TearDown runs even when an assertion in SetUp fails, so both handles need a defined value
  // before they are opened.
  Handle sync = kInvalidHandle;
  Handle async = kInvalidHandle;
};

TEST(DevIoGuid, ParseAndPrint) {
  const auto g = ParseGuid("{aa5ccc6e-dcf2-43e7-afea-393bfd44acba}");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->data1, 0xAA5CCC6Eu);
  EXPECT_EQ(g->data4[7], 0xBA);
  EXPECT_EQ(GuidToString(*g), "{AA5CCC6E-DCF2-43E7-AFEA-393BFD44ACBA}");
  // In order: empty, one digit short, an underscore for a hyphen, a digit that is not hexadecimal,
  // and an opening brace without its closing one.
  for (const char* bad : {"", "{AA5CCC6E-DCF2-43E7-AFEA-393BFD44ACB}", "AA5CCC6E_DCF2-43E7-AFEA-393BFD44ACBA",
                          "{AA5CCC6E-DCF2-43E7-AFEA-393BFD44ACBG}", "{AA5CCC6E-DCF2-43E7-AFEA-393BFD44ACBA"}) {
    EXPECT_FALSE(ParseGuid(bad).has_value()) << bad;
  }
}

TEST(DevIoEnumeration, ByGuidInRegistrationOrderWithNames) {
  auto d = std::make_shared<ScriptedDriver>();
  auto r1 = RegisterDeviceInterface({kGuidB, "enum#1", "Friendly", "Desc"}, d);
  auto r2 = RegisterDeviceInterface({kGuidA, "enum#other", std::nullopt, std::nullopt}, d);
  auto r3 = RegisterDeviceInterface({kGuidB, "enum#2", std::nullopt, "Only desc"}, d);
  ASSERT_TRUE(r1.IsRegistered() && r2.IsRegistered() && r3.IsRegistered());
  // The upper-case spelling collides with enum#1, so uniqueness ignores case just as opening does.
  // The next line shows that a registration without a driver is refused too.
  EXPECT_FALSE(RegisterDeviceInterface({kGuidB, "ENUM#1", {}, {}}, d).IsRegistered());  // path taken
  EXPECT_FALSE(RegisterDeviceInterface({kGuidB, "enum#9", {}, {}}, nullptr).IsRegistered());

  // enum#other was registered between these two under the other GUID, so the result shows both the
  // filter and the kept order.
  auto found = EnumerateDeviceInterfaces(kGuidB);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, "enum#1");
  EXPECT_EQ(found[0].friendlyName, "Friendly");
  EXPECT_EQ(found[1].path, "enum#2");
  EXPECT_FALSE(found[1].friendlyName.has_value());
  EXPECT_EQ(found[1].deviceDescription, "Only desc");

  // After this the path is unknown to both enumeration and opening. The open fails with
  // kErrorFileNotFound, a status from the layer, not one the driver chose.
  r1.Unregister();
  found = EnumerateDeviceInterfaces(kGuidB);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, "enum#2");
  EXPECT_EQ(OpenDevice("enum#1", true), kInvalidHandle);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
}

TEST_F(DevIoTest, OpenRefusalAndBadHandles) {
  driver->refuseOpen = 5;  // access denied
  EXPECT_EQ(OpenDevice("\\\\?\\sim#xhci#0", true), kInvalidHandle);
  EXPECT_EQ(LastError(), 5u);
  EXPECT_FALSE(CloseDevice(static_cast<Handle>(12345)));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);

  // An unknown handle fails at once and still signals the caller's event.
  Event done(ResetMode::Manual);
  Overlapped ov(&done);
  uint8_t out[4];
  EXPECT_FALSE(DeviceIoControl(static_cast<Handle>(12345), kCodeEcho, nullptr, 0, out, 4, nullptr, &ov));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  // No driver saw this request, yet event and status are set; a caller that goes straight to
  // waiting on the event would hang otherwise.
  EXPECT_TRUE(done.IsSet());
  EXPECT_EQ(ov.status.load(), kErrorInvalidHandle);

  // An overlapped handle needs an Overlapped; a buffer size without a buffer is refused.
  EXPECT_FALSE(DeviceIoControl(async, kCodeEcho, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_FALSE(DeviceIoControl(sync, kCodeEcho, nullptr, 4, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

TEST_F(DevIoTest, SynchronousRequestCopiesOutputBoundedByCapacity) {
  const uint8_t in[6] = {1, 2, 3, 4, 5, 6};
  uint8_t out[8] = {};
  // Starts at a value the call cannot produce, so the 6 below proves that the count was written.
  uint32_t bytes = 99;
  ASSERT_TRUE(DeviceIoControl(sync, kCodeEcho, in, 6, out, 8, &bytes, nullptr));
  EXPECT_EQ(bytes, 6u);
  EXPECT_EQ(out[5], 6);
  EXPECT_EQ(out[6], 0);

  uint8_t small[4] = {};
  // Six bytes are offered to a buffer of four: the call still succeeds, copies 1 to 4 and reports
  // the 4 copied, not the 6 offered.
  ASSERT_TRUE(DeviceIoControl(sync, kCodeEcho, in, 6, small, 4, &bytes, nullptr));
  EXPECT_EQ(bytes, 4u);  // never beyond the caller's buffer
  EXPECT_EQ(small[3], 4);

  // A failure still carries the driver's output; the result is false with its status.
  uint8_t failed[2] = {};
  EXPECT_FALSE(DeviceIoControl(sync, kCodeFail, in, 2, failed, 2, &bytes, nullptr));
  EXPECT_EQ(LastError(), kErrorGenFailure);
  EXPECT_EQ(failed[1], 2);
}

TEST_F(DevIoTest, SynchronousRequestBlocksUntilTheDriverThreadCompletes) {
  uint8_t out[3] = {};
  uint32_t bytes = 0;
  // The completion needs a second thread because the synchronous call below does not return before
  // it. TakeKept waits, so it does not matter which of the two threads gets there first.
  std::thread completer([&] {
    auto r = driver->TakeKept();
    ASSERT_NE(r, nullptr);
    const uint8_t answer[3] = {7, 8, 9};
    r->Complete(kErrorSuccess, answer);
  });
  EXPECT_TRUE(DeviceIoControl(sync, kCodeKeep, nullptr, 0, out, 3, &bytes, nullptr));
  completer.join();
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(out[2], 9);
  EXPECT_EQ(OutstandingRequestCount(sync), 0u);
}

TEST_F(DevIoTest, OverlappedPendingThenCompletedFromAnotherThread) {
  Event done(ResetMode::Auto);
  Overlapped ov(&done);
  uint8_t out[4] = {};
  // False with kErrorIoPending is the normal answer for a request that was accepted. From here
  // until completion, ov, its event and out must stay alive, since the completion writes to them.
  EXPECT_FALSE(DeviceIoControl(async, kCodeKeep, nullptr, 0, out, 4, nullptr, &ov));
  EXPECT_EQ(LastError(), kErrorIoPending);
  EXPECT_FALSE(ov.IsComplete());
  EXPECT_EQ(OutstandingRequestCount(async), 1u);

  uint32_t bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(async, &ov, &bytes, false));
  EXPECT_EQ(LastError(), kErrorIoIncomplete);

  auto r = driver->TakeKept();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->IsOverlapped());
  EXPECT_EQ(r->OutputCapacity(), 4u);
  // The lambda copies the shared pointer, so r stays usable here for the second completion tried
  // at the end.
  std::thread completer([r] {
    const uint8_t answer[2] = {0xAB, 0xCD};
    r->Complete(kErrorSuccess, answer);
  });
  // Once the event fires, output, count and status are all in place.
  ASSERT_TRUE(done.Wait(5000));
  // These values are read before the join on purpose: the event alone has to make them visible to
  // this thread.
  EXPECT_EQ(ov.status.load(), kErrorSuccess);
  EXPECT_EQ(ov.bytes.load(), 2u);
  EXPECT_EQ(out[1], 0xCD);
  completer.join();
  EXPECT_TRUE(GetOverlappedResult(async, &ov, &bytes, false));
  EXPECT_EQ(bytes, 2u);
  // A second completion is ignored.
  EXPECT_FALSE(r->Complete(kErrorGenFailure));
  EXPECT_EQ(ov.status.load(), kErrorSuccess);
}

TEST_F(DevIoTest, OverlappedImmediateSuccessAndFailureBothSignal) {
  Event done(ResetMode::Manual);
  Overlapped ov(&done);
  const uint8_t in[2] = {5, 6};
  uint8_t out[2] = {};
  uint32_t bytes = 0;
  // An overlapped call may also finish at once. It then returns true with the count filled in, and
  // still sets the event for callers that wait regardless.
  EXPECT_TRUE(DeviceIoControl(async, kCodeEcho, in, 2, out, 2, &bytes, &ov));
  EXPECT_EQ(bytes, 2u);
  EXPECT_TRUE(done.IsSet());

  // The event is manual-reset and still set from the success; without this the check after the
  // failing call would prove nothing.
  done.Reset();
  EXPECT_FALSE(DeviceIoControl(async, kCodeFail, in, 2, out, 2, &bytes, &ov));
  EXPECT_EQ(LastError(), kErrorGenFailure);
  EXPECT_TRUE(done.IsSet());
  EXPECT_FALSE(GetOverlappedResult(async, &ov, &bytes, true));  // no wait: already complete
  EXPECT_EQ(LastError(), kErrorGenFailure);
}

TEST_F(DevIoTest, WaitingForTheResultConsumesAnAutoResetEvent) {
  Event done(ResetMode::Auto);
  Overlapped ov(&done);
  uint8_t out[1] = {};
  ASSERT_FALSE(DeviceIoControl(async, kCodeKeep, nullptr, 0, out, 1, nullptr, &ov));
  auto r = driver->TakeKept();
  std::thread completer([r] {
    SleepMs(10000);  // long enough that the caller is already waiting
    const uint8_t one = 1;
    r->Complete(kErrorSuccess, std::span<const uint8_t>(&one, 1));
  });
  uint32_t bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(async, &ov, &bytes, true));
  completer.join();
  EXPECT_EQ(bytes, 1u);
  // The wait inside GetOverlappedResult took the signal. When the request is already complete
  // there is no wait and the signal stays, which is the case the next test starts from.
  EXPECT_FALSE(done.IsSet());
}

// A request cancelled and then collected leaves its auto-reset event set
// (the collection found it complete and did not wait); the next request
// issued with the same Overlapped must not look done before it is.
TEST_F(DevIoTest, IssuingARequestClearsASignalLeftFromTheOneBefore) {
  Event done(ResetMode::Auto);
  Overlapped ov(&done);
  uint8_t out[1] = {};
  ASSERT_FALSE(DeviceIoControl(async, kCodeKeep, nullptr, 0, out, 1, nullptr, &ov));
  (void)driver->TakeKept();
  ASSERT_TRUE(CancelIoEx(async, &ov));
  uint32_t bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(async, &ov, &bytes, true));
  ASSERT_TRUE(done.IsSet());

  ASSERT_FALSE(DeviceIoControl(async, kCodeKeep, nullptr, 0, out, 1, nullptr, &ov));
  auto second = driver->TakeKept();
  EXPECT_FALSE(done.IsSet()) << "the second request is still pending";
  EXPECT_TRUE(second->Complete(kErrorSuccess));
  EXPECT_TRUE(done.IsSet());
}

TEST_F(DevIoTest, CancelOneRequestByOverlapped) {
  Event e1(ResetMode::Manual), e2(ResetMode::Manual);
  Overlapped ov1(&e1), ov2(&e2);
  // The 0x11 fill makes a stray write by the cancel or by the late completion visible.
  uint8_t out1[4] = {0x11, 0x11, 0x11, 0x11}, out2[4] = {};
  ASSERT_FALSE(DeviceIoControl(async, kCodeKeep, nullptr, 0, out1, 4, nullptr, &ov1));
  ASSERT_FALSE(DeviceIoControl(async, kCodeKeep, nullptr, 0, out2, 4, nullptr, &ov2));
  // TakeKept hands requests out in arrival order, so r1 belongs to ov1 and r2 to ov2.
  auto r1 = driver->TakeKept();
  auto r2 = driver->TakeKept();

  EXPECT_TRUE(CancelIoEx(async, &ov1));
  EXPECT_TRUE(e1.IsSet());
  EXPECT_EQ(ov1.status.load(), kErrorOperationAborted);
  EXPECT_EQ(ov1.bytes.load(), 0u);
  EXPECT_EQ(out1[0], 0x11);  // nothing written on cancel
  EXPECT_TRUE(r1->IsCancelRequested());
  EXPECT_FALSE(e2.IsSet());
  // The driver has been told by the time CancelIoEx returns, and about the one matching request
  // alone.
  ASSERT_EQ(driver->cancelled.size(), 1u);
  EXPECT_EQ(driver->cancelled[0], r1);

  // The driver's late completion of the cancelled request is ignored.
  const uint8_t late[4] = {9, 9, 9, 9};
  EXPECT_FALSE(r1->Complete(kErrorSuccess, late));
  EXPECT_EQ(out1[0], 0x11);
  uint32_t bytes = 5;
  EXPECT_FALSE(GetOverlappedResult(async, &ov1, &bytes, true));
  EXPECT_EQ(LastError(), kErrorOperationAborted);
  EXPECT_EQ(bytes, 0u);

  EXPECT_FALSE(CancelIoEx(async, &ov1));  // already gone
  EXPECT_EQ(LastError(), kErrorNotFound);
  EXPECT_TRUE(CancelIoEx(async, nullptr));  // all of the handle
  EXPECT_EQ(ov2.status.load(), kErrorOperationAborted);
  EXPECT_TRUE(e2.IsSet());
  // With nothing left to cancel, CancelIoEx fails with kErrorNotFound, whereas CancelIo reports
  // success in the same situation.
  EXPECT_FALSE(CancelIoEx(async, nullptr));
  EXPECT_EQ(LastError(), kErrorNotFound);
}

TEST_F(DevIoTest, CancelIoTakesOnlyTheCallingThreadsRequests) {
  Event mine(ResetMode::Manual), theirs(ResetMode::Manual);
  Overlapped ovMine(&mine), ovTheirs(&theirs);
  ASSERT_FALSE(DeviceIoControl(async, kCodeKeep, nullptr, 0, nullptr, 0, nullptr, &ovMine));
  // Joining before the count is read makes sure that both requests are outstanding. The second one
  // stays pending after the thread that issued it has ended.
  std::thread other([&] { DeviceIoControl(async, kCodeKeep, nullptr, 0, nullptr, 0, nullptr, &ovTheirs); });
  other.join();
  ASSERT_EQ(OutstandingRequestCount(async), 2u);

  EXPECT_TRUE(CancelIo(async));
  EXPECT_EQ(ovMine.status.load(), kErrorOperationAborted);
  EXPECT_TRUE(mine.IsSet());
  EXPECT_FALSE(ovTheirs.IsComplete());
  EXPECT_FALSE(theirs.IsSet());
  EXPECT_EQ(OutstandingRequestCount(async), 1u);
  EXPECT_TRUE(CancelIo(async));  // nothing left of ours: still success
  EXPECT_FALSE(CancelIo(static_cast<Handle>(777)));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_TRUE(CancelIoEx(async, &ovTheirs));  // before its event goes out of scope
  EXPECT_TRUE(theirs.IsSet());
}

TEST_F(DevIoTest, ClaimedRequestIsCompletedByTheDriverAfterCancel) {
  // The driver claims the request before writing through addresses it carries;
  // a cancel then only asks, and the driver completes it as aborted itself.
  driver->onCancel = [](IoRequest& r) {
    // This completes the claimed request from inside the CancelIoEx call, so status and event can
    // be checked as soon as that call returns.
    if (r.IsCancelRequested()) r.Complete(kErrorOperationAborted);
  };
  Event done(ResetMode::Manual);
  Overlapped ov(&done);
  ASSERT_FALSE(DeviceIoControl(async, kCodeKeep, nullptr, 0, nullptr, 0, nullptr, &ov));
  auto r = driver->TakeKept();
  ASSERT_TRUE(r->Claim());
  ASSERT_TRUE(CancelIoEx(async, &ov));
  EXPECT_EQ(ov.status.load(), kErrorOperationAborted);
  EXPECT_TRUE(done.IsSet());

  // A request cancelled before the driver claims it cannot be claimed.
  Overlapped ov2(&done);
  ASSERT_FALSE(DeviceIoControl(async, kCodeKeep, nullptr, 0, nullptr, 0, nullptr, &ov2));
  auto r2 = driver->TakeKept();
  // Without the hook, the abort of the unclaimed request has to come from the layer itself.
  driver->onCancel = nullptr;
  ASSERT_TRUE(CancelIoEx(async, &ov2));
  EXPECT_FALSE(r2->Claim());
}

TEST_F(DevIoTest, InDirectRequestShowsTheCallersBufferAndWritesNothingBack) {
  uint8_t data[5] = {1, 2, 3, 4, 5};
  const uint8_t header[3] = {0xA, 0xB, 0xC};
  Event done(ResetMode::Manual);
  Overlapped ov(&done);
  ASSERT_FALSE(DeviceIoControl(async, kCodeSend, header, 3, data, 5, nullptr, &ov));
  auto r = driver->TakeKept();
  // The five bytes passed as the output buffer show up as direct input, and the three header bytes
  // as the ordinary input.
  ASSERT_EQ(r->DirectInput().size(), 5u);
  EXPECT_EQ(r->DirectInput()[4], 5);
  EXPECT_EQ(r->Input().size(), 3u);
  const uint8_t junk[5] = {9, 9, 9, 9, 9};
  ASSERT_TRUE(r->Complete(kErrorSuccess, junk));
  EXPECT_EQ(data[0], 1);  // the buffer is the driver's input, never overwritten
  EXPECT_EQ(ov.bytes.load(), 0u);

  ASSERT_FALSE(DeviceIoControl(async, kCodeSend, header, 3, data, 5, nullptr, &ov));
  r = driver->TakeKept();
  // A driver that consumed the buffer reports a bare count instead of output bytes. Here 1000 is
  // claimed for a buffer of 5, so 5 is stored.
  ASSERT_TRUE(r->CompleteWithCount(kErrorSuccess, 1000));
  EXPECT_EQ(ov.bytes.load(), 5u);  // capped at the buffer
}

TEST_F(DevIoTest, CloseAndUnregisterCancelOutstandingRequests) {
  Event e1(ResetMode::Manual), e2(ResetMode::Manual);
  Overlapped ov1(&e1), ov2(&e2);
  // A separate handle lets the test close one without touching the two that TearDown closes.
  Handle extra = OpenDevice("\\\\?\\sim#xhci#0", true);
  ASSERT_FALSE(DeviceIoControl(extra, kCodeKeep, nullptr, 0, nullptr, 0, nullptr, &ov1));
  EXPECT_TRUE(CloseDevice(extra));
  EXPECT_EQ(ov1.status.load(), kErrorOperationAborted);
  EXPECT_TRUE(e1.IsSet());
  EXPECT_EQ(driver->closes.load(), 1);

  ASSERT_FALSE(DeviceIoControl(async, kCodeKeep, nullptr, 0, nullptr, 0, nullptr, &ov2));
  registration.Unregister();
  EXPECT_EQ(ov2.status.load(), kErrorOperationAborted);
  EXPECT_TRUE(e2.IsSet());
  e2.Reset();
  // The handle outlives the registration: the status is kErrorDeviceNotConnected, not
  // kErrorInvalidHandle, and the event is signalled as for other immediate failures.
  EXPECT_FALSE(DeviceIoControl(async, kCodeEcho, nullptr, 0, nullptr, 0, nullptr, &ov2));
  EXPECT_EQ(LastError(), kErrorDeviceNotConnected);
  EXPECT_TRUE(e2.IsSet());
  EXPECT_TRUE(EnumerateDeviceInterfaces(kGuidA).empty());
}

TEST_F(DevIoTest, DriverMayCallTheLayerFromEveryCallback) {
  // Each callback re-enters the layer; a lock held around a callback would
  // deadlock here.
  driver->onRequest = [&](IoRequest& r) {
    // The request is already counted when the driver first sees it, so the count is 1 here. In
    // onCancel it has been removed before the callback, so the count is 0.
    EXPECT_EQ(OutstandingRequestCount(r.FileHandle()), 1u);
    EXPECT_EQ(EnumerateDeviceInterfaces(kGuidA).size(), 1u);
  };
  driver->onCancel = [&](IoRequest& r) {
    EXPECT_EQ(OutstandingRequestCount(r.FileHandle()), 0u);
    uint8_t out[1];
    EXPECT_TRUE(DeviceIoControl(sync, kCodeEcho, "x", 1, out, 1, nullptr, nullptr));
  };
  Event done(ResetMode::Manual);
  Overlapped ov(&done);
  ASSERT_FALSE(DeviceIoControl(async, kCodeKeep, nullptr, 0, nullptr, 0, nullptr, &ov));
  // The hook is cleared so that the echo issued from onCancel does not run these checks as well.
  driver->onRequest = nullptr;
  EXPECT_TRUE(CancelIoEx(async, &ov));
  EXPECT_TRUE(done.IsSet());
}

TEST_F(DevIoTest, ManyThreadsRacingCompletionAndCancelEachCompleteOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::atomic<bool> stop{false};
  std::thread completer([&] {
    while (!stop.load()) {
      auto r = driver->TakeKept();
      // Null comes back when a wait runs out, and the loop then looks at stop again. The result of
      // Complete is ignored because losing to a cancel is expected here.
      if (r) r->Complete(kErrorSuccess, r->Input());
    }
  });
  std::vector<std::thread> issuers;
  std::atomic<int> succeeded{0}, aborted{0};
  for (int t = 0; t < kThreads; ++t) {
    issuers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Event done(ResetMode::Auto);
        Overlapped ov(&done);
        // Thread and index travel through the request and back, so output delivered to the wrong
        // request would show up in the comparison below.
        const uint8_t in[2] = {uint8_t(t), uint8_t(i)};
        uint8_t out[2] = {};
        DeviceIoControl(async, kCodeKeep, in, 2, out, 2, nullptr, &ov);
        // This tries to cancel indexes 0, 3, up to 198, that is 67 of 200 per thread. Either side
        // may win, so the test counts outcomes without expecting a fixed split.
        if (i % 3 == 0) CancelIoEx(async, &ov);
        uint32_t bytes = 0;
        // Waiting here is also what allows done, ov and out to go out of scope at the end of each
        // round.
        if (GetOverlappedResult(async, &ov, &bytes, true)) {
          EXPECT_EQ(bytes, 2u);
          EXPECT_EQ(out[1], uint8_t(i));
          ++succeeded;
        } else {
          EXPECT_EQ(LastError(), kErrorOperationAborted);
          ++aborted;
        }
      }
    });
  }
  // The issuers are joined first because their pending requests still need the completer; stopping
  // it earlier could leave them waiting.
  for (auto& t : issuers) t.join();
  stop.store(true);
  driver->arrived.Set();
  completer.join();
  // Each of the 4 x 200 = 800 requests must end exactly once, as a success or as an abort.
  EXPECT_EQ(succeeded + aborted, kThreads * kPerThread);
  EXPECT_EQ(OutstandingRequestCount(async), 0u);
}

}  // namespace
}  // namespace kx::platform::devio
