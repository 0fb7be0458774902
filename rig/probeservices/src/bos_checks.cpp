// The BOS capability checks: the BOS header and its bookkeeping, then each
// device capability a SuperSpeed device may carry. Each finding is a log line
// and a USB 3 (or USB 2) assertion; the result has bit 31 when anything failed.
//
// The set is walked only inside its bytes, and each capability found is
// handed to its check as a zero-padded copy of 256 bytes, so a check reads
// its fixed fields without ever leaving the set; fields a short capability
// lacks read as 0 (its length check fails first).
#include <probeservices/bos_descriptor.h>
#include <probeservices/xhci_helper.h>

#include <corekit/exceptions.h>
#include <desckit/debug_caps.h>
#include <rigservices/device.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bos_walk.h"
#include "probe_internal.h"

using namespace probe;

namespace {

using CapabilityCopy = std::array<uint8_t, 256>;

// The length is a single byte, so at most 255 bytes are copied and the 256-byte block cannot
// overflow. A capability of 7 bytes leaves bytes 7 to 255 at zero.
CapabilityCopy CopyOf(const uint8_t* capability, uint8_t length) {
  CapabilityCopy copy{};
  std::memcpy(copy.data(), capability, length);
  return copy;
}

// For values 0 to 3 the index is also the bit number in wSpeedsSupported, which lets the
// SuperSpeed check pass either a bit number or the raw bFunctionalitySupport. Values from 7 up
// come straight from the device and get the fallback text instead of an access past the table.
const char* CapabilitySpeedName(unsigned speed) {
  static const char* const kNames[] = {"Low Speed",           "Full Speed",
                                       "High Speed",          "SuperSpeed",
                                       "SuperSpeedPlus Gen2x1", "SuperSpeedPlus Gen1x2",
                                       "SuperSpeedPlus Gen2x2"};
  return speed < sizeof kNames / sizeof kNames[0] ? kNames[speed] : "unknown speed";
}

const char* LinkProtocolName(unsigned protocol) {
  switch (protocol) {
    case 0: return "SuperSpeed";
    case 1: return "SuperSpeedPlus";
    default: return "<reserved>";
  }
}

USB3_Assertion_Tags Tag(unsigned tag) { return static_cast<USB3_Assertion_Tags>(tag); }

// The sublink speed attributes a SuperSpeedPlus capability really holds:
// SSAC + 1, but never more than fit in its bLength.
unsigned AttributesHeld(const _FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_USB_DESCRIPTOR& capability) {
  // SSAC is stored as the count minus one. With SSAC 3 and bLength 20 the capability names 4
  // attributes, but (20 - 12) / 4 gives room for 2, so the result is 2.
  const unsigned named = capability.SublinkSpeedAttrCount() + 1;
  // The test for 12 keeps the unsigned subtraction from wrapping: a shorter capability would
  // otherwise yield a huge count and the walks would leave the copy.
  const unsigned fit = capability.bLength >= 12 ? (capability.bLength - 12u) / 4u : 0u;
  return named < fit ? named : fit;
}

_FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_SPEED Attribute(
    const _FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_USB_DESCRIPTOR& capability, unsigned index) {
  // The attributes start after 12 bytes of fixed fields and take 4 bytes apiece, so index 2 lies
  // at offset 20. The index must stay below AttributesHeld, as there is no range check here.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&capability) + 12 + 4 * index;
  return {Le32(bytes)};
}

}  // namespace

RETURN_CODE CXhciHelper::CheckBOSDescriptor(_USB_BOS_DESCRIPTOR* set) {
  // A null set is passed on with a length of 0; the overload below turns it away before it looks
  // at the length.
  return CheckBOSDescriptor(set, set ? set->wTotalLength : 0);
}

// Checks the header first, then walks the set once to count, measure and copy its capabilities,
// and hands the copies to the individual checks after that. A fault in the header, the capability
// count or the total length ends the check at once, so capability findings are reported for sets
// whose bookkeeping adds up.
RETURN_CODE CXhciHelper::CheckBOSDescriptor(_USB_BOS_DESCRIPTOR* set, uint32_t held) {
  if (set == nullptr) return kGeneralFailure;
  KXLogger* logger = Log();
  const auto* bytes = reinterpret_cast<const uint8_t*>(set);
  // The test of held has to stand first: with fewer bytes than a header, bLength may lie outside
  // what can be read. The log line below guards its own read in the same way and prints 0 for an
  // empty set.
  if (held < sizeof(_USB_BOS_DESCRIPTOR) || set->bLength != sizeof(_USB_BOS_DESCRIPTOR)) {
    LogLine(logger, kError, "BOS descriptor bLength incorrect(0x%02X)\n", held >= 1 ? bytes[0] : 0);
    LogAssertUSB3(Tag(168));
    return kGeneralFailure;
  }
  LogLine(logger, kInfo, "BOS descriptor bLength : 0x%02X\n", set->bLength);
  LogLine(logger, kInfo, "BOS descriptor bDescriptorType : 0x%02X\n", set->bDescriptorType);
  LogLine(logger, kInfo, "BOS descriptor bTotalLength : 0x%02X\n", set->wTotalLength);
  LogLine(logger, kInfo, "BOS descriptor bNumDeviceCaps : 0x%02X\n", set->bNumDeviceCaps);
  if (set->bDescriptorType != usbdesc::kBos) {
    LogLine(logger, kError, "BOS descriptor type incorrect : 0x%02X\n", set->bDescriptorType);
    LogAssertUSB3(Tag(169));
    return kGeneralFailure;
  }

  // The last capability of each checked type wins; platform capabilities are all kept.
  struct Found {
    bool present = false;
    CapabilityCopy copy{};
  } superSpeed, usb20, container, superSpeedPlus, ptm;
  std::vector<CapabilityCopy> platforms;
  unsigned count = 0;
  // The sum starts with the 5 bytes of the header. A set with capabilities of 7, 10 and 20 bytes
  // adds up to 42, so wTotalLength must read 0x002A.
  uint16_t lengthSum = sizeof(_USB_BOS_DESCRIPTOR);
  const BosWalkEnd end =
      WalkBosCapabilities(bytes, BosWalkLength(bytes, held), [&](const uint8_t* capability, uint8_t length) {
        // Counting and adding come before the look at the type, so unknown and repeated
        // capabilities also enter the totals compared with bNumDeviceCaps and wTotalLength.
        ++count;
        lengthSum = static_cast<uint16_t>(lengthSum + length);
        // A capability shorter than 3 bytes has no type byte. It is given type 0 rather than a
        // byte that belongs to whatever follows it.
        const uint8_t type = length >= 3 ? capability[2] : 0;
        Found* keep = nullptr;
        switch (type) {
          case usbdesc::kCapSuperSpeed: keep = &superSpeed; break;
          case usbdesc::kCapUsb20Extension: keep = &usb20; break;
          case usbdesc::kCapContainerId: keep = &container; break;
          case usbdesc::kCapSuperSpeedPlus: keep = &superSpeedPlus; break;
          case usbdesc::kCapPrecisionTimeMeasurement: keep = &ptm; break;
          // This case and the default leave the callback directly, because keep is still null for
          // them and the assignment after the switch dereferences it.
          case usbdesc::kCapPlatform: platforms.push_back(CopyOf(capability, length)); return;
          default: LogLine(logger, kInfo, "Found Capability Descriptor: type = %d, length = %d\n", type, length); return;
        }
        *keep = {true, CopyOf(capability, length)};
      });
  if (end.broken)
    LogLine(logger, kError, "Descriptor at offset 0x%04X of the BOS descriptor has bLength 0x%02X: it does not fit "
            "in the bytes left, so the capabilities after it cannot be found.\n", end.offset, end.length);
  LogLine(logger, kInfo, "Number of Device Capability Descriptors found : %d\n", count);
  // Compared after the walk, since the number is what was found and not what the header claims. If
  // the header says 4 and the walk finds 3, the check ends here with assertion 170.
  if (set->bNumDeviceCaps != count) {
    LogLine(logger, kError,
            "Number of device capabilities did not equal the number of capability descriptors in BOS\n");
    LogAssertUSB3(Tag(170));
    return kGeneralFailure;
  }
  if (set->wTotalLength != lengthSum) {
    LogLine(logger, kError,
            "BOS descriptor wTotalLength (0x%04X) is not the length of the BOS descriptor and its capabilities added "
            "up.  Total Length received : 0x%04X\n",
            set->wTotalLength, lengthSum);
    LogAssertUSB3(Tag(167));
    return kGeneralFailure;
  }

  // The second argument serves to name the target type; its value is not used. The pointer handed
  // out refers to the copy inside the Found record, so it is valid while this call runs, and a
  // capability that was not found becomes null.
  auto as = [](Found& found, auto* typed) {
    return found.present ? reinterpret_cast<decltype(typed)>(found.copy.data()) : nullptr;
  };
  bool enhancedSuperSpeed = false;
  uint32_t result = 0;
  // This check has to run first: it sets enhancedSuperSpeed, and the USB 2.0 extension and
  // container ID checks read it to decide whether a missing capability is a failure. The results
  // are ORed, so one failing check does not keep the next from running.
  result |= static_cast<uint32_t>(
      CheckSSDescriptor(as(superSpeed, static_cast<_USB_DEVICE_CAPABILITY_SUPERSPEED_USB_DESCRIPTOR*>(nullptr)),
                        enhancedSuperSpeed));
  result |= static_cast<uint32_t>(CheckUsb20Extension(
      as(usb20, static_cast<_USB_DEVICE_CAPABILITY_USB20_EXTENSION_DESCRIPTOR*>(nullptr)), enhancedSuperSpeed));
  result |= static_cast<uint32_t>(CheckContainerID(
      as(container, static_cast<_USB_DEVICE_CAPABILITY_CONTAINER_ID_DESCRIPTOR*>(nullptr)), enhancedSuperSpeed));
  for (CapabilityCopy& platform : platforms)
    result |= static_cast<uint32_t>(
        CheckPlatformDescriptor(reinterpret_cast<_FW_USB_DEVICE_CAPABILITY_PLATFORM_DESCRIPTOR*>(platform.data())));
  if (platforms.empty()) LogLine(logger, kInfo, "No Platform Descriptor.");
  result |= static_cast<uint32_t>(CheckSSPlusDescriptor(
      as(superSpeedPlus, static_cast<_FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_USB_DESCRIPTOR*>(nullptr))));
  result |= static_cast<uint32_t>(
      CheckPTMDescriptor(as(ptm, static_cast<_USB_DEVICE_CAPABILITY_PTM_DESCRIPTOR*>(nullptr))));
  return static_cast<RETURN_CODE>(result);
}

// The presence of the capability decides isEnhancedSuperSpeed, and the flag is set before the
// fields are looked at. A malformed capability therefore still makes the USB 2.0 extension
// mandatory in the check that follows. Faults in the release number, length or types return at
// once; faults in the values are collected in result.
RETURN_CODE CXhciHelper::CheckSSDescriptor(_USB_DEVICE_CAPABILITY_SUPERSPEED_USB_DESCRIPTOR* capability,
                                           bool& isEnhancedSuperSpeed) {
  KXLogger* logger = Log();
  LogLine(logger, kInfo, "\nChecking BOS SuperSpeed Descriptor\n");
  if (capability == nullptr) {
    isEnhancedSuperSpeed = false;
    // A missing capability is acceptable for a device that reports a release below 3.0: 0x0210
    // passes with an information line, while 0x0300 or 0x0320 fails with assertion 176.
    if (m_bcdUSB < 0x0300) {
      LogLine(logger, kInfo, "No BOS SuperSpeed Device Capability Descriptor found.");
      return 0;
    }
    LogLine(logger, kError, "No BOS SuperSpeed Device Capability Descriptor found.");
    LogAssertUSB3(Tag(176));
    return kGeneralFailure;
  }
  isEnhancedSuperSpeed = true;
  // The release number is the one copied from the context when the helper was built, not a fresh
  // read from the device.
  if (m_bcdUSB <= 0x0201) {
    LogLine(logger, kError,
            "This device contains a SuperSpeed USB Device Capability Descriptor.  This is invalid for BCD of %04X.  "
            "BCD must be 0210\n",
            m_bcdUSB);
    return kGeneralFailure;
  }
  if (capability->bLength != 10) {
    LogLine(logger, kError, "SuperSpeed Device Capability Descriptor - Length wrong (bLength = 0x%02X)\n",
            capability->bLength);
    LogAssertUSB3(Tag(187));
    return kGeneralFailure;
  }
  if (capability->bDescriptorType != usbdesc::kDeviceCapability) {
    LogLine(logger, kError, "SuperSpeed Device Capability Descriptor - Type wrong (bDescriptorType = 0x%02X)\n",
            capability->bDescriptorType);
    LogAssertUSB3(Tag(177));
    return kGeneralFailure;
  }
  if (capability->bDevCapabilityType != usbdesc::kCapSuperSpeed) {
    LogLine(logger, kError,
            "SuperSpeed Device Capability Descriptor - Device Capability Type wrong (bDevCapabilityType = 0x%02X)\n",
            capability->bDevCapabilityType);
    LogAssertUSB3(Tag(178));
    return kGeneralFailure;
  }

  uint32_t result = 0;
  const uint16_t speeds = capability->wSpeedsSupported;
  const uint8_t functionality = capability->bFunctionalitySupport;
  unsigned count = 0;
  unsigned lowest = 0;
  bool present = false;
  // Bit 3 stands for 5 Gbps. It seeds the count, the lowest speed and the functionality match,
  // which the loop over bits 2 to 0 then carries on.
  if (speeds & 0x0008) {
    LogLine(logger, kInfo, "Device Supports 5Gbs\n");
    count = 1;
    lowest = 3;
    present = functionality == 3;
  } else {
    LogLine(logger, kError, "Device reports that it does not support 5Gbs\n");
    LogAssertUSB3(Tag(17));
    LogAssertUSB3(Tag(184));
    result |= kFailBit;
  }
  static const char* const kSpeedLines[] = {"Device Supports Low Speed\n", "Device Supports Full Speed\n",
                                            "Device Supports High Speed\n"};
  // Running from high to low leaves the slowest supported speed in lowest. With wSpeedsSupported
  // 0x000E and bFunctionalitySupport 1, the count goes 1, 2, 3, lowest ends at 1 (Full Speed), and
  // present turns true at bit 1.
  for (int speed = 2; speed >= 0; --speed) {
    if ((speeds & (1u << speed)) == 0) continue;
    LogLine(logger, kInfo, "%s", kSpeedLines[speed]);
    ++count;
    lowest = static_cast<unsigned>(speed);
    present = present || functionality == speed;
  }
  if (count < 2) {
    LogLine(logger, kError, "Device must support at least 2 speeds\n");
    LogAssertUSB3(Tag(18));
    result |= kFailBit;
  }
  LogLine(logger, kInfo, "SuperSpeed Capability Descriptor wSpeedsSupported reports %s as lowest supported speed\n",
          CapabilitySpeedName(lowest));
  LogLine(logger, kInfo, "SuperSpeed Capability Descriptor - Functionality Support: %s\n",
          CapabilitySpeedName(functionality));
  // The functionality value must name a speed whose bit is set. Values of 4 and above match none
  // of the four bits tested, so they fail here too.
  if (!present) {
    LogLine(logger, kError, "bFunctionalitySupport speed is not set in wSpeedsSupported\n");
    LogAssertUSB3(Tag(186));
    result |= kFailBit;
  }
  // The mask leaves out bit 1, the LTM flag, which is logged further down. A value of 0x02 passes,
  // 0x03 fails because of bit 0.
  if (capability->bmAttributes & 0xFD) {
    LogLine(logger, kError, "Reserved bits of bmAttributes are non-zero : 0x%02X\n", capability->bmAttributes);
    LogAssertUSB3(Tag(180));
    result |= kFailBit;
  }
  if (speeds & 0xFFF0) {
    LogLine(logger, kError, "Reserved bits of wSpeedsSupported are non-zero : 0x%02X\n", speeds);
    LogAssertUSB3(Tag(185));
    result |= kFailBit;
  }
  LogLine(logger, kInfo, "BOS SuperSpeed Capability Descriptor LTM Supported = %d\n", capability->bmAttributes >> 1 & 1);
  LogLine(logger, kInfo, "BOS SuperSpeed Capability Descriptor bU1DevExitLat = 0x%02X\n", capability->bU1DevExitLat);
  // 0x0A is the largest U1 exit latency accepted; everything from 0x0B up is reserved.
  if (capability->bU1DevExitLat >= 0x0B) {
    LogLine(logger, kFail, "bU1DevExitLatency is invalid value that is Reserved\n");
    LogAssertUSB3(Tag(189));
    result |= kFailBit;
  }
  LogLine(logger, kInfo, "BOS SuperSpeed Capability Descriptor wU2DevExitLat = 0x%04X\n", capability->wU2DevExitLat);
  // The largest U2 exit latency accepted is 0x07FF.
  if (capability->wU2DevExitLat >= 0x0800) {
    LogLine(logger, kFail, "wU2DevExitLatency is invalid value\n");
    LogAssertUSB3(Tag(190));
    result |= kFailBit;
  }
  return static_cast<RETURN_CODE>(result);
}

// Relies on the flag from CheckSSDescriptor: a missing extension is a failure for a device with a
// SuperSpeed capability and is merely noted for others. Wrong length or type returns at once,
// because the attribute bits could not be trusted to mean anything; faults in the bits themselves
// are added up.
RETURN_CODE CXhciHelper::CheckUsb20Extension(_USB_DEVICE_CAPABILITY_USB20_EXTENSION_DESCRIPTOR* capability,
                                             bool isEnhancedSuperSpeed) {
  KXLogger* logger = Log();
  LogLine(logger, kInfo, "\nChecking BOS USB 2.0 Extension Descriptor\n");
  if (capability == nullptr) {
    LogLine(logger, kInfo, "Version number of Device Under Test: 0x%04X, Device is USB 3.x: %s", m_bcdUSB,
            isEnhancedSuperSpeed ? "YES" : "NO");
    // The same line is logged as an error or as a plain success, depending on whether the
    // extension is required for this device.
    LogLine(logger, isEnhancedSuperSpeed ? kError : TEST_STATUS_SUCCESS,
            "No BOS USB 2.0 Extension Capability Descriptor found\n");
    if (!isEnhancedSuperSpeed) return 0;
    LogAssertUSB3(Tag(171));
    return kGeneralFailure;
  }
  if (capability->bLength != 7) {
    LogLine(logger, kError, "USB 2.0 Extension Capability Descriptor - Length wrong (bLength = 0x%02X)\n",
            capability->bLength);
    LogAssertUSB3(Tag(192));
    return kGeneralFailure;
  }
  if (capability->bDescriptorType != usbdesc::kDeviceCapability) {
    LogLine(logger, kError, "USB 2.0 Extension Capability Descriptor - Type wrong (bDescriptorType = 0x%02X)\n",
            capability->bDescriptorType);
    LogAssertUSB3(Tag(172));
    return kGeneralFailure;
  }
  if (capability->bDevCapabilityType != usbdesc::kCapUsb20Extension) {
    LogLine(logger, kError,
            "USB 2.0 Extension Capability Descriptor - Device Capability Type wrong (bDevCapabilityType = 0x%02X)\n",
            capability->bDevCapabilityType);
    LogAssertUSB3(Tag(173));
    return kGeneralFailure;
  }
  // As an example, 0x0000F41E reads as LPM capable, BESL supported, both BESL values valid,
  // baseline BESL 4 (bits 11:8) and deep BESL 15 (bits 15:12).
  const uint32_t attributes = capability->bmAttributes;
  LogLine(logger, kInfo, "bmAttributes:\n");
  LogLine(logger, kInfo, "\tLPM Capable = %d\n", attributes >> 1 & 1);
  LogLine(logger, kInfo, "\tBESL and Alternate HIRD Supported = %d\n", attributes >> 2 & 1);
  LogLine(logger, kInfo, "\tBaseline BESL Valid = %d\n", attributes >> 3 & 1);
  LogLine(logger, kInfo, "\tDeep BESL Valid = %d\n", attributes >> 4 & 1);
  LogLine(logger, kInfo, "\tBaseline BESL: %dd\n", attributes >> 8 & 0xF);
  LogLine(logger, kInfo, "\tDeep BESL:  %dd\n", attributes >> 12 & 0xF);

  uint32_t result = 0;
  if (isEnhancedSuperSpeed) {
    // Without BESL support the two valid bits contradict the capability, so each of them that is
    // set has its own USB 2 assertion. 0x0A, for instance, has LPM and a valid baseline but no
    // BESL support, and raises assertion 250.
    if ((attributes & 0x4) == 0) {
      if (attributes & 0x8) {
        LogAssert(TEST_STATUS_FAIL, static_cast<USBKX_Assertion_Tags>(250));
        result |= kFailBit;
      }
      if (attributes & 0x10) {
        LogAssert(TEST_STATUS_FAIL, static_cast<USBKX_Assertion_Tags>(251));
        result |= kFailBit;
      }
    }
    if ((attributes & 0x2) == 0) {
      LogLine(logger, kError, "USB 3 devices must be LPM capable.  LPMCapable = %d\n", 0);
      LogAssertUSB3(Tag(174));
      result |= kFailBit;
    }
  }
  // The three reserved areas are cut out separately so that the log can name the one at fault,
  // while a single assertion covers them together. 0x00010022 sets bit 5 and bit 16, giving two
  // lines and one assertion 175.
  const uint32_t reserved0 = attributes & 0x1;
  const uint32_t reserved1 = attributes >> 5 & 0x7;
  const uint32_t reserved2 = attributes >> 16;
  if (reserved0 || reserved1 || reserved2) {
    if (reserved0) LogLine(logger, kError, "Bit 0 of bmAttributes field is set (Reserved = 0x%x).", reserved0);
    if (reserved1) LogLine(logger, kError, "Bits 7:5 of bmAttributes field are set (Reserved1 = .0x%x).", reserved1);
    if (reserved2) LogLine(logger, kError, "Bits 31:16 of bmAttributes field are set (Reserved2 = .0x%x).", reserved2);
    LogAssertUSB3(Tag(175));
    result |= kFailBit;
  }
  return static_cast<RETURN_CODE>(result);
}

// A missing container ID fails for hubs that have a SuperSpeed capability; other devices, and a
// helper without a device, pass silently. A wrong length returns a different failure code from the
// wrong types.
RETURN_CODE CXhciHelper::CheckContainerID(_USB_DEVICE_CAPABILITY_CONTAINER_ID_DESCRIPTOR* capability,
                                          bool isEnhancedSuperSpeed) {
  KXLogger* logger = Log();
  if (capability == nullptr) {
    if (!isEnhancedSuperSpeed || GetDevice() == nullptr || !GetDevice()->IsHubDevice()) return 0;
    LogLine(logger, kError, "No Container ID Descriptor found.  Required for all Enhanced SuperSpeed capable hubs.");
    LogAssertUSB3(Tag(193));
    return kGeneralFailure;
  }
  LogLine(logger, kInfo, "Checking Container ID descriptor\n");
  if (capability->bLength != 20) {
    LogLine(logger, kError, "Container ID Descriptor - Length wrong (bLength = 0x%02X, expected 0x%02X)\n",
            capability->bLength, 0x14);
    LogAssertUSB3(Tag(195));
    return kUnexpectedData;
  }
  if (capability->bDevCapabilityType != usbdesc::kCapContainerId) {
    LogLine(logger, kError, "Container ID Descriptor - Device Capability Type wrong (bDevCapabilityType = 0x%02X)\n",
            capability->bDevCapabilityType);
    LogAssertUSB3(Tag(199));
    return kGeneralFailure;
  }
  if (capability->bDescriptorType != usbdesc::kDeviceCapability) {
    LogLine(logger, kError, "Container ID Descriptor - Type wrong (bDescriptorType = 0x%02X)\n",
            capability->bDescriptorType);
    LogAssertUSB3(Tag(196));
    return kGeneralFailure;
  }
  uint32_t result = 0;
  if (capability->bReserved != 0) {
    LogLine(logger, kError, "Reserved field bReserved is non-zero\n");
    LogAssertUSB3(Tag(197));
    result |= kFailBit;
  }
  LogLine(logger, kInfo, "Container ID Descriptor - ContainerID :\n");
  std::string bytes;
  // Builds one line of blank-separated hex pairs, so bytes 0x0A and 0xFF read "0a ff". The small
  // buffer holds two digits and the terminator.
  for (uint8_t byte : capability->ContainerID) {
    char two[4];
    std::snprintf(two, sizeof two, "%02x", byte);
    if (!bytes.empty()) bytes += ' ';
    bytes += two;
  }
  LogLine(logger, kInfo, "%s", bytes.c_str());
  return static_cast<RETURN_CODE>(result);
}

// Runs once for every platform capability in the set. No finding ends it early, so one malformed
// capability can raise several assertions; a short one still has readable fields because the
// caller passes a padded copy.
RETURN_CODE CXhciHelper::CheckPlatformDescriptor(_FW_USB_DEVICE_CAPABILITY_PLATFORM_DESCRIPTOR* capability) {
  KXLogger* logger = Log();
  LogLine(logger, kInfo, "\nChecking Platorm Descriptor\n");
  if (capability == nullptr) return 0;
  uint32_t result = 0;
  if (capability->bLength < 20) {
    LogAssertUSB3(Tag(200));
    result |= kFailBit;
  }
  if (capability->bDescriptorType != usbdesc::kDeviceCapability) {
    LogAssertUSB3(Tag(202));
    result |= kFailBit;
  }
  if (capability->bDevCapabilityType != usbdesc::kCapPlatform) {
    LogLine(logger, kError, "Platform Descriptor - Device Capability Type wrong (bDevCapabilityType = 0x%02X)\n",
            capability->bDevCapabilityType);
    LogAssertUSB3(Tag(203));
    result |= kFailBit;
  }
  if (capability->bReserved != 0) {
    LogLine(logger, kError, "Platform Descriptor - Reserved field is not 0 (bReserved = 0x%02X)\n",
            capability->bReserved);
    LogAssertUSB3(Tag(201));
    result |= kFailBit;
  }
  return static_cast<RETURN_CODE>(result);
}

void CXhciHelper::OutputSublinkSpeedAttribute(const _FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_SPEED& attribute) {
  KXLogger* logger = Log();
  LogLine(logger, kInfo, "  SuperSpeed Attribute ID: %u", attribute.SublinkSpeedAttrID());
  LogLine(logger, kInfo, "  Lane Speed Exponent: %u", attribute.LaneSpeedExponent());
  LogLine(logger, kInfo, "  Sublink Type Mode: %u (%s)", attribute.SublinkTypeMode(),
          attribute.SublinkTypeMode() ? "Asymmetric" : "Symmetric");
  LogLine(logger, kInfo, "  Sublink Type Direction: %u (%s)", attribute.SublinkTypeDir(),
          attribute.SublinkTypeDir() ? "Transmit" : "Receive");
  LogLine(logger, kInfo, "  Reserved: %u", attribute.Reserved());
  LogLine(logger, kInfo, "  Protocol Type: %u (%s)", attribute.LinkProtocol(),
          LinkProtocolName(attribute.LinkProtocol()));
  LogLine(logger, kInfo, "  Lane Speed Mantissa: %u", attribute.LaneSpeedMantissa());
}

// Checks the fixed fields, then looks up the minimum SSID among the attributes, then walks the
// attributes in receive and transmit pairs. A wrong descriptor or capability type ends the check;
// other faults are added to result so that a single run shows them together. The capability is
// optional, so null passes.
RETURN_CODE CXhciHelper::CheckSSPlusDescriptor(_FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_USB_DESCRIPTOR* capability) {
  if (capability == nullptr) return 0;
  KXLogger* logger = Log();
  const _FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_USB_DESCRIPTOR& cap = *capability;
  const unsigned ssac = cap.SublinkSpeedAttrCount();
  LogLine(logger, kInfo, "\nChecking BOS SuperSpeed Plus Descriptor\n");
  LogLine(logger, kInfo, "bmAttributes:\n");
  LogLine(logger, kInfo, "\tSublink Speed Attribute Count(SSAC) = %d", ssac);
  LogLine(logger, kInfo, "\tSublink Speed ID Count (SSIC) = %d", cap.SublinkSpeedIDCount());
  LogLine(logger, kInfo, "wFunctionalitySupport:\n");
  LogLine(logger, kInfo, "\tSublink Speed Attribute ID(SSID) = %d", cap.FunctionalitySSID());
  LogLine(logger, kInfo, "\tMinRxLaneCount = %d\n", cap.MinRxLaneCount());
  LogLine(logger, kInfo, "\tMinTxLaneCount = %d\n", cap.MinTxLaneCount());

  uint32_t result = 0;
  // The 12 fixed bytes and SSAC + 1 attributes of 4 bytes give 16 + 4 * SSAC. One receive and
  // transmit pair has SSAC 1 and must have bLength 20.
  if (cap.bLength != 16 + 4 * ssac) {
    LogLine(logger, kError, "bLength = %d, expected %d", cap.bLength, 16 + 4 * ssac);
    LogAssertUSB3(Tag(204));
    result |= kFailBit;
  }
  if (cap.bDescriptorType != usbdesc::kDeviceCapability) {
    LogAssertUSB3(Tag(217));
    return static_cast<RETURN_CODE>(result | kFailBit);
  }
  if (cap.bDevCapabilityType != usbdesc::kCapSuperSpeedPlus) {
    LogLine(logger, kError, "SuperSpeedPlus - Device Capability Type wrong (bDevCapabilityType = 0x%02X)\n",
            cap.bDevCapabilityType);
    LogAssertUSB3(Tag(218));
    return static_cast<RETURN_CODE>(result | kFailBit);
  }
  if (cap.bReserved != 0 || cap.wReserved != 0) {
    LogLine(logger, kError, "A reserved field is non-zero: bReserved = %u, wReserved = %u.", cap.bReserved,
            cap.wReserved);
    LogAssertUSB3(Tag(205));
    result |= kFailBit;
  }
  // Bits 0 to 8 hold the two counts logged above, SSAC and SSIC; the bits above them must be zero.
  if (cap.bmAttributes >> 9) {
    LogLine(logger, kError, "Reserved sub of bmAttributes is non-zero (bmAttributes.Reserved = %u",
            cap.bmAttributes >> 9);
    LogAssertUSB3(Tag(206));
    result |= kFailBit;
  }

  // Only the attributes inside the capability are read: an SSAC that names
  // more than it holds ends the walks at the last one held.
  const unsigned held = AttributesHeld(cap);
  if (held < ssac + 1) {
    LogLine(logger, kError,
            "Sublink Speed Attribute Count (SSAC = %u) names %u attributes, but the descriptor holds only %u; the "
            "attributes after them are not checked.",
            ssac, ssac + 1, held);
    result |= kFailBit;
  }
  bool minimumFound = false;
  for (unsigned i = 0; i < held && !minimumFound; ++i) {
    // wFunctionalitySupport names its minimum speed by ID and not by position, so the attributes
    // have to be searched. The first match is enough, as both halves of a pair carry the same ID.
    if (Attribute(cap, i).SublinkSpeedAttrID() == cap.FunctionalitySSID()) {
      LogLine(logger, kInfo, "Found minimum SSID value in bmSublinkSpeedAttr[%d].", i);
      minimumFound = true;
    }
  }
  if (!minimumFound) {
    LogLine(logger, kError, "Could not find minimum SSID in Sublink Speed Attribute Array.");
    LogAssertUSB3(Tag(207));
    result |= kFailBit;
  }
  if (cap.FunctionalityReserved()) {
    LogLine(logger, kError, "Reserved field of wFunctionalitySupport is non-zero (wFunctionalitySupport.Reserved = %u).",
            cap.FunctionalityReserved());
    LogAssertUSB3(Tag(208));
    result |= kFailBit;
  }
  const unsigned minRx = cap.MinRxLaneCount();
  const unsigned minTx = cap.MinTxLaneCount();
  // The range of each lane count is tested apart from their equality below: 1 and 2 are both in
  // range but still fail as a pair, and 3 and 3 are equal but fail twice here.
  if (minRx != 1 && minRx != 2) {
    LogLine(logger, kError,
            "Minimum Rx Lanes field of wFunctionalitySupport is invalid "
            "(pDevCap->wFunctionalitySupport.MinRxLaneCount = %u).  Must be 1 or 2.",
            minRx);
    LogAssertUSB3(Tag(209));
    result |= kFailBit;
  }
  if (minTx != 1 && minTx != 2) {
    LogLine(logger, kError,
            "Minimum Tx Lanes field of wFunctionalitySupport is invalid "
            "(pDevCap->wFunctionalitySupport.MinTxLaneCount = %u).  Must be 1 or 2.",
            minTx);
    LogAssertUSB3(Tag(210));
    result |= kFailBit;
  }
  if (minRx != minTx) {
    LogLine(logger, kFail, "Minimum Rx lane count (%u) and minimum Tx lane count (%u) are not equal.", minRx, minTx);
    LogAssertUSB3(Tag(11));
    result |= kFailBit;
  }

  // Holds the IDs of the pairs already walked, so that an ID used again by a later pair is
  // noticed.
  std::vector<unsigned> seen;
  auto isSeen = [&seen](unsigned id) {
    for (unsigned s : seen)
      if (s == id) return true;
    return false;
  };
  unsigned k = 0;
  // The condition on k + 1 guarantees that the transmit half exists before it is read. Four
  // attributes give the pairs 0/1 and 2/3.
  for (; k + 1 < held; k += 2) {
    const _FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_SPEED rx = Attribute(cap, k);
    const _FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_SPEED tx = Attribute(cap, k + 1);
    LogLine(logger, kInfo, "Sublink Speed Attribute[%u] (Rx):", k);
    OutputSublinkSpeedAttribute(rx);
    LogLine(logger, kInfo, "Sublink Speed Attribute[%u] (Tx):", k + 1);
    OutputSublinkSpeedAttribute(tx);
    const unsigned rxId = rx.SublinkSpeedAttrID();
    const unsigned txId = tx.SublinkSpeedAttrID();
    // Both IDs are compared with the earlier pairs before either is added, since the two halves of
    // one pair are meant to share an ID. IDs 1, 1, 2, 2 pass; 1, 1, 1, 1 raise the assertion for
    // both halves of the second pair.
    for (unsigned id : {rxId, txId}) {
      if (isSeen(id)) {
        LogLine(logger, kError, "SSID %u not unique.", id);
        LogAssertUSB3(Tag(211));
        result |= kFailBit;
      }
    }
    if (!isSeen(rxId)) seen.push_back(rxId);
    if (!isSeen(txId) && txId != rxId) seen.push_back(txId);
    // The two halves describe one sublink speed, so their IDs must agree. The exponent, protocol
    // and mantissa are compared for the same reason below.
    if (rxId != txId) {
      LogAssertUSB3(Tag(211));
      result |= kFailBit;
    }
    if (rx.LaneSpeedExponent() != tx.LaneSpeedExponent()) {
      LogAssertUSB3(Tag(10));
      LogAssertUSB3(Tag(214));
      result |= kFailBit;
    }
    // A non-zero type mode marks an asymmetric sublink, and neither half may carry it.
    if (rx.SublinkTypeMode() || tx.SublinkTypeMode()) {
      LogAssertUSB3(Tag(9));
      LogAssertUSB3(Tag(212));
      result |= kFailBit;
    }
    // The order inside a pair is fixed: direction 0 (receive) first, then 1 (transmit). A swapped
    // pair fails here even when its other fields match.
    if (rx.SublinkTypeDir() != 0 || tx.SublinkTypeDir() == 0) {
      LogAssertUSB3(Tag(211));
      result |= kFailBit;
    }
    if (rx.Reserved() || tx.Reserved()) {
      LogAssertUSB3(Tag(213));
      result |= kFailBit;
    }
    // Protocols 0 and 1 are the defined ones. Two halves that both carry 2 pass the equality test
    // below, so the range needs this test of its own.
    if (rx.LinkProtocol() > 1 || tx.LinkProtocol() > 1) {
      LogAssertUSB3(Tag(219));
      result |= kFailBit;
    }
    if (rx.LinkProtocol() != tx.LinkProtocol()) {
      LogAssertUSB3(Tag(215));
      result |= kFailBit;
    }
    if (rx.LaneSpeedMantissa() != tx.LaneSpeedMantissa()) {
      LogAssertUSB3(Tag(10));
      LogAssertUSB3(Tag(216));
      result |= kFailBit;
    }
  }
  // An even SSAC leaves a receive attribute without its transmit half.
  if (k < held) {
    LogLine(logger, kError, "Sublink Speed Attribute[%u] (Rx) has no Tx attribute after it (SSAC = %u).", k, ssac);
    result |= kFailBit;
  }
  return static_cast<RETURN_CODE>(result);
}

// The capability is optional, so null passes. A wrong length is noted and the type checks still
// run; a wrong type returns the general failure directly, which also covers a length fault found
// before it.
RETURN_CODE CXhciHelper::CheckPTMDescriptor(_USB_DEVICE_CAPABILITY_PTM_DESCRIPTOR* capability) {
  if (capability == nullptr) return 0;
  KXLogger* logger = Log();
  LogLine(logger, kInfo, "\nChecking PTM Descriptor\n");
  uint32_t result = 0;
  if (capability->bLength != 3) {
    LogAssertUSB3(Tag(220));
    result |= kFailBit;
  }
  if (capability->bDescriptorType != usbdesc::kDeviceCapability) {
    LogAssertUSB3(Tag(221));
    return kGeneralFailure;
  }
  if (capability->bDevCapabilityType != usbdesc::kCapPrecisionTimeMeasurement) {
    LogLine(logger, kError,
            "Precision Time Measurement - Device Capability Type wrong (bDevCapabilityType = 0x%02X)\n",
            capability->bDevCapabilityType);
    LogAssertUSB3(Tag(222));
    return kGeneralFailure;
  }
  return static_cast<RETURN_CODE>(result);
}

// Release 3.0 is answered from the stored number without a request to the device, and anything
// below it gives no speed. From 3.1 on the BOS set is read and the link protocols of the
// SuperSpeedPlus capability decide.
_USB_DEVICE_SPEED CXhciHelper::GetUSB31MaxSpeedSupported(CDevice* device) {
  const auto none = static_cast<_USB_DEVICE_SPEED>(-1);
  if (m_bcdUSB == 0x0300) return UsbSuperSpeed;
  if (m_bcdUSB < 0x0300) return none;
  CBOSDescriptor bos(*this);
  bos.SetDevice(TargetDevice(device));
  if (Failed(bos.ReadDescriptors())) return none;
  try {
    // The answer needs exactly one SuperSpeedPlus capability: a device with none, or with several,
    // gets no speed instead of a guess.
    if (bos.Count(usbdesc::kCapSuperSpeedPlus) != 1) return none;
    const CDescriptorRangeIterator found = bos.FindFirst(usbdesc::kCapSuperSpeedPlus);
    // A zero-padded copy: the attributes are read only within its bLength.
    const CapabilityCopy copy = CopyOf(found.Bytes(), static_cast<uint8_t>(found.Readable()));
    const auto& cap = *reinterpret_cast<const _FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_USB_DESCRIPTOR*>(copy.data());
    // The highest protocol among the attributes wins. Protocols 0, 0, 1, 1 give SuperSpeedPlus,
    // all zeros give SuperSpeed, and a reserved 2 or 3 anywhere gives no speed. A capability too
    // short to hold an attribute leaves 0 and counts as SuperSpeed.
    unsigned largest = 0;
    const unsigned held = AttributesHeld(cap);
    for (unsigned i = 0; i < held; ++i) {
      const unsigned protocol = Attribute(cap, i).LinkProtocol();
      if (protocol > largest) largest = protocol;
    }
    if (largest == 0) return UsbSuperSpeed;
    if (largest == 1) return UsbSuperSpeedPlus;
    return none;
  } catch (const KXRunTimeException&) {
    return none;  // a capability of length 0 before it
  }
}
