// Builds the program's argument set from an ini file and the ini files it
// includes, the registry's certification mode and the command line.
//
// Ini files: "[section]" starts a section; "key=value" lines are entries
// (the key before the first "=", the value after it, both trimmed of blanks;
// the value may hold further "="). Lines starting with ";" or "#" and lines
// without "=" are skipped. Files are UTF-8 (an optional byte-order mark is
// skipped) or UTF-16 with a byte-order mark. A section named "Include" (any
// case) is stored like any other, and each of its "file" entries names
// another ini file that is read at that point; a relative path is taken
// against the current directory, and a "*" or "?" in the last component
// selects the first matching file in name order.
//
// Layering: every read of a file starts by discarding the section values
// collected so far, so an Include section placed first gives a common base
// that the including file then overrides.
//
// A build reads each file once: an include of a file that this build has
// read already (a repeated or a circular include) discards what was
// collected, like any read, but reads nothing and is no error. So a build
// costs one read per distinct file however the files include each other.
// Includes nest at most MAX_INCLUDE_DEPTH deep; deeper is a clear error.
//
// Precedence for a key of section Tarkel: command line over registry
// (CertificationMode only) over the last definition read from the files.
#pragma once

#include <benchcore/IniArgs.h>
#include <platform/export.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class KX_EXPORT CIniArgsBuilder : public CIniArgs {
 public:
  // Reads the file named by `path` (UTF-8; empty: none) and its includes,
  // then lets the registry's certification mode override the ini value.
  explicit CIniArgsBuilder(const std::string& path);
  CIniArgsBuilder(const CIniArgsBuilder& other);
  CIniArgsBuilder& operator=(const CIniArgsBuilder& other);
  ~CIniArgsBuilder() override;

  // Whether the file and every file it includes were found and read. False
  // for an empty path, a missing or unreadable file (the named one or an
  // include) and includes nested too deep; LastIniFileOpened then names the
  // file that failed.
  bool IniFileLoaded() const noexcept { return m_Loaded; }
  // The path of the latest read as written ("(null)" for an empty path), or
  // the path that failed.
  std::u16string LastIniFileOpened() const { return m_LastIniFile; }
  // Why the build failed (UTF-8), empty when it did not.
  const std::string& LastError() const noexcept { return m_LastError; }

  // A command-line pair; the three-argument form also replaces the value of
  // the key in the section.
  void AddCommandLineArg(const std::string& key, const std::string& value);
  void AddCommandLineArg(const std::string& section, const std::string& key, const std::string& value);

  // A new build from an ini file and its includes (see above): a file read
  // by an earlier build is read again.
  void Reload(const std::u16string& path);

  // Upper bound on the size of one ini file; a larger file counts as
  // unreadable.
  static constexpr uint64_t MAX_INI_FILE_BYTES = 16u * 1024u * 1024u;
  // How deep includes may nest.
  static constexpr std::size_t MAX_INCLUDE_DEPTH = 64;

 protected:
  // The growth step, in wide characters, of the profile read buffers.
  static constexpr uint64_t BUF_INCR = 512;

  // Appends the strings of a double-zero-terminated list (each lower-cased
  // when `lower`); a count of 0 appends nothing.
  static void MakeVector(const char16_t* list, uint64_t count, std::vector<std::u16string>& out, bool lower);

 private:
  void ReadFile(const std::u16string& path);
  void Fail(const std::u16string& path, std::string reason);

  std::u16string m_LastIniFile;
  bool m_Loaded = false;
  std::string m_LastError;
  std::vector<std::string> m_ReadFiles;  // full paths of the files this build has read, in order
  std::size_t m_Depth = 0;               // includes open around the file being read
};
