/*
 * Checks endpoint descriptors and their SuperSpeed companions, first one pair at a time and then
 * by walking whole configuration sets. The tables build raw bytes with the shared helpers, wrap
 * them in descriptor views and compare the exact list of assertion tags, along with the return
 * code or the status word. The walk tests run on sets with good, missing and misplaced descriptors
 * and count log lines, to show that each endpoint is visited once and paired only with a companion
 * directly behind it.
 */
#include <gtest/gtest.h>

#include <ssdevtests/checks.h>

#include "recording_log.h"

namespace {

using namespace ssdevtest;

// One endpoint with the class of its interface, which matters for the 9-byte audio form, and the
// companion that goes with it.
struct EndpointCase {
  const char* name;
  Bytes endpoint;
  uint8_t interfaceClass;
  Bytes companion;  // empty: none
  std::vector<uint32_t> tags;
};

class EndpointDescriptorTest : public testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointDescriptorTest, ChecksByTransferType) {
  const EndpointCase& c = GetParam();
  RecordingLog log;
  const checkkit::DescriptorView endpoint(c.endpoint.data(), c.endpoint.size(), 0);
  // Built even when there are no companion bytes; the call below then passes nullptr instead of
  // this empty view.
  const checkkit::DescriptorView companion(c.companion.data(), c.companion.size(), 0);
  const RETURN_CODE rc =
      ssdev::CheckEndpointDescriptor(log, endpoint, c.interfaceClass, c.companion.empty() ? nullptr : &companion);
  // The order and the number of repeats count too: two findings with the same tag must appear
  // twice.
  EXPECT_EQ(log.usb3, c.tags) << c.name;
  // The return code must agree with the tags: 0 when none was logged, KX_RC_FAILURE otherwise.
  EXPECT_EQ(rc, c.tags.empty() ? 0 : KX_RC_FAILURE) << c.name;
}

// Address 0x81, attributes 0x05 (isochronous in the low two bits) and packet size 0x0100, so the
// companions used with it carry 0x100 bytes per interval. The array holds nine bytes whatever
// length is passed.
Bytes AudioEndpoint(uint8_t length) { return {length, 5, 0x81, 0x05, 0x00, 0x01, 4, 0, 0}; }

// In an address the low four bits are the number and bits 6:4 are reserved, so 0x70 breaks two
// rules and draws 289 twice, while 0x80 breaks one. In the attributes the low two bits are the
// type and bits 5:4 the usage: 0x23 is interrupt with usage 10, 0x33 with usage 11. Companion
// takes burst, attributes and bytes per interval; burst counts from 0, so burst 1 with 1024-byte
// packets gives 2048.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, EndpointDescriptorTest,
    testing::Values(
        EndpointCase{"good bulk", Endpoint(0x81, 2, 1024, 0), 0xFF, Companion(0, 0, 0), {}},
        EndpointCase{"bulk 512", Endpoint(0x81, 2, 512, 0), 0xFF, Companion(0, 0, 0), {309}},
        EndpointCase{"bulk with interval", Endpoint(0x81, 2, 1024, 1), 0xFF, Companion(0, 0, 0), {315}},
        EndpointCase{"audio 9 bytes", AudioEndpoint(9), 1, Companion(0, 0, 0x100), {}},
        EndpointCase{"9 bytes outside audio", AudioEndpoint(9), 0xFF, Companion(0, 0, 0x100), {286}},
        EndpointCase{"endpoint number 0", Endpoint(0x80, 2, 1024, 0), 0xFF, Companion(0, 0, 0), {289}},
        EndpointCase{"number 0 and reserved bits", Endpoint(0x70, 2, 1024, 0), 0xFF, Companion(0, 0, 0), {289, 289}},
        EndpointCase{"reserved attribute bits", Endpoint(0x81, 0xC2, 1024, 0), 0xFF, Companion(0, 0, 0), {307}},
        EndpointCase{"bulk with usage bits", Endpoint(0x81, 0x06, 1024, 0), 0xFF, Companion(0, 0, 0), {306}},
        EndpointCase{"interrupt usage 10", Endpoint(0x81, 0x23, 64, 4), 0xFF, Companion(0, 0, 64), {336}},
        EndpointCase{"interrupt usage 11", Endpoint(0x81, 0x33, 64, 4), 0xFF, Companion(0, 0, 64), {335}},
        EndpointCase{"interrupt bits 3:2", Endpoint(0x81, 0x07, 64, 4), 0xFF, Companion(0, 0, 64), {295}},
        EndpointCase{"interrupt burst with 512", Endpoint(0x81, 3, 512, 4), 0xFF, Companion(1, 0, 1024), {310}},
        // With a burst the packet size is 1024 exactly.
        EndpointCase{"interrupt burst with 1024", Endpoint(0x81, 3, 1024, 4), 0xFF, Companion(1, 0, 2048), {}},
        EndpointCase{"interrupt burst with 1023", Endpoint(0x81, 3, 1023, 4), 0xFF, Companion(1, 0, 2046), {310}},
        EndpointCase{"interrupt size 0", Endpoint(0x81, 3, 0, 4), 0xFF, Companion(0, 0, 0), {313}},
        EndpointCase{"interrupt interval 17", Endpoint(0x81, 3, 64, 17), 0xFF, Companion(0, 0, 64), {314}},
        EndpointCase{"isochronous usage 11", Endpoint(0x81, 0x31, 1024, 1), 0xFF, Companion(0, 0, 1024), {305}},
        EndpointCase{"feedback with sync bits", Endpoint(0x81, 0x15, 4, 1), 0xFF, Companion(0, 0, 4), {338}},
        EndpointCase{"isochronous burst with 512", Endpoint(0x81, 1, 512, 1), 0xFF, Companion(2, 0, 1536), {311}},
        EndpointCase{"isochronous 1025", Endpoint(0x81, 1, 1025, 1), 0xFF, Companion(0, 0, 1025), {312}},
        EndpointCase{"isochronous interval 0", Endpoint(0x81, 1, 1024, 0), 0xFF, Companion(0, 0, 1024), {314}},
        EndpointCase{"control 64", Endpoint(0x01, 0, 64, 0), 0xFF, Companion(0, 0, 0), {308}},
        // Without a companion nothing after the packet size is checked.
        EndpointCase{"no companion", Endpoint(0x81, 2, 512, 3), 0xFF, {}, {343}}));

// The release number takes part because the same companion bytes can be judged under different
// rules, with the tag landing in either the usb3 or the usb2 list.
struct CompanionCase {
  const char* name;
  Bytes endpoint;
  Bytes companion;
  uint16_t bcdUSB;
  std::vector<uint32_t> usb3;
  std::vector<uint32_t> usb2;
};

class EndpointCompanionTest : public testing::TestWithParam<CompanionCase> {};

TEST_P(EndpointCompanionTest, ChecksTheCompanionOfItsEndpoint) {
  const CompanionCase& c = GetParam();
  RecordingLog log;
  checkkit::TestStatusWord status;
  const checkkit::DescriptorView endpoint(c.endpoint.data(), c.endpoint.size(), 0);
  const checkkit::DescriptorView companion(c.companion.data(), c.companion.size(), 0);
  ssdev::CheckEndpointCompanion(log, status, endpoint, c.companion.empty() ? nullptr : &companion, c.bcdUSB);
  EXPECT_EQ(log.usb3, c.usb3) << c.name;
  EXPECT_EQ(log.usb2, c.usb2) << c.name;
  // The status fails exactly when one of the two lists has a tag. A finding without a tag cannot
  // be a row here and needs a test of its own.
  EXPECT_EQ(status.Failed(), !c.usb3.empty() || !c.usb2.empty()) << c.name;
}

// For bulk, the low five attribute bits count streams: 16 passes, 17 draws 361, and 0x20 lies
// above them and draws 351 instead. Endpoint 0 turns the rule round: it passes without a companion
// and fails with one. With attribute 0x80 set, bytes per interval of 1 passes and 2 draws 363.
INSTANTIATE_TEST_SUITE_P(
    Companions, EndpointCompanionTest,
    testing::Values(
        CompanionCase{"good bulk", Endpoint(0x81, 2, 1024, 0), Companion(15, 16, 0), 0x0320, {}, {}},
        CompanionCase{"missing", Endpoint(0x81, 2, 1024, 0), {}, 0x0320, {343, 344, 67}, {}},
        CompanionCase{"endpoint 0 without one", Endpoint(0x80, 0, 512, 0), {}, 0x0320, {}, {}},
        CompanionCase{"endpoint 0 with one", Endpoint(0x80, 0, 512, 0), Companion(0, 0, 0), 0x0320, {347}, {}},
        CompanionCase{"length 7", Endpoint(0x81, 2, 1024, 0), {7, 48, 0, 0, 0, 0, 0}, 0x0320, {345}, {}},
        CompanionCase{"burst 16", Endpoint(0x81, 2, 1024, 0), Companion(16, 0, 0), 0x0320, {348}, {}},
        CompanionCase{"bulk 17 streams", Endpoint(0x81, 2, 1024, 0), Companion(0, 17, 0), 0x0320, {361}, {}},
        CompanionCase{"bulk reserved bits", Endpoint(0x81, 2, 1024, 0), Companion(0, 0x20, 0), 0x0320, {351}, {}},
        CompanionCase{"bulk bytes per interval", Endpoint(0x81, 2, 1024, 0), Companion(0, 0, 8), 0x0320, {357}, {}},
        CompanionCase{"interrupt burst 3", Endpoint(0x81, 3, 1024, 4), Companion(3, 0, 1024), 0x0320, {1}, {}},
        CompanionCase{"interrupt attributes", Endpoint(0x81, 3, 1024, 4), Companion(0, 1, 1024), 0x0320, {352}, {}},
        CompanionCase{"isochronous mult 3", Endpoint(0x81, 1, 1024, 1), Companion(1, 3, 1024), 0x0320, {355}, {}},
        // Reserved bits of an isochronous companion by release number.
        CompanionCase{"isochronous 0x04 on 3.0", Endpoint(0x81, 1, 1024, 1), Companion(1, 4, 1024), 0x0300, {}, {390}},
        CompanionCase{"isochronous 0x04 on 3.1", Endpoint(0x81, 1, 1024, 1), Companion(1, 4, 1024), 0x0310, {353}, {}},
        CompanionCase{"isochronous 0x04 on 3.01", Endpoint(0x81, 1, 1024, 1), Companion(1, 4, 1024), 0x0301, {}, {}},
        CompanionCase{"SuperSpeedPlus companion", Endpoint(0x81, 1, 1024, 1), Companion(1, 0x80, 1), 0x0320, {}, {}},
        CompanionCase{"SuperSpeedPlus companion, bytes 2", Endpoint(0x81, 1, 1024, 1), Companion(1, 0x80, 2), 0x0320,
                      {363}, {}}));

// Mult 1 needs a burst above 0. The finding shows only in the log text and the status, so code
// that looks at tags alone would miss it.
TEST(EndpointCompanionTest, MultWithoutBurstFailsWithoutAnAssertion) {
  RecordingLog log;
  checkkit::TestStatusWord status;
  // The vectors are named so that the memory behind data() lasts until the check has run.
  const Bytes endpoint = Endpoint(0x81, 1, 1024, 1);
  const Bytes companion = Companion(0, 1, 1024);
  const checkkit::DescriptorView e(endpoint.data(), endpoint.size(), 0), c(companion.data(), companion.size(), 0);
  ssdev::CheckEndpointCompanion(log, status, e, &c, 0x0320);
  EXPECT_TRUE(log.usb3.empty());
  EXPECT_TRUE(status.Failed());
  EXPECT_TRUE(log.Has("bMaxBurst = 0 and Mult = 1\n"));
}

TEST(EndpointWalkTest, EveryInterfaceOfAGoodSetHasItsEndpointsChecked) {
  // The last interface must see its endpoints too.
  const Bytes set = ConfigurationSet(2, {Interface(0, 0, 1), Endpoint(0x81, 2, 1024, 0), Companion(0, 0, 0),
                                         Interface(1, 0, 2), Endpoint(0x82, 2, 1024, 0), Companion(0, 0, 0),
                                         Endpoint(0x03, 2, 1024, 0), Companion(0, 0, 0)});
  // The same set goes through both tests, each with a fresh log and status, so the counts of one
  // cannot hide an error in the other.
  for (ssdev::EndpointTest test : {ssdev::EndpointTest::Descriptor, ssdev::EndpointTest::Companion}) {
    RecordingLog log;
    checkkit::TestStatusWord status;
    ssdev::WalkEndpoints(log, status, set, test, 0x0320);
    EXPECT_TRUE(log.usb3.empty());
    EXPECT_EQ(status.Value(), 1u);
    // Picks a text that each test writes once per endpoint, which turns the line count into an
    // endpoint count: one in the first interface and two in the second make 3.
    const char* perEndpoint =
        test == ssdev::EndpointTest::Descriptor ? "Endpoint descriptor interval" : "SuperSpeed USB Endpoint Companion";
    EXPECT_EQ(log.CountContaining(perEndpoint), 3u);
  }
}

TEST(EndpointWalkTest, AnInterfaceReportingTwoButHoldingOneChecksOne) {
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x81, 2, 1024, 0), Companion(0, 0, 0)});
  RecordingLog log;
  checkkit::TestStatusWord status;
  ssdev::WalkEndpoints(log, status, set, ssdev::EndpointTest::Descriptor, 0x0320);
  // The shortfall draws one tag for the interface, and the endpoint that is there is still
  // checked.
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{281}));
  EXPECT_EQ(log.CountContaining("Endpoint descriptor interval"), 1u);
}

TEST(EndpointWalkTest, AClassDescriptorBehindTheEndpointMeansNoCompanion) {
  // The five bytes of type 0x25 separate the endpoint from its companion. The companion behind
  // them no longer counts, and the tags are the same as for a missing one.
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 1), Endpoint(0x81, 2, 1024, 0), {5, 0x25, 1, 1, 1},
                                         Companion(0, 0, 0)});
  RecordingLog log;
  checkkit::TestStatusWord status;
  ssdev::WalkEndpoints(log, status, set, ssdev::EndpointTest::Companion, 0x0320);
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{343, 344, 67}));
}

// The companion walk once stepped 7 bytes past each endpoint without
// counting them off the set: an endpoint right behind another was passed
// over, one of 9 bytes was read from its middle, and the last one's
// look-ahead read past the set.
TEST(EndpointWalkTest, EachEndpointIsSeenOnceWhateverFollowsIt) {
  struct Case {
    const char* name;
    Bytes set;
    size_t companions;  // companion dumps
    size_t missing;     // endpoints reported without a companion
  };
  // In the first set, the first endpoint has no companion and the second has one, hence 1 and 1.
  // In the last, the length byte 9 must be used for the step: going 7 bytes on would land inside
  // the audio endpoint instead of on its companion.
  const Case cases[] = {
      {"endpoint right behind an endpoint",
       ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x81, 2, 1024, 0), Endpoint(0x01, 2, 1024, 0),
                            Companion(0, 0, 0)}),
       1, 1},
      {"set ending on an endpoint", ConfigurationSet(1, {Interface(0, 0, 1), Endpoint(0x81, 2, 1024, 0)}), 0, 1},
      {"nine-byte audio endpoint",
       ConfigurationSet(1, {Interface(0, 0, 2, 1), {9, 5, 0x81, 5, 0, 4, 1, 0, 0}, Companion(0, 0, 1024),
                            Endpoint(0x02, 2, 1024, 0), Companion(0, 0, 0)}),
       2, 0},
  };
  for (const Case& c : cases) {
    RecordingLog log;
    checkkit::TestStatusWord status;
    ssdev::WalkEndpoints(log, status, c.set, ssdev::EndpointTest::Companion, 0x0320);
    EXPECT_EQ(log.CountContaining("SuperSpeed USB Endpoint Companion Descriptor:"), c.companions) << c.name;
    EXPECT_EQ(log.CountContaining("No SuperSpeed Endpoint Companion Descriptor Found"), c.missing) << c.name;
    EXPECT_FALSE(Contains(log.usb3, 285)) << c.name;
    // Tag 281 marks an interface with fewer endpoints than it reports, so its absence shows that
    // the walk found them all.
    EXPECT_FALSE(Contains(log.usb3, 281)) << c.name;
  }
}

TEST(EndpointWalkTest, NoInterfaceFails) {
  const Bytes set = ConfigurationSet(0, {});
  RecordingLog log;
  checkkit::TestStatusWord status;
  ssdev::WalkEndpoints(log, status, set, ssdev::EndpointTest::Descriptor, 0x0320);
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{284}));
  // A failure sets the top bit on the starting value 1.
  EXPECT_EQ(status.Value(), 0x80000001u);
}

}  // namespace
