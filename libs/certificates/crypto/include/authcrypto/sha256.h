// SHA-256 (FIPS 180-4) of one complete byte range.
#pragma once

#include <cstddef>
#include <memory>

// A new 32-byte array holding the digest, the eight words H0..H7 each most
// significant byte first. The input is read only; a length of 0 gives the
// digest of the empty message. Null data with a non-zero length throws
// std::invalid_argument.
std::unique_ptr<unsigned char[]> ComputeSha256(size_t length, const unsigned char* data);
