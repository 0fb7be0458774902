// The platform's 32-bit error codes that the system's callers test for and
// report, and the system's texts for them.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <string>

namespace kx::platform {

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorNoMoreItems = 259;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorRegistryCorrupt = 1009;  // a settings file that cannot be parsed
constexpr uint32_t kErrorRegistryIoFailed = 1016;
constexpr uint32_t kErrorNoSystemResources = 1450;  // e.g. a settings value too large to store
constexpr uint32_t kErrorTimeout = 1460;

// The system's message text for `code`, without a trailing line break
// (callers that mimic the platform's formatter append "\r\n" themselves).
// Empty when the code has no text, so that the caller can fall back to its
// own form such as "error code: %d".
KX_EXPORT std::string SystemErrorText(uint32_t code);

}  // namespace kx::platform
