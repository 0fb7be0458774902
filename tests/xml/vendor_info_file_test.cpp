// CVendorInfoFile over the fixture files: field order and paths, producer
// fallback, true/false mapping, component numbering across appended files,
// queries and their exception texts, failures that keep the model intact.
#include <cstdlib>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <benchcore/xml/DOMDocVIF.h>
#include <benchcore/xml/VendorInfoFile.h>
#include <corekit/exceptions.h>

#include "XmlTestSupport.h"

// Allocation failure on demand: armed with a count, the next allocations
// succeed that many times and then throw std::bad_alloc once.
namespace {
// Per thread, so that allocations on other threads do not use up the count. The value -1 means
// disarmed.
thread_local long g_allocationsBeforeFailure = -1;
}  // namespace

// Out of line, so that the compiler never pairs an inlined free() with new.
[[gnu::noinline]] void* operator new(std::size_t size) {
  // Armed with 3, the count goes 3, 2, 1, 0 over three successful allocations and the fourth
  // throws. Disarming comes before the throw, so that unwinding and the test framework can
  // allocate again.
  if (g_allocationsBeforeFailure == 0) {
    g_allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (g_allocationsBeforeFailure > 0) --g_allocationsBeforeFailure;
  // malloc(0) may return null, which would look like a failure here, while operator new must
  // return a usable pointer even for size zero.
  if (void* block = std::malloc(size != 0 ? size : 1)) return block;
  throw std::bad_alloc();
}
// The blocks come from malloc above, so both the plain and the sized form of delete must hand them
// to free.
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

using testing::HasSubstr;
using xmltest::Narrow;
using xmltest::VifFixture;

constexpr uint64_t kAny = CVIFField::INDEX_NOT_SPECIFIED;
constexpr VifLocationIndex kEmpty = CVIFField::UNSPECIFIED_INDEX;
// As a filter this path restricts nothing: a query with it looks at the fields of every level.
const VifIndexPath kNoPath{kEmpty, kEmpty, kEmpty};

VifIndexPath PathOf(std::initializer_list<VifLocationIndex> entries) {
  VifIndexPath path{kEmpty, kEmpty, kEmpty};
  std::size_t level = 0;
  // Entries fill the path from the outermost level inwards and the remaining levels stay
  // unspecified. A path has three levels, so callers pass at most three entries.
  for (const VifLocationIndex& entry : entries) path[level++] = entry;
  return path;
}

std::string FileNameOf(const CVendorInfoFile& model) { return Narrow(model.FileName()); }

template <class Call>
std::string ThrownText(Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  // A marker instead of an empty string, so that a call which fails to throw shows up clearly in
  // the comparison.
  return "<no exception>";
}

class VendorInfoFileTest : public testing::Test {
 protected:
  const std::string m_basic = VifFixture("basic.xml").string();
  const std::string m_described = VifFixture("described.xml").string();
};

TEST_F(VendorInfoFileTest, FieldsComeInFileOrderWithTheirPaths) {
  const CVendorInfoFile model(m_basic);
  const VifFieldList fields = model.GetFields();
  // Repeated names are told apart by their path alone. Numbering differs by level: products and
  // routers start at 0, while components, PDOs, SVIDs, modes and PCIe endpoints start at 1.
  const std::vector<std::pair<std::string, VifIndexPath>> expected = {
      {"VIF_Producer", PathOf({{eVifLocVIF, 0}})},
      {"VIF_Specification", PathOf({{eVifLocVIF, 0}})},
      {"Vendor_Name", PathOf({{eVifLocVIF, 0}})},
      {"Model_Part_Number", PathOf({{eVifLocVIF, 0}})},
      {"TID", PathOf({{eVifLocVIF, 0}})},
      {"Certification_Type", PathOf({{eVifLocProduct, 0}})},
      {"Product_VID", PathOf({{eVifLocProduct, 0}})},
      {"USB4_Dock", PathOf({{eVifLocProduct, 0}})},
      {"USB4_Router_ID", PathOf({{eVifLocProduct, 0}, {eVifLocRouter, 0}})},
      {"USB4_Silicon_VID", PathOf({{eVifLocProduct, 0}, {eVifLocRouter, 0}})},
      {"USB4_PCIe_Endpoint_Vendor_ID", PathOf({{eVifLocProduct, 0}, {eVifLocRouter, 0}, {eVifLocRouterPcie, 1}})},
      {"USB4_PCIe_Endpoint_Vendor_ID", PathOf({{eVifLocProduct, 0}, {eVifLocRouter, 0}, {eVifLocRouterPcie, 2}})},
      {"USB4_Router_ID", PathOf({{eVifLocProduct, 0}, {eVifLocRouter, 1}})},
      {"Port_Label", PathOf({{eVifLocComponent, 1}})},
      {"Connector_Type", PathOf({{eVifLocComponent, 1}})},
      {"USB_PD_Support", PathOf({{eVifLocComponent, 1}})},
      {"Captive_Cable", PathOf({{eVifLocComponent, 1}})},
      {"Num_Src_PDOs", PathOf({{eVifLocComponent, 1}})},
      {"Type_C_Can_Act_As_Device", PathOf({{eVifLocComponent, 1}})},
      {"Src_PDO_Supply_Type", PathOf({{eVifLocComponent, 1}, {eVifLocSrcPdo, 1}})},
      {"Src_PDO_Voltage", PathOf({{eVifLocComponent, 1}, {eVifLocSrcPdo, 1}})},
      {"Src_PDO_Supply_Type", PathOf({{eVifLocComponent, 1}, {eVifLocSrcPdo, 2}})},
      {"Src_PDO_Voltage", PathOf({{eVifLocComponent, 1}, {eVifLocSrcPdo, 2}})},
      {"Snk_PDO_Voltage", PathOf({{eVifLocComponent, 1}, {eVifLocSnkPdo, 1}})},
      {"SVID_SOP", PathOf({{eVifLocComponent, 1}, {eVifLocSopSvid, 1}})},
      {"SVID_SOP", PathOf({{eVifLocComponent, 1}, {eVifLocSopSvid, 2}})},
      {"SVID_Mode_Enter_SOP", PathOf({{eVifLocComponent, 1}, {eVifLocSopSvid, 2}, {eVifLocSopSvidMode, 1}})},
      {"Connector_Type", PathOf({{eVifLocComponent, 2}})},
      {"Device_Speed", PathOf({{eVifLocComponent, 2}})},
      {"SVID", PathOf({{eVifLocComponent, 2}, {eVifLocCableSvid, 1}})},
      {"SVID_Mode_Enter", PathOf({{eVifLocComponent, 2}, {eVifLocCableSvid, 1}, {eVifLocCableSvidMode, 1}})},
  };
  // The loop indexes both lists, so a difference in length has to end the test here.
  ASSERT_EQ(fields->size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ((*fields)[index].Name(), expected[index].first);
    EXPECT_EQ((*fields)[index].Indexes(), expected[index].second);
  }
  EXPECT_EQ(model.Count(), expected.size());
  EXPECT_EQ(model.ComponentCount(), 2u);
  EXPECT_EQ(FileNameOf(model), m_basic);
}

TEST_F(VendorInfoFileTest, ProducerFallsBackToVendorNameAndVersion) {
  const CVendorInfoFile model(m_basic);
  const CVIFField producer = model.GetFields()->front();
  EXPECT_STREQ(producer.Name(), "VIF_Producer");
  // Joined from the vendor of the program that wrote the file and its version with \" -- \"
  // between them. The vendor here is the text under VIF_App, not the Vendor_Name field, whose
  // value is \"Acme\".
  EXPECT_STREQ(producer.Value(), "Acme Tools -- 1.4");
  EXPECT_STREQ(producer.Description(), "Acme Tools -- 1.4");
  EXPECT_FALSE(producer.IsNumeric());

  const CVIFField specification = model.GetUniqueField("^VIF_Specification$", kNoPath);
  EXPECT_STREQ(specification.Value(), "Version 3.2");
  EXPECT_FALSE(specification.IsNumeric());

  const CVendorInfoFile described(m_described);
  const CVIFField first = described.GetFields()->front();
  EXPECT_STREQ(first.Name(), "Description");
  EXPECT_STREQ(first.Value(), "Written by hand");
  // This field has no index at all, whereas the general fields of the other file carry VIF index
  // 0.
  EXPECT_EQ(first.IndexCount(), 0u);
  // Without anything to fall back on, the field is left out instead of being added with an empty
  // value.
  EXPECT_EQ(described.Count("^VIF_Producer$", kNoPath), 0u);
}

TEST_F(VendorInfoFileTest, ValuesTrueFalseAndTexts) {
  const CVendorInfoFile model(m_basic);
  // GetUniqueField throws unless exactly one field matches, so this shortcut suits only names that
  // occur once in the file. Connector_Type occurs in both components and therefore needs a path
  // below.
  const auto field = [&model](const char* pattern) { return model.GetUniqueField(pattern, kNoPath); };

  const CVIFField pd = field("^USB_PD_Support$");
  // The value is normalised to 1 or 0 while the description keeps a readable word, and that word
  // varies: YES, Off and NO all occur in this test.
  EXPECT_STREQ(pd.Value(), "1");
  EXPECT_STREQ(pd.Description(), "YES");
  EXPECT_TRUE(pd.IsNumeric());
  EXPECT_EQ(pd.GetNumericValue(), 1u);

  const CVIFField captive = field("^Captive_Cable$");
  EXPECT_STREQ(captive.Value(), "0");
  EXPECT_STREQ(captive.Description(), "Off");

  const CVIFField dock = field("^USB4_Dock$");
  EXPECT_STREQ(dock.Description(), "NO");
  EXPECT_EQ(dock.GetNumericValue(), 0u);

  const CVIFField connector = model.GetUniqueField("^Connector_Type$", {eVifLocComponent, 1}, kEmpty, kEmpty);
  EXPECT_STREQ(connector.Value(), "2");
  EXPECT_STREQ(connector.Description(), "Type-C");
  EXPECT_TRUE(connector.IsNumeric());
  EXPECT_EQ(connector.GetNumericValue(), 2u);

  const CVIFField pdos = field("^Num_Src_PDOs$");
  EXPECT_FALSE(pdos.IsNumeric()) << "a text without value attribute is not numeric";
  // Not being numeric does not lose the content: the text can still be read as the value.
  EXPECT_STREQ(pdos.Value(), "15");

  EXPECT_EQ(field("^Product_VID$").GetNumericValue(), 0x1A2Bu);
  // A numeric field is written bare and keeps its hexadecimal spelling; a text field, as in the
  // next check, is put in quotes.
  EXPECT_STREQ(field("^Product_VID$").MakeOutputString().c_str(), "Product_VID=0x1A2B");
  EXPECT_STREQ(field("^Vendor_Name$").MakeOutputString().c_str(), "Vendor_Name=\"Acme\"");
}

TEST_F(VendorInfoFileTest, ListItemQueries) {
  const CVendorInfoFile model(m_basic);
  // The 14 are six fields of the component itself, four of its two source PDOs, one of its sink
  // PDO and three of its SOP SVIDs, including the one mode.
  EXPECT_EQ(model.GetComponent(1)->size(), 14u) << "the component's lists are included";
  EXPECT_EQ(model.GetComponent(2)->size(), 4u);
  // The wildcard still requires some component: 14 and 4 fields make 18, and the 13 general,
  // product and router fields stay out.
  EXPECT_EQ(model.GetComponent(kAny)->size(), 18u);
  EXPECT_EQ(model.GetSrcPdo(1, 2)->size(), 2u);
  EXPECT_STREQ(model.GetSrcPdo(1, 2)->at(1).Description(), "9V");
  EXPECT_EQ(model.GetSrcPdo(1, kAny)->size(), 4u);
  // A query without a match returns an empty list, not a null one and not an exception.
  EXPECT_EQ(model.GetSrcPdo(2, kAny)->size(), 0u);
  EXPECT_EQ(model.GetSnkPdo(1, 1)->size(), 1u);
  // Router numbers start at 0. Router 0 has two fields of its own and two endpoint IDs from the
  // level below, which makes 4.
  EXPECT_EQ(model.GetRouter(0)->size(), 4u);
  EXPECT_EQ(model.GetRouter(1)->size(), 1u);
  EXPECT_EQ(model.GetPcieEndpointIds(0, 2)->size(), 1u);
  EXPECT_EQ(model.GetPcieEndpointIds(0, 2)->front().GetNumericValue(), 0x10DEu);
  // An SVID query takes in the modes below it, here SVID_SOP and one mode field. The mode query
  // that follows returns the mode field alone.
  EXPECT_EQ(model.GetSopSvid(1, 2)->size(), 2u);
  EXPECT_EQ(model.GetSopSvidMode(1, 2, 1)->size(), 1u);
  EXPECT_EQ(model.GetCableSvid(2, 1)->size(), 2u);
  EXPECT_EQ(model.GetCableSvidMode(2, 1, 1)->size(), 1u);
}

TEST_F(VendorInfoFileTest, PatternQueriesInNarrowAndWideForm) {
  const CVendorInfoFile model(m_basic);
  // The lower-case pattern finds both fields, so names are matched without regard to case.
  EXPECT_EQ(model.Count("^connector_type$", kNoPath), 2u);
  EXPECT_EQ(model.Count(u"^Connector_Type$", kNoPath), 2u);
  EXPECT_EQ(model.Count("Connector", kNoPath), 0u) << "the whole name must match";
  // Name and path must both match: the file has four Src_PDO fields, and the path keeps the two of
  // the first PDO.
  EXPECT_EQ(model.Count("^Src_PDO_.*$", {eVifLocComponent, 1}, {eVifLocSrcPdo, 1}, kEmpty), 2u);
  // A null pattern accepts any name, which leaves the path as the only filter. The cast is needed
  // because a bare nullptr would fit the narrow and the wide overload alike.
  EXPECT_EQ(model.Count(static_cast<const char16_t*>(nullptr), {eVifLocComponent, 2}, kEmpty, kEmpty), 4u);
  EXPECT_EQ(model.GetFields(u"^SVID_SOP$", kNoPath)->size(), 2u);
  EXPECT_EQ(model.GetUniqueField(u"^Device_Speed$", kEmpty, kEmpty, kEmpty).GetNumericValue(), 1u);
  // A pattern that does not compile reaches the caller as std::regex_error and is not taken for a
  // pattern without matches.
  EXPECT_THROW(model.Count("([", kNoPath), std::regex_error);
  EXPECT_THROW(model.GetFields("*", kNoPath), std::regex_error);
}

TEST_F(VendorInfoFileTest, UniqueAndSingleFieldTexts) {
  const CVendorInfoFile model(m_basic);
  EXPECT_EQ(ThrownText([&] { model.GetUniqueField("^Nope$", kNoPath); }),
            "Couldn't find field in \"" + m_basic + "\" that matched with \"^Nope$\".");
  EXPECT_EQ(ThrownText([&] { model.GetUniqueField("^Connector_Type$", kNoPath); }),
            "2 fields in \"" + m_basic + "\" matched with \"^Connector_Type$\".");
  EXPECT_THROW(model.GetUniqueField("^Nope$", kNoPath), KXRunTimeException);

  const VifSingleField none = model.GetSingleField("^Nope$", kNoPath);
  EXPECT_FALSE(none.second);
  EXPECT_TRUE(none.first.IsNumeric());
  // With no match the flag is false and the field is a placeholder whose number is the unspecified
  // index. Callers must test the flag before they use the field.
  EXPECT_EQ(none.first.GetULongNumericValue(), kAny);
  const VifSingleField one = model.GetSingleField(u"^TID$", kNoPath);
  EXPECT_TRUE(one.second);
  EXPECT_STREQ(one.first.Value(), "1234");
  // Only the missing field is tolerated. Several matches still throw, with the same text as
  // GetUniqueField.
  EXPECT_EQ(ThrownText([&] { model.GetSingleField("^SVID_SOP$", kNoPath); }),
            "2 fields in \"" + m_basic + "\" matched with \"^SVID_SOP$\".");
}

TEST_F(VendorInfoFileTest, FirstFieldsSearchComponentsInOrder) {
  const CVendorInfoFile model(m_basic);
  const VifFieldList speed = model.GetFirstFields("^Device_Speed$", kEmpty, kEmpty);
  ASSERT_EQ(speed->size(), 1u);
  // Component 1 has no Device_Speed, so the search moves on and returns the fields of component 2.
  EXPECT_EQ(speed->front().Index(eVifLocComponent), 2u);
  // Both components have this field, but the search ends at the first component with a match, so
  // the front field is that of component 1.
  EXPECT_EQ(model.GetFirstFields(u"^Connector_Type$", kEmpty, kEmpty)->front().GetNumericValue(), 2u);
  EXPECT_TRUE(model.GetFirstFields("^Nope$", kEmpty, kEmpty)->empty());

  EXPECT_EQ(model.GetFirstUniqueField("^Device_Speed$", kEmpty, kEmpty).GetNumericValue(), 1u);
  try {
    // With no match in any component this throws std::out_of_range, unlike GetUniqueField, which
    // throws KXRunTimeException. A handler for one does not cover the other.
    model.GetFirstUniqueField("^Nope$", kEmpty, kEmpty);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "invalid vector subscript");
  }
  // The first of several names the pattern twice (the unique field names the
  // file, then the pattern).
  EXPECT_EQ(ThrownText([&] { model.GetFirstUniqueField("^Src_PDO_Voltage$", kEmpty, kEmpty); }),
            "2 fields in \"^Src_PDO_Voltage$\" matched with \"^Src_PDO_Voltage$\".");
  // The model has no component to search, so the exception shows that the pattern is compiled even
  // when there is nothing to match it with.
  EXPECT_THROW(CVendorInfoFile().GetFirstFields("([", kEmpty, kEmpty), std::regex_error);
}

TEST_F(VendorInfoFileTest, AppendedFilesContinueTheComponentNumbers) {
  CVendorInfoFile model(m_basic);
  const uint64_t before = model.Count();
  model.Append(m_described.c_str());
  EXPECT_EQ(model.ComponentCount(), 3u);
  EXPECT_EQ(FileNameOf(model), m_basic) << "the first file keeps its name";
  // The appended file's only component was number 1 there and is renumbered to 3, following the
  // two already present.
  const VifFieldList third = model.GetComponent(3);
  ASSERT_EQ(third->size(), 2u);
  EXPECT_STREQ(third->front().Name(), "Connector_Type");
  // ComponentIndex counts from 0, so the component queried as number 3 reports 2.
  EXPECT_EQ(third->front().ComponentIndex(), 2u);
  // Two of the four new fields belong to component 3; the other two are Description and a second
  // Vendor_Name, which makes that name ambiguous in the next check.
  EXPECT_EQ(model.Count(), before + 4);
  EXPECT_EQ(ThrownText([&] { model.GetUniqueField("^Vendor_Name$", kNoPath); }),
            "2 fields in \"" + m_basic + "\" matched with \"^Vendor_Name$\".");

  // A null or an empty path is accepted and changes nothing.
  model.Append(nullptr);
  model.Append("");
  EXPECT_EQ(model.ComponentCount(), 3u);

  CVendorInfoFile fromEmpty;
  fromEmpty.Append(m_described.c_str());
  // A model without a name takes that of the first file appended to it.
  EXPECT_EQ(FileNameOf(fromEmpty), m_described);
  EXPECT_EQ(fromEmpty.ComponentCount(), 1u);
}

TEST_F(VendorInfoFileTest, UnreadableFilesAreNotValidVendorInfoFiles) {
  const std::string files[] = {VifFixture("absent.xml").string(), VifFixture("malformed.xml").string(),
                               VifFixture("invalid.xml").string(), VifFixture("external_entity.xml").string(),
                               VifFixture("internal_entities.xml").string()};
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    try {
      // The braces matter: with parentheses this line would declare a function taking a path named
      // file, and nothing would be loaded.
      CVendorInfoFile model{std::filesystem::path(file)};
      ADD_FAILURE() << "no exception";
    } catch (const KXRunTimeException& error) {
      // Whatever went wrong, the caller gets the same sentence with only the path changing. The
      // detailed reason has to be read from the document's DOMError.
      EXPECT_EQ(std::string(error.what()), file + " is not a valid Vendor Info File.");
      EXPECT_THAT(error.what(), testing::Not(HasSubstr("SECRET")));
    }
  }
}

// A file may declare entities of its own: their text stands where they are
// named, in content and in attributes.
TEST_F(VendorInfoFileTest, EntitiesTheFileDeclaresAreReplacedByTheirText) {
  const CVendorInfoFile model{VifFixture("declared_entity.xml")};
  EXPECT_STREQ(model.GetUniqueField("^Vendor_Name$", kNoPath).Value(), "Second Source Ltd");
  // This covers the attribute case, since only a field with a value attribute is numeric;
  // Vendor_Name above covers the content.
  EXPECT_EQ(model.GetUniqueField("^Connector_Type$", kNoPath).GetNumericValue(), 0u);
}

// Entities that grow far beyond the file (each one ten of the one before)
// are refused, naming the file: loading stays linear in the file's size.
TEST_F(VendorInfoFileTest, EntitiesThatGrowFarBeyondTheFileAreRefused) {
  const std::string file = VifFixture("internal_entities.xml").string();
  CDOMDocVIF document;
  // The document is used directly, because it returns false and keeps the reason, while
  // CVendorInfoFile replaces the reason with its general sentence.
  EXPECT_FALSE(document.ValidateDoc(file));
  ASSERT_NE(document.DOMError(), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(document.DOMError()->ErrorCode()), KX_E_XML_PARSE);
  EXPECT_THAT(Narrow(document.DOMError()->Reason()), HasSubstr("entity"));
  EXPECT_THAT(Narrow(document.DOMError()->Url()), HasSubstr("internal_entities.xml"));
}

TEST_F(VendorInfoFileTest, FailedAppendLeavesTheModelAsItWas) {
  CVendorInfoFile model(m_basic);
  const uint64_t fields = model.Count();
  EXPECT_THROW(model.Append(VifFixture("invalid.xml").string().c_str()), KXRunTimeException);
  EXPECT_EQ(model.Count(), fields);
  EXPECT_EQ(model.ComponentCount(), 2u);

  // The model is a temporary that is gone after this statement, so the returned list has to keep
  // its fields alive by itself.
  const VifFieldList extra = CVendorInfoFile(m_described).GetFields();
  g_allocationsBeforeFailure = 3;  // fails while the fields are copied
  EXPECT_THROW(model.Append(*extra), std::bad_alloc);
  // Disarms the counter in case Append ended before using it up; otherwise the failure would hit a
  // later, unrelated allocation.
  g_allocationsBeforeFailure = -1;
  EXPECT_TRUE(model.HasModel());
  EXPECT_EQ(model.Count(), fields);
  EXPECT_EQ(FileNameOf(model), m_basic);
  // The same list is appended again without a failure. The total grows by exactly its size, so the
  // failed attempt left no partial copy behind.
  model.Append(*extra);
  EXPECT_EQ(model.Count(), fields + extra->size());
}

TEST_F(VendorInfoFileTest, EmptyPathAndFieldListsMakeModelsWithoutFileName) {
  // An empty path gives an empty model, whereas the path of an absent file throws.
  const CVendorInfoFile empty{std::filesystem::path()};
  EXPECT_EQ(empty.Count(), 0u);
  EXPECT_EQ(FileNameOf(empty), "");

  const VifFieldList source = CVendorInfoFile(m_basic).GetComponent(2);
  const CVendorInfoFile fromFields(*source);
  EXPECT_EQ(fromFields.Count(), 4u);
  // Components are counted when a file is read, not derived from the paths of the fields, so the
  // count stays 0 although these four fields carry component 2.
  EXPECT_EQ(fromFields.ComponentCount(), 0u);
  EXPECT_EQ(FileNameOf(fromFields), "");
  // A model without a file name calls itself \"this VIF\" in its messages.
  EXPECT_EQ(ThrownText([&] { fromFields.GetUniqueField("^Nope$", kNoPath); }),
            "Couldn't find field in \"this VIF\" that matched with \"^Nope$\".");
  // The list does hold a Device_Speed field, but the search runs over the counted components, and
  // there are none.
  EXPECT_TRUE(fromFields.GetFirstFields("^Device_Speed$", kEmpty, kEmpty)->empty()) << "no component was read";
}

TEST_F(VendorInfoFileTest, CopiesMovesAndObjectsWithoutModel) {
  CVendorInfoFile original(m_basic);
  CVendorInfoFile copy(original);
  EXPECT_EQ(copy.Count(), original.Count());
  EXPECT_EQ(copy.ComponentCount(), 2u);
  EXPECT_EQ(FileNameOf(copy), m_basic);

  CVendorInfoFile moved(std::move(original));
  EXPECT_FALSE(original.HasModel());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(FileNameOf(original), "");
  EXPECT_EQ(original.Count("^TID$", kNoPath), 0u) << "an object without model answers as an empty one";
  EXPECT_EQ(ThrownText([&] { original.GetUniqueField("^TID$", kNoPath); }),
            "Couldn't find field in \"this VIF\" that matched with \"^TID$\".");

  const CVendorInfoFile copyOfNothing(original);
  EXPECT_FALSE(copyOfNothing.HasModel());

  // Assigning from an object without a model also removes the model of the target.
  copy = original;
  EXPECT_FALSE(copy.HasModel());
  EXPECT_EQ(FileNameOf(copy), "");
  // Self-assignment is tried while the object has no model; the next line then shows that it can
  // still be assigned to.
  copy = copy;
  copy = moved;
  EXPECT_EQ(copy.Count(), moved.Count());

  CVendorInfoFile other(m_described);
  other = std::move(copy);
  // Before the move, other had one component and copy had two. Afterwards the counts have changed
  // places, so the source of a move assignment still holds a model, unlike the source of a move
  // construction.
  EXPECT_EQ(other.ComponentCount(), 2u);
  EXPECT_EQ(copy.ComponentCount(), 1u) << "move assignment exchanges the models";

  // A moved-from object can be used again: Append gives it a new model, and the component numbers
  // start afresh.
  original.Append(m_described.c_str());
  EXPECT_TRUE(original.HasModel());
  EXPECT_EQ(original.ComponentCount(), 1u);

  std::vector<CVendorInfoFile> models;
  // Nine insertions without a reserve make the vector grow and relocate its elements. The
  // alternating files, with 2 and 1 components, reveal a model that was lost or ended up in the
  // wrong place.
  for (int i = 0; i < 9; ++i) models.push_back(CVendorInfoFile(i % 2 == 0 ? m_basic : m_described));
  for (std::size_t i = 0; i < models.size(); ++i) EXPECT_EQ(models[i].ComponentCount(), i % 2 == 0 ? 2u : 1u);
}

// --- the vendor info file document -------------------------------------------

TEST(DomDocVifTest, QueriesUseTheVifPrefixAndNoOther) {
  CDOMDocVIF doc;
  ASSERT_TRUE(doc.ValidateDoc(VifFixture("basic.xml")));
  DOMElementPtr root = doc.GetRootElement();
  EXPECT_EQ(doc.SelectNodes(root, "vif:Component").Length(), 2);
  EXPECT_EQ(doc.GetText(doc.SelectSingleNode(root, "vif:VIF_App/vif:Vendor")), u"Acme Tools");
  // A prefix that is not registered is an XPath error and not an empty result, so a mistyped
  // prefix cannot pass for a missing element.
  for (const char* other : {"opt:OptionalContent", "x:Component"}) {
    try {
      doc.SelectNodes(root, other);
      ADD_FAILURE() << other;
    } catch (const KXComError& error) {
      EXPECT_EQ(error.Error(), KX_E_XML_XPATH);
    }
  }
  const CDOMDocVIF second;
  // Equal addresses show that the text is one shared object and is not built anew for each call or
  // document.
  EXPECT_EQ(&CDOMDocVIF::SelectionNamespaces(), &CDOMDocVIF::SelectionNamespaces());
  EXPECT_EQ(CDOMDocVIF::SelectionNamespaces(), u"xmlns:vif='urn:orvane:tarkel:VendorInfoFile'");
}

TEST(DomDocVifTest, SchemasComeFromTheStartUpFolderAndNeedEachOther) {
  const std::u16string main = CDOMDoc::MakeFullSchemaPath(CDOMDocVIF::VIF_SCHEMA_FILE);
  // A relative schema name is resolved against a folder, here the working directory, while the
  // absolute name below is returned unchanged. Comparing as paths leaves the spelling of
  // separators out of it.
  EXPECT_EQ(std::filesystem::path(Narrow(main)), std::filesystem::current_path() / "VendorInfoFile.xsd");
  EXPECT_EQ(CDOMDoc::MakeFullSchemaPath(u"/abs/other.xsd"), u"/abs/other.xsd");
  // Without the optional-content schema the vendor info file schema does not compile.
  try {
    // The schema is compiled in the constructor, so a missing dependency shows up here, before any
    // document is loaded.
    CDOMDoc alone(CDOMDoc::SchemaEntry{main, CDOMDocVIF::VIF_NAMESPACE});
    ADD_FAILURE() << "no exception";
  } catch (const KXDOMDocException& error) {
    EXPECT_THAT(error.what(), testing::StartsWith("DOM Doc Create Exception - "));
    EXPECT_THAT(error.what(), HasSubstr("OptionalContent"));
  }
}

}  // namespace
