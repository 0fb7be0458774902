// Open-file pickers: one file or several, any kind the filter offers, or
// vendor info files. The host shows the picker modally on the dispatcher's
// thread while the caller waits; paths come back as UTF-8. Qt-free.
#pragma once

#include <corekit/safe_string.h>
#include <platform/export.h>

#include <string>
#include <string_view>
#include <vector>

using PromptFileNames = std::vector<CSafeString>;

// The filter of the vendor-info-file pickers.
inline constexpr char16_t kVifFilter[] = u"Vendor Info Files (*.xml)|*.xml||";

// Empties `path`; true and the chosen full path on OK. `filter` is
// "desc|*.a;*.b|...||"; a null `title` keeps the default title. With
// `changeDirectory` false the working folder is the same afterwards; with true
// it becomes the chosen file's folder.
KX_EXPORT bool SelectSingleFile(CSafeString& path, const char16_t* filter, const char16_t* title,
                                bool changeDirectory);
// Fills the library's file-name array (emptied first) and points `files` at it
// on OK; on cancel `files` is left as it was. The array stays valid until the
// next call or ResetHelperDialogs; never free it.
KX_EXPORT bool SelectMultipleFiles(PromptFileNames*& files, const char16_t* filter, const char16_t* title,
                                   bool changeDirectory);
KX_EXPORT bool SelectSingleVIF(CSafeString& path, const char16_t* title, bool changeDirectory);
KX_EXPORT bool SelectMultipleVIFs(PromptFileNames*& files, const char16_t* title, bool changeDirectory);

namespace promptkit {
// One filter of a picker: a description and its patterns.
struct FileFilter {
  std::u16string description;
  std::vector<std::u16string> patterns;  // "*.*" becomes "*" (every name)
};
// Splits "desc|*.a;*.b|desc2|*.c||"; a pair without patterns or description is dropped.
KX_EXPORT std::vector<FileFilter> ParseFileFilter(std::u16string_view filter);
// Qt's name-filter form, "desc (*.a *.b)": a trailing "(...)" of the
// description is replaced by the patterns.
KX_EXPORT std::vector<std::u16string> ToNameFilters(const std::vector<FileFilter>& filters);
}  // namespace promptkit
