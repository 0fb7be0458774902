// The checks of the USB 2 device framework tests, written over the bytes a
// test read from the device. What a check needs beyond those bytes (the
// device's kind and speed, a class-code name, a vendor name, a string
// descriptor check, the BOS set's own checks) comes through a small
// interface, so a unit test can stand in for the device.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <checkkit/check_services.h>
#include <checkkit/descriptor_view.h>
#include <checkkit/frame.h>
#include <platform/export.h>
#include <rigservices/device.h>

namespace hsdev {

// ---- TD 9.1 device descriptor ----

struct DeviceDescriptorServices {
  // The device's kind: bMaxPacketSize0 is judged by it.
  tagTS_DEVICE_TYPE deviceType = TS_HS_DEVICE;
  // The device's speed (_USB_DEVICE_SPEED); nothing when it cannot be read.
  // Asked only for a USB 1.x release number.
  std::function<std::optional<uint32_t>()> speed;
  // The name the device class-code list gives a class, or null. Left empty
  // when the list could not be loaded: the class-code checks are skipped.
  std::function<const char*(uint8_t deviceClass)> className;
  // The vendor's name, or nothing when the vendor list has none.
  std::function<std::optional<std::string>(uint16_t vendorId)> vendorName;
  checkkit::StringCheck checkString;
};

// What the names of a miscellaneous-class (0xEF) device's subclass and
// protocol are, and whether the pair is one the class defines.
struct MiscellaneousPair {
  bool valid = false;
  const char* subClassName = "";
  const char* protocolName = "";
};
KX_EXPORT MiscellaneousPair NameMiscellaneousPair(uint8_t subClass, uint8_t protocol);

// Whether the walk of the fields went to its end, or stopped because the
// device's speed could not be read (the test then ends at once).
enum class FieldWalk { Complete, SpeedUnknown };

// Checks the fields that lie wholly inside `bytes` (the first N bytes of the
// descriptor), in descriptor order. Failed rules set bit 31 of `status` and
// log their row; an unknown vendor sets bit 27.
KX_EXPORT FieldWalk CheckDeviceDescriptorFields(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                                std::span<const uint8_t> bytes,
                                                const DeviceDescriptorServices& services);

// Whether a read of the device descriptor delivered the first `needed`
// bytes: a failure or a plain success with fewer bytes did not; a success
// with the warning bit counts as delivered.
KX_EXPORT bool DeviceDescriptorRead(RETURN_CODE rc, uint32_t needed);

// The bytes TD 9.1 checks: the low 16 bits of the count asked for, at most
// the 18 of a device descriptor.
KX_EXPORT uint16_t DeviceBytesToCheck(uint32_t requested);

// What TD 9.1 asks of the device after its start.
struct DeviceDescriptorTestServices {
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configurationValue;
  // Brings the device into the test's state with the configuration value.
  std::function<RETURN_CODE(uint8_t value)> initializeState;
  // GET_DESCRIPTOR(Device) of all 18 bytes into the zeroed record.
  std::function<RETURN_CODE(std::span<uint8_t> into)> readDescriptor;
  DeviceDescriptorServices fields;
};

// How a test ends: with the status the logger collected alone, or with the
// test's running status merged in.
enum class TestEnd { Collected, Running };

// TD 9.1 from the configuration value on; `status` starts as the context
// check's status and keeps the field verdicts.
KX_EXPORT TestEnd RunDeviceDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index,
                                          uint32_t bytesToCheck, const DeviceDescriptorTestServices& services);

// ---- TD 9.7 BOS descriptor ----

inline constexpr RETURN_CODE kUnexpectedResponse = static_cast<RETURN_CODE>(0x8000400Fu);

// The answer to GET_DESCRIPTOR(BOS) judged by the USB 2.0 rule: above
// bcdUSB 0x0200 the whole set must be read (`readResult`, with the header
// request's `status`) and is then checked by `checkSet`; at 0x0200 and below
// the header request must be answered with a Request Error (a STALL).
KX_EXPORT RETURN_CODE CheckBosAnswer(checkkit::CheckLog& log, uint16_t bcdUSB, RETURN_CODE readResult,
                                     RETURN_CODE status, const std::function<RETURN_CODE()>& checkSet);

// TD 9.7's title: the index is shown in the configured state only.
KX_EXPORT std::string BosTestTitle(uint8_t state, uint8_t index);

// What TD 9.7 asks of the device after its start.
struct BosTestServices {
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configurationValue;
  std::function<RETURN_CODE(uint8_t value)> initializeState;
  // The device descriptor's bcdUSB.
  std::function<RETURN_CODE(uint16_t& bcdUSB)> release;
  // The BOS header (and the whole set above 0x0200); `status` receives the
  // header request's code.
  std::function<RETURN_CODE(uint16_t bcdUSB, RETURN_CODE& status)> readSet;
  // The checks of the set read.
  std::function<RETURN_CODE()> checkSet;
  // Lets the output refresh (and notices an operator abort); may be empty.
  std::function<void()> refresh;
};

// TD 9.7 from the configuration value on. The verdict is what was logged.
KX_EXPORT void RunBosDescriptorTest(checkkit::CheckLog& log, uint8_t state, uint8_t index,
                                    const BosTestServices& services);

// ---- TD 9.2 configuration descriptor ----

struct ConfigurationTestServices {
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configurationValue;
  std::function<RETURN_CODE(uint8_t value)> initializeState;
  // The helper's configuration check of `length` header bytes of an index.
  std::function<RETURN_CODE(uint8_t index, uint16_t length)> checkConfiguration;
};

// TD 9.2 from the configuration value on; a failed step fails `status`.
KX_EXPORT void RunConfigurationDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index,
                                              uint32_t bytesToCheck, const ConfigurationTestServices& services);

// ---- TD 9.4 and TD 9.5: the set-up they share ----

struct DescriptorSetServices {
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configurationValue;
  std::function<RETURN_CODE(uint8_t value)> initializeState;
  // The whole configuration set (with the flag the other-speed set of its
  // index) into `set`.
  std::function<RETURN_CODE(std::vector<uint8_t>& set)> readSet;
};

// The configuration value, the device state and the set; false (after the
// row, with `status` failed) when the test cannot go on.
KX_EXPORT bool PrepareDescriptorSet(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index,
                                    bool otherSpeed, const DescriptorSetServices& services,
                                    std::vector<uint8_t>& set);

// ---- SET_INTERFACE and GET_INTERFACE (TD 9.4, TD 9.9) ----

struct SettingRequests {
  std::function<RETURN_CODE(uint8_t number, uint8_t alternate)> setInterface;
  std::function<RETURN_CODE(uint8_t number, uint8_t& alternate)> getInterface;
};

// SET_INTERFACE to the setting, then GET_INTERFACE to see it took (rows 53,
// 54). A refused SET_INTERFACE fails with row 47 when the interface has
// alternate settings (`hasAlternates`), and only warns for a lone setting.
// True when SET_INTERFACE succeeded (the setting is selected).
KX_EXPORT bool SelectInterfaceSetting(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t number,
                                      uint8_t alternate, bool hasAlternates, const SettingRequests& requests);

// ---- TD 9.4 interface descriptors ----

struct InterfaceCheckServices {
  // The device's speed (_USB_DEVICE_SPEED); nothing when it cannot be read.
  std::function<std::optional<uint32_t>()> speed;
  // The periodic bandwidth of alternate setting 0; `kind` (starting at 1)
  // becomes 0 for an interrupt endpoint over its size.
  std::function<RETURN_CODE(uint32_t speed, uint8_t& kind)> checkBandwidth;
  checkkit::StringCheck checkString;
  // Names the class of an interface that holds its class fields; may be empty.
  std::function<void(const checkkit::DescriptorView& interface)> showInterfaceClass;
  // SET_INTERFACE is tried: the device is configured at its own speed and is not a hub.
  bool selectsSettings = false;
  std::function<RETURN_CODE(uint8_t number, uint8_t alternate)> setInterface;
  std::function<RETURN_CODE(uint8_t number, uint8_t& alternate)> getInterface;
};

// Whether TD 9.4 tries SET_INTERFACE: only on a configured device that is
// not a hub, judged at its own speed.
KX_EXPORT bool SelectsInterfaceSettings(uint8_t state, bool otherSpeed, bool hub);

// TD 9.4 over a configuration set (after the set-up).
KX_EXPORT void CheckInterfaceDescriptors(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                         std::span<const uint8_t> set, const InterfaceCheckServices& services);

// ---- TD 9.5 endpoint descriptors ----

// The rules of an endpoint by its speed class (tagKX_EP_SPEED: 0 low, 1 and
// 2 full, 3 high, 4 to 7 SuperSpeed and faster, 8 unknown), its transfer
// type and mult: the packet size, the mult bits and bInterval.
enum class SizeKind : uint8_t {
  None,         // no packet-size rule
  Range,        // min to max
  PowersOfTwo,  // a power of two from min to max
  Refused,      // the type (or mult) is not allowed
};
inline constexpr uint32_t kNoRow = 0xFFFFFFFFu;
struct SizeRule {
  SizeKind kind = SizeKind::None;
  uint16_t min = 0;
  uint16_t max = 0;
  bool intervalOne = false;  // bInterval must be 1 as well
  uint32_t row = kNoRow;
  const char* line = nullptr;  // printf form with the size; null: the row alone
};
struct IntervalRule {
  uint8_t min = 0;
  uint8_t max = 0xFF;
  uint32_t row = kNoRow;  // kNoRow: no rule
};
struct EndpointLimits {
  uint8_t highestMult;  // a higher mult (bits 11-12) fails
  uint32_t multRow;
  bool multLineShowsValue;  // the line shows the masked bits, else it names the illegal value
  bool sizeByMult;          // size[mult], else size[0] for every mult
  SizeRule size[4];
  IntervalRule interval;
  IntervalRule intervalBefore20;  // isochronous below bcdUSB 0x0200 (row kNoRow: as `interval`)
};
// The limits of a speed class and transfer type (bmAttributes bits 0-1).
KX_EXPORT const EndpointLimits& LimitsFor(uint32_t speedClass, uint8_t transferType);

// Checks one endpoint descriptor (the fields it holds); true when it passed.
KX_EXPORT bool CheckEndpointDescriptor(checkkit::CheckLog& log, const checkkit::DescriptorView& endpoint,
                                       uint8_t interfaceClass, uint32_t speedClass, uint16_t bcdUSB);

struct EndpointTestServices {
  // The device's bcdUSB.
  std::function<RETURN_CODE(uint16_t& bcdUSB)> release;
  // The device's speed (_USB_DEVICE_SPEED); nothing when it cannot be read.
  std::function<std::optional<uint32_t>()> speed;
  bool otherSpeed = false;
};

// TD 9.5 over a configuration set (after the set-up).
KX_EXPORT void CheckEndpointDescriptors(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                        std::span<const uint8_t> set, const EndpointTestServices& services);

// ---- TD 9.17 other-speed configuration, TD 9.18 device qualifier ----

struct OtherSpeedTestServices {
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configurationValue;
  std::function<RETURN_CODE(uint8_t value)> initializeState;
  // GET_DESCRIPTOR into the zeroed bytes.
  std::function<RETURN_CODE(std::span<uint8_t> into)> deviceDescriptor;
  std::function<RETURN_CODE(std::span<uint8_t> into)> qualifier;
  // The helper's check of the other-speed configuration header of an index.
  std::function<RETURN_CODE(uint8_t otherSpeedIndex)> checkOtherSpeedHeader;
  // The device's kind (bMaxPacketSize0 of the qualifier is judged by it).
  tagTS_DEVICE_TYPE deviceType = TS_HS_DEVICE;
};

KX_EXPORT void RunOtherSpeedConfigurationTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index,
                                              uint8_t otherSpeedIndex, const OtherSpeedTestServices& services);
KX_EXPORT void RunDeviceQualifierTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index,
                                      const OtherSpeedTestServices& services);
// The fields of a whole device qualifier descriptor, in descriptor order.
KX_EXPORT void CheckQualifierFields(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                   std::span<const uint8_t, 10> qualifier, tagTS_DEVICE_TYPE deviceType);

// ---- TD 9.9 halt endpoint ----

struct HaltTestServices {
  // A hub under test gets no SET_INTERFACE: only its alternate settings 0 are tested.
  bool hub = false;
  SettingRequests settings;
  // The halt procedure on one endpoint: halt, status, clear, status.
  std::function<RETURN_CODE(uint8_t address)> haltEndpoint;
};

// "Control", "Isochronous", "Bulk" or "Interrupt" by bmAttributes bits 1..0.
KX_EXPORT const char* EndpointTypeName(uint8_t attributes);

// TD 9.9 over a configuration set (after the set-up): each interface
// descriptor in turn is selected and its bulk and interrupt endpoints are
// halted and cleared. Interface descriptors are found from the set's start
// with one remaining-length counter, endpoint descriptors with another that
// starts where the interface's own stood; an endpoint search runs on past the
// next interface descriptor.
KX_EXPORT void HaltEndpointsOfSet(checkkit::CheckLog& log, checkkit::TestStatusWord& status, std::span<const uint8_t> set,
                                  const HaltTestServices& services);

// ---- TD 9.13 set configuration ----

struct SetConfigurationServices {
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configurationValue;
  std::function<RETURN_CODE(uint8_t value)> initializeState;
  // SET_CONFIGURATION, then GET_CONFIGURATION to see it took.
  std::function<RETURN_CODE(uint8_t value)> setConfiguration;
};

// From index 0's configuration to the tested one, unconfigured, and the
// tested one again.
KX_EXPORT void RunSetConfigurationTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index,
                                       const SetConfigurationServices& services);

// ---- Suspend and resume through the parent port (TD 9.14, suspend current) ----

// What GetPortStatusBitState answers for a bit that is set or clear.
inline constexpr uint32_t kPortBitSet = 0x2000;
inline constexpr uint32_t kPortBitClear = 0x2001;

struct ParentPortServices {
  // Looks the device under test's parent port up (again); false when there is none.
  std::function<bool()> findPort;
  // On the port found last.
  std::function<RETURN_CODE()> suspend;
  std::function<RETURN_CODE()> resume;
  // Waits up to 1000 ms for the port to show suspend, then reads the bit
  // once: kPortBitSet, kPortBitClear, or a failed read's code.
  std::function<uint32_t()> suspendState;
  std::function<void(uint32_t ms)> sleep;
  // Lets the display catch up; true when the operator asked to abort the suite.
  std::function<bool()> abortRequested;
  // GET_DESCRIPTOR(Device) of the device under test (18 bytes).
  std::function<RETURN_CODE()> readDeviceDescriptor;
  // Re-enumerates the whole tree and takes the device found at the device
  // under test's place as the device under test (none when not found).
  std::function<RETURN_CODE()> reEnumerateAll;
  // The helper forgets the device under test.
  std::function<void()> forgetDevice;
};

// TD 9.14 after its start: suspend, resume and the descriptor read; a device
// that does not come back is looked for by re-enumerating the tree.
KX_EXPORT void RunSuspendResumeTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                    const ParentPortServices& services);

// The procedures of the suspend current test; each a RETURN_CODE.
// Row 12, the tree re-enumerated; its code.
KX_EXPORT RETURN_CODE RecoverByReEnumeration(checkkit::CheckLog& log, const ParentPortServices& services);
// The suspend state reached (kPortBitSet), the resume's code after a port
// that did not show suspend, or a failure.
KX_EXPORT RETURN_CODE SuspendParentPort(checkkit::CheckLog& log, const ParentPortServices& services);
// The descriptor read's code after the resume, or a failure.
KX_EXPORT RETURN_CODE ResumeParentPort(checkkit::CheckLog& log, const ParentPortServices& services);

struct SuspendCurrentServices {
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configurationValue;
  std::function<RETURN_CODE(uint8_t value)> initializeState;
  // GET_DESCRIPTOR of the configuration header of the index into 9 zeroed bytes.
  std::function<RETURN_CODE(uint8_t index, std::span<uint8_t, 9> header)> readHeader;
  // The declared maximum current, written in bold blue.
  std::function<void(const char* text)> showMaximum;
  ParentPortServices port;
  // The measurement prompt; returns when the operator pressed OK.
  std::function<void(const std::string& text)> promptMeasurement;
};

// The suspend current test after its start; the verdict is what it logged.
KX_EXPORT void RunSuspendCurrentTest(checkkit::CheckLog& log, uint8_t index, const SuspendCurrentServices& services);

// The text of the configured-current prompt for a configuration index.
KX_EXPORT std::string ConfiguredCurrentText(uint8_t index);

// ---- TD 9.16 enumeration ----

// "Low", "Full", and "High" for any other speed.
KX_EXPORT const char* ShortSpeedName(uint32_t speed);

// The re-enumerations through the parent port: each must bring the device
// back at `startSpeed`. Ends the progress line and logs the count; the
// number of iterations done (that of the failed one when one failed).
KX_EXPORT uint32_t RunUsb2EnumerationLoop(checkkit::CheckLog& log, uint32_t count, uint32_t startSpeed,
                                          const checkkit::EnumerationLoopServices& services);

struct EnumerationTestServices {
  // The loop's services; `speed` reads the device under test's speed.
  checkkit::EnumerationLoopServices loop;
  std::function<bool()> findParentPort;
  std::function<void(const char* text)> boldLine;
  std::function<RETURN_CODE()> reEnumerateAll;
  std::function<bool()> deviceFound;
  // The text of a status, or "<unknown status>".
  std::function<const char*(RETURN_CODE code)> statusText;
};

// TD 9.16 after its start; the verdict is what it logged.
KX_EXPORT void RunEnumerationTest(checkkit::CheckLog& log, uint32_t count, const EnumerationTestServices& services);

// ---- TD 9.12 remote wakeup ----

struct RemoteWakeupTestServices {
  // What the device under test is, from the start.
  bool remoteWakeCapable = false;
  bool hub = false;
  bool complianceDevice = false;
  // The 9-byte configuration header of the index (not other speed), read whole.
  std::function<RETURN_CODE(uint8_t index, std::span<uint8_t, 9> header)> readHeader;
  // Whether the device under test (looked up again each time) is a USB Type-C bridge.
  std::function<bool()> bridge;
  // Finds the device again, sets its bridge up and arms the notification read.
  std::function<void()> armBridge;
  // Whether the status the logger collected for the test still passes.
  std::function<bool()> collectedPasses;
  // The remote wake procedure with the configuration value.
  std::function<void(bool enabled, uint8_t configValue)> perform;
  // The bridge set-up left a notification endpoint (the clean-up ends its wait).
  std::function<bool()> bridgeArmed;
  // The clean-up: (resume or re-enumeration code, bridge clean-up code).
  std::function<std::pair<RETURN_CODE, RETURN_CODE>(bool bridgeArmed)> cleanup;
  // The bridge's read on the event: cancelled, waited for, the event reset.
  std::function<void()> cancelBridgeRead;
  std::function<RETURN_CODE(uint32_t ms)> waitBridgeRead;
  std::function<void()> resetEvent;
  // Re-enumerates and finds the device again; `failureStatus` sets how a failure is logged.
  std::function<RETURN_CODE(TEST_STATUS failureStatus)> reEnumerate;
};

// TD 9.12 after its start. The verdict is what was logged (rows 4 and those
// of the procedure). Throws KXRunTimeException when a bridge whose read did
// not end cannot be found again.
KX_EXPORT void RunRemoteWakeupTest(checkkit::CheckLog& log, uint8_t index, bool enabled,
                                   const RemoteWakeupTestServices& services);

// ---- TD 9.21 L1 suspend and resume ----

// The time waited after a resume from L1, in microseconds, by BESL (or
// HIRD) value: the BESL table of the LPM addendum, and each HIRD entry 50
// microseconds shorter.
KX_EXPORT uint32_t BeslTimeUs(uint8_t value);
KX_EXPORT uint32_t HirdTimeUs(uint8_t value);
// The debug test's choice lists: the table entries as decimal text, in
// value order (the position of a choice is its value).
KX_EXPORT const std::vector<std::string>& BeslChoices();
KX_EXPORT const std::vector<std::string>& HirdChoices();

// What the L1 procedures ask of the device, its parent port and the operator.
struct L1TestServices {
  // Whether the device must, and must by its release number, support LPM
  // (logs its own lines); a failure has logged its row.
  std::function<RETURN_CODE(bool& compatible, bool& required)> lpmNeeds;
  // Reads the BOS set; the USB 2.0 Extension's bmAttributes, when the set has one.
  std::function<RETURN_CODE()> readBos;
  std::function<std::optional<uint32_t>()> extensionAttributes;
  // The device hangs from a hub (not a root port) that runs at full speed.
  std::function<bool()> behindFullSpeedHub;
  // Looks the parent port up; false when there is none.
  std::function<bool()> findParentPort;
  std::function<RETURN_CODE(bool& l1c)> supportsL1C;
  // The device's address (the result is not checked).
  std::function<void(uint8_t& address)> readAddress;
  // L1Suspend on the parent port: the L1 status answered into `status`.
  std::function<RETURN_CODE(uint8_t value, uint8_t address, uint8_t& status, uint8_t remoteWake)> l1Suspend;
  std::function<RETURN_CODE(uint8_t value)> l1Resume;
  std::function<void(uint32_t us)> sleepUs;
  std::function<void(uint32_t ms)> sleepMs;
  // Lets the display catch up; true when the operator asked to abort the suite.
  std::function<bool()> abortRequested;
  // GET_DESCRIPTOR(Device), 18 bytes: the request's code.
  std::function<RETURN_CODE()> readDeviceDescriptor;
  // Re-enumerates the tree and finds the device again at the place it had
  // when the test started; the helper's (and context's) device is cleared.
  std::function<RETURN_CODE()> reEnumerate;
  std::function<void()> forgetDevice;
  // The debug test's prompts: the value list ("Continue", "Exit"; `proceed`
  // false for "Exit"), who ends L1 (true: the software), and the OK prompt.
  std::function<void(const char* prompt, const std::vector<std::string>& choices, uint32_t& selection,
                     bool& proceed)>
      chooseValue;
  std::function<void(bool& software)> chooseResumer;
  std::function<void(const char* text)> promptOk;
  std::function<RETURN_CODE(uint32_t& status)> portStatus;
  // A row of the USB 2 catalogue at warning status.
  std::function<void(uint32_t tag)> warnUsb2;
};

// The procedures' results: 0 (passed, or the test does not apply),
// 0x80000000 (failed), 0x90000000 alone or added (could not be carried out),
// or the BOS read's failure code.
KX_EXPORT RETURN_CODE RunL1ComplianceProcedure(checkkit::CheckLog& log, const L1TestServices& services);
KX_EXPORT RETURN_CODE RunL1DebugProcedure(checkkit::CheckLog& log, const L1TestServices& services);

// The status the L1 tests stop with: S failed when the procedure failed, and
// aborted as well when it could not be carried out.
KX_EXPORT TEST_STATUS L1TestStatus(TEST_STATUS start, RETURN_CODE procedure);

}  // namespace hsdev
