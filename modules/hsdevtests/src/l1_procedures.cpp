// The L1 procedures of TD 9.21 and its debug form: whether the device
// supports, and must support, L1 (its release number and its USB 2.0
// Extension), whether its parent port can carry it, then L1 entered through
// the parent port with a BESL or HIRD value and left again, and the device
// asked for its descriptor. A resume the port refuses abandons the attempt:
// the device tree is rebuilt to find the device again.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "hsdevtests/checks.h"

namespace hsdev {

namespace {

// Establishes whether a device supports L1 and has to, puts its parent port into L1 with chosen
// timing values, resumes it and reads the device descriptor to see that the device still answers.
// Compliance and Debug both begin with Prepare, which either ends the test or leaves the
// attributes, the value kind and the address for Attempt. Findings gather as bits in running_, and
// a failure bit there keeps FinalCheck from reading the descriptor. A refused resume is thrown out
// of HostResume to the outer level, where Recover rebuilds the device tree.
constexpr std::array<uint32_t, 16> kBeslTimesUs = {125,  150,  200,  300,  400,  500,  1000, 2000,
                                                   3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000};
// Taken off each BESL time to give the HIRD time: value 0 gives 125 - 50 = 75 and value 15 gives
// 9950. The subtraction is unsigned, so this must stay below the smallest table entry.
constexpr uint32_t kHirdShorterUs = 50;

// The position in the list is the value itself, which lets Debug use the operator's selection
// directly; the order must therefore match the table.
std::vector<std::string> ChoicesOf(uint32_t (*time)(uint8_t)) {
  std::vector<std::string> choices;
  for (uint8_t value = 0; value < kBeslTimesUs.size(); ++value) choices.push_back(std::to_string(time(value)));
  return choices;
}

// Built when the module is loaded, released when it is unloaded.
const std::vector<std::string> kBeslChoices = ChoicesOf(BeslTimeUs);
// Both lists read the time table while the module loads. The table is constexpr, so it is ready
// before these initialisers run.
const std::vector<std::string> kHirdChoices = ChoicesOf(HirdTimeUs);

constexpr RETURN_CODE kFailBit = static_cast<RETURN_CODE>(0x80000000u);
// Contains kFailBit plus bit 28, so a test for the fail bit matches this code too, and
// L1TestStatus turns it into both fail and abort.
constexpr RETURN_CODE kNotCarriedOut = static_cast<RETURN_CODE>(0x90000000u);
constexpr uint8_t kEnteredL1 = 1;
constexpr uint32_t kInOrderPauseMs = 200;
constexpr uint32_t kAfterInOrderMs = 20;
constexpr uint32_t kBeforeDescriptorMs = 200;
constexpr uint32_t kDeviceDescriptorLength = 18;
// Lies above the last valid index, 15, so a dialog that leaves it unchanged leads to the abort
// path.
constexpr uint32_t kNoSelection = 0xFFFFFFFFu;

// USB 2.0 Extension bmAttributes.
constexpr uint32_t kLpmCapable = 1u << 1;
constexpr uint32_t kBeslSupported = 1u << 2;
constexpr uint32_t kBaselineValid = 1u << 3;
constexpr uint32_t kDeepValid = 1u << 4;

// Rows of the USB 2 catalogue.
namespace row {
constexpr uint32_t kResumes = 12;
constexpr uint32_t kBos = 152;
constexpr uint32_t kLpmBit = 245;
constexpr uint32_t kBeslBit = 247;
constexpr uint32_t kExtension = 248;
constexpr uint32_t kEntersL1 = 249;
}  // namespace row

int Bit(uint32_t attributes, uint32_t bit) { return (attributes & bit) != 0 ? 1 : 0; }

// The resume request was refused: the attempt is abandoned up to the
// procedure's outer level, which recovers the device.
struct ResumeRefused {};

// Who ends L1 after an attempt.
enum class Resumer { Host, HostAfterPause, Device };

// Serves one run. It keeps references to the log and the services, which must outlive it, and it
// only ever adds bits to running_, so a later success cannot hide an earlier failure.
class L1Procedure {
 public:
  L1Procedure(checkkit::CheckLog& log, const L1TestServices& s) : log_(log), s_(s) {}

  RETURN_CODE Compliance();
  RETURN_CODE Debug();

 private:
  // Steps up to the first attempt; a result when the procedure ends there.
  std::optional<RETURN_CODE> Prepare();
  // One attempt with `value`: false when the suspend request failed (the
  // procedure ends with the running code); `status` is the L1 status.
  bool Attempt(uint8_t value, Resumer resumer, uint8_t& status);
  void HostResume(uint8_t value);
  void FinalCheck();
  RETURN_CODE Recover(const char* line);

  const char* Kind() const { return besl_ ? "BESL" : "HIRD"; }
  uint32_t TimeUs(uint8_t value) const { return besl_ ? BeslTimeUs(value) : HirdTimeUs(value); }

  checkkit::CheckLog& log_;
  const L1TestServices& s_;
  RETURN_CODE running_ = 0;
  uint32_t attributes_ = 0;
  // Selects both the time table and the label in the log; set from the device's attributes in
  // Prepare.
  bool besl_ = false;
  uint8_t address_ = 0;
};

// An empty result means the attempts may start, while a returned 0 ends the test without adding a
// failure. The order of the calls matters: the BOS must be read before its extension is asked for,
// and the parent port found before its L1C support is queried.
std::optional<RETURN_CODE> L1Procedure::Prepare() {
  log_.Info("Checking Device Under Test for LPM L1 Compatibility...");
  bool compatible = true;
  bool required = true;
  if (s_.lpmNeeds(compatible, required) != 0) return 0;  // the check logged its own row
  if (!compatible) {
    log_.Info("LPM is only supported in USB version 2.01 and above.");
    return 0;
  }
  if (const RETURN_CODE rc = s_.readBos(); rc < 0) {
    log_.AssertUsb2(row::kBos);
    return rc;
  }
  const std::optional<uint32_t> attributes = s_.extensionAttributes();
  if (!attributes) {
    // A missing extension fails only a device that is required to support L1; for others the test
    // just does not apply. The LPM bit below is treated in the same way.
    if (required) {
      log_.AssertUsb2(row::kExtension);
      return kFailBit;
    }
    log_.Info("USB 2.0 Extention descriptor not found: exiting test.");
    return 0;
  }
  attributes_ = *attributes;
  log_.Info("USB 2.0 Extension Descriptor bmAttributes:\n");
  log_.Info("\tLPM Capable = %d\n", Bit(attributes_, kLpmCapable));
  log_.Info("\tBESL and Alternate HIRD Supported = %d\n", Bit(attributes_, kBeslSupported));
  log_.Info("\tBaseline BESL Valid = %d\n", Bit(attributes_, kBaselineValid));
  log_.Info("\tDeep BESL Valid = %d\n", Bit(attributes_, kDeepValid));
  // The shift binds tighter than the mask, so each expression picks one four-bit field. Attributes
  // of 0x541E give a baseline value of 4 and a deep value of 5, with all four flags above set.
  log_.Info("\tBaseline BESL: %dd\n", static_cast<int>(attributes_ >> 8 & 0xF));
  log_.Info("\tDeep BESL:  %dd\n", static_cast<int>(attributes_ >> 12 & 0xF));
  if ((attributes_ & kLpmCapable) == 0) {
    if (required) {
      log_.AssertUsb2(row::kLpmBit);
      return kFailBit;
    }
    log_.Info("LPM is not supported");
    return 0;
  }
  besl_ = (attributes_ & kBeslSupported) != 0;
  // Missing BESL support is a failure but does not end the test here: the attempts go on with the
  // HIRD times.
  if (!besl_) {
    running_ |= kFailBit;
    log_.Error("BESL support is required\n");
    s_.warnUsb2(row::kBeslBit);
  }
  if (s_.behindFullSpeedHub()) {
    log_.Info("Device Under Test is behind a FS hub.  Skipping L1 test.");
    return 0;
  }
  log_.Info("Device Under Test is LPM Compatible.");
  log_.Info("Upstream port is LPM Compatible.\n");
  if (!s_.findParentPort()) {
    log_.AbortLine("Unable to get the parent port for the device\n");
    running_ |= kNotCarriedOut;
    return running_;
  }
  bool l1c = false;
  const RETURN_CODE support = s_.supportsL1C(l1c);
  // A failed query and a port without L1C both end as not carried out, because neither says
  // anything about the device.
  if (support < 0 || !l1c) {
    log_.AbortLine(support < 0 ? "Failed to determine L1C support of parent port. \n"
                               : "Parent port of DUT does not support L1C. \n");
    running_ |= kNotCarriedOut;
    return running_;
  }
  // The address starts at 0: a read that fails puts no undefined value into the request.
  address_ = 0;
  s_.readAddress(address_);
  return std::nullopt;
}

// A true result says only that the requests went through. The caller must still compare status
// with kEnteredL1, and a host resume is sent even when the port did not enter L1.
bool L1Procedure::Attempt(uint8_t value, Resumer resumer, uint8_t& status) {
  log_.Info("%d:  Attempting L1 with %s value of %u\n", value, Kind(), TimeUs(value));
  // Compliance reuses one status variable, so without this reset a request that leaves it
  // unwritten would show the previous attempt's result.
  status = 0;
  // Remote wake is requested only when the device is the one to end L1.
  const uint8_t remoteWake = resumer == Resumer::Device ? 1 : 0;
  if (checkkit::RequestFailed(s_.l1Suspend(value, address_, status, remoteWake))) {
    log_.AbortLine("Request to suspend the parent port failed\n");
    running_ |= kNotCarriedOut;
    return false;
  }
  if (status == kEnteredL1) {
    log_.Info("Port went to L1\n");
  } else {
    log_.Warning("Port did not go to L1\n");
    switch (status) {
      case 0: log_.Warning("Port remained in L0. (%d)\n", status); break;
      case 2: log_.Warning("Device returned NYET. (%d)\n", status); break;
      case 3: log_.Warning("Device returned STALL. (%d)\n", status); break;
      case 4: log_.Warning("Timeout or Error.  (%d)\n", status); break;
      default: log_.Warning("Unknown error.  (%d)\n", status); break;
    }
  }
  // Only the in-order run holds the port for 200 ms before resuming; the baseline and deep
  // attempts resume at once.
  if (resumer == Resumer::HostAfterPause) s_.sleepMs(kInOrderPauseMs);
  if (resumer != Resumer::Device) HostResume(value);
  return true;
}

// Throwing leaves Attempt and the calling loop in one step, so no further value is tried on a port
// that refused to resume.
void L1Procedure::HostResume(uint8_t value) {
  if (checkkit::RequestFailed(s_.l1Resume(value))) {
    log_.Error("Request to resume the parent port failed");
    throw ResumeRefused{};
  }
  // The wait after the resume follows the value used: value 6 waits 1000 microseconds as BESL and
  // 950 as HIRD.
  s_.sleepUs(TimeUs(value));
  log_.Info("Resumed the parent port of the Device Under Test.");
}

void L1Procedure::FinalCheck() {
  // Also skips the read after kNotCarriedOut, which includes the fail bit.
  if ((running_ & kFailBit) != 0) return;
  s_.sleepMs(kBeforeDescriptorMs);
  const RETURN_CODE rc = s_.readDeviceDescriptor();
  if (checkkit::RequestFailed(rc)) {
    log_.Error("Failed to get device descriptor\n");
    log_.AssertUsb2(row::kResumes);
    running_ |= kFailBit;
    return;
  }
  log_.Info("Got device descriptor of Device Under Test");
  // With the two top bits clear, the low 24 bits are taken as the number of bytes read: 18 passes,
  // while 8 is a short descriptor and fails.
  const bool plain = (static_cast<uint32_t>(rc) & 0xC0000000u) == 0;
  if (plain && (static_cast<uint32_t>(rc) & 0x00FFFFFFu) < kDeviceDescriptorLength) running_ |= kFailBit;
}

// The refused resume fails the test and marks it as not carried out: the
// port's refusal is not a device that passed.
RETURN_CODE L1Procedure::Recover(const char* line) {
  log_.Info("%s", line);
  // The tree is rebuilt from the place recorded at the start. If that fails, the helper's device
  // is cleared so that later calls do not go on using the old one.
  if (checkkit::RequestFailed(s_.reEnumerate())) {
    log_.Error("Couldn't reenumerate device.\n");
    s_.forgetDevice();
  } else {
    log_.Info("Reenumerated device under test.");
  }
  running_ |= kNotCarriedOut;
  return running_;
}

// Tries the baseline and deep values the device marks as valid, then walks the whole table, then
// checks the device. The first two must each enter L1 to pass, whereas the walk needs just one
// value that works.
RETURN_CODE L1Procedure::Compliance() {
  try {
    if (const std::optional<RETURN_CODE> ended = Prepare()) return *ended;
    uint8_t status = 0;
    const struct {
      uint32_t validBit;
      unsigned shift;
      const char* line;
    } fixed[] = {{kBaselineValid, 8, "Testing baseline BESL value\n"}, {kDeepValid, 12, "Testing deep BESL value\n"}};
    for (const auto& attempt : fixed) {
      // A field whose valid bit is clear carries no usable value and is skipped without a failure.
      if ((attributes_ & attempt.validBit) == 0) continue;
      log_.Info("%s", attempt.line);
      if (!Attempt(static_cast<uint8_t>(attributes_ >> attempt.shift & 0xF), Resumer::Host, status)) return running_;
      if (status != kEnteredL1) running_ |= kFailBit;
      log_.Info("\n");
    }
    log_.Info("Testing %s values in order\n", Kind());
    bool entered = false;
    // Stops at the first value that enters L1, so the full 16 attempts are made only when the
    // first 15 do not.
    for (uint8_t value = 0; value < kBeslTimesUs.size() && !entered; ++value) {
      // Returning the constant loses no finding: running_ can hold only the fail bit at this
      // point, and kNotCarriedOut includes it.
      if (s_.abortRequested()) return kNotCarriedOut;
      if (!Attempt(value, Resumer::HostAfterPause, status)) return running_;
      entered = status == kEnteredL1;
      if (!entered) log_.Info("\n");
    }
    if (!entered) {
      log_.Error("Port never went to L1\n");
      log_.AssertUsb2(row::kEntersL1);
      running_ |= kFailBit;
      return running_;
    }
    s_.sleepMs(kAfterInOrderMs);
    if (s_.abortRequested()) return kNotCarriedOut;
    FinalCheck();
    return running_;
  } catch (const ResumeRefused&) {
    return Recover("Resume failed.  Attempting to recover device.\n");
  }
}

RETURN_CODE L1Procedure::Debug() {
  try {
    if (const std::optional<RETURN_CODE> ended = Prepare()) return *ended;
    uint32_t selection = kNoSelection;
    bool proceed = true;
    s_.chooseValue(besl_ ? "Select BESL value for testing\n" : "Select HIRD for testing\n",
                   besl_ ? BeslChoices() : HirdChoices(), selection, proceed);
    // Refusing the dialog and an index above 15 are handled alike. The range check must come
    // before the narrowing to eight bits, which would turn 0xFFFFFFFF into 255.
    if (!proceed || selection >= kBeslTimesUs.size()) {
      log_.Info("Test aborted by user\n");
      return kNotCarriedOut;
    }
    bool software = true;
    s_.chooseResumer(software);
    const auto value = static_cast<uint8_t>(selection);
    uint8_t status = 0;
    // When the device is to resume, Attempt returns with the port still suspended and the operator
    // triggers the wake-up.
    if (!Attempt(value, software ? Resumer::Host : Resumer::Device, status)) return running_;
    if (status != kEnteredL1) running_ |= kFailBit;
    if (software) {
      log_.Info("\n");
    } else {
      // The port status is read only after the operator confirms; before that it could still show
      // the suspended state.
      s_.promptOk("Press OK after device has initated L1 resume\n");
      uint32_t word = 0;
      s_.portStatus(word);
      // The link state sits in bits 5 to 8, so a word of 0x40 prints 2. It is logged for the
      // operator and does not change the result.
      log_.Info("Parent port link state after resume = %d\n", static_cast<int>(word >> 5 & 0xF));
    }
    FinalCheck();
    return running_;
  } catch (const ResumeRefused&) {
    return Recover("Resume failed.  Attempting to recover device.");
  }
}

}  // namespace

// The mask keeps the index inside the 16 entries for any input: 16 reads entry 0 again.
uint32_t BeslTimeUs(uint8_t value) { return kBeslTimesUs[value & 0xF]; }
uint32_t HirdTimeUs(uint8_t value) { return kBeslTimesUs[value & 0xF] - kHirdShorterUs; }
const std::vector<std::string>& BeslChoices() { return kBeslChoices; }
const std::vector<std::string>& HirdChoices() { return kHirdChoices; }

RETURN_CODE RunL1ComplianceProcedure(checkkit::CheckLog& log, const L1TestServices& services) {
  return L1Procedure(log, services).Compliance();
}

RETURN_CODE RunL1DebugProcedure(checkkit::CheckLog& log, const L1TestServices& services) {
  return L1Procedure(log, services).Debug();
}

// Adds flags to the starting status and removes none. 0x80000000 gives fail, 0x90000000 gives fail
// and abort, and 0xC0000000 gives neither because bit 30 rules out the failure. A plain byte count
// such as 18 leaves the status unchanged.
TEST_STATUS L1TestStatus(TEST_STATUS start, RETURN_CODE procedure) {
  const auto r = static_cast<uint32_t>(procedure);
  TEST_STATUS status = start;
  if ((r & 0x80000000u) != 0 && (r & 0x40000000u) == 0) status |= TEST_STATUS_FAIL;
  if ((r & 0x10000000u) != 0) status |= TEST_STATUS_ABORT;
  return status;
}

}  // namespace hsdev
