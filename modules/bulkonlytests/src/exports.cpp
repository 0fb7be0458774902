// The bulk-only tests from their context to their end: the set-up of the
// configuration and the mass-storage interface with its two bulk pipes, the
// walk over interfaces and LUNs, and the services the transport reaches the
// device through (the rig's endpoints, control requests, re-enumeration and
// the operator's prompts).
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TextFormat.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <probeservices/device_state.h>
#include <probeservices/port_helpers.h>
#include <probeservices/suite_start.h>
#include <probeservices/xhci_helper.h>
#include <promptkit/gui_event.h>
#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>

#include "bulkonlytests/cases.h"
#include "bulkonlytests/class_requests.h"
#include "bulkonlytests/command_set.h"
#include "bulkonlytests/device_checks.h"
#include "bulkonlytests/error_recovery.h"
#include "bulkonlytests/exports.h"
#include "bulkonlytests/frame.h"
#include "bulkonlytests/scsi.h"
#include "bulkonlytests/transport.h"

using namespace bot;

namespace {

// Carries both bits because an aborted step also counts as a failed one. Tests OR it into their
// status, so bits set earlier by other interfaces or LUNs stay set.
constexpr TEST_STATUS kFailAndAbort = TEST_STATUS_FAIL | TEST_STATUS_ABORT;
constexpr uint32_t kNoticeMs = 3000;
constexpr uint32_t kVerdictNoticeMs = 5000;
// The four low bits must all be set for the compliant verdict. With 0x0B collected, 0x0B & 0x0F is
// 0x0B, not 0x0F, and the device is reported as not compliant.
constexpr uint32_t kAllBootabilityBits = 0x0F;
constexpr uint8_t kNoBlock = 0xFF;  // Configure: the configuration block is not read
// A device qualifier descriptor is 10 bytes long; a reply with at least that many bytes counts as
// an answered request in the interface descriptor test.
constexpr uint32_t kQualifierLength = 10;
constexpr uint32_t kWarningTimeoutMs = 30000;
constexpr uint32_t kReattachPauseMs = 500;
// Five tries with a pause of 500 ms after each give the device about 2.5 seconds, plus the time
// the enumerations take, before the operator is asked.
constexpr uint8_t kSilentReattachTries = 5;
// Two minutes of tries at the pause for the operator to bring the device back.
constexpr uint32_t kPromptedReattachTries = 240;

// Call it with a failed code: it does not test for success, and whatever is not kAbort, 0
// included, comes back as TEST_STATUS_FAIL.
TEST_STATUS FailureBits(RETURN_CODE rc) { return rc == kAbort ? kFailAndAbort : TEST_STATUS_FAIL; }

// A result line of the configuration queries, in bold; nothing without a logger.
void BoldLine(KXLogger* logger, const char* text) {
  if (logger == nullptr) return;
  CFormatInfo bold;
  bold.setBold(KX_TEXT_BOLD, true);
  logger->DoWrite(TEST_STATUS_INFO, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_INFO), &bold, text);
}

// The index is widened to unsigned to match %u. Both texts fit the 96 characters with a
// three-digit index.
void ConfigurationLine(KXLogger* logger, bool supports, uint8_t index) {
  std::array<char, 96> text{};
  std::snprintf(text.data(), text.size(), supports ? "The Current Configuration (index %u) supports MSC."
                                                   : "The Current Configuration (index %u) does NOT support MSC.",
                static_cast<unsigned>(index));
  BoldLine(logger, text.data());
}

// What identifies the device under test when it comes back.
struct BOTDeviceIdentity {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  // This is the index of the serial number string, not its text, so two units of one model that
  // use the same index look alike in the comparison.
  uint16_t serialIndex = 0;
  uint8_t parentPort = 0;
};

// Take the identity while the device is still on the bus. The callers do so before a step that may
// lose the device, because WaitForReattach needs it afterwards. A null device gives an identity of
// zeros, and a failed read is not reported.
BOTDeviceIdentity IdentityOf(CDevice* device) {
  BOTDeviceIdentity id;
  if (device == nullptr) return id;
  (void)device->GetVidPidSerialNumber(&id.idVendor, &id.idProduct, &id.serialIndex);
  (void)device->GetParentHubPort(&id.parentPort);
  return id;
}

// All four fields must agree. The same model plugged in behind parent port 3 instead of 2 is a
// different device here, which is why the prompts insist on the original port.
bool SameIdentity(const BOTDeviceIdentity& a, const BOTDeviceIdentity& b) {
  return a.idVendor == b.idVendor && a.idProduct == b.idProduct && a.serialIndex == b.serialIndex &&
         a.parentPort == b.parentPort;
}

// A notice the operator sees in a Debug run only (the log has it anyway).
void ShowTimedNotice(CXhciHelper& helper, const char* text, uint32_t ms) {
  // Without a debug run or a user interface this returns at once, so a caller must not count on
  // the pause.
  if (CAppState::GetRunType() != RUN_TYPE_DEBUG || helper.UserInput() == nullptr) return;
  CTUGuiEvent event(0);
  // A negative result means the dialog did not come up, so there is nothing to wait for or to
  // close. Otherwise the wait ends with OK or after `ms`, whichever is first, and the dialog is
  // then taken down.
  if (helper.UserInput()->DisplayInfoToUser(text, 0, true, &event, "OK", nullptr) < 0) return;
  (void)event.WaitOnEvent(ms);
  (void)helper.UserInput()->TerminateDialog();
}

// One bulk pipe of the interface: its descriptor's address and packet size,
// so the pipe can be made again on a device that came back.
struct PipeSpec {
  // The endpoint number without the direction bit; Make puts the direction back in bit 7.
  uint8_t number = 0;
  uint32_t maxPacket = 0;
};

// The two bulk pipes of a mass-storage interface, owned by the running test.
class BulkPipes {
 public:
  // Endpoints still held are closed before they are destroyed, so an early return from a test
  // leaves no pipe open.
  ~BulkPipes() { Release(); }

  // The pointer is borrowed. It is null until Allocate succeeds and becomes stale after Release or
  // MoveTo, so fetch it again for each transfer instead of keeping it.
  CTestDeviceEndPoint* Out() const { return out_.get(); }
  CTestDeviceEndPoint* In() const { return in_.get(); }
  // The numbers come from the stored descriptor values, which Release leaves alone. They mean
  // something only after Allocate has run for that direction.
  uint8_t OutNumber() const { return outSpec_.number; }
  uint8_t InNumber() const { return inSpec_.number; }

  // BOTCommon_AllocateBulkEndpoint for one direction.
  RETURN_CODE Allocate(CXhciHelper& helper, BotLog& log, std::span<const uint8_t> block, size_t interfaceAt,
                       uint8_t direction) {
    // Direction 1 selects the Bulk-In slot; the callers pass 0 for Bulk-Out.
    std::unique_ptr<CTestDeviceEndPoint>& slot = direction == 1 ? in_ : out_;
    // An occupied slot is refused, not replaced. SetupMscInterface therefore releases both pipes
    // before it allocates for the next interface.
    if (slot) {
      log.AbortLine("Bulk endpoint already allocated\n");
      return kAbort;
    }
    // `interfaceAt` is the offset of the interface descriptor in the configuration block, and the
    // result is the offset of the endpoint descriptor. kFailed tells the caller that the interface
    // lacks the endpoint, as opposed to kAbort for a bench problem.
    const std::optional<size_t> at = FindBulkEndpoint(block, interfaceAt, direction);
    if (!at) return kFailed;
    PipeSpec spec;
    // Byte 2 of an endpoint descriptor is its address, with the number in the low four bits: 0x81
    // gives 1.
    spec.number = block[*at + 2] & 0x0F;
    // The packet size is stored low byte first: the bytes 00 02 give 0x0200, or 512.
    spec.maxPacket = static_cast<uint32_t>(block[*at + 4] | block[*at + 5] << 8);
    (direction == 1 ? inSpec_ : outSpec_) = spec;
    // Make reads the spec stored just above, so that assignment has to come first. The slot is
    // filled only if the endpoint opens.
    const RETURN_CODE rc = Make(helper, helper.GetDevice(), direction, slot);
    if (rc == kAbort) log.AbortLine("Unable to create new Bulk endpoint\n");
    return rc;
  }

  // BOTCommon_ReleaseEndpoint: Bulk-Out, then Bulk-In.
  void Release() {
    // Empty slots are skipped, so a second call does nothing. Finish, Broken and the destructor
    // can all call this without knowing what was released before.
    ReleaseOne(out_);
    ReleaseOne(in_);
  }
  // Closes the endpoints but keeps the objects. ResetDevice depends on this: MoveTo makes a pipe
  // again only where its slot is still filled.
  void Close() {
    if (out_) (void)out_->Close();
    if (in_) (void)in_->Close();
  }
  // Changes to the endpoint are committed before it is opened again. A pipe that was not allocated
  // is passed over without an error.
  void Reopen(Pipe pipe) {
    CTestDeviceEndPoint* endpoint = pipe == Pipe::In ? in_.get() : out_.get();
    if (endpoint == nullptr) return;
    (void)endpoint->CommitChanges(false, true);
    (void)endpoint->ReOpenEndpoint();
  }
  // The device came back as another object: each pipe is made again on it
  // (the old endpoints still point at the device that went away).
  void MoveTo(CXhciHelper& helper, CDevice* device) {
    // The old endpoint is dropped before the new one is made, so if Make fails the slot stays
    // empty and `pipesPresent` reports the loss. Number and packet size come from the stored spec;
    // the descriptor is not read again.
    if (out_) {
      out_.reset();
      (void)Make(helper, device, 0, out_);
    }
    if (in_) {
      in_.reset();
      (void)Make(helper, device, 1, in_);
    }
  }

 private:
  // Builds an endpoint on `device` from the stored spec and hands it to `slot` once it is open.
  // The device is a parameter because after a reset the pipes have to go to the object that came
  // back.
  RETURN_CODE Make(CXhciHelper& helper, CDevice* device, uint8_t direction, std::unique_ptr<CTestDeviceEndPoint>& slot) {
    CXhciTestServices* services = helper.GetTestServices();
    if (services == nullptr || device == nullptr) return kAbort;
    const PipeSpec& spec = direction == 1 ? inSpec_ : outSpec_;
    // The endpoint belongs to this local pointer while it is configured. Its address joins number
    // and direction: number 2 gives 0x82 for direction 1 and 0x02 for direction 0.
    auto endpoint = std::make_unique<CTestDeviceEndPoint>(services->GetTSInterface(), device,
                                                          _TEST_USB2_EP_GEN_CAPABILITIES{}, 255, false);
    (void)endpoint->SetTransferType(TS_USB_ENDPOINT_BULK);
    (void)endpoint->SetEndPointAddress(static_cast<uint8_t>(spec.number | (direction << 7)));
    (void)endpoint->SetMaxPacketSize(spec.maxPacket);
    (void)endpoint->SetMaxBurst(0);
    (void)endpoint->SetMult(0);
    (void)endpoint->SetBytesPerInterval();
    // With a nonzero result the local pointer destroys the endpoint on return and `slot` keeps
    // what it held.
    const RETURN_CODE rc = endpoint->Open();
    if (rc != 0) return rc;
    slot = std::move(endpoint);
    return 0;
  }
  static void ReleaseOne(std::unique_ptr<CTestDeviceEndPoint>& endpoint) {
    if (!endpoint) return;
    (void)endpoint->Close();
    endpoint.reset();
  }

  std::unique_ptr<CTestDeviceEndPoint> out_;
  std::unique_ptr<CTestDeviceEndPoint> in_;
  PipeSpec outSpec_;
  PipeSpec inSpec_;
};

// One test of the module, from its context to its end.
class BotTest {
 public:
  // A null context gets this far without being dereferenced here: the log is given a null logger,
  // and Open is where the context is judged.
  explicit BotTest(tagKX_IOPTRS* context)
      : context_(context), helper_(context), log_(context != nullptr ? context->pLogger : nullptr) {}
  // Frees the descriptor memory on the returns that skip Finish and Broken. The pipes are closed
  // by their own destructor.
  ~BotTest() { FreeConfiguration(); }

  CXhciHelper& Helper() { return helper_; }
  BotLog& Log() { return log_; }
  BulkPipes& Pipes() { return pipes_; }
  // A view into memory owned by `configuration_`. FreeConfiguration ends it, so spans and offsets
  // taken from it must not be used after Finish or Broken.
  std::span<const uint8_t> Block() const { return block_; }

  // The first context check: false when the test returns `Start()`'s failure at once.
  bool Open() {
    // The result is kept so that StartStatus reports on this same check. It also seeds the running
    // status, so bits it carries stay in the verdict.
    start_ = helper_.ValidatePointers();
    status_ = start_;
    return StatusUsable(start_);
  }
  TEST_STATUS StartStatus() { return helper_.ValidatePointerFail(start_); }
  // Checks the context afresh on each call and leaves the running status alone. Tests call it
  // after steps that may re-enumerate the device.
  bool ContextUsable() { return StatusUsable(helper_.ValidatePointers()); }
  // The context check failed mid-test: everything released, the helper's verdict.
  TEST_STATUS Broken() {
    // Neither StopTest nor the unconfigure step runs on this path, and the status gathered so far
    // is not part of the result: the failed context check alone decides it.
    pipes_.Release();
    FreeConfiguration();
    return helper_.ValidatePointerFail(helper_.ValidatePointers());
  }
  // Returned by reference so that the test bodies can OR their bits straight into the verdict that
  // Finish hands to StopTest.
  TEST_STATUS& Status() { return status_; }

  void AskConfigurationIndex(uint8_t& index) {
    // The caller's index goes in as the starting value of the query, and the answer is narrowed
    // back to the one byte that the descriptor calls take.
    uint32_t value = index;
    (void)KXDevice_GetIntegerValue(helper_.GetLogger(), helper_.UserInput(), &value, "Configuration Index", 255, 1);
    index = static_cast<uint8_t>(value);
  }

  RETURN_CODE SetupTest(uint8_t configIndex, const char* title, bool startTest = true);
  RETURN_CODE SetupMscInterface(size_t interfaceAt, uint8_t configIndex, uint8_t& luns);
  TransportServices Services(uint8_t interfaceNumber);
  ReadyPrompt Prompt();

  // The end of every test: the device left addressed without a configuration.
  TEST_STATUS Finish() {
    // The pipes are closed while the configuration that defines them is still set. Only then is
    // the device taken out of it.
    pipes_.Release();
    FreeConfiguration();
    log_.Info("Unconfiguring the device\n");
    (void)KXDevice_InitializeDeviceState(&helper_, static_cast<tagKX_DEVICE_STATE>(1), 0);
    return helper_.StopTest(status_);
  }
  void FreeConfiguration() {
    // The view is cleared together with the pointer because it looks into the same memory. With
    // the pointer at null, the later call from the destructor frees nothing twice.
    if (configuration_ != nullptr) KXHelper::ReleaseMemory(configuration_);
    configuration_ = nullptr;
    block_ = {};
  }
  CDevice* WaitForReattach(bool powerCycle, const BOTDeviceIdentity& identity, uint8_t configIndex);
  ClassRequestServices ClassServices(uint8_t configIndex);
  DeviceCheckServices DeviceServices();
  // Configures the device for the interface and serial number tests: row 0,
  // 1 or (reading the block) 4 or 5 on a failure.
  bool Configure(uint8_t deviceState, uint8_t configIndex, uint8_t blockIndex, bool otherSpeed);

 private:
  RETURN_CODE BulkTransfer(CEndPoint* endpoint, uint8_t* buffer, uint32_t& length, uint32_t option);
  RETURN_CODE ClassRequest(uint8_t request, uint16_t value, uint16_t index, bool in, uint8_t* data, uint16_t length,
                           uint16_t timeoutMs);
  bool ResetDevice();

  // Kept beside the helper because the port re-enumeration in ResetDevice takes the context
  // itself.
  tagKX_IOPTRS* context_;
  CXhciHelper helper_;
  LoggerBotLog log_;
  // Declared after `helper_` and so destroyed before it: the endpoints are closed while the helper
  // still exists.
  BulkPipes pipes_;
  TEST_STATUS start_ = TEST_STATUS_SUCCESS;
  TEST_STATUS status_ = TEST_STATUS_SUCCESS;
  // Filled by GetFullConfigDescriptor in SetupTest or Configure, and owned here until
  // FreeConfiguration.
  _USB_CONFIGURATION_DESCRIPTOR* configuration_ = nullptr;
  std::span<const uint8_t> block_;
};

// Brings the device into the configuration, gets the operator's consent and reads the
// configuration block, each step running only if the one before succeeded. A failure still ends in
// the wait for the device, so that it can be back for what follows, but the failure code is
// returned even when the device is found again.
RETURN_CODE BotTest::SetupTest(uint8_t configIndex, const char* title, bool startTest) {
  if (StatusBroken(helper_.ValidatePointers())) {
    helper_.LogValidatePointerFail(TEST_STATUS_WARNING, nullptr);
    return kAbort;
  }
  // Taken before the first request, because the failure path below needs it when the device may
  // already be gone.
  const BOTDeviceIdentity identity = IdentityOf(helper_.GetDevice());
  std::array<char, 256> heading{};
  if (title != nullptr)
    std::snprintf(heading.data(), heading.size(), "%s (Configuration Index %d)", title, configIndex);
  else
    std::snprintf(heading.data(), heading.size(), "Starting <unknown> Test (Configuration Index %d)", configIndex);
  // The power-up test passes false: it has started the test under its own title before the
  // operator unplugs the device.
  if (startTest) (void)helper_.StartTest(heading.data());
  RETURN_CODE rc = 0;
  uint8_t value = 0;
  // The index counts descriptors from 0, while SetConfiguration needs the value written inside the
  // descriptor. Index 0 commonly carries the value 1, so the two must not be swapped.
  rc = helper_.GetConfigValueForConfigIndex(configIndex, &value);
  if (Failed(rc)) {
    log_.Error("Could not get configuration value for config index %x\n", configIndex);
    log_.AssertUsb2(0);
  } else {
    log_.Info("Configuring device, set configuration = 0x%x\n", value);
    rc = KXDevice_InitializeDeviceState(&helper_, static_cast<tagKX_DEVICE_STATE>(2), value);
    if (Failed(rc)) log_.AssertUsb2(1);
  }
  if (!Failed(rc)) {
    log_.Info("NOTE: It is expected the device has reset the data toggles on all Bulk endpoints after the above "
              "SetConfiguration call\n");
    // Once the operator has accepted, the flag in the shared state keeps later tests from asking
    // again. The power-up test clears the switch around its set-up to go without the question.
    if (State().warningSwitch && !State().warningAccepted) {
      // Consent has to be explicit: with no user interface, or with a prompt that fails, the
      // set-up ends just as if ABORT had been clicked.
      bool ok = false;
      const RETURN_CODE asked =
          helper_.UserInput() == nullptr
              ? kFailed
              : helper_.UserInput()->GetBooleanDecision(
                    "WARNING: The following test might destroy ALL data on this disk.  To continue with all tests, "
                    "click OK.  To abort this test, click ABORT\n",
                    "OK", "ABORT", &ok, kWarningTimeoutMs, nullptr, nullptr);
      if (!Failed(asked) && ok) {
        State().warningAccepted = true;
      } else {
        log_.AbortLine("User aborted tests!\n");
        rc = kAbort;
      }
    }
  }
  if (!Failed(rc)) {
    // `configuration_` is overwritten here, so an earlier block must have been freed already. Each
    // test object runs the set-up once.
    rc = helper_.GetFullConfigDescriptor(configIndex, &configuration_);
    if (Failed(rc) || configuration_ == nullptr) {
      log_.Error("Error getting Configuration Descriptor\n");
      log_.AssertUsb2(4);
      // A call that reports success without handing over a block is turned into a failure, so the
      // code below and the callers can rely on the view.
      if (!Failed(rc)) rc = kFailed;
    } else {
      const auto* bytes = reinterpret_cast<const uint8_t*>(configuration_);
      // Bytes 2 and 3 hold the total length, low byte first, covering the configuration with its
      // interfaces and endpoints. 20 00 gives 32 bytes: 9 for the configuration, 9 for one
      // interface and 7 for each of two endpoints.
      block_ = std::span<const uint8_t>(bytes, bytes[2] | bytes[3] << 8);
    }
  }
  // This also runs after the operator refused the warning. The device is put back in the requested
  // configuration, not left wherever the failed step stopped.
  if (Failed(rc)) {
    log_.Info("Re-enumerating device\n");
    (void)WaitForReattach(true, identity, configIndex);
  }
  (void)CUIUpdate::DoUpdate(false, false);
  return rc;
}

// The device is looked for at its port (its root port and route string, by
// VID, PID, serial number index and parent port) until it is back there in
// the configuration asked for, or the operator presses ABORT at the prompt.
// Without an operator, or with a prompt that cannot be shown, nobody could
// end the wait: it ends there, with no device.
CDevice* BotTest::WaitForReattach(bool powerCycle, const BOTDeviceIdentity& identity, uint8_t configIndex) {
  // The check that tolerates a missing device is used, because a device that is off the bus is the
  // normal case here.
  const TEST_STATUS valid = helper_.ValidatePointersDUTOptional();
  // A plain warning passes. Another status needs at least one bit of 0x04000001 and neither of the
  // two top bits.
  if (!(valid == TEST_STATUS_WARNING || ((valid & 0x04000001u) != 0 && (valid & 0xC0000000u) == 0))) {
    helper_.LogValidatePointerFail(TEST_STATUS_WARNING, nullptr);
    return nullptr;
  }
  const char* text = powerCycle ? "Please disconnect device, power cycle and plug the device into the original port.\n"
                                : "Please plug device into the original port and turn on power to device.\n";
  // With a power cycle the prompt waits for five quiet tries: each failed pass takes one off, and
  // the sixth pass finds 0 and shows it. Without one the count starts at 0 and the operator is
  // asked before the first try.
  uint32_t silent = powerCycle ? kSilentReattachTries : 0;
  CTUGuiEvent event(0);
  bool shown = false;
  CDevice* found = nullptr;
  for (;;) {
    // The prompt is shown once and stays up while the loop goes on looking, so the operator need
    // not confirm that the device is plugged in.
    if (silent == 0 && !shown) {
      if (helper_.UserInput() == nullptr) break;
      shown = helper_.UserInput()->DisplayInfoToUser(text, 0, true, &event, "ABORT", nullptr) >= 0;
      if (!shown) break;
    }
    // Looked at before each try, so an ABORT pressed during the pause ends the wait even if the
    // device has just returned.
    if (shown && event.IsEventSet() && event.WasUserInputReceived()) {
      log_.Error("User aborted while device not ready.\n");
      break;
    }
    const RETURN_CODE back = helper_.ReEnumerateAllAndFindDeviceAtRouteString(configIndex, TEST_STATUS_WARNING);
    // A device found at the port is not enough. If another model was plugged in there, the
    // identity differs and the search goes on.
    if (!Failed(back) && helper_.GetDevice() != nullptr && SameIdentity(IdentityOf(helper_.GetDevice()), identity)) {
      found = helper_.GetDevice();
      break;
    }
    // Stops at 0, since the count is unsigned and would wrap; 0 is also what lets the prompt
    // appear.
    if (silent > 0) --silent;
    kx::platform::SleepMs(kReattachPauseMs);
  }
  // Closed on success and on abort alike, and only if it was shown.
  if (shown) (void)helper_.UserInput()->TerminateDialog();
  // Set even when nothing was found: the helper then holds null instead of an object from an
  // enumeration that did not match.
  helper_.SetDevice(found);
  return found;
}

// Selects the interface, opens its two pipes and asks for its LUN count, stopping at the first
// failure. `interfaceAt` must be an offset in the current block. On success both pipes are open
// and `luns` is the count that the callers walk from `luns - 1` down to 0.
RETURN_CODE BotTest::SetupMscInterface(size_t interfaceAt, uint8_t configIndex, uint8_t& luns) {
  // Allocate refuses a filled slot, so pipes left from the previous interface have to go first.
  pipes_.Release();
  if (!ContextUsable()) {
    helper_.LogValidatePointerFail(TEST_STATUS_WARNING, nullptr);
    return kAbort;
  }
  // Needed by the failure path at the end, when the device may no longer answer.
  const BOTDeviceIdentity identity = IdentityOf(helper_.GetDevice());
  // Byte 2 of an interface descriptor is its number and byte 3 its alternate setting.
  const uint8_t number = block_[interfaceAt + 2];
  const uint8_t alternate = block_[interfaceAt + 3];
  log_.Info("Setting device interface, interface number = 0x%x and alternate setting = 0x%x\n", number, alternate);
  RETURN_CODE rc = helper_.GetDevice()->SetInterface(number, alternate);
  if (Failed(rc)) {
    // Only an interface with alternate settings must take SET_INTERFACE.
    if (alternate != 0 || NextInterfaceSameNumber(block_, interfaceAt)) {
      log_.Error("SetInterface failed for interface number = 0x%x and alternate setting = 0x%x\n", number, alternate);
      log_.AssertUsb2(47);
    } else {
      // The interface has setting 0 and no second descriptor with its number, so there is nothing
      // to switch. A device may refuse the request in that case, and the set-up goes on.
      rc = 0;
    }
  }
  if (!Failed(rc)) {
    log_.Info("NOTE: It is expected the device has reset the data toggles on all Bulk endpoints after the above "
              "SetInterface call\n");
    rc = pipes_.Allocate(helper_, log_, block_, interfaceAt, 0);
    // kAbort means the bench could not make the endpoint; another failure is put down to the
    // device and gets an assertion.
    if (rc == kAbort) {
      log_.AbortLine("Bulk-Out endpoint allocation failed\n");
    } else if (Failed(rc)) {
      log_.Error("No valid Bulk-Out endpoint found\n");
      log_.AssertUsb2(498);
    }
  }
  if (!Failed(rc)) {
    rc = pipes_.Allocate(helper_, log_, block_, interfaceAt, 1);
    // kAbort needs no line here, because Allocate has already logged it.
    if (rc == kFailed) {
      log_.Error("No valid Bulk-In endpoint found\n");
      log_.AssertUsb2(498);
    }
  }
  if (!Failed(rc)) {
    log_.Info("Issuing Get Max LUN request\n");
    uint8_t maxLun = 0;
    // Built after both allocations because Services copies the endpoint numbers. Taken earlier it
    // would carry those of the previous interface.
    const TransportServices services = Services(number);
    const RETURN_CODE asked = GetMaxLun(services, maxLun);
    rc = JudgeMaxLun(log_, asked, maxLun, luns);
  }
  // The pipes are closed before the device is re-enumerated, since they refer to the present
  // device object. The block is left in place, so the caller can go on to the next interface with
  // its offsets still valid.
  if (Failed(rc)) {
    pipes_.Release();
    log_.Info("Re-enumerating device\n");
    (void)WaitForReattach(true, identity, configIndex);
  }
  return rc;
}

// Packs one transfer into the callbacks of a TransferWait and lets WaitForBulkTransfer run them.
// `length` is the size to move on entry and is handed to the wait for the result. The callbacks
// capture locals by reference, which holds because the wait ends before this function returns.
RETURN_CODE BotTest::BulkTransfer(CEndPoint* endpoint, uint8_t* buffer, uint32_t& length, uint32_t option) {
  if (endpoint == nullptr) return kAbort;
  CXhciTestServices* services = helper_.GetTestServices();
  if (services == nullptr) return kAbort;
  CTUGuiEvent progress(0);
  CTSEvent event(services->GetTSInterface(), TS_EVENT_DEFAULT);
  CUserInput* input = helper_.UserInput();
  // The requested size is copied because `length` itself is passed to the wait as its output.
  const uint32_t wanted = length;
  TransferWait wait;
  // The call takes the completion event, and the end of the transfer is learned from that event
  // through the callbacks below, not from this return value.
  wait.start = [&] {
    return endpoint->DoTransfer(buffer, wanted, &event, ModuleTimeouts().bulkMs, 255, option);
  };
  wait.completed = [&](uint32_t ms) { return event.WaitOnEvent(ms) == 0; };
  wait.status = [&] { return event.GetStatus(false); };
  wait.transferred = [&] { return event.GetLengthTransfered(); };
  // After the cancel the wait for the event has no time limit. Until the request has really ended,
  // the driver may still use the buffer and the event, and both may be gone once this function
  // returns.
  wait.cancel = [&] {
    (void)services->CancelIo(event.GetOverlapped());
    (void)event.WaitOnEvent(kx::platform::kInfinite);
  };
  // For a new count the old dialog is closed first and a fresh one opened, so dialogs do not pile
  // up. Without a user interface the transfer runs on with no display.
  wait.showProgress = [&](uint32_t secondsLeft, bool replace) {
    if (input == nullptr) return;
    if (replace) (void)input->TerminateDialog();
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "Processing device request...\n\n  Timeout in %d seconds.\n",
                  static_cast<int>(secondsLeft));
    (void)input->DisplayInfoToUser(text.data(), 0, true, &progress, nullptr, nullptr);
  };
  wait.closeProgress = [&] {
    if (input != nullptr) (void)input->TerminateDialog();
  };
  return WaitForBulkTransfer(wait, ModuleTimeouts().bulkMs, length);
}

RETURN_CODE BotTest::ClassRequest(uint8_t request, uint16_t value, uint16_t index, bool in, uint8_t* data,
                                  uint16_t length, uint16_t timeoutMs) {
  CDevice* device = helper_.GetDevice();
  // The same code stands for a missing device in the endpoint callbacks of Services, so the
  // transport sees one result for this case.
  if (device == nullptr) return static_cast<RETURN_CODE>(0x80008008u);
  tagTS_CONTROL_REQUEST r;
  r.recipient = TS_RECIPIENT_INTERFACE;
  // 0x20 marks a class request. Direction and recipient have their own fields; for a read from an
  // interface the three make up the request type byte 0xA1 on the wire.
  r.requestType = 0x20;
  r.direction = in ? 1 : 0;
  r.bRequest = request;
  r.wValue = value;
  r.wIndex = index;
  // Just the buffer of the chosen direction is filled in; the other side keeps what the request
  // structure starts with.
  if (in) {
    r.pInBuffer = data;
    r.inLength = length;
  } else {
    r.pOutBuffer = data;
    r.outLength = length;
  }
  return device->DoDeviceRequest(r, nullptr, nullptr, timeoutMs);
}

// BOTCommon_ResetDevice: the pipes closed, the port re-enumerated (the
// operator asked when the device does not come back), the helper taken
// from the context again and the pipes made on the device that came back.
bool BotTest::ResetDevice() {
  // Closed while the old device object still exists. The endpoint objects stay so that MoveTo
  // knows which pipes to make again.
  pipes_.Close();
  CDevice* device = helper_.GetDevice();
  CDevice* back = KXHelper_ReEnumeratePort(context_, helper_.GetTestServices(), device, helper_.GetLogger(), 1);
  // Runs before the result is looked at, so the helper matches the context even if the device did
  // not return. MoveTo also takes the test services from the helper.
  helper_.Reinitialize();
  if (back == nullptr) return false;
  pipes_.MoveTo(helper_, back);
  return true;
}

// Gives the transport its access to the device as callbacks into this object, so the result must
// not outlive the BotTest. The endpoint numbers are copied: call it after the pipes are allocated,
// once per interface.
TransportServices BotTest::Services(uint8_t interfaceNumber) {
  TransportServices s;
  s.interfaceNumber = interfaceNumber;
  s.outNumber = pipes_.OutNumber();
  s.inNumber = pipes_.InNumber();
  // The pipes are looked up when a callback runs, not when it is made. After resetDevice the same
  // services therefore reach the new endpoints, whose numbers have not changed.
  s.pipesPresent = [this] { return pipes_.Out() != nullptr && pipes_.In() != nullptr; };
  s.validate = [this] { return helper_.ValidatePointers(); };
  s.validateFail = [this](TEST_STATUS status, const char* text) { helper_.LogValidatePointerFail(status, text); };
  // A missing pipe arrives as null and comes back from BulkTransfer as kAbort.
  s.bulk = [this](Pipe pipe, uint8_t* buffer, uint32_t& length, uint32_t option) {
    return BulkTransfer(pipe == Pipe::In ? pipes_.In() : pipes_.Out(), buffer, length, option);
  };
  s.endpointStatus = [this](uint8_t address, uint16_t& status) {
    // Starts at zero. With no device the function returns before `status` is written, so the
    // caller's value stays as it was.
    std::array<uint8_t, 2> bytes{};
    CDevice* device = helper_.GetDevice();
    if (device == nullptr) return static_cast<RETURN_CODE>(0x80008008u);
    const RETURN_CODE rc = device->GetStatus(TS_RECIPIENT_ENDPOINT, address, 2, bytes.data());
    // Two bytes, low byte first. Bit 0 is the halt flag, so the bytes 01 00 give 0x0001 for a
    // halted endpoint.
    status = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return rc;
  };
  s.clearHalt = [this](uint8_t address) {
    CDevice* device = helper_.GetDevice();
    return device == nullptr ? static_cast<RETURN_CODE>(0x80008008u) : device->ClearEndPointHalt(address, true);
  };
  s.reopen = [this](Pipe pipe) { pipes_.Reopen(pipe); };
  // The transport's class requests carry a zero value and this interface's number as index.
  // ClassServices leaves both open to the checks.
  s.classRequest = [this, interfaceNumber](uint8_t request, bool in, uint8_t* data, uint16_t length,
                                           uint16_t timeoutMs) {
    return ClassRequest(request, 0, interfaceNumber, in, data, length, timeoutMs);
  };
  s.resetDevice = [this] { return ResetDevice(); };
  s.reinitialize = [this] { helper_.Reinitialize(); };
  s.refresh = [] { (void)CUIUpdate::DoUpdate(false, false); };
  s.notice = [this](const char* text) { ShowTimedNotice(helper_, text, kNoticeMs); };
  return s;
}

// The class request checks' device: endpoint 0, and the device found again
// by the identity it has now.
ClassRequestServices BotTest::ClassServices(uint8_t configIndex) {
  ClassRequestServices s;
  s.request = [this](uint8_t request, uint16_t value, uint16_t index, bool in, uint8_t* data, uint16_t length,
                     uint16_t timeoutMs) { return ClassRequest(request, value, index, in, data, length, timeoutMs); };
  // The identity is read when the services are made, not when the callback runs, because by then
  // the device may not answer. Make them while the device is present.
  s.reattach = [this, configIndex, identity = IdentityOf(helper_.GetDevice())] {
    (void)WaitForReattach(true, identity, configIndex);
  };
  s.refresh = [] { (void)CUIUpdate::DoUpdate(false, false); };
  s.notice = [this](const char* text) { ShowTimedNotice(helper_, text, kNoticeMs); };
  return s;
}

DeviceCheckServices BotTest::DeviceServices() {
  DeviceCheckServices s;
  s.deviceDescriptor = [this](uint8_t* buffer, uint16_t length) {
    _USB_DEVICE_DESCRIPTOR descriptor{};
    // No more than the descriptor's 18 bytes are read and copied. A request for 255 ends at 18,
    // and the rest of the caller's buffer is left untouched; a request for 8 copies 8.
    const uint16_t asked = std::min<uint16_t>(length, sizeof descriptor);
    const RETURN_CODE rc = KXCommon_GetDeviceDescriptor(descriptor, helper_.GetDevice(), asked);
    // Copied whatever the result was, so the caller has to look at the return code before it uses
    // the bytes.
    std::memcpy(buffer, &descriptor, asked);
    return rc;
  };
  s.stringDescriptor = [this](uint8_t index, uint16_t languageId, uint8_t* buffer, uint16_t length) {
    // Read into storage aligned for the descriptor's UTF-16 units.
    std::vector<uint16_t> aligned((length + 1u) / 2u + 1u, 0);
    // The storage is counted in 16-bit units, rounded up, with one to spare: a length of 255 gives
    // 129 units or 258 bytes, so an odd length still fits.
    auto* descriptor = reinterpret_cast<_USB_STRING_DESCRIPTOR*>(aligned.data());
    const RETURN_CODE rc = KXCommon_GetStringDescriptor(*descriptor, length, index, languageId, helper_.GetDevice());
    std::memcpy(buffer, aligned.data(), length);
    return rc;
  };
  s.testString = [this](uint8_t index) { return KXDevice_TestStringDescriptor(&helper_, index, "iSerialNumber", false); };
  // Uses the same state and value as Finish, so a check can leave the configuration before its
  // test ends.
  s.unconfigure = [this] { (void)KXDevice_InitializeDeviceState(&helper_, static_cast<tagKX_DEVICE_STATE>(1), 0); };
  s.notice = [this](const char* text) { ShowTimedNotice(helper_, text, kNoticeMs); };
  return s;
}

// A leaner set-up than SetupTest: no data warning, no pipes and no wait for the device on failure.
// The caller starts the test itself and adds the failure bit when this returns false.
bool BotTest::Configure(uint8_t deviceState, uint8_t configIndex, uint8_t blockIndex, bool otherSpeed) {
  uint8_t value = 0;
  if (Failed(helper_.GetConfigValueForConfigIndex(configIndex, &value))) {
    log_.Error("Could not get configuration value for config index %x\n", configIndex);
    log_.AssertUsb2(0);
    return false;
  }
  // The state comes from the test's caller, so the same checks can run in different device states.
  if (Failed(KXDevice_InitializeDeviceState(&helper_, static_cast<tagKX_DEVICE_STATE>(deviceState), value))) {
    log_.AssertUsb2(1);
    return false;
  }
  // The view then stays empty, so a caller passing kNoBlock must not search it for interfaces.
  if (blockIndex == kNoBlock) return true;
  // The block may belong to another index than the configuration just set: the interface
  // descriptor test passes the other speed's index here.
  const RETURN_CODE rc = helper_.GetFullConfigDescriptor(blockIndex, &configuration_);
  if (Failed(rc) || configuration_ == nullptr) {
    log_.Error(otherSpeed ? "Error getting Other Configuration Descriptor\n" : "Error getting Configuration Descriptor\n");
    log_.AssertUsb2(otherSpeed ? 5 : 4);
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(configuration_);
  block_ = std::span<const uint8_t>(bytes, bytes[2] | bytes[3] << 8);
  return true;
}

// The event is shared by `show` and `aborted`, which both run after this function has returned, so
// it lives as long as a copy of the prompt does. `show` and `close` also use this object, which
// must outlive the prompt.
ReadyPrompt BotTest::Prompt() {
  auto event = std::make_shared<CTUGuiEvent>(0);
  ReadyPrompt p;
  p.show = [this, event](const char* text) {
    if (helper_.UserInput() != nullptr)
      (void)helper_.UserInput()->DisplayInfoToUser(text, 0, true, event.get(), "ABORT", nullptr);
  };
  // ABORT is the one button on this prompt, so a set event is read as a press of it.
  p.aborted = [event] { return event->IsEventSet(); };
  p.close = [this] {
    if (helper_.UserInput() != nullptr) (void)helper_.UserInput()->TerminateDialog();
  };
  p.sleep = [](uint32_t ms) { kx::platform::SleepMs(ms); };
  return p;
}

// How a test goes on after one bulk-only interface.
enum class Walk : uint8_t { Next, Finish, Broken };

using InterfaceBody = std::function<Walk(BotTest&, const TransportServices&, uint8_t luns)>;

// The mass-storage interfaces of a set-up test in descriptor order (a CB/CBI
// one only named with `cbCbiLine`), each set up with its two pipes and its LUN
// count and handed to `body`, the pipes released after it. An interface whose
// set-up the operator aborted ends the walk; another whose set-up failed is
// handed to `setupFailed` and the walk goes on with the next. Returns what the
// test returns.
TEST_STATUS WalkMscInterfaces(BotTest& t, uint8_t configIndex, const char* cbCbiLine,
                              const std::function<void(BotTest&)>& setupFailed, const InterfaceBody& body) {
  // With no previous offset the search starts at the head of the block; later calls pass the last
  // offset to move on from there.
  std::optional<size_t> at = FindMscInterface(t.Block(), std::nullopt);
  // A device without a mass-storage interface fails the test here, whichever test asked for the
  // walk.
  if (!at) {
    t.Log().Error("No MSC interface descriptor found\n");
    t.Log().AssertUsb2(495);
    t.Status() |= TEST_STATUS_FAIL;
    return t.Finish();
  }
  for (; at; at = FindMscInterface(t.Block(), at)) {
    // Byte 7 is the interface protocol. 0x00 and 0x01 are the CB/CBI variants and are passed over;
    // bulk-only is 0x50 and goes on.
    if (t.Block()[*at + 7] < 2) {
      t.Log().Info("%s", cbCbiLine);
      continue;
    }
    uint8_t luns = 0;
    const RETURN_CODE rc = t.SetupMscInterface(*at, configIndex, luns);
    // Checked before the result, because a failed set-up has already tried to re-enumerate. If
    // that lost the context, its verdict replaces the set-up's.
    if (!t.ContextUsable()) return t.Broken();
    if (rc == kAbort) {
      t.Status() |= kFailAndAbort;
      break;
    }
    // SetupMscInterface has released the pipes on this path, so the next interface can be set up
    // directly.
    if (Failed(rc)) {
      setupFailed(t);
      continue;
    }
    // The services are made anew for each interface, since endpoint and interface numbers differ.
    const Walk next = body(t, t.Services(t.Block()[*at + 2]), luns);
    if (next == Walk::Broken) return t.Broken();
    if (next == Walk::Finish) return t.Finish();
    // Closes this interface's pipes before the next SET_INTERFACE is sent.
    t.Pipes().Release();
  }
  return t.Finish();
}

// The walk every interface test shares: the first context check, the
// configuration index, the set-up, then the mass-storage interfaces as
// `WalkMscInterfaces` hands them to `body`, an interface whose set-up failed
// counted as a failure.
TEST_STATUS ForEachBulkOnlyInterface(tagKX_IOPTRS* context, uint8_t configIndex, const char* title,
                                     const char* cbCbiLine, const InterfaceBody& body) {
  BotTest t(context);
  if (!t.Open()) return t.StartStatus();
  // Updates the local index, so the set-up and the walk both use the operator's choice.
  t.AskConfigurationIndex(configIndex);
  const RETURN_CODE setup = t.SetupTest(configIndex, title);
  // The test ends through Finish here, not Broken, so the gathered status is kept and the device
  // is still unconfigured.
  if (Failed(setup)) {
    t.Status() |= FailureBits(setup);
    return t.Finish();
  }
  // A successful set-up does not replace this check; the walk uses the device straight away.
  if (!t.ContextUsable()) return t.Broken();
  return WalkMscInterfaces(t, configIndex, cbCbiLine, [](BotTest& failed) { failed.Status() |= TEST_STATUS_FAIL; },
                           body);
}

// What a test does on one LUN once the preliminary procedure ran.
using LunStep = std::function<void(BotTest&, const TransportServices&, uint8_t lun, const BOTDeviceInfo&)>;

// The frame of the case tests and the command block length test.
TEST_STATUS RunLunTest(tagKX_IOPTRS* context, uint8_t configIndex, const char* title, const char* cbCbiLine,
                       bool skipWarnedLuns, const LunStep& step) {
  return ForEachBulkOnlyInterface(
      context, configIndex, title, cbCbiLine, [&](BotTest& t, const TransportServices& services, uint8_t luns) {
        // One prompt serves all LUNs of the interface.
        const ReadyPrompt prompt = t.Prompt();
        // The highest LUN goes first: a count of 3 runs 2, 1, 0, and a count of 0 runs nothing.
        // The counter is signed so that it can pass below 0 and end the loop.
        for (int lun = luns - 1; lun >= 0; --lun) {
          BOTDeviceInfo info;
          const RETURN_CODE pre = PreliminaryProcedure(t.Log(), services, prompt, static_cast<uint8_t>(lun), &info);
          if (!t.ContextUsable()) return Walk::Broken;
          // A LUN that does not get ready is counted against the test, and the walk still goes on
          // to the next one.
          if (Failed(pre)) {
            t.Status() |= FailureBits(pre);
            continue;
          }
          // Negative but not failed is a warning. The case tests leave such a LUN out without a
          // failure bit; the command block length test runs on it all the same.
          if (pre < 0 && skipWarnedLuns) continue;
          step(t, services, static_cast<uint8_t>(lun), info);
          // A step can reset the device, so the context is checked again before the next LUN.
          if (!t.ContextUsable()) return Walk::Broken;
        }
        return Walk::Next;
      });
}

// `number` has to be one that FindCase knows, since the result is used directly. The exported
// wrappers pass 1 to 13.
TEST_STATUS RunCaseTest(tagKX_IOPTRS* context, uint8_t configIndex, uint8_t number) {
  const CaseSpec* spec = FindCase(number);
  return RunLunTest(context, configIndex, spec->title, spec->cbCbiLine, true,
                    [spec](BotTest& t, const TransportServices& services, uint8_t lun, const BOTDeviceInfo& info) {
                      const uint32_t size = CaseBufferSize(info.blockSize);
                      // A size of 0 means the block is too large for a case buffer. Just the abort
                      // bit is added and the step returns, so the remaining LUNs are still tested.
                      if (size == 0) {
                        t.Log().AbortLine("Block size 0x%x of LUN %d is above 64 KiB: the LUN is not tested\n",
                                          info.blockSize, lun);
                        t.Status() |= TEST_STATUS_ABORT;
                        return;
                      }
                      std::vector<uint8_t> buffer(size, 0);
                      // The bytes run 1, 4, 7 and so on and wrap at index 85, where 85 * 3 + 1 =
                      // 256 becomes 0. Within 256 neighbouring bytes no value repeats, so the data
                      // is neither blank nor constant.
                      for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 3 + 1);
                      RunCaseOnLun(t.Log(), services, *spec, lun, info.blockSize, buffer.data(), t.Status());
                    });
}

}  // namespace

int BOT_InitializeTests() {
  // Clears what the tests share between them, such as the bootability bits. Run it before the
  // tests: BOT_CompleteTests judges the bits gathered since then.
  ClearSuiteState();
  ResetRecoveryFailed() = false;
  return 1;
}

TEST_STATUS BOTIsThisAnMSCConfiguration(tagKX_IOPTRS* context, uint8_t configurationIndex, bool* thisConfiguration,
                                        bool* deviceHasMsc) {
  // Both result flags are required, and this is settled before the device is touched. The message
  // names what is missing: with both null it reads "Is Configuration Flag, Device has
  // Configuration Flag".
  if (thisConfiguration == nullptr || deviceHasMsc == nullptr) {
    std::string missing;
    if (thisConfiguration == nullptr) missing = "Is Configuration Flag";
    if (deviceHasMsc == nullptr) missing += missing.empty() ? "Device has Configuration Flag" : ", Device has Configuration Flag";
    throw KXRunTimeException("BOTIsThisAnMSCConfiguration: missing arguments: " + missing);
  }
  // The flag for this configuration is cleared below, while the one for the device is only ever
  // raised. A caller can go through several configurations with the same device flag and must
  // clear it beforehand.
  BotTest t(context);
  *thisConfiguration = false;
  const auto readFailure = [&] {
    t.Log().Warning("Attempt to read interfaces for current configuration (index: %u) failed.", configurationIndex);
  };
  if (!t.Open()) {
    readFailure();
    return t.StartStatus();
  }
  const RETURN_CODE setup = t.SetupTest(configurationIndex, "Check if this configuration supports MSC");
  // With the context still usable the failure goes on to the common end, where the status prints
  // the warning. The broken path returns early and so prints it itself.
  if (Failed(setup)) {
    t.Status() |= FailureBits(setup);
    if (!t.ContextUsable()) {
      readFailure();
      return t.Broken();
    }
  } else if (FindMscInterface(t.Block(), std::nullopt)) {
    *thisConfiguration = true;
    *deviceHasMsc = true;
    ConfigurationLine(t.Helper().GetLogger(), true, configurationIndex);
  } else {
    ConfigurationLine(t.Helper().GetLogger(), false, configurationIndex);
  }
  if (!TestStatusPassed(t.Status())) readFailure();
  // This query does not go through Finish, so the device is not unconfigured at its end.
  t.FreeConfiguration();
  return t.Helper().StopTest(t.Status());
}

// The verdict rests on `found`, which the caller brings from its own queries. The block read by
// the set-up is not searched here.
TEST_STATUS BOTDeviceHasMSCConfiguration(tagKX_IOPTRS* context, bool found) {
  BotTest t(context);
  if (!t.Open()) return t.StartStatus();
  uint8_t index = 0;
  t.AskConfigurationIndex(index);
  const RETURN_CODE setup = t.SetupTest(index, "MSC Configuration Existance Test");
  // A failed set-up adds its bits but does not return, so the log still gets the line on whether
  // an interface was found.
  if (Failed(setup)) t.Status() |= FailureBits(setup);
  if (found) {
    BoldLine(t.Helper().GetLogger(), "Device Under Test has an MSC Interface.");
  } else {
    t.Log().Error("No MSC interface descriptor found.");
    t.Log().AssertUsb2(495);
    t.Status() |= TEST_STATUS_FAIL;
  }
  t.FreeConfiguration();
  return t.Helper().StopTest(t.Status());
}

// The thirteen case tests differ in the number alone; FindCase turns it into the title, the CB/CBI
// line and the data for the run.
TEST_STATUS BOT_CaseOneTest(tagKX_IOPTRS* context, uint8_t index) { return RunCaseTest(context, index, 1); }
TEST_STATUS BOT_CaseTwoTest(tagKX_IOPTRS* context, uint8_t index) { return RunCaseTest(context, index, 2); }
TEST_STATUS BOT_CaseThreeTest(tagKX_IOPTRS* context, uint8_t index) { return RunCaseTest(context, index, 3); }
TEST_STATUS BOT_CaseFourTest(tagKX_IOPTRS* context, uint8_t index) { return RunCaseTest(context, index, 4); }
TEST_STATUS BOT_CaseFiveTest(tagKX_IOPTRS* context, uint8_t index) { return RunCaseTest(context, index, 5); }
TEST_STATUS BOT_CaseSixTest(tagKX_IOPTRS* context, uint8_t index) { return RunCaseTest(context, index, 6); }
TEST_STATUS BOT_CaseSevenTest(tagKX_IOPTRS* context, uint8_t index) { return RunCaseTest(context, index, 7); }
TEST_STATUS BOT_CaseEightTest(tagKX_IOPTRS* context, uint8_t index) { return RunCaseTest(context, index, 8); }
TEST_STATUS BOT_CaseNineTest(tagKX_IOPTRS* context, uint8_t index) { return RunCaseTest(context, index, 9); }
TEST_STATUS BOT_CaseTenTest(tagKX_IOPTRS* context, uint8_t index) { return RunCaseTest(context, index, 10); }
TEST_STATUS BOT_CaseElevenTest(tagKX_IOPTRS* context, uint8_t index) { return RunCaseTest(context, index, 11); }
TEST_STATUS BOT_CaseTwelveTest(tagKX_IOPTRS* context, uint8_t index) { return RunCaseTest(context, index, 12); }
TEST_STATUS BOT_CaseThirteenTest(tagKX_IOPTRS* context, uint8_t index) { return RunCaseTest(context, index, 13); }

TEST_STATUS BOT_CBLengthTest(tagKX_IOPTRS* context, uint8_t index) {
  // Passing false keeps LUNs whose preliminary procedure ended in a warning. The block size from
  // the device information is not needed here.
  return RunLunTest(context, index, "USB Mass Storage CBLength Test",
                    "BOT CBLength tests do not apply to CB/CBI devices\n", false,
                    [](BotTest& t, const TransportServices& services, uint8_t lun, const BOTDeviceInfo&) {
                      RunCbLengthOnLun(t.Log(), services, lun, t.Status());
                    });
}

TEST_STATUS BOT_ErrorRecoveryTest(tagKX_IOPTRS* context, uint8_t configIndex) {
  // A valid command block wrapper is 31 bytes with a fixed signature. The three checks break one
  // of these rules each and run in this order on every LUN reached.
  static constexpr struct {
    InvalidCbwKind kind;
    const char* announce;
  } kChecks[] = {{InvalidCbwKind::WrongSignature, "Issue CBW with invalid signature\n"},
                 {InvalidCbwKind::Short, "Issue a short CBW (<31 bytes)\n"},
                 {InvalidCbwKind::Long, "Issue a long CBW (>31 bytes)\n"}};
  return ForEachBulkOnlyInterface(
      context, configIndex, "USB Mass Storage Error Recovery Test",
      "BOT Error Recovery tests do not apply to CB/CBI devices\n",
      [](BotTest& t, const TransportServices& services, uint8_t luns) {
        for (int lun = luns - 1; lun >= 0; --lun) {
          for (const auto& check : kChecks) {
            t.Log().Info("%s", check.announce);
            const RETURN_CODE result = CheckInvalidCbw(t.Log(), services, check.kind,
                                                       InvalidCbw(check.kind, static_cast<uint8_t>(lun)),
                                                       InvalidCbwLength(check.kind));
            // The check may have reset the device, so the helper is brought up to date before its
            // context is judged.
            t.Helper().Reinitialize();
            if (!t.ContextUsable()) return Walk::Broken;
            // The first failure ends the whole test: the remaining checks, LUNs and interfaces are
            // not run.
            if (Failed(result)) {
              t.Status() |= result == kAbort ? kFailAndAbort : TEST_STATUS_FAIL;
              return Walk::Finish;
            }
          }
        }
        return Walk::Next;
      });
}

namespace {

// The bootability lines after a command set test.
CommandSetHooks CommandSetHooksOf(BotTest& t) {
  // The hooks hold a reference to the test and must not outlive it. Failed and aborted are asked
  // of the helper, not of the test's own status.
  CommandSetHooks hooks;
  hooks.testFailed = [&t] { return t.Helper().TestFailed(); };
  hooks.testAborted = [&t] { return t.Helper().TestAborted(); };
  hooks.separator = [] {
    if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddItem(std::string_view("\n\n+ + + + + \n\n"), nullptr);
  };
  hooks.contextUsable = [&t] { return t.ContextUsable(); };
  return hooks;
}

// Step 8: the verdict lines, the bootability bit when still bootable, and the test's end.
TEST_STATUS FinishCommandSet(BotTest& t, const CommandSetHooks& hooks, CommandSetState& state) {
  // Runs first because the lines below take the bootable flag and the status from `state` as it
  // leaves it.
  EndCommandSet(t.Log(), hooks, state);
  if (state.bootable) State().bootability |= kBootCommandSet;
  // Assigned, not ORed: the state took over the test's status at the start and has gathered the
  // bits since.
  t.Status() = state.status;
  return t.Finish();
}

}  // namespace

// Walks the interfaces itself instead of using WalkMscInterfaces, because one CommandSetState runs
// through all LUNs and interfaces, and each normal end has to pass through FinishCommandSet.
TEST_STATUS BOT_CommandSetTest(tagKX_IOPTRS* context, uint8_t configIndex) {
  BotTest t(context);
  if (!t.Open()) return t.StartStatus();
  t.AskConfigurationIndex(configIndex);
  const CommandSetHooks hooks = CommandSetHooksOf(t);
  CommandSetState state;
  state.status = t.Status();
  const RETURN_CODE setup = t.SetupTest(configIndex, "USB Mass Storage Required Command Test");
  if (Failed(setup)) {
    if (!t.ContextUsable()) return t.Broken();
    // The bits come from what the helper has recorded. If it knows of no failure, the abort line
    // is written here, so a failed set-up cannot end as a pass.
    if (t.Helper().TestAborted()) state.status |= TEST_STATUS_ABORT;
    if (t.Helper().TestFailed()) {
      state.status |= TEST_STATUS_FAIL;
    } else {
      t.Log().AbortLine("Unable to initialize MSC Test.");
      state.status |= TEST_STATUS_ABORT;
    }
    return FinishCommandSet(t, hooks, state);
  }
  std::optional<size_t> at = FindMscInterface(t.Block(), std::nullopt);
  if (!at) {
    t.Log().Error("No MSC interface descriptor found\n");
    t.Log().AssertUsb2(495);
    state.status |= TEST_STATUS_FAIL;
    return FinishCommandSet(t, hooks, state);
  }
  // One buffer serves all LUNs. The state holds a bare pointer to it, so the vector must keep its
  // size and live until the test ends.
  std::vector<uint8_t> buffer(kCommandSetBuffer, 0);
  state.buffer = buffer.data();
  for (; at; at = FindMscInterface(t.Block(), at)) {
    if (t.Block()[*at + 7] < 2) {
      t.Log().Info("BOT Command Set tests do not apply to CB/CBI devices\n");
      continue;
    }
    uint8_t luns = 0;
    const RETURN_CODE rc = t.SetupMscInterface(*at, configIndex, luns);
    if (!t.ContextUsable()) return t.Broken();
    // One interface that cannot be set up costs the bootability bit for the whole test. The walk
    // goes on even after kAbort, unlike in WalkMscInterfaces.
    if (Failed(rc)) {
      state.bootable = false;
      if (t.Helper().TestAborted()) state.status |= TEST_STATUS_ABORT;
      if (t.Helper().TestFailed()) state.status |= TEST_STATUS_FAIL;
      continue;
    }
    const TransportServices services = t.Services(t.Block()[*at + 2]);
    const ReadyPrompt prompt = t.Prompt();
    for (int lun = luns - 1; lun >= 0; --lun) {
      // The state passes from LUN to LUN, so a result on one still counts after the next. EndTest
      // closes the test with its verdict lines, while Broken leaves without them.
      const LunEnd end = RunCommandSetOnLun(t.Log(), services, prompt, hooks, static_cast<uint8_t>(lun), state);
      if (end == LunEnd::Broken) return t.Broken();
      if (end == LunEnd::EndTest) return FinishCommandSet(t, hooks, state);
    }
    t.Pipes().Release();
  }
  return FinishCommandSet(t, hooks, state);
}

TEST_STATUS BOT_CompleteTests(tagKX_IOPTRS** context) {
  if (context != nullptr && *context != nullptr) {
    // The helper and the log live in this inner block and are gone before the suite's context is
    // closed below.
    CXhciHelper helper(*context);
    if (helper.GetDevice() != nullptr) {
      // The tests OR their bits in as they pass, so a test that was not run leaves its bit clear
      // and the verdict negative.
      const char* verdict = (State().bootability & kAllBootabilityBits) == kAllBootabilityBits
                                ? "Device is considered compliant with the Bootability specification."
                                : "Device is NOT considered compliant with the Bootability specification.";
      ShowTimedNotice(helper, verdict, kVerdictNoticeMs);
      LoggerBotLog log(helper.GetLogger());
      log.Info("**\n");
      log.Info("%s", verdict);
      log.Info("**\n");
    }
  }
  // Reached on all paths, with or without a device; it gets the caller's own pointer to the
  // context.
  return KXCommon_CloseTestSuite(context);
}

TEST_STATUS BOT_ClassRequestTest(tagKX_IOPTRS* context, uint8_t configIndex) {
  BotTest t(context);
  if (!t.Open()) return t.StartStatus();
  t.AskConfigurationIndex(configIndex);
  const RETURN_CODE setup = t.SetupTest(configIndex, "USB Mass Storage Class Request Test");
  if (Failed(setup)) {
    t.Status() |= FailureBits(setup);
    return t.Finish();
  }
  if (!t.ContextUsable()) return t.Broken();
  std::optional<size_t> at = FindMscInterface(t.Block(), std::nullopt);
  // The loop below is skipped when nothing was found, so the test goes straight to Finish with the
  // failure bit.
  if (!at) {
    t.Log().Error("No MSC interface descriptor found\n");
    t.Log().AssertUsb2(495);
    t.Status() |= TEST_STATUS_FAIL;
  }
  for (; at; at = FindMscInterface(t.Block(), at)) {
    (void)CUIUpdate::DoUpdate(false, false);
    const uint8_t number = t.Block()[*at + 2];
    const uint8_t alternate = t.Block()[*at + 3];
    // Fetched again for each interface, because a check may have re-enumerated the device and left
    // the helper with another object.
    CDevice* device = t.Helper().GetDevice();
    // Sent directly instead of through SetupMscInterface: these checks use endpoint 0 and need no
    // bulk pipes.
    const RETURN_CODE set = device == nullptr ? kFailed : device->SetInterface(number, alternate);
    // Only an interface with alternate settings must take SET_INTERFACE.
    if (Failed(set) && (alternate != 0 || NextInterfaceSameNumber(t.Block(), *at))) {
      t.Log().Error("SetInterface failed for interface number : %x alternate setting : %x\n", number, alternate);
      t.Log().AssertUsb2(47);
      t.Status() |= TEST_STATUS_FAIL;
      continue;
    }
    // Tested after SET_INTERFACE, so a CB/CBI interface can still fail on that request before it
    // is passed over.
    if (t.Block()[*at + 7] < 2) {
      t.Log().Info("BOT Class Request tests do not apply to CB/CBI devices\n");
      continue;
    }
    // The checks' rows reach the verdict through the log: their results are not folded in.
    (void)CheckGetMaxLun(t.Log(), t.ClassServices(configIndex), number);
    // Checked between the two class requests, since the first can end in a wait for the device
    // that finds nothing.
    if (!t.ContextUsable()) return t.Broken();
    (void)CheckMassStorageReset(t.Log(), t.ClassServices(configIndex), number);
    if (!t.ContextUsable()) return t.Broken();
  }
  return t.Finish();
}

TEST_STATUS BOT_InterfaceDescriptorTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configIndex,
                                        uint8_t otherSpeedIndex, uint8_t useOtherSpeed) {
  BotTest t(context);
  if (!t.Open()) return t.StartStatus();
  t.AskConfigurationIndex(configIndex);
  std::array<char, 160> title{};
  // For the other speed the device is still set to `configIndex`; `otherSpeedIndex` just selects
  // the block to be examined.
  if (useOtherSpeed != 0) {
    uint32_t value = otherSpeedIndex;
    (void)KXDevice_GetIntegerValue(t.Helper().GetLogger(), t.Helper().UserInput(), &value,
                                   "Other Speed Configuration Index", 255, 1);
    otherSpeedIndex = static_cast<uint8_t>(value);
    std::snprintf(title.data(), title.size(),
                  "USB Mass Storage Interface Descriptor Test (Configuration Index %d OtherSpeedConfiguration Index %d)",
                  configIndex, otherSpeedIndex);
  } else {
    std::snprintf(title.data(), title.size(), "USB Mass Storage Interface Descriptor Test (Configuration Index %d)",
                  configIndex);
  }
  (void)t.Helper().StartTest(title.data());
  const bool otherSpeed = useOtherSpeed != 0;
  if (!t.Configure(deviceState, configIndex, otherSpeed ? otherSpeedIndex : configIndex, otherSpeed)) {
    t.Status() |= TEST_STATUS_FAIL;
    return t.Finish();
  }
  std::optional<size_t> at = FindMscInterface(t.Block(), std::nullopt);
  if (!at) {
    t.Log().Error("No MSC interface descriptor found\n");
    t.Log().AssertUsb2(495);
    t.Status() |= TEST_STATUS_FAIL;
  }
  const DeviceCheckServices services = t.DeviceServices();
  // Gathered locally over the interfaces and added to the shared bits at the end.
  uint32_t bootability = 0;
  for (; at; at = FindMscInterface(t.Block(), at)) {
    // An interface descriptor is 9 bytes, so 9 must remain in the block from this offset. The
    // fixed size lets the checks index the fields directly.
    const auto interface = t.Block().subspan(*at).first<9>();
    // A failed field check skips the endpoint and speed checks of this interface, but the next
    // interface is still examined.
    if (Failed(CheckMscInterfaceFields(t.Log(), services, interface, bootability))) {
      t.Status() |= TEST_STATUS_FAIL;
      continue;
    }
    if (Failed(CheckMscEndpoints(t.Log(), t.Block(), *at))) {
      t.Status() |= TEST_STATUS_FAIL;
      continue;
    }
    // What follows concerns CB/CBI alone; a bulk-only interface is done at this point.
    if (interface[7] >= 2) continue;
    tagTS_DEVICE_TYPE kind{};
    CDevice* device = t.Helper().GetDevice();
    // CB/CBI is limited to full speed, so a high-speed device with such an interface fails. If the
    // speed cannot be read, this check adds nothing.
    if (device != nullptr && device->GetDeviceType(kind) >= 0 && kind == TS_HS_DEVICE) {
      t.Log().Error("CB/CBI device enumerated as High Speed device\n");
      t.Log().AssertUsb2(500);
      t.Status() |= TEST_STATUS_FAIL;
    }
    _USB_DEVICE_QUALIFIER_DESCRIPTOR qualifier{};
    const RETURN_CODE rc = KXCommon_GetDeviceQualifierDescriptor(qualifier, device);
    const bool warning = rc < 0 && !Failed(rc);
    // The request should be refused. An answer of 10 bytes or more counts as a fault of the
    // device, and so does one that came with a warning; a plain answer of 8 bytes does not.
    if (!Failed(rc) && (Delivered(rc) >= kQualifierLength || warning)) {
      t.Log().Error("If bInterfaceProtocol = 0x00 or 0x01, the Device Qualifier Descriptor request must fail\n");
      t.Log().AssertUsb2(502);
      t.Status() |= TEST_STATUS_FAIL;
      // Ends the walk, not just this interface. The qualifier describes the whole device, so
      // asking again would give the same answer.
      break;
    }
  }
  State().bootability |= bootability;
  return t.Finish();
}

TEST_STATUS BOT_SerialNumberTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configIndex) {
  BotTest t(context);
  if (!t.Open()) return t.StartStatus();
  t.AskConfigurationIndex(configIndex);
  std::array<char, 96> title{};
  std::snprintf(title.data(), title.size(), "USB Mass Storage Serial Number Test (Configuration Index %d)", configIndex);
  (void)t.Helper().StartTest(title.data());
  // Stays 0 if the device cannot be configured, so the OR at the end then adds no bit.
  uint32_t bootability = 0;
  // The serial number checks read device and string descriptors, so the configuration block is not
  // fetched.
  if (t.Configure(deviceState, configIndex, kNoBlock, false)) {
    RunSerialNumberChecks(t.Log(), t.DeviceServices(), t.Status(), bootability);
  } else {
    t.Status() |= TEST_STATUS_FAIL;
    t.Log().Info("**\n");
    t.Log().Info("Serial number is not considered compliant with the Bootability specification.\n");
    t.Log().Info("**\n");
  }
  State().bootability |= bootability;
  return t.Finish();
}

TEST_STATUS BOT_PowerUpTest(tagKX_IOPTRS* context, uint8_t configIndex) {
  BotTest t(context);
  if (!t.Open()) return t.StartStatus();
  t.AskConfigurationIndex(configIndex);
  // Has to be read before the object is deleted below; it is the sole means of recognising the
  // device when it returns.
  const BOTDeviceIdentity identity = IdentityOf(t.Helper().GetDevice());
  // The device is about to leave the bus: its object goes first (endpoint 0
  // closed, its slot freed, its node detached).
  if (CDevice* device = t.Helper().GetDevice()) {
    delete device;
    // The helper would otherwise keep a pointer to the deleted object.
    t.Helper().SetDevice(nullptr);
  }
  std::array<char, 96> title{};
  std::snprintf(title.data(), title.size(), "USB Mass Storage Power Up Test (Configuration Index %d)", configIndex);
  (void)t.Helper().StartTest(title.data());
  // Starts as true so that a prompt without an answer does not read as an abort. The data warning
  // in SetupTest starts from false instead.
  bool ok = true;
  CUserInput* input = t.Helper().UserInput();
  const RETURN_CODE asked =
      input == nullptr ? kFailed
                       : input->GetBooleanDecision(
                             "Disconnect and power off MSC device, then click OK.  To abort this test, click ABORT\n",
                             "OK", "ABORT", &ok, 0, nullptr, nullptr);
  // A prompt that cannot be shown counts as OK.
  if (!Failed(asked) && !ok) {
    t.Log().AbortLine("User aborted tests!\n");
    t.Status() |= kFailAndAbort;
    return t.Finish();
  }
  t.Log().Info("Attempting to re-enumerate device\n");
  (void)t.WaitForReattach(false, identity, configIndex);
  // The result of the wait is not used directly: it has stored the device, or null, in the helper,
  // and this check judges that.
  const TEST_STATUS valid = t.Helper().ValidatePointers();
  if (!StatusUsable(valid)) {
    t.Log().AbortLine("Unable to re-enumerate device\n");
    // Ends without Finish, as there is no device to unconfigure. The status of the context check
    // becomes the verdict.
    return t.Helper().StopTest(valid);
  }
  t.Log().Info("Device has been re-enumerated, perform PowerUp test\n");
  // Off for this one set-up so that the data warning does not come up, and on again right after
  // it, before a failure can return.
  State().warningSwitch = false;
  const RETURN_CODE setup = t.SetupTest(configIndex, nullptr, false);
  State().warningSwitch = true;
  if (Failed(setup)) {
    t.Status() |= FailureBits(setup);
    return t.Finish();
  }
  if (!t.ContextUsable()) return t.Broken();
  // Shared by both ways to fail, an interface that cannot be set up and a LUN that does not get
  // ready, so both give the same lines and differ in the bits.
  const auto failedPowerUp = [](BotTest& failed, TEST_STATUS bits) {
    failed.Log().Error("Failed PowerUp test\n");
    failed.Log().AssertUsb2(537);
    failed.Status() |= bits;
  };
  return WalkMscInterfaces(
      t, configIndex, "BOT PowerUp test does not apply to CB/CBI devices\n",
      [&](BotTest& failed) { failedPowerUp(failed, TEST_STATUS_FAIL); },
      [&](BotTest& walked, const TransportServices& services, uint8_t luns) {
        const ReadyPrompt prompt = walked.Prompt();
        for (int lun = luns - 1; lun >= 0; --lun) {
          BOTDeviceInfo info;
          const RETURN_CODE pre =
              PreliminaryProcedure(walked.Log(), services, prompt, static_cast<uint8_t>(lun), &info);
          if (!walked.ContextUsable()) return Walk::Broken;
          // Getting through the preliminary procedure is the whole test for a LUN. A failure is
          // recorded and the next LUN is still tried.
          if (Failed(pre)) failedPowerUp(walked, FailureBits(pre));
        }
        return Walk::Next;
      });
}
