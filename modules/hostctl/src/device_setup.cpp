/*
 * Prepares a new device's input contexts, reads its descriptors over the default control endpoint,
 * and answers two controller-wide questions: the interrupt vector count and the USB 3.2 speed
 * limit. The control endpoint set-up creates the transfer ring, and the descriptor readers later
 * fetch that ring from the context they are given, so they throw if it has none. The readers share
 * one routine that queues a control transfer and waits for its event; a completion code other than
 * 1 (Success) fails the test.
 */
#include "hostctl/device_setup.h"
#include "settings_key.h"

#include "hostctl/commands.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/pci_checks.h"
#include "hostctl/port_regs.h"
#include "hostctl/suite.h"

#include <benchcore/Registry.h>

#include "transfer_trbs.h"

#include <cstring>

namespace {

constexpr uint32_t kDescriptorWaitMs = 1000;
// PCI capability IDs, matched against each entry the capability walk reports.
constexpr uint8_t kMsiId = 0x05;
constexpr uint8_t kMsixId = 0x11;
constexpr uint32_t kControlEndpointType = 4;
constexpr uint32_t kControlErrorCount = 3;
constexpr uint32_t kControlRingTrbs = 256;
using hostctl::kSettingsKey;

// GET_DESCRIPTOR of `wValue` with `length` bytes on DCI 1 of the context:
// the Transfer Event, with the bytes read in `out` when it is Success.
CXHCIEventTrb ReadDescriptor(XHCI_CONTEXT_BUFFER& context, uint16_t wValue, uint16_t length, uint8_t* out) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  CXHCIEndpointContext* ep0 = ContextBufferGetEndpointContext(context, 1, state.csz);
  CXHCITransferRing* ring = ep0->GetTransferRing();
  ThrowUnless(ring != nullptr);
  hostctl::transfer::ScopedDriverBuffer buffer;
  CXHCITestSuite::AllocateBuffer(buffer.buffer, length, 1);
  // 0x80 with request 6 is a device-to-host GET_DESCRIPTOR. The high byte of wValue is the
  // descriptor type and the low byte its index, so 0x0100 asks for the device descriptor and
  // 0x0200 for configuration 0.
  const uint64_t setup = hostctl::transfer::SetupPacket(0x80, 6, wValue, 0, length);
  constexpr uint32_t kIdt = 1u << 6, kIoc = 1u << 5, kDirIn = 1u << 16;
  // Immediate data: the 8 setup bytes travel inside the TRB itself, not behind a pointer.
  hostctl::transfer::PlaceTrb(*ring, kTrbSetupStage, setup, 8, kIdt);
  hostctl::transfer::PlaceTrb(*ring, kTrbDataStage, buffer.buffer.physicalAddress, length, kDirIn);
  // The status stage runs opposite to the IN data stage, so the direction bit stays clear. Only
  // this TRB asks for an interrupt, so a successful transfer reports once, after the data has
  // arrived.
  hostctl::transfer::PlaceTrb(*ring, kTrbStatusStage, 0, 0, kIoc);
  ring->RingDoorbell();
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, kDescriptorWaitMs, kTrbTransferEvent);
  if (event.CompletionCode() == 1) CXHCITestSuite::ReadBuffer(buffer.buffer, 0, length, out);
  return event;
}

}  // namespace

uint16_t GetControlMaxPacketSize(uint32_t speed) {
  switch (speed) {
    // 8 is the smallest size a full speed device may have, so it works before the real size is
    // known.
    case kSpeedFull: case kSpeedLow: return 8;
    case kSpeedHigh: return 64;
    case kSpeedSuper: case kSpeedSuper + 1: return 512;
    default:
      LogSuiteFormatted(kLevelError, "Invalid port speed (%d)\n", static_cast<int>(speed));
      ThrowTestFailure();
  }
}

void InputContextSetUpSlot(XHCI_CONTEXT_BUFFER& input, CXHCIPortRegs& port, uint32_t speed) {
  using namespace context_fields::slot;
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  slot->Set(kSpeed, speed);
  slot->Set(kRouteString, port.GetRouteString());
  slot->Set(kContextEntries, 1);
  // Low and full speed devices behind a high speed hub are reached through its transaction
  // translator; other speeds leave these fields untouched.
  if (speed == kSpeedFull || speed == kSpeedLow) {
    slot->Set(kTtHubSlotId, port.GetHubSlotId());
    slot->Set(kTtPortNumber, port.GetRouteString() & 0xFF);
  }
  slot->Set(kRootHubPortNumber, port.GetRootPortNumber());
  SlotContextWrite(*slot);
}

void InputContextSetUpControlEndpoint(XHCI_CONTEXT_BUFFER& input, uint32_t speed) {
  InputContextSetUpControlEndpointOfSize(input, GetControlMaxPacketSize(speed));
}

// Takes the size directly, for a device whose control packet size differs from its speed's
// default.
void InputContextSetUpControlEndpointOfSize(XHCI_CONTEXT_BUFFER& input, uint16_t maxPacketSize) {
  using namespace context_fields::endpoint;
  CXHCIEndpointContext* ep0 = InputContextAddEndpoint(input, 1, CurrentHostState().csz);
  ep0->Set(kEpType, kControlEndpointType);
  ep0->Set(kCErr, kControlErrorCount);
  ep0->Set(kMaxPacketSize, maxPacketSize);
  // Created before the write, because the endpoint context carries the ring's address to the
  // controller.
  ep0->CreateTransferRing({kControlRingTrbs});
  ep0->Write();
}

// Eight bytes are just enough to reach bMaxPacketSize0 at offset 7, and fit in one packet at every
// speed.
USB_DEVICE_DESCRIPTOR_BYTES GetDeviceDescriptorPrefix(XHCI_CONTEXT_BUFFER& context) {
  USB_DEVICE_DESCRIPTOR_BYTES descriptor;
  const CXHCIEventTrb event = ReadDescriptor(context, 0x0100, 8, descriptor.bytes);
  FailUnless(event.CompletionCode() == 1, "GET_DESCRIPTOR(device) transfer failed for 8 byte read.");
  return descriptor;
}

USB_DEVICE_DESCRIPTOR_BYTES GetSlotDeviceDescriptor(XHCI_CONTEXT_BUFFER& context, uint32_t length) {
  // The read copies length bytes into the fixed array, so a larger length would overrun it.
  ThrowUnless(length != 0 && length <= sizeof(USB_DEVICE_DESCRIPTOR_BYTES::bytes));
  USB_DEVICE_DESCRIPTOR_BYTES descriptor;
  const CXHCIEventTrb event = ReadDescriptor(context, 0x0100, static_cast<uint16_t>(length), descriptor.bytes);
  if (event.CompletionCode() != 1) {
    event.Dump(kLevelInfo);
    FailUnless(false, "GET_DESCRIPTOR(device) transfer failed.");
  }
  return descriptor;
}

std::unique_ptr<uint8_t[]> GetSlotConfigDescriptor(XHCI_CONTEXT_BUFFER& context, uint16_t length) {
  ThrowUnless(length != 0);
  // The nothrow form returns null on failure, which lets the next line report it as a test
  // failure. The caller owns the block.
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[length]());
  FailUnless(block != nullptr, "AllocateMemory for pConfigDescriptor failed.");
  const CXHCIEventTrb event = ReadDescriptor(context, 0x0200, length, block.get());
  if (event.CompletionCode() != 1) {
    event.Dump(kLevelInfo);
    FailUnless(false, "GET_DESCRIPTOR(Configuration) transfer failed.");
  }
  return block;
}

uint16_t GetInterruptVectorCount() {
  LogProcessingPciCaps();
  const hostctl::ConfigReader read = [](uint32_t offset, uint32_t size) {
    return CXHCITestSuite::ReadConfigSpace(offset, size);
  };
  const uint8_t first = static_cast<uint8_t>(read(hostctl::kCapabilitiesPointerOffset, 1));
  // A zero pointer means there is no capability list, leaving a single vector.
  if (first == 0) return 1;
  uint16_t count = 1;
  const hostctl::PciCapabilityWalk walk = hostctl::WalkPciCapabilities(read, first, [&](uint8_t at, uint8_t id) {
    if (id == kMsiId) {
      const uint16_t control = static_cast<uint16_t>(read(at + 2u, 2));
      // Bits 4 to 6 hold the enabled message count as a power of two: control 0x0037 gives 3, so 8
      // vectors.
      const uint32_t enable = (control >> 4) & 7u;
      count = static_cast<uint16_t>(1u << enable);
      LogSuiteFormatted(kLevelInfo,
                        "MSI Cap found:  MessageControl=0x%x  MSIEnabled=%d MultipleMessageCapable = 0x%x "
                        "MultipleMessageEnable = 0x%x (%d)\n",
                        control, control & 1, (control >> 1) & 7, enable, count);
    } else if (id == kMsixId) {
      const uint16_t tableSize = static_cast<uint16_t>(read(at + 2u, 2) & 0x7FFu);
      // The table size field is stored as one less than the entry count: 7 means 8 vectors. If
      // both capabilities are present, the one later in the list sets the result.
      count = static_cast<uint16_t>(tableSize + 1);
      LogMsiXCapFound(tableSize, tableSize, count);
    }
  });
  // An incomplete walk fails here, so a count from a partly read list is never returned.
  FailUnless(walk.ended, walk.problem.c_str());
  return count;
}

uint32_t GetMaxUsb32Speed() {
  uint32_t value = 0;
  // Without the setting the limit is 3, the index of Gen2x2.
  if (!TS_GetRegistryDword(HKEY_LOCAL_MACHINE, kSettingsKey, "MaxUSB32Speed", &value)) return 3;
  static constexpr const char* kNames[] = {"Gen1x1", "Gen1x2", "Gen2x1", "Gen2x2"};
  LogSuiteFormatted(kLevelWarning, "Using %s as maximum speed capability for USB 3.2 ports.",
                    kNames[value < 3 ? value : 3]);
  return value;
}
