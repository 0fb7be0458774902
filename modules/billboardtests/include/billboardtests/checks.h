// The checks of the billboard descriptors test, written over the bytes read
// from the device. What a check asks of the device comes through a small
// interface of function objects, and what it reports goes to a log that
// also takes the rows of the billboard catalogue, so a unit test can stand
// in for both.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <corekit/throw_text.h>
#include <platform/export.h>

#include "billboardtests/catalogue.h"

namespace bb {

inline constexpr uint8_t kBillboardClass = 0x11;
inline constexpr uint8_t kHubClass = 0x09;
inline constexpr uint8_t kDeviceCapabilityType = 0x10;
inline constexpr uint8_t kContainerIdCapability = 0x04;
inline constexpr uint8_t kBillboardCapability = 0x0D;
inline constexpr uint8_t kAlternateModeCapability = 0x0F;
inline constexpr uint8_t kInterfaceType = 4;
inline constexpr uint16_t kFirstBosRelease = 0x0201;
inline constexpr uint16_t kBillboardVersion = 0x0121;
// The fixed part of a Billboard Capability descriptor, before its modes.
inline constexpr uint32_t kCapabilityFixedLength = 44;
// Where a Billboard Capability descriptor holds its bcdVersion.
inline constexpr uint32_t kCapabilityVersionAt = 40;
// Alternate modes whose bit pair bmConfigured can hold.
inline constexpr uint32_t kConfiguredPairs = 128;
inline constexpr uint8_t kSpeedUnknown = 0xFF;

// How a line looks in the output.
enum class Style : uint8_t { Plain, Heading, Red };

// Lines, rows of the billboard catalogue, and styled lines.
class KX_EXPORT BillboardLog : public checkkit::CheckLog {
 public:
  ~BillboardLog() override;
  virtual void AssertBB(TEST_STATUS status, BB_Assertion_Tags row) = 0;
  // A bold heading at info.
  void Heading(const char* text);
  // A red line at info.
  [[gnu::format(printf, 2, 3)]] void RedInfo(const char* format, ...);

 protected:
  // A line in a style; the plain lines of the base come through Write.
  virtual void WriteStyled(TEST_STATUS status, Style style, const char* text) = 0;
  void Write(TEST_STATUS status, const char* text) final;
  // The billboard checks log rows of their own catalogue only.
  void AssertUsb3(TEST_STATUS, uint32_t) final {}
  void AssertUsb2(uint32_t) final {}

 private:
  Style m_style = Style::Plain;
};

// What the checks ask of the device under test.
struct BillboardServices {
  // GET_DESCRIPTOR(Device) of 18 bytes; the byte count or a failure.
  std::function<RETURN_CODE(std::span<uint8_t, 18> into)> deviceDescriptor;
  std::function<RETURN_CODE(std::span<uint8_t, 10> into)> deviceQualifier;
  // The first 9 bytes of the configuration (with the flag: other-speed
  // configuration) descriptor of an index.
  std::function<RETURN_CODE(uint8_t index, bool otherSpeed, std::span<uint8_t, 9> into)> configurationHeader;
  // The whole set of an index.
  std::function<RETURN_CODE(uint8_t index, bool otherSpeed, std::vector<uint8_t>& set)> fullSet;
  // The device's speed (0 low to 4 SuperSpeedPlus), kSpeedUnknown when not known.
  std::function<uint8_t()> speed;
  // The device's whole BOS set; the read's result (0 or negative when there
  // is none).
  std::function<RETURN_CODE(std::vector<uint8_t>& set)> bos;
  // Reads and checks the string of a non-zero index, logging its findings;
  // negative when the string cannot be read or is invalid.
  std::function<RETURN_CODE(uint8_t index, const char* name)> testString;
  // Lets the display catch up; an operator abort throws from it.
  std::function<void()> refresh;
};

using ::ThrowRunTimeException;

// The name a device speed is shown by.
KX_EXPORT const char* SpeedName(uint8_t speed);

// One string index field: zero or an unreadable string is a warning of the row.
KX_EXPORT void ValidateStringDescriptor(BillboardLog& log, const BillboardServices& device, uint8_t index,
                                        const char* name, BB_Assertion_Tags row);

// The Billboard Capability descriptor: `descriptor` holds its bytes as far
// as both its bLength and the set reach (nothing beyond is read).
KX_EXPORT void Billboard_CheckBillboardCapabilityDescriptor(BillboardLog& log, const BillboardServices& device,
                                                            std::span<const uint8_t> descriptor);
// An Alternate Mode Capability descriptor against the number of modes of the
// first Billboard Capability descriptor.
KX_EXPORT void Billboard_CheckAlternateModeCapabilityDescriptor(BillboardLog& log,
                                                                std::span<const uint8_t> descriptor,
                                                                uint8_t modes);

// The BOS set of the device.
KX_EXPORT void Billboard_CheckBOSDescriptor(BillboardLog& log, const BillboardServices& device);

// The device and device qualifier descriptors; sets the two flags once the
// device descriptor is read (BOS-capable is cleared first).
KX_EXPORT void Billboard_CheckDeviceDescriptor(BillboardLog& log, const BillboardServices& device,
                                               bool& standalone, bool& bosCapable);
// The configuration (other-speed flag 1: other-speed configuration)
// descriptor, then its interfaces.
KX_EXPORT void Billboard_CheckConfigDescriptors(BillboardLog& log, const BillboardServices& device, uint8_t index,
                                                uint8_t otherSpeedIndex, uint8_t otherSpeed, bool standalone);
KX_EXPORT void Billboard_CheckInterfaceDescriptors(BillboardLog& log, const BillboardServices& device, uint8_t index,
                                                   uint8_t otherSpeedIndex, uint8_t otherSpeed, bool standalone);

// The checks of the test in order, after its start: the device, the
// configuration and, for a device with a BOS, the BOS set.
KX_EXPORT void RunBillboardDescriptorChecks(BillboardLog& log, const BillboardServices& device, uint8_t index,
                                            uint8_t otherSpeedIndex, uint8_t otherSpeed);

}  // namespace bb
