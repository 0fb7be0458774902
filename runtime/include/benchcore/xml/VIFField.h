// One field of a vendor info file (VIF), with the place in the file it came
// from, and the vocabulary of those places.
//
// A VIF holds fields at its top, one or more products and one or more
// components (ports); products hold USB4 routers with their PCIe endpoints,
// components hold lists of source and sink PDOs, SOP SVIDs with their modes
// and cable SVIDs with their modes. A field's index path records the list
// items that enclose it, outermost first, three levels at most.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include <corekit/safe_string.h>
#include <platform/export.h>

enum EVifLocation : int32_t {
  eVifLocNone = 0,           // an empty entry, or no constraint in a query
  eVifLocVIF = 1,            // the root VIF
  eVifLocAppVersion = 2,     // VIF_App
  eVifLocProduct = 3,        // Product
  eVifLocRouter = 4,         // USB4RouterList, Usb4Router
  eVifLocRouterPcie = 5,     // PCIeEndpointList, PCIeEndpoint
  eVifLocComponent = 6,      // Component
  eVifLocSrcPdo = 7,         // SrcPdoList, SrcPDO
  eVifLocSnkPdo = 8,         // SnkPdoList, SnkPDO
  eVifLocSopSvid = 9,        // SOPSVIDList, SOPSVID
  eVifLocSopSvidMode = 10,   // SOPSVIDModeList, SOPSVIDMode
  eVifLocCableSvid = 11,     // CableSVIDList, CableSVID
  eVifLocCableSvidMode = 12, // CableSVIDModeList, CableSVIDMode
};

// One position in one kind of list, e.g. (eVifLocSrcPdo, 3): the third
// source PDO of its component.
using VifLocationIndex = std::pair<EVifLocation, uint64_t>;
// The list items that enclose a field, outermost first.
using VifIndexPath = std::array<VifLocationIndex, 3>;

// One row of the location table.
struct VifLocTypeInfo {
  EVifLocation location;
  const char* name;
  const char* path;
};

// The row for `location`; a value outside the enumeration gives the row of
// eVifLocNone. The reference stays valid while the library is loaded.
KX_EXPORT const VifLocTypeInfo& GetVifLocInfo(EVifLocation location);

class KX_EXPORT CVIFField {
 public:
  static constexpr uint64_t INDEX_NOT_SPECIFIED = 0xFFFFFFFFFFFFFFFFull;
  static constexpr uint64_t MAX_INDEX_DEPTH = 3;
  static constexpr VifLocationIndex UNSPECIFIED_INDEX{eVifLocNone, INDEX_NOT_SPECIFIED};

  // Empty texts, no index entries, numeric with no numeric value.
  CVIFField();
  CVIFField(bool numeric, const std::string& name, const std::string& value, const std::string& description,
            const VifIndexPath& indexes);
  CVIFField(bool numeric, const std::string& name, const std::string& value, const std::string& description,
            const VifLocationIndex& first, const VifLocationIndex& second, const VifLocationIndex& third);
  // The description is the value.
  CVIFField(bool numeric, const std::string& name, const std::string& value, const VifIndexPath& indexes);
  CVIFField(bool numeric, const std::string& name, const std::string& value, const VifLocationIndex& first,
            const VifLocationIndex& second, const VifLocationIndex& third);
  CVIFField(const CVIFField& other);
  CVIFField(CVIFField&& other) noexcept;
  CVIFField& operator=(const CVIFField& other);
  // Exchanges the texts and the index path with `other`, and takes its
  // numeric flag and numeric value (which `other` keeps).
  CVIFField& operator=(CVIFField&& other) noexcept;
  ~CVIFField();

  const char* Name() const noexcept { return m_name.c_str(); }
  const char* Value() const noexcept { return m_value.c_str(); }
  const char* Description() const noexcept { return m_description.c_str(); }
  const VifIndexPath& Indexes() const noexcept { return m_indexes; }
  bool IsNumeric() const noexcept { return m_numeric; }

  // The low 32 bits of the numeric value; 0xFFFFFFFF when there is none.
  uint32_t GetNumericValue() const noexcept;
  // The numeric value; KXRunTimeException "Field '%s' is not Numeric." when
  // the field is not numeric.
  uint64_t GetULongNumericValue() const;

  // The index of the first entry at `location`; INDEX_NOT_SPECIFIED for
  // eVifLocNone or when there is none.
  uint64_t Index(EVifLocation location) const noexcept;
  bool HasIndex(EVifLocation location) const noexcept;
  // The number of entries that are not empty.
  uint64_t IndexCount() const noexcept;
  // The 0-based position of the field's component (components count from 1
  // in the path); INDEX_NOT_SPECIFIED - 1 without a component entry.
  uint64_t ComponentIndex() const noexcept;

  // Whether the field satisfies every non-empty query entry (its location,
  // and its index unless INDEX_NOT_SPECIFIED) and its whole name matches the
  // pattern (ECMAScript, case ignored; null or empty matches every name). An
  // invalid pattern throws std::regex_error.
  bool Match(const char* pattern, const VifLocationIndex& first, const VifLocationIndex& second,
             const VifLocationIndex& third) const;
  bool Match(const char* pattern, const VifIndexPath& query) const;
  // The query part of Match alone.
  bool MatchIndexes(const VifIndexPath& query) const noexcept;

  // name=value, the value in double quotation marks when not numeric.
  CSafeString MakeOutputString() const;

 private:
  static uint64_t InitNumericValue(const std::string& text, bool numeric);

  CSafeString m_name;
  CSafeString m_value;
  CSafeString m_description;
  bool m_numeric = true;
  VifIndexPath m_indexes;
  uint64_t m_numericValue = INDEX_NOT_SPECIFIED;
};
