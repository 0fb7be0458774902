// A command as a host-controller test pays for it: HostExecuteCommand of a
// No Op through the module (TRB placed on the command ring, doorbell, the
// completion awaited on the primary event ring, ERDP written) and the
// simulated controller behind the driver channel. The counter is commands
// per second. With the bring-up's interrupt moderation (IMODI 4000, 1 ms)
// each completion waits for the moderation interval; without it the figure
// is the module's and the model's own cost. TD 4.10's 3,072 Set LTV commands
// (every BELT value from 0x400 to 0xFFF, each completion judged as the test
// judges it) are measured the same way, in processor time of all threads.
#include <hostctl/commands.h>
#include <hostctl/controller_command_tests.h>
#include <hostctl/host_state.h>
#include <hostctl/suite.h>

#include <rigservices/test_services.h>
#include <rigservices/xhci_ts_interface.h>
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr const char* kBench = R"({
  "controllers": [ { "xhci": { "ltc": 1 }, "ports": [ { "protocol": "usb2" }, { "protocol": "usb3" } ] } ],
  "devices": {} })";

// A suite on the bench's controller in primitive mode, with an initialised
// host state; anything missing ends the program, since no figure would mean
// anything.
struct Rig {
  Rig() {
    bench = std::make_unique<rigsim::Bench>(rigsim::ParseBenchText(kBench, "bench_hostctl", "."));
    if (!bench->Register()) std::abort();
    suite = std::make_unique<CXHCITestSuite>();
    auto* services = new CXhciTestServices;
    suite->AdoptTestServices(services);
    if (services->SelectStack(static_cast<tagTS_STACK_NAME>(5), 1) < 0) std::abort();
    SetCurrentSuite(suite.get());
    if (GetXhciTSInterface(suite.get())->SetPrimitiveMode(true) < 0) std::abort();
    if (services->SelectHostController(services->FindFirstHC(), true, false) < 0) std::abort();
    state = std::make_unique<HOST_CONTROLLER_STATE>();
    ReadHostStateFlags(*state);
    suite->hostState = state.get();
    HostInitialize(*state);
  }
  ~Rig() {
    HostTeardown(*state);
    suite->hostState = nullptr;
    state.reset();
    SetCurrentSuite(nullptr);
    suite.reset();
  }
  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CXHCITestSuite> suite;
  std::unique_ptr<HOST_CONTROLLER_STATE> state;
};

void BM_HostExecuteCommandNoOp(benchmark::State& s) {
  Rig rig;
  if (s.range(0) == 0) CXHCITestSuite::WriteRegister32(kRuntimeSpace, 0x24, 0);  // IMOD of interrupter 0
  const CXHCICommandTrb noOp(kTrbNoOpCommand);
  CXHCIEventTrb event;
  for (auto _ : s) {
    HostExecuteCommand(*rig.state, event, noOp, kCommandTimeoutMs);
    if (event.CompletionCode() != 1) s.SkipWithError("the No Op did not complete with success");
  }
  s.counters["commands/s"] = benchmark::Counter(static_cast<double>(s.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostExecuteCommandNoOp)->ArgName("moderated")->Arg(1)->Arg(0)->UseRealTime();

void BM_SetLtvEveryBelt(benchmark::State& s) {
  Rig rig;
  if (s.range(0) == 0) CXHCITestSuite::WriteRegister32(kRuntimeSpace, 0x24, 0);  // IMOD of interrupter 0
  constexpr uint32_t kSetLtvCommand = 20;
  constexpr uint32_t kWaitMs = 100;
  CXHCIEventTrb event;
  for (auto _ : s) {
    for (uint32_t pass = 0; pass < 3; ++pass) {
      for (uint32_t index = 0; index < 1024; ++index) {
        CXHCICommandTrb command(kSetLtvCommand);
        command.words[3] |= hostctl::BeltValue(pass, index) << 16;
        HostExecuteCommand(*rig.state, event, command, kWaitMs);
        if (hostctl::JudgeSetLtvCompletion(event, 0x0120).failed) s.SkipWithError("a Set LTV did not pass");
      }
    }
  }
  s.counters["commands/s"] = benchmark::Counter(3072.0 * static_cast<double>(s.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SetLtvEveryBelt)
    ->ArgName("moderated")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
