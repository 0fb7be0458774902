/*
 * Turns a RETURN_CODE into fixed text through one constant table that is searched row by row.
 * TsStatusText matches the whole 32-bit code and falls back on the flag bits; GetStatusDetail
 * first answers codes without the failure bit, then matches on the low 24 bits and hands what is
 * left to TsStatusText. Both return string literals or the caller's own default, so there is
 * nothing to free. The table is fixed at compile time, so the lookups share no mutable state.
 */
#include "desckit/status_text.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

struct StatusText {
  uint32_t code;  // the RETURN_CODE's bits
  const char* shortText;
  // For a row with null here, GetStatusDetail reaches the short text through TsStatusText.
  const char* detail;  // null where the detail is the short text
};

// The one table of known codes: 70 short texts, 23 of them with a detail.
constexpr StatusText kStatusTexts[] = {
    {0x00000000u, "Success", nullptr},
    {0x00001004u, "User Input terminated", nullptr},
    {0x00001005u, "User Input timeout", nullptr},
    {0x80000000u, "General failure", "Unspecified failure"},
    {0x80001000u, "Not implemented", nullptr},
    {0x80001001u, "Not supported", nullptr},
    {0x80001002u, "Access denied", nullptr},
    {0x80001003u, "Cannot open log", nullptr},
    {0x80001004u, "Log not open", nullptr},
    {0x80001005u, "Log write error", nullptr},
    {0x80001006u, "Destination buffer too small", nullptr},
    {0x80001007u, "Couldn't create User Input object", "Attempt to create a User Input object failed"},
    {0x80001008u, "A Registry operation failed", "Internal error: a Windows registry operation failed."},
    {0x80002000u, "Invalid interface", "The host interface is invalid"},
    {0x80003000u, "Transfer type undefined", nullptr},
    {0x80003001u, "Invalid packet size", nullptr},
    {0x80003002u, "Invalid transfer type", nullptr},
    {0x80003003u, "Invalid option", nullptr},
    {0x80003004u, "Parameter can't change", nullptr},
    {0x80003005u, "Endpoint not found", nullptr},
    {0x80003006u, "Invalid response mode", nullptr},
    {0x80003007u, "Endpoint write error", nullptr},
    {0x80003008u, "Endpoint read error", nullptr},
    {0x80003009u, "Endpoint open error", nullptr},
    {0x8000300Cu, "Endpoint configuration failed", nullptr},
    {0x80004000u, "Transfer timeout", nullptr},
    {0x80004001u, "Transfer error", nullptr},
    {0x80004002u, "Missed microframe", nullptr},
    {0x80004004u, "Transfer hard error", nullptr},
    {0x80004005u, "Babble error", nullptr},
    {0x80004007u, "Data buffer hard error", nullptr},
    {0x80004008u, "Stall error", nullptr},
    {0x80004009u, "Transfer active", nullptr},
    {0x8000400Au, "Transfer insufficient resources", nullptr},
    {0x8000400Bu, "Transfer insufficient data", nullptr},
    {0x8000400Cu, "Transfer returned unexpected data", "The data returned in the transfer has an unexpected value"},
    {0x8000400Fu, "Transfer did not respond as expected", "A transfer did not respond with the expected status"},
    {0x80005000u, "Wait abandoned", nullptr},
    {0x80005001u, "Wait timeout", nullptr},
    {0x80007000u, "Enable slot error", "Error getting a new Slot from Host Controller"},
    {0x80007001u, "Input context error", "Error allocating or initializing the Input Context for the Host controller"},
    {0x80007002u, "Init endpoint error", "Error setting up Default Endpoint 0"},
    {0x80007003u, "Set address error",
     "Error Setting the address for the device via the xHCI Host Controller SetAddress Command"},
    {0x80007004u, "Port status error", "Error trying to get the port status"},
    {0x80007005u, "No device connected", "Port Status did not report a connected device"},
    {0x80007006u, "Memory allocation error", "Memory allocation error"},
    {0x80007007u, "Host initialization error", "Host Initialization failed"},
    {0x80007008u, "Port function error", "A Port function failed"},
    {0x80007009u, "No device", "A device was not found.  Check that device is plugged into correct port"},
    {0x8000700Au, "Evaluate context error", "Error performing \"Evaluate Context\" to change device parameters"},
    {0x8000700Bu, "Get hub descriptor error", "Error getting hub descriptor during enumeration"},
    {0x8000700Cu, "Get device descriptor error", "Error getting device descriptor during enumeration"},
    {0x8000700Du, "Get dev notification error", "Error checking dev notification during enumeration"},
    {0x8000700Eu, "Link helper error", nullptr},
    {0x8000700Fu, "Enumeration failure", nullptr},
    {0x80008008u, "NULL pointer error", "Internal error: NULL pointer"},
    {0x80008009u, "Value out of range error", "Internal error: value out of range"},
    {0x8000800Au, "Unexpected pointer type error", "Internal error: the pointer has an unexpected dynamic type"},
    {0x8000800Bu, "Downstream port not found", nullptr},
    {0x8000800Cu, "Downstream device not found", nullptr},
    {0x8000800Du, "Upstream port not found", nullptr},
    {0x8000800Eu, "USB component didn't respond to query", nullptr},
    {0x8000800Fu, "Test procedure timed out", nullptr},
    {0x80008010u, "Test procedure aborted by user", nullptr},
    {0x80008011u, "Test procedure didn't complete", nullptr},
    {0x80008012u, "Invalid function parameter error", nullptr},
    {0x80008013u, "Bad port status error", nullptr},
    {0x80008014u, "USB component inconsistency error", nullptr},
    {0xC0004003u, "Transfer soft error", nullptr},
    {0xC0004006u, "Data buffer soft error", nullptr},
};
// Adding or removing a row stops the build until this count is updated as well.
static_assert(std::size(kStatusTexts) == 70);

// Evaluated at compile time; each comparison adds 0 or 1 to the count.
constexpr std::size_t CountDetails() {
  std::size_t n = 0;
  for (const auto& entry : kStatusTexts) n += entry.detail != nullptr;
  return n;
}
// Catches a detail that is added or lost while the number of rows stays the same.
static_assert(CountDetails() == 23);

// A code can carry several of these bits, as 0xC0004003 has both failure and warning, so the order
// in which they are tested decides the text.
constexpr uint32_t kFailureBit = 0x80000000u;
constexpr uint32_t kWarningBit = 0x40000000u;
constexpr uint32_t kAbortBit = 0x10000000u;

}  // namespace

// The result is never null. A listed code wins over the flag tests, and defaultText counts only
// for an unlisted code with none of the three flags, such as 0x00001234.
const char* TsStatusText(RETURN_CODE rc, const char* defaultText) {
  const auto code = static_cast<uint32_t>(rc);
  for (const auto& entry : kStatusTexts) {
    if (entry.code == code) return entry.shortText;
  }
  // Must come before the failure test: an unlisted 0xC0001234 has both bits and reads as a
  // warning, while 0x80001234 reads as a failure.
  if (code & kWarningBit) return "<Unrecognized warning>";
  if ((code & kAbortBit) || (code & kFailureBit)) return "<Unrecognized failure>";
  return defaultText ? defaultText : "Success";
}

// Never returns null, which PrintErrorDetail relies on when it formats the text with %s.
const char* GetStatusDetail(RETURN_CODE rc, const char* defaultText) {
  const auto code = static_cast<uint32_t>(rc);
  // Without the failure bit, neither the table nor defaultText plays a part: 0x40000000 gives
  // "Success (with warning)".
  if ((code & kFailureBit) == 0) return (code & kWarningBit) ? "Success (with warning)" : "Success";
  // Bits 24 to 30 play no part: the detail keys are the low 24 bits of the
  // failure codes that have one.
  const uint32_t low = code & 0x00FFFFFFu;
  // 0x80007005 and 0x90007005 both reduce to 0x007005 and get the same detail. The keys of the
  // rows with a detail differ in these bits, so the row order does not matter.
  for (const auto& entry : kStatusTexts) {
    if (entry.detail != nullptr && (entry.code & kFailureBit) && (entry.code & 0x00FFFFFFu) == low) {
      return entry.detail;
    }
  }
  // 0x80001000 has a row without a detail, so the exact match gives "Not implemented". 0x81001000
  // has the same low bits but no exact match, and ends as "<Unrecognized failure>".
  return TsStatusText(rc, defaultText);
}
