// Debug capabilities: switches (section "Debug" of the ini arguments) that let
// a suite run without a device, or answer some descriptor requests from a
// fixed set (a SuperSpeed hub with its BOS set and strings). One process-wide
// object at most; the DebugCap functions are safe to call without it and then
// answer as if every switch were off.
#pragma once

#include <atomic>
#include <cstdint>

#include <platform/export.h>

#include "desckit/usb_descriptors.h"

class KX_EXPORT CUSBDebugCapabilities {
 public:
  // Creates the process-wide object and reads its switches, unless one exists.
  static void SetupUsbDebugCapabilities();
  // Deletes the process-wide object (if any).
  static void CleanupUsbDebugCapabilities();
  // Throws KXRunTimeException "Internal Error: NULL USBDebugCapabilities
  // object." when there is none.
  static CUSBDebugCapabilities* GetUsbDebugCapabilities();
  // The object without throwing (null when there is none).
  static CUSBDebugCapabilities* Current();

  // All flags false, then the switches are read.
  CUSBDebugCapabilities();
  CUSBDebugCapabilities& operator=(const CUSBDebugCapabilities& other) = default;

  bool NoUsbInteraction() const { return m_NoUsbInteraction; }
  bool AllDescriptorsHardCoded() const { return m_AllDescriptorsHardCoded; }
  bool DevDescHardCoded() const { return m_DevDescHardCoded; }
  bool BOSDescHardCoded() const { return m_BOSDescHardCoded; }
  bool ConfigDescHardCoded() const { return m_ConfigDescHardCoded; }
  bool StringDescHardCoded() const { return m_StringDescHardCoded; }
  bool HubDescHardCoded() const { return m_HubDescHardCoded; }

  bool NeedFakeDescriptor(unsigned char type) const;
  // The fixed descriptor of that type (and index), or null for a type or an
  // index it does not serve. The language ID is not used.
  const _USB_COMMON_DESCRIPTOR* GetFakeDesc(unsigned char type, unsigned char index,
                                            unsigned short languageId) const;

  static const _USB_DEVICE_DESCRIPTOR* GetDevDesc();
  static const _USB_DEVICE_QUALIFIER_DESCRIPTOR* GetDevQualDesc();
  // The whole BOS set (wTotalLength 127).
  static const _USB_BOS_DESCRIPTOR* GetBOSDesc();
  // bDescriptorLength 9; the rest of the record reads as zeros.
  static const _USB_HUB_DESCRIPTOR* GetUsb2HubDesc();
  static const _USB_30_HUB_DESCRIPTOR* GetUsb3HubDesc();
  // The configuration set (wTotalLength 25) of index 0, else null.
  static const _USB_CONFIGURATION_DESCRIPTOR* GetConfigDesc(unsigned char index, bool otherSpeed);
  // Index 0: the language IDs; 1 to 8: the strings; else null.
  static const _USB_STRING_DESCRIPTOR* GetStringDesc(unsigned char index, unsigned short languageId);
  static _USB_DEVICE_SPEED GetDeviceSpeed() { return UsbSuperSpeed; }

 private:
  friend class CUSBDebugCapabilitiesJanitor;
  ~CUSBDebugCapabilities() = default;
  void Initialize();
  static CUSBDebugCapabilities* Create();

  bool m_NoUsbInteraction = false;
  bool m_AllDescriptorsHardCoded = false;
  bool m_DevDescHardCoded = false;
  bool m_BOSDescHardCoded = false;
  bool m_ConfigDescHardCoded = false;
  bool m_StringDescHardCoded = false;
  bool m_HubDescHardCoded = false;

  static std::atomic<CUSBDebugCapabilities*> s_pInstance;
};

// A scope that makes sure the object exists: with create set it creates one
// when there is none, and at its end deletes the process-wide object, whoever
// created it.
class KX_EXPORT CUSBDebugCapabilitiesJanitor {
 public:
  explicit CUSBDebugCapabilitiesJanitor(bool create);
  ~CUSBDebugCapabilitiesJanitor();
  CUSBDebugCapabilitiesJanitor(const CUSBDebugCapabilitiesJanitor&) = delete;
  CUSBDebugCapabilitiesJanitor& operator=(const CUSBDebugCapabilitiesJanitor&) = delete;

 private:
  bool m_Create;
};

KX_EXPORT CUSBDebugCapabilities* GetUsbDebugCaps();

KX_EXPORT bool DebugCapNoUsb();
KX_EXPORT bool DebugCapRequiresUsb();
KX_EXPORT bool DebugCapAllDescHardCoded();
KX_EXPORT bool DebugCapDevDescHardCoded();
KX_EXPORT bool DebugCapBOSDescHardCoded();
KX_EXPORT bool DebugCapConfigDescHardCoded();
KX_EXPORT bool DebugCapStringDescHardCoded();
KX_EXPORT bool DebugCapHubDescHardCoded();
KX_EXPORT bool DebugCapNeedFakeDescriptor(unsigned char type);
KX_EXPORT const _USB_COMMON_DESCRIPTOR* DebugCapGetFakeDesc(unsigned char type, unsigned char index,
                                                            unsigned short languageId);
KX_EXPORT const _USB_CONFIGURATION_DESCRIPTOR* DebugCapGetFakeConfigDesc(unsigned char index, bool otherSpeed);
KX_EXPORT _USB_DEVICE_SPEED DebugCapGetDeviceSpeed();
