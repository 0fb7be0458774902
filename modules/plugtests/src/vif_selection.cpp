// The suite's choice of the vendor info files: whether the device under test
// is embedded, the file of its upstream facing port and, for a hub, the files
// of its downstream facing ports, loaded into two models for the tests.
#include <bit>
#include <memory>

#include <corekit/exceptions.h>
#include <corekit/formatting.h>

#include "plugtests/checks.h"

namespace plug {

namespace {

// Picks the vendor info files for a device under test and hands the caller two models, one for the
// upstream facing port and one for the downstream ports. ReadVifs clears the outputs, asks whether
// the device is embedded, loads the upstream file if it is not, and for a hub loads the downstream
// files and compares their port components with the exposed ports. Both models stay locally owned
// until the end, so a return or throw on the way leaves the caller's model pointers null.
constexpr const char* kExport = "PDCommon_ReadVIFs";
constexpr TEST_STATUS kLoadFailed = TEST_STATUS_ABORT;

// Fills a model the caller owns; several files may go into the same one. When Append throws, the
// second line is not logged and the exception is left to the caller's handler.
void LoadFile(PdLog& log, CVendorInfoFile& model, const char* path) {
  log.Info("Loading fields from VIF: %s", path);
  model.Append(path);
  log.Info("%s loaded.", path);
}

}  // namespace

TEST_STATUS ReadVifs(PdLog& log, uint32_t embeddedPortMask, CVendorInfoFile** ufpVif, CVendorInfoFile** dfpVif,
                     bool* embedded, const VifSelectionServices& services) {
  // Cleared before the null checks, so even a call that throws leaves the containers it did
  // receive in a defined state.
  if (ufpVif != nullptr) *ufpVif = nullptr;
  if (dfpVif != nullptr) *dfpVif = nullptr;
  if (embedded != nullptr) *embedded = false;
  if (ufpVif == nullptr) ThrowFormattedException<KXRunTimeException>("%s: Internal error: NULL UFP VIF container.", kExport);
  if (embedded == nullptr)
    ThrowFormattedException<KXRunTimeException>("%s: Internal error: NULL IsEmbedded container.", kExport);

  // Both models stay here until the whole selection has succeeded.
  auto ufp = std::make_unique<CVendorInfoFile>();
  auto dfp = std::make_unique<CVendorInfoFile>();
  // Without an askEmbedded service the device counts as not embedded, and an upstream file is then
  // asked for.
  const bool isEmbedded = services.askEmbedded ? services.askEmbedded() : false;
  *embedded = isEmbedded;
  if (isEmbedded) {
    log.Info("Device Under Test is embedded, and cannot have a Vendor Info File (VIF) for its upstream facing port.");
  } else {
    CSafeString path;
    if (!services.selectUfpFile || !services.selectUfpFile(path)) log.Abort("Vendor Info File not selected.");
    // An empty path skips the load: the upstream model stays as constructed and the hub part still
    // runs.
    if (!path.empty()) {
      try {
        LoadFile(log, *ufp, path.c_str());
        // Inside the try block, so a KXRunTimeException from the split or the count also ends in
        // kLoadFailed. By then *embedded already holds its answer.
        const VifPorts split = SplitVifIntoPorts(log, *ufp);
        CheckUfpCount(log, split.ports, false, TEST_STATUS_WARNING, &DefaultErrorFormat());
      } catch (const KXRunTimeException& e) {
        log.Exception(e);
        return kLoadFailed;
      }
    }
  }

  if (services.dutIsHub && services.dutIsHub()) {
    log.Info("Device Under Test is a hub: retrieving VIF for Downstream Facing Ports.");
    if (dfpVif == nullptr)
      ThrowFormattedException<KXRunTimeException>("%s: Internal error - NULL DFP VIF container.", kExport);
    uint8_t ports = 0;
    const RETURN_CODE rc = services.portCount ? services.portCount(ports) : kFailed;
    if (rc < 0) {
      log.Abort("Couldn't get number of ports for Hub Under Test.");
    } else {
      const uint32_t hidden = static_cast<uint32_t>(std::popcount(embeddedPortMask));
      // Each set mask bit hides one port: 4 ports with mask 0x06 leave 2 exposed. The comparison
      // keeps the subtraction from wrapping, so 2 ports with three bits set give 0.
      const uint8_t exposed = ports > hidden ? static_cast<uint8_t>(ports - hidden) : uint8_t{0};
      log.Info("Hub Under Test has %u exposed port%s", exposed, exposed == 1 ? "" : "s");
      if (exposed != 0) {
        PromptFileNames* paths = nullptr;
        if (!services.selectDfpFiles || !services.selectDfpFiles(!isEmbedded, paths))
          log.Info("Vendor Info Files not selected.");
        // The list pointer, not the service's result, decides the source: without a list the
        // downstream model becomes a copy of the upstream one.
        if (paths != nullptr) {
          try {
            for (const CSafeString& path : *paths) LoadFile(log, *dfp, path.c_str());
          } catch (const KXRunTimeException& e) {
            log.Exception(e);
            return kLoadFailed;
          }
        } else {
          *dfp = *ufp;
        }
        uint32_t components = 0;
        for (const PortInfo& port : SplitVifIntoPorts(log, *dfp).ports)
          if (port.hasDownstreamData) ++components;
        // Only a shortfall counts: 3 exposed ports against 2 components mismatch, 3 against 4 do
        // not. It is logged but does not change the returned status.
        const bool mismatch = exposed > components;
        const TEST_STATUS status = mismatch ? TEST_STATUS_ERROR : TEST_STATUS_INFO;
        const CFormatInfo style = mismatch ? DefaultWarningFormat() : CFormatInfo(KXColor{0, 0, 191, 255});
        log.Styled(status, &style, "Number of exposed Downstream Facing Ports as determined by tester:  %u.", exposed);
        log.Styled(status, &style, "Total Port Components in Downstream Facing Port VIFs: %u.", components);
        if (mismatch) {
          CFormatInfo bold = style;
          bold.setBold(KX_TEXT_BOLD, true);
          log.Styled(TEST_STATUS_WARNING, &bold,
                     "Port number mismatch: there must be a distinct Port Component for each accessible Downstream "
                     "Facing Port");
        }
      }
    }
  }

  // A device that is not a hub still hands out its (empty) DFP model.
  if (dfpVif == nullptr)
    ThrowFormattedException<KXRunTimeException>("%s: Internal error - NULL DFP VIF container.", kExport);
  *ufpVif = ufp.release();
  *dfpVif = dfp.release();
  return TEST_STATUS_SUCCESS;
}

}  // namespace plug
