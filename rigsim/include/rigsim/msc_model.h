// A mass-storage device on the Bulk-Only Transport: a chapter-9 device
// (descriptors from the bench file) whose first interface of class 08h and
// protocol 50h (bulk-only; a faulty device may carry another code there,
// `bulkOnlyProtocol`) carries a SCSI target (scsi_target.h) on its first
// Bulk-IN and Bulk-OUT endpoints, whatever subclass the interface names.
// Without such an interface (a CB/CBI device) it is a device of descriptors
// only, and its class requests stall.
//
// The transport (Bulk-Only Transport 1.0):
// - A CBW is valid when it is 31 bytes long and begins with "USBC"; it is
//   meaningful when its LUN exists, bCBWCBLength is 1 to 16 and no reserved
//   bit is set (bmCBWFlags bits 0-6, the high nibble of bCBWLUN, bits 5-7 of
//   bCBWCBLength). A CBW that is not valid or not meaningful halts Bulk-IN,
//   and Bulk-OUT too (`invalidOut` "stall"; "discard" takes and drops what
//   comes on Bulk-OUT), until reset recovery: CLEAR_FEATURE(ENDPOINT_HALT)
//   alone clears the halt bit, but the next transaction halts the pipe again.
// - The host's side of a command (the CBW's direction and
//   dCBWDataTransferLength L) against what the SCSI target wants to move
//   (n bytes in or out, or nothing, also for a refused command) gives one of
//   the thirteen cases (6.7): 1, 6, 12 move the data and report the command's
//   status, residue 0; 2, 3 move nothing and report a phase error (2);
//   4, 9 halt the host's pipe, status as the command, residue L; 5, 11 move
//   n bytes, then halt the pipe, residue L - n; 7, 13 move L bytes and report
//   a phase error; 8, 10 halt the host's pipe and report a phase error. The
//   halts are the device's own, so GET_STATUS shows them.
// - Get Max LUN (A1h FEh, wValue 0, wLength 1) answers the highest LUN;
//   Bulk-Only Mass Storage Reset (21h FFh, wValue 0, wLength 0) ends the
//   command in progress and the invalid-CBW state (halts stay until cleared).
//   Either with other parameters, or to another interface, stalls.
// - Power-up (attach) powers up the target; a bus reset resets the transport.
// - `answerDelayMs`: each stage (CBW, data, CSW) is NAKed that long after the
//   host first offers it, then answered.
//
// A configuration that also has a UAS setting (class 08h, subclass 06h,
// protocol 62h) runs the UAS transport (uas_transport.h) on its pipes while
// SET_INTERFACE has selected it; the bulk-only transport keeps its own. Each
// interface with a UAS setting is a UAS function of its own (all on the one
// SCSI target); SET_INTERFACE changes only the interface it names.
//
// Bench file ("model": "msc"):
//   "msc": { "luns": [ { "type": "0x00", "vendor": "...", "product": "...",
//            "revision": "...", "removable": true, "blockLength": 512,
//            "blockCount": 4096, "medium": true, "readOnly": false,
//            "notReadyAfterPowerUp": 3, "notReadyForever": false,
//            "inquiryLength": 36 } ],
//            "unitAttentionAtPowerUp": true, "invalidOut": "stall",
//            "answerDelayMs": 0, and the knobs below }
// (a LUN's own knobs are in scsi_target.h: "refuses": [ "0x5A" ],
//  "readCapacity10LastLba": "count", "readCapacity16LastLba": "count",
//  "readCapacity16BlockLength": 4096, "inquiryFailsAfterPowerUp": 3,
//  "notReadyAfterPowerUpOn": { "opcode": "0x25", "times": 3 },
//  "ignoresAllocationLength": [ "0x12" ], "shortOfAllocationLength": [ "0x03" ])
//
// Knobs of a faulty device, each with what a real drive does that it plays.
// The CSW knobs cswTag, cswSignatureSwapped and cswResidue take their plain
// value (every CSW), or an object that limits them to the CSWs of one
// operation code or of one status: { "value": 0, "opcode": "0x12" },
// { "status": 1 }, { "kind": "moved", "status": 0 }.
// - cswTag: the CSW carries this tag, not the CBW's (firmware that keeps a
//   tag of its own, or echoes it only on some paths).
// - cswSignatureSwapped: "USBS" with its bytes the other way round (a
//   signature written in the wrong byte order).
// - cswLength: bytes of a CSW; more than the host reads is babble (a CSW
//   padded to the packet size, or cut short).
// - cswStatus: every CSW carries this status (a reserved value).
// - cswResidue: "overLength" L + 1; "zero" always 0 (residue never kept);
//   "moved" the bytes moved instead of those not moved; "wholeLength"
//   always L (the residue set from the CBW and never counted down).
// - shortInWithoutStall: a data-in stage that moved less than L but not
//   nothing ends with a short packet instead of a halt.
// - caseAnswer { "case", "status", "residue", "skip", "times" }: the CSW of
//   that case carries the status and, when given, residue; after `skip`
//   commands of the case since power-up, `times` of them (a drive that
//   mishandles one host/device case).
// - invalidCbw: how a CBW that is not valid (wrong length: short, or with
//   pad bytes past the 31) or not meaningful is answered. "stall" is the
//   sound answer described above. "phaseError": nothing is halted and the
//   next CSW reports a phase error (firmware that runs every CBW through
//   its command path); "resetKeepsState": the Bulk-Only Mass Storage Reset
//   leaves the state, so the pipes halt again after reset recovery (only a
//   bus reset ends it); "clearEndsState": CLEAR_FEATURE(ENDPOINT_HALT) of a
//   bulk pipe ends the state as well as the halt (no reset needed; the old
//   "invalidCbwClearLifts": true); "clearKeepsHalt": that clear ends the
//   state but leaves the halt (the halt bit and the state mixed up).
// - padBytesChecked: a CBW whose bytes past bCBWCBLength are not zero gets
//   a phase error (the command block read whole instead of bCBWCBLength).
// - maxLunReported: Get Max LUN answers this.
// - phaseErrorOn [ opcodes ]: the CSW of a command with one of these
//   operation codes reports a phase error; its data reaches no medium.
// - maxTransferBlocks: a command that would move more blocks is never
//   answered: every bulk transaction is NAKed until a reset (a buffer limit
//   that hangs the firmware).
// - bulkOnlyProtocol: the protocol code of the interface the transport runs on.
#pragma once

#include <rigsim/descriptor_device.h>
#include <rigsim/scsi_target.h>
#include <rigsim/uas_transport.h>

#include <platform/export.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace rigsim {

struct MscCaseAnswer {
  uint8_t caseNumber = 0;
  std::optional<uint8_t> status;
  std::optional<uint32_t> residue;
  // The first `skip` commands of the case after power-up are answered
  // soundly, then `times` of them (none given: all) get the answer.
  uint32_t skip = 0;
  std::optional<uint32_t> times;
};

// Which CSWs a CSW knob changes: every one (nothing given), those of the
// commands with one operation code, or those that carry one status (0 or 1;
// the status as the device reports it, `cswStatus` and `caseAnswer` included).
struct MscCswScope {
  std::optional<uint8_t> opcode;
  std::optional<uint8_t> status;
  bool Covers(uint8_t commandOpcode, uint8_t cswStatus) const {
    return (!opcode || *opcode == commandOpcode) && (!status || *status == cswStatus);
  }
};

struct MscSpec {
  ScsiTargetSpec target;
  enum class InvalidOut : uint8_t { Stall, Discard } invalidOut = InvalidOut::Stall;
  uint32_t answerDelayMs = 0;
  std::optional<uint32_t> cswTag;
  MscCswScope cswTagOn;
  bool cswSignatureSwapped = false;
  MscCswScope cswSignatureOn;
  uint32_t cswLength = 13;
  std::optional<uint8_t> cswStatus;
  // The residue a faulty device reports: L + 1, 0, the bytes moved, or L.
  enum class Residue : uint8_t { Correct, OverLength, Zero, Moved, WholeLength } cswResidue = Residue::Correct;
  MscCswScope cswResidueOn;
  bool shortInWithoutStall = false;
  std::optional<MscCaseAnswer> caseAnswer;
  bool padBytesChecked = false;
  std::optional<uint8_t> maxLunReported;
  // How the device answers a CBW that is not valid or not meaningful: sound
  // (halts until reset recovery, CLEAR_FEATURE alone clears a halt and not
  // the state), or one of the faults described at the top.
  enum class InvalidCbw : uint8_t {
    Stall,
    PhaseError,
    ResetKeepsState,
    ClearEndsState,
    ClearKeepsHalt
  } invalidCbw = InvalidCbw::Stall;
  std::vector<uint8_t> phaseErrorOn;
  std::optional<uint32_t> maxTransferBlocks;
  uint8_t bulkOnlyProtocol = 0x50;
  // The UAS transport on the configuration's UAS setting (uas_transport.h).
  UasSpec uas;
};

class KX_EXPORT MscModel : public DescriptorDevice {
 public:
  MscModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, MscSpec spec = {},
           std::vector<FaultRule> faults = {});

  uint8_t Interface() const { return interface_; }
  uint8_t BulkIn() const { return bulkIn_; }
  uint8_t BulkOut() const { return bulkOut_; }
  const ScsiTarget& Target() const { return target_; }
  // The case of each command the device took since it was made (1-13),
  // 0 for a CBW that was not valid or not meaningful.
  const std::vector<uint8_t>& Cases() const { return cases_; }
  // Whether it waits for reset recovery after a CBW that was not valid or not meaningful.
  bool AwaitsResetRecovery() const { return phase_ == Phase::Invalid; }
  // The operator warned of a power loss: every LUN reports WARNING - POWER
  // LOSS EXPECTED (6/0B/08) to the next command that starts (a faulty UAS
  // device, `ignoresPowerLoss`, does not).
  void ExpectPowerLoss();

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnBusReset() override;
  DeviceReply Transfer(uint8_t endpointAddress, std::span<uint8_t> data) override;
  DeviceReply TransferStream(uint8_t endpointAddress, uint16_t stream, std::span<uint8_t> data) override;
  // Whether the UAS setting of the n-th UAS function (in descriptor order) is
  // its interface's current one.
  bool UasSelected(size_t function = 0) const { return function < uas_.size() && uas_[function].selected; }
  std::optional<uint64_t> TransferReadyAtMs() const override;
  bool TakeTransferReadyRequest() override;

 protected:
  DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data) override;

 private:
  enum class Phase : uint8_t { Command, DataIn, DataOut, Status, Invalid };

  void FindInterface();
  void FindUasFunctions(std::span<const uint8_t> block);
  void SelectSetting(const SetupPacket& setup);
  bool ServesInterface(uint8_t number) const;
  // Whether a UAS function has this interface number.
  bool IsUasInterface(uint8_t number) const;
  void ResetTransport();
  bool Delayed();
  DeviceReply ClassRequest(const SetupPacket& setup, std::span<uint8_t> data);
  DeviceReply TakeCbw(std::span<const uint8_t> cbw);
  // A CBW that is not valid or not meaningful, answered as `invalidCbw` says.
  DeviceReply TakeInvalidCbw(std::span<const uint8_t> cbw);
  void EnterInvalid();
  // CLEAR_FEATURE(ENDPOINT_HALT) of a bulk pipe in the invalid-CBW state on a faulty device.
  void ClearInInvalidState(uint8_t endpoint);
  // The residue a CSW of this status carries, `residue` on a sound device.
  uint32_t ResidueToReport(uint32_t residue, uint8_t status) const;
  DeviceReply SendData(std::span<uint8_t> data);
  DeviceReply TakeData(std::span<const uint8_t> data);
  DeviceReply SendCsw(std::span<uint8_t> data);
  void FinishDataStage();

  MscSpec spec_;
  ScsiTarget target_;
  uint8_t interface_ = 0;
  uint8_t bulkIn_ = 0;
  uint8_t bulkOut_ = 0;
  bool found_ = false;

  Phase phase_ = Phase::Command;
  ScsiCommand command_;
  uint32_t tag_ = 0;
  uint8_t opcode_ = 0;        // the command block's operation code
  uint32_t hostLength_ = 0;   // dCBWDataTransferLength
  uint32_t deviceBytes_ = 0;  // what the device moves in the data stage
  uint32_t moved_ = 0;
  bool phaseError_ = false;
  uint8_t case_ = 0;
  Bytes written_;  // the data-out stage so far
  std::optional<uint64_t> readyAtMs_;
  bool ready_ = false;  // a NAKed IN transfer may be answered now
  std::vector<uint8_t> cases_;
  uint32_t caseSeen_ = 0;  // commands of the knob's case since power-up
  bool silent_ = false;    // a command over maxTransferBlocks: nothing answered until a reset
  struct UasFunction {
    UasFunction(const UasSpec& spec, const UasPipes& pipes, ScsiTarget& target) : transport(spec, pipes, target) {}
    UasTransport transport;
    bool selected = false;
  };
  std::deque<UasFunction> uas_;  // a deque: a transport holds the target by reference and never moves
  // The selected UAS function that owns this endpoint, if any.
  UasTransport* UasFor(uint8_t endpointAddress);
  void ClearUas();
};

}  // namespace rigsim
