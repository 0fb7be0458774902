// A SCSI target with its logical units, free of any transport: a bulk-only
// device (msc_model.h) or a USB attached SCSI device hands it each command
// block and moves the data it asks for.
//
// Each LUN comes from the bench: its peripheral device type, the INQUIRY
// identification (vendor, product, revision), whether its medium is
// removable, its block length and count, and how many media-access commands
// after power-up it answers NOT READY (2/04/01, becoming ready). Its medium is
// sparse: a block never written reads as zeros; what WRITE(10) wrote, READ(10)
// returns, and a test may read it directly.
//
// Sense: a command that ends in CHECK CONDITION leaves 18 bytes of fixed
// sense data, kept until REQUEST SENSE reads them or the next command starts.
// After power-up each LUN has a unit attention (6/29/00, power on occurred)
// that the first command other than INQUIRY, REPORT LUNS and REQUEST SENSE
// ends in (`unitAttentionAtPowerUp`); REQUEST SENSE reports and clears it
// (SPC-4 5.11). A bench action raises WARNING - POWER LOSS EXPECTED
// (6/0B/08) the same way.
//
// Commands: TEST UNIT READY, REQUEST SENSE and INQUIRY (standard data only)
// up to their allocation length (0: no data), READ CAPACITY(10), READ
// CAPACITY(16) (SERVICE ACTION IN 9Eh/10h: 32 bytes up to the allocation
// length), READ(10), READ(12), WRITE(10), WRITE(12) by the CDB's block count,
// VERIFY(10) (no data: BYTCHK is refused), MODE SELECT(6)/(10) (a parameter
// list is taken and its pages are not kept), MODE SENSE(6)/(10) (the header
// alone: no mode pages are kept, so only page 3Fh "all pages" or 00h are
// answered), PREVENT ALLOW MEDIUM REMOVAL, START STOP UNIT, and READ
// TOC/PMA/ATIP (format 0, one data track) on a CD/DVD LUN (type 05h). Any
// other operation code, and each one the LUN's `refuses` lists, ends in
// ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE (5/20/00). A command that
// ends in CHECK CONDITION moves no data. An LBA range past the medium gives
// 5/21/00, a write to a read-only or CD/DVD LUN 7/27/00, a LUN without its
// medium 2/3A/00; a reserved CDB field set, or the CONTROL byte's NACA or
// LINK bit, 5/24/00.
//
// REPORT LUNS (SPC-4 6.33): the 8-byte header and one 8-byte LUN per logical
// unit (peripheral addressing, the LUN number in byte 1), up to the
// allocation length (below 16 refused 5/24/00). INQUIRY with EVPD answers the
// Supported VPD Pages page (00h) and the Device Identification page (83h,
// SPC-4 7.8.6): each LUN's NAA designator of the logical unit (association 0,
// code set binary; from the bench, by default an NAA 6 one of 16 bytes unique
// per LUN), then the same relative target port (type 4, association 1) and
// SCSI name string of the target device (type 8, association 2) on every LUN,
// both with PIV set and protocol identifier 9h (UAS). A LUN may instead carry
// the raw page bytes (`deviceIdPage`). The designators survive a power cycle.
//
// Knobs of a faulty target: `reportLunsLength` (the LUN LIST LENGTH reported
// in place of 8 per LUN), `designatorsLostAfterPowerCycle` (every power-up
// after the first leaves the Device Identification page with no designator).
//
// Knobs of a faulty LUN, each what a real drive gets wrong:
// - `readCapacity10LastLba` "count": READ CAPACITY(10) reports the block
//   count where the last LBA belongs, the classic off-by-one; (16) stays
//   right. `readCapacity16LastLba` "count": the same in READ CAPACITY(16)
//   alone (both: a drive off by one in both answers, which agree).
//   `readCapacity16BlockLength`: (16) reports another block length than (10)
//   (`reportedBlockLength` changes both).
// - `inquiryFailsAfterPowerUp`: that many INQUIRY commands after power-up end
//   in NOT READY, becoming ready. `notReadyAfterPowerUpOn` { "opcode", "times" }:
//   the same for one other command, while TEST UNIT READY already reports
//   the LUN ready (firmware that readies its parts one by one).
// - `ignoresAllocationLength` [ opcodes ]: the command returns all its data
//   whatever the allocation length asks (more than the host expects);
//   `shortOfAllocationLength` [ opcodes ]: it returns one byte less than a
//   full allocation length (a length field counted off by one).
// - `inquiryLength` (fewer bytes of standard INQUIRY data), `refuses`
//   (operation codes refused as unknown), `notReadyForever`.
#pragma once

#include <rigsim/descriptor_set.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rigsim {

struct ScsiLunSpec {
  uint8_t peripheralType = 0x00;  // 00h direct access, 05h CD/DVD, ...
  std::string vendor = "ORVANE";  // up to 8 characters (blank padded)
  std::string product = "SIM DISK";  // up to 16
  std::string revision = "1.00";  // up to 4
  bool removable = true;
  uint32_t blockLength = 512;
  uint32_t blockCount = 0x4000;
  bool medium = true;  // a medium is present
  bool readOnly = false;
  // Media-access commands answered NOT READY (becoming ready) after power-up.
  uint32_t notReadyAfterPowerUp = 0;
  // Faulty LUNs: never becomes ready (medium not present on every access);
  // the standard INQUIRY data it returns (36 bytes for a sound one).
  bool notReadyForever = false;
  uint32_t inquiryLength = 36;
  // Operation codes answered 5/20/00 as if unknown.
  std::vector<uint8_t> refuses;
  bool readCapacity10ReportsCount = false;
  uint32_t inquiryFailsAfterPowerUp = 0;
  // Faulty LUNs: READ CAPACITY(16) reports the block count as its last LBA,
  // or another block length than READ CAPACITY(10) does.
  bool readCapacity16ReportsCount = false;
  std::optional<uint32_t> readCapacity16BlockLength;
  // The data of these operation codes is not cut at the allocation length
  // (the transport then sees more than the host asked for); of these, a full
  // allocation length is answered one byte short.
  std::vector<uint8_t> ignoresAllocationLength;
  std::vector<uint8_t> shortOfAllocationLength;
  // That many commands of this operation code after power-up end in NOT
  // READY (2/04/01), whatever TEST UNIT READY says.
  std::optional<uint8_t> notReadyOpcode;
  uint32_t notReadyOpcodeTimes = 0;
  // Standard INQUIRY data of a UAS device: the version descriptors (bytes
  // 58-73, up to eight; any given makes the data 74 bytes long) and the
  // CMDQUE bit (byte 7, bit 1).
  std::vector<uint16_t> versionDescriptors;
  bool cmdQue = false;
  // A faulty LUN: READ CAPACITY reports this block length instead of its own.
  std::optional<uint32_t> reportedBlockLength;
  // The NAA designator of the logical unit (empty: NAA 6, 16 bytes, unique
  // per LUN), or the whole Device Identification page as the bench gives it.
  Bytes naa;
  std::optional<Bytes> deviceIdPage;
};

struct ScsiTargetSpec {
  std::vector<ScsiLunSpec> luns;
  bool unitAttentionAtPowerUp = true;
  // A faulty target: REQUEST SENSE returns this many bytes of its 18 (up to
  // the allocation length).
  uint32_t requestSenseLength = 18;
  // The target port and target device designators every LUN's page 83h carries.
  uint16_t relativeTargetPort = 1;
  std::string targetName = "naa.5000A1B2C3D4E5F6";
  // Faulty targets: the LUN LIST LENGTH REPORT LUNS states; the designators
  // gone after a power cycle.
  std::optional<uint32_t> reportLunsLength;
  bool designatorsLostAfterPowerCycle = false;
};

enum class ScsiDirection : uint8_t { None, In, Out };

// What the device server makes of one command block: the data it wants to
// move (in or out, `length` bytes; `dataIn` holds what it sends), and the
// status once the data moved.
struct ScsiCommand {
  ScsiDirection direction = ScsiDirection::None;
  uint32_t length = 0;
  Bytes dataIn;
  uint8_t status = 0;  // 0 GOOD, 2 CHECK CONDITION
  // A WRITE in progress: where its data lands.
  uint8_t lun = 0;
  uint64_t lba = 0;
  // Data out that reaches no medium (a mode parameter list).
  bool discardData = false;
};

inline constexpr uint8_t kScsiGood = 0x00;
inline constexpr uint8_t kScsiCheckCondition = 0x02;

class KX_EXPORT ScsiTarget {
 public:
  explicit ScsiTarget(ScsiTargetSpec spec = {});

  const ScsiTargetSpec& Spec() const { return spec_; }
  size_t LunCount() const { return spec_.luns.size(); }
  bool HasLun(uint8_t lun) const { return lun < spec_.luns.size(); }

  // Power-up: unit attentions due, NOT READY counts restarted, sense cleared.
  // The media keep what was written.
  void PowerUp();

  // Starts a command on a LUN that exists; a CDB of fewer bytes than its
  // operation code needs is an invalid field (5/24/00).
  ScsiCommand Begin(uint8_t lun, std::span<const uint8_t> cdb);
  // A command a transport refuses before the device server runs it (a field
  // of its own it does not take): CHECK CONDITION with this sense.
  ScsiCommand Refuse(uint8_t lun, uint8_t key, uint8_t asc, uint8_t ascq) {
    return HasLun(lun) ? Fail(lun, key, asc, ascq) : ScsiCommand{};
  }
  // The data of a WRITE(10) or WRITE(12) arrived (at most `command.length` bytes): whole
  // blocks land on the medium; a partial last block is dropped.
  void TakeDataOut(const ScsiCommand& command, std::span<const uint8_t> data);

  // The medium of a LUN, as a test reads it: `count` blocks from `lba`.
  Bytes ReadMedium(uint8_t lun, uint64_t lba, uint32_t count) const;
  // The fixed sense data kept for a LUN (18 bytes, all zero when none).
  const std::array<uint8_t, 18>& Sense(uint8_t lun) const { return state_.at(lun).sense; }
  bool UnitAttentionPending(uint8_t lun) const { return state_.at(lun).unitAttention; }
  // A unit attention with this additional sense code on every LUN, in
  // place of one pending (the next command that starts ends in it).
  void RaiseUnitAttention(uint8_t asc, uint8_t ascq);

 private:
  struct LunState {
    std::array<uint8_t, 18> sense{};
    bool unitAttention = false;
    uint8_t attentionAsc = 0x29;  // power on occurred
    uint8_t attentionAscq = 0x00;
    uint32_t notReadyLeft = 0;
    uint32_t inquiryFailsLeft = 0;
    uint32_t opcodeNotReadyLeft = 0;
    std::map<uint64_t, Bytes> blocks;  // the sparse medium
  };

  ScsiCommand Fail(uint8_t lun, uint8_t key, uint8_t asc, uint8_t ascq);
  // NOT READY (or medium absent) for a media-access command; true when it answered so.
  bool NotReady(uint8_t lun, ScsiCommand& out);
  ScsiCommand RequestSense(uint8_t lun, std::span<const uint8_t> cdb);
  ScsiCommand Inquiry(uint8_t lun, std::span<const uint8_t> cdb);
  ScsiCommand VitalProductData(uint8_t lun, std::span<const uint8_t> cdb);
  Bytes DeviceIdPage(uint8_t lun) const;
  ScsiCommand ReportLuns(uint8_t lun, std::span<const uint8_t> cdb);
  ScsiCommand ReadCapacity(uint8_t lun);
  ScsiCommand ReadCapacity16(uint8_t lun, std::span<const uint8_t> cdb);
  ScsiCommand Transfer(uint8_t lun, uint64_t lba, uint32_t blocks, bool write);  // READ or WRITE
  ScsiCommand ModeSense(uint8_t lun, std::span<const uint8_t> cdb);
  ScsiCommand ModeSelect(uint8_t lun, uint32_t parameterLength);
  ScsiCommand ReadToc(uint8_t lun, std::span<const uint8_t> cdb);
  ScsiCommand DataIn(uint8_t lun, Bytes data, uint32_t allocation);
  bool Refused(uint8_t lun, uint8_t opcode) const;
  // Whether the command running now is one of these operation codes.
  bool Running(const std::vector<uint8_t>& opcodes) const;

  void ResetLuns();

  ScsiTargetSpec spec_;
  std::vector<LunState> state_;
  uint32_t powerUps_ = 0;  // since it was made (attach included)
  uint8_t opcode_ = 0;     // of the command Begin runs
};

}  // namespace rigsim
