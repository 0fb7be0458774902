// The Device Identification page checks: one page's designator list rule by
// rule, and the checks of an ordering over every LUN's page (length against
// bytes received, the one NAA designator of the logical unit, the same target
// port and target device designators on neighbouring LUNs).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <scsitests/device_id_pages.h>
#include <scsitests/frame.h>

#include "recording_log.h"

namespace {

using namespace uas;
using uastest::Bytes;
using uastest::Join;
using uastest::RecordingLog;

// The checks return a RETURN_CODE whose failures have the top bit set, so the tests cast the
// result to uint32_t before comparing it with these unsigned codes. kShort is expected where fewer
// than four bytes remain for a descriptor header, kBroken where a descriptor breaks a rule or runs
// past its list.
constexpr uint32_t kFail = 0x80000000u;
constexpr uint32_t kShort = 0x8000400Bu;
constexpr uint32_t kBroken = 0x8000400Cu;

// The defaults describe a designator that breaks no rule for the logical unit: code set 1,
// protocol 0 and PIV clear. A case names just the field it changes, so the rule it breaks can be
// read from the row itself.
struct Shape {
  uint8_t codeSet = 1;
  uint8_t protocol = 0;
  bool piv = false;
};

// Builds the four header bytes, then the body. Byte 0 holds the protocol in its high half and the
// code set in its low half; byte 1 holds PIV in the top bit, the association from bit 4 and the
// type in the low half. Type 4, association 1 and a body of four bytes give 01 14 00 04. The
// length takes one byte, so a body must stay below 256 bytes.
Bytes Designator(uint8_t type, uint8_t association, Bytes body, Shape shape = {}) {
  Bytes d{static_cast<uint8_t>(shape.protocol << 4 | shape.codeSet),
          static_cast<uint8_t>((shape.piv ? 0x80 : 0) | association << 4 | type), 0,
          static_cast<uint8_t>(body.size())};
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// An NAA designator of `length` bytes, its NAA field in the first.
Bytes Naa(uint8_t naa, uint8_t length, uint8_t association = 0, Shape shape = {}) {
  // The filler value is arbitrary, but the first byte is not: its high half is the NAA field that
  // selects the format, so naa 6 gives 0x6A. The empty check keeps a length of 0 from writing to
  // an element that does not exist.
  Bytes body(length, 0x5A);
  if (!body.empty()) body[0] = static_cast<uint8_t>(naa << 4 | 0x0A);
  return Designator(3, association, body, shape);
}

// These designators take 20, 8 and 12 bytes with their headers. They must stay above the tables
// that use them, because objects at namespace scope in one source file are initialised in the
// order they are written.
const Bytes kLunNaa = Naa(6, 16);
const Bytes kTargetPort = Designator(4, 1, {0, 0, 0, 1});
const Bytes kTargetName = Designator(8, 2, {'s', 'i', 'm', ':', 'u', 'a', 's', 0}, {.codeSet = 3});

// PAGE LENGTH counts the list alone, without the four header bytes in front of it: a list of 40
// bytes gives the length 0x0028 and a page of 44 bytes.
Bytes Page(const Bytes& list) {
  return Join({{0x00, 0x83, static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())}, list});
}

// The expected lines are compared as a whole vector, so a row fixes the text, number and order of
// all the lines logged at FAIL. An empty vector therefore means that nothing may be logged at that
// status.
struct ListCase {
  const char* name;
  Bytes page;
  uint32_t result;
  std::vector<std::string> failLines;
};

class DesignatorListTest : public testing::TestWithParam<ListCase> {};

// Result and FAIL lines are judged together, because a rule could be logged and its code still be
// lost on the way out. The heading is expected in every case, even for an empty list.
TEST_P(DesignatorListTest, JudgesEachDescriptor) {
  RecordingLog log;
  EXPECT_EQ(static_cast<uint32_t>(CheckDesignatorList(log, GetParam().page)), GetParam().result);
  EXPECT_EQ(log.TextsAt(TEST_STATUS_FAIL), GetParam().failLines);
  EXPECT_TRUE(log.Has("\nChecking descriptor lengths:\n"));
}

// Stray bytes and a descriptor past the list are told apart by the header. After the 20 bytes of
// kLunNaa, one to three bytes cannot hold a header and give kShort. With eight bytes left the
// header can be read, but its length of 8 needs 4 + 8 = 12 bytes, which gives kBroken. An NAA
// designator of four bytes breaks two rules, the minimum of 8 and the length of its own format, so
// it logs two lines. PIV and protocol are refused for association 0 and accepted for a target
// port.
const ListCase kListCases[] = {
    {"Empty", Page({}), 0, {}},
    {"GoodLunPortAndDevice", Page(Join({kLunNaa, kTargetPort, kTargetName})), 0, {}},
    {"NaaFormatsOfEightBytes", Page(Join({Naa(2, 8), Naa(3, 8, 1), Naa(5, 8, 2)})), 0, {}},
    {"OneStrayByte", Page(Join({kLunNaa, {0x01}})), kShort,
     {"1 bytes left in data buffer.  Must be at least 4 for Designation Descriptor."}},
    {"ThreeStrayBytes", Page(Join({kLunNaa, {0x01, 0x02, 0x03}})), kShort,
     {"3 bytes left in data buffer.  Must be at least 4 for Designation Descriptor."}},
    {"DescriptorPastTheList", Page(Join({kLunNaa, {0x01, 0x14, 0x00, 0x08, 1, 2, 3, 4}})), kBroken,
     {"8 bytes left in data buffer.  Must be at least 12 for this descriptor."}},
    {"Naa6OfEightBytes", Page(Naa(6, 8)), kBroken,
     {"DesignatorLength 8 incorrect for type NAA IEEE IEEE Registered Extended\n"}},
    {"Naa5OfSixteenBytes", Page(Naa(5, 16)), kBroken,
     {"DesignatorLength 16 incorrect for type NAA Designator IEEE Registered\n"}},
    {"Naa2OfTwelveBytes", Page(Naa(2, 12)), kBroken, {"DesignatorLength 12 incorrect for type NAA IEEE Extended\n"}},
    {"Naa3OfTwelveBytes", Page(Naa(3, 12)), kBroken,
     {"DesignatorLength 12 incorrect for type NAA Designator Locally Assigned\n"}},
    {"Naa3InAsciiCodeSet", Page(Naa(3, 8, 0, {.codeSet = 2})), kBroken,
     {"Code set is 2.  Must be 1 for NAA Locally Assigned\n"}},
    {"Naa2InAsciiCodeSet", Page(Naa(2, 8, 0, {.codeSet = 2})), kBroken,
     {"Code set is 2.  Must be 1 for NAA IEEE Extended\n"}},
    {"Naa5InUtf8CodeSet", Page(Naa(5, 8, 0, {.codeSet = 3})), kBroken,
     {"Code set is 3.  Must be 1 for NAA IEEE Registered\n"}},
    {"Naa6InAsciiCodeSet", Page(Naa(6, 16, 0, {.codeSet = 2})), kBroken,
     {"Code set is 2.  Must be 1 for NAA IEEE Registered Extended\n"}},
    {"Naa1Unrecognised", Page(Naa(1, 8)), kBroken, {"Unrecognized NAA value:  1\n"}},
    {"NaaShorterThanEight", Page(Naa(5, 4)), kBroken,
     {"DesignatorType = 3  Association = 0  Designator length = 4\nInvalid length for NAA Designator, must be greater "
      "than or equal to 8\n",
      "DesignatorLength 4 incorrect for type NAA Designator IEEE Registered\n"}},
    {"NaaShorterThanEightOfTheTargetDevice", Page(Naa(5, 4, 2)), kBroken,
     {"DesignatorType = 3  Association = 2  Designator length = 4\nInvalid length for NAA Designator, must be greater "
      "than or equal to 8\n",
      "DesignatorLength 4 incorrect for type NAA Designator IEEE Registered\n"}},
    // The header ends the page: its NAA field lies past the bytes received.
    {"NaaFieldPastThePage", Page(Designator(3, 0, {})), kBroken,
     {"DesignatorType = 3  Association = 0  Designator length = 0\nInvalid length for NAA Designator, must be greater "
      "than or equal to 8\n",
      "Unrecognized NAA value:  0\n"}},
    {"PivOnTheLogicalUnit", Page(Designator(1, 0, {'S', 'I', 'M'}, {.codeSet = 2, .piv = true})), kBroken,
     {"PIV is 1 in a designator with association 0.  Must be 0\n"}},
    {"ProtocolOnTheLogicalUnit", Page(Designator(2, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {.protocol = 9})), kBroken,
     {"Protocol Identifier is 9 in a designator with association 0.  Must be 0\n"}},
    {"PivAndProtocolOnATargetPort", Page(Designator(4, 1, {0, 0, 0, 1}, {.protocol = 9, .piv = true})), 0, {}},
    // A broken rule is logged and the walk goes on to the next descriptor.
    {"WalkGoesOnAfterARule", Page(Join({Naa(1, 8), Naa(6, 8)})), kBroken,
     {"Unrecognized NAA value:  1\n", "DesignatorLength 8 incorrect for type NAA IEEE IEEE Registered Extended\n"}},
};

// The name field becomes the last part of the test's name, so it must be unique in the table and
// hold only letters, digits and underscores, as googletest demands.
INSTANTIATE_TEST_SUITE_P(Cases, DesignatorListTest, testing::ValuesIn(kListCases),
                         [](const testing::TestParamInfo<ListCase>& info) { return info.param.name; });

// A plain TEST derives from testing::Test and has no parameter. It can share the suite name
// because the parameterised cases are registered under the prefix Cases/.
TEST(DesignatorListTest, LogsEachDescriptorsHeader) {
  RecordingLog log;
  EXPECT_EQ(CheckDesignatorList(log, Page(kTargetPort)), 0);
  EXPECT_TRUE(log.Has("\nDesignation Descriptor [01 14 00 04]\n"));
  EXPECT_TRUE(log.Has("\tDesignatorType = 4\n\tAssociation = 1\n\tDesignatorLength = 4\n"));
}

// By the claimed length the descriptor fits exactly, 4 + 4 = 8 bytes, so the length check does not
// stop the walk. The NAA field would be byte 8, one past the end of the vector.
TEST(DesignatorListTest, ReadsNothingPastTheSpanItIsGiven) {
  // PAGE LENGTH claims 8 bytes; only the header of one descriptor arrived.
  const Bytes page = {0x00, 0x83, 0x00, 0x08, 0x01, 0x03, 0x00, 0x04};
  RecordingLog log;
  EXPECT_EQ(static_cast<uint32_t>(CheckDesignatorList(log, page)), kBroken);
  // A field that was not received counts as 0, and 0 is no known NAA format. That is how the case
  // ends in a logged rule and not in a read outside the buffer.
  EXPECT_TRUE(log.Has("Unrecognized NAA value:  0\n"));
}

// Both lists are bare descriptors without the page header, unlike the page in ListCase. Passing a
// whole page here would make its header be taken for a descriptor.
struct SetCase {
  const char* name;
  Bytes a;
  Bytes b;
  uint32_t result;
  std::vector<std::string> failLines;
};

class DesignatorSetsTest : public testing::TestWithParam<SetCase> {};

// The search has a direction: each designator of list A with association 1 or 2 must have a
// partner in list B. Swapping the arguments would change the result of rows such as PortMissing.
TEST_P(DesignatorSetsTest, FindsListAsInListB) {
  RecordingLog log;
  EXPECT_EQ(static_cast<uint32_t>(CompareDesignatorSets(log, GetParam().a, GetParam().b)), GetParam().result);
  EXPECT_EQ(log.TextsAt(TEST_STATUS_FAIL), GetParam().failLines);
}

// The rows append the type and association to this prefix, for example "4 association 1\n". It is
// a std::string so that + works with a literal.
const std::string kNoMatch =
    "All LUNs should contain same set of descriptors with Association 1 or 2.\nDid not find matching descriptor type ";

// The search goes on after a designator without a partner, so BothMissingEachLogged expects two
// lines. A list A that is cut short or runs past its end returns kFail without a line at FAIL: in
// ARunsPastItsList the header asks for 4 + 8 bytes and only eight are there. A designator with an
// empty body that ends the list is still whole and must be found.
const SetCase kSetCases[] = {
    {"EmptyA", {}, Join({kTargetPort}), 0, {}},
    {"Same", Join({kLunNaa, kTargetPort, kTargetName}), Join({Naa(6, 16), kTargetPort, kTargetName}), 0, {}},
    // Only type and association have to match, the logical unit's own never.
    {"OtherValuesAndNoLunDesignator", Join({kLunNaa, kTargetPort}), Designator(4, 1, {0, 0, 0, 2}), 0, {}},
    {"PortMissing", Join({kTargetPort, kTargetName}), kTargetName, kFail, {kNoMatch + "4 association 1\n"}},
    {"BothMissingEachLogged", Join({kTargetPort, kTargetName}), kLunNaa, kFail,
     {kNoMatch + "4 association 1\n", kNoMatch + "8 association 2\n"}},
    {"SameTypeOtherAssociation", Designator(8, 2, {1, 2, 3, 4}), Designator(8, 1, {1, 2, 3, 4}), kFail,
     {kNoMatch + "8 association 2\n"}},
    // One way: what only B has is the count check's.
    {"OnlyBHasMore", kTargetPort, Join({kTargetPort, kTargetName}), 0, {}},
    {"AEndsWithAnEmptyDesignator", Join({kTargetPort, Designator(5, 1, {})}), Join({kTargetPort, Designator(5, 1, {})}), 0,
     {}},
    {"AHeaderCutShort", Join({kTargetPort, {0x01, 0x14}}), kTargetPort, kFail, {}},
    {"ARunsPastItsList", {0x01, 0x14, 0x00, 0x08, 0, 0, 0, 1}, kTargetPort, kFail, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DesignatorSetsTest, testing::ValuesIn(kSetCases),
                         [](const testing::TestParamInfo<SetCase>& info) { return info.param.name; });

// The received count defaults to the size of the page, and a row passes its own count to act out a
// transfer of another length. The copy does no bounds check, so the page must fit into the
// record's buffer.
LunVpdRecord Record(const Bytes& page, std::optional<uint32_t> received = std::nullopt) {
  LunVpdRecord record;
  std::copy(page.begin(), page.end(), record.page.begin());
  record.received = received.value_or(static_cast<uint32_t>(page.size()));
  return record;
}

// A designator header that ends the bytes received, and a byte of an
// earlier page left in the buffer where its NAA field would be.
LunVpdRecord StaleNaaByte() {
  // The page is 4 + 4 = 8 bytes, so received is 8 and byte 8 is the first one outside it. The 0x60
  // would read as NAA 6 if the check trusted the buffer; the expected value 0 shows that it goes
  // by the received count.
  LunVpdRecord record = Record(Page(Designator(3, 0, {})));
  record.page[8] = 0x60;
  return record;
}

// The list is 20 + 8 + 12 = 40 bytes, so the page has 44, the number the length messages in the
// table quote.
const Bytes kGoodPage = Page(Join({kLunNaa, kTargetPort, kTargetName}));
const char* const kCrossLun = "Making sure that all LUNs contain the same descriptors for association 1 and 2\n";
const char* const kNoNaa = "Did not find NAA Specific Descriptor (descriptor type 3, association 0) in data returned\n";

// The last two fields have defaults, so a row that expects no rows and no comparison between LUNs
// can leave them out. crossLun tells whether the heading of that comparison was logged, which
// shows how far the checks got.
struct PagesCase {
  const char* name;
  std::vector<LunVpdRecord> records;
  uint32_t result;
  std::vector<std::string> failLines;
  std::vector<uint32_t> rows = {};
  bool crossLun = false;
};

class DeviceIdPagesTest : public testing::TestWithParam<PagesCase> {};

// Two effects are expected whatever the result, even without records: the vector is emptied and
// the callback runs exactly once. An early return on a failing page must therefore keep both.
TEST_P(DeviceIdPagesTest, ChecksEveryPageThenNeighbours) {
  RecordingLog log;
  // The parameter is const and shared, while the checks empty the vector they are given, so each
  // run works on a copy.
  std::vector<LunVpdRecord> records = GetParam().records;
  int refreshed = 0;
  EXPECT_EQ(static_cast<uint32_t>(CheckDeviceIdPages(log, records, [&] { ++refreshed; })), GetParam().result);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(log.TextsAt(TEST_STATUS_FAIL), GetParam().failLines);
  EXPECT_EQ(log.rows, GetParam().rows);
  EXPECT_EQ(log.Has(kCrossLun), GetParam().crossLun);
}

// Type and association of the second name equal those of the first, so the search for a partner
// succeeds and only the count, two against one, can tell this page from kGoodPage.
const Bytes kPageWithTwoNames = Page(Join({kLunNaa, kTargetPort, kTargetName, kTargetName}));

// Where a later record is Page({}), it serves as a marker: had it been checked, row 1254 would
// appear. A single good LUN has no neighbour, so the comparison is not begun. An NAA designator of
// the target port does not stand in for the logical unit's own. The length must match exactly, so
// 44 + 4 = 48 received bytes fail just as 0 do.
const PagesCase kPagesCases[] = {
    {"NoRecords", {}, 0, {}},
    {"OneGoodLun", {Record(kGoodPage)}, 0, {}},
    {"TwoGoodLuns", {Record(kGoodPage), Record(Page(Join({Naa(6, 16), kTargetPort, kTargetName})))}, 0, {}, {}, true},
    {"PageLengthZero", {Record(Page({}))}, kFail, {}, {1254}},
    {"NaaOfTheTargetPortOnly", {Record(Page(Join({Naa(5, 8, 1), kTargetPort})))}, kFail, {}, {1254}},
    {"MoreBytesThanThePageLength", {Record(kGoodPage, static_cast<uint32_t>(kGoodPage.size() + 4))}, kFail,
     {"48 bytes read from device.  Should have read 44 bytes.\n"}},
    {"DataPhaseFailed", {Record(kGoodPage, 0)}, kFail, {"0 bytes read from device.  Should have read 44 bytes.\n"}},
    {"TwoLunNaas", {Record(Page(Join({kLunNaa, Naa(5, 8), kTargetPort})))}, kFail,
     {"Found duplicate Designation Descriptor type = 3 Association = 0\n"}},
    {"StrayBytesEndTheChecks", {Record(Page(Join({kLunNaa, {0x00, 0x00}}))), Record(Page({}))}, kShort,
     {"2 bytes left in data buffer.  Must be at least 4 for Designation Descriptor."}},
    // A failing first page ends the checks before the second is looked at.
    {"FirstPageEndsTheChecks", {Record(kGoodPage, 0), Record(Page({}))}, kFail,
     {"0 bytes read from device.  Should have read 44 bytes.\n"}},
    {"SecondLunLacksThePort", {Record(kGoodPage), Record(Page(Join({kLunNaa, kTargetName})))}, kFail,
     {kNoMatch + "4 association 1\n"}, {}, true},
    {"SecondLunHasOneMoreName", {Record(kGoodPage), Record(kPageWithTwoNames)}, kFail,
     {"Count of assocition=2 designation descriptors does not match in LUNs\n"}, {}, true},
    {"SecondLunHasOneMorePort", {Record(kGoodPage), Record(Page(Join({kLunNaa, kTargetPort, kTargetPort, kTargetName})))},
     kFail, {"Count of assocition=1 designation descriptors does not match in LUNs\n"}, {}, true},
    // Neighbours are compared in a chain: the second with the third.
    {"ThirdLunDiffers", {Record(kGoodPage), Record(kGoodPage), Record(kPageWithTwoNames)}, kFail,
     {"Count of assocition=2 designation descriptors does not match in LUNs\n"}, {}, true},
    {"NaaFieldPastTheBytesReceived", {StaleNaaByte()}, kBroken,
     {"DesignatorType = 3  Association = 0  Designator length = 0\nInvalid length for NAA Designator, must be greater "
      "than or equal to 8\n",
      "Unrecognized NAA value:  0\n"}},
    // The first pair that differs ends the checks: the second pair is not compared.
    {"FirstFailingPairEndsTheChecks", {Record(kGoodPage), Record(kPageWithTwoNames), Record(kGoodPage)}, kFail,
     {"Count of assocition=2 designation descriptors does not match in LUNs\n"}, {}, true},
    // A broken rule on a well-formed list ends the checks with its code.
    {"RuleBrokenEndsTheChecks", {Record(Page(Join({Naa(6, 16, 0, {.codeSet = 2}), kTargetPort}))), Record(Page({}))},
     kBroken,
     {"Code set is 2.  Must be 1 for NAA IEEE Registered Extended\n"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeviceIdPagesTest, testing::ValuesIn(kPagesCases),
                         [](const testing::TestParamInfo<PagesCase>& info) { return info.param.name; });

// The line about the absent designator has status ERROR, not FAIL, so the table's failLines cannot
// show it and its text is pinned here. The callback is passed as {}, so the checks must also work
// when there is nothing to call.
TEST(DeviceIdPagesTest, AMissingNaaIsAnErrorLineAndItsRow) {
  RecordingLog log;
  std::vector<LunVpdRecord> records = {Record(Page(kTargetPort))};
  EXPECT_EQ(static_cast<uint32_t>(CheckDeviceIdPages(log, records, {})), kFail);
  EXPECT_EQ(log.StatusOf(kNoNaa), TEST_STATUS_ERROR);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{1254});
  EXPECT_FALSE(log.Has("Found NAA identifier association 0\n"));
}

}  // namespace
