#include <rigsim/scsi_target.h>

#include <algorithm>
#include <cstring>

namespace rigsim {

namespace {

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kReportLuns = 0xA0;
constexpr uint8_t kModeSelect6 = 0x15;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr uint8_t kPreventAllow = 0x1E;
constexpr uint8_t kVerify10 = 0x2F;
constexpr uint8_t kReadToc = 0x43;
constexpr uint8_t kModeSelect10 = 0x55;
constexpr uint8_t kModeSense10 = 0x5A;
constexpr uint8_t kServiceActionIn16 = 0x9E;
constexpr uint8_t kReadCapacity16 = 0x10;  // its service action
constexpr uint8_t kRead12 = 0xA8;
constexpr uint8_t kWrite12 = 0xAA;
constexpr uint8_t kCdDvd = 0x05;

// Sense keys and codes (SPC-4, 4.5.6).
constexpr uint8_t kNotReady = 0x02;
constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kUnitAttention = 0x06;
constexpr uint8_t kDataProtect = 0x07;

// The CDB length of a group's operation codes (SPC-4, 4.2.5.1).
size_t CdbLength(uint8_t opcode) {
  switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 6;
  }
}

uint32_t BigEndian32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

uint16_t BigEndian16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void PutBigEndian32(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

// A text field of INQUIRY data: ASCII, blank padded, cut at its width.
void PutText(Bytes& b, size_t at, size_t width, const std::string& text) {
  for (size_t i = 0; i < width; ++i) b[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// Whether the CDB sets a field this target does not take (SPC-4 2.4: a
// reserved field not zero may be refused, and it refuses it; the CONTROL
// byte's NACA and LINK bits, which it does not support).
bool FieldsUnsupported(std::span<const uint8_t> cdb) {
  const uint8_t control = cdb[CdbLength(cdb[0]) - 1];
  if ((control & 0x05) != 0) return true;
  switch (cdb[0]) {
    case kTestUnitReady: return (cdb[1] | cdb[2] | cdb[3] | cdb[4]) != 0;
    case kRequestSense: return (cdb[1] | cdb[2] | cdb[3]) != 0;  // descriptor format not kept
    case kInquiry: return (cdb[1] & 0xFE) != 0;
    case kReadCapacity10:
      // The LBA field only with PMI (obsolete, SBC-3 5.15): zero here.
      return (cdb[1] | cdb[2] | cdb[3] | cdb[4] | cdb[5] | cdb[6] | cdb[7] | cdb[8]) != 0;
    case kModeSense6:
    case kModeSense10: {
      // DBD (and LLBAA in the 10-byte form) only; page 3Fh (all) or 00h, no subpages.
      const uint8_t allowed = cdb[0] == kModeSense6 ? 0x08 : 0x18;
      const uint8_t page = cdb[2] & 0x3F;
      return (cdb[1] & ~allowed) != 0 || (page != 0x3F && page != 0x00) || cdb[3] != 0;
    }
    case kModeSelect6:
    case kModeSelect10: return (cdb[1] & 0xEE) != 0;  // PF and SP only
    case kPreventAllow: return (cdb[1] | cdb[2] | cdb[3] | (cdb[4] & 0xFC)) != 0;
    case kStartStopUnit: return (cdb[1] & 0xFE) != 0 || (cdb[4] & 0x0C) != 0;
    case kVerify10: return (cdb[1] & 0x02) != 0;  // BYTCHK: no data is taken to compare
    case kReadToc: return (cdb[1] & 0xFD) != 0 || (cdb[2] & 0x0F) != 0;  // MSF only; format 0
    case kServiceActionIn16: return (cdb[1] & 0x1F) != kReadCapacity16 || (cdb[14] & 0xFE) != 0;
    // SELECT REPORT 00h-02h; the reserved bytes zero.
    case kReportLuns: return cdb[2] > 0x02 || (cdb[1] | cdb[3] | cdb[4] | cdb[5] | cdb[10]) != 0;
    default: return false;
  }
}

}  // namespace

ScsiTarget::ScsiTarget(ScsiTargetSpec spec) : spec_(std::move(spec)), state_(spec_.luns.size()) { ResetLuns(); }

void ScsiTarget::PowerUp() {
  ++powerUps_;
  ResetLuns();
}

void ScsiTarget::ResetLuns() {
  for (size_t lun = 0; lun < state_.size(); ++lun) {
    LunState& s = state_[lun];
    s.sense.fill(0);
    s.unitAttention = spec_.unitAttentionAtPowerUp;
    s.attentionAsc = 0x29;
    s.attentionAscq = 0x00;
    s.notReadyLeft = spec_.luns[lun].notReadyAfterPowerUp;
    s.inquiryFailsLeft = spec_.luns[lun].inquiryFailsAfterPowerUp;
    s.opcodeNotReadyLeft = spec_.luns[lun].notReadyOpcodeTimes;
  }
}

void ScsiTarget::RaiseUnitAttention(uint8_t asc, uint8_t ascq) {
  for (LunState& s : state_) {
    s.unitAttention = true;
    s.attentionAsc = asc;
    s.attentionAscq = ascq;
  }
}

ScsiCommand ScsiTarget::Fail(uint8_t lun, uint8_t key, uint8_t asc, uint8_t ascq) {
  auto& sense = state_[lun].sense;
  sense.fill(0);
  sense[0] = 0x70;  // current error, fixed format
  sense[2] = key;
  sense[7] = 10;  // additional sense length: bytes 8-17
  sense[12] = asc;
  sense[13] = ascq;
  ScsiCommand command;
  command.lun = lun;
  command.status = kScsiCheckCondition;
  return command;
}

bool ScsiTarget::NotReady(uint8_t lun, ScsiCommand& out) {
  const ScsiLunSpec& spec = spec_.luns[lun];
  LunState& s = state_[lun];
  if (!spec.medium || spec.notReadyForever) {
    out = Fail(lun, kNotReady, 0x3A, 0x00);  // medium not present
    return true;
  }
  if (s.notReadyLeft != 0) {
    --s.notReadyLeft;
    out = Fail(lun, kNotReady, 0x04, 0x01);  // becoming ready
    return true;
  }
  return false;
}

ScsiCommand ScsiTarget::Begin(uint8_t lun, std::span<const uint8_t> cdb) {
  if (!HasLun(lun)) return ScsiCommand{};
  LunState& s = state_[lun];
  const uint8_t opcode = cdb.empty() ? 0xFF : cdb[0];
  opcode_ = opcode;
  if (opcode == kRequestSense) return RequestSense(lun, cdb);
  s.sense.fill(0);  // the next command ends the sense kept
  if (Refused(lun, opcode)) return Fail(lun, kIllegalRequest, 0x20, 0x00);
  if (cdb.size() < CdbLength(opcode) || FieldsUnsupported(cdb)) return Fail(lun, kIllegalRequest, 0x24, 0x00);
  if (s.unitAttention && opcode != kInquiry && opcode != kReportLuns) {
    s.unitAttention = false;
    return Fail(lun, kUnitAttention, s.attentionAsc, s.attentionAscq);
  }
  if (s.opcodeNotReadyLeft != 0 && spec_.luns[lun].notReadyOpcode == opcode) {
    --s.opcodeNotReadyLeft;
    return Fail(lun, kNotReady, 0x04, 0x01);
  }
  ScsiCommand out;
  out.lun = lun;
  switch (opcode) {
    case kTestUnitReady:
      (void)NotReady(lun, out);
      return out;
    case kInquiry:
      if (s.inquiryFailsLeft != 0) {
        --s.inquiryFailsLeft;
        return Fail(lun, kNotReady, 0x04, 0x01);
      }
      return Inquiry(lun, cdb);
    case kReportLuns: return ReportLuns(lun, cdb);
    case kReadCapacity10:
      if (NotReady(lun, out)) return out;
      return ReadCapacity(lun);
    case kServiceActionIn16:
      if (NotReady(lun, out)) return out;
      return ReadCapacity16(lun, cdb);
    case kRead10:
    case kWrite10:
      if (NotReady(lun, out)) return out;
      return Transfer(lun, BigEndian32(cdb, 2), BigEndian16(cdb, 7), opcode == kWrite10);
    case kVerify10: {
      // The medium is checked in place: no data moves (BYTCHK 0).
      if (NotReady(lun, out)) return out;
      ScsiCommand verify = Transfer(lun, BigEndian32(cdb, 2), BigEndian16(cdb, 7), false);
      verify.direction = ScsiDirection::None;
      verify.length = 0;
      verify.dataIn.clear();
      return verify;
    }
    case kRead12:
    case kWrite12:
      if (NotReady(lun, out)) return out;
      return Transfer(lun, BigEndian32(cdb, 2), BigEndian32(cdb, 6), opcode == kWrite12);
    case kModeSense6:
    case kModeSense10: return ModeSense(lun, cdb);
    case kModeSelect6: return ModeSelect(lun, cdb[4]);
    case kModeSelect10: return ModeSelect(lun, BigEndian16(cdb, 7));
    case kPreventAllow:
    case kStartStopUnit: return out;
    case kReadToc:
      if (spec_.luns[lun].peripheralType != kCdDvd) return Fail(lun, kIllegalRequest, 0x20, 0x00);
      if (NotReady(lun, out)) return out;
      return ReadToc(lun, cdb);
    default: return Fail(lun, kIllegalRequest, 0x20, 0x00);
  }
}

bool ScsiTarget::Refused(uint8_t lun, uint8_t opcode) const {
  const std::vector<uint8_t>& refuses = spec_.luns[lun].refuses;
  return std::find(refuses.begin(), refuses.end(), opcode) != refuses.end();
}

bool ScsiTarget::Running(const std::vector<uint8_t>& opcodes) const {
  return std::find(opcodes.begin(), opcodes.end(), opcode_) != opcodes.end();
}

// Data in, cut at the allocation length (0: none).
ScsiCommand ScsiTarget::DataIn(uint8_t lun, Bytes data, uint32_t allocation) {
  const ScsiLunSpec& spec = spec_.luns[lun];
  if (data.size() > allocation && !Running(spec.ignoresAllocationLength)) data.resize(allocation);
  if (allocation != 0 && data.size() == allocation && Running(spec.shortOfAllocationLength))
    data.resize(allocation - 1);
  ScsiCommand out;
  out.lun = lun;
  out.direction = data.empty() ? ScsiDirection::None : ScsiDirection::In;
  out.length = static_cast<uint32_t>(data.size());
  out.dataIn = std::move(data);
  return out;
}

ScsiCommand ScsiTarget::RequestSense(uint8_t lun, std::span<const uint8_t> cdb) {
  LunState& s = state_[lun];
  if (cdb.size() < 6 || FieldsUnsupported(cdb)) return Fail(lun, kIllegalRequest, 0x24, 0x00);
  // A pending unit attention is what REQUEST SENSE reports, and that ends it.
  if (s.sense[0] == 0 && s.unitAttention) {
    (void)Fail(lun, kUnitAttention, s.attentionAsc, s.attentionAscq);
    s.unitAttention = false;
  }
  Bytes sense(s.sense.begin(), s.sense.end());
  if (sense[0] == 0) {  // nothing kept: NO SENSE
    sense[0] = 0x70;
    sense[7] = 10;
  }
  sense.resize(std::min<uint32_t>(spec_.requestSenseLength, 18));
  s.sense.fill(0);
  return DataIn(lun, std::move(sense), cdb[4]);
}

ScsiCommand ScsiTarget::Inquiry(uint8_t lun, std::span<const uint8_t> cdb) {
  if ((cdb[1] & 0x01) != 0) return VitalProductData(lun, cdb);
  // A page code without EVPD is an invalid field (SPC-4 6.6.1).
  if (cdb[2] != 0) return Fail(lun, kIllegalRequest, 0x24, 0x00);
  const ScsiLunSpec& spec = spec_.luns[lun];
  // With version descriptors the standard data runs to byte 73 (SPC-4 6.6.2).
  const uint32_t standard = spec.versionDescriptors.empty() ? 36 : 74;
  Bytes data(standard, 0);
  data[0] = spec.peripheralType & 0x1F;
  data[1] = spec.removable ? 0x80 : 0x00;
  data[2] = 0x06;  // SPC-4
  data[3] = 0x02;  // response data format
  data[4] = static_cast<uint8_t>(standard - 5);  // additional length
  if (spec.cmdQue) data[7] = 0x02;
  PutText(data, 8, 8, spec.vendor);
  PutText(data, 16, 16, spec.product);
  PutText(data, 32, 4, spec.revision);
  for (size_t i = 0; i < spec.versionDescriptors.size() && i < 8; ++i) {
    data[58 + 2 * i] = static_cast<uint8_t>(spec.versionDescriptors[i] >> 8);
    data[59 + 2 * i] = static_cast<uint8_t>(spec.versionDescriptors[i]);
  }
  // A faulty LUN returns fewer bytes than its standard data.
  data.resize(spec.inquiryLength < 36 ? spec.inquiryLength : standard);
  return DataIn(lun, std::move(data), BigEndian16(cdb, 3));
}

// The VPD pages kept: Supported VPD Pages (00h) and Device Identification (83h).
ScsiCommand ScsiTarget::VitalProductData(uint8_t lun, std::span<const uint8_t> cdb) {
  constexpr uint8_t kSupportedPages = 0x00;
  constexpr uint8_t kDeviceIdentification = 0x83;
  const uint8_t type = spec_.luns[lun].peripheralType & 0x1F;
  if (cdb[2] == kSupportedPages)
    return DataIn(lun, Bytes{type, kSupportedPages, 0, 2, kSupportedPages, kDeviceIdentification}, BigEndian16(cdb, 3));
  if (cdb[2] == kDeviceIdentification) return DataIn(lun, DeviceIdPage(lun), BigEndian16(cdb, 3));
  return Fail(lun, kIllegalRequest, 0x24, 0x00);
}

namespace {

// One designation descriptor (SPC-4 7.8.6.1): its 4-byte header and the designator.
void AppendDesignator(Bytes& page, uint8_t protocolAndCodeSet, uint8_t pivAssociationType,
                      std::span<const uint8_t> designator) {
  page.insert(page.end(), {protocolAndCodeSet, pivAssociationType, 0, static_cast<uint8_t>(designator.size())});
  page.insert(page.end(), designator.begin(), designator.end());
}

}  // namespace

Bytes ScsiTarget::DeviceIdPage(uint8_t lun) const {
  const ScsiLunSpec& spec = spec_.luns[lun];
  if (spec.deviceIdPage) return *spec.deviceIdPage;
  Bytes page = {static_cast<uint8_t>(spec.peripheralType & 0x1F), 0x83, 0, 0};
  const bool lost = spec_.designatorsLostAfterPowerCycle && powerUps_ > 1;
  if (!lost) {
    constexpr uint8_t kUasProtocol = 0x90;  // protocol identifier 9h, bits 7-4
    constexpr uint8_t kBinary = 0x01;
    constexpr uint8_t kUtf8 = 0x03;
    Bytes naa = spec.naa;
    if (naa.empty()) {
      // NAA 6 (IEEE Registered Extended): an IEEE company id, then the LUN.
      naa = {0x60, 0x0A, 0x1B, 0x2C, 0x3D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, lun};
    }
    AppendDesignator(page, kBinary, 0x03, naa);  // PIV 0, logical unit, NAA
    const Bytes port = {0, 0, static_cast<uint8_t>(spec_.relativeTargetPort >> 8),
                        static_cast<uint8_t>(spec_.relativeTargetPort)};
    AppendDesignator(page, kUasProtocol | kBinary, 0x94, port);  // PIV, target port, relative port
    // A SCSI name string ends in a null and fills a multiple of 4 bytes.
    Bytes name(spec_.targetName.begin(), spec_.targetName.end());
    name.resize((name.size() + 4) & ~size_t{3}, 0);
    AppendDesignator(page, kUasProtocol | kUtf8, 0xA8, name);  // PIV, target device, SCSI name string
  }
  const size_t length = page.size() - 4;
  page[2] = static_cast<uint8_t>(length >> 8);
  page[3] = static_cast<uint8_t>(length);
  return page;
}

// REPORT LUNS parameter data (SPC-4 6.33.2): the LUN LIST LENGTH, 4 reserved
// bytes, then each LUN in peripheral device addressing.
ScsiCommand ScsiTarget::ReportLuns(uint8_t lun, std::span<const uint8_t> cdb) {
  const uint32_t allocation = BigEndian32(cdb, 6);
  if (allocation < 16) return Fail(lun, kIllegalRequest, 0x24, 0x00);
  Bytes data(8 + 8 * spec_.luns.size(), 0);
  PutBigEndian32(data, 0, spec_.reportLunsLength.value_or(static_cast<uint32_t>(8 * spec_.luns.size())));
  for (size_t i = 0; i < spec_.luns.size(); ++i) data[8 + 8 * i + 1] = static_cast<uint8_t>(i);
  return DataIn(lun, std::move(data), allocation);
}

ScsiCommand ScsiTarget::ReadCapacity(uint8_t lun) {
  const ScsiLunSpec& spec = spec_.luns[lun];
  Bytes data(8, 0);
  const uint32_t lastLba = spec.blockCount == 0 ? 0 : spec.blockCount - 1;
  PutBigEndian32(data, 0, spec.readCapacity10ReportsCount ? spec.blockCount : lastLba);
  PutBigEndian32(data, 4, spec.reportedBlockLength.value_or(spec.blockLength));
  return DataIn(lun, std::move(data), 8);
}

// READ CAPACITY(16) parameter data (SBC-3 5.16.2): the last LBA in 8 bytes,
// the block length in 4, the rest (protection, exponents) zero.
ScsiCommand ScsiTarget::ReadCapacity16(uint8_t lun, std::span<const uint8_t> cdb) {
  const ScsiLunSpec& spec = spec_.luns[lun];
  Bytes data(32, 0);
  const uint32_t lastLba = spec.blockCount == 0 ? 0 : spec.blockCount - 1;
  PutBigEndian32(data, 0, 0);
  PutBigEndian32(data, 4, spec.readCapacity16ReportsCount ? spec.blockCount : lastLba);
  PutBigEndian32(data, 8,
                 spec.readCapacity16BlockLength.value_or(spec.reportedBlockLength.value_or(spec.blockLength)));
  return DataIn(lun, std::move(data), BigEndian32(cdb, 10));
}

// The mode parameter header alone (SPC-4 7.5.5): no block descriptors, no
// pages; WP set for a read-only medium.
ScsiCommand ScsiTarget::ModeSense(uint8_t lun, std::span<const uint8_t> cdb) {
  const uint8_t deviceSpecific = spec_.luns[lun].readOnly ? 0x80 : 0x00;
  if (cdb[0] == kModeSense6) {
    Bytes header = {3, 0, deviceSpecific, 0};  // mode data length: the 3 bytes after it
    return DataIn(lun, std::move(header), cdb[4]);
  }
  Bytes header = {0, 6, 0, deviceSpecific, 0, 0, 0, 0};
  return DataIn(lun, std::move(header), BigEndian16(cdb, 7));
}

// A mode parameter list is taken whole; nothing in it is kept.
ScsiCommand ScsiTarget::ModeSelect(uint8_t lun, uint32_t parameterLength) {
  ScsiCommand out;
  out.lun = lun;
  out.length = parameterLength;
  out.direction = parameterLength == 0 ? ScsiDirection::None : ScsiDirection::Out;
  out.discardData = true;
  return out;
}

// READ TOC/PMA/ATIP format 0 (MMC-6 6.40.2.2): the header, track 1 (a data
// track at LBA 0) and the lead-out at the end of the medium.
ScsiCommand ScsiTarget::ReadToc(uint8_t lun, std::span<const uint8_t> cdb) {
  const ScsiLunSpec& spec = spec_.luns[lun];
  Bytes data(20, 0);
  data[1] = 18;  // TOC data length: the bytes after it
  data[2] = 1;   // first track
  data[3] = 1;   // last track
  data[5] = 0x14;  // ADR 1, data track
  data[6] = 1;
  data[13] = 0x14;
  data[14] = 0xAA;  // lead-out
  PutBigEndian32(data, 16, spec.blockCount);
  return DataIn(lun, std::move(data), BigEndian16(cdb, 7));
}

// READ, WRITE and VERIFY (no data) of `blocks` blocks at `lba`.
ScsiCommand ScsiTarget::Transfer(uint8_t lun, uint64_t lba, uint32_t blocks, bool write) {
  const ScsiLunSpec& spec = spec_.luns[lun];
  if (lba + blocks > spec.blockCount) return Fail(lun, kIllegalRequest, 0x21, 0x00);
  if (write && (spec.readOnly || spec.peripheralType == kCdDvd)) return Fail(lun, kDataProtect, 0x27, 0x00);
  ScsiCommand out;
  out.lun = lun;
  out.lba = lba;
  const uint64_t length = static_cast<uint64_t>(blocks) * spec.blockLength;
  if (length > 0xFFFFFF) return Fail(lun, kIllegalRequest, 0x24, 0x00);  // more than one transfer moves
  out.length = static_cast<uint32_t>(length);
  out.direction = blocks == 0 ? ScsiDirection::None : write ? ScsiDirection::Out : ScsiDirection::In;
  if (!write && blocks != 0) out.dataIn = ReadMedium(lun, lba, blocks);
  return out;
}

void ScsiTarget::TakeDataOut(const ScsiCommand& command, std::span<const uint8_t> data) {
  if (command.direction != ScsiDirection::Out || command.discardData || !HasLun(command.lun)) return;
  const uint32_t blockLength = spec_.luns[command.lun].blockLength;
  if (blockLength == 0) return;
  const size_t usable = std::min<size_t>(data.size(), command.length);
  LunState& s = state_[command.lun];
  for (size_t block = 0; (block + 1) * blockLength <= usable; ++block) {
    const uint8_t* from = data.data() + block * blockLength;
    s.blocks[command.lba + block].assign(from, from + blockLength);
  }
}

Bytes ScsiTarget::ReadMedium(uint8_t lun, uint64_t lba, uint32_t count) const {
  if (!HasLun(lun)) return {};
  const uint32_t blockLength = spec_.luns[lun].blockLength;
  Bytes out(static_cast<size_t>(count) * blockLength, 0);
  const LunState& s = state_[lun];
  for (uint32_t i = 0; i < count; ++i) {
    const auto found = s.blocks.find(lba + i);
    if (found != s.blocks.end()) std::memcpy(out.data() + static_cast<size_t>(i) * blockLength, found->second.data(), blockLength);
  }
  return out;
}

}  // namespace rigsim
