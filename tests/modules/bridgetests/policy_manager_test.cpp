// The policy manager on simulated PPMs: which commands it acknowledges, what
// its result says, the PPM initialisation with its error path, the error
// status report and the connector status read with its acknowledgement; the
// lines it logs; the helper's bridge rows.
#include <bridgetests/policy_manager.h>

#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <rigservices/ts_event.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "bridge_fixture.h"

namespace bridgetest {
namespace {

using Codes_t = std::vector<uint8_t>;




// Value-initialising the structure first leaves everything but wMask at zero. Bit 0 is the one
// that matters to most tests here: with 0x0001 the enable is answered and initialisation succeeds,
// with 0x4000 the enable's answer does not come.
_PPM_NOTIFICATION_ENABLE Mask(uint16_t bits) {
  _PPM_NOTIFICATION_ENABLE mask{};
  mask.wMask = bits;
  return mask;
}

// Holds a helper, a bridge and a manager over the simulated bridge that Start plugs in. The
// manager is built from references to the other two, so it has to go before them.
class PolicyManagerTest : public BridgeBenchFixture {
 protected:
  // Releases in the reverse of Start's order and before the base fixture takes down what the three
  // objects were built on. Resetting the bridge first would leave the manager's destructor, which
  // cancels pending reads, without its bridge. A pointer that is already null, as after a test
  // that resets the manager itself, is harmless here.
  void TearDown() override {
    manager.reset();
    bridge.reset();
    helper.reset();
    BridgeBenchFixture::TearDown();
  }
  // A fatal assertion returns from the function it stands in and no further. When Plug fails,
  // Start ends with null pointers, so a test has to wrap its call to Start in
  // ASSERT_NO_FATAL_FAILURE before it touches the manager.
  void Start(const char* profile) {
    ASSERT_NO_FATAL_FAILURE(Plug(profile));
    bridge = std::make_unique<CBridgeDevWrapper>(&context, 0);
    helper = std::make_unique<CBridgeXhciHelper>(&context);
    manager = std::make_unique<COSPolicyManager>(*helper, *bridge, bridge->GetBridgeInterfaceNumber());
  }
  // The codes sent since `from` commands.
  Codes_t SentSince(size_t from) const {
    // The list is kept in a local so that both iterators below come from the same vector.
    const Codes_t all = Codes();
    // Clamping `from` to the size turns a start past the end into an empty result instead of an
    // invalid iterator. With codes 01 05 04 13 04 and `from` 3 the result is 13 04.
    return Codes_t(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }
  // The lines of one status, in order.
  std::vector<std::string> Lines(TEST_STATUS status) const {
    std::vector<std::string> found;
    for (const auto& line : logger.lines)
      if (line.status == status) found.push_back(line.text);
    return found;
  }
  // Finds the first line with exactly this text, whatever its status. SIZE_MAX stands for absent,
  // and because it is also the largest index, a caller has to rule it out before comparing
  // positions.
  size_t IndexOf(const std::string& text) const {
    for (size_t i = 0; i < logger.lines.size(); ++i)
      if (logger.lines[i].text == text) return i;
    return SIZE_MAX;
  }

  // Members are destroyed in reverse order of declaration, so this order also takes the manager
  // down before the bridge and the helper when TearDown has not reset them.
  std::unique_ptr<CBridgeXhciHelper> helper;
  std::unique_ptr<CBridgeDevWrapper> bridge;
  std::unique_ptr<COSPolicyManager> manager;
};

TEST_F(PolicyManagerTest, ConstructionSaysItHasTheEndpoint) {
  ASSERT_NO_FATAL_FAILURE(Start("bridge-hs"));
  EXPECT_TRUE(logger.Has(kInfo, "Acquired Bridge Interrupt Endpoint for interface."));
}

// A bridge that lost its status endpoint still gets its manager; its
// commands report that no step ran, and nothing reaches the bus.
TEST_F(PolicyManagerTest, ABridgeWithoutAnEndpointMakesAManagerWhoseCommandsDoNotRun) {
  ASSERT_NO_FATAL_FAILURE(Start("bridge-hs"));
  ASSERT_FALSE(bench->Detach(0, kUsb2Port));
  // With the device detached, ReInit has to fail with a negative code. That leaves the wrapper
  // object usable but without its status endpoint, which is the state the manager below is built
  // on.
  ASSERT_LT(bridge->ReInit(*helper), 0);
  // A second manager on the same bridge. The fixture's own manager was built while the endpoint
  // still existed and would not show this case.
  COSPolicyManager none(*helper, *bridge, 0);
  EXPECT_TRUE(logger.Has(kInfo, "Acquired Bridge Interrupt Endpoint for interface."));
  SPPMCommonResponse response{};
  const SPPMCommandResult reset = none.PPMReset(response);
  EXPECT_FALSE(reset.Succeeded());
  // 0x80000000 in the first and third place marks a step that did not run. The timed-out and
  // failed cases elsewhere in these tests carry other values or a completed first step.
  EXPECT_EQ(U(std::get<0>(reset.status)), 0x80000000u);
  EXPECT_EQ(U(std::get<2>(reset.status)), 0x80000000u);
  _PPM_NOTIFICATION_ENABLE enable{};
  enable.wMask = 1;
  EXPECT_FALSE(none.InitializePPM(enable));
}

// One command and the traces it must leave. `run` takes the manager as an argument because the
// table is built before any test has made one.
struct OperationCase {
  const char* name;
  std::function<SPPMCommandResult(COSPolicyManager&)> run;
  Codes_t sent;           // the codes that reached the PPM
  uint32_t responseBytes;  // the command's own third status
  std::array<uint8_t, 8> lastBlock;  // the last command block the PPM took
};
// Lets the test framework print the case by its name when a check fails.
std::ostream& operator<<(std::ostream& os, const OperationCase& c) { return os << c.name; }

// The buffers have static storage because the lambdas in the table capture nothing, yet the
// pointers or references they pass must stay valid for the whole command. They are shared between
// cases and not cleared, so the parameterised test judges the result and the commands on the bus,
// not their contents.
SPPMCommonResponse common;
SFullGetCapabilityResponse capability;
SFullGetConnectorCapabilityResponse connectorCapability;
SFullGetPDOsResponse pdos;
SFullGetConnectorStatusResponse connectorStatus;
SFullGetErrorStatusResponse errorStatus;

// In a case that is followed by an acknowledgement, lastBlock is that acknowledgement, with 0x02
// in its third byte. Acknowledging a notification puts 0x01 there instead. The byte count is 8 for
// an answer without data; the capability gives 24, which is those 8 and the 16 bytes of data its
// CCI reports.
const OperationCase kOperations[] = {
    {"reset", [](COSPolicyManager& m) { return m.PPMReset(common); }, {0x01}, 8, {0x01, 0, 0, 0, 0, 0, 0, 0}},
    {"ack_async_notification", [](COSPolicyManager& m) { return m.AckAsyncNotification(common); }, {0x04}, 8,
     {0x04, 0, 0x01, 0, 0, 0, 0, 0}},
    {"notification_enable", [](COSPolicyManager& m) { return m.SetNotificationEnable(common, Mask(0x4081)); },
     {0x05, 0x04}, 8, {0x04, 0, 0x02, 0, 0, 0, 0, 0}},
    {"capability", [](COSPolicyManager& m) { return m.GetCapability(capability); }, {0x06, 0x04}, 24,
     {0x04, 0, 0x02, 0, 0, 0, 0, 0}},
    {"connector_capability", [](COSPolicyManager& m) { return m.GetConnectorCapability(connectorCapability, 2); },
     {0x07, 0x04}, 10, {0x04, 0, 0x02, 0, 0, 0, 0, 0}},
    {"connector_status", [](COSPolicyManager& m) { return m.GetConnectorStatus(connectorStatus, 1); }, {0x12, 0x04}, 17,
     {0x04, 0, 0x02, 0, 0, 0, 0, 0}},
    {"error_status", [](COSPolicyManager& m) { return m.GetErrorStatus(errorStatus); }, {0x13, 0x04}, 24,
     {0x04, 0, 0x02, 0, 0, 0, 0, 0}},
    // This PPM does not know GET_PDOS: it completes with the Error bit, and is acknowledged.
    {"pdos", [](COSPolicyManager& m) { return m.GetPDOs(pdos, 1, true, true, 1); }, {0x10, 0x04}, 8,
     {0x04, 0, 0x02, 0, 0, 0, 0, 0}},
    {"send_command", [](COSPolicyManager& m) {
       // The caller builds the raw block here. It starts with the same code as GetCapability, so
       // the expected commands and byte count equal those of the "capability" case: the
       // acknowledgement follows from the block, not from which method was called.
       const std::array<uint8_t, 8> block{0x06, 0, 0, 0, 0, 0, 0, 0};
       return m.SendCommand(block.data(), &capability, sizeof capability);
     },
     {0x06, 0x04}, 24, {0x04, 0, 0x02, 0, 0, 0, 0, 0}},
    {"send_reset", [](COSPolicyManager& m) {
       // The raw path has to recognise the reset by the block's code as well, and so sends 0x01
       // with no acknowledgement after it.
       const std::array<uint8_t, 8> block{0x01, 0, 0, 0, 0, 0, 0, 0};
       return m.SendCommand(block.data(), &common, sizeof common);
     },
     {0x01}, 8, {0x01, 0, 0, 0, 0, 0, 0, 0}},
    // A connector change acknowledged: with no command answer awaiting an
    // acknowledgement, that is the one the PPM takes.
    {"send_acknowledgement", [](COSPolicyManager& m) {
       // An acknowledgement sent raw must not be acknowledged in turn, or the exchange would have
       // no end. One 0x04 is expected on the bus.
       const std::array<uint8_t, 8> block{0x04, 0, 0x01, 0, 0, 0, 0, 0};
       return m.SendCommand(block.data(), &common, sizeof common);
     },
     {0x04}, 8, {0x04, 0, 0x01, 0, 0, 0, 0, 0}},
};

class PolicyOperationTest : public PolicyManagerTest, public testing::WithParamInterface<OperationCase> {};

// Every command but PPM_RESET and ACK_PCR_PAN is followed by its
// acknowledgement; the result carries the command's own triple.
TEST_P(PolicyOperationTest, AcknowledgesAllButResetAndAcknowledgement) {
  const OperationCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start("bridge-hs"));
  // Enables Command Completed. Without it the command under test would time out, as
  // ATimedOutCommandIsNotAcknowledged shows.
  ASSERT_TRUE(manager->InitializePPM(Mask(0x0001)));
  // Initialisation has sent its own commands by now, so the count is taken here to compare just
  // what the case adds.
  const size_t before = Codes().size();
  const SPPMCommandResult result = c.run(*manager);
  EXPECT_EQ(SentSince(before), c.sent);
  // This holds for the reset and the acknowledgements too, although nothing follows them: the flag
  // also means that no acknowledgement was required.
  EXPECT_TRUE(result.acknowledged);
  EXPECT_TRUE(result.Succeeded());
  // For "capability" the third status must be 24. A result overwritten by the acknowledgement's
  // own transfer would show 8.
  EXPECT_EQ(U(std::get<2>(result.status)), c.responseBytes) << "the command's triple, not the acknowledgement's";
  EXPECT_EQ(model->Commands().back(), c.lastBlock);
}

// The name goes into the test's full name, where letters, digits and underscores are allowed, and
// it has to be unique in the table.
INSTANTIATE_TEST_SUITE_P(Operations, PolicyOperationTest, testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PolicyManagerTest, TheResponseBufferHoldsTheCommandsAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start("bridge-hs"));
  ASSERT_TRUE(manager->InitializePPM(Mask(0x0001)));
  SFullGetCapabilityResponse response{};
  ASSERT_TRUE(manager->GetCapability(response).Succeeded());
  // The shift binds tighter than the bitwise or, so this is the Command Completed bit together
  // with 0x1000, a data length of 16. It shows that the acknowledgement sent after the command did
  // not write its answer into the caller's buffer.
  EXPECT_EQ(response.common.CCI, kCciCommandCompleted | 16u << 8) << "not the acknowledgement's answer";
  EXPECT_EQ(response.bNumConnectors, 2);
}

TEST_F(PolicyManagerTest, AConnectorOf80hIsSentAsConnector0) {
  ASSERT_NO_FATAL_FAILURE(Start("bridge-hs"));
  ASSERT_TRUE(manager->InitializePPM(Mask(0x0001)));
  SFullGetConnectorCapabilityResponse capabilityResponse{};
  ASSERT_TRUE(manager->GetConnectorCapability(capabilityResponse, 0x80).Succeeded());
  // A reference to the model's own list, so it also shows the commands sent further down. The
  // acknowledgement is last each time, which puts the command itself at size minus 2.
  const auto& sent = model->Commands();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2][0], 0x07);
  // The connector stands in the third byte of the block. 0x80 passed in must arrive there as 0x00.
  EXPECT_EQ(sent[sent.size() - 2][2], 0x00);
  SFullGetConnectorStatusResponse statusResponse{};
  ASSERT_TRUE(manager->GetConnectorStatus(statusResponse, 0x80).Succeeded());
  // The index is worked out again after the second command, so this is now the status command and
  // no longer the capability one.
  EXPECT_EQ(sent[sent.size() - 2][0], 0x12);
  EXPECT_EQ(sent[sent.size() - 2][2], 0x00);
  // The command above still counted as succeeded. Succeeded speaks of the transfers and the
  // acknowledgement; an error the PPM reports has to be read from the CCI.
  EXPECT_EQ(statusResponse.common.CCI & kCciError, kCciError) << "connector 0 does not exist";
}

TEST_F(PolicyManagerTest, ATimedOutCommandIsNotAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(Start("bridge-hs"));
  SPPMCommonResponse response{};
  ASSERT_TRUE(manager->PPMReset(response).Succeeded());
  // Command Completed is not enabled after the reset: GET_CAPABILITY gets no answer.
  SFullGetCapabilityResponse full{};
  const SPPMCommandResult result = manager->GetCapability(full);
  EXPECT_FALSE(result.acknowledged);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_TRUE(AsyncTransferTimeout(result.status));
  // The capability command did reach the PPM, but no 0x04 follows it, because there was no answer
  // to acknowledge.
  EXPECT_EQ(Codes(), (Codes_t{0x01, 0x06}));
}

TEST_F(PolicyManagerTest, AnUnansweredAcknowledgementFailsTheCommand) {
  ASSERT_NO_FATAL_FAILURE(Start("bridge-hs-silent-acknowledge"));
  SPPMCommonResponse response{};
  ASSERT_TRUE(manager->PPMReset(response).Succeeded());
  const SPPMCommandResult result = manager->SetNotificationEnable(response, Mask(0x0001));
  // The status stays the triple of the command itself, so a caller can tell a command without an
  // answer from one whose acknowledgement failed. Both make Succeeded false.
  EXPECT_TRUE(AsyncTransferCompleted(result.status)) << "the command's own answer came";
  EXPECT_FALSE(result.acknowledged);
  EXPECT_FALSE(result.Succeeded());
  // The closing 0x04 shows that the acknowledgement was sent and merely went unanswered, unlike in
  // the timed-out case above.
  EXPECT_EQ(Codes(), (Codes_t{0x01, 0x05, 0x04}));
}

// ---- the initialisation ----

struct InitCase {
  const char* profile;
  uint16_t mask;
  bool ready;
  Codes_t sent;
  std::vector<std::pair<TEST_STATUS, std::string>> lines;  // each logged, in this order
};
// The mask is printed too because one profile is used with two masks.
std::ostream& operator<<(std::ostream& os, const InitCase& c) { return os << c.profile << " " << c.mask; }

class PolicyInitTest : public PolicyManagerTest, public testing::WithParamInterface<InitCase> {};

TEST_P(PolicyInitTest, ResetsAndEnablesOrSaysWhyNot) {
  const InitCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(c.profile));
  EXPECT_EQ(manager->InitializePPM(Mask(c.mask)), c.ready);
  // The whole list is compared from the first command on, so an extra command anywhere fails the
  // case, not just one at the end.
  EXPECT_EQ(Codes(), c.sent);
  size_t at = 0;
  for (const auto& [status, text] : c.lines) {
    // The search starts after the previous match, which is what enforces the order; other lines
    // may stand between. rfind with position 0 tests for a prefix, so an expected text may stop
    // early, as the reset's status does at "0x8000", leaving its last digits open.
    auto it = std::find_if(logger.lines.begin() + static_cast<long>(at), logger.lines.end(),
                           [&](const auto& line) { return line.status == status && line.text.rfind(text, 0) == 0; });
    // Has to be fatal: from the end iterator the next line would set the start past the end of the
    // log.
    ASSERT_NE(it, logger.lines.end()) << "missing or out of order: " << text;
    at = static_cast<size_t>(it - logger.lines.begin()) + 1;
  }
}

// In the cases below, a failure after the first reset was answered ends with another 0x01 to put
// the PPM back, while a failed first reset ends at once. Error status is fetched with 0x13 when
// the enable was answered with an error, not when its answer is missing.
INSTANTIATE_TEST_SUITE_P(
    Paths, PolicyInitTest,
    testing::Values(
        InitCase{"bridge-hs", 0x0001, true, {0x01, 0x05, 0x04},
                 {{kInfo, "\nStarting PPM Initialization."},
                  {kInfo, "  Sending PPM Reset Command."},
                  {kInfo, "  Sending Set Notification Enable Command."},
                  {kInfo, "PPM Initialization succeeded."}}},
        // The enable fails with Error Information 0018h: its error status
        // (acknowledged), then a second reset.
        InitCase{"bridge-hs-enable-error", 0x0001, false, {0x01, 0x05, 0x04, 0x13, 0x04, 0x01},
                 {{kError, "Set Notification Enable Command returned an Error.  Sending Get Error Status Command."},
                  {kInfo, "A PPM Command returned with an error:"},
                  {kInfo, "  CC Communication error."},
                  {kInfo, "  Incompatible Connector Partner."},
                  {kAbort, "Aborting PPM Initialization"}}},
        // No Command Completed in the mask: the enable's answer never comes.
        InitCase{"bridge-hs", 0x4000, false, {0x01, 0x05, 0x01},
                 {{kAbort, "Set Notification Enable Command failed."}, {kAbort, "Aborting PPM Initialization"}}},
        // The first reset fails: nothing more is sent.
        InitCase{"bridge-hs-silent", 0x0001, false, {0x01},
                 {{kAbort, "PPM Reset Command failed. (status: 0x00000000, 0x00000008, 0x8000"}}}),
    [](const auto& info) {
      // The mask in decimal keeps the names unique where a profile repeats: bridge_hs_1 and
      // bridge_hs_16384.
      std::string name = std::string(info.param.profile) + "_" + std::to_string(info.param.mask);
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(PolicyManagerTest, AFailedInitialisationSaysTheSecondResetFailedToo) {
  ASSERT_NO_FATAL_FAILURE(Start("bridge-hs-silent-acknowledge"));
  EXPECT_FALSE(manager->InitializePPM(Mask(0x0001)));
  EXPECT_TRUE(logger.Has(kAbort, "Set Notification Enable Command failed."));
  // No 0x13 between the acknowledgement and the reset: the enable itself was answered without an
  // error, and the failure is that its acknowledgement got no answer.
  EXPECT_EQ(Codes(), (Codes_t{0x01, 0x05, 0x04, 0x01}));
  EXPECT_FALSE(logger.Has(kAbort, "PPM Reset Command failed.")) << "the second reset is answered";
}

TEST_F(PolicyManagerTest, TheErrorTextsComeInTheirOrder) {
  ASSERT_NO_FATAL_FAILURE(Start("bridge-hs-enable-error"));
  EXPECT_FALSE(manager->InitializePPM(Mask(0x0001)));
  const size_t cc = IndexOf("  CC Communication error.");
  const size_t partner = IndexOf("  Incompatible Connector Partner.");
  // Both lines must be known to exist first. If the partner line were missing, its SIZE_MAX would
  // satisfy the comparison below.
  ASSERT_NE(cc, SIZE_MAX);
  ASSERT_NE(partner, SIZE_MAX);
  EXPECT_LT(cc, partner) << "bit 4 before bit 3";
  // A text whose bit is not set must stay out of the log.
  EXPECT_EQ(IndexOf("  Unrecognized PPM Command."), SIZE_MAX);
}

TEST_F(PolicyManagerTest, NoErrorInformationLogsOnlyTheHeading) {
  ASSERT_NO_FATAL_FAILURE(Start("bridge-hs"));
  ASSERT_TRUE(manager->InitializePPM(Mask(0x0001)));
  const size_t before = logger.lines.size();
  manager->LogErrorStatus();
  // An exact count, so a text logged without any error bit fails here, and the last line can then
  // be read without doubt about which one it is.
  ASSERT_EQ(logger.lines.size(), before + 1);
  EXPECT_EQ(logger.lines.back().text, "A PPM Command returned with an error:");
  // The first three commands are the reset, enable and acknowledgement of the initialisation. What
  // remains is the error status command and its acknowledgement.
  EXPECT_EQ(SentSince(3), (Codes_t{0x13, 0x04}));
}

TEST_F(PolicyManagerTest, AnErrorStatusThatDoesNotCompleteIsSaid) {
  ASSERT_NO_FATAL_FAILURE(Start("bridge-hs-silent"));
  manager->LogErrorStatus();
  EXPECT_TRUE(logger.Has(kAbort, "Get Error Status Command failed to complete."));
  // The heading is written after the status was read, so a failed read must not leave a heading
  // with nothing under it.
  EXPECT_FALSE(logger.HasText("A PPM Command returned with an error:"));
}

// ---- connector status with the acknowledgement of the notification ----

struct ConnectorCase {
  const char* profile;
  uint8_t connector;
  // Whether the status read and the acknowledgement both succeed. It also decides whether the test
  // enables notifications first, which the silent PPM could not answer.
  bool both;
  Codes_t sent;
  std::vector<std::string> aborts;
};
std::ostream& operator<<(std::ostream& os, const ConnectorCase& c) { return os << c.profile; }

class PolicyConnectorTest : public PolicyManagerTest, public testing::WithParamInterface<ConnectorCase> {};

TEST_P(PolicyConnectorTest, ReadsTheStatusThenAcknowledgesTheNotification) {
  const ConnectorCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(c.profile));
  SPPMCommonResponse response{};
  // The result is left unchecked because the silent profile does not answer the reset either.
  manager->PPMReset(response);
  if (c.both) { ASSERT_TRUE(manager->SetNotificationEnable(response, Mask(0x0001)).Succeeded()); }
  const size_t before = Codes().size();
  SFullGetConnectorStatusResponse status;
  // Fills the buffer with a non-zero pattern so that the check at the end can tell a cleared field
  // from one that happened to be zero.
  std::memset(&status, 0xEE, sizeof status);
  EXPECT_EQ(manager->GetConnectorStatusAndAcknowledge(status, c.connector), c.both);
  // In the answered case the first 0x04 acknowledges the status command and the second the
  // notification. In the silent case there is no command answer to acknowledge, so the one 0x04 is
  // the notification's.
  EXPECT_EQ(SentSince(before), c.sent);
  if (!model->Commands().empty() && !c.sent.empty()) {
    // 0x01 in the third byte marks the acknowledgement of the notification; that of a command
    // would have 0x02.
    EXPECT_EQ(model->Commands().back(), (std::array<uint8_t, 8>{0x04, 0, 0x01, 0, 0, 0, 0, 0}));
  }
  for (const std::string& line : c.aborts) EXPECT_TRUE(logger.Has(kAbort, line)) << line;
  // Checked for the silent PPM, where no answer can have written the field, so the zero must come
  // from the method itself.
  if (!c.both) { EXPECT_EQ(status.common.bNotificationType, 0) << "cleared before the read"; }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, PolicyConnectorTest,
    testing::Values(ConnectorCase{"bridge-hs", 1, true, {0x12, 0x04, 0x04}, {}},
                    // Neither answers: the acknowledgement is sent all the same.
                    ConnectorCase{"bridge-hs-silent", 2, false, {0x12, 0x04},
                                  {"Get Connector Status Command for Connector 2 did not succeed.",
                                   "Acknowledgement of PPM Asynchronous Notification failed."}}),
    [](const auto& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// ---- the end of a manager ----

TEST_F(PolicyManagerTest, DestructionCancelsWhatIsOutstandingAndPauses) {
  // The silent PPM leaves the read below unanswered, so there is something outstanding when the
  // manager goes.
  ASSERT_NO_FATAL_FAILURE(Start("bridge-hs-silent"));
  CTSEvent event;
  event.InitializeManualReset(services->GetTSInterface(), static_cast<tagEVENT_TYPE>(2));
  _BRIDGE_PPM_COMMAND reset;
  CBridgeDevWrapper::InitPPMResetCommandStruct(reset);
  SPPMCommonResponse response{};
  ASSERT_TRUE(AsyncTransferStarted(
      bridge->SendPPMCommandRequestStart(0, reset, 8, &response, sizeof response, event, true, 60000)));
  // Makes the zero after the destruction mean something: one read really was waiting.
  EXPECT_EQ(bench->Controller(0).PendingCount(), 1u);
  const uint64_t before = kx::platform::MonotonicMs();
  // The bridge and the helper stay alive, so what follows is the doing of the manager's
  // destructor. The pending read still refers to the local event and response, and so has to be
  // over before this test returns.
  manager.reset();
  // The comparison is exact, so no other time may pass on this clock between the two readings.
  EXPECT_EQ(kx::platform::MonotonicMs() - before, 50u) << "a pause of 50 ms on the platform clock";
  // The wait has a time of 0, so the event must already be set when the destructor returns.
  EXPECT_EQ(event.WaitOnEvent(0), 0) << "the read was cancelled";
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
}

// ---- the report lines ----

struct ResultLineCase {
  bool acknowledged;
  AsyncTransferResult status;
  const char* line;
};

TEST(PolicyResultLineTest, SaysTheTripleAndTheAcknowledgement) {
  probetest::CapturingLogger logger;
  // A context with nothing but a logger is enough here, because these functions send no command.
  tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0};
  CBridgeXhciHelper helper(&context);
  // The two cases have the same first two values. They show that the status is written as three
  // eight-digit hexadecimal numbers and that the YES also covers commands needing no
  // acknowledgement.
  const ResultLineCase cases[] = {
      {true, {0, 8, 8}, "Command status = (0x00000000, 0x00000008, 0x00000008), ACK_PCR_PAN succeeded: YES (or ack not "
                        "required)."},
      {false, {0, 8, static_cast<RETURN_CODE>(0x80005001u)},
       "Command status = (0x00000000, 0x00000008, 0x80005001), ACK_PCR_PAN succeeded: NO."},
  };
  for (const ResultLineCase& c : cases) {
    SPPMCommandResult result;
    result.acknowledged = c.acknowledged;
    result.status = c.status;
    LogPPMCommandResult(helper, result);
    EXPECT_EQ(logger.lines.back().status, TEST_STATUS_ERROR);
    EXPECT_EQ(logger.lines.back().text, c.line);
  }
  LogPPMCommandStatus(helper, {static_cast<RETURN_CODE>(0x80004008u), static_cast<RETURN_CODE>(0x80000000u), 0});
  EXPECT_EQ(logger.lines.back().text, "Command status = (0x80004008, 0x80000000, 0x00000000).");
  const size_t count = logger.lines.size();
  // A null logger must be tolerated. The first logger is still at hand, so its unchanged line
  // count shows that the text did not go elsewhere.
  tagKX_IOPTRS silent{nullptr, nullptr, nullptr, nullptr, 0};
  CBridgeXhciHelper quiet(&silent);
  LogPPMCommandStatus(quiet, {0, 0, 0});
  EXPECT_EQ(logger.lines.size(), count) << "no logger, no line";
}

TEST(PolicyResultLineTest, SucceededNeedsTheAcknowledgementAndACompletedTriple) {
  SPPMCommandResult result;
  // A result that was not filled in must count as a failure, so that a path that returns early
  // cannot pass for a success.
  EXPECT_FALSE(result.Succeeded()) << "nothing sent yet";
  result.status = {0, 8, 8};
  EXPECT_FALSE(result.Succeeded());
  result.acknowledged = true;
  EXPECT_TRUE(result.Succeeded());
  // The first two values still look complete and the acknowledgement stands; the failure code in
  // the third place alone has to be enough to deny success.
  result.status = {0, 8, static_cast<RETURN_CODE>(0x80004000u)};
  EXPECT_FALSE(result.Succeeded());
}

TEST(BridgeHelperTest, LogsABridgeRowAndNothingForATagPastTheCatalogue) {
  probetest::CapturingLogger logger;
  tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0};
  CBridgeXhciHelper helper(&context);
  Bridge_LogAssert(helper, 0);
  ASSERT_FALSE(logger.lines.empty());
  EXPECT_EQ(logger.lines.back().text,
            "(BRIDGE: 1.4.1) A Billboard Only USB Type-C\u2122 Bridge shall have no Connectors.");
  // Tag 521 must add one line; 522 and the largest unsigned value must add none. The count is
  // therefore lines + 1 after 521 and still lines + 1 at the end, which pins the limit from both
  // sides.
  const size_t lines = logger.lines.size();
  helper.LogBridgeAssert(521);
  EXPECT_EQ(logger.lines.size(), lines + 1) << "the catalogue's last row";
  helper.LogBridgeAssert(522);
  Bridge_LogAssert(helper, 0xFFFFFFFFu);
  EXPECT_EQ(logger.lines.size(), lines + 1);
}

}  // namespace
}  // namespace bridgetest
