/*
 * Keeps a registry-like tree of keys and typed values on disk, as nested folders with one text
 * file per key. A key path is parsed, lowered and encoded into a folder path, and reads then load
 * and parse that key's file without taking a lock, because writers replace the file by a rename.
 * Changes first take one store-wide file lock, read the file again under it, edit the parsed copy
 * and write the whole file back. A key other than a root exists exactly when its folder holds a
 * regular key file, and creation, deletion and listing order their steps around that rule.
 */
#include <platform/settings_store.h>

#include <platform/clock.h>

#include "file_names.h"
#include "utf_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kx::platform {
namespace {

// Limits of the platform's registry, kept so that what works here works there.
constexpr size_t kMaxKeyComponent = 255;
// Both limits are compared with byte counts, so a name made of multi-byte UTF-8 characters reaches
// them with fewer characters.
constexpr size_t kMaxValueName = 16383;
// A key file larger than this is not ours (or is damaged): refuse to read it.
constexpr off_t kMaxKeyFileBytes = off_t{64} * 1024 * 1024;
// How long a change waits for another writer before giving up (logical ms).
constexpr uint64_t kLockWaitMs = 30000;
// Second bound, in real time. Outside virtual time both waits must have passed before a change
// gives up; in virtual time this one decides alone.
constexpr std::chrono::seconds kLockWaitReal{10};

// Names inside a key folder that start with '.' are never sub-keys: encoded
// key names cannot start with '.'.
constexpr const char* kKeyFileName = ".key";
// Lies in the store's root folder beside the root-key folders, so one lock covers every key.
constexpr const char* kLockFileName = ".lock";
// Starts with '@', while a value line starts with a quote, so even a value named "@key" cannot be
// taken for this line.
constexpr std::string_view kKeyNameTag = "@key=";

// ---------------------------------------------------------------- text helpers

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Changes A-Z only and ignores the locale, so a key's folder name does not depend on the
// environment of the process.
std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Folds ASCII letters only, as the lowering of folder names does. "Path" equals "PATH", but
// accented letters in different cases remain different names.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Bytes are compared unsigned, so UTF-8 bytes sort after ASCII. A shared prefix puts the shorter
// name first ("Ab" before "abc"), and names equal apart from case fall back to a plain comparison,
// which keeps the order strict and repeatable.
bool LessNoCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(AsciiLower(a[i]));
    const auto cb = static_cast<unsigned char>(AsciiLower(b[i]));
    if (ca != cb) return ca < cb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// ENOTDIR counts as not found because a plain file in the middle of the path means that no such
// key folder can exist. Errors without a case of their own, such as the ELOOP that O_NOFOLLOW
// gives on a symbolic link, become the general I/O failure.
uint32_t ErrnoToCode(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOMEM: return kErrorNotEnoughMemory;
    case ENAMETOOLONG: return kErrorInvalidParameter;
    default: return kErrorRegistryIoFailed;
  }
}

// --------------------------------------------------------------- key paths

struct RootName {
  std::string_view shortName;
  std::string_view longName;
};

// Either spelling of a root, in any case, is reduced to the short name, so both lead to the same
// folder.
constexpr RootName kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKCU", "HKEY_CURRENT_USER"}, {"HKCR", "HKEY_CLASSES_ROOT"},
    {"HKU", "HKEY_USERS"},          {"HKCC", "HKEY_CURRENT_CONFIG"},
};

// The text given to ParseKeyPath must outlive this object, because the components point into it.
// The root points into kRoots and stays valid.
struct KeyPath {
  std::string_view root;                    // short root name, also its folder name
  std::vector<std::string_view> components;  // views into the caller's text
};

// Splits at backslashes: "hklm\Software\Foo\" gives the parts "hklm", "Software", "Foo" and "",
// the last one is dropped, and the result is root "HKLM" with two components. A doubled backslash
// in the middle leaves an empty component and is refused.
uint32_t ParseKeyPath(std::string_view text, KeyPath& path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t sep = text.find('\\', start);
    parts.push_back(text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  // The size check keeps the single empty part of an empty path, so parts.front() below has an
  // element to look at.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // one trailing '\'
  path.root = {};
  for (const RootName& r : kRoots) {
    if (EqualsNoCase(parts.front(), r.shortName) || EqualsNoCase(parts.front(), r.longName)) path.root = r.shortName;
  }
  // Tested before the components, so an unknown root is reported as an invalid handle even if the
  // rest of the path is malformed too.
  if (path.root.empty()) return kErrorInvalidHandle;
  path.components.assign(parts.begin() + 1, parts.end());
  for (std::string_view c : path.components) {
    if (c.empty() || c.size() > kMaxKeyComponent || c.find('\0') != std::string_view::npos) {
      return kErrorInvalidParameter;
    }
  }
  return kErrorSuccess;
}

// An empty name passes and is stored like any other, as a line that starts with "".
uint32_t CheckValueName(std::string_view name) {
  if (name.size() > kMaxValueName || name.find('\0') != std::string_view::npos) return kErrorInvalidParameter;
  return kErrorSuccess;
}

// Folder of the key made of the first `depth` components. Names are lowered
// before encoding, so every spelling of a key lands in one folder.
std::string KeyFolder(const std::string& storeRoot, const KeyPath& path, size_t depth) {
  // With store root "/s", the path "HKLM\Soft Ware" becomes "/s/HKLM/soft%20ware". The root name
  // goes in unencoded because it comes from kRoots, and depth 0 gives the root's own folder.
  std::string folder = storeRoot + "/" + std::string(path.root);
  for (size_t i = 0; i < depth; ++i) {
    folder += '/';
    folder += internal::EncodeFileComponent(AsciiLowered(path.components[i]));
  }
  return folder;
}

std::string KeyFolder(const std::string& storeRoot, const KeyPath& path) {
  return KeyFolder(storeRoot, path, path.components.size());
}

// ------------------------------------------------------------ file format
//
//   ; comment
//   @key="Tarkel"
//   "TestBed"=sz:"Bench 3"
//   "Switch"=dword:0000002a
//   "Big"=qword:000000010000002a
//   "Blob"=binary:01,02,ff
//   "Odd"=hex(4):01,02
//
// Quoted texts keep printable ASCII and well-formed UTF-8 as they are and
// write '\\', '\"' and every other byte as \xHH, so any bytes round-trip.

struct NamedValue {
  // Spelling used when the value was first stored. Setting it again in another case replaces the
  // type and data but not this name.
  std::string name;
  SettingsValue value;
};

// One key file in memory. Values stay in file order, which EnumValue exposes as indexes, and no
// two names may be equal ignoring case: parsing refuses such a file and SetValue looks for the
// name before it appends.
struct KeyData {
  std::string name;
  std::vector<NamedValue> values;

  // The pointer goes into the vector, so adding or erasing a value may invalidate it.
  NamedValue* Find(std::string_view valueName) {
    for (NamedValue& v : values) {
      if (EqualsNoCase(v.name, valueName)) return &v;
    }
    return nullptr;
  }
};

constexpr char kHexDigits[] = "0123456789abcdef";

// Accepts both cases although the writer emits lower case, so hand-edited files still parse.
// Callers must test for -1 before combining digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHexByte(std::string& out, uint8_t b) {
  out.push_back(kHexDigits[b >> 4]);
  out.push_back(kHexDigits[b & 0x0F]);
}

// A line feed inside the text is written as \x0a, so a quoted text stays on one line. ParseKeyFile
// depends on that, since it splits at line feeds before it looks at quotes.
void AppendQuoted(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const uint8_t b = bytes[i];
    if (b == '\\' || b == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (const size_t len = b >= 0x80 ? internal::WellFormedUtf8Length(bytes + i, text.size() - i) : 0;
               len > 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\\x";
      AppendHexByte(out, b);
      ++i;
    }
  }
  out.push_back('"');
}

// Reads a quoted text at the start of `in` and moves `in` past it.
bool ParseQuoted(std::string_view& in, std::string& out) {
  out.clear();
  if (in.empty() || in.front() != '"') return false;
  size_t i = 1;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') {
      // The input moves only on success, to just behind the closing quote. The caller checks what
      // follows: '=' after a value name, nothing after a text payload or the key name.
      in.remove_prefix(i + 1);
      return true;
    }
    // Unescaped bytes are taken as they are, including ones the writer would have escaped.
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) return false;
    const char next = in[i + 1];
    if (next == '\\' || next == '"') {
      out.push_back(next);
      i += 2;
    } else if (next == 'x' && i + 3 < in.size() && HexValue(in[i + 2]) >= 0 && HexValue(in[i + 3]) >= 0) {
      // For \x2a this is 2 * 16 + 10 = 42. The bounds check above covers i + 3 because the escape
      // takes four characters.
      out.push_back(static_cast<char>(HexValue(in[i + 2]) * 16 + HexValue(in[i + 3])));
      i += 4;
    } else {
      return false;
    }
  }
  // The text ended without a closing quote.
  return false;
}

void AppendHexList(std::string& out, const std::vector<uint8_t>& data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendHexByte(out, data[i]);
  }
}

// Each round reads two digits and then needs the end or a comma. In "01,02", i = 0 gives 1 and
// finds the comma, i = 3 gives 2 and stops at the end. A trailing comma fails because the next
// round has no digits, while an empty list is valid empty data.
bool ParseHexList(std::string_view in, std::vector<uint8_t>& data) {
  data.clear();
  if (in.empty()) return true;
  for (size_t i = 0;; i += 3) {
    if (i + 2 > in.size() || HexValue(in[i]) < 0 || HexValue(in[i + 1]) < 0) return false;
    data.push_back(static_cast<uint8_t>(HexValue(in[i]) * 16 + HexValue(in[i + 1])));
    if (i + 2 == in.size()) return true;
    if (in[i + 2] != ',') return false;
  }
}

// Little-endian integer of `bytes` bytes as fixed-width hex.
void AppendFixedHex(std::string& out, const std::vector<uint8_t>& data) {
  // Runs from the last byte down so the number reads naturally: the DWORD 42, stored as 2a 00 00
  // 00, becomes "0000002a". Testing before the decrement ends the loop at zero before the unsigned
  // index is used again.
  for (size_t i = data.size(); i-- > 0;) AppendHexByte(out, data[i]);
}

// Reverses AppendFixedHex and demands the exact width. For "0000002a" with 4 bytes, i = 0 reads
// the digits at (4 - 1 - 0) * 2 = 6, which puts 2a into data[0].
bool ParseFixedHex(std::string_view in, size_t bytes, std::vector<uint8_t>& data) {
  if (in.size() != bytes * 2) return false;
  data.assign(bytes, 0);
  for (size_t i = 0; i < bytes; ++i) {
    const size_t at = (bytes - 1 - i) * 2;
    const int hi = HexValue(in[at]);
    const int lo = HexValue(in[at + 1]);
    if (hi < 0 || lo < 0) return false;
    data[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// An empty result means that the type is not written as quoted text. Writing and parsing both use
// this mapping, so a tag changed here changes on both sides, and existing files with the old tag
// would no longer parse.
std::string_view TextTagFor(uint32_t type) {
  switch (type) {
    case kRegSz: return "sz";
    case kRegExpandSz: return "expand_sz";
    case kRegMultiSz: return "multi_sz";
    default: return {};
  }
}

// The short number forms need data of the exact size. A DWORD holding three bytes falls through to
// the "hex(type)" form, which keeps any type number with any data, so nothing is padded or cut.
// Text types are stored byte for byte, and a zero byte in them becomes \x00.
void AppendValueLine(std::string& out, const NamedValue& v) {
  AppendQuoted(out, v.name);
  out.push_back('=');
  const SettingsValue& value = v.value;
  const std::string_view textTag = TextTagFor(value.type);
  if (!textTag.empty()) {
    out += textTag;
    out.push_back(':');
    AppendQuoted(out, std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size()));
  } else if (value.type == kRegDword && value.data.size() == 4) {
    out += "dword:";
    AppendFixedHex(out, value.data);
  } else if (value.type == kRegQword && value.data.size() == 8) {
    out += "qword:";
    AppendFixedHex(out, value.data);
  } else if (value.type == kRegBinary) {
    out += "binary:";
    AppendHexList(out, value.data);
  } else {
    out += "hex(" + std::to_string(value.type) + "):";
    AppendHexList(out, value.data);
  }
  out.push_back('\n');
}

// The first line starts with ';' so that the parser skips it as a comment.
std::string FormatKeyFile(const KeyData& key) {
  std::string out = "; Orvane settings key. One value per line: \"name\"=type:data\n";
  out += kKeyNameTag;
  AppendQuoted(out, key.name);
  out.push_back('\n');
  for (const NamedValue& v : key.values) AppendValueLine(out, v);
  return out;
}

// Ten digits give at most 9999999999, which cannot overflow the 64-bit sum. The range check after
// the loop then rejects numbers such as 4294967296 that do not fit 32 bits.
bool ParseUint32(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// A payload must be consumed completely, and an unknown tag fails. The failure travels up to
// ParseKeyFile and makes the whole key unreadable.
bool ParseValuePayload(std::string_view tag, std::string_view payload, SettingsValue& value) {
  std::string text;
  for (const uint32_t type : {kRegSz, kRegExpandSz, kRegMultiSz}) {
    if (tag != TextTagFor(type)) continue;
    value.type = type;
    if (!ParseQuoted(payload, text) || !payload.empty()) return false;
    value.data.assign(text.begin(), text.end());
    return true;
  }
  if (tag == "dword") {
    value.type = kRegDword;
    return ParseFixedHex(payload, 4, value.data);
  }
  if (tag == "qword") {
    value.type = kRegQword;
    return ParseFixedHex(payload, 8, value.data);
  }
  if (tag == "binary") {
    value.type = kRegBinary;
    return ParseHexList(payload, value.data);
  }
  // For "hex(4)" the size is 6, so the number is the 6 - 5 = 1 character from position 4. The size
  // test excludes "hex()".
  if (tag.size() > 5 && tag.substr(0, 4) == "hex(" && tag.back() == ')') {
    return ParseUint32(tag.substr(4, tag.size() - 5), value.type) && ParseHexList(payload, value.data);
  }
  return false;
}

// The name is read as a quoted text first, so '=' and ':' inside it do no harm. The first colon
// after the '=' ends the tag, as tags hold none, and later colons belong to the payload.
bool ParseValueLine(std::string_view line, NamedValue& v) {
  if (!ParseQuoted(line, v.name) || line.empty() || line.front() != '=') return false;
  line.remove_prefix(1);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  return ParseValuePayload(line.substr(0, colon), line.substr(colon + 1), v.value);
}

// One malformed line fails the whole file instead of being skipped. Changes write back everything
// that was parsed, so a skipped line would be lost at the next write. The name line is optional,
// and without it key.name keeps what the caller passed in.
bool ParseKeyFile(std::string_view text, KeyData& key) {
  key.values.clear();
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed takes all that is left. Adding 1 to npos would wrap to 0,
    // the text would not shrink and the loop would not end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // tolerate hand edits
    if (line.empty() || line.front() == ';') continue;
    if (line.substr(0, kKeyNameTag.size()) == kKeyNameTag) {
      line.remove_prefix(kKeyNameTag.size());
      if (!ParseQuoted(line, key.name) || !line.empty()) return false;
      continue;
    }
    NamedValue v;
    if (!ParseValueLine(line, v)) return false;
    if (key.Find(v.name) != nullptr) return false;  // two values of one name: not a file we wrote
    key.values.push_back(std::move(v));
  }
  return true;
}

// ------------------------------------------------------------ file access

uint32_t ReadWholeFile(const std::string& path, std::string& text) {
  int fd;
  do {
    // O_NOFOLLOW makes the open fail if the key file itself is a symbolic link, which agrees with
    // IsKeyFolder.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoToCode(errno);
  uint32_t result = kErrorSuccess;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result = ErrnoToCode(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_size > kMaxKeyFileBytes) {
    result = kErrorRegistryCorrupt;
  } else {
    text.assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = ErrnoToCode(errno);
        break;
      }
      // The file became shorter after fstat. The resize below drops the zero bytes that were not
      // filled, so they do not reach the parser.
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  return result;
}

// This is the test for a key's existence. lstat does not follow links, so a symbolic link in place
// of the key file does not count as a key.
bool IsKeyFolder(const std::string& folder) {
  struct stat st {};
  return ::lstat((folder + "/" + kKeyFileName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A root key has no file until a value is stored in it, and always exists.
uint32_t ReadKey(const std::string& folder, bool isRoot, KeyData& key) {
  std::string text;
  const uint32_t rc = ReadWholeFile(folder + "/" + kKeyFileName, text);
  if (rc == kErrorFileNotFound && isRoot) {
    key = KeyData{};
    return kErrorSuccess;
  }
  if (rc != kErrorSuccess) return rc;
  // After a failed parse the key may already hold some of the values, so callers must not use it
  // unless the result is success.
  return ParseKeyFile(text, key) ? kErrorSuccess : kErrorRegistryCorrupt;
}

// A write may take fewer bytes than offered, so the loop continues with the rest until nothing
// remains.
uint32_t WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoToCode(errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return kErrorSuccess;
}

// A writer's temporary file is ".key.tmp.<pid>.<n>". A writer killed between
// creating it and renaming it over the key leaves it behind; it is removed by
// the next write of the key once no process of that id lives any more.
constexpr std::string_view kTempFilePrefix = ".key.tmp.";

// Signal 0 delivers nothing and just tests whether the process exists. Only ESRCH counts as gone,
// since EPERM means that the process lives under another user. Nine digits fit a 32-bit pid and
// keep stoul from throwing, and text that is no such number leaves the file alone.
bool ProcessIsGone(std::string_view pidText) {
  if (pidText.empty() || pidText.size() > 9 || pidText.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const pid_t pid = static_cast<pid_t>(std::stoul(std::string(pidText)));
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// From ".key.tmp.1234.7" the rest is "1234.7" and the process id "1234". Files carrying this
// process's own id stay, because it is alive. Failures are ignored, as a leftover does not stop
// the write that follows.
void RemoveStaleTemporaries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.substr(0, kTempFilePrefix.size()) != kTempFilePrefix) continue;
    const std::string_view rest = name.substr(kTempFilePrefix.size());
    if (ProcessIsGone(rest.substr(0, rest.find('.')))) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// Writes the key to a temporary file beside its file, then renames it over,
// so that no reader ever sees half a key. A key the reader would refuse as
// too large is never written: the key stays as it was.
uint32_t WriteKey(const std::string& folder, const KeyData& key) {
  // Together with the process id this gives every write in this process its own temporary name.
  // O_EXCL below turns a name that exists already into an error instead of writing into that file.
  static std::atomic<uint64_t> counter{0};
  const std::string text = FormatKeyFile(key);
  // Tested before anything on disk is touched, against the same limit that ReadWholeFile applies.
  if (text.size() > static_cast<size_t>(kMaxKeyFileBytes)) return kErrorNoSystemResources;
  RemoveStaleTemporaries(folder);
  const std::string finalPath = folder + "/" + kKeyFileName;
  const std::string tempPath = finalPath + ".tmp." + std::to_string(::getpid()) + "." +
                               std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  int fd;
  do {
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoToCode(errno);
  uint32_t rc = WriteAll(fd, text);
  // Some file systems report a failed write only at close, so the rename has to wait for this
  // result. An earlier error takes precedence.
  if (::close(fd) != 0 && rc == kErrorSuccess) rc = ErrnoToCode(errno);
  // The temporary file is in the same folder and so on the same file system, where rename replaces
  // the old file in one step.
  if (rc == kErrorSuccess && ::rename(tempPath.c_str(), finalPath.c_str()) != 0) rc = ErrnoToCode(errno);
  if (rc != kErrorSuccess) ::unlink(tempPath.c_str());
  return rc;
}

// EEXIST does not say what is there. Only a real folder counts as success; a file, or a symbolic
// link even to a folder, gives kErrorRegistryCorrupt.
uint32_t MakeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return kErrorSuccess;
  if (errno != EEXIST) return ErrnoToCode(errno);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return ErrnoToCode(errno);
  return S_ISDIR(st.st_mode) ? kErrorSuccess : kErrorRegistryCorrupt;
}

// Creates the folder and any missing folders above it.
uint32_t MakeFolders(const std::string& folder) {
  // The search starts at 1 to step over a leading '/'. "/a/b/c" tries "/a" and "/a/b" here and
  // leaves the last folder to the call below.
  for (size_t pos = folder.find('/', 1); pos != std::string::npos; pos = folder.find('/', pos + 1)) {
    const std::string prefix = folder.substr(0, pos);
    struct stat st {};
    // stat follows links, so folders above the last one may be symbolic links. The last one goes
    // through MakeFolder, which refuses them.
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (const uint32_t rc = MakeFolder(prefix); rc != kErrorSuccess) return rc;
  }
  return MakeFolder(folder);
}

// The folder name is the lowered, encoded form on disk; the display name is the spelling given
// when the key was created.
struct SubKeyEntry {
  std::string folderName;
  std::string displayName;
};

// Sub-key folders of a key folder (entries without a key file are remnants
// of an interrupted change and do not count).
std::vector<SubKeyEntry> ListSubKeys(const std::string& folder, bool withNames) {
  std::vector<SubKeyEntry> entries;
  DIR* dir = ::opendir(folder.c_str());
  // A root into which nothing was ever written has no folder, and it simply lists no sub-keys.
  if (dir == nullptr) return entries;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string child = folder + "/" + e->d_name;
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !IsKeyFolder(child)) continue;
    // Both names start as the folder name. A key whose file cannot be parsed or holds no name is
    // therefore still listed, under its encoded name, and does not vanish from the enumeration.
    SubKeyEntry entry{e->d_name, e->d_name};
    KeyData key;
    if (withNames && ReadKey(child, false, key) == kErrorSuccess && !key.name.empty()) entry.displayName = key.name;
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

// lstat keeps the descent out of symbolic links: the link is removed and its target stays. Errors
// are not reported, since the caller has already removed the key file and any folder left over no
// longer counts as a key.
void RemoveTree(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir != nullptr) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = folder + "/" + e->d_name;
      struct stat st {};
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        RemoveTree(child);
      } else {
        ::unlink(child.c_str());
      }
    }
    ::closedir(dir);
  }
  ::rmdir(folder.c_str());
}

// ------------------------------------------------------------------ lock

// Exclusive lock on the whole store for one change. flock locks belong to
// the open file, so two threads of one process exclude each other as two
// processes do; a holder that dies releases it.
class StoreLock {
 public:
  // Closing the descriptor releases the flock. The lock file itself stays, because removing it
  // would let one process hold the old file while another creates and locks a new one of the same
  // name.
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Call once per object, as a second call would overwrite the descriptor. The lock then lasts
  // until the object is destroyed, so it must be declared in the scope that covers the whole
  // change. The store's folder is created here if needed, which lets the first change start an
  // empty store.
  uint32_t Acquire(const std::string& storeRoot) {
    if (const uint32_t rc = MakeFolders(storeRoot); rc != kErrorSuccess) return rc;
    const std::string path = storeRoot + "/" + kLockFileName;
    do {
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return ErrnoToCode(errno);
    // Polled rather than blocking, so that a hung peer costs a time-out, not a
    // hang. The bound also holds in real time, so that a sped-up clock in a
    // test cannot turn a busy moment of a slow machine into a failure.
    // In virtual time the holder is another process, which only real time
    // concerns: the pauses are real, and the thread counts as blocked outside
    // the platform meanwhile, so it neither holds the simulated time still nor
    // moves it.
    const bool virtualTime = IsVirtualTime();
    // Filled at the first failed attempt in virtual time, so an uncontended lock does not mark the
    // thread as blocked. It then lasts until this function returns.
    std::optional<BlockingOutsidePlatform> outside;
    const uint64_t giveUpAt = MonotonicMs() + kLockWaitMs;
    const auto realGiveUpAt = std::chrono::steady_clock::now() + kLockWaitReal;
    uint64_t pauseUs = 50;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return kErrorSuccess;
      // EWOULDBLOCK means that someone else holds the lock, and EINTR that the attempt was
      // interrupted. Both lead to another try, while other errors end the wait at once.
      if (errno != EWOULDBLOCK && errno != EINTR) return ErrnoToCode(errno);
      const bool logicalTimePassed = virtualTime || MonotonicMs() >= giveUpAt;
      // With clocks running alike the 30 logical seconds decide. If the logical clock runs faster,
      // at least 10 real seconds still have to pass.
      if (logicalTimePassed && std::chrono::steady_clock::now() >= realGiveUpAt) return kErrorTimeout;
      if (virtualTime) {
        if (!outside) outside.emplace();
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
      } else {
        SleepUs(pauseUs);
      }
      // The pauses grow as 50, 100, 200, 400, 800 and 1600 microseconds and then stay at 2000, so
      // a short hold costs little delay and a long one few wake-ups.
      pauseUs = std::min<uint64_t>(pauseUs * 2, 2000);
    }
  }

 private:
  int fd_ = -1;
};

// ------------------------------------------------------- shared read paths

uint32_t LoadKey(std::string_view keyPath, KeyData& key) {
  KeyPath path;
  if (const uint32_t rc = ParseKeyPath(keyPath, path); rc != kErrorSuccess) return rc;
  // No components means a root, for which a missing file reads as a key without values.
  return ReadKey(KeyFolder(SettingsStore::RootFolder(), path), path.components.empty(), key);
}

// Supports asking for the size first: with no buffer it reports the needed size and succeeds. For
// a 5-byte value and *size = 4 it sets *size to 5, copies nothing and returns kErrorMoreData. The
// type is stored in both cases.
uint32_t CopyOut(const SettingsValue& value, uint32_t* type, void* data, uint32_t* size) {
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  if (type != nullptr) *type = value.type;
  const auto needed = static_cast<uint32_t>(value.data.size());
  if (data == nullptr) {
    if (size != nullptr) *size = needed;
    return kErrorSuccess;
  }
  if (*size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (needed > 0) std::memcpy(data, value.data.data(), needed);
  *size = needed;
  return kErrorSuccess;
}

// Runs `change` on the key under the store lock and writes the key back when
// the change succeeded.
template <typename Change>
uint32_t ChangeKey(std::string_view keyPath, Change&& change) {
  KeyPath path;
  if (const uint32_t rc = ParseKeyPath(keyPath, path); rc != kErrorSuccess) return rc;
  const std::string storeRoot = SettingsStore::RootFolder();
  StoreLock lock;
  // Taken before the read and held until after the write. Otherwise two writers could start from
  // the same old file, and the later rename would drop the earlier change.
  if (const uint32_t rc = lock.Acquire(storeRoot); rc != kErrorSuccess) return rc;
  const std::string folder = KeyFolder(storeRoot, path);
  const bool isRoot = path.components.empty();
  KeyData key;
  if (const uint32_t rc = ReadKey(folder, isRoot, key); rc != kErrorSuccess) return rc;
  // Leaving here keeps the file as it was, so a callback can cancel the change by returning an
  // error.
  if (const uint32_t rc = change(key); rc != kErrorSuccess) return rc;
  // A root can be read without having a folder, so its folder is made before the first write. For
  // other keys the successful read has shown that the folder exists.
  if (isRoot) {
    if (const uint32_t rc = MakeFolders(folder); rc != kErrorSuccess) return rc;
    key.name = std::string(path.root);
  }
  return WriteKey(folder, key);
}

// The strings in pw point into the local buffer, so the folder is copied into the returned string
// before the buffer goes away.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr && pw.pw_dir) {
    return pw.pw_dir;
  }
  return ".";
}

}  // namespace

// KX_REGISTRY_ROOT is used just as given, while XDG_CONFIG_HOME counts only as an absolute path.
// The environment is read at each call, so operations that need the folder more than once keep the
// first result to stay within one store.
std::string SettingsStore::RootFolder() {
  if (const char* root = std::getenv("KX_REGISTRY_ROOT"); root != nullptr && root[0] != '\0') return root;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::string(config) + "/orvane/registry";
  }
  return HomeFolder() + "/.config/orvane/registry";
}

// The disposition is 0 after any failure. For "HKCU\A\B" with A present and B missing, only B is
// written and kKeyCreatedNew is reported; with both present the files stay untouched and the
// result is kKeyOpenedExisting.
uint32_t SettingsStore::CreateKey(std::string_view keyPath, uint32_t* disposition) {
  if (disposition != nullptr) *disposition = 0;
  KeyPath path;
  if (const uint32_t rc = ParseKeyPath(keyPath, path); rc != kErrorSuccess) return rc;
  if (path.components.empty()) {
    if (disposition != nullptr) *disposition = kKeyOpenedExisting;
    return kErrorSuccess;
  }
  const std::string storeRoot = RootFolder();
  StoreLock lock;
  if (const uint32_t rc = lock.Acquire(storeRoot); rc != kErrorSuccess) return rc;
  std::string folder = KeyFolder(storeRoot, path, 0);
  if (const uint32_t rc = MakeFolders(folder); rc != kErrorSuccess) return rc;
  // Top-down: a key's file is written only after its parent's, so a key
  // never exists without its parents, even after an interrupted creation.
  bool createdLast = false;
  for (size_t i = 0; i < path.components.size(); ++i) {
    folder = KeyFolder(storeRoot, path, i + 1);
    if (IsKeyFolder(folder)) continue;
    // A folder left without a key file by an interrupted change is accepted here and becomes a key
    // again with the write below.
    if (const uint32_t rc = MakeFolder(folder); rc != kErrorSuccess) return rc;
    KeyData key;
    key.name = std::string(path.components[i]);
    if (const uint32_t rc = WriteKey(folder, key); rc != kErrorSuccess) return rc;
    createdLast = i + 1 == path.components.size();
  }
  if (disposition != nullptr) *disposition = createdLast ? kKeyCreatedNew : kKeyOpenedExisting;
  return kErrorSuccess;
}

// Tests existence and nothing more: there is no handle to close, and the key file is not parsed,
// so a key with a damaged file still opens.
uint32_t SettingsStore::OpenKey(std::string_view keyPath) {
  KeyPath path;
  if (const uint32_t rc = ParseKeyPath(keyPath, path); rc != kErrorSuccess) return rc;
  if (path.components.empty()) return kErrorSuccess;
  return IsKeyFolder(KeyFolder(RootFolder(), path)) ? kErrorSuccess : kErrorFileNotFound;
}

uint32_t SettingsStore::DeleteKey(std::string_view keyPath) {
  KeyPath path;
  if (const uint32_t rc = ParseKeyPath(keyPath, path); rc != kErrorSuccess) return rc;
  if (path.components.empty()) return kErrorAccessDenied;
  const std::string storeRoot = RootFolder();
  const std::string folder = KeyFolder(storeRoot, path);
  if (!IsKeyFolder(folder)) return kErrorFileNotFound;  // nothing to lock for
  StoreLock lock;
  if (const uint32_t rc = lock.Acquire(storeRoot); rc != kErrorSuccess) return rc;
  // Checked again because another process may have deleted the key while this one waited for the
  // lock.
  if (!IsKeyFolder(folder)) return kErrorFileNotFound;
  // A key with sub-keys is refused, because deleting it would leave them without a parent.
  // Sub-folders without a key file do not count and are removed with the rest.
  if (!ListSubKeys(folder, false).empty()) return kErrorAccessDenied;
  // Removing the key file is the moment the key ceases to exist; the folder
  // holds nothing else of value after it.
  if (::unlink((folder + "/" + kKeyFileName).c_str()) != 0) return ErrnoToCode(errno);
  RemoveTree(folder);
  return kErrorSuccess;
}

uint32_t SettingsStore::EnumKey(std::string_view keyPath, uint32_t index, std::string& name) {
  KeyPath path;
  if (const uint32_t rc = ParseKeyPath(keyPath, path); rc != kErrorSuccess) return rc;
  const std::string folder = KeyFolder(RootFolder(), path);
  if (!path.components.empty() && !IsKeyFolder(folder)) return kErrorFileNotFound;
  // The folder is listed anew on each call, so an index holds only while the set of sub-keys stays
  // the same. After the entry at 0 is deleted, the former entry 1 is found at 0.
  std::vector<SubKeyEntry> entries = ListSubKeys(folder, true);
  if (index >= entries.size()) return kErrorNoMoreItems;
  // readdir promises no order, so sorting is what gives an index the same meaning from one call to
  // the next.
  std::sort(entries.begin(), entries.end(),
            [](const SubKeyEntry& a, const SubKeyEntry& b) { return LessNoCase(a.displayName, b.displayName); });
  name = entries[index].displayName;
  return kErrorSuccess;
}

uint32_t SettingsStore::SetValue(std::string_view keyPath, std::string_view valueName, uint32_t type,
                                 const void* data, uint32_t size) {
  if (const uint32_t rc = CheckValueName(valueName); rc != kErrorSuccess) return rc;
  if (data == nullptr && size > 0) return kErrorInvalidParameter;
  const auto* bytes = static_cast<const uint8_t*>(data);
  return ChangeKey(keyPath, [&](KeyData& key) {
    NamedValue* existing = key.Find(valueName);
    if (existing == nullptr) {
      // A new value goes to the end, so the indexes of existing values do not move. The pointer is
      // taken after the push_back, which may have moved the vector's elements.
      key.values.push_back(NamedValue{std::string(valueName), {}});
      existing = &key.values.back();
    }
    existing->value.type = type;
    // With size 0 the data may be null; the range is then empty and the value is stored without
    // data.
    existing->value.data.assign(bytes, bytes + size);
    return kErrorSuccess;
  });
}

uint32_t SettingsStore::DeleteValue(std::string_view keyPath, std::string_view valueName) {
  if (const uint32_t rc = CheckValueName(valueName); rc != kErrorSuccess) return rc;
  return ChangeKey(keyPath, [&](KeyData& key) {
    const auto it = std::find_if(key.values.begin(), key.values.end(),
                                 [&](const NamedValue& v) { return EqualsNoCase(v.name, valueName); });
    // The error makes ChangeKey return before it writes, so deleting a missing value does not
    // rewrite the key file.
    if (it == key.values.end()) return kErrorFileNotFound;
    // Values behind the erased one move down by one index, which matters to a caller that deletes
    // while it enumerates.
    key.values.erase(it);
    return kErrorSuccess;
  });
}

uint32_t SettingsStore::QueryValue(std::string_view keyPath, std::string_view valueName, uint32_t* type,
                                   void* data, uint32_t* size) {
  if (const uint32_t rc = CheckValueName(valueName); rc != kErrorSuccess) return rc;
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  KeyData key;
  if (const uint32_t rc = LoadKey(keyPath, key); rc != kErrorSuccess) return rc;
  const NamedValue* found = key.Find(valueName);
  // A missing key gives the same code from LoadKey, so the result does not tell a missing key from
  // a missing value.
  if (found == nullptr) return kErrorFileNotFound;
  return CopyOut(found->value, type, data, size);
}

uint32_t SettingsStore::EnumValue(std::string_view keyPath, uint32_t index, char* name, uint32_t* nameChars,
                                  uint32_t* type, void* data, uint32_t* dataSize) {
  if (name == nullptr || nameChars == nullptr) return kErrorInvalidParameter;
  if (data != nullptr && dataSize == nullptr) return kErrorInvalidParameter;
  KeyData key;
  if (const uint32_t rc = LoadKey(keyPath, key); rc != kErrorSuccess) return rc;
  if (index >= key.values.size()) return kErrorNoMoreItems;
  const NamedValue& v = key.values[index];
  // On entry *nameChars is the buffer size including the terminator, on success the length without
  // it. "Switch" with 6 characters needs at least 7; with less, the name and its count are left as
  // they were.
  if (v.name.size() >= *nameChars) return kErrorMoreData;
  std::memcpy(name, v.name.data(), v.name.size());
  name[v.name.size()] = '\0';
  *nameChars = static_cast<uint32_t>(v.name.size());
  // The name is already filled in at this point, so kErrorMoreData from here comes with a valid
  // name and the needed data size.
  return CopyOut(v.value, type, data, dataSize);
}

// Hands over the complete value, so there is no buffer size to negotiate. On failure the caller's
// value is not changed.
uint32_t SettingsStore::ReadValue(std::string_view keyPath, std::string_view valueName, SettingsValue& value) {
  if (const uint32_t rc = CheckValueName(valueName); rc != kErrorSuccess) return rc;
  KeyData key;
  if (const uint32_t rc = LoadKey(keyPath, key); rc != kErrorSuccess) return rc;
  const NamedValue* found = key.Find(valueName);
  if (found == nullptr) return kErrorFileNotFound;
  value = found->value;
  return kErrorSuccess;
}

uint32_t SettingsStore::EnumValue(std::string_view keyPath, uint32_t index, std::string& name,
                                  SettingsValue& value) {
  KeyData key;
  if (const uint32_t rc = LoadKey(keyPath, key); rc != kErrorSuccess) return rc;
  // Indexes follow the order in the key file and are not sorted, unlike those of EnumKey.
  if (index >= key.values.size()) return kErrorNoMoreItems;
  name = key.values[index].name;
  value = key.values[index].value;
  return kErrorSuccess;
}

}  // namespace kx::platform
