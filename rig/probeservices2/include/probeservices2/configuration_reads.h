// How the USB 2 helper counts configurations and finds the value of a
// configuration index, written over the bytes the device returns. The reads
// come through a small interface, so the rules run the same against a device
// of the bus and against byte fixtures in a unit test.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <rigservices/device.h>

class KXLogger;

namespace usb2 {

inline constexpr RETURN_CODE kGeneralFailure = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr RETURN_CODE kInsufficientData = static_cast<RETURN_CODE>(0x8000400Bu);
inline constexpr uint32_t kDeviceDescriptorLength = 18;
inline constexpr uint32_t kQualifierLength = 10;
inline constexpr uint32_t kConfigurationHeaderLength = 9;

// A request failed: negative without the warning bit.
inline bool Failed(RETURN_CODE rc) { return rc < 0 && (rc & KX_RC_WARNING_BIT) == 0; }

// The result of a read that must deliver `needed` bytes. A success carries
// its byte count in the low 24 bits; fewer than needed is "Transfer
// insufficient data". A success with the warning bit (a short packet) carries
// no count at all, so it cannot show that the bytes arrived: it counts as
// insufficient too, and no field is taken from a record the device may not
// have filled.
KX_EXPORT RETURN_CODE RequireWholeRecord(RETURN_CODE rc, uint32_t needed);

// The result of a descriptor read that must deliver `needed` bytes: a
// success with the warning bit is taken as it is, without the length check;
// any other success of fewer than needed bytes is "Transfer insufficient
// data"; a failure stays what it is.
KX_EXPORT RETURN_CODE RequireWholeDescriptor(RETURN_CODE rc, uint32_t needed);

// What the operations read. Each read fills the zeroed bytes it is given and
// returns the request's RETURN_CODE.
struct ConfigurationReads {
  // The device's bcdUSB (logs its own lines on failure).
  std::function<RETURN_CODE(uint16_t& bcdUSB)> releaseNumber;
  std::function<RETURN_CODE(std::span<uint8_t> into)> deviceDescriptor;
  std::function<RETURN_CODE(std::span<uint8_t> into)> deviceQualifier;
  // The first bytes of the configuration descriptor of an index (not other speed).
  std::function<RETURN_CODE(uint8_t index, std::span<uint8_t> into)> configurationHeader;
};

// bNumConfigurations of the device descriptor, or of the device qualifier for
// the other speed. The count is written only on success; the read's result
// is returned.
KX_EXPORT RETURN_CODE CountConfigurations(KXLogger* logger, const ConfigurationReads& reads, uint8_t* count,
                                          bool otherSpeed);

// bConfigurationValue of the configuration at `index`, from a header that must
// be a whole configuration descriptor (type 2, length 9). The value is
// written only on success; the read's byte count is returned.
KX_EXPORT RETURN_CODE ConfigurationValueOf(KXLogger* logger, const ConfigurationReads& reads, uint8_t index,
                                           uint8_t* value);

// What the test-level count needs beyond the reads.
struct ConfigurationCountRequest {
  // The helper has a logger, test services and a context with a device under test.
  bool contextComplete = false;
  std::function<tagTS_DEVICE_TYPE()> deviceType;
  // The primitive count (the helper's virtual, so a derived helper's runs).
  std::function<RETURN_CODE(uint8_t* count, bool otherSpeed)> count;
};

// Whether a device of this kind has configurations at the other speed: only
// a high-speed device or hub does.
KX_EXPORT bool HasOtherSpeed(tagTS_DEVICE_TYPE type);

// The count as a test asks for it: TEST_STATUS 1 on success, 0x80000000 when
// the count could not be read (count 0), 0x40000000 when the helper lacks a
// part. A device without another speed has 0 other-speed configurations.
KX_EXPORT TEST_STATUS ConfigurationCountForTest(KXLogger* logger, const ConfigurationCountRequest& request,
                                                uint8_t* count, bool otherSpeed);

}  // namespace usb2
