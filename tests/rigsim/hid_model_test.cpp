// The HID device model: several HID interfaces, each with its own protocol,
// its idle rates per report ID (report ID 0 setting every report of that
// interface), its HID descriptor from the configuration or the faulty answer
// its profile gives, and stalls for class requests to other interfaces; and
// how a bench file describes such a device and its faulty copies.
#include <rigsim/bench_file.h>
#include <rigsim/hid_model.h>

#include <gtest/gtest.h>

#include <kxtest/dirs.h>

#include "../libs/reportdefreader/descriptors.h"

#include <map>
#include <string>
#include <vector>

namespace rigsim {
namespace {

using Kind = DeviceReply::Kind;
using Bytes = std::vector<uint8_t>;

// Interface 0 (HID, descriptor before its endpoint), interface 1 (HID,
// descriptor after its endpoint), interface 2 (vendor).
DescriptorSet TwoHidInterfaces() {
  // The report lengths in the two HID descriptors, 5 and 3 bytes, match the reports in
  // TwoHidSpecs. Keep them in step when either one changes.
  DescriptorSet set;
  set.device = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x5C, 0x7A, 0x03, 0x48, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  set.configurations = {{
      0x09, 0x02, 0x4C, 0x00, 0x03, 0x01, 0x00, 0xA0, 0x32,  // configuration 1, three interfaces
      0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x00,  // interface 0: boot keyboard
      0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x05, 0x00,  //   HID descriptor, report of 5 bytes
      0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0A,
      0x09, 0x04, 0x01, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00,  // interface 1
      0x07, 0x05, 0x82, 0x03, 0x08, 0x00, 0x0A,
      0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x03, 0x00,  //   HID descriptor after the endpoint
      0x09, 0x04, 0x02, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,  // interface 2: vendor
      0x07, 0x05, 0x03, 0x02, 0x40, 0x00, 0x00}};
  return set;
}

// The answer goes to interface 0 alone. Without one, neither interface overrides its HID
// descriptor and the copies in the configuration are used.
HidSpec TwoHidSpecs(std::optional<Bytes> answer = std::nullopt) {
  HidSpec spec;
  spec.interfaces = {HidInterfaceSpec{0, {0x05, 0x01, 0xA1, 0x01, 0xC0}, std::move(answer)},
                     HidInterfaceSpec{1, {0xA1, 0x01, 0xC0}, std::nullopt}};
  return spec;
}

class HidModelTest : public ::testing::Test {
 protected:
  // Takes a new device through attach, bus reset, address and SET_CONFIGURATION 1, the order a
  // host uses. It must run before the helpers below, which use the pointer unchecked, and a second
  // call starts over with a fresh device.
  void Make(std::optional<Bytes> answer = std::nullopt) {
    hid = std::make_unique<HidModel>("hid", UsbSpeed::Full, TwoHidInterfaces(), TwoHidSpecs(std::move(answer)));
    hid->OnAttach(UsbSpeed::Full);
    hid->OnBusReset();
    hid->OnAddress(3);
    Bytes none;
    ASSERT_EQ(hid->Control({0x00, 9, 1, 0, 0}, none).kind, Kind::Ack);
  }
  // 0x21 is a class request to an interface, from host to device. It has no data stage, so an
  // empty buffer is passed.
  DeviceReply Out(uint8_t request, uint16_t value, uint16_t interface) {
    Bytes none;
    return hid->Control({0x21, request, value, interface, 0}, none);
  }
  // A one-byte class read: the byte, or nothing when it did not answer with one.
  std::optional<uint8_t> In(uint8_t request, uint16_t value, uint16_t interface) {
    // Filled with 0xEE so that an answer that claims one byte but writes none shows up as a wrong
    // value and not as a plausible 0.
    Bytes data(1, 0xEE);
    const DeviceReply reply = hid->Control({0xA1, request, value, interface, 1}, data);
    if (reply.kind != Kind::Ack || reply.length != 1) return std::nullopt;
    return data[0];
  }
  Bytes Descriptor(uint8_t type, uint16_t interface) {
    Bytes data(64, 0);
    // A standard GET_DESCRIPTOR sent to an interface, with the type in the high byte of the value:
    // 0x22 becomes 0x2200. The 64 bytes are more than any descriptor here, so the reply length is
    // the full size, and a stall comes back as an empty result.
    const DeviceReply reply = hid->Control({0x81, 6, static_cast<uint16_t>(type << 8), interface, 64}, data);
    if (reply.kind != Kind::Ack) return {};
    data.resize(reply.length);
    return data;
  }

  std::unique_ptr<HidModel> hid;
};

constexpr uint8_t kGetIdle = 0x02, kGetProtocol = 0x03, kSetIdle = 0x0A, kSetProtocol = 0x0B;

TEST_F(HidModelTest, EachInterfaceKeepsItsOwnProtocol) {
  Make();
  EXPECT_EQ(In(kGetProtocol, 0, 0), 1) << "the report protocol after a reset";
  ASSERT_EQ(Out(kSetProtocol, 0, 0).kind, Kind::Ack);
  EXPECT_EQ(In(kGetProtocol, 0, 0), 0);
  EXPECT_EQ(In(kGetProtocol, 0, 1), 1) << "interface 1 keeps its own";
  hid->OnBusReset();
  // Asks the model directly, since a bus reset also ends the configured state that Make set up and
  // a class request would first need the device configured again.
  EXPECT_EQ(hid->Protocol(0), 1);
}

TEST_F(HidModelTest, IdleRatesAreKeptPerInterfaceAndReport) {
  Make();
  // The high byte of the value is the rate and the low byte the report ID, so 0x7F00 sets rate
  // 0x7F for ID 0. The next request, 0xFF01, changes report 1 alone, and report 2 goes on
  // answering 0x7F.
  ASSERT_EQ(Out(kSetIdle, 0x7F00, 1).kind, Kind::Ack);  // report ID 0: every report of interface 1
  EXPECT_EQ(In(kGetIdle, 5, 1), 0x7F);
  ASSERT_EQ(Out(kSetIdle, 0xFF01, 1).kind, Kind::Ack);
  EXPECT_EQ(In(kGetIdle, 1, 1), 0xFF);
  EXPECT_EQ(In(kGetIdle, 2, 1), 0x7F);
  EXPECT_EQ(In(kGetIdle, 1, 0), 0x00) << "interface 0 keeps its own rates";
  // Rate 0x10 for ID 0 comes after report 1 got a rate of its own, and must replace that one too.
  ASSERT_EQ(Out(kSetIdle, 0x1000, 1).kind, Kind::Ack);
  EXPECT_EQ(In(kGetIdle, 1, 1), 0x10) << "report ID 0 replaces every rate of the interface";
}

// Interface 2 exists but is a vendor interface, while interface 7 is not in the configuration at
// all. Both have to stall, and so does a read of the report descriptor from interface 2.
TEST_F(HidModelTest, ClassRequestsToAnotherInterfaceStall) {
  Make();
  EXPECT_EQ(Out(kSetIdle, 0, 2).kind, Kind::Stall);
  EXPECT_EQ(In(kGetProtocol, 0, 2), std::nullopt);
  EXPECT_EQ(Out(kSetProtocol, 0, 7).kind, Kind::Stall) << "no such interface";
  EXPECT_TRUE(Descriptor(0x22, 2).empty());
}

TEST_F(HidModelTest, TheHidDescriptorIsTheConfigurationsCopyUnlessTheProfileAnswersOtherwise) {
  Make();
  EXPECT_EQ(Descriptor(0x21, 0), (Bytes{0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x05, 0x00}));
  EXPECT_EQ(Descriptor(0x21, 1), (Bytes{0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x03, 0x00}))
      << "the copy after the endpoint belongs to interface 1";
  EXPECT_EQ(Descriptor(0x22, 1), (Bytes{0xA1, 0x01, 0xC0}));
  // The profile's answer differs from the configuration in byte 5, the number of descriptors,
  // which says 5 in place of 1. The configuration itself is unchanged, so interface 1 must go on
  // answering 1.
  Make(Bytes{0x09, 0x21, 0x11, 0x01, 0x00, 0x05, 0x22, 0x05, 0x00});
  EXPECT_EQ(Descriptor(0x21, 0), (Bytes{0x09, 0x21, 0x11, 0x01, 0x00, 0x05, 0x22, 0x05, 0x00}));
  EXPECT_EQ(Descriptor(0x21, 1)[5], 0x01) << "only the interface whose profile says so";
}

// ---- bench files ----

const char* const kHidDevice = R"("k": { "speed": "FS", "model": "hid",
    "hid": { "interface": 1, "report": "A1 01 C0" },
    "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 01 48 00 01 00 00 00 01",
      "configurations": ["09 02 22 00 01 01 00 A0 32 09 04 01 00 01 03 01 01 00 09 21 11 01 00 01 22 03 00 07 05 81 03 08 00 0A"] } })";

// Wraps device entries in the smallest bench that parses, with one USB 2 port and nothing plugged
// in. The text must not end with a comma.
BenchSpec Parse(const std::string& devices) {
  return ParseBenchText(R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ], "devices": { )" + devices +
                            " } }",
                        "bench.json", ".");
}

TEST(HidBenchFile, OneInterfaceOrAListAndCopiesThatReplaceThem) {
  // Device c lists its own interfaces, which replace the one from its base and are not added to
  // it. Device f has no HID part and inherits the whole of it, with a fault on top.
  const BenchSpec spec = Parse(std::string(kHidDevice) + R"(,
    "c": { "base": "k", "hid": { "interfaces": [ { "interface": 1, "report": "A1 01 C0", "hidDescriptor": "09 21 11 01 00 05 22 03 00" },
                                                 { "interface": 2, "report": "C0" } ] } },
    "f": { "base": "k", "faults": [ { "bmRequestType": "0x21", "bRequest": "0x0B", "wValue": 0, "action": "accept" } ] })");
  ASSERT_EQ(spec.devices.size(), 3u);
  const HidSpec& one = spec.devices[0].hid;
  ASSERT_EQ(one.interfaces.size(), 1u);
  EXPECT_EQ(one.interfaces[0].interface, 1);
  EXPECT_EQ(one.interfaces[0].report, (Bytes{0xA1, 0x01, 0xC0}));
  EXPECT_FALSE(one.interfaces[0].hidDescriptor);
  const DeviceSpec& copy = spec.devices[1];
  EXPECT_EQ(copy.model, DeviceSpec::Model::Hid);
  ASSERT_EQ(copy.hid.interfaces.size(), 2u);
  ASSERT_TRUE(copy.hid.interfaces[0].hidDescriptor);
  EXPECT_EQ((*copy.hid.interfaces[0].hidDescriptor)[5], 5);
  // Find takes the interface number, not the place in the list: number 2 is the second entry here.
  EXPECT_EQ(copy.hid.Find(2)->report, Bytes{0xC0});
  EXPECT_EQ(spec.devices[2].hid.interfaces.size(), 1u) << "a copy without \"hid\" keeps its base's";
  EXPECT_EQ(spec.devices[2].faults.size(), 1u);
}

TEST(HidBenchFile, MistakesAreClearErrors) {
  struct Case {
    std::string devices;
    const char* says;
  };
  // The base device is valid, so the error has to come from the copy added after it.
  const std::string base = kHidDevice;
  // The single form and the list form exclude each other: beside a list, a report at the outer
  // level counts as an unknown field.
  const Case cases[] = {
      {base + R"(, "c": { "base": "k", "hid": { "interfaces": [] } })", "interfaces needs at least one interface"},
      {base + R"(, "c": { "base": "k", "hid": { "interfaces": [ { "interface": 1 }, { "interface": 1 } ] } })",
       "interface 1 given twice"},
      {base + R"(, "c": { "base": "k", "hid": { "interfaces": [ { "interface": 1 } ], "report": "C0" } })",
       "unknown field \"report\""},
      {base + R"(, "c": { "base": "k", "hid": { "interfaces": [ { "interface": 1, "protocol": 0 } ] } })",
       "unknown field \"protocol\""},
      {base + R"(, "c": { "base": "k", "hid": { "interface": 0, "hidDescriptor": 9 } })", "must be a string"},
  };
  for (const Case& c : cases) {
    try {
      Parse(c.devices);
      ADD_FAILURE() << "accepted: " << c.devices;
    } catch (const BenchFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// The HID bench of the HID tests loads cleanly, and its boot keyboard and
// boot mouse carry the annotated report descriptors of the parser's tests.
TEST(HidBenchFile, TheHidBenchCarriesTheBootDescriptors) {
  const BenchSpec spec = ReadBenchFile(kxtest::SourceDir() / "data/benches/hid.json");
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(spec.warnings.empty()) << spec.warnings.front();
  std::map<std::string, const DeviceSpec*> byName;
  // The map holds pointers into spec, which stays unchanged for the rest of the test.
  for (const DeviceSpec& device : spec.devices) byName[device.name] = &device;
  // These must stop the test when a name is missing, because the [] lookups below would insert a
  // null pointer for it and then follow it.
  ASSERT_EQ(byName.count("hid-keyboard"), 1u);
  ASSERT_EQ(byName.count("hid-mouse"), 1u);
  ASSERT_EQ(byName.count("hid-composite"), 1u);
  EXPECT_EQ(byName["hid-keyboard"]->hid.Find(0)->report, reportdef_test::kBootKeyboard);
  EXPECT_EQ(byName["hid-mouse"]->hid.Find(0)->report, reportdef_test::kBootMouse);
  EXPECT_EQ(byName["hid-composite"]->hid.Find(0)->report, reportdef_test::kBootKeyboard);
}

}  // namespace
}  // namespace rigsim
