// UTF-16 <-> UTF-8 conversion of a 4 KB mixed text: our codec side by side
// with glibc's iconv on the same input.
#include <platform/utf.h>

#include <benchmark/benchmark.h>

#include <iconv.h>

#include <stdexcept>
#include <string>

namespace {

using kx::platform::Utf16ToUtf8;
using kx::platform::Utf8ToUtf16;

// Mostly ASCII log text with Latin-1, euro sign, CJK and an emoji mixed in.
std::u16string MixedText() {
  const std::u16string piece =
      u"Port 3: device enumerated at SuperSpeed, descriptor length 18 bytes. "
      u"Gr\u00FC\u00DFe aus K\u00F6ln \u20AC 42 \u6E2C\u8A66\u88C5\u7F6E \U0001F50C ok.\n";
  // Whole copies are added past the target, then the text is cut: 21 copies of 101 units make
  // 2121, trimmed to 2048 units, or 4096 bytes.
  std::u16string text;
  while (text.size() * 2 < 4096) text += piece;
  text.resize(2048);
  // A cut between the two halves of a surrogate pair would leave input that iconv reports as
  // incomplete, and Convert would throw.
  if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.back() = u'.';  // keep the text well-formed
  return text;
}

// Holds one conversion descriptor for its lifetime, so the benchmarks open it once, outside the
// timed loop.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  }
  ~Iconv() { iconv_close(cd_); }

  // Converts `size` bytes into `out` (sized generously by the caller).
  size_t Convert(const char* in, size_t size, char* out, size_t capacity) {
    // Returns the descriptor to its initial state, so no call depends on the one before.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    char* dst = out;
    size_t left = size;
    size_t room = capacity;
    // iconv advances both pointers and lowers both counts; -1 covers invalid or truncated input
    // and a full output buffer.
    if (iconv(cd_, &src, &left, &dst, &room) == static_cast<size_t>(-1)) throw std::runtime_error("iconv failed");
    return capacity - room;
  }

 private:
  iconv_t cd_;
};

void BM_Utf16ToUtf8_Codec(benchmark::State& state) {
  const std::u16string text = MixedText();
  for (auto _ : state) benchmark::DoNotOptimize(Utf16ToUtf8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}

void BM_Utf16ToUtf8_Iconv(benchmark::State& state) {
  const std::u16string text = MixedText();
  Iconv cd("UTF-8", "UTF-16LE");
  for (auto _ : state) {
    // Three bytes per unit always suffice: a BMP character needs at most 3, a surrogate pair 4 for
    // its two units. Allocating inside the loop charges iconv for building a result string too.
    std::string out(text.size() * 3, '\0');
    out.resize(cd.Convert(reinterpret_cast<const char*>(text.data()), text.size() * 2, out.data(), out.size()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}

void BM_Utf8ToUtf16_Codec(benchmark::State& state) {
  const std::string text = Utf16ToUtf8(MixedText());
  for (auto _ : state) benchmark::DoNotOptimize(Utf8ToUtf16(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Utf8ToUtf16_Iconv(benchmark::State& state) {
  const std::string text = Utf16ToUtf8(MixedText());
  Iconv cd("UTF-16LE", "UTF-8");
  for (auto _ : state) {
    std::u16string out(text.size(), u'\0');
    // UTF-16 never needs more units than UTF-8 has bytes. Convert counts bytes, hence the doubling
    // of the capacity and the halving of the result.
    out.resize(cd.Convert(text.data(), text.size(), reinterpret_cast<char*>(out.data()), out.size() * 2) / 2);
    benchmark::DoNotOptimize(out);
  }
  // This direction counts UTF-8 input bytes, the other UTF-16 bytes, so rates compare directly
  // only within a pair.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Utf16ToUtf8_Codec);
BENCHMARK(BM_Utf16ToUtf8_Iconv);
BENCHMARK(BM_Utf8ToUtf16_Codec);
BENCHMARK(BM_Utf8ToUtf16_Iconv);

}  // namespace

BENCHMARK_MAIN();
