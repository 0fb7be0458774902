// End of burst on a SuperSpeed bulk IN pipe, through the register model:
// the SuperSpeed compliance device loops back what its bulk OUT endpoint
// took; asked for more than it holds, it sends a short DP with EOB, the
// TD completes with Short Packet, and the next IN TD waits for the
// device's ERDY (none while its buffer stays empty). The bus trace shows
// the DP with EOB, every ACK TP and every ERDY.
#include "xhci_driver.h"

#include <algorithm>
#include <string>
#include <vector>

namespace rigsim::testing::end_of_burst {
namespace {

constexpr uint8_t kUsb3Port = 5;  // ControllerWith: ports 5-8 USB 3
constexpr uint32_t kOutDci = 2;
constexpr uint32_t kInDci = 3;
constexpr uint32_t kNormal = 1u << 10;
constexpr uint32_t kIoc = 1u << 5;
constexpr uint32_t kPacket = 1024;

uint32_t Code(const std::optional<Trb>& event) { return event ? (*event)[2] >> 24 : 0; }

BenchSpec SuperSpeedDevice(const XhciProfile& profile) {
  BenchSpec spec = XhciDriver::Spec(profile, 1);
  spec.controllers[0].config.maxSlots = 8;
  DeviceSpec d;
  d.name = "ss";
  d.speed = UsbSpeed::Super;
  d.model = DeviceSpec::Model::Compliance;
  d.identity = ComplianceDevice::Identity::SuperMutt;
  spec.devices.push_back(d);
  spec.controllers[0].attached[kUsb3Port - 1] = "ss";
  return spec;
}

XhciDriver::Context Bulk(uint32_t type, uint64_t ring) {
  return {0, 3u << 1 | type << 3 | kPacket << 16, static_cast<uint32_t>(ring) | 1u, static_cast<uint32_t>(ring >> 32),
          kPacket, 0, 0, 0};
}

// A running controller with the SuperSpeed compliance device addressed and
// its first bulk loop-back pair configured.
struct Rig {
  explicit Rig(const XhciProfile& profile) : d(SuperSpeedDevice(profile)) {
    kx::platform::SetVirtualTimeForTesting(true);
    EXPECT_TRUE(d.Reset());
    events = d.SetUpEventRing(0, {64});
    commands = d.SetUpCommandRing(16);
    slots = d.ConfigureSlots(8);
    d.SetRt(Iman(0), 2);
    EXPECT_TRUE(d.Start());
    const uint32_t portsc = 0x400 + 16u * (kUsb3Port - 1);
    EXPECT_TRUE(d.Within(kPatience, [&] { return (d.Op(portsc) & 2u) != 0; })) << "the port is enabled";
    dev = d.PrepareDevice(slots, Cmd({0, 0, 0, 9u << 10})[3] >> 24,
                          {.rootPort = kUsb3Port, .speed = 4, .interrupter = 0, .maxPacket0 = 512});
    EXPECT_EQ(Code(Cmd(XhciDriver::AddressDeviceTrb(dev, false))), 1u);
    out = d.TransferRing(32);
    in = d.TransferRing(32);
    data = d.Allocate(2 * kPacket);
    d.WriteContext(dev.input, 0, {0, 1u | 1u << kOutDci | 1u << kInDci, 0, 0, 0, 0, 0, 0});
    auto slot = d.ReadContext(dev.input, 1);
    slot[0] = (slot[0] & 0x07FFFFFFu) | kInDci << 27;
    d.WriteContext(dev.input, 1, slot);
    d.WriteContext(dev.input, kOutDci + 1, Bulk(2, out.ring.bus));
    d.WriteContext(dev.input, kInDci + 1, Bulk(6, in.ring.bus));
    EXPECT_EQ(Code(Cmd({static_cast<uint32_t>(dev.input.bus), static_cast<uint32_t>(dev.input.bus >> 32), 0,
                        12u << 10 | dev.slot << 24})),
              1u);
    d.Controller().Trace().Mark("Begin trace");
  }
  ~Rig() { kx::platform::SetVirtualTimeForTesting(false); }

  Trb Cmd(Trb t) { return d.Command(commands, events, t).value_or(Trb{}); }
  Trb Normal(uint32_t length) const {
    return {static_cast<uint32_t>(data.bus), static_cast<uint32_t>(data.bus >> 32), length, kNormal | kIoc};
  }
  // `bytes` sent to the device: it holds them for the IN endpoint.
  bool Fill(uint32_t bytes) {
    d.Place(out, Normal(bytes));
    d.RingEndpoint(dev.slot, kOutDci);
    return Code(EventOf(kOutDci)) == 1;
  }
  // Two 1,024-byte IN TDs queued.
  void AskTwice() {
    d.Place(in, Normal(kPacket));
    d.Place(in, Normal(kPacket));
    d.RingEndpoint(dev.slot, kInDci);
  }
  std::optional<Trb> EventOf(uint32_t dci, uint32_t ms = 100) {
    return d.NextEventOf(events, 32, [dci](const Trb& e) { return ((e[3] >> 16) & 0x1F) == dci; }, ms);
  }
  // The IN endpoint's events of the trace since the mark, but the runs.
  std::vector<TraceEvent> InTraffic() {
    std::vector<TraceEvent> kept;
    for (const TraceEvent& e : d.Controller().Trace().Window().Traffic())
      if (e.in && e.endpoint == kInDci / 2) kept.push_back(e);
    return kept;
  }

  XhciDriver d;
  XhciDriver::EventRing events;
  XhciDriver::CommandRing commands;
  XhciDriver::Slots slots;
  XhciDriver::Device dev;
  XhciDriver::CommandRing out;
  XhciDriver::CommandRing in;
  DmaBuffer data;
};

// The endpoint's sequence as kinds, an ACK TP with the packets it asks for
// ("ACK TP 1", "ACK TP 0"), a DP with its length and EOB.
std::vector<std::string> Sequence(const std::vector<TraceEvent>& events) {
  std::vector<std::string> seq;
  for (const TraceEvent& e : events) {
    std::string text = TraceKindName(e.kind);
    if (e.kind == TraceKind::AckTp) text += " " + std::to_string(e.numP);
    if (e.kind == TraceKind::Data) text += " " + std::to_string(e.length);
    if (e.flags & trace_flag::kEob) text += " EOB";
    seq.push_back(text);
  }
  return seq;
}

std::string Joined(const std::vector<std::string>& seq) {
  std::string text;
  for (const std::string& s : seq) text += s + "; ";
  return text;
}

// 500 bytes held, two 1,024-byte TDs asked: the first ends short with EOB,
// the host acknowledges it asking for nothing, and nothing more goes to the
// endpoint while the device holds nothing (no ERDY).
bool ShortBurstWaitsForErdy(Rig& r) {
  if (!r.Fill(500)) return false;
  r.AskTwice();
  const auto first = r.EventOf(kInDci);
  if (Code(first) != 13 || ((*first)[2] & 0xFFFFFF) != kPacket - 500) return false;
  if (r.EventOf(kInDci, 50)) return false;  // the second TD waits
  const std::vector<std::string> expected = {"ACK TP 1", "DATA 500 EOB", "ACK TP 0"};
  return Sequence(r.InTraffic()) == expected;
}

// Once the device holds data again it sends ERDY, and only then is the
// second TD asked for.
bool ErdyStartsTheNextTd(Rig& r) {
  if (!r.Fill(500)) return false;
  r.AskTwice();
  if (Code(r.EventOf(kInDci)) != 13) return false;
  if (!r.Fill(kPacket)) return false;
  if (Code(r.EventOf(kInDci)) != 1) return false;
  const std::vector<std::string> expected = {"ACK TP 1", "DATA 500 EOB", "ACK TP 0", "ERDY", "ACK TP 1", "DATA 1024"};
  return Sequence(r.InTraffic()) == expected;
}

using Row = ProfileRuleRow<Rig>;
class EndOfBurstRules : public ::testing::TestWithParam<Row> {};
TEST_P(EndOfBurstRules, HoldsUntilItsFaults) { ExpectRuleHoldsUntilItsFaults(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Rules, EndOfBurstRules,
    ::testing::Values(Row{"ShortBurstWaitsForErdy", ShortBurstWaitsForErdy,
                          {Knob(&XhciFaults::eobNextTdWithoutErdy), Knob(&XhciFaults::shortInAsSuccess)}},
                      Row{"ErdyStartsTheNextTd", ErdyStartsTheNextTd, {Knob(&XhciFaults::eobNextTdWithoutErdy)}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The faulty controller asks for the second TD's data right after the DP
// with EOB: the device, empty, answers NRDY; no ERDY came before.
TEST(EndOfBurstTrace, WithoutWaitingTheHostAsksBeforeErdy) {
  XhciProfile p;
  p.faults.eobNextTdWithoutErdy = true;
  Rig r(p);
  ASSERT_TRUE(r.Fill(500));
  r.AskTwice();
  ASSERT_EQ(Code(r.EventOf(kInDci)), 13u);
  EXPECT_FALSE(r.EventOf(kInDci, 50));
  const std::vector<std::string> expected = {"ACK TP 1", "DATA 500 EOB", "ACK TP 0", "ACK TP 1", "NRDY"};
  std::vector<std::string> seen = Sequence(r.InTraffic());
  ASSERT_GE(seen.size(), expected.size()) << Joined(seen);
  seen.resize(expected.size());
  EXPECT_EQ(seen, expected) << Joined(Sequence(r.InTraffic()));
}

}  // namespace
}  // namespace rigsim::testing::end_of_burst
