// The vendor info files of the device under test: one for its upstream port,
// any number for its downstream ports, chosen by the operator and owned by the
// caller until the clean-up.
#include <probeservices/vendor_info_files.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/UserInput.h>
#include <benchcore/xml/VendorInfoFile.h>
#include <corekit/exceptions.h>
#include <platform/utf.h>
#include <promptkit/file_pickers.h>

#include <memory>

#include "probe_internal.h"

using namespace probe;

namespace {

constexpr TEST_STATUS kInvalid = 0x40000000;

// Exactly the warning, or success or info without fail and abort.
bool Accepted(TEST_STATUS status) {
  const uint32_t bits = static_cast<uint32_t>(status);
  if (bits == 0x08000000u) return true;
  // Neither top bit may be set, and bit 0 or the info bit must be. So 0 is refused, and 0x40000001
  // too despite its success bit, while 0x08000001 passes here although it missed the equality
  // above.
  return (bits & 0xC0000000u) == 0 && (bits & (0x1u | static_cast<uint32_t>(TEST_STATUS_INFO))) != 0;
}

}  // namespace

TEST_STATUS KXCommon_ReadSingleVIF(tagKX_IOPTRS* context, CVendorInfoFile** vif) {
  CXhciHelper helper(context);
  // Cleared before the checks, so each refusal leaves the caller with null. An object it pointed
  // to before is not deleted here, so clean up first.
  if (vif != nullptr) *vif = nullptr;
  const TEST_STATUS status = helper.ValidatePointers();
  if (!Accepted(status)) return status;
  if (vif == nullptr || helper.UserInput() == nullptr) return kInvalid;
  CSafeString path;
  if (!helper.UserInput()->SelectSingleVIF(
          path, u"Select the Vendor Info File for the Upstream Facing Port of the Device Under Test", u"Select VIF",
          false, false, nullptr) ||
      path.c_str()[0] == '\0') {
    LogLine(helper.Log(), kAbort, "Vendor Info File not selected.");
    return kInvalid;
  }
  try {
    LogLine(helper.Log(), kInfo, "Loading fields from VIF: %s", path.c_str());
    // The smart pointer holds the object until the success line is logged, and *vif is set only
    // after that; a KXRunTimeException on the way becomes kInvalid with *vif still null.
    auto loaded = std::make_unique<CVendorInfoFile>(std::filesystem::path(path.c_str()));
    LogLine(helper.Log(), kInfo, "%s loaded.", path.c_str());
    *vif = loaded.release();
    return 1;
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, false);
    return kInvalid;
  }
}

TEST_STATUS KXCommon_ReadMultipleVIFs(tagKX_IOPTRS* context, std::vector<CVendorInfoFile*>** list) {
  CXhciHelper helper(context);
  if (list != nullptr) *list = nullptr;
  const TEST_STATUS status = helper.ValidatePointers();
  if (!Accepted(status)) return status;
  if (list == nullptr || helper.UserInput() == nullptr) return kInvalid;
  PromptFileNames* paths = nullptr;
  if (!helper.UserInput()->SelectMultipleVIFs(
          paths, u"Select the Vendor Info Files for the Downstream Facing Ports of the Device Under Test",
          u"Select one or more VIFs", false, false, nullptr) ||
      paths == nullptr || paths->empty()) {
    LogLine(helper.Log(), kAbort, "Vendor Info Files not selected.");
    return kInvalid;
  }
  // Only the vector itself is owned by this pointer; its elements are raw, which is why the catch
  // block deletes them one by one.
  auto loaded = std::make_unique<std::vector<CVendorInfoFile*>>();
  try {
    for (const CSafeString& path : *paths) {
      LogLine(helper.Log(), kInfo, "Loading fields from VIF: %s", path.c_str());
      auto vif = std::make_unique<CVendorInfoFile>(std::filesystem::path(path.c_str()));
      const char16_t* name = vif->FileName();
      // A null name is printed as empty text, and the converted string lives until the call ends,
      // long enough for its c_str().
      LogLine(helper.Log(), kInfo, "%s loaded.", name ? kx::platform::Utf16ToUtf8(name).c_str() : "");
      loaded->push_back(vif.release());
    }
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, false);
    // All files or none: if the third of three fails to load, the two before it are deleted and
    // *list stays null.
    for (CVendorInfoFile* vif : *loaded) delete vif;
    return kInvalid;
  }
  *list = loaded.release();
  return 1;
}

TEST_STATUS KXCommon_CleanupVIFs(tagKX_IOPTRS* context, CVendorInfoFile** vif, std::vector<CVendorInfoFile*>** list) {
  // Both pointers are copied out and the caller's set to null before deletion, so a second call
  // finds null and deletes nothing twice.
  CVendorInfoFile* single = vif ? *vif : nullptr;
  std::vector<CVendorInfoFile*>* many = list ? *list : nullptr;
  if (vif) *vif = nullptr;
  if (list) *list = nullptr;
  KXLogger* logger = context ? context->pLogger : nullptr;
  LogLine(logger, kInfo, "Cleaning up UFP VIF.");
  LogLine(logger, kInfo, "Cleaning up DFP VIFs.");
  delete single;
  if (many != nullptr) {
    for (CVendorInfoFile* one : *many) delete one;
    delete many;
  }
  return 1;
}
