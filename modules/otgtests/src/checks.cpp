// The OTG descriptor of a configuration, and SET_FEATURE of the three OTG
// features: a device that declares HNP takes them in the default and
// addressed states, an SRP-only device answers them with a STALL.
#include <algorithm>

#include <checkkit/descriptor_view.h>

#include "otgtests/checks.h"

namespace otg {
namespace {

using checkkit::DescriptorView;
using checkkit::RequestFailed;

constexpr uint16_t kOtg13Version = 0x0130;
constexpr uint16_t kOtg20Version = 0x0200;
constexpr uint8_t kOtg13Length = 3;
// The length of 3 ends with bmAttributes; 5 adds the two bytes of bcdOTG.
constexpr uint8_t kOtg20Length = 5;
constexpr uint8_t kSrp = 0x01;
constexpr uint8_t kHnp = 0x02;
constexpr uint8_t kReservedAttributes = 0xFC;

// The rows of the USB 2 catalogue the tests log.
constexpr uint32_t kRowConfigurationValue = 0;
constexpr uint32_t kRowDeviceStates = 1;
constexpr uint32_t kRowGetConfiguration = 4;
constexpr uint32_t kRowGetOtherSpeedConfiguration = 5;
constexpr uint32_t kRowOtgDescriptor = 476;
constexpr uint32_t kRowOneOtgDescriptor = 477;
constexpr uint32_t kRowOtgLength = 478;
constexpr uint32_t kRowOtgType = 479;
constexpr uint32_t kRowOtgReservedBits = 480;
constexpr uint32_t kRowSrpSupported = 481;
constexpr uint32_t kRowHnpDeviceAccepts = 482;
constexpr uint32_t kRowSrpDeviceStalls = 483;

// The OTG descriptors of a set within its wTotalLength, each readable only
// within its bLength, as a search by type walks the set: a descriptor of
// bLength 1 is stepped over, one of bLength 0 or one past the set ends it.
std::vector<DescriptorView> OtgDescriptors(std::span<const uint8_t> set) {
  const DescriptorView header = checkkit::ViewOf(set);
  // Cuts the set at wTotalLength, the two bytes at offset 2, but not past the bytes held: with 40
  // bytes read, a total of 32 keeps 32 and a total of 60 keeps 40. Asking span::first for more
  // than the span holds is undefined.
  const std::span<const uint8_t> held = set.first(std::min<size_t>(set.size(), header.U16(2)));
  std::vector<DescriptorView> found;
  for (const DescriptorView& d : checkkit::SplitDescriptorsSteppingShortOnes(held).items)
    if (d.Type() == kOtgDescriptorType) found.push_back(d);
  return found;
}

// Adds the info bit to the status already there, so an earlier result is kept.
void AddInfo(checkkit::TestStatusWord& status) { status.Set(status.Value() | TEST_STATUS_INFO); }

// The re-enumeration that ends a feature test; a device not found again
// leaves the test context without one.
void FindDeviceAgain(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const OtgServices& device, uint8_t index) {
  if (RequestFailed(device.reEnumerate(index))) {
    log.AbortLine("Couldn't do full re-enumeration.\n");
    status.Abort();
  }
}

}  // namespace

// A second descriptor or a wrong length fails the test, but the first descriptor is still
// examined. `version` is left as the caller set it when there is no OTG descriptor, or when its
// length is neither 3 nor at least 5.
void CheckOtgDescriptorOf(checkkit::CheckLog& log, checkkit::TestStatusWord& status, std::span<const uint8_t> set,
                          uint16_t& version) {
  const std::vector<DescriptorView> found = OtgDescriptors(set);
  if (found.empty()) {
    log.AssertUsb2(kRowOtgDescriptor);
    status.Fail();
    return;
  }
  if (found.size() > 1) {
    log.AssertUsb2(kRowOneOtgDescriptor);
    status.Fail();
  }
  const DescriptorView& d = found.front();
  const uint8_t length = d.Length();
  log.Info("OTG descriptor length : %x\n", length);
  // A length of 4 fails here, leaves `version` alone and still goes on to the attributes; a length
  // of 6 fails too, but its version is read and the function returns below.
  if (length != kOtg13Length && length != kOtg20Length) {
    log.AssertUsb2(kRowOtgLength);
    status.Fail();
  }
  if (length == kOtg13Length) {
    version = kOtg13Version;
  } else if (length >= kOtg20Length) {
    // bcdOTG is little-endian, so bytes 00h 02h at offsets 3 and 4 give 0200h.
    version = d.U16(3);
  }
  log.Info("OTG Version Number : 0x%04X", version);
  if (length >= kOtg20Length) {
    // A version before 2.0 belongs with the 3-byte form, so five bytes with 0130h fail the length
    // row. From 0200h on there is a warning and no failure. Either way the attributes are not
    // checked at this length.
    if (version < kOtg20Version) {
      log.AssertUsb2(kRowOtgLength);
      status.Fail();
    } else {
      log.Warning("This OTG test suite is designed for OTG 1.3 devices.  Exiting test suite...");
    }
    return;
  }
  if (d.Type() == kOtgDescriptorType) {
    log.Info("OTG descriptor type : %x\n", d.Type());
  } else {
    log.Error("Invalid OTG descriptor type : %x\n", d.Type());
    log.AssertUsb2(kRowOtgType);
    status.Fail();
  }
  // A descriptor that ends before bmAttributes declares nothing.
  const uint8_t attributes = d.U8(2);
  log.Info("OTG descriptor bmAttributes : %x\n", attributes);
  if ((attributes & kReservedAttributes) != 0) {
    log.Error("Bits 2 through 7 must be set to zero in the attributes field : %x\n", attributes & kReservedAttributes);
    log.AssertUsb2(kRowOtgReservedBits);
    status.Fail();
  }
  // SRP is required: attributes of 02h, HNP alone, fail here. HNP itself is optional and just
  // reported.
  if ((attributes & kSrp) != 0) {
    log.Info("The device supports the Session Request Protocol\n");
  } else {
    log.AssertUsb2(kRowSrpSupported);
    status.Fail();
  }
  if ((attributes & kHnp) != 0) log.Info("The OTG device supports the Host Negtiation Protocol\n");
}

// The configuration value is fetched first because the configured state needs it. Each failed step
// logs its row and ends the test, so the descriptor is checked only after the state was set and
// the set was read.
void RunOtgDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const OtgServices& device,
                          uint8_t state, uint8_t index, uint8_t otherSpeedIndex, uint8_t otherSpeed,
                          uint16_t& version) {
  if (!device.isOtg()) {
    log.Info("Not an OTG device\n");
    AddInfo(status);
    return;
  }
  uint8_t value = 0;
  if (RequestFailed(device.configurationValue(index, value))) {
    log.Error("Could not get configuration value for configuration index %x\n", index);
    log.AssertUsb2(kRowConfigurationValue);
    status.Fail();
    return;
  }
  if (RequestFailed(device.initializeState(state, value))) {
    log.AssertUsb2(kRowDeviceStates);
    status.Fail();
    return;
  }
  const bool other = otherSpeed != 0;
  std::vector<uint8_t> set;
  // The other-speed set is read by its own index, while the state above was set up with the value
  // of `index`.
  if (RequestFailed(device.readSet(other ? otherSpeedIndex : index, other, set))) {
    log.AssertUsb2(other ? kRowGetOtherSpeedConfiguration : kRowGetConfiguration);
    status.Fail();
    return;
  }
  CheckOtgDescriptorOf(log, status, set, version);
}

// Looks at the first OTG descriptor of configuration 0, read with the other-speed flag off. `hnp`
// is written on success alone, so callers set it beforehand and test the return code first.
RETURN_CODE OTG_CheckHNPSupport(checkkit::CheckLog& log, const OtgServices& device, bool& hnp) {
  std::vector<uint8_t> set;
  const RETURN_CODE rc = device.readSet(0, false, set);
  if (RequestFailed(rc)) {
    log.AssertUsb2(kRowGetConfiguration);
    return rc;
  }
  const std::vector<DescriptorView> found = OtgDescriptors(set);
  if (found.empty()) {
    log.AssertUsb2(kRowOtgDescriptor);
    return kFailed;
  }
  // Byte 2 is bmAttributes: 03h gives true, 01h gives false.
  hnp = (found.front().U8(2) & kHnp) != 0;
  if (hnp) {
    log.Info("The OTG device supports the Host Negotiation Protocol\n");
    log.Info("SetFeature (B_HNP_ENABLE/A_HNP_SUPPORT/A_ALT_HNP_SUPPORT) must succeed\n");
  } else {
    log.Info("The device is an SRP capable device only\n");
    log.Info("SetFeature (B_HNP_ENABLE/A_HNP_SUPPORT/A_ALT_HNP_SUPPORT) must be STALLed\n");
  }
  device.refresh();
  return 0;
}

// The log line doubles as the parameter check: an unknown selector logs nothing and returns
// kFailed, which RunSetFeatureTest turns into an abort.
RETURN_CODE OTG_LogFeatureUnderTest(checkkit::CheckLog& log, const OtgServices& device, uint8_t feature) {
  RETURN_CODE rc = 0;
  switch (feature) {
    case kFeatureBHnpEnable: log.Info("Testing B_HNP_ENABLE\n"); break;
    case kFeatureAHnpSupport: log.Info("Testing A_HNP_SUPPORT\n"); break;
    case kFeatureAAltHnpSupport: log.Info("Testing A_ALT_HNP_SUPPORT\n"); break;
    default: rc = kFailed; break;
  }
  device.refresh();
  return rc;
}

// The row is a base plus the state number: B_HNP_ENABLE uses 484 to 486, A_HNP_SUPPORT 487 and
// 488, A_ALT_HNP_SUPPORT 489 and 490. An A-device feature refused in the configured state logs no
// row, so the caller sets the failure itself.
void OTG_LogSetFeatureAssertion(checkkit::CheckLog& log, const OtgServices& device, uint8_t state, uint8_t feature) {
  // Rows of a refused feature by state: B_HNP_ENABLE has one for each of the
  // three states, the two A-device features for the default and addressed ones.
  if (feature == kFeatureBHnpEnable && state <= kStateConfigured) {
    log.AssertUsb2(484 + state);
  } else if (feature == kFeatureAHnpSupport && state <= kStateAddressed) {
    log.AssertUsb2(487 + state);
  } else if (feature == kFeatureAAltHnpSupport && state <= kStateAddressed) {
    log.AssertUsb2(489 + state);
  }
  device.refresh();
}

// Checks both parameters before the device is touched, then lets the HNP bit decide what the
// request must do. The returns before initializeState skip the re-enumeration, as the test has not
// changed the device's state yet.
void RunSetFeatureTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const OtgServices& device, uint8_t state,
                       uint8_t feature) {
  if (OTG_LogFeatureUnderTest(log, device, feature) != 0) {
    log.AbortLine("Invalid parameter - FeatureToSet\n");
    status.Abort();
    return;
  }
  if (state == kStateDefault) {
    log.Info("Running test in Default state\n");
  } else if (state == kStateAddressed) {
    log.Info("Running test in Addressed state\n");
  } else {
    log.AbortLine("This test can only be run in the Addressed/Default state\n");
    status.Abort();
    return;
  }
  device.refresh();
  if (!device.isOtg()) {
    log.Info("Not an OTG device\n");
    AddInfo(status);
    return;
  }
  if (RequestFailed(device.address())) {
    log.AbortLine("Couldn't get device address.");
    status.Abort();
    return;
  }
  device.initializeState(state, 0);
  bool hnp = false;
  // Without knowing about HNP there is no expected outcome, so the feature is not sent; the bus is
  // still re-enumerated.
  if (RequestFailed(OTG_CheckHNPSupport(log, device, hnp))) {
    status.Fail();
  } else {
    const RETURN_CODE rc = device.setFeature(feature);
    // With HNP the request must succeed. Without it the answer must be a STALL itself: success
    // fails the test, and so does a different error.
    if (hnp && RequestFailed(rc)) {
      log.AssertUsb2(kRowHnpDeviceAccepts);
      status.Fail();
    } else if (!hnp && rc != checkkit::kStallError) {
      log.AssertUsb2(kRowSrpDeviceStalls);
      status.Fail();
    }
  }
  device.refresh();
  // Runs after a pass and a failure alike, because the state and the feature may have been changed
  // by now.
  FindDeviceAgain(log, status, device, 0);
}

// The two name lookups clear `valid` through their captured reference and still return a text, so
// the title is complete even for bad parameters. Feature 3 in the default state, then feature 4 in
// the configured state with index 1, gives "OTG Multiple SetFeatureTest (Configuration Index 1)
// B_HNP_ENABLE(DefaultState) A_HNP_SUPPORT(ConfiguredState)".
std::string MultipleSetFeatureTitle(uint8_t firstState, uint8_t firstFeature, uint8_t secondState,
                                    uint8_t secondFeature, uint8_t index, bool& valid) {
  valid = true;
  const auto featureName = [&valid](uint8_t feature) -> const char* {
    switch (feature) {
      case kFeatureBHnpEnable: return " B_HNP_ENABLE";
      case kFeatureAHnpSupport: return " A_HNP_SUPPORT";
      case kFeatureAAltHnpSupport: return " A_ALT_HNP_SUPPORT";
      default: valid = false; return "Invalid Feature";
    }
  };
  const auto stateName = [&valid](uint8_t state) -> const char* {
    switch (state) {
      case kStateDefault: return "(DefaultState)";
      case kStateAddressed: return "(AddressedState)";
      case kStateConfigured: return "(ConfiguredState)";
      default: valid = false; return "Invalid Device State";
    }
  };
  std::string title = "OTG Multiple SetFeatureTest";
  if (secondState == kStateConfigured) title += " (Configuration Index " + std::to_string(index) + ")";
  title += featureName(firstFeature);
  title += stateName(firstState);
  title += featureName(secondFeature);
  title += stateName(secondState);
  return title;
}

// Sends the first feature in the first state, and goes on to the second one if the first was
// accepted. From initializeState on there is no early return, so a device whose state was changed
// is re-enumerated on every path.
void RunMultipleSetFeatureTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const OtgServices& device,
                               bool valid, uint8_t firstState, uint8_t firstFeature, uint8_t secondState,
                               uint8_t secondFeature, uint8_t index) {
  if (!valid) {
    log.AbortLine("Test called with Invalid parameters\n");
    status.Abort();
    return;
  }
  if (!device.isOtg()) {
    log.Info("Not an OTG device\n");
    AddInfo(status);
    return;
  }
  bool hnp = false;
  if (RequestFailed(OTG_CheckHNPSupport(log, device, hnp))) {
    status.Fail();
    return;
  }
  // Without HNP the features are meant to be STALLed, so there is no sequence to test.
  if (!hnp) {
    log.Info("This device does not support HNP\n");
    AddInfo(status);
    return;
  }
  if (RequestFailed(device.address())) {
    log.AbortLine("Couldn't get device address of device.\n");
    status.Abort();
    return;
  }
  device.initializeState(firstState, 0);
  OTG_LogFeatureUnderTest(log, device, firstFeature);
  if (RequestFailed(device.setFeature(firstFeature))) {
    OTG_LogSetFeatureAssertion(log, device, firstState, firstFeature);
    status.Fail();
  } else {
    // Stays true when no move is called for, and the second feature follows at once.
    bool moved = true;
    if (secondState != firstState && secondState == kStateConfigured) {
      log.Info("Setting the device to the configured state.\n");
      uint8_t value = 0;
      // SET_CONFIGURATION takes the configuration's value, not its index, so the value is looked
      // up first.
      if (RequestFailed(device.configurationValue(index, value))) {
        log.Error("Could not get configuration value for config index %x\n", index);
        log.AssertUsb2(kRowConfigurationValue);
        status.Fail();
        moved = false;
      } else if (RequestFailed(device.initializeState(kStateConfigured, value))) {
        log.AssertUsb2(kRowDeviceStates);
        status.Fail();
        moved = false;
      }
    }
    // After a failed move the device may not be in the state the second request is judged by, so
    // that request is left out.
    if (moved) {
      OTG_LogFeatureUnderTest(log, device, secondFeature);
      if (RequestFailed(device.setFeature(secondFeature))) {
        OTG_LogSetFeatureAssertion(log, device, secondState, secondFeature);
        status.Fail();
      }
    }
  }
  FindDeviceAgain(log, status, device, index);
}

}  // namespace otg
