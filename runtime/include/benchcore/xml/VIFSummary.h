// The short description of one vendor info file that a user interface or a
// report shows for a device or a hub: the path, a display name, the connector
// type and the speed as text, the hub's port number, and whether the file fits
// the role asked for. A file that cannot be read or does not fit gives an
// invalid summary with empty texts.
#pragma once

#include <cstdint>
#include <utility>

#include <corekit/safe_string.h>
#include <platform/export.h>

class CVendorInfoFile;

enum EUsbType : int32_t {
  eUsbDevice = 0,  // reads Device_Speed
  eUsbHub = 1,     // reads Host_Speed and Hub_Port_Number
  eUsbHost = 2,    // refused: a host summary cannot be made
};

class KX_EXPORT CVIFSummary {
 public:
  // Reads the file (a UTF-8 path). Throws KXRunTimeException for eUsbHost
  // ("%s: Not implemented yet: path = %s") and for a type outside the
  // enumeration ("<Unknown USB Type: %d>"); XML failures other than an
  // invalid file (KXDOMDocException) pass out.
  CVIFSummary(EUsbType type, const char* path);
  CVIFSummary(EUsbType type, const char16_t* path);
  CVIFSummary(const CVIFSummary& other);
  CVIFSummary(CVIFSummary&& other) noexcept;
  CVIFSummary& operator=(const CVIFSummary& other);
  CVIFSummary& operator=(CVIFSummary&& other) noexcept;
  ~CVIFSummary();

  EUsbType UsbType() const noexcept { return m_usbType; }
  bool IsValid() const noexcept { return m_valid; }
  uint32_t PortNumber() const noexcept { return m_portNumber; }
  CSafeString Path() const { return m_path; }
  CSafeString Display() const { return m_display; }
  CSafeString ConnectType() const { return m_connectorType; }
  CSafeString Speed() const { return m_speed; }

  // Invalid, with empty texts; the type and the port number stay.
  void Clear();

  // The file name of the path without its folder and without a ".txt" or
  // ".xml" ending.
  static CSafeString MakeDisplayText(const char* path);

 private:
  static CSafeString GetFileName(const char* path);
  static void StripExtension(CSafeString& text);
  static std::pair<uint32_t, CSafeString> GetConnectorType(const CVendorInfoFile& model);
  static std::pair<uint32_t, CSafeString> GetSpeedString(const CVendorInfoFile& model, EUsbType type);
  static uint32_t GetPortNumber(const CVendorInfoFile& model);

  void Set(const char* path, const CSafeString& display, const CSafeString& connectorType, const CSafeString& speed,
           uint32_t portNumber);
  bool InitializeDevice(const char* path);
  bool InitializeHub(const char* path);
  bool InitializeHost(const char* path);
  bool InitializeFromFile(const char* path);
  bool Fits(const CVendorInfoFile& model, uint32_t connector, uint32_t speed, uint32_t& portNumber) const;

  EUsbType m_usbType;
  bool m_valid = false;
  CSafeString m_path;
  CSafeString m_display;
  CSafeString m_connectorType;
  CSafeString m_speed;
  uint32_t m_portNumber = 0;
};
