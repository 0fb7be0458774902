// The command line of Workbench: pairs of a name with a leading "/" (or "-")
// and a value. "ini" names the ini file; every other pair is kept by its
// lower-cased name and later overrides the key of that name in section
// "Tarkel".
//
// Which argument is a name: one that begins with "/" or "-", unless it comes
// right after a name that still waits for its value. On this platform values
// are often absolute paths ("/ini /home/u/a.ini"), and such a path must be
// the value it stands for, not a new name that silently drops the ini file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One argument as the parser hands it on: a name (its "/" or "-" removed) or a value.
struct CCommandLineArgument {
  std::u16string text;
  bool isName = false;
};

// Classifies the program's arguments (UTF-8, without the program's own name).
std::vector<CCommandLineArgument> ClassifyCommandLine(const std::vector<std::string>& arguments);

class CKXCommandLine {
 public:
  using Pairs = std::map<std::string, std::string>;  // byte-wise order of the names

  // One argument, in order. Throws KXAppException for a value without a name
  // ("Invalid command line argument: %ls") and for a second value of a name
  // ("Duplicate command line argument: \"/%ls %ls\""); `last` is not used.
  void ParseParam(std::u16string_view argument, bool isName, bool last);
  // Every argument of the program (without its own name), in order.
  void Parse(const std::vector<std::string>& arguments);

  const Pairs& GetPairs() const noexcept { return m_Pairs; }
  // Empty unless the command line names an ini file (the last one given wins).
  const std::string& IniPath() const noexcept { return m_IniPath; }

 private:
  Pairs m_Pairs;
  std::string m_IniPath;
  std::string m_CurrentName;             // lower-case UTF-8
  std::u16string m_CurrentNameAsTyped;   // for the duplicate message only
};
