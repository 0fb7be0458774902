// Control requests through the xHCI interface against the simulated bench:
// synchronous and asynchronous requests, the debug request's own wLength,
// time-outs, the flags DoRequest adds, and single-step stages.
#include "bench_fixture.h"

#include <rigsim/descriptor_device.h>

#include "../../rigsim/test_devices.h"

namespace rstest {
namespace {

using namespace rigservices;

// Sends control requests through the interface to endpoint zero of devices on the simulated bench
// and checks the returned code together with the bytes that arrived. SetUp enumerates one device
// as good; tests that need a fault or a longer descriptor attach another at kEchoPort first. One
// code carries either a byte count or a status such as 0x80000000 for pending, hence the casts to
// uint32_t. With an event, the outcome is read from the event after WaitOnEvent. The trace tests
// reuse this set-up and add an output buffer.
class RequestTest : public BenchFixture {
 protected:
  void SetUp() override {
    BenchFixture::SetUp();
    good = Enumerate(kGoodPort);
  }
  Enumerated good;
};

TEST_F(RequestTest, SynchronousGetDescriptorReturnsTheByteCount) {
  uint8_t buffer[18] = {};
  // The high byte of wValue is the descriptor type and the low byte its index: 0x0100 is the
  // device descriptor, 0x0200 below the first configuration.
  tagTS_CONTROL_REQUEST request = GetDescriptor(0x0100, buffer, sizeof buffer);
  EXPECT_EQ(iface->DoRequest(request, good.ep0, nullptr, 5000), 18);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 18), rigsim::testing::kSsDevice);
  // Larger than the 0x2C (44) bytes of the set, so the result must be the count received and not
  // the length asked for.
  uint8_t config[64] = {};
  request = GetDescriptor(0x0200, config, sizeof config);
  EXPECT_EQ(iface->DoRequest(request, good.ep0, nullptr, 5000), 0x2C) << "the whole configuration set";
}

TEST_F(RequestTest, AsynchronousGetDescriptorCompletesInTheEvent) {
  uint8_t buffer[18] = {};
  CTSEvent event(iface.get());
  tagTS_CONTROL_REQUEST request = GetDescriptor(0x0100, buffer, sizeof buffer);
  const RETURN_CODE issued = iface->DoRequest(request, good.ep0, &event, 5000);
  EXPECT_TRUE(issued == 0 || static_cast<uint32_t>(issued) == 0x80000000u) << "done at once, or pending";
  ASSERT_EQ(event.WaitOnEvent(kPatience), 0);
  EXPECT_EQ(event.GetStatus(true), 18);
  EXPECT_EQ(event.GetLengthTransfered(), 18u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 18), rigsim::testing::kSsDevice);
  // The same event serves the next request.
  uint8_t bos[64] = {};
  request = GetDescriptor(0x0F00, bos, sizeof bos);
  // The return value is not looked at: done at once and pending are both fine, and the event gives
  // the 0x16 (22) bytes.
  iface->DoRequest(request, good.ep0, &event, 5000);
  ASSERT_EQ(event.WaitOnEvent(kPatience), 0);
  EXPECT_EQ(event.GetStatus(true), 0x16);
}

TEST_F(RequestTest, PendingAsynchronousRequestAnswersGeneralFailureAndEndsInItsTimeOut) {
  // The faulty device never answers an interface GET_STATUS.
  ASSERT_EQ(bench->Attach(0, kEchoPort, "ss-faulty"), std::nullopt);
  const Enumerated faulty = Enumerate(kEchoPort);
  uint8_t status[2] = {};
  // The empty braces leave bRequest at 0, which is GET_STATUS; direction 1 is IN and recipient 1
  // the interface.
  tagTS_CONTROL_REQUEST request{};
  request.direction = 1;
  request.recipient = 1;
  request.pInBuffer = status;
  request.inLength = 2;
  CTSEvent event(iface.get());
  // Taken before the request goes out, so the difference covers the whole time-out: 200 ms asked,
  // at least 1000 ms spent.
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(static_cast<uint32_t>(iface->DoRequest(request, faulty.ep0, &event, 200)), 0x80000000u)
      << "pending: the outcome comes in the event";
  ASSERT_EQ(event.WaitOnEvent(kPatience), 0);
  EXPECT_GE(kx::platform::MonotonicMs() - start, 1000u) << "a time-out below 1000 ms is raised to 1000 ms";
  EXPECT_EQ(static_cast<uint32_t>(event.GetStatus(true)), 0x80004000u) << "Transfer timeout";
}

TEST_F(RequestTest, AnEventDestroyedWhileItsRequestIsPendingCancelsItFirst) {
  ASSERT_EQ(bench->Attach(0, kEchoPort, "ss-faulty"), std::nullopt);
  const Enumerated faulty = Enumerate(kEchoPort);
  uint8_t status[2] = {};
  tagTS_CONTROL_REQUEST request{};
  request.direction = 1;
  request.recipient = 1;
  request.pInBuffer = status;
  request.inLength = 2;
  {
    // The event lives in the inner block while status and request live outside it, so the
    // transfer's buffer still exists when the event's destructor cancels.
    CTSEvent event(iface.get());
    // This time-out does not run out during the test, so the request's end must come from the
    // event's destructor.
    EXPECT_EQ(static_cast<uint32_t>(iface->DoRequest(request, faulty.ep0, &event, 0xFFFFFFFF)), 0x80000000u);
    // Shows that the request really was pending; without this the count of 0 below would prove
    // nothing.
    EXPECT_EQ(bench->Controller(0).PendingCount(), 1u);
  }
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u) << "the request ended before its record and event went";
}

TEST_F(RequestTest, DebugRequestAnnouncesItsOwnWLengthWithTheBuffersLength) {
  // The echo device's configuration set is 122 bytes: announcing 255 with a
  // 64-byte buffer makes the device send more than the buffer takes.
  ASSERT_EQ(bench->Attach(0, kEchoPort, "echo"), std::nullopt);
  const Enumerated echo = Enumerate(kEchoPort);
  uint8_t buffer[64] = {};
  tagTS_CONTROL_REQUEST request = GetDescriptor(0x0200, buffer, sizeof buffer);
  EXPECT_EQ(static_cast<uint32_t>(iface->DoRequestDebug(request, echo.ep0, nullptr, 5000, 255)), 0x80004005u)
      << "babble: the device answered the 255 bytes announced, the data stage had room for 64";
  // The first byte is the configuration descriptor's bLength: data that fitted was stored although
  // the request failed.
  EXPECT_EQ(buffer[0], 0x09);
  EXPECT_EQ(iface->DoRequest(request, echo.ep0, nullptr, 5000), 64) << "the plain request announces 64";
  EXPECT_EQ(iface->DoRequestDebug(request, echo.ep0, nullptr, 5000, 9), 9) << "announcing less reads less";
}

TEST_F(RequestTest, AShortOutDataStageWarnsOnlyWithoutTheDirectionFlagThatDoRequestAdds) {
  rigsim::FaultRule shortOut;
  shortOut.bRequest = 7;  // SET_DESCRIPTOR
  shortOut.action = rigsim::FaultRule::Action::Error;
  shortOut.statusByte = 0x02;
  ASSERT_TRUE(bench->AddDevice(std::make_shared<rigsim::DescriptorDevice>(
      "short-out", rigsim::UsbSpeed::Super, rigsim::testing::SsDescriptors(), std::vector<rigsim::FaultRule>{shortOut})));
  ASSERT_EQ(bench->Attach(0, kEchoPort, "short-out"), std::nullopt);
  const Enumerated device = Enumerate(kEchoPort);
  uint8_t data[8] = {};
  tagTS_CONTROL_REQUEST request{};
  request.bRequest = 7;
  request.wValue = 0x0300;
  request.pOutBuffer = data;
  request.outLength = sizeof data;
  EXPECT_EQ(iface->DoRequest(request, device.ep0, nullptr, 1000), 0) << "DoRequest: the count, never the warning";
  // Announces 8, the same as outLength, so wLength does not differ from the request above.
  // 0x4000400E is positive as a signed code: a check for negative results alone would not notice
  // the warning.
  EXPECT_EQ(static_cast<uint32_t>(iface->DoRequestDebug(request, device.ep0, nullptr, 1000, 8)), 0x4000400Eu)
      << "the debug request keeps the caller's flags";
}

TEST_F(RequestTest, SingleStepStagesRunTheTransferAndReportBothMicroframeIndexes) {
  // A little-endian setup packet: IN, GET_DESCRIPTOR, wValue 0x0100, wIndex 0 and wLength 0x0012,
  // the 18 bytes of the data stage below.
  const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  uint8_t buffer[18] = {};
  tagTS_CONTROL_TRANSFER_SINGLE_STEP step{};
  step.direction = 1;
  struct Stage {
    tagSINGLE_STEP stage;
    void* data;
    uint32_t length;
    RETURN_CODE expected;
  };
  // The order matters: setup, data and status together make one control transfer. The data stage
  // alone moves counted bytes, hence its 18.
  for (const Stage& s : {Stage{SINGLE_STEP_SETUP, const_cast<uint8_t*>(setup), 8, 0},
                         Stage{SINGLE_STEP_DATA, buffer, sizeof buffer, 18}, Stage{SINGLE_STEP_STATUS, nullptr, 0, 0}}) {
    step.stage = s.stage;
    step.pData = s.data;
    step.length = s.length;
    // Starts outside the 14-bit range, so an index the call did not write fails the checks against
    // 0x4000.
    uint32_t start = 0xFFFFFFFF, end = 0xFFFFFFFF;
    EXPECT_EQ(iface->DoControlTransferSingleStep(good.ep0, &step, &start, &end), s.expected) << "stage " << s.stage;
    EXPECT_LT(start, 0x4000u) << "MFINDEX at the start of stage " << s.stage;
    EXPECT_LT(end, 0x4000u) << "MFINDEX at the end of stage " << s.stage;
  }
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 18), rigsim::testing::kSsDevice);
  EXPECT_EQ(static_cast<uint32_t>(iface->DoControlTransferSingleStep(&step)), 0x80000000u) << "the short form";
  step.stage = SINGLE_STEP_SETUP;
  step.pData = nullptr;
  EXPECT_EQ(static_cast<uint32_t>(iface->DoControlTransferSingleStep(good.ep0, &step, nullptr, nullptr)), 0x80000000u)
      << "a setup stage needs its packet";
}

}  // namespace
}  // namespace rstest

// The request's trace on the GUI output buffer, at verbose level 8 in the
// rig's colour, when the process has a buffer and lets level 8 through.
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <platform/utf.h>

namespace rstest {
namespace {

class RequestTraceTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    CHARFORMAT2A def{};
    def.cbSize = 84;
    CFormatInfo::InitializeDefaultFormat(def);
    COutputBuffer::ResetVerboseGateForTesting();
    ::setenv("KX_VERBOSITY_LEVEL", "8", 1);
    // Built while the variable says 8; it is unset right after, so later tests do not inherit the
    // level.
    buffer = std::make_unique<COutputBuffer>();
    ::unsetenv("KX_VERBOSITY_LEVEL");
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(buffer.get());
  }
  void TearDown() override {
    // Detached before the buffer is destroyed, or the UI would be left with a dangling pointer.
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr);
    COutputBuffer::ResetVerboseGateForTesting();
    buffer.reset();
    RequestTest::TearDown();
  }

  // Joins the items into one UTF-8 string, so a search can match text split over several items.
  // Items without text are skipped, and no items give an empty string.
  std::string Text() {
    std::string text;
    if (auto items = buffer->GetText())
      for (const COutputItem& item : *items)
        if (item.m_pText) text += kx::platform::Utf16ToUtf8(*item.m_pText);
    return text;
  }

  std::unique_ptr<COutputBuffer> buffer;
};

TEST_F(RequestTraceTest, DoRequestWritesItsLinesAndTheDecodedStatus) {
  Text();  // what the set-up wrote
  uint8_t data[18] = {};
  tagTS_CONTROL_REQUEST request = GetDescriptor(0x0100, data, sizeof data);
  request.deviceAddress = good.address;
  // 200 ms is asked for and the trace says 1000 ms: the line shows the raised time-out. Its status
  // 0x12 is the 18 bytes returned.
  ASSERT_EQ(iface->DoRequest(request, good.ep0, nullptr, 200), 18);
  // Reading takes the text out of the buffer, as the first call relies on, so the result is kept
  // for all the checks.
  const std::string text = Text();
  EXPECT_NE(text.find("CXHCITSInterface::DoRequest: Calling SendRequest to device - addr=0x01:\n"
                      "    Request=0x06, RequestType = 0x80, Direction=IN, wValue=0x0100, wIndex=0x0000, length=18, "
                      "timeout=1000ms.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    CTSInterface::DecodeAsyncReadWriteStatus: USB Request completes: status = 0x00000012."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("CXHCITSInterface::DoRequest: SendRequest completed.  Status=0x00000012.\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("CXHCITSInterface::SendRequest"), std::string::npos) << "DoRequest sends without its own log";
}

}  // namespace
}  // namespace rstest
