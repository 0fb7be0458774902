// Text formats: constructors, setters, merging and the process-wide defaults.
#include <benchcore/TextFormat.h>

#include "output/OutputLock.h"
#include "support/Errors.h"

#include <platform/utf.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace {

// Builds, edits, merges and converts character formats. In a format dwMask tells which properties
// count, so setters such as setColor write a value together with its mask bit. MergeFormat fills
// the properties one format lacks from another, and the wide and narrow layouts convert field by
// field, with the face name going through UTF-8 and UTF-16. One process-wide default is written
// once under the output lock and then read without it; asking for it earlier throws. The
// ready-made formats at the end are picked by test status.
constexpr uint32_t kNarrowFormatSize = sizeof(CHARFORMAT2A);
constexpr uint32_t kWideFormatSize = sizeof(CHARFORMAT2W);
// Weight and the bold effect are always marked together, since the code that sets one also sets
// the other.
constexpr uint32_t kWeightMask = CFM_WEIGHT | CFM_BOLD;

// A zero mask means that no property is set. cbSize must hold the structure size, because rich
// edit controls tell the format versions apart by it.
CHARFORMAT2A EmptyNarrowFormat() {
  CHARFORMAT2A f{};
  f.cbSize = kNarrowFormatSize;
  return f;
}

// The default format is set once and never changes afterwards, so readers
// only need to see the pointer published with release order.
CHARFORMAT2A g_defaultFormatStorage{};
std::atomic<const CHARFORMAT2A*> g_defaultFormat{nullptr};

// Leaves out cbSize and szFaceName, which differ between the two layouts; the caller must fill
// both.
template <typename Dst, typename Src>
void CopyCommonFields(Dst& dst, const Src& src) {
  dst.dwMask = src.dwMask;
  dst.dwEffects = src.dwEffects;
  dst.yHeight = src.yHeight;
  dst.yOffset = src.yOffset;
  dst.crTextColor = src.crTextColor;
  dst.bCharSet = src.bCharSet;
  dst.bPitchAndFamily = src.bPitchAndFamily;
  dst.wWeight = src.wWeight;
  dst.sSpacing = src.sSpacing;
  dst.crBackColor = src.crBackColor;
  dst.lcid = src.lcid;
  dst.dwReserved = src.dwReserved;
  dst.sStyle = src.sStyle;
  dst.wKerning = src.wKerning;
  dst.bUnderlineType = src.bUnderlineType;
  dst.bAnimation = src.bAnimation;
  dst.bRevAuthor = src.bRevAuthor;
  dst.bUnderlineColor = src.bUnderlineColor;
}

// Length of a face name that may fill its field without a terminator.
template <typename Char>
size_t FaceLength(const Char (&face)[KX_LF_FACESIZE]) {
  size_t n = 0;
  while (n < KX_LF_FACESIZE && face[n] != 0) ++n;
  return n;
}

// Longest prefix of a UTF-8 text of at most `limit` bytes that does not cut
// a multi-byte sequence.
size_t Utf8PrefixLength(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[n] is the first byte left out. If it continues a sequence, the cut moves back to that
  // sequence's lead byte: "abc" plus a two-byte letter with limit 4 gives 3, so the letter is
  // dropped whole.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Same for UTF-16: never leave a lone high surrogate at the end.
size_t Utf16PrefixLength(const std::u16string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  // One step back is enough, as a surrogate pair has only two units. With limit 3 and a pair at
  // positions 2 and 3, the result is 2.
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return n;
}

}  // namespace

const KXColor CFormatInfo::SCARY_BACKGROUND{255, 255, 0, 255};

CFormatInfo::CFormatInfo() : m_Range{0, 0}, m_Format(EmptyNarrowFormat()), m_ApplyAtEnd(true) {}

CFormatInfo::CFormatInfo(const KXColor& color) : CFormatInfo() {
  m_Format.dwMask = CFM_COLOR;
  m_Format.crTextColor = color.ToColorRef();
}

CFormatInfo::CFormatInfo(const KXColor& color, ETextStrength weight) : CFormatInfo() {
  m_Format.dwMask = CFM_COLOR | kWeightMask;
  m_Format.dwEffects = CFE_BOLD;
  m_Format.crTextColor = color.ToColorRef();
  m_Format.wWeight = weight;
}

CFormatInfo::CFormatInfo(const KXColor& color, bool italic, ETextStrength weight)
    : CFormatInfo(color, weight) {
  // The mask bit is set for false as well, so "not italic" is recorded as a choice and not as an
  // unset property.
  m_Format.dwMask |= CFM_ITALIC;
  if (italic) m_Format.dwEffects |= CFE_ITALIC;
}

CFormatInfo::CFormatInfo(ETextStrength weight) : CFormatInfo() {
  m_Format.dwMask = kWeightMask;
  m_Format.dwEffects = CFE_BOLD;
  m_Format.wWeight = weight;
}

CFormatInfo::CFormatInfo(bool italic, ETextStrength weight) : CFormatInfo(weight) {
  m_Format.dwMask |= CFM_ITALIC;
  if (italic) m_Format.dwEffects |= CFE_ITALIC;
}

CFormatInfo::CFormatInfo(const KXColor& foreground, const KXColor& background, ETextStrength weight,
                         bool italic)
    : CFormatInfo(foreground, italic, weight) {
  m_Format.dwMask |= CFM_BACKCOLOR;
  m_Format.crBackColor = background.ToColorRef();
}

// Takes the whole structure over, mask and cbSize included; the range stays {0, 0} with
// m_ApplyAtEnd set.
CFormatInfo::CFormatInfo(const CHARFORMAT2A& format) : CFormatInfo() { m_Format = format; }

CFormatInfo::CFormatInfo(const CHARFORMAT2W& format) : CFormatInfo() { m_Format = WideToNarrow(format); }

void CFormatInfo::setColor(COLORREF color) {
  m_Format.dwMask |= CFM_COLOR;
  // The automatic colour flag has to go, since a rich edit control ignores crTextColor while it is
  // set.
  m_Format.dwEffects &= ~CFE_AUTOCOLOR;
  m_Format.crTextColor = color;
}

void CFormatInfo::setColor(uint8_t red, uint8_t green, uint8_t blue) { setColor(KX_RGB(red, green, blue)); }

void CFormatInfo::setColor(const KXColor& color) { setColor(color.ToColorRef()); }

// Chooses the automatic colour as a set property. crTextColor keeps its old value, which has no
// effect while the flag is on.
void CFormatInfo::clearColor() {
  m_Format.dwMask |= CFM_COLOR;
  m_Format.dwEffects |= CFE_AUTOCOLOR;
}

void CFormatInfo::addColor(const COLORREF& color) {
  m_Format.dwMask |= CFM_COLOR;
  m_Format.dwEffects &= ~CFE_AUTOCOLOR;
  // Combines by exclusive or, so adding the same colour twice brings the first one back: 0x0000FF
  // with 0x00FFFF gives 0x00FF00. The mask keeps the three colour bytes.
  m_Format.crTextColor = (m_Format.crTextColor ^ color) & 0xFFFFFFu;
}

void CFormatInfo::setBackColor(COLORREF color) {
  m_Format.dwMask |= CFM_BACKCOLOR;
  m_Format.dwEffects &= ~CFE_AUTOBACKCOLOR;
  m_Format.crBackColor = color;
}

void CFormatInfo::setBackColor(uint8_t red, uint8_t green, uint8_t blue) {
  setBackColor(KX_RGB(red, green, blue));
}

void CFormatInfo::setBackColor(const KXColor& color) { setBackColor(color.ToColorRef()); }

void CFormatInfo::clearBackColor() {
  m_Format.dwMask |= CFM_BACKCOLOR;
  m_Format.dwEffects |= CFE_AUTOBACKCOLOR;
}

// Switching off ignores the weight argument and writes the normal weight, so that effect flag and
// wWeight agree.
void CFormatInfo::setBold(ETextStrength weight, bool on) {
  m_Format.dwMask |= kWeightMask;
  if (on) {
    m_Format.dwEffects |= CFE_BOLD;
    m_Format.wWeight = weight;
  } else {
    m_Format.dwEffects &= ~CFE_BOLD;
    m_Format.wWeight = KX_TEXT_NORMAL;
  }
}

void CFormatInfo::setBold(bool on) { setBold(KX_TEXT_BOLD, on); }

void CFormatInfo::setItalic(const bool& on) {
  m_Format.dwMask |= CFM_ITALIC;
  if (on) {
    m_Format.dwEffects |= CFE_ITALIC;
  } else {
    m_Format.dwEffects &= ~CFE_ITALIC;
  }
}

void CFormatInfo::setUnderline(const bool& on) {
  m_Format.dwMask |= CFM_UNDERLINE;
  if (on) {
    m_Format.dwEffects |= CFE_UNDERLINE;
  } else {
    m_Format.dwEffects &= ~CFE_UNDERLINE;
  }
}

// No mask bit goes with this field, and MergeFormat keeps the value of the format it is called on.
void CFormatInfo::setPitchAndFamily(const unsigned char& pitchAndFamily) {
  m_Format.bPitchAndFamily = pitchAndFamily;
}

// Replaces every property and the mask, not just those set in the argument; null changes nothing.
// Range and m_ApplyAtEnd stay.
void CFormatInfo::setStyle(const CHARFORMAT2A* format) {
  if (format != nullptr) m_Format = *format;
}

// The pointer must really point to a CHARFORMAT2A, as nothing here checks it.
void CFormatInfo::setStyle(const void* format) { setStyle(static_cast<const CHARFORMAT2A*>(format)); }

void CFormatInfo::ClearFormat() {
  m_Format = EmptyNarrowFormat();
  // Unlike a newly constructed format, a cleared one carries both automatic colour flags, though
  // with a zero mask.
  m_Format.dwEffects = CFE_AUTOCOLOR | CFE_AUTOBACKCOLOR;
  m_Range = {0, 0};
  m_ApplyAtEnd = true;
}

// Properties marked in this format win and the others come from the argument. Bold without a
// colour merged with red gives bold and red. The result is a reference into this object, so it
// lasts only as long as the object does.
const CHARFORMAT2A& CFormatInfo::MergeFormat(const CHARFORMAT2A& other) {
  CHARFORMAT2A& f = m_Format;
  // Copied first so that all tests below see the mask from before the merge.
  const uint32_t mask = f.dwMask;
  auto lacks = [mask](uint32_t bit) { return (mask & bit) == 0; };

  // An automatic colour flag belongs to its colour and is taken from the side that supplies the
  // colour.
  uint32_t autoBits = 0;
  if (lacks(CFM_COLOR)) {
    f.crTextColor = other.crTextColor;
    autoBits |= other.dwEffects & CFE_AUTOCOLOR;
  } else {
    autoBits |= f.dwEffects & CFE_AUTOCOLOR;
  }
  if (lacks(CFM_BACKCOLOR)) {
    f.crBackColor = other.crBackColor;
    autoBits |= other.dwEffects & CFE_AUTOBACKCOLOR;
  } else {
    autoBits |= f.dwEffects & CFE_AUTOBACKCOLOR;
  }
  // The other side's automatic flags are stripped before the union; otherwise an automatic colour
  // there would override an explicit one set here. The remaining effects are the union of both
  // sides.
  f.dwEffects = (other.dwEffects & ~(CFE_AUTOCOLOR | CFE_AUTOBACKCOLOR)) | autoBits | f.dwEffects;

  if (lacks(CFM_WEIGHT)) f.wWeight = other.wWeight;
  if (lacks(CFM_ANIMATION)) f.bAnimation = other.bAnimation;
  if (lacks(CFM_CHARSET)) f.bCharSet = other.bCharSet;
  if (lacks(CFM_KERNING)) f.wKerning = other.wKerning;
  if (lacks(CFM_LCID)) f.lcid = other.lcid;
  if (lacks(CFM_OFFSET)) f.yOffset = other.yOffset;
  if (lacks(CFM_SIZE)) f.yHeight = other.yHeight;
  if (lacks(CFM_SPACING)) f.sSpacing = other.sSpacing;
  if (lacks(CFM_STYLE)) f.sStyle = other.sStyle;
  if (lacks(CFM_UNDERLINETYPE)) f.bUnderlineType = other.bUnderlineType;
  // The field is copied at full size because a name may fill it without a terminator.
  if (lacks(CFM_FACE)) std::memcpy(f.szFaceName, other.szFaceName, sizeof(f.szFaceName));

  f.dwMask = mask | other.dwMask;
  return f;
}

// Compares raw bytes, so bytes behind the end of a face name count too. Formats that differ only
// in their masks go on to the test at the end.
bool CFormatInfo::FormatEqual(const CHARFORMAT2A& a, const CHARFORMAT2A& b, uint32_t mask) {
  if (std::memcmp(&a, &b, sizeof(CHARFORMAT2A)) == 0) return true;
  CHARFORMAT2A a0 = a;
  CHARFORMAT2A b0 = b;
  a0.dwMask = 0;
  b0.dwMask = 0;
  if (std::memcmp(&a0, &b0, sizeof(CHARFORMAT2A)) != 0) return false;
  // a must mark everything b marks and may mark more, but nothing extra that is in mask. With a
  // marking colour and italic and b only colour, mask 0 gives true and a mask of italic gives
  // false.
  return ((b.dwMask | mask) & a.dwMask) == b.dwMask;
}

void CFormatInfo::InitializeDefaultFormat(const CHARFORMAT2A& format) {
  kx::benchcore::OutputLockGuard lock;
  // The first call wins and later ones are ignored. The lock keeps two first calls from both
  // writing the storage.
  if (g_defaultFormat.load(std::memory_order_acquire) != nullptr) return;
  g_defaultFormatStorage = format;
  // Must come after the copy: a reader that sees the pointer then also sees the complete format.
  g_defaultFormat.store(&g_defaultFormatStorage, std::memory_order_release);
}

bool CFormatInfo::HasDefaultFormat() { return g_defaultFormat.load(std::memory_order_acquire) != nullptr; }

// The reference stays valid and unchanged for the rest of the run, so callers may keep it without
// a lock.
const CHARFORMAT2A& CFormatInfo::GetDefaultFormat() {
  const CHARFORMAT2A* f = g_defaultFormat.load(std::memory_order_acquire);
  if (f == nullptr) kx::benchcore::ThrowDefaultFormatMissing();
  return *f;
}

CHARFORMAT2A CFormatInfo::WideToNarrow(const CHARFORMAT2W& format) {
  CHARFORMAT2A out{};
  CopyCommonFields(out, format);
  out.cbSize = kNarrowFormatSize;
  const std::string face = kx::platform::Utf16ToUtf8(
      std::u16string_view(format.szFaceName, FaceLength(format.szFaceName)));
  // One byte is held back, and out starts zeroed, so the shortened name always ends in a
  // terminator.
  const size_t n = Utf8PrefixLength(face, KX_LF_FACESIZE - 1);
  std::memcpy(out.szFaceName, face.data(), n);
  return out;
}

CHARFORMAT2W CFormatInfo::NarrowToWide(const CHARFORMAT2A& format) {
  CHARFORMAT2W out{};
  CopyCommonFields(out, format);
  out.cbSize = kWideFormatSize;
  const std::u16string face =
      kx::platform::Utf8ToUtf16(std::string_view(format.szFaceName, FaceLength(format.szFaceName)));
  // The same limit in UTF-16 units, again leaving the last place zero as terminator.
  const size_t n = Utf16PrefixLength(face, KX_LF_FACESIZE - 1);
  std::copy_n(face.data(), n, out.szFaceName);
  return out;
}

namespace {

constexpr KXColor kRed{255, 0, 0, 255};
constexpr KXColor kYellow{255, 255, 0, 255};

CFormatInfo MakeWarningFormat() {
  CFormatInfo f;
  f.setColor(kRed);
  return f;
}

CFormatInfo MakeErrorFormat() {
  CFormatInfo f;
  f.setColor(kRed);
  f.setBold(KX_TEXT_BOLD, true);
  return f;
}

CFormatInfo MakeDiagnosticFormat() {
  CFormatInfo f;
  f.setColor(kRed);
  f.setBackColor(kYellow);
  f.setBold(KX_TEXT_BOLD, true);
  f.setItalic(true);
  return f;
}

}  // namespace

// Its mask is zero, so text given this format changes no property.
const CFormatInfo& DefaultInfoFormat() {
  static const CFormatInfo format;
  return format;
}

const CFormatInfo& DefaultWarningFormat() {
  static const CFormatInfo format = MakeWarningFormat();
  return format;
}

const CFormatInfo& DefaultErrorFormat() {
  static const CFormatInfo format = MakeErrorFormat();
  return format;
}

// Abort, fail and unknown hand out the very same object as error, so a change to the error look
// changes all four.
const CFormatInfo& DefaultAbortFormat() { return DefaultErrorFormat(); }
const CFormatInfo& DefaultFailFormat() { return DefaultErrorFormat(); }
const CFormatInfo& DefaultUnknownFormat() { return DefaultErrorFormat(); }

const CFormatInfo& DefaultDiagnosticFormat() {
  static const CFormatInfo format = MakeDiagnosticFormat();
  return format;
}

// The order of tests decides mixed statuses: one with both a fail and a warning bit gets the error
// format. A status without severity bits counts as diagnostic, and whatever is left gets the plain
// format.
const CFormatInfo& DefaultLogFormat(TEST_STATUS status) {
  if ((status & TEST_STATUS_SEVERITY_MASK) == 0) return DefaultDiagnosticFormat();
  if ((status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT | TEST_STATUS_ERROR)) != 0) return DefaultErrorFormat();
  if ((status & TEST_STATUS_WARNING) != 0) return DefaultWarningFormat();
  return DefaultInfoFormat();
}
