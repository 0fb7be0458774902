// The video tests' log and names.
#include <stdexcept>

#include <benchcore/Logger.h>
#include <benchcore/TextFormat.h>
#include <desckit/assertions.h>

#include "videotests/frame.h"

namespace uvc {

// Turns codes into printable names and routes the video tests' output to the suite's logger. The
// lookups map version and speed codes to fixed strings and fall back to an "unknown" text, so they
// can feed a message directly. The base log reduces coloured and verbosity-tagged lines to plain
// info lines, while the logger-backed log passes colour and verbosity on.
const char* VersionName(uint8_t code) {
  switch (code) {
    case kUvc10Or11:
      return "UVC 1.0 or 1.1";
    case kUvc15:
      return "UVC 1.5";
    case kNoVideoFunction:
      return "<no video function found>";
    default:
      return "<unknown>";
  }
}

// The speed value is the index into the table, so the order of the names is fixed: 2 gives "High
// Speed", and 7 or above falls back to "unknown speed".
const char* SpeedName(uint32_t speed) {
  static constexpr const char* kNames[] = {"Low Speed",
                                           "Full Speed",
                                           "High Speed",
                                           "SuperSpeed",
                                           "SuperSpeedPlus Gen2x1",
                                           "SuperSpeedPlus Gen1x2",
                                           "SuperSpeedPlus Gen2x2"};
  return speed < std::size(kNames) ? kNames[speed] : "unknown speed";
}

// A null list or an index past its end gives "<unknown>", where At throws for a bad index.
const char* VersionNameAt(const UVC_VERSION_LIST* versions, uint8_t index) {
  if (versions == nullptr || index >= versions->codes.size()) return "<unknown>";
  return VersionName(versions->codes[index]);
}

void LoggerVideoLog::Write(TEST_STATUS status, const char* text) {
  // Passing the text through "%s" prints any percent sign in it literally.
  KXLogger::LogFormatted(m_logger, status, "%s", text);
}

void LoggerVideoLog::AssertAt(TEST_STATUS status, uint32_t tag) {
  if (m_logger == nullptr) return;
  ::LogAssert(*m_logger, status, tag, AssertionNumbers_A, AssertionDescriptionStrings, true);
}

void LoggerVideoLog::AssertUsb3(TEST_STATUS status, uint32_t tag) {
  if (m_logger == nullptr) return;
  ::LogAssert(*m_logger, status, tag, USB3AssertionNumbers_A, USB3AssertionDescriptionStrings, true);
}

void VideoLog::InfoInColour(const char* text, uint8_t, uint8_t, uint8_t) { Info("%s", text); }

void VideoLog::InfoAtVerbosity(const char* text, uint8_t) { Info("%s", text); }

void LoggerVideoLog::InfoInRed(const char* text) { InfoInColour(text, 255, 0, 0); }

void LoggerVideoLog::InfoAtVerbosity(const char* text, uint8_t verbosity) {
  if (m_logger == nullptr) return;
  // The null argument stands where InfoInColour passes its colour format.
  m_logger->DoWrite(TEST_STATUS_INFO, static_cast<eKXLogVerbosity>(verbosity), nullptr, text);
}

void LoggerVideoLog::InfoInColour(const char* text, uint8_t red, uint8_t green, uint8_t blue) {
  if (m_logger == nullptr) return;
  CFormatInfo format;
  format.setColor(red, green, blue);
  m_logger->DoWrite(TEST_STATUS_INFO, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_INFO), &format, text);
}

}  // namespace uvc

uint8_t UVC_VERSION_LIST::At(size_t index) const {
  if (index >= codes.size()) throw std::out_of_range("invalid vector subscript");
  return codes[index];
}
