// The P-256 arithmetic shared by the verifier and the test signer:
// - numbers are four 64-bit limbs, least significant first;
// - arithmetic modulo p and modulo n is Montgomery multiplication;
// - points are Jacobian (X/Z^2, Y/Z^3), the point at infinity has Z = 0;
// - u1*G + u2*Q is one interleaved width-w NAF chain over shared doublings,
//   with odd multiples of G (affine, computed once) and of Q (per call).
// Private to the library's sources.
#pragma once

#include <cstdint>

namespace authcrypto_detail {

using u128 = unsigned __int128;

struct U256 {
  uint64_t w[4];
};

constexpr U256 kZero{{0, 0, 0, 0}};

inline U256 FromBigEndian(const unsigned char* bytes) {
  U256 value{};
#pragma GCC unroll 4
  for (int limb = 0; limb < 4; ++limb) {
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = (word << 8) | bytes[(3 - limb) * 8 + i];
    value.w[limb] = word;
  }
  return value;
}

inline U256 FromHex(const char* hex) {
  unsigned char bytes[32];
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return FromBigEndian(bytes);
}

inline bool IsZero(const U256& a) { return (a.w[0] | a.w[1] | a.w[2] | a.w[3]) == 0; }

inline bool Equal(const U256& a, const U256& b) {
  return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
}

// True when a < b.
inline bool Less(const U256& a, const U256& b) {
  for (int i = 3; i >= 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
  }
  return false;
}

// a - b, returning the borrow out.
inline uint64_t Subtract(U256& out, const U256& a, const U256& b) {
  uint64_t borrow = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const u128 diff = static_cast<u128>(a.w[i]) - b.w[i] - borrow;
    out.w[i] = static_cast<uint64_t>(diff);
    borrow = static_cast<uint64_t>(diff >> 64) & 1;
  }
  return borrow;
}

// a + b, returning the carry out.
inline uint64_t Add(U256& out, const U256& a, const U256& b) {
  u128 carry = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<u128>(a.w[i]) + b.w[i];
    out.w[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  return static_cast<uint64_t>(carry);
}

// Arithmetic modulo an odd 256-bit modulus above 2^255, in Montgomery form
// (a value a is held as a * 2^256 mod m). The modulus is a compile-time
// constant (limbs least significant first, and -m^-1 mod 2^64), so the
// multiplication folds its zero and all-ones limbs.
template <uint64_t M0, uint64_t M1, uint64_t M2, uint64_t M3, uint64_t M0INV>
class MontgomeryField {
 public:
  MontgomeryField() {
    // 2^256 mod m is -m in 256 bits; doubling it 256 times gives 2^512 mod m.
    Subtract(one_, kZero, m_);
    rr_ = one_;
    for (int i = 0; i < 256; ++i) rr_ = AddMod(rr_, rr_);
  }

  const U256& Modulus() const { return m_; }
  const U256& One() const { return one_; }

  U256 AddMod(const U256& a, const U256& b) const {
    U256 sum, reduced;
    const uint64_t carry = Add(sum, a, b);
    const uint64_t borrow = Subtract(reduced, sum, m_);
    return (carry || !borrow) ? reduced : sum;
  }

  U256 SubMod(const U256& a, const U256& b) const {
    U256 diff, corrected;
    if (Subtract(diff, a, b)) {
      Add(corrected, diff, m_);
      return corrected;
    }
    return diff;
  }

  // a * b / 2^256 mod m: the full product, then four reduction steps.
  U256 Mul(const U256& a, const U256& b) const {
    static constexpr uint64_t m[4] = {M0, M1, M2, M3};
    uint64_t t[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      uint64_t carry = 0;
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        const u128 x = static_cast<u128>(a.w[j]) * b.w[i] + t[i + j] + carry;
        t[i + j] = static_cast<uint64_t>(x);
        carry = static_cast<uint64_t>(x >> 64);
      }
      t[i + 4] = carry;
    }
    // Each step clears one low limb; its carry out of limb i + 4 is held in
    // `overflow` and added one limb higher by the next step.
    uint64_t overflow = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const uint64_t factor = t[i] * M0INV;
      uint64_t carry = 0;
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        const u128 x = static_cast<u128>(factor) * m[j] + t[i + j] + carry;
        t[i + j] = static_cast<uint64_t>(x);
        carry = static_cast<uint64_t>(x >> 64);
      }
      const u128 x = static_cast<u128>(t[i + 4]) + carry + overflow;
      t[i + 4] = static_cast<uint64_t>(x);
      overflow = static_cast<uint64_t>(x >> 64);
    }
    t[8] = overflow;
    U256 result{{t[4], t[5], t[6], t[7]}}, reduced;
    const uint64_t borrow = Subtract(reduced, result, m_);
    return (t[8] || !borrow) ? reduced : result;
  }

  U256 Sqr(const U256& a) const { return Mul(a, a); }
  U256 ToMontgomery(const U256& a) const { return Mul(a, rr_); }
  U256 FromMontgomery(const U256& a) const { return Mul(a, U256{{1, 0, 0, 0}}); }

  // a^(m-2), the inverse of a non-zero a for a prime m (Fermat).
  U256 Invert(const U256& a) const {
    U256 exponent;
    Subtract(exponent, m_, U256{{2, 0, 0, 0}});
    U256 result = one_;
    for (int bit = 255; bit >= 0; --bit) {
      result = Sqr(result);
      if ((exponent.w[bit / 64] >> (bit % 64)) & 1) result = Mul(result, a);
    }
    return result;
  }

 private:
  U256 m_{{M0, M1, M2, M3}};
  U256 one_;
  U256 rr_;
};

// The field prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1 and the group order n.
using FieldP = MontgomeryField<0xffffffffffffffffull, 0x00000000ffffffffull, 0x0000000000000000ull,
                               0xffffffff00000001ull, 0x0000000000000001ull>;
using FieldN = MontgomeryField<0xf3b9cac2fc632551ull, 0xbce6faada7179e84ull, 0xffffffffffffffffull,
                               0xffffffff00000000ull, 0xccd1c8aaee00bc4full>;

struct AffinePoint {
  U256 x, y;  // Montgomery form
};

struct JacobianPoint {
  U256 x, y, z;  // Montgomery form; z = 0 is the point at infinity
};

constexpr int kWindowG = 7;  // odd multiples 1G..63G, built once
constexpr int kWindowQ = 5;  // odd multiples 1Q..15Q, built per call

class Curve {
 public:
  Curve()
      : b(fp.ToMontgomery(FromHex("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b"))) {
    const AffinePoint g{fp.ToMontgomery(FromHex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296")),
                        fp.ToMontgomery(FromHex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"))};
    JacobianPoint multiples[1 << (kWindowG - 2)];
    OddMultiples(g, multiples, 1 << (kWindowG - 2));
    for (int i = 0; i < (1 << (kWindowG - 2)); ++i) gTable[i] = ToAffine(multiples[i]);
  }

  FieldP fp;
  FieldN fn;
  U256 b;
  AffinePoint gTable[1 << (kWindowG - 2)];

  bool IsOnCurve(const AffinePoint& p) const {
    // y^2 = x^3 - 3x + b
    const U256 x3 = fp.Mul(fp.Sqr(p.x), p.x);
    const U256 threeX = fp.AddMod(fp.AddMod(p.x, p.x), p.x);
    const U256 right = fp.AddMod(fp.SubMod(x3, threeX), b);
    return Equal(fp.Sqr(p.y), right);
  }

  JacobianPoint Double(const JacobianPoint& p) const {
    if (IsZero(p.z)) return p;
    // dbl-2001-b for a = -3
    const U256 delta = fp.Sqr(p.z);
    const U256 gamma = fp.Sqr(p.y);
    const U256 beta = fp.Mul(p.x, gamma);
    U256 alpha = fp.Mul(fp.SubMod(p.x, delta), fp.AddMod(p.x, delta));
    alpha = fp.AddMod(fp.AddMod(alpha, alpha), alpha);
    const U256 beta2 = fp.AddMod(beta, beta);
    const U256 beta4 = fp.AddMod(beta2, beta2);
    const U256 beta8 = fp.AddMod(beta4, beta4);
    JacobianPoint r;
    r.x = fp.SubMod(fp.Sqr(alpha), beta8);
    r.z = fp.SubMod(fp.SubMod(fp.Sqr(fp.AddMod(p.y, p.z)), gamma), delta);
    U256 gamma2 = fp.Sqr(gamma);
    gamma2 = fp.AddMod(gamma2, gamma2);
    gamma2 = fp.AddMod(gamma2, gamma2);
    gamma2 = fp.AddMod(gamma2, gamma2);
    r.y = fp.SubMod(fp.Mul(alpha, fp.SubMod(beta4, r.x)), gamma2);
    return r;
  }

  JacobianPoint Add(const JacobianPoint& p, const JacobianPoint& q) const {
    if (IsZero(p.z)) return q;
    if (IsZero(q.z)) return p;
    // add-2007-bl
    const U256 z1z1 = fp.Sqr(p.z);
    const U256 z2z2 = fp.Sqr(q.z);
    const U256 u1 = fp.Mul(p.x, z2z2);
    const U256 u2 = fp.Mul(q.x, z1z1);
    const U256 s1 = fp.Mul(fp.Mul(p.y, q.z), z2z2);
    const U256 s2 = fp.Mul(fp.Mul(q.y, p.z), z1z1);
    const U256 h = fp.SubMod(u2, u1);
    U256 r = fp.SubMod(s2, s1);
    if (IsZero(h)) return IsZero(r) ? Double(p) : Infinity();
    r = fp.AddMod(r, r);
    const U256 h2 = fp.AddMod(h, h);
    const U256 i = fp.Sqr(h2);
    const U256 j = fp.Mul(h, i);
    const U256 v = fp.Mul(u1, i);
    JacobianPoint out;
    out.x = fp.SubMod(fp.SubMod(fp.SubMod(fp.Sqr(r), j), v), v);
    const U256 s1j = fp.Mul(s1, j);
    out.y = fp.SubMod(fp.Mul(r, fp.SubMod(v, out.x)), fp.AddMod(s1j, s1j));
    out.z = fp.Mul(fp.SubMod(fp.SubMod(fp.Sqr(fp.AddMod(p.z, q.z)), z1z1), z2z2), h);
    return out;
  }

  JacobianPoint AddAffine(const JacobianPoint& p, const AffinePoint& q) const {
    if (IsZero(p.z)) return JacobianPoint{q.x, q.y, fp.One()};
    // madd-2007-bl
    const U256 z1z1 = fp.Sqr(p.z);
    const U256 u2 = fp.Mul(q.x, z1z1);
    const U256 s2 = fp.Mul(fp.Mul(q.y, p.z), z1z1);
    const U256 h = fp.SubMod(u2, p.x);
    U256 r = fp.SubMod(s2, p.y);
    if (IsZero(h)) return IsZero(r) ? Double(p) : Infinity();
    const U256 hh = fp.Sqr(h);
    const U256 hh2 = fp.AddMod(hh, hh);
    const U256 i = fp.AddMod(hh2, hh2);
    const U256 j = fp.Mul(h, i);
    r = fp.AddMod(r, r);
    const U256 v = fp.Mul(p.x, i);
    JacobianPoint out;
    out.x = fp.SubMod(fp.SubMod(fp.SubMod(fp.Sqr(r), j), v), v);
    const U256 yj = fp.Mul(p.y, j);
    out.y = fp.SubMod(fp.Mul(r, fp.SubMod(v, out.x)), fp.AddMod(yj, yj));
    out.z = fp.SubMod(fp.SubMod(fp.Sqr(fp.AddMod(p.z, h)), z1z1), hh);
    return out;
  }

  JacobianPoint Negate(const JacobianPoint& p) const { return JacobianPoint{p.x, fp.SubMod(kZero, p.y), p.z}; }
  AffinePoint Negate(const AffinePoint& p) const { return AffinePoint{p.x, fp.SubMod(kZero, p.y)}; }

  // 1P, 3P, 5P, ... (count points).
  void OddMultiples(const AffinePoint& p, JacobianPoint* out, int count) const {
    out[0] = JacobianPoint{p.x, p.y, fp.One()};
    const JacobianPoint twice = Double(out[0]);
    for (int i = 1; i < count; ++i) out[i] = Add(out[i - 1], twice);
  }

  AffinePoint ToAffine(const JacobianPoint& p) const {
    const U256 zInverse = fp.Invert(p.z);
    const U256 zInverse2 = fp.Sqr(zInverse);
    return AffinePoint{fp.Mul(p.x, zInverse2), fp.Mul(p.y, fp.Mul(zInverse2, zInverse))};
  }

  JacobianPoint Infinity() const { return JacobianPoint{fp.One(), fp.One(), kZero}; }
};

inline const Curve& P256() {
  static const Curve curve;
  return curve;
}

// Width-w non-adjacent form of k: odd digits in (-2^(w-1), 2^(w-1)), at most
// one non-zero digit in any w consecutive positions. Returns the digit count.
inline int ToWnaf(U256 k, int window, int8_t (&digits)[258]) {
  const int64_t full = int64_t{1} << window;
  const int64_t half = full / 2;
  int count = 0;
  while (!IsZero(k)) {
    int64_t digit = 0;
    if (k.w[0] & 1) {
      digit = static_cast<int64_t>(k.w[0] & static_cast<uint64_t>(full - 1));
      if (digit >= half) digit -= full;
      if (digit > 0) {
        Subtract(k, k, U256{{static_cast<uint64_t>(digit), 0, 0, 0}});
      } else {
        Add(k, k, U256{{static_cast<uint64_t>(-digit), 0, 0, 0}});
      }
    }
    digits[count++] = static_cast<int8_t>(digit);
    for (int i = 0; i < 3; ++i) k.w[i] = (k.w[i] >> 1) | (k.w[i + 1] << 63);
    k.w[3] >>= 1;
  }
  return count;
}

// u1*G + u2*Q over one chain of doublings.
inline JacobianPoint LinearCombination(const Curve& curve, const U256& u1, const U256& u2, const AffinePoint& q) {
  int8_t nafG[258] = {}, nafQ[258] = {};
  const int lengthG = ToWnaf(u1, kWindowG, nafG);
  const int lengthQ = ToWnaf(u2, kWindowQ, nafQ);
  JacobianPoint qTable[1 << (kWindowQ - 2)];
  curve.OddMultiples(q, qTable, 1 << (kWindowQ - 2));

  JacobianPoint r = curve.Infinity();
  for (int i = (lengthG > lengthQ ? lengthG : lengthQ) - 1; i >= 0; --i) {
    r = curve.Double(r);
    if (const int digit = nafG[i]; digit > 0) {
      r = curve.AddAffine(r, curve.gTable[digit / 2]);
    } else if (digit < 0) {
      r = curve.AddAffine(r, curve.Negate(curve.gTable[-digit / 2]));
    }
    if (const int digit = nafQ[i]; digit > 0) {
      r = curve.Add(r, qTable[digit / 2]);
    } else if (digit < 0) {
      r = curve.Add(r, curve.Negate(qTable[-digit / 2]));
    }
  }
  return r;
}

}  // namespace authcrypto_detail
