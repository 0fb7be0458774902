// TD 4.05 and TD 4.27 over a device that answers from annotated device,
// configuration and BOS descriptors: the rows each logs in order, the lines
// that carry a finding, and the corrupt forms of the sets.
#include <gtest/gtest.h>

#include <algorithm>

#include <audiotests/standard_checks.h>

#include "audio_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace device_wide {

//                                    bLength type bcdUSB class subclass protocol idVendor idProduct bcdDevice strings count
Bytes Device(uint8_t configurations, uint16_t release = 0x0201) {
  // The fixture's descriptor has its bcdUSB replaced, low byte first: 0x0201 becomes 01 02 at
  // bytes 2 and 3. The default is the lowest release for which the summary checks read a BOS.
  Bytes d = DeviceDescriptor(configurations);
  d[2] = static_cast<uint8_t>(release & 0xFF);
  d[3] = static_cast<uint8_t>(release >> 8);
  return d;
}

// A Configuration Summary: bLength type capability bcdVersion class subclass protocol count indexes...
Bytes Summary(uint8_t subclass, std::vector<uint8_t> indexes, int count = -1) {
  // A negative count writes the true number of indexes; a given one may claim more than follow.
  // bLength comes from the bytes really there, so Summary(0x24, {1}, 5) is 10 bytes long, says 5
  // and holds one index.
  Bytes d = {0x00, 0x10, 0x10, 0x00, 0x01, 0x01, subclass, 0x30,
             static_cast<uint8_t>(count < 0 ? indexes.size() : static_cast<size_t>(count))};
  d.insert(d.end(), indexes.begin(), indexes.end());
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}
const Bytes kUsb2Extension = {0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00};

Bytes Bos(std::initializer_list<Bytes> capabilities) {
  Bytes set = {0x05, 0x0F, 0x00, 0x00, static_cast<uint8_t>(capabilities.size())};
  for (const Bytes& c : capabilities) set.insert(set.end(), c.begin(), c.end());
  // Only the low byte of the total length is written, so a set built here has to stay below 256
  // bytes. The default one is 5 + 7 + 10 + 10 = 32 bytes.
  set[2] = static_cast<uint8_t>(set.size());
  return set;
}

// A BADD headset at interface `first` with endpoints `out` and `in`.
std::vector<Bytes> Headset(uint8_t first = 0, uint8_t out = 0x01, uint8_t in = 0x82) {
  const auto setting = [](uint8_t n, uint8_t alt, uint8_t eps, uint8_t sub) {
    return Bytes{0x09, 0x04, n, alt, eps, 0x01, sub, 0x30, 0x00};
  };
  // Eight descriptors, and cases below change them by position: 0 is the association, 4 the
  // endpoint `out`, 7 the endpoint `in`. The association covers three interfaces from `first`; the
  // two streaming ones have an empty setting 0 and a setting 1 with one endpoint.
  return {Iad(0x01, 0x24, 0x30, 3, first),
          setting(first, 0, 0, 0x01),
          setting(first + 1, 0, 0, 0x02),
          setting(first + 1, 1, 1, 0x02),
          {0x07, 0x05, out, 0x0D, 0x60, 0x00, 0x04},
          setting(first + 2, 0, 0, 0x02),
          setting(first + 2, 1, 1, 0x02),
          {0x07, 0x05, in, 0x0D, 0x30, 0x00, 0x04}};
}
Bytes Set(std::vector<Bytes> parts, uint8_t interfaces = 3) {
  // `interfaces` is written as given, not counted from the parts, so a caller that adds interfaces
  // has to pass the new number. The total length is computed: the default headset gives 9 + 8 + 45
  // + 14 = 76 bytes, written as 4C 00.
  Bytes set = {0x09, 0x02, 0x00, 0x00, interfaces, 0x01, 0x00, 0x80, 0x32};
  for (const Bytes& d : parts) set.insert(set.end(), d.begin(), d.end());
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}
std::vector<Bytes> Plus(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const Bytes kVendor = {0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00};

// As built, the device gives no rows in either check: configuration 0 is legacy, 1 a BADD headset
// and 2 a full function, and the two summaries list 1 and 2 under matching subclasses. A case
// changes the device before the checks run, so rows that appear come from that change.
struct FakeDevice {
  Bytes device = Device(3);
  std::vector<Bytes> configurations = {Uac2Function(), Set(Headset()), FullFunction()};
  Bytes bos = Bos({kUsb2Extension, Summary(0x24, {1}), Summary(0x01, {2})});
  RETURN_CODE bosResult = 0;
  int failingConfiguration = -1;
  bool zeroStatusReads = false;  // a stack that answers a read with 0, not its length
  int bosReads = 0;

  // The lambdas hold this object by pointer and read its members at the time of the call. The
  // object must therefore outlive the services and stay where it is, and a change made after this
  // call is still seen.
  uac3::WholeDeviceServices Services() {
    uac3::WholeDeviceServices s;
    s.device.deviceDescriptor = [this](std::span<uint8_t, 18> into) {
      std::copy_n(device.begin(), std::min<size_t>(18, device.size()), into.begin());
      return static_cast<RETURN_CODE>(device.size());
    };
    s.device.readConfiguration = [this](uint8_t index, std::vector<uint8_t>& set) {
      // The chosen failure comes before the range test, and both leave `set` untouched. An index
      // past the list answers 0x80000000, so a device descriptor that claims too many
      // configurations meets failing reads.
      if (index == failingConfiguration) return static_cast<RETURN_CODE>(0x80004008u);
      if (index >= configurations.size()) return static_cast<RETURN_CODE>(0x80000000u);
      set = configurations[index];
      return zeroStatusReads ? RETURN_CODE{0} : static_cast<RETURN_CODE>(set.size());
    };
    s.readBos = [this](std::vector<uint8_t>& set) {
      ++bosReads;
      set = bos;
      return bosResult < 0 ? bosResult : static_cast<RETURN_CODE>(set.size());
    };
    s.describe = [](const checkkit::DescriptorView& d) {
      std::string text;
      // Readable() limits the loop, not the length the descriptor claims. A space follows each
      // byte, the last one included, which is why the expected dumps end in a space.
      for (size_t i = 0; i < d.Readable(); ++i) text += FormatHex(d.U8(i));
      return text;
    };
    return s;
  }
  static std::string FormatHex(uint8_t b) { return uac3::FormatText("%02x ", b); }
};

// Order and repeats are kept, so an expected {72, 72} needs two findings.
std::vector<uint32_t> RowsOf(const RecordingLog& log) {
  std::vector<uint32_t> rows;
  for (const Row& row : log.rows) rows.push_back(row.row);
  return rows;
}

struct DeviceCase {
  std::string name;
  std::function<void(FakeDevice&)> change;
  std::vector<uint32_t> rows;
  std::string line = {};
  TEST_STATUS status = TEST_STATUS_INFO;
};
std::string CaseName(const testing::TestParamInfo<DeviceCase>& info) { return info.param.name; }

void ExpectCase(const DeviceCase& c, const RecordingLog& log) {
  EXPECT_EQ(RowsOf(log), c.rows);
  if (c.line.empty()) return;
  const LineSeen* line = log.Find(c.line);
  ASSERT_NE(line, nullptr) << c.line;
  EXPECT_EQ(line->status, c.status) << c.line;
}

// ---- TD 4.05 ----

class ConfigurationSummaryTest : public testing::TestWithParam<DeviceCase> {};

TEST_P(ConfigurationSummaryTest, RowsInOrder) {
  const DeviceCase& c = GetParam();
  FakeDevice device;
  c.change(device);
  RecordingLog log;
  uac3::ConfigurationSummaryChecks(log, device.Services());
  ExpectCase(c, log);
}

// Row 71 reports a configuration that no summary lists, or a BOS without a summary; row 72 a
// listed function whose class, subclass or protocol differs. Empty rows alone do not mean a pass:
// an old release, a configuration without functions or a failed BOS read logs an abort line and no
// row. In ListedTwice index 2 appears twice under subclass 0x02 while the function has 0x01,
// giving 72 twice.
INSTANTIATE_TEST_SUITE_P(
    Devices, ConfigurationSummaryTest,
    testing::Values(
        DeviceCase{"Good", [](FakeDevice&) {}, {}, "Found Configuration Summary for USB Audio 3 function in configuration 2."},
        DeviceCase{"Release0200", [](FakeDevice& d) { d.device = Device(3, 0x0200); }, {},
                   "The Device Under Test supports USB version 2.00.  BOS Descriptors are only supported in USB 2.01 "
                   "and above.",
                   TEST_STATUS_ABORT},
        DeviceCase{"NoSummary", [](FakeDevice& d) { d.bos = Bos({kUsb2Extension}); }, {71},
                   "Device Under Test has 0 Configuration Summary Descriptors"},
        DeviceCase{"BaddSummaryForFull", [](FakeDevice& d) { d.bos = Bos({Summary(0x24, {1, 2})}); }, {72},
                   "  Function: class = 0x01, subclass = 0x01, protocol = 0x30.\n  Config Summary: class = 0x01, "
                   "subclass = 0x24, protocol = 0x30.",
                   TEST_STATUS_ERROR},
        DeviceCase{"ListedTwice", [](FakeDevice& d) { d.bos = Bos({Summary(0x24, {1}), Summary(0x02, {2, 2})}); },
                   {72, 72}},
        DeviceCase{"NotListed", [](FakeDevice& d) { d.bos = Bos({Summary(0x24, {1})}); }, {71},
                   "No USB Audio 3 function in Configuration 2 belongs to a Configuration Summary.", TEST_STATUS_ERROR},
        DeviceCase{"FirstNotListedSecondWalked", [](FakeDevice& d) { d.bos = Bos({Summary(0x01, {2})}); }, {71},
                   "Found Configuration Summary for USB Audio 3 function in configuration 2."},
        DeviceCase{"NoFunction",
                   [](FakeDevice& d) { d.configurations[1] = Set({}, 0); }, {},
                   "Configuration should have one or more functions.", TEST_STATUS_ABORT},
        DeviceCase{"InterfaceWithoutAssociation",
                   [](FakeDevice& d) { d.configurations[0] = Set({kVendor}, 1); }, {},
                   "Function 1 (class = 0xFF, subclass = 0x00, protocol = 0x00) is not an Interface Association.  USB "
                   "Audio 3 functions must be part of an Interface Association."},
        // Every UAC 3 function is compared with every summary listing its
        // configuration: a BADD and a full function side by side always
        // differ from one of them.
        DeviceCase{"BaddBesideFullFunction",
                   [](FakeDevice& d) {
                     // Interfaces 0 to 2 are the headset, 3 and 4 the full function, five in all.
                     // The summary for index 2 has subclass 0x01, so the full function matches and
                     // the headset's 0x24 gives the single row 72.
                     d.configurations[2] = Set(Plus(Headset(), {Iad(0x01, 0x01, 0x30, 2, 3), Interface(3, 0x01, 0x30),
                                                                Interface(4, 0x02, 0x30)}),
                                               5);
                   },
                   {72},
                   "  Function: class = 0x01, subclass = 0x24, protocol = 0x30.\n  Config Summary: class = 0x01, "
                   "subclass = 0x01, protocol = 0x30.",
                   TEST_STATUS_ERROR},
        DeviceCase{"TwoBaddFunctions",
                   [](FakeDevice& d) { d.configurations[1] = Set(Plus(Headset(), Headset(3, 0x03, 0x84)), 6); }, {}},
        DeviceCase{"BosReadFails", [](FakeDevice& d) { d.bosResult = static_cast<RETURN_CODE>(0x80004000u); }, {},
                   "Couldn't retrieve full BOS Descriptor. (Status = 0x80004000)", TEST_STATUS_ABORT},
        // A count running past the capability lists only what it holds.
        DeviceCase{"CountPastCapability",
                   [](FakeDevice& d) { d.bos = Bos({Summary(0x24, {1}, 5), Summary(0x01, {2})}); }, {}},
        DeviceCase{"CountPastTheSet",
                   [](FakeDevice& d) {
                     // The second summary ends the set and claims 9 indexes but holds one. The
                     // claimed count must be bounded by the bytes present; index 2 is still found,
                     // so no row appears.
                     d.bos = Bos({Summary(0x24, {1}), Summary(0x01, {2}, 9)});
                     d.bos.back() = 0x02;  // index 2 as written, 8 more claimed
                   },
                   {}},
        DeviceCase{"SummaryCutBeforeIndexes",
                   [](FakeDevice& d) {
                     d.bos = Bos({Summary(0x24, {1}), Summary(0x01, {2})});
                     // Removes the last index while the summary still claims 10 bytes, of which 9
                     // remain. A descriptor running past the end is not used, so configuration 2
                     // counts as unlisted and gives row 71.
                     d.bos.resize(d.bos.size() - 1);
                   },
                   {71}},
        DeviceCase{"ZeroLengthCapability",
                   [](FakeDevice& d) { d.bos = Bos({Summary(0x24, {1}), Summary(0x01, {2})}), d.bos[5] = 0; }, {71}},
        DeviceCase{"BosTotalLengthPastTheBytes",
                   [](FakeDevice& d) { d.bos[2] = 0xFF; }, {}}),
    CaseName);

TEST(ConfigurationSummaryTest, AConfigurationThatCannotBeReadEndsTheTest) {
  FakeDevice device;
  device.failingConfiguration = 1;
  RecordingLog log;
  EXPECT_THROW(uac3::ConfigurationSummaryChecks(log, device.Services()), KXRunTimeException);
  // The configurations are read before the BOS, so the exception for index 1 leaves the BOS
  // unread.
  EXPECT_EQ(device.bosReads, 0);
}

TEST(ConfigurationSummaryTest, AReadAnsweredWithZeroIsASuccess) {
  FakeDevice device;
  device.zeroStatusReads = true;
  RecordingLog log;
  EXPECT_NO_THROW(uac3::ConfigurationSummaryChecks(log, device.Services()));
  EXPECT_EQ(RowsOf(log), std::vector<uint32_t>{});
  // An empty list of rows would also follow from giving up early. The one BOS read shows that the
  // configurations were accepted although their reads returned 0.
  EXPECT_EQ(device.bosReads, 1);
}

TEST(ConfigurationSummaryTest, ADeviceWithoutBosReleaseReadsNoBos) {
  FakeDevice device;
  device.device = Device(3, 0x0200);
  RecordingLog log;
  uac3::ConfigurationSummaryChecks(log, device.Services());
  EXPECT_EQ(device.bosReads, 0);
  EXPECT_EQ(log.Texts().back(),
            "The Device Under Test supports USB version 2.00.  BOS Descriptors are only supported in USB 2.01 and "
            "above.");
}

// ---- TD 4.27 ----

class BackwardCompatibilityTest : public testing::TestWithParam<DeviceCase> {};

TEST_P(BackwardCompatibilityTest, RowsInOrder) {
  const DeviceCase& c = GetParam();
  FakeDevice device;
  c.change(device);
  RecordingLog log;
  uac3::BackwardCompatibilityChecks(log, device.Services());
  ExpectCase(c, log);
}

// Row 0 tells of a missing legacy function, row 1 of too few configurations or no usable BADD
// function, row 2 of several BADD functions in one configuration. Rows 3 and 833 come as a pair
// when two BADD functions differ. ZeroLengthInsideLegacy clears byte 9, the first after the
// configuration header, so the walk ends before the legacy function is seen and row 0 follows.
INSTANTIATE_TEST_SUITE_P(
    Devices, BackwardCompatibilityTest,
    testing::Values(
        DeviceCase{"Good", [](FakeDevice&) {}, {}, "Configuration 1 has 1 BADD Function."},
        DeviceCase{"OneLegacyConfiguration",
                   [](FakeDevice& d) {
                     d.device = Device(1);
                     d.configurations = {Uac2Function()};
                   },
                   {1, 1},
                   "Device Under Test has 1 Configuration.  If the Device Under Test has an AUDIOSTREAMING Interface, "
                   "then 2 or more are required.",
                   TEST_STATUS_ERROR},
        DeviceCase{"NoLegacy", [](FakeDevice& d) { d.configurations[0] = Set({kVendor}, 1); }, {0},
                   "Configuration 0 does not have a Legacy USB Audio Class Function.", TEST_STATUS_ERROR},
        DeviceCase{"NoConfiguration",
                   [](FakeDevice& d) {
                     d.device = Device(0);
                     d.configurations.clear();
                   },
                   {0}, "Device Under Test does not have an AUDIOSTREAMING Interface."},
        DeviceCase{"NoStreaming",
                   [](FakeDevice& d) {
                     // Row 0 stands alone here: without a streaming interface, neither the single
                     // configuration nor the missing BADD function gives row 1.
                     d.device = Device(1);
                     d.configurations = {Set({kVendor}, 1)};
                   },
                   {0}, "Device Under Test does not have an AUDIOSTREAMING Interface."},
        DeviceCase{"NoBadd", [](FakeDevice& d) { d.configurations[1] = FullFunction(); }, {1},
                   "Device Under Test does not have a BADD Function", TEST_STATUS_ERROR},
        DeviceCase{"BaddOnlyInConfigurationZero",
                   [](FakeDevice& d) {
                     d.device = Device(2);
                     // Configuration 0 holds the headset at interfaces 0 to 2 and a legacy
                     // function at 3 and 4, so the legacy rule is met. The only BADD function is
                     // at index 0, where it does not count, hence row 1.
                     d.configurations = {Set(Plus(Headset(), {Iad(0x01, 0x00, 0x20, 2, 3), {0x09, 0x04, 3, 0, 0, 1, 1, 0x20, 0},
                                                              {0x09, 0x04, 4, 0, 0, 1, 2, 0x20, 0}}),
                                             5),
                                         FullFunction()};
                   },
                   {1},
                   "Device Under Test does not have a BADD Function in a Configuration with index greater than zero.",
                   TEST_STATUS_ERROR},
        DeviceCase{"SameBaddElsewhere",
                   [](FakeDevice& d) { d.configurations[2] = Set(Plus({kVendor}, Headset(1)), 4); }, {}},
        DeviceCase{"OtherAddressElsewhere",
                   [](FakeDevice& d) { d.configurations[2] = Set(Plus({kVendor}, Headset(1, 0x04)), 4); }, {3, 833},
                   "Descriptor[i] is not identical:\n    First Descriptor: 07 05 01 0d 60 00 04 \n    Second "
                   "Descriptor: 07 05 04 0d 60 00 04 ",
                   TEST_STATUS_ERROR},
        DeviceCase{"TwoIdenticalInOneConfiguration",
                   [](FakeDevice& d) { d.configurations[1] = Set(Plus(Headset(), Headset(3)), 6); }, {2},
                   "Configuration 1 has 2 BADD Functions.", TEST_STATUS_ERROR},
        DeviceCase{"TwoDifferentInOneConfiguration",
                   [](FakeDevice& d) { d.configurations[1] = Set(Plus(Headset(), Headset(3, 0x03, 0x84)), 6); },
                   {2, 3, 833}},
        DeviceCase{"DescriptorCountDiffers",
                   [](FakeDevice& d) {
                     // Starts at interface 1 because the vendor interface is 0. Interface numbers
                     // are not part of the comparison, as SameBaddElsewhere shows, so the missing
                     // endpoint is the only difference: 8 descriptors against 7.
                     std::vector<Bytes> shorter = Headset(1);
                     shorter.pop_back();
                     d.configurations[2] = Set(Plus({kVendor}, shorter), 4);
                   },
                   {3, 833},
                   "BADD functions must have the same number of Descriptors:\n    Descriptor Count: first=8\n    "
                   "Descriptor Count: second=7",
                   TEST_STATUS_ERROR},
        DeviceCase{"DescriptorTypeDiffers",
                   [](FakeDevice& d) {
                     std::vector<Bytes> other = Headset(1);
                     other[4][1] = 0x25;
                     d.configurations[2] = Set(Plus({kVendor}, other), 4);
                   },
                   {3, 833}, "BADD functions must have the same descriptor type for each descriptor.",
                   TEST_STATUS_ERROR},
        DeviceCase{"DescriptorLengthDiffers",
                   [](FakeDevice& d) {
                     std::vector<Bytes> other = Headset(1);
                     other[4].push_back(0);
                     // The added byte has to be covered by bLength. Left at 7, the walk would take
                     // the extra 0 for the length of a next descriptor and end there.
                     other[4][0] = 8;
                     d.configurations[2] = Set(Plus({kVendor}, other), 4);
                   },
                   {3, 833}, "BADD function descriptors must have the same length.", TEST_STATUS_ERROR},
        // The associations are compared too, their bFirstInterface aside.
        DeviceCase{"AssociationLengthDiffers",
                   [](FakeDevice& d) {
                     std::vector<Bytes> other = Headset(1);
                     other[0].push_back(0);
                     other[0][0] = 9;
                     d.configurations[2] = Set(Plus({kVendor}, other), 4);
                   },
                   {3, 833}, "BADD function descriptors must have the same length.", TEST_STATUS_ERROR},
        DeviceCase{"AssociationProfileDiffers",
                   [](FakeDevice& d) {
                     std::vector<Bytes> other = Headset(1);
                     // Byte 5 is the function's subclass. 0x21 is still a BADD profile, so the
                     // function stays in the comparison and fails on its bytes. The
                     // bFirstInterface values in the dumps, 00 against 01, differ as well but are
                     // not the cause.
                     other[0][5] = 0x21;
                     d.configurations[2] = Set(Plus({kVendor}, other), 4);
                   },
                   {3, 833},
                   "Descriptor[i] is not identical:\n    First Descriptor: 08 0b 00 03 01 24 30 00 \n    Second "
                   "Descriptor: 08 0b 01 03 01 21 30 00 ",
                   TEST_STATUS_ERROR},
        DeviceCase{"ZeroLengthInsideLegacy",
                   [](FakeDevice& d) { d.configurations[0][9] = 0; }, {0}},
        DeviceCase{"TotalLengthPastTheBytes",
                   [](FakeDevice& d) { d.configurations[1][2] = 0xF0; }, {}}),
    CaseName);

TEST(BackwardCompatibilityTest, AFunctionOfAnotherRevisionEndsTheTest) {
  FakeDevice device;
  // Protocol 0x31 is no supported revision. The checks let the exception out and do not turn it
  // into a row, even though configurations 0 and 1 are still in order.
  device.configurations[2] = Configuration({Iad(0x01, 0x01, 0x31), Interface(0, 0x01, 0x31)});
  RecordingLog log;
  EXPECT_THROW(uac3::BackwardCompatibilityChecks(log, device.Services()), KXRunTimeException);
}

}  // namespace device_wide
}  // namespace uac3test
