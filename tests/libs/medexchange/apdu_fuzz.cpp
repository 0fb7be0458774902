// A bounded fuzz run over MDER decoding of APDUs: mutations of well-formed APDUs (and random
// bytes) go through the decoder and the classifying export; none may crash, hang or read
// outside its input (the sanitizer build checks the last). Every eighth input is instead a
// mutated document archive, whose attribute texts go through the XER decoder. Deterministic
// for a given seed.
#include <medexchange/Archive.h>
#include <medexchange/Document.h>
#include <medexchange/MedExchange.h>
#include <medexchange/Mder.h>

#include <platform/clock.h>

#include "ApduType.h"
#include "DataApdu.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// The sanitizers' report channel, when the program is built with them.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;

const std::vector<Bytes> kSeeds = {
    {0xE6, 0x00, 0x00, 0x02, 0x00, 0x00},
    {0xE2, 0x00, 0x00, 0x32, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x2A, 0x50, 0x79, 0x00, 0x26, 0x80, 0x00,
     0x00, 0x00, 0xA0, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x08,
     0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x40, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xE7, 0x00, 0x00, 0x28, 0x00, 0x26, 0x12, 0x34, 0x01, 0x01, 0x00, 0x20, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
     0x0D, 0x1C, 0x00, 0x16, 0x40, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x06, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08,
     0x09, 0x2F, 0x00, 0x04, 0x00, 0x02, 0xE1, 0x40},
    {0xE7, 0x00, 0x00, 0x0E, 0x00, 0x0C, 0x00, 0x01, 0x02, 0x03, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
};

Bytes Mutate(std::mt19937& random, Bytes input) {
  int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (random() % 5) {
      case 0:  // flip a byte
        if (!input.empty()) input[random() % input.size()] ^= static_cast<uint8_t>(1 + random() % 255);
        break;
      case 1:  // a length field set to something big or small
        if (input.size() >= 2) {
          size_t at = random() % (input.size() - 1);
          uint16_t value = (random() % 2) ? 0xFFFF : static_cast<uint16_t>(random() % 64);
          input[at] = static_cast<uint8_t>(value >> 8);
          input[at + 1] = static_cast<uint8_t>(value);
        }
        break;
      case 2:  // cut
        if (!input.empty()) input.resize(random() % input.size());
        break;
      case 3:  // insert
        input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : random() % input.size()),
                     static_cast<uint8_t>(random()));
        break;
      default:  // random tail
        for (int n = static_cast<int>(random() % 16); n > 0; --n) input.push_back(static_cast<uint8_t>(random()));
        break;
    }
  }
  return input;
}

void DecodeOnce(const Bytes& input) {
  // A copy of exactly the input's size, so a read past its end is caught.
  auto* copy = static_cast<uint8_t*>(std::malloc(input.empty() ? 1 : input.size()));
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  void* apdu = nullptr;
  kx::medex::MderDecodeBuffer(&asn_DEF_ApduType, &apdu, copy, input.size());
  if (apdu) ASN_STRUCT_FREE(asn_DEF_ApduType, apdu);
  void* data = nullptr;
  kx::medex::MderDecodeBuffer(&asn_DEF_DataApdu, &data, copy, input.size());
  if (data) ASN_STRUCT_FREE(asn_DEF_DataApdu, data);
  uint32_t kind = 0;
  IEEE20601_GetMessageType(copy, static_cast<uint32_t>(input.size()), &kind);
  uint8_t response[512];
  uint32_t length = sizeof response;
  IEEE20601_CreateResponseForDataMessage(copy, static_cast<uint32_t>(input.size()), response, &length);
  if (length > sizeof response) {
    std::fprintf(stderr, "response length %u beyond the buffer\n", length);
    std::abort();
  }
  std::free(copy);
}

void OpenDocumentOnce(const Bytes& input) {
  kx::medex::CIEEE20601Doc document;
  document.OnOpenDocument(input);
}

Bytes StoredDocument() {
  kx::medex::CArchive out;
  kx::medex::TheApp().m_pDocument->Serialize(out);
  return out.Bytes();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  long maxRuns = 200000;
  unsigned seed = 20601;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    if (option == "--max-runs") maxRuns = std::atol(argv[i + 1]);
    if (option == "--seed") seed = static_cast<unsigned>(std::atol(argv[i + 1]));
  }
  // The library's diagnostics for every refused input would flood the log: they go to
  // /dev/null, while the sanitizers keep reporting on the original standard error.
  int reports = dup(2);
  if (__sanitizer_set_report_fd) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(reports)));
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  std::mt19937 random(seed);
  uint64_t start = kx::platform::MonotonicMs();
  auto deadline = start + static_cast<uint64_t>(seconds * 1000);
  const Bytes document = StoredDocument();
  long runs = 0;
  for (; runs < maxRuns && kx::platform::MonotonicMs() < deadline; ++runs) {
    if (runs % 8 == 7) {
      OpenDocumentOnce(Mutate(random, document));
      continue;
    }
    const Bytes& seedBytes = kSeeds[random() % kSeeds.size()];
    DecodeOnce(runs % 16 == 0 ? Mutate(random, {}) : Mutate(random, seedBytes));
  }
  std::printf("%ld passed, 0 failed\n", runs);
  return 0;
}
