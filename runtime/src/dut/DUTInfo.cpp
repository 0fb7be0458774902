// The device-under-test record and its place in the machine settings.
#include <benchcore/DUTInfo.h>

#include <benchcore/AppState.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/Registry.h>
#include <benchcore/TextFormat.h>
#include <benchcore/UIUpdate.h>
#include <corekit/formatting.h>
#include <platform/utf.h>

#include <mutex>
#include <string>

namespace {

// Keeps four text fields of a record in step with four string values under one HKEY_LOCAL_MACHINE
// key. Save, Load and Clear go through small helpers that report a failed access and then carry
// on, so callers get no result back. The names below are the stored value names: changing one
// orphans what was saved under the old name.
constexpr const char16_t* kTidName = u"TestIdentNumber";
constexpr const char16_t* kTestBedName = u"TestBed";
constexpr const char16_t* kRoomNumberName = u"RoomNumber";
constexpr const char16_t* kCommentsName = u"Comments";
constexpr COLORREF kFailureColor = 0x7F007F;

// Guards g_keyPath, which all records in the process share; an empty string means the path is not
// built yet.
std::mutex g_keyPathLock;
std::u16string g_keyPath;

// The record's key, built on first use from the application name of that
// moment and kept for the process.
std::u16string KeyPathForUse() {
  std::lock_guard<std::mutex> lock(g_keyPathLock);
  if (g_keyPath.empty()) {
    std::u16string family;
    GetKXKey(family);
    // Without an application state the name counts as empty. The path then ends in the separator,
    // which still makes it non-empty, so it is kept like any other.
    const std::string* name = CAppState::AppStateSet() ? CAppState::ApplicationName() : nullptr;
    g_keyPath = family + u"\\" + kx::platform::Utf8ToUtf16(name != nullptr ? *name : std::string());
  }
  // Returns a copy made under the lock, so callers can use it after the lock is released.
  return g_keyPath;
}

struct Report {
  const char* operation;
  uint32_t verbosity;
  // True where a value that does not exist is an ordinary outcome, as when deleting.
  bool missingExpected;
};

// Shows why a settings access failed in the verbose output, refreshes the
// display and lets an operator abort through.
void ReportFailure(const Report& report, const char16_t* valueName) {
  const int32_t code = GetLastRegErrCode();
  const std::string name = kx::platform::Utf16ToUtf8(valueName);
  CFormattedString line;
  uint32_t verbosity = report.verbosity;
  // For example, code 2 while deleting TestBed gives "Key TestBed not found in registry." at
  // verbosity 5; the same code while reading gives a "Registry Retrieve Error" line at verbosity
  // 1.
  if (code == 2 && report.missingExpected) {
    line.Format("Key %s not found in registry.\n", name.c_str());
  } else {
    const std::string message = GetLastRegErrMsg();
    line.Format("Registry %s Error: %s  key = %s.\n", report.operation, message.c_str(), name.c_str());
    verbosity = 1;
  }
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) {
    CFormatInfo format;
    format.setColor(kFailureColor);
    buffer->AddVerbose(line, verbosity, format);
  }
  CUIUpdate::DoUpdate(true, false);
}

constexpr Report kWrite{"Write", 0, false};
constexpr Report kRetrieve{"Retrieve", 0, false};
constexpr Report kDelete{"Delete", 5, true};

void WriteValue(const std::u16string& key, const char16_t* name, const std::u16string& value) {
  if (!TS_SetRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), name, value)) ReportFailure(kWrite, name);
}

void ReadValue(const std::u16string& key, const char16_t* name, std::u16string& value) {
  if (!TS_GetRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), name, value)) ReportFailure(kRetrieve, name);
}

void DeleteValue(const std::u16string& key, const char16_t* name) {
  if (!TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, key.c_str(), name)) ReportFailure(kDelete, name);
}

}  // namespace

CDUTInfo::CDUTInfo() = default;
CDUTInfo::CDUTInfo(const CDUTInfo& other) = default;
CDUTInfo& CDUTInfo::operator=(const CDUTInfo& other) = default;
CDUTInfo::~CDUTInfo() = default;

void CDUTInfo::TID(const std::u16string& text) { m_TID = text; }
void CDUTInfo::TestBed(const std::u16string& text) { m_TestBed = text; }
void CDUTInfo::RoomNumber(const std::u16string& text) { m_RoomNumber = text; }
void CDUTInfo::Comments(const std::u16string& text) { m_Comments = text; }

// The four writes are independent: one that fails is reported and does not undo those before it.
void CDUTInfo::Save() {
  const std::u16string key = KeyPathForUse();
  WriteValue(key, kTidName, m_TID);
  WriteValue(key, kTestBedName, m_TestBed);
  WriteValue(key, kRoomNumberName, m_RoomNumber);
  WriteValue(key, kCommentsName, m_Comments);
}

void CDUTInfo::Load() {
  // Emptied first so that a failed read cannot leave the previous record's text in a field.
  ResetMembers();
  RetrieveAllFromRegistry();
}

void CDUTInfo::RetrieveAllFromRegistry() {
  const std::u16string key = KeyPathForUse();
  ReadValue(key, kTidName, m_TID);
  ReadValue(key, kTestBedName, m_TestBed);
  ReadValue(key, kRoomNumberName, m_RoomNumber);
  ReadValue(key, kCommentsName, m_Comments);
}

void CDUTInfo::Clear() {
  const std::u16string key = KeyPathForUse();
  DeleteValue(key, kTidName);
  DeleteValue(key, kTestBedName);
  DeleteValue(key, kRoomNumberName);
  DeleteValue(key, kCommentsName);
  // Comes after the deletions, so an abort that leaves through a failure report skips it and the
  // fields keep their text.
  ResetMembers();
}

// Asks the stored settings, not this object: the values go into locals and the members stay as
// they are. Both values must be non-empty, and one that cannot be read is reported as a retrieve
// failure.
bool CDUTInfo::DUTExists() const {
  const std::u16string key = KeyPathForUse();
  std::u16string tid;
  std::u16string room;
  ReadValue(key, kTidName, tid);
  ReadValue(key, kRoomNumberName, room);
  return !tid.empty() && !room.empty();
}

void CDUTInfo::ResetMembers() {
  m_TID.clear();
  m_TestBed.clear();
  m_RoomNumber.clear();
  m_Comments.clear();
}

// Does not build the path: the result is empty until a settings operation has needed the key.
std::u16string CDUTInfo::KeyPath() {
  std::lock_guard<std::mutex> lock(g_keyPathLock);
  return g_keyPath;
}

void CDUTInfo::ResetKeyPathForTesting() {
  std::lock_guard<std::mutex> lock(g_keyPathLock);
  // Emptying it makes the next KeyPathForUse build the path again from the application name
  // current then.
  g_keyPath.clear();
}
