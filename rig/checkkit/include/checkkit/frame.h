// The frame the tests of every USB test module share: the test status word,
// the request results a test must tell apart, and the names the tests print.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

namespace checkkit {

// "Low Speed" .. "SuperSpeedPlus Gen2x2"; "unknown speed" beyond.
KX_EXPORT const char* SpeedName(uint32_t speed);

// "" for one, "s" for any other count.
inline const char* PluralSuffix(uint64_t count) { return count == 1 ? "" : "s"; }

// Whether a status returned by a pointer check or a sub-step lets the caller
// go on: a warning alone, or success/info without fail and abort.
inline bool StatusUsable(TEST_STATUS status) { return TestStatusPassed(status); }

// A negative RETURN_CODE fails unless it carries the warning bit.
inline bool RequestFailed(RETURN_CODE rc) { return rc < 0 && (rc & KX_RC_WARNING_BIT) == 0; }

// A success shorter than what the caller needs becomes this code.
inline constexpr RETURN_CODE kTransferInsufficientData = static_cast<RETURN_CODE>(0x8000400Bu);
inline constexpr RETURN_CODE kStallError = static_cast<RETURN_CODE>(0x80004008u);

// The result of a read that must deliver `needed` bytes: a plain success with
// fewer bytes (the low 24 bits) becomes kTransferInsufficientData.
inline RETURN_CODE RequireBytes(RETURN_CODE rc, uint32_t needed) {
  if (rc >= 0 && (rc & KX_RC_WARNING_BIT) == 0 && static_cast<uint32_t>(rc & 0x00FFFFFF) < needed) {
    return kTransferInsufficientData;
  }
  return rc;
}

// The status word a test keeps: starts at 1 (passed); a failed check sets
// bit 31, a step that cannot be carried out bit 30, a warning bit 27.
class TestStatusWord {
 public:
  void Fail() { m_word |= TEST_STATUS_FAIL; }
  void Abort() { m_word |= TEST_STATUS_ABORT; }
  void Warn() { m_word |= TEST_STATUS_WARNING; }
  void FailIf(bool failed) {
    if (failed) Fail();
  }
  void Set(TEST_STATUS word) { m_word = word; }
  TEST_STATUS Value() const { return m_word; }
  bool Failed() const { return (m_word & TEST_STATUS_FAIL) != 0; }
  bool Aborted() const { return (m_word & TEST_STATUS_ABORT) != 0; }

 private:
  TEST_STATUS m_word = TEST_STATUS_SUCCESS;
};

}  // namespace checkkit
