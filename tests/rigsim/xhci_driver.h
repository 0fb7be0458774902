// A small in-test xHCI driver that reaches the simulated controller through
// the driver channel only: registers, driver memory, interrupt waits. It
// sets up event rings and the command ring the way the controller tests do.
#pragma once

#include <rigsim/bench.h>
#include <rigsim/bench_file.h>

#include <drvchannel/devioctl.h>
#include <drvchannel/driver_handles.h>

#include <platform/clock.h>
#include <platform/event.h>

#include <gtest/gtest.h>

#include <array>
#include <concepts>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace rigsim::testing {

using Trb = std::array<uint32_t, 4>;

constexpr uint32_t kCap = 0, kOp = 1, kRt = 2, kDb = 3;
constexpr uint32_t kUsbCmd = 0x00, kUsbSts = 0x04, kPageSize = 0x08, kDnCtrl = 0x14, kCrcr = 0x18, kDcbaap = 0x30,
                   kConfig = 0x38;
constexpr uint32_t Iman(uint32_t n) { return 0x20 + 32 * n; }
constexpr uint32_t Imod(uint32_t n) { return 0x24 + 32 * n; }
constexpr uint32_t Erstsz(uint32_t n) { return 0x28 + 32 * n; }
constexpr uint32_t Erstba(uint32_t n) { return 0x30 + 32 * n; }
constexpr uint32_t Erdp(uint32_t n) { return 0x38 + 32 * n; }

constexpr uint32_t kRun = 1u << 0, kHcrst = 1u << 1, kInte = 1u << 2, kLhcrst = 1u << 7, kCss = 1u << 8,
                   kEwe = 1u << 10;
constexpr uint32_t kHch = 1u << 0, kEint = 1u << 3, kCnr = 1u << 11, kHce = 1u << 12;

// Logical ms to wait for what must happen: generous, so a loaded machine
// does not fail a run; waits for what must not happen stay short.
constexpr uint32_t kPatience = 20000;

inline uint32_t TrbType(const Trb& t) { return (t[3] >> 10) & 0x3F; }
inline uint32_t Code(const Trb& t) { return t[2] >> 24; }
inline uint64_t Pointer(const Trb& t) { return uint64_t{t[1]} << 32 | t[0]; }

inline ControllerSpec ControllerWith(const XhciProfile& profile) {
  ControllerSpec c;
  for (int i = 0; i < 4; ++i) c.config.ports.push_back({PortProtocol::Usb2, UsbSpeed::High, false});
  for (int i = 0; i < 4; ++i) c.config.ports.push_back({PortProtocol::Usb3, UsbSpeed::Super, false});
  c.attached.resize(8);
  c.config.xhci = profile;
  return c;
}

// A driver buffer: its channel handle and its bus address.
struct DmaBuffer {
  void* handle = nullptr;
  uint64_t bus = 0;
  uint32_t length = 0;
};

class XhciDriver {
 public:
  explicit XhciDriver(const XhciProfile& profile, size_t controllers = 1) : XhciDriver(Spec(profile, controllers)) {}
  explicit XhciDriver(const BenchSpec& spec) {
    bench_ = std::make_unique<Bench>(spec);
    EXPECT_TRUE(bench_->Register());
    handles_ = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    channel_ = std::make_unique<CXHCIDevIOCTL>(handles_.get());
    EXPECT_TRUE(channel_->InitCompleted());
    EXPECT_TRUE(channel_->HCInitWithMode(HostModePrimitive));
  }
  ~XhciDriver() {
    for (DmaBuffer& b : buffers_) channel_->FreeBuffer(b.handle);
    channel_.reset();
    handles_.reset();
    bench_.reset();
  }

  static BenchSpec Spec(const XhciProfile& profile, size_t controllers) {
    BenchSpec spec;
    for (size_t i = 0; i < controllers; ++i) spec.controllers.push_back(ControllerWith(profile));
    return spec;
  }

  CXHCIDevIOCTL& Channel() { return *channel_; }
  Bench& Sim() { return *bench_; }
  SimController& Controller() { return bench_->Controller(0); }

  uint32_t Read(uint32_t space, uint32_t offset) {
    uint32_t v = 0;
    EXPECT_TRUE(channel_->ReadWriteRegister({space, offset}, v, 1)) << space << ":" << offset;
    return v;
  }
  void Write(uint32_t space, uint32_t offset, uint32_t value) {
    EXPECT_TRUE(channel_->ReadWriteRegister({space, offset}, value, 0)) << space << ":" << offset;
  }
  uint64_t Read64(uint32_t space, uint32_t offset) {
    uint64_t v = 0;
    EXPECT_TRUE(channel_->ReadWriteRegister64({space, offset}, v, 1));
    return v;
  }
  void Write64(uint32_t space, uint32_t offset, uint64_t value) {
    EXPECT_TRUE(channel_->ReadWriteRegister64({space, offset}, value, 0));
  }
  uint32_t Op(uint32_t offset) { return Read(kOp, offset); }
  uint32_t Rt(uint32_t offset) { return Read(kRt, RtsOff() + offset); }
  void SetRt(uint32_t offset, uint32_t value) { Write(kRt, offset, value); }

  uint32_t RtsOff() { return 0; }  // the channel's runtime space starts at RTSOFF

  // Polls `done` on the platform clock for up to `ms` logical ms.
  template <typename F>
  bool Within(uint32_t ms, F done) {
    const uint64_t end = kx::platform::MonotonicMs() + ms;
    while (!done()) {
      if (kx::platform::MonotonicMs() > end) return false;
      kx::platform::SleepUs(50);
    }
    return true;
  }

  bool Reset() {
    Write(kOp, kUsbCmd, kHcrst);
    return Within(kPatience, [&] { return (Op(kUsbSts) & kCnr) == 0 && (Op(kUsbCmd) & kHcrst) == 0; });
  }
  bool LightReset() {
    Write(kOp, kUsbCmd, kLhcrst | (Op(kUsbCmd) & kRun));
    return Within(kPatience, [&] { return (Op(kUsbCmd) & kLhcrst) == 0; });
  }
  bool Start(uint32_t extra = kInte) {
    Write(kOp, kUsbCmd, kRun | extra);
    return Within(kPatience, [&] { return (Op(kUsbSts) & kHch) == 0; });
  }
  bool Stop() {
    Write(kOp, kUsbCmd, Op(kUsbCmd) & ~kRun);
    return Within(kPatience, [&] { return (Op(kUsbSts) & kHch) != 0; });
  }

  DmaBuffer Allocate(uint32_t length, uint32_t alignment = 64) {
    DmaBuffer b;
    void* address = nullptr;
    b.length = length;
    EXPECT_TRUE(channel_->AllocateBuffer(length, alignment, b.handle, address, b.bus));
    buffers_.push_back(b);
    return b;
  }
  void Free(DmaBuffer& b) {
    EXPECT_TRUE(channel_->FreeBuffer(b.handle));
    std::erase_if(buffers_, [&](const DmaBuffer& x) { return x.handle == b.handle; });
  }
  Trb ReadTrb(const DmaBuffer& b, uint32_t index) {
    Trb t{};
    EXPECT_TRUE(channel_->ReadBuffer(b.handle, index * 16, 16, t.data()));
    return t;
  }
  void WriteTrb(const DmaBuffer& b, uint32_t index, Trb t) {
    EXPECT_TRUE(channel_->WriteBuffer(b.handle, index * 16, 16, t.data()));
  }

  // --- Event ring of interrupter n: segments of the given sizes ---
  struct EventRing {
    uint32_t interrupter = 0;
    DmaBuffer table;
    std::vector<DmaBuffer> segments;
    uint32_t segment = 0;
    uint32_t index = 0;
    bool cycle = true;
    std::vector<Trb> passed;  // events a typed wait went past, in the order seen
  };
  EventRing SetUpEventRing(uint32_t n, std::vector<uint32_t> sizes) {
    EventRing r;
    r.interrupter = n;
    r.table = Allocate(static_cast<uint32_t>(16 * std::max<size_t>(4, sizes.size())));
    for (size_t i = 0; i < sizes.size(); ++i) AddSegment(r, sizes[i], static_cast<uint32_t>(i));
    SetRt(Erstsz(n), static_cast<uint32_t>(sizes.size()));
    Write64(kRt, Erdp(n), r.segments[0].bus | 0x8);  // EHB written 1: clear whatever a reset left
    Write64(kRt, Erstba(n), r.table.bus);
    return r;
  }
  void AddSegment(EventRing& r, uint32_t trbs, uint32_t entry) {
    DmaBuffer seg = Allocate(trbs * 16);
    uint32_t e[4] = {static_cast<uint32_t>(seg.bus), static_cast<uint32_t>(seg.bus >> 32), trbs, 0};
    EXPECT_TRUE(channel_->WriteBuffer(r.table.handle, entry * 16, 16, e));
    if (entry < r.segments.size()) r.segments[entry] = seg;
    else r.segments.push_back(seg);
  }
  // The next event, or nothing within `ms`.
  std::optional<Trb> NextEvent(EventRing& r, uint32_t ms = kPatience) {
    Trb t{};
    const bool seen = Within(ms, [&] {
      t = ReadTrb(r.segments[r.segment], r.index);
      return (t[3] & 1u) == (r.cycle ? 1u : 0u);
    });
    if (!seen) return std::nullopt;
    if (++r.index == r.segments[r.segment].length / 16) {
      r.index = 0;
      if (++r.segment == r.segments.size()) {
        r.segment = 0;
        r.cycle = !r.cycle;
      }
    }
    return t;
  }
  // The next event of a TRB type (for which `match` holds); the others go to `passed`.
  template <std::predicate<const Trb&> Match>
  std::optional<Trb> NextEventOf(EventRing& r, uint32_t type, Match match, uint32_t ms = kPatience) {
    const uint64_t end = kx::platform::MonotonicMs() + ms;
    for (;;) {
      const uint64_t now = kx::platform::MonotonicMs();
      auto e = NextEvent(r, now >= end ? 0 : static_cast<uint32_t>(end - now));
      if (!e) return std::nullopt;
      Acknowledge(r);  // read: the controller may reuse the slot
      if (TrbType(*e) == type && match(*e)) return e;
      r.passed.push_back(*e);
    }
  }
  std::optional<Trb> NextEventOf(EventRing& r, uint32_t type, uint32_t ms = kPatience) {
    return NextEventOf(r, type, [](const Trb&) { return true; }, ms);
  }
  uint64_t DequeueBus(const EventRing& r) const { return r.segments[r.segment].bus + 16ull * r.index; }
  // Hands the events read so far back (ERDP, EHB written 1 to clear it).
  void Acknowledge(const EventRing& r) { Write64(kRt, Erdp(r.interrupter), DequeueBus(r) | 0x8); }

  // --- Command ring: `trbs` slots, the last a Link TRB back to the start (TC) ---
  struct CommandRing {
    DmaBuffer ring;
    uint32_t trbs = 0;
    uint32_t index = 0;
    bool cycle = true;
  };
  CommandRing SetUpCommandRing(uint32_t trbs) {
    CommandRing c;
    c.trbs = trbs;
    c.ring = Allocate(trbs * 16);
    Write64(kOp, kCrcr, c.ring.bus | 1);
    return c;
  }
  // Places a command; returns its bus address. Crosses the Link TRB.
  uint64_t Place(CommandRing& c, Trb trb) {
    trb[3] = (trb[3] & ~1u) | (c.cycle ? 1u : 0u);
    const uint64_t at = c.ring.bus + 16ull * c.index;
    WriteTrb(c.ring, c.index, trb);
    if (++c.index == c.trbs - 1) {
      WriteTrb(c.ring, c.index, {static_cast<uint32_t>(c.ring.bus), static_cast<uint32_t>(c.ring.bus >> 32), 0,
                                 (6u << 10) | 2u | (c.cycle ? 1u : 0u)});
      c.index = 0;
      c.cycle = !c.cycle;
    }
    return at;
  }
  uint64_t NoOp(CommandRing& c) { return Place(c, {0, 0, 0, 23u << 10}); }
  void Ring() { Write(kDb, 0, 0); }
  // Places a command, rings and waits for its completion on `events`
  // (other events are passed over); nothing when none comes.
  std::optional<Trb> Command(CommandRing& c, EventRing& events, Trb trb, uint32_t ms = kPatience) {
    const uint64_t at = Place(c, trb);
    Ring();
    return NextEventOf(events, 33, [&](const Trb& e) { return Pointer(e) == at; }, ms);
  }

  // --- Device slots: the DCBAA with its scratchpad buffers ---
  uint32_t ContextSize() { return (Read(kCap, 0x10) & 4u) ? 64u : 32u; }
  struct Slots {
    DmaBuffer dcbaa;
    DmaBuffer scratchpadArray;
  };
  // MaxSlotsEn, the DCBAA and, when the controller asks for them, its
  // scratchpad pages (entry 0); the controller must be halted.
  Slots ConfigureSlots(uint32_t maxSlotsEn) {
    Slots s;
    s.dcbaa = Allocate(8 * (maxSlotsEn + 1));
    const uint32_t hcs2 = Read(kCap, 0x08);
    const uint32_t scratchpads = ((hcs2 >> 21) & 0x1F) << 5 | (hcs2 >> 27);
    if (scratchpads) {
      s.scratchpadArray = Allocate(8 * scratchpads);
      for (uint32_t i = 0; i < scratchpads; ++i) {
        uint64_t page = Allocate(4096, 4096).bus;
        EXPECT_TRUE(channel_->WriteBuffer(s.scratchpadArray.handle, 8 * i, 8, &page));
      }
      EXPECT_TRUE(channel_->WriteBuffer(s.dcbaa.handle, 0, 8, &s.scratchpadArray.bus));
    }
    Write(kOp, kConfig, maxSlotsEn);
    Write64(kOp, kDcbaap, s.dcbaa.bus);
    return s;
  }

  using Context = std::array<uint32_t, 8>;
  Context ReadContext(const DmaBuffer& b, uint32_t index) {
    Context c{};
    EXPECT_TRUE(channel_->ReadBuffer(b.handle, index * ContextSize(), 32, c.data()));
    return c;
  }
  void WriteContext(const DmaBuffer& b, uint32_t index, const Context& c) {
    EXPECT_TRUE(channel_->WriteBuffer(b.handle, index * ContextSize(), 32, const_cast<uint32_t*>(c.data())));
  }

  // A device slot as the tests build it: the Input Context (control context,
  // Slot Context, EP0), the output Device Context in the DCBAA, and EP0's
  // transfer ring.
  struct Device {
    uint32_t slot = 0;
    DmaBuffer input;
    DmaBuffer output;
    CommandRing ep0;  // a transfer ring is placed on like the command ring
  };
  struct SlotFields {
    uint8_t rootPort = 1;
    uint8_t speed = 3;
    uint32_t route = 0;
    uint8_t ttSlot = 0;
    uint8_t ttPort = 0;
    uint16_t interrupter = 0;
    uint16_t maxPacket0 = 64;
  };
  CommandRing TransferRing(uint32_t trbs = 32) {
    CommandRing r;
    r.trbs = trbs;
    r.ring = Allocate(trbs * 16);
    return r;
  }
  // Fills the input context for Address Device (A0, A1) and enters the
  // output context in DCBAA entry `slot`.
  Device PrepareDevice(const Slots& slots, uint32_t slot, const SlotFields& f) {
    Device d;
    d.slot = slot;
    d.input = Allocate(33 * ContextSize());
    d.output = Allocate(32 * ContextSize());
    d.ep0 = TransferRing();
    EXPECT_TRUE(channel_->WriteBuffer(slots.dcbaa.handle, 8 * slot, 8, &d.output.bus));
    WriteContext(d.input, 0, {0, 3, 0, 0, 0, 0, 0, 0});
    WriteContext(d.input, 1,
                 {f.route | uint32_t{f.speed} << 20 | 1u << 27, uint32_t{f.rootPort} << 16,
                  f.ttSlot | uint32_t{f.ttPort} << 8 | uint32_t{f.interrupter} << 22, 0, 0, 0, 0, 0});
    WriteContext(d.input, 2,
                 {0, 3u << 1 | 4u << 3 | uint32_t{f.maxPacket0} << 16, static_cast<uint32_t>(d.ep0.ring.bus) | 1u,
                  static_cast<uint32_t>(d.ep0.ring.bus >> 32), 8, 0, 0, 0});
    return d;
  }
  // Address Device takes EP0's TR Dequeue Pointer from the input context
  // each time: a second one (BSR 0 after BSR 1) needs the ring's position now.
  void SyncEp0Dequeue(Device& d) {
    auto ep0 = ReadContext(d.input, 2);
    const uint64_t at = d.ep0.ring.bus + 16ull * d.ep0.index;
    ep0[2] = static_cast<uint32_t>(at) | (d.ep0.cycle ? 1u : 0u);
    ep0[3] = static_cast<uint32_t>(at >> 32);
    WriteContext(d.input, 2, ep0);
  }
  static Trb AddressDeviceTrb(const Device& d, bool bsr) {
    return {static_cast<uint32_t>(d.input.bus), static_cast<uint32_t>(d.input.bus >> 32), 0,
            11u << 10 | (bsr ? 1u << 9 : 0u) | d.slot << 24};
  }
  void RingEndpoint(uint32_t slot, uint32_t dci, uint32_t stream = 0) { Write(kDb, 4 * slot, stream << 16 | dci); }

  // A control transfer on EP0 as the controller tests place it: Setup Stage,
  // Data Stage and Status Stage, the last two each followed by an Event Data
  // TRB naming the stage's TRB. The events are those two Event Data events.
  struct ControlResult {
    std::optional<Trb> data;    // none without a data stage
    std::optional<Trb> status;
    uint64_t dataTrb = 0, statusTrb = 0;
    std::vector<uint8_t> bytes;  // IN: the buffer after the transfer
  };
  ControlResult Control(Device& d, EventRing& events, std::array<uint8_t, 8> setup, std::vector<uint8_t> out = {},
                        uint32_t dataFlags = 0, uint32_t ms = kPatience) {
    ControlResult r;
    const bool in = setup[0] & 0x80;
    const uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    uint32_t words[2];
    std::memcpy(words, setup.data(), 8);
    Place(d.ep0, {words[0], words[1], 8, 2u << 10 | 1u << 6});
    DmaBuffer buffer;
    if (length) {
      buffer = Allocate(length, 1);
      if (!in) {
        EXPECT_TRUE(channel_->WriteBuffer(buffer.handle, 0, static_cast<uint32_t>(out.size()), out.data()));
      }
      r.dataTrb = Place(d.ep0, {static_cast<uint32_t>(buffer.bus), static_cast<uint32_t>(buffer.bus >> 32),
                                length | std::min<uint32_t>(length / 1024, 31) << 17,
                                3u << 10 | 1u << 4 | 1u << 1 | (in ? 1u << 16 : 0u) | dataFlags});
      Place(d.ep0, {static_cast<uint32_t>(r.dataTrb), static_cast<uint32_t>(r.dataTrb >> 32), 0, 7u << 10 | 1u << 5});
    }
    r.statusTrb = Place(d.ep0, {0, 0, 0, 4u << 10 | 1u << 4 | 1u << 1 | (length && in ? 0u : 1u << 16)});
    Place(d.ep0, {static_cast<uint32_t>(r.statusTrb), static_cast<uint32_t>(r.statusTrb >> 32), 0, 7u << 10 | 1u << 5});
    RingEndpoint(d.slot, 1);
    const auto named = [](uint64_t at) { return [at](const Trb& e) { return (e[3] & 4u) && Pointer(e) == at; }; };
    if (length) r.data = NextEventOf(events, 32, named(r.dataTrb), ms);
    r.status = NextEventOf(events, 32, named(r.statusTrb), ms);
    if (length && in) {
      r.bytes.resize(length);
      EXPECT_TRUE(channel_->ReadBuffer(buffer.handle, 0, length, r.bytes.data()));
    }
    return r;
  }

  // A ready-to-run controller: reset, one event ring, a command ring, interrupter 0 enabled.
  struct Ready {
    EventRing events;
    CommandRing commands;
  };
  Ready SetUpAndStart(std::vector<uint32_t> segments = {16}, uint32_t commandTrbs = 16) {
    Ready r;
    EXPECT_TRUE(Reset());
    r.events = SetUpEventRing(0, segments);
    r.commands = SetUpCommandRing(commandTrbs);
    SetRt(Imod(0), 0);
    SetRt(Iman(0), 2);
    EXPECT_TRUE(Start());
    return r;
  }

 private:
  std::unique_ptr<Bench> bench_;
  std::unique_ptr<CDriverHandles> handles_;
  std::unique_ptr<CXHCIDevIOCTL> channel_;
  std::vector<DmaBuffer> buffers_;
};

// A model rule as a table row: it holds on the good profile, and each of
// its faults (a profile change) makes it fail.
using ProfileFault = std::function<void(XhciProfile&)>;
inline ProfileFault Knob(bool XhciFaults::*knob) {
  return [knob](XhciProfile& p) { p.faults.*knob = true; };
}

template <class Rig>
struct ProfileRuleRow {
  const char* name;
  std::function<bool(Rig&)> holds;
  std::vector<ProfileFault> faults;  // each flips the row
};

template <class Rig>
void ExpectRuleHoldsUntilItsFaults(const ProfileRuleRow<Rig>& row) {
  {
    Rig r{XhciProfile{}};
    EXPECT_TRUE(row.holds(r)) << "the good profile";
    EXPECT_TRUE(r.d.Controller().DmaFaults().empty());
  }
  for (size_t i = 0; i < row.faults.size(); ++i) {
    XhciProfile faulty;
    row.faults[i](faulty);
    Rig r{faulty};
    EXPECT_FALSE(row.holds(r)) << "fault " << i;
  }
}

}  // namespace rigsim::testing
