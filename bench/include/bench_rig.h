// Set-up shared by the programs that time requests on the simulated bench:
// the default bench loaded and registered, and a SuperSpeed device walked
// through slot, contexts and SET_ADDRESS on one root port.
#pragma once

#include <rigsim/bench.h>

#include <drvchannel/devioctl.h>

#include <array>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace benchrig {

// The default bench file's bench, registered with the driver channel; a bench
// that cannot be had ends the program, since no figure would mean anything.
inline std::unique_ptr<rigsim::Bench> LoadDefaultBench() {
  auto bench = rigsim::Bench::Load(rigsim::Bench::DefaultBenchFile());
  if (!bench->Register()) std::abort();
  return bench;
}

// Enumerates the SuperSpeed device on `rootPort` through the channel. With
// `blockSetAddress` the slot is left in the default state, for a caller that
// addresses it itself; otherwise the channel addresses it.
inline tagXHCI_ENUMERATE EnumerateSuperSpeed(CXHCIDevIOCTL* channel, uint8_t rootPort, bool blockSetAddress) {
  tagXHCI_ENUMERATE rec{};
  rec.rootPort = rootPort;
  rec.speed = 3;
  rec.maxPacketSize0 = 512;
  channel->EnumerateGetSlotID(&rec, 24);
  channel->EnumerateAllocInputContext(&rec, 24);
  channel->EnumerateInitEPContext(&rec, 24);
  rec.blockSetAddress = blockSetAddress ? 1 : 0;
  channel->EnumerateSetAddress(&rec, 24);
  return rec;
}

// GET_DESCRIPTOR(device) on `ep0` as one waited transfer record: the 18
// bytes land in `data`, the completion signals `ov`, the byte count goes to
// `statusWord`, with the standard 5000 ms time-out.
inline _XHCI_TRANSFER_REQUEST GetDeviceDescriptorRecord(void* ep0, std::array<uint8_t, 18>& data,
                                                        CDevIOCTL::Overlapped& ov, uint32_t& statusWord) {
  _XHCI_TRANSFER_REQUEST req;
  req.endpointHandle = drvchannel::AddressOf(ep0);
  req.setup = {0x80, 6, 0x0100, 0, 18};
  req.dataLength = 18;
  req.dataAddress = drvchannel::AddressOf(data.data());
  req.dataDirection = 1;
  req.overlappedAddress = drvchannel::AddressOf(&ov);
  req.waitFlag = 1;
  req.statusWordAddress = drvchannel::AddressOf(&statusWord);
  req.timeoutMs = 5000;
  return req;
}

}  // namespace benchrig
