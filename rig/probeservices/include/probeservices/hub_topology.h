// Where a hub or device sits in the bus tree: the USB 2 companion of a
// SuperSpeed hub, the nearest upstream port the operator can reach, and the
// port object a device hangs on.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <probeservices/suite_kinds.h>

class CDevice;
class CHubDevice;
class CPort;
class CXhciHelper;

// The high-speed hub that is the USB 2 half of `superSpeedHub`: the only other
// high-speed hub at its route string, else the first candidate with the same
// vendor and Container ID. Null when none matches or a BOS set cannot be read
// (logged). With two host controllers the USB 2 side is searched on its own
// interface; the services are on the SuperSpeed interface again afterwards.
KX_EXPORT CHubDevice* FindMatchingHSHub(CXhciHelper& helper, CHubDevice* superSpeedHub, TS_HOST_COUNT hostCount);
// True when the device hangs on a root port, or on a removable port of an
// Enhanced SuperSpeed hub. Throws KXRunTimeException for a broken tree, an
// unreadable hub descriptor or a parent of another kind.
KX_EXPORT bool DeviceHasAccessibleUSPort(CDevice& device);
// The nearest port upstream of the device that the operator can reach: its
// root port, or the port of the first Enhanced SuperSpeed hub on the way up
// whose port is removable. Throws KXRunTimeException as above.
KX_EXPORT CPort* GetAccessibleUSPort(CXhciHelper& helper, CDevice& device);
// The hub port or root port the device hangs on; null when it has none.
KX_EXPORT CPort* GetParentPortObject(CXhciHelper& helper, CDevice* device);
// Logs where the two halves of a USB 3 hub are, or which one is missing.
KX_EXPORT void Print30HubsOrError(CXhciHelper* helper, CHubDevice* superSpeedHub, CHubDevice* highSpeedHub);
