// The video function walk over a configuration block of nearly 64 KB holding
// 16 video functions (each an association, its VideoControl interface and a
// streaming interface with many frames and alternate settings), beside a
// plain bLength walk over the same bytes: what the association, count and
// look-ahead rules of the function walk cost over stepping alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <videotests/vs_formats.h>
#include <videotests/vs_headers.h>
#include <videotests/vs_interface_test.h>
#include <videotests/vs_still_colour.h>
#include <videotests/walks.h>

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& to, std::initializer_list<uint8_t> bytes) { to.insert(to.end(), bytes); }

// Each function takes 88 bytes of single descriptors, 125 frames of 30 bytes and 8 alternate
// settings of 16, which is 3966 bytes; 16 of them after the 9-byte configuration descriptor make
// 63465. The 2070 bytes left under the 65535 limit do not hold another function.
Bytes SixteenFunctions() {
  Bytes set = {9, 2, 0, 0, 32, 1, 0, 0x80, 0x32};
  for (uint8_t f = 0; f < 16; ++f) {
    // Function f owns interfaces 2f and 2f + 1, so the last one (f = 15) has 30 and 31, in line
    // with the 32 interfaces in the configuration descriptor.
    const auto vc = static_cast<uint8_t>(2 * f);
    const auto vs = static_cast<uint8_t>(vc + 1);
    Append(set, {8, 0x0B, vc, 2, 0x0E, 0x03, 0, 0});
    Append(set, {9, 4, vc, 0, 1, 0x0E, 0x01, 0, 0});
    // The 30 is the length of the class-specific VideoControl block: the 13 bytes of this header
    // plus the 8 and 9 bytes of the two descriptors after it.
    Append(set, {13, 0x24, 0x01, 0x10, 0x01, 30, 0, 0, 0x6C, 0xDC, 0x02, 1, vs});
    Append(set, {8, 0x24, 0x02, 1, 0x01, 0x02, 0, 0});
    Append(set, {9, 0x24, 0x03, 2, 0x01, 0x01, 0, 1, 0});
    Append(set, {7, 5, static_cast<uint8_t>(0x81 + f % 8), 3, 16, 0, 6});
    Append(set, {9, 4, vs, 0, 0, 0x0E, 0x02, 0, 0});
    Append(set, {14, 0x24, 0x01, 1, 0, 0, 0x81, 0, 2, 0, 0, 0, 1, 0});
    Append(set, {11, 0x24, 0x06, 1, 125, 1, 1, 0, 0, 0, 0});
    // The same 125 as the frame count in the format descriptor above; change both together.
    for (uint8_t frame = 1; frame <= 125; ++frame)
      Append(set, {30, 0x24, 0x07, frame, 0, 0x80, 0x02, 0xE0, 0x01, 0, 0, 0, 1, 0, 0, 0, 2,
                   0, 0, 0, 1, 0x15, 0x16, 0x05, 0x00, 1, 0x15, 0x16, 0x05, 0x00});
    for (uint8_t alt = 1; alt <= 8; ++alt) {
      Append(set, {9, 4, vs, alt, 1, 0x0E, 0x02, 0, 0});
      Append(set, {7, 5, 0x81, 0x05, static_cast<uint8_t>(alt * 16), 0x04, 1});
    }
  }
  if (set.size() > 0xFFFF) return {};  // a configuration holds at most 65535 bytes
  // The total length is known only once the block is complete. It is stored low byte first: 63465
  // is 0xF7E9, so offset 2 gets 0xE9 and offset 3 gets 0xF7.
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

void BM_FunctionWalk(benchmark::State& state) {
  const Bytes set = SixteenFunctions();
  const uvc::BlockView view(set);
  for (auto _ : state) {
    // Next moves the walk along, so each iteration needs a new one from the start of the block.
    // The cast loses nothing, as SixteenFunctions returns at most 65535 bytes.
    uvc::FunctionWalk walk(view, view.Begin(), static_cast<uint16_t>(set.size()));
    uvc::VideoFunction f;
    unsigned functions = 0;
    while (walk.Next(f)) ++functions;
    benchmark::DoNotOptimize(functions);
    // A walk that stopped early would otherwise pass for a fast one.
    if (functions != 16) state.SkipWithError("the walk did not find the 16 functions");
  }
  // Both walks count the same bytes per iteration, so their rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(set.size()));
}
BENCHMARK(BM_FunctionWalk);

void BM_LengthWalk(benchmark::State& state) {
  const Bytes set = SixteenFunctions();
  const uvc::BlockView view(set);
  for (auto _ : state) {
    uint16_t remaining = static_cast<uint16_t>(set.size());
    // Starts at 1 for the configuration descriptor, which the loop steps from and never receives.
    // With 150 descriptors per function the block holds 1 + 16 * 150 = 2401.
    unsigned descriptors = 1;
    for (uvc::Position d = uvc::NextDescriptor(view, view.Begin(), remaining); d != nullptr;
         d = uvc::NextDescriptor(view, d, remaining))
      ++descriptors;
    benchmark::DoNotOptimize(descriptors);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(set.size()));
}
BENCHMARK(BM_LengthWalk);


// ---- the streaming descriptor tests' checks over a streaming block of
// nearly 64 KB: one collection whose streaming interfaces each hold an input
// header over a format of every kind with its frames, a still image frame
// and colour matching, and an isochronous alternate setting. The block is
// built once; each iteration runs one test's checks over it.

void AppendDword(Bytes& to, uint32_t v) {
  // Low byte first, as USB descriptors store numbers: 333333 (0x00051615) becomes 0x15, 0x16,
  // 0x05, 0x00.
  for (int i = 0; i < 4; ++i) to.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// One layout serves the three frame subtypes used below. The stated length 38 is 26 fixed bytes
// plus 4 for each of the three discrete frame intervals, so another interval changes the first
// byte, the count pushed before the list and the list itself.
Bytes FrameOf(uint8_t subtype, uint8_t index) {
  Bytes d = {38, 0x24, subtype, index, 0, 0x80, 0x02, 0xE0, 0x01};
  for (int i = 0; i < 3; ++i) AppendDword(d, 0x100000);
  AppendDword(d, 333333);
  d.push_back(3);
  for (uint32_t v : {333333u, 666666u, 1000000u}) AppendDword(d, v);
  return d;
}
// Gives 915 bytes with six formats, indexed 1 to 6 in order. The frame count in each format
// descriptor (8, 8 and 4) matches the loop that follows it, and frame indexes start again at 1
// under each format.
Bytes FormatsOfEveryKind() {
  Bytes b;
  Append(b, {27, 0x24, 0x04, 1, 8, 0x59, 0x55, 0x59, 0x32, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71, 16,
             1, 0, 0, 0, 0});
  for (uint8_t f = 1; f <= 8; ++f) {
    const Bytes frame = FrameOf(0x05, f);
    b.insert(b.end(), frame.begin(), frame.end());
  }
  Append(b, {10, 0x24, 0x03, 0, 1, 0x80, 0x02, 0xE0, 0x01, 0, 6, 0x24, 0x0D, 1, 1, 4});
  Append(b, {11, 0x24, 0x06, 2, 8, 1, 1, 0, 0, 0, 0});
  for (uint8_t f = 1; f <= 8; ++f) {
    const Bytes frame = FrameOf(0x07, f);
    b.insert(b.end(), frame.begin(), frame.end());
  }
  Append(b, {10, 0x24, 0x03, 0, 1, 0x80, 0x02, 0xE0, 0x01, 0});
  // Zero-filled first, so only the bytes that differ from zero are set; the size 56 is also the
  // descriptor's own first byte.
  Bytes vendor(56, 0);
  vendor[0] = 56, vendor[1] = 0x24, vendor[2] = 0x0E, vendor[3] = 3, vendor[4] = 4, vendor[54] = 1;
  b.insert(b.end(), vendor.begin(), vendor.end());
  for (uint8_t f = 1; f <= 4; ++f) {
    const Bytes frame = FrameOf(0x0F, f);
    b.insert(b.end(), frame.begin(), frame.end());
  }
  Append(b, {10, 0x24, 0x03, 0, 1, 0x80, 0x02, 0xE0, 0x01, 0});
  Append(b, {7, 0x24, 0x0A, 4, 0, 188, 188, 9, 0x24, 0x0C, 5, 0, 0, 0, 0, 0, 9, 0x24, 0x08, 6, 0, 0, 0, 0, 1});
  return b;
}
// The fixed part is 63 bytes and each streaming interface adds 959, so 68 of them fit and the
// block ends at 65275 bytes.
Bytes StreamingBlock() {
  Bytes set = {9, 2, 0, 0, 0, 1, 0, 0x80, 0x32};
  const Bytes formats = FormatsOfEveryKind();
  Append(set, {8, 0x0B, 0, 0, 0x0E, 0x03, 0, 0, 9, 4, 0, 0, 1, 0x0E, 0x01, 0, 0});
  Append(set, {13, 0x24, 0x01, 0x10, 0x01, 30, 0, 0, 0x6C, 0xDC, 0x02, 0, 0});
  Append(set, {8, 0x24, 0x02, 1, 0x01, 0x02, 0, 0, 9, 0x24, 0x03, 2, 0x01, 0x01, 0, 1, 0, 7, 5, 0x83, 3, 16, 0, 6});
  uint8_t interfaces = 1;
  // The 64 spare bytes cover the 44 that each round adds besides the formats (9 + 19 + 16), so the
  // size stays under 65535. The second bound keeps the interface number within its byte.
  while (set.size() + formats.size() + 64 < 0xFFFF && interfaces < 250) {
    const uint8_t number = interfaces++;
    Append(set, {9, 4, number, 0, 0, 0x0E, 0x02, 0, 0});
    // The header's total length spans itself and all the formats: 19 + 915 = 934, stored as 0xA6,
    // 0x03. Its own 19 bytes are 13 plus one control byte for each of the six formats.
    const uint16_t total = static_cast<uint16_t>(19 + formats.size());
    Append(set, {19, 0x24, 0x01, 6, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 0x81, 0, 2, 2, 0,
                 0, 1, 0, 0, 0, 0, 0, 0});
    set.insert(set.end(), formats.begin(), formats.end());
    Append(set, {9, 4, number, 1, 1, 0x0E, 0x02, 0, 0, 7, 5, 0x81, 0x05, 0x00, 0x04, 1});
  }
  // Counts the VideoControl interface 0 too, so 68 streaming interfaces give 69.
  set[4] = interfaces;
  set[12] = interfaces;  // the association's bInterfaceCount
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// Counts the rows that the checks assert and drops all text, so that the time of a run is the
// checks' and not that of output.
class NullLog : public uvc::VideoLog {
 public:
  void AssertAt(TEST_STATUS, uint32_t) override { ++rows; }
  // Overriding this overload hides the base class's others of the same name; the using declaration
  // below makes them callable again.
  void AssertUsb3(TEST_STATUS, uint32_t) override { ++rows; }
  using uvc::VideoLog::AssertUsb3;
  void InfoInRed(const char*) override {}
  unsigned rows = 0;

 protected:
  void Write(TEST_STATUS, const char*) override {}
};

using StreamingChecks = void (*)(uvc::VideoLog&, TEST_STATUS&, const uvc::BlockView&, uint16_t);

// Shared by the tests whose check takes only a log, a status, the view and the size. Log and
// status are new in each iteration, so one round's rows cannot count in the next.
void RunChecks(benchmark::State& state, StreamingChecks checks) {
  const Bytes set = StreamingBlock();
  const uvc::BlockView view(set);
  for (auto _ : state) {
    NullLog log;
    TEST_STATUS status = TEST_STATUS_SUCCESS;
    checks(log, status, view, static_cast<uint16_t>(set.size()));
    benchmark::DoNotOptimize(status);
    // The block is built to pass, so even one row, whatever its status, marks the run as failed.
    if (log.rows != 0) state.SkipWithError("the block's descriptors fail a check");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(set.size()));
}

void BM_InputHeader(benchmark::State& state) { RunChecks(state, uvc::CheckInputHeaders); }
BENCHMARK(BM_InputHeader);
// The streaming interfaces carry input headers only, so this times going through the block without
// an output header to examine.
void BM_OutputHeader(benchmark::State& state) { RunChecks(state, uvc::CheckOutputHeaders); }
BENCHMARK(BM_OutputHeader);
void BM_StandardStreamingInterface(benchmark::State& state) {
  RunChecks(state, uvc::CheckStandardStreamingInterfaces);
}
BENCHMARK(BM_StandardStreamingInterface);
// One colour matching descriptor per streaming interface, after the first format's frames.
void BM_ColourMatching(benchmark::State& state) { RunChecks(state, uvc::CheckColourMatchingDescriptors); }
BENCHMARK(BM_ColourMatching);
// Three still image descriptors per streaming interface, one after each format that has frames.
void BM_StillImageFrame(benchmark::State& state) { RunChecks(state, uvc::CheckStillImageFrameDescriptors); }
BENCHMARK(BM_StillImageFrame);

// Each format and frame test, by its place in FormatTest.
void BM_FormatTest(benchmark::State& state) {
  const Bytes set = StreamingBlock();
  const uvc::BlockView view(set);
  // The benchmark's argument is the enumerator's number, as registered by DenseRange below.
  const auto test = static_cast<uvc::FormatTest>(state.range(0));
  for (auto _ : state) {
    NullLog log;
    TEST_STATUS status = TEST_STATUS_SUCCESS;
    uvc::CheckFormatDescriptors(log, status, view, static_cast<uint16_t>(set.size()), test, 0);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(set.size()));
}
// DenseRange includes both ends, so each value up to this enumerator becomes a benchmark of its
// own; a test added after it needs a new upper bound.
BENCHMARK(BM_FormatTest)->DenseRange(0, static_cast<int>(uvc::FormatTest::kMpeg2TransportStream));

}  // namespace

BENCHMARK_MAIN();
