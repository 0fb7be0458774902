// The controller catalogue: PCI functions read from a sysfs-shaped tree, and
// the simulated controllers of a bench file.
#include <driverflip/driver_flip.h>

#include <platform/simulated_stack.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

namespace driverflip {

namespace {

// A sysfs attribute is a short line; anything longer is not one we read.
constexpr size_t kAttributeMax = 64;

// Gives nothing for a file that is missing, not regular, empty or longer than the limit. A file
// holding only a newline gives an empty string instead, so callers must still check the text.
std::optional<std::string> ReadAttribute(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra byte is what shows an overlong attribute: 64 bytes are accepted, while a read that
  // gets 65 proves there is more than the limit and is refused rather than cut short.
  char buffer[kAttributeMax + 1] = {};
  in.read(buffer, kAttributeMax + 1);
  const auto length = static_cast<size_t>(in.gcount());
  if (length == 0 || length > kAttributeMax) return std::nullopt;
  std::string text(buffer, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Reads a "0x"-prefixed attribute no greater than `max`; for example "0x0c0330" with max 0xFFFFFF
// gives 0x0C0330.
std::optional<uint32_t> HexAttribute(const std::filesystem::path& file, uint32_t max) {
  const auto text = ReadAttribute(file);
  if (!text || text->size() < 3 || (*text)[0] != '0' || ((*text)[1] != 'x' && (*text)[1] != 'X')) return std::nullopt;
  // Ten characters are "0x" and eight digits, the most that fits 32 bits, so the conversion below
  // cannot overflow.
  if (text->size() > 10) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text->c_str() + 2, &end, 16);
  // Parsing must end at the terminator, so a value such as "0x12g4" is refused instead of being
  // read as 0x12.
  if (end == nullptr || *end != '\0' || value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// The hex digits of `text` from `at`, `count` of them, as a number; nothing
// when any of them is not a hex digit (no sign, no "0x", no blank).
std::optional<uint32_t> HexDigits(const std::string& text, size_t at, size_t count) {
  // There is no bounds check here: the caller must make sure that `at + count` lies within the
  // text. More than eight digits would push the leading ones out of the result.
  uint32_t value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// "dddd:bb:dd.f" -> bus, device, function; a name of any other form (another
// length, a sign, "0x", a newline) is not a PCI function.
bool ParsePciAddress(const std::string& address, uint32_t& bus, uint32_t& device, uint32_t& function) {
  // The length is tested first, which makes every fixed index below valid. "0000:03:1f.2" gives
  // bus 3, device 31, function 2.
  if (address.size() != 12 || address[4] != ':' || address[7] != ':' || address[10] != '.') return false;
  const auto domainValue = HexDigits(address, 0, 4);
  const auto busValue = HexDigits(address, 5, 2);
  const auto deviceValue = HexDigits(address, 8, 2);
  const auto functionValue = HexDigits(address, 11, 1);
  // PCI has 32 devices per bus and 8 functions per device. The domain is checked for form only and
  // is not handed back.
  if (!domainValue || !busValue || !deviceValue || !functionValue || *deviceValue > 31 || *functionValue > 7)
    return false;
  // The outputs are written only once every part has passed, so a refused name leaves them
  // unchanged.
  bus = *busValue;
  device = *deviceValue;
  function = *functionValue;
  return true;
}

// Pads with zeros to at least `digits` upper-case digits; a wider value is not cut. Hex(0xC0330,
// 6) gives "0C0330".
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::vector<std::string> HardwareIds(uint32_t vendor, uint32_t device, uint32_t pciClass) {
  return {"PCI\\VEN_" + Hex(vendor, 4) + "&DEV_" + Hex(device, 4) + "&CC_" + Hex(pciClass, 6),
          "PCI\\CC_" + Hex(pciClass, 6)};
}

// The "driver" entry is a symbolic link whose last path component names the bound driver. When the
// link cannot be read, the name is empty.
std::string KernelDriver(const std::filesystem::path& function) {
  std::error_code error;
  const std::filesystem::path link = std::filesystem::read_symlink(function / "driver", error);
  if (error) return std::string();
  return link.filename().string();
}

}  // namespace

std::filesystem::path SysfsRoot() {
  const char* root = std::getenv("KX_SYSFS_ROOT");
  return (root != nullptr && root[0] != '\0') ? std::filesystem::path(root) : std::filesystem::path("/sys");
}

std::vector<CatalogueEntry> ReadPciCatalogue(const std::filesystem::path& root) {
  std::vector<CatalogueEntry> entries;
  std::error_code error;
  const std::filesystem::path devices = root / "bus" / "pci" / "devices";
  std::vector<std::string> addresses;
  // The error_code forms keep a missing directory from throwing: the list is then empty, and a
  // failure midway keeps the names gathered so far.
  for (std::filesystem::directory_iterator it(devices, error), end; !error && it != end; it.increment(error))
    addresses.push_back(it->path().filename().string());
  // Directory iteration has no defined order. Sorting keeps catalogue positions repeatable, and
  // the fixed-width fields make text order follow address order.
  std::sort(addresses.begin(), addresses.end());
  for (const std::string& address : addresses) {
    CatalogueEntry entry;
    if (!ParsePciAddress(address, entry.bus, entry.device, entry.function)) continue;
    const std::filesystem::path function = devices / address;
    const auto vendor = HexAttribute(function / "vendor", 0xFFFF);
    const auto device = HexAttribute(function / "device", 0xFFFF);
    const auto pciClass = HexAttribute(function / "class", 0xFFFFFF);
    if (!vendor || !device || !pciClass) continue;
    entry.hardwareIds = HardwareIds(*vendor, *device, *pciClass);
    // The address at the end keeps two identical cards apart.
    entry.instanceId = "PCI\\VEN_" + Hex(*vendor, 4) + "&DEV_" + Hex(*device, 4) + "\\" + address;
    entry.description = "PCI function " + Hex(*vendor, 4) + ":" + Hex(*device, 4) + " (class " + Hex(*pciClass, 6) + ")";
    entry.service = KernelDriver(function);
    // The shift drops the programming-interface byte, so 0x0C0320 (EHCI) and 0x0C0330 (xHCI) both
    // compare as 0x0C03, the USB controller class.
    if ((*pciClass >> 8) == 0x0C03) entry.setupClass = "USB";
    entry.location = address;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::filesystem::path BenchFileIn(const std::filesystem::path& driverDirectory, const std::string& driverName) {
  std::error_code error;
  const std::filesystem::path own = driverDirectory / (driverName + ".json");
  // A failed existence query counts as absent. The fallback path is returned without checking that
  // it exists, so a missing file only shows when it is read.
  if (!driverName.empty() && std::filesystem::exists(own, error)) return own;
  return driverDirectory / "default.json";
}

std::vector<CatalogueEntry> ReadBenchCatalogue(const std::filesystem::path& benchFile, const std::string& driverName,
                                               std::string& error, std::vector<std::string>* warnings) {
  error.clear();
  if (warnings != nullptr) warnings->clear();
  std::vector<CatalogueEntry> entries;
  const kx::platform::devio::SimulatedStackProvider* stack = kx::platform::devio::SimulatedStack(error);
  if (stack == nullptr) return entries;
  kx::platform::devio::SimulatedBenchInfo bench;
  try {
    // An exception from the reader becomes the error text, and the caller gets an empty list.
    bench = stack->ReadBench(benchFile, true);
  } catch (const std::exception& problem) {
    error = problem.what();
    return entries;
  }
  if (warnings != nullptr) *warnings = bench.warnings;
  for (const kx::platform::devio::SimulatedControllerInfo& controller : bench.controllers) {
    CatalogueEntry entry;
    entry.hardwareIds = HardwareIds(controller.pciVendorId, controller.pciDeviceId, controller.pciClass);
    // The id ends in the controller's index, such as "\KXSIM_2", where a PCI function has its
    // address. Bindings are looked up by this exact text, so changing its form would orphan the
    // records already stored.
    entry.instanceId = "PCI\\VEN_" + Hex(controller.pciVendorId, 4) + "&DEV_" + Hex(controller.pciDeviceId, 4) +
                       "\\KXSIM_" + std::to_string(controller.index);
    entry.description = controller.name;
    entry.friendlyName = controller.name;
    entry.location = controller.location;
    entry.device = static_cast<uint32_t>(controller.index);
    entry.simulated = true;
    entry.benchFile = benchFile.string();
    entry.benchController = controller.index;
    // Either test is enough: a record in the settings store marks the controller as bound even
    // when this process does not serve it.
    if (IsBindingLive(entry.instanceId) || IsBindingRecorded(entry.instanceId)) {
      entry.service = driverName;
      entry.setupClass = "xHCI";
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace driverflip
