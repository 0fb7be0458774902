/*
 * Pins the texts TsStatusText and GetStatusDetail give for a status code, on either side of the
 * library's table. One test runs each row of a hand-typed list through both functions; the other
 * feeds them codes without a matching row, where the answer comes from the code's high bits or
 * from the caller's default text. The functions are checked side by side because the detail lookup
 * falls back on the short text.
 */
#include <gtest/gtest.h>

#include <desckit/status_text.h>

#include <string>

namespace {

// One row per known code. A null detail is a claim of its own: a negative code must then give its
// short text from both functions, as 0x80001002 gives "Access denied" twice.
struct Expected {
  uint32_t code;
  const char* shortText;
  const char* detail;  // null: the detail is the short text
};

// The known codes, short and detail texts, typed out independently of the
// library's table.
const Expected kKnown[] = {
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

}  // namespace

// The default texts passed in appear in no row, so a lookup that misses the table fails the
// comparison and cannot pass by luck.
TEST(StatusText, EveryKnownCodeHasItsShortAndDetailText) {
  // Fixes the number of rows, so adding or dropping a code means changing this count as well. The
  // loop below would pass over a shortened list without complaint.
  ASSERT_EQ(std::size(kKnown), 70u);
  size_t details = 0;
  for (const auto& e : kKnown) {
    SCOPED_TRACE(testing::Message() << std::hex << e.code);
    EXPECT_STREQ(TsStatusText(static_cast<RETURN_CODE>(e.code), "<default>"), e.shortText);
    // Bit 31 decides which detail is due. With it clear the detail is plain "Success" whatever the
    // row says: 0x00001004 has the short text "User Input terminated", yet its detail is
    // "Success".
    const bool negative = (e.code & 0x80000000u) != 0;
    if (!negative) {
      EXPECT_STREQ(GetStatusDetail(static_cast<RETURN_CODE>(e.code), "<unknown status>"), "Success");
    } else {
      EXPECT_STREQ(GetStatusDetail(static_cast<RETURN_CODE>(e.code), "<unknown status>"), e.detail ? e.detail : e.shortText);
    }
    details += e.detail != nullptr;
  }
  // Counts the rows that spell out a detail, even where it equals the short text, as for
  // 0x80007006. That row would pass the comparison above with a null as well, so only this total
  // notices if its detail is taken out.
  EXPECT_EQ(details, 23u);
}

// The short text of an unlisted code follows from its high bits. Bit 30 gives the warning text;
// otherwise bit 31 or bit 28 gives the failure text; with all three clear the caller's default is
// returned, or "Success" when that is null. So 0xC0001234 is a warning although bit 31 is set, and
// 0x10000000 a failure although it is not negative.
TEST(StatusText, FallbacksForCodesOutsideTheTable) {
  struct Case {
    uint32_t code;
    const char* defaultText;
    const char* shortText;
    const char* detail;
  };
  // For the detail, a code with bit 31 clear gets "Success", with a warning suffix if bit 30 is
  // set. A negative code is looked up by its low 24 bits: 0x90000000 leaves 0 and finds the detail
  // of 0x80000000. 0x84001006 leaves 0x001006, whose row has no detail; its whole value is then
  // tried as a short text and ends in the failure text.
  const Case cases[] = {
      {0x90000000u, nullptr, "<Unrecognized failure>", "Unspecified failure"},  // operator abort
      {0x40001234u, "dflt", "<Unrecognized warning>", "Success (with warning)"},
      {0xC0001234u, nullptr, "<Unrecognized warning>", "<Unrecognized warning>"},
      {0x00001234u, "dflt", "dflt", "Success"},
      {0x00001234u, nullptr, "Success", "Success"},
      {0x10000000u, "dflt", "<Unrecognized failure>", "Success"},
      {0x40000000u, nullptr, "<Unrecognized warning>", "Success (with warning)"},
      {0x3FFFFFFFu, nullptr, "<Unrecognized failure>", "Success"},  // bit 28 set, bit 30 clear
      {0x8000300Au, "dflt", "<Unrecognized failure>", "<Unrecognized failure>"},  // no text of its own
      {0x80004003u, "dflt", "<Unrecognized failure>", "<Unrecognized failure>"},
      // The detail key is the low 24 bits: bits 24 to 30 play no part ...
      {0xC5007009u, nullptr, "<Unrecognized warning>",
       "A device was not found.  Check that device is plugged into correct port"},
      // ... but a code without a detail falls through to its whole-code short text.
      {0x84001006u, "<unknown status>", "<Unrecognized failure>", "<Unrecognized failure>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    EXPECT_STREQ(TsStatusText(static_cast<RETURN_CODE>(c.code), c.defaultText), c.shortText);
    EXPECT_STREQ(GetStatusDetail(static_cast<RETURN_CODE>(c.code), c.defaultText), c.detail);
  }
}
