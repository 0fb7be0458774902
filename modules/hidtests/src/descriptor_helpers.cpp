// The helpers the HID tests share over the bytes they read: the walk of a
// configuration set, the HID descriptor's fields and class descriptor
// entries, and the item walks of a report descriptor.
#include <algorithm>

#include "hidtests/checks.h"

namespace hid {

namespace {

// A HID descriptor: bLength, bDescriptorType, bcdHID, bCountryCode,
// bNumDescriptors, then entries of 3 bytes (type, 16-bit length).
constexpr size_t kHidFixedLength = 6;
constexpr size_t kEntryLength = 3;
// The 6 fixed bytes plus one entry of 3, so a descriptor that lists no class descriptor is too
// short.
constexpr uint8_t kShortestHidDescriptor = 9;
// Binary-coded decimal, release 1.00; a bcdHID of 0x0111 passes and 0x0099 does not.
constexpr uint16_t kFirstHidRelease = 0x0100;
constexpr uint8_t kFirstReservedCountry = 36;
constexpr uint8_t kFirstIllegalOptional = 0x24;
constexpr uint8_t kLastIllegalOptional = 0x2F;



// Steps over the items of `descriptor`, calling `visit(prefix)` for each;
// false when a step runs past its end.
template <typename Visit>
bool WalkItems(std::span<const uint8_t> descriptor, Visit&& visit) {
  size_t at = 0;
  // The test for inequality is enough because a step is taken only when it fits in the bytes left,
  // so the position can meet the end but not pass it. An empty descriptor returns true without a
  // visit. ItemSize has to count the prefix byte, since a step of 0 would never end.
  while (at != descriptor.size()) {
    const uint32_t size = ItemSize(descriptor[at]);
    // Tested before the visit, so an item that is cut off is not counted: with 2 bytes left, an
    // item of 3 ends the walk here.
    if (size > descriptor.size() - at) return false;
    visit(descriptor[at]);
    at += size;
  }
  return true;
}

}  // namespace

std::vector<checkkit::DescriptorView> SetDescriptors(std::span<const uint8_t> set) {
  // Bytes 2 and 3 are wTotalLength. With 64 bytes held, a total of 59 splits the first 59 and a
  // total of 80 splits all 64, which keeps the call to first() within the span.
  const size_t total = std::min<size_t>(set.size(), checkkit::ViewOf(set).U16(2));
  return checkkit::SplitDescriptorsSteppingShortOnes(set.first(total)).items;
}

bool ReportDescriptorLengthIn(std::span<const uint8_t> hidDescriptor, uint16_t& length) {
  const checkkit::DescriptorView view = checkkit::ViewOf(hidDescriptor);
  // Only the entries inside the descriptor's own length and the bytes held.
  const size_t held = std::min<size_t>(view.Length(), hidDescriptor.size());
  const uint8_t entries = view.U8(5);
  for (size_t i = 0; i < entries; ++i) {
    const size_t at = kHidFixedLength + i * kEntryLength;
    // A bLength of 9 with two entries claimed reads the first at 6 to 8; the second would end at
    // 12 > 9, so the search stops.
    if (at + kEntryLength > held) return false;
    // The first report entry wins. The caller's length is written only here and keeps its old
    // value when the function returns false.
    if (view.U8(at) == kReportDescriptorType) {
      length = view.U16(at + 1);
      return true;
    }
  }
  return false;
}

RETURN_CODE CountReportDescriptorItems(checkkit::CheckLog& log, std::span<const uint8_t> descriptor, uint32_t& count) {
  count = 0;
  if (!WalkItems(descriptor, [&](uint8_t) { ++count; })) {
    log.Error("Report descriptor length is incorrect\n");
    // The items visited before the bad step were already counted, so the partial count is thrown
    // away. An empty descriptor is a success with a count of 0, which the caller has to judge.
    count = 0;
    return kFailed;
  }
  return 0;
}

RETURN_CODE CountInputAndReportIdItems(checkkit::CheckLog& log, std::span<const uint8_t> descriptor, uint32_t& inputs,
                                       uint32_t& reportIds) {
  inputs = 0;
  reportIds = 0;
  const bool whole = WalkItems(descriptor, [&](uint8_t prefix) {
    // Compared under the mask because the same item may carry data of different sizes, and its
    // prefix then differs in the size bits.
    if ((prefix & kItemTagMask) == kInputItem) ++inputs;
    if ((prefix & kItemTagMask) == kReportIdItem) ++reportIds;
  });
  if (!whole) {
    log.Error("Report descriptor length is incorrect\n");
    log.AssertUsb2(474);
    inputs = 0;
    reportIds = 0;
    return kFailed;
  }
  return 0;
}

RETURN_CODE CheckHidDescriptor(checkkit::CheckLog& log, std::span<const uint8_t> hidDescriptor) {
  const checkkit::DescriptorView view = checkkit::ViewOf(hidDescriptor);
  const uint8_t length = view.Length();
  // The copy holds bLength bytes; a shorter one is refused before any field.
  if (length < kShortestHidDescriptor || hidDescriptor.size() < length) {
    log.AssertUsb2(466);
    return kFailed;
  }
  if ((length - kShortestHidDescriptor) % kEntryLength != 0) {
    log.Error("Incorret HID descriptor total length. (DescLength - 9) should be multiple of 3 bytes\n");
    log.AssertUsb2(466);
    return kFailed;
  }
  const uint8_t entries = view.U8(5);
  // The 6 fixed bytes count as two entries of 3: one entry needs 3 * 3 = 9 bytes and two need 12,
  // so a bLength of 12 with one entry is refused. Once this holds, the entry loop below stays
  // inside the descriptor without a bounds test of its own.
  if (length != kEntryLength * (entries + 2u)) {
    log.AssertUsb2(467);
    return kFailed;
  }
  RETURN_CODE result = 0;
  log.Info("HID descriptor total length : 0x%X\n", length);
  if (view.Type() != kHidDescriptorType) {
    log.Error("Invalid HID descriptor type : 0x%X\n", view.Type());
    log.AssertUsb2(468);
    result = kFailed;
  } else {
    log.Info("HID descriptor type : 0x%X\n", view.Type());
  }
  const uint16_t release = view.U16(2);
  if (release < kFirstHidRelease) {
    log.Error("Invalid HID specification version : 0x%X\n", release);
    log.AssertUsb2(469);
    result = kFailed;
  } else {
    log.Info("HID specification version : 0x%X\n", release);
  }
  const uint8_t country = view.U8(4);
  // Codes up to 35 are only logged; a reserved one warns without changing the result.
  if (country >= kFirstReservedCountry) {
    log.Warning("Using reserved values (36 to 255 reserved) for Country Code : 0x%X\n", country);
  } else {
    log.Info("CountryCode : 0x%X\n", country);
  }
  log.Info("Number of other descriptors present : 0x%X\n", entries);
  // The entries may come in any order, so a missing report descriptor is known only after the
  // whole loop.
  bool report = false;
  for (size_t i = 0; i < entries; ++i) {
    const size_t at = kHidFixedLength + i * kEntryLength;
    const uint8_t type = view.U8(at);
    const uint16_t entryLength = view.U16(at + 1);
    if (type == kReportDescriptorType) {
      report = true;
      log.Info("HID report descriptor length : 0x%X\n", entryLength);
    } else if (type == kPhysicalDescriptorType) {
      log.Info("HID physical descriptor length : 0x%X\n", entryLength);
    } else if (type >= kFirstIllegalOptional && type <= kLastIllegalOptional) {
      log.Error("Illegal HID optional descriptor type : 0x%X\n", type);
      log.AssertUsb2(471);
    } else {
      log.Info("HID optional descriptor type : 0x%X\n", type);
      log.Info("HID optional descriptor length : 0x%X\n", entryLength);
    }
  }
  if (!report) {
    log.AssertUsb2(470);
    result = kFailed;
  }
  return result;
}

InterfaceLayout MeasureInterface(std::span<const checkkit::DescriptorView> descriptors, size_t interface) {
  InterfaceLayout layout;
  const size_t start = descriptors[interface].Offset();
  // The scan runs on to the end of the set, past the next interface, so the HID and endpoint
  // distances may belong to a later interface. Callers have to compare them with nextInterface, as
  // JudgeInterfaceLayout does.
  for (size_t i = interface + 1; i < descriptors.size(); ++i) {
    const uint32_t distance = static_cast<uint32_t>(descriptors[i].Offset() - start);
    const uint8_t type = descriptors[i].Type();
    // Each distance is written only while it is still kNotFound, which keeps the nearest
    // descriptor of each type.
    if (type == kInterfaceType && layout.nextInterface == kNotFound) layout.nextInterface = distance;
    if (type == kEndpointType && layout.firstEndpoint == kNotFound) layout.firstEndpoint = distance;
    if (type == kHidDescriptorType) {
      if (layout.firstHid == kNotFound) {
        layout.firstHid = distance;
      } else if (layout.secondHid == kNotFound) {
        layout.secondHid = distance;
      }
    }
  }
  return layout;
}

RETURN_CODE CheckDeviceDescriptorClassFields(checkkit::CheckLog& log, RETURN_CODE read,
                                             std::span<const uint8_t, 18> device) {
  constexpr uint32_t kDeviceDescriptorLength = 18;
  // The read was made by the caller and only its code comes in here; the bytes are looked at once
  // that code is known to cover all 18.
  const RETURN_CODE rc = checkkit::RequireBytes(read, kDeviceDescriptorLength);
  if (checkkit::RequestFailed(rc)) {
    log.Error("Get device descriptor failed\n");
    return rc;
  }
  // Bytes 4 to 6 are the class, subclass and protocol of the device. The warnings leave the
  // returned code as it was.
  if (device[4] != 0) log.Warning("DeviceClass is NON ZERO\n");
  if (device[5] != 0) log.Warning("DeviceSubClass is NON ZERO\n");
  if (device[6] != 0) log.Warning("DeviceProtocol is NON ZERO\n");
  return rc;
}

}  // namespace hid
