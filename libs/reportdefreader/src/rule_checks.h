// The rule pass: a state machine over the items of a report descriptor that
// sets error and warning bits per item and builds the report model.
#pragma once

#include "report_model.h"

#include <cstdint>
#include <vector>

namespace reportdef {

// Bits of the error mask (rows of the error catalogue).
enum ErrorBit : uint32_t {
  kErrUnknownItem = 0,
  kErrLogicalMinBounds = 1,
  kErrLogicalMaxBounds = 2,
  kErrLogicalSpanBounds = 3,
  kErrMinNotBelowMax = 4,
  kErrReportIdZero = 5,
  kErrReportIdAbove255 = 6,
  kErrReportIdNotNeeded = 7,
  kErrReportIdRequired = 8,
  kErrReportIdSpansCollections = 9,
  kErrDelimiterValue = 13,
  kErrDelimiterNested = 14,
  kErrDelimiterNoOpen = 15,
  kErrDelimiterNoClose = 16,
  kErrDelimiterNonLocal = 17,
  kErrNoUsagePage = 18,
  kErrNoUsage = 19,
  kErrNoLogicalMin = 20,
  kErrNoLogicalMax = 21,
  kErrNoReportSize = 22,
  kErrNoReportCount = 23,
  kErrCollectionNotClosed = 24,
  kErrEndWithoutCollection = 25,
  kErrPopWithoutPush = 26,
};
constexpr uint32_t kErrorRows = 27;

// Bits of the warning mask (rows of the warning catalogue).
enum WarningBit : uint32_t {
  kWarnUsagePageZero = 0,
  kWarnPopDataSize = 1,
  kWarnPushDataSize = 2,
  kWarnEndCollectionDataSize = 4,
  kWarnCollectionTypeUnknown = 5,
  kWarnPushWithoutPop = 6,
};
constexpr uint32_t kWarningRows = 14;

extern const char* const kErrorCatalogue[kErrorRows];
extern const char* const kWarningCatalogue[kWarningRows];

struct ItemMasks {
  uint32_t warnings = 0;
  uint32_t errors = 0;
  void Error(uint32_t bit) { errors |= 1u << bit; }
  void Warning(uint32_t bit) { warnings |= 1u << bit; }
};

// The item kinds that have a rule handler (the known tags).
enum class ItemKind {
  UsagePage, LogicalMinimum, LogicalMaximum, PhysicalMinimum, PhysicalMaximum, UnitExponent, Unit,
  ReportSize, ReportId, ReportCount, Push, Pop,
  Usage, UsageMinimum, UsageMaximum, DesignatorIndex, DesignatorMinimum, DesignatorMaximum,
  StringIndex, StringMinimum, StringMaximum, SetDelimiter,
  Input, Output, Feature, Collection, EndCollection,
  Unknown,
};

// The globals in force.
struct GLOBAL_ITEM_STATE {
  uint32_t usagePage = 0;
  Extent logicalMinimum, logicalMaximum, physicalMinimum, physicalMaximum;
  uint32_t unitExponent = 0, unit = 0, reportSize = 0, reportId = 0, reportCount = 0;
  bool usagePageDefined = false, unitExponentDefined = false, unitDefined = false;
  bool reportSizeDefined = false, reportIdDefined = false, reportCountDefined = false;
};

// The item value sign-extended from its data size (none gives 0).
int32_t SignExtendItemValue(uint32_t value, uint8_t dataSize);

class RuleChecker {
 public:
  explicit RuleChecker(REPORT_MODEL& model) : m_model(model) { ResetParserState(); }

  // Back to the state of a new descriptor; clears the report model.
  void ResetParserState();
  // The handler of one item.
  void Check(ItemKind kind, uint32_t value, uint8_t dataSize, ItemMasks& masks);
  // The checks after the last item, into that item's masks.
  void CheckEndOfDescriptor(ItemMasks& masks);

  const GLOBAL_ITEM_STATE& Current() const { return m_pushed.empty() ? m_base : m_pushed.back(); }
  std::size_t PushedStates() const { return m_pushed.size(); }

 private:
  GLOBAL_ITEM_STATE& Globals() { return m_pushed.empty() ? m_base : m_pushed.back(); }
  void CheckGlobal(ItemKind kind, uint32_t value, uint8_t dataSize, ItemMasks& masks);
  void CheckLocal(ItemKind kind, uint32_t value, ItemMasks& masks);
  void CheckReportIdItem(uint32_t value, ItemMasks& masks);
  void CheckCollection(uint32_t value, ItemMasks& masks);
  void CheckEndCollection(uint8_t dataSize, ItemMasks& masks);
  void ProcessMainItem(ReportType type, uint32_t flags, ItemMasks& masks);
  void CheckGlobalsDefined(uint32_t flags, ItemMasks& masks);
  uint32_t CheckReportIdUse(ReportType type, ItemMasks& masks);
  void CheckLogicalBounds(uint32_t flags, ItemMasks& masks);
  void CheckDelimiter(ItemMasks& masks);
  void ClearLocalState();
  void SetDeclared(bool declared);

  REPORT_MODEL& m_model;
  GLOBAL_ITEM_STATE m_base;
  std::vector<GLOBAL_ITEM_STATE> m_pushed;  // Push copies, innermost last
  bool m_usagesGiven = false;
  bool m_declared = false;
  bool m_inForce = false;
  // A main item made fields of a report without ID before any Report ID item.
  bool m_fieldsWithoutId = false;
  uint32_t m_depth = 0;
  uint32_t m_topLevelCollection = 0;
  std::vector<uint32_t> m_reportCollection = std::vector<uint32_t>(kReportIndexCount, 0);
  bool m_delimiterOpen = false;
};

}  // namespace reportdef
