// The model of the reports a descriptor defines, filled by the main items of
// the rule pass and read by the report queries.
#pragma once

#include <reportdefreader/ReportDefReader.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace reportdef {

enum ReportType : uint32_t { kInputReport = 0, kFeatureReport = 1, kOutputReport = 2 };

// The main-item flag bits read by the model.
constexpr uint32_t kFlagConstant = 1u << 0;
constexpr uint32_t kFlagVariable = 1u << 1;
constexpr uint32_t kFlagNullState = 1u << 6;

// A report keeps at most this many fields, so that its column count (fields
// + 1) fits the query's 8-bit member.
constexpr uint32_t kMaxFieldsPerReport = 254;

struct Extent {
  int32_t value = 0;
  bool defined = false;
};

struct REPORT_FIELD {
  Extent logicalMinimum, logicalMaximum, physicalMinimum, physicalMaximum;
  uint8_t number = 0;      // position in the report, from 1
  uint32_t bitOffset = 0;  // first bit, from bit 0 of byte 0
  uint32_t size = 0;       // bits; 0 when the report size was not defined
  uint32_t flags = 0;      // the main item's value
};

struct REPORT_ENTRY {
  std::vector<REPORT_FIELD> fields;
  uint32_t reportId = 0;
  uint32_t used = 0;
  uint8_t fieldCount = 0;
  uint32_t bitLength = 0;  // saturates at 0xFFFFFFFF
};

// The globals a new field is made from.
struct FieldSource {
  Extent logicalMinimum, logicalMaximum, physicalMinimum, physicalMaximum;
  uint32_t reportSize = 0;
  bool reportSizeDefined = false;
};

// The field's name: "Constant" or "Field n", " | Bits -- ", "last:first" or
// "None"; cut to 31 characters.
std::string FieldName(const REPORT_FIELD& field);

class REPORT_MODEL {
 public:
  REPORT_MODEL() { Clear(); }

  // Every entry back to empty (the ID byte of reports 1 to 255 counted).
  void Clear();
  // Clear, and give the fields' memory back.
  void Release();

  // Adds the `count` values of a main item to the report `index`, one field
  // each; values past the field limit of the report only lengthen it.
  void AddReportFields(uint32_t index, const FieldSource& source, uint32_t flags, uint32_t count);

  void SetReportIdsDeclared(bool declared);
  bool ReportIdsDeclared() const { return (m_flags & kDeclaredFlag) != 0; }

  const REPORT_ENTRY& Entry(uint32_t index) const { return m_entries[index]; }

 private:
  void AddReportField(REPORT_ENTRY& entry, const FieldSource& source, uint32_t flags);

  static constexpr uint8_t kDeclaredFlag = 1u << 2;
  uint8_t m_flags = 0;
  std::array<REPORT_ENTRY, kReportIndexCount> m_entries;
};

// The report queries over a model (the exports call these under the lock).
int32_t GetFieldInfo(const REPORT_MODEL& model, FIELD_QUERY& query);
int32_t GetHeaderInfo(const REPORT_MODEL& model, FIELD_QUERY& query);
int32_t CookRawData(const REPORT_MODEL& model, const uint8_t* data, uint32_t length, uint8_t showReportId,
                    FIELD_QUERY& query);

}  // namespace reportdef
