// The exchange against the simulated 11073 agent of the PHDC bench, started
// as a PHDC suite starts it: the endpoints of the interface set up from its
// descriptors, the association (with and without the preamble feature),
// the pending event report served, the MDS request answered, the abort, and
// the agents that misbehave.
#include <healthtests/class_requests.h>
#include <kxtest/bench_operator.h>
#include <kxtest/shipped_bench.h>
#include <healthtests/endpoints.h>
#include <healthtests/exchange.h>
#include <healthtests/exports.h>
#include <healthtests/feature_tests.h>
#include <medexchange/MedExchange.h>
#include <probeservices/suite_kinds.h>
#include <probeservices/suite_start.h>
#include <probeservices/xhci_helper.h>
#include <probeservices/descriptor_reads.h>
#include <rigsim/phdc_model.h>

#include <desckit/assertions.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../../rig/probeservices/probe_fixture.h"

namespace probetest {
namespace {

constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);

class PhdcRows {
 public:
  PhdcRows() { SetAssertionObserver(&PhdcRows::Seen, this); }
  ~PhdcRows() { SetAssertionObserver(nullptr, nullptr); }
  std::vector<unsigned> rows;

 private:
  static void Seen(void* user, TEST_STATUS, unsigned tag, const _USB_assertTypes* table) {
    if (table != nullptr && table[0].Prefix != nullptr && std::string(table[0].Prefix) == "PHDC")
      static_cast<PhdcRows*>(user)->rows.push_back(tag);
  }
};

class PhdcExchangeBenchTest : public ProbeFixture {
 protected:
  void Start(const char* profile, uint16_t product) {
    bench = kxtest::LoadBench(kxtest::SourceDir() / "data/benches/phdc.json");
    ASSERT_TRUE(bench->Register());
    ASSERT_FALSE(bench->Attach(0, 1, profile));
    ASSERT_EQ(KXCommon_InitializeTestSuite(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_PHDC, 0,
                                           false, 0x7A5C, product, 0),
              1u);
    ASSERT_NE(context->pDevice, nullptr);
    suiteLogger_ = context->pLogger;
    context->pLogger = &logger;
    model = std::dynamic_pointer_cast<rigsim::PhdcModel>(bench->Device(profile));
    ASSERT_TRUE(model);
    ASSERT_EQ(PhdcHelper_PrepareConfiguration(context, 2, 0), 1u);
    CXhciHelper helper(context);
    _USB_CONFIGURATION_DESCRIPTOR* read = nullptr;
    CMallocMemCleanup release(&read);
    ASSERT_GE(helper.GetFullConfigDescriptor(0, &read), 0);
    const auto* first = reinterpret_cast<const uint8_t*>(read);
    block.assign(first, first + read->wTotalLength);
    uint16_t remaining = static_cast<uint16_t>(block.size());
    interface = PhdcHelper_FindNextPhdcInterface(block.data(), &remaining);
    ASSERT_NE(interface, nullptr);
    atInterface = remaining;
    ASSERT_EQ(PhdcHelper_FindBulkEndPoints(context, interface, atInterface, &out, &in), 0);
  }
  void TearDown() override {
    PhdcHelper_ReleaseEndPoint(in);
    PhdcHelper_ReleaseEndPoint(out);
    PhdcHelper_ReleaseEndPoint(interrupt);
    if (context != nullptr) context->pLogger = suiteLogger_;
    KXCommon_CloseTestSuite(&context);
    ProbeFixture::TearDown();
  }

  // The manager's Get of the MDS attributes, as MedExchange builds it.
  std::vector<uint8_t> MdsGet() {
    std::vector<uint8_t> message(512);
    uint32_t length = 512;
    EXPECT_EQ(IEEE20601_CreateMessage(6, message.data(), &length), 0u);
    message.resize(length);
    return message;
  }

  tagKX_IOPTRS* context = nullptr;
  KXLogger* suiteLogger_ = nullptr;
  CapturingLogger logger;
  std::shared_ptr<rigsim::PhdcModel> model;
  std::vector<uint8_t> block;
  const uint8_t* interface = nullptr;
  uint16_t atInterface = 0;
  CPHDCEndPoint* out = nullptr;
  CPHDCEndPoint* in = nullptr;
  CPHDCEndPoint* interrupt = nullptr;
};

TEST_F(PhdcExchangeBenchTest, TheEndpointsCarryTheirQosAndInterface) {
  ASSERT_NO_FATAL_FAILURE(Start("phdc-preamble", 0x4A02));
  EXPECT_EQ(out->m_LatencyReliability, 0x08);  // QoS bitmap 3Eh
  EXPECT_EQ(in->m_LatencyReliability, 0x04);   // QoS bitmap 06h
  EXPECT_EQ(out->m_QoSEncodingVersion, 1);
  EXPECT_EQ(in->m_InterfaceNumber, 0);
  uint8_t version = 0, latency = 0, number = 0xFF;
  EXPECT_EQ(out->GetQoSEncodingVersion(&version), 0);
  EXPECT_EQ(out->GetLatencyReliability(&latency), 0);
  EXPECT_EQ(in->GetInterfaceNumber(&number), 0);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(latency, 0x08);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(in->GetInterfaceNumber(nullptr), static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_TRUE(logger.HasText("Bulk-Out endpoint found."));
  EXPECT_TRUE(logger.HasText("Bulk-In endpoint found."));
  // No interrupt endpoint: nothing set up, nothing said.
  const size_t lines = logger.lines.size();
  EXPECT_EQ(PhdcHelper_SetupInterruptEndPoint(context, &logger, context->pDevice, interface, atInterface, 1, &interrupt),
            0);
  EXPECT_EQ(interrupt, nullptr);
  EXPECT_EQ(logger.lines.size(), lines);
  // A filled slot is refused and emptied.
  CPHDCEndPoint* taken = out;
  EXPECT_EQ(PhdcHelper_SetupBulkEndPoint(context, &logger, context->pDevice, interface, atInterface, 0, &taken),
            static_cast<RETURN_CODE>(0x90000000u));
  EXPECT_EQ(taken, nullptr);
  out = nullptr;
  // A filled Bulk-IN slot is an allocation failure, not a missing endpoint.
  CPHDCEndPoint* second = nullptr;
  CPHDCEndPoint* filled = in;
  EXPECT_EQ(PhdcHelper_FindBulkEndPoints(context, interface, atInterface, &second, &filled),
            static_cast<RETURN_CODE>(0x90000000u));
  EXPECT_TRUE(logger.HasText("Bulk-In endpoint allocation failed\n"));
  EXPECT_FALSE(logger.HasText("No valid Bulk-In endpoint found\n"));
  EXPECT_EQ(filled, nullptr);
  in = nullptr;  // refused and released with its slot
  PhdcHelper_ReleaseEndPoint(second);
}

struct AgentCase {
  const char* profile;
  uint16_t product;
  uint8_t preamble;
};

class PhdcAgentExchangeTest : public PhdcExchangeBenchTest, public testing::WithParamInterface<AgentCase> {};

TEST_P(PhdcAgentExchangeTest, AssociatesServesThePendingReportAndGetsTheMdsAnswer) {
  const uint8_t preamble = GetParam().preamble;
  ASSERT_NO_FATAL_FAILURE(Start(GetParam().profile, GetParam().product));
  PhdcRows rows;
  ASSERT_GE(PhdcHelper_Associate(context, in, out, preamble), 0);
  EXPECT_TRUE(model->Associated());
  EXPECT_EQ(model->PreambleEnabled(), preamble != 0);
  // The agent's event report is pending; serving it answers it.
  uint16_t bitmap = 0;
  ASSERT_GE(PhdcHelper_GetDataStatus(context, 0, &bitmap), 0);
  EXPECT_EQ(bitmap, 0x0002);
  EXPECT_GE(PhdcHelper_HandlePendingData(context, in, out, preamble), 0);
  ASSERT_GE(PhdcHelper_GetDataStatus(context, 0, &bitmap), 0);
  EXPECT_EQ(bitmap, 0);
  ASSERT_GE(model->Received().size(), 2u);
  EXPECT_EQ(model->Received().back()[8], 0x02) << "an event report result";
  // The MDS request and its answer, with the manager's invoke id.
  const std::vector<uint8_t> get = MdsGet();
  ASSERT_GE(PhdcHelper_BulkWrite(context, out, get.data(), static_cast<uint32_t>(get.size()), preamble), 0);
  EXPECT_GE(PhdcHelper_ReadDataMessages(context, in, preamble), 0);
  EXPECT_TRUE(logger.HasText("  Got a valid response for MDS object data request"));
  // The whole exchange again, in its context form.
  EXPECT_GE(PhdcHelper_GetMdsObjectData(context, in, out, preamble), 0);
  // The abort ends the association; the agent asks again.
  EXPECT_GE(PhdcHelper_SendAbort(context, out, preamble), 0);
  EXPECT_FALSE(model->Associated());
  // The wait for the next request takes no preamble: the feature goes off first.
  if (preamble != 0) {
    EXPECT_EQ(PhdcHelper_ClearMetaDataPreambleFeature(context, 0), 0);
  }
  EXPECT_GE(PhdcHelper_WaitForAssociationWithRetries(context, in, out), 0);
  EXPECT_TRUE(logger.HasText("  PHDC Device association abort tried after 0 retries."));
  EXPECT_TRUE(rows.rows.empty());
  // The endpoints go before the device is enumerated again.
  PhdcHelper_ReleaseEndPoint(in);
  PhdcHelper_ReleaseEndPoint(out);
  in = out = nullptr;
  EXPECT_EQ(PhdcHelper_ReEnumerate(context), 0);
  EXPECT_FALSE(model->PreambleEnabled()) << "the re-enumeration resets the device";
}

INSTANTIATE_TEST_SUITE_P(Agents, PhdcAgentExchangeTest,
                         testing::Values(AgentCase{"phdc-basic", 0x4A01, 0}, AgentCase{"phdc-preamble", 0x4A02, 1}),
                         [](const testing::TestParamInfo<AgentCase>& info) {
                           std::string name = info.param.profile;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(PhdcExchangeBenchTest, ADeviceWithoutThePreambleFeatureStallsItAndGetsNoResponse) {
  ASSERT_NO_FATAL_FAILURE(Start("phdc-basic", 0x4A01));
  EXPECT_EQ(PhdcHelper_Associate(context, in, out, 1), static_cast<RETURN_CODE>(0x80004008u));
  EXPECT_FALSE(model->Associated());
  EXPECT_TRUE(model->Received().empty());
  EXPECT_EQ(PhdcHelper_ClearMetaDataPreambleFeature(context, 0), static_cast<RETURN_CODE>(0x80004008u));
}

TEST_F(PhdcExchangeBenchTest, APreambleWithTheFeatureOffFailsTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start("phdc-preamble-when-off", 0x4A02));
  PhdcRows rows;
  ASSERT_GE(PhdcHelper_Associate(context, in, out, 0), 0);
  const std::vector<uint8_t> get = MdsGet();
  ASSERT_GE(PhdcHelper_BulkWrite(context, out, get.data(), static_cast<uint32_t>(get.size()), 0), 0);
  EXPECT_EQ(PhdcHelper_ReadDataMessages(context, in, 0), kFailed);
  EXPECT_EQ(rows.rows, (std::vector<unsigned>{29, 54, 87}));
}

TEST_F(PhdcExchangeBenchTest, AnAgentThatNeverStopsReportingIsServedThirtyTwoMessages) {
  ASSERT_NO_FATAL_FAILURE(Start("phdc-endless-reports", 0x4A01));
  PhdcRows rows;
  ASSERT_GE(PhdcHelper_Associate(context, in, out, 0), 0);
  EXPECT_EQ(PhdcHelper_HandlePendingData(context, in, out, 0), kFailed);
  EXPECT_EQ(rows.rows, std::vector<unsigned>{89});
  // The association response and 32 event report results.
  EXPECT_EQ(model->Received().size(), 33u);
}

TEST_F(PhdcExchangeBenchTest, AMessageWithoutItsPreambleHaltsTheOutEndpoint) {
  ASSERT_NO_FATAL_FAILURE(Start("phdc-preamble", 0x4A02));
  ASSERT_GE(PhdcHelper_Associate(context, in, out, 1), 0);
  const std::vector<uint8_t> get = MdsGet();
  PhdcRows rows;
  // Taken as a bad preamble: the transfer after it stalls, until the halt is cleared.
  EXPECT_GE(PhdcHelper_BulkWrite(context, out, get.data(), static_cast<uint32_t>(get.size()), 0), 0);
  EXPECT_TRUE(model->EndpointHalted(0x01));
  EXPECT_EQ(PhdcHelper_BulkWrite(context, out, get.data(), static_cast<uint32_t>(get.size()), 0),
            static_cast<RETURN_CODE>(0x80004008u));
  EXPECT_EQ(rows.rows, std::vector<unsigned>{85});
  EXPECT_GE(PhdcHelper_ClearEndPointHalt(context->pDevice, out), 0);
  EXPECT_FALSE(model->EndpointHalted(0x01));
  EXPECT_TRUE(model->PreambleEnabled());
  EXPECT_GE(PhdcHelper_BulkWrite(context, out, get.data(), static_cast<uint32_t>(get.size()), 1), 0);
  EXPECT_GE(PhdcHelper_ReadDataMessages(context, in, 1), 0);
}

// Each context form refuses a missing logger, endpoint or buffer before it
// touches the device: no line is written and nothing reaches the agent.
TEST_F(PhdcExchangeBenchTest, TheContextFormsRefuseWhatIsMissing) {
  ASSERT_NO_FATAL_FAILURE(Start("phdc-basic", 0x4A01));
  constexpr RETURN_CODE kInvalid = static_cast<RETURN_CODE>(0x90000000u);
  const std::vector<uint8_t> get = MdsGet();
  const uint8_t* bytes = get.data();
  const auto size = static_cast<uint32_t>(get.size());
  const std::vector<std::pair<const char*, std::function<RETURN_CODE()>>> calls = {
      {"wait without IN", [&] { return PhdcHelper_WaitForAssociationRequest(context, nullptr); }},
      {"associate without OUT", [&] { return PhdcHelper_Associate(context, in, nullptr, 0); }},
      {"associate without IN", [&] { return PhdcHelper_Associate(context, nullptr, out, 0); }},
      {"retries without OUT", [&] { return PhdcHelper_WaitForAssociationWithRetries(context, in, nullptr); }},
      {"abort without OUT", [&] { return PhdcHelper_SendAbort(context, nullptr, 0); }},
      {"abort without context", [&] { return PhdcHelper_SendAbort(nullptr, out, 0); }},
      {"preamble without OUT", [&] { return PhdcHelper_SendMetaDataPreamble(context, nullptr, 1); }},
      {"preamble without context", [&] { return PhdcHelper_SendMetaDataPreamble(nullptr, out, 1); }},
      {"write without buffer", [&] { return PhdcHelper_BulkWrite(context, out, nullptr, size, 0); }},
      {"write of nothing", [&] { return PhdcHelper_BulkWrite(context, out, bytes, 0, 0); }},
      {"answer without message", [&] { return PhdcHelper_RespondToDataMessage(context, out, nullptr, size, 0); }},
      {"pending without IN", [&] { return PhdcHelper_HandlePendingData(context, nullptr, out, 0); }},
      {"read without IN", [&] { return PhdcHelper_ReadDataMessages(context, nullptr, 0); }},
  };
  for (const auto& [name, call] : calls) {
    logger.lines.clear();
    EXPECT_EQ(call(), kInvalid) << name;
    EXPECT_TRUE(logger.lines.empty()) << name << ": " << logger.lines.front().text;
  }
  EXPECT_TRUE(model->Received().empty());
  EXPECT_FALSE(model->Associated());
}

// The context forms of the wait for the association request and of the
// preamble check, and a Bulk-IN endpoint that cannot be set up.
TEST_F(PhdcExchangeBenchTest, TheContextFormsJudgeAsTheirChecksDo) {
  ASSERT_NO_FATAL_FAILURE(Start("phdc-basic", 0x4A01));
  PhdcRows rows;
  EXPECT_GE(PhdcHelper_WaitForAssociationRequest(context, in), 0);
  EXPECT_TRUE(logger.HasText("  Association request message received."));
  const uint8_t oneByte[1] = {'P'};
  EXPECT_EQ(PhdcHelper_ValidateMetaDataPreamble(context, oneByte, 1, 64), kFailed);
  EXPECT_EQ(PhdcHelper_ValidateMetaDataPreamble(context, oneByte, 0, 64), static_cast<RETURN_CODE>(0x90000000u));
  EXPECT_EQ(rows.rows, std::vector<unsigned>{30});
}

// A device that cannot be put back into the addressed state: the
// preparation fails with its line, though the configuration value was read.
TEST_F(PhdcExchangeBenchTest, APreparationTheDeviceRefusesFailsTheTest) {
  ASSERT_NO_FATAL_FAILURE(Start("phdc-refuses-unconfigure", 0x4A01));
  std::vector<unsigned> usb2;
  SetAssertionObserver(
      [](void* user, TEST_STATUS, unsigned tag, const _USB_assertTypes* table) {
        if (table == nullptr || table[0].Prefix == nullptr || std::string(table[0].Prefix) != "PHDC")
          static_cast<std::vector<unsigned>*>(user)->push_back(tag);
      },
      &usb2);
  EXPECT_EQ(PhdcHelper_PrepareConfiguration(context, 1, 0) & 0xC0000000u, TEST_STATUS_FAIL);
  SetAssertionObserver(nullptr, nullptr);
  EXPECT_EQ(usb2, std::vector<unsigned>{1});
  EXPECT_TRUE(logger.HasText("Failure in initializing the device to state 0x1\n"));
  EXPECT_FALSE(logger.HasText("Could not get configuration value for configuration index 0x0\n"));
}

TEST_F(PhdcExchangeBenchTest, AMissingBulkInIsReportedAndTheBulkOutKept) {
  ASSERT_NO_FATAL_FAILURE(Start("phdc-basic", 0x4A01));
  PhdcHelper_ReleaseEndPoint(in);
  PhdcHelper_ReleaseEndPoint(out);
  in = out = nullptr;
  // The interface with its Bulk-IN endpoint turned into an interrupt one.
  std::vector<uint8_t> noIn = block;
  for (size_t at = 0; at + 7 <= noIn.size(); at += noIn[at]) {
    if (noIn[at] == 0) break;
    if (noIn[at + 1] == 0x05 && noIn[at + 2] == 0x81) noIn[at + 3] = 0x03;
  }
  const uint8_t* iface = noIn.data() + (interface - block.data());
  unsigned usb2 = 0;
  SetAssertionObserver(
      [](void* user, TEST_STATUS, unsigned tag, const _USB_assertTypes*) {
        if (tag == 498) ++*static_cast<unsigned*>(user);
      },
      &usb2);
  EXPECT_EQ(PhdcHelper_FindBulkEndPoints(context, iface, atInterface, &out, &in), kFailed);
  SetAssertionObserver(nullptr, nullptr);
  EXPECT_TRUE(logger.HasText("No valid Bulk-In endpoint found\n"));
  EXPECT_EQ(usb2, 1u);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(in, nullptr);
}

// Every communicating test leaves the device enumerated again (a bus reset
// of its own at the end) with no transfer pending on the controller, and the
// feature off; on a sound agent each passes.
using CommunicatingExport = TEST_STATUS (*)(tagKX_IOPTRS*, uint8_t, uint8_t);

struct ExportCase {
  const char* name;
  CommunicatingExport test;
};

class PhdcCommunicatingExportTest : public PhdcExchangeBenchTest, public testing::WithParamInterface<ExportCase> {};

TEST_P(PhdcCommunicatingExportTest, EndsWithTheDeviceEnumeratedAgainAndNothingPending) {
  ASSERT_NO_FATAL_FAILURE(Start("phdc-full", 0x4A04));
  PhdcHelper_ReleaseEndPoint(in);
  PhdcHelper_ReleaseEndPoint(out);
  in = out = nullptr;
  PhdcRows rows;
  const uint32_t resets = model->BusResets();
  const TEST_STATUS verdict = GetParam().test(context, 2, 0);
  std::string lines;
  for (const CapturingLogger::Line& line : logger.lines) lines += line.text + "|";
  EXPECT_EQ(verdict & 0xC0000000u, 0u) << lines;
  EXPECT_TRUE(rows.rows.empty());
  EXPECT_GT(model->BusResets(), resets) << "re-enumerated at the end";
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
  EXPECT_FALSE(model->PreambleEnabled());
  EXPECT_FALSE(model->EndpointHalted(0x01));
  EXPECT_TRUE(logger.HasText("Re-enumerating PHDC device\n"));
}

INSTANTIATE_TEST_SUITE_P(Exports, PhdcCommunicatingExportTest,
                         testing::Values(ExportCase{"BulkComm", PHDC_BulkEPCommTest},
                                         ExportCase{"IntComm", PHDC_IntEPCommTest},
                                         ExportCase{"DataStatus", PHDC_GetDataStatusRequestTest},
                                         ExportCase{"OffByDefault", PHDC_MetaDataDisabledByDefaultTest},
                                         ExportCase{"WhenDisabled", PHDC_NoMetaDataWhenDisabledTest},
                                         ExportCase{"IntPreamble", PHDC_NoMetaDataPreambleIntEPTest},
                                         ExportCase{"SetClear", PHDC_SetClearFeatureRequestTest},
                                         ExportCase{"SetErrors", PHDC_SetFeatureErrorsTest},
                                         ExportCase{"ClearErrors", PHDC_ClearFeatureErrorsTest},
                                         ExportCase{"ValidPreamble", PHDC_ValidMetaDataPreambleTest},
                                         ExportCase{"NumTransfers", PHDC_ValidNumTransfersTest},
                                         ExportCase{"StallNoPreamble", PHDC_StallOnMetaDataPreambleTest},
                                         ExportCase{"StallLatency", PHDC_StallOnInvalidLatencyRelValueTest},
                                         ExportCase{"StallNumTransfers", PHDC_StallOnInvalidNumTransfersTest},
                                         ExportCase{"AfterStall", PHDC_MetaDataMsgAfterStallTest}),
                         [](const testing::TestParamInfo<ExportCase>& info) { return std::string(info.param.name); });

// The two tests that only send requests on endpoint 0 leave a compliant
// device as they found it: nothing exchanged, no reset, the feature off. The
// invalid class request goes to the first PHDC interface alone.
TEST_F(PhdcExchangeBenchTest, TheRequestOnlyTestsLeaveTheDeviceUntouched) {
  ASSERT_NO_FATAL_FAILURE(Start("phdc-two-interfaces", 0x4A02));
  PhdcHelper_ReleaseEndPoint(in);
  PhdcHelper_ReleaseEndPoint(out);
  in = out = nullptr;
  const uint32_t resets = model->BusResets();
  PhdcRows rows;
  EXPECT_EQ(PHDC_InvalidClassRequestTest(context, 2, 0) & 0xC0000000u, 0u);
  EXPECT_EQ(model->Record(), std::vector<std::string>{"request 21 05 0101 0000"});
  // The first interface has the feature and is skipped; the second has
  // not, and both its requests are STALLed.
  EXPECT_EQ(PHDC_SetClearFeatureNotSupportedTest(context, 2, 0) & 0xC0000000u, 0u);
  EXPECT_EQ(model->Record(), (std::vector<std::string>{"request 21 05 0101 0000", "request 21 03 0101 0001",
                                                       "request 21 01 0001 0001"}));
  EXPECT_TRUE(logger.HasText("Meta-Data message preamble implemented for interface num 0x0, skipping the test\n"));
  EXPECT_TRUE(rows.rows.empty());
  EXPECT_EQ(model->BusResets(), resets);
  EXPECT_FALSE(model->PreambleEnabled());
  EXPECT_TRUE(model->Received().empty());
}

// A device that acknowledges SET_FEATURE without switching the feature on:
// its answer comes bare, and the abort still goes behind a preamble before
// the feature is cleared.
TEST_F(PhdcExchangeBenchTest, AFeatureNeverSwitchedOnIsClearedAfterTheAbort) {
  ASSERT_NO_FATAL_FAILURE(Start("phdc-set-feature-ignored", 0x4A04));
  PhdcHelper_ReleaseEndPoint(in);
  PhdcHelper_ReleaseEndPoint(out);
  in = out = nullptr;
  PhdcRows rows;
  EXPECT_NE(PHDC_SetClearFeatureRequestTest(context, 2, 0) & 0xC0000000u, 0u);
  // The agent's event report is the first message to come without its preamble.
  EXPECT_EQ(rows.rows, (std::vector<unsigned>{31, 89}));
  const std::vector<std::string>& record = model->Record();
  ASSERT_GE(record.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(record.end() - 3, record.end()),
            (std::vector<std::string>{"preamble", "message E6", "request 21 01 0001 0000"}));
}

// A device its port's re-enumeration does not bring back: the operator is
// asked to power-cycle it, and does so at the bench.
TEST_F(PhdcExchangeBenchTest, TheOperatorPowerCyclesADeviceThatDoesNotComeBack) {
  ASSERT_NO_FATAL_FAILURE(Start("phdc-basic", 0x4A01));
  PhdcHelper_ReleaseEndPoint(in);
  PhdcHelper_ReleaseEndPoint(out);
  in = out = nullptr;
  // Silent from the re-enumeration's bus reset until the next one.
  model->SetSilentAfterReset(model->BusResets() + 1);
  std::vector<std::string> errors;
  operator_->SetResponder([this, &errors](const promptkit::PromptRecord& prompt) {
    return kxtest::BenchOperatorAnswer(prompt, *bench, {"attach 0:1 phdc-basic"},
                                       [&errors](std::string error) { errors.push_back(std::move(error)); });
  });
  EXPECT_EQ(PhdcHelper_ReEnumerate(context), 0);
  EXPECT_TRUE(errors.empty());
  const auto transcript = operator_->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].text.rfind(u"Please disconnect device, power cycle and plug the device into the original port.",
                                     0),
            0u);
  EXPECT_TRUE(logger.HasText("Re-enumerating PHDC device\n"));
  EXPECT_FALSE(logger.HasText("PHDC Device failed to re-enumerate on port!\n"));
  EXPECT_NE(context->pDevice, nullptr);
}

}  // namespace
}  // namespace probetest
