// Shared set-up of the operator-input tests: an application state with a
// capturing logger, a fast clock, the UI-update object, and (for the prompt
// tests) a scripted operator behind a running dispatcher.
#pragma once

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInputGUI.h>
#include <platform/clock.h>
#include <promptkit/dispatcher.h>
#include <promptkit/scripted_host.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace input_test {

struct Line {
  TEST_STATUS status;
  std::string text;
  bool hasFormat;
  CHARFORMAT2A format;  // zero without one
};

// Keeps every line the logger writes.
class CapturingLogger : public KXLogger {
 public:
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const Line& line : Lines()) texts.push_back(line.text);
    return texts;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo* format) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back({status, text, format != nullptr, format != nullptr ? format->m_Format : CHARFORMAT2A{}});
    return 0;
  }

 private:
  std::mutex m_mutex;
  std::vector<Line> m_lines;
};

inline std::filesystem::path UniqueTempDir(const std::string& tag) {
  static std::atomic<int> counter{0};
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("kx-input-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Waits until a TerminateDialog on another thread is under way, then a little
// longer, so that it has posted its destroy and waits for the dispatcher.
inline void WaitUntilTerminating() {
  const uint64_t deadline = kx::platform::MonotonicMs() + 100000;
  while (!CUserInputGUI::m_CurrentlyTerminating && kx::platform::MonotonicMs() < deadline) {
    kx::platform::SleepMs(1);
  }
  kx::platform::SleepMs(2000);
}

// Application state with a capturing logger at diagnostic verbosity.
class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetTimeScaleForTesting(0.01);  // 100 ms prompt ticks take a millisecond
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    CAppState::KXLogVerbosityLevel(KX_VERBOSITY_DIAGNOSTIC);
    CUIUpdate::FreeUIUpdate();
    CExceptionSwitch::Reset();
    logger = std::make_unique<CapturingLogger>();
    CAppState::Log(logger.get());
  }

  void TearDown() override {
    CAppState::TestSuiteLog(nullptr);
    suite.reset();
    CAppState::Log(nullptr);
    logger.reset();
    CAppState::CleanupAppState();
    CUIUpdate::FreeUIUpdate();
    CExceptionSwitch::Reset();
    if (!documents.empty()) {
      CTestSuiteLog::TestSuiteLogCleanup();
      std::filesystem::remove_all(documents);
    }
    kx::platform::SetTimeScaleForTesting(1.0);
  }

  // A current suite report whose run folder lies in a private Documents folder.
  void StartSuiteReport() {
    documents = UniqueTempDir("docs");
    ::setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
    CTestSuiteLog::TestSuiteLogCleanup();
    suite = std::make_unique<CTestSuiteLog>("Suite", "App", nullptr, true, "Title");
    CAppState::TestSuiteLog(suite.get());
  }

  std::unique_ptr<CapturingLogger> logger;
  std::unique_ptr<CTestSuiteLog> suite;
  std::filesystem::path documents;
};

// A scripted operator behind the dispatcher, and the operator input of the run.
class PromptFixture : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    host = std::make_shared<promptkit::CScriptedPromptHost>();
    ASSERT_EQ(InitHelperDialogs(host), 0);
    input = std::make_unique<CUserInputGUI>(logger.get(), u"Header");
  }

  void TearDown() override {
    input.reset();
    CleanupHelperDialogs();
    // A failed test must not leave the process-wide claim to the next one.
    CUserInputGUI().ReleaseActiveDialog();
    CUserInputGUI::Reset();
    EXPECT_TRUE(host->Mismatches().empty()) << host->Mismatches().front();
    StateFixture::TearDown();
  }

  size_t PromptsShown() const { return host->Transcript().size(); }

  std::shared_ptr<promptkit::CScriptedPromptHost> host;
  std::unique_ptr<CUserInputGUI> input;
};

}  // namespace input_test
