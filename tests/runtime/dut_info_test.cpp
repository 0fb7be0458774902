// The device-under-test record in the machine settings, and how its
// failures show in the verbose output.
#include "registry_fixture.h"

#include <benchcore/AppState.h>
#include <benchcore/DUTInfo.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/Registry.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <platform/utf.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// A CDUTInfo record is saved, loaded and cleared as four registry values, and its failures are
// read back as display text. SetUp gives each test a fresh application state, key path and UI
// object, then attaches a buffer that shows verbose lines up to level 5. Failure messages travel
// through the shared CUIUpdate into that buffer, where Shown() collects them. TearDown undoes this
// in an order that never leaves CUIUpdate with a pointer to a dead buffer.
class DUTInfoTest : public bctest::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    CHARFORMAT2A def{};
    def.cbSize = 84;
    CFormatInfo::InitializeDefaultFormat(def);
    CAppState::CleanupAppState();
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    // The name becomes the last part of the key path and has to be set before the first use fixes
    // that path.
    CAppState::ApplicationName("USB3KX");
    CDUTInfo::ResetKeyPathForTesting();
    // Must come before ShowVerboseUpTo(), which attaches the buffer to the instance in use from
    // then on.
    CUIUpdate::FreeUIUpdate();
    ShowVerboseUpTo("5");
  }
  void TearDown() override {
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr);
    CUIUpdate::FreeUIUpdate();
    display.reset();
    COutputBuffer::ResetVerboseGateForTesting();
    CDUTInfo::ResetKeyPathForTesting();
    CAppState::CleanupAppState();
    RegistryFixture::TearDown();
  }

  void ShowVerboseUpTo(const char* level) {
    // The assignment below destroys the old buffer, so it is detached first.
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr);
    COutputBuffer::ResetVerboseGateForTesting();
    ::setenv("KX_VERBOSITY_LEVEL", level, 1);
    // The variable is set only around this construction, so the level has to be picked up here.
    display = std::make_unique<COutputBuffer>();
    ::unsetenv("KX_VERBOSITY_LEVEL");
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(display.get());
  }

  // The texts shown since the last call.
  std::vector<std::string> Shown() {
    std::vector<std::string> texts;
    // Fetching takes the items out of the buffer, so a second call sees only newer ones. The
    // result is null when there are none.
    if (auto items = display->GetText()) {
      for (const COutputItem& item : *items) {
        // Items without text only change the format and are skipped.
        if (item.HasText()) texts.push_back(kx::platform::Utf16ToUtf8(*item.m_pText));
      }
    }
    return texts;
  }

  static CDUTInfo Filled() {
    CDUTInfo info;
    // The non-ASCII letter U+00C5 shows whether the text survives the way through UTF-8: it is
    // stored as the two bytes C3 85.
    info.TID(u"TID-\u00C5-42");
    info.TestBed(u"Bench 3");
    info.RoomNumber(u"R 101");
    info.Comments(u"first line\nsecond line");
    return info;
  }

  std::unique_ptr<COutputBuffer> display;
};

TEST_F(DUTInfoTest, SaveThenLoadGivesTheSameRecord) {
  Filled().Save();
  EXPECT_TRUE(Shown().empty());
  EXPECT_EQ(CDUTInfo::KeyPath(), u"Software\\Orvane\\Tarkel\\USB3KX");
  CDUTInfo loaded;
  loaded.Load();
  const CDUTInfo expected = Filled();
  EXPECT_EQ(loaded.TID(), expected.TID());
  EXPECT_EQ(loaded.TestBed(), expected.TestBed());
  EXPECT_EQ(loaded.RoomNumber(), expected.RoomNumber());
  EXPECT_EQ(loaded.Comments(), expected.Comments());
  EXPECT_TRUE(loaded.DUTExists());

  std::string stored;
  // Reads past CDUTInfo, so a matching mistake in Save() and Load() cannot hide.
  ASSERT_TRUE(TS_GetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Tarkel\\USB3KX", "TestIdentNumber", stored));
  EXPECT_EQ(stored, "TID-\xC3\x85-42");
}

TEST_F(DUTInfoTest, LoadOnAMachineWithoutTheRecordShowsOneRetrieveErrorPerValue) {
  // Starts filled, to show that a failed load empties the old fields and does not keep them.
  CDUTInfo info = Filled();
  info.Load();
  EXPECT_EQ(info.TID(), u"");
  EXPECT_EQ(info.Comments(), u"");
  const std::vector<std::string> shown = Shown();
  ASSERT_EQ(shown.size(), 4u);
  const char* names[] = {"TestIdentNumber", "TestBed", "RoomNumber", "Comments"};
  for (size_t i = 0; i < 4; ++i) {
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(shown[i].rfind("Registry Retrieve Error: ", 0), 0u) << shown[i];
    EXPECT_NE(shown[i].find(std::string("  key = ") + names[i] + ".\n"), std::string::npos) << shown[i];
  }
  EXPECT_FALSE(info.DUTExists());
  // The four load errors were taken out above, so these two come from DUTExists() alone.
  EXPECT_EQ(Shown().size(), 2u);  // TID and room number only
}

TEST_F(DUTInfoTest, RecordExistsWithTidAndRoomNumberAlone) {
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Tarkel\\USB3KX", "TestIdentNumber", "T1"));
  CDUTInfo info;
  // The TID alone is not enough.
  EXPECT_FALSE(info.DUTExists());
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Tarkel\\USB3KX", "RoomNumber", "R1"));
  EXPECT_TRUE(info.DUTExists());
  EXPECT_EQ(info.TID(), u"");  // the fields are not touched
}

TEST_F(DUTInfoTest, ClearingMissingValuesShowsNotFoundLinesOnlyAtDiagnosticLevel) {
  CDUTInfo info = Filled();
  info.Clear();
  EXPECT_EQ(info.TID(), u"");
  EXPECT_EQ(info.Comments(), u"");
  const std::vector<std::string> shown = Shown();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0], "Key TestIdentNumber not found in registry.\n ");
  EXPECT_EQ(shown[3], "Key Comments not found in registry.\n ");

  // The same Clear() is silent one level lower, which places its lines at level 5.
  ShowVerboseUpTo("4");
  info.Clear();
  EXPECT_TRUE(Shown().empty());

  // Now the values exist, so Clear() has something to delete.
  Filled().Save();
  info.Clear();
  EXPECT_TRUE(Shown().empty());
  CDUTInfo reloaded;
  reloaded.Load();
  EXPECT_EQ(reloaded.TID(), u"");
}

TEST_F(DUTInfoTest, TheKeyPathIsFixedByTheFirstUse) {
  CAppState::ApplicationName("");
  // SetUp reset the path, so this is the first use, and the empty name leaves it ending in a
  // backslash.
  CDUTInfo().Save();
  EXPECT_EQ(CDUTInfo::KeyPath(), u"Software\\Orvane\\Tarkel\\");
  CAppState::ApplicationName("USB3KX");
  CDUTInfo().Load();
  EXPECT_EQ(CDUTInfo::KeyPath(), u"Software\\Orvane\\Tarkel\\");
}

TEST_F(DUTInfoTest, AnOperatorAbortLeavesTheOperationOnce) {
  CUIUpdate* update = CUIUpdate::GetUIUpdate();
  // Both switches are needed: one requests the abort, the other arms the exception for it.
  update->AbortFunction(true);
  update->ThrowExceptionOnAbort(true);
  CDUTInfo info;
  EXPECT_THROW(info.Load(), KXRunTimeException);
  EXPECT_NO_THROW(info.Load());  // thrown once per arming
  update->ThrowExceptionOnAbort(false);
  update->AbortFunction(false);
}

}  // namespace
