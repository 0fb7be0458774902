#include "desckit/vendor_name.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <rapidjson/document.h>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <platform/regular_file.h>

namespace {

constexpr RETURN_CODE kFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kNullPointer = static_cast<RETURN_CODE>(0x80008008u);
constexpr RETURN_CODE kOutOfRange = static_cast<RETURN_CODE>(0x80008009u);

const char* const kDownloadHint =
    "This test requires a local copy of the USB Vendor Name File.  See the README notes for this application for "
    "directions for retrieving a copy from https://www.orvane.example/usb-vendor-list.";

template <class... Args>
void Warn(KXLogger* logger, const char* format, const Args&... args) {
  if (logger) KXLogger::LogFormatted(logger, TEST_STATUS_WARNING, format, args...);
}

// Malformed entries are reported only when the log verbosity is diagnostic.
template <class... Args>
void WarnDiagnostic(KXLogger* logger, const char* format, const Args&... args) {
  if (logger == nullptr) return;
  CSimpleBuffer& buffer = KXLogger::GetSimpleBuffer();
  const int length = std::snprintf(nullptr, 0, format, args...);
  if (length < 0) return;
  char* text = buffer.Get(static_cast<size_t>(length) + 1);
  std::snprintf(text, static_cast<size_t>(length) + 1, format, args...);
  logger->DoWrite(TEST_STATUS_WARNING, KX_VERBOSITY_DIAGNOSTIC, nullptr, text);
}

// Until the file has been opened, leaving the lookup writes the download
// hint; either way it then lets the output window catch up (without raising
// the abort exception, since this runs while the call unwinds).
class DownloadHintOnExit {
 public:
  explicit DownloadHintOnExit(KXLogger* logger) : m_logger(logger) {}
  ~DownloadHintOnExit() {
    if (m_armed && m_logger) KXLogger::LogFormatted(m_logger, TEST_STATUS_WARNING, "%s", kDownloadHint);
    (void)CUIUpdate::DoUpdate(false, true);
  }
  void FileOpened() { m_armed = false; }

 private:
  KXLogger* m_logger;
  bool m_armed = true;
};

// The vendor ID as an unsigned 16-bit decimal number: digits only.
bool ParseVendorId(const char* text, unsigned& value) {
  if (*text < '0' || *text > '9') return false;
  value = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
    value = value * 10 + static_cast<unsigned>(*text - '0');
    if (value > 0xFFFF) return false;
  }
  return true;
}

// Far above any real vendor list; a larger file is not one.
constexpr uint64_t kMaxVendorListBytes = 64u << 20;

}  // namespace

RETURN_CODE GetVendorName(int vendorId, char* buffer, int length, KXLogger* logger, const char* fileName) {
  // A buffer that cannot hold the terminating zero would be written before
  // its start; refuse it before anything else.
  if (buffer == nullptr) {
    Warn(logger, "%s", "Vendor Name buffer: NULL pointer.");
    return kNullPointer;
  }
  if (length < 1) {
    Warn(logger, "Vendor Name buffer: length %d is not valid.", length);
    return kOutOfRange;
  }

  DownloadHintOnExit exitAction(logger);
  if (fileName == nullptr || *fileName == '\0') {
    Warn(logger, "%s", "Vendor Name File: NULL file name.");
    return kNullPointer;
  }
  if (logger) KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Looking for Vendor Name File: %s", fileName);

  // A missing file or path is a missing list; a query that fails for another
  // reason (access denied, a name too long) raises filesystem_error to the
  // caller.
  const std::filesystem::file_status status = std::filesystem::status(fileName);
  if (status.type() == std::filesystem::file_type::not_found) {
    Warn(logger, "%s", "The Vendor Name File does not exist.");
    return kFailure;
  }
  // Only a regular file of a bounded size is read: a pipe or a device named
  // as the list must not hold or exhaust the test. Either is a file that
  // could not be opened.
  std::string contents;
  std::string why;
  if (kx::platform::ReadRegularFile(fileName, kMaxVendorListBytes, contents, why) !=
                   kx::platform::FileRead::kRead) {
    Warn(logger, "Couldn't open vendor name file %s.", fileName);
    return kFailure;
  }
  exitAction.FileOpened();

  // The iterative parser keeps its state on the heap, so however deep the
  // file nests, the lookup cannot overflow the stack.
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(contents.c_str(), contents.size());
  if (document.HasParseError()) {
    Warn(logger, "Couldn't parse vendor name file %s.", fileName);
    Warn(logger, "JSON parse error: %u (offset: %u)\n", static_cast<unsigned>(document.GetParseError()),
         static_cast<unsigned>(document.GetErrorOffset()));
    return kFailure;
  }
  if (!document.IsArray()) {
    Warn(logger, "%s", "JSON document is not an array.");
    return kFailure;
  }

  static const char* const kName = "name";
  static const char* const kVid = "field_vid";
  for (const rapidjson::Value& entry : document.GetArray()) {
    if (!entry.IsObject()) {
      WarnDiagnostic(logger, "%s", "JSON Array value is not an object.");
      continue;
    }
    const auto name = entry.FindMember(kName);
    if (name == entry.MemberEnd()) {
      WarnDiagnostic(logger, "Couldn't find object member: %s.", kName);
      continue;
    }
    if (!name->value.IsString()) {
      WarnDiagnostic(logger, "Member %s is not a string.", kName);
      continue;
    }
    const char* vendor = name->value.GetString();
    if (name->value.GetStringLength() == 0) {
      WarnDiagnostic(logger, "Member %s is empty.", kName);
      continue;
    }
    const auto vid = entry.FindMember(kVid);
    if (vid == entry.MemberEnd()) {
      WarnDiagnostic(logger, "Couldn't find object member: %s for vendor %s.", kVid, vendor);
      continue;
    }
    if (!vid->value.IsString()) {
      WarnDiagnostic(logger, "Member %s for vendor %s is not a string.", kVid, vendor);
      continue;
    }
    const char* vidText = vid->value.GetString();
    if (vid->value.GetStringLength() == 0) {
      WarnDiagnostic(logger, "%s is empty for vendor %s.", kVid, vendor);
      continue;
    }
    unsigned value = 0;
    if (!ParseVendorId(vidText, value) || std::strlen(vidText) != vid->value.GetStringLength()) {
      WarnDiagnostic(logger, "Invalid %s: %s for vendor %s.", kVid, vidText, vendor);
      continue;
    }
    if (static_cast<int>(value) == vendorId) {
      std::strncpy(buffer, vendor, static_cast<size_t>(length));
      buffer[length - 1] = '\0';
      return 0;
    }
  }
  return kFailure;
}
