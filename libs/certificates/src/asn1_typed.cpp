// The DER value rules of the typed elements. Constructors are public, so an
// object may sit over bytes of any type: every rule re-checks class, form and
// tag before it looks at the contents.
#include <certificates/asn1_type.h>

#include <regex>
#include <string>

namespace {

// Decides whether an element's contents obey the DER rules of its type, and whether an object
// identifier equals a given list of arcs. Each DoTypeValidate asks the base class about the header
// first and only then passes the contents pointer and length to the helpers in the unnamed
// namespace. Failure is reported as false, without a reason. The helpers keep no state between
// calls except two compiled time patterns, built on first use.
constexpr uint32_t kTagBoolean = 1, kTagInteger = 2, kTagBitString = 3, kTagOctetString = 4, kTagNull = 5,
                   kTagObjectId = 6, kTagEnum = 10, kTagUtf8String = 12, kTagSequence = 16, kTagSet = 17,
                   kTagPrintableString = 19, kTagIa5String = 22, kTagUtcTime = 23, kTagGeneralizedTime = 24;

// DER minimal form of an INTEGER (or ENUMERATED) contents.
bool IsMinimalInteger(const unsigned char* contents, uint32_t length) {
  if (length == 0) return false;
  // A single octet cannot be redundant, and returning here keeps contents[1] inside the buffer
  // below.
  if (length == 1) return true;
  // Contents are two's complement, so a first octet that merely repeats the sign bit of the second
  // is redundant. 00 80 (128) passes but 00 7F fails, because 7F alone is 127. Likewise FF 7F
  // (-129) passes and FF 80 fails, because 80 alone is -128.
  if (contents[0] == 0x00) return (contents[1] & 0x80) != 0;
  if (contents[0] == 0xFF) return (contents[1] & 0x80) == 0;
  return true;
}

// Tracks in `expected` how many continuation bytes the current character still owes. A lead or
// ASCII byte is accepted only at zero, a continuation byte only above zero. E2 82 AC counts 2, 1,
// 0 and passes; E2 82 41 fails at 41 with one byte still owed. Empty contents pass.
bool IsWellFormedUtf8(const unsigned char* contents, uint32_t length) {
  int expected = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const unsigned char byte = contents[i];
    if (byte <= 0x7F) {
      if (expected != 0) return false;
    } else if (byte <= 0xBF) {
      if (expected == 0) return false;
      --expected;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      if (expected != 0) return false;
      expected = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      if (expected != 0) return false;
      expected = 2;
    } else if (byte >= 0xF0 && byte <= 0xF3) {
      if (expected != 0) return false;
      expected = 3;
    } else {
      return false;  // C0, C1 and F4 to FF never start a character here
    }
  }
  // Non-zero means the contents ended inside a character, such as a lone C3.
  return expected == 0;
}

// Characters outside this set, such as '*', '@', '&' and '_', make a PrintableString invalid.
bool IsPrintableCharacter(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case ' ': case '\'': case '(': case ')': case '+': case ',': case '-': case '.': case '/': case ':':
    case '=': case '?':
      return true;
    default:
      return false;
  }
}

// Plain range tests, so the answer does not depend on the locale as isalnum's does.
bool IsAsciiLetterOrDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Yields seven groups: year, month, day, hour, minute, second and the optional fraction. Seconds
// and the final Z are mandatory. A fraction must end in a non-zero digit, so ".5Z" matches while
// ".50Z" and ".Z" do not.
std::string TimePattern(int yearWidth) {
  std::string pattern = "^([0-9]{" + std::to_string(yearWidth) + "})";
  for (int i = 0; i < 5; ++i) pattern += "([0-9]{2})";
  return pattern + "(?:\\.([0-9]*[1-9]))?" + "Z$";
}

// The two time patterns, compiled once for the process.
const std::regex& UtcTimePattern() {
  // Initialisation is thread-safe. If compiling throws, the exception reaches the handler in
  // IsValidTime and the next call tries again.
  static const std::regex pattern(TimePattern(2), std::regex::ECMAScript);
  return pattern;
}

const std::regex& GeneralizedTimePattern() {
  static const std::regex pattern(TimePattern(4), std::regex::ECMAScript);
  return pattern;
}

// The regular-expression engine recurses once per character of the fraction,
// so a hostile fraction of a few ten thousand digits would exhaust the stack.
// A long all-digit fraction matches exactly when its last digit does, so it is
// shortened to that digit before matching.
std::string BoundedTimeText(const unsigned char* contents, uint32_t length, int yearWidth) {
  constexpr uint32_t kLongestMatchedText = 64;
  std::string text(reinterpret_cast<const char*>(contents), length);
  // For a four-digit year this is 15, so the '.' is expected at index 14; for two digits it is 13
  // and index 12.
  const uint32_t head = static_cast<uint32_t>(yearWidth) + 10 + 1;  // digits and the '.'
  // The length test must come first: past it the text has more than 64 characters, so the index is
  // in range.
  if (length <= kLongestMatchedText || text[head - 1] != '.') return text;
  // Stops before the last two characters, the final digit and the Z, which the pattern itself
  // checks. A GeneralizedTime with 100 fraction digits ending in 5 is cut to its first 15
  // characters plus "5Z".
  for (uint32_t i = head; i + 2 < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return text.substr(0, head) + "x";  // cannot match
  }
  return text.substr(0, head) + text.substr(length - 2);
}

// A two-digit year has no century to test, so year 00 counts as a leap year. That agrees with
// X.509, which reads UTCTime as 1950 to 2049, where 2000 is the sole century year. With four
// digits, 1900 is not a leap year and 2000 is.
bool IsLeapYear(unsigned year, bool gregorian) {
  if (!gregorian) return year % 4 == 0;
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool IsValidTime(const unsigned char* contents, uint32_t length, int yearWidth) {
  if (length == 0) return false;
  for (uint32_t i = 0; i < length; ++i) {
    // Signs, spaces, NULs and line breaks stop here and never reach the matcher, so a zone offset
    // such as +0100 is refused.
    if (contents[i] != '.' && !IsAsciiLetterOrDigit(contents[i])) return false;
  }
  const bool generalized = yearWidth == 4;
  try {
    const std::regex& pattern = generalized ? GeneralizedTimePattern() : UtcTimePattern();
    // Groups 1 to 6 are read by number below, so a pattern edited to another group count is
    // refused rather than misread.
    if (pattern.mark_count() != 7) return false;
    const std::string text = BoundedTimeText(contents, length, yearWidth);
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) return false;
    unsigned fields[6];
    for (int i = 0; i < 6; ++i) fields[i] = static_cast<unsigned>(std::stoul(match[i + 1].str()));
    const unsigned year = fields[0], month = fields[1], day = fields[2];
    // Only a four-digit year can be refused as zero; 00 is an ordinary UTCTime year.
    if (generalized && year == 0) return false;
    if (month < 1 || month > 12) return false;
    static const unsigned kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    unsigned monthLength = kDaysInMonth[month - 1];
    // 240229120000Z passes because 24 divides by 4; 230229120000Z fails with a month length of 28.
    if (month == 2 && IsLeapYear(year, generalized)) monthLength = 29;
    if (day < 1 || day > monthLength) return false;
    // Second 60 and hour 24 are refused, so neither a leap second nor the 24:00 form of midnight
    // is accepted.
    return fields[3] <= 23 && fields[4] <= 59 && fields[5] <= 59;
  } catch (const std::exception&) {
    return false;  // any failure of the regular-expression engine: not a valid time
  }
}

// One base-128 subidentifier, most significant group first; returns its length.
size_t EncodeSubidentifier(unsigned __int128 value, unsigned char (&out)[19]) {
  // 19 groups of 7 bits hold 133 bits, enough for any 128-bit value.
  unsigned char groups[19];
  size_t count = 0;
  // The body runs at least once, so zero still yields one octet, 00.
  do {
    groups[count++] = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  // Groups were collected lowest first, so they are reversed, with the top bit set on all but the
  // last. 145 gives groups 11 and 01 and is written 81 11.
  for (size_t i = 0; i < count; ++i) {
    out[i] = groups[count - 1 - i] | (i + 1 < count ? 0x80 : 0x00);
  }
  return count;
}

}  // namespace

// The generated members add nothing to CASN1Type and check nothing, so an object of the wrong type
// is found out only by DoTypeValidate.
#define KX_ASN1_CONSTRUCTORS(Name)                                                                  \
  Name::Name(const unsigned char* bytes, uint32_t rawLength, int32_t depth)                         \
      : CASN1Type(bytes, rawLength, depth) {}                                                      \
  Name::Name(const Name& other) : CASN1Type(other) {}                                              \
  Name::~Name() = default;

KX_ASN1_CONSTRUCTORS(CASN1Null)
KX_ASN1_CONSTRUCTORS(CASN1Boolean)
KX_ASN1_CONSTRUCTORS(CASN1Integer)
KX_ASN1_CONSTRUCTORS(CASN1Bitstring)
KX_ASN1_CONSTRUCTORS(CASN1Octetstring)
KX_ASN1_CONSTRUCTORS(CASN1Sequence)
KX_ASN1_CONSTRUCTORS(CASN1Set)
KX_ASN1_CONSTRUCTORS(CASN1ObjectId)
KX_ASN1_CONSTRUCTORS(CASN1Enum)
KX_ASN1_CONSTRUCTORS(CASN1ContextSpecific)
KX_ASN1_CONSTRUCTORS(CASN1Application)
KX_ASN1_CONSTRUCTORS(CASN1Private)
KX_ASN1_CONSTRUCTORS(CASN1IA5String)
KX_ASN1_CONSTRUCTORS(CASN1PrintableString)
KX_ASN1_CONSTRUCTORS(CASN1UTF8String)
KX_ASN1_CONSTRUCTORS(CASN1UTCTime)
KX_ASN1_CONSTRUCTORS(CASN1GeneralizedTime)

#undef KX_ASN1_CONSTRUCTORS

bool CASN1Null::DoTypeValidate() const { return IsUniversalPrimitiveWithTag(kTagNull) && ContentsLength() == 0; }

// BER takes any non-zero octet as TRUE, but DER allows only FF, so 01 01 01 is refused.
bool CASN1Boolean::DoTypeValidate() const {
  if (!IsUniversalPrimitiveWithTag(kTagBoolean) || ContentsLength() != 1) return false;
  return GetByte(0) == 0x00 || GetByte(0) == 0xFF;
}

bool CASN1Integer::DoTypeValidate() const {
  return IsUniversalPrimitiveWithTag(kTagInteger) && IsMinimalInteger(std::get<0>(Contents()), ContentsLength());
}

// ENUMERATED shares the INTEGER encoding: 0A 01 05 passes and 0A 02 00 05 fails.
bool CASN1Enum::DoTypeValidate() const {
  return IsUniversalPrimitiveWithTag(kTagEnum) && IsMinimalInteger(std::get<0>(Contents()), ContentsLength());
}

bool CASN1Bitstring::DoTypeValidate() const {
  if (!IsUniversalWithTag(kTagBitString) || ContentsLength() == 0) return false;
  // The first octet counts the unused bits of the last one, so 03 02 07 80 passes and 03 02 08 80
  // fails.
  return ContentsLength() == 1 || GetByte(0) <= 7;
}

bool CASN1Octetstring::DoTypeValidate() const { return IsUniversalWithTag(kTagOctetString); }

bool CASN1ObjectId::DoTypeValidate() const {
  if (!IsUniversalPrimitiveWithTag(kTagObjectId) || ContentsLength() == 0) return false;
  const unsigned char* contents = std::get<0>(Contents());
  const uint32_t length = ContentsLength();
  // A set top bit promises another octet, so the last one must have it clear or the final
  // subidentifier is cut off.
  if (contents[length - 1] >= 0x80) return false;
  for (uint32_t i = 0; i < length; ++i) {
    const bool startsSubidentifier = i == 0 || contents[i - 1] < 0x80;
    // A subidentifier that starts with 80 has a leading zero group. 55 80 04 fails, while 81 80 01
    // passes because its 80 lies inside a subidentifier.
    if (startsSubidentifier && contents[i] == 0x80) return false;
  }
  return true;
}

// Compares contents octets only and does not look at the element's tag. For 2.23.145.1.2 the first
// two arcs give 2 * 40 + 23 = 103, so the contents must be 67 81 11 01 02.
bool CASN1ObjectId::MatchOID(const std::vector<uint64_t>& arcs) const {
  if (arcs.size() < 2 || arcs[0] > 2) return false;
  // Without this limit 1.40 would encode as 80, the same as 2.0.
  if (arcs[0] < 2 && arcs[1] > 39) return false;
  const unsigned char* contents = std::get<0>(Contents());
  const uint32_t length = ContentsLength();
  uint32_t position = 0;
  // Compared as it is encoded: the first subidentifier joins the first two arcs.
  for (size_t arc = 1; arc < arcs.size(); ++arc) {
    // Worked out in 128 bits because 80 plus a second arc near the 64-bit limit would wrap.
    const unsigned __int128 value =
        arc == 1 ? static_cast<unsigned __int128>(arcs[0]) * 40 + arcs[1] : arcs[arc];
    unsigned char encoded[19];
    const size_t size = EncodeSubidentifier(value, encoded);
    // Position never passes length, since each step is checked here first, so the subtraction
    // cannot wrap.
    if (size > length - position) return false;
    for (size_t i = 0; i < size; ++i) {
      if (contents[position + i] != encoded[i]) return false;
    }
    position += static_cast<uint32_t>(size);
  }
  // The whole contents must be used up, so 2.5.29 does not match an element holding 2.5.29.19.
  return position == length;
}

bool CASN1Sequence::DoTypeValidate() const { return IsUniversalConstructedWithTag(kTagSequence) && SubItemsValid(); }
bool CASN1Set::DoTypeValidate() const { return IsUniversalConstructedWithTag(kTagSet) && SubItemsValid(); }
// Neither tag nor form is tested, so code expecting a particular field must compare Tag() itself,
// as ValidateTBSVersion does.
bool CASN1ContextSpecific::DoTypeValidate() const { return Class() == ContextSpecific && SubItemsValid(); }
bool CASN1Application::DoTypeValidate() const { return Class() == Application && SubItemsValid(); }
bool CASN1Private::DoTypeValidate() const { return Class() == Private && SubItemsValid(); }

// IA5String is seven-bit, so control characters pass and empty contents are valid.
bool CASN1IA5String::DoTypeValidate() const {
  if (!IsUniversalPrimitiveWithTag(kTagIa5String)) return false;
  const unsigned char* contents = std::get<0>(Contents());
  for (uint32_t i = 0; i < ContentsLength(); ++i) {
    if (contents[i] >= 0x80) return false;
  }
  return true;
}

bool CASN1PrintableString::DoTypeValidate() const {
  if (!IsUniversalPrimitiveWithTag(kTagPrintableString)) return false;
  const unsigned char* contents = std::get<0>(Contents());
  for (uint32_t i = 0; i < ContentsLength(); ++i) {
    if (!IsPrintableCharacter(contents[i])) return false;
  }
  return true;
}

bool CASN1UTF8String::DoTypeValidate() const {
  return IsUniversalPrimitiveWithTag(kTagUtf8String) && IsWellFormedUtf8(std::get<0>(Contents()), ContentsLength());
}

// The width 2 selects both the pattern and the simple leap-year rule; GeneralizedTime passes 4.
bool CASN1UTCTime::DoTypeValidate() const {
  return IsUniversalPrimitiveWithTag(kTagUtcTime) && IsValidTime(std::get<0>(Contents()), ContentsLength(), 2);
}

bool CASN1GeneralizedTime::DoTypeValidate() const {
  return IsUniversalPrimitiveWithTag(kTagGeneralizedTime) &&
         IsValidTime(std::get<0>(Contents()), ContentsLength(), 4);
}
