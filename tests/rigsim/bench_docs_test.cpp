// The bench file format as the docs write it: every bench example of a page
// under docs/ loads through the reader, and every field and value the reader
// names in its errors is on docs/bench-files.md, so that the page stays the
// whole format as the reader grows.
#include <kxtest/dirs.h>
#include <rigsim/bench_file.h>
#include <rigsim/xhci_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace rigsim {
namespace bench_docs {
namespace {

// A fenced block of a page that is a bench example: "```json" a whole bench
// file, "```json devices" the value of a bench's "devices" (the page says so).
struct Example {
  std::string place;    // "page:line" of the opening fence
  size_t firstLine = 0;  // the page's line of the block's first line
  bool devicesOnly = false;
  // The block's lines as they stand on the page, indentation included, each ended by a newline.
  std::string text;
  std::string problem;  // a fence that is not closed, or not one of the two forms
};

// The result is a view into the caller's text and must not outlive it. A carriage return is
// dropped at the end only, which lets pages with CRLF line ends, read in binary, match the same
// fences.
std::string_view Trimmed(std::string_view line) {
  const size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const size_t end = line.find_last_not_of(" \t\r");
  return line.substr(begin, end - begin + 1);
}

std::vector<Example> ExamplesIn(std::string_view page, const std::string& name) {
  // A walk over the lines with two states. Blocks in other languages are tracked as well, though
  // not collected, so that their closing fence isn't taken for the opening of a new block.
  std::vector<Example> examples;
  std::istringstream lines{std::string(page)};
  std::string line;
  size_t number = 0;
  bool inBlock = false;
  bool isExample = false;
  while (std::getline(lines, line)) {
    // Counted before any continue, so the number is the page's own line, starting at 1.
    ++number;
    const std::string_view text = Trimmed(line);
    if (!inBlock) {
      // Trimming comes first, so a fence indented inside a list item counts too. A line shorter
      // than three characters simply compares unequal.
      if (text.substr(0, 3) != "```") continue;
      inBlock = true;
      const std::string_view info = Trimmed(text.substr(3));
      // Only the prefix is tested here, on purpose wider than the two accepted forms: "jsonc" is
      // collected and then reported below, where an exact test would pass over a mistyped fence in
      // silence.
      isExample = info.substr(0, 4) == "json";
      if (!isExample) continue;
      Example example;
      example.place = name + ":" + std::to_string(number);
      example.firstLine = number + 1;
      example.devicesOnly = info == "json devices";
      if (info != "json" && info != "json devices")
        example.problem = "\"```" + std::string(info) + "\" is neither \"```json\" nor \"```json devices\"";
      // Pushed at the opening fence, so that examples.back() is the block being read for as long
      // as it stays open.
      examples.push_back(std::move(example));
    } else if (text.substr(0, 3) == "```") {
      // isExample may stay set from here on; the next opening fence assigns it again before it is
      // used.
      inBlock = false;
    } else if (isExample) {
      // The untrimmed line goes in with its newline, which keeps one line of text per line of the
      // page and so the reader's line numbers usable.
      examples.back().text += line + "\n";
    }
  }
  if (inBlock && isExample) examples.back().problem = "the block is not closed";
  return examples;
}

// The one wrapping of a "devices" example.
std::string WholeBench(const Example& example) {
  if (!example.devicesOnly) return example.text;
  return R"({"controllers": [{"ports": [{"protocol": "usb2"}]}], "devices": )" + example.text + "}";
}

// What is wrong with an example ("page:line: problem"), or nothing when it
// loads without a warning. Its files are found where the shipped benches'
// are.
std::string ProblemOf(const Example& example, const std::filesystem::path& filesDir) {
  // A fence problem is final: the block's text isn't parsed, since its form or its end is in
  // doubt.
  if (!example.problem.empty()) return example.place + ": " + example.problem;
  try {
    const BenchSpec spec = ParseBenchText(WholeBench(example), example.place, filesDir);
    // A warning carries the fence's line, as place is used whole here, and only the first one is
    // reported.
    if (!spec.warnings.empty()) return example.place + ": warning: " + spec.warnings.front();
  } catch (const BenchFileError& e) {
    // The wrapping adds no line, so the reader's line counts from the block's first.
    return example.place.substr(0, example.place.rfind(':')) + ":" + std::to_string(example.firstLine + e.Line() - 1) +
           ": " + e.Problem();
  }
  // An empty string stands for an example that loads without a warning; callers test for just
  // that.
  return {};
}

// A file that can't be opened gives an empty string, not an error, so a caller that relies on the
// page has to check for it.
std::string PageText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::filesystem::path kFilesDir = ".";

struct PageCase {
  // Becomes the last part of the test's name, so GoogleTest needs it unique in the suite and made
  // of letters, digits and underscores.
  const char* name;
  std::string page;
  // How many examples the page must yield, broken ones included.
  size_t examples;
  const char* problem;  // a part of the first example's problem; empty: every example loads
};
// GoogleTest prints a parameter through this; without it a failure would show the struct's raw
// bytes.
std::ostream& operator<<(std::ostream& os, const PageCase& c) { return os << c.name; }

class BenchDocsPageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(BenchDocsPageTest, FindsTheExamplesAndNamesTheLineOfABrokenOne) {
  const PageCase& c = GetParam();
  const std::vector<Example> examples = ExamplesIn(c.page, "page.md");
  // Fatal, because a wrong count means the blocks were split wrongly and the problems below would
  // be about other text.
  ASSERT_EQ(examples.size(), c.examples);
  std::vector<std::string> problems;
  // Problems keep the order of the page and good examples add none, so the front entry belongs to
  // the first example that fails, which need not be the first on the page.
  for (const Example& example : examples)
    if (std::string problem = ProblemOf(example, kFilesDir); !problem.empty()) problems.push_back(problem);
  if (std::string(c.problem).empty()) {
    // The streamed message is evaluated only when the check fails, and then the list has a front
    // entry.
    EXPECT_TRUE(problems.empty()) << problems.front();
  } else {
    // Stops the test before front() is called on an empty list.
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(problems.front().find(c.problem), std::string::npos) << problems.front();
  }
}

const std::string kGoodBench = R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ] })";
// The value of a "devices" member, not a whole bench: under a plain json fence the reader takes
// "d" for an unknown top-level field, which one of the cases below expects.
const std::string kGoodDevices = R"({ "d": { "speed": "HS", "descriptors": {
  "device": "12 01 00 02 00 00 00 40 5C 7A 61 53 00 01 00 00 00 01",
  "configurations": [ "09 02 09 00 00 01 00 80 32" ] } } })";

INSTANTIATE_TEST_SUITE_P(
    Pages, BenchDocsPageTest,
    ::testing::Values(
        PageCase{"WholeBench", "Text.\n\n```json\n" + kGoodBench + "\n```\n", 1, ""},
        PageCase{"DevicesWrapped", "```json devices\n" + kGoodDevices + "\n```\n", 1, ""},
        PageCase{"IndentedFence", "- a list item:\n\n  ```json devices\n  " + kGoodDevices + "\n  ```\n", 1, ""},
        PageCase{"OtherBlocksAreNoExamples", "```\n{ not json\n```\n\n```cpp\nint x = {};\n```\n", 0, ""},
        PageCase{"UnknownFieldNamesItsLine",
                 "# Page\n\n```json devices\n{ \"d\": { \"speed\": \"HS\",\n  \"colour\": \"red\" } }\n```\n", 1,
                 "page.md:5: unknown field \"colour\""},
        PageCase{"ASecondExampleIsJudgedToo",
                 "```json\n" + kGoodBench + "\n```\n\n```json\n{ \"controllers\": [] }\n```\n", 2,
                 "page.md:6: \"controllers\" is empty"},
        PageCase{"ADevicesBlockFencedAsWhole", "```json\n" + kGoodDevices + "\n```\n", 1, "unknown field \"d\""},
        PageCase{"AWarningIsAProblem",
                 "```json devices\n{ \"h\": { \"speed\": \"HS\", \"descriptors\": {\n"
                 "  \"device\": \"12 01 00 02 09 00 01 40 5C 7A 20 48 00 01 00 00 00 01\",\n"
                 "  \"configurations\": [ \"09 02 09 00 00 01 00 E0 00\" ] } } }\n```\n",
                 1, "warning: "},
        PageCase{"AMistypedFence", "```jsonc\n" + kGoodBench + "\n```\n", 1, "page.md:1: \"```jsonc\" is neither"},
        PageCase{"AnUnclosedBlock", "Text.\n```json\n" + kGoodBench + "\n", 1, "page.md:2: the block is not closed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BenchDocs, EveryExampleLoads) {
  const std::filesystem::path source = kxtest::SourceDir();
  std::vector<std::filesystem::path> pages;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source / "docs"))
    if (entry.is_regular_file() && entry.path().extension() == ".md") pages.push_back(entry.path());
  // Directory iteration has no fixed order; sorting makes failures come out in the same order on
  // each run.
  std::sort(pages.begin(), pages.end());
  size_t onTheFormatPage = 0;
  for (const std::filesystem::path& page : pages) {
    // generic_string writes forward slashes on every platform, which the comparison with
    // "docs/bench-files.md" needs.
    const std::string name = std::filesystem::relative(page, source).generic_string();
    const std::vector<Example> examples = ExamplesIn(PageText(page), name);
    if (name == "docs/bench-files.md") onTheFormatPage = examples.size();
    // ADD_FAILURE doesn't end the test, so one run reports the broken examples of all pages.
    for (const Example& example : examples)
      if (std::string problem = ProblemOf(example, source / "data" / "benches"); !problem.empty())
        ADD_FAILURE() << problem;
  }
  // Without this, a format page that lost its examples, or whose fences are no longer recognised,
  // would pass because there was nothing to load.
  EXPECT_NE(onTheFormatPage, 0u) << "docs/bench-files.md shows no example in a ```json block";
}

// ---- every field and value the reader names is on the page

// A bench of one device "d" on a USB 2 root port.
std::string BenchOfOneDevice(const std::string& device) {
  // The device is pasted in as raw JSON and must be a complete value; the same bench then serves
  // for refusals at any depth inside a device.
  return R"({"controllers": [{"ports": [{"protocol": "usb2"}]}], "devices": {"d": )" + device + "}}";
}
// One JSON member without a comma on either side; whoever pastes it in adds the commas.
const std::string kDescriptors = R"("descriptors": {"device": "12 01 00 02 00 00 00 40 5C 7A 61 53 00 01 00 00 00 01",
  "configurations": ["09 02 09 00 00 01 00 80 32"]})";
// A device of a model with one field of its own.
std::string DeviceOfModel(const std::string& model, const std::string& fields) {
  // A comma is written before the fields whether or not there are any, so they must hold at least
  // one member.
  return BenchOfOneDevice(R"({"speed": "HS", "model": ")" + model + R"(", )" + kDescriptors + ", " + fields + "}");
}
// A video device whose section holds these functions and fields.
std::string VideoDevice(const std::string& functions, const std::string& fields = "") {
  // The functions are a JSON array; the optional fields become its neighbours inside the "uvc"
  // section. An empty fields text leaves out the comma as well, so the JSON stays well formed.
  return BenchOfOneDevice(R"({"speed": "HS", "model": "uvc", "uvc": {"functions": )" + functions +
                   (fields.empty() ? "" : ", " + fields) + "}}");
}

struct Refusal {
  // Names the place in the format for failure messages only; the check doesn't depend on it.
  const char* what;
  // A bench the reader must refuse, at the place where "zz" stands for a field or a value it
  // doesn't know.
  std::string bench;
  // The names the refusal lists: the quoted ones after this text, or the
  // "(known: ...)" list when it is empty.
  const char* after = "";
};

// The names a refusal lists.
std::vector<std::string> NamesIn(const std::string& problem, std::string_view after) {
  // Stays empty when the message holds no list in the expected form, which the caller treats as a
  // failure.
  std::vector<std::string> names;
  if (after.empty()) {
    // The list ends at the first closing parenthesis after its start, so a name can't contain one.
    const size_t begin = problem.find("(known: ");
    const size_t end = problem.find(')', begin);
    if (begin == std::string::npos || end == std::string::npos) return names;
    // 8 is the length of "(known: ". From "(known: a, b)" this takes "a, b", which the loop splits
    // at the comma and trims to "a" and "b".
    std::istringstream list(problem.substr(begin + 8, end - begin - 8));
    for (std::string name; std::getline(list, name, ',');) names.push_back(std::string(Trimmed(name)));
    return names;
  }
  // Quoted words ahead of this text are skipped, as they name the field at fault and not its
  // values: in a message like "x" is "a" or "b", with " is " as the text, only a and b are taken.
  size_t at = problem.find(after);
  if (at == std::string::npos) return names;
  while ((at = problem.find('"', at)) != std::string::npos) {
    const size_t end = problem.find('"', at + 1);
    if (end == std::string::npos) break;
    names.push_back(problem.substr(at + 1, end - at - 1));
    // Moves past the closing quote; otherwise the next search would take it for an opening one and
    // collect the words between the names.
    at = end + 1;
  }
  return names;
}

const std::vector<Refusal>& Refusals() {
  // Built on the first call, which comes from a running test, so kDescriptors is constructed by
  // then. The reader's refusal carries a single problem, so an entry works only if the one at "zz"
  // is what gets reported. The first entry shows this: its "controllers" is empty too, and a
  // refusal for that would list no names.
  static const std::vector<Refusal> refusals = {
      {"the bench", R"({"zz": 0, "controllers": []})"},
      {"a controller", R"({"controllers": [{"zz": 0}]})"},
      {"a port", R"({"controllers": [{"ports": [{"zz": 0}]}]})"},
      {"a port's protocol", R"({"controllers": [{"ports": [{"protocol": "zz"}]}]})"},
      {"a device", BenchOfOneDevice(R"({"zz": 0})")},
      {"a speed", BenchOfOneDevice(R"({"speed": "zz"})")},
      {"a model", BenchOfOneDevice(R"({"speed": "HS", "model": "zz"})")},
      {"a copy", R"({"controllers": [{"ports": [{"protocol": "usb2"}]}], "devices": {"d": {"speed": "HS", )" + kDescriptors +
                     R"(}, "c": {"base": "d", "zz": 0}}})"},
      {"an edit", R"({"controllers": [{"ports": [{"protocol": "usb2"}]}], "devices": {"d": {"speed": "HS", )" + kDescriptors +
                      R"(}, "c": {"base": "d", "edits": [{"zz": 0}]}}})"},
      {"an edit's block", R"({"controllers": [{"ports": [{"protocol": "usb2"}]}], "devices": {"d": {"speed": "HS", )" +
                              kDescriptors + R"(}, "c": {"base": "d", "edits": [{"in": "zz"}]}}})",
       "must be"},
      {"the descriptors", BenchOfOneDevice(R"({"speed": "HS", "descriptors": {"zz": 0}})")},
      {"a descriptor object", BenchOfOneDevice(R"({"speed": "HS", "descriptors": {"device": {"zz": 0}}})")},
      {"a request fault", DeviceOfModel("descriptors", R"("faults": [{"zz": 0}])")},
      {"a fault action", DeviceOfModel("descriptors", R"("faults": [{"action": "zz"}])")},
      {"the wake knobs", DeviceOfModel("descriptors", R"("wake": {"zz": 0})")},
      {"the feature knobs", DeviceOfModel("descriptors", R"("features": {"zz": 0})")},
      {"changing answers", DeviceOfModel("descriptors", R"("answersChange": {"zz": 0})")},
      {"the lpm answer", DeviceOfModel("descriptors", R"("lpm": "zz")"), " is "},
      {"a sublink fault", BenchOfOneDevice(R"({"speed": "SSP", "sublinkNoticeFault": "zz"})"), " is "},
      {"an echo endpoint", DeviceOfModel("echo", R"("endpoints": {"0x81": {"zz": 0}})")},
      {"an echo fault", DeviceOfModel("echo", R"("endpoints": {"0x81": {"fault": "zz"}})")},
      {"a hub", DeviceOfModel("hub", R"("hub": {"zz": 0})")},
      {"a physical hub", DeviceOfModel("hub", R"("hub": {"physical": {"zz": 0}})")},
      {"a HID interface", DeviceOfModel("hid", R"("hid": {"zz": 0})")},
      {"HID interfaces", DeviceOfModel("hid", R"("hid": {"interfaces": [{}], "zz": 0})")},
      {"a listed HID interface", DeviceOfModel("hid", R"("hid": {"interfaces": [{"zz": 0}]})")},
      {"a bridge", DeviceOfModel("bridge", R"("bridge": {"zz": 0})")},
      {"a PPM", DeviceOfModel("bridge", R"("bridge": {"ppm": {"zz": 0}})")},
      {"a failed command", DeviceOfModel("bridge", R"("bridge": {"ppm": {"failCommands": [{"zz": 0}]}})")},
      {"a connector", DeviceOfModel("bridge", R"("bridge": {"connectors": [{"zz": 0}]})")},
      {"a connector's partner", DeviceOfModel("bridge", R"("bridge": {"connectors": [{"attached": "zz"}]})")},
      {"a PD relay", DeviceOfModel("bridge", R"("bridge": {"pdRelay": {"zz": 0}})")},
      {"an ACB", DeviceOfModel("acb", R"("acb": {"zz": 0})")},
      {"an ACB target", DeviceOfModel("acb", R"("acb": {"uut": "zz"})")},
      {"an ACB product kind", DeviceOfModel("acb", R"("acb": {"kinds": ["zz"]})")},
      {"an ACB's USB authentication", DeviceOfModel("acb", R"("acb": {"usbAuth": {"zz": 0}})")},
      {"a responder", DeviceOfModel("acb", R"("acb": {"partners": {"SOP": {"zz": 0}}})")},
      {"a responder's slot", DeviceOfModel("acb", R"("acb": {"partners": {"SOP": {"slots": {"0": {"zz": 0}}}}})")},
      {"a PD device", DeviceOfModel("pd", R"("pd": {"zz": 0})")},
      {"a battery", DeviceOfModel("pd", R"("pd": {"batteries": [{"zz": 0}]})")},
      {"a PHDC agent", DeviceOfModel("phdc", R"("phdc": {"zz": 0})")},
      {"a drive", DeviceOfModel("msc", R"("msc": {"zz": 0})")},
      {"a LUN", DeviceOfModel("msc", R"("msc": {"luns": [{"zz": 0}]})")},
      {"a LUN's not-ready command", DeviceOfModel("msc", R"("msc": {"luns": [{"notReadyAfterPowerUpOn": {"zz": 0}}]})")},
      {"a LUN's capacity answer", DeviceOfModel("msc", R"("msc": {"luns": [{"readCapacity10LastLba": "zz"}]})"), " is "},
      {"a case answer", DeviceOfModel("msc", R"("msc": {"caseAnswer": {"zz": 0}})")},
      {"a CSW tag", DeviceOfModel("msc", R"("msc": {"cswTag": {"zz": 0}})")},
      {"a CSW signature", DeviceOfModel("msc", R"("msc": {"cswSignatureSwapped": {"zz": 0}})")},
      {"a CSW residue", DeviceOfModel("msc", R"("msc": {"cswResidue": {"zz": 0}})")},
      {"a CSW residue kind", DeviceOfModel("msc", R"("msc": {"cswResidue": "zz"})"), " is "},
      {"an invalid CBW's answer", DeviceOfModel("msc", R"("msc": {"invalidCbw": "zz"})"), " is "},
      {"an invalid CBW's OUT data", DeviceOfModel("msc", R"("msc": {"invalidOut": "zz"})"), " is "},
      {"a UAS transport", DeviceOfModel("msc", R"("msc": {"uas": {"zz": 0}})")},
      {"an audio function", DeviceOfModel("uac3", R"("uac3": {"zz": 0})")},
      {"a High Capability descriptor", DeviceOfModel("uac3", R"("uac3": {"highCapability": [{"zz": 0}]})")},
      {"an audio control", DeviceOfModel("uac3", R"("uac3": {"controls": [{"zz": 0}]})")},
      {"an audio control's SET CUR", DeviceOfModel("uac3", R"("uac3": {"controls": [{"configuration": 0, "entity": 1, "selector": 1, "setCur": "zz"}]})"),
       " is "},
      {"an audio endpoint control", DeviceOfModel("uac3", R"("uac3": {"endpointControls": [{"zz": 0}]})")},
      {"an audio string", DeviceOfModel("uac3", R"("uac3": {"strings": [{"zz": 0}]})")},
      {"an audio stream", DeviceOfModel("uac3", R"("uac3": {"stream": {"zz": 0}})")},
      {"the interrupt enables", DeviceOfModel("uac3", R"("uac3": {"inten": {"zz": 0}})")},
      {"the power domains", DeviceOfModel("uac3", R"("uac3": {"power": {"zz": 0}})")},
      {"a power domain", DeviceOfModel("uac3", R"("uac3": {"power": {"domains": [{"zz": 0}]}})")},
      {"an answer length", DeviceOfModel("uac3", R"("uac3": {"answerLengths": [{"zz": 0}]})")},
      {"a misaddressing rule", DeviceOfModel("uac3", R"("uac3": {"misaddressed": [{"zz": 0}]})")},
      {"a compliance identity", BenchOfOneDevice(R"({"speed": "HS", "model": "compliance", "identity": "zz"})")},
      {"the compliance knobs", BenchOfOneDevice(R"({"speed": "HS", "model": "compliance", "knobs": {"zz": 0}})")},
      {"a video section", VideoDevice("[]", R"("zz": 0)")},
      {"a video function", VideoDevice(R"([{"zz": 0}])")},
      {"a VideoControl interface", VideoDevice(R"([{"vc": {"zz": 0}}])")},
      {"an association", VideoDevice(R"([{"iad": {"zz": 0}}])")},
      {"a status endpoint", VideoDevice(R"([{"statusEndpoint": {"zz": 0}}])")},
      {"a transfer type", VideoDevice(R"([{"statusEndpoint": {"transfer": "zz"}}])")},
      {"an entity type", VideoDevice(R"([{"entities": [{"type": "zz", "id": 1}]}])")},
      {"a camera terminal", VideoDevice(R"([{"entities": [{"type": "camera", "id": 1, "zz": 0}]}])")},
      {"an output terminal", VideoDevice(R"([{"entities": [{"type": "output", "id": 1, "zz": 0}]}])")},
      {"a selector unit", VideoDevice(R"([{"entities": [{"type": "selector", "id": 1, "zz": 0}]}])")},
      {"a processing unit", VideoDevice(R"([{"entities": [{"type": "processing", "id": 1, "zz": 0}]}])")},
      {"an extension unit", VideoDevice(R"([{"entities": [{"type": "extension", "id": 1, "zz": 0}]}])")},
      {"an encoding unit", VideoDevice(R"([{"entities": [{"type": "encoding", "id": 1, "zz": 0}]}])")},
      {"a VideoStreaming interface", VideoDevice(R"([{"streaming": [{"zz": 0}]}])")},
      {"a streaming direction", VideoDevice(R"([{"streaming": [{"direction": "zz"}]}])"), " is "},
      {"a format", VideoDevice(R"([{"streaming": [{"endpoint": "0x81", "formats": [{"zz": 0}]}]}])")},
      {"a format type", VideoDevice(R"([{"streaming": [{"endpoint": "0x81", "formats": [{"type": "zz"}]}]}])")},
      {"a frame", VideoDevice(R"([{"streaming": [{"endpoint": "0x81", "formats": [{"type": "mjpeg", "frames": [{"zz": 0}]}]}]}])")},
      {"a patch", VideoDevice("[]", R"("patches": [{"zz": 0}])")},
      {"a video control", VideoDevice("[]", R"("controls": {"1:2": {"zz": 0}})")},
      {"a video control's field", VideoDevice("[]", R"("controls": {"1:2": {"length": 2, "fields": [{"zz": 0}]}})")},
      {"a wrong status packet", VideoDevice("[]", R"("controls": {"1:2": {"length": 2, "wrongPacket": "zz"}})")},
      {"an asynchronous refusal", VideoDevice("[]", R"("refusal": "zz")")},
      {"the probe knobs", VideoDevice("[]", R"("probe": {"zz": 0})")},
      {"a probe field", VideoDevice("[]", R"("probe": {"payloadRisesWith": "zz"})")},
      {"the stream knobs", VideoDevice("[]", R"("stream": {"zz": 0})")},
      {"an interrupt delivery", R"({"controllers": [{"xhci": {"interrupts": "zz"}, "ports": [{"protocol": "usb2"}]}]})",
       "must be"},
  };
  return refusals;
}

TEST(BenchDocs, EveryFieldIsDocumented) {
  const std::string page = PageText(kxtest::SourceDir() / "docs" / "bench-files.md");
  // An unreadable page would otherwise turn up as a failure for each name the reader lists.
  ASSERT_FALSE(page.empty()) << "docs/bench-files.md not found under " << kxtest::SourceDir();
  // The quotes are part of the search, so a name counts only where the page writes it as JSON
  // does, not as a word in a sentence or a piece of a longer name. It may stand anywhere on the
  // page; the section isn't checked.
  const auto documented = [&](const std::string& name) { return page.find('"' + name + '"') != std::string::npos; };
  for (const Refusal& r : Refusals()) {
    // Declared outside the try so that an empty text afterwards means nothing was thrown; the
    // failure message then says "it loaded".
    std::string problem;
    try {
      // The parsed bench is dropped: only the error it raises is of use here.
      ParseBenchText(r.bench, "bench.json", ".");
    } catch (const BenchFileError& e) {
      problem = e.Problem();
    }
    const std::vector<std::string> names = NamesIn(problem, r.after);
    // An entry without names would check nothing and pass, so it is made to fail. That catches a
    // reader that accepts the bench, stops earlier for another reason, or words its message
    // differently.
    if (names.empty()) {
      ADD_FAILURE() << r.what << ": the reader lists no names: " << (problem.empty() ? "it loaded" : problem);
      continue;
    }
    // Non-fatal checks, so one run lists each undocumented name. A name known at several places is
    // checked once for each, and the entry's label tells which one.
    for (const std::string& name : names)
      EXPECT_TRUE(documented(name)) << "\"" << name << "\" (" << r.what << ") is not on docs/bench-files.md";
  }
  // These names come from the register model's own table, so a field added there has to be
  // documented without a new entry in Refusals().
  for (const XhciProfileField& field : XhciProfileFields())
    EXPECT_TRUE(documented(field.name)) << "\"" << field.name << "\" (the register model) is not on docs/bench-files.md";
  // Controller faults are read from their table in the same way.
  for (const XhciFaultKnob& knob : XhciFaultKnobs())
    EXPECT_TRUE(documented(knob.name)) << "\"" << knob.name << "\" (a controller fault) is not on docs/bench-files.md";
}

}  // namespace
}  // namespace bench_docs
}  // namespace rigsim
