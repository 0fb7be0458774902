/*
 * Copies one file after checking both paths, and adds or strips the long-path prefix. KxCopyFile
 * collects refusal reasons from CheckSource and CheckDestination, joins them into one message if
 * there are any, and otherwise lets CopyAndCheck copy and look for the result. The checks use the
 * error_code forms of the file-system calls and answer with text; the copy step uses the throwing
 * forms, and KxCopyFile turns those errors into the outcome that failType picks. The prefix
 * functions stand apart from this and work on text alone.
 */
#include <corekit/file_copy.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <corekit/exceptions.h>
#include <corekit/formatting.h>

namespace fs = std::filesystem;

namespace {

// An empty reason means accepted, so none of these texts may be empty.
constexpr const char* kReasonNotExist = "does not exist";
constexpr const char* kReasonSourceDirectory = "is a directory";
constexpr const char* kReasonSourceNotStandard = "is not a standard file type";
constexpr const char* kReasonDestinationNotRegular = "is not a regular file";
constexpr const char* kReasonUnexpected = "couldn't be accessed (unexpected error)";

// File kinds as the copy messages number them.
int KindNumber(fs::file_type type) {
  // The numbers are written out, not cast from the enum, so the message does not depend on the
  // library's own values.
  switch (type) {
    case fs::file_type::none: return 0;
    case fs::file_type::not_found: return 1;
    case fs::file_type::regular: return 2;
    case fs::file_type::directory: return 3;
    case fs::file_type::symlink: return 4;
    case fs::file_type::block: return 5;
    case fs::file_type::character: return 6;
    case fs::file_type::fifo: return 7;
    case fs::file_type::socket: return 8;
    default: return 9;
  }
}

// A status error other than "not found" (which comes back as the kind).
bool IsAccessError(const fs::file_status& status, const std::error_code& error) {
  return error && status.type() != fs::file_type::not_found;
}

// A path text that holds a NUL would name another file than the caller's
// text, so it is never handed to the file system.
bool HasEmbeddedNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Step 1: the source's refusal reason (empty when accepted). Sets
// `sameFile` when the destination already is the source.
std::string CheckSource(const fs::path& source, const fs::path& destination, bool& sameFile) {
  std::error_code error;
  // status follows symbolic links: a link to a regular file is accepted as regular, and a broken
  // link counts as not found.
  const fs::file_status status = fs::status(source, error);
  if (IsAccessError(status, error)) return kReasonUnexpected;
  switch (status.type()) {
    case fs::file_type::not_found: return kReasonNotExist;
    case fs::file_type::directory: return kReasonSourceDirectory;
    case fs::file_type::regular: break;
    default: return kReasonSourceNotStandard;
  }
  const fs::file_status destinationStatus = fs::status(destination, error);
  if (IsAccessError(destinationStatus, error)) return kReasonUnexpected;
  // fs::equivalent reports an error for a path that does not exist, so a missing destination must
  // leave before that call; sameFile then stays false.
  if (destinationStatus.type() == fs::file_type::not_found) return {};
  const bool equivalent = fs::equivalent(source, destination, error);
  if (error) return kReasonUnexpected;
  sameFile = equivalent;
  return {};
}

// Step 2: the destination's refusal reason (empty when accepted).
std::string CheckDestination(const fs::path& destination) {
  std::error_code error;
  const fs::file_status status = fs::status(destination, error);
  if (IsAccessError(status, error)) return kReasonUnexpected;
  switch (status.type()) {
    case fs::file_type::regular:
    case fs::file_type::directory:
      return {};
    case fs::file_type::not_found: {
      // A missing destination is accepted when its parent is a folder: /a/b.txt needs /a. With a
      // trailing slash, /a/new/ has the parent /a/new, which is missing too, so it is refused.
      const fs::file_status parent = fs::status(destination.parent_path(), error);
      if (IsAccessError(parent, error)) return kReasonUnexpected;
      return parent.type() == fs::file_type::directory ? std::string() : std::string(kReasonNotExist);
    }
    default:
      return kReasonDestinationNotRegular;
  }
}

// Puts each reason on its own indented line. "does not exist" and "is a directory" give "\n   does
// not exist.\n   is a directory."; a single reason gives one such line. The caller passes at least
// one reason.
std::string JoinReasons(const std::string& sourceReason, const std::string& destinationReason) {
  std::string reasons = sourceReason;
  if (!destinationReason.empty()) {
    if (!reasons.empty()) reasons += ".\n   ";
    reasons += destinationReason;
  }
  if (!reasons.empty()) reasons.insert(0, "\n   ");
  reasons += ".";
  return reasons;
}

// Steps 4 and 5: copy, then find the file that holds the copy. File-system
// errors escape as fs::filesystem_error.
std::optional<CSafeString> CopyAndCheck(const fs::path& source, const fs::path& destination,
                                        ECopyFailType failType) {
  // Into a folder: the copy keeps the source's file name.
  fs::copy(source, destination, fs::copy_options::overwrite_existing);

  fs::path checked = destination;
  fs::file_status status = fs::status(checked);
  if (status.type() == fs::file_type::regular) return CSafeString(checked.string());
  if (status.type() == fs::file_type::directory) {
    // For source /a/x.txt and destination /b, the file to look for is /b/x.txt. From here on
    // `checked` holds that path, so the messages below name the file and not the folder.
    checked = destination / source.filename();
    status = fs::status(checked);
    if (status.type() == fs::file_type::regular) return CSafeString(checked.string());
  }
  if (failType != eCopyFailThrow) return std::nullopt;
  const std::string checkedText = checked.string();
  // ThrowFormattedException does not return, so no case falls into the next and the function needs
  // no final return.
  switch (status.type()) {
    case fs::file_type::not_found:
      ThrowFormattedException<KXRunTimeException>("Destination file %s does not exist.", checkedText.c_str());
    case fs::file_type::directory:
      ThrowFormattedException<KXRunTimeException>("Destination file %s is a directory.", checkedText.c_str());
    default:
      ThrowFormattedException<KXRunTimeException>("Unexpected file type for %s: %d", checkedText.c_str(),
                                                  KindNumber(status.type()));
  }
}

}  // namespace

std::optional<CSafeString> KxCopyFile(basic_sv_wrapper<char> source, basic_sv_wrapper<char> destination,
                                      ECopyFailType failType) {
  const std::string sourceText(source.view());
  const std::string destinationText(destination.view());
  const fs::path sourcePath(sourceText);
  const fs::path destinationPath(destinationText);

  bool sameFile = false;
  const std::string sourceReason =
      HasEmbeddedNul(sourceText) ? kReasonUnexpected : CheckSource(sourcePath, destinationPath, sameFile);
  // Nothing is copied here: fs::copy treats a file copied onto itself as an error, while for the
  // caller the destination already holds the content.
  if (sameFile) return CSafeString(basic_sv_wrapper<char>(destinationText));
  const std::string destinationReason =
      HasEmbeddedNul(destinationText) ? kReasonUnexpected : CheckDestination(destinationPath);

  // Both checks have run by now, so one message can report a bad source and a bad destination
  // together.
  if (!sourceReason.empty() || !destinationReason.empty()) {
    if (failType != eCopyFailThrow) return std::nullopt;
    const std::string reasons = JoinReasons(sourceReason, destinationReason);
    ThrowFormattedException<KXRunTimeException>("Unable to copy file '%s' to .%s'%s.", sourceText.c_str(),
                                                destinationText.c_str(), reasons.c_str());
  }

  try {
    // Only file-system errors are caught below. A KXRunTimeException thrown by CopyAndCheck is of
    // an unrelated type and passes straight to the caller.
    return CopyAndCheck(sourcePath, destinationPath, failType);
  } catch (const fs::filesystem_error& error) {
    if (failType != eCopyFailThrow) return std::nullopt;
    // A failed copy carries both paths; a failed status call after it carries only the first, so
    // `second` is then empty.
    const std::string first = error.path1().string();
    const std::string second = error.path2().string();
    ThrowFormattedException<KXRunTimeException>("Unable to copy file '%s' to .%s':\n   status = %d (%s)",
                                                first.c_str(), second.c_str(), error.code().value(), error.what());
  }
}

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A drive letter, a colon and a separator; or a root name: the device
// prefixes \\?\ \\.\ \??\ (either slash) or two separators and a server name.
// Drive-relative (C:x), rooted (\x) and relative paths are not absolute.
bool IsAbsoluteWindowsPath(std::string_view path) {
  if (path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == ':' && IsSeparator(path[2])) return true;
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[3]) &&
      ((IsSeparator(path[1]) && (path[2] == '?' || path[2] == '.')) || (path[1] == '?' && path[2] == '?')))
    return true;
  return path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]);
}

constexpr std::string_view kLongPathPrefix = "\\\\?\\";

CSafeString LongPathOf(std::string_view path) {
  // C:\a.txt becomes \\?\C:\a.txt, while a\b.txt comes back unchanged. A result that has the
  // prefix passes through a second call as it is.
  if (IsAbsoluteWindowsPath(path) && !path.starts_with(kLongPathPrefix)) {
    CSafeString result{basic_sv_wrapper<char>(kLongPathPrefix)};
    result.append(basic_sv_wrapper<char>(path));
    return result;
  }
  return CSafeString(basic_sv_wrapper<char>(path));
}

CSafeString ShortPathOf(std::string_view path) {
  // Removes one prefix at most and does not look at what follows it: \\?\C:\a.txt gives C:\a.txt.
  if (path.starts_with(kLongPathPrefix)) path.remove_prefix(kLongPathPrefix.size());
  return CSafeString(basic_sv_wrapper<char>(path));
}

}  // namespace

CSafeString MakeLongPath(basic_sv_wrapper<char> path) { return LongPathOf(path.view()); }

CSafeString MakeLongPath(basic_sv_wrapper<char16_t> path) {
  const CSafeString narrow(path);
  // The size is passed explicitly because CSafeString's own conversion to string_view stops at the
  // first NUL. The view points into `narrow`, which lives until the result has been built.
  return LongPathOf(std::string_view(narrow.data(), narrow.size()));
}

CSafeString MakeShortPath(basic_sv_wrapper<char> path) { return ShortPathOf(path.view()); }

CSafeString MakeShortPath(basic_sv_wrapper<char16_t> path) {
  const CSafeString narrow(path);
  return ShortPathOf(std::string_view(narrow.data(), narrow.size()));
}
