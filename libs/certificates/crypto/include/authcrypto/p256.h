// ECDSA signature verification over NIST P-256 (FIPS 186-4 section 6.4).
#pragma once

// publicKey: X then Y, 32 bytes each, big-endian (an uncompressed point
// without its 04h); digest: 32 bytes; signature: r then s, 32 bytes each,
// big-endian. Returns 1 when the signature verifies, else 0. A key that is
// not a point on the curve, or whose coordinates are not below p, gives 0,
// and so does a null pointer.
int VerifyP256Signature(const unsigned char* publicKey, const unsigned char* digest, const unsigned char* signature);
