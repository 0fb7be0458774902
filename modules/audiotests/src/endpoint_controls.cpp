// TD 4.58: the controls of the isochronous data endpoint of every active
// alternate setting, as its class-specific endpoint descriptor declares
// them. Each present control is read (0 or 1) and must refuse GET RANGE.
#include <algorithm>
#include <vector>

#include "audiotests/ac_helpers.h"
#include "audiotests/requests.h"
#include "audiotests/streaming_controls.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace endpoint_controls {

using checkkit::DescriptorView;

constexpr uint8_t kCsEndpointType = 0x25;
constexpr uint8_t kSsCompanionType = 0x30;
constexpr uint8_t kSspIsochronousCompanionType = 0x31;
// Strips the direction bit and reserved bits from an endpoint address: 0x81 becomes 1.
constexpr uint8_t kEndpointNumberMask = 0x0F;
// The GET RANGE that must STALL asks sub-ranges of size 1: wNumSubRanges + 2
// bytes in its second stage.
constexpr uint8_t kEndpointSubrangeSize = 1;

struct EndpointControl {
  // Serves twice: as the selector sent in the request and as the position of the control's bit
  // pair, which starts at bit 2 * (selector - 1).
  uint8_t selector;
  const char* name;
  uint16_t curRow;    // a failed GET CUR
  uint16_t valueRow;  // a value of 2 or more
  uint16_t rangeRow;  // a GET RANGE that is not refused
};

// Selectors count from 1 without a gap, which the bit position in CheckEndpoint relies on. Pitch
// uses row 561 both for a failed read and for a range request that is not refused.
constexpr EndpointControl kControls[] = {
    {1, "Pitch", 561, 562, 561},
    {2, "Data Overrun", 564, 566, 565},
    {3, "Data Underrun", 568, 570, 569},
};

bool IsCompanion(const DescriptorView& d) {
  return d.Type() == kSsCompanionType || d.Type() == kSspIsochronousCompanionType;
}

// One run over one configuration. It keeps references to the log and the request services, so both
// must outlive it.
class EndpointRun {
 public:
  EndpointRun(Uac3Log& log, const RequestServices& device, uint8_t configurationIndex)
      : m_log(log), m_device(device), m_index(configurationIndex) {}

  void Run(std::span<const uint8_t> set) {
    const std::vector<DescriptorView> items = checkkit::SplitDescriptors(set).items;
    bool found = false;
    for (size_t i = 0; i < items.size(); ++i) {
      const DescriptorView& d = items[i];
      // The length test comes before the fields of a standard interface descriptor are read.
      // Alternate setting 0 is passed over.
      if (d.Type() != kInterfaceType || d.Length() < 9 || d.U8(6) != kAudioStreamingSubclass || d.U8(3) == 0)
        continue;
      const auto endpoint = std::find_if(items.begin() + static_cast<std::ptrdiff_t>(i) + 1, items.end(),
                                         [](const DescriptorView& e) { return e.Type() == kEndpointType; });
      // A setting without a standard endpoint ends the test here, while a missing class-specific
      // endpoint below fails that setting and moves on to the next.
      if (endpoint == items.end()) {
        m_log.AbortLine("Standard AS Endpoint Descriptor endpoint is not present.");
        return;
      }
      const std::optional<DescriptorView> cs =
          ClassSpecificEndpointOf(items, static_cast<size_t>(endpoint - items.begin()));
      if (!cs) {
        m_log.Line(TEST_STATUS_FAIL, "Class specific endpoint is not present.");
        continue;
      }
      // Set before the controls are looked at: an endpoint that declares no control still counts
      // as found and suppresses the skip line below.
      found = true;
      // False comes back when the device stopped answering, and then no further setting is tried.
      if (!CheckEndpoint(endpoint->U8(2), cs->U8(3))) return;
    }
    if (!found)
      m_log.Styled(TEST_STATUS_INFO, Style::NotFound, "%s",
                   "Class specific endpoint Descriptor is not present, so skipping this Test case.");
  }

 private:
  // False when the test ended.
  bool CheckEndpoint(uint8_t address, uint8_t controls) {
    for (const EndpointControl& control : kControls) {
      // A nonzero pair counts as present. With controls 0x0C, selector 2 shifts by 2 and gets 3,
      // so Data Overrun is present; selectors 1 and 3 get 0 and are logged as absent.
      if (((controls >> (2 * (control.selector - 1))) & 0x03) == 0) {
        m_log.Warning("<== %s Control is not present in Class-Specific AS Isochronous Audio Data Endpoint "
                      "Descriptor with endpoint address : 0x%X ==>",
                      control.name, address);
        continue;
      }
      m_log.Info("<== %s Control for Class-Specific AS Isochronous Audio Data Endpoint Descriptor with endpoint "
                 "address : 0x%X ==>",
                 control.name, address);
      if (!CheckControl(control, static_cast<uint8_t>(address & kEndpointNumberMask))) return false;
    }
    return true;
  }

  bool CheckControl(const EndpointControl& control, uint8_t number) {
    UAC3_CLASS_REQUEST request;
    request.recipient = kRecipientEndpoint;
    request.bRequest = kRequestCur;
    request.controlSelector = control.selector;
    request.interfaceNumber = number;  // wIndex: the endpoint number alone
    request.wLength = 1;
    uint8_t value = 0;
    // A failed read logs rows 43 and 39 before the control's own row, then the device must prove
    // alive before the range request. The value is judged only after a successful read.
    if (DoGetCurRequest(m_device, request, &value) < 0) {
      for (uint16_t row : {uint16_t{43}, uint16_t{39}, control.curRow}) m_log.AssertUac3(row);
      if (!Recover()) return false;
    } else if (value >= 2) {
      m_log.AssertUac3(control.valueRow);
    }
    std::vector<uint8_t> range;
    // Reuses the request filled in above. Nothing but a STALL is accepted: a successful answer and
    // another error both log the three rows, and that path goes on without an alive check.
    if (GetRangeOf(m_device, request, kEndpointSubrangeSize, range) != kStall) {
      for (uint16_t row : {uint16_t{43}, uint16_t{39}, control.rangeRow}) m_log.AssertUac3(row);
      return true;
    }
    // The expected STALL is followed by an alive check, whose result decides whether the next
    // control is tried.
    return Recover();
  }

  // False travels up through CheckControl and CheckEndpoint and ends Run.
  bool Recover() {
    const RETURN_CODE rc = m_device.checkAlive(m_index);
    if (rc >= 0) return true;
    m_log.AbortLine("Could not recover the device. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return false;
  }

  Uac3Log& m_log;
  const RequestServices& m_device;
  uint8_t m_index;
};

}  // namespace endpoint_controls

// Finds the descriptor by position, not by search: past companions, the next item must be the
// class-specific one. With the endpoint at index 4, a 0x30 at 5 and a 0x25 at 6, item 6 is
// returned; another type at 6 gives nullopt.
std::optional<checkkit::DescriptorView> ClassSpecificEndpointOf(std::span<const checkkit::DescriptorView> items,
                                                                size_t endpoint) {
  size_t next = endpoint + 1;
  while (next < items.size() && endpoint_controls::IsCompanion(items[next])) ++next;
  // The bounds test must come first: an endpoint or companion at the end of the list leaves next
  // past the last item.
  if (next >= items.size() || items[next].Type() != endpoint_controls::kCsEndpointType) return std::nullopt;
  return items[next];
}

void EndpointControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                         uint8_t configurationIndex) {
  endpoint_controls::EndpointRun(log, device, configurationIndex).Run(set);
}

}  // namespace uac3
