// The field-definition table, and its agreement with the shipped schema and
// the reader: a document that holds every field of the table is valid, and
// the reader gives each field the locations its row names.
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <benchcore/xml/VendorInfoFile.h>
#include <benchcore/xml/VifFieldDefs.h>

#include "XmlTestSupport.h"

namespace {

using xmltest::Narrow;

// Checks the field table first by itself, then against a real read of a document generated from
// it. The early tests fix row numbers, names and what the patterns capture. Item then turns the
// rows back into nested XML, and the last test hands that text to CVendorInfoFile and compares the
// locations of the fields read with those of the rows. Row numbers count from 1.
const std::vector<VifFieldDef>& Table() { return VifFieldDefs::GetVifFieldDefs(); }

// Number 0 wraps to the largest size_t, so at() throws std::out_of_range for it just as for a
// number past the end.
const VifFieldDef& Row(std::size_t number) { return Table().at(number - 1); }

// The rows whose pattern matches the name, by row number.
std::vector<std::size_t> MatchingRows(const std::string& name, std::vector<std::smatch>* groups = nullptr) {
  std::vector<std::size_t> rows;
  for (std::size_t index = 0; index < Table().size(); ++index) {
    std::smatch match;
    // The whole name has to fit, so a pattern that fits just a prefix adds no row. The smatch
    // holds iterators into `name`, so a caller that asks for groups must keep that string alive
    // while it reads them.
    if (std::regex_match(name, match, Table()[index].pattern)) {
      rows.push_back(index + 1);
      if (groups != nullptr) groups->push_back(match);
    }
  }
  return rows;
}

TEST(VifFieldDefsTest, TableHas274UniqueRowsInOrder) {
  ASSERT_EQ(Table().size(), 274u);
  EXPECT_EQ(std::u16string(Row(1).name), u"VIF_Specification");
  EXPECT_EQ(std::u16string(Row(184).name), u"Cable_SOP_PP_Controller");
  EXPECT_EQ(std::u16string(Row(198).name), u"Active_Cable_Optically_Isolated");
  EXPECT_EQ(std::u16string(Row(267).name), u"OptionalContent");
  EXPECT_EQ(std::u16string(Row(271).name), u"Active_Cable_Optically_Isololated");
  EXPECT_EQ(std::u16string(Row(274).name), u"Active_Cable_Shutdown_Temp_Support");
  std::set<std::u16string> names;
  // A set drops repeats, so 274 entries left means that no two rows share a name.
  for (const VifFieldDef& row : Table()) names.insert(row.name);
  EXPECT_EQ(names.size(), 274u);
  EXPECT_EQ(&Table(), &VifFieldDefs::GetVifFieldDefs());
}

TEST(VifFieldDefsTest, EveryRowMatchesItsOwnNameAndHasOneGroupPerListLocation) {
  for (std::size_t number = 1; number <= Table().size(); ++number) {
    const VifFieldDef& row = Row(number);
    const std::string name = Narrow(row.name);
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::regex_match(name, row.pattern));
    // The outermost location has no number in the field name, so a pattern has one group fewer
    // than its row has locations. Row 257 has three locations, and SVID1_Mode2_Enter_SOP gives two
    // groups, 1 and 2.
    std::size_t used = 0;
    for (const EVifLocation location : row.locations) used += location != eVifLocNone ? 1 : 0;
    const std::size_t groups = row.pattern.mark_count();
    // With no location, used - 1 would wrap around to the largest size_t, so that row is handled
    // apart.
    if (used > 0) {
      EXPECT_EQ(groups, used - 1);
    } else {
      EXPECT_EQ(number, 267u) << "only OptionalContent has no location";
    }
  }
}

TEST(VifFieldDefsTest, NamesWithPositionsMatchTheirRow) {
  // Groups are listed from left to right. A number that is left out still counts as a group and
  // reads as empty text, as in Src_PDO_Voltage. The lower-case src_pdo_voltage3 shows that case
  // does not matter.
  const struct {
    const char* name;
    std::size_t row;
    std::vector<std::string> groups;
  } cases[] = {
      {"Src_PDO_Voltage", 234, {""}},
      {"Src_PDO_Voltage12", 234, {"12"}},
      {"src_pdo_voltage3", 234, {"3"}},
      {"Cable_SOP''_Controller", 184, {}},
      {"Cable_SOP_PP_Controller", 184, {}},
      {"USB4_PCIe_Endpoint2_Vendor_ID1", 228, {"2", "1"}},
      {"SVID1_Mode2_Enter_SOP", 257, {"1", "2"}},
      {"SVID1_Mode2_Enter", 264, {"1", "2"}},
      {"SVID3", 260, {"3"}},
      {"Active_Cable_Optically_Isolated", 198, {}},
      {"Active_Cable_Optically_Isololated", 271, {}},
      {"Connector_Type", 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::smatch> groups;
    const std::string name = c.name;
    const std::vector<std::size_t> rows = MatchingRows(name, &groups);
    // Exactly one row may match, and this must hold before groups[0] is read. The extra 1 in the
    // size below is group 0, the whole match.
    ASSERT_EQ(rows, std::vector<std::size_t>{c.row});
    ASSERT_EQ(groups[0].size(), c.groups.size() + 1);
    for (std::size_t group = 0; group < c.groups.size(); ++group) EXPECT_EQ(groups[0][group + 1].str(), c.groups[group]);
  }
  EXPECT_TRUE(MatchingRows("Connector_Type2").empty());
  const std::array<EVifLocation, 3> sopMode{eVifLocComponent, eVifLocSopSvid, eVifLocSopSvidMode};
  EXPECT_EQ(Row(257).locations, sopMode);
  const std::array<EVifLocation, 3> none{eVifLocNone, eVifLocNone, eVifLocNone};
  EXPECT_EQ(Row(267).locations, none);
}

// --- agreement with the schema and the reader -------------------------------

// The list element and the item element that hold the fields of a location.
struct Container {
  const char* list;  // null for the top-level parts
  const char* item;
};

const std::map<EVifLocation, Container>& Containers() {
  static const std::map<EVifLocation, Container> containers = {
      {eVifLocProduct, {nullptr, "Product"}},          {eVifLocComponent, {nullptr, "Component"}},
      {eVifLocRouter, {"USB4RouterList", "Usb4Router"}}, {eVifLocRouterPcie, {"PCIeEndpointList", "PCIeEndpoint"}},
      {eVifLocSrcPdo, {"SrcPdoList", "SrcPDO"}},         {eVifLocSnkPdo, {"SnkPdoList", "SnkPDO"}},
      {eVifLocSopSvid, {"SOPSVIDList", "SOPSVID"}},      {eVifLocSopSvidMode, {"SOPSVIDModeList", "SOPSVIDMode"}},
      {eVifLocCableSvid, {"CableSVIDList", "CableSVID"}}, {eVifLocCableSvidMode, {"CableSVIDModeList", "CableSVIDMode"}},
  };
  return containers;
}

// Writes the fields whose innermost location is `levels[depth]` inside one
// item of that location, then the lists one level deeper.
std::string Item(const std::vector<EVifLocation>& levels, std::size_t depth) {
  const Container& container = Containers().at(levels[depth]);
  std::string text = "<" + std::string(container.item) + ">";
  for (const VifFieldDef& row : Table()) {
    std::vector<EVifLocation> rowLevels;
    for (const EVifLocation location : row.locations) {
      if (location != eVifLocNone) rowLevels.push_back(location);
    }
    // Takes the rows whose path equals `levels` exactly, so a field of {Component, SrcPdo} is
    // written at depth 1, not at depth 0. The size test comes first so that std::equal does not
    // read past the end of `levels`.
    if (rowLevels.size() != depth + 1 || !std::equal(rowLevels.begin(), rowLevels.end(), levels.begin())) continue;
    const std::string name = Narrow(row.name);
    if (name == "Certification_Type") continue;  // read from the top of the file
    text += "<" + name + " value=\"1\">" + name + "</" + name + ">";
  }
  // Every deeper list that some row reaches through this item.
  std::set<EVifLocation> deeper;
  for (const VifFieldDef& row : Table()) {
    // The bound is tested before the index, since a row has three slots; at depth 2 nothing is
    // added and the recursion ends. The set keeps a list from being written once per row that uses
    // it.
    if (depth + 1 < 3 && row.locations[depth + 1] != eVifLocNone &&
        std::equal(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(depth + 1), row.locations.begin())) {
      deeper.insert(row.locations[depth + 1]);
    }
  }
  for (const EVifLocation location : deeper) {
    // The next path is one longer than this one: {Component} at depth 0 leads to {Component,
    // SopSvid} at depth 1, then to {Component, SopSvid, SopSvidMode} at depth 2. A nested location
    // needs a list name in Containers, because a null one cannot become a string.
    std::vector<EVifLocation> next(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(depth + 1));
    next.push_back(location);
    const Container& list = Containers().at(location);
    text += "<" + std::string(list.list) + ">" + Item(next, depth + 1) + "</" + list.list + ">";
  }
  return text + "</" + container.item + ">";
}

TEST(VifFieldDefsTest, ShippedSchemaAcceptsEveryFieldWhereTheReaderGivesItItsLocations) {
  std::string text = "<?xml version=\"1.0\"?>\n<VIF xmlns=\"urn:orvane:tarkel:VendorInfoFile\">";
  text += "<VIF_App><Description>Every field</Description></VIF_App>";
  for (std::size_t number = 1; number <= 8; ++number) {
    const std::string name = Narrow(Row(number).name);
    text += "<" + name + ">" + name + "</" + name + ">";
  }
  text += Item({eVifLocProduct}, 0) + Item({eVifLocComponent}, 0);
  text += "<OptionalContent xmlns=\"urn:orvane:tarkel:VendorInfoFileOptionalContent\"/></VIF>\n";
  xmltest::TempFolder folder;
  const auto path = folder.Write("every_field.xml", text);

  const CVendorInfoFile model(path);
  std::map<std::string, const CVIFField*> read;
  const VifFieldList fields = model.GetFields();
  // The map points into *fields, so `fields` must live as long as `read`. For a repeated name,
  // emplace keeps the first field.
  for (const CVIFField& field : *fields) read.emplace(field.Name(), &field);

  for (const VifFieldDef& row : Table()) {
    const std::string name = Narrow(row.name);
    SCOPED_TRACE(name);
    if (name == "OptionalContent" || name == "VIF_Producer") {
      EXPECT_EQ(read.count(name), 0u) << "not read by the model";
      continue;
    }
    // Has to end the test on a missing name, because read[name] would insert a null pointer and
    // the next line would follow it.
    ASSERT_EQ(read.count(name), 1u);
    const VifIndexPath& path = read[name]->Indexes();
    for (std::size_t level = 0; level < 3; ++level) EXPECT_EQ(path[level].first, row.locations[level]);
  }
  EXPECT_EQ(model.ComponentCount(), 1u);
}

}  // namespace
