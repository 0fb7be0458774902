// The checks of the hub tests, written over the bytes a test read from the
// hub under test and its USB 2 half. What a check needs beyond those bytes
// (a read, the other half, a controller switch, a request) comes through a
// small interface, so each check runs in a unit table without the rig. A
// step that cannot go on throws KXRunTimeException; the hub test frame
// catches it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <checkkit/descriptor_view.h>
#include <checkkit/frame.h>
#include <corekit/exceptions.h>
#include <platform/export.h>

#include "sshubtests/hub_requests.h"
#include "sshubtests/port_procedures.h"

namespace sshub {

// ---- the hub test frame ----

enum class FrameEnd {
  Status,     // the test ends with its running status
  Collected,  // the test ends with what the logger collected alone
};

struct FrameServices {
  // Starts the test under its title in the device state asked for.
  std::function<RETURN_CODE()> initialize;
  // Ends the test with the running status, or (null) with what the logger collected.
  std::function<TEST_STATUS(const TEST_STATUS* status)> stop;
  // The handler's lines of a caught exception at abort; empty: its text
  // alone as one abort line.
  std::function<void(const KXRunTimeException& e)> exceptionLines;
};

// The frame: start, the body under one handler of KXRunTimeException (abort
// bit, the exception's lines at abort), then the end.
KX_EXPORT TEST_STATUS RunHubFrame(checkkit::CheckLog& log, const FrameServices& services,
                                  const std::function<FrameEnd(checkkit::TestStatusWord& status)>& body);

// Makes the SuperSpeed-only controller current when it goes, on every way
// out of a two-host test; does nothing when `restore` is empty.
class SuperSpeedOnlyOnExit {
 public:
  explicit SuperSpeedOnlyOnExit(std::function<void()> restore) : m_restore(std::move(restore)) {}
  ~SuperSpeedOnlyOnExit() {
    if (m_restore) m_restore();
  }
  SuperSpeedOnlyOnExit(const SuperSpeedOnlyOnExit&) = delete;
  SuperSpeedOnlyOnExit& operator=(const SuperSpeedOnlyOnExit&) = delete;

 private:
  std::function<void()> m_restore;
};

// ---- field checks ----

// One field that must hold one value: a pass line (info) or a fail line
// (error) printing the field, then the row; the fail bit on failure. A
// two-byte field may name a row for each byte: `tag` for the low byte and
// `highTag` for the high one. `mask` picks the bits checked.
struct FieldRow {
  uint8_t offset = 0;
  uint8_t size = 1;  // 1, 2 or 4 bytes, little-endian
  uint32_t expected = 0;
  const char* pass = "";
  const char* fail = "";
  uint32_t tag = 0;
  uint32_t highTag = 0;
  uint32_t mask = 0xFFFFFFFFu;
};

// A field beyond what the view may read reads as 0.
KX_EXPORT uint32_t FieldValue(const checkkit::DescriptorView& view, uint8_t offset, uint8_t size);
KX_EXPORT void CheckFieldRows(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const checkkit::DescriptorView& view,
                              std::span<const FieldRow> rows);

// The descriptors of a block in order, up to its first `limit` bytes: each
// whose bLength and type lie inside; its view reads no further than its
// bLength and the block. The walk ends at a bLength below 2 and after a
// descriptor that runs past the block.
KX_EXPORT std::vector<checkkit::DescriptorView> WalkDescriptors(std::span<const uint8_t> block);
// The bytes of a set up to its total length (bytes 2-3), at most those held.
KX_EXPORT std::span<const uint8_t> WithinTotalLength(std::span<const uint8_t> set);

// The rows of each descriptor (exposed for the unit tables).
KX_EXPORT std::span<const FieldRow> DeviceDescriptorRows();
KX_EXPORT std::span<const FieldRow> ConfigurationRows();
KX_EXPORT std::span<const FieldRow> InterfaceRows();
KX_EXPORT std::span<const FieldRow> EndpointRows();
KX_EXPORT std::span<const FieldRow> CompanionRows();

// ---- TD 10.02 device descriptor, one host or two ----

struct HalfReads {
  // The 18-byte device descriptor.
  std::function<RETURN_CODE(std::span<uint8_t> into)> device;
  // The whole BOS set, read with the release number given.
  std::function<RETURN_CODE(uint16_t bcdUSB, std::vector<uint8_t>& set)> bos;
};

struct HubHalves {
  bool twoHosts = false;
  // Finds the USB 2 half of the hub under test and logs where both are;
  // false when either is missing.
  std::function<bool()> findUsb2Half;
  // Two hosts: makes the high-speed (true) or SuperSpeed-only controller current.
  std::function<void(bool highSpeed)> selectController;
  HalfReads usb2;
  HalfReads hub;
};

KX_EXPORT void RunDeviceDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const HubHalves& halves);

// ---- TD 10.03 to TD 10.06 configuration set ----

struct ConfigurationReads {
  // The whole configuration set of index 0.
  std::function<RETURN_CODE(std::vector<uint8_t>& set)> configuration;
  bool isHub = true;
  // GetHubStatus (4 bytes) and GET_STATUS(device) (2 bytes) into the buffers.
  std::function<RETURN_CODE(std::span<uint8_t> into)> hubStatus;
  std::function<RETURN_CODE(std::span<uint8_t> into)> deviceStatus;
};

KX_EXPORT void RunConfigurationDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                              const ConfigurationReads& reads);
KX_EXPORT void RunInterfaceDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                          const ConfigurationReads& reads);
KX_EXPORT void RunEndpointDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                         const ConfigurationReads& reads);
KX_EXPORT void RunEndpointCompanionDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                                  const ConfigurationReads& reads);

// ---- TD 10.07 BOS descriptor, one host or two ----

struct BosReads {
  bool twoHosts = false;
  std::function<RETURN_CODE(std::span<uint8_t> into)> hubDevice;
  std::function<bool()> findUsb2Half;
  std::function<void(bool highSpeed)> selectController;
  // The whole BOS set of the hub (false) or of its USB 2 half (true).
  std::function<RETURN_CODE(bool usb2Half, uint16_t bcdUSB, std::vector<uint8_t>& set)> bos;
  // An info line in bold; may be empty (a plain info line then).
  std::function<void(const char* text)> boldLine;
};

// The checks of one BOS set (steps P3 to P11).
KX_EXPORT void CheckHubBosSet(checkkit::CheckLog& log, checkkit::TestStatusWord& status, std::span<const uint8_t> set);
KX_EXPORT FrameEnd RunBosDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const BosReads& reads);

// ---- TD 10.09 invalid requests ----

struct InvalidRequestRow {
  const char* line;
  const char* name;
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;  // kPortAfterLast: bNbrPorts + 1
  uint16_t wLength;
  uint32_t tag;
};
inline constexpr uint16_t kPortAfterLast = 0xFFFF;
KX_EXPORT std::span<const InvalidRequestRow> InvalidRequestRows();

struct InvalidRequestServices {
  bool isHub = true;
  HubAccess hub;  // requests with the time-out argument 0
  // bNbrPorts of the hub descriptor.
  std::function<RETURN_CODE(uint8_t& ports)> hubDescriptorPorts;
  std::function<RETURN_CODE(uint16_t delayNs)> setIsochDelay;
  std::function<void()> refresh;
};

KX_EXPORT void RunInvalidRequestTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                     const InvalidRequestServices& services);

// ---- TD 10.08 hub descriptor ----

struct HubDescriptorServices {
  bool isHub = true;
  // The Enhanced SuperSpeed hub descriptor (12 bytes) into the buffer.
  std::function<RETURN_CODE(std::span<uint8_t> into)> readDescriptor;
  HubAccess hub;  // GetPortStatus with the time-out argument 0
  // GetHubDescriptor with descriptor index 1.
  std::function<RETURN_CODE()> readSecondDescriptor;
  OperatorPrompts prompts;
};

// bLength and bDescriptorType (exposed for the unit tables).
KX_EXPORT std::span<const FieldRow> HubDescriptorHeaderRows();
KX_EXPORT void RunHubDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                    const HubDescriptorServices& services);

// ---- TD 10.15 port numbering, one host or two ----

enum class FoundOnPort : uint8_t { Nothing, Hub, OtherDevice };

struct PortNumberingServices {
  bool twoHosts = false;
  bool isHub = true;
  // Finds the USB 2 half of the hub under test and logs where both are.
  std::function<bool()> findUsb2Half;
  std::function<void(bool highSpeed)> selectController;
  // bNbrPorts of the hub descriptor of the hub (false) or its USB 2 half (true).
  std::function<RETURN_CODE(bool usb2Half, uint8_t& ports)> descriptorPorts;
  // PORT_CONNECTION of a port of the hub (false) or its USB 2 half (true).
  std::function<RETURN_CODE(bool usb2Half, uint8_t port)> connection;
  // Enumerates the device on a port of either half again; remembers it.
  std::function<FoundOnPort(bool usb2Half, uint8_t port)> enumerate;
  // The Container ID of the device enumerated last on that half, if it has one.
  std::function<std::optional<ContainerId>(bool usb2Half)> containerId;
  // The removal prompts over the hub and its USB 2 half, once both are found.
  std::function<RemoveServices()> removal;
  OperatorPrompts prompts;
};

// `inaccessible`: bit n-1 for port n. Lists of ports are made per run.
KX_EXPORT void RunPortNumberingTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                    const PortNumberingServices& services, uint16_t inaccessible);

}  // namespace sshub
