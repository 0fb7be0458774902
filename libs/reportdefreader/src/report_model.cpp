// The report model and the report queries.
#include "report_model.h"

#include "text_cell.h"

#include <algorithm>
#include <cinttypes>
#include <limits>

namespace reportdef {
namespace {

// Lays out the fields of each report as a run of bits and renders a received report against that
// layout. The rule pass calls AddReportFields for each main item that has a count, and each call
// continues at the bit where the report's last one stopped. The queries only read the entries:
// GetFieldInfo gives the column count by which the caller sizes its buffer, GetHeaderInfo names
// the columns and CookRawData fills in the values. Column 0 is for the raw bytes, so field n of a
// report stands in column n.
constexpr uint32_t kNameChars = 31;
constexpr uint64_t kMaxBitLength = std::numeric_limits<uint32_t>::max();

// Bit lengths are summed in 64 bits and clamped here, so a huge report stays at the maximum
// instead of wrapping to a small length.
uint32_t SaturatedBits(uint64_t bits) { return static_cast<uint32_t>(std::min(bits, kMaxBitLength)); }

char* Cell(char* cells, std::size_t index) { return cells + index * kReportTextCellBytes; }

// Up to 32 bits from `offset` on, least significant bit first; the caller
// has checked that they lie within the data.
uint32_t ReadBits(const uint8_t* data, uint64_t offset, uint32_t count) {
  uint32_t raw = 0;
  for (uint32_t bit = 0; bit < count; ++bit) {
    const uint64_t at = offset + bit;
    // Bit 12, for example, is bit 4 of byte 1: 12 >> 3 is 1 and 12 & 7 is 4.
    raw |= static_cast<uint32_t>((data[at >> 3] >> (at & 7)) & 1u) << bit;
  }
  return raw;
}

int64_t SignExtend(uint32_t raw, uint32_t bits) {
  // With 32 bits the sign is already in place, and 0 bits would make the shift below invalid.
  if (bits == 0 || bits >= 32) return static_cast<int32_t>(raw);
  const uint32_t sign = 1u << (bits - 1);
  // Flipping the sign bit and subtracting it copies it upwards: for 0xFF in 8 bits, 0xFF ^ 0x80 is
  // 0x7F, and less 0x80 that is -1. 0x7F stays 127.
  return static_cast<int64_t>(static_cast<int32_t>((raw ^ sign) - sign));
}

void WriteRawBytes(TextCell& cell, const uint8_t* data, std::size_t from, std::size_t length) {
  for (std::size_t at = from; at < length && cell.Fits(1); ++at) cell.Format("%02X ", data[at]);
}

// The converted part: the array index, or the value in physical units.
void WriteConvertedValue(TextCell& cell, const REPORT_FIELD& field, int64_t value) {
  // An array field is shown as an index from its logical minimum: value 5 with minimum 1 gives 4.
  const int64_t fromMinimum = value - field.logicalMinimum.value;
  if ((field.flags & kFlagVariable) == 0) {
    cell.Format(" C: %" PRId64 " ", fromMinimum);
    return;
  }
  // Equal logical extents would make the span below zero and the division fail.
  if (!field.physicalMinimum.defined || !field.physicalMaximum.defined ||
      field.logicalMaximum.value == field.logicalMinimum.value) {
    return;
  }
  const int64_t physicalSpan = int64_t{field.physicalMaximum.value} - field.physicalMinimum.value;
  const int64_t logicalSpan = int64_t{field.logicalMaximum.value} - field.logicalMinimum.value;
  // Whole units per logical step: a physical span of 1000 over a logical span of 100 gives 10, so
  // 7 steps above the minimum show as 70. A physical span below the logical one truncates to 0 and
  // no converted part is written.
  const int64_t resolution = physicalSpan / logicalSpan;
  if (resolution != 0) cell.Format(" C: %" PRId64 " ", fromMinimum * resolution);
}

void WriteFieldValue(TextCell& cell, const REPORT_FIELD& field, const uint8_t* data, std::size_t length) {
  // The end is computed in 64 bits, as offset plus size can exceed 32. A field that is only partly
  // within the data is not read at all.
  if (field.size == 0 || uint64_t{field.bitOffset} + field.size > uint64_t{length} * 8) {
    cell.Append("---");
    return;
  }
  // Of a field wider than 32 bits only the low 32 are shown.
  const uint32_t bits = std::min<uint32_t>(field.size, 32);
  const uint32_t raw = ReadBits(data, field.bitOffset, bits);
  // The sign of the logical minimum decides how the bits are read: 0xFF in 8 bits is -1 with
  // minimum -127, but 255 with minimum 0.
  const int64_t value = field.logicalMinimum.value < 0 ? SignExtend(raw, bits) : int64_t{raw};
  const bool inRange = value >= field.logicalMinimum.value && value <= field.logicalMaximum.value;
  if (!inRange) cell.Append((field.flags & kFlagNullState) != 0 ? "(NULL State) " : "*OUT OF RANGE* ");
  if (value >= 0 && value <= 9 && field.size <= 4) {
    cell.Format("R: %" PRId64 " ", value);
  } else {
    // The hexadecimal part is the bits as received, without sign extension: -1 in 8 bits shows as
    // "FFh (-1d)".
    cell.Format("R: %Xh (%" PRId64 "d) ", raw, value);
  }
  if (inRange && (field.flags & kFlagConstant) == 0) WriteConvertedValue(cell, field, value);
}

}  // namespace

std::string FieldName(const REPORT_FIELD& field) {
  std::string name = (field.flags & kFlagConstant) != 0 ? std::string("Constant")
                                                         : "Field " + std::to_string(field.number);
  name += " | Bits -- ";
  if (field.size == 0) {
    name += "None";
  } else {
    // Offset 8 and size 8 give "15:8".
    name += std::to_string(uint64_t{field.bitOffset} + field.size - 1) + ":" + std::to_string(field.bitOffset);
  }
  if (name.size() > kNameChars) name.resize(kNameChars);
  return name;
}

void REPORT_MODEL::Clear() {
  for (uint32_t index = 0; index < kReportIndexCount; ++index) {
    REPORT_ENTRY& entry = m_entries[index];
    entry.fields.clear();
    // An index is the report type times 256 plus the report ID, so the low byte is the ID: 258 is
    // feature report 2.
    entry.reportId = index & 0xFFu;
    entry.used = 0;
    entry.fieldCount = 0;
    // The ID byte comes first in the data, so the first field of such a report starts at bit 8.
    entry.bitLength = entry.reportId != 0 ? 8 : 0;
  }
  m_flags = 0;
}

void REPORT_MODEL::Release() {
  // The entries go; the marks of the last parse (its report IDs) stay until the next one.
  const uint8_t flags = m_flags;
  Clear();
  m_flags = flags;
  // Clear empties the vectors but keeps their capacity; swapping with a temporary frees it.
  for (REPORT_ENTRY& entry : m_entries) std::vector<REPORT_FIELD>().swap(entry.fields);
}

void REPORT_MODEL::SetReportIdsDeclared(bool declared) {
  m_flags = declared ? static_cast<uint8_t>(m_flags | kDeclaredFlag) : static_cast<uint8_t>(m_flags & ~kDeclaredFlag);
}

void REPORT_MODEL::AddReportField(REPORT_ENTRY& entry, const FieldSource& source, uint32_t flags) {
  REPORT_FIELD field;
  field.logicalMinimum = source.logicalMinimum;
  field.logicalMaximum = source.logicalMaximum;
  field.physicalMinimum = source.physicalMinimum;
  field.physicalMaximum = source.physicalMaximum;
  field.size = source.reportSizeDefined ? source.reportSize : 0;
  field.flags = flags;
  entry.used = 1;
  field.number = ++entry.fieldCount;
  // The offset must be taken before the length grows by this field.
  field.bitOffset = entry.bitLength;
  entry.bitLength = SaturatedBits(uint64_t{entry.bitLength} + field.size);
  entry.fields.push_back(field);
}

void REPORT_MODEL::AddReportFields(uint32_t index, const FieldSource& source, uint32_t flags, uint32_t count) {
  REPORT_ENTRY& entry = m_entries[index];
  // The difference cannot go below zero, since this clamp also keeps fieldCount within the limit.
  // With 250 fields held and a count of 10, 4 are kept and 6 only lengthen the report.
  const uint32_t kept = std::min(count, kMaxFieldsPerReport - entry.fieldCount);
  for (uint32_t n = 0; n < kept; ++n) AddReportField(entry, source, flags);
  // Values past the field limit are not modelled, but the report still holds
  // their bits (a count of up to 2^32 - 1 must not become as many steps).
  const uint64_t size = source.reportSizeDefined ? source.reportSize : 0;
  const uint64_t droppedBits = uint64_t{count - kept} * size;
  // The product of two 32-bit values fits 64 bits, but it is clamped before the addition so that
  // the sum cannot wrap.
  entry.bitLength = SaturatedBits(uint64_t{entry.bitLength} + std::min(droppedBits, kMaxBitLength));
}

int32_t GetFieldInfo(const REPORT_MODEL& model, FIELD_QUERY& query) {
  if (query.ReportIndex >= kReportIndexCount) {
    query.Used = 0;
    query.ReportLength = 0;
    query.Columns = 0;
    return -1;
  }
  const REPORT_ENTRY& entry = model.Entry(query.ReportIndex);
  query.Used = static_cast<uint8_t>(entry.used);
  // Rounded up to whole bytes, so 12 bits give 2, and capped at 255 for the 8-bit member.
  query.ReportLength = static_cast<uint8_t>(std::min<uint64_t>((uint64_t{entry.bitLength} + 7) / 8, 255));
  query.Columns = entry.fieldCount == 0 ? 0 : static_cast<uint8_t>(entry.fieldCount + 1);
  return 0;
}

int32_t GetHeaderInfo(const REPORT_MODEL& model, FIELD_QUERY& query) {
  if (query.HeaderText == nullptr || query.ReportIndex >= kReportIndexCount) return -1;
  // The caller sized the buffer by the columns (one cell when there are none).
  const std::size_t cells = std::max<std::size_t>(query.Columns, 1);
  for (std::size_t d = 0; d < cells; ++d) Cell(query.HeaderText, d)[0] = '\0';
  TextCell(Cell(query.HeaderText, 0), kReportTextCellBytes).Append("Raw Data");
  const REPORT_ENTRY& entry = model.Entry(query.ReportIndex);
  // Bounded by the caller's columns and by the fields; columns beyond the fields stay empty.
  for (std::size_t d = 1; d < cells && d <= entry.fields.size(); ++d) {
    TextCell(Cell(query.HeaderText, d), kReportTextCellBytes).Append(FieldName(entry.fields[d - 1]));
  }
  return 0;
}

int32_t CookRawData(const REPORT_MODEL& model, const uint8_t* data, uint32_t length, uint8_t showReportId,
                    FIELD_QUERY& query) {
  if (query.RawText == nullptr || query.ReportIndex >= kReportIndexCount) return -1;
  // Null data counts as no data: the raw column stays empty and the fields show "---".
  const std::size_t held = data == nullptr ? 0 : length;
  // Hides the ID byte in the raw column only. The field offsets already count that byte, so the
  // data pointer must not be moved.
  const std::size_t from = (query.ReportIdPresent != 0 && showReportId == 0) ? 1 : 0;
  TextCell rawBytes(Cell(query.RawText, 0), kReportTextCellBytes);
  WriteRawBytes(rawBytes, data, from, held);
  const REPORT_ENTRY& entry = model.Entry(query.ReportIndex);
  // Columns is not consulted here, so RawText needs room for the fields plus the raw column.
  for (std::size_t d = 1; d <= entry.fields.size(); ++d) {
    TextCell cell(Cell(query.RawText, d), kReportTextCellBytes);
    WriteFieldValue(cell, entry.fields[d - 1], data, held);
  }
  return 0;
}

}  // namespace reportdef
