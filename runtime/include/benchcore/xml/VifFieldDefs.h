// The vocabulary of vendor info file fields: for each field its element
// name, a pattern that recognises the name when it is written with the
// positions of its repeated containers (Src_PDO_Voltage2: the second source
// PDO; SVID1_Mode2_Enter_SOP: mode 2 of SOP SVID 1), and the locations those
// positions select.
#pragma once

#include <array>
#include <regex>
#include <vector>

#include <benchcore/xml/VIFField.h>
#include <platform/export.h>

struct VifFieldDef {
  const char16_t* name;  // the element name as a vendor info file writes it
  // Anchored, case-insensitive, ECMAScript; matched against the UTF-8 name.
  std::regex pattern;
  // [0]: the top-level part that holds the field (VIF, product, component);
  // [1]: the list item numbered by the pattern's first group;
  // [2]: the list item numbered by its second group; eVifLocNone where the
  // pattern has fewer groups.
  std::array<EVifLocation, 3> locations;
};

class KX_EXPORT VifFieldDefs {
 public:
  // The 274 rows, built once and never changed.
  static const std::vector<VifFieldDef>& GetVifFieldDefs();
};
