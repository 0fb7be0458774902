// Archive round trips of messages, attributes, objects, masters and the document, and the
// refusal of archives that are not what they claim.
#include <medexchange/Archive.h>
#include <medexchange/Document.h>
#include <medexchange/Message.h>
#include <medexchange/Objects.h>

#include "bytes.h"

#include "OCTET_STRING.h"

#include <gtest/gtest.h>

namespace {

using namespace kx::medex;

// Stores the object in one archive and loads it from the bytes in a second one, which must then be
// used up. The caller owns the loaded object. Pass stored to inspect the raw bytes, which begin
// with the class header.
template <typename T>
std::unique_ptr<T> RoundTrip(T& original, Bytes* stored = nullptr) {
  CArchive out;
  out.WriteObject(&original);
  if (stored) *stored = out.Bytes();
  CArchive in(out.Bytes());
  CObject* loaded = in.ReadObject();
  EXPECT_EQ(in.Remaining(), 0u);
  auto* typed = dynamic_cast<T*>(loaded);
  EXPECT_NE(typed, nullptr);
  return std::unique_ptr<T>(typed);
}

// Offsets follow from the name length: 6 header bytes, then 13 (0x0D) name characters, so the
// fields start at byte 19. The sixteen bytes checked there end in the data length, 6 stored low
// byte first as 06 00 00 00.
TEST(ArchiveLayout, MessageFieldsAreLittleEndianWordsAndCountedStrings) {
  const uint8_t bytes[] = {0xE6, 0x00, 0x00, 0x02, 0x00, 0x00};
  C11073Message message(bytes, 6);
  message.m_strName = "Abort";
  Bytes stored;
  std::unique_ptr<C11073Message> loaded = RoundTrip(message, &stored);
  // New class tag, schema 0, the class name, then the fields.
  Bytes head = {0xFF, 0xFF, 0x00, 0x00, 0x0D, 0x00};
  EXPECT_EQ(Hex(Bytes(stored.begin(), stored.begin() + 6)), Hex(head));
  EXPECT_EQ(std::string(stored.begin() + 6, stored.begin() + 19), "C11073Message");
  Bytes fields(stored.begin() + 19, stored.begin() + 35);
  EXPECT_EQ(Hex(fields), "00 00 00 00 00 00 00 00 00 00 00 00 06 00 00 00");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->m_nDataLength, 6u);
  EXPECT_EQ(Bytes(loaded->m_pData, loaded->m_pData + 6), Bytes(bytes, bytes + 6));
  EXPECT_EQ(loaded->m_strName, "Abort");
  EXPECT_EQ(loaded->m_bReceived, 1u);
  EXPECT_EQ(loaded->m_nInvokeId, 0xFFFFFFFFu);
  EXPECT_EQ(loaded->m_nRefCount, 1);
}

// The length 300 is 0x012C and does not fit the single length byte, so FF announces a 16-bit
// length, stored as 2C 01.
TEST(ArchiveLayout, LongStringsTakeTheWordLength) {
  CArchive out;
  out.WriteString(std::string(300, 'a'));
  EXPECT_EQ(Hex(Bytes(out.Bytes().begin(), out.Bytes().begin() + 3)), "FF 2C 01");
  CArchive in(out.Bytes());
  EXPECT_EQ(in.ReadString(), std::string(300, 'a'));
}

TEST(ArchiveRoundTrip, AttributeKeepsFlagsTextAndValue) {
  std::unique_ptr<CAttribute> model(MakeSystemModelAttribute("Maker", "M1"));
  // Cleared on purpose, so that the loaded 0 beside m_bStatic's 1 shows the two flags are stored
  // apart.
  model->m_bPresent = 0;
  std::unique_ptr<CAttribute> loaded = RoundTrip(*model);
  EXPECT_EQ(loaded->m_nId, 2344u);
  EXPECT_EQ(loaded->m_bPresent, 0u);
  EXPECT_EQ(loaded->m_bStatic, 1u);
  EXPECT_EQ(loaded->m_strValue, model->m_strValue);
  EXPECT_NE(loaded->m_pValue, nullptr) << "the value is decoded from the XER text";
}

// With no text there is nothing to decode, so a null m_pValue after loading is the normal result
// here and not an error.
TEST(ArchiveRoundTrip, AttributeWithEmptyTextHasNoValue) {
  CAttribute empty;
  empty.m_nId = 2344;
  std::unique_ptr<CAttribute> loaded = RoundTrip(empty);
  EXPECT_EQ(loaded->m_pValue, nullptr);
}

TEST(ArchiveRoundTrip, MdsObjectKeepsItsReservedWordAndAttributes) {
  CMDSObject mds(0x10000, "Manager Medical Device System Configuration");
  mds.Initialize(1, nullptr);
  mds.m_nMdsReserved = 0xA5A5;
  // Any count other than 1 would do: it lets the check below tell a reset from a value carried
  // through the archive.
  mds.m_nRefCount = 3;
  std::unique_ptr<CMDSObject> loaded = RoundTrip(mds);
  EXPECT_EQ(loaded->m_nMdsReserved, 0xA5A5u);
  EXPECT_EQ(loaded->m_nHandle, 0x10000u);
  EXPECT_EQ(loaded->m_strName, mds.m_strName);
  EXPECT_EQ(loaded->m_nRefCount, 1) << "loading resets the holder count";
  // Has to be an ASSERT: the loop below steps through both lists together, and a longer loaded
  // list would run the original iterator past its end.
  ASSERT_EQ(loaded->m_attributes.size(), mds.m_attributes.size());
  auto original = mds.m_attributes.begin();
  for (CAttribute* attribute : loaded->m_attributes) {
    EXPECT_EQ(attribute->m_nId, (*original)->m_nId);
    EXPECT_EQ(attribute->m_strValue, (*original)->m_strValue);
    EXPECT_NE(attribute->m_pValue, nullptr) << attribute->m_nId;
    ++original;
  }
}

TEST(ArchiveRoundTrip, DocumentKeepsItsMastersAndFindsTheMdsAgain) {
  CArchive out;
  TheApp().m_pDocument->Serialize(out);
  CIEEE20601Doc loaded;
  ASSERT_TRUE(loaded.OnOpenDocument(out.Bytes()));
  // The master comes back by handle as a base pointer. The cast proves that the archive recreated
  // the derived class, and m_pMds proves that its link to the MDS object was restored.
  auto* master = dynamic_cast<CMasterObjectMDSObject*>(loaded.FindMaster(kManagerMdsHandle));
  ASSERT_NE(master, nullptr);
  ASSERT_NE(master->m_pMds, nullptr);
  EXPECT_EQ(master->m_pMds->m_attributes.size(), 10u);
  EXPECT_EQ(master->m_nKind, 1u);
  ASSERT_NE(loaded.m_pTransport, nullptr);
  EXPECT_EQ(loaded.m_pTransport->nKind, 2u);
}

// Half of the bytes are cut off, so loading fails part of the way through. OnOpenDocument must
// report this with false and leave both lists empty.
TEST(ArchiveRoundTrip, TruncatedDocumentFailsToOpenAndLeavesNothingHalfLoaded) {
  CArchive out;
  TheApp().m_pDocument->Serialize(out);
  Bytes cut(out.Bytes().begin(), out.Bytes().begin() + static_cast<long>(out.Bytes().size() / 2));
  CIEEE20601Doc loaded;
  EXPECT_FALSE(loaded.OnOpenDocument(cut));
  EXPECT_TRUE(loaded.m_masters.empty());
  EXPECT_TRUE(loaded.m_messages.empty());
}

struct BadArchiveCase {
  // Becomes the test name through the generator below, so it must be unique and hold only letters,
  // digits or underscores.
  const char* name;
  Bytes bytes;
};

class BadArchive : public ::testing::TestWithParam<BadArchiveCase> {};

TEST_P(BadArchive, IsRefusedWithAnArchiveError) {
  CArchive in(GetParam().bytes);
  // The delete runs only if an object is returned after all, so a failing case does not leak it.
  EXPECT_THROW(delete in.ReadObject(), ArchiveError);
}

// Each case breaks one rule of the header or the fields. WrongSchema says 1 where 0 is stored,
// ClassNeverNamed is the word 0x8005 with no class named before it, and the last message claims
// 0x7FFFFFFF data bytes with none following.
INSTANTIATE_TEST_SUITE_P(
    Archives, BadArchive,
    ::testing::Values(BadArchiveCase{"Empty", {}},
                      BadArchiveCase{"UnknownClass", {0xFF, 0xFF, 0x00, 0x00, 0x03, 0x00, 'F', 'o', 'o'}},
                      BadArchiveCase{"WrongSchema",
                                     {0xFF, 0xFF, 0x01, 0x00, 0x0A, 0x00, 'C', 'A', 't', 't', 'r', 'i', 'b', 'u',
                                      't', 'e'}},
                      BadArchiveCase{"TruncatedAttribute",
                                     {0xFF, 0xFF, 0x00, 0x00, 0x0A, 0x00, 'C', 'A', 't', 't', 'r', 'i', 'b', 'u',
                                      't', 'e', 0x01, 0x00}},
                      BadArchiveCase{"ClassNeverNamed", {0x05, 0x80}},
                      BadArchiveCase{"BackReference", {0x01, 0x00}},
                      BadArchiveCase{"MessageLengthPastTheEnd",
                                     {0xFF, 0xFF, 0x00, 0x00, 0x0D, 0x00, 'C', '1', '1', '0', '7', '3', 'M', 'e',
                                      's', 's', 'a', 'g', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF,
                                      0xFF, 0x7F}}),
    [](const auto& info) { return std::string(info.param.name); });

// An archive's direction is fixed by its constructor: without bytes it stores, with bytes it
// loads. The four bytes would be enough for a word, so the second refusal is about direction.
TEST(ArchiveDirection, StoringArchiveRefusesToLoad) {
  CArchive out;
  EXPECT_THROW(out.ReadU32(), ArchiveError);
  CArchive in(Bytes{1, 2, 3, 4});
  EXPECT_THROW(in.WriteU32(1), ArchiveError);
}

}  // namespace
