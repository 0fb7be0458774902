// TD 10.24, TD 10.26 to TD 10.28 and the U3 utility over a stand-in hub
// whose downstream links run at the speed its upstream link and the device
// below allow, with the faults a hub may have (a Gen 2 link below a Gen 1
// upstream link, IDs its capability does not carry, lane counts, reserved
// bits, PORT_STATUS answered with 4 bytes, EXT_PORT_STATUS stalled, a port
// that stays out of U3) and the operator's inaccessible ports against its
// DeviceRemovable bits.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <corekit/exceptions.h>
#include <sshubtests/port_condition_tests.h>

#include "fake_operator.h"
#include "recording_log.h"

namespace {

using ssdevtest::RecordingLog;
using sshub::HubAccess;
using sshub::Setup;

// A log that keeps each assertion's severity as well.
class SeverityLog : public RecordingLog {
 public:
  // Pairs are in call order and each holds the severity and then the tag, so a test can compare
  // the whole vector in one step. The tag list that the base class keeps has no severity, and the
  // TD 10.24 cases need it to tell a warning row from a failure row.
  std::vector<std::pair<TEST_STATUS, uint32_t>> rows;
  // Only the overload that takes a status and a tag is replaced. It notes the pair first and then
  // forwards the call, so `usb3` and the recorded lines stay the same as with a plain
  // RecordingLog. The using-declaration after it keeps the base class's other overloads visible,
  // which this override would otherwise hide.
  void AssertUsb3(TEST_STATUS status, uint32_t tag) override {
    rows.emplace_back(status, tag);
    RecordingLog::AssertUsb3(status, tag);
  }
  using RecordingLog::AssertUsb3;
};

// ---- BOS sets ----

uint32_t Attr(uint32_t id, uint32_t mantissa, bool tx, uint32_t exponent = 3) {
  // Packs one sublink speed attribute: ID from bit 0, exponent from bit 4, direction in bit 7 (set
  // for Tx), mantissa from bit 16. Attr(2, 10, true) gives 2 | 0x30 | 0x80 | 0xA0000 = 0x000A00B2,
  // which is ID 2, Tx, 10 Gb/s. Exponent 3 makes the mantissa gigabits and 2 makes it megabits.
  // The fields are not masked, so an ID above 15 would spill into the exponent.
  return id | exponent << 4 | (tx ? 0x80u : 0u) | mantissa << 16;
}

// A BOS set with one SuperSpeedPlus capability; `ssac` overrides the count.
std::vector<uint8_t> Bos(const std::vector<uint32_t>& attributes, std::optional<uint32_t> ssac = std::nullopt) {
  // The length byte starts as 0 and is patched once the attributes are in. The fixed part of the
  // capability is 12 bytes: these four, four of capability attributes and four zero bytes.
  std::vector<uint8_t> cap{0, 0x10, 0x0A, 0};
  // The count field holds the number of attributes less one, so four attributes give 3. With an
  // empty list and no `ssac` the subtraction wraps and the mask leaves 31, so a caller with no
  // attributes should pass `ssac` itself.
  const uint32_t count = ssac.value_or(static_cast<uint32_t>(attributes.size() - 1));
  for (uint32_t b : {count & 0x1F, 0u, 0u, 0u}) cap.push_back(static_cast<uint8_t>(b));
  for (int i = 0; i < 4; ++i) cap.push_back(0);
  // Attributes go in least significant byte first, as USB descriptors store their multi-byte
  // fields.
  for (uint32_t a : attributes)
    for (int i = 0; i < 4; ++i) cap.push_back(static_cast<uint8_t>(a >> (8 * i)));
  // Length and total length are each written as a single byte, so the set has to stay below 256
  // bytes. With the four attributes of kGen2Attributes the capability is 12 + 16 = 28 bytes and
  // the set is 5 + 28 = 33.
  cap[0] = static_cast<uint8_t>(cap.size());
  std::vector<uint8_t> set{5, 0x0F, 0, 0, 1};
  set.insert(set.end(), cap.begin(), cap.end());
  set[2] = static_cast<uint8_t>(set.size());
  return set;
}

// ID 1 stands for 5 Gb/s and ID 2 for 10 Gb/s, with an Rx and a Tx entry for each. LinkGen()
// relies on this numbering: the generation it returns is used directly as the sublink ID in Ext().
const std::vector<uint32_t> kGen2Attributes{Attr(1, 5, false), Attr(1, 5, true), Attr(2, 10, false),
                                            Attr(2, 10, true)};

// ---- the stand-in hub ----

struct Gen2Hub {
  sshubtest::FakeOperator op;
  uint8_t ports = 4;
  // Status in the low half and change bits in the high half, indexed by port number. Slot 0 is not
  // used by a port, so 17 slots serve ports 1 to 16.
  std::array<uint32_t, 17> word{};
  uint32_t upstreamGen = 2;
  // Only what the hub reports as its speed. It does not change LinkGen(), so a case can make the
  // opening check see another speed than the one the links are computed from.
  std::optional<uint32_t> hubSpeed;  // by the upstream link when not set
  bool onRoot = true;
  std::vector<uint8_t> bos = Bos(kGen2Attributes);
  // One value for the whole hub, not one per port. Configure() sets it, and LinkGen() and
  // reEnumerate read it.
  int attachedKind = 0;  // 0 none, 1 gen 1-only, 2 gen 2-capable
  // Faults.
  bool ignoresUpstream = false;      // the link runs at the device's speed
  uint32_t linkCap = 2;              // the hub's downstream links never exceed this
  // Replaces the ID in both directions, while rxIdOverride replaces it for Rx only and wins over
  // this one there.
  std::optional<uint32_t> idOverride;
  std::optional<uint32_t> rxIdOverride;
  // ORed into the extended status as it is: bits 8 to 11 are the Rx lane count, bits 12 to 15 the
  // Tx lane count, and bits from 16 up are reserved. The counts are zero-based, so 0x1100 means
  // two lanes each way.
  uint32_t extOr = 0;                // lane counts or reserved bits
  RETURN_CODE plainAnswer = sshub::kStall;  // PORT_STATUS with wLength 8
  // Replaces only the returned code. Control() still fills in the data bytes, so a test run that
  // looked at the buffer instead of the answer would miss the fault.
  std::optional<RETURN_CODE> extAnswer;     // EXT_PORT_STATUS: instead of 8 bytes
  bool silent = false;
  bool swapsKinds = false;           // the operator plugs the other kind
  bool enumerates = true;
  std::vector<std::string> requests;
  std::vector<uint32_t> timeouts;

  // The link takes the lower of the device's and the upstream link's generation, and linkCap is
  // applied last. A Gen 2 device below a Gen 1 upstream link gives min(2, 1) = 1, with
  // ignoresUpstream it gives 2, and a linkCap of 1 brings it back to 1. With no device attached it
  // counts as Gen 1.
  uint32_t LinkGen() const {
    const uint32_t device = attachedKind == 2 ? 2 : 1;
    const uint32_t gen = ignoresUpstream ? device : std::min(device, upstreamGen);
    return std::min(gen, linkCap);
  }

  uint32_t Ext() const {
    const uint32_t id = idOverride.value_or(LinkGen());
    // Rx ID in bits 0 to 3 and Tx ID in bits 4 to 7. A compliant Gen 2 link reads 0x22, and 0x1122
    // with two lanes each way. An rxIdOverride of 7 gives 0x27, which leaves the Tx side valid.
    return (rxIdOverride.value_or(id) | id << 4 | extOr);
  }

  // Plays the hub's side of a control transfer. The result is a byte count when it succeeds and an
  // error code when it does not, both in the same type.
  RETURN_CODE Control(const Setup& s, std::span<uint8_t> data, uint32_t timeoutMs) {
    // Timeout and request are noted before any fault is applied, so the tests can also check what
    // was sent to a hub that stalls or stays silent.
    timeouts.push_back(timeoutMs);
    char text[64];
    // The request type is in hex and the other four fields are decimal: "A3/0/2/2/8" is wValue 2,
    // wIndex 2, wLength 8. Tests match these strings by prefix through Count(), so a change of
    // format has to be made there too.
    std::snprintf(text, sizeof text, "%02X/%u/%u/%u/%u", s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength);
    requests.push_back(text);
    if (silent) return static_cast<RETURN_CODE>(0x80005002u);
    // The port is taken from the low byte of wIndex only. Port 0 and ports above `ports` stall,
    // which also keeps the index into `word` in range as long as `ports` is at most 16.
    const uint16_t p = s.wIndex & 0xFF;
    if (p == 0 || p > ports) return sshub::kStall;
    // Writes little-endian and stops at the end of the caller's buffer, so a short buffer is
    // filled as far as it goes and not overrun.
    const auto put = [&data](size_t at, uint32_t value) {
      for (size_t i = 0; i < 4 && at + i < data.size(); ++i) data[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    if (s.bmRequestType == 0xA3 && s.bRequest == 0) {
      if (s.wValue == 0 && s.wLength == 4) {
        put(0, word[p]);
        return 4;
      }
      // Any length other than 4 with wValue 0 comes here, and no data is written even when
      // plainAnswer is a positive count.
      if (s.wValue == 0) return plainAnswer;
      if (s.wValue == 2) {
        // The first four bytes repeat the normal port status and the extended status follows at
        // offset 4, which makes up the 8 bytes of the default answer.
        put(0, word[p]);
        put(4, Ext());
        return extAnswer.value_or(8);
      }
    }
    if (s.bmRequestType == 0x23 && s.bRequest == 1) {
      // Selectors 16, 19 and 20 are equal to the number of the change bit they clear, but 29
      // clears bit 21 and 25 clears bit 22. A selector not listed here clears bit 0, so a new one
      // has to be added before a test run may send it.
      const uint32_t bit = s.wValue == 16 ? 16u : s.wValue == 20 ? 20u : s.wValue == 29 ? 21u : s.wValue == 25 ? 22u
                                                                                         : s.wValue == 19 ? 19u : 0u;
      word[p] &= ~(1u << bit);
      return 0;
    }
    return sshub::kStall;
  }

  HubAccess Access() {
    HubAccess a;
    a.ports = ports;
    // The callback holds a pointer to this hub, so the hub must outlive each service set made from
    // it and must not be moved or copied in between. The port count, by contrast, is copied when
    // Access() is called.
    a.control = [this](const Setup& s, std::span<uint8_t> d, uint32_t t) { return Control(s, d, t); };
    return a;
  }

  // Acts out the operator's part. Bit n of `wanted` is port n, so 4 means a device on port 2. This
  // differs from the inaccessible masks, where bit n - 1 is port n.
  void Configure(uint16_t wanted, int kind) {
    // 3 - kind turns 1 into 2 and 2 into 1. Kind 0 asks for no particular device, so it is left
    // alone.
    const int plugged = swapsKinds && kind != 0 ? 3 - kind : kind;
    // A wanted device of no stated kind becomes a Gen 1 one, which is what the extended status
    // test gets, as its prompt carries no kind. An empty `wanted` unplugs the device.
    attachedKind = wanted != 0 ? (plugged == 0 ? 1 : plugged) : 0;
    // Each port's word is rebuilt, which drops change bits left over from before. Bit 16, the
    // connection change, is set only for the wanted ports, so an unplug leaves no change for the
    // test run to clear.
    for (uint8_t p = 1; p <= ports; ++p) word[p] = 0x0203 | (((wanted >> p) & 1u) != 0 ? 0x10000u : 0u);
  }

  // Builds a fresh service set on each call. A test can then replace single callbacks in its copy
  // without touching the hub or the set another run uses.
  sshub::Gen2Services Services() {
    sshub::Gen2Services s;
    s.hub = Access();
    s.selectPort = [](uint8_t p, uint8_t) { return p; };
    // Returns the set's size as the byte count, as a good read would. The set is copied from `bos`
    // at the time of the call, so a knob may change it after Services().
    s.hubBos = [this](std::vector<uint8_t>& set) {
      set = bos;
      return static_cast<RETURN_CODE>(bos.size());
    };
    s.onRootPort = [this] { return onRoot; };
    // Speed 4 goes with a Gen 2 upstream link and 3 with a Gen 1 link, unless a case sets
    // hubSpeed.
    s.hubSpeed = [this] { return hubSpeed.value_or(upstreamGen == 2 ? 4u : 3u); };
    s.deviceConfiguration = [this](uint16_t wanted, uint16_t masked, int kind) {
      // Prompts go into the same list as the control requests. That keeps their order relative to
      // each other, and an empty list then proves that the operator was not asked either.
      requests.push_back("devices " + std::to_string(wanted) + "/" + std::to_string(masked) + " kind " +
                         std::to_string(kind));
      Configure(wanted, kind);
      return RETURN_CODE{0};
    };
    s.hasPort = [this](uint8_t n) { return n >= 1 && n <= ports; };
    // The result has three values: no value when no device came up, true for a Gen 2-capable
    // device and false for a Gen 1-only one. The port number is ignored, since the hub keeps one
    // attached kind for all ports.
    s.reEnumerate = [this](uint8_t) -> std::optional<bool> {
      if (!enumerates || attachedKind == 0) return std::nullopt;
      return attachedKind == 2;
    };
    return s;
  }

  sshub::ExtendedStatusServices ExtendedServices() {
    sshub::ExtendedStatusServices s;
    s.hub = Access();
    s.selectPort = [](uint8_t p, uint8_t) { return p; };
    s.hubBos = [this](std::vector<uint8_t>& set) {
      set = bos;
      return static_cast<RETURN_CODE>(bos.size());
    };
    s.hasPort = [this](uint8_t n) { return n >= 1 && n <= ports; };
    s.deviceConfiguration = [this](uint16_t wanted, uint16_t masked) {
      // This prompt has no kind, so the text ends after the mask. Count("devices 4/0") matches
      // this form and also the longer one from Services().
      requests.push_back("devices " + std::to_string(wanted) + "/" + std::to_string(masked));
      Configure(wanted, 0);
      return RETURN_CODE{0};
    };
    return s;
  }

  // Counts by prefix, so "devices" finds all prompts and a full request string finds that one
  // request.
  size_t Count(const std::string& prefix) const {
    return static_cast<size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const std::string& r) { return r.starts_with(prefix); }));
  }
};

// What is left of one run. An empty `thrown` means that it came to its end without an abort, and
// the log and status hold whatever was recorded up to the point of an abort.
struct CondRun {
  SeverityLog log;
  checkkit::TestStatusWord status;
  std::string thrown;
};

template <typename Body>
void Catching(CondRun& run, Body body) {
  // Only KXRunTimeException, the type by which the test runs abort, is turned into text. Another
  // exception passes through and fails the gtest case, so an unexpected error is not mistaken for
  // an abort.
  try {
    body();
  } catch (const KXRunTimeException& e) {
    run.thrown = e.what();
  }
}

// `inaccessible` has bit n - 1 for port n, so 0x0002 takes out port 2, the default port here.
CondRun Gen2Run(Gen2Hub& hub, uint8_t port = 2, uint16_t inaccessible = 0) {
  CondRun run;
  // This is set after the case's knob has run, so a knob cannot choose the upstream generation. A
  // case that needs another reported speed sets hubSpeed instead.
  hub.upstreamGen = 2;
  Catching(run, [&] { sshub::RunGen2DownstreamTest(run.log, run.status, hub.Services(), port, hub.ports, inaccessible); });
  return run;
}

CondRun Gen1Run(Gen2Hub& hub, uint8_t port = 2, uint16_t inaccessible = 0) {
  CondRun run;
  // The upstream link is forced to Gen 1 here, so a compliant hub brings even a Gen 2 device up at
  // 5 Gb/s.
  hub.upstreamGen = 1;
  Catching(run, [&] { sshub::RunGen1UpstreamTest(run.log, run.status, hub.Services(), port, hub.ports, inaccessible); });
  return run;
}

// ---- TD 10.27 ----

struct Gen2Case {
  const char* name;
  std::function<void(Gen2Hub&)> knob;
  TEST_STATUS status;
  // All rows of both passes in the order they are logged. A fault that shows with either device
  // therefore lists its tags twice, and one that shows only on the Gen 2 link lists them once.
  std::vector<uint32_t> tags;
  const char* line;  // one line the run logs ("" for none to look for)
};

class Gen2DownstreamTest : public ::testing::TestWithParam<Gen2Case> {};

TEST_P(Gen2DownstreamTest, JudgesBothPasses) {
  const Gen2Case& c = GetParam();
  Gen2Hub hub;
  c.knob(hub);
  const CondRun run = Gen2Run(hub);
  // A hub that breaks the rules is a failed assertion and not an abort, so the run has to reach
  // its end in these cases too.
  EXPECT_EQ(run.thrown, "");
  EXPECT_EQ(run.status.Value(), c.status);
  EXPECT_EQ(run.log.usb3, c.tags);
  if (*c.line != 0) { EXPECT_TRUE(run.log.Has(c.line)) << c.line; }
  // Every request it sends is bounded.
  for (uint32_t t : hub.timeouts) EXPECT_TRUE(t == sshub::kPortRequestTimeoutMs || t == 0) << t;
}

// The knobs decide which pass fails. An extOr of 0x2000 gives Rx 0 and Tx 2 with either device, so
// row 987 for the bad count and row 10 for the mismatch come twice. A linkCap of 1 is wrong only
// for the Gen 2 device, so 984 and 985 come once. ReservedBits sets bits 16 and 17, which the log
// shows as the value 3.
INSTANTIATE_TEST_SUITE_P(
    Hubs, Gen2DownstreamTest,
    ::testing::Values(
        Gen2Case{"Compliant", [](Gen2Hub&) {}, 1, {}, "  Rx Link speed: 10 Gb/s"},
        Gen2Case{"CompliantGen1Pass", [](Gen2Hub&) {}, 1, {}, "  Tx Link speed: 5 Gb/s"},
        Gen2Case{"TwoLanes", [](Gen2Hub& h) { h.extOr = 0x1100; }, 1, {}, ""},
        Gen2Case{"ReservedBits", [](Gen2Hub& h) { h.extOr = 0x00030000; }, 0x80000001u, {988, 988},
                 "Non-zero Reserved field: 3."},
        Gen2Case{"ThreeLanes", [](Gen2Hub& h) { h.extOr = 0x2200; }, 0x80000001u, {986, 987, 986, 987},
                 "Invalid Rx Lane Count on port 2: 2. (should be 0 (one lane) or 1 (two lane))"},
        Gen2Case{"TxThreeLanes", [](Gen2Hub& h) { h.extOr = 0x2000; }, 0x80000001u, {987, 10, 987, 10},
                 "Invalid Tx Lane Count on port 2: 2. (should be 0 (one lane) or 1 (two lane))"},
        Gen2Case{"LaneMismatch", [](Gen2Hub& h) { h.extOr = 0x0100; }, 0x80000001u, {10, 10},
                 "Lane count mismatch: Rx Count = 1, Tx Count = 0."},
        Gen2Case{"IdsNotInItsCapability", [](Gen2Hub& h) { h.idOverride = 7; }, 0x80000001u, {984, 985, 984, 985},
                 "Couldn't find Rx sublink speed attributes"},
        Gen2Case{"RxIdNotInItsCapability", [](Gen2Hub& h) { h.rxIdOverride = 7; }, 0x80000001u, {984, 984},
                 "Couldn't find Rx sublink speed attributes"},
        Gen2Case{"Gen1LinkForAGen2Device", [](Gen2Hub& h) { h.linkCap = 1; }, 0x80000001u, {984, 985},
                 "Unexpected Rx link speed: 5 Gb/s (expected 10 Gb/s)."},
        Gen2Case{"SsacBeyondTheCapability",
                 [](Gen2Hub& h) { h.bos = Bos({Attr(1, 5, false), Attr(1, 5, true)}, 31); }, 0x80000001u,
                 {984, 985}, "Couldn't find Tx sublink speed attributes"},
        Gen2Case{"SpeedInMegabits",
                 [](Gen2Hub& h) {
                   // Only the Rx entry of ID 2 has exponent 2, so it reads as 10 Mb/s. The Tx side
                   // and the Gen 1 pass, which uses ID 1, stay correct, and that leaves a single
                   // row 984.
                   h.bos = Bos({Attr(1, 5, false), Attr(1, 5, true), Attr(2, 10, false, 2), Attr(2, 10, true)});
                 },
                 0x80000001u, {984}, "Unexpected Rx link speed: 10 Mb/s (expected 10 Gb/s)."}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds the order of the prompts: the port is emptied before each plug, and the Gen 2 device comes
// before the Gen 1 one. The 4 is bit 2, which is port 2.
TEST(Gen2DownstreamTest, AsksForEachDeviceKindAndClearsTheChangesAfterEach) {
  Gen2Hub hub;
  const CondRun run = Gen2Run(hub);
  std::vector<std::string> devices;
  for (const std::string& r : hub.requests)
    if (r.starts_with("devices")) devices.push_back(r);
  EXPECT_EQ(devices, (std::vector<std::string>{"devices 0/0 kind 0", "devices 4/0 kind 2", "devices 0/0 kind 0",
                                               "devices 4/0 kind 1"}));
  EXPECT_EQ(hub.Count("23/1/16/2/0"), 2u);  // a connection change after each plug
  EXPECT_EQ(hub.Count("A3/0/2/2/8"), 2u);
}

struct SkipCase {
  const char* name;
  std::function<void(Gen2Hub&)> knob;
  // Bit n - 1 is port n, as in the operator's mask for the other tests.
  uint16_t inaccessible;
  const char* line;
};

class Gen2SkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(Gen2SkipTest, PassesWithoutARequest) {
  const SkipCase& c = GetParam();
  Gen2Hub hub;
  c.knob(hub);
  // The start of the case's name picks the test to run, so renaming a case can switch it between
  // TD 10.26 and TD 10.27.
  const CondRun run = std::string(c.name).starts_with("Gen1") ? Gen1Run(hub, 2, c.inaccessible)
                                                          : Gen2Run(hub, 2, c.inaccessible);
  EXPECT_EQ(run.thrown, "");
  // A skipped test counts as passed: the status is the same 1 that a compliant hub gets, and only
  // the log line tells the two apart.
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_TRUE(run.log.Has(c.line)) << c.line;
  // The list also holds the operator prompts, so this checks that nobody was asked to plug in a
  // device for a test that would not run.
  EXPECT_TRUE(hub.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Skips, Gen2SkipTest,
    ::testing::Values(
        SkipCase{"Inaccessible", [](Gen2Hub&) {}, 0x0002, "User reports that port 2 is inaccessible.  Skipping this test."},
        SkipCase{"NoSuperSpeedPlus", [](Gen2Hub& h) { h.bos = {5, 0x0F, 5, 0, 0}; }, 0,
                 "Hub Under Test does does not support operation at Gen2 speed.  Exiting."},
        SkipCase{"HubOnAGen1Link", [](Gen2Hub& h) { h.hubSpeed = 3; }, 0,
                 "Hub Under Test not operating at Gen2 speed.  This test must be run with the Hub Under Test attached "
                 "to a port operating at Gen2 speed."},
        SkipCase{"Gen1TestInaccessible", [](Gen2Hub&) {}, 0x0002,
                 "User reports that port 2 is inaccessible.  Skipping this test."},
        SkipCase{"Gen1TestBehindAHub", [](Gen2Hub& h) { h.onRoot = false; }, 0,
                 "Hub Under Test is not connected to a host controller.  This test requires that Hub Under Test be "
                 "connected directly to a host controller."},
        SkipCase{"Gen1TestOnGen2Link", [](Gen2Hub& h) { h.hubSpeed = 4; }, 0,
                 "Device Under Test currently running at above Gen 1 speed.  This test requires that Device Under "
                 "Test run at Gen 1 speed.  Exiting."}),
    [](const auto& info) { return std::string(info.param.name); });

// Two hubs are needed because the first wrong device ends the whole run. With swapsKinds the abort
// comes in the Gen 2 pass, so the Gen 1 pass is not reached.
TEST(Gen2DownstreamTest, TheWrongDeviceKindAbortsEachPass) {
  Gen2Hub hub;
  hub.swapsKinds = true;
  const CondRun run = Gen2Run(hub);
  EXPECT_EQ(run.thrown, "Downstream device on port 2 must be Gen 2 capable.");
  // A Gen 2 device in the Gen 1 pass.
  Gen2Hub second;
  sshub::Gen2Services s = second.Services();
  int plugs = 0;
  // Plugs in a Gen 2 device whatever was asked for. The first pass gets what it wants and the
  // second does not, and the count of two plugs shows that the abort came in the second pass.
  s.deviceConfiguration = [&second, &plugs](uint16_t wanted, uint16_t, int kind) {
    second.Configure(wanted, wanted != 0 ? 2 : kind);
    plugs += wanted != 0 ? 1 : 0;
    return RETURN_CODE{0};
  };
  CondRun gen1;
  Catching(gen1, [&] { sshub::RunGen2DownstreamTest(gen1.log, gen1.status, s, 2, 4, 0); });
  EXPECT_EQ(gen1.thrown, "Downstream device on port 2 must be Gen 1 capable.");
  EXPECT_EQ(plugs, 2);
}

TEST(Gen2DownstreamTest, NoDeviceAfterTheEnumerationFailsAndAborts) {
  Gen2Hub hub;
  hub.enumerates = false;
  const CondRun run = Gen2Run(hub);
  EXPECT_EQ(run.thrown, "Downstream Device failed to enumerate as Enhanced SuperSpeed.");
  // Unlike a wrong device kind, which the operator can cause, a device that does not come up is
  // held against the hub: row 391 is logged and the status is failed before the abort.
  EXPECT_TRUE(run.status.Failed());
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{391}));
}

TEST(Gen2DownstreamTest, AStalledOrShortExtendedStatusAborts) {
  Gen2Hub stalled;
  stalled.extAnswer = sshub::kStall;
  EXPECT_EQ(Gen2Run(stalled).thrown, "Extended GetPortStatus() failed on port 2. (Error = 0x80004008)");
  Gen2Hub shortAnswer;
  shortAnswer.extAnswer = 4;
  const CondRun run = Gen2Run(shortAnswer);
  EXPECT_TRUE(run.thrown.starts_with("Extended GetPortStatus() failed on port 2.")) << run.thrown;
  // An abort over an unusable answer gives no verdict on the hub, so the status must not be marked
  // as failed.
  EXPECT_FALSE(run.status.Failed());
}

// The BOS is read twice, once for the opening check and once for the pass, and each read has its
// own message. The counters `reads` and `tries` let the first read succeed and spoil the second
// one.
TEST(Gen2DownstreamTest, AnUnreadableBosAbortsAndAMissingCapabilityLaterToo) {
  Gen2Hub hub;
  sshub::Gen2Services s = hub.Services();
  s.hubBos = [](std::vector<uint8_t>&) { return sshub::kStall; };
  CondRun run;
  Catching(run, [&] { sshub::RunGen2DownstreamTest(run.log, run.status, s, 2, 4, 0); });
  EXPECT_EQ(run.thrown, "Unable to read BOS descriptors. (Error = 0x80004008)");
  // The capability gone between the opening check and the pass.
  Gen2Hub later;
  sshub::Gen2Services t = later.Services();
  int reads = 0;
  t.hubBos = [&later, &reads](std::vector<uint8_t>& set) {
    set = ++reads == 1 ? later.bos : std::vector<uint8_t>{5, 0x0F, 5, 0, 0};
    // The answer 5 is smaller than the 33 bytes handed over at the first read. The run gets past
    // the opening check all the same, so the answer must not be used to cut the set.
    return RETURN_CODE{5};
  };
  CondRun gone;
  Catching(gone, [&] { sshub::RunGen2DownstreamTest(gone.log, gone.status, t, 2, 4, 0); });
  EXPECT_EQ(gone.thrown,
            "Hub Under Test supports Gen2 but does not have a SuperSpeedPlus Device Capability Descriptor.");
  Gen2Hub failing;
  sshub::Gen2Services u = failing.Services();
  int tries = 0;
  u.hubBos = [&failing, &tries](std::vector<uint8_t>& set) {
    set = failing.bos;
    // Here the set is filled in correctly and only the code is bad, so the abort shows that the
    // code is checked before the set is used.
    return ++tries == 1 ? RETURN_CODE{5} : sshub::kStall;
  };
  CondRun second;
  Catching(second, [&] { sshub::RunGen2DownstreamTest(second.log, second.status, u, 2, 4, 0); });
  EXPECT_EQ(second.thrown, "Couldn't get BOS Descriptor for Hub Under Test. (Error = 0x80004008)");
}

TEST(Gen2DownstreamTest, NoHubOrNoPortObjectAborts) {
  Gen2Hub hub;
  sshub::Gen2Services s = hub.Services();
  s.isHub = false;
  CondRun run;
  Catching(run, [&] { sshub::RunGen2DownstreamTest(run.log, run.status, s, 2, 4, 0); });
  EXPECT_EQ(run.thrown, "Device Under Test is not a hub.");
  Gen2Hub other;
  sshub::Gen2Services t = other.Services();
  t.hasPort = [](uint8_t) { return false; };
  CondRun noPort;
  Catching(noPort, [&] { sshub::RunGen2DownstreamTest(noPort.log, noPort.status, t, 2, 4, 0); });
  EXPECT_EQ(noPort.thrown, "Unable to get port object 2.");
  // The prefix covers both kinds. It leaves open whether the operator was asked to unplug
  // everything, which would be "devices 0/0".
  EXPECT_EQ(other.Count("devices 4/0"), 0u) << "no device asked for a port without its object";
  Gen2Hub abort;
  sshub::Gen2Services u = abort.Services();
  // Refuses each prompt, so the run ends at the first one. The operator's cancel has its own
  // message and is not reported as a fault of the hub.
  u.deviceConfiguration = [](uint16_t, uint16_t, int) { return sshub::kAborted; };
  CondRun aborted;
  Catching(aborted, [&] { sshub::RunGen2DownstreamTest(aborted.log, aborted.status, u, 2, 4, 0); });
  EXPECT_EQ(aborted.thrown, "Aborted by user.");
}

// ---- TD 10.26 ----

struct Gen1Case {
  const char* name;
  std::function<void(Gen2Hub&)> knob;
  TEST_STATUS status;
  std::vector<uint32_t> tags;
  // Several lines per case, because one row 386 may stand for a fault on Rx, on Tx or on both, and
  // only the text tells which.
  std::vector<std::string> lines;
};

class Gen1UpstreamTest : public ::testing::TestWithParam<Gen1Case> {};

TEST_P(Gen1UpstreamTest, JudgesTheDownstreamLink) {
  const Gen1Case& c = GetParam();
  Gen2Hub hub;
  c.knob(hub);
  const CondRun run = Gen1Run(hub);
  EXPECT_EQ(run.thrown, "");
  EXPECT_EQ(run.status.Value(), c.status);
  EXPECT_EQ(run.log.usb3, c.tags);
  for (const std::string& line : c.lines) EXPECT_TRUE(run.log.Has(line)) << line;
  // This test has a single pass and asks for the Gen 2 device, since only a faster device can show
  // that the upstream link limits the downstream one.
  EXPECT_EQ(hub.Count("devices 4/0 kind 2"), 1u);
  for (uint32_t t : hub.timeouts) EXPECT_TRUE(t == sshub::kPortRequestTimeoutMs || t == 0) << t;
}

// Row 386 closes a run with a fault and comes once however many faults there are. Row 391 comes
// before it for each direction whose attribute was found with the wrong speed, hence 391, 391, 386
// for a 10 Gb/s link. An ID with no matching attribute, or a wrong lane count, gives 386 alone.
INSTANTIATE_TEST_SUITE_P(
    Hubs, Gen1UpstreamTest,
    ::testing::Values(
        Gen1Case{"Compliant", [](Gen2Hub&) {}, 1, {},
                 {"Found matching Rx Sublink Speed Attr.", "  Link speed: 5 Gb/s",
                  "Rx Connection is operating at Enhanced SuperSpeed Gen 1 (as expected).",
                  "Tx Connection is operating at Enhanced SuperSpeed Gen 1 (as expected).",
                  "Rx Lane Count field value: 0 (1 lane).", "Tx Lane Count field value: 0 (1 lane)."}},
        Gen1Case{"Gen2LinkBelowGen1Upstream", [](Gen2Hub& h) { h.ignoresUpstream = true; }, 0x80000001u,
                 {391, 391, 386},
                 {"Unexpected link speed: 10 Gb/s (expected 5 Gb/s).",
                  "Rx Connection is not operating at Enhanced SuperSpeed Gen 1.",
                  "Tx Connection is not operating at Enhanced SuperSpeed Gen 1."}},
        Gen1Case{"TwoLanes", [](Gen2Hub& h) { h.extOr = 0x1100; }, 0x80000001u, {386},
                 {"Unexpected Rx Lane Count field value: 1 (2 lanes).  Should be 0 (1 lane).",
                  "Unexpected Tx Lane Count field value: 1 (2 lanes).  Should be 0 (1 lane)."}},
        Gen1Case{"TxTwoLanes", [](Gen2Hub& h) { h.extOr = 0x1000; }, 0x80000001u, {386},
                 {"Rx Lane Count field value: 0 (1 lane).",
                  "Unexpected Tx Lane Count field value: 1 (2 lanes).  Should be 0 (1 lane)."}},
        Gen1Case{"IdNotFound", [](Gen2Hub& h) { h.idOverride = 9; }, 0x80000001u, {386},
                 {"Rx Connection is not operating at Enhanced SuperSpeed Gen 1.",
                  "Tx Connection is not operating at Enhanced SuperSpeed Gen 1."}},
        // An attribute after both were found is not looked at.
        Gen1Case{"AttributeAfterBoth",
                 [](Gen2Hub& h) { h.bos = Bos({Attr(1, 5, false), Attr(1, 5, true), Attr(1, 10, false)}); }, 1, {},
                 {"Rx Connection is operating at Enhanced SuperSpeed Gen 1 (as expected)."}},
        Gen1Case{"SsacBeyondTheCapability",
                 [](Gen2Hub& h) { h.bos = Bos({Attr(2, 10, false), Attr(2, 10, true)}, 31); }, 0x80000001u, {386},
                 {"Rx Connection is not operating at Enhanced SuperSpeed Gen 1."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Gen1UpstreamTest, AGen1OnlyDeviceAbortsAndAMissingDeviceFails) {
  Gen2Hub hub;
  hub.swapsKinds = true;
  // The swapped device could not run faster than 5 Gb/s anyway, so a pass with it would prove
  // nothing, and the run aborts.
  EXPECT_EQ(Gen1Run(hub).thrown, "Downstream device on port 2 must be Gen 2 capable.");
  Gen2Hub none;
  none.enumerates = false;
  const CondRun run = Gen1Run(none);
  EXPECT_EQ(run.thrown, "Downstream Device failed to enumerate as Enhanced SuperSpeed.");
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{391}));
}

TEST(SuperSpeedPlusCapabilityTest, OnlyAttributesInsideTheCapabilityAndTheSet) {
  EXPECT_FALSE(sshub::SuperSpeedPlusCapability({}).has_value());
  EXPECT_FALSE(sshub::SuperSpeedPlusCapability(std::vector<uint8_t>{5, 0x0F, 5, 0, 0}).has_value());
  // A count field of 31 claims 32 attributes, but the 28 bytes of the capability hold only four.
  // The length wins over the count, so exactly those four come back.
  std::vector<uint8_t> set = Bos(kGen2Attributes, 31);
  auto found = sshub::SuperSpeedPlusCapability(set);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->attributes, kGen2Attributes);
  // Fewer attributes than the capability holds: only SSAC + 1 of them.
  found = sshub::SuperSpeedPlusCapability(Bos(kGen2Attributes, 1));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->attributes.size(), 2u);
  // A capability cut by the set's end is not taken.
  std::vector<uint8_t> cut(set.begin(), set.end() - 4);
  EXPECT_FALSE(sshub::SuperSpeedPlusCapability(cut).has_value());
  // A capability after another one is found; a wrong BOS type is not.
  std::vector<uint8_t> two{5, 0x0F, 0, 0, 2, 7, 0x10, 0x02, 0, 0, 0, 0};
  const std::vector<uint8_t> plus = Bos({Attr(3, 20, false), Attr(3, 20, true)});
  // Skips the 5-byte BOS header of `plus`, so that only its capability is appended.
  two.insert(two.end(), plus.begin() + 5, plus.end());
  two[2] = static_cast<uint8_t>(two.size());
  found = sshub::SuperSpeedPlusCapability(two);
  ASSERT_TRUE(found.has_value());
  // The result is an index into `attributes`, where Rx was added first and Tx second. ID and
  // direction both have to match, and kNoAttribute is returned when no entry does.
  EXPECT_EQ(sshub::FindSublinkAttribute(*found, 3, true), 1);
  EXPECT_EQ(sshub::FindSublinkAttribute(*found, 3, false), 0);
  EXPECT_EQ(sshub::FindSublinkAttribute(*found, 4, false), sshub::kNoAttribute);
  two[1] = 0x02;
  EXPECT_FALSE(sshub::SuperSpeedPlusCapability(two).has_value());
  // A capability of 12 bytes holds no attribute, and is a capability still.
  const std::vector<uint8_t> bare{5, 0x0F, 17, 0, 1, 12, 0x10, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  found = sshub::SuperSpeedPlusCapability(bare);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->attributes.empty());
  // A two-byte descriptor before it is stepped over.
  std::vector<uint8_t> after{5, 0x0F, 0, 0, 2, 2, 0x10};
  after.insert(after.end(), plus.begin() + 5, plus.end());
  after[2] = static_cast<uint8_t>(after.size());
  EXPECT_TRUE(sshub::SuperSpeedPlusCapability(after).has_value());
  // An attribute cut by the capability's bLength is not read, though the set goes on.
  std::vector<uint8_t> shortCap = Bos({Attr(1, 5, false), Attr(1, 5, true), Attr(2, 10, false)});
  // Index 5 is the capability's length, just after the BOS header. It goes from 24 to 23, and the
  // third attribute fills bytes 20 to 23, so its last byte is now outside and only two attributes
  // remain.
  shortCap[5] = static_cast<uint8_t>(shortCap[5] - 1);
  found = sshub::SuperSpeedPlusCapability(shortCap);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->attributes.size(), 2u);
}

// ---- TD 10.28 ----

CondRun ExtRun(Gen2Hub& hub, uint16_t inaccessible = 0) {
  // The upstream generation keeps its default here, as this test judges how the requests are
  // answered and not the link speed.
  CondRun run;
  Catching(run, [&] {
    sshub::RunExtendedPortStatusTest(run.log, run.status, hub.ExtendedServices(), 2, hub.ports, inaccessible);
  });
  return run;
}

TEST(ExtendedPortStatusTest, ACompliantHubPassesTwice) {
  Gen2Hub hub;
  const CondRun run = ExtRun(hub);
  EXPECT_EQ(run.thrown, "");
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_TRUE(run.log.usb3.empty());
  std::vector<std::string> info;
  // Keeps only the lines of the two requests and the pass headings, so other log lines may change
  // without breaking the comparison of the order.
  for (const auto& line : run.log.lines)
    if (line.text.starts_with("Calling") || line.text.starts_with("GetPortStatus") || line.text.starts_with("Testing"))
      info.push_back(line.text);
  // A compliant hub stalls PORT_STATUS when 8 bytes are asked for and answers EXT_PORT_STATUS with
  // 8, and both hold with and without a device.
  const std::vector<std::string> pass{"Calling GetPortStatus() on port 2 with port status type PORT_STATUS.",
                                      "GetPortStatus returned a STALL on port 2 (as expected).",
                                      "Calling GetPortStatus() on port 2 with port status type EXT_PORT_STATUS.",
                                      "GetPortStatus on port 2 returned 8 bytes."};
  std::vector<std::string> expected{"Testing GetPortStatus() with no device attached."};
  expected.insert(expected.end(), pass.begin(), pass.end());
  expected.push_back("Testing GetPortStatus() with device attached.");
  expected.insert(expected.end(), pass.begin(), pass.end());
  EXPECT_EQ(info, expected);
  EXPECT_EQ(hub.Count("devices"), 2u);
  EXPECT_EQ(hub.Count("A3/0/0/2/8"), 2u);
  EXPECT_EQ(hub.Count("A3/0/2/2/8"), 2u);
  // The device plugged in between: its connection change cleared first.
  EXPECT_EQ(hub.Count("23/1/16/2/0"), 1u);
  for (uint32_t t : hub.timeouts) EXPECT_TRUE(t == sshub::kPortRequestTimeoutMs || t == 0) << t;
}

struct ExtFault {
  const char* name;
  std::function<void(Gen2Hub&)> knob;
  const char* line;
};

class ExtendedPortStatusFaultTest : public ::testing::TestWithParam<ExtFault> {};

TEST_P(ExtendedPortStatusFaultTest, FailsEachPassWithRow982) {
  const ExtFault& c = GetParam();
  Gen2Hub hub;
  c.knob(hub);
  const CondRun run = ExtRun(hub);
  EXPECT_EQ(run.thrown, "");
  EXPECT_EQ(run.status.Value(), 0x80000001u);
  // Each fault breaks just one of the two requests, so there is one row 982 per pass. Two rows
  // also show that a failure in the first pass does not end the test.
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{982, 982}));
  EXPECT_EQ(run.log.CountContaining(c.line), 2u) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, ExtendedPortStatusFaultTest,
    ::testing::Values(ExtFault{"PortStatusWithFourBytes", [](Gen2Hub& h) { h.plainAnswer = 4; },
                               "GetPortStatus() on port 2 returned 4 bytes. Expected STALL."},
                      ExtFault{"ExtendedStatusStalled", [](Gen2Hub& h) { h.extAnswer = sshub::kStall; },
                               "GetPortStatus() on port 2 did not succeed. Error = 0x80004008"},
                      ExtFault{"ExtendedStatusOfFourBytes", [](Gen2Hub& h) { h.extAnswer = 4; },
                               "GetPortStatus() on port 2 returned 4 bytes. Expected 8 bytes."},
                      ExtFault{"PortStatusAnsweredWithAnError",
                               [](Gen2Hub& h) { h.plainAnswer = static_cast<RETURN_CODE>(0x80004001u); },
                               "GetPortStatus() on port 2 did not succeed. Error = 0x80004001"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtendedPortStatusTest, ABosReadWithoutAByteCountIsTaken) {
  Gen2Hub hub;
  sshub::ExtendedStatusServices s = hub.ExtendedServices();
  s.hubBos = [&hub](std::vector<uint8_t>& set) {
    set = hub.bos;
    // Zero counts as success as long as the set is filled. The two EXT_PORT_STATUS requests
    // checked below show that the run went on to both passes.
    return RETURN_CODE{0};
  };
  CondRun run;
  Catching(run, [&] { sshub::RunExtendedPortStatusTest(run.log, run.status, s, 2, 4, 0); });
  EXPECT_EQ(run.thrown, "");
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_EQ(hub.Count("A3/0/2/2/8"), 2u);
}

// Nobody can plug or unplug a device on such a port, so the pass without a device is left out and
// the other one runs on the port as it is. An inaccessible port does not end this test, as it does
// TD 10.26 and TD 10.27.
TEST(ExtendedPortStatusTest, AnInaccessiblePortGetsOnePassWithoutPrompts) {
  Gen2Hub hub;
  const CondRun run = ExtRun(hub, 0x0002);
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_TRUE(run.log.Has("User reports that port 2 is inaccessible."));
  EXPECT_FALSE(run.log.Has("Testing GetPortStatus() with no device attached."));
  EXPECT_TRUE(run.log.Has("Testing GetPortStatus() with device attached."));
  EXPECT_EQ(hub.Count("devices"), 0u);
  EXPECT_EQ(hub.Count("A3/0/2/2/8"), 1u);
}

TEST(ExtendedPortStatusTest, AHubThatNeverAnswersEndsTheTestWithinTheTimeOut) {
  Gen2Hub hub;
  hub.silent = true;
  const CondRun run = ExtRun(hub);
  EXPECT_NE(run.thrown, "");
  EXPECT_FALSE(run.status.Value() == 1u && run.thrown.empty());
  // Control() notes the timeout even when the hub is silent. 0xFFFFFFFF would be a wait without
  // end, and then a hub that does not answer would hang the test.
  for (uint32_t t : hub.timeouts) EXPECT_NE(t, 0xFFFFFFFFu);
}

TEST(ExtendedPortStatusTest, AHubWithoutSuperSpeedPlusPassesWithoutARequest) {
  Gen2Hub hub;
  hub.bos = {5, 0x0F, 5, 0, 0};
  const CondRun run = ExtRun(hub);
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_TRUE(run.log.Has("BOS descriptor does not contain a SuperSpeedPlus USB Device Capability descriptor."));
  EXPECT_TRUE(run.log.Has("Hub Under Test does not support extended port status bits. Exiting."));
  EXPECT_TRUE(hub.requests.empty());
}

TEST(ExtendedPortStatusTest, AbortsOfTheOpeningSteps) {
  Gen2Hub hub;
  sshub::ExtendedStatusServices s = hub.ExtendedServices();
  s.hasPort = [](uint8_t) { return false; };
  CondRun noPort;
  Catching(noPort, [&] { sshub::RunExtendedPortStatusTest(noPort.log, noPort.status, s, 2, 4, 0); });
  EXPECT_EQ(noPort.thrown, "Unable to get port object 2.");
  // The services are taken anew before each change, so the fault of the previous step does not
  // carry over into the next one.
  s = hub.ExtendedServices();
  s.isHub = false;
  CondRun noHub;
  Catching(noHub, [&] { sshub::RunExtendedPortStatusTest(noHub.log, noHub.status, s, 2, 4, 0); });
  EXPECT_EQ(noHub.thrown, "Device Under Test is not a hub.");
  s = hub.ExtendedServices();
  // Accepts the prompt to unplug and cancels the one to plug in. The pass without a device
  // therefore runs first, which the check of its heading below confirms.
  s.deviceConfiguration = [](uint16_t wanted, uint16_t) { return wanted != 0 ? sshub::kAborted : RETURN_CODE{0}; };
  CondRun aborted;
  Catching(aborted, [&] { sshub::RunExtendedPortStatusTest(aborted.log, aborted.status, s, 2, 4, 0); });
  EXPECT_EQ(aborted.thrown, "Aborted by user.");
  EXPECT_TRUE(aborted.log.Has("Testing GetPortStatus() with no device attached."));
}

// ---- TD 10.24 ----

struct InaccessibleCase {
  const char* name;
  uint8_t ports;
  // The operator's mask, with bit n - 1 for port n.
  uint16_t mask;
  // The descriptor's DeviceRemovable bits, with bit n for port n. It is shifted by one against the
  // mask above: port 3 is 0x0004 there and 0x0008 here.
  uint16_t removable;
  // Only bit 2, the compound device bit, matters to the expected results. When it is set, no port
  // is enumerated.
  uint16_t characteristics;
  uint16_t devices;  // bit n: a device comes up on port n
  TEST_STATUS status;
  TEST_STATUS rowSeverity;  // 0: no rows
  std::vector<std::string> lines;
  // How many ports are enumerated to look for a device: those that the user or the descriptor
  // calls inaccessible, and none on a compound device.
  size_t enumerations;
};

class InaccessiblePortTest : public ::testing::TestWithParam<InaccessibleCase> {};

TEST_P(InaccessiblePortTest, ComparesEachPort) {
  const InaccessibleCase& c = GetParam();
  std::vector<uint8_t> enumerated;
  sshub::InaccessibleServices s;
  s.hubDescriptor = [&c](uint8_t& ports, uint16_t& characteristics, uint16_t& removable) {
    ports = c.ports;
    characteristics = c.characteristics;
    removable = c.removable;
    return RETURN_CODE{12};
  };
  // Leaves out port 0 as a case, since the ports are counted from 1.
  s.hasPort = [&c](uint8_t p) { return p <= c.ports; };
  s.reEnumerate = [&](uint8_t p) {
    enumerated.push_back(p);
    // `devices` has bits for ports up to 15 only, so a higher port reports no device.
    return p < 16 && ((c.devices >> p) & 1u) != 0;
  };
  CondRun run;
  Catching(run, [&] { sshub::RunInaccessiblePortTest(run.log, run.status, s, c.mask); });
  EXPECT_EQ(run.thrown, "");
  EXPECT_EQ(run.status.Value(), c.status);
  if (c.rowSeverity == 0) {
    EXPECT_TRUE(run.log.rows.empty());
  } else {
    // One pair of rows for the whole run, not one per port, and both rows carry the same severity.
    EXPECT_EQ(run.log.rows, (std::vector<std::pair<TEST_STATUS, uint32_t>>{{c.rowSeverity, 872}, {c.rowSeverity, 873}}));
  }
  for (const std::string& line : c.lines) EXPECT_TRUE(run.log.Has(line)) << line;
  EXPECT_EQ(enumerated.size(), c.enumerations);
  EXPECT_TRUE(run.log.Has("Number of ports: " + std::to_string(c.ports) + "."));
}

// A port that only the user calls inaccessible is a warning (0x08000001), and one that only the
// descriptor does is a failure (0x80000001). CompoundNeverEnumerated has port 1 of the first sort
// and port 2 of the second: the status collects both as 0x88000001, and the rows take the failure.
// In MoreThanFifteenPorts bit 15 of the mask would be port 16, but ports above 15 count as
// accessible.
INSTANTIATE_TEST_SUITE_P(
    Cases, InaccessiblePortTest,
    ::testing::Values(
        InaccessibleCase{"AllAccessible", 4, 0, 0, 0, 0, 1, 0,
                         {"Port 1: User and Hub Descriptor claim port is accessible.",
                          "Port 4: User and Hub Descriptor claim port is accessible."},
                         0},
        InaccessibleCase{"UserOnly", 4, 0x0002, 0, 0, 0, 0x08000001u, TEST_STATUS_WARNING,
                         {"Port 2: User claims that port is not accessible, hub descriptor claims that port is "
                          "accessible.",
                          "No device attached to port 2."},
                         1},
        InaccessibleCase{"DescriptorOnly", 4, 0, 0x0002, 0, 0, 0x80000001u, TEST_STATUS_FAIL,
                         {"Port 1: User claims that port is accessible, hub descriptor claims that port is not "
                          "accessible."},
                         1},
        InaccessibleCase{"Both", 4, 0x0004, 0x0008, 0, 0x0008, 1, 0,
                         {"Port 3: User and Hub Descriptor claim port is not accessible.",
                          "Device attached to inaccessible port 3.",
                          "Port 3 is marked as inaccessible and has a device attached.  The Compound Device bit (bit "
                          "2 of wHubCharacteristics) should be set."},
                         1},
        InaccessibleCase{"UserOnlyWithDevice", 4, 0x0001, 0, 0, 0x0002, 0x08000001u, TEST_STATUS_WARNING,
                         {"User claims that port 1 is marked as inaccessible and has a device attached.  The Compound "
                          "Device bit (bit 2 of wHubCharacteristics) should be set."},
                         1},
        InaccessibleCase{"DescriptorOnlyWithDevice", 4, 0, 0x0010, 0, 0x0010, 0x80000001u, TEST_STATUS_FAIL,
                         {"Hub descriptor's DeviceRemovable bit claims that port 4 is marked as inaccessible and has "
                          "a device attached.  The Compound Device bit (bit 2 of wHubCharacteristics) should be set."},
                         1},
        InaccessibleCase{"CompoundNeverEnumerated", 4, 0x0001, 0x0004, 0x0004, 0x0006, 0x88000001u, TEST_STATUS_FAIL,
                         {}, 0},
        // Individual power switching (bits 1:0 = 01) is no compound device.
        InaccessibleCase{"IndividualSwitchingNotCompound", 4, 0x0001, 0, 0x0001, 0, 0x08000001u, TEST_STATUS_WARNING,
                         {"No device attached to port 1."}, 1},
        InaccessibleCase{"MoreThanFifteenPorts", 20, 0x8000, 0x0000, 0, 0, 1, 0,
                         {"Port 16: User and Hub Descriptor claim port is accessible.",
                          "Port 20: User and Hub Descriptor claim port is accessible.",
                          "Port 15: User and Hub Descriptor claim port is accessible."},
                         0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InaccessiblePortTest2, MissingPortObjectIsSkippedAndDescriptorFailuresAbort) {
  sshub::InaccessibleServices s;
  s.hubDescriptor = [](uint8_t& ports, uint16_t& c, uint16_t& r) {
    ports = 2;
    c = 0;
    // Bit 1 here is port 1, while the mask 0x0002 passed below is port 2. The two sources disagree
    // on both ports, one in each direction, which gives the combined status 0x88000001.
    r = 0x0002;
    return RETURN_CODE{12};
  };
  s.hasPort = [](uint8_t) { return false; };
  s.reEnumerate = [](uint8_t) { return true; };
  CondRun run;
  Catching(run, [&] { sshub::RunInaccessiblePortTest(run.log, run.status, s, 0x0002); });
  const auto* line = run.log.Find("Couldn't get port object for port 1.  Going on to next one.");
  ASSERT_NE(line, nullptr);
  // The line has abort severity, but the run does not end: the text says that it goes on, and the
  // status still shows the findings for the ports.
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
  EXPECT_EQ(run.status.Value(), 0x88000001u);
  s.hubDescriptor = [](uint8_t&, uint16_t&, uint16_t&) { return sshub::kFailure; };
  CondRun failed;
  Catching(failed, [&] { sshub::RunInaccessiblePortTest(failed.log, failed.status, s, 0); });
  EXPECT_EQ(failed.thrown, "Couldn't get Hub descriptor.");
  // The descriptor callback still fails at this point, so the message also shows that the hub
  // check comes before the descriptor is read.
  s.isHub = false;
  CondRun noHub;
  Catching(noHub, [&] { sshub::RunInaccessiblePortTest(noHub.log, noHub.status, s, 0); });
  EXPECT_EQ(noHub.thrown, "Device Under Test is not a hub.");
}

// ---- U3 on downstream ports ----

struct U3Hub {
  sshubtest::FakeOperator op;
  uint8_t ports = 4;
  // In this field and the next two, 0 means that no port has the fault, since ports are numbered
  // from 1.
  uint8_t staysInU0 = 0;
  uint8_t refuses = 0;
  uint8_t unreadable = 0;
  uint8_t objects = 4;  // port objects 1 .. objects
  // Holds zero-based positions in the offered list, not port numbers. An empty list is a selection
  // of nothing, while no value means that the operator gave no selection, and the two end
  // differently.
  std::optional<std::vector<uint32_t>> choice = std::vector<uint32_t>{};
  std::vector<std::string> items;
  std::vector<int> suspended;
  std::array<uint32_t, 17> state{};

  sshub::U3Services Services() {
    sshub::U3Services s;
    s.hubDescriptor = [] { return RETURN_CODE{12}; };
    s.select = [this](const std::vector<std::string>& list) {
      items = list;
      return choice;
    };
    s.hasPort = [this](uint8_t p) { return p >= 1 && p <= objects; };
    s.suspend = [this](uint8_t p) {
      // Noted before the refusal, so `suspended` lists the ports that were asked and not just
      // those that went into U3.
      suspended.push_back(p);
      if (p == refuses) return sshub::kStall;
      // The request succeeds even for the port that stays out of U3. The fault can then be found
      // only by reading the link state back.
      if (p != staysInU0) state[p] = sshub::kU3;
      return RETURN_CODE{0};
    };
    // State and error share one type, so the caller has to tell an error code from a state number.
    s.linkState = [this](uint8_t p) { return p == unreadable ? sshub::kFailure : static_cast<RETURN_CODE>(state[p]); };
    s.prompts = op.Prompts();
    return s;
  }
};

CondRun U3Run(U3Hub& hub, uint16_t inaccessible = 0) {
  CondRun run;
  // The utility takes no status word, so `run.status` says nothing about it. The tests judge it by
  // the severity of its log lines, the exception and the prompts shown.
  Catching(run, [&] { sshub::RunU3DownstreamPorts(run.log, hub.Services(), hub.ports, inaccessible); });
  return run;
}

TEST(U3DownstreamPortsTest, AnEmptySelectionSendsNothing) {
  U3Hub hub;
  const CondRun run = U3Run(hub);
  EXPECT_TRUE(hub.suspended.empty());
  // Choosing no port is a normal end, so the closing prompt still comes.
  EXPECT_EQ(hub.op.shown, (std::vector<std::string>{"Press OK to end test."}));
  EXPECT_EQ(hub.items, (std::vector<std::string>{"Port #1:", "Port #2:", "Port #3:", "Port #4:"}));
  EXPECT_TRUE(run.log.OnlyInfo());
}

TEST(U3DownstreamPortsTest, EveryPortInAscendingOrder) {
  U3Hub hub;
  hub.choice = std::vector<uint32_t>{0, 1, 2, 3};
  const CondRun run = U3Run(hub);
  EXPECT_EQ(hub.suspended, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(run.log.Has("Putting port 4 into U3.\n"));
  EXPECT_EQ(run.log.CountAt(TEST_STATUS_FAIL), 0u);
  EXPECT_EQ(hub.op.shown.size(), 1u);
}

TEST(U3DownstreamPortsTest, TheMaskLeavesPortsOutOfTheList) {
  U3Hub hub;
  // The mask 0x0005 removes ports 1 and 3 and leaves ports 2 and 4. Position 1 is then port 4, not
  // port 2, and position 7 is dropped without an error.
  hub.choice = std::vector<uint32_t>{1, 7};  // position 7 is past the list
  U3Run(hub, 0x0005);
  EXPECT_EQ(hub.items, (std::vector<std::string>{"Port #2:", "Port #4:"}));
  EXPECT_EQ(hub.suspended, (std::vector<int>{4}));
}

TEST(U3DownstreamPortsTest, APortThatStaysOutOfU3GetsAnErrorAndTheRestGoOn) {
  U3Hub hub;
  hub.staysInU0 = 2;
  // Positions 1 and 2 are ports 2 and 3. Port 3 is still asked after port 2 has failed its check.
  hub.choice = std::vector<uint32_t>{1, 2};
  const CondRun run = U3Run(hub);
  const auto* line = run.log.Find("    Port 2 Link state is 0.  Should be U3.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_FAIL);
  EXPECT_EQ(hub.suspended, (std::vector<int>{2, 3}));
  EXPECT_EQ(hub.op.shown.size(), 1u);
}

TEST(U3DownstreamPortsTest, ARefusedRequestEndsAtOnce) {
  U3Hub hub;
  hub.refuses = 1;
  hub.choice = std::vector<uint32_t>{0, 1};
  const CondRun run = U3Run(hub);
  const auto* line = run.log.Find("    SetPortFeature(PORT_LINK_STATE=U3) failed : Error = 0x80004008.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_FAIL);
  // Port 2 was selected too but is not asked, and the closing prompt is left out. This is stricter
  // than for a port that accepts the request and stays out of U3.
  EXPECT_EQ(hub.suspended, (std::vector<int>{1}));
  EXPECT_TRUE(hub.op.shown.empty());
}

TEST(U3DownstreamPortsTest, AnUnreadablePortThrowsAndAMissingObjectIsSkipped) {
  U3Hub hub;
  hub.unreadable = 3;
  hub.choice = std::vector<uint32_t>{2};
  EXPECT_EQ(U3Run(hub).thrown, "GetStatus call to port 3 failed. Exiting test:  Error = 0x80000000");
  U3Hub fewer;
  fewer.objects = 2;
  // Positions 2 and 1 are ports 3 and 2. Port 3 has no object and gets a failure line, and port 2
  // is still suspended.
  fewer.choice = std::vector<uint32_t>{2, 1};
  const CondRun run = U3Run(fewer);
  ASSERT_NE(run.log.Find("Unable to get port object 3."), nullptr);
  EXPECT_EQ(run.log.Find("Unable to get port object 3.")->status, TEST_STATUS_FAIL);
  EXPECT_EQ(fewer.suspended, (std::vector<int>{2}));
}

TEST(U3DownstreamPortsTest, NoSelectionAbortsWithoutTheEndPrompt) {
  U3Hub hub;
  hub.choice = std::nullopt;
  const CondRun run = U3Run(hub);
  const auto* line = run.log.Find("No port selected - aborting test.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
  EXPECT_TRUE(hub.op.shown.empty());
  sshub::U3Services s = hub.Services();
  // A descriptor read without a byte count is a read.
  s.hubDescriptor = [] { return RETURN_CODE{0}; };
  CondRun zero;
  Catching(zero, [&] { sshub::RunU3DownstreamPorts(zero.log, s, 4, 0); });
  // `choice` still has no value, so this run also ends at the selection. The empty text shows that
  // both the zero answer and the missing selection end without an exception.
  EXPECT_EQ(zero.thrown, "");
  s.hubDescriptor = [] { return sshub::kFailure; };
  CondRun failed;
  Catching(failed, [&] { sshub::RunU3DownstreamPorts(failed.log, s, 4, 0); });
  EXPECT_EQ(failed.thrown, "Couldn't get Hub descriptor.");
  s = hub.Services();
  s.isHub = false;
  CondRun noHub;
  Catching(noHub, [&] { sshub::RunU3DownstreamPorts(noHub.log, s, 4, 0); });
  EXPECT_EQ(noHub.thrown, "Device Under Test is not a hub\n");
}

}  // namespace
