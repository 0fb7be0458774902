// Device state and alternate settings for the video tests.
#include <benchcore/UIUpdate.h>

#include "videotests/device_state.h"
#include "videotests/walks.h"

namespace uvc {

namespace {

constexpr uint32_t kLowSpeed = 0;
constexpr uint32_t kFullSpeed = 1;
constexpr uint8_t kDefaultState = 0;
constexpr uint8_t kAddressedState = 1;

}  // namespace

// False covers a failed speed query, a low speed device and any other speed alike, so a caller
// cannot tell these apart from the result; only low speed adds an error line here.
bool IsFullSpeedDevice(VideoLog& log, const DeviceStateServices& services) {
  uint32_t speed = kFullSpeed;
  if (Failed(services.speed(speed))) return false;
  if (speed == kLowSpeed) log.Error("There is no Video Class Low Speed Device.");
  return speed == kFullSpeed;
}

RETURN_CODE ResetToAddressedState(VideoLog& log, const DeviceStateServices& services) {
  // Read before the reset, because a USB device in its Default State answers at address 0; the
  // saved address is handed back before the Addressed State is set up.
  const uint8_t address = services.address();
  RETURN_CODE status = services.initializeState(kDefaultState);
  if (Failed(status)) {
    log.Error("Could not set the device in its Default State.");
    (void)CUIUpdate::DoUpdate(false, false);
    return status;
  }
  log.Info("The device is in its Default State.");
  services.pause(kStatePauseMs);
  services.setAddress(address);
  status = services.initializeState(kAddressedState);
  // The pause comes before the status is looked at, so it is kept after a failure too.
  services.pause(kStatePauseMs);
  if (Failed(status))
    log.Error("Could not set the device in its Addressed State.");
  else
    log.Info("The device is in its Addressed State.");
  (void)CUIUpdate::DoUpdate(false, false);
  return status;
}

uint32_t EndpointCapacity(uint16_t wMaxPacketSize, bool fullSpeed) {
  // Bits 0 to 10 hold the packet size, and bits 11 and 12 the extra transactions per microframe,
  // which count only above full speed. For example, 0x1400 gives 1024 bytes and 2 extra
  // transactions, so 1024 * 3 = 3072, or 1024 when fullSpeed is set.
  const uint32_t size = wMaxPacketSize & 0x7FFu;
  if (fullSpeed) return size;
  return size * (1 + ((wMaxPacketSize >> 11) & 3u));
}

RETURN_CODE FindAlternateSettingForPayload(VideoLog& log, const BlockView& view, Position start, uint32_t payload,
                                           uint8_t interfaceNumber, uint16_t remaining, bool fullSpeed,
                                           uint8_t* found) {
  Position interface = FindDescriptorType(view, kInterfaceType, start, remaining);
  // The walk ends at the first interface descriptor with another number, so the settings of one
  // interface must stand together. The first setting that is large enough wins, even if a later
  // one would fit more closely.
  while (interface != nullptr && view.At(interface, 2) == interfaceNumber) {
    const uint8_t alternate = view.At(interface, 3);
    // Setting 0 is never a candidate; meeting it is logged and the walk goes on.
    if (alternate == 0) {
      log.Error("Alternate setting are misplaced in Interface Number: %x\n", interfaceNumber);
    } else {
      // Looking ahead uses its own copy of the count, so the outer walk's remaining stays in step
      // with interface.
      uint16_t ahead = remaining;
      const Position endpoint = NextDescriptor(view, interface, ahead);
      // Only the descriptor directly after the interface is considered; if it is not an endpoint,
      // the setting is logged and skipped.
      if (endpoint != nullptr && view.At(endpoint, 1) == kEndpointType) {
        // A payload of 2000 fits an endpoint with 0x0C00 above full speed (1024 * 2 = 2048), but
        // not at full speed (1024).
        if (EndpointCapacity(view.Word(endpoint, 4), fullSpeed) >= payload) {
          if (found != nullptr) *found = alternate;
          return 0;
        }
      } else {
        log.Error("There is no Endpoint Descriptor (or it is misplaced) in Alternate setting: %x of Interface Number: %x.",
                  alternate, interfaceNumber);
      }
    }
    interface = FindDescriptorType(view, kInterfaceType, interface, remaining);
  }
  return kFailed;
}

RETURN_CODE SelectAlternateSettingForPayload(VideoLog& log, const DeviceStateServices& services, const BlockView& view,
                                             Position start, uint32_t payload, uint8_t interfaceNumber,
                                             uint16_t remaining, bool fullSpeed) {
  uint8_t alternate = 0;
  if (FindAlternateSettingForPayload(log, view, start, payload, interfaceNumber, remaining, fullSpeed, &alternate) != 0)
    return kFailed;
  // A refused selection returns the same kFailed as a search without a match; the error line
  // logged here marks the refusal.
  if (Failed(services.setInterface(interfaceNumber, alternate))) {
    log.Error(" The selection of the Alternate Setting was not successful, I/F number: %x and Alt. Number: %x.",
              interfaceNumber, alternate);
    return kFailed;
  }
  log.Info(" The selection of the Alternate Setting was successful, I/F number: %x and Alt. Number: %x.",
           interfaceNumber, alternate);
  return 0;
}

}  // namespace uvc
