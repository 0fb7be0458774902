/*
 * Checks how a block of descriptors becomes text, where that text is logged, and how the settings
 * for a custom descriptor are read. A range splits raw bytes into descriptors and a helper
 * supplies the context for their labels; the dump has a plain form and a form that can be pasted
 * into C code. Logging adds a title and picks the context's logger, or else the application's. The
 * application logger, the environment variable and the settings directory outlive a test, so the
 * tests that set them undo it.
 */
#include <gtest/gtest.h>

#include <benchcore/AppState.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <desckit/descriptor_log.h>
#include <desckit/descriptor_range.h>
#include <desckit/usb_helper.h>
#include <platform/settings_store.h>

#include <cstdlib>
#include <filesystem>

#include <kxtest/capture_logger.h>
#include "fakes.h"
#include "fixtures.h"
#include "gui_output.h"

using namespace desckit_fixtures;

namespace {

// Offsets are right-aligned upper-case hex, bytes lower-case. The steps are 9 bytes each, so the
// fourth descriptor is at 27, written 1Bh.
const char* const kTwoInterfacesText =
    "   0h:  09 02 20 00 02 01 00 80 32 : Configuration\n"
    "   9h:  09 04 00 00 00 ff 00 00 00 : Interface: Num=0, Alt=0 (Vendor Specific)\n"
    "  12h:  09 04 00 01 00 ff 00 00 00 : Interface: Num=0, Alt=1 (Vendor Specific)\n"
    "  1Bh:  09 04 01 00 00 ff 00 00 00 : Interface: Num=1, Alt=0 (Vendor Specific)";

}  // namespace

TEST(DescriptorDump, TextAndCodeForms) {
  // The helper has no device context; the labels come from the bytes alone.
  CUsbHelper helper(nullptr);
  Bytes bytes = kTwoInterfaces;
  const CDescriptorRange range(bytes.data(), static_cast<unsigned short>(bytes.size()));
  EXPECT_EQ(*range.OutputString(helper, false), kTwoInterfacesText);
  const std::string code = *range.OutputString(helper, true);
  EXPECT_EQ(code.substr(0, code.find('\n')),
            "/*    0h */  0x09, 0x02, 0x20, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32, // Configuration");
  // An empty range yields an empty string, not a null pointer, so the result can be dereferenced
  // without a check.
  EXPECT_TRUE(CDescriptorRange().OutputString(helper, true)->empty());

  // The full configuration: every kind of descriptor gets its label, the
  // class-specific one through the video interface it belongs to.
  Bytes config = kConfig;
  const CDescriptorRange full(config.data(), static_cast<unsigned short>(config.size()));
  const std::string dump = *full.OutputString(helper, false);
  // Endpoint labels print the address without its direction bit and name the direction separately,
  // which is why 0x01 appears with "in".
  for (const char* label : {" : Interface Association: Initial=0, Count=2", " : Interface: Num=0, Alt=0 (Video Control)",
                            " : Endpoint: Address=0x01, Direction=in, Type=interrupt", " : Endpoint Companion",
                            " : UVC Control Interface: Header", " : Endpoint: Address=0x02, Direction=in, Type=isoch",
                            " : Endpoint: Address=0x03, Direction=out, Type=bulk"}) {
    EXPECT_NE(dump.find(label), std::string::npos) << label;
  }
}

TEST(DescriptorDump, InvalidTailIsDumpedAsIncompleteAndNoticedOnTheGui) {
  GuiOutput gui;
  CUsbHelper helper(nullptr);
  // The header says 0x0D, 13 bytes: 9 for itself and a tail of 4. The tail starts with a length of
  // 0, which gives the walk no way forward, so it ends at offset 9.
  Bytes bytes = {0x09, 0x02, 0x0D, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x00, 0x04, 0x00, 0x00};
  const CDescriptorRange range(bytes.data(), static_cast<unsigned short>(bytes.size()));
  EXPECT_EQ(*range.OutputString(helper, true),
            "/*    0h */  0x09, 0x02, 0x0D, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, // Configuration\n"
            "/*    9h */  00 04 00 00 (incomplete)");
  EXPECT_EQ(gui.Text(), "");  // the dump itself posts nothing
  // Counting, unlike dumping, posts the notice. It names the end of the last valid descriptor, 9,
  // and the end of the range, 13.
  EXPECT_EQ(range.Count(), 1);
  EXPECT_EQ(gui.Text(),
            "Descriptor Range is not valid.\n  End of last valid descriptor:  0x0000000000000009.\n"
            "  End of Descriptor Range 0x000000000000000D.\n");
  // A descriptor too short for its type is still one of its type, and a
  // valid range posts nothing.
  Bytes shortOne = {0x09, 0x02, 0x0C, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x03, 0x04, 0x00};
  const CDescriptorRange withShort(shortOne.data(), static_cast<unsigned short>(shortOne.size()));
  // The three-byte interface descriptor still counts as type 4, so code that takes descriptors by
  // type must check the length before it reads the later fields.
  EXPECT_EQ(withShort.GetAll(4)->size(), 1u);
  EXPECT_EQ(withShort.Count(4), 1);
  EXPECT_EQ(gui.Text(), "");
  EXPECT_EQ(*withShort.OutputString(helper, false),
            "   0h:  09 02 0c 00 01 01 00 80 32 : Configuration\n   9h:  03 04 00 : <SHORT DESCRIPTOR: type 0x04, bLength 3>");
}

TEST(DescriptorLog, TitledBlockToTheHelpersOrTheApplicationsLogger) {
  CaptureLogger logger;
  FakeUserInput input;
  tagKX_IOPTRS context{nullptr, nullptr, &logger, &input, 0};
  CUsbHelper helper(&context);
  Bytes bytes = kTwoInterfaces;
  // Only the first 9 bytes are given to the range, so just the configuration header is logged.
  const CDescriptorRange range(bytes.data(), 9);
  KXHelper_LogDescriptor(helper, range, "Config");
  KXHelper_LogDescriptor(helper, range, "");
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_INFO);
  const std::string dump = "/*    0h */  0x09, 0x02, 0x20, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32, // Configuration";
  EXPECT_EQ(logger.lines[0].text, "\n// Config:\n" + dump);
  // An empty title drops the title line but keeps the leading line break.
  EXPECT_EQ(logger.lines[1].text, "\n" + dump);

  EXPECT_EQ(GetLogger(&context), &logger);
  // With the application logger cleared as well, a helper without a context has nowhere to write.
  CAppState::Log(nullptr);
  CUsbHelper lonely(nullptr);
  KXHelper_LogDescriptor(lonely, range, "nobody listens");  // writes nothing, does not fail
  EXPECT_EQ(GetLogger(nullptr), nullptr);
  // A context whose logger is null falls back to the application logger, just as a null context
  // does.
  tagKX_IOPTRS noLogger{nullptr, nullptr, nullptr, nullptr, 0};
  CaptureLogger application;
  CAppState::Log(&application);
  EXPECT_EQ(GetLogger(nullptr), &application);
  EXPECT_EQ(GetLogger(&noLogger), &application);
  KXHelper_LogDescriptor(lonely, range, "app");
  EXPECT_EQ(application.lines.size(), 1u);
  // The application state holds the address of a local logger, so it must be cleared before that
  // logger is destroyed.
  CAppState::Log(nullptr);
}

TEST(CustomDescriptor, SwitchesAreReadFromTheProductKeyOnEveryCall) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's directory.
  const fs::path root = fs::temp_directory_path() / ("desckit-registry-" + std::to_string(::getpid()));
  fs::remove_all(root);
  ::setenv("KX_REGISTRY_ROOT", root.c_str(), 1);
  using kx::platform::SettingsStore;
  const char* key = "HKLM\\Software\\Orvane\\Tarkel";
  // A fatal check inside the lambda leaves only the lambda, so the test itself goes on after a
  // failed write.
  const auto set = [&](const char* name, uint32_t value) {
    ASSERT_EQ(SettingsStore::CreateKey(key), 0u);
    ASSERT_EQ(SettingsStore::SetValue(key, name, kx::platform::kRegDword, &value, sizeof value), 0u);
  };
  EXPECT_FALSE(UseCustomConfigDescriptor());
  EXPECT_FALSE(IsBinaryCustomConfigDescriptorFile());
  set("CustomDescriptorBinary", 1);
  EXPECT_FALSE(IsBinaryCustomConfigDescriptorFile());  // UseCustomDescriptor absent
  set("UseCustomDescriptor", 0);
  EXPECT_FALSE(IsBinaryCustomConfigDescriptorFile());
  set("UseCustomDescriptor", 7);
  // Any value other than 0 turns the switch on, not just 1.
  EXPECT_TRUE(UseCustomConfigDescriptor());
  EXPECT_TRUE(IsBinaryCustomConfigDescriptorFile());
  set("CustomDescriptorBinary", 0);
  // Both values must be non-zero: the binary form is off here although custom descriptors are
  // still in use.
  EXPECT_FALSE(IsBinaryCustomConfigDescriptorFile());
  ::unsetenv("KX_REGISTRY_ROOT");
  // Deleted only after the variable is unset, so the store is no longer pointed at a directory
  // that is gone.
  fs::remove_all(root);
}
