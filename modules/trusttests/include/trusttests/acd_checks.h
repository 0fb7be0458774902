// The checks of a leaf certificate's ACD extension: the product kinds the
// first TLV (or the operator) names, one walk over the TLVs per kind with
// each TLV checked against that kind's rules and the order of their types,
// and the types each kind requires. Every read stays inside the value: a TLV
// whose header or value does not fit ends the walk with an error, and a TLV
// too short for the fields read from it is reported and not read.
#pragma once

#include <platform/export.h>

#include <cstddef>
#include <cstdint>
#include <string>

class CAuthXhciHelper;

enum class AcdProductKind : uint8_t { PdSink = 1, PdSource = 2, Cable = 3, UsbProduct = 4 };

enum AcdTlvType : uint8_t {
  ACD_VERSION = 0x00,
  ACD_XID = 0x01,
  ACD_POWER_SOURCE_CAPABILITIES = 0x02,
  ACD_POWER_SOURCE_CERTIFICATIONS = 0x03,
  ACD_CABLE_CAPABILITIES = 0x04,
  ACD_SECURITY_DESCRIPTION = 0x05,
  ACD_PLAYPEN = 0xFD,
  ACD_VENDOR_EXTENSION = 0xFE,
  ACD_EXTENSION = 0xFF,
};

// The product kinds the first value byte of a VERSION TLV names.
inline constexpr uint8_t kAcdVersionUsbProduct = 0x80;
inline constexpr uint8_t kAcdVersionPdProduct = 0x40;
inline constexpr uint8_t kAcdVersionCable = 0x20;

inline constexpr const char* kAcdKindPrompt = "What PD capabilities does the UUT support?\n\nSelect all that apply";
inline constexpr const char* kAcdKindItems[4] = {"UUT can act as a PD Source", "UUT can act as a PD Sink",
                                                 "UUT is a PD Cable", "UUT is a USB Product"};

// The product kinds the operator picks from the list of kAcdKindItems (no
// time-out); false when the prompt hands back no list.
struct AcdOperatorKinds {
  bool source = false;
  bool sink = false;
  bool cable = false;
  bool usb = false;
};
KX_EXPORT bool AskAcdProductKinds(CAuthXhciHelper& helper, AcdOperatorKinds& kinds);

// The text of a FIPS/ISO level identifier.
KX_EXPORT const char* FipsLevelText(uint8_t level);
// The log name of a TLV type with " is Present." or " is not present."; a
// type outside the table logs the fail line about reserved types and gives
// an empty text.
KX_EXPORT std::string AcdTypeName(CAuthXhciHelper& helper, uint8_t type, bool present);
KX_EXPORT void CheckTlvOrder(CAuthXhciHelper& helper, uint8_t previous, uint8_t type);
KX_EXPORT void LogCommonCriteria(CAuthXhciHelper& helper, uint8_t s1, uint8_t s2);
KX_EXPORT void ValidateAcdTlv(uint8_t type, CAuthXhciHelper& helper, AcdProductKind kind, const uint8_t* value,
                              size_t length, uint16_t vid);
// `value` holds `length` bytes (the extension's OCTET STRING contents);
// `vid` is the VID of the leaf's common name (0 without one).
KX_EXPORT void ValidateACD(CAuthXhciHelper& helper, const uint8_t* value, size_t length, uint16_t vid);
