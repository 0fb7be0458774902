// Registry access over the settings store: key paths, typed reads and writes
// with their error codes, listings, and writers in two processes.
#include "registry_fixture.h"

#include <benchcore/Registry.h>
#include <platform/settings_store.h>
#include <platform/system_error.h>

#include <gtest/gtest.h>
#include <kxtest/child_test.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using bctest::RegistryFixture;
using kx::platform::SettingsStore;

// Exercises the registry helpers in their narrow and wide forms against the settings store beneath
// them. Most tests derive from the fixture, which gives each a private store folder, and they
// either write through the helpers and inspect the store or plant raw values there and read them
// back. Along with the results they check the error record that GetLastRegErrCode and
// GetLastRegErrMsg read: a TS_ call normally replaces it, so it must be checked before the next
// call. The last tests start a second process that writes into the same key.
constexpr const char* kKey = "Software\\Orvane\\Tarkel\\Probe";
// Parent and child both use this count, and the final check expects 2 * 60 + 1 = 121 values.
constexpr int kEach = 60;  // values each of two concurrent writers sets
// The same key as kKey in the form the store takes, with the root's name leading the path.
constexpr const char* kStoreKey = "HKEY_LOCAL_MACHINE\\Software\\Orvane\\Tarkel\\Probe";

// Writes past the TS_ helpers, so a test can plant any type and exact bytes, such as a string
// without its NUL. A failed ASSERT here leaves this function but does not stop the calling test.
void PutRaw(const char* name, uint32_t type, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(SettingsStore::CreateKey(kStoreKey), 0u);
  ASSERT_EQ(SettingsStore::SetValue(kStoreKey, name, type, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
}

// Copies into std::string so that a whole listing can be compared in one step. The array must not
// be null.
std::vector<std::string> Texts(const KXStringArrayPtr& array) {
  std::vector<std::string> out;
  for (const CSafeString& text : *array) out.emplace_back(text.c_str());
  return out;
}

TEST(RegistryKeyPathTest, FamilyDebugAndEditionKeys) {
  EXPECT_STREQ(GetKXKey().c_str(), "Software\\Orvane\\Tarkel");
  EXPECT_STREQ(GetDebugConfigKey().c_str(), "Software\\Orvane\\Tarkel\\Debug");
  // The old content shows that the output is replaced, not appended to.
  std::string edition = "old text";
  GetProductKey(edition, "USB3KX");
  EXPECT_EQ(edition, "Software\\Orvane\\USB3KX");  // a sibling of the family key
  std::u16string wide;
  GetKXKey(wide);
  EXPECT_EQ(wide, u"Software\\Orvane\\Tarkel");
  GetProductKey(wide, u"USB3KX");
  EXPECT_EQ(wide, u"Software\\Orvane\\USB3KX");
}

// One planted value and what reading it as a DWORD should give; code is the error record after the
// read, and value counts only when found is true.
struct DwordCase {
  const char* name;
  uint32_t type;
  std::vector<uint8_t> bytes;
  bool found;
  uint32_t value;
  int32_t code;
};

class RegistryTest : public RegistryFixture {};

TEST_F(RegistryTest, DwordReadsTakeOnlyDwordValues) {
  const DwordCase cases[] = {
      {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, true, 0x12345678u, 0},
      {"short", REG_DWORD, {0x34, 0x12}, true, 0x1234u, 0},  // shorter data, zero-extended
      // A value of another type is refused, never reinterpreted as a number.
      {"digit", REG_SZ, {'7', 0}, false, 0, 13},
      {"byte", REG_BINARY, {0xAB}, false, 0, 13},
      {"qword", 11, {1, 2, 3, 4, 5, 6, 7, 8}, false, 0, 234},
  };
  // All cases are planted before the first read, so the store holds every type side by side.
  for (const DwordCase& c : cases) PutRaw(c.name, c.type, c.bytes);
  for (const DwordCase& c : cases) {
    // A marker that no case stores, so a failed read that wrote to the output would show up. The
    // bytes 78 56 34 12 must replace it with 0x12345678, lowest byte first.
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(TS_GetRegistryDword(HKEY_LOCAL_MACHINE, kKey, c.name, &value), c.found) << c.name;
    EXPECT_EQ(value, c.found ? c.value : 0xDEADBEEFu) << c.name;
    EXPECT_EQ(GetLastRegErrCode(), c.code) << c.name;
  }
  uint32_t untouched = 9;
  EXPECT_FALSE(TS_GetRegistryDword(HKEY_LOCAL_MACHINE, kKey, "absent", &untouched));
  EXPECT_EQ(GetLastRegErrCode(), 2);
  // The system's text is recorded with a line end added.
  EXPECT_EQ(GetLastRegErrMsg(), kx::platform::SystemErrorText(2) + "\r\n");
  // A missing key gives the same code as a missing value in an existing key.
  EXPECT_FALSE(TS_GetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Nowhere", "x", &untouched));
  EXPECT_EQ(GetLastRegErrCode(), 2);
  EXPECT_EQ(untouched, 9u);

  // The next TS_ call starts from a clean record.
  EXPECT_TRUE(TS_GetRegistryDword(HKEY_LOCAL_MACHINE, kKey, "dword", &untouched));
  EXPECT_EQ(GetLastRegErrCode(), 0);
  EXPECT_EQ(GetLastRegErrMsg(), "");
}

TEST_F(RegistryTest, DwordWritesCreateTheKeysOnTheWay) {
  ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Orvane\\New\\Deep", "Level", 0xA1B2C3D4u));
  kx::platform::SettingsValue stored;
  // The store also accepts the short root name HKLM for the same key.
  ASSERT_EQ(SettingsStore::ReadValue("HKLM\\Software\\Orvane\\New\\Deep", "Level", stored), 0u);
  EXPECT_EQ(stored.type, REG_DWORD);
  // Stored lowest byte first, whatever order the number is written in.
  EXPECT_EQ(stored.data, (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
  uint32_t value = 0;
  EXPECT_TRUE(TS_GetRegistryDword(HKEY_LOCAL_MACHINE, u"Software\\Orvane\\New\\Deep", u"Level", &value));
  EXPECT_EQ(value, 0xA1B2C3D4u);
}

TEST_F(RegistryTest, StringsAreStoredWithoutTheirNul) {
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, kKey, "Text", "abc"));
  uint32_t type = 0;
  uint32_t size = 0;
  // With no data buffer the query reports type and size alone. Size 3 for "abc" shows that the NUL
  // was left out.
  ASSERT_EQ(SettingsStore::QueryValue(kStoreKey, "Text", &type, nullptr, &size), 0u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 3u);
  std::string text = "old";
  EXPECT_TRUE(TS_GetRegistryString(HKEY_LOCAL_MACHINE, kKey, "Text", text));
  EXPECT_EQ(text, "abc");

  // A std::string stores up to its first NUL; a null text stores an empty value.
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, kKey, "Cut", std::string("ab\0cd", 5)));
  EXPECT_TRUE(TS_GetRegistryString(HKEY_LOCAL_MACHINE, kKey, "Cut", text));
  EXPECT_EQ(text, "ab");
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, kKey, "Empty", static_cast<const char*>(nullptr)));
  EXPECT_TRUE(TS_GetRegistryString(HKEY_LOCAL_MACHINE, kKey, "Empty", text));
  EXPECT_EQ(text, "");

  // A multi-string gives its first string.
  PutRaw("Multi", 7, {'o', 'n', 'e', 0, 't', 'w', 'o', 0, 0});
  EXPECT_TRUE(TS_GetRegistryString(HKEY_LOCAL_MACHINE, kKey, "Multi", text));
  EXPECT_EQ(text, "one");

  // Wide texts travel as UTF-8.
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, u"Software\\Orvane\\Tarkel\\Probe", u"Wide", u"Gr\u00FC\u00DFe"));
  EXPECT_TRUE(TS_GetRegistryString(HKEY_LOCAL_MACHINE, kKey, "Wide", text));
  // The literal is split because 'e' is a hex digit and would otherwise be read as part of the
  // \x9F escape.
  EXPECT_EQ(text, "Gr\xC3\xBC\xC3\x9F" "e");
  std::u16string wide;
  EXPECT_TRUE(TS_GetRegistryString(HKEY_LOCAL_MACHINE, u"Software\\Orvane\\Tarkel\\Probe", u"Wide", wide));
  EXPECT_EQ(wide, u"Gr\u00FC\u00DFe");
}

TEST_F(RegistryTest, FailedStringReadsLeaveTheOutput) {
  std::string narrow = "kept";
  EXPECT_FALSE(TS_GetRegistryString(HKEY_LOCAL_MACHINE, kKey, "absent", narrow));
  EXPECT_EQ(narrow, "kept");
  EXPECT_EQ(GetLastRegErrCode(), 2);
  // Nine units: four, the NUL, and four more. The explicit length keeps the part after the NUL.
  std::u16string wide(u"kept\0tail", 9);
  EXPECT_FALSE(TS_GetRegistryString(HKEY_LOCAL_MACHINE, u"Software\\Nowhere", u"absent", wide));
  EXPECT_EQ(wide, u"kept");  // cut at its first NUL
}

TEST_F(RegistryTest, BinaryValuesAreCutToTheCapacity) {
  const std::vector<uint8_t> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(TS_SetRegistryBinary(HKEY_LOCAL_MACHINE, kKey, "Blob", ten.data(), 10));
  uint8_t four[4] = {};
  // A short buffer is no failure: four of the ten bytes are copied and the call returns true.
  EXPECT_TRUE(TS_GetRegistryBinary(HKEY_LOCAL_MACHINE, kKey, "Blob", sizeof four, four));
  EXPECT_EQ(std::vector<uint8_t>(four, four + 4), (std::vector<uint8_t>{1, 2, 3, 4}));

  EXPECT_FALSE(TS_GetRegistryBinary(HKEY_LOCAL_MACHINE, "Software\\Nowhere", "Blob", sizeof four, four));
  EXPECT_EQ(GetLastRegErrCode(), 1);  // every binary failure is recorded as 1

  // Refused arguments return at once without touching the record.
  EXPECT_FALSE(TS_GetRegistryBinary(HKEY_LOCAL_MACHINE, kKey, "Blob", 4, nullptr));
  EXPECT_FALSE(TS_SetRegistryBinary(HKEY_LOCAL_MACHINE, kKey, "Blob", nullptr, 4));
  EXPECT_FALSE(TS_SetRegistryBinary(HKEY_LOCAL_MACHINE, kKey, "Blob", ten.data(), 0));
  // Still the 1 left by the failed read of the missing key, as the three refused calls in between
  // recorded nothing.
  EXPECT_EQ(GetLastRegErrCode(), 1);
}

TEST_F(RegistryTest, DeletingValuesAndKeys) {
  ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kKey, "Gone", 1));
  EXPECT_TRUE(TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kKey, "Gone"));
  // Deleting a value twice fails the second time, unlike deleting a missing key, which returns
  // true.
  EXPECT_FALSE(TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kKey, "Gone"));
  EXPECT_EQ(GetLastRegErrCode(), 2);
  EXPECT_FALSE(TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, u"Software\\Nowhere", u"Gone"));
  EXPECT_EQ(GetLastRegErrCode(), 2);

  // A missing key counts as deleted, yet the record says it was not there.
  EXPECT_TRUE(TS_DeleteRegistryKey(HKEY_LOCAL_MACHINE, "Software\\Nowhere"));
  EXPECT_EQ(GetLastRegErrCode(), 2);
  // A key with sub-keys stays.
  ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Parent\\Child", "v", 1));
  EXPECT_FALSE(TS_DeleteRegistryKey(HKEY_LOCAL_MACHINE, "Software\\Parent"));
  EXPECT_NE(GetLastRegErrCode(), 0);
  EXPECT_TRUE(TS_DeleteRegistryKey(HKEY_LOCAL_MACHINE, u"Software\\Parent\\Child"));
  EXPECT_EQ(GetLastRegErrCode(), 0);
  // Succeeds now that the sub-key is gone; children have to be deleted before their parent.
  EXPECT_TRUE(TS_DeleteRegistryKey(HKEY_LOCAL_MACHINE, "Software\\Parent"));
}

TEST_F(RegistryTest, KeysAreOpenedCreatedAndClosed) {
  HKEY key = nullptr;
  // Opening with KEY_READ does not create the key. The next call includes KEY_CREATE_SUB_KEY and
  // does.
  EXPECT_EQ(GetKey(key, HKEY_LOCAL_MACHINE, "Software\\Orvane\\Made", KEY_READ), 2);
  EXPECT_EQ(GetLastRegErrCode(), 2);
  ASSERT_EQ(GetKey(key, HKEY_LOCAL_MACHINE, "Software\\Orvane\\Made", KEY_WRITE | KEY_CREATE_SUB_KEY), 0);
  // A key opened here is a parent for the next call.
  HKEY child = nullptr;
  ASSERT_EQ(GetKey(child, key, u"Child", KEY_CREATE_SUB_KEY), 0);
  CloseRegistryKey(child);
  // The path is relative to the opened key, so key must stay open until this call is done. The
  // read below goes through the full path from the root and finds the same value.
  EXPECT_TRUE(TS_SetRegistryDword(key, "Child", "v", 5));
  uint32_t value = 0;
  EXPECT_TRUE(TS_GetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Made\\Child", "v", &value));
  EXPECT_EQ(value, 5u);
  CloseRegistryKey(key);

  // A start value that is neither of the two dispositions, so each successful call must have set
  // it.
  uint32_t disposition = 99;
  HKEY created = nullptr;
  ASSERT_TRUE(TS_CreateRegistryKey(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Fresh", created, disposition));
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  CloseRegistryKey(created);
  ASSERT_TRUE(TS_CreateRegistryKey(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Fresh", created, disposition));
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  CloseRegistryKey(created);
  // Without a parent key the call fails and sets the disposition to 0 instead of keeping the last
  // one.
  EXPECT_FALSE(TS_CreateRegistryKey(nullptr, "Software", created, disposition));
  EXPECT_EQ(disposition, 0u);
  CloseRegistryKey(HKEY_LOCAL_MACHINE);  // a predefined root is left alone
}

TEST_F(RegistryTest, ListingsSkipWhatDoesNotFitAndFilterByType) {
  // A name of 300 characters, too long for the listing. The entry is skipped without ending the
  // walk: "c", planted after it, is still listed.
  const std::string longName(300, 'n');
  PutRaw("a", REG_DWORD, {1, 0, 0, 0});
  PutRaw("b", REG_SZ, {'x', 'y', 0});
  PutRaw(longName.c_str(), REG_DWORD, {2, 0, 0, 0});
  PutRaw("c", REG_DWORD, {3, 0, 0, 0});
  // Here the name is short but the 300 bytes of data do not fit, which keeps "big" out of the name
  // listing as well as the string listing.
  PutRaw("big", REG_SZ, std::vector<uint8_t>(300, 'z'));
  PutRaw("d", REG_SZ, {'w'});

  bool ok = false;
  EXPECT_EQ(Texts(TS_GetKeyNames(HKEY_LOCAL_MACHINE, kKey, REG_DWORD, ok)), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(ok);
  // Type 0 means no filter, so names of both types are returned.
  EXPECT_EQ(Texts(TS_GetKeyNames(HKEY_LOCAL_MACHINE, kKey, 0, ok)), (std::vector<std::string>{"a", "b", "c", "d"}));
  // "xy" was planted with a NUL and "w" without one; both come back as plain text.
  EXPECT_EQ(Texts(TS_GetAllStringValuesOfKey(HKEY_LOCAL_MACHINE, kKey, ok)), (std::vector<std::string>{"xy", "w"}));

  // A failed listing still returns an array, an empty one, so callers tell failure from an empty
  // key by the flag.
  const KXStringArrayPtr none = TS_GetKeyNames(HKEY_LOCAL_MACHINE, "Software\\Nowhere", 0, ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(GetLastRegErrCode(), 2);
}

TEST(RegistryErrorTextTest, CodesWithoutASystemTextShowTheNumber) {
  SetRegistryErrMsgString(0x20000001);  // customer-defined: the system has no text for it
  EXPECT_EQ(GetLastRegErrCode(), 0x20000001);
  // 0x20000001 in decimal. This fallback text has no line end, unlike the system texts.
  EXPECT_EQ(GetLastRegErrMsg(), "error code: 536870913");
  SetRegistryErrMsgString(static_cast<int32_t>(0xE0000001u));
  EXPECT_EQ(GetLastRegErrMsg(), "error code: -536870911");  // signed decimal
  SetRegistryErrMsgString(234);
  EXPECT_EQ(GetLastRegErrMsg(), kx::platform::SystemErrorText(234) + "\r\n");
}

// Two processes write different values into one key at the same time; the
// store's file lock and atomic replace must keep every one of them.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNoValue) {
  // Creates the key before either writer starts, and is the one extra value in the final count.
  ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kKey, "seed", 0));
  // The child runs the test of this name. Its DISABLED_ prefix keeps ordinary runs from executing
  // it on its own, where no parent would give the signal.
  kxtest::ChildTest child("RegistryChild.DISABLED_WritesItsValuesOnGo");
  // Releases the child just before the parent's own loop, so that the two sets of writes can
  // overlap.
  child.Go();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kKey, ("parent" + std::to_string(i)).c_str(), i));
  }
  // The listing must come after the child has ended, or values it had yet to write would look
  // lost.
  EXPECT_EQ(child.Wait(), kxtest::kChildPassed);

  bool ok = false;
  const std::vector<std::string> names = Texts(TS_GetKeyNames(HKEY_LOCAL_MACHINE, kKey, REG_DWORD, ok));
  // The set drops repeated names, so 121 means that many different values. The loop below then
  // names any that are missing.
  const std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(2 * kEach + 1));
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(unique.count("child" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(unique.count("parent" + std::to_string(i)), 1u) << i;
  }
}

// The second writer of TwoProcessesWritingAtOnceLoseNoValue: the store root
// comes with the environment.
TEST(RegistryChild, DISABLED_WritesItsValuesOnGo) {
  // This is a plain TEST on purpose: the registry fixture would point the store at a new folder,
  // and the child would no longer write into the parent's key.
  kxtest::WaitForGoFromParent();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kKey, ("child" + std::to_string(i)).c_str(), i));
  }
  kxtest::ExitChildTest();
}

}  // namespace
