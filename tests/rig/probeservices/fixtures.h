// Annotated descriptor sets for the probe services' tests, each followed by
// its corrupt variants.
#pragma once

#include <cstdint>
#include <vector>

namespace probefix {

using Bytes = std::vector<uint8_t>;

// Sets the little-endian wTotalLength of a set to its size.
inline Bytes WithTotal(Bytes set) {
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// ---- configuration sets (wTotalLength patched by WithTotal)

inline const Bytes kConfigHead = {0x09, 0x02, 0x00, 0x00, 0x03, 0x01, 0x00, 0x80, 0x32};

inline Bytes Interface(uint8_t number, uint8_t alternate, uint8_t endpoints = 0, uint8_t cls = 0xFF) {
  return {0x09, 0x04, number, alternate, endpoints, cls, 0x00, 0x00, 0x00};
}
inline Bytes Association(uint8_t first, uint8_t count) { return {0x08, 0x0B, first, count, 0x0E, 0x03, 0x00, 0x00}; }
inline Bytes Endpoint(uint8_t address) { return {0x07, 0x05, address, 0x02, 0x00, 0x04, 0x00}; }
inline const Bytes kCompanion = {0x06, 0x30, 0x0F, 0x00, 0x00, 0x00};

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Config(std::initializer_list<Bytes> parts) {
  Bytes body = Join(parts);
  body.insert(body.begin(), kConfigHead.begin(), kConfigHead.end());
  return WithTotal(body);
}

// ---- BOS sets

inline const Bytes kUsb20Extension = {0x07, 0x10, 0x02, 0x06, 0x00, 0x00, 0x00};  // LPM + BESL
// wSpeedsSupported 0x000E, bFunctionalitySupport 1, U1 0x0A, U2 0x07FF
inline const Bytes kSuperSpeed = {0x0A, 0x10, 0x03, 0x00, 0x0E, 0x00, 0x01, 0x0A, 0xFF, 0x07};
inline const Bytes kContainerId = {0x14, 0x10, 0x04, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                   0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

inline Bytes Bos(std::initializer_list<Bytes> capabilities, int count = -1) {
  Bytes body = Join(capabilities);
  Bytes set = {0x05, 0x0F, 0x00, 0x00, static_cast<uint8_t>(count < 0 ? capabilities.size() : count)};
  set.insert(set.end(), body.begin(), body.end());
  return WithTotal(set);
}

}  // namespace probefix
