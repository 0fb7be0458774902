// The audio class 3 assertion catalogue: 1063 rows in four blocks ("UAC3"
// from row 0, "UAC3_BADD" from 610, "UAC3_FMT" from 1006, "UAC3_TERM" from
// 1050), two parallel tables indexed by the row: the tag with the parts of
// the section number, and the requirement sentence. The row number is the
// assertion's identity.
#pragma once

#include <cstdint>

#include <platform/export.h>

struct _USB_assertTypes;

inline constexpr uint32_t kUac3AssertionRows = 1063;

// The first row of each block.
inline constexpr uint32_t kUac3BaddFirstRow = 610;
inline constexpr uint32_t kUac3FmtFirstRow = 1006;
inline constexpr uint32_t kUac3TermFirstRow = 1050;

// Rows the tests of this module log, by tag and section.
enum Uac3_Assertion_Rows : uint32_t {
  UAC3_3_3_2 = 1,
  UAC3_3_4_2_1 = 7,
  UAC3_3_4_3_2 = 9,
  UAC3_3_14_1 = 35,
  UAC3_4_1_1 = 70,
  UAC3_4_1_4 = 73,
};

extern KX_EXPORT _USB_assertTypes UAC3AssertionNumbers_A[kUac3AssertionRows];
extern KX_EXPORT const char* UAC3AssertionDescriptionStrings[kUac3AssertionRows];
