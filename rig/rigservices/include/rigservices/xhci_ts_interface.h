// The rig's view of one host controller driven by the xHCI test stack: the
// test-stack interface over its own driver channel (bound to one controller
// of the driver handles), with register, configuration-space, buffer and
// host-information access, endpoints, streams, slots, control requests and
// transfers, and the interrupt listener of primitive mode.
//
// The interface owns its channel and its listener, so it is not copyable.
// It also enumerates the bus: the controller's initialisation, the scan of
// its root ports, each device's slot and address sequence, the hubs and the
// devices behind them, and the finer port operations tests use.
#pragma once

#include <rigservices/interrupt_listener.h>
#include <rigservices/ts_interface.h>

#include <drvchannel/driver_handles.h>

#include <memory>

class CHubDevice;
struct CDeviceCaps;
class CUserInput;

// The caller's record of an enumeration driven step by step.
struct _SingleStepEnum {
  CDeviceNode* parent = nullptr;
  uint8_t rootPort = 0;
  uint8_t hubAddress = 0;
  uint8_t hubPort = 0;
  _USB_DEVICE_SPEED speed = UsbLowSpeed;
  CDeviceNode* node = nullptr;
  tagXHCI_ENUMERATE record{};
  _USB_DEVICE_DESCRIPTOR descriptor{};
  // Used only when the address step has to open endpoint 0 itself.
  uint8_t spareRootPort = 0;
};

class KX_EXPORT CXHCITSInterface : public CTSInterface {
 public:
  explicit CXHCITSInterface(CDriverHandles* driverHandles);
  ~CXHCITSInterface() override;
  CXHCITSInterface(const CXHCITSInterface&) = delete;
  CXHCITSInterface& operator=(const CXHCITSInterface&) = delete;

  CXHCIDevIOCTL* GetXHCIDevIOCTL() const { return m_pChannel.get(); }
  RETURN_CODE SetPrimitiveMode(bool on);
  bool PrimitiveMode() const { return m_bPrimitiveMode; }

  RETURN_CODE IsValid() override;
  RETURN_CODE Read(void* handle, void* buffer, uint32_t length, CTSEvent* event, uint32_t timeout,
                   tagTS_USB_ENDPOINT_TYPE type, uint8_t parameter, uint32_t, uint32_t, uint32_t,
                   uint32_t flags) override;
  RETURN_CODE Write(void* handle, void* buffer, uint32_t length, CTSEvent* event, uint32_t timeout,
                    tagTS_USB_ENDPOINT_TYPE type, uint8_t parameter, uint32_t, uint32_t, uint32_t,
                    uint32_t flags) override;
  RETURN_CODE ReadRegister(tagRegSelector selector, uint32_t& value) override;
  RETURN_CODE WriteRegister(tagRegSelector selector, uint32_t value) override;
  RETURN_CODE ReadRegister64(tagRegSelector selector, uint64_t& value) override;
  RETURN_CODE WriteRegister64(tagRegSelector selector, uint64_t value) override;
  RETURN_CODE ReadConfigSpace(uint32_t offset, uint32_t length, uint8_t* data) override;
  RETURN_CODE WriteConfigSpace(uint32_t offset, uint32_t length, uint8_t* data) override;
  char* GetHostControllerID() override;
  RETURN_CODE GetHostInfoExt(uint16_t& value0, uint16_t& value1, uint8_t& value2, uint16_t& version) override;
  RETURN_CODE GetNumberOfHCPorts(uint32_t& ports) override;
  RETURN_CODE Get20And30PortAssignments(std::vector<_PortListStruct>& list) override;
  RETURN_CODE HcSetPortFeature(uint8_t port, tagFW_HUB_PORT_FEATURE_SELECTOR feature, uint8_t, uint8_t) override;
  RETURN_CODE HcSetPortFeature(uint8_t port, tagFW_HUB_PORT_FEATURE_SELECTOR feature,
                               tagTS_TEST_MODE_SELECTOR testMode, tagTS_PORT_INDICATOR_MODE indicator) override;
  RETURN_CODE HcClearPortFeature(uint8_t port, tagFW_HUB_PORT_FEATURE_SELECTOR feature) override;
  RETURN_CODE Enumerate(uint32_t, CDeviceNode** node, uint8_t*, bool) override;
  RETURN_CODE EnumerateNoEnum(uint32_t, CDeviceNode** node, uint8_t*) override;
  RETURN_CODE ReEnumerateHostPort(CDeviceNode* node, uint8_t port, bool, CDeviceNode** newNode, bool,
                                  bool) override;
  RETURN_CODE ReEnumerateHubPort(CDeviceNode* node, uint8_t port, bool, CDeviceNode** newNode, bool, bool) override;
  RETURN_CODE HCReset() override;
  RETURN_CODE GetDevNotification(_DEV_NOTIFICATION_TYPE* notification, CTSEvent* event) override;
  RETURN_CODE ResetEndPoint(uint8_t slot, uint8_t number, uint8_t direction, bool option) override;
  void* OpenEndPointHandleXHCI(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                               uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval, uint8_t interval,
                               uint8_t mult, uint8_t hubFlag, uint8_t hubPorts, uint8_t errorCount) override;
  RETURN_CODE CloseEndPointHandle(void* handle, uint32_t, tagTS_USB_ENDPOINT_TYPE) override;
  RETURN_CODE EvaluateEndpointXHCI(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                                   uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval, uint8_t interval,
                                   uint8_t mult, uint8_t hubFlag, uint8_t hubPorts) override;
  RETURN_CODE ConfigureEndpointXHCI(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                                    uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval,
                                    uint8_t interval, uint8_t mult, uint8_t hubFlag, uint8_t hubPorts) override;
  RETURN_CODE OpenStreamsHandles(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                                 uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval, uint8_t interval,
                                 uint8_t mult, uint8_t hubFlag, uint8_t hubPorts, uint16_t maxPrimaryStreams,
                                 uint16_t numberOfStreams, void** handles) override;
  RETURN_CODE CloseStreamsHandles(void* handle) override;
  RETURN_CODE DoRequest(tagTS_CONTROL_REQUEST& request, void* endpoint0, CTSEvent* event, uint32_t timeout) override;
  RETURN_CODE DoRequestDebug(tagTS_CONTROL_REQUEST& request, void* endpoint0, CTSEvent* event, uint32_t timeout,
                             uint32_t wLength) override;
  RETURN_CODE DoControlTransferSingleStep(void* endpoint0, tagTS_CONTROL_TRANSFER_SINGLE_STEP* step,
                                          uint32_t* startMicroframe, uint32_t* endMicroframe) override;
  RETURN_CODE DoControlTransferSingleStep(tagTS_CONTROL_TRANSFER_SINGLE_STEP* step) override;
  RETURN_CODE RestartTransfer(void* handle) override;
  RETURN_CODE EnableAsynchAdvanceInterrupt() override;
  RETURN_CODE DisableAsynchAdvanceInterrupt() override;
  RETURN_CODE EnableFLRollOverInterrupt() override;
  RETURN_CODE DisableFLRollOverInterrupt() override;
  RETURN_CODE StopAsyncList() override;
  RETURN_CODE StartAsyncList() override;
  RETURN_CODE StopPeriodicList() override;
  RETURN_CODE StartPeriodicList() override;
  RETURN_CODE ResetAttachedDevice(uint8_t slot) override;
  RETURN_CODE DeleteSlot(uint8_t slot) override;
  RETURN_CODE SetDefaultDeviceState(uint8_t slot) override;
  RETURN_CODE EnumerateSetAddress(uint8_t slot, uint8_t* address) override;
  RETURN_CODE ResetRootHubPort(uint8_t port) override;
  RETURN_CODE GetEndpointState(void* handle, uint8_t* state) override;
  RETURN_CODE ClearIsochCounters(void* handle) override;
  RETURN_CODE CheckIsochUnderrun(void* handle, tagCHECK_OVERRUN_UNDERRUN* counters) override;
  RETURN_CODE CheckIsochOverrun(void* handle, tagCHECK_OVERRUN_UNDERRUN* counters) override;
  RETURN_CODE EvaluateContext(tagXHCI_ENUMERATE* record) override;
  RETURN_CODE EvaluateContext(void* endpoint0, uint16_t maxPacketSize) override;
  RETURN_CODE SetHubParameters(tagXHCI_ENUMERATE* record) override;
  RETURN_CODE GetMaxPSA(uint32_t& maxPsa) override;
  RETURN_CODE GetMaxStreamsDriver(uint32_t& maxStreams) override;
  RETURN_CODE GetDriverVersion(uint32_t& version) override;
  RETURN_CODE EnumerateDeviceForResetTest(CPort* port, uint8_t, uint8_t, _USB_DEVICE_SPEED speed, uint8_t,
                                          uint16_t& value, uint32_t, UCharArrayPtr& bytes) override;
  RETURN_CODE Write80() override;
  RETURN_CODE WaitForPortStatusChange(_PORTSTATUS* status, CTSEvent* event) override;
  RETURN_CODE GetDescriptorOnlyOnHubPort(CDevice* device, uint8_t port) override;
  RETURN_CODE GetDescriptorOnlyOnHostPort(uint8_t port, CDeviceNode* node) override;

  // --- Controller access that is not part of the test-stack interface ---
  RETURN_CODE GetNumberOfHCDeviceSlots(uint32_t& slots);
  RETURN_CODE GetCurrentMFIndex(uint32_t& mfindex);
  // Each flag byte must be 0 or 1; any other value leaves its output alone
  // and makes the result 0x80000000.
  RETURN_CODE GetControllerInfo(uint32_t& value, bool& flag1, bool& msiFlag);
  RETURN_CODE AllocateBuffer(uint32_t length, uint32_t alignment, void*& handle, void*& address, uint64_t& address64);
  RETURN_CODE FreeBuffer(void* handle);
  RETURN_CODE ReadBuffer(void* handle, uint32_t offset, uint32_t length, void* out);
  RETURN_CODE WriteBuffer(void* handle, uint32_t offset, uint32_t length, const void* in);
  // The next interrupt result: 0x80000000 without a listener.
  RETURN_CODE WaitForInterrupt(uint32_t milliseconds, uint32_t& value);
  // The step every enumeration of this interface takes: the old listener
  // goes; in primitive mode the controller is initialised in that mode and a
  // new listener starts. Returns the new listener's start result (0 outside
  // primitive mode).
  RETURN_CODE ReplaceInterruptListener();
  CInterruptListener* GetInterruptListener() const { return m_pInterruptListener.get(); }

  // --- Enumeration pieces tests and the test services drive directly ---
  // The speed of the device on a hub port, or 255 when there is none.
  _USB_DEVICE_SPEED DetectDeviceConnectedToHubPort(void* hubEndpoint0, uint8_t port, _USB_DEVICE_SPEED hubSpeed);
  CDevice* CreateDevice(void* endpoint0, uint8_t address, const _USB_DEVICE_DESCRIPTOR* descriptor,
                        uint32_t routeString, uint8_t rootPort, uint8_t hubAddress, uint8_t ttPort,
                        _USB_DEVICE_SPEED speed, uint8_t slot, CDeviceCaps& caps, bool& isHub);
  CHubDevice* CreateHubDevice(void* endpoint0, uint8_t address, const _USB_DEVICE_DESCRIPTOR* descriptor,
                              uint32_t routeString, uint8_t rootPort, uint8_t hubAddress, uint8_t ttPort,
                              _USB_DEVICE_SPEED speed, uint8_t slot, bool hubInterface);
  // How long a hub's ports get to connect after power: "ConnectTime" in ms
  // (1000 when not set), at most 60000 ms (a longer value is cut and the cut
  // shown on the output window).
  static uint32_t ConnectTimeMs();

  RETURN_CODE SingleStepInitHostPorts(CDeviceNode** root);
  RETURN_CODE SingleStepConnectDeviceInit(_SingleStepEnum& step, uint8_t rootPort, uint8_t hubAddress,
                                          uint8_t hubPort, _USB_DEVICE_SPEED speed, uint32_t routeString);
  RETURN_CODE SingleStepConnectDeviceGetEP0(_SingleStepEnum& step, CDevice** device);
  RETURN_CODE SingleStepConnectDeviceGetDescriptor(_SingleStepEnum& step);
  RETURN_CODE SingleStepConnectDeviceEvaluateContextForMaxPacketSize(_SingleStepEnum& step);
  RETURN_CODE SingleStepConnectDeviceEvaluateContextForHub(_SingleStepEnum& step);
  RETURN_CODE SingleStepConnectDeviceAddressDevice(_SingleStepEnum& step);
  RETURN_CODE SingleStepConnectUpdateNode(_SingleStepEnum& step);
  RETURN_CODE SingleStepUpdateDeviceInstanceToHub(_SingleStepEnum& step, CDevice** device);

 private:
  // --- Enumeration ---
  // The common start of every enumeration; `root` gets a new root node
  // outside primitive mode. `ports` receives the number of root ports.
  RETURN_CODE InitialiseController(std::unique_ptr<CDeviceNode>& root, uint32_t& ports);
  // Primitive mode: a new interrupt listener and HCInitWithMode(1); the
  // listener's start result.
  RETURN_CODE InitialisePrimitiveController();
  RETURN_CODE ScanRootPorts(CDeviceNode* root, uint32_t ports, uint8_t* embeddedHub, bool bNoSetAddress,
                            bool& aborted);
  // `portsc` is the port's status as the scan read it: its speed and
  // device-removable bits.
  RETURN_CODE EnumerateRootPort(CDeviceNode* root, uint8_t port, uint32_t portsc, uint8_t* embeddedHub,
                                bool bNoSetAddress, uint32_t& reEnumerationBudget);
  // After a device asked to be enumerated again: waits for it to come back
  // on the root port, resets the port and clears the changes.
  RETURN_CODE AwaitRootPortReconnect(uint8_t port);
  RETURN_CODE EnumerateDevice(CDeviceNode* parent, uint8_t rootPort, uint8_t hubAddress, uint8_t hubPort,
                              _USB_DEVICE_SPEED speed, CDeviceNode** node, bool& needsReEnumeration, bool configure,
                              bool bNoSetAddress);
  RETURN_CODE ContinueWithHub(CDeviceNode* parent, CDeviceNode* hubNode, uint8_t tier, CDeviceNode** node,
                              bool& needsReEnumeration, bool configure, bool bNoSetAddress);
  RETURN_CODE ConfigureDevice(CDeviceNode* parent, uint8_t slot, CDeviceNode** node, uint32_t routeString,
                              uint8_t rootPort, uint8_t hubAddress, uint8_t ttPort, _USB_DEVICE_SPEED speed,
                              void* endpoint0, bool configure, uint8_t address);
  void ScanBos(void* endpoint0, const _USB_DEVICE_DESCRIPTOR& device, CDeviceCaps& caps);
  RETURN_CODE ReadHubPortStatus(void* endpoint0, uint8_t port, uint32_t& status);
  bool WaitForHubPortReset(void* endpoint0, uint8_t port, uint32_t& status);
  _USB_DEVICE_SPEED DetectSublinkSpeed(void* endpoint0, uint8_t port);
  // One control request of the enumeration: synchronous, 5000 ms, flags 0, logged.
  RETURN_CODE Control(void* endpoint0, uint32_t requestWord, uint16_t wValue, uint16_t wIndex, uint32_t length,
                      void* buffer);
  bool ReadPortsc(uint8_t port, uint32_t& value);
  bool PortFunction(uint8_t port, uint32_t function, uint32_t parameter = 0);
  CUserInput* UserInput() const { return static_cast<CUserInput*>(m_pUserInput); }
  void EnumerationTrace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  RETURN_CODE SendRequest(void* endpoint0, uint32_t direction, uint32_t requestWord, uint32_t wValue,
                          uint32_t wIndex, uint32_t length, void* buffer, CTSEvent* event, uint32_t timeout,
                          uint32_t flags, bool log);
  RETURN_CODE SendRequestDebug(void* endpoint0, uint32_t direction, uint32_t requestWord, uint32_t wValue,
                               uint32_t wIndex, uint32_t length, void* buffer, CTSEvent* event, uint32_t timeout,
                               uint32_t flags, uint32_t wLength);
  std::unique_ptr<_XHCI_TRANSFER_REQUEST> PrepTransferRequestDebug(void* endpoint0, uint32_t direction,
                                                                   uint32_t requestWord, uint32_t wValue,
                                                                   uint32_t wIndex, uint32_t length, void* buffer,
                                                                   uint32_t flags, uint32_t wLength);
  // The common path of both control requests: the record is issued with the
  // event's Overlapped (kept with the event until it ends) or waited for.
  RETURN_CODE IssueControl(std::unique_ptr<_XHCI_TRANSFER_REQUEST> record, CTSEvent* event, uint32_t timeout,
                           uint32_t flags, const char** how);
  RETURN_CODE BulkTransfer(bool write, void* handle, void* buffer, uint32_t length, CTSEvent* event,
                           uint32_t timeout, tagTS_USB_ENDPOINT_TYPE type, uint8_t parameter, uint32_t flags);
  // 0 when the channel call succeeded, else 0x80000000.
  static RETURN_CODE Forwarded(int channelResult);

  bool m_bPrimitiveMode = false;
  std::unique_ptr<CXHCIDevIOCTL> m_pChannel;
  std::unique_ptr<CInterruptListener> m_pInterruptListener;
};

// One byte for the whole process: the code of the test family whose module
// versions the probe services display (0 until set).
KX_EXPORT void setTestType(char type);
KX_EXPORT char getTestType();
