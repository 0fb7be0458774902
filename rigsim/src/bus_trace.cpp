#include <rigsim/bus_trace.h>

#include <platform/clock.h>

#include <algorithm>
#include <cstdio>

namespace rigsim {

namespace {

constexpr size_t RunSlot(TraceKind kind) { return kind == TraceKind::SofRun ? 0 : 1; }

bool IsRun(TraceKind kind) { return kind == TraceKind::SofRun || kind == TraceKind::ItpRun; }

}  // namespace

const char* TraceKindName(TraceKind kind) {
  switch (kind) {
    case TraceKind::SofRun: return "SOF";
    case TraceKind::ItpRun: return "ITP";
    case TraceKind::Setup: return "SETUP";
    case TraceKind::In: return "IN";
    case TraceKind::Out: return "OUT";
    case TraceKind::Ping: return "PING";
    case TraceKind::AckTp: return "ACK TP";
    case TraceKind::Data: return "DATA";
    case TraceKind::Ack: return "ACK";
    case TraceKind::Nak: return "NAK";
    case TraceKind::Nyet: return "NYET";
    case TraceKind::Stall: return "STALL";
    case TraceKind::Nrdy: return "NRDY";
    case TraceKind::Erdy: return "ERDY";
    case TraceKind::NoHandshake: return "no handshake";
    case TraceKind::StartSplit: return "SSPLIT";
    case TraceKind::CompleteSplit: return "CSPLIT";
    case TraceKind::Lmp: return "LMP";
    case TraceKind::HotReset: return "hot reset";
    case TraceKind::WarmReset: return "warm reset";
    case TraceKind::BusReset: return "bus reset";
    case TraceKind::ForcedHeader: return "forced header";
    case TraceKind::DeviceNotification: return "device notification";
    case TraceKind::Suspend: return "suspend";
    case TraceKind::Resume: return "resume";
    case TraceKind::Mark: return "mark";
    case TraceKind::InvalidPid: return "invalid PID";
  }
  return "?";
}

bool TraceEvent::IsToken() const {
  return kind == TraceKind::Setup || kind == TraceKind::In || kind == TraceKind::Out || kind == TraceKind::Ping ||
         (kind == TraceKind::AckTp && in);
}

bool TraceEvent::IsHandshake() const {
  switch (kind) {
    case TraceKind::Ack:
    case TraceKind::Nak:
    case TraceKind::Nyet:
    case TraceKind::Stall:
    case TraceKind::Nrdy:
    case TraceKind::NoHandshake:
    case TraceKind::InvalidPid:
      return true;
    case TraceKind::AckTp:
      return !in;  // the device's acknowledgement of an OUT data packet
    default:
      return false;
  }
}

std::string Describe(const TraceEvent& e) {
  char buffer[200];
  const int n = std::snprintf(buffer, sizeof buffer, "@%lluus mf=%u port %u", static_cast<unsigned long long>(e.timeUs),
                              static_cast<unsigned>(e.microframe), static_cast<unsigned>(e.rootPort));
  std::string text(buffer, static_cast<size_t>(std::max(n, 0)));
  for (uint32_t tier = 0; tier < 5; ++tier) {
    const uint32_t p = (e.routeString >> (4 * tier)) & 0xF;
    if (p == 0) break;
    text += "/" + std::to_string(p);
  }
  text += " ";
  text += TraceKindName(e.kind);
  if (IsRun(e.kind)) {
    std::snprintf(buffer, sizeof buffer, " frames %u-%u%s", static_cast<unsigned>(e.microframe >> 3),
                  static_cast<unsigned>(e.endMicroframe >> 3), e.running ? " (running)" : "");
    return text + buffer;
  }
  if (e.transaction != 0) {
    std::snprintf(buffer, sizeof buffer, " addr %u ep %u%s #%u try %u", static_cast<unsigned>(e.address),
                  static_cast<unsigned>(e.endpoint), e.in ? " IN" : " OUT", static_cast<unsigned>(e.transaction),
                  static_cast<unsigned>(e.tryNumber));
    text += buffer;
  }
  if (e.kind == TraceKind::Data) text += " " + std::to_string(e.length) + " bytes";
  if (e.kind == TraceKind::AckTp)
    text += " NumP " + std::to_string(e.numP) + " Seq " + std::to_string(e.seq);
  if (e.flags & trace_flag::kEob) text += " EOB";
  if (e.flags & trace_flag::kPp) text += " PP";
  if (e.flags & trace_flag::kCrcError) text += " CRC error";
  if (e.flags & trace_flag::kDppError) text += " DPP error";
  if (e.flags & trace_flag::kForceLinkPmAccept) text += " Force_LinkPM_Accept";
  return text;
}

// ---------------------------------------------------------------- queries

TraceKind TraceTransaction::FinalHandshake() const {
  if (tries.empty()) return TraceKind::Mark;
  for (auto it = tries.back().rbegin(); it != tries.back().rend(); ++it)
    if (it->IsHandshake()) return it->kind;
  return TraceKind::Mark;
}

const TraceEvent* TraceTransaction::Token() const {
  if (tries.empty()) return nullptr;
  for (const TraceEvent& e : tries.front())
    if (e.IsToken()) return &e;
  return nullptr;
}

std::vector<TraceEvent> TraceWindow::OfKind(TraceKind kind) const {
  std::vector<TraceEvent> out;
  for (const TraceEvent& e : events)
    if (e.kind == kind) out.push_back(e);
  return out;
}

std::vector<TraceEvent> TraceWindow::OfEndpoint(uint8_t address, uint8_t endpoint, bool in) const {
  std::vector<TraceEvent> out;
  for (const TraceEvent& e : events)
    if (e.transaction != 0 && e.address == address && e.endpoint == endpoint && e.in == in) out.push_back(e);
  return out;
}

std::vector<TraceEvent> TraceWindow::Traffic() const {
  std::vector<TraceEvent> out;
  for (const TraceEvent& e : events)
    if (!IsRun(e.kind) && e.kind != TraceKind::Mark) out.push_back(e);
  return out;
}

std::optional<TraceTransaction> TraceWindow::Transaction(uint32_t id) const {
  if (id == 0) return std::nullopt;
  TraceTransaction t;
  t.id = id;
  uint8_t currentTry = 0;
  for (const TraceEvent& e : events) {
    if (e.transaction != id) continue;
    if (t.tries.empty() || e.tryNumber != currentTry) {
      t.tries.emplace_back();
      currentTry = e.tryNumber;
    }
    t.tries.back().push_back(e);
  }
  if (t.tries.empty()) return std::nullopt;
  return t;
}

std::optional<TraceTransaction> TraceWindow::LastTransaction() const {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->transaction != 0) return Transaction(it->transaction);
  return std::nullopt;
}

std::optional<TraceTransaction> TraceWindow::LastTransaction(uint8_t address, uint8_t endpoint, bool in) const {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->transaction != 0 && it->address == address && it->endpoint == endpoint && it->in == in)
      return Transaction(it->transaction);
  return std::nullopt;
}

std::optional<uint16_t> TraceWindow::FrameOf(uint32_t transaction) const {
  const std::optional<TraceTransaction> t = Transaction(transaction);
  if (!t) return std::nullopt;
  if (const TraceEvent* token = t->Token()) return token->Frame();
  return t->tries.front().front().Frame();
}

std::vector<TraceEvent> TraceWindow::LmpsOf(uint8_t rootPort) const {
  std::vector<TraceEvent> out;
  for (const TraceEvent& e : events)
    if (e.kind == TraceKind::Lmp && e.rootPort == rootPort) out.push_back(e);
  return out;
}

// ---------------------------------------------------------------- recorder

// The ring grows with the events up to its capacity, then wraps: most runs
// record a small part of it, and a bench is made for every case. It grows a
// block at a time, so that growing never copies what was recorded, and a
// block is small enough to come from memory the process has used before.
BusTrace::BusTrace(uint32_t controller, size_t capacity) : controller_(controller), capacity_(capacity) {}

uint32_t BusTrace::Microframe(uint64_t nowUs) const {
  if (!clockRunning_) return mfBase_;
  const uint64_t elapsed = nowUs > mfStartUs_ ? nowUs - mfStartUs_ : 0;
  return static_cast<uint32_t>((mfBase_ + elapsed * 1000 / std::max<uint32_t>(microframeNs_, 1)) & 0x3FFF);
}

uint32_t BusTrace::MicroframeNow() const {
  std::lock_guard lock(mutex_);
  return Microframe(kx::platform::MonotonicUs());
}

void BusTrace::SetPortKinds(bool usb2, bool usb3) {
  std::lock_guard lock(mutex_);
  usb2_ = usb2;
  usb3_ = usb3;
}

void BusTrace::ClockStarted(uint32_t mfindex, uint64_t atUs, uint32_t microframeNs) {
  std::lock_guard lock(mutex_);
  if (clockRunning_) return;
  clockRunning_ = true;
  mfBase_ = mfindex & 0x3FFF;
  mfStartUs_ = atUs;
  microframeNs_ = microframeNs;
  if (capacity_ == 0) return;
  if (usb2_) StartRun(TraceKind::SofRun, mfBase_);
  if (usb3_) StartRun(TraceKind::ItpRun, mfBase_);
}

void BusTrace::ClockStopped(uint32_t mfindex) {
  std::lock_guard lock(mutex_);
  if (!clockRunning_) return;
  clockRunning_ = false;
  mfBase_ = mfindex & 0x3FFF;
  if (capacity_ == 0) return;
  StopRun(TraceKind::SofRun, mfBase_);
  StopRun(TraceKind::ItpRun, mfBase_);
}

void BusTrace::Push(TraceEvent& event) {
  const uint64_t nowUs = kx::platform::MonotonicUs();
  Stamp(event, NextBenchOrder(), nowUs, Microframe(nowUs));
  Store(event);
}

void BusTrace::Stamp(TraceEvent& event, uint64_t order, uint64_t nowUs, uint32_t microframe) {
  event.order = order;
  event.timeUs = nowUs;
  if (event.kind != TraceKind::SofRun && event.kind != TraceKind::ItpRun) event.microframe = microframe;
}

void BusTrace::Store(const TraceEvent& event) {
  if (total_ < capacity_) {
    // Nothing has wrapped yet: the event goes at the end, in a new block
    // when the last one is full (or into one a Clear emptied).
    const size_t block = static_cast<size_t>(total_ / kBlockEvents);
    if (block == ring_.size()) {
      ring_.emplace_back();
      ring_.back().reserve(std::min(kBlockEvents, capacity_ - block * kBlockEvents));
    }
    ring_[block].push_back(event);
  } else {
    // Wrapped: the oldest event gives way. The place is kept as a count
    // rather than worked out with a division for every packet.
    ring_[wrapAt_ / kBlockEvents][wrapAt_ % kBlockEvents] = event;
    if (++wrapAt_ == capacity_) wrapAt_ = 0;
  }
  ++total_;
}

TraceEvent& BusTrace::Slot(uint64_t index) {
  const uint64_t at = index % capacity_;
  return ring_[static_cast<size_t>(at / kBlockEvents)][static_cast<size_t>(at % kBlockEvents)];
}

const TraceEvent& BusTrace::Slot(uint64_t index) const { return const_cast<BusTrace&>(*this).Slot(index); }

TraceEvent* BusTrace::Live(uint64_t index) {
  if (index >= total_ || total_ - index > capacity_) return nullptr;
  return &Slot(index);
}

void BusTrace::Record(TraceEvent event) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  Push(event);
}

void BusTrace::Record(std::span<TraceEvent> events) {
  if (capacity_ == 0 || events.empty()) return;
  std::lock_guard lock(mutex_);
  const uint64_t first = NextBenchOrders(events.size());
  const uint64_t nowUs = kx::platform::MonotonicUs();
  const uint32_t microframe = Microframe(nowUs);  // one instant: one microframe for them all
  for (size_t i = 0; i < events.size(); ++i) {
    Stamp(events[i], first + i, nowUs, microframe);
    Store(events[i]);
  }
}

uint32_t BusTrace::NewTransaction() {
  // 0 means "no transaction": the counter skips it when it wraps.
  uint32_t id = nextTransaction_.fetch_add(1, std::memory_order_relaxed);
  while (id == 0) id = nextTransaction_.fetch_add(1, std::memory_order_relaxed);
  return id;
}

void BusTrace::StartRun(TraceKind kind, uint32_t microframe) {
  std::optional<OpenRun>& open = openRun_[RunSlot(kind)];
  if (open) return;
  TraceEvent e;
  e.kind = kind;
  e.microframe = e.endMicroframe = microframe;
  e.running = true;
  Push(e);
  open = OpenRun{total_ - 1, e};
}

void BusTrace::StopRun(TraceKind kind, uint32_t microframe) {
  std::optional<OpenRun>& open = openRun_[RunSlot(kind)];
  if (!open) return;
  if (TraceEvent* run = Live(open->index)) {
    run->endMicroframe = microframe;
    run->running = false;
  }
  // A run that began before the last marker shows in the windows after it
  // as the part that went on after the marker.
  if (!marks_.empty() && marks_.back().index > open->index) {
    TraceEvent part = open->event;
    part.microframe = marks_.back().microframe;
    part.endMicroframe = microframe;
    part.running = false;
    Push(part);
  }
  open.reset();
}

void BusTrace::Mark(const std::string& label) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  TraceEvent e;
  e.kind = TraceKind::Mark;
  Push(e);
  if (marks_.size() == kMarksKept) marks_.erase(marks_.begin());
  marks_.push_back({total_ - 1, e.microframe, label});
}

TraceWindow BusTrace::Window() const {
  std::unique_lock lock(mutex_);
  if (marks_.empty()) {
    lock.unlock();
    return All();
  }
  const Marker mark = marks_.back();
  lock.unlock();
  return From(mark.index + 1, mark.label, mark.microframe);
}

TraceWindow BusTrace::All() const { return From(0, "", std::nullopt); }

TraceWindow BusTrace::From(uint64_t first, const std::string& label, std::optional<uint32_t> markFrame) const {
  TraceWindow w;
  w.label = label;
  w.endUs = kx::platform::MonotonicUs();
  std::lock_guard lock(mutex_);
  if (capacity_ == 0) {
    w.captured = false;
    return w;
  }
  const uint32_t now = Microframe(kx::platform::MonotonicUs());
  const uint64_t oldest = total_ > capacity_ ? total_ - capacity_ : 0;
  if (first < oldest) {
    w.lost = true;
    w.lostCount = oldest - first;
    first = oldest;
  }
  // Runs that began before the window and still went on in it.
  for (const std::optional<OpenRun>& open : openRun_) {
    if (!open || open->index >= first) continue;
    TraceEvent run = open->event;
    if (markFrame) run.microframe = *markFrame;
    w.events.push_back(run);
  }
  for (uint64_t i = first; i < total_; ++i) w.events.push_back(Slot(i));
  for (TraceEvent& e : w.events)
    if (e.running) e.endMicroframe = now;
  return w;
}

size_t BusTrace::Size() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::min<uint64_t>(total_, capacity_));
}

uint64_t BusTrace::Dropped() const {
  std::lock_guard lock(mutex_);
  return total_ > capacity_ ? total_ - capacity_ : 0;
}

void BusTrace::Clear() {
  std::lock_guard lock(mutex_);
  total_ = 0;
  wrapAt_ = 0;
  for (std::vector<TraceEvent>& block : ring_) block.clear();  // refilled from index 0 (their storage stays)
  openRun_[0].reset();
  openRun_[1].reset();
  marks_.clear();
  // A clock that runs goes on sending: its runs start afresh.
  if (clockRunning_ && capacity_ != 0) {
    const uint32_t now = Microframe(kx::platform::MonotonicUs());
    if (usb2_) StartRun(TraceKind::SofRun, now);
    if (usb3_) StartRun(TraceKind::ItpRun, now);
  }
}

// ---------------------------------------------------------------- packets

namespace {

// The packets of one transfer, recorded together when it has been written
// (or when the batch is full): one lock and one clock reading for them all
// instead of one per packet. They happen at one logical instant anyway.
class PacketBatch {
 public:
  explicit PacketBatch(BusTrace& trace) : trace_(trace) {}
  ~PacketBatch() { Flush(); }
  PacketBatch(const PacketBatch&) = delete;
  PacketBatch& operator=(const PacketBatch&) = delete;

  void Record(const TraceEvent& event) {
    if (count_ == kCapacity) Flush();
    events_.at[count_++] = event;
  }
  uint32_t NewTransaction() { return trace_.NewTransaction(); }

 private:
  static constexpr size_t kCapacity = 64;

  void Flush() {
    if (count_ != 0) trace_.Record(std::span<TraceEvent>(events_.at, count_));
    count_ = 0;
  }

  // Left unset until recorded: most batches hold a few events (a loop-back
  // pair records one packet and its handshakes at a time), and setting up
  // all of them for every recording took a fifth of the trace's time.
  union Events {
    Events() {}
    TraceEvent at[kCapacity];
  };

  BusTrace& trace_;
  Events events_;
  size_t count_ = 0;
};

TraceEvent Base(const WireTarget& t, TraceKind kind, uint32_t transaction, uint8_t tryNumber, bool in) {
  TraceEvent e;
  e.kind = kind;
  e.rootPort = t.rootPort;
  e.routeString = t.routeString;
  e.slot = t.slot;
  e.address = t.address;
  e.endpoint = t.endpoint;
  e.in = in;
  e.microframe = t.microframe;
  e.transaction = transaction;
  e.tryNumber = tryNumber;
  if (kind == TraceKind::Setup) {
    e.bmRequestType = t.bmRequestType;
    e.bRequest = t.bRequest;
  }
  return e;
}

// One try of one transaction: the token, the data packet when one goes, the
// handshake (Mark: none recorded, as after an IN data packet the host ACKs).
// `hostFlags` go on the host's own packet of the try: the DP of an OUT, the
// ACK TP asking for an IN's data.
void Try(PacketBatch& trace, const WireTarget& t, TraceKind token, bool in, uint32_t id, uint8_t tryNumber,
         std::optional<uint32_t> data, TraceKind handshake, uint8_t dataFlags = 0, uint8_t hostFlags = 0) {
  const bool ss = t.superSpeed;
  if (t.split) {
    // To the hub's translator: the start split with the token (and an OUT's
    // data), the complete split that fetches the device's answer.
    TraceEvent start = Base(t, TraceKind::StartSplit, id, tryNumber, in);
    start.hubPort = t.hubPort;
    trace.Record(start);
    trace.Record(Base(t, token, id, tryNumber, in));
    if (data && !in) {
      TraceEvent dp = Base(t, TraceKind::Data, id, tryNumber, in);
      dp.length = *data;
      trace.Record(dp);
    }
    TraceEvent complete = Base(t, TraceKind::CompleteSplit, id, tryNumber, in);
    complete.hubPort = t.hubPort;
    trace.Record(complete);
    if (data && in) {
      TraceEvent dp = Base(t, TraceKind::Data, id, tryNumber, in);
      dp.length = *data;
      trace.Record(dp);
    }
    if (handshake != TraceKind::Mark) trace.Record(Base(t, handshake, id, tryNumber, in));
    return;
  }
  if (token == TraceKind::In && ss) {
    TraceEvent ask = Base(t, TraceKind::AckTp, id, tryNumber, true);
    ask.numP = 1;
    ask.flags = hostFlags;
    trace.Record(ask);
  } else if (!(ss && token == TraceKind::Out)) {  // a SuperSpeed OUT is its data packet alone
    trace.Record(Base(t, token, id, tryNumber, in));
  }
  if (data) {
    TraceEvent dp = Base(t, TraceKind::Data, id, tryNumber, in);
    dp.length = *data;
    dp.flags = static_cast<uint8_t>(dataFlags | (in ? 0 : hostFlags));
    trace.Record(dp);
  }
  if (handshake == TraceKind::Mark) return;
  TraceKind kind = handshake;
  if (ss && handshake == TraceKind::Nak) kind = TraceKind::Nrdy;
  if (ss && handshake == TraceKind::Ack && !in) kind = TraceKind::AckTp;  // the device's ACK TP for the DP
  if (ss && handshake == TraceKind::Ack && in) return;  // the host's next ACK TP acknowledges it
  TraceEvent h = Base(t, kind, id, tryNumber, in);
  if (kind == TraceKind::AckTp) h.numP = 1;
  trace.Record(h);
}

TraceKind HandshakeOf(WireEnd end) {
  switch (end) {
    case WireEnd::Ack: return TraceKind::Ack;
    case WireEnd::Nak: return TraceKind::Nak;
    case WireEnd::Stall: return TraceKind::Stall;
    case WireEnd::Nyet: return TraceKind::Nyet;
    case WireEnd::InvalidPid: return TraceKind::InvalidPid;
    case WireEnd::SetupNak: return TraceKind::Nak;
    case WireEnd::NoHandshake: break;
  }
  return TraceKind::NoHandshake;
}

// The host's PP flag on one of its packets of a transfer of `packets`
// packets: `more` when packets of the transfer follow it.
uint8_t HostPp(const WireTarget& t, bool more, uint32_t packets) {
  bool pp = false;
  switch (t.packetsPending) {
    case PacketsPending::None:
    case PacketsPending::Never: pp = false; break;
    case PacketsPending::Correct: pp = more; break;
    case PacketsPending::LastToo: pp = true; break;
    case PacketsPending::LongAllSet: pp = more || packets > 1; break;
  }
  return pp ? trace_flag::kPp : uint8_t{0};
}

WireRetry RecordTransferInto(PacketBatch& trace, const WireTarget& t, uint32_t wanted, uint32_t moved, WireEnd end,
                             WireRetry retry = {}) {
  const uint32_t mps = std::max<uint32_t>(t.maxPacket, 1);
  const bool in = t.in;
  const TraceKind token = in ? TraceKind::In : TraceKind::Out;
  // The first transaction of this attempt continues the one left unfinished.
  auto next = [&](uint8_t& tryNumber) {
    if (retry.transaction != 0) {
      const uint32_t id = retry.transaction;
      tryNumber = static_cast<uint8_t>(std::min<uint32_t>(retry.tryNumber + 1u, 255u));
      retry = {};
      return id;
    }
    tryNumber = 1;
    return trace.NewTransaction();
  };
  // The packets the device acknowledged (IN: took the host's ACK for).
  uint32_t left = std::min(moved, wanted);
  const bool shortEnd = end == WireEnd::Ack && (left < wanted || wanted == 0);
  // PP: the host's packet has another of the host's own after it in the
  // same burst (the transfer; for a periodic endpoint, the service interval
  // too). An ACK TP asking for a bulk or interrupt IN's data always has
  // (the one acknowledging the DP it asked for); an isochronous IN's ACK TP
  // only when another request follows, as an OUT's DP when another DP does.
  const uint32_t packets = std::max<uint32_t>((wanted + mps - 1) / mps, 1);
  const uint32_t perInterval = t.packetsPerInterval;
  const bool acknowledgedIn = in && !t.isochronous;
  const auto hostFlags = [&](uint32_t sentAfter) {
    const uint32_t number = std::max<uint32_t>((sentAfter + mps - 1) / mps, 1);  // the packet's, from 1
    const bool endsInterval = perInterval != 0 && number % perInterval == 0;
    return HostPp(t, acknowledgedIn || (number < packets && !endsInterval), packets);
  };
  uint32_t sent = 0;
  uint32_t lastId = 0;
  uint8_t lastTry = 0;
  // The host's ACK TP for an IN's last DP, which asks for nothing more.
  const auto lastAckTp = [&](uint32_t id, uint8_t tryNumber) {
    TraceEvent ack = Base(t, TraceKind::AckTp, id, tryNumber, true);
    ack.numP = 0;
    ack.flags = HostPp(t, false, packets);
    trace.Record(ack);
  };
  // A periodic IN's last DP of a service interval is acknowledged then; the
  // next interval's first ACK TP asks afresh.
  uint32_t packetsMoved = 0;
  const auto closeInterval = [&] {
    if (acknowledgedIn && perInterval != 0 && packetsMoved != 0 && packetsMoved % perInterval == 0)
      lastAckTp(lastId, lastTry);
  };
  while (left >= mps) {
    uint8_t tryNumber = 0;
    closeInterval();
    const uint32_t id = next(tryNumber);
    lastId = id;
    lastTry = tryNumber;
    sent += mps;
    Try(trace, t, token, in, id, tryNumber, mps, TraceKind::Ack, 0, hostFlags(sent));
    ++packetsMoved;
    left -= mps;
  }
  uint8_t tryNumber = 0;
  if (end != WireEnd::Ack || left != 0 || shortEnd) closeInterval();
  switch (end) {
    case WireEnd::Ack:
      // A short packet (or a zero-length one) ends an IN short of what was asked.
      if (left != 0 || shortEnd) {
        const uint32_t id = next(tryNumber);
        // On SuperSpeed the short DP ends the burst (EOB); the host's ACK TP
        // acknowledges it and asks for nothing more (NumP 0).
        const bool endsBurst = in && t.superSpeed && !t.split && !t.isochronous;
        Try(trace, t, token, in, id, tryNumber, left, TraceKind::Ack, endsBurst ? trace_flag::kEob : uint8_t{0},
            hostFlags(sent + left));
        if (endsBurst) lastAckTp(id, tryNumber);
      } else if (acknowledgedIn && t.packetsPending != PacketsPending::None && sent != 0) {
        // Ended on a full packet: acknowledged by the host's last ACK TP.
        lastAckTp(lastId, lastTry);
      }
      return {};
    case WireEnd::Nak:
    case WireEnd::Stall:
    case WireEnd::NoHandshake:
    case WireEnd::Nyet:
    case WireEnd::InvalidPid:
    case WireEnd::SetupNak: {
      const uint32_t id = next(tryNumber);
      // An OUT sends its packet before the device refuses it; an IN gets no data.
      std::optional<uint32_t> data;
      if (!in) data = std::min(mps, wanted - std::min(moved, wanted));
      Try(trace, t, token, in, id, tryNumber, data, HandshakeOf(end), 0, hostFlags(sent + data.value_or(0)));
      if (end == WireEnd::Stall) return {};
      return {id, tryNumber};
    }
  }
  return {};
}

}  // namespace

WireRetry RecordTransfer(BusTrace& trace, const WireTarget& t, uint32_t wanted, uint32_t moved, WireEnd end,
                         WireRetry retry) {
  if (!trace.Enabled()) return {};
  PacketBatch batch(trace);
  return RecordTransferInto(batch, t, wanted, moved, end, retry);
}

void RecordErdy(BusTrace& trace, const WireTarget& t) {
  if (!trace.Enabled()) return;
  trace.Record(Base(t, TraceKind::Erdy, 0, 0, t.in));
}

WireRetry RecordControl(BusTrace& bus, const WireTarget& t, uint16_t wLength, bool deviceToHost, uint32_t moved,
                        WireEnd end, WireRetry retry) {
  if (!bus.Enabled()) return {};
  PacketBatch trace(bus);
  WireTarget setupTarget = t;
  setupTarget.in = false;
  uint8_t tryNumber = 1;
  uint32_t id = 0;
  if (retry.transaction != 0) {
    id = retry.transaction;
    tryNumber = static_cast<uint8_t>(std::min<uint32_t>(retry.tryNumber + 1u, 255u));
  } else {
    id = trace.NewTransaction();
  }
  if (end == WireEnd::NoHandshake || end == WireEnd::Nyet || end == WireEnd::InvalidPid || end == WireEnd::SetupNak) {
    Try(trace, setupTarget, TraceKind::Setup, false, id, tryNumber, 8u, HandshakeOf(end));
    return {id, tryNumber};
  }
  Try(trace, setupTarget, TraceKind::Setup, false, id, tryNumber, 8u, TraceKind::Ack);
  WireTarget stage = t;
  if (wLength != 0) {
    stage.in = deviceToHost;
    const WireRetry left = RecordTransferInto(trace, stage, wLength, moved, end);
    if (end != WireEnd::Ack) return left;
  }
  // The status stage: a zero-length packet the other way (IN after an OUT
  // or no data stage). A request refused or unanswered ends here.
  stage.in = wLength == 0 || !deviceToHost;
  if (wLength != 0 || end == WireEnd::Ack) return RecordTransferInto(trace, stage, 0, 0, WireEnd::Ack);
  return RecordTransferInto(trace, stage, 0, 0, end);
}

// ---------------------------------------------------------------- timeline

uint64_t OrderOf(const BenchEntry& entry) {
  return std::visit([](const auto& e) { return e.order; }, entry);
}

std::vector<BenchEntry> BenchTimeline(const PortActionLog& actions, const std::vector<const BusTrace*>& traces) {
  std::vector<BenchEntry> out;
  for (PortAction& a : actions.Entries()) out.emplace_back(std::move(a));
  for (const BusTrace* trace : traces) {
    if (trace == nullptr) continue;
    for (TraceEvent& e : trace->All().events) out.emplace_back(e);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const BenchEntry& a, const BenchEntry& b) { return OrderOf(a) < OrderOf(b); });
  return out;
}

}  // namespace rigsim
