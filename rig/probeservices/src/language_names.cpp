// The names of the USB language IDs: a primary language in bits 0 to 9 and a
// sub-language in bits 10 to 15. A sub-language without a name of its own
// takes its primary language's name.
#include <probeservices/device_helpers.h>

#include <cstdio>

namespace {

// Turns a 16-bit USB language ID into a printable name from one constant table. The lookup splits
// the ID into its primary and sub-language parts, scans the table once, and prefers an exact pair
// over the primary language's own row. An ID whose primary language has no row gets a fixed text
// and a distinct return code. The value -1 marks a primary row because a sub-language taken from
// six bits is 0 to 63 and can never equal it.
constexpr int kDefault = -1;  // the primary language's own name

// One row of the table. The sub-language is a signed int, not a uint16_t, so that it can hold
// kDefault.
struct LanguageName {
  uint16_t primary;
  int sub;
  const char* name;
};

// Each primary language listed here has a kDefault row, and a new one needs it too: without that
// row, its sub-languages with no row of their own would come out as unknown. The order of rows
// does not affect the lookup as long as no pair appears twice. A name longer than 27 characters
// also needs a larger kNameRoom, or it is cut when copied out.
constexpr LanguageName kNames[] = {
    {0x00, kDefault, "NEUTRAL"},
    {0x01, kDefault, "ARABIC"},
    {0x01, 1, "ARABIC_SAUDI_ARABIA"}, {0x01, 2, "ARABIC_IRAQ"}, {0x01, 3, "ARABIC_EGYPT"},
    {0x01, 4, "ARABIC_LIBYA"}, {0x01, 5, "ARABIC_ALGERIA"}, {0x01, 6, "ARABIC_MOROCCO"},
    {0x01, 7, "ARABIC_TUNISIA"}, {0x01, 8, "ARABIC_OMAN"}, {0x01, 9, "ARABIC_YEMEN"},
    {0x01, 10, "ARABIC_SYRIA"}, {0x01, 11, "ARABIC_JORDAN"}, {0x01, 12, "ARABIC_LEBANON"},
    {0x01, 13, "ARABIC_KUWAIT"}, {0x01, 14, "ARABIC_UAE"}, {0x01, 15, "ARABIC_BAHRAIN"},
    {0x01, 16, "ARABIC_QATAR"},
    {0x02, kDefault, "BULGARIAN"},
    {0x03, kDefault, "CATALAN"},
    {0x04, kDefault, "CHINESE"},
    {0x04, 1, "CHINESE_TRADITIONAL"}, {0x04, 2, "CHINESE_SIMPLIFIED"}, {0x04, 3, "CHINESE_HONGKONG"},
    {0x04, 4, "CHINESE_SINGAPORE"}, {0x04, 5, "CHINESE_MACAU"},
    {0x05, kDefault, "CZECH"},
    {0x06, kDefault, "DANISH"},
    {0x07, kDefault, "GERMAN"},
    {0x07, 2, "GERMAN_SWISS"}, {0x07, 3, "GERMAN_AUSTRIAN"}, {0x07, 4, "GERMAN_LUXEMBOURG"},
    {0x07, 5, "GERMAN_LIECHTENSTEIN"},
    {0x08, kDefault, "GREEK"},
    {0x09, kDefault, "ENGLISH"},
    {0x09, 1, "ENGLISH_US"}, {0x09, 2, "ENGLISH_UK"}, {0x09, 3, "ENGLISH_AUS"}, {0x09, 4, "ENGLISH_CAN"},
    {0x09, 5, "ENGLISH_NZ"}, {0x09, 6, "ENGLISH_EIRE"}, {0x09, 7, "ENGLISH_SOUTH_AFRICA"},
    {0x09, 8, "ENGLISH_JAMAICA"}, {0x09, 9, "ENGLISH_CARIBBEAN"}, {0x09, 10, "ENGLISH_BELIZE"},
    {0x09, 11, "ENGLISH_TRINIDAD"}, {0x09, 12, "ENGLISH_ZIMBABWE"}, {0x09, 13, "ENGLISH_PHILIPPINES"},
    {0x0A, kDefault, "SPANISH"},
    {0x0A, 2, "SPANISH_MEXICAN"}, {0x0A, 3, "SPANISH_MODERN"}, {0x0A, 4, "SPANISH_GUATEMALA"},
    {0x0A, 5, "SPANISH_COSTA_RICA"}, {0x0A, 6, "SPANISH_PANAMA"}, {0x0A, 7, "SPANISH_DOMINICAN_REPUBLIC"},
    {0x0A, 8, "SPANISH_VENEZUELA"}, {0x0A, 9, "SPANISH_COLOMBIA"}, {0x0A, 10, "SPANISH_PERU"},
    {0x0A, 11, "SPANISH_ARGENTINA"}, {0x0A, 12, "SPANISH_ECUADOR"}, {0x0A, 13, "SPANISH_CHILE"},
    {0x0A, 14, "SPANISH_URUGUAY"}, {0x0A, 15, "SPANISH_PARAGUAY"}, {0x0A, 16, "SPANISH_BOLIVIA"},
    {0x0A, 17, "SPANISH_EL_SALVADOR"}, {0x0A, 18, "SPANISH_HONDURAS"}, {0x0A, 19, "SPANISH_NICARAGUA"},
    {0x0A, 20, "SPANISH_PUERTO_RICO"},
    {0x0B, kDefault, "FINNISH"},
    {0x0C, kDefault, "FRENCH"},
    {0x0C, 2, "FRENCH_BELGIAN"}, {0x0C, 3, "FRENCH_CANADIAN"}, {0x0C, 4, "FRENCH_SWISS"},
    {0x0C, 5, "FRENCH_LUXEMBOURG"}, {0x0C, 6, "FRENCH_MONACO"},
    {0x0D, kDefault, "HEBREW"},
    {0x0E, kDefault, "HUNGARIAN"},
    {0x0F, kDefault, "ICELANDIC"},
    {0x10, kDefault, "ITALIAN"}, {0x10, 2, "ITALIAN_SWISS"},
    {0x11, kDefault, "JAPANESE"},
    {0x12, kDefault, "KOREAN"},
    {0x13, kDefault, "DUTCH"}, {0x13, 2, "DUTCH_BELGIAN"},
    {0x14, kDefault, "NORWEGIAN"}, {0x14, 1, "NORWEGIAN_BOKMAL"}, {0x14, 2, "NORWEGIAN_NYNORSK"},
    {0x15, kDefault, "POLISH"},
    {0x16, kDefault, "PORTUGUESE"}, {0x16, 1, "PORTUGUESE_BRAZILIAN"},
    {0x18, kDefault, "ROMANIAN"},
    {0x19, kDefault, "RUSSIAN"},
    {0x1A, kDefault, "CROATIAN / SERBIAN"},
    {0x1A, 2, "CROATIAN / SERBIAN_LATIN"}, {0x1A, 3, "CROATIAN / SERBIAN_CYRILLIC"},
    {0x1B, kDefault, "SLOVAK"},
    {0x1C, kDefault, "ALBANIAN"},
    {0x1D, kDefault, "SWEDISH"}, {0x1D, 2, "SWEDISH_FINLAND"},
    {0x1E, kDefault, "THAI"},
    {0x1F, kDefault, "TURKISH"},
    {0x20, kDefault, "URDU"}, {0x20, 1, "URDU_PAKISTAN"}, {0x20, 2, "URDU_INDIA"},
    {0x21, kDefault, "INDONESIAN"},
    {0x22, kDefault, "UKRAINIAN"},
    {0x23, kDefault, "BELARUSIAN"},
    {0x24, kDefault, "SLOVENIAN"},
    {0x25, kDefault, "ESTONIAN"},
    {0x26, kDefault, "LATVIAN"},
    {0x27, kDefault, "LITHUANIAN"},
    {0x29, kDefault, "FARSI"},
    {0x2A, kDefault, "VIETNAMESE"},
    {0x2B, kDefault, "ARMENIAN"},
    {0x2C, kDefault, "AZERI"}, {0x2C, 1, "AZERI_LATIN"}, {0x2C, 2, "AZERI_CYRILLIC"},
    {0x2D, kDefault, "BASQUE"},
    {0x2F, kDefault, "MACEDONIAN"},
    {0x30, kDefault, "SUTU"},
    {0x36, kDefault, "AFRIKAANS"},
    {0x37, kDefault, "GEORGIAN"},
    {0x38, kDefault, "FAEROESE"},
    {0x39, kDefault, "HINDI"},
    {0x3E, kDefault, "MALAY"}, {0x3E, 1, "MALAY_MALAYSIA"}, {0x3E, 2, "MALAY_BRUNEI_DARUSSALAM"},
    {0x3F, kDefault, "KAZAK"},
    {0x41, kDefault, "SWAHILI"},
    {0x43, kDefault, "UZBEK"}, {0x43, 1, "UZBEK_LATIN"}, {0x43, 2, "UZBEK_CYRILLIC"},
    {0x44, kDefault, "TATAR"},
    {0x45, kDefault, "BENGALI"},
    {0x46, kDefault, "PUNJABI"},
    {0x47, kDefault, "GUJARATI"},
    {0x48, kDefault, "ORIYA"},
    {0x49, kDefault, "TAMIL"},
    {0x4A, kDefault, "TELUGU"},
    {0x4B, kDefault, "KANNADA"},
    {0x4C, kDefault, "MALAYALAM"},
    {0x4D, kDefault, "ASSAMESE"},
    {0x4E, kDefault, "MARATHI"},
    {0x4F, kDefault, "SANSKRIT"},
    {0x55, kDefault, "BURMESE"},
    {0x57, kDefault, "KONKANI"},
    {0x58, kDefault, "MANIPURI"},
    {0x59, kDefault, "SINDHI"},
    {0x60, kDefault, "KASHMIRI"}, {0x60, 2, "KASHMIRI_INDIA"},
    {0x61, kDefault, "NEPALI"}, {0x61, 2, "NEPALI_INDIA"},
    {0xFF, kDefault, "RESERVED_FOR_HID_CLASS_USE"},
    {0xFF, 1, "HID_USAGE_DATA_DESCRIPTOR"}, {0xFF, 60, "HID_VENDOR_DEFINED_1"},
    {0xFF, 61, "HID_VENDOR_DEFINED_2"}, {0xFF, 62, "HID_VENDOR_DEFINED_3"}, {0xFF, 63, "HID_VENDOR_DEFINED_4"},
};

// The longest name and its terminator.
constexpr size_t kNameRoom = 28;

}  // namespace

// The output may be null when only the return code is wanted. Otherwise it should have room for
// kNameRoom characters, as the longest name, "CROATIAN / SERBIAN_CYRILLIC", takes 27 and its
// terminator one more.
RETURN_CODE KXDevice_GetLanguageIDDescription(unsigned short languageId, char* output) {
  // For 0x0807 the low ten bits give primary 0x07 and the upper six give sub-language 2, which is
  // "GERMAN_SWISS". For 0x040C they give 0x0C and 1, a pair with no row, so the result is
  // "FRENCH".
  const uint16_t primary = languageId & 0x3FF;
  const int sub = languageId >> 10;
  const char* name = nullptr;
  // The scan does not stop at the first hit, because the primary row may be met before the exact
  // one.
  for (const LanguageName& entry : kNames) {
    if (entry.primary != primary) continue;
    // Fills in only while no name is set, so a primary row placed after an exact match cannot
    // replace it.
    if (entry.sub == kDefault && name == nullptr) name = entry.name;
    // An exact match replaces the primary name found earlier. In 0xF0FF, primary 0xFF first gives
    // "RESERVED_FOR_HID_CLASS_USE", then sub-language 60 turns it into "HID_VENDOR_DEFINED_1".
    if (entry.sub == sub) name = entry.name;
  }
  const bool known = name != nullptr;
  // An unknown ID still writes text, so the caller's buffer is filled in either case. 0x0417 has
  // primary 0x17, which has no row, and ends here.
  if (output != nullptr) std::snprintf(output, kNameRoom, "%s", known ? name : "UNKNOWN LANGUAGE ID");
  // The code for an unknown ID is positive, so a caller that tests only for negative codes will
  // not notice it; compare with 0 to tell the two cases apart.
  return known ? 0 : static_cast<RETURN_CODE>(0x40000000);
}
