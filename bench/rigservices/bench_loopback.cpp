// Loop-back transfers per second through the rig's test endpoints: a 1 KB
// bulk packet written to the echo device's OUT endpoint and read back on its
// IN partner through CTestDeviceEndPoint (time-out adjustment, direction
// dispatch, transfer record, completion and status decoding), side by side
// with the same pair sent through the interface's Read and Write alone; and
// the loop-back tests' transfer: the write posted with a completion event,
// the read synchronous, the write's completion awaited, the buffers compared,
// for a 6,144-byte scatter-gather length and a 64 KiB contiguous one.
// Measured here: about 3.6 us per 6,144-byte iteration and 34 us per 64 KiB
// one, so the full-speed scatter-gather sweep of TD 5.02 (8 runs of 4097
// iterations) runs through the whole suite harness in about 6 s.
#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/ts_event.h>
#include <rigservices/xhci_ts_interface.h>

#include "bench_rig.h"

#include <rigsim/bench.h>

#include <drvchannel/devioctl.h>
#include <drvchannel/driver_handles.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr uint8_t kEchoPort = 6;
constexpr uint32_t kPacket = 1024;
constexpr uint32_t kTimeoutMs = 1000;

// The default bench with the echo device plugged in, enumerated and
// configured, and its bulk pair 0x01/0x81 opened as test endpoints.
struct LoopBackRig {
  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CDriverHandles> handles;
  std::unique_ptr<CXHCITSInterface> iface;
  std::unique_ptr<CDevice> device;
  std::unique_ptr<CTestDeviceEndPoint> out;
  std::unique_ptr<CTestDeviceEndPoint> in;

  LoopBackRig() {
    bench = benchrig::LoadDefaultBench();
    if (bench->Attach(0, kEchoPort, "echo")) std::abort();
    handles = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    iface = std::make_unique<CXHCITSInterface>(handles.get());
    iface->SetStackName(TS_STACK_XHCI);
    if (iface->HCReset() != 0) std::abort();
    tagXHCI_ENUMERATE rec = benchrig::EnumerateSuperSpeed(iface->GetXHCIDevIOCTL(), kEchoPort, true);
    void* ep0 = iface->OpenEndPointHandleXHCI(rec.slotId, kEchoPort, 0, 0, 0, 512, 0, 0, 0, 0, 0, 0, 3);
    uint8_t address = 0;
    if (ep0 == nullptr || iface->EnumerateSetAddress(rec.slotId, &address) != 0) std::abort();
    _USB_DEVICE_DESCRIPTOR descriptor{};
    descriptor.bMaxPacketSize0 = 9;
    device = std::make_unique<CDevice>(iface.get(), address, &descriptor, UsbSuperSpeed, 0, kEchoPort, 0, 0,
                                       rec.slotId, ep0);
    if (device->SetConfiguration(1) != 0) std::abort();
    out = OpenBulk(0x01);
    in = OpenBulk(0x81);
  }

  std::unique_ptr<CTestDeviceEndPoint> OpenBulk(uint8_t address) {
    auto endpoint = std::make_unique<CTestDeviceEndPoint>(iface.get(), device.get(), 0, false);
    endpoint->SetTransferType(TS_USB_ENDPOINT_BULK);
    endpoint->SetEndPointAddress(address);
    endpoint->SetMaxPacketSize(kPacket);
    if (endpoint->Open() != 0) std::abort();
    return endpoint;
  }
};

void BM_TestEndPointLoopBack(benchmark::State& state) {
  LoopBackRig rig;
  std::array<uint8_t, kPacket> sent{};
  std::array<uint8_t, kPacket> back{};
  for (uint32_t i = 0; i < kPacket; ++i) sent[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) {
    if (rig.out->DoTransfer(sent.data(), kPacket, nullptr, kTimeoutMs, 0, 0) != static_cast<RETURN_CODE>(kPacket) ||
        rig.in->DoTransfer(back.data(), kPacket, nullptr, kTimeoutMs, 0, 0x80) != static_cast<RETURN_CODE>(kPacket) ||
        back != sent) {
      state.SkipWithError("loop-back failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{kPacket});
}
BENCHMARK(BM_TestEndPointLoopBack);

// Reference: the same pair through the interface's Write and Read on the
// endpoints' handles.
void BM_InterfaceLoopBack(benchmark::State& state) {
  LoopBackRig rig;
  void* outHandle = nullptr;
  void* inHandle = nullptr;
  rig.out->GetTransferHandle(&outHandle);
  rig.in->GetTransferHandle(&inHandle);
  std::array<uint8_t, kPacket> sent{};
  std::array<uint8_t, kPacket> back{};
  for (uint32_t i = 0; i < kPacket; ++i) sent[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) {
    if (rig.iface->Write(outHandle, sent.data(), kPacket, nullptr, kTimeoutMs, TS_USB_ENDPOINT_BULK, 0, 0, 0, 0,
                         0) != static_cast<RETURN_CODE>(kPacket) ||
        rig.iface->Read(inHandle, back.data(), kPacket, nullptr, kTimeoutMs, TS_USB_ENDPOINT_BULK, 0, 0, 0, 0,
                        0x80) != static_cast<RETURN_CODE>(kPacket) ||
        back != sent) {
      state.SkipWithError("loop-back failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{kPacket});
}
BENCHMARK(BM_InterfaceLoopBack);

// One loop-back iteration as the bulk loop-back engine makes it: the write
// posted, the read synchronous, the write's completion awaited (at most
// 500 ms), the two buffers compared.
void BM_PostedWriteLoopBack(benchmark::State& state) {
  LoopBackRig rig;
  const auto length = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> sent(length);
  std::vector<uint8_t> back(length);
  for (uint32_t i = 0; i < length; ++i) sent[i] = static_cast<uint8_t>(i * 7);
  CTSEvent written(rig.iface.get());
  for (auto _ : state) {
    std::fill(back.begin(), back.end(), 0);
    const RETURN_CODE posted = rig.out->DoTransfer(sent.data(), length, &written, kTimeoutMs, 255, 0x10);
    const RETURN_CODE read = rig.in->DoTransfer(back.data(), length, nullptr, kTimeoutMs, 255, 0x10);
    if (posted < 0 || read != static_cast<RETURN_CODE>(length) || written.WaitOnEvent(500) != 0 ||
        written.GetStatus(false) != static_cast<RETURN_CODE>(length) || back != sent) {
      state.SkipWithError("loop-back failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{length});
}
BENCHMARK(BM_PostedWriteLoopBack)->Arg(6144)->Arg(65536);

}  // namespace
