// One device on the bus under test as the rig models it: the identity the
// enumeration found, its endpoint-0 handle in the test stack, its kind flags,
// and every chapter-9 request (and the few class requests) tests send to it.
//
// Every control request of every device goes through DoDeviceRequest under
// one process-wide, non-recursive lock; nothing called under that lock sends
// another device request, and the lock is never held while a device model or
// a test is called back.
//
// A device owns its EP0 handle and its slot and is referred to by its
// topology node, so it is not copyable: a copy would release both twice.
#pragma once

#include <rigservices/ts_types.h>

#include <desckit/usb_descriptors.h>
#include <platform/export.h>

#include <cstdint>
#include <mutex>
#include <string>

// Kind of a device, hub or topology root.
enum tagTS_DEVICE_TYPE : int32_t {
  TS_HS_HUB = 2,
  TS_FS_HUB = 3,
  TS_HS_DEVICE = 4,
  TS_FS_DEVICE = 5,
  TS_LS_DEVICE = 6,
  TS_SS_DEVICE = 13,
  TS_ROOT_NODE = 14,
  TS_SS_HUB = 15,
  TS_SSP_DEVICE = 18,
  TS_SSP_HUB = 19,
  TS_OTHER_SPEED_DEVICE = 22,
  TS_GEN1X2_DEVICE = 23,
  TS_GEN2X2_DEVICE = 24,
  TS_GEN1X2_HUB = 25,
  TS_GEN2X2_HUB = 26,
};

enum tagTS_RECIPIENT : uint8_t {
  TS_RECIPIENT_DEVICE = 0,
  TS_RECIPIENT_INTERFACE = 1,
  TS_RECIPIENT_ENDPOINT = 2,
  TS_RECIPIENT_OTHER = 3,
};

enum tagTS_GENERAL_REQUEST : uint8_t {
  TS_REQUEST_STANDARD = 0x00,
  TS_REQUEST_CLASS = 0x20,
  TS_REQUEST_VENDOR = 0x40,
};

// wValue of GET_STATUS: 0 standard status, 1 PTM status, 2 extended port status.
enum tagTS_USB_STATUS_TYPE : uint8_t {
  TS_STATUS_STANDARD = 0,
  TS_STATUS_PTM = 1,
  TS_STATUS_EXTENDED_PORT = 2,
};

// Standard feature selectors (USB 3.2 Table 9-7).
enum tagTS_FEATURE_SELECTOR : uint8_t {
  TS_FEATURE_ENDPOINT_HALT = 0,
  TS_FEATURE_FUNCTION_SUSPEND = 0,
  TS_FEATURE_DEVICE_REMOTE_WAKEUP = 1,
  TS_FEATURE_TEST_MODE = 2,
  TS_FEATURE_B_HNP_ENABLE = 3,
  TS_FEATURE_A_HNP_SUPPORT = 4,
  TS_FEATURE_A_ALT_HNP_SUPPORT = 5,
  TS_FEATURE_U1_ENABLE = 48,
  TS_FEATURE_U2_ENABLE = 49,
  TS_FEATURE_LTM_ENABLE = 50,
  TS_FEATURE_BATTERY_WAKE_MASK = 40,
  TS_FEATURE_CHARGING_POLICY = 54,
};

#pragma pack(push, 1)
struct _USB_DEFAULT_PIPE_SETUP_PACKET {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
};
static_assert(sizeof(_USB_DEFAULT_PIPE_SETUP_PACKET) == 8);

// The SET_SEL data stage (USB 3.2 9.4.12).
struct tagSET_SEL_INPUT_BUFFER {
  uint8_t u1Sel;
  uint8_t u1Pel;
  uint16_t u2Sel;
  uint16_t u2Pel;
};
static_assert(sizeof(tagSET_SEL_INPUT_BUFFER) == 6);

// GET_BATTERY_STATUS answer of a power-delivery device.
struct _FW_USB_PD_BATTERY_STATUS_STRUCTURE {
  uint8_t bytes[8];
};
#pragma pack(pop)

// A 16-bit value given as its two bytes.
struct _WSTRUCT {
  uint8_t low = 0;
  uint8_t high = 0;
  uint16_t Value() const { return static_cast<uint16_t>(high << 8 | low); }
};

// Capability flags the enumeration found, each 1 when present.
struct CDeviceCaps {
  uint8_t remoteWake = 0;
  uint8_t powerDelivery = 0;
  uint8_t otg = 0;
  uint8_t video = 0;
  uint8_t healthcare = 0;
  uint8_t massStorageBot = 0;
  uint8_t attachedScsi = 0;
  uint8_t cbaf = 0;
  uint8_t billboard = 0;
  uint8_t typeCAuth = 0;
  uint8_t acb = 0;
  uint8_t typeCBridge = 0;
  uint8_t audio3 = 0;
};

using _UsbDirection = uint8_t;

class CEndPoint;

class KX_EXPORT CDevice {
 public:
  static constexpr uint32_t kRequestTimeoutMs = 5000;

  CDevice(CTSInterface* iface, unsigned char address, const _USB_DEVICE_DESCRIPTOR* descriptor,
          _USB_DEVICE_SPEED speed, uint32_t routeString, unsigned char rootPort, unsigned char parentHubAddress,
          unsigned char parentHubPort, unsigned char slotId, void* ep0Handle);
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;

  /* 0 */ virtual ~CDevice();
  /* 1 */ virtual CEndPoint* GetEndPoint(unsigned char number);
  /* 2 */ virtual RETURN_CODE ControlVendorReadWrite(unsigned short request, void* buffer, _UsbDirection direction,
                                                     uint32_t length);

  // --- Identity ---
  void Update(const _USB_DEVICE_DESCRIPTOR* descriptor);
  void SetDeviceSpeed(_USB_DEVICE_SPEED speed);
  void SetDeviceType(const CDeviceCaps& caps);
  RETURN_CODE GetAddress(unsigned char* address) const;
  RETURN_CODE GetDeviceSpeed(_USB_DEVICE_SPEED* speed) const;
  RETURN_CODE GetDeviceType(tagTS_DEVICE_TYPE& kind) const;
  RETURN_CODE GetMaxPacketSize0(unsigned short* size) const;
  RETURN_CODE GetParentHubAddress(unsigned char* address) const;
  RETURN_CODE GetParentHubPort(unsigned char* port) const;
  RETURN_CODE GetVidPidSerialNumber(unsigned short* vid, unsigned short* pid, unsigned short* serialIndex) const;
  RETURN_CODE GetPhysicalParentHubPort(unsigned char* port) const;
  unsigned char GetSlotID() const { return m_SlotID; }
  uint32_t GetRouteString() const { return m_RouteString; }
  unsigned char GetHubDepth() const { return m_HubDepth; }
  unsigned char GetRhubPortNumber() const { return m_RootHubPort; }
  uint32_t GetUSBProtocol() const { return m_USBRelease; }
  unsigned char GetDeviceState() const { return m_DeviceState; }
  unsigned char GetSavedConfigValue() const { return m_SavedConfigValue; }
  void* GetEP0Handle() const { return m_pEP0Handle; }
  CDeviceNode* GetDeviceNode() const { return m_pNode; }
  CTSInterface* GetInterface() const { return m_pInterface; }
  bool NeedsReEnumeration() const { return m_bNeedsReEnumeration; }
  void SetSlotID(unsigned char slot) { m_SlotID = slot; }
  void SetDeviceState(unsigned char state) { m_DeviceState = state; }
  void SaveConfigValue(unsigned char value) { m_SavedConfigValue = value; }
  void SetDeviceNode(CDeviceNode* node) { m_pNode = node; }
  void SetAddressRaw(unsigned char address);
  // For an object the enumeration drops while it keeps the slot and endpoint
  // 0 for itself: the destructor then releases neither.
  void DisownEP0AndSlot() {
    m_pEP0Handle = nullptr;
    m_SlotID = 0;
  }

  bool IsTestDevice() const { return m_bTestDevice; }
  bool IsPDDevice() const { return m_bPDDevice; }
  bool IsHIDDevice() const { return m_bHIDDevice; }
  bool IsOTGDevice() const { return m_bOTGDevice; }
  bool IsUVCDevice() const { return m_bUVCDevice; }
  bool IsBOTDevice() const { return m_bBOTDevice; }
  bool IsCBAFDevice() const { return m_bCBAFDevice; }
  bool IsUASPDevice() const { return m_bUASPDevice; }
  bool IsPHDCDevice() const { return m_bPHDCDevice; }
  bool IsBillboardDevice() const { return m_bBillboardDevice; }
  bool IsTypeCAuthDevice() const { return m_bTypeCAuthDevice; }
  bool IsACBDevice() const { return m_bACBDevice; }
  bool IsUSBTypeCBridgeDevice() const { return m_bTypeCBridgeDevice; }
  bool IsUAC3Device() const { return m_bUAC3Device; }
  bool IsRemoteWakeUpCapable() const { return m_bRemoteWakeCapable; }
  bool IsHubDevice() const { return IsHubKind(m_DeviceType); }
  static bool IsHubKind(tagTS_DEVICE_TYPE kind);
  static tagTS_DEVICE_TYPE DeviceKindForSpeed(_USB_DEVICE_SPEED speed);

  bool DeleteSlot();
  bool ResetAttachedDevice();
  RETURN_CODE GetDisplayString(const char** text, bool rebuild);
  static unsigned char CalcHubDepthFromRouteString(uint32_t routeString);

  // --- The request funnel ---
  RETURN_CODE DoDeviceRequest(tagTS_CONTROL_REQUEST request, void* handle, CTSEvent* event, uint32_t timeout);
  RETURN_CODE DoDeviceRequestDebug(tagTS_CONTROL_REQUEST request, void* handle, CTSEvent* event, uint32_t timeout,
                                   uint32_t extra);
  RETURN_CODE SendControlRequest(const _USB_DEFAULT_PIPE_SETUP_PACKET& setup, void* data, unsigned short length,
                                 CTSEvent* event);

  // --- Standard and class requests (EP0, synchronous, 5000 ms) ---
  RETURN_CODE GetStatus(tagTS_RECIPIENT recipient, tagTS_GENERAL_REQUEST type, tagTS_USB_STATUS_TYPE status,
                        unsigned short index, unsigned short length, void* buffer);
  RETURN_CODE GetStatus(tagTS_RECIPIENT recipient, tagTS_GENERAL_REQUEST type, unsigned short index,
                        unsigned short length, void* buffer);
  RETURN_CODE GetStatus(tagTS_RECIPIENT recipient, unsigned short index, unsigned short length, void* buffer);
  RETURN_CODE ClearDeviceFeature(tagTS_FEATURE_SELECTOR feature);
  RETURN_CODE ClearDeviceClassFeature(unsigned char feature);
  RETURN_CODE DisableRemoteWakeup();
  RETURN_CODE EnableRemoteWakeup();
  RETURN_CODE SetDeviceFeature(tagTS_FEATURE_SELECTOR feature);
  RETURN_CODE SetDeviceFeature(tagTS_FEATURE_SELECTOR feature, const _WSTRUCT& value);
  RETURN_CODE SetTestMode(tagTS_TEST_MODE_SELECTOR test);
  RETURN_CODE HaltEndPoint(unsigned char endpoint);
  // The CLEAR_FEATURE is sent, then the host side of the endpoint is reset;
  // the reset's result is returned.
  RETURN_CODE ClearEndPointHalt(unsigned char endpoint, bool flag);
  RETURN_CODE EnableFunctionSuspend(unsigned char iface);
  RETURN_CODE DisableFunctionSuspend(unsigned char iface);
  RETURN_CODE EnableFunctionRemoteWakeup(unsigned char iface, unsigned char options);
  RETURN_CODE DisableFunctionRemoteWakeup(unsigned char iface, unsigned char options);
  RETURN_CODE SetPDFeatureChargingPolicy(unsigned char policy);
  RETURN_CODE SetPDFeaturePDWakeMask(unsigned char mask);
  RETURN_CODE GetDescriptor(unsigned char type, unsigned char index, unsigned short languageId, void* buffer,
                            uint32_t length);
  static RETURN_CODE GetDescriptor(CDevice* device, unsigned char type, unsigned char index,
                                   unsigned short languageId, void* buffer, uint32_t length);
  RETURN_CODE GetConfiguration(unsigned char* value);
  RETURN_CODE SetConfiguration(unsigned char value);
  RETURN_CODE GetInterface(unsigned char* alternate, unsigned char iface);
  RETURN_CODE SetInterface(unsigned char iface, unsigned char alternate);
  RETURN_CODE SetSEL(tagSET_SEL_INPUT_BUFFER& sel);
  RETURN_CODE SetIsochDelay(unsigned short delay);
  RETURN_CODE SetHubDepth(unsigned char depth);
  RETURN_CODE GetBatteryStatus(_FW_USB_PD_BATTERY_STATUS_STRUCTURE& status, unsigned char battery);
  RETURN_CODE SetAddress(unsigned char address);

  // --- Single-step control transfers ---
  RETURN_CODE DoControlTransferSingleStep(void* buffer, uint32_t length, tagSINGLE_STEP stage,
                                          uint32_t* startMicroframe, uint32_t* endMicroframe);
  RETURN_CODE DoControlTransferSingleStep(void* buffer, uint32_t length, uint32_t x, uint32_t y);

  // Serialises every control request of every device in the process.
  static std::mutex m_TheDeviceLock;

 protected:
  void UpdateDataMembers(CTSInterface* iface, unsigned short maxPacketSize0);
  RETURN_CODE ClearFeature(tagTS_RECIPIENT recipient, tagTS_FEATURE_SELECTOR feature, unsigned char index);
  RETURN_CODE ClearFeature(tagTS_RECIPIENT recipient, tagTS_GENERAL_REQUEST type, unsigned char feature,
                           unsigned char index);
  RETURN_CODE SetFeature(tagTS_RECIPIENT recipient, tagTS_FEATURE_SELECTOR feature, unsigned char indexHigh,
                         unsigned char indexLow);
  RETURN_CODE SetFeature(tagTS_RECIPIENT recipient, tagTS_FEATURE_SELECTOR feature, tagTS_TEST_MODE_SELECTOR test,
                         unsigned char index);
  // The request record for one control request: the data goes to the IN or
  // the OUT buffer by the request's direction. DoDeviceRequest adds the
  // device's address, route and slot.
  static tagTS_CONTROL_REQUEST ControlRequest(uint8_t recipient, uint8_t type, bool in, uint8_t bRequest,
                                              uint16_t wValue, uint16_t wIndex, void* data, uint16_t length);
  // A synchronous request on EP0 with the standard 5000 ms time-out.
  RETURN_CODE SendOnEP0(tagTS_RECIPIENT recipient, uint8_t type, bool in, uint8_t bRequest, uint16_t wValue,
                        uint16_t wIndex, void* buffer = nullptr, uint16_t length = 0);
  void FillSingleStepDevicePart(tagTS_CONTROL_TRANSFER_SINGLE_STEP& step) const;
  // Stamps this device's address, parent hub, speed, EP0 size and slot into
  // a request; the caller holds m_TheDeviceLock.
  void AddressRequest(tagTS_CONTROL_REQUEST& request) const;

  bool m_bNeedsReEnumeration = false;
  CTSInterface* m_pInterface = nullptr;
  bool m_bTestDevice = false;
  bool m_bPDDevice = false;
  bool m_bHIDDevice = false;
  bool m_bOTGDevice = false;
  bool m_bUVCDevice = false;
  bool m_bBOTDevice = false;
  bool m_bCBAFDevice = false;
  bool m_bUASPDevice = false;
  bool m_bPHDCDevice = false;
  bool m_bBillboardDevice = false;
  bool m_bTypeCAuthDevice = false;
  bool m_bACBDevice = false;
  bool m_bTypeCBridgeDevice = false;
  bool m_bUAC3Device = false;
  bool m_bRemoteWakeCapable = false;
  uint8_t m_Address = 0;
  uint8_t m_SlotID = 0;
  uint8_t m_ParentHubAddress = 0;
  uint32_t m_RouteString = 0;
  uint8_t m_RootHubPort = 0;
  uint8_t m_ParentHubPort = 0;
  uint8_t m_HubDepth = 0;
  _USB_DEVICE_SPEED m_DeviceSpeed = UsbLowSpeed;
  tagTS_DEVICE_TYPE m_DeviceType = TS_LS_DEVICE;
  CDeviceNode* m_pNode = nullptr;
  uint16_t m_MaxPacketSize0 = 0;
  uint16_t m_ProductID = 0;
  uint16_t m_VendorID = 0;
  uint16_t m_SerialNumberIndex = 0;
  uint8_t m_DeviceProtocol = 0;
  uint32_t m_USBRelease = 0;
  uint8_t m_DeviceState = 2;
  void* m_pEP0Handle = nullptr;
  std::string m_DisplayText;
  uint8_t m_SavedConfigValue = 0;
};
