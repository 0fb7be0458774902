/*
 * Writes and reads a little-endian byte archive of numbers, counted strings and polymorphic
 * objects. An archive is made either storing or loading, and its read and write methods throw
 * ArchiveError when used in the other direction. WriteObject and ReadObject precede an object with
 * a class tag, number classes and objects from one counter, and let the object's own Serialize
 * move its fields, which may nest further objects. Classes are found by name in a process-wide
 * registry filled by RuntimeClassRegistration, so a class must be registered before an archive
 * naming it is loaded.
 */
#include <medexchange/Archive.h>

#include <cstring>
#include <mutex>

namespace kx::medex {
namespace {

constexpr uint16_t kNullTag = 0x0000;
constexpr uint16_t kNewClassTag = 0xFFFF;
constexpr uint16_t kClassTag = 0x8000;
constexpr uint32_t kMaxMapCount = 0x7FFE;  // indexes that fit a one-word tag
constexpr size_t kMaxClassNameLength = 64;

// Made on first use, so a registration that runs during static initialization finds the map ready
// whatever the order of source files. std::less<> lets FromName search by string_view without
// building a string.
std::map<std::string, const CRuntimeClass*, std::less<>>& Registry() {
  static std::map<std::string, const CRuntimeClass*, std::less<>> registry;
  return registry;
}

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

const CRuntimeClass objectClass{"CObject", 0xFFFF, nullptr};

}  // namespace

const CRuntimeClass* CRuntimeClass::FromName(std::string_view name) {
  std::lock_guard lock(RegistryMutex());
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

// Keeps the address of the class record, which must therefore outlive every lookup. A second
// registration under the same name replaces the first.
RuntimeClassRegistration::RuntimeClassRegistration(const CRuntimeClass& cls) {
  std::lock_guard lock(RegistryMutex());
  Registry()[cls.m_lpszClassName] = &cls;
}

const CRuntimeClass* CObject::GetRuntimeClass() const { return &objectClass; }

void CObject::Serialize(CArchive&) {}

CArchive::CArchive() : storing_(true) {}

// Copies the bytes, so the caller's buffer need not outlive the archive.
CArchive::CArchive(std::span<const uint8_t> bytes) : storing_(false), bytes_(bytes.begin(), bytes.end()) {}

void CArchive::NeedStoring() const {
  if (!storing_) throw ArchiveError("archive is loading, not storing");
}

void CArchive::NeedLoading(size_t count) const {
  if (storing_) throw ArchiveError("archive is storing, not loading");
  if (count > Remaining()) throw ArchiveError("archive ends early");
}

void CArchive::WriteU16(uint16_t value) {
  NeedStoring();
  bytes_.push_back(static_cast<uint8_t>(value));
  bytes_.push_back(static_cast<uint8_t>(value >> 8));
}

void CArchive::WriteU32(uint32_t value) {
  NeedStoring();
  for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
}

void CArchive::WriteBytes(std::span<const uint8_t> bytes) {
  NeedStoring();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

// Narrow strings: a byte length below 0xFF; else 0xFF and a word below 0xFFFE; else 0xFF,
// 0xFFFF and a 32-bit length.
void CArchive::WriteString(const std::string& text) {
  NeedStoring();
  size_t length = text.size();
  // A length of 254 takes one byte, FE; 300 takes FF 2C 01. The word 0xFFFE is kept out because
  // ReadString takes it as the mark of a wide string, so a length of 65534 already uses the 32-bit
  // form.
  if (length < 0xFF) {
    bytes_.push_back(static_cast<uint8_t>(length));
  } else if (length < 0xFFFE) {
    bytes_.push_back(0xFF);
    WriteU16(static_cast<uint16_t>(length));
  } else {
    bytes_.push_back(0xFF);
    WriteU16(0xFFFF);
    WriteU32(static_cast<uint32_t>(length));
  }
  WriteBytes({reinterpret_cast<const uint8_t*>(text.data()), length});
}

void CArchive::WriteCount(size_t count) {
  // 65534 is written as FE FF; 65535 needs the escape and becomes FF FF FF FF 00 00.
  if (count < 0xFFFF) {
    WriteU16(static_cast<uint16_t>(count));
  } else {
    WriteU16(0xFFFF);
    WriteU32(static_cast<uint32_t>(count));
  }
}

void CArchive::WriteObject(const CObject* object) {
  NeedStoring();
  if (!object) {
    WriteU16(kNullTag);
    return;
  }
  // One map holds the addresses of both objects and classes, each with its index. An object met
  // again is written as its index alone, without its fields.
  if (auto it = stored_.find(object); it != stored_.end()) {
    WriteU16(static_cast<uint16_t>(it->second));
    return;
  }
  // Room for two indexes is required up front, one for a new class and one for the object. The
  // limit keeps indexes clear of the class bit, and keeps a class tag from reaching 0xFFFF, which
  // announces a new class.
  if (mapCount_ + 2 > kMaxMapCount) throw ArchiveError("archive holds too many objects");
  const CRuntimeClass* cls = object->GetRuntimeClass();
  if (auto it = stored_.find(cls); it != stored_.end()) {
    WriteU16(static_cast<uint16_t>(kClassTag | it->second));
  } else {
    WriteU16(kNewClassTag);
    WriteU16(static_cast<uint16_t>(cls->m_wSchema));
    size_t nameLength = std::strlen(cls->m_lpszClassName);
    WriteU16(static_cast<uint16_t>(nameLength));
    WriteBytes({reinterpret_cast<const uint8_t*>(cls->m_lpszClassName), nameLength});
    // The class takes its index before the object, and ReadObject counts in the same order. With
    // the counter at 1, a first object makes its class 1 and itself 2; the next object of that
    // class is tagged 0x8001 and becomes 3.
    stored_[cls] = mapCount_++;
  }
  // Numbered before its fields are written, so that nested objects get later indexes and a cycle
  // back to this object ends in a reference instead of endless recursion.
  stored_[object] = mapCount_++;
  const_cast<CObject*>(object)->Serialize(*this);
}

uint16_t CArchive::ReadU16() {
  NeedLoading(2);
  uint16_t value = static_cast<uint16_t>(bytes_[position_] | (bytes_[position_ + 1] << 8));
  position_ += 2;
  return value;
}

uint32_t CArchive::ReadU32() {
  NeedLoading(4);
  uint32_t value = 0;
  // Starts from the highest byte: 78 56 34 12 gives 0x12345678.
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes_[position_ + i];
  position_ += 4;
  return value;
}

void CArchive::ReadBytes(uint8_t* out, size_t count) {
  NeedLoading(count);
  if (count) std::memcpy(out, bytes_.data() + position_, count);
  position_ += count;
}

std::string CArchive::ReadString() {
  NeedLoading(1);
  size_t length = bytes_[position_++];
  if (length == 0xFF) {
    length = ReadU16();
    if (length == 0xFFFE) throw ArchiveError("archive holds a wide string where a narrow one belongs");
    if (length == 0xFFFF) length = ReadU32();
  }
  // Checked before the string is built, so a length larger than the archive throws instead of
  // causing a huge allocation.
  NeedLoading(length);
  std::string text(reinterpret_cast<const char*>(bytes_.data() + position_), length);
  position_ += length;
  return text;
}

size_t CArchive::ReadCount() {
  size_t count = ReadU16();
  if (count == 0xFFFF) count = ReadU32();
  // Every object takes at least its two-byte tag: a larger count cannot be genuine.
  if (count > Remaining() / 2) throw ArchiveError("archive announces more objects than it holds");
  return count;
}

const CRuntimeClass* CArchive::ReadClass(uint16_t tag) {
  if (tag != kNewClassTag) {
    // Clearing the class bit gives the index: tag 0x8005 looks up class 5. Object indexes are not
    // in this map, so a tag pointing at one is refused.
    auto it = loadedClasses_.find(tag & ~kClassTag);
    if (it == loadedClasses_.end()) throw ArchiveError("archive refers to a class it has not named");
    return it->second;
  }
  uint16_t schema = ReadU16();
  uint16_t nameLength = ReadU16();
  if (nameLength == 0 || nameLength > kMaxClassNameLength) throw ArchiveError("archive holds a bad class name");
  std::string name(nameLength, '\0');
  ReadBytes(reinterpret_cast<uint8_t*>(name.data()), nameLength);
  const CRuntimeClass* cls = CRuntimeClass::FromName(name);
  if (!cls || !cls->m_pfnCreateObject) throw ArchiveError("archive names an unknown class: " + name);
  if (cls->m_wSchema != schema) throw ArchiveError("archive holds another schema of class " + name);
  if (mapCount_ >= kMaxMapCount) throw ArchiveError("archive holds too many objects");
  loadedClasses_[mapCount_++] = cls;
  return cls;
}

CObject* CArchive::ReadObject() {
  uint16_t tag = ReadU16();
  if (tag == kNullTag) return nullptr;
  if (tag != kNewClassTag && !(tag & kClassTag)) {
    // A second reference to an object read earlier: the lists here own their objects, so
    // a shared object would be deleted twice.
    throw ArchiveError("archive refers back to an object it holds already");
  }
  const CRuntimeClass* cls = ReadClass(tag);
  if (mapCount_ >= kMaxMapCount) throw ArchiveError("archive holds too many objects");
  CObject* object = cls->CreateObject();
  // The object's index is used up before its fields are read, matching WriteObject; counting it
  // afterwards would shift the indexes of classes first named inside it.
  ++mapCount_;
  try {
    object->Serialize(*this);
  } catch (...) {
    // The caller has not received the pointer yet, so a half-read object must be freed here.
    delete object;
    throw;
  }
  return object;
}

}  // namespace kx::medex
