/*
 * Turns a numeric system error code into a fixed English sentence through one switch, keeping no
 * state and consulting no system message table.
 */
#include <platform/system_error.h>

namespace kx::platform {

// Each call builds a new string that the caller owns, so concurrent calls share nothing.
std::string SystemErrorText(uint32_t code) {
  switch (code) {
    // Success has a text too, so a non-empty result does not mean that something failed.
    case kErrorSuccess: return "The operation completed successfully.";
    case kErrorInvalidFunction: return "Incorrect function.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorPathNotFound: return "The system cannot find the path specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case kErrorInvalidData: return "The data is invalid.";
    case kErrorGenFailure: return "A device attached to the system is not functioning.";
    case kErrorNotSupported: return "The request is not supported.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorDiskFull: return "There is not enough space on the disk.";
    case kErrorInsufficientBuffer: return "The data area passed to a system call is too small.";
    case kErrorMoreData: return "More data is available.";
    case kErrorNoMoreItems: return "No more data is available.";
    case kErrorOperationAborted:
      return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case kErrorIoPending: return "Overlapped I/O operation is in progress.";
    case kErrorRegistryCorrupt: return "The configuration registry database is corrupt.";
    case kErrorRegistryIoFailed:
      // The two adjacent literals join into one string; the space before the closing quote keeps
      // "read in, " apart from "or write out".
      return "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, "
             "or write out, or flush, one of the files that contain the system's image of the registry.";
    case kErrorNoSystemResources: return "Insufficient system resources exist to complete the requested service.";
    case kErrorTimeout: return "This operation returned because the timeout period expired.";
    // A code without a case gives an empty string, not a generic text, so a caller that shows the
    // result must handle empty itself, for instance by printing the number.
    default: return {};
  }
}

}  // namespace kx::platform
