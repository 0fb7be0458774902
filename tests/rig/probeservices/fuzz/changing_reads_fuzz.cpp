// Fuzz run over the whole-set reads of a device whose answers change: each
// input is a simulated device that answers its configuration and BOS sets
// once with one set and from then on with another (a mutation of it, whose
// wTotalLength may be larger, smaller or wrong). The full reads, the
// interface list, the set objects, the BOS checks and the device summary
// must stay inside the bytes they hold (the sanitizer pass runs it too).
//   probeservices_changing_reads_fuzz [--runs N] [--seconds S]
#include <probeservices/bos_descriptor.h>
#include <probeservices/config_descriptor.h>
#include <probeservices/device_summary.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/AppState.h>
#include <corekit/exceptions.h>
#include <drvchannel/driver_handles.h>
#include <platform/clock.h>
#include <rigservices/device.h>
#include <rigservices/xhci_ts_interface.h>
#include <rigsim/bench.h>
#include <kxtest/fuzz_budget.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../fixtures.h"

namespace {

using probefix::Bytes;

constexpr uint8_t kPort = 1;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
    text += ' ';
  }
  return text;
}

// A set in the bench file as it is, checked by nobody.
std::string Raw(const Bytes& bytes) { return "{ \"hex\": \"" + Hex(bytes) + "\", \"malformed\": true }"; }

std::string BenchText(const Bytes& config, const Bytes& bos, const Bytes& laterConfig, const Bytes& laterBos) {
  const std::string device = "\"12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 00 00 00 01\"";
  return "{ \"controllers\": [ { \"slots\": 4, \"ports\": [ { \"protocol\": \"usb3\" } ] } ],\n"
         "  \"devices\": { \"changing\": { \"speed\": \"SS\",\n"
         "    \"descriptors\": { \"device\": " + device + ", \"configurations\": [ " + Raw(config) +
         " ], \"bos\": " + Raw(bos) + " },\n"
         "    \"answersChange\": { \"descriptors\": { \"configurations\": [ " + Raw(laterConfig) +
         " ], \"bos\": " + Raw(laterBos) + " } } } } }";
}

// Plugs the device in and gives it an address through the channel, as the
// rig's enumeration does; null when the bench would not take it.
struct PluggedDevice {
  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CDriverHandles> handles;
  std::unique_ptr<CXHCITSInterface> iface;
  std::unique_ptr<CDevice> device;
};

std::unique_ptr<PluggedDevice> Plug(const std::string& text) {
  auto plugged = std::make_unique<PluggedDevice>();
  try {
    plugged->bench = std::make_unique<rigsim::Bench>(rigsim::ParseBenchText(text, "fuzz bench", "."));
  } catch (const std::exception&) {
    return nullptr;
  }
  Check(plugged->bench->Register());
  plugged->handles = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
  plugged->iface = std::make_unique<CXHCITSInterface>(plugged->handles.get());
  Check(plugged->iface->IsValid() == 0 && plugged->iface->HCReset() == 0);
  Check(!plugged->bench->Attach(0, kPort, "changing").has_value());
  CXHCIDevIOCTL* channel = plugged->iface->GetXHCIDevIOCTL();
  tagXHCI_ENUMERATE rec{};
  rec.rootPort = kPort;
  rec.speed = 3;
  rec.maxPacketSize0 = 512;
  Check(channel->EnumerateGetSlotID(&rec, 24) && channel->EnumerateAllocInputContext(&rec, 24) &&
        channel->EnumerateInitEPContext(&rec, 24));
  rec.blockSetAddress = 1;
  Check(channel->EnumerateSetAddress(&rec, 24));
  void* ep0 = plugged->iface->OpenEndPointHandleXHCI(rec.slotId, kPort, 0, 0, 0, rec.maxPacketSize0, 0, 0, 0, 0, 0,
                                                     0, 3);
  uint8_t address = 0;
  Check(ep0 != nullptr && plugged->iface->EnumerateSetAddress(rec.slotId, &address) == 0);
  _USB_DEVICE_DESCRIPTOR descriptor{};
  plugged->device = std::make_unique<CDevice>(plugged->iface.get(), address, &descriptor, UsbSuperSpeed, 0, kPort, 0,
                                              0, rec.slotId, ep0);
  plugged->device->SetDeviceState(1);
  return plugged;
}

template <class F>
void MayThrowWalkError(F&& walk) {
  try {
    walk();
  } catch (const KXRunTimeException&) {
  }
}

// Every whole-set read of the device, each twice (once on the first answers
// for the ones that come first, then on the changed ones).
void ReadEverything(CDevice& device) {
  tagKX_IOPTRS context{};
  context.pDevice = &device;
  context.bcdUSB = 0x0320;
  CXhciHelper helper(&context);  // no logger: the reads run silently
  for (int round = 0; round < 2; ++round) {
    _USB_CONFIGURATION_DESCRIPTOR* config = nullptr;
    if (helper.GetFullConfigDescriptor(0, &config) >= 0 && config != nullptr) KXHelper::ReleaseMemory(config);
    std::vector<uint8_t> interfaces;
    (void)helper.GetListOfAllInterfaces(0, interfaces);
    CConfigDescriptor set(helper, 0, false);
    set.SetDevice(&device);
    if (set.ReadDescriptors(0) >= 0) {
      MayThrowWalkError([&] { (void)set.InterfaceCount(); });
      (void)set.FunctionCount();
      (void)set.GetInterfaceList();
    }
    _USB_BOS_DESCRIPTOR* bos = nullptr;
    if (helper.GetFullBOSDescriptor(&bos, 0x0320, nullptr, nullptr) >= 0 && bos != nullptr) {
      (void)helper.CheckBOSDescriptor(bos);
      KXHelper::ReleaseMemory(bos);
    }
    CBOSDescriptor capabilities(helper);
    capabilities.SetDevice(&device);
    (void)capabilities.ReadDescriptors();
  }
}

Bytes Mutate(const Bytes& seed, std::mt19937& rng) {
  Bytes input = seed;
  const int mutations = 1 + static_cast<int>(rng() % 3);
  for (int m = 0; m < mutations; ++m) {
    const size_t at = input.empty() ? 0 : rng() % input.size();
    switch (rng() % 5) {
      case 0: if (!input.empty()) input[at] = static_cast<uint8_t>(rng()); break;
      case 1: input.insert(input.end(), 1 + rng() % 24, static_cast<uint8_t>(rng())); break;  // grows
      case 2: input.resize(input.size() > 4 ? 4 + rng() % (input.size() - 4) : input.size()); break;  // shrinks
      case 3: if (input.size() > 3) { input[2] = static_cast<uint8_t>(rng()); input[3] = static_cast<uint8_t>(rng() % 2); } break;
      default: break;
    }
  }
  // Mostly a set whose own total follows its new size, as a device whose
  // set really changed would send.
  if (input.size() >= 4 && rng() % 4 != 0) {
    input[2] = static_cast<uint8_t>(input.size() & 0xFF);
    input[3] = static_cast<uint8_t>(input.size() >> 8);
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [runs, seconds] = kxtest::ReadFuzzBudget(argc, argv, {2000, 5});
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("changing-reads-fuzz-" + std::to_string(::getpid()));
  ::setenv("KX_REGISTRY_ROOT", (root / "registry").c_str(), 1);
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  kx::platform::SetVirtualTimeForTesting(true);
  unsigned long done = 0;
  // Real time: the devices run on virtual time, which the budget must not follow.
  const auto start = std::chrono::steady_clock::now();
  {
    const kx::platform::ThreadRegistration self = kx::platform::ThreadRegistration::ForCurrentThread("fuzz");
    using namespace probefix;
    const Bytes config = Config({Interface(0, 0, 2), Endpoint(0x81), kCompanion, Endpoint(0x02), kCompanion});
    const Bytes bos = Bos({kUsb20Extension, kSuperSpeed});
    std::mt19937 rng(0xC4A9);
    for (; done < runs; ++done) {
      const bool configChanges = done % 2 == 0;
      const Bytes laterConfig = configChanges ? Mutate(config, rng) : config;
      const Bytes laterBos = configChanges ? bos : Mutate(bos, rng);
      if (auto plugged = Plug(BenchText(config, bos, laterConfig, laterBos))) ReadEverything(*plugged->device);
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) break;
    }
  }
  kx::platform::SetVirtualTimeForTesting(false);
  std::printf("probe services changing reads fuzz: %lu devices, no finding\n", done);
  CAppState::CleanupAppState();
  std::filesystem::remove_all(root);
  return 0;
}
