// Parsing through the export, and a working folder with usage tables.
#pragma once

#include <gtest/gtest.h>

#include <reportdefreader/ReportDefReader.h>

#include "usage_tables.h"
#include "warning_box.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace reportdef_test {

struct Parsed {
  int32_t result = 0;
  uint32_t capacity = 0;
  uint64_t cookie = 0;
  std::vector<PARSER_RESPONSE_STRUCT> records;

  uint32_t Errors() const { return static_cast<uint32_t>(result) & 0xFFu; }
  uint32_t Warnings() const { return (static_cast<uint32_t>(result) >> 8) & 0xFFu; }
  const PARSER_RESPONSE_STRUCT& At(std::size_t k) const { return records.at(k); }
  std::string ErrorsOf(std::size_t k) const { return records.at(k).Errors; }
  std::string ValueOf(std::size_t k) const { return records.at(k).Value; }
};

// Parses with exactly as many records as needed (found by a first call).
// The descriptor lies in a heap block of its own size, so a read past its
// end is caught by the address sanitizer.
inline Parsed Parse(const std::vector<uint8_t>& bytes) {
  Parsed parsed;
  const std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  uint32_t capacity = 0;
  EXPECT_EQ(iExtParseDescriptor(nullptr, exact.get(), &length, nullptr, &capacity, &parsed.cookie),
            kParseBufferTooSmall);
  parsed.records.resize(capacity);
  parsed.capacity = capacity;
  parsed.result = iExtParseDescriptor(nullptr, exact.get(), &length, parsed.records.data(), &parsed.capacity,
                                      &parsed.cookie);
  return parsed;
}

inline std::filesystem::path FixtureFolder() {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  const std::filesystem::path root = source ? source : KX_SOURCE_DIR_FALLBACK;
  return root / "tests" / "fixtures" / "usagetables";
}

// Collects the warning-box texts of a test.
class WarningRecorder {
 public:
  WarningRecorder() {
    reportdef::SetWarningObserverForTesting([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_texts.push_back(text);
    });
  }
  ~WarningRecorder() { reportdef::SetWarningObserverForTesting(nullptr); }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_texts;
  }

 private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_texts;
};

// Runs the test in a fresh folder that holds copies of the fixture usage
// tables; "vell.ini" there is the fixture index unless a test writes its own.
class UsageTableFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    m_previous = std::filesystem::current_path();
    m_folder = std::filesystem::temp_directory_path() /
               ("reportdef_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_folder);
    std::filesystem::create_directories(m_folder);
    for (const auto& file : std::filesystem::directory_iterator(FixtureFolder())) {
      std::filesystem::copy_file(file.path(), m_folder / file.path().filename());
    }
    std::filesystem::current_path(m_folder);
    reportdef::UsageTables::SetIndexFileForTesting("./vell.ini");
    reportdef::UsageTables::ForgetIndexMessageForTesting();
  }
  void TearDown() override {
    std::filesystem::current_path(m_previous);
    std::filesystem::remove_all(m_folder);
    reportdef::UsageTables::SetIndexFileForTesting("./vell.ini");
  }
  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(m_folder / name, std::ios::binary) << content;
  }
  void WriteIndex(const std::string& content) { WriteFile("vell.ini", content); }

  WarningRecorder warnings;

 private:
  std::filesystem::path m_previous;
  std::filesystem::path m_folder;
};

// Parser tests that want no usage names: the index file is one that does not
// exist, and its message was already shown.
class WithoutUsageTables : public ::testing::Test {
 protected:
  void SetUp() override {
    reportdef::UsageTables::SetIndexFileForTesting("/nonexistent/reportdef/vell.ini");
  }
  void TearDown() override { reportdef::UsageTables::SetIndexFileForTesting("./vell.ini"); }
};

}  // namespace reportdef_test
