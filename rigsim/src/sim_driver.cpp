/*
 * Answers the I/O control requests of a simulated host controller driver by translating them into
 * calls on one shared SimController. OnIoControl picks a handler by request code; the handler
 * decodes the input record, calls the controller, and completes the request with a mapped error
 * code and an encoded answer. Transfers and waits may not end at once: they hand the controller a
 * PendingIo that holds the request, and its Finish completes the request later. KeptOrFailed tells
 * the handlers whether a submission still needs their answer. Transfers claim the request before
 * writing through addresses from its record.
 */
#include <rigsim/sim_driver.h>

#include <drvchannel/ioctl_codes.h>
#include <drvchannel/records.h>

#include <platform/clock.h>
#include <platform/utf.h>

#include <array>
#include <cstring>

namespace rigsim {

namespace dv = kx::platform::devio;
namespace dc = drvchannel;

namespace {

uint32_t ErrorOf(IoStatus s) {
  switch (s) {
    case IoStatus::Ok: return dv::kErrorSuccess;
    case IoStatus::InvalidParameter: return dv::kErrorInvalidParameter;
    case IoStatus::Failed: return dv::kErrorGenFailure;
    case IoStatus::NotSupported: return dv::kErrorNotSupported;
  }
  // The switch has no default label, so a compiler can warn about an enumerator left out of it. A
  // value outside the four cases ends here as a general failure.
  return dv::kErrorGenFailure;
}

// Narrows the record's 64-bit timeout without wrapping. A plain cast would turn 0x100000005 into a
// timeout of 5; here a value that large becomes kInfinite.
uint32_t TimeoutOf(uint64_t recordTimeout) {
  return recordTimeout >= kx::platform::kInfinite ? kx::platform::kInfinite : static_cast<uint32_t>(recordTimeout);
}

// Stores a 32-bit value at an address the caller put into a record (status
// words, microframe indexes). The request must be claimed first.
void StoreAt(uint64_t address, uint32_t value) {
  // Zero means the caller gave no place for the value. Callers of this function rely on that and
  // pass optional addresses without a check of their own.
  if (address == 0) return;
  // The address comes from a record and may not be aligned for a 32-bit store, which memcpy does
  // not require.
  std::memcpy(dc::PointerFrom<void>(address), &value, sizeof value);
}

SetupPacket SetupOf(const dc::TransferRecord& r) {
  return SetupPacket{r.setup.bmRequestType, r.setup.bRequest, r.setup.wValue, r.setup.wIndex, r.setup.wLength};
}

// Copies the endpoint fields but leaves numberOfStreams behind: Streams passes that to OpenStreams
// as an argument of its own.
EndpointParams ParamsOf(const dc::EndpointRecord& rec) {
  EndpointParams p;
  p.slotId = rec.slotId;
  p.port = rec.port;
  p.address = rec.endpointAddress;
  p.type = rec.endpointType;
  p.maxPacketSize = rec.maxPacketSize;
  p.interval = rec.interval;
  p.mult = rec.mult;
  p.maxBurst = rec.maxBurst;
  p.bytesPerInterval = rec.bytesPerInterval;
  p.hubFlag = rec.hubFlag;
  p.hubPorts = rec.hubPorts;
  p.errorCount = rec.errorCount;
  return p;
}

// Two of the words depend on the kind. packetWord is filled for a device notification and word3
// for a port status change; for other kinds they are zero, so stale values in the Notification do
// not reach the caller. word0 and word2 are copied whatever the kind.
dc::DeviceNotification RecordOf(const Notification& n) {
  dc::DeviceNotification out;
  out.word0 = n.source;
  out.packetWord = n.kind == dc::kNotificationKindDevice ? n.packetWord0 : 0;
  out.word2 = n.packetWord1;
  out.word3 = n.kind == dc::kNotificationKindPortStatusChange ? n.portStatus : 0;
  out.kind = n.kind;
  return out;
}

// A transfer the controller keeps: on its end the status word goes to the
// caller, then the request completes (as aborted when it was cut short).
class PendingTransfer : public PendingIo {
 public:
  PendingTransfer(std::shared_ptr<dv::IoRequest> request, uint64_t statusAddress, uint64_t endMicroframeAddress,
                  SimController* controller, bool returnRecord)
      : request_(std::move(request)),
        statusAddress_(statusAddress),
        endMicroframeAddress_(endMicroframeAddress),
        controller_(controller),
        returnRecord_(returnRecord) {}

  // A host-to-device transfer: the caller's memory, compared at the end with
  // the data as issued (the request's own copy, which it keeps unchanged).
  void WatchHostBuffer(uint64_t address) { hostBuffer_ = address; }

  // Everything that touches the caller's memory comes before the completion. Once the request has
  // completed, the caller may release or reuse its buffer and status word, so a later compare or
  // store could hit memory that now serves something else.
  void Finish(const IoOutcome& outcome) override {
    // The last fetch of the data a held write was retried with: the host's
    // memory must still hold what it was issued with.
    const std::span<const uint8_t> issued = request_->DirectInput();
    // Zero means no buffer is watched. The compare runs over issued.size() bytes, which stays
    // inside the caller's buffer because BulkTransfer sets the address only when the record's data
    // length equals that size.
    if (hostBuffer_ != 0 && !issued.empty() &&
        std::memcmp(dc::PointerFrom<uint8_t>(hostBuffer_), issued.data(), issued.size()) != 0)
      controller_->NoteHostBufferChangedInFlight();
    // The status word is stored for an aborted transfer too, with whatever value the outcome
    // carries.
    StoreAt(statusAddress_, outcome.statusWord);
    if (endMicroframeAddress_) StoreAt(endMicroframeAddress_, controller_->Mfindex());
    // Only an abort changes the request's error code. Other results of the transfer reach the
    // caller through the status word stored above, while the request itself completes with
    // success.
    const uint32_t error = outcome.aborted ? dv::kErrorOperationAborted : dv::kErrorSuccess;
    if (returnRecord_)
      request_->Complete(error, request_->Input());
    else if (!outcome.data.empty())
      request_->Complete(error, outcome.data);  // an IN transfer the device answered later
    else
      request_->CompleteWithCount(error, 0);
  }
  // The request's address identifies this transfer. SimDriver::OnCancel and AfterKept hand the
  // same pointer to CancelTagged, so both must keep using the raw request pointer.
  const void* Tag() const override { return request_.get(); }

 private:
  // Shared ownership keeps the request alive while the transfer is pending, and with it the issued
  // data compared in Finish and the address that Tag returns.
  std::shared_ptr<dv::IoRequest> request_;
  uint64_t statusAddress_;
  // Zero for bulk transfers and for control transfers that are not single-step; no end index is
  // stored then.
  uint64_t endMicroframeAddress_;
  // Not owned. Finish calls through this pointer, so the controller must still exist when it runs.
  SimController* controller_;
  // True for control transfers, which answer with the caller's own input record; false for bulk
  // transfers, which answer with data or a count.
  bool returnRecord_;
  uint64_t hostBuffer_ = 0;
};

std::array<uint8_t, dc::kDeviceNotificationSize> NotificationAnswer(const IoOutcome& outcome) {
  return dc::EncodeDeviceNotification(RecordOf(outcome.notification));
}

std::array<uint8_t, 4> InterruptAnswer(const IoOutcome& outcome) { return dc::EncodeU32(outcome.interruptValue); }

// A wait the controller keeps: on its end the request completes with what it
// waited for (`Answer` encodes it), or as aborted when it was cut short.
template <auto Answer>
class PendingWait : public PendingIo {
 public:
  explicit PendingWait(std::shared_ptr<dv::IoRequest> request) : request_(std::move(request)) {}
  // An aborted wait completes without output bytes. Answer is called only for a wait that was not
  // cut short, so it can take the outcome's value as given.
  void Finish(const IoOutcome& outcome) override {
    if (outcome.aborted) {
      request_->Complete(dv::kErrorOperationAborted);
      return;
    }
    // The encoded array is a temporary that lives until the end of this statement, so its bytes
    // must not be referred to after Complete returns.
    request_->Complete(dv::kErrorSuccess, Answer(outcome));
  }
  const void* Tag() const override { return request_.get(); }

 private:
  std::shared_ptr<dv::IoRequest> request_;
};

using PendingNotification = PendingWait<NotificationAnswer>;
using PendingInterrupt = PendingWait<InterruptAnswer>;

}  // namespace

const dv::Guid& TestDriverInterfaceGuid() {
  // Parsed once, on the first call, and shared by later ones. The parse result is dereferenced
  // directly, so the text must stay a well-formed GUID.
  static const dv::Guid guid = *dv::ParseGuid("{AA5CCC6E-DCF2-43E7-AFEA-393BFD44ACBA}");
  return guid;
}

SimDriver::SimDriver(std::shared_ptr<SimController> controller) : controller_(std::move(controller)) {}

SimDriver::~SimDriver() = default;

// The pointer passed here is the one the pending classes return from Tag. A request the controller
// has not kept yet is left to AfterKept.
void SimDriver::OnCancel(const Request& request) { controller_->CancelTagged(request.get()); }

void SimDriver::AfterKept(const Request& r) {
  // A cancel that arrived before the controller kept the request found
  // nothing to cancel; this one does it.
  if (r->IsCancelRequested()) controller_->CancelTagged(r.get());
}

// Returns true when the caller has nothing more to do with the request: the controller kept it, or
// it failed and was completed here. False means the submission ended at once with success, and the
// caller must complete the request itself. With returnRecord a failure also sends the input record
// back, as control transfers do on their other paths.
bool SimDriver::KeptOrFailed(const Request& r, const Submission& s, bool returnRecord) {
  // Tested before the status, because a kept request is completed by its PendingIo. Completing it
  // here as well would answer it twice.
  if (s.pending) {
    AfterKept(r);
    return true;
  }
  if (s.status == IoStatus::Ok) return false;
  if (returnRecord)
    r->Complete(ErrorOf(s.status), r->Input());
  else
    r->Complete(ErrorOf(s.status));
  return true;
}

// Groups the codes by handler. A handler serving several codes looks at the code again, and its
// default or final branch takes whatever code is left of its group. A code added to a group here
// therefore needs its own case in the handler too, or it would be served as that last one: in
// Ports, for example, as a device reset.
void SimDriver::OnIoControl(const Request& r) {
  switch (r->Code()) {
    case dc::kIoctlReadRegister: return Registers(r, true, false);
    case dc::kIoctlWriteRegister: return Registers(r, false, false);
    case dc::kIoctlReadRegister64: return Registers(r, true, true);
    case dc::kIoctlWriteRegister64: return Registers(r, false, true);
    case dc::kIoctlConfigSpace: return ConfigSpace(r);
    case dc::kIoctlGetHostControllerInfo:
    case dc::kIoctlGetHostInfoExt:
    case dc::kIoctlGetControllerInfo:
    case dc::kIoctlGetDriverVersion:
      return HostControllerInfo(r);
    case dc::kIoctlHCInit:
      controller_->HcInit(false);
      r->Complete(dv::kErrorSuccess);
      return;
    case dc::kIoctlHCInitWithMode: {
      if (r->Input().empty()) {
        r->Complete(dv::kErrorInvalidParameter);
        return;
      }
      // Only a first byte of 1 passes true; another value has the same effect as the request
      // without a mode. The empty input is turned away above because this reads byte 0.
      controller_->HcInit(r->Input()[0] == 1);
      r->Complete(dv::kErrorSuccess);
      return;
    }
    // Accepted with success without reading the input or calling the controller.
    case dc::kIoctlWrite80:
      r->Complete(dv::kErrorSuccess);
      return;
    case dc::kIoctlAllocateBuffer:
    case dc::kIoctlFreeBuffer:
    case dc::kIoctlReadBuffer:
    case dc::kIoctlWriteBuffer:
      return Buffers(r);
    case dc::kIoctlOpenEndpoint:
    case dc::kIoctlCloseEndpoint:
    case dc::kIoctlGetEndpointState:
    case dc::kIoctlResetEndpoint:
    case dc::kIoctlEvaluateEndpoint:
    case dc::kIoctlConfigureEndpoint:
      return Endpoints(r);
    case dc::kIoctlControlTransfer: return ControlTransfer(r, false);
    case dc::kIoctlSingleStepTransfer: return ControlTransfer(r, true);
    case dc::kIoctlBulkHostToDevice:
    case dc::kIoctlBulkDeviceToHost:
      return BulkTransfer(r);
    case dc::kIoctlEnumerateGetSlotId:
    case dc::kIoctlEnumerateAllocInputContext:
    case dc::kIoctlEnumerateInitEpContext:
    case dc::kIoctlEnumerateSetAddress:
    case dc::kIoctlEvaluateContext:
    case dc::kIoctlSetHubParameters:
    case dc::kIoctlDeleteSlot:
    case dc::kIoctlSetDefaultDeviceState:
      return Enumeration(r);
    case dc::kIoctlGetPortStatus:
    case dc::kIoctlPortFunction:
    case dc::kIoctlResetAttachedDevice:
      return Ports(r);
    case dc::kIoctlGetDevNotification:
    case dc::kIoctlWaitForInterrupt:
      return Waits(r);
    case dc::kIoctlOpenStreams:
    case dc::kIoctlCloseStreams:
    case dc::kIoctlGetMaxStreams:
      return Streams(r);
    case dc::kIoctlClearIsochCounters:
    case dc::kIoctlCheckIsochUnderrun:
    case dc::kIoctlCheckIsochOverrun:
      return IsochCounterRequests(r);
    default:
      r->Complete(dv::kErrorInvalidFunction);
      return;
  }
}

void SimDriver::Registers(const Request& r, bool read, bool wide) {
  // Stands when the record does not decode: the controller is then not called, and this value
  // becomes the answer's error.
  IoStatus status = IoStatus::InvalidParameter;
  if (wide) {
    dc::RegisterRecord64 rec;
    if (dc::DecodeRegisterRecord64(r->Input(), rec))
      status = read ? controller_->ReadRegister64(rec.space, rec.offset, rec.value)
                    : controller_->WriteRegister64(rec.space, rec.offset, rec.value);
    // A read sends the whole record back, on failure too, while a write goes on to the completion
    // at the end, which carries an error code alone.
    if (read) {
      r->Complete(ErrorOf(status), dc::EncodeRegisterRecord64(rec));
      return;
    }
  } else {
    dc::RegisterRecord32 rec;
    if (dc::DecodeRegisterRecord32(r->Input(), rec))
      status = read ? controller_->ReadRegister(rec.space, rec.offset, rec.value)
                    : controller_->WriteRegister(rec.space, rec.offset, rec.value);
    if (read) {
      r->Complete(ErrorOf(status), dc::EncodeRegisterRecord32(rec));
      return;
    }
  }
  r->Complete(ErrorOf(status));
}

void SimDriver::ConfigSpace(const Request& r) {
  dc::ConfigSpaceRecord rec;
  if (!dc::DecodeConfigSpaceRecord(r->Input(), rec) || rec.length > dc::kConfigSpaceDataSize) {
    r->Complete(dv::kErrorInvalidParameter);
    return;
  }
  // A direction other than kConfigSpaceRead is handled as a write. Taking the first rec.length
  // bytes of the data needs the bound checked above, since a span's first() must not be asked for
  // more than it holds.
  const IoStatus status =
      rec.direction == dc::kConfigSpaceRead
          ? controller_->ReadConfigSpace(rec.offset, std::span<uint8_t>(rec.data).first(rec.length))
          : controller_->WriteConfigSpace(rec.offset, std::span<const uint8_t>(rec.data).first(rec.length));
  r->Complete(ErrorOf(status), dc::EncodeConfigSpaceRecord(rec));
}

void SimDriver::HostControllerInfo(const Request& r) {
  switch (r->Code()) {
    case dc::kIoctlGetHostControllerInfo:
      r->Complete(dv::kErrorSuccess,
                  dc::EncodeHostControllerInfo(kx::platform::Utf8ToUtf16(controller_->Config().hostId)));
      return;
    case dc::kIoctlGetHostInfoExt:
    {
      // The host identity: PCI vendor, device and revision IDs, then HCIVERSION.
      const ControllerConfig& config = controller_->Config();
      dc::HostInfoExtRecord info;
      info.value0 = config.pciVendorId;
      info.value1 = config.pciDeviceId;
      info.value2 = config.pciRevision;
      info.version = config.xhci.hciVersion;  // the HCIVERSION register's own value
      r->Complete(dv::kErrorSuccess, dc::EncodeHostInfoExt(info));
      return;
    }
    case dc::kIoctlGetControllerInfo: {
      dc::ControllerFlagsRecord flags;
      flags.msiFlag = controller_->MessageSignalled() ? 1 : 0;
      r->Complete(dv::kErrorSuccess, dc::EncodeControllerFlags(flags));
      return;
    }
    // The driver version, the one code of this group without a case of its own.
    default:
      r->Complete(dv::kErrorSuccess, dc::EncodeU32(controller_->Config().driverVersion));
      return;
  }
}

void SimDriver::Buffers(const Request& r) {
  switch (r->Code()) {
    case dc::kIoctlAllocateBuffer: {
      dc::BufferRecord rec;
      if (!dc::DecodeBufferRecord(r->Input(), rec)) {
        r->Complete(dv::kErrorInvalidParameter);
        return;
      }
      // The handle and both addresses are passed as fields of the record, so what the controller
      // writes there goes back to the caller in the same layout as the request.
      const IoStatus status = controller_->AllocateBuffer(rec.length, rec.alignment, rec.handle, rec.address, rec.address64);
      r->Complete(ErrorOf(status), dc::EncodeBufferRecord(rec));
      return;
    }
    case dc::kIoctlFreeBuffer: {
      uint64_t handle = 0;
      r->Complete(dc::DecodeU64(r->Input(), handle) ? ErrorOf(controller_->FreeBuffer(handle)) : dv::kErrorInvalidParameter);
      return;
    }
    default: {
      dc::BufferDataHeader header;
      dc::ByteSpan data;
      if (!dc::DecodeBufferDataRecord(r->Input(), header, data)) {
        r->Complete(dv::kErrorInvalidParameter);
        return;
      }
      if (r->Code() == dc::kIoctlWriteBuffer) {
        r->Complete(ErrorOf(controller_->WriteBuffer(header.handle, header.offset, data)));
        return;
      }
      // The answer has the layout of the request: the header as sent, then the data. The input is
      // copied so that the controller can fill the header.length bytes behind the header in place;
      // the header and those bytes together must fit in the record.
      std::vector<uint8_t> record(r->Input().begin(), r->Input().end());
      const IoStatus status = controller_->ReadBuffer(
          header.handle, header.offset, std::span<uint8_t>(record).subspan(dc::kBufferDataHeaderSize, header.length));
      r->Complete(ErrorOf(status), record);
      return;
    }
  }
}

void SimDriver::Endpoints(const Request& r) {
  switch (r->Code()) {
    case dc::kIoctlOpenEndpoint: {
      dc::EndpointRecord rec;
      if (!dc::DecodeEndpointRecord(r->Input(), rec)) {
        r->Complete(dv::kErrorInvalidParameter);
        return;
      }
      uint64_t handle = 0;
      const IoStatus status = controller_->OpenEndpoint(ParamsOf(rec), handle);
      // The handle is passed on only when the open succeeded; a failure answers with handle 0
      // beside the error.
      r->Complete(ErrorOf(status), dc::EncodeU64(status == IoStatus::Ok ? handle : 0));
      return;
    }
    case dc::kIoctlEvaluateEndpoint:
    case dc::kIoctlConfigureEndpoint: {
      dc::EndpointRecord rec;
      if (!dc::DecodeEndpointRecord(r->Input(), rec)) {
        r->Complete(dv::kErrorInvalidParameter);
        return;
      }
      const EndpointParams p = ParamsOf(rec);
      r->Complete(ErrorOf(r->Code() == dc::kIoctlEvaluateEndpoint ? controller_->EvaluateEndpoint(p)
                                                                  : controller_->ConfigureEndpoint(p)));
      return;
    }
    case dc::kIoctlCloseEndpoint: {
      uint64_t handle = 0;
      r->Complete(dc::DecodeU64(r->Input(), handle) ? ErrorOf(controller_->CloseEndpoint(handle))
                                                   : dv::kErrorInvalidParameter);
      return;
    }
    case dc::kIoctlGetEndpointState: {
      uint64_t handle = 0;
      uint8_t state = 0;
      const IoStatus status =
          dc::DecodeU64(r->Input(), handle) ? controller_->GetEndpointState(handle, state) : IoStatus::InvalidParameter;
      // One byte goes back even on failure; it is 0 unless the controller changed it.
      r->Complete(ErrorOf(status), std::span<const uint8_t>(&state, 1));
      return;
    }
    default: {
      dc::ResetEndpointRecord rec;
      r->Complete(dc::DecodeResetEndpointRecord(r->Input(), rec)
                      ? ErrorOf(controller_->ResetEndpoint(rec.slotId, rec.endpointAddress))
                      : dv::kErrorInvalidParameter);
      return;
    }
  }
}

// Runs a control transfer, whole or one stage of it, directly on the caller's memory. Data that
// has a length but no address is refused before the claim; a transfer with no data may leave the
// address zero. The answers, failures included, return the input record, while results travel
// through the status word and microframe addresses inside it.
void SimDriver::ControlTransfer(const Request& r, bool singleStep) {
  dc::TransferRecord rec;
  if (!dc::DecodeTransferRecord(r->Input(), rec) || (rec.dataLength != 0 && rec.dataAddress == 0)) {
    r->Complete(dv::kErrorInvalidParameter, r->Input());
    return;
  }
  // From here on the driver writes through the caller's addresses.
  if (!r->Claim()) return;
  // Stored before the submission so that the start and end indexes enclose the transfer. The end
  // index is written below when the transfer ends at once, or by PendingTransfer::Finish when it
  // was kept.
  if (singleStep) StoreAt(rec.startMicroframeAddress, controller_->Mfindex());
  std::span<uint8_t> data(dc::PointerFrom<uint8_t>(rec.dataAddress), rec.dataLength);
  // Built before the submission, which takes it by reference so that the controller can take it
  // over. If the controller does not keep it, io is destroyed on return without Finish having run,
  // and this function answers the request.
  std::unique_ptr<PendingIo> io = std::make_unique<PendingTransfer>(
      r, rec.statusWordAddress, singleStep ? rec.endMicroframeAddress : 0, controller_.get(), true);
  const SetupPacket setup = SetupOf(rec);
  const uint32_t timeout = TimeoutOf(rec.timeoutMs);
  const Submission s = singleStep ? controller_->SubmitControlStage(rec.endpointHandle, rec.singleStepStage, setup,
                                                                    data, timeout, io)
                                  : controller_->SubmitControl(rec.endpointHandle, setup, data, timeout, io);
  // A failed submission returns here, so the caller's status word stays unwritten and the error
  // code alone tells of the failure.
  if (KeptOrFailed(r, s, /*returnRecord=*/true)) return;
  StoreAt(rec.statusWordAddress, s.statusWord);
  if (singleStep) StoreAt(rec.endMicroframeAddress, controller_->Mfindex());
  r->Complete(dv::kErrorSuccess, r->Input());
}

void SimDriver::BulkTransfer(const Request& r) {
  dc::TransferRecord rec;
  if (!dc::DecodeTransferRecord(r->Input(), rec)) {
    r->Complete(dv::kErrorInvalidParameter);
    return;
  }
  // Needed before StoreAt writes to the caller's status word and before the caller's buffer is
  // compared. A request that cannot be claimed is neither submitted nor completed here.
  if (!r->Claim()) return;
  const bool hostToDevice = r->Code() == dc::kIoctlBulkHostToDevice;
  // A write sends the request's own copy of the caller's data, taken when it
  // was issued, rather than a copy of that copy: the controller's buffer type
  // serves both directions, but a device only reads what a write sends, so
  // the request's bytes stay the data as issued. A read fills a buffer of the
  // caller's size.
  std::vector<uint8_t> received;
  // This buffer ends with the function, so it serves only a read that finishes at once. A read the
  // controller keeps is answered from outcome.data in PendingTransfer::Finish.
  if (!hostToDevice) received.resize(r->OutputCapacity());
  const std::span<const uint8_t> issued = r->DirectInput();
  const std::span<uint8_t> data = hostToDevice ? std::span<uint8_t>(const_cast<uint8_t*>(issued.data()), issued.size())
                                               : std::span<uint8_t>(received);
  auto transfer = std::make_unique<PendingTransfer>(r, rec.statusWordAddress, 0, controller_.get(), false);
  // Watched only when the record's length matches the bytes issued, which bounds the later
  // compare: 512 against 512 is watched, 512 against 1024 is not. It has to be set here, because
  // after the move below the object is known only as a PendingIo.
  if (hostToDevice && rec.dataLength == data.size()) transfer->WatchHostBuffer(rec.dataAddress);
  std::unique_ptr<PendingIo> io = std::move(transfer);
  const Submission s = controller_->SubmitTransfer(rec.endpointHandle, data, TimeoutOf(rec.timeoutMs), io);
  if (KeptOrFailed(r, s, /*returnRecord=*/false)) return;
  StoreAt(rec.statusWordAddress, s.statusWord);
  // The low 24 bits of the status word are taken as the bytes moved, and the buffer size caps them
  // so that first(moved) stays in range. A status word of 0x01000200 gives 512 bytes, or 256 if
  // the buffer holds only 256.
  const uint32_t moved = std::min<uint32_t>(s.statusWord & 0xFFFFFF, static_cast<uint32_t>(data.size()));
  if (hostToDevice)
    r->CompleteWithCount(dv::kErrorSuccess, moved);
  else
    r->Complete(dv::kErrorSuccess, std::span<const uint8_t>(data).first(moved));
}

// Deleting a slot takes one byte and setting the default device state a 32-bit value, so both are
// answered before the input is decoded as an enumeration record. The other codes share that record
// and differ only in the controller call.
void SimDriver::Enumeration(const Request& r) {
  if (r->Code() == dc::kIoctlDeleteSlot) {
    r->Complete(r->Input().empty() ? dv::kErrorInvalidParameter : ErrorOf(controller_->DeleteSlot(r->Input()[0])));
    return;
  }
  if (r->Code() == dc::kIoctlSetDefaultDeviceState) {
    uint32_t value = 0;
    r->Complete(dc::DecodeU32(r->Input(), value) ? ErrorOf(controller_->SetDefaultDeviceState(value))
                                                : dv::kErrorInvalidParameter);
    return;
  }
  dc::EnumerateRecord rec;
  if (!dc::DecodeEnumerateRecord(r->Input(), rec)) {
    r->Complete(dv::kErrorInvalidParameter, r->Input());
    return;
  }
  // Serves as input and output: the controller call may change the slot and address in it, and
  // those two are copied back below.
  EnumerationParams p;
  p.rootPort = rec.rootPort;
  p.speed = rec.speed;
  p.blockSetAddress = rec.blockSetAddress;
  p.slotId = rec.slotId;
  p.address = rec.deviceAddress;
  p.maxPacketSize = rec.maxPacketSize0;
  p.endpoint0 = rec.endpoint0Handle;
  p.ttPort = rec.ttPort;
  p.ttSlot = rec.ttHubSlotId;
  p.isHub = rec.hubFlag;
  p.routeString = rec.routeString;
  p.hubPorts = rec.hubPortCount;
  IoStatus status = IoStatus::InvalidParameter;
  switch (r->Code()) {
    case dc::kIoctlEnumerateGetSlotId: status = controller_->EnableSlot(p); break;
    case dc::kIoctlEnumerateAllocInputContext: status = controller_->AllocInputContext(p); break;
    case dc::kIoctlEnumerateInitEpContext: status = controller_->InitEndpointContext(p); break;
    case dc::kIoctlEnumerateSetAddress: status = controller_->AddressDevice(p); break;
    case dc::kIoctlEvaluateContext: status = controller_->EvaluateContext(p); break;
    default: status = controller_->SetHubParameters(p); break;
  }
  // The outputs go back in the caller's record: the slot and the address.
  rec.slotId = p.slotId;
  rec.deviceAddress = p.address;
  // The record goes back on failure too. A slot or address that the controller left alone is then
  // still the one the caller sent.
  r->Complete(ErrorOf(status), dc::EncodeEnumerateRecord(rec));
}

void SimDriver::Ports(const Request& r) {
  switch (r->Code()) {
    case dc::kIoctlGetPortStatus: {
      uint32_t port = 0, portsc = 0;
      // The record holds 32 bits but the controller takes 8. Without the bound, port 0x101 would
      // be cut to 1 and the caller would get the status of another port.
      if (!dc::DecodeU32(r->Input(), port) || port > 0xFF) {
        r->Complete(dv::kErrorInvalidParameter);
        return;
      }
      const IoStatus status = controller_->PortStatus(static_cast<uint8_t>(port), portsc);
      // portsc starts at zero, so a failure that leaves it unset answers with 0 beside the error.
      r->Complete(ErrorOf(status), dc::EncodeU32(portsc));
      return;
    }
    case dc::kIoctlPortFunction: {
      dc::PortFunctionRecord rec;
      if (!dc::DecodePortFunctionRecord(r->Input(), rec)) {
        r->Complete(dv::kErrorInvalidParameter, r->Input());
        return;
      }
      // The result is written into the record, which returns to the caller with its other fields
      // as sent.
      const IoStatus status = controller_->PortFunction(rec.port, rec.function, rec.parameter, rec.result);
      r->Complete(ErrorOf(status), dc::EncodePortFunctionRecord(rec));
      return;
    }
    default:
      r->Complete(r->Input().empty() ? dv::kErrorInvalidParameter
                                     : ErrorOf(controller_->ResetAttachedDevice(r->Input()[0])));
      return;
  }
}

// If the controller has the event at hand, the submission carries it and the request is answered
// here; otherwise the controller keeps io and PendingWait::Finish answers. The same encoding
// appears on both paths, so a change to an answer's format belongs in both. No claim is made, as
// nothing is written through addresses from the caller.
void SimDriver::Waits(const Request& r) {
  std::unique_ptr<PendingIo> io;
  Submission s;
  if (r->Code() == dc::kIoctlGetDevNotification) {
    io = std::make_unique<PendingNotification>(r);
    s = controller_->WaitNotification(io);
  } else {
    io = std::make_unique<PendingInterrupt>(r);
    s = controller_->WaitInterrupt(io);
  }
  if (KeptOrFailed(r, s, /*returnRecord=*/false)) return;
  if (r->Code() == dc::kIoctlGetDevNotification)
    r->Complete(dv::kErrorSuccess, dc::EncodeDeviceNotification(RecordOf(s.notification)));
  else
    r->Complete(dv::kErrorSuccess, dc::EncodeU32(s.interruptValue));
}

void SimDriver::Streams(const Request& r) {
  if (r->Code() == dc::kIoctlGetMaxStreams) {
    const uint16_t streams = controller_->Config().maxStreams;
    // A configured maximum of zero means streams are not supported, which is reported as an error
    // and not as a count of 0.
    if (streams == 0)
      r->Complete(dv::kErrorNotSupported);
    else
      r->Complete(dv::kErrorSuccess, dc::EncodeU32(streams));
    return;
  }
  if (r->Code() == dc::kIoctlCloseStreams) {
    uint64_t handle = 0;
    r->Complete(dc::DecodeU64(r->Input(), handle) ? ErrorOf(controller_->CloseStreams(handle))
                                                 : dv::kErrorInvalidParameter);
    return;
  }
  // The output size is checked before the streams are opened, since a failure afterwards would
  // leave them open with no handles given to the caller. A request for 4 streams needs (4 + 1) * 8
  // = 40 bytes.
  dc::EndpointRecord rec;
  // The caller's buffer takes one handle per stream and the endpoint's own.
  if (!dc::DecodeEndpointRecord(r->Input(), rec) ||
      r->OutputCapacity() < (static_cast<uint32_t>(rec.numberOfStreams) + 1) * 8) {
    r->Complete(dv::kErrorInvalidParameter);
    return;
  }
  std::vector<uint64_t> handles;
  const IoStatus status = controller_->OpenStreams(ParamsOf(rec), rec.numberOfStreams, handles);
  if (status != IoStatus::Ok) {
    r->Complete(ErrorOf(status));
    return;
  }
  // The list goes out in the order OpenStreams filled it.
  r->Complete(dv::kErrorSuccess, dc::EncodeHandleList(handles));
}

void SimDriver::IsochCounterRequests(const Request& r) {
  uint64_t handle = 0;
  if (!dc::DecodeU64(r->Input(), handle)) {
    r->Complete(dv::kErrorInvalidParameter);
    return;
  }
  // Clearing answers with an error code alone; the two checks go on to return a counter record.
  if (r->Code() == dc::kIoctlClearIsochCounters) {
    r->Complete(ErrorOf(controller_->ClearIsochCounters(handle)));
    return;
  }
  rigsim::IsochCounters counters;
  // The flag is true for an underrun check and false for an overrun check, the one code left at
  // this point.
  const IoStatus status =
      controller_->CheckIsochCounters(handle, r->Code() == dc::kIoctlCheckIsochUnderrun, counters);
  dc::IsochCounterRecord record;
  record.detected = counters.count;
  record.microframeIndex = counters.transferMfindex;
  record.value2 = 0;  // reserved
  record.value3 = counters.eventMfindex;
  // The record is sent even when the check failed, so the caller has to look at the error before
  // using the counters.
  r->Complete(ErrorOf(status), dc::EncodeIsochCounterRecord(record));
}

}  // namespace rigsim
