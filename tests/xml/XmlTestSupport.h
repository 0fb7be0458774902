// Shared helpers of the XML tests: a scratch folder with files written from
// text, and the paths of the fixtures.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <platform/utf.h>

namespace xmltest {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-xml-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }

  const std::filesystem::path& Path() const { return m_path; }

  std::filesystem::path Write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = m_path / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::filesystem::path m_path;
};

inline std::filesystem::path SourceDir() {
  const char* dir = std::getenv("KX_TEST_SOURCE_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path(KX_XML_TEST_SOURCE_DIR);
}

inline std::filesystem::path VifFixture(const std::string& name) {
  return SourceDir() / "tests" / "fixtures" / "vif" / name;
}

inline std::string Narrow(const std::u16string& text) { return kx::platform::Utf16ToUtf8(text); }
inline std::u16string Wide(const std::string& text) { return kx::platform::Utf8ToUtf16(text); }

}  // namespace xmltest
