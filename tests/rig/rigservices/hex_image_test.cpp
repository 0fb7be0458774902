// The firmware image reader: records taken from each colon, nothing read past the text.
#include <rigservices/hex_image.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace rigservices;

// Feeds literal texts to ParseHexImage and real files to ReadHexImage. The table tests compare
// only how many records come out, and a separate test checks the fields of two records. The reader
// hands back its result through a text and a reason string, with a bool for success. The last test
// joins the two steps: it reads each shipped image and requires at least one record from it.
struct HexCase {
  const char* name;
  std::string text;
  size_t records;
};

class HexRecords : public ::testing::TestWithParam<HexCase> {};

// A record starts at each ':'; its checksum is not looked at, and a record
// whose fields cannot be read is passed over without stopping the others.
TEST_P(HexRecords, AreTakenFromEachColon) {
  EXPECT_EQ(ParseHexImage(GetParam().text).size(), GetParam().records);
}

// Two rows turn on the length byte. "TruncatedData" promises 3 bytes but holds only 01, so nothing
// is returned. "OverlongPassesTheRecordOver" declares 0x11, which is 17 bytes, and carries all 34
// digits, so it is the length itself that gets it passed over.
INSTANTIATE_TEST_SUITE_P(
    Table, HexRecords,
    ::testing::Values(
        // 3 data bytes at 0000, type 00; then the end record (type 01).
        HexCase{"Good", ":03000000010203F7\n:00000001FF\n", 2},
        HexCase{"TextBetweenRecordsIsSkipped", "junk:03000000010203F7 trailing\r\nx:00000001FF", 2},
        HexCase{"LowerCaseDigits", ":0300000001a2b3a7", 1},
        HexCase{"AWrongChecksumIsIgnored", ":03000000010203F8\n", 1},
        HexCase{"NoChecksumAtAll", ":03000000010203", 1},
        HexCase{"BadDigitPassesTheRecordOver", ":0300000001G203F7\n:00000001FF", 1},
        HexCase{"OverlongPassesTheRecordOver", ":11000000" + std::string(34, '0') + "EF\n:00000001FF", 1},
        HexCase{"TruncatedData", ":0300000001", 0},
        HexCase{"ColonAtTheVeryEnd", ":03000000010203F7:", 1},
        HexCase{"Empty", "no records here", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexImage, RecordFieldsAreDecoded) {
  // The address digits are high byte first, so AB CD must become 0xABCD. The second record ends
  // with the text, without a newline.
  const std::vector<HexRecord> records = ParseHexImage(":03ABCD000102037F\n:00000001FF");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].length, 3);
  EXPECT_EQ(records[0].address, 0xABCD);
  EXPECT_EQ(records[0].type, 0);
  EXPECT_EQ(records[0].data[2], 3);
  EXPECT_EQ(records[1].type, 1);
}

TEST(HexImage, AtMostTheFirst64KBOfARegularFileAreRead) {
  // The process id keeps the folders of test runs going on at the same time apart.
  const auto folder = std::filesystem::temp_directory_path() / ("hex-image-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The stream is a temporary, so the file is flushed and closed before its path is returned to
  // the reader.
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(folder / name, std::ios::binary) << text;
    return (folder / name).string();
  };
  std::string text;
  std::string why;
  EXPECT_TRUE(ReadHexImage(write("good.hex", ":03000000010203F7\n"), text, why));
  EXPECT_EQ(text, ":03000000010203F7\n");
  // An empty file is a success, and the text left by the previous read must be gone.
  EXPECT_TRUE(ReadHexImage(write("empty.hex", ""), text, why));
  EXPECT_TRUE(text.empty());
  // A larger file gives its first 64 KB.
  std::string large;
  while (large.size() <= kHexImageMaxBytes) large += ":03000000010203F7\n";
  // With 18 characters a line and a limit of 65536, the loop stops at 3641 lines, 65538
  // characters, so the cut falls inside the last record.
  EXPECT_TRUE(ReadHexImage(write("large.hex", large), text, why));
  EXPECT_EQ(text, large.substr(0, kHexImageMaxBytes));
  EXPECT_FALSE(ReadHexImage((folder / "missing.hex").string(), text, why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(ReadHexImage(folder.string(), text, why));  // a folder
  EXPECT_EQ(why, "not a regular file");
  const std::string fifo = (folder / "pipe.hex").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and none does here, so the
  // call returning at all is part of the check.
  EXPECT_FALSE(ReadHexImage(fifo, text, why));  // never waited on
  std::filesystem::remove_all(folder);
}

TEST(HexImage, ShippedImagesAreValid) {
  const char* bin = std::getenv("KX_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  for (const char* name : {"fxloader.hex", "compldevicefw_fxfs.hex", "fx2loader.hex", "compldevicefw_fx2hs.hex"}) {
    std::string text;
    std::string why;
    // The assertion ends the test at the first image that cannot be read, and prints its name and
    // the reason.
    ASSERT_TRUE(ReadHexImage((std::filesystem::path(bin) / "firmware" / name).string(), text, why))
        << name << ": " << why;
    EXPECT_FALSE(ParseHexImage(text).empty()) << name;
  }
}

}  // namespace
