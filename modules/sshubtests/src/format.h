// printf into a string, shared by the module's sources (texts of up to 511
// bytes; longer ones are cut).
#pragma once

#include <string>

namespace sshub {

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sshub
