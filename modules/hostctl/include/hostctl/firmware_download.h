// The firmware download of the full-speed compliance device: the bare
// microcontroller is recognised by its identity, and two HEX images from the
// folder the machine settings name are written into its memory with vendor
// requests: the loader first (which then serves the external-memory writes),
// then the test firmware. Each image goes in two passes: its external
// records (0xA3, through the running loader) and, with the CPU held in
// reset, its internal records (0xA0).
//
// The HEX text is parsed within the bytes read: a record the text ends
// inside is skipped, and a record is as long as its byte count says (no
// fixed record size), so nothing is read past the text or past a record.
// Checksums are not judged: a record is sent as the text gives it.
#pragma once

#include <hostctl/ring.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string_view>

// One firmware-load request: 0x40, bRequest, wValue = address, wIndex, data.
using FirmwareWrite = std::function<void(uint8_t bRequest, uint16_t address, uint16_t wIndex,
                                         std::span<const uint8_t> data)>;

inline constexpr uint8_t kFirmwareLoadRequest = 0xA0;
inline constexpr uint8_t kExternalLoadRequest = 0xA3;
// What the loader image takes as the wIndex of every external-memory write.
inline constexpr uint16_t kExternalLoadIndex = 0xBEEF;
// At most this much of an image file is read.
inline constexpr uint32_t kHexFileLimit = 65536;
inline constexpr RETURN_CODE kHexFileEmpty = static_cast<RETURN_CODE>(0x80004001);

using HexAddressTest = bool (*)(uint16_t address, uint16_t lastInternal);
KX_EXPORT bool IsExternalAddress(uint16_t address, uint16_t lastInternal);
KX_EXPORT bool IsInternalAddress(uint16_t address, uint16_t lastInternal);

// Sends every data record of the text whose load address passes the test;
// returns 0.
KX_EXPORT RETURN_CODE SendHexRecords(std::string_view text, HexAddressTest test, uint8_t bRequest, uint16_t wIndex,
                                     uint16_t lastInternal, const FirmwareWrite& write);
// The two passes of one image over its file (at most kHexFileLimit bytes):
// external records, CPUCS 1, internal records. kHexFileEmpty when nothing
// could be read.
KX_EXPORT RETURN_CODE SendHexFile(std::FILE* file, uint16_t cpucs, uint16_t lastInternal, const FirmwareWrite& write);

// The same on the device's default control endpoint ring.
KX_EXPORT RETURN_CODE DownloadHexRecords(CXHCITransferRing& ring, std::string_view text, HexAddressTest test,
                                         uint8_t bRequest, uint16_t wIndex, uint16_t lastInternal);
KX_EXPORT RETURN_CODE DownloadHexFile(CXHCITransferRing& ring, std::FILE* file, uint16_t cpucs, uint16_t lastInternal);
// CPUCS = value (1 holds the CPU in reset, 0 lets it run); not checked.
KX_EXPORT void WriteCpucs(CXHCITransferRing& ring, uint8_t value, uint16_t cpucs);

// 1 when both images were sent; 0 when the device needs none from us, the
// setting is missing or an image file is missing (nothing sent then). A
// failed device descriptor read fails the test.
KX_EXPORT uint32_t DownloadComplianceDeviceFirmware(CXHCITransferRing& ring);
