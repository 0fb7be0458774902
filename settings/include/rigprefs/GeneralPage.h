// The general settings page: certification mode, log verbosity and the
// minimum display update time of the settings key. Always shown.
#pragma once

#include <rigprefs/SettingsPage.h>

namespace rigprefs {

// KX_ALLOW_DIAGNOSTIC_LOGGING set, not empty and not beginning with "0".
bool DiagnosticLoggingAllowed();

class CGeneralSettingsDlg : public CSettingsPage {
 public:
  enum : int {
    IDD = 130,
    IDC_CERTIFICATION_MODE = 1006,
    IDC_LOG_LEVEL_LABEL = 1054,
    IDC_LOG_LEVEL = 1053,
    IDC_UPDATE_TIME_LABEL = 1126,
    IDC_UPDATE_TIME = 1127,
    IDC_UPDATE_TIME_UNIT = 1128,
  };

  CGeneralSettingsDlg();

  int32_t m_CertificationMode = 0;
  int32_t m_LogVerbosity = 3;  // Normal
  bool m_bDiagnosticAllowed;
  int32_t m_MinimumDisplayUpdateTime = 300;

 protected:
  void BuildControls() override;
  void DoDataExchange(CDataExchange& dx) override;
  void AddToolTips() override;
  void SaveSettings() override;
  void LoadSettings() override;
  void InitControls() override;
};

}  // namespace rigprefs
