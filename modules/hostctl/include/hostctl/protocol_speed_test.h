// TD 1.09: the Protocol Speed ID dwords of every Supported Protocol
// capability, then a device of each speed the capability's ports must take,
// each attached by the operator and checked against the PSIs (or the default
// speed IDs when the capability defines none). The rules that judge the
// dwords and choose the speeds are functions of their own, so each runs on a
// table of dwords without the rig.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

class CXHCITestSuite;

namespace hostctl {

// What a Supported Protocol capability describes, by name string and revision.
enum class ProtocolKind : uint8_t { Usb2, Usb30, Usb31, Usb32, Other };
KX_EXPORT ProtocolKind KindOfProtocol(uint32_t nameString, uint32_t major, uint32_t minor);

// One row of a default speed table: the PORTSC Port Speed a device of that
// speed must show, whether the port is reset after the attach (USB 2), and
// the bit rate in bits per second.
struct SPEED_ENTRY {
  char name[30];
  uint8_t speedId;
  uint8_t usb2;
  uint64_t bitRate;
};

enum class SpeedTable : uint8_t { HighSpeedOnly, Usb2, Usb30, Usb31, Usb32 };
KX_EXPORT std::span<const SPEED_ENTRY> DefaultSpeedTable(SpeedTable table);

// The bit rate a PSI dword defines: PSIM scaled by PSIE.
KX_EXPORT uint64_t PsiBitRate(uint32_t psi);

// What the PSI dwords of one capability gave: the PSIV map (the first dword
// of a PSIV kept) and the SuperSpeed Plus rates the bench can test.
struct ProtocolSpeeds {
  std::map<uint8_t, uint32_t> psiMap;
  bool gen1x2 = false;
  bool gen2x1 = false;
  bool gen2x2 = false;
};

// Judges the PSI dwords of a capability of the kind in order, with the
// bench's MaxUSB32Speed (0 Gen1x1 .. 3 Gen2x2): logs each dword, logs the
// assertions that let the test go on and throws at the first that ends it.
KX_EXPORT ProtocolSpeeds JudgeProtocolSpeedIds(ProtocolKind kind, const std::vector<uint32_t>& psis,
                                               uint32_t maxUsb32Speed);
// The checks after the last dword of a capability with PSIs: the count of
// PSIs of a USB 2 capability (high-speed only or not), the Gen1x2-only
// line.
KX_EXPORT void JudgeProtocolSpeedSet(ProtocolKind kind, const std::vector<uint32_t>& psis, bool highSpeedOnly,
                                     const ProtocolSpeeds& speeds);
// The table the attach test runs for a capability; nothing for "other".
KX_EXPORT std::span<const SPEED_ENTRY> AttachTableFor(ProtocolKind kind, bool highSpeedOnly, uint32_t psic,
                                                      const ProtocolSpeeds& speeds);
// The speed check of an attached device: the Port Speed against the row,
// through the PSI map when the capability has PSIs (`count` not 0).
KX_EXPORT void JudgeAttachedSpeed(const SPEED_ENTRY& row, uint32_t portSpeed, uint32_t count,
                                  const std::map<uint8_t, uint32_t>& psiMap);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_1_09_ProtocolSpeedIDTest(CXHCITestSuite* suite);
