// Shared set-up of the main dialog's tests: one QApplication, a fresh
// application state, a recording message-box service, a controller that
// records its calls (and lists and loads the fixture suites when asked), and
// helpers to load a suite and find its items.
#pragma once

#include <workbench/MessageBoxService.h>
#include <workbench/WorkbenchController.h>
#include <workbench/WorkbenchDlg.h>

#include <planreader/engine/CallTree.h>
#include <planreader/engine/NodeInfo.h>
#include <planreader/engine/SuiteTree.h>
#include <planreader/views/qt/ListBoxFilterable.h>

#include <QApplication>
#include <QRect>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wbtest {

class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  QApplication* m_app = nullptr;
};

std::filesystem::path FixtureSuitesFolder();

// Records the calls; FillSuiteList lists the fixture suites when `listFixtures`.
class RecordingController final : public CWorkbenchControllerBase {
 public:
  void FillSuiteList(CWorkbenchDlg& dialog) override;
  void SuiteSelected(CWorkbenchDlg& dialog, int32_t index) override;
  void RunButton(CWorkbenchDlg& dialog) override;
  void DescriptionChanged(CWorkbenchDlg& dialog, const std::u16string& text) override;
  void RefreshDeviceInfoLabel(CWorkbenchDlg& dialog) override;

  bool listFixtures = false;
  bool loadOnSelection = false;
  int fills = 0;
  int runs = 0;
  int deviceLabelRefreshes = 0;
  std::vector<int32_t> selections;
  std::vector<std::u16string> descriptions;
  std::function<void()> onRun;
};

// Validates and parses a fixture suite into the dialog's engine and shows it,
// as selecting a suite does.
void LoadSuite(CWorkbenchDlg& dialog, const std::filesystem::path& file);
CSuiteTreeItem* FindItem(CWorkbenchDlg& dialog, const std::u16string& text);

class DialogTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A shown dialog on a large work area unless told otherwise.
  CWorkbenchDlg& Open(CWorkbenchDlgSettings settings = {});

  CRecordingMessageBoxService boxes;
  RecordingController controller;
  std::unique_ptr<CWorkbenchDlg> dialog;
};

}  // namespace wbtest
