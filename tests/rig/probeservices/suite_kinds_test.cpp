// The kinds of suite: kind texts with and without article, the module lines
// and the host-port line.
#include <probeservices/suite_kinds.h>

#include "probe_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace probetest {
namespace {

using probeservices::KindModules;
using probeservices::KindText;
using probeservices::KindTextWithArticle;

// One row per kind number. The pointers refer to string literals, so the copies that googletest
// keeps of each row stay valid until the tests run.
struct KindCase {
  uint8_t kind;
  const char* text;
  const char* withArticle;
};

class KindTextTest : public ::testing::TestWithParam<KindCase> {};

// The comparison is exact, so the trailing space belongs to the expected text.
TEST_P(KindTextTest, NamesTheDeviceWithTheRightArticle) {
  const KindCase& c = GetParam();
  EXPECT_EQ(KindText(c.kind), c.text);
  EXPECT_EQ(KindTextWithArticle(c.kind), c.withArticle);
}

// The article can't be taken from the first letter: USB and UVC start with a vowel letter but take
// "A", while MSC takes "An". Kinds with no word of their own come out as plain "Device ". No name
// generator is given, so cases are numbered by position: kind 9 is case 7, and a row inserted
// earlier renumbers the later ones.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KindTextTest,
    ::testing::Values(KindCase{0, "USB 2 Device ", "A USB 2 Device "},
                      KindCase{1, "USB 2 Hub ", "A USB 2 Hub "},
                      KindCase{2, "HID Device ", "A HID Device "},                 // spoken as a word
                      KindCase{3, "OTG Device ", "An OTG Device "},
                      KindCase{4, "MSC/BOT Device ", "An MSC/BOT Device "},         // "em-ess-see"
                      KindCase{5, "UVC Device ", "A UVC Device "},
                      KindCase{6, "USB Device ", "A USB Device "},
                      KindCase{9, "PHDC Device ", "A PHDC Device "},
                      KindCase{10, "MSC/UASP Device ", "An MSC/UASP Device "},
                      KindCase{11, "Enhanced SuperSpeed Device ", "An Enhanced SuperSpeed Device "},
                      KindCase{12, "Enhanced SuperSpeed Hub ", "An Enhanced SuperSpeed Hub "},
                      KindCase{14, "Enhanced SuperSpeed Device ", "An Enhanced SuperSpeed Device "},
                      KindCase{15, "UVC Device ", "A UVC Device "},
                      KindCase{19, "Billboard Device ", "A Billboard Device "},
                      KindCase{22, "Type-C\u2122 Bridge ", "A Type-C\u2122 Bridge "},  // no noun
                      KindCase{23, "Type-C\u2122 Auth Compliance Bridge ", "A Type-C\u2122 Auth Compliance Bridge "},
                      KindCase{25, "Audio 3.0 Device ", "An Audio 3.0 Device "},
                      // An empty word, and kinds without a row.
                      KindCase{13, "Device ", "A Device "}, KindCase{16, "Device ", "A Device "},
                      KindCase{17, "Device ", "A Device "}, KindCase{20, "Device ", "A Device "},
                      KindCase{21, "Device ", "A Device "}, KindCase{7, "Device ", "A Device "},
                      KindCase{8, "Device ", "A Device "}, KindCase{32, "Device ", "A Device "},
                      KindCase{255, "Device ", "A Device "}));

// Sizes count bytes, not characters: "Type-C Bridge " has 14, and the sign adds three more for 17.
// The sign starts at offset 6, right after "Type-C". This plain TEST can share its suite name with
// the parameterised class because those cases register under "Kinds/KindTextTest".
TEST(KindTextTest, KeepsTheTradeMarkSignAsUtf8) {
  const std::string text = KindText(22);
  EXPECT_EQ(text.size(), std::string("Type-C Bridge ").size() + 3);
  EXPECT_EQ(text.substr(6, 3), "\xE2\x84\xA2");
}

TEST(KindModulesTest, ListsTheModulesOfEachKindInOrder) {
  // The size is asserted first because the indexing below is unchecked; the later lookups use
  // at(), which throws on a short list and so fails the test.
  const std::vector<const char*> usb2 = KindModules(0);
  ASSERT_EQ(usb2.size(), 2u);
  // Compares the characters; EXPECT_EQ on two C strings would compare their addresses, which is
  // why the later lines wrap the entry in std::string.
  EXPECT_STREQ(usb2[0], "ProbeServices2.dll");
  EXPECT_STREQ(usb2[1], "HsDevTests.dll");
  EXPECT_EQ(std::string(KindModules(1).at(1)), "HsHubTests.dll");
  EXPECT_EQ(std::string(KindModules(11).at(0)), "SsDevTests.dll");
  EXPECT_EQ(KindModules(21).size(), 3u);
  EXPECT_EQ(std::string(KindModules(23).at(1)), "TrustTests.dll");
  // Having a text and having modules are independent: kinds 6 and 15 have a word but no modules,
  // while kind 21 has three modules and only the plain "Device " text. The unary plus makes a
  // failure print the number, not a character.
  for (uint8_t kind : {6, 7, 8, 13, 15, 20, 26, 32, 33, 254, 255}) EXPECT_TRUE(KindModules(kind).empty()) << +kind;
}

TEST(KindNeedsDeviceTest, OnlyTheHostPortKindsRunWithoutDevice) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int kind = 0; kind < 256; ++kind)
    EXPECT_EQ(probeservices::KindNeedsDevice(static_cast<uint8_t>(kind)), kind != 14 && kind != 16 && kind != 24)
        << kind;
}

class HostPortLineTest : public ::testing::TestWithParam<std::pair<uint8_t, const char*>> {};

// The words differ from the kind's text: kind 14 is an "Enhanced SuperSpeed Device " there but
// opens with "Link" here. Kind 16 has no words, so its line starts at "Tests".
TEST_P(HostPortLineTest, OpensWithTheKindsWords) {
  CapturingLogger logger;
  probeservices::LogHostPortLine(&logger, GetParam().first);
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_INFO);
  EXPECT_EQ(logger.lines[0].text, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostPortLineTest,
                         ::testing::Values(std::make_pair(uint8_t{14}, "Link Tests will run on Host Ports."),
                                           std::make_pair(uint8_t{24},
                                                          "USB Type - C Functional Tests will run on Host Ports."),
                                           std::make_pair(uint8_t{16}, "Tests will run on Host Ports.")));

// There is nothing to compare; the test passes if the call returns without using the null logger.
TEST(HostPortLineTest, WritesNothingWithoutLogger) { probeservices::LogHostPortLine(nullptr, 14); }

}  // namespace
}  // namespace probetest
