// The reads the HID tests share: the HID descriptor of an interface, by
// GET_DESCRIPTOR and from the configuration set, and the length of its
// report descriptor.
#include <algorithm>

#include "hidtests/checks.h"

namespace hid {

namespace {

// Long enough for the 6 fixed bytes and one entry, the shortest HID descriptor that
// CheckHidDescriptor accepts.
constexpr uint32_t kHidDescriptorHeader = 9;

}  // namespace

RETURN_CODE GetHidDescriptorForInterface(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface,
                                         std::vector<uint8_t>& descriptor) {
  // Cleared first and filled only at the very end, so a caller sees an empty descriptor after any
  // failure.
  descriptor.clear();
  std::vector<uint8_t> header(kHidDescriptorHeader, 0);
  std::vector<uint8_t> whole;
  // The length is not known in advance, so a first read of 9 bytes fetches bLength. If it says 12,
  // the second read asks for 12 bytes from the start again.
  RETURN_CODE rc = checkkit::RequireBytes(hid.hidDescriptor(interface, header), kHidDescriptorHeader);
  if (!checkkit::RequestFailed(rc)) {
    // Then the whole descriptor, as long as its bLength says.
    whole.assign(header[0], 0);
    rc = checkkit::RequireBytes(hid.hidDescriptor(interface, whole), header[0]);
  }
  if (checkkit::RequestFailed(rc)) {
    log.Error("Could not get HID descriptor for interface number : 0x%X\n", interface);
    return rc;
  }
  // The type as the first read gave it (the whole may be shorter than two bytes).
  if (header[1] != kHidDescriptorType) {
    log.Error("Invalid HID descriptor type : 0x%X\n", header[1]);
    return kFailed;
  }
  descriptor = std::move(whole);
  // This is the code of the second read and not a plain 0, so callers have to test it with
  // RequestFailed.
  return rc;
}

RETURN_CODE GetHidDescriptorFromConfiguration(checkkit::CheckLog& log, const ConfigurationServices& config,
                                              uint8_t index, uint8_t number, uint8_t alternate, bool otherSpeed,
                                              std::vector<uint8_t>& copy) {
  copy.clear();
  std::vector<uint8_t> set;
  if (checkkit::RequestFailed(config.readSet(index, otherSpeed, set))) {
    log.Error("Get configuration descriptor failed for Configuration Descriptor index : 0x%X\n", index);
    return kFailed;
  }
  const std::vector<checkkit::DescriptorView> descriptors = SetDescriptors(set);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    const checkkit::DescriptorView& interface = descriptors[i];
    // Number and alternate setting must both match, as the settings of one interface share its
    // number.
    if (interface.Type() != kInterfaceType || !interface.Has(2, 2) || interface.U8(2) != number ||
        interface.U8(3) != alternate) {
      continue;
    }
    if (interface.U8(5) != kHidInterfaceClass) {
      log.Error("Interface is NOT a HID complaint interface\n");
      return kFailed;
    }
    // The search ends at the next interface descriptor, so the HID descriptor of another interface
    // or setting is not taken for this one.
    for (size_t j = i + 1; j < descriptors.size() && descriptors[j].Type() != kInterfaceType; ++j) {
      if (descriptors[j].Type() == kHidDescriptorType) {
        // Only the bytes present are copied, so the copy may be shorter than its bLength;
        // CheckHidDescriptor refuses such a copy.
        copy.assign(descriptors[j].Bytes(), descriptors[j].Bytes() + descriptors[j].Readable());
        return 0;
      }
    }
    log.Error("Could not get HID descriptor for interface and alternate setting\n");
    return kFailed;
  }
  return 0;  // no such interface: no copy
}

RETURN_CODE GetReportDescriptorLength(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface,
                                      uint16_t& length) {
  std::vector<uint8_t> descriptor;
  const RETURN_CODE rc = GetHidDescriptorForInterface(log, hid, interface, descriptor);
  if (checkkit::RequestFailed(rc)) {
    log.Error("Could not get HID descriptor\n");
    return rc;
  }
  // A descriptor without a reachable report entry fails here without a log line;
  // ReadReportDescriptor reports it.
  return ReportDescriptorLengthIn(descriptor, length) ? 0 : kFailed;
}

RETURN_CODE ReadReportDescriptor(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface,
                                 std::vector<uint8_t>& descriptor, uint32_t& items,
                                 const std::function<void(uint16_t length)>& lengthKnown) {
  uint16_t length = 0;
  if (const RETURN_CODE rc = GetReportDescriptorLength(log, hid, interface, length); checkkit::RequestFailed(rc)) {
    log.Error("Could not get report descriptor length\n");
    log.AssertUsb2(470);
    return rc;
  }
  // Called before the read, so the caller learns the length even when the read or the item count
  // then fails. An empty function is allowed.
  if (lengthKnown) lengthKnown(length);
  // The size of the buffer is also the number of bytes asked for, so it has to be set before the
  // read.
  descriptor.assign(length, 0);
  if (checkkit::RequestFailed(checkkit::RequireBytes(hid.reportDescriptor(interface, descriptor), length))) {
    log.AssertUsb2(457);
    return kFailed;
  }
  // A descriptor of length 0 walks to its end without error and yields no items, so the count is
  // tested apart from the code.
  if (checkkit::RequestFailed(CountReportDescriptorItems(log, descriptor, items)) || items == 0) {
    log.Error("Could not get Item count in report descriptor\n");
    log.AssertUsb2(473);
    return kFailed;
  }
  return 0;
}

}  // namespace hid
