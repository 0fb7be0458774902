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
// And the isochronous loop-back tests' transfer: 3,072 bytes (the most a
// high-speed service interval carries) written isochronously and read back
// isochronously, then the driver's underrun record read, as TD 5.04 makes
// it, in virtual time as the suite harness runs it (the service intervals
// cost no real time): about 3 us of CPU, beside the bulk loop-back's 3.6.
#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/ts_event.h>
#include <rigservices/xhci_ts_interface.h>

#include "bench_rig.h"

#include <rigsim/bench.h>

#include <drvchannel/devioctl.h>
#include <drvchannel/driver_handles.h>

#include <benchmark/benchmark.h>
#include <platform/clock.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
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

  // An isochronous endpoint of the echo device carrying `perInterval` bytes
  // in each service interval (one per microframe).
  std::unique_ptr<CTestDeviceEndPoint> OpenIsochronous(uint8_t address, uint16_t perInterval) {
    auto endpoint = std::make_unique<CTestDeviceEndPoint>(iface.get(), device.get(), 0, false);
    endpoint->SetTransferType(TS_USB_ENDPOINT_ISOCHRONOUS);
    endpoint->SetEndPointAddress(address);
    endpoint->SetMaxPacketSize(kPacket);
    endpoint->SetMaxBurst(static_cast<unsigned char>(perInterval / kPacket - 1));
    endpoint->SetInterval(0);
    endpoint->SetBytesPerInterval(perInterval);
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

// One isochronous loop-back of 3,072 bytes per service interval: the write,
// the read back, the compare and the read of the underrun record.
void BM_IsochronousLoopBack(benchmark::State& state) {
  constexpr uint16_t kPerInterval = 3072;
  kx::platform::SetVirtualTimeForTesting(true);  // the service intervals pass in logical time
  std::optional<LoopBackRig> rig(std::in_place);
  auto out = rig->OpenIsochronous(0x03, kPerInterval);
  auto in = rig->OpenIsochronous(0x83, kPerInterval);
  std::vector<uint8_t> sent(kPerInterval);
  std::vector<uint8_t> back(kPerInterval);
  for (uint32_t i = 0; i < kPerInterval; ++i) sent[i] = static_cast<uint8_t>(i * 7);
  tagCHECK_OVERRUN_UNDERRUN counters{};
  for (auto _ : state) {
    if (out->DoTransfer(sent.data(), kPerInterval, nullptr, kTimeoutMs, 255, 0x10) !=
            static_cast<RETURN_CODE>(kPerInterval) ||
        in->DoTransfer(back.data(), kPerInterval, nullptr, kTimeoutMs, 255, 0x90) !=
            static_cast<RETURN_CODE>(kPerInterval) ||
        back != sent || out->CheckIsochUnderrun(&counters) != 0) {
      state.SkipWithError("isochronous loop-back failed");
      break;
    }
  }
  in.reset();
  out.reset();
  rig.reset();
  kx::platform::SetVirtualTimeForTesting(false);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{kPerInterval});
}
BENCHMARK(BM_IsochronousLoopBack);

}  // namespace
