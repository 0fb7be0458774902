// The formatted output between the worker thread that runs the tests and the
// output window. The buffer draws nothing: it produces an ordered list of
// items (text with a format, or a format change) that the output window
// applies in order. A process-wide stack of nested formats lets a caller push
// a format, write, and pop it with the display restored to the format in force
// before.
#pragma once

#include <benchcore/TextFormat.h>
#include <platform/export.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

template <typename T>
class CBasicFormattedString;

// One entry of the output: with text it is a text item whose text ends with
// one insertion blank; without text it is a format item.
struct KX_EXPORT COutputItem {
  std::unique_ptr<std::u16string> m_pText;
  CFormatInfo m_Format;

  bool HasText() const { return m_pText != nullptr; }
};

using COutputItemTable = std::vector<COutputItem>;

class KX_EXPORT COutputBuffer {
 public:
  COutputBuffer();
  virtual ~COutputBuffer();
  COutputBuffer(const COutputBuffer&) = delete;
  COutputBuffer& operator=(const COutputBuffer&) = delete;

  void AddItem(std::u16string_view text, const CFormatInfo* format);
  void AddItem(std::string_view text, const CFormatInfo* format);  // UTF-8
  void AddItem(std::u16string_view text, const CFormatInfo& format) { AddItem(text, &format); }
  void AddItem(std::string_view text, const CFormatInfo& format) { AddItem(text, &format); }
  // Plain C strings (a null text counts as empty).
  void AddItem(const char16_t* text, const CFormatInfo* format);
  void AddItem(const char* text, const CFormatInfo* format);
  void AddText(std::u16string_view text) { AddItem(text, nullptr); }
  void AddText(std::string_view text) { AddItem(text, nullptr); }

  void AddFormat(const CFormatInfo& format);
  void AddFormat(const CFormatInfo* format);
  void RemoveFormat(uint32_t count);
  void GetCurrentFormat(CFormatInfo& out, uint32_t count);
  size_t FormatDepth() const;

  void SetDefaultFormatInfo(const CHARRANGE& range);
  void SetDefaultFormatInfo();
  static void InitializeDefaultFormatInfo(const CHARFORMAT2A& format);
  static const CHARFORMAT2A& GetDefaultFormat();

  // Hands the items over: the caller owns the returned table; null when the
  // buffer holds nothing (the buffer then keeps its table).
  std::unique_ptr<COutputItemTable> GetText();
  static void DeleteDataTable(std::unique_ptr<COutputItemTable>& table);
  void Clear();

  // Verbose lines, shown only when KX_VERBOSITY_LEVEL lets them through.
  void AddVerbose(const CBasicFormattedString<char>& text, uint32_t level, const CFormatInfo& format);
  void AddVerbose(const CBasicFormattedString<char>& text, uint32_t level, COLORREF color);
  void AddVerbose(std::string_view text, uint32_t level, const CFormatInfo& format);
  void AddVerbose(std::string_view text, uint32_t level, COLORREF color);
  static uint32_t VerbosityLevel();
  static bool VerboseDisplay();
  // Whether a verbose line of `level` would be shown (AddVerbose with a
  // colour adds nothing otherwise): lets a caller skip building the text.
  static bool ShowsVerbose(uint32_t level);
  // Puts the verbose gate back to its state at process start (display off,
  // level 0), so that tests can read KX_VERBOSITY_LEVEL afresh.
  static void ResetVerboseGateForTesting();

  static const KXColor VERBOSE_TEXT_COLOR;

 private:
  void AppendItem(std::u16string&& textWithBlank, const CFormatInfo* format);
  void PushFormatLocked(const CFormatInfo& format);

  std::unique_ptr<COutputItemTable> m_pItems;

  static std::atomic<bool> m_sVerboseDisplay;
  static std::atomic<uint32_t> m_sVerbosityLevel;
};
