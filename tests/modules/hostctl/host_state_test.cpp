// The host state's life cycle on the simulated controller: run/stop, reset,
// the standard bring-up, slots and the DCBAA, the flags read per test, the
// interrupter table and the capability values read once per process.
#include "rig_fixture.h"

#include <hostctl/commands.h>
#include <hostctl/logging.h>

namespace hostctltest {
namespace {

// Byte offsets from the operational register base. kHcrst is not an offset but bit 1 of USBCMD,
// the reset bit.
constexpr uint32_t kUsbCmd = 0x00;
constexpr uint32_t kUsbSts = 0x04;
constexpr uint32_t kConfig = 0x38;
constexpr uint32_t kDcbaap = 0x30;
constexpr uint32_t kHcrst = 0x2;

// Adds register helpers to the rig. The tests judge the host code by two things: what a register
// holds now, and the ordered log of writes in iface->writes. A test that counts writes therefore
// depends on when that log was last cleared.
class HostStateTest : public RigFixture {
 protected:
  uint32_t Operational(uint32_t offset) { return CXHCITestSuite::ReadRegister32(kOperationalSpace, offset); }
  // Bit 0 of USBSTS is HCHalted.
  bool Halted() { return (Operational(kUsbSts) & 1u) != 0; }
  // R/S set and time for the controller to leave the halted state.
  void RunFor(uint32_t settleMs) {
    // Read-modify-write, so the other USBCMD bits keep their values.
    CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbCmd, Operational(kUsbCmd) | 1u);
    kx::platform::SleepMs(settleMs);
    // Drops the R/S write made here, so that a test counts only the writes of the call it
    // examines.
    iface->writes.clear();
  }
  // Keeps the order of the log, so element 0 is the first write. The offset must match exactly: a
  // write to the upper half of a 64-bit register, at offset + 4, is not included.
  std::vector<RegisterWrite> OperationalWritesAt(uint32_t offset) {
    std::vector<RegisterWrite> out;
    for (const RegisterWrite& w : WritesIn(kOperationalSpace))
      if (w.offset == offset) out.push_back(w);
    return out;
  }
  size_t ResetsWritten() {
    size_t n = 0;
    // Each comparison adds 0 or 1. USBCMD writes that only change R/S, such as the one that halts
    // the controller before a reset, are not counted.
    for (const RegisterWrite& w : OperationalWritesAt(kUsbCmd)) n += (w.value & kHcrst) != 0;
    return n;
  }
};

// ---- SetRunStop ----

struct RunStopCase {
  const char* name;
  const char* profile;
  bool running;  // the controller runs before the call
  uint32_t run;
  bool expected;
  // 0 when the controller is already in the wanted state, 1 when SetRunStop has to change it, even
  // if the wait then fails.
  size_t usbcmdWrites;
};

class SetRunStopTest : public HostStateTest, public testing::WithParamInterface<RunStopCase> {};

TEST_P(SetRunStopTest, WritesOnlyWhenTheStateDiffersAndWaitsForHch) {
  const RunStopCase& c = GetParam();
  Start(c.profile);
  // 3000 ms outlasts the longest latency in the table, 2 s. With a shorter wait the controller
  // could still be halted, and the stop cases would not start from a running one.
  if (c.running) RunFor(3000);
  EXPECT_EQ(SetRunStop(c.run), c.expected);
  const auto writes = OperationalWritesAt(kUsbCmd);
  ASSERT_EQ(writes.size(), c.usbcmdWrites);
  if (!writes.empty()) { EXPECT_EQ(writes[0].value & 1u, c.run); }
}

// The last two cases take 2,000,000 us, or 2 s, to change state, longer than the 1000 ms wait. The
// R/S write is still made, so they expect false together with one write.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetRunStopTest,
    testing::Values(RunStopCase{"HaltedStop", "", false, 0, true, 0}, RunStopCase{"RunningRun", "", true, 1, true, 0},
                    RunStopCase{"HaltedRun", "", false, 1, true, 1}, RunStopCase{"RunningStop", "", true, 0, true, 1},
                    RunStopCase{"NoHaltWithin1000ms", "\"haltLatencyUs\": 2000000", true, 0, false, 1},
                    RunStopCase{"NoRunWithin1000ms", "\"haltLatencyUs\": 2000000", false, 1, false, 1}),
    [](const testing::TestParamInfo<RunStopCase>& info) { return std::string(info.param.name); });

TEST_F(HostStateTest, RunAboveOneFailsWithoutAWrite) {
  // The argument is checked before the register is touched: 2 is neither run nor stop.
  EXPECT_EQ(Thrown([] { SetRunStop(2); }), kLevelFail);
  EXPECT_TRUE(iface->writes.empty());
}

// ---- ResetHC, StartHC, StopHC ----

TEST_F(HostStateTest, AResetHaltsResetsAndWaitsForHcrst) {
  // The controller has to be running first, otherwise ResetHC would have nothing to halt.
  RunFor(10);
  ResetHC();
  EXPECT_TRUE(Halted());
  EXPECT_EQ(ResetsWritten(), 1u);
  // The controller clears HCRST itself when the reset is finished, so a zero here shows that
  // ResetHC waited for the end.
  EXPECT_EQ(Operational(kUsbCmd) & kHcrst, 0u);
}

// HCRST may only be set while HCHalted is 1. ResetHC therefore gives up when the halt times out
// and must not go on to the reset write.
TEST_F(HostStateTest, AControllerThatDoesNotHaltFailsTheResetBeforeHcrst) {
  Start("\"haltLatencyUs\": 2000000");
  RunFor(3000);
  EXPECT_EQ(Thrown([] { ResetHC(); }), kLevelFail);
  EXPECT_TRUE(HasLine("StopHC timeout.\n", kLevelError));
  EXPECT_EQ(ResetsWritten(), 0u);
}

TEST_F(HostStateTest, AResetThatDoesNotFinishFails) {
  Start("\"resetUs\": 2000000");
  // The controller is still halted here, so the failure comes from the wait for HCRST, after the
  // one reset write.
  EXPECT_EQ(Thrown([] { ResetHC(); }), kLevelFail);
  EXPECT_TRUE(HasLine("HCRST timeout.\n", kLevelError));
  EXPECT_EQ(ResetsWritten(), 1u);
}

TEST_F(HostStateTest, StartAndStopSayWhichTimedOut) {
  Start("\"haltLatencyUs\": 2000000");
  EXPECT_EQ(Thrown([] { StartHC(); }), kLevelFail);
  EXPECT_TRUE(HasLine("StartHC timeout.\n", kLevelError));
  // StartHC has already set R/S, and the controller is still on its way to running. Once the 2 s
  // have passed it really runs, so StopHC has a state to change; on a halted controller it would
  // succeed at once.
  kx::platform::SleepMs(3000);
  EXPECT_EQ(Thrown([] { StopHC(); }), kLevelFail);
  EXPECT_TRUE(HasLine("StopHC timeout.\n", kLevelError));
}

// ---- HostInitialize and HostResetState ----

TEST_F(HostStateTest, InitializingTwiceResetsOnceAndAgainAfterTheStateWasReset) {
  HostInitialize(*state);
  EXPECT_EQ(ResetsWritten(), 1u);
  EXPECT_FALSE(Halted());
  ASSERT_NE(state->interrupters[0], nullptr);
  ASSERT_NE(state->interrupters[0]->eventRing, nullptr);
  EXPECT_EQ(state->interrupters[0]->eventRing->Segment(0).trbCount, 256u);
  ASSERT_NE(state->structures.commandRing, nullptr);
  EXPECT_EQ(state->structures.commandRing->Segment(0).trbCount, 4u);
  ASSERT_NE(state->structures.dcbaa, nullptr);
  EXPECT_EQ(state->structures.dcbaa->slots, GetMaxDeviceSlots());
  EXPECT_EQ(CXHCITestSuite::ReadRegister32(kRuntimeSpace, 0x20) & 0x2u, 0x2u) << "IMAN.IE";
  EXPECT_EQ(Operational(kUsbCmd) & 0x4u, 0x4u) << "USBCMD.INTE";

  HostInitialize(*state);
  EXPECT_EQ(ResetsWritten(), 1u) << "an initialised state is left alone";

  // From here the reset count starts at zero again, so the 1 expected after the third
  // HostInitialize is a new reset and not the first one.
  iface->writes.clear();
  HostResetState(*state);
  // 0x28 is ERSTSZ of interrupter 0. HostResetState drops the structures without stopping or
  // resetting the controller, so any other write fails the test.
  for (const RegisterWrite& w : iface->writes)
    EXPECT_TRUE(w.space == kRuntimeSpace && w.offset == 0x28 && w.value == 0)
        << "only ERSTSZ 0 of the bound ring: " << w.space << " " << w.offset;
  EXPECT_EQ(state->interrupters[0], nullptr);
  EXPECT_EQ(state->structures.commandRing, nullptr);
  EXPECT_EQ(state->structures.dcbaa, nullptr);
  HostInitialize(*state);
  EXPECT_EQ(ResetsWritten(), 1u) << "built anew after the reset";
  CXHCIEventTrb event;
  // A No-Op command passes through the rebuilt command ring and comes back on the rebuilt event
  // ring, which proves that both are bound. Completion code 1 is Success.
  HostExecuteCommand(*state, event, CXHCICommandTrb(kTrbNoOpCommand), 1000);
  EXPECT_EQ(event.CompletionCode(), 1u);
  EXPECT_TRUE(bench->Controller(0).DmaFaults().empty());
}

TEST_F(HostStateTest, TheTeardownStopsTheControllerAndFreesEverything) {
  HostInitialize(*state);
  // Gives the teardown an input context to free, besides what HostInitialize built.
  HostGetInputContext(*state, 3, state->csz);
  HostTeardown(*state);
  EXPECT_TRUE(Halted());
  EXPECT_EQ(state->interrupters[0], nullptr);
  EXPECT_EQ(state->inputContexts[3], nullptr);
  EXPECT_EQ(state->structures.dcbaa, nullptr);
}

TEST_F(HostStateTest, ATeardownOfAControllerThatDoesNotHaltFailsBeforeFreeing) {
  Start("\"haltLatencyUs\": 2000000");
  RunFor(3000);
  // Binds a ring so that there is something to free. A controller that still runs may write to its
  // event ring by DMA, so the halt must succeed before any memory is released.
  InterrupterSetEventRing(GetInterrupter(*state, 0), {16});
  EXPECT_EQ(Thrown([&] { HostTeardown(*state); }), kLevelFail);
  EXPECT_TRUE(HasLine("StopHC timeout.\n", kLevelError));
  EXPECT_NE(state->interrupters[0]->eventRing, nullptr) << "nothing freed";
}

TEST_F(HostStateTest, ThePrimaryRingIsReplacedAndInteAlwaysSet) {
  CXHCIEventRing* first = HostSetUpPrimaryEventRing(*state, {16}, false);
  EXPECT_EQ(CXHCITestSuite::ReadRegister32(kRuntimeSpace, 0x20) & 0x2u, 0u) << "IE left as it was";
  EXPECT_EQ(Operational(kUsbCmd) & 0x4u, 0x4u);
  // The list gives the TRB count of each segment, here two segments of 8. The last argument
  // decides whether IMAN.IE is set; INTE was set even when it was false.
  CXHCIEventRing* second = HostSetUpPrimaryEventRing(*state, {8, 8}, true);
  EXPECT_NE(first, second);
  EXPECT_EQ(state->interrupters[0]->eventRing, second);
  EXPECT_EQ(CXHCITestSuite::ReadRegister32(kRuntimeSpace, 0x20) & 0x2u, 0x2u);
}

// ---- slots ----

TEST_F(HostStateTest, SlotsAboveMaxSlotsFailWithConfigUntouched) {
  const uint32_t before = Operational(kConfig);
  const uint8_t maxSlots = GetMaxDeviceSlots();
  iface->writes.clear();
  // The sum is cast back to 8 bits, so this needs a rig with fewer than 255 slots: 255 + 1 would
  // become 0.
  EXPECT_EQ(Thrown([&] { HostConfigureSlots(*state, static_cast<uint8_t>(maxSlots + 1), 0); }), kLevelFail);
  EXPECT_TRUE(OperationalWritesAt(kConfig).empty());
  EXPECT_EQ(Operational(kConfig), before);
  EXPECT_EQ(state->structures.dcbaa, nullptr);
}

TEST_F(HostStateTest, ASecondDcbaaFailsAfterMaxSlotsEnWasWritten) {
  XHCI_DCBAA* dcbaa = HostConfigureSlots(*state, 8, 0);
  EXPECT_EQ(Operational(kConfig) & 0xFFu, 8u);
  const auto dcbaap = OperationalWritesAt(kDcbaap);
  ASSERT_EQ(dcbaap.size(), 1u) << "AC64: one 64-bit write";
  EXPECT_TRUE(dcbaap[0].wide);
  EXPECT_EQ(dcbaap[0].value, dcbaa->buffer.physicalAddress);
  EXPECT_EQ(GetDcbaa(*state), dcbaa);
  // MaxSlotsEn is written before the existing DCBAA is noticed. After the failure CONFIG holds 4,
  // while the array made for 8 slots stays in place.
  EXPECT_EQ(Thrown([&] { HostConfigureSlots(*state, 4, 0); }), kLevelFail);
  EXPECT_EQ(Operational(kConfig) & 0xFFu, 4u);
  EXPECT_EQ(GetDcbaa(*state), dcbaa);
}

TEST_F(HostStateTest, WithoutAc64DcbaapIsTwoDwordsLowFirst) {
  Start("\"ac64\": 0");
  XHCI_DCBAA* dcbaa = HostConfigureSlots(*state, 2, 0);
  const auto writes = WritesIn(kOperationalSpace);
  std::vector<RegisterWrite> dcbaap;
  // Filters the whole log instead of calling OperationalWritesAt for each half, because that would
  // lose the order between the two.
  for (const RegisterWrite& w : writes)
    if (w.offset == kDcbaap || w.offset == kDcbaap + 4) dcbaap.push_back(w);
  ASSERT_EQ(dcbaap.size(), 2u);
  EXPECT_EQ(dcbaap[0], (RegisterWrite{kOperationalSpace, kDcbaap, dcbaa->buffer.physicalAddress & 0xFFFFFFFFu, false}));
  EXPECT_EQ(dcbaap[1], (RegisterWrite{kOperationalSpace, kDcbaap + 4, dcbaa->buffer.physicalAddress >> 32, false}));
}

TEST_F(HostStateTest, WithoutADcbaaOrInputContextTheLookupsFail) {
  EXPECT_EQ(Thrown([&] { GetDcbaa(*state); }), kLevelFail);
  EXPECT_EQ(Thrown([&] { HostFreeInputContext(*state, 5); }), kLevelFail);
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(*state, 5, false);
  EXPECT_EQ(HostGetInputContext(*state, 5, false), input) << "made once";
  // 33 contexts of 32 bytes: the input control context, the slot context and 31 endpoint contexts.
  // The slot context follows the control context, hence offset 32.
  EXPECT_EQ(input->buffer.length, 1056u);
  EXPECT_EQ(input->slotContextOffset, 32u);
  HostFreeInputContext(*state, 5);
  EXPECT_EQ(state->inputContexts[5], nullptr);
}

// ---- flags read per test ----

struct FlagCase {
  const char* name;
  const char* profile;
  bool fse;
};

class HostFlagsTest : public HostStateTest, public testing::WithParamInterface<FlagCase> {};

TEST_P(HostFlagsTest, FseByVersionAndBitEight) {
  Start(GetParam().profile);
  EXPECT_EQ(state->fse, GetParam().fse);
}

// hciVersion is decimal here: 150 is 0x0096 and 256 is 0x0100. Before 1.0 the capability bit
// decides; from 1.0 on fse is true even with the bit clear.
INSTANTIATE_TEST_SUITE_P(Cases, HostFlagsTest,
                         testing::Values(FlagCase{"V096BitClear", "\"hciVersion\": 150, \"fse\": 0", false},
                                         FlagCase{"V096BitSet", "\"hciVersion\": 150, \"fse\": 1", true},
                                         FlagCase{"V100BitClear", "\"hciVersion\": 256, \"fse\": 0", true}),
                         [](const testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

TEST_F(HostStateTest, CszAc64AndScratchpadsComeFromTheCapabilityRegisters) {
  Start("\"csz\": 1, \"ac64\": 0, \"maxScratchpads\": 300");
  EXPECT_TRUE(state->csz);
  EXPECT_FALSE(state->ac64);
  // The register holds this count as two five-bit fields. 300 is 9 * 32 + 12, so it comes out
  // right only if both the high and the low field are used.
  EXPECT_EQ(state->scratchpadCount, 300u);
}

// ---- interrupters ----

TEST_F(HostStateTest, TheInterrupterTableEndsAt1023) {
  // The lookup creates the entry on first use. The limit is the size of the table, not the number
  // of interrupters the controller reports.
  EXPECT_EQ(GetInterrupter(*state, 1023).number, 1023u);
  EXPECT_NE(state->interrupters[1023], nullptr);
  EXPECT_EQ(Thrown([&] { GetInterrupter(*state, 1024); }), kLevelFail);
}

TEST_F(HostStateTest, ASecondRingReleasesTheFirstBeforeItIsBound) {
  XHCI_INTERRUPTER& interrupter = GetInterrupter(*state, 2);
  InterrupterReleaseEventRing(interrupter);
  EXPECT_TRUE(iface->writes.empty()) << "no ring, nothing written";
  InterrupterSetEventRing(interrupter, {16});
  iface->writes.clear();
  CXHCIEventRing* second = InterrupterSetEventRing(interrupter, {8});
  EXPECT_EQ(interrupter.eventRing, second);
  const auto writes = WritesIn(kRuntimeSpace);
  ASSERT_GE(writes.size(), 2u);
  // Interrupter register sets are 32 bytes apart, so interrupter 2 has its ERSTSZ at 0x28 + 64 =
  // 0x68. The 1 in the next write counts segments, not the 8 TRBs.
  EXPECT_EQ(writes[0], (RegisterWrite{kRuntimeSpace, 0x28 + 32 * 2, 0, false})) << "ERSTSZ 0 for the first ring";
  EXPECT_EQ(writes[1], (RegisterWrite{kRuntimeSpace, 0x28 + 32 * 2, 1, false})) << "then the second is bound";
}

TEST_F(HostStateTest, ErdpByTheAc64Rule) {
  Start("\"ac64\": 0");
  // Interrupter 1 has ERDP at 0x38 + 32 = 0x58. Without AC64 the value goes out as two dwords, low
  // half first, with its low bits unchanged.
  InterrupterWriteErdp(GetInterrupter(*state, 1), 0x123456789ABCDEF8ull);
  EXPECT_EQ(WritesIn(kRuntimeSpace),
            (std::vector<RegisterWrite>{{kRuntimeSpace, 0x58, 0x9ABCDEF8u, false}, {kRuntimeSpace, 0x5C, 0x12345678u, false}}));
}

// ---- capability values read once ----

TEST_F(HostStateTest, CapabilityValuesStayWhenTheControllerChanges) {
  // The getters keep their first answer for the life of the process, so a read by an earlier test
  // would already have fixed the values.
  if (RanInOwnProcess()) return;  // starts with nothing read
  const uint16_t version = GetHciVersion();
  const uint16_t interrupters = GetMaxInterrupters();
  const uint8_t ports = GetMaxPorts();
  EXPECT_EQ(interrupters, 8u) << "MaxIntrs only";
  EXPECT_EQ(ports, 2u);
  EXPECT_TRUE(IsStoppedShortPacketCapable());
  Start("\"hciVersion\": 150, \"maxIntrs\": 2, \"spc\": 0");
  EXPECT_EQ(GetHciVersion(), version);
  EXPECT_EQ(GetMaxInterrupters(), interrupters);
  EXPECT_TRUE(IsStoppedShortPacketCapable());
  // False is possible only if version 150 was really read, since from 1.0 on fse is true whatever
  // the bit says.
  EXPECT_EQ(state->fse, false) << "the state's own flags are read anew";
}

struct SpcCase {
  const char* name;
  const char* profile;
  bool capable;
};

class StoppedShortPacketTest : public HostStateTest, public testing::WithParamInterface<SpcCase> {};

TEST_P(StoppedShortPacketTest, FromVersionOneOnWhateverSpcSays) {
  if (RanInOwnProcess()) return;  // read once per process
  Start(GetParam().profile);
  EXPECT_EQ(IsStoppedShortPacketCapable(), GetParam().capable);
}

// The same rule as for fse: SPC counts at 0x0096 and is ignored at 0x0100. Each case needs a
// process of its own, or the first answer would serve all three.
INSTANTIATE_TEST_SUITE_P(Cases, StoppedShortPacketTest,
                         testing::Values(SpcCase{"V096SpcClear", "\"hciVersion\": 150, \"spc\": 0", false},
                                         SpcCase{"V096SpcSet", "\"hciVersion\": 150, \"spc\": 1", true},
                                         SpcCase{"V100SpcClear", "\"hciVersion\": 256, \"spc\": 0", true}),
                         [](const testing::TestParamInfo<SpcCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostctltest
