/*
 * Judges an ACD extension, a run of type, size and value records, and logs assertion rows for
 * broken rules. ValidateACD first settles which product kinds apply, from the leading VERSION
 * record or else from the operator, and then walks the same bytes once per chosen kind. A walk
 * checks that a record fits, hands its value to ValidateAcdTlv, compares its type with the one
 * before and finally reports required types it did not meet. The verdict lives in the log alone,
 * since the walks return nothing. A product that is both PD and USB is walked twice, so a fault
 * common to both kinds is logged twice.
 */
#include "trusttests/acd_checks.h"

#include <array>
#include <vector>

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>

#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"

namespace {

constexpr uint32_t kKindPromptTimeout = 0xFFFFFFFFu;
// One type byte and one size byte. The size counts the value alone, so a record with size 4 takes
// up 6 bytes.
constexpr size_t kTlvHeaderBytes = 2;
constexpr size_t kVendorExtensionVidBytes = 2;
// The highest byte CheckSecurityDescription reads is s[5], the low half of the IC vendor, hence
// six as the least length.
constexpr size_t kSecurityDescriptionBytes = 6;

struct TypeName {
  uint8_t type;
  const char* name;
};

// The names the log gives the defined TLV types.
constexpr std::array<TypeName, 9> kTypeNames = {{
    {ACD_VERSION, "    ACD VERSION Type"},
    {ACD_XID, "    ACD XID Type"},
    {ACD_POWER_SOURCE_CAPABILITIES, "    ACD POWER_SOURCE_CAPABILITIES Type"},
    {ACD_POWER_SOURCE_CERTIFICATIONS, "    ACD POWER_SOURCE_CERTIFICATIONS Type"},
    {ACD_CABLE_CAPABILITIES, "    ACD TLV_TYPE_CABLE_CAPABILTIES Type"},
    {ACD_SECURITY_DESCRIPTION, "    ACD TLV_TYPE_SECURITY_DESCRIPTOR Type"},
    {ACD_PLAYPEN, "    ACD TLV_TYPE_PLAYPEN Type"},
    {ACD_VENDOR_EXTENSION, "    ACD TLV_TYPE_VENDOR_EXTENSION Type"},
    {ACD_EXTENSION, "    ACD TLV_TYPE_EXTENSION Type"},
}};

// Indexed by a three-bit field, so the table must keep eight entries, reserved values included;
// with fewer, the index could run past the end.
constexpr std::array<const char*, 8> kVulnerabilityTexts = {
    "No vulnerability assessment performed.",
    "AVA_VAN.1 Vulnerability survey.",
    "AVA_VAN.2 Vulnerability analysis.",
    "AVA_VAN.3 Focused vulnerability analysis.",
    "AVA_VAN.4 Methodical vulnerability analysis.",
    "AVA_VAN.5 Advanced methodical vulnerability analysis.",
    "Reserved value",
    "Reserved value",
};
constexpr std::array<const char*, 8> kAssuranceTexts = {
    "No Common Criteria certification performed ",
    "EAL1: Functionally Tested.",
    "EAL2: Structurally Tested.",
    "EAL3: Methodically Tested and Checked.",
    "EAL4: Methodically Designed, Tested and Reviewed.",
    "EAL5: Semi-formally Designed and Tested.",
    "EAL6: Semi-formally Verified Design and Tested.",
    "EAL7: Formally Verified Design and Tested.",
};
constexpr std::array<const char*, 4> kProtectionProfileTexts = {
    "No Common Criteria evaluation performed.",
    "Security IC platform protection profile BSI-PP-0035-2007.",
    "Security IC platform protection profile BSI-CC-PP-0084-2014.",
    "Other protection profile listed in Common Criteria.",
};
constexpr std::array<const char*, 2> kValidityTexts = {
    "No Declaration of Common Criteria certification validity at production completion date.",
    "Common Criteria certification valid at Product's production completion date.",
};
constexpr std::array<const char*, 4> kDevelopmentSecurityTexts = {
    "No ALC_DVS compliant development security performed ",
    "ALC_DVS.1 Identification of Security Measures ",
    "ALC_DVS.2 Sufficiency of Security Measures ",
    "Reserved Value",
};
// Entry 0 is level 1; FipsLevelText takes 1 off the level before it indexes.
constexpr std::array<const char*, 4> kFipsLevelTexts = {
    "ISO-19790 (ed1:2006),NIST-FISP 140-2, Level 1 Certification",
    "ISO-19790 (ed1:2006),NIST-FISP 140-2, Level 2 Certification",
    "ISO-19790 (ed1:2006),NIST-FISP 140-2, Level 3 Certification",
    "ISO-19790 (ed1:2006),NIST-FISP 140-2, Level 4 Certification",
};
// Levels 9 to 12 land on entries 0 to 3 here.
constexpr std::array<const char*, 4> kFipsLevelTexts2012 = {
    "ISO-19790 (ed2:2012), Level 1 Certification",
    "ISO-19790 (ed2:2012), Level 2 Certification",
    "ISO-19790 (ed2:2012), Level 3 Certification",
    "ISO-19790 (ed2:2012), Level 4 Certification",
};

enum class Walk { Pd, Cable, Usb };

// What one walk demands: the first count entries of required must turn up, and missingRow is the
// assertion logged when one of them does not. Entries from count onward are filler and must not be
// read as types.
struct WalkRules {
  std::array<uint8_t, 4> required;
  size_t count;
  uint32_t missingRow;
};

WalkRules RulesOf(Walk walk) {
  switch (walk) {
    case Walk::Pd:
      return {{ACD_VERSION, ACD_XID, ACD_POWER_SOURCE_CAPABILITIES, ACD_SECURITY_DESCRIPTION}, 4, AUTH_ACD_PD_REQUIRED};
    case Walk::Cable:
      return {{ACD_VERSION, ACD_XID, ACD_CABLE_CAPABILITIES, ACD_SECURITY_DESCRIPTION}, 4, AUTH_ACD_CABLE_REQUIRED};
    case Walk::Usb:
      break;
  }
  // Usb breaks out of the switch to reach this row. The two zeros pad the array, and a count of 2
  // keeps them out of the loops in RunWalk.
  return {{ACD_VERSION, ACD_SECURITY_DESCRIPTION, 0, 0}, 2, AUTH_ACD_USB_REQUIRED};
}

// More than one flag may be set, and ValidateACD then makes a walk for each. The PD kind starts
// out as source, because the VERSION bits mark a PD product without telling source from sink;
// KindsFromOperator is where it can turn into a sink.
struct Selection {
  bool pd = false;
  bool cable = false;
  bool usb = false;
  AcdProductKind pdKind = AcdProductKind::PdSource;
  const char* pdLabel = "PD SOURCE";
};

void RefreshWalk() { CUIUpdate::DoUpdate(false, false); }

void TooShort(CAuthXhciHelper& helper, const char* name, size_t length) {
  helper.Line(TEST_STATUS_ERROR, "%s TLV too short: %u bytes.", name, static_cast<unsigned>(length));
}

// Logs the certification levels for comparison with the checklist by eye, and judges just the IC
// vendor: zero means unused and passes, a value equal to vid passes, and another value logs
// AUTH_ACD_IC_VENDOR. Bytes beyond the sixth are ignored.
void CheckSecurityDescription(CAuthXhciHelper& helper, const uint8_t* s, size_t length, uint16_t vid) {
  if (length < kSecurityDescriptionBytes) {
    TooShort(helper, "SECURITY_DESCRIPTION", length);
    return;
  }
  helper.Bold("Check that the TLV Security Descriptor matches what is claimed by the checklist.");
  helper.Info("The security descriptor FISP/ISO Level Identifier Indicates %s.", FipsLevelText(s[0]));
  helper.Info("The security descriptor indicates that the Common Criteria Identifier indicates:");
  LogCommonCriteria(helper, s[1], s[2]);
  helper.Bold("Verifying that the IC vendor identifier matches the Orvane VID or it is set to zero.");
  // High byte first: s[4] = 0x12 and s[5] = 0x34 give 0x1234.
  const uint16_t ic = static_cast<uint16_t>(s[4] << 8 | s[5]);
  if (ic == 0) {
    helper.Info("   The Security Descriptor indicates that the IC Vendor Identifier VID is set to zero; it is not used.");
  } else if (ic == vid) {
    helper.Info("The Security Descriptor indicates that the IC Vendor Identifier VID match the Orvane assigned VID.");
  } else {
    helper.Line(TEST_STATUS_ERROR,
                "The Security Descriptor indicates that the IC Vendor Identifier VID do not match the Orvane assigned "
                "VID.");
    helper.LogAuthAssert(AUTH_ACD_IC_VENDOR);
  }
}

// The kinds the first TLV names; a first TLV that does not fit counts as one
// that is no VERSION.
bool KindsFromVersion(CAuthXhciHelper& helper, const uint8_t* value, size_t length, Selection& selection) {
  // The length test stands first so that an extension of no bytes or one byte is turned away
  // before value[0] and value[1] are read.
  if (length < kTlvHeaderBytes || value[0] != ACD_VERSION) return false;
  const size_t size = value[1];
  if (size == 0) {
    TooShort(helper, "VERSION", size);
    return false;
  }
  // The size is at least 1 by now, so once the record fits, value[2] lies inside the extension. A
  // VERSION of size 1 needs 3 bytes in total.
  if (kTlvHeaderBytes + size > length) return false;
  const uint8_t kinds = value[2];
  if ((kinds & kAcdVersionUsbProduct) != 0) {
    helper.Info("   ACD Version indicates UUT is a USB Product.");
    selection.usb = true;
  }
  if ((kinds & kAcdVersionPdProduct) != 0) {
    helper.Info("   ACD Version indicates UUT is a PD Product.");
    selection.pd = true;
  }
  if ((kinds & kAcdVersionCable) != 0) {
    helper.Info("   ACD Version indicates UUT is a USB Cable.");
    selection.cable = true;
  }
  // The three bits may be combined. A VERSION with none of them set counts as no answer, and
  // ValidateACD then turns to the operator.
  if (selection.pd || selection.cable || selection.usb) return true;
  helper.Line(TEST_STATUS_ERROR, "ACD Version does not identify UUT product type.");
  return false;
}

// When the question goes unanswered the selection keeps its cleared flags, so ValidateACD runs no
// walk at all.
void KindsFromOperator(CAuthXhciHelper& helper, Selection& selection) {
  AcdOperatorKinds kinds;
  if (!AskAcdProductKinds(helper, kinds)) {
    helper.Line(TEST_STATUS_ERROR, "Product type not selected.");
    return;
  }
  selection.pd = kinds.source || kinds.sink;
  selection.cable = kinds.cable;
  selection.usb = kinds.usb;
  // With both source and sink chosen there is still one PD walk, and it keeps the source kind and
  // label.
  if (!kinds.source && kinds.sink) {
    selection.pdKind = AcdProductKind::PdSink;
    selection.pdLabel = "PD SINK";
  }
}

// Makes one pass over the records for one product kind, then settles the required types. The marks
// are judged even when the pass stopped early at a broken record, so types behind that point are
// reported as missing too.
void RunWalk(CAuthXhciHelper& helper, Walk walk, AcdProductKind kind, const char* label, const uint8_t* value,
             size_t length, uint16_t vid) {
  const WalkRules rules = RulesOf(walk);
  std::array<bool, 4> marked{};
  size_t position = 0;
  // Needed besides previous, because a first record of type 0 would otherwise be compared with the
  // starting 0 and fail as a repeat.
  bool first = true;
  uint8_t previous = 0;
  while (position < length) {
    // The order of the two tests matters: the size byte is read only once two header bytes are
    // known to remain. Subtracting from length avoids overflow, as position is below length here.
    // With length 10 and position 6, a size of 2 fits (10 - 6 - 2 = 2), while a size of 3 ends the
    // walk.
    if (length - position < kTlvHeaderBytes || length - position - kTlvHeaderBytes < value[position + 1]) {
      helper.Line(TEST_STATUS_ERROR, "ACD TLV runs past the end of the extension.");
      break;
    }
    const uint8_t type = value[position];
    const size_t size = value[position + 1];
    // A record of size 0 gives an empty vector, whose data() may be null, so ValidateAcdTlv has to
    // check the length before it reads the value.
    const std::vector<uint8_t> body(value + position + kTlvHeaderBytes, value + position + kTlvHeaderBytes + size);
    helper.Info("%s", AcdTypeName(helper, type, true).c_str());
    RefreshWalk();
    ValidateAcdTlv(type, helper, kind, body.data(), body.size(), vid);
    if (!first) CheckTlvOrder(helper, previous, type);
    // Marking goes by type alone: a required type counts as present even if ValidateAcdTlv has
    // just faulted its value.
    for (size_t i = 0; i < rules.count; ++i)
      if (rules.required[i] == type) marked[i] = true;
    // Updated after a fault as well, so types 1, 5, 2, 3 are reported once, at the step from 5 to
    // 2, and the step from 2 to 3 passes.
    previous = type;
    first = false;
    // Moves on by at least the two header bytes, so a record of size 0 cannot stall the loop.
    position += kTlvHeaderBytes + size;
  }
  helper.Bold("Verifying that all required ACD types are present");
  bool all = true;
  for (size_t i = 0; i < rules.count; ++i) all = all && marked[i];
  // The PD report names the label, source or sink; the cable and USB walks are given an empty one
  // and share the plainer report below.
  if (walk == Walk::Pd) {
    if (all) {
      helper.Info("    All required %s ACD tlvTypes are present; as expected.", label);
      return;
    }
    helper.Line(TEST_STATUS_ERROR, "    All Required %s ACD Types are not present:", label);
    for (size_t i = 0; i < rules.count; ++i) {
      if (marked[i]) {
        helper.Info("  %s", AcdTypeName(helper, rules.required[i], true).c_str());
      } else {
        helper.Line(TEST_STATUS_ERROR, "  %s", AcdTypeName(helper, rules.required[i], false).c_str());
        helper.LogAuthAssert(AUTH_ACD_PD_NO_CABLE);
      }
    }
    helper.LogAuthAssert(rules.missingRow);
    return;
  }
  if (all) {
    helper.Info("    All required ACD tlvTypes are present; as expected.");
    return;
  }
  helper.Line(TEST_STATUS_ERROR, "All Required ACD Types are not present.");
  for (size_t i = 0; i < rules.count; ++i)
    helper.Line(marked[i] ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "%s",
                AcdTypeName(helper, rules.required[i], marked[i]).c_str());
  helper.LogAuthAssert(rules.missingRow);
}

}  // namespace

// Returns false when no list came back, as happens without an input object. An empty list still
// returns true with the flags as the caller passed them, so callers must not take true to mean
// that a kind was chosen.
bool AskAcdProductKinds(CAuthXhciHelper& helper, AcdOperatorKinds& kinds) {
  PromptNarrowItems items(std::begin(kAcdKindItems), std::end(kAcdKindItems));
  PromptSelections* chosen = nullptr;  // owned by the prompt library
  if (CUserInput* input = helper.UserInput())
    input->GetMultipleSelectionsFromList(kAcdKindPrompt, &items, &chosen, kKindPromptTimeout, nullptr, nullptr);
  if (chosen == nullptr) return false;
  // The numbers are positions in kAcdKindItems, whose order must therefore stay source, sink,
  // cable, USB. The flags are only ever switched on, so several choices add up.
  for (uint32_t index : *chosen) {
    kinds.source = kinds.source || index == 0;
    kinds.sink = kinds.sink || index == 1;
    kinds.cable = kinds.cable || index == 2;
    kinds.usb = kinds.usb || index == 3;
  }
  return true;
}

// Levels 1 to 4 and 9 to 12 have texts of their own: 3 reads entry 2 of the first table, 11 reads
// entry 2 of the second. The values 5 to 8 and those from 13 up get the reserved text.
const char* FipsLevelText(uint8_t level) {
  if (level == 0) return "No FISP/ISO certification";
  if (level >= 1 && level <= 4) return kFipsLevelTexts[level - 1u];
  if (level >= 9 && level <= 12) return kFipsLevelTexts2012[level - 9u];
  return "it is using using a reserved value; not a valid value";
}

// Asking for the name of an undefined type has a side effect: it logs a FAIL line and returns an
// empty string. RunWalk relies on this to report reserved types, since ValidateAcdTlv lets them
// through.
std::string AcdTypeName(CAuthXhciHelper& helper, uint8_t type, bool present) {
  for (const TypeName& entry : kTypeNames)
    if (entry.type == type) return std::string(entry.name) + (present ? " is Present." : " is not present.");
  helper.Line(TEST_STATUS_FAIL, "USING RESERVED BIT AS ACD TYPE; NOT ALLOWED");
  return {};
}

// Types must strictly rise. For 1, 3, 3 the second step fails, as would a step down, and either
// case logs both the order row and the once row.
void CheckTlvOrder(CAuthXhciHelper& helper, uint8_t previous, uint8_t type) {
  if (type > previous) return;
  helper.Line(TEST_STATUS_ERROR, "    The field tlvTypes are not in incrementing order.");
  helper.LogAuthAssert(AUTH_ACD_TYPE_ORDER);
  helper.LogAuthAssert(AUTH_ACD_TYPE_ONCE);
}

// Unpacks two bytes of bit fields, and the masks keep the indexes inside their tables. For s2 =
// 0x6D the low three bits give 5 (AVA_VAN.5), the next three give 5 (EAL5) and the top two give 1
// (the 2007 profile). For s1 = 0x72 bit 5 is set, so the certification is valid, and the top two
// bits give 1 (ALC_DVS.1).
void LogCommonCriteria(CAuthXhciHelper& helper, uint8_t s1, uint8_t s2) {
  helper.Info("%s", kVulnerabilityTexts[s2 & 0x07u]);
  helper.Info("%s", kAssuranceTexts[s2 >> 3 & 0x07u]);
  helper.Info("%s", kProtectionProfileTexts[s2 >> 6 & 0x03u]);
  const unsigned valid = s1 >> 5 & 0x01u;
  helper.Info("%s", kValidityTexts[valid]);
  // The low five bits count years from 2010: 0x72 & 0x1F is 18, which prints 2028. The field
  // reaches from 2010 to 2041.
  if (valid != 0) helper.Info("The year 20%u ", (s1 & 0x1Fu) + 10u);
  helper.Info("%s", kDevelopmentSecurityTexts[s1 >> 6 & 0x03u]);
}

// Works in two stages: types that do not belong to the product kind are reported and left at once,
// then the rest are judged by their own rules. One record can thus fail for its kind or for its
// contents, but not for both.
void ValidateAcdTlv(uint8_t type, CAuthXhciHelper& helper, AcdProductKind kind, const uint8_t* value, size_t length,
                    uint16_t vid) {
  if (kind == AcdProductKind::Cable) {
    if (type == ACD_POWER_SOURCE_CERTIFICATIONS) {
      helper.Line(TEST_STATUS_ERROR, "    TLV_TYPE_POWER_SOURCE_CERTIFICATIONS shall not be in USB Type-C™ cable");
      helper.LogAuthAssert(AUTH_ACD_CABLE_NO_POWER);
      return;
    }
    if (type == ACD_POWER_SOURCE_CAPABILITIES) {
      helper.Line(TEST_STATUS_ERROR, "    TLV_TYPE_POWER_SOURCE_CAPABILITIES shall not be in USB Type-C™ cable");
      helper.LogAuthAssert(AUTH_ACD_CABLE_NO_POWER);
      return;
    }
  } else if (type == ACD_CABLE_CAPABILITIES) {
    helper.Line(TEST_STATUS_ERROR, "    UUT shall not have cable tlvType capabilites in ACD.");
    // PD sources and sinks share one row; a USB product has its own.
    helper.LogAuthAssert(kind == AcdProductKind::UsbProduct ? AUTH_ACD_USB_NO_CABLE : AUTH_ACD_PD_NO_CABLE);
    return;
  }
  switch (type) {
    case ACD_PLAYPEN:
      helper.Line(TEST_STATUS_ERROR, "    ACD shall not contain TLV_TYPE_PLAYPEN Type.");
      helper.LogAuthAssert(AUTH_ACD_NO_PLAYPEN);
      break;
    case ACD_EXTENSION:
      helper.Line(TEST_STATUS_ERROR, "    ACD shall not contain TLV_TYPE_EXTENSION Type.");
      helper.LogAuthAssert(AUTH_ACD_NO_EXTENSION);
      break;
    case ACD_VENDOR_EXTENSION: {
      // Also guards the null pointer that an empty value may come with.
      if (length < kVendorExtensionVidBytes) {
        TooShort(helper, "VENDOR_EXTENSION", length);
        break;
      }
      helper.Bold("Verifying that the first two bytes of TLV_TYPE_VENDOR_EXTENSION match VID");
      // High byte first, as in the security description, so the bytes 0x12 0x34 stand for 0x1234.
      const uint16_t owner = static_cast<uint16_t>(value[0] << 8 | value[1]);
      if (owner == vid) {
        helper.Info("   The first two bytes in the TLV_TYPE_VENDOR_EXTENSION do match VID.");
      } else {
        helper.Line(TEST_STATUS_ERROR, "The first two bytes in the TLV_TYPE_VENDOR_EXTENSION does not match VID.");
        helper.LogAuthAssert(AUTH_ACD_VENDOR_EXTENSION_VID);
      }
      break;
    }
    case ACD_SECURITY_DESCRIPTION:
      CheckSecurityDescription(helper, value, length, vid);
      break;
    // Other types, reserved ones among them, get no check of their contents here.
    default:
      break;
  }
}

// Entry point for an extension's value. A null or empty value is still judged: the operator is
// asked for the kinds, and the walks then report their required types as missing.
void ValidateACD(CAuthXhciHelper& helper, const uint8_t* value, size_t length, uint16_t vid) {
  // Must come before the first read: with the length at 0, neither KindsFromVersion nor RunWalk
  // touches the pointer.
  if (value == nullptr) length = 0;
  helper.Info("\n  Validating ACD Extension.  Length=%u", static_cast<unsigned>(length));
  helper.Info("Note: No tlvType can be repeated twice, and it is in increasing order");
  helper.Bold("Getting UUT Product Type.");
  Selection selection;
  if (!KindsFromVersion(helper, value, length, selection)) {
    helper.Info(" Did not find TLV Version in ACD.");
    KindsFromOperator(helper, selection);
  }
  // These are separate tests rather than a chain of else branches, because the kinds can be
  // combined.
  if (selection.pd) RunWalk(helper, Walk::Pd, selection.pdKind, selection.pdLabel, value, length, vid);
  if (selection.cable) RunWalk(helper, Walk::Cable, AcdProductKind::Cable, "", value, length, vid);
  if (selection.usb) RunWalk(helper, Walk::Usb, AcdProductKind::UsbProduct, "", value, length, vid);
}
