#include "hostctl/hub_requests.h"

#include "hostctl/commands.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/suite.h"

#include "transfer_trbs.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

constexpr uint32_t kRequestWaitMs = 1000;
constexpr uint32_t kIdt = 1u << 6;
constexpr uint32_t kIoc = 1u << 5;
constexpr uint32_t kDirIn = 1u << 16;
constexpr uint8_t kHubClass = 9;
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr uint32_t kInterruptInType = 7;
constexpr uint32_t kConfigHeaderBytes = 9;
constexpr uint32_t kInterfaceBytesRead = 6;  // up to bInterfaceClass
constexpr uint32_t kEndpointBytesRead = 7;   // up to bInterval
constexpr TrbField kTtThinkTime{2, 16, 2};
constexpr const char* kWalkError = "Internal error processing interface descriptors";

// One request on the hub's default control endpoint; true when its Transfer
// Event says Success, with an IN data stage's bytes in `data`.
bool HubRequest(EXTERNAL_HUB& hub, uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                uint8_t* data) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  ThrowUnless(hub.inputContext != nullptr);
  CXHCITransferRing* ring = ContextBufferGetEndpointContext(*hub.inputContext, 1, state.csz)->GetTransferRing();
  ThrowUnless(ring != nullptr);
  hostctl::transfer::ScopedDriverBuffer buffer;
  const uint64_t setup = hostctl::transfer::SetupPacket(type, request, value, index, length);
  hostctl::transfer::PlaceTrb(*ring, kTrbSetupStage, setup, 8, kIdt);
  if (length != 0) {
    CXHCITestSuite::AllocateBuffer(buffer.buffer, length, 1);
    hostctl::transfer::PlaceTrb(*ring, kTrbDataStage, buffer.buffer.physicalAddress, length, kDirIn);
  }
  hostctl::transfer::PlaceTrb(*ring, kTrbStatusStage, 0, 0, kIoc | (length != 0 ? 0 : kDirIn));
  ring->RingDoorbell();
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, kRequestWaitMs, kTrbTransferEvent);
  if (event.CompletionCode() != kCompletionSuccess) return false;
  if (length != 0) CXHCITestSuite::ReadBuffer(buffer.buffer, 0, length, data);
  return true;
}

// The next descriptor of `type` from `at` whose first `needed` bytes lie
// within `end` and that `wanted` takes; each descriptor is stepped over by
// its bLength. A bLength of 0 fails the test (the walk would stand still);
// a descriptor of the type whose bytes run past `end` ends the walk, which
// reads nothing beyond it.
std::optional<uint32_t> FindDescriptor(const uint8_t* set, uint32_t at, uint32_t end, uint8_t type, uint32_t needed,
                                       bool (*wanted)(const uint8_t*)) {
  while (at < end && end - at >= 2) {
    const uint32_t length = set[at];
    FailUnless(length != 0, kWalkError);
    if (set[at + 1] == type) {
      if (needed > end - at) return std::nullopt;
      if (wanted(set + at)) return at;
    }
    at += length;
  }
  return std::nullopt;
}

}  // namespace

uint32_t HubGetPortStatus(EXTERNAL_HUB& hub, uint8_t port) {
  uint8_t bytes[4] = {};
  FailUnless(HubRequest(hub, 0xA3, 0, 0, port, sizeof bytes, bytes), "GET_PORT_STATUS() transfer failed.");
  return bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

void HubSetPortFeature(EXTERNAL_HUB& hub, uint8_t feature, uint8_t port) {
  FailUnless(HubRequest(hub, 0x23, 3, feature, port, 0, nullptr), "SET_PORT_FEATURE() transfer failed.");
}

void HubClearPortFeature(EXTERNAL_HUB& hub, uint8_t feature, uint8_t port) {
  FailUnless(HubRequest(hub, 0x23, 1, feature, port, 0, nullptr), "CLEAR_PORT_FEATURE() transfer failed.");
}

TEST_STATUS HubGetHubDescriptor(EXTERNAL_HUB& hub) {
  const bool superSpeed = hub.SuperSpeed();
  const uint16_t length = superSpeed ? 12 : 71;
  uint8_t bytes[71] = {};
  FailUnless(HubRequest(hub, 0xA0, 6, superSpeed ? 0x2A00 : 0x2900, 0, length, bytes),
             "GET_HUB_DESCRIPTOR() transfer failed.");
  std::memcpy(hub.hubDescriptor, bytes, length);
  hub.portCount = bytes[2];
  return 1;
}

bool HubSetHubDepth(EXTERNAL_HUB& hub) {
  if (!hub.SuperSpeed()) return true;
  return HubRequest(hub, 0x20, 12, hub.hubDepth, 0, 0, nullptr);
}

TEST_STATUS HubConfigure(EXTERNAL_HUB& hub, uint32_t hubSpeedId) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  ThrowUnless(hub.inputContext != nullptr && hub.deviceContext != nullptr);
  const std::unique_ptr<uint8_t[]> header = GetSlotConfigDescriptor(*hub.inputContext, kConfigHeaderBytes);
  const uint16_t total = static_cast<uint16_t>(header[2] | (header[3] << 8));
  const uint8_t configurationValue = header[5];
  std::unique_ptr<uint8_t[]> set;
  uint32_t end = 0;
  if (total > 0) {
    set = GetSlotConfigDescriptor(*hub.inputContext, total);
    end = total;
  }
  // The walk ends at wTotalLength, within the bytes read.
  const auto isHubInterface = [](const uint8_t* d) { return d[5] == kHubClass; };
  const std::optional<uint32_t> interface =
      end > kConfigHeaderBytes
          ? FindDescriptor(set.get(), kConfigHeaderBytes, end, kInterfaceType, kInterfaceBytesRead, isHubInterface)
          : std::nullopt;

  SetConfiguration(*ContextBufferGetEndpointContext(*hub.inputContext, 1, state.csz)->GetTransferRing(),
                   configurationValue);
  HubGetHubDescriptor(hub);
  if (!interface) return 1;

  const auto anyEndpoint = [](const uint8_t*) { return true; };
  // No endpoint after the hub interface within the set: the fields below
  // would be read from beyond it.
  const std::optional<uint32_t> endpoint =
      FindDescriptor(set.get(), *interface + set[*interface], end, kEndpointType, kEndpointBytesRead, anyEndpoint);
  FailUnless(endpoint.has_value(), kWalkError);
  const uint8_t* ep = set.get() + *endpoint;
  if ((ep[2] & 0x80) == 0) return 0x80000000u;
  const uint32_t dci = (ep[2] & 0x0F) * 2u + 1u;
  const uint16_t maxPacket = static_cast<uint16_t>(ep[4] | (ep[5] << 8));

  // The input context names just what the command changes: the slot and
  // the status endpoint (the default control endpoint's flag from its
  // addressing would be refused).
  InputContextClearControlFlags(*hub.inputContext);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(*hub.inputContext);
  slot->Set(context_fields::slot::kContextEntries, dci);
  slot->Set(context_fields::slot::kHub, 1);
  slot->Set(context_fields::slot::kNumberOfPorts, hub.hubDescriptor[2]);
  if (!hub.SuperSpeed()) {
    const uint16_t characteristics = static_cast<uint16_t>(hub.hubDescriptor[3] | (hub.hubDescriptor[4] << 8));
    slot->Set(kTtThinkTime, (characteristics >> 5) & 3u);
  }
  SlotContextWrite(*slot);
  hub.statusEndpoint = static_cast<uint8_t>(dci);

  using namespace context_fields::endpoint;
  CXHCIEndpointContext* context = InputContextAddEndpoint(*hub.inputContext, dci, state.csz);
  context->Set(kEpType, kInterruptInType);
  context->Set(kMaxPacketSize, maxPacket);
  if (hubSpeedId == kSpeedHigh) context->Set(kMaxBurstSize, (maxPacket >> 11) & 3u);
  context->Set(kMaxEsitPayloadLo, maxPacket);
  context->Set(kInterval, static_cast<uint8_t>(ep[6] - 1));
  context->Write();

  if (ContextBufferGetEndpointContext(*hub.deviceContext, dci, state.csz)->Get(kEpState) != 0) return 1;
  CXHCIEventTrb event;
  HostConfigureEndpoint(state, event, hub.slotId, *hub.inputContext, 0);
  FailUnless(event.CompletionCode() == kCompletionSuccess, "Configure Endpoint Command failed.");
  return 1;
}
