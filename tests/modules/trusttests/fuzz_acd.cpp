// Fuzz target: any bytes as the value of a leaf's ACD extension, through
// every walk (the operator names all four kinds when the value names none).
// The entry point has the libFuzzer shape; the built-in driver below feeds
// random runs and mutated well-formed ACDs for a bounded number of inputs,
// each in a heap block of its exact size, so that the sanitizer build sees
// any read past the value.
//
// Usage: fuzz_acd <inputs> <seconds>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <benchcore/UserInput.h>
#include <promptkit/requests.h>
#include <trusttests/acd_checks.h>
#include <trusttests/auth_helper.h>

namespace {

class AllKinds : public CUserInput {
 public:
  RETURN_CODE GetMultipleSelectionsFromList(const char*, const PromptNarrowItems*, PromptSelections** selections,
                                            uint32_t, CTUGuiEvent*, WINDOW_ARGS*) override {
    *selections = &all_;
    return 0;
  }
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent*, const char16_t*, WINDOW_ARGS*) override {
    return 0;
  }
  RETURN_CODE TerminateDialog() override { return 0; }

 private:
  PromptSelections all_{0, 1, 2, 3};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AllKinds person;
  tagKX_IOPTRS context{nullptr, nullptr, nullptr, &person, 0};
  CAuthXhciHelper helper(&context);
  const uint16_t vid = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  ValidateACD(helper, data, size, vid);
  return 0;
}

#ifndef KX_LIBFUZZER
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <inputs> <seconds>\n", argv[0]);
    return 2;
  }
  const long inputs = std::strtol(argv[1], nullptr, 10);
  const auto limit = std::chrono::seconds(std::strtol(argv[2], nullptr, 10));
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::vector<uint8_t>> seeds = {
      {0x00, 0x01, 0x40, 0x01, 0x02, 0x00, 0x01, 0x02, 0x02, 0x2c, 0x91, 0x05, 0x06, 1, 0x25, 0x1a, 0, 0x12, 0x34},
      {0x00, 0x01, 0xa0, 0x01, 0x00, 0x04, 0x01, 0x00, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0xfe, 0x02, 0x12, 0x34},
      {0x01, 0x00, 0x03, 0x00, 0xfd, 0x00, 0xff, 0x00, 0x06, 0x00},
  };
  std::mt19937 random(1);
  for (long n = 0; n < inputs && std::chrono::steady_clock::now() - start < limit; ++n) {
    std::vector<uint8_t> input;
    if (n % 2 == 0) {
      input.resize(random() % 300);
      for (auto& b : input) b = static_cast<uint8_t>(random());
    } else {
      input = seeds[static_cast<size_t>(n / 2) % seeds.size()];
      for (unsigned flips = 1 + random() % 4; flips != 0 && !input.empty(); --flips)
        input[random() % input.size()] = static_cast<uint8_t>(random());
      input.resize(random() % (input.size() + 4) );
    }
    auto block = std::make_unique<uint8_t[]>(input.size() + (input.empty() ? 1 : 0));
    std::copy(input.begin(), input.end(), block.get());
    LLVMFuzzerTestOneInput(block.get(), input.size());
  }
  return 0;
}
#endif
