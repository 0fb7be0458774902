// The completion object of one asynchronous request to the test stack: a
// platform event inside the Overlapped record that the driver channel hands
// to the driver, and the 32-bit completion status word the driver writes when
// the request ends (bits 0-23 bytes moved, bits 24-31 the status byte).
//
// One event serves one request at a time. It is not copyable: the event and
// the buffers are the object's own. Destroying an event whose request is
// still in flight cancels that request and waits for it to end first, so the
// driver never writes into freed memory.
#pragma once

#include <rigservices/ts_types.h>

#include <drvchannel/devioctl.h>
#include <platform/devio.h>
#include <platform/event.h>
#include <platform/export.h>

#include <cstdint>
#include <memory>

class KX_EXPORT CTSEvent {
 public:
  using Overlapped = kx::platform::devio::Overlapped;

  CTSEvent();
  explicit CTSEvent(CTSInterface* iface, tagEVENT_TYPE type = TS_EVENT_DEFAULT);
  ~CTSEvent();
  CTSEvent(const CTSEvent&) = delete;
  CTSEvent& operator=(const CTSEvent&) = delete;

  // Binds the interface, clears both buffers and the status word, and makes
  // a new auto-reset event, not signalled.
  void Initialize(CTSInterface* iface, tagEVENT_TYPE type = TS_EVENT_DEFAULT);
  // Binds the interface, clears the data buffer and makes a new manual-reset
  // event; the status word and the second buffer keep their values.
  void InitializeManualReset(CTSInterface* iface, tagEVENT_TYPE type = TS_EVENT_DEFAULT);

  kx::platform::Event* GetEvent() const { return m_Overlapped.event; }
  Overlapped* GetOverlapped() { return &m_Overlapped; }
  void* GetBuffer() const { return m_pDataBuffer; }
  // Where the driver writes the completion status word.
  uint32_t* GetStatusBuffer() { return &m_StatusBuffer; }
  CTSInterface* GetInterface() const { return m_pInterface; }

  // Non-zero on success, 0 without an event.
  int SetEvent();
  int ResetEvent();
  // 0 when signalled, 0x80005001 on time-out, 0x80000000 without an event.
  RETURN_CODE WaitOnEvent(uint32_t milliseconds);
  bool IsSignalled();

  // The decoded status of the finished request (0 for an unbound event).
  RETURN_CODE GetStatus(bool in);
  uint32_t GetLengthTransfered() const { return m_StatusBuffer & 0x00FFFFFFu; }
  bool CheckForTransactionError();

  // The transfer record of the asynchronous control request that uses this
  // event: the driver writes into it until the request ends, so it lives
  // with the event (and is replaced by the next request's).
  void KeepRecord(std::unique_ptr<_XHCI_TRANSFER_REQUEST> record);
  // Ends the request still in flight on this event (cancelled, then waited for).
  void EndPendingRequest();

 private:
  void MakeEvent(kx::platform::ResetMode mode);

  Overlapped m_Overlapped;
  uint32_t m_StatusBuffer = 0;
  void* m_pDataBuffer = nullptr;
  CTSInterface* m_pInterface = nullptr;
  void* m_pSecondBuffer = nullptr;
  std::unique_ptr<kx::platform::Event> m_pEvent;
  std::unique_ptr<_XHCI_TRANSFER_REQUEST> m_pRecord;
};
