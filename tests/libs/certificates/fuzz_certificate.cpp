// Fuzz target: any bytes into CSignedCertificate and everything a caller
// does with a certificate that parsed. The entry point has the libFuzzer
// shape; the built-in driver below mutates the test PKI deterministically
// for a bounded number of inputs, so that ctest (and the sanitizer build)
// runs it in seconds.
//
// Usage: fuzz_certificate <seed folder> <inputs> <seconds>
#include <certificates/signed_certificate.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

// Feeds one input first to the plain ASN.1 parser and then to the certificate class, its accessors
// and its copy operations. A std::exception counts as a normal refusal of bad input, so only a
// crash, a sanitizer report or a foreign exception stops the run. The driver below, built unless
// KX_LIBFUZZER is defined, loads the seeds, runs each one unchanged, then runs mutated copies
// until the input count or the time budget is reached.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  const auto length = static_cast<uint32_t>(size);
  try {
    const CASN1Object object(data, length);
    (void)object.Validate();
  } catch (const std::exception&) {
  }
  // A separate try block, so input refused by the parser above still reaches the certificate
  // class. Within the block the first throw skips the remaining calls.
  try {
    CSignedCertificate cert(data, length, true);
    (void)cert.Validate();
    (void)CSignedCertificate::ValidateTBSCertificate(cert.ToBeSigned());
    (void)CSignedCertificate::ValidateTBSValidity(cert.TBSValidity());
    // Room for two 32-byte numbers; the signature point and the public key both use it in turn.
    unsigned char out[64];
    cert.GetSignaturePoint(out);
    (void)cert.GetPublicKey(out);
    (void)cert.GetExtensionValueFromOID(CSignedCertificate::OIDOrvaneACD());
    (void)cert.GetExtensionCriticalFromOID(CSignedCertificate::OIDBasicConstraints());
    (void)cert.GetRDNAttribValueFromOID(cert.TBSSubject(), CSignedCertificate::OIDCommonName());
    // Copying and then assigning back runs the copy constructor, the assignment and two
    // destructors, where an ownership mistake would show.
    const CSignedCertificate copy(cert);
    cert = copy;
  } catch (const std::exception&) {
  }
  return 0;
}

#ifndef KX_LIBFUZZER

namespace {

using Bytes = std::vector<uint8_t>;

// The directory order is unspecified and the driver picks seeds by index, so a different listing
// order gives different inputs.
std::vector<Bytes> LoadSeeds(const char* folder) {
  std::vector<Bytes> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".cer") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The driver takes random() modulo the seed count, which must not be zero.
  if (seeds.empty()) throw std::runtime_error("no .cer seeds in the seed folder");
  return seeds;
}

// Values that sit on the edges of the DER header rules.
constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x1F, 0x20, 0x30, 0x31,
                                    0x7F, 0x80, 0x81, 0x82, 0x84, 0x85, 0xA0, 0xA3, 0xFE, 0xFF};

// Applies one to four changes on top of each other, in place.
void Mutate(Bytes& input, const std::vector<Bytes>& seeds, std::mt19937& random) {
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int step = 0; step < steps; ++step) {
    // Position 0 stands in for an empty input, which avoids a modulo by zero and is still valid
    // for insert and resize.
    const size_t at = input.empty() ? 0 : random() % input.size();
    switch (random() % 8) {
      case 0:
        if (!input.empty()) input[at] ^= static_cast<uint8_t>(1u << (random() % 8));
        break;
      case 1:
        if (!input.empty()) input[at] = kInteresting[random() % sizeof kInteresting];
        break;
      case 2:
        input.insert(input.begin() + static_cast<long>(at), static_cast<uint8_t>(random()));
        break;
      case 3:
        if (!input.empty()) input.erase(input.begin() + static_cast<long>(at));
        break;
      case 4:
        // Cuts the input before this position, so a non-empty input loses at least one byte.
        input.resize(at);
        break;
      case 5: {  // a slice of another seed over the rest
        const Bytes& other = seeds[random() % seeds.size()];
        const size_t from = random() % other.size();
        input.resize(at);
        input.insert(input.end(), other.begin() + static_cast<long>(from), other.end());
        break;
      }
      case 6: {  // wrap in more SEQUENCE headers
        const size_t levels = 1 + random() % 70;
        for (size_t i = 0; i < levels; ++i) {
          // Taken anew at each level, because it must include the six-byte headers already added.
          const size_t n = input.size();
          // Uses four length bytes even where fewer would do: 300 bytes give 30 84 00 00 01 2C.
          Bytes header{0x30, 0x84, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
          input.insert(input.begin(), header.begin(), header.end());
        }
        break;
      }
      default:
        if (!input.empty()) input[at] = static_cast<uint8_t>(random());
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fuzz_certificate <seed folder> <inputs> <seconds>\n");
    return 2;
  }
  const std::vector<Bytes> seeds = LoadSeeds(argv[1]);
  const long inputs = std::atol(argv[2]);
  const auto budget = std::chrono::seconds(std::atol(argv[3]));
  const auto start = std::chrono::steady_clock::now();
  // The fixed seed and the direct use of engine output, without library distributions, make runs
  // repeatable.
  std::mt19937 random(20261213);
  for (const Bytes& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
  long done = 0;
  for (; done < inputs; ++done) {
    // Reads the clock once per 256 inputs, so a run may pass its budget by up to that many.
    if ((done & 255) == 0 && std::chrono::steady_clock::now() - start > budget) break;
    Bytes input = seeds[random() % seeds.size()];
    Mutate(input, seeds, random);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  // The count covers mutated inputs only and falls short of the request when time ran out.
  std::printf("fuzz_certificate: %ld inputs from %zu seeds, no fault\n", done, seeds.size());
  return 0;
}

#endif
