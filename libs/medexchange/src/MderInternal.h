// Helpers shared by the library's sources.
#pragma once

namespace kx::medex {

// One per-step line of the coders, formatted like printf; written only while tracing is on.
void MderTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes `text` to the standard error stream as perror does: the text, ": ", the message
// for the current errno.
void PerrorText(const char* text);

}  // namespace kx::medex

#include "asn_application.h"

#include <cstddef>

namespace kx::medex {

// The size of the structure that holds a value of `td` (0 for a kind MDER does not code).
size_t MderStructSize(asn_TYPE_descriptor_t* td);

// Makes the printer of a SEQUENCE with an open-type member resolve it (PrintAnyDefinedBy).
void InstallAnyResolvingPrinter(asn_TYPE_descriptor_t* td);

}  // namespace kx::medex
