// SHA-256 as FIPS 180-4 section 6.2 gives it: the message is processed in
// 512-bit blocks straight from the caller's bytes; only the padded tail (one
// or two blocks) is copied.
#include <authcrypto/sha256.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

// ProcessBlock adds entry t in round t, so the order matters as much as the values.
constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// ComputeSha256 copies these words for each call, so every digest starts from the same state.
constexpr uint32_t kInitialHash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie between 1 and 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The casts come before the shifts because a byte promotes to int, where 80h << 24 would not fit.
// Bytes 61 62 63 80 give 0x61626380 on any host.
inline uint32_t LoadBigEndian(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Folds 64 bytes into hash in place. Each call starts from the state the last one left, so blocks
// must come in message order.
void ProcessBlock(uint32_t (&hash)[8], const unsigned char* block) {
  uint32_t w[64];
#pragma GCC unroll 16
  for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian(block + 4 * t);
#pragma GCC unroll 48
  // Each word needs the one two places back, so t has to ascend. Sums wrap modulo 2^32, as the
  // algorithm requires.
  for (int t = 16; t < 64; ++t) {
    const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4], f = hash[5], g = hash[6],
           h = hash[7];
#pragma GCC unroll 64
  for (int t = 0; t < 64; ++t) {
    const uint32_t sum1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
    const uint32_t choice = (e & f) ^ (~e & g);
    const uint32_t t1 = h + sum1 + choice + kRoundConstants[t] + w[t];
    const uint32_t sum0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
    const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = sum0 + majority;
    // The shift runs from h down so that each variable takes its neighbour's old value; e needs d,
    // and b needs a, before they are overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  hash[0] += a;
  hash[1] += b;
  hash[2] += c;
  hash[3] += d;
  hash[4] += e;
  hash[5] += f;
  hash[6] += g;
  hash[7] += h;
}

}  // namespace

// A null pointer is accepted with length 0: there are then no whole blocks and no rest, so data is
// never read.
std::unique_ptr<unsigned char[]> ComputeSha256(size_t length, const unsigned char* data) {
  if (data == nullptr && length != 0) throw std::invalid_argument("ComputeSha256: NULL data with a non-zero length.");
  std::unique_ptr<unsigned char[]> digest(new unsigned char[32]());
  uint32_t hash[8];
  std::memcpy(hash, kInitialHash, sizeof hash);

  const size_t wholeBlocks = length / 64;
  for (size_t i = 0; i < wholeBlocks; ++i) ProcessBlock(hash, data + 64 * i);

  // The rest, the 1 bit, zeros and the 64-bit bit count: one block, or two
  // when fewer than 9 bytes are left in the first (56 bytes of a block on).
  unsigned char tail[128] = {};
  const size_t rest = length % 64;
  if (rest != 0) std::memcpy(tail, data + 64 * wholeBlocks, rest);
  tail[rest] = 0x80;
  // With 55 bytes left, 80h goes to offset 55 and the count fills 56 to 63. With 56 the count no
  // longer fits, so it goes to 120 to 127 of a second block.
  const size_t tailLength = rest < 56 ? 64 : 128;
  // Widened before multiplying, so a 32-bit size_t cannot lose the top bits.
  const uint64_t bitCount = static_cast<uint64_t>(length) * 8;
  for (int i = 0; i < 8; ++i) tail[tailLength - 1 - i] = static_cast<unsigned char>(bitCount >> (8 * i));
  for (size_t offset = 0; offset < tailLength; offset += 64) ProcessBlock(hash, tail + offset);

  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<unsigned char>(hash[i] >> 24);
    digest[4 * i + 1] = static_cast<unsigned char>(hash[i] >> 16);
    digest[4 * i + 2] = static_cast<unsigned char>(hash[i] >> 8);
    digest[4 * i + 3] = static_cast<unsigned char>(hash[i]);
  }
  return digest;
}
