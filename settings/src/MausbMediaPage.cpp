/*
 * Moves the media settings between the registry, the page's members and its controls, and opens
 * the dialogs for port tables and advanced TCP settings. LoadSettings fills the members;
 * InitControls then shows the two hexadecimal IDs and enables the controls that fit the network
 * type and logging flag. DoDataExchange covers the page's own controls, while the tables and TCP
 * settings are changed through their dialogs and wait in members until SaveSettings. A port table
 * is stored as one sub-key per port, with the packet type as a value in it, and is rewritten as a
 * whole. LoadSettings must precede InitControls, which depends on the copies it keeps.
 */
#include <rigprefs/MausbPages.h>

#include <rigprefs/Registry.h>
#include <rigprefs/SuperEdit.h>

#include <platform/settings_store.h>
#include <platform/system_error.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

namespace rigprefs {
namespace {

namespace store = kx::platform;
using Store = store::SettingsStore;

constexpr const char* kNetworkType = "NetworkType";
constexpr const char* kTcpIp = "TCP/IP";
constexpr const char* kUdpIp = "UDP/IP";
constexpr const char* kPacketType = "PacketType";
constexpr const char* kClientTable = "TCPPortsClient";
constexpr const char* kServerTable = "TCPPortsServer";
// The port that LoadSettings puts into a table that would otherwise be empty.
constexpr uint32_t kDefaultTablePort = 9001;

// The Store functions are called with a complete machine path, so the table's name is joined to
// the media key first and the result passed through MachineKeyPath.
std::string TableKeyPath(const char* tableName) { return MachineKeyPath(MausbKey() + "\\" + tableName); }

// A subkey name read as a port, as a 32-bit unsigned conversion of its
// leading number would: blanks, an optional sign, decimal digits; a value
// beyond 32 bits gives 0xFFFFFFFF; a minus sign negates in 32 bits.
uint32_t PortFromKeyName(const std::string& name) {
  // Examples: "9001" gives 9001, " 80x" gives 80, "abc" gives 0, "-1" gives 0xFFFFFFFF.
  size_t at = 0;
  while (at < name.size() && (name[at] == ' ' || (name[at] >= '\t' && name[at] <= '\r'))) ++at;
  bool negative = false;
  // Takes one sign at most and steps past it in the same expression; the comparison uses the
  // character before the step.
  if (at < name.size() && (name[at] == '+' || name[at] == '-')) negative = name[at++] == '-';
  uint64_t value = 0;
  bool overflow = false;
  for (; at < name.size() && name[at] >= '0' && name[at] <= '9'; ++at) {
    value = value * 10 + static_cast<uint64_t>(name[at] - '0');
    // Pinning the value at the 32-bit limit keeps the 64-bit sum from overflowing however many
    // digits follow. The flag is needed because the pinned value alone looks like a name that is
    // exactly 4294967295.
    if (value > 0xFFFFFFFFu) overflow = true, value = 0xFFFFFFFFu;
  }
  // Tested before the sign, so a number that is too large gives 0xFFFFFFFF even with a minus in
  // front.
  if (overflow) return 0xFFFFFFFFu;
  const uint32_t v = static_cast<uint32_t>(value);
  return negative ? 0u - v : v;
}

// Removes every sub-key and value below the key (the key itself stays).
bool DeleteTreeBelow(const std::string& path) {
  // Asks for index 0 on every pass, because each deletion moves the remaining sub-keys up; a
  // rising index would skip some of them. The loop over the values below works the same way.
  for (;;) {
    std::string child;
    const uint32_t rc = Store::EnumKey(path, 0, child);
    if (rc == store::kErrorNoMoreItems) break;
    if (rc != 0) return false;
    const std::string childPath = path + "\\" + child;
    // A child is emptied before its own key is deleted. The first failure ends the whole run with
    // false, and what was deleted up to then stays deleted.
    if (!DeleteTreeBelow(childPath) || Store::DeleteKey(childPath) != 0) return false;
  }
  for (;;) {
    std::string name;
    store::SettingsValue value;
    const uint32_t rc = Store::EnumValue(path, 0, name, value);
    if (rc == store::kErrorNoMoreItems) break;
    if (rc != 0 || Store::DeleteValue(path, name) != 0) return false;
  }
  return true;
}

// The advanced TCP settings with their value names: one list, so that loading
// and saving cannot fall out of step.
template <typename Visit>
void VisitAdvancedTcp(AdvancedTcpSettings& tcp, Visit visit) {
  // The visitor gets each field by reference, so the same list serves for reading into the fields
  // and writing from them. A new setting needs a line here and nothing in the load or save
  // function.
  visit("AdvancedTCP_SocketSendDelay", tcp.sendDelay);
  visit("AdvancedTCP_SO_SNDBUF", tcp.soSndBuf);
  visit("AdvancedTCP_SO_RCVBUF", tcp.soRcvBuf);
  visit("AdvancedTCP_TCP_NODELAY", tcp.tcpNoDelay);
  visit("AdvancedTCP_Default_SO_SNDBUF", tcp.useDefaultSoSndBuf);
  visit("AdvancedTCP_Default_SO_RCVBUF", tcp.useDefaultSoRcvBuf);
}

}  // namespace

// ---- hexadecimal exchange ------------------------------------------------------------

void DDX_HexText(CDataExchange& dx, int id, uint32_t& value) {
  // Works in the saving direction alone. On loading, the edit is left as it is, because
  // InitControls fills it through SetValue in upper-case hexadecimal.
  if (dx.failed || !dx.save) return;
  auto* edit = dx.Control<QLineEdit>(id);
  if (edit == nullptr) return;
  const QByteArray text = edit->text().left(63).toLatin1();
  // An empty edit counts as zero and not as an error, so the exchange goes on.
  if (text.isEmpty()) {
    value = 0;
    return;
  }
  // One hexadecimal number after optional blanks, sign and "0x", as a scan
  // with "%x" takes it; what follows the number is not looked at.
  const char* begin = text.constData();
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(begin, &end, 16);
  // No digit was found at all. The failure flag makes the exchange count as failed, and the focus
  // shows the user which edit to correct; the member keeps its old value.
  if (end == begin) {
    edit->setFocus();
    dx.failed = true;
    return;
  }
  // Keeps the low 32 bits: "123456789" becomes 0x23456789.
  value = static_cast<uint32_t>(parsed);
}

// ---- the page ----------------------------------------------------------------------

CMAUSBMediaDlg::CMAUSBMediaDlg() : CSettingsPage(IDD, QStringLiteral("MAUSB Media Settings")) {
  AddEdition("MAUSBKX");
}

CSuperEdit* CMAUSBMediaDlg::HexEdit(int id) const { return Control<CSuperEdit>(id); }

void CMAUSBMediaDlg::BuildControls() {
  auto* columns = new QHBoxLayout(this);
  auto* left = new QVBoxLayout;
  auto* right = new QVBoxLayout;
  columns->addLayout(left);
  columns->addLayout(right, 1);

  // Network type and logging.
  auto* typeGroup = MakeControl<QGroupBox>(this, IDC_NETWORK_TYPE_GROUP, QStringLiteral("Network Type"));
  auto* typeColumn = new QVBoxLayout(typeGroup);
  auto* tcp = MakeControl<QRadioButton>(typeGroup, IDC_TCP, QStringLiteral("TCP/IP"));
  auto* udp = MakeControl<QRadioButton>(typeGroup, IDC_UDP, QStringLiteral("UDP/IP"));
  typeColumn->addWidget(tcp);
  typeColumn->addWidget(udp);
  left->addWidget(typeGroup);
  auto* logging = MakeCheck(this, IDC_NETWORK_LOG, QStringLiteral("Network Level Logging"), m_NetworkLevelLog);
  left->addWidget(logging);
  auto* bytesRow = new QHBoxLayout;
  bytesRow->addWidget(MakeControl<QLabel>(this, IDC_BYTES_TO_LOG_LABEL, QStringLiteral("Max bytes to log")));
  bytesRow->addWidget(MakeNumberEdit(this, IDC_BYTES_TO_LOG, true, m_MaxBytesToLog));
  left->addLayout(bytesRow);
  left->addStretch(1);

  // TCP/IP options.
  auto* tcpGroup = MakeControl<QGroupBox>(this, IDC_TCP_GROUP, QStringLiteral("TCP/IP Options"));
  auto* tcpGrid = new QGridLayout(tcpGroup);
  tcpGrid->addWidget(MakeControl<QLabel>(tcpGroup, IDC_TCP_PACKET_LABEL, QStringLiteral("Max MAUSB Packet Size")), 0, 0);
  tcpGrid->addWidget(MakeNumberEdit(tcpGroup, IDC_TCP_PACKET, true, m_MaxPacketSizeTcp), 0, 1);
  auto* advanced = MakeControl<QPushButton>(tcpGroup, IDC_ADVANCED_TCP, QStringLiteral("Advanced TCP Settings"));
  tcpGrid->addWidget(advanced, 1, 0);
  // Isochronous transfers over UDP: kept, never shown.
  tcpGrid->addWidget(MakeControl<QCheckBox>(tcpGroup, IDC_USE_UDP_ISOCH, QStringLiteral("Use UDP for Isoch")), 0, 2);
  tcpGrid->addWidget(MakeControl<QLabel>(tcpGroup, IDC_ISOCH_LABEL, QStringLiteral("Isoch")), 1, 2);
  tcpGrid->addWidget(MakeEdit(tcpGroup, IDC_ISOCH_PORT, true), 1, 3);
  tcpGrid->addWidget(MakeControl<QLabel>(tcpGroup, IDC_MAX_ISOCH_LABEL, QStringLiteral("Max Isoch")), 2, 2);
  tcpGrid->addWidget(MakeEdit(tcpGroup, IDC_MAX_ISOCH, true), 2, 3);
  // The isochronous controls are still created because DoDataExchange names them. They are
  // disabled here and hidden later in InitControls.
  for (const int id : {IDC_USE_UDP_ISOCH, IDC_ISOCH_LABEL, IDC_ISOCH_PORT, IDC_MAX_ISOCH_LABEL, IDC_MAX_ISOCH}) {
    EnableControl(id, false);
  }
  right->addWidget(tcpGroup);

  auto* clientGroup = MakeControl<QGroupBox>(this, IDC_TCP_CLIENT_GROUP, QStringLiteral("TCP Client Options"));
  auto* clientGrid = new QGridLayout(clientGroup);
  auto* clientLabel = MakeControl<QLabel>(clientGroup, IDC_TCP_CLIENT_ADDRESS_LABEL,
                                          QStringLiteral("Default Host IP Address"));
  clientLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  clientGrid->addWidget(clientLabel, 0, 0);
  clientGrid->addWidget(MakeTextEdit(clientGroup, IDC_TCP_CLIENT_ADDRESS, m_TcpClientAddress), 0, 1);
  auto* clientPorts = MakeControl<QPushButton>(clientGroup, IDC_CLIENT_PORTS, QStringLiteral("Port Numbers"));
  clientGrid->addWidget(clientPorts, 1, 0);
  right->addWidget(clientGroup);

  auto* serverGroup = MakeControl<QGroupBox>(this, IDC_TCP_SERVER_GROUP, QStringLiteral("TCP Server Options"));
  auto* serverRow = new QHBoxLayout(serverGroup);
  auto* serverPorts = MakeControl<QPushButton>(serverGroup, IDC_SERVER_PORTS, QStringLiteral("Port Numbers"));
  serverRow->addWidget(serverPorts);
  serverRow->addStretch(1);
  right->addWidget(serverGroup);

  auto* udpGroup = MakeControl<QGroupBox>(this, IDC_UDP_GROUP, QStringLiteral("UDP/IP Options"));
  auto* udpGrid = new QGridLayout(udpGroup);
  auto* udpAddressLabel = MakeControl<QLabel>(udpGroup, IDC_UDP_ADDRESS_LABEL, QStringLiteral("Default Host IP Address"));
  auto* udpPortLabel = MakeControl<QLabel>(udpGroup, IDC_UDP_PORT_LABEL, QStringLiteral("Default Port Number"));
  udpAddressLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  udpPortLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  udpGrid->addWidget(udpAddressLabel, 0, 0);
  udpGrid->addWidget(MakeTextEdit(udpGroup, IDC_UDP_ADDRESS, m_UdpAddress), 0, 1);
  udpGrid->addWidget(udpPortLabel, 1, 0);
  udpGrid->addWidget(MakeNumberEdit(udpGroup, IDC_UDP_PORT, true, m_UdpPort), 1, 1);
  udpGrid->addWidget(MakeControl<QLabel>(udpGroup, IDC_UDP_PACKET_LABEL, QStringLiteral("Max MAUSB Packet Size")), 2, 0);
  udpGrid->addWidget(MakeNumberEdit(udpGroup, IDC_UDP_PACKET, true, m_MaxPacketSizeUdp), 2, 1);
  right->addWidget(udpGroup);

  auto* snapGroup = MakeControl<QGroupBox>(this, IDC_SNAP_GROUP, QStringLiteral("SNAP Level Options"));
  auto* snapGrid = new QGridLayout(snapGroup);
  auto* macLabel = MakeControl<QLabel>(snapGroup, IDC_MAC_LABEL, QStringLiteral("Default MAC Address"));
  macLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  snapGrid->addWidget(macLabel, 0, 0);
  snapGrid->addWidget(MakeTextEdit(snapGroup, IDC_MAC, m_MacAddress), 0, 1, 1, 3);
  snapGrid->addWidget(MakeControl<QLabel>(snapGroup, IDC_SNAP_ID_LABEL, QStringLiteral("SNAP ID (in Hex)")), 1, 0);
  snapGrid->addWidget(MakeControl<QLabel>(snapGroup, IDC_OUI_LABEL, QStringLiteral("OUI")), 2, 0);
  // A CSuperEdit is needed here, not a plain edit: InitControls sets its radix and filter, and
  // SaveSettings reads it with GetValue.
  auto* oui = MakeControl<CSuperEdit>(snapGroup, IDC_OUI);
  snapGrid->addWidget(oui, 2, 1);
  snapGrid->addWidget(MakeControl<QLabel>(snapGroup, IDC_PID_LABEL, QStringLiteral("PID")), 2, 2);
  auto* pid = MakeControl<CSuperEdit>(snapGroup, IDC_PID);
  snapGrid->addWidget(pid, 2, 3);
  snapGrid->addWidget(MakeControl<QLabel>(snapGroup, IDC_SNAP_PACKET_LABEL, QStringLiteral("Max MAUSB Packet Size")), 3,
                      0);
  snapGrid->addWidget(MakeNumberEdit(snapGroup, IDC_SNAP_PACKET, true, m_MaxPacketSizeSnap), 3, 1);
  right->addWidget(snapGroup);

  // The numbers passed are the values of m_NetworkType, 0 for TCP and 1 for UDP, and must agree
  // with the order of the two IDs in DDX_Radio.
  connect(tcp, &QRadioButton::clicked, this, [this] { NetworkTypeClicked(0); });
  connect(udp, &QRadioButton::clicked, this, [this] { NetworkTypeClicked(1); });
  connect(logging, &QCheckBox::clicked, this, [this] { NetworkLogClicked(); });
  connect(oui, &QLineEdit::textChanged, this, [this] { CheckModified(m_SnapOui); });
  connect(pid, &QLineEdit::textChanged, this, [this] { CheckModified(m_SnapPid); });
  connect(advanced, &QPushButton::clicked, this, [this] { EditAdvancedTcp(); });
  connect(clientPorts, &QPushButton::clicked, this, [this] { EditPortNumbers(true); });
  connect(serverPorts, &QPushButton::clicked, this, [this] { EditPortNumbers(false); });
}

void CMAUSBMediaDlg::DoDataExchange(CDataExchange& dx) {
  DDX_Check(dx, IDC_NETWORK_LOG, m_NetworkLevelLog);
  DDX_Text(dx, IDC_TCP_CLIENT_ADDRESS, m_TcpClientAddress);
  DDX_Radio(dx, {IDC_TCP, IDC_UDP}, m_NetworkType);
  DDX_Text(dx, IDC_MAC, m_MacAddress);
  DDX_Text(dx, IDC_BYTES_TO_LOG, m_MaxBytesToLog);
  DDX_Text(dx, IDC_UDP_ADDRESS, m_UdpAddress);
  DDX_Text(dx, IDC_UDP_PORT, m_UdpPort);
  // These two take part on saving alone, so an exchange towards the controls does not change the
  // hexadecimal edits.
  DDX_HexText(dx, IDC_OUI, m_SnapOui);
  DDX_HexText(dx, IDC_PID, m_SnapPid);
  DDX_Text(dx, IDC_TCP_PACKET, m_MaxPacketSizeTcp);
  DDX_Text(dx, IDC_UDP_PACKET, m_MaxPacketSizeUdp);
  DDX_Text(dx, IDC_SNAP_PACKET, m_MaxPacketSizeSnap);
  DDX_Check(dx, IDC_USE_UDP_ISOCH, m_UseUdpForIsoch);
  DDX_Text(dx, IDC_ISOCH_PORT, m_IsochPort);
  DDX_Text(dx, IDC_MAX_ISOCH, m_MaxIsochSize);
}

void CMAUSBMediaDlg::LoadSettings() {
  const std::string key = MausbKey();
  QString networkType;
  const bool read = ReadRegistryString(key, kNetworkType, networkType);
  // Just the exact text "UDP/IP" selects UDP; a missing value or other text falls back to TCP.
  m_NetworkType = read && networkType == QLatin1String(kUdpIp) ? 1 : 0;

  ReadRegistry(key, "NetworkLevelLog", m_NetworkLevelLog);
  ReadRegistry(key, "MaxBytesToLog", m_MaxBytesToLog);
  ReadRegistry(key, "DefaultIPAddressTCPClient", m_TcpClientAddress);
  ReadRegistry(key, "DefaultIPAddressUDP", m_UdpAddress);
  ReadRegistry(key, "DefaultPortNumberUDP", m_UdpPort);
  ReadRegistry(key, "MACAddr", m_MacAddress);
  ReadRegistry(key, "SnapIdOUI", m_SnapOui);
  // A second copy, because an exchange that runs before the edits are filled would replace
  // m_SnapOui with the content of the empty edit, which is 0. InitControls shows this copy
  // instead.
  m_SnapOuiLoaded = m_SnapOui;
  ReadRegistry(key, "SnapIdPID", m_SnapPid);
  m_SnapPidLoaded = m_SnapPid;
  ReadRegistry(key, "MaxPacketSizeTCP", m_MaxPacketSizeTcp);
  ReadRegistry(key, "MaxPacketSizeUDP", m_MaxPacketSizeUdp);
  ReadRegistry(key, "MaxPacketSizeSNAP", m_MaxPacketSizeSnap);
  LoadAdvancedTcp();

  ReadPortTable(m_ClientPorts, kClientTable);
  // Guarantees the table at least one entry, with type -1, which the dialog shows as its first
  // list entry. The result of ReadPortTable is not needed for this: a table that is missing or has
  // no sub-keys simply leaves the vector empty.
  if (m_ClientPorts.empty()) m_ClientPorts.push_back({kDefaultTablePort, -1});
  ReadPortTable(m_ServerPorts, kServerTable);
  if (m_ServerPorts.empty()) m_ServerPorts.push_back({kDefaultTablePort, -1});
}

void CMAUSBMediaDlg::InitControls() {
  // The radix has to be 16 before SetValue shows the numbers. In the default radix 10 the value
  // 255 would appear as "255", which DDX_HexText would then read as 0x255.
  for (const int id : {IDC_OUI, IDC_PID}) {
    CSuperEdit* edit = HexEdit(id);
    edit->m_Filter = 1;
    edit->SetRadix(16);
  }
  HexEdit(IDC_OUI)->SetValue(m_SnapOuiLoaded);
  HexEdit(IDC_PID)->SetValue(m_SnapPidLoaded);
  EnableByNetworkType(m_NetworkType);
  const bool logging = m_NetworkLevelLog == 1;
  EnableControl(IDC_BYTES_TO_LOG_LABEL, logging);
  EnableControl(IDC_BYTES_TO_LOG, logging);
  for (const int id : {IDC_USE_UDP_ISOCH, IDC_ISOCH_LABEL, IDC_ISOCH_PORT, IDC_MAX_ISOCH_LABEL, IDC_MAX_ISOCH}) {
    ShowControl(id, false);
  }
  // Comes last, when the edits hold the loaded IDs, and so puts the right values back into
  // m_SnapOui and m_SnapPid.
  UpdateData(true);
}

// Needs the page's controls to exist, since the two IDs are taken from their edits and not from
// the members.
void CMAUSBMediaDlg::SaveSettings() {
  const std::string key = MausbKey();
  WriteRegistryString(key, kNetworkType, QString::fromLatin1(m_NetworkType == 1 ? kUdpIp : kTcpIp));
  WriteRegistry(key, "NetworkLevelLog", m_NetworkLevelLog);
  WriteRegistry(key, "MaxBytesToLog", m_MaxBytesToLog);
  WriteRegistry(key, "DefaultIPAddressTCPClient", m_TcpClientAddress);
  WriteRegistry(key, "DefaultIPAddressUDP", m_UdpAddress);
  WriteRegistry(key, "DefaultPortNumberUDP", m_UdpPort);
  WriteRegistry(key, "MACAddr", m_MacAddress);
  // GetValue returns 64 bits; the cast keeps the low 32, the same part that DDX_HexText keeps.
  m_SnapOui = static_cast<uint32_t>(HexEdit(IDC_OUI)->GetValue());
  WriteRegistry(key, "SnapIdOUI", m_SnapOui);
  m_SnapPid = static_cast<uint32_t>(HexEdit(IDC_PID)->GetValue());
  WriteRegistry(key, "SnapIdPID", m_SnapPid);
  WriteRegistry(key, "MaxPacketSizeTCP", m_MaxPacketSizeTcp);
  WriteRegistry(key, "MaxPacketSizeUDP", m_MaxPacketSizeUdp);
  WriteRegistry(key, "MaxPacketSizeSNAP", m_MaxPacketSizeSnap);
  SaveAdvancedTcp();
  WritePortTable(m_ClientPorts, kClientTable);
  WritePortTable(m_ServerPorts, kServerTable);
}

void CMAUSBMediaDlg::AddToolTips() {
  SetToolTip(IDC_CLIENT_PORTS,
             QStringLiteral("Select the ports with which you would like to connect to the MAUSB host, when acting as "
                            "a TCP client. Also select which packet types you wish to receive on each port."));
  SetToolTip(IDC_SERVER_PORTS, QStringLiteral("Select the ports to listen on when acting as a TCP server. Also select "
                                              "which packet types you wish to receive on each port."));
}

// The two lists are switched in opposite ways: type 0 enables the TCP controls and disables the
// UDP ones, type 1 does the reverse. The SNAP and logging controls are in neither list and do not
// depend on the type.
void CMAUSBMediaDlg::EnableByNetworkType(int32_t networkType) {
  for (const int id : {IDC_TCP_CLIENT_ADDRESS, IDC_TCP_CLIENT_ADDRESS_LABEL, IDC_TCP_GROUP, IDC_TCP_PACKET_LABEL,
                       IDC_TCP_PACKET, IDC_ADVANCED_TCP, IDC_CLIENT_PORTS, IDC_SERVER_PORTS}) {
    EnableControl(id, networkType == 0);
  }
  for (const int id : {IDC_UDP_ADDRESS, IDC_UDP_PORT, IDC_UDP_ADDRESS_LABEL, IDC_UDP_PORT_LABEL, IDC_UDP_GROUP,
                       IDC_UDP_PACKET_LABEL, IDC_UDP_PACKET}) {
    EnableControl(id, networkType == 1);
  }
}

void CMAUSBMediaDlg::LoadAdvancedTcp() {
  const std::string key = MausbKey();
  // The generic lambda is compiled for the type of each field, so ReadRegistry is chosen to match
  // it.
  VisitAdvancedTcp(m_AdvancedTcp, [&](const char* name, auto& value) { ReadRegistry(key, name, value); });
}

void CMAUSBMediaDlg::SaveAdvancedTcp() {
  const std::string key = MausbKey();
  VisitAdvancedTcp(m_AdvancedTcp, [&](const char* name, auto& value) { WriteRegistry(key, name, value); });
}

// Adds the stored entries to the table without clearing it, so the caller should pass an empty
// one. False means that the key could not be opened or the reading broke off.
bool CMAUSBMediaDlg::ReadPortTable(TcpPortTable& table, const char* tableName) {
  const std::string path = TableKeyPath(tableName);
  if (Store::OpenKey(path) != 0) return false;
  uint32_t status = 0;
  for (uint32_t index = 0;; ++index) {
    std::string name;
    status = Store::EnumKey(path, index, name);
    // Running out of sub-keys also ends the loop with a non-zero status; the return below tells
    // that normal end from an error.
    if (status != 0) break;
    TcpPortEntry entry;
    entry.port = PortFromKeyName(name);
    const std::string subKey = path + "\\" + name;
    if (Store::OpenKey(subKey) != 0) return false;  // the entries so far stay
    // The bytes start as 0xFF so that, if nothing is filled in, they add up to -1, the type of the
    // first list entry in the dialog. If the query fails, the entry keeps the type it was created
    // with.
    uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t size = sizeof bytes;
    if (Store::QueryValue(subKey, kPacketType, nullptr, bytes, &size) == 0) {
      // Lowest byte first, as WritePortTable stores it: FF FF FF FF gives -1 and 02 00 00 00 gives
      // 2. The bytes are widened to unsigned before the shift, so the top one does not shift into
      // a sign bit.
      entry.packetType = static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                                              (static_cast<uint32_t>(bytes[2]) << 16) |
                                              (static_cast<uint32_t>(bytes[3]) << 24));
    }
    table.push_back(entry);
  }
  // Sorts by type, so -1 comes first: types 3, -1, 0 become -1, 0, 3. Entries of equal type keep
  // the order in which the store listed them.
  std::stable_sort(table.begin(), table.end(),
                   [](const TcpPortEntry& a, const TcpPortEntry& b) { return a.packetType < b.packetType; });
  return status == store::kErrorNoMoreItems;
}

// Replaces the stored table with the given one. A failure part way returns false and leaves the
// entries written so far, since the old content has been removed by then.
bool CMAUSBMediaDlg::WritePortTable(const TcpPortTable& table, const char* tableName) {
  const std::string path = TableKeyPath(tableName);
  uint32_t disposition = 0;
  if (Store::CreateKey(path, &disposition) != 0) return false;
  // The table is written from scratch.
  if (disposition == store::kKeyOpenedExisting && !DeleteTreeBelow(path)) return false;
  for (const TcpPortEntry& entry : table) {
    // Port 0 marks an empty row of the dialog and is not stored.
    if (entry.port == 0) continue;
    // The port number is the name of the sub-key, so two rows with the same port share one key and
    // the type of the later row is the one that remains.
    const std::string subKey = path + "\\" + std::to_string(entry.port);
    // Converted to unsigned so that the shifts below are well defined for -1, which becomes four
    // bytes of 0xFF.
    const uint32_t type = static_cast<uint32_t>(entry.packetType);
    const uint8_t bytes[4] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                              static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 24)};
    if (Store::CreateKey(subKey) != 0) return false;
    if (Store::SetValue(subKey, kPacketType, store::kRegDword, bytes, sizeof bytes) != 0) return false;
  }
  return true;
}

void CMAUSBMediaDlg::EditAdvancedTcp() {
  // The dialog writes into m_AdvancedTcp when OK succeeds and leaves it alone on Cancel, so no
  // copy is needed. The registry follows when SaveSettings runs.
  CAdvancedTCPSettingsDlg dialog(this, &m_AdvancedTcp);
  if (dialog.exec() == QDialog::Accepted) SetModified(true);
}

void CMAUSBMediaDlg::EditPortNumbers(bool client) {
  TcpPortTable& table = client ? m_ClientPorts : m_ServerPorts;
  // The dialog works on a copy, which replaces the page's table after OK. The page counts as
  // modified from then on, even if the rows were left as they were.
  TcpPortTable copy = table;
  CPortNumbersDialog dialog(this, client ? QStringLiteral("Client Port Numbers") : QStringLiteral("Server Port Numbers"),
                            &copy);
  if (dialog.exec() != QDialog::Accepted) return;
  table = std::move(copy);
  SetModified(true);
}

// The exchange comes before the enabling, so EnableByNetworkType sees the type that the buttons
// now show. Clicks are ignored while the page is not notifying.
void CMAUSBMediaDlg::NetworkTypeClicked(int32_t type) {
  if (!Notifying()) return;
  const int32_t before = m_NetworkType;
  m_NetworkType = type;
  UpdateData(true);
  EnableByNetworkType(m_NetworkType);
  SetModified(m_NetworkType != before);
}

void CMAUSBMediaDlg::NetworkLogClicked() {
  if (!Notifying()) return;
  // Makes no exchange of its own: the byte limit is enabled according to the value that
  // m_NetworkLevelLog holds when the handler runs.
  const bool logging = m_NetworkLevelLog == 1;
  EnableControl(IDC_BYTES_TO_LOG_LABEL, logging);
  EnableControl(IDC_BYTES_TO_LOG, logging);
}

}  // namespace rigprefs
