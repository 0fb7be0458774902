// The suite's choice of vendor info files with the fixture files: a device
// that is not a hub, an embedded hub, the reuse question answered Yes, two
// DFP files, a UFP file that cannot be loaded, a hub whose ports are all
// embedded, and the clean-up after success and after failure.
#include <gtest/gtest.h>

#include <memory>

#include <benchcore/Logger.h>
#include <corekit/exceptions.h>

#include "pd_fixtures.h"
#include "plugtests/checks.h"
#include "plugtests/exports.h"

namespace {

using namespace pdfix;
using namespace plug;

// The scripted answers of one test. The callbacks made by Services() read these fields when they
// are called, so a test sets them before Read(). Left at the defaults, the device is neither
// embedded nor a hub and both pickers are cancelled.
struct Operator {
  bool embedded = false;
  std::optional<std::string> ufpFile;    // none: the picker is cancelled
  bool hub = false;
  RETURN_CODE portRc = 0;
  uint8_t ports = 4;
  bool reuse = false;                    // Yes to the reuse question
  std::optional<std::vector<std::string>> dfpFiles;  // none: cancelled
};

class VifSelectionTest : public testing::Test {
 protected:
  // The callbacks capture the fixture by pointer, so the returned object must not outlive it. Only
  // the three prompts add to asked; dutIsHub and portCount answer silently, which is why the
  // expected lists in the tests hold prompts alone.
  VifSelectionServices Services() {
    VifSelectionServices services;
    services.askEmbedded = [this] {
      asked.push_back("embedded");
      return op.embedded;
    };
    services.selectUfpFile = [this](CSafeString& path) {
      asked.push_back("ufp picker");
      if (!op.ufpFile) return false;
      path = CSafeString(op.ufpFile->c_str());
      return true;
    };
    services.dutIsHub = [this] { return op.hub; };
    services.portCount = [this](uint8_t& count) {
      // The count is filled in even when portRc is a failure, so the return code is the only sign
      // that the number must not be used.
      count = op.ports;
      return op.portRc;
    };
    services.selectDfpFiles = [this](bool askFirst, PromptFileNames*& paths) {
      // With askFirst one entry stands for the whole exchange: after a No the files are handed
      // over in the same call, and no separate "dfp picker" entry follows.
      asked.push_back(askFirst ? "reuse question" : "dfp picker");
      // Yes returns true and leaves paths as the caller passed it. That alone tells reuse from a
      // file selection, which also returns true but points paths at the list.
      if (askFirst && op.reuse) return true;
      if (!op.dfpFiles) return false;
      // The caller receives only a pointer, so the names live in a fixture member that is still
      // there after the callback returns. Clearing it first keeps a second call from adding to the
      // names of the first.
      list.clear();
      for (const std::string& file : *op.dfpFiles) list.emplace_back(file.c_str());
      paths = &list;
      return true;
    };
    return services;
  }

  // Hands ReadVifs the addresses of the fixture's members, so a test reads the results from ufp,
  // dfp and embedded. Each set bit of mask takes one port off the exposed ones.
  TEST_STATUS Read(uint32_t mask) { return ReadVifs(log, mask, &ufp, &dfp, &embedded, Services()); }

  // The caller owns both models after ReadVifs. A test must therefore end with each pointer either
  // null, which delete ignores, or at a model of its own; one model shared by both would be
  // deleted twice.
  void TearDown() override {
    delete ufp;
    delete dfp;
  }

  Operator op;
  RecordingLog log;
  PromptFileNames list;  // the prompts' list
  std::vector<std::string> asked;
  // The starting value is not null, so a null found after Read() was written by ReadVifs. It is no
  // real object either: a test that never calls Read() has to reset both pointers before TearDown
  // deletes them.
  CVendorInfoFile* ufp = reinterpret_cast<CVendorInfoFile*>(0x1);  // cleared first
  CVendorInfoFile* dfp = reinterpret_cast<CVendorInfoFile*>(0x1);
  // Starts as true so that a false afterwards proves the flag was written.
  bool embedded = true;
};

TEST_F(VifSelectionTest, ADeviceThatIsNoHubGetsItsUfpFileAndAnEmptyDfpModel) {
  op.ufpFile = VifPath("pd-device-ufp.xml");
  EXPECT_EQ(Read(0), TEST_STATUS_SUCCESS);
  EXPECT_EQ(asked, (std::vector<std::string>{"embedded", "ufp picker"}));
  ASSERT_NE(ufp, nullptr);
  // Without a hub there are no DFP files to read, yet the caller still gets a model, empty and
  // separate from the UFP one, and not a null pointer.
  ASSERT_NE(dfp, nullptr);
  EXPECT_NE(ufp, dfp);
  EXPECT_EQ(ufp->ComponentCount(), 1u);
  EXPECT_EQ(dfp->Count(), 0u);
  EXPECT_FALSE(embedded);
  EXPECT_TRUE(log.Has("Loading fields from VIF: " + *op.ufpFile));
  EXPECT_TRUE(log.Has(*op.ufpFile + " loaded."));
  // The UFP count of the loaded file, written in the error format.
  const auto* count = log.Find("VIF has 1 Upstream Facing Port.");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->status, TEST_STATUS_INFO);
}

TEST_F(VifSelectionTest, AFileWithoutUfpIsWarnedAboutButLoaded) {
  // A file with only downstream ports is picked for a device that is no hub. Its UFP count is 0
  // where 1 is expected, which costs a warning but not the result.
  op.ufpFile = VifPath("pd-hub-dfp.xml");
  EXPECT_EQ(Read(0), TEST_STATUS_SUCCESS);
  EXPECT_EQ(log.At(TEST_STATUS_WARNING),
            std::vector<std::string>{"A non-embedded USB Device should have 1 Upstream Facing USB data Port."});
  // The count line keeps the colour of the error format whether or not the count is the expected
  // one.
  EXPECT_EQ(log.Find("VIF has 0 Upstream Facing Ports.")->format.crTextColor,
            DefaultErrorFormat().m_Format.crTextColor);
}

TEST_F(VifSelectionTest, NoUfpFileIsAnAbortLineButTheSelectionGoesOn) {
  // ufpFile is unset, so the picker reports a cancel. The abort status belongs to the log line
  // only; ReadVifs itself returns success and supplies an empty model.
  EXPECT_EQ(Read(0), TEST_STATUS_SUCCESS);
  EXPECT_EQ(log.At(TEST_STATUS_ABORT), std::vector<std::string>{"Vendor Info File not selected."});
  ASSERT_NE(ufp, nullptr);
  EXPECT_EQ(ufp->Count(), 0u);
}

TEST_F(VifSelectionTest, AUfpFileThatFailsToLoadLeavesBothContainersNull) {
  op.ufpFile = (kxtest::SourceDir() / "tests/fixtures/vif/invalid.xml").string();
  EXPECT_EQ(Read(0), TEST_STATUS_ABORT);
  EXPECT_EQ(ufp, nullptr);
  EXPECT_EQ(dfp, nullptr);
  // The load failure is recorded once in the log and comes back as a status; an exception leaving
  // ReadVifs would fail the test at the call.
  EXPECT_EQ(log.caught.size(), 1u);
  // The clean-up then has nothing to free and says nothing.
  tagKX_IOPTRS context{};
  EXPECT_EQ(PDCommon_CleanupVIFs(&context, &ufp, &dfp), TEST_STATUS_SUCCESS);
}

TEST_F(VifSelectionTest, AnEmbeddedHubIsNotAskedForAUfpFileNorTheReuseQuestion) {
  op.embedded = true;
  op.hub = true;
  // An embedded hub has no UFP file whose model could be reused, so the DFP picker is opened
  // directly, with askFirst false.
  op.dfpFiles = std::vector<std::string>{VifPath("pd-hub-dfp.xml")};
  EXPECT_EQ(Read(0), TEST_STATUS_SUCCESS);
  EXPECT_TRUE(embedded);
  EXPECT_EQ(asked, (std::vector<std::string>{"embedded", "dfp picker"}));
  EXPECT_TRUE(log.Has("Device Under Test is embedded, and cannot have a Vendor Info File (VIF) for its upstream facing port."));
  EXPECT_TRUE(log.Has("Hub Under Test has 4 exposed ports"));
  const auto* exposed = log.Find("Number of exposed Downstream Facing Ports as determined by tester:  4.");
  ASSERT_NE(exposed, nullptr);
  EXPECT_EQ(exposed->status, TEST_STATUS_INFO);
  EXPECT_EQ(exposed->format.crTextColor, KX_RGB(0, 0, 191));
  // The 4 components of the file equal the 4 exposed ports (4 ports, mask 0), so both count lines
  // are plain information and no warning follows.
  EXPECT_EQ(log.Find("Total Port Components in Downstream Facing Port VIFs: 4.")->status, TEST_STATUS_INFO);
  EXPECT_TRUE(log.At(TEST_STATUS_WARNING).empty());
  EXPECT_EQ(ufp->Count(), 0u);
  EXPECT_EQ(dfp->ComponentCount(), 4u);
}

TEST_F(VifSelectionTest, AnEmbeddedHubWhosePickerIsCancelledHasTooFewComponents) {
  op.embedded = true;
  op.hub = true;
  op.ports = 3;
  // Mask 0x1 marks one of the 3 ports as embedded, leaving 2 exposed. With no file chosen there
  // are 0 components, and 2 against 0 turns both count lines into errors and adds the mismatch
  // warning, while the result stays a success.
  EXPECT_EQ(Read(0x1), TEST_STATUS_SUCCESS);
  EXPECT_TRUE(log.Has("Vendor Info Files not selected."));
  EXPECT_EQ(log.At(TEST_STATUS_ERROR),
            (std::vector<std::string>{"Number of exposed Downstream Facing Ports as determined by tester:  2.",
                                      "Total Port Components in Downstream Facing Port VIFs: 0."}));
  const auto* mismatch = log.Find(
      "Port number mismatch: there must be a distinct Port Component for each accessible Downstream Facing Port");
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->status, TEST_STATUS_WARNING);
  EXPECT_EQ(mismatch->format.wWeight, 700);
  EXPECT_EQ(dfp->Count(), 0u) << "an empty copy of the empty UFP model";
}

TEST_F(VifSelectionTest, YesToTheReuseQuestionCopiesTheUfpModel) {
  op.hub = true;
  op.ufpFile = VifPath("pd-hub-ufp.xml");
  op.reuse = true;
  EXPECT_EQ(Read(0), TEST_STATUS_SUCCESS);
  EXPECT_EQ(asked, (std::vector<std::string>{"embedded", "ufp picker", "reuse question"}));
  ASSERT_NE(dfp, nullptr);
  // A different pointer with the same count shows a real copy, which TearDown needs because it
  // deletes both. The check for more than 0 keeps two empty models from passing as a copy.
  EXPECT_NE(dfp, ufp);
  EXPECT_EQ(dfp->Count(), ufp->Count());
  EXPECT_GT(dfp->Count(), 0u);
  // The copy is compared like any other: the hub's UFP file has no DFP component.
  EXPECT_TRUE(log.Has("Total Port Components in Downstream Facing Port VIFs: 0."));
  // The one warning goes with 4 exposed ports against 0 DFP components.
  EXPECT_EQ(log.At(TEST_STATUS_WARNING).size(), 1u);
}

TEST_F(VifSelectionTest, TwoDfpFilesAccumulateInOneModelInListOrder) {
  op.hub = true;
  op.ufpFile = VifPath("pd-hub-ufp.xml");
  op.dfpFiles = std::vector<std::string>{VifPath("pd-hub-dfp.xml"), VifPath("pd-device-ufp.xml")};
  EXPECT_EQ(Read(0), TEST_STATUS_SUCCESS);
  EXPECT_EQ(asked, (std::vector<std::string>{"embedded", "ufp picker", "reuse question"}));
  // The hub file brings 4 components and the device file 1, so the model holds 5. The total
  // compared with the ports is still 4, because the device file's component is not a downstream
  // facing one.
  EXPECT_EQ(dfp->ComponentCount(), 5u);
  const std::vector<std::string> infos = log.At(TEST_STATUS_INFO);
  // Both searches run over the same copy of the info lines, so comparing the two iterators
  // compares the places of the lines in the log.
  const auto first = std::find(infos.begin(), infos.end(), "Loading fields from VIF: " + VifPath("pd-hub-dfp.xml"));
  const auto second = std::find(infos.begin(), infos.end(), "Loading fields from VIF: " + VifPath("pd-device-ufp.xml"));
  ASSERT_NE(first, infos.end());
  ASSERT_NE(second, infos.end());
  EXPECT_LT(first, second);
  EXPECT_TRUE(log.Has("Total Port Components in Downstream Facing Port VIFs: 4."));
}

TEST_F(VifSelectionTest, ADfpFileThatFailsToLoadFreesBoth) {
  op.hub = true;
  op.ufpFile = VifPath("pd-hub-ufp.xml");
  // The second DFP file fails after the UFP file and the first DFP file have been loaded, so this
  // covers giving up models that are already filled.
  op.dfpFiles = std::vector<std::string>{VifPath("pd-hub-dfp.xml"), VifPath("missing.xml")};
  EXPECT_EQ(Read(0), TEST_STATUS_ABORT);
  EXPECT_EQ(ufp, nullptr);
  EXPECT_EQ(dfp, nullptr);
}

// One hub and the line expected for it. The line is matched with its singular or plural ending,
// and asked tells whether the DFP prompt should appear at all.
struct ExposedCase {
  const char* name;
  uint8_t ports;
  uint32_t mask;
  const char* line;
  bool asked;
};

// VifSelectionTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ExposedPortsTest : public VifSelectionTest, public testing::WithParamInterface<ExposedCase> {};

TEST_P(ExposedPortsTest, PortsLessTheEmbeddedOnes) {
  op.hub = true;
  op.ports = GetParam().ports;
  op.ufpFile = VifPath("pd-hub-ufp.xml");
  op.dfpFiles = std::vector<std::string>{VifPath("pd-hub-dfp.xml")};
  EXPECT_EQ(Read(GetParam().mask), TEST_STATUS_SUCCESS);
  EXPECT_TRUE(log.Has(GetParam().line)) << testing::PrintToString(log.Texts());
  // A UFP file is chosen here, so the DFP prompt would begin with the reuse question. It must be
  // missing when no port is exposed, since there is nothing for a DFP file to describe.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "reuse question"), GetParam().asked ? 1 : 0);
  ASSERT_NE(dfp, nullptr);
  ASSERT_NE(ufp, nullptr);
}

// The set bits of the mask are subtracted from the ports: 0x7 has three, and 4 - 3 leaves 1. With
// all 32 bits set the result must stop at 0; 4 - 32 kept in eight bits would read as 228.
INSTANTIATE_TEST_SUITE_P(
    Masks, ExposedPortsTest,
    testing::Values(ExposedCase{"NoneEmbedded", 4, 0, "Hub Under Test has 4 exposed ports", true},
                    ExposedCase{"OneLeft", 4, 0x7, "Hub Under Test has 1 exposed port", true},
                    ExposedCase{"AllEmbedded", 4, 0xF, "Hub Under Test has 0 exposed ports", false},
                    // More declared than the hub has, all 32 bits counted.
                    ExposedCase{"MoreThanThePorts", 4, 0xFFFFFFFF, "Hub Under Test has 0 exposed ports", false}),
    [](const testing::TestParamInfo<ExposedCase>& info) { return info.param.name; });

TEST_F(VifSelectionTest, APortCountThatCannotBeReadSkipsTheDfpFiles) {
  op.hub = true;
  op.ufpFile = VifPath("pd-hub-ufp.xml");
  // The high bit makes the code negative as a signed value, which is how a failure is told from a
  // success.
  op.portRc = static_cast<RETURN_CODE>(0x80004008u);
  EXPECT_EQ(Read(0), TEST_STATUS_SUCCESS);
  EXPECT_EQ(log.At(TEST_STATUS_ABORT), std::vector<std::string>{"Couldn't get number of ports for Hub Under Test."});
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "reuse question"), 0);
  // The UFP file was loaded, but its model is not copied: without a port count the DFP model stays
  // empty.
  EXPECT_EQ(dfp->Count(), 0u);
}

TEST_F(VifSelectionTest, NullContainersAreInternalErrors) {
  // Read() is not called in this test, so the placeholder pointers would otherwise reach delete in
  // TearDown.
  ufp = dfp = nullptr;  // the members are not used here
  op.ufpFile = VifPath("pd-device-ufp.xml");
  struct Case {
    // Which of the three result pointers are passed; the one set to false is passed as null.
    bool ufp, dfp, embedded;
    const char* text;
  };
  for (const Case& c : {Case{false, true, true, "PDCommon_ReadVIFs: Internal error: NULL UFP VIF container."},
                        Case{true, true, false, "PDCommon_ReadVIFs: Internal error: NULL IsEmbedded container."},
                        // A device that is not a hub still needs a DFP container.
                        Case{true, false, true, "PDCommon_ReadVIFs: Internal error - NULL DFP VIF container."}}) {
    CVendorInfoFile* u = nullptr;
    CVendorInfoFile* d = nullptr;
    bool e = false;
    try {
      ReadVifs(log, 0, c.ufp ? &u : nullptr, c.dfp ? &d : nullptr, c.embedded ? &e : nullptr, Services());
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << c.text;
    } catch (const KXRunTimeException& ex) {
      EXPECT_STREQ(ex.what(), c.text);
    }
    // Whichever container is missing, the other must not be left holding a model that nobody would
    // free.
    EXPECT_EQ(u, nullptr);
    EXPECT_EQ(d, nullptr);
  }
}

TEST_F(VifSelectionTest, TheCleanUpTakesBothModelsAndIsSafeToRepeat) {
  op.ufpFile = VifPath("pd-device-ufp.xml");
  // An assertion, because a failed read leaves both pointers null and the clean-up below would
  // then succeed without having freed anything.
  ASSERT_EQ(Read(0), TEST_STATUS_SUCCESS);
  tagKX_IOPTRS context{};
  EXPECT_EQ(PDCommon_CleanupVIFs(&context, &ufp, &dfp), TEST_STATUS_SUCCESS);
  EXPECT_EQ(ufp, nullptr);
  EXPECT_EQ(dfp, nullptr);
  // The first call set both pointers to null, so the second finds nothing to free. The third call
  // has no pointers at all, and no context, and must succeed as well.
  EXPECT_EQ(PDCommon_CleanupVIFs(&context, &ufp, &dfp), TEST_STATUS_SUCCESS);
  EXPECT_EQ(PDCommon_CleanupVIFs(nullptr, nullptr, nullptr), TEST_STATUS_SUCCESS);
}

TEST(PowerStateTest, ANullContainerIsAnInternalError) {
  tagKX_IOPTRS context{};
  try {
    PDCommon_GetCurrentPowerState(&context, nullptr);
    ADD_FAILURE();
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Internal error: NULL Power State.");
  }
  // Without anyone to ask, no power connection is chosen.
  unsigned char state = 9;
  EXPECT_EQ(PDCommon_GetCurrentPowerState(&context, &state), TEST_STATUS_ABORT);
  EXPECT_EQ(state, 0);
}

}  // namespace
