// The endpoints of a PHDC interface: the endpoint object with the PHDC
// quality-of-service bytes, how the Bulk-OUT, Bulk-IN and Interrupt-IN
// endpoints are found in the configuration block, created and opened, the
// transfer with its 90-second count-down, and release and halt clearing.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <rigservices/test_device_endpoint.h>

#include "healthtests/frame.h"

class CDevice;
class CTSInterface;
class KXLogger;

// A test-device endpoint that also carries the QoS encoding version and the
// latency/reliability bit chosen from its QoS descriptor (bulk endpoints),
// and the number of the PHDC interface it belongs to; each FFh until set.
class KX_EXPORT CPHDCEndPoint : public CTestDeviceEndPoint {
 public:
  CPHDCEndPoint(CTSInterface* iface, CDevice* device, _TEST_USB2_EP_GEN_CAPABILITIES capabilities);
  ~CPHDCEndPoint() override;

  RETURN_CODE GetQoSEncodingVersion(uint8_t* out) const;
  RETURN_CODE GetLatencyReliability(uint8_t* out) const;
  RETURN_CODE GetInterfaceNumber(uint8_t* out) const;
  RETURN_CODE SetQoSEncodingVersion(uint8_t value);
  RETURN_CODE SetLatencyReliability(uint8_t value);
  RETURN_CODE SetInterfaceNumber(uint8_t value);

  uint8_t m_QoSEncodingVersion = 0xFF;
  uint8_t m_LatencyReliability = 0xFF;
  uint8_t m_InterfaceNumber = 0xFF;
};

namespace phdc {

inline constexpr uint32_t kTransferWaitSeconds = 90;
inline constexpr uint32_t kQuietSeconds = 2;
inline constexpr uint32_t kTransferTimeoutMs = 90000;

// The latency/reliability bit a bulk endpoint uses: the first of 08h, 10h,
// 20h, 04h, 02h its QoS bitmap sets; 0 when it sets none of them (bit 0 is
// the interrupt bin).
KX_EXPORT uint8_t ChooseBulkLatencyBit(uint8_t bitmap);

// The first bulk endpoint descriptor of a direction (1 IN, 0 OUT) within
// the interface that starts at `interface`, with the bytes left from it;
// null when the interface has none.
KX_EXPORT const uint8_t* FindBulkEndpointDescriptor(const uint8_t* interface, uint16_t remaining, uint8_t direction,
                                                    uint16_t& remainingAt);
// The QoS descriptor right after a bulk endpoint descriptor: its version
// and the chosen bit, or a failure with its row (16: missing, 20: no bulk
// bin). `latency` is 0 when the bitmap offered no usable bit.
KX_EXPORT RETURN_CODE ReadBulkQos(PhdcLog& log, const uint8_t* endpoint, uint16_t remaining, uint8_t direction,
                                  uint8_t interfaceNumber, uint8_t& version, uint8_t& latency);

// A transfer in flight as its wait sees it.
struct TransferInFlight {
  std::function<RETURN_CODE()> start;          // negative without the warning bit: it did not start
  std::function<bool(uint32_t ms)> completed;  // waits up to `ms` for the completion
  std::function<RETURN_CODE()> status;         // of the completed transfer
  std::function<uint32_t()> transferred;       // bytes moved by it
  std::function<void()> cancel;                // cancels it and waits until it has ended
};

// The output window the count-down goes to, and the operator's abort.
struct CountDownWindow {
  std::function<void(const char* line)> show;
  std::function<void()> refresh;
  std::function<bool()> aborted;
};

// Starts the transfer and waits for it one second at a time for up to 90
// seconds. After a quiet period of 2 seconds the window shows the text and
// the seconds left, first at once and then every 5 seconds; with
// `watchOperator` each line also refreshes the window, and an operator abort
// cancels the transfer (0x90000000). Run out: cancelled, 0x80004000. The
// length is what moved, 0 on every failure.
KX_EXPORT RETURN_CODE WaitWithCountDown(const TransferInFlight& transfer, const CountDownWindow& window,
                                        const char* text, uint32_t& length, bool watchOperator);

// The window of a run: the output buffer (level 0, purple), the refresh and
// the abort flag of the user-interface object.
KX_EXPORT CountDownWindow RunWindow();

}  // namespace phdc

KX_EXPORT RETURN_CODE PhdcHelper_SetupBulkEndPoint(tagKX_IOPTRS* context, KXLogger* logger, CDevice* device,
                                                   const uint8_t* interface, uint16_t remaining, uint8_t direction,
                                                   CPHDCEndPoint** slot);
KX_EXPORT RETURN_CODE PhdcHelper_SetupInterruptEndPoint(tagKX_IOPTRS* context, KXLogger* logger, CDevice* device,
                                                        const uint8_t* interface, uint16_t remaining,
                                                        uint8_t direction, CPHDCEndPoint** slot);
KX_EXPORT RETURN_CODE PhdcHelper_FindBulkEndPoints(tagKX_IOPTRS* context, const uint8_t* interface, uint16_t remaining,
                                                   CPHDCEndPoint** outSlot, CPHDCEndPoint** inSlot);
// One transfer in the endpoint's direction; `length` in: bytes to send or
// room to receive, out: bytes moved. A null text means "Processing device
// request".
KX_EXPORT RETURN_CODE PhdcHelper_TransferWithTimeout(tagKX_IOPTRS* context, CEndPoint* endpoint, void* buffer,
                                                     uint32_t* length, const char* text);
KX_EXPORT RETURN_CODE PhdcHelper_WaitForInterruptData(tagKX_IOPTRS* context, CEndPoint* endpoint, void* buffer,
                                                      uint32_t* length);
KX_EXPORT void PhdcHelper_ReleaseEndPoint(CEndPoint* endpoint);
KX_EXPORT RETURN_CODE PhdcHelper_ClearEndPointHalt(CDevice* device, CEndPoint* endpoint);
