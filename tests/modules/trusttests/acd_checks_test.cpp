// The ACD extension checks over annotated TLV runs: the product kinds from
// the VERSION TLV or the operator, each kind's walk with its rules, the order
// of types, the security description's texts, and values cut short.
#include <gtest/gtest.h>

#include <optional>

#include <benchcore/UserInput.h>
#include <promptkit/requests.h>
#include <trusttests/acd_checks.h>

#include "auth_fixture.h"
#include "der_test_util.h"
#include "kind_operator.h"

namespace authtest {
namespace {

using dertest::Bytes;
using dertest::Hex;

// Parts of ACDs: type, length, value.
const Bytes kVersionPd = Hex("00 01 40");
// Type 01h with a length byte of 4. Acd() adds no lengths of its own, so an edit to any of these
// parts has to keep its second byte equal to the number of bytes after it.
const Bytes kXid = Hex("01 04 00 00 00 01");
// Accepted for a PD product and for an operator's sink, but a cable that carries it gets
// AUTH_ACD_CABLE_NO_POWER.
const Bytes kSourceCaps = Hex("02 04 2c 91 01 00");
const Bytes kSourceCerts = Hex("03 01 00");
// Required of a cable and forbidden to the others: with a PD version it gives
// AUTH_ACD_PD_NO_CABLE, with a USB product AUTH_ACD_USB_NO_CABLE.
const Bytes kCableCaps = Hex("04 02 00 00");
// FIPS level 1; s1 00h; s2 00h; IC vendor 0.
const Bytes kSecurity = Hex("05 06 01 00 00 00 00 00");

// Joins the parts in the order given and neither sorts nor checks them, which lets the cases build
// repeated, descending and truncated runs.
Bytes Acd(std::initializer_list<Bytes> parts) { return dertest::Cat(parts); }

// One run of ValidateACD: the first four fields after the name's are what goes in or is answered,
// the last three are what must come out.
struct AcdCase {
  const char* name;
  Bytes value;
  // Compared with two-byte fields stored most significant byte first: 12 34 in a vendor extension
  // or at the end of the security description matches 0x1234, and 12 35 does not. The IC vendor in
  // kSecurity is 0, which counts as not used and gives no row whatever the vid.
  uint16_t vid;
  // The numbers are positions in the kind list: 0 source, 1 sink, 2 cable, 3 USB product. A bare
  // {} in the table is an empty optional, the same as std::nullopt, while PromptSelections{} is an
  // answer with nothing picked; the two are different inputs.
  std::optional<PromptSelections> answer;  // what the operator picks when asked
  bool asked;
  // Catalogue tags in the order they are reported, repeats included: CableWithPowerSource lists
  // AUTH_ACD_CABLE_NO_POWER twice, once for each of its two power TLVs.
  std::vector<unsigned> rows;
  // Lines that must be in the log. Others may stand there too and their order is not checked, so
  // an empty list checks nothing about the log.
  std::vector<std::pair<TEST_STATUS, std::string>> lines;
};

// Serves the table below and also a plain TEST_F. GetParam() has no value in the latter, so Run
// takes its inputs as arguments and must not read the parameter itself.
class AcdChecks : public AuthFixture, public ::testing::WithParamInterface<AcdCase> {
 protected:
  void Run(const Bytes& value, uint16_t vid, const std::optional<PromptSelections>& answer) {
    // Set before the check runs, because the operator is asked from inside ValidateACD.
    person.answer = answer;
    context.pUserInput = &person;
    // SetUp built its helper before the context named an operator. This one is built after the
    // pointer is set, so these two statements must keep their order.
    helper = std::make_unique<CAuthXhciHelper>(&context);
    // For the Empty case the size is 0 and data() may be null, so the check has to look at the
    // size before it touches the pointer.
    ValidateACD(*helper, value.data(), value.size(), vid);
  }
  // A member, so that the pointer stored in the context stays good for the whole test; TearDown
  // drops the helper before this object goes.
  KindOperator person;
};

TEST_P(AcdChecks, ReportTheRulesOfEachKind) {
  const AcdCase& c = GetParam();
  Run(c.value, c.vid, c.answer);
  // Tells only whether the operator was asked, not how often. The prompt is expected when no
  // usable VERSION is found: missing, empty, cut short, or with no kind bit set as in 00 01 00.
  EXPECT_EQ(person.asked != 0, c.asked);
  // Compares the whole vector, so an extra, missing or reordered tag fails the case. The observer
  // drops the status and keeps the tag alone.
  EXPECT_EQ(rows, c.rows);
  // EXPECT, not ASSERT, so one run names each missing line rather than just the first.
  for (const auto& [status, text] : c.lines) {
    EXPECT_TRUE(Logged(status, text)) << text;
  }
}

// The leading blanks belong to the text. The sink has a wording of its own, spelled out in
// VersionZeroAsksOperator.
const std::string kAllPdSource = "    All required PD SOURCE ACD tlvTypes are present; as expected.";
// CableAndUsbProduct looks for this line once and does not tell which of its two walks wrote it.
const std::string kAllOther = "    All required ACD tlvTypes are present; as expected.";
// Covers both ways to run out: 05 06 01 00 promises six value bytes and has two, and a lone fe has
// no length byte at all.
const std::string kRunsPast = "ACD TLV runs past the end of the extension.";

// The VERSION value picks the walks by bit: 40h is a PD product, 80h a USB product, 20h a cable,
// and a0h both of the last two. An operator's choice does not stand in for a missing VERSION:
// OperatorNamesCableAndUsb has XID, cable capabilities and security, yet both kinds report their
// REQUIRED row. Picking source and sink together still gives one pair of PD rows. In
// ShortVendorExtension the vid is 0x1200, which 12 followed by a zero byte would match, so a read
// past the value could pass for a match.
INSTANTIATE_TEST_SUITE_P(
    Table, AcdChecks,
    ::testing::Values(
        AcdCase{"PdSource", Acd({kVersionPd, kXid, kSourceCaps, kSecurity}), 0x1234, {}, false, {},
                {{TEST_STATUS_INFO, "   ACD Version indicates UUT is a PD Product."},
                 {TEST_STATUS_INFO, "    ACD VERSION Type is Present."},
                 {TEST_STATUS_INFO, "    ACD XID Type is Present."},
                 {TEST_STATUS_INFO, "    ACD POWER_SOURCE_CAPABILITIES Type is Present."},
                 {TEST_STATUS_INFO, "    ACD TLV_TYPE_SECURITY_DESCRIPTOR Type is Present."},
                 {TEST_STATUS_INFO, kAllPdSource}}},
        AcdCase{"PdCertificationsForSecurity", Acd({kVersionPd, kXid, kSourceCaps, kSourceCerts}), 0x1234, {}, false,
                {AUTH_ACD_PD_NO_CABLE, AUTH_ACD_PD_REQUIRED},
                {{TEST_STATUS_ERROR, "    All Required PD SOURCE ACD Types are not present:"},
                 {TEST_STATUS_INFO, "      ACD XID Type is Present."},
                 {TEST_STATUS_ERROR, "      ACD TLV_TYPE_SECURITY_DESCRIPTOR Type is not present."}}},
        AcdCase{"PdWithCableCapabilities", Acd({kVersionPd, kXid, kSourceCaps, kCableCaps, kSecurity}), 0, {}, false,
                {AUTH_ACD_PD_NO_CABLE}, {{TEST_STATUS_ERROR, "    UUT shall not have cable tlvType capabilites in ACD."}}},
        // Bits 7 and 5: a cable walk and a USB walk, each with its verdict.
        AcdCase{"CableAndUsbProduct", Acd({Hex("00 01 a0"), kXid, kCableCaps, kSecurity}), 0, {}, false,
                {AUTH_ACD_USB_NO_CABLE},
                {{TEST_STATUS_INFO, "   ACD Version indicates UUT is a USB Product."},
                 {TEST_STATUS_INFO, "   ACD Version indicates UUT is a USB Cable."},
                 {TEST_STATUS_INFO, kAllOther}}},
        AcdCase{"CableWithPowerSource", Acd({Hex("00 01 20"), kXid, kSourceCaps, kSourceCerts, kCableCaps, kSecurity}),
                0, {}, false, {AUTH_ACD_CABLE_NO_POWER, AUTH_ACD_CABLE_NO_POWER},
                {{TEST_STATUS_ERROR, "    TLV_TYPE_POWER_SOURCE_CAPABILITIES shall not be in USB Type-C™ cable"},
                 {TEST_STATUS_ERROR, "    TLV_TYPE_POWER_SOURCE_CERTIFICATIONS shall not be in USB Type-C™ cable"}}},
        AcdCase{"CableMissingItsCapabilities", Acd({Hex("00 01 20"), kXid, kSecurity}), 0, {}, false,
                {AUTH_ACD_CABLE_REQUIRED},
                {{TEST_STATUS_ERROR, "All Required ACD Types are not present."},
                 {TEST_STATUS_INFO, "    ACD XID Type is Present."},
                 {TEST_STATUS_ERROR, "    ACD TLV_TYPE_CABLE_CAPABILTIES Type is not present."}}},
        AcdCase{"UsbProductWithoutSecurity", Acd({Hex("00 01 80"), kXid}), 0, {}, false, {AUTH_ACD_USB_REQUIRED},
                {{TEST_STATUS_ERROR, "    ACD TLV_TYPE_SECURITY_DESCRIPTOR Type is not present."}}},
        // A VERSION naming no kind: the operator names a sink.
        AcdCase{"VersionZeroAsksOperator", Acd({Hex("00 01 00"), kXid, kSourceCaps, kSecurity}), 0,
                PromptSelections{1}, true, {},
                {{TEST_STATUS_ERROR, "ACD Version does not identify UUT product type."},
                 {TEST_STATUS_INFO, " Did not find TLV Version in ACD."},
                 {TEST_STATUS_INFO, "    All required PD SINK ACD tlvTypes are present; as expected."}}},
        AcdCase{"NoVersionSourceAndSink", Acd({kXid, kSourceCaps, kSecurity}), 0, PromptSelections{1, 0}, true,
                {AUTH_ACD_PD_NO_CABLE, AUTH_ACD_PD_REQUIRED},
                {{TEST_STATUS_ERROR, "    All Required PD SOURCE ACD Types are not present:"}}},
        AcdCase{"OperatorNamesCableAndUsb", Acd({kXid, kCableCaps, kSecurity}), 0, PromptSelections{2, 3}, true,
                {AUTH_ACD_CABLE_REQUIRED, AUTH_ACD_USB_NO_CABLE, AUTH_ACD_USB_REQUIRED}, {}},
        AcdCase{"OperatorCancels", Acd({kXid}), 0, std::nullopt, true, {},
                {{TEST_STATUS_ERROR, "Product type not selected."}}},
        AcdCase{"RepeatedType", Acd({kVersionPd, kXid, kXid, kSourceCaps, kSecurity}), 0, {}, false,
                {AUTH_ACD_TYPE_ORDER, AUTH_ACD_TYPE_ONCE},
                {{TEST_STATUS_ERROR, "    The field tlvTypes are not in incrementing order."}}},
        AcdCase{"Descending", Acd({kVersionPd, kXid, kSecurity, kSourceCaps}), 0, {}, false,
                {AUTH_ACD_TYPE_ORDER, AUTH_ACD_TYPE_ONCE}, {}},
        AcdCase{"VendorExtensionOfTheVid", Acd({kVersionPd, kXid, kSourceCaps, kSecurity, Hex("fe 03 12 34 00")}),
                0x1234, {}, false, {},
                {{TEST_STATUS_INFO, "   The first two bytes in the TLV_TYPE_VENDOR_EXTENSION do match VID."}}},
        AcdCase{"VendorExtensionOfAnother", Acd({kVersionPd, kXid, kSourceCaps, kSecurity, Hex("fe 02 12 35")}),
                0x1234, {}, false, {AUTH_ACD_VENDOR_EXTENSION_VID},
                {{TEST_STATUS_ERROR, "The first two bytes in the TLV_TYPE_VENDOR_EXTENSION does not match VID."}}},
        AcdCase{"PlaypenAndExtension", Acd({kVersionPd, kXid, kSourceCaps, kSecurity, Hex("fd 00 ff 00")}), 0, {},
                false, {AUTH_ACD_NO_PLAYPEN, AUTH_ACD_NO_EXTENSION},
                {{TEST_STATUS_ERROR, "    ACD shall not contain TLV_TYPE_PLAYPEN Type."},
                 {TEST_STATUS_ERROR, "    ACD shall not contain TLV_TYPE_EXTENSION Type."}}},
        // A reserved type: the fail line and an empty name, no row.
        AcdCase{"ReservedType", Acd({kVersionPd, kXid, kSourceCaps, kSecurity, Hex("06 00")}), 0, {}, false, {},
                {{TEST_STATUS_FAIL, "USING RESERVED BIT AS ACD TYPE; NOT ALLOWED"}, {TEST_STATUS_INFO, ""}}},
        AcdCase{"IcVendorIsTheVid", Acd({kVersionPd, kXid, kSourceCaps, Hex("05 06 00 00 00 00 12 34")}), 0x1234, {},
                false, {},
                {{TEST_STATUS_INFO,
                  "The Security Descriptor indicates that the IC Vendor Identifier VID match the Orvane assigned VID."}}},
        AcdCase{"IcVendorOfAnother", Acd({kVersionPd, kXid, kSourceCaps, Hex("05 06 00 00 00 00 12 35")}), 0x1234, {},
                false, {AUTH_ACD_IC_VENDOR},
                {{TEST_STATUS_ERROR, "The Security Descriptor indicates that the IC Vendor Identifier VID do not match "
                                     "the Orvane assigned VID."}}},
        AcdCase{"IcVendorZero", Acd({kVersionPd, kXid, kSourceCaps, kSecurity}), 0x1234, {}, false, {},
                {{TEST_STATUS_INFO, "   The Security Descriptor indicates that the IC Vendor Identifier VID is set to "
                                    "zero; it is not used."}}},
        // Values cut short: nothing outside the value is read.
        AcdCase{"LastTlvRunsPast", Acd({kVersionPd, kXid, kSourceCaps, Hex("05 06 01 00")}), 0, {}, false,
                {AUTH_ACD_PD_NO_CABLE, AUTH_ACD_PD_REQUIRED}, {{TEST_STATUS_ERROR, kRunsPast}}},
        AcdCase{"LoneTypeByte", Acd({kVersionPd, kXid, kSourceCaps, kSecurity, Hex("fe")}), 0, {}, false, {},
                {{TEST_STATUS_ERROR, kRunsPast}}},
        AcdCase{"ShortVendorExtension", Acd({kVersionPd, kXid, kSourceCaps, kSecurity, Hex("fe 01 12")}), 0x1200, {},
                false, {}, {{TEST_STATUS_ERROR, "VENDOR_EXTENSION TLV too short: 1 bytes."}}},
        AcdCase{"ShortSecurityDescription", Acd({kVersionPd, kXid, kSourceCaps, Hex("05 05 00 00 00 00 00")}), 0, {},
                false, {}, {{TEST_STATUS_ERROR, "SECURITY_DESCRIPTION TLV too short: 5 bytes."}}},
        AcdCase{"EmptyVersion", Acd({Hex("00 00"), kXid}), 0, PromptSelections{3}, true, {AUTH_ACD_USB_REQUIRED},
                {{TEST_STATUS_ERROR, "VERSION TLV too short: 0 bytes."}}},
        // A first TLV longer than the value counts as no VERSION.
        AcdCase{"VersionRunsPast", Hex("00 05 40"), 0, PromptSelections{}, true, {},
                {{TEST_STATUS_INFO, " Did not find TLV Version in ACD."}}},
        AcdCase{"Empty", Bytes{}, 0, PromptSelections{3}, true, {AUTH_ACD_USB_REQUIRED}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcdChecks, OperatorSeesTheKindList) {
  // Without a VERSION the check has to ask. The selection is present but empty, so the question is
  // answered and no kind is named.
  Run(Acd({kXid}), 0, PromptSelections{});
  EXPECT_EQ(person.prompt, "What PD capabilities does the UUT support?\n\nSelect all that apply");
  // The order matters as much as the words, since the answers in the table are positions in this
  // list; moving an entry changes what PromptSelections{1} means.
  EXPECT_EQ(person.items, (PromptNarrowItems{"UUT can act as a PD Source", "UUT can act as a PD Sink",
                                             "UUT is a PD Cable", "UUT is a USB Product"}));
  // No kind picked means no walk: the lone XID would otherwise miss required types and leave a
  // row.
  EXPECT_TRUE(rows.empty());
}

struct CriteriaCase {
  // By the expected lines, bit 5 says whether a validity is declared, the low five bits then count
  // years from 2010, and the top two bits pick the ALC_DVS text. So 25h is valid with 5, the year
  // 2015, and BFh is valid with 31, the year 2041, and ALC_DVS.2. DFh has bit 5 clear, so its low
  // bits give no year line.
  uint8_t s1;
  // Three fields: the low three bits for AVA_VAN, the next three for the EAL, the top two for the
  // protection profile. 1Ah splits into 2, 3 and 0: AVA_VAN.2, EAL3, no evaluation. 45h splits
  // into 5, 0 and 1.
  uint8_t s2;
  std::vector<std::string> lines;
};

class CommonCriteria : public AuthFixture, public ::testing::WithParamInterface<CriteriaCase> {};

TEST_P(CommonCriteria, NameEachField) {
  const CriteriaCase& c = GetParam();
  // Uses the helper from SetUp as it is, as no operator is needed here.
  LogCommonCriteria(*helper, c.s1, c.s2);
  std::vector<std::string> logged;
  // Takes the complete log, so anything SetUp or the helper wrote to this logger would fail the
  // comparison too. Five lines are expected without a declared validity and six with one, the year
  // being the extra.
  for (const auto& line : logger.lines) logged.push_back(line.text);
  EXPECT_EQ(logged, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommonCriteria,
    ::testing::Values(
        CriteriaCase{0x00, 0x1A,
                     {"AVA_VAN.2 Vulnerability analysis.", "EAL3: Methodically Tested and Checked.",
                      "No Common Criteria evaluation performed.",
                      "No Declaration of Common Criteria certification validity at production completion date.",
                      "No ALC_DVS compliant development security performed "}},
        CriteriaCase{0x25, 0x00,
                     {"No vulnerability assessment performed.", "No Common Criteria certification performed ",
                      "No Common Criteria evaluation performed.",
                      "Common Criteria certification valid at Product's production completion date.", "The year 2015 ",
                      "No ALC_DVS compliant development security performed "}},
        CriteriaCase{0xDF, 0xFF,
                     {"Reserved value", "EAL7: Formally Verified Design and Tested.",
                      "Other protection profile listed in Common Criteria.",
                      "No Declaration of Common Criteria certification validity at production completion date.",
                      "Reserved Value"}},
        CriteriaCase{0xBF, 0x45,
                     {"AVA_VAN.5 Advanced methodical vulnerability analysis.", "No Common Criteria certification performed ",
                      "Security IC platform protection profile BSI-PP-0035-2007.",
                      "Common Criteria certification valid at Product's production completion date.", "The year 2041 ",
                      "ALC_DVS.2 Sufficiency of Security Measures "}}));

TEST(FipsLevel, NamesEachLevel) {
  // Compares characters, not pointers, so the function may return any storage, but its wording
  // must stay exactly as written here.
  EXPECT_STREQ(FipsLevelText(0), "No FISP/ISO certification");
  EXPECT_STREQ(FipsLevelText(1), "ISO-19790 (ed1:2006),NIST-FISP 140-2, Level 1 Certification");
  EXPECT_STREQ(FipsLevelText(4), "ISO-19790 (ed1:2006),NIST-FISP 140-2, Level 4 Certification");
  // The second edition starts at 9, so its level is the value less 8: 9 is level 1 and 12 is level
  // 4.
  EXPECT_STREQ(FipsLevelText(9), "ISO-19790 (ed2:2012), Level 1 Certification");
  EXPECT_STREQ(FipsLevelText(12), "ISO-19790 (ed2:2012), Level 4 Certification");
  // The edges of the unused ranges: 5 and 8 close the gap between the two editions, 13 follows the
  // last level, and 255 is the largest value a byte holds.
  for (uint8_t reserved : {5, 8, 13, 255})
    EXPECT_STREQ(FipsLevelText(reserved), "it is using using a reserved value; not a valid value");
}

}  // namespace
}  // namespace authtest
