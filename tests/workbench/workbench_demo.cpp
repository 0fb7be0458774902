// WorkbenchDemo: Workbench itself (the same start-up, dialog and controller)
// driven by a script instead of a person, for a machine without a display
// (scripts/main runs it under Xvfb) and for checking the program end to end.
// The script selects a suite and runs it in the mode the suite opens in; in a
// Debug suite it first ticks the tests the operator would (all of them, or
// those named with --tests, none when that list is empty). Then it presses "Launch
// Report Viewer" (the desktop service only records what it was asked to
// open), saves a picture of the screen, and closes the dialog. Message boxes
// are answered with their default button and printed. Prompts (those of the
// start-up hook that puts the test stack on a controller) are answered by a
// scripted operator: it picks the simulated controller of the bench (the
// next one not yet chosen, when the hook asks for two) and confirms, takes the first entry of the suite start's lists (controller,
// device under test) and answers yes; at the device tests' prompts it acts as
// the person at the bench would (kxtest/bench_operator.h); every other prompt
// gets its default button. What a suite asks of the operator beyond that is
// given on the command line: what the operator does at the bench before the
// run (--bench-action, as a test's bench actions: "attach 0:1 hid-keyboard"
// plugs the device under test in), the files picked at each file dialog in turn
// (--pick, the vendor info files of the power delivery suites), and the
// answer to a prompt whose text, caption or hint holds a given text (--answer
// "<text>=<answer>"): yes or no to a question, the item of that number in a
// list, and at a prompt that asks for a value, that number typed in. An
// answer that ends "@<label>" is given only while a test or group whose
// label holds <label> is running (the operator reads the running test in the
// tree): "Enter Configuration Index=1@BADD configuration". Such answers come
// before those without a label.
//
// The exit status follows the suite's verdict, so that a lab can script it:
//   0  the suite ran and passed (or, holding no test, ran to completion)
//   1  the suite ran and failed or was aborted; or the program failed after
//      the run (the report could not be opened, ...)
//   2  the suite could not run: the program or its start-up hook failed, the
//      suite is not listed or cannot be run, a bench action failed, the bench
//      offers no controller a prompt asks for, or the engine did not execute it
//   3  the run did not end within --timeout seconds of real time: it was
//      aborted as the operator's Abort would (its report holds what ran), and
//      that says nothing of the device
//   128 + N  signal N (SIGINT, SIGTERM, SIGHUP) came: the run, if one was
//      going, was aborted the same way and its report written
//
//   WorkbenchDemo [--suite <name>] [--tests <label>[,<label>...]] [--screenshot <file.png>]
//                 [--timeout <s, 0: none>] [--bench-action <action>]... [--pick <file>[,<file>...]]...
//                 [--answer <text>=<answer>[@<label>]]...
//                 -- <Workbench arguments>
#include <workbench/DesktopService.h>
#include <workbench/DialogLogic.h>
#include <workbench/MessageBoxService.h>
#include <workbench/WorkbenchApp.h>
#include <workbench/WorkbenchDlg.h>

#include <planreader/engine/NodeInfo.h>
#include <planreader/reader/DOMDocTestSuite.h>
#include <planreader/engine/SuiteTree.h>
#include <planreader/views/qt/ListBoxFilterable.h>
#include <planreader/views/qt/TreeWithDataCtrl.h>
#include <benchcore/Registry.h>
#include <benchcore/SuiteSetup.h>
#include <driverflip/driver_flip.h>
#include <drvchannel/driver_handles.h>
#include <kxtest/bench_operator.h>
#include <kxtest/controller_pair.h>
#include <platform/clock.h>
#include <platform/export.h>
#include <platform/utf.h>
#include <promptkit/dispatcher.h>
#include <promptkit/scripted_host.h>
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>
#include <rigsim/hub_model.h>
#include <rigsim/sim_driver.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// This is Workbench, driven: the banner of a run names its version.
KX_DEFINE_MODULE_VERSION(Workbench)

namespace {

// The exit status (see the head of this file).
constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNotRun = 2;
constexpr int kExitTimedOut = 3;
constexpr int kExitSignalBase = 128;

// A hook has this long when the run has no time-out of its own.
constexpr int kHookTimeoutSeconds = 600;
// An aborted run has this long (real time) to end before the program stops
// waiting for it.
constexpr int kAbortGraceSeconds = 60;

// The signal that asks the program to stop (0: none yet). The handler only
// records it; the dialog's poll acts on it on the GUI thread.
volatile std::sig_atomic_t g_signal = 0;
void RecordSignal(int number) { g_signal = number; }
void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = RecordSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
}
// Set when the run is being stopped from here (a signal, the time-out): the
// operator then answers Yes to the abort question.
std::atomic<bool> g_stopping{false};
bool g_timedOut = false;

// Failures of the script before the run was started (the suite could not
// run) and after (the run or the program failed).
int g_failuresBeforeRun = 0;
int g_failures = 0;
// Set when the operator presses Run; read by the hook watch too.
std::atomic<bool> g_runStarted{false};
// The engine's result word for the run; empty: no run ended with one.
std::string g_runResult;

// The script's time-out covers the hooks too: a start-up or clean-up hook
// that does not return within it ends the program with a clear error, where
// the dialog's own watch (which starts with the dialog) could never see it.
// Real time: a hung hook is a fault of the real world, not of the run's clock.
class HookWatch {
 public:
  explicit HookWatch(int seconds) : m_Seconds(seconds), m_Thread([this] { Watch(); }) {}
  ~HookWatch() {
    {
      std::lock_guard lock(m_Mutex);
      m_Phase = nullptr;
      m_Done = true;
    }
    m_Wake.notify_all();
    m_Thread.join();
  }
  // The phase now under watch ("start-up hook", "clean-up hook"), or null
  // while something else watches the time.
  void Enter(const char* phase) {
    {
      std::lock_guard lock(m_Mutex);
      m_Phase = phase;
      m_Since = std::chrono::steady_clock::now();
    }
    m_Wake.notify_all();
  }

 private:
  void Watch() {
    std::unique_lock lock(m_Mutex);
    while (!m_Done) {
      if (m_Phase == nullptr) {
        m_Wake.wait(lock);
        continue;
      }
      const auto deadline = m_Since + std::chrono::seconds(m_Seconds);
      if (m_Wake.wait_until(lock, deadline) == std::cv_status::timeout && m_Phase != nullptr &&
          std::chrono::steady_clock::now() >= m_Since + std::chrono::seconds(m_Seconds)) {
        std::printf("demo: FAILED: the %s did not return within %d s\n", m_Phase, m_Seconds);
        std::fflush(stdout);
        std::_Exit(g_signal != 0 ? kExitSignalBase + g_signal : g_runStarted ? kExitFailed : kExitNotRun);
      }
    }
  }

  const int m_Seconds;
  std::mutex m_Mutex;
  std::condition_variable m_Wake;
  const char* m_Phase = "start-up hook";
  std::chrono::steady_clock::time_point m_Since = std::chrono::steady_clock::now();
  bool m_Done = false;
  std::thread m_Thread;
};

HookWatch* g_hookWatch = nullptr;

// An answer the command line gives: to the prompt whose text, caption or
// hint holds `text`, the number `choice` (an item of a list, or typed where a
// value is asked for), or yes or no; only while a test or group whose label
// holds `during` runs, when that is not empty.
struct GivenAnswer {
  std::u16string text;
  std::optional<int32_t> choice;
  std::u16string typed;  // the number as written
  bool yes = true;
  std::u16string during;
};
std::vector<GivenAnswer> g_answers;

std::optional<GivenAnswer> ParseAnswer(const std::string& argument) {
  GivenAnswer answer;
  std::string rest = argument;
  // "<text>=<answer>@<label>": the label follows the answer, which never
  // holds an @ (the text before the = may).
  const size_t at = rest.rfind('@');
  const size_t lastEquals = rest.rfind('=');
  if (at != std::string::npos && lastEquals != std::string::npos && at > lastEquals) {
    answer.during = kx::platform::Utf8ToUtf16(rest.substr(at + 1));
    if (answer.during.empty()) return std::nullopt;
    rest.resize(at);
  }
  const size_t equals = rest.rfind('=');
  if (equals == std::string::npos || equals == 0) return std::nullopt;
  answer.text = kx::platform::Utf8ToUtf16(rest.substr(0, equals));
  const std::string value = rest.substr(equals + 1);
  if (value == "yes" || value == "no") {
    answer.yes = value == "yes";
    return answer;
  }
  if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  answer.choice = std::atoi(value.c_str());
  answer.typed = kx::platform::Utf8ToUtf16(value);
  return answer;
}

// The suite tree of the run, once the operator pressed Run (its items stay
// as they are while the suite runs).
std::atomic<CSuiteTree*> g_runningTree{nullptr};

// The labels of the test and the groups now running, as the tree shows them.
std::vector<std::u16string> RunningLabels() {
  std::vector<std::u16string> labels;
  CSuiteTree* tree = g_runningTree.load();
  if (tree == nullptr) return labels;
  for (CSuiteTreeItem* item = tree->GetRootItem(); item != nullptr; item = CSuiteTree::NextOne(item, nullptr)) {
    if (item->Node() != nullptr && item->Node()->IsExecuting()) labels.push_back(item->Text());
  }
  return labels;
}

// The test that asks, as the tree shows it running, printed before its
// first prompt: a lab reading the output sees which test each prompt
// belongs to.
void PrintRunningTest() {
  static std::u16string last;
  const std::vector<std::u16string> running = RunningLabels();
  if (running.empty() || running.back() == last) return;
  last = running.back();
  std::printf("test: %s\n", kx::platform::Utf16ToUtf8(last).c_str());
}

bool PromptHolds(const promptkit::PromptRecord& prompt, const std::u16string& text) {
  return prompt.text.find(text) != std::u16string::npos || prompt.caption.find(text) != std::u16string::npos ||
         prompt.hint.find(text) != std::u16string::npos;
}

// The step an answer gives this prompt, if it fits the prompt's kind.
std::optional<promptkit::ScriptStep> StepOf(const GivenAnswer& answer, const promptkit::PromptRecord& prompt) {
  if (answer.choice && prompt.kind == promptkit::PromptKind::Item) {
    std::printf("operator types: %s\n", kx::platform::Utf16ToUtf8(answer.typed).c_str());
    return promptkit::ScriptStep::Type(answer.typed);
  }
  if (answer.choice) {
    if (*answer.choice >= static_cast<int32_t>(prompt.items.size())) return std::nullopt;  // not a list this long
    std::printf("operator chooses: %s\n", kx::platform::Utf16ToUtf8(prompt.items[*answer.choice]).c_str());
    return promptkit::ScriptStep::Choose(*answer.choice);
  }
  if (prompt.kind == promptkit::PromptKind::YesNo)
    return answer.yes ? promptkit::ScriptStep::Yes() : promptkit::ScriptStep::No();
  return std::nullopt;
}

// The command line's answer to this prompt, if it gives one: an answer for
// the running test or group first, then one for any test.
std::optional<promptkit::ScriptStep> GivenAnswerTo(const promptkit::PromptRecord& prompt) {
  const std::vector<std::u16string> running = RunningLabels();
  const auto isRunning = [&running](const std::u16string& label) {
    return std::any_of(running.begin(), running.end(),
                       [&label](const std::u16string& text) { return text.find(label) != std::u16string::npos; });
  };
  for (const bool scoped : {true, false}) {
    for (const GivenAnswer& answer : g_answers) {
      if (answer.during.empty() == scoped || !PromptHolds(prompt, answer.text)) continue;
      if (scoped && !isRunning(answer.during)) continue;
      if (std::optional<promptkit::ScriptStep> step = StepOf(answer, prompt)) return step;
    }
  }
  return std::nullopt;
}

struct DemoScript {
  std::u16string suite = u"FixtureDemo";
  // The tree labels of the tests to tick in a Debug suite; unset: every test.
  std::optional<std::vector<std::u16string>> tests;
  std::string screenshot;
  int timeoutSeconds = 120;
  // Done on the bench the start-up hook bound, before the suite is selected.
  std::vector<std::string> benchActions;
};

rigsim::Bench* BoundBench();

// Prints each box and answers it as a person pressing Enter would, having
// done at the bench what the box tells the operator to do (the suite's own
// instructions between tests).
class PrintingMessageBoxes final : public IMessageBoxService {
 public:
  EMessageBoxAnswer Show(const CMessageBoxSpec& box) override {
    std::printf("message box: %s\n", kx::platform::Utf16ToUtf8(box.text).c_str());
    if (g_stopping && box.buttons == EMessageBoxButtons::YesNo &&
        box.text == u"Cancel test suite?") {
      std::printf("operator answers: Yes\n");
      std::fflush(stdout);
      return EMessageBoxAnswer::Yes;
    }
    if (rigsim::Bench* bench = BoundBench()) {
      kxtest::BenchOperatorReads(box.text, *bench, [](const std::string& failed) {
        std::printf("operator could not act on the bench: %s\n", failed.c_str());
      });
    }
    std::fflush(stdout);
    if (box.buttons == EMessageBoxButtons::Ok) return EMessageBoxAnswer::Ok;
    return box.defaultButton != EMessageBoxAnswer::None ? box.defaultButton : EMessageBoxAnswer::No;
  }
};

// The test driver's instances that the driver channel finds in this process.
uint32_t TestDriverInstances() {
  CDriverHandles handles(rigsim::TestDriverInterfaceGuid(), true);
  return handles.GetNoOfControllers();
}

// The bench of the simulated controller the test stack was put on (the start-up
// hook binds one), or null before that.
rigsim::Bench* BoundBench() {
  for (const std::string& instance : driverflip::LiveBindings())
    if (void* bench = driverflip::LiveBindingOperatorHandle(instance)) return static_cast<rigsim::Bench*>(bench);
  return nullptr;
}

// What the operator did at the bench before the run (--bench-action): the
// device under test is the one plugged in last, as in the modules' tests.
std::vector<std::string> g_benchActions;

// The simulated controllers the test stack was put on so far, in order.
std::vector<std::u16string> g_stackControllers;

// A prompt's text on one line, its white space folded.
std::string OneLine(const std::u16string& text) {
  std::string line;
  for (const char c : kx::platform::Utf16ToUtf8(text)) {
    const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (space && (line.empty() || line.back() == ' ')) continue;
    line += space ? ' ' : c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Failures found before the run that the operator reports from a prompt.
std::atomic<int> g_operatorFailuresBeforeRun{0};

// The bench file of the xHCI test driver's folder, as DriverFlip reads it;
// null (and said once) when it cannot be read.
const rigsim::BenchSpec* DriverBench() {
  static std::optional<rigsim::BenchSpec> spec;
  static bool read = false;
  if (read) return spec ? &*spec : nullptr;
  read = true;
  std::string folder;
  if (!TS_GetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path", folder)) {
    std::printf("operator: the test driver's folder is not set, so the bench is unknown\n");
    return nullptr;
  }
  try {
    spec = rigsim::ReadBenchFile(driverflip::BenchFileIn(folder, "xhcidrv"));
  } catch (const std::exception& error) {
    std::printf("operator: the bench cannot be read: %s\n", error.what());
  }
  return spec ? &*spec : nullptr;
}

// The bench controller taken as the SuperSpeed-only one of a pair, at the
// start-up hook and at the suite start.
std::optional<size_t> g_pairFirst[2];

// At a prompt for one of the two controllers of a shared connector: the one
// the prompt asks for, read off the bench, whatever order the bench lists
// them in; where none fits, the operator says which were offered and why
// none fits, and leaves the prompt without a choice. Nothing when the prompt
// asks for no such controller. `stage` 0: the start-up hook, 1: the suite start.
std::optional<promptkit::ScriptStep> ChooseControllerOfPair(const promptkit::PromptRecord& prompt, int stage) {
  const kxtest::PairRole role = kxtest::PairRoleAsked(prompt.text + u" " + prompt.caption);
  if (role == kxtest::PairRole::None) return std::nullopt;
  const rigsim::BenchSpec* bench = DriverBench();
  if (bench == nullptr) return std::nullopt;
  const std::optional<size_t> first = role == kxtest::PairRole::Usb2Partner ? g_pairFirst[stage] : std::nullopt;
  const kxtest::ControllerChoice choice = kxtest::ChooseControllerOfPair(*bench, role, prompt.items, first);
  if (!choice.item) {
    std::printf("demo: FAILED: the bench offers no controller that fits \"%s\": %s\n", OneLine(prompt.text).c_str(),
                choice.why.c_str());
    std::fflush(stdout);
    ++g_operatorFailuresBeforeRun;
    return prompt.kind == promptkit::PromptKind::SingleSelectionAllowAbort ? promptkit::ScriptStep::Abort()
                                                                            : promptkit::ScriptStep::Escape();
  }
  if (role == kxtest::PairRole::SuperSpeedOnly) g_pairFirst[stage] = choice.controller;
  std::printf("operator chooses: %s\n", kx::platform::Utf16ToUtf8(prompt.items[*choice.item]).c_str());
  return promptkit::ScriptStep::Choose(static_cast<int32_t>(*choice.item));
}

// The start-up hook's list of host controllers: the bench's simulated
// controllers, in the bench's order, each chosen once; where a connector is
// served by two controllers, the one each prompt asks for. Nothing (Exit)
// when every one was chosen.
promptkit::ScriptStep ChooseStackController(const promptkit::PromptRecord& prompt) {
  if (std::optional<promptkit::ScriptStep> paired = ChooseControllerOfPair(prompt, 0)) {
    if (paired->choice) g_stackControllers.push_back(prompt.items[static_cast<size_t>(*paired->choice)]);
    return *paired;
  }
  for (size_t i = 0; i < prompt.items.size(); ++i) {
    const std::u16string& item = prompt.items[i];
    if (item.find(u"[ Simulated bench ]") == std::u16string::npos) continue;
    if (std::find(g_stackControllers.begin(), g_stackControllers.end(), item) != g_stackControllers.end()) continue;
    g_stackControllers.push_back(item);
    std::printf("operator chooses: %s\n", kx::platform::Utf16ToUtf8(item).c_str());
    return promptkit::ScriptStep::Choose(static_cast<int32_t>(i));
  }
  return promptkit::ScriptStep::Abort();
}

// What is plugged in where ("0:2 hub, 0:2/1 hs, ..."), a device and the
// devices below it when it is a hub.
void DescribePlugged(rigsim::Bench& bench, const std::shared_ptr<rigsim::DeviceModel>& device,
                     const std::string& place, std::string& out) {
  if (!device) return;
  std::string name = "?";
  for (const std::string& candidate : bench.DeviceNames())
    if (bench.Device(candidate) == device) name = candidate;
  out += (out.empty() ? "" : ", ") + place + " " + name;
  if (const auto hub = std::dynamic_pointer_cast<rigsim::HubModel>(device))
    for (unsigned port = 1; port <= hub->Spec().ports; ++port)
      DescribePlugged(bench, hub->PluggedDevice(port), place + "/" + std::to_string(port), out);
}

// The bench as the operator left it, printed before a prompt when it
// changed since the last one: a lab reading the output sees what each test
// found plugged in.
void PrintBenchWhenChanged(rigsim::Bench* bench) {
  static std::string last;
  if (bench == nullptr) return;
  std::string now;
  for (size_t c = 0; c < bench->ControllerCount(); ++c)
    for (unsigned port = 1; port <= bench->Controller(c).PortCount(); ++port)
      DescribePlugged(*bench, bench->Controller(c).PluggedDevice(port), std::to_string(c) + ":" + std::to_string(port),
                      now);
  if (now == last) return;
  last = now;
  std::printf("bench: %s\n", now.empty() ? "nothing plugged in" : now.c_str());
}

// The operator at the prompts: the simulated controller(s) for the test
// stack, "Continue" at the confirmation, the first entry of a list the suite
// start offers; at the device tests' prompts, the person at the bench (the
// wake button pressed, the analyzer read); the default button elsewhere.
promptkit::ScriptStep AnswerPrompt(const promptkit::PromptRecord& prompt) {
  PrintRunningTest();
  PrintBenchWhenChanged(BoundBench());
  std::printf("prompt: %s\n", kx::platform::Utf16ToUtf8(prompt.text).c_str());
  promptkit::ScriptStep step = promptkit::ScriptStep::Ok();
  if (const std::optional<promptkit::ScriptStep> given = GivenAnswerTo(prompt)) {
    step = *given;
  } else if (prompt.kind == promptkit::PromptKind::SingleSelectionAllowAbort) {
    step = ChooseStackController(prompt);
  } else if (std::optional<promptkit::ScriptStep> paired = prompt.kind == promptkit::PromptKind::SingleSelection
                                                               ? ChooseControllerOfPair(prompt, 1)
                                                               : std::nullopt) {
    step = *paired;
  } else if (prompt.kind == promptkit::PromptKind::SingleSelection && !prompt.items.empty()) {
    // A suite start's choice of host controller or device under test: the
    // bench has one of each to offer, the first entry.
    std::printf("operator chooses: %s\n", kx::platform::Utf16ToUtf8(prompt.items.front()).c_str());
    step = promptkit::ScriptStep::Choose(0);
  } else if (rigsim::Bench* bench = BoundBench()) {
    step = kxtest::BenchOperatorAnswer(prompt, *bench, g_benchActions, [](std::string failed) {
      std::printf("operator could not act on the bench: %s\n", failed.c_str());
      std::fflush(stdout);
    });
  } else if (prompt.kind == promptkit::PromptKind::YesNo) {
    step = promptkit::ScriptStep::Yes();
  }
  if (prompt.kind == promptkit::PromptKind::YesNo && step.decide) {
    // The answer comes when the operator has looked (a moment later): printed then.
    step.decide = [decide = std::move(step.decide), buttons = prompt.buttons](const promptkit::PromptRecord& shown) {
      const promptkit::ScriptAction action = decide(shown);
      const size_t button = action == promptkit::ScriptAction::Positive ? 0 : 1;
      if (action == promptkit::ScriptAction::Positive || action == promptkit::ScriptAction::Negative) {
        std::printf("operator answers: %s\n", button < buttons.size() ? kx::platform::Utf16ToUtf8(buttons[button]).c_str()
                                                                     : (button == 0 ? "yes" : "no"));
      } else {
        std::printf("operator closes it unanswered\n");
      }
      std::fflush(stdout);
      return action;
    };
  } else if (prompt.kind == promptkit::PromptKind::YesNo) {
    const bool yes = step.action == promptkit::ScriptAction::Positive;
    const size_t button = yes ? 0 : 1;
    if (yes || step.action == promptkit::ScriptAction::Negative) {
      std::printf("operator answers: %s\n", button < prompt.buttons.size()
                                                 ? kx::platform::Utf16ToUtf8(prompt.buttons[button]).c_str()
                                                 : (yes ? "yes" : "no"));
    } else {
      // Closed (or left to its time-out) without an answer: the question's
      // caller sees no answer, never a No.
      std::printf("operator closes it unanswered\n");
    }
  }
  std::fflush(stdout);
  return step;
}

class ScriptedWorkbench final : public CWorkbench {
 public:
  ScriptedWorkbench(CWorkbenchOptions options, DemoScript script, CRecordingDesktopService& desktop)
      : CWorkbench(std::move(options)), m_Script(std::move(script)), m_Desktop(desktop) {}

 protected:
  void ExecDialog(CWorkbenchDlg& dialog, CProgramController& controller) override {
    if (g_hookWatch != nullptr) g_hookWatch->Enter(nullptr);  // the dialog's own watch takes over
    m_Started = std::chrono::steady_clock::now();
    QTimer::singleShot(0, &dialog, [this, &dialog] {
      if (ActAtTheBench()) {
        SelectAndRun(dialog);
      } else {
        dialog.accept();
      }
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &dialog, [this, &dialog, &controller, &poll] {
      if (!m_RunStarted) return;  // before the run, SelectAndRun reads the signal
      const auto now = std::chrono::steady_clock::now();
      if (!m_Stopping && g_signal != 0) {
        StopTheRun(dialog, "signal " + std::to_string(g_signal) + " came");
      } else if (!m_Stopping && m_Script.timeoutSeconds > 0 &&
                 now - m_Started > std::chrono::seconds(m_Script.timeoutSeconds)) {
        g_timedOut = true;
        StopTheRun(dialog, "the run did not end within " + std::to_string(m_Script.timeoutSeconds) + " s");
      }
      if (dialog.IsRunning() || controller.RunThreadActive()) {
        if (m_Stopping && now - m_StopAsked > std::chrono::seconds(kAbortGraceSeconds)) {
          Fail("the aborted run did not end within " + std::to_string(kAbortGraceSeconds) +
               " s; it is ended without waiting for its report");
          poll.stop();
          controller.Shutdown(dialog);
          dialog.accept();
        }
        return;
      }
      poll.stop();
      Finish(dialog, controller);
    });
    poll.start(100);
    dialog.exec();
    g_runningTree = nullptr;
    if (m_RunStarted) {
      g_runResult = controller.LastRunResult();
      std::printf("run result: %s\n", g_runResult.empty() ? "(none)" : g_runResult.c_str());
      std::fflush(stdout);
    }
    if (g_hookWatch != nullptr) g_hookWatch->Enter("clean-up hook");
  }

 private:
  // Ends the run as the operator's Abort does (Abort, then Yes to "Cancel
  // test suite?"): the engine stops the suite and the report of what ran is
  // written, marked aborted.
  void StopTheRun(CWorkbenchDlg& dialog, const std::string& why) {
    m_Stopping = true;
    g_stopping = true;
    m_StopAsked = std::chrono::steady_clock::now();
    std::printf("demo: %s: the operator aborts the run\n", why.c_str());
    std::fflush(stdout);
    static_cast<QAbstractButton*>(dialog.Control(EControlId::Run))->click();
  }

  void Fail(const std::string& why) {
    ++(m_RunStarted ? g_failures : g_failuresBeforeRun);
    std::printf("demo: FAILED: %s\n", why.c_str());
    std::fflush(stdout);
  }

  // The operator's actions at the bench before the run: false (the run not
  // started) when there is no bench or an action cannot be done.
  bool ActAtTheBench() {
    if (m_Script.benchActions.empty()) return true;
    rigsim::Bench* bench = BoundBench();
    if (bench == nullptr) {
      Fail("no simulated controller was bound, so the bench actions cannot be done");
      return false;
    }
    for (const std::string& action : m_Script.benchActions) {
      if (const std::optional<std::string> failed = kxtest::PerformBenchAction(*bench, action)) {
        Fail("bench action \"" + action + "\": " + *failed);
        return false;
      }
      std::printf("operator at the bench: %s\n", action.c_str());
    }
    std::fflush(stdout);
    return true;
  }

  void SelectAndRun(CWorkbenchDlg& dialog) {
    if (g_signal != 0) {
      std::printf("demo: signal %d came before the run: no suite was run\n", static_cast<int>(g_signal));
      dialog.accept();
      return;
    }
    CListBoxFilterable& list = dialog.SuiteList();
    std::printf("suites listed:");
    int32_t found = -1;
    for (int32_t i = 0; i < list.GetCount(); ++i) {
      std::printf(" \"%s\"", kx::platform::Utf16ToUtf8(list.GetText(i)).c_str());
      if (list.GetText(i) == m_Script.suite) found = i;
    }
    std::printf("\n");
    if (found < 0) {
      Fail("suite \"" + kx::platform::Utf16ToUtf8(m_Script.suite) + "\" is not listed: " + WhyNotListed(dialog));
      dialog.accept();
      return;
    }
    list.setCurrentRow(found);  // as the operator's click: loads and shows the suite
    auto* run = static_cast<QAbstractButton*>(dialog.Control(EControlId::Run));
    if (!run->isEnabled()) {
      Fail("Run is not enabled for the suite");
      dialog.accept();
      return;
    }
    const bool debug = dialog.RunType() == RUN_TYPE_DEBUG;
    if (debug && !TickTests(dialog)) {
      dialog.accept();
      return;
    }
    std::printf("running \"%s\" as a %s run\n", kx::platform::Utf16ToUtf8(m_Script.suite).c_str(),
                debug ? "Debug" : "Compliance");
    std::fflush(stdout);
    m_RunStarted = true;
    g_runStarted = true;
    g_runningTree = dialog.Tree().SuiteTree();
    run->click();
  }

  // Ticks the tests of a Debug suite as the operator clicks their boxes: the
  // named ones, or every test when no list was given.
  bool TickTests(CWorkbenchDlg& dialog) {
    CTreeWithDataCtrl& tree = dialog.Tree();
    std::vector<std::u16string> missing = m_Script.tests.value_or(std::vector<std::u16string>{});
    for (CSuiteTreeItem* item = tree.SuiteTree()->GetRootItem(); item != nullptr;
         item = CSuiteTree::NextOne(item, nullptr)) {
      bool wanted = !m_Script.tests.has_value() && item->Depth() == 0;
      if (const auto named = std::find(missing.begin(), missing.end(), item->Text()); named != missing.end()) {
        wanted = true;
        missing.erase(named);
      }
      if (!wanted || tree.IsChecked(item)) continue;
      ClickCheckBox(tree, item);
      if (!tree.IsChecked(item)) {
        Fail("the box of \"" + kx::platform::Utf16ToUtf8(item->Text()) + "\" did not tick");
        return false;
      }
      std::printf("operator ticks: %s\n", kx::platform::Utf16ToUtf8(item->Text()).c_str());
    }
    for (const std::u16string& name : missing) Fail("no test \"" + kx::platform::Utf16ToUtf8(name) + "\" in the tree");
    return missing.empty();
  }

  static void ClickCheckBox(CTreeWithDataCtrl& tree, CSuiteTreeItem* item) {
    tree.scrollToItem(tree.WidgetItem(item));
    const QPointF at = QRectF(tree.CheckBoxRect(item)).center();
    const QPointF global = QPointF(tree.viewport()->mapToGlobal(at.toPoint()));
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tree.viewport(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tree.viewport(), &release);
  }

  void Finish(CWorkbenchDlg& dialog, CProgramController& controller) {
    auto* viewer = static_cast<QAbstractButton*>(dialog.Control(EControlId::LaunchReportViewer));
    if (!viewer->isEnabled()) Fail("Launch Report Viewer is not enabled after the run");
    viewer->click();
    const std::vector<std::string> opened = m_Desktop.Opened();
    if (opened.empty()) {
      Fail("Launch Report Viewer opened nothing");
    } else {
      std::printf("report opened by Launch Report Viewer: %s\n", opened.back().c_str());
    }
    std::printf("report: %s\n", controller.ViewerPath().c_str());
    std::printf("test driver instances during the run: %u\n", TestDriverInstances());
    if (!m_Script.screenshot.empty()) SaveScreenshot(dialog);
    std::fflush(stdout);
    dialog.accept();
  }

  void SaveScreenshot(CWorkbenchDlg& dialog) {
    QApplication::processEvents();
    QPixmap picture;
    if (QScreen* screen = QGuiApplication::primaryScreen()) picture = screen->grabWindow(0);
    if (picture.isNull()) picture = dialog.grab();
    if (picture.save(QString::fromStdString(m_Script.screenshot))) {
      std::printf("screenshot: %s\n", m_Script.screenshot.c_str());
    } else {
      Fail("the screenshot could not be saved");
    }
  }

  // Why the suite is not in the list: its file is missing, does not parse
  // or validate (the file, line and column of the first error), or this
  // edition does not list it.
  std::string WhyNotListed(CWorkbenchDlg& dialog) const {
    const std::string file = kx::platform::Utf16ToUtf8(m_Script.suite) + ".kxtests";
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
      return "there is no suite file " + file + " in " + std::filesystem::current_path(error).string();
    CDOMDocTestSuite* document = dialog.SuiteDocument();
    if (document == nullptr) return "the suite reader could not start";
    try {
      if (!document->ValidateDoc(file)) {
        const CDOMDoc::ParseErrorPtr parse = document->DOMError();
        if (parse == nullptr || parse->ErrorCode() == 0) return file + " does not load";
        return file + ":" + std::to_string(parse->Line()) + ":" + std::to_string(parse->LinePos()) + ": " +
               kx::platform::Utf16ToUtf8(parse->Reason());
      }
    } catch (const std::exception& failure) {
      document->FailedLoadCleanup();
      return file + ": " + failure.what();
    }
    const std::u16string& admission = document->AdmissionError();
    return admission.empty() ? file + " is valid, but this edition does not list it"
                             : file + ": " + kx::platform::Utf16ToUtf8(admission);
  }

  DemoScript m_Script;
  CRecordingDesktopService& m_Desktop;
  bool m_RunStarted = false;
  bool m_Stopping = false;  // StopTheRun was called
  std::chrono::steady_clock::time_point m_Started;
  std::chrono::steady_clock::time_point m_StopAsked;
};

// The logical time a virtual-time run took, in one line on stderr: the sum
// of the waits the run asked for, which a clock that ran away (jumping while
// a thread it does not see was busy) would show as days.
void ReportLogicalTime(uint64_t ms) {
  std::fprintf(stderr, "WorkbenchDemo: logical time of the run: %" PRIu64 ".%03" PRIu64 " s\n", ms / 1000, ms % 1000);
  std::fflush(stderr);
}

// The exit status of the demonstration: what the engine said of the run,
// the program's own exit and the script's failures.
int DemoExitStatus(int programExit) {
  if (g_signal != 0) return kExitSignalBase + g_signal;
  if (g_timedOut) return kExitTimedOut;
  if (!g_runStarted || g_failuresBeforeRun > 0 || g_operatorFailuresBeforeRun > 0 || g_runResult.empty() ||
      g_runResult == "did not execute")
    return kExitNotRun;
  const bool passed = g_runResult == "Passed" || g_runResult == "Completed";
  return passed && g_failures == 0 && programExit == 0 ? kExitPassed : kExitFailed;
}

// "a,b" -> {"a", "b"}; an empty text names no test.
std::vector<std::u16string> SplitLabels(const std::string& text) {
  std::vector<std::u16string> labels;
  size_t from = 0;
  while (from < text.size()) {
    const size_t comma = std::min(text.find(',', from), text.size());
    labels.push_back(kx::platform::Utf8ToUtf16(text.substr(from, comma - from)));
    from = comma + 1;
  }
  return labels;
}

}  // namespace

int main(int argc, char* argv[]) {
  DemoScript script;
  std::vector<std::vector<std::string>> picks;
  std::vector<char*> programArguments{argv[0]};
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "WorkbenchDemo: %s needs a value\n", argument.c_str());
      return kExitNotRun;
    }
    if (argument == "--suite") {
      script.suite = kx::platform::Utf8ToUtf16(argv[++i]);
    } else if (argument == "--tests") {
      script.tests = SplitLabels(argv[++i]);
    } else if (argument == "--screenshot") {
      script.screenshot = argv[++i];
    } else if (argument == "--timeout") {
      const std::string seconds = argv[++i];
      if (seconds.empty() || seconds.size() > 7 || seconds.find_first_not_of("0123456789") != std::string::npos) {
        std::fprintf(stderr, "WorkbenchDemo: --timeout %s is not a number of seconds (0: none)\n", seconds.c_str());
        return kExitNotRun;
      }
      script.timeoutSeconds = std::atoi(seconds.c_str());
    } else if (argument == "--bench-action") {
      script.benchActions.push_back(argv[++i]);
      g_benchActions.push_back(script.benchActions.back());
    } else if (argument == "--pick") {
      std::vector<std::string> files;
      for (const std::u16string& file : SplitLabels(argv[++i])) files.push_back(kx::platform::Utf16ToUtf8(file));
      picks.push_back(std::move(files));
    } else if (argument == "--answer") {
      const std::optional<GivenAnswer> answer = ParseAnswer(argv[++i]);
      if (!answer) {
        std::fprintf(stderr, "WorkbenchDemo: --answer %s is not <text>=<item number>|yes|no\n", argv[i]);
        return kExitNotRun;
      }
      g_answers.push_back(*answer);
    } else {
      std::fprintf(stderr, "WorkbenchDemo: unknown option %s\n", argument.c_str());
      return kExitNotRun;
    }
  }
  for (; i < argc; ++i) programArguments.push_back(argv[i]);
  programArguments.push_back(nullptr);

  // The bench is simulated: its waits (prompt time-outs, re-enumerations,
  // link settle times) pass in virtual time, as in the suite harness, so a
  // run of the whole device framework suite takes seconds, not many minutes
  // (KX_VIRTUAL_TIME=0 watches it in real time).
  const bool virtualTime = kx::platform::UseVirtualTimeForSimulatedRun();
  const uint64_t startMs = kx::platform::MonotonicMs();
  // The operator reads the running test off the tree where a prompt alone
  // does not say which device to plug.
  kxtest::SetRunningTest([] {
    const std::vector<std::u16string> running = RunningLabels();
    return running.empty() ? std::u16string() : running.back();
  });
  PrintingMessageBoxes boxes;
  CRecordingDesktopService desktop;
  CatchStopSignals();
  // The hooks are watched with the run's time-out; with none, with a bound of their own.
  HookWatch hookWatch(script.timeoutSeconds > 0 ? script.timeoutSeconds : kHookTimeoutSeconds);
  g_hookWatch = &hookWatch;
  const int exitCode = WorkbenchMain(
      static_cast<int>(programArguments.size() - 1), programArguments.data(), [&](CWorkbenchOptions options) {
        options.messageBoxes = &boxes;
        options.controller.desktop = &desktop;
        // The scripted operator takes the place of the dialogs' host.
        auto operatorHost = std::make_shared<promptkit::CScriptedPromptHost>();
        operatorHost->SetResponder(AnswerPrompt);
        for (const std::vector<std::string>& files : picks) operatorHost->PushFilePick(promptkit::FilePickStep::Pick(files));
        CleanupHelperDialogs();
        InitHelperDialogs(operatorHost);
        return std::make_unique<ScriptedWorkbench>(std::move(options), script, desktop);
      });
  hookWatch.Enter(nullptr);
  std::printf("test driver instances after exit: %u\n", TestDriverInstances());
  std::fflush(stdout);
  if (virtualTime) ReportLogicalTime(kx::platform::MonotonicMs() - startMs);
  const int status = DemoExitStatus(exitCode);
  std::printf("demo: exit status %d\n", status);
  std::fflush(stdout);
  return status;
}
