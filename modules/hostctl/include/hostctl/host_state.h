// The per-test mirror of what a test set up on the controller: the controller
// structures (command ring, DCBAA), the interrupters with their event rings,
// the input context of every slot and the capability flags read anew for each
// test. It owns all of it. Also the controller's life cycle (run/stop, reset,
// the standard bring-up) and the capability values read once per loaded
// module.
#pragma once

#include <hostctl/contexts.h>
#include <hostctl/event_ring.h>
#include <hostctl/port_regs.h>
#include <hostctl/ring.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

struct KX_EXPORT CONTROLLER_STRUCTURES {
  std::unique_ptr<PORT_REGS_MAP> portMap;  // built on first use
  std::unique_ptr<CXHCICommandRing> commandRing;
  std::unique_ptr<XHCI_DCBAA> dcbaa;
};

// One interrupter: its number and the event ring bound to it.
struct KX_EXPORT XHCI_INTERRUPTER {
  uint16_t number = 0;
  CXHCIEventRing* eventRing = nullptr;  // owned when the ring's owner is this interrupter
};

inline constexpr uint32_t kInterrupterCount = 1024;
inline constexpr uint32_t kSlotIdCount = 256;

struct KX_EXPORT HOST_CONTROLLER_STATE {
  HOST_CONTROLLER_STATE();
  // Frees what is left without telling the controller anything it cannot
  // take (HostTeardown is the orderly way out).
  ~HOST_CONTROLLER_STATE();
  HOST_CONTROLLER_STATE(const HOST_CONTROLLER_STATE&) = delete;
  HOST_CONTROLLER_STATE& operator=(const HOST_CONTROLLER_STATE&) = delete;

  CONTROLLER_STRUCTURES structures;
  std::array<std::unique_ptr<XHCI_INTERRUPTER>, kInterrupterCount> interrupters;
  std::array<std::unique_ptr<XHCI_CONTEXT_BUFFER>, kSlotIdCount> inputContexts;
  bool csz = false;
  uint16_t scratchpadCount = 0;
  bool fse = false;
  bool ac64 = false;  // 64-bit registers are written whole, else low dword then high
  // Data buffers of transfers queued and never awaited: the controller may
  // still write them, so they are freed with the structures, once it stopped.
  std::vector<DRIVER_BUFFER> transferBuffers;
};

// The running test's state (fail without a suite or a state).
KX_EXPORT HOST_CONTROLLER_STATE& CurrentHostState();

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

// Capability values, each register read once per loaded module (also across
// a controller reset or another controller).
KX_EXPORT uint8_t GetMaxDeviceSlots();
KX_EXPORT uint16_t GetMaxInterrupters();
KX_EXPORT uint8_t GetMaxPorts();
// A suite start reads the capability registers of its controller afresh.
KX_EXPORT void ForgetCapabilityRegisters();
KX_EXPORT uint16_t GetHciVersion();
// The entries an event ring segment table may have: 2 to the power of ERST
// Max (HCSPARAMS2 bits 7:4), 1 to 32768.
KX_EXPORT uint32_t GetMaxEventRingSegmentTableSize();
KX_EXPORT bool IsStoppedShortPacketCapable();

// --- Life cycle (failures throw CXHCITestException(0x80000000)) ---

// Run (1) or stop (0) the controller; true once USBSTS.HCH shows it, false
// after 1000 ms. A controller already there is not written. Above 1: fail.
KX_EXPORT bool SetRunStop(uint32_t run);
// Halts ("StopHC timeout.\n") and resets ("HCRST timeout.\n") the controller.
KX_EXPORT void ResetHC();
KX_EXPORT void StartHC();  // "StartHC timeout.\n"
KX_EXPORT void StopHC();   // "StopHC timeout.\n"
// The standard bring-up: reset, primary event ring of 256 TRBs with its
// interrupt enabled, INTE, a command ring of 4 TRBs, every slot with the
// state's scratchpads, run. Does nothing on a state that has its primary ring.
KX_EXPORT void HostInitialize(HOST_CONTROLLER_STATE& state);
KX_EXPORT CXHCIEventRing* HostSetUpPrimaryEventRing(HOST_CONTROLLER_STATE& state, const std::vector<uint32_t>& sizes,
                                                    bool enableInterrupt);
// MaxSlotsEn and a new DCBAA (DCBAAP written); above MaxSlots, or a second
// DCBAA, fails.
KX_EXPORT XHCI_DCBAA* HostConfigureSlots(HOST_CONTROLLER_STATE& state, uint8_t slots, uint16_t scratchpads);
KX_EXPORT XHCI_DCBAA* GetDcbaa(HOST_CONTROLLER_STATE& state);
KX_EXPORT XHCI_CONTEXT_BUFFER* HostGetInputContext(HOST_CONTROLLER_STATE& state, uint8_t slotId, bool csz);
KX_EXPORT void HostFreeInputContext(HOST_CONTROLLER_STATE& state, uint8_t slotId);
// Frees every software structure and makes new empty ones; no register but
// the ERSTSZ of each bound ring is written.
KX_EXPORT void HostResetState(HOST_CONTROLLER_STATE& state);
// Stops the controller ("StopHC timeout.\n" and fail before anything is
// freed), then frees what HostResetState frees.
KX_EXPORT void HostTeardown(HOST_CONTROLLER_STATE& state);
