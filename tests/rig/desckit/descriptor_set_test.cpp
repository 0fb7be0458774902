#include <gtest/gtest.h>

#include <corekit/exceptions.h>
#include <desckit/descriptor_set.h>
#include <desckit/usb_helper.h>

#include <cstring>

#include "fixtures.h"
#include "gui_output.h"

using namespace desckit_fixtures;

namespace {

ptrdiff_t At(const CDescriptorRange& set, const void* p) {
  return p ? static_cast<const uint8_t*>(p) - set.Bytes() : -1;
}

std::vector<std::pair<ptrdiff_t, size_t>> Layout(const CDescriptorRange& set, const CDescriptorRange::RangeVector& v) {
  std::vector<std::pair<ptrdiff_t, size_t>> out;
  for (const auto& r : *v) out.emplace_back(r.Bytes() - set.Bytes(), r.Length());
  return out;
}

class DescriptorSet : public ::testing::Test {
 protected:
  CUsbHelper helper{nullptr};
};

}  // namespace

TEST_F(DescriptorSet, NewBosSetIsEmptyAndAnswersNothing) {
  CBOSDescriptorSet bos(helper);
  EXPECT_TRUE(bos.HasBOS());
  EXPECT_TRUE(bos.IsEmpty());
  EXPECT_EQ(bos.GetBOS(), nullptr);
  EXPECT_EQ(bos.Get20ExtensionDesc(), nullptr);
  EXPECT_EQ(bos.GetSSDesc(), nullptr);
  EXPECT_EQ(bos.GetContainer(), nullptr);
  EXPECT_EQ(bos.GetPDCap(), nullptr);
  EXPECT_EQ(bos.GetBattery(), nullptr);
  EXPECT_EQ(bos.GetConsumer(), nullptr);
  EXPECT_EQ(bos.GetProvider(), nullptr);
  EXPECT_EQ(bos.ContainerID(), nullptr);
  EXPECT_FALSE(bos.SupportsSuperSpeed());
  EXPECT_EQ(bos.BcdUsb(), std::make_pair(false, static_cast<unsigned short>(0)));
  EXPECT_EQ(bos.VID(), 0);
  EXPECT_EQ(bos.PID(), 0);
}

TEST_F(DescriptorSet, BosGettersFindEachCapability) {
  CBOSDescriptorSet bos(helper);
  bos.SetDescriptor(kBos.data(), static_cast<unsigned short>(kBos.size()));
  EXPECT_FALSE(bos.HasBOS());  // bytes held
  ASSERT_NE(bos.GetBOS(), nullptr);
  EXPECT_EQ(bos.GetBOS()->bNumDeviceCaps, 9);
  EXPECT_EQ(At(bos, bos.Get20ExtensionDesc()), 5);
  EXPECT_EQ(At(bos, bos.GetSSDesc()), 12);
  EXPECT_EQ(At(bos, bos.GetContainer()), 22);
  EXPECT_EQ(At(bos, bos.ContainerID()), 26);
  EXPECT_EQ(At(bos, bos.GetPDCap()), 57);
  EXPECT_EQ(At(bos, bos.GetBattery()), 75);
  EXPECT_EQ(At(bos, bos.GetConsumer()), 99);
  EXPECT_EQ(At(bos, bos.GetProvider()), 123);
  EXPECT_TRUE(bos.SupportsSuperSpeed());
  EXPECT_EQ(+(bos.GetSSDesc()->wU2DevExitLat), 0x07FF);
  EXPECT_EQ(+(bos.GetPDCap()->bcdUSBTypeCVersion), 0x0130);
  EXPECT_EQ(+(bos.GetConsumer()->wMaxVoltage), 0x0096);
  // Each sub-range runs from a capability up to the next one of its type.
  const auto ss = bos.GetDescriptorsOfType(3);
  ASSERT_EQ(ss->size(), 1u);
  EXPECT_EQ((*ss)[0].Length(), kBos.size() - 12);
  EXPECT_TRUE(bos.GetDescriptorsOfType(5)->empty());
  // The BOS set is the range itself.
  EXPECT_EQ(&bos.GetRange(), static_cast<const CDescriptorRange*>(&bos));
}

TEST_F(DescriptorSet, BosHeaderWithTwoCapabilities) {
  // A 5-byte header, a USB 2.0 extension and a SuperSpeed capability with
  // wSpeedsSupported 0x000E.
  const Bytes bytes = {0x05, 0x0F, 0x16, 0x00, 0x02, 0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00,
                       0x0A, 0x10, 0x03, 0x00, 0x0E, 0x00, 0x01, 0x0A, 0xFF, 0x07};
  CBOSDescriptorSet bos(helper);
  bos.Reset(const_cast<uint8_t*>(bytes.data()), static_cast<unsigned short>(bytes.size()));
  EXPECT_EQ(At(bos, bos.Get20ExtensionDesc()), 5);
  EXPECT_EQ(At(bos, bos.GetSSDesc()), 12);
  EXPECT_TRUE(bos.SupportsSuperSpeed());
  EXPECT_EQ(bos.GetContainer(), nullptr);
}

// A capability shorter than its record is still the capability: the caller
// reads its bLength and judges it. Only a record that would run past the end
// of the set is not handed out.
TEST_F(DescriptorSet, ACapabilityShortOfItsRecordIsHandedOutWhileTheRecordLiesInTheSet) {
  GuiOutput gui;
  const Bytes bytes = {
      0x05, 0x0F, 0x1C, 0x00, 0x03,                    // BOS header
      0x06, 0x10, 0x03, 0x00, 0x0E, 0x00,              // SuperSpeed with 6 of its 10 bytes
      0x08, 0x10, 0x09, 0x00, 0x06, 0x00, 0x01, 0x00,  // provider: one object counted, none held
      0x03, 0x10, 0x04,                                // container ID with 3 of its 20 bytes
      0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00,        // a whole USB 2.0 extension
  };
  CBOSDescriptorSet bos(helper);
  bos.SetDescriptor(bytes.data(), static_cast<unsigned short>(bytes.size()));
  EXPECT_TRUE(bos.Valid());
  EXPECT_EQ(At(bos, bos.GetSSDesc()), 5);
  EXPECT_EQ(+bos.GetSSDesc()->bLength, 6);
  // The provider's fixed part and its one object (12 bytes) lie in the set.
  EXPECT_EQ(At(bos, bos.GetProvider()), 11);
  // The container ID's 20-byte record would run past the end of the set.
  EXPECT_EQ(bos.GetContainer(), nullptr);
  EXPECT_EQ(bos.ContainerID(), nullptr);
  EXPECT_EQ(At(bos, bos.Get20ExtensionDesc()), 22);
  EXPECT_EQ(gui.Text(), "");
}

TEST_F(DescriptorSet, ARecordThatWouldLeaveTheSetIsNotHandedOut) {
  const Bytes nineByteSuperSpeed = {
      0x05, 0x0F, 0x0E, 0x00, 0x01,                          // BOS header
      0x09, 0x10, 0x03, 0x00, 0x0E, 0x00, 0x01, 0x0A, 0xFF,  // SuperSpeed with 9 of its 10 bytes, last
  };
  CBOSDescriptorSet broken(helper);
  broken.SetDescriptor(nineByteSuperSpeed.data(), static_cast<unsigned short>(nineByteSuperSpeed.size()));
  EXPECT_EQ(broken.GetSSDesc(), nullptr);
  EXPECT_FALSE(broken.SupportsSuperSpeed());

  // A provider port that counts more power data objects than the set holds.
  const Bytes shortProvider = {0x05, 0x0F, 0x0D, 0x00, 0x01, 0x08, 0x10, 0x09, 0x00, 0x06, 0x00, 0x01, 0x00};
  CBOSDescriptorSet provider(helper);
  provider.SetDescriptor(shortProvider.data(), static_cast<unsigned short>(shortProvider.size()));
  EXPECT_EQ(provider.GetProvider(), nullptr);

  const Bytes onlyUsb20 = {0x05, 0x0F, 0x0C, 0x00, 0x01, 0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00};
  CBOSDescriptorSet absent(helper);
  absent.SetDescriptor(onlyUsb20.data(), static_cast<unsigned short>(onlyUsb20.size()));
  EXPECT_EQ(absent.GetSSDesc(), nullptr);
  EXPECT_FALSE(absent.SupportsSuperSpeed());
  EXPECT_EQ(absent.GetProvider(), nullptr);
}

TEST_F(DescriptorSet, InterfaceListHoldsAllAlternateSettings) {
  CConfigDescriptorSet config(helper, 0);
  config.SetDescriptor(kTwoInterfaces.data(), static_cast<unsigned short>(kTwoInterfaces.size()));
  const auto interfaces = config.GetInterfaceList();
  EXPECT_EQ(Layout(config, interfaces), (std::vector<std::pair<ptrdiff_t, size_t>>{{9, 18}, {27, 9}}));
  EXPECT_EQ(config.ConfigIndex(), 0);
  config.ConfigIndex(3);
  config.OtherSpeed(true);
  EXPECT_EQ(config.ConfigIndex(), 3);
  EXPECT_TRUE(config.OtherSpeed());
  ASSERT_NE(config.Descriptor(), nullptr);
  EXPECT_EQ(+(config.Descriptor()->wTotalLength), 0x20);
}

TEST_F(DescriptorSet, FunctionAndInterfaceListsOfTheFullConfiguration) {
  CConfigDescriptorSet config(helper, 0);
  config.SetDescriptor(kConfig.data(), static_cast<unsigned short>(kConfig.size()));
  // Functions: the association with interfaces 0 and 1, then interface 2.
  EXPECT_EQ(Layout(config, config.GetFunctionList()),
            (std::vector<std::pair<ptrdiff_t, size_t>>{{9, 75 - 9}, {75, kConfig.size() - 75}}));
  // Interfaces end before the next association or alternate setting 0.
  EXPECT_EQ(Layout(config, config.GetInterfaceList()),
            (std::vector<std::pair<ptrdiff_t, size_t>>{{17, 44 - 17}, {44, 75 - 44}, {75, kConfig.size() - 75}}));
}

TEST_F(DescriptorSet, FunctionsOfSingleInterfacesStepOverOtherNumbers) {
  // Interface 0, interface 2, interface 1: interface 2 stays inside the
  // function of interface 0, which ends at interface 1.
  const Bytes bytes = {0x09, 0x02, 0x24, 0x00, 0x03, 0x01, 0x00, 0x80, 0x32,  //
                       0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,  //
                       0x09, 0x04, 0x02, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,  //
                       0x09, 0x04, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00};
  CConfigDescriptorSet config(helper, 0);
  config.SetDescriptor(bytes.data(), static_cast<unsigned short>(bytes.size()));
  EXPECT_EQ(Layout(config, config.GetFunctionList()),
            (std::vector<std::pair<ptrdiff_t, size_t>>{{9, 18}, {27, 9}}));
}

TEST_F(DescriptorSet, FunctionFinishWithoutAStartThrows) {
  const function_selector selector;
  CConfigDescriptorSet config(helper, 0);
  config.SetDescriptor(kConfig.data(), static_cast<unsigned short>(kConfig.size()));
  try {
    (void)selector.FindFinish(config.begin(), config.end());
    FAIL() << "nothing thrown";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Descriptor has type 0x00: not valid for USB Function.");
  }
}

TEST_F(DescriptorSet, CopyMoveAndSelfCopy) {
  auto source = std::make_unique<CConfigDescriptorSet>(helper, 2);
  source->SetDescriptor(kTwoInterfaces.data(), static_cast<unsigned short>(kTwoInterfaces.size()));
  CConfigDescriptorSet copy(*source);
  source.reset();  // the copy owns its bytes
  EXPECT_EQ(copy, CDescriptorRange(const_cast<uint8_t*>(kTwoInterfaces.data()), 36));
  CConfigDescriptorSet moved(std::move(copy));
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_EQ(copy.Bytes(), nullptr);
  EXPECT_EQ(moved.Length(), 36);
  CConfigDescriptorSet assigned(helper, 0);
  assigned = moved;
  assigned = assigned;
  EXPECT_EQ(assigned, moved);
  EXPECT_NE(assigned.Bytes(), moved.Bytes());
  assigned = std::move(moved);
  EXPECT_TRUE(moved.IsEmpty());
  EXPECT_EQ(assigned.Length(), 36);
}

TEST_F(DescriptorSet, SetDescriptorFromItsOwnBytesAndResets) {
  CConfigDescriptorSet config(helper, 0);
  config.SetDescriptor(kConfig.data(), static_cast<unsigned short>(kConfig.size()));
  // The tail of its own bytes: copied before the old buffer goes.
  config.SetDescriptor(config.Bytes() + 75, static_cast<unsigned short>(kConfig.size() - 75));
  EXPECT_EQ(config.Length(), kConfig.size() - 75);
  EXPECT_EQ(config.Bytes()[1], 0x04);
  // The iterator form of Reset goes through the set's own copying.
  config.Reset(config.begin() + 1, config.end());
  EXPECT_EQ(config.Length(), 26);
  EXPECT_EQ(config.Bytes()[1], 0x05);
  config.SetDescriptor(kConfig.data(), 5);
  EXPECT_EQ(config.Descriptor(), nullptr);  // fewer bytes than a configuration descriptor
  config.Reset();
  EXPECT_TRUE(config.IsEmpty());
  config.SetDescriptor(nullptr, 10);
  EXPECT_TRUE(config.IsEmpty());
}

// Corrupt variants: every list and getter stays inside the held bytes.
class CorruptSet : public ::testing::TestWithParam<Variant> {};

TEST_P(CorruptSet, ListsAndGettersStayInsideTheBytes) {
  CUsbHelper helper(nullptr);
  const Bytes& bytes = GetParam().bytes;
  CConfigDescriptorSet config(helper, 0);
  config.SetDescriptor(bytes.data(), static_cast<unsigned short>(bytes.size()));
  const auto interfaces = config.GetInterfaceList();
  for (const auto& r : *interfaces) EXPECT_TRUE(r.SubRangeOf(config));
  const auto functions = config.GetFunctionList();
  for (const auto& r : *functions) EXPECT_TRUE(r.SubRangeOf(config));
  CBOSDescriptorSet bos(helper);
  bos.SetDescriptor(bytes.data(), static_cast<unsigned short>(bytes.size()));
  // A capability is handed out only when its bLength and the bytes held both
  // cover its record; the BOS header only needs the bytes held (a checker
  // reads its bLength to report it).
  const auto held = [&](const void* p, size_t size) {
    const auto* b = static_cast<const uint8_t*>(p);
    return b >= bos.Bytes() && b + size <= bos.Bytes() + bos.Length();
  };
  const auto inside = [&](const void* p, size_t size) {
    return p == nullptr || (held(p, size) && static_cast<const uint8_t*>(p)[0] >= size);
  };
  EXPECT_TRUE(bos.GetBOS() == nullptr || held(bos.GetBOS(), 5));
  EXPECT_TRUE(inside(bos.Get20ExtensionDesc(), 7));
  EXPECT_TRUE(inside(bos.GetSSDesc(), 10));
  EXPECT_TRUE(inside(bos.GetContainer(), 20));
  EXPECT_TRUE(inside(bos.GetPDCap(), 18));
  EXPECT_TRUE(inside(bos.GetBattery(), 24));
  EXPECT_TRUE(inside(bos.GetConsumer(), 24));
  EXPECT_TRUE(inside(bos.GetProvider(), 8));
  (void)bos.SupportsSuperSpeed();
}

std::vector<Variant> SetVariants() {
  auto variants = CorruptVariants(kConfig, kConfigOffsets);
  for (auto& v : CorruptVariants(kBos, kBosOffsets)) {
    v.name = "BOS " + v.name;
    variants.push_back(std::move(v));
  }
  return variants;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CorruptSet, ::testing::ValuesIn(SetVariants()),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name + "_" + std::to_string(info.index);
                         });
