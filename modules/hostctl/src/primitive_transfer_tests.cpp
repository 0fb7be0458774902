// TD 5.14 and TD 5.18: each body owns the controller through the
// primitive-mode frame, enumerates the operator's compliance device by hand,
// puts an OUT endpoint and its IN partner in loop-back and judges what the
// controller moves (data carried in the TRB itself) or reports (the
// Transfer Event of a stopped transfer, before the stop's completion).
#include "hostctl/primitive_transfer_tests.h"

#include "transfer_trbs.h"

#include "hostctl/access.h"
#include "hostctl/attached_device.h"
#include "hostctl/commands.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/firmware_download.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/primitive_transfer.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace hostctl {

namespace {

using namespace primitive;
namespace ep = context_fields::endpoint;

using completion_code::kSuccess;
using transfer::ScopedDriverBuffer;

// The completion codes that xHCI gives a Transfer Event when a Stop Endpoint command ends a
// transfer: 26 comes with a usable length, 27 with a length field that must not be relied on.
constexpr uint32_t kStopped = 26;
constexpr uint32_t kStoppedLengthInvalid = 27;
constexpr uint32_t kTrbResetDeviceCommand = 17;
constexpr uint32_t kEpTypeInterruptIn = 7;
constexpr uint32_t kRecordAlignment = 4096;
constexpr uint32_t kSpeedSuperPlusPort = 5;

constexpr uint32_t kAssertStoppedLength = 123;
constexpr uint32_t kAssertStoppedCode = 124;
constexpr uint32_t kAssertStoppedBetweenCode = 125;
constexpr uint32_t kAssertStoppedBetweenLength = 126;
constexpr uint32_t kAssertDequeueBeforeCompletion = 129;

// This value is recognised by comparing the whole word, not one bit: it also contains the kFailed
// bit, so it has to be tested before the status is ORed into others.
constexpr TEST_STATUS kOperatorAborted = 0x90000000u;
constexpr TEST_STATUS kFailed = 0x80000000u;
constexpr TEST_STATUS kAborted = 0x40000000u;
// Both top bits together, used as a mask: a status with either the failed or the aborted bit set
// stops the run from starting.
constexpr TEST_STATUS kCannotGoOn = 0xC0000000u;

// ---------------------------------------------------------------- TD 5.14

// The second Address Device (BSR 0) of a two-step address; a full-speed
// device first gets the default packet size it asks for.
void AddressInTwoSteps(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device) {
  // With BSR set the controller enables the default control endpoint but sends no SET_ADDRESS, so
  // the device still answers at address 0 and its descriptor can be read first.
  AddressDevice(state, device, 1, "Address Device Command with the BSR bit set to 1 failed.");
  CXHCITransferRing& control = TakeControlRing(device);
  // Only at full speed is the control packet size unknown beforehand (8, 16, 32 or 64). The prefix
  // is enough, as bMaxPacketSize0 is byte 7 of the descriptor, and the size must be settled before
  // the second Address Device.
  if (device.portSpeed == kSpeedFull) {
    const USB_DEVICE_DESCRIPTOR_BYTES prefix = GetDeviceDescriptorPrefix(*device.input);
    MatchControlPacketSize(state, device, prefix.bMaxPacketSize0());
  }
  // The second Address Device starts the default endpoint where the ring
  // stands now, not again at the descriptor read already done.
  InputContextPointControlEndpointAtRing(*device.input, control);
  // BSR 0 now makes the controller send SET_ADDRESS, using the input context changed above.
  AddressDevice(state, device, 0, "Address Device Command failed.");
}

// Both endpoints of the pair, packet size M, CErr 3, rings of 256 TRBs.
void AddImmediateDataEndpoints(PrimitiveDevice& device, const LoopbackPair& pair, uint32_t transferType,
                               uint16_t maxPacket) {
  // The larger DCI is passed because the slot context has to cover the last endpoint in use. A DCI
  // is twice the endpoint number, plus one for IN: endpoint 1 OUT is 2 and endpoint 1 IN is 3, so
  // 3 goes in.
  PrepareEndpointAdd(*device.input, std::max(pair.out.dci, pair.in.dci));
  EndpointSetup out;
  out.dci = pair.out.dci;
  out.maxPacket = maxPacket;
  out.cerr = 3;
  // The copy is taken once the shared fields are set. Anything assigned to `out` after this line
  // has to be assigned to `in` as well, which is why the interrupt branch loops over both.
  EndpointSetup in = out;
  in.dci = pair.in.dci;
  if (transferType == kBulk) {
    out.epType = kEpTypeBulkOut;
    in.epType = kEpTypeBulkIn;
  } else {
    // Neither control nor isochronous transfers are set up here; another type throws before an
    // endpoint is added.
    ThrowUnless(transferType == kInterrupt);
    // As an xHCI endpoint interval, n stands for 2^n times 125 microseconds: 1 is 250
    // microseconds, and 3 is 1 ms, the shortest period a full- or low-speed interrupt endpoint can
    // have.
    const bool fast = device.portSpeed == kSpeedHigh || device.portSpeed >= kSpeedSuper;
    for (EndpointSetup* setup : {&out, &in}) {
      setup->interval = fast ? 1 : 3;
      setup->averageTrbLength = maxPacket;
      // Periodic endpoints reserve bandwidth from this value, so one packet per service interval
      // is declared. Bulk endpoints reserve none and keep the defaults.
      setup->maxEsitPayload = maxPacket;
    }
    out.epType = kEpTypeInterruptOut;
    in.epType = kEpTypeInterruptIn;
  }
  AddEndpoint(*device.input, out);
  AddEndpoint(*device.input, in);
}

// One length: n bytes of immediate data out, n bytes back into a buffer
// filled with random bytes first (an IN transfer that writes nothing is
// seen). 0 when they match, 0x80000000 when not, 0x90000000 after an
// operator abort.
TEST_STATUS ImmediateDataRound(HOST_CONTROLLER_STATE& state, CXHCITransferRing& outRing, CXHCITransferRing& inRing,
                               uint32_t length) {
  LogSuiteFormatted(kLevelInfo, "Transfer Length = %d\n", static_cast<int>(length));
  std::vector<uint8_t> noise(length);
  for (uint8_t& byte : noise) byte = static_cast<uint8_t>(std::rand());
  // The holder owns the buffer from here on, so a failed check below, which leaves by exception,
  // still releases it.
  ScopedDriverBuffer held;
  CXHCITestSuite::AllocateBuffer(held.buffer, length, kRecordAlignment);
  ThrowUnless(held.buffer.handle != nullptr);
  CXHCITestSuite::WriteBuffer(held.buffer, 0, length, noise.data());

  // With IDT set the TRB's parameter field is the data itself and not an address. The controller
  // sends its low `length` bytes, lowest first: for length 3, the bytes at bits 0-7, 8-15 and
  // 16-23 of the pattern.
  QueueTrb(outRing, kTrbNormal, kImmediateDataPattern, length, transfer::kIdt | transfer::kIoc);
  // The OUT is waited for before the IN is queued. WaitTransferEvent is not told an endpoint, so
  // having a single transfer outstanding is what ties the event to this one.
  FailUnless(WaitTransferEvent(state).CompletionCode() == kSuccess, "OUT transfer failed.");
  // This is an ordinary TRB with a buffer address: only the OUT direction can carry immediate
  // data, and the looped-back bytes need memory to land in.
  QueueTrb(inRing, kTrbNormal, GetBufferPhysicalAddress(held.buffer), length, transfer::kIoc);
  FailUnless(WaitTransferEvent(state).CompletionCode() == kSuccess, "IN transfer failed");

  std::vector<uint8_t> read(length);
  CXHCITestSuite::ReadBuffer(held.buffer, 0, length, read.data());
  TEST_STATUS result = 0;
  if (ImmediateDataMatches(read.data(), static_cast<uint32_t>(read.size()), length)) {
    LogInfoText("Loopback data matches.\n");
  } else {
    LogSuiteText(kLevelFail, "Loopback data mismatch.\n");
    result = kFailed;
  }
  // The operator's abort replaces the result of the comparison, so the caller can recognise it by
  // equality. A mismatch of the same round then shows only in the log.
  if (static_cast<TEST_STATUS>(CUIUpdate::DoUpdate(false, false)) == kOperatorAborted) return kOperatorAborted;
  return result;
}

// Sends Reset Device and drops both the completion event and its code, since the caller stops and
// resets the whole controller next. The slot goes into the top byte of the last TRB word, slot 3
// becoming 0x03000000, and is ORed in to keep what the constructor put there.
void ResetDeviceUnchecked(HOST_CONTROLLER_STATE& state, uint8_t slotId) {
  CXHCICommandTrb trb(kTrbResetDeviceCommand);
  trb.words[3] |= uint32_t{slotId} << 24;
  CXHCIEventTrb event;
  HostExecuteCommand(state, event, trb, kCommandTimeoutMs);
}

}  // namespace

// Spells the pattern in the order it travels: byte i is bits 8i to 8i+7, so a value ending in
// 0xBBAA yields AA first and BB second. Shifting gives the same order whatever the host's byte
// order.
std::array<uint8_t, 8> ImmediateDataBytes() {
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(kImmediateDataPattern >> (8 * i));
  return bytes;
}

// Compares the first `length` bytes with the start of the pattern. A null pointer, a length other
// than the expected one or more than 8 bytes gives false, and the last of these also keeps
// std::equal inside the array. Zero bytes expected and zero read count as a match.
bool ImmediateDataMatches(const uint8_t* read, uint32_t length, uint32_t expected) {
  const std::array<uint8_t, 8> pattern = ImmediateDataBytes();
  if (read == nullptr || length != expected || expected > pattern.size()) return false;
  return std::equal(read, read + length, pattern.begin());
}

// The SuperMUTT test comes first and wins at every speed, full speed included. Otherwise high
// speed needs no preparation, full speed tries the firmware first, and the remaining speeds just
// get their configuration set.
ImmediateDataConfiguration ImmediateDataConfigurationOf(bool superMutt, uint32_t portSpeed) {
  if (superMutt || portSpeed == kSpeedHigh) return ImmediateDataConfiguration::None;
  return portSpeed == kSpeedFull ? ImmediateDataConfiguration::FirmwareFirst
                                 : ImmediateDataConfiguration::SetConfiguration;
}

// Runs one transfer type from a stopped controller to a stopped controller. `*firmwareLoaded` is
// cleared at once and becomes true only when the case ended early because new firmware went to the
// device; the caller then has to run the case again to get any loop-back.
TEST_STATUS RunImmediateDataCase(SPEED_TYPE speedType, uint32_t transferType, bool* firmwareLoaded) {
  ThrowUnless(firmwareLoaded != nullptr);
  *firmwareLoaded = false;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  // A previous case may have returned early, after a firmware download for instance, without its
  // own teardown, so every case clears the old state before bringing the controller up.
  StopAndForget(state);
  BringUpController(state, 16, 16);
  LogSuiteFormatted(kLevelInfo, "Testing %s\n", GetSpeedTypeName(speedType));
  if (NoExposedPortFor(state, speedType)) return TEST_STATUS_SUCCESS;
  PrimitiveDevice device = BringUpDevice(state, speedType, TtFields::LowAndFullSpeed);
  // The connect result is the starting value, so whatever it reported stays in the status that the
  // rounds are ORed into.
  TEST_STATUS result = device.connectStatus;
  AddressInTwoSteps(state, device);
  // One packet size serves bulk and interrupt alike. It goes both into the request that sets up
  // the device's endpoints and into the endpoint contexts, so the two sides agree.
  const uint16_t maxPacket = GetInterruptMaxPacketSize(device.portSpeed);
  CXHCITransferRing& control = *device.control;
  const bool superMutt = IsSuperMuttDevice(control);
  const ImmediateDataConfiguration configuration = ImmediateDataConfigurationOf(superMutt, device.portSpeed);
  // The download is attempted only for FirmwareFirst. A non-zero result ends the case here; on 0
  // the device is used as it is and goes on to SetConfiguration below.
  if (configuration == ImmediateDataConfiguration::FirmwareFirst && DownloadComplianceDeviceFirmware(control) != 0) {
    *firmwareLoaded = true;
    return result;
  }
  if (configuration != ImmediateDataConfiguration::None) SetConfiguration(control, 1);
  const LoopbackPair pair = FindLoopbackPair(control, *device.port, transferType);
  const std::array<uint8_t, 16> loopback = EndpointChangeInfo(transferType, true, maxPacket, kAnswerNormally);
  // The device's endpoints are switched to loop-back over the control pipe before the controller
  // opens them, so the first transfer already meets the new behaviour.
  VenChangeEp(control, loopback, pair.out.index);
  VenChangeEp(control, loopback, pair.in.index);
  PingComplianceDevice(control, superMutt);
  AddImmediateDataEndpoints(device, pair, transferType, maxPacket);
  ConfigureEndpoints(state, device);
  // The rings are looked up after the endpoints were added and configured, and live in `device`,
  // which must outlast the rounds.
  CXHCITransferRing& outRing = EndpointRing(device, pair.out.dci);
  CXHCITransferRing& inRing = EndpointRing(device, pair.in.dci);

  // Eight bytes are the most the parameter field can hold. A mismatch does not end the loop: its
  // failed bit is ORed in and the longer lengths still run.
  for (uint32_t length = 1; length <= 8; ++length) {
    const TEST_STATUS round = ImmediateDataRound(state, outRing, inRing, length);
    if (round == kOperatorAborted) return CurrentSuite()->TestStatus() | kAborted;
    result |= round;
  }
  // The Reset Device command needs a running controller to complete, so it has to come before
  // StopAndForget.
  ResetDeviceUnchecked(state, device.slotId);
  StopAndForget(state);
  ResetHC();
  return result;
}

TEST_STATUS ImmediateDataCallback(void* record) {
  const SPEED_TYPE speedType = SpeedTypeOf(record);
  // Seeded from the platform's clock, so a simulated run repeats.
  std::srand(static_cast<unsigned>(kx::platform::WallTime()));
  TEST_STATUS r = TEST_STATUS_SUCCESS;
  bool firmwareLoaded = false;
  // Low-speed devices cannot have bulk endpoints, so they go straight to the interrupt case.
  if (speedType != kSpeedTypeLow) {
    LogInfoText("\nBulk Immediate Data:");
    CUIUpdate::DoUpdate(false, false);
    r = RunImmediateDataCase(speedType, kBulk, &firmwareLoaded) | TEST_STATUS_SUCCESS;
    // The device came back with its test firmware: the bulk case once more.
    if (speedType == kSpeedTypeFull && firmwareLoaded) {
      // The first call returned before its loop-back rounds, so this second one is the actual bulk
      // test for such a device.
      CUIUpdate::DoUpdate(false, false);
      r |= RunImmediateDataCase(speedType, kBulk, &firmwareLoaded);
    }
  }
  LogInfoText("\nInterrupt Immediate Data:");
  CUIUpdate::DoUpdate(false, false);
  return r | RunImmediateDataCase(speedType, kInterrupt, &firmwareLoaded);
}

void LogBlankLine() { LogInfoText("\n"); }

namespace {

// ---------------------------------------------------------------- TD 5.18

// The two TR Dequeue Pointer words of an endpoint's output context, read
// afresh.
struct DequeueWords {
  uint32_t lo = 0;
  uint32_t hi = 0;
};

// Finds the slot's output context through the DCBAA and throws if any link is absent. Read()
// refreshes the driver-side copy before words 2 and 3 are taken. Bit 0 of the low word is the
// Dequeue Cycle State, not address: 0x1001 means a pointer of 0x1000 with cycle 1.
DequeueWords ReadDequeueWords(HOST_CONTROLLER_STATE& state, uint8_t slotId, uint32_t dci) {
  XHCI_DCBAA* dcbaa = GetDcbaa(state);
  ThrowUnless(dcbaa != nullptr);
  XHCI_CONTEXT_BUFFER* output = DcbaaFindDeviceContext(*dcbaa, slotId);
  ThrowUnless(output != nullptr);
  CXHCIEndpointContext* context = ContextBufferEndpoint(*output, dci, state.csz);
  ThrowUnless(context != nullptr);
  context->Read();
  return {context->words[2], context->words[3]};
}

// `lastLine` is used as a format string and receives `out.hi`, so it must contain exactly one %x
// conversion. The callers vary only the line ends.
void LogEndpointDequeues(const DequeueWords& in, const DequeueWords& out, const char* lastLine) {
  LogSuiteFormatted(kLevelInfo, "Bulk IN OutputEpCtx1.Raw().TRDequeuePtrLoRaw=%x\n", in.lo);
  LogSuiteFormatted(kLevelInfo, "Bulk IN OutputEpCtx1.Raw().TRDequeuePtrHi=%x\n", in.hi);
  LogSuiteFormatted(kLevelInfo, "Bulk OUT OutputEpCtx1.Raw().TRDequeuePtrLoRaw=%x\n", out.lo);
  LogSuiteFormatted(kLevelInfo, lastLine, out.hi);
}

// Both endpoints of the pair with rings of 256 TRBs and CErr 0.

// A Stop Endpoint command placed on the command ring by the test itself and
// the command doorbell rung: its completion is read after the Transfer Event.
void PlaceStopEndpoint(HOST_CONTROLLER_STATE& state, uint8_t slotId, uint32_t dci) {
  CXHCICommandTrb stop(kTrbStopEndpointCommand);
  // The slot ID takes bits 24-31 and the endpoint's DCI bits 16-20: slot 2 with DCI 3 adds
  // 0x02030000.
  stop.words[3] |= uint32_t{slotId} << 24 | (dci & 0x1Fu) << 16;
  ThrowUnless(state.structures.commandRing != nullptr);
  uint64_t address = 0;
  state.structures.commandRing->Enqueue(stop, address);
  // Doorbell 0 with target 0 is the command ring's. It is rung after the enqueue, so the
  // controller finds the TRB when it looks.
  CXHCITestSuite::WriteRegister32(kDoorbellSpace, 0, 0);
}

constexpr uint32_t kSettleMs = 50;
constexpr uint32_t kCompletionWaitMs = 100;

// The event after the stopped endpoint's: the stop's successful completion.
void ExpectStopCompletion(HOST_CONTROLLER_STATE& state) {
  CXHCIEventTrb completion;
  HostWaitForEvent(state, completion, kCompletionWaitMs);
  completion.Dump(kLevelInfo);
  // Any other event in this place, a second Transfer Event for example, fails the check, so this
  // enforces the order of the two events as well as the success of the command.
  FailUnlessAssert(completion.Type() == kTrbCommandCompletionEvent && completion.CompletionCode() == kSuccess,
                   kAssertDequeueBeforeCompletion);
}

}  // namespace

TEST_STATUS RunStoppedTransferTest(SPEED_TYPE speedType) {
  const uint16_t version = GetHciVersion();
  // The version register is BCD, so 0x110 is xHCI 1.1; older controllers pass without being
  // tested.
  if (version < 0x110) {
    LogInfoText("This test does not apply to this host controller version.\n");
    return TEST_STATUS_SUCCESS;
  }
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpController(state, 8, 4);
  if (NoExposedPortFor(state, speedType)) return TEST_STATUS_SUCCESS;
  BulkPairDevice bulk = BringUpBulkPair(state, speedType, kAlwaysNak);
  PrimitiveDevice& device = bulk.device;
  const LoopbackPair& pair = bulk.pair;
  const uint16_t maxPacket = bulk.maxPacket;

  // The driver buffers go on every way out, a failed check's included.
  const uint32_t twice = 2u * maxPacket;
  ScopedDriverBuffer inBuffer;
  CXHCITestSuite::AllocateBuffer(inBuffer.buffer, twice, 1);
  ThrowUnless(inBuffer.buffer.handle != nullptr);
  LogSuiteFormatted(kLevelInfo, "hciversion=%x\n", static_cast<unsigned>(version));
  ScopedDriverBuffer outBuffer;
  CXHCITestSuite::AllocateBuffer(outBuffer.buffer, twice, 1);
  ThrowUnless(outBuffer.buffer.handle != nullptr);
  ThrowUnless(device.portSpeed == kSpeedHigh || device.portSpeed == kSpeedSuper ||
              device.portSpeed == kSpeedSuperPlusPort);
  const uint64_t outAddress = GetBufferPhysicalAddress(outBuffer.buffer);
  CXHCITransferRing& outRing = EndpointRing(device, pair.out.dci);
  CXHCITransferRing& inRing = EndpointRing(device, pair.in.dci);
  LogSuiteFormatted(kLevelInfo, "\nBulk OUT of %ld bytes\n", static_cast<long>(maxPacket));
  LogSuiteFormatted(kLevelInfo, "Bulk IN of %ld bytes\n", static_cast<long>(twice));
  // The words are logged again below as read here, as the reader of the log knows them.
  const DequeueWords in = ReadDequeueWords(state, device.slotId, pair.in.dci);
  const DequeueWords out = ReadDequeueWords(state, device.slotId, pair.out.dci);
  LogEndpointDequeues(in, out, "Bulk OUT OutputEpCtx1.Raw().TRDequeuePtrHi=%x\n");

  // Phase 1: the IN transfer has half its data when it is stopped.
  QueueTrb(outRing, kTrbNormal, outAddress, maxPacket, 0);
  QueueTrb(inRing, kTrbNormal, GetBufferPhysicalAddress(inBuffer.buffer), twice, transfer::kIoc);
  // Gives the packet time to go out and come back before the stop. Stopped sooner, the IN endpoint
  // could have moved nothing and the length check below would fail.
  kx::platform::SleepMs(kSettleMs);
  LogInfoText("Issue Stop Endpoint Command for Bulk IN.  Expecting TrbTransferEvent with CompletionCode=TrbStopped\n");
  PlaceStopEndpoint(state, device.slotId, pair.in.dci);
  const CXHCIEventTrb stoppedIn = WaitTransferEvent(state);
  stoppedIn.Dump(kLevelInfo);
  LogEndpointDequeues(in, out, "Bulk OUT OutputEpCtx1.Raw().TRDequeuePtrHi=%x\n\n");
  FailUnlessAssert(stoppedIn.Type() == kTrbTransferEvent && stoppedIn.CompletionCode() == kStopped,
                   kAssertStoppedCode);
  LogBlankLine();
  // The event's length is what was left over, not what was moved: 2M asked for less M received
  // leaves M, so 512 of 1024.
  FailUnlessAssert(TransferLengthOf(stoppedIn) == maxPacket, kAssertStoppedLength);
  LogSuiteFormatted(kLevelInfo, "Expecting command completion event for %x HCI\n", static_cast<unsigned>(version));
  LogSuiteFormatted(kLevelInfo, "Bulk IN OutputEpCtx.Raw().TRDequeuePtrLoRaw=%x\n", in.lo);
  LogSuiteFormatted(kLevelInfo, "Bulk IN OutputEpCtx.Raw().TRDequeuePtrHi=%x\n", in.hi);
  ExpectStopCompletion(state);
  LogSuiteFormatted(kLevelInfo, "Bulk IN OutputEpCtx1.Raw().TRDequeuePtrLoRaw=%x\n", in.lo);
  LogSuiteFormatted(kLevelInfo, "Bulk IN OutputEpCtx1.Raw().TRDequeuePtrHi=%x\n", in.hi);

  // Phase 2: a chained TD of 2M and M is taken whole, then the OUT endpoint
  // is stopped between TDs.
  LogSuiteFormatted(kLevelInfo, "\nAdding 2 more Bulk OUT Trbs with lengths %ld and %ld\n", static_cast<long>(twice),
                    static_cast<long>(maxPacket));
  LogInfoText("Ringing doorbell.\n");
  // Bit 17 starts the TD Size field, the packets still to come after this TRB: the M bytes of the
  // next TRB are one packet. With M = 512 the word is 0x20400. The chain bit joins both TRBs into
  // one TD.
  transfer::PlaceTrb(outRing, kTrbNormal, outAddress, twice | (1u << 17), transfer::kCh);
  transfer::PlaceTrb(outRing, kTrbNormal, outAddress, maxPacket, 0);
  // Rung once, after both TRBs are placed, so the chained TD is complete before the controller is
  // told of it.
  outRing.RingDoorbell();
  kx::platform::SleepMs(kSettleMs);
  LogInfoText(
      "Issue Stop Endpoint Command.  Expecting TrbTransferEvent with CompletionCode=TrbStopped or "
      "TrbStoppedLengthInvalid\n");
  PlaceStopEndpoint(state, device.slotId, pair.out.dci);
  const CXHCIEventTrb stoppedOut = WaitTransferEvent(state);
  stoppedOut.Dump(kLevelInfo);
  LogEndpointDequeues(in, out, "Bulk OUT OutputEpCtx1.Raw().TRDequeuePtrHi=%x\n\n");
  const uint32_t code = stoppedOut.CompletionCode();
  // Nothing was in progress at this stop, so either stopped code is accepted, unlike in phase 1,
  // where data had moved and only kStopped will do.
  FailUnlessAssert(stoppedOut.Type() == kTrbTransferEvent && (code == kStopped || code == kStoppedLengthInvalid),
                   kAssertStoppedBetweenCode);
  // Nothing may be left over: both TRBs, 3M bytes together, must have gone out within the settling
  // time.
  FailUnlessAssert(TransferLengthOf(stoppedOut) == 0, kAssertStoppedBetweenLength);
  LogSuiteFormatted(kLevelInfo, "Expecting command completion event for %x HCI\n", static_cast<unsigned>(version));
  const DequeueWords before = ReadDequeueWords(state, device.slotId, pair.in.dci);
  LogSuiteFormatted(kLevelInfo, "OutputEpCtx.Raw().TRDequeuePtrLoRaw=%x\n", before.lo);
  LogSuiteFormatted(kLevelInfo, "OutputEpCtx.Raw().TRDequeuePtrHi=%x\n", before.hi);
  ExpectStopCompletion(state);
  const DequeueWords after = ReadDequeueWords(state, device.slotId, pair.in.dci);
  LogSuiteFormatted(kLevelInfo, "OutputEpCtx1.Raw().TRDequeuePtrLoRaw=%x\n", after.lo);
  LogSuiteFormatted(kLevelInfo, "OutputEpCtx1.Raw().TRDequeuePtrHi=%x\n", after.hi);
  // Failed checks leave by exception, so reaching this line means they all held and only the
  // connect result remains to report.
  return device.connectStatus;
}

TEST_STATUS StoppedTransferCallback(void* record) { return RunStoppedTransferTest(SpeedTypeOf(record)) | 1; }

}  // namespace hostctl

using hostctl::primitive::SpeedRecord;

// The export runs the steps of RunXhciTest itself, with one validation more.
TEST_STATUS TD_5_14_ImmediateDataTransferTest(CXHCITestSuite* suite, SPEED_TYPE speedType) {
  using namespace hostctl;
  constexpr const char* kTitle = "TD 5.14 Immediate Data Tranfer Test";
  if (suite == nullptr) return kAborted | TEST_STATUS_SUCCESS;
  const TEST_STATUS validated = suite->ValidatePointers();
  if (!IsTestStatusSuccess(validated)) return validated;
  TEST_STATUS status = suite->ValidatePointers();
  // Above 0x3FFFFFFF means that the aborted or the failed bit is set: 0x40000001 returns here,
  // 0x00000001 goes on.
  if (status > 0x3FFFFFFFu) return status | TEST_STATUS_SUCCESS;
  status |= TEST_STATUS_SUCCESS;
  const TEST_STATUS started = suite->StartTest(kTitle);
  status |= started;
  // A test that could not start returns without StopTest, which is reached only after a successful
  // StartTest.
  if ((started & kCannotGoOn) != 0) return status | kFailed;
  CUserInput* input = suite->UserInput();
  if (input != nullptr) input->SetDialogHeader(kTitle);
  // The callback gets a bare pointer to this local record, which works because the body finishes
  // before the function returns.
  SpeedRecord record{speedType};
  TEST_STATUS body = kFailed;
  try {
    body = RunTestBodyGuarded(suite, ImmediateDataCallback, &record);
  } catch (const CXHCITestException& e) {
    // A suite exception becomes a status here, so the dialog is still closed and StopTest still
    // called after a failed check.
    body = StatusOfCaughtFailure(suite, e) | TEST_STATUS_SUCCESS;
  }
  if (input != nullptr) input->TerminateDialog();
  return suite->StopTest(status | body);
}

TEST_STATUS TD_5_18_StoppedTransferEventTest(CXHCITestSuite* suite, SPEED_TYPE speedType) {
  SpeedRecord record{speedType};
  return RunXhciTest(suite, "TD.5.18 Stopped Transfer Test", hostctl::StoppedTransferCallback, &record);
}
