// The controller's PCI configuration space (256 bytes): the header and the
// capability list (Power Management, MSI, MSI-X, PCI Express) as the profile
// describes them, and which bits software may write.
#include <rigsim/xhci_core.h>

#include <vector>

namespace rigsim {

namespace {

constexpr uint8_t kPmAt = 0x50;
constexpr uint8_t kMsiAt = 0x70;
constexpr uint8_t kMsixAt = 0x90;
constexpr uint8_t kSecondMsixAt = 0xA0;
constexpr uint8_t kExpressAt = 0xC0;

constexpr uint32_t kMsixTableOffset = 0x3000;  // in BAR0, past the doorbells of the good profile
constexpr uint32_t kMsixPbaOffset = 0x3800;
constexpr uint32_t kSecondMsixTableOffset = 0x4000;
constexpr uint32_t kSecondMsixPbaOffset = 0x4800;

class Writer {
 public:
  Writer(PciConfigSpace& space, PciConfigSpace& writable) : space_(space), writable_(writable) {}
  void Put8(size_t at, uint8_t v) { space_[at] = v; }
  void Put16(size_t at, uint16_t v) {
    space_[at] = static_cast<uint8_t>(v);
    space_[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void Put32(size_t at, uint32_t v) {
    Put16(at, static_cast<uint16_t>(v));
    Put16(at + 2, static_cast<uint16_t>(v >> 16));
  }
  void Writable(size_t from, size_t to, uint8_t mask = 0xFF) {
    for (size_t at = from; at < to; ++at) writable_[at] = mask;
  }

 private:
  PciConfigSpace& space_;
  PciConfigSpace& writable_;
};

void PutMsix(Writer& w, uint8_t at, uint16_t tableSize, uint32_t table, uint32_t pba) {
  w.Put8(at, 0x11);
  w.Put16(at + 2, static_cast<uint16_t>(tableSize & 0x7FF));
  w.Put32(at + 4, table);  // BIR 0: BAR0
  w.Put32(at + 8, pba);
  w.Writable(at + 3, at + 4, 0xC0);  // enable, function mask
}

// PCI Express capability of an endpoint: version 2, one lane at 8 GT/s.
void PutExpress(Writer& w, uint8_t at) {
  w.Put8(at, 0x10);
  w.Put16(at + 0x02, 0x0002);      // capability version 2, device/port type 0 (endpoint)
  w.Put32(at + 0x04, 0x00008000);  // device capabilities: role-based error reporting
  w.Put16(at + 0x08, 0x2810);      // device control: relaxed ordering off, max read request 512
  w.Put32(at + 0x0C, 0x00000013);  // link capabilities: 8 GT/s, x1
  w.Put16(at + 0x12, 0x1013);      // link status: 8 GT/s, x1, slot clock
  w.Writable(at + 0x08, at + 0x0A);
  w.Writable(at + 0x10, at + 0x12);
}

}  // namespace

void BuildXhciConfigSpace(const XhciProfile& profile, const PciIdentity& id, PciConfigSpace& space,
                          PciConfigSpace& writable) {
  const XhciFaults& f = profile.faults;
  space.fill(0);
  writable.fill(0);
  Writer w(space, writable);
  w.Put16(0x00, id.vendor);
  w.Put16(0x02, id.device);
  w.Put16(0x04, 0x0006);  // memory space and bus master enabled
  w.Put16(0x06, 0x0010);  // capabilities list present
  w.Put8(0x08, id.revision);
  w.Put8(0x09, static_cast<uint8_t>(profile.classCode));        // programming interface
  w.Put8(0x0A, static_cast<uint8_t>(profile.classCode >> 8));   // sub-class
  w.Put8(0x0B, static_cast<uint8_t>(profile.classCode >> 16));  // base class
  // BAR0/BAR1: one 64-bit memory BAR; the bits below its size are fixed,
  // so a faulty profile's misaligned address shows through them.
  const uint64_t bar = (profile.bar0Address & ~uint64_t{0xF}) | 0x4;
  w.Put32(0x10, static_cast<uint32_t>(bar));
  w.Put32(0x14, static_cast<uint32_t>(bar >> 32));
  w.Writable(0x12, 0x18);  // 64 KiB of register space
  w.Put16(0x2C, id.vendor);
  w.Put16(0x2E, id.device);
  w.Put8(0x3D, 0x01);  // interrupt pin A
  w.Put8(0x60, profile.sbrn);
  w.Put8(0x61, profile.fladj);
  w.Writable(0x04, 0x06);  // command
  w.Writable(0x0C, 0x0E);  // cache line, latency
  w.Writable(0x3C, 0x3D);  // interrupt line
  w.Writable(0x61, 0x62, 0x3F);

  // The capability list, in offset order; each present one links to the next.
  std::vector<uint8_t> chain;
  if (!f.noPmCapability) {
    w.Put8(kPmAt, 0x01);
    w.Put16(kPmAt + 2, 0x0003);  // version 3
    w.Writable(kPmAt + 4, kPmAt + 6);
    chain.push_back(kPmAt);
  }
  if (profile.msiCapability || profile.delivery == InterruptDelivery::Msi) {
    w.Put8(kMsiAt, 0x05);
    w.Put16(kMsiAt + 2, static_cast<uint16_t>(0x0080 | ((profile.msiMmc & 7u) << 1)));  // 64-bit, MMC
    w.Writable(kMsiAt + 2, kMsiAt + 3, 0x71);  // enable, MME
    w.Writable(kMsiAt + 4, kMsiAt + 0x0E);     // message address and data
    chain.push_back(kMsiAt);
  }
  const bool msix = profile.msixCapability || profile.delivery == InterruptDelivery::MsiX ||
                    f.msixTablePbaOverlap || f.twoMsixCapabilities;
  if (msix) {
    // The overlap fault puts the pending bits in the second half of the table.
    const uint32_t tableBytes = 16u * ((profile.msixTableSize & 0x7FFu) + 1);
    const uint32_t pba = f.msixTablePbaOverlap ? kMsixTableOffset + ((tableBytes / 2) & ~7u) : kMsixPbaOffset;
    PutMsix(w, kMsixAt, profile.msixTableSize, kMsixTableOffset, pba);
    chain.push_back(kMsixAt);
  }
  if (f.twoMsixCapabilities) {
    PutMsix(w, kSecondMsixAt, profile.msixTableSize, kSecondMsixTableOffset, kSecondMsixPbaOffset);
    chain.push_back(kSecondMsixAt);
  }
  PutExpress(w, kExpressAt);
  chain.push_back(kExpressAt);
  if (f.noPciCapabilityList) {
    w.Put16(0x06, 0x0000);  // no capabilities list; the pointer stays 0
    return;
  }
  w.Put8(0x34, chain.front());
  for (size_t i = 0; i + 1 < chain.size(); ++i) w.Put8(chain[i] + 1, chain[i + 1]);
  if (f.pciCapabilityLoop) w.Put8(chain.back() + 1, chain.front());
}

}  // namespace rigsim
