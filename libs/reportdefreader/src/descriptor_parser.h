// The parse of one report descriptor into item records: decoding, the value
// texts, the rule pass and the message lines.
#pragma once

#include "report_model.h"
#include "rule_checks.h"
#include "usage_tables.h"

#include <reportdefreader/ReportDefReader.h>

#include <cstdint>
#include <vector>

namespace reportdef {

// One decoded item. Data bytes past the end of the descriptor count as 0.
struct HID_ITEM {
  uint8_t tag = 0;       // prefix AND 0xFC
  uint8_t dataSize = 0;  // 0, 1, 2 or 4, as the prefix declares
  uint32_t offset = 0;   // of the prefix byte
  uint32_t value = 0;    // the data bytes, least significant first
};

// The row of a tag in the table of known items.
struct ItemKindRow {
  uint8_t tag;
  const char* name;
  ItemKind kind;
};

// The known row of `tag`, null for an unknown item.
const ItemKindRow* FindItemKind(uint8_t tag);

// The process-wide library state: the one parser, model and set of tables.
class DescriptorParser {
 public:
  DescriptorParser() : m_rules(m_model) {}

  int32_t Parse(const uint8_t* descriptor, uint32_t length, PARSER_RESPONSE_STRUCT* items, uint32_t& capacity,
                uint64_t* cookie);
  void FreeCookie(uint64_t* cookie);

  const REPORT_MODEL& Model() const { return m_model; }
  uint64_t CookieValue() const { return reinterpret_cast<uintptr_t>(&m_model); }
  UsageTables& Tables() { return m_tables; }
  const RuleChecker& Rules() const { return m_rules; }

 private:
  void DecodeItems(const uint8_t* descriptor, uint32_t length, PARSER_RESPONSE_STRUCT* items);
  void FillValues(PARSER_RESPONSE_STRUCT* items);
  uint32_t RunRules(PARSER_RESPONSE_STRUCT* items, uint32_t& warningLines);

  REPORT_MODEL m_model;
  RuleChecker m_rules;
  UsageTables m_tables;
  std::vector<HID_ITEM> m_items;  // the items of the call in progress
};

// The count of items of a descriptor: each prefix byte plus its data bytes,
// the last item possibly cut by the end.
uint64_t CountItems(const uint8_t* descriptor, uint32_t length);

}  // namespace reportdef
