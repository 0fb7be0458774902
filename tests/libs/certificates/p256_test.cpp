// P-256 ECDSA verification against libcrypto: signatures made by libcrypto
// over random keys and messages verify, and stop verifying when one bit of
// the key, digest, r or s changes; the range rules for r, s, the digest and
// the key; and a signature of the test PKI read through the certificate model.
#include <authcrypto/p256.h>
#include <authcrypto/sha256.h>
#include <certificates/signed_certificate.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <random>

#include "der_test_util.h"

using dertest::Bytes;
using dertest::Hex;

namespace {

// 10,000 oracle cases in ten shards, which ctest runs in parallel. The
// sanitizer build runs each test program in one process and so runs a
// tenth of every shard.
constexpr int kOracleShards = 10;
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCasesPerShard = 100;
#else
constexpr int kCasesPerShard = 1000;
#endif

const Bytes kOrder = Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
const Bytes kPrime = Hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");

struct Case {
  Bytes key;        // X then Y
  Bytes digest;
  Bytes signature;  // r then s
};

// A fresh libcrypto key signs a digest; the low-level ECDSA call signs the
// given 32 bytes as they are, so digests at or above n can be made too.
class Signer {
 public:
  Signer() : group_(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)), bn_(BN_CTX_new()) {}
  ~Signer() {
    EC_GROUP_free(group_);
    BN_CTX_free(bn_);
  }

  Case Sign(const Bytes& digest) {
    EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    EC_KEY_generate_key(key);
    Case c;
    c.key.resize(65);
    EC_POINT_point2oct(group_, EC_KEY_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED, c.key.data(), 65, bn_);
    c.key.erase(c.key.begin());
    c.digest = digest;
    ECDSA_SIG* sig = ECDSA_do_sign(digest.data(), 32, key);
    c.signature.resize(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), c.signature.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), c.signature.data() + 32, 32);
    ECDSA_SIG_free(sig);
    EC_KEY_free(key);
    return c;
  }

 private:
  EC_GROUP* group_;
  BN_CTX* bn_;
};

int Verify(const Case& c) { return VerifyP256Signature(c.key.data(), c.digest.data(), c.signature.data()); }

Bytes RandomBytes(std::mt19937& random, size_t count) {
  Bytes out(count);
  for (auto& b : out) b = static_cast<unsigned char>(random());
  return out;
}

void FlipBit(Bytes& bytes, size_t bit) { bytes[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8)); }

class OracleShard : public testing::TestWithParam<int> {};

TEST_P(OracleShard, LibcryptoSignaturesVerifyAndOneFlippedBitFails) {
  Signer signer;
  std::mt19937 random(static_cast<uint32_t>(27 + GetParam()));
  for (int i = 0; i < kCasesPerShard; ++i) {
    const Bytes message = RandomBytes(random, random() % 200);
    const auto digest = ComputeSha256(message.size(), message.data());
    const Case good = signer.Sign(Bytes(digest.get(), digest.get() + 32));
    ASSERT_EQ(Verify(good), 1) << "case " << i;

    // One bit of one input, cycling through key, digest, r and s.
    Case bad = good;
    switch (i % 4) {
      case 0: FlipBit(bad.key, random() % 512); break;
      case 1: FlipBit(bad.digest, random() % 256); break;
      case 2: FlipBit(bad.signature, random() % 256); break;
      case 3: FlipBit(bad.signature, 256 + random() % 256); break;
    }
    ASSERT_EQ(Verify(bad), 0) << "case " << i << ", flipped input " << i % 4;
  }
}

INSTANTIATE_TEST_SUITE_P(TenThousandCases, OracleShard, testing::Range(0, kOracleShards));

TEST(P256, EveryBitOfOneSignatureMatters) {
  Signer signer;
  const Case good = signer.Sign(Hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));
  ASSERT_EQ(Verify(good), 1);
  for (size_t bit = 0; bit < 256; ++bit) {
    Case bad = good;
    FlipBit(bad.digest, bit);
    EXPECT_EQ(Verify(bad), 0) << "digest bit " << bit;
  }
  for (size_t bit = 0; bit < 512; ++bit) {
    Case bad = good;
    FlipBit(bad.signature, bit);
    EXPECT_EQ(Verify(bad), 0) << "signature bit " << bit;
  }
}

TEST(P256, ROrSOfZeroOrNFail) {
  Signer signer;
  const Case good = signer.Sign(Bytes(32, 0x42));
  ASSERT_EQ(Verify(good), 1);
  for (size_t half : {0, 32}) {
    for (const Bytes& value : {Bytes(32, 0x00), kOrder}) {
      Case bad = good;
      std::copy(value.begin(), value.end(), bad.signature.begin() + static_cast<long>(half));
      EXPECT_EQ(Verify(bad), 0);
    }
  }
  // s + n stays congruent to s yet is out of range.
  Case beyond = good;
  beyond.signature.assign(64, 0xFF);
  EXPECT_EQ(Verify(beyond), 0);
}

TEST(P256, DigestAtOrAboveTheOrderIsReducedOnce) {
  Signer signer;
  Bytes aboveOrder = kOrder;
  aboveOrder[31] += 5;
  for (const Bytes& digest : {kOrder, aboveOrder, Bytes(32, 0xFF)}) {
    const Case c = signer.Sign(digest);
    EXPECT_EQ(Verify(c), 1);
  }
}

TEST(P256, KeysOffTheCurveOrOutOfRangeGiveZero) {
  Signer signer;
  const Case good = signer.Sign(Bytes(32, 0x17));
  Case offCurve = good;
  offCurve.key[63] ^= 0x01;
  EXPECT_EQ(Verify(offCurve), 0);

  // x + p has the same value modulo p but is no coordinate.
  Case xAboveP = good;
  xAboveP.key.assign(64, 0xFF);
  EXPECT_EQ(Verify(xAboveP), 0);
  Case xIsP = good;
  std::copy(kPrime.begin(), kPrime.end(), xIsP.key.begin());
  EXPECT_EQ(Verify(xIsP), 0);
  Case zeroKey = good;
  zeroKey.key.assign(64, 0x00);
  EXPECT_EQ(Verify(zeroKey), 0);
}

TEST(P256, NullInputsGiveZero) {
  Signer signer;
  const Case good = signer.Sign(Bytes(32, 0x21));
  EXPECT_EQ(VerifyP256Signature(nullptr, good.digest.data(), good.signature.data()), 0);
  EXPECT_EQ(VerifyP256Signature(good.key.data(), nullptr, good.signature.data()), 0);
  EXPECT_EQ(VerifyP256Signature(good.key.data(), good.digest.data(), nullptr), 0);
}

// The intermediate's key checks the signature of a leaf whose r is 31 bytes
// long: r is read through the certificate model and padded to 32 bytes.
TEST(P256, TestPkiSignatureWithShortRVerifies) {
  for (const char* name : {"variant_r31", "variant_r33_s33", "leaf"}) {
    const Bytes issuerDer = dertest::ReadPkiFile("intermediate_ca.cer");
    const Bytes leafDer = dertest::ReadPkiFile(std::string(name) + ".cer");
    const CSignedCertificate issuer(issuerDer.data(), static_cast<uint32_t>(issuerDer.size()), false);
    const CSignedCertificate leaf(leafDer.data(), static_cast<uint32_t>(leafDer.size()), false);
    unsigned char key[64], point[64];
    ASSERT_TRUE(issuer.GetPublicKey(key));
    leaf.GetSignaturePoint(point);
    const auto digest = ComputeSha256(leaf.ToBeSigned()->RawDataLength(), leaf.ToBeSigned()->RawData());
    EXPECT_EQ(VerifyP256Signature(key, digest.get(), point), 1) << name;
    point[63] ^= 1;
    EXPECT_EQ(VerifyP256Signature(key, digest.get(), point), 0) << name;
  }
}

TEST(P256, TestPkiChainVerifiesLinkByLink) {
  const Bytes rootDer = dertest::ReadPkiFile("root_ca.cer");
  const Bytes intermediateDer = dertest::ReadPkiFile("intermediate_ca.cer");
  const CSignedCertificate root(rootDer.data(), static_cast<uint32_t>(rootDer.size()), false);
  const CSignedCertificate intermediate(intermediateDer.data(), static_cast<uint32_t>(intermediateDer.size()), false);
  unsigned char key[64], point[64];
  ASSERT_TRUE(root.GetPublicKey(key));
  for (const CSignedCertificate* cert : {&root, &intermediate}) {
    cert->GetSignaturePoint(point);
    const auto digest = ComputeSha256(cert->ToBeSigned()->RawDataLength(), cert->ToBeSigned()->RawData());
    EXPECT_EQ(VerifyP256Signature(key, digest.get(), point), 1);
  }
}

}  // namespace
