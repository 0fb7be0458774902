// Makes the vendor list (a JSON array of {"name", "field_vid"} objects) from
// one or more usb.ids-format files, in order: the vendor lines "XXXX  Name" at column 0, up to the first
// section that is not the vendor list. Names are copied as UTF-8; a byte
// sequence that is not valid UTF-8 becomes U+FFFD, so the output always
// parses.
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length;
  uint32_t value;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) { length = 2; value = lead & 0x1F; }
  else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; value = lead & 0x0F; }
  else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; value = lead & 0x07; }
  else return 0;
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else if (const size_t n = Utf8SequenceLength(text, i); n > 0) {
      out.append(text, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out + "\"";
}

// Appends the vendor lines of one usb.ids-format file; false when it cannot
// be read.
bool AppendVendors(const char* file, std::ofstream& out, size_t& vendors) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << file << "\n";
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == '\t') continue;  // comments, devices, interfaces
    const bool vendorLine = line.size() > 6 && IsHex(line[0]) && IsHex(line[1]) && IsHex(line[2]) &&
                            IsHex(line[3]) && line[4] == ' ' && line[5] == ' ';
    if (!vendorLine) break;  // the next section (device classes and the rest) begins
    const unsigned long vid = std::stoul(line.substr(0, 4), nullptr, 16);
    const std::string name = line.substr(6);
    if (name.empty()) continue;
    out << (vendors ? ",\n" : "") << "{\"name\": " << JsonString(name) << ", \"field_vid\": \"" << vid << "\"}";
    ++vendors;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " usb.ids [more.ids ...] orvane.json\n";
    return 2;
  }
  const std::string target = argv[argc - 1];
  const std::string temporary = target + ".tmp";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::cerr << "cannot write " << temporary << "\n";
    return 1;
  }
  out << "[\n";
  size_t vendors = 0;
  for (int i = 1; i < argc - 1; ++i) {
    if (!AppendVendors(argv[i], out, vendors)) {
      out.close();
      std::remove(temporary.c_str());
      return 1;
    }
  }
  out << "\n]\n";
  out.close();
  if (!out || vendors == 0) {
    std::cerr << "no vendor list written to " << target << "\n";
    std::remove(temporary.c_str());
    return 1;
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::cerr << "cannot replace " << target << "\n";
    return 1;
  }
  return 0;
}
