// The access layer on the simulated controller: buffer preconditions, the
// fixed failure texts, interrupts, configuration space and bit fields.
#include "rig_fixture.h"

#include <hostctl/exception.h>
#include <hostctl/logging.h>
#include <hostctl/ring.h>

namespace hostctltest {
namespace {

// Separates the tests without parameters from the parameterised suites below; each of them works
// through the log and rig state it inherits from RigFixture.
class AccessTest : public RigFixture {};

struct RangeCase {
  uint32_t offset;
  uint32_t length;
  bool allowed;
};

class BufferRangeTest : public RigFixture, public testing::WithParamInterface<RangeCase> {};

// A 64-byte record: a read must lie inside it, its offset below the length.
TEST_P(BufferRangeTest, ReadsOnlyInsideTheRecord) {
  DRIVER_BUFFER buffer;
  CXHCITestSuite::AllocateBuffer(buffer, 64, 16);
  uint8_t bytes[64] = {};
  // Thrown gives the status the call threw, or 0 when it returned normally, so one comparison
  // covers both the allowed and the refused cases.
  const TEST_STATUS status =
      Thrown([&] { CXHCITestSuite::ReadBuffer(buffer, GetParam().offset, GetParam().length, bytes); });
  EXPECT_EQ(status, GetParam().allowed ? 0u : 0x80000000u);
  EXPECT_TRUE(log->lines.empty()) << "a precondition fails without a message: " << log->All();
  const TEST_STATUS writeStatus =
      Thrown([&] { CXHCITestSuite::WriteBuffer(buffer, GetParam().offset, GetParam().length, bytes); });
  // Comparing with the read's status holds both directions to the same range rule.
  EXPECT_EQ(writeStatus, status);
  CXHCITestSuite::FreeBuffer(buffer);
}

// 60 + 4 ends exactly at 64 and fits, while 61 + 4 = 65 does not. Offset 64 is refused even for
// zero bytes. In the last case 1 + 0xFFFFFFFF wraps to 0 in 32 bits, so a check that only compared
// the wrapped sum with 64 would let it through.
INSTANTIATE_TEST_SUITE_P(Ranges, BufferRangeTest,
                         testing::Values(RangeCase{60, 4, true}, RangeCase{61, 4, false}, RangeCase{64, 0, false},
                                         RangeCase{0, 64, true}, RangeCase{0, 0, true}, RangeCase{1, 0xFFFFFFFFu, false}));

TEST_F(AccessTest, WhatIsWrittenIsReadBackAndFreeingIsIdempotent) {
  DRIVER_BUFFER buffer;
  EXPECT_NO_THROW(CXHCITestSuite::FreeBuffer(buffer)) << "a zeroed record";
  const uint64_t physical = CXHCITestSuite::AllocateBuffer(buffer, 64, 64);
  // An alignment of 64 leaves the low six address bits clear.
  EXPECT_EQ(physical & 0x3F, 0u);
  EXPECT_EQ(GetBufferPhysicalAddress(buffer), physical);
  const uint8_t out[4] = {1, 2, 3, 4};
  CXHCITestSuite::WriteBuffer(buffer, 60, 4, out);
  uint8_t in[4] = {};
  CXHCITestSuite::ReadBuffer(buffer, 60, 4, in);
  EXPECT_EQ(std::vector<uint8_t>(in, in + 4), std::vector<uint8_t>(out, out + 4));
  CXHCITestSuite::ZeroBuffer(buffer, 64);
  CXHCITestSuite::ReadBuffer(buffer, 60, 4, in);
  // This is the byte at offset 63, the last of the record, which held 4 before the zeroing.
  EXPECT_EQ(in[3], 0);
  EXPECT_EQ(Thrown([&] { CXHCITestSuite::ZeroBuffer(buffer, 65); }), 0x80000000u);
  EXPECT_EQ(Thrown([&] { CXHCITestSuite::ReadBuffer(buffer, 0, 4, nullptr); }), 0x80000000u);
  EXPECT_EQ(Thrown([&] { CXHCITestSuite::AllocateBuffer(buffer, 64, 16); }), 0x80000000u) << "allocated already";
  CXHCITestSuite::FreeBuffer(buffer);
  // Freeing resets the record, which lets the second free below do nothing and makes later
  // accesses fail as on a record never allocated.
  EXPECT_EQ(buffer.handle, nullptr);
  EXPECT_EQ(buffer.length, 0u);
  CXHCITestSuite::FreeBuffer(buffer);
  EXPECT_TRUE(log->lines.empty()) << log->All();
  EXPECT_EQ(Thrown([&] { GetBufferPhysicalAddress(buffer); }), 0x80000000u);
  EXPECT_EQ(Thrown([&] { CXHCITestSuite::ReadBuffer(buffer, 0, 4, in); }), 0x80000000u);
  // The record is free again here, so these two refusals come from the zero length and the zero
  // alignment, not from an allocation still held.
  EXPECT_EQ(Thrown([&] { CXHCITestSuite::AllocateBuffer(buffer, 0, 16); }), 0x80000000u);
  EXPECT_EQ(Thrown([&] { CXHCITestSuite::AllocateBuffer(buffer, 16, 0); }), 0x80000000u);
  EXPECT_TRUE(log->lines.empty()) << log->All();
}

struct FailureTextCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*call)();
  const char* text;
};

class AccessFailureTest : public RigFixture, public testing::WithParamInterface<FailureTextCase> {};

TEST_P(AccessFailureTest, LogsTheOperationThenThrowsFail) {
  EXPECT_EQ(Thrown(GetParam().call), 0x80000000u) << GetParam().name;
  // Must stop the test on a mismatch, since lines[0] is read next. The single line also tells
  // these failures from the preconditions, which throw the same status silently.
  ASSERT_EQ(log->lines.size(), 1u) << log->All();
  EXPECT_EQ(log->lines[0].status, 0x20000000u);
  EXPECT_EQ(log->lines[0].text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, AccessFailureTest,
    testing::Values(
        FailureTextCase{"read32", [] { CXHCITestSuite::ReadRegister32(9, 0); }, "CXHCITestSuite::ReadRegister32 failed.\n"},
        FailureTextCase{"write32", [] { CXHCITestSuite::WriteRegister32(9, 0, 0); },
                        "CXHCITestSuite::WriteRegister32 failed.\n"},
        FailureTextCase{"read64", [] { CXHCITestSuite::ReadRegister64(9, 0); }, "CXHCITestSuite::ReadRegister64 failed.\n"},
        FailureTextCase{"write64", [] { CXHCITestSuite::WriteRegister64(9, 0, 0); },
                        "CXHCITestSuite::WriteRegister64 failed.\n"},
        FailureTextCase{"config size", [] { CXHCITestSuite::ReadConfigSpace(0, 5); },
                        "CXHCITestSuite::ReadConfigSpace failed.\n"},
        FailureTextCase{"config write", [] { CXHCITestSuite::WriteConfigSpace(0, 0, 0); },
                        "CXHCITestSuite::WriteConfigSpace failed.\n"},
        FailureTextCase{"allocate", [] {
                          // Length and alignment are both nonzero, so the call gets past the
                          // silent preconditions and fails in the operation itself, with a logged
                          // line.
                          DRIVER_BUFFER buffer;
                          CXHCITestSuite::AllocateBuffer(buffer, 64, 3);  // not a power of two
                        },
                        "CXHCITestSuite::AllocateBuffer failed.\n"}));

TEST_F(AccessTest, ConfigurationSpaceAndBitFields) {
  // The bytes from 0x09 to 0x0B combine little-endian, so the one at 0x0B is the top byte, 0x0C,
  // as the next read confirms.
  EXPECT_EQ(CXHCITestSuite::ReadConfigSpace(0x09, 3), 0x0C0330u) << "the xHCI class code";
  EXPECT_EQ(CXHCITestSuite::ReadConfigSpace(0x0B, 1), 0x0Cu);
  // 0x80FE0000 >> 17 is 0x407F, and a seven-bit mask leaves 0x7F.
  EXPECT_EQ(ExtractBits(0x80FE0000u, 17, 7), 0x7Fu);
  EXPECT_EQ(ExtractBits(0x80FE0000u, 31, 1), 1u);
  EXPECT_EQ(ExtractBits(0xFFFFFFFFu, 0, 0), 0u);
  EXPECT_EQ(ExtractBits(0x00000100u, 32 + 8, 1), 1u) << "the shift is taken modulo 32";
  // A width of 40 becomes 8: 0x12345678 >> 4 is 0x01234567, and its low eight bits are 0x67.
  EXPECT_EQ(ExtractBits(0x12345678u, 4, 32 + 8), 0x67u) << "the width too";
  EXPECT_TRUE(CXHCITestSuite::IsMessageSignaled());
}

TEST_F(AccessTest, AWaitWithNothingQueuedTimesOut) {
  EXPECT_EQ(CXHCITestSuite::WaitForInterrupt(0), kNoInterrupt);
  // Flushing ends with this status once no interrupt is left, so an empty queue returns the same
  // code as the drained one in the next test.
  EXPECT_EQ(FlushInterrupts(0), static_cast<RETURN_CODE>(0x80005001u));
  EXPECT_TRUE(log->lines.empty());
}

// Three events, each consumed before the next (so each interrupts): three
// queued interrupts, each flushed with its line.
TEST_F(AccessTest, FlushLogsEveryQueuedInterrupt) {
  CXHCICommandRing* commands = CreateCommandRing(*state, {16});
  CXHCIEventRing* events = InterrupterSetEventRing(GetInterrupter(*state, 0), {16});
  RunController();
  for (int i = 0; i < 3; ++i) {
    IssueNoOps(*commands, 1);
    EXPECT_EQ(events->DequeueEvents(1).size(), 1u);
  }
  EXPECT_EQ(FlushInterrupts(10), static_cast<RETURN_CODE>(0x80005001u));
  ASSERT_EQ(log->lines.size(), 3u) << log->All();
  for (const CaptureLogger::Line& line : log->lines) {
    EXPECT_EQ(line.text, "Flush interrupter #0\n");
    EXPECT_EQ(line.status, 0x04000000u);
  }
}

TEST(AccessNoSuiteTest, WithoutServicesTheStackCheckFails) {
  // A bare suite on plain TEST, without the rig fixture, so the calls below find a current suite
  // but no services behind it.
  CXHCITestSuite suite;
  SetCurrentSuite(&suite);
  EXPECT_EQ(Thrown([] { CXHCITestSuite::ReadRegister64(0, 0); }), 0x80000000u);
  EXPECT_EQ(Thrown([] { CXHCITestSuite::ReadRegister32(0, 0); }), 0x80000000u);
  EXPECT_EQ(Thrown([] { GetXhciTSInterface(nullptr); }), 0x80000000u);
  DRIVER_BUFFER buffer;
  // An invented non-null handle, so that FreeBuffer cannot return early merely because the record
  // looks empty. A real free would have cleared it.
  buffer.handle = reinterpret_cast<void*>(0x10);
  EXPECT_NO_THROW(CXHCITestSuite::FreeBuffer(buffer));
  EXPECT_NE(buffer.handle, nullptr) << "nothing was freed";
  // The suite is a local object; leaving it current would hand later tests a dangling pointer.
  SetCurrentSuite(nullptr);
}

}  // namespace
}  // namespace hostctltest
