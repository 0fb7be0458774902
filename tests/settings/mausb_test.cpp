// The media-agnostic USB pages and dialogs: device settings with the
// container ID, media settings with the port tables and the hexadecimal
// SNAP fields, the protocol constants and their reset buttons, the
// hub-under-test values, and the port number and advanced TCP dialogs.
#include "settings_fixture.h"

#include <rigprefs/MausbPages.h>
#include <rigprefs/SuperEdit.h>

#include <platform/settings_store.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

namespace rptest {
namespace {

using rigprefs::CAdvancedTCPSettingsDlg;
using rigprefs::CMAUSBHubUnderTestParamsDlg;
using rigprefs::CMAUSBMediaDlg;
using rigprefs::CMAUSBProtocolConstantsDlg;
using rigprefs::CMAUSBSettingsDlg;
using rigprefs::CPortNumbersDialog;
using rigprefs::TcpPortEntry;
using rigprefs::TcpPortTable;

// Common base of the tests that open the MAUSB pages. It only marks MAUSBKX as installed and does
// not call Start(), so each test can first put the values it needs into the store and then open
// the sheet on them.
class Mausb : public ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    InstallOnly({"MAUSBKX"});
  }
};

// ---- device settings ---------------------------------------------------------------------

struct AlignmentCase {
  // The name becomes the suffix of the generated test's name. An empty `stored` leaves the value
  // out of the store altogether, which is a different case from a stored 0; `written` is what must
  // be there after OK.
  const char* name;
  std::optional<uint32_t> stored;
  bool dword;
  uint32_t written;
};

class Alignment : public Mausb, public ::testing::WithParamInterface<AlignmentCase> {};

// The page reads any number but 4 as byte alignment and writes back only 1 or 4. A stored 2
// therefore selects the byte button and is replaced by 1 on OK, although nobody touched the page.
TEST_P(Alignment, OnlyFourMeansDwordAligned) {
  if (GetParam().stored) SetDword(kMausbKey, "IsochPayloadAlignment", *GetParam().stored);
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBSettingsDlg>();
  EXPECT_EQ(Find<QRadioButton>(page, CMAUSBSettingsDlg::IDC_ALIGN_DWORD)->isChecked(), GetParam().dword);
  EXPECT_EQ(Find<QRadioButton>(page, CMAUSBSettingsDlg::IDC_ALIGN_BYTE)->isChecked(), !GetParam().dword);
  Sheet().PressOk();
  EXPECT_EQ(Dword(kMausbKey, "IsochPayloadAlignment"), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(MausbSettings, Alignment,
                         ::testing::Values(AlignmentCase{"Missing", std::nullopt, false, 1},
                                           AlignmentCase{"Two", 2u, false, 1}, AlignmentCase{"Four", 4u, true, 4},
                                           AlignmentCase{"Zero", 0u, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// One starting state of the version text; a null pointer is used because an empty string would be
// a stored value, not a missing one.
struct ProtocolCase {
  const char* name;
  const char* stored;  // null: missing
};

class ProtocolVersion : public Mausb, public ::testing::WithParamInterface<ProtocolCase> {};

// The list has a single entry, so whatever was stored, that entry is selected and its exact
// spelling is written: "mausb 1.0A" and "MAUSB 2.0" both end up as "MAUSB 1.0a".
TEST_P(ProtocolVersion, TheOneVersionIsShownAndWritten) {
  if (GetParam().stored != nullptr) SetText(kMausbKey, "MAUSBProtocolVersion", GetParam().stored);
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBSettingsDlg>();
  auto* list = Find<QComboBox>(page, CMAUSBSettingsDlg::IDC_PROTOCOL_VERSION);
  EXPECT_EQ(list->count(), 1);
  EXPECT_EQ(list->currentText(), QStringLiteral("MAUSB 1.0a"));
  // Showing another text than the stored one does not count as a change by the user, so Apply
  // stays disabled. PressApply() is called all the same, and the text must be in the store
  // afterwards.
  EXPECT_FALSE(Sheet().ApplyButton()->isEnabled());
  Sheet().PressApply();
  EXPECT_EQ(Text(kMausbKey, "MAUSBProtocolVersion"), std::optional<std::string>("MAUSB 1.0a"));
}

INSTANTIATE_TEST_SUITE_P(MausbSettings, ProtocolVersion,
                         ::testing::Values(ProtocolCase{"Missing", nullptr}, ProtocolCase{"Exact", "MAUSB 1.0a"},
                                           ProtocolCase{"OtherLetterCase", "mausb 1.0A"},
                                           ProtocolCase{"Unknown", "MAUSB 2.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mausb, OpeningThePageStoresANewContainerIdEvenWhenCancelled) {
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBSettingsDlg>();
  // Read before Cancel is pressed, so the bytes can only come from opening the page. The checks on
  // them follow after Cancel.
  const auto stored = Bytes(kMausbKey, "RootHubUUID");
  Sheet().PressCancel();
  ASSERT_TRUE(stored);
  // Must be an ASSERT: the copy below writes as many bytes as were stored into a fixed-size array,
  // and a longer value would run past its end.
  ASSERT_EQ(stored->size(), 16u);
  rigprefs::ContainerId id{};
  std::copy(stored->begin(), stored->end(), id.begin());
  EXPECT_FALSE(rigprefs::IsNilId(id));
  // Data3 lies in bytes 6 and 7 with the low byte first, so the version is in the upper half of
  // byte 7. Bytes 0x93, 0x4C read as 4C93, and 0x4C >> 4 gives 4.
  EXPECT_EQ(id[7] >> 4, 4) << "version 4 (Data3's high nibble)";
  // The variant is in the top two bits of byte 8, which must be binary 10. For 0xA4 the mask
  // leaves 0x80.
  EXPECT_EQ(id[8] & 0xC0, 0x80) << "the standard variant";
  // The edit is read after Cancel, so this test relies on the page and its controls outliving the
  // closing of the sheet.
  EXPECT_EQ(page.Control<QLineEdit>(CMAUSBSettingsDlg::IDC_CONTAINER_ID)->text(), rigprefs::FormatContainerId(id));
  EXPECT_FALSE(page.Control<QLineEdit>(CMAUSBSettingsDlg::IDC_CONTAINER_ID)->isEnabled());
}

// A stored value shorter than 16 bytes is not replaced by a new random ID. Its bytes go to the
// front and the rest are zero: 78 56 34 12 is the first field, low byte first, and so shows as
// 12345678.
TEST_F(Mausb, AStoredIdIsKeptAndShortOnesFillTheLeadingBytes) {
  SetBytes(kMausbKey, "RootHubUUID", kx::platform::kRegBinary, {0x78, 0x56, 0x34, 0x12});
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBSettingsDlg>();
  EXPECT_EQ(page.Control<QLineEdit>(CMAUSBSettingsDlg::IDC_CONTAINER_ID)->text(),
            QStringLiteral("{12345678-0000-0000-0000-000000000000}"));
  // OK writes the full 16 bytes, so the short value is also lengthened in the store.
  Sheet().PressOk();
  EXPECT_EQ(Bytes(kMausbKey, "RootHubUUID"),
            (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Follows a new ID through its three places: the button changes the page, the store keeps the old
// bytes, and Apply moves the shown ID into the store.
TEST_F(Mausb, NewIdReachesTheStoreOnlyThroughApply) {
  const std::vector<uint8_t> original{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  SetBytes(kMausbKey, "RootHubUUID", kx::platform::kRegBinary, original);
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBSettingsDlg>();
  // The bytes 1 to 16 make the field order visible: the first three groups are stored low byte
  // first and appear reversed (04030201, 0605, 0807), while the last two groups keep the order of
  // the bytes.
  EXPECT_EQ(page.Control<QLineEdit>(CMAUSBSettingsDlg::IDC_CONTAINER_ID)->text(),
            QStringLiteral("{04030201-0605-0807-090A-0B0C0D0E0F10}"));
  Find<QPushButton>(page, CMAUSBSettingsDlg::IDC_NEW_ID)->click();
  EXPECT_TRUE(Sheet().ApplyButton()->isEnabled());
  EXPECT_EQ(Bytes(kMausbKey, "RootHubUUID"), original);
  // Kept from before Apply, so that the last check proves that the ID the user saw is the one
  // stored, and not another one made while applying.
  const QString shown = page.Control<QLineEdit>(CMAUSBSettingsDlg::IDC_CONTAINER_ID)->text();
  EXPECT_NE(shown, QStringLiteral("{04030201-0605-0807-090A-0B0C0D0E0F10}"));
  Sheet().PressApply();
  const auto stored = Bytes(kMausbKey, "RootHubUUID");
  ASSERT_TRUE(stored);
  rigprefs::ContainerId id{};
  std::copy(stored->begin(), stored->end(), id.begin());
  EXPECT_EQ(rigprefs::FormatContainerId(id), shown);
}

// Counterpart of the ID made on opening: when an ID is already stored, one made by the button is
// dropped by Cancel. The 16 bytes of 0xAB are a complete, non-zero ID, so opening the page has no
// reason to replace them.
TEST_F(Mausb, NewIdThenCancelLeavesTheStoredId) {
  const std::vector<uint8_t> original(16, 0xAB);
  SetBytes(kMausbKey, "RootHubUUID", kx::platform::kRegBinary, original);
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBSettingsDlg>();
  Find<QPushButton>(page, CMAUSBSettingsDlg::IDC_NEW_ID)->click();
  Sheet().PressCancel();
  EXPECT_EQ(Bytes(kMausbKey, "RootHubUUID"), original);
}

// Only one box is clicked, yet OK writes the other values too. The transfer size has a field that
// is neither visible nor enabled, and it is still written as 0, together with the flag 1 that
// selects the default size.
TEST_F(Mausb, DeviceSettingsDefaultsAreWrittenAndTheHiddenSizeStaysDisabled) {
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBSettingsDlg>();
  EXPECT_FALSE(Find<QLineEdit>(page, CMAUSBSettingsDlg::IDC_MAX_TRANSFER)->isEnabled());
  EXPECT_FALSE(Find<QLineEdit>(page, CMAUSBSettingsDlg::IDC_MAX_TRANSFER)->isVisible());
  Find<QCheckBox>(page, CMAUSBSettingsDlg::IDC_REFUSE_SLEEP)->click();
  Sheet().PressOk();
  EXPECT_EQ(Dword(kMausbKey, "RefuseSleepRequests"), 1u);
  EXPECT_EQ(Dword(kMausbKey, "LinkSleepCapability"), 0u);
  EXPECT_EQ(Dword(kMausbKey, "MaxUSBTransferSize"), 0u);
  EXPECT_EQ(Dword(kMausbKey, "UseDefaultMaxUSBTransferSize"), 1u);
}

// The first three fields are turned round and the last eight bytes are not: 39 37 B7 6D becomes
// 6DB73739, 04 97 becomes 9704, 93 4C becomes 4C93, and A4 05 stays A405. Hexadecimal letters are
// upper case.
TEST(ContainerId, IsFormattedFieldByField) {
  rigprefs::ContainerId id{0x39, 0x37, 0xB7, 0x6D, 0x04, 0x97, 0x93, 0x4C, 0xA4, 0x05, 0x1D, 0xEC, 0x56, 0x83, 0x28, 0x8A};
  EXPECT_EQ(rigprefs::FormatContainerId(id), QStringLiteral("{6DB73739-9704-4C93-A405-1DEC5683288A}"));
  EXPECT_EQ(rigprefs::FormatContainerId({}), QStringLiteral("{00000000-0000-0000-0000-000000000000}"));
  rigprefs::ContainerId a{}, b{};
  ASSERT_TRUE(rigprefs::CreateRandomId(a));
  ASSERT_TRUE(rigprefs::CreateRandomId(b));
  // With random IDs of this length an accidental match is so unlikely that equal values mean the
  // generator repeats itself.
  EXPECT_NE(a, b);
}

// ---- media settings ------------------------------------------------------------------------

TEST_F(Mausb, MediaPageWithNothingStoredWritesItsDefaultsAndOneDefaultPortPerTable) {
  // With an empty store the page shows its defaults without enabling Apply, and OK then writes the
  // complete set. The number table below is therefore the list of defaults that a change to the
  // page must keep.
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBMediaDlg>();
  EXPECT_TRUE(Find<QRadioButton>(page, CMAUSBMediaDlg::IDC_TCP)->isChecked());
  // The SNAP fields show hexadecimal digits without a prefix, so the text 506F9A stands for the
  // number 0x506F9A and 1500 for 0x1500, not for the decimal 1500.
  EXPECT_EQ(Find<QLineEdit>(page, CMAUSBMediaDlg::IDC_OUI)->text(), QStringLiteral("506F9A"));
  EXPECT_EQ(Find<QLineEdit>(page, CMAUSBMediaDlg::IDC_PID)->text(), QStringLiteral("1500"));
  EXPECT_FALSE(Find<QLineEdit>(page, CMAUSBMediaDlg::IDC_ISOCH_PORT)->isVisible());
  EXPECT_FALSE(Sheet().ApplyButton()->isEnabled());
  Sheet().PressOk();
  EXPECT_EQ(Text(kMausbKey, "NetworkType"), std::optional<std::string>("TCP/IP"));
  const std::pair<const char*, uint32_t> numbers[] = {
      {"NetworkLevelLog", 0},          {"MaxBytesToLog", 100},          {"DefaultPortNumberUDP", 9001},
      {"SnapIdOUI", 0x506F9A},         {"SnapIdPID", 0x1500},           {"MaxPacketSizeTCP", 65535},
      {"MaxPacketSizeUDP", 65507},     {"MaxPacketSizeSNAP", 1492},     {"AdvancedTCP_SocketSendDelay", 0},
      {"AdvancedTCP_SO_SNDBUF", 0},    {"AdvancedTCP_SO_RCVBUF", 0},    {"AdvancedTCP_TCP_NODELAY", 0},
      {"AdvancedTCP_Default_SO_SNDBUF", 1}, {"AdvancedTCP_Default_SO_RCVBUF", 1}};
  for (const auto& [name, value] : numbers) EXPECT_EQ(Dword(kMausbKey, name), value) << name;
  // The optional tells an empty text from a missing value: the three addresses have to be written
  // as empty strings, not left out.
  for (const char* name : {"DefaultIPAddressTCPClient", "DefaultIPAddressUDP", "MACAddr"}) {
    EXPECT_EQ(Text(kMausbKey, name), std::optional<std::string>("")) << name;
  }
  // In each table a port is a subkey named by its number, with the type in its PacketType value.
  // The type -1 is stored as an unsigned number and so reads back as 0xFFFFFFFF.
  for (const char* table : {"TCPPortsClient", "TCPPortsServer"}) {
    const std::string key = std::string(kMausbKey) + "\\" + table;
    EXPECT_EQ(SubKeys(key), std::vector<std::string>{"9001"}) << table;
    EXPECT_EQ(Dword(key + "\\9001", "PacketType"), 0xFFFFFFFFu) << table;
  }
}

struct NetworkCase {
  const char* name;
  const char* stored;
  bool udp;
};

class NetworkType : public Mausb, public ::testing::WithParamInterface<NetworkCase> {};

// The comparison is exact, including letter case: "udp/ip" selects TCP. Any text other than
// "UDP/IP" falls back to TCP and is overwritten with "TCP/IP" on OK, so an unknown text does not
// survive.
TEST_P(NetworkType, OnlyTheExactUdpTextSelectsUdp) {
  SetText(kMausbKey, "NetworkType", GetParam().stored);
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBMediaDlg>();
  EXPECT_EQ(Find<QRadioButton>(page, CMAUSBMediaDlg::IDC_UDP)->isChecked(), GetParam().udp);
  EXPECT_EQ(Find<QPushButton>(page, CMAUSBMediaDlg::IDC_ADVANCED_TCP)->isEnabled(), !GetParam().udp);
  EXPECT_EQ(Find<QLineEdit>(page, CMAUSBMediaDlg::IDC_UDP_PORT)->isEnabled(), GetParam().udp);
  Sheet().PressOk();
  EXPECT_EQ(Text(kMausbKey, "NetworkType"), std::optional<std::string>(GetParam().udp ? "UDP/IP" : "TCP/IP"));
}

INSTANTIATE_TEST_SUITE_P(Media, NetworkType,
                         ::testing::Values(NetworkCase{"Udp", "UDP/IP", true}, NetworkCase{"Tcp", "TCP/IP", false},
                                           NetworkCase{"LowerCaseUdp", "udp/ip", false},
                                           NetworkCase{"Other", "SNAP", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A disabled control still takes part in saving. Switching to UDP or turning the log off must not
// clear the values behind the grey fields, or the user would lose them on switching back.
TEST_F(Mausb, ChoosingUdpDisablesTheTcpControlsButKeepsTheirValues) {
  // The log starts switched on, so the byte count begins enabled and the later click on the check
  // box turns the log off.
  SetDword(kMausbKey, "NetworkLevelLog", 1);
  SetDword(kMausbKey, "MaxBytesToLog", 64);
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBMediaDlg>();
  EXPECT_TRUE(Find<QLineEdit>(page, CMAUSBMediaDlg::IDC_BYTES_TO_LOG)->isEnabled());
  Find<QRadioButton>(page, CMAUSBMediaDlg::IDC_UDP)->click();
  EXPECT_TRUE(Sheet().ApplyButton()->isEnabled());
  for (const int id : {CMAUSBMediaDlg::IDC_ADVANCED_TCP, CMAUSBMediaDlg::IDC_CLIENT_PORTS,
                       CMAUSBMediaDlg::IDC_SERVER_PORTS, CMAUSBMediaDlg::IDC_TCP_CLIENT_ADDRESS,
                       CMAUSBMediaDlg::IDC_TCP_PACKET}) {
    EXPECT_FALSE(page.Control<QWidget>(id)->isEnabled()) << id;
  }
  EXPECT_TRUE(Find<QLineEdit>(page, CMAUSBMediaDlg::IDC_UDP_ADDRESS)->isEnabled());
  EXPECT_TRUE(Find<QLineEdit>(page, CMAUSBMediaDlg::IDC_OUI)->isEnabled()) << "SNAP controls stay";
  Find<QCheckBox>(page, CMAUSBMediaDlg::IDC_NETWORK_LOG)->click();
  EXPECT_FALSE(Find<QLineEdit>(page, CMAUSBMediaDlg::IDC_BYTES_TO_LOG)->isEnabled());
  Sheet().PressOk();
  EXPECT_EQ(Text(kMausbKey, "NetworkType"), std::optional<std::string>("UDP/IP"));
  // Both numbers belong to fields that are disabled by now: 65535 is the default, since nothing
  // was stored for it, and 64 is the stored value, not the default of 100.
  EXPECT_EQ(Dword(kMausbKey, "MaxPacketSizeTCP"), 65535u);
  EXPECT_EQ(Dword(kMausbKey, "NetworkLevelLog"), 0u);
  EXPECT_EQ(Dword(kMausbKey, "MaxBytesToLog"), 64u);
}

// Covers a table's whole round trip: subkeys are read into m_ClientPorts, sorted by type, and on
// OK written into an emptied key, which removes whatever the page did not read as a port.
TEST_F(Mausb, PortTablesAreReadSortedByTypeAndRewrittenFromScratch) {
  const std::string client = std::string(kMausbKey) + "\\TCPPortsClient";
  SetDword(client + "\\9003", "PacketType", 2);
  SetDword(client + "\\80", "PacketType", 0);
  SetDword(client + "\\9002", "PacketType", 1);
  SetDword(client + "\\abc", "Other", 5);  // not a number, no type: port 0, Default
  SetDword(client + "\\9004", "PacketType", 0xFFFFFFFF);
  SetDword(client, "Stray", 1);
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBMediaDlg>();
  // The type has to be signed here: 0xFFFFFFFF is read as -1 and sorts before 0. Compared as an
  // unsigned number it would come last.
  std::vector<std::pair<uint32_t, int32_t>> read;
  for (const TcpPortEntry& e : page.m_ClientPorts) read.emplace_back(e.port, e.packetType);
  // Listed in name order (80, 9002, 9003, 9004, abc), then sorted by type, ties in listed order.
  EXPECT_EQ(read, (std::vector<std::pair<uint32_t, int32_t>>{{9004, -1}, {0, -1}, {80, 0}, {9002, 1}, {9003, 2}}));
  Sheet().PressOk();
  // Five entries were read but four are written. The entry with port 0, which came from "abc",
  // gets no subkey, neither under its old name nor as "0".
  EXPECT_EQ(SubKeys(client), (std::vector<std::string>{"80", "9002", "9003", "9004"}));
  EXPECT_EQ(Dword(client + "\\9003", "PacketType"), 2u);
  EXPECT_FALSE(Dword(client, "Stray")) << "the table key is emptied before it is written";
  EXPECT_FALSE(KeyExists(client + "\\abc"));
}

// Typing goes through real key events, because refusing a character happens while keys arrive.
// Letters of either case are accepted and stay as typed.
TEST_F(Mausb, SnapFieldsAreHexadecimalAndRefuseOtherCharacters) {
  SetDword(kMausbKey, "SnapIdOUI", 0xABC);
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBMediaDlg>();
  auto* oui = Find<QLineEdit>(page, CMAUSBMediaDlg::IDC_OUI);
  EXPECT_EQ(oui->text(), QStringLiteral("ABC"));
  oui->setFocus();
  // Moves the cursor to the end without selecting anything, so the typed characters are added
  // after ABC instead of replacing it.
  oui->end(false);
  QTest::keyClicks(oui, QStringLiteral("g!z"));
  EXPECT_EQ(oui->text(), QStringLiteral("ABC")) << "no digit of radix 16";
  QTest::keyClicks(oui, QStringLiteral("d1"));
  EXPECT_EQ(oui->text(), QStringLiteral("ABCd1"));
  // The member already follows the text while the user types, before OK: ABCd1 is 0xABCD1.
  EXPECT_EQ(page.m_SnapOui, 0xABCD1u);
  EXPECT_TRUE(Sheet().ApplyButton()->isEnabled());
  Sheet().PressOk();
  EXPECT_EQ(Dword(kMausbKey, "SnapIdOUI"), 0xABCD1u);
  EXPECT_EQ(Dword(kMausbKey, "SnapIdPID"), 0x1500u);
}

// Opens the dialog twice with the same input. Cancel must leave the page's table and the Apply
// button alone; OK must take over the rows and enable Apply.
TEST_F(Mausb, ThePortNumbersButtonEditsACopyAndMarksThePageOnOk) {
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBMediaDlg>();
  bool answered = false;
  // The click that opens the dialog returns only when the dialog is closed, so the answer has to
  // be queued before it. The zero timer fires inside the dialog's own event loop. `ok` is captured
  // by value because this lambda has returned by then.
  auto answer = [&](bool ok) {
    QTimer::singleShot(0, [&, ok] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      // A failed ASSERT leaves only the inner lambda. `answered` then stays false, and the test
      // itself stops at its own check of that flag.
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Client Port Numbers"));
      // Rows count from 0, so this is the second row; the first one holds the default port 9001.
      // List index 3 stands for type 2, since index 0 is taken by type -1.
      dialog->findChild<QLineEdit*>(QString::number(CPortNumbersDialog::PortEditId(1)))->setText("9002");
      dialog->findChild<QComboBox*>(QString::number(CPortNumbersDialog::ListId(1)))->setCurrentIndex(3);
      dialog->findChild<QPushButton*>(ok ? "1" : "2")->click();
      answered = true;
    });
  };
  answer(false);
  Find<QPushButton>(page, CMAUSBMediaDlg::IDC_CLIENT_PORTS)->click();
  ASSERT_TRUE(answered);
  EXPECT_EQ(page.m_ClientPorts.size(), 1u);
  EXPECT_FALSE(Sheet().ApplyButton()->isEnabled());
  answered = false;
  answer(true);
  Find<QPushButton>(page, CMAUSBMediaDlg::IDC_CLIENT_PORTS)->click();
  ASSERT_TRUE(answered);
  // OK returns all four rows of the dialog: 9001, 9002 and two empty ones with port 0. The empty
  // ones produce no subkeys when the page is saved.
  EXPECT_EQ(page.m_ClientPorts.size(), 4u);
  EXPECT_TRUE(Sheet().ApplyButton()->isEnabled());
  Sheet().PressOk();
  const std::string client = std::string(kMausbKey) + "\\TCPPortsClient";
  EXPECT_EQ(SubKeys(client), (std::vector<std::string>{"9001", "9002"}));
  EXPECT_EQ(Dword(client + "\\9002", "PacketType"), 2u);
}

TEST_F(Mausb, TheAdvancedTcpButtonStoresTheDialogsValuesOnOk) {
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBMediaDlg>();
  // Queued before the click, as the dialog blocks until it is closed. The dialog works on values
  // of the page; they reach the store only with the OK of the sheet.
  QTimer::singleShot(0, [] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QLineEdit*>(QString::number(CAdvancedTCPSettingsDlg::IDC_SEND_DELAY))->setText("25");
    dialog->findChild<QCheckBox*>(QString::number(CAdvancedTCPSettingsDlg::IDC_NODELAY))->click();
    dialog->findChild<QPushButton*>("1")->click();
  });
  Find<QPushButton>(page, CMAUSBMediaDlg::IDC_ADVANCED_TCP)->click();
  EXPECT_TRUE(Sheet().ApplyButton()->isEnabled());
  Sheet().PressOk();
  EXPECT_EQ(Dword(kMausbKey, "AdvancedTCP_SocketSendDelay"), 25u);
  EXPECT_EQ(Dword(kMausbKey, "AdvancedTCP_TCP_NODELAY"), 1u);
}

// ---- the two dialogs ----------------------------------------------------------------------------

TEST(PortNumber, IsTheLeadingNumberUpTo65535) {
  // Reading stops at the first character that is no digit, so "12ab" gives 12 and "a12" gives 0. A
  // number above 65535 becomes 0 and is not cut down to the limit, and one too long for 32 bits
  // must not wrap round to some valid port.
  const std::pair<const char*, uint32_t> cases[] = {{"", 0},       {"0", 0},         {"000", 0},   {"080", 80},
                                                    {"9001", 9001}, {"65535", 65535}, {"65536", 0}, {"70000", 0},
                                                    {"12ab", 12},  {"a12", 0},       {"99999999999999", 0}};
  for (const auto& [text, port] : cases) EXPECT_EQ(rigprefs::ParsePortNumber(QString::fromUtf8(text)), port) << text;
}

// `typed` may be shorter than the four rows; the rows beyond it stay as they are. A null entry
// also leaves its row alone, while an empty string clears it.
struct RowCase {
  const char* name;
  TcpPortTable table;
  std::vector<const char*> typed;  // per row, null leaves the row alone
  TcpPortTable afterOk;
};

class PortRows : public ProgramFixture, public ::testing::WithParamInterface<RowCase> {};

TEST_P(PortRows, OkGivesExactlyTheFourRows) {
  // A copy, because the dialog gets a pointer to the table and replaces its contents on OK, while
  // the parameter is const.
  TcpPortTable table = GetParam().table;
  CPortNumbersDialog dialog(nullptr, QStringLiteral("Server Port Numbers"), &table);
  for (size_t row = 0; row < GetParam().typed.size(); ++row) {
    if (GetParam().typed[row] == nullptr) continue;
    auto* edit = dialog.findChild<QLineEdit*>(QString::number(CPortNumbersDialog::PortEditId(static_cast<int>(row))));
    edit->setText(QString::fromUtf8(GetParam().typed[row]));
    auto* list = dialog.findChild<QComboBox*>(QString::number(CPortNumbersDialog::ListId(static_cast<int>(row))));
    // Setting the text is enough to update the list beside it: a row whose port parses as 0 has
    // its list disabled and put back to index 0, so an empty row cannot keep an old type.
    if (rigprefs::ParsePortNumber(edit->text()) == 0) {
      EXPECT_FALSE(list->isEnabled());
      EXPECT_EQ(list->currentIndex(), 0);
    } else {
      EXPECT_TRUE(list->isEnabled());
    }
  }
  dialog.OnOK();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  std::vector<std::pair<uint32_t, int32_t>> got, expected;
  for (const TcpPortEntry& e : table) got.emplace_back(e.port, e.packetType);
  for (const TcpPortEntry& e : GetParam().afterOk) expected.emplace_back(e.port, e.packetType);
  EXPECT_EQ(got, expected);
}

// The expected tables have four rows each: shorter ones are filled up with {0, -1} and a fifth
// entry is dropped. In TooHighBecomesEmpty, 70000 parses as 0, which also resets the type from 1
// to -1.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, PortRows,
    ::testing::Values(
        RowCase{"OneEntry", {{9001, -1}}, {}, {{9001, -1}, {0, -1}, {0, -1}, {0, -1}}},
        RowCase{"FiveEntriesKeepFour",
                {{1, -1}, {2, 0}, {3, 1}, {4, 2}, {5, 2}},
                {},
                {{1, -1}, {2, 0}, {3, 1}, {4, 2}}},
        RowCase{"TooHighBecomesEmpty", {{9001, 1}}, {"70000"}, {{0, -1}, {0, -1}, {0, -1}, {0, -1}}},
        RowCase{"LeadingZeros", {}, {"080", "000"}, {{80, -1}, {0, -1}, {0, -1}, {0, -1}}},
        RowCase{"Emptied", {{9001, 2}, {9002, 1}}, {nullptr, ""}, {{9001, 2}, {0, -1}, {0, -1}, {0, -1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Five entries are used because OK would cut them to four; a size of 5 after Cancel shows that the
// dialog did not write to the table. Row 3 holds the entry {4, 2}, whose type 2 is shown as Bulk.
TEST_F(ProgramFixture, PortDialogCancelKeepsTheTable) {
  TcpPortTable table{{1, -1}, {2, 0}, {3, 1}, {4, 2}, {5, 2}};
  CPortNumbersDialog dialog(nullptr, QStringLiteral("Client Port Numbers"), &table);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Client Port Numbers"));
  EXPECT_EQ(dialog.findChild<QComboBox*>(QString::number(CPortNumbersDialog::ListId(3)))->currentText(),
            QStringLiteral("Bulk"));
  dialog.findChild<QPushButton*>("2")->click();
  EXPECT_EQ(table.size(), 5u);
}

// Checks that the dialog stores all or nothing. The first OK fails on the emptied delay field,
// reports it and stays open with the settings untouched, although a check box was already changed;
// the second OK stores everything at once.
TEST_F(ProgramFixture, AdvancedTcpDialogFollowsItsCheckBoxesAndKeepsBadInputOpen) {
  rigprefs::AdvancedTcpSettings settings;
  settings.useDefaultSoSndBuf = 0;
  settings.soSndBuf = 8192;
  settings.tcpNoDelay = 5;  // any non-zero value is on
  CAdvancedTCPSettingsDlg dialog(nullptr, &settings);
  auto* sndBuf = dialog.findChild<QLineEdit*>(QString::number(CAdvancedTCPSettingsDlg::IDC_SNDBUF));
  auto* rcvBuf = dialog.findChild<QLineEdit*>(QString::number(CAdvancedTCPSettingsDlg::IDC_RCVBUF));
  EXPECT_TRUE(sndBuf->isEnabled());
  EXPECT_FALSE(rcvBuf->isEnabled());
  EXPECT_TRUE(dialog.findChild<QCheckBox*>(QString::number(CAdvancedTCPSettingsDlg::IDC_NODELAY))->isChecked());
  dialog.findChild<QCheckBox*>(QString::number(CAdvancedTCPSettingsDlg::IDC_DEFAULT_SNDBUF))->click();
  EXPECT_FALSE(sndBuf->isEnabled());
  dialog.findChild<QLineEdit*>(QString::number(CAdvancedTCPSettingsDlg::IDC_SEND_DELAY))->clear();
  dialog.OnOK();
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, QString::fromUtf8(rigprefs::kNotAPositiveIntegerText));
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(settings.useDefaultSoSndBuf, 0) << "nothing stored before OK succeeds";
  // Larger than a signed 32-bit number can hold (2147483647) but within the unsigned range, so the
  // delay must be parsed and kept as unsigned.
  dialog.findChild<QLineEdit*>(QString::number(CAdvancedTCPSettingsDlg::IDC_SEND_DELAY))->setText("4000000000");
  dialog.OnOK();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(settings.sendDelay, 4000000000u);
  EXPECT_EQ(settings.useDefaultSoSndBuf, 1);
  EXPECT_EQ(settings.soSndBuf, 8192) << "kept behind the disabled field";
  // The 5 from the start is shown as a ticked box and comes back as 1: the dialog stores the state
  // of the box, not the original number.
  EXPECT_EQ(settings.tcpNoDelay, 1);
}

// ---- protocol constants and hub under test ------------------------------------------------------

TEST_F(Mausb, ProtocolConstantsShowTheirValuesAndAreAllWritten) {
  // A stored 0 is a real value and must be shown and kept, not taken for a missing one and
  // replaced by the default. The other constants are missing and show their initial values.
  SetDword(kMausbKey, "aBulkTransferRetries", 0);
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBProtocolConstantsDlg>();
  // The checks run over the page's own table, so a constant added there is covered here without
  // changing the test.
  for (const auto& constant : CMAUSBProtocolConstantsDlg::Constants()) {
    const int32_t expected = std::string(constant.valueName) == "aBulkTransferRetries" ? 0 : constant.initial;
    EXPECT_EQ(Find<QLineEdit>(page, constant.editId)->text(), QString::number(expected)) << constant.valueName;
  }
  Sheet().PressOk();
  for (const auto& constant : CMAUSBProtocolConstantsDlg::Constants()) {
    const int32_t expected = std::string(constant.valueName) == "aBulkTransferRetries" ? 0 : constant.initial;
    EXPECT_EQ(Dword(kMausbKey, constant.valueName), static_cast<uint32_t>(expected)) << constant.valueName;
  }
}

// 77 marks the constants that have not been reset yet. After each button, its own group and those
// pressed earlier must hold their initial values, and the rest must still be 77 on the page and in
// the store.
TEST_F(Mausb, EachResetButtonPutsBackOnlyItsGroup) {
  for (const auto& constant : CMAUSBProtocolConstantsDlg::Constants()) SetDword(kMausbKey, constant.valueName, 77);
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBProtocolConstantsDlg>();
  // The order matters: the check below takes a constant as reset when its button's ID is not above
  // the current one, so the buttons must be pressed by rising ID.
  for (const int button : {CMAUSBProtocolConstantsDlg::IDC_SET_DEFAULT, CMAUSBProtocolConstantsDlg::IDC_SET_SUGGESTED,
                           CMAUSBProtocolConstantsDlg::IDC_SET_MINIMUM}) {
    SCOPED_TRACE(button);
    Find<QPushButton>(page, button)->click();
    EXPECT_TRUE(Sheet().ApplyButton()->isEnabled());
    // Saves after each button, so the next round's check that Apply is enabled tests that button's
    // own change and not one left from the round before.
    Sheet().PressApply();
    for (const auto& constant : CMAUSBProtocolConstantsDlg::Constants()) {
      const bool reset = constant.resetButton <= button;  // the groups are pressed in order
      EXPECT_EQ(Find<QLineEdit>(page, constant.editId)->text(), QString::number(reset ? constant.initial : 77))
          << constant.valueName;
      EXPECT_EQ(Dword(kMausbKey, constant.valueName), static_cast<uint32_t>(reset ? constant.initial : 77));
    }
  }
}

// A reset button marks the page only if it changes a value. The first click finds the initial
// values and leaves Apply disabled; after typing 30 over the 25, the same click restores 25 in
// both the member and the field and Apply is enabled.
TEST_F(Mausb, SuggestedOnSuggestedValuesChangesNothing) {
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBProtocolConstantsDlg>();
  auto* suggested = Find<QPushButton>(page, CMAUSBProtocolConstantsDlg::IDC_SET_SUGGESTED);
  suggested->click();
  EXPECT_FALSE(Sheet().ApplyButton()->isEnabled());
  Type(page, 1094, QStringLiteral("30"));  // the SNAP data channel delay
  EXPECT_EQ(page.m_Values[8], 30);
  suggested->click();
  EXPECT_TRUE(Sheet().ApplyButton()->isEnabled());
  EXPECT_EQ(page.m_Values[8], 25);
  EXPECT_EQ(Find<QLineEdit>(page, 1094)->text(), QStringLiteral("25"));
}

// The retry counts shown with an empty store are also the ones written on OK. The check box starts
// off, so one click turns SendsGetPortBWReq into 1.
TEST_F(Mausb, HubUnderTestPageDefaults) {
  ASSERT_TRUE(Start());
  auto& page = Page<CMAUSBHubUnderTestParamsDlg>();
  using H = CMAUSBHubUnderTestParamsDlg;
  const std::pair<int, const char*> shown[] = {{H::IDC_BULK_RETRIES, "5"}, {H::IDC_CONTROL_RETRIES, "5"},
                                               {H::IDC_INTERRUPT_RETRIES, "3"}, {H::IDC_MANAGEMENT_RETRIES, "4"},
                                               {H::IDC_TRANSFER_SETUP_RETRIES, "4"}};
  for (const auto& [id, text] : shown) EXPECT_EQ(Find<QLineEdit>(page, id)->text(), QString::fromUtf8(text)) << id;
  EXPECT_FALSE(Find<QCheckBox>(page, H::IDC_SENDS_GET_PORT_BW)->isChecked());
  // The tooltip has to contain a line break, that is, to span more than one line.
  EXPECT_TRUE(Find<QLineEdit>(page, H::IDC_MANAGEMENT_RETRIES)->toolTip().contains(u'\n'));
  Find<QCheckBox>(page, H::IDC_SENDS_GET_PORT_BW)->click();
  Sheet().PressOk();
  const std::pair<const char*, uint32_t> written[] = {{"aBulkTransferRetriesHUT", 5},      {"aControlTransferRetriesHUT", 5},
                                                      {"aInterruptTransferRetriesHUT", 3}, {"aManagementRetriesHUT", 4},
                                                      {"aTransferSetupRetriesHUT", 4},     {"SendsGetPortBWReq", 1}};
  for (const auto& [name, value] : written) EXPECT_EQ(Dword(kMausbKey, name), value) << name;
}

// ---- the radix edit ------------------------------------------------------------------------------

TEST_F(ProgramFixture, SuperEditReadsWritesAndSwitchesRadix) {
  rigprefs::CSuperEdit edit;
  edit.setText(QStringLiteral("255"));
  EXPECT_EQ(edit.GetValue(), 255u);
  // SetRadix() converts the text only while the filter is on, so this has to come first: 255 is
  // then rewritten as FF, since 15 * 16 + 15 = 255.
  edit.m_Filter = 1;
  edit.SetRadix(16);
  EXPECT_EQ(edit.text(), QStringLiteral("FF"));
  edit.SetRadix(99);  // outside 2 to 36: decimal
  EXPECT_EQ(edit.m_Radix, 10);
  EXPECT_EQ(edit.text(), QStringLiteral("255"));
  edit.SetRadix(2);
  EXPECT_EQ(edit.text(), QStringLiteral("11111111"));
  // Zero needs a digit of its own; a conversion that only divides until nothing is left would give
  // an empty text.
  edit.SetValue(0);
  EXPECT_EQ(edit.text(), QStringLiteral("0"));
  // Sets the member directly instead of calling SetRadix(), so the radix changes without the text
  // being converted.
  edit.m_Radix = 10;
  edit.setText(QStringLiteral("1-"));  // a character that is no digit counts as 0xFFFFFFFF
  // The 1 is multiplied by the radix and the value of the wrong character is added: 1 * 10 +
  // 4294967295 = 4294967305. That needs 64 bits; in 32 bits it would wrap to 9.
  EXPECT_EQ(edit.GetValue(), uint64_t{10} + 0xFFFFFFFFu);
  edit.m_Filter = 0;
  edit.SetRadix(16);
  EXPECT_EQ(edit.text(), QStringLiteral("1-")) << "without the filter the text stays";
  // Tests both sides of the limits: 7 is the last digit of radix 8, z stands for 35, the last
  // digit of radix 36, and the slash is the character just before 0.
  EXPECT_TRUE(rigprefs::CSuperEdit::IsDigitOfRadix(u'7', 8));
  EXPECT_FALSE(rigprefs::CSuperEdit::IsDigitOfRadix(u'8', 8));
  EXPECT_TRUE(rigprefs::CSuperEdit::IsDigitOfRadix(u'z', 36));
  EXPECT_FALSE(rigprefs::CSuperEdit::IsDigitOfRadix(u'/', 36));
}

}  // namespace
}  // namespace rptest
