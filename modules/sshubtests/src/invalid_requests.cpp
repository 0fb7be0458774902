// TD 10.09: hub class requests with one parameter out of range, each of
// which the hub must refuse with a STALL; GetHubDescriptor with short and
// long lengths; and a valid SET_ISOCH_DELAY the hub must accept.
#include <array>
#include <vector>

#include "wire.h"
#include "sshubtests/checks.h"

namespace sshub {
namespace {

using namespace wire;

// Walks a fixed table of setup packets, sends them one by one and lets CheckInvalidRequestResult
// judge the answers, adding each verdict to the status word. After the two GetHubDescriptor rows
// it leaves the table for the descriptor length checks, where the hub must answer and the number
// of bytes counts. It ends with a request that has to succeed. A refused request is a recorded
// result, while a device that is not a hub, or a port count that cannot be read, ends the run with
// an exception.
constexpr uint8_t kHubOut = 0x20;   // class, device, host to device
constexpr uint8_t kHubIn = 0xA0;    // class, device, device to host
constexpr uint8_t kPortOut = 0x23;  // class, other (port), host to device
constexpr uint8_t kPortIn = 0xA3;   // class, other (port), device to host
constexpr uint8_t kSetHubDepth = 12;
constexpr uint8_t kGetPortErrorCount = 13;
// The high byte of wValue is the descriptor type and the low byte the index; the table row with
// 0x2A01 keeps the type and spoils the index.
constexpr uint16_t kHubDescriptor = 0x2A00;
constexpr uint16_t kIsochDelayNs = 255;
// Rows 17 and 18 are the GetHubDescriptor rows, so the length checks follow them directly. The
// count is tied to the table order: a row inserted above moves this split and the row numbers in
// RefreshAfter.
constexpr size_t kRowsBeforeDescriptorLengths = 18;

// The requests in the order they are sent.
constexpr std::array<InvalidRequestRow, 26> kRows{{
    {"Sending SetHubDepth request with invalid hub depth value.", "SetHubDepth", kHubOut, kSetHubDepth, 5, 0, 0, 993},
    {"Sending SetHubDepth request with non-zero wIndex field.", "SetHubDepth", kHubOut, kSetHubDepth, 0, 1, 0, 994},
    {"Sending SetHubDepth request with non-zero wLength field.", "SetHubDepth", kHubOut, kSetHubDepth, 0, 0, 1, 995},
    {"Sending GetHubStatus request with non-zero wValue value.", "GetHubStatus", kHubIn, kGetStatus, 1, 0, 4, 912},
    {"Sending GetHubStatus request with non-zero wIndex field.", "GetHubStatus", kHubIn, kGetStatus, 0, 1, 4, 913},
    {"Sending GetHubStatus request with invalid wLength field. (length should be 4)", "GetHubStatus", kHubIn,
     kGetStatus, 0, 0, 2, 914},
    {"Sending ClearPortFeature request with invalid feature selector in wValue field.", "ClearPortFeature", kPortOut,
     kClearFeature, 0xFF, 1, 0, 898},
    {"Sending ClearPortFeature request with invalid port number in wIndex field.", "ClearPortFeature", kPortOut,
     kClearFeature, 0x10, 0x11, 0, 899},
    {"Sending ClearPortFeature request with non-zero wLength field.", "ClearPortFeature", kPortOut, kClearFeature, 0x10,
     1, 2, 900},
    {"Sending SetPortFeature request with invalid feature selector in wValue field.", "SetPortFeature", kPortOut,
     kSetFeature, 0xFF, 1, 0, 1019},
    {"Sending SetPortFeature request with with invalid port number in wIndex field.", "SetPortFeature", kPortOut,
     kSetFeature, 5, 0x0411, 0, 1020},
    {"Sending SetPortFeature request with non-zero wLength field.", "SetPortFeature", kPortOut, kSetFeature, 5, 0x0401,
     2, 1021},
    {"Sending GetPortErrorCount request with non-zero wValue field.", "GetPortErrorCount", kPortIn, kGetPortErrorCount,
     1, 1, 2, 926},
    {"Sending GetPortErrorCount request with port number of zero.", "GetPortErrorCount", kPortIn, kGetPortErrorCount, 0,
     0, 2, 928},
    {"Sending GetPortErrorCount request with invalid port number.", "GetPortErrorCount", kPortIn, kGetPortErrorCount, 0,
     0x11, 2, 928},
    {"Sending GetPortErrorCount request with an invalid wLength field.", "GetPortErrorCount", kPortIn,
     kGetPortErrorCount, 0, 1, 1, 927},
    {"Sending GetHubDescriptor request with invalid wValue value.", "GetHubDescriptor", kHubIn, kGetDescriptor, 0x2A01,
     0, 12, 906},
    {"Sending GetHubDescriptor request with non-zero wIndex field.", "GetHubDescriptor", kHubIn, kGetDescriptor, 0x2A00,
     1, 12, 907},
    {"Sending ClearHubFeature request with invalid hub feature value.", "ClearHubFeature", kHubOut, kClearFeature, 5, 0,
     0, 892},
    {"Sending ClearHubFeature request with non-zero wIndex field.", "ClearHubFeature", kHubOut, kClearFeature, 0, 1, 0,
     893},
    {"Sending ClearHubFeature request with non-zero wLength field.", "ClearHubFeature", kHubOut, kClearFeature, 0, 0, 1,
     894},
    {"Sending GetPortStatus request with invalid wValue field.", "GetPortStatus", kPortIn, kGetStatus, 0xFF, 1, 4, 947},
    {"Sending GetPortStatus request with invalid port number in wIndex field.", "GetPortStatus", kPortIn, kGetStatus, 0,
     0x11, 4, 948},
    {"Sending GetPortStatus request with wIndex field of 0x00.", "GetPortStatus", kPortIn, kGetStatus, 0, 0, 4, 948},
    {"Sending GetPortStatus request with wIndex field of bNbrPorts+1.", "GetPortStatus", kPortIn, kGetStatus, 0,
     kPortAfterLast, 4, 948},
    {"Sending GetPortStatus request with invalid wLength field.", "GetPortStatus", kPortIn, kGetStatus, 0, 1, 5, 949},
}};

// Rows after which the output refreshes (counted from 1).
bool RefreshAfter(size_t row) {
  // These rows close their request groups; 16, for example, is the last of the four
  // GetPortErrorCount rows. Row 18 is absent because RunInvalidRequestTest refreshes there itself,
  // after the length checks.
  return row == 3 || row == 6 || row == 9 || row == 12 || row == 16 || row == 21;
}

// A successful result carries the byte count in its low 24 bits, so 0x0000000C gives 12. Test for
// failure first, since an error code would also yield a number here.
uint32_t Bytes(RETURN_CODE result) { return static_cast<uint32_t>(result) & 0x00FFFFFFu; }

void Refresh(const InvalidRequestServices& services) {
  if (services.refresh) services.refresh();
}

// kPortAfterLast is a marker, not a port: the real number depends on the hub, so the port count is
// read at run time and one is added, and a four-port hub is asked for port 5. The other rows carry
// their final field values and go out unchanged.
RETURN_CODE SendRow(const InvalidRequestServices& services, const InvalidRequestRow& row) {
  if (row.wIndex == kPortAfterLast) {
    uint8_t ports = 0;
    if (checkkit::RequestFailed(services.hubDescriptorPorts(ports))) {
      ThrowRunTime("%s", "Couldn't get Hub descriptor.");
    }
    std::array<uint8_t, 4> status{};
    // The table gives this row a wLength of 4, the size of the status buffer; the two must stay
    // equal.
    return SendPortRequest(services.hub, 0, status, static_cast<uint8_t>(ports + 1), 0, row.wLength);
  }
  // A host-to-device request with a data stage is sent with zeros in it: the
  // setup packet is the one the row asks for, and the driver takes it.
  std::vector<uint8_t> data(row.wLength, 0);
  // Without a control callback, kNoHub comes back as the result and is judged like the hub's own
  // answers.
  if (!services.hub.control) return kNoHub;
  return services.hub.control({row.bmRequestType, row.bRequest, row.wValue, row.wIndex, row.wLength}, data, 0);
}

// Everything except the length is fixed and valid, so the reply shows how the hub treats wLength.
// The buffer has the size of the request, and for 0 it is empty.
RETURN_CODE GetHubDescriptor(const InvalidRequestServices& services, uint16_t length) {
  std::vector<uint8_t> data(length, 0);
  if (!services.hub.control) return kNoHub;
  return services.hub.control({kHubIn, kGetDescriptor, kHubDescriptor, 0, length}, data, 0);
}

// The hub is expected to send the smaller of wLength and the 12 bytes of its descriptor: 0 for 0,
// 1 for 1 and 12 for 24.
void CheckDescriptorLengths(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                            const InvalidRequestServices& services) {
  log.Info("Sending GetHubDescriptor request with wLength field of zero.");
  RETURN_CODE result = GetHubDescriptor(services, 0);
  if (checkkit::RequestFailed(result)) {
    status.Fail();
    log.Error("GetHubDescriptor request with wLength field of zero failed:  error = 0x%08x",
              static_cast<uint32_t>(result));
    log.AssertUsb3(905);
  } else if (Bytes(result) == 0) {
    log.Info("GetHubDescriptor request returned zero bytes.");
  } else {
    log.Error("GetHubDescriptor request with wLength field of zero returned %d byte%s.  Zero bytes expected.",
              static_cast<int>(Bytes(result)), result == 1 ? "" : "s");
    log.AssertUsb3(905);
  }
  log.Info("Sending GetHubDescriptor request with wLength field of one.");
  result = GetHubDescriptor(services, 1);
  if (checkkit::RequestFailed(result)) {
    status.Fail();
    log.Error("GetHubDescriptor request with wLength field of one failed:  error = 0x%08x",
              static_cast<uint32_t>(result));
    log.AssertUsb3(904);
  } else if (Bytes(result) == 0) {
    log.Error("GetHubDescriptor request with wLength field of one returned less than one byte.");
    log.AssertUsb3(904);
  } else if (Bytes(result) > 1) {
    log.Error("GetHubDescriptor request with wLength field of one returned more than one byte.");
    log.AssertUsb3(904);
  } else {
    log.Info("GetHubDescriptor request returned one byte.");
  }
  log.Info("Sending GetHubDescriptor request with wLength field of 24.");
  // 24 exceeds the descriptor, so a correct reply is shorter than the request; filling up to 24
  // bytes is as much an error as stopping before 12.
  result = GetHubDescriptor(services, 24);
  if (checkkit::RequestFailed(result)) {
    status.Fail();
    log.Error("GetHubDescriptor request with wLength field of 24 failed:  error = 0x%08x",
              static_cast<uint32_t>(result));
    log.AssertUsb3(903);
  } else if (Bytes(result) < 12) {
    log.Error("GetHubDescriptor request with wLength field of 24 returned less than 12 bytes.");
    log.AssertUsb3(903);
  } else if (Bytes(result) > 12) {
    log.Error("GetHubDescriptor request with wLength field of 24 returned more than 12 bytes.");
    log.AssertUsb3(903);
  } else {
    log.Info("GetHubDescriptor request returned 12 bytes.");
  }
}

}  // namespace

// The span points at a constant table with static storage, so callers may keep it for the life of
// the program.
std::span<const InvalidRequestRow> InvalidRequestRows() { return kRows; }

void RunInvalidRequestTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                           const InvalidRequestServices& services) {
  if (!services.isHub) ThrowRunTime("%s", "Device Under Test is not a hub\n");
  for (size_t i = 0; i < kRows.size(); ++i) {
    const InvalidRequestRow& row = kRows[i];
    log.Info("%s", row.line);
    const RETURN_CODE result = SendRow(services, row);
    // The verdict is ORed in, so a later row that passes cannot wipe out an earlier failure.
    status.Set(status.Value() | CheckInvalidRequestResult(log, result, row.name, row.tag));
    if (RefreshAfter(i + 1)) Refresh(services);
    // i counts from 0 and the constant from 1, hence the added one: the branch runs at i = 17.
    if (i + 1 == kRowsBeforeDescriptorLengths) {
      CheckDescriptorLengths(log, status, services);
      Refresh(services);
    }
  }
  log.Info("Sending SetIsochDelay request with valid parameter.\n");
  // The meaning of a failure turns round here: for the rows a STALL is the wanted answer, but now
  // a failed request fails the test.
  if (checkkit::RequestFailed(services.setIsochDelay(kIsochDelayNs))) {
    log.Error("SetIsochDelay request failed with valid parameter.\n");
    log.AssertUsb3(889);
    status.Fail();
  } else {
    log.Info("SetIsochDelay request succeeded with valid parameter.\n");
  }
}

}  // namespace sshub
