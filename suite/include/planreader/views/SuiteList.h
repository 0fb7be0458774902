// What the suite list knows about each of its entries, without the widget:
// whether the suite may run under the suite filter the operator picked, the
// entry's tooltip, and which tip (in which colours) a mouse over an entry
// shows. The list widget (CListBoxFilterable) keeps one record per entry and
// asks these functions.
#pragma once

#include <benchcore/TextFormat.h>
#include <platform/export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

class CDOMDocTestSuite;

// Whether an entry's suite may run under the current filter.
enum EFilterStatus : int64_t {
  eAllowed = 0,      // also: no record, no filters
  eFilteredOut = 1,  // the current filter does not admit the suite
  eNotFound = 2,     // the entry has no file name
};

// The record kept for one entry of the suite list.
struct CSuiteItemInfo {
  EFilterStatus status = eAllowed;
  std::u16string tooltip;
};

// The tip over the list when no entry (or an entry without text) is under the mouse.
KX_EXPORT extern const char16_t* const NOTHING_SELECTED_TOOLTIP;  // "Select a test suite to run."
// Added to the tooltip of a suite that the current filter excludes.
KX_EXPORT extern const char16_t* const FILTERED_OUT_TOOLTIP;
// The extension every listed file has.
KX_EXPORT extern const char16_t* const SUITE_FILE_EXTENSION;  // ".kxtests"

// The entry's text with ".kxtests" appended and true, or an empty name and
// false for an empty text.
KX_EXPORT std::pair<std::u16string, bool> SuiteFileNameOf(const std::u16string& itemText);

// Whether the document admits the named file under the filter at
// `filterIndex` of the application's custom configuration: true without a
// configuration, without filters or without a filter at that index; false
// without a document; else the document's filter check. A failing check of
// the document's XML layer (KXComError) counts as not allowed;
// KXDOMDocException and out-of-memory pass through.
KX_EXPORT bool SuiteFilterAllows(CDOMDocTestSuite* document, const std::u16string& fileName, int32_t filterIndex);

// The record of an entry with the text `itemText` under the filter at
// `filterIndex`; nothing (the entry keeps its record) without a custom
// configuration or when the index names no filter. Exceptions of the filter
// check and the tooltip read pass through.
KX_EXPORT std::optional<CSuiteItemInfo> MakeSuiteItemInfo(CDOMDocTestSuite* document, const std::u16string& itemText,
                                                          int32_t filterIndex);

// The tip for the entry under the mouse: `index` -1 for none; `record` the
// entry's record (never null for an entry: an entry without one reads as
// allowed with an empty tooltip).
struct CSuiteTip {
  std::u16string text;
  bool systemColors = true;  // the platform's tooltip colours; else the two below
  COLORREF textColor = 0;
  COLORREF backColor = 0;
};
KX_EXPORT CSuiteTip SuiteTipFor(int32_t index, const CSuiteItemInfo* record, const std::u16string& itemText);

// How an entry is drawn: greyed when it may not run (or the list is
// disabled); the selection colour only for a selected entry that may run.
struct CSuiteItemLook {
  bool grayed = false;
  bool highlighted = false;
};
KX_EXPORT CSuiteItemLook SuiteItemLookFor(EFilterStatus status, bool selected, bool listDisabled);
