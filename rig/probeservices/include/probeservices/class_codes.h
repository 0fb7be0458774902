// A class-code list: the names of device or interface class codes, read from a
// small text file of records "<decimal code> <name>" (the name one token
// without white space). A list that is missing or cannot be read is no error:
// the table is then not loaded and every lookup answers null.
#pragma once

#include <platform/export.h>

#include <cstddef>
#include <cstdint>

class KX_EXPORT CClassCodeLookupTable {
 public:
  // A file of this many records or more is not loaded (at most 63 are).
  static const size_t KXDEVICE_NUMCLASSCODE_ELEMENTS;
  // The name field of a record, with its terminating NUL: names keep their
  // first 131 characters.
  static const size_t DESCRIPTION_BUF_SIZE;

  // Loads the list; a bare name is taken from the current folder.
  explicit CClassCodeLookupTable(const char* const path);
  CClassCodeLookupTable(const CClassCodeLookupTable&) = delete;
  CClassCodeLookupTable& operator=(const CClassCodeLookupTable&) = delete;
  ~CClassCodeLookupTable();

  bool IsLoaded() const { return m_Loaded; }
  uint64_t Count() const { return m_Count; }
  // The name of the first record with that code; null when not loaded or not
  // found. Valid as long as the table.
  const char* CheckClassCode(unsigned char code) const;

 private:
  struct Record;

  uint64_t m_Count = 0;
  bool m_Loaded = false;
  Record* m_pRecords = nullptr;
};

// The file names of the two lists the suite ships.
inline constexpr const char* kDeviceClassCodeFile = "orvane-deviceclasscodes.cod";
inline constexpr const char* kInterfaceClassCodeFile = "orvane-interfaceclasscodes.cod";
