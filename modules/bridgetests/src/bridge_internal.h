// What the module's sources share and do not export.
#pragma once

#include <benchcore/Logger.h>
#include <benchcore/TestStatus.h>
#include <checkkit/descriptor_view.h>
#include <rigservices/ts_types.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

class CBridgeDevWrapper;
class CDescriptorRange;
class CTSEvent;
class CTSInterface;
class CXhciHelper;
struct PpmTest;

namespace bridge {

inline constexpr uint8_t kInterfaceType = 0x04;
inline constexpr uint8_t kEndpointType = 0x05;
inline constexpr uint8_t kBridgeCapabilityType = 0x21;
inline constexpr uint8_t kAssociationType = 0x0B;
inline constexpr uint8_t kBridgeClass = 0x12;

// A row of the bridge catalogue at status fail through the helper; a tag
// beyond the catalogue (the "none" tag among them) logs nothing.
void LogRow(CXhciHelper& helper, uint32_t tag);

// A line in bold at status info (nothing without a logger).
void LogBold(CXhciHelper& helper, const char* text);

// Cancels the read still pending on the event, if any, and waits for its end.
void CancelRead(CTSEvent& event);

// Cancels every transfer the test's own thread has outstanding on the test
// services (nothing without them).
void CancelEveryTransfer(CXhciHelper& helper);

// The reset a PPM test ends with, however its body ended; a reset that does
// not complete ends the test with its status and a throw.
void ResetBridgeAtTheEnd(CXhciHelper& helper, CBridgeDevWrapper& device);

// A test's title with its connector's number.
std::string Titled(const char* format, uint8_t connector);

// "Reinitializing USB Type-C(TM) Bridge.", then the PPM's initialisation with
// `mask`; throws "Initialization failed.  Skipping..." when it fails.
void Reinitialize(PpmTest& t, uint16_t mask);

// "" for exactly one, else "s".
inline const char* Suffix(unsigned count) { return count == 1 ? "" : "s"; }

// A status as the texts print it.
inline uint32_t Code(RETURN_CODE code) { return static_cast<uint32_t>(code); }

// The device type of the chapter 9 set-up: any device.
inline constexpr tagTS_DEVICE_TYPE kAnyDeviceType = static_cast<tagTS_DEVICE_TYPE>(7);

// Whether a status is a failure.
inline bool Failed(RETURN_CODE code) { return code < 0; }

// The set-up every bridge test starts with: the chapter 9 set-up with the
// title (the configuration's value into `configValue`), the device to its
// configured state, the connector's Debug override (when one is given) and,
// with `readConfiguration`, the configuration read and the test-stack
// interface looked up. Throws KXRunTimeException with what failed; returns
// the interface (null without `readConfiguration`).
CTSInterface* PrepareBridgeTest(CXhciHelper& helper, uint8_t state, uint8_t& configIndex, const char* title,
                                uint8_t* connector, bool readConfiguration, uint8_t& configValue);

// Closes a prompt the test left open (nothing without an operator).
void ClosePrompt(CXhciHelper& helper);

// Shows an information prompt without time limit and waits for its OK
// (nothing without an operator).
void ShowAndWait(CXhciHelper& helper, const std::string& text);

// Cancels the read pending on the event and waits up to `ms` for its end;
// the wait's result.
RETURN_CODE CancelReadWithin(CTSEvent& event, uint32_t ms);

// A KXRunTimeException with a formatted text.
[[noreturn, gnu::format(printf, 1, 2)]] void Throw(const char* format, ...);

// The descriptors of a run within its bytes (a walk ends at a bLength below 2
// or one running past the run).
std::vector<checkkit::DescriptorView> DescriptorsOf(const CDescriptorRange& range);

// Copies what may be read of a descriptor into a record; the rest stays zero.
template <class Record>
void CopyDescriptor(const checkkit::DescriptorView& view, Record& record) {
  std::memset(&record, 0, sizeof record);
  const size_t n = view.Readable() < sizeof record ? view.Readable() : sizeof record;
  if (n != 0) std::memcpy(&record, view.Bytes(), n);
}

}  // namespace bridge
