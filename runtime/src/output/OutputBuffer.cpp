// The output buffer: item table, format stack and the verbose gate.
#include <benchcore/OutputBuffer.h>

#include "output/OutputLock.h"
#include "support/Errors.h"
#include "support/Trace.h"

#include <corekit/formatting.h>
#include <platform/utf.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kx::benchcore {

// Collects text and format changes as a list of items that a reader takes whole with GetText. Each
// added format is also merged onto a stack shared by all buffers, and taking one off appends an
// item that restores the look below it. Item table and stack change only under one recursive lock,
// so locked methods can call each other. Verbose text first passes a static gate that the
// constructor sets from the environment. The default format must be initialized before a removal
// can empty the stack.
kx::platform::RecursiveMutex& OutputLock() {
  static kx::platform::RecursiveMutex lock;
  return lock;
}

}  // namespace kx::benchcore

namespace {

using kx::benchcore::OutputLockGuard;

// The merged formats in force, innermost last; shared by every buffer.
std::vector<CHARFORMAT2A>& FormatStack() {
  static std::vector<CHARFORMAT2A> stack;
  return stack;
}

CFormatInfo FormatItemFor(const CHARFORMAT2A& format) {
  CFormatInfo item(format);
  item.m_Range = {0, 0};
  item.m_ApplyAtEnd = true;
  return item;
}

// Reads KX_VERBOSITY_LEVEL the way a %u conversion does: leading white space
// skipped, an optional sign, then decimal digits (a minus wraps around).
// Returns false when no number can be read from the start of the value.
bool ParseLeadingUnsigned(const char* text, uint32_t& value) {
  errno = 0;
  char* end = nullptr;
  // "12abc" gives 12 and "-1" gives 4294967295; "abc" leaves end at text, which is the failure
  // case below.
  const unsigned long parsed = std::strtoul(text, &end, 10);
  if (end == text) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace

// The gate is atomic because AddVerbose and ShowsVerbose read it without taking the output lock.
std::atomic<bool> COutputBuffer::m_sVerboseDisplay{false};
std::atomic<uint32_t> COutputBuffer::m_sVerbosityLevel{0};
const KXColor COutputBuffer::VERBOSE_TEXT_COLOR{127, 0, 127, 255};

// The gate is static, so each new buffer applies the environment again for all of them. A value
// that is not a number, such as "abc", still turns the display on but leaves the level as it was.
COutputBuffer::COutputBuffer() : m_pItems(std::make_unique<COutputItemTable>()) {
  OutputLockGuard lock;
  const char* env = std::getenv("KX_VERBOSITY_LEVEL");
  if (env != nullptr && env[0] != '\0') {
    m_sVerboseDisplay = true;
    uint32_t level = 0;
    if (ParseLeadingUnsigned(env, level)) m_sVerbosityLevel = level;
  }
}

COutputBuffer::~COutputBuffer() {
  OutputLockGuard lock;
  m_pItems.reset();
  FormatStack().clear();
}

// Empty text without a format is dropped, but empty text with a format still makes an item,
// holding just the blank.
void COutputBuffer::AddItem(std::u16string_view text, const CFormatInfo* format) {
  if (text.empty() && format == nullptr) return;
  std::u16string withBlank;
  withBlank.reserve(text.size() + 1);
  withBlank.append(text);
  withBlank.push_back(u' ');
  AppendItem(std::move(withBlank), format);
}

void COutputBuffer::AddItem(std::string_view text, const CFormatInfo* format) {
  if (text.empty() && format == nullptr) return;
  std::u16string withBlank = kx::platform::Utf8ToUtf16(text);
  withBlank.push_back(u' ');
  AppendItem(std::move(withBlank), format);
}

// A null pointer counts as empty text, so it still yields an item when a format is given.
void COutputBuffer::AddItem(const char16_t* text, const CFormatInfo* format) {
  AddItem(text != nullptr ? std::u16string_view(text) : std::u16string_view(), format);
}

void COutputBuffer::AddItem(const char* text, const CFormatInfo* format) {
  AddItem(text != nullptr ? std::string_view(text) : std::string_view(), format);
}

void COutputBuffer::AppendItem(std::u16string&& textWithBlank, const CFormatInfo* format) {
  COutputItem item;
  item.m_Format = format != nullptr ? *format : CFormatInfo();
  // The range covers the added blank too: "abc" gets {0, 4}.
  if (item.m_Format.m_ApplyAtEnd) {
    item.m_Format.m_Range = {0, static_cast<int32_t>(textWithBlank.size())};
  }

  OutputLockGuard lock;
  if (format != nullptr) {
    // The stack receives the merged format while the item keeps the one passed in. The entry stays
    // in force until RemoveFormat or a reset takes it off.
    PushFormatLocked(*format);
    item.m_pText = std::make_unique<std::u16string>(std::move(textWithBlank));
    m_pItems->push_back(std::move(item));
    return;
  }
  // Plain text joins the preceding text and so shares its format: "ab" then "cd" leaves "abcd ". A
  // format-only item has no text, so what follows it starts an item of its own.
  if (!m_pItems->empty() && m_pItems->back().HasText()) {
    std::u16string& last = *m_pItems->back().m_pText;
    last.pop_back();  // its insertion blank; the new text brings its own
    last.append(textWithBlank);
    return;
  }
  item.m_Format.m_Format.dwMask = 0;
  item.m_pText = std::make_unique<std::u16string>(std::move(textWithBlank));
  m_pItems->push_back(std::move(item));
}

// The caller must hold the output lock. Merging with the top makes every entry complete in itself:
// red pushed over bold is stored as red and bold, so later code needs to look only at the last
// entry.
void COutputBuffer::PushFormatLocked(const CFormatInfo& format) {
  CFormatInfo merged = format;
  std::vector<CHARFORMAT2A>& stack = FormatStack();
  if (!stack.empty()) merged.MergeFormat(stack.back());
  stack.push_back(merged.m_Format);
}

void COutputBuffer::AddFormat(const CFormatInfo& format) {
  OutputLockGuard lock;
  PushFormatLocked(format);
  COutputItem item;
  item.m_Format = format;
  m_pItems->push_back(std::move(item));
}

void COutputBuffer::AddFormat(const CFormatInfo* format) {
  if (format != nullptr) AddFormat(*format);
}

// Appends one item for each level taken off and stops early when the stack runs empty, so a count
// above the depth does no harm.
void COutputBuffer::RemoveFormat(uint32_t count) {
  OutputLockGuard lock;
  std::vector<CHARFORMAT2A>& stack = FormatStack();
  for (uint32_t i = 0; i < count && !stack.empty(); ++i) {
    // Read before pop_back, which destroys the entry. The mask is the merged one, so it also
    // covers properties inherited from lower entries.
    const uint32_t poppedMask = stack.back().dwMask;
    stack.pop_back();
    COutputItem item;
    if (!stack.empty()) {
      // Put back exactly the properties the popped format had set.
      CHARFORMAT2A restore = stack.back();
      restore.dwMask = poppedMask;
      item.m_Format = FormatItemFor(restore);
    } else {
      item.m_Format = FormatItemFor(CFormatInfo::GetDefaultFormat());
    }
    m_pItems->push_back(std::move(item));
  }
}

// Only a count of 0 makes this a pure query; otherwise levels are popped and restore items
// appended first. Range and m_ApplyAtEnd of the result are left alone.
void COutputBuffer::GetCurrentFormat(CFormatInfo& out, uint32_t count) {
  OutputLockGuard lock;
  RemoveFormat(count);
  const std::vector<CHARFORMAT2A>& stack = FormatStack();
  out.m_Format = stack.empty() ? CFormatInfo::GetDefaultFormat() : stack.back();
}

size_t COutputBuffer::FormatDepth() const {
  OutputLockGuard lock;
  return FormatStack().size();
}

void COutputBuffer::SetDefaultFormatInfo(const CHARRANGE& range) {
  OutputLockGuard lock;
  const CHARFORMAT2A& def = CFormatInfo::GetDefaultFormat();  // throws before anything changes
  FormatStack().clear();
  COutputItem item;
  item.m_Format = CFormatInfo(def);
  item.m_Format.m_Range = range;
  item.m_Format.m_ApplyAtEnd = true;
  m_pItems->push_back(std::move(item));
}

void COutputBuffer::SetDefaultFormatInfo() { SetDefaultFormatInfo(CHARRANGE{-1, -1}); }

void COutputBuffer::InitializeDefaultFormatInfo(const CHARFORMAT2A& format) {
  OutputLockGuard lock;
  CFormatInfo::InitializeDefaultFormat(format);
}

const CHARFORMAT2A& COutputBuffer::GetDefaultFormat() { return CFormatInfo::GetDefaultFormat(); }

std::unique_ptr<COutputItemTable> COutputBuffer::GetText() {
  OutputLockGuard lock;
  if (m_pItems->empty()) return nullptr;
  std::unique_ptr<COutputItemTable> taken = std::move(m_pItems);
  // A fresh table goes in at once because the other methods use m_pItems without a null check. The
  // format stack stays, so later text continues in the current format.
  m_pItems = std::make_unique<COutputItemTable>();
  return taken;
}

void COutputBuffer::DeleteDataTable(std::unique_ptr<COutputItemTable>& table) { table.reset(); }

void COutputBuffer::Clear() {
  OutputLockGuard lock;
  m_pItems->clear();
  FormatStack().clear();
}

void COutputBuffer::AddVerbose(std::string_view text, uint32_t level, const CFormatInfo& format) {
  kx::benchcore::TraceOutputVerbose(text);
  // Level 0 passes even with the display off. With the display on and a verbosity of 2, levels 1
  // and 2 pass and 3 does not.
  const bool shown = (m_sVerboseDisplay.load() || level == 0) && level <= m_sVerbosityLevel.load();
  if (!shown) return;
  // Held across both calls so that no other thread can add text between the push and the pop of
  // this format.
  OutputLockGuard lock;
  AddItem(text, &format);
  RemoveFormat(1);
}

bool COutputBuffer::ShowsVerbose(uint32_t level) {
  return (m_sVerboseDisplay.load() || level == 0) && level <= m_sVerbosityLevel.load();
}

void COutputBuffer::AddVerbose(std::string_view text, uint32_t level, COLORREF color) {
  // Tested before the other overload is called, so text stopped here does not reach the trace
  // either.
  if (!ShowsVerbose(level)) return;
  CFormatInfo format;
  format.setColor(color & 0xFFFFFFu);
  AddVerbose(text, level, format);
}

void COutputBuffer::AddVerbose(const CBasicFormattedString<char>& text, uint32_t level,
                               const CFormatInfo& format) {
  AddVerbose(std::string_view(text.c_str()), level, format);
}

void COutputBuffer::AddVerbose(const CBasicFormattedString<char>& text, uint32_t level, COLORREF color) {
  AddVerbose(std::string_view(text.c_str()), level, color);
}

uint32_t COutputBuffer::VerbosityLevel() { return m_sVerbosityLevel.load(); }

bool COutputBuffer::VerboseDisplay() { return m_sVerboseDisplay.load(); }

void COutputBuffer::ResetVerboseGateForTesting() {
  m_sVerboseDisplay = false;
  m_sVerbosityLevel = 0;
}
