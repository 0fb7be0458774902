// ECDSA signing over P-256 (FIPS 186-4 section 6.4.1) with a deterministic
// nonce: k = SHA-256(d || digest || counter) reduced mod n, the counter
// raised until k, r and s are all non-zero.
#include <authcrypto/p256_sign.h>
#include <authcrypto/sha256.h>

#include <cstdint>
#include <cstring>

#include "p256_curve.h"

using namespace authcrypto_detail;

namespace {

void ToBigEndian(const U256& value, unsigned char* out) {
  for (int limb = 0; limb < 4; ++limb)
    for (int i = 0; i < 8; ++i) out[(3 - limb) * 8 + i] = static_cast<unsigned char>(value.w[limb] >> (56 - 8 * i));
}

// The scalar when 1 <= d < n.
bool ReadScalar(const unsigned char* bytes, U256& d) {
  d = FromBigEndian(bytes);
  return !IsZero(d) && Less(d, P256().fn.Modulus());
}

// x and y of k*G in ordinary form; false at infinity.
bool MultiplyBase(const U256& k, U256& x, U256& y) {
  const Curve& curve = P256();
  const JacobianPoint point = LinearCombination(curve, k, kZero, curve.gTable[0]);
  if (IsZero(point.z)) return false;
  const AffinePoint affine = curve.ToAffine(point);
  x = curve.fp.FromMontgomery(affine.x);
  y = curve.fp.FromMontgomery(affine.y);
  return true;
}

}  // namespace

bool P256PublicKey(const unsigned char* privateKey, unsigned char* publicKey) {
  if (privateKey == nullptr || publicKey == nullptr) return false;
  U256 d, x, y;
  if (!ReadScalar(privateKey, d) || !MultiplyBase(d, x, y)) return false;
  ToBigEndian(x, publicKey);
  ToBigEndian(y, publicKey + 32);
  return true;
}

bool SignP256Digest(const unsigned char* privateKey, const unsigned char* digest, unsigned char* signature) {
  if (privateKey == nullptr || digest == nullptr || signature == nullptr) return false;
  const Curve& curve = P256();
  const U256& n = curve.fn.Modulus();
  U256 d;
  if (!ReadScalar(privateKey, d)) return false;
  U256 e = FromBigEndian(digest);
  if (!Less(e, n)) Subtract(e, e, n);

  unsigned char seed[68];
  std::memcpy(seed, privateKey, 32);
  std::memcpy(seed + 32, digest, 32);
  for (uint32_t counter = 0;; ++counter) {
    for (int i = 0; i < 4; ++i) seed[64 + i] = static_cast<unsigned char>(counter >> (24 - 8 * i));
    const auto hashed = ComputeSha256(sizeof seed, seed);
    U256 k = FromBigEndian(hashed.get());
    if (!Less(k, n)) Subtract(k, k, n);
    U256 x, y;
    if (IsZero(k) || !MultiplyBase(k, x, y)) continue;
    U256 r = x;
    if (!Less(r, n)) Subtract(r, r, n);
    if (IsZero(r)) continue;
    // s = k^-1 (e + r d) mod n. An ordinary number times one in Montgomery
    // form gives the product in ordinary form.
    const U256 kInverse = curve.fn.Invert(curve.fn.ToMontgomery(k));
    const U256 rd = curve.fn.Mul(r, curve.fn.ToMontgomery(d));
    const U256 sum = curve.fn.AddMod(e, rd);
    const U256 s = curve.fn.Mul(sum, kInverse);
    if (IsZero(s)) continue;
    ToBigEndian(r, signature);
    ToBigEndian(s, signature + 32);
    return true;
  }
}
