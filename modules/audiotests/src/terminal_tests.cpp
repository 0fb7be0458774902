// TD 4.09 and TD 4.10: the twin terminal walks. The associated terminal is
// looked up in the first header's block of the set; the search is bounded
// by the set's bytes, so an AudioControl block that ends the configuration
// still finds its terminals.
#include "audiotests/terminal_tests.h"

#include "audiotests/ac_helpers.h"
#include "audiotests/ac_rows.h"
#include "audiotests/entity_tests.h"

namespace uac3 {
namespace {

using checkkit::DescriptorView;

// Checks the fields of Input and Output Terminals: unique IDs, association, length, references to
// high capability descriptors and control bits. Each exported test gives WalkAudioControl a
// WalkSpec and a callback that runs the checks for one terminal. The checks common to both kinds
// take a TerminalLayout, which supplies the offsets and the rows to log. They are independent, so
// one terminal can log several rows.
constexpr uint8_t kInputTerminalLength = 20;
constexpr uint8_t kOutputTerminalLength = 19;
constexpr uint32_t kFirstReservedControl = 0x100;
// The upper bit of each two-bit control field. A field value of 1 passes, while 2 and 3 both have
// this bit: controls 0x04 passes and 0x0C is caught by 0x08.
constexpr uint32_t kReadOnlyBits[] = {0x02, 0x08, 0x20, 0x80};

// Where a kind of terminal keeps its fields, and the rows its checks log.
struct TerminalLayout {
  uint8_t subtype;
  uint8_t associatedSubtype;  // what bAssocTerminal must name
  uint8_t length;
  size_t controlsAt;
  size_t extendedAt;
  size_t connectorsAt;
  // kInput and kOutput fill these by position and all have the same type, so a changed order would
  // compile and log the wrong rows.
  uint32_t idRow, associationRow, lengthRow, extendedRow, connectorsRow, reservedRow;
};

constexpr TerminalLayout kInput = {kInputTerminal, kOutputTerminal, kInputTerminalLength, 8, 14, 16,
                                   UAC3_4_5_2_1_1, UAC3_4_5_2_1_2, UAC3_4_5_2_1_3, UAC3_4_5_2_1_6,
                                   UAC3_4_5_2_1_7, UAC3_4_5_2_1_8};
constexpr TerminalLayout kOutput = {kOutputTerminal, kInputTerminal, kOutputTerminalLength, 9, 13, 15,
                                    UAC3_4_5_2_2_1, UAC3_4_5_2_2_2, UAC3_4_5_2_2_5, UAC3_4_5_2_2_3,
                                    UAC3_4_5_2_2_4, UAC3_4_5_2_2_7};
constexpr size_t kInputClusterAt = 12;

// False both for an ID that no entity has and for an entity of another subtype.
bool AssociationHolds(std::span<const uint8_t> set, uint8_t associated, uint8_t wanted) {
  const std::optional<DescriptorView> entity = LookUpEntity(set, associated);
  return entity && entity->U8(2) == wanted;
}

void CheckAssociation(Uac3Log& log, std::span<const uint8_t> set, const DescriptorView& d, const TerminalLayout& k) {
  const uint8_t associated = d.U8(6);
  // An ID of 0 means no association and passes.
  if (associated != 0 && !AssociationHolds(set, associated, k.associatedSubtype)) log.AssertUac3(k.associationRow);
}

void CheckHighCapabilityId(Uac3Log& log, std::span<const uint8_t> set, uint16_t id, uint8_t kind, uint32_t row) {
  // An ID of 0 names no descriptor and is not looked up. Results other than kUnexpectedValue log
  // nothing here.
  if (id != 0 && CheckHighCapabilityIdUnique(set, id, kind) == kUnexpectedValue) log.AssertUac3(row);
}

void CheckReservedControls(Uac3Log& log, uint32_t controls, const TerminalLayout& k) {
  // Controls may use the low eight bits: 0xFF passes and 0x100 does not.
  if (controls >= kFirstReservedControl) log.AssertUac3(k.reservedRow);
}

// Logs both rows for each offending bit, so controls 0x0A, with 0x02 and 0x08 set, logs the pair
// twice.
void CheckReadOnlyControls(Uac3Log& log, uint32_t controls) {
  for (const uint32_t bit : kReadOnlyBits) {
    if ((controls & bit) == 0) continue;
    log.AssertUac3(UAC3_4_2_1_1_1_2);
    log.AssertUac3(UAC3_4_2_1_1_1_1);
  }
}

void CheckIdUnique(Uac3Log& log, std::span<const uint8_t> set, const WalkPlace& at, const TerminalLayout& k) {
  if (CheckEntityIdUnique(log, set, at.headerOffset, at.entity.U8(3)) == kUnexpectedValue) log.AssertUac3(k.idRow);
}

void CheckInputTerminal(Uac3Log& log, std::span<const uint8_t> set, const WalkPlace& at) {
  const DescriptorView& d = at.entity;
  const uint32_t controls = Field32(d, kInput.controlsAt);
  CheckIdUnique(log, set, at, kInput);
  CheckReservedControls(log, controls, kInput);
  CheckAssociation(log, set, d, kInput);
  // The length must match exactly; a longer descriptor fails too. The checks after it still run.
  if (d.Length() != kInput.length) log.AssertUac3(kInput.lengthRow);
  CheckHighCapabilityId(log, set, d.U16(kInput.extendedAt), kExtendedTerminal, kInput.extendedRow);
  CheckHighCapabilityId(log, set, d.U16(kInput.connectorsAt), kConnectors, kInput.connectorsRow);
  CheckHighCapabilityId(log, set, d.U16(kInputClusterAt), kClusterType, UAC3_4_5_2_1_5);
  CheckReadOnlyControls(log, controls);
}

void CheckOutputTerminal(Uac3Log& log, std::span<const uint8_t> set, const WalkPlace& at) {
  const DescriptorView& d = at.entity;
  const uint32_t controls = Field32(d, kOutput.controlsAt);
  CheckIdUnique(log, set, at, kOutput);
  if (d.Length() != kOutput.length) log.AssertUac3(kOutput.lengthRow);
  CheckAssociation(log, set, d, kOutput);
  CheckHighCapabilityId(log, set, d.U16(kOutput.extendedAt), kExtendedTerminal, kOutput.extendedRow);
  CheckHighCapabilityId(log, set, d.U16(kOutput.connectorsAt), kConnectors, kOutput.connectorsRow);
  CheckReservedControls(log, controls, kOutput);
  CheckReadOnlyControls(log, controls);
}

}  // namespace

void InputTerminalTest(Uac3Log& log, std::span<const uint8_t> set) {
  WalkSpec spec;
  spec.subtype = kInputTerminal;
  spec.skipLine = "Input Terminal Descriptor is not present, so skipping this Test case.";
  WalkAudioControl(log, set, spec, [&](const WalkPlace& at) {
    CheckInputTerminal(log, set, at);
    // The callback returns true whatever the checks logged, so a bad terminal does not ask the
    // walk to stop.
    return true;
  });
}

void OutputTerminalTest(Uac3Log& log, std::span<const uint8_t> set) {
  WalkSpec spec;
  spec.subtype = kOutputTerminal;
  spec.skipLine = "Output Terminal Descriptor is not present, so skipping this Test case.";
  // These two settings replace the defaults that InputTerminalTest keeps for a cut block, so the
  // twin tests report one differently.
  spec.cutBlockRow = false;
  spec.cutBlockStatus = TEST_STATUS_FAIL;
  WalkAudioControl(log, set, spec, [&](const WalkPlace& at) {
    CheckOutputTerminal(log, set, at);
    return true;
  });
}

}  // namespace uac3
