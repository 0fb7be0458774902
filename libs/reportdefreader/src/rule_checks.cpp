// The rule pass over the items of a report descriptor.
#include "rule_checks.h"

#include <algorithm>

namespace reportdef {

// Walks the items of a descriptor in order, marks broken rules as bits in the item's masks and
// feeds the report model. Check sends each item to a handler: global items change the state on top
// of the push stack, local items note usages and delimiters, and main items check both and then
// add fields. CheckEndOfDescriptor belongs after the last item, and ResetParserState before the
// next descriptor, because depth, delimiter, report ID and pushed states carry over from item to
// item. An ErrorBit is the row number in this table, so rows must keep their places.
const char* const kErrorCatalogue[kErrorRows] = {
    "Unknown or reserved command",
    "LOGICAL MIN MUST be bounded by Report Size",
    "LOGICAL MAX MUST be bounded by Report Size",
    "LOGICAL MAX-MIN MUST be bounded by Report Size",
    "Logical Minimum MUST be less than Logical Maximum",
    "REPORT ID CANNOT be Zero",
    "REPORT ID MUST be less than or equal to 255",
    "REPORT ID CANNOT  be defined, defined as \"not needed\"",
    "REPORT ID MUST    be defined, defined as \"required\"",
    "REPORT ID CANNOT  span beyond collection boundary",
    "Previous MAX MUST have corresponding MIN",
    "Previous MIN MUST have corresponding MAX",
    "MAX MUST be greater than or equal to MIN",
    "SET DELIMITER MUST be either Open(0) or Close(1)",
    "SET DELIMITER CANNOT be nested",
    "SET DELIMITER MUST have matching Open",
    "SET DELIMITER MUST have matching Close",
    "SET DELIMITER CANNOT contain non-local items",
    "USAGE PAGE   MUST be defined",
    "USAGE        MUST be defined",
    "LOGICAL MIN  MUST be defined",
    "LOGICAL MAX  MUST be defined",
    "REPORT SIZE  MUST be defined",
    "REPORT COUNT MUST be defined",
    "COLLECTION MUST have corresponding END COLLECTION",
    "END COLLECTION MUST have corresponding COLLECTION",
    "POP MUST have a corresponding PUSH",
};

// Indexed by WarningBit in the same way: bit 6 is the row about a PUSH without a POP.
const char* const kWarningCatalogue[kWarningRows] = {
    "USAGE PAGE should NOT be zero",
    "POP data size should be zero",
    "PUSH data size should be zero",
    "USAGE data should NOT be zero",
    "END COLLECTION data size should be zero",
    "Collection Type unknown",
    "PUSH should have a corresponding POP",
    "At least on occurrence of a USAGE was unused",
    "At least on occurrence of a DESIGNATOR was unused",
    "At least on occurrence of a STRING was unused",
    "Last occurrence of a USAGE was use more than once",
    "Last occurrence of a DESIGNATOR was use more than once",
    "Last occurrence of a STRING was use more than once",
    "Reserved bits of FLAG field were Non-Zero",
};

namespace {

// Counts the digits up to the highest set bit, with 1 for zero: 0 and 1 give 1, 255 gives 8 and
// 256 gives 9.
uint32_t BinaryDigits(uint64_t v) {
  uint32_t digits = 1;
  while (v > 1) {
    v >>= 1;
    ++digits;
  }
  return digits;
}

// The bits a logical extent needs in a field: -128 and 127 of a signed pair
// both need 8, -129 needs 9, 255 of an unsigned pair 8.
uint32_t BitsForLogicalValue(int32_t v, bool isSigned) {
  uint32_t bits;
  if (v >= 0) {
    bits = BinaryDigits(static_cast<uint64_t>(v));
  } else {
    // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
    // bits.
    const uint64_t magnitude = static_cast<uint64_t>(-int64_t{v});
    const bool powerOfTwo = (magnitude & (magnitude - 1)) == 0;
    // A negative power of two needs one digit less: 128 has 8 digits, so -128 counts 7 and the
    // sign bit makes 8. 129 also has 8 digits, keeps them and comes to 9.
    bits = BinaryDigits(magnitude) - (powerOfTwo ? 1 : 0);
  }
  return bits + (isSigned ? 1 : 0);
}

}  // namespace

// The width of the data decides the sign: 0xFF in one byte is -1, while 0x00FF in two bytes is
// 255.
int32_t SignExtendItemValue(uint32_t value, uint8_t dataSize) {
  switch (dataSize) {
    case 0:
      return 0;
    case 1:
      return static_cast<int8_t>(value & 0xFFu);
    case 2:
      return static_cast<int16_t>(value & 0xFFFFu);
    default:
      return static_cast<int32_t>(value);
  }
}

void RuleChecker::ResetParserState() {
  m_model.Clear();
  m_pushed.clear();
  m_base = GLOBAL_ITEM_STATE{};
  ClearLocalState();
  // Goes through SetDeclared so that the model's mark is reset together with the checker's.
  SetDeclared(false);
  m_inForce = false;
  m_fieldsWithoutId = false;
  m_depth = 0;
  m_topLevelCollection = 0;
  // 0 means that no top-level collection has used the report yet; the collections are counted from
  // 1.
  std::fill(m_reportCollection.begin(), m_reportCollection.end(), 0);
  m_delimiterOpen = false;
}

// The checker and the model each hold this mark, so it is changed only here to keep the two equal.
void RuleChecker::SetDeclared(bool declared) {
  m_declared = declared;
  m_model.SetReportIdsDeclared(declared);
}

// Usages apply up to the next main item, collection or end of collection; those handlers call this
// last, after their checks.
void RuleChecker::ClearLocalState() { m_usagesGiven = false; }

// Called for global items, main items and collection boundaries, but not for local items, which
// may stand between the delimiters.
void RuleChecker::CheckDelimiter(ItemMasks& masks) {
  if (m_delimiterOpen) masks.Error(kErrDelimiterNonLocal);
}

void RuleChecker::Check(ItemKind kind, uint32_t value, uint8_t dataSize, ItemMasks& masks) {
  switch (kind) {
    case ItemKind::UsagePage:
    case ItemKind::LogicalMinimum:
    case ItemKind::LogicalMaximum:
    case ItemKind::PhysicalMinimum:
    case ItemKind::PhysicalMaximum:
    case ItemKind::UnitExponent:
    case ItemKind::Unit:
    case ItemKind::ReportSize:
    case ItemKind::ReportId:
    case ItemKind::ReportCount:
    case ItemKind::Push:
    case ItemKind::Pop:
      CheckGlobal(kind, value, dataSize, masks);
      return;
    case ItemKind::Usage:
    case ItemKind::UsageMinimum:
    case ItemKind::UsageMaximum:
    case ItemKind::DesignatorIndex:
    case ItemKind::DesignatorMinimum:
    case ItemKind::DesignatorMaximum:
    case ItemKind::StringIndex:
    case ItemKind::StringMinimum:
    case ItemKind::StringMaximum:
    case ItemKind::SetDelimiter:
      CheckLocal(kind, value, masks);
      return;
    case ItemKind::Input:
      ProcessMainItem(kInputReport, value, masks);
      return;
    case ItemKind::Output:
      ProcessMainItem(kOutputReport, value, masks);
      return;
    case ItemKind::Feature:
      ProcessMainItem(kFeatureReport, value, masks);
      return;
    case ItemKind::Collection:
      CheckCollection(value, masks);
      return;
    case ItemKind::EndCollection:
      CheckEndCollection(dataSize, masks);
      return;
    case ItemKind::Unknown:
      // A reserved tag: the item's meaning is unknown, so it cannot be compliant.
      masks.Error(kErrUnknownItem);
      return;
  }
}

void RuleChecker::CheckGlobal(ItemKind kind, uint32_t value, uint8_t dataSize, ItemMasks& masks) {
  // This is the innermost pushed copy, or the base state when nothing is pushed, so changes after
  // a Push leave the outer state untouched.
  GLOBAL_ITEM_STATE& globals = Globals();
  switch (kind) {
    case ItemKind::UsagePage:
      globals.usagePage = value;
      globals.usagePageDefined = true;
      if (value == 0) masks.Warning(kWarnUsagePageZero);
      break;
    case ItemKind::LogicalMinimum:
      // Stored with its sign applied, as the later checks compare and measure the extents as
      // signed numbers.
      globals.logicalMinimum = {SignExtendItemValue(value, dataSize), true};
      break;
    case ItemKind::LogicalMaximum:
      globals.logicalMaximum = {SignExtendItemValue(value, dataSize), true};
      break;
    case ItemKind::PhysicalMinimum:
      globals.physicalMinimum = {SignExtendItemValue(value, dataSize), true};
      break;
    case ItemKind::PhysicalMaximum:
      globals.physicalMaximum = {SignExtendItemValue(value, dataSize), true};
      break;
    case ItemKind::UnitExponent:
      globals.unitExponent = value;
      globals.unitExponentDefined = true;
      break;
    case ItemKind::Unit:
      globals.unit = value;
      globals.unitDefined = true;
      break;
    case ItemKind::ReportSize:
      globals.reportSize = value;
      globals.reportSizeDefined = true;
      break;
    case ItemKind::ReportCount:
      globals.reportCount = value;
      globals.reportCountDefined = true;
      break;
    case ItemKind::ReportId:
      CheckReportIdItem(value, masks);
      break;
    case ItemKind::Push:
      // The copy becomes the state in force. Growing the vector may move its elements, which would
      // leave the reference dangling.
      m_pushed.push_back(globals);  // `globals` is not used after this
      if (dataSize != 0) masks.Warning(kWarnPushDataSize);
      break;
    case ItemKind::Pop:
      if (m_pushed.empty()) {
        masks.Error(kErrPopWithoutPush);
      } else {
        // Dropping the copy is the whole restore: the state below it was not changed since the
        // Push.
        m_pushed.pop_back();
      }
      if (dataSize != 0) masks.Warning(kWarnPopDataSize);
      break;
    default:
      break;
  }
  CheckDelimiter(masks);
}

void RuleChecker::CheckReportIdItem(uint32_t value, ItemMasks& masks) {
  GLOBAL_ITEM_STATE& globals = Globals();
  // Stored even when it is out of range; CheckReportIdUse takes the low 8 bits for the report
  // index.
  globals.reportId = value;
  globals.reportIdDefined = true;
  if (value == 0) masks.Error(kErrReportIdZero);
  if (value > 255) masks.Error(kErrReportIdAbove255);
  // Reports were already laid out without an ID byte: the descriptor has made
  // report IDs "not needed", and the first Report ID contradicts it.
  if (!m_declared && m_fieldsWithoutId) masks.Error(kErrReportIdNotNeeded);
  // Must follow the check above, which needs the earlier mark. Declared holds until the reset,
  // while in force ends with the top-level collection.
  SetDeclared(true);
  m_inForce = true;
}

void RuleChecker::CheckLocal(ItemKind kind, uint32_t value, ItemMasks& masks) {
  switch (kind) {
    case ItemKind::Usage:
    case ItemKind::UsageMinimum:
    case ItemKind::UsageMaximum:
      // Either end of a usage range counts as a usage given; whether the range is complete is not
      // tracked.
      m_usagesGiven = true;
      break;
    case ItemKind::SetDelimiter:
      if (value == 1) {
        if (m_delimiterOpen) {
          // The delimiter stays open, so a single Close still ends it.
          masks.Error(kErrDelimiterNested);
        } else {
          m_delimiterOpen = true;
        }
      } else if (value == 0) {
        if (!m_delimiterOpen) {
          masks.Error(kErrDelimiterNoOpen);
        } else {
          m_delimiterOpen = false;
        }
      } else {
        masks.Error(kErrDelimiterValue);
      }
      break;
    default:  // designator and string items take part in no rule
      break;
  }
}

void RuleChecker::CheckCollection(uint32_t value, ItemMasks& masks) {
  // Only a collection opened at depth 0 gets a new number; nested ones share the number of the one
  // around them.
  if (m_depth == 0) ++m_topLevelCollection;
  ++m_depth;
  // Types 0 to 3 and 128 to 255 pass; 4 to 127 and larger values get the warning.
  if ((value >= 4 && value <= 127) || value > 255) masks.Warning(kWarnCollectionTypeUnknown);
  CheckDelimiter(masks);
  ClearLocalState();
}

void RuleChecker::CheckEndCollection(uint8_t dataSize, ItemMasks& masks) {
  if (dataSize != 0) masks.Warning(kWarnEndCollectionDataSize);
  // Tested before the decrement, since the unsigned depth would wrap from 0 to its maximum.
  if (m_depth == 0) {
    masks.Error(kErrEndWithoutCollection);
    m_inForce = false;
  } else if (--m_depth == 0) {
    // Closing the outermost collection ends the report ID's force. Main items of the next
    // top-level collection need a Report ID item of their own, though the old value is still in
    // the globals.
    m_inForce = false;
  }
  CheckDelimiter(masks);
  ClearLocalState();
}

// Checks first, then adds the fields, then forgets the local state; clearing earlier would make
// each item look as if it had no usage. Fields are added even if a check has set an error, so the
// model also covers faulty descriptors.
void RuleChecker::ProcessMainItem(ReportType type, uint32_t flags, ItemMasks& masks) {
  CheckGlobalsDefined(flags, masks);
  const uint32_t reportIndex = CheckReportIdUse(type, masks);
  CheckLogicalBounds(flags, masks);
  CheckDelimiter(masks);
  const GLOBAL_ITEM_STATE& globals = Current();
  // A count of 0, given or never defined, adds no fields and so does not mark the descriptor as
  // having reports without an ID.
  if (globals.reportCount != 0) {
    FieldSource source{globals.logicalMinimum, globals.logicalMaximum, globals.physicalMinimum,
                       globals.physicalMaximum, globals.reportSize, globals.reportSizeDefined};
    m_model.AddReportFields(reportIndex, source, flags, globals.reportCount);
    // Remembered for CheckReportIdItem: a Report ID coming after such fields contradicts them.
    if (!m_declared) m_fieldsWithoutId = true;
  }
  // An open delimiter was just reported by CheckDelimiter; closing it keeps the following items
  // from reporting it again.
  m_delimiterOpen = false;
  ClearLocalState();
}

void RuleChecker::CheckGlobalsDefined(uint32_t flags, ItemMasks& masks) {
  const GLOBAL_ITEM_STATE& globals = Current();
  if (!globals.usagePageDefined) masks.Error(kErrNoUsagePage);
  // Constant fields are padding and may go without a usage.
  if (!m_usagesGiven && (flags & kFlagConstant) == 0) masks.Error(kErrNoUsage);
  if (!globals.logicalMinimum.defined) masks.Error(kErrNoLogicalMin);
  if (!globals.logicalMaximum.defined) masks.Error(kErrNoLogicalMax);
  if (!globals.reportSizeDefined) masks.Error(kErrNoReportSize);
  if (!globals.reportCountDefined) masks.Error(kErrNoReportCount);
}

uint32_t RuleChecker::CheckReportIdUse(ReportType type, ItemMasks& masks) {
  // Each type has a block of 256 indexes: feature report 5 is 1 * 256 + 5 = 261. The mask keeps a
  // larger ID inside its block, and an undefined ID counts as 0.
  const uint32_t reportIndex = type * 256u + (Current().reportId & 0xFFu);
  if (m_declared && !m_inForce) masks.Error(kErrReportIdRequired);
  if (m_declared && m_inForce) {
    uint32_t& collection = m_reportCollection[reportIndex];
    // The first main item of a report claims it for the current top-level collection. If input
    // report 1 is used in collection 1 and again in collection 2, the second use is an error;
    // output report 1 has its own entry.
    if (collection == 0) {
      collection = m_topLevelCollection;
    } else if (collection != m_topLevelCollection) {
      masks.Error(kErrReportIdSpansCollections);
    }
  }
  return reportIndex;
}

void RuleChecker::CheckLogicalBounds(uint32_t flags, ItemMasks& masks) {
  const GLOBAL_ITEM_STATE& globals = Current();
  // Padding without usages carries no values, so its extents are not measured.
  const bool constantWithoutUsage = (flags & kFlagConstant) != 0 && !m_usagesGiven;
  // A size of 0 covers an undefined size as well, which CheckGlobalsDefined has already reported.
  if (globals.reportSize == 0 || constantWithoutUsage || !globals.logicalMinimum.defined ||
      !globals.logicalMaximum.defined) {
    return;
  }
  const int32_t minimum = globals.logicalMinimum.value;
  const int32_t maximum = globals.logicalMaximum.value;
  // One negative extent makes both signed, so the other needs a sign bit too: 0 to 255 fits 8
  // bits, but with -1 to 255 the maximum needs 9.
  const bool isSigned = minimum < 0 || maximum < 0;
  if (BitsForLogicalValue(minimum, isSigned) > globals.reportSize) masks.Error(kErrLogicalMinBounds);
  if (BitsForLogicalValue(maximum, isSigned) > globals.reportSize) masks.Error(kErrLogicalMaxBounds);
  if (minimum > maximum) masks.Error(kErrMinNotBelowMax);
}

// Reports what is still open once the items have run out. Several unclosed collections or pushed
// states give one bit each kind, not one per level.
void RuleChecker::CheckEndOfDescriptor(ItemMasks& masks) {
  if (m_depth > 0) masks.Error(kErrCollectionNotClosed);
  if (m_delimiterOpen) masks.Error(kErrDelimiterNoClose);
  if (!m_pushed.empty()) masks.Warning(kWarnPushWithoutPop);
}

}  // namespace reportdef
