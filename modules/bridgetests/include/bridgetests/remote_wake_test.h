// What TD 5.2 (remote wake of the bridge on a connector event) decides
// before it runs the remote-wake procedure.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <optional>
#include <string>

// The title word of a wake event ("" for an event without one).
KX_EXPORT const char* GetWakeEventTitle(uint8_t wakeEvent);

// The test's title: "TD 5.2 Remote Wake Enabled - PD Hard Reset - Connector 1".
KX_EXPORT std::string RemoteWakeTestTitle(uint8_t wakeEvent, bool remoteWakeEnabled, uint8_t connector);

// The notification-enable mask of the run: with remote wake enabled the
// event's own bit and Command Completed (none for an event outside 7, 12
// and 14), with it disabled Command Completed only.
KX_EXPORT std::optional<uint16_t> WakeNotificationMask(uint8_t wakeEvent, bool remoteWakeEnabled);

// Whether the run needs a PPM that supports Power Delivery: every run but a
// connection change with remote wake enabled.
KX_EXPORT bool WakeNeedsPowerDelivery(uint8_t wakeEvent, bool remoteWakeEnabled);
