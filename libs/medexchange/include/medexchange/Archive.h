// The small object framework of MedExchange: serializable objects with a runtime class
// that can be created by name, and the archive that stores and loads them in the byte
// layout of the framework the library was first written for (32-bit little-endian words,
// length-prefixed narrow strings, object lists with class tags).
#pragma once

#include <platform/export.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kx::medex {

class CObject;
class CArchive;

struct KX_EXPORT CRuntimeClass {
  const char* m_lpszClassName;
  uint32_t m_wSchema;
  CObject* (*m_pfnCreateObject)();  // null: not dynamically creatable

  CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
  // The registered class of that name, or null.
  static const CRuntimeClass* FromName(std::string_view name);
};

// Registers a class for dynamic creation while an archive is loaded.
struct KX_EXPORT RuntimeClassRegistration {
  explicit RuntimeClassRegistration(const CRuntimeClass& cls);
};

class KX_EXPORT CObject {
 public:
  virtual ~CObject() = default;
  virtual const CRuntimeClass* GetRuntimeClass() const;
  virtual void Serialize(CArchive& ar);
  virtual void AssertValid() const {}
  virtual void Dump() const {}
};

// Raised for an archive used in the wrong direction, a truncated or malformed load, or an
// unknown class name.
class KX_EXPORT ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class KX_EXPORT CArchive {
 public:
  enum Mode { store, load };

  CArchive();                                       // storing into an internal buffer
  explicit CArchive(std::span<const uint8_t> bytes);  // loading from a copy of the bytes

  bool IsStoring() const { return storing_; }
  bool IsLoading() const { return !storing_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

  void WriteU16(uint16_t value);
  void WriteU32(uint32_t value);
  void WriteBytes(std::span<const uint8_t> bytes);
  void WriteString(const std::string& text);
  void WriteCount(size_t count);
  void WriteObject(const CObject* object);

  uint16_t ReadU16();
  uint32_t ReadU32();
  void ReadBytes(uint8_t* out, size_t count);
  std::string ReadString();
  size_t ReadCount();
  // A new object (the caller owns it), an object read earlier in this archive, or null.
  CObject* ReadObject();

  size_t Remaining() const { return bytes_.size() - position_; }

 private:
  void NeedStoring() const;
  void NeedLoading(size_t count) const;
  const CRuntimeClass* ReadClass(uint16_t tag);

  bool storing_;
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
  uint32_t mapCount_ = 1;  // index 0 is the null tag
  std::map<const void*, uint32_t> stored_;               // classes and objects already written
  std::map<uint32_t, const CRuntimeClass*> loadedClasses_;
};

// An object list archived as a count, then each object with its class information.
template <typename T>
void SerializeObjectList(CArchive& ar, std::list<T*>& objects) {
  if (ar.IsStoring()) {
    ar.WriteCount(objects.size());
    for (T* object : objects) ar.WriteObject(object);
    return;
  }
  size_t count = ar.ReadCount();
  for (size_t i = 0; i < count; ++i) {
    CObject* object = ar.ReadObject();
    T* typed = dynamic_cast<T*>(object);
    if (object && !typed) {
      delete object;
      throw ArchiveError("archive holds an object of an unexpected class in a list");
    }
    objects.push_back(typed);
  }
}

}  // namespace kx::medex

// Declares the runtime class of a serializable class.
#define MEDEX_DECLARE_SERIAL(cls)                                     \
 public:                                                               \
  static const ::kx::medex::CRuntimeClass classInfo;                  \
  const ::kx::medex::CRuntimeClass* GetRuntimeClass() const override { \
    return &classInfo;                                                 \
  }                                                                    \
  static ::kx::medex::CObject* CreateObject() { return new cls(); }

#define MEDEX_IMPLEMENT_SERIAL(cls, schema)                                                  \
  const ::kx::medex::CRuntimeClass cls::classInfo{#cls, schema, &cls::CreateObject};        \
  static const ::kx::medex::RuntimeClassRegistration cls##Registration{cls::classInfo};
