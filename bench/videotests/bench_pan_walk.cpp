// One field's pan walk of the Pan-Tilt (Absolute) range test, end to end:
// the request seam over the rig services, the simulated xHCI stack and the
// camera of the video bench (uvc11-hs, pan +-648000 by 3600, so 360 SET_CUR
// and GET_CUR pairs a walk). What is measured is a walk per iteration on
// virtual time: the requests' path through the stack, not the device's time.
#include <benchmark/benchmark.h>

#include <benchcore/AppState.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInputGUI.h>
#include <platform/clock.h>
#include <probeservices/device_state.h>
#include <probeservices/suite_kinds.h>
#include <probeservices/suite_start.h>
#include <probeservices/xhci_helper.h>
#include <promptkit/dispatcher.h>
#include <promptkit/scripted_host.h>
#include <rigsim/bench.h>
#include <videotests/field_walks.h>
#include <videotests/rig_requests.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr uint8_t kCamera = 1;
constexpr uint8_t kPanTiltAbsolute = 0x0D;

// The video bench of the source tree when the tests name it, else the one
// the build installed beside the program.
std::filesystem::path VideoBenchFile() {
  if (const char* source = std::getenv("KX_TEST_SOURCE_DIR")) return std::filesystem::path(source) / "data/benches/uvc.json";
  return std::filesystem::canonical("/proc/self/exe").parent_path() / "benches/uvc.json";
}

// The world a test runs in: its own settings and documents folders, the
// application state with a suite report, the output window, a scripted
// operator and the video bench registered as the test driver, with the
// camera configured through a test context.
class PanWalkWorld {
 public:
  PanWalkWorld() {
    root_ = std::filesystem::temp_directory_path() / ("bench-pan-walk-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "docs");
    ::setenv("KX_REGISTRY_ROOT", (root_ / "registry").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (root_ / "docs").c_str(), 1);
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("pan walk bench");
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    CHARFORMAT2A defaultFormat{};
    defaultFormat.cbSize = 84;
    CFormatInfo::InitializeDefaultFormat(defaultFormat);
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(&display_);
    suite_ = std::make_unique<CTestSuiteLog>("Suite", "PanWalk", nullptr, true, "Title");
    CAppState::TestSuiteLog(suite_.get());
    suite_->AddTestLog("Suite start").IsActualTest(false);
    operator_ = std::make_shared<promptkit::CScriptedPromptHost>();
    InitHelperDialogs(operator_);
    bench_ = rigsim::Bench::Load(VideoBenchFile());
    if (!bench_->Register() || bench_->Attach(0, 1, "uvc11-hs")) return;
    if (KXCommon_InitializeTestSuite(&context_, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display_, KX_TEST_TYPE_UVC, 0, false,
                                     0, 0, 0) != 1)
      return;
    helper_ = std::make_unique<CXhciHelper>(context_);
    ready_ = KXDevice_InitializeDeviceState(helper_.get(), KX_DEVICE_STATE_CONFIGURED, 1) >= 0;
  }
  ~PanWalkWorld() {
    helper_.reset();
    KXCommon_CloseTestSuite(&context_);
    CleanupHelperDialogs();
    bench_.reset();
    CAppState::TestSuiteLog(nullptr);
    suite_.reset();
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr);
    CAppState::CleanupAppState();
    CUIUpdate::FreeUIUpdate();
    kx::platform::SetVirtualTimeForTesting(false);
    std::filesystem::remove_all(root_);
  }
  bool Ready() const { return ready_; }
  CXhciHelper& Helper() { return *helper_; }

 private:
  std::filesystem::path root_;
  kx::platform::ThreadRegistration self_;
  COutputBuffer display_;
  std::unique_ptr<CTestSuiteLog> suite_;
  std::shared_ptr<promptkit::CScriptedPromptHost> operator_;
  std::unique_ptr<rigsim::Bench> bench_;
  tagKX_IOPTRS* context_ = nullptr;
  std::unique_ptr<CXhciHelper> helper_;
  bool ready_ = false;
};

void BM_PanWalkOverTheRig(benchmark::State& state) {
  PanWalkWorld world;
  if (!world.Ready()) {
    state.SkipWithError("the video bench's camera could not be configured");
    return;
  }
  const uvc::RequestServices services = uvc::RigRequestServices(world.Helper(), nullptr);
  const uvc::FieldWalkTarget target{kCamera, 0, kPanTiltAbsolute, false, 0};
  for (auto _ : state) {
    if (uvc::PanTiltAbsoluteFieldRangeTest(services, true, -648000, 648000, target, 3600) != 0) {
      state.SkipWithError("a valid pan value was not taken");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 360);
}
BENCHMARK(BM_PanWalkOverTheRig)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
