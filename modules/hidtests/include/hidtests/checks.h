// The checks of the HID class tests, written over the bytes a test read from
// the device. What a check asks of the device (the HID class requests, the
// configuration sets, the report descriptor parser) comes through small
// interfaces of function objects, so a unit test can stand in for the device.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <checkkit/descriptor_view.h>
#include <checkkit/frame.h>
#include <platform/export.h>
#include <reportdefreader/ReportDefReader.h>

namespace hid {

inline constexpr uint8_t kInterfaceType = 4;
inline constexpr uint8_t kEndpointType = 5;
inline constexpr uint8_t kHidInterfaceClass = 3;
inline constexpr uint8_t kHidDescriptorType = 0x21;
inline constexpr uint8_t kReportDescriptorType = 0x22;
inline constexpr uint8_t kPhysicalDescriptorType = 0x23;
inline constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
// A distance to a descriptor that is not there.
inline constexpr uint32_t kNotFound = 0xFFFF;

// ---- what the tests ask of a HID device ----

struct HidServices {
  // GET_DESCRIPTOR(HID) and GET_DESCRIPTOR(Report) of an interface into the
  // bytes given; the result carries the bytes read.
  std::function<RETURN_CODE(uint8_t interface, std::span<uint8_t> into)> hidDescriptor;
  std::function<RETURN_CODE(uint8_t interface, std::span<uint8_t> into)> reportDescriptor;
  std::function<RETURN_CODE(uint8_t interface)> setReportProtocol;
  std::function<RETURN_CODE(uint8_t interface)> setBootProtocol;
  // One byte each; the result carries the bytes read.
  std::function<RETURN_CODE(uint8_t interface, uint8_t& protocol)> getProtocol;
  std::function<RETURN_CODE(uint8_t interface, uint8_t duration, uint8_t reportId)> setIdle;
  std::function<RETURN_CODE(uint8_t interface, uint8_t reportId, uint8_t& duration)> getIdle;
  // The report descriptor parser over a descriptor, into as many records as
  // given; its packed result.
  std::function<int32_t(std::span<const uint8_t> descriptor, std::span<PARSER_RESPONSE_STRUCT> records)> parse;
};

// What the tests ask of the device's configurations.
struct ConfigurationServices {
  // The number of configurations (with the flag: of other-speed configurations).
  std::function<RETURN_CODE(bool otherSpeed, uint8_t& count)> configurationCount;
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configurationValue;
  // Brings the device into the test's state with a configuration value.
  std::function<RETURN_CODE(uint8_t value)> initializeState;
  // SET_CONFIGURATION with a value, no stall expected.
  std::function<RETURN_CODE(uint8_t value)> setConfiguration;
  // The whole configuration set of an index (with the flag the other-speed one).
  std::function<RETURN_CODE(uint8_t index, bool otherSpeed, std::vector<uint8_t>& set)> readSet;
  // GET_DESCRIPTOR(Device) of 18 bytes into the zeroed record.
  std::function<RETURN_CODE(std::span<uint8_t, 18> into)> deviceDescriptor;
};

// ---- helpers over bytes ----

// The descriptors of a configuration set within its wTotalLength and the
// bytes held, in order, as a search by type walks them: a descriptor of
// bLength 1 is stepped over; the walk ends at a bLength of 0 or one past the
// set.
KX_EXPORT std::vector<checkkit::DescriptorView> SetDescriptors(std::span<const uint8_t> set);

// The length of the report descriptor a HID descriptor announces: its first
// class descriptor entry of type 0x22 among the entries that lie inside both
// its bLength and the bytes given. False when there is none.
KX_EXPORT bool ReportDescriptorLengthIn(std::span<const uint8_t> hidDescriptor, uint16_t& length);

// Report descriptor items by their tag (the prefix without its size code).
inline constexpr uint8_t kItemTagMask = 0xFC;
inline constexpr uint8_t kInputItem = 0x80;
inline constexpr uint8_t kReportIdItem = 0x84;

// One step over the items of a report descriptor: the item at `at` is
// 1 + 0, 1, 2 or 4 bytes by the size code of its prefix.
inline uint32_t ItemSize(uint8_t prefix) {
  constexpr uint8_t kDataBytes[4] = {0, 1, 2, 4};
  return 1u + kDataBytes[prefix & 3];
}

// The items of a report descriptor: their number, or "Report descriptor
// length is incorrect" and a failure when a step runs past its end.
KX_EXPORT RETURN_CODE CountReportDescriptorItems(checkkit::CheckLog& log, std::span<const uint8_t> descriptor,
                                                 uint32_t& count);
// The Input and Report ID items; a step past the end also logs row 474 and
// leaves both counts 0.
KX_EXPORT RETURN_CODE CountInputAndReportIdItems(checkkit::CheckLog& log, std::span<const uint8_t> descriptor,
                                                 uint32_t& inputs, uint32_t& reportIds);

// The fields of a HID descriptor (the copy of a configuration set).
KX_EXPORT RETURN_CODE CheckHidDescriptor(checkkit::CheckLog& log, std::span<const uint8_t> hidDescriptor);

// Where the descriptors an interface needs stand after it, in bytes from
// its start (kNotFound when missing): the next interface, the first HID
// descriptor, the HID descriptor after that one and the first endpoint.
struct InterfaceLayout {
  uint32_t nextInterface = kNotFound;
  uint32_t firstHid = kNotFound;
  uint32_t secondHid = kNotFound;
  uint32_t firstEndpoint = kNotFound;
};
KX_EXPORT InterfaceLayout MeasureInterface(std::span<const checkkit::DescriptorView> descriptors, size_t interface);

// Whether the device descriptor's class fields are zero, as a HID device's
// should be (warnings otherwise); the read's code.
KX_EXPORT RETURN_CODE CheckDeviceDescriptorClassFields(checkkit::CheckLog& log, RETURN_CODE read,
                                                       std::span<const uint8_t, 18> device);

// ---- helpers over the device ----

// GET_DESCRIPTOR(HID) of an interface: 9 bytes, then bLength bytes, whole.
KX_EXPORT RETURN_CODE GetHidDescriptorForInterface(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface,
                                                   std::vector<uint8_t>& descriptor);
// The copy of the HID descriptor that follows an interface (number and
// alternate setting) in a configuration set; no copy when the set has no
// such interface.
KX_EXPORT RETURN_CODE GetHidDescriptorFromConfiguration(checkkit::CheckLog& log, const ConfigurationServices& config,
                                                        uint8_t index, uint8_t number, uint8_t alternate,
                                                        bool otherSpeed, std::vector<uint8_t>& copy);
KX_EXPORT RETURN_CODE GetReportDescriptorLength(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface,
                                                uint16_t& length);

// The report descriptor of an interface, read whole (its length from the
// HID descriptor), and the number of its items; `lengthKnown` (may be empty)
// hears the length first. A failure logs its row: the length's code when
// the length is not known, else a failure.
KX_EXPORT RETURN_CODE ReadReportDescriptor(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface,
                                           std::vector<uint8_t>& descriptor, uint32_t& items,
                                           const std::function<void(uint16_t length)>& lengthKnown);

// ---- the tests after their start ----

// TD 1.01: every configuration (other-speed configuration) of the device.
KX_EXPORT void RunWhichSpecCompliant(checkkit::CheckLog& log, checkkit::TestStatusWord& status, bool otherSpeed,
                                     const ConfigurationServices& config);

// TD 1.02: the HID interfaces of one configuration (of the other-speed
// configuration `otherSpeedIndex` with the flag).
KX_EXPORT void RunClassDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index,
                                      uint8_t otherSpeedIndex, bool otherSpeed, const ConfigurationServices& config,
                                      const HidServices& hid);

// The texts of the set-up of TD 1.03 and of TD 1.04 and TD 1.05, which
// differ in how they show a number.
enum class SetUpForm { Protocol, IdleAndReport };

// TD 1.03 to TD 1.05: the configuration of `index` is set and read, and
// `procedure` runs for every HID interface of alternate setting 0 (a
// failure fails the test, the walk goes on).
KX_EXPORT void RunOverHidInterfaces(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index,
                                    SetUpForm form, const ConfigurationServices& config,
                                    const std::function<RETURN_CODE(const checkkit::DescriptorView& interface)>& procedure);

// TD 1.03's procedure of one interface.
KX_EXPORT RETURN_CODE ProtocolTestOfInterface(checkkit::CheckLog& log, const HidServices& hid,
                                              const checkkit::DescriptorView& interface);
KX_EXPORT RETURN_CODE RunProtocolSequence(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface);

// TD 1.04's procedure of one interface, and its check of one rate.
KX_EXPORT RETURN_CODE RunIdleTestsForInterface(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface);
KX_EXPORT RETURN_CODE CheckSetGetIdle(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface,
                                      uint8_t reportId, uint8_t rate);

// TD 1.05's procedure of one interface.
KX_EXPORT RETURN_CODE TestReportDescriptor(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface);

}  // namespace hid
