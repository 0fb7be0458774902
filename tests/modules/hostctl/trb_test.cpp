// The TRB model: typed views over the words of a TRB of their type only, and
// both dumps of every class for every TRB type against golden text.
#include "suite_fixture.h"

#include <hostctl/trb.h>


#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace hostctltest {
namespace {

// The words every golden dump was made from; Control carries the type.
constexpr uint32_t kD0 = 0xA5C3F17E, kD1 = 0x5566778C, kD2 = 0x9ABCDEF0;
// The type sits in bits 10 to 15, and the fixed bits leave that field clear: 0x2A3 stays below bit
// 10 and 0xB7D5 fills the upper half. Type 6 gives 0xB7D51AA3. A type above 63 would run into the
// upper half and spoil the pattern the golden text was made from.
constexpr uint32_t ControlOf(uint32_t type) { return 0xB7D50000u | (type << 10) | 0x2A3u; }

// Builds a TRB of the class named in the golden header, then fills its words with the fixed
// pattern. A name that matches no class leaves the pointer null, which the caller asserts on.
std::unique_ptr<CXHCITrb> Make(const std::string& cls, uint32_t type) {
  std::unique_ptr<CXHCITrb> trb;
  if (cls == "CXHCITrb") trb = std::make_unique<CXHCITrb>();
  if (cls == "CXHCILinkTrb") trb = std::make_unique<CXHCILinkTrb>();
  if (cls == "CXHCICommandTrb") trb = std::make_unique<CXHCICommandTrb>(type);
  if (cls == "CXHCITransferTrb") trb = std::make_unique<CXHCITransferTrb>(type);
  if (cls == "CXHCIEventTrb") {
    auto event = std::make_unique<CXHCIEventTrb>();
    // These two are kept outside the four words, so the word pattern below does not set them. They
    // need fixed values of their own because the event dump prints them too.
    event->interrupter = 7;
    event->physicalAddress = 0x0000001234567890ull;
    trb = std::move(event);
  }
  // This overwrites what the constructor put into the words. The link and event constructors take
  // no type, so the control word is what gives each class the type under test.
  if (trb) {
    trb->words[0] = kD0;
    trb->words[1] = kD1;
    trb->words[2] = kD2;
    trb->words[3] = ControlOf(type);
  }
  return trb;
}

struct GoldenDump {
  std::string cls;
  uint32_t type = 0;
  bool oneLine = false;
  std::string text;
};

// A header line such as "== CXHCIEventTrb 32 DumpLine" opens a new entry, and the lines up to the
// next header become its text. Lines before the first header are dropped. A file that cannot be
// opened yields an empty vector, not an error.
std::vector<GoldenDump> ReadGolden() {
  std::ifstream in(std::string(KX_SOURCE_ROOT) + "/tests/modules/hostctl/golden/trb_dumps.txt");
  std::vector<GoldenDump> dumps;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      std::istringstream header(line.substr(3));
      GoldenDump dump;
      std::string kind;
      header >> dump.cls >> dump.type >> kind;
      // Any other word after the type, or none, selects the full dump.
      dump.oneLine = kind == "DumpLine";
      dumps.push_back(dump);
    } else if (!dumps.empty()) {
      // getline strips the newline, so it is put back to match the logged text. A last line
      // without one gains it here.
      dumps.back().text += line + "\n";
    }
  }
  return dumps;
}

class TrbDumpTest : public SuiteFixture {};

TEST_F(TrbDumpTest, EveryClassPrintsEveryTypeAsTheGoldenTextSays) {
  const std::vector<GoldenDump> dumps = ReadGolden();
  // Without this check a missing golden file would leave the loop below with nothing to compare,
  // and the test would pass.
  ASSERT_GE(dumps.size(), 80u) << "golden file not found or cut short";
  for (const GoldenDump& golden : dumps) {
    std::unique_ptr<CXHCITrb> trb = Make(golden.cls, golden.type);
    ASSERT_NE(trb, nullptr) << golden.cls;
    // The log gathers lines from every dump in this test, so it is emptied before each one to keep
    // the counts and the joined text per entry.
    log->lines.clear();
    if (golden.oneLine) {
      trb->DumpLine(0x04000000u);
      EXPECT_EQ(log->lines.size(), 1u) << golden.cls << " " << golden.type;
    } else {
      trb->Dump(0x08000000u);
      // A full dump logs one heading and then one line for each of the four words.
      EXPECT_EQ(log->lines.size(), 5u) << golden.cls << " " << golden.type;
    }
    std::string text;
    for (const CaptureLogger::Line& line : log->lines) {
      // The two kinds of dump are given different status values, so a dump that ignores its
      // argument shows up here.
      EXPECT_EQ(line.status, golden.oneLine ? 0x04000000u : 0x08000000u);
      text += line.text;
    }
    EXPECT_EQ(text, golden.text) << golden.cls << " " << golden.type << (golden.oneLine ? " DumpLine" : " Dump");
  }
}

TEST_F(TrbDumpTest, TheEmptyEventTakesTheRowForAnyOtherType) {
  // A fresh event has type 0, which has no row of its own and so falls to the disallowed text.
  CXHCIEventTrb().DumpLine(0x04000000u);
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0].text,
            "00000000 00000000 00000000 00000000 Intr=0 Type=0 CCode=0 C=0 [Disallowed Event Type]\n");
}

// A Short Packet Transfer Event with 16 bytes left, slot 1, endpoint 3.
TEST_F(TrbDumpTest, AShortPacketTransferEventShowsItsCodeLengthSlotAndEndpoint) {
  CXHCIEventTrb event;
  event.physicalAddress = 0x2000;
  event.words[0] = 0x00451000;
  // Code 13 in the top byte over a length of 16 gives 0x0D000010, the third word in the text
  // below.
  event.words[2] = (13u << 24) | 16u;
  // Slot 1, endpoint 3, type 32 (32 << 10 is 0x8000) and the cycle bit add up to 0x01038001.
  event.words[3] = (1u << 24) | (3u << 16) | (32u << 10) | 1u;
  event.Dump(0x04000000u);
  ASSERT_EQ(log->lines.size(), 5u);
  EXPECT_EQ(log->All(),
            "Event TRB (Interrupter=0) Physical address 00002000 00000000\n\n"
            " 00451000 TRB Pointer Lo\n\n"
            " 00000000 TRB Pointer Hi\n\n"
            " 0D000010 CompletionCode=13 TRBTransferLength=16\n\n"
            " 01038001 SlotID=1 EndpointID=3 Type=32 ED=0 C=1\n\n");
}

TEST_F(TrbDumpTest, ACommandTrbOfTheLinkTypePrintsAsDisallowed) {
  // The constructor accepts the link type, and the dump is what rejects it: 6 << 10 is the 0x1800
  // shown, with C=0 because the cycle bit was not set.
  CXHCICommandTrb(kTrbLink).Dump(0x04000000u);
  EXPECT_EQ(log->All(),
            "Command TRB\n\n 00000000\n\n 00000000\n\n 00000000\n\n 00001800 Type=6[Disallowed Event Type] C=0\n\n");
}

TEST(TrbDumpNoSuiteTest, WritesNothingWithoutALogger) {
  // Dumps find their logger through the current suite, so clearing it leaves them nowhere to
  // write. They must then return quietly.
  SetCurrentSuite(nullptr);
  EXPECT_NO_THROW(CXHCITransferTrb(1).Dump(0x04000000u));
  EXPECT_NO_THROW(CXHCIEventTrb().DumpLine(0x04000000u));
}

TEST(TrbModelTest, TypesAreKeptToSixBits) {
  EXPECT_EQ(CXHCITransferTrb(65).Type(), 1u);
  EXPECT_EQ(CXHCICommandTrb(23 + 64).Type(), 23u);
  // The link constructor sets its own type and leaves the other bits of the control word zero.
  EXPECT_EQ(CXHCILinkTrb().words[3], 6u << 10);
  const CXHCIEventTrb empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.physicalAddress, 0u);
  EXPECT_EQ(empty.interrupter, 0u);
}

struct ViewCase {
  uint32_t type;
  // A pointer to a member function, so one test body can open a different view for each case.
  TrbView (CXHCITrb::*view)();
  bool allowed;
};

class TrbViewTest : public testing::TestWithParam<ViewCase> {};

TEST_P(TrbViewTest, OpensOnlyOnItsOwnType) {
  CXHCITransferTrb trb(GetParam().type);
  if (GetParam().allowed) {
    EXPECT_NO_THROW((trb.*GetParam().view)());
  } else {
    // The exception is caught by hand because its status and message are checked as well, not just
    // its type.
    try {
      (trb.*GetParam().view)();
      ADD_FAILURE() << "no throw for type " << GetParam().type;
    } catch (const CXHCITestException& e) {
      EXPECT_EQ(e.Status(), 0x80000000u);
      EXPECT_TRUE(e.Message().empty()) << "fail without a message";
    }
  }
}

// Each view is tried on its own type and on one it must refuse, mostly a neighbouring number, so
// an off-by-one in the type check would be caught.
INSTANTIATE_TEST_SUITE_P(Views, TrbViewTest,
                         testing::Values(ViewCase{1, &CXHCITrb::AsNormal, true},
                                         ViewCase{2, &CXHCITrb::AsNormal, false},
                                         ViewCase{2, &CXHCITrb::AsSetupStage, true},
                                         ViewCase{3, &CXHCITrb::AsSetupStage, false},
                                         ViewCase{3, &CXHCITrb::AsDataStage, true},
                                         ViewCase{4, &CXHCITrb::AsDataStage, false},
                                         ViewCase{4, &CXHCITrb::AsStatusStage, true},
                                         ViewCase{1, &CXHCITrb::AsStatusStage, false},
                                         ViewCase{33, &CXHCITrb::AsCommandCompletionEvent, true},
                                         ViewCase{32, &CXHCITrb::AsCommandCompletionEvent, false}));

// A change through a view is a change of the TRB itself, as its dump shows.
TEST_F(TrbDumpTest, AChangeThroughAViewShowsInTheDump) {
  CXHCITransferTrb trb(kTrbNormal);
  TrbView normal = trb.AsNormal();
  // The low half goes to word 0 and the high half to word 1, hence 12345678 00000001 in the dump.
  normal.SetPointer(0x0000000112345678ull);
  // Length 512 (0x200), TD size 3 at bit 17 (0x60000) and interrupter 2 at bit 22 (0x800000) make
  // word 2 equal to 0x00860200. IOC (0x20) and CH (0x10) join type 1 (0x400) in word 3 as 0x430.
  normal.Set(trb_fields::normal::kTransferLength, 512);
  normal.Set(trb_fields::normal::kTdSize, 3);
  normal.Set(trb_fields::normal::kInterrupterTarget, 2);
  normal.Set(trb_fields::normal::kIoc, 1);
  normal.Set(trb_fields::normal::kCh, 1);
  EXPECT_EQ(normal.Get(trb_fields::normal::kTransferLength), 512u);
  trb.DumpLine(0x04000000u);
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0].text,
            "12345678 00000001 00860200 00000430 Intr=2 TDSize=3 Len=512 Type=1 IDT=0 IOC=1 CH=1 NS=0 ISP=0 ENT=0 "
            "C=0 [Normal]\n");
  CXHCIEventTrb completion;
  // The type has to be set first, because opening the view on a TRB of another type throws.
  completion.SetType(kTrbCommandCompletionEvent);
  TrbView view = completion.AsCommandCompletionEvent();
  view.Set(trb_fields::completion::kCode, 1);
  view.Set(trb_fields::completion::kSlotId, 5);
  EXPECT_EQ(completion.CompletionCode(), 1u);
  // The slot ID is the top byte of word 3, read here directly so the check does not depend on the
  // view.
  EXPECT_EQ(completion.words[3] >> 24, 5u);
}

}  // namespace
}  // namespace hostctltest
