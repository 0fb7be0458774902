/*
 * Walks a buffer of USB descriptors, each opening with its own length and type, to search, cut,
 * count and dump it. A range only points at bytes held elsewhere, so ranges, sub-ranges and
 * iterators last no longer than those bytes. Listing and counting first find how far the lengths
 * add up, post a notice if that falls short of the end, and go on with the valid part. The cuts
 * are driven by a start and a finish finder: SubRange makes one run, and GetSubRanges repeats it
 * from where the last run ended.
 */
#include "desckit/descriptor_range.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace {

constexpr const char* kOutOfRange = "Invalid Descriptor Range Iterator: out of range.";
constexpr const char* kZeroLength = "Invalid descriptor:  bLength must be greater than 0.";

// A range without data has no base to subtract, so its offset is given as 0.
uint64_t OffsetOf(const CDescriptorRangeIterator& it, const uint8_t* base) {
  return base ? static_cast<uint64_t>(it.Bytes() - base) : 0;
}

// Walks as ValidUntil does: stops at a zero length or one larger than the
// bytes left. Never throws.
CDescriptorRangeIterator WalkValid(CDescriptorRangeIterator it, const CDescriptorRangeIterator& end) {
  while (it != end && it.Remaining() > 0) {
    const uint8_t length = it.Length();
    // With descriptors of 9 and 7 bytes and then one claiming 9 where 5 are left, the walk stops
    // at offset 16 with 5 bytes remaining. A zero length has to stop it too, or the loop would
    // never advance.
    if (length == 0 || length > it.Remaining()) break;
    // The position goes up and the remaining count down by the same length, so their sum stays at
    // the end of the range. The test above keeps the count from going below zero.
    it = CDescriptorRangeIterator(
        reinterpret_cast<_USB_COMMON_DESCRIPTOR*>(const_cast<uint8_t*>(it.Bytes()) + length),
        it.Remaining() - length);
  }
  return it;
}

void AppendFormat(std::string& out, const char* format, unsigned value) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, format, value);
  // snprintf returns the length the full text would have had, so the count is capped at the 31
  // characters the buffer can hold. A negative result is an error and appends nothing.
  if (n > 0) out.append(text, static_cast<size_t>(std::min<int>(n, sizeof text - 1)));
}

// Writes "0x09, 0x04" in code form and "09 04" otherwise. Separators go only between bytes; the
// comma that ends a code line is added by OutputString.
void AppendBytes(std::string& out, const uint8_t* bytes, size_t count, bool codeForm) {
  static const char kHex[] = "0123456789abcdef";
  static const char kHexUpper[] = "0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i) {
    if (codeForm) {
      if (i) out += ", ";
      out += "0x";
      out += kHexUpper[bytes[i] >> 4];
      out += kHexUpper[bytes[i] & 0xF];
    } else {
      if (i) out += ' ';
      out += kHex[bytes[i] >> 4];
      out += kHex[bytes[i] & 0xF];
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- iterator

void CDescriptorRangeIterator::ThrowBadStep() const {
  // The end of the range is tested first, because there is no length byte to blame there. What
  // remains is a descriptor whose bLength is 0.
  if (m_remaining == 0 || m_position == nullptr) desckit::ThrowRunTime(kOutOfRange);
  desckit::ThrowRunTime(kZeroLength);
}

CDescriptorRangeIterator CDescriptorRangeIterator::operator++(int) {
  CDescriptorRangeIterator old = *this;
  ++*this;
  return old;
}

// Moves n descriptors, not n bytes, and has to walk because each one has its own length. The step
// that cannot be made fails as ++ does.
CDescriptorRangeIterator CDescriptorRangeIterator::operator+(size_t n) const {
  CDescriptorRangeIterator it = *this;
  for (size_t i = 0; i < n; ++i) ++it;
  return it;
}

// The distance is in bytes, so this is not the inverse of operator+: after descriptors of 9 and 7
// bytes, (it + 2) - it is 16. The constructor and Reset take range lengths from it.
int64_t CDescriptorRangeIterator::operator-(const CDescriptorRangeIterator& other) const {
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(m_position) -
                              reinterpret_cast<uintptr_t>(other.m_position));
}

// ---------------------------------------------------------------- range

CDescriptorRange::CDescriptorRange(void* data, unsigned short length) { Assign(data, length); }

CDescriptorRange::CDescriptorRange(CDescriptorRangeIterator begin, CDescriptorRangeIterator end) {
  // An end that is null or not after begin gives an empty range: a negative
  // distance taken as 16 bits would otherwise claim bytes the caller never had.
  const auto* first = begin.Bytes();
  const auto* last = end.Bytes();
  // Addresses are compared as integers because the two iterators may come from different buffers,
  // where the order of raw pointers is unspecified.
  if (first == nullptr || last == nullptr ||
      reinterpret_cast<uintptr_t>(last) <= reinterpret_cast<uintptr_t>(first)) {
    Assign(nullptr, 0);
    return;
  }
  Assign(begin.Position(), static_cast<unsigned short>(end - begin));
}

CDescriptorRange::~CDescriptorRange() = default;

// Keeps the rule that a null pointer and a zero length go together. Either one given alone empties
// the range; end() and operator== build on this.
void CDescriptorRange::Assign(void* data, unsigned short length) {
  if (data == nullptr || length == 0) {
    m_data = nullptr;
    m_length = 0;
  } else {
    m_data = static_cast<uint8_t*>(data);
    m_length = length;
  }
}

void CDescriptorRange::Reset() { Reset(nullptr, 0); }

// Accepts the same pairs as the iterator constructor and empties the range for the others. The
// iterators are taken by value, so they may come from this very range.
void CDescriptorRange::Reset(CDescriptorRangeIterator begin, CDescriptorRangeIterator end) {
  if (begin.Position() != nullptr && end.Position() != nullptr &&
      reinterpret_cast<uintptr_t>(begin.Position()) < reinterpret_cast<uintptr_t>(end.Position())) {
    Reset(begin.Position(), static_cast<unsigned short>(end - begin));
  } else {
    Reset();
  }
}

void CDescriptorRange::Reset(void* data, unsigned short length) { Assign(data, length); }

// The end stands just behind the last byte with nothing remaining. For an empty range it is a null
// position, with a length that Assign has set to 0.
CDescriptorRangeIterator CDescriptorRange::end() const {
  if (m_data == nullptr) return {nullptr, m_length};
  return {reinterpret_cast<_USB_COMMON_DESCRIPTOR*>(m_data + m_length), 0};
}

// Walks from the start on each call, so a loop over indexes costs quadratic time; an iterator does
// the same in one pass.
_USB_COMMON_DESCRIPTOR* CDescriptorRange::operator[](size_t n) const { return *(begin() + n); }

// Compares addresses, not contents: equal bytes in another buffer are no sub-range. A range at
// offset 20 with 30 bytes lies within one of 50 bytes, since 50 <= 50. An empty range counts as
// part of another empty range, but not of one with data.
bool CDescriptorRange::SubRangeOf(const CDescriptorRange& other) const {
  const auto mine = reinterpret_cast<uintptr_t>(m_data);
  const auto theirs = reinterpret_cast<uintptr_t>(other.m_data);
  return mine >= theirs && mine + m_length <= theirs + other.m_length;
}

// Returns end() when no descriptor has the type. The search is not limited to the valid part as it
// is in GetSubRanges.
CDescriptorRangeIterator CDescriptorRange::FindFirst(unsigned char type) const {
  return DescriptorType(type)(begin(), end()).second;
}

// Equals end() exactly when the lengths add up to the whole range. Otherwise it points at the
// first descriptor that cannot be stepped over, which is how ReportIfInvalid and OutputString
// detect a damaged tail.
CDescriptorRangeIterator CDescriptorRange::ValidUntil() const { return WalkValid(begin(), end()); }

// The smallest bLength that covers the fixed struct of a type. Unlisted types need only the length
// and type bytes, so they are not reported as short once they have those.
uint8_t CDescriptorRange::MinimumLength(uint8_t type) {
  switch (type) {
    case usbdesc::kDevice: return sizeof(_USB_DEVICE_DESCRIPTOR);
    case usbdesc::kConfiguration:
    case usbdesc::kOtherSpeedConfiguration: return sizeof(_USB_CONFIGURATION_DESCRIPTOR);
    case usbdesc::kInterface: return sizeof(_USB_INTERFACE_DESCRIPTOR);
    case usbdesc::kEndpoint: return sizeof(_USB_ENDPOINT_DESCRIPTOR);
    case usbdesc::kDeviceQualifier: return sizeof(_USB_DEVICE_QUALIFIER_DESCRIPTOR);
    case usbdesc::kInterfaceAssociation: return sizeof(_USB_INTERFACE_ASSOCIATION_DESCRIPTOR);
    case usbdesc::kBos: return sizeof(_USB_BOS_DESCRIPTOR);
    case usbdesc::kDeviceCapability: return sizeof(_USB_DEVICE_CAPABILITY_DESCRIPTOR);
    case usbdesc::kSuperSpeedEndpointCompanion: return sizeof(_USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR);
    case usbdesc::kSuperSpeedPlusIsochEndpointCompanion:
      return sizeof(_USB_SUPERSPEEDPLUS_ISOCH_ENDPOINT_COMPANION_DESCRIPTOR);
    default: return 2;  // the common header
  }
}

// Finds descriptors that can be stepped over but are too small for their type, such as an
// interface descriptor with bLength 8 instead of 9. If there is none the result is ValidUntil(),
// which differs from end() when the tail is damaged, so compare with the former.
CDescriptorRangeIterator CDescriptorRange::FirstTooShort() const {
  const CDescriptorRangeIterator validEnd = ValidUntil();
  for (CDescriptorRangeIterator it = begin(); it != validEnd; ++it) {
    // The length is tested first: with bLength 1, byte 1 already belongs to the next descriptor
    // and must not be read as this one's type.
    if (it.Length() < 2 || it.Length() < MinimumLength(it.Bytes()[1])) return it;
  }
  return validEnd;
}

// As a start finder it takes the very next descriptor; as a finish finder it ends the run right
// after the one that started it.
std::pair<bool, CDescriptorRangeIterator> CDescriptorRange::AlwaysTrue(CDescriptorRangeIterator from,
                                                                      CDescriptorRangeIterator) {
  return {true, from};
}

CDescriptorRange CDescriptorRange::SubRange(CDescriptorRangeIterator from, CDescriptorRangeIterator to) {
  return CDescriptorRange(from, to);
}

CDescriptorRange CDescriptorRange::SubRange(CDescriptorRangeIterator from, CDescriptorRangeIterator to,
                                            const Finder& start, const Finder& finish) {
  const auto [found, first] = start(from, to);
  // Finders return their limit when nothing matches, with the flag still true, so both signs have
  // to be checked for a missing start.
  if (!found || first == to) return {};
  CDescriptorRangeIterator next = first;
  // The finish search begins behind the starting descriptor. Otherwise a selector that uses one
  // predicate for both ends would close the run where it opened it, and the empty result would end
  // GetSubRanges at once.
  ++next;
  const auto [finished, last] = finish(next, to);
  if (!finished) return {};
  return CDescriptorRange(first, last);
}

CDescriptorRange CDescriptorRange::SubRange(CDescriptorRangeIterator from, CDescriptorRangeIterator to,
                                            const CRangeSelector& selector) {
  return SubRange(from, to, selector.FindStartFunc(), selector.FindFinishFunc());
}

CDescriptorRange CDescriptorRange::SubRange(const CRangeSelector& selector) const {
  return SubRange(begin(), end(), selector);
}

// Gives the first run only and searches up to end(), without the validity check and notice of
// GetSubRanges.
CDescriptorRange CDescriptorRange::SubRange(const Finder& start, const Finder& finish) const {
  return SubRange(begin(), end(), start, finish);
}

void CDescriptorRange::TheStringDeleter(std::string* text) { delete text; }

void CDescriptorRange::TheRangeVectDeleter(std::vector<CDescriptorRange>* ranges) { delete ranges; }

// The list is paired with its deleter here, so that new and delete for it stay together.
CDescriptorRange::RangeVector CDescriptorRange::NewRangeVector() {
  return RangeVector(new std::vector<CDescriptorRange>, &CDescriptorRange::TheRangeVectDeleter);
}

// The width of 16 is passed for each %0*, so both offsets are zero-padded to 16 digits: 16 prints
// as 0x0000000000000010.
std::string CDescriptorRange::InvalidRangeNotice(uint64_t validEnd, uint64_t rangeEnd) {
  char text[200];
  std::snprintf(text, sizeof text,
                "Descriptor Range is not valid.\n  End of last valid descriptor:  0x%0*" PRIX64
                ".\n  End of Descriptor Range 0x%0*" PRIX64 ".\n",
                16, validEnd, 16, rangeEnd);
  return text;
}

// Posts a notice and returns, so the caller carries on with the valid part. In a 21-byte range
// that is valid up to offset 16, the notice names offsets 0x10 and 0x15.
void CDescriptorRange::ReportIfInvalid(const CDescriptorRangeIterator& validEnd) const {
  if (validEnd != end()) {
    desckit::PostGuiNotice(InvalidRangeNotice(OffsetOf(validEnd, m_data), m_length), 0);
  }
}

// The runs come in buffer order and do not overlap; descriptors before a start match are in none
// of them. The ranges in the list point into this range's bytes and hold no copy.
CDescriptorRange::RangeVector CDescriptorRange::GetSubRanges(const Finder& start, const Finder& finish) const {
  RangeVector result = NewRangeVector();
  const CDescriptorRangeIterator validEnd = ValidUntil();
  ReportIfInvalid(validEnd);
  CDescriptorRangeIterator current = begin();
  while (true) {
    CDescriptorRange sub = SubRange(current, validEnd, start, finish);
    // An empty run is the sign that no start is left. A run that was found holds at least its
    // starting descriptor, so each round moves on and the loop ends.
    if (sub.IsEmpty()) break;
    // The end of a sub-range has 0 bytes remaining and can't serve as the next starting point. The
    // current iterator is walked up to it instead and so keeps its own count of what is left.
    const CDescriptorRangeIterator subEnd = sub.end();
    result->push_back(sub);
    while (current.Position() != subEnd.Position()) ++current;
  }
  return result;
}

CDescriptorRange::RangeVector CDescriptorRange::GetSubRanges(const CRangeSelector& selector) const {
  return GetSubRanges(selector.FindStartFunc(), selector.FindFinishFunc());
}

CDescriptorRange::RangeVector CDescriptorRange::GetAll() const { return GetSubRanges(AlwaysTrue, AlwaysTrue); }

// Each range holds a single descriptor. For lengths 9, 9, 7, 7 with two endpoints last, asking for
// the endpoint type gives two ranges of 7 bytes, at offsets 18 and 25.
CDescriptorRange::RangeVector CDescriptorRange::GetAll(unsigned char type) const {
  return GetSubRanges(DescriptorType(type), AlwaysTrue);
}

// Makes the same walk as GetSubRanges without building the list, so the two loops must change
// together for the count to match the list's size.
unsigned short CDescriptorRange::CountSubRanges(const Finder& start, const Finder& finish) const {
  const CDescriptorRangeIterator validEnd = ValidUntil();
  ReportIfInvalid(validEnd);
  // Sixteen bits are enough: the range has at most 65535 bytes and each run takes at least one.
  unsigned short count = 0;
  CDescriptorRangeIterator current = begin();
  while (true) {
    CDescriptorRange sub = SubRange(current, validEnd, start, finish);
    if (sub.IsEmpty()) break;
    ++count;
    const auto* subEnd = sub.end().Position();
    while (current.Position() != subEnd) ++current;
  }
  return count;
}

// The value -1 stands for any type. A real type arrives as 0 to 255, so the two cannot be
// confused.
unsigned short CDescriptorRange::Count() const { return CountValid(-1); }

unsigned short CDescriptorRange::Count(unsigned char type) const { return CountValid(type); }

unsigned short CDescriptorRange::CountValid(int type) const {
  // One pass over the valid part finds its end and the count, without
  // building the list (and without allocating).
  CDescriptorRangeIterator it = begin();
  const CDescriptorRangeIterator last = end();
  unsigned short count = 0;
  while (it != last && it.Remaining() > 0) {
    const uint8_t length = it.Length();
    if (length == 0 || length > it.Remaining()) break;
    if (type < 0 || it.Type() == type) ++count;
    it = CDescriptorRangeIterator(
        reinterpret_cast<_USB_COMMON_DESCRIPTOR*>(const_cast<uint8_t*>(it.Bytes()) + length), it.Remaining() - length);
  }
  // After the loop the iterator stands at the end of the valid part, so the notice needs no second
  // walk.
  ReportIfInvalid(it);
  return count;
}

// With one finder for both ends, each match opens a run that lasts until the next match or the
// valid end. The number of runs is therefore the number of matching descriptors.
unsigned short CDescriptorRange::Count(Predicate pred) const {
  const Finder finder = GenerateSelector(std::move(pred));
  return CountSubRanges(finder, finder);
}

unsigned short CDescriptorRange::Count(Finder start, Finder finish) const { return CountSubRanges(start, finish); }

unsigned short CDescriptorRange::Count(CRangeSelector selector) const {
  return CountSubRanges(selector.FindStartFunc(), selector.FindFinishFunc());
}

CDescriptorRange::OwnedString CDescriptorRange::OutputString(CUsbHelper&, bool codeForm) const {
  OwnedString text(new std::string, &CDescriptorRange::TheStringDeleter);
  std::string& out = *text;
  const CDescriptorRangeIterator validEnd = ValidUntil();
  // "% 4X": the blank flag has no effect on an unsigned conversion, so "%4X".
  const char* offsetFormat = codeForm ? "/* %4Xh */  " : "%4Xh:  ";
  const _USB_INTERFACE_DESCRIPTOR* context = nullptr;
  for (CDescriptorRangeIterator it = begin(); it != validEnd; ++it) {
    if (!out.empty()) out += '\n';
    AppendFormat(out, offsetFormat, static_cast<unsigned>(OffsetOf(it, m_data)));
    AppendBytes(out, it.Bytes(), it.Length(), codeForm);
    if (codeForm) out += ',';
    // The context is updated before the label is made and then kept for the descriptors that
    // follow, since class-specific ones are labelled by the interface they come after.
    if (it.Type() == usbdesc::kInterface) context = it.As<_USB_INTERFACE_DESCRIPTOR>();
    const std::string label = desckit::DescriptorLabel(it.Bytes(), it.Length(), context);
    if (!label.empty()) {
      out += codeForm ? " // " : " : ";
      out += label;
    }
  }
  // Bytes behind the last valid descriptor are still shown, in plain hex in both forms, because
  // they can't be split into descriptors.
  if (validEnd != end()) {
    if (!out.empty()) out += '\n';
    AppendFormat(out, offsetFormat, static_cast<unsigned>(OffsetOf(validEnd, m_data)));
    AppendBytes(out, validEnd.Bytes(), static_cast<size_t>(validEnd.Remaining()), false);
    out += " (incomplete)";
  }
  return text;
}

// Compares contents, so equal bytes in two buffers make equal ranges. The last line is reached
// when at least one side is empty, and is true only if both are.
bool operator==(const CDescriptorRange& a, const CDescriptorRange& b) {
  if (a.Bytes() != nullptr && b.Bytes() != nullptr) {
    return a.Length() == b.Length() && std::memcmp(a.Bytes(), b.Bytes(), a.Length()) == 0;
  }
  return a.Bytes() == b.Bytes();
}

bool operator!=(const CDescriptorRange& a, const CDescriptorRange& b) { return !(a == b); }

// ---------------------------------------------------------------- finders

std::pair<bool, CDescriptorRangeIterator> DescriptorType::operator()(CDescriptorRangeIterator from,
                                                                     CDescriptorRangeIterator to) const {
  for (CDescriptorRangeIterator it = from; it != to; ++it) {
    if (it.Type() == m_type) return {true, it};
  }
  // The flag is true even without a match; the returned limit is the sign. For a finish finder
  // this lets the last run extend to the end of the search.
  return {true, to};
}

// The predicate moves into the returned function, which can outlive the caller's copy. As with
// DescriptorType, no match gives the limit with a true flag.
CDescriptorRange::Finder GenerateSelector(CDescriptorRange::Predicate pred) {
  return [pred = std::move(pred)](CDescriptorRangeIterator from, CDescriptorRangeIterator to)
             -> std::pair<bool, CDescriptorRangeIterator> {
    if (from == to) return {true, from};
    for (CDescriptorRangeIterator it = from; it != to; ++it) {
      if (pred(it)) return {true, it};
    }
    return {true, to};
  };
}

// ---------------------------------------------------------------- selector

struct CRangeSelector::Finders {
  Finder start;
  Finder finish;
};

CRangeSelector::CRangeSelector(const Finder& start, const Finder& finish)
    : m_finders(new Finders{start, finish}) {}

CRangeSelector::CRangeSelector(const Predicate& startPred, const Predicate& finishPred)
    : m_finders(new Finders{GenerateSelector(startPred), GenerateSelector(finishPred)}) {}

// The same test opens and closes: each match starts a run and ends the one before it.
CRangeSelector::CRangeSelector(const Predicate& pred)
    : m_finders(new Finders{GenerateSelector(pred), GenerateSelector(pred)}) {}

// The copy gets its own pair of finders, but state that a finder holds through a shared pointer
// stays common to both, as with the slot of function_selector.
CRangeSelector::CRangeSelector(const CRangeSelector& other) : m_finders(new Finders(*other.m_finders)) {}

CRangeSelector& CRangeSelector::operator=(const CRangeSelector& other) {
  // The new pair is built before the old one is released, so a failing allocation leaves the
  // selector as it was.
  if (this != &other) m_finders.reset(new Finders(*other.m_finders));
  return *this;
}

// Defined here because deleting the pair needs the full definition of Finders, which exists only
// in this source file.
CRangeSelector::~CRangeSelector() = default;

std::pair<bool, CDescriptorRangeIterator> CRangeSelector::FindStart(CDescriptorRangeIterator from,
                                                                    CDescriptorRangeIterator to) const {
  return m_finders->start(from, to);
}

std::pair<bool, CDescriptorRangeIterator> CRangeSelector::FindFinish(CDescriptorRangeIterator from,
                                                                     CDescriptorRangeIterator to) const {
  return m_finders->finish(from, to);
}

// This reference and the one from FindFinishFunc are good only while the selector lives and is not
// assigned to.
const CRangeSelector::Finder& CRangeSelector::FindStartFunc() const { return m_finders->start; }

const CRangeSelector::Finder& CRangeSelector::FindFinishFunc() const { return m_finders->finish; }
