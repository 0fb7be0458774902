/*
 * Turns a row of an assertion catalogue and its text into one line, for a string or for the log.
 * FormatAssertion and LogAssert both run FormatRow twice, first to measure and then to write, so
 * both passes must receive the same arguments. AssertionRowCount supplies the bound that keeps a
 * tag inside a known catalogue. After logging, LogAssert passes the event to a single process-wide
 * observer, guarded by a mutex, and then refreshes the output window.
 */
#include <cstdio>
#include <cstring>
#include <mutex>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>

#include "desckit/assertions.h"

namespace {

// Bits 31, 30 and 27; LogAssert drops the rest of the status before the logger or observer sees
// it.
constexpr TEST_STATUS kKeptBits = 0xC8000000u;  // fail, abort, warning

// Passing null for %s is undefined in snprintf, so absent parts become empty text.
const char* OrEmpty(const char* text) { return text ? text : ""; }

// The parts of a row up to the last non-null one (checked from the ninth
// downwards).
int CountParts(const _USB_assertTypes& row) {
  const char* const parts[] = {row.Part1, row.Part2, row.Part3, row.Part4, row.Part5,
                               row.Part6, row.Part7, row.Part8, row.Part9};
  for (int n = 9; n > 0; --n) {
    // A gap below the last part still counts: with only parts 1 and 3 set the result is 3, and the
    // line shows "a..c".
    if (parts[n - 1] != nullptr) return n;
  }
  return 0;
}

// Called only for a table with a non-zero row count, which is why the last case needs no test. A
// new catalogue must be added here and in AssertionRowCount.
const char* CatalogueName(const _USB_assertTypes* rows) {
  if (rows == AssertionNumbers_A) return "USB 2";
  if (rows == USB3AssertionNumbers_A) return "USB 3";
  return "USB4";
}

// Formats into `out` (at most `size` bytes, may be null with size 0) and
// returns the full length, as snprintf does.
int FormatRow(char* out, size_t size, unsigned tag, const _USB_assertTypes* rows, const char* const* texts,
              bool colon) {
  if (rows == nullptr || texts == nullptr) {
    return std::snprintf(out, size, "Assertion tag %u: no assertion table.", tag);
  }
  const uint32_t known = AssertionRowCount(rows);
  // A table that is not one of the catalogues has count 0 and skips this check, so its caller must
  // keep the tag within both arrays.
  if (known != 0 && tag >= known) {
    return std::snprintf(out, size, "Assertion tag %u is not a row of the %s assertion catalogue (%u rows).", tag,
                         CatalogueName(rows), known);
  }
  const _USB_assertTypes& row = rows[tag];
  const char* p[9] = {OrEmpty(row.Part1), OrEmpty(row.Part2), OrEmpty(row.Part3), OrEmpty(row.Part4),
                      OrEmpty(row.Part5), OrEmpty(row.Part6), OrEmpty(row.Part7), OrEmpty(row.Part8),
                      OrEmpty(row.Part9)};
  const char* prefix = OrEmpty(row.Prefix);
  const char* sep = colon ? ": " : ".";
  const char* text = OrEmpty(texts[tag]);
  // With prefix "X" and parts "1" and "2", case 2 gives "(X: 1.2) text" with the colon and
  // "(X.1.2) text" without it.
  switch (CountParts(row)) {
    case 0: return std::snprintf(out, size, "(%s) %s", prefix, text);
    case 1: return std::snprintf(out, size, "(%s%s%s) %s", prefix, sep, p[0], text);
    case 2: return std::snprintf(out, size, "(%s%s%s.%s) %s", prefix, sep, p[0], p[1], text);
    case 3: return std::snprintf(out, size, "(%s%s%s.%s.%s) %s", prefix, sep, p[0], p[1], p[2], text);
    case 4: return std::snprintf(out, size, "(%s%s%s.%s.%s.%s) %s", prefix, sep, p[0], p[1], p[2], p[3], text);
    case 5:
      return std::snprintf(out, size, "(%s%s%s.%s.%s.%s.%s) %s", prefix, sep, p[0], p[1], p[2], p[3], p[4], text);
    case 6:
      return std::snprintf(out, size, "(%s%s%s.%s.%s.%s.%s.%s) %s", prefix, sep, p[0], p[1], p[2], p[3], p[4], p[5],
                           text);
    case 7:
      return std::snprintf(out, size, "(%s%s%s.%s.%s.%s.%s.%s.%s) %s", prefix, sep, p[0], p[1], p[2], p[3], p[4],
                           p[5], p[6], text);
    case 8:
      return std::snprintf(out, size, "(%s%s%s.%s.%s.%s.%s.%s.%s.%s) %s", prefix, sep, p[0], p[1], p[2], p[3], p[4],
                           p[5], p[6], p[7], text);
    default:
      return std::snprintf(out, size, "(%s%s%s.%s.%s.%s.%s.%s.%s.%s.%s) %s", prefix, sep, p[0], p[1], p[2], p[3],
                           p[4], p[5], p[6], p[7], p[8], text);
  }
}

// The observer and its argument change together; a call in progress keeps
// them until it returns, so an observer taken away is never called after.
std::mutex g_observerLock;
AssertionObserver g_observer = nullptr;
void* g_observerUser = nullptr;

void NotifyObserver(TEST_STATUS status, unsigned tag, const _USB_assertTypes* rows) {
  // Held during the callback, so an observer must not log an assertion or change the observer from
  // inside it: this mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> lock(g_observerLock);
  if (g_observer != nullptr) g_observer(g_observerUser, status, tag, rows);
}

}  // namespace

// Waits for a callback in progress, so once this returns the previous user pointer is no longer
// used from here. A null observer turns notification off.
void SetAssertionObserver(AssertionObserver observer, void* user) {
  std::lock_guard<std::mutex> lock(g_observerLock);
  g_observer = observer;
  g_observerUser = user;
}

// Compares addresses, not contents: a copy of a catalogue gives 0.
uint32_t AssertionRowCount(const _USB_assertTypes* rows) {
  if (rows == AssertionNumbers_A) return kUsb2AssertionRows;
  if (rows == USB3AssertionNumbers_A) return kUsb3AssertionRows;
  if (rows == USB4AssertionNumbers_A) return kUsb4AssertionRows;
  return 0;
}

std::string FormatAssertion(unsigned tag, const _USB_assertTypes* rows, const char* const* texts, bool colon) {
  const int length = FormatRow(nullptr, 0, tag, rows, texts, colon);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  // The extra byte is the string's own terminator, which snprintf overwrites with the same zero.
  FormatRow(text.data(), text.size() + 1, tag, rows, texts, colon);
  return text;
}

void LogAssert(KXLogger& logger, TEST_STATUS status, unsigned tag, const _USB_assertTypes* rows,
               const char* const* texts, bool colon) {
  TEST_STATUS kept = status & kKeptBits;
  // A status without a kept bit, even 0, is logged as a failure.
  if (kept == 0) kept = 0x80000000u;
  // Measured first, then written into the thread's buffer, so a text of any
  // length fits.
  const int length = FormatRow(nullptr, 0, tag, rows, texts, colon);
  // A formatting error skips only the log line; the observer is still told.
  if (length >= 0) {
    CSimpleBuffer& buffer = KXLogger::GetSimpleBuffer();
    char* text = buffer.Get(static_cast<size_t>(length) + 1);
    FormatRow(text, static_cast<size_t>(length) + 1, tag, rows, texts, colon);
    logger.DoWrite(kept, KXLogger::GetDefaultLogVerbosity(kept), nullptr, text);
  }
  NotifyObserver(kept, tag, rows);
  (void)CUIUpdate::DoUpdate(false, false);
}
