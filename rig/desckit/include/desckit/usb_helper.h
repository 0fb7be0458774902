// The USB layer of every test's helper object, the abstract root of the rig's
// test services, and the test context they are built from.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <benchcore/Helper.h>
#include <benchcore/TestStatus.h>
#include <corekit/safe_string.h>
#include <platform/export.h>

#include "desckit/assertions.h"
#include "desckit/usb_descriptors.h"

class CDevice;
class CUserInput;
class KXLogger;
namespace kx::platform::devio {
struct Overlapped;
}

// The rig's service object (implemented by the rig services' test services).
class KX_EXPORT CTestServices {
 public:
  CTestServices() = default;
  CTestServices(const CTestServices&) = default;
  CTestServices& operator=(const CTestServices&) = default;
  virtual ~CTestServices();

  // Cancels outstanding I/O; null cancels everything of the calling thread.
  virtual int CancelIo(kx::platform::devio::Overlapped* overlapped) = 0;
};

// The test context every test receives: made zero-filled by the suite start,
// freed by the suite close; tests and their helpers only read it.
struct tagKX_IOPTRS {
  CTestServices* pTestServices;  // null in a suite without USB hardware
  CDevice* pDevice;              // the device under test; null without one
  KXLogger* pLogger;
  CUserInput* pUserInput;
  uint16_t bcdUSB;  // the device's USB release number, 0 until read
};

class KX_EXPORT CUsbHelper : public KXHelper {
 public:
  static const char* const DESCRIPTION_SEPARATOR_C;     // " // "
  static const char* const DESCRIPTION_SEPARATOR_TEXT;  // " : "

  // Binds the context (may be null) and registers as the current helper.
  explicit CUsbHelper(tagKX_IOPTRS* context);
  CUsbHelper(const CUsbHelper& other);
  CUsbHelper& operator=(const CUsbHelper& other);
  ~CUsbHelper() override;

  void SetUserInput(CUserInput* input, KXLogger* logger) override;
  void SetLog(KXLogger* logger) override;
  TEST_STATUS ValidatePointers() override;
  void LogValidatePointerFail(TEST_STATUS status, const char* text) override;
  // Cancels the test services' I/O; does nothing without test services.
  void CancelTestSuite() override;
  virtual CTestServices* GetTestServices();

  // Rebinds to the context's current logger, operator input, test services and
  // device, and registers as the current helper.
  void Reinitialize();
  tagKX_IOPTRS* GetPIO() const { return m_pPointers; }
  CDevice* GetDevice() const;
  // Writes the device into the context (which must exist) and the cache.
  void SetDevice(CDevice* device);

  TEST_STATUS ValidatePointers(CTestServices*& services, CDevice*& device, KXLogger*& logger, CUserInput*& input);
  TEST_STATUS ValidatePointersDUTOptional();

  void LogAssert(USBKX_Assertion_Tags tag);
  void LogAssert(TEST_STATUS status, USBKX_Assertion_Tags tag);

  RETURN_CODE HandleInterfaceSubClassAndProtocolNames(_USB_INTERFACE_DESCRIPTOR* interface);

  // The descriptor is read only within its bLength; a descriptor too short
  // for its type gets a label that says so.
  static std::string GenerateDescriptorLabel(const _USB_COMMON_DESCRIPTOR& descriptor,
                                             _USB_INTERFACE_DESCRIPTOR* interface);
  static std::pair<bool, std::string> GenerateUVCDescriptorLabel(const _USB_COMMON_DESCRIPTOR& descriptor,
                                                                 unsigned char subClass);
  static std::pair<bool, std::string> GenerateUACDescriptorLabel(const _USB_COMMON_DESCRIPTOR& descriptor,
                                                                 unsigned char subClass, unsigned char protocol);
  static std::pair<bool, std::string> GenerateBOSCapabilityDescriptorLabel(const _USB_COMMON_DESCRIPTOR& descriptor);
  static const char* GetEpTypeString(const _USB_ENDPOINT_DESCRIPTOR& endpoint);
  static const char* GetEpDirString(const _USB_ENDPOINT_DESCRIPTOR& endpoint);

  bool PrintErrorDetail(RETURN_CODE code, TEST_STATUS status);
  void StallExpectedDiagnostic(RETURN_CODE code, TEST_STATUS status);
  // A dot on the GUI output, and every `every` calls a count line; an `every`
  // of 0 writes the dot only.
  static void OutputProgressMarker(unsigned count, unsigned every, const char* name, unsigned verbosity);

 protected:
  void DoLogAssert(TEST_STATUS status, unsigned tag, const _USB_assertTypes* rows, const char* const* texts,
                   bool colon);

 private:
  // The logger lines go to: the helper's, else the application's, else none.
  KXLogger* LineLogger() const;

  tagKX_IOPTRS* m_pPointers;
  CTestServices* m_pTestServices;
  CDevice* m_pDevice;
  // Mirrors the base's deferred-registration flag: set by the constructor,
  // cleared by Reinitialize.
  bool m_DeferredRegistration = true;
};

KX_EXPORT CSafeString MakeGUIDString(unsigned data1, unsigned short data2, unsigned short data3,
                                     const unsigned char* data4);

// The layout of a GUID.
struct KX_EXPORT SGuid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  SGuid() = default;
  SGuid(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t* data4);
  SGuid(const SGuid&) = default;
  SGuid& operator=(const SGuid&) = default;
  SGuid& operator=(SGuid&&) = default;
  bool operator==(const SGuid& other) const;
  CSafeString MakeString() const;
};
