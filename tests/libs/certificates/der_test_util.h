// Helpers of the certificate tests: bytes from annotated hex text, small DER
// builders for hand-made fixtures, and the files of the test-only PKI.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace dertest {

using Bytes = std::vector<unsigned char>;

// "30 03 02 01 05": hex digit pairs; blanks and anything after '#' ignored.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  // Holds the first digit of a pair, or -1 when none is pending.
  int high = -1;
  bool comment = false;
  for (char c : text) {
    if (c == '#') comment = true;
    // A newline ends the comment and is then skipped below like other non-digits.
    if (c == '\n') comment = false;
    if (comment) continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // Skips every character that is no hex digit, not just blanks, and keeps a pending digit: "3
    // 0" still gives 0x30.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<unsigned char>(high << 4 | v));
      high = -1;
    }
  }
  // A leftover digit is an error, so a typing slip cannot silently shorten a fixture.
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes the length in its shortest form, as DER demands: 13 becomes 0D, 200 becomes 81 C8, and
// 300 becomes 82 01 2C.
inline Bytes Tlv(unsigned char identifier, const Bytes& contents) {
  Bytes out{identifier};
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else if (n < 0x10000) {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  } else {
    // Three length bytes hold sizes up to 0xFFFFFF.
    out.insert(out.end(), {0x83, static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
                           static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

inline Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
// Keeps the parts in the order given; nothing sorts them.
inline Bytes SetOf(std::initializer_list<Bytes> parts) { return Tlv(0x31, Cat(parts)); }

// A certificate of the test-only PKI (tests/tools/testpki/pki).
inline std::string PkiPath(const std::string& name) {
  // Without the variable the path is relative to the working directory, so tests must then start
  // in the source root.
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/tools/testpki/pki/testonly_" + name;
}

inline Bytes ReadPkiFile(const std::string& name) {
  std::ifstream in(PkiPath(name), std::ios::binary);
  // Throws with the full path, so a missing file is not read as an empty certificate.
  if (!in) throw std::runtime_error("missing test PKI file " + PkiPath(name));
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace dertest
