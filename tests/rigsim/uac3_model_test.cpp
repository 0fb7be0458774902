// The simulated UAC 3.0 function's own rules, at its requests: the clock an
// AudioStreaming setting must carry (through a clock multiplier), the channels
// it streams, which endpoint carries its data, INTEN to what is not an
// entity, the Graphic Equalizer blocks SET CUR takes and the longest
// class-specific string.
#include <rigsim/uac3_model.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rigsim {
namespace {

constexpr uint8_t kClassInterfaceIn = 0xA1;
constexpr uint8_t kClassInterfaceOut = 0x21;
constexpr uint8_t kCur = 0x01;
constexpr uint8_t kInterruptEnable = 0x04;
constexpr uint8_t kSetInterface = 0x0B;
constexpr uint8_t kValidAltSettings = 0x02;
constexpr uint8_t kActiveAltSetting = 0x01;
constexpr uint8_t kNumerator = 0x01;
constexpr uint8_t kDenominator = 0x02;
constexpr uint8_t kGraphicEqualizer = 0x06;
constexpr uint8_t kStreamingInterface = 1;

constexpr uint8_t kClockSourceId = 9;
constexpr uint8_t kMultiplierId = 10;
constexpr uint8_t kStreamingTerminalId = 1;
constexpr uint8_t kFeatureUnitId = 3;
constexpr uint8_t kPowerDomainId = 0x20;
constexpr uint8_t kUndefinedSubtypeId = 0x21;
constexpr uint8_t kBeyondSubtypeId = 0x22;

Bytes Le16(uint16_t v) { return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)}; }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A cluster descriptor of `channels` channels, one end segment each.
Bytes Cluster(uint16_t id, uint8_t channels) {
  Bytes d = Concat({{0x00, 0x00, 0x26, 0x00}, Le16(id), {channels}});
  for (int ch = 0; ch < channels; ++ch) d.insert(d.end(), {0x03, 0x00, 0xFF});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// The function's shape: an OUT stream from USB streaming input terminal 1
// (clocked by multiplier 10 over clock source 9) to a speaker, at high speed
// with bInterval 4 (one service interval is 1 ms) and 2-byte subslots.
struct Shape {
  uint16_t terminalCluster = 1;  // the input terminal's wClusterDescrID
  uint16_t streamCluster = 1;    // the AS interface descriptor's wClusterDescrID
  uint16_t maxPacket = 200;      // the data endpoint's wMaxPacketSize
  bool feedbackFirst = false;    // the explicit feedback endpoint before the data endpoint
  Bytes extraEntities;           // descriptors added to the AudioControl block
};

std::vector<Bytes> Entities(const Shape& shape) {
  //                               len  type  sub   ID  source bmControls (Numerator, Denominator: 11b) string
  const Bytes multiplier = {0x0B, 0x24, 0x0D, kMultiplierId, kClockSourceId, 0x0F, 0, 0, 0, 0, 0};
  //                                 len  type  sub   ID  attr bmControls (frequency 11b) ref string
  const Bytes clockSource = {0x0C, 0x24, 0x0B, kClockSourceId, 0x01, 0x03, 0, 0, 0, 0x00, 0x00, 0x00};
  //    len  type  sub   ID  wTerminalType assoc CSource bmControls cluster exTerminal connectors string
  const Bytes input = Concat({{0x14, 0x24, 0x02, kStreamingTerminalId}, Le16(0x0101), {0x00, kMultiplierId, 0, 0, 0, 0},
                              Le16(shape.terminalCluster), Le16(0), Le16(0), {0, 0}});
  // Channel 0 declares a programmable Graphic Equalizer (D11..10).
  const Bytes feature = {0x0B, 0x24, 0x07, kFeatureUnitId, kStreamingTerminalId, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00};
  //  len  type  sub   ID  wTerminalType assoc source CSource bmControls exTerminal connectors string
  const Bytes output = Concat({{0x13, 0x24, 0x03, 0x02}, Le16(0x0301),
                               {0x00, kFeatureUnitId, kMultiplierId, 0, 0, 0, 0}, Le16(0), Le16(0), {0, 0}});
  //  len  type  sub   ID  recovery D1  recovery D2  entities  string
  const Bytes domain = {0x0C, 0x24, 0x10, kPowerDomainId, 0x10, 0x00, 0x20, 0x00, 0x01, kClockSourceId, 0x00, 0x00};
  std::vector<Bytes> all = {clockSource, multiplier, input, feature, output, domain};
  if (!shape.extraEntities.empty()) all.push_back(shape.extraEntities);
  return all;
}

Bytes Configuration(const Shape& shape) {
  Bytes set = {0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32};
  const auto add = [&set](const Bytes& d) { set.insert(set.end(), d.begin(), d.end()); };
  add({0x08, 0x0B, 0x00, 0x02, 0x01, 0x00, 0x30, 0x00});        // IAD
  add({0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x30, 0x00});  // AudioControl
  const std::vector<Bytes> entities = Entities(shape);
  size_t total = 10;
  for (const Bytes& e : entities) total += e.size();
  add(Concat({{0x0A, 0x24, 0x01, 0x01}, Le16(static_cast<uint16_t>(total)), {0, 0, 0, 0}}));
  for (const Bytes& e : entities) add(e);
  const uint8_t endpoints = shape.feedbackFirst ? 2 : 1;
  add({0x09, 0x04, kStreamingInterface, 0x00, 0x00, 0x01, 0x02, 0x30, 0x00});
  add({0x09, 0x04, kStreamingInterface, 0x01, endpoints, 0x01, 0x02, 0x30, 0x00});
  // AS interface: terminal link 1, Valid Alternate Settings read-only
  // (D3..2 01b) and Active Alternate Setting read-only, PCM, 2-byte subslots.
  add(Concat({{0x17, 0x24, 0x01, kStreamingTerminalId, 0x05, 0x00, 0x00, 0x00}, Le16(shape.streamCluster),
              {0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x10, 0x00, 0x00, 0x00}}));
  const Bytes feedback = {0x07, 0x05, 0x81, 0x11, 0x04, 0x00, 0x04};  // isochronous IN, feedback usage
  if (shape.feedbackFirst) add(feedback);
  // Isochronous OUT 1, asynchronous when fed back, adaptive otherwise.
  const uint8_t attributes = shape.feedbackFirst ? 0x05 : 0x0D;
  add(Concat({{0x07, 0x05, 0x01, attributes}, Le16(shape.maxPacket), {0x04}}));
  add({0x0A, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // class-specific endpoint
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// Clusters 1 (two channels), 2 (one channel) and 4 (four channels).
Uac3Spec ClusterSpec() {
  Uac3Spec spec;
  spec.highCapability = {{0, 1, Cluster(1, 2)}, {0, 2, Cluster(2, 1)}, {0, 4, Cluster(4, 4)}};
  return spec;
}

class Function {
 public:
  explicit Function(const Shape& shape = {}, Uac3Spec spec = ClusterSpec()) {
    DescriptorSet descriptors;
    descriptors.device = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x5C, 0x7A,
                          0x02, 0x53, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
    descriptors.configurations = {Configuration(shape)};
    model_ = std::make_unique<Uac3Model>("uac3", UsbSpeed::High, descriptors, std::move(spec));
    model_->OnAttach(UsbSpeed::High);
    model_->OnBusReset();
    model_->OnAddress(3);
    std::span<uint8_t> none;
    model_->Control({0x00, 9, 1, 0, 0}, none);
  }

  DeviceReply Set(uint8_t request, uint8_t entity, uint8_t selector, Bytes data, uint8_t interface = 0) {
    return model_->Control({kClassInterfaceOut, request, static_cast<uint16_t>(selector << 8),
                            static_cast<uint16_t>(entity << 8 | interface), static_cast<uint16_t>(data.size())},
                           data);
  }
  // The bytes a GET answers, or nothing when it STALLs.
  std::optional<Bytes> Get(uint8_t request, uint8_t entity, uint8_t selector, uint16_t length, uint8_t interface = 0) {
    return GetRequest(request, static_cast<uint16_t>(selector << 8), static_cast<uint16_t>(entity << 8 | interface),
                      length);
  }
  std::optional<Bytes> GetRequest(uint8_t request, uint16_t wValue, uint16_t wIndex, uint16_t length) {
    Bytes data(length, 0xEE);
    const DeviceReply reply = model_->Control({kClassInterfaceIn, request, wValue, wIndex, length}, data);
    if (reply.kind != DeviceReply::Kind::Ack) return std::nullopt;
    data.resize(reply.length);
    return data;
  }
  // The Valid Alternate Settings bitmap of the AudioStreaming interface.
  std::optional<Bytes> ValidSettings() { return Get(kCur, 0, kValidAltSettings, 2, kStreamingInterface); }
  void SelectSetting(uint8_t alternate) {
    std::span<uint8_t> none;
    model_->Control({0x01, kSetInterface, alternate, kStreamingInterface, 0}, none);
  }

 private:
  std::unique_ptr<Uac3Model> model_;
};

const Bytes kSettingOneValid = {0x01, 0x03};
const Bytes kSettingZeroAlone = {0x01, 0x01};

// One service interval (1 ms) of two 2-byte channels needs 4 bytes per kHz:
// 192 at 48 kHz, against a wMaxPacketSize of 200.
struct MultiplierCase {
  const char* name;
  uint16_t numerator;
  uint16_t denominator;
  Bytes valid;
};
void PrintTo(const MultiplierCase& c, std::ostream* os) { *os << c.name; }

class Uac3ClockMultiplierTest : public ::testing::TestWithParam<MultiplierCase> {};

TEST_P(Uac3ClockMultiplierTest, ASettingMustCarryTheSourceTimesNumeratorOverDenominator) {
  const MultiplierCase& c = GetParam();
  Function f;
  ASSERT_EQ(f.Set(kCur, kMultiplierId, kNumerator, Le16(c.numerator)).kind, DeviceReply::Kind::Ack);
  ASSERT_EQ(f.Set(kCur, kMultiplierId, kDenominator, Le16(c.denominator)).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(f.ValidSettings(), c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, Uac3ClockMultiplierTest,
    ::testing::Values(MultiplierCase{"Unity48kHz", 1, 1, kSettingOneValid},
                      MultiplierCase{"ThreeHalves72kHz", 3, 2, kSettingZeroAlone},
                      MultiplierCase{"ThreeQuarters36kHz", 3, 4, kSettingOneValid},
                      MultiplierCase{"Doubled96kHz", 2, 1, kSettingZeroAlone}),
    [](const ::testing::TestParamInfo<MultiplierCase>& info) { return std::string(info.param.name); });

TEST(Uac3ClockMultiplier, ASelectedSettingFallsBackOnceTheMultipliedClockOutrunsIt) {
  Function f;
  f.SelectSetting(1);
  ASSERT_EQ(f.Set(kCur, kMultiplierId, kDenominator, Le16(2)).kind, DeviceReply::Kind::Ack);  // 24 kHz
  ASSERT_EQ(f.Set(kCur, kMultiplierId, kNumerator, Le16(3)).kind, DeviceReply::Kind::Ack);    // 72 kHz
  EXPECT_EQ(f.Get(kCur, 0, kActiveAltSetting, 1, kStreamingInterface), Bytes{0x00});
}

// The channels a setting streams: its AS interface's own cluster; when the
// function serves no cluster of that ID, its linked input terminal's.
struct ChannelsCase {
  const char* name;
  uint16_t streamCluster;
  uint16_t terminalCluster;
  Bytes valid;
};
void PrintTo(const ChannelsCase& c, std::ostream* os) { *os << c.name; }

class Uac3StreamChannelsTest : public ::testing::TestWithParam<ChannelsCase> {};

TEST_P(Uac3StreamChannelsTest, DecideWhatTheSettingCarries) {
  const ChannelsCase& c = GetParam();
  Shape shape;
  shape.streamCluster = c.streamCluster;
  shape.terminalCluster = c.terminalCluster;
  Function f(shape);
  EXPECT_EQ(f.ValidSettings(), c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Clusters, Uac3StreamChannelsTest,
    ::testing::Values(
        // Two channels: 192 bytes fit.
        ChannelsCase{"OwnClusterOfTwo", 1, 4, kSettingOneValid},
        // Its own cluster of one channel counts, not the terminal's four.
        ChannelsCase{"OwnClusterBeforeTheTerminals", 2, 4, kSettingOneValid},
        // No cluster 7: the terminal's four channels need 384 bytes.
        ChannelsCase{"TerminalClusterOfFourWhenItsOwnIsUnknown", 7, 4, kSettingZeroAlone},
        // Neither known: one channel, 96 bytes.
        ChannelsCase{"OneChannelWhenNoClusterIsKnown", 7, 8, kSettingOneValid}),
    [](const ::testing::TestParamInfo<ChannelsCase>& info) { return std::string(info.param.name); });

TEST(Uac3StreamEndpoints, AFeedbackEndpointBeforeTheDataEndpointCarriesNoSamples) {
  Shape shape;
  shape.feedbackFirst = true;  // its 4 bytes would hold no interval of samples
  Function f(shape);
  EXPECT_EQ(f.ValidSettings(), kSettingOneValid);
}

TEST(Uac3StreamEndpoints, ADataEndpointTooSmallForTheClockIsNotValid) {
  Shape shape;
  shape.maxPacket = 191;
  Function f(shape);
  EXPECT_EQ(f.ValidSettings(), kSettingZeroAlone);
}

// INTEN reaches the entities of an AudioControl interface: terminals,
// units, clock entities and power domains; anything else STALLs.
struct IntenCase {
  const char* name;
  uint8_t interface;
  uint8_t id;
  bool answered;
};
void PrintTo(const IntenCase& c, std::ostream* os) { *os << c.name; }

class Uac3IntenTargetTest : public ::testing::TestWithParam<IntenCase> {};

TEST_P(Uac3IntenTargetTest, OnlyAnEntityOfTheInterfaceAnswers) {
  const IntenCase& c = GetParam();
  Shape shape;
  // Descriptors inside the block that are no entity: an undefined subtype
  // and one beyond the power domain.
  shape.extraEntities = {0x06, 0x24, 0x00, kUndefinedSubtypeId, 0x00, 0x00,
                         0x06, 0x24, 0x11, kBeyondSubtypeId,    0x00, 0x00};
  Function f(shape);
  const std::optional<Bytes> got = f.Get(kInterruptEnable, c.id, 0, 1, c.interface);
  const DeviceReply set = f.Set(kInterruptEnable, c.id, 0, {0x00}, c.interface);
  if (c.answered) {
    EXPECT_EQ(got, Bytes{0x01});  // enabled at power-up
    EXPECT_EQ(set.kind, DeviceReply::Kind::Ack);
  } else {
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(set.kind, DeviceReply::Kind::Stall);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Uac3IntenTargetTest,
                         ::testing::Values(IntenCase{"ClockSource", 0, kClockSourceId, true},
                                           IntenCase{"PowerDomain", 0, kPowerDomainId, true},
                                           IntenCase{"InputTerminal", 0, kStreamingTerminalId, true},
                                           IntenCase{"UnknownId", 0, 0x63, false},
                                           IntenCase{"UndefinedSubtype", 0, kUndefinedSubtypeId, false},
                                           IntenCase{"SubtypeBeyondThePowerDomain", 0, kBeyondSubtypeId, false},
                                           IntenCase{"OnTheStreamingInterface", kStreamingInterface, kClockSourceId,
                                                     false},
                                           IntenCase{"UnknownInterface", 5, kClockSourceId, false}),
                         [](const ::testing::TestParamInfo<IntenCase>& info) { return std::string(info.param.name); });

// SET CUR of a Graphic Equalizer Control: bmBandsPresent, then one gain per
// band it announces (any signed byte).
struct BandBlockCase {
  const char* name;
  Bytes block;
  bool taken;
};
void PrintTo(const BandBlockCase& c, std::ostream* os) { *os << c.name; }

class Uac3GraphicEqualizerTest : public ::testing::TestWithParam<BandBlockCase> {};

TEST_P(Uac3GraphicEqualizerTest, TakesABlockWhoseBitmapAnnouncesItsBands) {
  const BandBlockCase& c = GetParam();
  Function f;
  const DeviceReply reply = f.Set(kCur, kFeatureUnitId, kGraphicEqualizer, c.block);
  const std::optional<Bytes> read = f.Get(kCur, kFeatureUnitId, kGraphicEqualizer, 6);
  if (c.taken) {
    EXPECT_EQ(reply.kind, DeviceReply::Kind::Ack);
    EXPECT_EQ(read, c.block);
  } else {
    EXPECT_EQ(reply.kind, DeviceReply::Kind::Stall);
    EXPECT_EQ(read, (Bytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));  // the power-up block: two flat bands
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Uac3GraphicEqualizerTest,
    ::testing::Values(BandBlockCase{"TwoBandsTwoGains", {0x03, 0x00, 0x00, 0x00, 0x10, 0xF0}, true},
                      BandBlockCase{"TheLowestAndHighestGains", {0x05, 0x00, 0x00, 0x00, 0x80, 0x7F}, true},
                      BandBlockCase{"ThreeBandsTwoGains", {0x07, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
                      BandBlockCase{"OneBandTwoGains", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
                      BandBlockCase{"ShorterThanItsBitmap", {0x03, 0x00, 0x00}, false}),
    [](const ::testing::TestParamInfo<BandBlockCase>& info) { return std::string(info.param.name); });

// A class-specific string is wLength, CS_STRING, subtype 0 and its text, so
// its text holds at most 65531 bytes; a longer one STALLs.
struct StringCase {
  const char* name;
  size_t textBytes;
  std::optional<Bytes> header;
};
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class Uac3ClassStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(Uac3ClassStringTest, ServesATextThatItsWLengthCanCount) {
  const StringCase& c = GetParam();
  constexpr uint8_t kClassString = 0x05;
  constexpr uint16_t kStringId = 0x40;
  Uac3Spec spec = ClusterSpec();
  spec.strings = {{0, kStringId, std::string(c.textBytes, 'a')}};
  Function f({}, std::move(spec));
  EXPECT_EQ(f.GetRequest(kClassString, kStringId, 0, 4), c.header);  // to the AudioControl interface
}

INSTANTIATE_TEST_SUITE_P(Lengths, Uac3ClassStringTest,
                         ::testing::Values(StringCase{"Short", 3, Bytes{0x07, 0x00, 0x23, 0x00}},
                                           StringCase{"TheLongest", 0xFFFF - 4, Bytes{0xFF, 0xFF, 0x23, 0x00}},
                                           StringCase{"OneByteTooLong", 0xFFFF - 3, std::nullopt}),
                         [](const ::testing::TestParamInfo<StringCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rigsim
