// The checks of the USB 2 device framework tests, written over the bytes a
// test read from the device. What a check needs beyond those bytes (the
// device's kind and speed, a class-code name, a vendor name, a string
// descriptor check, the BOS set's own checks) comes through a small
// interface, so a unit test can stand in for the device.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <rigservices/device.h>
#include <ssdevtests/check_log.h>
#include <ssdevtests/checks.h>
#include <ssdevtests/frame.h>

namespace hsdev {

// ---- TD 9.1 device descriptor ----

struct DeviceDescriptorServices {
  // The device's kind: bMaxPacketSize0 is judged by it.
  tagTS_DEVICE_TYPE deviceType = TS_HS_DEVICE;
  // The device's speed (_USB_DEVICE_SPEED); nothing when it cannot be read.
  // Asked only for a USB 1.x release number.
  std::function<std::optional<uint32_t>()> speed;
  // The name the device class-code list gives a class, or null. Left empty
  // when the list could not be loaded: the class-code checks are skipped.
  std::function<const char*(uint8_t deviceClass)> className;
  // The vendor's name, or nothing when the vendor list has none.
  std::function<std::optional<std::string>(uint16_t vendorId)> vendorName;
  ssdev::StringCheck checkString;
};

// What the names of a miscellaneous-class (0xEF) device's subclass and
// protocol are, and whether the pair is one the class defines.
struct MiscellaneousPair {
  bool valid = false;
  const char* subClassName = "";
  const char* protocolName = "";
};
KX_EXPORT MiscellaneousPair NameMiscellaneousPair(uint8_t subClass, uint8_t protocol);

// Whether the walk of the fields went to its end, or stopped because the
// device's speed could not be read (the test then ends at once).
enum class FieldWalk { Complete, SpeedUnknown };

// Checks the fields that lie wholly inside `bytes` (the first N bytes of the
// descriptor), in descriptor order. Failed rules set bit 31 of `status` and
// log their row; an unknown vendor sets bit 27.
KX_EXPORT FieldWalk CheckDeviceDescriptorFields(ssdev::CheckLog& log, ssdev::TestStatusWord& status,
                                                std::span<const uint8_t> bytes,
                                                const DeviceDescriptorServices& services);

// Whether a read of the device descriptor delivered the first `needed`
// bytes: a failure or a plain success with fewer bytes did not; a success
// with the warning bit counts as delivered.
KX_EXPORT bool DeviceDescriptorRead(RETURN_CODE rc, uint32_t needed);

// The bytes TD 9.1 checks: the low 16 bits of the count asked for, at most
// the 18 of a device descriptor.
KX_EXPORT uint16_t DeviceBytesToCheck(uint32_t requested);

// What TD 9.1 asks of the device after its start.
struct DeviceDescriptorTestServices {
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configurationValue;
  // Brings the device into the test's state with the configuration value.
  std::function<RETURN_CODE(uint8_t value)> initializeState;
  // GET_DESCRIPTOR(Device) of all 18 bytes into the zeroed record.
  std::function<RETURN_CODE(std::span<uint8_t> into)> readDescriptor;
  DeviceDescriptorServices fields;
};

// How a test ends: with the status the logger collected alone, or with the
// test's running status merged in.
enum class TestEnd { Collected, Running };

// TD 9.1 from the configuration value on; `status` starts as the context
// check's status and keeps the field verdicts.
KX_EXPORT TestEnd RunDeviceDescriptorTest(ssdev::CheckLog& log, ssdev::TestStatusWord& status, uint8_t index,
                                          uint32_t bytesToCheck, const DeviceDescriptorTestServices& services);

// ---- TD 9.7 BOS descriptor ----

inline constexpr RETURN_CODE kUnexpectedResponse = static_cast<RETURN_CODE>(0x8000400Fu);

// The answer to GET_DESCRIPTOR(BOS) judged by the USB 2.0 rule: above
// bcdUSB 0x0200 the whole set must be read (`readResult`, with the header
// request's `status`) and is then checked by `checkSet`; at 0x0200 and below
// the header request must be answered with a Request Error (a STALL).
KX_EXPORT RETURN_CODE CheckBosAnswer(ssdev::CheckLog& log, uint16_t bcdUSB, RETURN_CODE readResult,
                                     RETURN_CODE status, const std::function<RETURN_CODE()>& checkSet);

// TD 9.7's title: the index is shown in the configured state only.
KX_EXPORT std::string BosTestTitle(uint8_t state, uint8_t index);

// What TD 9.7 asks of the device after its start.
struct BosTestServices {
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configurationValue;
  std::function<RETURN_CODE(uint8_t value)> initializeState;
  // The device descriptor's bcdUSB.
  std::function<RETURN_CODE(uint16_t& bcdUSB)> release;
  // The BOS header (and the whole set above 0x0200); `status` receives the
  // header request's code.
  std::function<RETURN_CODE(uint16_t bcdUSB, RETURN_CODE& status)> readSet;
  // The checks of the set read.
  std::function<RETURN_CODE()> checkSet;
  // Lets the output refresh (and notices an operator abort); may be empty.
  std::function<void()> refresh;
};

// TD 9.7 from the configuration value on. The verdict is what was logged.
KX_EXPORT void RunBosDescriptorTest(ssdev::CheckLog& log, uint8_t state, uint8_t index,
                                    const BosTestServices& services);

}  // namespace hsdev
