// The library's exports: one lock around the process-wide state, and nothing
// escapes to the caller but a result code.
#include <reportdefreader/ReportDefReader.h>

#include "descriptor_parser.h"
#include "library_state.h"
#include "warning_box.h"

#include <mutex>
#include <string>
#include <vector>

namespace reportdef {

std::mutex& LibraryLock() {
  static std::mutex lock;
  return lock;
}

DescriptorParser& LibraryState() {
  static DescriptorParser parser;
  return parser;
}

}  // namespace reportdef

using reportdef::LibraryLock;
using reportdef::LibraryState;

namespace {

// The usage-table faults of the parse, shown after the lock is released: a
// warning box waits for a person, and no other thread may wait for the
// library meanwhile.
void ShowTableMessages(const std::vector<std::string>& messages) {
  for (const std::string& text : messages) {
    try {
      reportdef::ShowWarningBox(text);
    } catch (...) {
      // Out of memory for the message: the parse result stands.
    }
  }
}

}  // namespace

KX_EXTERN_C int32_t iExtParseDescriptor(void* /*reserved*/, const uint8_t* descriptor, const uint32_t* length,
                                        PARSER_RESPONSE_STRUCT* items, uint32_t* capacity, uint64_t* cookie) {
  if (length == nullptr || capacity == nullptr) return kParseInternalError;
  int32_t result = kParseInternalError;
  std::vector<std::string> messages;
  {
    std::lock_guard<std::mutex> lock(LibraryLock());
    try {
      result = LibraryState().Parse(descriptor, *length, items, *capacity, cookie);
    } catch (...) {
      result = kParseInternalError;
    }
    messages = LibraryState().Tables().TakeMessages();
  }
  ShowTableMessages(messages);
  return result;
}

KX_EXTERN_C int32_t iGetFieldInfo(FIELD_QUERY* query) {
  if (query == nullptr) return -1;
  std::lock_guard<std::mutex> lock(LibraryLock());
  return reportdef::GetFieldInfo(LibraryState().Model(), *query);
}

KX_EXTERN_C int32_t iGetHeaderInfo(FIELD_QUERY* query) {
  if (query == nullptr) return -1;
  try {
    std::lock_guard<std::mutex> lock(LibraryLock());
    return reportdef::GetHeaderInfo(LibraryState().Model(), *query);
  } catch (...) {
    return -1;
  }
}

KX_EXTERN_C int32_t iCookRawData(const uint8_t* data, uint32_t length, uint8_t showReportId, FIELD_QUERY* query) {
  if (query == nullptr) return -1;
  std::lock_guard<std::mutex> lock(LibraryLock());
  return reportdef::CookRawData(LibraryState().Model(), data, length, showReportId, *query);
}

KX_EXTERN_C int32_t iGetReportId(uint8_t firstByte) {
  std::lock_guard<std::mutex> lock(LibraryLock());
  return LibraryState().Model().ReportIdsDeclared() ? firstByte : 0;
}

KX_EXTERN_C void FreeCookie(uint64_t* cookie) {
  if (cookie == nullptr) return;
  std::lock_guard<std::mutex> lock(LibraryLock());
  LibraryState().FreeCookie(cookie);
}
