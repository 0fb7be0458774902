// The request seam over the rig against the simulated cameras: the GET_INFO
// checks, the status interrupt endpoint, every SET_CUR template on the
// template camera (a synchronous and an asynchronous control per value
// type), the range test, the status transfer set, and each knob of the
// faulty copies. After every call no read is left posted on the test stack.
#include <probeservices/device_state.h>
#include <probeservices/suite_kinds.h>
#include <probeservices/suite_start.h>
#include <probeservices/xhci_helper.h>
#include <rigsim/uvc_model.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <videotests/rig_requests.h>
#include <videotests/set_cur.h>
#include <videotests/status_endpoint.h>
#include <videotests/status_set.h>
#include <videotests/control_check_helpers.h>
#include <videotests/focus_tests.h>
#include <videotests/uvc_helpers.h>
#include <videotests/walks.h>

#include <kxtest/shipped_bench.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../../rig/probeservices/probe_fixture.h"

namespace probetest {
namespace {

constexpr uint8_t kUnit = 4;  // the template camera's extension unit
// Sixteen bytes hold the longest status packet the tests compare or discard: five header bytes and
// then the control's value, so the eight-byte pan and tilt pair needs 13.
constexpr uint16_t kStatusLength = 16;

// Fixture that brings a simulated camera up to the configured state and keeps what the request
// helpers need. The test context logs into the capturing logger while a test runs, so tests can
// check exact lines. Posted() reads the simulated controller's own pending count, which lets a
// test tell a call that returned from a call that also cleaned up its reads.
class VideoRequestBench : public ProbeFixture {
 protected:
  // The video bench, its controller with the stack knob `stackKnob` when one is named.
  void Start(const char* profile, const char* stackKnob = nullptr, RETURN_CODE endpointResult = 0) {
    const std::filesystem::path file = kxtest::SourceDir() / "data/benches/uvc.json";
    // Without a knob the bench file is loaded as it is. With one, the file's text is edited in
    // memory first, so a single JSON file serves the tests of both kinds.
    if (stackKnob == nullptr) {
      bench = kxtest::LoadBench(file);
    } else {
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The knob is spliced in as text right after this member, so uvc.json must contain it with
      // this spacing, value and trailing comma. For "readsWaitForCancel" the result reads:
      // "portResetMs": 10, "xhci": { "faults": ["readsWaitForCancel"] }, and the comma at the end
      // of the insertion keeps the member that follows valid.
      const std::string anchor = "\"portResetMs\": 10,";
      const size_t at = text.find(anchor);
      ASSERT_NE(at, std::string::npos);
      text.insert(at + anchor.size(), std::string(" \"xhci\": { \"faults\": [\"") + stackKnob + "\"] },");
      // The edited text no longer carries its own location, so the folder of the original file is
      // passed along with it.
      bench = std::make_unique<rigsim::Bench>(rigsim::ParseBenchText(text, "video bench", file.parent_path().string()));
    }
    // The bench has to be registered and the camera attached before the suite starts, because the
    // suite's start is expected to find a device. The two results read in opposite ways: Register
    // must give true, while what Attach returns must test false. The fatal assertions return from
    // the function they stand in, which is why Start has to stay void.
    ASSERT_TRUE(bench->Register());
    ASSERT_FALSE(bench->Attach(0, 1, profile));
    ASSERT_EQ(KXCommon_InitializeTestSuite(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_UVC, 0,
                                           false, 0x7A5C, 0x0E11, 0),
              1u);
    ASSERT_NE(context->pDevice, nullptr);
    // The suite's own logger is put aside, not dropped: TearDown hands it back before the suite is
    // closed. The swap comes after the suite's start, so lines written during that start do not
    // reach the capturing logger, and before the helper is made.
    suiteLogger_ = context->pLogger;
    context->pLogger = &logger;
    helper = std::make_unique<CXhciHelper>(context);
    ASSERT_GE(KXDevice_InitializeDeviceState(helper.get(), KX_DEVICE_STATE_CONFIGURED, 1), 0);
    _USB_CONFIGURATION_DESCRIPTOR* read = nullptr;
    ASSERT_GE(helper->GetFullConfigDescriptor(0, &read), 0);
    // The descriptor comes back in memory the helper allocated. It is copied into block over its
    // full wTotalLength and then released, so from here on the tests depend on the copy alone.
    const auto* first = reinterpret_cast<const uint8_t*>(read);
    block.assign(first, first + read->wTotalLength);
    KXHelper::ReleaseMemory(read);
    const uvc::BlockView view(block.data(), block.size());
    uint16_t remaining = static_cast<uint16_t>(block.size());
    // vc points into block, so block must not be resized or reassigned while vc is in use. The
    // search takes its own running count in remaining, which is not used again. vcRemaining is
    // worked out afresh as the distance from vc to the end of the block: with a 200-byte block and
    // vc at offset 18 it would be 182.
    vc = uvc::FindVideoControlInterfaceDescriptor(view, block.data(), &remaining);
    ASSERT_NE(vc, nullptr);
    vcRemaining = static_cast<uint16_t>(block.data() + block.size() - vc);
    // A test that expects the stack to refuse the endpoint passes the expected code as
    // endpointResult. The next check ties the pointer to it: the endpoint is non-null exactly when
    // the expected result is 0.
    ASSERT_EQ(UvcHelper_NewInterruptEndpoint(context, &logger, context->pDevice, vc, vcRemaining, 1, &endpoint),
              endpointResult);
    ASSERT_EQ(endpoint != nullptr, endpointResult == 0);
    // The services are put together from the endpoint as it stands now, which is null after an
    // expected refusal. A test that replaces the endpoint later should not count on these services
    // to follow it.
    services = uvc::RigRequestServices(*helper, endpoint);
  }
  // Undoes Start in reverse order. The endpoint goes first, while the helper and the context still
  // exist, then the helper, and the suite gets its own logger back before it is closed. The
  // context is checked for null because Start may have ended before the suite was made; a null
  // endpoint is accepted by the close call.
  void TearDown() override {
    UvcHelper_CloseAndDeleteEndpoint(endpoint);
    helper.reset();
    if (context != nullptr) context->pLogger = suiteLogger_;
    KXCommon_CloseTestSuite(&context);
    ProbeFixture::TearDown();
  }
  // Counts the transfers still pending on controller 0, the one Start attaches the camera to. One
  // started read gives 1 and a set of three gives 3; a test expects 0 once the call under test has
  // finished.
  size_t Posted() { return bench->Controller(0).PendingCount(); }
  const CapturingLogger::Line* Last() const { return logger.lines.empty() ? nullptr : &logger.lines.back(); }
  bool Logged(TEST_STATUS status, const std::string& text) const { return logger.Has(status, text); }
  bool HasText(const std::string& text) const { return logger.HasText(text); }

  // Builds the SET_CUR record for the templates. Only the read-back buffer and the two lengths are
  // filled in: the value to write is passed to the template separately. Tests that send a record
  // directly through services.send start from ClassRequest and set pOutBuffer themselves.
  tagTS_CONTROL_REQUEST Control(uint8_t selector, void* readBack, uint16_t length, uint8_t entity = kUnit) {
    tagTS_CONTROL_REQUEST r = uvc::ClassRequest(uvc::kSetCur, selector, entity, 0);
    r.pInBuffer = readBack;
    r.inLength = length;
    r.outLength = length;
    return r;
  }
  template <typename T>
  RETURN_CODE Async(uint8_t selector, const T& value, bool expected = true, uint8_t* code = nullptr,
                    int32_t interrupts = 1, uint8_t entity = kUnit) {
    // Eight bytes are enough for the largest value used here, the two 32-bit angles of
    // PanTiltAbsolute. The length comes from ValueTraits and not from sizeof, since a structure
    // can be padded: the dword and word pair takes six bytes in the request, while a plain C++
    // struct of the two would normally take eight.
    uint8_t back[8] = {};
    tagTS_CONTROL_REQUEST r = Control(selector, back, uvc::ValueTraits<T>::kSize, entity);
    // The packet buffer lives only as long as this call, so the read that fills it must have ended
    // when SetCurAsync returns. This is one reason the tests check Posted() afterwards.
    std::vector<uint8_t> status(kStatusLength);
    return uvc::SetCurAsync<T>(services, &r, &value, {status.data(), kStatusLength, code, expected, interrupts});
  }
  template <typename T>
  RETURN_CODE ReadBack(uint8_t selector, T value, uint8_t entity = kUnit) {
    uint8_t back[8] = {};
    uint8_t code = 0;
    // Plain sizeof is enough here because this helper is called with integer types only. The
    // second record reads the Request Error Code into the local byte; a test sees that code
    // through the logged line, not through a return value.
    tagTS_CONTROL_REQUEST r = Control(selector, back, static_cast<uint16_t>(sizeof(T)), entity);
    tagTS_CONTROL_REQUEST e = uvc::RequestErrorCodeRequest(0, &code);
    return uvc::SetCurReadBack<T>(services, r, e, value);
  }

  tagKX_IOPTRS* context = nullptr;
  CapturingLogger logger;
  std::unique_ptr<CXhciHelper> helper;
  std::vector<uint8_t> block;
  // Points into block and is not owned; Start sets it after the copy is complete.
  const uint8_t* vc = nullptr;
  uint16_t vcRemaining = 0;
  CTestDeviceEndPoint* endpoint = nullptr;
  uvc::RequestServices services;

 private:
  // The logger the suite created, kept only to be put back in TearDown.
  KXLogger* suiteLogger_ = nullptr;
};

// ---------------------------------------------------------------- GET_INFO and the endpoint

TEST_F(VideoRequestBench, GetInfoChecksOnTheTemplateCamera) {
  // In these tests the template camera's selectors go in pairs: an odd one is synchronous and the
  // even one after it is its asynchronous counterpart. That is why selector 2 reports itself
  // asynchronous below and selector 1 does not.
  Start("uvc-templates");
  const uvc::BlockView view(block.data(), block.size());
  EXPECT_EQ(uvc::CheckInfoMatchesSupport(services, {kUnit, 0, 2, false, 0}, 0x43, false), 0);
  EXPECT_EQ(uvc::CheckInfoAsyncVsInterruptEndpoint(services, {kUnit, 0, 2, false, 0}, view), 0);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO,
                     "GET_INFO reported Asynchronous or AutoUpdate Control and there is a Status Interrupt Endpoint."));
  EXPECT_TRUE(uvc::GetInfoAsynchronous(services, {kUnit, 0, 2, false, 0}));
  EXPECT_FALSE(uvc::GetInfoAsynchronous(services, {kUnit, 0, 1, false, 0}));
  // An undefined selector: GET_INFO stalls with code 6.
  logger.lines.clear();
  // The lines were cleared just before, so the count can be exact: one line for the failed
  // GET_INFO and one for the error code read after it.
  EXPECT_FALSE(uvc::GetInfoSetSupported(services, {kUnit, 0, 25, false, 0}));
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0].text, "Video Control GET_INFO is not supported.");
  EXPECT_EQ(logger.lines[1].text, " * Request Error Code Control returned : 0x06. (invalid control)");
  // An unknown entity: code 5.
  uint8_t info = 0;
  // This form returns the STALL without fetching its reason, so the code is still there for the
  // separate read that follows.
  EXPECT_EQ(uvc::GetInfo(services, 0, 9, 1, info), uvc::kStalled);
  uint8_t code = 0;
  EXPECT_GE(uvc::GetRequestErrorCode(services, 0, code), 0);
  EXPECT_EQ(code, 5);
}

TEST_F(VideoRequestBench, SecondEndpointOnTheSamePointerIsRefusedAndDropped) {
  Start("uvc-templates");
  // Start has already filled the pointer, so this call aborts, and it also leaves the pointer
  // null. The next call, with direction 0, relies on that: with a filled pointer it would end in
  // this same abort and never get as far as looking for an OUT endpoint.
  EXPECT_EQ(UvcHelper_NewInterruptEndpoint(context, &logger, context->pDevice, vc, vcRemaining, 1, &endpoint),
            uvc::kAborted);
  EXPECT_EQ(endpoint, nullptr);
  EXPECT_TRUE(Logged(TEST_STATUS_ABORT, "Interrupt endpoint already allocated\n"));
  // No interrupt OUT endpoint: nothing logged, nothing made.
  logger.lines.clear();
  EXPECT_EQ(UvcHelper_NewInterruptEndpoint(context, &logger, context->pDevice, vc, vcRemaining, 0, &endpoint),
            uvc::kFailed);
  EXPECT_EQ(endpoint, nullptr);
  EXPECT_TRUE(logger.lines.empty());
  // Without a context, or a device to make it for, no endpoint.
  CTestDeviceEndPoint* none = nullptr;
  EXPECT_EQ(UvcHelper_NewInterruptEndpoint(nullptr, &logger, context->pDevice, vc, vcRemaining, 1, &none), uvc::kAborted);
  EXPECT_EQ(UvcHelper_NewInterruptEndpoint(context, &logger, nullptr, vc, vcRemaining, 1, &none), uvc::kAborted);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(Logged(TEST_STATUS_ABORT, "Unable to create new Interrupt endpoint\n"));
  // No area to search, or no pointer to hold the endpoint: a caller's fault, not a missing descriptor.
  EXPECT_EQ(UvcHelper_NewInterruptEndpoint(context, &logger, context->pDevice, nullptr, vcRemaining, 1, &none),
            uvc::kAborted);
  EXPECT_EQ(UvcHelper_NewInterruptEndpoint(context, &logger, context->pDevice, vc, vcRemaining, 1, nullptr),
            uvc::kAborted);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(UvcHelper_StartAsyncTransfer(nullptr, &logger, nullptr, 0, nullptr, 5000, 255, 128), uvc::kAborted);
  EXPECT_TRUE(Logged(TEST_STATUS_ABORT, "Invalid Interrupt Endpoint (NULL).  Asynchronous Transfer failed."));
}

TEST_F(VideoRequestBench, UnansweredReadEndsBeforeTheWaitAndIsNotLeftPosted) {
  Start("uvc-templates");
  std::vector<uint8_t> buffer(kStatusLength);
  {
    // The event sits in its own block so that it is destroyed only after the wait has ended the
    // read, which was given the event's address.
    CTSEvent event(helper->GetTestServices()->GetTSInterface(), static_cast<tagEVENT_TYPE>(2));
    ASSERT_GE(UvcHelper_StartAsyncTransfer(endpoint, &logger, buffer.data(), kStatusLength, &event, 5000, 255, 128), 0);
    EXPECT_EQ(Posted(), 1u);
    // On the bench without a knob, an unanswered read completes with an error of its own. The
    // result is therefore negative but not the wait's time-out, which is what the
    // readsWaitForCancel bench gives for the same steps.
    const RETURN_CODE status = UvcHelper_WaitForAsyncTransfer(helper.get(), &event);
    EXPECT_LT(status, 0);
    EXPECT_NE(status, uvc::kWaitTimedOut);
  }
  EXPECT_EQ(Posted(), 0u);
  // The length goes in as the buffer's capacity and comes back as the number of bytes received, so
  // a failed transfer has to turn 16 into 0.
  uint32_t length = kStatusLength;
  EXPECT_LT(UvcHelper_SyncTransfer(endpoint, buffer.data(), &length), 0);
  EXPECT_EQ(length, 0u);
}

// ---------------------------------------------------------------- every template, every value type

TEST_F(VideoRequestBench, SynchronousReadBackOfEachValueType) {
  Start("uvc-templates");
  EXPECT_EQ(ReadBack<uint8_t>(1, 7), 0);
  EXPECT_EQ(ReadBack<int16_t>(3, -4), 0);
  EXPECT_EQ(ReadBack<uint16_t>(5, 300), 0);
  EXPECT_EQ(ReadBack<int32_t>(7, -50), 0);
  EXPECT_EQ(ReadBack<uint32_t>(9, 5001), 0);
  // A value that is written and read back unchanged logs nothing at all, not even an informational
  // line.
  EXPECT_EQ(logger.lines.size(), 0u);
  // Refused: out of range (4) and off the grid (8).
  EXPECT_EQ(ReadBack<uint8_t>(1, 11), uvc::kFailed);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, " * Request Error Code Control returned : 0x04. (out of range)"));
  EXPECT_EQ(ReadBack<int16_t>(3, 3), uvc::kFailed);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, " * Request Error Code Control returned : 0x08. (invalid value within range)"));
  EXPECT_EQ(Posted(), 0u);
}

TEST_F(VideoRequestBench, AsynchronousSetCurOfEachValueType) {
  Start("uvc-templates");
  EXPECT_EQ(Async<uint8_t>(2, 7), 0);
  EXPECT_EQ(Async<int16_t>(4, -6), 0);
  EXPECT_EQ(Async<uint16_t>(6, 500), 0);
  EXPECT_EQ(Async<int32_t>(8, -30), 0);
  EXPECT_EQ(Async<uint32_t>(10, 300), 0);
  EXPECT_EQ(Async(12, uvc::ZoomRelative{-1, 1, 4}), 0);
  EXPECT_EQ(Async(14, uvc::PanTiltRelative{1, 2, -1, 3}), 0);
  EXPECT_EQ(Async(16, uvc::AbsoluteTrackNumber{12, 2}), 0);
  EXPECT_EQ(Async(18, uvc::PanTiltAbsolute{-7200, 3600}), 0);
  EXPECT_EQ(Async(20, uvc::DwordWordValue{70000, 9}), 0);
  EXPECT_EQ(Async(22, uvc::WhiteBalanceComponent{10, 20}), 0);
  EXPECT_EQ(Async(24, uvc::FocusRelative{1, 5}), 0);
  // The verdicts of requests that went as expected are verbose lines; nothing else is logged.
  for (const auto& l : logger.lines) EXPECT_EQ(l.status, TEST_STATUS_INFO) << l.text;
  // The buffer form: the six bytes as they are.
  const std::vector<uint8_t> six = {0x10, 0x27, 0, 0, 3, 1};
  uint8_t back[8] = {};
  tagTS_CONTROL_REQUEST r = Control(20, back, 6);
  std::vector<uint8_t> status(kStatusLength);
  EXPECT_EQ(uvc::SetCurAsyncBuffer(services, &r, six, {status.data(), kStatusLength, nullptr, true, 1}), 0);
  // The packet is five header bytes followed by the new value, 5 + 6 = 11 in total. In the header,
  // 0x01 marks a video control packet, then come the unit, a 0 for a control change, the selector
  // 20 and a 0 for a value change. The extra parentheses around the expected vector keep its
  // commas from splitting the macro's arguments.
  EXPECT_EQ(std::vector<uint8_t>(status.begin(), status.begin() + 11),
            (std::vector<uint8_t>{0x01, kUnit, 0x00, 20, 0x00, 0x10, 0x27, 0, 0, 3, 1}));
  EXPECT_EQ(Posted(), 0u);
}

// ---------------------------------------------------------------- refusals and knobs

struct KnobRow {
  const char* profile;
  uint8_t selector;
  uint8_t value;
  bool asynchronous;
  // Read by the asynchronous rows only; the read-back form has no such argument.
  bool successExpected;
  RETURN_CODE result;
  int code;  // the code output of the asynchronous template, -1 untouched
  // With a null line the row expects no particular text, and the test checks instead that nothing
  // above the informational level was logged.
  const char* line;
  TEST_STATUS status;
};
class VideoTemplateKnobs : public VideoRequestBench, public ::testing::WithParamInterface<KnobRow> {};
TEST_P(VideoTemplateKnobs, ResultAndLine) {
  const KnobRow& c = GetParam();
  Start(c.profile);
  // The value 0xEE marks the byte as untouched. A row with code -1 expects to find it still there,
  // so a call that writes a code where none was read is noticed even if that code is 0.
  uint8_t code = 0xEE;
  const RETURN_CODE result = c.asynchronous ? Async<uint8_t>(c.selector, c.value, c.successExpected, &code)
                                            : ReadBack<uint8_t>(c.selector, c.value);
  EXPECT_EQ(result, c.result);
  if (c.asynchronous) {
    EXPECT_EQ(code, c.code < 0 ? 0xEE : c.code);
  }
  if (c.line != nullptr) {
    EXPECT_TRUE(Logged(c.status, c.line)) << c.line;
  } else {
    for (const auto& l : logger.lines) EXPECT_EQ(l.status, TEST_STATUS_INFO) << l.text;
  }
  EXPECT_EQ(Posted(), 0u);
}
// The result of an asynchronous row says how the transfer ended, not whether the expectation was
// met. A refusal that was expected still gives kTransferTimedOut, with an informational line,
// because no packet came. An invalid value that the camera accepts gives 0, and only the error
// line shows that something went wrong. The status printed in those error lines matches the
// result: 0x80004000 beside kTransferTimedOut and 0x00000000 beside 0.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoTemplateKnobs,
    ::testing::Values(
        // The good camera: an invalid value STALLs with 4, no packet comes, and that was expected.
        KnobRow{"uvc-templates", 2, 11, true, false, uvc::kTransferTimedOut, 4, "Asynch Request returned STALL.",
                TEST_STATUS_INFO},
        KnobRow{"uvc-templates-stall-failure", 2, 11, true, false, uvc::kFailed, 4,
                "Reading Status Interrupt Error code.", TEST_STATUS_INFO},
        KnobRow{"uvc-templates-accept-failure", 2, 11, true, false, uvc::kFailed, 4,
                "Reading Status Interrupt Error code.", TEST_STATUS_INFO},
        KnobRow{"uvc-templates-accept-invalid", 2, 11, true, false, 0, -1,
                "Asynchronous request failed. (value = 0x0B, Status = 0x00000000)", TEST_STATUS_ERROR},
        KnobRow{"uvc-templates-refuse-valid", 2, 7, true, true, uvc::kTransferTimedOut, 4,
                "Asynchronous request failed. (value = 0x07, Status = 0x80004000)", TEST_STATUS_ERROR},
        KnobRow{"uvc-templates-no-packet", 2, 7, true, true, uvc::kTransferTimedOut, -1,
                "Asynchronous request failed. (value = 0x07, Status = 0x80004000)", TEST_STATUS_ERROR},
        KnobRow{"uvc-templates-rec-3", 2, 11, true, false, uvc::kTransferTimedOut, 3,
                " * Request Error Code Control returned : 0x03. (power)", TEST_STATUS_INFO},
        // A packet for another selector is no failure report of this one.
        KnobRow{"uvc-templates-wrong-selector", 2, 7, true, true, 0, -1, nullptr, TEST_STATUS_INFO},
        KnobRow{"uvc-templates-refuse-valid", 1, 7, false, true, uvc::kFailed, -1,
                " * Request Error Code Control returned : 0x04. (out of range)", TEST_STATUS_INFO},
        KnobRow{"uvc-templates-forget", 1, 7, false, true, uvc::kFailed, -1,
                "The SET Request did not STALL but the value has not been updated by the control (SET value=0x7, GET "
                "value=0x05\n",
                TEST_STATUS_ERROR},
        KnobRow{"uvc-templates-rec-3", 1, 11, false, true, uvc::kFailed, -1,
                " * Request Error Code Control returned : 0x03. (power)", TEST_STATUS_INFO},
        KnobRow{"uvc-templates-get-no-answer", 1, 7, false, true, uvc::kFailed, -1,
                "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not generated "
                "on SET_CUR.",
                TEST_STATUS_ERROR}),
    [](const auto& info) {
      // The selector is part of the name because some profiles appear twice, once per form, and
      // test names must be unique. Hyphens are not allowed in gtest names, so
      // "uvc-templates-rec-3" with selector 2 becomes uvc_templates_rec_3_2.
      std::string name = std::string(info.param.profile) + "_" + std::to_string(info.param.selector);
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

TEST_F(VideoRequestBench, ShortReadBackFails) {
  Start("uvc-templates-get-short");
  // The value 0 is on control 3's grid and would be accepted, so the failure can only come from
  // the answer being one byte long instead of two.
  EXPECT_EQ(ReadBack<int16_t>(3, 0), uvc::kFailed);
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "GET_CUR returned 1 bytes (2 expected)."));
}

TEST_F(VideoRequestBench, LongPacketsWriteNothingPastTheCallersBuffer) {
  Start("uvc-templates-long-packets");
  // A change of control 4:4 is due first; then control 4:2's own.
  const int16_t other = 2;
  // The value 2 as a two-byte little-endian integer. It is sent directly with no read posted, so
  // the packet it causes is still due when the asynchronous call below posts its read.
  uint8_t out[2] = {static_cast<uint8_t>(other), 0};
  tagTS_CONTROL_REQUEST first = uvc::ClassRequest(uvc::kSetCur, 4, kUnit, 0);
  first.pOutBuffer = out;
  first.outLength = 2;
  ASSERT_GE(services.send(first), 0);
  uint8_t back[1] = {};
  tagTS_CONTROL_REQUEST r = Control(2, back, 1);
  // The caller's buffer is its wMaxTransferSize (8); the packets are 16 bytes.
  std::vector<uint8_t> status(8);
  const uint8_t value = 3;
  // The last member asks for two interrupts: the first read takes the packet left over from
  // control 4:4 and the second the one for this request. With a count of 1 the buffer would be
  // left with the other control's packet. The check after it finds selector 2 and value 3 in the
  // first six of the eight bytes.
  EXPECT_EQ(uvc::SetCurAsync<uint8_t>(services, &r, &value, {status.data(), 8, nullptr, true, 2}), 0);
  EXPECT_EQ(std::vector<uint8_t>(status.begin(), status.begin() + 6), (std::vector<uint8_t>{1, kUnit, 0, 2, 0, 3}));
  EXPECT_EQ(Posted(), 0u);
}

// ---------------------------------------------------------------- range tests

struct RangeRow {
  const char* profile;
  uint8_t entity;
  uint8_t selector;
  bool asynchronous;
  int kind;  // 1 BYTE, 2 SHORT, 3 WORD, 4 DWORD
  // Wide enough for both the negative limits of a SHORT and the full range of a DWORD. The test
  // narrows them to the type that kind selects.
  int64_t min, max, res;
  RETURN_CODE result;
  const char* completion;
  TEST_STATUS completionStatus;
  // The camera's auto-exposure mode set to manual first, so that the exposure time takes values.
  bool manualExposure = false;
};
class VideoRangeBench : public VideoRequestBench, public ::testing::WithParamInterface<RangeRow> {};
TEST_P(VideoRangeBench, RunsOverTheCamera) {
  const RangeRow& c = GetParam();
  Start(c.profile);
  const uvc::RangeControl where{c.entity, 0, c.selector, c.asynchronous, kStatusLength};
  if (c.manualExposure) {
    uint8_t manual = 1;
    // Sent directly, without reading it back, and before the walk starts. The assertion stops the
    // test here if the camera refuses the mode, so the walk is not run against a control that is
    // not ready for it.
    tagTS_CONTROL_REQUEST mode = uvc::ClassRequest(uvc::kSetCur, 0x02, 1, 0);
    mode.pOutBuffer = &manual;
    mode.outLength = 1;
    ASSERT_GE(services.send(mode), 0);
  }
  RETURN_CODE result = 0;
  // The value type is a template argument and must be known at compile time, so each kind needs
  // its own call. Kind 4 has no case label and takes the default branch, as would any other
  // number.
  switch (c.kind) {
    case 1:
      result = uvc::SetCurRangeTest<uint8_t>(services, static_cast<uint8_t>(c.min), static_cast<uint8_t>(c.max), where,
                                             static_cast<uint8_t>(c.res));
      break;
    case 2:
      result = uvc::SetCurRangeTest<int16_t>(services, static_cast<int16_t>(c.min), static_cast<int16_t>(c.max), where,
                                             static_cast<int16_t>(c.res));
      break;
    case 3:
      result = uvc::SetCurRangeTest<uint16_t>(services, static_cast<uint16_t>(c.min), static_cast<uint16_t>(c.max),
                                              where, static_cast<uint16_t>(c.res));
      break;
    default:
      result = uvc::SetCurRangeTest<uint32_t>(services, static_cast<uint32_t>(c.min), static_cast<uint32_t>(c.max),
                                              where, static_cast<uint32_t>(c.res));
      break;
  }
  EXPECT_EQ(result, c.result);
  EXPECT_TRUE(Logged(c.completionStatus, c.completion)) << c.completion;
  EXPECT_EQ(Posted(), 0u);
}
// The number of SET requests is (max - min) / res, rounded down and held to 1000: 100 to 1000 by
// 100 gives 9, and 1 to 100001 by 1 gives 1000 instead of 100000. A failed value does not stop the
// walk: the row that steps by 1 over a grid of 2 returns kFailed but still completes all 20. From
// 1 to 2500 by 100 gives 24 with 99 left over, and that is the row whose completion line is an
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoRangeBench,
    ::testing::Values(RangeRow{"uvc-templates", kUnit, 1, false, 1, 0, 10, 1, 0, "Completed 10 SET Requests.", TEST_STATUS_INFO},
                      RangeRow{"uvc-templates", kUnit, 2, true, 1, 0, 10, 1, 0, "Completed 10 SET Requests.", TEST_STATUS_INFO},
                      RangeRow{"uvc-templates", kUnit, 3, false, 2, -10, 10, 2, 0, "Completed 10 SET Requests.", TEST_STATUS_INFO},
                      RangeRow{"uvc-templates", kUnit, 6, true, 3, 100, 1000, 100, 0, "Completed 9 SET Requests.", TEST_STATUS_INFO},
                      RangeRow{"uvc-templates", kUnit, 9, false, 4, 1, 100001, 1, 0, "Completed 1000 SET Requests.", TEST_STATUS_INFO},
                      // The device's grid is 2: every odd value is refused.
                      RangeRow{"uvc-templates", kUnit, 3, false, 2, -10, 10, 1, uvc::kFailed, "Completed 20 SET Requests.", TEST_STATUS_INFO},
                      RangeRow{"uvc-templates-forget", kUnit, 2, true, 1, 0, 3, 1, uvc::kFailed, "Completed 3 SET Requests.", TEST_STATUS_INFO},
                      RangeRow{"uvc-templates-no-packet", kUnit, 2, true, 1, 0, 2, 1, uvc::kFailed, "Completed 2 SET Requests.", TEST_STATUS_INFO},
                      RangeRow{"uvc11-hs", 2, 2, false, 2, -50, 50, 5, 0, "Completed 20 SET Requests.", TEST_STATUS_INFO},
                      RangeRow{"uvc11-hs-async", 2, 2, true, 2, -50, 50, 5, 0, "Completed 20 SET Requests.", TEST_STATUS_INFO},
                      RangeRow{"uvc11-hs-async", 1, 4, true, 4, 1, 2500, 100, 0, "Completed 24 SET Requests.", TEST_STATUS_ERROR,
                               true}));

TEST_F(VideoRequestBench, AbortExceptionLeavesNoReadPosted) {
  Start("uvc-templates");
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  // The original hook is copied before it is replaced, and the lambda holds its own copy. Calling
  // services.progress from inside the new hook would make it call itself.
  const auto progress = services.progress;
  services.progress = [ui, progress](unsigned count) {
    // The abort is raised in the middle of the walk, at count 2, so the exception leaves a test
    // that is already under way. Throwing has to be enabled as well as the abort itself.
    if (count == 2) {
      ui->ThrowExceptionOnAbort(true);
      ui->AbortFunction(true);
    }
    progress(count);
  };
  bool thrown = false;
  try {
    (void)uvc::SetCurRangeTest<uint8_t>(services, 0, 10, {kUnit, 0, 2, true, kStatusLength}, 1);
  } catch (...) {
    thrown = true;
  }
  // Both settings belong to the shared UI object and would reach later tests, so they are reset
  // before any check is made. The check on Posted() then shows that unwinding also took care of
  // the read in progress.
  ui->AbortFunction(false);
  ui->ThrowExceptionOnAbort(false);
  EXPECT_TRUE(thrown);
  EXPECT_EQ(Posted(), 0u);
}

// ---------------------------------------------------------------- status transfer set

TEST_F(VideoRequestBench, ThreeReadsTwoPackets) {
  Start("uvc-templates");
  UVC_STATUS_TRANSFER_SET set;
  UvcHelper_StatusTransferSetInit(set, services, kStatusLength, true);
  // The three reads are posted before any request is sent, so each packet finds a read waiting for
  // it. Packets fill the slots in the order of the requests: slot 0 gets selector 2 and slot 1
  // gets selector 10.
  ASSERT_EQ(UvcHelper_StatusTransferSetStart(set, 3), 0);
  EXPECT_EQ(Posted(), 3u);
  for (uint8_t selector : {2, 10}) {
    uint8_t value[4] = {1, 0, 0, 0};
    if (selector == 10) value[0] = 0;  // 0 on the grid of 4:10
    // The four-byte array serves both controls: control 2 sends only its first byte, while control
    // 10 sends all four as a little-endian dword.
    tagTS_CONTROL_REQUEST r = uvc::ClassRequest(uvc::kSetCur, selector, kUnit, 0);
    r.pOutBuffer = value;
    r.outLength = selector == 2 ? 1 : 4;
    ASSERT_GE(services.send(r), 0);
  }
  // One read without a packet is enough to make the whole wait fail, but each slot keeps its own
  // outcome.
  EXPECT_EQ(UvcHelper_StatusTransferSetWaitAll(set), uvc::kFailed);
  // A slot that succeeded reports its byte count: five header bytes plus one value byte make 6,
  // and five plus four make 9. A failed slot reports a negative code.
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(set, 0), 6);
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(set, 1), 9);
  EXPECT_LT(UvcHelper_StatusTransferSetGetStatus(set, 2), 0);
  // Byte 3 of a packet is the selector. The buffers are reached through the set, so they are read
  // before the set is released.
  EXPECT_EQ(UvcHelper_StatusTransferSetGetBuffer(set, 0)[3], 2);
  EXPECT_EQ(UvcHelper_StatusTransferSetGetBuffer(set, 1)[3], 10);
  UvcHelper_StatusTransferSetRelease(set);
  EXPECT_EQ(Posted(), 0u);
}

// ---------------------------------------------------------------- the forms the control tests call

// The forms over a device, a context or a helper reach the same camera as
// the seam they assemble: the answers, the codes and the lines are the seam's.
TEST_F(VideoRequestBench, RequestAndInfoFormsOverTheCamera) {
  Start("uvc-templates");
  CDevice* device = context->pDevice;
  uint8_t info = 0;
  ASSERT_GE(UvcHelper_GetInfo(device, 0, kUnit, 2, &info), 0);
  EXPECT_EQ(info & uvc::kInfoAsynchronous, uvc::kInfoAsynchronous);
  // An unknown entity STALLs; the context's form reads its code 5.
  EXPECT_EQ(UvcHelper_GetInfo(device, 0, 9, 1, &info), uvc::kStalled);
  uint8_t code = 0;
  ASSERT_GE(UvcHelper_GetRequestErrorCodeFromContext(context, 0, &code), 0);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(UvcHelper_CheckInfoMatchesSupport(kUnit, 0, 0x43, 0, 2, device, &logger, context, 0, 0), 0);
  EXPECT_EQ(UvcHelper_CheckInfoAsyncVsInterruptEndpoint(kUnit, 0, 0x43, 2, block.data(), device, &logger, context, 0, 0),
            0);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO,
                     "GET_INFO reported Asynchronous or AutoUpdate Control and there is a Status Interrupt Endpoint."));
  EXPECT_TRUE(UvcHelper_GetInfoAsynchronous(kUnit, 0, 2, device, &logger, 0, 0));
  // Selector 1 is a plain synchronous control and has neither property. The two zeros at the end
  // mean that no answer is supplied, so these forms have to ask the camera.
  EXPECT_FALSE(UvcHelper_GetInfoAutoUpdate(kUnit, 0, 1, device, &logger, context, 0, 0));
  EXPECT_FALSE(UvcHelper_GetInfoDisabledByAutoMode(kUnit, 0, 1, device, &logger, context, 0, 0));
  // An undefined selector: the context's logger takes the line and the code 6.
  logger.lines.clear();
  EXPECT_FALSE(UvcHelper_GetInfoSetSupported(kUnit, 0, 25, context, 0, 0));
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[1].text, " * Request Error Code Control returned : 0x06. (invalid control)");
  logger.lines.clear();
  UvcHelper_LogRequestErrorCode(TEST_STATUS_ERROR, &logger, 4, nullptr, 3);
  const uint8_t seven = 7;
  UvcHelper_LogRequestErrorCodeAt(TEST_STATUS_INFO, &logger, &seven, nullptr, 3);
  // A null code pointer logs nothing, which is why three calls leave only two lines.
  UvcHelper_LogRequestErrorCodeAt(TEST_STATUS_INFO, &logger, nullptr, nullptr, 3);
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, " * Request Error Code Control returned : 0x04. (out of range)"));
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, " * Request Error Code Control returned : 0x07. (invalid request)"));
}

// The have-info flag stands for "the answer is given" at 1 only; any other
// non-zero flag sends GET_INFO, except for the disabled-by-automatic-mode
// query, which takes any non-zero flag. Selector 2 of the unit is
// asynchronous and not disabled; the answer given says the opposite.
TEST_F(VideoRequestBench, TheHaveInfoFlagIsOneButForTheDisabledQuery) {
  Start("uvc-templates");
  CDevice* device = context->pDevice;
  // The supplied answer differs from the camera's in both bits the test looks at, so each result
  // shows which of the two was used.
  constexpr uint8_t kSaysDisabledOnly = uvc::kInfoDisabledByAuto;
  // For flags 2 and 0xFF the asynchronous query ignores the supplied byte, asks the camera and
  // gets true, while the disabled query uses the supplied byte and also gets true. The checks
  // after the loop turn this round: flag 1 makes the asynchronous query believe the byte, and flag
  // 0 makes the disabled query ask the camera, so both give false. The unary plus prints the flag
  // as a number and not as a character.
  for (const uint8_t flag : {uint8_t{2}, uint8_t{0xFF}}) {
    EXPECT_TRUE(UvcHelper_GetInfoAsynchronous(kUnit, 0, 2, device, &logger, flag, kSaysDisabledOnly)) << +flag;
    EXPECT_TRUE(UvcHelper_GetInfoDisabledByAutoMode(kUnit, 0, 2, device, &logger, context, flag, kSaysDisabledOnly))
        << +flag;
  }
  EXPECT_FALSE(UvcHelper_GetInfoAsynchronous(kUnit, 0, 2, device, &logger, 1, kSaysDisabledOnly));
  EXPECT_FALSE(UvcHelper_GetInfoDisabledByAutoMode(kUnit, 0, 2, device, &logger, context, 0, kSaysDisabledOnly));
}

// A device form without its out byte gives 0x80008008 before any request:
// the code the unknown entity left stays for the next read.
TEST_F(VideoRequestBench, RequestFormsWithoutTheirOutByte) {
  Start("uvc-templates");
  CDevice* device = context->pDevice;
  uint8_t info = 0;
  // Plants code 5 in the camera on purpose. Any request sent by the calls below could replace it,
  // so finding 5 again at the end shows that they returned before reaching the camera.
  ASSERT_EQ(UvcHelper_GetInfo(device, 0, 9, 1, &info), uvc::kStalled);
  const struct {
    const char* name;
    std::function<RETURN_CODE()> call;
  } cases[] = {
      {"GetInfo", [&] { return UvcHelper_GetInfo(device, 0, kUnit, 2, nullptr); }},
      {"ErrorCode", [&] { return UvcHelper_GetRequestErrorCode(device, &logger, 0, nullptr); }},
      {"ErrorCodeFromContext", [&] { return UvcHelper_GetRequestErrorCodeFromContext(context, 0, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), uvc::kNullPointer);
  }
  uint8_t code = 0;
  ASSERT_GE(UvcHelper_GetRequestErrorCodeFromContext(context, 0, &code), 0);
  EXPECT_EQ(code, 5);
}

// Closing gives the status endpoint back to the stack: it opens again.
TEST_F(VideoRequestBench, ClosedEndpointOpensAgain) {
  Start("uvc-templates");
  UvcHelper_CloseAndDeleteEndpoint(endpoint);
  // The close call takes the pointer by value and cannot clear it. Left as it was, it would make
  // the next call abort as already allocated, and TearDown could close the same endpoint twice.
  // The new endpoint goes into the same member, so TearDown closes that one.
  endpoint = nullptr;
  EXPECT_EQ(UvcHelper_NewInterruptEndpoint(context, &logger, context->pDevice, vc, vcRemaining, 1, &endpoint), 0);
  EXPECT_NE(endpoint, nullptr);
  UvcHelper_CloseAndDeleteEndpoint(nullptr);  // nothing to close
}

TEST_F(VideoRequestBench, TemplateFormsOverTheCamera) {
  Start("uvc-templates");
  std::vector<uint8_t> status(kStatusLength);
  uint8_t back[8] = {};
  uint8_t code = 0xEE;
  // The same record serves the three byte requests below; only the value passed beside it changes.
  tagTS_CONTROL_REQUEST r = Control(2, back, 1);
  const uint8_t seven = 7;
  EXPECT_EQ(UvcHelper_SetCurAsync<uint8_t>(&r, endpoint, status.data(), kStatusLength, context, &seven, &code, true, 1),
            0);
  EXPECT_EQ(std::vector<uint8_t>(status.begin(), status.begin() + 6), (std::vector<uint8_t>{1, kUnit, 0, 2, 0, 7}));
  // An accepted value leaves the caller's code byte alone, so the marker is still there. The
  // refused value after it replaces the marker with 4.
  EXPECT_EQ(code, 0xEE);
  // Out of range: STALL with code 4, as the caller expected; no packet follows.
  const uint8_t eleven = 11;
  EXPECT_EQ(
      UvcHelper_SetCurAsync<uint8_t>(&r, endpoint, status.data(), kStatusLength, context, &eleven, &code, false, 1),
      uvc::kTransferTimedOut);
  EXPECT_EQ(code, 4);
  // No endpoint: the abort line, and no request.
  EXPECT_EQ(UvcHelper_SetCurAsync<uint8_t>(&r, nullptr, status.data(), kStatusLength, context, &seven, &code, true, 1),
            uvc::kNullPointer);
  EXPECT_TRUE(Logged(TEST_STATUS_ABORT,
                     "Invalid Interrupt Endpoint (NULL).  Asynchronous Request fails unexpectedly. (value = 0x07)."));
  const std::vector<uint8_t> six = {0x10, 0x27, 0, 0, 3, 1};
  tagTS_CONTROL_REQUEST r6 = Control(20, back, 6);
  EXPECT_EQ(UvcHelper_SetCurAsyncBuffer(&r6, endpoint, status.data(), kStatusLength, context, six.data(), 6, nullptr,
                                        true, 1),
            0);
  tagTS_CONTROL_REQUEST r3 = Control(3, back, 2);
  uint8_t errorCode = 0;
  tagTS_CONTROL_REQUEST e = uvc::RequestErrorCodeRequest(0, &errorCode);
  // Both values go to control 3, whose grid is 2 starting at -10: -4 lies on it and 3 does not.
  // The second call therefore fails with code 8, which is logged.
  EXPECT_EQ(UvcHelper_SetCurReadBack<int16_t>(&r3, &e, context->pDevice, &logger, context, -4), 0);
  EXPECT_EQ(UvcHelper_SetCurReadBack<int16_t>(&r3, &e, context->pDevice, &logger, context, 3), uvc::kFailed);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, " * Request Error Code Control returned : 0x08. (invalid value within range)"));
  EXPECT_EQ(UvcHelper_SetCurRangeTest<uint8_t>(helper.get(), 0, 10, kUnit, 0, 2, true, endpoint, kStatusLength, 1), 0);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "Completed 10 SET Requests."));
  EXPECT_EQ(Posted(), 0u);
}

TEST_F(VideoRequestBench, StatusSetOverTheHelper) {
  Start("uvc-templates");
  UVC_STATUS_TRANSFER_SET set;
  // The set is built from the helper and the endpoint instead of from the services, which are used
  // here only to send the request. With one read and one packet nothing is left unanswered, so the
  // wait returns 0.
  UvcHelper_StatusTransferSetInit(set, helper.get(), endpoint, kStatusLength, true);
  ASSERT_EQ(UvcHelper_StatusTransferSetStart(set, 1), 0);
  EXPECT_EQ(Posted(), 1u);
  uint8_t value = 1;
  tagTS_CONTROL_REQUEST r = uvc::ClassRequest(uvc::kSetCur, 2, kUnit, 0);
  r.pOutBuffer = &value;
  r.outLength = 1;
  ASSERT_GE(services.send(r), 0);
  EXPECT_EQ(UvcHelper_StatusTransferSetWaitAll(set), 0);
  EXPECT_EQ(UvcHelper_StatusTransferSetGetBuffer(set, 0)[3], 2);
  UvcHelper_StatusTransferSetRelease(set);
  EXPECT_EQ(Posted(), 0u);
}

// ---------------------------------------------------------------- the stack's own refusals and waits

// The stack's refusals of the status endpoint, one knob each: the interval
// (Evaluate Context), the commit of its context (Configure Endpoint) and the
// open (no periodic bandwidth left). Each is its own abort line; the endpoint
// is deleted (an endpoint the commit left open is closed again), the pointer
// cleared, and the controller keeps the default pipe only.
struct StackRefusal {
  const char* knob;
  // The abort line this knob must produce. The other two refusals' lines must not appear.
  const char* line;
};
class EndpointRefusedByTheStack : public VideoRequestBench, public ::testing::WithParamInterface<StackRefusal> {};

TEST_P(EndpointRefusedByTheStack, AbortsWithItsOwnLine) {
  // The expected refusal is passed to Start, which checks the result and the null pointer itself.
  // Everything after it looks at what the refusal left behind.
  Start("uvc-templates", GetParam().knob, uvc::kAborted);
  EXPECT_EQ(endpoint, nullptr);
  const std::vector<std::string> lines = {"Unable to set interval for endpoint\n", "Unable to setup Interrupt endpoint\n",
                                          "Unable to Open Interrupt endpoint\n"};
  // Comparing the two booleans checks presence and absence in one go: the row's own line must be
  // logged and the other two must not be.
  for (const std::string& line : lines)
    EXPECT_EQ(Logged(TEST_STATUS_ABORT, line), line == GetParam().line) << line;
  EXPECT_EQ(bench->Controller(0).OpenEndpointCount(), 1u);  // the default pipe only
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, EndpointRefusedByTheStack,
    ::testing::Values(StackRefusal{"stackIntervalRefused", "Unable to set interval for endpoint\n"},
                      StackRefusal{"stackCommitRefused", "Unable to setup Interrupt endpoint\n"},
                      StackRefusal{"stackInterruptOpenRefused", "Unable to Open Interrupt endpoint\n"}),
    [](const auto& info) { return std::string(info.param.knob); });

// Reads that wait for a cancel: the templates' own 5000 ms waits end them,
// with their time-out lines, and cancel what is posted.
TEST_F(VideoRequestBench, UnansweredReadsWaitForTheCancel) {
  Start("uvc-templates", "readsWaitForCancel");
  std::vector<uint8_t> buffer(kStatusLength);
  {
    CTSEvent event(helper->GetTestServices()->GetTSInterface(), static_cast<tagEVENT_TYPE>(2));
    ASSERT_GE(UvcHelper_StartAsyncTransfer(endpoint, &logger, buffer.data(), kStatusLength, &event, 5000, 255, 128), 0);
    // On this stack a read does not end by itself, so the time-out is the result, and the wait has
    // to cancel the read before it returns. Posted() is checked inside the block, while the event
    // the read was given still exists.
    EXPECT_EQ(UvcHelper_WaitForAsyncTransfer(helper.get(), &event), uvc::kWaitTimedOut);
    EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Asynchronous transfer timed out."));
    EXPECT_EQ(Posted(), 0u);
  }
  // An asynchronous SET_CUR refused by STALL, as expected, and no packet: the wait's time-out is the result.
  logger.lines.clear();
  // The same request on the bench without the knob returns kTransferTimedOut, because there the
  // read ends by itself. Here the wait gives up first, and its own code is returned although the
  // STALL was expected and logged.
  EXPECT_EQ(Async<uint8_t>(2, 11, false), uvc::kWaitTimedOut);
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Asynchronous transfer timed out."));
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "Asynch Request returned STALL."));
  EXPECT_EQ(Posted(), 0u);
}

// The Focus Auto trials' cancel of a read posted on a stack that waits for
// cancels. Without a helper or an event there is nothing to cancel. A helper
// whose context reaches no test stack cannot cancel: the read stays posted
// past the wait, which is the failure said at abort. The suite's helper
// cancels it, and it ends within the wait.
TEST_F(VideoRequestBench, CancelReadAndWaitEndsOnlyAReadTheCancelReaches) {
  Start("uvc-templates", "readsWaitForCancel");
  std::vector<uint8_t> buffer(kStatusLength);
  // The event is declared at test level because the read posted with it stays pending through the
  // failed attempts and ends only with the last call.
  CTSEvent event(helper->GetTestServices()->GetTSInterface(), static_cast<tagEVENT_TYPE>(2));
  ASSERT_GE(UvcHelper_StartAsyncTransfer(endpoint, &logger, buffer.data(), kStatusLength, &event, 5000, 255, 128), 0);
  ASSERT_EQ(Posted(), 1u);
  logger.lines.clear();
  EXPECT_FALSE(UvcHelper_CancelReadAndWait(nullptr, &event, 5000));
  EXPECT_FALSE(UvcHelper_CancelReadAndWait(helper.get(), nullptr, 5000));
  EXPECT_TRUE(logger.lines.empty());
  EXPECT_EQ(Posted(), 1u);

  // A copy of the context with only the test services removed. It keeps the capturing logger, so
  // the abort line of the failed cancel still arrives where the test looks for it. The copy is
  // declared outside the block so that it outlives the helper made from it.
  tagKX_IOPTRS noStack = *context;
  noStack.pTestServices = nullptr;
  {
    CXhciHelper unreaching(&noStack);
    // This wait is bound to run out, so it is kept at 50 ms. The two calls that passed null return
    // false without a line; this one returns false with the abort line and leaves the read posted.
    EXPECT_FALSE(UvcHelper_CancelReadAndWait(&unreaching, &event, 50));
  }
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_ABORT);
  EXPECT_EQ(logger.lines[0].text, "CancelIo() failed: event timed out.");
  EXPECT_EQ(Posted(), 1u);

  logger.lines.clear();
  EXPECT_TRUE(UvcHelper_CancelReadAndWait(helper.get(), &event, 5000));
  EXPECT_TRUE(logger.lines.empty());
  EXPECT_EQ(Posted(), 0u);
}

// Three reads, two packets: the third waits 5000 ms, times out and is cancelled.
TEST_F(VideoRequestBench, ThreeReadsTwoPacketsOnAStackThatWaits) {
  Start("uvc-templates", "readsWaitForCancel");
  UVC_STATUS_TRANSFER_SET set;
  UvcHelper_StatusTransferSetInit(set, helper.get(), endpoint, kStatusLength, true);
  ASSERT_EQ(UvcHelper_StatusTransferSetStart(set, 3), 0);
  for (uint8_t selector : {2, 10}) {
    uint8_t value[4] = {1, 0, 0, 0};
    if (selector == 10) value[0] = 0;  // 0 on the grid of 4:10
    tagTS_CONTROL_REQUEST r = uvc::ClassRequest(uvc::kSetCur, selector, kUnit, 0);
    r.pOutBuffer = value;
    r.outLength = selector == 2 ? 1 : 4;
    ASSERT_GE(services.send(r), 0);
  }
  EXPECT_EQ(UvcHelper_StatusTransferSetWaitAll(set), uvc::kFailed);
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(set, 0), 6);
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(set, 1), 9);
  // Here the third slot has the exact time-out code, because the read ends only when the set's
  // wait gives up on it. The log line names the slot by its index.
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(set, 2), uvc::kWaitTimedOut);
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Asynchronous transfer[2] timed out."));
  // Checked before the release, unlike in the test on the bench without the knob, to show that the
  // wait itself cancels the late read and does not leave that to the release.
  EXPECT_EQ(Posted(), 0u);
  UvcHelper_StatusTransferSetRelease(set);
}

// The one-byte SET_CUR with an awaited interrupt under its test name: the
// packet lands in the caller's buffer; a refused value reads its code.
TEST_F(VideoRequestBench, ExpectInterruptFormOverTheCamera) {
  Start("uvc-templates");
  std::vector<uint8_t> status(kStatusLength);
  uint8_t back[8] = {};
  uint8_t code = 0xEE;
  tagTS_CONTROL_REQUEST r = Control(2, back, 1);
  // On success the packet is in the caller's buffer and the code byte keeps its marker. The
  // refused call further down returns kStalled, while the asynchronous template gives
  // kTransferTimedOut for the same refusal: this form reports the request's own failure rather
  // than the missing packet.
  EXPECT_EQ(UvcHelper_SetCurExpectInterrupt(&r, nullptr, nullptr, endpoint, status.data(), kStatusLength, nullptr,
                                            &logger, context, 7, &code),
            0);
  EXPECT_EQ(std::vector<uint8_t>(status.begin(), status.begin() + 6), (std::vector<uint8_t>{1, kUnit, 0, 2, 0, 7}));
  EXPECT_EQ(code, 0xEE);
  // No packet follows the refusal: the read ends without one, and the result is still the STALL.
  EXPECT_EQ(UvcHelper_SetCurExpectInterrupt(&r, nullptr, nullptr, endpoint, status.data(), kStatusLength, nullptr,
                                            &logger, context, 11, &code),
            uvc::kStalled);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(Posted(), 0u);
}

// ---------------------------------------------------------------- the control tests' forms over the camera

// The named forms assemble the seam over the test context and reach the
// camera with it: what they write is what the device holds afterwards.
class VideoFormBench : public VideoRequestBench {
 protected:
  // Reads a control's value straight from the simulated device, so no request is sent and neither
  // the error code nor the log is disturbed. The device is looked up by the fixed name
  // "uvc-templates", so tests that use this helper have to start that profile. If the device or
  // the control is not found, the result is empty.
  std::vector<uint8_t> CurrentOf(uint8_t selector) {
    auto device = std::dynamic_pointer_cast<rigsim::UvcModel>(bench->Device("uvc-templates"));
    if (device == nullptr) return {};
    const rigsim::UvcControl* control = device->Controls().Find(0, kUnit, selector);
    return control != nullptr ? device->Controls().Current(*control) : std::vector<uint8_t>{};
  }
  size_t Count(const std::string& prefix) const {
    // The call rfind(prefix, 0) can match only at position 0, which makes it a test for how the
    // line begins.
    return static_cast<size_t>(std::count_if(logger.lines.begin(), logger.lines.end(),
                                             [&](const auto& l) { return l.text.rfind(prefix, 0) == 0; }));
  }
};

// One entry for each byte of the value, in request order, and a last entry with 0 that carries the
// name of the control. Index 1 together with the last entry gives "Checking byte 1 (bPanSpeed) in
// Pan-Tilt (Relative) request:".
const uvc::UVC_CONTROL_FIELD kPanTiltRelativeFields[5] = {
    {"bPanRelative", 1}, {"bPanSpeed", 1}, {"bTiltRelative", 1}, {"bTiltSpeed", 1}, {"Pan-Tilt (Relative)", 0}};
constexpr uint8_t kPanTiltRelativeSync = 13;

struct FieldCheckRow {
  const char* name;
  // Together the two flags pick the byte to check: firstHalf chooses bytes 0 and 1 over 2 and 3,
  // and evenByte chooses the even one of that pair. So 1 and 0 give byte 1, 0 and 1 give byte 2,
  // and 0 and 0 give byte 3.
  uint8_t firstHalf, evenByte;
  std::array<uint8_t, 4> value;
  uint8_t successExpected;
  // The verdict follows what the camera did, not what was expected: a value taken against
  // expectation still gives 0, and a refusal that was expected gives kFailed. The expectation
  // shows only in the outcome line and its status.
  RETURN_CODE verdict;
  const char* checked;  // the bold line naming the byte
  const char* outcome;  // the SET_CUR outcome line
  TEST_STATUS outcomeStatus;
  bool taken;  // the camera holds the value afterwards
};
// gtest finds this function by its name and argument type and uses it to print the row by name,
// instead of dumping the raw bytes of the structure.
void PrintTo(const FieldCheckRow& c, std::ostream* os) { *os << c.name; }
class ControlFieldsForm : public VideoFormBench, public ::testing::WithParamInterface<FieldCheckRow> {};
TEST_P(ControlFieldsForm, ChecksTheNamedByteOnTheCamera) {
  const FieldCheckRow& c = GetParam();
  Start("uvc-templates");
  // The check's narrative is written at verbosity 4.
  const eKXLogVerbosity level = CAppState::KXLogVerbosityLevel();
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_VERBOSE);
  struct Restore {
    eKXLogVerbosity level;
    ~Restore() { CAppState::KXLogVerbosityLevel(level); }
  } restore{level};
  // Taken after Start and before the check, since a refused value must leave the camera exactly as
  // it was.
  const std::vector<uint8_t> before = CurrentOf(kPanTiltRelativeSync);
  uint8_t back[4] = {};
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST r = Control(kPanTiltRelativeSync, back, 4);
  tagTS_CONTROL_REQUEST e = uvc::RequestErrorCodeRequest(0, &code);
  EXPECT_EQ(UvcHelper_CheckControlFields(c.firstHalf, c.evenByte, &r, &e, context, c.value.data(),
                                         kPanTiltRelativeFields, c.successExpected),
            c.verdict);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, c.checked)) << c.checked;
  EXPECT_TRUE(Logged(c.outcomeStatus, c.outcome)) << c.outcome;
  const std::vector<uint8_t> value(c.value.begin(), c.value.end());
  EXPECT_EQ(CurrentOf(kPanTiltRelativeSync), c.taken ? value : before);
  EXPECT_EQ(Posted(), 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ControlFieldsForm,
    ::testing::Values(
        FieldCheckRow{"PanSpeedTaken", 1, 0, {1, 2, 0xFF, 3}, 1, 0,
                      "Checking byte 1 (bPanSpeed) in Pan-Tilt (Relative) request:",
                      "  -- Request succeeded (as expected)", TEST_STATUS_INFO, true},
        FieldCheckRow{"TiltTakenWhereARefusalWasExpected", 0, 1, {0, 4, 1, 5}, 0, 0,
                      "Checking byte 2 (bTiltRelative) in Pan-Tilt (Relative) request:",
                      "  -- Request succeeded (NOT expected)", TEST_STATUS_ERROR, true},
        FieldCheckRow{"TiltSpeedRefused", 0, 0, {0, 1, 0, 9}, 0, uvc::kFailed,
                      "Checking byte 3 (bTiltSpeed) in Pan-Tilt (Relative) request:",
                      "  -- Request failed (as expected)", TEST_STATUS_INFO, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With the context but without one of its records, value or table: nothing is sent.
TEST_F(VideoFormBench, ControlFieldsFormWithoutAnArgumentSendsNothing) {
  Start("uvc-templates");
  const std::vector<uint8_t> before = CurrentOf(kPanTiltRelativeSync);
  const uint8_t value[4] = {1, 2, 1, 2};
  uint8_t back[4] = {};
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST r = Control(kPanTiltRelativeSync, back, 4);
  tagTS_CONTROL_REQUEST e = uvc::RequestErrorCodeRequest(0, &code);
  // Each call leaves out one of the four arguments and keeps the others valid. The value would
  // change the camera if it were sent, so the unchanged control and the empty log together show
  // that nothing was.
  EXPECT_EQ(UvcHelper_CheckControlFields(1, 1, nullptr, &e, context, value, kPanTiltRelativeFields, 1), uvc::kNullPointer);
  EXPECT_EQ(UvcHelper_CheckControlFields(1, 1, &r, nullptr, context, value, kPanTiltRelativeFields, 1), uvc::kNullPointer);
  EXPECT_EQ(UvcHelper_CheckControlFields(1, 1, &r, &e, context, nullptr, kPanTiltRelativeFields, 1), uvc::kNullPointer);
  EXPECT_EQ(UvcHelper_CheckControlFields(1, 1, &r, &e, context, value, nullptr, 1), uvc::kNullPointer);
  EXPECT_EQ(CurrentOf(kPanTiltRelativeSync), before);
  EXPECT_TRUE(logger.lines.empty());
}

// SET_CUR and verify under its names: the value reaches the camera; a
// refused one reads its code; without a record nothing is sent.
TEST_F(VideoFormBench, SetCurAndVerifyFormsReachTheCamera) {
  Start("uvc-templates");
  uint8_t back[8] = {};
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST e = uvc::RequestErrorCodeRequest(0, &code);
  tagTS_CONTROL_REQUEST byte = Control(1, back, 1);
  // The device argument may be null, as here, or given, as in the next call: the value reaches the
  // camera either way.
  EXPECT_EQ(UvcHelper_SetCurAndVerify<uint8_t>(&byte, &e, nullptr, &logger, context, 7), 0);
  EXPECT_EQ(CurrentOf(1), std::vector<uint8_t>{7});
  EXPECT_EQ(UvcHelper_SetCurAndVerify<uint8_t>(&byte, &e, context->pDevice, &logger, context, 3), 0);
  EXPECT_EQ(CurrentOf(1), std::vector<uint8_t>{3});
  // The refusal's code is written through the second record into the local byte. The camera keeps
  // 3, which the last check of this group relies on: the two calls without a record offer 5, a
  // valid value that would show if it had been sent.
  EXPECT_EQ(UvcHelper_SetCurAndVerify<uint8_t>(&byte, &e, nullptr, &logger, context, 11), uvc::kFailed);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(UvcHelper_SetCurAndVerify<uint8_t>(nullptr, &e, nullptr, &logger, context, 5), uvc::kNullPointer);
  EXPECT_EQ(UvcHelper_SetCurAndVerify<uint8_t>(&byte, nullptr, nullptr, &logger, context, 5), uvc::kNullPointer);
  EXPECT_EQ(CurrentOf(1), std::vector<uint8_t>{3});

  tagTS_CONTROL_REQUEST zoom = Control(11, back, 3);
  EXPECT_EQ(UvcHelper_SetCurAndVerify<uvc::ZoomRelative>(0, 1, &zoom, &e, nullptr, &logger, context,
                                                         uvc::ZoomRelative{-1, 1, 4}),
            0);
  EXPECT_EQ(CurrentOf(11), (std::vector<uint8_t>{0xFF, 1, 4}));
  tagTS_CONTROL_REQUEST panTilt = Control(17, back, 8);
  EXPECT_EQ(UvcHelper_SetCurAndVerify<uvc::PanTiltAbsolute>(0, &panTilt, &e, nullptr, &logger, context,
                                                            uvc::PanTiltAbsolute{-3600, 7200}),
            0);
  // Both angles are little-endian 32-bit values: -3600 is 0xFFFFF1F0 and gives F0 F1 FF FF, and
  // 7200 is 0x00001C20 and gives 20 1C 00 00. In the zoom value above, the 0xFF is the -1 of its
  // first byte.
  EXPECT_EQ(CurrentOf(17), (std::vector<uint8_t>{0xF0, 0xF1, 0xFF, 0xFF, 0x20, 0x1C, 0, 0}));
  EXPECT_EQ(Posted(), 0u);
}

// The Request Error Code line of a stalled SET_CUR goes to the logger the
// read-back and verify forms are given; their other lines go to the
// context's logger.
TEST_F(VideoFormBench, TheCodeOfAStalledSetCurGoesToTheLoggerGiven) {
  Start("uvc-templates");
  uint8_t back[8] = {};
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST e = uvc::RequestErrorCodeRequest(0, &code);
  const std::string outOfRange = " * Request Error Code Control returned : 0x04. (out of range)";
  const std::string withinRange = " * Request Error Code Control returned : 0x08. (invalid value within range)";
  // A second logger, so that each line can be traced to where it was sent. Its exact count of two
  // shows that it receives the code lines and nothing more.
  CapturingLogger given;
  tagTS_CONTROL_REQUEST byte = Control(1, back, 1);
  EXPECT_EQ(UvcHelper_SetCurAndVerify<uint8_t>(&byte, &e, nullptr, &given, context, 11), uvc::kFailed);
  tagTS_CONTROL_REQUEST word = Control(3, back, 2);
  EXPECT_EQ(UvcHelper_SetCurReadBack<int16_t>(&word, &e, context->pDevice, &given, context, 3), uvc::kFailed);
  EXPECT_TRUE(given.Has(TEST_STATUS_INFO, outOfRange));
  EXPECT_TRUE(given.Has(TEST_STATUS_INFO, withinRange));
  EXPECT_EQ(given.lines.size(), 2u);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "The SET_CUR Request did not succeed."));
  EXPECT_FALSE(logger.HasText(outOfRange));
  EXPECT_FALSE(logger.HasText(withinRange));
  // Without a logger of its own the line is not written at all.
  logger.lines.clear();
  // The clear just before matters: the earlier calls already logged the same "did not succeed"
  // text, which would satisfy the next check on its own. The code line is not diverted to the
  // context's logger when no logger is given.
  EXPECT_EQ(UvcHelper_SetCurAndVerify<uint8_t>(&byte, &e, nullptr, nullptr, context, 11), uvc::kFailed);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "The SET_CUR Request did not succeed."));
  EXPECT_FALSE(logger.HasText(outOfRange));
}

struct InvalidFormRow {
  const char* name;
  // Takes the base fixture because the row is declared before the test class that uses it. The
  // functions called from the table cast it back to that class.
  std::function<RETURN_CODE(VideoFormBench&)> call;
  RETURN_CODE verdict;
  size_t tries;       // "Video Control we try" lines
  bool asynchronous;  // the refusals were those of an asynchronous SET_CUR
  uint8_t selector;
  std::vector<uint8_t> after;  // the control's value afterwards (empty: as before)
};
void PrintTo(const InvalidFormRow& c, std::ostream* os) { *os << c.name; }
// The public accessors open up the fixture's protected members to the free functions below. Those
// functions cast their argument down to this class, which is valid because the test passes itself.
class InvalidValueForms : public VideoFormBench, public ::testing::WithParamInterface<InvalidFormRow> {
 public:
  CEndPoint* Endpoint() { return endpoint; }
  CXhciHelper* Helper() { return helper.get(); }
  tagKX_IOPTRS* Context() { return context; }
};
TEST_P(InvalidValueForms, TriesOnTheCamera) {
  const InvalidFormRow& c = GetParam();
  Start("uvc-templates");
  const std::vector<uint8_t> before = CurrentOf(c.selector);
  // A verdict of 0 means the camera refused every value tried. If it takes one, the verdict is
  // kFailed and the row's after bytes show which value it took.
  EXPECT_EQ(c.call(*this), c.verdict);
  EXPECT_EQ(Count("Video Control we try to set the value : "), c.tries);
  EXPECT_EQ(HasText("Asynch Request returned STALL."), c.asynchronous);
  EXPECT_EQ(CurrentOf(c.selector), c.after.empty() ? before : c.after);
  EXPECT_EQ(Posted(), 0u);
}

RETURN_CODE Zoom(VideoFormBench& b, uint8_t zoom, uint8_t digital, uint8_t selector, uint8_t asynchronous) {
  // Speeds 1 to 8 are the limits handed to the form. With both direction flags 0 it tries speeds;
  // with either one set it tries a direction instead.
  auto& f = static_cast<InvalidValueForms&>(b);
  return UvcHelper_SetCurInvalidZoomRelative(zoom, digital, 1, 8, kUnit, 0, selector, f.Context(), asynchronous,
                                             f.Endpoint(), kStatusLength);
}
RETURN_CODE Focus(VideoFormBench& b, uint8_t direction) {
  auto& f = static_cast<InvalidValueForms&>(b);
  return UvcHelper_SetCurInvalidFocusRelative(direction, 1, 8, kUnit, 0, 23, f.Context(), 0, f.Endpoint(),
                                              kStatusLength);
}
// The caller's MAX is one grid step below the camera's own: MAX + 1 is a valid value and is taken.
RETURN_CODE PanTilt(VideoFormBench& b, uint8_t pan, int32_t max, uint8_t selector, uint8_t asynchronous) {
  auto& f = static_cast<InvalidValueForms&>(b);
  // With a maximum of 32399 the form tries 32400, which is 36000 less one step of 3600, so the
  // camera accepts it. With the camera's real maximum of 36000 the tries are all refused.
  return UvcHelper_SetCurInvalidPanTiltAbsolute(pan, -36000, max, kUnit, 0, selector, f.Context(), asynchronous,
                                                f.Endpoint(), kStatusLength);
}
RETURN_CODE WhiteBalance(VideoFormBench& b, uint8_t blue) {
  auto& f = static_cast<InvalidValueForms&>(b);
  // The maximum given is 99, although the camera takes 100 as well. That value is therefore
  // accepted for the chosen component, and the other one stays at 128.
  return UvcHelper_SetCurInvalidWhiteBalanceComponent(blue, 0, 99, kUnit, 0, 21, f.Context(), 0, f.Endpoint(),
                                                      kStatusLength);
}
RETURN_CODE Dword(VideoFormBench& b, uint32_t min, uint32_t max, uint8_t selector, uint8_t asynchronous) {
  auto& f = static_cast<InvalidValueForms&>(b);
  return UvcHelper_SetCurInvalidValuesDword(f.Helper(), min, max, kUnit, 0, selector, asynchronous, f.Endpoint(),
                                            kStatusLength);
}

// In the pan and tilt rows 32400 is 0x7E90, stored as 90 7E 00 00 in the first four bytes for pan
// and in the last four for tilt. In the white balance rows 100 lands in the first word for blue
// and in the second for red. The two dword rows differ in their number of tries: four for a range
// that begins at 1 and two for one that begins at 0.
INSTANTIATE_TEST_SUITE_P(
    Table, InvalidValueForms,
    ::testing::Values(
        // A direction try is one try without its line; no direction flag makes the speed tries.
        InvalidFormRow{"ZoomDirection", [](auto& b) { return Zoom(b, 1, 0, 11, 0); }, 0, 0, false, 11, {}},
        InvalidFormRow{"DigitalZoomDirection", [](auto& b) { return Zoom(b, 0, 1, 11, 0); }, 0, 0, false, 11, {}},
        InvalidFormRow{"ZoomSpeed", [](auto& b) { return Zoom(b, 0, 0, 11, 0); }, 0, 4, false, 11, {}},
        InvalidFormRow{"ZoomSpeedAsynchronous", [](auto& b) { return Zoom(b, 0, 0, 12, 1); }, 0, 4, true, 12, {}},
        InvalidFormRow{"FocusDirection", [](auto& b) { return Focus(b, 1); }, 0, 0, false, 23, {}},
        InvalidFormRow{"FocusSpeed", [](auto& b) { return Focus(b, 0); }, 0, 4, false, 23, {}},
        InvalidFormRow{"PanTaken", [](auto& b) { return PanTilt(b, 1, 32399, 17, 0); }, uvc::kFailed, 4, false, 17,
                       {0x90, 0x7E, 0, 0, 0, 0, 0, 0}},
        InvalidFormRow{"TiltTaken", [](auto& b) { return PanTilt(b, 0, 32399, 17, 0); }, uvc::kFailed, 4, false, 17,
                       {0, 0, 0, 0, 0x90, 0x7E, 0, 0}},
        InvalidFormRow{"PanAsynchronous", [](auto& b) { return PanTilt(b, 1, 36000, 18, 1); }, 0, 4, true, 18, {}},
        InvalidFormRow{"BlueTaken", [](auto& b) { return WhiteBalance(b, 1); }, uvc::kFailed, 4, false, 21,
                       {100, 0, 128, 0}},
        InvalidFormRow{"RedTaken", [](auto& b) { return WhiteBalance(b, 0); }, uvc::kFailed, 4, false, 21,
                       {128, 0, 100, 0}},
        InvalidFormRow{"Dword", [](auto& b) { return Dword(b, 1, 100001, 9, 0); }, 0, 4, false, 9, {}},
        InvalidFormRow{"DwordAsynchronous", [](auto& b) { return Dword(b, 0, 1000, 10, 1); }, 0, 2, true, 10, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The field walks under their names reach the camera: a pan or blue walk ends at the last value
// below MAX (pan) or at MAX (blue), the other field as the camera held it.
struct FieldWalkRow {
  const char* name;
  std::function<RETURN_CODE(VideoRequestBench&)> call;
  uint8_t selector;
  std::vector<uint8_t> after;
};
// Offers the endpoint and the context publicly, because the lambdas in the table are not members
// and cannot reach the fixture's protected fields.
class FieldWalkForms : public VideoFormBench, public ::testing::WithParamInterface<FieldWalkRow> {
 public:
  CEndPoint* Endpoint() { return endpoint; }
  tagKX_IOPTRS* Context() { return context; }
};
TEST_P(FieldWalkForms, WalkOnTheCamera) {
  const FieldWalkRow& c = GetParam();
  Start("uvc-templates");
  EXPECT_EQ(c.call(*this), 0);
  EXPECT_EQ(CurrentOf(c.selector), c.after);
  EXPECT_EQ(Posted(), 0u);
}
// The pan and tilt walks go from -36000 to 36000 by 3600, so the last value below the maximum is
// 32400, stored as 90 7E. The blue walk goes from 0 to 255 by 5 and does reach 255, with red still
// at 128. The first argument picks the field: 1 for pan or blue, 0 for tilt.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldWalkForms,
    ::testing::Values(
        FieldWalkRow{"Pan",
                     [](auto& b) {
                       // The row's function receives the base fixture, so it is cast to the test
                       // class to get at the accessors. Only FieldWalkForms runs this table, which
                       // keeps the cast valid.
                       auto& f = static_cast<FieldWalkForms&>(b);
                       return UvcHelper_PanTiltAbsoluteFieldRangeTest(1, -36000, 36000, kUnit, 0, 17, 8, nullptr,
                                                                      nullptr, f.Context(), 0, f.Endpoint(),
                                                                      kStatusLength, 3600);
                     },
                     17, {0x90, 0x7E, 0, 0, 0, 0, 0, 0}},
        FieldWalkRow{"TiltAsynchronous",
                     [](auto& b) {
                       auto& f = static_cast<FieldWalkForms&>(b);
                       return UvcHelper_PanTiltAbsoluteFieldRangeTest(0, -36000, 36000, kUnit, 0, 18, 8, nullptr,
                                                                      nullptr, f.Context(), 1, f.Endpoint(),
                                                                      kStatusLength, 3600);
                     },
                     18, {0, 0, 0, 0, 0x90, 0x7E, 0, 0}},
        FieldWalkRow{"Blue",
                     [](auto& b) {
                       auto& f = static_cast<FieldWalkForms&>(b);
                       return UvcHelper_WhiteBalanceComponentFieldRangeTest(1, 0, 255, kUnit, 0, 21, 4, nullptr,
                                                                            nullptr, f.Context(), 0, f.Endpoint(),
                                                                            kStatusLength, 5);
                     },
                     21, {255, 0, 128, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace probetest
