// TD 4.30 to 4.33: the class requests to the fixed entities of a BADD
// function. Every request goes to the AudioControl interface that the
// configuration's first interface descriptor names; a failed request logs
// its row and the device is recovered before the test goes on.
#include <algorithm>
#include <array>
#include <optional>

#include <checkkit/descriptor_view.h>

#include "audiotests/badd_control_tests.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace badd_controls {

constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kGenericIo = 0x20;
constexpr uint8_t kHeadphone = 0x21;
constexpr uint8_t kSpeaker = 0x22;
constexpr uint8_t kMicrophone = 0x23;
constexpr uint8_t kHeadset = 0x24;
constexpr uint8_t kHeadsetAdapter = 0x25;
constexpr uint8_t kSpeakerphone = 0x26;

constexpr uint8_t kMixerUnit = 8;
constexpr uint8_t kClockSource = 9;
constexpr uint8_t kInsertionControl = 1;
constexpr uint8_t kMixerControl = 1;
constexpr uint8_t kMute = 1;
constexpr uint8_t kVolume = 2;
constexpr uint8_t kSamplingFrequency = 1;
constexpr uint8_t kFrequencySize = 4;  // a sampling frequency is 32 bits
constexpr uint16_t kSilence = 0x8000;
constexpr uint64_t kVolumeLimits = 0x80017FFF;  // 0x8001 (lower) and 0x7FFF (upper)

enum Row : uint32_t {
  kInsertionRequest = 356,  // 5.2.1.6.1.4
  kNotInserted = 359,       // 5.2.1.6.1.7
  kPaddingBit = 361,        // 5.2.1.6.1.9
  kMixerRequest = 370,      // 5.2.1.7.1.1
  kMuteRequest = 383,       // 5.2.1.9.1.1
  kMuteValue = 384,         // 5.2.1.9.1.2
  kVolumeRange = 386,       // 5.2.1.9.2.1
  kVolumeRangeCheck = 387,  // 5.2.1.9.2.2
  kVolumeSilence = 389,     // 5.2.1.9.2.4
  kVolumeMinSilence = 390,  // 5.2.1.9.2.5
  kClockCur = 514,          // 5.2.1.13.1.1
  kClockRange = 515,        // 5.2.1.13.1.2
};

// The Insertion Control's parameter block is read into this buffer.
using Block = std::array<uint8_t, 100>;

// The headset adapter's two Connectors descriptors (High Capability layout):
// one connector each, baConType 2, bmaConAttributes 0x06 (D2: insertion is
// reported through the terminal's Insertion Control).
struct ConnectorsTable {
  std::array<uint8_t, 18> bytes;
  uint8_t terminal;
};
constexpr std::array<ConnectorsTable, 2> kAdapterConnectors = {{
    {{0x12, 0x00, 0x24, 0x0F, 0x03, 0x00, 0x01, 0x01, 0x01, 0x00, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 4},
    {{0x12, 0x00, 0x24, 0x0F, 0x04, 0x00, 0x01, 0x01, 0x02, 0x00, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 3},
}};
constexpr size_t kFirstConnector = 7;

// Requests to the fixed entities of one AudioControl interface, and the
// recovery after a failed one.
class BaddRequests {
 public:
  BaddRequests(Uac3Log& log, const RequestServices& device, uint8_t interfaceNumber, uint8_t configurationIndex)
      : m_log(log), m_device(device), m_interface(interfaceNumber), m_index(configurationIndex) {}

  RETURN_CODE Get(uint8_t entity, uint8_t selector, uint8_t channel, uint16_t length, void* into) const {
    UAC3_CLASS_REQUEST request;
    request.bRequest = kRequestCur;
    request.controlSelector = selector;
    request.channel = channel;
    request.interfaceNumber = m_interface;
    request.entityId = entity;
    request.wLength = length;
    return DoGetCurRequest(m_device, request, into);
  }
  RETURN_CODE Set(uint8_t entity, uint8_t selector, uint8_t channel, uint8_t length, const void* data) const {
    return SetCur(m_device, entity, selector, m_interface, channel, length, data);
  }
  // The two-stage GET RANGE of sub-ranges of three values of `valueSize`
  // bytes each.
  RETURN_CODE Range(uint8_t entity, uint8_t selector, uint8_t channel, uint8_t valueSize,
                    std::vector<uint8_t>& block) const {
    return GetRange(m_device, entity, selector, m_interface, channel, static_cast<uint8_t>(3 * valueSize), block);
  }
  RangeTarget Target(uint8_t entity, uint8_t selector, uint8_t channel) const {
    return {entity, selector, m_interface, channel, m_index};
  }

  // The row of a failed request, then the recovery: false when the device
  // could not be recovered (the test ends).
  bool FailedWith(uint32_t row) const {
    m_log.AssertUac3(row);
    const RETURN_CODE rc = m_device.checkAlive(m_index);
    if (rc >= 0) return true;
    m_log.AbortLine("Could not recover the device. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return false;
  }

  Uac3Log& Log() const { return m_log; }
  const RequestServices& Device() const { return m_device; }

 private:
  Uac3Log& m_log;
  const RequestServices& m_device;
  uint8_t m_interface;
  uint8_t m_index;
};

// bmConInserted: bit 0 is the table's one connector; every other bit of the
// bitmap is padding and must be clear.
void CheckInsertedBitmap(Uac3Log& log, std::span<const uint8_t> bitmap) {
  if (bitmap.empty() || (bitmap[0] & 0x01) == 0) log.AssertUac3(TEST_STATUS_WARNING, kNotInserted);
  for (size_t bit = 1; bit < 8 * bitmap.size(); ++bit)
    if (((bitmap[bit / 8] >> (bit % 8)) & 1) != 0) log.AssertUac3(kPaddingBit);
}

// One terminal's Insertion Control: bSize first, then the whole block. A
// bSize the buffer cannot take is a faulty answer: the block is read as far
// as the buffer goes.
bool TestInsertion(const BaddRequests& requests, uint8_t terminal) {
  Block block{};
  if (requests.Get(terminal, kInsertionControl, 0, 1, block.data()) < 0)
    return requests.FailedWith(kInsertionRequest);
  const size_t size = block[0];
  size_t bitmapBytes = size;
  if (size + 1 > block.size()) {
    requests.Log().AssertUac3(kInsertionRequest);
    bitmapBytes = block.size() - 1;
  }
  block.fill(0);
  if (requests.Get(terminal, kInsertionControl, 0, static_cast<uint16_t>(bitmapBytes + 1), block.data()) < 0)
    return requests.FailedWith(kInsertionRequest);
  CheckInsertedBitmap(requests.Log(), std::span<const uint8_t>(block).subspan(1, bitmapBytes));
  return true;
}

void TerminalTest(const BaddRequests& requests) {
  for (const ConnectorsTable& table : kAdapterConnectors) {
    // Connector 0: the first group that starts inside the descriptor.
    const size_t length = static_cast<size_t>(table.bytes[0] | table.bytes[1] << 8);
    if (kFirstConnector >= std::min(length, table.bytes.size())) continue;
    requests.Log().Line(TEST_STATUS_INFO, "Connector is not inserted.");
    if (!TestInsertion(requests, table.terminal)) return;
  }
}

void MixerTest(const BaddRequests& requests) {
  std::array<uint8_t, 2> value{};
  if (requests.Get(kMixerUnit, kMixerControl, 0, static_cast<uint16_t>(value.size()), value.data()) < 0)
    (void)requests.FailedWith(kMixerRequest);
}

// Each sub-range of a Volume RANGE block whose MIN is silence.
void CheckVolumeMinimums(Uac3Log& log, std::span<const uint8_t> block) {
  if (block.size() < 2) return;
  const size_t count = std::min<size_t>(block[0] | block[1] << 8, (block.size() - 2) / 6);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 2 + 6 * i;
    if ((block[at] | block[at + 1] << 8) == kSilence) log.AssertUac3(kVolumeMinSilence);
  }
}

// Mute and Volume of one feature unit; false when a recovery failed.
bool TestFeatureUnit(const BaddRequests& requests, uint8_t unit) {
  uint8_t mute = 0;
  if (requests.Get(unit, kMute, 0, 1, &mute) < 0) {
    if (!requests.FailedWith(kMuteRequest)) return false;
  } else if (mute > 1) {
    requests.Log().AssertUac3(kMuteValue);
  }
  if (requests.Set(unit, kMute, 0, 1, &mute) < 0 && !requests.FailedWith(kMuteRequest)) return false;
  const std::array<uint8_t, 2> silence = {kSilence & 0xFF, kSilence >> 8};
  if (requests.Set(unit, kVolume, 0, 2, silence.data()) < 0 && !requests.FailedWith(kVolumeSilence)) return false;
  std::vector<uint8_t> range;
  if (requests.Range(unit, kVolume, 1, 2, range) < 0) return requests.FailedWith(kVolumeRange);
  if (CheckRangeAndSetCur<int16_t>(requests.Log(), requests.Device(), requests.Target(unit, kVolume, 1),
                                   kVolumeLimits, range) < 0)
    return requests.FailedWith(kVolumeRangeCheck);
  CheckVolumeMinimums(requests.Log(), range);
  return true;
}

void FeatureUnitTest(const BaddRequests& requests, const std::vector<uint8_t>& units) {
  for (auto unit = units.rbegin(); unit != units.rend(); ++unit)
    if (!TestFeatureUnit(requests, *unit)) return;
}

void ClockSourceTest(const BaddRequests& requests) {
  Block block{};
  if (requests.Get(kClockSource, kSamplingFrequency, 0, kFrequencySize, block.data()) < 0 && !requests.FailedWith(kClockCur))
    return;
  std::vector<uint8_t> range;
  const RETURN_CODE rc = requests.Range(kClockSource, kSamplingFrequency, 0, kFrequencySize, range);
  // The block is as long as the first stage's count asks: shorter than one
  // sub-range means that count was 0, whatever the block's own count says.
  if (rc < 0 || range.size() < 2 + 3 * kFrequencySize || (range[0] | range[1] << 8) == 0)
    (void)requests.FailedWith(kClockRange);
}

// Which of the set's data endpoints go in and out: bits 5..4 of bmAttributes
// 00 (a data endpoint), and the direction bit of its address.
struct Directions {
  bool in = false;
  bool out = false;
};

Directions DataEndpointDirections(std::span<const uint8_t> set) {
  Directions found;
  for (const checkkit::DescriptorView& d : checkkit::SplitDescriptors(set).items) {
    if (d.Type() != kEndpointType || !d.Has(3, 1)) continue;
    const uint8_t attributes = d.U8(3);
    // Only isochronous endpoints carry audio; the AudioControl interrupt
    // endpoint says nothing of the function's directions.
    if ((attributes & 0x30) != 0 || (attributes & 0x03) != 0x01) continue;
    if ((d.U8(2) & 0x80) != 0)
      found.in = true;
    else
      found.out = true;
  }
  return found;
}

std::optional<checkkit::DescriptorView> FirstOfType(std::span<const uint8_t> set, uint8_t type) {
  for (const checkkit::DescriptorView& d : checkkit::SplitDescriptors(set).items)
    if (d.Type() == type) return d;
  return std::nullopt;
}

// The profile gate of TD 4.30 and TD 4.31; TD 4.32 and 4.33 have none.
bool PassesProfileGate(Uac3Log& log, BaddControlTest test, uint8_t subclass) {
  if (test == BaddControlTest::Terminal && subclass != kHeadsetAdapter) {
    log.Styled(TEST_STATUS_INFO, Style::NotFound, "bFunctionSubClass 0x%X is not Headset Adapter Profile.", subclass);
    return false;
  }
  if (test == BaddControlTest::Mixer && subclass != kHeadset && subclass != kHeadsetAdapter) {
    log.Styled(TEST_STATUS_INFO, Style::NotFound, "bFunctionSubClass 0x%X is not Headset or Headset adapter profile.",
               subclass);
    return false;
  }
  return true;
}

}  // namespace badd_controls

std::vector<uint8_t> BaddFeatureUnits(uint8_t subclass, std::span<const uint8_t> set) {
  using namespace badd_controls;
  switch (subclass) {
    case kGenericIo: {
      const Directions d = DataEndpointDirections(set);
      std::vector<uint8_t> units;
      if (d.out) units.push_back(2);
      if (d.in) units.push_back(5);
      return units;
    }
    case kHeadphone:
    case kSpeaker: return {2};
    case kMicrophone: return {5};
    case kHeadset:
    case kHeadsetAdapter: return {2, 5, 7};
    case kSpeakerphone: return {2, 5};
    default: return {2};
  }
}

GenericIoDirection GetGenericIoDirection(Uac3Log& log, Descriptors function) {
  using namespace badd_controls;
  const std::vector<Descriptors> interfaces = SplitInterfaces(function);
  if (interfaces.size() == 3) return kGenericIoInOut;
  if (interfaces.size() != 2) {
    log.AbortLine("Invalid Number of endpoints for Generic I/O Profile.");
    return kGenericIoUnknown;
  }
  for (const checkkit::DescriptorView& d : interfaces[1]) {
    if (d.Type() != kEndpointType) continue;
    return (d.U8(2) & 0x80) != 0 ? kGenericIoIn : kGenericIoOut;
  }
  log.AbortLine("Profile must have at least one endpoint.");
  return kGenericIoUnknown;
}

void RunBaddControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                        uint8_t configurationIndex, BaddControlTest test) {
  using namespace badd_controls;
  const std::optional<checkkit::DescriptorView> iad = FirstOfType(set, kIadType);
  if (!iad) {
    if (test == BaddControlTest::FeatureUnit || test == BaddControlTest::ClockSource)
      log.AbortLine("Interface Association descriptor is not present.");
    return;
  }
  const uint8_t subclass = iad->U8(5);
  if (!PassesProfileGate(log, test, subclass)) return;
  const std::optional<checkkit::DescriptorView> interface = FirstOfType(set, kInterfaceType);
  if (!interface) {
    log.AbortLine("Interface descriptor is not present.");
    return;
  }
  if (interface->U8(6) != kAudioControlSubclass) return;
  const BaddRequests requests(log, device, interface->U8(2), configurationIndex);
  switch (test) {
    case BaddControlTest::Terminal: TerminalTest(requests); break;
    case BaddControlTest::Mixer: MixerTest(requests); break;
    case BaddControlTest::FeatureUnit: FeatureUnitTest(requests, BaddFeatureUnits(subclass, set)); break;
    case BaddControlTest::ClockSource: ClockSourceTest(requests); break;
  }
}

}  // namespace uac3
