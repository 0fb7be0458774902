// Collects the GUI output's verbose lines (the kit's notices) while it lives.
#pragma once

#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>

#include <string>

class GuiOutput {
 public:
  GuiOutput() {
    CHARFORMAT2A format{};
    format.cbSize = sizeof format;
    COutputBuffer::InitializeDefaultFormatInfo(format);
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(&m_buffer);
  }
  ~GuiOutput() { CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr); }
  GuiOutput(const GuiOutput&) = delete;
  GuiOutput& operator=(const GuiOutput&) = delete;

  // What was posted since the last call.
  std::string Text() {
    std::string text;
    if (auto table = m_buffer.GetText()) {
      for (const auto& item : *table) {
        if (!item.HasText()) continue;
        std::string line;
        for (char16_t c : *item.m_pText) line += static_cast<char>(c);
        if (!line.empty() && line.back() == ' ') line.pop_back();
        text += line;
      }
    }
    return text;
  }

 private:
  COutputBuffer m_buffer;
};
