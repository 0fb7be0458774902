#include "engine_fixture.h"

#include <platform/clock.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

namespace enginetest {

namespace {

// Every test process gets folders of its own, so that parallel test
// processes never share reports, settings or the one-suite-at-a-time lock.
class EngineEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/kx-engine-test-XXXXXX";
    // mkdtemp replaces the trailing X characters in place and returns the same buffer, so the
    // pattern must be a writable array and the path is copied into m_Root before the array goes
    // out of scope.
    const char* root = mkdtemp(pattern);
    ASSERT_NE(root, nullptr);
    m_Root = root;
    const std::filesystem::path base(m_Root);
    for (const char* sub : {"documents", "registry", "runtime"}) std::filesystem::create_directories(base / sub);
    // The run guard uses a runtime folder only when no one else may write it.
    std::filesystem::permissions(base / "runtime", std::filesystem::perms::owner_all);
    // The variables are set before the engine calls below, so that paths taken from the
    // environment during start-up already point into the private root.
    setenv("XDG_DOCUMENTS_DIR", (base / "documents").c_str(), 1);
    setenv("KX_REGISTRY_ROOT", (base / "registry").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (base / "runtime").c_str(), 1);
    CTestSuiteLog::TestSuiteLogCleanup();
    kx::platform::SetTimeScaleForTesting(0.01);
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    // The output window installs its default format; formatted lines need it.
    CHARFORMAT2A format{};
    // The structure states its own size; all its other fields stay zero.
    format.cbSize = sizeof(format);
    COutputBuffer::InitializeDefaultFormatInfo(format);
  }

  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the tear-down.
    std::filesystem::remove_all(m_Root, ignored);
  }

 private:
  std::string m_Root;
};

// Registration happens during static initialisation, before the tests run. The variable exists
// only to make that call, and googletest owns and deletes the environment.
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new EngineEnvironment);

std::atomic<int> g_runNumber{0};

}  // namespace

// ---------------------------------------------------------------------------
// ScriptedWindow

bool ScriptedWindow::Post(uint32_t message, promptkit::MessageWParam wParam, promptkit::MessageLParam lParam) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (message != KX_WM_MESSAGE_BOX) {
    m_Posts.push_back({message, wParam, lParam});
    return true;
  }
  // For a message box, lParam carries the request itself, so it is adopted here and logged in
  // m_Boxes instead of m_Posts.
  std::shared_ptr<CMessageBoxRequest> request = CMessageBoxRequest::Adopt(lParam);
  m_Boxes.push_back({N(request->Text()), N(request->Title()), request->Icon(), request->Buttons()});
  // A held request is left uncompleted until ReleaseHeld, and it uses up no scripted answer.
  if (m_Hold) {
    m_Held.push_back(request);
    return true;
  }
  // Scripted answers are used first, in the order given; after that a Yes/No box gets No and any
  // other gets Ok. With one Yes queued, two Yes/No boxes are answered Yes, then No.
  EMessageBoxAnswer answer =
      request->Buttons() == EMessageBoxButtons::YesNo ? EMessageBoxAnswer::No : EMessageBoxAnswer::Ok;
  if (!m_Answers.empty()) {
    answer = m_Answers.front();
    m_Answers.pop_front();
  }
  request->Complete(answer);
  return true;
}

promptkit::MessageResult ScriptedWindow::Send(uint32_t message, promptkit::MessageWParam wParam,
                                              promptkit::MessageLParam lParam) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Posts.push_back({message, wParam, lParam});
  return 0;
}

void ScriptedWindow::Answer(EMessageBoxAnswer answer) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Answers.push_back(answer);
}

// Affects only boxes posted afterwards: switching holding off does not complete those already
// held.
void ScriptedWindow::HoldBoxes(bool hold) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Hold = hold;
}

std::vector<BoxSeen> ScriptedWindow::Boxes() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Boxes;
}

std::vector<PostSeen> ScriptedWindow::Posts(uint32_t message) const {
  std::lock_guard<std::mutex> lock(m_Lock);
  std::vector<PostSeen> posts;
  for (const PostSeen& post : m_Posts) {
    if (post.message == message) posts.push_back(post);
  }
  return posts;
}

size_t ScriptedWindow::HeldCount() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Held.size();
}

void ScriptedWindow::ReleaseHeld(EMessageBoxAnswer answer) {
  // The list is swapped out under the lock and completed outside it, so a thread woken by an
  // answer can post again without waiting for this loop.
  std::vector<std::shared_ptr<CMessageBoxRequest>> held;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    held.swap(m_Held);
  }
  for (auto& request : held) request->Complete(answer);
}

// ---------------------------------------------------------------------------
// FixtureRecord

FixtureRecord::FixtureRecord() {
  // dlopen gives the same loaded instance for the same file, so this handle reads the very records
  // the engine's calls write. It also keeps the module, and those records, loaded after the engine
  // lets go of its own reference.
  const std::string path = CDLLWrapper::ProgramFolder() + "/KxFixtureModule.so";
  m_Handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_Handle == nullptr) return;
  m_Reset = reinterpret_cast<fixture::ResetFn>(dlsym(m_Handle, "Fixture_Reset"));
  m_Count = reinterpret_cast<fixture::CallCountFn>(dlsym(m_Handle, "Fixture_CallCount"));
  m_Get = reinterpret_cast<fixture::GetCallFn>(dlsym(m_Handle, "Fixture_GetCall"));
  m_SetHook = reinterpret_cast<fixture::SetHookFn>(dlsym(m_Handle, "Fixture_SetHook"));
}

FixtureRecord::~FixtureRecord() {
  if (m_Handle != nullptr) dlclose(m_Handle);
}

void FixtureRecord::Reset() const {
  if (m_Reset != nullptr) m_Reset();
}

std::vector<fixture::FixtureCall> FixtureRecord::Calls() const {
  std::vector<fixture::FixtureCall> calls;
  if (m_Count == nullptr || m_Get == nullptr) return calls;
  const uint32_t count = m_Count();
  calls.resize(count);
  for (uint32_t i = 0; i < count; ++i) m_Get(i, &calls[i]);
  return calls;
}

std::vector<std::string> FixtureRecord::Names() const {
  std::vector<std::string> names;
  for (const auto& call : Calls()) names.emplace_back(call.name);
  return names;
}

std::vector<uint64_t> FixtureRecord::FirstArgs(const std::string& name) const {
  std::vector<uint64_t> values;
  for (const auto& call : Calls()) {
    // Calls without arguments are skipped, so the result can be shorter than the number of calls.
    // Three passes with iterator values 0, 1 and 2 give {0, 1, 2}.
    if (name == call.name && call.argCount > 0) values.push_back(call.args[0]);
  }
  return values;
}

void FixtureRecord::SetHook(fixture::CallHook hook, void* user) const {
  if (m_SetHook != nullptr) m_SetHook(hook, user);
}

// ---------------------------------------------------------------------------
// Building suites

CNodeAttributes Attrs(std::initializer_list<Attr> attributes) {
  CNodeAttributes map;
  for (const auto& [name, value] : attributes) map[W(name)] = W(value);
  return map;
}

CNodeInfo Param(const char* type, const char* value, const char* passed, const char* name) {
  CNodeAttributes attributes = Attrs({{"type", type}, {"value", value}, {"passed", passed}});
  // The attribute is left out entirely for an empty name; a null name is not allowed.
  if (name[0] != '\0') attributes[u"name"] = W(name);
  return CNodeInfo(attributes, nullptr, u"Parameter");
}

CFunctionNodeInfo* Function(const char* name, std::vector<CNodeInfo> parameters, std::initializer_list<Attr> extra) {
  CNodeAttributes attributes = Attrs(extra);
  attributes[u"name"] = W(name);
  // Looking up a missing type inserts an empty entry, which the next line removes so that the node
  // carries no type attribute the caller did not give.
  const bool passFail = attributes[u"type"] == u"PassFailTest";
  if (attributes[u"type"].empty()) attributes.erase(u"type");
  auto* node = new CFunctionNodeInfo(attributes, nullptr, passFail, std::move(parameters));
  // One counts the node itself, the same total that Total() gives an item without children.
  node->SetTotalDescendents(1);
  return node;
}

CArithTree* Leaf(const char* text) { return new CArithTree(W(text), nullptr); }

CArithTree* Arith(const char* op, const char* left, const char* right) {
  auto* node = new CArithTree(W(op), nullptr);
  node->AddNewChild(W(left));
  node->AddNewChild(W(right));
  return node;
}

CBoolTree* Comparison(const char* op, const char* left, const char* right) {
  auto* node = new CBoolTree(W(op), nullptr);
  node->m_Operands.emplace_back(Leaf(left));
  node->m_Operands.emplace_back(Leaf(right));
  return node;
}

void AddLocal(const char* name, const char* type, const char* value) {
  // The variable list is shared by the whole process; EngineTest clears it before and after each
  // test.
  CVariableList::AddLocal(Attrs({{"name", name}, {"type", type}, {"value", value}}));
}

void AddDefine(const char* name, const char* type, const char* value) {
  CVariableList::AddDefine(Attrs({{"name", name}, {"type", type}, {"value", value}}));
}

// The module name is set at once; Root() and Add() then fill the tree, and Finish() comes last
// because it counts what is there.
SuiteBuilder::SuiteBuilder(CCallTree& runner) : m_Runner(runner) { m_Runner.SetDLLName(kFixtureModule); }

SuiteBuilder& SuiteBuilder::Root(std::initializer_list<Attr> attributes) {
  m_Runner.AddToTree(1, u"root", new CNodeInfo(Attrs(attributes), nullptr, u"Root"));
  return *this;
}

SuiteBuilder& SuiteBuilder::Add(int32_t level, CNodeInfo* node, const char* text) {
  m_Runner.AddToTree(level, W(text), node);
  return *this;
}

SuiteBuilder& SuiteBuilder::Init(CNodeInfo* node) {
  m_Runner.AddInitNode(node);
  return *this;
}

SuiteBuilder& SuiteBuilder::Exit(CNodeInfo* node) {
  m_Runner.AddExitNode(node);
  return *this;
}

void SuiteBuilder::Finish(bool tickAll) {
  // Nodes added to the tree after this point are missing from the totals. Without tickAll the
  // checks are left as they are.
  ComputeTotals(m_Runner.Tree());
  if (tickAll) m_Runner.Tree().UpdateChecks(m_Runner.Tree().GetRootItem(), 1, 1);
}

namespace {

uint64_t Total(CSuiteTreeItem* item) {
  // An item counts itself plus everything below it: a group with two functions gets 3, and a root
  // holding just that group gets 4. Items without a node still count towards their parents.
  uint64_t total = 1;
  for (CSuiteTreeItem* child = item->FirstChild(); child != nullptr; child = child->NextSibling()) {
    total += Total(child);
  }
  if (CNodeInfo* node = item->Node()) node->SetTotalDescendents(total);
  return total;
}

}  // namespace

void ComputeTotals(CSuiteTree& tree) {
  for (CSuiteTreeItem* top = tree.GetRootItem(); top != nullptr; top = top->NextSibling()) Total(top);
}

// ---------------------------------------------------------------------------
// EngineTest

void EngineTest::SetUp() {
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  CAppState::SetOnlyValidate(false);
  CAppState::SetRunType(RUN_TYPE_COMPLIANCE);
  CAppState::Log(nullptr);
  CAppState::TestSuiteLog(nullptr);
  CAppState::KXMinimumDisplayUpdateTime(0);
  CRunConfig::ResetForTesting();
  ResetMessageBoxWaits();
  CVariableList::Clear();
  m_Window = std::make_shared<ScriptedWindow>();
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  ui->SetHWnd(m_Window);
  ui->SetOutputBuffer(&m_Output);
  ui->AbortFunction(false);
  // Stops the test here if the module did not load, since an empty call record would otherwise
  // look like an engine that called nothing.
  ASSERT_NE(m_Fixture.Handle(), nullptr) << "the fixture module is not beside the test program";
  m_Fixture.Reset();
}

void EngineTest::TearDown() {
  m_Fixture.Reset();
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  // The output buffer belongs to the test object, so the process-wide UI object must drop its
  // pointer before the test is destroyed.
  ui->SetOutputBuffer(nullptr);
  ui->SetHWnd(nullptr);
  KXLogger* logger = CAppState::Log();
  // The global pointer is cleared before the delete, so nothing can reach a dying logger. A null
  // logger, left when the suite's close already ended it, is harmless to delete.
  CAppState::Log(nullptr);
  delete logger;
  CAppState::TestSuiteLog(nullptr);
  m_Report.reset();
  CAppState::SetOnlyValidate(false);
  CAppState::SetRunType(RUN_TYPE_COMPLIANCE);
  CVariableList::Clear();
}

std::string EngineTest::TakeOutput() {
  std::unique_ptr<COutputItemTable> items = m_Output.GetText();
  if (items) {
    for (const COutputItem& item : *items) {
      if (!item.HasText()) continue;
      std::u16string piece = *item.m_pText;
      if (!piece.empty() && piece.back() == u' ') piece.pop_back();  // the buffer's insertion blank
      m_Collected += N(piece);
    }
  }
  // Hands over the gathered text and leaves m_Collected empty, so the next call does not repeat
  // it.
  return std::exchange(m_Collected, std::string());
}

void EngineTest::Run(CCallTree& runner, ERunType runType) {
  // The global pointer is dropped before the old report is destroyed. The new report outlives the
  // run, so a test can inspect it until the next Run or TearDown.
  CAppState::TestSuiteLog(nullptr);
  m_Report.reset();
  // Reports of one second share a folder name: each run gets its own folder.
  const std::string folder = "run" + std::to_string(g_runNumber.fetch_add(1));
  // Whether the suite contains a test is asked here, so the tree must be complete before Run is
  // called.
  m_Report = std::make_unique<CTestSuiteLog>("Engine", "EngineTests", folder.c_str(), runner.SuiteContainsTest(),
                                             "Engine tests");
  CAppState::TestSuiteLog(m_Report.get());
  runner.CallTree(runType, m_Report.get());
}

}  // namespace enginetest
