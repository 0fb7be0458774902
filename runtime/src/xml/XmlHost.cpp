/*
 * Remembers the working folder as it was at load time, and passes walk errors to the output window
 * as verbose text.
 */
#include "XmlHost.h"

#include <string>
#include <system_error>

#include <benchcore/OutputBuffer.h>
#include <benchcore/TextFormat.h>
#include <benchcore/UIUpdate.h>

namespace kx::xml {

const std::filesystem::path& InitialWorkingFolder() {
  // Built on the first call, so another file's static initialiser can already use it; a failed
  // lookup leaves the path empty for the whole run.
  static const std::filesystem::path folder = [] {
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    return error ? std::filesystem::path() : current;
  }();
  return folder;
}

// Taken when the library is loaded, before anything can change the folder.
[[maybe_unused]] const bool kFolderTaken = !InitialWorkingFolder().empty();

void ReportWalkError(const char* text) {
  CUIUpdate* update = CUIUpdate::GetUIUpdate();
  COutputBuffer* buffer = update != nullptr ? update->GetOutputBuffer() : nullptr;
  if (buffer == nullptr) return;
  buffer->AddVerbose(std::string(text != nullptr ? text : "") + "\n", 0, CFormatInfo(COutputBuffer::VERBOSE_TEXT_COLOR));
}

}  // namespace kx::xml
