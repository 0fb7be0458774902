// The test-stack interface of one host controller: every object of the bus
// model (devices, ports, endpoints, events, host controllers) reaches the
// driver through it. The base gives each of its 70 operations a neutral
// default and owns the algorithms every stack shares: the completion status
// decoder, the transfer record, the descriptor search, the firmware table and
// the choice of a controller's handles.
//
// The virtual operations keep their slot order (the numbers in the comments).
#pragma once

#include <rigservices/ts_types.h>

#include <drvchannel/devioctl.h>
#include <platform/export.h>

#include <cstdint>
#include <memory>
#include <vector>

class KX_EXPORT CTSInterface {
 public:
  explicit CTSInterface(bool fullDeviceAccess = true);
  CTSInterface(const CTSInterface&) = default;
  CTSInterface& operator=(const CTSInterface&) = default;

  /* 0 */ virtual ~CTSInterface();
  /* 1 */ virtual RETURN_CODE IsValid() = 0;
  /* 2 */ virtual RETURN_CODE Read(void* handle, void* buffer, uint32_t length, CTSEvent* event, uint32_t timeout,
                                   tagTS_USB_ENDPOINT_TYPE type, uint8_t parameter, uint32_t, uint32_t, uint32_t,
                                   uint32_t flags) = 0;
  /* 3 */ virtual RETURN_CODE Write(void* handle, void* buffer, uint32_t length, CTSEvent* event, uint32_t timeout,
                                    tagTS_USB_ENDPOINT_TYPE type, uint8_t parameter, uint32_t, uint32_t, uint32_t,
                                    uint32_t flags) = 0;
  /* 4 */ virtual RETURN_CODE ReadRegister(tagRegSelector selector, uint32_t& value) = 0;
  /* 5 */ virtual RETURN_CODE WriteRegister(tagRegSelector selector, uint32_t value) = 0;
  /* 6 */ virtual RETURN_CODE ReadRegister64(tagRegSelector selector, uint64_t& value);
  /* 7 */ virtual RETURN_CODE WriteRegister64(tagRegSelector selector, uint64_t value);
  /* 8 */ virtual RETURN_CODE ReadConfigSpace(uint32_t offset, uint32_t length, uint8_t* data);
  /* 9 */ virtual RETURN_CODE WriteConfigSpace(uint32_t offset, uint32_t length, uint8_t* data);
  /* 10 */ virtual RETURN_CODE SelectHostController(uint32_t index);
  // The caller owns the returned text (delete[]); null on failure.
  /* 11 */ virtual char* GetHostControllerID() = 0;
  /* 12 */ virtual RETURN_CODE GetHostInfoExt(uint16_t& value0, uint16_t& value1, uint8_t& value2,
                                              uint16_t& version);
  /* 13 */ virtual RETURN_CODE GetNumberOfHCPorts(uint32_t& ports) = 0;
  /* 14 */ virtual RETURN_CODE Get20And30PortAssignments(std::vector<_PortListStruct>& list);
  /* 15 */ virtual RETURN_CODE HcSetPortFeature(uint8_t port, tagFW_HUB_PORT_FEATURE_SELECTOR feature, uint8_t,
                                                uint8_t) = 0;
  /* 16 */ virtual RETURN_CODE HcSetPortFeature(uint8_t port, tagFW_HUB_PORT_FEATURE_SELECTOR feature,
                                                tagTS_TEST_MODE_SELECTOR testMode,
                                                tagTS_PORT_INDICATOR_MODE indicator) = 0;
  /* 17 */ virtual RETURN_CODE HcClearPortFeature(uint8_t port, tagFW_HUB_PORT_FEATURE_SELECTOR feature) = 0;
  /* 18 */ virtual RETURN_CODE Enumerate(uint32_t, CDeviceNode** node, uint8_t*, bool) = 0;
  /* 19 */ virtual RETURN_CODE EnumerateNoEnum(uint32_t, CDeviceNode** node, uint8_t*) = 0;
  /* 20 */ virtual RETURN_CODE ReEnumerateHostPort(CDeviceNode* node, uint8_t port, bool, CDeviceNode** newNode, bool,
                                                   bool) = 0;
  /* 21 */ virtual RETURN_CODE ReEnumerateHubPort(CDeviceNode* node, uint8_t port, bool, CDeviceNode** newNode, bool,
                                                  bool) = 0;
  /* 22 */ virtual RETURN_CODE HCReset() = 0;
  /* 23 */ virtual RETURN_CODE GetDevNotification(_DEV_NOTIFICATION_TYPE* notification, CTSEvent* event) = 0;
  /* 24 */ virtual RETURN_CODE ResetEndPoint(uint8_t slot, uint8_t number, uint8_t direction, bool option);
  /* 25 */ virtual void* OpenEndPointHandleEHCI(uint32_t, uint32_t, _USB_DEVICE_SPEED, uint32_t, uint32_t, uint32_t,
                                                tagTS_USB_ENDPOINT_TYPE, uint32_t, uint8_t, uint8_t, uint8_t, uint8_t,
                                                bool, uint8_t, uint8_t, uint8_t, uint8_t, bool);
  /* 26 */ virtual void* OpenEndPointHandleXHCI(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction,
                                                uint8_t type, uint32_t maxPacket, uint8_t maxBurst,
                                                uint16_t bytesPerInterval, uint8_t interval, uint8_t mult,
                                                uint8_t hubFlag, uint8_t hubPorts, uint8_t errorCount);
  /* 27 */ virtual RETURN_CODE CloseEndPointHandle(void* handle, uint32_t, tagTS_USB_ENDPOINT_TYPE);
  /* 28 */ virtual RETURN_CODE OpenStreamsHandles(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction,
                                                  uint8_t type, uint32_t maxPacket, uint8_t maxBurst,
                                                  uint16_t bytesPerInterval, uint8_t interval, uint8_t mult,
                                                  uint8_t hubFlag, uint8_t hubPorts, uint16_t maxPrimaryStreams,
                                                  uint16_t numberOfStreams, void** handles);
  /* 29 */ virtual RETURN_CODE CloseStreamsHandles(void* handle);
  /* 30 */ virtual RETURN_CODE DoRequest(tagTS_CONTROL_REQUEST& request, void* endpoint0, CTSEvent* event,
                                         uint32_t timeout) = 0;
  /* 31 */ virtual RETURN_CODE DoRequestDebug(tagTS_CONTROL_REQUEST& request, void* endpoint0, CTSEvent* event,
                                              uint32_t timeout, uint32_t wLength);
  /* 32 */ virtual RETURN_CODE DoControlTransferSingleStep(void* endpoint0, tagTS_CONTROL_TRANSFER_SINGLE_STEP* step,
                                                           uint32_t* startMicroframe, uint32_t* endMicroframe);
  /* 33 */ virtual RETURN_CODE DoControlTransferSingleStep(tagTS_CONTROL_TRANSFER_SINGLE_STEP* step);
  /* 34 */ virtual RETURN_CODE RestartTransfer(void* handle);
  /* 35 */ virtual RETURN_CODE DecodeAsyncReadWriteStatus(uint32_t status, bool in);
  /* 36 */ virtual bool CheckForMissedMicroFrame(uint32_t status);
  /* 37 */ virtual bool CheckForTransactionError(uint32_t status);
  /* 38 */ virtual RETURN_CODE EnableAsynchAdvanceInterrupt();
  /* 39 */ virtual RETURN_CODE DisableAsynchAdvanceInterrupt();
  /* 40 */ virtual RETURN_CODE EnableFLRollOverInterrupt();
  /* 41 */ virtual RETURN_CODE DisableFLRollOverInterrupt();
  /* 42 */ virtual RETURN_CODE StopAsyncList();
  /* 43 */ virtual RETURN_CODE StartAsyncList();
  /* 44 */ virtual RETURN_CODE StopPeriodicList();
  /* 45 */ virtual RETURN_CODE StartPeriodicList();
  /* 46 */ virtual int CancelIo(kx::platform::devio::Overlapped* overlapped);
  /* 47 */ virtual RETURN_CODE ResetAttachedDevice(uint8_t slot);
  /* 48 */ virtual RETURN_CODE DeleteSlot(uint8_t slot);
  /* 49 */ virtual RETURN_CODE SetDefaultDeviceState(uint8_t slot);
  /* 50 */ virtual RETURN_CODE EnumerateSetAddress(uint8_t slot, uint8_t* address);
  /* 51 */ virtual RETURN_CODE ResetRootHubPort(uint8_t port);
  /* 52 */ virtual RETURN_CODE GetEndpointState(void* handle, uint8_t* state);
  /* 53 */ virtual RETURN_CODE ClearIsochCounters(void* handle);
  /* 54 */ virtual RETURN_CODE CheckIsochUnderrun(void* handle, tagCHECK_OVERRUN_UNDERRUN* counters);
  /* 55 */ virtual RETURN_CODE CheckIsochOverrun(void* handle, tagCHECK_OVERRUN_UNDERRUN* counters);
  /* 56 */ virtual RETURN_CODE EvaluateContext(tagXHCI_ENUMERATE* record);
  /* 57 */ virtual RETURN_CODE EvaluateContext(void* endpoint0, uint16_t maxPacketSize);
  /* 58 */ virtual RETURN_CODE SetHubParameters(tagXHCI_ENUMERATE* record);
  /* 59 */ virtual RETURN_CODE GetMaxPSA(uint32_t& maxPsa);
  /* 60 */ virtual RETURN_CODE GetMaxStreamsDriver(uint32_t& maxStreams);
  /* 61 */ virtual RETURN_CODE GetDriverVersion(uint32_t& version);
  /* 62 */ virtual RETURN_CODE EnumerateDeviceForResetTest(CPort* port, uint8_t, uint8_t, _USB_DEVICE_SPEED speed,
                                                           uint8_t, uint16_t& value, uint32_t,
                                                           UCharArrayPtr& bytes);
  /* 63 */ virtual void DeleteUCHARArray(unsigned char* bytes);
  /* 64 */ virtual RETURN_CODE Write80();
  /* 65 */ virtual RETURN_CODE WaitForPortStatusChange(_PORTSTATUS* status, CTSEvent* event);
  /* 66 */ virtual void GetTransferStatus(CTSEvent* event, uint32_t* status);
  /* 67 */ virtual RETURN_CODE GetDescriptorOnlyOnHubPort(CDevice* device, uint8_t port);
  /* 68 */ virtual RETURN_CODE GetDescriptorOnlyOnHostPort(uint8_t port, CDeviceNode* node);
  // An endpoint's changed context told to the stack, open or not yet opened
  // (slot 69 is the protected PrepTransferRequest): its new interval (on the
  // xHCI stack the controller's Evaluate Context of the endpoint) and the
  // commit of all its changes (Configure Endpoint). 0 when the stack takes
  // it; a stack that keeps no endpoint contexts of its own has nothing to
  // refuse and answers 0.
  /* 70 */ virtual RETURN_CODE EvaluateEndpointXHCI(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction,
                                                    uint8_t type, uint32_t maxPacket, uint8_t maxBurst,
                                                    uint16_t bytesPerInterval, uint8_t interval, uint8_t mult,
                                                    uint8_t hubFlag, uint8_t hubPorts);
  /* 71 */ virtual RETURN_CODE ConfigureEndpointXHCI(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction,
                                                     uint8_t type, uint32_t maxPacket, uint8_t maxBurst,
                                                     uint16_t bytesPerInterval, uint8_t interval, uint8_t mult,
                                                     uint8_t hubFlag, uint8_t hubPorts);

  // --- Non-virtual members ---
  bool SupportsFullDeviceAccess() const { return m_bFullDeviceAccess; }
  bool PromptUserDuringConnect() const { return m_pUserInput != nullptr && m_bPromptDuringConnect; }
  void SetUserInput(void* userInput) { m_pUserInput = userInput; }
  CHostController* GetCurrentHostController() const { return m_pCurrentHostController; }
  void SetCurrentHostController(CHostController* controller) { m_pCurrentHostController = controller; }
  void EnableMultiTTEnumeration() { m_bMultiTTEnumeration = true; }
  void DisableMultiTTEnumeration() { m_bMultiTTEnumeration = false; }
  bool MultiTTEnumeration() const { return m_bMultiTTEnumeration; }
  void EnumerationDebugDisplayLevel(uint32_t level) { m_EnumerationDebugDisplayLevel = level; }
  uint32_t EnumerationDebugDisplayLevel() const { return m_EnumerationDebugDisplayLevel; }
  tagTS_STACK_NAME StackName() const { return m_StackName; }
  void SetStackName(tagTS_STACK_NAME name) { m_StackName = name; }

  static uint32_t GetDefaultMaxPacketSize0(_USB_DEVICE_SPEED speed);
  // A 32-bit register through ReadRegister (slot 4).
  RETURN_CODE ReadRegisterUL(tagRegSelector selector, uint32_t& value);

  // The next descriptor of `type` in a run of concatenated descriptors.
  // `remaining` counts the bytes from `data` to the end, in and out; a
  // descriptor of the wanted type at `data` itself is skipped, so repeated
  // calls on the returned descriptor walk on. Null when there is none; never
  // reads outside the `remaining` bytes.
  static const uint8_t* FindDescriptorType(uint8_t type, const uint8_t* data, uint16_t& remaining);
  static _fwImagesEnum SearchFWTable(uint32_t speed, uint16_t vendorId, uint16_t productId);

 protected:
  // The transfer record of a request (slot 69): zero-filled, then the handle,
  // buffer, length and direction; with a setup word also the setup packet and
  // the option byte. The caller owns it and keeps it alive for as long as the
  // driver may write into it.
  /* 69 */ virtual std::unique_ptr<_XHCI_TRANSFER_REQUEST> PrepTransferRequest(void* handle, uint32_t direction,
                                                                               uint32_t setup, uint32_t wValue,
                                                                               uint32_t wIndex, uint32_t length,
                                                                               void* buffer, uint32_t flags);
  // The option byte for the caller's flags.
  uint8_t OptionByte(uint32_t flags) const;

  tagTS_STACK_NAME m_StackName{};
  bool m_bMultiTTEnumeration = false;
  void* m_pUserInput = nullptr;
  bool m_bPromptDuringConnect = false;
  uint8_t m_DefaultTransferFlag = 1;
  CXHCIDevIOCTL* m_pDevIOCTL = nullptr;
  CHostController* m_pCurrentHostController = nullptr;
  bool m_bDriverReady = false;
  uint32_t m_EnumerationDebugDisplayLevel = 5;
  bool m_bFullDeviceAccess = true;
};
