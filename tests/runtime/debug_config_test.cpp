// Debug switches from the settings store and the device registrar.
#include "registry_fixture.h"

#include <benchcore/AppState.h>
#include <benchcore/DebugConfig.h>
#include <corekit/exceptions.h>
#include <benchcore/Registry.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Registry switches are written under GetDebugConfigKey() before a CDebugConfigMgr is built,
// because its constructor loads them. A later registry change is then brought in through
// RefreshDebugConfigSettings(), which merges into what is already held. The remaining tests need
// no registry: device-information requests must throw, and registrars must be valid and listed
// according to the process-wide main window in CAppState.
class DebugConfigTest : public bctest::RegistryFixture {
 protected:
  static void SetSwitch(const char* name, uint32_t value) {
    // A fatal assertion leaves only this helper, so the calling test goes on and fails again at
    // its own checks.
    ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, GetDebugConfigKey().c_str(), name, value));
  }
};

TEST_F(DebugConfigTest, SwitchValuesAreSignedAndNamesIgnoreCase) {
  SetSwitch("USB4_FILTER_OPTIONS", 2);
  // All 32 bits set reads back as -1, because a setting is signed.
  SetSwitch("AllBits", 0xFFFFFFFFu);
  SetSwitch("Zero", 0);
  SetSwitch("One", 1);
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, GetDebugConfigKey().c_str(), "Text", "7"));
  const CDebugConfigMgr manager;

  const struct {
    const char* name;
    int32_t setting;
    // In these rows a setting is active only when positive: 2 and 1 are, 0 and -1 are not.
    bool active;
  } cases[] = {
      {"USB4_FILTER_OPTIONS", 2, true}, {"usb4_filter_options", 2, true}, {"ALLBITS", -1, false},
      {"zero", 0, false},               {"One", 1, true},                 {"Text", 0, false},  // not a DWORD
      {"Unknown", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manager.Setting(c.name), c.setting) << c.name;
    EXPECT_EQ(manager.SettingActive(c.name), c.active) << c.name;
    EXPECT_EQ(manager.LogFilterLevel(c.name), c.setting) << c.name;
    EXPECT_EQ(manager.LogFilterActive(c.name), c.active) << c.name;
  }
  // The second argument is the answer for a name that is not stored. A stored value wins over it,
  // so "one" gives 1 and not 17.
  EXPECT_EQ(manager.DoSetting("Unknown", 17), 17);
  EXPECT_EQ(manager.DoSetting("one", 17), 1);
}

TEST_F(DebugConfigTest, ARefreshAddsAndUpdatesButNeverForgets) {
  SetSwitch("Kept", 5);
  CDebugConfigMgr manager;
  // The manager has already loaded 5, so from here on the value lives only in its memory.
  ASSERT_TRUE(TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, GetDebugConfigKey().c_str(), "Kept"));
  SetSwitch("Added", 3);
  manager.RefreshDebugConfigSettings();
  EXPECT_EQ(manager.Setting("Kept"), 5);
  EXPECT_EQ(manager.Setting("Added"), 3);
  SetSwitch("Added", 9);
  manager.RefreshDebugConfigSettings();
  EXPECT_EQ(manager.Setting("Added"), 9);
}

TEST_F(DebugConfigTest, NoDebugKeyMeansNoSwitches) {
  const CDebugConfigMgr manager;
  EXPECT_EQ(manager.Setting("Anything"), 0);
  EXPECT_FALSE(manager.SettingActive("Anything"));
}

// Device-information sets do not exist here: every way of asking for one
// fails with the text that says so, never with an empty set.
TEST(DevManagerTest, EveryRequestFailsSayingItIsNotAvailable) {
  const KXGUID hubClass{0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};
  const struct {
    const KXGUID* guid;
    const char* enumerator;
    uint32_t flags;
  } requests[] = {{nullptr, "USB", DIGCF_PRESENT},
                  {&hubClass, nullptr, DIGCF_DEVICEINTERFACE},
                  {nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT}};
  for (const auto& request : requests) {
    try {
      CDevManager manager(request.guid, request.enumerator, request.flags);
      // A non-fatal failure, so the remaining requests are still tried.
      ADD_FAILURE() << "a device-information set was made";
    } catch (const KXAppException& e) {
      EXPECT_STREQ(e.what(), CDevManager::kNotAvailableText);
      // Checks the wording itself, which the comparison with the constant above would not notice
      // if the constant changed.
      EXPECT_NE(std::string(e.what()).find("not available"), std::string::npos);
    }
  }
}

TEST(DeviceRegistrarTest, ValidOnlyWithAMainWindowAndListedWhileAlive) {
  const KXGUID hubClass{0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};

  // Application state is process-wide, and the first check needs a state in which no main window
  // is set.
  CAppState::CleanupAppState();
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  {
    // The scope ends this registrar before the listing below, which must find exactly two.
    const CDeviceInterfaceRegistrar beforeWindow;
    EXPECT_FALSE(beforeWindow.IsValid());
  }
  int window = 0;
  CAppState::MainWindowHandle(&window);
  {
    // The order of these two matters: the listing gives them in order of construction, so seen[0]
    // is this one and seen[1] is the hub one.
    const CDeviceInterfaceRegistrar all;
    const CDeviceInterfaceRegistrar hubs(hubClass);
    EXPECT_TRUE(all.IsValid());
    EXPECT_TRUE(hubs.IsValid());
    std::vector<CDeviceInterfaceRegistrar::Registration> seen;
    CDeviceInterfaceRegistrar::ForEachRegistration(
        [&](const CDeviceInterfaceRegistrar::Registration& r) { seen.push_back(r); });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].flags, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    EXPECT_EQ(seen[1].flags, DEVICE_NOTIFY_WINDOW_HANDLE);
    EXPECT_EQ(seen[1].window, &window);
    EXPECT_EQ(seen[1].filter.dbcc_size, 32u);
    EXPECT_EQ(seen[1].filter.dbcc_devicetype, 5u);
    EXPECT_EQ(seen[1].filter.dbcc_classguid.Data1, hubClass.Data1);
  }
  // The window is still set here, so an empty list can only come from the registrars' destruction.
  int left = 0;
  CDeviceInterfaceRegistrar::ForEachRegistration([&](const CDeviceInterfaceRegistrar::Registration&) { ++left; });
  EXPECT_EQ(left, 0);
  // The state holds the address of the local variable above and must drop it before the test
  // returns.
  CAppState::CleanupAppState();
}

}  // namespace
