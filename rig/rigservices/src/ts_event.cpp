#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>

#include <benchcore/OutputBuffer.h>

#include <cstdlib>

#include "internal.h"

using namespace rigservices;
namespace devio = kx::platform::devio;

CTSEvent::CTSEvent() = default;

CTSEvent::CTSEvent(CTSInterface* iface, tagEVENT_TYPE type) { Initialize(iface, type); }

CTSEvent::~CTSEvent() {
  EndPendingRequest();
  std::free(m_pDataBuffer);
  std::free(m_pSecondBuffer);
}

void CTSEvent::MakeEvent(kx::platform::ResetMode mode) {
  // A request still using the old event ends before the event goes.
  EndPendingRequest();
  m_pEvent = std::make_unique<kx::platform::Event>(mode, false);
  m_Overlapped.Clear();
  m_Overlapped.event = m_pEvent.get();
}

void CTSEvent::Initialize(CTSInterface* iface, tagEVENT_TYPE) {
  m_pInterface = iface;
  std::free(m_pDataBuffer);
  std::free(m_pSecondBuffer);
  m_pDataBuffer = nullptr;
  m_pSecondBuffer = nullptr;
  m_StatusBuffer = 0;
  MakeEvent(kx::platform::ResetMode::Auto);
}

void CTSEvent::InitializeManualReset(CTSInterface* iface, tagEVENT_TYPE) {
  m_pInterface = iface;
  std::free(m_pDataBuffer);
  m_pDataBuffer = nullptr;
  MakeEvent(kx::platform::ResetMode::Manual);
}

int CTSEvent::SetEvent() {
  if (!m_pEvent) return 0;
  m_pEvent->Set();
  return 1;
}

int CTSEvent::ResetEvent() {
  if (!m_pEvent) return 0;
  m_pEvent->Reset();
  return 1;
}

RETURN_CODE CTSEvent::WaitOnEvent(uint32_t milliseconds) {
  if (!m_pEvent) return kGeneralFailure;
  if (m_pEvent->Wait(milliseconds)) return 0;
  if (COutputBuffer::VerbosityLevel() > 4) {
    GuiTraceF(5, "WaitForEvent returning timeout! (this : 0x%016llX, m_StatusBuffer : 0x%08X)\n",
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)), m_StatusBuffer);
  }
  return kWaitTimeout;
}

bool CTSEvent::IsSignalled() { return WaitOnEvent(0) == 0; }

RETURN_CODE CTSEvent::GetStatus(bool in) {
  if (m_pInterface == nullptr) return 0;
  m_pInterface->GetTransferStatus(this, &m_StatusBuffer);
  return m_pInterface->DecodeAsyncReadWriteStatus(m_StatusBuffer, in);
}

bool CTSEvent::CheckForTransactionError() {
  return m_pInterface != nullptr && m_pInterface->CheckForTransactionError(m_StatusBuffer);
}

void CTSEvent::KeepRecord(std::unique_ptr<_XHCI_TRANSFER_REQUEST> record) {
  // The request issued with this record is the event's only one: the record
  // of the one before it ended when that request was issued.
  m_pRecord = std::move(record);
}

void CTSEvent::EndPendingRequest() {
  if (m_Overlapped.status.load() == devio::kErrorIoPending) {
    if (m_pInterface != nullptr) m_pInterface->CancelIo(&m_Overlapped);
    // The layer identifies the request by its Overlapped; the wait returns
    // once the driver has let go of the request's memory.
    uint32_t bytes = 0;
    devio::GetOverlappedResult(devio::kInvalidHandle, &m_Overlapped, &bytes, true);
  }
  m_pRecord.reset();
}
