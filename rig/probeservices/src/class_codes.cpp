// The class-code list reader: the whole file is read (bounded), then cut into
// records. Anything that does not follow "<decimal code> <name>" makes the
// file malformed, and a malformed file is not loaded, as is one of 64 records
// or more.
#include <probeservices/class_codes.h>

#include <platform/regular_file.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

const size_t CClassCodeLookupTable::KXDEVICE_NUMCLASSCODE_ELEMENTS = 64;
const size_t CClassCodeLookupTable::DESCRIPTION_BUF_SIZE = 132;

// 133 bytes: the code, then the NUL-terminated name.
struct CClassCodeLookupTable::Record {
  unsigned char code;
  char name[132];
};

namespace {

// 63 records of the longest name take well under this; a larger file is
// refused rather than read.
constexpr uint64_t kMaxFileBytes = 1 << 20;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool AtEnd() const { return at_ >= text_.size(); }

  // An optionally signed decimal integer; its low 8 bits are the code (the
  // digits are summed modulo 2^32, which keeps the low bits of any length).
  bool Code(unsigned char& code) {
    bool negative = false;
    if (at_ < text_.size() && (text_[at_] == '-' || text_[at_] == '+')) negative = text_[at_++] == '-';
    const size_t first = at_;
    uint32_t value = 0;
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])))
      value = value * 10 + static_cast<uint32_t>(text_[at_++] - '0');
    if (at_ == first) return false;
    if (negative) value = 0u - value;
    code = static_cast<unsigned char>(value & 0xFF);
    return true;
  }

  // One token up to the next white space.
  std::string_view Token() {
    const size_t first = at_;
    while (at_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    return text_.substr(first, at_ - first);
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

CClassCodeLookupTable::CClassCodeLookupTable(const char* const path) {
  if (path == nullptr) return;
  std::string content;
  std::string why;
  if (kx::platform::ReadRegularFile(path, kMaxFileBytes, content, why) != kx::platform::FileRead::kRead) return;
  if (std::memchr(content.data(), '\0', content.size()) != nullptr) return;  // not a text file

  std::vector<Record> records;
  Scanner scanner(content);
  scanner.SkipSpace();
  while (!scanner.AtEnd()) {
    Record record{};
    if (!scanner.Code(record.code)) return;
    scanner.SkipSpace();
    const std::string_view name = scanner.Token();
    if (name.empty()) return;
    const size_t kept = name.size() < DESCRIPTION_BUF_SIZE - 1 ? name.size() : DESCRIPTION_BUF_SIZE - 1;
    std::memcpy(record.name, name.data(), kept);
    records.push_back(record);
    if (records.size() >= KXDEVICE_NUMCLASSCODE_ELEMENTS) return;
    scanner.SkipSpace();
  }
  m_Count = records.size();
  if (m_Count != 0) {
    m_pRecords = new Record[m_Count];
    std::memcpy(m_pRecords, records.data(), m_Count * sizeof(Record));
  }
  m_Loaded = true;
}

CClassCodeLookupTable::~CClassCodeLookupTable() { delete[] m_pRecords; }

const char* CClassCodeLookupTable::CheckClassCode(unsigned char code) const {
  if (!m_Loaded) return nullptr;
  for (uint64_t i = 0; i < m_Count; ++i)
    if (m_pRecords[i].code == code) return m_pRecords[i].name;
  return nullptr;
}
