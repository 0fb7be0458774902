// Two short forms of a bench file: a configuration given as one hex string
// per descriptor, and a copy's "edits" that write bytes in place into one
// descriptor of its base's device, configuration or BOS descriptors; and the
// audio bench that is written in them.
#include <kxtest/dirs.h>
#include <rigsim/bench_file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace rigsim {
namespace {

// Eighteen bytes, as its first byte 0x12 says. The last byte announces one configuration, so a
// device built on this constant has to give exactly one, or the reader refuses the count. Byte 4
// is EF, which lets an edit that writes 00 there show as a change.
const std::string kDevice = "12 01 01 02 EF 02 01 40 5C 7A 01 53 00 01 01 02 03 01";
// A configuration of two IADs (the second at offset 9 + 8 + 9 = 26).
const std::string kParts = R"(["09 02 2B 00 02 01 00 80 32", "08 0B 00 01 01 01 30 00", "09 04 00 00 00 01 01 30 00",
                                 "08 0B 01 01 01 01 30 00", "09 04 01 00 00 01 02 30 00"])";

// Wraps device entries in a whole bench with one empty USB 2 port. The argument is the inside of
// the "devices" object without its braces, so a test can put several entries in it, separated by
// commas. No device is plugged in; the entries just have to be read.
std::string Bench(const std::string& devices) {
  return R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ], "devices": { )" + devices + " } }";
}

// The entry ends without a comma, so a test adds a copy by appending text that starts with one.
// The BOS is a 5-byte header followed by one 7-byte capability, 12 bytes in all, which is the 0C
// 00 in its header. The capability therefore starts at offset 5, the number the edit cases use.
std::string Base() {
  return R"("d": { "speed": "HS", "descriptors": { "device": ")" + kDevice + R"(", "configurations": [)" + kParts +
         R"(], "bos": "05 0F 0C 00 01 07 10 02 02 00 00 00" } })";
}

// Hands back a reference into the spec it was given, so the caller has to keep that spec in a
// variable for as long as it uses the result.
const DeviceSpec& Named(const BenchSpec& spec, const std::string& name) {
  const auto it = std::find_if(spec.devices.begin(), spec.devices.end(), [&](const DeviceSpec& d) { return d.name == name; });
  EXPECT_NE(it, spec.devices.end()) << name;
  return *it;
}

TEST(BenchConfigurationParts, PartsAreJoinedInOrder) {
  const BenchSpec spec = ParseBenchText(Bench(Base()), "bench.json", ".");
  const auto& set = Named(spec, "d").descriptors.configurations.at(0);
  // The five parts have 9 + 8 + 9 + 8 + 9 = 43 bytes, which is 0x2B and also the wTotalLength in
  // the first part. The size is asserted because the lines below index up to byte 28.
  ASSERT_EQ(set.size(), 0x2Bu);
  EXPECT_EQ(set[9], 0x08);
  EXPECT_EQ(set[10], 0x0B);
  EXPECT_EQ(set[26], 0x08);
  EXPECT_EQ(set[27], 0x0B);
  EXPECT_EQ(set[28], 0x01);  // the second IAD's bFirstInterface
}

TEST(BenchConfigurationParts, TheJoinedSetIsCheckedAsOne) {
  // wTotalLength 0x2C against 0x2B bytes joined.
  std::string parts = kParts;
  // The first "2B 00" in the text is the wTotalLength of the first part. The replacement has the
  // same five characters, so the number of bytes given stays 0x2B and just the claim grows by one.
  parts.replace(parts.find("2B 00"), 5, "2C 00");
  const std::string text = Bench(R"("d": { "speed": "HS", "descriptors": { "device": ")" + kDevice +
                                 R"(", "configurations": [)" + parts + "] } }");
  EXPECT_THROW(ParseBenchText(text, "bench.json", "."), BenchFileError);
  // The first part is a complete 9-byte configuration by itself, with wTotalLength 9, so the
  // number 7 standing where a hex string belongs is the one thing to refuse.
  const std::string notText = Bench(R"("d": { "speed": "HS", "descriptors": { "device": ")" + kDevice +
                                    R"(", "configurations": [["09 02 09 00 00 01 00 80 32", 7]] } })");
  EXPECT_THROW(ParseBenchText(notText, "bench.json", "."), BenchFileError);
}

// One edit and the single byte it should change. The "offset" inside the edit counts from the
// start of the addressed descriptor, while the field at counts from the start of the whole joined
// set, so the two differ by the descriptor's own position.
struct EditCase {
  const char* edit;
  const char* where;  // "device", "configuration" or "bos"
  size_t at;          // the byte that changes
  uint8_t value;
};

class BenchEditTest : public ::testing::TestWithParam<EditCase> {};

// Builds a copy "c" of "d" with the one edit, then walks the whole set: the addressed byte must
// hold the new value and the other bytes must equal the base's. An edit that lands in the wrong
// descriptor fails twice, at the byte it hit and at the one it missed.
TEST_P(BenchEditTest, WritesIntoTheAddressedDescriptorOfTheCopyOnly) {
  const EditCase& c = GetParam();
  const BenchSpec spec =
      ParseBenchText(Bench(Base() + R"(, "c": { "base": "d", "edits": [ )" + c.edit + " ] }"), "bench.json", ".");
  const DescriptorSet& base = Named(spec, "d").descriptors;
  const DescriptorSet& copy = Named(spec, "c").descriptors;
  const std::string where = c.where;
  // Whatever is neither "device" nor "bos" is taken as configuration 0. The line for the copy has
  // to choose in the same way, or unlike sets would be compared.
  const auto& before = where == "device" ? base.device : where == "bos" ? base.bos : base.configurations[0];
  const auto& after = where == "device" ? copy.device : where == "bos" ? copy.bos : copy.configurations[0];
  // An edit overwrites in place and must not grow or shrink the set. The loop below also relies on
  // equal sizes, as it indexes both with one counter.
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < after.size(); ++i) {
    if (i == c.at) {
      EXPECT_EQ(after[i], c.value) << "byte " << i;
    } else {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
}

// The expected position is the descriptor's start plus the edit's offset. Type 11 without "nth"
// finds the first IAD at 9, so offset 5 is byte 14; "nth" counts from 0, so 1 finds the IAD at 26
// and offset 6 is byte 32. "subtype" is matched against the descriptor's third byte: for type 4
// and subtype 1 that skips the interface at 17 and finds the one at 34, where byte 40 goes from 02
// to 03.
INSTANTIATE_TEST_SUITE_P(
    Addresses, BenchEditTest,
    ::testing::Values(
        EditCase{R"({ "in": "device", "type": 1, "offset": 4, "hex": "00" })", "device", 4, 0x00},
        EditCase{R"({ "in": "configuration", "configuration": 0, "type": 11, "offset": 5, "hex": "1F" })",
                 "configuration", 9 + 5, 0x1F},
        EditCase{R"({ "in": "configuration", "configuration": 0, "type": 11, "nth": 1, "offset": 6, "hex": "10" })",
                 "configuration", 26 + 6, 0x10},
        EditCase{R"({ "in": "configuration", "configuration": 0, "type": 4, "subtype": 1, "offset": 6, "hex": "03" })",
                 "configuration", 34 + 6, 0x03},
        EditCase{R"({ "in": "bos", "type": 16, "subtype": 2, "offset": 3, "hex": "00" })", "bos", 5 + 3, 0x00}));

TEST(BenchEdits, MistakesAreClearErrors) {
  struct Case {
    const char* edit;
    const char* says;
  };
  // The base has one configuration with two IADs, so configuration 1 and "nth" 2 are each one past
  // the end. Two bytes written at offset 7 would need 9 bytes in an 8-byte descriptor.
  const Case cases[] = {
      {R"({ "in": "configuration", "configuration": 1, "type": 11, "offset": 5, "hex": "1F" })", "there is no configuration 1"},
      {R"({ "in": "configuration", "configuration": 0, "type": 11, "nth": 2, "offset": 5, "hex": "1F" })",
       "no descriptor 2 of that type in the configuration"},
      {R"({ "in": "configuration", "configuration": 0, "type": 11, "offset": 7, "hex": "1F 20" })",
       "the bytes run past the descriptor's 8 bytes"},
      {R"({ "in": "string", "type": 3, "offset": 2, "hex": "41" })", "\"in\" must be"},
      {R"({ "in": "device", "configuration": 0, "type": 1, "offset": 2, "hex": "00" })",
       "\"configuration\" belongs to an edit in a configuration"},
      {R"({ "in": "device", "type": 1, "offset": 2, "hex": "" })", "no bytes to write"},
      {R"({ "in": "device", "type": 1, "offset": 2, "hex": "00", "length": 1 })", "unknown field \"length\""},
  };
  for (const Case& c : cases) {
    try {
      ParseBenchText(Bench(Base() + R"(, "c": { "base": "d", "edits": [ )" + c.edit + " ] }"), "bench.json", ".");
      // Reached when the reader throws nothing. It records the failure and lets the loop go on, so
      // one accepted mistake does not hide the cases after it.
      ADD_FAILURE() << "accepted: " << c.edit;
    } catch (const BenchFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// The audio bench: each faulty profile differs from its base by its fault.
TEST(AudioBench, FaultyProfilesCarryTheirFault) {
  const BenchSpec spec = ReadBenchFile(kxtest::SourceDir() / "data/benches/uac3.json");
  const DescriptorSet& multi = Named(spec, "uac3-multi").descriptors;
  ASSERT_EQ(multi.configurations.size(), 3u);
  EXPECT_EQ(Named(spec, "uac3-class-000").descriptors.device[4], 0x00);
  EXPECT_EQ(Named(spec, "uac3-bcd-0200").descriptors.device[2], 0x00);
  EXPECT_EQ(Named(spec, "uac3-bcd-0200").descriptors.device[3], 0x02);
  EXPECT_EQ(Named(spec, "uac3-one-config").descriptors.configurations.size(), 1u);
  const auto& extra = Named(spec, "uac3-iad-extra").descriptors.configurations[2];
  // The copies whose fault sits in an added IAD are indexed from the size of the base's third
  // configuration, since that is where the addition starts. From there +1 is the descriptor type,
  // +3 the interface count, +5 the subclass and +6 the protocol.
  const size_t second = multi.configurations[2].size();  // the added IAD follows the full function
  EXPECT_EQ(extra[second + 1], 0x0B);
  EXPECT_EQ(Named(spec, "uac3-iad-subclass-1f").descriptors.configurations[2][second + 5], 0x1F);
  EXPECT_EQ(Named(spec, "uac3-iad-protocol-10").descriptors.configurations[2][second + 6], 0x10);
  EXPECT_EQ(Named(spec, "uac3-iad-count-1").descriptors.configurations[2][second + 3], 0x01);
  // Here the fault is in the first IAD, which follows the 9-byte configuration descriptor; 5 is
  // its subclass byte. The next line checks that the configuration before it was left as the base
  // has it.
  EXPECT_EQ(Named(spec, "uac3-neither").descriptors.configurations[2][9 + 5], 0x02);
  EXPECT_EQ(Named(spec, "uac3-neither").descriptors.configurations[1], multi.configurations[1]);
  // The AudioControl header of the full function: bCategory, bmControls.
  const size_t header = 9 + 8 + 9;
  // Asserts that the computed offset really lands on the header's subtype byte. Without this, a
  // longer descriptor in front would shift the two checks below onto unrelated bytes.
  ASSERT_EQ(multi.configurations[2][header + 2], 0x01);
  EXPECT_EQ(Named(spec, "uac3-category-11").descriptors.configurations[2][header + 3], 0x11);
  EXPECT_EQ(Named(spec, "uac3-header-controls-5").descriptors.configurations[2][header + 6], 0x05);
  EXPECT_EQ(Named(spec, "uac3-hc-unknown-id").model, DeviceSpec::Model::Uac3);
  ASSERT_EQ(Named(spec, "uac3-hc-unknown-id").faults.size(), 1u);
  EXPECT_EQ(Named(spec, "uac3-hc-unknown-id").faults[0].wValue, 0xFFFF);
  ASSERT_EQ(Named(spec, "uac3-hc-endpoint").faults.size(), 1u);
  // 0xA2 is a class request that reads from an endpoint, where 0xA1 would address an interface.
  EXPECT_EQ(Named(spec, "uac3-hc-endpoint").faults[0].bmRequestType, 0xA2);
  // The copies keep the base's full function and its High Capability descriptors.
  const Bytes& multiFull = multi.configurations[2];
  // The first five bytes are left out because the configuration descriptor holds its total length
  // there, and that grows with the added IAD. From byte 5 on, the copy must begin with the base's
  // bytes unchanged.
  EXPECT_TRUE(std::equal(multiFull.begin() + 5, multiFull.end(), extra.begin() + 5));
  // Clusters 1, 2, 0103h and 0104h, extended terminal 0100h, connectors 0200h to 0203h.
  ASSERT_EQ(Named(spec, "uac3-multi").uac3.highCapability.size(), 9u);
  EXPECT_EQ(Named(spec, "uac3-multi").uac3.highCapability[0].configuration, 2);
  // The copy keeps one configuration, so the descriptors that belonged to index 2 in the base have
  // to name index 0 here.
  EXPECT_EQ(Named(spec, "uac3-one-config").uac3.highCapability[0].configuration, 0);
}

}  // namespace
}  // namespace rigsim

namespace rigsim {
namespace {

// A control's SET CUR knob: as the class says unless a profile says it is
// refused or taken whatever its value; any other word is an error.
TEST(AudioBench, TheSetCurKnobTakesTwoWords) {
  const BenchSpec spec = ReadBenchFile(kxtest::SourceDir() / "data/benches/uac3.json");
  // Looks at the first control override of a profile. A profile without overrides gives an empty
  // optional, the same answer as an override that leaves setCur out, so both count as the class's
  // own behaviour.
  const auto knob = [&spec](const std::string& profile) {
    const std::vector<Uac3ControlOverride>& controls = Named(spec, profile).uac3.controls;
    return controls.empty() ? std::optional<Uac3SetCur>() : controls[0].setCur;
  };
  EXPECT_EQ(knob("uac3-mixer-refuses-silence"), Uac3SetCur::Refused);
  EXPECT_EQ(knob("uac3-clock-selector-takes-set"), Uac3SetCur::Anything);
  EXPECT_EQ(knob("uac3-fu-mute-cur-2"), std::nullopt);
  // Everything but the word "sometimes" is acceptable here, so the error has to come from the
  // knob.
  const std::string device = R"("u": { "speed": "HS", "model": "uac3", "descriptors": { "device": ")" + kDevice +
                             R"(", "configurations": [)" + kParts +
                             R"(] }, "uac3": { "controls": [ { "configuration": 0, "entity": 1, "selector": 1, )"
                             R"("setCur": "sometimes" } ] } })";
  try {
    ParseBenchText(Bench(device), "bench.json", ".");
    ADD_FAILURE() << "accepted setCur \"sometimes\"";
  } catch (const BenchFileError& e) {
    EXPECT_NE(std::string(e.what()).find("setCur is \"refused\" or \"anything\""), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace rigsim

namespace rigsim {
namespace {

// The streaming knobs: a good device's framing unless a profile names the
// one thing it does otherwise; an unknown knob is an error.
TEST(AudioBench, TheStreamKnobsDefaultToAGoodDevice) {
  const BenchSpec spec = ReadBenchFile(kxtest::SourceDir() / "data/benches/uac3.json");
  const Uac3Stream& good = Named(spec, "uac3-multi").uac3.stream;
  EXPECT_EQ(good.sipFlags, 0x0001);
  EXPECT_EQ(good.subHeaderOffset, 0);
  EXPECT_FALSE(good.outStalls);
  EXPECT_EQ(Named(spec, "uac3-sip-flags-0").uac3.stream.sipFlags, 0x0000);
  EXPECT_EQ(Named(spec, "uac3-sip-offset-16").uac3.stream.subHeaderOffset, 16);
  EXPECT_TRUE(Named(spec, "uac3-out-stall").uac3.stream.outStalls);
  // Each faulty copy keeps its base's High Capability descriptors and strings.
  const Uac3Spec& base = Named(spec, "uac3-multi").uac3;
  // Giving a copy its own stream knobs must not drop the rest of the base's uac3 part. The check
  // compares the number of descriptors and strings, not their contents.
  for (const char* profile : {"uac3-sip-flags-0", "uac3-sip-offset-16", "uac3-out-stall"}) {
    EXPECT_EQ(Named(spec, profile).uac3.highCapability.size(), base.highCapability.size()) << profile;
    EXPECT_EQ(Named(spec, profile).uac3.strings.size(), base.strings.size()) << profile;
  }
  // The knob lacks the last letter of sipFlags. It must be refused, because ignoring it would load
  // a profile meant to be faulty as a good device.
  const std::string device = R"("u": { "speed": "HS", "model": "uac3", "descriptors": { "device": ")" + kDevice +
                             R"(", "configurations": [)" + kParts + R"(] }, "uac3": { "stream": { "sipFlag": 0 } } })";
  try {
    ParseBenchText(Bench(device), "bench.json", ".");
    ADD_FAILURE() << "accepted the knob sipFlag";
  } catch (const BenchFileError& e) {
    EXPECT_NE(std::string(e.what()).find("sipFlag"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace rigsim
