// The xHCI settings page (the test driver's interrupt moderation interval,
// the prompt during device connection, the loopback tests' starting values
// and skips, stop on error) and the waivers page.
#pragma once

#include <rigprefs/SettingsPage.h>

namespace rigprefs {

// The members carry the values between the registry (LoadSettings, SaveSettings) and the controls
// (DoDataExchange). Their initialisers are what a new page holds before LoadSettings runs.
class CXHCISettingsDlg : public CSettingsPage {
 public:
  // The enum is unscoped, with int as its type, so that an ID can be passed directly where a
  // control is looked up by number. Two controls of one page must not share a number, or a lookup
  // could find the wrong one.
  enum : int {
    IDD = 102,
    IDC_IMOD_INTERVAL = 1002,
    IDC_PROMPT_DURING_CONNECT = 1000,
    IDC_INT_MAX_PACKET_START = 1003,
    IDC_INT_MAX_BURST_START = 1004,
    IDC_ISOCH_MAX_BURST_START = 1005,
    IDC_INT_SKIP_SG = 1020,
    IDC_INT_SKIP_CONTIGUOUS = 1021,
    IDC_INT_SKIP_IOC = 1022,
    IDC_INT_SKIP_EVENT_DATA = 1023,
    IDC_ISOCH_SKIP_READ = 1008,
    IDC_ISOCH_SKIP_WRITE = 1009,
    IDC_ISOCH_DELAY_HS_READ = 1012,
    IDC_STOP_ON_ERROR = 1013,
  };

  CXHCISettingsDlg();

  int32_t m_ImodInterval = 160;
  int32_t m_PromptDuringConnect = 0;
  int32_t m_IntMaxPacketStart = 0;
  int32_t m_IntMaxBurstStart = 0;
  int32_t m_IsochMaxBurstStart = 0;
  int32_t m_IsochSkipRead = 0;
  int32_t m_IsochSkipWrite = 0;
  int32_t m_IsochDelayBeforeHSRead = 750;
  int32_t m_StopOnError = 0;
  int32_t m_InterruptSkipSG = 0;
  int32_t m_InterruptSkipContiguousBuffer = 0;
  int32_t m_InterruptSkipIOC = 0;
  int32_t m_InterruptSkipEventData = 0;

 protected:
  void BuildControls() override;
  void DoDataExchange(CDataExchange& dx) override;
  void AddToolTips() override {}
  void SaveSettings() override;
  void LoadSettings() override;
};

// Follows the same pattern as the xHCI page, with an InitControls step of its own in addition to
// building, exchanging, loading and saving.
class CWaiversDlg : public CSettingsPage {
 public:
  enum : int { IDD = 131, IDC_PORT_NUMBER_WAIVER = 1024, IDC_BT_REMOTE_WAKE_WAIVER = 1031 };

  CWaiversDlg();

  int32_t m_PortNumberWaiver = 0;
  int32_t m_RemoteWakeWaiver = 0;

 protected:
  void BuildControls() override;
  void DoDataExchange(CDataExchange& dx) override;
  void AddToolTips() override {}
  void SaveSettings() override;
  void LoadSettings() override;
  void InitControls() override;
};

}  // namespace rigprefs
