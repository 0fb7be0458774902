/*
 * Two settings pages that carry values between the registry and check boxes or number fields. The
 * members sit in the middle: LoadSettings fills them, DoDataExchange pairs them with the controls,
 * and SaveSettings writes them out. BuildControls, DoDataExchange, LoadSettings and SaveSettings
 * each name the settings separately, so a new one has to be added to all four with matching
 * control id, member and value name. The waivers page also ties one setting to an installed
 * edition and repeats that test wherever the setting is loaded, exchanged, saved or enabled.
 */
#include <rigprefs/XhciPages.h>

#include <rigprefs/Registry.h>

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace rigprefs {

// ---- xHCI settings ---------------------------------------------------------------

CXHCISettingsDlg::CXHCISettingsDlg() : CSettingsPage(IDD, QStringLiteral("xHCI Settings")) { AddXhciEditions(*this); }

// Lays the page out from top to bottom in the order of the calls below: each addGroup appends a
// titled box to the column, and the rows that follow go into the form it returns.
void CXHCISettingsDlg::BuildControls() {
  auto* column = new QVBoxLayout(this);
  // The member is taken by reference, so each row is tied to the page's own field and not to a
  // copy of its value.
  auto addEdit = [this](QFormLayout* form, int id, const char* label, bool digitsOnly, int32_t& member) {
    form->addRow(QString::fromUtf8(label), MakeNumberEdit(this, id, digitsOnly, member));
  };
  auto addCheck = [this](QFormLayout* form, int id, const char* text, int32_t& member) {
    form->addRow(MakeCheck(this, id, QString::fromUtf8(text), member));
  };
  auto addGroup = [&](const char* title) {
    auto* group = new QGroupBox(QString::fromUtf8(title), this);
    column->addWidget(group);
    // Building the layout with the group as its parent installs it there, so Qt frees it together
    // with the group, and the group together with the page.
    return new QFormLayout(group);
  };

  QFormLayout* driver = addGroup("General Driver Settings");
  addEdit(driver, IDC_IMOD_INTERVAL, "IMOD Interval", true, m_ImodInterval);
  QFormLayout* application = addGroup("General Application Settings");
  addCheck(application, IDC_PROMPT_DURING_CONNECT, "Prompt During Device Connect", m_PromptDuringConnect);
  QFormLayout* tests = addGroup("xHCI Test Settings");
  addEdit(tests, IDC_INT_MAX_PACKET_START, "xHCI Interrupt Loopback Starting MaxPacketSize", true, m_IntMaxPacketStart);
  addEdit(tests, IDC_INT_MAX_BURST_START, "xHCI Interrupt Loopback Starting Burst Size", true, m_IntMaxBurstStart);
  addEdit(tests, IDC_ISOCH_MAX_BURST_START, "xHCI Isoch Loopback Starting Burst Size", true, m_IsochMaxBurstStart);
  addCheck(tests, IDC_INT_SKIP_SG, "Interrupt Loopback Skip Scatter-Gather", m_InterruptSkipSG);
  addCheck(tests, IDC_INT_SKIP_CONTIGUOUS, "Interrupt Loopback Skip Contiguous Buffer",
           m_InterruptSkipContiguousBuffer);
  addCheck(tests, IDC_INT_SKIP_IOC, "Interrupt LB Skip IOC", m_InterruptSkipIOC);
  addCheck(tests, IDC_INT_SKIP_EVENT_DATA, "Interrupt LB Skip Event Data", m_InterruptSkipEventData);
  addCheck(tests, IDC_ISOCH_SKIP_READ, "xHCI Isoch Loopback Skip Read Loop", m_IsochSkipRead);
  addCheck(tests, IDC_ISOCH_SKIP_WRITE, "xHCI Isoch Loopback Skip Write Loopback", m_IsochSkipWrite);
  // The one number field on this page made with digitsOnly false; the other four pass true.
  addEdit(tests, IDC_ISOCH_DELAY_HS_READ, "xHCI Isoch Delay HS Read", false, m_IsochDelayBeforeHSRead);
  addCheck(tests, IDC_STOP_ON_ERROR, "Stop Test On Error", m_StopOnError);
  // The stretch takes up spare height, so the groups stay together at the top when the page is
  // taller than they need.
  column->addStretch(1);
}

// The kind of call has to fit the control made in BuildControls: DDX_Text for the five number
// fields, DDX_Check for the eight check boxes. The order here differs from the layout, as pairing
// goes by id and not by position.
void CXHCISettingsDlg::DoDataExchange(CDataExchange& dx) {
  DDX_Text(dx, IDC_IMOD_INTERVAL, m_ImodInterval);
  DDX_Check(dx, IDC_PROMPT_DURING_CONNECT, m_PromptDuringConnect);
  DDX_Text(dx, IDC_INT_MAX_PACKET_START, m_IntMaxPacketStart);
  DDX_Text(dx, IDC_INT_MAX_BURST_START, m_IntMaxBurstStart);
  DDX_Text(dx, IDC_ISOCH_MAX_BURST_START, m_IsochMaxBurstStart);
  DDX_Check(dx, IDC_ISOCH_SKIP_READ, m_IsochSkipRead);
  DDX_Check(dx, IDC_ISOCH_SKIP_WRITE, m_IsochSkipWrite);
  DDX_Text(dx, IDC_ISOCH_DELAY_HS_READ, m_IsochDelayBeforeHSRead);
  DDX_Check(dx, IDC_STOP_ON_ERROR, m_StopOnError);
  DDX_Check(dx, IDC_INT_SKIP_SG, m_InterruptSkipSG);
  DDX_Check(dx, IDC_INT_SKIP_CONTIGUOUS, m_InterruptSkipContiguousBuffer);
  DDX_Check(dx, IDC_INT_SKIP_IOC, m_InterruptSkipIOC);
  DDX_Check(dx, IDC_INT_SKIP_EVENT_DATA, m_InterruptSkipEventData);
}

void CXHCISettingsDlg::LoadSettings() {
  // The one value on this page kept under the port parameters key; the other twelve are under the
  // test services key. SaveSettings has to use the same split, or a saved value would not be found
  // at the next load.
  ReadRegistry(kXhciPortParametersKey, "IMODInterval", m_ImodInterval);
  ReadRegistry(kTestServicesKey, "IntMaxPacketStart", m_IntMaxPacketStart);
  ReadRegistry(kTestServicesKey, "IntMaxBurstStart", m_IntMaxBurstStart);
  ReadRegistry(kTestServicesKey, "IsochMaxBurstStart", m_IsochMaxBurstStart);
  ReadRegistry(kTestServicesKey, "IsochSkipRead", m_IsochSkipRead);
  ReadRegistry(kTestServicesKey, "IsochSkipWrite", m_IsochSkipWrite);
  ReadRegistry(kTestServicesKey, "PromptDuringConnect", m_PromptDuringConnect);
  ReadRegistry(kTestServicesKey, "IsochDelayBeforeHSRead", m_IsochDelayBeforeHSRead);
  ReadRegistry(kTestServicesKey, "StopOnError", m_StopOnError);
  ReadRegistry(kTestServicesKey, "InterruptSkipIOC", m_InterruptSkipIOC);
  ReadRegistry(kTestServicesKey, "InterruptSkipEventData", m_InterruptSkipEventData);
  ReadRegistry(kTestServicesKey, "InterruptSkipSG", m_InterruptSkipSG);
  ReadRegistry(kTestServicesKey, "InterruptSkipContiguousBuffer", m_InterruptSkipContiguousBuffer);
}

// Writes all thirteen values whether or not they were changed, taking them from the members and
// not from the controls.
void CXHCISettingsDlg::SaveSettings() {
  WriteRegistry(kXhciPortParametersKey, "IMODInterval", m_ImodInterval);
  WriteRegistry(kTestServicesKey, "IntMaxPacketStart", m_IntMaxPacketStart);
  WriteRegistry(kTestServicesKey, "IntMaxBurstStart", m_IntMaxBurstStart);
  WriteRegistry(kTestServicesKey, "IsochMaxBurstStart", m_IsochMaxBurstStart);
  WriteRegistry(kTestServicesKey, "IsochSkipRead", m_IsochSkipRead);
  WriteRegistry(kTestServicesKey, "IsochSkipWrite", m_IsochSkipWrite);
  WriteRegistry(kTestServicesKey, "PromptDuringConnect", m_PromptDuringConnect);
  WriteRegistry(kTestServicesKey, "InterruptSkipIOC", m_InterruptSkipIOC);
  WriteRegistry(kTestServicesKey, "InterruptSkipEventData", m_InterruptSkipEventData);
  WriteRegistry(kTestServicesKey, "InterruptSkipSG", m_InterruptSkipSG);
  WriteRegistry(kTestServicesKey, "InterruptSkipContiguousBuffer", m_InterruptSkipContiguousBuffer);
  WriteRegistry(kTestServicesKey, "IsochDelayBeforeHSRead", m_IsochDelayBeforeHSRead);
  WriteRegistry(kTestServicesKey, "StopOnError", m_StopOnError);
}

// ---- waivers ---------------------------------------------------------------------

CWaiversDlg::CWaiversDlg() : CSettingsPage(IDD, QStringLiteral("Waivers")) {
  // Four editions are listed for this page, yet the port number waiver is active with XHCIKX
  // alone; the other setting applies whichever edition is installed.
  for (const char* edition : {"USB3KX", "DualHostUSB3KX", "USB2KX", "XHCIKX"}) AddEdition(edition);
}

// Makes both check boxes whatever is installed; InitControls then disables the one that needs
// XHCIKX.
void CWaiversDlg::BuildControls() {
  auto* form = new QFormLayout(this);
  form->addRow(MakeCheck(this, IDC_PORT_NUMBER_WAIVER, QStringLiteral("Port Number Waiver"), m_PortNumberWaiver));
  form->addRow(MakeCheck(this, IDC_BT_REMOTE_WAKE_WAIVER, QStringLiteral("BT Remote Wake Waiver"), m_RemoteWakeWaiver));
}

void CWaiversDlg::DoDataExchange(CDataExchange& dx) {
  DDX_Check(dx, IDC_BT_REMOTE_WAKE_WAIVER, m_RemoteWakeWaiver);
  // Without XHCIKX the box and its member are left out of the exchange, in step with the load and
  // save below.
  if (IsProductInstalled("XHCIKX")) DDX_Check(dx, IDC_PORT_NUMBER_WAIVER, m_PortNumberWaiver);
}

void CWaiversDlg::LoadSettings() {
  if (IsProductInstalled("XHCIKX")) ReadRegistry(kTestServicesKey, "WaiverPortNum", m_PortNumberWaiver);
  ReadRegistry(kTestServicesKey, "BT_RemoteWake_Waiver", m_RemoteWakeWaiver);
}

void CWaiversDlg::SaveSettings() {
  // Uses the same test as LoadSettings. Without XHCIKX the member was never loaded, so writing it
  // would replace a stored WaiverPortNum with a value that did not come from the registry.
  if (IsProductInstalled("XHCIKX")) WriteRegistry(kTestServicesKey, "WaiverPortNum", m_PortNumberWaiver);
  WriteRegistry(kTestServicesKey, "BT_RemoteWake_Waiver", m_RemoteWakeWaiver);
}

void CWaiversDlg::InitControls() {
  // Disabled and not hidden, so the row stays visible on the page. The check box is looked up by
  // its id, so BuildControls has to come first.
  if (!IsProductInstalled("XHCIKX")) EnableControl(IDC_PORT_NUMBER_WAIVER, false);
}

}  // namespace rigprefs
