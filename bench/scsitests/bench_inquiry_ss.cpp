// SuperSpeed INQUIRY exchanges of the UAS tests (Command IU on the command
// pipe, the data and the Sense IU on the tag's streams, all three posted
// before one wait for all) against the simulated UAS disk, beside a plain
// bulk transfer on the same device (the Command IU alone, waited for).
#include <ss_disk_rig.h>

#include <platform/event.h>
#include <rigservices/ts_event.h>
#include <scsitests/ius.h>

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

namespace {

constexpr uint8_t kDiskPort = 3;
constexpr uint16_t kStreams = 16;
constexpr uint16_t kMaxPsa = 3;
constexpr uint16_t kTag = 1;

struct UasRig {
  benchrig::SuperSpeedDisk disk{"uas.json", kDiskPort, "uas-ss", uint8_t{1}};
  std::unique_ptr<CTestDeviceEndPoint> command;
  std::unique_ptr<CTestDeviceEndPoint> status;
  std::unique_ptr<CTestDeviceEndPoint> dataIn;
  std::unique_ptr<CTestDeviceEndPoint> statusStream;
  std::unique_ptr<CTestDeviceEndPoint> dataStream;
  std::array<CTSEvent, 3> events;

  UasRig() {
    if (!disk.device) return;
    for (CTSEvent& e : events) e.InitializeManualReset(disk.iface.get(), TS_EVENT_DEFAULT);
    command = disk.BulkEndpoint(0x01);
    if (command->Open() != 0) command.reset();
    status = disk.BulkEndpoint(0x82);
    dataIn = disk.BulkEndpoint(0x83);
    if (status->OpenStreams(kStreams, kMaxPsa) != 0 || dataIn->OpenStreams(kStreams, kMaxPsa) != 0) return;
    statusStream = std::make_unique<CTestDeviceEndPoint>(status->GetStream(kTag), status.get());
    dataStream = std::make_unique<CTestDeviceEndPoint>(dataIn->GetStream(kTag), dataIn.get());
  }
  bool Ready() const { return disk.device && command && statusStream && dataStream; }

  // Posts the transfers, then waits for all of them: false when one failed.
  bool Exchange(std::initializer_list<std::pair<CEndPoint*, std::pair<uint8_t*, uint32_t>>> transfers) {
    std::vector<kx::platform::Event*> waits;
    size_t slot = 0;
    for (const auto& [endpoint, buffer] : transfers) {
      (void)events[slot].ResetEvent();
      const RETURN_CODE rc = endpoint->DoTransfer(buffer.first, buffer.second, &events[slot], 20000, 0xFF, 0);
      if (rc < 0 && (rc & 0x40000000) == 0) return false;
      waits.push_back(events[slot].GetEvent());
      ++slot;
    }
    if (kx::platform::WaitForMultiple(waits, true, 20000) == kx::platform::kWaitTimeout) {
      (void)disk.iface->CancelIo(nullptr);
      (void)kx::platform::WaitForMultiple(waits, true, kx::platform::kInfinite);
      return false;
    }
    for (size_t i = 0; i < slot; ++i)
      if (events[i].GetStatus(true) < 0) return false;
    return true;
  }
};

void BM_InquiryExchangeSs(benchmark::State& state) {
  UasRig rig;
  if (!rig.Ready()) return state.SkipWithError("no UAS device on the bench");
  uas::CommandIu iu{};
  (void)uas::BuildCommandIU(iu, 0x12, kTag);
  std::array<uint8_t, 224> data{};
  std::array<uint8_t, 16> sense{};
  for (auto _ : state) {
    if (!rig.Exchange({{rig.command.get(), {iu.data(), 32}},
                       {rig.dataStream.get(), {data.data(), 224}},
                       {rig.statusStream.get(), {sense.data(), 16}}}) ||
        sense[0] != uas::kSenseIuId || sense[6] != uas::kStatusGood)
      return state.SkipWithError("INQUIRY failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainBulkTransferSs(benchmark::State& state) {
  UasRig rig;
  if (!rig.Ready()) return state.SkipWithError("no UAS device on the bench");
  uas::CommandIu iu{};
  (void)uas::BuildCommandIU(iu, 0x00, kTag);
  std::array<uint8_t, uas::UAS_STATUS_BUFFER_SIZE> sense{};  // the first one carries the power-up unit attention
  for (auto _ : state) {
    // The Command IU alone, then its Sense IU, each waited for on its own.
    if (!rig.Exchange({{rig.command.get(), {iu.data(), 32}}}) ||
        !rig.Exchange({{rig.statusStream.get(), {sense.data(), uas::UAS_STATUS_BUFFER_SIZE}}}))
      return state.SkipWithError("a bulk transfer failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_InquiryExchangeSs)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainBulkTransferSs)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
