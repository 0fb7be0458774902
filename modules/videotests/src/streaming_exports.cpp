// The exports of the streaming header, format and frame tests. They share
// one frame: validate the context (the helper's own check or the device
// services'), prepare, check the block, free it and end; what differs
// between them (title, context check, what a failed preparation logs, and
// whether the test ends with its status word or the status its logger
// collected) is a row of data.
#include "videotests/streaming_exports.h"

#include <probeservices/device_helpers.h>
#include <probeservices/xhci_helper.h>

#include <stdexcept>

#include "videotests/exports.h"
#include "videotests/logging.h"
#include "videotests/vs_formats.h"
#include "videotests/vs_headers.h"

using namespace uvc;

#include "descriptor_test_run.h"

namespace {

// Runs seventeen exported tests through one function, RunStreamingTest, to which each export hands
// its own arguments, a constant row and a check function. The row settles which call validates the
// context and how a failed preparation ends; the check function alone judges the descriptors. One
// status word travels the whole way: it starts as the validation result, the checks add bits to
// it, and it goes to StopTest on the helper. Order matters, because the logger is final only after
// validation, the block exists only after preparation, and the block must be released before the
// test is stopped.
enum class ContextCheck : uint8_t { kHelper, kDeviceServices };

// The values fall into two groups. kFailBit and kAbortStatus decide the final status themselves,
// while kQuiet, kUnableLine and kStatusLine only decide what is logged and leave the status to the
// row's collected flag. A new value needs a case in EndFailedPreparation, or it falls through to
// the collected choice without a line.
enum class PreparationFailed : uint8_t {
  kQuiet,        // ends the test without a line
  kUnableLine,   // abort "Unable to initialize Test."
  kStatusLine,   // abort "UVC Initialization failed. (status = ...)"
  kFailBit,      // the status word fails
  kAbortStatus,  // ends with status abort
};

// One constant row per test, read only by RunStreamingTest and EndFailedPreparation. The title
// goes to the preparation call, so it plays no part when the context fails validation.
struct StreamingTestFrame {
  const char *title;
  ContextCheck check;
  PreparationFailed preparationFailed;
  // Read only after a failed preparation, and then only for kQuiet, kUnableLine and kStatusLine.
  // In rows with kFailBit or kAbortStatus its value has no effect, because those cases return
  // first. A test whose preparation succeeds ends with its status word whatever is set here.
  bool collected;  // a failed preparation ends with the status the logger
                   // collected
};

using StreamingChecks = void (*)(VideoLog &log, TEST_STATUS &status, const BlockView &block, uint16_t total,
                                 uint8_t version);

// Expects a negative result from the preparation and ends the test in every branch, so the caller
// must return this value at once and not stop the helper again. The status passed in is still the
// validation result, since no check has run yet.
TEST_STATUS EndFailedPreparation(CXhciHelper &helper, VideoLog &log, const StreamingTestFrame &frame,
                                 TEST_STATUS status, int32_t result) {
  switch (frame.preparationFailed) {
    case PreparationFailed::kUnableLine:
      log.AbortLine("Unable to initialize Test.");
      break;
    case PreparationFailed::kStatusLine:
      // The cast lets the negative result print as its full 32-bit pattern: a result of -1 appears
      // as 0xFFFFFFFF.
      log.AbortLine("UVC Initialization failed. (status = 0x%08X)", static_cast<uint32_t>(result));
      break;
    case PreparationFailed::kFailBit:
      // The fail bit is added to the status word, so any bit that validation left there is kept.
      // The abort case below differs: it passes TEST_STATUS_ABORT alone and drops the earlier
      // word.
      return helper.StopTest(status | TEST_STATUS_FAIL);
    case PreparationFailed::kAbortStatus:
      return helper.StopTest(TEST_STATUS_ABORT);
    case PreparationFailed::kQuiet:
      break;
  }
  // Reached by the cases that break. StopTest without an argument ends with what the logger
  // collected, so an abort line logged above can count; StopTest(status) would report only the
  // word carried over from validation.
  return frame.collected ? helper.StopTest() : helper.StopTest(status);
}

// The two index parameters are local copies whose addresses go to the preparation, so whatever it
// writes there stays inside this run and the exported caller sees nothing of it. The checks
// parameter is a plain function pointer and is called without a null test, so each export must
// supply one.
TEST_STATUS RunStreamingTest(tagKX_IOPTRS *context, uint8_t deviceState, uint8_t configurationIndex,
                             UVC_VERSION_LIST *versions, uint8_t otherSpeedIndex, uint8_t otherSpeed,
                             const StreamingTestFrame &frame, bool readsVersion, StreamingChecks checks) {
  // Declared before the cleaner, which keeps a pointer to it. Locals are destroyed in reverse
  // order, so the helper and the block pointer are both still alive when the cleaner's destructor
  // runs.
  CXhciHelper helper(context);
  // A test that checks the context with its helper logs through the
  // helper's logger and asks the device services nothing.
  KXLogger *logger = helper.Log();
  TEST_STATUS validation = 0;
  if (frame.check == ContextCheck::kHelper) {
    validation = helper.ValidatePointers();
  } else {
    // These two only receive output that the validation call asks for; nothing later in the run
    // reads them. The logger is the one result of that call that is used afterwards.
    CXhciTestServices *services = nullptr;
    CDevice *device = nullptr;
    validation = KXDevice_ValidatePointers(context, &services, &device, &logger);
  }
  // Leaves before the log and the cleaner exist and without StopTest, so the caller gets the
  // validation word exactly as it came.
  if (!ValidationPasses(validation)) return validation;
  // Starts from the validation result and not from zero, so a bit that ValidationPasses tolerates
  // is still in the word when the test ends.
  TEST_STATUS status = validation;
  // Must come after validation, because the device services' check receives the address of the
  // logger pointer and may replace it. Built earlier, the log would keep the helper's logger for
  // those tests.
  LoggerVideoLog log(logger);
  uint8_t *block = nullptr;
  // Takes the address of the block pointer, not its value, as nothing has been allocated yet. The
  // cleaner therefore sees whatever the pointer holds at the moment it looks, on every way out
  // from here on.
  UvcTestCleaner cleaner(&helper, &block);
  // The return value has two meanings: a negative number is an error code, and zero or more is the
  // length in bytes of the block. Every later use of the block is bounded by this length, so it
  // must be tested before it is cast to an unsigned type.
  const int32_t total = UvcHelper_PrepareTest(context, deviceState, &configurationIndex, &otherSpeedIndex, &block,
                                              frame.title, otherSpeed, versions);
  if (total < 0) return EndFailedPreparation(helper, log, frame, status, total);
  // Looked up only after the preparation, which receives the address of configurationIndex and may
  // have changed it. Tests that do not ask for the version pass 0 to their checks.
  const uint8_t version = readsVersion ? ConfigurationVersion(versions, configurationIndex) : 0;
  // The length goes out twice, once as the bound of the view and once as a 16-bit number; the two
  // agree for totals up to 65535. The view is a temporary over memory released on the next line,
  // so a check must not keep it or a pointer into it.
  checks(log, status, BlockView(block, static_cast<size_t>(total)), static_cast<uint16_t>(total), version);
  KXHelper::ReleaseMemory(block);
  // The cleaner still holds the address of this variable. Clearing it keeps the cleaner from
  // finding a pointer to memory that has already been released.
  block = nullptr;
  // Every bit the checks put into the status word comes with a failed row
  // or line, but for a function without a streaming interface, which leaves
  // nothing tested: that fails the tests that end with what their logger
  // collected as well.
  return helper.StopTest(status);
}

// Turns the choice of format test into a template argument, because a StreamingChecks pointer has
// no room for extra state. Each instantiation, such as FormatChecks<FormatTest::kDv>, is a
// separate function with the common signature, and the only thing that differs is the kTest value
// passed on.
template <FormatTest kTest>
void FormatChecks(VideoLog &log, TEST_STATUS &status, const BlockView &block, uint16_t total, uint8_t version) {
  CheckFormatDescriptors(log, status, block, total, kTest, version);
}

// The last parameter is unnamed because the header checks take no version; it stays in the
// signature so that the function fits StreamingChecks.
void InputHeaderChecks(VideoLog &log, TEST_STATUS &status, const BlockView &block, uint16_t total, uint8_t) {
  CheckInputHeaders(log, status, block, total);
}
void OutputHeaderChecks(VideoLog &log, TEST_STATUS &status, const BlockView &block, uint16_t total, uint8_t) {
  CheckOutputHeaders(log, status, block, total);
}

// A failed preparation logs the fixed abort line and then ends with the collected status, so the
// numeric result of the preparation is not shown.
constexpr StreamingTestFrame kInputHeaderTest{"Class Video Stream Interface Input Header Descriptor Test Video",
                                              ContextCheck::kHelper, PreparationFailed::kUnableLine, true};
// A failed preparation logs nothing from here and ends with the validation word plus the fail bit;
// a validation word of 0 ends as plain TEST_STATUS_FAIL.
constexpr StreamingTestFrame kOutputHeaderTest{"Class Video Stream Interface Output Header Descriptor Test Video",
                                               ContextCheck::kDeviceServices, PreparationFailed::kFailBit, false};
// With kQuiet and collected together, this code adds neither a line nor a bit when the preparation
// fails. The outcome then rests entirely on what the logger has gathered by that point.
constexpr StreamingTestFrame kUncompressedFormatTest{"Uncompressed Video Format Descriptor Test Video",
                                                     ContextCheck::kHelper, PreparationFailed::kQuiet, true};
constexpr StreamingTestFrame kMjpegFormatTest{"MJPEG Video Format Descriptor Test Video", ContextCheck::kDeviceServices,
                                              PreparationFailed::kFailBit, false};
// The only row that prints the preparation's error code.
constexpr StreamingTestFrame kUncompressedFrameTest{"Uncompressed Video Frame Descriptor Test Video",
                                                    ContextCheck::kHelper, PreparationFailed::kStatusLine, true};
constexpr StreamingTestFrame kMjpegFrameTest{"MJPEG Video Frame Descriptor Test Video", ContextCheck::kDeviceServices,
                                             PreparationFailed::kFailBit, false};
// The only row that ends in abort when the preparation fails. The matching frame test,
// kFrameBasedFrameTest, sets the fail bit in the same situation, so the two can end differently on
// the same device.
constexpr StreamingTestFrame kFrameBasedFormatTest{"Frame Based Video Format Descriptor Test Video",
                                                   ContextCheck::kDeviceServices, PreparationFailed::kAbortStatus,
                                                   false};
constexpr StreamingTestFrame kFrameBasedFrameTest{"Frame based Video Frame Descriptor Test Video",
                                                  ContextCheck::kDeviceServices, PreparationFailed::kFailBit, false};
// Both H264 rows validate through the device services yet end a failed preparation with the
// collected status. The other rows that end that way validate through the helper.
constexpr StreamingTestFrame kH264FormatTest{"H264 Video Format Descriptor Test Video", ContextCheck::kDeviceServices,
                                             PreparationFailed::kQuiet, true};
constexpr StreamingTestFrame kH264FrameTest{"H264 Video Frame Descriptor Test Video", ContextCheck::kDeviceServices,
                                            PreparationFailed::kQuiet, true};
constexpr StreamingTestFrame kVendorFormatTest{"Vendor Video Format Descriptor Test Video",
                                               ContextCheck::kDeviceServices, PreparationFailed::kFailBit, false};
constexpr StreamingTestFrame kVendorFrameTest{"Vendor Video Frame Descriptor Test Video", ContextCheck::kDeviceServices,
                                              PreparationFailed::kFailBit, false};
constexpr StreamingTestFrame kStreamBasedTest{"Stream Based Video Format Descriptor Test Video",
                                              ContextCheck::kDeviceServices, PreparationFailed::kFailBit, false};
constexpr StreamingTestFrame kDvTest{"DV Video Format Descriptor Test Video", ContextCheck::kDeviceServices,
                                     PreparationFailed::kFailBit, false};
constexpr StreamingTestFrame kMpeg1SystemStreamTest{"MPEG1-SS Video Format Descriptor Test Video",
                                                    ContextCheck::kDeviceServices, PreparationFailed::kFailBit, false};
constexpr StreamingTestFrame kMpeg2ProgramStreamTest{"MPEG2-PS Video Format Descriptor Test Video",
                                                     ContextCheck::kDeviceServices, PreparationFailed::kFailBit, false};
constexpr StreamingTestFrame kMpeg2TransportStreamTest{
    "MPEG2-TS Video Format Descriptor Test Video", ContextCheck::kDeviceServices, PreparationFailed::kFailBit, false};

}  // namespace

TEST_STATUS UVC_ClassVSInterfaceInputHeaderDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                               uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                               uint8_t otherSpeedConfigurationIndex,
                                                               uint8_t otherSpeed) {
  // The two arguments after the row and before the checks must agree with them: false here means
  // the version is never looked up, which suits checks that ignore it.
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kInputHeaderTest, false, InputHeaderChecks);
}

TEST_STATUS UVC_ClassVSInterfaceOutputHeaderDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                                uint8_t otherSpeedConfigurationIndex,
                                                                uint8_t otherSpeed) {
  // The other-speed index and the other speed are both uint8_t and stand side by side, so the
  // compiler would not notice if they were swapped.
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kOutputHeaderTest, false, OutputHeaderChecks);
}

TEST_STATUS UVC_UncompressedVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                           uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                           uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  // The only export that passes true. ConfigurationVersion is therefore consulted for this test
  // alone, and every other check function receives 0 as its version.
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kUncompressedFormatTest, true, FormatChecks<FormatTest::kUncompressedFormat>);
}

TEST_STATUS UVC_MjpegVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                    uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                    uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  // The row and the template argument are chosen separately, and any pairing compiles. A mismatch
  // would run one format's checks under another format's title, so both have to be changed
  // together.
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kMjpegFormatTest, false, FormatChecks<FormatTest::kMjpegFormat>);
}

TEST_STATUS UVC_UncompressedVideoFrameDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                          uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                          uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kUncompressedFrameTest, false, FormatChecks<FormatTest::kUncompressedFrame>);
}

TEST_STATUS UVC_MjpegVideoFrameDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                   uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                   uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kMjpegFrameTest, false, FormatChecks<FormatTest::kMjpegFrame>);
}

TEST_STATUS UVC_FrameBasedVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                         uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                         uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kFrameBasedFormatTest, false, FormatChecks<FormatTest::kFrameBasedFormat>);
}

TEST_STATUS UVC_FrameBasedVideoFrameDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                        uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                        uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kFrameBasedFrameTest, false, FormatChecks<FormatTest::kFrameBasedFrame>);
}

TEST_STATUS UVC_H264VideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                   uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                   uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kH264FormatTest, false, FormatChecks<FormatTest::kH264Format>);
}

TEST_STATUS UVC_H264VideoFrameDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                  uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                  uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kH264FrameTest, false, FormatChecks<FormatTest::kH264Frame>);
}

TEST_STATUS UVC_VendorVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                     uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                     uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kVendorFormatTest, false, FormatChecks<FormatTest::kVendorFormat>);
}

TEST_STATUS UVC_VendorVideoFrameDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                    uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                    uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kVendorFrameTest, false, FormatChecks<FormatTest::kVendorFrame>);
}

TEST_STATUS UVC_StreamBasedVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                          uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                          uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kStreamBasedTest, false, FormatChecks<FormatTest::kStreamBased>);
}

TEST_STATUS UVC_DVVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState, uint8_t configurationIndex,
                                                 UVC_VERSION_LIST *versions, uint8_t otherSpeedConfigurationIndex,
                                                 uint8_t otherSpeed) {
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kDvTest, false, FormatChecks<FormatTest::kDv>);
}

TEST_STATUS UVC_Mpeg1SSVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                      uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                      uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kMpeg1SystemStreamTest, false, FormatChecks<FormatTest::kMpeg1SystemStream>);
}

TEST_STATUS UVC_Mpeg2PSVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                      uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                      uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kMpeg2ProgramStreamTest, false, FormatChecks<FormatTest::kMpeg2ProgramStream>);
}

TEST_STATUS UVC_Mpeg2TSVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                      uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                      uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  // A further format test needs three things: a row, a FormatTest value that
  // CheckFormatDescriptors handles, and an export like this one. RunStreamingTest itself needs no
  // change unless the test ends a failed preparation in a new way.
  return RunStreamingTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                          kMpeg2TransportStreamTest, false, FormatChecks<FormatTest::kMpeg2TransportStream>);
}
