// The video suites run end to end as Workbench runs them: suite file, engine,
// suite start with the operator's device choice, the version lists, every
// test, release and close; headless on the video bench in virtual time. On a
// good profile every test passes; on each faulty profile exactly the tests
// that judge the fault fail, with the USB 2 rows that name it, and the others
// keep their verdicts. A custom binary descriptor file picked by the operator
// is tested in place of the device's configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <platform/settings_store.h>
#include <rigsim/bench.h>
#include <rigsim/uvc_model.h>

namespace {

using kxtest::Verdict;

const char* const kDevice = "Device Descriptor Test Video";
const char* const kQualifier = "Device Qualifier Descriptor Test Video";
const char* const kAssociation = "Interface Association Descriptor Test Video";
const char* const kControl = "Video Control Interface Descriptor Test Video";
const char* const kAssociationOther = "Interface Association Descriptor Test Video - Other Speed";
const char* const kControlOther = "Video Control Interface Descriptor Test Video - Other Speed";
const char* const kHeader = "Class Video Control Interface Descriptor Test Video";
const char* const kHeaderOther = "Class Video Control Interface Descriptor Test Video - Other Speed";
const char* const kInputTerminal = "Input Terminal Descriptor Test Video";
const char* const kInputTerminalOther = "Input Terminal Descriptor Test Video - Other Speed";
const char* const kOutputTerminal = "Output Terminal Descriptor Test Video";
const char* const kOutputTerminalOther = "Output Terminal Descriptor Test Video - Other Speed";
const char* const kMediaInput = "Media Transport Input Terminal Descriptor Test Video";
const char* const kMediaInputOther = "Media Transport Input Terminal Descriptor Test Video - Other Speed";
const char* const kMediaOutput = "Media Transport Output Terminal Descriptor Test Video";
const char* const kMediaOutputOther = "Media Transport Output Terminal Descriptor Test Video - Other Speed";
const char* const kCamera = "Camera Terminal Descriptor Test Video";
const char* const kCameraOther = "Camera Terminal Descriptor Test Video - Other Speed";
const char* const kProcessing = "Processing Unit Descriptor Test Video";
const char* const kProcessingOther = "Processing Unit Descriptor Test Video - Other Speed";
const char* const kSelector = "Selector Unit Descriptor Test Video";
const char* const kSelectorOther = "Selector Unit Descriptor Test Video - Other Speed";
const char* const kExtension = "Extension Unit Descriptor Test Video";
const char* const kExtensionOther = "Extension Unit Descriptor Test Video - Other Speed";
const char* const kEncoding = "Encoding Unit Descriptor Test Video";
const char* const kEncodingOther = "Encoding Unit Descriptor Test Video - Other Speed";
const char* const kInterruptEndpoint = "Standard Video Control Interrupt Endpoint Descriptor Test Video";
const char* const kInterruptEndpointOther = "Standard Video Control Interrupt Endpoint Descriptor Test Video - Other Speed";
const char* const kClassEndpoint = "Class Video Control Interface Interrupt Endpoint Descriptor Test Video";
const char* const kClassEndpointOther =
    "Class Video Control Interface Interrupt Endpoint Descriptor Test Video - Other Speed";
// It prepares on its own, from the device, never from a custom file.
const char* const kBulkEndpoint = "Standard Bulk Video data Endpoint Descriptor Test Video";
const char* const kBulkEndpointOther = "Standard Bulk Video data Endpoint Descriptor Test Video - Other Speed";
const char* const kIsochronousEndpoint = "Standard Isochronous Video Data Endpoint Descriptor Test Video";
const char* const kIsochronousEndpointOther =
    "Standard Isochronous Video Data Endpoint Descriptor Test Video - Other Speed";
const char* const kTriggers = "Hardware Triggers Descriptor Test Video";
const char* const kTriggersOther = "Hardware Triggers Descriptor Test Video - Other Speed";
const char* const kTopology = "Class Video Control Interface Descriptor Topology Test Video";
const char* const kTopologyOther = "Class Video Control Interface Descriptor Topology Test Video - Other Speed";
// The VideoControl descriptor tests after the header test, in suite order.
const std::vector<std::string> kControlDescriptorTests = {kInputTerminal, kOutputTerminal, kMediaInput, kMediaOutput,
                                                          kCamera, kProcessing, kSelector, kExtension, kEncoding,
                                                          kInterruptEndpoint, kClassEndpoint, kBulkEndpoint,
                                                          kIsochronousEndpoint, kTriggers, kTopology};
const std::vector<std::string> kControlDescriptorTestsOther = {kInputTerminalOther, kOutputTerminalOther,
                                                               kMediaInputOther, kMediaOutputOther, kCameraOther, kProcessingOther,
                                                               kSelectorOther, kExtensionOther, kEncodingOther,
                                                               kInterruptEndpointOther, kClassEndpointOther,
                                                               kBulkEndpointOther, kIsochronousEndpointOther,
                                                               kTriggersOther, kTopologyOther};
// The first of them, the terminal and unit tests, check the header's place.
const size_t kEntityTests = 9;
// Every test but the device descriptor test prepares through the
// preparation, which reads a custom descriptor file when the switches say so.
const size_t kPreparingTests = 7 + kControlDescriptorTests.size() - 1;
const char* const kStreaming = "Standard Video Streaming Interface Descriptor Test Video";
const char* const kStreamingOther = "Standard Video Streaming Interface Descriptor Test Video - Other Speed";
const char* const kColour = "Color Matching Descriptor Test Video";
const char* const kColourOther = "Color Matching Descriptor Test Video - Other Speed";
const char* const kStill = "Still Image Frame Descriptor Test Video";
const char* const kStillOther = "Still Image Frame Descriptor Test Video - Other Speed";
const char* const kInputHeader = "Class Video Stream Interface Input Header Descriptor Test Video";
const char* const kOutputHeader = "Class Video Stream Interface Output Header Descriptor Test Video";
const char* const kUncompressedFormat = "Uncompressed Video Format Descriptor Test Video";
const char* const kUncompressedFrame = "Uncompressed Video Frame Descriptor Test Video";
const char* const kMjpegFormat = "MJPEG Video Format Descriptor Test Video";
const char* const kMjpegFrame = "MJPEG Video Frame Descriptor Test Video";
const char* const kFrameBasedFormat = "Frame Based Video Format Descriptor Test Video";
const char* const kFrameBasedFrame = "Frame based Video Frame Descriptor Test Video";
const char* const kH264Format = "H264 Video Format Descriptor Test Video";
const char* const kH264Frame = "H264 Video Frame Descriptor Test Video";
const char* const kVendorFormat = "Vendor Video Format Descriptor Test Video";
const char* const kVendorFrame = "Vendor Video Frame Descriptor Test Video";
const char* const kStreamBased = "Stream Based Video Format Descriptor Test Video";
const char* const kDv = "DV Video Format Descriptor Test Video";
const char* const kMpeg1 = "MPEG1-SS Video Format Descriptor Test Video";
const char* const kMpeg2Ps = "MPEG2-PS Video Format Descriptor Test Video";
const char* const kMpeg2Ts = "MPEG2-TS Video Format Descriptor Test Video";
// The streaming header, format and frame tests, in the suite's order.
const std::vector<std::string> kFormatTests = {
    kInputHeader,     kOutputHeader,    kUncompressedFormat, kUncompressedFrame, kMjpegFormat, kMjpegFrame,
    kFrameBasedFormat, kFrameBasedFrame, kH264Format,         kH264Frame,         kVendorFormat, kVendorFrame,
    kStreamBased,     kDv,              kMpeg1,              kMpeg2Ps,           kMpeg2Ts};
// The camera terminal control tests, after the format tests of each configuration.
const char* const kFocusAbsolute = "Focus (Absolute) Control Test Video";
const char* const kFocusRelative = "Focus (Relative) Control Test Video";
const char* const kFocusAuto = "Focus Auto Control Test Video";
const char* const kZoomAbsolute = "Zoom (Absolute) Control Test Video";
const char* const kZoomRelative = "Zoom (Relative) Control Test Video";
const char* const kRollAbsolute = "Roll (Absolute) Control Test Video";
const char* const kRollRelative = "Roll (Relative) Control Test Video";
const char* const kPanTiltAbsolute = "PanTilt(Absolute) Control Test Video";
const char* const kPanTiltRelative = "PanTilt (Relative) Control Test Video";
// The camera terminal's auto-exposure and focus tests, before the zoom, roll and pan-tilt tests.
const char* const kAeMode = "Auto-Exposure Mode Control Test Video";
const char* const kAePriority = "Auto-Exposure Priority Control Test Video";
const char* const kExposureAbsolute = "Exposure Time (Absolute) Control Test Video";
const char* const kExposureRelative = "Exposure Time (Relative) Control Test Video";
const char* const kIrisAbsolute = "Iris (Absolute) Control Test Video";
const char* const kIrisRelative = "Iris (Relative) Control Test Video";
const std::vector<std::string> kExposureControlTests = {kAeMode,           kAePriority,   kExposureAbsolute,
                                                        kExposureRelative, kIrisAbsolute, kIrisRelative};
const std::vector<std::string> kCameraControlTests = [] {
  std::vector<std::string> tests = kExposureControlTests;
  tests.insert(tests.end(), {kFocusAuto, kFocusAbsolute, kFocusRelative, kZoomAbsolute, kZoomRelative,
                             kRollAbsolute, kRollRelative, kPanTiltAbsolute, kPanTiltRelative});
  return tests;
}();
// The processing unit value control tests, after the camera terminal's.
const char* const kBacklight = "Backlight Compensation Control Test Video";
const char* const kBrightness = "Brightness Control Test Video";
const char* const kContrast = "Contrast Control Test Video";
const char* const kGain = "Gain Control Test Video";
const char* const kGamma = "Gamma Control Test Video";
const char* const kSaturation = "Saturation Control Test Video";
const char* const kSharpness = "Sharpness Control Test Video";
// The camera terminal's on/off control tests, after them.
const char* const kScanningMode = "Scanning Mode Control Test Video";
const char* const kPrivacy = "Privacy Control Test Video";
const char* const kPowerLine = "Power Line Frequency Control Test Video";
const char* const kTemperature = "White Balance Temperature Control Test Video";
const char* const kTemperatureAuto = "White Balance Temperature Auto Control Test Video";
// The processing unit controls with an automatic twin (the twin's test
// first, so that each finds the twin as the device left it), and the
// digital multiplier and its limit, after them.
const char* const kHueAuto = "Hue Auto Control Test Video";
const char* const kHue = "Hue Control Test Video";
const char* const kComponentAuto = "White Balance Component Auto Control Test Video";
const char* const kComponent = "White Balance Component Control Test Video";
const char* const kMultiplier = "Digital Multiplier Control Test Video";
const char* const kMultiplierLimit = "Digital Multiplier Limit Control Test Video";
const std::vector<std::string> kValueControlTests = {
    kBacklight,    kBrightness, kContrast,  kGain,       kGamma,   kSaturation,    kSharpness,
    kScanningMode, kPrivacy,    kPowerLine, kTemperatureAuto, kTemperature, kHueAuto, kHue, kComponentAuto,
    kComponent,    kMultiplier, kMultiplierLimit};
// The selector, extension and analog video unit control tests, after them.
const char* const kSelectorControl = "Selector Unit Control Test Video";
const char* const kExtensionControl = "Extension Unit Control Test Video";
const char* const kAnalogStandard = "Analog Video Standard Control Test Video";
const char* const kAnalogLockStatus = "Analog Video Lock Status Control Test Video";
const char* const kTransport = "Media Transport Terminal: Transport Control Test Video";
const char* const kMediaInformation = "Media Transport Terminal: Media Information Control Test Video";
const char* const kTrackNumber = "Media Transport Terminal: Absolute Track Number Control Test Video";
const char* const kTimeCode = "Media Transport Terminal: Time Code Information Control Test Video";
const std::vector<std::string> kUnitControlTests = {kSelectorControl,  kExtensionControl, kAnalogStandard,
                                                    kAnalogLockStatus, kTransport,        kMediaInformation,
                                                    kTrackNumber,      kTimeCode};
// The one test that negotiates with the device, at its own speed only.
const char* const kProbeCommit = "Probe and Commit Control Test Video";
std::string OtherSpeed(const std::string& label) { return label + " - Other Speed"; }

// The USB 2 port for the USB 2 devices, the USB 3 port for the SuperSpeed one.
std::string Port(const std::string& profile) { return profile.rfind("uvc15-ss", 0) == 0 ? "0:3" : "0:1"; }

kxtest::SuiteRunRequest Request(const std::string& suite, const std::string& profile, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / suite;
  request.bench = kxtest::SourceDir() / "data/benches/uvc.json";
  request.benchActions = {"attach " + Port(profile) + " " + profile};
  request.runType = runType;
  return request;
}

kxtest::SuiteRunResult RunCompliance(const std::string& profile) {
  return kxtest::RunSuiteFile(Request("VideoTestsCompliance.kxtests", profile, RUN_TYPE_COMPLIANCE));
}

std::vector<std::string> TestLabels(const kxtest::SuiteRunResult& run) {
  std::vector<std::string> labels;
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest) labels.push_back(call.label);
  return labels;
}

void ExpectRan(const kxtest::SuiteRunResult& run, bool otherSpeed) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty());
  std::vector<std::string> expected = {kDevice, kQualifier, kAssociation, kControl, kHeader};
  expected.insert(expected.end(), kControlDescriptorTests.begin(), kControlDescriptorTests.end());
  expected.insert(expected.end(), {kStreaming, kColour, kStill});
  expected.insert(expected.end(), kFormatTests.begin(), kFormatTests.end());
  expected.insert(expected.end(), kCameraControlTests.begin(), kCameraControlTests.end());
  expected.insert(expected.end(), kValueControlTests.begin(), kValueControlTests.end());
  expected.insert(expected.end(), kUnitControlTests.begin(), kUnitControlTests.end());
  expected.push_back(kProbeCommit);
  if (otherSpeed) {
    expected.insert(expected.end(), {kAssociationOther, kControlOther, kHeaderOther});
    expected.insert(expected.end(), kControlDescriptorTestsOther.begin(), kControlDescriptorTestsOther.end());
    expected.insert(expected.end(), {kStreamingOther, kColourOther, kStillOther});
    for (const std::string& label : kFormatTests) expected.push_back(OtherSpeed(label));
  }
  ASSERT_EQ(TestLabels(run), expected) << run.output;
  for (const char* action : {"UVCCommon_GetVersionsForConfigs", "UVCCommon_ReleaseResources"})
    EXPECT_NE(run.Find(action), nullptr) << action;
}

struct GoodCase {
  const char* profile;
  bool otherSpeed;
  // A UVC 1.0 device: its header test passes with the warning line and the
  // two bcdUVC rows at warning; every other test passes clean.
  bool uvc10 = false;
};

class VideoGoodProfileSuiteTest : public testing::TestWithParam<GoodCase> {};

TEST_P(VideoGoodProfileSuiteTest, EveryTestPasses) {
  const kxtest::SuiteRunResult run = RunCompliance(GetParam().profile);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, GetParam().otherSpeed));
  if (!GetParam().uvc10) {
    EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
    EXPECT_NE(run.output.find("TEST SUITE SUMMARY:\n    [ Fails (0); Aborts (0); Warnings (0) ]"), std::string::npos)
        << run.output;
    return;
  }
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    // Its 34-byte requests get the 26 bytes of a UVC 1.0 probe control.
    if (call.label == kProbeCommit) {
      EXPECT_EQ(call.verdict, Verdict::Failed) << call.RowsText();
      ASSERT_EQ(call.rows.size(), 1u) << call.RowsText();
      EXPECT_EQ(call.rows[0].tag, 806u);
      continue;
    }
    if (call.label != kHeader) {
      EXPECT_EQ(call.verdict, Verdict::Passed) << call.label << ": " << call.RowsText();
      continue;
    }
    EXPECT_EQ(call.verdict, Verdict::Warning) << call.RowsText();
    EXPECT_EQ(call.RowsText(), "USB 2 565 (warning), USB 2 568 (warning)");
  }
  EXPECT_NE(run.output.find("TEST SUITE SUMMARY:\n    [ Fails (1); Aborts (0); Warnings (3) ]"), std::string::npos)
      << run.output;
}

INSTANTIATE_TEST_SUITE_P(Profiles, VideoGoodProfileSuiteTest,
                         testing::Values(GoodCase{"uvc11-hs", true}, GoodCase{"uvc15-ss", false},
                                         GoodCase{"uvc10-fs", false, true}, GoodCase{"uvc11-hs-async", true},
                                         GoodCase{"uvc11-hs-output", true},
                                         GoodCase{"uvc-focus-auto-async-with-focus", true},
                                         GoodCase{"uvc-focus-auto-async-own-first", true},
                                         GoodCase{"uvc11-hs-temperature-auto-autoupdate", true}),
                         [](const testing::TestParamInfo<GoodCase>& info) {
                           std::string name = info.param.profile;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(VideoDebugSuiteTest, RunsThroughWithTheScriptedOperator) {
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(Request("VideoTestsDebug.kxtests", "uvc11-hs", RUN_TYPE_DEBUG));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, true));
  EXPECT_TRUE(run.promptMismatches.empty());
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
}

// The owners of a fault of the VideoControl header's place: the header test
// and every VideoControl descriptor test after it, at both speeds.
std::map<std::string, std::vector<uint32_t>> WithEveryHeaderTest(const std::vector<uint32_t>& rows,
                                                                 const std::vector<std::string>& more = {}) {
  std::map<std::string, std::vector<uint32_t>> owners = {{kHeader, rows}, {kHeaderOther, rows}};
  for (const std::string& label : more) owners[label] = rows;
  for (size_t i = 0; i < kEntityTests; ++i) {
    owners[kControlDescriptorTests[i]] = rows;
    owners[kControlDescriptorTestsOther[i]] = rows;
  }
  return owners;
}

// A test's rows at its own speed and over the other-speed set (and a second
// test's, when the fault is judged by two).
std::map<std::string, std::vector<uint32_t>> Both(const std::string& test, const std::vector<uint32_t>& rows,
                                                  const std::string& second = {},
                                                  const std::vector<uint32_t>& secondRows = {}) {
  std::map<std::string, std::vector<uint32_t>> owners = {{test, rows}, {test + " - Other Speed", rows}};
  if (!second.empty()) {
    owners[second] = secondRows;
    owners[second + " - Other Speed"] = secondRows;
  }
  return owners;
}

struct FaultCase {
  const char* profile;
  // test label -> the rows it logs, in order: USB 2 rows by their tag, the
  // USB 3 rows of the probe services' string test as 100000 + tag
  std::map<std::string, std::vector<uint32_t>> owners;
  bool otherSpeed = true;  // a high-speed device: the other-speed tests run too
  // test label -> the rows a test that passes with warnings logs
  std::map<std::string, std::vector<uint32_t>> warned = {};
  // owners that end aborted rather than failed (a missing streaming
  // interface is an abort line in the input header test)
  std::vector<std::string> aborted = {};
};

std::vector<uint32_t> RowTags(const kxtest::CallOutcome& call) {
  std::vector<uint32_t> rows;
  for (const kxtest::AssertionRow& row : call.rows)
    rows.push_back(row.catalogue == kxtest::kUsb3Catalogue ? 100000 + row.tag : row.tag);
  return rows;
}

// Every streaming header, format and frame test finds no streaming
// interface in a function and says so, without a row.
void AddNoStreamingInterface(FaultCase& c) {
  for (const std::string& label : kFormatTests) {
    c.owners[label] = {};
    c.owners[OtherSpeed(label)] = {};
  }
  // the input header and H.264 tests say so at abort
  for (const char* label : {kInputHeader, kH264Format, kH264Frame}) {
    c.aborted.push_back(label);
    c.aborted.push_back(OtherSpeed(label));
  }
}
FaultCase WithoutStreamingInterface(FaultCase c) {
  AddNoStreamingInterface(c);
  return c;
}

// A function without a VideoControl interface of its own ends PanTilt
// (Relative), which keeps no status of its own, with an abort line.
FaultCase PanTiltRelativeAborts(FaultCase c) {
  c.owners[kPanTiltRelative] = {};
  c.aborted.push_back(kPanTiltRelative);
  return c;
}

// Every streaming test (the probe and commit test at its own speed only)
// fails on a streaming part it cannot reach, with its line and no row.
FaultCase WithStreamingOutOfReach(FaultCase c) {
  std::vector<std::string> labels = kFormatTests;
  labels.insert(labels.end(), {kStreaming, kColour, kStill});
  for (const std::string& label : labels) {
    c.owners[label] = {};
    c.owners[OtherSpeed(label)] = {};
  }
  c.owners[kProbeCommit] = {};
  return c;
}

// The owners of a fault of uvc11-hs, whose full-speed other-speed set
// carries the same fault: each test fails there too with the same rows.
std::map<std::string, std::vector<uint32_t>> WithOtherSpeed(std::map<std::string, std::vector<uint32_t>> owners) {
  std::map<std::string, std::vector<uint32_t>> both = owners;
  for (const auto& [label, rows] : owners) both[OtherSpeed(label)] = rows;
  return both;
}

// Rows from runs of (tag, count).
std::vector<uint32_t> Runs(std::initializer_list<std::pair<uint32_t, size_t>> runs) {
  std::vector<uint32_t> rows;
  for (const auto& [tag, count] : runs) rows.insert(rows.end(), count, tag);
  return rows;
}

// The probe and commit test's rows beside `owners` (it runs at the device's own speed only).
std::map<std::string, std::vector<uint32_t>> AndProbeCommit(std::map<std::string, std::vector<uint32_t>> owners,
                                                            const std::vector<uint32_t>& rows) {
  owners[kProbeCommit] = rows;
  return owners;
}

// A unit control test's rows (at the device's own speed only) beside `owners`.
std::map<std::string, std::vector<uint32_t>> AndUnitControl(std::map<std::string, std::vector<uint32_t>> owners,
                                                            const std::string& test, const std::vector<uint32_t>& rows) {
  owners[test] = rows;
  return owners;
}

// The same rows for every format and frame test, beside `others`.
std::map<std::string, std::vector<uint32_t>> EveryFormatTest(const std::vector<uint32_t>& rows,
                                                             std::map<std::string, std::vector<uint32_t>> others) {
  for (size_t i = 2; i < kFormatTests.size(); ++i) others[kFormatTests[i]] = rows;
  return others;
}

class VideoFaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(VideoFaultyProfileSuiteTest, ExactlyItsOwnersFailWithTheirRows) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunCompliance(c.profile);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, c.otherSpeed));
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const auto owner = c.owners.find(call.label);
    const auto warned = c.warned.find(call.label);
    if (warned != c.warned.end()) {
      EXPECT_EQ(call.verdict, Verdict::Warning) << call.label;
      EXPECT_EQ(RowTags(call), warned->second) << call.label << ": " << call.RowsText();
      continue;
    }
    if (owner == c.owners.end()) {
      EXPECT_EQ(call.verdict, Verdict::Passed) << call.label << ": " << call.RowsText() << "\n" << run.output;
      continue;
    }
    const bool aborted = std::find(c.aborted.begin(), c.aborted.end(), call.label) != c.aborted.end();
    EXPECT_EQ(call.verdict, aborted ? Verdict::Aborted : Verdict::Failed) << call.label;
    EXPECT_EQ(RowTags(call), owner->second) << call.label << ": " << call.RowsText();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VideoFaultyProfileSuiteTest,
    testing::Values(
        FaultCase{"uvc-device-triple-zero", {{kDevice, {539}}}},
        FaultCase{"uvc-qualifier-triple-zero", {{kQualifier, {540}}}},
        PanTiltRelativeAborts(WithoutStreamingInterface(FaultCase{"uvc-no-iad",
                  {{kAssociation, {541}},
                   {kAssociationOther, {541}},
                   // every bare interface a function without a VC interface of its own
                   {kControl, std::vector<uint32_t>(13, 552)},
                   {kControlOther, std::vector<uint32_t>(13, 552)},
                   // the first bare function, the VC interface, has no streaming interface
                   {kStreaming, {}},
                   {kStreamingOther, {}}}})),
        FaultCase{"uvc-iad-length-9", {{kAssociation, {542}}, {kAssociationOther, {542}}}},
        // the header lists streaming interfaces the collection no longer holds (567)
        PanTiltRelativeAborts(WithoutStreamingInterface(FaultCase{"uvc-iad-count-1",
                  {{kAssociation, {543}},
                   {kAssociationOther, {543}},
                   {kHeader, {567}},
                   {kHeaderOther, {567}},
                   {kControl, std::vector<uint32_t>(5, 552)},
                   {kControlOther, std::vector<uint32_t>(5, 552)},
                   // the second collection holds its VC interface alone
                   {kStreaming, {}},
                   {kStreamingOther, {}}}})),
        FaultCase{"uvc-iad-count-4", {{kAssociation, {548}}, {kAssociationOther, {548}}}},
        FaultCase{"uvc-iad-protocol-2", {{kAssociation, {544, 549}}, {kAssociationOther, {544, 549}}}},
        // the string test logs its own USB 3 row (68) before the video row
        FaultCase{"uvc-function-string-stalls",
                  {{kAssociation, {100068, 545}},
                   {kAssociationOther, {100068, 545}},
                   {kControl, {100068, 556}},
                   {kControlOther, {100068, 556}}}},
        FaultCase{"uvc-ifunction-differs", {{kAssociation, {546}}, {kAssociationOther, {546}}}},
        FaultCase{"uvc-iad-first-plus-1", {{kAssociation, {547}}, {kAssociationOther, {547}}}},
        // privacy and exposure time, AutoUpdate, have no status endpoint to watch their writes with.
        // Without a status endpoint Focus Auto cannot be switched on watched: the
        // focus controls are never held at the end (the absolute test ends aborted). Without the
        // status endpoint object, the temperature auto test's switches back to 0 end at the abort
        // line of a missing endpoint and fail; the Hue, Auto switches and the Digital Multiplier
        // Limit's linked steps cannot be sent, and the Hue test's switch of Hue, Auto neither (Hue
        // stays held).
        FaultCase{"uvc-vc-isochronous-endpoint",
                  {{kControl, {550}}, {kControlOther, {550}}, {kPrivacy, {}}, {kExposureAbsolute, {}},
                   {kFocusAbsolute, {845, 847}}, {kFocusRelative, {846, 854}}, {kTemperatureAuto, {991}},
                   {kHueAuto, {968, 968}}, {kHue, {798}}, {kMultiplierLimit, {1017}}},
                  true, {}, {kPrivacy, kExposureAbsolute, kFocusAbsolute, kTemperatureAuto, kHueAuto, kHue,
                             kMultiplierLimit}},
        FaultCase{"uvc-vc-length-10", {{kControl, {553}}, {kControlOther, {553}}}},
        FaultCase{"uvc-vc-two-endpoints-declared", {{kControl, {551, 554}}, {kControlOther, {551, 554}}}},
        FaultCase{"uvc-vch-length", {{kHeader, {561}}, {kHeaderOther, {561}}}},
        FaultCase{"uvc-vch-total-plus-1", {{kHeader, {562}}, {kHeaderOther, {562}}}},
        FaultCase{"uvc-vch-numbers-gap", {{kHeader, {563}}, {kHeaderOther, {563}}, {kProbeCommit, {1058}}}},
        // the topology test reads the second header as an invalid descriptor among the units
        FaultCase{"uvc-vch-second-header", Both(kHeader, {564}, kTopology, {566})},
        // per function: not a current number (565, 568), and not the version
        // entry's (565); the processing unit test warns of an unknown bcdUVC
        FaultCase{"uvc-vch-bcd-0120",
                  {{kHeader, {565, 568, 565, 565, 568, 565}}, {kHeaderOther, {565, 568, 565, 565, 568, 565}}},
                  true,
                  Both(kProcessing, {565, 568, 565, 568})},
        // the encoding unit test warns that the header is not UVC 1.5
        FaultCase{"uvc-vch-encoding-uvc11", Both(kHeader, {566}, kTopology, {566}), true, Both(kEncoding, {568})},
        FaultCase{"uvc-vch-lists-control", {{kHeader, {567, 567}}, {kHeaderOther, {567, 567}}}},
        FaultCase{"uvc-vch-misplaced",
                  WithEveryHeaderTest({560}, {kTopology, kTopologyOther, kAeMode, kAePriority, kExposureAbsolute,
                                              kExposureRelative, kIrisAbsolute, kIrisRelative, kFocusAuto,
                                              kFocusAbsolute, kFocusRelative, kZoomAbsolute, kZoomRelative, kRollAbsolute,
                                              kRollRelative, kPanTiltAbsolute, kPanTiltRelative, kBacklight, kBrightness, kContrast, kGain, kGamma,
                                              kSaturation, kSharpness, kScanningMode, kPrivacy, kPowerLine,
                                              kSelectorControl, kExtensionControl, kAnalogStandard, kAnalogLockStatus,
                                              kTransport, kMediaInformation, kTrackNumber, kTimeCode, kTemperature,
                                              kTemperatureAuto, kHueAuto, kHue, kComponentAuto, kComponent,
                                              kMultiplier, kMultiplierLimit})},
        // the second VC interface is an alternate setting 1 of the bulk streaming interface
        FaultCase{"uvc-two-vc-interfaces",
                  {{kControl, {557}}, {kControlOther, {557}}, {kStreaming, {622}}, {kStreamingOther, {622}},
                   {kProbeCommit, {1084}}}},
        FaultCase{"uvc-vc-protocol-1", {{kControl, {555}}, {kControlOther, {555}}}},
        FaultCase{"uvc-vs-three-endpoints", {{kStreaming, {618, 628}}, {kStreamingOther, {618, 628}}}},
        // the IAD and the header count an interface the walks no longer reach (548, 567)
        WithStreamingOutOfReach(FaultCase{"uvc-vs-length-0", Both(kAssociation, {548}, kHeader, {567})}),
        FaultCase{"uvc-vs-protocol-2", {{kStreaming, {619, 629}}, {kStreamingOther, {619, 629}}}},
        FaultCase{"uvc-vs-alternate-without-endpoint", {{kStreaming, {620, 628}}, {kStreamingOther, {620, 628}}}},
        FaultCase{"uvc-vs-isochronous-in-setting-0", {{kStreaming, {621}}, {kStreamingOther, {621}}}},
        FaultCase{"uvc-vs-bulk-beside-alternate", {{kStreaming, {622}}, {kStreamingOther, {622}}}},
        FaultCase{"uvc-vs-header-in-alternate", {{kStreaming, {623}}, {kStreamingOther, {623}}}},
        FaultCase{"uvc-vs-format-in-alternate", {{kStreaming, {624}}, {kStreamingOther, {624}}}},
        FaultCase{"uvc-vs-bulk-misplaced", {{kStreaming, {625, 628}}, {kStreamingOther, {625, 628}}}},
        FaultCase{"uvc-vs-bulk-two-on", {{kStreaming, {626, 628}}, {kStreamingOther, {626, 628}}}},
        // the class interrupt endpoint test meets a second interrupt endpoint in the function
        FaultCase{"uvc-vs-interrupt-companion",
                  {{kStreaming, {627, 628}}, {kStreamingOther, {627, 628}}, {kClassEndpoint, {550}},
                   {kClassEndpointOther, {550}}}},
        FaultCase{"uvc-vs-endpoint-count", {{kStreaming, {628}}, {kStreamingOther, {628}}}},
        FaultCase{"uvc-colour-length-7", {{kColour, {667}}, {kColourOther, {667}}}},
        FaultCase{"uvc-colour-primaries-6", {{kColour, {668}}, {kColourOther, {668}}}},
        FaultCase{"uvc-colour-transfer-8", {{kColour, {669}}, {kColourOther, {669}}}},
        FaultCase{"uvc-colour-matrix-6", {{kColour, {670}}, {kColourOther, {670}}}},
        FaultCase{"uvc-colour-before-frame", {{kColour, {666}}, {kColourOther, {666}}}},
        FaultCase{"uvc-still-length", {{kStill, {661}}, {kStillOther, {661}}}},
        FaultCase{"uvc-still-address-method-2", {{kStill, {664}}, {kStillOther, {664}}}},
        FaultCase{"uvc-still-final", {{kStill, {660}}, {kStillOther, {660}}}},
        FaultCase{"uvc15-ss-still-out", {{kStill, {662, 665}}}, false},
        FaultCase{"uvc15-ss-still-bits", {{kStill, {663, 665}}}, false},
        FaultCase{"uvc15-ss-still-endpoint-missing", {{kStill, {665}}}, false},
        // the terminal tests; an input terminal is judged by the input terminal test too when it is a
        // media transport one, an output terminal likewise
        FaultCase{"uvc-it-length", Both(kInputTerminal, {572})},
        FaultCase{"uvc-it-type-0401", Both(kInputTerminal, {573})},
        FaultCase{"uvc-it-assoc", Both(kInputTerminal, {574})},
        // the media transport output terminal's source (no lookup of its own) is then unknown to the output
        // test, and the OUT interface's output header links to an input terminal that is gone
        FaultCase{"uvc-it-id-0",
                  WithOtherSpeed({{kInputTerminal, {570}}, {kOutputTerminal, {580}}, {kOutputHeader, {659}}})},
        // the processing unit was fed by the camera
        FaultCase{"uvc-no-input-terminal",
                  {{kInputTerminal, {571}}, {kInputTerminalOther, {571}}, {kProcessing, {601}},
                   {kProcessingOther, {601}}, {kSelector, {597}}, {kSelectorOther, {597}}}},
        FaultCase{"uvc-ot-length", Both(kOutputTerminal, {576})},
        FaultCase{"uvc-ot-type-0401", Both(kOutputTerminal, {577})},
        FaultCase{"uvc-ot-source-0", Both(kOutputTerminal, {578, 580})},
        FaultCase{"uvc-ot-source-unknown", Both(kOutputTerminal, {580})},
        FaultCase{"uvc-ot-assoc", Both(kOutputTerminal, {579})},
        // VS2's input header links to the output terminal whose ID is gone
        FaultCase{"uvc-ot-id-0", Both(kOutputTerminal, {570}, kInputHeader, {648})},
        // ... and the only input header to the terminal that is gone
        FaultCase{"uvc15-ss-no-output-terminal", {{kOutputTerminal, {575}}, {kInputHeader, {648}}}, false},
        FaultCase{"uvc-mit-length", Both(kMediaInput, {586}, kInputTerminal, {572})},
        FaultCase{"uvc-mit-controls-d4", Both(kMediaInput, {587})},
        FaultCase{"uvc-mit-modes-d34", Both(kMediaInput, {588})},
        FaultCase{"uvc-mit-assoc", Both(kMediaInput, {589}, kInputTerminal, {574})},
        // a terminal of ID 0 cannot be addressed: its controls answer nothing
        // ... and entity 0 is the Request Error Code Control, which answers selector 2 (one byte)
        FaultCase{"uvc-mit-id-0",
                  AndUnitControl(AndUnitControl(Both(kMediaInput, {570}, kInputTerminal, {570}), kTransport,
                                                {795, 1034, 798, 797}),
                                 kTrackNumber, {794})},
        FaultCase{"uvc-mot-length", Both(kMediaOutput, {590}, kOutputTerminal, {576})},
        FaultCase{"uvc-mot-source-0", Both(kMediaOutput, {591}, kOutputTerminal, {578, 580})},
        FaultCase{"uvc-mot-controls-d4", Both(kMediaOutput, {592})},
        FaultCase{"uvc-mot-modes-d34", Both(kMediaOutput, {593})},
        FaultCase{"uvc-mot-assoc", Both(kMediaOutput, {594}, kOutputTerminal, {579})},
        FaultCase{"uvc-mot-id-0",
                  AndUnitControl(
                      AndUnitControl(
                          AndUnitControl(AndUnitControl(Both(kMediaOutput, {570}, kOutputTerminal, {570}), kTransport,
                                                        {795, 1034, 798, 797}),
                                         kMediaInformation, {795, 798, 797}),
                          kTrackNumber, {798, 806}),
                      kTimeCode, {795, 798, 797})},
        FaultCase{"uvc-ct-size-2", Both(kCamera, {584})},
        FaultCase{"uvc-ct-size-1", Both(kCamera, {584})},
        FaultCase{"uvc-ct-length-19", Both(kCamera, {584, 581}, kInputTerminal, {572})},
        FaultCase{"uvc-ct-d16", Both(kCamera, {582})},
        FaultCase{"uvc-ct-assoc", Both(kCamera, {583}, kInputTerminal, {574})},
        FaultCase{"uvc15-ss-ct-size-2", {{kCamera, {585}}}, false},
        // function 2's output terminal 3 is fed by the camera, whose ID is gone
        // The second function's camera, ID 0, lists the auto-exposure mode: its requests reach the
        // Request Error Code Control, which answers GET_CUR and GET_INFO alone. It is the source of
        // the second function's processing unit.
        FaultCase{"uvc-ct-id-0",
                  {{kCamera, {570}}, {kCameraOther, {570}}, {kInputTerminal, {570}}, {kInputTerminalOther, {570}},
                   {kProcessing, {601}}, {kProcessingOther, {601}},
                   {kAeMode, {795, 821, 798, 797, 798, 798, 802}}}},
        FaultCase{"uvc-pu-source-0", Both(kProcessing, {599, 601})},
        FaultCase{"uvc-pu-source-unknown", Both(kProcessing, {601})},
        FaultCase{"uvc-pu-d6-d7", Both(kProcessing, {600})},
        FaultCase{"uvc-pu-d19", Both(kProcessing, {602})},
        FaultCase{"uvc-pu-standards-40", Both(kProcessing, {603})},
        // the selector's second source
        // Requests to unit 0 reach the Request Error Code Control: one byte
        // for selector 2, a STALL for every other selector.
        FaultCase{"uvc-pu-id-0",
                  [] {
                    auto owners = Both(kProcessing, {570}, kSelector, {597});
                    for (const char* label : {kBacklight, kContrast, kGain, kSaturation, kSharpness})
                      owners[label] = {795, 798, 797, 798, 798, 798, 798, 798};
                    owners[kBrightness] = {798, 806, 797, 798, 798, 798, 798, 798};
                    // its one-byte reads of selector 5 get the STALL, each valid write with them
                    owners[kPowerLine] = {795, 798, 797, 798, 798, 954, 954, 954};
                    // every switch of the auto control refused; the back to 0 is always judged
                    owners[kTemperatureAuto] = {795, 798, 797, 798, 798, 991};
                    // no MAX read, so the 6500 K bound is missed (a warning row)
                    owners[kTemperature] = {795, 798, 797, 798, 798, 798, 798, 984};
                    // Hue, Auto's switches are refused too
                    owners[kHueAuto] = {795, 798, 797, 798, 798, 968, 968};
                    owners[kHue] = {795, 798, 797, 798, 798, 798, 798};
                    // the multiplier's limit read stalls as well
                    owners[kMultiplier] = {795, 798, 797, 798, 798, 798, 798, 798, 798};
                    owners[kMultiplierLimit] = {795, 798, 797, 798, 798, 798, 798, 798};
                    return owners;
                  }()},
        FaultCase{"uvc15-ss-pu-length-12", {{kProcessing, {598}}}, false},
        FaultCase{"uvc-su-length", Both(kSelector, {595})},
        FaultCase{"uvc-su-source-0", Both(kSelector, {596, 597})},
        FaultCase{"uvc-su-source-unknown", Both(kSelector, {597})},
        // the extension unit's source
        // a unit of ID 0 cannot be addressed: its control answers nothing
        FaultCase{"uvc-su-id-0", AndUnitControl(Both(kSelector, {570}, kExtension, {606}), kSelectorControl, {939})},
        FaultCase{"uvc-xu-length", Both(kExtension, {604})},
        FaultCase{"uvc-xu-source-0", Both(kExtension, {605, 606})},
        FaultCase{"uvc-xu-source-unknown", Both(kExtension, {606})},
        // the source of both output terminals
        FaultCase{"uvc-xu-id-0",
                  AndUnitControl(Both(kExtension, {570}, kOutputTerminal, {580, 580}), kExtensionControl, {1022, 1022})},
        FaultCase{"uvc15-ss-eu-length", {{kEncoding, {607}}}, false},
        FaultCase{"uvc15-ss-eu-source-0", {{kEncoding, {608, 609}}}, false},
        FaultCase{"uvc15-ss-eu-source-unknown", {{kEncoding, {609}}}, false},
        FaultCase{"uvc15-ss-eu-d20", {{kEncoding, {611}}}, false},
        // the output terminal's source
        FaultCase{"uvc15-ss-eu-id-0", {{kEncoding, {570}}, {kOutputTerminal, {580}}}, false},
        FaultCase{"uvc-vcep-length-8", Both(kInterruptEndpoint, {612})},
        // the AutoUpdate exposure time has no endpoint to be watched through
        FaultCase{"uvc-vcep-out",
                  {{kInterruptEndpoint, {613}}, {OtherSpeed(kInterruptEndpoint), {613}}, {kPrivacy, {}},
                   {kExposureAbsolute, {}}, {kFocusAbsolute, {845, 847}}, {kFocusRelative, {846, 854}},
                   {kTemperatureAuto, {991}}, {kHueAuto, {968, 968}}, {kHue, {798}}, {kMultiplierLimit, {1017}}},
                  true, {}, {kPrivacy, kExposureAbsolute, kFocusAbsolute, kTemperatureAuto, kHueAuto, kHue,
                             kMultiplierLimit}},
        FaultCase{"uvc-vcep-address-bits", Both(kInterruptEndpoint, {614})},
        FaultCase{"uvc-vcep-address-90", Both(kInterruptEndpoint, {614})},
        FaultCase{"uvc-vcep-attributes-07", Both(kInterruptEndpoint, {615})},
        // the VideoControl interface test counts one endpoint more than declared too
        FaultCase{"uvc-vcep-second-interrupt", Both(kClassEndpoint, {550}, kControl, {550, 551})},
        // without the class-specific descriptor the exposure time's status reads are of 0 bytes, and
        // the relative focus test's watched switch of Focus Auto counts its info changes missing
        FaultCase{"uvc-vccsep-missing", [] {
                    auto owners = Both(kClassEndpoint, {616});
                    owners[kExposureAbsolute] = {823, 823};
                    owners[kFocusRelative] = {846, 854};
                    return owners;
                  }()},
        FaultCase{"uvc-vccsep-length-6", Both(kClassEndpoint, {617})},
        FaultCase{"uvc-isoep-attributes-01", Both(kIsochronousEndpoint, {671})},
        FaultCase{"uvc-isoep-attributes-25", Both(kIsochronousEndpoint, {672})},
        FaultCase{"uvc-isoep-address-bits", Both(kIsochronousEndpoint, {673})},
        FaultCase{"uvc-bulkep-attributes-06", Both(kBulkEndpoint, {675})},
        // VS2's input header still names endpoint 82h, which its interface no longer holds
        FaultCase{"uvc-bulkep-address-bits", Both(kBulkEndpoint, {676}, kInputHeader, {646})},
        // without the class-specific descriptor either, the Hue test's failed switch is its 969
        FaultCase{"uvc-still-without-status-endpoint",
                  {{kTriggers, {680}}, {OtherSpeed(kTriggers), {680}}, {kPrivacy, {799}}, {kExposureAbsolute, {}},
                   {kFocusAbsolute, {846, 845, 847}}, {kFocusRelative, {846, 854}}, {kTemperatureAuto, {991}},
                   {kHueAuto, {968, 968}}, {kHue, {969, 798}}, {kMultiplierLimit, {1017}}},
                  true, {}, {kPrivacy, kExposureAbsolute, kFocusAbsolute, kTemperatureAuto, kHueAuto, kHue,
                             kMultiplierLimit}},
        // IDs 2 and 3 from each of the two output terminals
        FaultCase{"uvc-topology-cycle", Both(kTopology, {677, 677, 677, 677})},
        // VS2's input header links to output terminal 6, which is gone
        FaultCase{"uvc-topology-duplicate-id", Both(kTopology, {678}, kInputHeader, {648})},
        FaultCase{"uvc-vsi-control-size-2", WithOtherSpeed({{kInputHeader, {631, 640}}})},
        FaultCase{"uvc-vsi-total-short", WithOtherSpeed({{kInputHeader, {632}}})},
        FaultCase{"uvc-vsi-address-out", WithOtherSpeed({{kInputHeader, {633, 646}}})},
        FaultCase{"uvc-vsi-info-2", WithOtherSpeed({{kInputHeader, {634}}})},
        FaultCase{"uvc-vsi-address-bits", WithOtherSpeed({{kInputHeader, {635, 646}}})},
        FaultCase{"uvc-vsi-link-0", WithOtherSpeed({{kInputHeader, {636, 648}}})},
        FaultCase{"uvc-vsi-still-method-4", WithOtherSpeed({{kInputHeader, {637}}})},
        FaultCase{"uvc-vsi-trigger-support-2", WithOtherSpeed({{kInputHeader, {638}}})},
        FaultCase{"uvc-vsi-trigger-usage-2", WithOtherSpeed({{kInputHeader, {639}}})},
        FaultCase{"uvc-vsi-controls-bit-6", WithOtherSpeed({{kInputHeader, {640}}})},
        FaultCase{"uvc-vsi-colour-before-formats", WithOtherSpeed({{kInputHeader, {641}}})},
        FaultCase{"uvc-vsi-index-gap", WithOtherSpeed({{kInputHeader, {642}}})},
        // the first still image frame is followed by the second (660)
        FaultCase{"uvc-vsi-still-twice", WithOtherSpeed({{kInputHeader, {643}}, {kStill, {660}}})},
        // the first colour matching descriptor is followed by the second (666)
        FaultCase{"uvc-vsi-colour-twice", WithOtherSpeed({{kInputHeader, {644}}, {kColour, {666}}})},
        FaultCase{"uvc-vsi-still-missing", WithOtherSpeed({{kInputHeader, {645}}})},
        FaultCase{"uvc-vsi-endpoint-missing", WithOtherSpeed({{kInputHeader, {646}}})},
        FaultCase{"uvc-vsi-configuration-inside", WithOtherSpeed({{kInputHeader, {647, 632}}})},
        FaultCase{"uvc-vsi-link-unknown", WithOtherSpeed({{kInputHeader, {648}}})},
        // every test that looks for the header after the interface finds the
        // format: the format and frame tests and the output header test say so,
        // the standard interface test reports the block misplaced by its error
        // line alone (no row, no failure), and the still image frame test walks
        // from the format as if it were the header
        FaultCase{"uvc-vsi-format-first", AndProbeCommit(WithOtherSpeed(EveryFormatTest(
                                                  {630}, {{kInputHeader, {630}},
                                                          {kOutputHeader, {649}},
                                                          {kStill, {661, 660, 661, 660}}})), {630})},
        FaultCase{"uvc-vso-format-first", AndProbeCommit(WithOtherSpeed(EveryFormatTest(
                                                  {630}, {{kOutputHeader, {649}},
                                                          {kInputHeader, {630}}})), {630})},
        FaultCase{"uvc-vso-control-size-2", WithOtherSpeed({{kOutputHeader, {650}}})},
        FaultCase{"uvc-vso-address-in", WithOtherSpeed({{kOutputHeader, {652, 653, 658}}})},
        FaultCase{"uvc-vso-address-bits", WithOtherSpeed({{kOutputHeader, {653, 658}}})},
        FaultCase{"uvc-vso-link-0", WithOtherSpeed({{kOutputHeader, {654, 659}}})},
        FaultCase{"uvc-vso-foreign-frame", AndProbeCommit(WithOtherSpeed({{kOutputHeader, {655}}}), {706})},
        FaultCase{"uvc-vso-index-twice", WithOtherSpeed({{kOutputHeader, {656}}})},
        FaultCase{"uvc-vso-colour-twice", WithOtherSpeed({{kOutputHeader, {657}}})},
        FaultCase{"uvc-vso-endpoint-missing", WithOtherSpeed({{kOutputHeader, {658}}})},
        FaultCase{"uvc-vso-link-unknown", WithOtherSpeed({{kOutputHeader, {659}}})},
        FaultCase{"uvc-unc-length-28", WithOtherSpeed({{kUncompressedFormat, {681}}})},
        FaultCase{"uvc-unc-guid-data2", WithOtherSpeed({{kUncompressedFormat, {682}}})},
        FaultCase{"uvc-unc-i420-uvc11", WithOtherSpeed({{kUncompressedFormat, {682}}})},
        FaultCase{"uvc-unc-no-frames", AndProbeCommit(WithOtherSpeed({{kUncompressedFormat, {683, 690}}}), {690})},
        FaultCase{"uvc-unc-default-index", WithOtherSpeed({{kUncompressedFormat, {684}}})},
        FaultCase{"uvc-unc-interlace-d3", WithOtherSpeed({{kUncompressedFormat, {685}}})},
        FaultCase{"uvc-unc-display-mode", WithOtherSpeed({{kUncompressedFormat, {686}}})},
        FaultCase{"uvc-unc-copy-protect", WithOtherSpeed({{kUncompressedFormat, {687}}})},
        FaultCase{"uvc-unc-foreign-frame", AndProbeCommit(WithOtherSpeed({{kUncompressedFormat, {688}}, {kUncompressedFrame, {688}}, {kInputHeader, {641}}}), {688})},
        FaultCase{"uvc-unc-frames-1-1", AndProbeCommit(WithOtherSpeed({{kUncompressedFormat, {689}}}), {690})},
        FaultCase{"uvc-unc-frame-count", AndProbeCommit(WithOtherSpeed({{kUncompressedFormat, {690}}}), {690})},
        FaultCase{"uvc-unc-frame-length", WithOtherSpeed({{kUncompressedFrame, {692}}})},
        FaultCase{"uvc-unc-still-bit", WithOtherSpeed({{kUncompressedFrame, {693}}})},
        FaultCase{"uvc-unc-capabilities-4", WithOtherSpeed({{kUncompressedFrame, {694}}})},
        FaultCase{"uvc-unc-default-interval", WithOtherSpeed({{kUncompressedFrame, {695}}})},
        FaultCase{"uvc-unc-min-above-max", WithOtherSpeed({{kUncompressedFrame, {696}}})},
        FaultCase{"uvc-unc-step-above-range", WithOtherSpeed({{kUncompressedFrame, {697}}})},
        FaultCase{"uvc-unc-intervals-down", AndProbeCommit(WithOtherSpeed({{kUncompressedFrame, {698}}}), {1059})},
        FaultCase{"uvc-mjpeg-length-12", WithOtherSpeed({{kMjpegFormat, {699}}})},
        FaultCase{"uvc-mjpeg-no-frames", AndProbeCommit(WithOtherSpeed({{kMjpegFormat, {700, 708}}}), {708})},
        FaultCase{"uvc-mjpeg-flags-2", WithOtherSpeed({{kMjpegFormat, {701}}})},
        FaultCase{"uvc-mjpeg-default-index", WithOtherSpeed({{kMjpegFormat, {703}}})},
        FaultCase{"uvc-mjpeg-display-mode", WithOtherSpeed({{kMjpegFormat, {704}}})},
        FaultCase{"uvc-mjpeg-copy-protect", WithOtherSpeed({{kMjpegFormat, {705}}})},
        FaultCase{"uvc-mjpeg-foreign-frame", AndProbeCommit(WithOtherSpeed({{kMjpegFormat, {706}}, {kMjpegFrame, {706}}, {kInputHeader, {641}}}), {706})},
        FaultCase{"uvc-mjpeg-frames-1-1", AndProbeCommit(WithOtherSpeed({{kMjpegFormat, {707}}}), {1059, 1059, 708})},
        FaultCase{"uvc-mjpeg-frame-count", AndProbeCommit(WithOtherSpeed({{kMjpegFormat, {708}}}), {708})},
        FaultCase{"uvc-mjpeg-frame-length", WithOtherSpeed({{kMjpegFrame, {709}}})},
        FaultCase{"uvc-mjpeg-still-bit", WithOtherSpeed({{kMjpegFrame, {710}}})},
        FaultCase{"uvc-mjpeg-capabilities-4", WithOtherSpeed({{kMjpegFrame, {711}}})},
        FaultCase{"uvc-mjpeg-default-interval", WithOtherSpeed({{kMjpegFrame, {712}}})},
        FaultCase{"uvc-mjpeg-min-above-max", WithOtherSpeed({{kMjpegFrame, {713, 712}}})},
        FaultCase{"uvc-mjpeg-step-above-range", WithOtherSpeed({{kMjpegFrame, {714}}})},
        FaultCase{"uvc-mjpeg-intervals-down", AndProbeCommit(WithOtherSpeed({{kMjpegFrame, {715}}}), {1059})},
        FaultCase{"uvc-fb-length-27", WithOtherSpeed({{kFrameBasedFormat, {748}}})},
        FaultCase{"uvc-fb-no-frames", WithOtherSpeed({{kFrameBasedFormat, {749, 757}}})},
        FaultCase{"uvc-fb-display-mode", WithOtherSpeed({{kFrameBasedFormat, {750}}})},
        FaultCase{"uvc-fb-interlace-d3", WithOtherSpeed({{kFrameBasedFormat, {751}}})},
        FaultCase{"uvc-fb-default-index", WithOtherSpeed({{kFrameBasedFormat, {752}}})},
        FaultCase{"uvc-fb-copy-protect", WithOtherSpeed({{kFrameBasedFormat, {753}}})},
        FaultCase{"uvc-fb-foreign-frame", WithOtherSpeed({{kFrameBasedFormat, {755}}, {kFrameBasedFrame, {755}}, {kInputHeader, {641}}})},
        FaultCase{"uvc-fb-frame-index-2", WithOtherSpeed({{kFrameBasedFormat, {756}}})},
        FaultCase{"uvc-fb-frame-count", WithOtherSpeed({{kFrameBasedFormat, {757}}})},
        FaultCase{"uvc-fb-frame-length", WithOtherSpeed({{kFrameBasedFrame, {758}}})},
        FaultCase{"uvc-fb-still-bit", WithOtherSpeed({{kFrameBasedFrame, {759}}})},
        FaultCase{"uvc-fb-capabilities-4", WithOtherSpeed({{kFrameBasedFrame, {760}}})},
        FaultCase{"uvc-fb-default-interval", WithOtherSpeed({{kFrameBasedFrame, {762}}})},
        FaultCase{"uvc-fb-min-above-max", WithOtherSpeed({{kFrameBasedFrame, {763, 762}}})},
        FaultCase{"uvc-fb-step-above-range", WithOtherSpeed({{kFrameBasedFrame, {764}}})},
        FaultCase{"uvc-fb-intervals-down", WithOtherSpeed({{kFrameBasedFrame, {765}}})},
        FaultCase{"uvc15-ss-h264-length-53", {{kH264Format, {766}}}, false},
        FaultCase{"uvc15-ss-h264-no-frames", {{kH264Format, {767, 771}}}, false},
        FaultCase{"uvc15-ss-h264-default-index", {{kH264Format, {768}}}, false},
        FaultCase{"uvc15-ss-h264-foreign-frame", {{kH264Format, {769}}, {kH264Frame, {769}}, {kInputHeader, {641}}}, false},
        FaultCase{"uvc15-ss-h264-frame-index-2", {{kH264Format, {770}}}, false},
        FaultCase{"uvc15-ss-h264-frame-count", {{kH264Format, {771}}}, false},
        FaultCase{"uvc15-ss-h264-slice-modes", {{kH264Format, {772}}}, false},
        FaultCase{"uvc15-ss-h264-sync-frames", {{kH264Format, {773}}}, false},
        FaultCase{"uvc15-ss-h264-scaling-5", {{kH264Format, {774}}}, false},
        FaultCase{"uvc15-ss-h264-reserved", {{kH264Format, {775}}}, false},
        FaultCase{"uvc15-ss-h264-rate-control", {{kH264Format, {776}}}, false},
        FaultCase{"uvc15-ss-h264-two-resolutions", {{kH264Format, {777}}}, false},
        FaultCase{"uvc15-ss-h264-frame-length", {{kH264Frame, {778}}}, false},
        FaultCase{"uvc15-ss-h264-intervals-down", {{kH264Frame, {779}}}, false},
        FaultCase{"uvc15-ss-h264-bit-rates", {{kH264Frame, {780}}}, false},
        FaultCase{"uvc15-ss-h264-odd-width", {{kH264Frame, {781}}}, false},
        FaultCase{"uvc15-ss-h264-aspect-ratio", {{kH264Frame, {782}}}, false},
        FaultCase{"uvc15-ss-h264-no-intervals", {{kH264Frame, {778, 783}}}, false},
        FaultCase{"uvc15-ss-h264-default-interval", {{kH264Frame, {784}}}, false},
        FaultCase{"uvc15-ss-h264-toolset", {{kH264Frame, {785}}}, false},
        FaultCase{"uvc15-ss-h264-no-usages", {{kH264Frame, {786}}}, false},
        FaultCase{"uvc15-ss-h264-usage-d5", {{kH264Frame, {787}}}, false},
        FaultCase{"uvc15-ss-h264-capability-d7", {{kH264Frame, {788}}}, false},
        FaultCase{"uvc15-ss-h264-capability-d4", {{kH264Frame, {789}}}, false},
        FaultCase{"uvc15-ss-h264-svc", {{kH264Frame, {790}}}, false},
        FaultCase{"uvc15-ss-h264-mvc", {{kH264Frame, {791}}}, false},
        FaultCase{"uvc-vendor-length-57", WithOtherSpeed({{kVendorFormat, {729}}})},
        FaultCase{"uvc-vendor-no-frames", WithOtherSpeed({{kVendorFormat, {730, 737}}})},
        FaultCase{"uvc-vendor-stream-payload", WithOtherSpeed({{kVendorFormat, {731}}})},
        FaultCase{"uvc-vendor-default-index", WithOtherSpeed({{kVendorFormat, {732}}})},
        FaultCase{"uvc-vendor-payload-2", WithOtherSpeed({{kVendorFormat, {733}}})},
        FaultCase{"uvc-vendor-copy-protect", WithOtherSpeed({{kVendorFormat, {734}}})},
        FaultCase{"uvc-vendor-foreign-frame", WithOtherSpeed({{kVendorFormat, {735}}, {kVendorFrame, {735}}, {kInputHeader, {641}}})},
        FaultCase{"uvc-vendor-frame-index-2", WithOtherSpeed({{kVendorFormat, {736}}})},
        FaultCase{"uvc-vendor-frame-count", WithOtherSpeed({{kVendorFormat, {737}}})},
        FaultCase{"uvc-vendor-frame-length", WithOtherSpeed({{kVendorFrame, {738}}})},
        FaultCase{"uvc-vendor-still-bit", WithOtherSpeed({{kVendorFrame, {739}}})},
        FaultCase{"uvc-vendor-capabilities-2", WithOtherSpeed({{kVendorFrame, {739, 740}}})},
        FaultCase{"uvc-vendor-default-interval", WithOtherSpeed({{kVendorFrame, {741}}})},
        FaultCase{"uvc-vendor-min-above-max", WithOtherSpeed({{kVendorFrame, {742, 741}}})},
        FaultCase{"uvc-vendor-step-above-range", WithOtherSpeed({{kVendorFrame, {743}}})},
        FaultCase{"uvc-vendor-intervals-down", WithOtherSpeed({{kVendorFrame, {744}}})},
        FaultCase{"uvc-stream-based-length-25", WithOtherSpeed({{kStreamBased, {745}}})},
        FaultCase{"uvc-dv-length-10", WithOtherSpeed({{kDv, {727}}})},
        FaultCase{"uvc-dv-format-type-08", WithOtherSpeed({{kDv, {728}}})},
        FaultCase{"uvc-mpeg1-length-10", WithOtherSpeed({{kMpeg1, {716}}})},
        FaultCase{"uvc-mpeg1-pack-type-2", WithOtherSpeed({{kMpeg1, {717}}})},
        FaultCase{"uvc-mpeg1-fixed-without-length", WithOtherSpeed({{kMpeg1, {718}}})},
        FaultCase{"uvc-mpeg1-variable-with-length", WithOtherSpeed({{kMpeg1, {719}}})},
        FaultCase{"uvc-mpeg2ps-length-10", WithOtherSpeed({{kMpeg2Ps, {720}}})},
        FaultCase{"uvc-mpeg2ps-pack-type-2", WithOtherSpeed({{kMpeg2Ps, {721}}})},
        FaultCase{"uvc-mpeg2ps-fixed-without-length", WithOtherSpeed({{kMpeg2Ps, {722}}})},
        FaultCase{"uvc-mpeg2ps-variable-with-length", WithOtherSpeed({{kMpeg2Ps, {723}}})},
        FaultCase{"uvc-mpeg2ts-length-24", WithOtherSpeed({{kMpeg2Ts, {725}}})},
        FaultCase{"uvc-mpeg2ts-stride", WithOtherSpeed({{kMpeg2Ts, {726}}})},
        // ---- the probe and commit faults
        // every negotiation
        FaultCase{"uvc-probe-payload-above-alternates", {{kProbeCommit, Runs({{1058, 25}})}}},
        // the continuous MJPEG frame's two later intervals
        FaultCase{"uvc-probe-rises-frame-interval", {{kProbeCommit, Runs({{1059, 2}})}}},
        // the second step of each cycle: MJPEG's three frame intervals and its discrete frame
        FaultCase{"uvc-probe-rises-key-frame-rate", {{kProbeCommit, Runs({{1060, 4}})}}},
        FaultCase{"uvc-probe-rises-p-frame-rate", {{kProbeCommit, Runs({{1061, 4}})}}},
        // three later steps of each of the four cycles
        FaultCase{"uvc-probe-rises-quality", {{kProbeCommit, Runs({{1062, 12}})}}},
        FaultCase{"uvc-probe-rises-window", {{kProbeCommit, Runs({{1063, 4}})}}},
        // each range check, after each streaming interface's 1084
        FaultCase{"uvc-probe-min-timeout", {{kProbeCommit, Runs({{1084, 1}, {1085, 14}, {1084, 1}, {1085, 2}, {1084, 1}, {1085, 2}, {1084, 1}, {1085, 2}})}}},
        FaultCase{"uvc-probe-max-timeout", {{kProbeCommit, Runs({{1084, 1}, {1086, 14}, {1084, 1}, {1086, 2}, {1084, 1}, {1086, 2}, {1084, 1}, {1086, 2}})}}},
        FaultCase{"uvc-probe-def-timeout", {{kProbeCommit, Runs({{1084, 1}, {1087, 14}, {1084, 1}, {1087, 2}, {1084, 1}, {1087, 2}, {1084, 1}, {1087, 2}})}}},
        // RES read as 0 beside a MAX above MIN: each MJPEG range check also gives the four 0-RES rows
        FaultCase{"uvc-probe-res-timeout", {{kProbeCommit, Runs({{1084, 1}, {1088, 7}, {1071, 1}, {1075, 1}, {1079, 1}, {1083, 1}, {1088, 1}, {1071, 1}, {1075, 1}, {1079, 1}, {1083, 1}, {1088, 1}, {1071, 1}, {1075, 1}, {1079, 1}, {1083, 1}, {1088, 1}, {1071, 1}, {1075, 1}, {1079, 1}, {1083, 1}, {1088, 1}, {1071, 1}, {1075, 1}, {1079, 1}, {1083, 1}, {1088, 1}, {1071, 1}, {1075, 1}, {1079, 1}, {1083, 1}, {1088, 1}, {1071, 1}, {1075, 1}, {1079, 1}, {1083, 1}, {1088, 1}, {1071, 1}, {1075, 1}, {1079, 1}, {1083, 1}, {1084, 1}, {1088, 2}, {1084, 1}, {1088, 1}, {1071, 1}, {1075, 1}, {1079, 1}, {1083, 1}, {1088, 1}, {1071, 1}, {1075, 1}, {1079, 1}, {1083, 1}, {1084, 1}, {1088, 1}, {1071, 1}, {1075, 1}, {1079, 1}, {1083, 1}, {1088, 1}, {1071, 1}, {1075, 1}, {1079, 1}, {1083, 1}})}}},
        // the request-support check of each streaming interface; the range checks read zeros
        FaultCase{"uvc-probe-def-stall", {{kProbeCommit, Runs({{1084, 4}})}}},
        FaultCase{"uvc-probe-get-len-27", {{kProbeCommit, Runs({{806, 4}})}}},
        // every range check
        FaultCase{"uvc-probe-key-min-above-max", {{kProbeCommit, Runs({{1068, 20}})}}},
        FaultCase{"uvc-probe-key-def-off-grid", {{kProbeCommit, Runs({{1069, 20}})}}},
        FaultCase{"uvc-probe-key-res-not-dividing", {{kProbeCommit, Runs({{1070, 20}})}}},
        FaultCase{"uvc-probe-key-res-zero", {{kProbeCommit, Runs({{1071, 20}})}}},
        FaultCase{"uvc-probe-step-0", {{kProbeCommit, Runs({{1067, 1}})}}},
        FaultCase{"uvc-probe-stream-based-d0", {{kProbeCommit, Runs({{1064, 1}})}}},
        FaultCase{"uvc-probe-stream-based-d1", {{kProbeCommit, Runs({{1065, 1}})}}}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// The descriptor kit's custom-descriptor switches on for one Compliance run
// on the good UVC 1.0 camera, then off again. With `file`, the qualifier,
// association, VideoControl, header, VideoControl descriptor, streaming
// interface, colour matching and still image frame tests each pick it;
// without one no pick is answered.
namespace {

kxtest::SuiteRunResult RunWithCustomDescriptor(const std::filesystem::path* file) {
  using kx::platform::SettingsStore;
  const char* key = "HKLM\\Software\\Orvane\\Tarkel";
  const auto set = [&](const char* name, uint32_t value) {
    EXPECT_EQ(SettingsStore::CreateKey(key), 0u);
    EXPECT_EQ(SettingsStore::SetValue(key, name, kx::platform::kRegDword, &value, sizeof value), 0u);
  };
  set("UseCustomDescriptor", 1);
  set("CustomDescriptorBinary", 1);
  kxtest::SuiteRunRequest request = Request("VideoTestsCompliance.kxtests", "uvc10-fs", RUN_TYPE_COMPLIANCE);
  if (file != nullptr)
    for (size_t i = 0; i < kPreparingTests; ++i)
      request.filePicks.push_back(promptkit::FilePickStep::Pick({file->string()}));
  kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  set("UseCustomDescriptor", 0);
  set("CustomDescriptorBinary", 0);
  return run;
}

}  // namespace

// The descriptor kit's switches on: the operator picks a binary file, and the
// tests walk it in place of the device's configuration. The file holds the
// good camera's configuration with its second association's bFirstInterface
// one too far, so the association tests fail on what the file says.
TEST(VideoCustomDescriptorSuiteTest, APickedBinaryFileIsTested) {
  namespace fs = std::filesystem;
  const fs::path folder = kxtest::HarnessFolder();
  // A configuration of one collection: VC interface 0 (header, camera and
  // output terminal, status endpoint), streaming interface 1; the
  // association claims interface 1 first.
  const std::vector<uint8_t> bytes = {
      0x09, 0x02, 0x5B, 0x00, 0x02, 0x01, 0x00, 0x80, 0xFA,              // configuration, 91 bytes
      0x08, 0x0B, 0x01, 0x02, 0x0E, 0x03, 0x00, 0x02,                    // IAD: bFirstInterface 1
      0x09, 0x04, 0x00, 0x00, 0x01, 0x0E, 0x01, 0x00, 0x02,              // VC interface 0
      0x0D, 0x24, 0x01, 0x10, 0x01, 0x1E, 0x00, 0x00, 0x6C, 0xDC, 0x02, 0x01, 0x01,  // VC header (30 bytes)
      0x08, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x00,                    // streaming input terminal 1
      0x09, 0x24, 0x03, 0x02, 0x01, 0x01, 0x00, 0x01, 0x00,              // output terminal 2
      0x07, 0x05, 0x83, 0x03, 0x10, 0x00, 0x06,                          // status endpoint
      0x05, 0x25, 0x03, 0x10, 0x00,                                      // its class-specific endpoint
      0x09, 0x04, 0x01, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00,              // VS interface 1
      0x0E, 0x24, 0x01, 0x00, 0x0E, 0x00, 0x81, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00};  // VS header
  ASSERT_EQ(bytes.size(), 0x5Bu);
  const fs::path file = folder / "custom-video.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  const kxtest::SuiteRunResult run = RunWithCustomDescriptor(&file);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, false));
  const kxtest::CallOutcome* association = run.Find(kAssociation);
  ASSERT_NE(association, nullptr);
  EXPECT_EQ(association->verdict, Verdict::Failed);
  EXPECT_TRUE(association->Logged(kxtest::kUsb2Catalogue, 547)) << association->RowsText();
  EXPECT_EQ(run.Find(kControl)->verdict, Verdict::Passed) << run.Find(kControl)->RowsText() << run.output;
  EXPECT_EQ(run.Find(kStreaming)->verdict, Verdict::Passed) << run.Find(kStreaming)->RowsText();
  for (const char* label : {kColour, kStill}) EXPECT_EQ(run.Find(label)->verdict, Verdict::Passed) << label;
  EXPECT_EQ(run.Find(kQualifier)->verdict, Verdict::Passed) << run.Find(kQualifier)->RowsText();
  EXPECT_EQ(run.Find(kHeader)->verdict, Verdict::Passed) << run.Find(kHeader)->RowsText();
  for (const std::string& label : kControlDescriptorTests)
    EXPECT_EQ(run.Find(label)->verdict, Verdict::Passed) << label << ": " << run.Find(label)->RowsText();
  EXPECT_NE(run.output.find("Opened descriptor file: " + file.string() + "."), std::string::npos) << run.output;
}

// A picked file larger than 1 MB is refused before it is read whole: each
// preparation ends with its abort line, and no test walks what it holds.
TEST(VideoCustomDescriptorSuiteTest, AFileLargerThanOneMegabyteIsRefused) {
  namespace fs = std::filesystem;
  const fs::path file = kxtest::HarnessFolder() / "custom-video-large.bin";
  std::vector<char> bytes(size_t{1} << 20, 0);
  bytes.push_back(0);
  bytes[0] = 0x09;
  bytes[1] = 0x02;
  bytes[2] = 0x09;  // a configuration header alone, its wTotalLength 9
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const kxtest::SuiteRunResult run = RunWithCustomDescriptor(&file);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, false));
  const std::string line = "Descriptor file " + file.string() + " could not be read: larger than 1 MB.";
  size_t lines = 0;
  for (size_t at = run.output.find(line); at != std::string::npos; at = run.output.find(line, at + 1)) ++lines;
  EXPECT_GE(lines, kPreparingTests) << run.output;
  EXPECT_EQ(run.Find(kAssociation)->verdict, Verdict::Aborted);
  EXPECT_EQ(run.Find(kControl)->verdict, Verdict::Aborted);
}

// The switches on and the operator picks no file: each preparation ends with
// the abort line and status, and no test passes on a configuration it never
// had.
TEST(VideoCustomDescriptorSuiteTest, NoPickedFileAbortsThePreparation) {
  (void)kxtest::HarnessFolder();
  const kxtest::SuiteRunResult run = RunWithCustomDescriptor(nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, false));
  std::vector<std::string> preparing = {kQualifier, kAssociation, kControl, kHeader, kStreaming, kColour, kStill};
  for (const std::string& label : kControlDescriptorTests)
    if (label != kBulkEndpoint) preparing.push_back(label);
  preparing.insert(preparing.end(), kFormatTests.begin(), kFormatTests.end());
  preparing.insert(preparing.end(), kCameraControlTests.begin(), kCameraControlTests.end());
  preparing.insert(preparing.end(), kValueControlTests.begin(), kValueControlTests.end());
  preparing.insert(preparing.end(), kUnitControlTests.begin(), kUnitControlTests.end());
  preparing.push_back(kProbeCommit);
  for (const std::string& label : preparing) EXPECT_EQ(run.Find(label)->verdict, Verdict::Aborted) << label;
  EXPECT_EQ(run.Find(kBulkEndpoint)->verdict, Verdict::Passed) << "it reads the device, never a file";
  EXPECT_EQ(run.Find(kDevice)->verdict, Verdict::Passed) << "it reads the device, never a file";
  size_t lines = 0;
  for (size_t at = run.output.find("Descriptor file not selected."); at != std::string::npos;
       at = run.output.find("Descriptor file not selected.", at + 1))
    ++lines;
  EXPECT_EQ(lines, preparing.size()) << run.output;
  // the input header and uncompressed frame tests say so themselves, and so does PanTilt (Relative)
  for (const char* line : {"Unable to initialize Test.", "UVC Initialization failed. (status = 0x"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line;
  const size_t initialization = run.output.find("UVC Test Initialization failed.");
  ASSERT_NE(initialization, std::string::npos);
  EXPECT_EQ(run.output.find("UVC Test Initialization failed.", initialization + 1), std::string::npos);
  EXPECT_LT(run.output.rfind(kPanTiltRelative, initialization), initialization);
  EXPECT_GT(run.output.rfind(kPanTiltRelative, initialization), run.output.rfind(kPanTiltAbsolute, initialization));
}

// ---------------------------------------------------------------- the value control tests

// After the suite on uvc15-ss Contrast, Auto is manual (the contrast test
// switched it) and no read of any status endpoint is left posted.
TEST(VideoValueControlSuiteTest, ContrastAutoEndsManualAndNoReadIsLeft) {
  std::vector<uint8_t> contrastAuto;
  size_t pending = 99;
  kxtest::SuiteRunRequest request = Request("VideoTestsCompliance.kxtests", "uvc15-ss", RUN_TYPE_COMPLIANCE);
  request.afterRun = [&](rigsim::Bench& bench) {
    pending = bench.Controller(0).PendingCount();
    auto device = std::dynamic_pointer_cast<rigsim::UvcModel>(bench.Device("uvc15-ss"));
    if (!device) return;
    if (const rigsim::UvcControl* control = device->Controls().Find(0, 2, 0x13))
      contrastAuto = device->Controls().Current(*control);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, false));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_EQ(contrastAuto, std::vector<uint8_t>{0});
  EXPECT_EQ(pending, 0u);
  EXPECT_NE(run.output.find("CONTRAST AUTO control switched to manual mode."), std::string::npos);
}

// ---------------------------------------------------------------- the auto-exposure tests

// The output of one test of a run: from its title line to the next test's.
std::string TestOutput(const kxtest::SuiteRunResult& run, const std::string& label) {
  const size_t from = run.output.find(label);
  if (from == std::string::npos) return {};
  const size_t to = run.output.find(" Control Test Video", from + label.size());
  return run.output.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// On uvc11-hs the mode cycle goes round from auto and sees every move's
// info changes (Exposure Time and Iris, Absolute, listed); the control
// stays in the automatic mode the iris tests' second pass left.
TEST(VideoAutoExposureSuiteTest, TheModeCycleSeesEveryMoveAnnounced) {
  std::vector<uint8_t> mode;
  kxtest::SuiteRunRequest request = Request("VideoTestsCompliance.kxtests", "uvc11-hs", RUN_TYPE_COMPLIANCE);
  request.afterRun = [&](rigsim::Bench& bench) {
    auto device = std::dynamic_pointer_cast<rigsim::UvcModel>(bench.Device("uvc11-hs"));
    if (!device) return;
    if (const rigsim::UvcControl* control = device->Controls().Find(0, 1, 0x02))
      mode = device->Controls().Current(*control);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, true));
  const std::string out = TestOutput(run, kAeMode);
  for (const char* line :
       {"Supported Modes : 0000 1111 (0x0F).", "Current Auto-Exposure Mode: 0x02.",
        "Status change on terminal 1, control 4 (enabled) found.", "Status change on terminal 1, control 9 (enabled) found.",
        "Status change on terminal 1, control 4 (disabled) found.", "Status change on terminal 1, control 9 (disabled) found.",
        "Status change on terminal 1, control 4 found.", "Status change on terminal 1, control 9 found.",
        "Trying invalid mode : 0x10."})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("not found"), std::string::npos) << out;
  EXPECT_EQ(mode, std::vector<uint8_t>{0x02});
}

// PanTilt (Relative) on a control that refuses every valid value: the
// request check's 798 is its row alone, and the stalled write-back's code is
// the code line of the Request Error Code, not the course's own line.
TEST(VideoPanTiltSuiteTest, RelativeRowOnlyAndCodeLineOfAStalledWriteBack) {
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(Request("VideoTestsCompliance.kxtests", "uvc-pantilt-rel-refuse-valid", RUN_TYPE_COMPLIANCE));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, true));
  const std::string out = TestOutput(run, kPanTiltRelative);
  ASSERT_NE(out.find("Video Control does not support the mandatory Request : SET_CUR."), std::string::npos) << out;
  EXPECT_EQ(out.find("The Control does not support all mandatory requests"), std::string::npos) << out;
  EXPECT_EQ(out.find("Video Control : the Request Error Code Control returned"), std::string::npos) << out;
  EXPECT_NE(out.find("Request Error Code Control returned : 0x04. (out of range)"), std::string::npos) << out;
}

// Each faulty profile fails exactly the tests that judge its fault, each
// with every USB 2 row it logs; every other test passes.
struct ValueControlFault {
  const char* profile;
  std::map<std::string, std::vector<uint32_t>> failed;  // label -> USB 2 rows
  std::vector<std::string> aborted = {};                // labels that end aborted (with their rows in `failed`)
};

class VideoValueControlFaultSuiteTest : public testing::TestWithParam<ValueControlFault> {};

TEST_P(VideoValueControlFaultSuiteTest, ExactlyItsOwnersFail) {
  const ValueControlFault& fault = GetParam();
  size_t pending = 99;
  kxtest::SuiteRunRequest request = Request("VideoTestsCompliance.kxtests", fault.profile, RUN_TYPE_COMPLIANCE);
  request.afterRun = [&](rigsim::Bench& bench) { pending = bench.Controller(0).PendingCount(); };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_EQ(pending, 0u);
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    if (std::find(fault.aborted.begin(), fault.aborted.end(), call.label) != fault.aborted.end()) {
      EXPECT_EQ(call.verdict, Verdict::Aborted) << call.label << ": " << call.RowsText();
      const auto rows = fault.failed.find(call.label);
      EXPECT_EQ(RowTags(call), rows == fault.failed.end() ? std::vector<uint32_t>{} : rows->second)
          << call.label << ": " << call.RowsText();
      continue;
    }
    const auto owner = fault.failed.find(call.label);
    if (owner == fault.failed.end()) {
      EXPECT_EQ(call.verdict, Verdict::Passed) << call.label << ": " << call.RowsText();
      continue;
    }
    EXPECT_EQ(call.verdict, Verdict::Failed) << call.label << ": " << call.RowsText();
    for (uint32_t tag : owner->second)
      EXPECT_TRUE(call.Logged(kxtest::kUsb2Catalogue, tag)) << call.label << " " << tag << ": " << call.RowsText();
    std::string rows = call.RowsText();
    size_t logged = 0;
    for (size_t at = rows.find("USB 2 "); at != std::string::npos; at = rows.find("USB 2 ", at + 1)) ++logged;
    EXPECT_EQ(logged, owner->second.size()) << call.label << ": " << rows;
  }
  if (HasFailure()) ADD_FAILURE() << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, VideoValueControlFaultSuiteTest,
    testing::Values(
        ValueControlFault{"uvc-brightness-get-cur-stalls", {{kBrightness, {795, 798, 942}}}},
        ValueControlFault{"uvc-brightness-get-def-stalls", {{kBrightness, {798, 798}}}},
        ValueControlFault{"uvc-brightness-get-cur-short", {{kBrightness, {806, 942}}}},
        ValueControlFault{"uvc-brightness-info-no-set", {{kBrightness, {797}}}},
        ValueControlFault{"uvc-brightness-min-above-max", {{kBrightness, {798, 798, 805, 802}}}},
        ValueControlFault{"uvc-brightness-default-outside", {{kBrightness, {802}}}},
        ValueControlFault{"uvc-backlight-default-off-grid", {{kBacklight, {802}}}},
        ValueControlFault{"uvc-backlight-span-off-grid", {{kBacklight, {804}}}},
        ValueControlFault{"uvc-gamma-unlisted-answers", {{kGamma, {794}}}},
        ValueControlFault{"uvc-gamma-unlisted-code-7", {{kGamma, {812}}}},
        ValueControlFault{"uvc-brightness-async-no-packet", {{kBrightness, {798, 942}}}},
        // Without the class-specific endpoint descriptor there is no status
        // buffer: the missing interrupt of the write-back is the test's own 799.
        ValueControlFault{"uvc-brightness-async-no-packet-no-csep",
                          {{kBrightness, {798, 799, 942}}, {kClassEndpoint, {616}}, {kClassEndpointOther, {616}},
                           {kExposureAbsolute, {823, 823}}, {kFocusRelative, {846, 854}}}},
        // Privacy, AutoUpdate, finds the class-specific descriptor gone too (799)
        // and its watched writes no endpoint.
        ValueControlFault{"uvc-brightness-async-no-endpoint",
                          {{kTriggers, {680}}, {kTriggersOther, {680}}, {kPrivacy, {799}}, {kHue, {969, 798}},
                           {kMultiplierLimit, {1017}}},
                          {kAeMode, kAePriority, kExposureAbsolute, kIrisAbsolute, kFocusAbsolute, kFocusRelative,
                           kZoomAbsolute, kZoomRelative, kRollAbsolute, kRollRelative, kPanTiltAbsolute,
                           kPanTiltRelative, kBrightness, kGain,
                           kScanningMode, kPrivacy, kPowerLine, kTemperatureAuto, kSelectorControl, kHueAuto, kHue,
                           kMultiplierLimit}},
        // Reads of two bytes cannot show a failure packet; the STALL still refuses the value. Nor
        // can they show which control changed, which the zoom, roll and pan-tilt relative tests judge (the
        // pan-tilt field checker judges its tries on their read-back alone), or the scanning mode
        // toggle's packet.
        ValueControlFault{"uvc-brightness-async-transfer-2",
                          {{kAePriority, {799}},
                           {kExposureAbsolute, {823, 823}},
                           {kIrisAbsolute, {825}},
                           {kFocusRelative, {799, 855, 859, 858, 846, 854}},
                           {kFocusAuto, {846, 854, 846, 854, 846, 854}},
                           {kZoomRelative, {799, 885, 888, 889, 890}},
                           {kRollRelative, {799, 897, 900, 901}},
                           {kPanTiltRelative, {799, 913}},
                           {kScanningMode, {799}},
                           {kHueAuto, {969, 969, 964}},
                           {kMultiplierLimit, {1017}}}},
        ValueControlFault{"uvc15-ss-pu-res-2",
                          {{kBrightness, {944}}, {kContrast, {947}}, {kGain, {950}}, {kSaturation, {975}},
                           {kSharpness, {978}}}},
        ValueControlFault{"uvc15-ss-pu-accept-invalid",
                          {{kBacklight, {941}}, {kBrightness, {943}}, {kContrast, {946}}, {kGain, {949}},
                           {kGamma, {982}}, {kSaturation, {974}}, {kSharpness, {977}}}},
        ValueControlFault{"uvc15-ss-pu-refuse-valid",
                          {{kBacklight, {798, 798, 940}}, {kBrightness, {798, 798, 942}}, {kContrast, {798, 798, 945}},
                           {kGain, {798, 798, 948}}, {kGamma, {798, 798, 981}}, {kSaturation, {798, 798, 973}},
                           {kSharpness, {798, 798, 976}}}},
        ValueControlFault{"uvc15-ss-gamma-min-0", {{kGamma, {979}}}},
        ValueControlFault{"uvc15-ss-gamma-max-600", {{kGamma, {980}}}},
        ValueControlFault{"uvc15-ss-contrast-auto-unreadable", {}, {kContrast}},
        ValueControlFault{"uvc15-ss-contrast-auto-stuck", {}, {kContrast}},
        ValueControlFault{"uvc-zoom-abs-res-2", {{kZoomAbsolute, {879}}}},
        ValueControlFault{"uvc-zoom-abs-accept-invalid", {{kZoomAbsolute, {878}}}},
        ValueControlFault{"uvc-zoom-abs-forget", {{kZoomAbsolute, {877}}}},
        ValueControlFault{"uvc-zoom-rel-zoom-min-1", {{kZoomRelative, {881}}}},
        ValueControlFault{"uvc-zoom-rel-digital-res-1", {{kZoomRelative, {883}}}},
        ValueControlFault{"uvc-zoom-rel-accept-invalid", {{kZoomRelative, {880, 882, 884}}}},
        ValueControlFault{"uvc-zoom-rel-no-linked-packet", {{kZoomRelative, {885}}}},
        // Every bSpeed is refused, so the write-back and the bZoom and bDigitalZoom passes are too.
        ValueControlFault{"uvc-zoom-rel-speed-min-above-max", {{kZoomRelative, {798, 798, 886, 887, 888, 889}}}},
        ValueControlFault{"uvc-zoom-rel-speed-def-outside", {{kZoomRelative, {887}}}},
        ValueControlFault{"uvc-zoom-rel-refuse-valid", {{kZoomRelative, {798, 798, 888, 889, 890}}}},
        ValueControlFault{"uvc-zoom-rel-async-wrong-selector", {{kZoomRelative, {799, 888, 889, 890}}}},
        ValueControlFault{"uvc-focus-abs-refuse-valid", {{kFocusAbsolute, {798, 843}}}},
        ValueControlFault{"uvc-focus-abs-accept-invalid", {{kFocusAbsolute, {844}}}},
        ValueControlFault{"uvc-focus-no-d2-in-auto", {{kFocusAbsolute, {845}}, {kFocusRelative, {846, 854, 853}}}},
        // Only the relative test switches Focus Auto on watched (the Focus Auto test left it off).
        ValueControlFault{"uvc-focus-abs-info-change-wrong", {{kFocusRelative, {846}}}},
        ValueControlFault{"uvc-focus-rel-info-change-wrong", {{kFocusRelative, {854}}}},
        ValueControlFault{"uvc-focus-takes-set-in-auto", {{kFocusAbsolute, {847}}, {kFocusRelative, {860}}}},
        ValueControlFault{"uvc-focus-code-4-in-auto", {{kFocusAbsolute, {849}}, {kFocusRelative, {862}}}},
        ValueControlFault{"uvc15-ss-focus-no-answer-in-auto", {{kFocusAbsolute, {848}}, {kFocusRelative, {861}}}},
        ValueControlFault{"uvc-focus-rel-accept-invalid", {{kFocusRelative, {850, 852}}}},
        ValueControlFault{"uvc-focus-rel-direction-min-1", {{kFocusRelative, {851}}}},
        ValueControlFault{"uvc-focus-rel-no-linked-packet", {{kFocusRelative, {855}}}},
        // No speed is valid: the write-back and the directions are refused; the speed walk has no value to set.
        ValueControlFault{"uvc-focus-rel-speed-min-above-max", {{kFocusRelative, {798, 798, 856, 857, 859}}}},
        ValueControlFault{"uvc-focus-rel-speed-def-outside", {{kFocusRelative, {857}}}},
        ValueControlFault{"uvc-focus-rel-refuse-valid", {{kFocusRelative, {798, 798, 858, 859}}}},
        ValueControlFault{"uvc-focus-auto-takes-2", {{kFocusAuto, {863}}}},
        ValueControlFault{"uvc-focus-auto-code-7", {{kFocusAuto, {814}}}},
        // the write-back of the 2 read is refused
        ValueControlFault{"uvc-focus-auto-cur-2", {{kFocusAuto, {864, 798}}}},
        // Focus Auto stays on: the focus controls' writes are refused, and each valid trial fails twice.
        ValueControlFault{"uvc-focus-auto-refuse-valid",
                          {{kFocusAuto, {798, 798, 865, 798, 865, 798}}, {kFocusAbsolute, {798}}, {kFocusRelative, {798, 798}}}},
        ValueControlFault{"uvc-roll-abs-accept-invalid", {{kRollAbsolute, {891}}}},
        ValueControlFault{"uvc-roll-abs-forget", {{kRollAbsolute, {892}}}},
        ValueControlFault{"uvc-roll-abs-def-1", {{kRollAbsolute, {893}}}},
        ValueControlFault{"uvc-roll-rel-accept-invalid", {{kRollRelative, {894, 896}}}},
        ValueControlFault{"uvc-roll-rel-roll-min-1", {{kRollRelative, {895}}}},
        ValueControlFault{"uvc-roll-rel-no-linked-packet", {{kRollRelative, {897}}}},
        ValueControlFault{"uvc-roll-rel-speed-min-above-max", {{kRollRelative, {798, 798, 898, 899, 900}}}},
        ValueControlFault{"uvc-roll-rel-speed-def-outside", {{kRollRelative, {899}}}},
        ValueControlFault{"uvc-roll-rel-refuse-valid", {{kRollRelative, {798, 798, 900, 901}}}},
        ValueControlFault{"uvc-roll-rel-async-wrong-selector", {{kRollRelative, {799, 900, 901}}}},
        ValueControlFault{"uvc-pantilt-abs-pan-min-out", {{kPanTiltAbsolute, {902}}}},
        ValueControlFault{"uvc-pantilt-abs-pan-max-out", {{kPanTiltAbsolute, {903}}}},
        ValueControlFault{"uvc-pantilt-abs-pan-def-3600", {{kPanTiltAbsolute, {904}}}},
        ValueControlFault{"uvc-pantilt-abs-tilt-min-out", {{kPanTiltAbsolute, {905}}}},
        ValueControlFault{"uvc-pantilt-abs-tilt-max-out", {{kPanTiltAbsolute, {906}}}},
        ValueControlFault{"uvc-pantilt-abs-tilt-def-3600", {{kPanTiltAbsolute, {907}}}},
        // No pan value is valid: the write-back and every SET_CUR of the tilt walk are refused too.
        ValueControlFault{"uvc-pantilt-abs-pan-min-above-max", {{kPanTiltAbsolute, {798, 798, 911, 910}}}},
        ValueControlFault{"uvc-pantilt-abs-tilt-min-above-max", {{kPanTiltAbsolute, {798, 798, 912, 910}}}},
        ValueControlFault{"uvc-pantilt-abs-accept-invalid", {{kPanTiltAbsolute, {908, 909}}}},
        ValueControlFault{"uvc-pantilt-abs-refuse-valid", {{kPanTiltAbsolute, {798, 798, 910, 910}}}},
        ValueControlFault{"uvc-pantilt-rel-no-linked-packet", {{kPanTiltRelative, {913}}}},
        // Each try taken is a row: 2 in a direction; 9, 255 and 0 in a speed of 1..8.
        ValueControlFault{"uvc-pantilt-rel-accept-invalid",
                          {{kPanTiltRelative, {914, 916, 916, 916, 917, 919, 919, 919}}}},
        ValueControlFault{"uvc-pantilt-rel-directions-min-1", {{kPanTiltRelative, {915, 918}}}},
        // No speed is valid: the write-back and the three directions of each pair are refused too.
        ValueControlFault{"uvc-pantilt-rel-speeds-min-above-max",
                          {{kPanTiltRelative, {798, 798, 920, 921, 922, 923, 924, 924, 924, 926, 926, 926}}}},
        ValueControlFault{"uvc-pantilt-rel-speeds-def-outside", {{kPanTiltRelative, {922, 923}}}},
        // A row per value refused: three directions and eight speeds per pair.
        ValueControlFault{"uvc-pantilt-rel-refuse-valid",
                          {{kPanTiltRelative, {798, 798, 924, 924, 924, 925, 925, 925, 925, 925, 925, 925, 925, 926,
                                               926, 926, 927, 927, 927, 927, 927, 927, 927, 927}}}},
        ValueControlFault{"uvc-pantilt-rel-get-res-stalls", {{kPanTiltRelative, {798}}}, {kPanTiltRelative}},
        ValueControlFault{"uvc-pantilt-rel-async-wrong-selector", {{kPanTiltRelative, {799}}}},
        // The write-back of the 2 read is refused, in the support check and after it.
        // The relative exposure time and iris controls answer as UVC defines them; the relative
        // tests ask them for GET_MIN, GET_RES and GET_LEN and a GET_INFO without GET and SET.
        ValueControlFault{"uvc11-hs-relative", {{kExposureRelative, {798, 797}}, {kIrisRelative, {798, 797}}}},
        // Asynchronous, they report each accepted value; a refused invalid value owes no value change.
        ValueControlFault{"uvc11-hs-relative-async", {{kExposureRelative, {798, 797}}, {kIrisRelative, {798, 797}}}},
        // Both functions' cameras list the mode, and the copy faults both: two rows each.
        ValueControlFault{"uvc-ae-mode-bitmap-1f", {{kAeMode, {819, 819}}}},
        // No bitmap: the current and default modes are invalid, and each mode the cycle sets is taken.
        // The exposure time test finds no hand mode in the bitmap: its support check's write-back is refused.
        ValueControlFault{"uvc-ae-mode-res-stalls",
                          {{kAeMode, {795, 821, 798, 802, 820, 820, 820, 820, 795, 821, 798, 802, 820, 820, 820, 820}},
                           {kExposureAbsolute, {798}}}},
        ValueControlFault{"uvc-ae-mode-takes-invalid", {{kAeMode, std::vector<uint32_t>(12, 820)}}},
        ValueControlFault{"uvc-ae-mode-takes-unlisted", {{kAeMode, {820, 820}}}},
        ValueControlFault{"uvc-ae-mode-cur-3", {{kAeMode, {821, 798, 798, 821, 798, 798}}}},
        ValueControlFault{"uvc-ae-mode-def-3", {{kAeMode, {802, 802}}}},
        ValueControlFault{"uvc-ae-mode-refuses-shutter", {{kAeMode, {822, 822}}}},
        // Manual to auto and shutter to aperture priority: no failure change stands in.
        // The exposure time and iris tests' passes miss the same info changes.
        ValueControlFault{"uvc-ae-mode-async-no-exposure-info", {{kAeMode, {823, 823}}, {kExposureAbsolute, {823, 823}}}},
        ValueControlFault{"uvc-ae-mode-async-no-iris-info", {{kAeMode, {825, 825}}, {kIrisAbsolute, {825}}}},
        ValueControlFault{"uvc-ae-mode-async-no-exposure-rel-info",
                          {{kAeMode, {824, 824}},
                           {kExposureAbsolute, {824, 824}},
                           {kExposureRelative, {824, 798, 797, 824}},
                           {kIrisRelative, {798, 797}}}},
        ValueControlFault{"uvc-ae-mode-async-no-iris-rel-info",
                          {{kAeMode, {826, 826}},
                           {kExposureRelative, {798, 797}},
                           {kIrisAbsolute, {826}},
                           {kIrisRelative, {826, 798, 797, 826}}}},
        ValueControlFault{"uvc-exposure-refuses-valid", {{kExposureAbsolute, {798, 831}}}},
        ValueControlFault{"uvc-exposure-taken-in-auto", {{kExposureAbsolute, {832}}}},
        ValueControlFault{"uvc-exposure-takes-invalid", {{kExposureAbsolute, {833}}}},
        ValueControlFault{"uvc-exposure-no-d3-in-auto", {{kExposureAbsolute, {834, 823}}}},
        ValueControlFault{"uvc-exposure-cur-0", {{kExposureAbsolute, {835, 798}}}},
        ValueControlFault{"uvc15-ss-exposure-iris-code-3", {{kExposureAbsolute, {827}}, {kIrisAbsolute, {827}}}},
        ValueControlFault{"uvc-exposure-rel-cur-2", {{kExposureRelative, {841, 798, 797, 798}}, {kIrisRelative, {798, 797}}}},
        ValueControlFault{"uvc-exposure-rel-takes-2", {{kExposureRelative, {798, 797, 839}}, {kIrisRelative, {798, 797}}}},
        ValueControlFault{"uvc-exposure-rel-refuses-1", {{kExposureRelative, {798, 797, 837}}, {kIrisRelative, {798, 797}}}},
        ValueControlFault{"uvc-exposure-rel-taken-in-auto", {{kExposureRelative, {798, 797, 838}}, {kIrisRelative, {798, 797}}}},
        // The write-back and the three valid values bring no value change; the valid values' reads end
        // without a packet, so their SET_CUR fails too.
        ValueControlFault{"uvc-exposure-rel-async-no-packet",
                          {{kExposureRelative, {798, 797, 799, 799, 837, 799, 837, 799, 837}}, {kIrisRelative, {798, 797}}}},
        ValueControlFault{"uvc-exposure-rel-no-d3-in-auto", {{kExposureRelative, {840, 798, 797, 840}}, {kIrisRelative, {798, 797}}}},
        ValueControlFault{"uvc-iris-refuses-valid", {{kIrisAbsolute, {798, 866}}}},
        ValueControlFault{"uvc-iris-taken-in-auto", {{kIrisAbsolute, {867}}}},
        ValueControlFault{"uvc-iris-takes-invalid", {{kIrisAbsolute, {868}}}},
        // the iris is by hand when its test starts: only the second pass reads GET_INFO in an automatic mode
        ValueControlFault{"uvc-iris-no-d3-in-auto", {{kIrisAbsolute, {869}}}},
        ValueControlFault{"uvc-iris-rel-takes-2", {{kIrisRelative, {798, 797, 874}}, {kExposureRelative, {798, 797}}}},
        ValueControlFault{"uvc-iris-rel-refuses-1", {{kIrisRelative, {798, 797, 872}}, {kExposureRelative, {798, 797}}}},
        ValueControlFault{"uvc-iris-rel-taken-in-auto", {{kIrisRelative, {798, 797, 873}}, {kExposureRelative, {798, 797}}}},
        ValueControlFault{"uvc-iris-rel-no-d3-in-auto", {{kIrisRelative, {875, 798, 797, 875}}, {kExposureRelative, {798, 797}}}},
        ValueControlFault{"uvc-ae-priority-takes-2", {{kAePriority, {828}}}},
        ValueControlFault{"uvc-ae-priority-cur-2", {{kAePriority, {829, 798, 798}}}},
        ValueControlFault{"uvc-ae-priority-refuses-toggle", {{kAePriority, {830}}}},
        ValueControlFault{"uvc-scanning-cur-2", {{kScanningMode, {817, 798, 798}}}},
        ValueControlFault{"uvc-scanning-takes-2", {{kScanningMode, {816}}}},
        ValueControlFault{"uvc-scanning-toggle-lost", {{kScanningMode, {818}}}},
        ValueControlFault{"uvc-scanning-async-wrong-selector", {{kScanningMode, {799}}}},
        ValueControlFault{"uvc-privacy-cur-2", {{kPrivacy, {928}}}},
        ValueControlFault{"uvc-privacy-not-autoupdate", {{kPrivacy, {929}}}},
        ValueControlFault{"uvc-privacy-takes-2", {{kPrivacy, {930}}}},
        ValueControlFault{"uvc-privacy-toggle-refused", {{kPrivacy, {931}}}},
        ValueControlFault{"uvc-privacy-wrong-value", {{kPrivacy, {932}}}},
        // The write-back of the value read is refused, in the support check and after it.
        ValueControlFault{"uvc-power-line-cur-3", {{kPowerLine, {952, 798, 798}}}},
        ValueControlFault{"uvc-power-line-def-3", {{kPowerLine, {953}}}},
        ValueControlFault{"uvc-power-line-takes-3", {{kPowerLine, {951}}}},
        ValueControlFault{"uvc-power-line-refuses-1", {{kPowerLine, {954}}}},
        ValueControlFault{"uvc-power-line-async-no-packet", {{kPowerLine, {798, 954, 954, 954}}}},
        ValueControlFault{"uvc15-ss-power-line-cur-4", {{kPowerLine, {956, 798, 798}}}},
        ValueControlFault{"uvc15-ss-power-line-def-4", {{kPowerLine, {957}}}},
        ValueControlFault{"uvc15-ss-power-line-takes-4", {{kPowerLine, {955}}}},
        ValueControlFault{"uvc15-ss-power-line-refuses-1", {{kPowerLine, {958}}}},
        // The auto test runs first, so that the mode a profile starts in is the one it finds.
        ValueControlFault{"uvc-temperature-3000-6000", {{kTemperature, {983, 984}}}},
        ValueControlFault{"uvc-temperature-takes-max-plus-1", {{kTemperature, {986}}}},
        ValueControlFault{"uvc-temperature-refuses-valid", {{kTemperatureAuto, {993}}, {kTemperature, {798, 985}}}},
        ValueControlFault{"uvc-temperature-takes-in-auto", {{kTemperatureAuto, {994}}}},
        ValueControlFault{"uvc-temperature-wrong-info-change", {{kTemperatureAuto, {992, 992, 987}}}},
        ValueControlFault{"uvc-temperature-auto-cur-2", {{kTemperatureAuto, {989, 798, 798}}}},
        ValueControlFault{"uvc-temperature-auto-def-2", {{kTemperatureAuto, {990}}}},
        ValueControlFault{"uvc-temperature-auto-takes-2", {{kTemperatureAuto, {988}}}},
        ValueControlFault{"uvc-temperature-auto-refuses-switch", {{kTemperatureAuto, {798, 798, 991}}}},
        ValueControlFault{"uvc15-ss-temperature-code-4-in-auto", {{kTemperatureAuto, {995}}}},
        ValueControlFault{"uvc-selector-min-2", {{kSelectorControl, {933}}}},
        ValueControlFault{"uvc-selector-res-2", {{kSelectorControl, {934}}}},
        ValueControlFault{"uvc-selector-max-3", {{kSelectorControl, {935}}}},
        ValueControlFault{"uvc-selector-takes-max-plus-1", {{kSelectorControl, {936}}}},
        ValueControlFault{"uvc-selector-cur-0", {{kSelectorControl, {937, 798, 798}}}},
        ValueControlFault{"uvc-selector-refuses-pin", {{kSelectorControl, {798, 798, 938}}}},
        ValueControlFault{"uvc-selector-cur-stalls", {{kSelectorControl, {939}}}},
        ValueControlFault{"uvc-selector-async-no-packet", {{kSelectorControl, {798, 938}}}},
        ValueControlFault{"uvc-extension-len-stalls", {{kExtensionControl, {1022}}}},
        ValueControlFault{"uvc-extension-unlisted-answers", {{kExtensionControl, {1023}}}},
        ValueControlFault{"uvc-extension-bit-above-count", {{kExtensionControl, {1024}}}},
        ValueControlFault{"uvc-extension-len-4-cur-1", {{kExtensionControl, {806}}}},
        ValueControlFault{"uvc-extension-len-0", {{kExtensionControl, {806}}}},
        ValueControlFault{"uvc-extension-len-no-data", {{kExtensionControl, {806}}}},
        ValueControlFault{"uvc-extension-len-one-byte", {{kExtensionControl, {806}}}},
        ValueControlFault{"uvc15-ss-analog-standard-6", {{kAnalogStandard, {1020}}}},
        ValueControlFault{"uvc15-ss-analog-lock-status-2", {{kAnalogLockStatus, {1021}}}},
        ValueControlFault{"uvc-transport-cur-unlisted", {{kTransport, {1032}}}},
        ValueControlFault{"uvc-transport-not-async", {{kTransport, {1033}}}},
        ValueControlFault{"uvc-transport-not-autoupdate", {{kTransport, {1034}}}},
        ValueControlFault{"uvc-transport-refuses-listed", {{kTransport, {1025}}}},
        ValueControlFault{"uvc-transport-takes-unlisted", {{kTransport, {1035}}}},
        ValueControlFault{"uvc-transport-takes-reserved", {{kTransport, {1026, 1027, 1028, 1029, 1030, 1030, 1031}}}},
        // Hue, Auto runs first (found on, order A), then Hue (found as Hue, Auto left it).
        ValueControlFault{"uvc-hue-def-5", {{kHue, {961}}}},
        ValueControlFault{"uvc-hue-takes-max-plus-1", {{kHue, {963}}}},
        ValueControlFault{"uvc-hue-refuses-valid", {{kHueAuto, {971}}, {kHue, {798, 962}}}},
        // Its own value written back is refused (the request check and step 15); order B from 2.
        ValueControlFault{"uvc-hue-auto-cur-2", {{kHueAuto, {966, 798, 798}}}},
        ValueControlFault{"uvc-hue-auto-def-2", {{kHueAuto, {967}}}},
        // Taken, 2 releases Hue: that info change, unread, is the one the next switch finds.
        ValueControlFault{"uvc-hue-auto-takes-2", {{kHueAuto, {965, 969, 964}}}},
        // Hue stays held: the Hue test's request check finds its SET_CUR refused with "wrong state".
        ValueControlFault{"uvc-hue-auto-refuses-switch", {{kHueAuto, {798, 798, 968, 968}}, {kHue, {798}}}},
        ValueControlFault{"uvc-hue-wrong-info-change", {{kHueAuto, {969, 969, 964}}}},
        ValueControlFault{"uvc-hue-takes-when-held", {{kHueAuto, {970}}}},
        ValueControlFault{"uvc15-ss-hue-code-4", {{kHueAuto, {972}}}},
        // No blue value is valid: the write-backs of the value and the red walk fail too.
        ValueControlFault{"uvc-component-blue-min-above-max",
                          {{kComponentAuto, {1011}}, {kComponent, {798, 999, 1001, 1004}}}},
        ValueControlFault{"uvc-component-red-min-above-max",
                          {{kComponentAuto, {1011}}, {kComponent, {798, 1000, 1002, 1003}}}},
        ValueControlFault{"uvc-component-blue-def-outside", {{kComponent, {1001}}}},
        ValueControlFault{"uvc-component-red-def-outside", {{kComponent, {1002}}}},
        ValueControlFault{"uvc-component-takes-max-plus-1", {{kComponent, {997, 998}}}},
        ValueControlFault{"uvc-component-refuses-valid", {{kComponentAuto, {1011}}, {kComponent, {798, 1003, 1004}}}},
        ValueControlFault{"uvc-component-auto-cur-2", {{kComponentAuto, {1007, 798, 798}}}},
        ValueControlFault{"uvc-component-auto-def-2", {{kComponentAuto, {1008}}}},
        ValueControlFault{"uvc-component-auto-takes-2", {{kComponentAuto, {1006, 1010, 1005}}}},
        ValueControlFault{"uvc-component-auto-refuses-switch",
                          {{kComponentAuto, {798, 798, 1009, 1009}}, {kComponent, {798}}}},
        ValueControlFault{"uvc-component-wrong-info-change", {{kComponentAuto, {1010, 1010, 1005}}}},
        ValueControlFault{"uvc-component-takes-when-held", {{kComponentAuto, {1012}}}},
        ValueControlFault{"uvc15-ss-component-code-4", {{kComponentAuto, {1013}}}},
        ValueControlFault{"uvc-multiplier-res-2", {{kMultiplier, {1016}}}},
        ValueControlFault{"uvc-multiplier-takes-above-limit", {{kMultiplier, {1015}}}},
        ValueControlFault{"uvc-multiplier-refuses-valid", {{kMultiplier, {798, 798, 1014}}, {kMultiplierLimit, {1017}}}},
        // MAX - 1 is off a RES of 2 from MIN: the first linked step is refused.
        ValueControlFault{"uvc-multiplier-limit-res-2", {{kMultiplierLimit, {1019, 1017}}}},
        // Its last try, MIN - 1, taken, clamps the multiplier: that change, unread, is the first linked step's packet.
        ValueControlFault{"uvc-multiplier-limit-takes-max-plus-1", {{kMultiplierLimit, {1018, 1017}}}},
        ValueControlFault{"uvc-multiplier-limit-no-clamp", {{kMultiplierLimit, {1017}}}},
        ValueControlFault{"uvc-media-type-3", {{kMediaInformation, {1043}}}},
        ValueControlFault{"uvc-write-protect-2", {{kMediaInformation, {1044}}}},
        ValueControlFault{"uvc-track-number-medium-3", {{kTrackNumber, {1036}}}},
        ValueControlFault{"uvc-track-number-reserved-set", {{kTrackNumber, {1037}}}},
        ValueControlFault{"uvc-track-number-refuses-valid", {{kTrackNumber, {1038}}}},
        ValueControlFault{"uvc-track-number-takes-medium-40", {{kTrackNumber, {1039}}}},
        ValueControlFault{"uvc-track-number-takes-reserved-bits", {{kTrackNumber, {1040}}}},
        ValueControlFault{"uvc-track-number-not-async", {{kTrackNumber, {1041}}}},
        ValueControlFault{"uvc-track-number-wrong-selector", {{kTrackNumber, {1042}}}},
        ValueControlFault{"uvc-time-code-refuses-valid", {{kTimeCode, {1045}}}},
        ValueControlFault{"uvc-time-code-not-async", {{kTimeCode, {1046}}}},
        ValueControlFault{"uvc-time-code-not-autoupdate", {{kTimeCode, {1047}}}},
        ValueControlFault{"uvc-time-code-wrong-selector", {{kTimeCode, {1048}}}}),
    [](const testing::TestParamInfo<ValueControlFault>& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace

namespace {

// ---------------------------------------------------------------- the stack's refusals

// The video bench with the controller's fault knob: the status interrupt
// endpoint's interval or commit is refused by the stack.
std::filesystem::path BenchWithStackFault(const std::string& knob) {
  std::ifstream in(kxtest::SourceDir() / "data/benches/uvc.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string slots = R"("slots": 8,)";
  const size_t at = text.find(slots);
  if (at == std::string::npos) return {};
  text.replace(at, slots.size(), slots + R"( "xhci": { "faults": [")" + knob + R"("] },)");
  const std::filesystem::path out = kxtest::HarnessFolder() / ("uvc-" + knob + ".json");
  std::ofstream(out) << text;
  return out;
}

struct StackFault {
  const char* knob;
  const char* abortLine;  // the status endpoint's line at abort
};

// Every control test opens the status interrupt endpoint for each video
// function and, refused, says so at abort and goes on without it: the test
// ends Aborted. The steps that need the endpoint fail on their own rows: the
// switch of an automatic twin that cannot be awaited ("Cannot set
// Asynchronous Request") leaves its held control in manual mode, which the
// focus, Hue, white balance component and multiplier limit checks then find.
// Every other test passes.
std::map<std::string, std::vector<uint32_t>> StatusEndpointOwners() {
  std::map<std::string, std::vector<uint32_t>> owners;
  for (const auto* tests : {&kCameraControlTests, &kValueControlTests, &kUnitControlTests})
    for (const std::string& label : *tests) owners[label] = {};
  owners[kFocusAbsolute] = {845, 847};
  owners[kFocusRelative] = {846, 854};
  owners[kTemperatureAuto] = {991};
  owners[kHueAuto] = {968, 968};
  owners[kHue] = {798};
  owners[kComponentAuto] = {1009, 1009};
  owners[kComponent] = {798};
  owners[kMultiplierLimit] = {1017};
  return owners;
}

class VideoStackFaultSuiteTest : public testing::TestWithParam<StackFault> {};

TEST_P(VideoStackFaultSuiteTest, EveryControlTestAbortsOnTheRefusedStatusEndpoint) {
  kxtest::SuiteRunRequest request = Request("VideoTestsCompliance.kxtests", "uvc11-hs", RUN_TYPE_COMPLIANCE);
  request.bench = BenchWithStackFault(GetParam().knob);
  ASSERT_FALSE(request.bench.empty());
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, true));
  const std::map<std::string, std::vector<uint32_t>> owners = StatusEndpointOwners();
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const auto owner = owners.find(call.label);
    if (owner == owners.end()) {
      EXPECT_EQ(call.verdict, Verdict::Passed) << call.label << ": " << call.RowsText();
      continue;
    }
    EXPECT_EQ(call.verdict, Verdict::Aborted) << call.label;
    EXPECT_EQ(RowTags(call), owner->second) << call.label << ": " << call.RowsText();
  }
  // Only the refused step's own line: the endpoint was never opened on the
  // interval's refusal, and a refused commit is not an open's refusal.
  for (const char* line : {"Unable to set interval for endpoint\n", "Unable to setup Interrupt endpoint\n",
                           "Unable to Open Interrupt endpoint\n"}) {
    EXPECT_EQ(run.output.find(line) != std::string::npos, std::string(line) == GetParam().abortLine) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Knobs, VideoStackFaultSuiteTest,
                         testing::Values(StackFault{"stackIntervalRefused", "Unable to set interval for endpoint\n"},
                                         StackFault{"stackCommitRefused", "Unable to setup Interrupt endpoint\n"}),
                         [](const testing::TestParamInfo<StackFault>& info) { return std::string(info.param.knob); });

}  // namespace
