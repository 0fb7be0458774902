// A private world for the driver installer: a settings store in a temporary
// folder, the fake sysfs tree of tests/fixtures/sysfs, a driver directory
// holding the shipped bench, the application state, and the scripted
// operator answering every prompt.
#pragma once

#include <driverflip/driver_flip.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>
#include <benchcore/Registry.h>
#include <corekit/safe_string.h>
#include <platform/clock.h>
#include <platform/utf.h>
#include <promptkit/dispatcher.h>
#include <promptkit/scripted_host.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fliptest {

inline std::filesystem::path SourceDir() {
  const char* dir = std::getenv("KX_TEST_SOURCE_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path(KX_SOURCE_DIR);
}
inline std::filesystem::path BinDir() {
  const char* dir = std::getenv("KX_TEST_BIN_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

// The display text of the shipped bench's simulated controller and of the
// fake tree's real xHCI controller.
inline const std::u16string kSimulatedText = u"Simulated xHCI test stack #0 - [ Simulated bench ]";
inline const std::u16string kRealText = u"PCI function 7A5D:0E31 (class 0C0330) - [ 0000:00:14.0 ]";
inline const std::string kSimulatedId = "PCI\\VEN_7A5C&DEV_0001\\KXSIM_0";

class DriverFlipFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("driverflip-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "driver");
    std::filesystem::copy_file(BinDir() / "benches" / "default.json", root_ / "driver" / "default.json");
    ::setenv("KX_REGISTRY_ROOT", (root_ / "registry").c_str(), 1);
    ::setenv("KX_SYSFS_ROOT", (SourceDir() / "tests" / "fixtures" / "sysfs").c_str(), 1);
    SetDriverPath("Software\\Korrin\\xhci_driver", DriverDir());
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    CAppState::AppTitle("Tarkel test");
    operator_ = std::make_shared<promptkit::CScriptedPromptHost>();
    InitHelperDialogs(operator_);
    kx::platform::SetTimeScaleForTesting(0.01);  // the 15 s confirmation takes 150 ms
  }

  void TearDown() override {
    CleanupHelperDialogs();
    CAppState::CleanupAppState();
    kx::platform::SetTimeScaleForTesting(1.0);
    ::unsetenv("KX_SYSFS_ROOT");
    ::unsetenv("KX_REGISTRY_ROOT");
    std::filesystem::remove_all(root_);
  }

  std::string DriverDir() const { return (root_ / "driver").string(); }
  const std::filesystem::path& Root() const { return root_; }

  static void SetDriverPath(const char* key, const std::string& path) {
    ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, key, "path", path));
  }

  // The xHCI start-up arguments of the shipped ini file.
  static CIniArgs XhciArguments() {
    CIniArgs arguments;
    arguments.AddArg("Tarkel", "HostControllerType", "xhci");
    arguments.AddArg("ComplianceDriver", "drvName", "xhcidrv");
    arguments.AddArg("ComplianceDriver", "RegistryKey", "xhci_driver");
    return arguments;
  }

  // The operator's answers, by the prompt's kind and text: a list picks the
  // entry with the given text, a confirmation gets `confirm`, and an
  // information prompt (a message box, a "please wait") gets OK.
  struct Answers {
    std::vector<std::u16string> picks;  // one per list shown, in order (the last repeats)
    std::vector<promptkit::ScriptStep> confirmations;  // one per confirmation (the last repeats)
  };
  void Answer(Answers answers) {
    auto lists = std::make_shared<size_t>(0);
    auto confirmations = std::make_shared<size_t>(0);
    operator_->SetResponder([answers, lists, confirmations](const promptkit::PromptRecord& prompt) {
      using promptkit::PromptKind;
      if (prompt.kind == PromptKind::SingleSelectionAllowAbort && !answers.picks.empty()) {
        const std::u16string& wanted = answers.picks[std::min(*lists, answers.picks.size() - 1)];
        ++*lists;
        for (size_t i = 0; i < prompt.items.size(); ++i)
          if (prompt.items[i] == wanted) return promptkit::ScriptStep::Choose(static_cast<int32_t>(i));
        return promptkit::ScriptStep::Abort();
      }
      if (prompt.kind == PromptKind::YesNo && !answers.confirmations.empty()) {
        const size_t at = std::min(*confirmations, answers.confirmations.size() - 1);
        ++*confirmations;
        return answers.confirmations[at];
      }
      return promptkit::ScriptStep::Ok();
    });
  }

  // The texts of the prompts of one kind that were shown.
  std::vector<std::string> Shown(promptkit::PromptKind kind) const {
    std::vector<std::string> texts;
    for (const promptkit::PromptRecord& prompt : operator_->Transcript())
      if (prompt.kind == kind) texts.push_back(kx::platform::Utf16ToUtf8(prompt.text));
    return texts;
  }

  std::shared_ptr<promptkit::CScriptedPromptHost> operator_;

 private:
  std::filesystem::path root_;
};

}  // namespace fliptest
