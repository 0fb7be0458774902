// SHA-256 against the FIPS 180-4 examples and against libcrypto on inputs of
// every length up to 1000 bytes, across the one- and two-block padding edges.
#include <authcrypto/sha256.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "der_test_util.h"

using dertest::Bytes;
using dertest::Hex;

namespace {

Bytes Digest(const Bytes& input) {
  // The result owns a raw 32-byte buffer with no length of its own, so the bytes are copied into a
  // vector that compares by value.
  const auto digest = ComputeSha256(input.size(), input.data());
  return Bytes(digest.get(), digest.get() + 32);
}

Bytes Oracle(const Bytes& input) {
  // Sized up front because EVP_Digest writes through the raw pointer and cannot grow the vector.
  Bytes digest(32);
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(Sha256, FipsExamples) {
  EXPECT_EQ(Digest(Ascii("abc")),
            Hex("ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad"));
  // 56 bytes plus the 0x80 marker and the 8-byte length make 65, so the padding spills into a
  // second block.
  EXPECT_EQ(Digest(Ascii("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            Hex("248d6a61 d20638b8 e5c02693 0c3e6039 a33ce459 64ff2167 f6ecedd4 19db06c1"));
  EXPECT_EQ(Digest(Bytes{}), Hex("e3b0c442 98fc1c14 9afbf4c8 996fb924 27ae41e4 649b934c a495991b 7852b855"));
  // Exactly 15625 blocks of 64 bytes, so the padding takes a block of its own.
  EXPECT_EQ(Digest(Bytes(1000000, 'a')),
            Hex("cdc76e5c 9914fb92 81a1c7e2 84d73e67 f1809a48 a497200e 046d39cc c7112cd0"));
}

TEST(Sha256, EmptyRangeNeedsNoBytesButALengthNeedsData) {
  const auto digest = ComputeSha256(0, nullptr);
  EXPECT_EQ(Bytes(digest.get(), digest.get() + 32), Digest(Bytes{}));
  EXPECT_THROW(ComputeSha256(1, nullptr), std::invalid_argument);
}

TEST(Sha256, EveryLengthUpTo1000MatchesLibcrypto) {
  // The fixed seed makes a failing length reproducible.
  std::mt19937 random(20261213);
  Bytes data(1000);
  for (auto& b : data) b = static_cast<unsigned char>(random());
  for (size_t length = 0; length <= 1000; ++length) {
    // Each input is a prefix of the same data; ASSERT stops at the shortest length that differs.
    const Bytes input(data.begin(), data.begin() + static_cast<long>(length));
    ASSERT_EQ(Digest(input), Oracle(input)) << "length " << length;
  }
}

TEST(Sha256, PaddingEdgesMatchLibcrypto) {
  // 55 + 1 + 8 = 64 still fits one block and 56 needs two; likewise 119 fills two and 120 needs
  // three.
  for (size_t length : {55, 56, 63, 64, 65, 119, 120, 127, 128}) {
    const Bytes input(length, static_cast<unsigned char>(length));
    EXPECT_EQ(Digest(input), Oracle(input)) << "length " << length;
  }
}

TEST(Sha256, InputIsUnchangedAndRepeatsGiveTheSameDigest) {
  Bytes input(300);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<unsigned char>(i * 7);
  // Taken before the first digest, so a write into the input would show.
  const Bytes before = input;
  const Bytes first = Digest(input);
  EXPECT_EQ(input, before);
  EXPECT_EQ(Digest(input), first);
}

}  // namespace
