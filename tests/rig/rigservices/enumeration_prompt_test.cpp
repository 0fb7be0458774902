// Enumeration with the connect prompt ("PromptDuringConnect" set and an
// operator input given): the prompt stays up while the root ports are
// scanned, the operator's Abort ends the scan, a device plugged in while it
// is up is enumerated and the prompt closes.
#include <rigservices/device_node.h>

#include <benchcore/Registry.h>
#include <benchcore/UserInputGUI.h>
#include <platform/clock.h>
#include <promptkit/dispatcher.h>
#include <promptkit/scripted_host.h>

#include "bench_fixture.h"

#include <memory>

namespace rstest {
namespace {

using namespace rigservices;
using namespace rigservices::enumeration;
using promptkit::ScriptStep;

constexpr const char* kTestServices = "Software\\Korrin\\TestServices";
constexpr const char* kEmptyBench = R"({
  "devices": { "hs": { "speed": "HS", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } } },
  "controllers": [ { "ports": [ { "protocol": "usb2" }, { "protocol": "usb2" } ] } ] })";

class EnumerationPromptTest : public BenchFixture {
 protected:
  void SetUp() override {
    // Virtual time from before the dispatcher starts, so that its thread
    // takes part and the prompt's delays are exact.
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("enumeration prompt test");
    TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kTestServices, "PromptDuringConnect", 1);
    StartBench(kEmptyBench);  // the interface reads the switch when it is made
    host = std::make_shared<promptkit::CScriptedPromptHost>();
    ASSERT_EQ(InitHelperDialogs(host), 0);
    input = std::make_unique<CUserInputGUI>(nullptr, u"Enumeration");
    iface->SetUserInput(input.get());
    ASSERT_TRUE(iface->PromptUserDuringConnect());
  }
  void TearDown() override {
    delete root;
    iface.reset();
    input.reset();
    CleanupHelperDialogs();
    CUserInputGUI().ReleaseActiveDialog();
    TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kTestServices, "PromptDuringConnect");
    BenchFixture::TearDown();
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

  std::shared_ptr<promptkit::CScriptedPromptHost> host;
  std::unique_ptr<CUserInputGUI> input;
  CDeviceNode* root = nullptr;

 private:
  kx::platform::ThreadRegistration self_;
};

TEST_F(EnumerationPromptTest, TheOperatorsAbortEndsTheScan) {
  host->Push(ScriptStep::Abort().After(500));
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(iface->Enumerate(0, &root, nullptr, false), kNoDevice);
  const uint64_t spent = kx::platform::MonotonicMs() - start;
  EXPECT_GE(spent, 500u);
  EXPECT_LT(spent, 11u * 100u) << "the operator ended it before eleven passes";
  const auto transcript = host->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].text, u"Waiting 15 seconds for device connect.");
  EXPECT_EQ(transcript[0].timeout, 15000u);
  ASSERT_FALSE(transcript[0].buttons.empty());
  EXPECT_EQ(transcript[0].buttons.back(), u"Abort");
}

TEST_F(EnumerationPromptTest, ADevicePluggedInWhileThePromptIsUpIsEnumerated) {
  host->Push(ScriptStep::LetTimeOut().After(300).First([this](const promptkit::PromptRecord&) {
    EXPECT_EQ(bench->Attach(0, 2, "hs"), std::nullopt);
  }));
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(iface->Enumerate(0, &root, nullptr, false), 0);
  EXPECT_LT(kx::platform::MonotonicMs() - start, 15000u) << "the prompt closed once the device was found";
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->GetChildren(), nullptr);
  ASSERT_NE(root->GetChildren()->FindByPort(2), nullptr);
  EXPECT_EQ(root->GetChildren()->FindByPort(2)->m_NodeType, TS_HS_DEVICE);
  ASSERT_EQ(host->Transcript().size(), 1u);
  EXPECT_TRUE(host->Transcript()[0].ended);
}

}  // namespace
}  // namespace rstest
