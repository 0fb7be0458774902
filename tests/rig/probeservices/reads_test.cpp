// Descriptor reads end to end: the helper, the configuration and the BOS set
// read a device of the simulated bench through the driver channel. Each device
// profile of descriptor_bench.json shows one of the reads' cases.
#include <probeservices/bos_descriptor.h>
#include <probeservices/config_descriptor.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>
#include <desckit/debug_caps.h>
#include <rigservices/device.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../rigservices/bench_fixture.h"
#include <kxtest/capture_logger.h>

namespace {

// Checks descriptor reads by plugging device profiles into a simulated bench and comparing return
// codes, log lines and output arguments with fixed values. Plug attaches and enumerates a profile,
// then builds the device object and the helper around the fixture's context, so it must run before
// a test uses either. Good reads of whole sets return the number of bytes read, and failures
// return codes with the top bit set. The tests go from whole sets, interface lists and fixed-size
// reads to the set objects built on the helper, and end with stored descriptors that take the
// place of the bus.
constexpr uint8_t kSuperSpeedPort = 3;
constexpr uint8_t kHighSpeedPort = 1;

// A file that can't be opened raises no error here: the stream yields an empty string, which SetUp
// turns into a test failure. Without KX_TEST_SOURCE_DIR the path is taken from the working
// directory.
std::string BenchText() {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  std::ifstream file(std::string(source ? source : ".") + "/tests/rig/probeservices/descriptor_bench.json");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Failure codes are negative as RETURN_CODE. The cast keeps the bits, so a result can be compared
// with an unsigned literal such as 0x8000400B.
uint32_t U(RETURN_CODE code) { return static_cast<uint32_t>(code); }

class ReadsTest : public rstest::BenchFixture {
 protected:
  void SetUp() override {
    // Being static, the text is read from disk once per process and shared by the tests that run
    // in it.
    static const std::string text = BenchText();
    ASSERT_FALSE(text.empty()) << "descriptor_bench.json not found";
    StartBench(text.c_str());
    context.pLogger = &logger;
  }
  // Teardown goes against the order of construction: the helper was built on the context that
  // points to the device, and the device holds a raw pointer to the base fixture's iface, so both
  // go before the base class tears down.
  void TearDown() override {
    helper.reset();
    device.reset();
    BenchFixture::TearDown();
  }

  // Plugs the profile in, enumerates it and makes it the device under test.
  void Plug(const char* profile, bool highSpeed = false) {
    const uint8_t port = highSpeed ? kHighSpeedPort : kSuperSpeedPort;
    // Attach reports success as an empty optional, so a value here means the profile was not
    // plugged in.
    ASSERT_EQ(bench->Attach(0, port, profile), std::nullopt);
    if (highSpeed) {
      // A USB 2 port enables its device only after a port reset.
      ASSERT_EQ(iface->ResetRootHubPort(port), 0);
      // Enumeration has to wait until the reset has brought the device to the Default state,
      // because USB assigns an address from that state.
      ASSERT_TRUE(rstest::AwaitCondition([&] { return bench->Device(profile)->State() == rigsim::DeviceState::Default; }));
    }
    const rstest::Enumerated e = Enumerate(port, highSpeed ? 2 : 3);
    // The device object gets a zeroed descriptor, so the nonzero ids and versions that the tests
    // expect can't come from this argument.
    _USB_DEVICE_DESCRIPTOR descriptor{};
    device = std::make_unique<CDevice>(iface.get(), e.address, &descriptor, highSpeed ? UsbHighSpeed : UsbSuperSpeed,
                                       0, port, 0, 0, e.slot, e.ep0);
    // A second Plug in one test has just destroyed the previous device object, so the context must
    // point to the new one before a helper is built on it.
    context.pDevice = device.get();
    helper = std::make_unique<CXhciHelper>(&context);
  }

  // Text and status must both match exactly. Some messages end in a newline and others don't, so
  // an expected line has to carry the newline where the logger received one.
  bool Logged(const std::string& text, TEST_STATUS status) const {
    for (const auto& line : logger.lines)
      if (line.text == text && line.status == status) return true;
    return false;
  }

  CaptureLogger logger;
  tagKX_IOPTRS context{};
  std::unique_ptr<CDevice> device;
  std::unique_ptr<CXhciHelper> helper;
};

// ---- whole configuration sets

struct ConfigCase {
  const char* profile;
  // For a good read this is the byte count, which FullConfigTable also expects in wTotalLength;
  // otherwise it is the failure code.
  uint32_t result;
  const char* line;  // the line that tells why (nothing for a good read)
  TEST_STATUS status;
};

class FullConfigTable : public ReadsTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(FullConfigTable, ReadsOrRefusesTheSetWithTheLineThatSaysWhy) {
  const ConfigCase& c = GetParam();
  Plug(c.profile);
  // The pointer starts out non-null, so the null expected after a refusal proves that the read
  // cleared it.
  _USB_CONFIGURATION_DESCRIPTOR* set = reinterpret_cast<_USB_CONFIGURATION_DESCRIPTOR*>(0x1);
  const RETURN_CODE result = helper->GetFullConfigDescriptor(0, &set);
  CMallocMemCleanup release(&set);
  EXPECT_EQ(U(result), c.result);
  // A row with a line is a refusal: the set must be null and the reason logged with the given
  // status. A row without one must hand out a set.
  if (c.line) {
    EXPECT_EQ(set, nullptr);
    EXPECT_TRUE(Logged(c.line, c.status)) << logger.All();
  } else {
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->wTotalLength, c.result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, FullConfigTable,
    ::testing::Values(
        ConfigCase{"functions", 0x3E, nullptr, 0},
        ConfigCase{"config-short", 0x8000400B, "Get Full Configuration descriptor failed for Configuration index 0x00.",
                   TEST_STATUS_ABORT},
        // Refused like a short header, before anything is allocated.
        ConfigCase{"config-total-4", 0x8000400B,
                   "Get configuration descriptor failed for Configuration Descriptor. (Index = 0, Status = 0x8000400B)",
                   TEST_STATUS_ABORT},
        ConfigCase{"config-wrong-type", 0x80000000, "Invalid Configuration descriptor type : 0x07. (expected 0x02)",
                   TEST_STATUS_ERROR}),
    [](const auto& info) {
      // Test names in gtest may hold only letters, digits and underscores, so "config-total-4"
      // becomes "config_total_4".
      std::string name = info.param.profile;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

// The block holds the header read's total: a set that answers a smaller
// wTotalLength in its full read is handed out as read; one that claims more
// than the block holds is refused.
class ChangingSetTest : public ReadsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChangingSetTest, AShrunkSetIsHandedOutAGrownOneIsNot) {
  const bool grows = GetParam();
  Plug(grows ? "sets-grow" : "sets-shrink");
  _USB_CONFIGURATION_DESCRIPTOR* config = nullptr;
  const RETURN_CODE configRead = helper->GetFullConfigDescriptor(0, &config);
  CMallocMemCleanup releaseConfig(&config);
  _USB_BOS_DESCRIPTOR* bos = nullptr;
  const RETURN_CODE bosRead = helper->GetFullBOSDescriptor(&bos, 0x0320, nullptr, nullptr);
  CMallocMemCleanup releaseBos(&bos);
  if (grows) {
    // A grown set has a code of its own, 0x8000400C, which tells it from a short read's
    // 0x8000400B.
    EXPECT_EQ(U(configRead), 0x8000400Cu);
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(U(bosRead), 0x8000400Cu);
    EXPECT_EQ(bos, nullptr);
  } else {
    // The return value counts the bytes of the full read, not the set's own claim: 0x12 (18) bytes
    // came back although wTotalLength now says 9. The BOS set below does the same with 12 bytes
    // and a claim of 5.
    EXPECT_EQ(configRead, 0x12);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->wTotalLength, 9);
    EXPECT_EQ(bosRead, 0x0C);
    ASSERT_NE(bos, nullptr);
    EXPECT_EQ(bos->wTotalLength, 5);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, ChangingSetTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Grows" : "Shrinks"); });

// An interface descriptor shorter than its record is still listed: its
// number and alternate setting lie inside the set.
TEST_F(ReadsTest, AShortInterfaceDescriptorIsListedByItsNumber) {
  Plug("short-interface");
  std::vector<uint8_t> interfaces;
  // The list call returns the size of the set it walked, here 22 bytes, and not the number of
  // interfaces found.
  EXPECT_EQ(helper->GetListOfAllInterfaces(0, interfaces), 0x16);
  EXPECT_EQ(interfaces, (std::vector<uint8_t>{0, 1}));
}

// A second association before the first has its interfaces is tag 263, and
// the walk ends there.
TEST_F(ReadsTest, AnAssociationInsideAnotherIsAssertionTag263) {
  Plug("nested-association");
  std::vector<uint8_t> interfaces;
  // The nested association is logged as an assertion, yet the call still returns the set's 0x34
  // bytes, and interface 0, found before the walk ended, stays in the list. The broken association
  // further down returns 0x80000000 instead.
  EXPECT_EQ(helper->GetListOfAllInterfaces(0, interfaces), 0x34);
  EXPECT_EQ(interfaces, (std::vector<uint8_t>{0}));
  EXPECT_NE(logger.All().find("9.6.4.3"), std::string::npos) << logger.All();
}

// The first descriptor of the whole BOS set is checked again: each wrong
// field has its line, and the set is not handed out.
TEST_F(ReadsTest, AWholeBosSetWhoseHeaderIsWrongIsRefusedWithALinePerField) {
  for (const auto& [profile, lengthWrong] : {std::pair{"bos-full-wrong-type", false}, std::pair{"bos-full-wrong-both", true}}) {
    SCOPED_TRACE(profile);
    // Both profiles share one logger, so without this the type line from the first round could
    // satisfy the check in the second.
    logger.lines.clear();
    Plug(profile);
    _USB_BOS_DESCRIPTOR* set = nullptr;
    EXPECT_EQ(U(helper->GetFullBOSDescriptor(&set, 0x0320, nullptr, nullptr)), 0x80000000u);
    EXPECT_EQ(set, nullptr);
    EXPECT_TRUE(Logged("Invalid BOS descriptor type : 0x0E\n", TEST_STATUS_ERROR)) << logger.All();
    // The comparison works both ways: the length line must be present for the second profile and
    // absent for the first. It starts with "Invalid", while the line for a wrong length in the
    // header read starts with "Incorrect", so the text shows which check refused the set.
    EXPECT_EQ(Logged("Invalid BOS descriptor length : 0x06\n", TEST_STATUS_ERROR), lengthWrong) << logger.All();
    // The port must be free again before the next round attaches its profile to it.
    ASSERT_EQ(bench->Detach(0, kSuperSpeedPort), std::nullopt);
  }
}

// The count of the export and of the helper: the count is written only when
// the read succeeds and asked for, and the helper's line for a failed release
// read is its own.
TEST_F(ReadsTest, TheConfigurationCountIsWrittenOnlyFromAGoodReadAndOnlyWhenAsked) {
  Plug("functions");
  // A null count is allowed: the call still reads the 18-byte device descriptor and returns its
  // size.
  EXPECT_EQ(KXHelper_GetNumberOfConfigurationDeviceSupports(nullptr, device.get(), &logger, nullptr, false), 18);
  // 0xEE is a marker that no read here would produce, so finding it unchanged after the failure
  // shows that the count was not written.
  uint8_t count = 0xEE;
  EXPECT_LT(KXHelper_GetNumberOfConfigurationDeviceSupports(nullptr, device.get(), &logger, &count, true), 0)
      << "a SuperSpeed device has no device qualifier";
  EXPECT_EQ(count, 0xEE);

  logger.lines.clear();
  EXPECT_EQ(U(KXHelper_GetNumberOfConfigurationDeviceSupports(nullptr, nullptr, &logger, &count, false)), 0x80008008u);
  ASSERT_EQ(logger.lines.size(), 1u) << logger.All();
  EXPECT_EQ(logger.lines[0].text, "NULL pointer: cannot retrieve USB Version number");

  logger.lines.clear();
  // This helper is built on a context without a device. It fails with the same code as the export
  // but logs a different line.
  context.pDevice = nullptr;
  CXhciHelper alone(&context);
  EXPECT_EQ(U(alone.GetNumberOfConfigurationDeviceSupports(&count, false)), 0x80008008u);
  EXPECT_TRUE(Logged("Couldn't get USB Version of Device Under Test", TEST_STATUS_ERROR)) << logger.All();
}

// A two-lane SuperSpeed device has no other-speed configuration either: the
// count is 0 without a request.
TEST_F(ReadsTest, ATwoLaneDeviceHasNoOtherSpeedConfiguration) {
  Plug("functions");
  _USB_DEVICE_DESCRIPTOR descriptor{};
  // A second device object is laid over the device that Plug enumerated, reusing its address, slot
  // and endpoint handle. Only the speed differs, so the result depends on the speed given and not
  // on the bench.
  unsigned char address = 0;
  ASSERT_EQ(device->GetAddress(&address), 0);
  CDevice twoLane(iface.get(), address, &descriptor, UsbSuperSpeedPlusGen2x2, 0, kSuperSpeedPort, 0, 0,
                  device->GetSlotID(), device->GetEP0Handle());
  context.pDevice = &twoLane;
  CXhciHelper twoLaneHelper(&context);
  // Starting from 9 shows that the 0 is really written. The return value is 0 as well, since no
  // bytes were read.
  uint8_t count = 9;
  EXPECT_EQ(twoLaneHelper.GetNumberOfConfigurationDeviceSupports(&count, true), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(ReadsTest, OtherSpeedSetOfAUsb2Device) {
  Plug("usb-200", true);
  _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
  EXPECT_EQ(helper->GetFullOtherSpeedConfigDescriptor(0, &set), 0x12);
  CMallocMemCleanup release(&set);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->bDescriptorType, 0x07);
  uint8_t count = 9;
  // The result is 10, the size of a device qualifier, so at high speed the count comes from a
  // request, unlike the SuperSpeed cases that return 0.
  EXPECT_EQ(helper->GetNumberOfConfigurationDeviceSupports(&count, true), 10);
  EXPECT_EQ(count, 1) << "from the device qualifier";
}

// ---- interface lists

TEST_F(ReadsTest, InterfaceListNamesOneInterfacePerFunction) {
  Plug("functions");
  std::vector<uint8_t> interfaces;
  EXPECT_EQ(helper->GetListOfAllInterfaces(0, interfaces), 0x3E);
  // The configuration set test counts four interfaces in three functions for this profile, so the
  // list has three entries, and 1 stands for a function with more than one interface.
  EXPECT_EQ(interfaces, (std::vector<uint8_t>{0, 1, 3}));
  EXPECT_TRUE(Logged("Interface Number 1 is the first interface for this function\n", TEST_STATUS_INFO));
}

TEST_F(ReadsTest, ABrokenAssociationIsAssertionTag263) {
  Plug("broken-association");
  std::vector<uint8_t> interfaces;
  EXPECT_EQ(U(helper->GetListOfAllInterfaces(0, interfaces)), 0x80000000u);
  EXPECT_NE(logger.All().find("9.6.4.3"), std::string::npos) << logger.All();
}

// ---- fixed-size reads

TEST_F(ReadsTest, DeviceDescriptorOfType2AndLength9WritesBothLines) {
  Plug("device-type-2");
  _USB_DEVICE_DESCRIPTOR descriptor{};
  // Both faults are logged in one call, so the wrong type doesn't end the checks before the length
  // is compared.
  EXPECT_EQ(U(helper->GetDeviceDescriptor(descriptor)), 0x80000012u);
  EXPECT_TRUE(Logged("Invalid Device Descriptor type returned : 0x02\n", TEST_STATUS_ERROR));
  EXPECT_TRUE(Logged("Incorrect Device Descriptor length : Expecting 0x12 : Received 0x09\n", TEST_STATUS_ERROR));
  // The value starts at 1 to show that a failed read sets it to 0. This differs from the
  // configuration count, which keeps its old value on failure.
  uint16_t bcdUSB = 1;
  EXPECT_EQ(U(helper->BCDUSBofDevice(&bcdUSB)), 0x80000000u);
  EXPECT_EQ(bcdUSB, 0);
}

TEST_F(ReadsTest, CountsAndValuesOfASuperSpeedDevice) {
  Plug("functions");
  uint8_t count = 9;
  EXPECT_EQ(helper->GetNumberOfConfigurationDeviceSupports(&count, true), 0);
  EXPECT_EQ(count, 0) << "no other speed at SuperSpeed, and no request";
  // Return values differ between these calls: this one gives a status, the next gives the 9 bytes
  // of the configuration header, and BCDUSBofDevice gives 0.
  EXPECT_EQ(helper->GetNumberOfConfigurations(&count, false), TEST_STATUS_SUCCESS);
  EXPECT_EQ(count, 1);
  uint8_t value = 0;
  EXPECT_EQ(helper->GetConfigValueForConfigIndex(0, &value), 9);
  EXPECT_EQ(value, 1);
  uint16_t bcdUSB = 0;
  EXPECT_EQ(helper->BCDUSBofDevice(&bcdUSB), 0);
  EXPECT_EQ(bcdUSB, 0x0320);
}

// ---- whole BOS sets

struct BosCase {
  const char* profile;
  bool highSpeed;
  // The USB version is passed in by the caller and need not match the device; the table uses this
  // to get different results from one profile.
  uint32_t bcdUSB;
  uint32_t result;
  uint32_t status;  // the raw request result
  const char* line;
};

class FullBosTable : public ReadsTest, public ::testing::WithParamInterface<BosCase> {};

TEST_P(FullBosTable, ReadsOrRefusesTheSet) {
  const BosCase& c = GetParam();
  Plug(c.profile, c.highSpeed);
  _USB_BOS_DESCRIPTOR* set = nullptr;
  RETURN_CODE status = 0;
  const RETURN_CODE result = helper->GetFullBOSDescriptor(&set, c.bcdUSB, nullptr, &status);
  CMallocMemCleanup release(&set);
  EXPECT_EQ(U(result), c.result);
  EXPECT_EQ(U(status), c.status);
  // A set is handed out only with the good result of 0x16. The row that returns 0 must leave the
  // pointer null too, so a result that isn't negative does not by itself mean there is a set.
  EXPECT_EQ(set != nullptr, c.result == 0x16);
  if (c.line) {
    EXPECT_TRUE(Logged(c.line, TEST_STATUS_ERROR)) << logger.All();
  }
}

// The version decides what a response means. At 0x0200 a stall is the expected answer and gives 0,
// while a device that does answer is refused although its 5-byte header was read, hence the raw
// status of 5. At 0x0210 the same stall is a failure and its code is returned. A total of 3 is
// refused because it is smaller than the header itself.
INSTANTIATE_TEST_SUITE_P(
    Profiles, FullBosTable,
    ::testing::Values(BosCase{"functions", false, 0x0320, 0x16, 0x16, nullptr},
                      BosCase{"functions", false, 0x0200, 0x80000000, 5, nullptr},
                      BosCase{"bos-stall", true, 0x0210, 0x80004008, 0x80004008, nullptr},
                      BosCase{"bos-stall", true, 0x0200, 0, 0x80004008, nullptr},
                      BosCase{"bos-total-3", false, 0x0320, 0x8000400B, 5, "Get BOS descriptor failed.\n"},
                      BosCase{"bos-wrong-type", false, 0x0320, 0x80000000, 5, "Invalid BOS descriptor type : 0x0E\n"},
                      BosCase{"bos-wrong-length", false, 0x0320, 0x80000000, 5,
                              "Incorrect BOS descriptor length : 0x06\n"}));

// ---- the set objects over the bus

TEST_F(ReadsTest, ConfigurationSetReadsAPrefixOrTheWholeSet) {
  Plug("functions");
  CConfigDescriptor config(*helper, 0, false);
  config.SetDevice(device.get());
  // A nonzero argument asks for that many bytes, and 0 asks for the whole set. The second read
  // replaces the 9-byte prefix with all 62 bytes, which the counts below need.
  EXPECT_EQ(config.ReadDescriptors(9), 9);
  EXPECT_EQ(config.GetRange().Length(), 9);
  EXPECT_EQ(config.ReadDescriptors(0), 0x3E);
  EXPECT_EQ(config.FunctionCount(), 3);
  EXPECT_EQ(config.InterfaceCount(), 4);
}

TEST_F(ReadsTest, ConfigurationSetRefusesMoreBytesThanItsTotalLength) {
  Plug("config-long");
  CConfigDescriptor config(*helper, 0, false);
  config.SetDevice(device.get());
  // The request for 64 bytes is answered in full, but the set's wTotalLength is 32, so the bytes
  // are refused and the range stays empty.
  EXPECT_EQ(U(config.ReadDescriptors(0x40)), 0x80000000u);
  EXPECT_TRUE(Logged("Invalid descriptor length: expected=32, bytes returned=64", TEST_STATUS_ERROR));
  EXPECT_TRUE(config.GetRange().IsEmpty());
}

TEST_F(ReadsTest, ConfigurationSetFailsWithTheShortReadsCode) {
  Plug("config-short");
  CConfigDescriptor config(*helper, 0, false);
  config.SetDevice(device.get());
  EXPECT_EQ(U(config.ReadDescriptors(0)), 0x8000400Bu);
  EXPECT_TRUE(Logged("Failure getting Configuration descriptor. (Status = 0x8000400B)", TEST_STATUS_ERROR));
  EXPECT_TRUE(config.GetRange().IsEmpty());
}

TEST_F(ReadsTest, ConfigurationSetWithoutDeviceIsRefused) {
  Plug("functions");
  CConfigDescriptor config(*helper, 0, false);
  // SetDevice was left out on purpose: the helper's context has a device, but the set object
  // doesn't fall back on it.
  EXPECT_EQ(U(config.ReadDescriptors(0)), 0x80008008u);
  EXPECT_TRUE(Logged("No Device has been set.", TEST_STATUS_ERROR));
}

TEST_F(ReadsTest, BosSetOfAUsb2DeviceKeepsOnlyTheDeviceDescriptor) {
  Plug("usb-200", true);
  CBOSDescriptor bos(*helper);
  bos.SetDevice(device.get());
  EXPECT_EQ(U(bos.ReadDescriptors()), 0x80000000u);
  // The missing BOS support is logged as information although the call returns a failure code, so
  // a caller can't judge the outcome by the log status alone.
  EXPECT_TRUE(Logged("BOS descriptors not supported for USB version 2.00 devices.", TEST_STATUS_INFO));
  EXPECT_FALSE(bos.HasBOS());
  EXPECT_EQ(bos.BcdUsb(), std::make_pair(true, uint16_t{0x0200}));
}

TEST_F(ReadsTest, BosSetOfASuperSpeedDevice) {
  Plug("functions");
  CBOSDescriptor bos(*helper);
  bos.SetDevice(device.get());
  // 0x16 is 22 bytes: the 5-byte BOS header, the 7-byte USB 2.0 extension and the 10-byte
  // SuperSpeed capability.
  EXPECT_EQ(bos.ReadDescriptors(), 0x16);
  EXPECT_EQ(bos.Length(), 0x16);
  EXPECT_NE(bos.GetSSDesc(), nullptr);
  EXPECT_NE(bos.Get20ExtensionDesc(), nullptr);
  EXPECT_EQ(bos.VID(), 0x7A5C);
}

TEST_F(ReadsTest, BosSetFailureKeepsTheDeviceDescriptor) {
  Plug("bos-wrong-type");
  CBOSDescriptor bos(*helper);
  bos.SetDevice(device.get());
  EXPECT_EQ(U(bos.ReadDescriptors()), 0x80000000u);
  EXPECT_TRUE(Logged("Failure getting BOS descriptor for USB version 3.20 device. (Status = 0x80000000)",
                     TEST_STATUS_ERROR));
  EXPECT_FALSE(bos.HasBOS());
  // The product id comes from the device descriptor, which was read before the BOS set failed and
  // is kept.
  EXPECT_EQ(bos.PID(), 0x5327);
}

TEST_F(ReadsTest, ACopyOfAPrefixHoldsOnlyThePrefix) {
  Plug("functions");
  CConfigDescriptor config(*helper, 0, false);
  config.SetDevice(device.get());
  ASSERT_EQ(config.ReadDescriptors(9), 9);
  // The copy has to go by the bytes held: sized by wTotalLength, it would take 62 bytes from a
  // block of 9.
  const CConfigDescriptor copy(config);
  EXPECT_EQ(copy.GetRange().Length(), 9) << "wTotalLength says 0x3E, but only 9 bytes are held";
  EXPECT_NE(copy.GetConfigDescriptor(), nullptr);
}

TEST_F(ReadsTest, OtherSpeedConfigurationSetIsReadWithType7) {
  Plug("usb-200", true);
  // The last argument selects the other-speed set, which has descriptor type 0x07 instead of 0x02.
  CConfigDescriptor config(*helper, 0, true);
  config.SetDevice(device.get());
  EXPECT_EQ(config.ReadDescriptors(0), 0x12);
  ASSERT_NE(config.GetConfigDescriptor(), nullptr);
  EXPECT_EQ(config.GetConfigDescriptor()->bDescriptorType, 0x07);
}

struct MaxSpeedCase {
  const char* profile;
  // Signed, so that -1 can stand for no single answer: "ssp-two" and "functions" both expect it.
  int32_t speed;
};

class MaxSpeedTable : public ReadsTest, public ::testing::WithParamInterface<MaxSpeedCase> {};

TEST_P(MaxSpeedTable, ComesFromTheOneSuperSpeedPlusCapability) {
  context.bcdUSB = 0x0320;
  Plug(GetParam().profile);
  EXPECT_EQ(static_cast<int32_t>(helper->GetUSB31MaxSpeedSupported(nullptr)), GetParam().speed);
}

INSTANTIATE_TEST_SUITE_P(Profiles, MaxSpeedTable,
                         ::testing::Values(MaxSpeedCase{"ssp-one", UsbSuperSpeedPlus}, MaxSpeedCase{"ssp-two", -1},
                                           MaxSpeedCase{"functions", -1}));

// ---- the stored debug descriptors replace the bus

TEST_F(ReadsTest, WithoutUsbInteractionTheStoredSetsAreRead) {
  static CIniArgs args;
  // The option must be in the application state before the debug capabilities are set up. They are
  // cleaned up first so that nothing from an earlier setup remains.
  args.AddArg("Debug", "NoUsbInteraction", "1");
  CAppState::SetIniArgs(args);
  CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
  CUSBDebugCapabilities::SetupUsbDebugCapabilities();
  // With no device in the context, the 25 and 127 bytes read below can't have come from the bus.
  context.pDevice = nullptr;
  CXhciHelper noDevice(&context);
  _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
  EXPECT_EQ(noDevice.GetFullConfigDescriptor(0, &set), 25);
  KXHelper::ReleaseMemory(set);
  _USB_BOS_DESCRIPTOR* bosSet = nullptr;
  EXPECT_EQ(noDevice.GetFullBOSDescriptor(&bosSet, 0x0320, nullptr, nullptr), 127);
  KXHelper::ReleaseMemory(bosSet);
  _USB_30_HUB_DESCRIPTOR hub{};
  // The hub read has no stored answer to give here and fails with 0x80004008, the code that the
  // stalled BOS request also returns.
  EXPECT_EQ(U(KXCommon_GetUsb3HubDescriptor(hub, nullptr, 1)), 0x80004008u);
  CBOSDescriptor bos(noDevice);
  EXPECT_EQ(bos.ReadDescriptors(), 127);
  // Debug capabilities and arguments outlast the test, so both are reset for tests that run later
  // in the same process.
  CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
  args = CIniArgs();
}

}  // namespace
