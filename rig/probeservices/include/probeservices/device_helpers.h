// The device test helpers every device test module calls: the string
// descriptor test in every language of the device, the language names, the
// bandwidth rule of alternate setting 0, the endpoint speed class, the halt
// and clear of an endpoint, the validation of the test context and the
// endpoint count of an interface.
#pragma once

#include <benchcore/TestStatus.h>
#include <desckit/usb_descriptors.h>
#include <platform/export.h>
#include <rigservices/device.h>

#include <cstdint>

class CPort;
class CUsbHelper;
class CXhciTestServices;
class KXLogger;
struct tagKX_IOPTRS;

// The speed class of an endpoint, by the speed it runs at and the release
// number of its device.
enum tagKX_EP_SPEED : int32_t {
  KX_EP_SPEED_LOW = 0,
  KX_EP_SPEED_FULL_USB1 = 1,
  KX_EP_SPEED_FULL_USB2 = 2,
  KX_EP_SPEED_HIGH = 3,
  KX_EP_SPEED_SUPER = 4,
  KX_EP_SPEED_SUPER_PLUS_GEN2X1 = 5,
  KX_EP_SPEED_SUPER_PLUS_GEN1X2 = 6,
  KX_EP_SPEED_SUPER_PLUS_GEN2X2 = 7,
  KX_EP_SPEED_UNKNOWN = 8,
};

// Reads the string at `index` in every language the device lists and checks
// each answer; 0 when all passed, else the code of the last failing language.
KX_EXTERN_C RETURN_CODE KXDevice_TestStringDescriptor(CUsbHelper* helper, unsigned char index, const char* name,
                                                      bool required);
// Writes the language's name (at most 27 characters and the terminator) into
// `output`; 0x40000000 after "UNKNOWN LANGUAGE ID" for an unknown language.
KX_EXPORT RETURN_CODE KXDevice_GetLanguageIDDescription(unsigned short languageId, char* output);
// Alternate setting 0 of every interface may hold no isochronous bandwidth and,
// at high speed and above, no interrupt endpoint of more than 64 bytes. On a
// violation `kind` gets 1 (isochronous) or 0 (interrupt) and the result 0x80000000.
KX_EXTERN_C RETURN_CODE KXDevice_CheckBandWidth(_USB_CONFIGURATION_DESCRIPTOR* set, _USB_DEVICE_SPEED speed,
                                                unsigned char* kind, KXLogger* logger);
KX_EXPORT tagKX_EP_SPEED KXDevice_DetermineEPSpeed(_USB_DEVICE_SPEED speed, unsigned short bcdUSB, bool otherSpeed);
// Halts the endpoint with SET_FEATURE and clears it again, checking the halt
// bit with GET_STATUS after each step.
KX_EXPORT RETURN_CODE KXDevice_HaltEndPointTest(CDevice* device, KXLogger* logger, unsigned char endpoint);
// 1 when the context holds test services of the xHCI kind, a device and a
// logger; 0x40000000 after an abort line for each one missing.
KX_EXTERN_C TEST_STATUS KXDevice_ValidatePointers(tagKX_IOPTRS* context, CXhciTestServices** services,
                                                  CDevice** device, KXLogger** logger);
// Counts the endpoint descriptors after `descriptor` up to the next interface
// descriptor and returns that one (with `remaining` counted from it), or null
// when the bytes run out. Never steps past `remaining` bytes.
KX_EXTERN_C const unsigned char* KXDevice_GetNumEndpointsAndReturnNextInterface(const unsigned char* descriptor,
                                                                                unsigned short* remaining,
                                                                                unsigned char* count);
KX_EXPORT RETURN_CODE KXDevice_USB20_Resume(CPort* port, tagTS_DEVICE_TYPE type);
