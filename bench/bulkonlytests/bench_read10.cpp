// One-block READ(10) exchanges through the bulk-only transport (CBW, data,
// CSW with every check) against the simulated flash drive, beside the same
// three transfers sent bare on the endpoints: what the transport's checks
// cost over the stack's own work.
#include <ss_disk_rig.h>

#include <bulkonlytests/transport.h>
#include <rigservices/ts_event.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// The boot disk of the mass-storage bench on its USB 3 root port.
constexpr uint8_t kDiskPort = 3;

// Opens the disk's two bulk endpoints and points the transport's callbacks at them, so the checked
// and the bare benchmark use the same pipes. Set-up failures do not throw: they leave disk.device,
// out or in null, and callers must test all three before using services. The callbacks capture
// this, so the object must stay where it was built. disk is declared first and is therefore
// destroyed last, after the endpoints.
struct FlashRig {
  benchrig::SuperSpeedDisk disk{"msc.json", kDiskPort, "bot-boot-disk"};
  std::unique_ptr<CTestDeviceEndPoint> out;
  std::unique_ptr<CTestDeviceEndPoint> in;
  bot::TransportServices services;

  FlashRig() {
    if (!disk.device) return;
    out = Open(0x02);
    in = Open(0x81);
    // Endpoint numbers without the direction bit: address 0x81 is number 1 with bit 7 set for IN.
    services.outNumber = 2;
    services.inNumber = 1;
    // The last argument is ignored, because Transfer applies its own limits.
    services.bulk = [this](bot::Pipe pipe, uint8_t* buffer, uint32_t& length, uint32_t) {
      return Transfer(pipe == bot::Pipe::In ? in.get() : out.get(), buffer, length);
    };
    services.endpointStatus = [this](uint8_t address, uint16_t& status) {
      std::array<uint8_t, 2> bytes{};
      const RETURN_CODE rc = disk.device->GetStatus(TS_RECIPIENT_ENDPOINT, address, 2, bytes.data());
      // The status arrives low byte first, so bytes 01 00 give 1, the halted state. status is
      // written even when GetStatus fails, so rc must be looked at first.
      status = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
      return rc;
    };
    services.clearHalt = [this](uint8_t address) { return disk.device->ClearEndPointHalt(address, true); };
    services.reopen = [this](bot::Pipe pipe) {
      CTestDeviceEndPoint* e = pipe == bot::Pipe::In ? in.get() : out.get();
      (void)e->CommitChanges(false, true);
      (void)e->ReOpenEndpoint();
    };
    // Reports 0 without sending anything or touching the buffer, so a class request made through
    // this hook has no effect on the device.
    services.classRequest = [](uint8_t, bool, uint8_t*, uint16_t, uint16_t) { return RETURN_CODE{0}; };
    services.resetDevice = [] { return false; };
  }

  std::unique_ptr<CTestDeviceEndPoint> Open(uint8_t address) {
    auto e = disk.BulkEndpoint(address);
    // When Open fails, the endpoint object is destroyed here and the caller gets null.
    return e->Open() == 0 ? std::move(e) : nullptr;
  }

  // Runs one transfer to its end. length is the requested size on entry and the transferred count
  // on return; a refused start or a time-out leaves it unchanged.
  RETURN_CODE Transfer(CTestDeviceEndPoint* endpoint, uint8_t* buffer, uint32_t& length) {
    CTSEvent event(disk.iface.get(), TS_EVENT_DEFAULT);
    const RETURN_CODE started = endpoint->DoTransfer(buffer, length, &event, 10000, 255, 0);
    // Only a negative code with bit 30 clear ends the call here: 0x80070057 returns at once, while
    // 0xC0000001 goes on to the wait like a started transfer.
    if (started < 0 && (started & 0x40000000) == 0) return started;
    // After a time-out the I/O is cancelled and then awaited without limit, because the event
    // lives in this stack frame and the buffer belongs to the caller. Returning earlier could let
    // a late completion write to either of them.
    if (event.WaitOnEvent(10000) != 0) {
      (void)disk.iface->CancelIo(event.GetOverlapped());
      (void)event.WaitOnEvent(kx::platform::kInfinite);
      return bot::kTimeout;
    }
    const RETURN_CODE rc = event.GetStatus(false);
    length = event.GetLengthTransfered();
    return rc;
  }
};

// A log that keeps nothing: the figures are the exchange's own.
class QuietLog : public bot::BotLog {
 public:
  void AssertUsb2At(TEST_STATUS, uint32_t) override {}

 protected:
  void Write(TEST_STATUS, const char*) override {}
};

// Sends TEST UNIT READY (opcode 0, no data) up to ten times without a pause. A negative result
// gives up at once, while a non-zero status is tried again. status starts at 1, so an exchange
// that never fills it does not count as ready.
bool WaitReady(FlashRig& flash, QuietLog& log) {
  for (int i = 0; i < 10; ++i) {
    uint8_t status = 1;
    bot::BOTSenseResult sense;
    const bot::CommandBlockWrapper tur = bot::MakeCbw(0, 0, 0, {0, 0, 0, 0, 0, 0});
    if (bot::IssueCommand(log, flash.services, tur, bot::kCbwLength, nullptr, nullptr, nullptr, &status, &sense, false,
                          1) < 0)
      return false;
    if (status == 0) return true;
  }
  return false;
}

void BM_Read10ThroughTheTransport(benchmark::State& state) {
  FlashRig flash;
  QuietLog log;
  if (flash.disk.device == nullptr || !flash.out || !flash.in || !WaitReady(flash, log))
    return state.SkipWithError("no bulk-only device ready on the bench");
  // Bytes 2 to 5 of the command hold block address 0 and bytes 7 and 8 the count 1, so the 512
  // expected bytes assume a 512-byte block.
  const bot::CommandBlockWrapper read = bot::MakeCbw(0, bot::kDataIn, 512, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
  std::vector<uint8_t> data(512);
  for (auto _ : state) {
    // length is both input and output, so it is set again on each pass. The 0xFF status keeps an
    // unfilled status from passing as success.
    uint32_t length = 512;
    uint32_t residue = 0;
    uint8_t status = 0xFF;
    bot::BOTSenseResult sense;
    if (bot::IssueCommand(log, flash.services, read, bot::kCbwLength, data.data(), &length, &residue, &status, &sense,
                          false, 1) != 0 ||
        status != 0 || length != 512)
      return state.SkipWithError("READ(10) failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Read10AsBareTransfers(benchmark::State& state) {
  FlashRig flash;
  QuietLog log;
  if (flash.disk.device == nullptr || !flash.out || !flash.in || !WaitReady(flash, log))
    return state.SkipWithError("no bulk-only device ready on the bench");
  // Encoded once before the loop, so building the wrapper is not part of the bare figure.
  const std::array<uint8_t, 32> cbw =
      bot::MakeCbw(0, bot::kDataIn, 512, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}).Encode();
  std::vector<uint8_t> data(512);
  std::array<uint8_t, 13> csw{};
  for (auto _ : state) {
    std::array<uint8_t, 32> bytes = cbw;
    uint32_t cbwLength = bot::kCbwLength, dataLength = 512, cswLength = 13;
    // The order is fixed by the bulk-only protocol: command, data, status. The || chain stops at
    // the first failure. Of the CSW only the length of 13 is checked, not its contents.
    if (flash.Transfer(flash.out.get(), bytes.data(), cbwLength) < 0 ||
        flash.Transfer(flash.in.get(), data.data(), dataLength) < 0 ||
        flash.Transfer(flash.in.get(), csw.data(), cswLength) < 0 || cswLength != 13)
      return state.SkipWithError("a bare transfer failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall time is used because Transfer blocks on an event, and the thread's processor time would
// leave that wait out.
BENCHMARK(BM_Read10ThroughTheTransport)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Read10AsBareTransfers)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
