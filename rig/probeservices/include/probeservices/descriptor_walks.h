// Walks over a raw descriptor block: a byte pointer and the count of bytes
// left from it. They neither log nor allocate, and never step past the bytes
// left: a bLength of 0, or one that reaches past the end, ends the walk.
#pragma once

#include <probeservices/capability_records.h>

#include <platform/export.h>

#include <cstdint>

// The next descriptor of that type; a descriptor of that type at `data` is
// stepped over first, so repeated calls find successive ones.
KX_EXTERN_C uint8_t* KXHelper_FindDescriptorType(uint8_t type, uint8_t* data, uint16_t* remaining);
// The descriptor after the current one; null (and 0 bytes left) at the end.
KX_EXTERN_C uint8_t* KXHelper_FindNextDescriptor(uint8_t* data, uint16_t* remaining);
KX_EXTERN_C uint8_t* KXHelper_FindEndpointCompanionDescriptor(uint8_t* endpoint, uint16_t remaining);
KX_EXTERN_C _FW_USB_SUPERSPEEDPLUS_ISOCH_ENDPOINT_COMPANION_DESCRIPTOR*
KXHelper_FindSuperSpeedPlusIsochEndpointCompanionDescriptor(_USB_ENDPOINT_DESCRIPTOR* endpoint, uint16_t remaining);
// The device descriptor must hold at least 4 bytes.
KX_EXTERN_C bool KXHelper_IsValidSuperSpeedVersionNumber(const uint8_t* deviceDescriptor, bool* majorIs3,
                                                         bool* minorIs20);
