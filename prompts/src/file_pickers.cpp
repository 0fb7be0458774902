/*
 * Parses filter strings of the form "description|patterns|...", runs the host's file picker
 * through the dispatcher and hands the chosen paths back as UTF-8. The public functions go through
 * Pick, which builds the request, has RunOnLoop show the picker and then settles the process's
 * working folder. A multiple pick fills an array owned by the dispatcher, so the caller receives a
 * pointer into shared storage, not a copy. Without a running dispatcher the pickers return false.
 */
#include <promptkit/file_pickers.h>

#include "dispatcher_internal.h"

#include <platform/utf.h>

#include <filesystem>
#include <system_error>

namespace promptkit {

namespace {

std::u16string Trim(std::u16string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && text[begin] == u' ') ++begin;
  while (end > begin && text[end - 1] == u' ') --end;
  return std::u16string(text.substr(begin, end - begin));
}

// Splits on semicolons, trims spaces and drops empty pieces, so "*.vif; ;*.*" yields "*.vif" and
// "*".
std::vector<std::u16string> SplitPatterns(std::u16string_view list) {
  std::vector<std::u16string> patterns;
  size_t start = 0;
  // With start equal to the size, the last pass sees an empty piece, which is dropped; end + 1
  // then passes the size and ends the loop, even for an empty list.
  while (start <= list.size()) {
    size_t end = list.find(u';', start);
    if (end == std::u16string_view::npos) end = list.size();
    std::u16string pattern = Trim(list.substr(start, end - start));
    if (pattern == u"*.*") pattern = u"*";  // every name, with or without a dot
    if (!pattern.empty()) patterns.push_back(std::move(pattern));
    start = end + 1;
  }
  return patterns;
}

}  // namespace

// "Images|*.png;*.jpg|All|*.*||" gives two entries: Images with two patterns, and All with "*". A
// last description without a pattern field is ignored.
std::vector<FileFilter> ParseFileFilter(std::u16string_view filter) {
  std::vector<std::u16string_view> fields;
  size_t start = 0;
  while (start < filter.size()) {
    size_t end = filter.find(u'|', start);
    if (end == std::u16string_view::npos) end = filter.size();
    fields.push_back(filter.substr(start, end - start));
    start = end + 1;
  }
  std::vector<FileFilter> filters;
  // Pairs up to the first empty field (the "||" that ends the list).
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i].empty()) break;
    FileFilter entry{Trim(fields[i]), SplitPatterns(fields[i + 1])};
    // A pair that is blank after trimming is skipped without ending the list, unlike the empty
    // description field above.
    if (entry.description.empty() || entry.patterns.empty()) continue;
    filters.push_back(std::move(entry));
  }
  return filters;
}

// Rebuilds each entry as "description (patterns)". A bracketed ending already in the description
// is cut first, so "Images (*.png)" with the pattern "*.png" does not show its patterns twice.
std::vector<std::u16string> ToNameFilters(const std::vector<FileFilter>& filters) {
  std::vector<std::u16string> result;
  for (const FileFilter& filter : filters) {
    std::u16string description = filter.description;
    if (!description.empty() && description.back() == u')') {
      const size_t open = description.rfind(u'(');
      if (open != std::u16string::npos) description = Trim(description.substr(0, open));
    }
    std::u16string patterns;
    for (const std::u16string& pattern : filter.patterns) {
      if (!patterns.empty()) patterns += u' ';
      patterns += pattern;
    }
    result.push_back(description + u" (" + patterns + u")");
  }
  return result;
}

namespace {

// Shows the host's picker on the dispatcher's thread and keeps the working
// folder as the caller asked.
FilePickResult Pick(const char16_t* filter, const char16_t* title, bool multiple, bool changeDirectory) {
  auto dispatcher = CurrentDispatcher();
  if (!dispatcher) return {};
  FilePickRequest request;
  request.filter = filter != nullptr ? filter : u"";
  request.hasTitle = title != nullptr;
  request.title = title != nullptr ? title : u"";
  request.multiple = multiple;
  request.parent = dispatcher->ParentWindow();

  std::error_code error;
  // Read before the picker opens, because showing it may change the working folder. The error_code
  // overload leaves the path empty on failure instead of throwing.
  const std::filesystem::path before = std::filesystem::current_path(error);
  FilePickResult result;
  if (!dispatcher->RunOnLoop([&] { result = dispatcher->Host().PickFiles(request); })) return {};
  // Keeps the rule that an accepted result has at least one path; the front() calls here and in
  // SelectSingleFile depend on it.
  if (result.paths.empty()) result.accepted = false;

  if (!changeDirectory) {
    if (!before.empty() && std::filesystem::current_path(error) != before) std::filesystem::current_path(before, error);
  } else if (result.accepted) {
    const std::filesystem::path chosen(kx::platform::Utf16ToUtf8(result.paths.front()));
    // Follows the first chosen file only. A bare name has no parent and leaves the folder alone,
    // and a failed change does not undo the pick.
    if (chosen.has_parent_path()) std::filesystem::current_path(chosen.parent_path(), error);
  }
  return result;
}

}  // namespace

}  // namespace promptkit

bool SelectSingleFile(CSafeString& path, const char16_t* filter, const char16_t* title, bool changeDirectory) {
  path.clear();
  const promptkit::FilePickResult result = promptkit::Pick(filter, title, /*multiple=*/false, changeDirectory);
  if (!result.accepted) return false;
  path = CSafeString(basic_sv_wrapper<char>(kx::platform::Utf16ToUtf8(result.paths.front())));
  return true;
}

// On success files points at the dispatcher's own array, which the next call empties, so callers
// must copy names they want to keep. On cancel files is not assigned, but the array has already
// been emptied.
bool SelectMultipleFiles(PromptFileNames*& files, const char16_t* filter, const char16_t* title,
                         bool changeDirectory) {
  auto dispatcher = promptkit::CurrentDispatcher();
  if (!dispatcher) return false;
  dispatcher->WithFileNames([](PromptFileNames& names) { names.clear(); });
  const promptkit::FilePickResult result = promptkit::Pick(filter, title, /*multiple=*/true, changeDirectory);
  if (!result.accepted) return false;
  dispatcher->WithFileNames([&](PromptFileNames& names) {
    for (const std::u16string& chosen : result.paths) {
      names.emplace_back(basic_sv_wrapper<char>(kx::platform::Utf16ToUtf8(chosen)));
    }
    files = &names;
  });
  return true;
}

bool SelectSingleVIF(CSafeString& path, const char16_t* title, bool changeDirectory) {
  return SelectSingleFile(path, kVifFilter, title, changeDirectory);
}

bool SelectMultipleVIFs(PromptFileNames*& files, const char16_t* title, bool changeDirectory) {
  return SelectMultipleFiles(files, kVifFilter, title, changeDirectory);
}
