// TD 4.04: the standard endpoints of the USB Audio 3.0 interfaces of a
// configuration, walked over the set as one byte run of wTotalLength bytes
// with a count of the bytes left, as a raw walk of the set does: a
// descriptor whose bLength is 0 or reaches past what is left ends it.
#include "audiotests/standard_checks.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace endpoint_walk {

constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kClassSpecificEndpoint = 0x25;
constexpr uint8_t kMidiStreamingSubclass = 0x03;
constexpr uint8_t kSsCompanionType = 0x30;
constexpr uint8_t kSspIsochronousCompanionType = 0x31;
constexpr uint8_t kEndpointLength = 7;
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kInterruptTransfer = 0x03;
constexpr uint8_t kReservedAddressBits = 0x70;
constexpr uint8_t kEndpointNumberMask = 0x0F;
constexpr uint8_t kUsageFeedbackBit = 0x10;
constexpr uint8_t kReservedAttributeBits = 0xC0;
constexpr uint8_t kInterruptReservedBits = 0xFC;

enum Row : uint32_t {
  kSynchronization = 15,        // UAC3 3.11.1
  kFeedbackNumber = 46,         // 3.14.2.2
  kInterruptAttributes = 270,   // 4.6.2.1.5
  kInterruptLength = 267,       // 4.6.2.1.2
  kInterruptAddress = 268,      // 4.6.2.1.3
  kDataLength = 276,            // 4.8.1.1
  kDataAddress = 277,           // 4.8.1.2
  kDataAttributes = 278,        // 4.8.1.3
  kFeedbackMissing = 284,       // 4.8.2.1
  kFeedbackAddress = 286,       // 4.8.2.1.2
  kFeedbackAttributes = 287,    // 4.8.2.1.3
};

enum SyncType : uint8_t { kNoSync = 0, kAsynchronous = 1, kAdaptive = 2 };

bool IsCompanion(uint8_t type) { return type == kSsCompanionType || type == kSspIsochronousCompanionType; }

uint8_t SyncOf(uint8_t attributes) { return (attributes >> 2) & 0x03; }

// A position in the run and the bytes left from it.
struct Cursor {
  size_t at = 0;
  size_t left = 0;
};

// The walk over the run: the descriptor at a cursor, stepping and searching.
class Run {
 public:
  explicit Run(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

  checkkit::DescriptorView At(const Cursor& c) const {
    const size_t readable = std::min<size_t>(m_bytes[c.at], c.left);
    return {m_bytes.data() + c.at, readable, c.at};
  }
  Cursor From(size_t at) const { return {at, m_bytes.size() - at}; }

  // Steps over the descriptor at the cursor when something follows it.
  bool Step(Cursor& c) const {
    const uint8_t length = c.left >= 1 ? m_bytes[c.at] : 0;
    if (length == 0 || length >= c.left) {
      c.left = 0;
      return false;
    }
    c.at += length;
    c.left -= length;
    return true;
  }
  // The next descriptor of a type; one of that type at the cursor is
  // stepped over first.
  bool FindType(uint8_t type, Cursor& c) const {
    if (c.left == 0) return false;
    if (c.left >= 2 && m_bytes[c.at + 1] == type && !Step(c)) return false;
    while (c.left > 1) {
      if (m_bytes[c.at + 1] == type) return true;
      if (!Step(c)) return false;
    }
    return false;
  }

 private:
  std::span<const uint8_t> m_bytes;
};

class EndpointWalk {
 public:
  EndpointWalk(Uac3Log& log, std::span<const uint8_t> bytes) : m_log(log), m_run(bytes) {}

  // False when the walk must end here (a streaming setting without an
  // endpoint after it).
  bool CheckInterface(const Cursor& interface) {
    const checkkit::DescriptorView d = m_run.At(interface);
    const unsigned number = d.U8(2);
    const unsigned alternate = d.U8(3);
    m_log.Styled(TEST_STATUS_INFO, Style::Verbose, "Checking Interface %u.", number);
    if (d.U8(5) != kAudioClass || d.U8(7) != kUac3Protocol) {
      m_log.Info("Interface %u (alternate setting %u) is not a USB 3 Audio interface. (Interface Class = %u, "
                 "Interface SubClass = %u)",
                 number, alternate, d.U8(5), d.U8(6));
      return true;
    }
    switch (d.U8(6)) {
      case kAudioControlSubclass:
        m_log.Info("Interface %u (alternate setting %u) is a USB 3 Audio Control interface.", number, alternate);
        if (d.U8(4) == 1) CheckInterruptEndpoint(interface);
        return true;
      case kAudioStreamingSubclass:
        m_log.Info("Interface %u (alternate setting %u) is a USB 3 Audio Streaming interface.", number, alternate);
        return alternate == 0 || CheckStreamingSetting(interface);
      case kMidiStreamingSubclass:
        m_log.Info("Interface %u (alternate setting %u) is a USB 3 Audio MIDI interface.", number, alternate);
        return true;
      default:
        m_log.Error("Interface %u (alternate setting %u) is not a valid USB 3 Audio interface (Interface SubClass = "
                    "0x%02X).",
                    number, alternate, d.U8(6));
        m_log.AssertUac3(11);
        return true;
    }
  }

 private:
  void CheckInterruptEndpoint(const Cursor& interface) {
    Cursor search = m_run.From(interface.at);
    const bool found = m_run.FindType(kEndpointType, search);
    const checkkit::DescriptorView e = found ? m_run.At(search) : checkkit::DescriptorView{};
    if (!found || (e.U8(3) & kTransferTypeMask) != kInterruptTransfer) {
      m_log.Line(TEST_STATUS_FAIL,
                 "Interrupt Endpoint Descriptor is not present but it is mentioned in Audio Control Interface "
                 "Descriptor.");
      return;
    }
    if ((e.U8(3) & kInterruptReservedBits) != 0) m_log.AssertUac3(kInterruptAttributes);
    if (e.Length() != kEndpointLength) m_log.AssertUac3(kInterruptLength);
    if ((e.U8(2) & kReservedAddressBits) != 0) m_log.AssertUac3(kInterruptAddress);
  }

  bool CheckStreamingSetting(const Cursor& interface) {
    Cursor search = m_run.From(interface.at);
    if (!m_run.FindType(kEndpointType, search)) return false;
    const checkkit::DescriptorView data = m_run.At(search);
    CheckDataEndpoint(data);
    const std::optional<checkkit::DescriptorView> candidate = FeedbackCandidate(search);
    if (candidate && candidate->Type() == kEndpointType) {
      CheckFeedbackEndpoint(*candidate, data);
    } else {
      if (m_expectFeedback) m_log.AssertUac3(kFeedbackMissing);
      m_log.Info("Feedback Descriptor is not present.");
    }
    return true;
  }

  void CheckDataEndpoint(const checkkit::DescriptorView& data) {
    if (data.Length() != kEndpointLength) {
      m_log.Error("In Data Endpoint,expected length is not present.");
      m_log.AssertUac3(kDataLength);
    }
    const uint8_t attributes = data.U8(3);
    if ((data.U8(2) & kReservedAddressBits) != 0) m_log.AssertUac3(kDataAddress);
    if ((attributes & kReservedAttributeBits) != 0) m_log.AssertUac3(kDataAttributes);
    if (SyncOf(attributes) == kNoSync) m_log.AssertUac3(kSynchronization);
    if ((attributes & kUsageFeedbackBit) != 0) m_log.AssertUac3(kSynchronization);
    // Once one data endpoint needs feedback, every later one is expected to
    // have it too.
    if (SyncOf(attributes) == kAsynchronous || SyncOf(attributes) == kAdaptive) m_expectFeedback = true;
  }

  // The descriptor after the class-specific endpoint descriptor that should
  // follow the data endpoint; without that descriptor, the one after
  // whatever follows the data endpoint.
  std::optional<checkkit::DescriptorView> FeedbackCandidate(Cursor& search) {
    bool follows = m_run.Step(search);
    // At SuperSpeed the endpoint companion stands between the two.
    while (follows && IsCompanion(m_run.At(search).Type())) follows = m_run.Step(search);
    if (!follows || m_run.At(search).Type() != kClassSpecificEndpoint) {
      m_log.Error("Class specific endpoint is not present.");
    }
    if (!follows || !m_run.Step(search)) return std::nullopt;
    return m_run.At(search);
  }

  // A feedback endpoint carries no synchronization of its own and its usage
  // says feedback; it is numbered one above its data endpoint.
  void CheckFeedbackEndpoint(const checkkit::DescriptorView& feedback, const checkkit::DescriptorView& data) {
    const uint8_t attributes = feedback.U8(3);
    if ((feedback.U8(2) & kReservedAddressBits) != 0) m_log.AssertUac3(kFeedbackAddress);
    if ((attributes & kReservedAttributeBits) != 0) m_log.AssertUac3(kFeedbackAttributes);
    if (SyncOf(attributes) != kNoSync) m_log.AssertUac3(kSynchronization);
    if ((attributes & kUsageFeedbackBit) == 0) m_log.AssertUac3(kSynchronization);
    if ((feedback.U8(2) & kEndpointNumberMask) != (data.U8(2) & kEndpointNumberMask) + 1) {
      m_log.AssertUac3(kFeedbackNumber);
    }
  }

  Uac3Log& m_log;
  Run m_run;
  bool m_expectFeedback = false;
};

}  // namespace endpoint_walk

void EndpointDescriptorChecks(Uac3Log& log, std::span<const uint8_t> set, uint8_t index) {
  using namespace endpoint_walk;
  if (!ConfigurationHasUac3Function(log, set, index, IadKind::Full)) return;
  const std::span<const uint8_t> bytes = WithinTotalLength(set);
  const Run run(bytes);
  Cursor walk = run.From(0);
  if (bytes.empty() || !run.FindType(kInterfaceType, walk)) {
    log.AbortLine("Configuration %u does not have an Interface Descriptor.", static_cast<unsigned>(index));
    return;
  }
  EndpointWalk endpoints(log, bytes);
  do {
    if (!endpoints.CheckInterface(walk)) return;
  } while (walk.left != 0 && run.FindType(kInterfaceType, walk));
}

}  // namespace uac3
