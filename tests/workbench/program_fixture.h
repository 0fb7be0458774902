// Shared set-up of the program's tests: private folders for reports, settings
// and the run lock; one QApplication (offscreen); the scripted operator as the
// prompt host; and a main dialog with the real controller over a suite folder
// of the test's own, with a recording message-box service, a recording
// desktop and, when the test asks for it, a fake engine.
#pragma once

#include <workbench/DesktopService.h>
#include <workbench/MessageBoxService.h>
#include <workbench/ProgramController.h>
#include <workbench/WorkbenchDlg.h>

#include <planreader/reader/IniArgsBuilder.h>
#include <platform/event.h>
#include <promptkit/scripted_host.h>

#include <QApplication>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wbprog {

// The folders and process-wide services every test of the program shares.
class ProgramEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  static const std::filesystem::path& Root();
  static const std::filesystem::path& BinFolder();  // where the programs, plug-ins and schemas are
  static promptkit::CScriptedPromptHost& Operator();
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text);
std::string U8(std::u16string_view text);

// A suite over the fixture module: `groups` is the XML between the init and
// the exit group; attributes go on the root.
std::string FixtureSuite(const std::string& name, const std::string& groups, const std::string& rootAttributes = "");

// The run thread's body in place of the engine; set per test.
struct FakeEngine {
  std::function<void(CCallTree&, ERunType, CTestSuiteLog*)> body;
};

class ControllerTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The suite folder is the working directory (and the start-up folder) of the test.
  const std::filesystem::path& Suites() const { return m_Suites; }
  void WriteSuite(const std::string& fileName, const std::string& text) { WriteFile(m_Suites / fileName, text); }

  // Command-line pairs and ini keys of section Tarkel for the next Open.
  void CommandLineArg(const std::string& key, const std::string& value) { m_Ini.AddCommandLineArg("Tarkel", key, value); }
  void IniArg(const std::string& key, const std::string& value) { m_Ini.AddArg("Tarkel", key, value); }

  // Builds the controller and the dialog and shows it (which fills the list).
  CWorkbenchDlg& Open(CWorkbenchDlgSettings settings = {}, bool fakeEngine = false);

  std::vector<std::u16string> ListedSuites();
  int32_t IndexOf(const std::u16string& name);
  // Selects an entry as the operator's click does.
  void Select(const std::u16string& name);
  void Click(EControlId id);
  bool Enabled(EControlId id);
  std::string Output();  // what the output window shows, after a refresh
  // Waits (real time, generously) until the dialog is idle and the run thread gone.
  bool WaitIdle();
  // Waits until the fake engine has been entered.
  bool WaitEntered();
  std::vector<std::string> BoxTexts();

  CRecordingMessageBoxService boxes;
  CRecordingDesktopService desktop;
  FakeEngine fake;
  // The fake's default body: signals `entered`, marks a function executing,
  // waits for `release` or a cancel, then writes the report (result " - Passed", or
  // " - Aborted" after a cancel).
  kx::platform::Event entered{kx::platform::ResetMode::Manual};
  kx::platform::Event release{kx::platform::ResetMode::Manual};
  std::unique_ptr<CProgramController> controller;
  std::unique_ptr<CWorkbenchDlg> dialog;

 private:
  std::filesystem::path m_Suites;
  std::filesystem::path m_PreviousFolder;
  CIniArgsBuilder m_Ini{std::string()};
};

}  // namespace wbprog
