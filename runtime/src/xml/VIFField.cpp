/*
 * Holds one VIF field as name, value and description text, with a path of up to three location
 * indexes saying where in the document it sits. The value is parsed once at construction, and the
 * numeric getters read that cached result. Lookups filter by location first and by name pattern
 * second, both through the same index helpers. INDEX_NOT_SPECIFIED serves as the shared marker for
 * a missing index, a non-numeric field and text that does not parse.
 */
#include <benchcore/xml/VIFField.h>

#include <charconv>
#include <utility>

#include <corekit/conversions.h>
#include <corekit/exceptions.h>
#include <corekit/formatting.h>

#include "VifPattern.h"

namespace {

// Rows are fetched by enum value used as a subscript, so their order must follow EVifLocation,
// with eVifLocCableSvidMode last. A new location needs its row here and, if added at the end, a
// new upper bound in GetVifLocInfo.
const VifLocTypeInfo kLocationTable[] = {
    {eVifLocNone, "<unset>", "<Nothing there: any associated value should be ignored>"},
    {eVifLocVIF, "VIF", "/VIF "},
    {eVifLocAppVersion, "AppVersion", "/VIF/VIF_App "},
    {eVifLocProduct, "Product", "/VIF/Product "},
    {eVifLocRouter, "Router", "/VIF/Product/USB4RouterList/Usb4Router "},
    {eVifLocRouterPcie, "RouterPcie", "/VIF/Product/USB4RouterList/Usb4Router/PCIeEndpointList/PCIeEndpoint "},
    {eVifLocComponent, "Component", "/VIF/Component "},
    {eVifLocSrcPdo, "SrcPdo", "/VIF/Component/SrcPdoList/SrcPDO "},
    {eVifLocSnkPdo, "SnkPdo", "/VIF/Component/SnkPdoList/SnkPDO "},
    {eVifLocSopSvid, "SopSvid", "/VIF/Component/SOPSVIDList/SOPSVID "},
    {eVifLocSopSvidMode, "SopSvidMode", "/VIF/Component/SOPSVIDList/SOPSVID/SOPSVIDModeList/SOPSVIDMode "},
    {eVifLocCableSvid, "CableSvid", "/VIF/Component/CableSVIDList/CableSVID "},
    {eVifLocCableSvidMode, "CableSvidMode",
     "/VIF/Component/CableSVIDList/CableSVID/CableSVIDModeList/CableSVIDMode "},
};

constexpr VifIndexPath kEmptyPath{CVIFField::UNSPECIFIED_INDEX, CVIFField::UNSPECIFIED_INDEX,
                                  CVIFField::UNSPECIFIED_INDEX};

}  // namespace

const VifLocTypeInfo& GetVifLocInfo(EVifLocation location) {
  const auto value = static_cast<int32_t>(location);
  // Values outside the table fall back to the "<unset>" row, so the returned reference is valid
  // for any input.
  if (value < 0 || value > static_cast<int32_t>(eVifLocCableSvidMode)) return kLocationTable[0];
  return kLocationTable[value];
}

CVIFField::CVIFField() : m_indexes(kEmptyPath) {}

CVIFField::CVIFField(bool numeric, const std::string& name, const std::string& value, const std::string& description,
                     const VifIndexPath& indexes)
    : m_name(basic_sv_wrapper<char>(name)),
      m_value(basic_sv_wrapper<char>(value)),
      m_description(basic_sv_wrapper<char>(description)),
      m_numeric(numeric),
      m_indexes(indexes),
      m_numericValue(InitNumericValue(value, numeric)) {}

CVIFField::CVIFField(bool numeric, const std::string& name, const std::string& value, const std::string& description,
                     const VifLocationIndex& first, const VifLocationIndex& second, const VifLocationIndex& third)
    : CVIFField(numeric, name, value, description, VifIndexPath{first, second, third}) {}

// Without a separate description, the value text doubles as the description.
CVIFField::CVIFField(bool numeric, const std::string& name, const std::string& value, const VifIndexPath& indexes)
    : CVIFField(numeric, name, value, value, indexes) {}

CVIFField::CVIFField(bool numeric, const std::string& name, const std::string& value, const VifLocationIndex& first,
                     const VifLocationIndex& second, const VifLocationIndex& third)
    : CVIFField(numeric, name, value, value, VifIndexPath{first, second, third}) {}

CVIFField::CVIFField(const CVIFField& other) = default;

CVIFField::CVIFField(CVIFField&& other) noexcept
    : m_name(std::move(other.m_name)),
      m_value(std::move(other.m_value)),
      m_description(std::move(other.m_description)),
      m_numeric(other.m_numeric),
      m_indexes(other.m_indexes),
      m_numericValue(other.m_numericValue) {}

CVIFField& CVIFField::operator=(const CVIFField& other) = default;

// Swapping leaves this object's former strings and indexes in the source, which releases them
// later.
CVIFField& CVIFField::operator=(CVIFField&& other) noexcept {
  if (this != &other) {
    std::swap(m_name, other.m_name);
    std::swap(m_value, other.m_value);
    std::swap(m_description, other.m_description);
    std::swap(m_indexes, other.m_indexes);
    m_numeric = other.m_numeric;
    m_numericValue = other.m_numericValue;
  }
  return *this;
}

CVIFField::~CVIFField() = default;

// Turns the text into a number regardless of case: "yes" gives 1, "0x1F" gives 31 and "010" gives
// 10, since a leading zero does not mean octal. Parsing stops at the first character that is not a
// digit, so "12 mA" gives 12.
uint64_t CVIFField::InitNumericValue(const std::string& text, bool numeric) {
  if (!numeric) return INDEX_NOT_SPECIFIED;
  std::string upper = text;
  ToUpper(upper);
  if (upper == "NO" || upper == "FALSE") return 0;
  if (upper == "YES" || upper == "TRUE") return 1;
  int base = 10;
  const char* digits = upper.data();
  if (upper.size() >= 2 && upper[0] == '0' && upper[1] == 'X') {
    base = 16;
    // std::from_chars does not accept a hex prefix itself, so it is skipped here.
    digits += 2;
  }
  uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits, upper.data() + upper.size(), number, base);
  // Empty text, a bare "0x", a minus sign or a number beyond 64 bits all end up here.
  if (error != std::errc() || end == digits) return INDEX_NOT_SPECIFIED;
  return number;
}

// The marker maps to all ones in 32 bits; other values keep only their low 32 bits, so 0x100000002
// returns 2.
uint32_t CVIFField::GetNumericValue() const noexcept {
  if (m_numericValue == INDEX_NOT_SPECIFIED) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(m_numericValue);
}

uint64_t CVIFField::GetULongNumericValue() const {
  // Only the numeric flag is checked: a numeric field whose text did not parse still returns
  // INDEX_NOT_SPECIFIED without throwing.
  if (!m_numeric) ThrowFormattedException<KXRunTimeException>("Field '%s' is not Numeric.", Name());
  return m_numericValue;
}

uint64_t CVIFField::Index(EVifLocation location) const noexcept {
  // Unused path slots also carry eVifLocNone, so a search for it could hit one of them.
  if (location == eVifLocNone) return INDEX_NOT_SPECIFIED;
  for (const VifLocationIndex& entry : m_indexes) {
    if (entry.first == location) return entry.second;
  }
  return INDEX_NOT_SPECIFIED;
}

bool CVIFField::HasIndex(EVifLocation location) const noexcept {
  for (const VifLocationIndex& entry : m_indexes) {
    if (entry.first == location) return true;
  }
  return false;
}

uint64_t CVIFField::IndexCount() const noexcept {
  uint64_t count = 0;
  for (const VifLocationIndex& entry : m_indexes) {
    if (entry.first != eVifLocNone) ++count;
  }
  return count;
}

uint64_t CVIFField::ComponentIndex() const noexcept { return Index(eVifLocComponent) - 1; }

// Each used query slot must be present in this field's path, in any position. A slot with
// INDEX_NOT_SPECIFIED accepts any index at that location, and an all-unset query matches every
// field. Locations that only the field has are ignored, so a query for component 2 also matches a
// source PDO inside component 2.
bool CVIFField::MatchIndexes(const VifIndexPath& query) const noexcept {
  for (const VifLocationIndex& wanted : query) {
    if (wanted.first == eVifLocNone) continue;
    if (!HasIndex(wanted.first)) return false;
    if (wanted.second != INDEX_NOT_SPECIFIED && Index(wanted.first) != wanted.second) return false;
  }
  return true;
}

bool CVIFField::Match(const char* pattern, const VifIndexPath& query) const {
  // The index test comes first, so the pattern is compiled only for fields at the right place.
  if (!MatchIndexes(query)) return false;
  if (pattern == nullptr || pattern[0] == '\0') return true;
  return kx::xml::MatchesWholeName(kx::xml::CompileFieldPattern(pattern), Name());
}

bool CVIFField::Match(const char* pattern, const VifLocationIndex& first, const VifLocationIndex& second,
                      const VifLocationIndex& third) const {
  return Match(pattern, VifIndexPath{first, second, third});
}

// Quotes mark text fields: a numeric field gives NAME=5, a text field NAME="abc". The value is
// written as stored, with no escaping.
CSafeString CVIFField::MakeOutputString() const {
  CSafeString text = m_name;
  text.append("=");
  if (!m_numeric) text.append("\"");
  text += m_value;
  if (!m_numeric) text.append("\"");
  return text;
}
