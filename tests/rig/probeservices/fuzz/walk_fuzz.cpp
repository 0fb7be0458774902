// Fuzz run over the raw descriptor walks and the BOS walks: whatever bytes a
// device sends, KXHelper_FindDescriptorType and its neighbours, the BOS set's
// capability walk and searches, and the BOS checks stay inside them. A small
// deterministic mutation loop over seed sets (no libFuzzer with g++), bounded
// by a count of inputs and a time budget:
//   probeservices_walk_fuzz [--runs N] [--seconds S]
#include <kxtest/fuzz_budget.h>
#include <kxtest/fuzz_mutate.h>
#include <probeservices/bos_descriptor.h>
#include <probeservices/config_descriptor.h>
#include <probeservices/descriptor_walks.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/AppState.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../fixtures.h"

namespace {

using probefix::Bytes;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// A found descriptor lies inside the block, and the bytes left from it too.
void CheckInside(const uint8_t* block, size_t size, const uint8_t* found, uint16_t remaining) {
  if (found == nullptr) return;
  Check(found >= block && found < block + size);
  Check(static_cast<size_t>(found - block) + remaining <= size);
}

void RawWalks(uint8_t* block, size_t size) {
  const auto length = static_cast<uint16_t>(size);
  for (uint8_t type : {0x02, 0x04, 0x05, 0x0B, 0x10, 0x30}) {
    uint8_t* position = block;
    uint16_t remaining = length;
    for (int steps = 0; (position = KXHelper_FindDescriptorType(type, position, &remaining)) != nullptr; ++steps) {
      CheckInside(block, size, position, remaining);
      Check(steps < 0x10000);  // every call moves on
    }
  }
  uint8_t* position = block;
  uint16_t remaining = length;
  for (int steps = 0; position != nullptr; ++steps) {
    position = KXHelper_FindNextDescriptor(position, &remaining);
    CheckInside(block, size, position, remaining);
    Check(steps < 0x10000);
  }
  if (size == 0) return;
  for (size_t at = 0; at < size; at += 7) {
    const auto left = static_cast<uint16_t>(size - at);
    const uint8_t* companion = KXHelper_FindEndpointCompanionDescriptor(block + at, left);
    if (companion) Check(companion >= block && companion + 2 <= block + size);
    const auto* plus = KXHelper_FindSuperSpeedPlusIsochEndpointCompanionDescriptor(
        reinterpret_cast<_USB_ENDPOINT_DESCRIPTOR*>(block + at), left);
    if (plus) Check(reinterpret_cast<const uint8_t*>(plus) + sizeof *plus <= block + size);
  }
}

template <class F>
void MayThrowWalkError(F&& walk) {
  try {
    walk();
  } catch (const KXRunTimeException&) {
  }
}

void BosWalks(CXhciHelper& helper, const uint8_t* data, size_t size) {
  if (size < 4) return;
  // As a BOS set of exactly its own size, and with the total length the bytes give.
  Bytes set(data, data + size);
  set[2] = static_cast<uint8_t>(size & 0xFF);
  set[3] = static_cast<uint8_t>(size >> 8);
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
  std::memcpy(exact.get(), set.data(), size);
  CBOSDescriptor bos(helper);
  bos.SetDescriptors(exact.get(), nullptr);
  const uint8_t* end = bos.GetRange().Bytes() + bos.Length();
  auto inside = [&](const void* p, size_t need) {
    const auto* b = static_cast<const uint8_t*>(p);
    Check(p == nullptr || (b >= bos.GetRange().Bytes() && b + need <= end));
  };
  inside(bos.GetSSDesc(), 10);
  inside(bos.Get20ExtensionDesc(), 7);
  inside(bos.GetContainer(), 20);
  inside(bos.GetPDCap(), sizeof(_USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2));
  for (uint8_t type : {0x02, 0x03, 0x04, 0x05, 0x0A})
    MayThrowWalkError([&] {
      (void)bos.Count(type);
      (void)bos.FindNext(bos.FindFirst(type), type);
    });
  (void)bos.GetDescriptorsOfType(0x03);
  helper.CheckBOSDescriptor(reinterpret_cast<_USB_BOS_DESCRIPTOR*>(exact.get()), static_cast<uint32_t>(size));
  // The bytes as they came: a total length that may claim more or less than is held.
  std::unique_ptr<uint8_t[]> raw(new uint8_t[size]);
  std::memcpy(raw.get(), data, size);
  helper.CheckBOSDescriptor(reinterpret_cast<_USB_BOS_DESCRIPTOR*>(raw.get()), static_cast<uint32_t>(size));

  CConfigDescriptor config(helper, 0, false);
  config.SetDescriptors(exact.get(), nullptr);
  MayThrowWalkError([&] { (void)config.InterfaceCount(); });
  (void)config.FunctionCount();
  (void)config.GetInterfaceList();
}

void OneInput(CXhciHelper& helper, const uint8_t* data, size_t size) {
  if (size > 0xFFFF) size = 0xFFFF;
  // An exact-size copy: one byte past the end is a sanitizer finding.
  std::unique_ptr<uint8_t[]> block(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(block.get(), data, size);
  RawWalks(block.get(), size);
  BosWalks(helper, data, size);
}

std::vector<Bytes> Seeds() {
  using namespace probefix;
  return {Bos({kUsb20Extension, kSuperSpeed, kContainerId}),
          Bos({kUsb20Extension, kSuperSpeed,
               Bytes{0x1C, 0x10, 0x0A, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x30, 0x40, 0x0A, 0x00,
                     0xB0, 0x40, 0x0A, 0x00, 0x31, 0x40, 0x0A, 0x00, 0xB1, 0x40, 0x0A, 0x00}}),
          Config({Association(0, 2), Interface(0, 0, 1), Endpoint(0x81), kCompanion, Interface(1, 0, 1),
                  Endpoint(0x02), kCompanion, Bytes{0x08, 0x31, 0, 0, 0, 0x10, 0, 0}})};
}

}  // namespace

int main(int argc, char** argv) {
  const auto [runs, seconds] = kxtest::ReadFuzzBudget(argc, argv, {100000, 5});
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  tagKX_IOPTRS context{};
  context.bcdUSB = 0x0320;
  CXhciHelper helper(&context);  // no logger: the checks run silently
  const std::vector<Bytes> seeds = Seeds();
  std::mt19937 rng(0x5EED);
  const uint64_t start = kx::platform::MonotonicMs();
  unsigned long done = 0;
  for (const Bytes& seed : seeds) OneInput(helper, seed.data(), seed.size());
  for (; done < runs; ++done) {
    const Bytes input = kxtest::MutateDescriptorBytes(seeds[done % seeds.size()], rng);
    OneInput(helper, input.data(), input.size());
    if (done % 512 == 0 && kx::platform::MonotonicMs() - start > seconds * 1000) break;
  }
  std::printf("probe services walk fuzz: %lu inputs in %llu ms, no finding\n", done,
              static_cast<unsigned long long>(kx::platform::MonotonicMs() - start));
  CAppState::CleanupAppState();
  return 0;
}
