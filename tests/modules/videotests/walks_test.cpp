// The walks over a configuration block, on annotated fixtures, each followed
// by its corrupt variants (a bLength of 0, an association counting more
// interfaces than the area holds, a descriptor cut short at the end, a
// wTotalLength past the bytes): every walk ends, no read leaves the block
// (the fixtures are heap blocks of their exact size, so the sanitizer run
// catches one that does), and what is found is what the rules say.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <videotests/walks.h>

#include "video_fixtures.h"

namespace uvctest {
namespace {

using uvc::BlockView;
using uvc::Position;

// A block made of named parts, so that a case can name where a descriptor
// lies instead of counting bytes.
struct Parts {
  std::vector<std::pair<std::string, Bytes>> parts;
  Bytes bytes;

  Parts(std::initializer_list<std::pair<std::string, Bytes>> list) : parts(list) { Rebuild(); }
  void Rebuild() {
    bytes.clear();
    for (const auto& p : parts) bytes.insert(bytes.end(), p.second.begin(), p.second.end());
    if (bytes.size() >= 4 && parts.front().first == "config") {
      bytes[2] = static_cast<uint8_t>(bytes.size() & 0xFF);
      bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
    }
  }
  size_t Offset(const std::string& name) const {
    size_t at = 0;
    for (const auto& p : parts) {
      if (p.first == name) return at;
      at += p.second.size();
    }
    throw std::runtime_error("no part " + name);
  }
  Bytes& Part(const std::string& name) {
    for (auto& p : parts)
      if (p.first == name) return p.second;
    throw std::runtime_error("no part " + name);
  }
};

Bytes Config() { return {9, 2, 0, 0, 5, 1, 0, 0x80, 0x32}; }

// An audio collection of three interfaces (with alternate settings) before a
// video collection of two: the video function covers both its interfaces
// with all their alternate settings.
Parts AudioThenVideo() {
  return {{"config", Config()},
          {"audio.iad", Association(0, 3, 0x01, 0x00)},
          {"audio.ac", Interface(0, 0, 0, 0x01, 0x01)},
          {"audio.as1", Interface(1, 0, 0, 0x01, 0x02)},
          {"audio.as1.alt1", Interface(1, 1, 1, 0x01, 0x02)},
          {"audio.as1.ep", Endpoint(0x01, 0x05, 192, 1)},
          {"audio.as2", Interface(2, 0, 0, 0x01, 0x02)},
          {"audio.as2.alt1", Interface(2, 1, 1, 0x01, 0x02)},
          {"audio.as2.ep", Endpoint(0x82, 0x05, 192, 1)},
          {"iad", Association(3, 2)},
          {"vc", VideoControl(3)},
          {"vc.header", ControlHeader(17, {4})},
          {"it", InputTerminal(1)},
          {"ot", OutputTerminal(2, 1)},
          {"vc.ep", Endpoint(0x83, 0x03)},
          {"vs", VideoStreaming(4)},
          {"vs.header", StreamingHeader(1, 55, 0x81, 2)},
          {"fmt", MjpegFormat(1, 1)},
          {"frame", MjpegFrame(1)},
          {"vs.alt1", VideoStreaming(4, 1, 1)},
          {"vs.alt1.ep", Endpoint(0x81, 0x05, 512, 1)},
          {"vs.alt2", VideoStreaming(4, 2, 1)},
          {"vs.alt2.ep", Endpoint(0x81, 0x05, 0x1400, 1)}};
}

// A video function without an association: every video interface (each
// alternate setting too) is a function of its own.
Parts BareVideo() {
  return {{"config", Config()},
          {"vc", VideoControl(0)},
          {"vc.header", ControlHeader(8, {1})},
          {"it", InputTerminal(1)},
          {"vc.ep", Endpoint(0x83, 0x03)},
          {"vs", VideoStreaming(1)},
          {"vs.header", StreamingHeader(1, 55, 0x81, 2)},
          {"fmt", MjpegFormat(1, 1)},
          {"frame", MjpegFrame(1)},
          {"vs.alt1", VideoStreaming(1, 1, 1)},
          {"vs.alt1.ep", Endpoint(0x81, 0x05, 512, 1)}};
}

// Two video collections: the second starts at the descriptor after the
// first's last.
Parts TwoVideoFunctions() {
  return {{"config", Config()},
          {"iad1", Association(0, 2)},
          {"vc1", VideoControl(0)},
          {"vc1.header", ControlHeader(0, {1})},
          {"vs1", VideoStreaming(1)},
          {"vs1.header", StreamingHeader(0, 13, 0x81, 2)},
          {"iad2", Association(2, 2)},
          {"vc2", VideoControl(2, 0)},
          {"vc2.header", ControlHeader(0, {3})},
          {"vs2", VideoStreaming(3)},
          {"vs2.header", StreamingHeader(0, 13, 0x82, 2)}};
}

// A lone video interface as the last descriptor of the block.
Parts LoneVideoInterfaceLast() {
  return {{"config", Config()}, {"vendor", Interface(0, 0, 1, 0xFF, 0)}, {"vendor.ep", Endpoint(0x81, 0x02, 64, 0)},
          {"vc", VideoControl(1, 0)}};
}

// A bare video interface directly followed by another: it has no last
// descriptor of its own, and the walk must go on past it (a walk that went
// on from the last descriptor would end there and leave the later functions
// unchecked), never visit it twice.
Parts BackToBackInterfaces() {
  return {{"config", Config()}, {"vc", VideoControl(0, 0)}, {"vs", VideoStreaming(1)}, {"vs.header", StreamingHeader(0, 13, 0x81, 2)}};
}

struct ExpectedFunction {
  std::string first;
  std::string lastPart;  // "" for a null last
  std::string endPart;   // the part after the function, "" when it runs to the end
};

struct WalkCase {
  std::string name;
  std::function<Parts()> make;
  std::function<void(Parts&)> corrupt;  // may be empty
  int extraTotal;                       // wTotalLength past the bytes by this much
  std::vector<ExpectedFunction> functions;
};

std::ostream& operator<<(std::ostream& os, const WalkCase& c) { return os << c.name; }

class FunctionWalkTest : public testing::TestWithParam<WalkCase> {};

TEST_P(FunctionWalkTest, VisitsEachVideoFunctionOnceWithItsExtent) {
  const WalkCase& c = GetParam();
  Parts parts = c.make();
  if (c.corrupt) {
    c.corrupt(parts);
    const Bytes header(parts.bytes.begin(), parts.bytes.begin() + 4);
    parts.Rebuild();
    std::copy(header.begin(), header.end(), parts.bytes.begin());  // the total stays the good one
  }
  const Bytes bytes = parts.bytes;  // exactly the block's size on the heap
  const auto total = static_cast<uint16_t>(bytes.size() + c.extraTotal);
  const BlockView view(bytes);
  uvc::FunctionWalk walk(view, view.Begin(), total);
  uvc::VideoFunction f;
  size_t n = 0;
  while (walk.Next(f)) {
    ASSERT_LT(n, c.functions.size()) << "one function too many";
    const ExpectedFunction& e = c.functions[n];
    EXPECT_EQ(f.first - view.Begin(), static_cast<ptrdiff_t>(parts.Offset(e.first))) << "function " << n;
    const size_t end = e.endPart.empty() ? total : parts.Offset(e.endPart);
    EXPECT_EQ(f.length, end - parts.Offset(e.first)) << "function " << n;
    if (e.lastPart.empty()) {
      EXPECT_EQ(f.last, nullptr) << "function " << n;
    } else {
      EXPECT_EQ(f.last - view.Begin(), static_cast<ptrdiff_t>(parts.Offset(e.lastPart))) << "function " << n;
    }
    ++n;
  }
  EXPECT_EQ(n, c.functions.size());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FunctionWalkTest,
    testing::Values(
        WalkCase{"audio_then_video", AudioThenVideo, nullptr, 0, {{"iad", "vs.alt2.ep", ""}}},
        // a bLength of 0 inside the video collection: its function runs to the end
        WalkCase{"audio_then_video_zero_length", AudioThenVideo, [](Parts& p) { p.Part("vc.header")[0] = 0; }, 0,
                 {{"iad", "", ""}}},
        // the association counts five interfaces: it runs to the end of the area
        WalkCase{"audio_then_video_count_beyond", AudioThenVideo, [](Parts& p) { p.Part("iad")[3] = 5; }, 0,
                 {{"iad", "", ""}}},
        // the last descriptor claims more bytes than are left
        WalkCase{"audio_then_video_cut", AudioThenVideo, [](Parts& p) { p.Part("vs.alt2.ep")[0] = 0x20; }, 0,
                 {{"iad", "vs.alt2.ep", ""}}},
        // wTotalLength 40 bytes past the block: they read as absent
        WalkCase{"audio_then_video_total_past_bytes", AudioThenVideo, nullptr, 40, {{"iad", "vs.alt2.ep", ""}}},
        WalkCase{"bare_video",
                 BareVideo,
                 nullptr,
                 0,
                 {{"vc", "vc.ep", "vs"}, {"vs", "frame", "vs.alt1"}, {"vs.alt1", "vs.alt1.ep", ""}}},
        WalkCase{"bare_video_zero_length", BareVideo, [](Parts& p) { p.Part("fmt")[0] = 0; }, 0,
                 {{"vc", "vc.ep", "vs"}, {"vs", "fmt", ""}}},
        WalkCase{"bare_video_cut", BareVideo, [](Parts& p) { p.Part("vs.alt1.ep")[0] = 0xFF; }, 0,
                 {{"vc", "vc.ep", "vs"}, {"vs", "frame", "vs.alt1"}, {"vs.alt1", "vs.alt1.ep", ""}}},
        WalkCase{"two_video_functions", TwoVideoFunctions, nullptr, 0,
                 {{"iad1", "vs1.header", "iad2"}, {"iad2", "vs2.header", ""}}},
        WalkCase{"two_video_functions_first_counts_beyond", TwoVideoFunctions, [](Parts& p) { p.Part("iad1")[3] = 5; },
                 0, {{"iad1", "", ""}}},
        // a bConfigurationValue of 0Eh is not a video interface's class
        WalkCase{"audio_then_video_config_value_0e", AudioThenVideo, [](Parts& p) { p.Part("config")[5] = 0x0E; }, 0,
                 {{"iad", "vs.alt2.ep", ""}}},
        // wTotalLength ends one byte into the last alternate setting: that byte
        // still starts a function, of one byte
        WalkCase{"bare_video_total_one_byte_into_last", BareVideo, nullptr, -15,
                 {{"vc", "vc.ep", "vs"}, {"vs", "frame", "vs.alt1"}, {"vs.alt1", "", ""}}},
        WalkCase{"lone_video_interface_last", LoneVideoInterfaceLast, nullptr, 0, {{"vc", "", ""}}},
        // nothing follows the first interface within its function (no last
        // descriptor), yet the walk goes on after it
        WalkCase{"back_to_back_interfaces", BackToBackInterfaces, nullptr, 0, {{"vc", "", "vs"}, {"vs", "vs.header", ""}}},
        WalkCase{"back_to_back_total_past_bytes", BackToBackInterfaces, nullptr, 3,
                 {{"vc", "", "vs"}, {"vs", "vs.header", ""}}}),
    [](const testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// ---- the single walks

class SingleWalkTest : public testing::Test {
 protected:
  Parts parts = AudioThenVideo();
  Bytes bytes = parts.bytes;
  BlockView view{bytes};
  Position At(const std::string& name) const { return view.Begin() + parts.Offset(name); }
  uint16_t From(const std::string& name) const { return static_cast<uint16_t>(bytes.size() - parts.Offset(name)); }
};

TEST_F(SingleWalkTest, StepsFollowTheLengthRule) {
  uint16_t remaining = From("vs.alt2");
  EXPECT_EQ(uvc::NextDescriptor(view, At("vs.alt2"), remaining), At("vs.alt2.ep"));
  EXPECT_EQ(remaining, 7);
  EXPECT_EQ(uvc::NextDescriptor(view, At("vs.alt2.ep"), remaining), nullptr) << "the last descriptor";
  EXPECT_EQ(remaining, 0);
  remaining = 5;
  EXPECT_EQ(uvc::NextDescriptor(view, nullptr, remaining), nullptr);
  EXPECT_EQ(uvc::NextDescriptor(view, At("vc"), remaining), nullptr) << "bLength 9 is not below 5";
  EXPECT_EQ(remaining, 0);
  // a type at the start is passed over; the next one of it is found
  remaining = From("vs");
  EXPECT_EQ(uvc::FindDescriptorType(view, 0x04, At("vs"), remaining), At("vs.alt1"));
  EXPECT_EQ(remaining, From("vs.alt1"));
  remaining = From("vs.alt2");
  EXPECT_EQ(uvc::FindDescriptorType(view, 0x04, At("vs.alt2"), remaining), nullptr);
  EXPECT_EQ(remaining, 0);
  uint8_t endpoints = 9;
  remaining = From("vc");
  EXPECT_EQ(uvc::NextInterfaceCountingEndpoints(view, At("vc"), remaining, endpoints), At("vs"));
  EXPECT_EQ(endpoints, 1);
}

// Null positions, null remaining lengths and a remaining length of 0 find
// nothing and touch nothing.
TEST_F(SingleWalkTest, NullArgumentsFindNothing) {
  uint16_t length = 77;
  uint16_t zero = 0;
  EXPECT_EQ(uvc::FindVideoControlInterface(view, At("iad"), nullptr, &length), nullptr);
  EXPECT_EQ(uvc::FindVideoControlInterface(view, At("iad"), &zero, &length), nullptr);
  uint16_t remaining = From("iad");
  EXPECT_EQ(uvc::FindVideoControlInterface(view, At("iad"), &remaining, nullptr), nullptr);
  EXPECT_EQ(length, 77);
  EXPECT_EQ(uvc::NextInterfaceDescriptor(view, At("iad"), nullptr), nullptr);
  EXPECT_EQ(uvc::NextInterfaceDescriptor(view, nullptr, &remaining), nullptr);
  EXPECT_EQ(uvc::FindClassDescriptor(view, 0x24, 0x02, At("vc.header"), nullptr), nullptr);
  EXPECT_EQ(uvc::FindClassDescriptor(view, 0x24, 0x02, nullptr, &remaining), nullptr);
  EXPECT_EQ(remaining, From("iad")) << "a null start leaves the remaining length";
  EXPECT_EQ(uvc::FindClassDescriptorEitherSubtype(view, 0x24, 0x02, 0x03, At("vc.header"), nullptr), nullptr);
  EXPECT_EQ(uvc::FindClassDescriptor(view, 0x24, 0x02, At("vc.header"), &zero), nullptr);
  EXPECT_EQ(uvc::HasInterruptEndpoint(view, At("vc"), nullptr), false);
  EXPECT_EQ(uvc::FindVideoControlInterfaceDescriptor(view, nullptr, &remaining), nullptr);
}

TEST_F(SingleWalkTest, ZeroLengthEndsEveryStep) {
  bytes[parts.Offset("it")] = 0;
  uint16_t remaining = From("vc");
  EXPECT_EQ(uvc::FindDescriptorType(view, 0x05, At("vc"), remaining), nullptr);
  EXPECT_EQ(remaining, 0);
  remaining = From("vc");
  uint8_t endpoints = 0;
  EXPECT_EQ(uvc::NextInterfaceCountingEndpoints(view, At("vc"), remaining, endpoints), nullptr);
  remaining = From("it");
  EXPECT_EQ(uvc::NextDescriptor(view, At("it"), remaining), nullptr);
  EXPECT_EQ(remaining, 0);
}

TEST_F(SingleWalkTest, VideoControlInterfaceSearchPassesOverItsStart) {
  uint16_t remaining = From("iad");
  EXPECT_EQ(uvc::FindVideoControlInterfaceDescriptor(view, At("iad"), &remaining), At("vc"));
  // started at the VC interface itself: it is passed over, none follows
  remaining = From("vc");
  EXPECT_EQ(uvc::FindVideoControlInterfaceDescriptor(view, At("vc"), &remaining), nullptr);
  remaining = From("audio.iad");
  EXPECT_EQ(uvc::FindVideoControlInterfaceDescriptor(view, At("audio.iad"), &remaining), At("vc"));
  EXPECT_EQ(uvc::FindVideoControlInterfaceDescriptor(view, At("iad"), nullptr), nullptr);
}

TEST_F(SingleWalkTest, NextInterfaceDescriptorGivesTheFunctionsLastDescriptor) {
  uint16_t remaining = From("audio.iad");
  EXPECT_EQ(uvc::NextInterfaceDescriptor(view, At("audio.iad"), &remaining), At("audio.as2.ep"));
  EXPECT_EQ(remaining, From("audio.as2.ep"));
  remaining = From("config");
  EXPECT_EQ(uvc::NextInterfaceDescriptor(view, At("config"), &remaining), At("audio.as2.ep"));
  remaining = From("vs.alt1");
  EXPECT_EQ(uvc::NextInterfaceDescriptor(view, At("vs.alt1"), &remaining), At("vs.alt1.ep"));
  remaining = 0;
  EXPECT_EQ(uvc::NextInterfaceDescriptor(view, At("vs.alt1"), &remaining), nullptr);
}

TEST_F(SingleWalkTest, FindVideoControlInterfaceSkipsOtherFunctions) {
  uint16_t remaining = From("config");
  uint16_t length = 0;
  EXPECT_EQ(uvc::FindVideoControlInterface(view, At("config"), &remaining, &length), At("iad"));
  EXPECT_EQ(length, From("iad"));
  EXPECT_EQ(remaining, 0);
  remaining = 0;
  EXPECT_EQ(uvc::FindVideoControlInterface(view, At("config"), &remaining, &length), nullptr);
  remaining = From("config");
  EXPECT_EQ(uvc::FindVideoControlInterface(view, nullptr, &remaining, &length), nullptr);
}

TEST_F(SingleWalkTest, ClassDescriptorSearchPassesOverAMatchingStart) {
  uint16_t remaining = From("vc.header");
  EXPECT_EQ(uvc::FindClassDescriptor(view, 0x24, 0x02, At("vc.header"), &remaining), At("it"));
  EXPECT_EQ(remaining, From("it"));
  // started on a match: the next match, not the start
  remaining = From("it");
  EXPECT_EQ(uvc::FindClassDescriptor(view, 0x24, 0x01, At("vc.header"), &remaining), At("vs.header"));
  remaining = From("it");
  EXPECT_EQ(uvc::FindClassDescriptorEitherSubtype(view, 0x24, 0x03, 0x07, At("it"), &remaining), At("ot"));
  remaining = From("it");
  EXPECT_EQ(uvc::FindClassDescriptorEitherSubtype(view, 0x24, 0x09, 0x06, At("it"), &remaining), At("fmt"));
  remaining = From("frame");
  EXPECT_EQ(uvc::FindClassDescriptor(view, 0x24, 0x07, At("frame"), &remaining), nullptr);
  EXPECT_EQ(remaining, 0);
  // the last descriptor of the area matching at the start: nothing after it
  remaining = 7;
  EXPECT_EQ(uvc::FindClassDescriptor(view, 0x05, 0x81, At("vs.alt2.ep"), &remaining), nullptr);
  EXPECT_EQ(remaining, 0);
}

TEST_F(SingleWalkTest, EntitiesAreLookedUpWithinTheHeadersBlock) {
  EXPECT_TRUE(uvc::EntityIdExists(view, 1, At("vc.header")));
  EXPECT_TRUE(uvc::EntityIdExists(view, 2, At("vc.header")));
  EXPECT_FALSE(uvc::EntityIdExists(view, 3, At("vc.header")));
  EXPECT_TRUE(uvc::OutputTerminalExists(view, 2, At("vc.header")));
  EXPECT_FALSE(uvc::OutputTerminalExists(view, 1, At("vc.header"))) << "an input terminal";
  EXPECT_FALSE(uvc::EntityIdExists(view, 1, At("it"))) << "not a header: no block";
  EXPECT_FALSE(uvc::EntityIdExists(view, 1, nullptr));
  // the header declares only the input terminal: the output terminal lies outside
  bytes[parts.Offset("vc.header") + 5] = static_cast<uint8_t>(bytes[parts.Offset("vc.header")] + 8);
  EXPECT_TRUE(uvc::EntityIdExists(view, 1, At("vc.header")));
  EXPECT_FALSE(uvc::EntityIdExists(view, 2, At("vc.header")));
  EXPECT_FALSE(uvc::OutputTerminalExists(view, 2, At("vc.header")));
  // a second header in the block is not an entity, whatever its byte 3 holds
  const Bytes twoHeaders = Concat({ControlHeader(13, {}), ControlHeader(0, {}), InputTerminal(1)});
  const BlockView headers(twoHeaders);
  EXPECT_EQ(headers.At(headers.Begin() + 12, 3), 0x10) << "bcdUVC's low byte";
  EXPECT_FALSE(uvc::EntityIdExists(headers, 0x10, headers.Begin()));
  EXPECT_FALSE(uvc::OutputTerminalExists(headers, 0x10, headers.Begin()));
  // the walk stops at the first descriptor of another type
  bytes[parts.Offset("vc.header") + 5] = 0xFF;
  EXPECT_FALSE(uvc::EntityIdExists(view, 0x83, At("vc.header"))) << "the endpoint's address is not an ID";
}

TEST_F(SingleWalkTest, InterruptEndpointSearch) {
  uint16_t remaining = From("vc");
  EXPECT_TRUE(uvc::HasInterruptEndpoint(view, At("vc"), &remaining));
  remaining = From("vs");
  EXPECT_FALSE(uvc::HasInterruptEndpoint(view, At("vs"), &remaining));
  EXPECT_FALSE(uvc::HasInterruptEndpoint(view, nullptr, &remaining));
}

// The format subtypes, and nothing else, with type 24h.
TEST(PredicateTest, FormatDescriptorsBySubtype) {
  const std::vector<uint8_t> formats = {0x04, 0x06, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0E,
                                        0x10, 0x12, 0x13, 0x15, 0x16, 0x18};
  for (unsigned subtype = 0; subtype < 0x40; ++subtype) {
    const Bytes d = {3, 0x24, static_cast<uint8_t>(subtype)};
    const BlockView view(d);
    const bool format = std::find(formats.begin(), formats.end(), subtype) != formats.end();
    EXPECT_EQ(uvc::IsFormatDescriptor(view, view.Begin()), format) << subtype;
    EXPECT_EQ(uvc::IsOtherFormatDescriptor(view, view.Begin(), 0x06), format && subtype != 0x06) << subtype;
    const Bytes other = {3, 0x25, static_cast<uint8_t>(subtype)};
    EXPECT_FALSE(uvc::IsFormatDescriptor(BlockView(other), other.data())) << subtype;
  }
  const BlockView none;
  EXPECT_FALSE(uvc::IsFormatDescriptor(none, nullptr));
}

TEST(PredicateTest, InterfaceKindsLookAtClassAndSubclassOnly) {
  const Bytes vc = {9, 0x24, 0, 0, 0, 0x0E, 0x01, 0, 0};  // the type is not looked at
  const Bytes vs = {9, 4, 0, 0, 0, 0x0E, 0x02, 0, 0};
  const Bytes audio = {9, 4, 0, 0, 0, 0x01, 0x01, 0, 0};
  EXPECT_TRUE(uvc::IsVideoControlInterface(BlockView(vc), vc.data()));
  EXPECT_FALSE(uvc::IsVideoStreamingInterface(BlockView(vc), vc.data()));
  EXPECT_TRUE(uvc::IsVideoStreamingInterface(BlockView(vs), vs.data()));
  EXPECT_FALSE(uvc::IsVideoControlInterface(BlockView(vs), vs.data()));
  EXPECT_FALSE(uvc::IsVideoControlInterface(BlockView(audio), audio.data()));
  EXPECT_FALSE(uvc::IsVideoControlInterface(BlockView(vc), nullptr));
  // cut before its class: absent, so not a video interface
  EXPECT_FALSE(uvc::IsVideoControlInterface(BlockView(vc.data(), 6), vc.data()));
  for (unsigned type = 0x1E; type <= 0x27; ++type) {
    const Bytes d = {2, static_cast<uint8_t>(type)};
    EXPECT_EQ(uvc::IsClassSpecificDescriptorType(BlockView(d), d.data()), type >= 0x20 && type <= 0x25) << type;
  }
}

TEST(PredicateTest, ControlBitsInTheLow24Bits) {
  const Bytes bits = {0x0A, 0x00, 0x80, 0xFF};  // bmControls 80000Ah, then a byte that is not part of it
  const BlockView view(bits);
  EXPECT_TRUE(uvc::TestControlBits(view, view.Begin(), 0));
  EXPECT_TRUE(uvc::TestControlBits(view, view.Begin(), 0x02));
  EXPECT_TRUE(uvc::TestControlBits(view, view.Begin(), 0x80000A));
  EXPECT_FALSE(uvc::TestControlBits(view, view.Begin(), 0x04));
  EXPECT_FALSE(uvc::TestControlBits(view, view.Begin(), 0x01000000)) << "bit 24 is never a control";
  EXPECT_FALSE(uvc::TestControlBits(view, nullptr, 0));
  // two bytes before the end of the block: the missing ones read as 0
  const BlockView cut(bits.data(), 2);
  EXPECT_TRUE(uvc::TestControlBits(cut, cut.Begin(), 0x0A));
  EXPECT_FALSE(uvc::TestControlBits(cut, cut.Begin(), 0x800000));
}

TEST(BlockViewTest, ReadsOutsideTheBlockAreAbsent) {
  const Bytes d = {5, 0x24, 0x01, 0x34, 0x12};
  const BlockView view(d.data(), 4);
  EXPECT_EQ(view.At(view.Begin(), 3), 0x34);
  EXPECT_EQ(view.At(view.Begin(), 4), 0) << "past the block";
  EXPECT_EQ(view.Word(view.Begin(), 3), 0x34);
  EXPECT_EQ(view.At(view.Begin() - 1, 0), 0) << "before the block";
  EXPECT_EQ(view.At(nullptr, 0), 0);
  const Bytes shortOne = {3, 0x24, 0x01};
  const Bytes both = Concat({shortOne, Bytes{0x77}});
  const BlockView whole(both);
  EXPECT_EQ(whole.At(whole.Begin(), 3), 0x77) << "inside the block";
  EXPECT_EQ(whole.Field(whole.Begin(), 3), 0) << "past its bLength";
  EXPECT_EQ(whole.Field(whole.Begin(), 1), 0x24);
  EXPECT_FALSE(whole.HasField(whole.Begin(), 3));
  EXPECT_TRUE(whole.HasField(whole.Begin(), 2));
}

}  // namespace
}  // namespace uvctest
