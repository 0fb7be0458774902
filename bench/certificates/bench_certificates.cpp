// The certificate library and the digest and signature code beside libcrypto
// on the same machine and inputs: parse plus validation of the 640-byte
// test-PKI leaf, SHA-256 throughput, and P-256 verifications per second.
#include <authcrypto/p256.h>
#include <authcrypto/sha256.h>
#include <benchmark/benchmark.h>
#include <certificates/signed_certificate.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reads a whole file of the test PKI; "leaf.cer" becomes testonly_leaf.cer under KX_SOURCE_DIR. A
// file that cannot be opened throws, and nothing here catches it, so the program ends.
Bytes ReadPki(const std::string& name) {
  const std::string path = std::string(KX_SOURCE_DIR) + "/tests/tools/testpki/pki/testonly_" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file is read on the first call only. Callers take the reference before their timed loop,
// which keeps disk access out of the figures.
const Bytes& Leaf() {
  static const Bytes leaf = ReadPki("leaf.cer");
  return leaf;
}

// ---- parse and validate the leaf -------------------------------------------------

void BM_Certificates_ParseAndValidateLeaf(benchmark::State& state) {
  const Bytes& der = Leaf();
  for (auto _ : state) {
    // Constructed anew on each pass, so parsing and destruction are timed together with Validate.
    CSignedCertificate cert(der.data(), static_cast<uint32_t>(der.size()), false);
    benchmark::DoNotOptimize(cert.Validate());
  }
  state.SetLabel(std::to_string(der.size()) + "-byte leaf");
}
BENCHMARK(BM_Certificates_ParseAndValidateLeaf);

void BM_Libcrypto_ParseLeaf(benchmark::State& state) {
  const Bytes& der = Leaf();
  for (auto _ : state) {
    // d2i_X509 moves the pointer past what it parsed, so each pass needs a fresh copy; a reused
    // one would start at the end of the data.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Only parsing and freeing are timed here, with no validation, so this is not a like-for-like
    // counterpart of the benchmark above.
    benchmark::DoNotOptimize(cert);
    X509_free(cert);
  }
  state.SetLabel(std::to_string(der.size()) + "-byte leaf");
}
BENCHMARK(BM_Libcrypto_ParseLeaf);

// ---- SHA-256 ----------------------------------------------------------------------

void BM_AuthCrypto_Sha256(benchmark::State& state) {
  const Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(ComputeSha256(data.size(), data.data()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Padding adds at least 9 bytes and rounds up to 64-byte blocks: 140 bytes take 3 blocks, 1024
// take 17 and 65536 take 1025. Fixed costs therefore weigh most on the smallest size.
BENCHMARK(BM_AuthCrypto_Sha256)->Arg(140)->Arg(1024)->Arg(65536);

void BM_Libcrypto_Sha256(benchmark::State& state) {
  const Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  unsigned char digest[32];
  for (auto _ : state) {
    // The one-shot call sets up and releases a digest context each time, and that is part of the
    // figure.
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Libcrypto_Sha256)->Arg(140)->Arg(1024)->Arg(65536);

// ---- P-256 verification --------------------------------------------------------------

// The leaf's signature under the intermediate's key, as both verifiers take it.
struct LeafSignature {
  // Prepares everything before timing starts. key holds X then Y without a format prefix, and
  // signature holds r then s, 32 bytes each.
  LeafSignature() {
    const Bytes issuerDer = ReadPki("intermediate_ca.cer");
    const CSignedCertificate issuer(issuerDer.data(), static_cast<uint32_t>(issuerDer.size()), false);
    const CSignedCertificate leaf(Leaf().data(), static_cast<uint32_t>(Leaf().size()), false);
    issuer.GetPublicKey(key);
    leaf.GetSignaturePoint(signature);
    // The digest covers only the to-be-signed part, since a certificate's signature cannot cover
    // itself.
    const auto hash = ComputeSha256(leaf.ToBeSigned()->RawDataLength(), leaf.ToBeSigned()->RawData());
    std::copy(hash.get(), hash.get() + 32, digest);
  }
  unsigned char key[64];
  unsigned char digest[32];
  unsigned char signature[64];
};

void BM_AuthCrypto_VerifyP256(benchmark::State& state) {
  const LeafSignature s;
  for (auto _ : state) {
    if (VerifyP256Signature(s.key, s.digest, s.signature) != 1) state.SkipWithError("does not verify");
  }
  // kIsRate divides by the elapsed time: 5000 iterations in 2 seconds show as 2500.
  state.counters["verifications/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AuthCrypto_VerifyP256);

void BM_Libcrypto_VerifyP256(benchmark::State& state) {
  const LeafSignature s;
  // The key and signature objects are built once outside the loop, so libcrypto's conversion cost
  // is not timed, whereas VerifyP256Signature receives the raw bytes on every call.
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  // 0x04 marks an uncompressed point, so the 64 key bytes follow it to make the 65 that
  // EC_KEY_oct2key expects.
  unsigned char point[65] = {0x04};
  std::copy(s.key, s.key + 64, point + 1);
  EC_KEY_oct2key(key, point, sizeof point, nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers over to sig, so ECDSA_SIG_free releases them and they must not be
  // freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(s.signature, 32, nullptr), BN_bin2bn(s.signature + 32, 32, nullptr));
  for (auto _ : state) {
    // The call returns 1 for a valid signature, 0 for an invalid one and -1 on error, so testing
    // for non-zero would accept errors.
    if (ECDSA_do_verify(s.digest, 32, sig, key) != 1) state.SkipWithError("does not verify");
  }
  state.counters["verifications/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
  ECDSA_SIG_free(sig);
  EC_KEY_free(key);
}
BENCHMARK(BM_Libcrypto_VerifyP256);

}  // namespace

BENCHMARK_MAIN();
