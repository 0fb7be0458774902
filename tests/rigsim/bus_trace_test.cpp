// The bus trace: its bounded ring, markers and windows, SOF/ITP runs, the
// packets a transfer becomes on the wire, the queries over a window, the one
// timeline with the port-action log, and what the controller records of
// port resets, control transfers and R/S through the driver channel.
#include <rigsim/bus_trace.h>

#include "channel_bench.h"
#include "xhci_driver.h"

#include <algorithm>
#include <string>
#include <vector>

namespace rigsim::testing {
namespace {

// Sets just the kind and, where a test needs them, the transaction and try number; everything else
// keeps its TraceEvent default. The ring tests use the transaction as a serial number, so a kept
// event tells which one it was.
TraceEvent Event(TraceKind kind, uint32_t transaction = 0, uint8_t tryNumber = 0) {
  TraceEvent e;
  e.kind = kind;
  e.transaction = transaction;
  e.tryNumber = tryNumber;
  return e;
}

// "SETUP DATA(8) ACK ..." of a window's events (runs and markers left out).
std::string Shape(const TraceWindow& w) {
  // Flags and the zero request are added after the packet they belong to, so a short last DP of 10
  // bytes and its acknowledgement read "DATA(10) EOB ACK TP 0". The case tables compare this text
  // literally, so a change in spelling or spacing breaks them.
  std::string text;
  for (const TraceEvent& e : w.Traffic()) {
    if (!text.empty()) text += " ";
    text += TraceKindName(e.kind);
    if (e.kind == TraceKind::Data) text += "(" + std::to_string(e.length) + ")";
    if (e.flags & trace_flag::kEob) text += " EOB";
    if (e.kind == TraceKind::AckTp && e.numP == 0) text += " 0";  // asks for nothing
  }
  return text;
}

// ---- the recorder ----

TEST(BusTraceRing, AMillionEventsKeepTheRingSizeAndCountTheDrops) {
  BusTrace trace(0);
  // Transactions run from 1 to 1000000, one per event, so the checks on the front and back tell
  // exactly which end of the sequence was dropped.
  for (uint32_t i = 0; i < 1000000; ++i) trace.Record(Event(TraceKind::Nak, i + 1, 1));
  EXPECT_EQ(trace.Size(), BusTrace::kDefaultCapacity);
  EXPECT_EQ(trace.Dropped(), 1000000u - BusTrace::kDefaultCapacity);
  const TraceWindow all = trace.All();
  ASSERT_EQ(all.events.size(), BusTrace::kDefaultCapacity);
  EXPECT_EQ(all.events.front().transaction, 1000000u - BusTrace::kDefaultCapacity + 1) << "the oldest went first";
  EXPECT_EQ(all.events.back().transaction, 1000000u);
}

// The transactions of the events a window holds, in its order.
std::vector<uint32_t> TransactionsOf(const TraceWindow& w) {
  std::vector<uint32_t> ids;
  for (const TraceEvent& e : w.events) ids.push_back(e.transaction);
  return ids;
}

// Both ends are included; a first above last gives an empty list.
std::vector<uint32_t> Numbered(uint32_t first, uint32_t last) {
  std::vector<uint32_t> ids;
  for (uint32_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// Rings that fill part of their storage, all of it in whole pieces or with a
// short last piece: wrapped, they keep the newest events in order, and after
// a Clear they fill again from the start.
TEST(BusTraceRing, ARingOfAnySizeWrapsAndRefillsInOrder) {
  for (const uint32_t capacity : {1000u, 1024u, 2500u, 3072u}) {
    SCOPED_TRACE(capacity);
    BusTrace trace(0, capacity);
    // Goes round the ring twice and seven events further, so the oldest kept event is not the
    // first slot of the storage. With a capacity of 1000, 2007 events go in and 1008 to 2007 must
    // come out.
    const uint32_t recorded = 2 * capacity + 7;
    for (uint32_t i = 1; i <= recorded; ++i) trace.Record(Event(TraceKind::Nak, i, 1));
    EXPECT_EQ(trace.Size(), capacity);
    EXPECT_EQ(TransactionsOf(trace.All()), Numbered(recorded - capacity + 1, recorded));
    trace.Clear();
    EXPECT_EQ(trace.Size(), 0u);
    // One refill stops before the ring is full and one goes a single event past it. For a capacity
    // of 1000 these are 333 events, read back as 1 to 333, and 1001 events, read back as 2 to
    // 1001.
    for (const uint32_t refill : {capacity / 3, capacity + 1}) {
      // Needed for the second refill, which would otherwise be added to the events of the first.
      trace.Clear();
      for (uint32_t i = 1; i <= refill; ++i) trace.Record(Event(TraceKind::Ack, i, 1));
      EXPECT_EQ(TransactionsOf(trace.All()), Numbered(refill > capacity ? refill - capacity + 1 : 1, refill));
    }
  }
}

TEST(BusTraceRing, AWindowHoldsExactlyTheEventsAfterTheLastMarker) {
  BusTrace trace(0, 16);
  trace.Record(Event(TraceKind::BusReset));
  trace.Mark("first");
  trace.Record(Event(TraceKind::Setup, 1, 1));
  trace.Record(Event(TraceKind::Ack, 1, 1));
  TraceWindow w = trace.Window();
  EXPECT_EQ(w.label, "first");
  EXPECT_FALSE(w.lost);
  EXPECT_EQ(Shape(w), "SETUP ACK");
  ASSERT_EQ(w.events.size(), 2u) << "neither the marker nor what came before it";
  // Order numbers must rise strictly, since the common timeline sorts by them.
  EXPECT_LT(w.events[0].order, w.events[1].order);

  // A new marker starts a new window at once: the two packets now lie before it, and the label
  // changes with it.
  trace.Mark("second");
  EXPECT_TRUE(trace.Window().events.empty());
  EXPECT_EQ(trace.Window().label, "second");
  EXPECT_EQ(trace.All().events.size(), 5u) << "a reset, two markers, two packets";
}

struct LossCase {
  const char* name;
  size_t capacity;
  uint32_t after;  // events recorded after the marker
  bool lost;
  uint64_t lostCount;
};

// The ring holds one event before the marker, the marker, and a varying number after it. What
// counts as lost is what was dropped from after the marker, not what was dropped from the whole
// ring.
class BusTraceLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(BusTraceLoss, AWindowSaysWhenItLostEvents) {
  const LossCase& c = GetParam();
  BusTrace trace(0, c.capacity);
  trace.Record(Event(TraceKind::Out, 1, 1));
  trace.Mark("m");
  // Numbered from 2, because transaction 1 is the OUT that came before the marker.
  for (uint32_t i = 0; i < c.after; ++i) trace.Record(Event(TraceKind::In, 2 + i, 1));
  const TraceWindow w = trace.Window();
  EXPECT_EQ(w.lost, c.lost);
  EXPECT_EQ(w.lostCount, c.lostCount);
  // The marker is not among a window's events even while the ring still holds it, so the smaller
  // of the two numbers is the full count.
  EXPECT_EQ(w.events.size(), std::min<size_t>(c.after, c.capacity));
}

// With four slots, Fits records five events and drops the OUT alone. MarkerGoneEventsKept records
// six and drops the OUT and the marker, so the window is still whole. TwoLost records eight and
// drops four: the OUT, the marker and two events after it, hence a lostCount of 2.
INSTANTIATE_TEST_SUITE_P(Cases, BusTraceLoss,
                         ::testing::Values(LossCase{"Fits", 4, 3, false, 0},
                                           // The marker itself dropped, every event after it kept.
                                           LossCase{"MarkerGoneEventsKept", 4, 4, false, 0},
                                           LossCase{"TwoLost", 4, 6, true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// With a capacity of zero, events, markers and clock runs must all be accepted and leave nothing
// behind.
TEST(BusTraceRing, ATraceOfNoEventsRecordsNothing) {
  BusTrace trace(0, 0);
  trace.Record(Event(TraceKind::Ack));
  trace.Mark("m");
  trace.ClockStarted(0, 0, 125000);
  EXPECT_EQ(trace.Size(), 0u);
  EXPECT_TRUE(trace.Window().events.empty());
  EXPECT_FALSE(trace.Window().lost);
  // Its empty window is no capture: it answers nothing.
  EXPECT_FALSE(trace.Window().captured);
  EXPECT_FALSE(trace.All().captured);
  // An empty ring that has room does count as a capture. This separates "nothing happened on the
  // bus" from "nobody was recording".
  EXPECT_TRUE(BusTrace(0, 4).Window().captured);
}

TEST(BusTraceRuns, SofAndItpRunsOpenAndCloseWithTheClockOnce) {
  BusTrace trace(0, 64);
  // The port kinds decide which runs a started clock opens, so they are set before ClockStarted.
  trace.SetPortKinds(true, false);  // USB 2 ports only: SOFs
  trace.ClockStarted(8, kx::platform::MonotonicUs(), 125000);
  trace.ClockStarted(16, kx::platform::MonotonicUs(), 125000);  // already running: nothing
  TraceWindow w = trace.All();
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0].kind, TraceKind::SofRun);
  EXPECT_TRUE(w.events[0].running);
  EXPECT_EQ(w.events[0].microframe, 8u);

  trace.Mark("m");
  // The run opened before the marker and closes after it, so it has to show in the marker's window
  // although its start lies outside.
  trace.ClockStopped(40);
  trace.ClockStopped(48);  // stopped already: nothing
  w = trace.Window();
  ASSERT_EQ(w.OfKind(TraceKind::SofRun).size(), 1u) << "the part of the run after the marker";
  EXPECT_FALSE(w.events[0].running);
  EXPECT_EQ(w.events[0].endMicroframe, 40u);
  EXPECT_TRUE(w.OfKind(TraceKind::ItpRun).empty());
  // Closing a run updates the event that opened it; the whole trace shows the same run with its
  // end filled in.
  EXPECT_FALSE(trace.All().events[0].running) << "the run itself ended";
  EXPECT_EQ(trace.All().events[0].endMicroframe, 40u);
}

TEST(BusTraceRuns, ARunGoingOnAtAMarkerShowsInItsWindow) {
  BusTrace trace(0, 64);
  trace.SetPortKinds(false, true);
  trace.ClockStarted(0, kx::platform::MonotonicUs(), 125000);
  // The marker falls inside a run that is still open, and no further clock event follows. The
  // window has to carry the run over the marker by itself.
  trace.Mark("m");
  trace.Record(Event(TraceKind::In, 1, 1));
  const TraceWindow w = trace.Window();
  ASSERT_EQ(w.OfKind(TraceKind::ItpRun).size(), 1u);
  EXPECT_TRUE(w.OfKind(TraceKind::ItpRun)[0].running);
  // Shape leaves runs out, so the ITP run checked above does not appear in the text.
  EXPECT_EQ(Shape(w), "IN");
}

// ---- the packets of a transfer ----

struct WireCase {
  const char* name;
  bool control;
  bool in;
  bool superSpeed;
  uint32_t wanted;  // control: wLength
  // Bytes that got across before the transfer ended; with an end other than Ack, the packet after
  // them is the one that met that end.
  uint32_t moved;
  // How the last transaction ended. Earlier packets of the same transfer were acknowledged.
  WireEnd end;
  const char* shape;
  bool split = false;  // a full-speed device below a high-speed hub
  bool isochronous = false;
};

class BusTraceWire : public ::testing::TestWithParam<WireCase> {};

// Records one transfer into a fresh trace and checks three things: the packet sequence, whether a
// transaction is left open for a retry, and that each event carries the device address and a
// transaction number.
TEST_P(BusTraceWire, ATransferBecomesItsPackets) {
  const WireCase& c = GetParam();
  BusTrace trace(0, 64);
  WireTarget t;
  t.address = 3;
  t.endpoint = c.control ? 0 : 1;
  t.in = c.in;
  t.superSpeed = c.superSpeed;
  t.maxPacket = 64;
  t.split = c.split;
  t.hubPort = c.split ? 2 : 0;
  t.isochronous = c.isochronous;
  // Both recorders return what is needed to carry on a transaction that got no final answer. The
  // control path takes its length as 16 bits, the width of wLength.
  const WireRetry left = c.control ? RecordControl(trace, t, static_cast<uint16_t>(c.wanted), c.in, c.moved, c.end)
                                   : RecordTransfer(trace, t, c.wanted, c.moved, c.end);
  const TraceWindow w = trace.All();
  EXPECT_EQ(Shape(w), c.shape);
  // Ack and Stall settle a transaction, so the returned transaction must be 0 for them. These four
  // ends leave it open, and the number returned lets a later call record another try of it.
  const bool open = c.end == WireEnd::Nak || c.end == WireEnd::NoHandshake || c.end == WireEnd::Nyet ||
                    c.end == WireEnd::InvalidPid;
  EXPECT_EQ(left.transaction != 0, open) << "a NAK or a time-out leaves a transaction to retry";
  for (const TraceEvent& e : w.events) {
    EXPECT_EQ(e.address, 3);
    EXPECT_NE(e.transaction, 0u);
  }
}

// Lengths follow from a maximum packet of 64: 100 bytes go out as 64 and 36, and 74 come in as 64
// and 10. A control transfer's status stage is an empty packet running against the data stage, so
// a read ends in OUT DATA(0) and a write in IN DATA(0). Without data the status stage is an IN,
// which is where ControlNoDataStall meets its STALL. A refused OUT still shows its DATA, since the
// host sends it before the answer comes.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusTraceWire,
    ::testing::Values(
        WireCase{"OutTwoPackets", false, false, false, 100, 100, WireEnd::Ack, "OUT DATA(64) ACK OUT DATA(36) ACK"},
        WireCase{"OutExactlyOnePacket", false, false, false, 64, 64, WireEnd::Ack, "OUT DATA(64) ACK"},
        // An IN that ends short at a packet boundary ends with a zero-length packet.
        WireCase{"InShortAtBoundary", false, true, false, 128, 64, WireEnd::Ack, "IN DATA(64) ACK IN DATA(0) ACK"},
        WireCase{"InShort", false, true, false, 64, 10, WireEnd::Ack, "IN DATA(10) ACK"},
        WireCase{"InNak", false, true, false, 64, 0, WireEnd::Nak, "IN NAK"},
        WireCase{"OutNakAfterAPacket", false, false, false, 128, 64, WireEnd::Nak,
                 "OUT DATA(64) ACK OUT DATA(64) NAK"},
        WireCase{"OutStall", false, false, false, 64, 0, WireEnd::Stall, "OUT DATA(64) STALL"},
        WireCase{"InNoHandshake", false, true, false, 64, 0, WireEnd::NoHandshake, "IN no handshake"},
        WireCase{"SuperSpeedInNrdy", false, true, true, 64, 0, WireEnd::Nak, "ACK TP NRDY"},
        WireCase{"SuperSpeedIn", false, true, true, 64, 64, WireEnd::Ack, "ACK TP DATA(64)"},
        WireCase{"SuperSpeedOut", false, false, true, 64, 64, WireEnd::Ack, "DATA(64) ACK TP"},
        // A short DP ends the burst (EOB); the host's ACK TP for it asks for nothing more.
        WireCase{"SuperSpeedInShort", false, true, true, 128, 74, WireEnd::Ack,
                 "ACK TP DATA(64) ACK TP DATA(10) EOB ACK TP 0"},
        WireCase{"SuperSpeedIsochInShort", false, true, true, 64, 10, WireEnd::Ack, "ACK TP DATA(10)", false, true},
        WireCase{"ControlRead", true, true, false, 18, 18, WireEnd::Ack,
                 "SETUP DATA(8) ACK IN DATA(18) ACK OUT DATA(0) ACK"},
        WireCase{"ControlWrite", true, false, false, 2, 2, WireEnd::Ack,
                 "SETUP DATA(8) ACK OUT DATA(2) ACK IN DATA(0) ACK"},
        WireCase{"ControlNoDataStall", true, false, false, 0, 0, WireEnd::Stall, "SETUP DATA(8) ACK IN STALL"},
        WireCase{"ControlReadStall", true, true, false, 18, 0, WireEnd::Stall, "SETUP DATA(8) ACK IN STALL"},
        WireCase{"ControlUnanswered", true, true, false, 18, 0, WireEnd::NoHandshake, "SETUP DATA(8) no handshake"},
        WireCase{"SplitIn", false, true, false, 8, 8, WireEnd::Ack, "SSPLIT IN CSPLIT DATA(8) ACK", true},
        WireCase{"SplitOutNak", false, false, false, 8, 0, WireEnd::Nak, "SSPLIT OUT DATA(8) CSPLIT NAK", true},
        // A SETUP answered NYET or with an invalid PID: no good handshake, tried again.
        WireCase{"ControlNyet", true, true, false, 8, 0, WireEnd::Nyet, "SETUP DATA(8) NYET"},
        WireCase{"ControlInvalidPid", true, true, false, 8, 0, WireEnd::InvalidPid, "SETUP DATA(8) invalid PID"},
        WireCase{"OutInvalidPid", false, false, false, 1, 0, WireEnd::InvalidPid, "OUT DATA(1) invalid PID"}),
    [](const auto& info) { return std::string(info.param.name); });

// A transfer of more packets than the recorder gathers at once goes into
// the trace in pieces: every packet arrives, in order, each transaction
// whole, and the bench order counts on across the pieces.
TEST(BusTraceWireLong, ATransferOfManyPacketsKeepsEveryOneInOrder) {
  constexpr uint32_t kPackets = 50;  // three events each: more than one batch
  // Fifty packets of three events make 150, well within this capacity, so a missing packet cannot
  // be explained by the ring dropping it.
  BusTrace trace(0, 1024);
  WireTarget t;
  t.address = 3;
  t.endpoint = 1;
  t.maxPacket = 64;
  // Asks for 3200 bytes and moves 3190, so 49 packets are full and the last one carries 54.
  RecordTransfer(trace, t, kPackets * 64, kPackets * 64 - 10, WireEnd::Ack);
  const TraceWindow w = trace.All();
  std::string expected;
  for (uint32_t i = 1; i < kPackets; ++i) expected += "OUT DATA(64) ACK ";
  expected += "OUT DATA(54) ACK";
  EXPECT_EQ(Shape(w), expected);
  ASSERT_EQ(w.events.size(), kPackets * 3);
  for (size_t i = 1; i < w.events.size(); ++i) {
    // Consecutive, not merely rising: nothing else takes an order number during the transfer, so a
    // gap would mean an event was lost or numbered twice over between pieces.
    EXPECT_EQ(w.events[i].order, w.events[i - 1].order + 1) << i;
    // Events come in threes of token, data and handshake. Indexes 0 to 2 share a transaction and
    // index 3 starts the next, so the number must change exactly where the index divides by 3.
    const bool sameTransaction = i % 3 != 0;
    EXPECT_EQ(w.events[i].transaction == w.events[i - 1].transaction, sameTransaction) << i;
    EXPECT_EQ(w.events[i].address, 3) << i;
  }
}

// ---- the host's Packets Pending flags ----

// The host's packets of a SuperSpeed transfer with their PP flags: "DP+" an
// OUT's DP with PP, "ask" an ACK TP asking for an IN's data, "ack0" one
// asking for nothing more; the device's packets are left out.
std::string HostPackets(const TraceWindow& w) {
  // Direction tells whose packet it is. For an OUT the host sends the data and the device the ACK
  // TP; for an IN it is the other way round, so data is kept for OUTs and ACK TPs for INs.
  std::string text;
  for (const TraceEvent& e : w.Traffic()) {
    const bool out = e.kind == TraceKind::Data && !e.in;
    if (!out && e.kind != TraceKind::AckTp) continue;
    if (e.kind == TraceKind::AckTp && !e.in) continue;  // the device's ACK TP for an OUT's DP
    if (!text.empty()) text += " ";
    // An ACK TP with a numP of 0 acknowledges without asking for another packet, which is how an
    // IN burst or interval closes.
    text += out ? "DP" : e.numP == 0 ? "ack0" : "ask";
    if (e.flags & trace_flag::kPp) text += "+";
  }
  return text;
}

struct PpCase {
  const char* name;
  bool in;
  bool isochronous;
  uint32_t packetsPerInterval;  // 0: bulk
  uint32_t wanted;
  uint32_t moved;
  WireEnd end;
  const char* host;
};

class BusTracePacketsPending : public ::testing::TestWithParam<PpCase> {};

// Uses 64-byte packets throughout, so a case's byte counts divided by 64 give its packets, and
// packetsPerInterval then says where each interval ends.
TEST_P(BusTracePacketsPending, TheHostSetsPpWhileItsBurstGoesOn) {
  const PpCase& c = GetParam();
  BusTrace trace(0, 64);
  WireTarget t;
  t.address = 3;
  t.endpoint = 1;
  t.in = c.in;
  t.superSpeed = true;
  t.maxPacket = 64;
  t.isochronous = c.isochronous;
  t.packetsPending = PacketsPending::Correct;
  t.packetsPerInterval = c.packetsPerInterval;
  RecordTransfer(trace, t, c.wanted, c.moved, c.end);
  EXPECT_EQ(HostPackets(trace.All()), c.host);
}

// InterruptOutShortLast sends 64, 64 and 22 bytes at two packets an interval: the second packet
// closes the first interval and the third is alone in the next, giving "DP+ DP DP". In BulkInAsks
// the second ask also acknowledges the first packet, so two packets take three ACK TPs.
// InterruptInShortInSecondInterval moves 64 and then 10 bytes; the short packet ends the transfer,
// so the third interval that 192 bytes would need never starts.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusTracePacketsPending,
    ::testing::Values(
        // Bulk: the whole transfer is one burst.
        PpCase{"BulkOut", false, false, 0, 192, 192, WireEnd::Ack, "DP+ DP+ DP"},
        PpCase{"BulkInAsks", true, false, 0, 128, 128, WireEnd::Ack, "ask+ ask+ ack0"},
        // Interrupt, two packets an interval: PP clears at each interval's last.
        PpCase{"InterruptOutTwoIntervals", false, false, 2, 256, 256, WireEnd::Ack, "DP+ DP DP+ DP"},
        PpCase{"InterruptOutOneAPacket", false, false, 1, 128, 128, WireEnd::Ack, "DP DP"},
        PpCase{"InterruptOutShortLast", false, false, 2, 150, 150, WireEnd::Ack, "DP+ DP DP"},
        PpCase{"InterruptOutOnePacket", false, false, 1, 8, 8, WireEnd::Ack, "DP"},
        PpCase{"InterruptOutRefusedMidInterval", false, false, 2, 256, 64, WireEnd::Nak, "DP+ DP"},
        // An interrupt IN's interval ends with the ACK TP acknowledging its last DP.
        PpCase{"InterruptInTwoIntervals", true, false, 2, 256, 256, WireEnd::Ack, "ask+ ask+ ack0 ask+ ask+ ack0"},
        PpCase{"InterruptInOnePacket", true, false, 1, 64, 64, WireEnd::Ack, "ask+ ack0"},
        PpCase{"InterruptInShortInSecondInterval", true, false, 1, 192, 74, WireEnd::Ack, "ask+ ack0 ask+ ack0"},
        PpCase{"InterruptInNrdyAfterAnInterval", true, false, 1, 128, 64, WireEnd::Nak, "ask+ ack0 ask+"},
        // Isochronous: no acknowledgement; an IN's request has PP while another follows.
        PpCase{"IsochOutThreeAnInterval", false, true, 3, 192, 192, WireEnd::Ack, "DP+ DP+ DP"},
        PpCase{"IsochOutTwoIntervals", false, true, 2, 256, 256, WireEnd::Ack, "DP+ DP DP+ DP"},
        PpCase{"IsochInThreeAnInterval", true, true, 3, 192, 192, WireEnd::Ack, "ask+ ask+ ask"},
        PpCase{"IsochInTwoIntervals", true, true, 2, 256, 256, WireEnd::Ack, "ask+ ask ask+ ask"},
        PpCase{"IsochInShort", true, true, 2, 128, 74, WireEnd::Ack, "ask+ ask"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- queries ----

TEST(BusTraceQueries, TheLastTransactionWithItsTriesFrameAndEndpoint) {
  BusTrace trace(0, 64);
  WireTarget in;
  in.address = 5;
  in.endpoint = 2;
  in.in = true;
  // Same device address as the IN target but another endpoint and direction, so the filtered
  // queries below have something to tell apart.
  WireTarget out = in;
  out.endpoint = 1;
  out.in = false;
  RecordTransfer(trace, out, 64, 64, WireEnd::Ack);
  WireRetry left = RecordTransfer(trace, in, 64, 0, WireEnd::NoHandshake);
  // Passing the previous result back in makes this another try of the same transaction. Without it
  // the recorder would have no link to the earlier attempt, and the query could not report three
  // tries.
  left = RecordTransfer(trace, in, 64, 0, WireEnd::NoHandshake, left);
  left = RecordTransfer(trace, in, 64, 0, WireEnd::NoHandshake, left);
  // Recorded last and belonging to no transaction, so LastTransaction has to look past it to the
  // timed-out IN.
  TraceEvent lmp = Event(TraceKind::Lmp);
  lmp.rootPort = 2;
  lmp.lmp = LmpType::LgoU1;
  trace.Record(lmp);

  const TraceWindow w = trace.All();
  const std::optional<TraceTransaction> last = w.LastTransaction();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, left.transaction);
  EXPECT_EQ(last->Tries(), 3u);
  EXPECT_EQ(last->FinalHandshake(), TraceKind::NoHandshake);
  ASSERT_NE(last->Token(), nullptr);
  EXPECT_EQ(last->Token()->kind, TraceKind::In);
  // Tries are counted from 1 and kept in the order they were made.
  for (size_t i = 0; i < last->tries.size(); ++i) EXPECT_EQ(last->tries[i].front().tryNumber, i + 1);
  EXPECT_EQ(w.FrameOf(last->id), last->Token()->Frame());
  // A transaction number the window does not hold gives no frame, rather than frame 0, which is a
  // real one.
  EXPECT_FALSE(w.FrameOf(9999));

  // Filtered by address, endpoint and direction, this reaches back past the newer IN to the OUT
  // recorded first.
  const std::optional<TraceTransaction> written = w.LastTransaction(5, 1, false);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Tries(), 1u);
  EXPECT_EQ(written->FinalHandshake(), TraceKind::Ack);
  EXPECT_EQ(w.OfEndpoint(5, 2, true).size(), 6u) << "three tries of a token and its time-out";
  EXPECT_FALSE(w.LastTransaction(5, 3, true));
  ASSERT_EQ(w.LmpsOf(2).size(), 1u);
  EXPECT_EQ(w.LmpsOf(2)[0].lmp, LmpType::LgoU1);
  EXPECT_TRUE(w.LmpsOf(1).empty());
}

TEST(BusTraceQueries, FrameNumbersComeFromTheMicroframeClock) {
  // Under virtual time the sleep below moves the clock by exactly the time asked for, so the frame
  // numbers can be checked for equality. The inner block ends the thread registration before real
  // time is restored.
  kx::platform::SetVirtualTimeForTesting(true);
  {
    kx::platform::ThreadRegistration self = kx::platform::ThreadRegistration::ForCurrentThread("bus trace test");
    BusTrace trace(0, 64);
    // A frame is eight microframes, so 3FF8h divided by 8 gives 7FFh. Eight microframes later the
    // 14-bit index passes 3FFFh and starts again at 0, and the frame with it.
    trace.ClockStarted(0x3FF8, kx::platform::MonotonicUs(), 125000);
    trace.Record(Event(TraceKind::In, 7, 1));
    kx::platform::SleepUs(1000);  // eight microframes: the index wraps
    trace.Record(Event(TraceKind::In, 8, 1));
    const TraceWindow w = trace.All();
    EXPECT_EQ(w.FrameOf(7), 0x7FFu) << "MFINDEX 3FF8h is frame 7FFh";
    EXPECT_EQ(w.FrameOf(8), 0u);
  }
  kx::platform::SetVirtualTimeForTesting(false);
}

TEST(BusTraceTimeline, PortActionsAndBusEventsReadInTheOrderTheyHappened) {
  PortActionLog actions;
  BusTrace trace(0, 16);
  actions.RecordPortFunction(0, 1, 0, 0);
  trace.Record(Event(TraceKind::HotReset));
  actions.Mark("between");
  trace.Record(Event(TraceKind::Setup, 1, 1));
  // The list of traces may hold a null entry, which adds nothing to the timeline.
  const std::vector<BenchEntry> all = BenchTimeline(actions, {&trace, nullptr});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<PortAction>(all[0]));
  EXPECT_EQ(std::get<TraceEvent>(all[1]).kind, TraceKind::HotReset);
  EXPECT_EQ(std::get<PortAction>(all[2]).note, "between");
  EXPECT_EQ(std::get<TraceEvent>(all[3]).kind, TraceKind::Setup);
  // Port actions and bus events live in separate logs but draw their order numbers from one
  // sequence, so no two entries may be equal.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(OrderOf(all[i - 1]), OrderOf(all[i]));
}

// ---- what the controller records, through the driver channel ----

constexpr const char* kHsDescriptors = R"("descriptors": {
    "device": "12 01 00 02 00 00 00 40 5C 7A 01 53 00 01 00 00 00 01",
    "configurations": ["09 02 09 00 00 01 00 80 32"] })";
constexpr const char* kSsDescriptors = R"("descriptors": {
    "device": "12 01 20 03 00 00 00 09 5C 7A 02 53 00 01 00 00 00 01",
    "configurations": ["09 02 09 00 00 01 00 80 32"] })";

// Port 1 USB 3 with a SuperSpeed device, port 2 USB 2 with a high-speed one.
const std::string kTraceBench = R"({ "devices": {
    "ss": { "speed": "SS", )" + std::string(kSsDescriptors) + R"( },
    "hs": { "speed": "HS", )" + std::string(kHsDescriptors) + R"( } },
  "controllers": [ { "traceEvents": 4096,
                     "ports": [ { "protocol": "usb3", "device": "ss" }, { "protocol": "usb2", "device": "hs" } ] } ] })";

// Each test gets its own bench started from the text above. Trace() returns the controller's own
// ring, so a marker set through it splits what the running controller records.
class BusTraceChannel : public ChannelBench {
 protected:
  void SetUp() override { StartFromText(kTraceBench); }
  BusTrace& Trace() { return bench_->Controller(0).Trace(); }
};

struct ResetCase {
  const char* name;
  uint8_t port;
  uint32_t function;
  TraceKind kind;
};

class BusTraceResets : public BusTraceChannel, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(BusTraceResets, APortResetShowsOneResetOfItsKind) {
  const ResetCase& c = GetParam();
  // Starting the bench may already have put resets in the trace; the marker keeps them out of the
  // count.
  Trace().Mark("reset");
  ASSERT_TRUE(channel_->PerformPortFunction(c.port, c.function, 0, nullptr));
  kx::platform::SleepMs(50);  // the reset ends
  const TraceWindow w = Trace().Window();
  size_t resets = 0;
  for (const TraceEvent& e : w.Traffic()) {
    // Counts resets of every kind, not just the expected one, so a port that showed a hot reset as
    // well as a warm one would fail.
    const bool reset = e.kind == TraceKind::HotReset || e.kind == TraceKind::WarmReset || e.kind == TraceKind::BusReset;
    if (!reset) continue;
    ++resets;
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.rootPort, c.port);
  }
  EXPECT_EQ(resets, 1u);
}

// Functions 0 and 9 give different resets on the USB 3 port. USB 2 signalling has no warm reset,
// so there both end as a bus reset.
INSTANTIATE_TEST_SUITE_P(Cases, BusTraceResets,
                         ::testing::Values(ResetCase{"HotOnUsb3", 1, 0, TraceKind::HotReset},
                                           ResetCase{"WarmOnUsb3", 1, 9, TraceKind::WarmReset},
                                           ResetCase{"BusResetOnUsb2", 2, 0, TraceKind::BusReset},
                                           ResetCase{"WarmOnUsb2IsABusReset", 2, 9, TraceKind::BusReset}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusTraceChannel, AControlTransferShowsItsStagesInOrder) {
  ASSERT_TRUE(channel_->PerformPortFunction(2, 0, 0, nullptr));  // a USB 2 port is enabled by its reset
  kx::platform::SleepMs(50);
  const AddressedDevice hs = Address({2, 2, 0, 0, 0});
  ASSERT_TRUE(hs.addressed);
  // Set after addressing, so the control transfers that brought the device up stay out of the
  // window.
  Trace().Mark("read");
  // A standard read of the 18-byte device descriptor. It fits one 64-byte packet, so the data
  // stage is a single IN, the same sequence as the ControlRead case above.
  ASSERT_TRUE(Request(hs.ep0, 0x80, 6, 0x0100, 0, 18).Ok());
  const TraceWindow w = Trace().Window();
  EXPECT_EQ(Shape(w), "SETUP DATA(8) ACK IN DATA(18) ACK OUT DATA(0) ACK");
  for (const TraceEvent& e : w.Traffic()) {
    EXPECT_EQ(e.rootPort, 2);
    EXPECT_EQ(e.address, hs.record.deviceAddress);
    EXPECT_EQ(e.endpoint, 0);
  }
  // A request the device refuses ends in its STALL.
  Trace().Mark("refused");
  // The result is left unchecked because the refusal is read from the trace: the STALL answers the
  // data stage, and no status stage follows.
  Request(hs.ep0, 0x80, 6, 0x0900, 0, 8);  // no such descriptor
  EXPECT_EQ(Shape(Trace().Window()), "SETUP DATA(8) ACK IN STALL");
}

TEST_F(BusTraceChannel, SofAndItpRunWhileTheStackRuns) {
  const TraceWindow w = Trace().All();
  // The bench has a USB 3 and a USB 2 port, so both kinds of run must be present.
  for (TraceKind kind : {TraceKind::SofRun, TraceKind::ItpRun}) {
    const std::vector<TraceEvent> runs = w.OfKind(kind);
    ASSERT_FALSE(runs.empty()) << TraceKindName(kind);
    // Looks at the newest run, so earlier runs that were closed while the stack started do no
    // harm.
    EXPECT_TRUE(runs.back().running);
  }
  EXPECT_EQ(Trace().Capacity(), 4096u) << "the bench's traceEvents";
}

// Primitive mode: R/S starts and stops the runs.
TEST(BusTraceRunStop, SofAndItpRunsFollowRunStop) {
  kx::platform::SetVirtualTimeForTesting(true);
  {
    kx::platform::ThreadRegistration self = kx::platform::ThreadRegistration::ForCurrentThread("bus trace test");
    XhciDriver d(XhciProfile{});
    BusTrace& trace = d.Controller().Trace();
    ASSERT_TRUE(d.Reset());
    // Drops whatever the reset recorded, so the window starts from a halted controller with no run
    // open.
    trace.Clear();
    trace.Mark("halted");
    EXPECT_TRUE(trace.Window().OfKind(TraceKind::SofRun).empty()) << "nothing goes out while halted";
    ASSERT_TRUE(d.Start());
    kx::platform::SleepMs(2);
    ASSERT_TRUE(d.Stop());
    const TraceWindow w = trace.Window();
    for (TraceKind kind : {TraceKind::SofRun, TraceKind::ItpRun}) {
      const std::vector<TraceEvent> runs = w.OfKind(kind);
      // One start and one stop make one run of each kind, opened and closed within the window.
      ASSERT_EQ(runs.size(), 1u) << TraceKindName(kind);
      EXPECT_FALSE(runs[0].running);
      // A microframe lasts 125 microseconds, so 2 ms hold 16. It is a lower bound because starting
      // and stopping may add time of their own.
      EXPECT_GE(runs[0].endMicroframe - runs[0].microframe, 16u) << "2 ms of microframes";
    }
  }
  kx::platform::SetVirtualTimeForTesting(false);
}

}  // namespace
}  // namespace rigsim::testing
