// The class-specific VideoControl interface header check. Reads go through
// the block's view; the interface number list is read only when the header's
// bLength holds it, so a header too short for its bInCollection reports its
// length and nothing past it.
#include "videotests/vc_header.h"

#include "videotests/walks.h"

namespace uvc {

namespace {

constexpr const char* kFunctionSeparator = "----------------------------------------\n";
constexpr uint8_t kHeaderSubtype = 0x01;
constexpr uint8_t kInputTerminal = 0x02;
constexpr uint8_t kEncodingUnit = 0x07;
constexpr uint8_t kHeaderFixedLength = 12;
constexpr uint16_t kUvc10 = 0x0100;
constexpr uint16_t kUvc11 = 0x0110;
constexpr uint16_t kUvc15Bcd = 0x0150;
constexpr size_t kInCollection = 11;
constexpr size_t kInterfaceList = 12;

// A header, and whether its baInterfaceNr list lies within its bLength.
struct Header {
  // Stays null only in a default-made Header; ReadHeader sets it to the descriptor's position, and
  // the later checks read their own fields through it.
  Position at = nullptr;
  uint8_t length = 0;
  uint8_t inCollection = 0;
  // Gate for InterfaceNumber: true only once ReadHeader has found both the count byte and the last
  // list entry within the descriptor. CheckOneHeader tests it before either check that walks the
  // list.
  bool listReadable = false;

  // Entries are one byte each from offset 12, so i = 2 reads offset 14. Nothing is checked here:
  // the caller must have seen listReadable and must keep i below inCollection.
  uint8_t InterfaceNumber(const BlockView& block, unsigned i) const { return block.Field(at, kInterfaceList + i); }
};

// Gathers the few values that several checks share. The version and total length are left in the
// block and are read by the checks that need them.
Header ReadHeader(const BlockView& block, Position at) {
  Header h;
  h.at = at;
  h.length = block.At(at, 0);
  h.inCollection = block.Field(at, kInCollection);
  // One past the last list byte. With bInCollection 2 the list takes offsets 12 and 13, end is 14,
  // and testing offset 13 covers the whole list.
  const size_t end = kInterfaceList + h.inCollection;
  // The count has to be present itself before it can place the list. A count of 0 is readable as
  // an empty list, without a test of any list byte.
  h.listReadable = block.HasField(at, kInCollection) && (h.inCollection == 0 || block.HasField(at, end - 1));
  return h;
}

// Step 2 without a class-specific descriptor after the interface: a header
// anywhere in the first `range` bytes of the configuration will do.
void LookForHeaderElsewhere(VideoLog& log, const BlockView& block, uint16_t range) {
  Position d = FindDescriptorType(block, kClassInterfaceType, block.Begin(), range);
  for (; d != nullptr; d = NextDescriptor(block, d, range))
    if (block.Field(d, 2) == kHeaderSubtype) return;
  // Reached only when the search runs out. A match returns without a line, and the header found
  // that way gets none of the other header checks, because CheckFunction returns right after this
  // call.
  log.Error("Could not find an Interface Header Descriptor.");
  log.AssertUsb2(kTagHeaderMissing);
}

void CheckLength(VideoLog& log, const Header& h) {
  // The sum is made in int, so it does not wrap at 255: a count of 2 needs bLength 14, while a
  // count above 243 needs more than a byte can hold and therefore fails for every bLength.
  if (h.length == h.inCollection + kHeaderFixedLength) {
    log.Info("Class Video Control Interface Header bLength : %d\n", h.length);
  } else {
    log.Error("Video Control Interface Header bLength is invalid.");
    log.AssertUsb2(kTagHeaderLength);
  }
}

// 0100h gets its two warnings and nothing more from these checks; every
// other number is also compared with the configuration's version entry.
void CheckBcdUvc(VideoLog& log, uint16_t bcd, uint8_t version) {
  if (bcd == kUvc10) {
    log.Warning(
        "Video Control Interface Header bcdUVC is 0x0100. USB Video Class specification 1.0 has been "
        "replaced by 1.1 and 1.5 specifications\n");
    log.AssertAt(TEST_STATUS_WARNING, kTagNotUvc11);
    log.AssertAt(TEST_STATUS_WARNING, kTagNotUvc15);
    // Leaving here keeps a 0100h header out of the comparison with the version entry, which would
    // otherwise add a failure to the two warnings.
    return;
  }
  // An unknown number fails both tags and then still goes through the version comparison below.
  // For example, 0120h under kUvc10Or11 asserts kTagNotUvc11 twice: once here and once there.
  if (bcd != kUvc11 && bcd != kUvc15Bcd) {
    log.Error(
        "Video Control Interface Header bcdUVC = 0x%04X.  This is not the number of a current UVC "
        "specification.",
        bcd);
    log.AssertUsb2(kTagNotUvc11);
    log.AssertUsb2(kTagNotUvc15);
  } else {
    log.Info("Class Video Control Interface Header bcdUVC=0x%04X.", bcd);
  }
  // A number can be current and still be wrong for this configuration: 0150h under kUvc10Or11
  // first gets the Info line above and then fails here. A version entry other than these two
  // values is not compared at all.
  if (version == kUvc10Or11 && bcd != kUvc11) {
    log.Error("Class Video Control Interface Header bcdUVC=0x%04X. (0x%04X expected)", bcd, kUvc11);
    log.AssertUsb2(kTagNotUvc11);
  } else if (version == kUvc15 && bcd != kUvc15Bcd) {
    log.Error("Class Video Control Interface Header bcdUVC=0x%04X. (0x%04X expected)", bcd, kUvc15Bcd);
    log.AssertUsb2(kTagNotUvc15);
  }
}

// Shared by the two ways a list entry can fail: its number differs from the interface's, or there
// is no streaming interface left to compare it with.
void ReportNotStreaming(VideoLog& log) {
  log.Error("Class Video Control Interface Header, at least one of the baInterfaceNr is not a VS Interface.");
  log.AssertUsb2(kTagNotStreamingInterface);
}

// Step 4: baInterfaceNr(i) against the i-th streaming interface (subclass
// 02h, alternate setting 0) after the header within the function.
void CheckListedStreamingInterfaces(VideoLog& log, const BlockView& block, const Header& h, uint16_t remaining) {
  // Each search goes on from the descriptor it is given, so the position moves forward only and
  // one interface is not matched against two list entries.
  Position i = FindDescriptorType(block, kInterfaceType, h.at, remaining);
  // Matching is by position, not by membership: a list of 2, 1 against streaming interfaces 1, 2
  // in descriptor order is reported twice, although both numbers exist.
  for (unsigned n = 0; n < h.inCollection; ++n) {
    // Skipping the other alternate settings makes an interface with several settings use up one
    // list entry instead of one for each setting.
    while (i != nullptr && !(block.Field(i, 6) == kVideoStreamingSubclass && block.Field(i, 3) == 0))
      i = FindDescriptorType(block, kInterfaceType, i, remaining);
    // With no interface left, the remaining entries would all fail alike, so they share one
    // report. Three entries against one interface give one comparison and one such report.
    if (i == nullptr) {
      ReportNotStreaming(log);
      return;
    }
    const uint8_t listed = h.InterfaceNumber(block, n);
    if (listed == block.Field(i, 2)) {
      log.Info("Class Video Control Interface Header, baInterfaceNr : %d is a Video Streaming Interface.", listed);
    } else {
      ReportNotStreaming(log);
    }
    // Moves on after a mismatch too, so one wrong number does not shift the pairing of the entries
    // after it.
    i = FindDescriptorType(block, kInterfaceType, i, remaining);
  }
}

// The types that SumEntities reports as invalid between the header and the next interface. It
// handles 0x02, interface, endpoint and class-specific interface descriptors before asking here,
// and whatever gets false is logged as vendor specific. Moving a type in or out of this list
// therefore switches it between an error and an information line.
bool IsMisplacedStandardType(uint8_t type) {
  switch (type) {
    case 0x01:
    case 0x03:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
    case kClassEndpointType:
      return true;
    default:
      return false;
  }
}

void ReportInvalidEntity(VideoLog& log) {
  log.Error(
      "Video Control Interface Header we found an invalid Descriptor while parsing the subsequent "
      "Descriptors.");
  log.AssertUsb2(kTagInvalidEntity);
}

// One class-specific descriptor after the header; false for a second header.
bool CountClassDescriptor(VideoLog& log, const BlockView& block, Position d, uint8_t version, uint16_t& sum) {
  // Indexed by subtype minus 2, so subtype 5 takes entry 3, the processing unit. It holds subtypes
  // 2 to 6 only; subtype 7 is in the accepted range but must be kept away from the table, as the
  // test below does.
  static constexpr const char* kEntityLines[] = {
      "Class Video Control Interface Header INPUT TERMINAL.", "Class Video Control Interface Header OUTPUT TERMINAL.",
      "Class Video Control Interface Header SELECTOR UNIT.", "Class Video Control Interface Header PROCESSING UNIT.",
      "Class Video Control Interface Header EXTENSION UNIT."};
  const uint8_t subtype = block.Field(d, 2);
  if (subtype == kHeaderSubtype) {
    log.Error("Video Control Interface Header, there is more than one Interface Header.");
    log.AssertUsb2(kTagSecondHeader);
    return false;
  }
  // An unknown subtype does not end the walk, but its length is left out of the sum. A
  // wTotalLength that counts it will then fail CheckTotalLength as well.
  if (subtype < kInputTerminal || subtype > kEncodingUnit) {
    ReportInvalidEntity(log);
    return true;
  }
  // Added before the version is looked at, so an encoding unit counts towards the total even where
  // it is reported as unsupported. The sum wraps at 16 bits, as the comparison in CheckTotalLength
  // does.
  sum = static_cast<uint16_t>(sum + block.At(d, 0));
  if (subtype != kEncodingUnit) {
    log.Info("%s", kEntityLines[subtype - kInputTerminal]);
  } else if (version == kUvc15) {
    log.Info("Class Video Control Interface Header ENCODING UNIT (UVC 1.5).");
  } else {
    log.Error("Class Video Control Interface Header ENCODING UNIT (UVC 1.5).");
    log.Error("Encoding Units are not supported in UVC 1.1 and before.");
    log.AssertUsb2(kTagInvalidEntity);
  }
  return true;
}

// Step 5: the descriptors after the header up to the next interface or
// endpoint descriptor; false when a second header ends the function's checks.
bool SumEntities(VideoLog& log, const BlockView& block, Position header, uint16_t remaining, uint8_t version,
                 uint16_t& sum) {
  // The walk begins at the next class-specific descriptor after the header.
  for (Position d = FindDescriptorType(block, kClassInterfaceType, header, remaining); d != nullptr;
       d = NextDescriptor(block, d, remaining)) {
    const uint8_t type = block.At(d, 1);
    // The header's own group of descriptors ends here. This test has to come before the others, or
    // an endpoint or interface would fall through to the vendor-specific line.
    if (type == kInterfaceType || type == kEndpointType) break;
    if (type == kClassInterfaceType) {
      // A second header makes the sum meaningless, since two groups would run together. The false
      // goes up to CheckOneHeader, which then drops the total length and interface order checks.
      if (!CountClassDescriptor(log, block, d, version, sum)) return false;
    } else if (type == 0x02) {
      log.Error(
          "Video Control Interface Header we found an invalid descriptor wwhile parsing the subsequent "
          "descriptors.");
      log.AssertUsb2(kTagInvalidEntity);
    } else if (IsMisplacedStandardType(type)) {
      ReportInvalidEntity(log);
    } else {
      log.Info(
          "Class Video Control Interface Header VENDOR SPECIFIC DESCRIPTOR, the length will not be added to "
          "the wTotalLength field.");
    }
  }
  // Also reached when no class-specific descriptor follows the header; sum is then as the caller
  // set it, and the total must equal the header's own length.
  return true;
}

void CheckTotalLength(VideoLog& log, const BlockView& block, const Header& h, uint16_t sum) {
  // Low byte first: bytes 28h 00h give 40. That is the right total for a header of 13 bytes
  // followed by entities of 18 and 9 bytes.
  const auto total = static_cast<uint16_t>(block.Field(h.at, 5) | block.Field(h.at, 6) << 8);
  if (total == static_cast<uint16_t>(h.length + sum)) {
    log.Info("Class Video Control Interface Header wTotalLength : %d\n", total);
  } else {
    log.Error("Video Control Interface Header wLength is invalid.");
    log.AssertUsb2(kTagHeaderTotalLength);
  }
}

void CheckInterfaceOrder(VideoLog& log, const BlockView& block, const Header& h) {
  // Needed before the first entry is printed below, because an empty list counts as readable.
  if (h.inCollection == 0) return;
  log.Info("Interface Header binCollection : %d\n", h.inCollection);
  log.Info("Interface Number : %d\n", h.InterfaceNumber(block, 0));
  for (unsigned i = 1; i < h.inCollection; ++i) {
    const uint8_t number = h.InterfaceNumber(block, i);
    // Each number is compared with the one just before it, so 1, 2, 4, 5 gives a single error, at
    // 4. The cast keeps the step within a byte, which lets 0 follow 255.
    if (number == static_cast<uint8_t>(h.InterfaceNumber(block, i - 1) + 1)) {
      log.Info("Interface Number : %d\n", number);
    } else {
      log.Error("InterfaceHeader Descriptor: Interface Number are not sequential numbers.");
      log.AssertUsb2(kTagHeaderInterfaceOrder);
    }
  }
}

// Runs the checks on a header that stands where it belongs. A failed check does not stop the next
// one, with the single exception of a second header.
void CheckOneHeader(VideoLog& log, const BlockView& block, const Header& h, uint16_t remaining, uint8_t version) {
  CheckLength(log, h);
  CheckBcdUvc(log, static_cast<uint16_t>(block.Field(h.at, 3) | block.Field(h.at, 4) << 8), version);
  if (h.listReadable) CheckListedStreamingInterfaces(log, block, h, remaining);
  uint16_t sum = 0;
  // sum is complete only if the walk reached its normal end, so the total is compared after this
  // test and not before.
  if (!SumEntities(log, block, h.at, remaining, version, sum)) return;
  CheckTotalLength(log, block, h, sum);
  if (h.listReadable) CheckInterfaceOrder(log, block, h);
}

void CheckFunction(VideoLog& log, const BlockView& block, const VideoFunction& f, uint8_t version) {
  // Handed to the search by address; what it holds afterwards bounds the later walks of this
  // function, not f.length.
  uint16_t remaining = f.length;
  const Position control = FindVideoControlInterfaceDescriptor(block, f.first, &remaining);
  if (control == nullptr) {
    log.Info("Could not find a Video Control Interface.");
    return;
  }
  // Nothing after the interface in its function is no class-specific
  // descriptor either: the header is looked for elsewhere.
  const Position next = NextDescriptor(block, control, remaining);
  // The null test must come first, since At would otherwise be asked to read from no descriptor.
  if (next == nullptr || block.At(next, 1) != kClassInterfaceType) {
    LookForHeaderElsewhere(log, block, remaining);
    return;
  }
  // A class-specific descriptor that is not a header takes the place where the header must be.
  // This is reported as misplaced at once, without the search that the case above makes.
  if (block.Field(next, 2) != kHeaderSubtype) {
    log.Error("Video Control Interface Header is misplaced.");
    log.AssertUsb2(kTagHeaderMisplaced);
    return;
  }
  CheckOneHeader(log, block, ReadHeader(block, next), remaining, version);
}

}  // namespace

void CheckVideoControlHeaders(VideoLog& log, const BlockView& block, uint16_t totalLength, uint8_t version) {
  FunctionWalk walk(block, block.Begin(), totalLength);
  VideoFunction f;
  // The early returns in CheckFunction end the checks of one video function only; the walk still
  // goes on to the next. A configuration without video functions logs nothing here.
  while (walk.Next(f)) {
    log.Info("%s", kFunctionSeparator);
    CheckFunction(log, block, f, version);
  }
}

}  // namespace uvc
