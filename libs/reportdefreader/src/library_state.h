// The one parser state of the process and the lock the exports take.
#pragma once

#include <mutex>

namespace reportdef {

class DescriptorParser;

std::mutex& LibraryLock();
DescriptorParser& LibraryState();

}  // namespace reportdef
