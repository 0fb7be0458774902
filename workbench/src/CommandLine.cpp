// The command line of Workbench.
#include <workbench/CommandLine.h>

#include <corekit/exceptions.h>
#include <platform/utf.h>

namespace {

// Turns the argument list into name and value pairs in two passes. ClassifyCommandLine marks each
// argument as a name or a value, then ParseParam takes them in order, holding a name in
// m_CurrentName until its value comes and storing the pair under the lower-cased name. The value
// of "ini" goes to m_IniPath instead of m_Pairs. A value with no name before it, or a second value
// for a name already stored, throws KXAppException.
bool LooksLikeName(std::string_view argument) {
  return !argument.empty() && (argument.front() == '/' || argument.front() == '-');
}

// Blanks, line ends and double quotes at either end go (a quoted path that
// ends in a backslash leaves its closing quote behind); inner ones stay.
std::u16string TrimValue(std::u16string_view value) {
  auto trimmed = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'"'; };
  size_t begin = 0;
  size_t end = value.size();
  while (begin < end && trimmed(value[begin])) ++begin;
  while (end > begin && trimmed(value[end - 1])) --end;
  return std::u16string(value.substr(begin, end - begin));
}

// Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through untouched.
void LowerAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::vector<CCommandLineArgument> ClassifyCommandLine(const std::vector<std::string>& arguments) {
  std::vector<CCommandLineArgument> classified;
  classified.reserve(arguments.size());
  bool nameWaitsForValue = false;
  for (const std::string& argument : arguments) {
    CCommandLineArgument entry;
    // The argument after a name is a value even if it starts with a slash: "/ini /home/a.ini"
    // gives the name "ini" and the value "/home/a.ini".
    entry.isName = LooksLikeName(argument) && !nameWaitsForValue;
    if (entry.isName) {
      entry.text = kx::platform::Utf8ToUtf16(std::string_view(argument).substr(1));
      nameWaitsForValue = !entry.text.empty();  // a bare "/" names nothing
    } else {
      entry.text = kx::platform::Utf8ToUtf16(argument);
      nameWaitsForValue = false;
    }
    classified.push_back(std::move(entry));
  }
  return classified;
}

void CKXCommandLine::ParseParam(std::u16string_view argument, bool isName, bool /*last*/) {
  if (isName) {
    m_CurrentName.clear();
    if (!argument.empty()) {
      m_CurrentName = kx::platform::Utf16ToUtf8(argument);
      LowerAscii(m_CurrentName);
      m_CurrentNameAsTyped = std::u16string(argument);
    }
    return;
  }
  if (m_CurrentName.empty()) {
    throw KXAppException("Invalid command line argument: " + kx::platform::Utf16ToUtf8(argument));
  }
  // The name stays current after its value, so in "/a 1 2" the 2 arrives here with "a" already
  // stored and is refused.
  if (m_Pairs.count(m_CurrentName) != 0) {
    throw KXAppException("Duplicate command line argument: \"/" + kx::platform::Utf16ToUtf8(m_CurrentNameAsTyped) +
                         " " + kx::platform::Utf16ToUtf8(argument) + "\"");
  }
  std::string value = kx::platform::Utf16ToUtf8(TrimValue(argument));
  if (m_CurrentName == "ini") {
    m_IniPath = std::move(value);
  } else {
    m_Pairs.emplace(m_CurrentName, std::move(value));
  }
}

void CKXCommandLine::Parse(const std::vector<std::string>& arguments) {
  const std::vector<CCommandLineArgument> classified = ClassifyCommandLine(arguments);
  for (size_t i = 0; i < classified.size(); ++i) {
    ParseParam(classified[i].text, classified[i].isName, i + 1 == classified.size());
  }
}
