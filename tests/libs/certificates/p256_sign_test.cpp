// The test signer of the simulated responders against libcrypto: over random
// keys and messages its signatures verify with libcrypto and with
// VerifyP256Signature, its public keys are libcrypto's, the same inputs give
// the same signature, and a scalar out of range or a null pointer is refused.
#include <authcrypto/p256.h>
#include <authcrypto/p256_sign.h>
#include <authcrypto/sha256.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <random>

#include "der_test_util.h"

using dertest::Bytes;
using dertest::Hex;

namespace {

const Bytes kOrder = Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

// libcrypto's view of a scalar: its public key, and whether it accepts a
// signature of a digest.
class Oracle {
 public:
  explicit Oracle(const Bytes& scalar) : key_(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1)) {
    BIGNUM* d = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
    EC_KEY_set_private_key(key_, d);
    const EC_GROUP* group = EC_KEY_get0_group(key_);
    EC_POINT* q = EC_POINT_new(group);
    EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr);
    EC_KEY_set_public_key(key_, q);
    publicKey_.resize(65);
    EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, publicKey_.data(), 65, nullptr);
    publicKey_.erase(publicKey_.begin());
    EC_POINT_free(q);
    BN_free(d);
  }
  ~Oracle() { EC_KEY_free(key_); }
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  const Bytes& PublicKey() const { return publicKey_; }
  bool Accepts(const Bytes& digest, const Bytes& signature) const {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
    const int ok = ECDSA_do_verify(digest.data(), 32, sig, key_);
    ECDSA_SIG_free(sig);
    return ok == 1;
  }

 private:
  EC_KEY* key_;
  Bytes publicKey_;
};

Bytes RandomBytes(std::mt19937& random, size_t count) {
  Bytes out(count);
  for (auto& b : out) b = static_cast<unsigned char>(random());
  return out;
}

// A random scalar in [1, n - 1].
Bytes RandomScalar(std::mt19937& random) {
  for (;;) {
    Bytes d = RandomBytes(random, 32);
    if (d < kOrder && d != Bytes(32, 0)) return d;
  }
}

TEST(P256SignerTest, SignaturesOfRandomMessagesVerifyWithLibcryptoAndOurVerifier) {
  std::mt19937 random(20261214);
  for (int i = 0; i < 200; ++i) {
    const Bytes d = RandomScalar(random);
    const Bytes message = RandomBytes(random, random() % 300);
    const auto hashed = ComputeSha256(message.size(), message.data());
    const Bytes digest(hashed.get(), hashed.get() + 32);
    Bytes signature(64);
    ASSERT_TRUE(SignP256Digest(d.data(), digest.data(), signature.data()));
    const Oracle oracle(d);
    Bytes publicKey(64);
    ASSERT_TRUE(P256PublicKey(d.data(), publicKey.data()));
    EXPECT_EQ(publicKey, oracle.PublicKey()) << i;
    EXPECT_TRUE(oracle.Accepts(digest, signature)) << i;
    EXPECT_EQ(VerifyP256Signature(publicKey.data(), digest.data(), signature.data()), 1) << i;
    // Another digest is not what was signed.
    Bytes other = digest;
    other[random() % 32] ^= static_cast<unsigned char>(1u << (random() % 8));
    EXPECT_FALSE(oracle.Accepts(other, signature)) << i;
  }
}

TEST(P256SignerTest, TheSameInputsGiveTheSameSignature) {
  const Bytes d = Hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  const Bytes digest(32, 0xAB);
  Bytes first(64), second(64);
  ASSERT_TRUE(SignP256Digest(d.data(), digest.data(), first.data()));
  ASSERT_TRUE(SignP256Digest(d.data(), digest.data(), second.data()));
  EXPECT_EQ(first, second);
  // A digest not below n is reduced, as the verifier reduces it.
  const Bytes large(32, 0xFF);
  ASSERT_TRUE(SignP256Digest(d.data(), large.data(), first.data()));
  EXPECT_TRUE(Oracle(d).Accepts(large, first));
}

TEST(P256SignerTest, RefusesAScalarOutOfRangeAndNullPointers) {
  const Bytes digest(32, 1);
  Bytes signature(64, 0x5A);
  const Bytes zero(32, 0);
  EXPECT_FALSE(SignP256Digest(zero.data(), digest.data(), signature.data()));
  EXPECT_FALSE(SignP256Digest(kOrder.data(), digest.data(), signature.data()));
  EXPECT_FALSE(SignP256Digest(nullptr, digest.data(), signature.data()));
  EXPECT_FALSE(SignP256Digest(digest.data(), nullptr, signature.data()));
  EXPECT_FALSE(SignP256Digest(digest.data(), digest.data(), nullptr));
  EXPECT_EQ(signature, Bytes(64, 0x5A));
  Bytes key(64);
  EXPECT_FALSE(P256PublicKey(kOrder.data(), key.data()));
}

}  // namespace
