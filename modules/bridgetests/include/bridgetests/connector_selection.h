// The connectors a bridge suite runs its connector tests on, and the tables
// of the events that can wake the bus through a bridge.
#pragma once

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

#include <cstdint>
#include <map>
#include <string>

class CXhciHelper;

// "<label>s selected: 1, 2." (or "none.") and the bitmap with bit 0 first,
// in groups of four: "  (<label> bitmap: 0110 0000 0000 0000)".
KX_EXPORT void LogConnectorBitmap(CXhciHelper& helper, uint16_t bitmap, const char* label);

// The events by their bit in the notification-enable mask: their names and
// how the operator causes them. An event kind not in them has no entry.
KX_EXPORT const std::map<uint8_t, std::string>& WakeEventNames();
KX_EXPORT const std::map<uint8_t, std::string>& WakeEventActions();

// The bridge's connectors (the Bridge Capability descriptor's mask, then the
// operator's word, which is used) and those the operator can reach; `unused`
// is not read. 1, or 0x40000000 for a null bitmap pointer or a configuration
// without a Bridge Capability descriptor.
KX_EXTERN_C TEST_STATUS Bridge_GetConnectorNumbers(tagKX_IOPTRS* context, uint8_t unused, uint8_t configIndex,
                                                   uint16_t* connectors, uint16_t* accessible);
// Whether `connector` (1 to 15; any other is none) is one of the bridge's
// connectors and one the operator can reach. 1, or 0x40000000 for a null
// flag pointer.
KX_EXTERN_C TEST_STATUS Bridge_IsNumberOfConnector(tagKX_IOPTRS* context, uint8_t connector, uint16_t connectors,
                                                   uint8_t* isConnector, uint16_t accessible, uint8_t* isAccessible);
