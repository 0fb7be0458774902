// The isochronous stream helper against the simulated cameras: its set-up
// refusals, the bytes it reads per service interval, its reads and their
// failure, and a stop without a start.
#include <probeservices/device_state.h>
#include <probeservices/suite_kinds.h>
#include <probeservices/suite_start.h>
#include <probeservices/xhci_helper.h>
#include <platform/clock.h>
#include <rigsim/uvc_model.h>
#include <benchcore/AppState.h>
#include <corekit/exceptions.h>
#include <rigservices/test_device_endpoint.h>
#include <videotests/stream_helper.h>

#include <kxtest/shipped_bench.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../rig/probeservices/probe_fixture.h"

namespace probetest {
namespace streamhelper {
namespace {

// A SuperSpeed camera whose one alternate setting carries four 1024-byte
// packets per service interval (bMaxBurst 3), and a faulty copy of it whose
// third read fails.
constexpr const char* kBench = R"({
  "controllers": [ { "name": "Simulated xHCI test stack #0", "slots": 4, "portResetMs": 10,
                     "ports": [ { "protocol": "usb2" }, { "protocol": "usb3" },
                                { "protocol": "usb3", "maxSpeed": "SSP" } ] } ],
  "devices": {
    "cam-ss": { "speed": "SS", "model": "uvc", "uvc": { "bcdUVC": "0x0150", "idProduct": "0x0E15", "functions": [ {
      "entities": [ { "type": "camera", "id": 1, "controlSize": 3, "bmControls": "0x000000" },
                    { "type": "output", "id": 2, "source": 1 } ],
      "streaming": [ { "direction": "in", "terminalLink": 2, "endpoint": "0x81", "transfer": "isochronous",
                       "alternates": [ 4096 ],
                       "formats": [ { "type": "mjpeg", "frames": [ { "width": 320, "height": 240, "intervals": [ 333333 ] } ] } ] } ] } ] } },
    "cam-ss-read-3-fails": { "base": "cam-ss", "uvc": { "stream": { "failRead": 3 } } },
    "cam-ss-read-2-fails": { "base": "cam-ss", "uvc": { "stream": { "failRead": 2 } } },
    "cam-ss-set-interface-stalls": { "base": "cam-ss", "faults": [
      { "bmRequestType": "0x01", "bRequest": "0x0B", "wValue": "0x0001", "wIndex": "0x0001", "action": "stall" } ] },
    "cam-ss-stop-stalls": { "base": "cam-ss", "faults": [
      { "bmRequestType": "0x01", "bRequest": "0x0B", "wValue": "0x0000", "wIndex": "0x0001", "action": "stall" } ] },
    "cam-ss-plus-companion": { "base": "cam-ss", "uvc": { "patches": [
      { "set": "f1.vs1.alt1.ep.companion", "at": 3, "bytes": "80" },
      { "insert": "08 31 00 00 00 10 00 00", "after": "f1.vs1.alt1.ep.companion" } ] } },
    "cam-ssp": { "speed": "SSP", "model": "uvc", "uvc": { "bcdUVC": "0x0150", "idProduct": "0x0E15", "functions": [ {
      "entities": [ { "type": "camera", "id": 1, "controlSize": 3, "bmControls": "0x000000" },
                    { "type": "output", "id": 2, "source": 1 } ],
      "streaming": [ { "direction": "in", "terminalLink": 2, "endpoint": "0x81", "transfer": "isochronous",
                       "alternates": [ 4096 ],
                       "formats": [ { "type": "mjpeg", "frames": [ { "width": 320, "height": 240, "intervals": [ 333333 ] } ] } ] } ] } ],
      "patches": [ { "set": "f1.vs1.alt1.ep.companion", "at": 3, "bytes": "80" },
                   { "insert": "08 31 00 00 00 10 00 00", "after": "f1.vs1.alt1.ep.companion" } ] } },
    "cam-ssp-no-plus-bit": { "base": "cam-ssp", "uvc": { "patches": [ { "set": "f1.vs1.alt1.ep.companion", "at": 3, "bytes": "01" } ] } },
    "cam-ss-one-byte-alternate": { "speed": "SS", "model": "uvc", "uvc": { "bcdUVC": "0x0150", "idProduct": "0x0E15", "functions": [ {
      "entities": [ { "type": "camera", "id": 1, "controlSize": 3, "bmControls": "0x000000" },
                    { "type": "output", "id": 2, "source": 1 } ],
      "streaming": [ { "direction": "in", "terminalLink": 2, "endpoint": "0x81", "transfer": "isochronous",
                       "alternates": [ 4096, 1 ],
                       "formats": [ { "type": "mjpeg", "frames": [ { "width": 320, "height": 240, "intervals": [ 333333 ] } ] } ] } ] } ] } },
    "cam-hs": { "speed": "HS", "model": "uvc", "uvc": { "bcdUVC": "0x0110", "idProduct": "0x0E15", "functions": [ {
      "entities": [ { "type": "camera", "id": 1, "controlSize": 3, "bmControls": "0x000000" },
                    { "type": "output", "id": 2, "source": 1 } ],
      "streaming": [ { "direction": "in", "terminalLink": 2, "endpoint": "0x81", "transfer": "isochronous",
                       "alternates": [ 1024 ],
                       "formats": [ { "type": "mjpeg", "frames": [ { "width": 320, "height": 240, "intervals": [ 333333 ] } ] } ] } ] } ],
      "patches": [ { "insert": "06 30 03 00 00 10", "after": "f1.vs1.alt1.ep" } ] } }
  }
})";

class StreamHelperBench : public ProbeFixture {
 protected:
  // Plugs `profile` of the shipped video bench (or of the bench above) in,
  // configures it and reads its configuration.
  // `stackKnob` names a fault of the simulated controller's stack.
  void Plug(const char* profile, bool shipped, const char* stackKnob = nullptr) {
    if (shipped) {
      bench = kxtest::LoadBench(kxtest::SourceDir() / "data/benches/uvc.json");
      ASSERT_TRUE(bench->Register());
      ASSERT_FALSE(bench->Attach(0, 1, profile));
    } else {
      std::string text = kBench;
      if (stackKnob != nullptr) {
        const std::string anchor = "\"portResetMs\": 10,";
        text.insert(text.find(anchor) + anchor.size(), std::string(" \"xhci\": { \"faults\": [\"") + stackKnob + "\"] },");
      }
      StartBench(text.c_str());
      const std::string name = profile;
      const uint8_t port = name.rfind("cam-ssp", 0) == 0 ? 3 : name.rfind("cam-hs", 0) == 0 ? 1 : 2;
      ASSERT_FALSE(bench->Attach(0, port, profile));
    }
    ASSERT_EQ(KXCommon_InitializeTestSuite(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_UVC, 0,
                                           false, 0x7A5C, shipped ? 0x0E11 : 0x0E15, 0),
              1u);
    suiteLogger_ = context->pLogger;
    context->pLogger = &logger;
    camera = std::dynamic_pointer_cast<rigsim::UvcModel>(bench->Device(profile));
    ASSERT_NE(camera, nullptr);
    helper = std::make_unique<CXhciHelper>(context);
    ASSERT_GE(KXDevice_InitializeDeviceState(helper.get(), KX_DEVICE_STATE_CONFIGURED, 1), 0);
    ASSERT_GE(helper->GetFullConfigDescriptor(0, &configuration), 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(configuration);
    view = uvc::BlockView(bytes, static_cast<size_t>(bytes[2] | bytes[3] << 8));
  }
  void TearDown() override {
    if (configuration != nullptr) KXHelper::ReleaseMemory(configuration);
    helper.reset();
    if (context != nullptr) context->pLogger = suiteLogger_;
    KXCommon_CloseTestSuite(&context);
    ProbeFixture::TearDown();
  }
  // The interface descriptor of `number`, `alternate` (class 0Eh), or null.
  uvc::Position Interface(uint8_t number, uint8_t alternate) const {
    for (size_t at = 0; at + 9 <= view.Size() && view.Begin()[at] != 0; at += view.Begin()[at]) {
      const uvc::Position d = view.Begin() + at;
      if (d[1] == 0x04 && d[2] == number && d[3] == alternate && d[5] == 0x0E) return d;
    }
    return nullptr;
  }
  std::unique_ptr<UvcStreamHelper> Stream(uint8_t number, uint8_t alternate) {
    return std::make_unique<UvcStreamHelper>(helper.get(), view, Interface(0, 0), Interface(number, alternate));
  }
  // The message a set-up raised, or "" when it raised none.
  static std::string SetupFailure(UvcStreamHelper& stream) {
    try {
      stream.Setup();
    } catch (const KXRunTimeException& e) {
      return e.what();
    }
    return "";
  }
  // Streams for `ms` of (virtual) time and stops.
  RETURN_CODE StreamFor(UvcStreamHelper& stream, uint32_t ms) {
    EXPECT_GE(stream.Setup(), 0);
    EXPECT_GE(stream.Start(), 0);
    kx::platform::SleepMs(ms);
    return stream.Stop();
  }

  size_t AbortLines() const {
    return static_cast<size_t>(std::count_if(logger.lines.begin(), logger.lines.end(),
                                              [](const CapturingLogger::Line& l) { return l.status == TEST_STATUS_ABORT; }));
  }
  // Whether an abort line starts with `prefix`.
  bool AbortStartsWith(const std::string& prefix) const {
    return std::any_of(logger.lines.begin(), logger.lines.end(), [&](const CapturingLogger::Line& l) {
      return l.status == TEST_STATUS_ABORT && l.text.rfind(prefix, 0) == 0;
    });
  }

  tagKX_IOPTRS* context = nullptr;
  CapturingLogger logger;
  std::shared_ptr<rigsim::UvcModel> camera;
  std::unique_ptr<CXhciHelper> helper;
  _USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
  uvc::BlockView view;

 private:
  KXLogger* suiteLogger_ = nullptr;
};

constexpr const char* kWrapped = "Exception caught: unable to initialize Stream Helper.\n  Message: ";

// Each refusal names its reason inside the wrapping text and leaves no
// endpoint open.
TEST_F(StreamHelperBench, SetupRefusalsAreWrapped) {
  Plug("uvc-vs-bulk-misplaced", true);
  // The block ends with the streaming interface: no endpoint follows it.
  const uvc::BlockView cut(view.Begin(), static_cast<size_t>(Interface(1, 1) + 9 - view.Begin()));
  struct Case {
    const char* name;
    CXhciHelper* helper;
    const uvc::BlockView& block;
    uvc::Position control, streaming;
    const char* reason;
  } cases[] = {
      {"no control interface", helper.get(), view, nullptr, Interface(1, 1), "NULL Control Interface Descriptor."},
      {"no streaming interface", helper.get(), view, Interface(0, 0), nullptr, "NULL Streaming Interface Descriptor."},
      {"no endpoint after the interface", helper.get(), cut, Interface(0, 0), Interface(1, 1),
       "NULL Streaming Endpoint Descriptor."},
      {"no device under test", nullptr, view, Interface(0, 0), Interface(1, 1), "NULL Device Under Test."},
      {"alternate setting 0", helper.get(), view, Interface(0, 0), Interface(1, 0), "Alt Setting is zero - not streaming."},
      {"a bulk endpoint", helper.get(), view, Interface(0, 0), Interface(1, 1), "Endpoint Type is not Isochronous ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UvcStreamHelper stream(c.helper, c.block, c.control, c.streaming);
    EXPECT_EQ(SetupFailure(stream), std::string(kWrapped) + c.reason);
    EXPECT_FALSE(stream.EndpointOpen());
  }
}

// The bytes of one service interval: packets × transactions at high speed,
// packets × bursts at SuperSpeed; the settings line names the endpoint.
TEST_F(StreamHelperBench, BytesPerIntervalOfHighSpeedEndpoints) {
  Plug("uvc11-hs", true);
  // The endpoint asks for high bandwidth exactly when an interval has more
  // than one transaction; its change record shows it in bits 4-5 of byte 0.
  struct Case {
    uint8_t alternate;
    uint32_t bytes;
    uint16_t wMaxPacketSize;
    bool highBandwidth;
    const char* line;
  } cases[] = {
      {1, 128, 0x0080, false, "Stream Settings: Interface 1 AltSetting 1, Endpoint 1, packetSize 128, Interval 1, Mult 1\n"},
      {4, 3072, 0x1400, true, "Stream Settings: Interface 1 AltSetting 4, Endpoint 1, packetSize 1024, Interval 1, Mult 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alternate);
    auto stream = Stream(1, c.alternate);
    ASSERT_EQ(SetupFailure(*stream), "");
    EXPECT_EQ(stream->BytesPerInterval(), c.bytes);
    EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, c.line));
    EXPECT_GE(UvcStreamHelper::TransferBufferSize(), c.bytes);
    ASSERT_NE(stream->Endpoint(), nullptr);
    EXPECT_EQ(stream->Endpoint()->GetBytesPerInterval(), c.bytes);
    const _TEST_EP_CHANGE_INFO record = stream->Endpoint()->ChangeRecord();
    EXPECT_EQ(record.address, 0x81);
    EXPECT_EQ(record.maxPacketSize, c.wMaxPacketSize);
    EXPECT_EQ(record.flags & 0x02, 0);  // no loop-back
    EXPECT_EQ((record.flags & 0x30) != 0, c.highBandwidth);
    EXPECT_EQ(stream->Stop(), 0);
    EXPECT_EQ(stream->Endpoint(), nullptr);
  }
}

// Below SuperSpeed a companion descriptor after the endpoint is no
// companion: the interval carries no bursts.
TEST_F(StreamHelperBench, HighSpeedHasNoCompanion) {
  Plug("cam-hs", false);
  auto stream = Stream(1, 1);
  ASSERT_NE(stream->EndpointDescriptor(), nullptr);
  EXPECT_EQ(stream->SuperSpeedCompanion(), nullptr);
  ASSERT_EQ(SetupFailure(*stream), "");
  EXPECT_EQ(stream->BytesPerInterval(), 1024u);
}

TEST_F(StreamHelperBench, BytesPerIntervalOfASuperSpeedBurst) {
  Plug("cam-ss", false);
  auto stream = Stream(1, 1);
  ASSERT_NE(stream->SuperSpeedCompanion(), nullptr);
  EXPECT_EQ(stream->SuperSpeedPlusCompanion(), nullptr);
  ASSERT_EQ(SetupFailure(*stream), "");
  EXPECT_EQ(stream->BytesPerInterval(), 4096u);
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO,
                         "Stream Settings: Interface 1 AltSetting 1, Endpoint 1, packetSize 1024, Interval 1, Mult 1\n"));
}

// The SuperSpeedPlus companion counts only above SuperSpeed and with bit 7
// of the SuperSpeed companion's bmAttributes.
TEST_F(StreamHelperBench, SuperSpeedPlusCompanion) {
  struct Case {
    const char* profile;
    bool plus;
  } cases[] = {{"cam-ssp", true}, {"cam-ssp-no-plus-bit", false}, {"cam-ss-plus-companion", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    TearDown();
    SetUp();
    Plug(c.profile, false);
    auto stream = Stream(1, 1);
    ASSERT_NE(stream->SuperSpeedCompanion(), nullptr);
    EXPECT_EQ(stream->SuperSpeedPlusCompanion() != nullptr, c.plus);
    if (c.plus) { EXPECT_EQ(stream->SuperSpeedPlusCompanion()[1], 0x31); }
    ASSERT_EQ(SetupFailure(*stream), "");
    EXPECT_EQ(stream->BytesPerInterval(), 4096u);
  }
}

// A refused SET_INTERFACE: at the start nothing streams and the stop sends
// none; at the stop the line names alternate setting 0 and the endpoint is
// still closed.
TEST_F(StreamHelperBench, RefusedSetInterface) {
  {
    SCOPED_TRACE("start");
    Plug("cam-ss-set-interface-stalls", false);
    auto stream = Stream(1, 1);
    ASSERT_EQ(SetupFailure(*stream), "");
    EXPECT_EQ(stream->Start(), static_cast<RETURN_CODE>(0x80004008u));
    EXPECT_TRUE(logger.Has(TEST_STATUS_ABORT,
                           "Stream SET_INTERFACE: Interface 1, Alternate Setting 1 failed. (status = 0x80004008)"));
    EXPECT_FALSE(stream->Streaming());
    EXPECT_EQ(stream->Stop(), 0);
    EXPECT_FALSE(logger.HasText("Stopping Video Stream..."));
    EXPECT_EQ(stream->ReadCount(), 0u);
  }
  TearDown();
  SetUp();
  logger.lines.clear();
  {
    SCOPED_TRACE("stop");
    Plug("cam-ss-stop-stalls", false);
    auto stream = Stream(1, 1);
    EXPECT_EQ(StreamFor(*stream, 10), 0);  // the close came last
    EXPECT_TRUE(logger.Has(TEST_STATUS_ABORT,
                           "Stream SET_INTERFACE: Interface 1, Alternate Setting 0 failed. (status = 0x80004008)"));
    EXPECT_FALSE(stream->EndpointOpen());
    EXPECT_EQ(camera->AlternateSetting(1), 1);
  }
}

// One reader per stream: a second start sends nothing.
TEST_F(StreamHelperBench, SecondStartIsRefused) {
  Plug("cam-ss", false);
  auto stream = Stream(1, 1);
  ASSERT_EQ(SetupFailure(*stream), "");
  ASSERT_EQ(stream->Start(), 0);
  EXPECT_EQ(stream->Start(), static_cast<RETURN_CODE>(0x80000000u));
  const auto starts = std::count_if(logger.lines.begin(), logger.lines.end(),
                                    [](const CapturingLogger::Line& l) { return l.text == "Starting Video Stream..."; });
  EXPECT_EQ(starts, 1);
  kx::platform::SleepMs(10);
  EXPECT_EQ(stream->Stop(), 0);
  EXPECT_GT(stream->ReadCount(), 0u);
}

// A stream reads until it is stopped, then gives the alternate setting back
// and closes its endpoint.
TEST_F(StreamHelperBench, StreamReadsUntilStopped) {
  Plug("uvc11-hs", true);
  CAppState::KXLogVerbosityLevel(static_cast<eKXLogVerbosity>(4));
  auto stream = Stream(1, 4);
  EXPECT_EQ(StreamFor(*stream, 20), 0);
  EXPECT_GT(stream->ReadCount(), 1u);
  EXPECT_FALSE(stream->ReadFailed());
  EXPECT_FALSE(stream->Streaming());
  EXPECT_FALSE(stream->EndpointOpen());
  EXPECT_EQ(camera->AlternateSetting(1), 0);
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Starting Video Stream..."));
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Stopping Video Stream..."));
  const std::string count = "Isoch Thread performed " + std::to_string(stream->ReadCount()) + " successful transfers.";
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, count));
  EXPECT_EQ(AbortLines(), 0u);  // nor a failed close
}

// The read that fails ends the reader: the successful ones are counted,
// with the singular word for one, and the failed one is numbered.
TEST_F(StreamHelperBench, FailedReadEndsTheReader) {
  struct Case {
    const char* profile;
    bool shipped;
    uint32_t reads;
    const char* countLine;
    const char* failedLine;
  } cases[] = {
      {"uvc-stream-read-3-fails", true, 2, "Isoch Thread performed 2 successful transfers.",
       "Final Isoch Thread transfer #3 failed."},
      {"cam-ss-read-2-fails", false, 1, "Isoch Thread performed 1 successful transfer.",
       "Final Isoch Thread transfer #2 failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    TearDown();
    SetUp();
    logger.lines.clear();
    Plug(c.profile, c.shipped);
    CAppState::KXLogVerbosityLevel(static_cast<eKXLogVerbosity>(4));
    auto stream = Stream(1, 1);
    StreamFor(*stream, 20);
    EXPECT_EQ(stream->ReadCount(), c.reads);
    EXPECT_TRUE(stream->ReadFailed());
    EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, c.countLine));
    const bool failedLogged = std::any_of(logger.lines.begin(), logger.lines.end(), [&](const CapturingLogger::Line& l) {
      return l.status == TEST_STATUS_ABORT && l.text.rfind(std::string(c.failedLine) + " (status = 0x", 0) == 0;
    });
    EXPECT_TRUE(failedLogged);
  }
}

// The count is a verbose line: below verbose only the failed read shows.
TEST_F(StreamHelperBench, CountLineIsVerbose) {
  Plug("cam-ss-read-3-fails", false);
  CAppState::KXLogVerbosityLevel(static_cast<eKXLogVerbosity>(3));
  auto stream = Stream(1, 1);
  StreamFor(*stream, 20);
  EXPECT_EQ(stream->ReadCount(), 2u);
  EXPECT_FALSE(logger.HasText("Isoch Thread performed 2 successful transfers."));
  EXPECT_TRUE(std::any_of(logger.lines.begin(), logger.lines.end(), [](const CapturingLogger::Line& l) {
    return l.text.rfind("Final Isoch Thread transfer #3 failed.", 0) == 0;
  }));
}

// Stop without start closes the open endpoint and sends no SET_INTERFACE.
TEST_F(StreamHelperBench, StopWithoutStart) {
  Plug("uvc11-hs", true);
  auto stream = Stream(1, 4);
  ASSERT_EQ(SetupFailure(*stream), "");
  ASSERT_TRUE(stream->EndpointOpen());
  EXPECT_EQ(stream->Stop(), 0);
  EXPECT_FALSE(stream->EndpointOpen());
  EXPECT_FALSE(logger.HasText("Stopping Video Stream..."));
  EXPECT_EQ(stream->ReadCount(), 0u);
  EXPECT_EQ(AbortLines(), 0u);
  // A second stop has nothing left to do.
  EXPECT_EQ(stream->Stop(), 0);
}

// A stack that refuses the endpoint's interval (Evaluate Context) or cannot
// open it (no periodic bandwidth left): the set-up fails wrapped with the
// step's own line, and nothing stays open.
struct StreamStackRefusal {
  const char* knob;
  const char* line;
};
class StreamEndpointRefused : public StreamHelperBench, public ::testing::WithParamInterface<StreamStackRefusal> {};

TEST_P(StreamEndpointRefused, SetupFailsAndNothingStaysOpen) {
  Plug("cam-ss", false, GetParam().knob);
  auto stream = Stream(1, 1);
  EXPECT_EQ(SetupFailure(*stream), std::string(kWrapped) + GetParam().line);
  EXPECT_FALSE(stream->EndpointOpen());
  EXPECT_EQ(stream->Endpoint(), nullptr);
  EXPECT_FALSE(std::any_of(logger.lines.begin(), logger.lines.end(), [](const CapturingLogger::Line& l) {
    return l.text.rfind("Stream Settings:", 0) == 0;
  }));
  EXPECT_EQ(bench->Controller(0).OpenEndpointCount(), 1u);  // the default pipe only
  EXPECT_EQ(stream->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, StreamEndpointRefused,
    ::testing::Values(StreamStackRefusal{"stackIntervalRefused", "Couldn't set interval on endpoint."},
                      StreamStackRefusal{"stackIsochOpenRefused", "Failed to open endpoint - aborting...\n"}),
    [](const auto& info) { return std::string(info.param.knob); });

// A second set-up while the endpoint is open: the stack refuses the second
// open, and the failed set-up closes the endpoint it held. A stream started
// then has nothing to read from, and its stop makes no close, so the refused
// SET_INTERFACE is the last request.
TEST_F(StreamHelperBench, SecondSetupClosesTheOpenEndpoint) {
  Plug("cam-ss-stop-stalls", false);
  auto stream = Stream(1, 1);
  ASSERT_EQ(SetupFailure(*stream), "");
  EXPECT_EQ(bench->Controller(0).OpenEndpointCount(), 2u);
  EXPECT_EQ(SetupFailure(*stream), std::string(kWrapped) + "Failed to open endpoint - aborting...\n");
  EXPECT_FALSE(stream->EndpointOpen());
  EXPECT_EQ(bench->Controller(0).OpenEndpointCount(), 1u);
  ASSERT_EQ(stream->Start(), 0);
  kx::platform::SleepMs(10);
  EXPECT_EQ(stream->Stop(), static_cast<RETURN_CODE>(0x80004008u));
  EXPECT_EQ(stream->ReadCount(), 0u);
  EXPECT_TRUE(stream->ReadFailed());
  EXPECT_TRUE(AbortStartsWith("Final Isoch Thread transfer #1 failed. (status = 0x"));
  EXPECT_FALSE(AbortStartsWith("EndPoint Close failed."));
}

// A stream started again after its stop, without a new set-up, has no
// endpoint: its first read fails with nothing sent.
TEST_F(StreamHelperBench, StartAfterStopWithoutSetup) {
  Plug("cam-ss", false);
  CAppState::KXLogVerbosityLevel(static_cast<eKXLogVerbosity>(4));
  auto stream = Stream(1, 1);
  StreamFor(*stream, 10);
  ASSERT_GT(stream->ReadCount(), 0u);
  logger.lines.clear();
  ASSERT_EQ(stream->Start(), 0);
  kx::platform::SleepMs(10);
  EXPECT_EQ(stream->Stop(), 0);
  EXPECT_EQ(stream->ReadCount(), 0u);
  EXPECT_TRUE(stream->ReadFailed());
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Isoch Thread performed 0 successful transfers."));
  EXPECT_TRUE(logger.Has(TEST_STATUS_ABORT, "Final Isoch Thread transfer #1 failed. (status = 0x80000000)"));
  EXPECT_EQ(camera->AlternateSetting(1), 0);
}

// Every set-up clears the first bytes-per-interval bytes of the shared
// buffer, which the reads before it filled with payloads (a 2-byte header,
// then filler).
TEST_F(StreamHelperBench, SetupClearsTheSharedBuffer) {
  Plug("cam-ss-one-byte-alternate", false);
  auto wide = Stream(1, 1);
  StreamFor(*wide, 10);
  ASSERT_GT(wide->ReadCount(), 0u);
  const uint8_t* bytes = wide->TransferBytes();
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(bytes[0], 0x02);
  ASSERT_EQ(bytes[2], 0x10);
  struct Case {
    uint8_t alternate;
    uint32_t bytesPerInterval;
  } cases[] = {{2, 1}, {1, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alternate);
    auto stream = Stream(1, c.alternate);
    ASSERT_EQ(SetupFailure(*stream), "");
    ASSERT_EQ(stream->BytesPerInterval(), c.bytesPerInterval);
    EXPECT_EQ(stream->TransferBytes(), bytes);  // large enough already: the same array
    EXPECT_TRUE(std::all_of(bytes, bytes + c.bytesPerInterval, [](uint8_t b) { return b == 0; }));
    if (c.bytesPerInterval == 1) {
      EXPECT_EQ(bytes[2], 0x10);  // past the cleared bytes
    }
    EXPECT_EQ(stream->Stop(), 0);
  }
}

// Without any logger (neither the helper's nor the application's) a stream
// still sets up, reads, fails and stops.
TEST_F(StreamHelperBench, StreamsWithoutALogger) {
  Plug("cam-ss-read-2-fails", false);
  KXLogger* application = CAppState::Log();
  CAppState::Log(nullptr);
  helper->SetLog(nullptr);
  auto stream = Stream(1, 1);
  StreamFor(*stream, 20);
  CAppState::Log(application);
  EXPECT_EQ(stream->ReadCount(), 1u);
  EXPECT_TRUE(stream->ReadFailed());
  EXPECT_TRUE(logger.lines.empty());
}

// The bytes of one service interval from wMaxPacketSize (bits 0-10 the
// packet, bits 11-12 the extra transactions, bits 13-15 reserved) and the
// SuperSpeed companion's bMaxBurst.
TEST(UvcStreamHelperBytes, BytesPerIntervalOf) {
  struct Case {
    const char* name;
    uint16_t wMaxPacketSize;
    std::optional<uint8_t> maxBurst;
    uint32_t bytes;
  } cases[] = {
      {"full-speed largest packet", 0x03FF, std::nullopt, 1023},
      {"high-speed 1024, one transaction", 0x0400, std::nullopt, 1024},
      {"high-speed 1024, two transactions", 0x0C00, std::nullopt, 2048},
      {"high-speed 1024, three transactions", 0x1400, std::nullopt, 3072},
      {"an odd packet, three transactions", 0x13FF, std::nullopt, 3069},
      {"reserved bits ignored", 0xE3FF, std::nullopt, 1023},
      {"SuperSpeed, no burst", 0x0400, 0, 1024},
      {"SuperSpeed, four packets a burst", 0x0400, 3, 4096},
      {"SuperSpeed, sixteen packets a burst", 0x0400, 15, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t burst = c.maxBurst.value_or(0);
    EXPECT_EQ(UvcStreamHelper::BytesPerIntervalOf(c.wMaxPacketSize, c.maxBurst ? &burst : nullptr), c.bytes);
  }
}

// The descriptor after another counts only when its whole bLength lies in
// the block, and a bLength below 2 is none.
TEST(UvcStreamHelperDescriptors, NextDescriptorStaysInTheBlock) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool found;
  } cases[] = {
      {"an endpoint after the interface", {0x03, 0x04, 0x01, 0x07, 0x05, 0x81, 0x05, 0x00, 0x04, 0x01}, true},
      {"a two-byte descriptor", {0x03, 0x04, 0x01, 0x02, 0x24}, true},
      {"a one-byte descriptor", {0x03, 0x04, 0x01, 0x01}, false},
      {"a zero-length descriptor", {0x03, 0x04, 0x01, 0x00, 0x05}, false},
      {"the next one cut off by the block's end", {0x03, 0x04, 0x01, 0x07, 0x05, 0x81, 0x05, 0x00, 0x04}, false},
      {"nothing after the interface", {0x03, 0x04, 0x01}, false},
      {"an interface of bLength 0", {0x00, 0x04, 0x01, 0x07, 0x05, 0x81, 0x05, 0x00, 0x04, 0x01}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uvc::BlockView view(c.bytes.data(), c.bytes.size());
    const uvc::Position next = UvcStreamHelper::NextDescriptor(view, c.bytes.data());
    EXPECT_EQ(next != nullptr, c.found);
    if (c.found) {
      EXPECT_EQ(next, c.bytes.data() + c.bytes[0]);
    }
  }
}

}  // namespace
}  // namespace streamhelper
}  // namespace probetest
