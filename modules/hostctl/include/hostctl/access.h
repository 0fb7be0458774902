// Everything the module does to the controller under test: registers by
// space, PCI configuration space, driver-allocated memory with physical
// addresses, interrupt waits and operator messages. Each operation finds the
// interface afresh through the current suite (nothing is cached across a
// suite close), checks the result and on failure logs a fixed message at
// error and throws CXHCITestException(0x80000000), so callers never test
// return codes.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CTUGuiEvent;
class CUsbHelper;
class CXHCITSInterface;

// Register spaces of the selector.
enum XhciRegisterSpace : uint32_t {
  kCapabilitySpace = 0,
  kOperationalSpace = 1,
  kRuntimeSpace = 2,
  kDoorbellSpace = 3,
};

// A driver-allocated buffer; all zero while not allocated. Its owner frees it
// with CXHCITestSuite::FreeBuffer.
struct DRIVER_BUFFER {
  void* handle = nullptr;
  void* address = nullptr;
  uint64_t physicalAddress = 0;
  uint32_t length = 0;
  uint32_t alignment = 0;
};

// The helper's test services' interface, which must serve the xHCI test stack.
KX_EXPORT CXHCITSInterface* GetXhciTSInterface(CUsbHelper* helper);

// The record's physical address; fail without a message when not allocated.
KX_EXPORT uint64_t GetBufferPhysicalAddress(const DRIVER_BUFFER& buffer);

// Waits for interrupts one after the other, logging "Flush interrupter #%d\n"
// for each, until a wait times out; returns 0x80005001 then.
KX_EXPORT RETURN_CODE FlushInterrupts(uint32_t timeoutMs);

// The field of `width` bits from bit `shift` (both taken modulo 32).
KX_EXPORT uint32_t ExtractBits(uint32_t value, uint32_t shift, uint32_t width);

// Operator messages on the suite's operator input.
KX_EXPORT void ShowUserMessage(const char* text);
KX_EXPORT void ShowUserMessageWithAbort(const char* text, uint32_t timeoutMs, CTUGuiEvent* event);
KX_EXPORT RETURN_CODE CloseUserDialogs();
// Closes the operator dialogs when its scope is left by an exception.
// Declared after the event of a prompt with Abort, it ends the prompt before
// the event dies when the wait throws while the prompt is up and has not
// closed it itself.
struct KX_EXPORT DialogCloser {
  DialogCloser();
  DialogCloser(const DialogCloser&) = delete;
  DialogCloser& operator=(const DialogCloser&) = delete;
  ~DialogCloser();

 private:
  int pending_;        // exceptions in flight when the scope began
  uint64_t closes_;    // dialogs closed on this thread by then
};

// What WaitForInterrupt gives when the wait timed out.
inline constexpr uint16_t kNoInterrupt = 0xFFFF;
