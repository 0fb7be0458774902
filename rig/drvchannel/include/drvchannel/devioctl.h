// The I/O-control channel to the xHCI test driver: one object per host
// controller turns each request of the rig services into exactly one
// I/O-control request on that controller's synchronous or overlapped handle.
//
// Results are BOOL-like ints (nonzero success). The channel never throws and
// never logs. Wire layouts are in <drvchannel/records.h>.
#pragma once

#include <drvchannel/driver_handles.h>
#include <drvchannel/records.h>
#include <platform/devio.h>
#include <platform/export.h>

#include <array>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------
// Records exchanged with the channel's callers.

// Register selector: register space, then byte offset within it.
struct tagRegSelector {
  uint32_t space = 0;
  uint32_t offset = 0;
};

// Transfer request. The caller fills the fields; the channel encodes them
// into `wire`, which is also the request's output buffer: an overlapped
// request may complete after the call returns, so the bytes live with the
// caller's record (which must outlive the request). After a waited call the
// fields are read back from `wire`.
struct _XHCI_TRANSFER_REQUEST : drvchannel::TransferRecord {
  std::array<uint8_t, drvchannel::kTransferRecordSize> wire{};
};

// Enumeration record, passed through the slot/address sequence.
struct tagXHCI_ENUMERATE : drvchannel::EnumerateRecord {};

// Controller information: a zero-terminated UTF-16 identification first.
struct tagHOST_CONTROLLER_INFO {
  std::array<uint8_t, drvchannel::kHostControllerInfoSize> bytes{};
  std::u16string Identification() const { return drvchannel::DecodeHostControllerIdentification(bytes); }
};

struct tagHOST_CONTROLLER_INFO_EXT : drvchannel::HostInfoExtRecord {};

// Second form of extended information: no request carries it.
struct tagHC_INFO_EXT {
  uint32_t value = 0;
};

// Isochronous overrun/underrun counters.
struct tagCHECK_OVERRUN_UNDERRUN : drvchannel::IsochCounterRecord {};

// Device notification: written by the driver when the (overlapped) request
// completes, so it is kept as the wire bytes; Decoded() gives the fields.
struct _DEV_NOTIFICATION_TYPE {
  std::array<uint8_t, drvchannel::kDeviceNotificationSize> bytes{};
  drvchannel::DeviceNotification Decoded() const {
    drvchannel::DeviceNotification n;
    drvchannel::DecodeDeviceNotification(bytes, n);
    return n;
  }
};

// Port status change record: no request carries it.
struct _PORTSTATUS {
  uint32_t value = 0;
};

// Host mode, sent as one byte by HCInitWithMode.
enum _HostMode : uint8_t {
  HostModeNormal = 0,
  HostModePrimitive = 1,
};

// ---------------------------------------------------------------------------
class KX_EXPORT CDevIOCTL {
 public:
  using Handle = kx::platform::devio::Handle;
  using Overlapped = kx::platform::devio::Overlapped;

  explicit CDevIOCTL(CDriverHandles* driverHandles);
  CDevIOCTL(const CDevIOCTL& other);
  CDevIOCTL& operator=(const CDevIOCTL& other);
  virtual ~CDevIOCTL();

  virtual int SelectHostController(uint32_t index);
  virtual int InitCompleted();
  virtual int ReadWriteRegister(tagRegSelector selector, uint32_t& value, int read);
  virtual int ReadWriteConfigSpace(uint32_t offset, uint32_t length, uint8_t* data, int read);
  virtual int ResetAttachedDevice(uint8_t value);
  virtual int GetHostControllerInfo(tagHOST_CONTROLLER_INFO* info);
  virtual int GetHostInfoExt(tagHOST_CONTROLLER_INFO_EXT* info);
  virtual int GetHostInfoExt(tagHC_INFO_EXT* info);
  virtual int DoControlTransfer(_XHCI_TRANSFER_REQUEST* request);
  virtual int DoSingleStepTransfer(_XHCI_TRANSFER_REQUEST* request);
  virtual int DoBulkTransfer(_XHCI_TRANSFER_REQUEST* request);
  virtual int SetDefaultDeviceState(uint32_t value);
  virtual int DeleteSlot(uint8_t slot);
  virtual int HCInit();
  virtual int EnumerateSetAddress(tagXHCI_ENUMERATE* record, uint32_t size);
  virtual int EnumerateGetSlotID(tagXHCI_ENUMERATE* record, uint32_t size);
  virtual int EnumerateAllocInputContext(tagXHCI_ENUMERATE* record, uint32_t size);
  virtual int EnumerateInitEPContext(tagXHCI_ENUMERATE* record, uint32_t size);
  virtual int PerformPortFunction(uint8_t port, uint32_t function, uint32_t parameter, uint32_t* result) = 0;
  virtual int GetPortStatus(uint8_t port, void* status, uint32_t size);
  virtual int GetPortLI(uint8_t port, void* linkInfo);
  virtual int OpenEndpointXHCI(void** handle, uint8_t slot, uint8_t port, uint8_t number, uint8_t direction,
                               uint8_t type, uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval,
                               uint8_t interval, uint8_t mult, uint8_t hubFlag, uint8_t hubPorts,
                               uint8_t errorCount);
  virtual int CloseEndpoint(void* handle);
  virtual int GetDevNotification(_DEV_NOTIFICATION_TYPE* notification, Overlapped* overlapped);
  virtual int CancelIo(Overlapped* overlapped);
  virtual int ResetRootHubPort(uint8_t port);
  virtual int GetDriverVersion(uint32_t& version);
  virtual int Write80();
  virtual int GetEndpointState(void* handle, uint8_t* state);
  virtual int ResetEndPoint(uint8_t slot, uint8_t number, uint8_t direction, bool option);
  virtual int HCInitWithMode(_HostMode mode);
  virtual int OpenStreams(void** handles, uint8_t slot, uint8_t port, uint8_t number, uint8_t direction,
                          uint8_t type, uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval,
                          uint8_t interval, uint8_t mult, uint8_t hubFlag, uint8_t hubPorts,
                          uint16_t maxPrimaryStreams, uint16_t numberOfStreams);
  virtual int CloseStreams(void* handle);
  virtual int ClearIsochCounters(void* handle);
  virtual int CheckIsochUnderrun(void* handle, tagCHECK_OVERRUN_UNDERRUN* counters);
  virtual int CheckIsochOverrun(void* handle, tagCHECK_OVERRUN_UNDERRUN* counters);
  virtual int GetMaxStreamsDriver(uint32_t& maxStreams);
  virtual int ReadWriteRegister64(tagRegSelector selector, uint64_t& value, int read);
  virtual int AllocateBuffer(uint32_t length, uint32_t alignment, void*& handle, void*& address,
                             uint64_t& address64);
  virtual int FreeBuffer(void* handle);
  virtual int ReadBuffer(void* handle, uint32_t offset, uint32_t length, void* out);
  virtual int WriteBuffer(void* handle, uint32_t offset, uint32_t length, void* in);
  virtual int GetControllerInfo(uint32_t& value, uint8_t& flag1, uint8_t& msiFlag);
  virtual int EvaluateContext(tagXHCI_ENUMERATE* record, uint32_t size);
  virtual int SetHubParameters(tagXHCI_ENUMERATE* record, uint32_t size);
  virtual int WaitForPortStatusChange(_PORTSTATUS* status, Overlapped* overlapped);
  virtual int GetTransferLength(Overlapped* overlapped, uint32_t* length);

 protected:
  // One request on the synchronous handle, with a local byte count that is
  // then ignored.
  int SendSync(uint32_t code, const void* input, uint32_t inputSize, void* output, uint32_t outputSize);

  Handle m_hDevice;
  Handle m_hOverlapped;
  int32_t m_refCount;
  CDriverHandles* m_pDriverHandles;
};

class KX_EXPORT CXHCIDevIOCTL : public CDevIOCTL {
 public:
  // The test driver's device interface class.
  static const kx::platform::devio::Guid& Guid;

  // The 4-byte result of a wait-for-interrupt request, written by the driver
  // when the request completes (so it is kept as the wire bytes).
  struct WAIT_FOR_INTERRUPT_PARAM {
    std::array<uint8_t, drvchannel::kInterruptResultSize> bytes{};
    uint32_t Value() const { return drvchannel::le::Get32(bytes, 0); }
  };

  explicit CXHCIDevIOCTL(CDriverHandles* driverHandles);

  int ReadWriteRegister(tagRegSelector selector, uint32_t& value, int read) override;
  int ReadWriteConfigSpace(uint32_t offset, uint32_t length, uint8_t* data, int read) override;
  int ResetAttachedDevice(uint8_t value) override;
  int GetHostInfoExt(tagHOST_CONTROLLER_INFO_EXT* info) override;
  using CDevIOCTL::GetHostInfoExt;
  int DoControlTransfer(_XHCI_TRANSFER_REQUEST* request) override;
  int DoSingleStepTransfer(_XHCI_TRANSFER_REQUEST* request) override;
  int DoBulkTransfer(_XHCI_TRANSFER_REQUEST* request) override;
  int DeleteSlot(uint8_t slot) override;
  int HCInit() override;
  int EnumerateSetAddress(tagXHCI_ENUMERATE* record, uint32_t size) override;
  int EnumerateGetSlotID(tagXHCI_ENUMERATE* record, uint32_t size) override;
  int EnumerateAllocInputContext(tagXHCI_ENUMERATE* record, uint32_t size) override;
  int EnumerateInitEPContext(tagXHCI_ENUMERATE* record, uint32_t size) override;
  int PerformPortFunction(uint8_t port, uint32_t function, uint32_t parameter, uint32_t* result) override;
  int GetPortStatus(uint8_t port, void* status, uint32_t size) override;
  int GetPortLI(uint8_t port, void* linkInfo) override;
  int OpenEndpointXHCI(void** handle, uint8_t slot, uint8_t port, uint8_t number, uint8_t direction,
                       uint8_t type, uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval,
                       uint8_t interval, uint8_t mult, uint8_t hubFlag, uint8_t hubPorts,
                       uint8_t errorCount) override;
  int CloseEndpoint(void* handle) override;
  int GetDevNotification(_DEV_NOTIFICATION_TYPE* notification, Overlapped* overlapped) override;
  int GetDriverVersion(uint32_t& version) override;
  int Write80() override;
  int GetEndpointState(void* handle, uint8_t* state) override;
  int ResetEndPoint(uint8_t slot, uint8_t number, uint8_t direction, bool option) override;
  int HCInitWithMode(_HostMode mode) override;
  int OpenStreams(void** handles, uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                  uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval, uint8_t interval,
                  uint8_t mult, uint8_t hubFlag, uint8_t hubPorts, uint16_t maxPrimaryStreams,
                  uint16_t numberOfStreams) override;
  int CloseStreams(void* handle) override;
  int ClearIsochCounters(void* handle) override;
  int CheckIsochUnderrun(void* handle, tagCHECK_OVERRUN_UNDERRUN* counters) override;
  int CheckIsochOverrun(void* handle, tagCHECK_OVERRUN_UNDERRUN* counters) override;
  int GetMaxStreamsDriver(uint32_t& maxStreams) override;
  int ReadWriteRegister64(tagRegSelector selector, uint64_t& value, int read) override;
  int AllocateBuffer(uint32_t length, uint32_t alignment, void*& handle, void*& address,
                     uint64_t& address64) override;
  int FreeBuffer(void* handle) override;
  int ReadBuffer(void* handle, uint32_t offset, uint32_t length, void* out) override;
  int WriteBuffer(void* handle, uint32_t offset, uint32_t length, void* in) override;
  int GetControllerInfo(uint32_t& value, uint8_t& flag1, uint8_t& msiFlag) override;
  int EvaluateContext(tagXHCI_ENUMERATE* record, uint32_t size) override;
  int SetHubParameters(tagXHCI_ENUMERATE* record, uint32_t size) override;

  // Posts a wait for the next controller interrupt on the overlapped handle.
  // 1 while the wait is outstanding (or when it completed at once).
  int RequestWaitForInterrupt(WAIT_FOR_INTERRUPT_PARAM& result, Overlapped& overlapped);
  // The outcome of a posted wait; `wait` nonzero blocks until it completes.
  int WaitForInterruptResult(Overlapped& overlapped, int wait);
  // An endpoint's changed context, open or not: its new interval (Evaluate
  // Context) or the commit of every change (Configure Endpoint). 1 when the
  // driver took it.
  int EvaluateEndpoint(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                       uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval, uint8_t interval,
                       uint8_t mult, uint8_t hubFlag, uint8_t hubPorts);
  int ConfigureEndpoint(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                        uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval, uint8_t interval,
                        uint8_t mult, uint8_t hubFlag, uint8_t hubPorts);

 private:
  // One enumeration step: the record (at most its 24 bytes) in and out.
  int SendEnumerate(uint32_t code, tagXHCI_ENUMERATE* record, uint32_t size);
  // Sends an endpoint record and reads `outputSize` bytes of handles back.
  int SendEndpointRecord(uint32_t code, const drvchannel::EndpointRecord& record, void* output,
                         uint32_t outputSize);
  int SendHandle(uint32_t code, void* handle, void* output, uint32_t outputSize);
  int CheckIsochCounters(uint32_t code, void* handle, tagCHECK_OVERRUN_UNDERRUN* counters);
  // A request without input that answers one 32-bit value; `value` is left
  // as it was when the request fails.
  int ReadU32(uint32_t code, uint32_t& value);
};
