// The UAS suite functions and descriptor tests from their context to their
// end: the helper, the common set-up (configuration, warning, configuration
// set), the re-attach after a failure, and the checks over what was read.
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <benchcore/Logger.h>
#include <benchcore/TextFormat.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <checkkit/helper_check_log.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_state.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>
#include <promptkit/gui_event.h>
#include <rigservices/device.h>

#include "scsitests/data_transfer.h"
#include "scsitests/descriptors.h"
#include "scsitests/device_id_tests.h"
#include "scsitests/interface.h"
#include "scsitests/rig_binding.h"
#include "scsitests/exports.h"
#include "scsitests/frame.h"
#include "scsitests/ius.h"
#include "scsitests/commands_cleared.h"
#include "scsitests/error_codes.h"
#include "scsitests/overlap.h"
#include "scsitests/response_packet.h"
#include "scsitests/queued_commands.h"
#include "scsitests/sparse_tags.h"
#include "scsitests/task_set_full.h"
#include "scsitests/task_management.h"

using namespace uas;

namespace {

// Pause between two searches in WaitForDeviceReattach. With the five silent tries below it, a
// device that stays away costs about 5 x 500 = 2500 ms of pauses, plus the re-enumerations
// themselves, before the operator is prompted.
constexpr uint32_t kReattachPauseMs = 500;
// Used only when the device was asked to power-cycle; otherwise the count starts at 0 and the
// prompt comes up on the first pass.
constexpr uint32_t kSilentReattachTries = 5;
// Timeout handed to GetBooleanDecision for the set-up's data warning and for the power cycle
// question of VA_13. AskBoolean does not use it: its questions carry a limit of 30000 ms.
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

// What identifies the device under test when it comes back.
struct DeviceIdentity {
  // The zero defaults are also the identity IdentityOf gives for a null device, so two null
  // devices compare equal. Code that compares identities has to rule out null first, as
  // WaitForDeviceReattach does.
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t serialIndex = 0;
  uint8_t parentPort = 0;
  // Memberwise comparison of the four fields: a device of the same model that comes back on
  // another parent port is not accepted as the one under test.
  bool operator==(const DeviceIdentity&) const = default;
};

// Collects the identity in two reads whose return codes are dropped. A failed read therefore does
// not stop the caller; it shows up, if at all, as an identity that differs from the one taken
// earlier.
DeviceIdentity IdentityOf(CDevice* device) {
  DeviceIdentity id;
  if (device == nullptr) return id;
  (void)device->GetVidPidSerialNumber(&id.idVendor, &id.idProduct, &id.serialIndex);
  (void)device->GetParentHubPort(&id.parentPort);
  return id;
}

// Gives no value for a null device or a failed read, so that the caller decides what an unknown
// speed means. The callers that need a number use value_or(0), and 0 is below the SuperSpeed
// threshold of 3, so an unknown speed selects the high-speed path. The companion descriptor test
// passes the empty optional on to its checks.
std::optional<uint32_t> SpeedOf(CDevice* device) {
  if (device == nullptr) return std::nullopt;
  _USB_DEVICE_SPEED speed{};
  if (Failed(device->GetDeviceSpeed(&speed))) return std::nullopt;
  return static_cast<uint32_t>(speed);
}

// The re-attach after a failed set-up: silent re-enumerations first when the
// device was asked to power-cycle, then the prompt with its ABORT button,
// until the same device (VID, PID, serial number, parent port) is back.
CDevice* WaitForDeviceReattach(CXhciHelper& helper, checkkit::CheckLog& log, bool powerCycle, uint8_t index) {
  if (!StatusUsable(helper.ValidatePointers())) return nullptr;
  // Taken before the first search, because each search is judged by what helper.GetDevice()
  // returns afterwards; from then on the helper no longer tells which device the test started
  // with.
  const DeviceIdentity identity = IdentityOf(helper.GetDevice());
  const char* text = powerCycle ? "Please disconnect device, power cycle and plug the device into the original port.\n"
                                : "Please plug device into the original port and turn on power to device.\n";
  // Counts the passes left without a prompt. Starting at 5 it reaches 0 at the end of the fifth
  // pass, so the sixth is the first to show the dialog. Starting at 0, the dialog is there before
  // the first search.
  uint32_t silent = powerCycle ? kSilentReattachTries : 0;
  CTUGuiEvent event(0);
  bool shown = false;
  CDevice* found = nullptr;
  for (;;) {
    // The dialog is put up once and stays while the loop goes on searching; shown keeps later
    // passes from opening another. A dialog that cannot be displayed ends the search just as a
    // missing operator does, since the loop would then have no way to be stopped.
    if (!shown && silent == 0) {
      // Without an operator nobody could answer: the search ends here.
      if (helper.UserInput() == nullptr) break;
      shown = helper.UserInput()->DisplayInfoToUser(text, 0, true, &event, "ABORT", nullptr) >= 0;
      if (!shown) break;
    }
    // A poll with a wait of 0, so the search is not held up by the dialog. ABORT is looked at once
    // per pass and before the search, which means it takes effect after at most one more
    // re-enumeration and one pause.
    if (shown && event.WaitOnEvent(0) == 0 && event.WasUserInputReceived()) {
      log.Error("User aborted while device not ready.");
      break;
    }
    // The order of the three conditions matters. The device is looked at only after a
    // re-enumeration that did not fail, and the null test comes before IdentityOf, which would
    // turn a missing device into an all-zero identity that could match an all-zero starting one.
    if (!Failed(helper.ReEnumerateAllAndFindDeviceAtRouteString(index, TEST_STATUS_ERROR)) &&
        helper.GetDevice() != nullptr && IdentityOf(helper.GetDevice()) == identity) {
      found = helper.GetDevice();
      break;
    }
    if (silent > 0) --silent;
    kx::platform::SleepMs(kReattachPauseMs);
  }
  // shown can only be true after UserInput() was found non-null, so the pointer needs no second
  // test here. The dialog is taken down on success as well as on ABORT.
  if (shown) (void)helper.UserInput()->TerminateDialog();
  // Runs on every way out of the loop. When nothing matched, found is null and the helper is given
  // null, so it does not keep some other device that the last re-enumeration left in it.
  helper.SetDevice(found);
  return found;
}

// One test of the module from its context to its end.
class UasTest {
 public:
  // Builds the helper from the context and the log on top of the helper. Nothing is checked here:
  // the test functions call ValidatePointers themselves and leave before StartTest when the status
  // is not usable.
  explicit UasTest(tagKX_IOPTRS* context) : helper_(context), log_(helper_) {}
  // Catches the paths that return without freeing the configuration set. The test functions that
  // free it explicitly before StopTest lose nothing, since a second FreeConfiguration finds a null
  // pointer and does nothing.
  ~UasTest() { FreeConfiguration(); }

  CXhciHelper& Helper() { return helper_; }
  checkkit::CheckLog& Log() { return log_; }
  // What opening the current UAS interface returned.
  RETURN_CODE opened = 0;
  // The test's status as the current interface's exchanges begin.
  TEST_STATUS status = 0;
  // The block describes the memory behind configuration_, so use it only until the next
  // ReadConfiguration, SetUp or FreeConfiguration on this object. A test that needs the
  // descriptors beyond that must copy the bytes, as VA_13 does.
  Block Configuration() const { return block_; }

  // The common set-up with the test's warning choice.
  RETURN_CODE SetUp(uint8_t& index, bool warn) {
    // SetUpTest decides the order and the outcome of the set-up; this table gives it the rig
    // operations it works with. The lambdas hold this, so the table must not outlive the UasTest,
    // and being local to SetUp it does not. The index travels by reference, because SetUpTest or
    // its question may replace it.
    SetUpServices s;
    s.validate = [this] { return helper_.ValidatePointers(); };
    s.askIndex = [this](uint8_t& value) {
      (void)KXDevice_DebugModeGetValueBYTE(helper_.GetLogger(), helper_.UserInput(), &value, "Configuration Index",
                                           true);
    };
    s.configValue = [this](uint8_t i, uint8_t& value) { return helper_.GetConfigValueForConfigIndex(i, &value); };
    s.configure = [this](uint8_t value) {
      return KXDevice_InitializeDeviceState(&helper_, static_cast<tagKX_DEVICE_STATE>(2), value);
    };
    // True only when the question was answered without failure and the answer was OK. A missing
    // operator, a failed prompt and ABORT all come out as false, so nobody being there never
    // counts as consent.
    s.askWarning = [this](const char* question) {
      if (helper_.UserInput() == nullptr) return false;
      bool ok = false;
      const RETURN_CODE asked =
          helper_.UserInput()->GetBooleanDecision(question, "OK", "ABORT", &ok, kNoTimeout, nullptr, nullptr);
      return !Failed(asked) && ok;
    };
    // Through this call a successful set-up leaves its descriptors in block_, where the tests pick
    // them up with Configuration().
    s.readConfiguration = [this](uint8_t i) { return ReadConfiguration(i); };
    // The returned device is dropped because WaitForDeviceReattach has already stored it in
    // helper_. After an unsuccessful search the helper holds null, and that is what later
    // GetDevice calls have to cope with. The powerCycle argument is true, so the silent searches
    // come first.
    s.reattach = [this](uint8_t i) { (void)WaitForDeviceReattach(helper_, log_, true, i); };
    return SetUpTest(log_, s, index, warn);
  }

  // Releases the previous set before asking for the next, since the call writes over
  // configuration_ and the old memory would have no owner left. After any failure block_ is empty,
  // so a search for an interface cannot run over stale descriptors. A warning code is returned as
  // it is, together with a filled block.
  RETURN_CODE ReadConfiguration(uint8_t index) {
    FreeConfiguration();
    RETURN_CODE rc = helper_.GetFullConfigDescriptor(index, &configuration_);
    if (Failed(rc)) return rc;
    // Covers a call that reports no failure but delivers no memory; the next lines read bytes 2
    // and 3 through this pointer.
    if (configuration_ == nullptr) return kFailed;
    const auto* bytes = reinterpret_cast<const uint8_t*>(configuration_);
    // The length is the descriptor's own wTotalLength, little-endian in bytes 2 and 3, and covers
    // the interface and endpoint descriptors that follow the nine-byte header. Bytes 2C 01 give
    // 0x2C | 0x01 << 8 = 0x12C = 300; the shift binds more tightly than the or.
    block_ = Block(bytes, static_cast<size_t>(bytes[2] | bytes[3] << 8));
    return rc;
  }

  // May be called at any time and any number of times. Pointer and block are reset together, so
  // the block never describes released memory.
  void FreeConfiguration() {
    if (configuration_ != nullptr) KXHelper::ReleaseMemory(configuration_);
    configuration_ = nullptr;
    block_ = {};
  }

 private:
  // The declaration order is part of the design: members are constructed in this order, and log_
  // takes helper_ in its constructor. On destruction the log goes first, while the helper still
  // exists.
  CXhciHelper helper_;
  checkkit::HelperCheckLog log_;
  _USB_CONFIGURATION_DESCRIPTOR* configuration_ = nullptr;
  Block block_;
};

using DescriptorBody = std::function<void(UasTest&, TEST_STATUS& status, RETURN_CODE setUp)>;

// The frame of the descriptor tests: validation, title, set-up without the
// warning, the test's checks, the configuration set freed.
TEST_STATUS RunDescriptorTest(tagKX_IOPTRS* context, uint8_t index, const char* title, const DescriptorBody& body,
                              const std::function<void(UasTest&)>& beforeSetUp = {}) {
  UasTest t(context);
  TEST_STATUS status = t.Helper().ValidatePointers();
  // Leaves without StopTest because StartTest has not run yet. From the title on, each exit goes
  // through StopTest; keep the two paired when adding a return.
  if (!StatusUsable(status)) return status;
  (void)t.Helper().StartTest(title);
  // Runs after the validation and before SetUp, whose re-attach step may replace the helper's
  // device. This is the place for anything that must be read from the device as it was at the
  // start.
  if (beforeSetUp) beforeSetUp(t);
  const RETURN_CODE setUp = t.SetUp(index, false);
  // A warning is negative but does not count as Failed, so the checks still run after a set-up
  // that ended with one. The body receives the code and can be stricter, as the configuration
  // descriptor test is.
  if (Failed(setUp))
    status |= TEST_STATUS_FAIL;
  else
    body(t, status, setUp);
  t.FreeConfiguration();
  return t.Helper().StopTest(status);
}

// Goes to the logger directly, since the bold format is an argument of DoWrite. A null logger
// makes it a no-op.
void BoldInfo(KXLogger* logger, const char* text) {
  if (logger == nullptr) return;
  CFormatInfo bold;
  bold.setBold(KX_TEXT_BOLD, true);
  logger->DoWrite(TEST_STATUS_INFO, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_INFO), &bold, text);
}

}  // namespace

// Clears the accepted-warning flag before looking at its arguments, so the flag is reset even when
// the call has nothing else to do. The result is always TEST_STATUS_SUCCESS; with a null argument
// or no device, the caller's speed is left as it was and must have been initialised by the caller.
TEST_STATUS UASP_InitializeTests(tagKX_IOPTRS* context, uint8_t* speed) {
  WarningAccepted() = false;
  if (context == nullptr || speed == nullptr) return TEST_STATUS_SUCCESS;
  CXhciHelper helper(context);
  CDevice* device = helper.GetDevice();
  if (device == nullptr) return TEST_STATUS_SUCCESS;
  // Starts at zero because the return code of the read is ignored and the value is stored in any
  // case.
  _USB_DEVICE_SPEED value{};
  (void)device->GetDeviceSpeed(&value);
  *speed = static_cast<uint8_t>(value);
  return TEST_STATUS_SUCCESS;
}

// Answers for one configuration and accumulates over several. The first output is cleared and set
// on each usable call, the second is only ever set. If index 0 has a UAS interface and index 1 has
// none, the second call leaves them at 0 and 1, so the caller clears someConfiguration once,
// before the first call.
TEST_STATUS UASP_DoesThisConfigurationHaveUASP(tagKX_IOPTRS* context, uint8_t index, uint8_t* thisConfiguration,
                                               uint8_t* someConfiguration) {
  // A missing output is raised as an exception before any helper exists, because without the
  // outputs there is no way to hand back an answer.
  if (thisConfiguration == nullptr || someConfiguration == nullptr)
    throw KXRunTimeException("UASP_DoesThisConfigurationHaveUASP: an output argument is missing");
  UasTest t(context);
  *thisConfiguration = 0;
  const TEST_STATUS valid = t.Helper().ValidatePointers();
  // The test has not been started, so this path reports through ValidatePointerFail instead of
  // StopTest. The logger may itself be what is missing, hence the test before the warning is
  // written.
  if (!StatusUsable(valid)) {
    if (t.Helper().GetLogger() != nullptr)
      t.Log().Warning("Attempt to read interfaces for current configuration (index: %u) failed.", index);
    return t.Helper().ValidatePointerFail(valid);
  }
  std::array<char, 96> title{};
  std::snprintf(title.data(), title.size(), "Config Index %u:  Enter Configuration Index for Testing?",
                static_cast<unsigned>(index));
  (void)t.Helper().StartTest(title.data());
  // The common ending for everything after StartTest. It passes on the validation status: a step
  // that fails below is reported by its AbortLine, adds no status bit here, and leaves
  // thisConfiguration at 0.
  const auto finish = [&] {
    t.FreeConfiguration();
    return t.Helper().StopTest(valid);
  };
  // The operator's choice overwrites the local index, so the value lookup, the configuration read
  // and the final message all refer to the chosen configuration and not to the one passed in.
  if (Failed(KXDevice_DebugModeGetValueBYTE(t.Helper().GetLogger(), t.Helper().UserInput(), &index,
                                            "Enter Configuration Index", false))) {
    t.Log().AbortLine("No configuration index chosen.");
    return finish();
  }
  // SetConfiguration works with a configuration's value, while descriptors are fetched by index,
  // and the two need not be equal. The value is therefore looked up first and used for
  // configuring, and the index is kept for ReadConfiguration.
  uint8_t value = 0;
  RETURN_CODE rc = t.Helper().GetConfigValueForConfigIndex(index, &value);
  if (Failed(rc)) {
    t.Log().AbortLine("Could not get configuration value for config index %x. (Status = 0x%08X)", index,
                      static_cast<uint32_t>(rc));
    t.Log().AssertUsb2(0);
    return finish();
  }
  t.Log().Info("Configuring device, set configuration = 0x%x\n", value);
  rc = KXDevice_InitializeDeviceState(&t.Helper(), static_cast<tagKX_DEVICE_STATE>(2), value);
  if (Failed(rc)) {
    t.Log().AbortLine("Error initializing device state. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    t.Log().AssertUsb2(1);
    return finish();
  }
  rc = t.ReadConfiguration(index);
  if (Failed(rc)) {
    t.Log().AbortLine("Error getting Configuration Descriptor. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    t.Log().AssertUsb2(4);
    return finish();
  }
  std::array<char, 128> line{};
  // The search starts at 0, where the configuration descriptor itself lies, so no interface is
  // missed by starting there. One UAS interface is enough for the answer, and the loop over
  // further ones is left to the tests.
  if (FindUASInterface(t.Configuration(), 0)) {
    *thisConfiguration = 1;
    *someConfiguration = 1;
    std::snprintf(line.data(), line.size(), "The Current Configuration (index %u) supports UASP.",
                  static_cast<unsigned>(index));
  } else {
    std::snprintf(line.data(), line.size(), "The Current Configuration (index %u) does NOT support UASP.  Skipping...",
                  static_cast<unsigned>(index));
  }
  BoldInfo(t.Helper().GetLogger(), line.data());
  return finish();
}

// Only prints: no SetUp, so the device is neither configured nor asked about data loss, and the
// result is TEST_STATUS_SUCCESS even when the descriptors cannot be read, which shows up as an
// error line in the log.
TEST_STATUS UASPGetAllDescriptors(tagKX_IOPTRS* context, uint8_t index) {
  UasTest t(context);
  const TEST_STATUS valid = t.Helper().ValidatePointers();
  if (!StatusUsable(valid)) return valid;
  (void)t.Helper().StartTest("GET ALL DESCRIPTORS");
  if (Failed(t.ReadConfiguration(index))) {
    t.Log().Error("Could not get full Configuration descriptor\n");
  } else {
    for (const std::string& text : DescriptorDump(t.Configuration())) {
      // The text is passed as an argument and not as the format, so a percent sign in it is
      // printed and not taken for a conversion.
      t.Log().Info("%s", text.c_str());
      (void)CUIUpdate::DoUpdate(false, false);
    }
  }
  t.FreeConfiguration();
  return t.Helper().StopTest(TEST_STATUS_SUCCESS);
}

TEST_STATUS TD_4_01_SI_DeviceDescriptorTest(tagKX_IOPTRS* context, uint8_t index) {
  return RunDescriptorTest(context, index, "TD 4.1: Device Descriptor Test",
                           [](UasTest& t, TEST_STATUS& status, RETURN_CODE) {
                             _USB_DEVICE_DESCRIPTOR descriptor{};
                             CDevice* device = t.Helper().GetDevice();
                             // A missing device is turned into a return code and goes through the
                             // same check as a failed read, so the test has one place that judges
                             // the outcome. 18 is the length of a standard USB device descriptor.
                             const RETURN_CODE read =
                                 device == nullptr ? kNullPointer : KXCommon_GetDeviceDescriptor(descriptor, device, 18);
                             const auto* bytes = reinterpret_cast<const uint8_t*>(&descriptor);
                             CheckDeviceDescriptor(t.Log(), status, read, Block(bytes, sizeof(descriptor)));
                           });
}

TEST_STATUS TD_4_02_SI_ConfigDescriptorTest(tagKX_IOPTRS* context, uint8_t index) {
  return RunDescriptorTest(context, index, "TD 4.2: Configuration Descriptor Test",
                           [](UasTest& t, TEST_STATUS& status, RETURN_CODE setUp) {
                             CheckConfigurationDescriptor(t.Log(), status, t.Configuration());
                             // A set-up that passed only with its warning bit still fails here.
                             if (setUp < 0) status |= TEST_STATUS_FAIL;
                           });
}

TEST_STATUS TD_4_03_SI_InterfaceDescriptorTest(tagKX_IOPTRS* context, uint8_t index) {
  return RunDescriptorTest(context, index, "TD 4.3: Interface Descriptor Test",
                           [](UasTest& t, TEST_STATUS& status, RETURN_CODE) {
                             CheckInterfaceDescriptors(t.Log(), status, t.Configuration());
                           });
}

TEST_STATUS TD_4_04_SI_PipeDescriptorTest(tagKX_IOPTRS* context, uint8_t index) {
  return RunDescriptorTest(context, index, "TD 4.4: Pipe Descriptor Test",
                           [](UasTest& t, TEST_STATUS& status, RETURN_CODE) {
                             CheckPipeDescriptors(t.Log(), status, t.Configuration());
                           });
}

TEST_STATUS TD_4_05_SI_EndpointCompanionDescriptorTest(tagKX_IOPTRS* context, uint8_t index) {
  // Both lambdas must see the same value: the second one stores the speed before the set-up, the
  // first one reads it in the checks. Each is copied into a std::function, so a value captured by
  // copy would end up as two separate ones; the shared pointer keeps a single one alive for both.
  auto speed = std::make_shared<std::optional<uint32_t>>();
  return RunDescriptorTest(
      context, index, "TD 4.5: Endpoint Companion Descriptor Test",
      [speed](UasTest& t, TEST_STATUS& status, RETURN_CODE) {
        // The optional may be empty, when there was no device or its speed could not be read;
        // CheckCompanionDescriptors receives it in that state.
        CheckCompanionDescriptors(t.Log(), status, t.Configuration(), *speed);
      },
      [speed](UasTest& t) { *speed = SpeedOf(t.Helper().GetDevice()); });
}

namespace {

// What a data transfer test does with one opened interface.
// `endTest` set: the failure ends the whole test (a failed block size step).
using InterfaceBody = std::function<RETURN_CODE(UasTest&, CUASPInterface&, const PipeServices&, bool& endTest)>;

// The description of one transfer test for RunTransferTest. Tests fill title, superSpeed and body
// by position and set the rest by name, so new fields belong at the end and need a default that
// keeps the present behaviour.
struct TransferTest {
  const char* title;
  bool superSpeed;  // CUASPInterface_SS (and the host's stream support checked first)
  InterfaceBody body;
  // The interface class chosen by the device's speed (SuperSpeed and up:
  // CUASPInterface_SS); the open result is folded and any negative one,
  // a warning included, ends the walk.
  bool bySpeed = false;
  // After the walk over the interfaces, when there was one (the
  // configuration set is still held).
  std::function<void(UasTest&)> afterInterfaces = {};
  // Between the host's stream support and the set-up: false ends the test
  // there with the status as it is.
  std::function<bool(UasTest&, TEST_STATUS& status)> beforeSetUp = {};
  // How many streams a SuperSpeed interface opens.
  eUASPStreamPolicy policy = kDeviceLimited;
  // The interface loop runs only while the last result is not negative, the
  // set-up's result first: one with the warning bit ends the test too.
  bool anyNegativeSetUpEnds = false;
};

// The host's streams, for a test that opens the interface with them.
RETURN_CODE HostStreamSupport(UasTest& t) {
  // Starts at 0 and stays there when the test services or their interface are missing; the read
  // code is then kFailed. CheckHostStreamSupport gets the code, the size and the speed and makes
  // the decision, and its callers end the test on a negative result, warnings included.
  uint32_t maxPsa = 0;
  CXhciTestServices* services = t.Helper().GetTestServices();
  CTSInterface* iface = services != nullptr ? services->GetTSInterface() : nullptr;
  const RETURN_CODE read = iface == nullptr ? kFailed : iface->GetMaxPSA(maxPsa);
  return CheckHostStreamSupport(t.Log(), read, maxPsa, SpeedOf(t.Helper().GetDevice()).value_or(0));
}

// The set-up with the data warning and the first UAS interface: its
// position, or nothing when the test already ended (its status then final).
std::optional<size_t> SetUpToFirstInterface(UasTest& t, uint8_t& index, TEST_STATUS& status, RETURN_CODE& setUp,
                                            bool anyNegativeEnds = false) {
  // The set-up result is also an output parameter because TD 4.12 goes on accumulating into it.
  // SetUp may change index, which is a reference for the same reason.
  setUp = t.SetUp(index, true);
  if (SetUpEndsTest(setUp, anyNegativeEnds)) {
    // The test can be ended by a code that is not Failed, and then no FAIL bit is added here. In
    // both cases the empty position tells the caller to stop.
    if (Failed(setUp)) status |= TEST_STATUS_FAIL;
    return std::nullopt;
  }
  const std::optional<size_t> at = FindUASInterface(t.Configuration(), 0);
  // A device without a UAS interface fails the test; it does not pass by having nothing to test.
  if (!at) {
    t.Log().Error("No UASP interface descriptor found\n");
    t.Log().AssertUsb2(495);
    status |= TEST_STATUS_FAIL;
  }
  return at;
}

// The frame of the data transfer tests: validation, title, the host's
// streams, the set-up with the data warning, then each UAS interface opened
// and run, each on an interface object of its own.
TEST_STATUS RunTransferTest(tagKX_IOPTRS* context, uint8_t index, const TransferTest& test) {
  UasTest t(context);
  TEST_STATUS status = t.Helper().ValidatePointers();
  if (!StatusUsable(status)) return status;
  (void)t.Helper().StartTest(test.title);
  // Decided once and before the set-up, so the interfaces of one run share one class. With bySpeed
  // set, speed 3 or more gives CUASPInterface_SS, and 2 or an unreadable speed gives
  // CUASPInterface_HS; the superSpeed field then has no say.
  const bool superSpeed = test.bySpeed ? SpeedOf(t.Helper().GetDevice()).value_or(0) >= 3 : test.superSpeed;
  // Every test that can run at SuperSpeed asks first, at any speed.
  if (test.superSpeed || test.bySpeed) {
    const RETURN_CODE streams = HostStreamSupport(t);
    // Any negative code ends the test here, a warning too, and AccumulateStatus works out what it
    // means for the status. No configuration has been read yet, so there is nothing to free.
    if (streams < 0) {
      AccumulateStatus(status, streams);
      return t.Helper().StopTest(status);
    }
  }
  if (test.beforeSetUp && !test.beforeSetUp(t, status)) return t.Helper().StopTest(status);
  RETURN_CODE setUp = 0;
  std::optional<size_t> at = SetUpToFirstInterface(t, index, status, setUp, test.anyNegativeSetUpEnds);
  if (!at) {
    t.FreeConfiguration();
    return t.Helper().StopTest(status);
  }
  // FindUASInterface is given the position of the interface just tested and goes on from there, so
  // the loop ends when no further one is found. The position is an offset into the configuration
  // set, which must stay loaded and unchanged during the walk.
  for (; at; at = FindUASInterface(t.Configuration(), *at)) {
    // Rig, pipes and interface object are created anew for each interface. Locals are destroyed in
    // reverse order, so the interface object goes before the pipe services and the rig binding it
    // was built on; keep the declarations in this order.
    RigBinding rig(t.Helper());
    const PipeServices pipes = rig.Pipes();
    std::unique_ptr<CUASPInterface> iface;
    if (superSpeed)
      iface = std::make_unique<CUASPInterface_SS>(t.Log(), rig.Interface(), pipes, test.policy);
    else
      iface = std::make_unique<CUASPInterface_HS>(t.Log(), rig.Interface(), pipes);
    uint8_t luns = 0;
    const RETURN_CODE opened = iface->OpenInterface(t.Configuration(), *at, luns);
    // Left in the UasTest for bodies that need more than the opened interface: the abort task set
    // test derives its last tag from it.
    t.opened = opened;
    // For these tests the open result goes into the status even when it is a warning, and a
    // negative one stops here. The two checks below then matter only for a non-negative code; for
    // the other tests they are the whole judgement, and a mere warning lets the body run.
    if (test.bySpeed) {
      AccumulateStatus(status, opened);
      if (opened < 0) break;
    }
    // Tested before Failed, so a code that has this bit and is a failure as well gives ABORT and
    // not FAIL. 0x90000000, for example, has the bit set. The cast keeps the masking in unsigned
    // arithmetic.
    if ((static_cast<uint32_t>(opened) & 0x10000000u) != 0) {
      status |= TEST_STATUS_ABORT;
      break;
    }
    if (Failed(opened)) {
      status |= TEST_STATUS_FAIL;
      break;
    }
    bool endTest = false;
    // A snapshot from before the body runs. The body's own result is folded into status only after
    // it returns, so a body that wants to judge both together starts from this copy.
    t.status = status;
    AccumulateStatus(status, test.body(t, *iface, pipes, endTest));
    // A failed block size ends the test; a failed tag ends its interface only.
    if (endTest) break;
  }
  // Reached after a break as well as after the last interface, so clean-up placed here also runs
  // for a failed or aborted walk.
  if (test.afterInterfaces) test.afterInterfaces(t);
  t.FreeConfiguration();
  return t.Helper().StopTest(status);
}

// The command pipe is the same for all tags, while data-in, data-out and status come from the
// streams numbered like the tag. The braces fill TagPipes by position, so the order has to follow
// its fields.
TagPipes StreamsOf(const CUASPInterface& iface, uint16_t tag) {
  return {iface.CommandPipe(), iface.GetDataInStream(tag), iface.GetDataOutStream(tag), iface.GetStatusStream(tag)};
}

// The counterpart without streams: the tag plays no part, and commands with different tags share
// the same four pipes.
TagPipes PipesOf(const CUASPInterface& iface) {
  return {iface.CommandPipe(), iface.DataInPipe(), iface.DataOutPipe(), iface.StatusPipe()};
}

// The SuperSpeed tag loop: tags 1 to GetNumStreams - 2, a failed tag ends it;
// an interface with no such tag is told and aborted.
RETURN_CODE EachStreamTag(checkkit::CheckLog& log, CUASPInterface& iface,
                          const std::function<RETURN_CODE(uint16_t)>& exchange) {
  // With 8 streams the loop runs tags 1 to 6, since 6 + 1 < 8 holds and 7 + 1 < 8 does not. With 2
  // or fewer it runs none and the result is that of CheckStreamTags. Writing tag + 1 < streams
  // avoids streams - 1, which would wrap round to a huge unsigned number for 0.
  const uint32_t streams = iface.GetNumStreams();
  RETURN_CODE all = CheckStreamTags(log, streams);
  for (uint32_t tag = 1; tag + 1 < streams; ++tag) {
    const RETURN_CODE rc = exchange(static_cast<uint16_t>(tag));
    // Codes are collected with a bitwise or: a negative code keeps its sign bit in the total, so
    // later good tags cannot make the result look clean. A warning is negative as well and ends
    // the loop like a failure.
    all |= rc;
    if (rc < 0) break;
  }
  return all;
}

// The high-speed loop: tags 1 to 32, each in the four orderings.
RETURN_CODE EachTagAndOrdering(const std::function<RETURN_CODE(uint32_t, uint16_t)>& exchange) {
  // At most 32 x 4 = 128 exchanges. Orderings count from 1 here, and the first negative result
  // leaves both loops at once with the codes gathered so far.
  constexpr uint16_t kHighSpeedTags = 32;
  RETURN_CODE all = 0;
  for (uint16_t tag = 1; tag <= kHighSpeedTags; ++tag) {
    for (uint32_t ordering = 1; ordering <= 4; ++ordering) {
      const RETURN_CODE rc = exchange(ordering, tag);
      all |= rc;
      if (rc < 0) return all;
    }
  }
  return all;
}

// The block size step: its failure is logged and ends the test.
RETURN_CODE BlockSizeStep(UasTest& t, CUASPInterface& iface, bool announce, uint32_t& size) {
  // Makes the interface read its block size. With announce set it also fetches and logs the value;
  // without it size stays untouched, and the caller asks GetBlockSize later. The two codes are
  // combined, so a negative one from either step is returned and makes the callers end the test.
  RETURN_CODE rc = iface.ReadBlockSize();
  if (announce) rc |= iface.GetBlockSize(size);
  if (rc >= 0 && announce) t.Log().Info("Testing with block size %u\n", size);
  if (rc < 0) t.Log().Error("Error getting block size\n");
  return rc;
}

}  // namespace

// Sends no data, so no block size is needed. The endTest argument is ignored: a tag that fails
// ends the work on its interface, and the walk continues with the next one.
TEST_STATUS TD_6_03_SS_DataTransferNon(tagKX_IOPTRS* context, uint8_t index) {
  return RunTransferTest(context, index,
                         {"TD 6.3: Non-Data Transfer Command", true,
                          [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool&) {
                            return EachStreamTag(t.Log(), iface, [&](uint16_t tag) {
                              return NonDataExchangeSS(t.Log(), pipes, StreamsOf(iface, tag), tag);
                            });
                          }});
}

TEST_STATUS TD_6_04_SS_DataTransferWrite(tagKX_IOPTRS* context, uint8_t index) {
  return RunTransferTest(context, index,
                         {"TD 6.4: Write Data Transfer Command", true,
                          [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool& endTest) -> RETURN_CODE {
                            // Filled inside the tag loop, not by the block size step, which is
                            // called here with announce false. It lives outside the inner lambda,
                            // which captures it by reference and refreshes it for each tag.
                            uint32_t size = 0;
                            if (const RETURN_CODE rc = BlockSizeStep(t, iface, false, size); rc < 0) {
                              endTest = true;
                              return rc;
                            }
                            return EachStreamTag(t.Log(), iface, [&](uint16_t tag) {
                              t.Log().Info("\ntag = %d\n", tag);
                              // The code of this lookup is not judged here but handed to
                              // WriteExchangeSS together with the size, so a lookup that fails is
                              // dealt with as part of the tag's exchange.
                              const RETURN_CODE known = iface.GetBlockSize(size);
                              return WriteExchangeSS(t.Log(), pipes, StreamsOf(iface, tag), tag, known, size);
                            });
                          }});
}

// Unlike the write test, this one has no block size step, and nothing in it can set endTest.
TEST_STATUS TD_6_05_SS_DataTransferRead(tagKX_IOPTRS* context, uint8_t index) {
  return RunTransferTest(context, index,
                         {"TD 6.5: Read Data Transfer Command", true,
                          [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool&) {
                            return EachStreamTag(t.Log(), iface, [&](uint16_t tag) {
                              t.Log().Info("\ntag = %d\n", tag);
                              return ReadExchangeSS(t.Log(), pipes, StreamsOf(iface, tag), tag);
                            });
                          }});
}

TEST_STATUS TD_6_20_HS_DataTransferWrite(tagKX_IOPTRS* context, uint8_t index) {
  return RunTransferTest(context, index,
                         {"TD 6.20: Write Data Transfer Command's Response Verification", false,
                          [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool& endTest) -> RETURN_CODE {
                            uint32_t size = 0;
                            // With announce true the size is fetched once and logged, and the same
                            // value then serves all 32 tags and four orderings.
                            if (const RETURN_CODE rc = BlockSizeStep(t, iface, true, size); rc < 0) {
                              endTest = true;
                              return rc;
                            }
                            return EachTagAndOrdering([&](uint32_t ordering, uint16_t tag) {
                              return WriteExchangeHS(t.Log(), pipes, PipesOf(iface), ordering, tag, size);
                            });
                          }});
}

TEST_STATUS TD_6_21_HS_DataTransferRead(tagKX_IOPTRS* context, uint8_t index) {
  return RunTransferTest(context, index,
                         {"TD 6.21: Read Data Transfer Command's Response Verification", false,
                          [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool&) {
                            return EachTagAndOrdering([&](uint32_t ordering, uint16_t tag) {
                              return ReadExchangeHS(t.Log(), pipes, PipesOf(iface), ordering, tag);
                            });
                          }});
}

namespace {

// The RIU pipe of a tag: its status stream at SuperSpeed, else the status pipe.
PipeRef RiuPipeOf(const CUASPInterface& iface, bool superSpeed, uint16_t tag) {
  return superSpeed ? iface.GetStatusStream(tag) : iface.StatusPipe();
}

// Applies the threshold RunTransferTest uses for its choice of class, so a body running with
// bySpeed asks for status streams exactly when a SuperSpeed interface was opened. Change the two
// together.
bool AtSuperSpeed(UasTest& t) { return SpeedOf(t.Helper().GetDevice()).value_or(0) >= 3; }

}  // namespace

TEST_STATUS TD_6_07_SS_TaskManagementCommand(tagKX_IOPTRS* context, uint8_t index) {
  return RunTransferTest(context, index,
                         {"TD 6.7: Task Management Command", true,
                          [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool&) -> RETURN_CODE {
                            // The last tag depends on how the interface was opened as well as on
                            // its stream count, which is why the frame keeps the open result in
                            // the UasTest.
                            const uint16_t last = AbortTaskSetLastTag(t.opened, iface.GetNumStreams());
                            const RETURN_CODE tags = CheckStreamTags(t.Log(), iface.GetNumStreams());
                            // The bitwise or evaluates both sides, so a negative code from
                            // CheckStreamTags is kept but does not prevent the loop; how far that
                            // runs depends on last alone.
                            return tags | EachTagBothOrders(1, last, [&](uint16_t tag, uint32_t order) {
                              t.Log().Info("\ntag = %d\n", tag);
                              return AbortTaskSetExchangeSS(t.Log(), pipes, iface.CommandPipe(),
                                                            iface.GetStatusStream(tag), tag, order);
                            });
                          }});
}

TEST_STATUS TD_6_23_HS_TaskManagementCommandHS(tagKX_IOPTRS* context, uint8_t index) {
  return RunTransferTest(context, index,
                         {"TD 6.23: Task Management IU Command's Response Verification", false,
                          [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool&) -> RETURN_CODE {
                            constexpr uint16_t kHighSpeedTags = 32;
                            return EachTagBothOrders(1, kHighSpeedTags, [&](uint16_t tag, uint32_t order) {
                              return AbortTaskSetExchangeHS(t.Log(), pipes, iface.CommandPipe(), iface.StatusPipe(),
                                                            order, tag);
                            });
                          }});
}

TEST_STATUS TD_6_10_SS_TaskManagementFunctions(tagKX_IOPTRS* context, uint8_t index) {
  TransferTest test{"TD 6.10: Task Management Command Validation", false,
                    [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool&) -> RETURN_CODE {
                      const bool superSpeed = AtSuperSpeed(t);
                      // Below SuperSpeed the interface's last tag is 0: every tag is 1.
                      const RETURN_CODE all =
                          EachFunctionBothOrders(iface.GetMaxTag(), [&](size_t function, uint16_t tag, uint32_t order) {
                            return TaskManagementFunctionExchange(t.Log(), pipes, iface.CommandPipe(),
                                                                  RiuPipeOf(iface, superSpeed, tag), superSpeed,
                                                                  function, tag, order);
                          });
                      t.Log().Info("\n");
                      return all;
                    }};
  // Overrides the false given for superSpeed above: the class follows the device, and the host's
  // stream support is asked for at any speed.
  test.bySpeed = true;
  return RunTransferTest(context, index, test);
}

TEST_STATUS TD_6_12_SI_TaskManagementFunctionNotSupported(tagKX_IOPTRS* context, uint8_t index) {
  TransferTest test{"TD 6.12: Verification of Task Management Function not Supported Error Code", false,
                    [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool&) -> RETURN_CODE {
                      const bool superSpeed = AtSuperSpeed(t);
                      // The order number doubles as the tag whose status stream is used: order 1
                      // reads from stream 1, order 2 from stream 2. Below SuperSpeed both orders
                      // read from the single status pipe.
                      return BothOrders([&](uint32_t order) {
                        t.Log().Info(order == 1 ? "\n1) TMIU -> RIU\n" : "\n2) RIU -> TMIU\n");
                        return UnsupportedFunctionExchange(t.Log(), pipes, iface.CommandPipe(),
                                                           RiuPipeOf(iface, superSpeed, static_cast<uint16_t>(order)),
                                                           superSpeed, order);
                      });
                    }};
  test.bySpeed = true;
  return RunTransferTest(context, index, test);
}

TEST_STATUS VA_10_RIUinSinglePacket(tagKX_IOPTRS* context, uint8_t index) {
  TransferTest test{"VA_10 Response IU in Single Packet", false,
                    [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool& endTest) -> RETURN_CODE {
                      const bool superSpeed = AtSuperSpeed(t);
                      // The exchange gets a function for the response pipe instead of a pipe,
                      // because it works with a range of tags: at SuperSpeed each has a status
                      // stream of its own, below it the function returns the same pipe whatever
                      // the tag.
                      const RETURN_CODE rc = ResponseIUPacketExchange(
                          t.Log(), pipes, iface.CommandPipe(),
                          [&](uint16_t tag) { return RiuPipeOf(iface, superSpeed, tag); },
                          ResponseBurstLastTag(superSpeed, iface.GetMaxTag()));
                      // A failed interface ends the walk.
                      endTest = rc < 0;
                      return rc;
                    }};
  test.bySpeed = true;
  // Outstanding transfers are cancelled first, then the descriptors are released and the endpoints
  // closed, so no endpoint is closed with a transfer still pending from this test. RunTransferTest
  // calls FreeConfiguration again afterwards, which has no effect the second time.
  test.afterInterfaces = [](UasTest& t) {
    if (CXhciTestServices* services = t.Helper().GetTestServices()) (void)services->CancelIo(nullptr);
    t.FreeConfiguration();
    t.Helper().CloseAllDUTEndPoints();
  };
  return RunTransferTest(context, index, test);
}

TEST_STATUS TD_4_12_SS_OverlappedCommandsAttempted(tagKX_IOPTRS* context, uint8_t index) {
  UasTest t(context);
  TEST_STATUS status = t.Helper().ValidatePointers();
  if (!StatusUsable(status)) return status;
  (void)t.Helper().StartTest("TD 4.12: Verification of Overlapped Commands Attempted Error Code");
  if (const RETURN_CODE streams = HostStreamSupport(t); streams < 0) {
    AccumulateStatus(status, streams);
    return t.Helper().StopTest(status);
  }
  // Carries the set-up result, then the open results and the orderings. Once it is negative no
  // further ordering runs and the walk ends, so a negative code that came in with the set-up has
  // that effect too. It is folded into the status once, after the loop.
  RETURN_CODE all = 0;
  std::optional<size_t> at = SetUpToFirstInterface(t, index, status, all);
  if (!at) {
    t.FreeConfiguration();
    return t.Helper().StopTest(status);
  }
  for (; at; at = FindUASInterface(t.Configuration(), *at)) {
    RigBinding rig(t.Helper());
    const PipeServices pipes = rig.Pipes();
    CUASPInterface_SS iface(t.Log(), rig.Interface(), pipes, kDeviceLimited);
    uint8_t luns = 0;
    const RETURN_CODE opened = iface.OpenInterface(t.Configuration(), *at, luns);
    // An interface that cannot be opened fails the test: folded into `all`
    // alone, a warning of an earlier interface's orderings would hide it.
    if (Failed(opened)) AccumulateStatus(status, opened);
    all |= opened;
    if (all >= 0)
      all |= RunOverlapOrderingsSS(
          t.Log(), pipes, iface.CommandPipe(), [&](uint16_t tag) { return iface.GetStatusStream(tag); },
          iface.GetMaxTag());
    // The first failure ends the walk over the interfaces too.
    if (all < 0) break;
  }
  AccumulateStatus(status, all);
  // Only a FAIL or ABORT leads to the re-enumeration, meant to bring the device back from whatever
  // state the overlapping commands left it in. Its result is dropped and does not alter the
  // verdict, which is already in status.
  if ((status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT)) != 0) {
    t.Log().Info("Re-enumerating device because test failed.\n");
    (void)t.Helper().ReEnumerateAllAndFindDeviceAtRouteString(index, TEST_STATUS_ERROR);
  }
  t.FreeConfiguration();
  return t.Helper().StopTest(status);
}

TEST_STATUS TD_4_19_HS_OverlappedCommandsAttempted(tagKX_IOPTRS* context, uint8_t index) {
  UasTest t(context);
  TEST_STATUS status = t.Helper().ValidatePointers();
  if (!StatusUsable(status)) return status;
  (void)t.Helper().StartTest("TD 4.19: Verification of Overlapped Commands Attempted Error Code");
  RETURN_CODE setUp = 0;
  // When the set-up ends the test or finds no interface, at is empty, the loop body is skipped,
  // and the common ending below frees and stops. The set-up code itself is not used further, since
  // its effect is already in status.
  for (std::optional<size_t> at = SetUpToFirstInterface(t, index, status, setUp); at;
       at = FindUASInterface(t.Configuration(), *at)) {
    RigBinding rig(t.Helper());
    const PipeServices pipes = rig.Pipes();
    CUASPInterface_HS iface(t.Log(), rig.Interface(), pipes);
    t.Log().Info("Getting bulk endpoints\n");
    uint8_t luns = 0;
    const RETURN_CODE opened = iface.OpenInterface(t.Configuration(), *at, luns);
    // The same order of checks as in RunTransferTest, with the abort bit before Failed. The
    // orderings below write straight into status instead of returning a code, so an interface that
    // fails them does not stop the walk.
    if ((static_cast<uint32_t>(opened) & 0x10000000u) != 0) {
      status |= TEST_STATUS_ABORT;
      break;
    }
    if (Failed(opened)) {
      status |= TEST_STATUS_FAIL;
      break;
    }
    // A failed ordering skips the rest of this interface only.
    RunOverlapOrderingsHS(t.Log(), pipes, iface.CommandPipe(), iface.StatusPipe(), status);
  }
  t.FreeConfiguration();
  return t.Helper().StopTest(status);
}

TEST_STATUS TD_6_11_SI_InvalidFieldInCIU(tagKX_IOPTRS* context, uint8_t index) {
  TransferTest test{"TD 6.11: Verification of Invalid Field in CIU Error Code", false,
                    [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool& endTest) -> RETURN_CODE {
                      const bool superSpeed = AtSuperSpeed(t);
                      const RETURN_CODE rc = InvalidIUIdExchange(
                          t.Log(), pipes, iface.CommandPipe(),
                          [&](uint16_t tag) { return RiuPipeOf(iface, superSpeed, tag); }, superSpeed);
                      // Any negative result, a warning too, ends the walk, so a second interface
                      // is not tried after a rejected or unanswered exchange.
                      endTest = rc < 0;
                      return rc;
                    }};
  test.bySpeed = true;
  return RunTransferTest(context, index, test);
}

TEST_STATUS TD_6_13_SI_IncorrectLUN(tagKX_IOPTRS* context, uint8_t index) {
  TransferTest test{"TD 6.13: Verification of Incorrect Logical Unit Number Error Code", false,
                    [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool&) -> RETURN_CODE {
                      const bool superSpeed = AtSuperSpeed(t);
                      // The second order runs while the test's status, the first folded in, still lets a test go on.
                      const TEST_STATUS before = t.status;
                      // Two orders, with the decision about the second left to the lambda below.
                      // The order number is again the tag of the status stream used at SuperSpeed.
                      return SecondOrderWhile(
                          [&](uint32_t order) {
                            return IllegalLunExchange(t.Log(), pipes, iface.CommandPipe(),
                                                      RiuPipeOf(iface, superSpeed, static_cast<uint16_t>(order)),
                                                      superSpeed, order);
                          },
                          [&](RETURN_CODE first) {
                            // Works on a copy, since this is only a question about going on. The
                            // frame folds the body's result into the real status later.
                            TEST_STATUS folded = before;
                            AccumulateStatus(folded, first);
                            return StatusUsable(folded);
                          });
                    }};
  test.bySpeed = true;
  return RunTransferTest(context, index, test);
}

TEST_STATUS TD_4_13_SI_InvalidCommandOperationCode(tagKX_IOPTRS* context, uint8_t index) {
  TransferTest test{"TD 4.13: Verification of Invalid Command Operation Code Error Code", false,
                    [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool& endTest) -> RETURN_CODE {
                      const bool superSpeed = AtSuperSpeed(t);
                      // Kept apart from the combined result: endTest looks at the order that ran
                      // last, while the value returned for the status comes from BothOrders and
                      // may hold codes of an earlier order.
                      RETURN_CODE last = 0;
                      const RETURN_CODE all = BothOrders([&](uint32_t order) {
                        t.Log().Info(order == 1 ? "CIU -> SIU\n" : "\nSIU -> CIU\n");
                        last = InvalidOperationCodeExchange(t.Log(), pipes, iface.CommandPipe(),
                                                            RiuPipeOf(iface, superSpeed, static_cast<uint16_t>(order)),
                                                            superSpeed, order);
                        return last;
                      });
                      endTest = last < 0;
                      return all;
                    }};
  test.bySpeed = true;
  // Stricter than the other transfer tests: here even a set-up that ended with a warning stops the
  // test before an interface is opened.
  test.anyNegativeSetUpEnds = true;
  return RunTransferTest(context, index, test);
}

namespace {

// Asks with a limit of 30 seconds. Without an operator the result is kFailed and answer keeps the
// caller's value, so callers initialise it to the cautious choice, false.
RETURN_CODE AskBoolean(UasTest& t, const char* question, const char* yes, const char* no, bool& answer) {
  constexpr uint32_t kPromptTimeoutMs = 30000;
  if (t.Helper().UserInput() == nullptr) return kFailed;
  return t.Helper().UserInput()->GetBooleanDecision(question, yes, no, &answer, kPromptTimeoutMs, nullptr, nullptr);
}

// The operator brings the device into a power loss state.
RETURN_CODE PromptPowerLoss(UasTest& t) {
  // Prompt code and answer go to JudgePowerLossPrompt as a pair, because a failed prompt and a
  // pressed Stop Test both leave the test unable to continue but are different outcomes.
  bool proceed = false;
  const RETURN_CODE asked = AskBoolean(t, "Introduce a power loss state to the device and press Continue Test. \n",
                                       "Continue Test", "Stop Test", proceed);
  return JudgePowerLossPrompt(asked, proceed);
}

// Whether the device can detect power loss states: false ends the test.
bool AskPowerLossCapable(UasTest& t, TEST_STATUS& status) {
  // A failed prompt marks the test as failed, while the answer No ends it with the status
  // untouched: a device without such detection is skipped, not failed. Either way false is
  // returned, and as this runs before the set-up, nothing has been configured yet.
  bool capable = false;
  const RETURN_CODE asked = AskBoolean(t, "Is the device capable of detecting power loss states?\n", "Yes", "No",
                                       capable);
  if (Failed(asked)) {
    t.Log().Line(TEST_STATUS_FAIL, "Failed to determine from user if the device can detect low power states.\n");
    status |= TEST_STATUS_FAIL;
    return false;
  }
  if (!capable) {
    t.Log().Info("User reported the device does not detect low power states. Skipping test.\n\n");
    return false;
  }
  return true;
}

}  // namespace

TEST_STATUS TE_02_PowerLossTest(tagKX_IOPTRS* context, uint8_t index) {
  TransferTest test{"TE_02 Verification of WARNING - POWER LOSS EXPECTED Error Code", true,
                    [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool&) -> RETURN_CODE {
                      const uint32_t speed = SpeedOf(t.Helper().GetDevice()).value_or(0);
                      // Order 1 uses status stream 1 and order 2 stream 2. PowerLossExchange
                      // counts its orders from 0 and so gets 0 and 1. The prompt is passed as a
                      // callback, which lets the exchange choose the moment at which the operator
                      // has to act.
                      return BothOrders([&](uint32_t order) {
                        t.Log().Info(order == 1 ? "CIU -> SIU\n" : "\nSIU -> CIU\n");
                        return PowerLossExchange(t.Log(), pipes, iface.CommandPipe(),
                                                 iface.GetStatusStream(static_cast<uint16_t>(order)), speed, order - 1,
                                                 [&] { return PromptPowerLoss(t); });
                      });
                    }};
  // Asked ahead of the data warning, so an operator whose device cannot take the test is not
  // questioned about data loss first.
  test.beforeSetUp = AskPowerLossCapable;
  return RunTransferTest(context, index, test);
}

TEST_STATUS TD_4_11_SS_CommandsClearedByDeviceServer(tagKX_IOPTRS* context, uint8_t index) {
  return RunTransferTest(context, index,
                         {"TD 4.11: Verification of Commands Cleared by Device Server Error Code", true,
                          [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool& endTest) {
                            // The whole exchange runs on stream 1 for data-in and status, whatever
                            // number of streams the interface has opened.
                            const RETURN_CODE rc = CommandsClearedSS(t.Log(), pipes, iface.CommandPipe(),
                                                                     iface.GetDataInStream(1), iface.GetStatusStream(1));
                            // A failed interface ends the test.
                            endTest = rc < 0;
                            return rc;
                          }});
}

TEST_STATUS TD_4_18_HS_CommandsClearedByDeviceServer(tagKX_IOPTRS* context, uint8_t index) {
  return RunTransferTest(context, index,
                         {"TD 4.18: Verification of Commands Cleared by Device Server Error Code", false,
                          [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool&) {
                            // The orderings are looped over inside this call. endTest is left
                            // alone, so in contrast to the SuperSpeed test a failure here does not
                            // keep the next interface from being tried.
                            return CommandsClearedOrdersHS(t.Log(), pipes, iface.CommandPipe(), iface.DataInPipe(),
                                                           iface.StatusPipe());
                          }});
}

namespace {

// What a device identification test does with one opened interface; `endTest`
// set: a failure ends the walk over the interfaces.
using DeviceIdBody = std::function<RETURN_CODE(UasTest&, CUASPInterface&, const PipeServices&)>;

// The frame of the device identification tests: validation, title, the
// host's streams (SuperSpeed), the set-up with the data warning, then each
// UAS interface opened and run.
TEST_STATUS RunDeviceIdTest(tagKX_IOPTRS* context, uint8_t index, const char* title, bool superSpeed,
                            const DeviceIdBody& body, bool failureEndsTest) {
  UasTest t(context);
  TEST_STATUS status = t.Helper().ValidatePointers();
  if (!StatusUsable(status)) return status;
  (void)t.Helper().StartTest(title);
  if (superSpeed) {
    if (const RETURN_CODE streams = HostStreamSupport(t); streams < 0) {
      AccumulateStatus(status, streams);
      return t.Helper().StopTest(status);
    }
  }
  // Stays empty when the set-up failed or no interface was found. The loop is then skipped, and
  // those cases share the ending below with a completed walk. A set-up with only a warning is not
  // Failed and goes on to the interfaces.
  std::optional<size_t> at;
  if (Failed(t.SetUp(index, true))) {
    status |= TEST_STATUS_FAIL;
  } else if (at = FindUASInterface(t.Configuration(), 0); !at) {
    t.Log().Error("No UASP interface descriptor found\n");
    t.Log().AssertUsb2(495);
    status |= TEST_STATUS_FAIL;
  }
  for (; at; at = FindUASInterface(t.Configuration(), *at)) {
    RigBinding rig(t.Helper());
    const PipeServices pipes = rig.Pipes();
    std::unique_ptr<CUASPInterface> iface;
    if (superSpeed)
      iface = std::make_unique<CUASPInterface_SS>(t.Log(), rig.Interface(), pipes, kDeviceLimited);
    else
      iface = std::make_unique<CUASPInterface_HS>(t.Log(), rig.Interface(), pipes);
    uint8_t luns = 0;
    const RETURN_CODE opened = iface->OpenInterface(t.Configuration(), *at, luns);
    if ((static_cast<uint32_t>(opened) & 0x10000000u) != 0) {
      status |= TEST_STATUS_ABORT;
      break;
    }
    if (Failed(opened)) {
      status |= TEST_STATUS_FAIL;
      break;
    }
    const RETURN_CODE rc = body(t, *iface, pipes);
    AccumulateStatus(status, rc);
    // The status already holds the failure at this point; the flag only decides whether further
    // interfaces are tried. It is false for the two high-speed tests and true for the two
    // SuperSpeed ones.
    if (rc < 0 && failureEndsTest) break;
  }
  t.FreeConfiguration();
  return t.Helper().StopTest(status);
}

// Three pipes without data-out, as the identification tests only read from the device. The order
// of the values has to match the fields of HighSpeedPipes.
HighSpeedPipes HighSpeedOf(const CUASPInterface& iface) {
  return {iface.CommandPipe(), iface.DataInPipe(), iface.StatusPipe()};
}

}  // namespace

TEST_STATUS HS_05_VerificationOfDesignatorTypeOfVPDPage(tagKX_IOPTRS* context, uint8_t index) {
  return RunDeviceIdTest(
      context, index, "HS_05 Verification of Designator Type of VPD Page", false,
      [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes) {
        RETURN_CODE all = 0;
        // A failed ordering skips the rest of this interface only.
        for (uint32_t ordering = 0; ordering < 4; ++ordering) {
          // Orderings count from 0 here, unlike the 1 to 4 used for InquiryCmdQueHS and
          // EachTagAndOrdering.
          const RETURN_CODE rc = VerifyDesignatorsInOrderingHS(t.Log(), pipes, HighSpeedOf(iface), ordering);
          all |= rc;
          if (rc < 0) break;
        }
        return all;
      },
      false);
}

TEST_STATUS SS_06_VerificationOfDesignatorTypeOfVPDPage(tagKX_IOPTRS* context, uint8_t index) {
  return RunDeviceIdTest(
      context, index, "SS_06 Verification of Designator Type of VPD Page", true,
      [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes) {
        // The pipes are fetched through functions, so that the streams can be looked up for
        // whatever tag is being used. The functions hold a reference to iface, which outlives this
        // call because the frame owns it until the body has returned.
        StreamSource streams;
        streams.command = iface.CommandPipe();
        streams.dataIn = [&iface](uint16_t tag) { return iface.GetDataInStream(tag); };
        streams.status = [&iface](uint16_t tag) { return iface.GetStatusStream(tag); };
        streams.maxTag = iface.GetMaxTag();
        return VerifyDesignatorsInOrderingsSS(t.Log(), pipes, streams);
      },
      true);
}

namespace {

// One reading of LUN 0's page on a fresh interface object chosen by the
// device's speed (SuperSpeed and up: streams, policy 0), deleted after it.
RETURN_CODE ReadNaaTypeOnce(UasTest& t, Block configuration, size_t at, uint8_t& naaType) {
  // Read again for each reading, since a power cycle may lie between two of them and the device
  // may have come back at another speed. Class and pipes below follow the value found now.
  const uint32_t speed = SpeedOf(t.Helper().GetDevice()).value_or(0);
  RigBinding rig(t.Helper());
  const PipeServices pipes = rig.Pipes();
  std::unique_ptr<CUASPInterface> iface;
  if (speed < 3)
    iface = std::make_unique<CUASPInterface_HS>(t.Log(), rig.Interface(), pipes);
  else
    iface = std::make_unique<CUASPInterface_SS>(t.Log(), rig.Interface(), pipes, kDeviceLimited);
  uint8_t luns = 0;
  // Any negative open result is returned, a warning included, and naaType is then left as the
  // caller set it. The position and the configuration come from the caller, so they must belong to
  // each other.
  if (const RETURN_CODE opened = iface->OpenInterface(configuration, at, luns); opened < 0) return opened;
  // Below high speed the interface has no streams: the pipe check fails.
  const HighSpeedPipes pipesUsed = speed == kHighSpeed
                                       ? HighSpeedOf(*iface)
                                       : HighSpeedPipes{iface->CommandPipe(), iface->GetDataInStream(1),
                                                        iface->GetStatusStream(1)};
  return ReadNAADesignatorType(t.Log(), pipes, speed, pipesUsed, naaType);
}

}  // namespace

TEST_STATUS VA_13_VerificationOfIEEECompanyID(tagKX_IOPTRS* context, uint8_t index) {
  UasTest t(context);
  TEST_STATUS status = t.Helper().ValidatePointers();
  if (!StatusUsable(status)) return status;
  (void)t.Helper().StartTest("VA_13 Verification Of IEEE Company ID");
  if (const RETURN_CODE streams = HostStreamSupport(t); streams < 0) {
    AccumulateStatus(status, streams);
    return t.Helper().StopTest(status);
  }
  if (Failed(t.SetUp(index, true))) {
    status |= TEST_STATUS_FAIL;
    t.FreeConfiguration();
    return t.Helper().StopTest(status);
  }
  // The interface descriptors of the first reading serve after the power
  // cycle too: the set is kept while the set-up reads a new one.
  const std::vector<uint8_t> first(t.Configuration().begin(), t.Configuration().end());
  // Built over the copied bytes, and used for the whole walk in place of t.Configuration(): the
  // reopen step below replaces the set held by t and then frees it, which would leave the position
  // in at without its descriptors.
  const Block configuration(first);
  std::optional<size_t> at = FindUASInterface(configuration, 0);
  if (!at) {
    t.Log().Error("No UASP interface descriptor found\n");
    t.Log().AssertUsb2(495);
    status |= TEST_STATUS_FAIL;
  }
  for (; at; at = FindUASInterface(configuration, *at)) {
    // One round per interface: read, power cycle, set up again, read again. The steps are lambdas
    // so that CompareNaaAcrossPowerCycle controls the sequence and can stop after a step that
    // fails. They capture local variables by reference and are used up within this iteration.
    NaaAcrossPowerCycle steps;
    steps.readBefore = [&](uint8_t& type) { return ReadNaaTypeOnce(t, configuration, *at, type); };
    steps.powerCycle = [&] {
      PowerCycleServices services;
      services.ask = [&](const char* question, bool& ok) -> RETURN_CODE {
        // Without an operator nobody can switch the device off and on, so the step fails instead
        // of comparing two readings with no power cycle between them.
        if (t.Helper().UserInput() == nullptr) return kFailed;
        return t.Helper().UserInput()->GetBooleanDecision(question, "OK", "Cancel", &ok, kNoTimeout, nullptr,
                                                          nullptr);
      };
      services.reEnumerate = [&] { return t.Helper().ReEnumerateAllAndFindDeviceAtRouteString(index, TEST_STATUS_ERROR); };
      return PowerCycleDevice(t.Log(), services);
    };
    steps.reopen = [&] {
      // SetUp takes the index by reference and may change it. The copy keeps the original for the
      // re-enumeration and set-up of the next interface.
      uint8_t again = index;
      const RETURN_CODE setUp = t.SetUp(again, true);
      // The new set is not needed, as the second reading uses the copied descriptors. The set-up
      // was run for its effect on the device, which loses its configuration with its power.
      t.FreeConfiguration();
      // Keeps negative codes, warnings included, and reduces everything else to 0.
      return setUp < 0 ? setUp : RETURN_CODE{0};
    };
    steps.readAfter = [&](uint8_t& type) { return ReadNaaTypeOnce(t, configuration, *at, type); };
    const RETURN_CODE rc = CompareNaaAcrossPowerCycle(t.Log(), steps);
    AccumulateStatus(status, rc);
    if (rc < 0) break;
  }
  t.FreeConfiguration();
  return t.Helper().StopTest(status);
}

TEST_STATUS HS_06_VerificationOfInquiryDataBitCMDQUE(tagKX_IOPTRS* context, uint8_t index) {
  return RunDeviceIdTest(
      context, index, "HS_06: Verification of Inquiry Data Bit CMDQUE Field", false,
      [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes) {
        constexpr uint16_t kHighSpeedTags = 32;
        RETURN_CODE all = 0;
        // The first failed exchange ends this interface's loops only.
        for (uint16_t tag = 1; tag <= kHighSpeedTags; ++tag) {
          for (uint32_t ordering = 1; ordering <= 4; ++ordering) {
            // The titles are numbered from 0, the exchange's orderings from 1, hence the
            // subtraction: ordering 4 is logged with title 3.
            t.Log().Info("%s", HighSpeedOrderingTitle(ordering - 1));
            const RETURN_CODE rc = InquiryCmdQueHS(t.Log(), pipes, HighSpeedOf(iface), ordering, tag);
            all |= rc;
            // Returns from the lambda and so leaves both loops, where a break would only go on to
            // the next tag. The frame then moves to the next interface, because this test passes
            // false for failureEndsTest.
            if (rc < 0) return all;
          }
        }
        return all;
      },
      false);
}

TEST_STATUS SS_07_TestInquiryBit(tagKX_IOPTRS* context, uint8_t index) {
  return RunDeviceIdTest(
      context, index, "SS_07: VERIFICATION OF INQUIRY DATA BIT CMDQUE", true,
      [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes) {
        t.Log().Info("1) CIU -> Data-in -> SIU\n");
        // A single exchange in a single ordering, on the data-in and status streams of tag 1; the
        // high-speed test covers 32 tags in four orderings instead.
        return InquiryCmdQueSS(t.Log(), pipes,
                               {iface.CommandPipe(), iface.GetDataInStream(1), iface.GetStatusStream(1)});
      },
      true);
}

TEST_STATUS HS_07_SparseTagAssignmentVerification(tagKX_IOPTRS* context, uint8_t index) {
  return RunTransferTest(context, index,
                         {"HS_07 Sparse Tag Assignment Verification", false,
                          [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool& endTest) -> RETURN_CODE {
                            uint32_t size = 0;
                            // The size has to be known before the first write, so a failure here
                            // ends the test; a negative result of the tag exchanges themselves
                            // only ends the work on this interface.
                            if (const RETURN_CODE rc = BlockSizeStep(t, iface, true, size); rc < 0) {
                              endTest = true;
                              return rc;
                            }
                            return SparseTagsHS(t.Log(), pipes, PipesOf(iface), size);
                          }});
}

TEST_STATUS SS_08_SparseTagAssignmentVerification(tagKX_IOPTRS* context, uint8_t index) {
  TransferTest test{"SS_08 Sparse Tag Assignment Verification", true,
                    [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool& endTest) -> RETURN_CODE {
                      uint32_t size = 0;
                      if (const RETURN_CODE rc = BlockSizeStep(t, iface, false, size); rc < 0) {
                        endTest = true;
                        return rc;
                      }
                      SparseStreams streams;
                      streams.pipesOf = [&iface](uint16_t tag) { return StreamsOf(iface, tag); };
                      // Both counts are handed over, since the policy set below can make the
                      // number of opened streams differ from what the device offers.
                      streams.deviceStreams = iface.GetDeviceMaxStreams();
                      streams.openedStreams = iface.GetNumStreams();
                      streams.blockSize = [&iface](uint32_t& out) { return iface.GetBlockSize(out); };
                      // endTest goes in by reference, so SparseTagsSS itself decides whether its
                      // result ends the test or only this interface.
                      return SparseTagsSS(t.Log(), pipes, streams, endTest);
                    }};
  // A high-speed device fails before anything is configured.
  test.beforeSetUp = [](UasTest& t, TEST_STATUS& status) {
    // An unreadable speed is passed as 0. The check runs before the set-up, so a refused device
    // has been neither configured nor asked about data loss.
    if (SparseSpeedAllowed(t.Log(), SpeedOf(t.Helper().GetDevice()).value_or(0))) return true;
    status |= TEST_STATUS_FAIL;
    return false;
  };
  test.policy = kTwiceDevice;
  return RunTransferTest(context, index, test);
}

namespace {

// What the queued-command bodies need of an opened SuperSpeed interface.
QueuedStreams QueuedStreamsOf(CUASPInterface& iface) {
  // The counts are read here once, so call this only after OpenInterface. The functions refer to
  // iface and look up pipes and block size when they are called; the result must not outlive the
  // interface object.
  QueuedStreams s;
  s.command = iface.CommandPipe();
  s.dataOut = [&iface](uint16_t tag) { return iface.GetDataOutStream(tag); };
  s.status = [&iface](uint16_t tag) { return iface.GetStatusStream(tag); };
  s.deviceStreams = iface.GetDeviceMaxStreams();
  s.openedStreams = iface.GetNumStreams();
  s.maxTag = iface.GetMaxTag();
  s.blockSize = [&iface](uint32_t& size) { return iface.GetBlockSize(size); };
  return s;
}

}  // namespace

TEST_STATUS TD_4_07_SS_MultipleCmdExecution(tagKX_IOPTRS* context, uint8_t index) {
  return RunTransferTest(context, index,
                         {"TD 4.7: Verification of Multiple Command Execution", true,
                          [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool& endTest) -> RETURN_CODE {
                            uint32_t size = 0;
                            RETURN_CODE rc = BlockSizeStep(t, iface, false, size);
                            // Runs only when the block size was read without a negative result.
                            // The size is not passed on: with announce false the local stays 0,
                            // and the body gets the value through the blockSize function.
                            if (rc >= 0) rc = MultipleCommandsSS(t.Log(), pipes, QueuedStreamsOf(iface));
                            // A failed block size or body ends the test.
                            endTest = rc < 0;
                            return rc;
                          }});
}

TEST_STATUS VH_10_HSMultipleCommandExecution(tagKX_IOPTRS* context, uint8_t index) {
  return RunTransferTest(context, index,
                         {"VH_10 Verification of Multiple Command Execution", false,
                          [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool& endTest) -> RETURN_CODE {
                            uint32_t size = 0;
                            // Does not go through BlockSizeStep: the combined code is handed to
                            // MultipleCommandsHS along with the size, and the body judges it.
                            RETURN_CODE blockRead = iface.ReadBlockSize();
                            blockRead |= iface.GetBlockSize(size);
                            const RETURN_CODE rc = MultipleCommandsHS(t.Log(), pipes, iface.CommandPipe(),
                                                                      iface.DataOutPipe(), iface.StatusPipe(),
                                                                      blockRead, size);
                            endTest = rc < 0;
                            return rc;
                          }});
}

TEST_STATUS TD_4_08_SS_QueueFull(tagKX_IOPTRS* context, uint8_t index) {
  TransferTest test{"TD 4.8: Verification of Command Pipe Status in Case of QUEUE FULL", true,
                    [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool& endTest) -> RETURN_CODE {
                      // Compares the device's stream count with the number opened under the
                      // kTwiceDevice policy and sets endTest when the test cannot go on. Its
                      // return code is used only in that case.
                      const RETURN_CODE streams =
                          TaskSetFullStreams(t.Log(), iface.GetDeviceMaxStreams(), iface.GetNumStreams(), endTest);
                      // Whatever the body returns, the next interface is tested.
                      return endTest ? streams : QueueFullSS(t.Log(), pipes, QueuedStreamsOf(iface));
                    }};
  test.policy = kTwiceDevice;
  return RunTransferTest(context, index, test);
}

TEST_STATUS TE_08_TaskSetFull(tagKX_IOPTRS* context, uint8_t index) {
  TransferTest test{"TD 4.8: Verification of TASK SET FULL Response", false,
                    [](UasTest& t, CUASPInterface& iface, const PipeServices& pipes, bool& endTest) -> RETURN_CODE {
                      const uint32_t speed = SpeedOf(t.Helper().GetDevice()).value_or(0);
                      // The stream check makes sense only where streams exist, so high-speed
                      // devices go straight to the body. QueuedStreamsOf is filled at either
                      // speed, and the plain status pipe and the speed are passed beside it so
                      // that the body can pick what applies.
                      if (speed >= 3) {
                        const RETURN_CODE streams = TaskSetFullStreams(t.Log(), iface.GetDeviceMaxStreams(),
                                                                       iface.GetNumStreams(), endTest);
                        if (endTest) return streams;
                      }
                      const RETURN_CODE rc =
                          TaskSetFull(t.Log(), pipes, QueuedStreamsOf(iface), iface.StatusPipe(), speed);
                      endTest = rc < 0;
                      return rc;
                    }};
  test.bySpeed = true;
  // The policy is handed to CUASPInterface_SS alone; when the device's speed selects the
  // high-speed class, it has no effect.
  test.policy = kTwiceDevice;
  return RunTransferTest(context, index, test);
}
