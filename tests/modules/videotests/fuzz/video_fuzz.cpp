// Fuzz run over the video walks and checks and the custom descriptor file
// path: whatever configuration block a device or a file holds, the walks and
// the checks read only the bytes they were given (each input is an
// exact-size heap copy, so a byte read past it is a sanitizer finding), end,
// and log only rows the device-level tests own; the preparation hands over a
// custom file only when it holds its wTotalLength. A small deterministic
// mutation loop over seed blocks, bounded by a count of inputs and a time
// budget:
//   video_fuzz [--runs N] [--seconds S]
#include <kxtest/fuzz_budget.h>

#include <benchcore/Helper.h>
#include <platform/clock.h>
#include <videotests/device_tests.h>
#include <videotests/prepare.h>
#include <videotests/vc_endpoints.h>
#include <videotests/vc_entities.h>
#include <videotests/vc_header.h>
#include <videotests/vc_topology.h>
#include <videotests/vs_formats.h>
#include <videotests/vs_headers.h>
#include <videotests/vs_interface_test.h>
#include <videotests/vs_still_colour.h>
#include <videotests/walks.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../vc_entity_fixtures.h"
#include "../video_fixtures.h"
#include "../streaming_fixtures.h"

namespace {

using uvctest::Bytes;
using uvctest::Concat;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Lines go nowhere; every row is one the device-level, VideoControl
// descriptor, streaming interface, header, format or frame tests own.
class QuietLog : public uvc::VideoLog {
 public:
  void AssertAt(TEST_STATUS, uint32_t tag) override {
    Check(tag <= 2 || (tag >= 539 && tag <= 791));
  }
  void AssertUsb3(TEST_STATUS, uint32_t) override { Check(false); }
  using uvc::VideoLog::AssertUsb3;
  void InfoInRed(const char*) override {}

 protected:
  void Write(TEST_STATUS, const char*) override {}
};

RETURN_CODE Strings(uint8_t index, const char*) { return index % 2 == 0 ? 0 : static_cast<RETURN_CODE>(0x80004008u); }

void Walks(const uvc::BlockView& view, uint16_t total) {
  uvc::FunctionWalk walk(view, view.Begin(), total);
  uvc::VideoFunction f;
  unsigned functions = 0;
  while (walk.Next(f)) {
    Check(++functions <= total);  // every function begins at a descriptor of its own
    uint16_t remaining = f.length;
    (void)uvc::FindVideoControlInterfaceDescriptor(view, f.first, &remaining);
    remaining = f.length;
    for (uvc::Position h = uvc::FindClassDescriptor(view, 0x24, 0x01, f.first, &remaining); h != nullptr;
         h = uvc::FindClassDescriptor(view, 0x24, 0x01, h, &remaining)) {
      (void)uvc::EntityIdExists(view, view.At(h, 3), h);
      (void)uvc::OutputTerminalExists(view, 2, h);
      (void)uvc::TestControlBits(view, h + 8, 0x0A);
    }
    remaining = f.length;
    (void)uvc::HasInterruptEndpoint(view, f.first, &remaining);
  }
}

void ConfigurationInput(const Bytes& input) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[input.empty() ? 1 : input.size()]);
  if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
  const uvc::BlockView view(exact.get(), input.size());
  // the block's own total, and its true size
  for (uint16_t total : {view.Word(view.Begin(), 2), static_cast<uint16_t>(input.size())}) {
    Walks(view, total);
    QuietLog log;
    TEST_STATUS status = TEST_STATUS_SUCCESS;
    uvc::CheckInterfaceAssociations(log, status, view, total, Strings);
    for (uint8_t version : {0, 1, 0xFF}) {
      uvc::CheckVideoControlInterfaces(log, view, total, version, Strings);
      uvc::CheckVideoControlHeaders(log, view, total, version);
    }
    for (uint8_t version : {0, 1}) {
      uvc::CheckCameraTerminals(log, view, total, version);
      uvc::CheckProcessingUnits(log, view, total, version);
      uvc::CheckTopology(log, view, total, version);
    }
    using StatusCheck = void (*)(uvc::VideoLog&, TEST_STATUS&, const uvc::BlockView&, uint16_t);
    for (StatusCheck check : {uvc::CheckInputTerminals, uvc::CheckOutputTerminals,
                              uvc::CheckMediaTransportInputTerminals, uvc::CheckMediaTransportOutputTerminals,
                              uvc::CheckSelectorUnits, uvc::CheckExtensionUnits, uvc::CheckStandardInterruptEndpoints,
                              uvc::CheckClassInterruptEndpoints, uvc::CheckIsochronousEndpoints,
                              uvc::CheckBulkEndpoints, uvc::CheckHardwareTriggers})
      check(log, status, view, total);
    uvc::CheckEncodingUnits(log, view, total);
    uvc::CheckStandardStreamingInterfaces(log, status, view, total);
    uvc::CheckColourMatchingDescriptors(log, status, view, total);
    uvc::CheckStillImageFrameDescriptors(log, status, view, total);
    uvc::CheckInputHeaders(log, status, view, total);
    uvc::CheckOutputHeaders(log, status, view, total);
    for (int test = 0; test <= static_cast<int>(uvc::FormatTest::kMpeg2TransportStream); ++test)
      for (uint8_t version : {0, 1})
        uvc::CheckFormatDescriptors(log, status, view, total, static_cast<uvc::FormatTest>(test), version);
    (void)uvc::HasAssociation(view, total);
  }
}

// The block through the preparation as a custom binary file.
void CustomFileInput(const Bytes& input) {
  uvc::PrepareServices s;
  s.validation = TEST_STATUS_SUCCESS;
  s.offerValue = [](const char*, uint8_t&) {};
  s.startTest = [](const char*) {};
  s.configValue = [](uint8_t, uint8_t& value) {
    value = 1;
    return RETURN_CODE{0};
  };
  s.resetToAddressed = [] { return RETURN_CODE{0}; };
  s.initializeState = [](uint8_t, uint8_t) { return RETURN_CODE{0}; };
  s.useCustomDescriptor = [] { return true; };
  s.binaryCustomDescriptor = [] { return true; };
  s.selectFile = [](std::string& path, const char16_t*, const char16_t*) {
    path = "fuzz.bin";
    return true;
  };
  s.readFile = [&](const std::string&, std::string& content, std::string&) {
    content.assign(input.begin(), input.end());
    return true;
  };
  s.readFull = [](uint8_t, bool, uint8_t*&) { return static_cast<RETURN_CODE>(0x80000000u); };
  s.dumpWhenVerbose = [](const uint8_t*, uint16_t) {};
  s.refresh = [](bool) {};
  QuietLog log;
  uint8_t index = 0;
  uint8_t* block = nullptr;
  const int32_t total = uvc::PrepareTest(log, s, 2, &index, &index, &block, "fuzz", false, nullptr);
  if (total < 0) {
    Check(block == nullptr);
    return;
  }
  Check(input.size() >= 4 && static_cast<size_t>(total) <= input.size());
  const uvc::BlockView view(block, static_cast<size_t>(total));
  Walks(view, static_cast<uint16_t>(total));
  KXHelper::ReleaseMemory(block);
}

Bytes Seed() {
  using namespace uvctest;
  return Configuration(
      5, {Association(0, 3, 0x01, 0x00), Interface(0, 0, 0, 0x01, 0x01), Interface(1, 0, 0, 0x01, 0x02),
          Interface(2, 0, 0, 0x01, 0x02), Association(3, 2, 0x0E, 0x03, 0, 2), VideoControl(3, 1, 0, 2),
          ControlHeader(29, {4}), InputTerminal(1), ProcessingUnit(3, 1), OutputTerminal(2, 3),
          Endpoint(0x83, 0x03), Bytes{5, 0x25, 0x03, 0x10, 0x00}, VideoStreaming(4),
          StreamingHeader(1, 54, 0x81, 2), MjpegFormat(1, 1), MjpegFrame(1), Bytes{6, 0x24, 0x0D, 1, 1, 4},
          VideoStreaming(4, 1, 1), Endpoint(0x81, 0x05, 0x1400, 1), VideoControl(5, 0, 1, 3),
          ControlHeader(0, {})});
}

// A collection of every kind of terminal and unit, for the VideoControl
// descriptor checks.
Bytes EntitySeed() {
  using namespace uvctest;
  return VcCollection(Concat({VcCamera(1), VcMediaInput(2), VcProcessing(3, 1), VcSelector(4, {3, 2}),
                              VcExtension(5, {4}), VcEncoding(6, 5), VcOutput(7, 6), VcMediaOutput(8, 4)}),
                      0x0150);
}

// A streaming interface with a format of every kind behind its input header
// (frames, a still image frame and colour matching), and an OUT interface
// behind an output header.
Bytes StreamingSeed() {
  using namespace uvctest;
  Bytes h264 = H264Format(4, 0);
  const Bytes formats =
      Concat({UncompressedFormat(1, 1), UncompressedFrame(1), StillImage(), ColourMatchingOf(), MjpegFormat(2, 1),
              Frame(0x07, 1, 0, 100, {100, 200, 300, 100}, true), Mpeg2Ts(3), h264,
              Bytes{9, 0x24, 0x0C, 5, 0, 0, 0, 0, 0}, Bytes{9, 0x24, 0x08, 6, 0, 0, 0, 0, 1}});
  return Concat({StreamingCollection(InputHeaderOver(6, formats, 2)), VideoStreaming(2),
                 OutputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1)}), 0x02), VideoStreaming(2, 1, 1),
                 Endpoint(0x02, 0x05)});
}

Bytes Mutate(const Bytes& seed, std::mt19937& rng) {
  Bytes input = seed;
  const int mutations = 1 + static_cast<int>(rng() % 4);
  for (int m = 0; m < mutations; ++m) {
    const size_t at = input.empty() ? 0 : rng() % input.size();
    switch (rng() % 7) {
      case 0: if (!input.empty()) input[at] = static_cast<uint8_t>(rng()); break;
      case 1: if (!input.empty()) input[at] = static_cast<uint8_t>(rng() % 16); break;
      case 2: if (!input.empty()) input[at] = 0; break;
      case 3: input.resize(input.empty() ? 0 : rng() % input.size()); break;
      case 4: input.insert(input.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
      case 5: if (!input.empty()) input[at] = 0xFF; break;
      default: if (!input.empty()) input.erase(input.begin() + static_cast<long>(at)); break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [runs, seconds] = kxtest::ReadFuzzBudget(argc, argv, {50000, 5});
  const Bytes seeds[] = {Seed(), EntitySeed(), StreamingSeed()};
  for (const Bytes& seed : seeds) {
    ConfigurationInput(seed);
    CustomFileInput(seed);
  }
  std::mt19937 rng(0x0E03);
  const uint64_t start = kx::platform::MonotonicMs();
  unsigned long done = 0;
  for (; done < runs; ++done) {
    const Bytes input = Mutate(seeds[done % std::size(seeds)], rng);
    ConfigurationInput(input);
    CustomFileInput(input);
    if (done % 256 == 0 && kx::platform::MonotonicMs() - start > seconds * 1000) break;
  }
  std::printf("video walk, check and custom-file fuzz: %lu inputs in %llu ms, no finding\n", done,
              static_cast<unsigned long long>(kx::platform::MonotonicMs() - start));
  return 0;
}
