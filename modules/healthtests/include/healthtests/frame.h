// What every personal healthcare device test shares: the status words, the
// log the checks report through (lines and rows of the PHDC and USB 2
// catalogues), the walks over a configuration block, and the steps around a
// test (the configuration prepared, the device re-enumerated at the end).
#pragma once

#include <cstdint>
#include <span>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "healthtests/catalogue.h"

class CDevice;
class KXLogger;
struct tagKX_IOPTRS;

namespace phdc {

inline constexpr uint8_t kInterfaceType = 0x04;
inline constexpr uint8_t kEndpointType = 0x05;
inline constexpr uint8_t kClassFunctionType = 0x20;
inline constexpr uint8_t kQosType = 0x21;
inline constexpr uint8_t kMetaDataType = 0x22;
inline constexpr uint8_t kFunctionExtensionType = 0x30;
inline constexpr uint8_t kPhdcClass = 0x0F;
inline constexpr uint8_t kVendorFormat = 0x01;
inline constexpr uint8_t k11073Format = 0x02;

inline constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr RETURN_CODE kInvalid = static_cast<RETURN_CODE>(0x90000000u);
inline constexpr RETURN_CODE kStalled = static_cast<RETURN_CODE>(0x80004008u);
inline constexpr RETURN_CODE kTimedOut = static_cast<RETURN_CODE>(0x80004000u);

// A status passes when it is a warning alone, or has the info or success bit
// and neither the fail nor the abort bit.
constexpr bool StatusPasses(TEST_STATUS s) {
  return s == TEST_STATUS_WARNING || ((s & 0x04000001u) != 0 && (s & 0xC0000000u) == 0);
}
constexpr bool StatusPassesWithoutWarning(TEST_STATUS s) {
  return (s & 0x04000001u) != 0 && (s & 0xC8000000u) == 0;
}
constexpr bool StatusFailedOrAborted(TEST_STATUS s) { return s > 0x3FFFFFFFu; }
// A result is ok when it is not negative or carries the warning bit.
constexpr bool ResultOk(RETURN_CODE rc) { return rc >= 0 || (static_cast<uint32_t>(rc) & 0x40000000u) != 0; }

// The walks of the probe services take writable positions; they never write.
inline uint8_t* Writable(const uint8_t* position) { return const_cast<uint8_t*>(position); }

// The byte at `offset` of a descriptor with `remaining` bytes of the block
// from its start; 0 past the block's end, so no read leaves the block.
inline uint8_t ByteAt(const uint8_t* descriptor, uint16_t remaining, uint32_t offset) {
  return descriptor != nullptr && offset < remaining ? descriptor[offset] : 0;
}
// A field of a descriptor: a byte past its bLength (or past the block)
// belongs to no field of it and reads as 0. bLength and bDescriptorType
// themselves are read within the block.
inline uint8_t FieldAt(const uint8_t* descriptor, uint16_t remaining, uint32_t offset) {
  if (offset < 2) return ByteAt(descriptor, remaining, offset);
  return offset < ByteAt(descriptor, remaining, 0) ? ByteAt(descriptor, remaining, offset) : 0;
}
inline uint16_t WordAt(const uint8_t* descriptor, uint16_t remaining, uint32_t offset) {
  return static_cast<uint16_t>(FieldAt(descriptor, remaining, offset) |
                               (FieldAt(descriptor, remaining, offset + 1) << 8));
}

// Where the tests report: lines at a status, rows of the PHDC catalogue
// (always as failures) and rows of the USB 2 catalogue at a status.
class KX_EXPORT PhdcLog : public checkkit::CheckLog {
 public:
  virtual void AssertPhdc(uint32_t row) = 0;
  virtual void AssertUsb2At(TEST_STATUS status, uint32_t row) = 0;
  void AssertUsb2(uint32_t row) override { AssertUsb2At(TEST_STATUS_FAIL, row); }
};

// Into a test's logger; without one nothing is written and the checks go on.
class KX_EXPORT LoggerPhdcLog : public PhdcLog {
 public:
  explicit LoggerPhdcLog(KXLogger* logger) : m_logger(logger) {}
  void AssertPhdc(uint32_t row) override;
  void AssertUsb2At(TEST_STATUS status, uint32_t row) override;
  void AssertUsb3(TEST_STATUS status, uint32_t row) override;
  using checkkit::CheckLog::AssertUsb3;

 protected:
  void Write(TEST_STATUS status, const char* text) override;

 private:
  KXLogger* m_logger;
};

// The logger of a context that validates (its device through `device` when
// given); null for a null context or one that does not validate. A context
// whose validation is only not failed or aborted passes when `strict` is false.
KX_EXPORT KXLogger* ValidContextLogger(tagKX_IOPTRS* context, CDevice** device = nullptr, bool strict = true);

// The status a test keeps: a failed check ORs the fail bit into it.
class RunningStatus {
 public:
  explicit RunningStatus(TEST_STATUS start = TEST_STATUS_SUCCESS) : m_value(start) {}
  void Fail() { m_value |= TEST_STATUS_FAIL; }
  void Set(TEST_STATUS value) { m_value = value; }
  TEST_STATUS Value() const { return m_value; }
  bool Passes() const { return StatusPasses(m_value); }

 private:
  TEST_STATUS m_value;
};

}  // namespace phdc

// ---- the shared functions, under the names the tests call them by ----

// A catalogue row as a failed assertion through the context's logger, read as
// "(PHDC: 6.1) ..."; a row outside the catalogue is logged as such.
KX_EXPORT void PhdcHelper_LogAssert(tagKX_IOPTRS* context, uint32_t row);
// The configuration of an index looked up and the device brought into the
// state with it; the validation status, failed (with its rows) otherwise.
KX_EXPORT TEST_STATUS PhdcHelper_PrepareConfiguration(tagKX_IOPTRS* context, uint8_t deviceState,
                                                      uint8_t configurationIndex);

// Walks over a configuration block; each lowers `remaining` (the bytes from
// the position to the block's end) as it steps, so a walk goes on from what
// it returned with the same counter. Null at the end of what they look for.
// The next interface descriptor of class 0Fh.
KX_EXPORT const uint8_t* PhdcHelper_FindNextPhdcInterface(const uint8_t* position, uint16_t* remaining);
// The next endpoint descriptor of the current interface (bits 0-1 of its
// bmAttributes through `transferType`); null at the next interface descriptor.
KX_EXPORT const uint8_t* PhdcHelper_FindNextEndPoint(const uint8_t* position, int* transferType,
                                                     uint16_t* remaining);
KX_EXPORT const uint8_t* PhdcHelper_FindNextBulkEndPoint(const uint8_t* position, uint16_t* remaining);
// Direction 1 IN, 0 OUT; any other direction finds nothing.
KX_EXPORT const uint8_t* PhdcHelper_FindNextBulkEndPointByDirection(const uint8_t* position, uint16_t* remaining,
                                                                     uint8_t direction);
KX_EXPORT const uint8_t* PhdcHelper_FindNextInterruptInEndPoint(const uint8_t* position, uint16_t* remaining);
KX_EXPORT const uint8_t* PhdcHelper_FindNextInterruptEndPoint(const uint8_t* position, uint16_t* remaining);

// Whether the descriptor after an interface descriptor is the class function
// descriptor: its bmCapability bit 0 (preamble feature implemented), or
// whether its data code is 11073; 0x80000000 with row 13 when it is not there.
KX_EXPORT RETURN_CODE PhdcHelper_FindClassFunctionDescriptor(tagKX_IOPTRS* context, const uint8_t* interface,
                                                             uint16_t remaining, uint8_t* preambleCapable);
KX_EXPORT RETURN_CODE PhdcHelper_Check11073DataFormat(tagKX_IOPTRS* context, const uint8_t* interface,
                                                      uint16_t remaining, uint8_t* is11073);
// The same over a log, for the checks.
KX_EXPORT RETURN_CODE PhdcCheckClassFunction(phdc::PhdcLog& log, const uint8_t* interface, uint16_t remaining,
                                             bool wantDataCode, uint8_t* out);

// Re-enumerates the device under test at its port (the operator is asked to
// power-cycle it when the port alone does not bring it back); 0x80000000
// when it did not come back.
KX_EXPORT RETURN_CODE PhdcHelper_ReEnumerate(tagKX_IOPTRS* context);
