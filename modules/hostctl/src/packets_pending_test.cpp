// TD 5.24, the packets pending test. The controller must set PP in every DP
// it sends to a bulk OUT endpoint but the last of a transfer, and in every
// ACK TP it sends to a bulk IN endpoint but the one that acknowledges the
// transfer's last DP. The test cannot see the bus: it makes the transfers
// while the operator's analyzer records, and the operator's answers decide.
#include "hostctl/packets_pending.h"

#include "hostctl/access.h"
#include "hostctl/exception.h"
#include "hostctl/logging.h"
#include "hostctl/loopback.h"
#include "hostctl/suite.h"

#include <benchcore/Helper.h>
#include <benchcore/UserInput.h>
#include <corekit/formatting.h>
#include <rigservices/endpoint.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs a short and a long bulk loop-back transfer in each direction and lets the operator judge
// the recorded trace. TD_5_24_PacketsPendingTest calls PacketsPendingBody, which wires a
// PacketsPendingStack into a table of callbacks for RunPacketsPending. The sequence in
// PacketsPendingRun sees nothing but that table, in the order find, configure, open, commit,
// transfer, ask. Two results travel side by side: the run's RETURN_CODE for setup trouble, and the
// helper's test status, which is where logged failures and "No" answers count.
// PacketsPendingStatus merges the two after the pair is closed.
constexpr uint32_t kFailBit = 0x80000000u;
constexpr uint32_t kWarningBit = 0x40000000u;
constexpr uint32_t kOperatorAbortBit = 0x10000000u;
// The same number as kWarningBit on a different scale: bit 30 means a warning in a RETURN_CODE but
// an abort in a TEST_STATUS. Run results therefore have to go through PacketsPendingStatus and
// must not be ORed into a status directly.
constexpr TEST_STATUS kAbortStatus = 0x40000000u;
constexpr TEST_STATUS kWarningStatus = 0x08000000u;
// This code and the next have bit 31 set and bits 30 and 28 clear, so PacketsPendingStatus turns
// them into a plain failure.
constexpr RETURN_CODE kNoPair = static_cast<RETURN_CODE>(0x80003005u);
constexpr RETURN_CODE kCommitFailed = static_cast<RETURN_CODE>(0x8000300Cu);
constexpr RETURN_CODE kGeneralFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr uint32_t kTransferTimeoutMs = 3000;
constexpr uint8_t kTransferOption = 255;
constexpr uint8_t kFirstReadFill = 0xCD;
constexpr uint8_t kSecondReadFill = 0xEF;
constexpr uint32_t kSuperSpeedIndex = 3;

const char* const kBeginTrace = "Begin trace and then press OK.";
const char* const kShortQuestion =
    "Stop the Trace.  Is the trace correct?  \n\nTrace must show that: (4.14#1)\n\t PP bit = 0 in the DP for Bulk "
    "OUT\n\t PP bit = 0 in the last ACK TP for Bulk IN";
const char* const kFirstPacketsQuestion =
    "Stop the Trace.  Is Trace Correct?\n\nThe trace must show that: (4.14#2)\n\tPP bit = 1 in the first DP for Bulk "
    "OUT \n\tPP bit = 1 in all Bulk IN ACK TPs besides the final ACK TP\n";
const char* const kLastPacketsQuestion =
    "Is Trace Correct?  \n\nThe trace must show that: (4.14#1)\n\tPP bit = 0 in the second DP for Bulk OUT\n\tPP "
    "bit = 0 in the last ACK TP for Bulk IN?";

// Converts to unsigned first, so that bit 31 is tested as an ordinary bit and not as a sign.
bool HasBit(RETURN_CODE code, uint32_t bit) { return (static_cast<uint32_t>(code) & bit) != 0; }
// Bit 31 without the warning bit 30.
bool HardFailure(RETURN_CODE code) { return HasBit(code, kFailBit) && !HasBit(code, kWarningBit); }

KXLogger* LoggerOf(const PACKETS_PENDING_SERVICES& s) { return s.helper ? s.helper->GetLogger() : nullptr; }
// Never returns null, because the result is passed to %s in the log lines.
const char* TextOf(const PACKETS_PENDING_SERVICES& s, RETURN_CODE code) {
  const char* text = s.errorText ? s.errorText(code) : nullptr;
  return text ? text : "";
}

// The opening steps of one endpoint: the run result that ends the opening,
// or nothing when the endpoint is open and committed.
std::optional<RETURN_CODE> OpenOne(const PACKETS_PENDING_SERVICES& s, bool write) {
  const RETURN_CODE bytes = s.setBytesPerInterval(write);
  // Stricter than the two steps below: any negative code ends the opening here, even one that
  // carries the warning bit, such as 0xC0000000.
  if (bytes < 0) return bytes;
  const RETURN_CODE opened = s.open(write);
  // An open that merely warns goes on to the commit.
  if (HardFailure(opened)) {
    LogFormatted(LoggerOf(s), kLevelFail, write ? "Cannot open Write endpoint (%s)\n" : "Cannot open Read endpoint (%s)\n",
                 TextOf(s, opened));
    return opened;
  }
  const RETURN_CODE committed = s.commit(write);
  if (HardFailure(committed)) {
    // Either endpoint's failure names the pair by the read side.
    LogFormatted(LoggerOf(s), kLevelFail, "Configuration of Read Loopback Endpoints Failed (%s)[0x%08x]\n",
                 TextOf(s, committed), static_cast<uint32_t>(committed));
    // Replaces the stack's own code, which survives in the log line above.
    return kCommitFailed;
  }
  // A warning from the write endpoint's commit ends the run before the traces.
  if (write && HasBit(committed, kFailBit)) return committed;
  return std::nullopt;
}

// One OUT and one IN transfer of `length` bytes. Failures are only logged:
// the operator's answers about the trace still decide.
void TransferBothWays(const PACKETS_PENDING_SERVICES& s, std::vector<uint8_t>& written, std::vector<uint8_t>& readBack,
                      uint32_t length, uint8_t readFill) {
  // Each round has its own fill byte, so bytes left over from the short transfer cannot pass for
  // data of the long one. Both buffers must hold at least `length` bytes.
  std::fill(readBack.begin(), readBack.end(), readFill);
  const RETURN_CODE sent = s.write(written.data(), length);
  if (sent < 0) {
    LogFormatted(LoggerOf(s), kLevelFail,
                 "LoopBack Write (ISO) Failed (%s)[0x%08x]\n\tPacketSize[0x%08x] BufSize[0x%08x] \n", TextOf(s, sent),
                 static_cast<uint32_t>(sent), kPacketsPendingPacket, length);
  }
  // Comes after the OUT transfer because the endpoints loop back: the data to be read is what was
  // just written.
  const RETURN_CODE got = s.read(readBack.data(), length);
  // Narrower than the check on the write: a read code that carries the warning bit is not logged,
  // while any negative write code is.
  if (HardFailure(got)) {
    LogFormatted(LoggerOf(s), kLevelError,
                 "LoopBack Read (Bulk) Failed (%s)[0x%08x]\n\tPacketSize[0x%08x] BufSize[0x%08x] \n", TextOf(s, got),
                 static_cast<uint32_t>(got), kPacketsPendingPacket, length);
  }
}

// A Yes/No question about the trace: the answer's line, at information for
// "Yes" and at fail for "No"; true for "Yes".
bool AskAboutTrace(const PACKETS_PENDING_SERVICES& s, const char* question, const char* yesLine, const char* noLine) {
  const bool yes = s.ask(question);
  // Passes the line as an argument and not as the format, so its text is never parsed for
  // conversions.
  LogFormatted(LoggerOf(s), yes ? kLevelInfo : kLevelFail, "%s", yes ? yesLine : noLine);
  return yes;
}

// The pair set up and opened, then both traces: the run result.
RETURN_CODE PacketsPendingRun(const PACKETS_PENDING_SERVICES& s) {
  // Returns a setup error, or 0 once the traces have begun. A "No" answer also returns 0: it
  // counts through its fail-level line and the helper's test status.
  const RETURN_CODE found = s.findPair();
  // Any code with bit 31 ends the run as kNoPair, even one with the warning bit, so a missing pair
  // is always a hard failure.
  if (HasBit(found, kFailBit)) {
    LogFormatted(LoggerOf(s), kLevelAbort, "Failed to find Loopback device endpoints (%s)[0x%08x]\n",
                 TextOf(s, found), static_cast<uint32_t>(found));
    return kNoPair;
  }
  const RETURN_CODE configured = s.configurePair();
  // Returned unchanged, unlike the search result, so a code that also has the warning bit ends the
  // run but is reported as a warning.
  if (HasBit(configured, kFailBit)) return configured;
  // False is the IN endpoint, so that one is open and committed before the OUT endpoint is
  // touched. An early return may leave one of them open; closePair in RunPacketsPending deals with
  // that.
  for (const bool write : {false, true}) {
    if (const std::optional<RETURN_CODE> ended = OpenOne(s, write)) return *ended;
  }

  // The write buffer counts; what comes back is not examined.
  std::vector<uint8_t> written(kPacketsPendingLong);
  std::vector<uint8_t> readBack(kPacketsPendingLong);
  // The count wraps at 256: byte 255 holds 255, byte 256 holds 0 and byte 257 holds 1.
  for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(i);

  // Has to come before the transfers, or the analyzer would miss the first packets the questions
  // are about.
  s.showInstruction(kBeginTrace);
  TransferBothWays(s, written, readBack, kPacketsPendingShort, kFirstReadFill);
  if (!AskAboutTrace(s, kShortQuestion,
                     "User Reported that the PP bit in the DP for Bulk OUT is 0 and the PP bit in the last ACK TP for "
                     "Bulk IN is 0.\n",
                     "User Reported that the PP bit in the DP for Bulk OUT is 1 and/or the PP bit in the last ACK TP "
                     "for Bulk IN is 1.\n")) {
    // A "No" to the short trace skips the long transfer; the remaining questions are not asked.
    return 0;
  }

  // The operator stopped the trace for the first question, so a new one has to be started for the
  // long transfer.
  s.showInstruction(kBeginTrace);
  TransferBothWays(s, written, readBack, kPacketsPendingLong, kSecondReadFill);
  // The long transfer gets two questions on one trace: first the packets that must have PP set,
  // then the last ones, which must not.
  if (!AskAboutTrace(s, kFirstPacketsQuestion,
                     "User reported the following: that the PP bit in the first DP for Bulk OUT is 1 and PP bit in all "
                     "ACK TPs for Bulk IN are 1 besides the final ACK.\n",
                     "User reported one of the following: that the PP bit in the first DP for Bulk OUT is 0, or an ACK "
                     "TP for Bulk IN other than the final ACK is 0.\n")) {
    return 0;
  }
  (void)AskAboutTrace(s, kLastPacketsQuestion,
                      "User Reported that the PP bit in the second DP for Bulk OUT is 0 and the PP bit in the last "
                      "ACK TP for Bulk IN is 0.\n",
                      "User Reported that the PP bit in the second DP for Bulk OUT is 1 or the PP bit in the last ACK "
                      "TP for Bulk IN is 1.\n");
  // The last answer does not change the result; like the others it counts through its log line.
  return 0;
}

// The run's steps on the rig's test services; both endpoints are closed
// however the run ends.
class PacketsPendingStack {
 public:
  // Dereferences suite, so it must not be null; PacketsPendingBody checks that first.
  explicit PacketsPendingStack(CXHCITestSuite* suite) : services_(suite->XhciServices()) {}
  ~PacketsPendingStack() { Close(); }
  // Not copyable, since a copy would close the same two endpoints a second time.
  PacketsPendingStack(const PacketsPendingStack&) = delete;
  PacketsPendingStack& operator=(const PacketsPendingStack&) = delete;

  RETURN_CODE FindPair() {
    if (services_ == nullptr) return kGeneralFailure;
    const RETURN_CODE found =
        services_->GetLoopBackPair(TS_USB_ENDPOINT_BULK, UsbSuperSpeed, 0, &write_, &read_, 0, 0);
    if (found < 0) return found;
    // A pair the stack could not give whole is no pair.
    if (write_ == nullptr || read_ == nullptr) return kNoPair;
    return found;
  }

  RETURN_CODE ConfigurePair() {
    auto* write = dynamic_cast<CTestDeviceEndPoint*>(write_);
    auto* read = dynamic_cast<CTestDeviceEndPoint*>(read_);
    // Covers endpoints that are null as well as those that are not test device endpoints.
    if (write == nullptr || read == nullptr) return kNoPair;
    const RETURN_CODE configured = ConfigureBulkLoopbackPair(write, read);
    if (HasBit(configured, kFailBit)) return configured;
    (void)read->AddToSchedule(false);
    return configured;
  }

  // Null before FindPair has succeeded and again after Close(), so Transfer and OnEndpoint check
  // for it.
  CEndPoint* Of(bool write) const { return write ? write_ : read_; }

  RETURN_CODE Transfer(bool write, uint8_t* buffer, uint32_t length) {
    CEndPoint* endpoint = Of(write);
    if (endpoint == nullptr) return kGeneralFailure;
    return endpoint->DoTransfer(buffer, length, nullptr, kTransferTimeoutMs, kTransferOption, LOOPBACK_EVENT_DATA);
  }

  void Close() {
    if (read_ != nullptr) read_->Close();
    if (write_ != nullptr) write_->Close();
    // Clearing both pointers makes a second call harmless: closePair normally runs first and the
    // destructor calls Close() again.
    read_ = write_ = nullptr;
  }

 private:
  CXhciTestServices* services_;
  CEndPoint* write_ = nullptr;
  CEndPoint* read_ = nullptr;
};

// Without an endpoint the step fails as the stack would.
template <typename Step>
RETURN_CODE OnEndpoint(CEndPoint* endpoint, Step step) {
  return endpoint != nullptr ? step(*endpoint) : kGeneralFailure;
}

}  // namespace

// Adds bits to testStatus and never clears one. 0x80003005 has bit 31 without bit 30 and adds
// 0x80000000. 0xC0000000 has both, so it is no hard failure and adds just the warning 0x08000000.
// 0x90000000 has bits 31 and 28 and adds both the abort and the failure.
TEST_STATUS PacketsPendingStatus(TEST_STATUS testStatus, RETURN_CODE runResult) {
  TEST_STATUS status = testStatus;
  if (HasBit(runResult, kOperatorAbortBit)) status |= kAbortStatus;
  if (HardFailure(runResult)) status |= kFailBit;
  if (HasBit(runResult, kWarningBit)) status |= kWarningStatus;
  return status;
}

TEST_STATUS RunPacketsPending(const PACKETS_PENDING_SERVICES& s) {
  // No pair has been looked up yet, so this exit has nothing to close.
  if (!s.requireDevice()) return kAbortStatus;
  RETURN_CODE result = 0;
  try {
    result = PacketsPendingRun(s);
  } catch (...) {
    // Closes the pair before the exception travels on; the caller turns it into a status.
    s.closePair();
    throw;
  }
  s.closePair();
  // The test status is read after the run, because the fail-level lines written during it have to
  // be included.
  return PacketsPendingStatus(s.helper ? s.helper->TestStatus() : 0, result);
}

// Applies the settings strictly in table order, first the write endpoint and then the read
// endpoint, and stops at the first code with bit 31. Endpoints are left partly configured in that
// case. Codes without bit 31 do not stop it, and only the last step's code is returned, so an
// earlier one is lost.
RETURN_CODE ConfigureBulkLoopbackPair(CTestDeviceEndPoint* writeEndpoint, CTestDeviceEndPoint* readEndpoint) {
  if (writeEndpoint == nullptr || readEndpoint == nullptr) return kGeneralFailure;
  CTestDeviceEndPoint& w = *writeEndpoint;
  CTestDeviceEndPoint& r = *readEndpoint;
  // The size must match the number of entries: with fewer, the rest would be empty functions that
  // throw when called. The lambdas refer to w and r, so the table must not outlive this call.
  const std::array<std::function<RETURN_CODE()>, 16> steps{
      [&] { return w.SetTransferType(TS_USB_ENDPOINT_BULK); },
      [&] { return w.EnableLoopBack(); },
      [&] { return w.SetMaxBurst(0); },
      [&] { return w.SetInterval(0); },
      [&] { return w.SetMult(0); },
      [&] { return w.SetMaxPacketSize(kPacketsPendingPacket); },
      [&] { return w.SetBytesPerInterval(); },
      [&] { return w.SetMaxBurst(0); },
      [&] { return r.SetTransferType(TS_USB_ENDPOINT_BULK); },
      [&] { return r.SetMaxBurst(0); },
      [&] { return r.EnableLoopBack(); },
      [&] { return r.SetCError(0); },
      [&] { return r.SetMaxPacketSize(kPacketsPendingPacket); },
      [&] { return r.SetInterval(0); },
      [&] { return r.SetMult(0); },
      [&] { return r.SetBytesPerInterval(); },
  };
  RETURN_CODE result = 0;
  for (const auto& step : steps) {
    result = step();
    if (HasBit(result, kFailBit)) return result;
  }
  return result;
}

TEST_STATUS PacketsPendingBody(CXHCITestSuite* suite) {
  if (suite == nullptr) return kAbortStatus;
  // Declared before the callback table because the lambdas hold references to it; it is destroyed
  // after them and closes whatever is still open.
  PacketsPendingStack stack(suite);
  PACKETS_PENDING_SERVICES s;
  s.helper = suite;
  // The device itself is not kept; FindPair asks the services for a SuperSpeed bulk pair on its
  // own.
  s.requireDevice = [suite] { return RequireTestDevice(suite, kSuperSpeedIndex) != nullptr; };
  s.findPair = [&stack] { return stack.FindPair(); };
  s.configurePair = [&stack] { return stack.ConfigurePair(); };
  s.setBytesPerInterval = [&stack](bool write) {
    return OnEndpoint(stack.Of(write), [](CEndPoint& e) { return e.SetBytesPerInterval(); });
  };
  s.open = [&stack](bool write) { return OnEndpoint(stack.Of(write), [](CEndPoint& e) { return e.Open(); }); };
  s.commit = [&stack](bool write) {
    return OnEndpoint(stack.Of(write), [](CEndPoint& e) { return e.CommitChanges(false, false); });
  };
  s.write = [&stack](uint8_t* buffer, uint32_t length) { return stack.Transfer(true, buffer, length); };
  s.read = [&stack](uint8_t* buffer, uint32_t length) { return stack.Transfer(false, buffer, length); };
  // The dialogs are closed once the message call returns, so none is left on screen during the
  // transfers.
  s.showInstruction = [](const char* text) {
    ShowUserMessage(text);
    CloseUserDialogs();
  };
  s.ask = [suite](const char* question) {
    CUserInput* input = suite->UserInput();
    FailUnless(input != nullptr, "The operator cannot be asked about the trace.");
    // Starts as "No", so a question that returns with a warning and no answer does not count as
    // approval of the trace.
    bool yes = false;
    const RETURN_CODE asked = input->GetBooleanDecision(question, "Yes", "No", &yes, 0xFFFFFFFFu, nullptr, nullptr);
    // A question closed unanswered (or never shown) proves nothing: the
    // test fails, saying so.
    if (asked < 0 && !HasBit(asked, kWarningBit)) {
      FailUnless(false, CFormattedString().Format("The question about the trace got no answer (status 0x%08X).",
                                                  static_cast<uint32_t>(asked)));
    }
    return yes;
  };
  s.closePair = [&stack] { stack.Close(); };
  s.errorText = [suite](RETURN_CODE code) { return GetErrorText(suite, code); };
  return RunPacketsPending(s);
}

TEST_STATUS TD_5_24_PacketsPendingTest(CXHCITestSuite* suite) {
  if (suite == nullptr) return kAbortStatus;
  // The checks up to StartTest return directly; from StartTest on, the normal way out is through
  // StopTest.
  const TEST_STATUS start = suite->ValidatePointers();
  if (!IsTestStatusSuccess(start)) return start;
  if (!NormalModeReady(suite)) return kAbortStatus;
  (void)suite->StartTest("TD 5.24 Packets Pending Test\n");
  TEST_STATUS body = 0;
  // Failures thrown by the body become a status here, so that StopTest still runs and the test is
  // ended properly.
  try {
    body = PacketsPendingBody(suite);
  } catch (const CXHCITestException& e) {
    body = StatusOfCaughtFailure(suite, e);
  } catch (const std::exception& e) {
    LogFormatted(suite->GetLogger(), kLevelFail, "std::exception - %s\n", e.what());
    body = kFailBit;
  }
  // Reads the test status once more, because the handlers above may have logged failures after
  // RunPacketsPending took its own reading.
  return suite->StopTest(start | body | suite->TestStatus() | TEST_STATUS_SUCCESS);
}
