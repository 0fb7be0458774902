// The xHCI register model through the driver channel only: register rows
// (defaults after HCRST and LHCRST, read-only, write-1-to-clear, read-as-0)
// each flipped by its fault knob, the command ring with stop and abort, event
// rings across segments and wraps, the full ring, MFINDEX, the interrupt gates
// and vectors, and DMA faults.
#include "xhci_driver.h"

#include <platform/settings_store.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

namespace rigsim::testing {
namespace {

// Every case runs on virtual time, so each logical wait is exact whatever the
// load: a short wait for what must not happen cannot end early, and a row's
// steps cannot drift apart in MFINDEX time. The test's own thread registers,
// so time stands still while it works between two waits (an unregistered
// thread never holds time back: the model's timers would fire meanwhile).
class XhciModel : public ::testing::Test {
 protected:
  // Virtual time has to be on before the thread registers, and TearDown undoes the two in the
  // opposite order, so the thread is not left registered across the switch back to real time.
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("xhci model test");
  }
  void TearDown() override {
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

 private:
  // Held for the whole test body. Assigning an empty registration in TearDown ends it before the
  // fixture itself is destroyed.
  kx::platform::ThreadRegistration self_;
};

// ---------------------------------------------------------------- register rows

struct RegisterRow {
  // Also becomes the test's name suffix, so it must be unique in kRows and use only letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  // Null when no knob is tied to the row. Such a row is checked on the good profile and against
  // the other rows' knobs, but has no faulty run of its own.
  std::function<void(XhciProfile&)> fault;  // the knob (or faulty value) that must flip this row
  // Gets a freshly built driver each time, so the predicate must bring the controller to the state
  // it needs and may leave it in any state.
  std::function<bool(XhciDriver&)> holds;  // true when the controller behaves
};

// USBSTS is compared for equality, not masked: after HCRST the halted bit must be the one bit set,
// so a leftover EINT, CNR or HCE fails the row too.
bool ResetDefaults(XhciDriver& d) {
  if (!d.Reset()) return false;
  return d.Op(kUsbCmd) == 0 && d.Op(kUsbSts) == kHch && d.Op(kDnCtrl) == 0 && d.Read64(kOp, kCrcr) == 0 &&
         d.Read64(kOp, kDcbaap) == 0 && d.Op(kConfig) == 0;
}

// Interrupter 1 is first given non-default values, because a reset that left the registers alone
// would otherwise pass unnoticed. The expected IMOD of 0x0FA0 is 4000 steps of 250 ns, or 1 ms.
// EHB (bit 3) is masked out of ERDP since a separate row covers it.
bool InterrupterDefaults(XhciDriver& d) {
  d.SetRt(Imod(1), 7);
  d.SetRt(Iman(1), 2);
  d.SetRt(Erstsz(1), 3);
  if (!d.Reset()) return false;
  for (uint32_t n = 0; n < 8; ++n)
    if (d.Read(kRt, Iman(n)) != 0 || d.Read(kRt, Imod(n)) != 0x0FA0 || d.Read(kRt, Erstsz(n)) != 0 ||
        d.Read64(kRt, Erstba(n)) != 0 || (d.Read64(kRt, Erdp(n)) & ~0x8ull) != 0)
      return false;
  return true;
}

// DNCTRL gets a non-zero value first so that its return to 0 proves the light reset reached the
// operational registers, and the controller is running so that Run has something to lose.
bool LightResetStops(XhciDriver& d) {
  if (!d.Reset() || !d.Start()) return false;
  d.Write(kOp, kDnCtrl, 0x2);
  if (!d.LightReset()) return false;
  return (d.Op(kUsbCmd) & kRun) == 0 && d.Op(kDnCtrl) == 0;
}

// PAGESIZE 1 means 4 KB pages (bit n stands for 2^(n+12) bytes). If the write were taken, other
// bits would read back as well.
bool PageSizeReadOnly(XhciDriver& d) {
  d.Write(kOp, kPageSize, 0xFFFF);
  return d.Op(kPageSize) == 1;
}

// A write that took effect would read back 0x1234, which is above the bound. The bound is 0x1000
// rather than 0 so that a counter running while halted, another row's fault, still passes here for
// up to 4096 microframes, or 512 ms.
bool MfindexReadOnly(XhciDriver& d) {
  if (!d.Reset()) return false;
  d.Write(kRt, 0, 0x1234);
  return d.Read(kRt, 0) < 0x1000;  // 0 after the reset, whatever the write
}

bool MfindexFrozenWhileHalted(XhciDriver& d) {
  if (!d.Reset() || !d.Start() || !d.Stop()) return false;
  const uint32_t before = d.Read(kRt, 0);
  // 20 ms is 160 microframes, so a counter that kept running would read differently, and far too
  // short a time for it to wrap back to the same value.
  kx::platform::SleepMs(20);
  return d.Read(kRt, 0) == before;
}

// CSS must read 0 even straight after being written, while SSS (USBSTS bit 8) shows the save in
// progress. Both are read before any virtual time passes, so the save cannot have finished yet,
// and SSS is then given time to drop.
bool SaveStateReadsZero(XhciDriver& d) {
  if (!d.Reset()) return false;
  d.Write(kOp, kUsbCmd, kCss);
  const bool css = d.Op(kUsbCmd) & kCss;
  const bool sssSeen = d.Op(kUsbSts) & (1u << 8);
  const bool sssCleared = d.Within(kPatience, [&] { return (d.Op(kUsbSts) & (1u << 8)) == 0; });
  return !css && sssSeen && sssCleared;
}

bool CrcrPointerReadsZero(XhciDriver& d) {
  if (!d.Reset()) return false;
  DmaBuffer ring = d.Allocate(256);
  // Bit 0 is RCS, so both a pointer and a cycle state are written. The read back ignores bit 3
  // (CRR), which has rows of its own, and requires all the rest to be 0.
  d.Write64(kOp, kCrcr, ring.bus | 1);
  return (d.Read64(kOp, kCrcr) & ~0x8ull) == 0;
}

bool CrrIgnoresWrites(XhciDriver& d) {
  if (!d.Reset()) return false;
  // Bit 3 is CRR. No doorbell has been rung, so a 1 read back could come only from this write.
  d.Write(kOp, kCrcr, 8);
  return (d.Op(kCrcr) & 8) == 0;
}

// A running ring with nothing to do reads CRR 1 and CS/CA 0 (`bit`).
bool RunningCrcrBitReadsZero(XhciDriver& d, uint32_t bit) {
  d.SetUpAndStart();
  d.Ring();
  // Waiting for CRR first makes sure the ring is really running. Without it the row might look at
  // a stopped ring and prove nothing about CS (bit 1) or CA (bit 2) in the running state.
  if (!d.Within(kPatience, [&] { return (d.Op(kCrcr) & 8) != 0; })) return false;
  return (d.Op(kCrcr) & bit) == 0;
}

// Zeros written to CS and CA while running do nothing.
bool ZerosToStopBitsIgnored(XhciDriver& d) {
  auto ready = d.SetUpAndStart();
  d.Ring();
  if (!d.Within(kPatience, [&] { return (d.Op(kCrcr) & 8) != 0; })) return false;
  d.Write(kOp, kCrcr, 0);
  // A stop would show in two ways: a Command Ring Stopped event and CRR dropping to 0. Both are
  // checked, the event by 20 ms of silence.
  return !d.NextEvent(ready.events, 20) && (d.Op(kCrcr) & 8) != 0;
}

bool StatusReadOnlyBits(XhciDriver& d) {
  if (!d.Reset()) return false;
  // All ones clears the write-1-to-clear bits and tries to set the read-only ones, so just HCH,
  // which holds because the controller is halted, may remain.
  d.Write(kOp, kUsbSts, 0xFFFFFFFF);
  return d.Op(kUsbSts) == kHch;
}

// EINT set by an interrupt, kept by a 0 write, cleared by a 1 write.
bool EintWriteOneToClear(XhciDriver& d) {
  auto ready = d.SetUpAndStart();
  d.NoOp(ready.commands);
  d.Ring();
  if (!d.NextEvent(ready.events)) return false;
  // The event can be in memory before the interrupt shows in USBSTS, so EINT is polled for. The
  // two writes below would mean nothing on a bit that was not yet set.
  if (!d.Within(kPatience, [&] { return (d.Op(kUsbSts) & kEint) != 0; })) return false;
  // Zero also clears Run-independent status bits on a faulty model, so the state is sampled into
  // `kept` before the write of 1 makes the bit drop for the right reason.
  d.Write(kOp, kUsbSts, 0);
  const bool kept = d.Op(kUsbSts) & kEint;
  d.Write(kOp, kUsbSts, kEint);
  return kept && (d.Op(kUsbSts) & kEint) == 0;
}

bool EhbWriteOneToClear(XhciDriver& d) {
  auto ready = d.SetUpAndStart();
  d.NoOp(ready.commands);
  d.Ring();
  if (!d.NextEvent(ready.events)) return false;
  // EHB (bit 3 of ERDP) is set along with the interrupt. Seeing it at 1 first keeps the final
  // check from passing on a flag that was never set.
  if (!d.Within(kPatience, [&] { return (d.Read(kRt, Erdp(0)) & 8) != 0; })) return false;
  d.Acknowledge(ready.events);
  return (d.Read(kRt, Erdp(0)) & 8) == 0;
}

bool ErdpEhbClearAfterReset(XhciDriver& d) {
  if (!d.Reset()) return false;
  return (d.Read(kRt, Erdp(0)) & 8) == 0;
}

bool ErdpPointerClearedByReset(XhciDriver& d) {
  // The value has its low four bits clear because ERDP keeps the segment index and EHB there; the
  // pointer starts at bit 4.
  d.SetRt(Erdp(2), 0x1230);
  if (!d.Reset()) return false;
  return (d.Read64(kRt, Erdp(2)) & ~0x8ull) == 0;  // EHB is another row's
}

// ---- timing windows (logical ms, as the controller tests wait)

bool HcrstWithin200Ms(XhciDriver& d) {
  // The reset bit is written directly rather than through Reset(), so that the limit is this row's
  // 200 ms. The knob's 250 ms misses that limit, yet Reset() in the other rows must still succeed
  // with it.
  d.Write(kOp, kUsbCmd, kHcrst);
  return d.Within(200, [&] { return (d.Op(kUsbSts) & kCnr) == 0 && (d.Op(kUsbCmd) & kHcrst) == 0; });
}

bool LhcrstWithin100Ms(XhciDriver& d) {
  if (!d.Reset()) return false;
  d.Write(kOp, kUsbCmd, kLhcrst);
  return d.Within(100, [&] { return (d.Op(kUsbCmd) & kLhcrst) == 0; });
}

// Both directions are timed, since the controller may take time to leave the halted state as well
// as to enter it. The knob's 150 ms latency already fails the first wait.
bool HaltFollowsRunStopWithin100Ms(XhciDriver& d) {
  if (!d.Reset()) return false;
  d.Write(kOp, kUsbCmd, kRun);
  if (!d.Within(100, [&] { return (d.Op(kUsbSts) & kHch) == 0; })) return false;
  d.Write(kOp, kUsbCmd, 0);
  return d.Within(100, [&] { return (d.Op(kUsbSts) & kHch) != 0; });
}

bool SaveStateWithin100Ms(XhciDriver& d) {
  if (!d.Reset()) return false;
  d.Write(kOp, kUsbCmd, kCss);
  // Bit 8 is SSS, which stays 1 while the save runs. The knob stretches the save to 150 ms, past
  // this limit.
  return d.Within(100, [&] { return (d.Op(kUsbSts) & (1u << 8)) == 0; });
}

// 8000 microframes a second, within the 7840..8160 a 1000 ms sleep allows.
bool MfindexRate(XhciDriver& d) {
  if (!d.Reset() || !d.Start()) return false;
  const uint32_t a = d.Read(kRt, 0);
  kx::platform::SleepMs(1000);
  // MFINDEX has 14 bits and wraps every 16384 microframes (2.048 s), so the mask makes the
  // difference right across one wrap: from 16000 to 7616 gives 8000. The knob's 128205 ns per
  // microframe gives about 7800 steps, just under the lower limit.
  const uint32_t steps = (d.Read(kRt, 0) - a) & 0x3FFF;
  return steps >= 7840 && steps <= 8160;
}

// ---- command completions

// Runs the commands in batches (a doorbell each) and returns, per batch, the
// TRBs placed and the pointers the completions named, in the order they came.
struct Batch {
  // Bus addresses of the commands, in the order they were put on the ring.
  std::vector<uint64_t> placed;
  std::vector<uint64_t> named;
  // The low 24 bits of each completion's third dword; the top byte holds the completion code and
  // is left out.
  std::vector<uint32_t> parameters;
};
// Returns nothing if a completion does not come. A batch must fit the command ring, whose last TRB
// is the Link: with ringTrbs of 4 that is at most three commands.
std::optional<std::vector<Batch>> RunBatches(XhciDriver& d, uint32_t ringTrbs, std::vector<int> sizes) {
  auto ready = d.SetUpAndStart({16}, ringTrbs);
  std::vector<Batch> batches;
  for (int size : sizes) {
    Batch b;
    for (int i = 0; i < size; ++i) b.placed.push_back(d.NoOp(ready.commands));
    d.Ring();
    for (int i = 0; i < size; ++i) {
      auto e = d.NextEvent(ready.events);
      if (!e) return std::nullopt;
      b.named.push_back(Pointer(*e));
      b.parameters.push_back((*e)[2] & 0xFFFFFF);
    }
    // Acknowledging after each batch frees the event slots, so a long run of batches does not fill
    // the 16-slot event ring.
    d.Acknowledge(ready.events);
    batches.push_back(std::move(b));
  }
  return batches;
}

// Across the Link TRB of a 4-TRB ring each completion names its command's TRB.
bool CompletionsNameTheirCommands(XhciDriver& d) {
  // The first batch fills TRBs 0 to 2 ahead of the Link, the second takes 0 and 1, and the third
  // takes 2, passes the Link and goes on at 0 and 1. The Link is thus crossed both between batches
  // and inside one.
  auto batches = RunBatches(d, 4, {3, 2, 3});
  if (!batches) return false;
  for (Batch& b : *batches) {
    // Both lists are sorted because order is the concern of CompletionsInOrder; otherwise the
    // out-of-order knob would flip this row as well.
    std::sort(b.placed.begin(), b.placed.end());
    std::sort(b.named.begin(), b.named.end());
    if (b.placed != b.named) return false;
  }
  return true;
}

bool CompletionsInOrder(XhciDriver& d) {
  // Five commands in a 16-TRB ring do not reach the Link TRB, so a fault in how completions are
  // named at the Link cannot disturb this row.
  auto batches = RunBatches(d, 16, {5});
  return batches && batches->at(0).named == batches->at(0).placed;
}

bool CompletionParameterZero(XhciDriver& d) {
  auto batches = RunBatches(d, 16, {3});
  return batches && std::count(batches->at(0).parameters.begin(), batches->at(0).parameters.end(), 0u) == 3;
}

bool NoWrapEventWithoutEwe(XhciDriver& d) {
  auto ready = d.SetUpAndStart();
  // MFINDEX wraps every 16384 x 125 us = 2048 ms, so 2100 ms of silence is sure to include a wrap.
  return !d.NextEvent(ready.events, 2100);
}

// ---- interrupt gates: an event with one gate shut signals nothing.
bool GateHolds(XhciDriver& d, bool ie, bool inte) {
  auto ready = d.SetUpAndStart();
  d.SetRt(Iman(0), ie ? 2 : 0);
  d.Write(kOp, kUsbCmd, inte ? (kRun | kInte) : kRun);
  kx::platform::Event done(kx::platform::ResetMode::Manual);
  CDevIOCTL::Overlapped ov(&done);
  CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM result;
  d.Channel().RequestWaitForInterrupt(result, ov);
  d.NoOp(ready.commands);
  d.Ring();
  const bool event = d.NextEvent(ready.events).has_value();
  const bool signalled = done.Wait(50);
  // The pending request still refers to `result`, `ov` and `done` on this stack, so it is
  // cancelled and waited for before they go out of scope.
  d.Channel().CancelIo(nullptr);
  done.Wait(kPatience);
  return event && !signalled;
}

// ---- command ring control

// A pointer written while the ring runs is ignored: the next command runs
// where the ring stands.
bool CrcrPointerIgnoredWhileRunning(XhciDriver& d) {
  auto ready = d.SetUpAndStart();
  d.Ring();
  if (!d.Within(kPatience, [&] { return (d.Op(kCrcr) & 8) != 0; })) return false;
  DmaBuffer elsewhere = d.Allocate(256);
  // A complete No Op command (TRB type 23) with its cycle bit set to 1, so a controller that
  // wrongly took the pointer would run it and name this buffer in the completion.
  d.WriteTrb(elsewhere, 0, {0, 0, 0, (23u << 10) | 1u});
  d.Write64(kOp, kCrcr, elsewhere.bus | 1);
  const uint64_t at = d.NoOp(ready.commands);
  d.Ring();
  auto e = d.NextEvent(ready.events);
  return e && Pointer(*e) == at;
}

bool StopEventNamesTheNextTrb(XhciDriver& d) {
  auto ready = d.SetUpAndStart();
  const uint64_t at = d.NoOp(ready.commands);
  d.Ring();
  // Takes the No Op's own completion off the event ring, so that the next event read is the one
  // caused by the stop.
  if (!d.NextEvent(ready.events)) return false;
  d.Write(kOp, kCrcr, 2);
  auto stopped = d.NextEvent(ready.events);
  // Code 24 is Command Ring Stopped. TRBs are 16 bytes long, so the TRB after the completed No Op
  // lies at `at + 16`.
  return stopped && Code(*stopped) == 24 && Pointer(*stopped) == at + 16;
}

// (CS alone: the write also latches its pointer bits, 0 here, as a stopped ring does.)
// RCS written while the ring runs is ignored: a No Op of the ring's cycle
// still runs after a write of RCS 0 with the ring's own position.
bool RcsIgnoredWhileRunning(XhciDriver& d) {
  auto ready = d.SetUpAndStart();
  d.Ring();
  if (!d.Within(kPatience, [&] { return (d.Op(kCrcr) & 8) != 0; })) return false;
  // Bit 0 is clear, so this writes RCS 0 with the address where the ring already stands; nothing
  // but the cycle state could change. If it were taken, the No Op below, with cycle bit 1, would
  // look as if it were not yet handed over and would not run.
  d.Write64(kOp, kCrcr, ready.commands.ring.bus);
  const uint64_t at = d.NoOp(ready.commands);
  d.Ring();
  // Searches for a command completion (type 33) naming this No Op. A faulty controller sends none,
  // so the 100 ms limit decides the failure.
  return d.NextEventOf(ready.events, 33, [&](const Trb& e) { return Pointer(e) == at; }, 100).has_value();
}

// A ring stopped once takes the Command Ring Pointer written then.
bool StoppedRingTakesPointer(XhciDriver& d) {
  auto ready = d.SetUpAndStart();
  d.NoOp(ready.commands);
  d.Ring();
  if (!d.NextEvent(ready.events)) return false;
  d.Write(kOp, kCrcr, 2);
  if (!d.NextEvent(ready.events)) return false;  // Command Ring Stopped
  DmaBuffer elsewhere = d.Allocate(256);
  d.WriteTrb(elsewhere, 0, {0, 0, 0, (23u << 10) | 1u});
  d.Write64(kOp, kCrcr, elsewhere.bus | 1);
  // The doorbell starts the ring again at the new address. The buffer's cycle bit 1 matches the
  // RCS 1 written with the pointer; a mismatch would leave the command unseen.
  d.Ring();
  auto e = d.NextEvent(ready.events);
  return e && Pointer(*e) == elsewhere.bus;
}

// MFINDEX Wrap Events complete with Success.
bool WrapEventSuccess(XhciDriver& d) {
  auto ready = d.SetUpAndStart();
  // EWE (bit 10) is added to the current value, because writing it alone would clear Run and stop
  // the controller, and MFINDEX with it.
  d.Write(kOp, kUsbCmd, d.Op(kUsbCmd) | (1u << 10));
  auto e = d.NextEvent(ready.events, 2100);
  // Type 39 is the MFINDEX Wrap Event and code 1 is Success.
  return e && TrbType(*e) == 39 && Code(*e) == 1;
}

// USBLEGCTLSTS bit 16 shows USBSTS.EINT, here set by a No Op's interrupt.
bool SmiOnEventInterruptMirrorsEint(XhciDriver& d) {
  auto ready = d.SetUpAndStart();
  // The upper half of HCCPARAMS1 gives the offset of the first extended capability in dwords,
  // hence the factor of 4. USBLEGCTLSTS is the dword after that capability's header.
  const uint32_t legacy = (d.Read(kCap, 0x10) >> 16) * 4;
  // The bit must start at 0; a bit stuck at 1 would otherwise satisfy the last check without
  // following EINT at all.
  if ((d.Read(kCap, legacy + 4) & (1u << 16)) != 0) return false;
  d.NoOp(ready.commands);
  d.Ring();
  if (!d.NextEvent(ready.events)) return false;
  if (!d.Within(kPatience, [&] { return (d.Op(kUsbSts) & kEint) != 0; })) return false;
  return (d.Read(kCap, legacy + 4) & (1u << 16)) != 0;
}

bool StopIgnoredWhileStopped(XhciDriver& d) {
  auto ready = d.SetUpAndStart();
  // The controller runs here but no doorbell was rung, so the command ring has not started. CS has
  // nothing to stop and must not produce a stopped event.
  d.Write(kOp, kCrcr, 2);
  return !d.NextEvent(ready.events, 20);
}

// ---- event rings

// Shrinking ERSTSZ while the producer is in the last segment: it finishes
// that segment before wrapping.
bool ShrunkSegmentFinishedFirst(XhciDriver& d) {
  // Ten events fill the 8 slots of segment 0 and leave the producer at slot 2 of segment 1. Six
  // slots remain there, which is just what the second round of commands uses.
  auto ready = d.SetUpAndStart({8, 8}, 32);
  for (int i = 0; i < 10; ++i) d.NoOp(ready.commands);
  d.Ring();
  for (int i = 0; i < 10; ++i)
    if (!d.NextEvent(ready.events)) return false;
  // Without this the second round would run into the unread slot 0, and its last event would be
  // the full event instead of a completion.
  d.Acknowledge(ready.events);
  d.SetRt(Erstsz(0), 1);
  for (int i = 0; i < 6; ++i) d.NoOp(ready.commands);
  d.Ring();
  for (int i = 0; i < 6; ++i)
    if (!d.NextEvent(ready.events)) return false;  // still segment 1
  return true;
}

// Eight slots, ten commands: seven completions, then the full event in the last slot.
struct FullRing {
  // Kept so that callers can go back to the event segment in memory after the ring has filled.
  XhciDriver::Ready ready;
  // The eight events as first read, in slot order; slots[7] is the last one before the unmoved
  // dequeue pointer.
  std::vector<Trb> slots;
};
std::optional<FullRing> FillRing(XhciDriver& d) {
  FullRing f{d.SetUpAndStart({8}, 16), {}};
  // Ten commands against seven completions leaves three waiting, so a controller that ignores the
  // full state still has something to write. Ten also fit a 16-TRB command ring without passing
  // its Link.
  for (int i = 0; i < 10; ++i) d.NoOp(f.ready.commands);
  d.Ring();
  // Nothing is acknowledged in this loop: ERDP stays at slot 0, which is what makes the ring fill.
  // If fewer than eight events come, the result is empty.
  for (int i = 0; i < 8; ++i) {
    auto e = d.NextEvent(f.ready.events);
    if (!e) return std::nullopt;
    f.slots.push_back(*e);
  }
  return f;
}

bool FullEventPosted(XhciDriver& d) {
  auto f = FillRing(d);
  // Type 37 is the Host Controller Event and code 21 is Event Ring Full Error.
  return f && TrbType(f->slots[7]) == 37 && Code(f->slots[7]) == 21;
}

// Once the full event is written nothing more is, until ERDP moves.
bool NothingWrittenWhileFull(XhciDriver& d) {
  auto f = FillRing(d);
  if (!f) return false;
  if (TrbType(f->slots[7]) != 37) return true;  // no full state to keep: another row's fault
  kx::platform::SleepMs(20);
  // Compares each slot in memory with the copy taken when it was first read. Events for the
  // waiting commands would overwrite slots from 0 on and show up as a difference.
  for (uint32_t i = 0; i < 8; ++i)
    if (d.ReadTrb(f->ready.events.segments[0], i) != f->slots[i]) return false;
  return true;
}

bool ExtendedPropertyBitmapReservedZero(XhciDriver& d) {
  auto ready = d.SetUpAndStart();
  // TRB type 24 is Get Extended Property. Place sets up a raw TRB, so the type field in bits 10 to
  // 15 is given by hand.
  d.Place(ready.commands, {0, 0, 0, 24u << 10});
  d.Ring();
  auto e = d.NextEvent(ready.events);
  // Bit 0 of the completion parameter may be set, but bits 1 to 11 must be 0. The knob's bitmap of
  // 0x3 leaves 0x2 under the mask and flips the row.
  return e && Code(*e) == 1 && ((*e)[2] & 0xFFE) == 0;
}

// Each knob must flip its own row and no other, which limits what may be added: a new predicate
// has to hold under all the knobs already listed, and a new knob must leave the listed predicates
// true. Timing knobs therefore sit a little past the one limit they break, and predicates mask out
// bits that belong to another row.
const RegisterRow kRows[] = {
    {"HcrstDefaults", nullptr, ResetDefaults},
    {"InterrupterDefaults", [](XhciProfile& p) { p.faults.imodiNotReset = true; }, InterrupterDefaults},
    {"ErdpEhbAfterReset", [](XhciProfile& p) { p.faults.ehbSetAfterReset = true; }, ErdpEhbClearAfterReset},
    {"LhcrstStops", [](XhciProfile& p) { p.faults.runLeftAfterLightReset = true; }, LightResetStops},
    {"ErdpPointerClearedByReset", [](XhciProfile& p) { p.faults.erdpKeptByReset = true; }, ErdpPointerClearedByReset},
    {"PageSizeReadOnly", [](XhciProfile& p) { p.faults.pagesizeWritable = true; }, PageSizeReadOnly},
    {"MfindexReadOnly", [](XhciProfile& p) { p.faults.mfindexWritable = true; }, MfindexReadOnly},
    {"MfindexFrozenWhileHalted", [](XhciProfile& p) { p.faults.mfindexRunsWhileHalted = true; }, MfindexFrozenWhileHalted},
    {"CssReadsZero", [](XhciProfile& p) { p.faults.cssReadsOne = true; }, SaveStateReadsZero},
    {"CrcrPointerReadsZero", [](XhciProfile& p) { p.faults.crcrReadsRcsAndPointer = true; }, CrcrPointerReadsZero},
    {"CrrReadOnly", [](XhciProfile& p) { p.faults.crrWritable = true; }, CrrIgnoresWrites},
    {"CsReadsZero", [](XhciProfile& p) { p.faults.csReadsOne = true; },
     [](XhciDriver& d) { return RunningCrcrBitReadsZero(d, 2); }},
    {"CaReadsZero", [](XhciProfile& p) { p.faults.caReadsOne = true; },
     [](XhciDriver& d) { return RunningCrcrBitReadsZero(d, 4); }},
    {"ZeroToCsIgnored", [](XhciProfile& p) { p.faults.stopOnZeroWrite = true; }, ZerosToStopBitsIgnored},
    {"StatusReadOnlyBits", nullptr, StatusReadOnlyBits},
    {"EintWriteOneToClear", [](XhciProfile& p) { p.faults.eintClearedByZero = true; }, EintWriteOneToClear},
    {"EhbWriteOneToClear", [](XhciProfile& p) { p.faults.ehbNotCleared = true; }, EhbWriteOneToClear},
    {"HcrstWithin200Ms", [](XhciProfile& p) { p.resetUs = 250000; }, HcrstWithin200Ms},
    {"LhcrstWithin100Ms", [](XhciProfile& p) { p.lightResetUs = 150000; }, LhcrstWithin100Ms},
    {"HaltFollowsRunStopWithin100Ms", [](XhciProfile& p) { p.haltLatencyUs = 150000; },
     HaltFollowsRunStopWithin100Ms},
    {"SaveStateWithin100Ms", [](XhciProfile& p) { p.saveRestoreUs = 150000; }, SaveStateWithin100Ms},
    {"MfindexRate", [](XhciProfile& p) { p.microframeNs = 128205; }, MfindexRate},
    {"CompletionsNameTheirCommands", [](XhciProfile& p) { p.faults.completionAtLinkTrb = true; },
     CompletionsNameTheirCommands},
    {"CompletionsInOrder", [](XhciProfile& p) { p.faults.outOfOrderCompletions = true; }, CompletionsInOrder},
    {"CompletionParameterZero", [](XhciProfile& p) { p.faults.nonZeroCompletionParameter = true; },
     CompletionParameterZero},
    {"NoWrapEventWithoutEwe", [](XhciProfile& p) { p.faults.wrapEventsWithoutEwe = true; }, NoWrapEventWithoutEwe},
    {"NoInterruptWithIeClear", [](XhciProfile& p) { p.faults.interruptIgnoresIe = true; },
     [](XhciDriver& d) { return GateHolds(d, false, true); }},
    {"NoInterruptWithInteClear", [](XhciProfile& p) { p.faults.interruptIgnoresInte = true; },
     [](XhciDriver& d) { return GateHolds(d, true, false); }},
    {"CrcrPointerIgnoredWhileRunning", [](XhciProfile& p) { p.faults.crcrTakesPointerWhileRunning = true; },
     CrcrPointerIgnoredWhileRunning},
    {"StopEventNamesTheNextTrb", [](XhciProfile& p) { p.faults.stopEventAtStoppedTrb = true; },
     StopEventNamesTheNextTrb},
    {"StopIgnoredWhileStopped", [](XhciProfile& p) { p.faults.stopTakenWhileStopped = true; },
     StopIgnoredWhileStopped},
    {"StoppedRingTakesPointer", [](XhciProfile& p) { p.faults.stoppedRingKeepsPointer = true; },
     StoppedRingTakesPointer},
    {"WrapEventSuccess", [](XhciProfile& p) { p.faults.wrapEventNotSuccess = true; }, WrapEventSuccess},
    {"SmiOnEventInterruptMirrorsEint", [](XhciProfile& p) { p.faults.smiEventNotMirrored = true; },
     SmiOnEventInterruptMirrorsEint},
    {"ShrunkSegmentFinishedFirst", [](XhciProfile& p) { p.faults.segmentDroppedOnShrink = true; },
     ShrunkSegmentFinishedFirst},
    {"FullEventPosted", [](XhciProfile& p) { p.faults.noRingFullEvent = true; }, FullEventPosted},
    {"NothingWrittenWhileFull", [](XhciProfile& p) { p.faults.processWhileFull = true; }, NothingWrittenWhileFull},
    {"ExtendedPropertyBitmapReservedZero", [](XhciProfile& p) { p.extendedPropertyBitmap = 0x3; },
     ExtendedPropertyBitmapReservedZero},
};

// The parameter is an index into kRows rather than the row itself, so that the test can tell by
// address which row owns the knob.
class RegisterRows : public XhciModel, public ::testing::WithParamInterface<size_t> {};

// Runs the row on a good controller, then sets its knob and runs the whole table. The cost grows
// with the square of the number of rows, which virtual time keeps bearable despite waits of
// seconds.
TEST_P(RegisterRows, HoldsOnTheGoodProfileAndOnlyItsKnobFlipsIt) {
  const RegisterRow& row = kRows[GetParam()];
  {
    XhciDriver good{XhciProfile{}};
    EXPECT_TRUE(row.holds(good)) << row.name << " on the good profile";
  }
  if (!row.fault) return;
  XhciProfile faulty;
  row.fault(faulty);
  for (const RegisterRow& other : kRows) {
    // A new controller for each row, because the predicates leave rings, registers and pending
    // events behind.
    XhciDriver d{faulty};
    // The expected value is false for the row that owns the knob and true for the rest. Both
    // references point into kRows, so comparing addresses identifies the row.
    EXPECT_EQ(other.holds(d), &other != &row) << "knob of " << row.name << ", row " << other.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RegisterRows, ::testing::Range<size_t>(0, std::size(kRows)),
                         [](const auto& info) { return std::string(kRows[info.param].name); });

// The bench counts each interrupter's signals: an event with both gates
// open signals, one with IMAN.IE clear does not.
TEST_F(XhciModel, EachInterruptersSignalsAreCounted) {
  for (const bool open : {false, true}) {
    XhciDriver d{XhciProfile{}};
    auto ready = d.SetUpAndStart();
    d.SetRt(Iman(0), open ? 2 : 0);
    // INTE is on in both passes, so IMAN.IE alone decides whether the event signals.
    d.Write(kOp, kUsbCmd, kRun | kInte);
    // The count is compared with this earlier value rather than with 0, so signals raised during
    // set-up do not matter.
    const uint64_t before = d.Controller().InterruptsSignalled().at(0);
    d.NoOp(ready.commands);
    d.Ring();
    ASSERT_TRUE(d.NextEvent(ready.events).has_value()) << open;
    const auto signalled = [&] { return d.Controller().InterruptsSignalled().at(0) > before; };
    if (open) {
      EXPECT_TRUE(d.Within(kPatience, signalled));
    } else {
      kx::platform::SleepMs(50);
      EXPECT_FALSE(signalled());
    }
  }
}

TEST_F(XhciModel, CapabilityRegistersFollowTheProfile) {
  XhciDriver d{XhciProfile{}};
  // The low byte is the capability length, 0x20, which is where the operational registers start;
  // the upper half is the version, 0x0120.
  EXPECT_EQ(d.Read(kCap, 0x00), 0x01200020u);
  EXPECT_EQ(d.Read(kCap, 0x04), 0x08000820u) << "MaxPorts 8, MaxIntrs 8, MaxSlots 32";
  // ERST Max sits in bits 4 to 7 and is an exponent, so 4 allows 16 segments. The scratchpad
  // count's low part sits in bits 27 to 31: 0x20000000 >> 27 is 4.
  EXPECT_EQ(d.Read(kCap, 0x08), 0x20000040u) << "ERST Max 4, 4 scratchpads";
  const uint32_t hcc1 = d.Read(kCap, 0x10);
  EXPECT_EQ(hcc1 & 0xE2Fu, 0xE21u) << "AC64, LHRC, SPC, SEC, CFC; CSZ and PPC 0";
  EXPECT_EQ(d.Read(kCap, 0x1C), 0x12Du);
  d.Write(kCap, 0x00, 0);
  EXPECT_EQ(d.Read(kCap, 0x00), 0x01200020u) << "read-only";
  DmaBuffer high = d.Allocate(64);
  EXPECT_GE(high.bus, 0x100000000ull) << "AC64: buffers above 4 GB";
}

TEST_F(XhciModel, OlderVersionWithout64BitAddressing) {
  XhciProfile old;
  old.hciVersion = 0x0096;
  old.ac64 = false;
  XhciDriver d96{old};
  EXPECT_EQ(d96.Read(kCap, 0x00) >> 16, 0x0096u);
  EXPECT_EQ(d96.Read(kCap, 0x10) & 1u, 0u);
  DmaBuffer low = d96.Allocate(64);
  EXPECT_LT(low.bus, 0x100000000ull) << "no 64-bit addressing: buffers below 4 GB";
}

// USB Legacy Support: first in the extended capability list; the SMI flags
// are set by ownership changes and configuration writes, cleared by 1s.
TEST_F(XhciModel, LegacySupportTracksOwnershipAndConfigurationWrites) {
  XhciDriver d{XhciProfile{}};
  const uint32_t legacy = (d.Read(kCap, 0x10) >> 16) * 4;
  // The header holds the ID in its low byte and the distance to the next capability, in dwords, in
  // the second. A distance of 2 is 8 bytes, which is why the next one is read at `legacy + 8`.
  const uint32_t sup = d.Read(kCap, legacy);
  EXPECT_EQ(sup & 0xFF, 1u) << "Capability ID 1";
  EXPECT_EQ((sup >> 8) & 0xFF, 2u) << "the next capability follows";
  EXPECT_EQ(d.Read(kCap, legacy + 8) & 0xFF, 2u) << "then Supported Protocol";
  EXPECT_NE(sup & (1u << 24), 0u) << "the stack set HC OS Owned";
  d.Write(kCap, legacy + 4, 0xE0000000u);  // clear whatever the hand-over flagged
  EXPECT_EQ(d.Read(kCap, legacy + 4) & 0xE0000000u, 0u);
  // Bit 16 is set and bit 24 is clear in this value, while the two low bytes try to overwrite the
  // ID and Next fields. The read back keeps 0x0201 there and shows bit 16 alone above it.
  d.Write(kCap, legacy, 0x0001FFFFu);  // ID and Next ignore writes; BIOS takes it, OS Owned drops
  EXPECT_EQ(d.Read(kCap, legacy), 0x00010201u);
  EXPECT_EQ(d.Read(kCap, legacy + 4) >> 29, 0x1u) << "OS Owned changed: bit 29";
  uint8_t command[2] = {0x06, 0x00};
  ASSERT_TRUE(d.Channel().ReadWriteConfigSpace(0x04, 2, command, 0));
  // Offset 0x10 is the first BAR; the bytes are little-endian, so this writes 0xFFFE0000. Together
  // with the Command register write above it should raise one flag each.
  uint8_t bar[4] = {0x00, 0x00, 0xFE, 0xFF};
  ASSERT_TRUE(d.Channel().ReadWriteConfigSpace(0x10, 4, bar, 0));
  // Bit 29 is still set from the ownership change, so all three flags read 1: they add up until
  // ones are written to them.
  EXPECT_EQ(d.Read(kCap, legacy + 4) >> 29, 0x7u) << "Command write bit 30, BAR write bit 31";
  d.Write(kCap, legacy + 4, 0x0000FFFFu);  // zeros leave the flags; enables take the value
  EXPECT_EQ(d.Read(kCap, legacy + 4), 0xE000FFFFu);
  // Writes 1 to bit 30 alone, so 0xE in the top digit becomes 0xA. The low half is plain storage
  // and takes the zeros written to it.
  d.Write(kCap, legacy + 4, 0x40000000u);
  EXPECT_EQ(d.Read(kCap, legacy + 4), 0xA0000000u) << "write 1 to clear, enables written 0";
  // Bit 16 shows USBSTS.EINT.
  auto ready = d.SetUpAndStart();
  d.NoOp(ready.commands);
  d.Ring();
  ASSERT_TRUE(d.NextEvent(ready.events));
  ASSERT_TRUE(d.Within(kPatience, [&] { return (d.Op(kUsbSts) & kEint) != 0; }));
  EXPECT_NE(d.Read(kCap, legacy + 4) & (1u << 16), 0u);
}

// ---------------------------------------------------------------- driver memory

TEST_F(XhciModel, DriverBuffersAreZeroedAlignedAndBounded) {
  XhciDriver d{XhciProfile{}};
  DmaBuffer b = d.Allocate(4096, 4096);
  EXPECT_EQ(b.bus % 4096, 0u);
  // Filled with 0xAA beforehand, so the zeros counted below must have come from the buffer and not
  // from the vector's own initial value.
  std::vector<uint8_t> bytes(4096, 0xAA);
  ASSERT_TRUE(d.Channel().ReadBuffer(b.handle, 0, 4096, bytes.data()));
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 4096);
  // Offset 4090 is inside the buffer but 4090 + 16 = 4106 is not: the range must be refused as a
  // whole, not just an offset beyond the end.
  EXPECT_FALSE(d.Channel().ReadBuffer(b.handle, 4090, 16, bytes.data())) << "past the end";
  EXPECT_FALSE(d.Channel().WriteBuffer(b.handle, 4097, 1, bytes.data()));
  void* address = nullptr;
  void* handle = nullptr;
  uint64_t bus = 0;
  EXPECT_FALSE(d.Channel().AllocateBuffer(64, 3, handle, address, bus)) << "alignment not a power of two";
  d.Free(b);
  EXPECT_FALSE(d.Channel().FreeBuffer(b.handle)) << "freed twice";
}

// ---------------------------------------------------------------- command ring and event rings

TEST_F(XhciModel, NoOpsCompleteInOrderAcrossLinksAndWraps) {
  // An 8-TRB command ring holds seven commands and a Link, so rounds of five cross the Link at
  // changing places. The 200 events go round a 16-slot event ring twelve times, and in the second
  // layout pass from a 9-slot segment into one of 250.
  for (const std::vector<uint32_t>& segments : {std::vector<uint32_t>{16}, std::vector<uint32_t>{9, 250}}) {
    XhciDriver d{XhciProfile{}};
    auto ready = d.SetUpAndStart(segments, 8);
    for (int round = 0; round < 40; ++round) {
      std::vector<uint64_t> placed;
      for (int i = 0; i < 5; ++i) placed.push_back(d.NoOp(ready.commands));
      d.Ring();
      for (uint64_t at : placed) {
        auto event = d.NextEvent(ready.events);
        // A missing event is often the result of a DMA fault that halted the controller, so the
        // recorded faults are reported before the assertion ends the test.
        if (!event)
          for (const DmaFault& f : d.Controller().DmaFaults()) ADD_FAILURE() << f.what << " " << std::hex << f.address;
        ASSERT_TRUE(event) << "round " << round;
        EXPECT_EQ(TrbType(*event), 33u);
        EXPECT_EQ(Code(*event), 1u);
        EXPECT_EQ(Pointer(*event), at) << "the command's own TRB, never the Link TRB";
        EXPECT_EQ((*event)[2] & 0xFFFFFF, 0u) << "no completion parameter";
      }
      // One acknowledgement per round is enough: five events fit in either event ring with slots
      // to spare.
      d.Acknowledge(ready.events);
    }
    EXPECT_TRUE(d.Controller().DmaFaults().empty());
  }
}

TEST_F(XhciModel, CommandsThatAreNotModelledCompleteWithTrbError) {
  XhciDriver d{XhciProfile{}};
  auto ready = d.SetUpAndStart();
  const uint64_t property = d.Place(ready.commands, {0, 0, 0, 24u << 10});
  const uint64_t undefined = d.Place(ready.commands, {0, 0, 0, 60u << 10});
  d.Ring();
  auto first = d.NextEvent(ready.events);
  auto second = d.NextEvent(ready.events);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Pointer(*first), property);
  EXPECT_EQ(Code(*first), 1u) << "GSC 1: Get Extended Property succeeds";
  EXPECT_EQ((*first)[2] & 0xFFFFFF, 1u) << "the profile's capability bitmap";
  EXPECT_EQ(Pointer(*second), undefined);
  EXPECT_EQ(Code(*second), 5u);

}

TEST_F(XhciModel, GetExtendedPropertyNeedsGsc) {
  XhciProfile noGsc;
  // Bit 8 is GSC, which the default value 0x12D has set. Clearing just that bit leaves the other
  // capabilities as they were.
  noGsc.hccParams2 &= ~(1u << 8);
  XhciDriver d2{noGsc};
  auto r2 = d2.SetUpAndStart();
  d2.Place(r2.commands, {0, 0, 0, 24u << 10});
  d2.Ring();
  auto e = d2.NextEvent(r2.events);
  ASSERT_TRUE(e);
  EXPECT_EQ(Code(*e), 5u) << "GSC 0: TRB Error";
}

TEST_F(XhciModel, GetExtendedPropertyTransactionErrorKnob) {
  XhciProfile faulty;
  faulty.faults.getExtendedPropertyTransactionError = true;
  XhciDriver d{faulty};
  auto r = d.SetUpAndStart();
  d.Place(r.commands, {0, 0, 0, 24u << 10});
  d.Ring();
  auto e = d.NextEvent(r.events);
  ASSERT_TRUE(e);
  EXPECT_EQ(Code(*e), 4u) << "USB Transaction Error whatever GSC says";
}

// A register read at the very instant a change is due sees it: the halt
// latency, the reset and the save state each end exactly on time.
TEST_F(XhciModel, ReadsSeeWorkDueAtTheirInstant) {
  XhciProfile p;
  // The three latencies differ, so one taken from the wrong field would miss its instant. The
  // sleeps add up to exactly these values, which works because virtual time does not move between
  // the reads and writes.
  p.haltLatencyUs = 37000;
  p.resetUs = 41000;
  p.saveRestoreUs = 43000;
  XhciDriver d{p};
  ASSERT_TRUE(d.Reset());
  d.Write(kOp, kUsbCmd, kRun);
  kx::platform::SleepMs(36);
  EXPECT_NE(d.Op(kUsbSts) & kHch, 0u) << "not yet";
  kx::platform::SleepMs(1);
  EXPECT_EQ(d.Op(kUsbSts) & kHch, 0u) << "due now";
  d.Write(kOp, kUsbCmd, 0);
  kx::platform::SleepMs(37);
  EXPECT_NE(d.Op(kUsbSts) & kHch, 0u);
  // Done after the halt above has completed, because a save is defined only for a halted
  // controller.
  d.Write(kOp, kUsbCmd, kCss);
  kx::platform::SleepMs(43);
  EXPECT_EQ(d.Op(kUsbSts) & (1u << 8), 0u) << "SSS";
  d.Write(kOp, kUsbCmd, kHcrst);
  // 40 ms is 1 ms short of the reset time; the next sleep lands on 41 ms exactly, with no poll in
  // between to hide a late change.
  kx::platform::SleepMs(40);
  EXPECT_NE(d.Op(kUsbCmd) & kHcrst, 0u) << "not yet";
  kx::platform::SleepMs(1);
  EXPECT_EQ(d.Op(kUsbCmd) & kHcrst, 0u) << "HCRST due now";
}

TEST_F(XhciModel, StopAndAbortPostTheStoppedEventAtTheNextTrb) {
  for (const bool abort : {false, true}) {
    XhciDriver d{XhciProfile{}};
    auto ready = d.SetUpAndStart();
    d.Ring();  // an idle running ring
    ASSERT_TRUE(d.Within(kPatience, [&] { return (d.Op(kCrcr) & 8) != 0; }));
    // Bit 1 is CS and bit 2 is CA. With no command in progress the two must behave alike: one
    // stopped event and no aborted one.
    d.Write(kOp, kCrcr, abort ? 4 : 2);
    auto stopped = d.NextEvent(ready.events);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(Code(*stopped), 24u);
    // No command has run, so the next TRB is still the first one of the ring.
    EXPECT_EQ(Pointer(*stopped), ready.commands.ring.bus);
    // CRR may drop a little after the event is written. The whole low dword is compared with 0
    // because the remaining fields read as 0 too.
    EXPECT_TRUE(d.Within(kPatience, [&] { return d.Op(kCrcr) == 0; }));
    // A doorbell without a CRCR write resumes where the ring stopped.
    const uint64_t at = d.NoOp(ready.commands);
    d.Ring();
    auto done = d.NextEvent(ready.events);
    ASSERT_TRUE(done);
    EXPECT_EQ(Pointer(*done), at);
    EXPECT_EQ(Code(*done), 1u);
    d.Write(kOp, kCrcr, 2);
    ASSERT_TRUE(d.NextEvent(ready.events));
    ASSERT_TRUE(d.Within(kPatience, [&] { return d.Op(kCrcr) == 0; }));
    // A stopped ring ignores CS and CA.
    d.Write(kOp, kCrcr, 6);
    EXPECT_FALSE(d.NextEvent(ready.events, 20));
  }
}

TEST_F(XhciModel, AbortEndsTheCommandInProgress) {
  XhciProfile slow;
  // The abort below is written before any virtual time passes, so the first command is certain to
  // be still in progress.
  slow.commandLatencyUs = 20000;  // time to abort before the command runs
  XhciDriver d{slow};
  auto ready = d.SetUpAndStart();
  const uint64_t first = d.NoOp(ready.commands);
  d.NoOp(ready.commands);
  d.Ring();
  d.Write(kOp, kCrcr, 4);
  auto aborted = d.NextEvent(ready.events);
  auto stopped = d.NextEvent(ready.events);
  ASSERT_TRUE(aborted && stopped);
  // Code 25 is Command Aborted and names the command that was cut short. The stopped event follows
  // and names the second No Op, which has not run: the abort ends one command and leaves the rest
  // on the ring.
  EXPECT_EQ(Code(*aborted), 25u);
  EXPECT_EQ(Pointer(*aborted), first);
  EXPECT_EQ(Code(*stopped), 24u);
  EXPECT_EQ(Pointer(*stopped), first + 16);
}

TEST_F(XhciModel, FullRingPostsTheFullEventAndResumesAfterErdp) {
  XhciDriver d{XhciProfile{}};
  // The command ring is larger than the 20 commands, so they can all be placed before the doorbell
  // and the event ring is the one that runs out.
  auto ready = d.SetUpAndStart({16}, 32);
  std::vector<uint64_t> placed;
  for (int i = 0; i < 20; ++i) placed.push_back(d.NoOp(ready.commands));
  d.Ring();
  // 16 slots: 15 completions, the last slot before the dequeue pointer takes the full event.
  for (int i = 0; i < 15; ++i) {
    auto e = d.NextEvent(ready.events);
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(Pointer(*e), placed[i]);
  }
  auto full = d.NextEvent(ready.events);
  ASSERT_TRUE(full);
  EXPECT_EQ(TrbType(*full), 37u);
  EXPECT_EQ(Code(*full), 21u);
  EXPECT_FALSE(d.NextEvent(ready.events, 20)) << "nothing is processed while full";
  // Moves ERDP past the full event, which empties the ring. The remaining completions start at
  // placed[15], so the command held back by the full ring is neither lost nor run twice.
  d.Acknowledge(ready.events);
  for (int i = 15; i < 20; ++i) {
    auto e = d.NextEvent(ready.events);
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(Pointer(*e), placed[i]) << "the held command resumes";
  }
}

TEST_F(XhciModel, SegmentsAddedOrCutAreHonouredAtTheSegmentEnd) {
  XhciDriver d{XhciProfile{}};
  auto ready = d.SetUpAndStart({16}, 64);
  // Grow to two segments while in segment 0: the producer goes on into segment 1.
  d.AddSegment(ready.events, 16, 1);
  d.SetRt(Erstsz(0), 2);
  // Sixteen events fill segment 0 and four go into segment 1, so the producer ends at slot 4
  // there, with 12 slots left.
  for (int i = 0; i < 20; ++i) d.NoOp(ready.commands);
  d.Ring();
  for (int i = 0; i < 20; ++i) {
    auto e = d.NextEvent(ready.events);
    ASSERT_TRUE(e) << i;
    d.Acknowledge(ready.events);
  }
  EXPECT_EQ(ready.events.segment, 1u);
  // Shrink back to one: segment 1 is finished first, then the ring wraps to 0.
  d.SetRt(Erstsz(0), 1);
  // Twelve of the 14 events finish segment 1 although the table size is already 1, and the other
  // two land in segment 0 after the wrap.
  for (int i = 0; i < 14; ++i) d.NoOp(ready.commands);
  d.Ring();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(d.NextEvent(ready.events)) << i;
  ready.events.segments.resize(1);  // the reader follows: segment 0, cycle toggled
  EXPECT_EQ(ready.events.index, 0u);
  EXPECT_EQ(ready.events.segment, 0u);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(d.NextEvent(ready.events)) << "after the wrap " << i;
}

// ---------------------------------------------------------------- MFINDEX

TEST_F(XhciModel, MfindexCountsMicroframesAndPostsWrapEvents) {
  XhciDriver d{XhciProfile{}};
  auto ready = d.SetUpAndStart();
  // One step per 125 us of platform time: bracket each read with clock readings.
  const uint64_t t0 = kx::platform::MonotonicUs();
  const uint32_t a = d.Read(kRt, 0);
  const uint64_t t1 = kx::platform::MonotonicUs();
  kx::platform::SleepMs(100);
  const uint64_t t2 = kx::platform::MonotonicUs();
  const uint32_t b = d.Read(kRt, 0);
  const uint64_t t3 = kx::platform::MonotonicUs();
  const uint32_t steps = (b - a) & 0x3FFF;
  EXPECT_GE(steps + 1, (t2 - t1) / 125);
  EXPECT_LE(steps, (t3 - t0) / 125 + 1);
  // 100 ms at 125 us a step is 800.
  EXPECT_GE(steps, 800u);
  // 2200 ms is longer than the 2048 ms between wraps, so at least one wrap passes during the
  // silence.
  EXPECT_FALSE(d.NextEvent(ready.events, 2200)) << "no wrap event while EWE is 0";
  d.Write(kOp, kUsbCmd, kRun | kInte | kEwe);
  auto wrap = d.NextEvent(ready.events, 2200);
  ASSERT_TRUE(wrap);
  EXPECT_EQ(TrbType(*wrap), 39u);
  EXPECT_EQ(Code(*wrap), 1u);
  // 0x2000 is half the counter's range, about 1 s, so the event must have come with the wrap and
  // not at some other point.
  EXPECT_LT(d.Read(kRt, 0), 0x2000u) << "just after the wrap";
}

// Under virtual time a 1000 ms sleep is exactly 8000 microframes.
TEST_F(XhciModel, MfindexUnderVirtualTimeHasNoOvershoot) {
  XhciDriver d{XhciProfile{}};
  d.SetUpAndStart();
  const uint32_t a = d.Read(kRt, 0);
  kx::platform::SleepMs(1000);
  const uint32_t b = d.Read(kRt, 0);
  EXPECT_EQ((b - a) & 0x3FFF, 8000u);
}

// ---------------------------------------------------------------- interrupts

struct GateCase {
  // Which gates are open when the event arrives: IMAN.IE, USBCMD.INTE and ERDP.EHB.
  bool ie, inte, ehbClear;
  InterruptDelivery delivery;
  // Whether the pending wait is expected to complete while the gates stand as given.
  bool signals;
};

class InterruptGates : public XhciModel, public ::testing::WithParamInterface<GateCase> {};

TEST_P(InterruptGates, SignalOnlyThroughOpenGates) {
  const GateCase c = GetParam();
  XhciProfile profile;
  profile.delivery = c.delivery;
  XhciDriver d{profile};
  auto ready = d.SetUpAndStart();
  // Bit 1 of IMAN is IE. Bit 0, the pending flag, is cleared by writing 1, so both values leave it
  // alone.
  d.SetRt(Iman(0), c.ie ? 2 : 0);
  d.Write(kOp, kUsbCmd, c.inte ? (kRun | kInte) : kRun);
  if (!c.ehbClear) d.Write64(kRt, Erdp(0), ready.events.segments[0].bus);  // EHB stays as is (0)
  kx::platform::Event done(kx::platform::ResetMode::Manual);
  CDevIOCTL::Overlapped ov(&done);
  CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM result;
  // The request is made before the command, and must stay pending until an interrupt is signalled;
  // a wait that completed at once would make the checks below meaningless.
  EXPECT_TRUE(d.Channel().RequestWaitForInterrupt(result, ov));
  EXPECT_FALSE(done.IsSet()) << "pending";
  d.NoOp(ready.commands);
  d.Ring();
  ASSERT_TRUE(d.NextEvent(ready.events));
  if (c.signals) {
    EXPECT_TRUE(done.Wait(kPatience));
  } else {
    EXPECT_FALSE(done.Wait(50));
  }
  if (c.signals) {
    EXPECT_TRUE(d.Channel().WaitForInterruptResult(ov, 1));
    EXPECT_EQ(result.Value(), 0u) << "interrupter 0: vector 0, or the line";
    const bool line = c.delivery == InterruptDelivery::Line;
    // With message delivery the controller clears IP itself when it sends the message. For the
    // line the flag stays at 1 until software clears it.
    EXPECT_EQ(d.Read(kRt, Iman(0)) & 1u, line ? 1u : 0u) << "IP stays only for the line";
  } else {
    // Opening the gates later signals what is pending.
    d.SetRt(Iman(0), 2);
    d.Write(kOp, kUsbCmd, kRun | kInte);
    EXPECT_TRUE(done.Wait(kPatience));
    EXPECT_TRUE(d.Channel().WaitForInterruptResult(ov, 1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptGates,
    ::testing::Values(GateCase{true, true, true, InterruptDelivery::Msi, true},
                      GateCase{true, true, true, InterruptDelivery::MsiX, true},
                      GateCase{true, true, true, InterruptDelivery::Line, true},
                      GateCase{false, true, true, InterruptDelivery::Msi, false},
                      GateCase{true, false, true, InterruptDelivery::Msi, false},
                      GateCase{false, false, true, InterruptDelivery::Line, false},
                      GateCase{false, true, true, InterruptDelivery::MsiX, false}));

TEST_F(XhciModel, EhbHoldsFurtherInterruptsUntilErdpIsWritten) {
  XhciDriver d{XhciProfile{}};
  auto ready = d.SetUpAndStart();
  std::vector<std::unique_ptr<kx::platform::Event>> events;
  std::vector<std::unique_ptr<CDevIOCTL::Overlapped>> ovs;
  // Sized once and not grown afterwards: the pending requests refer to its elements, which a
  // reallocation would move. The events and overlapped objects are held by pointer for the same
  // reason.
  std::vector<CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM> results(3);
  for (int i = 0; i < 3; ++i) {
    events.push_back(std::make_unique<kx::platform::Event>(kx::platform::ResetMode::Manual));
    ovs.push_back(std::make_unique<CDevIOCTL::Overlapped>(events.back().get()));
    d.Channel().RequestWaitForInterrupt(results[i], *ovs.back());
  }
  d.NoOp(ready.commands);
  d.Ring();
  ASSERT_TRUE(d.NextEvent(ready.events));
  EXPECT_TRUE(events[0]->Wait(kPatience)) << "the oldest wait completes first";
  d.NoOp(ready.commands);
  d.Ring();
  ASSERT_TRUE(d.NextEvent(ready.events));
  EXPECT_FALSE(events[1]->Wait(20)) << "EHB 1 holds the second interrupt";
  // ERDP written short of the enqueue position: EHB clears and the unhandled
  // event interrupts again.
  d.Write64(kRt, Erdp(0), ready.events.segments[0].bus | 0x8);
  EXPECT_TRUE(events[1]->Wait(kPatience));
  d.Acknowledge(ready.events);
  EXPECT_FALSE(events[2]->Wait(20)) << "ERDP at the enqueue position: nothing more";
  // The third wait is still pending and uses locals of this test, so it is cancelled and waited
  // for. The first two events are manual-reset and already set, so waiting on them again returns
  // at once.
  d.Channel().CancelIo(nullptr);
  for (auto& e : events) e->Wait(kPatience);
}

TEST_F(XhciModel, ControllerInfoSaysWhetherInterruptsAreMessages) {
  for (const auto delivery : {InterruptDelivery::Msi, InterruptDelivery::MsiX, InterruptDelivery::Line}) {
    XhciProfile profile;
    profile.delivery = delivery;
    XhciDriver d{profile};
    uint32_t v = 0;
    uint8_t flag1 = 0, msi = 0;
    ASSERT_TRUE(d.Channel().GetControllerInfo(v, flag1, msi));
    EXPECT_EQ(msi, delivery == InterruptDelivery::Line ? 0 : 1);
  }
}

// ---------------------------------------------------------------- the stack's own mode and the bench file

TEST_F(XhciModel, StackModeTakesItsModerationFromTheSettingsStore) {
  namespace fs = std::filesystem;
  // The process ID keeps tests running in parallel from sharing a settings directory.
  const fs::path root = fs::temp_directory_path() / ("kx-xhci-registry-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const char* before = std::getenv("KX_REGISTRY_ROOT");
  // Copied into a string because the pointer returned by getenv may no longer be valid after
  // setenv.
  const std::string saved = before ? before : "";
  ::setenv("KX_REGISTRY_ROOT", root.c_str(), 1);
  {
    using Store = kx::platform::SettingsStore;
    const char* key = "HKLM\\System\\CurrentControlSet\\SERVICES\\xHCIPort\\Parameters";
    // Lives in an inner block so that the controller is gone before the environment is restored
    // and the directory removed.
    XhciDriver d{XhciProfile{}};
    ASSERT_TRUE(d.Channel().HCInit());
    EXPECT_EQ(d.Read(kRt, Imod(0)), 0x0FA0u) << "nothing stored: the reset default";
    const uint32_t interval = 160;
    ASSERT_EQ(Store::CreateKey(key), 0u);
    ASSERT_EQ(Store::SetValue(key, "IMODInterval", kx::platform::kRegDword, &interval, sizeof interval), 0u);
    // Initialises a second time so that the value stored just now is picked up. An interval of 160
    // is 40 us in steps of 250 ns.
    ASSERT_TRUE(d.Channel().HCInit());
    EXPECT_EQ(d.Read(kRt, Imod(0)), 160u);
    // The stored interval is still there, so reading 0x0FA0 after this reset shows that primitive
    // mode leaves the register as HCRST set it.
    ASSERT_TRUE(d.Channel().HCInitWithMode(HostModePrimitive));
    ASSERT_TRUE(d.Reset());
    EXPECT_EQ(d.Read(kRt, Imod(0)), 0x0FA0u) << "HCRST in primitive mode: the register default";
  }
  if (before) ::setenv("KX_REGISTRY_ROOT", saved.c_str(), 1);
  else ::unsetenv("KX_REGISTRY_ROOT");
  fs::remove_all(root);
}

TEST_F(XhciModel, BenchFileCarriesTheProfileAndItsKnobs) {
  const std::string text = R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ],
      "xhci": { "hciVersion": "0x0110", "maxIntrs": 16, "interrupts": "msix", "msixTableSize": 7,
                "resetUs": 250000, "faults": [ "imodiNotReset", "crrWritable" ] } } ] })";
  const BenchSpec spec = ParseBenchText(text, "profile.json", ".");
  const XhciProfile& p = spec.controllers.at(0).config.xhci;
  EXPECT_EQ(p.hciVersion, 0x0110);
  EXPECT_EQ(p.maxIntrs, 16);
  EXPECT_EQ(p.delivery, InterruptDelivery::MsiX);
  EXPECT_EQ(p.resetUs, 250000u);
  EXPECT_TRUE(p.faults.imodiNotReset);
  EXPECT_TRUE(p.faults.crrWritable);
  // A knob that is not listed stays off.
  EXPECT_FALSE(p.faults.csReadsOne);
  // Covers an unknown knob, interrupt kind and field, a count of zero, an ERST Max that does not
  // fit its 4-bit field, and a key given twice. Each is put into an otherwise valid text, so the
  // fragment itself must cause the error.
  for (const char* bad : {R"("faults": ["noSuchKnob"])", R"("interrupts": "pin")", R"("maxIntrs": 0)",
                          R"("noSuchField": 1)", R"("erstMax": 16)", R"("maxIntrs": 2, "maxIntrs": 3)"}) {
    const std::string broken =
        std::string(R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ], "xhci": { )") + bad + " } } ] }";
    EXPECT_THROW(ParseBenchText(broken, "profile.json", "."), BenchFileError) << bad;
  }
}

// ---------------------------------------------------------------- DMA faults

TEST_F(XhciModel, DmaToFreedOrUnknownMemoryHaltsWithHce) {
  XhciDriver d{XhciProfile{}};
  auto ready = d.SetUpAndStart();
  // The controller still holds the ring's address, so the doorbell makes it fetch a command from
  // memory that no longer belongs to the driver.
  d.Free(ready.commands.ring);
  d.Ring();
  EXPECT_TRUE(d.Within(kPatience, [&] { return (d.Op(kUsbSts) & (kHce | kHch)) == (kHce | kHch); }));
  const auto faults = d.Controller().DmaFaults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].address, ready.commands.ring.bus);
  EXPECT_FALSE(faults[0].write);
  EXPECT_EQ(faults[0].what, "command ring");
  d.Write(kOp, kUsbSts, kHce);
  EXPECT_NE(d.Op(kUsbSts) & kHce, 0u) << "HCE is read-only";
  EXPECT_TRUE(d.Reset());
  EXPECT_EQ(d.Op(kUsbSts) & kHce, 0u) << "HCRST clears HCE";

  // An event ring table at an address nobody allocated (all ones).
  auto again = d.SetUpAndStart();
  // The low six bits are clear because ERSTBA must be 64-byte aligned; the address is well formed
  // and simply belongs to no buffer.
  d.Write64(kRt, Erstba(0), 0xFFFFFFFFFFFFFFC0ull);
  d.NoOp(again.commands);
  d.Ring();
  EXPECT_TRUE(d.Within(kPatience, [&] { return (d.Op(kUsbSts) & kHce) != 0; }));
  // The list of faults is kept across HCRST, so the new one is second.
  ASSERT_EQ(d.Controller().DmaFaults().size(), 2u);
  EXPECT_EQ(d.Controller().DmaFaults()[1].what, "event ring segment table");
}

TEST_F(XhciModel, NothingIsReachedWhileHalted) {
  XhciDriver d{XhciProfile{}};
  auto ready = d.SetUpAndStart();
  // The stop comes before the free: the same doorbell on a running controller ends in HCE, as the
  // test above shows.
  ASSERT_TRUE(d.Stop());
  d.Free(ready.commands.ring);
  d.Ring();
  // Gives a fetch started by the doorbell time to happen before the fault list is found empty.
  kx::platform::SleepMs(10);
  EXPECT_TRUE(d.Controller().DmaFaults().empty());
  EXPECT_EQ(d.Op(kUsbSts) & kHce, 0u);
}

// RCS written with a pointer while the ring runs: the good ring ignores it,
// the faulty one takes it and no longer sees its own No Op.
TEST_F(XhciModel, RcsWrittenWhileRunningIsIgnored) {
  {
    XhciDriver good{XhciProfile{}};
    EXPECT_TRUE(RcsIgnoredWhileRunning(good));
  }
  XhciProfile faulty;
  faulty.faults.crcrTakesRcsWhileRunning = true;
  XhciDriver d{faulty};
  EXPECT_FALSE(RcsIgnoredWhileRunning(d));
}

// CRR reads 1 once the doorbell started the ring; a faulty one reads 0.
TEST_F(XhciModel, CrrShowsTheRunningRing) {
  const auto crrAfterDoorbell = [](const XhciProfile& profile) {
    XhciDriver d{profile};
    d.SetUpAndStart();
    d.Ring();
    // CRR is polled since the ring starts some time after the doorbell. For the faulty profile the
    // full 200 ms pass, in virtual time.
    return d.Within(200, [&] { return (d.Op(kCrcr) & 8) != 0; });
  };
  EXPECT_TRUE(crrAfterDoorbell(XhciProfile{}));
  XhciProfile faulty;
  faulty.faults.crrReadsZero = true;
  EXPECT_FALSE(crrAfterDoorbell(faulty));
}

// A CRCR that shows its pointer but not RCS: the pointer read back, RCS 0.
TEST_F(XhciModel, CrcrPointerShownWithoutRcs) {
  XhciProfile faulty;
  faulty.faults.crcrReadsPointer = true;
  XhciDriver d{faulty};
  ASSERT_TRUE(d.Reset());
  DmaBuffer ring = d.Allocate(256);
  d.Write64(kOp, kCrcr, ring.bus | 1);
  // The pointer comes back without the RCS bit written with it, and CRR is 0 as well because no
  // doorbell was rung.
  EXPECT_EQ(d.Read64(kOp, kCrcr), ring.bus);
}

// A write of 1 to EHB at the enqueue position leaves the faulty flag reading
// 1, but the next event still interrupts; one that leaves an event behind
// clears it.
TEST_F(XhciModel, EhbKeptAtTheEnqueuePositionStillLetsInterruptsThrough) {
  XhciProfile faulty;
  faulty.faults.ehbKeptWhenCaughtUp = true;
  XhciDriver d{faulty};
  auto ready = d.SetUpAndStart();
  d.NoOp(ready.commands);
  d.Ring();
  ASSERT_TRUE(d.NextEvent(ready.events));
  ASSERT_TRUE(d.Within(kPatience, [&] { return (d.Read(kRt, Erdp(0)) & 8) != 0; }));
  d.Acknowledge(ready.events);
  EXPECT_NE(d.Read(kRt, Erdp(0)) & 8, 0u) << "caught up: the faulty flag stays";
  // Clears EINT from the first interrupt, so that seeing it set again below proves the second
  // event interrupted although EHB still reads 1.
  d.Write(kOp, kUsbSts, kEint);
  d.NoOp(ready.commands);
  d.Ring();
  ASSERT_TRUE(d.NextEvent(ready.events));
  EXPECT_TRUE(d.Within(kPatience, [&] { return (d.Op(kUsbSts) & kEint) != 0; })) << "the event interrupted";
}


}  // namespace
}  // namespace rigsim::testing
