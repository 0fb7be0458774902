// The suite list's records, tooltips and looks.
#include <planreader/views/SuiteList.h>

#include <planreader/reader/DOMDocTestSuite.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>
#include <benchcore/xml/ComError.h>

// Works out what the suite list shows for an entry, without touching a widget. MakeSuiteItemInfo
// asks the filter and builds a record of status and tooltip; SuiteTipFor turns such a record into
// tip text and colours, and SuiteItemLookFor turns a status into greying and highlighting.
const char16_t* const NOTHING_SELECTED_TOOLTIP = u"Select a test suite to run.";
const char16_t* const FILTERED_OUT_TOOLTIP = u"This test suite cannot be run under the current filter setting.";
const char16_t* const SUITE_FILE_EXTENSION = u".kxtests";

std::pair<std::u16string, bool> SuiteFileNameOf(const std::u16string& itemText) {
  if (itemText.empty()) return {std::u16string(), false};
  return {itemText + SUITE_FILE_EXTENSION, true};
}

bool SuiteFilterAllows(CDOMDocTestSuite* document, const std::u16string& fileName, int32_t filterIndex) {
  try {
    return FilterAllows(document, fileName, filterIndex);
  } catch (const KXComError&) {
    return false;  // the XML layer could not read the file: the suite may not run
  }
}

// An empty result means there is no usable configuration or filter to judge by, which differs from
// a record saying the suite may not run. The negative index is ruled out before the cast, which
// would turn -1 into a huge number.
std::optional<CSuiteItemInfo> MakeSuiteItemInfo(CDOMDocTestSuite* document, const std::u16string& itemText,
                                                int32_t filterIndex) {
  const KXCustomConfiguration* configuration = CAppState::CustomConfiguration();
  if (configuration == nullptr || filterIndex < 0) return std::nullopt;
  if (configuration->TestSuiteFilters().Filter(static_cast<uint64_t>(filterIndex)) == nullptr) return std::nullopt;

  CSuiteItemInfo info;
  const auto [fileName, hasName] = SuiteFileNameOf(itemText);
  if (!hasName) {
    info.status = eNotFound;
    info.tooltip = u": Couldn't find test suite " + fileName + u".";
    return info;
  }
  const bool allowed = SuiteFilterAllows(document, fileName, filterIndex);
  // Without a document the tooltip stays empty, and a barred suite then shows just the filter
  // sentence.
  if (document != nullptr) info.tooltip = document->GetTooltip(fileName.c_str());
  if (!allowed) {
    if (!info.tooltip.empty()) info.tooltip += u"\n\n: ";
    info.tooltip += FILTERED_OUT_TOOLTIP;
  }
  info.status = allowed ? eAllowed : eFilteredOut;
  return info;
}

// Text falls back in order: the record's tooltip, the entry's text, the nothing-selected hint.
// Index 3 with an empty tooltip and the text "Nightly" shows "Nightly"; index -1 always shows the
// hint. A missing record gets the warning colours, so a caller wanting normal ones must pass a
// record.
CSuiteTip SuiteTipFor(int32_t index, const CSuiteItemInfo* record, const std::u16string& itemText) {
  CSuiteTip tip;
  if (index >= 0 && record != nullptr) tip.text = record->tooltip;
  if (index >= 0 && tip.text.empty()) tip.text = itemText;
  if (index < 0 || tip.text.empty()) tip.text = NOTHING_SELECTED_TOOLTIP;

  const bool allowedEntry = index >= 0 && record != nullptr && record->status == eAllowed;
  tip.systemColors = allowedEntry;
  if (!allowedEntry) {
    tip.textColor = KX_RGB(127, 0, 0);
    tip.backColor = KX_RGB(63, 63, 63);
  }
  return tip;
}

CSuiteItemLook SuiteItemLookFor(EFilterStatus status, bool selected, bool listDisabled) {
  CSuiteItemLook look;
  // A selected, allowed entry in a disabled list is both grayed and highlighted.
  look.grayed = listDisabled || status != eAllowed;
  look.highlighted = selected && status == eAllowed;
  return look;
}
