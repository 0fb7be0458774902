// The per-test mirror of what a test set up on the controller: the controller
// structures (the command ring), the interrupters with their event rings and
// the capability flags read anew for each test. It owns all of it.
#pragma once

#include <hostctl/event_ring.h>
#include <hostctl/ring.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <memory>

struct KX_EXPORT CONTROLLER_STRUCTURES {
  std::unique_ptr<CXHCICommandRing> commandRing;
};

// One interrupter: its number and the event ring bound to it.
struct KX_EXPORT XHCI_INTERRUPTER {
  uint16_t number = 0;
  CXHCIEventRing* eventRing = nullptr;  // owned when the ring's owner is this interrupter
};

inline constexpr uint32_t kInterrupterCount = 1024;

struct KX_EXPORT HOST_CONTROLLER_STATE {
  HOST_CONTROLLER_STATE();
  ~HOST_CONTROLLER_STATE();
  HOST_CONTROLLER_STATE(const HOST_CONTROLLER_STATE&) = delete;
  HOST_CONTROLLER_STATE& operator=(const HOST_CONTROLLER_STATE&) = delete;

  CONTROLLER_STRUCTURES structures;
  std::array<std::unique_ptr<XHCI_INTERRUPTER>, kInterrupterCount> interrupters;
  bool csz = false;
  uint16_t scratchpadCount = 0;
  bool fse = false;
  bool ac64 = false;  // 64-bit registers are written whole, else low dword then high
};

// The state's flags from the capability registers (AC64, CSZ, FSE, scratchpads).
KX_EXPORT void ReadHostStateFlags(HOST_CONTROLLER_STATE& state);

// The interrupter of that number, made on first use; 1024 and above fail.
KX_EXPORT XHCI_INTERRUPTER& GetInterrupter(HOST_CONTROLLER_STATE& state, uint32_t number);
// A new event ring of the sizes, bound to the interrupter (the old one released).
KX_EXPORT CXHCIEventRing* InterrupterSetEventRing(XHCI_INTERRUPTER& interrupter, const std::vector<uint32_t>& sizes);
// ERSTSZ 0, the binding forgotten, the ring freed when the interrupter owns it.
KX_EXPORT void InterrupterReleaseEventRing(XHCI_INTERRUPTER& interrupter);
KX_EXPORT void InterrupterWriteErdp(const XHCI_INTERRUPTER& interrupter, uint64_t value);

// A 64-bit register by the current host state's AC64 rule: one write with
// AC64, else the low dword at `offset`, then the high dword at offset + 4.
KX_EXPORT void WriteRegister64ByAc64(uint32_t space, uint32_t offset, uint64_t value);
KX_EXPORT void WriteRegister64Split(bool ac64, uint32_t space, uint32_t offset, uint64_t value);

// Capability values read once per loaded module.
KX_EXPORT uint16_t GetHciVersion();
KX_EXPORT uint8_t GetMaxEventRingSegmentTableSize();  // ERST Max, HCSPARAMS2 bits 7:4
// Forgets the cached values (a test that moves to another controller).
KX_EXPORT void ForgetCachedCapabilitiesForTesting();
