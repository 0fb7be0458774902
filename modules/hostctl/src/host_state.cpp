#include "hostctl/host_state.h"

#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <memory>
#include <mutex>

#include <platform/clock.h>

#include "register_layout.h"

using namespace hostctl::layout;

namespace {

constexpr uint32_t kHciVersionOffset = 0x00;
constexpr uint32_t kHcsParams1Offset = 0x04;
constexpr uint32_t kHcsParams2Offset = 0x08;
constexpr uint32_t kHccParams1Offset = 0x10;
constexpr uint32_t kDcbaapOffset = 0x30;
constexpr uint32_t kConfigOffset = 0x38;
constexpr uint32_t kImanBase = 0x20;
constexpr uint32_t kRunStop = 0x1;
constexpr uint32_t kHostControllerReset = 0x2;
constexpr uint32_t kInterrupterEnable = 0x4;  // USBCMD.INTE
constexpr uint32_t kHcHalted = 0x1;
constexpr uint32_t kImanIe = 0x2;
constexpr uint32_t kMaxSlotsEnMask = 0xFF;
constexpr uint16_t kFirstVersionWithFse = 0x100;
constexpr uint16_t kLastVersionAskingSpc = 0xFF;
constexpr uint32_t kRunStopPollMs = 10;
constexpr uint32_t kRunStopTimeoutMs = 1000;
constexpr uint32_t kResetTimeoutMs = 1000;
constexpr uint32_t kResetPauseMs = 10;
// A poll "without pauses" still sleeps this long between reads, so that the
// controller (and virtual time) can move while the module waits.
constexpr uint32_t kBusyPollMs = 1;
constexpr uint32_t kPrimaryEventRingTrbs = 256;
constexpr uint32_t kCommandRingTrbs = 4;

// Capability registers read once per suite, shared by its tests; a new
// suite may run on another controller.
struct CapabilityCache {
  std::once_flag versionOnce, hcsParams1Once, hcsParams2Once, spcVersionOnce, hccParams1Once;
  uint32_t versionRegister = 0, hcsParams1 = 0, hcsParams2 = 0;
  bool versionAboveSpcLimit = false;
  uint32_t hccParams1 = 0;
};

std::unique_ptr<CapabilityCache>& CacheSlot() {
  static std::unique_ptr<CapabilityCache> cache = std::make_unique<CapabilityCache>();
  return cache;
}

CapabilityCache& Cache() { return *CacheSlot(); }

uint32_t ReadOnce(std::once_flag& once, uint32_t& value, uint32_t offset) {
  std::call_once(once, [&] { value = CXHCITestSuite::ReadRegister32(kCapabilitySpace, offset); });
  return value;
}

uint32_t HcsParams1() { return ReadOnce(Cache().hcsParams1Once, Cache().hcsParams1, kHcsParams1Offset); }

uint32_t ReadOperational(uint32_t offset) { return CXHCITestSuite::ReadRegister32(kOperationalSpace, offset); }
void WriteOperational(uint32_t offset, uint32_t value) {
  CXHCITestSuite::WriteRegister32(kOperationalSpace, offset, value);
}

bool Halted() { return (ReadOperational(kUsbSts) & kHcHalted) != 0; }

[[noreturn]] void FailWith(const char* line) {
  LogSuiteText(kLevelError, line);
  ThrowTestFailure();
}

// Frees the software structures (transfer buffers, input contexts, DCBAA,
// command ring, the event rings with ERSTSZ 0 written for each bound one)
// without making new ones.
void FreeStructures(HOST_CONTROLLER_STATE& state) {
  for (DRIVER_BUFFER& buffer : state.transferBuffers) CXHCITestSuite::FreeBuffer(buffer);
  state.transferBuffers.clear();
  for (auto& input : state.inputContexts) input.reset();
  state.structures.portMap.reset();
  state.structures.dcbaa.reset();
  state.structures.commandRing.reset();
  for (auto& interrupter : state.interrupters) {
    if (interrupter == nullptr) continue;
    InterrupterReleaseEventRing(*interrupter);
    interrupter.reset();
  }
}

}  // namespace

HOST_CONTROLLER_STATE& CurrentHostState() {
  CXHCITestSuite* suite = CurrentSuite();
  ThrowUnless(suite != nullptr && suite->hostState != nullptr);
  return *suite->hostState;
}

uint16_t GetHciVersion() {
  return static_cast<uint16_t>(ReadOnce(Cache().versionOnce, Cache().versionRegister, kHciVersionOffset) >> 16);
}

uint32_t GetMaxEventRingSegmentTableSize() {
  const uint32_t erstMax = (ReadOnce(Cache().hcsParams2Once, Cache().hcsParams2, kHcsParams2Offset) >> 4) & 0xF;
  return 1u << erstMax;
}

uint8_t GetMaxDeviceSlots() { return static_cast<uint8_t>(HcsParams1() & 0xFF); }
uint16_t GetMaxInterrupters() { return static_cast<uint16_t>((HcsParams1() >> 8) & 0x7FF); }
void ForgetCapabilityRegisters() { CacheSlot() = std::make_unique<CapabilityCache>(); }

uint8_t GetMaxPorts() { return static_cast<uint8_t>(HcsParams1() >> 24); }

bool IsStoppedShortPacketCapable() {
  CapabilityCache& cache = Cache();
  std::call_once(cache.spcVersionOnce, [&] { cache.versionAboveSpcLimit = GetHciVersion() > kLastVersionAskingSpc; });
  if (cache.versionAboveSpcLimit) return true;
  return (ReadOnce(cache.hccParams1Once, cache.hccParams1, kHccParams1Offset) & 0x200) != 0;
}

HOST_CONTROLLER_STATE::HOST_CONTROLLER_STATE() = default;

HOST_CONTROLLER_STATE::~HOST_CONTROLLER_STATE() {
  for (DRIVER_BUFFER& buffer : transferBuffers) {
    try {
      CXHCITestSuite::FreeBuffer(buffer);
    } catch (...) {
      // Nothing more can be done for it here.
    }
  }
  for (auto& input : inputContexts) input.reset();
  structures.portMap.reset();
  structures.dcbaa.reset();
  structures.commandRing.reset();
  for (auto& interrupter : interrupters) {
    if (interrupter == nullptr) continue;
    try {
      InterrupterReleaseEventRing(*interrupter);
    } catch (...) {
      // The controller could not be told: the ring's memory is released all the same.
      if (interrupter->eventRing && interrupter->eventRing->owner == interrupter.get()) delete interrupter->eventRing;
      interrupter->eventRing = nullptr;
    }
  }
}

void ReadHostStateFlags(HOST_CONTROLLER_STATE& state) {
  const uint32_t hccParams1 = CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHccParams1Offset);
  const uint32_t hcsParams2 = CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHcsParams2Offset);
  const uint16_t version =
      static_cast<uint16_t>(CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHciVersionOffset) >> 16);
  state.ac64 = (hccParams1 & 0x1) != 0;
  state.csz = (hccParams1 & 0x4) != 0;
  state.fse = version >= kFirstVersionWithFse || (hccParams1 & 0x100) != 0;
  state.scratchpadCount = static_cast<uint16_t>(((hcsParams2 >> 21) & 0x1F) * 32 + ((hcsParams2 >> 27) & 0x1F));
}

void WriteRegister64Split(bool ac64, uint32_t space, uint32_t offset, uint64_t value) {
  if (ac64) {
    CXHCITestSuite::WriteRegister64(space, offset, value);
    return;
  }
  CXHCITestSuite::WriteRegister32(space, offset, static_cast<uint32_t>(value));
  CXHCITestSuite::WriteRegister32(space, offset + 4, static_cast<uint32_t>(value >> 32));
}

void WriteRegister64ByAc64(uint32_t space, uint32_t offset, uint64_t value) {
  WriteRegister64Split(CurrentHostState().ac64, space, offset, value);
}

XHCI_INTERRUPTER& GetInterrupter(HOST_CONTROLLER_STATE& state, uint32_t number) {
  ThrowUnless(number < kInterrupterCount);
  std::unique_ptr<XHCI_INTERRUPTER>& slot = state.interrupters[number];
  if (slot == nullptr) {
    slot = std::make_unique<XHCI_INTERRUPTER>();
    slot->number = static_cast<uint16_t>(number);
  }
  return *slot;
}

CXHCIEventRing* InterrupterSetEventRing(XHCI_INTERRUPTER& interrupter, const std::vector<uint32_t>& sizes) {
  auto ring = std::make_unique<CXHCIEventRing>(sizes);
  InterrupterReleaseEventRing(interrupter);
  interrupter.eventRing = ring.get();
  try {
    ring->AttachToInterrupter(interrupter);
  } catch (...) {
    interrupter.eventRing = nullptr;  // the ring goes with the exception
    throw;
  }
  ThrowUnless(interrupter.eventRing == ring.get());
  ring->owner = &interrupter;
  return ring.release();
}

void InterrupterReleaseEventRing(XHCI_INTERRUPTER& interrupter) {
  CXHCIEventRing* ring = interrupter.eventRing;
  if (ring == nullptr) return;
  ThrowUnless(ring->interrupter != nullptr);
  CXHCITestSuite::WriteRegister32(kRuntimeSpace, kErstszBase + kInterrupterStride * ring->interrupter->number, 0);
  ring->interrupter = nullptr;
  interrupter.eventRing = nullptr;
  if (ring->owner == &interrupter) delete ring;
}

void InterrupterWriteErdp(const XHCI_INTERRUPTER& interrupter, uint64_t value) {
  WriteRegister64ByAc64(kRuntimeSpace, kErdpBase + kInterrupterStride * interrupter.number, value);
}

// ---------------------------------------------------------------- life cycle

bool SetRunStop(uint32_t run) {
  ThrowUnless(run <= 1);
  const bool wantHalted = run == 0;
  if (Halted() == wantHalted) return true;
  const uint32_t command = ReadOperational(kUsbCmd);
  WriteOperational(kUsbCmd, run != 0 ? command | kRunStop : command & ~kRunStop);
  const uint64_t start = kx::platform::MonotonicMs();
  for (;;) {
    if (Halted() == wantHalted) return true;
    if (kx::platform::MonotonicMs() - start >= kRunStopTimeoutMs) return false;
    kx::platform::SleepMs(kRunStopPollMs);
  }
}

void StartHC() {
  if (!SetRunStop(1)) FailWith("StartHC timeout.\n");
}

void StopHC() {
  if (!SetRunStop(0)) FailWith("StopHC timeout.\n");
}

void ResetHC() {
  kx::platform::SleepMs(kResetPauseMs);
  StopHC();
  WriteOperational(kUsbCmd, ReadOperational(kUsbCmd) | kHostControllerReset);
  const uint64_t start = kx::platform::MonotonicMs();
  for (;;) {
    const bool late = kx::platform::MonotonicMs() - start >= kResetTimeoutMs;
    if ((ReadOperational(kUsbCmd) & kHostControllerReset) == 0) break;
    if (late) FailWith("HCRST timeout.\n");
    kx::platform::SleepMs(kBusyPollMs);
  }
  kx::platform::SleepMs(kResetPauseMs);
}

namespace {

void SetImanIe(uint32_t interrupter) {
  const uint32_t offset = kImanBase + kInterrupterStride * interrupter;
  CXHCITestSuite::WriteRegister32(kRuntimeSpace, offset, CXHCITestSuite::ReadRegister32(kRuntimeSpace, offset) | kImanIe);
}

void SetInte() { WriteOperational(kUsbCmd, ReadOperational(kUsbCmd) | kInterrupterEnable); }

}  // namespace

void HostInitialize(HOST_CONTROLLER_STATE& state) {
  if (GetInterrupter(state, 0).eventRing != nullptr) return;
  ResetHC();
  InterrupterSetEventRing(GetInterrupter(state, 0), {kPrimaryEventRingTrbs});
  SetImanIe(0);
  SetInte();
  CreateCommandRing(state, {kCommandRingTrbs});
  HostConfigureSlots(state, GetMaxDeviceSlots(), state.scratchpadCount);
  StartHC();
}

CXHCIEventRing* HostSetUpPrimaryEventRing(HOST_CONTROLLER_STATE& state, const std::vector<uint32_t>& sizes,
                                          bool enableInterrupt) {
  CXHCIEventRing* ring = InterrupterSetEventRing(GetInterrupter(state, 0), sizes);
  if (enableInterrupt) SetImanIe(0);
  SetInte();
  return ring;
}

XHCI_DCBAA* HostConfigureSlots(HOST_CONTROLLER_STATE& state, uint8_t slots, uint16_t scratchpads) {
  ThrowUnless(slots <= GetMaxDeviceSlots());
  WriteOperational(kConfigOffset, (ReadOperational(kConfigOffset) & ~kMaxSlotsEnMask) | slots);
  ThrowUnless(state.structures.dcbaa == nullptr);
  state.structures.dcbaa = std::make_unique<XHCI_DCBAA>(slots, scratchpads);
  const uint64_t address = GetBufferPhysicalAddress(state.structures.dcbaa->buffer);
  WriteRegister64Split(state.ac64, kOperationalSpace, kDcbaapOffset, address);
  return state.structures.dcbaa.get();
}

XHCI_DCBAA* GetDcbaa(HOST_CONTROLLER_STATE& state) {
  ThrowUnless(state.structures.dcbaa != nullptr);
  return state.structures.dcbaa.get();
}

XHCI_CONTEXT_BUFFER* HostGetInputContext(HOST_CONTROLLER_STATE& state, uint8_t slotId, bool csz) {
  std::unique_ptr<XHCI_CONTEXT_BUFFER>& entry = state.inputContexts[slotId];
  if (entry == nullptr) entry = CreateInputContext(slotId, csz);
  return entry.get();
}

void HostFreeInputContext(HOST_CONTROLLER_STATE& state, uint8_t slotId) {
  std::unique_ptr<XHCI_CONTEXT_BUFFER>& entry = state.inputContexts[slotId];
  ThrowUnless(entry != nullptr);
  entry.reset();
}

void HostResetState(HOST_CONTROLLER_STATE& state) {
  FreeStructures(state);
  state.structures = CONTROLLER_STRUCTURES{};
}

void HostTeardown(HOST_CONTROLLER_STATE& state) {
  StopHC();
  FreeStructures(state);
}
