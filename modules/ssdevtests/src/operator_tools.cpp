// The operator tools a Debug suite calls like tests: one control transfer on
// endpoint zero with every field asked of the operator, and the
// re-enumeration of the device under test to the Addressed or the
// Configured state.
#include <array>
#include <vector>

#include <benchcore/Logger.h>
#include <benchcore/UserInput.h>
#include <checkkit/helper_check_log.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <probeservices/names.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include "ssdevtests/exports.h"
#include "ssdevtests/frame.h"
#include "test_frame.h"

using namespace ssdev;

namespace {

constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;
constexpr uint32_t kControlTimeoutMs = 5000;

// One field of the control transfer as the operator is asked for it.
struct TransferQuestion {
  const char* title;
  const char* prompt;
  bool hex;
  uint32_t upperBound;
};

enum Field : size_t { kRecipient, kRequestType, kRequest, kDirection, kDataSize, kSetupLength, kIndex, kValue, kFields };

constexpr std::array<TransferQuestion, kFields> kQuestions = {{
    {"Enter Control Recipient", "0=Device  1=Interface  2=Endpoint  3=Other", false, 3},
    {"Enter Control Request", "0=Standard  1=Class  2=Vendor", false, 2},
    {"Enter bRequest Type in hex", "0=GET_STATUS  1=CLEAR_FEATURE  2=SET_FEATURE ...0x0C=SYNC_FRAME", true, 12},
    {"Enter Direction", "0=Out  1=In", false, 1},
    {"Enter Data transfer size in decimal", "", false, 0xFFFF},
    {"Enter Data transfer size in the SETUP packet in decimal.  \nUsually this is the same as the data size.", "",
     false, 0xFFFF},
    {"Enter wIndex", "", false, 0xFFFF},
    {"Enter wValue", "", false, 0xFFFF},
}};

// Asks every field in order, each starting from its default (the setup
// length from the data size just entered); false when the operator
// cancelled one.
bool AskTransferFields(CUserInput& input, std::array<uint32_t, kFields>& answers) {
  answers = {3, 0, 0, 0, 0, 0, 0, 0};
  for (size_t field = 0; field < kFields; ++field) {
    if (field == kSetupLength) answers[field] = answers[kDataSize];
    const TransferQuestion& q = kQuestions[field];
    if (input.GetInteger(q.title, q.prompt, &answers[field], q.hex, kNoTimeout, nullptr, q.upperBound, 0, nullptr) <
        0) {
      return false;
    }
  }
  return true;
}

bool ShowDevice(CheckLog& log, CDevice& device) {
  _USB_DEVICE_DESCRIPTOR descriptor{};
  const RETURN_CODE read = RequireBytes(KXCommon_GetDeviceDescriptor(descriptor, &device, kDeviceDescriptorLength),
                                        kDeviceDescriptorLength);
  if (RequestFailed(read)) {
    log.Error("GetDescriptor failed.");
    return false;
  }
  log.Info("  USB Version: %X.%02X", descriptor.bcdUSB >> 8, descriptor.bcdUSB & 0xFF);
  log.Info("  VID=0x%04X, PID=0x%04X", descriptor.idVendor, descriptor.idProduct);
  const char* type = GetDeviceClassString(&device);
  log.Info("  Device Type : %s", type != nullptr && *type != '\0' ? type : "unknown");
  if (const std::optional<uint32_t> speed = DeviceSpeed(&device)) {
    log.Info("  Device Speed : %s.", SpeedName(*speed));
  } else {
    log.Warning("Couldn't get device speed.");
  }
  return true;
}

// The transfer as the operator gave it. The data stage has a buffer of the
// data size, whatever the setup packet announces: the request hands the
// test stack that buffer with its own length, so a device that sends all the
// announced bytes cannot write past it.
void SendTransfer(CheckLog& log, CDevice& device, const std::array<uint32_t, kFields>& a) {
  const bool in = a[kDirection] != 0;
  log.Info("\nSending control transfer with these parameters:\nRecipient:  %u \nRequest type:  %u\nBRequest = "
           "%u\nDirection:  %u  %sWIndex:  0x%X  wValue:  0x%X\nData Length %ud  Data Length in setup packet %ud\n",
           a[kRecipient], a[kRequestType], a[kRequest], a[kDirection], in ? "In" : "Out", a[kIndex], a[kValue],
           a[kDataSize], a[kSetupLength]);
  tagTS_CONTROL_REQUEST request{};
  request.recipient = static_cast<uint8_t>(a[kRecipient]);
  request.requestType = static_cast<uint8_t>(a[kRequestType] << 5);
  request.direction = in ? 1 : 0;
  request.bRequest = static_cast<uint8_t>(a[kRequest]);
  request.wValue = static_cast<uint16_t>(a[kValue]);
  request.wIndex = static_cast<uint16_t>(a[kIndex]);
  std::vector<uint8_t> data(a[kDataSize], 0xFF);
  const auto length = static_cast<uint16_t>(data.size());
  if (!data.empty()) {
    (in ? request.pInBuffer : request.pOutBuffer) = data.data();
    (in ? request.inLength : request.outLength) = length;
  }
  request.slotId = device.GetSlotID();
  const RETURN_CODE sent = device.DoDeviceRequestDebug(request, nullptr, nullptr, kControlTimeoutMs, a[kSetupLength]);
  if (sent < 0) {
    log.Error("Control transfer failed\n");
  } else {
    log.Info("Control transfer succeeded\n");
  }
}

void RunDebugControlTransfer(CXhciHelper& helper) {
  checkkit::HelperCheckLog log(helper);
  CDevice* device = helper.GetDevice();
  CUserInput* input = helper.UserInput();
  if (device == nullptr || !ShowDevice(log, *device)) return;
  std::array<uint32_t, kFields> answers{};
  if (input == nullptr || !AskTransferFields(*input, answers)) {
    log.Error("User aborted test\n");
    return;
  }
  SendTransfer(log, *device, answers);
}

}  // namespace

KX_EXTERN_C TEST_STATUS DFW_DebugControlTransfer(tagKX_IOPTRS* context) {
  CXhciHelper helper(context);
  const TEST_STATUS valid = helper.ValidatePointers();
  if (!StatusUsable(valid)) return valid;
  helper.StartTest("Debug Control Transfer Test");
  RunDebugControlTransfer(helper);
  return helper.StopTest(valid);
}

KX_EXTERN_C TEST_STATUS DFW_SelectiveEnumerateTest(tagKX_IOPTRS* context, uint8_t configured) {
  CXhciTestServices* services = nullptr;
  CDevice* device = nullptr;
  KXLogger* logger = nullptr;
  const TEST_STATUS valid = KXDevice_ValidatePointers(context, &services, &device, &logger);
  if (!StatusUsable(valid)) return valid;
  LoggerCheckLog log(logger);
  logger->StartTest(configured ? "Selectively enumerate device to Configured state"
                               : "Selectively enumerate device to Unconfigured state",
                    1000);
  // The status starts as the validation left it.
  TestStatusWord status;
  status.Set(valid);
  if (CPort* port = services->GetParentPortForDevice(device)) {
    CDevice* found = port->ReEnumerate(configured != 0, nullptr, false, false);
    if (found == nullptr) {
      status.Abort();
      log.Line(TEST_STATUS_ABORT, "Selective enumeration failed");
    } else {
      found->SetDeviceState(configured ? KX_DEVICE_STATE_CONFIGURED : KX_DEVICE_STATE_ADDRESSED);
    }
    // The old device object went with the re-enumeration: the suite goes on
    // with the one found (none after a failure).
    context->pDevice = found;
  } else {
    status.Abort();
    log.Line(TEST_STATUS_ABORT, "Could not get parent port\n");
  }
  return logger->StopTest(status.Value());
}
