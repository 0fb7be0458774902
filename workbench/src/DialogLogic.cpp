// The main dialog's decisions.
#include <workbench/DialogLogic.h>

#include <platform/utf.h>

#include <algorithm>
#include <cstdio>

// Works out the main dialog's states, positions and texts from plain values, without touching a
// widget, so the caller has to apply the results. RunningStateEnables, SyncModeControls and
// SelectRunTypeDecision turn the run type and the running state into enable and check states. For
// the layout, AnchorOf says how a control follows the window, and ApplyShortfall and
// ApplyDynamicLayout apply that to its rectangle. The rest converts units, places the summary
// window and builds texts.
std::vector<std::pair<EControlId, bool>> RunningStateEnables(const CRunningStateInputs& in) {
  const bool idle = !in.running;
  std::vector<std::pair<EControlId, bool>> out;
  for (EControlId id : {EControlId::PromptForParameters, EControlId::Compliance, EControlId::Debug,
                        EControlId::SuiteList, EControlId::Exit, EControlId::ReadTestSpecification,
                        EControlId::SelectSuiteLabel, EControlId::DescriptionLabel, EControlId::TestModeGroup,
                        EControlId::Description}) {
    out.emplace_back(id, idle);
  }
  // While running, a report of an earlier run can still be opened (the live
  // report); the end of a run enables the button again on its own.
  out.emplace_back(EControlId::LaunchReportViewer, in.running && in.reportExists);
  out.emplace_back(EControlId::SelectTestLabel, in.running && in.runType == RUN_TYPE_DEBUG);
  // A control left out of the list gets no decision at all, which is not the same as being
  // disabled.
  if (in.filtersVisible) {
    out.emplace_back(EControlId::FiltersLabel, idle);
    out.emplace_back(EControlId::FilterCombo, idle);
  }
  out.emplace_back(EControlId::RefreshSuites, idle);
  if (in.developmentMode) out.emplace_back(EControlId::ValidateOnly, idle);
  if (in.certificationMode) out.emplace_back(EControlId::DeviceInfo, idle);
  out.emplace_back(EControlId::OpenReportsDirectory, in.reportExists && idle);
  return out;
}

CModeControls SyncModeControls(const CModeInputs& in) {
  CModeControls out;
  out.complianceChecked = in.runType == RUN_TYPE_COMPLIANCE;
  out.debugChecked = in.runType == RUN_TYPE_DEBUG;
  // Only here does the user's choice count. Otherwise the box is locked to the run type: a debug
  // run without support for the change is checked and prompts, a compliance run is unchecked and
  // does not.
  if (in.supportsPromptStateChange && in.runType != RUN_TYPE_COMPLIANCE) {
    out.promptEnabled = true;
    out.promptChecked = in.promptChoice;
  } else {
    out.promptEnabled = false;
    out.promptChecked = in.runType == RUN_TYPE_DEBUG;
  }
  out.promptType = out.promptChecked ? PROMPT_TYPE_PROMPT : PROMPT_TYPE_NONE;
  return out;
}

CRunTypeSelection SelectRunTypeDecision(ERunType current, ERunType next, bool validateOnlyChecked, bool running) {
  CRunTypeSelection out;
  // Choosing the current run type again keeps the flag.
  out.clearDirtyFlag = current != next;
  if (next == RUN_TYPE_COMPLIANCE) {
    out.checkAll = 1;
    out.treeWindowBackground = false;
    out.treeReadOnly = !running;
    out.onlyValidate = validateOnlyChecked;
    out.selectTestEnabled = false;
  } else {
    out.checkAll = validateOnlyChecked ? 1 : 0;
    out.treeWindowBackground = true;
    out.treeReadOnly = false;
    // During a run the member keeps the value CRunTypeSelection starts with.
    if (!running) out.selectTestEnabled = true;
  }
  return out;
}

EAnchor AnchorOf(EControlId id) {
  switch (id) {
    case EControlId::Run:
    case EControlId::LaunchReportViewer:
    case EControlId::OpenReportsDirectory:
    case EControlId::DeviceGroup:
    case EControlId::DeviceInfo:
    case EControlId::DeviceInfoLabel:
    case EControlId::DescriptionLabel:
    case EControlId::Description:
    case EControlId::ReadTestSpecification:
      return EAnchor::MoveDown;
    case EControlId::Exit:
    case EControlId::UpdateDisplay:
    case EControlId::About:
      return EAnchor::MoveDownRight;
    case EControlId::Tree:
      return EAnchor::GrowDown;
    case EControlId::Output:
      return EAnchor::GrowDownRight;
    // A control not named above keeps its place and size when the window changes.
    default:
      return EAnchor::Fixed;
  }
}

CSizeI ClipToWorkArea(const CSizeI& window, const CSizeI& workArea) {
  return CSizeI{std::min(window.w, workArea.w), std::min(window.h, workArea.h)};
}

// The missing size per axis, never negative: a template of 500 x 400 in a client area of 520 x 360
// gives 0 x 40.
CSizeI LayoutShortfall(const CSizeI& templateClient, const CSizeI& client) {
  return CSizeI{std::max(0, templateClient.w - client.w), std::max(0, templateClient.h - client.h)};
}

// The shortfall is a positive amount to take away. Sizes stop at zero: a height of 30 with 40
// missing becomes 0, not -10.
CRectI ApplyShortfall(const CRectI& rect, EAnchor anchor, const CSizeI& shortfall) {
  CRectI out = rect;
  switch (anchor) {
    case EAnchor::MoveDown:
      out.y -= shortfall.h;
      break;
    case EAnchor::MoveDownRight:
      out.x -= shortfall.w;
      out.y -= shortfall.h;
      break;
    case EAnchor::GrowDown:
      out.h = std::max(0, out.h - shortfall.h);
      break;
    case EAnchor::GrowDownRight:
      out.w = std::max(0, out.w - shortfall.w);
      out.h = std::max(0, out.h - shortfall.h);
      break;
    case EAnchor::Fixed:
      break;
  }
  return out;
}

// Here the delta is signed and added. Starting from the reference rectangle, not from the last
// result, keeps a stop at zero from spoiling later sizes: height 100 with delta -120 gives 0, and
// then with delta -20 gives 80.
CRectI ApplyDynamicLayout(const CRectI& reference, EAnchor anchor, const CSizeI& delta) {
  CRectI out = reference;
  switch (anchor) {
    case EAnchor::MoveDown:
      out.y += delta.h;
      break;
    case EAnchor::MoveDownRight:
      out.x += delta.w;
      out.y += delta.h;
      break;
    case EAnchor::GrowDown:
      out.h = std::max(0, out.h + delta.h);
      break;
    case EAnchor::GrowDownRight:
      out.w = std::max(0, out.w + delta.w);
      out.h = std::max(0, out.h + delta.h);
      break;
    case EAnchor::Fixed:
      break;
  }
  return out;
}

// Multiplying before dividing loses less to truncation: 500 gives 333, where 500 / 3 * 2 would
// give 332.
CSizeI MinimumTrackSize(const CSizeI& window) { return CSizeI{window.w * 2 / 3, window.h * 2 / 3}; }

namespace {

// Rounds to nearest with halves away from zero: 5 * 6 / 4 gives 8 and -5 * 6 / 4 gives -8. The
// product is 64 bits wide so that it cannot overflow; the denominator must be positive.
int32_t MulDivRound(int32_t value, int32_t numerator, int32_t denominator) {
  const int64_t product = static_cast<int64_t>(value) * numerator;
  const int64_t half = denominator / 2;
  return static_cast<int32_t>(product >= 0 ? (product + half) / denominator : -((-product + half) / denominator));
}

}  // namespace

// Converts the edges and takes the size from their difference, so that adjoining rectangles still
// meet after rounding. With baseX 7, x 2 and w 1 the edges are 4 and 5, so the width is 1;
// converting w alone would give 2 and overlap a neighbour that starts at 5.
CRectI DialogUnitsToPixels(const CRectI& units, int32_t baseX, int32_t baseY) {
  const int32_t left = MulDivRound(units.x, baseX, 4);
  const int32_t right = MulDivRound(units.x + units.w, baseX, 4);
  const int32_t top = MulDivRound(units.y, baseY, 8);
  const int32_t bottom = MulDivRound(units.y + units.h, baseY, 8);
  return CRectI{left, top, right - left, bottom - top};
}

std::u16string FormatSummaryCounts(uint32_t passed, uint32_t warnings, uint32_t aborted, uint32_t failed) {
  const uint64_t run = static_cast<uint64_t>(passed) + warnings + aborted + failed;
  char text[256];
  // The text names failed before aborted, the reverse of the parameters, so the arguments must
  // follow the text. Five numbers of ten digits still fit the buffer.
  std::snprintf(text, sizeof text,
                "  Tests run: %u\n    Passed: %u\n    Passed (with warnings): %u\n    Failed: %u\n    Failed (Aborted): %u",
                static_cast<uint32_t>(run), passed, warnings, failed, aborted);
  return kx::platform::Utf8ToUtf16(text);
}

CPointI PlaceSummaryWindow(const std::optional<CPointI>& remembered, const CSizeI& windowSize, const CPointI& cursor,
                           int32_t desktopRight) {
  if (remembered) return *remembered;
  CPointI place;
  // Pushed left when the right edge would reach the desktop's: cursor 1800, width 300 and desktop
  // 1920 give 1620. The window's bottom edge sits at the cursor.
  place.x = cursor.x + windowSize.w < desktopRight ? cursor.x : desktopRight - windowSize.w;
  place.y = cursor.y - windowSize.h;
  return place;
}

std::string ExceptionOutputText(const char* what, std::u16string_view caption) {
  std::string text = "\n\n----- \n\n";
  text += kx::platform::Utf16ToUtf8(caption);
  text += "\n";
  // A null text leaves the caption alone; appending a null pointer to a std::string is undefined.
  if (what != nullptr) {
    text += what;
    text += "\n";
  }
  return text;
}

CFormatInfo ExceptionOutputFormat() {
  return CFormatInfo(KXColor{255, 0, 0, 255}, KXColor{255, 255, 0, 255}, KX_TEXT_BOLD, false);
}

const char16_t* const ENGINE_BANNER = u"KX Test Suite Engine, Version 3.0.0.0";

std::u16string AboutMenuText(const std::u16string& productFullName) {
  // Only this default text has an access key, marked by the ampersand.
  if (productFullName.empty()) return u"&About Tarkel...";
  return u"About " + productFullName + u"...";
}

std::u16string AboutCaption(const std::u16string& productFullName) {
  return productFullName.empty() ? std::u16string(u"About Tarkel") : productFullName;
}
