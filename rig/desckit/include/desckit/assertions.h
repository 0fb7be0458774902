// The numbered assertion catalogues and the function that turns a row into a
// log line. A catalogue is two parallel arrays indexed by the tag: the rows
// (prefix and section-number parts) and the requirement texts.
#pragma once

#include <cstdint>
#include <string>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

class KXLogger;

// One row: the prefix (the specification or checklist the row belongs to),
// then up to nine section-number parts, filled from the first; the unused
// trailing parts are null.
struct _USB_assertTypes {
  const char* Prefix;
  const char* Part1;
  const char* Part2;
  const char* Part3;
  const char* Part4;
  const char* Part5;
  const char* Part6;
  const char* Part7;
  const char* Part8;
  const char* Part9;
};

// Tags of the USB 2 catalogue (rows 0 to 1260) and of the USB 3 catalogue
// (rows 0 to 1033): the value is the row number.
enum USBKX_Assertion_Tags : uint32_t { USBKX_ASSERTION_FIRST = 0, USBKX_ASSERTION_LAST = 1260 };
enum USB3_Assertion_Tags : uint32_t { USB3_ASSERTION_FIRST = 0, USB3_ASSERTION_LAST = 1033 };

inline constexpr uint32_t kUsb2AssertionRows = 1261;
inline constexpr uint32_t kUsb3AssertionRows = 1034;
inline constexpr uint32_t kUsb4AssertionRows = 2225;

extern KX_EXPORT _USB_assertTypes AssertionNumbers_A[];
extern KX_EXPORT const char* AssertionDescriptionStrings[];
extern KX_EXPORT _USB_assertTypes USB3AssertionNumbers_A[];
extern KX_EXPORT const char* USB3AssertionDescriptionStrings[];
extern KX_EXPORT _USB_assertTypes USB4AssertionNumbers_A[];
extern KX_EXPORT const char* USB4AssertionDescriptionStrings[];

// Rows of one of the three catalogues above, 0 for any other table (whose
// length this library cannot know).
KX_EXPORT uint32_t AssertionRowCount(const _USB_assertTypes* rows);

// The assertion text of one row: "(<prefix><sep><parts joined by .>) <text>",
// the separator ": " when colon is true, "." otherwise. A tag beyond the end
// of a known catalogue gives a text that says so instead of reading past it.
KX_EXPORT std::string FormatAssertion(unsigned tag, const _USB_assertTypes* rows, const char* const* texts,
                                      bool colon);

// Writes the assertion line of the row to the logger, at the status's fail,
// abort and warning bits (fail when none is set) and that status's default
// verbosity, then lets the output window catch up (which may raise the
// operator-abort exception).
KX_EXPORT void LogAssert(KXLogger& logger, TEST_STATUS status, unsigned tag, const _USB_assertTypes* rows,
                         const char* const* texts, bool colon);

// Who watches the rows a run logs (the end-to-end harness of the tests, which
// judges a test by the tags it logged, not by its wording): called by
// LogAssert after the row was written, on the thread that logged it, with the
// status bits that were logged. One observer at a time; null ends the
// watching. An observer must not set another one from within the call.
using AssertionObserver = void (*)(void* user, TEST_STATUS status, unsigned tag, const _USB_assertTypes* rows);
KX_EXPORT void SetAssertionObserver(AssertionObserver observer, void* user);
