// The checks of the audio class 3 tests, written over the bytes read from
// the device. What a check asks of the device comes through small structs of
// function objects, and what it reports goes to a log that also takes the
// rows of the UAC3 catalogue, so every walk and request sequence runs in a
// unit table without the rig. Device-supplied fields are read through
// bounded views: a field beyond the descriptor's bLength, the bytes received
// or the set is absent.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <checkkit/descriptor_view.h>
#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <corekit/throw_text.h>
#include <platform/export.h>

#include "audiotests/catalogue.h"

namespace uac3 {

inline constexpr uint8_t kAudioClass = 0x01;
inline constexpr uint8_t kAudioControlSubclass = 0x01;
inline constexpr uint8_t kAudioStreamingSubclass = 0x02;
inline constexpr uint8_t kFullSubclass = 0x01;
inline constexpr uint8_t kFirstBaddSubclass = 0x20;
inline constexpr uint8_t kLastBaddSubclass = 0x26;
inline constexpr uint8_t kUac3Protocol = 0x30;
inline constexpr uint8_t kIadType = 0x0B;
inline constexpr uint8_t kInterfaceType = 0x04;
inline constexpr uint16_t kFirstUac3Release = 0x0201;
inline constexpr TEST_STATUS kSetUpFailed = 0x90000000u;
inline constexpr RETURN_CODE kUnexpectedValue = static_cast<RETURN_CODE>(0x80000000u);

// How a line looks in the output.
enum class Style : uint8_t {
  Plain,
  Support,   // bold blue: what UAC3_DoesSupport found
  NotFound,  // red: a configuration without the function a test needs
  Kind,      // bold dark cyan: what kind of function a function is
  Verbose,   // plain, shown from the verbose level on
  LatencyHeadline,  // dark cyan, medium weight: a latency test's entity headline
  CheckTitle,       // navy italic: what a latency check tests
  CheckRequest,     // dark green: the request a latency check sends next
  Profile,          // bold navy: the BADD profile a test works on
  PowerProcedure,  // medium upright: a step of the power procedures
  PowerDomain,     // dark blue: the power domain a procedure starts on
};

// Lines, rows of the UAC3 catalogue and of the USB 2 catalogue at a status,
// and styled lines.
class KX_EXPORT Uac3Log : public checkkit::CheckLog {
 public:
  ~Uac3Log() override;
  // A row of the UAC3 catalogue; a row of 1063 or more is an error line,
  // never read.
  virtual void AssertUac3(TEST_STATUS status, uint32_t row) = 0;
  void AssertUac3(uint32_t row) { AssertUac3(TEST_STATUS_FAIL, row); }
  // A row of the USB 2 catalogue at a status.
  virtual void AssertUsb2At(TEST_STATUS status, uint32_t tag) = 0;
  [[gnu::format(printf, 4, 5)]] void Styled(TEST_STATUS status, Style style, const char* format, ...);

  void AssertUsb3(TEST_STATUS, uint32_t) final {}
  using checkkit::CheckLog::AssertUsb3;
  void AssertUsb2(uint32_t tag) final { AssertUsb2At(TEST_STATUS_FAIL, tag); }

 protected:
  virtual void WriteStyled(TEST_STATUS status, Style style, const char* text) = 0;
  void Write(TEST_STATUS status, const char* text) final { WriteStyled(status, Style::Plain, text); }
};

// A printf-formatted text of any length: measured first, then printed.
[[gnu::format(printf, 1, 2)]] KX_EXPORT std::string FormatText(const char* format, ...);
KX_EXPORT std::string FormatTextV(const char* format, va_list args);

using ::ThrowRunTimeException;

// ---- Detection (the IAD scans and the kind of one function) ----

enum class IadKind : uint8_t { Uac3, Badd, Full };

// True when one IAD of the set is of that kind: class 0x01 and protocol
// 0x30, and for BADD a subclass 0x20 to 0x26, for full 0x01. An IAD whose
// field lies beyond its bLength or the set is not of any kind.
KX_EXPORT bool HasIad(std::span<const uint8_t> set, IadKind kind);

// The expected kinds of CheckAudioFunctionType.
enum FunctionKind : int { kUsbAudio = 0, kLegacyAudio = 1, kUsbAudio3 = 2, kFullAudio3 = 3, kBaddAudio3 = 4 };

// Whether the function whose first descriptor is `first` (its IAD or its
// audio interface) is of the expected kind; logs "Function %d is (not) a
// ... Function." Throws KXRunTimeException for an audio function of another
// revision, a 3.0 function that is neither full nor BADD, or an expected
// kind outside 0 to 4.
KX_EXPORT bool CheckAudioFunctionType(Uac3Log& log, const checkkit::DescriptorView& first, int expected, int number);

// Whether a read configuration holds a function of the wanted kind (BADD or
// full); logs why not.
KX_EXPORT bool ConfigurationHasUac3Function(Uac3Log& log, std::span<const uint8_t> set, uint8_t index, IadKind wanted);

// What UAC3_DoesSupport asks of the device.
struct SupportServices {
  // The helper's pointer validation.
  std::function<TEST_STATUS()> validatePointers;
  // The helper has a logger of its own.
  std::function<bool()> hasOwnLogger;
  // The whole configuration set of an index; a negative result is a failure.
  std::function<RETURN_CODE(uint8_t index, std::vector<uint8_t>& set)> readConfiguration;
};

// UAC3_DoesSupport after its flags were checked (all three given): 1 with
// the answer in the flags, or a failed validation with the abort bit.
KX_EXPORT TEST_STATUS DoesSupport(Uac3Log& log, const SupportServices& device, uint8_t index, bool& uac3, bool& badd,
                                  bool& full);
// The text of the missing flags ("Supports UAC 3 Flag, Supports BADD Flag,
// Supports Full UAC 3" in that order); empty when all are given.
KX_EXPORT std::string MissingFlags(const bool* uac3, const bool* badd, const bool* full);

// ---- Set-up ----

// What a test's set-up asks of the helper and the device.
struct SetUpServices {
  std::function<TEST_STATUS()> validatePointers;
  // The helper has a logger (set-up lines need it).
  std::function<bool()> hasLogger;
  // In a Debug run the operator may replace the configuration index.
  std::function<void(uint8_t& index)> offerIndex;
  // Starts the test in the log with its text.
  std::function<void(const char* text)> startTest;
  // The name of a device state (0 default, 1 addressed, 2 configured).
  std::function<const char*(uint8_t state)> stateName;
  // The configuration value of an index (the helper's
  // GetConfigValueForConfigIndex, which logs why it cannot tell).
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configurationValue;
  // Brings the device into the state with the configuration value.
  std::function<RETURN_CODE(uint8_t state, uint8_t value)> initializeState;
  std::function<RETURN_CODE(uint8_t index, std::vector<uint8_t>& set)> readConfiguration;
  // Lets the display catch up (force: without the abort check); an
  // operator abort throws from it while the test holds its switch.
  std::function<void(bool force)> refresh;
};

// The first 9 bytes of the configuration descriptor of an index.
using HeaderRead = std::function<RETURN_CODE(uint8_t index, std::span<uint8_t, 9> into)>;

// The configuration value of an index from the first 9 bytes of its
// descriptor.
KX_EXPORT RETURN_CODE ConfigValueForIndex(Uac3Log& log, const HeaderRead& header, uint8_t index, uint8_t& value);

// The set-up of the tests with a device state and a configuration index: on
// success `set` holds the configuration and the result is the read's
// non-negative status; otherwise 0x90000000 or the failing service's code.
KX_EXPORT TEST_STATUS PrepareTest(Uac3Log& log, const SetUpServices& device, uint8_t state, uint8_t& index,
                                  std::vector<uint8_t>& set, const char* title);
// The set-up of the tests that take the context alone: 0 or 0x90000000.
KX_EXPORT TEST_STATUS StartTest(Uac3Log& log, const SetUpServices& device, const char* title);

// ---- The device and IAD descriptor tests ----

struct DeviceServices {
  // GET_DESCRIPTOR(Device) of 18 bytes; the byte count or a failure.
  std::function<RETURN_CODE(std::span<uint8_t, 18> into)> deviceDescriptor;
  std::function<RETURN_CODE(uint8_t index, std::vector<uint8_t>& set)> readConfiguration;
};

// The 18-byte device descriptor, a short read counted as 0x8000400B; on
// failure its line and USB 2.0 assertion 2 at abort.
KX_EXPORT RETURN_CODE GetDeviceDescriptor(Uac3Log& log, const DeviceServices& device, std::span<uint8_t, 18> into);

// Whether any configuration (the device descriptor's count) has an
// AudioStreaming interface; throws when a configuration cannot be read.
KX_EXPORT bool DeviceHasAudioStreamingInterface(const DeviceServices& device, const checkkit::DescriptorView& deviceDescriptor);

// TD 4.01's checks after its start; throws KXRunTimeException when the
// device descriptor or a configuration cannot be read.
KX_EXPORT void DeviceDescriptorChecks(Uac3Log& log, const DeviceServices& device);

// TD 4.02's checks over every IAD of the configuration set.
KX_EXPORT void IadDescriptorChecks(Uac3Log& log, std::span<const uint8_t> set);

}  // namespace uac3
