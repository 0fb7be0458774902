// Construction, copying and the small accessors of the per-test helper.
#include <probeservices/xhci_helper.h>

#include <rigservices/device.h>

CXhciHelper::CXhciHelper(tagKX_IOPTRS* context) : CUsbHelper(context) {
  if (context == nullptr) return;
  // Taken before the services check, so a helper without test services still knows its release
  // number.
  m_bcdUSB = context->bcdUSB;
  // Host identity and device location come with the xHCI test services only.
  if (GetTestServices() == nullptr) return;
  ReadHostIdentity();
  SaveDeviceLocation();
}

CXhciHelper::CXhciHelper(const CXhciHelper& other) : CUsbHelper(other) { CopyIdentity(other); }

CXhciHelper& CXhciHelper::operator=(const CXhciHelper& other) {
  if (this != &other) {
    CUsbHelper::operator=(other);
    CopyIdentity(other);
  }
  return *this;
}

CXhciHelper::~CXhciHelper() = default;

// Serves the copy constructor and the assignment alike, so an identity field added to the helper
// must be added here too or copies miss it. The values are copied, not read again from the host.
void CXhciHelper::CopyIdentity(const CXhciHelper& other) {
  m_HostVID = other.m_HostVID;
  m_HostDID = other.m_HostDID;
  m_HostRevisionID = other.m_HostRevisionID;
  m_HostHCI = other.m_HostHCI;
  m_DUTRootPort = other.m_DUTRootPort;
  m_DUTRouteString = other.m_DUTRouteString;
  m_bcdUSB = other.m_bcdUSB;
}

// Hands out the location saved last; a later change of device shows only after SaveDeviceLocation
// runs again.
void CXhciHelper::GetDeviceLocation(uint8_t& rootPort, uint32_t& routeString) const {
  rootPort = m_DUTRootPort;
  routeString = m_DUTRouteString;
}

// Without a device both values become 0, so an earlier location does not linger.
void CXhciHelper::SaveDeviceLocation() {
  const CDevice* device = GetDevice();
  m_DUTRootPort = device ? device->GetRhubPortNumber() : 0;
  m_DUTRouteString = device ? device->GetRouteString() : 0;
}

void CXhciHelper::LogAssertUSB3(USB3_Assertion_Tags tag) {
  DoLogAssert(TEST_STATUS_FAIL, tag, USB3AssertionNumbers_A, USB3AssertionDescriptionStrings, true);
}

CDevice* CXhciHelper::TargetDevice(CDevice* device) const { return device ? device : GetDevice(); }
