// The link tests' frame on stand-ins: the two entries and their status
// rules, the port sets, the scope question, the clearing of change bits and
// the warm reset of an inactive root port.
#include <gtest/gtest.h>

#include <stdexcept>

#include <corekit/exceptions.h>
#include <ltssm/bodies.h>
#include <ltssm/frame.h>

#include "fake_link.h"

namespace {

using namespace ltssm;
using ltssmtest::FakePort;
using ltssmtest::FakeRig;
using Lines = std::vector<std::string>;

// ---------------------------------------------------------------- the helper entry

enum class Thrown { Nothing, RunTime, Other };

// One row of the helper entry's table: the first fields script the initialization, the body and
// the status mode, the later ones say what the stop, the body and the log must show.
struct HelperEntryCase {
  const char* name;
  RETURN_CODE initialized;
  Thrown thrown;
  bool loggedStatus;
  TEST_STATUS stopped;  // what the stop was handed (0: the logged status, no argument)
  bool bodyRan;
  Lines lines;
};

class HelperEntryTable : public testing::TestWithParam<HelperEntryCase> {};

// The two ways of stopping are recorded apart: handed holds a status passed by pointer,
// stoppedWithout notes a null pointer. A row can thus tell "stopped with this status", "stopped
// with the logged status" and "not stopped".
TEST_P(HelperEntryTable, StatusAndLines) {
  const HelperEntryCase& c = GetParam();
  FakeRig rig;
  EntryHooks hooks;
  hooks.initialize = [&] { return c.initialized; };
  std::optional<TEST_STATUS> handed;
  bool stoppedWithout = false;
  hooks.stop = [&](const TEST_STATUS* status) -> TEST_STATUS {
    if (status == nullptr) {
      stoppedWithout = true;
      // An arbitrary value: this test does not look at what the entry returns.
      return 0x77;
    }
    handed = *status;
    return *status;
  };
  bool ran = false;
  // Wrapped in a lambda so that the same call can run inside EXPECT_THROW or plainly.
  const auto run = [&] {
    RunHelperEntry(rig, hooks, [&] {
      ran = true;
      // The entry logs this exception's text as an abort line, which is why the rows expect "A
      // Test Aborted by user." word for word.
      if (c.thrown == Thrown::RunTime) throw KXRunTimeException("Test Aborted by user.");
      if (c.thrown == Thrown::Other) throw std::logic_error("an error of another kind");
    }, c.loggedStatus);
  };
  // An exception of another kind is not caught: it leaves the entry to the engine.
  if (c.thrown == Thrown::Other) {
    EXPECT_THROW(run(), std::logic_error);
  } else {
    run();
  }
  EXPECT_EQ(ran, c.bodyRan);
  // Compared as a whole list, so an extra line fails the row just as a missing one does.
  EXPECT_EQ(rig.Lines(), c.lines);
  if (c.thrown == Thrown::Other) {
    EXPECT_FALSE(stoppedWithout || handed.has_value()) << "the test is not stopped: the engine ends it";
  } else if (c.stopped == 0) {
    EXPECT_TRUE(stoppedWithout);
    EXPECT_FALSE(handed.has_value());
  } else {
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(*handed, c.stopped);
  }
}

// A plain run hands the stop status 1, and an abort adds bit 30: 1 | 0x40000000 = 0x40000001. With
// loggedStatus the stop gets no status at all, so in the last row the operator's abort shows only
// in its logged line.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelperEntryTable,
    testing::Values(
        HelperEntryCase{"Ran", 0, Thrown::Nothing, false, 1, true, {}},
        // The abort bit once: a failed initialization is an abort, not a failure.
        HelperEntryCase{"InitializationFailed", static_cast<RETURN_CODE>(0x80000005u), Thrown::Nothing, false,
                        0x40000001u, false, {"A Test initialization failed.  Exiting test:  Error = 0x80000005"}},
        HelperEntryCase{"OperatorAbort", 0, Thrown::RunTime, false, 0x40000001u, true, {"A Test Aborted by user."}},
        HelperEntryCase{"OtherException", 0, Thrown::Other, false, 0, true, {}},
        HelperEntryCase{"LoggedStatus", 0, Thrown::Nothing, true, 0, true, {}},
        HelperEntryCase{"LoggedStatusAbortOnlyLogs", 0, Thrown::RunTime, true, 0, true, {"A Test Aborted by user."}}),
    [](const testing::TestParamInfo<HelperEntryCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the port-test entry

struct PortEntryCase {
  const char* name;
  bool services, logger, device;
  RETURN_CODE initialized;
  // The code the body returns, from which the entry derives the status handed to the stop.
  RETURN_CODE body;
  bool bodyRan;
  // Empty means that the stop must not be called. In these rows an entry ends through exactly one
  // of the two hooks, so either this or pointerFail is set.
  std::optional<TEST_STATUS> stopped;         // handed to the stop
  std::optional<TEST_STATUS> pointerFail;     // handed to ValidatePointerFail
  Lines lines;
};

class PortEntryTable : public testing::TestWithParam<PortEntryCase> {};

// Each hook leaves a mark of its own, so a row checks which hooks ran as well as the status they
// were given.
TEST_P(PortEntryTable, StatusAndLines) {
  const PortEntryCase& c = GetParam();
  FakeRig rig;
  EntryHooks hooks;
  hooks.hasServices = c.services;
  hooks.hasLogger = c.logger;
  hooks.hasDevice = c.device;
  bool initialized = false, cleared = false;
  hooks.initialize = [&] {
    initialized = true;
    return c.initialized;
  };
  std::optional<TEST_STATUS> stopped, pointerFail;
  // Stores the status and returns it in one step. The pointer is read without a null check, since
  // this entry, unlike the helper entry with loggedStatus, has to pass a status.
  hooks.stop = [&](const TEST_STATUS* status) { return *(stopped = *status); };
  hooks.clearLog = [&] { cleared = true; };
  hooks.validatePointerFail = [&](TEST_STATUS status) { return *(pointerFail = status); };
  bool ran = false;
  RunPortTestEntry(rig, hooks, [&] {
    ran = true;
    return c.body;
  });
  EXPECT_EQ(ran, c.bodyRan);
  EXPECT_EQ(stopped, c.stopped);
  EXPECT_EQ(pointerFail, c.pointerFail);
  EXPECT_EQ(rig.Lines(), c.lines);
  // The three flags must all hold: without services or a logger the entry gives up before
  // initializing, and without a device it skips the step and still runs the body.
  EXPECT_EQ(initialized, c.services && c.logger && c.device) << "initialized only with a device under test";
  // The log is cleared only on the path where a logger exists but the services do not; a missing
  // logger leaves nothing to clear.
  EXPECT_EQ(cleared, c.logger && !c.services);
  // The entry itself must not touch a port; that is left to the body.
  EXPECT_TRUE(rig.Actions().empty());
}

// Codes with the top bit set are written as unsigned hex and cast here, because brace
// initialization refuses a narrowing conversion to a signed code.
constexpr auto kCode = [](uint32_t v) { return static_cast<RETURN_CODE>(v); };

// The status starts at 1 and bits are added from the body's code. Bit 28 adds 0x40000000, and a
// negative code without bit 30 adds 0x80000000. So 0x90000000, with bits 31 and 28, gives
// 0xC0000001, while 0xC0000000 has bit 30 and leaves 1. A positive code such as 5 changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortEntryTable,
    testing::Values(
        PortEntryCase{"NoDeviceSkipsInitialization", true, true, false, 0, 0, true, 1u, {}, {}},
        PortEntryCase{"DeviceInitialized", true, true, true, 0, 5, true, 1u, {}, {}},
        PortEntryCase{"Bit28Aborts", true, true, false, 0, kCode(0x10000000u), true, 0x40000001u, {}, {}},
        PortEntryCase{"NegativeFails", true, true, false, 0, kCode(0x80000004u), true, 0x80000001u, {}, {}},
        // Only bit 30 of a negative code spares the fail bit: bit 0 does not.
        PortEntryCase{"NegativeWithBit0Fails", true, true, false, 0, kCode(0x80000001u), true, 0x80000001u, {}, {}},
        PortEntryCase{"NegativeWithBit30KeepsTheStatus", true, true, false, 0, kCode(0xC0000000u), true, 1u, {}, {}},
        PortEntryCase{"NegativeWithBit28AbortsAndFails", true, true, false, 0, kCode(0x90000000u), true, 0xC0000001u,
                      {}, {}},
        PortEntryCase{"InitializationFailed", true, true, true, kCode(0x80000007u), 0, false, 0x40000001u, {},
                      {"A Test initialization failed.  Exiting test:  Error = 0x80000007"}},
        PortEntryCase{"NoLoggerWritesNothing", true, false, false, 0, 0, false, {}, 0x40000000u, {}},
        PortEntryCase{"NoServices", false, true, true, 0, 0, false, {}, 0x40000000u, {"A Invalid arguments received\n"}},
        PortEntryCase{"NoServicesNoDevice", false, true, false, 0, 0, false, {}, 0x40000000u,
                      {"A Invalid arguments received\n", "A No Device Object\n"}}),
    [](const testing::TestParamInfo<PortEntryCase>& info) { return std::string(info.param.name); });

// The body runs outside the guarded region: what it throws, a run-time
// exception included, leaves the entry to the engine, unstopped and unlogged.
TEST(PortEntry, AnExceptionOfTheBodyLeavesTheEntry) {
  FakeRig rig;
  EntryHooks hooks;
  std::optional<TEST_STATUS> stopped;
  // Set only to prove that it is not called: stopped must still be empty after both throws.
  hooks.stop = [&](const TEST_STATUS* status) { return *(stopped = *status); };
  EXPECT_THROW(RunPortTestEntry(rig, hooks, []() -> RETURN_CODE { throw std::runtime_error("lost"); }),
               std::runtime_error);
  // The same exception that the helper entry catches and logs as an operator abort passes through
  // this one.
  EXPECT_THROW(RunPortTestEntry(rig, hooks, []() -> RETURN_CODE { throw KXRunTimeException("Test Aborted by user."); }),
               KXRunTimeException);
  EXPECT_FALSE(stopped.has_value());
  EXPECT_TRUE(rig.Lines().empty());
}

// No hook function is set, so the entry has to manage without them and return the abort status
// itself. The second expected line shows that hasDevice is false unless a test sets it.
TEST(PortEntry, WithoutHooksTheInvalidContextStillSaysSo) {
  FakeRig rig;
  EntryHooks hooks;
  hooks.hasServices = false;
  EXPECT_EQ(RunPortTestEntry(rig, hooks, [] { return RETURN_CODE{0}; }), kAbort);
  EXPECT_EQ(rig.Lines(), (Lines{"A Invalid arguments received\n", "A No Device Object\n"}));
}

TEST(ThrowRunTime, FormatsTheCodeOrSaysItHasNoText) {
  try {
    ThrowRunTime("Error = 0x%08X", static_cast<RETURN_CODE>(0x80000001u));
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Error = 0x80000001");
  }
  try {
    ThrowRunTime(nullptr, 0);
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Run time exception thrown");
  }
}

// ---------------------------------------------------------------- port sets

TEST(PortSets, DeviceOrHostTakesTheHubUnderTestElseTheRootPorts) {
  // Two root ports against three device ports, so the size alone tells which set was taken.
  FakeRig rig;
  rig.AddRoot(true);
  rig.AddRoot(false);
  EXPECT_EQ(DeviceOrHostSet(rig).ports.size(), 2u);
  EXPECT_STREQ(DeviceOrHostSet(rig).Name(), "host");
  // A device alone does not switch the set; it must also be a hub.
  rig.device = true;
  EXPECT_EQ(DeviceOrHostSet(rig).ports.size(), 2u) << "a device that is no hub: the root ports";
  rig.deviceHub = true;
  for (int i = 0; i < 3; ++i) rig.AddDevicePort(true);
  const PortSet set = DeviceOrHostSet(rig);
  EXPECT_TRUE(set.hub);
  ASSERT_EQ(set.ports.size(), 3u);
  // The set holds the rig's own port objects, in port order starting with port 1.
  EXPECT_EQ(set.ports[0], rig.devicePorts[0].get());
}

TEST(PortSets, DownstreamSetCountsTheHubDescriptorsPorts) {
  FakeRig rig;
  rig.AddRoot(true);
  rig.AddRoot(true);
  DownstreamSet set = BuildDownstreamSet(rig);
  EXPECT_EQ(set.ports.size(), 2u) << "no device: every root port";
  EXPECT_EQ(set.code, 0);
  // Without a device the descriptor must not even be requested.
  EXPECT_FALSE(rig.Has("hub descriptor"));

  rig.device = rig.deviceHub = true;
  for (int i = 0; i < 4; ++i) rig.AddDevicePort(true);
  // One less than the four ports of the hub object, so the two counts can be told apart: ports 1
  // to 3 are taken and port 4 is left out.
  rig.hubDescriptorPorts = 3;
  set = BuildDownstreamSet(rig);
  ASSERT_EQ(set.ports.size(), 3u) << "bNbrPorts, not the hub object's count";
  EXPECT_EQ(set.ports[2], rig.devicePorts[2].get());

  // Unlike DeviceOrHostSet, this set asks for the descriptor of a device that is not a hub too.
  // The failure then yields no ports and passes the code on, with no fallback to the root ports.
  rig.deviceHub = false;
  rig.hubDescriptorPorts = 0;
  rig.hubDescriptorCode = static_cast<RETURN_CODE>(0x80000003u);
  set = BuildDownstreamSet(rig);
  EXPECT_TRUE(set.ports.empty());
  EXPECT_EQ(set.code, rig.hubDescriptorCode);
  EXPECT_EQ(rig.Lines().back(), "E Couldn't get hub descriptor.");
}

TEST(PortSets, ScopeAsksOnlyWhenAHubIsKnownAndTakesEveryHubsPorts) {
  FakeRig rig;
  rig.AddRoot(true);
  ScopeSet set = BuildScopeSet(rig);
  EXPECT_FALSE(set.hub);
  EXPECT_EQ(rig.Lines(), Lines{"I Testing host downstream ports.  No hubs are attached.  "});
  // A prefix test at position 0, so it catches a selection prompt whatever its title or items.
  for (const std::string& e : rig.events) EXPECT_NE(e.rfind("select", 0), 0u) << "no question without a hub";

  // Hub 0 gets one port of each speed and hub 1 a single one. The expected total of 3 shows that
  // ports of all hubs are joined and that speed does not filter them here.
  rig.AddHubPort(0, true);
  rig.AddHubPort(0, false);
  rig.AddHubPort(1, true);
  // Drops the first call's entries so that the index below counts from this call.
  rig.events.clear();
  rig.selection = 1;
  set = BuildScopeSet(rig);
  EXPECT_TRUE(set.hub);
  EXPECT_EQ(set.ports.size(), 3u);
  EXPECT_EQ(set.hubs, 2u);
  // Index 1, because collecting the hubs records an entry before the question. The [0] is the
  // preset, the host ports.
  EXPECT_EQ(rig.events[1],
            "select Select ports for USB Type-C Functional Helpers [0] | Test host ports | Test downstream ports of "
            "hubs connected directly to host");
  EXPECT_EQ(rig.Lines(), Lines{"I Testing hub downstream ports.\n"});

  // Item 0 keeps the host ports even though hubs are known.
  rig.selection = 0;
  EXPECT_FALSE(BuildScopeSet(rig).hub);
}

// ---------------------------------------------------------------- change bits

struct ChangeCase {
  const char* name;
  uint32_t status;
  std::vector<std::string> events;
};

class ChangeBitsTable : public testing::TestWithParam<ChangeCase> {};

// The fake's status does not change when a feature is cleared, so both closing lines repeat the
// starting word. Comparing the whole event list pins the order of lines and port actions together.
TEST_P(ChangeBitsTable, ClearedInTheTablesOrderFromOneReading) {
  FakeRig rig;
  FakePort& port = rig.AddRoot(true);
  port.status = GetParam().status;
  ClearPortChangeBits(rig, &port);
  EXPECT_EQ(rig.events, GetParam().events);
}


// The change bits are bits 17 to 23 of the status word. 0x00220203 has bits 17 and 21, connect and
// reset, so two features are cleared; 0x00FE0000 has all seven. 0x00000203 has none, and then even
// the closing lines are left out. The order follows the table and not the selector numbers: 26
// comes before 17.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeBitsTable,
    testing::Values(
        ChangeCase{"NoChangeNoLine", 0x00000203u, {}},
        ChangeCase{"ConnectBeforeReset",
                   0x00220203u,
                   {"V Clearing Connect Status Change bit\n", "port 1: clear 16", "V Clearing Port Reset Change Bit\n",
                    "port 1: clear 20", "V After clearing change bits Port#1 portsc=0x220203\n",
                    "V After second GetPortStatus Port#1 portsc=0x220203\n"}},
        ChangeCase{"EveryBit",
                   0x00FE0000u,
                   {"V Clearing Connect Status Change bit\n", "port 1: clear 16", "V Clearing Over Current Change bit\n",
                    "port 1: clear 19", "V Clearing Port Config Error Change bit\n", "port 1: clear 26",
                    "V Clearing Port Enable Disable Change bit\n", "port 1: clear 17",
                    "V Clearing Port Link State Change bit\n", "port 1: clear 25", "V Clearing Port Reset Change Bit\n",
                    "port 1: clear 20", "V Clearing Warm Port Reset Change bit\n", "port 1: clear 29",
                    "V After clearing change bits Port#1 portsc=0xfe0000\n",
                    "V After second GetPortStatus Port#1 portsc=0xfe0000\n"}}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- warm reset of an inactive port

struct InactiveCase {
  const char* name;
  bool superSpeed, root;
  uint32_t status;
  // Whether the status, speed and port kind together must lead to a warm reset.
  bool reset;
};

class InactiveTable : public testing::TestWithParam<InactiveCase> {};

TEST_P(InactiveTable, OnlyASuperSpeedRootPortInactiveWithPlc) {
  const InactiveCase& c = GetParam();
  FakeRig rig;
  // Either way the port is the first of its kind and has number 1, so the expected texts need no
  // case of their own.
  FakePort& port = c.root ? rig.AddRoot(c.superSpeed) : rig.AddDevicePort(c.superSpeed);
  port.status = c.status;
  WarmResetInactivePort(rig, &port);
  if (!c.reset) {
    // A port that does not qualify gets no write and also no line and no sleep.
    EXPECT_TRUE(rig.events.empty());
    return;
  }
  char write[40];
  // Bit 1 is masked out because writing 1 to the enabled bit of an xHCI port disables the port.
  // Bit 31 requests the warm reset and bit 22 is the link state change. For 0x006202C3 the mask
  // gives 0x006202C1 and the written word is 0x806202C1.
  std::snprintf(write, sizeof write, "port 1: write 0x%08x", (c.status & ~2u) | 0x80400000u);
  char after[64];
  // The fake keeps its status after the write, so the value read after the sleep equals the
  // starting one. It is printed without leading zeros: 0x4202c1.
  std::snprintf(after, sizeof after, "I Port #1 portsc after warm reset 0x%x.\n", c.status);
  // The order matters: the wait of 110 ms has to lie between the write and the second reading.
  EXPECT_EQ(rig.events, (Lines{"I Port #1 in Inactive state.  Resetting port\n", write, "sleep 110", after}));
}

// The link state is in bits 5 to 8: 0x2C1 holds 6, Inactive, while 0x2A1 holds 5 and 0x341 holds
// 10, Compliance. The PlcClear row differs from the first only in bit 22, and the last two rows
// keep its status but change the port kind or speed.
INSTANTIATE_TEST_SUITE_P(
    Cases, InactiveTable,
    testing::Values(InactiveCase{"InactiveWithPlc", true, true, 0x004202C1u, true},
                    // PED read as 1 is written as 0; the other change bits go back as read.
                    InactiveCase{"EnabledBitWrittenAsZero", true, true, 0x006202C3u, true},
                    InactiveCase{"ConnectBitGoesBackAsRead", true, true, 0x004202C0u, true},
                    InactiveCase{"PlcClear", true, true, 0x000202C1u, false},
                    InactiveCase{"OtherLinkState", true, true, 0x004202A1u, false},
                    InactiveCase{"ComplianceIsNotInactive", true, true, 0x00420341u, false},
                    InactiveCase{"HubPort", true, false, 0x004202C1u, false},
                    InactiveCase{"Usb2Port", false, true, 0x004202C1u, false}),
    [](const testing::TestParamInfo<InactiveCase>& info) { return std::string(info.param.name); });

// Both functions must accept a null port and return before logging, since a port lookup such as
// the rig's can give null.
TEST(ChangeBits, NoPortNothingHappens) {
  FakeRig rig;
  ClearPortChangeBits(rig, nullptr);
  WarmResetInactivePort(rig, nullptr);
  EXPECT_TRUE(rig.events.empty());
}

// ---------------------------------------------------------------- filter

struct FilterCase {
  uint8_t filter;
  const char* text;
  bool superSpeed, usb2;
};

class FilterTable : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, TextAndPortsTaken) {
  EXPECT_STREQ(FilterText(GetParam().filter), GetParam().text);
  // The second argument is the port's speed class: true for a SuperSpeed port, false for a 2.0
  // port.
  EXPECT_EQ(FilterTakes(GetParam().filter, true), GetParam().superSpeed);
  EXPECT_EQ(FilterTakes(GetParam().filter, false), GetParam().usb2);
}

// Filter 0 takes both speeds, 1 and 2 take one each, and the values beyond, checked at 3 and at
// the top of the range, 255, take no port.
INSTANTIATE_TEST_SUITE_P(Values, FilterTable,
                         testing::Values(FilterCase{0, "all port speeds", true, true},
                                         FilterCase{1, "SS ports only", true, false},
                                         FilterCase{2, "2.0 ports only", false, true},
                                         FilterCase{3, "SS ports only", false, false},
                                         FilterCase{255, "SS ports only", false, false}));

}  // namespace
