// What a bus analyzer on a controller's ports would have captured: tokens,
// data packets and handshakes of every try of every transaction, SOF/ITP
// runs, splits, link management packets, resets, forced header packets,
// device notifications and suspend/resume signalling. One trace per
// controller, on the bench's timeline: logical time in microseconds, the
// MFINDEX microframe, and the bench order it shares with the port-action log
// (BenchTimeline reads both in the order things happened).
//
// It records what goes over the wire, not the model's internals: a
// transaction the controller never sends is absent even when a TRB names it,
// and a retry is a new try of the same transaction.
//
//   bus.Trace().Mark("Begin trace");
//   ... the test acts ...
//   const TraceWindow w = bus.Trace().Window();   // everything since the mark
//   if (w.lost) ...                               // the ring overflowed: the answer is unsure
//   if (!w.captured) ...                          // the trace keeps no events: there is no answer
//   const auto last = w.LastTransaction();
//
// Memory is bounded: a preallocated ring (the bench's "traceEvents", 64 K
// events by default); the oldest event goes first and is counted. Recording
// takes the trace's own lock last, allocates nothing and calls nothing out,
// so a controller records under its own lock. The packets of one transfer
// are recorded together (one lock, one clock reading, a block of bench
// orders): a loop-back run writes millions of them.
#pragma once

#include <rigsim/port_action_log.h>

#include <platform/export.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace rigsim {

enum class TraceKind : uint8_t {
  SofRun,  // USB 2 start-of-frame packets, one event per run of microframes
  ItpRun,  // SuperSpeed isochronous timestamp packets, likewise
  // Tokens (a SuperSpeed IN is the host's ACK TP asking for data).
  Setup,
  In,
  Out,
  Ping,
  AckTp,  // SuperSpeed acknowledgement transaction packet (NumP, Seq)
  Data,   // a data packet (DP on SuperSpeed): length, flags
  // Handshakes.
  Ack,
  Nak,
  Nyet,
  Stall,
  Nrdy,
  Erdy,
  NoHandshake,  // the try ended in a time-out: nobody answered
  StartSplit,
  CompleteSplit,
  Lmp,
  HotReset,
  WarmReset,
  BusReset,  // USB 2 reset signalling
  ForcedHeader,
  DeviceNotification,
  Suspend,
  Resume,
  Mark,  // a marker (not on the wire): where a reader's window starts
  InvalidPid,  // the device's answer, with a PID whose check bits do not match
};

KX_EXPORT const char* TraceKindName(TraceKind kind);

enum class LmpType : uint8_t { None, SetLinkFunction, LgoU1, LgoU2, LgoU3, Lau, Lxu };

namespace trace_flag {
constexpr uint8_t kCrcError = 0x01;
constexpr uint8_t kDppError = 0x02;
constexpr uint8_t kEob = 0x04;                // end of burst
constexpr uint8_t kPp = 0x08;                 // packets pending
constexpr uint8_t kForceLinkPmAccept = 0x10;  // Set Link Function LMP
}  // namespace trace_flag

struct KX_EXPORT TraceEvent {
  uint64_t order = 0;          // bench order, shared with the port-action log
  uint64_t timeUs = 0;         // logical time
  uint32_t microframe = 0;     // MFINDEX (14 bits) when it happened; a run: its first microframe
  uint32_t endMicroframe = 0;  // a run: its last microframe (while it runs: when it was last read)
  uint32_t transaction = 0;    // the events of one transaction, every try of it, share this (0: none)
  uint32_t routeString = 0;    // the hub path below the root port
  uint32_t length = 0;         // Data: bytes
  TraceKind kind = TraceKind::Mark;
  uint8_t rootPort = 0;  // 0: every port of the controller (runs)
  uint8_t slot = 0;
  uint8_t address = 0;
  uint8_t endpoint = 0;  // endpoint number (0-15)
  bool in = false;       // direction of the transaction
  bool running = false;  // a run that has not ended yet
  uint8_t tryNumber = 0;  // 1 for the first try of the transaction
  uint8_t flags = 0;      // trace_flag
  uint8_t numP = 0;       // AckTp
  uint8_t seq = 0;        // AckTp, Data
  LmpType lmp = LmpType::None;
  uint8_t hubPort = 0;  // splits: the port of the transaction translator's hub
  uint8_t packetType = 0;  // ForcedHeader: the Packet Type of the header sent
  uint8_t bmRequestType = 0;  // Setup: the request its data packet carries
  uint8_t bRequest = 0;

  // The 11-bit USB frame number of the microframe.
  uint16_t Frame() const { return static_cast<uint16_t>((microframe >> 3) & 0x7FF); }
  bool IsToken() const;
  bool IsHandshake() const;
};

// "@1500us mf=12 0:2 IN addr 3 ep 1 try 2", "@1700us mf=14 0:2 NAK", ...
KX_EXPORT std::string Describe(const TraceEvent& event);

// One transaction with each of its tries: the events of a try from its token
// to its handshake (or the time-out).
struct KX_EXPORT TraceTransaction {
  uint32_t id = 0;
  std::vector<std::vector<TraceEvent>> tries;
  size_t Tries() const { return tries.size(); }
  // The handshake that ended the last try (NoHandshake for a time-out); Mark when it has none yet.
  TraceKind FinalHandshake() const;
  const TraceEvent* Token() const;  // the first try's token
};

// The events of a window with simple queries over them.
struct KX_EXPORT TraceWindow {
  std::vector<TraceEvent> events;
  std::string label;   // the marker it starts after ("" when it starts at the oldest event kept)
  bool lost = false;   // events of the window were dropped from the ring before it was read
  // False when the trace records nothing (a bench with "traceEvents": 0): the
  // window is empty because nothing was kept, not because nothing happened,
  // so it answers no question about the bus.
  bool captured = true;
  uint64_t lostCount = 0;
  uint64_t endUs = 0;  // logical time it was read: where the capture stops

  std::vector<TraceEvent> OfKind(TraceKind kind) const;
  // The events of one endpoint of one device (address, endpoint number and direction).
  std::vector<TraceEvent> OfEndpoint(uint8_t address, uint8_t endpoint, bool in) const;
  // Everything but SOF/ITP runs and markers.
  std::vector<TraceEvent> Traffic() const;
  std::optional<TraceTransaction> Transaction(uint32_t id) const;
  // The last transaction of the window (of the endpoint given, when one is given).
  std::optional<TraceTransaction> LastTransaction() const;
  std::optional<TraceTransaction> LastTransaction(uint8_t address, uint8_t endpoint, bool in) const;
  // The frame number the transaction's first token went out in.
  std::optional<uint16_t> FrameOf(uint32_t transaction) const;
  std::vector<TraceEvent> LmpsOf(uint8_t rootPort) const;
};

class KX_EXPORT BusTrace {
 public:
  static constexpr size_t kDefaultCapacity = 64 * 1024;
  static constexpr size_t kMarksKept = 64;

  // A capacity of 0 records nothing (a bench that switched the trace off).
  explicit BusTrace(uint32_t controller = 0, size_t capacity = kDefaultCapacity);

  uint32_t Controller() const { return controller_; }
  size_t Capacity() const { return capacity_; }
  bool Enabled() const { return capacity_ != 0; }

  // Records one event; its order, time and microframe are filled in here.
  void Record(TraceEvent event);
  // Records events that happen at one logical instant (the packets of one
  // transfer), in their order, as Record would one by one.
  void Record(std::span<TraceEvent> events);
  // A fresh transaction number (never 0).
  uint32_t NewTransaction();

  // The controller's microframe clock (MFINDEX), which stamps every event.
  // While it runs the controller sends SOFs on its USB 2 ports and ITPs on
  // its USB 3 ports (those it has, SetPortKinds): each start opens a run,
  // each stop ends it. A start while running and a stop while stopped are
  // nothing.
  void SetPortKinds(bool usb2, bool usb3);
  void ClockStarted(uint32_t mfindex, uint64_t atUs, uint32_t microframeNs);
  void ClockStopped(uint32_t mfindex);
  uint32_t MicroframeNow() const;

  // A marker at the current logical time; windows start after the last one.
  void Mark(const std::string& label);
  // The events since the last marker (all kept when there is none). A run
  // that began before the marker and went on after it is in the window,
  // from the marker's microframe; one still running ends now.
  TraceWindow Window() const;
  TraceWindow All() const;

  size_t Size() const;
  uint64_t Dropped() const;
  void Clear();

 private:
  TraceWindow From(uint64_t first, const std::string& label, std::optional<uint32_t> markFrame) const;
  // Lock held below.
  void Push(TraceEvent& event);  // one event: its own bench order and clock reading
  static void Stamp(TraceEvent& event, uint64_t order, uint64_t nowUs, uint32_t microframe);
  void Store(const TraceEvent& event);
  TraceEvent* Live(uint64_t index);  // null when dropped
  // Where event `index` (ever recorded) lies in the ring.
  TraceEvent& Slot(uint64_t index);
  const TraceEvent& Slot(uint64_t index) const;
  uint32_t Microframe(uint64_t nowUs) const;
  void StartRun(TraceKind kind, uint32_t microframe);
  void StopRun(TraceKind kind, uint32_t microframe);

  const uint32_t controller_;
  const size_t capacity_;
  mutable std::mutex mutex_;
  // Blocks of kBlockEvents: event i sits at place i % capacity_ of their row.
  static constexpr size_t kBlockEvents = 1024;
  std::vector<std::vector<TraceEvent>> ring_;
  uint64_t total_ = 0;  // events ever recorded
  size_t wrapAt_ = 0;   // once the ring is full: where the next event goes (total_ % capacity_)
  std::atomic<uint32_t> nextTransaction_{1};
  struct OpenRun {
    uint64_t index = 0;  // its place in the ring
    TraceEvent event;    // kept here too: a long run outlives its place in the ring
  };
  std::optional<OpenRun> openRun_[2];  // the running SOF and ITP runs
  struct Marker {
    uint64_t index = 0;  // the marker's own place
    uint32_t microframe = 0;
    std::string label;
  };
  std::vector<Marker> marks_;
  bool usb2_ = true, usb3_ = true;
  bool clockRunning_ = false;
  uint32_t mfBase_ = 0;
  uint64_t mfStartUs_ = 0;
  uint32_t microframeNs_ = 125000;
};

// ---- writing transfers as packets ----

// The Packets Pending flag a controller sets in the DPs it sends to a
// SuperSpeed OUT endpoint and in the ACK TPs it sends to an IN one: set
// while the host has another packet of its own for the endpoint in the same
// burst (the rest of a bulk transfer, the rest of a periodic endpoint's
// service interval).
enum class PacketsPending : uint8_t {
  None,        // not recorded (USB 2, control)
  Correct,     // every packet of the burst but the last: PP 1
  LastToo,     // every packet, the last too (a faulty controller)
  Never,       // no packet (a faulty controller)
  LongAllSet,  // a transfer of one packet as Correct, a longer one PP 1 throughout (a faulty controller)
};

// Where a transaction goes and how it travels.
struct WireTarget {
  uint8_t rootPort = 0;
  uint32_t routeString = 0;
  uint8_t slot = 0;
  uint8_t address = 0;
  uint8_t endpoint = 0;  // number
  bool in = false;
  bool superSpeed = false;  // IN asks with an ACK TP, the device answers NRDY where USB 2 has NAK
  bool isochronous = false;  // no flow control: a short isochronous DP ends no burst (no EOB)
  // A full- or low-speed device below a high-speed hub: each try goes as a
  // start split and a complete split to the hub's transaction translator.
  bool split = false;
  uint8_t hubPort = 0;  // the translator's port
  uint32_t maxPacket = 64;
  uint32_t microframe = 0;
  uint8_t bmRequestType = 0;  // a control transfer's request, shown on its SETUP
  uint8_t bRequest = 0;
  // SuperSpeed: the host's PP flags. A bulk or interrupt IN transfer that
  // ends on a full packet then also shows the host's ACK TP acknowledging it
  // (NumP 0).
  PacketsPending packetsPending = PacketsPending::None;
  // A periodic SuperSpeed endpoint: the packets of one service interval (its
  // burst and Mult); PP clears at the last packet of each, and an interrupt
  // IN's last DP of an interval gets its acknowledging ACK TP there. 0 for bulk.
  uint32_t packetsPerInterval = 0;
};

// How a transfer attempt ended on the wire.
enum class WireEnd : uint8_t {
  Ack,          // everything moved (or a short packet ended it)
  Nak,          // the device took or gave `moved` bytes, then NAKed (NRDY)
  Stall,        // `moved` bytes, then STALL
  NoHandshake,  // `moved` bytes, then a try nobody answered
  Nyet,         // `moved` bytes, then NYET where an ACK was due (tried again)
  InvalidPid,   // `moved` bytes, then an answer with an invalid PID (tried again)
  SetupNak,     // the SETUP itself NAKed (a complete split's NAK, NRDY on SuperSpeed; tried again)
};

// A transaction to retry: the one a NAK or a time-out ended.
struct WireRetry {
  uint32_t transaction = 0;  // 0: none
  uint8_t tryNumber = 0;     // the try that ended it
};

// Records one attempt at a bulk, interrupt or data-stage transfer of
// `wanted` bytes: a transaction per packet of maxPacket, each acknowledged,
// for the `moved` bytes, then the end (a short or zero-length packet ending
// an IN, or one more transaction ending in NAK, STALL or no handshake).
// `retry` names the transaction a former attempt left unfinished: this
// attempt's first transaction is its next try. Returns the transaction the
// attempt left unfinished (none after Ack and Stall).
KX_EXPORT WireRetry RecordTransfer(BusTrace& trace, const WireTarget& target, uint32_t wanted, uint32_t moved,
                                   WireEnd end, WireRetry retry = {});
// Records the ERDY a SuperSpeed device sends when an endpoint it held back
// (NRDY, or a burst it ended with EOB) is ready again.
KX_EXPORT void RecordErdy(BusTrace& trace, const WireTarget& target);
// Records a control transfer: the SETUP transaction, the data stage (when
// wLength is not 0) and the status stage, as far as the device's answer
// let them go. A device that gives no handshake leaves the SETUP
// unanswered; `retry` as for RecordTransfer (the SETUP's next try).
KX_EXPORT WireRetry RecordControl(BusTrace& trace, const WireTarget& target, uint16_t wLength, bool deviceToHost,
                                  uint32_t moved, WireEnd end, WireRetry retry = {});

// One entry of the bench's timeline: a port action or a bus event.
using BenchEntry = std::variant<PortAction, TraceEvent>;
KX_EXPORT uint64_t OrderOf(const BenchEntry& entry);

// The port actions and the bus events of the traces given, in the order they
// happened (what a reader of both sees in one list).
KX_EXPORT std::vector<BenchEntry> BenchTimeline(const PortActionLog& actions, const std::vector<const BusTrace*>& traces);

}  // namespace rigsim
