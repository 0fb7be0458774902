/*
 * Reads and writes bit fields and the 64-bit pointer in a TRB's four words, and hands out a typed
 * view only after checking the TRB's type.
 */
#include "hostctl/trb.h"

#include "hostctl/logging.h"

namespace {

// Shifting a 32-bit value by 32 is undefined, so a full-word field is handled apart. Width 5 gives
// 0x1F.
uint32_t Mask(uint8_t width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }

}  // namespace

uint32_t TrbView::Get(TrbField field) const { return (m_words[field.dword & 3] >> field.shift) & Mask(field.width); }

void TrbView::Set(TrbField field, uint32_t value) {
  const uint32_t mask = Mask(field.width) << field.shift;
  uint32_t& word = m_words[field.dword & 3];
  // Value bits beyond the field's width are cut off, so neighbouring fields keep their contents.
  word = (word & ~mask) | ((value << field.shift) & mask);
}

uint64_t TrbView::Pointer() const { return m_words[0] | (uint64_t{m_words[1]} << 32); }

void TrbView::SetPointer(uint64_t value) {
  m_words[0] = static_cast<uint32_t>(value);
  m_words[1] = static_cast<uint32_t>(value >> 32);
}

CXHCITrb::~CXHCITrb() = default;

TrbView CXHCITrb::ViewOf(uint32_t type) {
  ThrowUnless(Type() == type);
  return TrbView(words);
}

TrbView CXHCITrb::AsNormal() { return ViewOf(kTrbNormal); }
TrbView CXHCITrb::AsSetupStage() { return ViewOf(kTrbSetupStage); }
TrbView CXHCITrb::AsDataStage() { return ViewOf(kTrbDataStage); }
TrbView CXHCITrb::AsStatusStage() { return ViewOf(kTrbStatusStage); }
TrbView CXHCITrb::AsCommandCompletionEvent() { return ViewOf(kTrbCommandCompletionEvent); }
