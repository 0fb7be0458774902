/*
 * Fixes the growth, comparison and copy rules of CSimpleBuffer, then the allocation helpers of
 * CMemWrapper. Capacities are checked as exact numbers, because a request that does not fit gets a
 * margin of DEF_BUF_SIZE on top, with 2048 bytes for a first small request. Storage stays in place
 * while requests fit, so pointers from Get hold until the buffer grows.
 */
#include <corekit/simple_buffer.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Grows the buffer, then fills all of its storage.
void Fill(CSimpleBuffer& buffer, std::size_t request, char value) {
  char* storage = buffer.Get(request);
  // Fills up to Capacity(), not just the request, because equality and copying read the whole
  // storage and would otherwise meet unset bytes.
  std::memset(storage, value, buffer.Capacity());
}

TEST(CSimpleBufferTest, GrowsToTheRequestPlusAMarginAndNeverShrinks) {
  CSimpleBuffer buffer;
  EXPECT_EQ(buffer.Contents(), nullptr);
  EXPECT_EQ(buffer.Capacity(), 0u);

  struct Step {
    std::size_t request;
    std::size_t capacity;
    bool sameStorage;
  };
  // A request of 1 gets 2048 bytes and 2048 still fits. 3000 does not, so it becomes 3000 + 1024 =
  // 4024, and the later request for 100 keeps that.
  const Step steps[] = {{1, 2048, false}, {2048, 2048, true}, {3000, 4024, false}, {100, 4024, true}};
  char* previous = nullptr;
  for (const Step& step : steps) {
    if (previous != nullptr) std::strcpy(previous, "kept");
    char* storage = buffer.Get(step.request);
    EXPECT_EQ(buffer.Capacity(), step.capacity) << step.request;
    EXPECT_EQ(buffer.Contents(), storage);
    if (step.sameStorage) {
      EXPECT_EQ(storage, previous) << step.request;
      EXPECT_STREQ(storage, "kept");
    }
    previous = storage;
  }
  EXPECT_EQ(CSimpleBuffer::DEF_BUF_SIZE, 1024u);
}

TEST(CSimpleBufferTest, EqualityNeedsStorageOfTheSameSizeAndBytes) {
  CSimpleBuffer a;
  CSimpleBuffer b;
  // Two buffers without storage do not compare equal, not even to each other.
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);

  Fill(a, 1, 'x');
  Fill(b, 1, 'x');
  EXPECT_TRUE(a == b);
  // Index 2047 is the last byte of the storage, so the comparison has to run to its end.
  b.Contents()[2047] = 'y';
  EXPECT_FALSE(a == b);
}

TEST(CSimpleBufferTest, CopyConstructionAddsAMarginAndCopiesTheWholeStorage) {
  const CSimpleBuffer empty;
  const CSimpleBuffer emptyCopy(empty);
  EXPECT_EQ(emptyCopy.Contents(), nullptr);
  EXPECT_EQ(emptyCopy.Capacity(), 0u);

  CSimpleBuffer source;
  Fill(source, 3000, 'q');
  std::strcpy(source.Contents(), "message");
  const CSimpleBuffer copy(source);
  EXPECT_EQ(copy.Capacity(), 4024u + 1024u);
  EXPECT_NE(copy.Contents(), source.Contents());
  EXPECT_EQ(std::memcmp(copy.Contents(), source.Contents(), source.Capacity()), 0);
  // The bytes match over the source's length, but capacities of 5048 and 4024 make the buffers
  // unequal.
  EXPECT_FALSE(copy == source);
}

TEST(CSimpleBufferTest, CopyAssignmentGrowsByTheGetRule) {
  CSimpleBuffer source;
  Fill(source, 1, 'z');

  CSimpleBuffer sameSize;
  char* kept = sameSize.Get(1);
  // The target already has 2048 bytes, so it keeps its storage. A target without storage grows to
  // 2048 + 1024 = 3072 below.
  sameSize = source;
  EXPECT_EQ(sameSize.Contents(), kept);
  EXPECT_TRUE(sameSize == source);

  CSimpleBuffer fresh;
  fresh = source;
  EXPECT_EQ(fresh.Capacity(), 2048u + 1024u);
  EXPECT_EQ(std::memcmp(fresh.Contents(), source.Contents(), source.Capacity()), 0);

  // Self-assignment must not add another margin, so the capacity stays 3072.
  fresh = fresh;
  EXPECT_EQ(fresh.Capacity(), 3072u);

  // Assigning a buffer without storage leaves the target without storage too, so its pointer
  // becomes null.
  fresh = CSimpleBuffer();
  EXPECT_EQ(fresh.Contents(), nullptr);
  EXPECT_EQ(fresh.Capacity(), 0u);
}

TEST(CMemWrapperTest, AllocatesZeroedOrRawBlocksAndIgnoresNull) {
  // A size of 0 gives null, which ReleaseMemory accepts.
  EXPECT_EQ(CMemWrapper::AllocateMemory(0, true), nullptr);
  CMemWrapper::ReleaseMemory(nullptr);

  auto* zeroed = static_cast<unsigned char*>(CMemWrapper::AllocateMemory(64, true));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0) << i;
  CMemWrapper::ReleaseMemory(zeroed);

  void* raw = CMemWrapper::AllocateMemory(16, false);
  EXPECT_NE(raw, nullptr);
  CMemWrapper::ReleaseMemory(raw);
}

}  // namespace
