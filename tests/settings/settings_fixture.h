// Shared set-up of the settings program's tests: a private settings store
// (KX_REGISTRY_ROOT at a fresh folder), the installed editions written into
// it, the program started on it with a recording message sink and a file
// chooser that answers from the test, and readers of what landed in the store.
#pragma once

#include <rigprefs/RigPrefsApp.h>
#include <rigprefs/SettingsPage.h>
#include <rigprefs/SettingsSheet.h>

#include <QString>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rptest {

inline constexpr const char* kSettingsKey = "SOFTWARE\\Orvane\\Tarkel";
inline constexpr const char* kTestServices = "SOFTWARE\\Korrin\\TestServices";
inline constexpr const char* kMausbKey = "SOFTWARE\\Orvane\\MAUSBKX";

class StoreFixture : public ::testing::Test {
 public:
  static std::vector<std::string> SubKeys(const std::string& key);

 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the values under the installed-editions key (no call: no key).
  void Install(const std::vector<std::pair<std::string, uint32_t>>& editions);
  void InstallOnly(std::initializer_list<const char*> editions);

  static void SetDword(const std::string& key, const std::string& name, uint32_t value);
  static void SetText(const std::string& key, const std::string& name, const std::string& text);
  static void SetBytes(const std::string& key, const std::string& name, uint32_t type, std::vector<uint8_t> bytes);
  static std::optional<uint32_t> Dword(const std::string& key, const std::string& name);
  static std::optional<std::string> Text(const std::string& key, const std::string& name);
  static std::optional<std::vector<uint8_t>> Bytes(const std::string& key, const std::string& name);
  static bool KeyExists(const std::string& key);
  // Every value in the store, as "key|name" (keys below HKLM), sorted.
  std::vector<std::string> AllValues() const;

  std::filesystem::path root;
};

struct Message {
  QString caption;
  QString text;
  bool error;
};

class ProgramFixture : public StoreFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the program on the store (the editions must be written first)
  // and shows the sheet; false when the start-up failed.
  bool Start();
  rigprefs::CSettingsSheet& Sheet() { return *app->Sheet(); }
  // The page of that type, shown (and so created) when `show`.
  template <class P>
  P& Page(bool show = true) {
    for (const auto& page : app->Pages()) {
      if (auto* p = dynamic_cast<P*>(page.get())) {
        if (show) Sheet().SetActivePage(*p);
        return *p;
      }
    }
    throw std::runtime_error("no such page");
  }
  template <class W>
  W* Find(rigprefs::CSettingsPage& page, int id) {
    W* w = page.Control<W>(id);
    EXPECT_NE(w, nullptr) << "control " << id;
    return w;
  }
  void Type(rigprefs::CSettingsPage& page, int editId, const QString& text);

  std::unique_ptr<rigprefs::CRigPrefsApp> app;
  std::vector<Message> messages;
  QString chosenFile;  // the file chooser's answer (empty: cancelled)
};

}  // namespace rptest
