// What the main dialog hands on to the program around it: listing and
// loading suites, running and aborting them, reports, documents and the
// device under test. The dialog owns its widgets, the views and their state
// rules; the controller owns everything that happens behind a button. Every
// call comes from the GUI thread, inside the dialog's exception guard (an
// exception is shown in red in the output window and goes no further).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class CWorkbenchDlg;

class IWorkbenchController {
 public:
  virtual ~IWorkbenchController() = default;

  // The suite list is (re)built: at start-up, by "Refresh Test Suites" and
  // when the operator picks another suite filter.
  virtual void FillSuiteList(CWorkbenchDlg& dialog) = 0;
  // The operator selected entry `index` of the suite list.
  virtual void SuiteSelected(CWorkbenchDlg& dialog, int32_t index) = 0;
  // Run, which reads "Abort" while a run is under way (also Enter, and a
  // double click on a suite while idle).
  virtual void RunButton(CWorkbenchDlg& dialog) = 0;
  virtual void LaunchReportViewer(CWorkbenchDlg& dialog) = 0;
  virtual void OpenReportsDirectory(CWorkbenchDlg& dialog) = 0;
  virtual void ReadTestSpecification(CWorkbenchDlg& dialog) = 0;
  virtual void DeviceInfo(CWorkbenchDlg& dialog) = 0;
  // The description field lost the focus (its text as typed).
  virtual void DescriptionChanged(CWorkbenchDlg& dialog, const std::u16string& text) = 0;
  // In certification mode, whenever the dialog enters or leaves the running
  // state: reload the device under test and show it in the label.
  virtual void RefreshDeviceInfoLabel(CWorkbenchDlg& dialog) = 0;
  // A message to the main window that the dialog does not handle itself,
  // and the one a test waits for (CAppState::MessageToFilter; a left click
  // into the dialog arrives as 513 with the point in lParam) before the
  // dialog handles it; nothing: not handled (the result is 0).
  virtual std::optional<int64_t> OtherMessage(CWorkbenchDlg& dialog, uint32_t message, uint64_t wParam,
                                              int64_t lParam) = 0;
  // The dialog is asked to close (Exit, Escape, the close box). False keeps
  // it open; a run must never outlive the dialog (abort it and wait, or refuse).
  virtual bool QueryClose(CWorkbenchDlg& dialog) = 0;
};

// Does nothing; refuses to close while a run is under way.
class CWorkbenchControllerBase : public IWorkbenchController {
 public:
  void FillSuiteList(CWorkbenchDlg&) override {}
  void SuiteSelected(CWorkbenchDlg&, int32_t) override {}
  void RunButton(CWorkbenchDlg&) override {}
  void LaunchReportViewer(CWorkbenchDlg&) override {}
  void OpenReportsDirectory(CWorkbenchDlg&) override {}
  void ReadTestSpecification(CWorkbenchDlg&) override {}
  void DeviceInfo(CWorkbenchDlg&) override {}
  void DescriptionChanged(CWorkbenchDlg&, const std::u16string&) override {}
  void RefreshDeviceInfoLabel(CWorkbenchDlg&) override {}
  std::optional<int64_t> OtherMessage(CWorkbenchDlg&, uint32_t, uint64_t, int64_t) override { return std::nullopt; }
  bool QueryClose(CWorkbenchDlg& dialog) override;
};
