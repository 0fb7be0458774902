// Loading and validating a large vendor info file (about 1.6 MB) against the
// shipped schemas: CDOMDoc side by side with the same work done by plain
// libxml2 calls as xmllint does it, and with the xmllint program itself
// ("xmllint --noout --schema VendorInfoFileSet.xsd file").
//
// Run it from anywhere: the schemas are taken from the program's folder,
// where the build copies them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include <benchcore/xml/DOMDoc.h>
#include <benchcore/xml/DOMDocVIF.h>
#include <benchcore/xml/VendorInfoFile.h>
#include <benchcore/xml/VifFieldDefs.h>
#include <platform/utf.h>

// POSIX leaves this declaration to the program; the xmllint child is given this environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A lower bound: the size is tested between components, so the document ends with the first whole
// component that reaches it.
constexpr std::size_t kDocumentSize = 1600 * 1024;

fs::path ProgramFolder() {
  std::error_code error;
  // The error_code overload does not throw; if the link cannot be read, the current folder stands
  // in.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : self.parent_path();
}

std::vector<std::string> FieldsAt(const std::array<EVifLocation, 3>& locations) {
  std::vector<std::string> names;
  for (const VifFieldDef& row : VifFieldDefs::GetVifFieldDefs()) {
    // All three places must match, so asking for component fields does not return those of a
    // source PDO, whose second place is filled. Names keep the order of the table, and no match
    // gives an empty list.
    if (row.locations == locations) names.push_back(kx::platform::Utf16ToUtf8(row.name));
  }
  return names;
}

// Components with every component field and seven source PDOs each, until
// the document has the wanted size.
std::string MakeLargeVif() {
  const std::vector<std::string> component = FieldsAt({eVifLocComponent, eVifLocNone, eVifLocNone});
  const std::vector<std::string> pdo = FieldsAt({eVifLocComponent, eVifLocSrcPdo, eVifLocNone});
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VIF xmlns=\"urn:orvane:tarkel:VendorInfoFile\">\n";
  text += "  <VIF_App><Description>Generated for the benchmark</Description></VIF_App>\n";
  text += "  <Vendor_Name>Bench</Vendor_Name>\n";
  const auto field = [&text](const std::string& name, std::size_t value, const char* indent) {
    // The parentheses make the sum start from a std::string; indent plus a literal would add two
    // pointers and not compile.
    text += indent + ("<" + name + " value=\"" + std::to_string(value) + "\">Value " + std::to_string(value) + "</" +
                      name + ">\n");
  };
  // Component fields carry the component's number and PDO fields their position from 1 to 7, so
  // the values vary while the structure repeats.
  for (std::size_t number = 1; text.size() < kDocumentSize; ++number) {
    text += "  <Component>\n";
    for (const std::string& name : component) field(name, number, "    ");
    text += "    <SrcPdoList>\n";
    for (std::size_t position = 1; position <= 7; ++position) {
      text += "      <SrcPDO>\n";
      for (const std::string& name : pdo) field(name, position, "        ");
      text += "      </SrcPDO>\n";
    }
    text += "    </SrcPdoList>\n  </Component>\n";
  }
  return text + "</VIF>\n";
}

// Owns the generated document for the life of the process. The schemas stay in the program's
// folder and are only referred to, so the destructor removes nothing but the temporary folder.
struct Files {
  fs::path folder;
  fs::path document;
  fs::path schemaSet;  // both schemas in one, for plain libxml2 and xmllint
  CDOMDoc::SchemaList schemas;

  Files() {
    // The process id keeps two runs at the same time out of each other's folder.
    folder = fs::temp_directory_path() / ("kx-bench-xml-" + std::to_string(getpid()));
    fs::create_directories(folder);
    document = folder / "large_vif.xml";
    // The temporary stream is closed at the end of this statement, so the document is flushed
    // before a benchmark opens it.
    std::ofstream(document, std::ios::binary) << MakeLargeVif();
    const fs::path program = ProgramFolder();
    schemaSet = program / "VendorInfoFileSet.xsd";
    schemas = {{kx::platform::Utf8ToUtf16((program / "VendorInfoFileOptionalContent.xsd").string()),
                CDOMDocVIF::VIF_OPTIONAL_NAMESPACE},
               {kx::platform::Utf8ToUtf16((program / "VendorInfoFile.xsd").string()), CDOMDocVIF::VIF_NAMESPACE}};
  }
  ~Files() {
    // A destructor must not throw, so a failed removal is ignored.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

const Files& TheFiles() {
  // Built at the first call and destroyed at normal exit, so the document is generated once for
  // all benchmarks. Each of them calls this before its loop, which keeps the generation out of the
  // timing.
  static const Files files;
  return files;
}

void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(TheFiles().document)));
}

// --- the whole job: compile the schemas, load, validate ---------------------

void BM_CDOMDoc_CompileLoadValidate(benchmark::State& state) {
  const Files& files = TheFiles();
  for (auto _ : state) {
    // Constructed inside the loop so that the schema work is paid in every iteration, as in the
    // plain libxml2 version below.
    CDOMDoc doc(files.schemas);
    if (!doc.ValidateDoc(files.document)) state.SkipWithError("the document is not valid");
    benchmark::DoNotOptimize(doc.GetRootElement());
  }
  Report(state);
}

// What xmllint does for "--noout --schema": its default parse options.
void BM_PlainLibxml2_CompileLoadValidate(benchmark::State& state) {
  const Files& files = TheFiles();
  for (auto _ : state) {
    xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(files.schemaSet.c_str());
    xmlSchemaPtr schema = xmlSchemaParse(parser);
    // The parser context is needed only while parsing; the schema lives on without it.
    xmlSchemaFreeParserCtxt(parser);
    xmlDocPtr doc = xmlReadFile(files.document.c_str(), nullptr, XML_PARSE_COMPACT | XML_PARSE_BIG_LINES);
    xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(schema);
    // Zero means valid; a positive result is a validation error and -1 an internal one.
    // SkipWithError returns here, so the releases below still run, and libxml2 accepts null in
    // each of them.
    if (schema == nullptr || doc == nullptr || xmlSchemaValidateDoc(validator, doc) != 0) {
      state.SkipWithError("the document is not valid");
    }
    // The validator refers to the schema, so it goes first.
    xmlSchemaFreeValidCtxt(validator);
    xmlFreeDoc(doc);
    xmlSchemaFree(schema);
  }
  Report(state);
}

void BM_XmllintProgram(benchmark::State& state) {
  const Files& files = TheFiles();
  const std::string program = "/usr/bin/xmllint";
  // Tested before anything is spawned, so a machine without the tool reports a skipped benchmark
  // instead of a failed run.
  if (access(program.c_str(), X_OK) != 0) {
    state.SkipWithError("xmllint is not installed (package libxml2-utils)");
    return;
  }
  std::vector<std::string> arguments = {program, "--noout", "--schema", files.schemaSet.string(),
                                        files.document.string()};
  std::vector<char*> argv;
  // These pointers lead into the strings of arguments, which must therefore stay alive and
  // unchanged until the last spawn.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // posix_spawn finds the end of the list by this null.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // xmllint writes its verdict on each file to stderr, which would mix with the benchmark's own
  // output.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t child = 0;
    int status = 0;
    // posix_spawn returns an error number, not -1. The tests run left to right, so waitpid is
    // reached only with a child to wait for, and status is read only once it is filled. An invalid
    // document shows as a non-zero exit code.
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("xmllint failed");
      // SkipWithError does not end a range-based loop by itself.
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  Report(state);
}

// --- one more document with the schemas already compiled --------------------

void BM_CDOMDoc_LoadValidate(benchmark::State& state) {
  const Files& files = TheFiles();
  // Built before the loop, so its construction is not timed; each iteration validates the file
  // again with the same object.
  CDOMDoc doc(files.schemas);
  for (auto _ : state) {
    if (!doc.ValidateDoc(files.document)) state.SkipWithError("the document is not valid");
  }
  Report(state);
}

void BM_PlainLibxml2_LoadValidate(benchmark::State& state) {
  const Files& files = TheFiles();
  // Compiled once, outside the timing, and shared by all iterations; only the document and the
  // validator are made anew each time.
  xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(files.schemaSet.c_str());
  xmlSchemaPtr schema = xmlSchemaParse(parser);
  xmlSchemaFreeParserCtxt(parser);
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadFile(files.document.c_str(), nullptr, XML_PARSE_COMPACT | XML_PARSE_BIG_LINES);
    xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(schema);
    if (doc == nullptr || xmlSchemaValidateDoc(validator, doc) != 0) state.SkipWithError("the document is not valid");
    xmlSchemaFreeValidCtxt(validator);
    xmlFreeDoc(doc);
  }
  // Released after the loop, when no validator refers to it any more.
  xmlSchemaFree(schema);
  Report(state);
}

// --- the vendor info file model over the same document -----------------------

void BM_VendorInfoFile_Read(benchmark::State& state) {
  const Files& files = TheFiles();
  // The model is given only the document's path, not a schema list as CDOMDoc is, so the schema
  // file is looked for first and the benchmark skipped with a hint if it is absent.
  if (!fs::exists(kx::platform::Utf16ToUtf8(CDOMDoc::MakeFullSchemaPath(CDOMDocVIF::VIF_SCHEMA_FILE)))) {
    state.SkipWithError("start the program in its own folder: the model takes the schemas from there");
    return;
  }
  for (auto _ : state) {
    // Construction and destruction both fall within the timed iteration.
    const CVendorInfoFile model(files.document);
    benchmark::DoNotOptimize(model.Count());
  }
  Report(state);
}

}  // namespace

BENCHMARK(BM_CDOMDoc_CompileLoadValidate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLibxml2_CompileLoadValidate)->Unit(benchmark::kMillisecond);
// The work happens in a child process, whose CPU time is not counted as this one's, so wall time
// must decide the iterations and the rate.
BENCHMARK(BM_XmllintProgram)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CDOMDoc_LoadValidate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLibxml2_LoadValidate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VendorInfoFile_Read)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
