// The main dialog's decisions, without widgets: which controls are enabled in
// which state, how the run type and the prompt choice show, where the
// controls go when the window is cut to the screen and when it is resized,
// the summary window's text and place, and the red exception text. The
// dialog (CWorkbenchDlg) applies them to its widgets.
#pragma once

#include <benchcore/AppState.h>
#include <benchcore/TextFormat.h>
#include <planreader/engine/RunConfig.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The controls of the main dialog, numbered as the dialog template numbers
// them (About has no template control: it stands for the system menu item).
enum class EControlId : int32_t {
  Exit = 1,
  About = 16,
  SuiteList = 1001,
  Tree = 1002,
  Compliance = 1004,
  Debug = 1005,
  Output = 1007,
  SelectSuiteLabel = 1009,
  TestModeGroup = 1010,
  SelectTestLabel = 1011,
  Run = 1013,
  LaunchReportViewer = 1014,
  ValidateOnly = 1025,
  Description = 1026,
  PromptForParameters = 1029,
  UpdateDisplay = 1030,
  DeviceInfo = 1034,
  OpenReportsDirectory = 1035,
  DeviceGroup = 1038,
  DescriptionLabel = 1055,
  DeviceInfoLabel = 1057,
  PassedLabel = 1062,
  FailedLabel = 1063,
  ReadTestSpecification = 1068,
  FiltersLabel = 1083,
  FilterCombo = 1084,
  RefreshSuites = 1085,
  Hint = -1,
};

// ---- running state ----

struct CRunningStateInputs {
  bool running = false;
  ERunType runType = RUN_TYPE_COMPLIANCE;
  bool reportExists = false;
  bool certificationMode = false;
  bool developmentMode = false;
  bool filtersVisible = false;  // the filter label and box are shown
};

// Which controls entering or leaving the running state enables, in table
// order; controls that are not shown in this edition (the filters, the
// validate-only box outside development mode, the device controls outside
// certification mode) are left out and keep their state. The prompt box
// listed here is decided again by the mode controls when not running.
std::vector<std::pair<EControlId, bool>> RunningStateEnables(const CRunningStateInputs& in);

// ---- run type and prompt choice ----

struct CModeInputs {
  ERunType runType = RUN_TYPE_COMPLIANCE;
  bool supportsPromptStateChange = false;  // the loaded suite lets the operator choose
  bool promptChoice = true;                // what the operator chose last
};

struct CModeControls {
  bool complianceChecked = true;
  bool debugChecked = false;
  bool promptEnabled = false;
  bool promptChecked = false;
  EPromptType promptType = PROMPT_TYPE_NONE;
};

CModeControls SyncModeControls(const CModeInputs& in);

// What selecting a run type does to the tree and the controls.
struct CRunTypeSelection {
  bool clearDirtyFlag = false;
  int32_t checkAll = 1;          // every item of the tree ticked (1) or cleared (0)
  bool treeWindowBackground = false;  // else the button face
  bool treeReadOnly = true;      // also the focus flags of the four buttons
  std::optional<bool> onlyValidate;   // the application's validate-only flag, when it changes
  std::optional<bool> selectTestEnabled;  // the "Select Test" label, when it changes
};

CRunTypeSelection SelectRunTypeDecision(ERunType current, ERunType next, bool validateOnlyChecked, bool running);

// Whether the tree takes check and selection changes now.
inline bool TreeTakesInput(ERunType runType, bool running) { return runType == RUN_TYPE_DEBUG && !running; }

// ---- geometry ----

struct CRectI {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const CRectI&) const = default;
};

struct CSizeI {
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const CSizeI&) const = default;
};

// How a control follows the window: the bottom buttons and fields move down,
// the two right-hand buttons move down and right, the tree grows downwards,
// the output grows both ways; everything else stays.
enum class EAnchor { Fixed, MoveDown, MoveDownRight, GrowDown, GrowDownRight };

EAnchor AnchorOf(EControlId id);

// The window size after cutting it to the work area (the position stays).
CSizeI ClipToWorkArea(const CSizeI& window, const CSizeI& workArea);
// How much the client area fell short of the template (0 where not cut).
CSizeI LayoutShortfall(const CSizeI& templateClient, const CSizeI& client);
// The immediate move of a control when the window was cut.
CRectI ApplyShortfall(const CRectI& rect, EAnchor anchor, const CSizeI& shortfall);
// A control's place after the client area grew by `delta` from where the
// layout was taken (sizes never below 0).
CRectI ApplyDynamicLayout(const CRectI& reference, EAnchor anchor, const CSizeI& delta);
// Two thirds of the window after cutting, rounded towards zero.
CSizeI MinimumTrackSize(const CSizeI& window);

// Dialog units to pixels from the dialog font's average character width and
// height (rounded as the platform does).
CRectI DialogUnitsToPixels(const CRectI& units, int32_t baseX, int32_t baseY);

// ---- small texts ----

// "  Tests run: %u\n    Passed: %u\n    Passed (with warnings): %u\n    Failed: %u\n    Failed (Aborted): %u"
std::u16string FormatSummaryCounts(uint32_t passed, uint32_t warnings, uint32_t aborted, uint32_t failed);

struct CPointI {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const CPointI&) const = default;
};

// Where a summary window opens: where the operator last moved one, else at
// the cursor (flush with the desktop's right edge when it would stick out;
// its bottom edge at the cursor).
CPointI PlaceSummaryWindow(const std::optional<CPointI>& remembered, const CSizeI& windowSize, const CPointI& cursor,
                           int32_t desktopRight);

// The text the output window shows for an exception caught by a handler.
std::string ExceptionOutputText(const char* what, std::u16string_view caption);
// Red, bold, on yellow.
CFormatInfo ExceptionOutputFormat();

// The About entry and the about box's caption.
std::u16string AboutMenuText(const std::u16string& productFullName);
std::u16string AboutCaption(const std::u16string& productFullName);
// The engine's line under the product in the about box.
extern const char16_t* const ENGINE_BANNER;  // "KX Test Suite Engine, Version 3.0.0.0"
