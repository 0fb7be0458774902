// The folder of the loaded library (or program) that holds an address: every
// library of the product lies in the program folder, so a library finds the
// files shipped beside it from the address of one of its own functions.
#pragma once

#include <platform/export.h>

#include <filesystem>

namespace kx::platform {

// Empty when no loaded object holds `address`, so that a name joined to it
// stays relative to the working folder.
KX_EXPORT std::filesystem::path FolderOfLibraryHolding(const void* address);

}  // namespace kx::platform
