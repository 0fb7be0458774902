// The GUI logger (output buffer and report page) and the dummy logger.
#include <benchcore/Logger.h>

#include <benchcore/AppState.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TestLog.h>

#include "output/OutputLock.h"

#include <corekit/exceptions.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Takes off at most one line end, counting "\r\n" as one, so "ok\n\n" becomes "ok\n". Text that
// ends up empty is replaced by "\n", so an empty line still reaches the report. The pointer must
// not be null; InternalWrite replaces null before calling.
std::string WithoutOneLineEnd(const char* text) {
  std::string report = text;
  if (report.size() >= 2 && report.compare(report.size() - 2, 2, "\r\n") == 0) {
    report.resize(report.size() - 2);
  } else if (!report.empty() && (report.back() == '\n' || report.back() == '\r')) {
    report.pop_back();
  }
  if (report.empty()) report = "\n";
  return report;
}

std::string HexColor(const char* prefix, COLORREF color) {
  char text[64];
  std::snprintf(text, sizeof text, "%s#%02X%02X%02X", prefix, KX_GetRValue(color), KX_GetGValue(color),
                KX_GetBValue(color));
  return text;
}

}  // namespace

KXLoggerGUI::KXLoggerGUI(COutputBuffer* buffer) : m_pOutputBuffer(buffer) {
  // InternalWrite uses the buffer without a check, so a null one has to be stopped here.
  if (buffer == nullptr) throw KXRunTimeException("INTERNAL ERROR: NULL output buffer.");
  buffer->Clear();
}

KXLoggerGUI::~KXLoggerGUI() {
  // DumpSummaryCounts sets its flag before anything else, so a summary already asked for is not
  // written a second time.
  if (SummaryDumped()) return;
  try {
    DumpSummaryCounts();
  } catch (...) {
    // The summary is best effort once the suite is closing.
  }
}

std::string KXLoggerGUI::MakeReportStyle(const CFormatInfo* format) {
  if (format == nullptr) return std::string();
  const CHARFORMAT2A& f = format->m_Format;
  std::string style;
  auto add = [&style](const std::string& part) {
    if (!style.empty()) style += ';';
    style += part;
  };
  // The weight is held between 300 and 900: 200 becomes 300, 700 stays, 1000 becomes 900.
  if ((f.dwMask & (CFM_WEIGHT | CFM_BOLD)) != 0) {
    const unsigned weight = std::clamp<unsigned>(f.wWeight, 300, 900);
    add("font-weight: " + std::to_string(weight));
  }
  if ((f.dwMask & CFM_ITALIC) != 0) add("font-style:italic");
  if ((f.dwMask & CFM_UNDERLINE) != 0) add("text-decoration:underline");
  if ((f.dwMask & CFM_COLOR) != 0) add(HexColor("color:", f.crTextColor));
  if ((f.dwMask & CFM_BACKCOLOR) != 0) add(HexColor("display=inline;background-color:", f.crBackColor));
  return style;
}

RETURN_CODE KXLoggerGUI::InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo* format) {
  if (text == nullptr) text = "";
  const size_t length = std::char_traits<char>::length(text);
  std::string display = text;
  // The length test comes first because an empty text has no last character to look at.
  if (length == 0 || text[length - 1] != '\n') display += "\r\n";

  if (status == TEST_STATUS_INFO && format == nullptr) {
    m_pOutputBuffer->AddItem(std::string_view(display), nullptr);
  } else {
    // For a status without severity bits GetDefaultFormat may log a diagnostic through the given
    // logger. That happens before the lock is taken, so the diagnostic cannot land between the
    // three items below.
    const bool noSeverity = (status & TEST_STATUS_SEVERITY_MASK) == 0;
    const CFormatInfo shown =
        format != nullptr ? *format : KXLogger::GetDefaultFormat(status, noSeverity ? CAppState::Log() : nullptr);
    // The three items go in together so that another writer cannot slip
    // text in between the format and its removal.
    kx::benchcore::OutputLockGuard lock;
    m_pOutputBuffer->AddFormat(shown);
    m_pOutputBuffer->AddItem(std::string_view(display), nullptr);
    m_pOutputBuffer->RemoveFormat(1);
  }

  // The report gets the caller's text without the added "\r\n", and a style only when the caller
  // gave a format; the default format chosen above stays in the window.
  if (CTestLog* entry = CAppState::CurrentTestLog()) {
    const std::string report = WithoutOneLineEnd(text);
    const std::string style = MakeReportStyle(format);
    entry->Write(status, report.c_str(), style.empty() ? nullptr : style.c_str());
  }
  return 0;
}

CDummyTULog::CDummyTULog() = default;

CDummyTULog::~CDummyTULog() = default;

TEST_STATUS CDummyTULog::StartTest(const char*, unsigned int) { return 0; }

// Hands the status straight back, with none of the conversions that KXLogger::CompleteTest makes.
TEST_STATUS CDummyTULog::StopTest(TEST_STATUS status) { return status; }

RETURN_CODE CDummyTULog::InternalWrite(TEST_STATUS, const char*, const CFormatInfo*) { return 0; }
