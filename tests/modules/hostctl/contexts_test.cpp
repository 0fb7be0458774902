// Contexts in driver memory: the input-context flag operations and their
// DCI bounds, device contexts in the DCBAA, scratchpad pages, the Port
// Bandwidth Context, endpoint contexts with a transfer ring, and the dumps.
#include "rig_fixture.h"

#include <hostctl/commands.h>
#include <hostctl/contexts.h>
#include <hostctl/logging.h>

namespace hostctltest {
namespace {

// Base of the suites below. It adds one reader that takes scratchpad array entries from the buffer
// itself, so a test compares memory with the recorded pages, not one recorded value with another.
class ContextTest : public RigFixture {
 protected:
  // Entries are 8 bytes wide, so entry i starts at byte 8 * i: entry 150 is read at byte 1200.
  uint64_t ScratchpadEntry(const XHCI_SCRATCHPAD_ARRAY& array, uint32_t i) {
    uint64_t value = 0;
    CXHCITestSuite::ReadBuffer(array.buffer, 8 * i, 8, &value);
    return value;
  }
};

// ---- input contexts ----

struct DciCase {
  // Serves both as the bit number in the add and drop flags and as the index that places the
  // endpoint context in the buffer.
  uint32_t dci;
  bool addable;
  bool droppable;
};

class InputContextDciTest : public ContextTest, public testing::WithParamInterface<DciCase> {};

// The flags are cleared first, so each comparison sees only the bit set by this case. The add flag
// stays set during the drop half, which reads a separate flag word.
TEST_P(InputContextDciTest, AddAndDropOnlyInsideTheirRanges) {
  const DciCase& c = GetParam();
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(*state, 1, false);
  InputContextClearControlFlags(*input);
  if (c.addable) {
    CXHCIEndpointContext* endpoint = InputContextAddEndpoint(*input, c.dci, false);
    EXPECT_EQ(InputContextAddFlags(*input), 1u << c.dci);
    // The input control context and the slot context come first, 32 bytes each, so DCI 1 starts at
    // 64, DCI 2 at 96 and DCI 31 at 1024.
    EXPECT_EQ(endpoint->offset, 32u * c.dci + 32u);
    EXPECT_EQ(endpoint->GetEndpointId(), c.dci);
  } else {
    // For DCI 32 the mask must not even be formed, because shifting a 32-bit value by 32 is
    // undefined; the range check has to come before the shift.
    EXPECT_EQ(Thrown([&] { InputContextAddEndpoint(*input, c.dci, false); }), kLevelFail);
    EXPECT_EQ(InputContextAddFlags(*input), 0u) << "thrown before the flags changed";
  }
  if (c.droppable) {
    InputContextDropEndpoint(*input, c.dci);
    EXPECT_EQ(InputContextDropFlags(*input), 1u << c.dci);
  } else {
    EXPECT_EQ(Thrown([&] { InputContextDropEndpoint(*input, c.dci); }), kLevelFail);
    EXPECT_EQ(InputContextDropFlags(*input), 0u);
  }
}

// Both edges of both ranges: adding takes DCI 1 to 31, dropping takes 2 to 31. DCI 1, the default
// control endpoint, can be added but not dropped.
INSTANTIATE_TEST_SUITE_P(Cases, InputContextDciTest,
                         testing::Values(DciCase{0, false, false}, DciCase{1, true, false}, DciCase{2, true, true},
                                         DciCase{31, true, true}, DciCase{32, false, false}));

TEST_F(ContextTest, FlagsAreSetByReadModifyWriteAndClearedTogether) {
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(*state, 4, true);
  // 33 contexts of 64 bytes: input control, slot and 31 endpoints.
  EXPECT_EQ(input->buffer.length, 2112u);
  EXPECT_EQ(input->slotContextOffset, 64u);
  InputContextClearControlFlags(*input);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(*input);
  InputContextAddEndpoint(*input, 1, true);
  InputContextAddEndpoint(*input, 3, true);
  InputContextDropEndpoint(*input, 3);
  // Bit 0 for the slot, bits 1 and 3 for the endpoints: 1 + 2 + 8 = 0xB. Each call has to keep the
  // bits set before it, and the drop of DCI 3 leaves its add bit alone.
  EXPECT_EQ(InputContextAddFlags(*input), 0xBu);
  EXPECT_EQ(InputContextDropFlags(*input), 0x8u);
  EXPECT_EQ(slot->offset, 64u);
  EXPECT_EQ(slot->SlotId(), 4u);
  EXPECT_EQ(ContextBufferEndpoint(*input, 3, true)->offset, 64u * 3 + 64u) << "64-byte contexts with CSZ";
  // Clears the add word only; the drop bit of DCI 3 lasts until the clear of both words below.
  InputContextClearAddFlags(*input);
  EXPECT_EQ(InputContextAddFlags(*input), 0u);
  EXPECT_EQ(InputContextDropFlags(*input), 0x8u);
  InputContextClearControlFlags(*input);
  EXPECT_EQ(InputContextDropFlags(*input), 0u);
}

TEST_F(ContextTest, CopiesAreReadFreshAndWrittenBackWhole) {
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(*state, 2, false);
  XHCI_SLOT_CONTEXT* slot = ContextBufferGetSlotContext(*input);
  slot->Set(context_fields::slot::kRootHubPortNumber, 2);
  slot->Set(context_fields::slot::kContextEntries, 1);
  SlotContextWrite(*slot);
  // Unlike ContextBufferGetEndpointContext, this does not load the buffer's content. Writing such
  // a copy replaces the whole context, so fields not set here end up as zero.
  CXHCIEndpointContext* ep = ContextBufferEndpoint(*input, 1, false);
  EXPECT_EQ(ep->words[0], 0u) << "made with an all-zero copy, nothing read";
  ep->Set(context_fields::endpoint::kMaxPacketSize, 512);
  ep->Write();
  // A copy changed but not written is replaced by what the buffer holds.
  slot->Set(context_fields::slot::kRootHubPortNumber, 9);
  EXPECT_EQ(ContextBufferGetSlotContext(*input)->Get(context_fields::slot::kRootHubPortNumber), 2u);
  ep->Set(context_fields::endpoint::kMaxPacketSize, 8);
  EXPECT_EQ(ContextBufferGetEndpointContext(*input, 1, false)->Get(context_fields::endpoint::kMaxPacketSize), 512u);
  uint32_t raw[2] = {};
  // Byte 32 is the start of the slot context with 32-byte contexts. Reading it raw shows that the
  // write reached memory and at which bits.
  CXHCITestSuite::ReadBuffer(input->buffer, 32, 8, raw);
  // Context Entries sits in bits 31:27 of the first word, the root hub port number in bits 23:16
  // of the second.
  EXPECT_EQ(raw[0], 1u << 27);
  EXPECT_EQ(raw[1], 2u << 16);
  // Index 0 is the slot context's place, so it is refused as an endpoint.
  EXPECT_EQ(Thrown([&] { ContextBufferEndpoint(*input, 0, false); }), kLevelFail);
}

// ---- DCBAA ----

TEST_F(ContextTest, ASecondDeviceContextFailsUntilTheFirstIsFreed) {
  XHCI_DCBAA* dcbaa = HostConfigureSlots(*state, 4, 0);
  XHCI_CONTEXT_BUFFER* device = DcbaaGetDeviceContext(*dcbaa, 2, false);
  // 32 contexts of 32 bytes: slot and 31 endpoints. A device context has no input control context,
  // which is why its slot context is at offset 0.
  EXPECT_EQ(device->buffer.length, 1024u);
  EXPECT_EQ(device->slotContextOffset, 0u);
  EXPECT_EQ(DcbaaEntry(*dcbaa, 2), device->buffer.physicalAddress);
  EXPECT_EQ(DcbaaFindDeviceContext(*dcbaa, 2), device);
  // A slot that already has a context is refused instead of having its entry overwritten, so the
  // caller must free first. Freeing clears the entry, and a second free fails too.
  EXPECT_EQ(Thrown([&] { DcbaaGetDeviceContext(*dcbaa, 2, false); }), kLevelFail);
  DcbaaFreeDeviceContext(*dcbaa, 2);
  EXPECT_EQ(DcbaaEntry(*dcbaa, 2), 0u);
  EXPECT_EQ(Thrown([&] { DcbaaFindDeviceContext(*dcbaa, 2); }), kLevelFail);
  EXPECT_EQ(Thrown([&] { DcbaaFreeDeviceContext(*dcbaa, 2); }), kLevelFail);
  // Once freed, the slot can be used again, even with the other context size: 32 * 64 = 2048
  // bytes.
  XHCI_CONTEXT_BUFFER* again = DcbaaGetDeviceContext(*dcbaa, 2, true);
  EXPECT_EQ(again->buffer.length, 2048u);
  EXPECT_EQ(DcbaaEntry(*dcbaa, 2), again->buffer.physicalAddress);
}

TEST_F(ContextTest, SlotIdsOutsideOneToMaxSlotsEnFail) {
  XHCI_DCBAA* dcbaa = HostConfigureSlots(*state, 4, 0);
  // With 4 slots enabled, 0 and 5 are the nearest values outside the range. Entry 0 is no device
  // slot; it holds the scratchpad array pointer.
  for (uint32_t slot : {0u, 5u}) {
    EXPECT_EQ(Thrown([&] { DcbaaGetDeviceContext(*dcbaa, slot, false); }), kLevelFail) << slot;
    EXPECT_EQ(Thrown([&] { DcbaaFindDeviceContext(*dcbaa, slot); }), kLevelFail) << slot;
    EXPECT_EQ(Thrown([&] { DcbaaFreeDeviceContext(*dcbaa, slot); }), kLevelFail) << slot;
  }
  const XHCI_CONTEXT_BUFFER* last = DcbaaGetDeviceContext(*dcbaa, 4, false);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(DcbaaEntry(*dcbaa, 4), last->buffer.physicalAddress) << "the last slot's entry is read";
  // Four slots need five entries, 0 to 4, so index 5 is the first one past the end.
  EXPECT_EQ(Thrown([&] { DcbaaEntry(*dcbaa, 5); }), kLevelFail) << "the array ends after it";
}

class ScratchpadTest : public ContextTest, public testing::WithParamInterface<uint16_t> {};

TEST_P(ScratchpadTest, EntryZeroHoldsTheArrayOfPageAddresses) {
  const uint16_t count = GetParam();
  // Entry 0 of a fresh buffer is 0 as the stack hands it out; mark it to
  // see whether it is written.
  XHCI_DCBAA* dcbaa = HostConfigureSlots(*state, 2, count);
  if (count == 0) {
    EXPECT_EQ(dcbaa->scratchpads, nullptr);
    const uint64_t mark = 0x5A5A5A5A00000000ull;
    CXHCITestSuite::WriteBuffer(dcbaa->buffer, 0, 8, &mark);
    EXPECT_EQ(DcbaaEntry(*dcbaa, 0), mark);
    return;
  }
  // Stops the test here, since the next line dereferences the pointer.
  ASSERT_NE(dcbaa->scratchpads, nullptr);
  const XHCI_SCRATCHPAD_ARRAY& array = *dcbaa->scratchpads;
  EXPECT_EQ(DcbaaEntry(*dcbaa, 0), array.buffer.physicalAddress);
  ASSERT_EQ(array.pages.size(), count);
  // First, middle and last entry: 0, 2, 3 for a count of 4 and 0, 150, 299 for 300. The casts are
  // needed because uint16_t arithmetic yields int, and the list must have a single type.
  for (uint32_t i : {0u, static_cast<uint32_t>(count / 2), static_cast<uint32_t>(count - 1)}) {
    EXPECT_EQ(ScratchpadEntry(array, i), array.pages[i].physicalAddress) << i;
    EXPECT_EQ(array.pages[i].physicalAddress % 4096, 0u);
    EXPECT_EQ(array.pages[i].length, 4096u);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, ScratchpadTest, testing::Values(uint16_t{0}, uint16_t{4}, uint16_t{300}));

// Checks the same layout from the controller's side: a No Op command has to complete with code 1
// (success) while the simulated controller records no DMA fault.
TEST_F(ContextTest, ThePagesAreWhereTheControllerLooks) {
  Start("\"maxScratchpads\": 300");
  HostInitialize(*state);
  EXPECT_EQ(state->structures.dcbaa->scratchpads->count, 300u);
  CXHCIEventTrb event;
  HostExecuteCommand(*state, event, CXHCICommandTrb(kTrbNoOpCommand), 1000);
  EXPECT_EQ(event.CompletionCode(), 1u);
  EXPECT_TRUE(bench->Controller(0).DmaFaults().empty());
}

// ---- Port Bandwidth Context ----

struct BandwidthCase {
  uint32_t ports;
  // One reserved byte plus one per port, rounded up to a multiple of 8: 7 ports give 8 bytes, 8
  // ports need 9 and get 16.
  uint32_t bytes;
};

class PortBandwidthTest : public ContextTest, public testing::WithParamInterface<BandwidthCase> {};

TEST_P(PortBandwidthTest, OneBytePerPortAfterAReservedOne) {
  XHCI_PORT_BANDWIDTH_CONTEXT context;
  PortBandwidthContextInit(context, GetParam().ports);
  EXPECT_EQ(context.buffer.length, GetParam().bytes);
  EXPECT_EQ(context.buffer.physicalAddress % 16, 0u);
  EXPECT_EQ(Thrown([&] { PortBandwidthContextGetPort(context, 0); }), kLevelFail);
  EXPECT_EQ(Thrown([&] { PortBandwidthContextGetPort(context, GetParam().ports + 1); }), kLevelFail);
  const uint8_t value = 77;
  // Port n is read from byte n, so the highest port tests the last byte in use. Port 0 would be
  // the reserved byte and is refused above.
  CXHCITestSuite::WriteBuffer(context.buffer, GetParam().ports, 1, &value);
  EXPECT_EQ(PortBandwidthContextGetPort(context, GetParam().ports), 77u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortBandwidthTest, testing::Values(BandwidthCase{7, 8}, BandwidthCase{8, 16}));

// ---- endpoint contexts and transfer rings ----

TEST_F(ContextTest, ANewRingSetsTheDequeuePointerToItsFirstTrbWithDcsOne) {
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(*state, 1, false);
  CXHCIEndpointContext* ep = ContextBufferEndpoint(*input, 1, false);
  CXHCITransferRing* ring = ep->CreateTransferRing({16});
  // TRBs are 16-byte aligned, so bit 0 of the address is free to carry the Dequeue Cycle State.
  EXPECT_EQ(ep->TrDequeuePointer(), ring->Segment(0).GetTrbAddress(0) | 1u);
  EXPECT_EQ(ep->GetSlotId(), 1u);
  ep->ReleaseTransferRing();
  EXPECT_EQ(ep->TrDequeuePointer(), 0u);
  EXPECT_EQ(Thrown([&] { ep->GetTransferRing(); }), kLevelFail);
}

// ---- dumps ----

TEST_F(ContextTest, TheDumpsPrintTheCachedCopies) {
  // The words are set in the copies and not written to the buffer, so the expected text can only
  // come from the copies.
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(*state, 3, false);
  XHCI_SLOT_CONTEXT* slot = ContextBufferGetSlotContext(*input);
  slot->words[0] = 0x08A00005;  // 1 entry, speed 10, route string 5
  slot->words[1] = 0x02030010;
  slot->words[2] = 0x00C00201;
  slot->words[3] = 0x18000007;
  CXHCIEndpointContext* ep = ContextBufferEndpoint(*input, 1, false);
  ep->words[0] = 0x00030201;
  // 0x0200 is packet size 512 and 0x0A burst 10. 0x8D is 1000 1101 in binary: HID 1, type 001,
  // CErr 10 (2), FE 1.
  ep->words[1] = 0x02000A8D;
  ep->words[2] = 0x12345671;
  ep->words[3] = 0x00000009;
  ep->words[4] = 0x00400008;
  log->lines.clear();
  SlotContextDump(*slot);
  ep->Dump();
  // Both headers print the low 32 bits of the buffer's address, without the offset of the slot or
  // endpoint context.
  const uint32_t low = static_cast<uint32_t>(input->buffer.physicalAddress);
  char header[64], epHeader[80];
  std::snprintf(header, sizeof header, "Slot Context (SlotID=3) 0x%08x\n", low);
  std::snprintf(epHeader, sizeof epHeader, "Endpoint Context (SlotID=3, EndpointID=1)  0x%08x\n", low);
  const std::vector<std::string> expected = {
      header,
      " 08A00005 ContextEntries=1 Hub=0 MTT=0 Speed=10 RouteString=5\n",
      " 02030010 RootHubPortNumber=3 MaxExitLatency=16 NumberOfPorts=2\n",
      " 00C00201 InterrupterTarget=3 TTPortNumber=2 TTHubSlotID=1\n",
      " 18000007 SlotState=3 USBDeviceAddress=7\n",
      epHeader,
      " 00030201 Interval=3 LSA=0 MaxPStreams=0 Mult=2 EPState=1\n",
      " 02000A8D MaxPacketSize=512 MaxBurstSize=10 HID=1 EPType=1 CErr=2 FE=1\n",
      " 12345671 TRDequeuePointerLo DCS\n",
      " 00000009 TRDequeuePointerHi\n",
      " 00400008 MaxESITPayload=64 AverageTRBLength=8\n"};
  // The sizes must match before the loop indexes both lists.
  ASSERT_EQ(log->lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(log->lines[i].text, expected[i]) << i;
    EXPECT_EQ(log->lines[i].status, kLevelInfo) << i;
  }
  // This buffer was given no memory, and both dumps fail on it instead of printing an address.
  XHCI_CONTEXT_BUFFER unallocated(1, 0);
  XHCI_SLOT_CONTEXT orphan(unallocated, 0);
  EXPECT_EQ(Thrown([&] { SlotContextDump(orphan); }), kLevelFail);
  CXHCIEndpointContext orphanEp(unallocated, 1, 32);
  EXPECT_EQ(Thrown([&] { orphanEp.Dump(); }), kLevelFail);
}

}  // namespace
}  // namespace hostctltest
