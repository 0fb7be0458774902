/*
 * Represents a test device on the bus: prepares it when the object is constructed and then
 * controls its behaviour by vendor requests. The constructor first determines the device type,
 * then either handles a device listed in the firmware table, downloading its images if they can be
 * found, or reads the device's endpoint table and builds one endpoint object per record. A device
 * from the firmware table gets no endpoints here; after a download it is flagged for
 * re-enumeration instead. The request methods, the download included, go through VendorRequest,
 * which sends them with DoDeviceRequest.
 */
#include <rigservices/test_device.h>

#include <rigservices/test_device_endpoint.h>
#include <rigservices/ts_interface.h>

#include <benchcore/Registry.h>
#include <platform/clock.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include "internal.h"

using namespace rigservices;

namespace {

constexpr const char* kFirmwareFolderValue = "FsLsComplianceDeviceFirmware";
constexpr uint16_t kExternalMemoryIndex = 0xBEEF;
constexpr uint8_t kWriteExternal = 0xA3;
constexpr uint8_t kWriteInternal = 0xA0;
constexpr uint32_t kHexRecordTimeoutMs = 50;
constexpr int kHexRecordAttempts = 3;
constexpr RETURN_CODE kTransferError = static_cast<RETURN_CODE>(0x80004001u);

// `cpucs` is the address of the register that holds or releases the 8051. `lastInternal` is the
// highest record address still loaded with the internal write request.
struct FirmwareImage {
  const char* loader;
  const char* firmware;
  uint16_t cpucs;
  uint16_t lastInternal;
};

// Indexed directly by the value SearchFWTable returns, so the rows must keep the order of
// _fwImagesEnum.
constexpr FirmwareImage kImages[] = {
    {"fxloader.hex", "compldevicefw_fxfs.hex", 0x7F92, 0x1B3F},
    {"fx2loader.hex", "compldevicefw_fx2hs.hex", 0xE600, 0x1FFF},
};

// Bit 30 separates warnings from errors among the negative codes: 0xC0000001 is a warning, whereas
// kTransferError, 0x80004001, has the bit clear and is a hard failure.
bool IsWarning(RETURN_CODE result) { return (static_cast<uint32_t>(result) & 0x40000000u) != 0; }
bool IsHardFailure(RETURN_CODE result) { return result < 0 && !IsWarning(result); }

}  // namespace

CTestDevice::CTestDevice(CTSInterface* iface, unsigned char address, const _USB_DEVICE_DESCRIPTOR* descriptor,
                         _USB_DEVICE_SPEED speed, uint32_t routeString, unsigned char rootPort,
                         unsigned char parentHubAddress, unsigned char parentHubPort, unsigned char slotId,
                         void* ep0Handle)
    : CDevice(iface, address, descriptor, speed, routeString, rootPort, parentHubAddress, parentHubPort, slotId,
              ep0Handle) {
  m_bTestDevice = true;
  m_bRemoteWakeCapable = true;
  m_bNeedsReEnumeration = false;
  // The type has to be settled before LoadFirmware runs, because LoadFirmware leaves devices of a
  // MUTT type alone. For one vendor the product id must match too, for the other the vendor id is
  // enough.
  if (descriptor != nullptr) {
    if (descriptor->idVendor == 0x045E && descriptor->idProduct == 0x078F) {
      m_Type = COMPLIANCE_MUTT;
    } else if (descriptor->idVendor == 0x040E) {
      m_Type = COMPLIANCE_SUPER_MUTT;
    }
    if (IsMuttType()) m_MuttFirmwareRevision = descriptor->bcdDevice;
  }
  if (!LoadFirmware(iface, speed, m_VendorID, m_ProductID)) CreateEndpoints(speed);
}

// The endpoint objects belong to this device; pointers obtained from GetEndPoint end with it.
CTestDevice::~CTestDevice() {
  for (CEndPoint* endpoint : m_EndPoints) delete endpoint;
  m_EndPoints.clear();
}

// The range checks rely on the order of the speed enumeration. The two types differ only at the
// top: COMPLIANCE_SUPER_MUTT also accepts UsbSuperSpeedPlus.
bool CTestDevice::IsSpeedSupportedForMuttType(_USB_DEVICE_SPEED speed) const {
  if (m_Type == COMPLIANCE_MUTT) return speed >= UsbFullSpeed && speed <= UsbSuperSpeed;
  if (m_Type == COMPLIANCE_SUPER_MUTT) return speed >= UsbFullSpeed && speed <= UsbSuperSpeedPlus;
  return false;
}

CEndPoint* CTestDevice::GetEndPoint(unsigned char index) {
  return index < m_EndPoints.size() ? m_EndPoints[index] : nullptr;
}

// The objects stay in the list, so pointers to them remain valid after closing.
void CTestDevice::CloseAllEndPoints() {
  for (CEndPoint* endpoint : m_EndPoints) endpoint->Close();
}

// --- Firmware download ---

bool CTestDevice::LoadFirmware(CTSInterface*, _USB_DEVICE_SPEED speed, uint16_t vendorId, uint16_t productId) {
  // False tells the constructor that the device needs no download and that its endpoints can be
  // read at once.
  if (IsMuttType()) return false;
  const _fwImagesEnum image = CTSInterface::SearchFWTable(speed, vendorId, productId);
  if (image == FW_IMAGE_NONE) return false;
  std::string folder;
  // From here on the answer is true even if nothing gets sent: the device is one that needs
  // firmware, so the constructor must not ask it for an endpoint table.
  if (!TS_GetRegistryString(HKEY_LOCAL_MACHINE, kTestServicesKey, kFirmwareFolderValue, folder)) return true;
  const FirmwareImage& files = kImages[image];
  std::string loader;
  std::string firmware;
  std::string why;
  const std::filesystem::path base(folder);
  // A missing image skips the download: no request, no re-enumeration.
  const bool loaderOpened = ReadHexImage((base / files.loader).string(), loader, why);
  const bool firmwareOpened = ReadHexImage((base / files.firmware).string(), firmware, why);
  if (!loaderOpened || !firmwareOpened) return true;
  // The loader has to be running before the firmware follows, since the firmware's external
  // records are sent while the 8051 runs. Each image is started by writing 0 to the control
  // register once its internal records are in place.
  DownloadImage(loader, files.cpucs, files.lastInternal);
  do8051Reset(0, files.cpucs);
  DownloadImage(firmware, files.cpucs, files.lastInternal);
  do8051Reset(0, files.cpucs);
  // This object has no endpoints of its own, so the flag is what marks it as due for
  // re-enumeration.
  m_bNeedsReEnumeration = true;
  return true;
}

// Sends an image in two passes: external records first, while the 8051 still runs, then internal
// ones with the processor held in reset so that it does not execute memory being overwritten. It
// is left in reset, and the caller releases it. An empty image sends nothing, not even the reset.
RETURN_CODE CTestDevice::DownloadImage(const std::string& image, uint16_t cpucs, uint16_t lastInternal) {
  if (image.empty()) return kTransferError;
  const std::vector<HexRecord> records = ParseHexImage(image);
  RETURN_CODE result = SendRecords(records, true, kWriteExternal, kExternalMemoryIndex, lastInternal);
  // An image without external records gives 0 from the first pass and so goes straight on to the
  // internal one. A warning does not stop the download either; a hard failure does, before the
  // processor is halted.
  if (result >= 0 || IsWarning(result)) {
    do8051Reset(1, cpucs);
    result = SendRecords(records, false, kWriteInternal, 0, lastInternal);
  }
  return result;
}

RETURN_CODE CTestDevice::SendRecords(const std::vector<HexRecord>& records, bool external, uint8_t request,
                                     uint16_t index, uint16_t lastInternal) {
  RETURN_CODE result = 0;
  for (const HexRecord& record : records) {
    // The record's start address alone decides its pass. With a limit of 0x1B3F, a record at
    // 0x1B3F is internal and one at 0x1B40 external. Records of other types carry no data to load
    // and are skipped.
    if (record.type != kHexRecordData || (record.address > lastInternal) != external) continue;
    // Only hard failures are retried, up to three tries in all; success or a warning moves on to
    // the next record.
    for (int attempt = 0; attempt < kHexRecordAttempts; ++attempt) {
      result = sendHexRec2Dev(request, index, record.address, record.data, record.length);
      if (!IsHardFailure(result)) break;
    }
  }
  // This is the code of the last record sent, or 0 if none belonged to this pass.
  return result;
}

// The target address travels in wValue. The cast is needed because VendorRequest takes one
// non-const pointer for both directions.
RETURN_CODE CTestDevice::sendHexRec2Dev(unsigned char request, unsigned short index, unsigned short address,
                                        const unsigned char* data, uint32_t length) {
  return VendorRequest(false, request, address, index, const_cast<unsigned char*>(data),
                       static_cast<uint16_t>(length), TS_RECIPIENT_DEVICE, kHexRecordTimeoutMs);
}

RETURN_CODE CTestDevice::do8051Reset(unsigned char value, unsigned short cpucs) {
  return VendorRequest(false, kWriteInternal, cpucs, 0, &value, 1);
}

void CTestDevice::CreateEndpoints(_USB_DEVICE_SPEED speed) {
  std::vector<char> table(kEndpointTableBytes, 0);
  const RETURN_CODE received = GetEndPointResourceTable(table.data(), kEndpointTableBytes);
  // A positive code is the number of bytes received. Stopping at zero also keeps the `bytes - 1`
  // below from wrapping around.
  if (received <= 0) return;
  const bool superSpeed = speed > UsbHighSpeed;
  const uint32_t recordLength = superSpeed ? kRecordLengthSuperSpeed : kRecordLengthUsb2;
  // Only records that lie wholly within the bytes received are read.
  const uint32_t bytes = std::min<uint32_t>(static_cast<uint32_t>(received), kEndpointTableBytes);
  // Byte 0 holds the record count and the records follow. If a record took 8 bytes and 30 arrived,
  // (30 - 1) / 8 = 3 whole records are available, so a count byte of 5 still yields 3 endpoints.
  const uint32_t available = (bytes - 1) / recordLength;
  // Plain char may be signed; without the cast a count of 0x80 or more would turn into a huge
  // unsigned number.
  const uint32_t count = std::min<uint32_t>(static_cast<uint8_t>(table[0]), available);
  for (uint32_t i = 0; i < count; ++i) {
    const char* record = table.data() + 1 + i * recordLength;
    const auto index = static_cast<unsigned char>(i);
    if (superSpeed) {
      _TEST_EP_GEN_CAPABILITIES caps;
      // Records start at offset 1 and so may be misaligned for the structure, hence the copy
      // instead of a pointer cast.
      std::memcpy(&caps, record, sizeof caps);
      m_EndPoints.push_back(new CUSB3TestDeviceEndPoint(m_pInterface, this, caps, index, true));
    } else {
      _TEST_USB2_EP_GEN_CAPABILITIES caps;
      std::memcpy(&caps, record, sizeof caps);
      m_EndPoints.push_back(new CTestDeviceEndPoint(m_pInterface, this, caps, index, true));
    }
  }
}

// --- Vendor requests ---

RETURN_CODE CTestDevice::VendorRequest(bool in, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, void* data,
                                       uint16_t length, tagTS_RECIPIENT recipient, uint32_t timeout,
                                       uint32_t flags) {
  tagTS_CONTROL_REQUEST request =
      ControlRequest(recipient, TS_REQUEST_VENDOR, in, bRequest, wValue, wIndex, data, length);
  request.flags = flags;
  return DoDeviceRequest(request, nullptr, nullptr, timeout);
}

RETURN_CODE CTestDevice::ControlVendorReadWrite(unsigned short length, void* data, _UsbDirection direction,
                                                uint32_t flags) {
  // Any direction value other than 1 is sent as a write.
  const bool in = direction == 1;
  return VendorRequest(in, in ? 0x5C : 0x5B, 0, 0, data, length, TS_RECIPIENT_DEVICE, kRequestTimeoutMs, flags);
}

RETURN_CODE CTestDevice::ChangeEndPoint(unsigned char index, const _TEST_EP_CHANGE_INFO& change) {
  // The copy provides a non-const buffer for VendorRequest; the caller's structure stays
  // untouched.
  _TEST_EP_CHANGE_INFO copy = change;
  return VendorRequest(false, 0x51, 0, index, &copy, sizeof copy);
}
RETURN_CODE CTestDevice::DisconnectReconnect(unsigned char a, unsigned char b) {
  // Both values share wValue, `a` in the high byte: 2 and 5 are sent as 0x0205.
  return VendorRequest(false, 0x52, static_cast<uint16_t>(a << 8 | b), 0);
}
RETURN_CODE CTestDevice::GetEndPointResourceTable(char* buffer, uint32_t length) {
  // The request's length field has 16 bits. Without the limit, a buffer of 0x10000 bytes would ask
  // for 0.
  return VendorRequest(true, 0x53, 0, 0, buffer, static_cast<uint16_t>(std::min<uint32_t>(length, 0xFFFF)));
}
RETURN_CODE CTestDevice::SetPID(unsigned short productId) { return VendorRequest(false, 0x54, productId, 0); }
RETURN_CODE CTestDevice::EnableAutomaticRemoteWakeup(unsigned char value) {
  return VendorRequest(false, 0x55, value, 0);
}
RETURN_CODE CTestDevice::GetTransferCount(unsigned char endpoint, uint32_t* count) {
  return VendorRequest(true, 0x58, 0, endpoint, count, 4);
}
RETURN_CODE CTestDevice::GetVersion(uint32_t* version) { return VendorRequest(true, 0x59, 0, 0, version, 4); }
// Shares request number 0x59 with GetVersion; only the direction tells them apart. Just the lowest
// bit of each argument counts: a = 0, b = 1 sends 2, and a = 2 is the same as a = 0.
RETURN_CODE CTestDevice::SetLPM(unsigned char a, unsigned char b) {
  uint8_t value = static_cast<uint8_t>((a & 1) | (b & 1) << 1);
  return VendorRequest(false, 0x59, 0, 0, &value, 1);
}
RETURN_CODE CTestDevice::SetLGOODLatency(unsigned short value) { return VendorRequest(false, 0x5E, value, 0); }
RETURN_CODE CTestDevice::SetLCRDLatency(unsigned short value) { return VendorRequest(false, 0x5F, value, 0); }
RETURN_CODE CTestDevice::SetLBADRate(unsigned short value) { return VendorRequest(false, 0x60, value, 0); }
RETURN_CODE CTestDevice::SetNRDYRate(unsigned short rate, unsigned char endpoint) {
  return VendorRequest(false, 0x61, rate, endpoint);
}
// The timeout, stall and RTY rates name the endpoint as recipient, while the NRDY and ERDY rates
// leave the recipient at its default and give the endpoint in wIndex only.
RETURN_CODE CTestDevice::SetTORate(unsigned short rate, unsigned char endpoint) {
  return VendorRequest(false, 0x62, rate, endpoint, nullptr, 0, TS_RECIPIENT_ENDPOINT);
}
RETURN_CODE CTestDevice::SetStallRate(unsigned short rate, unsigned char endpoint) {
  // The pauses keep at least half a millisecond between this request and its neighbours on the
  // calling thread, so each call blocks for a millisecond or more.
  kx::platform::SleepUs(500);
  const RETURN_CODE result = VendorRequest(false, 0x63, rate, endpoint, nullptr, 0, TS_RECIPIENT_ENDPOINT);
  kx::platform::SleepUs(500);
  return result;
}
RETURN_CODE CTestDevice::SetLCWCRCError(unsigned short value) { return VendorRequest(false, 0x64, value, 0); }
RETURN_CODE CTestDevice::SetHPCRCError(unsigned short value) { return VendorRequest(false, 0x65, value, 0); }
RETURN_CODE CTestDevice::SetLUPRate(unsigned short value) { return VendorRequest(false, 0x66, value, 0); }
RETURN_CODE CTestDevice::SetNumPValue(unsigned short value, unsigned char byte) {
  return VendorRequest(false, 0x67, value, byte);
}
RETURN_CODE CTestDevice::SetRTYRate(unsigned short rate, unsigned char endpoint) {
  return VendorRequest(false, 0x68, rate, endpoint, nullptr, 0, TS_RECIPIENT_ENDPOINT);
}
RETURN_CODE CTestDevice::SetLTMValue(unsigned short value) { return VendorRequest(false, 0x69, value, 0); }
RETURN_CODE CTestDevice::SetRecoveryTO(unsigned short value) { return VendorRequest(false, 0x6A, value, 0); }
RETURN_CODE CTestDevice::SetERDYRate(unsigned short rate, unsigned char endpoint) {
  return VendorRequest(false, 0x6B, rate, endpoint);
}
RETURN_CODE CTestDevice::SetDEFERRate(unsigned short value) { return VendorRequest(false, 0x6C, value, 0); }
// `status` must have room for 12 bytes; the length is fixed and not checked against the buffer.
RETURN_CODE CTestDevice::GetTestDeviceStatus(unsigned char a, unsigned char* status) {
  return VendorRequest(true, 0x6D, 0, a, status, 12);
}
RETURN_CODE CTestDevice::SetMUTTSpeed(_USB_DEVICE_SPEED speed) {
  // The enumeration's numeric value goes to the device as it is, so renumbering _USB_DEVICE_SPEED
  // would change what is requested.
  return VendorRequest(false, 0x70, static_cast<uint8_t>(speed), 1);
}
RETURN_CODE CTestDevice::Reconnect() { return VendorRequest(false, 0x71, 0, 1); }
// `n` counts 16-bit values, not bytes. It must stay at or below 32767, since 2 * 32768 no longer
// fits the 16-bit length and would become 0.
RETURN_CODE CTestDevice::GetVENIsochInterruptIntValidation(unsigned short* values, unsigned short n) {
  return VendorRequest(true, 0x17, 0, 0, values, static_cast<uint16_t>(2u * n));
}
RETURN_CODE CTestDevice::SetVENIsochInterruptIntValidation(unsigned short value) {
  return VendorRequest(false, 0x17, value, 0);
}
