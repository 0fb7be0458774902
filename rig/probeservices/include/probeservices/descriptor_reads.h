// Single descriptor reads that choose between the bus and the stored debug
// descriptors, the USB release number and configuration count of a device, and
// the scope guard for the blocks the whole-set reads hand out.
#pragma once

#include <benchcore/TestStatus.h>
#include <desckit/usb_descriptors.h>
#include <platform/export.h>

#include <cstdint>

class CDevice;
class CTestServices;
class KXLogger;

// Each returns the request's result (the bytes delivered) or a failure code;
// none checks the bytes it returns. A null device is refused with 0x80008008
// unless the descriptor comes from the stored debug set.
KX_EXTERN_C RETURN_CODE KXCommon_GetDeviceDescriptor(_USB_DEVICE_DESCRIPTOR& descriptor, CDevice* device,
                                                     uint16_t length);
KX_EXTERN_C RETURN_CODE KXCommon_GetDeviceQualifierDescriptor(_USB_DEVICE_QUALIFIER_DESCRIPTOR& qualifier,
                                                              CDevice* device);
// `descriptor` must hold `length` bytes.
KX_EXTERN_C RETURN_CODE KXCommon_GetConfigDescriptor(_USB_CONFIGURATION_DESCRIPTOR& descriptor, uint16_t length,
                                                     uint8_t index, CDevice* device, bool otherSpeed);
KX_EXTERN_C RETURN_CODE KXCommon_GetStringDescriptor(_USB_STRING_DESCRIPTOR& descriptor, uint16_t length,
                                                     uint8_t index, uint16_t languageId, CDevice* device);
KX_EXTERN_C RETURN_CODE KXCommon_GetUsb2HubDescriptor(_USB_HUB_DESCRIPTOR& descriptor, CDevice* device);
KX_EXTERN_C RETURN_CODE KXCommon_GetUsb3HubDescriptor(_USB_30_HUB_DESCRIPTOR& descriptor, CDevice* device,
                                                      uint8_t index);

KX_EXTERN_C RETURN_CODE KXHelper_BCDUSBofDevice(CDevice* device, KXLogger* logger, uint16_t* bcdUSB);
// The services are not used.
KX_EXTERN_C RETURN_CODE KXHelper_GetNumberOfConfigurationDeviceSupports(CTestServices* services, CDevice* device,
                                                                        KXLogger* logger, uint8_t* count,
                                                                        bool otherSpeed);

// Watches the caller's pointer variable to a block of CMemWrapper: at the end
// of the scope the block is released and the variable nulled, unless Release
// handed it back first.
class KX_EXPORT CMallocMemCleanup {
 public:
  explicit CMallocMemCleanup(void** watched) : m_pWatched(watched) {}
  template <class T>
  explicit CMallocMemCleanup(T** watched) : m_pWatched(reinterpret_cast<void**>(watched)) {}
  CMallocMemCleanup(const CMallocMemCleanup&) = delete;
  CMallocMemCleanup& operator=(const CMallocMemCleanup& other);
  ~CMallocMemCleanup();

  // Hands the block back (the variable is nulled, the block is not released).
  void* Release();

 private:
  void** m_pWatched;
};
