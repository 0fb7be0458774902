// The certificate model: construction, parse into element references,
// assignment, file import, extension and name lookups, signature and key.
#include <certificates/signed_certificate.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ios>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

// Turns the DER bytes of an X.509 certificate into typed references to its parts and answers
// lookups from them. A constructor stores or borrows the bytes, builds the element tree over them
// and then runs Parse, which fills m_parts or makes construction fail. The pointers in m_parts
// lead into that tree and the tree reads those bytes, so the three must be replaced together.
// Extension, name, signature and key readers work from the parsed elements and hand out pointers
// that live no longer than the certificate's tree. The Validate functions check the shape of
// single elements; Parse uses some of them, and ValidateTBSCertificate makes a deeper check.
const char* const kConstructorParseFailed = "CSignedCertificate: Constructor failed - Parse failed.";
const char* const kAssignmentParseFailed = "CSignedCertificate: assignment operator failed - Parse failed.";

// Larger than any certificate; keeps a mistaken file (a device node, a disk
// image) from being read whole into memory.
constexpr size_t kLargestImportedFile = 16u << 20;

// Arcs under 2.5.4 name attributes inside issuer and subject; those under 2.5.29 name extensions.
// They are kept as arc lists because MatchOID does the encoding.
const std::vector<uint64_t> kOidCommonName{2, 5, 4, 3};
const std::vector<uint64_t> kOidOrganizationName{2, 5, 4, 10};
const std::vector<uint64_t> kOidSerialNumber{2, 5, 4, 5};
const std::vector<uint64_t> kOidBasicConstraints{2, 5, 29, 19};
const std::vector<uint64_t> kOidKeyUsage{2, 5, 29, 15};
const std::vector<uint64_t> kOidExtendedKeyUsage{2, 5, 29, 37};
const std::vector<uint64_t> kOidUsbAuthExtendedKey{2, 23, 145, 1, 1};
const std::vector<uint64_t> kOidOrvaneAcd{2, 23, 145, 1, 2};

// Closes a descriptor on every way out.
struct OpenFile {
  // -1 means nothing to close. Each descriptor needs exactly one OpenFile, since a copy would
  // close it a second time.
  int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The errno value travels in the exception's code(), so a caller can compare it with std::errc
// values instead of reading the text.
[[noreturn]] void ThrowFileError(const std::string& what, int error) {
  throw std::ios_base::failure(what, std::error_code(error, std::generic_category()));
}

// The whole of a regular file. The file is opened without blocking and
// anything but a regular file (a named pipe, a device, a folder) is refused
// before a byte is read: an operator's file that is a pipe with no writer
// would otherwise hold the caller in open() or read() for ever.
std::string ReadWholeRegularFile(const char* fileName) {
  struct stat named {};
  // Checked by name first so that a device or pipe is not even opened. A failing stat is passed
  // over here, because open() below then reports the error.
  if (::stat(fileName, &named) == 0 && !S_ISREG(named.st_mode)) {
    throw std::ios_base::failure(std::string(fileName) + " is not a regular file",
                                 std::make_error_code(S_ISDIR(named.st_mode) ? std::errc::is_a_directory
                                                                             : std::errc::invalid_argument));
  }
  OpenFile file{-1};
  do {
    // O_NONBLOCK makes opening a pipe without a writer return at once, O_CLOEXEC keeps the
    // descriptor from programs started meanwhile, and a call interrupted by a signal is repeated.
    file.fd = ::open(fileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (file.fd < 0 && errno == EINTR);
  // The fallback keeps the exception from carrying code 0, which would read as success.
  if (file.fd < 0) ThrowFileError(fileName, errno != 0 ? errno : ENOENT);
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) ThrowFileError(fileName, errno);
  // The name may have come to mean another file since stat(), so the descriptor actually opened is
  // tested again.
  if (!S_ISREG(opened.st_mode)) {
    throw std::ios_base::failure(std::string(fileName) + " is not a regular file",
                                 std::make_error_code(std::errc::invalid_argument));
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    // A read may return fewer bytes than asked for, so only a result of 0 ends the file.
    const ssize_t got = ::read(file.fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowFileError(fileName, errno);
    if (got == 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(got));
    // Tested after each chunk, so at most one chunk beyond the limit is ever held. A file of
    // exactly 16 MiB is still accepted.
    if (bytes.size() > kLargestImportedFile) {
      throw std::ios_base::failure(std::string(fileName) + " is larger than 16 MiB, too large for a certificate",
                                   std::make_error_code(std::errc::file_too_large));
    }
  }
}

// Gives null both for a null element and for one of another class, so a single null test covers
// presence and type. It goes by the C++ class of the object in the tree, not by the tag bytes.
template <typename T>
const T* As(const CASN1Type* element) {
  return dynamic_cast<const T*>(element);
}

// One DER element inside a byte range: the expected identifier, a length in
// its shortest form (short below 128, else long with no leading zero octet
// and at least 128), and contents that fit. Advances position past it. A
// non-minimal length is BER, not DER: a strict verifier refuses it, so the
// signature check must too.
bool ReadElement(const unsigned char*& position, const unsigned char* end, unsigned char identifier,
                 const unsigned char*& contents, size_t& length) {
  // At least two bytes must remain before the identifier and first length octet are read. Once
  // past this line a failure can leave position moved, so callers must give up on false.
  if (end - position < 2 || position[0] != identifier) return false;
  const unsigned char first = position[1];
  position += 2;
  if (first < 0x80) {
    length = first;
  } else {
    const size_t count = first & 0x7Fu;
    // A count of 0 is the indefinite form, which DER forbids. Two length octets reach 65535, the
    // largest element read here.
    if (count == 0 || count > 2 || static_cast<size_t>(end - position) < count) return false;
    if (position[0] == 0x00) return false;  // a leading zero length octet
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | *position++;
    // 81 85 gives 133 and passes; 81 45 gives 69 and is refused. With two octets and no leading
    // zero the length is at least 256, so this matters only for one.
    if (length < 0x80) return false;  // fits the short form
  }
  // Compares against the bytes left instead of adding first, so no pointer beyond the end is ever
  // formed.
  if (static_cast<size_t>(end - position) < length) return false;
  contents = position;
  position += length;
  return true;
}

// A non-negative DER INTEGER of at most 32 significant bytes, left-padded to
// 32. DER allows one leading zero octet, and only where the next octet has
// its top bit set (it keeps the value positive); any other is redundant.
bool ReadScalar(const unsigned char*& position, const unsigned char* end, unsigned char* out) {
  const unsigned char* value = nullptr;
  size_t length = 0;
  if (!ReadElement(position, end, 0x02, value, length) || length == 0) return false;
  if (value[0] & 0x80) return false;  // negative
  // A lone 00 is the number zero and stays. 00 followed by 80 loses its sign octet, and 00
  // followed by 7F is refused.
  if (length > 1 && value[0] == 0x00) {
    if ((value[1] & 0x80) == 0) return false;  // a redundant leading zero
    ++value;
    --length;
  }
  // Tested after the sign octet is dropped, so 33 octets fit only when the first is 00. It must
  // precede the memset, where 32 - length would otherwise wrap. A one-octet 05 becomes 31 zero
  // bytes and 05.
  if (length > 32) return false;
  std::memset(out, 0, 32 - length);
  std::memcpy(out + 32 - length, value, length);
  return true;
}

// r and s as DER writes them: the unused-bits count 0, then SEQUENCE { r, s }
// with shortest lengths and non-negative integers of at most 32 significant
// bytes each, left-padded to 32.
bool ReadSignatureAsDer(const CASN1Bitstring* signature, unsigned char* out) {
  if (signature == nullptr || !signature->IsPrimitive()) return false;
  const unsigned char* bits = std::get<0>(signature->Contents());
  const uint32_t length = signature->ContentsLength();
  // The first octet counts unused bits, and a signature made of whole octets has none.
  if (length < 1 || bits[0] != 0x00) return false;
  const unsigned char* position = bits + 1;
  const unsigned char* end = bits + length;
  const unsigned char* sequence = nullptr;
  size_t sequenceLength = 0;
  // The sequence must fill the rest of the bit string, so trailing bytes are refused.
  if (!ReadElement(position, end, 0x30, sequence, sequenceLength) || position != end) return false;
  const unsigned char* inner = sequence;
  const unsigned char* innerEnd = sequence + sequenceLength;
  // r goes to the first half of out and s to the second, with nothing allowed after s. If s fails,
  // r has already been written, so on false the caller must overwrite all 64 bytes, as
  // GetSignaturePoint does.
  return ReadScalar(inner, innerEnd, out) && ReadScalar(inner, innerEnd, out + 32) && inner == innerEnd;
}

}  // namespace

namespace certificates_detail {

// Without copyBytes only the caller's pointer is kept, and that buffer must outlive the
// certificate. With it, a null pointer leaves ownedBytes empty, whereas a length of zero still
// allocates, so empty input stays distinct from missing input.
CertificateBytes::CertificateBytes(const unsigned char* bytes, uint32_t length, bool copyBytes)
    : callerBytes(bytes), copy(copyBytes) {
  if (copy && bytes != nullptr) {
    ownedBytes.reset(new unsigned char[length]);
    if (length != 0) std::memcpy(ownedBytes.get(), bytes, length);
  }
}

}  // namespace certificates_detail

const uint64_t CSignedCertificate::TBS_INDEX = 0;
const uint64_t CSignedCertificate::ALGORITHM_ID_INDEX = 1;
const uint64_t CSignedCertificate::SIGNATURE_INDEX = 2;
// These positions count the explicit version as element 0. A certificate that omits it has its
// serial number there and fails the type test in TopLevelTBSParse.
const uint64_t CSignedCertificate::TBS_VERSION_INDEX = 0;
const uint64_t CSignedCertificate::TBS_SERIAL_NUM_INDEX = 1;
const uint64_t CSignedCertificate::TBS_ALGORITHM_ID_INDEX = 2;
const uint64_t CSignedCertificate::TBS_ISSUER_INDEX = 3;
const uint64_t CSignedCertificate::TBS_VALIDITY_INDEX = 4;
const uint64_t CSignedCertificate::TBS_SUBJECT_INDEX = 5;
const uint64_t CSignedCertificate::TBS_SUBJECT_PK_INFO_INDEX = 6;

// These accessors return references to the constants above, ready to pass to the extension and
// name lookups.
const std::vector<uint64_t>& CSignedCertificate::OIDCommonName() { return kOidCommonName; }
const std::vector<uint64_t>& CSignedCertificate::OIDOrganizationName() { return kOidOrganizationName; }
const std::vector<uint64_t>& CSignedCertificate::OIDSerialNumber() { return kOidSerialNumber; }
const std::vector<uint64_t>& CSignedCertificate::OIDBasicConstraints() { return kOidBasicConstraints; }
const std::vector<uint64_t>& CSignedCertificate::OIDKeyUsage() { return kOidKeyUsage; }
const std::vector<uint64_t>& CSignedCertificate::OIDExtendedKeyUsage() { return kOidExtendedKeyUsage; }
const std::vector<uint64_t>& CSignedCertificate::OIDUsbAuthExtendedKey() { return kOidUsbAuthExtendedKey; }
const std::vector<uint64_t>& CSignedCertificate::OIDOrvaneACD() { return kOidOrvaneAcd; }

// ---- construction and assignment -------------------------------------------

CSignedCertificate::CSignedCertificate(const unsigned char* bytes, uint32_t length, bool copyBytes)
    : CertificateBytes(bytes, length, copyBytes), CASN1Object(Data(), length) {
  ParseOrThrow(kConstructorParseFailed);
}

// Differs from the public constructor only in its failure text; operator= uses it to build the
// replacement.
CSignedCertificate::CSignedCertificate(const unsigned char* bytes, uint32_t length, bool copyBytes, AssignmentTag)
    : CertificateBytes(bytes, length, copyBytes), CASN1Object(Data(), length) {
  ParseOrThrow(kAssignmentParseFailed);
}

// Keeps the other's copy mode: an owning certificate gets its own bytes, a borrowing one shares
// the same buffer. It parses again because the other's m_parts point into the other's tree.
CSignedCertificate::CSignedCertificate(const CSignedCertificate& other)
    : CertificateBytes(other.RawData(), other.RawDataLength(), other.copy),
      CASN1Object(Data(), other.RawDataLength()) {
  ParseOrThrow(kConstructorParseFailed);
}

// The copy mode of the target decides, not that of the source. If the target borrows, it ends up
// reading the source's bytes, which must then outlive it.
CSignedCertificate& CSignedCertificate::operator=(const CASN1Object& source) {
  if (static_cast<const CASN1Object*>(this) == &source) return *this;
  // Everything is built aside and exchanged only once it parsed, so a failed
  // assignment leaves this certificate whole; the old tree and bytes go with `fresh`.
  CSignedCertificate fresh(source.RawData(), source.RawDataLength(), copy, AssignmentTag{});
  // Tree, bytes and parts are exchanged as one set. Leaving one out would leave this certificate
  // pointing into memory freed with `fresh`. The copy flag needs no swap, since `fresh` was built
  // with the same value.
  SwapContents(fresh);
  std::swap(ownedBytes, fresh.ownedBytes);
  std::swap(callerBytes, fresh.callerBytes);
  std::swap(m_parts, fresh.m_parts);
  return *this;
}

CSignedCertificate& CSignedCertificate::operator=(const CSignedCertificate& source) {
  // The cast selects the CASN1Object overload; without it this operator would call itself without
  // end.
  return *this = static_cast<const CASN1Object&>(source);
}

CSignedCertificate::~CSignedCertificate() = default;

// Only a false result becomes invalid_argument with this text. An exception thrown by an element
// access inside Parse passes through unchanged.
void CSignedCertificate::ParseOrThrow(const char* failure) {
  m_parts = Parts{};
  if (!Parse()) throw std::invalid_argument(failure);
}

CSignedCertificate CSignedCertificate::Import(const char* fileName) {
  if (fileName == nullptr) {
    throw std::ios_base::failure("CSignedCertificate::Import: no file name",
                                 std::make_error_code(std::errc::invalid_argument));
  }
  const std::string bytes = ReadWholeRegularFile(fileName);
  // An empty file must fail as unparseable bytes, not as a missing buffer.
  static const unsigned char kNoBytes = 0;
  const unsigned char* data = bytes.empty() ? &kNoBytes : reinterpret_cast<const unsigned char*>(bytes.data());
  // The copy is required because `bytes` is destroyed on return. The narrowing cast loses nothing,
  // as the file reader stops at 16 MiB.
  return CSignedCertificate(data, static_cast<uint32_t>(bytes.size()), true);
}

// ---- parse ---------------------------------------------------------------------

bool CSignedCertificate::Parse() {
  const CASN1Type* root = Root();
  // Exactly three elements: the part to be signed, the algorithm identifier and the signature.
  if (root->SubItemCount() != 3) return false;
  m_parts.toBeSigned = As<CASN1Sequence>(root->SubItemValue(TBS_INDEX));
  // TopLevelTBSParse reads m_parts.toBeSigned, so that field has to be set and tested first.
  if (m_parts.toBeSigned == nullptr || !TopLevelTBSParse()) return false;
  m_parts.algorithm = As<CASN1Sequence>(root->SubItemValue(ALGORITHM_ID_INDEX));
  if (!ValidateAlgorithmIdentifier(m_parts.algorithm)) return false;
  m_parts.signature = As<CASN1Bitstring>(root->SubItemValue(SIGNATURE_INDEX));
  // Only the type is checked. Whether the signature holds a readable r and s shows in
  // GetSignaturePoint.
  return m_parts.signature != nullptr;
}

bool CSignedCertificate::TopLevelTBSParse() {
  const CASN1Sequence* tbs = m_parts.toBeSigned;
  // Throws for a primitive TBS element or one of fewer than seven elements.
  const CASN1Type* last = tbs->SubItemValue(TBS_SUBJECT_PK_INFO_INDEX);
  // Since element 6 exists, indexes 0 to 5 are in range as well.
  m_parts.version = As<CASN1ContextSpecific>(tbs->SubItemValue(TBS_VERSION_INDEX));
  m_parts.serialNumber = As<CASN1Integer>(tbs->SubItemValue(TBS_SERIAL_NUM_INDEX));
  m_parts.tbsAlgorithm = As<CASN1Sequence>(tbs->SubItemValue(TBS_ALGORITHM_ID_INDEX));
  m_parts.issuer = As<CASN1Sequence>(tbs->SubItemValue(TBS_ISSUER_INDEX));
  m_parts.validity = As<CASN1Sequence>(tbs->SubItemValue(TBS_VALIDITY_INDEX));
  m_parts.subject = As<CASN1Sequence>(tbs->SubItemValue(TBS_SUBJECT_INDEX));
  m_parts.subjectPublicKeyInfo = As<CASN1Sequence>(last);
  // A null here means an element of the wrong class. The version number, the names and the
  // validity times are not examined further; ValidateTBSCertificate does that.
  if (!m_parts.version || !m_parts.serialNumber || !m_parts.tbsAlgorithm || !m_parts.issuer ||
      !m_parts.validity || !m_parts.subject || !m_parts.subjectPublicKeyInfo) {
    return false;
  }
  uint32_t previousTag = 0;
  for (size_t i = TBS_SUBJECT_PK_INFO_INDEX + 1; i < tbs->SubItemCount(); ++i) {
    const auto* optional = As<CASN1ContextSpecific>(tbs->SubItemValue(i));
    if (optional == nullptr) return false;
    const uint32_t tag = optional->Tag();
    // Tags must rise strictly from above 0, which refuses tag 0, repeats and wrong order: [1] then
    // [3] passes, [3] then [1] fails.
    if (tag <= previousTag) return false;
    previousTag = tag;
    // A known tag whose contents fail its check falls through to the last branch, so it is refused
    // just like an unknown tag.
    if (tag == IssuerUniqueId && ValidateTBSUniqueId(optional, IssuerUniqueId)) {
      m_parts.issuerUniqueId = optional;
    } else if (tag == SubjectUniqueId && ValidateTBSUniqueId(optional, SubjectUniqueId)) {
      m_parts.subjectUniqueId = optional;
    } else if (tag == 3 && ValidateTBSExtensions(optional)) {
      m_parts.extensions = optional;
    } else {
      return false;
    }
  }
  // Extensions are mandatory here, although X.509 itself makes the field optional.
  return m_parts.extensions != nullptr;
}

// ---- lookups ---------------------------------------------------------------------

const CASN1Sequence* CSignedCertificate::GetExtensionFromOID(const std::vector<uint64_t>& arcs) const {
  // Returns the whole extension sequence, or null both when it is absent and when the list cannot
  // be read, so callers cannot tell the two apart. The first match wins.
  if (m_parts.extensions == nullptr) return nullptr;
  try {
    const CASN1Type* list = m_parts.extensions->SubItemValue(0);
    for (size_t i = 0; i < list->SubItemCount(); ++i) {
      // The path {i, 0} means the first element of extension i, its object identifier.
      const auto* identifier = As<CASN1ObjectId>(list->GetASN1Object({i, 0}));
      if (identifier == nullptr) return nullptr;
      if (identifier->MatchOID(arcs)) return As<CASN1Sequence>(list->SubItemValue(i));
    }
  } catch (const std::exception&) {
    return nullptr;
  }
  return nullptr;
}

// False covers a missing extension as well as one that is not critical, so test for presence with
// GetExtensionFromOID.
bool CSignedCertificate::GetExtensionCriticalFromOID(const std::vector<uint64_t>& arcs) const {
  const CASN1Sequence* extension = GetExtensionFromOID(arcs);
  if (extension == nullptr || extension->SubItemCount() != 3) return false;
  const auto* critical = As<CASN1Boolean>(extension->SubItemValue(1));
  return critical != nullptr && critical->GetByte(0) == 0xFF;
}

const CASN1Octetstring* CSignedCertificate::GetExtensionValueFromOID(const std::vector<uint64_t>& arcs) const {
  const CASN1Sequence* extension = GetExtensionFromOID(arcs);
  if (extension == nullptr) return nullptr;
  const size_t count = extension->SubItemCount();
  if (count != 2 && count != 3) return nullptr;
  // The value comes last whether or not the critical flag is there: index 1 of two, index 2 of
  // three. The octet string's contents are the extension's own DER encoding.
  return As<CASN1Octetstring>(extension->SubItemValue(count - 1));
}

// Walks the name's sets in encoded order and returns the first pair whose type matches, so with
// two common names the earlier one is found. Parse does not look inside names, which is why every
// level is tested here.
const CASN1Sequence* CSignedCertificate::GetRDNAttribValuePairFromOID(const CASN1Sequence* const name,
                                                                      const std::vector<uint64_t>& arcs) const {
  if (name == nullptr) return nullptr;
  for (size_t r = 0; r < name->SubItemCount(); ++r) {
    const auto* rdn = As<CASN1Set>(name->SubItemValue(r));
    if (rdn == nullptr || rdn->SubItemCount() == 0) continue;
    for (size_t a = 0; a < rdn->SubItemCount(); ++a) {
      const auto* pair = As<CASN1Sequence>(rdn->SubItemValue(a));
      // An odd pair ends the search of this set only; the outer loop goes on with the next.
      if (pair == nullptr || pair->SubItemCount() < 2) break;
      const CASN1Type* type = pair->SubItemValue(0);
      // Class and tag are tested before the cast, so MatchOID, which does not look at the tag,
      // sees only object identifiers.
      if (type->Class() != CASN1Type::Universal || type->Tag() != 6) break;
      const auto* identifier = As<CASN1ObjectId>(type);
      if (identifier != nullptr && identifier->MatchOID(arcs)) return pair;
    }
  }
  return nullptr;
}

// The value comes back as the base type because names may hold several string types; the caller
// has to find out which.
const CASN1Type* CSignedCertificate::GetRDNAttribValueFromOID(const CASN1Sequence* const name,
                                                              const std::vector<uint64_t>& arcs) const {
  const CASN1Sequence* pair = GetRDNAttribValuePairFromOID(name, arcs);
  if (pair == nullptr || pair->SubItemCount() < 2) return nullptr;
  return pair->SubItemValue(1);
}

// ---- signature and key -----------------------------------------------------------

void CSignedCertificate::GetSignaturePoint(unsigned char* out) const {
  // out must have room for 64 bytes, r then s, each 32 bytes with the most significant first.
  if (out == nullptr) return;
  // A signature DER writes is read field by field, whatever its integers'
  // lengths. Any other is read at the places that integers of 32 or 33
  // contents bytes take, counted from the end of the signature element:
  // s is its last 32 bytes; r ends before s's two header bytes and, when the
  // byte before s is no length 20h, before s's leading zero as well.
  if (ReadSignatureAsDer(m_parts.signature, out)) return;
  // The earliest byte read below lies 35 + 32 = 67 before the end, so a shorter element would be
  // read before its start.
  constexpr uint32_t kShortest = 67;
  const uint32_t length = m_parts.signature != nullptr ? m_parts.signature->RawDataLength() : 0;
  if (length < kShortest) {
    // There is no return value, so a missing or too short signature is shown by 64 zero bytes
    // rather than whatever out held before.
    std::memset(out, 0, 64);
    return;
  }
  const unsigned char* raw = m_parts.signature->RawData();
  // In a 73-byte element with two 32-byte integers, s fills bytes 41 to 72 and byte 40 is its
  // length 20h. So rEnd is 39, where the header of s begins, and r is bytes 7 to 38. A leading
  // zero in s moves its header one byte further forward, hence 35.
  const uint32_t rEnd = raw[length - 33] == 0x20 ? length - 34 : length - 35;
  std::memcpy(out, raw + rEnd - 32, 32);
  std::memcpy(out + 32, raw + length - 32, 32);
}

// Writes X and Y, 32 bytes each, without the marker. On false, out is untouched.
bool CSignedCertificate::GetPublicKey(unsigned char* out) const {
  if (out == nullptr || m_parts.subjectPublicKeyInfo == nullptr) return false;
  // The uncompressed point marker 04h, then X and Y: the last 65 bytes of the
  // subject public key info.
  constexpr uint32_t kPoint = 65;
  const uint32_t length = m_parts.subjectPublicKeyInfo->RawDataLength();
  const unsigned char* raw = m_parts.subjectPublicKeyInfo->RawData();
  // The length test comes first, because the subtraction in the index would otherwise wrap.
  if (length < kPoint || raw[length - kPoint] != 0x04) return false;
  std::memcpy(out, raw + length - 64, 64);
  return true;
}

// ---- shape checks of the TBSCertificate parts -------------------------------------

bool CSignedCertificate::ValidateAlgorithmIdentifier(const CASN1Type* element) {
  // Algorithm parameters may be absent and differ between algorithms, so only the leading object
  // identifier is required.
  const auto* sequence = As<CASN1Sequence>(element);
  return sequence != nullptr && sequence->SubItemCount() >= 1 &&
         As<CASN1ObjectId>(sequence->SubItemValue(0)) != nullptr;
}

bool CSignedCertificate::ValidateTBSVersion(const CASN1Type* element) {
  const auto* version = As<CASN1ContextSpecific>(element);
  if (version == nullptr || version->Tag() != 0 || version->SubItemCount() != 1) return false;
  const auto* number = As<CASN1Integer>(version->SubItemValue(0));
  // Version numbers count from 0, so the value 2 means v3. The one accepted encoding is A0 03 02
  // 01 02.
  return number != nullptr && number->ContentsLength() == 1 && number->GetByte(0) == 2;
}

bool CSignedCertificate::ValidateTBSValidity(const CASN1Type* element) {
  const auto* validity = As<CASN1Sequence>(element);
  if (validity == nullptr || validity->SubItemCount() != 2) return false;
  for (size_t i = 0; i < 2; ++i) {
    const CASN1Type* time = validity->SubItemValue(i);
    // Each end of the period may use either time type on its own, so a UTCTime start with a
    // GeneralizedTime end passes.
    if (As<CASN1UTCTime>(time) == nullptr && As<CASN1GeneralizedTime>(time) == nullptr) return false;
  }
  return true;
}

// Stricter than GetRDNAttribValuePairFromOID, which accepts a pair with extra elements. The
// value's type is left open.
bool CSignedCertificate::ValidateSingleAVA(const CASN1Type* element) {
  const auto* pair = As<CASN1Sequence>(element);
  return pair != nullptr && pair->SubItemCount() == 2 && As<CASN1ObjectId>(pair->SubItemValue(0)) != nullptr;
}

bool CSignedCertificate::ValidateSingleRDN(const CASN1Type* element) {
  const auto* rdn = As<CASN1Set>(element);
  // A set without attributes is refused, but a name without sets passes ValidateX509v3Name.
  // ValidateTBSCertificate adds its own test for the issuer.
  if (rdn == nullptr || rdn->SubItemCount() == 0) return false;
  for (size_t i = 0; i < rdn->SubItemCount(); ++i) {
    if (!ValidateSingleAVA(rdn->SubItemValue(i))) return false;
  }
  return true;
}

bool CSignedCertificate::ValidateX509v3Name(const CASN1Type* element) {
  const auto* name = As<CASN1Sequence>(element);
  if (name == nullptr) return false;
  for (size_t i = 0; i < name->SubItemCount(); ++i) {
    if (!ValidateSingleRDN(name->SubItemValue(i))) return false;
  }
  return true;
}

bool CSignedCertificate::ValidateTBSSubjectPublicKeyInfo(const CASN1Type* element) {
  const auto* info = As<CASN1Sequence>(element);
  return info != nullptr && info->SubItemCount() == 2 && ValidateAlgorithmIdentifier(info->SubItemValue(0)) &&
         As<CASN1Bitstring>(info->SubItemValue(1)) != nullptr;
}

// The context tag replaces the BIT STRING tag, so the tree does not see a bit string here. The
// unused-bits rule of CASN1Bitstring is therefore repeated on the raw contents.
bool CSignedCertificate::ValidateTBSUniqueId(const CASN1Type* element, EContextSpecificTBSTag tag) {
  const auto* id = As<CASN1ContextSpecific>(element);
  if (id == nullptr || id->Tag() != tag || id->ContentsLength() == 0) return false;
  return id->ContentsLength() == 1 || id->GetByte(0) <= 7;
}

bool CSignedCertificate::ValidateSingleTBSExtension(const CASN1Type* element) {
  const auto* extension = As<CASN1Sequence>(element);
  if (extension == nullptr) return false;
  const size_t count = extension->SubItemCount();
  // Two and three elements are both legal because the critical flag may be left out.
  if ((count != 2 && count != 3) || As<CASN1ObjectId>(extension->SubItemValue(0)) == nullptr) return false;
  if (count == 2) return As<CASN1Octetstring>(extension->SubItemValue(1)) != nullptr;
  // An explicit critical flag must be TRUE: DER omits the default FALSE.
  const auto* critical = As<CASN1Boolean>(extension->SubItemValue(1));
  return critical != nullptr && critical->GetByte(0) == 0xFF;
}

bool CSignedCertificate::ValidateTBSExtensions(const CASN1Type* element) {
  const auto* field = As<CASN1ContextSpecific>(element);
  // The tag [3] is explicit: it wraps exactly one sequence, which in turn holds the extensions, so
  // A3 is followed by a length and then 30.
  if (field == nullptr || field->Tag() != 3 || field->SubItemCount() != 1) return false;
  const auto* list = As<CASN1Sequence>(field->SubItemValue(0));
  // X.509 requires at least one extension once the field is present, so an empty list is refused.
  if (list == nullptr || list->SubItemCount() == 0) return false;
  for (size_t i = 0; i < list->SubItemCount(); ++i) {
    if (!ValidateSingleTBSExtension(list->SubItemValue(i))) return false;
  }
  return true;
}

// Checks one element in depth without reading or writing m_parts, so it does not rely on an
// earlier Parse.
bool CSignedCertificate::ValidateTBSCertificate(const CASN1Type* element) {
  const auto* tbs = As<CASN1Sequence>(element);
  if (tbs == nullptr) return false;
  const size_t count = tbs->SubItemCount();
  // Seven elements with the version counted, plus at most the three optional fields [1], [2] and
  // [3].
  if (count < 7 || count > 10) return false;
  if (!ValidateTBSVersion(tbs->SubItemValue(TBS_VERSION_INDEX))) return false;
  if (As<CASN1Integer>(tbs->SubItemValue(TBS_SERIAL_NUM_INDEX)) == nullptr) return false;
  if (!ValidateAlgorithmIdentifier(tbs->SubItemValue(TBS_ALGORITHM_ID_INDEX))) return false;
  if (!ValidateX509v3Name(tbs->SubItemValue(TBS_ISSUER_INDEX))) return false;
  if (!ValidateTBSValidity(tbs->SubItemValue(TBS_VALIDITY_INDEX))) return false;
  if (!ValidateX509v3Name(tbs->SubItemValue(TBS_SUBJECT_INDEX))) return false;
  if (!ValidateTBSSubjectPublicKeyInfo(tbs->SubItemValue(TBS_SUBJECT_PK_INFO_INDEX))) return false;
  if (count > 7) {
    uint32_t previousTag = 0;
    bool extensionsFound = false;
    for (size_t i = 7; i < count; ++i) {
      const auto* optional = As<CASN1ContextSpecific>(tbs->SubItemValue(i));
      if (optional == nullptr) return false;
      const uint32_t tag = optional->Tag();
      if (tag <= previousTag) return false;
      previousTag = tag;
      bool passed = false;
      if (tag == IssuerUniqueId || tag == SubjectUniqueId) {
        passed = ValidateTBSUniqueId(optional, static_cast<EContextSpecificTBSTag>(tag));
      } else if (tag == 3) {
        // The result goes to both variables, so the test after the loop knows that a valid
        // extensions field was seen.
        passed = extensionsFound = ValidateTBSExtensions(optional);
      }
      if (!passed) return false;
    }
    // Applies only when optional fields exist. Seven elements without extensions pass here,
    // although TopLevelTBSParse refuses them.
    if (!extensionsFound) return false;
  }
  // The issuer must have at least one name part, while an empty subject is accepted.
  return tbs->SubItemValue(TBS_ISSUER_INDEX)->SubItemCount() != 0;
}
