// What the audio fuzz runs share: a failed check ends the run at once (a
// crash the runner reports), and a log whose lines go nowhere but whose
// every row must lie inside the catalogue.
#pragma once

#include <audiotests/catalogue.h>
#include <audiotests/checks.h>

namespace audiofuzz {

inline void Check(bool condition) {
  if (!condition) __builtin_trap();
}

class QuietLog : public uac3::Uac3Log {
 public:
  void AssertUac3(TEST_STATUS, uint32_t row) override { Check(row < kUac3AssertionRows); }
  using uac3::Uac3Log::AssertUac3;
  void AssertUsb2At(TEST_STATUS, uint32_t) override {}

 protected:
  void WriteStyled(TEST_STATUS, uac3::Style, const char*) override {}
};

}  // namespace audiofuzz
