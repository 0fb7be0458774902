// TD 2.17: end of burst. A SuperSpeed loop-back device holds 500 bytes for
// its bulk IN endpoint, where two 1,024-byte TDs wait: it ends the burst
// with a short DP with EOB. The controller must retire the first TD with
// Short Packet and ask for the second TD's data only after the device's
// ERDY, which the operator reads from the analyzer trace.
#include "hostctl/td_parsing_tests.h"

#include "command_steps.h"
#include "ring_steps.h"
#include "transfer_trbs.h"

#include "hostctl/commands.h"
#include "hostctl/contexts.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/endpoint_command_tests.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/primitive_transfer.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <benchcore/UserInput.h>

#include <algorithm>
#include <array>
#include <vector>

namespace hostctl {

namespace {

using ring_steps::kEpTypeBulkIn;
using ring_steps::kEpTypeBulkOut;
using ring_steps::ThrowOnFinding;
using transfer::kIoc;
using transfer::PlaceTrb;
using transfer::ScopedDriverBuffer;
namespace ep = context_fields::endpoint;
namespace sc = context_fields::slot;
using completion_code::kShortPacket;
using completion_code::kSuccess;

constexpr uint32_t kAssertEobWaitsForErdy = 192;
constexpr uint16_t kEobPacket = 1024;
constexpr uint32_t kEobOutBytes = 500;
constexpr uint32_t kEobInBytes = 1024;
constexpr uint32_t kEobRingTrbs = 256;
constexpr uint32_t kEobEventWaitMs = 100;

// The VEN_Change_EP record both endpoints of the pair get: loop-back in
// NAK mode, 1,024-byte packets.
std::array<uint8_t, 16> EobChangeEp() {
  std::array<uint8_t, 16> record{};
  record[0] = 0x0B;
  record[2] = static_cast<uint8_t>(kEobPacket);
  record[3] = static_cast<uint8_t>(kEobPacket >> 8);
  record[13] = 0x02;
  return record;
}

// The device's USB 3 endpoint table, logged entry by entry; the bulk OUT
// loop-back entry and its IN partner. None found: the line is logged and
// the test cannot go on.
void FindEobPair(CXHCITransferRing& control, uint32_t& outIndex, uint32_t& inIndex, uint8_t& outAddress,
                 uint8_t& inAddress) {
  const std::vector<USB3_EP_TABLE_ENTRY> table = VenGetUsb3EpTable(control);
  LogInfoText("USB3 EP Capability Table\n");
  uint32_t shown = 0;
  for (const USB3_EP_TABLE_ENTRY& entry : table) {
    LogSuiteFormatted(kLevelInfo, "[%u]\n", shown++);
    LogUsb3EpTableEntry(entry);
  }
  outIndex = UINT32_MAX;
  inIndex = UINT32_MAX;
  FindUsb3LoopbackEndpoint(table, kTransferBulk, outIndex, inIndex);
  if (outIndex == UINT32_MAX) ThrowTestFailure();  // none: the line says so
  ThrowUnless(inIndex < table.size());                // a partner the table does not hold
  outAddress = table[outIndex].EpAddress();
  inAddress = table[inIndex].EpAddress();
}

void SetUpEobEndpoint(CXHCIEndpointContext& context, uint32_t type) {
  context.Set(ep::kEpType, type);
  context.Set(ep::kMaxPacketSize, kEobPacket);
  context.CreateTransferRing({kEobRingTrbs});
  context.Write();
}

CXHCITransferRing& EobRingOf(XHCI_CONTEXT_BUFFER& input, uint32_t dci) {
  CXHCIEndpointContext* context = ContextBufferEndpoint(input, dci, CurrentHostState().csz);
  ThrowUnless(context != nullptr);
  context->Read();
  ThrowUnless(context->GetTransferRing() != nullptr);
  return *context->GetTransferRing();
}

void AllocateEobBuffer(ScopedDriverBuffer& holder) {
  CXHCITestSuite::AllocateBuffer(holder.buffer, kEobInBytes, 1);
  ThrowUnless(holder.buffer.handle != nullptr);
}

// "Begin trace and then press OK." with an OK button and no time-out, then
// the dialog closed; what the prompt call returns is not looked at: the
// question after the transfer is what the operator judges.
void TellToBeginTrace() {
  CXHCITestSuite* suite = CurrentSuite();
  CUserInput* input = suite != nullptr ? suite->UserInput() : nullptr;
  if (input == nullptr) return;
  input->DisplayInfoToUser("Begin trace and then press OK.", 0, true, nullptr, "OK", nullptr);
  input->TerminateDialog();
}

TEST_STATUS EobTestBody() {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  command_steps::BringUp(state, 8, 4, GetMaxDeviceSlots());
  StartHC();
  uint32_t portKey = 0;
  const TEST_STATUS connected = ConnectCheck(kSpeedTypeSuper, false, &portKey, 0, "an analyzer and a") | TEST_STATUS_SUCCESS;
  CXHCIPortRegs* port = GetPortRegs(GetPortRegsMap(state), portKey, false);
  ThrowUnless(port != nullptr);
  const uint32_t portSpeed = port->GetPortSpeed();
  LogSuiteFormatted(kLevelInfo, "PortSpeed=%u\n", portSpeed);

  CXHCIEventTrb event;
  const uint8_t slotId = command_steps::EnableSlotJudged(state, event);
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(state, slotId, state.csz);
  ThrowUnless(input != nullptr);
  InputContextSetUpSlot(*input, *port, portSpeed);  // a root port's Route String 0, Context Entries 1
  InputContextSetUpControlEndpoint(*input, portSpeed);
  HostAddressDevice(state, event, slotId, *input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command with the BSR bit set to 0 failed.");
  CXHCITransferRing& control = EobRingOf(*input, 1);

  uint32_t outIndex = 0, inIndex = 0;
  uint8_t outAddress = 0, inAddress = 0;
  FindEobPair(control, outIndex, inIndex, outAddress, inAddress);
  VenChangeEp(control, EobChangeEp(), static_cast<uint16_t>(outIndex));
  VenChangeEp(control, EobChangeEp(), static_cast<uint16_t>(inIndex));
  PingComplianceDevice(control, IsSuperMuttDevice(control));

  const uint32_t outDci = EndpointDci(outAddress);
  const uint32_t inDci = EndpointDci(inAddress);
  ThrowUnless(IsDataEndpointDci(outDci));
  ThrowUnless(IsDataEndpointDci(inDci));
  InputContextClearControlFlags(*input);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(*input);  // A0 again
  ThrowUnless(slot != nullptr);
  slot->Set(sc::kContextEntries, std::max(outDci, inDci));
  SlotContextWrite(*slot);
  CXHCIEndpointContext* out = InputContextAddEndpoint(*input, outDci, state.csz);
  CXHCIEndpointContext* in = InputContextAddEndpoint(*input, inDci, state.csz);
  ThrowUnless(out != nullptr && in != nullptr);
  SetUpEobEndpoint(*out, kEpTypeBulkOut);
  SetUpEobEndpoint(*in, kEpTypeBulkIn);
  HostConfigureEndpoint(state, event, slotId, *input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Configure Endpoint Command failed.");

  // Freed however the test ends.
  ScopedDriverBuffer a, b, c;
  AllocateEobBuffer(a);
  AllocateEobBuffer(b);
  AllocateEobBuffer(c);
  CXHCITransferRing& outRing = EobRingOf(*input, outDci);
  CXHCITransferRing& inRing = EobRingOf(*input, inDci);
  PlaceTrb(outRing, kTrbNormal, GetBufferPhysicalAddress(a.buffer), kEobOutBytes, 0);
  outRing.RingDoorbell();

  TellToBeginTrace();
  PlaceTrb(inRing, kTrbNormal, GetBufferPhysicalAddress(b.buffer), kEobInBytes, kIoc);
  PlaceTrb(inRing, kTrbNormal, GetBufferPhysicalAddress(c.buffer), kEobInBytes, kIoc);
  inRing.RingDoorbell();
  CXHCIEventTrb first;
  HostWaitForEventType(state, first, kEobEventWaitMs, kTrbTransferEvent);
  ThrowOnFinding(JudgeEobFirstEvent(first));

  const bool ackSeen = primitive::AskYesNo(
      "Stop the Trace.\n\n\n\nLook at the captured trace:\n\nDid the xHC send an ACK packet after receiving DP with "
      "EOB flag?");
  ThrowOnFinding(JudgeEobAnswer(ackSeen));
  return connected;
}

// The argument record takes no part: the test always asks for a SuperSpeed
// device.
TEST_STATUS EobTestBodyWrapper(void*) { return EobTestBody() | TEST_STATUS_SUCCESS; }

}  // namespace

bool IsDataEndpointDci(uint32_t dci) { return dci >= 2 && dci <= 31; }

RingFinding JudgeEobFirstEvent(const CXHCIEventTrb& event) {
  if (event.CompletionCode() != kShortPacket)
    return RingFinding::Line("First TD did not return a transfer event with Short Packet completion code");
  return {};
}

RingFinding JudgeEobAnswer(bool ackAfterEob) {
  if (ackAfterEob) return RingFinding::Assertion(kAssertEobWaitsForErdy);
  return {};
}

}  // namespace hostctl

TEST_STATUS TD_2_17_EOBTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.2.17 EOB Test", hostctl::EobTestBodyWrapper, &argument);
}
