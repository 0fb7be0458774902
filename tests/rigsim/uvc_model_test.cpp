// The video class device: the descriptors its bench section generates (every
// length, count and total computed, the layouts the video class gives each
// descriptor), the copies and patches that make a faulty profile out of a
// good one, the bench errors of a bad section, and the model itself (class
// requests stall but probe and commit; the entities come from the bytes it serves).
#include <rigsim/bench_file.h>
#include <rigsim/uvc_model.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <kxtest/dirs.h>

#include "uvc_bench.h"

namespace rigsim {
namespace {

using Bytes = std::vector<uint8_t>;

using kxtest::UvcDevice;

// The spans point into `set` and copy nothing, so the set has to outlive the result. The callers
// pass a set held by a spec or a local variable, not a temporary.
std::vector<std::span<const uint8_t>> DescriptorsOf(const Bytes& set) {
  std::vector<std::span<const uint8_t>> out;
  ForEachDescriptor(set, [&](std::span<const uint8_t> d) { out.push_back(d); });
  return out;
}

// USB descriptors are little-endian: the bytes 10 01 at `at` give 0x0110. There is no bounds
// check, so `at + 1` has to lie inside the descriptor.
uint16_t Word(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }

// Type 0x24 is a class-specific interface descriptor, whose subtype is in byte 2. The size is
// tested before that byte is read, because a descriptor may be as short as its length and type.
bool IsClass(std::span<const uint8_t> d, uint8_t subtype) { return d[1] == 0x24 && d.size() > 2 && d[2] == subtype; }

// What every generated set holds, whatever the profile: a sound
// configuration (totals, counts and each header's block), formats of one
// subtype never side by side, asynchronous isochronous endpoints.
void ExpectSoundSet(const Bytes& set, uint8_t type) {
  // A failed ASSERT leaves only this helper, and the calling test goes on. `type` picks the kind
  // to check against: 2 is a configuration, and the callers pass 7 for an other-speed set.
  ASSERT_FALSE(CheckDescriptor(type == 2 ? DescriptorKind::Configuration : DescriptorKind::OtherSpeedConfiguration, set));
  const auto all = DescriptorsOf(set);
  size_t total = 0;
  std::vector<uint8_t> interfaces;
  for (auto d : all) {
    total += d.size();
    // Only alternate setting 0 is collected, so an interface with several alternates counts once,
    // as bNumInterfaces (byte 4 of the set) counts it.
    if (d[1] == 0x04 && d[3] == 0) interfaces.push_back(d[2]);
  }
  // The walked lengths have to add up to the whole set, so bytes that the walk did not reach show
  // up here.
  EXPECT_EQ(total, set.size());
  EXPECT_EQ(set[4], interfaces.size());
  uint8_t previousFormat = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto d = all[i];
    // The low two bits of bmAttributes are the transfer type (1 is isochronous) and the next two
    // the synchronization type (1 is asynchronous). The whole byte is compared with 0x05, so the
    // usage bits above them have to be 0, a data endpoint.
    if (d[1] == 0x05 && (d[3] & 3) == 1) { EXPECT_EQ(d[3], 0x05); }
    // Each interface descriptor starts the comparison afresh, so the last format of one streaming
    // interface is not held against the first format of the next.
    if (d[1] == 0x04) previousFormat = 0;
    // a header is the first class-specific descriptor after an interface
    if (d[1] == 0x24 && i > 0 && all[i - 1][1] == 0x04 && (IsClass(d, 1) || IsClass(d, 2))) {
      // Subclass 1 in byte 6 of the interface is VideoControl. The side matters because
      // wTotalLength sits at offset 5 in a VideoControl header, after the two-byte bcdUVC, but at
      // offset 4 in a streaming header, after the one-byte format count.
      const bool videoControl = all[i - 1][1] == 0x04 && all[i - 1][6] == 0x01;
      size_t block = 0;
      // The block is the header itself plus the unbroken run of 0x24 descriptors after it. An
      // endpoint (0x05), a class-specific endpoint (0x25) or the next interface ends it.
      for (size_t j = i; j < all.size() && all[j][1] == 0x24; ++j) block += all[j].size();
      EXPECT_EQ(Word(d, videoControl ? 5 : 4), block) << "header at descriptor " << i;
    }
    const bool format = d[1] == 0x24 && d.size() > 2 &&
                        (d[2] == 0x04 || d[2] == 0x06 || (d[2] >= 0x08 && d[2] <= 0x0C) || d[2] == 0x0E ||
                         d[2] == 0x10 || d[2] == 0x12 || d[2] == 0x13);
    // `previousFormat` changes only at a format, so the frames between two formats do not separate
    // them: formats 6 and 6 with a frame 7 between them fail, while 6, 4, 6 pass. A format cannot
    // be the first descriptor, as the configuration descriptor comes before it, so `i - 1` is
    // valid here.
    if (format && all[i - 1][1] == 0x24) { EXPECT_NE(d[2], previousFormat) << "two formats of one subtype side by side"; }
    if (format) previousFormat = d[2];
  }
}

TEST(UvcBenchTest, GoodProfilesAreSoundSets) {
  for (const char* name : {"uvc11-hs", "uvc15-ss", "uvc10-fs"}) {
    SCOPED_TRACE(name);
    const DeviceSpec& d = UvcDevice(name);
    EXPECT_EQ(d.model, DeviceSpec::Model::Uvc);
    ASSERT_EQ(d.descriptors.configurations.size(), 1u);
    ExpectSoundSet(d.descriptors.configurations[0], 2);
    // A profile without other-speed sets passes through this loop without a check; which profiles
    // have them is pinned by DeviceQualifierAndOtherSpeedSet.
    for (const Bytes& other : d.descriptors.otherSpeedConfigurations) ExpectSoundSet(other, 7);
    EXPECT_FALSE(CheckDescriptor(DescriptorKind::Device, d.descriptors.device));
  }
}

// The class-specific VideoControl header of each function and what it lists.
TEST(UvcBenchTest, HeadersListTheirStreamingInterfacesAndVersion) {
  // `collections` holds one list per VideoControl header, in descriptor order, with the streaming
  // interface numbers that the header names.
  struct Case {
    const char* profile;
    uint16_t bcdUvc;
    std::vector<std::vector<uint8_t>> collections;
  };
  for (const Case& c : {Case{"uvc11-hs", 0x0110, {{1, 2}, {4, 5}}}, Case{"uvc15-ss", 0x0150, {{1}}},
                        Case{"uvc10-fs", 0x0100, {{1}}}}) {
    SCOPED_TRACE(c.profile);
    std::vector<std::vector<uint8_t>> collections;
    for (auto d : DescriptorsOf(UvcDevice(c.profile).descriptors.configurations[0])) {
      // A streaming input header also has subtype 1. A VideoControl header is told apart by its
      // shape: 12 bytes plus one per streaming interface, with that number in byte 11. For {1, 2}
      // byte 11 is 2 and the length 14.
      if (!IsClass(d, 1) || d.size() < 12 || d[11] + 12u != d.size()) continue;
      EXPECT_EQ(Word(d, 3), c.bcdUvc);
      collections.emplace_back(d.begin() + 12, d.end());
    }
    // Comparing the whole list also catches a header that is absent, extra or out of order, which
    // the version check inside the loop would not notice.
    EXPECT_EQ(collections, c.collections);
  }
}

// The class-specific interface descriptors of one side (VideoControl or
// VideoStreaming) with a subtype, in order.
std::vector<size_t> LengthsOf(const char* profile, bool videoControl, uint8_t subtype) {
  // Only the first configuration is searched, across all its functions, so the lengths of a second
  // function follow those of the first in the same list.
  std::vector<size_t> out;
  bool inSide = false;
  for (auto d : DescriptorsOf(UvcDevice(profile).descriptors.configurations[0])) {
    // Subtypes mean different things on the two sides: 0x04 is a selector unit in VideoControl and
    // an uncompressed format in VideoStreaming. Each interface descriptor (class 0x0E, subclass 1
    // or 2) therefore decides the side for the descriptors up to the next one.
    if (d[1] == 0x04) inSide = d[5] == 0x0E && d[6] == (videoControl ? 0x01 : 0x02);
    if (inSide && IsClass(d, subtype)) out.push_back(d.size());
  }
  return out;
}

// `lengths` is compared as a whole, so a row fixes how many such descriptors the profile has and
// their order, as well as their sizes.
struct LengthCase {
  const char* profile;
  bool videoControl;
  uint8_t subtype;
  std::vector<size_t> lengths;
};

class UvcDescriptorLengthTest : public testing::TestWithParam<LengthCase> {};

TEST_P(UvcDescriptorLengthTest, FollowsTheClassForItsVersion) {
  const LengthCase& c = GetParam();
  EXPECT_EQ(LengthsOf(c.profile, c.videoControl, c.subtype), c.lengths);
}

// The rows depend on each other. The uvc11-hs streaming headers of 16, 19, 14 and 10 bytes list 3
// + 6 + 1 + 1 = 11 formats, which is also what its format rows add up to (three of subtype 0x06
// and one each of eight others). A format added to the profile therefore changes a header row and
// a format row. Uncompressed frames are 26 bytes plus 4 per discrete interval: 34 means two
// intervals and 30 means one.
INSTANTIATE_TEST_SUITE_P(
    Kinds, UvcDescriptorLengthTest,
    testing::Values(
        // input terminals: camera 15 + n (n 3 under UVC 1.0 and 1.1, so 18), media transport
        // 8 + 1 + n + 1 + m, plain 8
        LengthCase{"uvc11-hs", true, 0x02, {18, 18, 12, 8}}, LengthCase{"uvc10-fs", true, 0x02, {18}},
        // output terminals: 9, media transport 9 + 1 + n + 1 + m
        LengthCase{"uvc11-hs", true, 0x03, {9, 9, 9, 13}},
        LengthCase{"uvc11-hs", true, 0x04, {8}},   // selector 6 + two pins
        LengthCase{"uvc11-hs", true, 0x05, {12, 12}},  // processing units 10 + n 2 (UVC 1.1)
        LengthCase{"uvc15-ss", true, 0x05, {13}},  // 10 + n 3 (UVC 1.5)
        LengthCase{"uvc10-fs", true, 0x05, {11}},  // 9 + n 2 (UVC 1.0, no bmVideoStandards)
        LengthCase{"uvc11-hs", true, 0x06, {26}},  // extension unit 24 + one pin + n 1
        LengthCase{"uvc15-ss", true, 0x07, {13}},  // encoding unit
        // streaming headers: input 13 + formats, output 9 + formats
        LengthCase{"uvc11-hs", false, 0x01, {16, 19, 14}}, LengthCase{"uvc11-hs", false, 0x02, {10}},
        LengthCase{"uvc11-hs", false, 0x04, {27}}, LengthCase{"uvc11-hs", false, 0x05, {34, 30}},
        LengthCase{"uvc11-hs", false, 0x06, {11, 11, 11}}, LengthCase{"uvc11-hs", false, 0x10, {28}},
        LengthCase{"uvc11-hs", false, 0x11, {30}}, LengthCase{"uvc11-hs", false, 0x0A, {23}},
        LengthCase{"uvc11-hs", false, 0x0C, {9}}, LengthCase{"uvc11-hs", false, 0x08, {9}},
        LengthCase{"uvc11-hs", false, 0x09, {9}}, LengthCase{"uvc11-hs", false, 0x12, {24}},
        LengthCase{"uvc11-hs", false, 0x0E, {56}}, LengthCase{"uvc11-hs", false, 0x0F, {30}},
        LengthCase{"uvc11-hs", false, 0x03, {10, 10, 10}}, LengthCase{"uvc11-hs", false, 0x0D, {6, 6, 6}},
        LengthCase{"uvc15-ss", false, 0x04, {27, 27, 27}}, LengthCase{"uvc15-ss", false, 0x13, {52}},
        LengthCase{"uvc15-ss", false, 0x14, {52}}));

// The standard descriptors around the functions.
TEST(UvcBenchTest, DeviceQualifierAndOtherSpeedSet) {
  const DeviceSpec& hs = UvcDevice("uvc11-hs");
  // Bytes 4 to 6 are class, subclass and protocol, at the same offsets in the device descriptor
  // and the qualifier. EF 02 01 announces that the configuration uses interface association
  // descriptors.
  EXPECT_EQ(Bytes(hs.descriptors.device.begin() + 4, hs.descriptors.device.begin() + 7), (Bytes{0xEF, 0x02, 0x01}));
  ASSERT_EQ(hs.descriptors.qualifier.size(), 10u);
  EXPECT_EQ(Bytes(hs.descriptors.qualifier.begin() + 4, hs.descriptors.qualifier.begin() + 7), (Bytes{0xEF, 0x02, 0x01}));
  ASSERT_EQ(hs.descriptors.otherSpeedConfigurations.size(), 1u);
  // The other-speed set of a high-speed device describes it at full speed, where an isochronous
  // packet holds at most 1023 bytes. High-speed packet sizes, or the extra-transaction bits from
  // bit 11 up, would exceed the limit.
  for (auto d : DescriptorsOf(hs.descriptors.otherSpeedConfigurations[0]))
    if (d[1] == 0x05 && (d[3] & 3) == 1) { EXPECT_LE(Word(d, 4), 1023) << "a full-speed isochronous packet"; }
  const DeviceSpec& fs = UvcDevice("uvc10-fs");
  // A device that runs at full speed only has no other speed to describe, so both the qualifier
  // and the other-speed sets have to be absent.
  EXPECT_TRUE(fs.descriptors.qualifier.empty());
  EXPECT_TRUE(fs.descriptors.otherSpeedConfigurations.empty());
  // SuperSpeed: a BOS, and a companion after every endpoint.
  const DeviceSpec& ss = UvcDevice("uvc15-ss");
  EXPECT_FALSE(ss.descriptors.bos.empty());
  const auto all = DescriptorsOf(ss.descriptors.configurations[0]);
  // The bound is tested before the next descriptor is read, so an endpoint at the very end of the
  // set is reported as lacking its companion (0x30) instead of reading past the list.
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i][1] == 0x05) { EXPECT_TRUE(i + 1 < all.size() && all[i + 1][1] == 0x30) << "endpoint at " << i; }
  // Every interface descriptor of the UVC 1.5 function says protocol 1.
  for (auto d : all)
    if (d[1] == 0x04) { EXPECT_EQ(d[7], 1); }
}

// Each faulty copy differs from its base only where its fault lies.
struct CopyCase {
  // `holds` gets the generated descriptors and returns true when the intended fault is there;
  // `what` only labels the failure message.
  const char* profile;
  std::string what;
  std::function<bool(const DescriptorSet&)> holds;
};

// `n` counts from 0 and drops only at a descriptor of the wanted type, since the type test comes
// first in the condition. With too few matches the result is an empty span, so a caller that
// indexes it directly relies on the descriptor being there. The span points into `set`, not into
// the temporary list.
std::span<const uint8_t> Nth(const Bytes& set, uint8_t type, size_t n) {
  for (auto d : DescriptorsOf(set))
    if (d[1] == type && n-- == 0) return d;
  return {};
}

class UvcCopyTest : public testing::TestWithParam<CopyCase> {};

TEST_P(UvcCopyTest, ChangesOnlyItsField) {
  const CopyCase& c = GetParam();
  const DeviceSpec& d = UvcDevice(c.profile);
  EXPECT_TRUE(c.holds(d.descriptors)) << c.what;
  // A faulty copy still has to pass the general checks: its totals, interface count and header
  // blocks must agree with its bytes, so the named fault is not mixed up with a broken set.
  ExpectSoundSet(d.descriptors.configurations[0], 2);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UvcCopyTest,
    testing::Values(
        CopyCase{"uvc-device-triple-zero", "device triple 0, qualifier kept",
                 [](const DescriptorSet& s) { return s.device[4] == 0 && s.qualifier[4] == 0xEF; }},
        CopyCase{"uvc-no-iad", "no IAD, triples 0",
                 [](const DescriptorSet& s) {
                   // Type 0x0B is the interface association. Here the device and qualifier triples
                   // are both 0, while the case above clears only the device's.
                   return Nth(s.configurations[0], 0x0B, 0).empty() && s.device[4] == 0 && s.qualifier[4] == 0;
                 }},
        CopyCase{"uvc-iad-length-9", "a 9-byte IAD",
                 [](const DescriptorSet& s) {
                   // The size is tested before byte 0 is read, so a set without an association
                   // gives false. The other-speed set must carry the longer descriptor as well.
                   const auto iad = Nth(s.configurations[0], 0x0B, 0);
                   return iad.size() == 9 && iad[0] == 9 && Nth(s.otherSpeedConfigurations[0], 0x0B, 0).size() == 9;
                 }},
        CopyCase{"uvc-iad-count-1", "the second IAD counts one interface",
                 [](const DescriptorSet& s) {
                   // Byte 3 of an association is its interface count. The first one still saying 3
                   // shows that the change reached only the second function.
                   return Nth(s.configurations[0], 0x0B, 1)[3] == 1 && Nth(s.configurations[0], 0x0B, 0)[3] == 3;
                 }},
        CopyCase{"uvc-vc-length-10", "a 10-byte VC interface",
                 [](const DescriptorSet& s) { return Nth(s.configurations[0], 0x04, 0).size() == 10; }},
        CopyCase{"uvc-two-vc-interfaces", "a VC-class alternate setting 1 of interface 2",
                 [](const DescriptorSet& s) {
                   // The extra VideoControl descriptor is an alternate setting, not a new
                   // interface, so it leaves the interface count of the configuration as it is.
                   // The first descriptor for interface 2, alternate 1 decides the result.
                   for (auto d : DescriptorsOf(s.configurations[0]))
                     if (d[1] == 0x04 && d[2] == 2 && d[3] == 1) return d[6] == 0x01;
                   return false;
                 }},
        CopyCase{"uvc-vc-protocol-1", "the second VC interface says protocol 1",
                 [](const DescriptorSet& s) {
                   std::vector<uint8_t> protocols;
                   for (auto d : DescriptorsOf(s.configurations[0]))
                     if (d[1] == 0x04 && d[6] == 0x01) protocols.push_back(d[7]);
                   // The comparison asks for exactly two VideoControl interface descriptors, with
                   // the first one still at protocol 0.
                   return protocols == std::vector<uint8_t>{0, 1};
                 }},
        CopyCase{"uvc-function-string-stalls", "the base's descriptors with a stall",
                 [](const DescriptorSet& s) {
                   // This fault lies outside the descriptors: the configurations must equal the
                   // base's byte for byte. The lambda receives only the descriptors, so it looks
                   // the device up again by name to see its fault list.
                   return s.configurations == UvcDevice("uvc11-hs").descriptors.configurations &&
                          UvcDevice("uvc-function-string-stalls").faults.size() == 1;
                 }}));

// Bench texts with one uvc device; the file is written next to the test's
// other temporary files.
class UvcSectionTest : public testing::Test {
 protected:
  // `devices` is the inside of a JSON object, without its braces, so a test can append further
  // devices to kOne after a comma.
  static std::string Bench(const std::string& devices) {
    return R"({ "controllers": [ { "name": "c", "slots": 4, "ports": [ { "protocol": "usb2" } ] } ], "devices": { )" +
           devices + " } }";
  }
  // A small complete device for the other devices to name as their base. It gives no interrupt
  // endpoint address and no frame details, so those come from the defaults.
  static constexpr const char* kOne =
      R"("cam": { "speed": "HS", "model": "uvc", "uvc": { "functions": [ { "entities": [
           { "type": "camera", "id": 1 }, { "type": "output", "id": 2, "source": 1 } ],
           "streaming": [ { "terminalLink": 2, "endpoint": "0x81", "alternates": [ 512 ],
             "formats": [ { "type": "mjpeg", "frames": [ {} ] } ] } ] } ] } })";
  // The process id in the file name keeps test processes running in parallel from overwriting each
  // other's file. Within one process the name is reused.
  BenchSpec Read(const std::string& text) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("rigsim-uvc-" + std::to_string(getpid()) + ".json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read. A named stream could still hold the text in its buffer at that point.
    std::ofstream(path) << text;
    BenchSpec spec = ReadBenchFile(path);
    std::filesystem::remove(path);
    return spec;
  }
  // An empty result means the text was accepted. Only BenchFileError is turned into text; other
  // exceptions go through to the test.
  std::string ErrorOf(const std::string& text) {
    try {
      Read(text);
    } catch (const BenchFileError& e) {
      return e.what();
    }
    return "";
  }
  // Each entry is the type and the third byte, both in decimal. The third byte is the subtype of a
  // class-specific descriptor but the address of an endpoint: 25 03 becomes "37/3", and endpoint
  // 0x87 becomes "5/135".
  static std::vector<std::string> Roles(const Bytes& set) {
    std::vector<std::string> out;
    for (auto d : DescriptorsOf(set)) out.push_back(std::to_string(d[1]) + "/" + std::to_string(d.size() > 2 ? d[2] : 0));
    return out;
  }
};

TEST_F(UvcSectionTest, PatchesWorkOnRolesAndTotalsFollow) {
  const std::string base = kOne;
  const BenchSpec spec = Read(Bench(base + R"(,
      "dropped": { "base": "cam", "uvc": { "patches": [ { "drop": "f1.vc.ep" } ] } },
      "inserted": { "base": "cam", "uvc": { "patches": [ { "insert": "04 24 7F 00", "before": "f1.ot" } ] } },
      "moved": { "base": "cam", "uvc": { "patches": [ { "move": "f1.vc.csep", "before": "f1.vc.ep" } ] } },
      "set": { "base": "cam", "uvc": { "patches": [ { "set": "config", "at": 2, "bytes": "FF 00" } ] } },
      "raw": { "base": "cam", "uvc": { "rawConfiguration": "09 02 09 00 00 01 00 80 32" } })"));
  const Bytes& good = spec.devices[0].descriptors.configurations[0];
  // The indexes follow the order in the bench text: 0 is cam, then dropped, inserted, moved, set
  // and raw. A device added in the middle shifts the ones after it.
  const auto configOf = [&](size_t i) -> const Bytes& { return spec.devices[i].descriptors.configurations[0]; };
  // drop: seven bytes fewer, the total follows
  EXPECT_EQ(configOf(1).size(), good.size() - 7);
  EXPECT_EQ(Word(configOf(1), 2), configOf(1).size());
  // insert: the VC header's block grows by the inserted descriptor
  const auto header = [](const Bytes& set) { return Word(Nth(set, 0x24, 0), 5); };
  // The inserted 04 24 7F 00 is four bytes long and of type 0x24, so it belongs to the header's
  // run and raises both the block and the configuration total by 4.
  EXPECT_EQ(header(configOf(2)), header(good) + 4);
  EXPECT_EQ(Word(configOf(2), 2), good.size() + 4);
  // move: the class-specific endpoint before the endpoint
  const auto roles = Roles(configOf(3));
  const auto cs = std::find(roles.begin(), roles.end(), "37/3");
  // The iterator is dereferenced next, so the test has to stop here if the descriptor was not
  // found.
  ASSERT_NE(cs, roles.end());
  EXPECT_EQ(*(cs + 1), "5/135");
  // set: applied after the totals, so it can break them
  EXPECT_EQ(Word(configOf(4), 2), 0xFF);
  // The raw bytes replace the whole generated set, although the device has a base: nothing of
  // cam's interfaces remains.
  EXPECT_EQ(configOf(5), (Bytes{0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32}));
}

TEST_F(UvcSectionTest, BadSectionsNameTheirProblem) {
  const std::string base = kOne;
  // Each pair is the devices text and a part of the expected message. The cases that start with
  // `base` need cam to be valid, so that the error comes from the device after it. In the "at" 7
  // case, two bytes would fill offsets 7 and 8, but an 8-byte association ends at offset 7.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("x": { "speed": "HS", "model": "uvc" })", "lacks the field \"uvc\""},
      {R"("x": { "speed": "HS", "model": "uvc", "uvc": { "functions": [], "colour": 1 } })", "unknown field \"colour\""},
      {R"("x": { "speed": "HS", "model": "uvc", "uvc": { "functions": [ { "entities": [ { "type": "lens", "id": 1 } ] } ] } })",
       "unknown entity type \"lens\""},
      {R"("x": { "speed": "HS", "model": "uvc", "uvc": { "functions": [ { "entities": [ { "type": "camera" } ] } ] } })",
       "needs an \"id\""},
      {R"("x": { "speed": "HS", "model": "uvc", "uvc": { "functions": [ { "streaming": [ { "direction": "in", "endpoint": "0x01" } ] } ] } })",
       "the endpoint's direction is not the interface's"},
      {base + R"(, "y": { "base": "cam", "uvc": { "patches": [ { "drop": "f9.iad" } ] } })", "no descriptor has the role \"f9.iad\""},
      {base + R"(, "y": { "base": "cam", "uvc": { "patches": [ { "set": "f1.iad", "at": 7, "bytes": "01 02" } ] } })",
       "run past the 8 bytes of \"f1.iad\""},
      {base + R"(, "y": { "base": "cam", "uvc": { "patches": [ { "insert": "04 24 7F 00" } ] } })",
       "exactly one of \"after\" and \"before\""},
      {base + R"(, "y": { "base": "cam", "descriptors": { "device": "12 01" } })", "come from its \"uvc\" section"},
      {R"("x": { "speed": "HS", "uvc": { "functions": [] }, "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 01 4A 00 01 00 00 00 00" } })",
       "\"uvc\" belongs to the uvc model"},
  };
  for (const auto& [devices, expected] : cases) {
    // If the section is accepted, the error is empty and the search below finds nothing, so a
    // missing error fails just like a wrong one.
    const std::string error = ErrorOf(Bench(devices));
    EXPECT_NE(error.find(expected), std::string::npos) << devices << "\n -> " << error;
  }
}

// The model: chapter 9 from its set, class requests stall, entities from
// the bytes it serves (a patched set is what it knows).
TEST_F(UvcSectionTest, ModelStallsClassRequestsAndReadsItsEntitiesFromItsBytes) {
  const std::string base = kOne;
  const BenchSpec spec = Read(Bench(base + R"(,
      "no-ot": { "base": "cam", "uvc": { "patches": [ { "drop": "f1.ot" } ] } })"));
  UvcModel good("cam", UsbSpeed::High, spec.devices[0].descriptors);
  const std::vector<UvcEntity> entities = good.Entities();
  ASSERT_EQ(entities.size(), 2u);
  EXPECT_EQ(entities[0].subtype, 0x02);
  EXPECT_EQ(entities[0].id, 1);
  EXPECT_EQ(entities[1].subtype, 0x03);
  EXPECT_EQ(entities[1].id, 2);
  UvcModel patched("no-ot", UsbSpeed::High, spec.devices[1].descriptors);
  // The patch drops the output terminal from the bytes while the inherited section still describes
  // it, so one entity shows that the list is read from the descriptors.
  EXPECT_EQ(patched.Entities().size(), 1u);

  // The model is taken through attach, reset, address and SET_CONFIGURATION(1), the order a host
  // uses, so the stalls below are answers of a configured device.
  good.OnAttach(UsbSpeed::High);
  good.OnBusReset();
  good.OnAddress(3);
  Bytes none;
  ASSERT_EQ(good.Control({0x00, 9, 1, 0, 0}, none).kind, DeviceReply::Kind::Ack);
  Bytes value(2);
  // GET_CUR of the brightness control of unit 2, interface 0
  EXPECT_EQ(good.Control({0xA1, 0x81, 0x0200, 0x0200, 2}, value).kind, DeviceReply::Kind::Stall);
  // a VideoStreaming control other than probe and commit
  Bytes still(11);
  // 0x21 with request 0x01 is SET_CUR. Selector 3 in the high byte of wValue is the first after
  // probe (1) and commit (2), and wIndex 0x0001 is streaming interface 1 with no entity.
  EXPECT_EQ(good.Control({0x21, 0x01, 0x0300, 0x0001, 11}, still).kind, DeviceReply::Kind::Stall);
}

// Entities past what a header declares, or in a cut set, are not read.
TEST(UvcEntitiesTest, BoundedByTheSetAndTheHeader) {
  const Bytes set = {0x09, 0x02, 0x2E, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  //
                     0x09, 0x04, 0x00, 0x00, 0x00, 0x0E, 0x01, 0x00, 0x00,  // VC interface 0
                     0x0D, 0x24, 0x01, 0x10, 0x01, 0x15, 0x00, 0x00, 0x6C, 0xDC, 0x02, 0x01, 0x01,  // header: 13 + 8
                     0x08, 0x24, 0x02, 0x01, 0x01, 0x02, 0x00, 0x00,                               // input terminal 1
                     0x09, 0x24, 0x03, 0x02, 0x01, 0x01, 0x00, 0x01, 0x00};                         // output 2, past the header
  // The header starts at offset 18 and declares 0x15 = 21 bytes, so its block ends at offset 39,
  // exactly where the output terminal begins.
  const auto entities = UvcEntitiesOf(set);
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].id, 1);
  // The input terminal occupies offsets 31 to 38. Cutting at 34 leaves three of its eight bytes,
  // enough to show its subtype but not a whole descriptor, so it must not be listed.
  EXPECT_TRUE(UvcEntitiesOf(std::span<const uint8_t>(set).first(34)).empty());
  EXPECT_TRUE(UvcEntitiesOf({}).empty());
}

}  // namespace
}  // namespace rigsim
