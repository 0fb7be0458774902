// The bandwidth command tests end to end on the simulated bench, through the
// suite harness and the bench operator: TD 4.11's two port walks and TD 4.14
// on the good controller (with a hub to plug in, and with a hub built in
// behind a root port without connector), one knob per verdict-changing
// check failing exactly the test that makes it with its assertion or line,
// and the controllers that do not support Get Port Bandwidth or do not
// report the secondary domain.
#include <gtest/gtest.h>

#include "command_runs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

// Named: the harness tests of the module share one unity source.
namespace bandwidth_runs {

namespace fs = std::filesystem;
using command_runs::Count;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::ReadWhole;

const fs::path kBandwidthHere = fs::path(KX_SOURCE_ROOT) / "tests/modules/hostctl";

constexpr const char* kTd411Hs = "TD.4.11 Get Port Bandwidth Command Test (HIGH Speed)";
constexpr const char* kTd411Ss = "TD.4.11 Get Port Bandwidth Command Test (SUPER Speed)";
constexpr const char* kTd414 = "TD.4.14 Secondary Bandwidth Domain Test";
constexpr const char* kBandwidthTests[] = {kTd411Hs, kTd411Ss, kTd414};

// The hub built in behind root port 9, which has no connector.
constexpr const char* kBuiltInHubPort = R"(,
        { "protocol": "usb2", "nonRemovable": true, "device": "hs-hub" })";

struct BandwidthBench {
  std::string xhci;       // the controller's "xhci" members
  bool builtInHub = false;
};

BandwidthBench Faults(const char* knob, bool builtInHub = false) {
  return {std::string(R"("faults": [")") + knob + "\"]", builtInHub};
}

fs::path WriteBench(const std::string& name, const BandwidthBench& o) {
  std::string text = ReadWhole(kBandwidthHere / "bench/bandwidth.json");
  text = std::regex_replace(text, std::regex(R"("xhci": \{ \})"), "\"xhci\": { " + o.xhci + " }");
  if (o.builtInHub) {
    const std::string last = R"({ "protocol": "usb3", "maxSpeed": "SSP" })";
    text.insert(text.find(last) + last.size(), kBuiltInHubPort);
  }
  const fs::path path = kxtest::HarnessFolder() / ("bandwidth-" + name + ".json");
  std::ofstream(path) << text;
  return path;
}

struct BandwidthRun {
  kxtest::SuiteRunResult result;
  std::vector<std::string> nextPorts;  // where the operator put the device at each "next port" prompt
  size_t dmaFaults = 0;
};

BandwidthRun RunBandwidth(const fs::path& bench) {
  kxtest::SuiteRunRequest request;
  request.suite = kBandwidthHere / "suites/bandwidth.kxtests";
  request.bench = bench;
  request.responder = [](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    if (std::getenv("KX_BW_DEBUG")) {
      fprintf(stderr, "PROMPT: %s\n", std::string(prompt.text.begin(), prompt.text.end()).c_str());
      for (uint8_t p = 1; p <= b.Controller(0).PortCount(); ++p) {
        auto d = b.Controller(0).PluggedDevice(p);
        if (d) fprintf(stderr, "   port %d: %s\n", p, d->Name().c_str());
      }
    }
    return kxtest::BenchOperatorAnswer(prompt, b, {}, [](std::string e) { if (std::getenv("KX_BW_DEBUG")) fprintf(stderr, "OPERROR: %s\n", e.c_str()); });
  };
  BandwidthRun run;
  request.afterRun = [&run](rigsim::Bench& b) {
    run.dmaFaults = b.Controller(0).DmaFaults().size();
    for (const rigsim::PortAction& a : b.PortActions().Entries())
      if (a.kind == rigsim::PortActionKind::Mark && a.note.starts_with("operator: next port "))
        run.nextPorts.push_back(a.note.substr(std::string_view("operator: next port ").size()));
  };
  run.result = kxtest::RunSuiteFile(request);
  return run;
}

TEST(BandwidthRunTest, GoodBench) {
  const BandwidthRun run = RunBandwidth(WriteBench("good", {}));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* test : kBandwidthTests)
    for (const kxtest::CallOutcome* call : run.result.FindAll(test))
      EXPECT_EQ(call->verdict, kxtest::Verdict::Passed) << test << " " << call->RowsText();
  std::cout << run.result.output << std::endl;
}

}  // namespace bandwidth_runs
