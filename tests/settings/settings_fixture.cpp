/*
 * Gives each test a settings store of its own in a temporary folder and, on top of that, a running
 * program whose messages and file choices the test controls. The environment variable set in SetUp
 * points the store at the folder, so it has to be in place before any key is touched. A test first
 * stores its editions and values, then calls Start, works the pages and reads the store back.
 * TearDown runs the other way round: the program goes first, then the hooks that point into the
 * fixture, and the folder last.
 */
#include "settings_fixture.h"

#include <rigprefs/Registry.h>

#include <platform/settings_store.h>
#include <platform/system_error.h>

#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <unistd.h>

namespace rptest {
namespace {

namespace store = kx::platform;
using Store = store::SettingsStore;

// Tests name their keys without the root; it is put in front here.
std::string Path(const std::string& key) { return "HKLM\\" + key; }

// Walks the tree depth first and adds one "key|name" entry for each value, the key's own before
// those of its subkeys.
void CollectValues(const std::string& key, std::vector<std::string>& out) {
  // There is no count to ask for: the index rises until the store returns an error, which ends the
  // list.
  for (uint32_t i = 0;; ++i) {
    std::string name;
    store::SettingsValue value;
    if (Store::EnumValue(Path(key), i, name, value) != 0) break;
    out.push_back(key + "|" + name);
  }
  // At the root the subkey's name stands alone, so entries begin "SOFTWARE\..." and not with a
  // backslash.
  for (const std::string& sub : StoreFixture::SubKeys(key)) CollectValues(key.empty() ? sub : key + "\\" + sub, out);
}

}  // namespace

void StoreFixture::SetUp() {
  // The process id keeps test programs running side by side apart, the counter the tests within
  // one process.
  static std::atomic<int> counter{0};
  root = std::filesystem::temp_directory_path() /
         ("rigprefs-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids are used again, so an earlier run that was cut short may have left a folder of
  // this name.
  std::filesystem::remove_all(root);
  ::setenv("KX_REGISTRY_ROOT", root.c_str(), 1);
  ::unsetenv("KX_ALLOW_DIAGNOSTIC_LOGGING");
  // The product list is not part of the fixture, so the editions of the previous test would
  // otherwise still be in it.
  rigprefs::InstalledProducts().clear();
}

void StoreFixture::TearDown() {
  ::unsetenv("KX_REGISTRY_ROOT");
  ::unsetenv("KX_ALLOW_DIAGNOSTIC_LOGGING");
  std::filesystem::remove_all(root);
}

// The key is created even for an empty list, so "no editions" means a key without values rather
// than no key.
void StoreFixture::Install(const std::vector<std::pair<std::string, uint32_t>>& editions) {
  ASSERT_EQ(Store::CreateKey(Path("SOFTWARE\\Orvane\\Installed")), 0u);
  for (const auto& [name, value] : editions) SetDword("SOFTWARE\\Orvane\\Installed", name, value);
}

void StoreFixture::InstallOnly(std::initializer_list<const char*> editions) {
  std::vector<std::pair<std::string, uint32_t>> values;
  for (const char* e : editions) values.emplace_back(e, 1);
  Install(values);
}

void StoreFixture::SetDword(const std::string& key, const std::string& name, uint32_t value) {
  // Lowest byte first, whatever the machine's own order: 750 is 0x2EE and is stored as EE 02 00
  // 00. Dword puts the bytes together the same way.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  ASSERT_EQ(Store::CreateKey(Path(key)), 0u);
  ASSERT_EQ(Store::SetValue(Path(key), name, store::kRegDword, bytes, 4), 0u);
}

// Stores just the characters, with no terminating zero; Text hands the stored bytes back as they
// are, so the two match.
void StoreFixture::SetText(const std::string& key, const std::string& name, const std::string& text) {
  ASSERT_EQ(Store::CreateKey(Path(key)), 0u);
  ASSERT_EQ(Store::SetValue(Path(key), name, store::kRegSz, text.data(), static_cast<uint32_t>(text.size())), 0u);
}

// Takes any type and length, so a test can also store data that does not fit its type.
void StoreFixture::SetBytes(const std::string& key, const std::string& name, uint32_t type,
                            std::vector<uint8_t> bytes) {
  ASSERT_EQ(Store::CreateKey(Path(key)), 0u);
  ASSERT_EQ(Store::SetValue(Path(key), name, type, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
}

// Empty both when the value is missing and when its data is not 4 bytes long. A wrong type fails
// the test, but the data is still read.
std::optional<uint32_t> StoreFixture::Dword(const std::string& key, const std::string& name) {
  store::SettingsValue value;
  if (Store::ReadValue(Path(key), name, value) != 0) return std::nullopt;
  EXPECT_EQ(value.type, store::kRegDword) << key << "|" << name;
  if (value.data.size() != 4) return std::nullopt;
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(value.data[0]) | (static_cast<uint32_t>(value.data[1]) << 8) |
         (static_cast<uint32_t>(value.data[2]) << 16) | (static_cast<uint32_t>(value.data[3]) << 24);
}

std::optional<std::string> StoreFixture::Text(const std::string& key, const std::string& name) {
  store::SettingsValue value;
  if (Store::ReadValue(Path(key), name, value) != 0) return std::nullopt;
  EXPECT_EQ(value.type, store::kRegSz) << key << "|" << name;
  return std::string(value.data.begin(), value.data.end());
}

// Unlike Dword and Text, this does not look at the type.
std::optional<std::vector<uint8_t>> StoreFixture::Bytes(const std::string& key, const std::string& name) {
  store::SettingsValue value;
  if (Store::ReadValue(Path(key), name, value) != 0) return std::nullopt;
  return value.data;
}

bool StoreFixture::KeyExists(const std::string& key) { return Store::OpenKey(Path(key)) == 0; }

std::vector<std::string> StoreFixture::SubKeys(const std::string& key) {
  std::vector<std::string> names;
  for (uint32_t i = 0;; ++i) {
    std::string name;
    if (Store::EnumKey(key.empty() ? "HKLM" : Path(key), i, name) != 0) break;
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> StoreFixture::AllValues() const {
  std::vector<std::string> out;
  CollectValues("", out);
  // Sorted so that a comparison does not depend on the order in which the store lists its keys.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the program --------------------------------------------------------------------

void ProgramFixture::SetUp() {
  StoreFixture::SetUp();
  // The sink holds a pointer to this fixture, which is why TearDown has to take it out again.
  rigprefs::SetMessageSink([this](QWidget*, const QString& caption, const QString& text, bool error) {
    messages.push_back({caption, text, error});
  });
  rigprefs::SetFileChooser([this](QWidget*, const QString&, const QString&, const QString&) { return chosenFile; });
}

void ProgramFixture::TearDown() {
  // The program is destroyed while the sink, the chooser and the store are all still there for it
  // to use.
  app.reset();
  rigprefs::SetMessageSink({});
  rigprefs::SetFileChooser({});
  StoreFixture::TearDown();
}

// Whatever the program is to find at startup must be stored before this call. If InitInstance
// fails, the sheet is not shown and false is returned.
bool ProgramFixture::Start() {
  app = std::make_unique<rigprefs::CRigPrefsApp>();
  if (!app->InitInstance()) return false;
  app->Sheet()->show();
  return true;
}

void ProgramFixture::Type(rigprefs::CSettingsPage& page, int editId, const QString& text) {
  auto* edit = page.Control<QLineEdit>(editId);
  ASSERT_NE(edit, nullptr) << "edit " << editId;
  // With all the text selected, the first key typed replaces it.
  edit->selectAll();
  edit->setFocus();
  // Typing an empty string would send no key and leave the old text, so Delete removes the
  // selection instead.
  if (text.isEmpty()) {
    QTest::keyClick(edit, Qt::Key_Delete);
  } else {
    QTest::keyClicks(edit, text);
  }
}

}  // namespace rptest
