// A small driver for a libFuzzer-style entry (LLVMFuzzerTestOneInput), for
// compilers without libFuzzer: it runs the entry over seed files, then over
// inputs mutated from them with a fixed seed, until a count or a time budget
// is used up, so that every CI run is repeatable and bounded.
//
//   reader_fuzz [--runs N] [--seconds S] [--seed X] [--max-len B] SEED_FILE_OR_FOLDER...
//
// A crash, a sanitizer report or an abort from the entry is the finding; the
// driver writes the input it was running to "fuzz-crash-input" in the
// current folder first, so that it can be replayed (pass it as a seed).
#include <platform/clock.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;
using Input = std::string;

// Fragments the mutator splices in: the vocabulary, markup that stresses a
// parser, and numbers at the edges.
const char* const kDictionary[] = {
    "<TestSuite xmlns=\"urn:orvane:tarkel:KXTestSuite\" library=\"M.dll\" name=\"S\">", "</TestSuite>",
    "<Variables>", "</Variables>", "<InitGroup>", "</InitGroup>", "<ExitGroup/>", "<Group name=\"g\">", "</Group>",
    "<Function name=\"F\">", "</Function>", "<Parameter type=\"LONG\" value=\"v\" passed=\"byRef\"/>",
    "<Condition>", "</Condition>", "<LoopTerminate>", "</LoopTerminate>", "<And>", "</And>", "<Or>", "</Or>",
    "<Not>", "</Not>", "<Comparison operator=\"lt\">", "</Comparison>", "<Expression operator=\"div\">",
    "</Expression>", "<Value value=\"0\"/>", "<Value value=\"v\"/>", "<NextIteration>", "</NextIteration>",
    "<Set variable=\"v\">", "</Set>", "<InfoPopup text=\"t\"/>", "<BooleanPopup variable=\"v\"/>",
    "<Local name=\"v\" type=\"LONG\" value=\"1\"/>", "<Define name=\"d\" type=\"BYTE\" value=\"300\"/>",
    "KXconfig=\"DEBUG_MODE\"", "<Tooltip>t</Tooltip>", "<Version/>", "<DllLoadError>e</DllLoadError>",
    "<!-- c -->", "<?pi x?>", "<![CDATA[x]]>", "&amp;", "&#0;", "&#xD800;", "<!DOCTYPE x [<!ENTITY e \"ee\">]>",
    "&e;", "0xFFFFFFFFFFFFFFFFFFFF", "-1", "99999999999999999999999999", "\xC3\x28", "\xEF\xBB\xBF", "\"", "'",
    "[Include]\nfile=", "[Tarkel]\nTitle=x\n", "=", "\n", "\0",
};

Input ReadFile(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void CollectSeeds(const fs::path& path, std::vector<Input>& seeds) {
  std::error_code error;
  if (fs::is_directory(path, error)) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(path, error)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // a fixed order keeps runs repeatable
    for (const fs::path& file : files) seeds.push_back(ReadFile(file));
  } else if (fs::is_regular_file(path, error)) {
    seeds.push_back(ReadFile(path));
  } else {
    std::fprintf(stderr, "reader_fuzz: no seed at %s\n", path.c_str());
  }
}

class Mutator {
 public:
  Mutator(uint64_t seed, size_t maxLength) : m_random(seed), m_maxLength(maxLength) {}

  Input Mutate(const std::vector<Input>& seeds) {
    Input input = seeds[Pick(seeds.size())];
    const size_t steps = 1 + Pick(8);
    for (size_t i = 0; i < steps; ++i) Step(input, seeds);
    if (input.size() > m_maxLength) input.resize(m_maxLength);
    return input;
  }

 private:
  size_t Pick(size_t bound) { return bound == 0 ? 0 : std::uniform_int_distribution<size_t>(0, bound - 1)(m_random); }

  void Step(Input& input, const std::vector<Input>& seeds) {
    const size_t at = Pick(input.size() + 1);
    switch (Pick(8)) {
      case 0:  // flip a bit
        if (!input.empty()) input[Pick(input.size())] ^= static_cast<char>(1u << Pick(8));
        break;
      case 1:  // a random byte
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(Pick(256)));
        break;
      case 2: {  // drop a range
        const size_t length = std::min(input.size() - std::min(at, input.size()), 1 + Pick(64));
        input.erase(std::min(at, input.size()), length);
        break;
      }
      case 3: {  // repeat a range (deep nesting, long lists)
        if (input.empty()) break;
        const size_t from = Pick(input.size());
        const Input piece = input.substr(from, 1 + Pick(64));
        const size_t times = 1 + Pick(32);
        for (size_t i = 0; i < times && input.size() < m_maxLength; ++i) input.insert(std::min(at, input.size()), piece);
        break;
      }
      case 4:
      case 5: {  // a dictionary word
        const char* word = kDictionary[Pick(std::size(kDictionary))];
        input.insert(at, word, std::max<size_t>(1, std::strlen(word)));
        break;
      }
      case 6: {  // splice another seed in
        const Input& other = seeds[Pick(seeds.size())];
        if (other.empty()) break;
        const size_t from = Pick(other.size());
        input.insert(at, other.substr(from, 1 + Pick(256)));
        break;
      }
      default: {  // change a digit run into an edge number
        const size_t digit = input.find_first_of("0123456789", at);
        if (digit != Input::npos) input.replace(digit, 1, Pick(2) != 0 ? "4294967295" : "0");
        break;
      }
    }
  }

  std::mt19937_64 m_random;
  size_t m_maxLength;
};

const Input* g_current = nullptr;

void SaveCurrentInput() {
  if (g_current == nullptr) return;
  if (std::FILE* file = std::fopen("fuzz-crash-input", "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), file);
    std::fclose(file);
  }
}

void Run(const Input& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  g_current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t runs = 20000;
  double seconds = 20.0;
  uint64_t seed = 0x5EED;
  size_t maxLength = 64 * 1024;
  std::vector<Input> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto next = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "reader_fuzz: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--runs") {
      runs = std::strtoull(next("--runs"), nullptr, 10);
    } else if (arg == "--seconds") {
      seconds = std::strtod(next("--seconds"), nullptr);
    } else if (arg == "--seed") {
      seed = std::strtoull(next("--seed"), nullptr, 0);
    } else if (arg == "--max-len") {
      maxLength = std::strtoull(next("--max-len"), nullptr, 10);
    } else {
      CollectSeeds(argv[i], seeds);
    }
  }
  if (seeds.empty()) seeds.push_back(Input());
  // An abort (a finding, or a sanitizer report with abort_on_error) keeps the input for replay.
  std::signal(SIGABRT, [](int signal) {
    SaveCurrentInput();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  });

  const uint64_t start = kx::platform::MonotonicMs();
  const uint64_t budgetMs = static_cast<uint64_t>(seconds * 1000.0);
  for (const Input& input : seeds) Run(input);
  Mutator mutator(seed, maxLength);
  uint64_t done = 0;
  while (done < runs && kx::platform::MonotonicMs() - start < budgetMs) {
    const Input input = mutator.Mutate(seeds);
    Run(input);
    ++done;
  }
  std::printf("reader_fuzz: %zu seeds and %llu mutated inputs in %llu ms, no finding\n", seeds.size(),
              static_cast<unsigned long long>(done),
              static_cast<unsigned long long>(kx::platform::MonotonicMs() - start));
  return 0;
}
