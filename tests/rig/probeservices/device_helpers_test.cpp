// The device test helpers: the string test end to end through the driver
// channel on simulated devices, the endpoint halt test on a configured device,
// and the table-driven helpers (language names, bandwidth rule, speed class,
// endpoint count, context validation) on bytes in memory.
#include <probeservices/device_capabilities.h>
#include <probeservices/device_helpers.h>
#include <probeservices/port_helpers.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/AppState.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <desckit/assertions.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../rigservices/bench_fixture.h"
#include <kxtest/capture_logger.h>

namespace {

// The bench lists two usb2 ports and then one usb3 port, so 3 picks the usb3 port for the
// SuperSpeed profiles. Reordering the ports in kBench means changing this too.
constexpr uint8_t kPort = 3;

// Failure codes are negative as a signed RETURN_CODE, for example 0x8000400C. The cast lets a case
// table hold them as plain hexadecimal values and compare them without a sign mismatch.
uint32_t U(RETURN_CODE code) { return static_cast<uint32_t>(code); }

// Every USB 3 assertion tag the helpers log while it lives.
class AssertionTags {
 public:
  // Registers this very object as the observer's user pointer, so it has to stay where it was
  // built. The destructor sets the observer to null instead of restoring an earlier one, so two of
  // these must not overlap. Tests create it after Plug, which keeps tags logged during enumeration
  // out of the list.
  AssertionTags() { SetAssertionObserver(&AssertionTags::Seen, this); }
  ~AssertionTags() { SetAssertionObserver(nullptr, nullptr); }
  std::vector<unsigned> tags;

 private:
  // Static because the observer is a function pointer with a separate user argument, through which
  // the object comes back. Tags are appended as they arrive, duplicates included, so a check that
  // fails once per language shows up as {373, 373}.
  static void Seen(void* user, TEST_STATUS, unsigned tag, const _USB_assertTypes*) {
    static_cast<AssertionTags*>(user)->tags.push_back(tag);
  }
};

// Each device answers string 1 in the languages it lists; the faults bend one answer.
constexpr const char* kBench = R"({
  "controllers": [ { "name": "Strings", "slots": 8, "portResetMs": 10,
                     "ports": [ { "protocol": "usb2" }, { "protocol": "usb2" }, { "protocol": "usb3" } ] } ],
  "devices": {
    "three-languages": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 30 53 00 01 01 00 00 01",
      "configurations": [ "09 02 19 00 01 01 00 80 32  09 04 00 00 01 FF 00 00 00  07 05 81 02 00 04 00" ],
      "languages": [ "0x0409", "0x0C09", "0x0500" ],
      "strings": { "1": "Orvane" } } },
    "no-languages": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 31 53 00 01 01 00 00 01",
      "configurations": [ "09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00" ],
      "strings": { "0": { "hex": "02 03", "malformed": true }, "1": "Orvane" } } },
    "odd-languages": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 32 53 00 01 01 00 00 01",
      "configurations": [ "09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00" ],
      "strings": { "0": { "hex": "05 03 09 04 00", "malformed": true }, "1": "Orvane" } } },
    "wrong-list-type": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 33 53 00 01 01 00 00 01",
      "configurations": [ "09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00" ],
      "strings": { "0": { "hex": "04 02 09 04", "malformed": true }, "1": "Orvane" } } },
    "empty-string": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 34 53 00 01 01 00 00 01",
      "configurations": [ "09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00" ],
      "languages": [ "0x0409", "0x0407" ],
      "strings": { "1": { "hex": "02 03", "malformed": true } } } },
    "wrong-string-type": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 35 53 00 01 01 00 00 01",
      "configurations": [ "09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00" ],
      "strings": { "1": { "hex": "06 04 4F 00 4B 00", "malformed": true } } } },
    "german-stalls": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 36 53 00 01 01 00 00 01",
      "configurations": [ "09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00" ],
      "languages": [ "0x0407", "0x0409" ],
      "strings": { "1": "Orvane" } },
      "faults": [ { "bmRequestType": "0x80", "bRequest": "GET_DESCRIPTOR", "wValue": "0x0301", "wIndex": "0x0407",
                    "action": "stall" } ] },
    "short-string": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 37 53 00 01 01 00 00 01",
      "configurations": [ "09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00" ],
      "strings": { "1": "Orvane" } },
      "faults": [ { "bmRequestType": "0x80", "bRequest": "GET_DESCRIPTOR", "wValue": "0x0301",
                    "action": "shortData", "length": 6 } ] },
    "remote-wake": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 39 53 00 01 00 00 00 02",
      "configurations": [ "09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00",
                          "09 02 12 00 01 02 00 A0 32  09 04 00 00 00 FF 00 00 00" ] } },
    "wake-refused": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 3A 53 00 01 00 00 00 01",
      "configurations": [ "09 02 12 00 01 01 00 A0 32  09 04 00 00 00 FF 00 00 00" ] },
      "faults": [ { "bmRequestType": "0x00", "bRequest": "SET_FEATURE", "wValue": "0x0001", "action": "stall" } ] },
    "ltm": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 3B 53 00 01 00 00 00 01",
      "configurations": [ "09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00" ],
      "bos": { "hex": "05 0F 1F 00 02  0A 10 03 02 0E 00 01 0A FF 07  10 10 0A 00 00 00 00 00 00 00 00 00 30 40 0A 00",
               "malformed": true } } },
    "usb2-ext-only": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 3C 53 00 01 00 00 00 01",
      "configurations": [ "09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00" ],
      "bos": "05 0F 0C 00 01  07 10 02 02 00 00 00" } },
    "list-stalls": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 38 53 00 01 01 00 00 01",
      "configurations": [ "09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00" ],
      "strings": { "1": "Orvane" } },
      "faults": [ { "bmRequestType": "0x80", "bRequest": "GET_DESCRIPTOR", "wValue": "0x0300", "action": "stall" } ] }
  }
})";

// Holds one simulated device together with the context the helpers read from. The context starts
// zeroed, so its test services and user input stay null until a test sets them, and its device
// stays null until Plug runs.
class DeviceHelpersTest : public rstest::BenchFixture {
 protected:
  void SetUp() override {
    StartBench(kBench);
    context.pLogger = &logger;
  }
  // The order matters: the helper was built on the context, whose pDevice points at the device,
  // and the device was built on the bench's interface and endpoint 0. Each goes before what it was
  // built on, and the bench comes down last.
  void TearDown() override {
    helper.reset();
    device.reset();
    BenchFixture::TearDown();
  }

  // Attaches the profile, enumerates it and wraps the resulting address, slot and endpoint 0 in a
  // CDevice. Call it before anything that uses device, helper or slot. It returns void because
  // ASSERT_EQ leaves the function with a plain return.
  void Plug(const char* profile) {
    ASSERT_EQ(bench->Attach(0, kPort, profile), std::nullopt);
    const rstest::Enumerated e = Enumerate(kPort, 3);
    // The CDevice is given a zeroed device descriptor, not the bytes in the profile. A test that
    // depends on descriptor fields has to get them from the simulated device.
    _USB_DEVICE_DESCRIPTOR descriptor{};
    device = std::make_unique<CDevice>(iface.get(), e.address, &descriptor, UsbSuperSpeed, 0, kPort, 0, 0, e.slot,
                                       e.ep0);
    context.pDevice = device.get();
    helper = std::make_unique<CXhciHelper>(&context);
    slot = e.slot;
  }

  // Configures the device and opens the host side of bulk IN endpoint 1, which
  // the clearing of a halt resets.
  void ConfigureBulkIn() {
    // The device has to be configured first, because endpoint 0x81 belongs to configuration 1. The
    // 1024 passed below matches the packet size bytes 00 04 of that endpoint in the
    // three-languages profile, so a profile with another size needs another value here.
    ASSERT_EQ(device->SetConfiguration(1), 0);
    ASSERT_NE(iface->OpenEndPointHandleXHCI(slot, kPort, 1, 1, static_cast<uint8_t>(TS_USB_ENDPOINT_BULK), 1024, 0, 0,
                                            0, 0, 0, 0, 3),
              nullptr);
  }

  // Matches status and full text exactly, so a trailing newline in the expected string counts.
  // Neither the position nor the number of matches is checked; a test that cares about those looks
  // at logger.lines itself.
  bool Logged(TEST_STATUS status, const std::string& text) const {
    return std::any_of(logger.lines.begin(), logger.lines.end(),
                       [&](const auto& line) { return line.status == status && line.text == text; });
  }

  CaptureLogger logger;
  tagKX_IOPTRS context{};
  std::unique_ptr<CDevice> device;
  std::unique_ptr<CXhciHelper> helper;
  // Taken from enumeration in Plug. ConfigureBulkIn needs it to open the host side of the endpoint
  // on the right device slot.
  uint8_t slot = 0;
};

// The tags must equal the complete list seen, in order, while the lines only have to appear
// somewhere in the log. An empty tag list therefore claims that no assertion was raised, but extra
// log lines pass unnoticed.
struct StringCase {
  const char* profile;
  uint32_t result;
  std::vector<unsigned> tags;
  std::vector<std::pair<TEST_STATUS, const char*>> lines;
};

class StringDescriptorTest : public DeviceHelpersTest, public ::testing::WithParamInterface<StringCase> {};

// Asks for string index 1, which the profiles define either as text or as raw bytes. The check
// first reads the language list at index 0 and then the string once per language, so a profile can
// break either stage.
TEST_P(StringDescriptorTest, ChecksTheStringInEveryLanguage) {
  const StringCase& c = GetParam();
  Plug(c.profile);
  // Declared after Plug on purpose: only tags raised by the string check itself are compared.
  AssertionTags seen;
  EXPECT_EQ(U(helper->CheckStringDescriptor(1, "iProduct", false)), c.result);
  EXPECT_EQ(seen.tags, c.tags);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "Checking iProduct String Descriptor: index = 0x01.")) << logger.All();
  for (const auto& [status, text] : c.lines) EXPECT_TRUE(Logged(status, text)) << text << "\n" << logger.All();
}

// The result tells the kinds of failure apart: 0x80004008 for a stalled request, 0x8000400B for
// one cut short, 0x8000400C for an answer that arrives but is malformed. In no-languages the list
// is 02 03, a bare two-byte header with no language in it. In short-string, "Orvane" needs 2 + 6 *
// 2 = 14 bytes and only 6 come back. Profiles without a language list are still asked in 0x0409,
// as their expected lines show. In german-stalls the later success in 0x0409 does not wipe out the
// earlier failure.
INSTANTIATE_TEST_SUITE_P(
    Devices, StringDescriptorTest,
    ::testing::Values(
        // An unknown language is warned about, and its string still read and shown.
        StringCase{"three-languages", 0, {},
                   {{TEST_STATUS_INFO, "String Descriptor : \"Orvane\". (ENGLISH_US)"},
                    {TEST_STATUS_INFO, "String Descriptor : \"Orvane\". (ENGLISH_AUS)"},
                    {TEST_STATUS_WARNING, "Unrecognized Language ID: 0x0500"},
                    {TEST_STATUS_INFO, "String Descriptor : \"Orvane\". (UNKNOWN LANGUAGE ID)"}}},
        StringCase{"no-languages", 0x8000400C, {376}, {{TEST_STATUS_ERROR, "Device did not return any LANGID codes\n"}}},
        // An odd length fails without an assertion row.
        StringCase{"odd-languages", 0x8000400C, {}, {{TEST_STATUS_FAIL, "Invalid string descriptor length : 0x05\n"}}},
        StringCase{"wrong-list-type", 0x8000400C, {375}, {{TEST_STATUS_ERROR, "Invalid string descriptor type : 0x02"}}},
        StringCase{"list-stalls", 0x80004008, {68}, {{TEST_STATUS_ERROR, "Get string descriptor with Index : 0x00 failed\n"}}},
        // Both languages get their lines; the result is the last failure.
        StringCase{"empty-string", 0x8000400C, {373, 373},
                   {{TEST_STATUS_ERROR, "Get string descriptor with LANGID : 0x0409 returned invalid string descriptor "
                                        "length : 0x02, meaning it returned no string."},
                    {TEST_STATUS_ERROR, "Get string descriptor with LANGID : 0x0407 returned invalid string descriptor "
                                        "length : 0x02, meaning it returned no string."}}},
        StringCase{"wrong-string-type", 0x8000400C, {375},
                   {{TEST_STATUS_ERROR,
                     "Get string descriptor with LANGID : 0x0409 returned invalid string descriptor type : 0x04."}}},
        // A failing first language does not stop the second.
        StringCase{"german-stalls", 0x80004008, {68},
                   {{TEST_STATUS_ERROR, "Get string descriptor with LANGID : 0x0407 failed."},
                    {TEST_STATUS_INFO, "String Descriptor : \"Orvane\". (ENGLISH_US)"}}},
        StringCase{"short-string", 0x8000400B, {68},
                   {{TEST_STATUS_ERROR, "Get string descriptor with LANGID : 0x0409 failed."}}}));

// The same omitted string is harmless or an error depending only on the required flag, so a case
// pairs that flag with the result and the second log line.
struct OmittedCase {
  bool required;
  uint32_t result;
  TEST_STATUS status;
  const char* line;
};

class OmittedStringTest : public DeviceHelpersTest, public ::testing::WithParamInterface<OmittedCase> {};

// Plug is not called, so the context carries a logger but a null device. The string name is null
// as well, and the first log line then has no name between "Checking" and "String Descriptor".
TEST_P(OmittedStringTest, IndexZeroSendsNoRequest) {
  const OmittedCase& c = GetParam();
  // No device at all: a request would fail, so the result shows none was sent.
  helper = std::make_unique<CXhciHelper>(&context);
  EXPECT_EQ(U(KXDevice_TestStringDescriptor(helper.get(), 0, nullptr, c.required)), c.result);
  // The exact count matters here, because the lines are then read by position: first the
  // announcement, then the verdict. A further line would point to work done beyond the index
  // check.
  ASSERT_EQ(logger.lines.size(), 2u) << logger.All();
  EXPECT_EQ(logger.lines[0].text, "Checking String Descriptor: index = 0x00.");
  EXPECT_EQ(logger.lines[1].status, c.status);
  EXPECT_EQ(logger.lines[1].text, c.line);
}

// An optional string at index 0 returns 0 with an information line. A required one returns
// 0x80008009 with an error line, and still no request goes out.
INSTANTIATE_TEST_SUITE_P(Required, OmittedStringTest,
                         ::testing::Values(OmittedCase{false, 0, TEST_STATUS_INFO,
                                                       "The device omits this string descriptor."},
                                           OmittedCase{true, 0x80008009, TEST_STATUS_ERROR,
                                                       "The device omits this required string descriptor."}));

// Covers the full round trip on 0x81, the bulk IN endpoint of the profile: status reads not
// halted, the halt is set and seen, then cleared and seen gone. The host side must be open as
// well, since clearing the halt resets it.
TEST_F(DeviceHelpersTest, HaltTestHaltsAndClearsABulkEndpoint) {
  Plug("three-languages");
  ConfigureBulkIn();
  EXPECT_EQ(KXDevice_HaltEndPointTest(device.get(), &logger, 0x81), 0) << logger.All();
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "Endpoint is currently not halted for endpoint 0x81\n"));
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "Endpoint is halted for endpoint 0x81\n"));
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "Endpoint is no longer halted for endpoint 0x81\n"));
}

// Halts the endpoint beforehand, so the helper's first status read finds it halted. That is
// reported as information and not as a failure: the helper clears it, carries on with the normal
// sequence and still returns 0.
TEST_F(DeviceHelpersTest, HaltTestFirstClearsAnEndpointFoundHalted) {
  Plug("three-languages");
  ConfigureBulkIn();
  ASSERT_EQ(device->HaltEndPoint(0x81), 0);
  EXPECT_EQ(KXDevice_HaltEndPointTest(device.get(), &logger, 0x81), 0) << logger.All();
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "Endpoint 0x81 is currently halted\n"));
}

// Endpoint 0x02 is not in the configuration, whose one endpoint is 0x81. Both error lines are
// expected, so the failed status read must not end the helper before it tries to set the halt.
TEST_F(DeviceHelpersTest, HaltTestOfAMissingEndpointReportsEveryFailedStep) {
  Plug("three-languages");
  ASSERT_EQ(device->SetConfiguration(1), 0);
  EXPECT_LT(KXDevice_HaltEndPointTest(device.get(), &logger, 0x02), 0);
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Endpoint GetStatus request failed for endpoint 0x02\n"));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Setting feature endpoint halt failed for endpoint 0x02\n"));
}

// Success is 1, not 0, and failure is 0x40000000, which is positive as a signed 32-bit value.
// Testing this helper's result for a negative number would therefore miss the failure.
TEST_F(DeviceHelpersTest, ValidatePointersAcceptsAFullContext) {
  Plug("three-languages");
  auto services = std::make_unique<CXhciTestServices>();
  context.pTestServices = services.get();
  // The three outputs start as null, so finding the context's own pointers in them afterwards
  // proves that the call stored them.
  CXhciTestServices* outServices = nullptr;
  CDevice* outDevice = nullptr;
  KXLogger* outLogger = nullptr;
  EXPECT_EQ(KXDevice_ValidatePointers(&context, &outServices, &outDevice, &outLogger), 1);
  EXPECT_EQ(outServices, services.get());
  EXPECT_EQ(outDevice, device.get());
  EXPECT_EQ(outLogger, &logger);
  EXPECT_TRUE(logger.lines.empty());
}

struct WakeCase {
  const char* profile;
  bool succeeds;
  uint8_t configuration;  // the one in use afterwards
  std::vector<std::string> errors;
};

class RemoteWakeupTest : public DeviceHelpersTest, public ::testing::WithParamInterface<WakeCase> {};

// The helper has to walk the configurations and look at the attributes byte of each. In
// remote-wake, configuration 1 has 0x80 and configuration 2 has 0xA0; only the second has the
// remote wakeup bit 0x20, so the device ends up in configuration 2. The test then asks the device
// itself instead of relying on the return code alone.
TEST_P(RemoteWakeupTest, EnablesOnTheFirstConfigurationThatAnnouncesIt) {
  const WakeCase& c = GetParam();
  Plug(c.profile);
  const RETURN_CODE result = KXHelper_EnableRemoteWakeupOnDevice(nullptr, device.get(), &logger);
  EXPECT_EQ(result >= 0, c.succeeds) << std::hex << result << "\n" << logger.All();
  unsigned char current = 0;
  // GetConfiguration is expected to return 1 on success, unlike SetConfiguration, which returns 0.
  // The configuration number comes back through the pointer.
  ASSERT_EQ(device->GetConfiguration(&current), 1);
  EXPECT_EQ(current, c.configuration);
  for (const auto& text : c.errors) EXPECT_TRUE(Logged(TEST_STATUS_ERROR, text)) << text << "\n" << logger.All();
  if (c.succeeds) {
    uint16_t status = 0;
    // Reads the two-byte device status. Bit 1, value 2, is remote wakeup enabled, so the mask
    // drops the other bits, such as self-powered in bit 0.
    ASSERT_GE(device->GetStatus(TS_RECIPIENT_DEVICE, 0, 2, &status), 0);
    EXPECT_EQ(status & 2, 2) << "remote wakeup enabled";
  }
}

// In wake-refused the only configuration announces remote wakeup with 0xA0, but the device stalls
// the SET_FEATURE request. The call fails with both error lines, and configuration 1 stays
// selected because choosing it came before the refused request.
INSTANTIATE_TEST_SUITE_P(
    Devices, RemoteWakeupTest,
    ::testing::Values(WakeCase{"remote-wake", true, 2, {}},
                      WakeCase{"wake-refused", false, 1,
                               {"Enable remote wakeup for the device failed\n",
                                "Failed to enable remote wakeup on the device\n"}}));

// The one configuration of this profile has attributes 0x80, without the remote wakeup bit.
// Finding no candidate counts as success, and the device must not be configured as a side effect.
TEST_F(DeviceHelpersTest, RemoteWakeupWithoutAnyConfigurationForItLeavesTheDeviceAlone) {
  Plug("three-languages");
  EXPECT_GE(KXHelper_EnableRemoteWakeupOnDevice(nullptr, device.get(), &logger), 0) << logger.All();
  // Starts at 9 so that the 0 checked below has to come from the device and cannot be a leftover
  // initial value.
  unsigned char current = 9;
  ASSERT_EQ(device->GetConfiguration(&current), 1);
  EXPECT_EQ(current, 0) << "not configured";
}

// A result of 0 stands for any non-negative return, and only then is the capable flag compared.
// Other results must match exactly, and the flag in those rows says nothing about the output.
struct LtmCase {
  const char* profile;
  uint32_t result;
  bool capable;
  std::vector<unsigned> tags;
};

class LtmTest : public DeviceHelpersTest, public ::testing::WithParamInterface<LtmCase> {};

TEST_P(LtmTest, ReadsTheLtmBitOfTheSuperSpeedCapability) {
  const LtmCase& c = GetParam();
  Plug(c.profile);
  AssertionTags seen;
  // Starts as the opposite of the expected answer, so a successful call that forgets to write the
  // output fails the comparison.
  bool capable = !c.capable;
  const RETURN_CODE result = Check_LTMCapability(helper.get(), &capable);
  if (c.result == 0) {
    EXPECT_GE(result, 0) << logger.All();
    EXPECT_EQ(capable, c.capable);
  } else {
    EXPECT_EQ(U(result), c.result) << logger.All();
  }
  EXPECT_EQ(seen.tags, c.tags);
}

// The ltm set has a SuperSpeed capability, 0A 10 03, whose attributes byte 02 carries the LTM bit.
// The usb2-ext-only set is readable but holds just a capability of type 02, so the failure is a
// missing capability with tag 176. The three-languages profile has no BOS at all: the read itself
// fails, which gives a different code and two tags, 71 and then 165.
INSTANTIATE_TEST_SUITE_P(Devices, LtmTest,
                         ::testing::Values(LtmCase{"ltm", 0, true, {}},
                                           LtmCase{"usb2-ext-only", 0x8000400C, false, {176}},
                                           LtmCase{"three-languages", 0x80004008, false, {71, 165}}));

// The ltm profile serves here too, because its set has a second capability of type 0x0A after the
// SuperSpeed one. Removing it from the profile would break this test but not the LTM one.
TEST_F(DeviceHelpersTest, Gen2CapableWhenTheSetHoldsASuperSpeedPlusCapability) {
  Plug("ltm");
  EXPECT_TRUE(IsGen2Capable(*helper, device.get()));
}

// A device without a BOS set gives no answer either way, and the helper reports that by throwing
// instead of returning false. Callers have to be ready for the exception.
TEST_F(DeviceHelpersTest, Gen2QuestionWithoutABosSetThrows) {
  Plug("three-languages");
  EXPECT_THROW(IsGen2Capable(*helper, device.get()), KXRunTimeException);
}

// Answers the list question with the item given (or no answer at all).
class ChoosingOperator : public CUserInput {
 public:
  // Models a dialog that reports success although nothing was picked. It differs from -1, where
  // the call itself returns a failure code.
  static constexpr int kClosedWithoutChoosing = -2;
  int choice = -1;
  std::string prompt;
  PromptNarrowItems items;
  // Records the question before looking at the choice, so prompt and items are available even when
  // the answer is a refusal. The list is copied by value, which lets the test inspect it after the
  // caller's own list is gone.
  RETURN_CODE GetSelectionFromList(const char* text, const PromptNarrowItems* list, uint32_t* index, uint32_t,
                                   CTUGuiEvent*, WINDOW_ARGS*) override {
    prompt = text;
    items = *list;
    if (choice == -1) return static_cast<RETURN_CODE>(0x80005001u);
    if (choice == kClosedWithoutChoosing) return 0;  // the index is left as it was
    *index = static_cast<uint32_t>(choice);
    return 0;
  }
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent*, const char16_t*, WINDOW_ARGS*) override {
    return 0;
  }
  RETURN_CODE TerminateDialog() override { return 0; }
};

// Covers the three listed answers, answers beyond the list, the two ways of not answering, and
// then missing pieces of the context. Plug is needed because a null device is itself one of the
// rejected cases.
TEST_F(DeviceHelpersTest, PowerConnectionIsTheOperatorsChoice) {
  Plug("three-languages");
  CXhciTestServices services;
  ChoosingOperator person;
  context.pTestServices = &services;
  context.pUserInput = &person;
  TS_POWER_TYPE type = TS_POWER_NONE;
  // Indexes 0 to 2 map to the three items in the order shown. An index past the list, here 3 and
  // 7, still counts as an answer: the call returns 1 and stores TS_POWER_NONE.
  for (const auto& [choice, expected] : std::vector<std::pair<int, TS_POWER_TYPE>>{
           {0, TS_POWER_STANDARD_USB}, {1, TS_POWER_TYPE_C_CURRENT}, {2, TS_POWER_DELIVERY}, {3, TS_POWER_NONE},
           {7, TS_POWER_NONE}}) {
    person.choice = choice;
    EXPECT_EQ(KXCommon_GetConnectionPowerType(&context, &type), 1);
    EXPECT_EQ(type, expected) << choice;
  }
  EXPECT_EQ(person.prompt, "Select power connection for DUT");
  EXPECT_EQ(person.items, (PromptNarrowItems{"Standard USB Current", "USB Type-C\u2122 Current", "Power Delivery"}));
  // Both ways of not answering must give 0x40000000 and leave the type alone. In the second the
  // dialog returns 0 without touching the index, so the helper can notice it only if the index
  // started at a value it recognises as no choice. That value has to differ from 3 and 7, which
  // count as answers above.
  for (const int none : {-1, ChoosingOperator::kClosedWithoutChoosing}) {
    person.choice = none;
    // Set to a real power type each time round, so an unwanted write of TS_POWER_NONE would show.
    type = TS_POWER_DELIVERY;
    EXPECT_EQ(KXCommon_GetConnectionPowerType(&context, &type), 0x40000000) << none;
    EXPECT_EQ(type, TS_POWER_DELIVERY) << "no answer stores nothing";
  }
  context.pUserInput = nullptr;
  EXPECT_EQ(KXCommon_GetConnectionPowerType(&context, &type), 0x40000000) << "nobody to ask";
  context.pUserInput = &person;
  // With the user input back in place, the null device is the one thing wrong, so the abort line
  // belongs to the argument check and not to a missing operator.
  context.pDevice = nullptr;
  EXPECT_EQ(KXCommon_GetConnectionPowerType(&context, &type), 0x40000000);
  EXPECT_TRUE(Logged(TEST_STATUS_ABORT, "Invalid arguments received\n"));
  // services and person are locals of this test, while the context lives on in the fixture until
  // after TearDown. Clearing the pointers keeps it from holding addresses of destroyed objects.
  context.pTestServices = nullptr;
  context.pUserInput = nullptr;
}

// ---- helpers over bytes in memory

struct ValidateCase {
  bool logger, services, device;
  std::vector<std::string> lines;
};

// Derives from CTestServices but not from CXhciTestServices. A pointer to it is not null and still
// must be turned down, so the validation has to look at the actual type and not just test for
// null.
class OtherServices : public CTestServices {
 public:
  int CancelIo(kx::platform::devio::Overlapped*) override { return 0; }
};

class ValidatePointersTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidatePointersTest, LogsOnlyWhatIsMissing) {
  const ValidateCase& c = GetParam();
  CaptureLogger logger;
  CaptureLogger appLogger;
  // Installs a fallback log, which receives the messages when the context has no logger. It is a
  // local object, so it has to be taken out again before the test returns.
  CAppState::Log(&appLogger);
  OtherServices other;  // test services of another kind count as none
  auto xhci = std::make_unique<CXhciTestServices>();
  _USB_DEVICE_DESCRIPTOR descriptor{};
  // Built with no interface and no endpoint 0, which is enough because validation only passes the
  // pointer on and sends nothing to the device.
  CDevice device(nullptr, 1, &descriptor, UsbSuperSpeed, 0, 1, 0, 0, 1, nullptr);
  // The cast gives both arms of the conditional a common type. CXhciTestServices and OtherServices
  // are unrelated siblings, so without it the expression would not compile.
  tagKX_IOPTRS context{c.services ? static_cast<CTestServices*>(xhci.get()) : &other, c.device ? &device : nullptr,
                       c.logger ? &logger : nullptr, nullptr, 0};
  CXhciTestServices* s = nullptr;
  CDevice* d = nullptr;
  KXLogger* l = nullptr;
  EXPECT_EQ(KXDevice_ValidatePointers(&context, &s, &d, &l), 0x40000000);
  CAppState::Log(nullptr);
  // Messages are expected in the context's own logger if it has one and in the application log
  // otherwise. The comparison below is for the whole list, so order and count matter too.
  const CaptureLogger& used = c.logger ? logger : appLogger;
  std::vector<std::string> texts;
  for (const auto& line : used.lines) {
    EXPECT_EQ(line.status, TEST_STATUS_ABORT);
    texts.push_back(line.text);
  }
  EXPECT_EQ(texts, c.lines);
}

// With all three parts missing, one call reports all three, in the order logger, services, device.
// Validation must not stop at the first gap.
INSTANTIATE_TEST_SUITE_P(
    Contexts, ValidatePointersTest,
    ::testing::Values(
        ValidateCase{true, true, false, {"Invalid input arguments received: NULL Device Under Test."}},
        ValidateCase{true, false, true, {"Invalid input arguments received: NULL test services."}},
        ValidateCase{false, false, false,
                     {"Invalid input arguments received: NULL log subsystem.",
                      "Invalid input arguments received: NULL test services.",
                      "Invalid input arguments received: NULL Device Under Test."}}));

// A null context is reported once, as an internal error. The separate messages about logger,
// services and device must not follow, and the single line goes to the application log.
TEST(ValidatePointersNoContext, ClearsEveryOutputAndBlamesTheContext) {
  CaptureLogger appLogger;
  CAppState::Log(&appLogger);
  // The value 1 is just a non-null marker that is not dereferenced. It makes sure the nulls found
  // afterwards were written by the call and were not there from the start.
  auto* s = reinterpret_cast<CXhciTestServices*>(1);
  auto* d = reinterpret_cast<CDevice*>(1);
  auto* l = reinterpret_cast<KXLogger*>(1);
  EXPECT_EQ(KXDevice_ValidatePointers(nullptr, &s, &d, &l), 0x40000000);
  CAppState::Log(nullptr);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(l, nullptr);
  ASSERT_EQ(appLogger.lines.size(), 1u);
  EXPECT_EQ(appLogger.lines[0].text, "Internal Error: NULL KX_PTRS object.");
}

struct LanguageCase {
  uint16_t id;
  const char* name;
  uint32_t result;
};

class LanguageNameTest : public ::testing::TestWithParam<LanguageCase> {};

// The buffer has 28 characters because the longest name, "CROATIAN / SERBIAN_CYRILLIC", has 27
// plus the terminator. Filling it with 'x' first means the helper has to write the terminator
// itself. A longer name in the table would need a larger buffer at every caller.
TEST_P(LanguageNameTest, NamesTheLanguage) {
  char name[28];
  std::fill(std::begin(name), std::end(name), 'x');
  EXPECT_EQ(U(KXDevice_GetLanguageIDDescription(GetParam().id, name)), GetParam().result);
  EXPECT_STREQ(name, GetParam().name);
}

// A language ID holds the primary language in the low 10 bits and the sub-language above them.
// 0x0C09 is primary 9 with sub-language 3, and 0x3809 is primary 9 with sub-language 14, which
// falls back to the plain name. An unknown ID returns 0x40000000 but still fills in a name, which
// the string test relies on to show text for 0x0500.
INSTANTIATE_TEST_SUITE_P(
    Ids, LanguageNameTest,
    ::testing::Values(LanguageCase{0x0409, "ENGLISH_US", 0}, LanguageCase{0x0412, "KOREAN", 0},
                      LanguageCase{0x0C09, "ENGLISH_AUS", 0}, LanguageCase{0x0009, "ENGLISH", 0},
                      LanguageCase{0x3809, "ENGLISH", 0},  // sub-language 14 has no name of its own
                      LanguageCase{0x0C1A, "CROATIAN / SERBIAN_CYRILLIC", 0},  // the longest name
                      LanguageCase{0xF0FF, "HID_VENDOR_DEFINED_1", 0}, LanguageCase{0x08FF, "RESERVED_FOR_HID_CLASS_USE", 0},
                      LanguageCase{0x0000, "NEUTRAL", 0}, LanguageCase{0x0500, "UNKNOWN LANGUAGE ID", 0x40000000},
                      LanguageCase{0x0017, "UNKNOWN LANGUAGE ID", 0x40000000}));

// The kind tells which sort of endpoint broke the rule: 1 for isochronous and 0 for interrupt.
// Each violation writes two error lines, so errorLines is twice the number of violations.
struct BandwidthCase {
  const char* name;
  std::vector<uint8_t> set;
  _USB_DEVICE_SPEED speed;
  uint32_t result;
  int kind;  // -1: left as it was
  size_t errorLines;
};

class BandwidthTest : public ::testing::TestWithParam<BandwidthCase> {};

// The helper takes a non-const pointer, so the test works on its own copy of the set. The kind
// starts at 0x55, a value that is neither 0 nor 1, to show whether it was written at all.
TEST_P(BandwidthTest, AlternateSettingZeroHoldsNoBandwidth) {
  const BandwidthCase& c = GetParam();
  std::vector<uint8_t> set = c.set;
  CaptureLogger logger;
  unsigned char kind = 0x55;
  EXPECT_EQ(U(KXDevice_CheckBandWidth(reinterpret_cast<_USB_CONFIGURATION_DESCRIPTOR*>(set.data()), c.speed, &kind,
                                      &logger)),
            c.result);
  EXPECT_EQ(kind, c.kind < 0 ? 0x55 : c.kind);
  EXPECT_EQ(logger.lines.size(), c.errorLines) << logger.All();
}

// Configuration header, interface (alternate 0 or 1, n endpoints), endpoints.
const std::vector<uint8_t> kInterrupt1024 = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                                             0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,
                                             0x07, 0x05, 0x81, 0x03, 0x00, 0x04, 0x01};
const std::vector<uint8_t> kIsochInBoth = {0x09, 0x02, 0x2C, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                                           0x09, 0x04, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x00,
                                           0x05, 0x24, 0x01, 0x00, 0x00,  // a class descriptor between
                                           0x07, 0x05, 0x81, 0x01, 0xC0, 0x00, 0x01,
                                           0x09, 0x04, 0x00, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00,
                                           0x07, 0x05, 0x82, 0x01, 0xC0, 0x00};
// Two offending endpoints in alternate setting 0: an isochronous one of 16 bytes, then an
// interrupt one of 512. The order decides the expected kind, since the last violation wins.
const std::vector<uint8_t> kTwoViolations = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                                             0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,
                                             0x07, 0x05, 0x81, 0x01, 0x10, 0x00, 0x01,
                                             0x07, 0x05, 0x82, 0x03, 0x00, 0x02, 0x01};
// Takes the vector by value, so the shared sets above stay unchanged, and calls can be nested to
// alter two bytes.
std::vector<uint8_t> WithByte(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// The same interrupt endpoint of 1024 bytes is a violation at high speed and SuperSpeed but passes
// at full speed. Offset 27 in kIsochInBoth is the low byte of the first endpoint's packet size;
// changing C0 to 00 makes it zero, which reserves nothing. In EndpointPastTheEnd the endpoint
// starts at 18 and claims 8 bytes, so it would end at 26 while the set is 25 long. A zero length
// must end the walk, or it would not advance.
INSTANTIATE_TEST_SUITE_P(
    Sets, BandwidthTest,
    ::testing::Values(
        BandwidthCase{"InterruptHighSpeed", kInterrupt1024, UsbHighSpeed, 0x80000000, 0, 2},
        BandwidthCase{"InterruptFullSpeed", kInterrupt1024, UsbFullSpeed, 0, -1, 0},
        BandwidthCase{"InterruptSuperSpeed", kInterrupt1024, UsbSuperSpeed, 0x80000000, 0, 2},
        BandwidthCase{"IsochOnlyInAlternateOne", WithByte(kIsochInBoth, 27, 0x00), UsbHighSpeed, 0, -1, 0},
        BandwidthCase{"IsochInAlternateZero", kIsochInBoth, UsbFullSpeed, 0x80000000, 1, 2},
        // Every violation is reported; the kind is the last one's.
        BandwidthCase{"TwoViolations", kTwoViolations, UsbHighSpeed, 0x80000000, 0, 4},
        BandwidthCase{"TotalLengthZero", WithByte(WithByte(kInterrupt1024, 2, 0), 3, 0), UsbHighSpeed, 0, -1, 0},
        // An endpoint whose bLength reaches past wTotalLength is not read.
        BandwidthCase{"EndpointPastTheEnd", WithByte(kInterrupt1024, 18, 0x08), UsbHighSpeed, 0, -1, 0},
        BandwidthCase{"ZeroLengthEndsTheWalk", WithByte(kInterrupt1024, 9, 0x00), UsbHighSpeed, 0, -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The logger is optional: without one the return code and the kind must be the same as in the
// InterruptHighSpeed case, and nothing may be written through the null pointer.
TEST(BandwidthNoLogger, StillFails) {
  std::vector<uint8_t> set = kInterrupt1024;
  unsigned char kind = 9;
  EXPECT_EQ(U(KXDevice_CheckBandWidth(reinterpret_cast<_USB_CONFIGURATION_DESCRIPTOR*>(set.data()), UsbHighSpeed,
                                      &kind, nullptr)),
            0x80000000u);
  EXPECT_EQ(kind, 0);
}

// otherSpeed asks about the descriptors for the speed the device is not running at, which swaps
// full and high speed in the expected class.
struct SpeedCase {
  _USB_DEVICE_SPEED speed;
  uint16_t bcdUSB;
  bool otherSpeed;
  tagKX_EP_SPEED expected;
};

class EndpointSpeedTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(EndpointSpeedTest, ClassifiesTheSpeed) {
  const SpeedCase& c = GetParam();
  EXPECT_EQ(KXDevice_DetermineEPSpeed(c.speed, c.bcdUSB, c.otherSpeed), c.expected);
}

// At full speed the bcdUSB value decides: 0x0110 gives the USB 1 class, 0x0200 the USB 2 class and
// 0x0300 is unknown. With otherSpeed set, full speed becomes high and high becomes full USB 2,
// while low speed ignores the flag. The value 9 checks that a speed outside the handled ones ends
// as unknown.
INSTANTIATE_TEST_SUITE_P(
    Speeds, EndpointSpeedTest,
    ::testing::Values(SpeedCase{UsbLowSpeed, 0x0200, true, KX_EP_SPEED_LOW},
                      SpeedCase{UsbFullSpeed, 0x0110, false, KX_EP_SPEED_FULL_USB1},
                      SpeedCase{UsbFullSpeed, 0x0200, false, KX_EP_SPEED_FULL_USB2},
                      SpeedCase{UsbFullSpeed, 0x0300, false, KX_EP_SPEED_UNKNOWN},
                      SpeedCase{UsbFullSpeed, 0x0300, true, KX_EP_SPEED_HIGH},
                      SpeedCase{UsbHighSpeed, 0x0200, false, KX_EP_SPEED_HIGH},
                      SpeedCase{UsbHighSpeed, 0x0200, true, KX_EP_SPEED_FULL_USB2},
                      SpeedCase{UsbSuperSpeed, 0x0320, false, KX_EP_SPEED_SUPER},
                      SpeedCase{UsbSuperSpeedPlus, 0x0320, false, KX_EP_SPEED_SUPER_PLUS_GEN2X1},
                      SpeedCase{UsbSuperSpeedPlusGen1x2, 0x0320, false, KX_EP_SPEED_SUPER_PLUS_GEN1X2},
                      SpeedCase{UsbSuperSpeedPlusGen2x2, 0x0320, false, KX_EP_SPEED_SUPER_PLUS_GEN2X2},
                      SpeedCase{static_cast<_USB_DEVICE_SPEED>(9), 0x0320, false, KX_EP_SPEED_UNKNOWN}));

// remainingAfter is counted from the returned interface, so the pointer and the count can go
// straight into the next call. When the result is null, the rows expect it to be 0.
struct EndpointCountCase {
  const char* name;
  std::vector<uint8_t> bytes;  // starts at an interface descriptor
  unsigned short remaining;    // 0: the whole block
  int nextAt;                  // offset of the returned interface, -1 for null
  unsigned char count;
  unsigned short remainingAfter;
};

class EndpointCountTest : public ::testing::TestWithParam<EndpointCountCase> {};

// count starts at 0xEE so that an expected 0 must have been written by the helper.
TEST_P(EndpointCountTest, CountsUpToTheNextInterface) {
  const EndpointCountCase& c = GetParam();
  // The block on the heap at its exact size, so a read past it is caught.
  auto block = std::make_unique<unsigned char[]>(c.bytes.size());
  std::copy(c.bytes.begin(), c.bytes.end(), block.get());
  unsigned short remaining = c.remaining ? c.remaining : static_cast<unsigned short>(c.bytes.size());
  unsigned char count = 0xEE;
  const unsigned char* next = KXDevice_GetNumEndpointsAndReturnNextInterface(block.get(), &remaining, &count);
  EXPECT_EQ(next, c.nextAt < 0 ? nullptr : block.get() + c.nextAt);
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(remaining, c.remainingAfter);
}

// In the first row 9 + 7 + 5 + 7 = 28 bytes come before the next interface and 37 - 28 = 9 remain;
// the class descriptor 05 24 is stepped over without being counted. In ZeroLengthEndsTheWalk the
// count is still 1, because the type 05 is counted before the zero length stops the walk. A single
// leftover byte has no type byte behind it and is left alone, and a first length of 0x20 in a
// 9-byte block ends the walk at once.
INSTANTIATE_TEST_SUITE_P(
    Blocks, EndpointCountTest,
    ::testing::Values(
        EndpointCountCase{"TwoEndpointsThenInterface",
                          {0x09, 0x04, 0, 0, 2, 0, 0, 0, 0, 0x07, 0x05, 0x81, 2, 0, 2, 0, 0x05, 0x24, 1, 0, 0,
                           0x07, 0x05, 0x02, 2, 0, 2, 0, 0x09, 0x04, 1, 0, 0, 0, 0, 0, 0},
                          0, 28, 2, 9},
        EndpointCountCase{"LastInterfaceRunsOut",
                          {0x09, 0x04, 0, 0, 1, 0, 0, 0, 0, 0x07, 0x05, 0x81, 2, 0, 2, 0}, 0, -1, 1, 0},
        EndpointCountCase{"ZeroLengthEndsTheWalk", {0x09, 0x04, 0, 0, 1, 0, 0, 0, 0, 0x00, 0x05, 0, 0}, 0, -1, 1, 0},
        EndpointCountCase{"OneByteLeftIsNotRead", {0x09, 0x04, 0, 0, 1, 0, 0, 0, 0, 0x07}, 0, -1, 0, 0},
        EndpointCountCase{"OverlongFirstDescriptor", {0x20, 0x04, 0, 0, 1, 0, 0, 0, 0}, 0, -1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// count is reset to 0 even when another argument is null, so a caller that reads it without
// looking at the returned pointer sees no endpoints. It is set back to 7 in between so the second
// call has to clear it again.
TEST(EndpointCountNull, NullArgumentsGiveNullAndZero) {
  unsigned char count = 7;
  unsigned short remaining = 9;
  EXPECT_EQ(KXDevice_GetNumEndpointsAndReturnNextInterface(nullptr, &remaining, &count), nullptr);
  EXPECT_EQ(count, 0);
  const unsigned char bytes[2] = {2, 4};
  count = 7;
  EXPECT_EQ(KXDevice_GetNumEndpointsAndReturnNextInterface(bytes, nullptr, &count), nullptr);
  EXPECT_EQ(count, 0);
}

}  // namespace
