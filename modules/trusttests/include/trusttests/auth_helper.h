// The per-test helper of the authentication tests and the shapes of their
// log lines: plain lines at a severity, bold headings, bold dark blue slot
// headings, and rows of the module's catalogue at status fail. Nothing is
// written without a logger; rows still count through the logger when there
// is one.
#pragma once

#include <probeservices/xhci_helper.h>

#include <platform/export.h>

#include <cstdint>

class KX_EXPORT CAuthXhciHelper : public CXhciHelper {
 public:
  explicit CAuthXhciHelper(tagKX_IOPTRS* context);
  CAuthXhciHelper(const CAuthXhciHelper& other) = default;
  CAuthXhciHelper& operator=(const CAuthXhciHelper& other) = default;
  ~CAuthXhciHelper() override;

  // A row of the authentication catalogue, failed.
  void LogAuthAssert(uint32_t row);
  [[gnu::format(printf, 3, 4)]] void Line(TEST_STATUS status, const char* format, ...);
  [[gnu::format(printf, 2, 3)]] void Info(const char* format, ...);
  [[gnu::format(printf, 2, 3)]] void Bold(const char* format, ...);
  [[gnu::format(printf, 2, 3)]] void BoldBlue(const char* format, ...);
};

// "aa bb cc": two lowercase hex digits a byte, single blanks between.
KX_EXPORT std::string HexBytes(const uint8_t* bytes, size_t count);
// Whether the slot mask names the slot.
inline bool SlotInMask(uint8_t mask, unsigned slot) { return (mask >> slot & 1u) != 0; }
// The slot mask as eight '1' or '0', bit 7 first.
KX_EXPORT std::string SlotMaskText(uint8_t mask);
// The text of a status of the test stack.
KX_EXPORT const char* StatusText(RETURN_CODE status);
