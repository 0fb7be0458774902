// A port a device hangs on: a root port of a host controller or a downstream
// port of a hub. CPort builds the port operations (on, off, suspend, resume,
// reset, test modes, L1) on three primitives: set a feature, clear a
// feature, read the status. CHostPort implements them for a root port
// through the host-controller requests of the test-stack interface.
//
// The status-bit queries answer 0x2000 (set), 0x2001 (clear) or 0x2002 (not
// handled, or the status could not be read); all are non-negative.
#pragma once

#include <rigservices/ts_types.h>

#include <desckit/usb_descriptors.h>
#include <drvchannel/devioctl.h>
#include <platform/export.h>

#include <cstdint>
#include <vector>

namespace rigservices {
inline constexpr RETURN_CODE kBitSet = 0x2000;
inline constexpr RETURN_CODE kBitClear = 0x2001;
inline constexpr RETURN_CODE kBitUnknown = 0x2002;
inline constexpr RETURN_CODE kNullPointer = static_cast<RETURN_CODE>(0x80008008u);
inline constexpr _USB_DEVICE_SPEED kNoSpeed = static_cast<_USB_DEVICE_SPEED>(0xCC);
}  // namespace rigservices

// Hub-class port feature selectors, and the rig's own above 30.
namespace portfeature {
inline constexpr int32_t kConnection = 0;
inline constexpr int32_t kEnable = 1;
inline constexpr int32_t kSuspend = 2;
inline constexpr int32_t kOverCurrent = 3;
inline constexpr int32_t kReset = 4;
inline constexpr int32_t kLinkState = 5;
inline constexpr int32_t kPower = 8;
inline constexpr int32_t kLowSpeed = 9;
inline constexpr int32_t kCConnection = 16;
inline constexpr int32_t kCEnable = 17;
inline constexpr int32_t kCSuspend = 18;
inline constexpr int32_t kCOverCurrent = 19;
inline constexpr int32_t kCReset = 20;
inline constexpr int32_t kTest = 21;
inline constexpr int32_t kIndicator = 22;
inline constexpr int32_t kU1Timeout = 23;
inline constexpr int32_t kU2Timeout = 24;
inline constexpr int32_t kCLinkState = 25;
inline constexpr int32_t kBhReset = 28;
inline constexpr int32_t kUsb2L1 = 33;
inline constexpr int32_t kRawLinkState = 36;
inline constexpr int32_t kLinkStateChange = 37;
inline constexpr int32_t kLinkInU0 = 39;
inline constexpr int32_t kStatusBit30 = 40;
}  // namespace portfeature

using tagFW_HOST_PORT_STATUS = uint32_t;

class KX_EXPORT CPort {
 public:
  static constexpr uint32_t kResumePollMs = 10;
  static constexpr uint32_t kResumePolls = 10;

  CPort() = default;
  explicit CPort(unsigned char portNumber) : m_PortNumber(portNumber) {}
  CPort(const CPort&) = default;
  CPort& operator=(const CPort&) = default;
  virtual ~CPort() = default;

  /* 0 */ virtual RETURN_CODE Disable();
  /* 1 */ virtual RETURN_CODE Enable();
  /* 2 */ virtual RETURN_CODE Suspend();
  /* 3 */ virtual RETURN_CODE Resume();
  /* 4 */ virtual RETURN_CODE Reset(bool flag);
  /* 5 */ virtual RETURN_CODE PowerON();
  /* 6 */ virtual RETURN_CODE PowerOFF();
  /* 7 */ virtual RETURN_CODE SetTestMode(tagTS_TEST_MODE_SELECTOR test);
  /* 8 */ virtual RETURN_CODE SetIndicatorMode(tagTS_PORT_INDICATOR_MODE mode);
  /* 9 */ virtual RETURN_CODE GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector, void* status) = 0;
  /* 10 */ virtual RETURN_CODE GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector) = 0;
  /* 11 */ virtual RETURN_CODE SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char a,
                                              unsigned char b, unsigned char* result) = 0;
  /* 12 */ virtual RETURN_CODE SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector,
                                              tagTS_TEST_MODE_SELECTOR test, tagTS_PORT_INDICATOR_MODE indicator) = 0;
  /* 13 */ virtual RETURN_CODE ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned short value,
                                                void* data) = 0;
  /* 14 */ virtual RETURN_CODE ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char value) = 0;
  // Enumerates the port afresh (configured with `configure`, else only
  // addressed): the device node on the port and its whole subtree are
  // replaced, so every device pointer below the port goes stale. The reset
  // that starts it is a warm one with `warmReset` and is left out with
  // `skipReset`. The new device, or null with the reason in `result`.
  /* 15 */ virtual CDevice* ReEnumerate(bool configure, RETURN_CODE* result, bool warmReset, bool skipReset) = 0;
  /* 16 */ virtual RETURN_CODE L1Suspend(unsigned char, unsigned char hird, unsigned char high,
                                         unsigned char* result, unsigned char flag);
  /* 17 */ virtual RETURN_CODE L1Resume(unsigned char value);
  /* 18 */ virtual unsigned char GetPortNumber() { return m_PortNumber; }
  /* 19 */ virtual bool IsSuperSpeed() { return m_bSuperSpeed; }
  /* 20 */ virtual void SetSuperSpeed(bool superSpeed) { m_bSuperSpeed = superSpeed; }
  /* 21 */ virtual RETURN_CODE GetPortStatus(unsigned char type, unsigned short length, void* buffer);
  /* 22 */ virtual RETURN_CODE GetPortStatus(void* status);
  /* 23 */ virtual _USB_DEVICE_SPEED GetDeviceSpeed();
  /* 24 */ virtual RETURN_CODE GetLinkPartnerDescriptor();
  /* 25 */ virtual RETURN_CODE SupportsL1C(bool& supported);
  /* 26 */ virtual RETURN_CODE SetAndTestPortFeature(unsigned char* result, unsigned short hird, unsigned char high,
                                                     unsigned char flag);

  void ParentPortRetimerCount(unsigned char count) { m_ParentPortRetimers = count; }
  void CableRetimerCount(unsigned char count) { m_CableRetimers = count; }
  void DeviceRetimerCount(unsigned char count) { m_DeviceRetimers = count; }
  unsigned char ParentPortRetimerCount() const { return m_ParentPortRetimers; }
  unsigned char CableRetimerCount() const { return m_CableRetimers; }
  unsigned char DeviceRetimerCount() const { return m_DeviceRetimers; }

 protected:
  // Polls of 10 ms while waiting for a resume: one step per retimer and the port.
  uint32_t ResumePollCount() const;
  // Polls until the port leaves suspend; 0x80004000 when it never does.
  RETURN_CODE WaitUntilResumed(uint32_t polls);

  uint8_t m_PortNumber = 0;
  uint8_t m_ParentPortRetimers = 0;
  uint8_t m_CableRetimers = 0;
  uint8_t m_DeviceRetimers = 0;
  bool m_bSuperSpeed = false;
};

class KX_EXPORT CHostPort : public CPort {
 public:
  CHostPort(CTSInterface* iface, CDeviceNode** topology, unsigned char portNumber);
  CHostPort(const CHostPort&) = default;
  CHostPort& operator=(const CHostPort&) = default;

  RETURN_CODE GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector, void* status) override;
  RETURN_CODE GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector) override;
  RETURN_CODE SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char a, unsigned char b,
                             unsigned char* result) override;
  RETURN_CODE SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, tagTS_TEST_MODE_SELECTOR test,
                             tagTS_PORT_INDICATOR_MODE indicator) override;
  RETURN_CODE ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned short value, void* data) override;
  RETURN_CODE ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char value) override;
  CDevice* ReEnumerate(bool configure, RETURN_CODE* result, bool warmReset, bool skipReset) override;
  RETURN_CODE GetPortStatus(unsigned char type, unsigned short length, void* buffer) override;
  RETURN_CODE GetPortStatus(void* status) override;
  RETURN_CODE GetLinkPartnerDescriptor() override;
  RETURN_CODE SupportsL1C(bool& supported) override;
  /* 27 */ virtual RETURN_CODE SetPortStatus(tagFW_HOST_PORT_STATUS value);

  CTSInterface* GetInterface() const { return m_pInterface; }

 protected:
  tagRegSelector StatusRegister() const;
  // The status word in `reg`, read into `status` / written from `value`; what
  // every kind of host port does, each with its own register.
  RETURN_CODE ReadStatusRegister(tagRegSelector reg, void* status);
  RETURN_CODE WriteStatusRegister(tagRegSelector reg, tagFW_HOST_PORT_STATUS value);
  // Replaces the branch on this root port by a fresh enumeration.
  CDevice* ReEnumerateRootPort(bool configure, RETURN_CODE* result, bool warmReset, bool skipReset);

  CTSInterface* m_pInterface = nullptr;
  CDeviceNode** m_ppTopology = nullptr;
};

// The controller's table of root-port protocol ranges.
class KX_EXPORT CPortListWrapper {
 public:
  CPortListWrapper() = default;
  CPortListWrapper(const CPortListWrapper&) = default;
  CPortListWrapper& operator=(const CPortListWrapper&) = default;
  CPortListWrapper(CPortListWrapper&& other) noexcept : m_Rows(std::move(other.m_Rows)) { other.m_Rows.clear(); }
  CPortListWrapper& operator=(CPortListWrapper&& other) noexcept {
    if (this != &other) {
      m_Rows = std::move(other.m_Rows);
      other.m_Rows.clear();
    }
    return *this;
  }
  std::vector<_PortListStruct>& get() { return m_Rows; }

 private:
  std::vector<_PortListStruct> m_Rows;
};
