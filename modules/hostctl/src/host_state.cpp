#include "hostctl/host_state.h"

#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <mutex>
#include <optional>

#include "register_layout.h"

using namespace hostctl::layout;

namespace {

constexpr uint32_t kHciVersionOffset = 0x00;
constexpr uint32_t kHcsParams2Offset = 0x08;
constexpr uint32_t kHccParams1Offset = 0x10;
constexpr uint16_t kFirstVersionWithFse = 0x100;

// Capability registers read once per loaded module, shared by every test.
struct CapabilityCache {
  std::mutex mutex;
  std::optional<uint32_t> versionRegister;
  std::optional<uint32_t> hcsParams2;
};

CapabilityCache& Cache() {
  static CapabilityCache cache;
  return cache;
}

uint32_t ReadOnce(std::optional<uint32_t>& slot, uint32_t offset) {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  if (!slot) slot = CXHCITestSuite::ReadRegister32(kCapabilitySpace, offset);
  return *slot;
}

HOST_CONTROLLER_STATE& CurrentHostState() {
  CXHCITestSuite* suite = CurrentSuite();
  ThrowUnless(suite != nullptr && suite->hostState != nullptr);
  return *suite->hostState;
}

}  // namespace

uint16_t GetHciVersion() { return static_cast<uint16_t>(ReadOnce(Cache().versionRegister, kHciVersionOffset) >> 16); }

uint8_t GetMaxEventRingSegmentTableSize() {
  return static_cast<uint8_t>((ReadOnce(Cache().hcsParams2, kHcsParams2Offset) >> 4) & 0xF);
}

void ForgetCachedCapabilitiesForTesting() {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  Cache().versionRegister.reset();
  Cache().hcsParams2.reset();
}

HOST_CONTROLLER_STATE::HOST_CONTROLLER_STATE() = default;

HOST_CONTROLLER_STATE::~HOST_CONTROLLER_STATE() {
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
