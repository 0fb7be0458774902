// The rows of the USB 2 catalogue the device-level video tests log read as
// their references and texts, and the names the engine finds through
// VideoTests' handle: its tests and version-list functions, and the probe
// services' suite functions it passes on (the very functions of that
// library, no forwarders of its own).
#include <gtest/gtest.h>

#include <desckit/assertions.h>
#include <kxtest/module_exports.h>

namespace {

// Pairs a catalogue row with the complete line it must give. It is an aggregate, so cases are
// written as RowCase{542, "..."} with the values in declaration order, and swapping the two fields
// would stop those initializers compiling. It has no stream operator, so when a case fails
// googletest prints the parameter itself as raw bytes; the readable clue is the pair of strings in
// the EXPECT_EQ message. Copying a case copies just the pointer to its text, which works because
// string literals live as long as the program. A text built at run time would need an owner that
// outlives the tests.
struct RowCase {
  // Counts from 0 and is handed to FormatAssertion unchanged. It cannot be worked out from the
  // reference in the line: rows 606 and 607 are neighbours, yet they read 6.2.112 and 6.2.114, and
  // row 558 is 6.2.9 while row 570 is 6.2.40. The cases therefore pin positions as well as words.
  // If the catalogue gained a row ahead of 539, the case for 539 would be compared with a
  // different row's line and fail, and so would the cases after it, until their numbers were moved
  // along.
  uint32_t row;
  // Holds the full expected line: a bracketed source and reference, one space, then the text, as
  // in "(UVC: 6.1.21) IAD bLength size is invalid." for row 542. Long lines are split into
  // adjacent literals, which the compiler joins with nothing between them, so the space at the end
  // of a piece has to stay. In row 540 the first piece ends in "invalid " and the second starts
  // with "bDeviceClass"; without that space the two words would run together and the comparison
  // would fail.
  const char* line;
};

// Adds nothing to TestWithParam, and exists to give the row cases a suite name and a parameter
// type. The instantiations whose names end in Rows, including plain Rows, all bind to it and so
// share one test body; a new group of rows needs a new instantiation and no new test. googletest
// builds a fresh fixture for each case, so no state passes from one row to the next. googletest
// identifies suites by name, so a different fixture class with this name in the same test binary
// would clash, even though this one sits in an unnamed namespace.
class VideoCatalogueRowTest : public testing::TestWithParam<RowCase> {};

// Runs once for each RowCase of each instantiation bound to the fixture, and reports each as a
// separate test. The reported name is built from the instantiation's prefix, the suite, this test
// and the case's position in its list, for example
// Rows/VideoCatalogueRowTest.ReadsAsReferenceAndText/3. That last number is the position in the
// list and not the catalogue row: position 3 of Rows is row 539. Keep this in mind when filtering
// for a single case or looking up a failed one.
TEST_P(VideoCatalogueRowTest, ReadsAsReferenceAndText) {
  // Formats the row from two arrays, one with the references and one with the texts. They are
  // passed side by side with a single row number, so they have to belong to the same catalogue and
  // stay in step. The match is exact, down to case, full stop and double spaces, such as the two
  // spaces after "Frame Interval." in row 1059; rewording a text here alone makes its case fail.
  // The expected side is a bare const char*, so comparing by content relies on the other side
  // being a string object, because EXPECT_EQ compares two char pointers by address.
  EXPECT_EQ(FormatAssertion(GetParam().row, AssertionNumbers_A, AssertionDescriptionStrings, true), GetParam().line);
}

// Covers the first three rows, which carry USB references, and then rows 539 to 558, which carry
// UVC ones. From row 539 on, a case's position in this list is its row minus 536, so row 558 is
// reported as case 22. References jump where rows do not: 539, 540 and 541 read 6.1.1, 6.1.10 and
// 6.1.20. The commas inside the RowCase braces do not split the macro's arguments because the
// parentheses of testing::Values enclose them; braces alone would not protect them. The prefix
// must differ from those of the other instantiations of this fixture.
INSTANTIATE_TEST_SUITE_P(
    Rows, VideoCatalogueRowTest,
    testing::Values(
        RowCase{0, "(USB: 1.1.1) Devices must have a corresponding configuration value for a valid configuration index."},
        RowCase{1, "(USB: 1.1.2) Devices must support being set to Addressed/Configured state."},
        RowCase{2, "(USB: 1.1.3) Devices must support a GetDescriptor(Device) request."},
        RowCase{539, "(UVC: 6.1.1) Device Descriptor contains invalid bDeviceClass/bDeviceSubClass/bDeviceProtocol."},
        RowCase{540, "(UVC: 6.1.10) Device Qualifier Descriptor contains invalid "
                     "bDeviceClass/bDeviceSubClass/bDeviceProtocol."},
        RowCase{541, "(UVC: 6.1.20) No IAD is found but we have a VideoControl interface and one or more associated "
                     "Video Streaming Interface."},
        RowCase{542, "(UVC: 6.1.21) IAD bLength size is invalid."},
        RowCase{543, "(UVC: 6.1.22) IAD bInterfaceCount is 0."},
        RowCase{544, "(UVC: 6.1.23) IAD bFunctionProtocol is not PC_PROTOCOL_UNDEFINED."},
        RowCase{545, "(UVC: 6.1.24) IAD iFunction is missing."},
        RowCase{546, "(UVC: 6.1.25) IAD exists but the iFunction field of the IAD does the match the iInterface field "
                     "of the Standard VC Interface Descriptor for this VIC."},
        RowCase{547, "(UVC: 6.1.26) IAD bFirstInterface does not point to a VideoControl Interface."},
        RowCase{548, "(UVC: 6.1.27) IAD bInterfaceCount some of the expected Video Streaming Interfaces are not Video "
                     "Streaming Interfaces."},
        RowCase{549, "(UVC: 6.1.28) IAD bFunctionProtocol is not PC_PROTOCOL_15."},
        RowCase{550, "(UVC: 6.2.1) Video Control Interface has more than just default endpoint 0 and one interrupt "
                     "endpoint."},
        RowCase{551, "(UVC: 6.2.2) Video Control Interface bNumEndpoints does not match the set of endpoints found."},
        RowCase{552, "(UVC: 6.2.3) Standard VC interface Descriptor is missing."},
        RowCase{553, "(UVC: 6.2.4) Standard VideoControl Interface bLength is invalid."},
        RowCase{554, "(UVC: 6.2.5) Standard VC interface Descriptor bNumEndpoints is more than 1."},
        RowCase{555, "(UVC: 6.2.6) Standard VC interface Descriptor bInterfaceProtocol is not PC_PROTOCOL_UNDEFINED."},
        RowCase{556, "(UVC: 6.2.7) Standard VC interface Descriptor iInterface is missing."},
        RowCase{557, "(UVC: 6.2.8) More than one Standard VC interface Descriptor was found in the Video Interface "
                     "Collection."},
        RowCase{558, "(UVC: 6.2.9) Standard VC interface Descriptor bInterfaceProtocol is not PC_PROTOCOL_15."}));

using Export = kxtest::ModuleExport;

// Needs to be a fixture of its own because TestWithParam fixes one parameter type for a suite, and
// these cases carry an Export where the catalogue cases carry a RowCase. The two suites are
// independent: a wrong catalogue text leaves the export cases passing, and a function that cannot
// be found leaves the row cases passing. Like the other fixture it holds no state, so the cases do
// not depend on the order they run in, as far as the fixture is concerned.
class VideoModuleExportTest : public testing::TestWithParam<Export> {};

// Takes one exported name at a time, so a failure points at a single function and the remaining
// names are still tried. The instantiations whose names contain Export feed it, each with its own
// prefix. Finding the name is half of the check; the other half is which library the function
// comes from, and that is why an Export names a library beside the function. A function that
// resolves, but from a library other than the one its case gives, does not meet the expectation.
TEST_P(VideoModuleExportTest, ResolvesThroughTheEngineLoaderIntoItsLibrary) {
  // The module is the same for all cases and is given under two names, a UTF-16 one ending in .dll
  // and a narrow one ending in .so, while the parameter says where the function itself must live.
  // For UVC_TopologyTestVideo both are VideoTests.so. For KXCommon_CloseTestSuite the search still
  // goes through VideoTests, but the function must lie in libProbeServices.so, so a wrapper of the
  // same name inside VideoTests would not satisfy the case. On ELF systems a dlsym lookup through
  // a handle also searches that library's dependencies, which lets a name be found there without
  // VideoTests defining it.
  kxtest::ExpectResolvesThroughModule(u"VideoTests.dll", "VideoTests.so", GetParam());
}

// Mixes both kinds of export: positions 0 to 5 must come from VideoTests.so, and positions 6 to
// 10, the names starting with KXCommon_, from libProbeServices.so. The names are plain strings, so
// the compiler does not notice when a function is renamed or dropped; the mismatch shows up when
// the test runs. They are also written without C++ name mangling, so a function exported under a
// mangled name would not be found by them. If one of the KXCommon_ functions were moved into
// VideoTests, its second string here would have to change with it.
INSTANTIATE_TEST_SUITE_P(Exports, VideoModuleExportTest,
                         testing::Values(Export{"UVCCommon_GetVersionsForConfigs", "VideoTests.so"},
                                         Export{"UVCCommon_ReleaseResources", "VideoTests.so"},
                                         Export{"UVC_DeviceDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_DeviceQualifierDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_InterfaceAssociationDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_VideoControlInterfaceTest", "VideoTests.so"},
                                         Export{"KXCommon_InitializeTestSuite", "libProbeServices.so"},
                                         Export{"KXCommon_CloseTestSuite", "libProbeServices.so"},
                                         Export{"KXCommon_GetNumberOfConfigurations", "libProbeServices.so"},
                                         Export{"KXCommon_GetNumberOfConfigurationsByBruteForce", "libProbeServices.so"},
                                         Export{"KXCommon_DisplayOtherTestsToRun", "libProbeServices.so"}));

// Binds more names to the same fixture, which googletest allows as long as the prefix is new;
// reusing Exports here would give two cases the same full name. Positions start again at 0 for
// each instantiation, so StreamingExports/.../1 is UVC_ColorMatchingDescriptorTestVideo, while
// Exports/.../1 is UVC_ReleaseResources. These names are looked up and nothing more is asked of
// them in this list: the wording of the rows on streaming interfaces, still images and colour
// matching is compared separately, through the row fixture.
INSTANTIATE_TEST_SUITE_P(StreamingExports, VideoModuleExportTest,
                         testing::Values(Export{"UVC_StandardVSInterfaceDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_ColorMatchingDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_StillImageFrameDescriptorTestVideo", "VideoTests.so"}));

// The streaming interface rows, logged without quoted texts: each states
// its check's rule.
INSTANTIATE_TEST_SUITE_P(
    StreamingInterfaceRows, VideoCatalogueRowTest,
    testing::Values(
        RowCase{618, "(UVC: 6.3.1) Standard VS interface Descriptor bNumEndpoints is more than 2."},
        RowCase{619, "(UVC: 6.3.2) Standard VS interface Descriptor bInterfaceProtocol is neither "
                     "PC_PROTOCOL_UNDEFINED nor PC_PROTOCOL_15."},
        RowCase{620, "(UVC: 6.3.3) A VS interface alternate setting other than 0 does not hold exactly one "
                     "isochronous video endpoint, optionally followed by one bulk endpoint."},
        RowCase{621, "(UVC: 6.3.4) VS interface alternate setting 0 holds an isochronous endpoint."},
        RowCase{622, "(UVC: 6.3.5) A bulk endpoint of a VS interface is the only endpoint of alternate setting 0 and "
                     "excludes further alternate settings unless it is the still image endpoint."},
        RowCase{623, "(UVC: 6.3.6) A VS interface holds exactly one class-specific header, directly after alternate "
                     "setting 0."},
        RowCase{624, "(UVC: 6.3.7) Format, frame and still image frame descriptors of a VS interface lie in "
                     "alternate setting 0 only."},
        RowCase{625, "(UVC: 6.3.8) A bulk endpoint in a VS interface alternate setting other than 0 directly follows "
                     "its isochronous video endpoint."},
        RowCase{626, "(UVC: 6.3.9) The bulk endpoint of a VS interface alternate setting has the address of the "
                     "isochronous video endpoint plus one."},
        RowCase{627, "(UVC: 6.3.10) The endpoint following the isochronous video endpoint of a VS interface "
                     "alternate setting is a bulk endpoint."},
        RowCase{628, "(UVC: 6.3.11) Standard VS interface Descriptor bNumEndpoints does not match the set of "
                     "endpoints found."},
        RowCase{629, "(UVC: 6.3.12) Standard VS interface Descriptor bInterfaceProtocol is above PC_PROTOCOL_15."}));

// The still image frame and colour matching rows, logged without quoted
// texts: each states its check's rule.
INSTANTIATE_TEST_SUITE_P(
    StillAndColourRows, VideoCatalogueRowTest,
    testing::Values(
        RowCase{660, "(UVC: 6.3.70) Still Image Frame Descriptor is followed by a Format, a Color Matching or an Endpoint descriptor within its interface."},
        RowCase{661, "(UVC: 6.3.71) Still Image Frame Descriptor bLength is 6 + 4 * bNumImageSizePatterns + bNumCompressionPattern."},
        RowCase{662, "(UVC: 6.3.72) Still Image Frame Descriptor bEndpointAddress of still capture method 3 names an IN endpoint."},
        RowCase{663, "(UVC: 6.3.73) Still Image Frame Descriptor bEndpointAddress of still capture method 3 has bits D6..4 clear."},
        RowCase{664, "(UVC: 6.3.74) Still Image Frame Descriptor bEndpointAddress is 0 with still capture method 2."},
        RowCase{665, "(UVC: 6.3.75) Still Image Frame Descriptor bEndpointAddress of still capture method 3 names an endpoint of its video function."},
        RowCase{666, "(UVC: 6.3.80) Color Matching Descriptor is followed only by a Format, an interface or an endpoint descriptor, or ends the header's block."},
        RowCase{667, "(UVC: 6.3.81) Color Matching Descriptor bLength is 6."},
        RowCase{668, "(UVC: 6.3.82) Color Matching Descriptor bColorPrimaries is at most 5."},
        RowCase{669, "(UVC: 6.3.83) Color Matching Descriptor bTransferCharacteristics is at most 7."},
        RowCase{670, "(UVC: 6.3.84) Color Matching Descriptor bMatrixCoefficients is at most 5."}));

// Spelling matters here, because symbol names are case-sensitive and these do not follow one
// pattern. The standard interrupt endpoint function is written with "Vc" and the class one with
// "VC", and both end in TestVideoTest where the other names in this list end in TestVideo. Copy a
// new name from the function's own declaration and do not build it from its neighbours. All the
// entries expect VideoTests.so, including the bulk and isochronous endpoint functions, whose names
// say VS and not VC. Where a library string stands on its own line, that is layout only; it is
// still the second value of the Export above it.
INSTANTIATE_TEST_SUITE_P(ControlDescriptorExports, VideoModuleExportTest,
                         testing::Values(Export{"UVC_InputTerminalDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_OutputTerminalDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_MediaTransportInputTerminalDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_MediaTransportOutputTerminalDescriptorTestVideo",
                                                "VideoTests.so"},
                                         Export{"UVC_CameraTerminalDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_ProcessingUnitDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_SelectorUnitDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_ExtensionUnitDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_EncodingUnitDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_StandardVcInterruptEndpointDescriptorTestVideoTest",
                                                "VideoTests.so"},
                                         Export{"UVC_ClassVCInterruptEndpointDescriptorTestVideoTest", "VideoTests.so"},
                                         Export{"UVC_StandardVSBulkVideoDataEndpointDescriptorTestVideo",
                                                "VideoTests.so"},
                                         Export{"UVC_StandardVSIsochronousVideoDataEndpointDescriptorTestVideo",
                                                "VideoTests.so"},
                                         Export{"UVC_HardwareTriggersTestVideo", "VideoTests.so"},
                                         Export{"UVC_TopologyTestVideo", "VideoTests.so"}));

// The rows of the terminal, unit, endpoint, hardware trigger and topology
// tests, with their quoted texts.
INSTANTIATE_TEST_SUITE_P(
    ControlDescriptorRows, VideoCatalogueRowTest,
    testing::Values(
        RowCase{570, "(UVC: 6.2.40) bUnitID or bTerminalID is 0."},
        RowCase{571, "(UVC: 6.2.41) There is no Input Terminal."},
        RowCase{572, "(UVC: 6.2.42) Input Terminal Descriptor bLength is invalid for this type."},
        RowCase{573, "(UVC: 6.2.43) Input Terminal Descriptor wTerminalType is invalid."},
        RowCase{574, "(UVC: 6.2.44) Input Terminal bAssocTerminal does not match the Terminal ID of the Output Terminal Found."},
        RowCase{575, "(UVC: 6.2.50) There is no Output Terminal."},
        RowCase{576, "(UVC: 6.2.51) Output Terminal Descriptor bLength is invalid for this type."},
        RowCase{577, "(UVC: 6.2.52) Output Terminal Descriptor wTerminalType is invalid."},
        RowCase{578, "(UVC: 6.2.53) Output Terminal Descriptor bSourceID is 0."},
        RowCase{579, "(UVC: 6.2.54) Output Terminal bAssocTerminal does not match the Terminal ID of the Input Terminal Found."},
        RowCase{580, "(UVC: 6.2.55) Output Terminal, the Source ID referred to in Output Terminal Descriptor is invalid."},
        RowCase{581, "(UVC: 6.2.60) Camera Terminal Descriptor bLength is invalid."},
        RowCase{582, "(UVC: 6.2.61) Camera Terminal Descriptor has reserved bits set."},
        RowCase{583, "(UVC: 6.2.62) Camera Terminal Descriptor bAssocTerminal does not match the Terminal ID of the Output Terminal Found."},
        RowCase{584, "(UVC: 6.2.63) Camera Terminal Descriptor bLength is not 18."},
        RowCase{585, "(UVC: 6.2.64) Camera Terminal Descriptor bControlSize is not 3."},
        RowCase{586, "(UVC: 6.2.70) Media Transport Input Terminal Descriptor bLength is invalid."},
        RowCase{587, "(UVC: 6.2.71) Media Transport Input Terminal Descriptor bmControls, a bit D4 or above is set."},
        RowCase{588, "(UVC: 6.2.72) Media Transport Input Terminal Descriptor bmTransportModes, a bit D34 or above is set."},
        RowCase{589, "(UVC: 6.2.73) Media Transport Input Terminal bAssocTerminal does not match the Terminal ID of the Output Terminal Found."},
        RowCase{590, "(UVC: 6.2.80) Media Transport Output Terminal Descriptor bLength is invalid."},
        RowCase{591, "(UVC: 6.2.81) Media Transport Output Terminal Descriptor bSourceID is 0."},
        RowCase{592, "(UVC: 6.2.82) Media Transport Output Terminal Descriptor bmControls, a bit D4 or above is set."},
        RowCase{593, "(UVC: 6.2.83) Media Transport Output Terminal Descriptor bmTransportModes, a bit D34 or above is set."},
        RowCase{594, "(UVC: 6.2.84) Media Transport Output Terminal bAssocTerminal does not match the Terminal ID of the Input Terminal Found."},
        RowCase{595, "(UVC: 6.2.90) Selector Unit Descriptor bLength is invalid."},
        RowCase{596, "(UVC: 6.2.91) Selector Unit Descriptor baSourceID(1)..baSourceID(p) some IDs are 0."},
        RowCase{597, "(UVC: 6.2.92) Selector Unit, some Source IDs referred to in Selector Unit Descriptor are invalid."},
        RowCase{598, "(UVC: 6.2.100) Processing Unit Descriptor bLength is invalid."},
        RowCase{599, "(UVC: 6.2.101) Processing Unit Descriptor bSourceID is 0."},
        RowCase{600, "(UVC: 6.2.102) Processing Unit Descriptor bmControls: D6 and D7 bits are both set."},
        RowCase{601, "(UVC: 6.2.103) Processing Unit, the Source ID referred to in Processing Unit Descriptor is invalid."},
        RowCase{602, "(UVC: 6.2.104) Processing Unit, bmControls: reserved bits are not set to zero."},
        RowCase{603, "(UVC: 6.2.105) Processing Unit, bmVideoStandards: reserved bits D6-D7 are not set to zero."},
        RowCase{604, "(UVC: 6.2.110) Extension Unit Descriptor bLength is invalid."},
        RowCase{605, "(UVC: 6.2.111) Extension Unit Descriptor bSourceID(0)..bSourceID(p) some IDs are set to 0."},
        RowCase{606, "(UVC: 6.2.112) Extension Unit, some Source IDs referred to in Extension Unit Descriptors are invalid."},
        RowCase{607, "(UVC: 6.2.114) Encoding Unit Descriptor bLength is not 13 (n == 3)."},
        RowCase{608, "(UVC: 6.2.115) Encoding Unit Descriptor bSourceID is 0."},
        RowCase{609, "(UVC: 6.2.116) Encoding Unit Descriptor the Source ID referred to in Encoding Unit Descriptor is invalid."},
        RowCase{611, "(UVC: 6.2.118) Encoding Unit Descriptor bmControls D20 - D23 are not 0."},
        RowCase{612, "(UVC: 6.2.120) Standard Video Control Interrupt Endpoint Descriptor bLength invalid."},
        RowCase{613, "(UVC: 6.2.121) Standard Video Control Interrupt Endpoint Descriptor bEndpointAddress direction is not IN."},
        RowCase{614, "(UVC: 6.2.122) Standard Video Control Interrupt Endpoint Descriptor bEndpointAddress has some bits D6..4 set."},
        RowCase{615, "(UVC: 6.2.123) Standard Video Control Interrupt Endpoint Descriptor bmAttributes does not have D3 == D2 == 0."},
        RowCase{616, "(UVC: 6.2.130) Class Video Control Interrupt Endpoint Descriptor is misplaced or missing."},
        RowCase{617, "(UVC: 6.2.131) Class Video Control Interrupt Endpoint Descriptor bLength is invalid."},
        RowCase{671, "(UVC: 6.3.90) Standard VS Isochronous Video Data Endpoint Descriptor bmAttributes: D3..2 is not 01."},
        RowCase{672, "(UVC: 6.3.91) Standard VS Isochronous video Data Endpoint descriptor bmAttributes has some bits D7..4 set."},
        RowCase{673, "(UVC: 6.3.92) Standard VS Isochronous Video Data Endpoint descriptor bEndpointAddress has some bits D6..4 set."},
        RowCase{675, "(UVC: 6.3.95) Standard VS Isochronous video Data Endpoint descriptor bmAttributes: has some bits D7..2 set."},
        RowCase{676, "(UVC: 6.3.96) Standard VS Isochronous Video Data Endpoint descriptor bEndpointAddress has some bits D6..4 set."},
        RowCase{677, "(UVC: 6.4.1) Device Topology has cycles."},
        RowCase{678, "(UVC: 6.4.2) There are some duplicate Unit/Terminal IDs."},
        RowCase{680, "(UVC: 6.4.20) A VS Interface reports that hardware triggers for still image capture are supported but the VC has no Interrupt Endpoint."}));
// Lists the two streaming header functions and the format and frame functions for uncompressed and
// MJPEG video, which are separate exports: finding UVC_MjpegVideoFormatDescriptorTestVideo says
// nothing about UVC_MjpegVideoFrameDescriptorTestVideo, so both need an entry. The same holds for
// the input and output headers. The position in the list becomes part of the reported test name,
// so adding a name at the end keeps the existing names stable, while inserting one in the middle
// renumbers those after it; put in at position 2, it would turn the uncompressed format case from
// /2 into /3.
INSTANTIATE_TEST_SUITE_P(StreamingHeaderAndFormatExports, VideoModuleExportTest,
                         testing::Values(Export{"UVC_ClassVSInterfaceInputHeaderDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_ClassVSInterfaceOutputHeaderDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_UncompressedVideoFormatDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_UncompressedVideoFrameDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_MjpegVideoFormatDescriptorTestVideo", "VideoTests.so"},
                                         Export{"UVC_MjpegVideoFrameDescriptorTestVideo", "VideoTests.so"}));

// The streaming header rows, beside the quoted ones (630, 642): the others
// are logged without quoted texts, and each states its check's rule.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    StreamingHeaderRows, VideoCatalogueRowTest,
    testing::Values(
        RowCase{630, "(UVC: 6.3.20) Input Header Descriptor is misplaced."},
        RowCase{631, "(UVC: 6.3.21) VS Input Header Descriptor bLength is 13 + bNumFormats * bControlSize."},
        RowCase{632, "(UVC: 6.3.22) VS Input Header Descriptor wTotalLength covers the header and the format, frame, still image frame and color matching descriptors that follow it."},
        RowCase{633, "(UVC: 6.3.23) VS Input Header Descriptor bEndpointAddress names an IN endpoint."},
        RowCase{634, "(UVC: 6.3.24) VS Input Header Descriptor bmInfo has bits D7..1 clear."},
        RowCase{635, "(UVC: 6.3.25) VS Input Header Descriptor bEndpointAddress has bits D6..4 clear."},
        RowCase{636, "(UVC: 6.3.26) VS Input Header Descriptor bTerminalLink is not 0."},
        RowCase{637, "(UVC: 6.3.27) VS Input Header Descriptor bStillCaptureMethod is at most 3."},
        RowCase{638, "(UVC: 6.3.28) VS Input Header Descriptor bTriggerSupport is 0 or 1."},
        RowCase{639, "(UVC: 6.3.29) VS Input Header Descriptor bTriggerUsage is 0 or 1."},
        RowCase{640, "(UVC: 6.3.30) VS Input Header Descriptor bmaControls have their reserved bits clear."},
        RowCase{641, "(UVC: 6.3.31) Only format descriptors and the frame, still image frame and color matching descriptors of their groups follow a VS Input Header Descriptor."},
        RowCase{642, "(UVC: 6.3.32) Input Header Descriptor found an invalid format index."},
        RowCase{643, "(UVC: 6.3.33) A format group holds at most one still image frame descriptor, and none when the still capture method is 0 or 1."},
        RowCase{644, "(UVC: 6.3.34) A format group holds at most one color matching descriptor."},
        RowCase{645, "(UVC: 6.3.35) Each format group holds a still image frame descriptor when the still capture method is 2 or 3."},
        RowCase{646, "(UVC: 6.3.36) VS Input Header Descriptor bEndpointAddress names an endpoint of its interface."},
        RowCase{647, "(UVC: 6.3.37) A VS Input Header Descriptor's block holds no standard descriptor other than vendor-defined ones."},
        RowCase{648, "(UVC: 6.3.38) VS Input Header Descriptor bTerminalLink names an Output Terminal of its VideoControl interface."},
        RowCase{649, "(UVC: 6.3.50) The VS Output Header Descriptor directly follows alternate setting 0 of its interface."},
        RowCase{650, "(UVC: 6.3.51) VS Output Header Descriptor bLength is 9 + bNumFormats * bControlSize."},
        RowCase{651, "(UVC: 6.3.52) VS Output Header Descriptor wTotalLength covers the header and the format, frame and color matching descriptors that follow it."},
        RowCase{652, "(UVC: 6.3.53) VS Output Header Descriptor bEndpointAddress names an OUT endpoint."},
        RowCase{653, "(UVC: 6.3.54) VS Output Header Descriptor bEndpointAddress has bits D6..4 clear."},
        RowCase{654, "(UVC: 6.3.55) VS Output Header Descriptor bTerminalLink is not 0."},
        RowCase{655, "(UVC: 6.3.56) Only format descriptors and the frame and color matching descriptors of their groups follow a VS Output Header Descriptor."},
        RowCase{656, "(UVC: 6.3.57) The formats after a VS Output Header Descriptor are numbered 1 to bNumFormats in order."},
        RowCase{657, "(UVC: 6.3.58) A format group after a VS Output Header Descriptor holds at most one color matching descriptor."},
        RowCase{658, "(UVC: 6.3.59) VS Output Header Descriptor bEndpointAddress names an endpoint of its interface."},
        RowCase{659, "(UVC: 6.3.60) VS Output Header Descriptor bTerminalLink names an Input Terminal of its VideoControl interface."}));

// The stream-based, DV and MPEG format rows, beside quoted format rows.
INSTANTIATE_TEST_SUITE_P(
    StreamFormatRows, VideoCatalogueRowTest,
    testing::Values(
        RowCase{716, "(UVC: 6.10.80) MPEG1-SS Video Format Descriptor bLength is 9."},
        RowCase{717, "(UVC: 6.10.81) MPEG1-SS Video Format Descriptor bPackDataType is 0 or 1."},
        RowCase{718, "(UVC: 6.10.82) MPEG1-SS Video Format Descriptor wPackLength is not 0 for a fixed pack size."},
        RowCase{719, "(UVC: 6.10.83) MPEG1-SS Video Format Descriptor wPackLength is 0 for a variable pack size."},
        RowCase{720, "(UVC: 6.10.90) MPEG2-PS Video Format Descriptor bLength is 9."},
        RowCase{721, "(UVC: 6.10.91) MPEG2-PS Video Format Descriptor bPackDataType is 0 or 1."},
        RowCase{722, "(UVC: 6.10.92) MPEG2-PS Video Format Descriptor wPackLength is not 0 for a fixed pack size."},
        RowCase{723, "(UVC: 6.10.93) MPEG2-PS Video Format Descriptor wPackLength is 0 for a variable pack size."},
        RowCase{725, "(UVC: 6.10.110) MPEG2-TS Video Format Descriptor bLength is 7 (23 with guidStrideFormat)."},
        RowCase{726, "(UVC: 6.10.111) MPEG2-TS Video Format Descriptor bStrideLength equals bPacketLength exactly when the stream holds transport stream packets only (bDataOffset 0)."},
        RowCase{727, "(UVC: 6.10.120) DV Video Format Descriptor bLength is 9."},
        RowCase{728, "(UVC: 6.10.121) DV Video Format Descriptor bFormatType has bits D6..3 clear."},
        RowCase{745, "(UVC: 6.10.170) Stream Based Video Format Descriptor bLength is 24."},
        RowCase{681, "(UVC: 6.10.1) Uncompressed Video Format Descriptor bLength is invalid."},
        RowCase{715, "(UVC: 6.10.66) MJPEG Video Frame Descriptor dwFrameInterval(1)..dwFrameInterval(n) not in increasing order."}));
// clang-format on

// The probe and commit rows, each with the text its check quotes.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ProbeCommitRows, VideoCatalogueRowTest,
    testing::Values(
        RowCase{806, "(UVC: 6.20.15) The requests does not return the correct size of parameter."},
        RowCase{1058, "(UVC: 6.23.1) The Max Payload Transfer Size specified by the device is not achievable with the Endpoints MaxPacketSizes specified in the Alternate Settings."},
        RowCase{1059, "(UVC: 6.23.2) The Max Paylaod Transfer Size specified by the Probe Control is not lower than the previous when we cycle through Frame Interval.  This will lead in Negotiation Loops."},
        RowCase{1060, "(UVC: 6.23.3) The Max Paylaod Transfer Size specified by the Probe Control is not lower than the previous when we cycle through KeyFrameRate.  This will lead in Negotiation Loops."},
        RowCase{1061, "(UVC: 6.23.4) The Max Paylaod Transfer Size specified by the Probe Control is not lower than the previous when we cycle through PFrameRate.  This will lead in Negotiation Loops."},
        RowCase{1062, "(UVC: 6.23.5) The Max Paylaod Transfer Size specified by the Probe Control is not lower than the previous when we cycle through Compression Quality.  This will lead in Negotiation Loops."},
        RowCase{1063, "(UVC: 6.23.6) The Max Paylaod Transfer Size specified by the Probe Control is not lower than the previous when we cycle through Compression Window Size.  This will lead in Negotiation Loops."},
        RowCase{1064, "(UVC: 6.23.7) The Format is stream based.  The VS Header shall not advertise that it supports Frame Interval as a parameter."},
        RowCase{1065, "(UVC: 6.23.8) The Format is stream based.  The VS Header shall not advertise that it supports Key frame as a parameter."},
        RowCase{1067, "(UVC: 6.23.10) The Frame Interval Interval step cannot be 0.  Use Discrete Frame Intervals if there is only one frame interval."},
        RowCase{1068, "(UVC: 6.23.11) MIN > MAX for wKeyFrameRate."},
        RowCase{1069, "(UVC: 6.23.12) The Probe Control has an invalid default value for wKeyFrameRate."},
        RowCase{1070, "(UVC: 6.23.13) The RES values of the control is not valid for wKeyFrameRate."},
        RowCase{1071, "(UVC: 6.23.14) The RES value is 0 for wKeyFrameRate but MIN is not equal to MAX."},
        RowCase{1072, "(UVC: 6.23.15) MIN > MAX for wPFrameRate."},
        RowCase{1073, "(UVC: 6.23.16) The Probe Control has an invalid default value for wPFrameRate."},
        RowCase{1074, "(UVC: 6.23.17) The RES values of the control is not valid for wPFrameRate."},
        RowCase{1075, "(UVC: 6.23.18) The RES value is 0 for wPFrameRate but MIN is not equal to MAX."},
        RowCase{1076, "(UVC: 6.23.19) MIN > MAX for wCompQuality."},
        RowCase{1077, "(UVC: 6.23.20) The Probe Control has an invalid default value for wCompQuality."},
        RowCase{1078, "(UVC: 6.23.21) The RES values of the control is not valid for wCompQuality."},
        RowCase{1079, "(UVC: 6.23.22) The RES value is 0 for wCompQuality but MIN is not equal to MAX."},
        RowCase{1080, "(UVC: 6.23.23) MIN > MAX for wCompWindowSize."},
        RowCase{1081, "(UVC: 6.23.24) The Probe Control has an invalid default value for wCompWindowSize."},
        RowCase{1082, "(UVC: 6.23.25) The RES values of the control is not valid for wCompWindowSize."},
        RowCase{1083, "(UVC: 6.23.26) The RES value is 0 for wCompWindowSize but MIN is not equal to MAX."},
        RowCase{1084, "(UVC: 6.23.27) The Probe Control does not implement all mandatory requests."},
        RowCase{1085, "(UVC: 6.23.28) Probe Control GET_MIN failed."},
        RowCase{1086, "(UVC: 6.23.29) Probe Control GET_MAX failed."},
        RowCase{1087, "(UVC: 6.23.30) Probe Control GET_DEF failed."},
        RowCase{1088, "(UVC: 6.23.31) Probe Control GET_RES failed."}));
// clang-format on
INSTANTIATE_TEST_SUITE_P(ProbeCommitExport, VideoModuleExportTest,
                         testing::Values(Export{"UVC_ProbeAndCommitControlsTestVideo", "VideoTests.so"}));

}  // namespace
