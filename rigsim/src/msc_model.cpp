/*
 * Answers USB transfers as a mass-storage device that speaks Bulk-Only Transport, and passes the
 * pipes of a selected UAS setting to a UAS transport. Construction walks the descriptors to find
 * the pipes. After that Transfer drives the state machine in phase_: TakeCbw starts the SCSI
 * command and picks the data direction, SendData or TakeData moves the bytes, and SendCsw reports
 * the outcome. ResetTransport is the common way back to waiting for a CBW. Settings in spec_ make
 * chosen steps misbehave, as a faulty device would.
 */
#include <rigsim/msc_model.h>

#include <rigsim/descriptor_set.h>

#include <platform/clock.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace rigsim {

namespace {

constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kMassStorageClass = 0x08;
constexpr uint8_t kClassOut = 0x21;  // host to device, class, interface
constexpr uint8_t kClassIn = 0xA1;
constexpr uint8_t kGetMaxLun = 0xFE;
constexpr uint8_t kMassStorageReset = 0xFF;

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
// The good signature with its four bytes in reverse order: on the wire it reads "SBSU" instead of
// "USBS".
constexpr uint32_t kCswSignatureSwapped = 0x55534253;
constexpr size_t kCbwLength = 31;
constexpr size_t kCswLength = 13;

uint32_t Little32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

void PutLittle32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

MscModel::MscModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, MscSpec spec,
                   std::vector<FaultRule> faults)
    : DescriptorDevice(std::move(name), speed, std::move(descriptors), std::move(faults)),
      spec_(std::move(spec)),
      target_(spec_.target) {
  FindInterface();
}

// The first bulk-only interface of the first configuration (class 08h, the
// bulk-only protocol code; whatever its subclass says, the target speaks
// SCSI) and its first Bulk-IN and Bulk-OUT endpoints.
void MscModel::FindInterface() {
  const DescriptorSet& set = Descriptors();
  if (set.configurations.empty()) return;
  const Bytes& block = set.configurations.front();
  bool inside = false;
  // A bLength below 2 ends the walk; a zero length would otherwise keep it on the same descriptor
  // for good.
  for (size_t at = 0; at + 2 <= block.size() && block[at] >= 2; at += block[at]) {
    const uint8_t type = block[at + 1];
    // A last descriptor that claims more than the block holds is cut to what is there, so the
    // length checks below also guard the reads.
    const size_t length = std::min<size_t>(block[at], block.size() - at);
    if (type == kInterfaceType && length >= 8) {
      // Once the interface is found, the next interface descriptor ends the search, even if it is
      // another setting of the same interface.
      if (found_) break;
      inside = block[at + 5] == kMassStorageClass && block[at + 7] == spec_.bulkOnlyProtocol;
      found_ = inside;
      if (inside) interface_ = block[at + 2];
      continue;
    }
    if (!inside || type != kEndpointType || length < 4 || (block[at + 3] & 3) != 2) continue;
    const uint8_t address = block[at + 2];
    if ((address & 0x80) != 0 && bulkIn_ == 0) bulkIn_ = address;
    if ((address & 0x80) == 0 && bulkOut_ == 0) bulkOut_ = address;
  }
  // Both pipes are needed; with one missing, the bulk-only side stays off and Transfer leaves the
  // endpoints to the base class.
  found_ = found_ && bulkIn_ != 0 && bulkOut_ != 0;
  FindUasFunctions(block);
}

// Every interface with a UAS setting: the first such setting of each
// interface number, with its pipes.
void MscModel::FindUasFunctions(std::span<const uint8_t> block) {
  ForEachDescriptor(block, [&](std::span<const uint8_t> d) {
    // An interface number already in uas_ is skipped, which is what keeps only its first UAS
    // setting.
    if (d[1] != kInterfaceType || d.size() < 8 || IsUasInterface(d[2])) return;
    // The search gets the block from this descriptor onward, so it may come back with a later
    // interface; the number check below drops such a result.
    const std::optional<UasPipes> pipes = FindUasPipes(block.subspan(static_cast<size_t>(d.data() - block.data())));
    if (pipes && pipes->interfaceNumber == d[2]) uas_.emplace_back(spec_.uas, *pipes, target_);
  });
}

UasTransport* MscModel::UasFor(uint8_t endpointAddress) {
  // A UAS pipe exists only while the device is configured and the host has selected the UAS
  // setting, so the same address can serve Bulk-Only Transport at other times.
  if (State() != DeviceState::Configured) return nullptr;
  for (UasFunction& function : uas_) {
    if (function.selected && function.transport.Pipes().Owns(endpointAddress)) return &function.transport;
  }
  return nullptr;
}

void MscModel::ClearUas() {
  for (UasFunction& function : uas_) {
    function.selected = false;
    function.transport.Clear();
  }
}

DeviceReply MscModel::TransferStream(uint8_t endpointAddress, uint16_t stream, std::span<uint8_t> data) {
  if (UasTransport* uas = UasFor(endpointAddress)) return uas->TransferStream(endpointAddress, stream, data);
  return DescriptorDevice::TransferStream(endpointAddress, stream, data);
}

// Forgets the current command and waits for a CBW. Endpoint halts, the case history in cases_ and
// caseSeen_ are left alone, so callers that want a pipe halted do that themselves afterwards.
void MscModel::ResetTransport() {
  phase_ = Phase::Command;
  command_ = {};
  moved_ = 0;
  deviceBytes_ = 0;
  hostLength_ = 0;
  phaseError_ = false;
  written_.clear();
  readyAtMs_.reset();
  silent_ = false;
}

void MscModel::OnAttach(UsbSpeed linkSpeed) {
  DescriptorDevice::OnAttach(linkSpeed);
  target_.PowerUp();
  ClearUas();
  for (UasFunction& function : uas_) function.transport.SetSuperSpeed(linkSpeed >= UsbSpeed::Super);
  // The count of altered CSWs starts over only on attach; a bus reset or a new configuration does
  // not rewind it.
  caseSeen_ = 0;
  ResetTransport();
}

void MscModel::ExpectPowerLoss() {
  if (!spec_.uas.ignoresPowerLoss) target_.RaiseUnitAttention(0x0B, 0x08);
}

void MscModel::OnBusReset() {
  DescriptorDevice::OnBusReset();
  ResetTransport();
  ClearUas();
}

std::optional<uint64_t> MscModel::TransferReadyAtMs() const { return readyAtMs_; }

bool MscModel::TakeTransferReadyRequest() {
  bool uasReady = false;
  // TakeReady stands first in the expression so that it is called for each function; the other way
  // round, one ready function would short-circuit the rest and leave their requests pending.
  for (UasFunction& function : uas_) uasReady = function.transport.TakeReady() || uasReady;
  // The deadline is not cleared here but in Delayed, so this keeps returning true until the host
  // offers the transfer again.
  if (readyAtMs_ && kx::platform::MonotonicMs() >= *readyAtMs_) return true;
  return std::exchange(ready_, false) || uasReady;
}

// A stage the host offers first is NAKed for `answerDelayMs`, then answered.
bool MscModel::Delayed() {
  if (spec_.answerDelayMs == 0) return false;
  const uint64_t now = kx::platform::MonotonicMs();
  // The first offer only sets the deadline. With a delay of 50 ms and an offer at 1000, the
  // deadline is 1050: a retry at 1049 is still NAKed, one at 1050 clears the deadline and goes
  // through, and the transfer after it starts a new wait.
  if (!readyAtMs_) {
    readyAtMs_ = now + spec_.answerDelayMs;
    return true;
  }
  if (now < *readyAtMs_) return true;
  readyAtMs_.reset();
  return false;
}

DeviceReply MscModel::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  // Class requests to an interface are settled here and do not reach the base class. The interface
  // number is the low byte of wIndex; a high byte other than zero stalls.
  if (setup.Type() == 1 && setup.Recipient() == 1) {
    if (!ServesInterface(setup.wIndex & 0xFF) || (setup.wIndex >> 8) != 0) return DeviceReply::Stall();
    return ClassRequest(setup, data);
  }
  // The base class acts first, and the transports follow only a request it accepted: a refused
  // SET_CONFIGURATION or SET_INTERFACE must not drop a running command.
  const DeviceReply reply = DescriptorDevice::Standard(setup, data);
  if (reply.kind != DeviceReply::Kind::Ack) return reply;
  if (setup.bmRequestType == 0x00 && setup.bRequest == request::kSetConfiguration) {
    ResetTransport();
    ClearUas();
  }
  if (setup.bmRequestType == 0x01 && setup.bRequest == request::kSetInterface) SelectSetting(setup);
  // wValue 0 is the ENDPOINT_HALT feature. The base class has already cleared the halt at this
  // point, so the invalid state decides what happens next.
  if (phase_ == Phase::Invalid && setup.bmRequestType == 0x02 && setup.bRequest == request::kClearFeature &&
      setup.wValue == 0 && ((setup.wIndex & 0xFF) == bulkIn_ || (setup.wIndex & 0xFF) == bulkOut_))
    ClearInInvalidState(static_cast<uint8_t>(setup.wIndex & 0xFF));
  return reply;
}

// A sound device keeps the invalid-CBW state when a halt is cleared (the
// next transaction halts the pipe again). A faulty one takes the clear for
// the end of the state; or ends the state and keeps the halt.
void MscModel::ClearInInvalidState(uint8_t endpoint) {
  // With neither fault set nothing happens here: phase_ stays Invalid, and Transfer deals with the
  // next transaction accordingly.
  if (spec_.invalidCbw == MscSpec::InvalidCbw::ClearEndsState) ResetTransport();
  if (spec_.invalidCbw == MscSpec::InvalidCbw::ClearKeepsHalt) {
    ResetTransport();
    // The accepted request has just cleared the halt, so keeping it means setting it again.
    HaltEndpoint(endpoint);
  }
}

// The mass-storage class requests go to the bulk-only interface or to a
// UAS function's interface.
bool MscModel::ServesInterface(uint8_t number) const {
  return (found_ && number == interface_) || IsUasInterface(number);
}

bool MscModel::IsUasInterface(uint8_t number) const {
  return std::any_of(uas_.begin(), uas_.end(),
                     [number](const UasFunction& f) { return f.transport.Pipes().interfaceNumber == number; });
}

// SET_INTERFACE changes the interface it names and no other: on the
// bulk-only interface it resets that transport; on a UAS function's
// interface it picks the transport and clears that function's task set.
void MscModel::SelectSetting(const SetupPacket& setup) {
  const uint8_t number = setup.wIndex & 0xFF;
  if (found_ && number == interface_) ResetTransport();
  for (UasFunction& function : uas_) {
    if (function.transport.Pipes().interfaceNumber != number) continue;
    // Selecting any other alternate setting switches the function off, and UasFor then no longer
    // finds its pipes.
    function.selected = setup.wValue == function.transport.Pipes().alternate;
    function.transport.Clear();
  }
}

DeviceReply MscModel::ClassRequest(const SetupPacket& setup, std::span<uint8_t> data) {
  if (setup.bmRequestType == kClassIn && setup.bRequest == kGetMaxLun && setup.wValue == 0 && setup.wLength == 1) {
    if (data.empty() || target_.LunCount() == 0) return DeviceReply::Stall();
    // The answer is the highest LUN, not the count: a target with two LUNs reports 1. The count of
    // zero was refused above because the subtraction would wrap to 255.
    data[0] = spec_.maxLunReported.value_or(static_cast<uint8_t>(target_.LunCount() - 1));
    return DeviceReply::Ack(1);
  }
  // The reset ends the command but clears no endpoint halt; the host does that with CLEAR_FEATURE
  // on each pipe.
  if (setup.bmRequestType == kClassOut && setup.bRequest == kMassStorageReset && setup.wValue == 0 &&
      setup.wLength == 0) {
    // A faulty device's reset leaves the invalid-CBW state as it is.
    if (phase_ != Phase::Invalid || spec_.invalidCbw != MscSpec::InvalidCbw::ResetKeepsState) ResetTransport();
    return DeviceReply::Ack();
  }
  return DeviceReply::Stall();
}

DeviceReply MscModel::Transfer(uint8_t endpointAddress, std::span<uint8_t> data) {
  // UAS comes first, because a selected UAS setting may use the same endpoint addresses as the
  // bulk-only interface.
  if (UasTransport* uas = UasFor(endpointAddress)) return uas->Transfer(endpointAddress, data);
  if (State() != DeviceState::Configured || !found_ ||
      (endpointAddress != bulkIn_ && endpointAddress != bulkOut_))
    return DescriptorDevice::Transfer(endpointAddress, data);
  if (EndpointHalted(endpointAddress)) return DeviceReply::Stall();
  // Set by TakeCbw for an oversized command. It lasts until something calls ResetTransport, such
  // as a bus reset or the class reset request.
  if (silent_) return DeviceReply::NoAnswer();
  if (endpointAddress == bulkIn_) {
    if (phase_ == Phase::Invalid) {
      HaltEndpoint(bulkIn_);
      return DeviceReply::Stall();
    }
    // Nothing to send: NAKed until a command gives something.
    if (phase_ == Phase::Command || phase_ == Phase::DataOut) return DeviceReply::NoAnswer();
    if (Delayed()) return DeviceReply::NoAnswer();
    return phase_ == Phase::DataIn ? SendData(data) : SendCsw(data);
  }
  if (phase_ == Phase::Invalid) {
    if (spec_.invalidOut == MscSpec::InvalidOut::Discard) return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
    HaltEndpoint(bulkOut_);
    return DeviceReply::Stall();
  }
  if (phase_ == Phase::DataIn) return DeviceReply::NoAnswer();  // waits for the host to read
  if (Delayed()) return DeviceReply::NoAnswer();
  // Phase Status also ends up in TakeCbw: a host that sends a new CBW instead of reading the CSW
  // gives up the old command.
  return phase_ == Phase::DataOut ? TakeData(data) : TakeCbw(data);
}

void MscModel::EnterInvalid() {
  // The reset has to come first, since it sets phase_ back to Command.
  ResetTransport();
  phase_ = Phase::Invalid;
  HaltEndpoint(bulkIn_);
  if (spec_.invalidOut == MscSpec::InvalidOut::Stall) HaltEndpoint(bulkOut_);
  // Case 0 in the history marks a CBW that got none of the thirteen case numbers.
  cases_.push_back(0);
}

// A sound device halts both pipes (or drops Bulk-OUT traffic) until reset
// recovery; a faulty one runs nothing and reports a phase error in a CSW.
DeviceReply MscModel::TakeInvalidCbw(std::span<const uint8_t> cbw) {
  const auto taken = static_cast<uint32_t>(cbw.size());
  if (spec_.invalidCbw != MscSpec::InvalidCbw::PhaseError) {
    EnterInvalid();
    return DeviceReply::Ack(taken);
  }
  ResetTransport();
  // The CBW may have any length here, so the tag and the opcode are read only if their bytes
  // arrived; otherwise they count as 0.
  tag_ = cbw.size() >= 8 ? Little32(cbw, 4) : 0;
  opcode_ = cbw.size() > 15 ? cbw[15] : 0;
  phaseError_ = true;
  case_ = 0;
  cases_.push_back(0);
  phase_ = Phase::Status;
  ready_ = true;
  return DeviceReply::Ack(taken);
}

DeviceReply MscModel::TakeCbw(std::span<const uint8_t> cbw) {
  const auto taken = static_cast<uint32_t>(cbw.size());
  // The length is tested first, so a short packet is refused before its signature bytes are read.
  if (cbw.size() != kCbwLength || Little32(cbw, 0) != kCbwSignature) return TakeInvalidCbw(cbw);
  const uint8_t flags = cbw[12];
  const uint8_t lun = cbw[13];
  const uint8_t cbLength = cbw[14];
  // Reserved bits must be zero, the command block must be 1 to 16 bytes long and the LUN must
  // exist. Past this check the fixed offsets and subspans below stay inside the 31 bytes.
  if ((flags & 0x7F) != 0 || (lun & 0xF0) != 0 || (cbLength & 0xE0) != 0 || cbLength == 0 || cbLength > 16 ||
      !target_.HasLun(lun))
    return TakeInvalidCbw(cbw);
  // Must run before the fields are filled in, because it clears hostLength_ and command_.
  ResetTransport();
  tag_ = Little32(cbw, 4);
  opcode_ = cbw[15];
  hostLength_ = Little32(cbw, 8);
  const bool hostIn = (flags & 0x80) != 0;
  const std::span<const uint8_t> block = cbw.subspan(15, cbLength);
  // The unused end of the 16-byte command field: a 6-byte command leaves 10 pad bytes.
  const std::span<const uint8_t> pad = cbw.subspan(15 + cbLength);
  const bool padSet = std::any_of(pad.begin(), pad.end(), [](uint8_t b) { return b != 0; });
  if (spec_.padBytesChecked && padSet) {
    phaseError_ = true;  // the command is not run
  } else {
    command_ = target_.Begin(lun, block);
    const std::vector<uint8_t>& phaseErrorOn = spec_.phaseErrorOn;
    // Unlike the pad check, this fault lets the command begin and only spoils the status reported
    // for it.
    if (std::find(phaseErrorOn.begin(), phaseErrorOn.end(), block[0]) != phaseErrorOn.end()) phaseError_ = true;
    const uint64_t blockLength = target_.Spec().luns[lun].blockLength;
    // The limit is worked out in 64 bits. With 8 blocks of 512 bytes a command for 4096 bytes
    // passes; one for 4608 has its CBW acknowledged and gets no further answer.
    if (spec_.maxTransferBlocks && command_.length > *spec_.maxTransferBlocks * blockLength) {
      silent_ = true;
      cases_.push_back(0);
      return DeviceReply::Ack(taken);
    }
  }
  // A command that moves no bytes counts as having no data stage, whatever direction it names.
  const ScsiDirection device = command_.length == 0 ? ScsiDirection::None : command_.direction;
  const uint32_t n = command_.length;
  const uint32_t L = hostLength_;
  // The thirteen cases (Bulk-Only Transport 6.7).
  if (L == 0) {
    case_ = device == ScsiDirection::None ? 1 : device == ScsiDirection::In ? 2 : 3;
    phaseError_ = phaseError_ || device != ScsiDirection::None;
  } else if (hostIn) {
    // Host expects IN data. If it asks for 512 bytes and the command has 36, this is case 5 and
    // deviceBytes_ becomes 36; if the command has 1024, it is case 7, 512 bytes are sent and the
    // CSW reports a phase error.
    if (device == ScsiDirection::None) case_ = 4;
    else if (device == ScsiDirection::Out) case_ = 8;
    else case_ = n < L ? 5 : n == L ? 6 : 7;
    phaseError_ = phaseError_ || case_ == 7 || case_ == 8;
    deviceBytes_ = device == ScsiDirection::In ? std::min(n, L) : 0;
  } else {
    if (device == ScsiDirection::None) case_ = 9;
    else if (device == ScsiDirection::In) case_ = 10;
    else case_ = n < L ? 11 : n == L ? 12 : 13;
    phaseError_ = phaseError_ || case_ == 10 || case_ == 13;
    deviceBytes_ = device == ScsiDirection::Out ? std::min(n, L) : 0;
  }
  cases_.push_back(case_);
  phase_ = L == 0 ? Phase::Status : hostIn ? Phase::DataIn : Phase::DataOut;
  // Tells the host side that there is something to read. In the data-out phase the next move is
  // the host's, so FinishDataStage sets the flag later.
  if (phase_ != Phase::DataOut) ready_ = true;
  return DeviceReply::Ack(taken);
}

DeviceReply MscModel::SendData(std::span<uint8_t> data) {
  const auto wanted = static_cast<uint32_t>(data.size());
  const uint32_t left = deviceBytes_ - moved_;
  const uint32_t n = std::min(left, wanted);
  // Relies on command_.dataIn holding at least deviceBytes_ bytes.
  if (n != 0) std::memcpy(data.data(), command_.dataIn.data() + moved_, n);
  moved_ += n;
  // A full buffer leaves the phase alone until the host's whole length is reached. With 1024
  // expected and 512 available, the first 512-byte read is acknowledged and the second finds
  // nothing left and halts the pipe.
  if (n == wanted) {
    if (moved_ >= hostLength_) phase_ = Phase::Status;
    return DeviceReply::Ack(n);
  }
  phase_ = Phase::Status;
  // The host expects no more than it got: the short packet ends the stage.
  if (moved_ >= hostLength_) return DeviceReply::Ack(n);
  if (n != 0 && spec_.shortInWithoutStall) return DeviceReply::Ack(n);
  // The device ran out before the host did, so the halt ends the data stage; once it is cleared,
  // the host reads the CSW.
  HaltEndpoint(bulkIn_);
  return DeviceReply::Stall();
}

void MscModel::FinishDataStage() {
  phase_ = Phase::Status;
  ready_ = true;
  // After a phase error the received bytes are dropped, so a mismatched write does not reach the
  // target.
  if (!phaseError_) target_.TakeDataOut(command_, written_);
}

DeviceReply MscModel::TakeData(std::span<const uint8_t> data) {
  const auto offered = static_cast<uint32_t>(data.size());
  // Takes no more than the command wants. If the host offers 1024 bytes to a command for 512, 512
  // are kept, the stage finishes and the pipe halts.
  const uint32_t n = std::min(deviceBytes_ - moved_, offered);
  written_.insert(written_.end(), data.begin(), data.begin() + n);
  moved_ += n;
  if (n == offered) {
    if (moved_ >= hostLength_) FinishDataStage();
    return DeviceReply::Ack(n);
  }
  // The device wants no more of what the host still sends.
  FinishDataStage();
  HaltEndpoint(bulkOut_);
  return DeviceReply::Stall();
}

uint32_t MscModel::ResidueToReport(uint32_t residue, uint8_t status) const {
  // The fault applies only to the opcodes and statuses it covers. For 512 bytes expected and 36
  // moved, the correct residue is 476, while the faults give 513 (OverLength), 0 (Zero), 36
  // (Moved) or 512 (WholeLength).
  if (!spec_.cswResidueOn.Covers(opcode_, status)) return residue;
  switch (spec_.cswResidue) {
    case MscSpec::Residue::Correct: return residue;
    case MscSpec::Residue::OverLength: return hostLength_ + 1;
    case MscSpec::Residue::Zero: return 0;
    case MscSpec::Residue::Moved: return std::min(moved_, hostLength_);
    case MscSpec::Residue::WholeLength: return hostLength_;
  }
  return residue;
}

DeviceReply MscModel::SendCsw(std::span<uint8_t> data) {
  // 2 is a phase error and wins over the command's own result; 1 is a failed command, 0 a good
  // one.
  uint8_t status = phaseError_ ? 2 : command_.status == kScsiGood ? 0 : 1;
  uint32_t residue = hostLength_ - std::min(moved_, hostLength_);
  if (spec_.caseAnswer && spec_.caseAnswer->caseNumber == case_) {
    const MscCaseAnswer& answer = *spec_.caseAnswer;
    const uint32_t seen = caseSeen_++;
    // Counts only CSWs of the chosen case. With skip 1 and times 2 the first is normal, the second
    // and third are altered and the fourth is normal again; without times the alteration goes on.
    if (seen >= answer.skip && (!answer.times || seen - answer.skip < *answer.times)) {
      if (answer.status) status = *answer.status;
      if (answer.residue) residue = *answer.residue;
    }
  }
  // The fixed status overrides the case answer as well, and the Covers checks below see this final
  // value.
  if (spec_.cswStatus) status = *spec_.cswStatus;
  const bool swapped = spec_.cswSignatureSwapped && spec_.cswSignatureOn.Covers(opcode_, status);
  const bool otherTag = spec_.cswTag && spec_.cswTagOn.Covers(opcode_, status);
  Bytes csw(kCswLength, 0);
  PutLittle32(csw, 0, swapped ? kCswSignatureSwapped : kCswSignature);
  PutLittle32(csw, 4, otherTag ? *spec_.cswTag : tag_);
  PutLittle32(csw, 8, ResidueToReport(residue, status));
  csw[12] = status;
  // A length other than 13 cuts the CSW short or pads it with zeros.
  csw.resize(spec_.cswLength, 0);
  // Comes after the last use of the tag, lengths and status flags, and makes the device ready for
  // the next CBW.
  ResetTransport();
  const size_t n = std::min(csw.size(), data.size());
  if (n != 0) std::memcpy(data.data(), csw.data(), n);
  // More than the host reads is babble.
  if (csw.size() > data.size()) return DeviceReply::Error(status_byte::kBabble, static_cast<uint32_t>(n));
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

}  // namespace rigsim
