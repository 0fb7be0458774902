// The device-level descriptor checks over annotated configurations, each
// fault a one-field change of a good collection: the device and qualifier
// class triples against an association's presence, each association's
// fields, and the VideoControl interface with its endpoints.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <videotests/device_tests.h>

#include "video_fixtures.h"

namespace uvctest {
namespace {

using uvc::BlockView;
using uvc::ClassTriple;

// One video collection: association, VC interface (its header listing one
// streaming interface, two terminals, the status endpoint), a streaming
// interface with one format and frame, and its alternate setting 1.
struct Collection {
  // The fault cases edit this descriptor by byte offset, following the standard association
  // layout: 0 is bLength, 2 bFirstInterface, 3 bInterfaceCount, 6 bFunctionProtocol and 7
  // iFunction. A change to the order in which Association() lays its bytes out would silently turn
  // those cases into other faults.
  Bytes iad;
  // Edited by offset as well, as a standard interface descriptor: 0 is bLength, 4 bNumEndpoints, 7
  // bInterfaceProtocol and 8 iInterface. The endpoint count here and the descriptors in endpoints
  // have to agree, or the VideoControl check logs row 551.
  Bytes vc;
  Bytes header;
  Bytes endpoints;  // after the terminals
  // Last in the collection's block, so whatever a case appends here comes after all of this
  // collection's own descriptors and before the next collection's association.
  Bytes streaming;

  // The VideoControl interface takes number first and the streaming interface first + 1, so
  // collections in one configuration must be two apart: Good(0) uses 0 and 1, Good(2, 3) uses 2
  // and 3. The one string index goes into both iFunction and iInterface, because the association
  // check compares the two; a case that changes only one of them causes a mismatch.
  static Collection Good(uint8_t first, uint8_t string = 2) {
    Collection c;
    c.iad = Association(first, 2, 0x0E, 0x03, 0, string);
    c.vc = VideoControl(first, 1, 0, string);
    c.header = ControlHeader(17, {static_cast<uint8_t>(first + 1)});
    c.endpoints = Endpoint(0x83, 0x03);
    // Alternate setting 0 has no endpoint; the isochronous endpoint 0x81 belongs to alternate
    // setting 1 and follows it. The streaming header names the same address, 0x81.
    c.streaming = Concat({VideoStreaming(first + 1), StreamingHeader(1, 54, 0x81, 2), MjpegFormat(1, 1), MjpegFrame(1),
                          VideoStreaming(first + 1, 1, 1), Endpoint(0x81, 0x05, 512, 1)});
    return c;
  }
  // Joins the parts in descriptor order. The checks walk the block from front to back, so the
  // association has to come before its VideoControl interface and the status endpoint after the
  // terminals. A part that a case has cleared simply drops out of the block. The two terminals are
  // made here rather than held as members, so no case alters them.
  Bytes Bytes_() const { return Concat({iad, vc, header, InputTerminal(1), OutputTerminal(2, 1), endpoints, streaming}); }
};

// The interface count is two per collection, whatever the cases changed inside them: two
// collections give 4, even when one has an extra interface appended or a different
// bInterfaceCount.
Bytes ConfigurationOf(std::initializer_list<Collection> collections) {
  Bytes body;
  for (const Collection& c : collections) body = Concat({body, c.Bytes_()});
  return Configuration(static_cast<uint8_t>(2 * collections.size()), {body});
}

// Strings 2 and 3 read; any other index fails as a stall would.
RETURN_CODE Strings(uint8_t index, const char*) { return index == 2 || index == 3 ? 0 : static_cast<RETURN_CODE>(0x80004008u); }

// ---- class triples

struct TripleCase {
  std::string name;
  // Whether the configuration is said to hold an association. The check receives this as a plain
  // flag, so these cases need no descriptor block.
  bool association;
  ClassTriple triple;
  // Settles three expectations at once: the fail bit, row 539, and whether the protocol line is
  // missing.
  bool fails;
  // Compared with the first logged line only, character for character, including the space before
  // the newline in the failing text with an association.
  std::string line;
};

class DeviceTripleTest : public testing::TestWithParam<TripleCase> {};

// A device with an association must report EFh/02h/01h and one without it 0/0/0. Anything else
// sets the fail bit and logs row 539.
TEST_P(DeviceTripleTest, JudgedAgainstTheAssociation) {
  const TripleCase& c = GetParam();
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uvc::CheckDeviceClassTriple(log, status, c.triple, c.association);
  EXPECT_EQ((status & TEST_STATUS_FAIL) != 0, c.fails);
  EXPECT_EQ(log.rows, c.fails ? std::vector<uint32_t>{539} : std::vector<uint32_t>{});
  // An assertion rather than an expectation, since front() on an empty vector is undefined.
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.front().text, c.line);
  // Even a failed check writes info lines alone; the failure shows only in the status and the row.
  EXPECT_EQ(log.CountAt(TEST_STATUS_INFO), log.lines.size()) << "its messages are info lines";
  // The protocol line follows a passed check only. Either value is accepted here, as a good triple
  // ends in 01h with an association and in 00h without one.
  EXPECT_EQ(log.Has("Device Protocol : 0x01\n") || log.Has("Device Protocol : 0x00\n"), !c.fails);
}

// The wrong triples include ones with a single field off, such as EFh/02h/02h or 0/2/0, so a check
// that skipped the subclass or the protocol would be caught. The triple that is right with an
// association also appears without one, and the other way round, to show that the flag decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTripleTest,
    testing::Values(
        TripleCase{"iad_and_ef0201", true, {0xEF, 0x02, 0x01}, false, "We found an Interface Association Descriptor\n"},
        TripleCase{"iad_and_zero", true, {0, 0, 0}, true,
                   "We found an Interface Association Descriptor \n but bDeviceClass is not 0xEF or bDeviceSubClass is "
                   "not 0x02 or bDeviceProtocol is not 0x01\n"},
        TripleCase{"iad_and_protocol_2", true, {0xEF, 0x02, 0x02}, true,
                   "We found an Interface Association Descriptor \n but bDeviceClass is not 0xEF or bDeviceSubClass is "
                   "not 0x02 or bDeviceProtocol is not 0x01\n"},
        TripleCase{"iad_and_subclass_1", true, {0xEF, 0x01, 0x01}, true,
                   "We found an Interface Association Descriptor \n but bDeviceClass is not 0xEF or bDeviceSubClass is "
                   "not 0x02 or bDeviceProtocol is not 0x01\n"},
        TripleCase{"no_iad_and_ef0201", false, {0xEF, 0x02, 0x01}, true,
                   "Could not find an Interface Association Descriptor\n but bDeviceClass is not 0 or bDeviceSubClass "
                   "is not 0 or bDeviceProtocol is not 0\n"},
        TripleCase{"no_iad_and_protocol_1", false, {0, 0, 1}, true,
                   "Could not find an Interface Association Descriptor\n but bDeviceClass is not 0 or bDeviceSubClass "
                   "is not 0 or bDeviceProtocol is not 0\n"},
        TripleCase{"no_iad_and_subclass_2", false, {0, 2, 0}, true,
                   "Could not find an Interface Association Descriptor\n but bDeviceClass is not 0 or bDeviceSubClass "
                   "is not 0 or bDeviceProtocol is not 0\n"},
        TripleCase{"no_iad_and_zero", false, {0, 0, 0}, false, "Could not find an Interface Association Descriptor\n"}),
    [](const testing::TestParamInfo<TripleCase>& info) { return info.param.name; });

// The same rule as for the device triple, but with row 540 and its own failure texts. A qualifier
// that is absent is not a fault here: the check logs why and leaves the status alone, even with an
// association present.
TEST(QualifierTripleTest, JudgedAgainstTheAssociationWithItsOwnTexts) {
  struct Case {
    bool association;
    // Empty when there is no usable qualifier, as UsableQualifier returns for a failed or short
    // read.
    std::optional<ClassTriple> qualifier;
    bool fails;
    std::string line;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, false,
       "Could not find a Device Qualifier Descriptor, if the Device is High Speed There is no IAD. If the device is "
       "Full Speed, another test will fail."},
      {true, ClassTriple{0xEF, 0x02, 0x01}, false, "We found an Interface Association Descriptor\n"},
      {true, ClassTriple{0, 0, 0}, true,
       "We found an interface association descriptor\n but bDeviceClass is not 0xEF or bDeviceSubClass is not 0x02 or "
       "bDeviceProtocol is not 0x01."},
      {false, ClassTriple{0xEF, 0x02, 0x01}, true,
       "Could not find an interface association descriptor\n but bDeviceClass is not 0 or bDeviceSubClass is not 0 or "
       "bDeviceProtocol is not 0."},
      {false, ClassTriple{0, 0, 0}, false, "Could not find an Interface Association Descriptor\n"},
  };
  for (const Case& c : cases) {
    RecordingLog log;
    TEST_STATUS status = TEST_STATUS_SUCCESS;
    uvc::CheckQualifierClassTriple(log, status, c.qualifier, c.association);
    EXPECT_EQ((status & TEST_STATUS_FAIL) != 0, c.fails) << c.line;
    EXPECT_EQ(log.rows, c.fails ? std::vector<uint32_t>{540} : std::vector<uint32_t>{}) << c.line;
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.front().text, c.line);
  }
}

TEST(AssociationPresenceTest, SearchesTheWholeBlock) {
  const Bytes with = ConfigurationOf({Collection::Good(0)});
  EXPECT_TRUE(uvc::HasAssociation(BlockView(with), static_cast<uint16_t>(with.size())));
  Bytes bare = ConfigurationOf({Collection::Good(0)});
  // The association's eight bytes, 9 to 16, directly behind the nine-byte configuration
  // descriptor. The length is passed to the search separately, so wTotalLength inside the block
  // need not be corrected.
  bare.erase(bare.begin() + 9, bare.begin() + 17);
  EXPECT_FALSE(uvc::HasAssociation(BlockView(bare), static_cast<uint16_t>(bare.size())));
  // an association only past wTotalLength is not in the configuration
  EXPECT_FALSE(uvc::HasAssociation(BlockView(with), 9));
}

// ---- association and VideoControl tests on one-field faults

struct FaultCase {
  std::string name;
  // A function rather than a finished block, so that the descriptors are built when the case runs
  // and not while the parameters are being registered.
  std::function<Bytes()> configuration;
  // Version code handed to the VideoControl check: 0 expects bInterfaceProtocol 0, 1 (UVC 1.5)
  // expects 1, and FFh stands for an unknown version, under which both protocol values pass.
  uint8_t version;
  // Rows of the association check in the order logged. An empty list also means that its status
  // must stay without the fail bit.
  std::vector<uint32_t> associationRows;
  // Rows of the VideoControl check on the same block. One fault may show in both checks, in one of
  // them, or twice in the same one.
  std::vector<uint32_t> controlRows;
};

// Lets GoogleTest name the case in its messages; without it, the parameter would be printed as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

// Builds two good collections and changes one before they are joined: the first has interfaces 0
// and 1 and string 2, the second interfaces 2 and 3 and string 3. The other stays good, so exact
// row lists also prove that a fault does not spill over to its neighbour. Faults of the whole
// configuration count twice: protocol 0 under UVC 1.5 logs 558 for each collection.
Bytes With(const std::function<void(Collection&)>& change, bool second = false) {
  Collection a = Collection::Good(0);
  Collection b = Collection::Good(2, 3);
  change(second ? b : a);
  return ConfigurationOf({a, b});
}

class DeviceLevelFaultTest : public testing::TestWithParam<FaultCase> {};

// Runs both checks on one block with separate logs, so that a row logged by the wrong check is
// noticed. The lists are compared whole, which makes an extra, missing or reordered row a failure.
TEST_P(DeviceLevelFaultTest, LogsExactlyItsRows) {
  const FaultCase& c = GetParam();
  const Bytes block = c.configuration();
  const BlockView view(block);
  // wTotalLength from the configuration descriptor, low byte first: bytes 34h and 01h give 0x0134.
  // The shift binds tighter than the or, so no parentheses are needed.
  const auto total = static_cast<uint16_t>(block[2] | block[3] << 8);
  RecordingLog association;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uvc::CheckInterfaceAssociations(association, status, view, total, Strings);
  EXPECT_EQ(association.rows, c.associationRows);
  EXPECT_EQ((status & TEST_STATUS_FAIL) != 0, !c.associationRows.empty());
  for (TEST_STATUS s : association.rowStatuses) EXPECT_EQ(s, TEST_STATUS_FAIL);
  // Each row comes with one error line, except that 549 after 544 adds none. For iad_protocol_2
  // the comparison yields true, counted as 1, so two rows go with 2 - 1 = 1 error line.
  EXPECT_EQ(association.CountAt(TEST_STATUS_ERROR), c.associationRows.size() - (c.associationRows.size() == 2 &&
                                                                                c.associationRows[1] == 549));
  // This check takes no status argument, so its rows are all there is to compare.
  RecordingLog control;
  uvc::CheckVideoControlInterfaces(control, view, total, c.version, Strings);
  EXPECT_EQ(control.rows, c.controlRows);
}

// The string cases show how the rows divide. With iFunction and iInterface both 4, the indexes
// match but cannot be read: 545 from the association check, 556 from the VideoControl check. With
// iFunction 3 against iInterface 2, both can be read but differ: 546 alone. With only iInterface
// set to 5, it differs from iFunction 2 and cannot be read: 546 and 556.
INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceLevelFaultTest,
    testing::Values(
        FaultCase{"good", [] { return With([](Collection&) {}); }, 0, {}, {}},
        FaultCase{"good_uvc15", [] { return With([](Collection& c) { c.vc[7] = 1; c.iad[6] = 1; }, false); }, 0xFF, {}, {}},
        FaultCase{"iad_length_9", [] { return With([](Collection& c) { c.iad = Concat({c.iad, Bytes{0}}); c.iad[0] = 9; }); },
                  0, {542}, {}},
        // bInterfaceCount 1: its streaming interface falls outside the collection and
        // becomes a bare function of its own (no VC interface there)
        FaultCase{"iad_count_1", [] { return With([](Collection& c) { c.iad[3] = 1; }, true); }, 0, {543}, {552, 552}},
        // three announced, two there: the collection runs to the end of the block
        FaultCase{"iad_count_beyond", [] { return With([](Collection& c) { c.iad[3] = 3; }, true); }, 0, {548}, {}},
        FaultCase{"iad_protocol_2", [] { return With([](Collection& c) { c.iad[6] = 2; }); }, 0, {544, 549}, {}},
        // bFunctionProtocol 1 in a UVC 1.0/1.1 configuration is accepted
        FaultCase{"iad_protocol_1", [] { return With([](Collection& c) { c.iad[6] = 1; }); }, 0, {}, {}},
        FaultCase{"function_string_fails", [] { return With([](Collection& c) { c.iad[7] = 4; c.vc[8] = 4; }); }, 0,
                  {545}, {556}},
        FaultCase{"function_string_differs", [] { return With([](Collection& c) { c.iad[7] = 3; }); }, 0, {546}, {}},
        // both strings absent: they match, nothing to read
        FaultCase{"no_strings", [] { return With([](Collection& c) { c.iad[7] = 0; c.vc[8] = 0; }); }, 0, {}, {}},
        FaultCase{"first_interface_plus_1", [] { return With([](Collection& c) { c.iad[2] = 3; }, true); }, 0, {547}, {}},
        // no association, a header listing its streaming interface: the walk ends there
        FaultCase{"no_iad_with_streaming",
                  [] {
                    // The header lists interface 1, but no descriptor of that interface follows:
                    // the list in the header is enough to require an association and log 541. The
                    // good collection behind it adds no row to either check.
                    return Configuration(4, {VideoControl(0, 1, 0, 2), ControlHeader(17, {1}), InputTerminal(1),
                                             OutputTerminal(2, 1), Endpoint(0x83, 0x03),
                                             Collection::Good(2, 3).Bytes_()});
                  },
                  0, {541}, {552}},
        FaultCase{"no_iad_without_streaming",
                  [] {
                    // With an empty list in the header no association is demanded, so 541 stays
                    // away; the VideoControl check still logs 552, as it does in the case above.
                    // Together the two cases pin down that the streaming list makes the difference
                    // for the association check only.
                    return Configuration(1, {Concat({VideoControl(0, 0, 0, 2), ControlHeader(0, {})}),
                                             Collection::Good(1, 3).Bytes_()});
                  },
                  0, {}, {552}},
        FaultCase{"vc_isochronous_endpoint", [] { return With([](Collection& c) { c.endpoints[3] = 0x05; }); }, 0, {},
                  {550}},
        FaultCase{"vc_bulk_endpoint", [] { return With([](Collection& c) { c.endpoints[3] = 0x02; }); }, 0, {}, {550}},
        FaultCase{"vc_control_then_interrupt",
                  [] {
                    return With([](Collection& c) {
                      // The count is raised along with the second endpoint, so declared and found
                      // agree and 551 does not appear. Row 554 comes from declaring more than one
                      // endpoint, as in vc_two_endpoints_declared, where only one is there and 551
                      // is logged too. Row 550 is for the endpoint that is not of the interrupt
                      // type.
                      c.vc[4] = 2;
                      c.endpoints = Concat({Endpoint(0x00, 0x00, 64, 0), Endpoint(0x83, 0x03)});
                    });
                  },
                  0, {}, {550, 554}},
        FaultCase{"vc_endpoint_missing", [] { return With([](Collection& c) { c.endpoints.clear(); }); }, 0, {}, {551}},
        FaultCase{"vc_endpoint_undeclared", [] { return With([](Collection& c) { c.vc[4] = 0; }); }, 0, {}, {551}},
        FaultCase{"vc_two_endpoints_declared", [] { return With([](Collection& c) { c.vc[4] = 2; }); }, 0, {},
                  {551, 554}},
        FaultCase{"vc_length_10", [] { return With([](Collection& c) { c.vc = Concat({c.vc, Bytes{0}}); c.vc[0] = 10; }); },
                  0, {}, {553}},
        FaultCase{"vc_protocol_1_under_uvc11", [] { return With([](Collection& c) { c.vc[7] = 1; }, true); }, 0, {},
                  {555}},
        FaultCase{"vc_protocol_0_under_uvc15", [] { return With([](Collection&) {}); }, 1, {}, {558, 558}},
        FaultCase{"vc_protocol_1_unknown_version", [] { return With([](Collection& c) { c.vc[7] = 1; }); }, 0xFF, {},
                  {}},
        FaultCase{"vc_string_fails", [] { return With([](Collection& c) { c.vc[8] = 5; }); }, 0, {546}, {556}},
        FaultCase{"two_vc_interfaces",
                  [] {
                    return With([](Collection& c) {
                      // A second interface of the video class with the VideoControl subclass,
                      // placed behind the streaming interface. It still falls within the first
                      // collection, since the next association comes later, so the VideoControl
                      // check counts two there and logs 557. The association check has no
                      // objection.
                      c.streaming = Concat({c.streaming, Interface(1, 2, 0, 0x0E, 0x01)});
                    });
                  },
                  0, {}, {557}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// The order is the point: the good collection comes second. A walk that carried on would log its
// start line, which LinesOfAGoodCollection expects for such a collection, so the absence of that
// line proves the walk ended at 541.
TEST(AssociationWalkTest, StopsAtTheFirstFunctionWithoutAnAssociation) {
  // a bare VC interface (header listing a streaming interface) before a good collection
  const Bytes block = Configuration(3, {Concat({VideoControl(0, 0, 0, 2), ControlHeader(0, {1})}),
                                        Collection::Good(1).Bytes_()});
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uvc::CheckInterfaceAssociations(log, status, BlockView(block), static_cast<uint16_t>(block.size()), Strings);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{541});
  EXPECT_FALSE(log.Has("Start of a new VIDEO INTERFACE COLLECTION\n")) << "the later collection is not examined";
}

// The association and both of its interfaces are there, yet without a class-specific header the
// check only logs a message: no row, and the status stays as it was. A success from this check
// therefore does not mean that the association's fields were judged.
TEST(AssociationWalkTest, ACollectionWithoutAHeaderIsNotChecked) {
  // association and VC interface, no class-specific descriptor in its block
  const Bytes block = Configuration(2, {Association(0, 2, 0x0E, 0x03, 0, 2), VideoControl(0, 0, 0, 2),
                                        VideoStreaming(1)});
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uvc::CheckInterfaceAssociations(log, status, BlockView(block), static_cast<uint16_t>(block.size()), Strings);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_TRUE(log.Has("We found an Interface Association Descriptor\n but there is no VC Interface and one or more "
                      "associated VS Interface\n"));
  EXPECT_EQ(status, TEST_STATUS_SUCCESS);
}

TEST(AssociationWalkTest, LinesOfAGoodCollection) {
  const Bytes block = ConfigurationOf({Collection::Good(0)});
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uvc::CheckInterfaceAssociations(log, status, BlockView(block), static_cast<uint16_t>(block.size()), Strings);
  EXPECT_EQ(status, TEST_STATUS_SUCCESS);
  // Only the presence of these lines is checked, not their order or any further lines.
  for (const char* line :
       {"----------------------------------------\n", "Start of a new VIDEO INTERFACE COLLECTION\n",
        "Interface Association bDescriptorType   : 0x0B\n", "Interface Association bFunctionClass    : 0x0E\n",
        "Interface Association bFunctionSubClass : 0x03\n", "Interface Association bLength: 8\n",
        "Interface Association bInterfaceCount : 2\n", "Interface association bFunctionProtocol : 0x00.",
        "String Descriptor iFunction : 2\n", "IAD bFirstInterface points to a VideoControl Interface\n",
        "IAD bInterfaceCount the expected VS Interfaces are Video Streaming Interfaces.\n",
        "End of the Current VIDEO INTERFACE COLLECTION."})
    EXPECT_TRUE(log.Has(line)) << line;
  // The reported size leaves out the nine bytes of the configuration descriptor, so with a single
  // collection it is the whole block less 9.
  EXPECT_TRUE(log.Has("Size of the Descriptors: " + std::to_string(block.size() - 9) + "\n"));
}

TEST(VideoControlWalkTest, LinesOfAGoodInterface) {
  const Bytes block = ConfigurationOf({Collection::Good(0)});
  RecordingLog log;
  uvc::CheckVideoControlInterfaces(log, BlockView(block), static_cast<uint16_t>(block.size()), 0, Strings);
  EXPECT_TRUE(log.rows.empty());
  // The interrupt endpoint "number" is a count, 1 for the single endpoint found; the endpoint
  // number in address 0x83 would be 3.
  for (const char* line : {"Endpoint found, Type: Interrupt, Address: 0x83\n", "Interrupt Endpoint number : 1\n",
                           "Video Control bLength : 9\n", "Video Control bNumEndPoint : 1\n",
                           "Video Control bInterfaceProtocol : 0x00\n", "String Descriptor iInterface : 2\n"})
    EXPECT_TRUE(log.Has(line)) << line;
  EXPECT_FALSE(log.Has("There is no Status Interrupt Endpoint (Optional)\n")) << "it has one";
  // a missing status endpoint is optional
  Collection c = Collection::Good(0);
  // The descriptor and the count have to go together. Removing the endpoint while one is still
  // declared, or declaring none while one is there, logs row 551 instead of the optional message.
  c.endpoints.clear();
  c.vc[4] = 0;
  const Bytes without = ConfigurationOf({c});
  RecordingLog optional;
  uvc::CheckVideoControlInterfaces(optional, BlockView(without), static_cast<uint16_t>(without.size()), 0, Strings);
  EXPECT_TRUE(optional.rows.empty());
  EXPECT_TRUE(optional.Has("There is no Status Interrupt Endpoint (Optional)\n"));
}

// The message must carry the code that the string reader returned, written as eight hex digits.
// Index 7 is one that Strings refuses.
TEST(VideoControlWalkTest, AFailedStringNamesItsStatus) {
  Collection c = Collection::Good(0, 2);
  c.vc[8] = 7;
  // Keeps iFunction equal to iInterface, so the unreadable string is the only thing wrong with the
  // block.
  c.iad[7] = 7;
  const Bytes block = ConfigurationOf({c});
  RecordingLog log;
  uvc::CheckVideoControlInterfaces(log, BlockView(block), static_cast<uint16_t>(block.size()), 0, Strings);
  EXPECT_TRUE(log.Has("Failed to get String Descriptor iInterface for Video Control Interface Descriptor. (Status = "
                      "0x80004008)"));
}

// ---- the device descriptor test's own preparation

struct DeviceWorld {
  uint8_t debugIndex = 0xFF;  // what the operator enters; FFh: nothing asked
  // For these result codes a negative value is an error. The defaults let each step succeed, so a
  // case sets only the step it wants to fail.
  RETURN_CODE configValueResult = 0;
  RETURN_CODE resetResult = 0;
  RETURN_CODE stateResult = 0;
  // A successful read returns its byte count, and 18 is the size of a full device descriptor.
  RETURN_CODE deviceResult = 18;
  // Fits the association in the default configuration below; a case that removes the association
  // has to change this too if it is to pass.
  ClassTriple triple = {0xEF, 0x02, 0x01};
  RETURN_CODE configurationResult = 0;
  Bytes configuration = ConfigurationOf({Collection::Good(0)});
  // One entry for each device step, in order and with its arguments. Offering the index and
  // setting the title are not recorded, so a complete run has five entries.
  std::vector<std::string> calls;
  std::string title;

  // The returned functions hold a pointer to this object, so it has to outlive them and stay where
  // it is. They read the fields when called, not when they are made.
  uvc::DeviceTestServices Services() {
    uvc::DeviceTestServices s;
    // Leaving the index untouched keeps the one that was passed to the test.
    s.offerIndex = [this](uint8_t& index) {
      if (debugIndex != 0xFF) index = debugIndex;
    };
    s.startTest = [this](const char* t) { title = t; };
    // The value is written even when the result is an error, so a test that went on regardless
    // would be given away by the further calls and not by a bad value.
    s.configValue = [this](uint8_t index, uint8_t& value) {
      calls.push_back("config value " + std::to_string(index));
      value = 1;
      return configValueResult;
    };
    s.resetToAddressed = [this] {
      calls.push_back("reset");
      return resetResult;
    };
    s.initializeState = [this](uint8_t state, uint8_t value) {
      calls.push_back("state " + std::to_string(state) + " " + std::to_string(value));
      return stateResult;
    };
    // Fills in the triple whatever the result, so a short or failed read has to be turned down by
    // its return code; the triple alone looks good.
    s.deviceDescriptor = [this](ClassTriple& t) {
      calls.push_back("device");
      t = triple;
      return deviceResult;
    };
    // On an error the caller's block is left alone, as there is no configuration to search.
    s.fullConfiguration = [this](uint8_t index, Bytes& block) {
      calls.push_back("configuration " + std::to_string(index));
      if (configurationResult >= 0) block = configuration;
      return configurationResult;
    };
    return s;
  }
};

struct DeviceTestCase {
  std::string name;
  std::function<void(DeviceWorld&)> arrange;
  bool fails;
  std::vector<uint32_t> rows;
  // A full run makes five calls: configuration value, reset, state, device descriptor,
  // configuration. So 1 means it ended at the configuration value, 3 at the state and 4 at the
  // device descriptor.
  size_t calls;  // how far it went
};

std::ostream& operator<<(std::ostream& os, const DeviceTestCase& c) { return os << c.name; }

class DeviceDescriptorTestTest : public testing::TestWithParam<DeviceTestCase> {};

// Each required step either succeeds or ends the test with the fail bit, and the call count shows
// that nothing was sent after it.
TEST_P(DeviceDescriptorTestTest, EndsAtItsFirstFailedStep) {
  const DeviceTestCase& c = GetParam();
  DeviceWorld world;
  c.arrange(world);
  RecordingLog log;
  const UVC_VERSION_LIST versions{{0}};
  // The status passed in has bits of its own, so the comparison below can tell adding the fail bit
  // from overwriting the status.
  const TEST_STATUS status = uvc::RunDeviceDescriptorTest(log, world.Services(), 0x04000001u, 2, 0, &versions);
  EXPECT_EQ((status & TEST_STATUS_FAIL) != 0, c.fails);
  EXPECT_EQ(status & ~TEST_STATUS_FAIL, 0x04000001u) << "the validation's status, with the fail bit";
  EXPECT_EQ(log.rows, c.rows);
  for (TEST_STATUS s : log.rowStatuses) EXPECT_EQ(s, TEST_STATUS_FAIL);
  EXPECT_EQ(world.calls.size(), c.calls);
}

// The device descriptor's return code decides its step: 17 bytes is below 18 and a negative code
// is an error, both row 2; 64 bytes is enough; 0x40000008 has the warning bit without the sign bit
// and passes. An unreadable configuration fails after all five calls, but has no row.
INSTANTIATE_TEST_SUITE_P(
    Steps, DeviceDescriptorTestTest,
    testing::Values(
        DeviceTestCase{"passes", [](DeviceWorld&) {}, false, {}, 5},
        DeviceTestCase{"no_configuration_value",
                       [](DeviceWorld& w) { w.configValueResult = static_cast<RETURN_CODE>(0x80004008u); }, true, {0}, 1},
        // a failed reset is reported and passed over
        DeviceTestCase{"reset_fails", [](DeviceWorld& w) { w.resetResult = static_cast<RETURN_CODE>(0x80000000u); },
                       false, {}, 5},
        DeviceTestCase{"state_not_reached", [](DeviceWorld& w) { w.stateResult = static_cast<RETURN_CODE>(0x80000000u); },
                       true, {1}, 3},
        DeviceTestCase{"device_descriptor_fails",
                       [](DeviceWorld& w) { w.deviceResult = static_cast<RETURN_CODE>(0x80004008u); }, true, {2}, 4},
        DeviceTestCase{"device_descriptor_short", [](DeviceWorld& w) { w.deviceResult = 17; }, true, {2}, 4},
        DeviceTestCase{"device_descriptor_short_with_warning",
                       [](DeviceWorld& w) { w.deviceResult = static_cast<RETURN_CODE>(0x40000008u); }, false, {}, 5},
        DeviceTestCase{"device_descriptor_long", [](DeviceWorld& w) { w.deviceResult = 64; }, false, {}, 5},
        // no configuration to search: the test ends failed, without a row
        DeviceTestCase{"configuration_fails",
                       [](DeviceWorld& w) { w.configurationResult = static_cast<RETURN_CODE>(0x80004000u); }, true, {}, 5},
        DeviceTestCase{"triple_without_association",
                       [](DeviceWorld& w) {
                         Collection c = Collection::Good(0);
                         // The triple stays EFh/02h/01h, which is wrong once the association is
                         // gone: the steps all succeed and the class check itself adds row 539.
                         c.iad.clear();
                         w.configuration = ConfigurationOf({c});
                       },
                       true, {539}, 5},
        DeviceTestCase{"zero_triple_without_association",
                       [](DeviceWorld& w) {
                         Collection c = Collection::Good(0);
                         c.iad.clear();
                         w.configuration = ConfigurationOf({c});
                         // With the association gone, the zero triple is the right one, so the
                         // same configuration passes.
                         w.triple = {0, 0, 0};
                       },
                       false, {}, 5}),
    [](const testing::TestParamInfo<DeviceTestCase>& info) { return info.param.name; });

TEST(DeviceDescriptorTestLines, TitleVersionAndDebugIndex) {
  DeviceWorld world;
  // The operator's index replaces the 0 passed below. It must reach the title, the configuration
  // value request, the configuration read and the version lookup, whose entry 1 holds the code for
  // UVC 1.5.
  world.debugIndex = 1;
  // Also makes the reset fail, to see its error line; the last recorded call shows that the test
  // still ran to its end.
  world.resetResult = static_cast<RETURN_CODE>(0x80000000u);
  RecordingLog log;
  const UVC_VERSION_LIST versions{{0, 1}};
  (void)uvc::RunDeviceDescriptorTest(log, world.Services(), 1, 2, 0, &versions);
  EXPECT_EQ(world.title, "Device Descriptor Test Video (Configuration Index 1)");
  EXPECT_EQ(world.calls.front(), "config value 1");
  EXPECT_EQ(world.calls.back(), "configuration 1");
  EXPECT_TRUE(log.Has("Configuration 1 supports UVC 1.5."));
  EXPECT_EQ(log.Find("Could not get reset the Device.")->status, TEST_STATUS_ERROR);
  RecordingLog noList;
  // No index is entered here, so the 3 passed in is kept; a null version list gives "<unknown>"
  // and is not dereferenced.
  DeviceWorld plain;
  (void)uvc::RunDeviceDescriptorTest(noList, plain.Services(), 1, 2, 3, nullptr);
  EXPECT_TRUE(noList.Has("Configuration 3 supports <unknown>."));
  RecordingLog failed;
  DeviceWorld noValue;
  noValue.configValueResult = -1;
  (void)uvc::RunDeviceDescriptorTest(failed, noValue.Services(), 1, 2, 4, nullptr);
  EXPECT_EQ(failed.Find("Could not get configuration value for configuration index 4\n")->status, TEST_STATUS_ERROR);
}

// Ten bytes is a full qualifier descriptor, so 10 and 12 are used while 9 and 0 are not.
// 0x40000004 is accepted for its warning bit, but 0xC0000000 has the sign bit as well and counts
// as an error.
TEST(QualifierReadTest, OnlyAFullReadOrOneWithTheWarningBitIsJudged) {
  const ClassTriple t = {0xEF, 2, 1};
  EXPECT_EQ(uvc::UsableQualifier(10, t), t);
  EXPECT_EQ(uvc::UsableQualifier(12, t), t);
  EXPECT_EQ(uvc::UsableQualifier(9, t), std::nullopt);
  EXPECT_EQ(uvc::UsableQualifier(0, t), std::nullopt);
  EXPECT_EQ(uvc::UsableQualifier(static_cast<RETURN_CODE>(0x40000004u), t), t);
  EXPECT_EQ(uvc::UsableQualifier(static_cast<RETURN_CODE>(0x80004008u), t), std::nullopt);
  EXPECT_EQ(uvc::UsableQualifier(static_cast<RETURN_CODE>(0xC0000000u), t), std::nullopt);
}

// Corrupt blocks: every check ends, reads stay in the block.
TEST(DeviceLevelCorruptTest, CutAndZeroLengthBlocksEnd) {
  const Bytes good = ConfigurationOf({Collection::Good(0), Collection::Good(2, 3)});
  // Runs from an empty block to the complete one. Each cut is tried with a total that claims the
  // full length, so the block ends early, and with a total that matches the bytes present.
  for (size_t cut = 0; cut <= good.size(); ++cut) {
    const Bytes part(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
    for (uint16_t total : {static_cast<uint16_t>(good.size()), static_cast<uint16_t>(cut)}) {
      RecordingLog a;
      RecordingLog b;
      // Rows and status are not compared, because they vary with the cut; what counts is that each
      // call returns.
      TEST_STATUS status = TEST_STATUS_SUCCESS;
      uvc::CheckInterfaceAssociations(a, status, BlockView(part), total, Strings);
      uvc::CheckVideoControlInterfaces(b, BlockView(part), total, 0, Strings);
      (void)uvc::HasAssociation(BlockView(part), total);
    }
  }
  // Zeroes one byte at a time behind the configuration descriptor. Where that byte is a bLength, a
  // walk that advanced by it would stay on the same descriptor for good, so the checks have to
  // stop or step past it. The other positions cover zeroed types, counts and indexes.
  for (size_t at = 9; at < good.size(); ++at) {
    Bytes zero = good;
    zero[at] = 0;
    RecordingLog a;
    TEST_STATUS status = TEST_STATUS_SUCCESS;
    uvc::CheckInterfaceAssociations(a, status, BlockView(zero), static_cast<uint16_t>(zero.size()), Strings);
    uvc::CheckVideoControlInterfaces(a, BlockView(zero), static_cast<uint16_t>(zero.size()), 0, Strings);
  }
}

}  // namespace
}  // namespace uvctest
