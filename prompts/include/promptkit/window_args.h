// WINDOW_ARGS: optional placement and look of one prompt. The caller fills it;
// the prompt copies it whole when it is made. Qt-free.
#pragma once

#include <cstdint>

struct WINDOW_ARGS {
  int32_t weight = 0;  // any value shows the prompt text bold
  bool hasWeight = false;
  uint32_t color = 0;  // 0x00BBGGRR
  bool hasColor = false;
  int32_t width = 0;  // exact outer size
  int32_t height = 0;
  bool hasSize = false;
  int32_t widthIncrease = 0;  // growth over the template (ignored when a size is set)
  int32_t heightIncrease = 0;
  bool hasSizeIncrease = false;
  uint32_t beepType = 0;  // beep when the prompt opens
  bool hasBeep = false;
  int32_t indexOffset = 0;  // added to every index the multiple selection reports
  bool hasIndexOffset = false;

  WINDOW_ARGS& SetWeight(int32_t value) { weight = value; hasWeight = true; return *this; }
  WINDOW_ARGS& SetColor(uint32_t value) { color = value; hasColor = true; return *this; }
  WINDOW_ARGS& SetSize(int32_t w, int32_t h) { width = w; height = h; hasSize = true; return *this; }
  WINDOW_ARGS& SetSizeIncrease(int32_t w, int32_t h) {
    widthIncrease = w;
    heightIncrease = h;
    hasSizeIncrease = true;
    return *this;
  }
  WINDOW_ARGS& SetBeep(uint32_t type) { beepType = type; hasBeep = true; return *this; }
  WINDOW_ARGS& SetIndexOffset(int32_t value) { indexOffset = value; hasIndexOffset = true; return *this; }
};
