// The Device Identification VPD page checks of the designator tests.
#include "scsitests/device_id_pages.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "scsitests/frame.h"
#include "scsitests/interface.h"
#include "scsitests/ius.h"

namespace uas {

namespace {

constexpr size_t kListStart = 4;        // the designator list follows the page header
// The four bytes are protocol and code set, then PIV, association and type, then a reserved byte,
// then the designator length, which does not count the header itself.
constexpr uint32_t kDescriptorHeader = 4;
constexpr uint8_t kNaaType = 3;
constexpr uint8_t kLogicalUnit = 0;
constexpr uint8_t kTargetPort = 1;
constexpr uint8_t kTargetDevice = 2;
constexpr uint8_t kShortestNaa = 8;
constexpr uint8_t kNaaCodeSet = 1;  // binary
constexpr uint32_t kMissingNaaRow = 1254;

// A page read where a byte past the bytes at hand reads as 0.
class PageBytes {
 public:
  // Keeps a view and no copy, so the bytes must outlive this object.
  explicit PageBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint8_t operator[](size_t at) const { return at < bytes_.size() ? bytes_[at] : uint8_t{0}; }
  // The page length is big-endian in bytes 2 and 3 and leaves out the 4 header bytes: 0x00 0x24
  // means 36 bytes of list, 40 bytes in all.
  uint16_t PageLength() const { return static_cast<uint16_t>((*this)[2] << 8 | (*this)[3]); }

 private:
  std::span<const uint8_t> bytes_;
};

// The rules of one NAA format.
struct NaaFormat {
  // The format number is the high nibble of the first designator byte. The length must match
  // exactly, and both lines take the offending value as their %d.
  uint8_t naa;
  uint8_t length;
  const char* lengthLine;
  const char* codeSetLine;
};

constexpr NaaFormat kNaaFormats[] = {
    {2, 8, "DesignatorLength %d incorrect for type NAA IEEE Extended\n", "Code set is %d.  Must be 1 for NAA IEEE Extended\n"},
    {3, 8, "DesignatorLength %d incorrect for type NAA Designator Locally Assigned\n",
     "Code set is %d.  Must be 1 for NAA Locally Assigned\n"},
    {5, 8, "DesignatorLength %d incorrect for type NAA Designator IEEE Registered\n",
     "Code set is %d.  Must be 1 for NAA IEEE Registered\n"},
    {6, 16, "DesignatorLength %d incorrect for type NAA IEEE IEEE Registered Extended\n",
     "Code set is %d.  Must be 1 for NAA IEEE Registered Extended\n"},
};

// The rules of an NAA designator whose header starts at `at`.
RETURN_CODE CheckNaaDesignator(checkkit::CheckLog& log, const PageBytes& bytes, size_t at) {
  // For the header 01 03 00 08 this gives association 0, length 8 and code set 1.
  const uint8_t association = (bytes[at + 1] >> 4) & 0x03;
  const uint8_t length = bytes[at + 3];
  const uint8_t codeSet = bytes[at] & 0x0F;
  RETURN_CODE result = 0;
  // A short length does not end the check. A designator of length 4 with format 5 logs this line
  // and then the format's own length line.
  if (length < kShortestNaa) {
    log.Line(TEST_STATUS_FAIL,
             "DesignatorType = %d  Association = %d  Designator length = %d\nInvalid length for NAA Designator, "
             "must be greater than or equal to 8\n",
             kNaaType, association, length);
    result |= kFailed;
  }
  const uint8_t naa = bytes[at + kDescriptorHeader] >> 4;
  const auto format = std::find_if(std::begin(kNaaFormats), std::end(kNaaFormats),
                                   [naa](const NaaFormat& f) { return f.naa == naa; });
  // Without a known format there is no length or code set rule to apply, so the check ends here
  // with what was found so far.
  if (format == std::end(kNaaFormats)) {
    log.Line(TEST_STATUS_FAIL, "Unrecognized NAA value:  %d\n", naa);
    return result | kUnexpectedData;
  }
  if (length != format->length) {
    log.Line(TEST_STATUS_FAIL, format->lengthLine, length);
    result |= kUnexpectedData;
  }
  if (codeSet != kNaaCodeSet) {
    log.Line(TEST_STATUS_FAIL, format->codeSetLine, codeSet);
    result |= kUnexpectedData;
  }
  return result;
}

// A designator of the logical unit names no port: no PIV, no protocol.
RETURN_CODE CheckLogicalUnitFields(checkkit::CheckLog& log, const PageBytes& bytes, size_t at) {
  RETURN_CODE result = 0;
  // PIV is bit 7 of the second header byte. The protocol nibble is tested whether or not PIV is
  // set, so one designator can log both lines.
  if ((bytes[at + 1] & 0x80) != 0) {
    log.Line(TEST_STATUS_FAIL, "PIV is 1 in a designator with association 0.  Must be 0\n");
    result |= kUnexpectedData;
  }
  const uint8_t protocol = bytes[at] >> 4;
  if (protocol != 0) {
    log.Line(TEST_STATUS_FAIL, "Protocol Identifier is %d in a designator with association 0.  Must be 0\n",
             protocol);
    result |= kUnexpectedData;
  }
  return result;
}

// The designator list of a page whose length the bytes received confirmed.
std::span<const uint8_t> ListOf(const LunVpdRecord& record) {
  // The length a device claims is cut to what the buffer holds behind the header, which keeps
  // subspan in range. The result points into the record and is valid only as long as the record
  // is.
  const size_t length = std::min<size_t>(PageBytes(record.page).PageLength(), LunVpdRecord::kPageSize - kListStart);
  return std::span<const uint8_t>(record.page).subspan(kListStart, length);
}

// Steps 1 to 4 on one LUN's page.
RETURN_CODE CheckOnePage(checkkit::CheckLog& log, const LunVpdRecord& record) {
  const uint32_t expected = PageBytes(record.page).PageLength() + kListStart;
  // The count must match exactly. With a mismatch the designators are not looked at, because the
  // page length can't be relied on to bound them.
  if (expected != record.received) {
    log.Line(TEST_STATUS_FAIL, "%d bytes read from device.  Should have read %d bytes.\n", record.received,
             expected);
    return kFailed;
  }
  // A record that claims more than its buffer holds is read no further than the buffer.
  const size_t inBuffer = std::min<size_t>(expected, LunVpdRecord::kPageSize);
  // This check takes the page with its header, while the searches below take the bare list from
  // ListOf.
  RETURN_CODE result = CheckDesignatorList(log, std::span<const uint8_t>(record.page).first(inBuffer));
  if (result < 0) return result;
  const std::span<const uint8_t> list = ListOf(record);
  log.Info("Making sure there is exactly 1 NAA designation descriptor with association of 0\n");
  if (!FindDesignator(list, kNaaType, kLogicalUnit)) {
    log.Error("Did not find NAA Specific Descriptor (descriptor type 3, association 0) in data returned\n");
    log.AssertUsb2(kMissingNaaRow);
    return result | kFailed;
  }
  log.Info("Found NAA identifier association 0\n");
  return result | CheckDuplicateDesignators(log, list);
}

// Steps 5 to 7 on two neighbouring LUNs' pages.
RETURN_CODE ComparePages(checkkit::CheckLog& log, const LunVpdRecord& first, const LunVpdRecord& second) {
  const std::span<const uint8_t> a = ListOf(first);
  const std::span<const uint8_t> b = ListOf(second);
  RETURN_CODE result = CompareDesignatorSets(log, a, b);
  uint8_t portsA = 0, portsB = 0, devicesA = 0, devicesB = 0;
  // The four results are merged first, and a negative code among them returns before the counts
  // are compared. OR keeps the sign bit, so a negative result stays negative.
  result |= CountDesignators(a, kTargetPort, portsA);
  result |= CountDesignators(b, kTargetPort, portsB);
  result |= CountDesignators(a, kTargetDevice, devicesA);
  result |= CountDesignators(b, kTargetDevice, devicesB);
  if (result < 0) return result;
  if (portsA != portsB) {
    log.Line(TEST_STATUS_FAIL, "Count of assocition=1 designation descriptors does not match in LUNs\n");
    return result | kFailed;
  }
  if (devicesA != devicesB) {
    log.Line(TEST_STATUS_FAIL, "Count of assocition=2 designation descriptors does not match in LUNs\n");
    return result | kFailed;
  }
  return result;
}

}  // namespace

RETURN_CODE CheckDesignatorList(checkkit::CheckLog& log, std::span<const uint8_t> page) {
  const PageBytes bytes(page);
  log.Info("\nChecking descriptor lengths:\n");
  RETURN_CODE result = 0;
  uint32_t remaining = bytes.PageLength();
  // The walk is bounded by the page length, not by the span, and bytes past the span read as 0. A
  // pass takes at least the 4 header bytes off `remaining`, so the loop ends even on zero-length
  // designators. With 12 bytes left and a designator length of 8, the size is 12 and the walk is
  // done.
  for (size_t at = kListStart; remaining > 0;) {
    if (remaining < kDescriptorHeader) {
      log.Line(TEST_STATUS_FAIL, "%d bytes left in data buffer.  Must be at least %d for Designation Descriptor.",
               remaining, kDescriptorHeader);
      return kInsufficientData;
    }
    const uint8_t type = bytes[at + 1] & 0x0F;
    const uint8_t association = (bytes[at + 1] >> 4) & 0x03;
    const uint32_t length = bytes[at + 3];
    log.Info("\nDesignation Descriptor [%02x %02x %02x %02x]\n", bytes[at], bytes[at + 1], bytes[at + 2],
             bytes[at + 3]);
    log.Info("\tDesignatorType = %d\n\tAssociation = %d\n\tDesignatorLength = %d\n", type, association, length);
    // The designator's rules run before its size is held against `remaining`, so a cut-off
    // designator still has its findings logged.
    if (type == kNaaType) result |= CheckNaaDesignator(log, bytes, at);
    if (association == kLogicalUnit) result |= CheckLogicalUnitFields(log, bytes, at);
    const uint32_t size = length + kDescriptorHeader;
    if (remaining < size) {
      log.Line(TEST_STATUS_FAIL, "%d bytes left in data buffer.  Must be at least %d for this descriptor.", remaining,
               size);
      return kUnexpectedData;
    }
    remaining -= size;
    at += size;
  }
  return result;
}

RETURN_CODE CheckDeviceIdPages(checkkit::CheckLog& log, std::vector<LunVpdRecord>& records,
                               const std::function<void()>& refresh) {
  // Takes the pages out of the caller's vector, which is empty from here on, also after an early
  // return.
  const std::vector<LunVpdRecord> pages = std::exchange(records, {});
  if (refresh) refresh();
  RETURN_CODE result = 0;
  for (const LunVpdRecord& record : pages) {
    result |= CheckOnePage(log, record);
    if (result < 0) return result;
  }
  if (pages.size() < 2) return result;
  log.Info("Making sure that all LUNs contain the same descriptors for association 1 and 2\n");
  // Neighbours are compared in pairs: three pages give 0 with 1 and 1 with 2. Writing the test as
  // i + 1 keeps size - 1 from wrapping on an empty vector.
  for (size_t i = 0; i + 1 < pages.size(); ++i) {
    result |= ComparePages(log, pages[i], pages[i + 1]);
    if (result < 0) return result;
  }
  return result;
}

}  // namespace uas
