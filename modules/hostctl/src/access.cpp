/*
 * Carries the tests' register, configuration space, buffer and interrupt accesses to the test
 * driver, and shows and closes the operator's dialogs. The access functions take the interface
 * from the current suite's services and, except when freeing a buffer, turn a failed call into a
 * thrown test failure, so callers check no status. Plain 32-bit register and configuration
 * accesses work on whatever stack the interface serves; 64-bit registers, buffers and interrupts
 * need the xHCI one. A suite must be published first, except for GetXhciTSInterface, which is
 * handed its helper. A per-thread count of dialog closes links CloseUserDialogs to the
 * DialogCloser guard.
 */
#include "hostctl/access.h"

#include <exception>

#include "hostctl/exception.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <rigservices/test_services.h>
#include <rigservices/xhci_ts_interface.h>

#include <vector>

namespace {

// Negative once cast, so Failed() is true for it too: a wait must compare with this code before it
// tests for failure.
constexpr RETURN_CODE kWaitTimedOut = static_cast<RETURN_CODE>(0x80005001u);
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kXhciStack = 5;

[[noreturn]] void Fail(const char* message) {
  LogSuiteText(kLevelError, message);
  ThrowTestFailure();
}

bool Failed(RETURN_CODE code) { return code < 0; }

// The services' current interface, or null (the services throw without one).
CTSInterface* InterfaceOf(CXhciTestServices* services) {
  if (services == nullptr) return nullptr;
  try {
    return services->GetTSInterface();
  } catch (const KXException&) {
    return nullptr;
  }
}

// The interface of the current suite's services, whatever stack it serves.
CTSInterface* AnyInterface() {
  CXHCITestSuite* suite = CurrentSuite();
  return InterfaceOf(suite ? suite->XhciServices() : nullptr);
}

// Needs no null check by its callers: without a suite or a fitting interface GetXhciTSInterface
// throws.
CXHCITSInterface& XhciInterface() {
  CXHCITSInterface* iface = GetXhciTSInterface(CurrentSuite());
  return *iface;
}

bool ValidConfigSize(uint32_t size) { return size >= 1 && size <= 4; }

// The range [offset, offset + length) of an allocated buffer, offset inside it.
void RequireRange(const DRIVER_BUFFER& buffer, uint32_t offset, uint32_t length, const void* bytes) {
  // The offset is checked first so that the subtraction cannot wrap, and offset + length, which
  // could, is never formed. With a 0x100-byte buffer and offset 0xF0, a length of 0x10 passes and
  // 0x20 fails. An offset equal to the buffer's length is refused even for a length of 0.
  ThrowUnless(buffer.handle != nullptr && bytes != nullptr && offset < buffer.length &&
              length <= buffer.length - offset);
}

}  // namespace

CXHCITSInterface* GetXhciTSInterface(CUsbHelper* helper) {
  CTestServices* generic = helper ? helper->GetTestServices() : nullptr;
  // A null helper, services of another class and services without an interface all end as null
  // here and share the one error below.
  CTSInterface* iface = InterfaceOf(dynamic_cast<CXhciTestServices*>(generic));
  if (iface == nullptr || static_cast<uint32_t>(iface->StackName()) != kXhciStack) {
    // Suite start asks before its suite is published: its own logger then.
    LogText(helper ? helper : CurrentSuite(), kLevelError, "TS_STACK must be TS_KORRIN_XHCI_TEST.\n");
    ThrowTestFailure();
  }
  auto* xhci = dynamic_cast<CXHCITSInterface*>(iface);
  ThrowUnless(xhci != nullptr);
  return xhci;
}

uint32_t CXHCITestSuite::ReadRegister32(uint32_t space, uint32_t offset) {
  CTSInterface* iface = AnyInterface();
  uint32_t value = 0;
  if (iface == nullptr || Failed(iface->ReadRegister({space, offset}, value)))
    Fail("CXHCITestSuite::ReadRegister32 failed.\n");
  return value;
}

void CXHCITestSuite::WriteRegister32(uint32_t space, uint32_t offset, uint32_t value) {
  CTSInterface* iface = AnyInterface();
  if (iface == nullptr || Failed(iface->WriteRegister({space, offset}, value)))
    Fail("CXHCITestSuite::WriteRegister32 failed.\n");
}

uint64_t CXHCITestSuite::ReadRegister64(uint32_t space, uint32_t offset) {
  uint64_t value = 0;
  if (Failed(XhciInterface().ReadRegister64({space, offset}, value))) Fail("CXHCITestSuite::ReadRegister64 failed.\n");
  return value;
}

void CXHCITestSuite::WriteRegister64(uint32_t space, uint32_t offset, uint64_t value) {
  if (Failed(XhciInterface().WriteRegister64({space, offset}, value)))
    Fail("CXHCITestSuite::WriteRegister64 failed.\n");
}

uint32_t CXHCITestSuite::ReadConfigSpace(uint32_t offset, uint32_t size) {
  CTSInterface* iface = AnyInterface();
  // Zeroed so that bytes beyond a short read come back as 0: a 2-byte read of 0x34, 0x12 gives
  // 0x1234.
  uint8_t bytes[4] = {};
  if (iface == nullptr || !ValidConfigSize(size) || Failed(iface->ReadConfigSpace(offset, size, bytes)))
    Fail("CXHCITestSuite::ReadConfigSpace failed.\n");
  return bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

void CXHCITestSuite::WriteConfigSpace(uint32_t offset, uint32_t size, uint32_t value) {
  CTSInterface* iface = AnyInterface();
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 24)};
  if (iface == nullptr || !ValidConfigSize(size) || Failed(iface->WriteConfigSpace(offset, size, bytes)))
    Fail("CXHCITestSuite::WriteConfigSpace failed.\n");
}

uint64_t CXHCITestSuite::AllocateBuffer(DRIVER_BUFFER& buffer, uint32_t length, uint32_t alignment) {
  // A record that still holds a handle is refused, since overwriting it would lose the handle
  // FreeBuffer needs.
  ThrowUnless(buffer.handle == nullptr && length != 0 && alignment != 0);
  void* handle = nullptr;
  void* address = nullptr;
  uint64_t physical = 0;
  if (Failed(XhciInterface().AllocateBuffer(length, alignment, handle, address, physical)))
    Fail("CXHCITestSuite::AllocateBuffer failed.\n");
  // Filled in only after success, so a failed allocation leaves the handle null and a later
  // FreeBuffer does nothing.
  buffer = DRIVER_BUFFER{handle, address, physical, length, alignment};
  return physical;
}

void CXHCITestSuite::ReadBuffer(const DRIVER_BUFFER& buffer, uint32_t offset, uint32_t length, void* destination) {
  RequireRange(buffer, offset, length, destination);
  // Comes after the range check, so an empty read still fails on an unallocated buffer or a null
  // destination, but does not reach the driver.
  if (length == 0) return;
  if (Failed(XhciInterface().ReadBuffer(buffer.handle, offset, length, destination)))
    Fail("CXHCITestSuite::ReadBuffer failed.\n");
}

void CXHCITestSuite::WriteBuffer(const DRIVER_BUFFER& buffer, uint32_t offset, uint32_t length, const void* source) {
  RequireRange(buffer, offset, length, source);
  if (length == 0) return;
  if (Failed(XhciInterface().WriteBuffer(buffer.handle, offset, length, source))) {
    LogWriteBufferFailed();
    ThrowTestFailure();
  }
}

void CXHCITestSuite::ZeroBuffer(const DRIVER_BUFFER& buffer, uint32_t length) {
  // Checked before the vector is built, so an oversized length fails without first allocating that
  // much host memory.
  ThrowUnless(length <= buffer.length);
  const std::vector<uint8_t> zeros(length, 0);
  WriteBuffer(buffer, 0, length, zeros.data());
}

uint64_t GetBufferPhysicalAddress(const DRIVER_BUFFER& buffer) {
  ThrowUnless(buffer.handle != nullptr);
  return buffer.physicalAddress;
}

void CXHCITestSuite::FreeBuffer(DRIVER_BUFFER& buffer) noexcept {
  if (buffer.handle == nullptr) return;
  try {
    if (Failed(XhciInterface().FreeBuffer(buffer.handle))) {
      LogSuiteText(kLevelError, "CXHCITestSuite::FreeBuffer failed.\n");
      return;
    }
    // Clearing the record makes a second call return at the null check; after a refused free the
    // handle stays in it.
    buffer = DRIVER_BUFFER{};
  } catch (const CXHCITestException&) {
    // Without the interface the record stays as it was: nothing was freed.
  }
}

uint16_t CXHCITestSuite::WaitForInterrupt(uint32_t timeoutMs) {
  uint32_t value = 0;
  const RETURN_CODE result = XhciInterface().WaitForInterrupt(timeoutMs, value);
  if (result == kWaitTimedOut) return kNoInterrupt;
  if (Failed(result)) Fail("CXHCITestSuite::WaitForInterrupt failed.\n");
  return static_cast<uint16_t>(value);
}

bool CXHCITestSuite::IsMessageSignaled() {
  uint32_t value = 0;
  bool flag = false, messageSignalled = false;
  if (Failed(XhciInterface().GetControllerInfo(value, flag, messageSignalled)))
    Fail("CXHCITestSuite::IsMessageSignaled failed.\n");
  return messageSignalled;
}

// The full timeout starts again after each interrupt, so this returns only once timeoutMs passes
// without one: three pending interrupts take four waits. The timeout code is therefore the normal
// result, and other failures throw.
RETURN_CODE FlushInterrupts(uint32_t timeoutMs) {
  CXHCITSInterface& iface = XhciInterface();
  for (;;) {
    uint32_t value = 0;
    const RETURN_CODE result = iface.WaitForInterrupt(timeoutMs, value);
    if (result == kWaitTimedOut) return kWaitTimedOut;
    if (Failed(result)) Fail("CXHCITestSuite::WaitForInterrupt failed.\n");
    LogSuiteFormatted(kLevelInfo, "Flush interrupter #%d\n", static_cast<int>(value));
  }
}

uint32_t ExtractBits(uint32_t value, uint32_t shift, uint32_t width) {
  // Shifting by 32 or more is undefined, hence the reduction; a width of 32 becomes 0 and yields
  // 0. For example, value 0x8401 with shift 10 and width 6 gives 0x21, or 33.
  shift %= 32;
  width %= 32;
  const uint32_t mask = (1u << width) - 1u;
  return (value >> shift) & mask;
}

namespace {

CUserInput* SuiteInput() {
  CXHCITestSuite* suite = CurrentSuite();
  return suite ? suite->UserInput() : nullptr;
}

}  // namespace

void ShowUserMessage(const char* text) {
  CUserInput* input = SuiteInput();
  // Without operator input a failing code stands in for the result, so a message nobody could see
  // ends the test like a failed dialog.
  const RETURN_CODE result = input ? input->DisplayInfoToUser(text, kInfinite, true, nullptr, "OK", nullptr)
                                   : static_cast<RETURN_CODE>(0x80000000u);
  if (Failed(result)) {
    LogDisplayInfoFailed(result);
    ThrowTestFailure();
  }
}

void ShowUserMessageWithAbort(const char* text, uint32_t timeoutMs, CTUGuiEvent* event) {
  CUserInput* input = SuiteInput();
  const RETURN_CODE result = input ? input->DisplayInfoToUser(text, timeoutMs, true, event, "Abort", nullptr)
                                   : static_cast<RETURN_CODE>(0x80000000u);
  if (Failed(result)) {
    LogDisplayInfoFailedStatus(result);
    ThrowTestFailure();
  }
}

namespace {
thread_local uint64_t dialogCloses = 0;
}  // namespace

RETURN_CODE CloseUserDialogs() {
  // Counted before the attempt, even when there is no input, so a DialogCloser already alive on
  // this thread does not close again.
  ++dialogCloses;
  CUserInput* input = SuiteInput();
  return input ? input->TerminateDialog() : 0;
}

DialogCloser::DialogCloser() : pending_(std::uncaught_exceptions()), closes_(dialogCloses) {}

DialogCloser::~DialogCloser() {
  // Acts only when an exception is leaving the scope, which shows as more uncaught exceptions than
  // at construction. A guard built during unwinding starts at 1 and does nothing on a normal exit,
  // as the count is still 1. A changed close count means the dialogs were already dealt with.
  if (std::uncaught_exceptions() <= pending_ || dialogCloses != closes_) return;
  try {
    CloseUserDialogs();
  } catch (...) {
    // Nothing may leave a destructor; the dialog is gone with the suite then.
  }
}
