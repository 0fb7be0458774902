// The audio class requests to an AudioControl (or AudioStreaming) interface:
// GET CUR, the two-stage GET RANGE, SET CUR, SET RANGE and the range check
// that validates a RANGE block and sets the control near both of its ends.
// Every request goes through one function object over the rig's control
// request record, so the same code runs on the bench and, in unit tables,
// straight against a simulated device.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <rigservices/ts_types.h>

namespace uac3 {

class Uac3Log;

inline constexpr uint8_t kRequestCur = 0x01;
inline constexpr uint8_t kRequestRange = 0x02;
inline constexpr uint8_t kRequestMem = 0x03;
inline constexpr uint8_t kRequestHighCapability = 0x06;
inline constexpr uint8_t kRecipientInterface = 0x01;
inline constexpr uint8_t kRecipientEndpoint = 0x02;
inline constexpr uint8_t kClassType = 0x20;
inline constexpr uint32_t kRequestTimeoutMs = 5000;
inline constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);

// A class-specific GET request as the tests describe it: 9 bytes, packed.
#pragma pack(push, 1)
struct UAC3_CLASS_REQUEST {
  uint8_t recipient = kRecipientInterface;  // recipient bits of bmRequestType
  uint8_t type = kClassType;                // type bits of bmRequestType, in place
  uint8_t bRequest = 0;
  uint8_t controlSelector = 0;  // wValue high byte
  uint8_t channel = 0;          // wValue low byte
  uint8_t interfaceNumber = 0;  // wIndex low byte
  uint8_t entityId = 0;         // wIndex high byte
  uint16_t wLength = 0;
};
#pragma pack(pop)
static_assert(sizeof(UAC3_CLASS_REQUEST) == 9);

// What the class requests ask of the device under test.
struct RequestServices {
  // One control request on the default pipe, no completion event, 5000 ms:
  // the bytes moved, or the failure (0x80004008 a STALL).
  std::function<RETURN_CODE(tagTS_CONTROL_REQUEST& request)> perform;
  // After a failed SET CUR: the device still answers (recovered otherwise)
  // in the configuration of that index.
  std::function<RETURN_CODE(uint8_t configurationIndex)> checkAlive;
};

// A GET request of the record into `buffer` (wLength bytes).
KX_EXPORT RETURN_CODE DoGetRequest(const RequestServices& device, const UAC3_CLASS_REQUEST& request, void* buffer);

// A GET CUR of the record: wLength is the control's size, so an answer that
// moves fewer bytes is a failed read (0x8000400B), never a value made of
// what the buffer held before.
KX_EXPORT RETURN_CODE DoGetCurRequest(const RequestServices& device, const UAC3_CLASS_REQUEST& request, void* buffer);

// GET CUR of `length` bytes, as DoGetCurRequest judges its answer.
KX_EXPORT RETURN_CODE GetCur(const RequestServices& device, uint8_t entity, uint8_t selector, uint8_t interfaceNumber,
                             uint8_t channel, uint8_t length, void* buffer);
KX_EXPORT RETURN_CODE SetCur(const RequestServices& device, uint8_t entity, uint8_t selector, uint8_t interfaceNumber,
                             uint8_t channel, uint8_t length, const void* data);
// A SET RANGE, which a device must refuse.
KX_EXPORT RETURN_CODE SetRange(const RequestServices& device, uint8_t entity, uint8_t selector, uint8_t interfaceNumber,
                               uint8_t channel, uint8_t length, const void* data);

// The two-stage GET RANGE: wNumSubRanges first, then exactly the block it
// announces. `block` is emptied first and holds the block only when the
// device moved exactly that many bytes; any other count gives 0x80000000,
// as does a block that could not fit one request (above 65535 bytes).
KX_EXPORT RETURN_CODE GetRange(const RequestServices& device, uint8_t entity, uint8_t selector,
                               uint8_t interfaceNumber, uint8_t channel, uint8_t subrangeSize,
                               std::vector<uint8_t>& block);
// The same two-stage GET RANGE for a request already addressed (its
// recipient, selector, channel and index as given).
KX_EXPORT RETURN_CODE GetRangeOf(const RequestServices& device, UAC3_CLASS_REQUEST request, uint8_t subrangeSize,
                                 std::vector<uint8_t>& block);

// Where a range check sends its SET CUR requests.
struct RangeTarget {
  uint8_t entity = 0;
  uint8_t selector = 0;
  uint8_t interfaceNumber = 0;
  uint8_t channel = 0;
  uint8_t configurationIndex = 0;  // for the recovery after a failed SET CUR
};

// The range check of one value type (int8_t, int16_t, uint8_t, uint16_t,
// uint32_t): `limits` holds the lower limit in its upper half and the upper
// one in its lower half, each of the value's size. Logs rows 302, 303 and
// 304 for a faulty block, then sets the overall minimum plus one when it is
// not the lower limit and the overall maximum minus one when it is not the
// upper limit. Returns the status of the last SET CUR, else 0 or
// 0x80000000 (a row was logged). Only the triplets the block holds are read.
template <class T>
KX_EXPORT RETURN_CODE CheckRangeAndSetCur(Uac3Log& log, const RequestServices& device, const RangeTarget& target,
                                          uint64_t limits, std::span<const uint8_t> block);

extern template KX_EXPORT RETURN_CODE CheckRangeAndSetCur<int8_t>(Uac3Log&, const RequestServices&, const RangeTarget&,
                                                                   uint64_t, std::span<const uint8_t>);
extern template KX_EXPORT RETURN_CODE CheckRangeAndSetCur<int16_t>(Uac3Log&, const RequestServices&,
                                                                    const RangeTarget&, uint64_t,
                                                                    std::span<const uint8_t>);
extern template KX_EXPORT RETURN_CODE CheckRangeAndSetCur<uint8_t>(Uac3Log&, const RequestServices&,
                                                                    const RangeTarget&, uint64_t,
                                                                    std::span<const uint8_t>);
extern template KX_EXPORT RETURN_CODE CheckRangeAndSetCur<uint16_t>(Uac3Log&, const RequestServices&,
                                                                     const RangeTarget&, uint64_t,
                                                                     std::span<const uint8_t>);
extern template KX_EXPORT RETURN_CODE CheckRangeAndSetCur<uint32_t>(Uac3Log&, const RequestServices&,
                                                                     const RangeTarget&, uint64_t,
                                                                     std::span<const uint8_t>);

}  // namespace uac3
