// What the XML documents take from the rest of the run-time services: the
// folder the program was started from (where the schemas are shipped) and the
// output window, where the generic walk reports a document error.
#pragma once

#include <filesystem>

namespace kx::xml {

const std::filesystem::path& InitialWorkingFolder();

// Shows the text of a walk error in the output window, when there is one.
void ReportWalkError(const char* text);

}  // namespace kx::xml
