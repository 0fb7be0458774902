// TD 3.1, the Authentication Capability descriptor test: exactly one in the
// BOS set, protocol version and capability 01h.
#include <algorithm>
#include <cstdio>

#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <probeservices/bos_descriptor.h>
#include <probeservices/descriptor_reads.h>

#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"
#include "trusttests/usb_auth_tests.h"

namespace {

constexpr uint8_t kAuthenticationCapability = 0x0E;
constexpr uint8_t kAuthProtocolVersion01 = 0x01;
constexpr uint8_t kAuthCapability01 = 0x01;
constexpr uint16_t kDeviceDescriptorBytes = 18;

// The descriptor's six bytes as far as it holds them; the rest stay zero.
struct AuthCapability {
  uint8_t bLength = 0;
  uint8_t bDescriptorType = 0;
  uint8_t bDevCapabilityType = 0;
  uint8_t bmAttributes = 0;
  uint8_t bcdProtocolVersion = 0;
  uint8_t bcdCapability = 0;
};

// Accepts a descriptor cut short. With four readable bytes both version fields stay 0, which later
// fails both version checks instead of reading past the data.
AuthCapability ReadCapability(const CDescriptorRangeIterator& at) {
  uint8_t bytes[6] = {};
  // The smaller of the two lengths bounds the copy, so a longer descriptor cannot overrun the six
  // bytes either.
  std::copy_n(at.Bytes(), std::min<uint64_t>(at.Readable(), sizeof bytes), bytes);
  return {bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]};
}

void PrintCapability(CAuthXhciHelper& helper, const AuthCapability& c) {
  helper.Info("\nAUTHENTICATION Capability Descriptor:\n");
  helper.Info(
      "\n\tbLength = %d\n\tbDescriptorType= %d\n\tbDevCapabilityType = %d\n\tbmAttributes=0x%x\n\tbcdProtocolVersion=0x%x"
      "\n\tbcdCapability=0x%x\n\n",
      c.bLength, c.bDescriptorType, c.bDevCapabilityType, c.bmAttributes, c.bcdProtocolVersion, c.bcdCapability);
  // Bit 0 and bit 1 are shown apart: bmAttributes 0x02 prints 0 here and 1 on the next line.
  helper.Info("Firmware Can be Updated = %d\n", c.bmAttributes & 0x01);
  helper.Info("Device Changes Interfaces when Updated = %d\n", (c.bmAttributes >> 1) & 0x01);
  // The two attribute bits are only shown: the checklist's values are not known here.
  helper.Line(TEST_STATUS_ERROR,
              "Test incomplete.  Add validation that these 2 settings the same as specified in the checklist.\n");
}

}  // namespace

// Runs from the hardest failures to the mildest. An unreadable BOS set, an unreadable device
// descriptor or a wrong count throws and ends the steps, as nothing later could be judged. Wrong
// version fields are merely logged.
void RunCapabilityDescriptorSteps(CAuthXhciHelper& helper) {
  CBOSDescriptor bos(helper);
  // The device must be set before ReadDescriptors, which gets no other word of what to read.
  bos.SetDevice(helper.GetDevice());
  const RETURN_CODE read = bos.ReadDescriptors();
  if (read < 0) {
    helper.LogAuthAssert(AUTH_CAPABILITY_DESCRIPTOR);
    helper.Line(TEST_STATUS_ERROR, "Failure getting full BOS descriptor (0x%08X).\n", static_cast<uint32_t>(read));
    throw KXRunTimeException("Aborting test");
  }
  _USB_DEVICE_DESCRIPTOR device{};
  // Throws without an assertion row, unlike the failures before and after it.
  if (KXCommon_GetDeviceDescriptor(device, helper.GetDevice(), kDeviceDescriptorBytes) < 0)
    throw KXRunTimeException("Couldn't get Device Descriptor.  Aborting Test.");

  const uint8_t count = bos.Count(kAuthenticationCapability);
  // None and several fail alike. Passing this test is also what allows FindFirst below to be used
  // without checking its result.
  if (count != 1) {
    helper.LogAuthAssert(AUTH_CAPABILITY_DESCRIPTOR);
    char text[128];
    std::snprintf(text, sizeof text, "%d AUTHENTICATION Capability Descriptors found in BOS Descriptors.  Expecting 1.\n",
                  count);
    throw KXRunTimeException(text);
  }
  const AuthCapability capability = ReadCapability(bos.FindFirst(kAuthenticationCapability));
  PrintCapability(helper, capability);
  // Both fields are compared even if the first is wrong, so a descriptor can log two rows.
  if (capability.bcdProtocolVersion != kAuthProtocolVersion01) helper.LogAuthAssert(AUTH_CAPABILITY_PROTOCOL_VERSION);
  if (capability.bcdCapability != kAuthCapability01) helper.LogAuthAssert(AUTH_CAPABILITY_VERSION);
  CUIUpdate::DoUpdate(true, false);
}
