// CVIFField: numeric values, index paths, queries, output text, and the
// location table.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <benchcore/xml/VIFField.h>
#include <corekit/exceptions.h>

namespace {

// Pins down how CVIFField turns text into numbers, searches its index path, prints itself and is
// copied or moved, and how GetVifLocInfo answers for codes outside its table. Fields are built in
// place, so no document is read. Two sentinels run through the tests: kNone stands for a missing
// number or index, and kEmpty fills the unused slots of the three-slot path.
constexpr uint64_t kNone = CVIFField::INDEX_NOT_SPECIFIED;
constexpr VifLocationIndex kEmpty = CVIFField::UNSPECIFIED_INDEX;

CVIFField Numeric(const std::string& value) { return CVIFField(true, "F", value, VifIndexPath{kEmpty, kEmpty, kEmpty}); }

TEST(VifFieldTest, NumericValueOfNumericFields) {
  // Parsing stops at the first character that does not fit, so "12 mA" gives 12 and 0x1G gives 1.
  // At least one digit must come first: a sign, a leading blank or a bare 0x gives kNone.
  // 18446744073709551616 is 2^64 and overflows to kNone, while 2^64 - 2 still comes through.
  const struct {
    const char* text;
    uint64_t expected;
  } cases[] = {
      {"TRUE", 1}, {"true", 1}, {"Yes", 1}, {"NO", 0}, {"false", 0}, {"0X10", 16}, {"0x10", 16},
      {"10", 10}, {"abc", kNone}, {"1a", 1}, {"0x1G", 1}, {"12 mA", 12}, {"0x1F", 31}, {"-1", kNone},
      {"+1", kNone}, {" 5", kNone}, {"0x", kNone}, {"", kNone}, {"123456789012345678901", kNone},
      {"18446744073709551616", kNone}, {"18446744073709551614", 0xFFFFFFFFFFFFFFFEull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CVIFField field = Numeric(c.text);
    // The flag comes from the constructor, so a text that does not parse leaves the field numeric.
    EXPECT_TRUE(field.IsNumeric());
    EXPECT_EQ(field.GetULongNumericValue(), c.expected);
  }
}

TEST(VifFieldTest, ThirtyTwoBitValueIsTheLowHalfOrAllOnes) {
  // 0x100000005 is 2^32 + 5; the upper half is dropped without notice, which leaves 5.
  EXPECT_EQ(Numeric("0x100000005").GetNumericValue(), 5u);
  EXPECT_EQ(Numeric("nothing").GetNumericValue(), 0xFFFFFFFFu);
  EXPECT_EQ(Numeric("7").GetNumericValue(), 7u);
}

TEST(VifFieldTest, NonNumericFieldHasNoNumericValue) {
  // The value 5 would parse, but the flag decides. The 32-bit getter answers with all ones, while
  // the 64-bit one throws.
  const CVIFField field(false, "Vendor_Name", "5", VifIndexPath{kEmpty, kEmpty, kEmpty});
  EXPECT_FALSE(field.IsNumeric());
  EXPECT_EQ(field.GetNumericValue(), 0xFFFFFFFFu);
  try {
    field.GetULongNumericValue();
    FAIL() << "no exception";
  } catch (const KXRunTimeException& error) {
    EXPECT_STREQ(error.what(), "Field 'Vendor_Name' is not Numeric.");
  }
}

TEST(VifFieldTest, DefaultFieldIsNumericWithoutValueOrPath) {
  const CVIFField field;
  EXPECT_TRUE(field.IsNumeric());
  EXPECT_EQ(field.GetULongNumericValue(), kNone);
  EXPECT_STREQ(field.Name(), "");
  EXPECT_STREQ(field.Value(), "");
  EXPECT_STREQ(field.Description(), "");
  EXPECT_EQ(field.IndexCount(), 0u);
  // Empty slots carry eVifLocNone, so a search for it succeeds here, but not on a path with all
  // three slots filled.
  EXPECT_TRUE(field.HasIndex(eVifLocNone));
  EXPECT_EQ(field.Index(eVifLocNone), kNone);
}

TEST(VifFieldTest, ConstructorsKeepTextsAndPath) {
  const CVIFField described(true, "Connector_Type", "2", "Type-C", {eVifLocComponent, 1}, kEmpty, kEmpty);
  EXPECT_STREQ(described.Description(), "Type-C");
  EXPECT_EQ(described.Indexes()[0], (VifLocationIndex{eVifLocComponent, 1}));
  const CVIFField plain(true, "Connector_Type", "2", {eVifLocComponent, 1}, kEmpty, kEmpty);
  // Without a description argument, the description falls back to the value.
  EXPECT_STREQ(plain.Description(), "2");
}

TEST(VifFieldTest, IndexQueriesOnAPath) {
  const CVIFField full(true, "SVID_Mode_Enter_SOP", "1", "",
                       VifIndexPath{VifLocationIndex{eVifLocComponent, 1}, VifLocationIndex{eVifLocSopSvid, 2},
                                    VifLocationIndex{eVifLocSopSvidMode, 1}});
  EXPECT_EQ(full.IndexCount(), 3u);
  EXPECT_FALSE(full.HasIndex(eVifLocNone));
  EXPECT_EQ(full.Index(eVifLocSopSvid), 2u);
  EXPECT_EQ(full.Index(eVifLocSrcPdo), kNone);
  // ComponentIndex counts from 0 and the path from 1, so component 1 gives 0.
  EXPECT_EQ(full.ComponentIndex(), 0u);

  const CVIFField noComponent(true, "TID", "1", VifIndexPath{VifLocationIndex{eVifLocVIF, 0}, kEmpty, kEmpty});
  // A path without a component raises no error: the result is this huge number, which a caller
  // must rule out before using it as an index.
  EXPECT_EQ(noComponent.ComponentIndex(), 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(noComponent.Index(eVifLocNone), kNone);
}

TEST(VifFieldTest, MatchByPathAndName) {
  const CVIFField field(true, "Src_PDO_Voltage", "100",
                        VifIndexPath{VifLocationIndex{eVifLocComponent, 2}, VifLocationIndex{eVifLocSrcPdo, 1}, kEmpty});
  // Path and name must both fit. A query slot with eVifLocNone sets no condition, even with index
  // 7; a location with index kNone accepts any index; and the slot order of the query need not
  // follow the field's path. The pattern must cover the whole name, ignoring case, and a null or
  // empty one accepts any name.
  const struct {
    const char* what;
    const char* pattern;
    VifIndexPath query;
    bool expected;
  } cases[] = {
      {"no constraint, null", nullptr, {kEmpty, kEmpty, kEmpty}, true},
      {"no constraint, empty", "", {kEmpty, kEmpty, kEmpty}, true},
      {"any component", nullptr, {VifLocationIndex{eVifLocComponent, kNone}, kEmpty, kEmpty}, true},
      {"its PDO first", nullptr, {VifLocationIndex{eVifLocSrcPdo, 1}, kEmpty, kEmpty}, true},
      {"other component", nullptr, {VifLocationIndex{eVifLocComponent, 1}, kEmpty, kEmpty}, false},
      {"sink PDO", nullptr, {VifLocationIndex{eVifLocSnkPdo, kNone}, kEmpty, kEmpty}, false},
      {"none with index", nullptr, {VifLocationIndex{eVifLocNone, 7}, kEmpty, kEmpty}, true},
      {"prefix only", "Src_PDO", {kEmpty, kEmpty, kEmpty}, false},
      {"anchored, other case", "^src_pdo_voltage$", {kEmpty, kEmpty, kEmpty}, true},
      {"plain name, other case", "SRC_PDO_VOLTAGE", {kEmpty, kEmpty, kEmpty}, true},
      {"name right, path wrong", "^Src_PDO_Voltage$", {kEmpty, VifLocationIndex{eVifLocSrcPdo, 2}, kEmpty}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(field.Match(c.pattern, c.query), c.expected);
    EXPECT_EQ(field.Match(c.pattern, c.query[0], c.query[1], c.query[2]), c.expected);
  }
  // A malformed pattern reaches the caller as an exception and is not treated as a mismatch.
  EXPECT_THROW(field.Match("([", VifIndexPath{kEmpty, kEmpty, kEmpty}), std::regex_error);
}

TEST(VifFieldTest, OutputStringQuotesOnlyTextValues) {
  EXPECT_STREQ(CVIFField(true, "Connector_Type", "2", VifIndexPath{kEmpty, kEmpty, kEmpty}).MakeOutputString().c_str(),
               "Connector_Type=2");
  EXPECT_STREQ(CVIFField(false, "Vendor_Name", "Acme", VifIndexPath{kEmpty, kEmpty, kEmpty}).MakeOutputString().c_str(),
               "Vendor_Name=\"Acme\"");
  // The value goes between the quotes unchanged, inner quote included.
  EXPECT_STREQ(CVIFField(false, "Q", "a\"b", VifIndexPath{kEmpty, kEmpty, kEmpty}).MakeOutputString().c_str(),
               "Q=\"a\"b\"");
}

TEST(VifFieldTest, CopyCarriesEverythingAndMoveAssignmentExchanges) {
  const VifIndexPath pathA{VifLocationIndex{eVifLocComponent, 1}, kEmpty, kEmpty};
  const VifIndexPath pathB{VifLocationIndex{eVifLocComponent, 2}, VifLocationIndex{eVifLocSrcPdo, 3}, kEmpty};
  CVIFField a(true, "A", "5", "five", pathA);
  CVIFField b(false, "B", "text", "desc", pathB);

  const CVIFField copy(b);
  EXPECT_STREQ(copy.Name(), "B");
  EXPECT_EQ(copy.Indexes(), pathB);
  EXPECT_FALSE(copy.IsNumeric());

  // Works as an exchange of texts and path. Afterwards b holds the text 5 but is still
  // non-numeric, so its number does not follow from its text.
  a = std::move(b);
  EXPECT_STREQ(a.Name(), "B");
  EXPECT_STREQ(a.Value(), "text");
  EXPECT_STREQ(a.Description(), "desc");
  EXPECT_EQ(a.Indexes(), pathB);
  EXPECT_FALSE(a.IsNumeric());
  EXPECT_EQ(a.GetNumericValue(), 0xFFFFFFFFu);
  // The source gets the target's texts and path but keeps its own flag and number.
  EXPECT_STREQ(b.Name(), "A");  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(b.Value(), "5");
  EXPECT_EQ(b.Indexes(), pathA);
  EXPECT_FALSE(b.IsNumeric());
  EXPECT_EQ(b.GetNumericValue(), 0xFFFFFFFFu);

  CVIFField moved(std::move(a));
  EXPECT_STREQ(moved.Name(), "B");
  EXPECT_EQ(moved.Indexes(), pathB);
}

TEST(VifLocationTableTest, RowsByLocation) {
  EXPECT_STREQ(GetVifLocInfo(eVifLocSopSvidMode).name, "SopSvidMode");
  EXPECT_STREQ(GetVifLocInfo(eVifLocRouterPcie).path,
               "/VIF/Product/USB4RouterList/Usb4Router/PCIeEndpointList/PCIeEndpoint ");
  // Codes past either end give the placeholder row instead of failing.
  EXPECT_STREQ(GetVifLocInfo(static_cast<EVifLocation>(13)).name, "<unset>");
  EXPECT_STREQ(GetVifLocInfo(static_cast<EVifLocation>(-1)).name, "<unset>");
  for (int32_t location = 1; location <= 12; ++location) {
    const VifLocTypeInfo& row = GetVifLocInfo(static_cast<EVifLocation>(location));
    // The lookup must return the row that carries the same code, so codes and rows have to stay in
    // step when a location is added.
    EXPECT_EQ(row.location, location);
    const std::string path = row.path;
    // The trailing blank is part of the stored path, so code that compares or extends paths must
    // allow for it.
    EXPECT_EQ(path.back(), ' ') << path;
  }
}

}  // namespace
