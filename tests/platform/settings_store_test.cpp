/*
 * Checks the settings store against a real folder on disk: values, key file text, error codes,
 * enumeration, odd key names, locking and writers that run or die side by side. The fixture points
 * KX_REGISTRY_ROOT at a scratch folder, so a test can go through the store's calls and also look
 * at the files below that folder. A key has to be created before values are set in it, since
 * setting a value in a missing key fails. The SettingsStoreChild tests at the end are bodies for
 * child processes that ChildTest starts by name, and they share the parent's store.
 */
#include <platform/settings_store.h>

#include <platform/clock.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kx::platform {
namespace {

using namespace std::string_literals;
using testing::ChildTest;
using testing::ExitChildTest;
using testing::kChildPassed;
using testing::ScopedEnv;
using testing::ScratchFolder;

// On disk this key is the folder HKLM/software/orvane/tarkel, in lower case below the root. Tests
// that open its files spell that path out, so a change here must be repeated there.
constexpr const char* kTarkel = "HKLM\\Software\\Orvane\\Tarkel";
constexpr uint32_t kPerWriter = 150;  // values each concurrent writer sets

// Takes a view so that embedded NULs survive: "7\0"s gives two bytes, while the same literal
// without the s suffix would end at the NUL and give one.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Shifts out the lowest byte first, so LittleEndian(7, 8) is 07 followed by seven zero bytes. The
// size must not exceed 8, because shifting a 64-bit value by 64 or more is undefined.
std::vector<uint8_t> LittleEndian(uint64_t v, size_t size) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// Every test gets a store of its own below a scratch folder; the folder
// above the store stays empty unless something escapes the store.
class SettingsStoreTest : public ::testing::Test {
 protected:
  std::string Root() const { return scratch_.Path() + "/registry"; }

  // An empty vector may hand over a null pointer, which is fine with size 0; null data with a size
  // above 0 is refused, as ErrorCodes checks.
  uint32_t Set(std::string_view key, std::string_view name, uint32_t type, const std::vector<uint8_t>& data) {
    return SettingsStore::SetValue(key, name, type, data.data(), static_cast<uint32_t>(data.size()));
  }

  uint32_t SetDword(std::string_view key, std::string_view name, uint32_t value) {
    return SettingsStore::SetValue(key, name, kRegDword, &value, sizeof value);
  }

  // Reads the file directly, past the store, so the folder must be given in its lower-case
  // spelling on disk. A file that cannot be opened gives an empty string, and the caller's
  // searches then fail.
  std::string KeyFileText(const std::string& relativeFolder) {
    std::ifstream in(Root() + "/" + relativeFolder + "/.key");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Stops at the first result other than success. A missing key therefore gives an empty list just
  // like a key without sub-keys, so an empty result alone does not prove that the key exists.
  std::vector<std::string> SubKeys(std::string_view key) {
    std::vector<std::string> names;
    std::string name;
    for (uint32_t i = 0; SettingsStore::EnumKey(key, i, name) == kErrorSuccess; ++i) names.push_back(name);
    return names;
  }

  // Like SubKeys, ends at the first error of whatever kind. The index is a position in the key, so
  // the key must not change during the loop or names may be skipped or repeated.
  std::vector<std::string> ValueNames(std::string_view key) {
    std::vector<std::string> names;
    std::string name;
    SettingsValue value;
    for (uint32_t i = 0; SettingsStore::EnumValue(key, i, name, value) == kErrorSuccess; ++i) names.push_back(name);
    return names;
  }

  // Must stay declared before env_: members are initialised in order of declaration, and the
  // initialiser of env_ calls Root(), which reads scratch_. Destruction runs the other way round,
  // so the variable is dealt with before the folder.
  ScratchFolder scratch_;
  ScopedEnv env_{"KX_REGISTRY_ROOT", Root()};
};

// The text in what is the value's name in the store as well as the failure message. Two rows must
// not share it, even in different case, or the later write would replace the earlier one.
struct TypedCase {
  const char* what;
  uint32_t type;
  std::vector<uint8_t> data;
};

TEST_F(SettingsStoreTest, EveryTypeRoundTripsExactly) {
  std::vector<uint8_t> allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<uint8_t>(b));
  // The type is a label kept beside the bytes, not a rule for them: a dword of three bytes, a
  // qword of four and the unknown type 99 must all come back unchanged. A string comes back with a
  // terminating NUL only if it was written with one.
  const TypedCase cases[] = {
      {"dword", kRegDword, LittleEndian(0xDEADBEEF, 4)},
      {"qword", kRegQword, LittleEndian(0x0123456789ABCDEFull, 8)},
      {"sz", kRegSz, Bytes("Bench 3, room \xC3\xBC")},
      {"sz with quotes, backslash, controls, bad UTF-8", kRegSz, Bytes("a\"b\\c\n\r\t\x01\x7F\xFF\xC3 end")},
      {"sz with terminating NUL", kRegSz, Bytes("7\0"s)},
      {"expand_sz", kRegExpandSz, Bytes("%HOME%\\x")},
      {"multi_sz", kRegMultiSz, Bytes("one\0two\0\0"s)},
      {"binary, every byte", kRegBinary, allBytes},
      {"empty binary", kRegBinary, {}},
      {"none", kRegNone, {}},
      {"dword of the wrong size", kRegDword, {1, 2, 3}},
      {"qword of the wrong size", kRegQword, {1, 2, 3, 4}},
      {"unknown type", 99, {0xAA, 0x00}},
  };
  ASSERT_EQ(SettingsStore::CreateKey(kTarkel), kErrorSuccess);
  // Writes the whole table before the first read, so that a value whose text disturbs its
  // neighbours in the shared key file shows up.
  for (const TypedCase& c : cases) ASSERT_EQ(Set(kTarkel, c.what, c.type, c.data), kErrorSuccess) << c.what;
  for (const TypedCase& c : cases) {
    SettingsValue value;
    ASSERT_EQ(SettingsStore::ReadValue(kTarkel, c.what, value), kErrorSuccess) << c.what;
    EXPECT_EQ(value.type, c.type) << c.what;
    EXPECT_EQ(value.data, c.data) << c.what;
  }
}

TEST_F(SettingsStoreTest, KeyFileIsReadable) {
  ASSERT_EQ(SettingsStore::CreateKey(kTarkel), kErrorSuccess);
  ASSERT_EQ(SetDword(kTarkel, "Switch", 42), kErrorSuccess);
  ASSERT_EQ(Set(kTarkel, "TestBed", kRegSz, Bytes("Bench \"3\"")), kErrorSuccess);
  ASSERT_EQ(Set(kTarkel, "Blob", kRegBinary, {1, 2, 0xFF}), kErrorSuccess);
  // Each needle below ends in a line break, which pins the end of the entry as well as its start.
  // 42 is 0x2a and is padded to eight digits, 0000002a; binary data is two digits a byte with
  // commas between.
  const std::string text = KeyFileText("HKLM/software/orvane/tarkel");
  EXPECT_NE(text.find("@key=\"Tarkel\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Switch\"=dword:0000002a\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"TestBed\"=sz:\"Bench \\\"3\\\"\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Blob\"=binary:01,02,ff\n"), std::string::npos) << text;
}

TEST_F(SettingsStoreTest, PathsAndValueNamesCompareWithoutCaseAndKeepFirstCase) {
  uint32_t disposition = 0;
  ASSERT_EQ(SettingsStore::CreateKey(kTarkel, &disposition), kErrorSuccess);
  EXPECT_EQ(disposition, kKeyCreatedNew);
  // Long root name, other case and a trailing backslash all lead to the same key. The disposition
  // proves it, since a second key would report kKeyCreatedNew.
  ASSERT_EQ(SettingsStore::CreateKey("hkey_local_machine\\SOFTWARE\\orvane\\TARKEL\\", &disposition), kErrorSuccess);
  EXPECT_EQ(disposition, kKeyOpenedExisting);
  EXPECT_EQ(SettingsStore::OpenKey("hklm\\software\\ORVANE\\tarkel"), kErrorSuccess);
  // The listing keeps the spelling of the first creation, not the TARKEL of the later call.
  EXPECT_EQ(SubKeys("HKLM\\SOFTWARE\\ORVANE"), std::vector<std::string>{"Tarkel"});

  ASSERT_EQ(SetDword(kTarkel, "TestBed", 1), kErrorSuccess);
  // Replaces the data but not the name: one value remains, still called TestBed, and the query
  // under a third spelling reads 2.
  ASSERT_EQ(SetDword("HKLM\\software\\orvane\\tarkel", "TESTBED", 2), kErrorSuccess);
  EXPECT_EQ(ValueNames(kTarkel), std::vector<std::string>{"TestBed"});
  uint32_t value = 0;
  uint32_t size = sizeof value;
  EXPECT_EQ(SettingsStore::QueryValue(kTarkel, "testbed", nullptr, &value, &size), kErrorSuccess);
  EXPECT_EQ(value, 2u);
}

// The query follows the platform's buffer rules that the callers rely on.
TEST_F(SettingsStoreTest, QueryReportsSizesAndMoreData) {
  ASSERT_EQ(SettingsStore::CreateKey(kTarkel), kErrorSuccess);
  ASSERT_EQ(Set(kTarkel, "Eight", kRegQword, LittleEndian(7, 8)), kErrorSuccess);
  ASSERT_EQ(Set(kTarkel, "Seven", kRegSz, Bytes("7\0"s)), kErrorSuccess);

  // A null buffer with a size pointer asks only for type and length, and succeeds although the
  // size passed in is 0.
  uint32_t type = 0;
  uint32_t size = 0;
  EXPECT_EQ(SettingsStore::QueryValue(kTarkel, "Eight", &type, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(type, kRegQword);
  EXPECT_EQ(size, 8u);

  // The nines are a marker. Eight bytes do not fit into four, so the call reports the size it
  // needs and the type, and leaves the buffer alone.
  uint8_t small[4] = {9, 9, 9, 9};
  size = sizeof small;
  type = 0;
  EXPECT_EQ(SettingsStore::QueryValue(kTarkel, "Eight", &type, small, &size), kErrorMoreData);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, kRegQword);
  EXPECT_EQ(small[0], 9);  // nothing copied

  uint32_t dword = 0;
  size = sizeof dword;
  EXPECT_EQ(SettingsStore::QueryValue(kTarkel, "Seven", &type, &dword, &size), kErrorSuccess);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(dword, 55u);  // '7' then NUL, zero-extended by the caller's zeroed area

  // A buffer without a size is refused, since there is no telling how much fits. With both null
  // the call is a plain test of whether the value exists.
  EXPECT_EQ(SettingsStore::QueryValue(kTarkel, "Seven", nullptr, &dword, nullptr), kErrorInvalidParameter);
  EXPECT_EQ(SettingsStore::QueryValue(kTarkel, "Seven", nullptr, nullptr, nullptr), kErrorSuccess);
}

// The call is stored, not made, while the table is built, so it runs after the set-up. Lambdas
// that capture by reference use locals of the test, which must outlive the loop.
struct ErrorCase {
  const char* what;
  std::function<uint32_t()> call;
  uint32_t expected;
};

TEST_F(SettingsStoreTest, ErrorCodes) {
  // Creates the missing parents too, so Tarkel now has exactly one sub-key and, after the next
  // line, one value. That makes index 1 the first past the end in both enumerations, and it is why
  // deleting Tarkel is refused.
  ASSERT_EQ(SettingsStore::CreateKey("HKLM\\Software\\Orvane\\Tarkel\\Debug"), kErrorSuccess);
  ASSERT_EQ(SetDword(kTarkel, "Present", 1), kErrorSuccess);
  std::string name;
  uint32_t size = 4;
  const uint8_t byte = 0;
  // Every row expects a failure, so no row should change the store for the ones after it. The
  // 256-character component is one above the longest that HostileKeyNamesStayInsideTheStore
  // creates with success.
  const ErrorCase cases[] = {
      {"open missing key", [] { return SettingsStore::OpenKey("HKLM\\Software\\Missing"); }, kErrorFileNotFound},
      {"query in missing key",
       [&] { return SettingsStore::QueryValue("HKLM\\Nope", "x", nullptr, nullptr, &size); }, kErrorFileNotFound},
      {"query missing value", [&] { return SettingsStore::QueryValue(kTarkel, "Absent", nullptr, nullptr, &size); },
       kErrorFileNotFound},
      {"set in missing key", [&] { return SetDword("HKLM\\Software\\Nope", "x", 1); }, kErrorFileNotFound},
      {"delete missing value", [] { return SettingsStore::DeleteValue(kTarkel, "Absent"); }, kErrorFileNotFound},
      {"delete missing key", [] { return SettingsStore::DeleteKey("HKLM\\Software\\Nope"); }, kErrorFileNotFound},
      {"delete key with sub-keys", [] { return SettingsStore::DeleteKey(kTarkel); }, kErrorAccessDenied},
      {"delete a root", [] { return SettingsStore::DeleteKey("HKLM"); }, kErrorAccessDenied},
      {"enumerate values past the end", [&] {
         SettingsValue v;
         return SettingsStore::EnumValue(kTarkel, 1, name, v);
       },
       kErrorNoMoreItems},
      {"enumerate keys past the end", [&] { return SettingsStore::EnumKey(kTarkel, 1, name); }, kErrorNoMoreItems},
      {"enumerate keys of missing key", [&] { return SettingsStore::EnumKey("HKLM\\Nope", 0, name); },
       kErrorFileNotFound},
      {"unknown root", [] { return SettingsStore::OpenKey("HKXX\\Software"); }, kErrorInvalidHandle},
      {"empty path", [] { return SettingsStore::CreateKey(""); }, kErrorInvalidHandle},
      {"empty component", [] { return SettingsStore::CreateKey("HKLM\\Software\\\\Orvane"); }, kErrorInvalidParameter},
      {"component too long", [] { return SettingsStore::CreateKey("HKLM\\" + std::string(256, 'k')); },
       kErrorInvalidParameter},
      {"NUL in component", [] { return SettingsStore::CreateKey("HKLM\\a\0b"s); }, kErrorInvalidParameter},
      {"null data with a size", [] { return SettingsStore::SetValue(kTarkel, "x", kRegBinary, nullptr, 4); },
       kErrorInvalidParameter},
      {"value name too long", [&] { return SettingsStore::SetValue(kTarkel, std::string(16384, 'v'), 1, &byte, 1); },
       kErrorInvalidParameter},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
}

TEST_F(SettingsStoreTest, EnumerationOrder) {
  // Values: in order of first creation; a replaced value keeps its place.
  ASSERT_EQ(SettingsStore::CreateKey(kTarkel), kErrorSuccess);
  for (const char* n : {"Zeta", "alpha", "Mid", "beta"}) ASSERT_EQ(SetDword(kTarkel, n, 1), kErrorSuccess);
  // Neither moves nor renames the value: the order stays Zeta, alpha, Mid, beta, and deleting Mid
  // then closes the gap without disturbing the rest.
  ASSERT_EQ(SetDword(kTarkel, "ALPHA", 2), kErrorSuccess);
  ASSERT_EQ(SettingsStore::DeleteValue(kTarkel, "mid"), kErrorSuccess);
  EXPECT_EQ(ValueNames(kTarkel), (std::vector<std::string>{"Zeta", "alpha", "beta"}));

  // Sub-keys: by name without case.
  for (const char* n : {"gamma", "Beta", "alpha", "Delta"}) {
    ASSERT_EQ(SettingsStore::CreateKey(std::string(kTarkel) + "\\" + n), kErrorSuccess);
  }
  // A plain byte sort would put Beta and Delta before alpha, because capitals have the lower
  // codes.
  EXPECT_EQ(SubKeys(kTarkel), (std::vector<std::string>{"alpha", "Beta", "Delta", "gamma"}));
}

TEST_F(SettingsStoreTest, EnumValueFollowsBufferRules) {
  ASSERT_EQ(SettingsStore::CreateKey(kTarkel), kErrorSuccess);
  ASSERT_EQ(Set(kTarkel, "LongName", kRegBinary, std::vector<uint8_t>(10, 0xAB)), kErrorSuccess);
  char name[16];
  uint8_t data[16];
  uint32_t type = 0;

  uint32_t nameChars = 8;  // "LongName" plus its NUL needs 9
  uint32_t dataSize = sizeof data;
  EXPECT_EQ(SettingsStore::EnumValue(kTarkel, 0, name, &nameChars, &type, data, &dataSize), kErrorMoreData);

  // Now the name fits and only the data is too small, 10 bytes into 4, so the size that comes back
  // is that of the data. Both sizes are in and out parameters and must be set again before each
  // call.
  nameChars = sizeof name;
  dataSize = 4;
  EXPECT_EQ(SettingsStore::EnumValue(kTarkel, 0, name, &nameChars, &type, data, &dataSize), kErrorMoreData);
  EXPECT_EQ(dataSize, 10u);

  nameChars = sizeof name;
  dataSize = sizeof data;
  ASSERT_EQ(SettingsStore::EnumValue(kTarkel, 0, name, &nameChars, &type, data, &dataSize), kErrorSuccess);
  EXPECT_STREQ(name, "LongName");
  // On the way in the count includes room for the NUL, on the way out it does not: 9 are needed, 8
  // are reported.
  EXPECT_EQ(nameChars, 8u);
  EXPECT_EQ(type, kRegBinary);
  EXPECT_EQ(dataSize, 10u);

  // Type and data may be left out, but the name buffer may not, even for an index that exists.
  nameChars = sizeof name;
  EXPECT_EQ(SettingsStore::EnumValue(kTarkel, 1, name, &nameChars, nullptr, nullptr, nullptr), kErrorNoMoreItems);
  EXPECT_EQ(SettingsStore::EnumValue(kTarkel, 0, nullptr, &nameChars, nullptr, nullptr, nullptr),
            kErrorInvalidParameter);
}

TEST_F(SettingsStoreTest, DeleteKeyRemovesItsValuesAndRootsHoldValues) {
  const std::string edition = "HKLM\\Software\\Orvane\\USB3KX";
  ASSERT_EQ(SettingsStore::CreateKey(edition), kErrorSuccess);
  ASSERT_EQ(SetDword(edition, "Old", 1), kErrorSuccess);
  ASSERT_EQ(SettingsStore::DeleteKey("hklm\\software\\orvane\\usb3kx"), kErrorSuccess);
  EXPECT_EQ(SettingsStore::OpenKey(edition), kErrorFileNotFound);
  // A key made again under a deleted name has to be new and empty; the old value must not come
  // back with it.
  uint32_t disposition = 0;
  ASSERT_EQ(SettingsStore::CreateKey(edition, &disposition), kErrorSuccess);
  EXPECT_EQ(disposition, kKeyCreatedNew);
  EXPECT_TRUE(ValueNames(edition).empty());

  // The root opens without having been created. Its default value has the empty name, so the
  // listing holds one empty string, which is different from an empty list.
  EXPECT_EQ(SettingsStore::OpenKey("HKLM"), kErrorSuccess);
  ASSERT_EQ(SetDword("HKLM", "", 5), kErrorSuccess);  // the root's default value
  EXPECT_EQ(ValueNames("HKLM\\"), std::vector<std::string>{""});
}

TEST_F(SettingsStoreTest, CorruptKeyFileIsReportedNotGuessed) {
  ASSERT_EQ(SettingsStore::CreateKey(kTarkel), kErrorSuccess);
  // Two digits where a dword has eight. The temporary stream is closed at the end of this
  // statement, so the text is on disk before the store reads it.
  std::ofstream(Root() + "/HKLM/software/orvane/tarkel/.key") << "@key=\"Tarkel\"\n\"Half\"=dword:12\n";
  SettingsValue value;
  EXPECT_EQ(SettingsStore::ReadValue(kTarkel, "Half", value), kErrorRegistryCorrupt);
  // A write must fail too: storing the key again from a file that cannot be read in full would
  // drop the damaged entry for good.
  EXPECT_EQ(SetDword(kTarkel, "New", 1), kErrorRegistryCorrupt);
}

// Names from outside never leave the store, never collide, and keep their
// text exactly.
TEST_F(SettingsStoreTest, HostileKeyNamesStayInsideTheStore) {
  // "%2E%2E" and "%" stand beside ".." so that an escape which forgets its own escape sign would
  // make two names collide. The long names test growth: 255 slashes no longer fit one file name
  // once each takes more than one character. The literal before "ber" is split because a hex
  // escape runs on over hex digits and would swallow the b and e.
  const std::vector<std::string> names = {
      "..", ".", "...", "a/b", "../../escape", "%2E%2E", "%", ".hidden", "with space", "tab\there",
      "\x01\x7F", "\xC3\xBC" "ber", "\xFF\xFE", std::string(255, '/'), std::string(255, 'x'), std::string(85, '\xE2'),
  };
  for (const std::string& n : names) {
    // The same text serves as key component and as value name, so both kinds of escaping are
    // tested.
    ASSERT_EQ(SettingsStore::CreateKey("HKLM\\Evil\\" + n), kErrorSuccess) << n;
    ASSERT_EQ(SetDword("HKLM\\Evil\\" + n, n, 7), kErrorSuccess) << n;
  }
  std::vector<std::string> expected = names;
  std::vector<std::string> listed = SubKeys("HKLM\\Evil");
  // Sorting both lists leaves only the names to compare; the store's own order ignores case and
  // would not match a byte sort.
  std::sort(expected.begin(), expected.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  for (const std::string& n : names) {
    uint32_t value = 0;
    uint32_t size = sizeof value;
    EXPECT_EQ(SettingsStore::QueryValue("HKLM\\Evil\\" + n, n, nullptr, &value, &size), kErrorSuccess) << n;
    EXPECT_EQ(value, 7u) << n;
  }
  // Nothing beside the store in the scratch folder, and no link inside it.
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(scratch_.Path())) top.push_back(e.path().filename());
  EXPECT_EQ(top, std::vector<std::string>{"registry"});
  for (const auto& e : std::filesystem::recursive_directory_iterator(Root())) {
    EXPECT_FALSE(e.is_symlink()) << e.path();
    // 255 bytes is the usual limit for one file name on Linux, so a longer escaped name has to be
    // stored some other way.
    EXPECT_LE(e.path().filename().string().size(), 255u) << e.path();
  }
  for (const std::string& n : names) EXPECT_EQ(SettingsStore::DeleteKey("HKLM\\Evil\\" + n), kErrorSuccess) << n;
  EXPECT_TRUE(SubKeys("HKLM\\Evil").empty());
}

// Writers in two processes and in several threads change one key at the
// same time; every value each of them wrote must be there at the end.
TEST_F(SettingsStoreTest, ConcurrentWritersLoseNothing) {
  ASSERT_EQ(SettingsStore::CreateKey(kTarkel), kErrorSuccess);
  // Returns a count instead of asserting, so that the results of the threads are checked on the
  // main thread after the joins.
  const auto writeMany = [&](const std::string& prefix) {
    int failures = 0;
    for (uint32_t i = 0; i < kPerWriter; ++i) {
      if (SetDword(kTarkel, prefix + std::to_string(i), static_cast<uint32_t>(i)) != kErrorSuccess) ++failures;
    }
    return failures;
  };
  // The child is started first and held until Go, so that its start-up time does not keep it from
  // overlapping with the threads. The key must exist by then, because no writer creates it.
  ChildTest child("SettingsStoreChild.DISABLED_WritesItsValuesOnGo");
  ASSERT_TRUE(child.Started());
  // Each thread writes only its own element, and the elements are read after the joins, so no lock
  // is needed.
  std::vector<int> threadFailures(2, 0);
  child.Go();
  std::thread t1([&] { threadFailures[0] = writeMany("ThreadA"); });
  std::thread t2([&] { threadFailures[1] = writeMany("ThreadB"); });
  const int parentFailures = writeMany("Parent");
  t1.join();
  t2.join();
  EXPECT_EQ(child.Wait(), kChildPassed);
  EXPECT_EQ(parentFailures + threadFailures[0] + threadFailures[1], 0);

  // Four writers with 150 values each make 600. The prefixes keep the names apart, so an update
  // lost between reading and rewriting the key lowers this count.
  EXPECT_EQ(ValueNames(kTarkel).size(), size_t{4 * kPerWriter});
  for (const char* prefix : {"Child", "Parent", "ThreadA", "ThreadB"}) {
    for (uint32_t i = 0; i < kPerWriter; ++i) {
      uint32_t value = 0;
      uint32_t size = sizeof value;
      const std::string name = prefix + std::to_string(i);
      ASSERT_EQ(SettingsStore::QueryValue(kTarkel, name, nullptr, &value, &size), kErrorSuccess) << name;
      EXPECT_EQ(value, static_cast<uint32_t>(i)) << name;
    }
  }
}

// A value that would make the key larger than the reader accepts is refused
// (as the platform refuses a value too large), and the key keeps working.
TEST_F(SettingsStoreTest, AValueTooLargeForItsKeyIsRefusedAndTheKeyStaysUsable) {
  ASSERT_EQ(SettingsStore::CreateKey(kTarkel), kErrorSuccess);
  ASSERT_EQ(SetDword(kTarkel, "Before", 7), kErrorSuccess);
  const std::vector<uint8_t> huge(23u << 20, 0xA5);  // 23 MiB, written as 69 MiB of hex
  // The refusal has to come before the key file is replaced; the checks below show that the old
  // value is still there and that setting and deleting still work.
  EXPECT_EQ(Set(kTarkel, "Huge", kRegBinary, huge), kErrorNoSystemResources);

  uint32_t value = 0;
  uint32_t size = sizeof value;
  EXPECT_EQ(SettingsStore::QueryValue(kTarkel, "Huge", nullptr, nullptr, nullptr), kErrorFileNotFound);
  EXPECT_EQ(SettingsStore::QueryValue(kTarkel, "Before", nullptr, &value, &size), kErrorSuccess);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(SetDword(kTarkel, "After", 8), kErrorSuccess);
  EXPECT_EQ(SettingsStore::DeleteValue(kTarkel, "Before"), kErrorSuccess);
  EXPECT_EQ(ValueNames(kTarkel), std::vector<std::string>{"After"});
  EXPECT_EQ(SystemErrorText(kErrorNoSystemResources),
            "Insufficient system resources exist to complete the requested service.");
}

// Writers killed in the middle of a write leave their temporary files; the
// next write of the key removes those whose writer is gone, and only those.
TEST_F(SettingsStoreTest, KilledWritersLeaveNoTemporaryFilesBehind) {
  ASSERT_EQ(SettingsStore::CreateKey(kTarkel), kErrorSuccess);
  const std::string folder = Root() + "/HKLM/software/orvane/tarkel";
  ASSERT_TRUE(std::filesystem::exists(folder + "/.key")) << "the key's folder moved";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  const auto temporaries = [&folder] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".key.tmp.", 0) == 0) names.push_back(name);
    }
    return names;
  };
  const std::vector<uint8_t> large(1u << 20, 0x5A);
  pid_t lastKilled = 0;
  // The pause before the kill grows by 3 ms a round, from 0 to 33 ms.
  for (int round = 0; round < 12; ++round) {
    // The kill comes at a different moment of a write each round, counted
    // from the writer's first finished write so that its start-up does not
    // use up the time.
    ChildTest writer("SettingsStoreChild.DISABLED_WritesLargeValuesUntilKilled");
    ASSERT_TRUE(writer.WaitReady()) << "the writer never finished a write";
    ::usleep(static_cast<useconds_t>(3000 * round));
    writer.Kill();
    lastKilled = writer.Pid();
    // A killed writer gives -1 here. The wait also matters for the clean-up below, because a dead
    // child keeps its process id until its parent has waited for it.
    EXPECT_EQ(writer.Wait(), -1);
  }
  // One left behind for certain, and one of a writer that still lives.
  const std::string dead = ".key.tmp." + std::to_string(lastKilled) + ".999";
  // The name carries the writer's process id. This test's own id stands for a writer that is still
  // running, so its file must survive.
  const std::string living = ".key.tmp." + std::to_string(::getpid()) + ".999";
  for (const std::string& name : {dead, living}) std::ofstream(folder + "/" + name) << "partial";

  ASSERT_EQ(SetDword(kTarkel, "AfterTheKills", 1), kErrorSuccess);
  // One ordinary write must have cleared what twelve killed writers left, and the planted dead
  // file with it.
  EXPECT_EQ(temporaries(), std::vector<std::string>{living});
  std::string name;
  SettingsValue value;
  // Whatever the killed writers got into the key must be whole: each Large value has all its
  // bytes, never a part of them.
  for (uint32_t i = 0; SettingsStore::EnumValue(kTarkel, i, name, value) == kErrorSuccess; ++i) {
    if (name.rfind("Large", 0) == 0) {
      EXPECT_EQ(value.data, large) << name;
    }
  }
  std::filesystem::remove(folder + "/" + living);
}

// A change waits for a writer that holds the store, then goes through.
TEST_F(SettingsStoreTest, WriterWaitsForTheStoreLock) {
  ASSERT_EQ(SettingsStore::CreateKey(kTarkel), kErrorSuccess);
  // Opened without O_CREAT, so the test fails here if the store keeps its lock elsewhere, instead
  // of locking a file nobody else uses. The lock belongs to this open file, which is why it also
  // holds back a writer in the same process that opens the file itself.
  const int fd = ::open((Root() + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Atomic because it is read while the thread runs; rc is read only after the join and needs no
  // such care.
  std::atomic<bool> finished{false};
  uint32_t rc = kErrorGenFailure;
  std::thread writer([&] {
    rc = SetDword(kTarkel, "Late", 1);
    finished = true;
  });
  SleepMs(100);
  // A thread that starts late passes this check as well, so a slow machine cannot make it fail. It
  // must not be an ASSERT: returning with the thread still joinable would end the process. The
  // lock has to go before the join, or the join would never return.
  EXPECT_FALSE(finished);
  ::close(fd);  // lets go of the lock
  writer.join();
  EXPECT_EQ(rc, kErrorSuccess);
  EXPECT_EQ(ValueNames(kTarkel), std::vector<std::string>{"Late"});
}

// The store's own variable wins and is used as it stands; XDG_CONFIG_HOME and then HOME come next,
// with a fixed folder added below them.
TEST(SettingsStoreRoot, FollowsTheEnvironment) {
  {
    ScopedEnv root("KX_REGISTRY_ROOT", "/srv/reg");
    EXPECT_EQ(SettingsStore::RootFolder(), "/srv/reg");
  }
  // Stays unset to the end of the test, since the later steps would otherwise never be reached.
  ScopedEnv noRoot("KX_REGISTRY_ROOT", std::nullopt);
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(SettingsStore::RootFolder(), "/cfg/orvane/registry");
  }
  ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/op");
  EXPECT_EQ(SettingsStore::RootFolder(), "/home/op/.config/orvane/registry");
}

TEST(SystemErrorText, KnownCodesHaveTheSystemTexts) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "The operation completed successfully."}, {2, "The system cannot find the file specified."},
      {5, "Access is denied."},                     {87, "The parameter is incorrect."},
      {234, "More data is available."},             {259, "No more data is available."},
      {0x20000001, ""},
  };
  // A code without a text, like the last row, gives an empty string.
  for (const auto& [code, text] : cases) EXPECT_EQ(SystemErrorText(code), text) << code;
}


// The second process of ConcurrentWritersLoseNothing: the store root comes
// with the environment.
TEST(SettingsStoreChild, DISABLED_WritesItsValuesOnGo) {
  kxtest::WaitForGoFromParent();
  for (uint32_t i = 0; i < kPerWriter; ++i) {
    EXPECT_EQ(SettingsStore::SetValue(kTarkel, "Child" + std::to_string(i), kRegDword, &i, sizeof i), kErrorSuccess);
  }
  // The parent compares the outcome with kChildPassed, so a failed write here fails the test
  // there.
  ExitChildTest();
}

// The writer KilledWritersLeaveNoTemporaryFilesBehind kills: it tells its
// parent when its first write is done, then writes for ever.
TEST(SettingsStoreChild, DISABLED_WritesLargeValuesUntilKilled) {
  // Must equal the vector of the same name in the parent, which compares the surviving values with
  // it.
  const std::vector<uint8_t> large(1u << 20, 0x5A);
  // Four names in turn keep the key at about 4 MiB of data however long the loop runs; a new name
  // each time would grow it until writes were refused.
  for (uint32_t i = 0;; ++i) {
    (void)SettingsStore::SetValue(kTarkel, "Large" + std::to_string(i % 4), kRegBinary, large.data(),
                                  static_cast<uint32_t>(large.size()));
    if (i == 0) kxtest::TellParentReady();
  }
}

}  // namespace
}  // namespace kx::platform
