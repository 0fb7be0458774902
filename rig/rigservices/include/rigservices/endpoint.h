// A data endpoint of a device on the bus under test: its parameters as the
// xHCI endpoint context needs them, the driver's handle of the opened
// endpoint (or of each stream of a stream set), and the transfer through it.
//
// Two states: taken or free, and closed or open. The test-services root
// takes a free endpoint with Open(key) before handing it out; opening it
// (Open(), OpenStreams) keeps it taken, and only its owner's Close frees it
// again, so an open endpoint is never handed to a second caller, nor closed
// by another caller's search. The lock guards only the taken flag. An
// endpoint owns its handle and stream array, so it is not copyable.
#pragma once

#include <rigservices/ts_types.h>

#include <desckit/usb_descriptors.h>
#include <platform/export.h>

#include <cstdint>
#include <memory>
#include <mutex>

struct tagCHECK_OVERRUN_UNDERRUN;

inline constexpr tagTS_USB_ENDPOINT_TYPE TS_USB_ENDPOINT_NOT_SET = static_cast<tagTS_USB_ENDPOINT_TYPE>(4);
using tagTS_ENDPOINT_ADDRESS = uint8_t;

class KX_EXPORT CEndPoint {
 public:
  // The one key the test-services root reserves endpoints with.
  static constexpr uint32_t kReservationKey = 0x4B584550;  // "KXEP"

  explicit CEndPoint(CTSInterface* iface);
  // Built around a handle someone else opened: starts open and reserved and
  // never closes that handle.
  explicit CEndPoint(void* handle);
  CEndPoint(const CEndPoint&) = delete;
  CEndPoint& operator=(const CEndPoint&) = delete;

  /* 0 */ virtual ~CEndPoint();
  /* 1 */ virtual RETURN_CODE GetMaxPacketSize(uint32_t* size);
  /* 2 */ virtual uint32_t GetIsoMaxPacketSize();
  /* 3 */ virtual RETURN_CODE GetTransferType(tagTS_USB_ENDPOINT_TYPE* type);
  /* 4 */ virtual RETURN_CODE GetPeriod(unsigned char* period);
  /* 5 */ virtual RETURN_CODE DoTransfer(void* buffer, uint32_t length, CTSEvent* event, uint32_t timeout,
                                         unsigned char option, uint32_t flags);
  /* 6 */ virtual RETURN_CODE Close();
  /* 7 */ virtual RETURN_CODE SetMaxBurst(unsigned char burst);
  /* 8 */ virtual RETURN_CODE SetBytesPerInterval();
  /* 9 */ virtual RETURN_CODE GetLoopBackPartner(CEndPoint** partner);
  /* 10 */ virtual RETURN_CODE CheckRequirements(tagTS_USB_ENDPOINT_TYPE type, _USB_DEVICE_SPEED speed,
                                                 unsigned char direction, uint32_t maxPacket, unsigned char burst,
                                                 unsigned char mult);
  /* 11 */ virtual RETURN_CODE SetTransferType(tagTS_USB_ENDPOINT_TYPE type);
  /* 12 */ virtual RETURN_CODE SetMaxPacketSize(uint32_t size);
  /* 13 */ virtual RETURN_CODE EnableLoopBack();
  /* 14 */ virtual RETURN_CODE CommitChanges(bool first, bool second);
  /* 15 */ virtual RETURN_CODE UpdateEndpointMaxPacketSize(unsigned short size);
  /* 16 */ virtual void UpdateDeviceAddress(unsigned char address) { m_DeviceAddress = address; }
  /* 17 */ virtual void UpdateSlotID(unsigned char slot) { m_SlotID = slot; }

  static RETURN_CODE DoTransfer(CEndPoint* endpoint, void* buffer, uint32_t length, CTSEvent* event,
                                uint32_t timeout, unsigned char option, uint32_t flags);

  RETURN_CODE GetAddress(tagTS_ENDPOINT_ADDRESS* address) const;
  RETURN_CODE GetDeviceAddress(unsigned char* address) const;
  RETURN_CODE GetDirection(unsigned char* direction) const;
  RETURN_CODE GetEndPointNumber(unsigned char* number) const;
  RETURN_CODE GetTransferHandle(void** handle) const;
  unsigned char GetMaxBurst() const { return m_MaxBurst; }
  unsigned short GetNumOpenStreams() const { return m_NumOpenStreams; }
  unsigned short GetBytesPerInterval() const { return m_BytesPerInterval; }
  unsigned char GetInterval() const { return m_Interval; }
  unsigned char GetMult() const { return m_Mult; }
  CDevice* GetDevice() const { return m_pDevice; }
  bool IsReserved() const;
  bool StreamsOpen() const { return m_bStreamsOpen; }

  RETURN_CODE SetBytesPerInterval(unsigned short bytes);
  RETURN_CODE SetInterval(unsigned char interval);
  RETURN_CODE SetMult(unsigned char mult);
  RETURN_CODE SetHubFlag(unsigned char flag);
  RETURN_CODE SetNumberOfHubPorts(unsigned char ports);
  // Converts a descriptor bInterval into the xHCI interval exponent and
  // tells the stack (EvaluateEndpointXHCI); 0x80000000 for an endpoint that
  // is neither isochronous nor interrupt, the stack's code when it refuses
  // the interval (the endpoint's interval then stays as it was).
  RETURN_CODE SetBInterval(unsigned char bInterval);
  // The xHCI interval of a bInterval that is an exponent of microframes
  // (2^(bInterval-1)): bInterval - 1. bInterval 0 is out of range and read
  // as 1; subtracting from it would give interval 255, which no controller
  // takes.
  static unsigned char ExponentInterval(unsigned char bInterval) {
    return static_cast<unsigned char>(bInterval == 0 ? 0 : bInterval - 1);
  }

  // Takes a free endpoint for the caller: 0, 0x80003009 when it is taken
  // (reserved or open), 0x80000000 for any key but the reservation key.
  RETURN_CODE Open(uint32_t key);
  // Gives back a reservation taken with Open(key) on an endpoint nobody
  // opened; an open endpoint stays taken (0x80003009) until it is closed.
  RETURN_CODE Release(uint32_t key);
  // Opens the driver's handle (or the stream set); the endpoint stays taken
  // until Close.
  RETURN_CODE Open();
  RETURN_CODE OpenStreams(unsigned short count, unsigned short maxPrimaryStreams);
  RETURN_CODE CloseStreams();
  void* GetStream(unsigned short n) const;

  RETURN_CODE ReStartTransfer();
  RETURN_CODE GetEndpointState(unsigned char* state);
  RETURN_CODE ClearIsochCounters();
  RETURN_CODE CheckIsochOverrun(tagCHECK_OVERRUN_UNDERRUN* counters);
  RETURN_CODE CheckIsochUnderrun(tagCHECK_OVERRUN_UNDERRUN* counters);

 protected:
  void SetReserved(bool reserved);
  // Closes the driver's handle or stream set and keeps the endpoint taken.
  void CloseHandle();
  unsigned char EndpointNumber() const { return m_EndpointAddress & 0x7F; }
  unsigned char Direction() const { return (m_EndpointAddress & 0x80) != 0 ? 1 : 0; }
  // The xHCI interval exponent of a descriptor bInterval at the endpoint's
  // speed and type.
  uint8_t IntervalOf(unsigned char bInterval) const;

  CDevice* m_pDevice = nullptr;
  uint32_t m_MaxPacketSize = 0;
  uint32_t m_IsoMaxPacketSize = 0;
  uint32_t m_TransferParameter1 = 0;
  uint32_t m_TransferParameter2 = 0;
  tagTS_USB_ENDPOINT_TYPE m_TransferType = TS_USB_ENDPOINT_NOT_SET;
  uint8_t m_Period = 0;
  uint8_t m_EndpointAddress = 0;
  uint8_t m_MaxBurst = 0;
  uint8_t m_DeviceAddress = 0;
  uint8_t m_ParentHubAddress = 0;
  uint8_t m_ParentHubPort = 0;
  _USB_DEVICE_SPEED m_DeviceSpeed = UsbLowSpeed;
  uint16_t m_MaxPacketSize0 = 0;
  mutable std::mutex m_Lock;
  bool m_bReserved = false;
  uint8_t m_SlotID = 0;
  uint16_t m_BytesPerInterval = 0;
  uint8_t m_Interval = 0;
  uint8_t m_Mult = 0;
  uint8_t m_HubFlag = 0;
  uint8_t m_NumberOfHubPorts = 0;
  uint8_t m_ErrorCount = 0;
  void* m_pTransferHandle = nullptr;
  bool m_bStreamsOpen = false;
  uint16_t m_NumOpenStreams = 0;
  CTSInterface* m_pInterface = nullptr;
  std::unique_ptr<void*[]> m_StreamHandles;
  bool m_bBorrowedHandle = false;
};
