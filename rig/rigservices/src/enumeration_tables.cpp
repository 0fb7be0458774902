/*
 * Builds PORTSC values for port feature requests, and maps speeds, device descriptors and raw
 * descriptor bytes to the codes, names and flags that enumeration works with. The two feature
 * functions take a register value and return the value to write, or nullopt for a feature they do
 * not handle; they touch no register themselves. The two scan functions walk descriptor bytes and
 * set flags in the caller's structs without clearing any, so results from several calls add up.
 */
#include <rigservices/enumeration_tables.h>

#include <rigservices/ts_interface.h>

namespace rigservices {

using namespace portsc_bits;

namespace {

// The value written never carries PED (1 disables the port) nor a change bit
// (1 clears it) unless the feature asks for that bit.
constexpr uint32_t Quiet(uint32_t value) { return value & ~(kEnabled | kChanges); }

}  // namespace

// Features 2 and 33 change the link only on an enabled port. On a disabled one the value comes
// back with just PED and the change bits stripped, so writing it asks for no link change.
std::optional<uint32_t> PortscForSetFeature(uint32_t feature, uint32_t v, uint8_t value) {
  const bool enabled = (v & kEnabled) != 0;
  switch (feature) {
    case 2:  // PORT_SUSPEND: U3 with the strobe
      // The mask empties link-state bits 7 and 8 and the OR fills bits 5 and 6, so the field
      // becomes 3 whatever it held; 0x10000 is the strobe.
      return Quiet(enabled ? (v & 0xFFFFFE7Du) | 0x10060u : v);
    case 33:  // the link to U2
      return Quiet(enabled ? (v & 0xFFFFFE5Du) | 0x10040u : v);
    case 4:  // PORT_RESET
      return Quiet((v & 0x0E01FFE9u) | kReset);
    case 28:  // BH_PORT_RESET
      return Quiet((v & 0x0E01FFE9u) | kWarmReset);
    case 5:  // PORT_LINK_STATE = value
      // The old link state is masked out before the new one goes in, so value 5 lands as 0xA0 in
      // bits 5 to 8 with nothing left over.
      return Quiet((v & 0x0E00FE09u) | ((value & 0xFu) << 5) | kLinkWriteStrobe);
    case 8:  // PORT_POWER
      return Quiet(v | kPower);
    case 27:  // PORT_REMOTE_WAKE_MASK: the three wake-enable bits
      return Quiet((v & 0x1FFE9u) | ((value & 7u) << 25));
    case 31:  // resume: link state 15 with the strobe
      // State 15 sets the whole four-bit field, so the old state needs no masking first.
      return Quiet((v & 0xFFFFFFFDu) | 0x101E0u);
    default:
      return std::nullopt;
  }
}

std::optional<uint32_t> PortscForClearFeature(uint32_t feature, uint32_t v) {
  switch (feature) {
    // The OR has to follow Quiet, which would strip the very bit being written. The change-bit
    // cases below depend on the same order.
    case 1: return Quiet(v) | kEnabled;  // PORT_ENABLE: writing 1 disables the port
    case 2:
    case 31: return Quiet((v & 0xFFFFFE1Du) | kLinkWriteStrobe);  // back to U0
    case 8: return Quiet(v & ~kPower);
    case 16: return Quiet(v) | kConnectChange;
    case 17: return Quiet(v) | kEnableChange;
    case 19: return Quiet(v) | kOverCurrentChange;
    case 20: return Quiet(v) | kResetChange;
    case 25:
    case 38: return Quiet(v) | kLinkStateChange;
    case 26: return Quiet(v) | kConfigErrorChange;
    case 29: return Quiet(v) | kWarmResetChange;
    default: return std::nullopt;
  }
}

// Id 1 is full speed and id 2 low speed. Ids from 8 up have no case and become the id minus one,
// so 8 gives 7.
_USB_DEVICE_SPEED SpeedFromPortSpeedId(uint32_t speedId) {
  switch (speedId) {
    case 0: return UsbLowSpeed;
    case 1: return UsbFullSpeed;
    case 2: return UsbLowSpeed;
    case 3: return UsbHighSpeed;
    case 4: return UsbSuperSpeed;
    case 5: return UsbSuperSpeedPlus;
    case 6: return UsbSuperSpeedPlusGen1x2;
    case 7: return UsbSuperSpeedPlusGen2x2;
    default: return static_cast<_USB_DEVICE_SPEED>(speedId - 1);
  }
}

const char* SpeedName(int32_t speed) {
  switch (speed) {
    case UsbLowSpeed: return "LS";
    case UsbFullSpeed: return "FS";
    case UsbHighSpeed: return "HS";
    case UsbSuperSpeed: return "SS";
    case UsbSuperSpeedPlus: return "SSP";
    case UsbSuperSpeedPlusGen1x2: return "1x2S";
    case UsbSuperSpeedPlusGen2x2: return "2x2S";
    default: return "[Unknown, probably SSIC]";
  }
}

tagTS_DEVICE_TYPE DeviceNodeType(_USB_DEVICE_SPEED speed) { return CDevice::DeviceKindForSpeed(speed); }

// CHubDevice::TakeHubKind holds the same mapping for a hub object, so a new speed has to go into
// both.
tagTS_DEVICE_TYPE HubNodeType(_USB_DEVICE_SPEED speed) {
  switch (speed) {
    case UsbFullSpeed: return TS_FS_HUB;
    case UsbHighSpeed: return TS_HS_HUB;
    case UsbSuperSpeed: return TS_SS_HUB;
    case UsbSuperSpeedPlus: return TS_SSP_HUB;
    case UsbSuperSpeedPlusGen1x2: return TS_GEN1X2_HUB;
    case UsbSuperSpeedPlusGen2x2: return TS_GEN2X2_HUB;
    default: return TS_OTHER_SPEED_DEVICE;  // a low-speed hub does not exist
  }
}

bool IsHubNodeType(tagTS_DEVICE_TYPE type) { return CDevice::IsHubKind(type); }

ComplianceKind ClassifyComplianceDevice(const _USB_DEVICE_DESCRIPTOR& d) {
  const bool diagnostic = d.bDeviceClass == 0xDC;
  const bool sub1 = d.bDeviceSubClass == 0x01;
  if (d.bcdUSB == 0x0200 && diagnostic && sub1 && d.bDeviceProtocol == 0x01) return ComplianceKind::Usb2;
  const bool usb2Release = d.bcdUSB == 0x0200 || d.bcdUSB == 0x0201 || d.bcdUSB == 0x0210;
  if (usb2Release && diagnostic && sub1 && d.bDeviceProtocol == 0x03 && d.idVendor == 0x045E &&
      d.idProduct == 0x078F)
    return ComplianceKind::Usb2;
  // This test precedes the SuperSpeed rule, so a 0x0300 device of class 0xDC with this vendor id
  // is Usb2 whatever its subclass and protocol.
  if (diagnostic && d.idVendor == 0x040E) return ComplianceKind::Usb2;
  // A 3.3 device of the same class is not one of ours.
  const bool usb3Release = d.bcdUSB == 0x0300 || d.bcdUSB == 0x0310 || d.bcdUSB == 0x0320;
  if (usb3Release && diagnostic && sub1 && d.bDeviceProtocol == 0x03) return ComplianceKind::SuperSpeed;
  return ComplianceKind::None;
}

void ScanConfiguration(const uint8_t* data, size_t length, const _USB_DEVICE_DESCRIPTOR& device, CDeviceCaps& caps,
                       ConfigurationFinds& finds) {
  // Placed before the length check so that the device class counts even when there are no
  // configuration bytes.
  if (device.bDeviceClass == 0x0F) caps.healthcare = 1;
  if (data == nullptr || length < 9) return;
  if (data[7] & 0x20) caps.remoteWake = 1;
  size_t offset = 0;
  while (offset + 2 <= length) {
    const uint8_t bLength = data[offset];
    // A bLength of 0 would keep the walk in place for good, and one reaching past the buffer would
    // let the reads below overrun it. Either ends the scan and keeps the flags found so far.
    if (bLength < 2 || offset + bLength > length) break;
    const uint8_t type = data[offset + 1];
    if (type == 9) caps.otg = 1;  // OTG descriptor
    if (type == 4 && bLength >= 9) {
      const uint8_t cls = data[offset + 5], sub = data[offset + 6], protocol = data[offset + 7];
      if (cls == 0x0E) caps.video = 1;
      if (cls == 0x0F) caps.healthcare = 1;
      if (cls == 0x08) (protocol == 0x62 ? caps.attachedScsi : caps.massStorageBot) = 1;
      if (cls == 0xEF && sub == 0x03) caps.cbaf = 1;
      if (cls == 0x12) {
        caps.typeCBridge = 1;
        if (device.bDeviceClass == 0xDC && device.bDeviceSubClass == 0x02) caps.acb = 1;
      }
      if (cls == 0x01 && protocol == 0x30) caps.audio3 = 1;
      if (cls == 0x03) finds.hidInterface = true;
      if (cls == 0x09) finds.hubInterface = true;
    }
    offset += bLength;
  }
}

void ScanBosCapabilities(const uint8_t* data, size_t length, CDeviceCaps& caps) {
  if (data == nullptr || length < 5) return;
  // Starts behind the BOS header. A header length below 5 is raised to 5, so header bytes are not
  // taken for a capability.
  size_t offset = data[0] >= 5 ? data[0] : 5;
  while (offset + 3 <= length) {
    const uint8_t bLength = data[offset];
    // Three is the minimum because the capability type is read from the third byte.
    if (bLength < 3 || offset + bLength > length) break;
    if (data[offset + 1] == 0x10) {
      switch (data[offset + 2]) {
        case 0x06: caps.powerDelivery = 1; break;
        case 0x0D: caps.billboard = 1; break;
        case 0x0E: caps.typeCAuth = 1; break;
        default: break;
      }
    }
    offset += bLength;
  }
}

}  // namespace rigservices
