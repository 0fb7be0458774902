// Shared set-up of the run-time services tests: an application state, a suite
// report in a private Documents folder with one current entry, a fast clock,
// and a message sink that records what the UI-update object sends.
#pragma once

#include <benchcore/AppState.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TestLog.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <promptkit/message_handler.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace bctest {

// Records every post and send, as the front end's main window would receive them.
class RecordingSink : public promptkit::IMessageSink {
 public:
  bool Post(uint32_t message, promptkit::MessageWParam, promptkit::MessageLParam) override {
    std::lock_guard<std::mutex> lock(mutex);
    posts.push_back(message);
    return true;
  }
  promptkit::MessageResult Send(uint32_t message, promptkit::MessageWParam, promptkit::MessageLParam) override {
    std::lock_guard<std::mutex> lock(mutex);
    sends.push_back(message);
    return 0;
  }
  size_t PostCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return posts.size();
  }
  size_t SendCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return sends.size();
  }

  std::mutex mutex;
  std::vector<uint32_t> posts;
  std::vector<uint32_t> sends;
};

// An operator that answers every information prompt at once and notes it.
class RecordingInput : public CUserInput {
 public:
  using CUserInput::DisplayInfoToUser;
  RETURN_CODE DisplayInfoToUser(const char16_t* text, uint32_t timeout, bool okEnabled, CTUGuiEvent*,
                                const char16_t* caption, WINDOW_ARGS*) override {
    shown.push_back(text != nullptr ? std::u16string(text) : std::u16string());
    captions.push_back(caption != nullptr ? std::u16string(caption) : std::u16string(u"<null>"));
    timeouts.push_back(timeout);
    okFlags.push_back(okEnabled);
    return 0;
  }
  RETURN_CODE TerminateDialog() override {
    ++terminated;
    return 0;
  }

  std::vector<std::u16string> shown;
  std::vector<std::u16string> captions;
  std::vector<uint32_t> timeouts;
  std::vector<bool> okFlags;
  int terminated = 0;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::filesystem::path UniqueTempDir(const std::string& tag) {
  static std::atomic<int> counter{0};
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("bc1-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Application state, UI-update object and a suite report with one entry.
class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetTimeScaleForTesting(0.001);
    documents = UniqueTempDir("docs");
    ::setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
    CTestSuiteLog::TestSuiteLogCleanup();
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    CUIUpdate::FreeUIUpdate();
    CExceptionSwitch::Reset();
    static std::atomic<int> suiteNumber{0};
    suite = std::make_unique<CTestSuiteLog>("Suite", ("App" + std::to_string(suiteNumber++)).c_str(), nullptr, true,
                                            "Title");
    CAppState::TestSuiteLog(suite.get());
    entry = &suite->AddTestLog("Entry One");
    entry->IsActualTest(true);
  }

  void TearDown() override {
    CAppState::Log(nullptr);
    CAppState::TestSuiteLog(nullptr);
    suite.reset();
    CAppState::CleanupAppState();
    CUIUpdate::FreeUIUpdate();
    CUIUpdate::SetTickSourceForTesting(nullptr);
    CExceptionSwitch::Reset();
    CTestSuiteLog::TestSuiteLogCleanup();
    std::filesystem::remove_all(documents);
    kx::platform::SetTimeScaleForTesting(1.0);
  }

  // Closes the current entry and starts the next one.
  CTestLog& NextEntry(const char* name, bool actualTest) {
    entry->Close();
    entry = &suite->AddTestLog(name);
    entry->IsActualTest(actualTest);
    return *entry;
  }

  std::string PageOf(const CTestLog& log) { return log.PageText(); }

  std::filesystem::path documents;
  std::unique_ptr<CTestSuiteLog> suite;
  CTestLog* entry = nullptr;
};

}  // namespace bctest
