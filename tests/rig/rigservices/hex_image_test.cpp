// The firmware image reader: every record checked, nothing read past the text.
#include <rigservices/hex_image.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace rigservices;

struct HexCase {
  const char* name;
  std::string text;
  HexParse result;
  size_t records;
};

class HexRecords : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexRecords, AreCheckedWhole) {
  std::vector<HexRecord> records;
  EXPECT_EQ(ParseHexImage(GetParam().text, records), GetParam().result);
  EXPECT_EQ(records.size(), GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HexRecords,
    ::testing::Values(
        // 3 data bytes at 0000, type 00; then the end record (type 01).
        HexCase{"Good", ":03000000010203F7\n:00000001FF\n", HexParse::kOk, 2},
        HexCase{"TextBetweenRecordsIsSkipped", "junk:03000000010203F7 trailing\r\nx:00000001FF", HexParse::kOk, 2},
        HexCase{"LowerCaseDigits", ":0300000001a2b3a7", HexParse::kOk, 1},
        HexCase{"BadChecksum", ":03000000010203F8\n", HexParse::kBadChecksum, 0},
        HexCase{"BadDigit", ":0300000001G203F7\n", HexParse::kBadDigit, 0},
        HexCase{"Overlong", ":11000000" + std::string(34, '0') + "EF\n", HexParse::kOverlong, 0},
        HexCase{"TruncatedData", ":0300000001", HexParse::kTruncated, 0},
        HexCase{"TruncatedChecksum", ":03000000010203F", HexParse::kTruncated, 0},
        HexCase{"ColonAtTheVeryEnd", ":03000000010203F7:", HexParse::kTruncated, 0},
        HexCase{"OneBadRecordRefusesTheImage", ":03000000010203F7\n:0100100000EE\n", HexParse::kBadChecksum, 0},
        HexCase{"Empty", "no records here", HexParse::kEmpty, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexImage, RecordFieldsAreDecoded) {
  std::vector<HexRecord> records;
  ASSERT_EQ(ParseHexImage(":03ABCD000102037F\n:00000001FF", records), HexParse::kOk);
  EXPECT_EQ(records[0].length, 3);
  EXPECT_EQ(records[0].address, 0xABCD);
  EXPECT_EQ(records[0].type, 0);
  EXPECT_EQ(records[0].data[2], 3);
  EXPECT_EQ(records[1].type, 1);
}

TEST(HexImage, FilesAreReadBoundedAndRefusedWithAReason) {
  const auto folder = std::filesystem::temp_directory_path() / ("hex-image-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(folder / name, std::ios::binary) << text;
    return (folder / name).string();
  };
  std::vector<HexRecord> records;
  std::string why;
  EXPECT_TRUE(LoadHexImage(write("good.hex", ":03000000010203F7\n"), records, why));
  EXPECT_FALSE(LoadHexImage(write("bad.hex", ":03000000010203F8\n"), records, why));
  EXPECT_EQ(why, "a record's checksum is wrong");
  // A file that fills more than the 64 KB the reader takes is refused.
  std::string large;
  while (large.size() <= kHexImageMaxBytes) large += ":03000000010203F7\n";
  EXPECT_FALSE(LoadHexImage(write("large.hex", large), records, why));
  EXPECT_FALSE(LoadHexImage((folder / "missing.hex").string(), records, why));
  EXPECT_FALSE(LoadHexImage(folder.string(), records, why));  // a folder
  std::filesystem::remove_all(folder);
}

TEST(HexImage, ShippedImagesAreValid) {
  const char* bin = std::getenv("KX_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  for (const char* name : {"fxloader.hex", "compldevicefw_fxfs.hex", "fx2loader.hex", "compldevicefw_fx2hs.hex"}) {
    std::vector<HexRecord> records;
    std::string why;
    EXPECT_TRUE(LoadHexImage((std::filesystem::path(bin) / "firmware" / name).string(), records, why))
        << name << ": " << why;
  }
}

}  // namespace
