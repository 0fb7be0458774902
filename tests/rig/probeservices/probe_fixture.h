// A private world for the probe services: a settings store and a Documents
// folder of their own, the application state with a suite report, the output
// window's buffer (where the GUI logger writes), the scripted operator, and a
// simulated bench registered as the test driver, on virtual time with the
// test thread registered.
#pragma once

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TestLog.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <platform/clock.h>
#include <platform/utf.h>
#include <promptkit/dispatcher.h>
#include <promptkit/scripted_host.h>
#include <rigsim/bench.h>

#include <kxtest/dirs.h>
#include <kxtest/shipped_bench.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace probetest {

// A logger that keeps every line with its status.
class CapturingLogger : public KXLogger {
 public:
  struct Line {
    TEST_STATUS status;
    std::string text;
  };
  std::vector<Line> lines;

  bool Has(TEST_STATUS status, const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return l.status == status && l.text == text; });
  }
  bool HasText(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return l.text == text; });
  }

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo*) override {
    lines.push_back({status, text});
    return 0;
  }
};

class ProbeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("probeservices-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "docs");
    ::setenv("KX_REGISTRY_ROOT", (root_ / "registry").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (root_ / "docs").c_str(), 1);
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("probe test");
    CTestSuiteLog::TestSuiteLogCleanup();
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    CUIUpdate::FreeUIUpdate();
    CHARFORMAT2A defaultFormat{};
    defaultFormat.cbSize = 84;
    CFormatInfo::InitializeDefaultFormat(defaultFormat);
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(&display);
    suite = std::make_unique<CTestSuiteLog>("Suite", ("Probe" + std::to_string(counter++)).c_str(), nullptr, true,
                                            "Title");
    CAppState::TestSuiteLog(suite.get());
    suite->AddTestLog("Suite start").IsActualTest(false);
    operator_ = std::make_shared<promptkit::CScriptedPromptHost>();
    InitHelperDialogs(operator_);
  }

  void TearDown() override {
    CleanupHelperDialogs();
    bench.reset();
    CAppState::Log(nullptr);
    CAppState::TestSuiteLog(nullptr);
    suite.reset();
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr);
    CAppState::CleanupAppState();
    CUIUpdate::FreeUIUpdate();
    CTestSuiteLog::TestSuiteLogCleanup();
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
    ::unsetenv("XDG_DOCUMENTS_DIR");
    ::unsetenv("KX_REGISTRY_ROOT");
    std::filesystem::remove_all(root_);
  }

  // The default bench, or one read from `text`, registered as the test driver.
  void StartBench(const char* text = nullptr) {
    bench.reset();
    bench = text == nullptr ? kxtest::LoadBench(rigsim::Bench::DefaultBenchFile())
                            : std::make_unique<rigsim::Bench>(rigsim::ParseBenchText(text, "test bench", "."));
    ASSERT_TRUE(bench->Register());
  }

  // A bench the product ships (data/benches), by file name.
  void StartShippedBench(const char* name) {
    bench.reset();
    bench = kxtest::LoadBench(kxtest::BinDir() / "benches" / name);
    ASSERT_TRUE(bench->Register());
  }

  // Every text the output window received so far, one entry per item, the
  // insertion blank taken off.
  std::vector<std::string> Shown() {
    if (auto items = display.GetText()) {
      for (const COutputItem& item : *items) {
        if (!item.HasText()) continue;
        std::string text = kx::platform::Utf16ToUtf8(*item.m_pText);
        if (!text.empty() && text.back() == ' ') text.pop_back();
        shown_.push_back(std::move(text));
      }
    }
    return shown_;
  }
  bool WasShown(const std::string& text) {
    const auto all = Shown();
    return std::any_of(all.begin(), all.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  std::vector<std::string> Metas() const { return suite->MetaTags(); }
  bool HasMeta(const std::string& name, const std::string& content) const {
    const auto tags = Metas();
    return std::find(tags.begin(), tags.end(), "name='" + name + "' content='" + content + "'") != tags.end();
  }

  COutputBuffer display;
  std::unique_ptr<CTestSuiteLog> suite;
  std::shared_ptr<promptkit::CScriptedPromptHost> operator_;
  std::unique_ptr<rigsim::Bench> bench;

 private:
  std::filesystem::path root_;
  kx::platform::ThreadRegistration self_;
  std::vector<std::string> shown_;
};

}  // namespace probetest
