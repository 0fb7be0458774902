/*
 * Finds the video streaming interfaces in a configuration descriptor and negotiates each format
 * and frame they describe. CheckProbeAndCommit goes through the video functions and their
 * interfaces, and builds one StreamingInterfaceTest for each streaming interface at alternate
 * setting 0. That object checks the class header first, then the requests of the probe control,
 * then walks the formats, and passes the negotiation itself to the cycles through a shared
 * ProbeSession. The header must be found before the formats, as it gives both the extent of the
 * walk and the controls of each format. Failures are gathered in one status, and most of them do
 * not stop the walk.
 */
#include "videotests/probe_commit_walk.h"

#include <vector>

#include <probeservices/device_helpers.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>

#include "descriptor_test_run.h"
#include "videotests/exports.h"
#include "videotests/logging.h"
#include "videotests/probe_cycles.h"
#include "videotests/request_lengths.h"
#include "videotests/request_support.h"
#include "videotests/rig_requests.h"
#include "videotests/walks.h"

namespace uvc {

namespace {

constexpr uint8_t kInterfaceDescriptor = 0x04;
constexpr uint8_t kInterfaceDescriptorLength = 9;
constexpr uint8_t kEndpointDescriptor = 0x05;
constexpr uint8_t kClassInterfaceType = 0x24;
constexpr uint8_t kInputHeader = 0x01;
constexpr uint8_t kOutputHeader = 0x02;
constexpr uint8_t kStillImageFrame = 0x03;
constexpr uint8_t kColourMatching = 0x0D;
constexpr uint8_t kUncompressedFormat = 0x04;
constexpr uint8_t kUncompressedFrame = 0x05;
constexpr uint8_t kMjpegFormat = 0x06;
constexpr uint8_t kMjpegFrame = 0x07;
constexpr uint8_t kMpeg2TsFormat = 0x0A;
constexpr uint8_t kDvFormat = 0x0C;
// Every request but GET_INFO is mandatory for the probe control.
constexpr uint8_t kProbeMandatory = 0xBF;
constexpr uint32_t kExpectedInterrupts = 1;

constexpr uint32_t kTagHeaderMisplaced = 630;
constexpr uint32_t kTagMandatoryRequests = 1084;
constexpr uint32_t kTagRequestLengths = 806;
constexpr uint32_t kTagStepZero = 1067;
constexpr uint32_t kTagMjpegInvalidFrame = 706;
constexpr uint32_t kTagMjpegFrameCount = 708;
constexpr uint32_t kTagUncompressedInvalidFrame = 688;
constexpr uint32_t kTagUncompressedFrameCount = 690;

// What tells the two frame-based formats apart.
struct FrameBasedFormat {
  uint8_t frameSubtype;
  // Byte 25 of each frame picks one of the two kinds, 0 for continuous and anything else for
  // discrete, so frames of one format may differ.
  ProbeFormatKind continuous;
  ProbeFormatKind discrete;
  const char* invalidFrameLine;
  uint32_t invalidFrameTag;
  const char* frameCountLine;
  uint32_t frameCountTag;
};

constexpr FrameBasedFormat kMjpeg{
    kMjpegFrame, ProbeFormatKind::kMjpegContinuous, ProbeFormatKind::kMjpegDiscrete,
    "MJPEG Video Format found an invalid Video Frame Descriptor\n", kTagMjpegInvalidFrame,
    "MJPEG Video Format Descriptor bNumFrameDescriptors does not match the number of frame Descriptors found.",
    kTagMjpegFrameCount};
constexpr FrameBasedFormat kUncompressed{
    kUncompressedFrame, ProbeFormatKind::kUncompressedContinuous, ProbeFormatKind::kUncompressedDiscrete,
    "UNCOMPRESSED Video Format found an invalid Video Frame Descriptor\n", kTagUncompressedInvalidFrame,
    "UNCOMPRESSED Video Format Descriptor bNumFrameDescriptors does not match the number of frame Descriptors "
    "found.",
    kTagUncompressedFrameCount};

// Four little-endian bytes: 0x15 0x16 0x05 0x00 give 0x00051615, which is 333333.
uint32_t FieldDword(const BlockView& view, Position at, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(view.Field(at, offset + i)) << (8 * i);
  return value;
}

// The streaming interface under test and what its formats share.
class StreamingInterfaceTest {
 public:
  // The target joins the interface number in byte 2 of the descriptor with the control interface,
  // where error codes are read after a stall. The view, the flag and the services must outlive the
  // object, which fits its use as a temporary within one statement.
  StreamingInterfaceTest(const RequestServices& services, VideoLog& log, const DeviceStateServices& state,
                         const BlockView& view, Position interface, uint16_t remaining, bool fullSpeed,
                         uint8_t controlInterface, TEST_STATUS& status, bool& formatMet)
      : view_(view),
        formatMet_(formatMet),
        session_{services, log, state, view, interface, remaining, fullSpeed,
                 ProbeTarget{view.At(interface, 2), controlInterface}, status, {}, {}, {}, {}, {}} {}

  void Run();

 private:
  VideoLog& Log() { return session_.log; }
  void Fail() { session_.status |= TEST_STATUS_FAIL; }
  uint8_t InterfaceNumber() const { return session_.target.streamingInterface; }

  bool CheckHeader();
  void CheckRequests();
  void WalkFormats();
  uint8_t ControlsOf(uint8_t formatIndex) const;
  void NegotiateStreamBased(Position format, ProbeFormatKind kind);
  Position NegotiateFrameBased(Position format, const FrameBasedFormat& kind, uint16_t& budget);
  void NegotiateOneFrame(Position frame, const FrameBasedFormat& kind, uint8_t formatIndex, uint8_t controls);
  bool IntervalsOf(Position frame, std::vector<uint32_t>& intervals);

  const BlockView& view_;
  // The caller's flag, shared by the interfaces of the whole run. Once one of them has shown a
  // format, later ones without any no longer log its absence.
  bool& formatMet_;
  ProbeSession session_;
  // Set by CheckHeader. ControlsOf and WalkFormats read through it and may run only after
  // CheckHeader has returned true.
  Position header_ = nullptr;
};

void StreamingInterfaceTest::Run() {
  const Position interface = session_.interface;
  Log().Info("Standard VS Interface under test bInterfaceNumber : %d  and bAlternateSetting under test : %d.",
             view_.At(interface, 2), view_.At(interface, 3));
  if (!CheckHeader()) return;
  // Failures found here mark the test as failed but do not keep the formats from being negotiated.
  CheckRequests();
  WalkFormats();
  if (!formatMet_) Log().Info("There is no Video Format.");
}

bool StreamingInterfaceTest::CheckHeader() {
  // A copy, because the session's own count must stay measured from the interface descriptor: the
  // search for an alternate setting starts there again at each negotiation step.
  uint16_t remaining = session_.remaining;
  header_ = NextDescriptor(view_, session_.interface, remaining);
  if (header_ == nullptr) return false;
  if (view_.At(header_, 1) != kClassInterfaceType) {
    Log().Error("The Class Specific VS Interface Descriptor is misplaced\n");
    return false;
  }
  switch (view_.At(header_, 2)) {
    case kInputHeader: Log().Info("We have an Input Header\n"); return true;
    case kOutputHeader: Log().Info("We have an Output Header\n"); return true;
    default:
      Fail();
      Log().Error("Input Header misplaced\n");
      Log().AssertUsb2(kTagHeaderMisplaced);
      return false;
  }
}

void StreamingInterfaceTest::CheckRequests() {
  if (CheckRequestSupportOf<VS_PROBE_COMMIT_DATA>(0, InterfaceNumber(), kProbeMandatory, 0, kProbeControl,
                                                  session_.services, 0, 0, 0, kExpectedInterrupts) < 0) {
    Log().Error("The Probe Control does not support all mandatory requests.");
    Fail();
    Log().AssertUsb2(kTagMandatoryRequests);
  } else {
    Log().Info("The Control supports all mandatory requests.");
  }
  // Runs whatever the first check found, so one pass can report both missing requests and wrong
  // lengths.
  if (CheckProbeCommitRequestLengths(0, InterfaceNumber(), kProbeMandatory, kProbeControl,
                                     VS_PROBE_COMMIT_DATA::kWireLength, session_.services) < 0) {
    Log().Error("The requests does not return the correct size of parameter.");
    Fail();
    Log().AssertUsb2(kTagRequestLengths);
  } else {
    Log().Info("The data returned by the request have the correct size.");
  }
}

// The first byte of the format's bmaControls entry; a format the header
// does not count has none (0).
uint8_t StreamingInterfaceTest::ControlsOf(uint8_t formatIndex) const {
  // The two headers place their fields differently: the entry size is at byte 12 and the entries
  // start at 13 for input, against 8 and 9 for output.
  const bool input = view_.At(header_, 2) == kInputHeader;
  const size_t controlSize = view_.Field(header_, input ? 12 : 8);
  const uint8_t formats = view_.Field(header_, 3);
  // Index 0 has to be refused here, as the unsigned subtraction below would wrap to a huge offset.
  if (formatIndex == 0 || formatIndex > formats || controlSize == 0) return 0;
  // Entries lie one after another in format order. In an input header with entries of 2 bytes,
  // format 3 is found at 13 + 2 * 2 = 17.
  return view_.Field(header_, (input ? 13 : 9) + (formatIndex - 1u) * controlSize);
}

void StreamingInterfaceTest::WalkFormats() {
  // The walk is bounded by the length in bytes 4 and 5 of the class header, not by what is left of
  // the function.
  uint16_t budget = view_.Word(header_, 4);
  Position at = NextDescriptor(view_, header_, budget);
  while (at != nullptr) {
    const uint8_t type = view_.At(at, 1);
    // The next interface or endpoint ends the formats even when the header's length reaches
    // further.
    if (type == kInterfaceDescriptor || type == kEndpointDescriptor) return;
    if (type == kClassInterfaceType) {
      switch (view_.At(at, 2)) {
        case kDvFormat: NegotiateStreamBased(at, ProbeFormatKind::kDv); break;
        case kMpeg2TsFormat: NegotiateStreamBased(at, ProbeFormatKind::kMpeg2Ts); break;
        // The frame walk returns a descriptor that nobody has handled yet. Hence continue and not
        // break: the step at the bottom of the loop would skip it, and with it a whole format.
        case kMjpegFormat: at = NegotiateFrameBased(at, kMjpeg, budget); continue;
        case kUncompressedFormat: at = NegotiateFrameBased(at, kUncompressed, budget); continue;
        default: break;
      }
    }
    at = NextDescriptor(view_, at, budget);
  }
}

void StreamingInterfaceTest::NegotiateStreamBased(Position format, ProbeFormatKind kind) {
  formatMet_ = true;
  const uint8_t formatIndex = view_.At(format, 3);
  // Clears what an earlier format left in the block, so the first proposal does not carry the old
  // format's values.
  ClearProbeData(session_.block);
  Log().Info("Beginning of Probe and Commit negotiation.");
  NegotiateStreamBasedFormat(session_, kind, formatIndex, ControlsOf(formatIndex));
}

// Returns the descriptor that ended the frames (null at the end).
Position StreamingInterfaceTest::NegotiateFrameBased(Position format, const FrameBasedFormat& kind,
                                                     uint16_t& budget) {
  // Set as soon as the format descriptor is met, even if no valid frame follows.
  formatMet_ = true;
  const uint8_t formatIndex = view_.At(format, 3);
  const uint8_t controls = ControlsOf(formatIndex);
  // Keeps the index of the frame seen last, not a tally. It stays 0 when the format has no frames.
  uint8_t lastFrameIndex = 0;
  Position at = NextDescriptor(view_, format, budget);
  for (; at != nullptr; at = NextDescriptor(view_, at, budget)) {
    // Leaves the loop with this descriptor still current, so WalkFormats goes on with it.
    if (IsOtherFormatDescriptor(view_, at, view_.At(format, 2))) break;
    const uint8_t subtype = view_.At(at, 2);
    // These two may stand among the frames; they are passed over and do not count as invalid.
    if (subtype == kStillImageFrame || subtype == kColourMatching) continue;
    if (subtype == kind.frameSubtype) {
      lastFrameIndex = view_.At(at, 3);
      NegotiateOneFrame(at, kind, formatIndex, controls);
      continue;
    }
    // An unexpected descriptor fails the test, but the frames after it are still negotiated.
    Log().Error("%s", kind.invalidFrameLine);
    Log().AssertUsb2(kind.invalidFrameTag);
    Fail();
  }
  // The count must equal the index of the last frame. Frames 1, 2, 3 with a count of 3 match;
  // frames 1, 2 with a count of 3 fail.
  if (view_.At(format, 4) != lastFrameIndex) {
    Log().Error("%s", kind.frameCountLine);
    Log().AssertUsb2(kind.frameCountTag);
    Fail();
  }
  return at;
}

// False when the frame is not to be negotiated.
bool StreamingInterfaceTest::IntervalsOf(Position frame, std::vector<uint32_t>& intervals) {
  // Byte 25 is the number of discrete intervals, which follow from byte 26 in steps of four. With
  // 3 of them they start at 26, 30 and 34, and the last byte needed is 37. A value of 0 means a
  // range, given as minimum, maximum and step in those same places.
  const uint8_t type = view_.Field(frame, 25);
  if (type != 0) {
    // A frame too short for what it declares gives the intervals inside it.
    for (size_t j = 0; j < type && view_.HasField(frame, 26 + 4 * j + 3); ++j)
      intervals.push_back(FieldDword(view_, frame, 26 + 4 * j));
    return true;
  }
  const uint32_t min = FieldDword(view_, frame, 26);
  const uint32_t max = FieldDword(view_, frame, 30);
  const uint32_t step = FieldDword(view_, frame, 34);
  // Must be ruled out before the division below.
  if (step == 0) {
    Log().AssertUsb2(kTagStepZero);
    Log().Error(
        " The Frame Interval step cannot be 0. USe Discrete Frame Intervals if there is only one frame interval\n");
    Fail();
    return false;
  }
  // Must be ruled out too, since the unsigned difference max - min would wrap to a huge count.
  if (max < min) {
    Log().Error("The Frame Interval range ends below its start: dwMinFrameInterval: %u and dwMaxFrameInterval: %u. "
                "Only the minimum is negotiated.",
                min, max);
    intervals.push_back(min);
    return true;
  }
  // Counts the steps, one fewer than the intervals. A range from 333333 to 700000 with step 333333
  // gives 366667 / 333333 = 1, so two intervals are tried, 333333 and 666666; the maximum itself
  // is left out when no step lands on it.
  const uint32_t count = (max - min) / step;
  // The number of intervals is count + 1, so the limit is exceeded as soon as count reaches it.
  // The line below avoids that addition when count is already UINT32_MAX, as with a range from 0
  // to UINT32_MAX by 1.
  if (count >= kMostFrameIntervals)
    Log().Error("The Frame Interval range holds %u intervals. Only the first %u are negotiated.",
                count < UINT32_MAX ? count + 1 : count, kMostFrameIntervals);
  // The second condition also ends the loop when count is UINT32_MAX, which i could not pass. The
  // sum cannot overflow, because count steps end at or below the maximum.
  for (uint32_t i = 0; i <= count && i < kMostFrameIntervals; ++i) intervals.push_back(min + i * step);
  return true;
}

void StreamingInterfaceTest::NegotiateOneFrame(Position frame, const FrameBasedFormat& kind, uint8_t formatIndex,
                                               uint8_t controls) {
  // Each frame starts from an empty block, so nothing the device answered for the frame before is
  // proposed again.
  ClearProbeData(session_.block);
  std::vector<uint32_t> intervals;
  if (!IntervalsOf(frame, intervals)) return;
  // Reads the same byte that IntervalsOf decided on, so the kind always agrees with how the
  // intervals were obtained.
  const ProbeFormatKind cycles = view_.Field(frame, 25) == 0 ? kind.continuous : kind.discrete;
  NegotiateFrame(session_, cycles, formatIndex, view_.At(frame, 3), controls, intervals);
}

// The VideoControl interface of the function whose first descriptor is `first`.
uint8_t ControlInterfaceOf(const BlockView& view, Position first, uint16_t length) {
  // The first descriptor is looked at on its own, then the rest is searched with a copy of the
  // length.
  if (IsVideoControlInterface(view, first)) return view.At(first, 2);
  uint16_t remaining = length;
  const Position control = FindVideoControlInterfaceDescriptor(view, first, &remaining);
  // With no control interface found, error codes are asked of interface 0.
  return control != nullptr ? view.At(control, 2) : 0;
}

}  // namespace

void CheckProbeAndCommit(const RequestServices& services, VideoLog& log, const DeviceStateServices& state,
                         const BlockView& configuration, uint16_t totalLength, bool fullSpeed, TEST_STATUS& status) {
  // Declared outside the loop so that it covers the whole configuration and not one function.
  bool formatMet = false;
  FunctionWalk functions(configuration, configuration.Begin(), totalLength);
  VideoFunction function;
  while (functions.Next(function)) {
    log.Info("----------------------------------------\n");
    uint16_t remaining = function.length;
    Position interface = FindDescriptorType(configuration, kInterfaceDescriptor, function.first, remaining);
    // Found before the interfaces are walked, because each streaming test needs it to read the
    // error code after a stall.
    const uint8_t controlInterface = ControlInterfaceOf(configuration, function.first, function.length);
    bool tested = false;
    while (interface != nullptr) {
      // Too short to say its class, and no walk steps past it: what follows is out of reach.
      if (configuration.At(interface, 0) < kInterfaceDescriptorLength) {
        log.Error("Interface Descriptor bLength is %u (expected %u): the descriptors after it cannot be tested.",
                  configuration.At(interface, 0), kInterfaceDescriptorLength);
        status |= TEST_STATUS_FAIL;
        // Ends the whole test, so later functions are not visited either.
        return;
      }
      // Only alternate setting 0 starts a test, so an interface with several settings is
      // negotiated once. The descriptor after it is then expected to be the class header.
      if (IsVideoStreamingInterface(configuration, interface) && configuration.At(interface, 3) == 0) {
        StreamingInterfaceTest(services, log, state, configuration, interface, remaining, fullSpeed,
                               controlInterface, status, formatMet)
            .Run();
        // Records that an interface was found, even if its header check ended the test early.
        tested = true;
      }
      uint8_t endpoints = 0;
      interface = NextInterfaceCountingEndpoints(configuration, interface, remaining, endpoints);
    }
    // A function without any streaming interface at setting 0 ends the walk over the remaining
    // functions as well.
    if (!tested) {
      log.Error("Could not find a Video Streaming Interface.");
      return;
    }
    if (function.last == nullptr) return;
  }
}

}  // namespace uvc

using namespace uvc;

namespace {

// The functions keep a copy of the pointer, so the device must outlive them. A null device is
// allowed and makes each call return kNullPointer.
DeviceStateServices ProbeStateServices(CDevice* device) {
  DeviceStateServices s;
  s.speed = [device](uint32_t& speed) -> RETURN_CODE {
    _USB_DEVICE_SPEED value = static_cast<_USB_DEVICE_SPEED>(1);
    const RETURN_CODE rc = device != nullptr ? device->GetDeviceSpeed(&value) : kNullPointer;
    // Written on failure too: without a device the caller gets the preset 1 along with the error.
    speed = static_cast<uint32_t>(value);
    return rc;
  };
  s.setInterface = [device](uint8_t interface, uint8_t alternate) -> RETURN_CODE {
    return device != nullptr ? device->SetInterface(interface, alternate) : kNullPointer;
  };
  return s;
}

}  // namespace

TEST_STATUS UVC_ProbeAndCommitControlsTestVideo(tagKX_IOPTRS* context, uint8_t deviceState,
                                                uint8_t configurationIndex, UVC_VERSION_LIST* versions,
                                                uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunDescriptorTest(
      context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
      "Probe and Commit Control Test Video", false,
      [](VideoLog& log, CXhciHelper& helper, TEST_STATUS& status, const BlockView& block, uint16_t total, uint8_t) {
        const DeviceStateServices state = ProbeStateServices(helper.GetDevice());
        // Determined once for the whole run and passed down to every payload search.
        const bool fullSpeed = IsFullSpeedDevice(log, state);
        const RequestServices requests = RigRequestServices(helper, nullptr);
        CheckProbeAndCommit(requests, log, state, block, total, fullSpeed, status);
      });
}
