// The steps the ring and interrupter tests share, on the simulated
// controller: the start's four orders, the CRCR write rule, the command
// ring's start address, the non-removable root ports, the test slot's
// variants and the two freeing orders of its release, and the bounded walk
// of the legacy SMI check.
#include "rig_fixture.h"

#include <hostctl/commands.h>
#include <hostctl/logging.h>
#include <hostctl/contexts.h>
#include <hostctl/port_regs.h>
#include <hostctl/ring_control_tests.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ring_control_steps {

using namespace hostctltest;
using namespace hostctl;

// Runs the start, slot set-up and release steps on a simulated controller and checks what they
// leave behind: the register writes in iface, the log lines, and the rings and contexts held in
// the host state. SetUp gives a test a new bench with an empty write record. A test that needs
// other capabilities or a fault calls Start or StartBench again, which replaces the bench, the
// state and the log, so that call comes before any ring is built. Slot tests need a started
// controller first, since Enable Slot and Disable Slot travel through the command ring.
constexpr uint32_t kCrcr = 0x18;
constexpr uint32_t kDcbaap = 0x30;
constexpr uint32_t kUsbCmd = 0x00;
constexpr uint32_t kIman0 = 0x20;
constexpr uint32_t kErstba0 = 0x30;

// Adds the lookup that turns the recorded writes into an order: a lower index means an earlier
// write.
class RingStepsTest : public RigFixture {
 protected:
  // Where the first write of each kind falls in the writes since the last clear.
  size_t FirstWrite(uint32_t space, uint32_t offset, uint64_t bits = 0) const {
    // With bits 0 a write of any value counts. Otherwise the write must set at least one of the
    // bits, so a write that leaves an enable bit clear is passed over.
    for (size_t i = 0; i < iface->writes.size(); ++i) {
      const RegisterWrite& w = iface->writes[i];
      if (w.space == space && w.offset == offset && (bits == 0 || (w.value & bits) != 0)) return i;
    }
    // SIZE_MAX stands for "not written". It sorts behind every real index, which the order test
    // relies on.
    return SIZE_MAX;
  }
};

// ---- the start's orders ----

struct OrderCase {
  const char* name;
  RingStartOrder order;
  // When false, the start must leave both IMAN.IE and USBCMD.INTE clear, and the sequence has no
  // I.
  bool enables;
  const char* sequence;  // E event ring, S slots, C command ring, I IMAN.IE; in write order
};

class StartOrderTest : public RingStepsTest, public testing::WithParamInterface<OrderCase> {};

TEST_P(StartOrderTest, ThePiecesComeInTheOrdersSequence) {
  const OrderCase& c = GetParam();
  // The first size list is the command ring's, the second the event ring's. Two sizes in each list
  // give the two segments checked below.
  const RingsStarted rings = HostStartWithRings(*state, c.order, {9, 250}, {29, 189}, c.enables);
  ASSERT_NE(rings.eventRing, nullptr);
  ASSERT_NE(rings.commandRing, nullptr);
  EXPECT_EQ(rings.commandRing->SegmentCount(), 2u);
  EXPECT_EQ(rings.eventRing->SegmentCount(), 2u);
  // The caller's pointer and interrupter 0 must refer to the same ring object, not to two rings of
  // the same shape.
  EXPECT_EQ(GetInterrupter(*state, 0).eventRing, rings.eventRing);
  // The mask 2 on IMAN picks the first write that sets IE, so one that only clears the pending bit
  // is not taken for the enable.
  std::vector<std::pair<size_t, char>> firsts = {{FirstWrite(kRuntimeSpace, kErstba0), 'E'},
                                                 {FirstWrite(kOperationalSpace, kDcbaap), 'S'},
                                                 {FirstWrite(kOperationalSpace, kCrcr), 'C'},
                                                 {FirstWrite(kRuntimeSpace, kIman0, 2), 'I'}};
  std::sort(firsts.begin(), firsts.end());
  std::string sequence;
  for (const auto& [at, piece] : firsts)
    if (at != SIZE_MAX) sequence += piece;
  EXPECT_EQ(sequence, c.sequence);
  // Running, and INTE as the enables say.
  EXPECT_EQ(CXHCITestSuite::ReadRegister32(kOperationalSpace, 0x04) & 1u, 0u);
  // Bit 2 of USBCMD is INTE and bit 1 of IMAN is IE. An event interrupts only with both set, so
  // both must follow the same switch.
  EXPECT_EQ((CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbCmd) & 4u) != 0, c.enables);
  EXPECT_EQ((CXHCITestSuite::ReadRegister32(kRuntimeSpace, kIman0) & 2u) != 0, c.enables);
}

// E comes before S in all five sequences. What moves is the command ring, from first to last
// place, and the enable, which in "ICES" comes even before the event ring's table address.
INSTANTIATE_TEST_SUITE_P(
    Orders, StartOrderTest,
    testing::Values(OrderCase{"EventRingFirst", RingStartOrder::EventRingFirst, true, "EISC"},
                    OrderCase{"EventRingFirstNoEnables", RingStartOrder::EventRingFirst, false, "ESC"},
                    OrderCase{"CommandRingFirst", RingStartOrder::CommandRingFirst, true, "CEIS"},
                    OrderCase{"CommandRingSecond", RingStartOrder::CommandRingSecond, true, "EICS"},
                    OrderCase{"EnablesFirst", RingStartOrder::EnablesFirst, true, "ICES"}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST_F(RingStepsTest, PreparedRingsLeaveTheControllerHalted) {
  // Preparing writes the rings but must not set the controller running: bit 0 of USBSTS (HCHalted)
  // still reads 1.
  HostPrepareRings(*state, RingStartOrder::EventRingFirst, {256}, {256}, true);
  EXPECT_EQ(CXHCITestSuite::ReadRegister32(kOperationalSpace, 0x04) & 1u, 1u);
}

TEST_F(RingStepsTest, StopAndResetStateHaltsAndForgets) {
  HostStartWithRings(*state, RingStartOrder::EventRingFirst, {256}, {256}, true);
  // The halt and the forgetting belong together: a running controller would go on using the rings
  // and the DCBAA that the state gives up here.
  HostStopAndResetState(*state);
  EXPECT_EQ(CXHCITestSuite::ReadRegister32(kOperationalSpace, 0x04) & 1u, 1u);
  EXPECT_EQ(state->structures.commandRing, nullptr);
  EXPECT_EQ(state->structures.dcbaa, nullptr);
  EXPECT_EQ(GetInterrupter(*state, 0).eventRing, nullptr);
}

// ---- CRCR and the command ring's start ----

struct CrcrCase {
  const char* name;
  // Fields for the bench's xhci profile; an empty string keeps the defaults.
  const char* xhci;
  std::vector<RegisterWrite> writes;
};

class WriteCrcrTest : public RingStepsTest, public testing::WithParamInterface<CrcrCase> {};

TEST_P(WriteCrcrTest, ByTheAc64Rule) {
  // Start clears the write record as its last step, so the comparison sees only the writes of
  // WriteCrcr. It is exact in number, order, value and width.
  Start(GetParam().xhci);
  WriteCrcr(2);
  EXPECT_EQ(WritesIn(kOperationalSpace), GetParam().writes);
}

// With 64-bit addressing the value 2 goes out as one wide write at 0x18. Without it the low half,
// 2, goes to 0x18 first and then the high half, 0, to 0x1C.
INSTANTIATE_TEST_SUITE_P(
    Widths, WriteCrcrTest,
    testing::Values(CrcrCase{"Ac64", "", {{kOperationalSpace, kCrcr, 2, true}}},
                    CrcrCase{"NoAc64", "\"ac64\": 0",
                             {{kOperationalSpace, kCrcr, 2, false}, {kOperationalSpace, kCrcr + 4, 0, false}}}),
    [](const testing::TestParamInfo<CrcrCase>& info) { return std::string(info.param.name); });

TEST_F(RingStepsTest, TheStartAddressIsTheEnqueueTrb) {
  const RingsStarted rings = HostStartWithRings(*state, RingStartOrder::CommandRingFirst, {9, 250}, {256}, true);
  EXPECT_EQ(CommandRingStartAddress(*rings.commandRing), rings.commandRing->Segment(0).GetTrbAddress(0));
  // The first segment has 9 TRBs, the last of them the link. Eight commands fill indexes 0 to 7,
  // the ninth passes the link at 8 and lands at index 0 of segment 1, so the next free TRB is
  // index 1 there. The doorbell is not rung, so the position comes from enqueuing alone.
  for (int i = 0; i < 9; ++i) {  // eight No Ops and the Link TRB
    uint64_t address = 0;
    rings.commandRing->Enqueue(CXHCICommandTrb(kTrbNoOpCommand), address);
  }
  EXPECT_EQ(CommandRingStartAddress(*rings.commandRing), rings.commandRing->Segment(1).GetTrbAddress(1));
}

// ---- non-removable root ports ----

TEST_F(RingStepsTest, AllRemovableGivesNothingAndSaysNothing) {
  GetPortRegsMap(*state);  // built first: building it says what it found
  const size_t lines = log->lines.size();
  EXPECT_TRUE(CollectNonRemovableRootPorts().empty());
  EXPECT_EQ(log->lines.size(), lines);
}

TEST_F(RingStepsTest, NonRemovableRootPortsAreListedAndLogged) {
  if (RanInOwnProcess()) return;  // another port layout than the default bench's
  StartBench(R"({ "controllers": [ { "xhci": { }, "ports": [ { "protocol": "usb2" },
      { "protocol": "usb2", "nonRemovable": true }, { "protocol": "usb3", "nonRemovable": true } ] } ],
      "devices": {} })");
  // Port numbers start at 1 in the order of the layout, so its second and third entries are
  // reported as 2 and 3.
  EXPECT_EQ(CollectNonRemovableRootPorts(), (std::vector<int32_t>{2, 3}));
  EXPECT_TRUE(HasLine("    Port 2 is non-removable"));
  EXPECT_TRUE(HasLine("    Port 3 is non-removable"));
}

// ---- the test slot ----

// A port as a test slot sees it.
class FakePort : public CXHCIPortRegs {
 public:
  // The four overrides answer from the constructor's values, so a case can describe a device
  // behind a hub that the bench does not have.
  FakePort(uint32_t speed, uint32_t route, uint8_t hubSlot, uint8_t rootPort)
      : CXHCIPortRegs(rootPort, 0x20425355, 2, 0, false, false, false, false, false),
        speed_(speed), route_(route), hubSlot_(hubSlot), rootPort_(rootPort) {}
  uint32_t GetPortSpeed() override { return speed_; }
  uint32_t GetRouteString() const override { return route_; }
  uint8_t GetHubSlotId() const override { return hubSlot_; }
  uint8_t GetRootPortNumber() const override { return rootPort_; }

 private:
  uint32_t speed_, route_;
  uint8_t hubSlot_, rootPort_;
};

// Speed, route and hub slot feed the fake port; the fields after them are what the slot context
// must hold. The two differ where a variant or a speed leaves a field out.
struct SlotCase {
  const char* name;
  TestSlotVariant variant;
  uint32_t speed, route;
  uint8_t hubSlot;
  // Slot Context fields written: speed, route, TT hub slot, TT port, interrupter.
  uint32_t routeWritten, ttHubSlot, ttPort, interrupter;
};

class TestSlotTest : public RingStepsTest, public testing::WithParamInterface<SlotCase> {};

TEST_P(TestSlotTest, WritesTheVariantsFields) {
  namespace sl = context_fields::slot;
  namespace ep = context_fields::endpoint;
  const SlotCase& c = GetParam();
  HostStartWithRings(*state, RingStartOrder::CommandRingFirst, {256}, {256}, true);
  uint8_t own = 0;
  // The abort variant works on a slot its caller has enabled. The other variants are given 0 and
  // enable one themselves.
  if (c.variant == TestSlotVariant::Abort) {
    CXHCIEventTrb enabled;
    HostEnableSlot(*state, enabled);
    // The slot ID is the top byte of the completion event's last word: 0x01008401 gives slot 1.
    own = static_cast<uint8_t>(enabled.words[3] >> 24);
  }
  FakePort port(c.speed, c.route, c.hubSlot, 1);
  TestSlot slot;
  // If the set-up throws, the assignment never happens and slot keeps its initial value, so it is
  // read only after thrown has been checked.
  const TEST_STATUS thrown = Thrown([&] { slot = HostSetUpTestSlot(*state, port, c.variant, own, 5); });
  // Without a device the Address Device of BSR 0 fails; the abort variant does not look.
  if (c.variant == TestSlotVariant::EventRingFull) {
    EXPECT_EQ(thrown, kLevelFail);
    // HasLine compares whole texts, so the message is accepted with or without its line end.
    EXPECT_TRUE(HasLine("Address Device Command failed.\n", kLevelFail) || HasLine("Address Device Command failed.", kLevelFail));
    return;
  }
  ASSERT_EQ(thrown, 0u);
  if (c.variant == TestSlotVariant::Abort) {
    EXPECT_EQ(slot.slotId, own);
  }
  ASSERT_NE(slot.input, nullptr);
  // The state owns the input context; slot.input only points at it and must not be used once the
  // state has freed it.
  EXPECT_EQ(state->inputContexts[slot.slotId].get(), slot.input);
  const XHCI_SLOT_CONTEXT* ctx = ContextBufferGetSlotContext(*slot.input);
  EXPECT_EQ(ctx->Get(sl::kSpeed), c.speed);
  EXPECT_EQ(ctx->Get(sl::kRouteString), c.routeWritten);
  EXPECT_EQ(ctx->Get(sl::kTtHubSlotId), c.ttHubSlot);
  EXPECT_EQ(ctx->Get(sl::kTtPortNumber), c.ttPort);
  EXPECT_EQ(ctx->Get(sl::kInterrupterTarget), c.interrupter);
  // One context entry covers just the default control endpoint, whose type 4, error count 3 and
  // single 256-TRB ring are checked below.
  EXPECT_EQ(ctx->Get(sl::kContextEntries), 1u);
  EXPECT_EQ(ctx->Get(sl::kRootHubPortNumber), 1u);
  ASSERT_NE(slot.control, nullptr);
  EXPECT_EQ(slot.control->Get(ep::kEpType), 4u);
  EXPECT_EQ(slot.control->Get(ep::kCErr), 3u);
  ASSERT_NE(slot.control->GetTransferRing(), nullptr);
  EXPECT_EQ(slot.control->GetTransferRing()->SegmentCount(), 1u);
  EXPECT_EQ(slot.control->GetTransferRing()->Segment(0).trbCount, 256u);
  EXPECT_NE(DcbaaEntry(*GetDcbaa(*state), slot.slotId), 0u);
}

// The test passes interrupter 5 in every case, so the 0 expected for the abort variant shows the
// field was left alone, as does its route of 0x5 in and 0 out. The expected fields of the
// EventRingFull case are not compared, because that case ends at the failure.
INSTANTIATE_TEST_SUITE_P(
    Variants, TestSlotTest,
    testing::Values(
        // A full-speed device behind a hub: both TT fields; a high-speed one
        // on a root port: neither.
        SlotCase{"FullSpeedBehindHub", TestSlotVariant::TransferRing, 1, 0x3, 2, 0x3, 2, 3, 5},
        SlotCase{"LowSpeedBehindHub", TestSlotVariant::SecondaryEventRing, 2, 0x21, 4, 0x21, 4, 0x21, 5},
        SlotCase{"HighSpeedOnRootPort", TestSlotVariant::TransferRing, 3, 0, 0, 0, 0, 0, 5},
        // The abort variant writes no route string and no interrupter.
        SlotCase{"AbortNoRoute", TestSlotVariant::Abort, 3, 0x5, 0, 0, 0, 0, 0},
        SlotCase{"EventRingFullAddressChecked", TestSlotVariant::EventRingFull, 3, 0, 0, 0, 0, 0, 0}),
    [](const testing::TestParamInfo<SlotCase>& info) { return std::string(info.param.name); });

TEST_F(RingStepsTest, ASlotWithoutADcbaaFailsAfterTheEnableSlot) {
  HostStartWithRings(*state, RingStartOrder::CommandRingFirst, {256}, {256}, true);
  state->structures.dcbaa.reset();  // the controller keeps its slots, the state has no DCBAA
  CXHCICommandRing& ring = *state->structures.commandRing;
  FakePort port(3, 0, 0, 1);
  EXPECT_EQ(Thrown([&] { HostSetUpTestSlot(*state, port, TestSlotVariant::TransferRing, 0, 1); }), kLevelFail);
  // The cursor started at index 0, so 1 means exactly one command was placed before the failure.
  EXPECT_EQ(ring.cursor->trbIndex, 1u) << "the Enable Slot was placed";
  EXPECT_FALSE(HasLine("Enable Slot Command failed."));
  EXPECT_EQ(state->inputContexts[1], nullptr);
}

TEST_F(RingStepsTest, AFailedEnableSlotSaysSo) {
  // No slot enabled on the controller: Enable Slot ends in an error.
  ResetHC();
  // The pieces are built one by one because HostStartWithRings would also enable slots. The event
  // ring is still needed, since the failing command reports its error through it.
  HostSetUpPrimaryEventRing(*state, {256}, true);
  CreateCommandRing(*state, {256});
  StartHC();
  FakePort port(3, 0, 0, 1);
  EXPECT_EQ(Thrown([&] { HostSetUpTestSlot(*state, port, TestSlotVariant::TransferRing, 0, 1); }), kLevelFail);
  EXPECT_TRUE(HasLine("Enable Slot Command failed.\n", kLevelFail) || HasLine("Enable Slot Command failed.", kLevelFail));
}

// ---- the release ----

struct ReleaseCase {
  const char* name;
  SlotFreeOrder order;
  bool inputContext;  // the slot has one
  TEST_STATUS thrown;
  // Whether the slot's DCBAA entry is still nonzero after the release.
  bool deviceContextLeft;
};

class ReleaseTest : public RingStepsTest, public testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseTest, FreesInTheTestsOrder) {
  const ReleaseCase& c = GetParam();
  HostStartWithRings(*state, RingStartOrder::CommandRingFirst, {256}, {256}, true);
  FakePort port(3, 0, 0, 1);
  const TestSlot slot = HostSetUpTestSlot(*state, port, TestSlotVariant::TransferRing, 0, 0);
  // Freeing the input context beforehand makes the release fail at that step, which shows how far
  // it had got.
  if (!c.inputContext) HostFreeInputContext(*state, slot.slotId);
  EXPECT_EQ(Thrown([&] { HostReleaseTestSlot(*state, slot.slotId, c.order); }), c.thrown);
  EXPECT_EQ(DcbaaEntry(*GetDcbaa(*state), slot.slotId) != 0, c.deviceContextLeft);
  EXPECT_EQ(state->inputContexts[slot.slotId], nullptr);
  EXPECT_FALSE(HasLine("Disable Slot Command failed."));
}

// Without an input context, InputContextFirst fails before it reaches the device context, so the
// DCBAA entry stays. DeviceContextFirst has already cleared the entry when it fails. Both throw
// the same status, so only the entry tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Orders, ReleaseTest,
    testing::Values(ReleaseCase{"InputFirst", SlotFreeOrder::InputContextFirst, true, 0, false},
                    ReleaseCase{"DeviceFirst", SlotFreeOrder::DeviceContextFirst, true, 0, false},
                    // Without an input context the failure comes at its turn.
                    ReleaseCase{"InputFirstWithoutInput", SlotFreeOrder::InputContextFirst, false, kLevelFail, true},
                    ReleaseCase{"DeviceFirstWithoutInput", SlotFreeOrder::DeviceContextFirst, false, kLevelFail, false}),
    [](const testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

TEST_F(RingStepsTest, ARefusedDisableSlotFailsBeforeFreeing) {
  Start("\"faults\": [\"disableSlotRefused\"]");
  HostStartWithRings(*state, RingStartOrder::CommandRingFirst, {256}, {256}, true);
  FakePort port(3, 0, 0, 1);
  const TestSlot slot = HostSetUpTestSlot(*state, port, TestSlotVariant::TransferRing, 0, 0);
  // With this order the input context would be the first thing freed, so finding it still there
  // shows that nothing was freed after the refusal.
  EXPECT_EQ(Thrown([&] { HostReleaseTestSlot(*state, slot.slotId, SlotFreeOrder::InputContextFirst); }), kLevelFail);
  EXPECT_TRUE(HasLine("Disable Slot Command failed.\n", kLevelFail) || HasLine("Disable Slot Command failed.", kLevelFail));
  EXPECT_NE(state->inputContexts[slot.slotId], nullptr);
}

// ---- the legacy SMI check's walk ----

// A No Op's interrupt sets USBSTS.EINT.
void RaiseEint(HOST_CONTROLLER_STATE& state) {
  // The rings must exist and interrupts must be enabled before the doorbell is rung; otherwise the
  // No Op's completion could not raise the interrupt waited for below.
  HostInitialize(state);
  RunController();
  uint64_t address = 0;
  state.structures.commandRing->Enqueue(CXHCICommandTrb(kTrbNoOpCommand), address);
  CXHCITestSuite::WriteRegister32(kDoorbellSpace, 0, 0);
  // A failed ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  ASSERT_NE(CXHCITestSuite::WaitForInterrupt(1000), kNoInterrupt);
}

TEST_F(RingStepsTest, ALoopingCapabilityListFailsTheSmiCheckWithTheWalkersLine) {
  Start("", "\"loopProtocolCapabilities\": true,");
  // EINT is raised first so that the check cannot fail merely because EINT is 0, as it does in the
  // next test.
  ASSERT_NO_FATAL_FAILURE(RaiseEint(*state));
  EXPECT_EQ(Thrown([] { CheckLegacySupportSmiMirror(); }), kLevelFail);
  bool said = false;
  std::string all;
  // The lines are joined because the message may be only part of a line, which HasLine would not
  // match. The joined text also serves as the failure output.
  for (const auto& line : log->lines) all += line.text + "|";
  said = all.find("The extended capability list does not end") != std::string::npos;
  EXPECT_TRUE(said) << all;
}

TEST_F(RingStepsTest, TheSmiFlagFollowsEint) {
  // EINT 0 on a fresh controller: the flag must be 1 only once EINT is.
  EXPECT_EQ(Thrown([] { CheckLegacySupportSmiMirror(); }), kLevelFail);
  // The same check on the same bench now passes; between the two calls only the helper's
  // initialization and its No Op interrupt took place.
  ASSERT_NO_FATAL_FAILURE(RaiseEint(*state));
  EXPECT_EQ(Thrown([] { CheckLegacySupportSmiMirror(); }), 0u);
}

}  // namespace ring_control_steps
