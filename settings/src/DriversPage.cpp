/*
 * Lets the user pick driver and firmware folders and switch DriverFlip on for four kinds of
 * driver, and keeps the choices in the registry. The installed products decide what is handled:
 * EhciActive, XhciActive and Usb4Active gate loading, exchanging and saving alike, so the stored
 * values of an inactive group stay untouched. BuildControls still creates the controls of such a
 * group, and InitControls greys them out. In an active group the check box decides, through
 * SyncGroup, whether the path can be edited. The two compliance device paths are handled whatever
 * is installed.
 */
#include <rigprefs/DriversPage.h>

#include <rigprefs/Registry.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace rigprefs {

namespace {

using Dlg = CDriversAndFirmwareDlg;

// Each of these constants ties the five control IDs of a group to the member function that tells
// whether the group is in use. The click handlers keep references to them, so they must live as
// long as the program and not be built locally in BuildControls.
const Dlg::Group kEhci{Dlg::IDC_EHCI_GROUP, Dlg::IDC_EHCI_ENABLE, Dlg::IDC_EHCI_LABEL, Dlg::IDC_EHCI_PATH,
                       Dlg::IDC_EHCI_BROWSE, &Dlg::EhciActive};
const Dlg::Group kXhci{Dlg::IDC_XHCI_GROUP, Dlg::IDC_XHCI_ENABLE, Dlg::IDC_XHCI_LABEL, Dlg::IDC_XHCI_PATH,
                       Dlg::IDC_XHCI_BROWSE, &Dlg::XhciActive};
// The USB4 HI and QELM groups share one condition, so they are active or inactive together.
const Dlg::Group kUsb4Hi{Dlg::IDC_USB4HI_GROUP, Dlg::IDC_USB4HI_ENABLE, Dlg::IDC_USB4HI_LABEL, Dlg::IDC_USB4HI_PATH,
                         Dlg::IDC_USB4HI_BROWSE, &Dlg::Usb4Active};
const Dlg::Group kQelm{Dlg::IDC_QELM_GROUP, Dlg::IDC_QELM_ENABLE, Dlg::IDC_QELM_LABEL, Dlg::IDC_QELM_PATH,
                       Dlg::IDC_QELM_BROWSE, &Dlg::Usb4Active};

// The value name is the same for the four drivers; the registry key tells them apart.
constexpr const char* kPath = "Path";

// Stops at the first installed edition; an empty list gives false.
bool AnyInstalled(std::initializer_list<const char*> editions) {
  for (const char* edition : editions) {
    if (IsProductInstalled(edition)) return true;
  }
  return false;
}

}  // namespace

// The doubled ampersand makes Qt show a single one instead of taking it as the mark of a shortcut
// key.
CDriversAndFirmwareDlg::CDriversAndFirmwareDlg() : CSettingsPage(IDD, QStringLiteral("Drivers && Firmware")) {
  for (const char* edition : {"USB2KX", "EHCIKX", "HubTTKX", "ETRAVO"}) AddEdition(edition);
  AddXhciEditions(*this);
  AddEdition("USB4KX");
  AddEdition("MAUSBKX");
}

bool CDriversAndFirmwareDlg::EhciActive() const { return AnyInstalled({"USB2KX", "EHCIKX", "HubTTKX", "ETRAVO"}); }

// The list overlaps with the USB4 condition: with just USB4KX installed, the xHCI, USB4 HI and
// QELM groups are active and the EHCI group is not.
bool CDriversAndFirmwareDlg::XhciActive() const {
  return AnyInstalled({"USB3KX", "XHCIKX", "DualHostUSB3KX", "Hub3KX", "XTRAVO", "MAUSBKX", "USB4KX"});
}

bool CDriversAndFirmwareDlg::Usb4Active() const { return IsProductInstalled("USB4KX"); }

void CDriversAndFirmwareDlg::BuildControls() {
  auto* column = new QVBoxLayout(this);
  // A group box with an optional "Enable DriverFlip" box, then a labelled edit and its Browse button.
  auto addGroup = [&](int box, const char* title, int check, int label, const char* labelText, int edit, int button) {
    auto* group = MakeControl<QGroupBox>(this, box, QString::fromUtf8(title));
    auto* grid = new QGridLayout(group);
    int row = 0;
    // An ID of 0 means the group has no enable box. The path line then lands in grid row 0,
    // otherwise in row 1 below the box.
    if (check != 0) {
      grid->addWidget(MakeControl<QCheckBox>(group, check, QStringLiteral("Enable DriverFlip")), row++, 0, 1, 3);
    }
    grid->addWidget(MakeControl<QLabel>(group, label, QString::fromUtf8(labelText)), row, 0);
    grid->addWidget(MakeEdit(group, edit, false), row, 1);
    grid->addWidget(MakeControl<QPushButton>(group, button, QStringLiteral("Browse...")), row, 2);
    column->addWidget(group);
  };
  addGroup(IDC_EHCI_GROUP, "EHCI", IDC_EHCI_ENABLE, IDC_EHCI_LABEL, "Driver", IDC_EHCI_PATH, IDC_EHCI_BROWSE);
  addGroup(IDC_XHCI_GROUP, "xHCI", IDC_XHCI_ENABLE, IDC_XHCI_LABEL, "Driver", IDC_XHCI_PATH, IDC_XHCI_BROWSE);
  addGroup(IDC_USB4HI_GROUP, "USB4 HI", IDC_USB4HI_ENABLE, IDC_USB4HI_LABEL, "Driver", IDC_USB4HI_PATH,
           IDC_USB4HI_BROWSE);
  addGroup(IDC_QELM_GROUP, "QELM", IDC_QELM_ENABLE, IDC_QELM_LABEL, "Driver", IDC_QELM_PATH, IDC_QELM_BROWSE);
  addGroup(IDC_FIRMWARE_GROUP, "Compliance Device Firmware (FS/LS)", 0, IDC_FIRMWARE_LABEL, "Location",
           IDC_FIRMWARE_PATH, IDC_FIRMWARE_BROWSE);
  addGroup(IDC_HS_DRIVER_GROUP, "Compliance Device Driver (HS)", 0, IDC_HS_DRIVER_LABEL, "Driver",
           IDC_HS_DRIVER_PATH, IDC_HS_DRIVER_BROWSE);
  column->addStretch(1);

  // The lambda holds references to the group and the member. Both outlast the connection: the
  // groups are constants of this file, and the members belong to the page, which is also the
  // context object that ends the connection.
  auto onCheck = [this](const Group& group, int32_t& member) {
    connect(Control<QCheckBox>(group.check), &QCheckBox::clicked, this, [this, &group, &member] {
      EnableClicked(member, group);
    });
  };
  onCheck(kEhci, m_EnableEhci);
  onCheck(kXhci, m_EnableXhci);
  onCheck(kUsb4Hi, m_EnableUsb4Hi);
  onCheck(kQelm, m_EnableQelm);
  for (const auto& [button, edit] : {std::pair{IDC_EHCI_BROWSE, IDC_EHCI_PATH}, std::pair{IDC_XHCI_BROWSE, IDC_XHCI_PATH},
                                     std::pair{IDC_USB4HI_BROWSE, IDC_USB4HI_PATH},
                                     std::pair{IDC_QELM_BROWSE, IDC_QELM_PATH},
                                     std::pair{IDC_HS_DRIVER_BROWSE, IDC_HS_DRIVER_PATH}}) {
    // A plain copy, because a structured binding cannot be captured by a lambda in C++17 and the
    // array of pairs is gone when the button is clicked.
    const int editId = edit;
    connect(Control<QPushButton>(button), &QPushButton::clicked, this, [this, editId] { BrowseDriver(editId); });
  }
  connect(Control<QPushButton>(IDC_FIRMWARE_BROWSE), &QPushButton::clicked, this, [this] { BrowseFirmware(); });
}

// The conditions must match those in LoadSettings and SaveSettings. An inactive group is skipped
// here, so its members are not replaced by what its greyed controls hold.
void CDriversAndFirmwareDlg::DoDataExchange(CDataExchange& dx) {
  if (EhciActive()) {
    DDX_Check(dx, IDC_EHCI_ENABLE, m_EnableEhci);
    DDX_Text(dx, IDC_EHCI_PATH, m_EhciDriverPath);
  }
  if (XhciActive()) {
    DDX_Check(dx, IDC_XHCI_ENABLE, m_EnableXhci);
    DDX_Text(dx, IDC_XHCI_PATH, m_XhciDriverPath);
  }
  if (Usb4Active()) {
    DDX_Check(dx, IDC_USB4HI_ENABLE, m_EnableUsb4Hi);
    DDX_Text(dx, IDC_USB4HI_PATH, m_Usb4HiDriverPath);
    DDX_Check(dx, IDC_QELM_ENABLE, m_EnableQelm);
    DDX_Text(dx, IDC_QELM_PATH, m_QelmDriverPath);
  }
  DDX_Text(dx, IDC_FIRMWARE_PATH, m_FirmwarePath);
  DDX_Text(dx, IDC_HS_DRIVER_PATH, m_HsDriverPath);
}

// The enable flags sit together under the test services key, while each of the four driver paths
// has a key of its own.
void CDriversAndFirmwareDlg::LoadSettings() {
  if (EhciActive()) {
    ReadRegistry(kTestServicesKey, "EnableEhciDriverFlip", m_EnableEhci);
    ReadRegistry(kEhciDriverKey, kPath, m_EhciDriverPath);
  }
  if (XhciActive()) {
    ReadRegistry(kTestServicesKey, "EnableXhciDriverFlip", m_EnableXhci);
    ReadRegistry(kXhciDriverKey, kPath, m_XhciDriverPath);
  }
  if (Usb4Active()) {
    ReadRegistry(kTestServicesKey, "EnableUsb4HiDriverFlip", m_EnableUsb4Hi);
    ReadRegistry(kUsb4HiDriverKey, kPath, m_Usb4HiDriverPath);
    ReadRegistry(kTestServicesKey, "EnableQelmDriverFlip", m_EnableQelm);
    ReadRegistry(kQelmDriverKey, kPath, m_QelmDriverPath);
  }
  ReadRegistry(kTestServicesKey, "FsLsComplianceDeviceFirmware", m_FirmwarePath);
  ReadRegistry(kTestServicesKey, "HSComplianceDeviceDriverPath", m_HsDriverPath);
}

// Writing follows the same conditions as loading. Without them, a page that had not loaded a group
// would overwrite that group's stored values with the members' defaults.
void CDriversAndFirmwareDlg::SaveSettings() {
  if (EhciActive()) {
    WriteRegistry(kTestServicesKey, "EnableEhciDriverFlip", m_EnableEhci);
    WriteRegistry(kEhciDriverKey, kPath, m_EhciDriverPath);
  }
  if (XhciActive()) {
    WriteRegistry(kTestServicesKey, "EnableXhciDriverFlip", m_EnableXhci);
    WriteRegistry(kXhciDriverKey, kPath, m_XhciDriverPath);
  }
  if (Usb4Active()) {
    WriteRegistry(kTestServicesKey, "EnableUsb4HiDriverFlip", m_EnableUsb4Hi);
    WriteRegistry(kUsb4HiDriverKey, kPath, m_Usb4HiDriverPath);
    WriteRegistry(kTestServicesKey, "EnableQelmDriverFlip", m_EnableQelm);
    WriteRegistry(kQelmDriverKey, kPath, m_QelmDriverPath);
  }
  WriteRegistry(kTestServicesKey, "FsLsComplianceDeviceFirmware", m_FirmwarePath);
  // The firmware path is stored under two names; LoadSettings reads back the longer one.
  WriteRegistry(kTestServicesKey, "fw", m_FirmwarePath);
  WriteRegistry(kTestServicesKey, "HSComplianceDeviceDriverPath", m_HsDriverPath);
}

void CDriversAndFirmwareDlg::InitControls() {
  auto disableGroup = [this](const Group& group) {
    for (const int id : {group.box, group.check, group.label, group.edit, group.button}) EnableControl(id, false);
  };
  // The order matters little to the result because SyncGroup returns at once for an inactive
  // group, so the loop at the end cannot enable again what is disabled here.
  if (!EhciActive()) disableGroup(kEhci);
  if (!XhciActive()) disableGroup(kXhci);
  if (!Usb4Active()) {
    disableGroup(kUsb4Hi);
    disableGroup(kQelm);
  }
  // Brings the path controls of the active groups in line with their check boxes, which must
  // already show the loaded values at this point.
  for (const Group* group : {&kEhci, &kXhci, &kUsb4Hi, &kQelm}) SyncGroup(*group);
}

void CDriversAndFirmwareDlg::AddToolTips() {
  SetToolTip(IDC_EHCI_ENABLE, QStringLiteral("If checked, KX will automatically install the compliance driver stack "
                                             "for your EHCI Host."));
  SetToolTip(IDC_XHCI_ENABLE, QStringLiteral("If checked, KX will automatically install the compliance driver stack "
                                             "for your xHCI Host."));
  SetToolTip(IDC_USB4HI_ENABLE, QStringLiteral("If checked, KX will automatically install the compliance driver "
                                               "stack for your USB4 Host."));
  SetToolTip(IDC_QELM_ENABLE,
             QStringLiteral("If checked, KX will automatically install the QELM stack for your USB4 Host."));
}

// Runs after Qt has changed the check box but before the member knows of it. The member comes in
// by reference, so its old value can be kept, the exchange can update it, and the two can be
// compared: ticking an empty box takes it from 0 to 1, which marks the page as modified.
void CDriversAndFirmwareDlg::EnableClicked(int32_t& member, const Group& group) {
  if (!Notifying()) return;
  const int32_t before = member;
  // The exchange covers the whole page, so a folder that BrowseDriver put into an active group's
  // edit reaches its member here too.
  UpdateData(true);
  SetModified(member != before);
  SyncGroup(group);
}

// Reads the check box itself and not the member, so the result is right even if no exchange has
// run since the box changed. The group box and the check box are left alone, as the user needs
// them to switch the group on again.
void CDriversAndFirmwareDlg::SyncGroup(const Group& group) {
  if (!(this->*group.active)()) return;
  const bool checked = Control<QCheckBox>(group.check)->isChecked();
  for (const int id : {group.label, group.edit, group.button}) EnableControl(id, checked);
}

void CDriversAndFirmwareDlg::BrowseDriver(int editId) {
  const QString chosen = ChooseFileToOpen(this, QStringLiteral("INF Files (*.inf);;All Files (*.*)"),
                                          QStringLiteral("inf"), QStringLiteral("*.inf"));
  // An empty result means no file was chosen; the edit keeps its text.
  if (chosen.isEmpty()) return;
  // The member follows at the next exchange; a browse alone does not mark the page.
  Control<QLineEdit>(editId)->setText(FolderOf(chosen));
}

void CDriversAndFirmwareDlg::BrowseFirmware() {
  const QString chosen = ChooseFileToOpen(this, QStringLiteral("HEX Files (*.hex);;All Files (*.*)"),
                                          QStringLiteral("hex"), QStringLiteral("*.hex"));
  if (chosen.isEmpty()) return;
  // Unlike BrowseDriver, this sets the member as well as the edit, so the two agree without
  // waiting for an exchange.
  m_FirmwarePath = FolderOf(chosen);
  Control<QLineEdit>(IDC_FIRMWARE_PATH)->setText(m_FirmwarePath);
}

}  // namespace rigprefs
