/*
 * Checks the single process-wide object that holds the debug switches, the free functions that ask
 * it, and the fixed descriptors it can serve in place of a device's. Set-up creates the object and
 * reads the switches, clean-up deletes it, and a janitor does both for a scope. The free functions
 * also answer without an object, while the fixed descriptors come from static functions that need
 * none. Because the object and the ini arguments are shared, the tests that create or change them
 * put them back at the end.
 */
#include <gtest/gtest.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>
#include <corekit/exceptions.h>
#include <desckit/debug_caps.h>

#include <cstring>

TEST(DebugCaps, WithoutTheObjectEverySwitchIsOff) {
  // Removes an object left by anything that ran earlier, so the result does not depend on the
  // order of the tests.
  CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
  EXPECT_FALSE(DebugCapNoUsb());
  EXPECT_TRUE(DebugCapRequiresUsb());
  EXPECT_FALSE(DebugCapAllDescHardCoded());
  EXPECT_FALSE(DebugCapDevDescHardCoded());
  EXPECT_FALSE(DebugCapHubDescHardCoded());
  EXPECT_FALSE(DebugCapNeedFakeDescriptor(1));
  // Without an object these return null for every request, whereas the object itself serves a
  // device descriptor even with all switches off, as the next test shows.
  EXPECT_EQ(DebugCapGetFakeDesc(1, 0, 0), nullptr);
  EXPECT_EQ(DebugCapGetFakeConfigDesc(0, false), nullptr);
  EXPECT_EQ(DebugCapGetDeviceSpeed(), UsbSuperSpeed);
  // Caught by hand because the message is checked as well as the type.
  try {
    GetUsbDebugCaps();
    FAIL() << "nothing thrown";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Internal Error: NULL USBDebugCapabilities object.");
  }
}

TEST(DebugCaps, NoDebugSectionGivesAnObjectWithEverySwitchOff) {
  CUSBDebugCapabilities::SetupUsbDebugCapabilities();
  CUSBDebugCapabilities* caps = GetUsbDebugCaps();
  ASSERT_NE(caps, nullptr);
  CUSBDebugCapabilities::SetupUsbDebugCapabilities();  // a second set-up keeps the object
  EXPECT_EQ(GetUsbDebugCaps(), caps);
  EXPECT_TRUE(DebugCapRequiresUsb());
  EXPECT_FALSE(caps->NeedFakeDescriptor(1));
  // Served whatever the switches say.
  EXPECT_NE(caps->GetFakeDesc(1, 0, 0), nullptr);
  // Type 6 is the device qualifier: it has a fixed descriptor of its own, but this lookup does not
  // serve it.
  EXPECT_EQ(caps->GetFakeDesc(6, 0, 0), nullptr);
  CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
  EXPECT_EQ(CUSBDebugCapabilities::Current(), nullptr);
}

TEST(DebugCaps, FixedDescriptors) {
  const auto* device = CUSBDebugCapabilities::GetDevDesc();
  // The unary plus makes a plain int of the field, so the macro does not bind a reference to a
  // member that may lie unaligned.
  EXPECT_EQ(+(device->bcdUSB), 0x0320);
  EXPECT_EQ(+(device->idVendor), 0x2887);
  EXPECT_EQ(device->bDeviceClass, 9);
  EXPECT_EQ(CUSBDebugCapabilities::GetDevQualDesc()->bLength, 10);
  const auto* bos = CUSBDebugCapabilities::GetBOSDesc();
  EXPECT_EQ(+(bos->wTotalLength), 127);
  EXPECT_EQ(bos->bNumDeviceCaps, 8);
  const auto* bytes = reinterpret_cast<const uint8_t*>(bos);
  // The total length is 127, so index 126 is the last byte; a wrong size in an earlier capability
  // would shift it.
  EXPECT_EQ(bytes[126], 0x3e);  // last byte of the provider port
  const auto* config = CUSBDebugCapabilities::GetConfigDesc(0, false);
  EXPECT_EQ(+(config->wTotalLength), 25);
  // For index 0 the second argument makes no difference: both calls return the same pointer.
  EXPECT_EQ(CUSBDebugCapabilities::GetConfigDesc(0, true), config);
  EXPECT_EQ(CUSBDebugCapabilities::GetConfigDesc(1, false), nullptr);
  EXPECT_EQ(CUSBDebugCapabilities::GetUsb2HubDesc()->bDescriptorLength, 9);
  EXPECT_EQ(CUSBDebugCapabilities::GetUsb2HubDesc()->bRemoveAndPowerMask[1], 0x1e);
  EXPECT_EQ(CUSBDebugCapabilities::GetUsb2HubDesc()->bRemoveAndPowerMask[10], 0);
  EXPECT_EQ(CUSBDebugCapabilities::GetUsb3HubDesc()->bLength, 12);
  EXPECT_EQ(CUSBDebugCapabilities::GetDeviceSpeed(), UsbSuperSpeed);

  const auto* languages = CUSBDebugCapabilities::GetStringDesc(0, 0x409);
  // String 0 is the language list: length 4, type 3, then 0x0409 with its low byte first.
  EXPECT_EQ(0, std::memcmp(languages, "\x04\x03\x09\x04", 4));
  const auto* maker = reinterpret_cast<const uint8_t*>(CUSBDebugCapabilities::GetStringDesc(2, 0x409));
  // A string descriptor is a two-byte header and two bytes per UTF-16 unit, so nine characters
  // give a length of 20.
  ASSERT_EQ(maker[0], 2 + 2 * 9);
  EXPECT_EQ(maker[1], 3);
  std::string text;
  // Each unit is joined from its low and high byte; the cast to char is enough for ASCII text.
  for (int i = 2; i < maker[0]; i += 2) text += static_cast<char>(maker[i] | (maker[i + 1] << 8));
  EXPECT_EQ(text, "Tamberlux");
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(CUSBDebugCapabilities::GetStringDesc(1, 0))[0], 2 + 2 * 38);
  EXPECT_NE(CUSBDebugCapabilities::GetStringDesc(8, 0), nullptr);
  EXPECT_EQ(CUSBDebugCapabilities::GetStringDesc(9, 0), nullptr);
}

TEST(DebugCaps, AJanitorThatMayCreateDeletesTheObjectAtItsEndWhoeverMadeIt) {
  CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
  {
    // The inner scope makes the destructor run before the check that follows it.
    CUSBDebugCapabilitiesJanitor janitor(true);
    EXPECT_NE(CUSBDebugCapabilities::Current(), nullptr);
  }
  EXPECT_EQ(CUSBDebugCapabilities::Current(), nullptr);

  CUSBDebugCapabilities::SetupUsbDebugCapabilities();
  CUSBDebugCapabilities* existing = CUSBDebugCapabilities::Current();
  {
    CUSBDebugCapabilitiesJanitor idle(false);
  }
  EXPECT_EQ(CUSBDebugCapabilities::Current(), existing);  // create false: left alone
  {
    CUSBDebugCapabilitiesJanitor janitor(true);
    EXPECT_EQ(CUSBDebugCapabilities::Current(), existing);  // one exists: none made
  }
  EXPECT_EQ(CUSBDebugCapabilities::Current(), nullptr);  // set up by the suite start, deleted all the same
  {
    CUSBDebugCapabilitiesJanitor idle(false);
    EXPECT_EQ(CUSBDebugCapabilities::Current(), nullptr);
  }
}

// The switches come from section "Debug" of the application's ini arguments:
// on when the low 32 bits of the key's integer value are not 0.
TEST(DebugCaps, SwitchesAreReadFromTheIniArguments) {
  static CIniArgs args;  // the application state keeps a reference
  // The section is written in capitals here and the switch still comes on, so its name is matched
  // without regard to case.
  args.AddArg("DEBUG", "DevDescHardCoded", "1");
  args.AddArg("Debug", "BOSDescHardCoded", "0x100000000");  // low 32 bits are 0
  args.AddArg("Debug", "ConfigDescHardCoded", "yes");        // not a number
  // Hexadecimal is accepted: 0x10 is 16, which is not 0, so the switch is on.
  args.AddArg("Debug", "HubDescHardCoded", "0x10");
  CAppState::SetIniArgs(args);
  // Switches are read when the object is made, and set-up keeps an existing one, so an old object
  // must go first for the new arguments to count.
  CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
  CUSBDebugCapabilities::SetupUsbDebugCapabilities();
  EXPECT_TRUE(DebugCapDevDescHardCoded());
  EXPECT_FALSE(DebugCapBOSDescHardCoded());
  EXPECT_FALSE(DebugCapConfigDescHardCoded());
  EXPECT_TRUE(DebugCapHubDescHardCoded());
  EXPECT_FALSE(DebugCapNoUsb());
  CUSBDebugCapabilities::CleanupUsbDebugCapabilities();

  args.AddArg("Debug", "NoUsbInteraction", "2");
  CUSBDebugCapabilities::SetupUsbDebugCapabilities();
  EXPECT_TRUE(DebugCapNoUsb());
  EXPECT_TRUE(DebugCapStringDescHardCoded());  // every descriptor with it
  CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
  // Assigns into the same static object, so the application state's reference stays valid and now
  // sees no arguments.
  args = CIniArgs();  // the other tests see no switch
}
