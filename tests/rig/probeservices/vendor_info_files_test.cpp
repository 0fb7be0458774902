// The vendor info files of the device under test: the operator's choice is
// loaded and handed to the caller, a file that cannot be loaded leaves nothing
// behind, and the clean-up takes both from the caller.
#include <probeservices/vendor_info_files.h>

#include <benchcore/UserInput.h>
#include <benchcore/xml/VendorInfoFile.h>
#include <promptkit/file_pickers.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <kxtest/capture_logger.h>

namespace {

// The path starts at KX_TEST_SOURCE_DIR, or at the working directory when that variable is unset.
// The tests also build their expected log lines from this string, so the loader must log the path
// exactly as the operator supplied it.
std::string Fixture(const char* name) {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/fixtures/vif/" + name;
}

// An operator who picks the files given (none: cancels).
class PickingOperator : public CUserInput {
 public:
  std::vector<std::string> picks;
  std::u16string prompt, title;
  // Storage behind the pointer that SelectMultipleVIFs hands out. It stays owned by the operator,
  // and the next successful selection clears and refills it.
  PromptFileNames list;

  bool SelectSingleVIF(CSafeString& path, const char16_t* text, const char16_t* caption, bool, bool,
                       const char16_t*) override {
    // The texts are recorded before the cancel check, so a test can compare them even when nothing
    // is picked. With several picks, the single selection hands over just the first.
    prompt = text;
    title = caption;
    if (picks.empty()) return false;
    path = picks.front().c_str();
    return true;
  }
  bool SelectMultipleVIFs(PromptFileNames*& paths, const char16_t* text, const char16_t* caption, bool, bool,
                          const char16_t*) override {
    prompt = text;
    title = caption;
    if (picks.empty()) return false;
    list.clear();
    for (const auto& p : picks) list.emplace_back(p.c_str());
    paths = &list;
    return true;
  }
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent*, const char16_t*, WINDOW_ARGS*) override {
    return 0;
  }
  RETURN_CODE TerminateDialog() override { return 0; }
};

class VifTest : public ::testing::Test {
 protected:
  // Both the status and the whole text must match; a line that merely contains the text does not
  // count.
  bool Logged(TEST_STATUS status, const std::string& text) const {
    for (const auto& line : logger.lines)
      if (line.status == status && line.text == text) return true;
    return false;
  }

  // Member order matters: device takes the address of descriptor, and context takes the addresses
  // of the members above it. GoogleTest builds a new fixture for each test, so the log starts
  // empty every time.
  CaptureLogger logger;
  PickingOperator person;
  CXhciTestServices services;
  _USB_DEVICE_DESCRIPTOR descriptor{};
  CDevice device{nullptr, 1, &descriptor, UsbSuperSpeed, 0, 1, 0, 0, 1, nullptr};
  tagKX_IOPTRS context{&services, &device, &logger, &person, 0x0320};
};

TEST_F(VifTest, SingleFileIsLoadedForTheCaller) {
  person.picks = {Fixture("basic.xml")};
  CVendorInfoFile* vif = nullptr;
  EXPECT_EQ(KXCommon_ReadSingleVIF(&context, &vif), 1) << logger.All();
  ASSERT_NE(vif, nullptr);
  EXPECT_EQ(person.prompt, u"Select the Vendor Info File for the Upstream Facing Port of the Device Under Test");
  EXPECT_EQ(person.title, u"Select VIF");
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "Loading fields from VIF: " + Fixture("basic.xml")));
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, Fixture("basic.xml") + " loaded."));
  // One clean-up call covers the single file and the list, so a null list stands in for the kind
  // this test never loaded.
  std::vector<CVendorInfoFile*>* none = nullptr;
  EXPECT_EQ(KXCommon_CleanupVIFs(&context, &vif, &none), 1);
  EXPECT_EQ(vif, nullptr);
}

TEST_F(VifTest, NothingChosenIsAnAbort) {
  // The pointer starts as a non-null dummy so that the null check below proves the call wrote to
  // it. It must never be dereferenced.
  CVendorInfoFile* vif = reinterpret_cast<CVendorInfoFile*>(1);
  EXPECT_EQ(KXCommon_ReadSingleVIF(&context, &vif), 0x40000000);
  EXPECT_EQ(vif, nullptr);
  EXPECT_TRUE(Logged(TEST_STATUS_ABORT, "Vendor Info File not selected."));
  std::vector<CVendorInfoFile*>* list = reinterpret_cast<std::vector<CVendorInfoFile*>*>(1);
  EXPECT_EQ(KXCommon_ReadMultipleVIFs(&context, &list), 0x40000000);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(Logged(TEST_STATUS_ABORT, "Vendor Info Files not selected."));
}

TEST_F(VifTest, AFileThatCannotBeLoadedLeavesNothing) {
  // Here the selection itself succeeds, so the abort code, the same one a cancelled dialog gives,
  // comes from loading the file.
  person.picks = {Fixture("invalid.xml")};
  CVendorInfoFile* vif = nullptr;
  EXPECT_EQ(KXCommon_ReadSingleVIF(&context, &vif), 0x40000000);
  EXPECT_EQ(vif, nullptr);
  // A good file before a bad one is released again (the sanitizer pass checks).
  person.picks = {Fixture("basic.xml"), Fixture("invalid.xml")};
  std::vector<CVendorInfoFile*>* list = nullptr;
  EXPECT_EQ(KXCommon_ReadMultipleVIFs(&context, &list), 0x40000000);
  EXPECT_EQ(list, nullptr);
}

TEST_F(VifTest, SeveralFilesComeInTheOrderChosen) {
  // The same path twice must give two entries: a duplicate choice is not merged.
  person.picks = {Fixture("basic.xml"), Fixture("basic.xml")};
  std::vector<CVendorInfoFile*>* list = nullptr;
  EXPECT_EQ(KXCommon_ReadMultipleVIFs(&context, &list), 1) << logger.All();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(person.title, u"Select one or more VIFs");
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, Fixture("basic.xml") + " loaded.")) << logger.All();
  CVendorInfoFile* none = nullptr;
  EXPECT_EQ(KXCommon_CleanupVIFs(&context, &none, &list), 1);
  EXPECT_EQ(list, nullptr);
}

TEST_F(VifTest, CleanupWithNothingLogsBothLines) {
  CVendorInfoFile* vif = nullptr;
  std::vector<CVendorInfoFile*>* list = nullptr;
  EXPECT_EQ(KXCommon_CleanupVIFs(&context, &vif, &list), 1);
  // ASSERT stops the test here if the count is wrong, since the next lines index entries 0 and 1
  // directly.
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0].text, "Cleaning up UFP VIF.");
  EXPECT_EQ(logger.lines[1].text, "Cleaning up DFP VIFs.");
}

}  // namespace
