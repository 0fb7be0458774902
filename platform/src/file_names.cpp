#include "file_names.h"

#include <cstdint>

namespace kx::platform::internal {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr size_t kMaxComponent = 200;  // below NAME_MAX with room for suffixes such as ".tmp.<pid>"
constexpr size_t kKeptPrefix = 160;

bool PassesThrough(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '-' || c == '_' || c == '{' || c == '}') return true;
  return c == '.' && !first;
}

uint64_t Fnv1a64(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

std::string EncodeFileComponent(std::string_view text) {
  if (text.empty()) return "%";  // a lone '%' is no escape that any text produces
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (PassesThrough(c, i == 0)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  if (out.size() > kMaxComponent) {
    out.resize(kKeptPrefix);
    out.push_back('~');  // never produced by the escaping above, so it marks the hashed form
    uint64_t h = Fnv1a64(text);
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 0x0F]);
  }
  return out;
}

}  // namespace kx::platform::internal
