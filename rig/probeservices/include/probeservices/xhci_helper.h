// The per-test helper: every device, hub, link and class test builds one on
// its stack from the test context. It adds to the USB helper the identity of
// the host controller, the place of the device under test in the bus tree and
// its USB release number, and the operations tests share: descriptor reads of
// whole sets, the interface list of a configuration, the BOS capability checks
// and the USB 3 assertions.
#pragma once

#include <probeservices/capability_records.h>
#include <probeservices/names.h>
#include <probeservices/typec_bridge.h>

#include <desckit/assertions.h>
#include <desckit/usb_descriptors.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_types.h>

#include <cstdint>
#include <tuple>
#include <vector>

class CDevice;
class CConfigDescriptor;
class CBOSDescriptor;
class CDescriptorRange;
class CEndPoint;
class CHubDevice;
class CPort;
class CTSEvent;
class CUserInput;

class KX_EXPORT CXhciHelper : public CUsbHelper {
 public:
  explicit CXhciHelper(tagKX_IOPTRS* context);
  CXhciHelper(const CXhciHelper& other);
  CXhciHelper& operator=(const CXhciHelper& other);
  ~CXhciHelper() override;

  uint16_t GetHostVID() const { return m_HostVID; }
  uint16_t GetHostDID() const { return m_HostDID; }
  uint8_t GetHostRevisionID() const { return m_HostRevisionID; }
  uint16_t GetHostHCI() const { return m_HostHCI; }
  // The release number copied from the context at construction.
  uint16_t BCDUSBofDevice() const { return m_bcdUSB; }
  void GetDeviceLocation(uint8_t& rootPort, uint32_t& routeString) const;
  void SaveDeviceLocation();

  // A row of the USB 3 assertion catalogue, status fail.
  void LogAssertUSB3(USB3_Assertion_Tags tag);
  // The string at `index` in every language of the device under test.
  RETURN_CODE CheckStringDescriptor(uint8_t index, const char* name, bool required);

  // --- The test services, the host and the configuration requests ---
  // The context's test services as the xHCI test services (null otherwise).
  CXhciTestServices* GetTestServices() override;
  // True (after an abort line) for the one host identity the tests do not support.
  bool SkipTest();
  RETURN_CODE GetUserConfiguration(uint8_t* value);
  RETURN_CODE SetUserIsochDelay(uint16_t delay);
  // SET_CONFIGURATION, then GET_CONFIGURATION to see that it took.
  RETURN_CODE SetUserConfiguration(uint8_t value, bool stallExpected);

  // --- Debug-aware device queries (null: the device under test) ---
  bool SafeIsHub(CDevice* device);
  _USB_DEVICE_SPEED SafeGetUsbDeviceSpeed(CDevice* device);
  tagTS_DEVICE_TYPE SafeGetUsbDeviceType(CDevice* device);

  // --- Names and link-state lines ---
  static const char* GetLinkStateString(tagHUB_PORT_LINK_STATE state);
  void PrintLinkState(tagHUB_PORT_LINK_STATE state);
  void GetPortStatusAndPrintLinkState(CPort* port);
  static const char* GetDriverNotificationTypeString(_NotificationType type);
  static const char* GetDevNotificationSubTypeString(uint8_t type);
  static const char* GetNotificationTypeString(uint8_t type);
  static const char* GetDeviceStateName(tagKX_DEVICE_STATE state);
  // One prompt per class of the device under test; always 1.
  TEST_STATUS DisplayOtherTestsToRun();

  // --- Starting a test in a device state ---
  RETURN_CODE InitializeChapter9Tests(uint8_t* configIndex, uint8_t* configValue, tagKX_DEVICE_STATE state,
                                      const char* title, tagTS_DEVICE_TYPE type, uint16_t* bytesToCheck);
  RETURN_CODE InitializeChapter9Tests(uint8_t* configIndex, uint8_t* configValue, tagKX_DEVICE_STATE state,
                                      const char* title, _USB_DEVICE_SPEED speed, uint16_t* bytesToCheck);
  RETURN_CODE InitializeChapter10Tests(uint8_t* configValue, tagKX_DEVICE_STATE state, const char* title);
  RETURN_CODE InitializeLinkOrTypeCFunctionalTests(const char* title);
  bool IsCorrectDeviceSpeed(_USB_DEVICE_SPEED expected, bool log);
  bool IsCorrectDeviceSpeed(tagTS_DEVICE_TYPE expected, bool log);
  RETURN_CODE CheckIfDeviceIsAlive(uint8_t configIndex);

  // --- State changes and finding the device under test again ---
  RETURN_CODE SetDeviceToDefaultState();
  RETURN_CODE SetDeviceAddressedState();
  RETURN_CODE ResetRootHubPort();
  void CloseAllDUTEndPoints();
  // The re-enumerations below reset the port first, with a warm reset when
  // `warmReset` is set (the flag CPort::ReEnumerate takes third).
  CDevice* FindNewDeviceBelowPort(RETURN_CODE& status, CPort* port, uint8_t rootPort, uint32_t routeString,
                                  bool warmReset);
  CHubDevice* FindNewHubBelowPort(RETURN_CODE& status, CPort* port, uint8_t rootPort, uint32_t routeString,
                                  bool warmReset);
  RETURN_CODE RecoverDevice(uint8_t configIndex);
  RETURN_CODE ReEnumerateAllAndFindDeviceAtRouteString(uint8_t configIndex, TEST_STATUS failureStatus);
  RETURN_CODE ReEnumerateAllAndFindHubAtRouteString(TEST_STATUS failureStatus);
  RETURN_CODE ResetAndFindDeviceAtRouteString(bool warmReset);
  RETURN_CODE ResetAndFindDeviceAtRouteStringWithConfig(uint8_t configValue, bool warmReset);
  RETURN_CODE ResetAndFindHubAtRouteString(bool warmReset);

 protected:
  RETURN_CODE InitializeChapter9Tests(uint8_t* configIndex, uint8_t* configValue, tagKX_DEVICE_STATE state,
                                      const char* title, uint16_t* bytesToCheck, bool byType,
                                      tagTS_DEVICE_TYPE type, _USB_DEVICE_SPEED speed);

 public:

  // --- Descriptor reads ---
  /* 8 */ virtual TEST_STATUS GetNumberOfConfigurations(uint8_t* count, bool unused);
  /* 9 */ virtual RETURN_CODE GetNumberOfConfigurationDeviceSupports(uint8_t* count, bool otherSpeed);
  /* 10 */ virtual RETURN_CODE GetConfigValueForConfigIndex(uint8_t index, uint8_t* value);
  RETURN_CODE GetDeviceDescriptor(_USB_DEVICE_DESCRIPTOR& descriptor);
  RETURN_CODE GetHubDescriptor(_USB_30_HUB_DESCRIPTOR& descriptor);
  // Asks the device (KXHelper_BCDUSBofDevice with this helper's device and logger).
  RETURN_CODE BCDUSBofDevice(uint16_t* bcdUSB);
  // Whole sets in a zero-filled block of wTotalLength bytes that the caller
  // releases with KXHelper::ReleaseMemory; on failure the pointer stays null.
  RETURN_CODE GetFullConfigDescriptor(uint8_t index, _USB_CONFIGURATION_DESCRIPTOR** set);
  RETURN_CODE GetFullOtherSpeedConfigDescriptor(uint8_t index, _USB_CONFIGURATION_DESCRIPTOR** set);
  // device null: the device under test; status (may be null): the raw request result.
  RETURN_CODE GetFullBOSDescriptor(_USB_BOS_DESCRIPTOR** set, uint32_t bcdUSB, CDevice* device, RETURN_CODE* status);
  // For each function of the configuration, the interface number that stands
  // for it: a lone interface, or the first of an association.
  RETURN_CODE GetListOfAllInterfaces(uint8_t index, std::vector<uint8_t>& interfaces);

  // Logs the class, subclass and protocol of one interface and checks the
  // class against the interface class-code list (no verdict without the list).
  RETURN_CODE HandleInterfaceClassType(_USB_INTERFACE_DESCRIPTOR* interface);

  // --- BOS capability checks (0: every check passed; bit 31: something failed) ---
  // The set must hold wTotalLength bytes.
  RETURN_CODE CheckBOSDescriptor(_USB_BOS_DESCRIPTOR* set);
  // The same over a set of which only `held` bytes may be read.
  RETURN_CODE CheckBOSDescriptor(_USB_BOS_DESCRIPTOR* set, uint32_t held);
  RETURN_CODE CheckSSDescriptor(_USB_DEVICE_CAPABILITY_SUPERSPEED_USB_DESCRIPTOR* capability,
                                bool& isEnhancedSuperSpeed);
  RETURN_CODE CheckUsb20Extension(_USB_DEVICE_CAPABILITY_USB20_EXTENSION_DESCRIPTOR* capability,
                                  bool isEnhancedSuperSpeed);
  RETURN_CODE CheckContainerID(_USB_DEVICE_CAPABILITY_CONTAINER_ID_DESCRIPTOR* capability, bool isEnhancedSuperSpeed);
  RETURN_CODE CheckPlatformDescriptor(_FW_USB_DEVICE_CAPABILITY_PLATFORM_DESCRIPTOR* capability);
  // Reads the attributes only within the capability's bLength.
  RETURN_CODE CheckSSPlusDescriptor(_FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_USB_DESCRIPTOR* capability);
  RETURN_CODE CheckPTMDescriptor(_USB_DEVICE_CAPABILITY_PTM_DESCRIPTOR* capability);
  // 3 SuperSpeed, 4 SuperSpeedPlus, or 0xFFFFFFFF.
  _USB_DEVICE_SPEED GetUSB31MaxSpeedSupported(CDevice* device);
  // In a Debug run asks the operator for a port from 1 to portCount until the
  // answer lies there; in any other run returns the port given. A port that
  // no answer can make valid (portCount 0, or a port outside the range when
  // nobody is asked) gives 0 after an error line instead of asking for ever.
  uint8_t SelectPortNumber(uint8_t port, uint8_t portCount) const;

  // --- The hub under test and the hubs below it (nothing happens unless the
  // device under test is a hub): every connected port, deepest tier first for
  // time-outs and suspend, shallowest first for resume; results ORed ---
  RETURN_CODE SetUTimerForAllDownstreamPorts(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char value,
                                             unsigned char second);
  RETURN_CODE U3ForAllDownstreamPorts(bool suspend);
  // Clears the connection and link-state change bits of every port; always 0.
  RETURN_CODE ClearChangeBitsForDownstreamHubPorts();
  // On the root port of the hub under test and deeper than it.
  bool IsThisHubDS(CHubDevice* hub);
  // A row of the USB 3 assertion catalogue with the status given.
  void LogAssertUSB3(TEST_STATUS status, USB3_Assertion_Tags tag) const;
  // The four-way check, with abort added when the services are not the xHCI ones.
  TEST_STATUS ValidatePointersXhci(CXhciTestServices*& services, CDevice*& device, KXLogger*& logger,
                                   CUserInput*& input) const;
  // The power a Power Delivery consumer asks for; 0x90000000 without a device.
  RETURN_CODE DisplayPowerRequirementFromPDDescriptors();

  // --- USB 3 function remote wake of the device under test ---
  // Puts the function of `interfaceNumber` into function suspend with remote
  // wake enabled or disabled, suspends the parent port, asks the operator to
  // wake the device (the prompt ends after `promptTimeoutMs`), watches the
  // link and the device notifications, resumes the port and judges. Reports
  // through its lines and assertions; true when the check passed.
  bool PerformRemoteWakeTestUSB3(bool enable, bool unused, uint8_t interfaceNumber, uint32_t promptTimeoutMs,
                                 const char* text);
  // After one function's check: the bridge's notification wait (when `bridge`)
  // and the function resumed with remote wake off. (bridge notification
  // result, remote wake disable result); each 0 when not done / on success.
  std::tuple<RETURN_CODE, RETURN_CODE> CleanupRemoteWakeUSB3(bool bridge, CTSEvent& event, uint8_t interfaceNumber);
  // Waits (up to 15 s) for the Type-C bridge's asynchronous notification
  // armed on `event`, and logs whether it came; the wait's code.
  RETURN_CODE CleanupRemoteWakeTypeCBridge(CTSEvent& event);

  // --- The USB Type-C bridge around the remote wake check ---
  // Sets up the first bridge interface of the configuration at `configIndex`
  // of the device under test: its notification endpoint opened, its PPM
  // reset and told which notifications to send.
  TypeCBridgeState TypeCBridgeSetupRemoteWakeEnable(unsigned char configIndex);
  // The same on the descriptors of one interface (the bridge interface, its
  // capability descriptor and its endpoint).
  TypeCBridgeState TypeCBridgeSetupRemoteWakeEnable(const CDescriptorRange& interfaceRange);
  // Starts the read of the bridge's notification on `event`. A start that
  // fails is cancelled and ended before its code is returned.
  static RETURN_CODE StartWaitForAsyncBridgeNotification(CEndPoint& endpoint, CTSInterface& iface, void* buffer,
                                                         uint64_t length, CTSEvent& event, unsigned int timeoutMs);
  // Finds the device under test again, sets up the bridge on `bridgeRange`
  // into `state` (what it held is released) and arms the notification read
  // on `event` into `buffer`; logs why when it cannot.
  void InitializeTypeCBridgeForRemoteWakeUSB3(CDescriptorRange bridgeRange, CTSEvent& event, TypeCBridgeState& state,
                                              unsigned char* buffer, uint64_t length, unsigned char configIndex);

 protected:
  RETURN_CODE DoGetFullConfigDescriptor(uint8_t index, _USB_CONFIGURATION_DESCRIPTOR** set, bool otherSpeed);
  void OutputSublinkSpeedAttribute(const _FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_SPEED& attribute);

  // The device a read goes to: the one given, else the device under test.
  CDevice* TargetDevice(CDevice* device) const;
  CHubDevice* DownstreamWalkRoot();
  void ReportDroppedHubs(bool dropped);

 private:
  friend class CConfigDescriptor;
  friend class CBOSDescriptor;

  void CopyIdentity(const CXhciHelper& other);
  void ReadHostIdentity();
  CPort* ParentPortForReset(const char* noDeviceLine);
  // The remote wake check's parts: the hub's wake mask on its downstream
  // ports, and the suspend, prompt, watch, resume and verdict.
  void EnableHubPortsRemoteWakeMask();
  bool RunRemoteWakeSequence(bool enable, uint32_t promptTimeoutMs, const char* text);

  uint16_t m_HostVID = 0;
  uint16_t m_HostDID = 0;
  uint8_t m_HostRevisionID = 0;
  uint16_t m_HostHCI = 0;
  uint8_t m_DUTRootPort = 0;
  uint32_t m_DUTRouteString = 0;
  uint16_t m_bcdUSB = 0;
};
