// Fuzz entry of the suite reader, in the form libFuzzer calls: one input is
// read as a suite definition file (validated and parsed with the suite
// schema, then parsed again without it so that the reader sees what the
// schema would refuse), asked for admission, filter and tooltip, its
// conditions and expressions are evaluated, and it is read as an ini file.
//
// Every error must arrive as one of the system's exceptions with a message;
// anything else (a crash, a sanitizer report, a foreign exception) ends the
// run as a finding.
#include <planreader/engine/CallTree.h>
#include <planreader/engine/NodeInfo.h>
#include <planreader/engine/SuiteTree.h>
#include <planreader/reader/DOMDocTestSuite.h>
#include <planreader/reader/IniArgsBuilder.h>
#include <planreader/reader/ParseTree.h>
#include <planreader/reader/Variables.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>
#include <benchcore/xml/ComError.h>
#include <platform/utf.h>
#include <corekit/exceptions.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class LaxSuiteDoc : public CDOMDocTestSuite {
 public:
  explicit LaxSuiteDoc(CCallTree& runner) : CDOMDocTestSuite(runner, SchemaList{}) {}
};

[[noreturn]] void Finding(const char* what, const char* detail) {
  std::fprintf(stderr, "reader fuzz finding: %s: %s\n", what, detail);
  std::abort();
}

// Runs one step; the system's own exceptions are expected answers to bad
// input, but each must carry a message.
template <class Step>
void Expecting(const char* name, Step&& step) {
  try {
    step();
  } catch (const KXException& error) {
    if (error.what() == nullptr || error.what()[0] == '\0') Finding(name, "exception without a message");
  } catch (const KXComError& error) {
    if (error.MessageOrCode().empty()) Finding(name, "COM error without a message");
  } catch (const std::exception& error) {
    Finding(name, error.what());
  }
}

void Evaluate(const CNodeInfo* node) {
  if (node == nullptr) return;
  Expecting("condition", [node] { (void)node->Condition(); });
  if (const auto* group = dynamic_cast<const CGroupNodeInfo*>(node)) {
    if (group->NextIteration() != nullptr) Expecting("next iteration", [group] { group->NextIteration()->Execute(); });
    if (group->LoopTerminate() != nullptr) Expecting("loop terminate", [group] { group->LoopTerminate()->Execute(); });
  }
  if (const auto* set = dynamic_cast<const CSetNodeInfo*>(node); set != nullptr && set->Expression() != nullptr) {
    Expecting("set", [set] { set->Expression()->Execute(); });
  }
  if (const auto* function = dynamic_cast<const CFunctionNodeInfo*>(node)) {
    for (const CNodeInfo& parameter : function->Parameters()) {
      const std::u16string value = parameter.GetAttribute(u"value");
      Expecting("parameter", [&value] { (void)CVariableList::GetLonglong(value); });
    }
  }
}

void EvaluateAll(const CCallTree& runner) {
  for (const auto& node : runner.InitNodes()) Evaluate(node.get());
  size_t visited = 0;
  for (CSuiteTreeItem* item = runner.Tree().GetRootItem(); item != nullptr && visited < 100000;
       item = CSuiteTree::NextOne(item, nullptr), ++visited) {
    Evaluate(item->Node());
  }
  for (const auto& node : runner.ExitNodes()) Evaluate(node.get());
}

struct Harness {
  Harness() {
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    configuration.TestSuiteFilters().AddFilter("Video", {"video", " Audio "}, true);
    char pattern[] = "/tmp/kx-reader-fuzz-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) Finding("set-up", "no temporary file");
    ::close(fd);
    path = pattern;
  }
  ~Harness() { ::unlink(path.c_str()); }

  CCallTree runner;
  CDOMDocTestSuite strict{runner};
  LaxSuiteDoc lax{runner};
  KXCustomConfiguration configuration;
  std::string path;
};

Harness& TheHarness() {
  static Harness harness;
  return harness;
}

bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& harness = TheHarness();
  if (!WriteInput(harness.path, data, size)) return 0;
  const std::u16string path = kx::platform::Utf8ToUtf16(harness.path);

  // The front end's order: list (admission, filter, tooltip), validate, parse.
  Expecting("admission", [&] { harness.strict.CanLoadDoc(path.c_str(), u"usb2kx", false); });
  Expecting("filter", [&] { harness.strict.CanFilterDoc(path.c_str(), 1, &harness.configuration); });
  Expecting("tooltip", [&] { harness.strict.GetTooltip(path.c_str()); });
  Expecting("strict parse", [&] {
    if (harness.strict.ValidateDoc(harness.path)) harness.strict.ParseDoc();
  });
  EvaluateAll(harness.runner);
  Expecting("lax parse", [&] {
    if (harness.lax.ValidateDoc(harness.path)) harness.lax.ParseDoc();
  });
  EvaluateAll(harness.runner);

  Expecting("ini", [&] {
    CIniArgsBuilder builder(harness.path);
    const std::string* value = nullptr;
    (void)builder.GetArg("Tarkel", "title", value);
  });
  return 0;
}
