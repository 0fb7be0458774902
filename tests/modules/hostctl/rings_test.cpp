// Command and transfer rings in the simulated controller's driver memory: the
// Link TRB rule (TC on the last segment, CH by HCIVERSION), the cursor, the
// caller's Link TRBs, too-small segments, parents and doorbells, and the
// command ring's CRCR by AC64.
#include "rig_fixture.h"

#include <hostctl/exception.h>
#include <hostctl/logging.h>
#include <hostctl/ring.h>

#include <stdexcept>

namespace hostctltest {
namespace {

// Flag bits in the fourth word of a Link TRB: Toggle Cycle is bit 1, the Chain bit is bit 4.
constexpr uint32_t kTc = 1u << 1;
constexpr uint32_t kCh = 1u << 4;

// Joins the two halves of the link pointer. The high word is widened before the shift, since
// shifting a 32-bit value by 32 is undefined.
uint64_t TargetOf(const CXHCITrb& link) { return link.words[0] | (uint64_t{link.words[1]} << 32); }

// A parent with a fixed slot, endpoint and stream.
class TestParent : public CXHCITransferRingParent {
 public:
  // The three values differ so that a doorbell write shows which one landed where: slot 5 picks
  // the register, endpoint 3 and stream 2 make up the value.
  uint8_t GetSlotId() override { return 5; }
  uint8_t GetEndpointId() override { return 3; }
  uint16_t GetStreamId() override { return 2; }
};

// A parent that refuses every ring.
class RefusingParent : public TestParent {
 public:
  // Dropping the ring leaves the parent with none attached, which is the state CreateTransferRing
  // has to detect after its attach step.
  void SetTransferRing(CXHCITransferRing*) override {}
};

class RingTest : public RigFixture {};

// In a segment of four, three slots take TRBs and the fourth is kept for the Link TRB. The link is
// placed lazily, by the Enqueue that finds no other slot left.
TEST_F(RingTest, OneSegmentOfFourLinksToItselfAndTogglesTheCycle) {
  CXHCIRing ring({4}, 16);
  const CXHCIRingSegment& segment = ring.Segment(0);
  uint64_t address = 0;
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(ring.Enqueue(CXHCITransferTrb(kTrbNormal), address), segment.GetTrbAddress(i));
  // The fourth call writes the Link TRB at index 3, wraps, and puts its own TRB at index 0, so one
  // call writes two TRBs.
  EXPECT_EQ(ring.Enqueue(CXHCITransferTrb(kTrbNoOp), address), segment.GetTrbAddress(0));
  const CXHCITrb link = TrbAt(ring, 0, 3);
  EXPECT_EQ(link.Type(), kTrbLink);
  EXPECT_EQ(TargetOf(link), segment.GetTrbAddress(0));
  EXPECT_EQ(link.words[3] & kTc, kTc);
  // The link belongs to the lap it ends, so it carries the old cycle state 1; the toggle to 0
  // applies from the TRB after it.
  EXPECT_EQ(link.Cycle(), 1u);
  const CXHCITrb wrapped = TrbAt(ring, 0, 0);
  EXPECT_EQ(wrapped.Type(), kTrbNoOp);
  EXPECT_EQ(wrapped.Cycle(), 0u);
  // Index 1 still holds its first-lap TRB. Its cycle of 1 no longer matches the producer's 0,
  // which is how a consumer knows to stop there.
  EXPECT_EQ(TrbAt(ring, 0, 1).Cycle(), 1u);
  EXPECT_EQ(ring.cursor->wrapCount, 1u);
  EXPECT_EQ(ring.cursor->trbIndex, 1u);
}

TEST_F(RingTest, OnlyTheLastSegmentsLinkTogglesTheCycle) {
  CXHCIRing ring({4, 4}, 16);
  uint64_t address = 0;
  // Three TRBs fill indexes 0 to 2 of the first segment; the fourth places that segment's link and
  // lands at index 0 of the second.
  for (int i = 0; i < 4; ++i) ring.Enqueue(CXHCITransferTrb(kTrbNormal), address);
  EXPECT_EQ(address, ring.Segment(1).GetTrbAddress(0));
  EXPECT_EQ(ring.cursor->cycleState, 1) << "no toggle at the first segment's end";
  const CXHCITrb first = TrbAt(ring, 0, 3);
  EXPECT_EQ(first.words[3] & kTc, 0u);
  EXPECT_EQ(TargetOf(first), ring.Segment(1).GetTrbAddress(0));
  // Index 0 of the second segment is taken already, so two TRBs fill indexes 1 and 2, and the
  // third places the toggling link and returns to the first segment.
  for (int i = 0; i < 3; ++i) ring.Enqueue(CXHCITransferTrb(kTrbNormal), address);
  EXPECT_EQ(address, ring.Segment(0).GetTrbAddress(0));
  EXPECT_EQ(ring.cursor->cycleState, 0);
  const CXHCITrb second = TrbAt(ring, 1, 3);
  EXPECT_EQ(second.words[3] & kTc, kTc);
  EXPECT_EQ(TargetOf(second), ring.Segment(0).GetTrbAddress(0));
  EXPECT_EQ(TrbAt(ring, 0, 0).Cycle(), 0u);
}

struct ChainCase {
  const char* profile;
  uint32_t linkCh;      // the CH a Link TRB after a chained TRB carries
  uint32_t templateCh;  // ... after an unchained TRB, with CH set in the ring's template
};

class LinkChainTest : public RigFixture, public testing::WithParamInterface<ChainCase> {};

TEST_P(LinkChainTest, TheTransferRingsLinkCarriesTheChainFromVersion096) {
  if (RanInOwnProcess()) return;  // HCIVERSION is read once per process
  Start(GetParam().profile);
  TestParent parent;
  CXHCITransferRing* ring = parent.CreateTransferRing({4});
  uint64_t address = 0;
  ring->Enqueue(CXHCITransferTrb(kTrbNormal), address);
  ring->Enqueue(CXHCITransferTrb(kTrbNormal), address);
  // The chained TRB takes index 2, the last slot before the link, so the next Enqueue has to place
  // the Link TRB in the middle of a chain.
  CXHCITransferTrb chained(kTrbNormal);
  chained.words[3] |= kCh;
  ring->Enqueue(chained, address);
  EXPECT_TRUE(ring->lastChain);
  ring->Enqueue(CXHCITransferTrb(kTrbNormal), address);
  EXPECT_EQ(TrbAt(*ring, 0, 3).words[3] & kCh, GetParam().linkCh) << GetParam().profile;
  // lastChain follows the latest TRB enqueued, and the unchained one after the link has cleared
  // it.
  EXPECT_FALSE(ring->lastChain);
  // Setting CH in the template tells the two rules apart: from 0.96 the link's CH is overwritten
  // with the previous TRB's, here 0, while below it the template's bit goes through unchanged.
  ring->linkTemplate.words[3] |= kCh;
  // The cursor stands at index 1, so these fill indexes 1 and 2, then rewrite the link at index 3
  // after an unchained TRB.
  for (int i = 0; i < 3; ++i) ring->Enqueue(CXHCITransferTrb(kTrbNormal), address);
  EXPECT_EQ(TrbAt(*ring, 0, 3).words[3] & kCh, GetParam().templateCh) << GetParam().profile;
  // A command ring's Link TRB never chains.
  CXHCICommandRing* commands = CreateCommandRing(*state, {2});
  commands->Enqueue(CXHCICommandTrb(kTrbNoOpCommand), address);
  commands->Enqueue(CXHCICommandTrb(kTrbNoOpCommand), address);
  EXPECT_EQ(TrbAt(*commands, 0, 1).words[3] & kCh, 0u);
}

// HCIVERSION is binary-coded decimal: 256 is 0x100 (1.0), 150 is 0x96 and 149 is 0x95, so the last
// two cases sit on either side of the limit.
INSTANTIATE_TEST_SUITE_P(Versions, LinkChainTest,
                         testing::Values(ChainCase{"\"hciVersion\": 256", kCh, 0}, ChainCase{"\"hciVersion\": 150", kCh, 0},
                                         ChainCase{"\"hciVersion\": 149", 0, kCh}));

TEST_F(RingTest, WritingAtTheEnqueuePositionStaysThere) {
  TestParent parent;
  CXHCITransferRing* ring = parent.CreateTransferRing({4, 4});
  uint64_t address = 0;
  // Leaves the cursor on the link slot of the first segment, so the next write must place the link
  // and change segment first.
  for (int i = 0; i < 3; ++i) ring->Enqueue(CXHCITransferTrb(kTrbNormal), address);
  CXHCITransferTrb setup(kTrbSetupStage);
  // Writing at the enqueue position still places a due Link TRB and moves to the next segment, but
  // does not step past the TRB written. The Enqueue further down therefore overwrites the same
  // slot.
  EXPECT_EQ(ring->WriteTrbAtEnqueue(setup, address), ring->Segment(1).GetTrbAddress(0));
  EXPECT_EQ(TrbAt(*ring, 0, 3).Type(), kTrbLink);
  EXPECT_EQ(TrbAt(*ring, 1, 0).Type(), kTrbSetupStage);
  EXPECT_EQ(ring->cursor->segmentIndex, 1u);
  EXPECT_EQ(ring->cursor->trbIndex, 0u);
  EXPECT_EQ(ring->Enqueue(CXHCITransferTrb(kTrbStatusStage), address), ring->Segment(1).GetTrbAddress(0));
  EXPECT_EQ(TrbAt(*ring, 1, 0).Type(), kTrbStatusStage);
  EXPECT_EQ(ring->cursor->trbIndex, 1u);
  // Not owned yet: the Cycle bit is the inverse of the producer's.
  ring->WriteTrbAtEnqueueNotOwned(CXHCITransferTrb(kTrbNormal), address);
  // The ring has not wrapped, so the producer's cycle is 1 and its inverse is 0.
  EXPECT_EQ(TrbAt(*ring, 1, 1).Cycle(), 0u);
  EXPECT_EQ(ring->cursor->trbIndex, 1u);
}

TEST_F(RingTest, ACallersLinkTrbIsWrittenAndLeavesTheAddressAlone) {
  CXHCIRing ring({8}, 16);
  // A recognizable start value: Enqueue hands back the address of an ordinary TRB through this
  // argument, but for a caller's link it must leave it as it was.
  uint64_t address = 0x1234;
  CXHCILinkTrb link;
  EXPECT_EQ(ring.Enqueue(link, address), 0x1234u);
  EXPECT_EQ(TrbAt(ring, 0, 0).Type(), kTrbLink);
  EXPECT_EQ(TrbAt(ring, 0, 0).Cycle(), 1u);
  // The cursor steps to the next slot as after an ordinary TRB; it does not follow the caller's
  // link.
  EXPECT_EQ(ring.cursor->trbIndex, 1u);
}

TEST_F(RingTest, ASegmentTooSmallForATrbBesidesItsLinkFails) {
  CXHCIRing single({1}, 16);
  uint64_t address = 0;
  EXPECT_EQ(Thrown([&] { single.Enqueue(CXHCITransferTrb(kTrbNormal), address); }), 0x80000000u);
  // The first segment is large enough, so the failure comes on the fourth call, after the link to
  // the one-slot segment has been written.
  CXHCIRing tail({4, 1}, 16);
  for (int i = 0; i < 3; ++i) tail.Enqueue(CXHCITransferTrb(kTrbNormal), address);
  EXPECT_EQ(Thrown([&] { tail.Enqueue(CXHCITransferTrb(kTrbNormal), address); }), 0x80000000u);
  EXPECT_EQ(TrbAt(tail, 0, 3).Type(), kTrbLink) << "the Link TRB placed before the failure stays";
  // With no segments the constructor succeeds, and the first Enqueue fails with the standard range
  // exception instead of the 0x80000000 status.
  CXHCIRing none({}, 16);
  EXPECT_THROW(none.Enqueue(CXHCITransferTrb(kTrbNormal), address), std::out_of_range);
  CXHCIRing changed({4}, 16);
  // A template that is no longer a Link TRB goes unnoticed until a link is due, so three calls
  // succeed and the fourth throws.
  changed.linkTemplate.SetType(kTrbNormal);
  for (int i = 0; i < 3; ++i) changed.Enqueue(CXHCITransferTrb(kTrbNormal), address);
  EXPECT_EQ(Thrown([&] { changed.Enqueue(CXHCITransferTrb(kTrbNormal), address); }), 0x80000000u);
  EXPECT_TRUE(log->lines.empty()) << log->All();
}

TEST_F(RingTest, TheCursorRefusesPositionsOutsideItsSegment) {
  CXHCIRing ring({4}, 16);
  // Valid indexes are 0 to 3, so 4 is the first position past the end.
  ring.cursor->trbIndex = 4;
  EXPECT_EQ(Thrown([&] { RingCursorRemaining(*ring.cursor); }), 0x80000000u);
  EXPECT_EQ(Thrown([&] { RingCursorAdvance(*ring.cursor); }), 0x80000000u);
  EXPECT_EQ(Thrown([&] { RingCursorWriteTrb(*ring.cursor, CXHCITrb()); }), 0x80000000u);
  // One segment means index 0 is the last valid one. Looking up segment 1 throws the standard
  // range exception, while moving on from it is refused with the status code.
  ring.cursor->segmentIndex = 1;
  EXPECT_THROW(RingCursorRemaining(*ring.cursor), std::out_of_range);
  EXPECT_EQ(Thrown([&] { RingCursorNextSegment(*ring.cursor); }), 0x80000000u);
  EXPECT_EQ(Thrown([&] { ring.Segment(0).GetTrbAddress(4); }), 0x80000000u);
}

TEST_F(RingTest, ADoorbellNeedsAnAttachedParent) {
  auto parent = std::make_unique<TestParent>();
  CXHCITransferRing* ring = parent->CreateTransferRing({4});
  // The owner frees the ring and the user is the parent whose slot, endpoint and stream it rings
  // with; creating a ring sets both to the same parent.
  EXPECT_EQ(ring->owner, parent.get());
  EXPECT_EQ(ring->user, parent.get());
  EXPECT_EQ(parent->GetTransferRing(), ring);
  ring->RingDoorbell();
  ASSERT_EQ(WritesIn(kDoorbellSpace).size(), 1u);
  // Doorbell registers are four bytes each, so slot 5 is at offset 20. The value has the stream in
  // the upper half and the endpoint in the lower: 2 * 65536 + 3 = 0x20003.
  EXPECT_EQ(WritesIn(kDoorbellSpace)[0], (RegisterWrite{kDoorbellSpace, 4 * 5, 2 * 65536 + 3, false}));
  // A ring lent to another parent keeps its owner; the borrower rings it.
  TestParent borrower;
  // The pointer in ring dangles from here on and must not be used again.
  parent->ReleaseTransferRing();  // the owner frees it
  EXPECT_EQ(Thrown([&] { parent->GetTransferRing(); }), 0x80000000u);
  CXHCITransferRing detached({4}, 16);
  EXPECT_EQ(Thrown([&] { detached.RingDoorbell(); }), 0x80000000u);
  // Attaching sets the user and leaves the owner null, so releasing the ring later detaches it
  // without freeing it.
  borrower.SetTransferRing(&detached);
  EXPECT_EQ(detached.user, &borrower);
  EXPECT_EQ(detached.owner, nullptr);
  borrower.ReleaseTransferRing();
  EXPECT_EQ(detached.user, nullptr) << "a ring the parent does not own stays alive";
  // Still the one write from the first parent: the refused doorbell reached no register.
  EXPECT_EQ(WritesIn(kDoorbellSpace).size(), 1u);
}

// The parent that owns its ring frees it (its driver buffers with it) when
// it goes; a ring it only borrowed stays.
TEST_F(RingTest, AnOwningParentFreesItsRingWhenItGoes) {
  auto parent = std::make_unique<TestParent>();
  // The buffer handle is copied out because the segment holding it goes away with the ring.
  const DRIVER_BUFFER owned = parent->CreateTransferRing({4})->Segment(0).buffer;
  uint8_t bytes[16] = {};
  // Reading it while the parent lives shows that the handle is good, so the later failure can be
  // put down to the free.
  EXPECT_NO_THROW(CXHCITestSuite::ReadBuffer(owned, 0, 16, bytes));
  parent.reset();
  EXPECT_EQ(Thrown([&] { CXHCITestSuite::ReadBuffer(owned, 0, 16, bytes); }), 0x80000000u) << "freed";
  CXHCITransferRing borrowed({4}, 16);
  {
    // The inner scope destroys the borrower before its ring. Its destructor has to clear the
    // ring's user, or the ring would keep a pointer to a dead parent.
    TestParent borrower;
    borrower.SetTransferRing(&borrowed);
  }
  EXPECT_EQ(borrowed.user, nullptr);
  EXPECT_NO_THROW(CXHCITestSuite::ReadBuffer(borrowed.Segment(0).buffer, 0, 16, bytes));
}

TEST_F(RingTest, ARingThatDoesNotEndUpAttachedFails) {
  RefusingParent parent;
  EXPECT_EQ(Thrown([&] { parent.CreateTransferRing({4}); }), 0x80000000u);
  EXPECT_EQ(Thrown([&] { parent.GetTransferRing(); }), 0x80000000u);
}

TEST_F(RingTest, TheDumpsPrintEachSegmentsTrbsByTheirClass) {
  // With two slots the second Enqueue writes the link at index 1 with cycle 1 and wraps, rewriting
  // index 0 with cycle 0. Hence C=0 comes before C=1 in the dump.
  CXHCICommandRing* commands = CreateCommandRing(*state, {2});
  uint64_t address = 0;
  commands->Enqueue(CXHCICommandTrb(kTrbNoOpCommand), address);
  commands->Enqueue(CXHCICommandTrb(kTrbNoOpCommand), address);
  log->lines.clear();
  commands->Dump(0x04000000u);
  // One heading and one line for each of the two slots.
  ASSERT_EQ(log->lines.size(), 3u) << log->All();
  EXPECT_EQ(log->lines[0].text, "Command Ring Segment\n");
  EXPECT_NE(log->lines[1].text.find("Type=23 C=0 [NoOpCmd]"), std::string::npos) << log->lines[1].text;
  EXPECT_NE(log->lines[2].text.find("Type=6 Intr=0 IOC=0 CH=0 TC=1 C=1"), std::string::npos) << log->lines[2].text;
  log->lines.clear();
  // The qualified call bypasses the override, so the base class prints the same TRBs with its own
  // heading and without the link's flags.
  static_cast<const CXHCIRing&>(*commands).CXHCIRing::Dump(0x04000000u);
  ASSERT_EQ(log->lines.size(), 3u);
  EXPECT_EQ(log->lines[0].text, "Ring Segment\n");
  EXPECT_NE(log->lines[2].text.find("Type=6 C=1"), std::string::npos);
  TestParent parent;
  CXHCITransferRing* ring = parent.CreateTransferRing({2});
  CXHCITransferTrb status(kTrbStatusStage);
  ring->Enqueue(status, address);
  ring->Enqueue(status, address);  // places the Link TRB and wraps
  log->lines.clear();
  ring->Dump(0x04000000u);
  ASSERT_EQ(log->lines.size(), 3u) << log->All();
  EXPECT_EQ(log->lines[0].text, "Transfer Ring Segment\n");
  EXPECT_NE(log->lines[1].text.find("Type=4 IOC=0 CH=0 ENT=0 C=0 [StatusStage]"), std::string::npos)
      << log->lines[1].text;
  EXPECT_NE(log->lines[2].text.find("Type=6 Intr=0 IOC=0 CH=0 TC=1 C=1"), std::string::npos) << log->lines[2].text;
}

class CommandRingTest : public RigFixture, public testing::WithParamInterface<bool> {};

TEST_P(CommandRingTest, WritesCrcrOnceByTheAc64Rule) {
  const bool ac64 = GetParam();
  Start(ac64 ? "\"ac64\": 1" : "\"ac64\": 0");
  EXPECT_EQ(state->ac64, ac64);
  CXHCICommandRing* ring = CreateCommandRing(*state, {16});
  const uint64_t first = ring->Segment(0).GetTrbAddress(0);
  // The low six bits of CRCR hold flags, not address, so the ring must start on a 64-byte
  // boundary.
  EXPECT_EQ(first & 0x3F, 0u);
  // Bit 0 is the ring cycle state and matches the cycle of 1 a new ring starts with. With AC64 one
  // 64-bit write covers the register; without it the low half goes to 0x18 first, then the high
  // half to 0x1C.
  const std::vector<RegisterWrite> expected =
      ac64 ? std::vector<RegisterWrite>{{kOperationalSpace, 0x18, first | 1u, true}}
           : std::vector<RegisterWrite>{{kOperationalSpace, 0x18, static_cast<uint32_t>(first | 1u), false},
                                        {kOperationalSpace, 0x1C, first >> 32, false}};
  EXPECT_EQ(WritesIn(kOperationalSpace), expected);
  EXPECT_EQ(Thrown([&] { CreateCommandRing(*state, {16}); }), 0x80000000u);
  EXPECT_EQ(WritesIn(kOperationalSpace), expected) << "the second ring writes no CRCR";
  // The refused second call must leave the first ring in place, since the controller has been
  // given its address.
  EXPECT_EQ(state->structures.commandRing.get(), ring);
}

INSTANTIATE_TEST_SUITE_P(Ac64, CommandRingTest, testing::Bool());

}  // namespace
}  // namespace hostctltest
