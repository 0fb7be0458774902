// An edit for numbers in a radix of 2 to 36. With its filter on, a printable
// character that is no digit of the radix is refused with a beep.
#pragma once

#include <QLineEdit>

#include <cstdint>

namespace rigprefs {

class CSuperEdit : public QLineEdit {
 public:
  explicit CSuperEdit(QWidget* parent = nullptr);

  // "0" to "9", then "a" to "z" in either case; -1 for no digit at all.
  static int DigitValue(char16_t c);
  static bool IsDigitOfRadix(char16_t c, uint8_t radix);

  // The text as a number in the radix, left to right; a character that is
  // no digit at all counts as 0xFFFFFFFF (the sum wraps as it goes).
  uint64_t GetValue() const;
  // Shows the value in the radix, upper-case letters, "0" for zero.
  void SetValue(uint64_t value);
  // Keeps the value of the text in the old radix, takes the new one (10
  // for a radix outside 2 to 36) and, with the filter on, shows the kept
  // value again.
  void SetRadix(uint8_t radix);

  uint8_t m_Radix = 10;
  uint8_t m_Filter = 0;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace rigprefs
