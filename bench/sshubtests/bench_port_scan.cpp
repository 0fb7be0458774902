// One pass of the downstream-device scan over the 15 ports of a hub under
// test (GET_STATUS to each port through the rig services and the simulated
// stack, the connection bit gathered into a mask) beside 15 plain port status
// reads in the same run. The scan should cost within 10% of the plain reads.
#include <enumeration_rig.h>

#include <checkkit/check_log.h>
#include <rigservices/hub_device.h>
#include <rigsim/bench_file.h>
#include <sshubtests/hub_helpers.h>
#include <sshubtests/port_procedures.h>

#include <benchmark/benchmark.h>

namespace {

// One SuperSpeed hub of 15 ports on a USB 3 root port, a device on ports 1 and 15.
constexpr const char* kBench = R"({
  "controllers": [ { "ports": [ { "protocol": "usb3", "device": "hub" } ] } ],
  "devices": {
    "hub": { "speed": "SS", "model": "hub", "hub": { "ports": 15, "downstream": { "1": "one", "15": "two" } },
      "descriptors": {
        "device": "12 01 20 03 09 00 03 09 5C 7A 31 48 00 01 00 00 00 01",
        "configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 13 02 00 08  06 30 00 00 02 00"] } },
    "one": { "speed": "SS", "descriptors": {
        "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 00 00 00 01",
        "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "two": { "base": "one" }
  }
})";

struct HubRig {
  benchrig::EnumerationRig rig{std::make_unique<rigsim::Bench>(rigsim::ParseBenchText(kBench, "hub.json", "."))};
  std::unique_ptr<CDeviceNode> tree = rig.Tree();
  CHubDevice* hub = nullptr;

  HubRig() {
    CDeviceNodeList* children = tree ? tree->GetChildren() : nullptr;
    for (CDeviceNode* child = children ? children->GetFirst() : nullptr; child; child = children->GetNext())
      if (auto* found = dynamic_cast<CHubDevice*>(child->GetDevice())) hub = found;
  }
};

void BM_DownstreamDeviceScan(benchmark::State& state) {
  HubRig rig;
  if (rig.hub == nullptr) return state.SkipWithError("no hub enumerated");
  checkkit::LoggerCheckLog log(nullptr);
  const sshub::HubAccess access = sshub::AccessTo(rig.hub);
  for (auto _ : state) {
    uint16_t connected = 0;
    if (sshub::GetDSDeviceConfiguration(log, access, 15, 0, connected) < 0 || connected != 0x8002)
      return state.SkipWithError("the scan did not find the devices on ports 1 and 15");
  }
  state.SetItemsProcessed(state.iterations() * 15);
}

void BM_PlainPortStatusReads(benchmark::State& state) {
  HubRig rig;
  if (rig.hub == nullptr) return state.SkipWithError("no hub enumerated");
  for (auto _ : state) {
    for (uint8_t port = 1; port <= 15; ++port) {
      _FW_USB_PORT_STATUS_AND_CHANGE status{};
      if (rig.hub->GetHubPort(port)->GetPortStatus(&status) < 0) return state.SkipWithError("a port status read failed");
      benchmark::DoNotOptimize(status);
    }
  }
  state.SetItemsProcessed(state.iterations() * 15);
}

BENCHMARK(BM_DownstreamDeviceScan)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainPortStatusReads)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
