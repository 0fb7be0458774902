// The endpoint descriptor checks. Each walks the configuration through the
// block's view; every field is read within the block.
#include "videotests/vc_endpoints.h"

#include <algorithm>
#include <cstdio>

#include "videotests/walks.h"

namespace uvc {

namespace endpoint_checks {

constexpr const char* kSeparator = "----------------------------------------\n";
// Indexed by the two-bit result of TransferType, so the order must follow the transfer type codes
// and all four entries are needed.
constexpr const char* kTypeNames[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
constexpr uint8_t kIsochronous = 1;
constexpr uint8_t kBulk = 2;
constexpr uint8_t kInterrupt = 3;
constexpr uint8_t kEndpointLength = 7;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kFirstAddressWithReservedBits = 0x90;  // IN with any of D6..4
constexpr uint8_t kReservedAddressBits = 0x70;
constexpr uint8_t kInterruptAttributes = 0x03;
constexpr uint8_t kCompanionType = 0x30;
constexpr uint8_t kClassInterruptSubtype = 0x03;
constexpr uint8_t kClassInterruptLength = 5;
constexpr uint8_t kAsynchronousData = 0x05;
constexpr uint8_t kBulkAttributes = 0x02;

// The low two bits of bmAttributes hold the type; the mask drops the others, so 0x05 gives 1,
// isochronous. The callers that judge the whole byte read it again themselves.
uint8_t TransferType(const BlockView& block, Position e) { return block.At(e, 3) & 3; }

void LogFound(VideoLog& log, const BlockView& block, Position e) {
  log.Info("Endpoint found, Type: %s, Address: 0x%02X\n", kTypeNames[TransferType(block, e)], block.At(e, 2));
}

// The failure is added to the status with an OR, so what earlier checks recorded stays. A null
// line records the tag without a message.
void Fail(VideoLog& log, TEST_STATUS& status, const char* line, uint32_t tag) {
  status |= TEST_STATUS_FAIL;
  if (line != nullptr) log.Error("%s", line);
  log.AssertUsb2(tag);
}

// The VideoControl interface of a function, reported when there is none;
// `remaining` then counts from it.
Position ControlInterfaceOf(VideoLog& log, const BlockView& block, const VideoFunction& f, uint16_t& remaining) {
  // Set before the search, which takes its address and counts it down; callers continue from the
  // interface with the value left here.
  remaining = f.length;
  const Position control = FindVideoControlInterfaceDescriptor(block, f.first, &remaining);
  // The status word is not changed here; the callers see the null and go on to the next function.
  if (control == nullptr) log.Error("Could not find a Video Control Interface.");
  return control;
}

// Runs one check per video function, with a separator line before each. The same f is refilled on
// every turn, so a check must not keep a reference to it. With no function in the configuration,
// perFunction is not called.
template <typename PerFunction>
void ForEachFunction(VideoLog& log, const BlockView& block, uint16_t totalLength, PerFunction perFunction) {
  FunctionWalk walk(block, block.Begin(), totalLength);
  VideoFunction f;
  while (walk.Next(f)) {
    log.Info("%s", kSeparator);
    perFunction(f);
  }
}

// The checks on length, direction, address bits and attributes are independent, so one endpoint
// can record several tags.
void CheckFirstInterruptEndpoint(VideoLog& log, TEST_STATUS& status, const BlockView& block, Position e) {
  const uint8_t length = block.At(e, 0);
  if (length == kEndpointLength) {
    log.Info("StandardVC Interrupt Endpoint Descriptor bLength : %d.", length);
  } else {
    Fail(log, status, "StandardVC Interrupt Endpoint Descriptor bLength is invalid\n", kTagInterruptLength);
  }
  const uint8_t address = block.At(e, 2);
  if ((address & kDirectionIn) != 0) {
    log.Info("StandardVC Interrupt endpoint Descriptor bEndPointaddress: 0x%02X.", address);
  } else {
    Fail(log, status,
         "StandardVC Interrupt endpoint Descriptor D7 in bEndPointaddress is not set so the Endpoint is not an IN "
         "Endpoint\n",
         kTagInterruptDirection);
  }
  // For an IN address this comparison amounts to a test of D6..4: 0x83 passes, while 0x93 has D4
  // set and fails.
  if (address < kFirstAddressWithReservedBits) {
    log.Info("StandardVC Interrupt endpoint Descriptor bEndPointaddress: 0x%02X.", address);
  } else {
    Fail(log, status, "StandardVC Interrupt endpoint Descriptor some bits D6..4 in bEndPointaddress are set.",
         kTagInterruptAddressBits);
  }
  const uint8_t attributes = block.At(e, 3);
  // The caller has already found the type bits to be 11, so a mismatch here comes from a higher
  // bit: 0x07 fails because of D2.
  if (attributes == kInterruptAttributes) {
    log.Info("StandardVC Interrupt endpoint Descriptor bmAttributes: 0x%02X\n", attributes);
  } else {
    Fail(log, status, "StandardVC Interrupt endpoint Descriptor bmAttributes either D3..2!=00 or D1..0!=11\n",
         kTagInterruptAttributes);
  }
}

// Takes endpoints in order from the VideoControl interface and stops at the number that interface
// declares. This differs from CheckClassInterrupt, which runs on to the end of the function.
void CheckStandardInterrupt(VideoLog& log, TEST_STATUS& status, const BlockView& block, const VideoFunction& f) {
  uint16_t remaining = 0;
  const Position control = ControlInterfaceOf(log, block, f, remaining);
  if (control == nullptr) return;
  Position e = FindDescriptorType(block, kEndpointType, control, remaining);
  // The status endpoint is optional, so finding none is logged as information and leaves the
  // status alone.
  if (e == nullptr) {
    log.Info("There is no Status Interrupt Endpoint (Optional)\n");
    return;
  }
  // Offset 4 of an interface descriptor is bNumEndpoints.
  const unsigned declared = block.At(control, 4);
  // n counts endpoints of every type, not just interrupt ones, since it is compared with the
  // declared number.
  for (unsigned n = 1;; ++n) {
    LogFound(log, block, e);
    if (TransferType(block, e) == kInterrupt && n == 1) {
      log.Info("Interrupt Endpoint number : %d\n", 1);
      CheckFirstInterruptEndpoint(log, status, block, e);
    } else if (TransferType(block, e) == kInterrupt) {
      Fail(log, status, "There is more than one Interrupt Endpoint in the VCI\n", kTagVcEndpoints);
    }
    // Stops before searching past the declared endpoints, which could otherwise reach those of a
    // later interface. With 2 declared, n = 1 gives 2 > 2, false, and a second is looked for; n =
    // 2 gives 3 > 2 and ends the check.
    if (n + 1 > declared) return;
    e = FindDescriptorType(block, kEndpointType, e, remaining);
    // Reached when fewer endpoints exist than were declared: 2 declared and 1 present fails here
    // on the first turn.
    if (e == nullptr) {
      Fail(log, status, "Number of endpoint descriptors found less than specified in interface descriptor\n",
           kTagVcEndpoints);
      return;
    }
  }
}

// The class-specific descriptor that must follow the first interrupt
// endpoint (after its SuperSpeed companion, when it has one).
void CheckClassDescriptorAfter(VideoLog& log, TEST_STATUS& status, const BlockView& block, Position e,
                               uint16_t remaining) {
  // remaining is this function's own copy, so stepping ahead here does not disturb the caller's
  // search for further endpoints.
  Position next = NextDescriptor(block, e, remaining);
  // One companion at most is stepped over; the descriptor behind it is then held to the same test
  // as one that follows the endpoint directly.
  if (next != nullptr && block.At(next, 1) == kCompanionType) next = NextDescriptor(block, next, remaining);
  // The null test has to come first, since the other two read from next. Type and subtype must
  // both match, and a descriptor of another kind in this place counts as missing even if the right
  // one comes later.
  if (next == nullptr || block.At(next, 1) != kClassEndpointType || block.At(next, 2) != kClassInterruptSubtype) {
    Fail(log, status, "Class VC Interrupt Endpoint Descriptor is misplaced or missing.", kTagClassInterruptMissing);
    return;
  }
  const uint8_t length = block.At(next, 0);
  if (length == kClassInterruptLength) {
    log.Info("Class VC Interrupt endpoint Descriptor bLength : %d.", length);
  } else {
    Fail(log, status, "Class VC Interrupt Endpoint Descriptor bLength is invalid\n", kTagClassInterruptLength);
  }
}

// Looks at each endpoint from the VideoControl interface to the end of the function, whatever
// number the interface declares. The first interrupt endpoint must be followed by its class
// descriptor; further ones fail for being there.
void CheckClassInterrupt(VideoLog& log, TEST_STATUS& status, const BlockView& block, const VideoFunction& f) {
  uint16_t remaining = 0;
  const Position control = ControlInterfaceOf(log, block, f, remaining);
  if (control == nullptr) return;
  Position e = FindDescriptorType(block, kEndpointType, control, remaining);
  if (e == nullptr) {
    log.Info("There is no status Interrupt Endpoint (Optional)\n");
    return;
  }
  // Tracks interrupt endpoints rather than endpoints, so a bulk or isochronous one ahead of the
  // interrupt endpoint does not use up the first place.
  bool first = true;
  for (; e != nullptr; e = FindDescriptorType(block, kEndpointType, e, remaining)) {
    LogFound(log, block, e);
    if (TransferType(block, e) != kInterrupt) continue;
    if (!first) {
      Fail(log, status, "There is more than one Interrupt Endpoint in the VCI\n", kTagVcEndpoints);
      // An extra interrupt endpoint is reported for its presence alone; its class descriptor is
      // not examined.
      continue;
    }
    first = false;
    log.Info("Interrupt Endpoint number : %d\n", 1);
    CheckClassDescriptorAfter(log, status, block, e, remaining);
  }
}

// Searches the whole function from its first descriptor, so the endpoints of all its interfaces
// and alternate settings are judged, each on its own.
void CheckIsochronous(VideoLog& log, TEST_STATUS& status, const BlockView& block, const VideoFunction& f) {
  uint16_t remaining = f.length;
  Position e = FindDescriptorType(block, kEndpointType, f.first, remaining);
  if (e == nullptr) {
    log.Info("There is no endpoint.");
    return;
  }
  for (; e != nullptr; e = FindDescriptorType(block, kEndpointType, e, remaining)) {
    // Endpoints of other types are passed over without a log line, so a function that has just
    // those logs neither a result nor a failure.
    if (TransferType(block, e) != kIsochronous) continue;
    LogFound(log, block, e);
    // A comparison with 05h, not a test of single bits.
    const uint8_t attributes = block.At(e, 3);
    // The type bits are known to be 01 by now. So 0x05, which is 01 in D3..2 and 01 in D1..0, is
    // accepted, and 0x01, with D3..2 at 00, reaches the last branch.
    if (attributes > kAsynchronousData) {
      Fail(log, status, "The Isochronous Endpoint found has some bits  D7..4 in bmAttributes set\n",
           kTagIsochronousHighBits);
    } else if (attributes == kAsynchronousData) {
      log.Info("The isochronous Endpoint found bmattributes : 0x%02X.", attributes);
    } else {
      Fail(log, status, "The Isochronous Endpoint found has D3..2 in bmAttributes different from 01\n",
           kTagIsochronousSync);
    }
    const uint8_t address = block.At(e, 2);
    // Direction is not judged, as the mask leaves D7 out: 0x02 and 0x82 both give 0 and pass,
    // while 0x92 gives 0x10 and fails.
    if ((address & kReservedAddressBits) == 0) {
      log.Info("The isochronous Endpoint found bEndpointAddress : 0x%02X.", address);
    } else {
      Fail(log, status, "The isochronous Endpoint found has some bits D6..4 in bEndpointAddress set\n",
           kTagIsochronousAddressBits);
    }
  }
}

void CheckBulk(VideoLog& log, TEST_STATUS& status, const BlockView& block, Position e) {
  log.Info("Endpoint found type : %s, Address : 0x%02X\n", kTypeNames[kBulk], block.At(e, 2));
  const uint8_t attributes = block.At(e, 3);
  // The type bits are already 10, so this asks that D7 to D2 are all clear: 0x02 passes and 0x06
  // does not.
  if (attributes == kBulkAttributes) {
    log.Info("The bulk Endpoint found bmAttributes : 0x%02X.", attributes);
  } else {
    Fail(log, status, nullptr, kTagBulkAttributes);  // the row alone, no line
  }
  const uint8_t address = block.At(e, 2);
  if ((address & kReservedAddressBits) == 0) {
    log.Info("The bulk Endpoint found bEndpointAddress : 0x%02X.", address);
  } else {
    Fail(log, status, "The bulk Endpoint found has some bits D6..4 in bEndpointAddress set\n", kTagBulkAddressBits);
  }
}

}  // namespace endpoint_checks

void CheckStandardInterruptEndpoints(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength) {
  endpoint_checks::ForEachFunction(log, block, totalLength, [&](const VideoFunction& f) {
    endpoint_checks::CheckStandardInterrupt(log, status, block, f);
  });
}

void CheckClassInterruptEndpoints(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength) {
  endpoint_checks::ForEachFunction(log, block, totalLength, [&](const VideoFunction& f) {
    endpoint_checks::CheckClassInterrupt(log, status, block, f);
  });
}

void CheckIsochronousEndpoints(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength) {
  endpoint_checks::ForEachFunction(log, block, totalLength, [&](const VideoFunction& f) {
    endpoint_checks::CheckIsochronous(log, status, block, f);
  });
}

// Unlike the other endpoint checks this one does not go function by function: it makes a single
// pass over the configuration, so a bulk endpoint is judged whichever interface it belongs to.
void CheckBulkEndpoints(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength) {
  uint16_t remaining = totalLength;
  Position e = FindDescriptorType(block, kEndpointType, block.Begin(), remaining);
  if (e == nullptr) {
    log.Info("There is no Endpoint.");
    return;
  }
  for (; e != nullptr; e = FindDescriptorType(block, kEndpointType, e, remaining))
    if (endpoint_checks::TransferType(block, e) == endpoint_checks::kBulk)
      endpoint_checks::CheckBulk(log, status, block, e);
}

// Runs the bulk test through the given services, so the sequence depends on no device type. The
// order matters: the index is settled first, the configuration value is found from it, and the
// device is brought to its state with that value before the descriptor is read. The caller ends
// the test with the status returned.
TEST_STATUS RunBulkEndpointTest(VideoLog& log, const BulkTestServices& services, TEST_STATUS validation,
                                uint8_t deviceState, uint8_t index, const UVC_VERSION_LIST* versions,
                                uint8_t otherSpeedIndex, uint8_t otherSpeed) {
  // Starts from the validation result so that anything it carried stays in the final status.
  TEST_STATUS status = validation;
  // The service takes the index by reference and may change it, so this comes before the title,
  // the version name and each read that uses it.
  services.offerIndex(index);
  char title[96];
  // snprintf cuts the title at the buffer's size and terminates it, so a longer wording would be
  // shortened, not overrun.
  std::snprintf(title, sizeof title,
                "Standard Bulk Video data Endpoint Descriptor Test Video (Configuration Index : %d)", index);
  services.startTest(title);
  log.Info("Configuration %u supports %s.", index, VersionNameAt(versions, index));
  uint8_t value = 0;
  if (Failed(services.configValue(index, value))) {
    log.Error("Could not get configuration value for configuration index : %d\n", index);
    log.AssertUsb2(kTagConfigurationValue);
    return status | TEST_STATUS_FAIL;
  }
  // A failed reset is logged and the test goes on; whether the device can be used is decided by
  // the next step, which does end the test.
  if (Failed(services.resetToAddressed())) log.Error("Could not Reset the Device.");
  if (Failed(services.initializeState(deviceState, value))) {
    log.AssertUsb2(kTagDeviceState);
    return status | TEST_STATUS_FAIL;
  }
  std::vector<uint8_t> block;
  // The value 1 alone selects the other-speed descriptor and its own index; the version name and
  // configuration value above still come from index.
  const bool readOtherSpeed = otherSpeed == 1;
  // A configuration that cannot be read has no endpoint to judge: the
  // reader has logged why, and the test fails.
  if (Failed(services.fullConfiguration(readOtherSpeed ? otherSpeedIndex : index, readOtherSpeed, block)))
    return status | TEST_STATUS_FAIL;
  // The walk counts in 16 bits. Without the limit, a block of 65536 bytes would be cast to 0 and
  // no endpoint would be seen.
  CheckBulkEndpoints(log, status, BlockView(block), static_cast<uint16_t>(std::min<size_t>(block.size(), 0xFFFF)));
  return status;
}

}  // namespace uvc
