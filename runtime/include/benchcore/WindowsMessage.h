// Window messages handed from the front end's main window to the test that
// waits for them (a device arriving or leaving, a click into the window).
// Each message owns everything it refers to and can describe itself for the
// log. Device-change messages carry a copy of the device-broadcast record;
// every read of it is bounded by the bytes actually present and by the
// record's own size field.
#pragma once

#include <corekit/safe_string.h>
#include <platform/export.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

using KXWPARAM = uint64_t;
using KXLPARAM = int64_t;

constexpr uint32_t KX_WM_LBUTTONDOWN = 513;
constexpr uint32_t KX_WM_DEVICECHANGE = 537;

class KX_EXPORT CWindowsMessage {
 public:
  CWindowsMessage(void* window, uint32_t code, KXWPARAM wParam, KXLPARAM lParam, const char* name);
  CWindowsMessage(const CWindowsMessage& other) = default;
  CWindowsMessage& operator=(const CWindowsMessage& other) = default;
  virtual ~CWindowsMessage();

  void* HWnd() const { return m_Window; }
  uint32_t MessageCode() const { return m_Code; }
  KXWPARAM WParam() const { return m_WParam; }
  KXLPARAM LParam() const { return m_LParam; }
  const CSafeString& Name() const { return m_Name; }

  // "\n0x%04X (name) message received: hWnd=..,WPARAM=.., LPARAM=.."
  CSafeString GetDescriptionStr() const;
  virtual CSafeString GetDetailsStr() const;

 private:
  void* m_Window;
  uint32_t m_Code;
  KXWPARAM m_WParam;
  KXLPARAM m_LParam;
  CSafeString m_Name;
};

class KX_EXPORT CWMLButtonDown : public CWindowsMessage {
 public:
  CWMLButtonDown(void* window, uint32_t code, KXWPARAM wParam, KXLPARAM lParam);
  // The mouse-key flags set in WPARAM, then x and y from LPARAM.
  CSafeString GetDetailsStr() const override;
};

class KX_EXPORT CWMDeviceChange : public CWindowsMessage {
 public:
  // `broadcast` is the device-broadcast record the message refers to (empty:
  // none). The copy keeps as many bytes as the record's size field says, or
  // every byte present when the field claims more than there is (such a
  // record is reported as malformed and never read past its end).
  CWMDeviceChange(void* window, uint32_t code, KXWPARAM wParam, KXLPARAM lParam,
                  std::span<const uint8_t> broadcast = {});
  CWMDeviceChange(const CWMDeviceChange& other) = default;  // copies the record
  CWMDeviceChange& operator=(const CWMDeviceChange& other) = default;
  ~CWMDeviceChange() override;

  CSafeString GetDetailsStr() const override;

  // The copied record, null when there is none.
  const uint8_t* DBTBuffer() const { return m_Broadcast.empty() ? nullptr : m_Broadcast.data(); }
  size_t DBTBufferSize() const { return m_Broadcast.empty() ? 0 : m_Broadcast.size() - 1; }
  uint32_t EventType() const { return static_cast<uint32_t>(WParam()); }
  // False without a record or when its header is not complete.
  bool DevType(uint32_t& type) const;
  // Inside the record for a device-interface record (type 5), else null.
  const uint8_t* DevInterfaceGuid() const;
  const char* DevInterfaceDevName() const;

 private:
  bool HeaderValid() const;
  uint32_t ReadU32(size_t offset) const;
  CSafeString BroadcastDetails() const;

  std::vector<uint8_t> m_Broadcast;  // record bytes, plus one 0 byte so names always end
  uint32_t m_SizeField = 0;
};

using KXWindowsMessageDeleter = void (*)(CWindowsMessage*);
using KXWindowsMessagePtr = std::unique_ptr<CWindowsMessage, KXWindowsMessageDeleter>;

// 513 gives a CWMLButtonDown, 537 a CWMDeviceChange (with the broadcast
// record), anything else a plain message named by its code ("0x%04X").
KX_EXPORT KXWindowsMessagePtr ConstructWindowsMessageOnHeap(void* window, uint32_t code, KXWPARAM wParam,
                                                            KXLPARAM lParam,
                                                            std::span<const uint8_t> broadcast = {});
KX_EXPORT void DeleteWindowsMessageFromHeap(CWindowsMessage* message);

// The largest device-broadcast record a device-change message refers to.
constexpr size_t KX_MAX_DEVICE_BROADCAST_SIZE = 4096;

// The device-broadcast record a device-change message's lParam points at
// while the message is being sent (the device-change delivery of the
// run-time services sends them that way): its size field gives its length,
// never more than KX_MAX_DEVICE_BROADCAST_SIZE. Empty for lParam 0 or a size
// field smaller than the record's header.
KX_EXPORT std::span<const uint8_t> DeviceBroadcastAt(KXLPARAM lParam);

// The main window's first step for every message it receives: when the
// message is the one a test waits for (the application state's filter), a
// copy of it (a device change with its broadcast record) goes to the
// application state's queue. True when the message was the one waited for.
KX_EXPORT bool QueueWindowMessageIfFiltered(void* window, uint32_t code, KXWPARAM wParam, KXLPARAM lParam);
