/*
 * A line edit for an unsigned number in radix 2 to 36. The text is the only store of the value:
 * GetValue parses it and SetValue rewrites it, both in the current radix.
 */
#include <rigprefs/SuperEdit.h>

#include <QApplication>
#include <QKeyEvent>

namespace rigprefs {

CSuperEdit::CSuperEdit(QWidget* parent) : QLineEdit(parent) {}

int CSuperEdit::DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  return -1;
}

bool CSuperEdit::IsDigitOfRadix(char16_t c, uint8_t radix) {
  const int digit = DigitValue(c);
  return digit >= 0 && digit < radix;
}

uint64_t CSuperEdit::GetValue() const {
  uint64_t value = 0;
  for (const QChar c : text()) {
    const int digit = DigitValue(c.unicode());
    // A letter beyond the radix still counts with its own value, as the filter's digit table gives it.
    const uint64_t addend = digit >= 0 ? static_cast<uint64_t>(digit) : 0xFFFFFFFFu;
    // "1F" in radix 16 gives 1 * 16 + 15 = 31; empty text gives 0.
    value = value * m_Radix + addend;
  }
  return value;
}

void CSuperEdit::SetValue(uint64_t value) {
  setText(QString::number(value, m_Radix).toUpper());
}

void CSuperEdit::SetRadix(uint8_t radix) {
  // Must be read before m_Radix changes: "FF" in radix 16 is kept as 255 and, with a filter set,
  // rewritten as "255" for radix 10.
  const uint64_t kept = GetValue();
  m_Radix = radix >= 2 && radix <= 36 ? radix : 10;
  if (m_Filter != 0) SetValue(kept);
}

void CSuperEdit::keyPressEvent(QKeyEvent* event) {
  const QString typed = event->text();
  if (m_Filter != 0 && typed.size() == 1 && typed[0].isPrint() && !IsDigitOfRadix(typed[0].unicode(), m_Radix)) {
    QApplication::beep();
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

}  // namespace rigprefs
