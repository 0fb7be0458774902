/*
 * Gives the authentication tests their logging: plain, bold and blue lines, numbered assertions,
 * and small helpers that turn bytes, slot masks and status codes into text. The variadic methods
 * each open an argument list, pass it to Write with a status and a shape, and close it again.
 * Without a logger, Write drops the line.
 */
#include "trusttests/auth_helper.h"

#include <cstdarg>
#include <string>

#include <benchcore/Logger.h>
#include <benchcore/TextFormat.h>
#include <corekit/safe_string.h>
#include <rigservices/test_services.h>

#include "trusttests/assertions.h"

namespace {

enum class Shape { Plain, Bold, BoldBlue };

// Plain lines go to the logger unformatted. Styled ones are formatted here first, because DoWrite
// takes finished text.
void Write(KXLogger* logger, TEST_STATUS status, Shape shape, const char* format, va_list args) {
  if (logger == nullptr) return;
  if (shape == Shape::Plain) {
    KXLogger::LogFormattedV(logger, status, format, args);
    return;
  }
  char stack[1024];
  va_list copy;
  // A va_list can be walked once only; the copy serves the measuring pass and leaves args for a
  // second one.
  va_copy(copy, args);
  const int needed = std::vsnprintf(stack, sizeof stack, format, copy);
  va_end(copy);
  std::string text;
  // The count excludes the terminator, so 1023 characters still fit the stack buffer, while 1024
  // take the second pass with room for 1025.
  if (needed >= static_cast<int>(sizeof stack)) {
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
  } else {
    // A negative count is a formatting error and yields an empty line.
    text = needed > 0 ? stack : "";
  }
  // Dark blue: COLORREF 0xBF0000 is red 0, green 0, blue 0xBF.
  CFormatInfo style = shape == Shape::BoldBlue ? CFormatInfo(KXColor{0, 0, 0xBF, 255}, KX_TEXT_BOLD)
                                               : CFormatInfo(KX_TEXT_BOLD);
  logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), &style, text.c_str());
}

}  // namespace

CAuthXhciHelper::CAuthXhciHelper(tagKX_IOPTRS* context) : CXhciHelper(context) {}

CAuthXhciHelper::~CAuthXhciHelper() = default;

void CAuthXhciHelper::LogAuthAssert(uint32_t row) {
  // Keeps the index inside the two assertion tables; an unknown row becomes an error line instead.
  if (row >= kAuthAssertionRows) {
    KXLogger::LogFormatted(GetLogger(), TEST_STATUS_ERROR, "Internal error - no authentication assertion %u.", row);
    return;
  }
  DoLogAssert(TEST_STATUS_FAIL, row, AuthAssertionNumbers_A, AuthAssertionDescriptionStrings, true);
}

void CAuthXhciHelper::Line(TEST_STATUS status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(GetLogger(), status, Shape::Plain, format, args);
  va_end(args);
}

void CAuthXhciHelper::Info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(GetLogger(), TEST_STATUS_INFO, Shape::Plain, format, args);
  va_end(args);
}

void CAuthXhciHelper::Bold(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(GetLogger(), TEST_STATUS_INFO, Shape::Bold, format, args);
  va_end(args);
}

void CAuthXhciHelper::BoldBlue(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(GetLogger(), TEST_STATUS_INFO, Shape::BoldBlue, format, args);
  va_end(args);
}

std::string HexBytes(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr || count == 0) return {};
  CSafeString text;
  KXHelper::BytesToString(text, bytes, count, false);
  return text.c_str();
}

std::string SlotMaskText(uint8_t mask) {
  std::string text(8, '0');
  // Bit 7 is written leftmost: a mask of 0x05 gives "00000101".
  for (int bit = 7; bit >= 0; --bit)
    if ((mask >> bit & 1u) != 0) text[static_cast<size_t>(7 - bit)] = '1';
  return text;
}

const char* StatusText(RETURN_CODE status) { return CXhciTestServices::MapTSErrorCode2ErrorMessage(status); }
