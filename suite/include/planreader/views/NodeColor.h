// The colours of a suite tree item: decided from the node's kind, the item's
// check box and selection, whether a run is going on and the node's results.
// A pure decision, so that the tree view only paints what it is told and the
// rules can be checked without a widget.
#pragma once

#include <benchcore/TextFormat.h>
#include <platform/export.h>

#include <cstdint>

class CNodeInfo;

// Answers of GetDocNodeColor: keep the default drawing, or draw with the
// colours written to the outputs.
constexpr uint64_t KX_CDRF_DODEFAULT = 0;
constexpr uint64_t KX_CDRF_NEWFONT = 2;

// The four system colours the tree falls back on.
struct CDocDefaultColors {
  COLORREF windowText = 0;
  COLORREF window = 0;
  COLORREF buttonText = 0;
  COLORREF buttonFace = 0;
};

// What the tree knows about the item being painted.
struct CTreeItemDrawState {
  bool checked = false;   // its box is ticked
  bool selected = false;  // it is the selected item
};

// Replaces the default colours (the view passes its palette's colours when it
// is set up and whenever the palette changes). GUI thread only.
KX_EXPORT void UpdateDocObjectDefaultColors(const CDocDefaultColors& colors);
KX_EXPORT CDocDefaultColors GetDocObjectDefaultColors();

// Writes the text and background colour of the item and returns
// KX_CDRF_NEWFONT, or returns KX_CDRF_DODEFAULT when the item keeps the
// default drawing (the outputs may then hold the default colours, or be
// untouched when there is no node).
KX_EXPORT uint64_t GetDocNodeColor(COLORREF& textColor, COLORREF& backColor, const bool& isDebug, bool running,
                                   const CNodeInfo* node, const CTreeItemDrawState& item);
