// Bench files: the default bench, descriptors from hex and from files, and
// clear errors (file:line:column) for malformed JSON, unknown fields,
// descriptors shorter than they claim and the other mistakes a bench author makes.
#include <kxtest/dirs.h>
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "test_devices.h"

namespace rigsim {
namespace {

// A bench around one device; `device` is the JSON of the device object body.
std::string OneDevice(const std::string& device, const std::string& port = R"({"protocol": "usb3", "device": "d"})") {
  return R"({
  "controllers": [ { "ports": [ )" + port + R"( ] } ],
  "devices": {
    "d": )" + device + R"(
  }
})";
}

const std::string kGoodDevice = R"({ "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } })";

TEST(BenchFile, DefaultBenchLoads) {
  const std::filesystem::path file = kxtest::BinDir() / "benches" / "default.json";
  const BenchSpec spec = ReadBenchFile(file);
  ASSERT_EQ(spec.controllers.size(), 1u);
  EXPECT_EQ(spec.controllers[0].config.ports.size(), 8u);
  // The list counts from 0 while bench actions count ports from 1, so entry 4 is the device on
  // port 5. The action tests further down rely on ss-good being there.
  EXPECT_EQ(spec.controllers[0].attached[4], "ss-good");
  for (const char* name : {"ss-good", "hs-good", "ss-faulty", "echo", "ssp-good"}) {
    EXPECT_TRUE(std::any_of(spec.devices.begin(), spec.devices.end(), [&](const DeviceSpec& d) { return d.name == name; }))
        << name;
  }
  const auto echo = std::find_if(spec.devices.begin(), spec.devices.end(),
                                 [](const DeviceSpec& d) { return d.name == "echo"; });
  ASSERT_NE(echo, spec.devices.end());
  EXPECT_EQ(echo->model, DeviceSpec::Model::Echo);
  const auto faulty = std::find_if(spec.devices.begin(), spec.devices.end(),
                                   [](const DeviceSpec& d) { return d.name == "ss-faulty"; });
  ASSERT_NE(faulty, spec.devices.end());
  // The count pins the shipped bench, so a fault added to or taken from ss-faulty has to be
  // followed here.
  EXPECT_EQ(faulty->faults.size(), 3u);
  // Ties the path used above to the one the Bench class itself picks, which the action tests load.
  EXPECT_EQ(Bench::DefaultBenchFile(), file);
}

TEST(BenchFile, ReadsEveryDescriptorForm) {
  // The process id keeps test processes that run at the same time from sharing a folder.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("rigsim-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "d");
  {
    // The stream lives in its own block so that it is closed, and its bytes are in the file,
    // before the bench that names the file is read.
    std::ofstream bos(dir / "d" / "bos.bin", std::ios::binary);
    bos.write(reinterpret_cast<const char*>(testing::kSsBos.data()), static_cast<std::streamsize>(testing::kSsBos.size()));
  }
  const std::string text = OneDevice(R"({ "speed": "SS", "model": "descriptors", "descriptors": {
      "device": { "hex": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01" },
      "configurations": ["09 02 09 00 00 01 00 80 32"],
      "bos": { "file": "d/bos.bin" },
      "languages": ["0x0409", 1031],
      "strings": { "1": "KX Bench", "2": { "hex": "04 03 41 00" }, "3": { "hex": "03 03 41", "malformed": true } } },
    "faults": [ { "bRequest": 6, "wValue": "0x0F00", "action": "shortData", "length": 5, "times": 2,
                  "skip": 3 },
                { "bmRequestType": "0x80", "bRequest": "GET_STATUS", "action": "error", "statusByte": "0x08" } ] })");
  // The temporary stream is destroyed at the end of this statement, which writes the file out
  // before the next line reads it.
  std::ofstream(dir / "bench.json") << text;
  const BenchSpec spec = ReadBenchFile(dir / "bench.json");
  // The folder goes before the first assertion, so a failed ASSERT that leaves the test early does
  // not leave files behind. It also means that the spec has to hold the bytes of bos.bin itself.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(spec.devices.size(), 1u);
  const DescriptorSet& set = spec.devices[0].descriptors;
  EXPECT_EQ(set.device, testing::kSsDevice);
  EXPECT_EQ(set.bos, testing::kSsBos);
  // A number may be given as hex text or as a plain JSON number: 1031 is 0x0407.
  EXPECT_EQ(set.languages, (std::vector<uint16_t>{0x0409, 0x0407}));
  // String 1 is given as plain text and must come out as a full string descriptor. Strings 2 and 3
  // are given as hex and must be kept byte for byte, header included.
  EXPECT_EQ(set.strings.at(1), testing::kManufacturer);
  EXPECT_EQ(set.strings.at(2), (Bytes{0x04, 0x03, 0x41, 0x00}));
  // Three bytes cannot hold whole UTF-16 units after the two-byte header, so the entry carries
  // "malformed": true to be taken as it is.
  EXPECT_EQ(set.strings.at(3).size(), 3u) << "a malformed descriptor loads as given";
  ASSERT_EQ(spec.devices[0].faults.size(), 2u);
  EXPECT_EQ(spec.devices[0].faults[0].action, FaultRule::Action::ShortData);
  EXPECT_EQ(spec.devices[0].faults[0].length, 5u);
  EXPECT_EQ(spec.devices[0].faults[0].times, 2u);
  EXPECT_EQ(spec.devices[0].faults[0].skip, 3u);
  // The second rule gives no "skip", and so it starts acting at once.
  EXPECT_EQ(spec.devices[0].faults[1].skip, 0u);
  // The name GET_STATUS stands for request 0, while the first rule gave its request as the number
  // 6. Both spellings end up in the same field.
  EXPECT_EQ(spec.devices[0].faults[1].bRequest, 0);
  EXPECT_EQ(spec.devices[0].faults[1].statusByte, 0x08);
}

// A bench text with one mistake, the place the error must report and a piece of its message. Lines
// and columns count from 1. The name becomes part of the test's name, so it has to be unique and
// made of letters and digits.
struct BadBench {
  const char* name;
  std::string text;
  size_t line;
  size_t column;
  const char* says;
};
// GoogleTest prints a parameter through this operator, so a failure shows the case's name instead
// of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const BadBench& b) { return os << b.name; }

class BadBenchTest : public ::testing::TestWithParam<BadBench> {};

// Checks the place twice: through the error's own accessors and in the text, which must begin with
// file and line so that it is useful when printed alone. A case that is accepted ends the test
// through FAIL.
TEST_P(BadBenchTest, NamesTheFileAndPlace) {
  const BadBench& b = GetParam();
  try {
    ParseBenchText(b.text, "bench.json", ".");
    FAIL() << "accepted";
  } catch (const BenchFileError& e) {
    EXPECT_EQ(e.File(), "bench.json");
    EXPECT_EQ(e.Line(), b.line) << e.what();
    EXPECT_EQ(e.Column(), b.column) << e.what();
    EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
    // Searching backwards from position 0 can match just at the very start, so this asks whether
    // the message begins with the file and line.
    EXPECT_EQ(std::string(e.what()).rfind("bench.json:" + std::to_string(b.line) + ":", 0), 0u) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BadBenchTest,
    ::testing::Values(
        BadBench{"MissingComma", "{\n  \"controllers\": []\n  \"devices\": {}\n}", 3, 3, "Missing a comma"},
        BadBench{"Truncated", "{ \"controllers\": [", 1, 19, "Invalid value"},
        BadBench{"TrailingGarbage", "{ \"controllers\": [] } x", 1, 23, "root"},
        BadBench{"UnknownTopField", "{\n  \"controlers\": []\n}", 2, 3, "unknown field \"controlers\""},
        BadBench{"NoController", "{ \"controllers\": [] }", 1, 18, "needs a controller"},
        BadBench{"UnknownDeviceField", OneDevice(R"({ "speed": "SS", "colour": "red" })"), 4, 27,
                 "unknown field \"colour\" in device \"d\""},
        BadBench{"ConfigShorterThanClaimed",
                 OneDevice(R"({ "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
      "configurations": ["09 02 20 00 00 01 00 80 32"] } })"),
                 5, 26, "wTotalLength is 32 but 9 bytes are given"},
        BadBench{"DeviceDescriptorShort", OneDevice(R"({ "speed": "SS", "descriptors": { "device": "12 01 20 03" } })"),
                 4, 54, "device descriptor has 4 bytes, expected 18"},
        BadBench{"OddHex", OneDevice(R"({ "speed": "SS", "descriptors": { "device": "12 0" } })"), 4, 58,
                 "odd number of hex digits"},
        BadBench{"NotHex", OneDevice(R"({ "speed": "SS", "descriptors": { "device": "12 0g" } })"), 4, 59,
                 "\"g\" is not a hex digit"},
        BadBench{"ConfigurationCount",
                 OneDevice(R"({ "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 02",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } })"),
                 5, 25, "announces 2 configuration(s) but 1 are given"},
        BadBench{"UnknownSpeed", OneDevice(R"({ "speed": "XS" })"), 4, 21, "unknown speed \"XS\""},
        BadBench{"UnknownAction",
                 OneDevice(kGoodDevice.substr(0, kGoodDevice.size() - 2) + R"(, "faults": [ { "action": "explode" } ] })"), 6,
                 83, "unknown action \"explode\""},
        BadBench{"ShortDataWithoutLength",
                 OneDevice(kGoodDevice.substr(0, kGoodDevice.size() - 2) + R"(, "faults": [ { "action": "shortData" } ] })"), 6,
                 71, "lacks the field \"length\""},
        BadBench{"NumberTooLarge",
                 OneDevice(kGoodDevice.substr(0, kGoodDevice.size() - 2) + R"(, "faults": [ { "wValue": 70000, "action": "stall" } ] })"),
                 6, 83, "more than 65535"},
        BadBench{"MissingDeviceFile",
                 OneDevice(R"({ "speed": "SS", "descriptors": { "device": { "file": "nowhere.bin" } } })"), 4, 64,
                 "cannot read descriptor file"},
        BadBench{"UsbTwoDeviceOnUsbThreePort", OneDevice(R"({ "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 01 53 00 01 01 02 03 00" } })"),
                 2, 64, "cannot connect to a USB 3 port"},
        BadBench{"UnknownDeviceName", OneDevice(kGoodDevice, R"({"protocol": "usb3", "device": "e"})"), 2, 64,
                 "no device named \"e\""},
        BadBench{"TwoHciVersions",
                 R"({ "controllers": [ { "hostInfoVersion": "0x0100", "xhci": { "hciVersion": "0x0110" }, "ports": [ { "protocol": "usb2" } ] } ] })",
                 1, 41, "hostInfoVersion disagrees with its xhci hciVersion"},
        BadBench{"DuplicateField", "{ \"controllers\": [], \"controllers\": [] }", 1, 22, "given twice"},
        BadBench{"VersionNotText", "{ \"version\": 3, \"controllers\": [] }", 1, 14, "\"version\" must be a string"},
        BadBench{"WrongType", "{ \"controllers\": {} }", 1, 18, "must be an array, not an object"},
        BadBench{"TooDeep", "{ \"controllers\": " + std::string(40, '[') + std::string(40, ']') + " }", 1, 49,
                 "nested more than 32 deep"}),
    [](const auto& info) { return std::string(info.param.name); });

// A device's handshake to an LPM token, by its word; any other word is refused.
TEST(BenchLpmTest, AnswerByWord) {
  // Reopens the good device by cutting its closing brace, adds the word as "lpm" and closes it
  // again. The reader's exception is let through, which the refused word below depends on.
  const auto read = [](const std::string& lpm) {
    const std::string device = kGoodDevice.substr(0, kGoodDevice.size() - 2) + R"(, "lpm": ")" + lpm + R"(" })";
    return ParseBenchText(OneDevice(device), "bench.json", ".");
  };
  EXPECT_EQ(read("nyet").devices.at(0).lpmAnswer, std::optional<uint8_t>(2));
  EXPECT_EQ(read("none").devices.at(0).lpmAnswer, std::optional<uint8_t>(4));
  // A device that gives no word must leave the optional empty, so that "not given" stays distinct
  // from "none", which is stored as 4.
  EXPECT_FALSE(ParseBenchText(OneDevice(kGoodDevice), "bench.json", ".").devices.at(0).lpmAnswer);
  try {
    read("maybe");
    FAIL() << "accepted";
  } catch (const BenchFileError& e) {
    EXPECT_NE(std::string(e.what()).find("\"lpm\" is \"ack\", \"nyet\", \"stall\" or \"none\""), std::string::npos)
        << e.what();
  }
}

// A hub-class device left on the plain descriptor model loads, but answers no
// hub request: the reader warns with the device's name and place.
struct HubClassCase {
  const char* name;
  const char* deviceClass;  // bDeviceClass as hex
  bool warns;
};

class HubClassTest : public ::testing::TestWithParam<HubClassCase> {};

// Puts the class into byte 4 of the device descriptor. The bench gives no "model", which selects
// the plain descriptor model. The device must still load: this is a warning in the spec, not an
// exception.
TEST_P(HubClassTest, APlainHubClassDeviceIsNamedInAWarning) {
  const std::string device = std::string(R"({ "speed": "SS", "descriptors": {
      "device": "12 01 20 03 )") + GetParam().deviceClass + R"( 00 03 09 5C 7A 01 53 00 01 01 02 03 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } })";
  const BenchSpec spec = ParseBenchText(OneDevice(device), "bench.json", ".");
  if (!GetParam().warns) {
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(spec.warnings.empty()) << spec.warnings.front();
    return;
  }
  ASSERT_EQ(spec.warnings.size(), 1u);
  // The place 4:5 is the opening quote of the name "d", not the device body, which starts five
  // columns later.
  EXPECT_EQ(spec.warnings[0], "bench.json:4:5: device \"d\" has device class 09 (hub) on the plain descriptor model: "
                              "a hub needs \"model\": \"hub\"");
}

INSTANTIATE_TEST_SUITE_P(Classes, HubClassTest,
                         ::testing::Values(HubClassCase{"Hub", "09", true}, HubClassCase{"PerInterface", "00", false},
                                           HubClassCase{"Vendor", "FF", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Walks the folder instead of naming files, so a bench added to it is checked without a change
// here. A bench that cannot be read throws out of the loop and fails the test.
TEST(BenchFile, TheShippedBenchesLoadWithoutWarnings) {
  for (const auto& entry : std::filesystem::directory_iterator(kxtest::BinDir() / "benches")) {
    // Other entries in the folder, such as descriptor files or subfolders, are not benches.
    if (entry.path().extension() != ".json") continue;
    const BenchSpec spec = ReadBenchFile(entry.path());
    EXPECT_TRUE(spec.warnings.empty()) << entry.path() << ": " << spec.warnings.front();
  }
}

// A copy of a device: the base's spec, with the speed, the descriptors and
// the faults it gives in their place (each descriptor on its own).
TEST(BenchFile, CopyTakesItsBaseAndReplacesWhatItGives) {
  // Three generations: "c" copies "d" and gives its own device descriptor, strings and faults; "e"
  // copies "c" and gives a speed. This shows that a copy can itself be a base and passes on what
  // it replaced.
  const std::string text = R"({
  "controllers": [ { "ports": [ { "protocol": "usb3", "device": "c" } ] } ],
  "devices": {
    "d": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"], "languages": ["0x0407"],
      "strings": { "1": "one", "2": "two" } },
      "faults": [ { "bRequest": "GET_STATUS", "action": "stall" } ] },
    "c": { "base": "d", "descriptors": { "device": "12 01 10 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
      "strings": { "3": "three" } },
      "faults": [ { "bmRequestType": "0x80", "bRequest": "GET_DESCRIPTOR", "wValue": "0xFE00", "action": "accept" } ] },
    "e": { "base": "c", "speed": "SSP" }
  } })";
  const BenchSpec spec = ParseBenchText(text, "bench.json", ".");
  ASSERT_EQ(spec.devices.size(), 3u);
  const DeviceSpec& d = spec.devices[0];
  const DeviceSpec& c = spec.devices[1];
  const DeviceSpec& e = spec.devices[2];
  EXPECT_EQ(c.name, "c");
  EXPECT_EQ(c.speed, UsbSpeed::Super);
  EXPECT_EQ(c.descriptors.device[2], 0x10);  // bcdUSB 0x0310
  // "c" gives "descriptors" but neither configurations nor languages in it, so these two still
  // come from the base. Giving the object does not clear what it leaves out.
  EXPECT_EQ(c.descriptors.configurations, d.descriptors.configurations);
  EXPECT_EQ(c.descriptors.languages, std::vector<uint16_t>{0x0407});
  // The strings are replaced as one list and not merged by index: the base's 1 and 2 are gone and
  // just 3 is left.
  ASSERT_EQ(c.descriptors.strings.size(), 1u) << "strings given replace the base's";
  EXPECT_EQ(c.descriptors.strings.count(3), 1u);
  ASSERT_EQ(c.faults.size(), 1u) << "faults given replace the base's";
  EXPECT_EQ(c.faults[0].action, FaultRule::Action::Accept);
  EXPECT_EQ(d.faults.size(), 1u);
  EXPECT_EQ(d.descriptors.device[2], 0x20) << "the base stays as it was";
  EXPECT_EQ(e.speed, UsbSpeed::SuperPlus);
  // "e" must match its direct base "c", with the bcdUSB 0x0310 given there, and not the first
  // device "d".
  EXPECT_EQ(e.descriptors.device, c.descriptors.device);
  EXPECT_EQ(e.faults.size(), 1u);
}

TEST(BenchFile, CopyMistakesAreClearErrors) {
  const std::string base = R"("d": )" + kGoodDevice;
  struct Case {
    std::string devices;
    const char* says;
  };
  // A base has to come earlier in the text, so the first case is refused although "d" exists
  // further down. The case with a new device descriptor shows that the finished copy is checked:
  // its last byte announces 2 configurations while the single one is inherited.
  const Case cases[] = {
      {R"("c": { "base": "d" }, )" + base, "its base \"d\" must be a device given before it"},
      {base + R"(, "c": { "base": "nobody" })", "its base \"nobody\" must be a device given before it"},
      {base + R"(, "c": { "base": "d", "model": "echo" })", "unknown field \"model\" in device \"c\""},
      {R"("x": { "speed": "SS", "model": "echo", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
         "configurations": ["09 02 09 00 00 01 00 80 32"] } }, "c": { "base": "x" }, )" + base,
       "its base \"x\" is not a descriptor-set, hub, hid, phdc, acb, pd, bridge, uvc, msc or uac3 device"},
      {base + R"(, "c": { "base": "d", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 02" } })",
       "announces 2 configuration(s) but 1 are given"},
      {base + R"(, "c": { "base": "d", "faults": [ { "action": "accept", "length": 4 } ] })",
       "\"length\" belongs to the shortData action"},
      {base + R"(, "c": { "base": 7 })", "must be a string"},
  };
  for (const Case& c : cases) {
    // The port is left empty, so the errors come from the device entries and not from plugging
    // something in.
    const std::string text = R"({ "controllers": [ { "ports": [ { "protocol": "usb3" } ] } ], "devices": { )" + c.devices + " } }";
    try {
      ParseBenchText(text, "bench.json", ".");
      ADD_FAILURE() << "accepted: " << c.devices;
    } catch (const BenchFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      // The places of these errors are not pinned, but the message must still start with the file.
      EXPECT_EQ(std::string(e.what()).rfind("bench.json:", 0), 0u) << e.what();
    }
  }
}

// The power domain knobs of a UAC 3.0 device: each read as given; a list of
// the wrong length or a field of another name is a clear error.
TEST(BenchFile, ReadsUac3PowerKnobsAndRefusesMalformedOnes) {
  // Builds a device body around one "power" object, so the good knobs and the malformed ones
  // differ in nothing else. The device is high speed, which is why the callers replace the default
  // USB 3 port with a USB 2 one.
  const auto device = [](const std::string& power) {
    return R"({ "speed": "HS", "model": "uac3", "descriptors": {
        "device": "12 01 01 02 EF 02 01 40 5C 7A 30 AC 00 01 01 02 03 01",
        "configurations": ["09 02 09 00 00 01 00 80 32"] }, "uac3": { "power": )" + power + " } }";
  };
  const BenchSpec spec = ParseBenchText(
      OneDevice(device(R"({ "baseCurrentMa": 12, "interruptAfterSet": true, "statesLostOnSuspend": true,
          "domains": [ { "configuration": 0, "id": 50, "recoveryUs": [1, 2], "currentMa": [3, 4, 5],
                         "initialState": 3, "answersRange": true } ] })"),
                R"({"protocol": "usb2", "device": "d"})"),
      "bench.json", ".");
  const Uac3Power& power = spec.devices.at(0).uac3.power;
  EXPECT_EQ(power.baseCurrentMa, 12u);
  EXPECT_TRUE(power.interruptAfterSet);
  EXPECT_TRUE(power.statesLostOnSuspend);
  ASSERT_EQ(power.domains.size(), 1u);
  EXPECT_EQ(power.domains[0].id, 50);
  // Two recovery times and three currents are fixed sizes in the spec. That is why a list of
  // another length is refused below instead of being filled up or cut.
  EXPECT_EQ(power.domains[0].recoveryUs, (std::array<uint32_t, 2>{1, 2}));
  EXPECT_EQ(power.domains[0].currentMa, (std::array<uint32_t, 3>{3, 4, 5}));
  // The state is optional, so a state that was given can be told from one left out.
  EXPECT_EQ(power.domains[0].initialState, std::optional<uint8_t>(3));
  EXPECT_TRUE(power.domains[0].answersRange);
  struct Case {
    const char* power;
    const char* says;
  };
  // One number short for recoveryUs, one too many for currentMa, a domain that does not say which
  // configuration it belongs to, and a field name the reader does not know.
  const Case cases[] = {
      {R"({ "domains": [ { "configuration": 0, "id": 50, "recoveryUs": [1] } ] })", "recoveryUs holds 2 numbers"},
      {R"({ "domains": [ { "configuration": 0, "id": 50, "currentMa": [1, 2, 3, 4] } ] })", "currentMa holds 3 numbers"},
      {R"({ "domains": [ { "id": 50 } ] })", "configuration"},
      {R"({ "meter": 5 })", "unknown field \"meter\""},
  };
  for (const Case& c : cases) {
    try {
      ParseBenchText(OneDevice(device(c.power), R"({"protocol": "usb2", "device": "d"})"), "bench.json", ".");
      ADD_FAILURE() << "accepted: " << c.power;
    } catch (const BenchFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// The answer-length and misaddressed knobs of a UAC 3.0 device: each read as
// given; an answer length that neither cuts nor runs long (or does both) is
// a clear error.
TEST(BenchFile, ReadsUac3AnswerLengthAndMisaddressedKnobs) {
  // Takes the whole "uac3" object, so one helper serves both knob lists and their mistakes.
  const auto device = [](const std::string& knobs) {
    return R"({ "speed": "HS", "model": "uac3", "descriptors": {
        "device": "12 01 01 02 EF 02 01 40 5C 7A 30 AC 00 01 01 02 03 01",
        "configurations": ["09 02 09 00 00 01 00 80 32"] }, "uac3": )" + knobs + " }";
  };
  const BenchSpec spec = ParseBenchText(
      OneDevice(device(R"({ "answerLengths": [ { "request": 1, "entity": 2, "selector": 5, "shortBy": 4 },
                                                  { "request": 2, "longBy": 1 } ],
                           "misaddressed": [ { "request": 6, "anyInterface": true, "anyEntity": true,
                                               "endpoint": true } ] })"),
                R"({"protocol": "usb2", "device": "d"})"),
      "bench.json", ".");
  const Uac3Spec& uac3 = spec.devices.at(0).uac3;
  ASSERT_EQ(uac3.answerLengths.size(), 2u);
  EXPECT_EQ(uac3.answerLengths[0].request, 1);
  EXPECT_EQ(uac3.answerLengths[0].entity, std::optional<uint8_t>(2));
  EXPECT_EQ(uac3.answerLengths[0].selector, std::optional<uint8_t>(5));
  EXPECT_EQ(uac3.answerLengths[0].shortBy, 4);
  EXPECT_EQ(uac3.answerLengths[1].longBy, 1);
  // The second rule names a request and no entity. The optional must stay empty, since a 0 here
  // would look like an entity number that was given.
  EXPECT_FALSE(uac3.answerLengths[1].entity.has_value());
  ASSERT_EQ(uac3.misaddressed.size(), 1u);
  EXPECT_EQ(uac3.misaddressed[0].request, 6);
  EXPECT_TRUE(uac3.misaddressed[0].anyInterface);
  EXPECT_TRUE(uac3.misaddressed[0].anyEntity);
  EXPECT_TRUE(uac3.misaddressed[0].endpoint);
  struct Case {
    const char* knobs;
    const char* says;
  };
  // Exactly one of shortBy and longBy is needed: the first case gives neither and the second gives
  // both. The request is required as well, because without it the rule would not say which answer
  // it changes.
  const Case cases[] = {
      {R"({ "answerLengths": [ { "request": 1 } ] })", "holds one of shortBy and longBy"},
      {R"({ "answerLengths": [ { "request": 1, "shortBy": 1, "longBy": 1 } ] })", "holds one of shortBy and longBy"},
      {R"({ "answerLengths": [ { "shortBy": 1 } ] })", "request"},
      {R"({ "misaddressed": [ { "request": 6, "everywhere": true } ] })", "unknown field \"everywhere\""},
  };
  for (const Case& c : cases) {
    try {
      ParseBenchText(OneDevice(device(c.knobs), R"({"protocol": "usb2", "device": "d"})"), "bench.json", ".");
      ADD_FAILURE() << "accepted: " << c.knobs;
    } catch (const BenchFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// A knob that cannot change what the device does is a load error that names
// the device, the field and why, in every model: a faulty profile must never
// load as a good device. The same knobs given so that they act load.
TEST(BenchFile, KnobsThatCannotActAreRefused) {
  // The text stops right after "msc": so that a case's knobs complete it, and the loop adds the
  // last brace. The configuration is 9 + 9 + 7 + 7 = 32 bytes, its wTotalLength 0x20, so the
  // device is good apart from the knobs.
  const std::string msc = R"({ "speed": "HS", "model": "msc", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 01 4B 00 01 00 00 00 01",
      "configurations": [ "09 02 20 00 01 01 00 80 32 09 04 00 00 02 08 06 50 00 07 05 81 02 00 02 00 07 05 02 02 00 02 00" ] },
      "msc": )";
  const std::string uac3 = R"({ "speed": "HS", "model": "uac3", "descriptors": {
      "device": "12 01 01 02 EF 02 01 40 5C 7A 30 AC 00 01 01 02 03 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] }, "uac3": )";
  // A camera of one function: the knobs are its entities and streaming interfaces.
  const std::string uvc10 = R"({ "speed": "HS", "model": "uvc", "uvc": { "bcdUVC": "0x0100", "functions": [ )";
  // Ends inside the open "functions" list. A camera case therefore has to close its function, the
  // list and the "uvc" object itself; the loop closes the device. The version is the one
  // difference from the text above, for fields that depend on it.
  const std::string uvc11 = R"({ "speed": "HS", "model": "uvc", "uvc": { "bcdUVC": "0x0110", "functions": [ )";
  // Ends after a comma, so here the knobs are a bare member of the device and not an object.
  const std::string compliance = R"({ "speed": "HS", "model": "compliance", )";
  struct Case {
    const std::string* model;
    const char* knobs;
    const char* says;  // empty: it loads
  };
  // Many refusals have a close neighbour that loads, to show that the combination is at fault and
  // not the knob. A case answer with just a residue of 0 loads, as it does give something to
  // answer. With cswStatus set, a case answer's status would be hidden but its residue still
  // shows. Request 3 with "endpoint" is refused unless memoryAnswered is true. Two answer lengths
  // for request 1 clash when neither names an entity, but entities 2 and 3 keep them apart.
  const Case cases[] = {
      // The drive: a case answer that gives nothing to answer, or answers no command.
      {&msc, R"({ "caseAnswer": { "case": 4 } })", "msc caseAnswer changes nothing: it gives neither \"status\" nor"},
      {&msc, R"({ "caseAnswer": { "case": 4, "skip": 2 } })", "gives neither \"status\" nor \"residue\""},
      {&msc, R"({ "caseAnswer": { "case": 4, "status": 1, "times": 0 } })", "caseAnswer \"times\" is 0"},
      {&msc, R"({ "caseAnswer": { "case": 4, "residue": 0, "times": 1 } })", ""},
      {&msc, R"({ "luns": [ { "notReadyAfterPowerUpOn": { "opcode": "0x25", "times": 0 } } ] })",
       "notReadyAfterPowerUpOn \"times\" is 0"},
      {&msc, R"({ "luns": [ { "notReadyAfterPowerUpOn": { "opcode": "0x25", "times": 1 } } ] })", ""},
      // Two ways of saying how an invalid CBW is answered that disagree.
      {&msc, R"({ "invalidCbwClearLifts": true, "invalidCbw": "stall" })", "contradicts \"invalidCbw\": \"stall\""},
      {&msc, R"({ "invalidCbw": "phaseError", "invalidCbwClearLifts": true })", "contradicts \"invalidCbw\": \"phaseError\""},
      {&msc, R"({ "invalidCbwClearLifts": true, "invalidCbw": "clearEndsState" })", ""},
      // Every CSW's status hides the case answer's.
      {&msc, R"({ "cswStatus": 1, "caseAnswer": { "case": 4, "status": 0 } })", "\"caseAnswer\" \"status\" never shows"},
      {&msc, R"({ "cswStatus": 1, "caseAnswer": { "case": 4, "residue": 3 } })", ""},
      // The audio function: a misaddressing rule that the model never applies.
      {&uac3, R"({ "misaddressed": [ { "request": 1 } ] })", "misaddressed[0] changes nothing: it sets none of"},
      {&uac3, R"({ "misaddressed": [ { "request": 3, "anyInterface": true, "anyEntity": true } ] })",
       "never applies its flags to request 3"},
      {&uac3, R"({ "misaddressed": [ { "request": 4, "anyEntity": true, "endpoint": true } ] })",
       "never applies its flags to request 4"},
      {&uac3, R"({ "misaddressed": [ { "request": 3, "endpoint": true } ] })", "never applies its flags to request 3"},
      {&uac3, R"({ "memoryAnswered": true, "misaddressed": [ { "request": 3, "endpoint": true } ] })", ""},
      {&uac3, R"({ "misaddressed": [ { "request": 4, "anyInterface": true } ] })", ""},
      {&uac3, R"({ "misaddressed": [ { "request": 6, "anyInterface": true }, { "request": 6, "anyEntity": true } ] })",
       "misaddressed[1] names request 6 again"},
      // Two answer lengths for one request.
      {&uac3, R"({ "answerLengths": [ { "request": 1, "shortBy": 2 }, { "request": 1, "longBy": 1 } ] })",
       "answerLengths[1] names the request of"},
      {&uac3, R"({ "answerLengths": [ { "request": 1, "entity": 2, "shortBy": 2 }, { "request": 1, "entity": 3, "shortBy": 2 } ] })",
       ""},
      // The camera: a field its descriptor has no place for.
      {&uvc11, R"({ "entities": [ { "type": "input", "id": 1, "bmControls": 3 } ] } ] })",
       "\"bmControls\" has no place in an input terminal's descriptor"},
      {&uvc11, R"({ "entities": [ { "type": "output", "id": 2, "controlSize": 1 } ] } ] })",
       "\"controlSize\" has no place in an output terminal's descriptor"},
      {&uvc11, R"({ "entities": [ { "type": "camera", "id": 1, "bmTransportModes": 1 } ] } ] })",
       "\"bmTransportModes\" has no place in a camera terminal's descriptor"},
      {&uvc10, R"({ "entities": [ { "type": "processing", "id": 2, "videoStandards": 1 } ] } ] })",
       "\"videoStandards\" has no place in a UVC 1.0 processing unit's descriptor"},
      {&uvc11, R"({ "entities": [ { "type": "processing", "id": 2, "videoStandards": 1 } ] } ] })", ""},
      {&uvc11, R"({ "streaming": [ { "endpoint": "0x81", "transfer": "interrupt" } ] } ] })",
       "moves its data by \"isochronous\" or \"bulk\" transfers"},
      {&uvc11, R"({ "streaming": [ { "endpoint": "0x81", "transfer": "bulk", "alternates": [ 512 ] } ] } ] })",
       "a bulk streaming interface has no alternate settings"},
      {&uvc11, R"({ "streaming": [ { "direction": "out", "endpoint": "0x01", "stillMethod": 1 } ] } ] })",
       "\"stillMethod\" has no place in an output header"},
      {&uvc10, R"({ "streaming": [ { "direction": "out", "endpoint": "0x01", "formats": [ { "type": "mjpeg", "controls": 4,
          "frames": [ { "width": 640, "height": 480, "intervals": [ 333333 ] } ] } ] } ] } ] })",
       "a UVC 1.0 output header has no bmaControls"},
      // The compliance device's own firmware answers after every reset.
      {&compliance, R"("silentAfterReset": 2)", "\"silentAfterReset\" needs a descriptor-set device"},
  };
  for (const Case& c : cases) {
    const std::string text = OneDevice(*c.model + c.knobs + " }", R"({"protocol": "usb2", "device": "d"})");
    try {
      ParseBenchText(text, "bench.json", ".");
      // Loading is right just for cases with an empty text; for the others this reports the knobs
      // that slipped through.
      EXPECT_STREQ(c.says, "") << "loaded: " << c.knobs;
    } catch (const BenchFileError& e) {
      const std::string problem = e.what();
      // Needed beside the next check: searching for an empty text succeeds in any message, so a
      // good case that was refused would otherwise pass that line.
      EXPECT_NE(c.says, std::string()) << "refused: " << c.knobs << ": " << problem;
      EXPECT_NE(problem.find(c.says), std::string::npos) << c.knobs << ": " << problem;
      // Looks for the name with its quotes, as a bare letter d would be found in almost any
      // message.
      EXPECT_NE(problem.find("\"d\""), std::string::npos) << "the device is not named: " << problem;
    }
  }
}

TEST(BenchFile, ReadsEchoKnobsAndControllerKnobs) {
  const std::string text = R"({
  "controllers": [ { "maxStreams": 4, "hostInfoVersion": "0x0110", "loopProtocolCapabilities": true,
                     "ports": [ { "protocol": "usb3" } ] } ],
  "devices": { "d": { "speed": "SS", "model": "echo",
      "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
                       "configurations": ["09 02 09 00 00 01 00 80 32"] },
      "endpoints": { "0x81": { "fault": "shortPacket", "length": 3 },
                     "0x02": { "fault": "statusByte", "statusByte": "0x20" },
                     "0x83": { "fault": "noAnswer" } } } } })";
  const BenchSpec spec = ParseBenchText(text, "bench.json", ".");
  const ControllerConfig& config = spec.controllers[0].config;
  EXPECT_EQ(config.maxStreams, 4);
  // The controller gives just hostInfoVersion, and the xhci version follows it. Giving both with
  // different values is an error, as the TwoHciVersions case shows.
  EXPECT_EQ(config.xhci.hciVersion, 0x0110);
  EXPECT_TRUE(config.loopProtocolCapabilities);
  const DeviceSpec& d = spec.devices[0];
  EXPECT_EQ(d.model, DeviceSpec::Model::Echo);
  // The faults are keyed by endpoint address with its direction bit, so 0x81 is IN endpoint 1 and
  // 0x02 is OUT endpoint 2. The size is asserted before at() looks up the addresses.
  ASSERT_EQ(d.endpointFaults.size(), 3u);
  EXPECT_EQ(d.endpointFaults.at(0x81).kind, EchoFault::Kind::ShortPacket);
  EXPECT_EQ(d.endpointFaults.at(0x81).length, 3u);
  EXPECT_EQ(d.endpointFaults.at(0x02).statusByte, 0x20);
  EXPECT_EQ(d.endpointFaults.at(0x83).kind, EchoFault::Kind::NoAnswer);
}

TEST(BenchFile, EchoKnobMistakesAreClearErrors) {
  // The good device without its closing brace; each case adds its members and closes the object
  // again.
  const std::string device = kGoodDevice.substr(0, kGoodDevice.size() - 2);
  // Several cases are one step outside a range: 0x105 does not fit the one byte of a command,
  // 65536 does not fit 16 bits, and "at" counts from 1, so 0 names no occurrence. Others
  // contradict themselves, such as two connectors on a PPM that has one, or a "length" on a stall.
  // Knobs for another model are refused even when their content is well formed, since they could
  // not act.
  const std::pair<std::string, const char*> cases[] = {
      {device + R"(, "endpoints": { "0x81": { "fault": "stall" } } })", "belongs to the echo model"},
      {device + R"(, "model": "echo", "endpoints": { "0x81": { "fault": "melt" } } })", "unknown fault \"melt\""},
      {device + R"(, "model": "echo", "endpoints": { "0x00": { "fault": "stall" } } })", "not an endpoint address"},
      {device + R"(, "model": "echo", "endpoints": { "0x81": { "fault": "shortPacket" } } })", "lacks the field \"length\""},
      {device + R"(, "model": "echo", "endpoints": { "0x81": { "fault": "stall", "length": 2 } } })",
       "belongs to the shortPacket fault"},
      {device + R"(, "model": "echo", "endpoints": { "0x81": { "fault": "statusByte", "statusByte": 0 } } })",
       "statusByte 0 is success"},
      {device + R"(, "model": "loop" })", "unknown model \"loop\" (known: descriptors, echo, hub, compliance, hid"},
      {device + R"(, "bridge": { "interface": 0 } })", "\"bridge\" belongs to the bridge and acb models"},
      {device + R"(, "model": "bridge", "bridge": { "silent": 1 } })", "silent"},
      {device + R"(, "model": "bridge", "bridge": { "ppm": true } })", "ppm"},
      {device + R"(, "phdc": { "endlessReports": true } })", "\"phdc\" belongs to the phdc model"},
      {device + R"(, "model": "phdc", "phdc": { "eventReport": "no-such-file.hex" } })", "cannot read descriptor file"},
      {device + R"(, "model": "phdc", "phdc": { "preambleWhenOff": 1 } })", "preambleWhenOff"},
      {device + R"(, "model": "bridge", "bridge": { "ppm": { "capability": "04 00" } } })",
       "capability needs 16 bytes"},
      {device + R"(, "model": "bridge", "bridge": { "ppm": { "connectorCapability": "64" } } })",
       "connectorCapability needs 2 bytes"},
      {device + R"(, "model": "bridge", "bridge": { "ppm": { "connectors": 128 } } })", "connectors"},
      {device + R"(, "model": "bridge", "bridge": { "ppm": { "commandErrors": { "0x105": 1 } } } })",
       "commandErrors command"},
      {device + R"(, "model": "bridge", "bridge": { "ppm": { "commandErrors": { "5": 65536 } } } })",
       "commandErrors information"},
      {device + R"(, "model": "bridge", "bridge": { "ppm": { "busy": true } } })", "busy"},
      {device + R"(, "model": "bridge", "bridge": { "ppm": { "failCommands": [ { "at": 2 } ] } } })",
       "failCommands needs \"command\""},
      {device + R"(, "model": "bridge", "bridge": { "ppm": { "failCommands": [ { "command": 1, "at": 0 } ] } } })",
       "at counts from 1"},
      {device + R"(, "model": "bridge", "bridge": { "ppm": { "failCommands": [ { "command": 1, "as": "nak" } ] } } })",
       "unknown \"as\" \"nak\""},
      {device + R"(, "model": "bridge", "bridge": { "ppm": { "connectors": 1 }, "connectors": [ {}, {} ] } })",
       "2 connectors, but the PPM has 1"},
      {device + R"(, "model": "bridge", "bridge": { "connectors": [ { "attached": "toaster" } ] } })",
       "unknown partner kind \"toaster\""},
  };
  for (const auto& [body, says] : cases) {
    try {
      ParseBenchText(OneDevice(body), "bench.json", ".");
      ADD_FAILURE() << "accepted: " << body;
    } catch (const BenchFileError& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  }
}

// A pipe or a device named as a bench file or a descriptor file is refused at
// once instead of blocking (a pipe with no writer) or filling memory
// (/dev/zero); a relative descriptor path is found beside the bench file
// whatever the current folder.
class BenchFileKinds : public ::testing::Test {
 protected:
  // Makes a fresh folder with a "d" subfolder for descriptor files and a pipe that nothing writes
  // to; opening such a pipe for reading in the usual way waits for a writer. The current folder is
  // remembered because a test changes it for the whole process.
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() / ("rigsim-kinds-" + std::to_string(getpid()));
    std::filesystem::create_directories(m_dir / "d");
    ASSERT_EQ(::mkfifo((m_dir / "pipe").c_str(), 0600), 0);
    m_previous = std::filesystem::current_path();
  }
  void TearDown() override {
    // Goes back before the folder is removed, so that later tests in this process start where they
    // would have without this one.
    std::filesystem::current_path(m_previous);
    std::filesystem::remove_all(m_dir);
  }
  // Turns the outcome into text: the error's message, or the word "read" when the bench loads.
  // Tests can then compare success and failure in one expression. Exceptions of other types pass
  // through and fail the test.
  std::string Problem(const std::filesystem::path& bench) {
    try {
      ReadBenchFile(bench);
    } catch (const BenchFileError& e) {
      return e.what();
    }
    return "read";
  }
  // Writes bench.json anew on each call, so one test can use it for several descriptor files in
  // turn. The file name goes into the JSON as it is, so it must not contain quotes or backslashes.
  // The stream is a temporary and is closed before the path is returned.
  std::filesystem::path BenchWithDeviceFile(const std::string& file) {
    const std::filesystem::path bench = m_dir / "bench.json";
    std::ofstream(bench) << OneDevice(R"({ "speed": "SS", "descriptors": { "device": { "file": ")" + file +
                                      R"(" }, "configurations": ["09 02 09 00 00 01 00 80 32"] } })");
    return bench;
  }

  std::filesystem::path m_dir;
  std::filesystem::path m_previous;
};

TEST_F(BenchFileKinds, PipesAndDevicesAreRefusedWithoutBlocking) {
  EXPECT_NE(Problem(m_dir / "pipe").find("not a regular file"), std::string::npos);
  EXPECT_NE(Problem("/dev/zero").find("not a regular file"), std::string::npos);
  // A folder gets the error for a file that cannot be opened, unlike the pipe and the device
  // above.
  EXPECT_NE(Problem(m_dir).find("cannot open the bench file"), std::string::npos);
  // The same two names, now as the descriptor file of a regular bench. The message must say both
  // what could not be read and why, as the bench itself is fine here.
  for (const std::string& device : {(m_dir / "pipe").string(), std::string("/dev/zero")}) {
    const std::string problem = Problem(BenchWithDeviceFile(device));
    EXPECT_NE(problem.find("cannot read descriptor file"), std::string::npos) << problem;
    EXPECT_NE(problem.find("not a regular file"), std::string::npos) << problem;
  }
}

TEST_F(BenchFileKinds, RelativeDescriptorPathsAreFoundBesideTheBenchFile) {
  {
    std::ofstream device(m_dir / "d" / "device.bin", std::ios::binary);
    const uint8_t bytes[] = {0x12, 0x01, 0x20, 0x03, 0x00, 0x00, 0x00, 0x09, 0x5C,
                             0x7A, 0x01, 0x53, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
    device.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  const std::filesystem::path bench = BenchWithDeviceFile("d/device.bin");
  // Moves away from the bench's folder, so "d/device.bin" can be found just by starting from the
  // bench file's own path.
  std::filesystem::current_path("/");
  EXPECT_EQ(Problem(bench), "read");
  std::filesystem::current_path(m_dir.parent_path());
  // Now the bench path is relative too: the folder's name, a slash and bench.json, seen from the
  // parent folder. The descriptor path must be joined to that folder and not to the current one.
  EXPECT_EQ(Problem(bench.filename().string().insert(0, m_dir.filename().string() + "/")), "read");
}

// A link to a bench in another folder (a driver folder of its own naming a
// shipped bench) finds the descriptor files beside the bench, not beside the link.
TEST_F(BenchFileKinds, ALinkedBenchFindsItsFilesBesideTheBench) {
  {
    std::ofstream device(m_dir / "d" / "device.bin", std::ios::binary);
    const uint8_t bytes[] = {0x12, 0x01, 0x20, 0x03, 0x00, 0x00, 0x00, 0x09, 0x5C,
                             0x7A, 0x01, 0x53, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
    device.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  const std::filesystem::path bench = BenchWithDeviceFile("d/device.bin");
  std::filesystem::create_directories(m_dir / "driver");
  // There is no "d" folder inside "driver", so the descriptor file is found only if the link is
  // followed before the bench's folder is taken.
  std::filesystem::create_symlink(bench, m_dir / "driver" / "default.json");
  EXPECT_EQ(Problem(m_dir / "driver" / "default.json"), "read");
}

// The message must name the path that was asked for as well as the problem, so that a mistyped
// name can be seen from the error alone.
TEST(BenchFile, MissingFileIsAClearError) {
  try {
    ReadBenchFile("/nonexistent/bench.json");
    FAIL();
  } catch (const BenchFileError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/bench.json"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos);
  }
}

// The parser returns either an action or a text that says what is wrong, and holds_alternative has
// to be checked before std::get, which throws on the other kind. A place is written as
// controller:port, with controllers counted from 0 and ports from 1.
TEST(BenchAction, ParsesWhatAScriptWrites) {
  auto attach = ParseBenchAction("attach 0:5 ss-faulty");
  ASSERT_TRUE(std::holds_alternative<BenchAction>(attach));
  EXPECT_EQ(std::get<BenchAction>(attach).kind, BenchAction::Kind::Attach);
  EXPECT_EQ(std::get<BenchAction>(attach).port, 5);
  EXPECT_EQ(std::get<BenchAction>(attach).device, "ss-faulty");
  // Leading, trailing and repeated spaces are ignored. The number at the end is the time the power
  // stays off, in milliseconds.
  auto cycle = ParseBenchAction("  powercycle 1:2   250 ");
  ASSERT_TRUE(std::holds_alternative<BenchAction>(cycle));
  EXPECT_EQ(std::get<BenchAction>(cycle).controller, 1u);
  EXPECT_EQ(std::get<BenchAction>(cycle).offMs, 250u);
  auto overCurrent = ParseBenchAction("overcurrent 0:3");
  ASSERT_TRUE(std::holds_alternative<BenchAction>(overCurrent));
  EXPECT_EQ(std::get<BenchAction>(overCurrent).kind, BenchAction::Kind::OverCurrent);
  EXPECT_EQ(std::get<BenchAction>(overCurrent).port, 3);
  // Besides words that are missing or too many, the list has ports outside the range: 0, as ports
  // count from 1, and 300, which is above 255.
  for (const char* bad : {"", "attach 0:5", "detach 5", "detach 0:0", "detach 0:300", "unplug 0:1", "powercycle 0:1 x",
                          "detach 0:1 extra", "overcurrent 0:1 5", "overcurrent 1"})
    EXPECT_TRUE(std::holds_alternative<std::string>(ParseBenchAction(bad))) << bad;
}

TEST(BenchAction, ActionsMoveDevicesBetweenPorts) {
  // The steps build on each other and on the default bench, which has ss-good on port 5 of 8.
  // Attach, Detach, Perform and PowerCycle return a problem, so a true result means refused and a
  // false one means done.
  Bench bench(ReadBenchFile(Bench::DefaultBenchFile()));
  // A device can be on one port at a time. It has to be detached from port 5, as done below,
  // before the same call succeeds.
  EXPECT_TRUE(bench.Attach(0, 6, "ss-good")) << "plugged in on port 5 already";
  EXPECT_TRUE(bench.Attach(0, 1, "nobody"));
  EXPECT_TRUE(bench.Attach(0, 9, "hs-good")) << "no port 9";
  EXPECT_TRUE(bench.Attach(0, 6, "hs-good")) << "a USB 2 device on a USB 3 port";
  EXPECT_FALSE(bench.Perform(std::get<BenchAction>(ParseBenchAction("detach 0:5"))));
  EXPECT_TRUE(bench.Detach(0, 5)) << "nothing left there";
  EXPECT_FALSE(bench.Attach(0, 6, "ss-good"));
  EXPECT_FALSE(bench.Attach(0, 1, "hs-good"));
  EXPECT_EQ(bench.Controller(0).PluggedDevice(6), bench.Device("ss-good"));
  // The device has to be on its port again after the cycle, which the next line checks by
  // comparing with the bench's own object of that name.
  EXPECT_FALSE(bench.PowerCycle(0, 6));
  EXPECT_EQ(bench.Controller(0).PluggedDevice(6), bench.Device("ss-good"));
  EXPECT_TRUE(bench.PowerCycle(0, 7)) << "nothing to power cycle";
}

// A controller with as many root ports as its bench field holds: a port
// loop with an 8-bit counter would never pass port 255, and every attach,
// which looks for the device on every port first, would hang.
TEST(BenchAction, AttachEndsOnAControllerWith255Ports) {
  // Starts with port 1, and the loop adds ports 2 to 255. None of them names a device, so "d" is
  // loaded but not plugged in anywhere.
  std::string ports = R"({"protocol": "usb3"})";
  for (int p = 2; p <= 255; ++p) ports += R"(, {"protocol": "usb3"})";
  const BenchSpec spec = ParseBenchText(OneDevice(kGoodDevice, ports), "bench.json", ".");
  Bench bench(spec);
  ASSERT_EQ(bench.Controller(0).PortCount(), 255u);
  // Uses the highest port, so the search has to reach the end of the range and stop there.
  EXPECT_FALSE(bench.Attach(0, 255, "d"));
  EXPECT_EQ(bench.Controller(0).PluggedDevice(255), bench.Device("d"));
  // Attaching again must find the device on the very last port; a search that ended one port early
  // would plug it in twice.
  EXPECT_TRUE(bench.Attach(0, 1, "d")) << "plugged in on port 255 already";
}

}  // namespace
}  // namespace rigsim

namespace rigsim {
namespace {

// A hub's DeviceRemovable bits: bit 0 is reserved and there is a bit per port only.
TEST(HubRemovableBitsTest, OnlyPortBitsAreAccepted) {
  // The hub has 4 ports, and its descriptors stay the same for all values, so just the bits decide
  // whether the bench loads.
  const auto bench = [](const char* removable) {
    return std::string(R"({ "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" } ] } ],
      "devices": { "hub": { "speed": "HS", "model": "hub", "hub": { "ports": 4, "deviceRemovable": ")") +
           removable + R"(" }, "descriptors": { "device": "12 01 00 02 09 00 01 40 5C 7A 20 53 00 01 00 00 00 01",
           "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } } } })";
  };
  // 0x001E is bits 1 to 4, one for each of the four ports and the largest value allowed. In the
  // loop below, 0x0001 sets the reserved bit 0 and 0x0020 sets bit 5, for a port 5 that this hub
  // does not have.
  EXPECT_NO_THROW(ParseBenchText(bench("0x001E"), "bench.json", "."));
  for (const char* bad : {"0x0001", "0x0020"}) {
    try {
      ParseBenchText(bench(bad), "bench.json", ".");
      ADD_FAILURE() << bad << " accepted";
    } catch (const BenchFileError& e) {
      EXPECT_NE(std::string(e.what()).find("deviceRemovable has bits only for ports 1 to 4"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace rigsim
