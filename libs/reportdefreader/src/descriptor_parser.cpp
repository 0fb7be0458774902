// The parse of one report descriptor into item records.
#include "descriptor_parser.h"

#include "text_cell.h"

#include <array>
#include <limits>
#include <string>

namespace reportdef {
namespace {

// Turns the bytes of a HID report descriptor into the caller's text records, in three passes over
// one list of items. Parse first counts the items to check that the records suffice; then the
// decode pass cuts the bytes into items and writes offset, data and name, the value pass adds the
// value texts, and the rule pass adds the messages and counts them. The later passes read the list
// the decode left in m_items and must visit it in order, because the meaning of an item depends on
// those before it. This table is keyed by the prefix byte with its two size bits cleared, so one
// row serves every data size.
constexpr ItemKindRow ITEM_KIND_TABLE[] = {
    {0x04, "Usage Page", ItemKind::UsagePage},
    {0x14, "Logical Minimum", ItemKind::LogicalMinimum},
    {0x24, "Logical Maximum", ItemKind::LogicalMaximum},
    {0x34, "Physical Minimum", ItemKind::PhysicalMinimum},
    {0x44, "Physical Maximum", ItemKind::PhysicalMaximum},
    {0x54, "Unit Exponent", ItemKind::UnitExponent},
    {0x64, "Unit", ItemKind::Unit},
    {0x74, "Report Size", ItemKind::ReportSize},
    {0x84, "Report ID", ItemKind::ReportId},
    {0x94, "Report Count", ItemKind::ReportCount},
    {0xA4, "Push", ItemKind::Push},
    {0xB4, "Pop", ItemKind::Pop},
    {0x08, "Usage", ItemKind::Usage},
    {0x18, "Usage Minimum", ItemKind::UsageMinimum},
    {0x28, "Usage Maximum", ItemKind::UsageMaximum},
    {0x38, "Designator Index", ItemKind::DesignatorIndex},
    {0x48, "Designator Minimum", ItemKind::DesignatorMinimum},
    {0x58, "Designator Maximum", ItemKind::DesignatorMaximum},
    {0x78, "String Index", ItemKind::StringIndex},
    {0x88, "String Minimum", ItemKind::StringMinimum},
    {0x98, "String Maximum", ItemKind::StringMaximum},
    {0xA8, "Set Delimiter", ItemKind::SetDelimiter},
    {0x80, "Input", ItemKind::Input},
    {0x90, "Output", ItemKind::Output},
    {0xB0, "Feature", ItemKind::Feature},
    {0xA0, "Collection", ItemKind::Collection},
    {0xC0, "End Collection", ItemKind::EndCollection},
};

constexpr const char* kUnknownItemText = "Unknown or reserved";

// Tag -> row, built once: every tag without a row is an unknown item.
const std::array<const ItemKindRow*, 256>& TagIndex() {
  static const std::array<const ItemKindRow*, 256> index = [] {
    std::array<const ItemKindRow*, 256> built{};
    for (const ItemKindRow& row : ITEM_KIND_TABLE) built[row.tag] = &row;
    return built;
  }();
  return index;
}

// Indexed by the low two bits of the prefix. Code 3 stands for four bytes, not three.
constexpr uint8_t kDataSizes[4] = {0, 1, 2, 4};

constexpr const char* kMainItemBitNames[9] = {"Constant",     "Variable",   "Relative", "Wrap",    "Nonlinear",
                                              "No Preferred", "Null State", "Volatile", "Buffered"};

// The value pass keeps at most this many pushed usage pages.
constexpr std::size_t kMaxPushedPages = 255;

// "<hex>h (<decimal>d) ", the form of every numeric value text.
void AppendHexAndDecimal(TextCell& cell, uint32_t hex, int64_t decimal) {
  cell.AppendHex(hex);
  cell.Append("h (");
  cell.AppendSigned(decimal);
  cell.Append("d) ");
}

// Values up to 9 read the same in hex and decimal, so they are written once; an item without data
// has the value 0 and ends here too. Above that the item's size decides how the sign is read: the
// single byte 81h gives "81h (-127d) " when signed and "81h (129d) " when not.
void FormatItemValue(TextCell& cell, uint32_t value, bool isSigned, uint8_t dataSize) {
  if (value <= 9) {
    cell.AppendUnsigned(value);
    cell.Append(" ");
  } else if (dataSize == 1) {
    // Drops the upper bits a sign extension has set, so the hex shows only the byte the item
    // holds.
    const uint32_t low = value & 0xFFu;
    AppendHexAndDecimal(cell, low, isSigned ? int64_t{static_cast<int8_t>(low)} : int64_t{low});
  } else if (dataSize == 2) {
    const uint32_t low = value & 0xFFFFu;
    AppendHexAndDecimal(cell, low, isSigned ? int64_t{static_cast<int16_t>(low)} : int64_t{low});
  } else {
    AppendHexAndDecimal(cell, value, int64_t{value});
  }
}

// The position of a name in the table is its bit number, and only set bits are listed. Flags 0x102
// have bits 1 and 8 set and give "(Variable, Buffered)"; flags of 0 add nothing, not even
// brackets.
void FormatMainItemFlags(TextCell& cell, uint32_t flags) {
  bool first = true;
  for (uint32_t bit = 0; bit < 9; ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    cell.Append(first ? "(" : ", ");
    cell.Append(kMainItemBitNames[bit]);
    first = false;
  }
  if (!first) cell.Append(")");
}

void FormatCollection(TextCell& cell, uint32_t value) {
  switch (value) {
    case 0:
      cell.Append("Linked");
      break;
    case 1:
      cell.Append("Application");
      break;
    case 2:
      cell.Append("Datalink");
      break;
    default:
      // The second d in "%dd" is printed as the decimal mark, so a value of 7 ends in "(7d)".
      cell.Format("%s (%dd)", "Reserved or Vendor Defined", static_cast<int32_t>(value));
  }
}

void FormatDelimiter(TextCell& cell, uint32_t value) {
  if (value == 0) {
    cell.Append("Close");
  } else if (value == 1) {
    cell.Append("Open");
  } else {
    cell.Format("Unknown (%ud) ", value);
  }
}

// The column texts a decode fills.
void WriteDecodedColumns(PARSER_RESPONSE_STRUCT& record, const HID_ITEM& item, const uint8_t* descriptor,
                         uint32_t length) {
  TextCell byteNumber(record.ByteNumber, sizeof(record.ByteNumber));  // "%4Xh (%4ud)"
  byteNumber.AppendHex(item.offset, 4);
  byteNumber.Append("h (");
  byteNumber.AppendUnsigned(item.offset, 4);
  byteNumber.Append("d)");
  TextCell data(record.DataField, sizeof(record.DataField));
  data.AppendHex(descriptor[item.offset], 2, '0');
  // Shows only bytes that exist, whereas the value counts missing ones as 0: a descriptor ending
  // in 26 FF shows "26 FF" though the prefix declares two data bytes. The sum is made in 64 bits
  // so that it cannot wrap near the 4 GB limit.
  for (uint32_t k = 1; k <= item.dataSize && uint64_t{item.offset} + k < length; ++k) {
    data.Append(" ");
    data.AppendHex(descriptor[item.offset + k], 2, '0');
  }
  const ItemKindRow* row = FindItemKind(item.tag);
  TextCell(record.Mnemonic, sizeof(record.Mnemonic)).Append(row ? row->name : kUnknownItemText);
  TextCell(record.Value, sizeof(record.Value));
  TextCell(record.Errors, sizeof(record.Errors));
}

// The offset must lie inside the descriptor. For the bytes 26 FF 7F, the prefix gives tag 0x24 and
// two data bytes, and the value becomes 0xFF + (0x7F << 8) = 0x7FFF, or 32767.
HID_ITEM DecodeItem(const uint8_t* descriptor, uint32_t length, uint32_t offset) {
  HID_ITEM item;
  const uint8_t prefix = descriptor[offset];
  item.tag = static_cast<uint8_t>(prefix & 0xFCu);
  item.dataSize = kDataSizes[prefix & 0x03u];
  item.offset = offset;
  for (uint32_t k = 0; k < item.dataSize; ++k) {
    const uint64_t at = uint64_t{offset} + 1 + k;
    if (at >= length) break;  // missing bytes count as 0
    item.value |= uint32_t{descriptor[at]} << (8 * k);
  }
  return item;
}

// A message line is written (and then counted) only when it fits whole.
bool AppendLine(TextCell& errors, std::string_view kind, std::string_view text) {
  // The extra 1 is the newline.
  if (!errors.Fits(kind.size() + text.size() + 1)) return false;
  errors.Append(kind);
  errors.Append(text);
  errors.Append("\n");
  return true;
}

// Bit n of a mask selects row n of its catalogue, so neither catalogue can grow past 32 rows.
// Errors come before warnings in the record. The error count is returned for this item alone,
// while warningLines is added to and must be zeroed before the first item.
uint32_t AppendCodeMessages(TextCell& errors, const ItemMasks& masks, uint32_t& warningLines) {
  uint32_t errorLines = 0;
  for (uint32_t bit = 0; bit < kErrorRows; ++bit) {
    if ((masks.errors & (1u << bit)) == 0) continue;
    // A message without room is skipped, but the loop goes on, so a shorter one after it may still
    // be written.
    if (!AppendLine(errors, "Error:   ", kErrorCatalogue[bit])) continue;
    ++errorLines;
  }
  for (uint32_t bit = 0; bit < kWarningRows; ++bit) {
    if ((masks.warnings & (1u << bit)) == 0) continue;
    if (!AppendLine(errors, "Warning: ", kWarningCatalogue[bit])) continue;
    ++warningLines;
  }
  return errorLines;
}

// " -- <hex>h (<decimal>d)" of a page or usage without a name; the decimal
// reads the value as a signed 32-bit number.
void AppendUnknownValue(TextCell& cell, uint32_t value) {
  cell.Append(" -- ");
  cell.AppendHex(value);
  cell.Append("h (");
  cell.AppendSigned(static_cast<int32_t>(value));
  cell.Append("d)");
}

// Carries the usage page in force from item to item, since a usage number has no name without its
// page. Push and Pop save and restore that page alone, as no other global item affects the value
// texts. The state belongs to one descriptor, so each parse needs a new object.
class ValuePass {
 public:
  explicit ValuePass(UsageTables& tables) : m_tables(tables) {}

  void Fill(TextCell& cell, const HID_ITEM& item) {
    const ItemKindRow* row = FindItemKind(item.tag);
    if (row == nullptr) {
      cell.Append(kUnknownItemText);
      return;
    }
    switch (row->kind) {
      case ItemKind::UsagePage:
        FillUsagePage(cell, item.value);
        break;
      case ItemKind::Usage:
      case ItemKind::UsageMinimum:
      case ItemKind::UsageMaximum:
        FillUsage(cell, item.value);
        break;
      case ItemKind::LogicalMinimum:
      case ItemKind::LogicalMaximum:
      case ItemKind::PhysicalMinimum:
      case ItemKind::PhysicalMaximum:
        FormatItemValue(cell, static_cast<uint32_t>(SignExtendItemValue(item.value, item.dataSize)), true,
                        item.dataSize);
        break;
      case ItemKind::Input:
      case ItemKind::Output:
      case ItemKind::Feature:
        FormatMainItemFlags(cell, item.value);
        break;
      case ItemKind::Collection:
        FormatCollection(cell, item.value);
        break;
      case ItemKind::SetDelimiter:
        FormatDelimiter(cell, item.value);
        break;
      case ItemKind::EndCollection:
        break;
      case ItemKind::Push:
        // Past the limit a Push leaves the page where it is.
        if (m_pushedCount < kMaxPushedPages) m_pushed[m_pushedCount++] = m_page;
        FormatItemValue(cell, item.value, false, item.dataSize);
        break;
      case ItemKind::Pop:
        // A Pop with nothing pushed keeps the current page, and the count cannot drop below 0.
        if (m_pushedCount > 0) m_page = m_pushed[--m_pushedCount];
        FormatItemValue(cell, item.value, false, item.dataSize);
        break;
      default:
        FormatItemValue(cell, item.value, false, item.dataSize);
    }
  }

 private:
  void FillUsagePage(TextCell& cell, uint32_t value) {
    // Usage 0 is only a filler here; just the page name and the unknown mark are used.
    const UsageNames names = m_tables.LookupUsageNames(value, 0);
    if (names.unknown) {
      AppendUnknownValue(cell, value);
    } else {
      cell.Append(names.pageName);
    }
    // Set even for an unknown page, so that the usages after it are not looked up under the
    // previous one.
    m_page = value;
  }

  void FillUsage(TextCell& cell, uint32_t value) {
    if (m_page == 0) return;
    // A value above 0xFFFF carries its own page in the upper half: 0x00090001 is usage 1 of page
    // 9. It overrides m_page for this item only. The value decides, not the data size, so a
    // four-byte usage with an empty upper half still takes the current page.
    const bool extended = value > 0xFFFFu;
    const uint32_t page = extended ? value >> 16 : m_page;
    const uint32_t usage = extended ? value & 0xFFFFu : value;
    const UsageNames names = m_tables.LookupUsageNames(page, usage);
    if (names.unknown) {
      cell.Append(names.usageName);
      AppendUnknownValue(cell, value);
    } else if (extended) {
      cell.Append(names.pageName);
      cell.Append(" : ");
      cell.Append(names.usageName);
    } else {
      cell.Append(names.usageName);
    }
  }

  UsageTables& m_tables;
  uint32_t m_page = 0;
  std::array<uint32_t, kMaxPushedPages> m_pushed{};
  std::size_t m_pushedCount = 0;
};

}  // namespace

const ItemKindRow* FindItemKind(uint8_t tag) { return TagIndex()[tag]; }

// Steps exactly as DecodeItems does, so that pass never starts an item outside the descriptor. The
// bytes 05 01 09 02 A1 start items at 0, 2 and 4 and give 3, although the last lacks its data
// byte. The 64-bit offset cannot wrap back below length.
uint64_t CountItems(const uint8_t* descriptor, uint32_t length) {
  uint64_t count = 0;
  for (uint64_t offset = 0; offset < length; offset += 1u + kDataSizes[descriptor[offset] & 0x03u]) ++count;
  return count;
}

// With too few records the call changes only capacity, so a caller can pass 0 to learn the size
// and then call again. An empty descriptor is valid: it needs one record and returns 0.
int32_t DescriptorParser::Parse(const uint8_t* descriptor, uint32_t length, PARSER_RESPONSE_STRUCT* items,
                                uint32_t& capacity, uint64_t* cookie) {
  if (descriptor == nullptr && length != 0) return kParseInternalError;
  const uint64_t count = CountItems(descriptor, length);
  if (count + 1 > std::numeric_limits<uint32_t>::max()) return kParseInternalError;
  // If this runs out of memory, the exception leaves before capacity or any record has been
  // touched.
  m_items.resize(count);
  const uint32_t needed = static_cast<uint32_t>(count + 1);
  // Kept because capacity is both input and output and is overwritten next.
  const uint32_t offered = capacity;
  capacity = needed;
  if (offered < needed) {
    m_items.clear();
    return kParseBufferTooSmall;
  }
  // Tested after the capacity, so asking for the size with null items gives the number needed, not
  // an internal error.
  if (items == nullptr) {
    m_items.clear();
    return kParseInternalError;
  }
  // The record after the last item marks the end of the list by its empty offset column; its other
  // columns are not written.
  items[count].ByteNumber[0] = '\0';
  DecodeItems(descriptor, length, items);
  FillValues(items);
  // The checker outlives the call, so what it remembers of the previous descriptor has to go
  // before the rules run.
  m_rules.ResetParserState();
  uint32_t warningLines = 0;
  const uint32_t errorLines = RunRules(items, warningLines);
  m_items.clear();
  if (cookie != nullptr) *cookie = CookieValue();
  m_tables.FreeUsagePageTables();
  // Each count keeps to its byte: 255 stands for 255 or more, and a count
  // never spills into the other one.
  const uint32_t errors = errorLines < 255 ? errorLines : 255;
  const uint32_t warnings = warningLines < 255 ? warningLines : 255;
  // With 2 errors and 3 warnings this is 3 x 256 + 2 = 770. The largest result is 65535, so it
  // cannot be mistaken for the negative failure codes.
  return static_cast<int32_t>((warnings << 8) | errors);
}

// Relies on Parse having sized m_items with CountItems for the same bytes.
void DescriptorParser::DecodeItems(const uint8_t* descriptor, uint32_t length, PARSER_RESPONSE_STRUCT* items) {
  uint32_t offset = 0;
  for (std::size_t k = 0; k < m_items.size(); ++k) {
    m_items[k] = DecodeItem(descriptor, length, offset);
    WriteDecodedColumns(items[k], m_items[k], descriptor, length);
    offset += 1u + m_items[k].dataSize;
  }
}

void DescriptorParser::FillValues(PARSER_RESPONSE_STRUCT* items) {
  ValuePass pass(m_tables);
  for (std::size_t k = 0; k < m_items.size(); ++k) {
    TextCell cell(items[k].Value, sizeof(items[k].Value));
    pass.Fill(cell, m_items[k]);
  }
}

uint32_t DescriptorParser::RunRules(PARSER_RESPONSE_STRUCT* items, uint32_t& warningLines) {
  uint32_t errorLines = 0;
  for (std::size_t k = 0; k < m_items.size(); ++k) {
    const HID_ITEM& item = m_items[k];
    const ItemKindRow* row = FindItemKind(item.tag);
    ItemMasks masks;
    // Unknown items are passed on too, so the checker sees the whole sequence without gaps.
    m_rules.Check(row ? row->kind : ItemKind::Unknown, item.value, item.dataSize, masks);
    // Faults that show only at the end, if found, are reported in the last item's record. A
    // descriptor without items skips this check.
    if (k + 1 == m_items.size()) m_rules.CheckEndOfDescriptor(masks);
    TextCell errors(items[k].Errors, sizeof(items[k].Errors));
    errorLines += AppendCodeMessages(errors, masks, warningLines);
  }
  return errorLines;
}

void DescriptorParser::FreeCookie(uint64_t* cookie) {
  // The cookie is the address of the one model, so it is the same after each parse, and an older
  // cookie also releases the newest model.
  if (cookie == nullptr || *cookie != CookieValue()) return;
  m_model.Release();
  *cookie = 0;
  m_tables.FreeUsagePageTables();
}

}  // namespace reportdef
