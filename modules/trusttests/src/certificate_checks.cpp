/*
 * Checks the parts of an X.509 certificate against the USB authentication rules: string types,
 * public key format, common name, basic constraints, key usage, extended key usage and validity.
 * The checks take parsed ASN.1 nodes or ready text, log their findings through the helper and keep
 * no state between calls. Those that return bool keep going after many faults, so one call can log
 * several rows. Names are compared down the chain through the previous name that the caller passes
 * in.
 */
#include "trusttests/certificate_checks.h"

#include <array>
#include <regex>
#include <string>

#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"

namespace {

constexpr uint32_t kUtf8String = 12;
constexpr uint32_t kPrintableString = 19;
constexpr uint32_t kIa5String = 22;
constexpr uint32_t kUtcTime = 23;

// ASN.1 tag numbers of the character string types. AllowedStringTag accepts 12, 19 and 22; the
// others are listed so that ValidateStringTypes reports them instead of passing them by as
// something other than text.
constexpr std::array<uint32_t, 12> kCharacterStringTags = {12, 18, 19, 20, 21, 22, 25, 26, 27, 28, 29, 30};

// Named bits count from the top of the byte: digitalSignature is bit 0 and so 0x80, keyCertSign is
// bit 5 and so 0x04, and cRLSign is bit 6 and so 0x02.
constexpr uint8_t kLeafKeyUsage = 0x80;         // digitalSignature
constexpr uint8_t kCaKeyUsage = 0x04;           // keyCertSign
constexpr uint8_t kCaKeyUsageWithCrl = 0x06;    // keyCertSign and cRLSign
// Capitals are left out on purpose of the check: "1A2B" is reported as holding a bad character.
constexpr const char* kHexAlphabet = "0123456789abcdef";

bool AllowedStringTag(uint32_t tag) { return tag == kUtf8String || tag == kPrintableString || tag == kIa5String; }

// The three forms a common name may take: "USB::", "USB:<vid>:" and
// "USB:<vid>:<pid>", lower-case four-digit hex.
const std::string& UsbNamePattern() {
  // Groups are numbered across the alternatives: group 1 is the VID of "USB:1a2b:", while groups 2
  // and 3 are the VID and PID of "USB:1a2b:0001". ValidateCommonName depends on this numbering.
  static const std::string pattern = std::string("^USB::$") + "|" + "^USB:" + "([0-9a-f]{4})" + ":$" + "|" + "^USB:" +
                                     "([0-9a-f]{4})" + ":" + "([0-9a-f]{4})" + "$";
  return pattern;
}

// Any name with two colons: what stands between and after them.
const std::string& SplitPattern() {
  static const std::string pattern = "^([^:]*):([^:]*):(.*)$";
  return pattern;
}

bool HasBadHexCharacter(const std::string& text) {
  return text.find_first_not_of(kHexAlphabet) != std::string::npos;
}

// A BOOLEAN without contents has no first byte: the library's bounded read
// throws std::out_of_range, which the test reports.
bool IsTrueBoolean(const CASN1Type* node) {
  // DER encodes TRUE as 0xFF, so another non-zero byte is not accepted. A null node or one of
  // another type fails the cast and is never read.
  return dynamic_cast<const CASN1Boolean*>(node) != nullptr && node->GetByte(0) == 0xFF;
}

}  // namespace

// The structure is validated first, and a failure there stops the version from being looked at.
bool FollowsX509v3(const CSignedCertificate& certificate) {
  return certificate.Validate() && CSignedCertificate::ValidateTBSVersion(certificate.TBSVersion());
}

bool IsCharacterStringTag(uint32_t tag) {
  for (uint32_t t : kCharacterStringTags)
    if (t == tag) return true;
  return false;
}

// Gives an empty string for a type that is not allowed as well as for empty contents. The contents
// carry no terminator, so the text is built from the pointer and the length.
std::string AsnTextValue(const CASN1Type& node) {
  if (!AllowedStringTag(node.Tag())) return {};
  const auto [bytes, length] = node.Contents();
  if (bytes == nullptr || length == 0) return {};
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Reads the hex digits behind the four characters of "USB:" up to the first other character:
// "USB:1a2b:0001" gives 0x1A2B, and "USB::" or a name of four characters or fewer gives 0. It does
// not check the prefix and accepts capitals, so validation is left to ValidateCommonName.
uint16_t CommonNameVid(const std::string& name) {
  uint32_t vid = 0;
  for (size_t i = 4; i < name.size(); ++i) {
    const char c = name[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    // The mask keeps the last four digits, so a longer run such as "12345" yields 0x2345.
    vid = (vid << 4 | static_cast<uint32_t>(digit)) & 0xFFFFu;
  }
  return static_cast<uint16_t>(vid);
}

// Visits the node and then everything below it. Results are gathered without stopping, so one call
// reports every offending string in the tree.
bool ValidateStringTypes(CAuthXhciHelper& helper, const CASN1Type& node) {
  bool result = true;
  const uint32_t tag = node.Tag();
  if (IsCharacterStringTag(tag)) {
    const uint32_t length = node.ContentsLength();
    const bool allowed = AllowedStringTag(tag);
    const bool fine = allowed && length <= kMaxCertificateStringBytes;
    // For a type that is not allowed the value prints empty, because AsnTextValue declines to read
    // it; tag and length still identify it.
    helper.Line(fine ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "String Type detected. Tag=%u, Length=%u, value=\"%s\"",
                tag, length, AsnTextValue(node).c_str());
    if (allowed && length > kMaxCertificateStringBytes) {
      helper.LogAuthAssert(AUTH_STRING_LENGTH);
      result = false;
    }
    if (!allowed) {
      helper.LogAuthAssert(AUTH_STRING_TYPES);
      result = false;
    }
  }
  for (size_t i = 0; i < node.SubItemCount(); ++i)
    if (!ValidateStringTypes(helper, *node.SubItemValue(i))) result = false;
  return result;
}

// The caller must supply room for at least 64 bytes, which is what gets printed. After a failure,
// key must not be taken for a valid key.
void ValidatePublicKeyFormat(CAuthXhciHelper& helper, const CSignedCertificate& certificate, uint8_t* key) {
  if (!certificate.GetPublicKey(key)) {
    helper.Line(TEST_STATUS_ERROR, "Public key is not in uncompressed format.");
    helper.LogAuthAssert(AUTH_P256_ECDSA);
    return;
  }
  helper.Info("   The public Key is in uncompressed format.");
  helper.Info("The public Key is :%s", HexBytes(key, 64).c_str());
}

// Judges the name in two ways: one that fits the USB pattern is compared with its predecessor, and
// one that does not is split loosely to say what is wrong with it. An empty previous name skips
// the comparison. An invalid previous name fails the result too, but the current name is still
// examined.
bool ValidateCommonName(CAuthXhciHelper& helper, const std::string& name, const std::string& previous, bool leaf) {
  helper.Info("\n  Validating Common Name Attribute.");
  bool result = true;
  try {
    const std::regex usb(UsbNamePattern(), std::regex::ECMAScript);
    // The code below picks groups by number, so a pattern edited to a different number of groups
    // is refused here instead of being misread.
    if (usb.mark_count() != 3) {
      helper.Line(TEST_STATUS_ABORT, "Bad regex string: \"%s\"", UsbNamePattern().c_str());
      return false;
    }
    bool previousMatched = false;
    if (!previous.empty()) {
      previousMatched = std::regex_match(previous, usb);
      if (!previousMatched) {
        helper.Line(TEST_STATUS_ABORT, "Common Name in previous certificate was invalid: \"%s\".", previous.c_str());
        result = false;
      }
    }
    std::smatch parts;
    const bool matched = std::regex_match(name, parts, usb);
    helper.Line(matched ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Common Name: \"%s\".", name.c_str());
    const std::regex split(SplitPattern(), std::regex::ECMAScript);
    if (matched) {
      // Groups that took no part in the match read as empty, so "USB::" leaves both the VID and
      // the PID empty.
      const std::string vid = parts[2].length() != 0 ? parts[2].str() : parts[1].str();
      const std::string pid = parts[3].str();
      if (leaf && (vid.empty() || pid.empty())) {
        helper.Line(TEST_STATUS_ERROR, "Bad Leaf Common Name: VID=\"%s\", PID=\"%s\".", vid.c_str(), pid.c_str());
        helper.LogAuthAssert(AUTH_LEAF_VID_PID);
        result = false;
      }
      std::smatch prior;
      // The split pattern gives a single numbering for all three forms: group 1 is "USB", group 2
      // the VID and group 3 the PID.
      if (previousMatched && std::regex_match(previous, prior, split)) {
        const std::string priorVid = prior[2].str();
        const std::string priorPid = prior[3].str();
        // An empty prior value leaves the current one free, but a set one binds it: after
        // "USB:1a2b:", the name "USB::" is a mismatch because its VID is empty.
        if (!priorVid.empty() && vid != priorVid) {
          helper.Line(TEST_STATUS_ERROR, "VID mismatch with prior Certificate: current VID: \"%s\", prior VID: \"%s\".",
                      vid.c_str(), priorVid.c_str());
          helper.LogAuthAssert(AUTH_SAME_VID);
          result = false;
        }
        if (!priorPid.empty() && pid != priorPid) {
          helper.Line(TEST_STATUS_ERROR, "PID mismatch with prior Certificate: current PID: \"%s\", prior PID: \"%s\".",
                      pid.c_str(), priorPid.c_str());
          helper.LogAuthAssert(AUTH_SAME_PID);
          result = false;
        }
      }
      return result;
    }
    helper.LogAuthAssert(AUTH_COMMON_NAME_PATTERN);
    result = false;
    std::smatch loose;
    // A name without two colons cannot be split and gets the pattern row alone. "USB:12:00FF" gets
    // more detail: the VID has two characters instead of four, and the PID holds capitals.
    if (std::regex_match(name, loose, split)) {
      const std::string vid = loose[2].str();
      const std::string pid = loose[3].str();
      bool padding = false;
      if (vid.size() != 4) {
        helper.Line(TEST_STATUS_ERROR, "VID must be 4 characters long: VID=\"%s\".", vid.c_str());
        padding = true;
      }
      if (pid.size() != 4) {
        helper.Line(TEST_STATUS_ERROR, "PID must be 4 characters long: PID=\"%s\".", pid.c_str());
        padding = true;
      }
      // Logged once even if both parts have the wrong length.
      if (padding) helper.LogAuthAssert(AUTH_VID_PID_PADDED);
      if (!vid.empty() && HasBadHexCharacter(vid)) {
        helper.Line(TEST_STATUS_ERROR, "VID contains bad character: VID=\"%s\".", vid.c_str());
        helper.LogAuthAssert(AUTH_VID_PID_LOWER_CASE);
      }
      if (!pid.empty() && HasBadHexCharacter(pid)) {
        helper.Line(TEST_STATUS_ERROR, "PID contains bad character: PID=\"%s\".", pid.c_str());
        helper.LogAuthAssert(AUTH_VID_PID_LOWER_CASE);
      }
    }
  } catch (const std::regex_error& error) {
    helper.Line(TEST_STATUS_ABORT, "Regular expression exception thrown: %s.", error.what());
  }
  return result;
}

// A leaf must have an empty sequence; another certificate must hold exactly one item, a BOOLEAN
// that is TRUE. A sequence of TRUE and a path length therefore fails for an intermediate
// certificate, though its cA flag is right.
bool ValidateBasicConstraints(CAuthXhciHelper& helper, const CASN1Type& sequence, bool leaf) {
  helper.Info("\n  Validating Basic Constraints Extension for %s certificate.", leaf ? "Leaf" : "Intermediate");
  const size_t count = sequence.SubItemCount();
  // Stays null for an empty sequence, which the casts below turn into "not a BOOLEAN".
  const CASN1Type* first = count != 0 ? sequence.SubItemValue(0) : nullptr;
  const bool ca = IsTrueBoolean(first);
  if (leaf) {
    if (count == 0) return true;
    helper.Line(TEST_STATUS_ERROR, "%u Basic Constraint sub-item%s reported. (0 expected)",
                static_cast<unsigned>(count), count == 1 ? "" : "s");
    helper.LogAuthAssert(AUTH_BASIC_CONSTRAINTS_ONLY_CA);
    if (ca) {
      helper.Line(TEST_STATUS_ERROR, "Leaf Certificate has cA set to TRUE.");
      helper.LogAuthAssert(AUTH_LEAF_NOT_CA);
    }
    return false;
  }
  bool result = true;
  if (!ca) {
    // The wording says "Leaf", though this is the certificate that is no leaf.
    helper.Line(TEST_STATUS_ERROR, "Leaf Certificate has cA set to FALSE.");
    helper.LogAuthAssert(AUTH_CA_IS_CA);
    result = false;
  }
  // An empty sequence passes the count but not the cast, so it falls through to the error. A lone
  // FALSE returns here with the failure already logged.
  if (count <= 1 && dynamic_cast<const CASN1Boolean*>(first) != nullptr) return result;
  helper.Line(TEST_STATUS_ERROR, "%u Basic Constraint sub-items reported. (1 expected)", static_cast<unsigned>(count));
  helper.LogAuthAssert(AUTH_BASIC_CONSTRAINTS_ONLY_CA);
  return false;
}

// Compares the whole usage byte, not single bits, so an extra usage fails: a leaf with 0xC0 is
// rejected although digitalSignature is set.
bool ValidateKeyUsage(CAuthXhciHelper& helper, const CASN1Type& bits, bool leaf) {
  helper.Info("\n  Validating Key Usage Extension.");
  const uint32_t length = bits.ContentsLength();
  // A BIT STRING starts with a byte counting its unused bits, so two bytes mean one byte of
  // usages, found at index 1.
  if (length == 2) {
    const uint8_t usage = bits.GetByte(1);
    if (leaf) {
      if (usage == kLeafKeyUsage) return true;
      helper.LogAuthAssert(AUTH_LEAF_KEY_USAGE);
      return false;
    }
    if (usage == kCaKeyUsage || usage == kCaKeyUsageWithCrl) return true;
    helper.LogAuthAssert(AUTH_CA_KEY_USAGE);
    return false;
  }
  helper.Line(TEST_STATUS_ERROR, "Malformed Key Usage Bitstring.");
  // Skips the unused-bits byte, so the log shows just the bitmap. Shorter contents have no bitmap
  // to show.
  if (length > 2) {
    const auto [bytes, count] = bits.Contents();
    helper.Line(TEST_STATUS_ERROR, "Key Usage Bitmap: %s", HexBytes(bytes + 1, count - 1).c_str());
  }
  // A malformed value logs the leaf row and the CA row alike, whichever kind of certificate it
  // came from.
  helper.LogAuthAssert(AUTH_LEAF_KEY_USAGE);
  helper.LogAuthAssert(AUTH_CA_KEY_USAGE);
  return false;
}

// One matching purpose is enough, at whatever position; items that are not object identifiers are
// skipped. An empty sequence fails.
bool ValidateExtendedKeyUsage(CAuthXhciHelper& helper, const CASN1Type& sequence) {
  helper.Info("\n  Validating Extended Key Usage Extension.");
  for (size_t i = 0; i < sequence.SubItemCount(); ++i) {
    const auto* purpose = dynamic_cast<const CASN1ObjectId*>(sequence.SubItemValue(i));
    if (purpose != nullptr && purpose->MatchOID(CSignedCertificate::OIDUsbAuthExtendedKey())) return true;
  }
  helper.Line(TEST_STATUS_ERROR, "USB-Auth Extended Key Usage not found.");
  helper.LogAuthAssert(AUTH_USB_AUTH_PURPOSE);
  return false;
}

bool ValidateValidity(CAuthXhciHelper& helper, const CASN1Type* validity) {
  helper.Info("\n  Validating Validity Date Range.");
  // The null test comes first and keeps a missing node from ValidateTBSValidity. Past this point
  // the items are taken to be present and are used without a null check.
  if (validity == nullptr || !CSignedCertificate::ValidateTBSValidity(validity)) {
    helper.Line(TEST_STATUS_ERROR, "Malformed Validity Date Range");
    helper.LogAuthAssert(AUTH_VALIDITY_TIMES);
    return false;
  }
  bool result = true;
  for (size_t i = 0; i < validity->SubItemCount(); ++i) {
    const CASN1Type* time = validity->SubItemValue(i);
    // Another time type has a different layout, so its first two characters would not be the two
    // year digits.
    if (time->Tag() != kUtcTime) continue;
    // The library's bounded read throws std::out_of_range for a UTCTime
    // without its two year digits; the test reports it.
    const char tens = static_cast<char>(time->GetByte(0));
    const char ones = static_cast<char>(time->GetByte(1));
    // Compares the digits as characters: "49" and "50" pass, while "51" and "60" fail. Both times
    // are examined, so each may log its own row.
    if (tens > '5' || (tens == '5' && ones > '0')) {
      helper.Line(TEST_STATUS_ERROR, "Invalid year for UTCTime: 20%c%c", tens, ones);
      helper.LogAuthAssert(AUTH_VALIDITY_TIMES);
      result = false;
    }
  }
  return result;
}
