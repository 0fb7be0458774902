// The checks of the power delivery tests over what a test reads from the
// device and its vendor info files: the UFP selection, the BOS read and the
// PD capability presence, the PD capability against the VIF, the suite's VIF
// selection, and the bodies of the descriptor tests. What a check asks of
// the device or the operator comes through function objects, so a unit
// table stands in for both.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <benchcore/TestStatus.h>
#include <benchcore/xml/VendorInfoFile.h>
#include <corekit/safe_string.h>
#include <platform/export.h>
#include <promptkit/file_pickers.h>
#include <rigservices/device.h>

#include "plugtests/descriptors.h"
#include "plugtests/pd_helper.h"
#include "plugtests/pd_log.h"

class CBOSDescriptor;

namespace plug {

inline constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr TEST_STATUS kStatusAbort = TEST_STATUS_ABORT;

// Reads the BOS set (with the device descriptor) of the device under test
// into the reader; the read's code.
using BosRead = std::function<RETURN_CODE(CBOSDescriptor& bos)>;

// What the descriptor tests ask of the device and the operator.
struct DescriptorServices {
  BosRead readBos;
  StringCheck checkString;
  // A question with the buttons "Yes" and "No", no time-out: true for Yes;
  // a prompt that ends without an answer counts as No.
  std::function<bool(const char* question)> yesNo;
  // An integer from the operator between 0 and 7 into `value`, which holds
  // the default on entry.
  std::function<void(const char* prompt, const char* title, uint32_t& value)> integer;
  // The whole configuration set of an index.
  std::function<RETURN_CODE(uint8_t index, std::vector<uint8_t>& set)> readConfiguration;
  // An integer from the operator between `lowest` and `highest` into
  // `value`, which holds the default on entry; the answer's code is not read.
  std::function<void(const char* prompt, const char* title, uint32_t& value, uint32_t lowest, uint32_t highest)>
      integerIn;
  // GET_BATTERY_STATUS of a battery to the device under test; empty when
  // there is no device under test.
  std::function<RETURN_CODE(uint8_t id, _FW_USB_PD_BATTERY_STATUS_STRUCTURE& status)> batteryStatus;
  // SET_FEATURE(CHARGING_POLICY) with a policy to the device under test;
  // empty when there is none.
  std::function<RETURN_CODE(uint16_t policy)> chargingPolicy;
};

// ---- UFP selection and the PD capability ----

KX_EXPORT RETURN_CODE ReadBosDescriptor(PdLog& log, CBOSDescriptor& bos, const BosRead& read);
KX_EXPORT bool CheckPdCapabilityPresence(PdLog& log, const std::vector<CVendorInfoFile>& portVifs, int32_t ufpIndex,
                                         CBOSDescriptor& bos, const BosRead& read);
KX_EXPORT UfpSelection SelectUfp(PdLog& log, const CVendorInfoFile& vif, CBOSDescriptor& bos, bool embedded,
                                 bool logPowerType, bool checkPresence, const BosRead& read);
// 1 after its checks, 0 when an exception stopped them.
KX_EXPORT uint32_t CheckPdCapabilityDescriptorConsistency(PdLog& log, const CVendorInfoFile& ufpVif,
                                                          const CBOSDescriptor& bos,
                                                          const DescriptorServices& services);

// ---- the descriptor tests ----

// The start every descriptor body shares: the UFP selection with the PD
// capability presence check (and the power-type line when asked). The BOS
// set of an embedded device under test, which the selection does not read,
// is read here, so that the body's steps for an embedded device run on its
// descriptors. Empty when the body ends.
KX_EXPORT std::optional<UfpSelection> StartBody(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded,
                                                CBOSDescriptor& bos, const DescriptorServices& services,
                                                bool logPowerType);

// The PD capability of the set; empty, after the line that says why, when
// there is no BOS set or no PD capability (which ends a body).
KX_EXPORT std::optional<_USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2> PdCapabilityOrEnd(PdLog& log,
                                                                                          const CBOSDescriptor& bos);

// The PD capability layout a body cannot read (the 14-byte one, or with
// `only18` any length but 18) ends it after an error and an abort line.
KX_EXPORT bool StopsAtPdLayout(PdLog& log, const _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2& pdCap, bool only18);

// The configuration check of TD 9.1 over one configuration set.
KX_EXPORT void CheckConfiguration(PdLog& log, uint8_t configIndex, uint8_t powerState,
                                  const DescriptorServices& services);
// The bodies; `ufpVif` may be null (no VIF was loaded), which reads as an
// empty VIF. `bos` is the test's reader.
KX_EXPORT void RunConfigurationDescriptorTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded,
                                              uint8_t powerState, uint8_t configIndex, CBOSDescriptor& bos,
                                              const DescriptorServices& services);
KX_EXPORT void RunPdCapabilityDescriptorTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded,
                                             CBOSDescriptor& bos, const DescriptorServices& services);
KX_EXPORT void RunBatteryInfoDescriptorTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded,
                                            CBOSDescriptor& bos, const DescriptorServices& services);

// ---- the suite's VIF selection ----

// What the selection asks of the operator and the device.
struct VifSelectionServices {
  // "Is Device Under Test an Embedded Device?": true for Yes.
  std::function<bool()> askEmbedded;
  // The single picker for the UFP file: false when nothing was chosen.
  std::function<bool(CSafeString& path)> selectUfpFile;
  std::function<bool()> dutIsHub;
  // The number of downstream ports of the hub under test, and the read's code.
  std::function<RETURN_CODE(uint8_t& count)> portCount;
  // The multiple picker for the DFP files, with the reuse question first when
  // `askFirst`: true with no list for Yes; the list belongs to the prompts.
  std::function<bool(bool askFirst, PromptFileNames*& paths)> selectDfpFiles;
};

// Loads the VIFs of the device under test into two new models handed out
// through the containers (null containers and models until it succeeds).
// 1, or 0x40000000 when a file could not be loaded. A null DFP container
// throws KXRunTimeException once it would be needed.
KX_EXPORT TEST_STATUS ReadVifs(PdLog& log, uint32_t embeddedPortMask, CVendorInfoFile** ufpVif,
                               CVendorInfoFile** dfpVif, bool* embedded, const VifSelectionServices& services);

}  // namespace plug
