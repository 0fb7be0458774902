// The bridge device interface: the one object through which the bridge tests
// (and the authentication tests of another module, which derive their own
// bridge class from it) reach a USB Type-C bridge. It binds to the device
// under test of a test context, finds the bridge interface with its Bridge
// Capability descriptor and its status endpoint (the interrupt IN endpoint on
// which every answer and event arrives), opens that endpoint and pairs every
// class request with the read of its notification.
//
// Every asynchronous exchange returns the status triple (read start, control
// request, read completion), each 0x80000000 when its step did not run and
// the third 0x80005001 when the notification did not come in time. Request
// operations never throw; construction throws KXRunTimeException.
#pragma once

#include <bridgetests/auth_records.h>
#include <bridgetests/bridge_records.h>

#include <benchcore/TestStatus.h>
#include <desckit/usb_descriptors.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>
#include <probeservices/async_control_transfer.h>
#include <rigservices/ts_types.h>

#include <cstdint>
#include <memory>

class CConfigDescriptor;
class CDevice;
class CTestDeviceEndPoint;
class CTSEvent;
class CTSInterface;
class CXhciHelper;

// What the search of a configuration found of its bridge interface.
struct BridgeInterfaceFound {
  _USB_INTERFACE_DESCRIPTOR interface{};
  _USB_BRIDGE_CAPABILITY_DESCRIPTOR capability{};
  _USB_ENDPOINT_DESCRIPTOR endpoint{};
  uint8_t number = 0xFF;
};

// Walks the configuration's interfaces for the one bridge interface (class
// 12h) followed by its Bridge Capability and endpoint descriptors; throws
// KXRunTimeException with what is wrong (a second bridge interface, a missing
// descriptor, no bridge interface). A descriptor too short for what is read
// of it counts as the wrong descriptor.
KX_EXPORT BridgeInterfaceFound FindBridgeInterface(const CConfigDescriptor& configuration);

// Builds and opens the status endpoint of the bridge interface of the
// configuration `configIndex` of the helper's device under test; logs why
// and returns null when it cannot. The caller owns the endpoint.
KX_EXPORT CTestDeviceEndPoint* Bridge_MakeInterruptEndpoint(CXhciHelper& helper, unsigned char configIndex);

class KX_EXPORT CBridgeDevWrapper {
 public:
  static constexpr uint32_t kRequestTimeoutMs = 5000;

  CBridgeDevWrapper(tagKX_IOPTRS* context, unsigned char configIndex);
  CBridgeDevWrapper(const CBridgeDevWrapper&) = delete;
  CBridgeDevWrapper& operator=(const CBridgeDevWrapper&) = delete;
  CBridgeDevWrapper(CBridgeDevWrapper&&) = delete;
  CBridgeDevWrapper& operator=(CBridgeDevWrapper&&) = delete;
  virtual ~CBridgeDevWrapper();

  CDevice* GetDUT() const { return m_pDevice; }
  CTestDeviceEndPoint* StatusEndpoint() const { return m_pStatusEndpoint.get(); }
  const _USB_INTERFACE_DESCRIPTOR& GetInterfaceDescriptor() const { return m_InterfaceDescriptor; }
  const _USB_BRIDGE_CAPABILITY_DESCRIPTOR& GetCapabilityDescriptor() const { return m_CapabilityDescriptor; }
  const _USB_ENDPOINT_DESCRIPTOR& GetBridgeEndpointDescriptor() const { return m_EndpointDescriptor; }
  // Only meaningful while the wrapper has a manager (not after a failed ReInit).
  CAsyncControlTransferMgr& GetAsyncControlTransferMgr() { return *m_pTransferMgr; }
  bool HasTransferMgr() const { return m_pTransferMgr != nullptr; }
  uint8_t GetBridgeInterfaceNumber() const { return m_BridgeInterfaceNumber; }

  // Re-enumerates (one retry) and rebinds the status endpoint and manager.
  // After a second failure, or when the endpoint cannot be rebuilt, the
  // wrapper keeps no device, endpoint or manager and the result is negative.
  RETURN_CODE ReInit(CXhciHelper& helper);

  // ---- class requests ----
  RETURN_CODE GetPDDataRequest(void* buffer, uint16_t length, uint8_t connector, uint8_t target, uint8_t kind,
                               uint8_t interface);
  AsyncTransferResult SendPDDataRequest(_BRIDGE_NOTIFICATION& notification, const void* data, uint16_t length,
                                        uint8_t connector, uint8_t target, uint8_t kind, uint8_t interface,
                                        uint32_t timeoutMs);
  AsyncTransferResult SendPDDataRequestStart(_BRIDGE_NOTIFICATION& notification, const void* data, uint16_t length,
                                             CTSEvent& event, uint8_t connector, uint8_t target, uint8_t kind,
                                             uint8_t interface, bool cancelOnFailure, uint32_t timeoutMs);
  RETURN_CODE SendPDDataRequestComplete(CTSEvent& event, bool cancelOnTimeout, uint32_t timeoutMs);
  // `unusedLength` is not read: the command is always 8 bytes.
  AsyncTransferResult SendPPMCommandRequest(uint8_t interface, const _BRIDGE_PPM_COMMAND& command,
                                            uint16_t unusedLength, void* response, uint16_t responseLength,
                                            uint32_t timeoutMs);
  AsyncTransferResult SendPPMCommandRequestStart(uint8_t interface, const _BRIDGE_PPM_COMMAND& command,
                                                 uint16_t unusedLength, void* response, uint16_t responseLength,
                                                 CTSEvent& event, bool cancelOnFailure, uint32_t timeoutMs);
  RETURN_CODE SendPPMCommandRequestComplete(CTSEvent& event, bool cancelOnTimeout, uint32_t timeoutMs);
  static void InitSendPDDataTransfer(tagTS_CONTROL_REQUEST& request, const void* data, uint16_t length,
                                     uint8_t connector, uint8_t target, uint8_t kind, uint8_t interface);
  static void InitSendPPMCommandTransfer(tagTS_CONTROL_REQUEST& request, const _BRIDGE_PPM_COMMAND& command,
                                         uint8_t interface);
  // GET_PD_DATA's record (device to host into the buffer).
  static void InitGetPDDataTransfer(tagTS_CONTROL_REQUEST& request, void* buffer, uint16_t length, uint8_t connector,
                                    uint8_t target, uint8_t kind, uint8_t interface);

  // ---- PPM command builders: each zeroes the 8 bytes first ----
  static void InitPPMResetCommandStruct(_BRIDGE_PPM_COMMAND& command);
  static void InitCancelCommandStruct(_BRIDGE_PPM_COMMAND& command);
  static void InitAckPPMCommandResponseCommandStruct(_BRIDGE_COMMAND_ACK_PCR_PAN& command);
  static void InitAckPPMAsynchNotificationCommandStruct(_BRIDGE_COMMAND_ACK_PCR_PAN& command);
  static void InitAckPcrPanStruct(_BRIDGE_COMMAND_ACK_PCR_PAN& command, bool ackCommandCompleted,
                                  bool ackConnectorChange);
  static void InitSetNotificationEnableCommandStruct(_BRIDGE_COMMAND_SET_NOTIFICATION_ENABLE& command,
                                                     const _PPM_NOTIFICATION_ENABLE& mask);
  static void InitSetNotificationEnableCommandStruct(_BRIDGE_COMMAND_SET_NOTIFICATION_ENABLE& command,
                                                     uint16_t mask);
  static void InitGetCapabilityCommandStruct(_BRIDGE_PPM_COMMAND& command);
  static void InitGetConnectorCapabilityCommandStruct(_BRIDGE_PPM_COMMAND_WITH_CONNECTOR& command, uint8_t connector);
  void InitGetPDOsCommandStruct(_BRIDGE_COMMAND_GET_PDOS& command, uint8_t connector, bool partnerPdo,
                                uint8_t pdoOffset, bool source, uint8_t sourceCapabilitiesType,
                                uint8_t numberOfPdosField) const;
  static void InitGetConnectorStatusCommandStruct(_BRIDGE_PPM_COMMAND_WITH_CONNECTOR& command, uint8_t connector);
  static void InitGetErrorStatusCommandStruct(_BRIDGE_PPM_COMMAND& command);

  // ---- PPM commands: send one, read its response (5000 ms); no acknowledgement ----
  AsyncTransferResult PPMCommandPPMReset(uint8_t interface, SPPMCommonResponse& response);
  AsyncTransferResult PPMCommandCancel(uint8_t interface, SPPMCommonResponse& response);
  AsyncTransferResult PPMCommandSetNotificationEnable(uint8_t interface, SPPMCommonResponse& response, uint16_t mask);
  AsyncTransferResult PPMCommandSetNotificationEnable(uint8_t interface, SPPMCommonResponse& response,
                                                      const _PPM_NOTIFICATION_ENABLE& mask);
  AsyncTransferResult PPMCommandACK_PCR_PAN(uint8_t interface, SPPMCommonResponse& response,
                                            bool ackCommandCompleted, bool ackConnectorChange);
  AsyncTransferResult PPMCommandACKCommandResponse(uint8_t interface, SPPMCommonResponse& response);
  AsyncTransferResult PPMCommandACKAsyncNotification(uint8_t interface, SPPMCommonResponse& response);
  AsyncTransferResult PPMCommandGetCapability(uint8_t interface, SFullGetCapabilityResponse& response);
  AsyncTransferResult PPMCommandGetConnectorCapability(uint8_t interface,
                                                       SFullGetConnectorCapabilityResponse& response,
                                                       uint8_t connector);
  AsyncTransferResult PPMCommandGetPDOs(uint8_t interface, SFullGetPDOsResponse& response, uint8_t connector,
                                        bool partnerPdo, uint8_t pdoOffset, bool source,
                                        uint8_t sourceCapabilitiesType, uint8_t numberOfPdosField);
  AsyncTransferResult PPMCommandGetConnectorStatus(uint8_t interface, SFullGetConnectorStatusResponse& response,
                                                   uint8_t connector);
  AsyncTransferResult PPMCommandGetErrorStatus(uint8_t interface, SFullGetErrorStatusResponse& response);

  // ---- authentication messages (data kind AUTH) ----
  // Each request clears the notification, sends its message as SET_PD_DATA
  // and awaits the notification for 5000 ms; the triple is the result.
  static void InitAuthRequestGetDigests(_AUTH_MESSAGE_HEADER& header);
  static void InitAuthRequestGetCertificate(_AUTH_GET_CERTIFICATE_MESSAGE_HEADER& header, uint8_t slot,
                                            uint16_t offset, uint16_t length);
  static void InitAuthRequestChallenge(_AUTH_CHALLENGE_MESSAGE_HEADER& header, uint8_t slot);
  // 32 fresh bytes from the system's random source; a null buffer throws
  // KXRunTimeException.
  static void GenerateNonce(unsigned char* out);
  AsyncTransferResult AuthRequestGetDigests(_BRIDGE_NOTIFICATION& notification, uint8_t connector, uint8_t target,
                                            uint8_t interface);
  AsyncTransferResult AuthRequestGetDigests(_BRIDGE_NOTIFICATION& notification, uint8_t connector, uint8_t target,
                                            uint8_t interface, const _AUTH_MESSAGE_HEADER& header);
  AsyncTransferResult AuthRequestGetCertificate(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                uint8_t target, uint8_t interface, uint8_t slot, uint16_t offset,
                                                uint16_t length);
  AsyncTransferResult AuthRequestGetCertificate(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                uint8_t target, uint8_t interface,
                                                const _AUTH_GET_CERTIFICATE_MESSAGE_HEADER& header);
  AsyncTransferResult AuthRequestChallenge(_BRIDGE_NOTIFICATION& notification, uint8_t connector, uint8_t target,
                                           uint8_t interface, uint8_t slot);
  AsyncTransferResult AuthRequestChallenge(_BRIDGE_NOTIFICATION& notification, uint8_t connector, uint8_t target,
                                           uint8_t interface, const _AUTH_CHALLENGE_MESSAGE_HEADER& header);
  // The 4-byte header first; a DIGESTS one is read again whole (4 + 32 per
  // slot of its mask). A header read of another size gives 0x80000000.
  RETURN_CODE AuthResponseDigests(_AUTH_DIGESTS_RESPONSE& response, uint8_t connector, uint8_t target,
                                  uint8_t interface);
  // Reads length + 4 bytes.
  RETURN_CODE AuthResponseCertificate(_AUTH_CERTIFICATE_RESPONSE& response, uint8_t connector, uint8_t target,
                                      uint8_t interface, uint16_t length);
  RETURN_CODE AuthResponseChallengeAuth(_AUTH_CHALLENGE_AUTH_RESPONSE& response, uint8_t connector, uint8_t target,
                                        uint8_t interface);

 private:
  struct EndpointDeleter {
    void operator()(CTestDeviceEndPoint* endpoint) const;
  };
  // Any 8-byte command record, sent as it is.
  AsyncTransferResult SendCommandBytes(uint8_t interface, const void* command, void* response,
                                       uint16_t responseLength);
  void Bind(CXhciHelper& helper);

  CDevice* m_pDevice = nullptr;
  CTSInterface* m_pInterface = nullptr;
  std::unique_ptr<CTestDeviceEndPoint, EndpointDeleter> m_pStatusEndpoint;
  std::unique_ptr<CAsyncControlTransferMgr> m_pTransferMgr;
  _USB_INTERFACE_DESCRIPTOR m_InterfaceDescriptor{};
  _USB_BRIDGE_CAPABILITY_DESCRIPTOR m_CapabilityDescriptor{};
  _USB_ENDPOINT_DESCRIPTOR m_EndpointDescriptor{};
  uint8_t m_BridgeInterfaceNumber = 0xFF;
  uint8_t m_ConfigIndex = 0;
};

// The triple of an exchange that did not run at all.
KX_EXPORT AsyncTransferResult BridgeNothingRan();
