// One guarded file copy and the long-path prefix rules. The prefix rules are
// string rules: they never touch the file system.
#pragma once

#include <cstdint>
#include <optional>

#include <corekit/safe_string.h>
#include <corekit/sv_wrapper.h>
#include <platform/export.h>

// What a failed KxCopyFile does: 1 raises KXRunTimeException, any other
// value returns no result.
enum ECopyFailType : int32_t {
  eCopyFailReturnEmpty = 0,
  eCopyFailThrow = 1,
};

// Copies `source` to `destination` (a file, replaced when it exists, or a
// folder that receives the copy under the source's file name). Returns the
// path of the file that now holds the copy.
KX_EXPORT std::optional<CSafeString> KxCopyFile(basic_sv_wrapper<char> source,
                                                basic_sv_wrapper<char> destination,
                                                ECopyFailType failType);

// Puts "\\?\" in front of an absolute path that does not already start with it.
KX_EXPORT CSafeString MakeLongPath(basic_sv_wrapper<char> path);
KX_EXPORT CSafeString MakeLongPath(basic_sv_wrapper<char16_t> path);
// Removes a leading "\\?\".
KX_EXPORT CSafeString MakeShortPath(basic_sv_wrapper<char> path);
KX_EXPORT CSafeString MakeShortPath(basic_sv_wrapper<char16_t> path);
