// Data transfers with the compliance test device: finding and opening one
// endpoint or a loop-back pair of the wanted transfer type, burst, speed and
// packet size, filling transfer buffers with the loop-back pattern, and the
// two transfer runs over a tunnelled USB 3.2 link (bulk OUT, and bulk loop-back
// with a read-back compare).
#pragma once

#include <benchcore/TestStatus.h>
#include <desckit/usb_descriptors.h>
#include <platform/export.h>
#include <rigservices/ts_types.h>

#include <cstdint>

class CEndPoint;
class CUsbHelper;
class CXhciTestServices;

// On success both endpoints are open, configured and looping back: data
// written to `writeEndpoint` comes back on `readEndpoint`. The caller closes
// them. A failure is logged and returned.
KX_EXPORT RETURN_CODE CommonGetLoopbackPair(CUsbHelper* helper, CXhciTestServices* services,
                                            CEndPoint** readEndpoint, tagTS_USB_ENDPOINT_TYPE readType,
                                            unsigned char readBurst, CEndPoint** writeEndpoint,
                                            tagTS_USB_ENDPOINT_TYPE writeType, unsigned char writeBurst,
                                            _USB_DEVICE_SPEED speed, uint16_t maxPacketSize);
// One endpoint (direction 0 OUT, 1 IN) open and configured, not looping back.
KX_EXPORT RETURN_CODE CommonGetEndpoint(CUsbHelper* helper, CXhciTestServices* services, CEndPoint** endpoint,
                                        tagTS_USB_ENDPOINT_TYPE type, unsigned char burst, _USB_DEVICE_SPEED speed,
                                        uint16_t maxPacketSize, unsigned char direction);

// 513 bulk writes of 1, 4, 8 ... 2048 bytes to the compliance device; the
// status of the last write, or 0x90000000 when the run could not be made.
KX_EXPORT RETURN_CODE BulkOutForUSB3Tunneling(CUsbHelper* helper, CXhciTestServices* services);
// The same sizes written and read back through a loop-back pair and compared;
// the last transfer's status, 0x80000000 after a compare failure, or
// 0x90000000 when the run could not be made.
KX_EXPORT RETURN_CODE BulkLoopbackForUSB3Tunneling(CUsbHelper* helper, CXhciTestServices* services);

// The four little-endian bytes of `pattern` over `length` bytes; the last copy
// is cut short when the length is not a multiple of 4.
KX_EXPORT void LoopbackSetPattern(void* buffer, uint32_t pattern, uint32_t length);
// Block by block: the first block gets `pattern`, each further one the value
// plus `increment` (modulo 2^32); the rest after the last whole block takes the
// current value. A block size of 0 fills nothing.
KX_EXPORT void LoopbackSetBuffer(void* buffer, uint32_t totalLength, uint32_t blockSize, uint32_t pattern,
                                 uint32_t increment);
