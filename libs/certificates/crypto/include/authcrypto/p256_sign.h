// ECDSA signing over NIST P-256 for simulated responders and tests only: the
// product verifies signatures and never signs. The nonce is derived from the
// key and the digest (the same inputs give the same signature), and the
// arithmetic is not constant time.
#pragma once

// privateKey: the scalar d, 32 bytes big-endian, 1 <= d < n; digest: 32
// bytes; signature (out): r then s, 32 bytes each, big-endian. Returns false
// (signature untouched) for a null pointer or a scalar out of range.
bool SignP256Digest(const unsigned char* privateKey, const unsigned char* digest, unsigned char* signature);

// The public key of a scalar: X then Y, 32 bytes each, big-endian. Returns
// false for a null pointer or a scalar out of range.
bool P256PublicKey(const unsigned char* privateKey, unsigned char* publicKey);
