// The command tests' runs through the suite harness: the bench (one
// controller with two USB 2 ports and a USB 3 port that reaches SuperSpeed
// Plus, and a pile with a device of every speed, a second full-speed
// compliance device and a high-speed hub), the group suite
// `suites/commands.kxtests` with its speed variables set, and the checks
// every run makes.
#pragma once

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <rigsim/bench.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace command_runs {

namespace fs = std::filesystem;

inline const fs::path kCommandsHere = fs::path(KX_SOURCE_ROOT) / "tests/modules/hostctl";

struct BenchOptions {
  std::string xhci;        // members of the controller's "xhci" object
  int slots = 4;
  bool builtIn = false;    // a built-in device on a USB 2 and on a USB 3 root port without connector
  bool usb3 = true;        // without: USB 2 ports only
  std::string ssp;         // more members of the SuperSpeed Plus device
  std::string controller;  // more members of the controller object
  std::string ssKnobs;     // the "knobs" of the SuperSpeed compliance device
};

inline fs::path WriteBench(const std::string& name, const BenchOptions& o) {
  std::string ports = R"({ "protocol": "usb2" }, { "protocol": "usb2" })";
  // Plain devices: a descriptor set of the speed (bcdUSB, bMaxPacketSize0, product).
  const auto plain = [](const char* speed, const char* device, const std::string& more = {}) {
    return std::string(R"({ "speed": ")") + speed + R"(", "descriptors": { "device": ")" + device +
           R"(", "configurations": ["09 02 09 00 00 01 00 80 32"])" + more + " } }";
  };
  // The pile: compliance devices at full, high and SuperSpeed, plain ones at
  // low speed and SuperSpeed Plus (a compliance device there could be
  // switched to another speed by a test and no longer offer its own). The
  // SuperSpeed Plus device's BOS declares its receive and transmit sublink
  // speeds (Gen 2, 10 Gb/s).
  std::string devices = R"("fs": { "speed": "FS", "model": "compliance" },
        "fs2": { "speed": "FS", "model": "compliance" },
        "hs-hub": { "speed": "HS", "model": "hub", "hub": { "ports": 4, "deviceRemovable": "0x0000" },
          "descriptors": { "device": "12 01 00 02 09 00 01 40 5C 7A 18 48 00 01 00 00 00 01",
            "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"] } },
        "hs": { "speed": "HS", "model": "compliance" },
        "ss": { "speed": "SS", "model": "compliance", "identity": "superMutt")" +
                        (o.ssKnobs.empty() ? std::string() : R"(, "knobs": { )" + o.ssKnobs + " }") + R"( },
        "ls": )" + plain("LS", "12 01 10 01 00 00 00 08 5C 7A 22 00 00 01 00 00 00 01") + R"(,
        "ssp": )" + plain("SSP", "12 01 20 03 00 00 00 09 5C 7A 24 00 00 01 00 00 00 01",
                          R"(, "bos": "05 0F 19 00 01  14 10 0A 00 01 00 00 00 00 11 00 00 30 40 0A 00 B0 40 0A 00")");
  if (!o.ssp.empty()) devices.insert(devices.size() - 2, ", " + o.ssp);
  if (o.builtIn) {
    ports += R"(, { "protocol": "usb2", "nonRemovable": true, "device": "built-in-hs" })"
             R"(, { "protocol": "usb3", "nonRemovable": true, "device": "built-in-ss" })";
    devices += R"(, "built-in-hs": )" + plain("HS", "12 01 00 02 00 00 00 40 5C 7A 21 00 00 01 00 00 00 01") +
               R"(, "built-in-ss": )" + plain("SS", "12 01 20 03 00 00 00 09 5C 7A 23 00 00 01 00 00 00 01");
  }
  if (o.usb3) ports += R"(, { "protocol": "usb3", "maxSpeed": "SSP" })";
  const std::string text =
      R"({ "controllers": [ { "name": "Simulated xHCI test stack #0", "hostId": "KX simulated xHCI controller", )"
      R"("slots": )" + std::to_string(o.slots) + (o.controller.empty() ? "" : ", " + o.controller) + R"(, "xhci": { )" + o.xhci + R"( }, "ports": [ )" + ports +
      R"( ] } ], "devices": { )" + devices + " } }";
  const fs::path path = kxtest::HarnessFolder() / (name + ".json");
  std::ofstream(path) << text;
  return path;
}

inline std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using Defines = std::vector<std::pair<std::string, int>>;

// The group suite with its BYTE variables set.
inline fs::path CommandsSuite(const Defines& defines) {
  std::string text = ReadWhole(kCommandsHere / "suites/commands.kxtests");
  std::string name = "commands";
  for (const auto& [define, value] : defines) {
    const std::regex at("<Define name=\"" + define + "\" type=\"BYTE\" value=\"[0-9]+\"/>");
    text = std::regex_replace(text, at, "<Define name=\"" + define + "\" type=\"BYTE\" value=\"" + std::to_string(value) + "\"/>");
    name += "-" + std::to_string(value);
  }
  const fs::path out = kxtest::HarnessFolder() / (name + ".kxtests");
  std::ofstream(out) << text;
  return out;
}

struct CommandsRun {
  kxtest::SuiteRunResult result;
  size_t dmaFaults = 0;
};

inline CommandsRun RunCommands(const fs::path& bench, const Defines& defines) {
  kxtest::SuiteRunRequest request;
  request.suite = CommandsSuite(defines);
  request.bench = bench;
  CommandsRun run;
  request.afterRun = [&](rigsim::Bench& b) { run.dmaFaults = b.Controller(0).DmaFaults().size(); };
  run.result = kxtest::RunSuiteFile(request);
  return run;
}

// TD 4.02 and TD 4.13 with their speeds.
inline CommandsRun RunCommands(const fs::path& bench, int addressSpeed = 3, int disableSpeed = 3) {
  return RunCommands(bench, {{"AddressSpeed", addressSpeed}, {"DisableSpeed", disableSpeed}});
}

inline const kxtest::CallOutcome& Call(const kxtest::SuiteRunResult& run, const char* name) {
  const kxtest::CallOutcome* call = run.Find(name);
  if (call == nullptr) throw std::runtime_error(std::string(name) + " did not run:\n" + run.output);
  return *call;
}

inline void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty()) << run.operatorErrors.front();
}

// A group suite's text with only the tests whose labels are in `keep` (all
// when empty); a port walk's group goes with its test.
inline std::string KeepOnlyTests(std::string text, const std::vector<std::string>& keep) {
  if (keep.empty()) return text;
  static const std::regex test(
      R"re(    <(?:Function name="TD_[^"]*" label="([^"]*)"[^>]*>[\s\S]*?</Function>|Group name="([^"]*) port walk"[\s\S]*?\n    </Group>)\n)re");
  std::string kept;
  auto from = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), test), end; it != end; ++it) {
    kept.append(from, text.cbegin() + it->position());
    const std::string label = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    if (std::find(keep.begin(), keep.end(), label) != keep.end()) kept += it->str();
    from = text.cbegin() + it->position() + it->length();
  }
  kept.append(from, text.cend());
  return kept;
}

// A bench file's text with a four-port high-speed hub, "hub4", added to its
// devices (for a root port that names it).
inline std::string WithHub4(std::string bench) {
  const std::string devices = "\"devices\": {";
  const size_t at = bench.find(devices);
  if (at == std::string::npos) throw std::runtime_error("the bench has no devices");
  bench.insert(at + devices.size(), R"(
    "hub4": {
      "speed": "HS", "model": "hub",
      "hub": { "ports": 4, "deviceRemovable": "0x0000" },
      "descriptors": {
        "device": "12 01 00 02 09 00 01 40 5C 7A 18 48 00 01 00 00 00 01",
        "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"]
      }
    },)");
  return bench;
}

inline bool Has(const kxtest::SuiteRunResult& run, const std::string& text) {
  return run.output.find(text) != std::string::npos;
}

inline size_t Count(const kxtest::SuiteRunResult& run, const std::string& text) {
  size_t n = 0;
  for (size_t at = run.output.find(text); at != std::string::npos; at = run.output.find(text, at + 1)) ++n;
  return n;
}

// The call failed with the one catalogue row `assertion`, or with no row at
// all when it is 0 (a failure that only logs its line).
inline void ExpectFailedWith(const kxtest::SuiteRunResult& run, const char* label, uint32_t assertion) {
  const kxtest::CallOutcome& call = Call(run, label);
  EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << label << " " << call.RowsText() << "\n" << run.output;
  if (assertion != 0) {
    EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, assertion)) << label << " " << call.RowsText();
    EXPECT_EQ(call.rows.size(), 1u) << label << " " << call.RowsText();
  } else {
    EXPECT_TRUE(call.rows.empty()) << label << " " << call.RowsText();
  }
}

// The call ended neither failed nor aborted, and logged no catalogue row.
inline void ExpectNotFailed(const kxtest::SuiteRunResult& run, const char* label) {
  const kxtest::CallOutcome& call = Call(run, label);
  EXPECT_NE(call.verdict, kxtest::Verdict::Failed) << label << " " << call.RowsText() << "\n" << run.output;
  EXPECT_NE(call.verdict, kxtest::Verdict::Aborted) << label;
  EXPECT_TRUE(call.rows.empty()) << label << " " << call.RowsText();
}

// The call ended with `verdict` (Passed, or Warning where a good controller
// only warns) and logged no catalogue row.
inline void ExpectEndedWith(const kxtest::SuiteRunResult& run, const char* label, kxtest::Verdict verdict) {
  const kxtest::CallOutcome& call = Call(run, label);
  EXPECT_EQ(call.verdict, verdict) << label << " " << call.RowsText() << "\n" << run.output;
  EXPECT_TRUE(call.rows.empty()) << label << " " << call.RowsText();
}

// A controller with one knob set, and more members of its "xhci" object.
inline BenchOptions Knob(const char* knob, std::string more = {}) {
  BenchOptions o;
  o.xhci = std::string(R"("faults": [")") + knob + R"("])" + (more.empty() ? "" : ", " + more);
  return o;
}

inline BenchOptions Xhci(std::string members) {
  BenchOptions o;
  o.xhci = std::move(members);
  return o;
}

// A controller with this many device slots, and built-in devices on two
// non-removable root ports when asked.
inline BenchOptions Slots(int slots, bool builtIn = false) {
  BenchOptions o;
  o.slots = slots;
  o.builtIn = builtIn;
  return o;
}

// The default controller with built-in devices on two non-removable root ports.
inline BenchOptions BuiltIn() {
  BenchOptions o;
  o.builtIn = true;
  return o;
}

// A shipped suite's text without the link power port walks (TD 3.07 to
// 3.11, at the end of the root port group), which want an LPM capable device
// and a compliance device that runs its test firmware; link_power_run_test.cpp
// runs them on such a bench.
inline std::string WithoutLinkPowerWalks(std::string text) {
  const size_t first = text.find("TD.3.07 SuperSpeed Port Suspend and Resume Test");
  if (first == std::string::npos) return text;
  const size_t from = text.rfind('\n', first) + 1;
  const size_t to = text.find("\n  </Group>", first) + 1;
  text.erase(from, to - from);
  return text;
}

}  // namespace command_runs
