// A SuperSpeed mass-storage device for the programs that time the storage
// tests' exchanges: a bench file from data/benches registered, one profile
// attached on a root port, enumerated and configured by hand as the loop-back
// benchmark does it, and bulk test endpoints made on it.
#pragma once

#include "bench_rig.h"

#include <drvchannel/driver_handles.h>
#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/xhci_ts_interface.h>
#include <rigsim/bench_file.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace benchrig {

struct SuperSpeedDisk {
  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CDriverHandles> handles;
  std::unique_ptr<CXHCITSInterface> iface;
  // Null when any step of the set-up failed: a program skips its figures
  // then, since the bench has no device to time.
  std::unique_ptr<CDevice> device;

  // `benchFile` is relative to the source tree's data/benches; with
  // `alternate` interface 0 is set to that alternate setting after the
  // configuration.
  SuperSpeedDisk(const char* benchFile, uint8_t rootPort, const char* profile,
                 std::optional<uint8_t> alternate = std::nullopt) {
    bench = std::make_unique<rigsim::Bench>(
        rigsim::ReadBenchFile(std::filesystem::path(KX_SOURCE_DIR) / "data/benches" / benchFile));
    if (!bench->Register() || bench->Attach(0, rootPort, profile)) return;
    handles = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    iface = std::make_unique<CXHCITSInterface>(handles.get());
    iface->SetStackName(TS_STACK_XHCI);
    if (iface->HCReset() != 0) return;
    tagXHCI_ENUMERATE rec = EnumerateSuperSpeed(iface->GetXHCIDevIOCTL(), rootPort, true);
    void* ep0 = iface->OpenEndPointHandleXHCI(rec.slotId, rootPort, 0, 0, 0, 512, 0, 0, 0, 0, 0, 0, 3);
    uint8_t address = 0;
    if (ep0 == nullptr || iface->EnumerateSetAddress(rec.slotId, &address) != 0) return;
    _USB_DEVICE_DESCRIPTOR descriptor{};
    descriptor.bMaxPacketSize0 = 9;
    device = std::make_unique<CDevice>(iface.get(), address, &descriptor, UsbSuperSpeed, 0, rootPort, 0, 0,
                                       rec.slotId, ep0);
    if (device->SetConfiguration(1) != 0 || (alternate && device->SetInterface(0, *alternate) < 0)) device.reset();
  }

  // A bulk test endpoint of 1024-byte packets at `address`, not yet opened.
  std::unique_ptr<CTestDeviceEndPoint> BulkEndpoint(uint8_t address) {
    auto e = std::make_unique<CTestDeviceEndPoint>(iface.get(), device.get(), 0, false);
    (void)e->SetTransferType(TS_USB_ENDPOINT_BULK);
    (void)e->SetEndPointAddress(address);
    (void)e->SetMaxPacketSize(1024);
    return e;
  }
};

}  // namespace benchrig
