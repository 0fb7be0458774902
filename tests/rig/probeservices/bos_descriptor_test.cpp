// The BOS descriptor set held in memory: the first capability of each kind,
// the searches by capability type, and corrupt sets (a capability of length 0,
// one that runs past the set, a total length shorter than what is held).
#include <probeservices/bos_descriptor.h>
#include <probeservices/xhci_helper.h>

#include <corekit/exceptions.h>

#include <gtest/gtest.h>

#include <kxtest/capture_logger.h>
#include "fixtures.h"

namespace {

using namespace probefix;

class BosDescriptorTest : public ::testing::Test {
 protected:
  BosDescriptorTest() { context.pLogger = &logger; }
  CaptureLogger logger;
  tagKX_IOPTRS context{};
  CXhciHelper helper{&context};
};

TEST_F(BosDescriptorTest, TheFirstCapabilityOfEachKindWinsAndTheSearchesFindTheOthers) {
  Bytes second = kSuperSpeed;
  second[7] = 0x05;  // another bU1DevExitLat, to tell them apart
  const Bytes set = Bos({kUsb20Extension, kSuperSpeed, second, kContainerId});
  CBOSDescriptor bos(helper);
  ASSERT_EQ(bos.SetDescriptors(set.data(), nullptr), 0);
  ASSERT_NE(bos.GetSSDesc(), nullptr);
  EXPECT_EQ(bos.GetSSDesc()->bU1DevExitLat, 0x0A);
  EXPECT_EQ(bos.Count(3), 2);
  const CDescriptorRangeIterator first = bos.FindFirst(3);
  const CDescriptorRangeIterator next = bos.FindNext(first, 3);
  ASSERT_NE(next, bos.GetRange().end());
  EXPECT_EQ(next.Byte(7), 0x05);
  EXPECT_EQ(bos.FindNext(next, 3), bos.GetRange().end());
  EXPECT_NE(bos.Get20ExtensionDesc(), nullptr);
  EXPECT_EQ(bos.GetPDCap(), nullptr);
  EXPECT_TRUE(bos.SupportsSuperSpeed()) << "wSpeedsSupported 0x000E holds the 5 Gb/s bit";
}

TEST_F(BosDescriptorTest, DescriptorsOfATypeRunToTheNextOfThatTypeOrTheEnd) {
  const Bytes set = Bos({kUsb20Extension, kSuperSpeed, kContainerId});
  CBOSDescriptor bos(helper);
  bos.SetDescriptors(set.data(), nullptr);
  const auto extensions = bos.GetDescriptorsOfType(2);
  ASSERT_EQ(extensions->size(), 1u);
  EXPECT_EQ((*extensions)[0].Bytes(), bos.GetRange().Bytes() + 5);
  EXPECT_EQ((*extensions)[0].Length(), set.size() - 5);
  EXPECT_TRUE(bos.GetDescriptorsOfType(5)->empty());
}

TEST_F(BosDescriptorTest, ContainerIdIsTheSixteenBytesAfterTheHead) {
  const Bytes set = Bos({kContainerId});
  CBOSDescriptor bos(helper);
  bos.SetDescriptors(set.data(), nullptr);
  ASSERT_NE(bos.ContainerID(), nullptr);
  EXPECT_EQ(Bytes(bos.ContainerID(), bos.ContainerID() + 16), Bytes(kContainerId.begin() + 4, kContainerId.end()));
}

TEST_F(BosDescriptorTest, DeviceDescriptorCopyAnswersIdentity) {
  const _USB_DEVICE_DESCRIPTOR device{18, 1, 0x0320, 0, 0, 0, 9, 0x7A5C, 0x5301, 0x0100, 1, 2, 3, 1};
  CBOSDescriptor bos(helper);
  EXPECT_EQ(bos.BcdUsb(), std::make_pair(false, uint16_t{0}));
  EXPECT_EQ(static_cast<uint32_t>(bos.SetDescriptors(nullptr, &device)), 0x80000000u);
  EXPECT_FALSE(bos.HasBOS());
  EXPECT_EQ(bos.BcdUsb(), std::make_pair(true, uint16_t{0x0320}));
  EXPECT_EQ(bos.VID(), 0x7A5C);
  EXPECT_EQ(bos.PID(), 0x5301);
}

struct CorruptBos {
  const char* name;
  Bytes set;
  bool superSpeedFound;
  bool containerFound;
};

class CorruptBosTable : public BosDescriptorTest, public ::testing::WithParamInterface<CorruptBos> {};

// Whatever the lengths say, the capability walk stays inside the set and hands
// out typed pointers only to capabilities whose whole record lies inside it.
TEST_P(CorruptBosTable, TheCapabilityWalkEndsInsideTheSet) {
  const CorruptBos& c = GetParam();
  CBOSDescriptor bos(helper);
  bos.SetDescriptors(c.set.data(), nullptr);
  EXPECT_EQ(bos.GetSSDesc() != nullptr, c.superSpeedFound);
  EXPECT_EQ(bos.GetContainer() != nullptr, c.containerFound);
  // The searches step with the range iterator: a zero length is its error.
  try {
    (void)bos.Count(4);
    (void)bos.FindNext(bos.FindFirst(4), 4);
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Invalid descriptor:  bLength must be greater than 0.");
  }
  (void)bos.GetDescriptorsOfType(4);
}

Bytes ZeroLengthSecond() {
  Bytes set = Bos({kSuperSpeed, kUsb20Extension, kContainerId});
  set[5 + 10] = 0;  // the extension's bLength
  return set;
}
Bytes OverlongLast() {
  Bytes set = Bos({kSuperSpeed, kContainerId});
  set[5 + 10] = 0x30;  // the container ID claims 48 bytes
  return set;
}
Bytes ShortContainer() {
  Bytes set = Bos({kSuperSpeed, Bytes(kContainerId.begin(), kContainerId.begin() + 16)});
  set[5 + 10] = 16;
  return set;
}
// A SuperSpeed capability of 9 bytes before a whole container ID: its record
// lies inside the set, so it is the SuperSpeed capability all the same.
Bytes ShortSuperSpeedFirst() {
  return Bos({Bytes{0x09, 0x10, 0x03, 0x00, 0x0E, 0x00, 0x01, 0x0A, 0xFF}, kContainerId});
}
Bytes HeaderOnly() { return Bos({}); }
Bytes ZeroLengthHeader() {
  Bytes set = Bos({kSuperSpeed});
  set[0] = 0;
  return set;
}

INSTANTIATE_TEST_SUITE_P(Variants, CorruptBosTable,
                         ::testing::Values(CorruptBos{"ZeroLengthCapability", ZeroLengthSecond(), true, false},
                                           CorruptBos{"OverlongCapability", OverlongLast(), true, false},
                                           CorruptBos{"ContainerShorterThanItsRecord", ShortContainer(), true, false},
                                           CorruptBos{"SuperSpeedShorterThanItsRecord", ShortSuperSpeedFirst(), true,
                                                      true},
                                           CorruptBos{"TotalLengthFive", HeaderOnly(), false, false},
                                           CorruptBos{"ZeroLengthHeader", ZeroLengthHeader(), false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
