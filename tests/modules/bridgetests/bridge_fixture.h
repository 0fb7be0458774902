// A bridge of the bridge bench as the configured device under test of a test
// context, on the probe services' private world (virtual time, a capturing
// logger); the assertions the bridge catalogue logs are collected by tag.
#pragma once

#include <bridgetests/assertions.h>
#include <bridgetests/bridge_device.h>
#include <bridgetests/policy_manager.h>

#include <benchcore/UserInput.h>
#include <desckit/assertions.h>
#include <kxtest/dirs.h>
#include <platform/utf.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>
#include <rigsim/bridge_model.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "probe_fixture.h"

namespace bridgetest {

inline constexpr uint8_t kUsb2Port = 1;
inline constexpr uint8_t kUsb3Port = 2;

// A line a check is expected to log: its status and text.
struct Line {
  TEST_STATUS status;
  const char* text;
};

// The operator of a bridge test without prompts: shows nothing and answers a
// list question with `choice`, noting what was offered.
class ListOperator : public CUserInput {
 public:
  using CUserInput::DisplayInfoToUser;
  using CUserInput::GetSelectionFromList;
  RETURN_CODE DisplayInfoToUser(const char16_t* text, uint32_t, bool, CTUGuiEvent* event, const char16_t* caption,
                                WINDOW_ARGS*) override {
    shown.push_back(kx::platform::Utf16ToUtf8(text != nullptr ? text : u""));
    captions.push_back(kx::platform::Utf16ToUtf8(caption != nullptr ? caption : u""));
    if (onShow) onShow(event);
    return 0;
  }
  using CUserInput::GetMultipleSelectionsFromList;
  RETURN_CODE GetMultipleSelectionsFromList(const char* prompt, const PromptNarrowItems* items,
                                            PromptSelections** selections, uint32_t, CTUGuiEvent*,
                                            WINDOW_ARGS*) override {
    multiAsked.push_back(prompt);
    multiOffered.push_back(*items);
    picked.clear();
    if (!multiChoices.empty()) {
      picked = multiChoices.front();
      multiChoices.erase(multiChoices.begin());
    }
    *selections = &picked;
    return 0;
  }
  RETURN_CODE TerminateDialog() override {
    ++terminated;
    return 0;
  }
  RETURN_CODE GetSelectionFromList(const char* prompt, const PromptNarrowItems* items, uint32_t* index, uint32_t,
                                   CTUGuiEvent*, WINDOW_ARGS*) override {
    asked = prompt;
    offered = *items;
    *index = choice;
    return 0;
  }
  uint32_t choice = 0xFFFFFFFFu;
  std::string asked;
  PromptNarrowItems offered;
  // The information prompts shown, their button captions, and what the
  // operator does as one shows (the prompt's event in hand).
  std::vector<std::string> shown;
  std::vector<std::string> captions;
  std::function<void(CTUGuiEvent*)> onShow;
  int terminated = 0;
  // The multiple-selection questions: asked, offered, and the answers to give in turn.
  std::vector<std::string> multiAsked;
  std::vector<PromptNarrowItems> multiOffered;
  std::vector<PromptSelections> multiChoices;
  PromptSelections picked;
};

class BridgeBenchFixture : public probetest::ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    SetAssertionObserver(&BridgeBenchFixture::Observe, this);
  }
  void TearDown() override {
    SetAssertionObserver(nullptr, nullptr);
    services.reset();
    ProbeFixture::TearDown();
  }

  // Plugs `name` into `port`, enumerates and configures it; the context
  // then holds it as the device under test. `ppm`, when given, is the PPM
  // of the standalone bridge "bridge-hs" instead of the bench file's.
  void Plug(const char* name, uint8_t port = kUsb2Port, const std::string& ppm = "") {
    std::ifstream in(kxtest::SourceDir() / "data/benches/bridge.json");
    std::stringstream text;
    text << in.rdbuf();
    benchText = text.str();
    if (!ppm.empty()) {
      const std::string standard =
          R"("bridge": { "interface": 0, "ppm": { "connectors": 2 }, "connectors": [ { "accessible": true, )"
          R"("capability": "64 03", "sourcePdos": "2C 91 01 26  2C D1 02 00", "sinkPdos": "2C 91 01 00" }, )"
          R"({ "capability": "22 02", "sinkPdos": "2C 91 01 00  2C D1 02 00" } ] })";
      const size_t at = benchText.find(standard);
      ASSERT_NE(at, std::string::npos);
      benchText.replace(at, standard.size(), R"("bridge": { "interface": 0, "ppm": )" + ppm + " }");
    }
    ASSERT_NO_FATAL_FAILURE(StartBench(benchText.c_str()));
    ASSERT_FALSE(bench->Attach(0, port, name));
    services = std::make_unique<CXhciTestServices>();
    ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
    ASSERT_EQ(services->SelectHostController(services->FindFirstHC(), false, false), 0);
    dut = services->FindDevice(port, 0);
    ASSERT_NE(dut, nullptr);
    ASSERT_GE(dut->SetConfiguration(1), 0);
    model = std::dynamic_pointer_cast<rigsim::BridgeModel>(bench->Device(name));
    context = tagKX_IOPTRS{services.get(), dut, &logger, &userInput, 0x0201};
  }

  // The command codes the PPM took, in order.
  std::vector<uint8_t> Codes() const {
    std::vector<uint8_t> codes;
    if (model)
      for (const auto& block : model->Commands()) codes.push_back(block[0]);
    return codes;
  }

  static void Observe(void* user, TEST_STATUS, unsigned tag, const _USB_assertTypes* rows) {
    auto* self = static_cast<BridgeBenchFixture*>(user);
    if (rows == BridgeAssertionNumbers_A) self->tags.push_back(tag);
  }

  probetest::CapturingLogger logger;
  ListOperator userInput;
  std::unique_ptr<CXhciTestServices> services;
  CDevice* dut = nullptr;
  std::shared_ptr<rigsim::BridgeModel> model;
  tagKX_IOPTRS context{};
  std::vector<unsigned> tags;
  std::string benchText;
};

// The shared procedures on a bridge whose PPM is given.
class SharedProcedureTest : public BridgeBenchFixture {
 protected:
  void TearDown() override {
    manager.reset();
    device.reset();
    helper.reset();
    BridgeBenchFixture::TearDown();
  }
  // `ppm`: as Plug's; a text that goes on past the PPM's object adds fields
  // of the bridge (its "connectors").
  void Start(const std::string& ppm = "", bool initialize = true, uint16_t mask = 1) {
    const char* profile = "bridge-hs";
    ASSERT_NO_FATAL_FAILURE(Plug(profile, kUsb2Port, ppm));
    device = std::make_unique<CBridgeDevWrapper>(&context, 0);
    helper = std::make_unique<CBridgeXhciHelper>(&context);
    manager = std::make_unique<COSPolicyManager>(*helper, *device, device->GetBridgeInterfaceNumber());
    _PPM_NOTIFICATION_ENABLE enable{};
    enable.wMask = mask;
    if (initialize) { ASSERT_TRUE(manager->InitializePPM(enable)); }
    logger.lines.clear();
  }
  std::unique_ptr<CBridgeXhciHelper> helper;
  std::unique_ptr<CBridgeDevWrapper> device;
  std::unique_ptr<COSPolicyManager> manager;
};

inline constexpr TEST_STATUS kInfo = TEST_STATUS_INFO;
inline constexpr TEST_STATUS kError = TEST_STATUS_ERROR;
inline constexpr TEST_STATUS kAbort = TEST_STATUS_ABORT;

inline uint32_t U(RETURN_CODE code) { return static_cast<uint32_t>(code); }

// A line logged at `status`; a thrown text, logged at abort, stands below
// the exception's heading.
inline bool Logged(const probetest::CapturingLogger& logger, TEST_STATUS status, const std::string& text) {
  return std::any_of(logger.lines.begin(), logger.lines.end(), [&](const auto& line) {
    return line.status == status &&
           (line.text == text || (status == kAbort && line.text.find("\n    " + text) != std::string::npos));
  });
}

}  // namespace bridgetest
