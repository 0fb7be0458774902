// The bridge catalogue: 522 rows under the prefix "BRIDGE", one per section
// number in the order the tags count, the texts the tests quote letter for
// letter, and the assertion line a row gives.
#include <bridgetests/assertions.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The section numbers by runs whose last part counts up: "3.1.1-23" is
// 3.1.1 to 3.1.23.
const char* const kRuns[] = {
    "1.4.1", "2.1", "3.1.1-23", "3.2.1.1-3", "3.2.1.1.1-5", "3.2.1.2.1-5", "3.2.2.1-2", "3.2.2.1.1-9",
    "3.2.2.2.1-9", "3.2.2.3.1-8", "3.2.3.1-2", "3.2.3.1.1-9", "3.2.3.2.1-8", "3.2.4.1", "3.2.4.1.1-6",
    "3.2.4.2.1-6", "4.1", "4.1.1.1-3", "4.1.2.1-18", "4.2.1.1", "4.2.2.1-16", "4.2.3.1-15", "4.2.4.1",
    "4.2.5.1-17", "4.2.6.1-27", "4.2.7.1-35", "4.2.8.1-34", "4.2.9.1-40", "4.2.10.1-62", "4.2.11.1-34",
    "5.1-12", "5.1.1-7", "5.2.1-22", "5.2.1.1-4", "5.2.2.1-9", "5.2.3.1-4", "5.2.4.1-2", "5.2.5.1-5",
    "5.3.1-7", "5.3.1.1-4", "5.3.2.1-3", "5.4.1-5", "5.4.1.1", "5.5.1-7", "5.6.1-2", "5.7.1-9",
    "5.8.1.1-9", "5.8.2.1-3", "5.8.3.1-5"};

std::vector<std::string> ExpectedSections() {
  std::vector<std::string> sections;
  // Each entry is copied into a std::string because the splitting below needs find, rfind and
  // substr, which a plain character pointer does not have.
  for (const std::string run : kRuns) {
    const size_t dash = run.find('-');
    // An entry without a dash stands for a single section and is taken as written, as with "1.4.1"
    // or "4.1".
    if (dash == std::string::npos) {
      sections.push_back(run);
      continue;
    }
    const size_t dot = run.rfind('.', dash);
    const std::string stem = run.substr(0, dot + 1);
    // The length leaves out both the dot and the dash: with the dot at 3 and the dash at 5 in
    // "3.1.1-23", one character is read, "1". std::stoi throws when no number stands there, so a
    // malformed run ends the test that called this instead of being skipped.
    const int first = std::stoi(run.substr(dot + 1, dash - dot - 1));
    const int last = std::stoi(run.substr(dash + 1));
    // Both ends belong to the run, so "5.1-12" gives twelve sections. Counting in integers keeps
    // 5.9 before 5.10, where sorting the texts would not. A run whose end lies below its start
    // would add nothing and show up only in the row count the catalogue test compares first.
    for (int n = first; n <= last; ++n) sections.push_back(stem + std::to_string(n));
  }
  return sections;
}

// Joins the parts of a row with dots, so that a row can be compared with the written form of a
// section number. The parts in use must come first and the null ones after them; a row that breaks
// this records a test failure but still yields a text, so the caller's own comparison runs too.
std::string SectionOf(const _USB_assertTypes& row) {
  // The order of this array is the order of the printed number. Nine parts are the most a row can
  // carry; the deepest sections in kRuns use five.
  const char* const parts[] = {row.Part1, row.Part2, row.Part3, row.Part4, row.Part5,
                               row.Part6, row.Part7, row.Part8, row.Part9};
  std::string section;
  // Remembers that a null part has been met, which is what tells a shorter number from one with a
  // gap in it.
  bool ended = false;
  for (const char* part : parts) {
    if (part == nullptr) {
      ended = true;
      // The loop goes on past the first null part instead of stopping, because only then can a
      // later part that is set be noticed.
      continue;
    }
    // EXPECT is needed here, since the fatal ASSERT forms return without a value and do not
    // compile in a function that returns a string. The parts "3", "1", null, "2" fail at this line
    // and still give "3.1.2", which looks like a proper number; the failure is the only sign of
    // the gap.
    EXPECT_FALSE(ended) << "a part after a null one";
    // The dot goes in front of a part only when something already stands in the text, so the
    // number neither starts nor ends with one.
    if (!section.empty()) section += '.';
    section += part;
  }
  return section;
}

// Walks the whole table by tag and holds each row against the number expected at that index.
// Problems within a row are mostly EXPECTs, so one run can report many wrong rows; the ASSERTs
// guard what the following lines dereference or index.
TEST(BridgeCatalogueTest, OneRowPerSectionInTagOrder) {
  const std::vector<std::string> expected = ExpectedSections();
  // Has to be fatal and come before the loop: expected is indexed by tag up to
  // kBridgeAssertionRows, and a shorter list would be read past its end.
  ASSERT_EQ(expected.size(), kBridgeAssertionRows);
  // Holds the sections met so far, so that a repeat is found wherever in the table the two rows
  // stand.
  std::set<std::string> seen;
  for (uint32_t tag = 0; tag < kBridgeAssertionRows; ++tag) {
    const _USB_assertTypes& row = BridgeAssertionNumbers_A[tag];
    ASSERT_NE(row.Prefix, nullptr);
    EXPECT_STREQ(row.Prefix, "BRIDGE") << tag;
    // Compares position by position, so a row inserted or dropped in the middle fails here for the
    // rows after it as well; the first tag reported is the place to look.
    EXPECT_EQ(SectionOf(row), expected[tag]) << tag;
    // insert returns false in second when the section is already in the set. The comparison above
    // would not notice a section repeated at the same places in both kRuns and the table; this one
    // does. The section is built again here, so a gap in the parts of a row is reported twice.
    EXPECT_TRUE(seen.insert(SectionOf(row)).second) << "section given twice: " << tag;
    // The descriptions are a separate array joined to the rows only by the tag. The check is fatal
    // because building a std::string from a null pointer on the next line would be undefined.
    ASSERT_NE(BridgeAssertionDescriptionStrings[tag], nullptr) << tag;
    const std::string text = BridgeAssertionDescriptionStrings[tag];
    // A plain, case-sensitive search of the text. It covers the rows that kQuoted does not list,
    // whose wording is not compared anywhere in these tests.
    EXPECT_NE(text.find("shall"), std::string::npos) << tag << ": a requirement says what shall be";
  }
}

// Each entry carries its own tag because the quoted rows have gaps: tag 65 is followed by 98, and
// 139 by 146, so the position in kQuoted says nothing about the row. The section is there as a
// second key that shows when a tag has come to mean another row.
struct QuotedRow {
  uint32_t tag;
  const char* section;
  const char* text;
};

// The rows whose texts the tests and the formats quote.
const QuotedRow kQuoted[] = {
    {0, "1.4.1", "A Billboard Only USB Type-C™ Bridge shall have no Connectors."},
    {1, "2.1", "A USB Type-C™ Bridge shall only be implemented as an integral part of a PDUSB Hub or as part of a PDUSB Device."},
    {2, "3.1.1", "A USB Type-C™ Bridge shall return and respond to all standard USB commands as defined in Chapter 9 of the USB 2.0 specification or Chapter 9 of the USB 3.1 specification."},
    {3, "3.1.2", "A USB Type-C™ Bridge shall return a Class value of 12h in its Interface descriptor."},
    {4, "3.1.3", "A USB Type-C™ Bridge shall return a Subclass value of 00h in its Interface Descriptor."},
    {5, "3.1.4", "A USB Type-C™ Bridge shall return a Protocol value of 00h in its Interface Descriptor."},
    {6, "3.1.5", "The USB Type-C™ Bridge Function shall be encapsulated in a single interface and shall not be part of any other Function."},
    {7, "3.1.6", "A USB Type-C™ Bridge interface shall contain one Interrupt IN endpoint."},
    {8, "3.1.7", "The Bridge Capability Descriptor shall immediately follow the Type-C™ Bridge Interface Descriptor in the list of descriptors returned by the USB Type-C Bridge."},
    {9, "3.1.8", "The bLength field of a Bridge Capability Descriptor shall be 07h."},
    {10, "3.1.9", "The bDescriptorType field of a Bridge Capability Descriptor shall be 21h (BRIDGE_CAPABILITY)."},
    {11, "3.1.10", "The bcdVersion field of a Bridge Capability Descriptor shall be 0100h."},
    {12, "3.1.11", "The bmConnectorMask field of a Bridge Capability Descriptor shall indicate the connectors a bridge can communicate with, where if a bit is set to one, then the USB Type-C™ Bridge shall be able to communicate with that Connector."},
    {13, "3.1.12", "The bmConnectorMask field of a Bridge Capability Descriptor shall not have more bits set than bNumConnectors field returned from Get Capability PPM Command."},
    {14, "3.1.13", "Bit 0 of the bmConnectorMask field of a Bridge Capability Descriptor is Reserved and shall be set to 0."},
    {15, "3.1.14", "Bit 0 of the bmAttributes field of a Bridge Capability Descriptor shall be set to 1 if the USB Type-C™ Bridge supports PPM functionality."},
    {16, "3.1.15", "Bit 1 of the bmAttributes field of a Bridge Capability Descriptor shall be set to 1 if the USB Type-C™ Bridge supports PAM functionality."},
    {17, "3.1.16", "Bit 2 of the bmAttributes field of a Bridge Capability Descriptor shall be set to 1 if the USB Type-C™ Bridge supports PFUM functionality."},
    {18, "3.1.17", "Bit 3 of the bmAttributes field of a Bridge Capability Descriptor shall be set to 1 if the USB Type-C™ Bridge supports Billboard functionality."},
    {19, "3.1.18", "Bits 4-7 of the bmAttributes field of a Bridge Capability Descriptor are Reserved and shall be set to 0."},
    {20, "3.1.19", "The Notification Endpoint of a USB Type-C™ Bridge shall be an Interrupt Endpoint (bmAttributes 3h)."},
    {21, "3.1.20", "The Notification Endpoint of a USB Type-C™ Bridge shall have a wMaxPacketSize of 40h."},
    {22, "3.1.21", "The Notification Endpoint of a USB Type-C™ Bridge shall have a bInterval of 04h."},
    {23, "3.1.22", "The bNotificationType field of the data structure that a USB Type-C™ Bridge shall return in a Notification Endpoint shall identify the notification type.  Valid values for the notification type are in the range 1h through 3h."},
    {24, "3.1.23", "The data structure that a USB Type-C™ Bridge shall return in a Notification Endpoint shall be at least 4 bytes."},
    {25, "3.2.1.1", "A USB Type-C™ Bridge that is not a Billboard Only USB Type-C Bridge shall support PPM functionality."},
    {26, "3.2.1.2", "A Billboard Only USB Type-C™ Bridge shall not support PPM functionality."},
    {27, "3.2.1.3", "A USB Type-C™ Bridge shall only use the PPM Commands and PPM Command Responses/PPM Asynchronous Notifications as defined in Section 4 of the USB Type-C Bridge specification."},
    {28, "3.2.1.1.1", "The bRequest field of a Send PPM Command request shall be set to 01h (SEND_PPM_COMMAND)."},
    {29, "3.2.1.1.2", "The wValue field of a SEND_PPM_COMMAND request shall be set to 00h."},
    {30, "3.2.1.1.3", "The lower byte of the wIndex field of a SEND_PPM_COMMAND request shall be set to the interface to which the Request is to be sent."},
    {31, "3.2.1.1.4", "The upper byte of the wIndex field of a SEND_PPM_COMMAND request shall be set to 00h."},
    {32, "3.2.1.1.5", "The USB Type-C™ Bridge Class Driver shall set the wLength field to the number of bytes in the Data field."},
    {33, "3.2.1.2.1", "The bNotificationType field of the USB Type-C™ Bridge PPM Notification sent back to the USB Type-C Bridge Class Driver shall be set to 01h (PPM_NOTIFICATION)."},
    {34, "3.2.1.2.2", "The bParam1 field of the USB Type-C™ Bridge PPM Notification sent back to the USB Type-C Bridge Class Driver shall be set to 00h."},
    {35, "3.2.1.2.3", "The bParam2 field of the USB Type-C™ Bridge PPM Notification sent back to the USB Type-C Bridge Class Driver shall be set to 00h."},
    {36, "3.2.1.2.4", "The bParam3 field of the USB Type-C™ Bridge PPM Notification sent back to the USB Type-C Bridge Class Driver shall be set to 00h."},
    {37, "3.2.1.2.5", "The Payload fields of the USB Type-C™ Bridge PPM Notification sent back to the USB Type-C Bridge Class Driver shall be Set to the PPM Command Response or PPM Asynchronous Notification. If there is any additional data associated with the PPM Command Response, that data shall be appended to the end of the PPM Command Response."},
    {38, "3.2.2.1", "Authentication Requests and Responses shall be as defined in the USB Type-C™ Authentication Specification Revision 1.0."},
    {39, "3.2.2.2", "A Billboard Only USB Type-C™ Bridge shall not support PAM functionality."},
    {40, "3.2.2.1.1", "The USB Type-C™ Bridge Class driver shall encapsulate either an Authentication Request or Authentication Response in the Data field of a SEND_PD_DATA request."},
    {41, "3.2.2.1.2", "The bRequest field of an Authentication Request or Authentication Response request shall be set to 02h (SEND_PD_DATA)."},
    {42, "3.2.2.1.3", "The low order byte of the wValue field of a SEND_PD_DATA request shall be set to 01h (AUTH)."},
    {43, "3.2.2.1.4", "If the Target of a SEND_PD_DATA request is SOP, then the high order byte of the wValue field shall be set to 0."},
    {44, "3.2.2.1.5", "If the Target of a SEND_PD_DATA request is SOP', then the high order byte of the wValue field shall be set to 1."},
    {45, "3.2.2.1.6", "If the Target of a SEND_PD_DATA request is SOP'', then the high order byte of the wValue field shall be set to 2."},
    {46, "3.2.2.1.7", "The low order byte of the wIndex field shall be set to the Interface to which the Request is to be sent."},
    {47, "3.2.2.1.8", "The high order byte of the wIndex field of a SEND_PD_DATA request shall be set to the Connector Number of the Connector being addressed."},
    {48, "3.2.2.1.9", "The USB Type-C™ Bridge Class Driver shall set the wLength field of a SET_PD_DATA request to the number of bytes in the Data field."},
    {49, "3.2.2.2.1", "The USB Type-C™ Bridge shall send any received Authentication Request or Authentication Response in the Data that is sent in response to the GET_PD_DATA request."},
    {50, "3.2.2.2.2", "The bRequest field of an Authentication Request or Authentication Response request shall be set to 03h (GET_PD_DATA)."},
    {51, "3.2.2.2.3", "The low order byte of the wValue field of a GET_PD_DATA request shall be set to 01h (AUTH)."},
    {52, "3.2.2.2.4", "If the Target of a GET_PD_DATA request is SOP, then the high order byte of the wValue field shall be set to 0."},
    {53, "3.2.2.2.5", "If the Target of a GET_PD_DATA request is SOP', then the high order byte of the wValue field shall be set to 1."},
    {54, "3.2.2.2.6", "If the Target of a GET_PD_DATA request is SOP'', then the high order byte of the wValue field shall be set to 2."},
    {55, "3.2.2.2.7", "The low order byte of the wIndex field shall be set to the Interface to which the Request is to be sent."},
    {56, "3.2.2.2.8", "The high order byte of the wIndex field of a GET_PD_DATA request shall be set to the Connector Number of the Connector being addressed."},
    {57, "3.2.2.2.9", "The USB Type-C™ Bridge Class Driver shall set the wLength field of a GET_PD_DATA request to the maximum number of bytes the USB Type-C Bridge may return in response to this Request."},
    {58, "3.2.2.3.1", "The Authentication Notification shall be sent by the USB Type-C™ Bridge to indicate to the OSAM that it has either received Authentication-related data from a PD Product attached to a Connector on the Device Container or failed to transmit an Authentication Request or Response to a PD Product attached to a Connector on the Device Container."},
    {59, "3.2.2.3.2", "The bNotificationType field of the Authentication Notification sent by the USB Type-C™ Bridge shall be set to 02h (PD_NOTIFICATION)."},
    {60, "3.2.2.3.3", "The bParam1 field of the Authentication Notification sent by the USB Type-C™ Bridge shall be set to the Connector Number of the Connector being authenticated."},
    {61, "3.2.2.3.4", "The bParam2 field of the Authentication Notification sent by the USB Type-C™ Bridge shall be set to 01h (AUTH)."},
    {62, "3.2.2.3.5", "The bParam3 field of the Authentication Notification sent by the USB Type-C™ Bridge shall be set to 00h (Success) if the Request or Response was transmitted successfully and there is associated data for the OSAM to retrieve."},
    {63, "3.2.2.3.6", "The bParam3 field of the Authentication Notification sent by the USB Type-C™ Bridge shall be set to 80h (Error) if the USB Type-C Bridge encountered an error in transmitting a Request or Response and there is no data for the OSAM to retrieve."},
    {64, "3.2.2.3.7", "The bParam3 field of the Authentication Notification sent by the USB Type-C™ Bridge shall be set to 01h (Not Supported) if the Request or Response was transmitted successfully and a Not_Supported PD Message was received in response."},
    {65, "3.2.2.3.8", "There shall be no Payload in the Authentication Notification sent back to the USB Type-C™ Bridge Class Driver."},
    {98, "4.1", "An OSPM shall only use data structures and PPM Commands that are defined in Chapter 4 of the Universal Serial Bus Type-C™ Bridge Specification."},
    {99, "4.1.1.1", "The COMMAND Data Structure is sent as the Data of a SEND_PPM_COMMAND Request, and defines the PPM Command that shall be executed by the PPM in the USB Type-C™ Bridge."},
    {100, "4.1.1.2", "The Command field of the COMMAND data structure shall be set to the command that the OSPM wishes the PPM to execute."},
    {101, "4.1.1.3", "The Reserved field of the COMMAND data structure is reserved and shall be set to 00h."},
    {102, "4.1.2.1", "When the PPM completes a PPM Command or when it detects an Asynchronous Event on one of its Connectors it shall send a PPM Command Response or a PPM Asynchronous Notification respectively to the OSPM."},
    {103, "4.1.2.2", "All Reserved fields of the PPM Command Response or PPM Asynchronous Notification Data Structure are reserved and shall be set to 0."},
    {104, "4.1.2.3", "The Connect Change Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure shall be set to the Connector Number that a change occurred on."},
    {105, "4.1.2.4", "The Connect Change Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure shall be less than or equal to the maximum number of connectors supported on the platform."},
    {106, "4.1.2.5", "If no changes occurred on any Connector, the Connect Change Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure shall be set to 0."},
    {107, "4.1.2.6", "The Data Length field of the PPM Command Response or PPM Asynchronous Notification Data Structure shall be less than or equal to 38h (MAX_DATA_LENGTH)."},
    {108, "4.1.2.7", "The Data Length field of the PPM Command Response or PPM Asynchronous Notification Data Structure shall be set to 0 for an Asynchronous PPM Notification."},
    {109, "4.1.2.8", "The Not Supported Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure shall be set to 1 by the PPM if it does not currently support a PPM command."},
    {110, "4.1.2.9", "The PPM shall set the Cancel Completed Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure to 1 after it has completed a CANCEL command."},
    {111, "4.1.2.10", "The PPM shall set the Reset Completed Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure to 1 after it has completed a PPM_RESET command."},
    {112, "4.1.2.11", "If the Reset Completed Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure is set to 1, then all other fields in the Structure shall be set to 0."},
    {113, "4.1.2.12", "The PPM shall clear the Reset Completed Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure upon receiving the next PPM command, unless that command is PPM_RESET."},
    {114, "4.1.2.13", "The Busy Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure shall be ignored."},
    {115, "4.1.2.14", "The Acknowledge Command Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure shall be to one when it completes the ACK_PCR_PAN (Acknowledge PPM Command Response and/or PPM Asynchronous Notification) Command."},
    {116, "4.1.2.15", "The PPM shall automatically reset the Acknowledge Command Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure when it receives the next PPM Command from the OSPM."},
    {117, "4.1.2.16", "If the Acknowledge Command Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure is set to 1, then all other fields other than the Connector Change Indicator shall be set to 0."},
    {118, "4.1.2.17", "PPM shall set the Error Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure to 1 if it encounters an error when executing the PPM Command sent to it by the OSPM. The Error Indicator field shall only be valid when the Command Completed Indicator field is set to one."},
    {119, "4.1.2.18", "The Command Completed Indicator field of the PPM Command Response or PPM Asynchronous Notification Data Structure shall be set to 1 upon completion of a PPM Command sent to it by the OSPM."},
    {138, "4.2.3.2", "The Command field of a CANCEL Command shall be set to 02h (CANCEL)."},
    {139, "4.2.3.3", "The Data Length field of a CANCEL Command shall be set to 00h."},
    {146, "4.2.3.10", "The Cancel Completed Indicator field of a CANCEL Response shall be set to 1."},
};

TEST(BridgeCatalogueTest, QuotedTextsAreKeptLetterForLetter) {
  for (const QuotedRow& row : kQuoted) {
    // Both arrays are indexed with this tag next, so a tag beyond the table has to end the test
    // first.
    ASSERT_LT(row.tag, kBridgeAssertionRows);
    EXPECT_EQ(SectionOf(BridgeAssertionNumbers_A[row.tag]), row.section) << row.tag;
    // Both sides are character pointers, so EXPECT_STREQ is needed to compare the characters;
    // EXPECT_EQ would compare addresses. A difference in spacing, case or the bytes of the
    // trademark sign is enough to fail.
    EXPECT_STREQ(BridgeAssertionDescriptionStrings[row.tag], row.text) << row.tag;
  }
}

// One tag and the complete line expected for it, with the parentheses, the colon after the prefix
// and the single space before the text.
struct LineCase {
  uint32_t tag;
  const char* line;
};

// Checks how the row and its description are put together into one line. The expected lines are
// written out instead of being built with SectionOf, so a mistake in that helper cannot hide one
// in the formatting.
TEST(BridgeCatalogueTest, ARowPrintsItsPrefixSectionAndText) {
  // The cases cover section numbers of three parts and of five. The trademark sign is written as
  // an escape here and as the character itself in kQuoted; both must come out as the same bytes,
  // or one of the two tests fails. The last case is two adjacent literals that the compiler joins,
  // so the space at the end of the first belongs to the line.
  const LineCase cases[] = {
      {0, "(BRIDGE: 1.4.1) A Billboard Only USB Type-C\u2122 Bridge shall have no Connectors."},
      {3, "(BRIDGE: 3.1.2) A USB Type-C\u2122 Bridge shall return a Class value of 12h in its Interface descriptor."},
      {28, "(BRIDGE: 3.2.1.1.1) The bRequest field of a Send PPM Command request shall be set to 01h "
           "(SEND_PPM_COMMAND)."},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(FormatAssertion(c.tag, BridgeAssertionNumbers_A, BridgeAssertionDescriptionStrings, true), c.line);
  }
  EXPECT_EQ(SectionOf(BridgeAssertionNumbers_A[BRIDGE_ASSERTION_LAST]), "5.8.3.5");
}

}  // namespace
