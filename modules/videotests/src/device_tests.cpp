// The device-level descriptor checks of the video tests. The walks read
// through the block's view; a field past a descriptor's bLength or past the
// block belongs to nothing and reads as 0.
#include "videotests/device_tests.h"

#include <cstdio>

#include "videotests/walks.h"

namespace uvc {

namespace {

// Checks the class fields, interface associations and VideoControl interfaces a USB video device
// reports, and logs an assertion for each rule broken. RunDeviceDescriptorTest drives one whole
// test through the services it is given, while the other entry points take a block already read
// and only examine it. Two of them step through the block one video function at a time and search
// inside each function with a count of the bytes left. The association and class triple checks
// collect failures in a status shared by reference, whereas the VideoControl checks report through
// the log alone.
constexpr const char* kSeparator = "----------------------------------------\n";
// Triples are in the order class, subclass, protocol. This one is required when the configuration
// holds an association, and the all-zero one below when it holds none.
constexpr ClassTriple kAssociationTriple = {0xEF, 0x02, 0x01};
constexpr ClassTriple kZeroTriple = {0x00, 0x00, 0x00};

// Numbers handed to the log's assertions. Some cover several outcomes: kTagEndpointCount stands
// for too few and too many endpoints alike, and kTagControlEndpoints for isochronous, bulk and
// surplus interrupt endpoints.
constexpr uint32_t kTagNoAssociation = 541;
constexpr uint32_t kTagAssociationLength = 542;
constexpr uint32_t kTagInterfaceCount = 543;
constexpr uint32_t kTagProtocolUndefined = 544;
constexpr uint32_t kTagFunctionString = 545;
constexpr uint32_t kTagFunctionMatchesInterface = 546;
constexpr uint32_t kTagFirstInterface = 547;
constexpr uint32_t kTagStreamingCount = 548;
constexpr uint32_t kTagProtocol15 = 549;
constexpr uint32_t kTagControlEndpoints = 550;
constexpr uint32_t kTagEndpointCount = 551;
constexpr uint32_t kTagNoVideoControl = 552;
constexpr uint32_t kTagVideoControlLength = 553;
constexpr uint32_t kTagVideoControlEndpoints = 554;
constexpr uint32_t kTagVideoControlProtocol = 555;
constexpr uint32_t kTagInterfaceString = 556;
constexpr uint32_t kTagSecondVideoControl = 557;
constexpr uint32_t kTagVideoControlProtocol15 = 558;

// Typed as RETURN_CODE because ReadOf compares them with a read's result, which carries the byte
// count when the read succeeds.
constexpr RETURN_CODE kDeviceDescriptorLength = 18;
constexpr RETURN_CODE kQualifierLength = 10;

// The exact bLength expected of each descriptor; a longer one is reported just as a shorter one
// is.
constexpr uint8_t kAssociationLength = 8;
constexpr uint8_t kInterfaceLength = 9;

// The bit is OR-ed in, so a failure found early survives every later check that passes, and the
// checks can run on after a failure to report all they find.
void Fail(VideoLog& log, TEST_STATUS& status, uint32_t tag) {
  log.AssertUsb2(tag);
  status |= TEST_STATUS_FAIL;
}

void ValueLines(VideoLog& log, const ClassTriple& triple) {
  log.Info("Device Class    : 0x%02X\n", triple[0]);
  log.Info("Device SubClass : 0x%02X\n", triple[1]);
  log.Info("Device Protocol : 0x%02X\n", triple[2]);
}

// ---- the association test

// Step 1 for a function without an association: reported by the first
// class-specific interface descriptor's byte 11 (bInCollection of a VC header).
void ReportMissingAssociation(VideoLog& log, TEST_STATUS& status, const BlockView& block, const VideoFunction& f) {
  uint16_t remaining = f.length;
  // The search moves on from f.first and takes its limit from remaining, which starts at the
  // function's length so that a header of the next function is not picked up.
  const Position header = FindDescriptorType(block, kClassInterfaceType, f.first, remaining);
  // A header that counts at least one streaming interface means a collection exists, and a
  // collection needs an association. A header too short to have byte 11 reads as 0 there and takes
  // the branch that does not fail.
  if (header != nullptr && block.Field(header, 11) >= 1) {
    log.Error("Could not find an Interface Association Descriptor but we have a VC Interface and one or more "
              "associated VS Interfaces.");
    Fail(log, status, kTagNoAssociation);
  } else {
    log.Info("Could not find an Interface Association Descriptor but we have no VC Interface and one or more "
             "associated VS Interfaces.");
  }
}

// Streaming interfaces (subclass 02h, alternate setting 0) after the header
// within the function's block.
unsigned StreamingInterfacesAfter(const BlockView& block, Position header, uint16_t remaining) {
  unsigned count = 0;
  // Each search resumes from the last hit with the bytes still left, so no interface is counted
  // twice. Counting only alternate setting 0 gives one per interface: a streaming interface with
  // settings 0, 1 and 2 has three descriptors but adds 1.
  for (Position i = FindDescriptorType(block, kInterfaceType, header, remaining); i != nullptr;
       i = FindDescriptorType(block, kInterfaceType, i, remaining))
    if (block.Field(i, 6) == kVideoStreamingSubclass && block.Field(i, 3) == 0) ++count;
  return count;
}

// Runs every field check whatever the earlier ones found, so one pass can report several failures.
// It needs iad, first and header to be found already, and afterHeader to be the bytes left once
// the search has reached header, because the streaming count at the end continues from there.
void CheckAssociationFields(VideoLog& log, TEST_STATUS& status, const BlockView& block, Position iad, Position first,
                            Position header, uint16_t afterHeader, const StringCheck& checkString) {
  const uint8_t length = block.At(iad, 0);
  if (length == kAssociationLength) {
    log.Info("Interface Association bLength: %d\n", length);
  } else {
    log.Error("Interface Association Descriptor does not have length 8 (%d)\n", length);
    Fail(log, status, kTagAssociationLength);
  }
  // A collection is one control interface and at least one streaming interface, so 2 is the
  // smallest count that makes sense.
  const uint8_t count = block.Field(iad, 3);
  if (count >= 2) {
    log.Info("Interface Association bInterfaceCount : %d\n", count);
  } else {
    log.Error("Interface Association Descriptor have bInterfaceCount equal to 0 or 1 (%d)\n", count);
    Fail(log, status, kTagInterfaceCount);
  }
  const uint8_t protocol = block.Field(iad, 6);
  if (protocol == 0 || protocol == 1) {
    log.Info("Interface association bFunctionProtocol : 0x%02X.", protocol);
  } else {
    log.Error("Interface Association Descriptor does not have bFunctionProtocol equal to PC_PROTOCOL_UNDEFINED or "
              "PC_PROTOCOL_15. (protocol = 0x%02X).",
              protocol);
    // Neither permitted value was found, so both protocol assertions are raised: the one for 0 and
    // the one for 1.
    Fail(log, status, kTagProtocolUndefined);
    Fail(log, status, kTagProtocol15);
  }
  const uint8_t function = block.Field(iad, 7);
  // Index 0 means the descriptor names no string, so there is nothing to fetch. The comparison
  // with the interface below still runs for 0, and two zeros match.
  if (function != 0) {
    if (checkString(function, "iFunction") >= 0) {
      log.Info("String Descriptor iFunction : %d\n", function);
    } else {
      log.Error("Failed to get string Descriptor iFunction for the Interface Association descriptor : %d\n", function);
      Fail(log, status, kTagFunctionString);
    }
  }
  if (function == block.Field(first, 8)) {
    log.Info("IAD exists and the iFunction field of the IAD matches the iInterface field of the Standard VC "
             "Interface Descriptor for this VIC\n");
  } else {
    log.Error("IAD exists but the iFunction field of the IAD\n does not match the iInterface field of the Standard "
              "VC Interface Descriptor for this VIC\n");
    Fail(log, status, kTagFunctionMatchesInterface);
  }
  // Compares bFirstInterface with the bInterfaceNumber of the first interface descriptor after the
  // association.
  if (block.Field(iad, 2) == block.Field(first, 2)) {
    log.Info("IAD bFirstInterface points to a VideoControl Interface\n");
  } else {
    log.Error("IAD bFirstInterface does not point to a VideoControl Interface\n");
    Fail(log, status, kTagFirstInterface);
  }
  // The 1 added is the control interface, which lies before header and so is not in the count.
  // With two streaming interfaces the association must say 3; a value of 2 or 4 fails.
  if (count == StreamingInterfacesAfter(block, header, afterHeader) + 1) {
    log.Info("IAD bInterfaceCount the expected VS Interfaces are Video Streaming Interfaces.\n");
  } else {
    log.Error("IAD bInterfaceCount some of the expected VS Interfaces are not Video Streaming Interfaces.\n");
    Fail(log, status, kTagStreamingCount);
  }
}

// One collection; false when the walk ends with it.
bool CheckOneAssociation(VideoLog& log, TEST_STATUS& status, const BlockView& block, const VideoFunction& f,
                         const StringCheck& checkString) {
  // The walk puts f.first on the association when the function has one, so any other type here
  // means that it is absent.
  if (block.At(f.first, 1) != kAssociationType) {
    ReportMissingAssociation(log, status, block, f);
    return false;
  }
  uint16_t remaining = f.length;
  const Position first = FindDescriptorType(block, kInterfaceType, f.first, remaining);
  // Both searches share remaining, so after this line it holds what is left past the header. That
  // is the value CheckAssociationFields receives as afterHeader.
  const Position header = first != nullptr ? FindDescriptorType(block, kClassInterfaceType, first, remaining) : nullptr;
  log.Info("Start of a new VIDEO INTERFACE COLLECTION\n");
  log.Info("Size of the Descriptors: %d\n", f.length);
  log.Info("Interface Association bDescriptorType   : 0x%02X\n", block.At(f.first, 1));
  log.Info("Interface Association bFunctionClass    : 0x%02X\n", block.Field(f.first, 4));
  log.Info("Interface Association bFunctionSubClass : 0x%02X\n", block.Field(f.first, 5));
  // bInCollection of 0 means that the header lists no streaming interfaces. The association's
  // fields are then left unchecked and the status untouched, but the walk still ends.
  if (first == nullptr || block.Field(header, 11) == 0) {
    log.Info("We found an Interface Association Descriptor\n but there is no VC Interface and one or more "
             "associated VS Interface\n");
    return false;
  }
  CheckAssociationFields(log, status, block, f.first, first, header, remaining, checkString);
  log.Info("End of the Current VIDEO INTERFACE COLLECTION.");
  return true;
}

// ---- the VideoControl interface test

const char* EndpointTypeName(uint8_t attributes) {
  // The table follows the order of the transfer type in the two low bits of bmAttributes. Masking
  // keeps the index within 0 to 3: 0x0D, an isochronous endpoint with synchronisation bits set,
  // gives 1.
  static constexpr const char* kNames[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
  return kNames[attributes & 3];
}

// The endpoints after a VideoControl interface, up to the next interface
// descriptor or the end of the block; their count.
unsigned CheckControlEndpoints(VideoLog& log, const BlockView& block, Position interface, uint16_t remaining) {
  unsigned count = 0;
  for (Position d = NextDescriptor(block, interface, remaining);
       d != nullptr && block.At(d, 1) != kInterfaceType; d = NextDescriptor(block, d, remaining)) {
    // Class-specific descriptors may sit between the interface and its endpoints; they are stepped
    // over without ending the walk.
    if (block.At(d, 1) != kEndpointType) continue;
    const uint8_t attributes = block.Field(d, 3);
    log.Info("Endpoint found, Type: %s, Address: 0x%02X\n", EndpointTypeName(attributes), block.Field(d, 2));
    // Counted before the switch, so the first endpoint is number 1 there. Endpoints of every type
    // count, even those reported as errors, since the caller compares the total with
    // bNumEndpoints.
    ++count;
    switch (attributes & 3) {
      case 0:
        log.Info("We found a Control Endpoint\n");
        break;
      case 1:
        log.Error("An Isochronous Endpoint has been found in the Video Control Interface\n");
        log.AssertUsb2(kTagControlEndpoints);
        break;
      case 2:
        log.Error("A bulk Endpoint has been found in the VCI\n");
        log.AssertUsb2(kTagControlEndpoints);
        break;
      default:
        if (count == 1) {
          log.Info("Interrupt Endpoint number : %d\n", count);
        } else {
          log.Error("There is more than one Interrupt Endpoint in the VCI\n");
          log.AssertUsb2(kTagControlEndpoints);
        }
        break;
    }
  }
  if (count == 0) log.Info("There is no Status Interrupt Endpoint (Optional)\n");
  return count;
}

// The protocol byte must fit the UVC version of the configuration: 0 for 1.0 and 1.1, 1 for 1.5.
// Protocol 1 is thus an error under 1.1 and correct under 1.5. For any other version value the
// byte is only logged.
void CheckControlProtocol(VideoLog& log, uint8_t protocol, uint8_t version) {
  if (version == kUvc10Or11 && protocol != 0) {
    log.Error("Video Control Interface bInterfaceProtocol is not PC_PROTOCOL_UNDEFINED (0x%02X).", protocol);
    log.AssertUsb2(kTagVideoControlProtocol);
  } else if (version == kUvc15 && protocol != 1) {
    log.Error("Video Control Interface bInterfaceProtocol is not PC_PROTOCOL_15 (0x%02X).", protocol);
    log.AssertUsb2(kTagVideoControlProtocol15);
  } else {
    log.Info("Video Control bInterfaceProtocol : 0x%02X\n", protocol);
  }
}

// Takes remaining by value, so walking the endpoints here does not disturb the caller's own search
// through the interfaces.
void CheckOneControlInterface(VideoLog& log, const BlockView& block, Position interface, uint16_t remaining,
                              uint8_t version, const StringCheck& checkString) {
  const unsigned endpoints = CheckControlEndpoints(log, block, interface, remaining);
  // The declared count is tested twice: against the endpoints found, and further down against the
  // limit of one. An interface that declares 2 and has 2 passes the first test and fails the
  // second.
  const uint8_t declared = block.Field(interface, 4);
  if (endpoints < declared) {
    log.Error("Number of Endpoint Descriptors found less than specified in Interface Descriptor\n");
    log.AssertUsb2(kTagEndpointCount);
  }
  if (endpoints > declared) {
    log.Error("Number of Endpoint Descriptors found more than specified in Interface Descriptor\n");
    log.AssertUsb2(kTagEndpointCount);
  }
  const uint8_t length = block.At(interface, 0);
  if (length == kInterfaceLength) {
    log.Info("Video Control bLength : %d\n", length);
  } else {
    log.Error("Video Control Interface bLength is invalid.");
    log.AssertUsb2(kTagVideoControlLength);
  }
  if (declared <= 1) {
    log.Info("Video Control bNumEndPoint : %d\n", declared);
  } else {
    log.Error("Video Control Interface has more than one Interrupt Endpoint.");
    log.AssertUsb2(kTagVideoControlEndpoints);
  }
  CheckControlProtocol(log, block.Field(interface, 7), version);
  const uint8_t string = block.Field(interface, 8);
  // Returns early because no string is named, so a check added below this line would be skipped
  // for such interfaces.
  if (string == 0) return;
  const RETURN_CODE result = checkString(string, "iInterface");
  if (result >= 0) {
    log.Info("String Descriptor iInterface : %d\n", string);
  } else {
    log.Error("Failed to get String Descriptor iInterface for Video Control Interface Descriptor. (Status = 0x%08X)",
              static_cast<uint32_t>(result));
    log.AssertUsb2(kTagInterfaceString);
  }
}

// A read's result with the warning bit: its byte count is not a short read.
bool HasWarningBit(RETURN_CODE rc) { return (static_cast<uint32_t>(rc) & 0x40000000u) != 0; }

// What a read of `length` bytes came to: a failure stays one, and so does a
// short read without the warning bit.
RETURN_CODE ReadOf(RETURN_CODE read, RETURN_CODE length) {
  // For an 18-byte read, 18 passes through, 17 becomes kShortRead, and a negative code is returned
  // as it came. Callers then need only one test for a result below 0.
  if (read >= 0 && !HasWarningBit(read) && read < length) return kShortRead;
  return read;
}

}  // namespace

std::optional<ClassTriple> UsableQualifier(RETURN_CODE read, const ClassTriple& triple) {
  // An empty result tells CheckQualifierClassTriple that there was no complete qualifier, which
  // keeps it apart from a qualifier whose three bytes are really 0.
  if (ReadOf(read, kQualifierLength) < 0) return std::nullopt;
  return triple;
}

TEST_STATUS RunDeviceDescriptorTest(VideoLog& log, const DeviceTestServices& services, TEST_STATUS validation,
                                    uint8_t deviceState, uint8_t index, const UVC_VERSION_LIST* versions) {
  // Starting from the validation result keeps its bits in whatever is returned, on the early exits
  // too.
  TEST_STATUS status = validation;
  // The service takes the index by reference and may replace it, so this comes before the title,
  // the version name and the reads that use it.
  services.offerIndex(index);
  char title[96];
  std::snprintf(title, sizeof title, "Device Descriptor Test Video (Configuration Index %d)", index);
  services.startTest(title);
  const char* versionName = VersionNameAt(versions, index);
  uint8_t value = 0;
  if (services.configValue(index, value) < 0) {
    log.Error("Could not get configuration value for configuration index %d\n", index);
    log.AssertAt(TEST_STATUS_FAIL, kTagConfigurationValue);
    return status | TEST_STATUS_FAIL;
  }
  // A failed reset is logged and the test goes on; the state set next decides whether it can
  // continue.
  if (services.resetToAddressed() < 0) log.Error("Could not get reset the Device.");
  if (services.initializeState(deviceState, value) < 0) {
    log.AssertAt(TEST_STATUS_FAIL, kTagDeviceState);
    return status | TEST_STATUS_FAIL;
  }
  ClassTriple triple{};
  // The triple may only be used once this has passed: the service fills it in even when the read
  // failed or came up short.
  if (ReadOf(services.deviceDescriptor(triple), kDeviceDescriptorLength) < 0) {
    log.AssertAt(TEST_STATUS_FAIL, kTagDeviceDescriptor);
    return status | TEST_STATUS_FAIL;
  }
  std::vector<uint8_t> block;
  const RETURN_CODE read = services.fullConfiguration(index, block);
  log.Info("Configuration %u supports %s.", index, versionName);
  // Without the configuration there is nothing to search: the test ends failed.
  if (read < 0) return status | TEST_STATUS_FAIL;
  const BlockView view(block);
  // Word 2 of the configuration descriptor is wTotalLength, which bounds the search for an
  // association.
  CheckDeviceClassTriple(log, status, triple, HasAssociation(view, view.Word(view.Begin(), 2)));
  return status;
}

bool HasAssociation(const BlockView& block, uint16_t totalLength) {
  uint16_t remaining = totalLength;
  // Only the presence of an association matters here, so the search stops at the first one and its
  // fields are not looked at.
  return FindDescriptorType(block, kAssociationType, block.Begin(), remaining) != nullptr;
}

// Association and triple have to agree in both directions. With an association only EF/02/01
// passes; without one only 00/00/00 does, so EF/02/01 on a device that has no association fails as
// well.
void CheckDeviceClassTriple(VideoLog& log, TEST_STATUS& status, const ClassTriple& triple, bool association) {
  if (association && triple == kAssociationTriple) {
    log.Info("We found an Interface Association Descriptor\n");
    ValueLines(log, triple);
  } else if (association) {
    log.Info("We found an Interface Association Descriptor \n but bDeviceClass is not 0xEF or bDeviceSubClass is "
             "not 0x02 or bDeviceProtocol is not 0x01\n");
    Fail(log, status, kTagDeviceTriple);
  } else if (triple != kZeroTriple) {
    log.Info("Could not find an Interface Association Descriptor\n but bDeviceClass is not 0 or bDeviceSubClass is "
             "not 0 or bDeviceProtocol is not 0\n");
    Fail(log, status, kTagDeviceTriple);
  } else {
    log.Info("Could not find an Interface Association Descriptor\n");
    ValueLines(log, triple);
  }
}

// Applies the same pairing to the qualifier's triple under its own assertion number. A missing
// qualifier is logged and leaves the status as it was.
void CheckQualifierClassTriple(VideoLog& log, TEST_STATUS& status, const std::optional<ClassTriple>& qualifier,
                               bool association) {
  if (!qualifier) {
    log.Info("Could not find a Device Qualifier Descriptor, if the Device is High Speed There is no IAD. If the "
             "device is Full Speed, another test will fail.");
    return;
  }
  const ClassTriple& triple = *qualifier;
  if (association && triple == kAssociationTriple) {
    log.Info("We found an Interface Association Descriptor\n");
    ValueLines(log, triple);
  } else if (association) {
    log.Info("We found an interface association descriptor\n but bDeviceClass is not 0xEF or bDeviceSubClass is "
             "not 0x02 or bDeviceProtocol is not 0x01.");
    Fail(log, status, kTagQualifierTriple);
  } else if (triple != kZeroTriple) {
    log.Info("Could not find an interface association descriptor\n but bDeviceClass is not 0 or bDeviceSubClass is "
             "not 0 or bDeviceProtocol is not 0.");
    Fail(log, status, kTagQualifierTriple);
  } else {
    log.Info("Could not find an Interface Association Descriptor\n");
    ValueLines(log, triple);
  }
}

void CheckInterfaceAssociations(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength,
                                const StringCheck& checkString) {
  FunctionWalk walk(block, block.Begin(), totalLength);
  VideoFunction f;
  while (walk.Next(f)) {
    log.Info("%s", kSeparator);
    // A false result ends the walk, so functions after one with no association, or with no
    // streaming interfaces, are not examined.
    if (!CheckOneAssociation(log, status, block, f, checkString)) return;
  }
}

void CheckVideoControlInterfaces(VideoLog& log, const BlockView& block, uint16_t totalLength, uint8_t version,
                                 const StringCheck& checkString) {
  FunctionWalk walk(block, block.Begin(), totalLength);
  VideoFunction f;
  while (walk.Next(f)) {
    log.Info("%s", kSeparator);
    // Starts at 0 for each function, since the limit of one control interface holds per function
    // and not for the whole configuration.
    unsigned controlInterfaces = 0;
    uint16_t remaining = f.length;
    for (Position i = FindDescriptorType(block, kInterfaceType, f.first, remaining); i != nullptr;
         i = FindDescriptorType(block, kInterfaceType, i, remaining)) {
      if (!IsVideoControlInterface(block, i)) continue;
      // A surplus control interface is reported and then still checked like the first.
      if (++controlInterfaces > 1) {
        log.Error("There is more than one Video Control Interface in the VIC.");
        log.AssertUsb2(kTagSecondVideoControl);
      }
      CheckOneControlInterface(log, block, i, remaining, version, checkString);
    }
    if (controlInterfaces == 0) {
      log.Error("Could not find a Video Control Interface.");
      log.AssertUsb2(kTagNoVideoControl);
    }
  }
}

}  // namespace uvc
