// The interface class of an interface descriptor, checked against the
// interface class-code list.
#include <probeservices/class_codes.h>
#include <probeservices/xhci_helper.h>

#include "probe_internal.h"

using namespace probe;

// Logs the class, subclass and protocol of an interface descriptor and returns a failure code when
// one of its checks fails. Class 0x00 and 0xFF are settled without the class-code list; other
// classes are looked up there, and a known one is passed on for its subclass and protocol names.
// The protocol messages at the end leave the result alone.
RETURN_CODE CXhciHelper::HandleInterfaceClassType(_USB_INTERFACE_DESCRIPTOR* interface) {
  if (interface == nullptr) return kNullPointer;
  KXLogger* logger = Log();
  const uint8_t cls = interface->bInterfaceClass;
  RETURN_CODE result = 0;
  if (cls == 0x00) {
    LogLine(logger, kInfo, "Interface descriptor bInterfaceClass 0x%02X reserved for future standardization.", cls);
  } else if (cls == 0xFF) {
    LogLine(logger, kInfo, "Interface descriptor bInterfaceClass 0x%02X is vendor-specific.", cls);
  } else {
    LogLine(logger, kInfo, "Interface descriptor bInterfaceClass reserved for assignment by the Orvane : 0x%02X.",
            cls);
    const CClassCodeLookupTable table(kInterfaceClassCodeFile);
    // Without the list there is no verdict on the class.
    if (table.IsLoaded()) {
      if (const char* name = table.CheckClassCode(cls)) {
        LogLine(logger, kInfo, "Interface class code indicates [%s] Interface.", name);
        // The result of the name check becomes this method's result.
        result = HandleInterfaceSubClassAndProtocolNames(interface);
      } else {
        LogAssert(TEST_STATUS_FAIL, static_cast<USBKX_Assertion_Tags>(15));
        result = kGeneralFailure;
      }
    }
  }
  // Class 0x00 allows only subclass 0. That class skipped the lookup, so no earlier failure is
  // overwritten here.
  if (cls == 0x00 && interface->bInterfaceSubClass != 0) {
    LogLine(logger, kError, "Invalid interface subclass. Interface class : 0x%02X, bInterfaceSubClass : 0x%02X.", cls,
            interface->bInterfaceSubClass);
    LogAssert(TEST_STATUS_FAIL, static_cast<USBKX_Assertion_Tags>(52));
    result = kGeneralFailure;
  } else {
    LogLine(logger, kInfo, "Interface descriptor bInterfaceSubClass : 0x%02X.", interface->bInterfaceSubClass);
  }
  const uint8_t protocol = interface->bInterfaceProtocol;
  if (protocol == 0x00) {
    LogLine(logger, kInfo, "Device does not use a class-specific protocol on this interface.");
  } else if (protocol == 0xFF) {
    LogLine(logger, kInfo, "Device uses a vendor-specific protocol 0x%02X for this interface.", protocol);
  } else {
    LogLine(logger, kInfo, "Interface descriptor bInterfaceProtocol assigned by the Orvane : 0x%02X.", protocol);
  }
  return result;
}
