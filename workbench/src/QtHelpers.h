// Small Qt conversions the main dialog's windows share.
#pragma once

#include <workbench/DialogLogic.h>

#include <benchcore/TextFormat.h>

#include <planreader/engine/OutputPane.h>

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QRect>

#include <exception>
#include <string>

namespace workbench {

inline QColor ToQColor(COLORREF color) {
  return QColor(KX_GetRValue(color), KX_GetGValue(color), KX_GetBValue(color));
}

inline QRect ToQRect(const CRectI& r) { return QRect(r.x, r.y, r.w, r.h); }
inline CRectI ToRect(const QRect& r) { return CRectI{r.x(), r.y(), r.width(), r.height()}; }

// The dialog base units of a font: the average width of the Latin letters
// (rounded as the platform does) and the line height.
struct BaseUnits {
  int32_t x = 6;
  int32_t y = 13;
};

inline BaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  BaseUnits units;
  units.x = std::max(1, (width / 26 + 1) / 2);
  units.y = std::max(1, metrics.height());
  return units;
}

inline QRect DluToPixels(const QFont& font, int32_t x, int32_t y, int32_t w, int32_t h) {
  const BaseUnits units = BaseUnitsOf(font);
  return ToQRect(DialogUnitsToPixels(CRectI{x, y, w, h}, units.x, units.y));
}

// Runs a small window's handler; anything it throws is written to the output
// window and goes no further (into Qt).
template <class Work>
void Guarded(const char* where, Work&& work) noexcept {
  try {
    work();
  } catch (const std::exception& error) {
    try {
      AppendOutputLine(std::string("Internal error in ") + where + ": " + error.what(), nullptr);
    } catch (...) {
    }
  } catch (...) {
    try {
      AppendOutputLine(std::string("Internal error in ") + where + ".", nullptr);
    } catch (...) {
    }
  }
}

}  // namespace workbench
