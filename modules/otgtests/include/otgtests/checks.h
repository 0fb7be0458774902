// The checks of the OTG tests, over the configuration sets read from the
// device and behind a small interface of function objects for what they ask
// of it, so a unit test can stand in for the device.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <checkkit/frame.h>
#include <platform/export.h>

namespace otg {

inline constexpr uint8_t kOtgDescriptorType = 0x09;
inline constexpr uint8_t kFeatureBHnpEnable = 3;
inline constexpr uint8_t kFeatureAHnpSupport = 4;
inline constexpr uint8_t kFeatureAAltHnpSupport = 5;
inline constexpr uint8_t kStateDefault = 0;
inline constexpr uint8_t kStateAddressed = 1;
inline constexpr uint8_t kStateConfigured = 2;
inline constexpr uint16_t kVersionUnknown = 0xFFFF;
inline constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);

// What the tests ask of the device under test.
struct OtgServices {
  // Whether the rig marks the device as an OTG device.
  std::function<bool()> isOtg;
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configurationValue;
  // Brings the device into a state (0 default, 1 addressed, 2 configured
  // with the value).
  std::function<RETURN_CODE(uint8_t state, uint8_t value)> initializeState;
  // The whole configuration (with the flag: other-speed configuration) set of an index.
  std::function<RETURN_CODE(uint8_t index, bool otherSpeed, std::vector<uint8_t>& set)> readSet;
  // The device's address as the rig knows it.
  std::function<RETURN_CODE()> address;
  // The standard SET_FEATURE to the device.
  std::function<RETURN_CODE(uint8_t selector)> setFeature;
  // Re-enumerates the bus and finds the device again with the configuration
  // of an index; on failure the test context loses its device.
  std::function<RETURN_CODE(uint8_t index)> reEnumerate;
  // Lets the display catch up.
  std::function<void()> refresh;
};

// The OTG descriptor of a configuration set (the first within its
// wTotalLength): its count, length, version, type and attributes. Only
// bytes inside the descriptor's bLength are read; a missing bmAttributes
// counts as 0. `version` gets 0130h, bcdOTG or kVersionUnknown.
KX_EXPORT void CheckOtgDescriptorOf(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                    std::span<const uint8_t> set, uint16_t& version);

// The descriptor test after its start: the device in its state, the set read
// and its OTG descriptor checked.
KX_EXPORT void RunOtgDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const OtgServices& device,
                                    uint8_t state, uint8_t index, uint8_t otherSpeedIndex, uint8_t otherSpeed,
                                    uint16_t& version);

// Whether configuration 0's OTG descriptor declares HNP; 0 or a failure.
KX_EXPORT RETURN_CODE OTG_CheckHNPSupport(checkkit::CheckLog& log, const OtgServices& device, bool& hnp);
// "Testing ..." for features 3 to 5 (0); any other selector 80000000h.
KX_EXPORT RETURN_CODE OTG_LogFeatureUnderTest(checkkit::CheckLog& log, const OtgServices& device, uint8_t feature);
// The row of a refused SET_FEATURE in a state, where one exists.
KX_EXPORT void OTG_LogSetFeatureAssertion(checkkit::CheckLog& log, const OtgServices& device, uint8_t state,
                                          uint8_t feature);

// The single-feature test after its start.
KX_EXPORT void RunSetFeatureTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const OtgServices& device,
                                 uint8_t state, uint8_t feature);

// The title of the multiple-feature test; `valid` is false when a state or
// feature has no name.
KX_EXPORT std::string MultipleSetFeatureTitle(uint8_t firstState, uint8_t firstFeature, uint8_t secondState,
                                              uint8_t secondFeature, uint8_t index, bool& valid);
// The multiple-feature test after its start.
KX_EXPORT void RunMultipleSetFeatureTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                         const OtgServices& device, bool valid, uint8_t firstState,
                                         uint8_t firstFeature, uint8_t secondState, uint8_t secondFeature,
                                         uint8_t index);

}  // namespace otg
