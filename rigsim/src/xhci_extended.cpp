// The extended capability list after USB Legacy Support (xHCI 1.2, 7): one
// Supported Protocol capability per run of root ports, with the Protocol
// Speed ID dwords of its revision, then the Debug Capability, which is
// present but idle (no debug host ever connects to it).
#include <rigsim/xhci_core.h>

#include <algorithm>

namespace rigsim {

namespace {

constexpr uint32_t kSupportedProtocolId = 2;
constexpr uint32_t kDebugCapabilityId = 10;
constexpr uint32_t kReservedCapabilityId = 7;
constexpr uint32_t kNameString = 0x20425355;  // "USB "
constexpr uint32_t kDebugDwords = 16;

// USB 2 protocol-defined bits (dword 2, 27:16).
constexpr uint32_t kL1c = 1u << 16;
constexpr uint32_t kBlc = 1u << 20;
constexpr uint32_t kIhi = 1u << 18;
constexpr uint32_t kHso = 1u << 17;
constexpr uint32_t kHlc = 1u << 19;

// A Protocol Speed ID dword: PSIV, bit rate exponent (3 Gb/s, 2 Mb/s, 1
// Kb/s) and mantissa, link type, full duplex, link protocol.
constexpr uint32_t Psi(uint32_t psiv, uint32_t exponent, uint32_t mantissa, uint32_t linkProtocol,
                       bool fullDuplex = true, uint32_t linkType = 0) {
  return psiv | (exponent << 4) | (linkType << 6) | (fullDuplex ? 1u << 8 : 0u) | (linkProtocol << 14) |
         (mantissa << 16);
}
constexpr uint32_t kGbps = 3;
constexpr uint32_t kMbps = 2;
constexpr uint32_t kKbps = 1;
constexpr uint32_t kPltReceive = 2;
constexpr uint32_t kPltTransmit = 3;
constexpr uint32_t kPltReserved = 1;

// PSIVs equal the Port Speed a root port reports: 1 full, 2 low, 3 high
// speed (half duplex), 4 Gen1x1, 5 Gen2x1, 6 Gen1x2, 7 Gen2x2. A USB 3.0
// capability uses the default speed IDs; a USB 2 one defines as many as
// the profile says.
std::vector<uint32_t> SpeedIds(const XhciProtocolRange& range, const XhciProfile& profile) {
  const XhciFaults& f = profile.faults;
  if (range.major == 2) {
    const uint32_t usb2[] = {Psi(3, kMbps, 480, 0, false), Psi(1, kMbps, 12, 0, false), Psi(2, kKbps, 1500, 0, false)};
    return std::vector<uint32_t>(usb2, usb2 + std::min<uint32_t>(profile.usb2Psic, 3));
  }
  if (range.major != 3 || range.minor == 0 || !profile.usb3SpeedIds) return {};
  std::vector<uint32_t> psis = {Psi(4, kGbps, f.psiRateMismatch ? 10 : 5, f.psiLpOnGen1 ? 1 : 0,
                                    !f.psiHalfDuplex)};
  if (profile.usb32TopGen1x2) {
    psis.push_back(Psi(6, kGbps, 10, 0));
  } else {
    psis.push_back(Psi(5, kGbps, 10, 1));
    if (range.minor >= 0x20) {
      psis.push_back(Psi(6, kGbps, 10, 0));
      psis.push_back(Psi(7, kGbps, 20, 1));
    }
  }
  if (f.psiMissingPortSpeed) psis.erase(psis.begin());
  if (f.psiZeroPsiv) psis[0] &= ~0xFu;
  if (f.psiAsymmetric) {
    psis.push_back(Psi(8, kGbps, 10, 1, true, kPltReceive));
    psis.push_back(Psi(9, kGbps, 5, 1, true, kPltTransmit));
  }
  return psis;
}

// A USB 2 run reports an integrated hub when it is the port of one, or
// when the profile says every USB 2 port has one.
bool Ihi(const XhciProtocolRange& r, const XhciProfile& profile) {
  return profile.usb2Ihi || (r.integratedHub && !profile.faults.integratedHubWithoutIhi);
}

// The capability of another protocol: no ports, PSIs only.
std::vector<uint32_t> OtherSpeedIds(uint8_t which) {
  if (which == 1) return {Psi(1, kGbps, 10, 1, true, kPltReceive), Psi(2, kGbps, 5, 1, true, kPltTransmit)};
  return {Psi(1, kGbps, 5, 0, true, kPltReserved)};
}

// Debug Capability register bits software may write (xHCI 1.2, 7.6.8), by dword.
constexpr std::array<uint32_t, kDebugDwords> kDebugWritable = {
    0,           // DCID
    0,           // DCDB: rings nothing while the capability is idle
    0xFFFF,      // DCERSTSZ
    0,
    ~0xFu, ~0u,  // DCERSTBA
    ~0x8u, ~0u,  // DCERDP (EHB is the controller's)
    (1u << 1) | (1u << 31),  // DCCTRL: LSE, DCE; DCR never follows without a debug host
    0,           // DCST
    0,           // DCPORTSC: nothing connected
    0,
    ~0xFu, ~0u,  // DCCP
    ~0u, ~0u,    // DCDDI1, DCDDI2
};

}  // namespace

void XhciCore::BuildExtendedCapabilities() {
  const XhciFaults& f = profile_.faults;
  std::vector<XhciProtocolRange> ranges = shape_.protocols;
  if (f.noPortOffsetOne && !ranges.empty() && ranges[0].count > 1) {
    ++ranges[0].first;
    --ranges[0].count;
  }
  if (f.overlappingPortRanges && ranges.size() > 1 && ranges[1].first > 1) {
    --ranges[1].first;
    ++ranges[1].count;
  }
  if (f.noSupportedProtocol) ranges.clear();
  if (f.protocolPortZero && !ranges.empty()) {
    ranges[0].first = 0;
  }
  if (f.protocolPortAboveMax && !ranges.empty()) ++ranges.back().count;
  const bool loop = shape_.loopProtocols;
  capabilityStarts_.push_back(kLegacyOffset);
  uint32_t usb2Capabilities = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    XhciProtocolRange r = ranges[i];
    const bool hlc = r.major == 2 && usb2Capabilities < 8 && ((profile_.usb2Hlc >> usb2Capabilities) & 1u) != 0;
    if (r.major == 2) ++usb2Capabilities;
    if (r.major == 3 && profile_.usb3MinorRevision != 0xFF) r.minor = profile_.usb3MinorRevision;
    const std::vector<uint32_t> psis = SpeedIds(r, profile_);
    const uint32_t dwords = 4 + static_cast<uint32_t>(psis.size());
    // The next capability follows the PSIs: the next protocol, the Debug
    // Capability, or in a looping list the mirror of the first protocol.
    const uint32_t next = dwords;
    const uint32_t start = kProtocolOffset + 4 * static_cast<uint32_t>(extended_.size());
    capabilityStarts_.push_back(start);
    nameStrings_.push_back(start + 4);
    const uint32_t defined =
        r.major == 2 ? ((profile_.usb2L1c ? kL1c : 0) | (profile_.usb2Blc ? kBlc : 0) | (Ihi(r, profile_) ? kIhi : 0) |
                        (profile_.usb2Hso || f.usb2Hso ? kHso : 0) | (hlc ? kHlc : 0))
                     : (f.usb3L1c ? kL1c : 0);
    extended_.push_back(kSupportedProtocolId | (next << 8) | (uint32_t{r.minor} << 16) | (uint32_t{r.major} << 24));
    extended_.push_back(kNameString);
    extended_.push_back(r.first | (uint32_t{r.count} << 8) | defined | (static_cast<uint32_t>(psis.size()) << 28));
    extended_.push_back(0);  // protocol slot type 0
    extended_.insert(extended_.end(), psis.begin(), psis.end());
  }
  if (profile_.otherProtocol != 0 && !loop) {
    // A protocol of revision 3.30 (no USB revision this model knows), with no ports.
    const std::vector<uint32_t> psis = OtherSpeedIds(profile_.otherProtocol);
    capabilityStarts_.push_back(kProtocolOffset + 4 * static_cast<uint32_t>(extended_.size()));
    extended_.push_back(kSupportedProtocolId | ((4 + static_cast<uint32_t>(psis.size())) << 8) | (0x30u << 16) |
                        (3u << 24));
    extended_.push_back(kNameString);
    extended_.push_back(1u | (static_cast<uint32_t>(psis.size()) << 28));
    extended_.push_back(0);
    extended_.insert(extended_.end(), psis.begin(), psis.end());
  }
  if (loop && !extended_.empty()) return;
  debugOffset_ = kProtocolOffset + 4 * static_cast<uint32_t>(extended_.size());
  capabilityStarts_.push_back(debugOffset_);
  const uint32_t lastId = profile_.extraCapabilityId != 0 ? profile_.extraCapabilityId
                          : f.capabilityId7                ? kReservedCapabilityId
                                                           : 0;
  const uint32_t debugNext = lastId != 0 ? kDebugDwords : 0;
  extended_.push_back(kDebugCapabilityId | (debugNext << 8) | (uint32_t{profile_.debugErstMax & 0x1Fu} << 16));
  extended_.insert(extended_.end(), kDebugDwords - 1, 0);
  if (lastId != 0) {
    capabilityStarts_.push_back(kProtocolOffset + 4 * static_cast<uint32_t>(extended_.size()));
    extended_.push_back(lastId);
  }
}

bool XhciCore::ReadExtended(uint32_t offset, uint32_t& value) {
  if (ReadLegacy(offset, value)) {
    // fall through to the ID override below
  } else if (offset >= kProtocolOffset && !extended_.empty()) {
    uint32_t dword = (offset - kProtocolOffset) / 4;
    if (shape_.loopProtocols) dword %= extended_.size();
    if (dword >= extended_.size()) return false;
    offset = kProtocolOffset + 4 * dword;
    std::lock_guard lock(mutex_);
    if (debugOffset_ && offset > debugOffset_ && offset < debugOffset_ + 4 * kDebugDwords) {
      value = ReadDebug((offset - debugOffset_) / 4);
      return true;
    }
    value = extended_[dword];
    if (const auto name = writtenNames_.find(offset); name != writtenNames_.end()) value = name->second;
  } else {
    return false;
  }
  std::lock_guard lock(mutex_);
  if (const auto id = writtenIds_.find(offset); id != writtenIds_.end()) value = (value & ~0xFFu) | id->second;
  return true;
}

bool XhciCore::WriteExtended(uint32_t offset, uint32_t value) {
  const bool legacy = WriteLegacy(offset, value);
  std::lock_guard lock(mutex_);
  const XhciFaults& f = profile_.faults;
  if (f.capabilityIdWritable && std::find(capabilityStarts_.begin(), capabilityStarts_.end(), offset) !=
                                    capabilityStarts_.end())
    writtenIds_[offset] = value & 0xFF;
  if (legacy) return true;
  if (f.supportedProtocolWritable && std::find(nameStrings_.begin(), nameStrings_.end(), offset) != nameStrings_.end())
    writtenNames_[offset] = value;
  if (debugOffset_ && offset > debugOffset_ && offset < debugOffset_ + 4 * kDebugDwords)
    WriteDebug((offset - debugOffset_) / 4, value);
  return true;  // everything else is read-only
}

uint32_t XhciCore::ReadDebug(uint32_t at) const { return debug_[at]; }

void XhciCore::WriteDebug(uint32_t at, uint32_t value) {
  debug_[at] = (debug_[at] & ~kDebugWritable[at]) | (value & kDebugWritable[at]);
}

}  // namespace rigsim
