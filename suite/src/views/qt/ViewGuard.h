// Nothing a view's event handler meets may leave it into Qt: the text goes to
// the output window (when there is one) and the handler returns normally.
#pragma once

#include <planreader/engine/OutputPane.h>

#include <exception>
#include <string>

namespace kx::views {

inline void ReportViewException(const char* where, const char* what) noexcept {
  try {
    std::string line = "Internal error in ";
    line += where;
    line += ": ";
    line += what != nullptr ? what : "unknown exception";
    AppendOutputLine(std::string_view(line), nullptr);
  } catch (...) {
  }
}

template <class Work>
void Guarded(const char* where, Work&& work) noexcept {
  try {
    work();
  } catch (const std::exception& error) {
    ReportViewException(where, error.what());
  } catch (...) {
    ReportViewException(where, nullptr);
  }
}

}  // namespace kx::views
