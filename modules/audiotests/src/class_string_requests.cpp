// TD 4.60: every AudioControl interface's own string and a string ID that
// does not exist (9999), then the class-specific string each entity names in
// the last two bytes of its descriptor; a processing unit without one names
// its wProcessingDescrStr instead. Only the first seven bytes are asked for.
#include <algorithm>
#include <array>
#include <vector>

#include "audiotests/ac_helpers.h"
#include "audiotests/class_string_requests.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace class_string_requests {

using checkkit::DescriptorView;

constexpr uint8_t kRequestClassString = 0x05;
constexpr uint16_t kNoSuchString = 9999;
constexpr uint16_t kFirstClassStringId = 255;
constexpr uint16_t kHeaderBytes = 7;
constexpr uint8_t kFirstEntitySubtype = 0x02;
constexpr uint8_t kLastEntitySubtype = 0x10;

class StringRun {
 public:
  StringRun(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set, uint8_t index)
      : m_log(log), m_device(device), m_set(set), m_index(index) {}

  void Run() {
    const std::vector<DescriptorView> items = checkkit::SplitDescriptors(m_set).items;
    if (std::none_of(items.begin(), items.end(), [](const DescriptorView& d) { return d.Type() == kInterfaceType; })) {
      m_log.AbortLine("Interface descriptor is not present.");
      return;
    }
    for (const DescriptorView& d : items) {
      if (d.Type() != kInterfaceType || d.Length() < 9 || d.U8(6) != kAudioControlSubclass) continue;
      if (!CheckInterface(d)) return;
    }
  }

 private:
  // False when the test ended.
  bool CheckInterface(const DescriptorView& interface) {
    m_interface = interface.U8(2);
    const uint8_t own = interface.U8(8);
    if (own != 0 && Request(own, 2) < 0) {
      m_log.AssertUac3(577);
      if (!Recover(own)) return false;
    }
    if (Request(kNoSuchString, kHeaderBytes) == kStall)
      m_log.Info("The device responded correctly with a STALL.");
    else
      m_log.AssertUac3(581);
    if (!Recover(kNoSuchString)) return false;
    const std::optional<size_t> header = FindNextCsInterfaceDescriptor(m_set, interface.Offset(), kAcHeader);
    if (!header) {
      m_log.AbortLine("Class specific Header Descriptor is not found.");
      return false;
    }
    // Every descriptor that starts after the header inside its wTotalLength,
    // whatever its type; one missing before that length is used up (the set
    // ends first) ends the test.
    const DescriptorView headerView(m_set.data() + *header, m_set.size() - *header, *header);
    const size_t end = *header + headerView.U16(4);
    size_t reached = *header + std::max<size_t>(headerView.Length(), 1);
    for (const DescriptorView& d : checkkit::SplitDescriptors(m_set).items) {
      if (d.Offset() <= *header || d.Offset() >= end) continue;
      if (IsEntity(d) && !CheckEntity(d)) return false;
      reached = d.Offset() + d.Length();
    }
    return reached >= end;
  }

  // A class-specific AudioControl descriptor of a terminal, unit, clock
  // entity or power domain.
  static bool IsEntity(const DescriptorView& d) {
    return d.Type() == kCsInterfaceType && d.U8(2) >= kFirstEntitySubtype && d.U8(2) <= kLastEntitySubtype;
  }

  bool CheckEntity(const DescriptorView& entity) {
    const uint16_t id = entity.Length() >= 2 ? entity.U16(entity.Length() - 2) : 0;
    if (id != 0) {
      if (id < kFirstClassStringId) m_log.AssertUac3(580);
      return CheckString(id);
    }
    if (entity.U8(2) != kProcessingUnit) return true;
    // wProcessingDescrStr, after the unit's source IDs.
    const uint16_t second = entity.U16(7 + static_cast<size_t>(entity.U8(6)));
    return second == 0 || CheckString(second);
  }

  bool CheckString(uint16_t id) {
    const RETURN_CODE rc = Request(id, kHeaderBytes);
    if (rc < 0) {
      for (uint16_t row : {577, 578, 43, 39}) m_log.AssertUac3(row);
      return Recover(id);
    }
    // Only the first bytes of a longer string come back: at least as many
    // as asked for, or the whole of a shorter one.
    const size_t received = std::min<size_t>(static_cast<size_t>(rc), kHeaderBytes);
    const size_t announced = received >= 2 ? static_cast<size_t>(m_buffer[0] | m_buffer[1] << 8) : kHeaderBytes;
    if (received < std::min<size_t>(kHeaderBytes, announced)) m_log.AssertUac3(582);
    return true;
  }

  RETURN_CODE Request(uint16_t id, uint16_t length) {
    m_buffer.fill(0);
    UAC3_CLASS_REQUEST request;
    request.bRequest = kRequestClassString;
    request.controlSelector = static_cast<uint8_t>(id >> 8);
    request.channel = static_cast<uint8_t>(id & 0xFF);
    request.interfaceNumber = m_interface;
    request.entityId = 0;
    request.wLength = length;
    return DoGetRequest(m_device, request, m_buffer.data());
  }

  bool Recover(uint16_t id) {
    const RETURN_CODE rc = m_device.checkAlive(m_index);
    if (rc >= 0) return true;
    m_log.AbortLine("Could not recover the device 0x%X. (Status = 0x%08X)", static_cast<uint32_t>(rc),
                    static_cast<uint32_t>(id));
    return false;
  }

  Uac3Log& m_log;
  const RequestServices& m_device;
  std::span<const uint8_t> m_set;
  uint8_t m_index;
  uint8_t m_interface = 0;
  std::array<uint8_t, kHeaderBytes> m_buffer{};
};

}  // namespace class_string_requests

void ClassSpecificStringRequestTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                    uint8_t configurationIndex) {
  class_string_requests::StringRun(log, device, set, configurationIndex).Run();
}

}  // namespace uac3
