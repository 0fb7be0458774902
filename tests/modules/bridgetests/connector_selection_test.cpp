// The connectors a bridge suite runs its connector tests on: the bitmap
// lines, the device's mask against the operator's word, the accessible
// connectors among the operator's, the flags of one connector number, the
// refused arguments, and the wake-event tables.
#include <bridgetests/connector_selection.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_fixture.h"

namespace bridgetest {
namespace {

// The result of a refused call. The calls that succeed return 1 instead.
constexpr TEST_STATUS kAbortResult = static_cast<TEST_STATUS>(0x40000000u);

struct BitmapCase {
  uint16_t bitmap;
  const char* label;
  const char* list;
  // The second line, with bit 0 leftmost, so it reads in the opposite direction to the hexadecimal
  // value.
  const char* text;
};

TEST_F(BridgeBenchFixture, ABitmapIsLoggedAsItsListAndItsBitsInGroupsOfFour) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-hs"));
  CBridgeXhciHelper helper(&context);
  // 0x0006 has bits 1 and 2, so its first group reads 0110. 0x8011 has bits 0, 4 and 15, giving
  // 1000 1000 0000 0001. The label is put into both lines, and an empty bitmap is listed as
  // "none".
  const BitmapCase cases[] = {
      {0x0006, "Connector", "Connectors selected: 1, 2.", "  (Connector bitmap: 0110 0000 0000 0000)"},
      {0x8011, "Accessible Connector", "Accessible Connectors selected: 0, 4, 15.",
       "  (Accessible Connector bitmap: 1000 1000 0000 0001)"},
      {0x0000, "Connector", "Connectors selected: none.", "  (Connector bitmap: 0000 0000 0000 0000)"},
  };
  for (const BitmapCase& c : cases) {
    // Drops what plugging in and the previous case logged, so that the two lines stand at indexes
    // 0 and 1.
    logger.lines.clear();
    LogConnectorBitmap(helper, c.bitmap, c.label);
    ASSERT_EQ(logger.lines.size(), 2u);
    EXPECT_EQ(logger.lines[0].text, c.list);
    EXPECT_EQ(logger.lines[1].text, c.text);
  }
}

TEST_F(BridgeBenchFixture, TheOperatorsConnectorsAreUsedAndAMismatchWarned) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-hs"));  // bmConnectorMask 0006h
  userInput.multiChoices = {{0, 2}, {1}};     // connectors 1 and 3; then the second offered: 3
  // Both start with all bits set, so an output that is never written cannot pass for a result.
  uint16_t connectors = 0xFFFF;
  uint16_t accessible = 0xFFFF;
  EXPECT_EQ(Bridge_GetConnectorNumbers(&context, 0, 0, &connectors, &accessible), 1);
  // Choices are indexes into the list offered, which starts at Connector 1: 0 and 2 are connectors
  // 1 and 3, bits 1 and 3, 0x000A. The second list holds just those two, so index 1 there is
  // connector 3, 0x0008.
  EXPECT_EQ(connectors, 0x000A);
  EXPECT_EQ(accessible, 0x0008);
  EXPECT_TRUE(logger.Has(kInfo, "Connectors selected: 1, 2.")) << "the device's mask first";
  // The operator's 0x000A wins over the device's 0x0006; the difference costs a warning and the
  // result is still 1.
  EXPECT_TRUE(logger.Has(TEST_STATUS_WARNING,
                         "Connector bitmap mismatch: user supplied (0x000A), device supplied (0x0006)."));
  ASSERT_EQ(userInput.multiAsked.size(), 2u);
  EXPECT_EQ(userInput.multiAsked[0],
            "Select the Connector Numbers for all Connectors on the USB Type-C\u2122 Bridge Under Test.");
  // Fifteen for a 16-bit map, because connector 0 is not offered.
  EXPECT_EQ(userInput.multiOffered[0].size(), 15u);
  EXPECT_EQ(userInput.multiOffered[0].back(), "Connector 15");
  EXPECT_EQ(userInput.multiAsked[1], "Select the Connector Numbers for all Connectors that are accessible to the user.");
  EXPECT_EQ(userInput.multiOffered[1], (PromptNarrowItems{"Connector 1", "Connector 3"}));
  EXPECT_TRUE(logger.Has(kInfo, "Accessible Connectors selected: 3."));
}

TEST_F(BridgeBenchFixture, AnOperatorWhoChoosesNothingGivesEmptyBitmaps) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-hs"));
  // No choices are set up, so both questions go unanswered. The outputs must still be overwritten
  // with zero.
  uint16_t connectors = 0xFFFF;
  uint16_t accessible = 0xFFFF;
  EXPECT_EQ(Bridge_GetConnectorNumbers(&context, 0, 0, &connectors, &accessible), 1);
  EXPECT_EQ(connectors, 0);
  EXPECT_EQ(accessible, 0);
  EXPECT_TRUE(userInput.multiOffered[1].empty()) << "the second question offers nothing";
  EXPECT_TRUE(logger.Has(kInfo, "Accessible Connectors selected: none."));
}

TEST_F(BridgeBenchFixture, ConnectorNumbersAreRefusedWithoutABitmapOrADescriptor) {
  // A device without the Bridge Capability descriptor. The null pointers are nevertheless reported
  // as such, so their check does not wait for the descriptor.
  ASSERT_NO_FATAL_FAILURE(Plug("plain-hs"));
  uint16_t connectors = 0;
  uint16_t accessible = 0;
  EXPECT_EQ(Bridge_GetConnectorNumbers(&context, 0, 0, nullptr, &accessible), kAbortResult);
  EXPECT_TRUE(logger.Has(kAbort, "Invalid argument: NULL Connector Bitmap pointer."));
  EXPECT_EQ(Bridge_GetConnectorNumbers(&context, 0, 0, &connectors, nullptr), kAbortResult);
  EXPECT_TRUE(logger.Has(kAbort, "Invalid argument: NULL Accessible Connector pointer."));
  // With both pointers valid, the absent descriptor is the one reason left to abort.
  EXPECT_EQ(Bridge_GetConnectorNumbers(&context, 0, 0, &connectors, &accessible), kAbortResult);
  EXPECT_TRUE(logger.Has(
      kAbort, "Couldn't find Bridge Capability descriptor for USB Type-C\u2122 Bridge device. Exiting..."));
  EXPECT_TRUE(userInput.multiAsked.empty()) << "nothing asked";
}

struct NumberCase {
  uint8_t connector;
  uint8_t isConnector;
  uint8_t isAccessible;
  const char* line;
};

TEST_F(BridgeBenchFixture, AConnectorNumberGivesItsTwoFlags) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-hs"));
  // Connector 2 and connector 15 are in this map but not in the accessible one, which gives the 1,
  // 0 cases. 3 has its bit clear, while 16 and 255 lie beyond the sixteen bits and must be
  // refused, not wrapped round to a lower bit.
  const uint16_t connectors = 0x8007;  // bits 0, 1, 2 and 15
  const uint16_t accessible = 0x0003;
  const NumberCase cases[] = {{1, 1, 1, "\n\nConnector #1 is accessible to the user."},
                              {2, 1, 0, "\n\nConnector #2 is not accessible to the user."},
                              {0, 1, 1, "\n\nConnector #0 is accessible to the user."},
                              {15, 1, 0, "\n\nConnector #15 is not accessible to the user."},
                              {3, 0, 0, "There is no connector #3."},
                              {16, 0, 0, "There is no connector #16."},
                              {255, 0, 0, "There is no connector #255."}};
  for (const NumberCase& c : cases) {
    // Neither 0 nor 1, so both flags are shown to be written even when there is no such connector.
    uint8_t isConnector = 0xAA;
    uint8_t isAccessible = 0xAA;
    EXPECT_EQ(Bridge_IsNumberOfConnector(&context, c.connector, connectors, &isConnector, accessible, &isAccessible), 1);
    EXPECT_EQ(isConnector, c.isConnector) << unsigned{c.connector};
    EXPECT_EQ(isAccessible, c.isAccessible) << unsigned{c.connector};
    EXPECT_EQ(logger.lines.back().text, c.line);
  }
  // The suite engine's bitmaps never set bit 0: connector 0 is then none.
  uint8_t isConnector = 0;
  uint8_t isAccessible = 0;
  Bridge_IsNumberOfConnector(&context, 0, 0x0006, &isConnector, 0x0006, &isAccessible);
  EXPECT_EQ(logger.lines.back().text, "There is no connector #0.");
  // Connector 1 is present in both maps (2 is bit 1), so the null pointer alone causes the abort,
  // here and in the next call.
  EXPECT_EQ(Bridge_IsNumberOfConnector(&context, 1, 2, nullptr, 2, &isAccessible), kAbortResult);
  EXPECT_TRUE(logger.Has(kAbort, "Invalid argument: NULL Connector Number pointer."));
  EXPECT_EQ(Bridge_IsNumberOfConnector(&context, 1, 2, &isConnector, 2, nullptr), kAbortResult);
  EXPECT_TRUE(logger.Has(kAbort, "Invalid argument: NULL Accessible Connector pointer."));
}

TEST(WakeEventTableTest, NamesAndActionsAreKeyedByTheEventsBit) {
  // The keys are bit positions, not masks: 7 stands for 0x0080. at() throws on a key that is not
  // there, so a lost entry fails the test.
  EXPECT_EQ(WakeEventNames().at(7), "PD Hard Reset");
  EXPECT_EQ(WakeEventActions().at(12), "by changing the PD Power Direction");
  EXPECT_EQ(WakeEventNames().at(14), "Connection Status Change");
  EXPECT_EQ(WakeEventActions().at(14), "by connecting or disconnecting a device");
  // Bit 13 has no entry in either table, so a caller going through the bits has to check for a key
  // before using it.
  EXPECT_EQ(WakeEventNames().count(13), 0u);
  EXPECT_EQ(WakeEventActions().count(13), 0u);
}

}  // namespace
}  // namespace bridgetest
