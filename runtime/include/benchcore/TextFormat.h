// Text formats of log output.
//
// A format is our own record with the fields, mask bits (CFM_*) and effect
// bits (CFE_*) of a rich-edit character format, so that the output view can
// map it one to one onto its own character format and the HTML report onto
// CSS. Only the properties named in dwMask have a meaning.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstddef>
#include <cstdint>

using COLORREF = uint32_t;  // red | green << 8 | blue << 16

constexpr COLORREF KX_RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr uint8_t KX_GetRValue(COLORREF c) { return static_cast<uint8_t>(c & 0xFF); }
constexpr uint8_t KX_GetGValue(COLORREF c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }
constexpr uint8_t KX_GetBValue(COLORREF c) { return static_cast<uint8_t>((c >> 16) & 0xFF); }

// Mask bits: which properties a format sets.
constexpr uint32_t CFM_BOLD = 0x00000001u;
constexpr uint32_t CFM_ITALIC = 0x00000002u;
constexpr uint32_t CFM_UNDERLINE = 0x00000004u;
constexpr uint32_t CFM_STRIKEOUT = 0x00000008u;
constexpr uint32_t CFM_PROTECTED = 0x00000010u;
constexpr uint32_t CFM_LINK = 0x00000020u;
constexpr uint32_t CFM_SMALLCAPS = 0x00000040u;
constexpr uint32_t CFM_ALLCAPS = 0x00000080u;
constexpr uint32_t CFM_HIDDEN = 0x00000100u;
constexpr uint32_t CFM_OUTLINE = 0x00000200u;
constexpr uint32_t CFM_SHADOW = 0x00000400u;
constexpr uint32_t CFM_EMBOSS = 0x00000800u;
constexpr uint32_t CFM_IMPRINT = 0x00001000u;
constexpr uint32_t CFM_DISABLED = 0x00002000u;
constexpr uint32_t CFM_REVISED = 0x00004000u;
constexpr uint32_t CFM_REVAUTHOR = 0x00008000u;
constexpr uint32_t CFM_SUBSCRIPT = 0x00030000u;  // with CFM_SUPERSCRIPT: the two effects share their mask
constexpr uint32_t CFM_SUPERSCRIPT = 0x00030000u;
constexpr uint32_t CFM_ANIMATION = 0x00040000u;
constexpr uint32_t CFM_STYLE = 0x00080000u;
constexpr uint32_t CFM_KERNING = 0x00100000u;
constexpr uint32_t CFM_SPACING = 0x00200000u;
constexpr uint32_t CFM_WEIGHT = 0x00400000u;
constexpr uint32_t CFM_UNDERLINETYPE = 0x00800000u;
constexpr uint32_t CFM_LCID = 0x02000000u;
constexpr uint32_t CFM_BACKCOLOR = 0x04000000u;
constexpr uint32_t CFM_CHARSET = 0x08000000u;
constexpr uint32_t CFM_OFFSET = 0x10000000u;
constexpr uint32_t CFM_FACE = 0x20000000u;
constexpr uint32_t CFM_COLOR = 0x40000000u;
constexpr uint32_t CFM_SIZE = 0x80000000u;

// Effect bits.
constexpr uint32_t CFE_BOLD = 0x00000001u;
constexpr uint32_t CFE_ITALIC = 0x00000002u;
constexpr uint32_t CFE_UNDERLINE = 0x00000004u;
constexpr uint32_t CFE_STRIKEOUT = 0x00000008u;
constexpr uint32_t CFE_PROTECTED = 0x00000010u;
constexpr uint32_t CFE_LINK = 0x00000020u;
constexpr uint32_t CFE_SUBSCRIPT = 0x00010000u;
constexpr uint32_t CFE_SUPERSCRIPT = 0x00020000u;
constexpr uint32_t CFE_AUTOBACKCOLOR = 0x04000000u;
constexpr uint32_t CFE_AUTOCOLOR = 0x40000000u;

constexpr size_t KX_LF_FACESIZE = 32;

// First and last character position of a range of the output text.
struct CHARRANGE {
  int32_t cpMin;
  int32_t cpMax;
};

// A character format; the narrow one (84 bytes) has a UTF-8 face name, the
// wide one (116 bytes) a UTF-16 one, and nothing else differs.
template <typename FaceChar>
struct CharFormat2 {
  uint32_t cbSize;
  uint32_t dwMask;
  uint32_t dwEffects;
  int32_t yHeight;
  int32_t yOffset;
  COLORREF crTextColor;
  uint8_t bCharSet;
  uint8_t bPitchAndFamily;
  FaceChar szFaceName[KX_LF_FACESIZE];
  uint16_t wWeight;
  int16_t sSpacing;
  COLORREF crBackColor;
  uint32_t lcid;
  uint32_t dwReserved;
  int16_t sStyle;
  uint16_t wKerning;
  uint8_t bUnderlineType;
  uint8_t bAnimation;
  uint8_t bRevAuthor;
  uint8_t bUnderlineColor;
};
using CHARFORMAT2A = CharFormat2<char>;
using CHARFORMAT2W = CharFormat2<char16_t>;
static_assert(sizeof(CHARFORMAT2A) == 84, "narrow character format has no padding");
static_assert(sizeof(CHARFORMAT2W) == 116, "wide character format keeps its layout");

// A colour of four components; formats use the low byte of the first three.
struct KXColor {
  uint32_t red;
  uint32_t green;
  uint32_t blue;
  uint32_t alpha;  // ignored by text formats; 255 in every colour the system defines

  constexpr COLORREF ToColorRef() const {
    return KX_RGB(static_cast<uint8_t>(red), static_cast<uint8_t>(green), static_cast<uint8_t>(blue));
  }
};

// Font weight on the usual 100..900 scale.
enum ETextStrength : uint16_t {
  KX_TEXT_NORMAL = 400,
  KX_TEXT_MEDIUM = 500,
  KX_TEXT_BOLD = 700,
};

class KX_EXPORT CFormatInfo {
 public:
  CFormatInfo();
  explicit CFormatInfo(const KXColor& color);
  CFormatInfo(const KXColor& color, ETextStrength weight);
  CFormatInfo(const KXColor& color, bool italic, ETextStrength weight);
  explicit CFormatInfo(ETextStrength weight);
  CFormatInfo(bool italic, ETextStrength weight);
  CFormatInfo(const KXColor& foreground, const KXColor& background, ETextStrength weight, bool italic);
  explicit CFormatInfo(const CHARFORMAT2A& format);
  explicit CFormatInfo(const CHARFORMAT2W& format);

  void setColor(COLORREF color);
  void setColor(uint8_t red, uint8_t green, uint8_t blue);
  void setColor(const KXColor& color);
  void clearColor();
  void addColor(const COLORREF& color);
  void setBackColor(COLORREF color);
  void setBackColor(uint8_t red, uint8_t green, uint8_t blue);
  void setBackColor(const KXColor& color);
  void clearBackColor();
  void setBold(ETextStrength weight, bool on);
  void setBold(bool on);
  void setItalic(const bool& on);
  void setUnderline(const bool& on);
  void setPitchAndFamily(const unsigned char& pitchAndFamily);
  void setStyle(const CHARFORMAT2A* format);
  void setStyle(const void* format);
  void ClearFormat();
  const CHARFORMAT2A& MergeFormat(const CHARFORMAT2A& other);

  static bool FormatEqual(const CHARFORMAT2A& a, const CHARFORMAT2A& b, uint32_t mask);
  static void InitializeDefaultFormat(const CHARFORMAT2A& format);
  static const CHARFORMAT2A& GetDefaultFormat();
  static bool HasDefaultFormat();
  static CHARFORMAT2A WideToNarrow(const CHARFORMAT2W& format);
  static CHARFORMAT2W NarrowToWide(const CHARFORMAT2A& format);

  static const KXColor SCARY_BACKGROUND;

  CHARRANGE m_Range;
  CHARFORMAT2A m_Format;
  bool m_ApplyAtEnd;
};

// Process-wide default formats by severity (the four error names share one object).
KX_EXPORT const CFormatInfo& DefaultInfoFormat();
KX_EXPORT const CFormatInfo& DefaultWarningFormat();
KX_EXPORT const CFormatInfo& DefaultErrorFormat();
KX_EXPORT const CFormatInfo& DefaultAbortFormat();
KX_EXPORT const CFormatInfo& DefaultFailFormat();
KX_EXPORT const CFormatInfo& DefaultUnknownFormat();
KX_EXPORT const CFormatInfo& DefaultDiagnosticFormat();
KX_EXPORT const CFormatInfo& DefaultLogFormat(TEST_STATUS status);
