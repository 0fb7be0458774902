// The drivers and firmware page: where the driver installer finds the test
// driver stacks and whether it installs each one, the compliance device's
// firmware folder and the high-speed compliance device's driver folder. A
// driver group is active only when an edition that uses it is installed;
// an inactive group's values are neither read nor written.
#pragma once

#include <rigprefs/SettingsPage.h>

namespace rigprefs {

class CDriversAndFirmwareDlg : public CSettingsPage {
 public:
  enum : int {
    IDD = 132,
    IDC_EHCI_GROUP = 1041, IDC_EHCI_ENABLE = 1032, IDC_EHCI_LABEL = 1033, IDC_EHCI_PATH = 1034, IDC_EHCI_BROWSE = 1035,
    IDC_XHCI_GROUP = 1040, IDC_XHCI_ENABLE = 1036, IDC_XHCI_LABEL = 1037, IDC_XHCI_PATH = 1038, IDC_XHCI_BROWSE = 1039,
    IDC_USB4HI_GROUP = 1044, IDC_USB4HI_ENABLE = 1045, IDC_USB4HI_LABEL = 1046, IDC_USB4HI_PATH = 1053,
    IDC_USB4HI_BROWSE = 1054,
    IDC_QELM_GROUP = 1199, IDC_QELM_ENABLE = 1200, IDC_QELM_LABEL = 1201, IDC_QELM_PATH = 1202, IDC_QELM_BROWSE = 1203,
    IDC_FIRMWARE_GROUP = 1042, IDC_FIRMWARE_LABEL = 1047, IDC_FIRMWARE_PATH = 1048, IDC_FIRMWARE_BROWSE = 1049,
    IDC_HS_DRIVER_GROUP = 1043, IDC_HS_DRIVER_LABEL = 1050, IDC_HS_DRIVER_PATH = 1051, IDC_HS_DRIVER_BROWSE = 1052,
  };

  CDriversAndFirmwareDlg();

  bool EhciActive() const;
  bool XhciActive() const;
  bool Usb4Active() const;

  // One driver group's controls and when it is active.
  struct Group {
    int box, check, label, edit, button;
    bool (CDriversAndFirmwareDlg::*active)() const;
  };

  int32_t m_EnableEhci = 1;
  int32_t m_EnableXhci = 1;
  int32_t m_EnableUsb4Hi = 1;
  int32_t m_EnableQelm = 1;
  QString m_EhciDriverPath;
  QString m_XhciDriverPath;
  QString m_Usb4HiDriverPath;
  QString m_QelmDriverPath;
  QString m_HsDriverPath;
  QString m_FirmwarePath;

 protected:
  void BuildControls() override;
  void DoDataExchange(CDataExchange& dx) override;
  void AddToolTips() override;
  void SaveSettings() override;
  void LoadSettings() override;
  void InitControls() override;

 private:
  void EnableClicked(int32_t& member, const Group& group);
  void SyncGroup(const Group& group);
  void BrowseDriver(int editId);
  void BrowseFirmware();
};

}  // namespace rigprefs
