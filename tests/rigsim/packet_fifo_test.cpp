// The packet FIFO behind a loop-back pair's buffer: packets come out whole,
// in order and with their own lengths (a zero-length one too), a front taken
// in part keeps its rest, and a long run that reuses the buffer keeps every
// byte where it was.
#include <rigsim/packet_fifo.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace rigsim {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FrontOf(const PacketFifo& fifo) {
  const auto front = fifo.Front();
  return Bytes(front.begin(), front.end());
}

// A packet whose bytes say which packet it is and where in it each one lies.
Bytes Numbered(uint32_t packet, size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(packet * 31 + i);
  return bytes;
}

TEST(PacketFifoTest, PacketsComeOutInOrderWithTheirOwnLengths) {
  PacketFifo fifo;
  EXPECT_TRUE(fifo.Empty());
  EXPECT_TRUE(fifo.Front().empty());
  const std::vector<Bytes> packets = {{1, 2, 3}, {}, {4}, {5, 6}};
  for (const Bytes& p : packets) fifo.Push(p);
  EXPECT_EQ(fifo.Packets(), 4u);
  for (const Bytes& p : packets) {
    ASSERT_FALSE(fifo.Empty());
    EXPECT_EQ(FrontOf(fifo), p);
    fifo.PopFront();
  }
  EXPECT_TRUE(fifo.Empty());
  fifo.PopFront();  // nothing to take: nothing happens
  fifo.DropFront(3);
  EXPECT_EQ(fifo.Packets(), 0u);
}

TEST(PacketFifoTest, AFrontTakenInPartKeepsItsRestAtTheFront) {
  PacketFifo fifo;
  fifo.Push(Bytes{1, 2, 3, 4});
  fifo.Push(Bytes{});
  fifo.Push(Bytes{9});
  fifo.DropFront(1);
  EXPECT_EQ(FrontOf(fifo), (Bytes{2, 3, 4}));
  EXPECT_EQ(fifo.Packets(), 3u);
  fifo.DropFront(3);  // the rest, exactly: the packet goes
  EXPECT_EQ(fifo.Packets(), 2u);
  EXPECT_TRUE(fifo.Front().empty());
  fifo.DropFront(0);  // a zero-length packet goes when taken, with nothing
  EXPECT_EQ(FrontOf(fifo), Bytes{9});
  fifo.DropFront(100);  // more than it holds: only this packet goes
  EXPECT_TRUE(fifo.Empty());
}

TEST(PacketFifoTest, ClearDropsEverythingAndTheFifoTakesPacketsAgain) {
  PacketFifo fifo;
  fifo.Push(Bytes{1, 2});
  fifo.Push(Bytes{3});
  fifo.DropFront(1);
  fifo.Clear();
  EXPECT_TRUE(fifo.Empty());
  EXPECT_TRUE(fifo.Front().empty());
  fifo.Push(Bytes{7, 8});
  EXPECT_EQ(FrontOf(fifo), (Bytes{7, 8}));
  EXPECT_EQ(fifo.Packets(), 1u);
}

// The buffer is reused as packets pass: a run that keeps a few packets held
// while pushing and taking thousands (with partial takes and zero-length
// packets among them) must give back each packet exactly as pushed.
TEST(PacketFifoTest, ALongRunThroughAReusedBufferKeepsEveryPacketIntact) {
  PacketFifo fifo;
  std::vector<Bytes> expected;  // what is held, front first
  size_t front = 0;
  uint32_t next = 0;
  for (int round = 0; round < 3000; ++round) {
    const size_t pushes = 1 + round % 3;
    for (size_t i = 0; i < pushes; ++i, ++next) {
      const Bytes packet = Numbered(next, next % 7 == 0 ? 0 : 1 + (next * 13) % 600);
      fifo.Push(packet);
      expected.push_back(packet);
    }
    const size_t takes = round % 4 == 3 ? 3 : 1 + round % 2;
    for (size_t i = 0; i < takes && front < expected.size(); ++i) {
      Bytes& want = expected[front];
      ASSERT_EQ(FrontOf(fifo), want) << "round " << round;
      if (want.size() > 2 && round % 5 == 0) {
        fifo.DropFront(2);  // an isochronous read that had room for two bytes
        want.erase(want.begin(), want.begin() + 2);
      } else {
        fifo.PopFront();
        ++front;
      }
    }
    ASSERT_EQ(fifo.Packets(), expected.size() - front) << "round " << round;
  }
  for (; front < expected.size(); ++front) {
    ASSERT_EQ(FrontOf(fifo), expected[front]);
    fifo.PopFront();
  }
  EXPECT_TRUE(fifo.Empty());
}

}  // namespace
}  // namespace rigsim
