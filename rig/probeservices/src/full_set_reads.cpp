// Reads of whole descriptor sets (configuration, other-speed configuration,
// BOS): the header first, then wTotalLength bytes into a zero-filled block
// that the caller owns, and the interface list of a configuration.
//
// A header whose total length is shorter than the header itself is refused
// like a short header before anything is allocated: the checks of the set's
// first descriptor would otherwise read past a block smaller than it.
//
// A set whose wTotalLength grew between the header read and the full read
// is refused too: the block holds the header's total, and every walk of a
// handed-out set trusts its wTotalLength, so a handed-out block never claims
// more bytes than it holds.
#include <probeservices/descriptor_reads.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/Helper.h>
#include <corekit/simple_buffer.h>
#include <desckit/debug_caps.h>
#include <rigservices/device.h>

#include <new>

#include "probe_internal.h"

using namespace probe;

namespace {

constexpr uint16_t kConfigHeaderLength = sizeof(_USB_CONFIGURATION_DESCRIPTOR);
constexpr uint16_t kBosHeaderLength = sizeof(_USB_BOS_DESCRIPTOR);

// Whether the full read's own wTotalLength (bytes 2 and 3, held since the
// block holds at least a header) claims more than its header read announced.
bool TotalGrew(KXLogger* logger, const char* label, uint16_t announced, const void* block) {
  const uint16_t now = Le16(static_cast<const uint8_t*>(block) + 2);
  if (now <= announced) return false;
  LogLine(logger, kError, "%s descriptor wTotalLength changed between reads : 0x%04X, then 0x%04X\n", label, announced,
          now);
  return true;
}

}  // namespace

RETURN_CODE CXhciHelper::GetFullConfigDescriptor(uint8_t index, _USB_CONFIGURATION_DESCRIPTOR** set) {
  return DoGetFullConfigDescriptor(index, set, false);
}

RETURN_CODE CXhciHelper::GetFullOtherSpeedConfigDescriptor(uint8_t index, _USB_CONFIGURATION_DESCRIPTOR** set) {
  return DoGetFullConfigDescriptor(index, set, true);
}

RETURN_CODE CXhciHelper::DoGetFullConfigDescriptor(uint8_t index, _USB_CONFIGURATION_DESCRIPTOR** set,
                                                   bool otherSpeed) {
  const char* label = otherSpeed ? "Other Speed Configuration" : "Configuration";
  const uint8_t expectedType = otherSpeed ? usbdesc::kOtherSpeedConfiguration : usbdesc::kConfiguration;
  if (set == nullptr) return kNullPointer;
  *set = nullptr;
  LogLineAt(Log(), kInfo, KX_VERBOSITY_VERBOSE, "Retrieving Full %s descriptor.", label);

  _USB_CONFIGURATION_DESCRIPTOR header{};
  RETURN_CODE read =
      NeedBytes(KXCommon_GetConfigDescriptor(header, kConfigHeaderLength, index, GetDevice(), otherSpeed),
                kConfigHeaderLength);
  if (!Failed(read) && header.wTotalLength < kConfigHeaderLength) read = kInsufficientData;
  if (Failed(read)) {
    LogLine(Log(), kAbort, "Get configuration descriptor failed for %s Descriptor. (Index = %u, Status = 0x%08X)",
            label, index, static_cast<uint32_t>(read));
    return read;
  }

  const uint16_t total = header.wTotalLength;
  auto* block = static_cast<_USB_CONFIGURATION_DESCRIPTOR*>(CMemWrapper::AllocateMemory(total, true));
  read = NeedBytes(KXCommon_GetConfigDescriptor(*block, total, index, GetDevice(), otherSpeed), total);
  if (Failed(read)) {
    LogLine(Log(), kAbort, "Get Full %s descriptor failed for %s index 0x%02X.", label, label, index);
    CMemWrapper::ReleaseMemory(block);
    return read;
  }
  if (TotalGrew(Log(), label, total, block)) {
    CMemWrapper::ReleaseMemory(block);
    return kUnexpectedData;
  }
  if (block->bDescriptorType != expectedType) {
    LogLine(Log(), kError, "Invalid %s descriptor type : 0x%02X. (expected 0x%02X)", label, block->bDescriptorType,
            expectedType);
    CMemWrapper::ReleaseMemory(block);
    return kGeneralFailure;
  }
  if (block->bLength != kConfigHeaderLength) {
    LogLine(Log(), kError, "Incorrect %s descriptor length : %u. (expected %u)", label, block->bLength,
            kConfigHeaderLength);
    CMemWrapper::ReleaseMemory(block);
    return kGeneralFailure;
  }
  *set = block;
  return read;
}

RETURN_CODE CXhciHelper::GetFullBOSDescriptor(_USB_BOS_DESCRIPTOR** set, uint32_t bcdUSB, CDevice* device,
                                              RETURN_CODE* status) {
  RETURN_CODE ignored = 0;
  RETURN_CODE& raw = status ? *status : ignored;
  raw = kGeneralFailure;
  if (set == nullptr) return kNullPointer;
  *set = nullptr;
  CDevice* target = TargetDevice(device);

  _USB_BOS_DESCRIPTOR header{};
  const bool hardCoded = DebugCapBOSDescHardCoded();
  const RETURN_CODE headerRead = hardCoded || target ? CDevice::GetDescriptor(target, usbdesc::kBos, 0, 0, &header,
                                                                              kBosHeaderLength)
                                                     : kNullPointer;
  raw = headerRead;
  // Devices of release 2.00 and below have no BOS set.
  if (bcdUSB <= 0x0200) return Failed(headerRead) ? 0 : kGeneralFailure;
  if (Failed(headerRead)) return headerRead;
  if (static_cast<uint32_t>(headerRead) < kBosHeaderLength || header.wTotalLength < kBosHeaderLength) {
    LogLine(Log(), kError, "Get BOS descriptor failed.\n");
    return kInsufficientData;
  }
  if (header.bDescriptorType != usbdesc::kBos) {
    LogLine(Log(), kError, "Invalid BOS descriptor type : 0x%02X\n", header.bDescriptorType);
    return kGeneralFailure;
  }
  if (header.bLength != kBosHeaderLength) {
    LogLine(Log(), kError, "Incorrect BOS descriptor length : 0x%02X\n", header.bLength);
    return kGeneralFailure;
  }

  const uint16_t total = header.wTotalLength;
  _USB_BOS_DESCRIPTOR* block = nullptr;
  try {
    block = static_cast<_USB_BOS_DESCRIPTOR*>(CMemWrapper::AllocateMemory(total, true));
  } catch (const std::bad_alloc&) {
    raw = kInsufficientResources;
    LogLine(Log(), kAbort, "Not able to allocate memory for BOS descriptor\n");
    return kGeneralFailure;
  }
  RETURN_CODE read = CDevice::GetDescriptor(target, usbdesc::kBos, 0, 0, block, total);
  raw = read;
  read = NeedBytes(read, total);
  if (Failed(read)) {
    CMemWrapper::ReleaseMemory(block);
    LogLine(Log(), kError, "Get full BOS descriptor failed\n");
    return read;
  }
  if (TotalGrew(Log(), "BOS", total, block)) {
    CMemWrapper::ReleaseMemory(block);
    return kUnexpectedData;
  }
  if (block->bDescriptorType != usbdesc::kBos || block->bLength != kBosHeaderLength) {
    if (block->bDescriptorType != usbdesc::kBos)
      LogLine(Log(), kError, "Invalid BOS descriptor type : 0x%02X\n", block->bDescriptorType);
    if (block->bLength != kBosHeaderLength)
      LogLine(Log(), kError, "Invalid BOS descriptor length : 0x%02X\n", block->bLength);
    CMemWrapper::ReleaseMemory(block);
    return kGeneralFailure;
  }
  *set = block;
  return read;
}

RETURN_CODE CXhciHelper::GetListOfAllInterfaces(uint8_t index, std::vector<uint8_t>& interfaces) {
  _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
  const RETURN_CODE read = DoGetFullConfigDescriptor(index, &set, false);
  if (Failed(read)) {
    LogLine(Log(), kError, "Could not get configuration descriptor\n");
    return read;
  }
  if (set == nullptr) {
    LogLine(Log(), kError, "Config Descriptor is NULL.  Internal error\n");
    return kNotStarted;
  }
  CMallocMemCleanup release(&set);
  LogLine(Log(), kInfo, "Finding all Interface Descriptors\n");

  bool inAssociation = false;
  uint8_t first = 0, last = 0, nextExpected = 0;
  const auto* position = reinterpret_cast<const uint8_t*>(set);
  uint32_t remaining = set->wTotalLength;
  while (remaining >= 2) {
    const uint8_t length = position[0];
    const uint8_t type = position[1];
    // The fields read (bytes 2 and 3 of either kind) lie inside the
    // descriptor and the set, whatever its bLength says beyond them.
    const bool fieldsInside = length >= 4 && remaining >= 4;
    if (fieldsInside && type == usbdesc::kInterface) {
      const auto* interface = reinterpret_cast<const _USB_INTERFACE_DESCRIPTOR*>(position);
      LogLine(Log(), kInfo, "Found Interface Descriptor with number : %d Alternate setting : %d\n",
              interface->bInterfaceNumber, interface->bAlternateSetting);
      if (interface->bAlternateSetting == 0) {
        if (inAssociation) {
          if (interface->bInterfaceNumber != nextExpected) {
            LogAssertUSB3(static_cast<USB3_Assertion_Tags>(263));
            return kGeneralFailure;
          }
          ++nextExpected;
          if (interface->bInterfaceNumber == last) {
            LogLine(Log(), kInfo, "Interface Number %d is the first interface for this function\n", first);
            interfaces.push_back(first);
            inAssociation = false;
          }
        } else {
          LogLine(Log(), kInfo, "Interface Number %d is the only interface for this function\n",
                  interface->bInterfaceNumber);
          interfaces.push_back(interface->bInterfaceNumber);
        }
      }
    } else if (fieldsInside && type == usbdesc::kInterfaceAssociation) {
      const auto* association = reinterpret_cast<const _USB_INTERFACE_ASSOCIATION_DESCRIPTOR*>(position);
      if (inAssociation) {
        LogAssertUSB3(static_cast<USB3_Assertion_Tags>(263));
        break;
      }
      inAssociation = true;
      first = association->bFirstInterface;
      last = static_cast<uint8_t>(association->bFirstInterface + association->bInterfaceCount - 1);
      nextExpected = association->bFirstInterface;
    }
    // A zero length would never advance; one that reaches the end is the last.
    if (length == 0 || length >= remaining) break;
    remaining -= length;
    position += length;
  }
  return read;
}
