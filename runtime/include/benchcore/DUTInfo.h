// The identity of the device under test that a certification run records in
// its report: test identification number (TID), test bed, room number and
// comments. The front end saves it in the machine settings so that the next
// start offers the same values, and loads it again.
//
// The record lives under HKLM\Software\Orvane\Tarkel\<application name>; the
// path is fixed by the first operation that touches the settings and kept for
// the process (an application name set later does not move it). Failures are
// shown in the verbose output (never logged) and do not stop an operation;
// the only exception that leaves one is the operator's abort.
#pragma once

#include <platform/export.h>

#include <string>

class KX_EXPORT CDUTInfo {
 public:
  CDUTInfo();
  CDUTInfo(const CDUTInfo& other);
  CDUTInfo& operator=(const CDUTInfo& other);
  ~CDUTInfo();

  std::u16string TID() const { return m_TID; }
  void TID(const std::u16string& text);
  std::u16string TestBed() const { return m_TestBed; }
  void TestBed(const std::u16string& text);
  std::u16string RoomNumber() const { return m_RoomNumber; }
  void RoomNumber(const std::u16string& text);
  std::u16string Comments() const { return m_Comments; }
  void Comments(const std::u16string& text);

  // Writes the four values; each failure is shown and the next value written.
  void Save();
  // Empties the fields, then reads the four values (a failed read leaves its
  // field empty).
  void Load();
  // Deletes the four values, then empties the fields.
  void Clear();
  // True when TID and room number are both stored and not empty.
  bool DUTExists() const;

  // The key path this process uses (empty until first built).
  static std::u16string KeyPath();
  // Forgets the kept key path, so that the next operation builds it afresh.
  static void ResetKeyPathForTesting();

 private:
  void RetrieveAllFromRegistry();
  void ResetMembers();

  std::u16string m_TID;
  std::u16string m_TestBed;
  std::u16string m_RoomNumber;
  std::u16string m_Comments;
};
