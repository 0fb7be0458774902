// The shared steps of the personal healthcare device tests: the log, the
// configuration preparation, the walks and the re-enumeration at the end.
#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <desckit/assertions.h>
#include <probeservices/descriptor_walks.h>
#include <probeservices/device_helpers.h>
#include <probeservices/device_state.h>
#include <probeservices/port_helpers.h>
#include <probeservices/xhci_helper.h>

#include "healthtests/frame.h"

namespace phdc {

// A null logger turns the writing and assertion methods of this class below into no-ops, so a
// caller may build the log from a missing context and use it without a test of its own. The
// verbosity follows from the status, so callers choose only the status and the text.
void LoggerPhdcLog::Write(TEST_STATUS status, const char* text) {
  if (m_logger == nullptr) return;
  m_logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), nullptr, text);
}

void LoggerPhdcLog::AssertPhdc(uint32_t row) {
  if (m_logger == nullptr) return;
  // The row indexes the PHDC number and description tables, so a row equal to kPhdcAssertionRows
  // is already one past the end. Such a row is reported as an error and no assertion is logged.
  if (row >= kPhdcAssertionRows) {
    Error("Assertion tag %u is not a row of the PHDC assertion catalogue (%u rows).\n", row, kPhdcAssertionRows);
    return;
  }
  ::LogAssert(*m_logger, TEST_STATUS_FAIL, row, PHDCAssertionNumbers_A, PHDCAssertionDescriptionStrings, true);
}

void LoggerPhdcLog::AssertUsb2At(TEST_STATUS status, uint32_t row) {
  if (m_logger == nullptr) return;
  ::LogAssert(*m_logger, status, row, AssertionNumbers_A, AssertionDescriptionStrings, true);
}

void LoggerPhdcLog::AssertUsb3(TEST_STATUS status, uint32_t row) {
  if (m_logger == nullptr) return;
  ::LogAssert(*m_logger, status, row, USB3AssertionNumbers_A, USB3AssertionDescriptionStrings, true);
}

// Gives the context's logger, or null when the context is missing or its pointers do not validate.
// `device` is optional and is written only on success; after a null return it still holds whatever
// the caller put there.
KXLogger* ValidContextLogger(tagKX_IOPTRS* context, CDevice** device, bool strict) {
  if (context == nullptr) return nullptr;
  CXhciTestServices* services = nullptr;
  CDevice* found = nullptr;
  KXLogger* logger = nullptr;
  const TEST_STATUS status = KXDevice_ValidatePointers(context, &services, &found, &logger);
  // The lenient form refuses a status only when bit 31 or bit 30 is set: 0x40000000 is refused,
  // 0x20000000 is accepted. The strict form leaves the decision to StatusPasses.
  const bool usable = strict ? StatusPasses(status) : (status & 0xC0000000u) == 0;
  if (!usable) return nullptr;
  if (device != nullptr) *device = found;
  return logger;
}

}  // namespace phdc

using namespace phdc;

namespace {

// Steps from descriptor to descriptor of the current interface while more
// than 6 bytes remain; the first endpoint descriptor that `wanted` accepts,
// or null at an interface descriptor, the end, or a descriptor that runs
// past the block.
template <typename Wanted>
const uint8_t* NextEndpoint(const uint8_t* position, uint16_t* remaining, Wanted wanted) {
  if (position == nullptr || remaining == nullptr) return nullptr;
  uint8_t* at = Writable(position);
  // An endpoint descriptor is at least 7 bytes long, so with 6 or fewer left none can fit. The
  // count goes to each step by address and is then read as the bytes left from `at`, so pointer
  // and count must stay a pair, also for a caller that continues the walk.
  while (*remaining > 6) {
    at = KXHelper_FindNextDescriptor(at, remaining);
    if (at == nullptr || at[0] > *remaining) return nullptr;
    const uint8_t type = ByteAt(at, *remaining, 1);
    // The endpoints that follow the next interface descriptor belong to that interface or
    // alternate setting, so the search must not cross it.
    if (type == kInterfaceType) return nullptr;
    // The filter receives the endpoint address and the low two bits of the attributes, where 2 is
    // bulk and 3 is interrupt. The mask drops the other attribute bits: 0x0D becomes 1,
    // isochronous.
    if (type == kEndpointType && wanted(FieldAt(at, *remaining, 2), FieldAt(at, *remaining, 3) & 3)) return at;
  }
  return nullptr;
}

}  // namespace

void PhdcHelper_LogAssert(tagKX_IOPTRS* context, uint32_t row) {
  LoggerPhdcLog log(context != nullptr ? context->pLogger : nullptr);
  log.AssertPhdc(row);
}

// Turns the configuration index into the device's configuration value, then brings the device into
// the requested state with it. A failed step adds TEST_STATUS_FAIL to the validation status
// instead of replacing it, so bits already set there survive.
TEST_STATUS PhdcHelper_PrepareConfiguration(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  CXhciHelper helper(context);
  CXhciTestServices* services = nullptr;
  CDevice* device = nullptr;
  KXLogger* logger = nullptr;
  const TEST_STATUS status = KXDevice_ValidatePointers(context, &services, &device, &logger);
  if (!StatusPasses(status)) return status;
  LoggerPhdcLog log(logger);
  uint8_t value = 0;
  // The index is only a position in the device's list of configurations; the value is what selects
  // one, and the two may differ.
  if (!ResultOk(helper.GetConfigValueForConfigIndex(configurationIndex, &value))) {
    log.Error("Could not get configuration value for configuration index 0x%x\n", configurationIndex);
    log.AssertUsb2(0);
    return status | TEST_STATUS_FAIL;
  }
  if (!ResultOk(KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(deviceState), value))) {
    log.Error("Failure in initializing the device to state 0x%x\n", deviceState);
    log.AssertUsb2(1);
    return status | TEST_STATUS_FAIL;
  }
  return status;
}

const uint8_t* PhdcHelper_FindNextPhdcInterface(const uint8_t* position, uint16_t* remaining) {
  if (position == nullptr || remaining == nullptr) return nullptr;
  uint8_t* at = Writable(position);
  // A standard interface descriptor takes 9 bytes, so 8 or fewer cannot hold another.
  while (*remaining > 8) {
    at = KXHelper_FindDescriptorType(kInterfaceType, at, remaining);
    if (at == nullptr) return nullptr;
    // Offset 5 is the interface class. An interface of another class becomes the starting point of
    // the next search.
    if (FieldAt(at, *remaining, 5) == kPhdcClass) return at;
  }
  return nullptr;
}

const uint8_t* PhdcHelper_FindNextEndPoint(const uint8_t* position, int* transferType, uint16_t* remaining) {
  const uint8_t* found = NextEndpoint(position, remaining, [](uint8_t, uint8_t) { return true; });
  // The type is stored only for a found endpoint, so after a null return the caller's variable is
  // unchanged. A caller that does not need it may pass null.
  if (found != nullptr && transferType != nullptr) *transferType = FieldAt(found, *remaining, 3) & 3;
  return found;
}

const uint8_t* PhdcHelper_FindNextBulkEndPoint(const uint8_t* position, uint16_t* remaining) {
  return NextEndpoint(position, remaining, [](uint8_t, uint8_t type) { return type == 2; });
}

// Direction 1 asks for IN and 0 for OUT; another value matches no endpoint and the result is null.
// Address 0x81 has bit 7 set and matches only 1, while 0x02 matches only 0.
const uint8_t* PhdcHelper_FindNextBulkEndPointByDirection(const uint8_t* position, uint16_t* remaining,
                                                           uint8_t direction) {
  return NextEndpoint(position, remaining, [direction](uint8_t address, uint8_t type) {
    if (type != 2) return false;
    const bool in = (address & 0x80) != 0;
    return (direction == 1 && in) || (direction == 0 && !in);
  });
}

const uint8_t* PhdcHelper_FindNextInterruptInEndPoint(const uint8_t* position, uint16_t* remaining) {
  return NextEndpoint(position, remaining,
                      [](uint8_t address, uint8_t type) { return type == 3 && (address & 0x80) != 0; });
}

const uint8_t* PhdcHelper_FindNextInterruptEndPoint(const uint8_t* position, uint16_t* remaining) {
  return NextEndpoint(position, remaining, [](uint8_t, uint8_t type) { return type == 3; });
}

// Examines only the descriptor right after the interface and answers one of two questions about it
// through `out`. `remaining` is a copy, so the step taken here does not move the caller's walk.
RETURN_CODE PhdcCheckClassFunction(PhdcLog& log, const uint8_t* interface, uint16_t remaining, bool wantDataCode,
                                   uint8_t* out) {
  *out = 0;
  // Read before the step, because `remaining` describes the interface's position only until then.
  const uint8_t number = FieldAt(interface, remaining, 2);
  const uint8_t* next = KXHelper_FindNextDescriptor(Writable(interface), &remaining);
  if (next == nullptr || ByteAt(next, remaining, 1) != kClassFunctionType) {
    log.Error("No PHDC Class Function descriptor found for interface num 0x%x\n", number);
    log.AssertPhdc(13);
    return kFailed;
  }
  if (wantDataCode) {
    // Another data format is an answer, not a failure: the result is 0 and `out` stays 0. Callers
    // must therefore look at both.
    if (FieldAt(next, remaining, 2) != k11073Format) return 0;
    log.Info("PHDC Class Function descriptor found for interface 0x%x", number);
    *out = 1;
    return 0;
  }
  log.Info("PHDC Class Function descriptor found for interface 0x%x", number);
  *out = FieldAt(next, remaining, 3) & 1;
  return 0;
}

namespace {

// The shared body of the two public queries below. Bad arguments return before `out` is touched;
// from then on it is 0 until a positive answer, also when the context fails validation.
RETURN_CODE ClassFunctionThroughContext(tagKX_IOPTRS* context, const uint8_t* interface, uint16_t remaining,
                                        uint8_t* out, bool wantDataCode) {
  if (context == nullptr || interface == nullptr || out == nullptr || remaining == 0) return kInvalid;
  *out = 0;
  KXLogger* logger = ValidContextLogger(context);
  if (logger == nullptr) return kInvalid;
  LoggerPhdcLog log(logger);
  return PhdcCheckClassFunction(log, interface, remaining, wantDataCode, out);
}

}  // namespace

// Reports bit 0 of byte 3 of the class function descriptor, so a byte of 0x03 gives 1 and 0x02
// gives 0.
RETURN_CODE PhdcHelper_FindClassFunctionDescriptor(tagKX_IOPTRS* context, const uint8_t* interface,
                                                   uint16_t remaining, uint8_t* preambleCapable) {
  return ClassFunctionThroughContext(context, interface, remaining, preambleCapable, false);
}

RETURN_CODE PhdcHelper_Check11073DataFormat(tagKX_IOPTRS* context, const uint8_t* interface, uint16_t remaining,
                                            uint8_t* is11073) {
  return ClassFunctionThroughContext(context, interface, remaining, is11073, true);
}

// Re-enumerates the port and returns 0, kInvalid for an unusable context, or kFailed when no
// device is there afterwards. Each way out passes through a second UI update, which a new early
// return would have to keep.
RETURN_CODE PhdcHelper_ReEnumerate(tagKX_IOPTRS* context) {
  (void)CUIUpdate::DoUpdate(false, false);
  CXhciTestServices* services = nullptr;
  CDevice* device = nullptr;
  KXLogger* logger = nullptr;
  // The null test comes first so that validation never sees a missing context.
  if (context == nullptr || !StatusPasses(KXDevice_ValidatePointers(context, &services, &device, &logger))) {
    (void)CUIUpdate::DoUpdate(false, false);
    return kInvalid;
  }
  LoggerPhdcLog log(logger);
  log.Info("Re-enumerating PHDC device\n");
  KXHelper_ReEnumeratePort(context, services, device, logger, 1);
  RETURN_CODE result = 0;
  // The outcome is judged by the device pointer after the call; a null one is logged as
  // information, and only the return code carries the failure.
  if (device == nullptr) {
    log.Info("PHDC Device failed to re-enumerate on port!\n");
    result = kFailed;
  }
  (void)CUIUpdate::DoUpdate(false, false);
  return result;
}
