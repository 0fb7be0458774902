// ECDSA verification over NIST P-256 (FIPS 186-4 section 6.4.2, domain
// parameters of appendix D.1.2.3). Verification handles public data only, so
// the arithmetic (p256_curve.h) is plain rather than constant time.
#include <authcrypto/p256.h>

#include <cstdint>

#include "p256_curve.h"

using namespace authcrypto_detail;

int VerifyP256Signature(const unsigned char* publicKey, const unsigned char* digest, const unsigned char* signature) {
  if (publicKey == nullptr || digest == nullptr || signature == nullptr) return 0;
  const Curve& curve = P256();
  const U256& p = curve.fp.Modulus();
  const U256& n = curve.fn.Modulus();

  // The key: both coordinates below p and the point on the curve.
  const U256 qx = FromBigEndian(publicKey);
  const U256 qy = FromBigEndian(publicKey + 32);
  if (!Less(qx, p) || !Less(qy, p)) return 0;
  const AffinePoint q{curve.fp.ToMontgomery(qx), curve.fp.ToMontgomery(qy)};
  if (!curve.IsOnCurve(q)) return 0;

  // 1 <= r, s <= n - 1.
  const U256 r = FromBigEndian(signature);
  const U256 s = FromBigEndian(signature + 32);
  if (IsZero(r) || IsZero(s) || !Less(r, n) || !Less(s, n)) return 0;

  // e: the whole digest, reduced once when it is not below n.
  U256 e = FromBigEndian(digest);
  if (!Less(e, n)) Subtract(e, e, n);

  // w = s^-1, u1 = e*w, u2 = r*w (mod n). A number in ordinary form times one
  // in Montgomery form gives the product in ordinary form.
  const U256 w = curve.fn.Invert(curve.fn.ToMontgomery(s));
  const U256 u1 = curve.fn.Mul(e, w);
  const U256 u2 = curve.fn.Mul(r, w);

  const JacobianPoint point = LinearCombination(curve, u1, u2, q);
  if (IsZero(point.z)) return 0;
  const U256 zInverse = curve.fp.Invert(point.z);
  U256 x = curve.fp.FromMontgomery(curve.fp.Mul(point.x, curve.fp.Sqr(zInverse)));
  if (!Less(x, n)) Subtract(x, x, n);
  return Equal(x, r) ? 1 : 0;
}
