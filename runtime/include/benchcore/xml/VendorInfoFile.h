// CVendorInfoFile: the fields of one or more vendor info files as one flat,
// ordered list, with the components numbered over all files read, and
// queries that select fields by a name pattern and an index path.
//
// The object is one pointer to its model; every operation that creates,
// fills, copies or frees a model lives in BenchCore, so a model made in one
// library may be used and destroyed in another. An object may be without a
// model (after being moved from, or assigned from one without a model): it
// then answers every query as an empty model would, and Append gives it one.
//
// Numbers: components, PDOs, SVIDs, modes and PCIe endpoints count from 1,
// products and routers from 0. An index of CVIFField::INDEX_NOT_SPECIFIED
// selects every item of its kind. Reading a file needs no set-up of the
// calling thread; a model is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <benchcore/xml/VIFField.h>
#include <benchcore/xml/VifFieldDefs.h>
#include <platform/export.h>

// A list of copies of fields; its deleter frees it inside BenchCore. Never
// null when returned by a query.
using VifFieldVector = std::vector<CVIFField>;
using VifFieldList = std::unique_ptr<VifFieldVector, std::function<void(VifFieldVector*)>>;
// (the field, whether one was found)
using VifSingleField = std::pair<CVIFField, bool>;

class KX_EXPORT CVendorInfoFile {
 public:
  CVendorInfoFile();
  // Reads the file (an empty path reads nothing). Failures:
  //  - KXRunTimeException "%s is not a valid Vendor Info File." when the file
  //    is missing, not well formed, refers to an external entity or breaks
  //    the schemas;
  //  - KXDOMDocException "Unexpected list element name: %s" and
  //    KXRunTimeException "Invalid node depth: ..." for a nesting the model
  //    does not know;
  //  - KXDOMDocException "Vendor Info File Create Exception (file name:
  //    \"%s\") - %s" for any other XML failure;
  //  - what CDOMDocVIF's constructor throws when the schemas are missing.
  // `definitions` is kept with the model and not read.
  explicit CVendorInfoFile(const std::filesystem::path& path, const std::vector<VifFieldDef>* definitions = nullptr);
  // A model of copies of the fields; no file name, component count 0.
  explicit CVendorInfoFile(const VifFieldVector& fields);
  CVendorInfoFile(const CVendorInfoFile& other);
  CVendorInfoFile(CVendorInfoFile&& other) noexcept;
  CVendorInfoFile& operator=(const CVendorInfoFile& other);
  CVendorInfoFile& operator=(CVendorInfoFile&& other) noexcept;
  ~CVendorInfoFile();

  bool HasModel() const noexcept { return m_model != nullptr; }

  // Reads another file (a UTF-8 path; null or empty does nothing): its fields
  // follow the existing ones and its components continue the numbering. The
  // model takes the path as its file name when it has none. Either the whole
  // file is added or, on an error, nothing is. Throws as the path
  // constructor, except that XML failures pass as KXComError.
  void Append(const char* path);
  // Adds copies of the fields; the component count stays. On an error the
  // model is left as it was.
  void Append(const VifFieldVector& fields);

  uint64_t Count() const noexcept;
  uint64_t Count(const char* pattern, const VifIndexPath& query) const;
  uint64_t Count(const char* pattern, const VifLocationIndex& first, const VifLocationIndex& second,
                 const VifLocationIndex& third) const;
  uint64_t Count(const char16_t* pattern, const VifIndexPath& query) const;
  uint64_t Count(const char16_t* pattern, const VifLocationIndex& first, const VifLocationIndex& second,
                 const VifLocationIndex& third) const;

  // The path of the first file read; "" when there is none.
  const char16_t* FileName() const noexcept;
  uint32_t ComponentCount() const noexcept;

  // Patterns are ECMAScript, matched against the whole name, case ignored;
  // null or empty selects every name. An invalid pattern throws
  // std::regex_error.
  VifFieldList GetFields() const;
  VifFieldList GetFields(const char* pattern, const VifIndexPath& query) const;
  VifFieldList GetFields(const char* pattern, const VifLocationIndex& first, const VifLocationIndex& second,
                         const VifLocationIndex& third) const;
  VifFieldList GetFields(const char16_t* pattern, const VifIndexPath& query) const;
  VifFieldList GetFields(const char16_t* pattern, const VifLocationIndex& first, const VifLocationIndex& second,
                         const VifLocationIndex& third) const;

  // The one matching field. KXRunTimeException "Couldn't find field in
  // \"%s\" that matched with \"%s\"." when none matches, "%u fields in \"%s\"
  // matched with \"%s\"." when several do (the file name, or "this VIF").
  CVIFField GetUniqueField(const char* pattern, const VifIndexPath& query) const;
  CVIFField GetUniqueField(const char* pattern, const VifLocationIndex& first, const VifLocationIndex& second,
                           const VifLocationIndex& third) const;
  CVIFField GetUniqueField(const char16_t* pattern, const VifIndexPath& query) const;
  CVIFField GetUniqueField(const char16_t* pattern, const VifLocationIndex& first, const VifLocationIndex& second,
                           const VifLocationIndex& third) const;

  // (the field, true) for one match, (a default field, false) for none;
  // several throw as GetUniqueField.
  VifSingleField GetSingleField(const char* pattern, const VifIndexPath& query) const;
  VifSingleField GetSingleField(const char* pattern, const VifLocationIndex& first, const VifLocationIndex& second,
                                const VifLocationIndex& third) const;
  VifSingleField GetSingleField(const char16_t* pattern, const VifIndexPath& query) const;
  VifSingleField GetSingleField(const char16_t* pattern, const VifLocationIndex& first,
                                const VifLocationIndex& second, const VifLocationIndex& third) const;

  // The matches of the first component, from 1 on, that has any, with
  // (eVifLocComponent, n), `second`, `third` as query; empty when none has.
  VifFieldList GetFirstFields(const char* pattern, const VifLocationIndex& second,
                              const VifLocationIndex& third) const;
  VifFieldList GetFirstFields(const char16_t* pattern, const VifLocationIndex& second,
                              const VifLocationIndex& third) const;
  // The one field GetFirstFields finds: std::out_of_range "invalid vector
  // subscript" when it finds none, KXRunTimeException "%u fields in \"%s\"
  // matched with \"%s\"." when it finds several.
  CVIFField GetFirstUniqueField(const char* pattern, const VifLocationIndex& second,
                                const VifLocationIndex& third) const;
  CVIFField GetFirstUniqueField(const char16_t* pattern, const VifLocationIndex& second,
                                const VifLocationIndex& third) const;

  // Every field of one list item, its deeper lists included.
  VifFieldList GetComponent(uint64_t component) const;
  VifFieldList GetRouter(uint64_t router) const;
  VifFieldList GetPcieEndpointIds(uint64_t router, uint64_t endpoint) const;
  VifFieldList GetSrcPdo(uint64_t component, uint64_t pdo) const;
  VifFieldList GetSnkPdo(uint64_t component, uint64_t pdo) const;
  VifFieldList GetSopSvid(uint64_t component, uint64_t svid) const;
  VifFieldList GetSopSvidMode(uint64_t component, uint64_t svid, uint64_t mode) const;
  VifFieldList GetCableSvid(uint64_t component, uint64_t svid) const;
  VifFieldList GetCableSvidMode(uint64_t component, uint64_t svid, uint64_t mode) const;

 private:
  struct Model;

  std::unique_ptr<Model> m_model;
};
