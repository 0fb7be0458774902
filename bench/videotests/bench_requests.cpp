// Round trips of the video control requests: a status read posted, SET_CUR
// with one status packet and its wait, through the template over a function
// that answers at once (what the template itself costs per request), and the
// simulated camera's control model serving the same exchange (a SET_CUR, the
// status packet it schedules and the endpoint's read of it).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <rigsim/bench_file.h>
#include <rigsim/uvc_controls.h>
#include <videotests/set_cur.h>

namespace {

// A function that takes every SET_CUR and has the packet of the change ready
// for the read posted before it.
class InstantRead : public uvc::StatusRead {
 public:
  RETURN_CODE Start(uint8_t* buffer, uint32_t length) override {
    static const uint8_t kPacket[6] = {0x01, 0x04, 0x00, 0x02, 0x00, 0x07};
    m_moved = length < sizeof kPacket ? length : sizeof kPacket;
    std::memcpy(buffer, kPacket, m_moved);
    return 0;
  }
  RETURN_CODE Wait(uint32_t) override { return 0; }
  RETURN_CODE Status() override { return static_cast<RETURN_CODE>(m_moved); }

 private:
  uint32_t m_moved = 0;
};

uvc::RequestServices InstantFunction() {
  uvc::RequestServices s;
  s.send = [](const tagTS_CONTROL_REQUEST& r) -> RETURN_CODE { return r.direction != 0 ? r.inLength : r.outLength; };
  s.newRead = []() -> std::unique_ptr<uvc::StatusRead> { return std::make_unique<InstantRead>(); };
  s.maxPacketSize = [] { return 16u; };
  s.cancelIo = [] {};
  return s;
}

void BM_SetCurAsyncTemplate(benchmark::State& state) {
  const uvc::RequestServices services = InstantFunction();
  std::vector<uint8_t> status(16);
  const uint8_t value = 7;
  for (auto _ : state) {
    tagTS_CONTROL_REQUEST r = uvc::ClassRequest(uvc::kSetCur, 2, 4, 0);
    const RETURN_CODE result = uvc::SetCurAsync<uint8_t>(services, &r, &value, {status.data(), 16, nullptr, true, 1});
    if (result != 0) state.SkipWithError("the request did not succeed");
    benchmark::DoNotOptimize(status.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SetCurAsyncTemplate);

void BM_ControlModelRoundTrip(benchmark::State& state) {
  rigsim::UvcControlSetup setup;
  rigsim::UvcControl c;
  c.entity = 4;
  c.selector = 2;
  c.length = 1;
  c.info = 0x13;
  rigsim::UvcField f;
  f.min = 0;
  f.max = 10;
  c.fields = {f};
  setup.controls = {c};
  setup.asyncDelayMs = 0;
  // A configuration with one VideoControl interface holding extension unit 4.
  const std::vector<uint8_t> set = {9, 2, 44, 0, 1, 1, 0, 0x80, 0x32,
                                    9, 4, 0, 0, 1, 0x0E, 0x01, 0, 0,
                                    13, 0x24, 0x01, 0x10, 0x01, 26, 0, 0x00, 0x6C, 0xDC, 0x02, 0, 0,
                                    13, 0x24, 0x06, 4, 0, 0, 0, 0, 0, 0, 1, 0, 1};
  rigsim::UvcControlModel model(setup, set);
  uint64_t now = 0;
  uint8_t value = 0;
  for (auto _ : state) {
    uint8_t data[1] = {static_cast<uint8_t>(value++ % 10)};
    const rigsim::DeviceReply r = model.Request({0x21, 0x01, 0x0200, 0x0400, 1}, data, now);
    auto packet = model.TakePacket(now);
    if (r.kind != rigsim::DeviceReply::Kind::Ack || !packet) state.SkipWithError("no round trip");
    benchmark::DoNotOptimize(packet);
    ++now;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ControlModelRoundTrip);

}  // namespace

BENCHMARK_MAIN();
