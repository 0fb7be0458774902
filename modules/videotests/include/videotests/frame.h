// What every video test shares: the status words and their rules, the log
// the checks report through (lines, and rows of the USB 2 catalogue at a
// status), the version list a suite builds once and hands to every test,
// and the names of versions and speeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/check_log.h"

class KXLogger;

namespace uvc {

inline constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr RETURN_CODE kAborted = static_cast<RETURN_CODE>(0x90000000u);
inline constexpr RETURN_CODE kNullPointer = static_cast<RETURN_CODE>(0x80008008u);
inline constexpr RETURN_CODE kShortRead = static_cast<RETURN_CODE>(0x8000400Bu);

// The USB 2 rows of a test's set-up: no configuration value for the index,
// the device state not reached, no device descriptor.
inline constexpr uint32_t kTagConfigurationValue = 0;
inline constexpr uint32_t kTagDeviceState = 1;
inline constexpr uint32_t kTagDeviceDescriptor = 2;

// A validation result the tests go on with: a warning alone, or the info or
// success bit without the fail and abort bits.
constexpr bool ValidationPasses(TEST_STATUS s) {
  return s == TEST_STATUS_WARNING || ((s & 0x04000001u) != 0 && (s & 0xC0000000u) == 0);
}
constexpr bool Failed(RETURN_CODE rc) { return rc < 0; }

// The video code of a configuration: 0 UVC 1.0 or 1.1, 1 UVC 1.5, FFh no
// video function, anything else the unknown protocol of its interface.
inline constexpr uint8_t kUvc10Or11 = 0x00;
inline constexpr uint8_t kUvc15 = 0x01;
inline constexpr uint8_t kNoVideoFunction = 0xFF;

KX_EXPORT const char* VersionName(uint8_t code);
// By the value of _USB_DEVICE_SPEED, taken unsigned.
KX_EXPORT const char* SpeedName(uint32_t speed);

// Where the video checks report: lines, and rows of the USB 2 catalogue at
// a status (fail, abort in the preparation, warning).
class KX_EXPORT VideoLog : public CheckLog {
 public:
  virtual void AssertAt(TEST_STATUS status, uint32_t tag) = 0;
  void AssertUsb2(uint32_t tag) override { AssertAt(TEST_STATUS_FAIL, tag); }
  // The info line of a read that failed where it may (red text).
  virtual void InfoInRed(const char* text) = 0;
  // An info line in a colour of its own; a log without colours writes it plainly.
  virtual void InfoInColour(const char* text, uint8_t red, uint8_t green, uint8_t blue);
  // An info line at a verbosity of its own; a log without verbosities writes it plainly.
  virtual void InfoAtVerbosity(const char* text, uint8_t verbosity);
};

// Into a test's logger; without one nothing is written and the checks go on.
class KX_EXPORT LoggerVideoLog : public VideoLog {
 public:
  explicit LoggerVideoLog(KXLogger* logger) : m_logger(logger) {}
  void AssertAt(TEST_STATUS status, uint32_t tag) override;
  void AssertUsb3(TEST_STATUS status, uint32_t tag) override;
  using CheckLog::AssertUsb3;
  void InfoInRed(const char* text) override;
  void InfoInColour(const char* text, uint8_t red, uint8_t green, uint8_t blue) override;
  void InfoAtVerbosity(const char* text, uint8_t verbosity) override;

 protected:
  void Write(TEST_STATUS status, const char* text) override;

 private:
  KXLogger* m_logger;
};

}  // namespace uvc

// One version code per configuration index, in index order from 0. The
// engine keeps the list in a suite variable between the calls.
struct UVC_VERSION_LIST {
  std::vector<uint8_t> codes;

  // The code of an index; an index outside the list raises the list's
  // out-of-range error ("invalid vector subscript").
  KX_EXPORT uint8_t At(size_t index) const;
};

namespace uvc {
// The name a test's lines give its configuration's version: "<unknown>" for
// a null list or an index outside it.
KX_EXPORT const char* VersionNameAt(const UVC_VERSION_LIST* versions, uint8_t index);
}  // namespace uvc
