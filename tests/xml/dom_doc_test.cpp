// CDOMDoc over libxml2: schema sets, loading and validation with every error
// and its line, refusal of external entities, the node and attribute
// primitives, the generic walk and XPath with declared prefixes.
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <benchcore/xml/DOMDoc.h>
#include <corekit/exceptions.h>

#include "XmlTestSupport.h"

using testing::HasSubstr;
using testing::StartsWith;
using xmltest::Narrow;
using xmltest::TempFolder;
using xmltest::Wide;

namespace {

constexpr char kSuiteNs[] = "urn:kx:test:suite";
constexpr char kPartNs[] = "urn:kx:test:part";

const char kSuiteSchema[] = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:t="urn:kx:test:suite" xmlns:p="urn:kx:test:part"
           targetNamespace="urn:kx:test:suite" elementFormDefault="qualified">
  <xs:import namespace="urn:kx:test:part"/>
  <xs:element name="TestSuite">
    <xs:complexType mixed="true">
      <xs:sequence>
        <xs:element name="Group" minOccurs="0" maxOccurs="unbounded">
          <xs:complexType mixed="true">
            <xs:sequence>
              <xs:element name="Item" type="t:ItemType" minOccurs="0" maxOccurs="unbounded"/>
            </xs:sequence>
            <xs:attribute name="label" type="xs:string"/>
            <xs:attribute name="name" type="xs:string"/>
          </xs:complexType>
        </xs:element>
        <xs:element ref="p:Part" minOccurs="0"/>
      </xs:sequence>
      <xs:attribute name="products" type="xs:string"/>
      <xs:anyAttribute namespace="##other" processContents="skip"/>
    </xs:complexType>
  </xs:element>
  <xs:complexType name="ItemType">
    <xs:attribute name="count" type="xs:int" use="required"/>
  </xs:complexType>
</xs:schema>
)";

const char kPartSchema[] = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:kx:test:part"
           elementFormDefault="qualified">
  <xs:element name="Part" type="xs:string"/>
</xs:schema>
)";

const char kValidSuite[] = R"(<?xml version="1.0"?>
<t:TestSuite xmlns:t="urn:kx:test:suite" xmlns:p="urn:kx:test:part">
  <t:Group label="first"><t:Item count="1"/></t:Group>
  <p:Part>spare</p:Part>
</t:TestSuite>
)";

// A DOM with its protected primitives opened for the tests.
class TestDoc : public CDOMDoc {
 public:
  using CDOMDoc::CDOMDoc;
  using CDOMDoc::ConfirmElementName;
  using CDOMDoc::GetAllAttributes;
  using CDOMDoc::GetAttribute;
  using CDOMDoc::GetAttributeList;
  using CDOMDoc::GetChildList;
  using CDOMDoc::GetChildNode;
  using CDOMDoc::GetNodeName;
  using CDOMDoc::GetNodeType;
  using CDOMDoc::HasChildren;
  using CDOMDoc::IsNodeComment;
  using CDOMDoc::MakeDisplayString;
};

class DomDocTest : public testing::Test {
 protected:
  CDOMDoc::SchemaList SuiteSchemas() const {
    return {{Wide(m_folder.Write("part.xsd", kPartSchema).string()), Wide(kPartNs)},
            {Wide(m_folder.Write("suite.xsd", kSuiteSchema).string()), Wide(kSuiteNs)}};
  }

  // A document without schemas: loading checks well-formedness only.
  static TestDoc PlainDoc() { return TestDoc(CDOMDoc::SchemaList{}); }

  std::string ErrorTexts(const CDOMDoc& doc) const {
    std::string all;
    if (doc.DOMError() == nullptr) return all;
    for (const auto& entry : doc.DOMError()->AllErrors()) all += Narrow(entry.reason) + "\n";
    return all;
  }

  TempFolder m_folder;
};

// --- schemas ---------------------------------------------------------------

TEST_F(DomDocTest, SchemaSetWithCrossNamespaceReferenceCompilesAndValidates) {
  CDOMDoc doc(SuiteSchemas());
  EXPECT_EQ(doc.XMLVersion(), 6u);
  EXPECT_EQ(doc.DOMError(), nullptr);
  EXPECT_TRUE(doc.ValidateDoc(m_folder.Write("good.xml", kValidSuite))) << ErrorTexts(doc);
  ASSERT_NE(doc.DOMError(), nullptr);
  EXPECT_EQ(doc.DOMError()->ErrorCode(), 0);
  EXPECT_TRUE(doc.DOMError()->AllErrors().empty());
}

TEST_F(DomDocTest, SchemaProblemsFailConstructionWithDomDocCreateException) {
  struct Case {
    const char* what;
    std::string schemaText;  // empty: the file is not written
    std::string nameSpace;
    const char* expectedPart;
  };
  const Case cases[] = {
      {"missing file", "", kPartNs, "cannot be read"},
      {"not well formed", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">", kPartNs, ""},
      {"not a schema", "<root/>", kPartNs, ""},
      {"wrong namespace", kPartSchema, "urn:kx:test:other", ""},
      {"reference to a namespace not in the set", kSuiteSchema, kSuiteNs, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path path = m_folder.Path() / "schema.xsd";
    std::filesystem::remove(path);
    if (!c.schemaText.empty()) m_folder.Write("schema.xsd", c.schemaText);
    try {
      CDOMDoc doc(CDOMDoc::SchemaEntry{Wide(path.string()), Wide(c.nameSpace)});
      ADD_FAILURE() << "no exception";
    } catch (const KXDOMDocException& error) {
      EXPECT_THAT(error.what(), StartsWith("DOM Doc Create Exception - "));
      EXPECT_THAT(error.what(), HasSubstr(c.expectedPart));
    }
  }
}

TEST_F(DomDocTest, SchemaWithoutNamespaceIsAddedUnderTheEmptyNamespace) {
  const auto schema = m_folder.Write("plain.xsd", R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="plain"><xs:complexType><xs:attribute name="n" type="xs:int"/></xs:complexType></xs:element>
</xs:schema>)");
  CDOMDoc doc(CDOMDoc::SchemaEntry{Wide(schema.string()), u""});
  EXPECT_TRUE(doc.ValidateDoc(m_folder.Write("ok.xml", "<plain n=\"3\"/>")));
  EXPECT_FALSE(doc.ValidateDoc(m_folder.Write("bad.xml", "<plain n=\"three\"/>")));
}

// --- loading and validation ------------------------------------------------

TEST_F(DomDocTest, MissingMalformedAndInvalidFilesReturnFalseWithEveryErrorAndItsLine) {
  CDOMDoc doc(SuiteSchemas());

  EXPECT_FALSE(doc.ValidateDoc(m_folder.Path() / "absent.xml"));
  ASSERT_NE(doc.DOMError(), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(doc.DOMError()->ErrorCode()), KX_E_FILE_NOT_FOUND);
  EXPECT_THAT(Narrow(doc.DOMError()->Reason()), HasSubstr("absent.xml"));
  EXPECT_EQ(doc.GetRootElement(), nullptr);

  EXPECT_FALSE(doc.ValidateDoc(m_folder.Write("broken.xml", "<?xml version=\"1.0\"?>\n<t:TestSuite xmlns:t=\"urn:kx:test:suite\">\n<t:Group>\n</t:TestSuite>\n")));
  ASSERT_NE(doc.DOMError(), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(doc.DOMError()->ErrorCode()), KX_E_XML_PARSE);
  EXPECT_EQ(doc.DOMError()->Line(), 4);
  EXPECT_GT(doc.DOMError()->LinePos(), 0);
  EXPECT_THAT(Narrow(doc.DOMError()->Url()), HasSubstr("broken.xml"));
  EXPECT_EQ(doc.GetRootElement(), nullptr);

  const char invalid[] = R"(<?xml version="1.0"?>
<t:TestSuite xmlns:t="urn:kx:test:suite">
  <t:Group><t:Item count="one"/></t:Group>
  <t:Group>
    <t:Item/>
  </t:Group>
  <t:Bogus/>
</t:TestSuite>
)";
  EXPECT_FALSE(doc.ValidateDoc(m_folder.Write("invalid.xml", invalid)));
  ASSERT_NE(doc.DOMError(), nullptr);
  const auto& errors = doc.DOMError()->AllErrors();
  ASSERT_EQ(errors.size(), 3u) << ErrorTexts(doc);
  EXPECT_EQ(errors[0].line, 3);
  EXPECT_THAT(Narrow(errors[0].reason), HasSubstr("count"));
  EXPECT_EQ(errors[1].line, 5);
  EXPECT_EQ(errors[2].line, 7);
  EXPECT_THAT(Narrow(errors[2].reason), HasSubstr("Bogus"));
  for (const auto& error : errors) EXPECT_EQ(static_cast<uint32_t>(error.errorCode), KX_E_XML_INVALID);
  EXPECT_EQ(doc.GetRootElement(), nullptr) << "nothing stays loaded after a failure";

  doc.FailedLoadCleanup();
  EXPECT_EQ(doc.DOMError(), nullptr);
}

TEST_F(DomDocTest, ErrorLinesBeyondSixteenBitsAreKept) {
  std::string text = "<?xml version=\"1.0\"?>\n<t:TestSuite xmlns:t=\"urn:kx:test:suite\">\n";
  for (int line = 3; line < 70000; ++line) text += "<t:Group/>\n";
  text += "<t:Group><t:Item count=\"x\"/></t:Group>\n</t:TestSuite>\n";
  CDOMDoc doc(SuiteSchemas());
  EXPECT_FALSE(doc.ValidateDoc(m_folder.Write("long.xml", text)));
  ASSERT_NE(doc.DOMError(), nullptr);
  EXPECT_EQ(doc.DOMError()->Line(), 70000);
}

TEST_F(DomDocTest, DirectoriesAndPipesAreRefusedWithoutBlocking) {
  CDOMDoc doc(CDOMDoc::SchemaList{});
  EXPECT_FALSE(doc.ValidateDoc(m_folder.Path()));
  const std::filesystem::path pipe = m_folder.Path() / "pipe.xml";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(doc.ValidateDoc(pipe));
  EXPECT_THAT(Narrow(doc.DOMError()->Reason()), HasSubstr("not a regular file"));
}

TEST_F(DomDocTest, LoadingAnotherFileReplacesTheDocument) {
  TestDoc doc = PlainDoc();
  ASSERT_TRUE(doc.ValidateDoc(m_folder.Write("a.xml", "<first/>")));
  EXPECT_EQ(doc.GetNodeName(doc.GetRootElement()), u"first");
  ASSERT_TRUE(doc.ValidateDoc(m_folder.Write("b.xml", "<second/>")));
  EXPECT_EQ(doc.GetNodeName(doc.GetRootElement()), u"second");
}

// Counts every attempt of libxml2 to load an external resource.
std::atomic<int> g_externalLoads{0};
xmlExternalEntityLoader g_defaultLoader = nullptr;
xmlParserInputPtr CountingLoader(const char* url, const char* id, xmlParserCtxtPtr context) {
  ++g_externalLoads;
  return g_defaultLoader(url, id, context);
}

TEST_F(DomDocTest, ExternalEntitiesAreRefusedWithoutBeingRead) {
  const auto secret = m_folder.Write("secret.txt", "TOP-SECRET-CONTENT");
  const std::string documents[] = {
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY xxe SYSTEM \"" + secret.string() + "\">\n]>\n<r>&xxe;</r>\n",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY % pe SYSTEM \"" + secret.string() + "\">\n%pe;\n]>\n<r/>\n",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!NOTATION n SYSTEM \"x\">\n<!ENTITY u SYSTEM \"" + secret.string() +
          "\" NDATA n>\n]>\n<r/>\n",
  };
  g_defaultLoader = xmlGetExternalEntityLoader();
  xmlSetExternalEntityLoader(&CountingLoader);
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    g_externalLoads = 0;
    CDOMDoc doc(CDOMDoc::SchemaList{});
    EXPECT_FALSE(doc.ValidateDoc(m_folder.Write("entity.xml", text)));
    ASSERT_NE(doc.DOMError(), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(doc.DOMError()->ErrorCode()), KX_E_XML_ENTITY);
    EXPECT_THAT(Narrow(doc.DOMError()->Reason()), HasSubstr("External entity"));
    EXPECT_EQ(doc.DOMError()->Line(), 3 + (text.find("NOTATION") != std::string::npos ? 1 : 0));
    EXPECT_THAT(ErrorTexts(doc), testing::Not(HasSubstr("TOP-SECRET")));
    EXPECT_EQ(g_externalLoads.load(), 0);
  }
  xmlSetExternalEntityLoader(g_defaultLoader);
}

TEST_F(DomDocTest, ExternalDtdSubsetIsNeverRead) {
  g_defaultLoader = xmlGetExternalEntityLoader();
  xmlSetExternalEntityLoader(&CountingLoader);
  g_externalLoads = 0;
  const auto dtd = m_folder.Write("outer.dtd", "<!ENTITY injected \"from outside\">");
  CDOMDoc doc(CDOMDoc::SchemaList{});
  doc.ValidateDoc(m_folder.Write("dtd.xml", "<!DOCTYPE r SYSTEM \"" + dtd.string() + "\">\n<r/>\n"));
  EXPECT_EQ(g_externalLoads.load(), 0);
  xmlSetExternalEntityLoader(g_defaultLoader);
}

TEST_F(DomDocTest, EachDocumentCollectsItsOwnErrorsOnItsOwnThread) {
  const auto good = m_folder.Write("good.xml", kValidSuite);
  std::vector<std::filesystem::path> bad;
  for (int i = 0; i < 4; ++i) {
    std::string text = "<?xml version=\"1.0\"?>\n<t:TestSuite xmlns:t=\"urn:kx:test:suite\">\n";
    for (int line = 0; line < i; ++line) text += "<t:Group/>\n";
    text += "<t:Group><t:Item count=\"x\"/></t:Group>\n</t:TestSuite>\n";
    bad.push_back(m_folder.Write("bad" + std::to_string(i) + ".xml", text));
  }
  const CDOMDoc::SchemaList schemas = SuiteSchemas();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      CDOMDoc doc(schemas);
      for (int round = 0; round < 25; ++round) {
        if (!doc.ValidateDoc(good)) ++mismatches;
        if (doc.ValidateDoc(bad[i]) || doc.DOMError()->AllErrors().size() != 1 || doc.DOMError()->Line() != 3 + i) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// --- node and attribute primitives -----------------------------------------

TEST_F(DomDocTest, AttributesAreFoundWithoutTheirPrefix) {
  TestDoc doc = PlainDoc();
  ASSERT_TRUE(doc.ValidateDoc(m_folder.Write("attr.xml",
                                             R"(<t:TestSuite xmlns:t="urn:a" xmlns:p="urn:b" p:products="a">)"
                                             R"(<Other plain="1"/><Both xmlns:vif="urn:vif" vif="attr" x="" y="2"/>)"
                                             R"(</t:TestSuite>)")));
  DOMElementPtr root = doc.GetRootElement();
  EXPECT_EQ(doc.GetAttribute(root, u"products"), u"a");
  EXPECT_EQ(doc.GetAttribute(root, u"p:products"), u"");

  CDOMNodeList children;
  int32_t length = 0;
  doc.GetChildList(root, children, length, nullptr);
  ASSERT_EQ(length, 2);
  EXPECT_EQ(doc.GetAttribute(children.Item(0), u"products"), u"");

  DOMElementPtr both = children.Item(1);
  // The namespace declaration counts as an attribute named "vif" and comes
  // first: the first match answers GetAttribute, the later one wins the map.
  EXPECT_EQ(doc.GetAttribute(both, u"vif"), u"urn:vif");
  const CDOMDoc::AttributeMap all = doc.GetAllAttributes(both);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all.at(u"vif"), u"attr");
  EXPECT_EQ(all.at(u"x"), u"");
  EXPECT_EQ(all.at(u"y"), u"2");

  CDOMAttributeList list;
  doc.GetAttributeList(both, list);
  EXPECT_EQ(list.Length(), 4);
  EXPECT_THROW(list.LocalName(4), KXDOMDocException);
}

TEST_F(DomDocTest, NamesIgnoreThePrefixButNotTheCase) {
  TestDoc doc = PlainDoc();
  ASSERT_TRUE(doc.ValidateDoc(m_folder.Write("names.xml", R"(<t:TestSuite xmlns:t="urn:a"><testsuite/></t:TestSuite>)")));
  DOMElementPtr root = doc.GetRootElement();
  EXPECT_EQ(doc.GetNodeName(root), u"TestSuite");
  EXPECT_TRUE(doc.ConfirmElementName(root, u"TestSuite"));
  EXPECT_FALSE(doc.ConfirmElementName(root, u"testsuite"));
  EXPECT_FALSE(doc.ConfirmElementName(root, u"TestSuit"));
  CDOMNodeList children;
  int32_t length = 0;
  doc.GetChildList(root, children, length, nullptr);
  EXPECT_FALSE(doc.ConfirmElementName(children.Item(0), u"TestSuite"));
}

TEST_F(DomDocTest, ChildListsCountTextAndCommentsButNotIndentation) {
  TestDoc doc = PlainDoc();
  ASSERT_TRUE(doc.ValidateDoc(m_folder.Write("children.xml", "<r>\n  <a/>\n  <!-- note -->\n  <b/>text\n</r>\n")));
  DOMElementPtr root = doc.GetRootElement();
  EXPECT_TRUE(doc.HasChildren(root));
  CDOMNodeList children;
  int32_t length = 0;
  int32_t nonComments = -1;
  doc.GetChildList(root, children, length, &nonComments);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(nonComments, 3);
  EXPECT_EQ(doc.GetNodeType(children.Item(0)), DOMNodeType::Element);
  EXPECT_TRUE(doc.IsNodeComment(children.Item(1)));
  EXPECT_EQ(doc.GetNodeType(children.Item(3)), DOMNodeType::Text);
  EXPECT_EQ(doc.GetNodeName(children.Item(3)), u"#text");
  EXPECT_EQ(doc.GetChildNode(length, children), nullptr);
  EXPECT_EQ(doc.GetChildNode(-1, children), nullptr);
  EXPECT_FALSE(doc.HasChildren(children.Item(0)));
}

TEST_F(DomDocTest, NullNodesRaiseThePointerError) {
  TestDoc doc = PlainDoc();
  CDOMNodeList list;
  int32_t length = 0;
  const auto code = [](const auto& call) {
    try {
      call();
    } catch (const KXComError& error) {
      return error.Error();
    }
    return 0u;
  };
  EXPECT_EQ(code([&] { doc.GetNodeName(nullptr); }), KX_E_POINTER);
  EXPECT_EQ(code([&] { doc.HasChildren(nullptr); }), KX_E_POINTER);
  EXPECT_EQ(code([&] { doc.GetChildList(nullptr, list, length, nullptr); }), KX_E_POINTER);
  EXPECT_EQ(code([&] { doc.GetAttribute(nullptr, u"x"); }), KX_E_POINTER);
  EXPECT_EQ(code([&] { doc.SelectNodes(nullptr, "*"); }), KX_E_POINTER);
  EXPECT_EQ(doc.GetRootElement(), nullptr);
}

TEST_F(DomDocTest, DisplayTextPrefersLabelThenNameThenElementName) {
  TestDoc doc = PlainDoc();
  EXPECT_EQ(doc.MakeDisplayString(u"el", {{u"label", u"L"}, {u"name", u"N"}}), u"L");
  EXPECT_EQ(doc.MakeDisplayString(u"el", {{u"name", u"N"}}), u"N");
  EXPECT_EQ(doc.MakeDisplayString(u"el", {{u"other", u"O"}}), u"el");
  EXPECT_EQ(doc.MakeDisplayString(u"el", {{u"label", u""}, {u"name", u"N"}}), u"<<Unknown element>>");
  EXPECT_EQ(doc.MakeDisplayString(u"", {}), u"<<Unknown element>>");
}

TEST_F(DomDocTest, GenericWalkListsElementsInPreOrderWithTheirDepth) {
  TestDoc doc = PlainDoc();
  ASSERT_TRUE(doc.ValidateDoc(
      m_folder.Write("walk.xml", R"(<a><b label="x"><c/></b><!-- skipped --><d name="y">text<?pi data?></d></a>)")));
  EXPECT_TRUE(doc.ParseDoc());
  const CDOMDoc::NodeDisplayList expected = {{1, u"a"}, {2, u"x"}, {3, u"c"}, {2, u"y"}};
  EXPECT_EQ(doc.GetNodes(), expected);
  EXPECT_TRUE(doc.ParseDoc());
  EXPECT_EQ(doc.GetNodes().size(), 8u) << "a second walk appends";
}

// --- XPath -----------------------------------------------------------------

TEST_F(DomDocTest, XPathUsesOnlyTheDeclaredPrefixes) {
  CDOMDoc doc(SuiteSchemas());
  doc.SetSelectionNamespaces(u"xmlns:t='urn:kx:test:suite' xmlns:q=\"urn:kx:test:part\"");
  ASSERT_TRUE(doc.ValidateDoc(m_folder.Write("good.xml", kValidSuite)));
  DOMElementPtr root = doc.GetRootElement();
  EXPECT_EQ(doc.SelectNodes(root, "t:Group").Length(), 1);
  EXPECT_EQ(doc.SelectNodes(root, "t:Group/t:Item").Length(), 1);
  ASSERT_NE(doc.SelectSingleNode(root, "q:Part"), nullptr);
  EXPECT_EQ(doc.GetText(doc.SelectSingleNode(root, "q:Part")), u"spare");
  EXPECT_EQ(doc.SelectSingleNode(root, "t:Missing"), nullptr);
  EXPECT_EQ(doc.SelectNodes(root, "Group").Length(), 0) << "unprefixed names have no namespace";

  for (const char* bad : {"p:Part", "t:Group[", "count(t:Group)"}) {
    SCOPED_TRACE(bad);
    try {
      doc.SelectNodes(root, bad);
      ADD_FAILURE() << "no exception";
    } catch (const KXComError& error) {
      EXPECT_EQ(error.Error(), KX_E_XML_XPATH);
      EXPECT_THAT(error.what(), HasSubstr(bad));
    }
  }
  EXPECT_EQ(doc.SelectNodes(root, "t:Group").Length(), 1) << "the document stays usable after an error";

  EXPECT_THROW(doc.SetSelectionNamespaces(u"xmlns:t=urn:unquoted"), KXComError);
}

TEST(ComErrorTest, TextOrCode) {
  EXPECT_STREQ(KXComError(0x80070005u).what(), "COM Error Code 0x80070005");
  EXPECT_FALSE(KXComError(0x80070005u).HasMessage());
  EXPECT_STREQ(KXComError(KX_E_FAIL, "it failed").what(), "it failed");
  CComSessionMgr session;
  CComSessionMgr other(2);
  other = session;
}

}  // namespace
