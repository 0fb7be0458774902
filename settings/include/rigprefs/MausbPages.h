// The media-agnostic USB pages (edition MAUSBKX) and the two dialogs the
// media page opens. Their values live under "SOFTWARE\Orvane\MAUSBKX"; the
// MA USB tests that read them lie outside the suite, so the names, types and
// encodings here are the contract with them.
#pragma once

#include <rigprefs/SettingsPage.h>

#include <QDialog>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace rigprefs {

class CSuperEdit;

// The product key the MA USB pages' values live under.
std::string MausbKey();

// ---- shared records ------------------------------------------------------------------

struct TcpPortEntry {
  uint32_t port = 0;       // 1 to 65535 in use, 0 for an empty row
  int32_t packetType = -1;  // -1 Default, 0 Mgmt/Control, 1 Interrupt, 2 Bulk
};
using TcpPortTable = std::vector<TcpPortEntry>;

struct AdvancedTcpSettings {
  uint32_t sendDelay = 0;  // milliseconds
  int32_t soSndBuf = 0;
  int32_t useDefaultSoSndBuf = 1;
  int32_t soRcvBuf = 0;
  int32_t useDefaultSoRcvBuf = 1;
  int32_t tcpNoDelay = 0;
};

// The packet-type lists' entries (list index = packet type + 1).
inline constexpr const char* kPacketTypeNames[] = {"Default", "Mgmt/Control", "Interrupt", "Bulk"};

// 0 for an empty text or one without any of "123456789"; else the number of
// the leading digits, 0 when it exceeds 65535.
uint32_t ParsePortNumber(const QString& text);

// The container ID as 16 bytes: Data1 (32-bit) and Data2, Data3 (16-bit)
// little-endian, then the eight bytes of Data4.
using ContainerId = std::array<uint8_t, 16>;
bool IsNilId(const ContainerId& id);
// A random version-4 ID; false (and `id` untouched) when no random bytes could be had.
bool CreateRandomId(ContainerId& id);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
QString FormatContainerId(const ContainerId& id);

// ---- device settings -----------------------------------------------------------------

class CMAUSBSettingsDlg : public CSettingsPage {
 public:
  enum : int {
    IDD = 136,
    IDC_PROTOCOL_LABEL = 1137, IDC_PROTOCOL_VERSION = 1138,
    IDC_MAX_TRANSFER_LABEL = 1148, IDC_MAX_TRANSFER = 1149, IDC_USE_DEFAULT_MAX_TRANSFER = 1150,
    IDC_ALIGNMENT_GROUP = 1125, IDC_ALIGN_BYTE = 1123, IDC_ALIGN_DWORD = 1124,
    IDC_CONTAINER_GROUP = 1131, IDC_CONTAINER_ID = 1130, IDC_NEW_ID = 1132,
    IDC_REFUSE_SLEEP = 1133, IDC_LINK_SLEEP = 1134,
  };

  CMAUSBSettingsDlg();

  void ShowContainerId();
  void NewContainerId();

  int32_t m_IsochPayloadAlignment = 1;  // 1 byte aligned, 4 DWORD aligned
  ContainerId m_ContainerId{};
  int32_t m_RefuseSleepRequests = 0;
  int32_t m_LinkSleepCapability = 0;
  int32_t m_ProtocolVersionIndex = 0;
  QString m_ProtocolVersion;
  int32_t m_MaxUSBTransferSize = 0;
  int32_t m_UseDefaultMaxUSBTransferSize = 1;

 protected:
  void BuildControls() override;
  void DoDataExchange(CDataExchange& dx) override;
  void AddToolTips() override;
  void SaveSettings() override;
  void LoadSettings() override;
  void InitControls() override;

 private:
  void AlignmentClicked(int32_t alignment);
  void EnableMaxTransfer();
};

// ---- media settings -------------------------------------------------------------------

class CMAUSBMediaDlg : public CSettingsPage {
 public:
  enum : int {
    IDD = 133,
    IDC_NETWORK_TYPE_GROUP = 1069, IDC_TCP = 1066, IDC_UDP = 1067,
    IDC_NETWORK_LOG = 1055, IDC_BYTES_TO_LOG_LABEL = 1074, IDC_BYTES_TO_LOG = 1073,
    IDC_TCP_GROUP = 1060, IDC_TCP_PACKET_LABEL = 1118, IDC_TCP_PACKET = 1119, IDC_ADVANCED_TCP = 1139,
    IDC_USE_UDP_ISOCH = 1157, IDC_ISOCH_LABEL = 1151, IDC_ISOCH_PORT = 1152, IDC_MAX_ISOCH_LABEL = 1153,
    IDC_MAX_ISOCH = 1154,
    IDC_TCP_CLIENT_GROUP = 1185, IDC_TCP_CLIENT_ADDRESS_LABEL = 1056, IDC_TCP_CLIENT_ADDRESS = 1057,
    IDC_CLIENT_PORTS = 1190,
    IDC_TCP_SERVER_GROUP = 1186, IDC_SERVER_PORTS = 1191,
    IDC_UDP_GROUP = 1063, IDC_UDP_ADDRESS_LABEL = 1064, IDC_UDP_ADDRESS = 1065, IDC_UDP_PORT_LABEL = 1077,
    IDC_UDP_PORT = 1078, IDC_UDP_PACKET_LABEL = 1121, IDC_UDP_PACKET = 1120,
    IDC_SNAP_GROUP = 1070, IDC_MAC_LABEL = 1071, IDC_MAC = 1072, IDC_SNAP_ID_LABEL = 1113, IDC_OUI_LABEL = 1114,
    IDC_OUI = 1115, IDC_PID_LABEL = 1116, IDC_PID = 1117, IDC_SNAP_PACKET_LABEL = 1122, IDC_SNAP_PACKET = 1123,
  };

  CMAUSBMediaDlg();

  void EnableByNetworkType(int32_t networkType);
  void LoadAdvancedTcp();
  void SaveAdvancedTcp();
  bool ReadPortTable(TcpPortTable& table, const char* tableName);
  bool WritePortTable(const TcpPortTable& table, const char* tableName);
  // The buttons' actions: the modal dialogs over the page's records.
  void EditAdvancedTcp();
  void EditPortNumbers(bool client);

  int32_t m_NetworkLevelLog = 0;
  QString m_TcpClientAddress;
  int32_t m_NetworkType = 0;  // 0 TCP/IP, 1 UDP/IP
  QString m_MacAddress;
  int32_t m_MaxBytesToLog = 100;
  QString m_UdpAddress;
  int32_t m_UdpPort = 9001;
  uint32_t m_SnapOui = 0x506F9A;
  uint32_t m_SnapPid = 0x1500;
  uint32_t m_SnapOuiLoaded = 0;
  uint32_t m_SnapPidLoaded = 0;
  int32_t m_MaxPacketSizeTcp = 65535;
  int32_t m_MaxPacketSizeUdp = 65507;
  int32_t m_MaxPacketSizeSnap = 1492;
  AdvancedTcpSettings m_AdvancedTcp;
  TcpPortTable m_ClientPorts;
  TcpPortTable m_ServerPorts;
  int32_t m_UseUdpForIsoch = 0;
  int32_t m_IsochPort = 9001;
  int32_t m_MaxIsochSize = 65507;

 protected:
  void BuildControls() override;
  void DoDataExchange(CDataExchange& dx) override;
  void AddToolTips() override;
  void SaveSettings() override;
  void LoadSettings() override;
  void InitControls() override;

 private:
  void NetworkTypeClicked(int32_t type);
  void NetworkLogClicked();
  CSuperEdit* HexEdit(int id) const;
};

// A hexadecimal edit and a 32-bit value; acts only when saving: an empty text
// gives 0, a text scanned as one hexadecimal number gives it, anything else
// fails without a message (the focus goes back to the edit).
void DDX_HexText(CDataExchange& dx, int id, uint32_t& value);

// ---- protocol constants --------------------------------------------------------------

class CMAUSBProtocolConstantsDlg : public CSettingsPage {
 public:
  enum : int { IDD = 135, IDC_SET_DEFAULT = 1177, IDC_SET_SUGGESTED = 1178, IDC_SET_MINIMUM = 1179 };

  struct Constant {
    const char* valueName;
    int editId;
    int32_t initial;
    int resetButton;
  };
  static constexpr size_t kCount = 16;
  static const std::array<Constant, kCount>& Constants();

  CMAUSBProtocolConstantsDlg();

  // Puts the group of the button back to its values.
  void ResetGroup(int button);

  std::array<int32_t, kCount> m_Values{};

 protected:
  void BuildControls() override;
  void DoDataExchange(CDataExchange& dx) override;
  void AddToolTips() override;
  void SaveSettings() override;
  void LoadSettings() override;
};

// ---- hub under test --------------------------------------------------------------------

class CMAUSBHubUnderTestParamsDlg : public CSettingsPage {
 public:
  enum : int {
    IDD = 137,
    IDC_BULK_RETRIES = 1160, IDC_CONTROL_RETRIES = 1164, IDC_INTERRUPT_RETRIES = 1168,
    IDC_MANAGEMENT_RETRIES = 1162, IDC_TRANSFER_SETUP_RETRIES = 1166, IDC_SENDS_GET_PORT_BW = 1181,
  };

  CMAUSBHubUnderTestParamsDlg();

  int32_t m_BulkTransferRetries = 5;
  int32_t m_ControlTransferRetries = 5;
  int32_t m_InterruptTransferRetries = 3;
  int32_t m_ManagementRetries = 4;
  int32_t m_TransferSetupRetries = 4;
  int32_t m_SendsGetPortBWReq = 0;

 protected:
  void BuildControls() override;
  void DoDataExchange(CDataExchange& dx) override;
  void AddToolTips() override;
  void SaveSettings() override;
  void LoadSettings() override;
};

// ---- dialogs ------------------------------------------------------------------------------

// Up to four rows of a port table; on OK the caller's table holds exactly
// the four rows (an empty row as port 0, Default). It never touches the registry.
class CPortNumbersDialog : public QDialog {
 public:
  enum : int { IDD = 143, IDOK = 1, IDCANCEL = 2 };
  static constexpr int kRows = 4;
  static int PortEditId(int row) { return 1188 + 3 * row; }
  static int ListId(int row) { return 1189 + 3 * row; }
  static int LabelId(int row) { return 1187 + 3 * row; }

  CPortNumbersDialog(QWidget* parent, const QString& caption, TcpPortTable* table);

  void OnOK();

 private:
  void ShowPortRow(int editId, int listId, int row);
  TcpPortEntry ReadPortRow(int editId, int listId) const;
  void OnPortChanged(int editId, int listId);

  TcpPortTable* m_pTable;
};

// The TCP socket options; on OK the six values go into the caller's record.
class CAdvancedTCPSettingsDlg : public QDialog {
 public:
  enum : int {
    IDD = 104, IDOK = 1, IDCANCEL = 2,
    IDC_SEND_DELAY_LABEL = 1062, IDC_SEND_DELAY = 1061, IDC_SOCKET_GROUP = 1140,
    IDC_DEFAULT_SNDBUF = 1146, IDC_SNDBUF_LABEL = 1141, IDC_SNDBUF = 1142,
    IDC_DEFAULT_RCVBUF = 1147, IDC_RCVBUF_LABEL = 1143, IDC_RCVBUF = 1144, IDC_NODELAY = 1145,
  };

  CAdvancedTCPSettingsDlg(QWidget* parent, AdvancedTcpSettings* settings);

  bool UpdateData(bool save);
  void OnOK();

  uint32_t m_SendDelay;
  int32_t m_SoSndBuf;
  int32_t m_SoRcvBuf;
  int32_t m_TcpNoDelay;
  int32_t m_UseDefaultSoSndBuf;
  int32_t m_UseDefaultSoRcvBuf;

 private:
  void EnableBuffers();

  AdvancedTcpSettings* m_pSettings;
};

}  // namespace rigprefs
