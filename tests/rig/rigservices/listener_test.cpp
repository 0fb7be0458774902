// The interrupt listener over the simulated bench: interrupts raised on the
// bench arrive in order, waits are bounded, stopping ends every outstanding
// request, and the listener starts and stops cleanly again and again.
#include "bench_fixture.h"

#include <platform/devio.h>

namespace rstest {
namespace {

using namespace rigservices;

// Drives the interrupt listener from both ends: the bench raises values on a controller, the
// listener's outstanding driver requests complete with them, and WaitForInterrupt or WaitForResult
// takes them from its queue in order. The usual order of calls is primitive mode first, then
// ReplaceInterruptListener, which makes and starts the listener; without that mode it makes none.
// Results seen here are 0 for success, 0x80005001 for a wait that ran out and 0x80000000 for a
// refusal. A derived fixture repeats the ordering test in virtual time.
class ListenerTest : public BenchFixture {
 protected:
  void Raise(uint32_t value) { ASSERT_TRUE(Controller().RaiseInterrupt(value)) << value; }

  // Until the listener has its 32 requests outstanding (bounded).
  void AwaitOutstanding(size_t count) {
    // The listener thread sends its requests in its own time, so the count is polled. The second
    // check is fatal and prints the real count, but it ends just this helper, not the calling
    // test.
    EXPECT_TRUE(AwaitCondition([&] { return Controller().PendingCount() == count; }));
    ASSERT_EQ(Controller().PendingCount(), count);
  }
};

TEST_F(ListenerTest, FortyRaisedInterruptsArriveInOrder) {
  iface->SetPrimitiveMode(true);
  ASSERT_EQ(iface->ReplaceInterruptListener(), 0);
  ASSERT_NE(iface->GetInterruptListener(), nullptr);
  AwaitOutstanding(CInterruptListener::kSlots);
  // More than the 32 outstanding requests: the rest waits in the driver.
  for (uint32_t i = 0; i < 40; ++i) Raise(0x1000 + i);
  for (uint32_t i = 0; i < 40; ++i) {
    uint32_t value = 0;
    ASSERT_EQ(iface->WaitForInterrupt(kPatience, value), 0) << i;
    EXPECT_EQ(value, 0x1000 + i);
  }
  uint32_t value = 0;
  EXPECT_EQ(static_cast<uint32_t>(iface->WaitForInterrupt(0, value)), 0x80005001u) << "all taken";
}

TEST_F(ListenerTest, InterruptsRaisedBeforeTheListenerListensAreNotLost) {
  iface->SetPrimitiveMode(true);
  // This test builds its own listener, so it puts the controller into primitive mode itself. The
  // three values are raised while no request is outstanding and have to wait in the driver until
  // Start sends some.
  ASSERT_TRUE(iface->GetXHCIDevIOCTL()->HCInitWithMode(HostModePrimitive));
  for (uint32_t i = 0; i < 3; ++i) Raise(7 + i);
  CInterruptListener listener(iface->GetXHCIDevIOCTL());
  ASSERT_EQ(listener.Start(), 0);
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t value = 0;
    ASSERT_EQ(listener.WaitForResult(kPatience, value), 0);
    EXPECT_EQ(value, 7 + i);
  }
}

// The single-step start in primitive mode: the controller in primitive mode
// with its listener, and no tree, no port powered.
TEST_F(ListenerTest, APrimitiveSingleStepStartStartsTheListenerAndMakesNoTree) {
  iface->SetPrimitiveMode(true);
  // A non-null start value, not to be dereferenced, makes the null check below prove that the call
  // wrote to root.
  CDeviceNode* root = reinterpret_cast<CDeviceNode*>(1);
  ASSERT_EQ(iface->SingleStepInitHostPorts(&root), 0);
  EXPECT_EQ(root, nullptr);
  EXPECT_NE(iface->GetInterruptListener(), nullptr);
  for (const rigsim::PortAction& a : bench->PortActions().Entries()) {
    EXPECT_NE(a.kind, rigsim::PortActionKind::PortFunction) << rigsim::Describe(a);
  }
}

TEST_F(ListenerTest, AWaitOnAnEmptyQueueIsBoundedByItsTimeOut) {
  iface->SetPrimitiveMode(true);
  ASSERT_EQ(iface->ReplaceInterruptListener(), 0);
  // A marker value shows that neither failed wait writes to its output. The 200 ms lower bound
  // comes from the second wait, as the first has a zero time-out.
  uint32_t value = 0xABCD;
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(static_cast<uint32_t>(iface->WaitForInterrupt(0, value)), 0x80005001u);
  EXPECT_EQ(static_cast<uint32_t>(iface->WaitForInterrupt(200, value)), 0x80005001u);
  EXPECT_GE(kx::platform::MonotonicMs() - start, 200u);
  EXPECT_EQ(value, 0xABCDu) << "untouched";
}

TEST_F(ListenerTest, StoppingEndsEveryOutstandingRequestAborted) {
  iface->SetPrimitiveMode(true);
  ASSERT_EQ(iface->ReplaceInterruptListener(), 0);
  AwaitOutstanding(CInterruptListener::kSlots);
  CInterruptListener* listener = iface->GetInterruptListener();
  EXPECT_EQ(static_cast<uint32_t>(listener->Start()), 0x80000000u) << "already running";
  EXPECT_EQ(listener->Stop(), 0);
  EXPECT_FALSE(listener->IsRunning());
  // Read without polling: by the time Stop returns, the requests must be gone, both from the bench
  // controller's count and from the device layer's count for the async handle.
  EXPECT_EQ(Controller().PendingCount(), 0u);
  CDriverHandles::Handle sync{}, async{};
  ASSERT_TRUE(handles->GetHandles(0, sync, async));
  EXPECT_EQ(kx::platform::devio::OutstandingRequestCount(async), 0u);
  // A stopped listener answers with the failure code rather than the time-out code, so a caller
  // can tell it from an empty queue.
  uint32_t value = 0;
  EXPECT_EQ(static_cast<uint32_t>(listener->WaitForResult(0, value)), 0x80000000u) << "no thread";
}

TEST_F(ListenerTest, StartsAndStopsCleanlyAgainAndAgain) {
  iface->SetPrimitiveMode(true);
  // Each replacement takes over from the listener of the round before, without an explicit Stop.
  // Even rounds deliver a value first; odd rounds go straight on, so a listener is also replaced
  // before it has delivered anything.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(iface->ReplaceInterruptListener(), 0) << round;
    if (round % 2 == 0) {
      Raise(static_cast<uint32_t>(round));
      uint32_t value = 0;
      ASSERT_EQ(iface->WaitForInterrupt(kPatience, value), 0) << round;
      EXPECT_EQ(value, static_cast<uint32_t>(round));
    }
  }
  iface.reset();
  EXPECT_EQ(Controller().PendingCount(), 0u);
}

TEST_F(ListenerTest, OutsidePrimitiveModeThereIsNoListenerAndNoInterrupt) {
  // Success here does not mean that a listener exists: callers have to check GetInterruptListener
  // for null.
  EXPECT_EQ(iface->ReplaceInterruptListener(), 0);
  EXPECT_EQ(iface->GetInterruptListener(), nullptr);
  uint32_t value = 0;
  EXPECT_EQ(static_cast<uint32_t>(iface->WaitForInterrupt(0, value)), 0x80000000u);
  const auto refused = bench->RaiseInterrupt(0, 1);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("not in primitive mode"), std::string::npos) << *refused;
}

TEST_F(ListenerTest, NeverStartedListenerStopsAsANoOp) {
  CInterruptListener listener(iface->GetXHCIDevIOCTL());
  EXPECT_EQ(listener.Stop(), 0);
  CInterruptListener invalid(nullptr);
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_EQ(static_cast<uint32_t>(invalid.Start()), 0x80000000u);
}

// The listener thread takes part in virtual time: interrupts still arrive in
// order, and a long wait on an empty queue ends at once in real time.
class VirtualTimeListenerTest : public ListenerTest {
 protected:
  // The clock changes mode after the base set-up and before the test body creates the listener, so
  // the listener thread runs in virtual time from its start.
  void SetUp() override {
    ListenerTest::SetUp();
    kx::platform::SetVirtualTimeForTesting(true);
  }
  void TearDown() override {
    iface.reset();  // the listener ends before the clock changes mode
    kx::platform::SetVirtualTimeForTesting(false);
    ListenerTest::TearDown();
  }
};

TEST_F(VirtualTimeListenerTest, InterruptsArriveInOrderAndAnEmptyWaitCostsNoRealTime) {
  iface->SetPrimitiveMode(true);
  ASSERT_EQ(iface->ReplaceInterruptListener(), 0);
  AwaitOutstanding(CInterruptListener::kSlots);
  for (uint32_t i = 0; i < 40; ++i) Raise(i * 3);
  for (uint32_t i = 0; i < 40; ++i) {
    uint32_t value = 0;
    ASSERT_EQ(iface->WaitForInterrupt(kPatience, value), 0) << i;
    EXPECT_EQ(value, i * 3);
  }
  uint32_t value = 0;
  // MonotonicMs follows the logical clock here: the difference shows that the whole 600000 ms (10
  // x 60 s) passed logically.
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(static_cast<uint32_t>(iface->WaitForInterrupt(600000, value)), 0x80005001u)
      << "ten logical minutes, no real ones";
  EXPECT_GE(kx::platform::MonotonicMs() - start, 600000u);
}

struct ActionCase {
  const char* text;
  bool ok;
  size_t controller;
  uint32_t value;
};

class InterruptAction : public ::testing::TestWithParam<ActionCase> {};

TEST_P(InterruptAction, ParsesControllerAndValue) {
  const ActionCase& c = GetParam();
  const auto parsed = rigsim::ParseBenchAction(c.text);
  // Fatal because std::get below throws when the variant holds something else. Refused texts stop
  // after this check, so their controller and value fields are not compared.
  ASSERT_EQ(std::holds_alternative<rigsim::BenchAction>(parsed), c.ok) << c.text;
  if (!c.ok) return;
  const auto& action = std::get<rigsim::BenchAction>(parsed);
  EXPECT_EQ(action.kind, rigsim::BenchAction::Kind::Interrupt);
  EXPECT_EQ(action.controller, c.controller);
  EXPECT_EQ(action.value, c.value);
}

// 0xFFFFFFFF is the largest 32-bit value; 0x100000000 is one more and must be refused, not cut
// down to 0. A missing value, a word for a number and an extra field are refused too.
INSTANTIATE_TEST_SUITE_P(Texts, InterruptAction,
                         ::testing::Values(ActionCase{"interrupt 0 5", true, 0, 5},
                                           ActionCase{"interrupt 1 0xFFFFFFFF", true, 1, 0xFFFFFFFF},
                                           ActionCase{"interrupt 0 0x100000000", false, 0, 0},
                                           ActionCase{"interrupt 0", false, 0, 0},
                                           ActionCase{"interrupt 0:1 5", false, 0, 0},
                                           ActionCase{"interrupt 0 five", false, 0, 0},
                                           ActionCase{"interrupt 0 5 6", false, 0, 0}));

TEST_F(ListenerTest, TheBenchActionRaisesTheInterrupt) {
  iface->SetPrimitiveMode(true);
  ASSERT_EQ(iface->ReplaceInterruptListener(), 0);
  const auto parsed = rigsim::ParseBenchAction("interrupt 0 0x2A");
  ASSERT_TRUE(std::holds_alternative<rigsim::BenchAction>(parsed));
  EXPECT_EQ(bench->Perform(std::get<rigsim::BenchAction>(parsed)), std::nullopt);
  uint32_t value = 0;
  ASSERT_EQ(iface->WaitForInterrupt(kPatience, value), 0);
  EXPECT_EQ(value, 0x2Au);
  EXPECT_TRUE(bench->RaiseInterrupt(3, 1).has_value()) << "no controller 3";
}

// A value taken from the queue without waiting leaves its signal
// set; the next wait on an empty queue clears that stale signal first, so it
// runs its whole time instead of ending at once.
TEST_F(ListenerTest, AStaleSignalDoesNotEndTheNextWaitEarly) {
  iface->SetPrimitiveMode(true);
  ASSERT_EQ(iface->ReplaceInterruptListener(), 0);
  AwaitOutstanding(CInterruptListener::kSlots);
  Raise(0x42);
  // The listener asks again only after it queued the value.
  AwaitOutstanding(CInterruptListener::kSlots);
  uint32_t value = 0;
  ASSERT_EQ(iface->WaitForInterrupt(0, value), 0) << "taken from the queue, its signal left set";
  EXPECT_EQ(value, 0x42u);
  // An early end could return the same time-out code, so the elapsed time is what shows that the
  // signal was cleared.
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(static_cast<uint32_t>(iface->WaitForInterrupt(300, value)), 0x80005001u);
  EXPECT_GE(kx::platform::MonotonicMs() - start, 300u) << "the stale signal ended the wait early";
}

}  // namespace
}  // namespace rstest
