// TD 4.38 to 4.40 and 4.42 to 4.44: the controls that many kinds of entity
// carry (Enable, Underflow, Overflow, Latency, Insertion, Overload). Each
// test walks the entities of every AudioControl interface, logs a headline
// per entity that carries its control and runs the control's check
// routine; a routine that leaves the device unanswering is reported with
// rows 39 and 43 and the walk goes on.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <checkkit/descriptor_view.h>
#include <checkkit/frame.h>

#include "audiotests/ac_helpers.h"
#include "audiotests/badd_control_tests.h"
#include "audiotests/entity_control_tests.h"
#include "control_steps.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace entity_controls {

constexpr uint8_t kCsInterface = 0x24;
// The highest baConType accepted; Connector ends the test for a larger one.
constexpr uint8_t kLastConnectorType = 0x23;
constexpr uint8_t kEnableControl = 1;
constexpr uint8_t kInsertionControl = 1;
constexpr uint8_t kOverloadControl = 2;
// Sent on purpose to extension units, whose controls used here have selectors 1 to 3, to see the
// request refused.
constexpr uint8_t kUnsupportedExtensionSelector = 4;
constexpr uint8_t kUnread = 0x23;  // what a read that moved no byte leaves in place
// Connector group i starts at 7 + 11 * i, so the third group (i = 2) starts at 29.
constexpr size_t kConnectorGroup = 11;
constexpr size_t kFirstConnectorGroup = 7;
constexpr size_t kConnectorAttributesEnd = 5;  // a group's bytes read: +0 to +4

enum Row : uint32_t {
  kControlAnswers = 39,      // 3.14.1.4
  kControlSupported = 43,    // 3.14.1.1.2
  kConnectorsRead = 80,      // 4.2.2
  kEnableRequest = 319,      // 5.2.1.4.1.1
  kEnableValue = 320,        // 5.2.1.4.1.2
  kEnableChannel = 322,      // 5.2.1.4.1.4
  kUnderflowWrite = 326,     // 5.2.1.4.2.3
  kUnderflowRequest = 328,   // 5.2.1.4.2.5
  kUnderflowValue = 329,     // 5.2.1.4.2.6
  kOverflowWrite = 333,      // 5.2.1.4.3.3
  kOverflowRequest = 335,    // 5.2.1.4.3.5
  kOverflowValue = 336,      // 5.2.1.4.3.6
  kLatencyProgrammable = 346,  // 5.2.1.5.1.1
  kLatencyCur = 349,         // 5.2.1.5.1.4
  kLatencyRange = 350,       // 5.2.1.5.1.5
  kOutputInsertion = 354,    // 5.2.1.6.1.2
  kInputInsertion = 356,     // 5.2.1.6.1.4
  kNotInserted = 359,        // 5.2.1.6.1.7
  kPaddingBit = 361,         // 5.2.1.6.1.9
  kOverloadWrite = 365,      // 5.2.1.6.2.2
  kOverloadRequest = 366,    // 5.2.1.6.2.3
  kOverloadValue = 367,      // 5.2.1.6.2.4
  kExtensionSelector = 513,  // 5.2.1.12.1
};

using Buffer = std::array<uint8_t, 100>;

// A 32-bit little-endian field; 0 when it does not lie within the view.
uint32_t U32(const checkkit::DescriptorView& d, size_t at) {
  // Has covers the four bytes at once, so a field cut short reads as 0 and not as a partial value.
  // The bytes 01 02 03 04 give 0x04030201. The cast before the shift keeps an upper half of 0x8000
  // or more out of a signed int's sign bit.
  return d.Has(at, 4) ? static_cast<uint32_t>(d.U16(at)) | static_cast<uint32_t>(d.U16(at + 2)) << 16 : 0;
}

// The requests of one check routine to one control, and the device-alive
// check between them.
class ControlRequests {
 public:
  // Copies the address but keeps references to the log and the services, so it is meant to live
  // within one check.
  ControlRequests(Uac3Log& log, const EntityControlServices& device, ControlAddress at)
      : m_log(log), m_device(device), m_at(at) {}

  // Takes the channel from the caller and the rest from the stored address; the Enable check uses
  // this to ask channel 1 of a control that is otherwise addressed at channel 0.
  RETURN_CODE Get(uint8_t channel, uint16_t length, void* into) const {
    UAC3_CLASS_REQUEST request;
    request.bRequest = kRequestCur;
    request.controlSelector = m_at.selector;
    request.channel = channel;
    request.interfaceNumber = m_at.interfaceNumber;
    request.entityId = m_at.entity;
    request.wLength = length;
    return DoGetCurRequest(m_device.requests, request, into);
  }
  RETURN_CODE Get(uint16_t length, void* into) const { return Get(m_at.channel, length, into); }
  RETURN_CODE Set(uint8_t length, const void* data) const {
    return SetCur(m_device.requests, m_at.entity, m_at.selector, m_at.interfaceNumber, m_at.channel, length, data);
  }
  RETURN_CODE SetRangeOf(uint8_t length, const void* data) const {
    return SetRange(m_device.requests, m_at.entity, m_at.selector, m_at.interfaceNumber, m_at.channel, length, data);
  }
  // The two-stage GET RANGE; its answer is not kept.
  RETURN_CODE Range(uint8_t subrangeSize) const {
    // The block is needed by GetRange but dropped here: callers expect a STALL and look at the
    // return code alone.
    std::vector<uint8_t> block;
    return GetRange(m_device.requests, m_at.entity, m_at.selector, m_at.interfaceNumber, m_at.channel, subrangeSize,
                    block);
  }

  // A request that must STALL: the confirmation, else the diagnostic and
  // the row.
  void MustHaveStalled(RETURN_CODE rc, uint32_t row) const {
    if (rc == kStall) {
      LogCorrectStall(m_log);
      return;
    }
    // The callback may be empty, and calling an empty std::function throws.
    if (m_device.stallExpected) m_device.stallExpected(rc);
    m_log.AssertUac3(row);
  }

  // The device-alive check; a device that does not answer is reported.
  RETURN_CODE Alive() const {
    // Run between requests so that a device lost by one of them is not blamed on the next. Check
    // routines return this code, and a negative one means that the device is gone.
    const RETURN_CODE rc = m_device.requests.checkAlive(m_at.configurationIndex);
    if (rc < 0) m_log.AbortLine("Could not recover the device. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return rc;
  }

  Uac3Log& Log() const { return m_log; }

 private:
  Uac3Log& m_log;
  const EntityControlServices& m_device;
  ControlAddress m_at;
};

// ---- The shared walk ----

// Which entity kinds a walk met, for the skip lines.
struct Met {
  bool input = false, output = false, mixer = false, processing = false, effect = false, extension = false;

  // Subtypes without a flag, such as selector and feature units, are ignored.
  void Mark(uint8_t subtype) {
    switch (subtype) {
      case kInputTerminal: input = true; break;
      case kOutputTerminal: output = true; break;
      case kMixerUnit: mixer = true; break;
      case kProcessingUnit: processing = true; break;
      case kEffectUnit: effect = true; break;
      case kExtensionUnit: extension = true; break;
      default: break;
    }
  }
};

// One bit per kind, so that a test can combine the kinds it reports with an or.
enum SkipKinds : uint8_t {
  kSkipInput = 1,
  kSkipOutput = 2,
  kSkipMixer = 4,
  kSkipProcessing = 8,
  kSkipEffect = 16,
  kSkipExtension = 32,
};

// A line is logged for a kind that the test asked about and the walk did not meet. The order is
// that of the table, not of the descriptors.
void LogSkipLines(Uac3Log& log, const Met& met, uint8_t kinds) {
  const struct {
    uint8_t kind;
    bool met;
    const char* line;
  } lines[] = {
      {kSkipInput, met.input, "Input Terminal Descriptor is not present, so skipping this Test case."},
      {kSkipOutput, met.output, "Output Terminal Descriptor is not present, so skipping this Test case."},
      {kSkipMixer, met.mixer, "Mixer Unit Descriptor is not present, so skipping this Test case."},
      {kSkipProcessing, met.processing, "Processing Unit Descriptor is not present, so skipping this Test case."},
      {kSkipEffect, met.effect, "Effect Unit Descriptor is not present, so skipping this Test case."},
      {kSkipExtension, met.extension, "Extension Unit Descriptor is not present, so skipping this Test case."},
  };
  for (const auto& l : lines)
    if ((kinds & l.kind) != 0 && !l.met) SkipLine(log, l.line);
}

// Walks the entities of the kinds in `subtypes`, marks them met and visits
// them; then the skip lines of the kinds never met. False when the test
// ended (an abort line, or `visit` said so).
bool WalkAndSkip(Uac3Log& log, std::span<const uint8_t> set, std::initializer_list<uint8_t> subtypes, uint8_t skipKinds,
                 const EntityVisit& visit) {
  Met met;
  bool seen = false;
  // The filter also records the kind. A met entity therefore suppresses its skip line even if the
  // visitor finds that it lacks the control under test.
  const auto wanted = [&](const checkkit::DescriptorView& d) {
    if (std::find(subtypes.begin(), subtypes.end(), d.U8(2)) == subtypes.end()) return false;
    met.Mark(d.U8(2));
    return true;
  };
  // A test that ended early logs no skip lines, since kinds not met so far could still have
  // followed.
  if (!WalkControlEntities(log, set, wanted, visit, seen)) return false;
  LogSkipLines(log, met, skipKinds);
  return true;
}

// A check routine that lost the device: rows 39 and 43.
void ReportLostDevice(Uac3Log& log, RETURN_CODE rc) {
  // Callers may pass a check's result straight in: zero and above logs nothing. Some pass -1 to
  // get the two rows for a fault that did not come with a lost device.
  if (rc >= 0) return;
  log.AssertUac3(kControlAnswers);
  log.AssertUac3(kControlSupported);
}

// Each channel has a 4-byte entry from offset 7, so channel 2 is read at 15. An entry outside the
// descriptor reads as 0, which the callers take as control not present.
uint32_t EffectControls(const checkkit::DescriptorView& unit, size_t channel) {
  return U32(unit, 7 + 4 * channel);
}

// The channels of an effect unit: (bLength - 9) / 4, none below 13 bytes.
size_t EffectChannels(const checkkit::DescriptorView& unit) {
  // Signed on purpose: a length below 9 gives a negative number and so 0 channels instead of a
  // huge unsigned count. A length of 21 leaves 12 bytes, which is 3 channels; 12 leaves 3 bytes
  // and gives 0.
  const int spare = static_cast<int>(unit.Length()) - 9;
  return spare < 4 ? 0 : static_cast<size_t>(spare / 4);
}

// Null for other types, so callers filter the type before they print the name with %s.
const char* EffectName(uint16_t type) {
  switch (type) {
    case 1: return "Parametric Equalizer Section";
    case 2: return "Reverberation";
    case 3: return "Modulation Delay";
    case 4: return "Dynamic Range Compressor";
    default: return nullptr;
  }
}

// ---- TD 4.39 and 4.40 ----

// Where an entity kind announces Underflow and Overflow, and the selector
// of each.
struct FlowBits {
  // A set bit under the mask means the control is present. The selector cannot be computed from
  // the mask, so the two are kept side by side.
  uint32_t mask = 0;
  uint8_t selector = 0;
};

FlowBits FlowOf(FlowControl control, FlowBits underflow, FlowBits overflow) {
  return control == FlowControl::Underflow ? underflow : overflow;
}

// No value means that the effect type has no such control known here, and the unit is passed over
// without a log line. Types 3 and 4 share their layout.
std::optional<FlowBits> EffectFlow(uint16_t type, FlowControl control) {
  switch (type) {
    case 1: return FlowOf(control, {0x000000C0, 5}, {0x00000300, 6});
    case 2: return FlowOf(control, {0x0000C000, 9}, {0x00030000, 10});
    case 3:
    case 4: return FlowOf(control, {0x00003000, 7}, {0x0000C000, 8});
    default: return std::nullopt;
  }
}

// One walk serves both tests; m_control picks the name, the bits and the check routine. Most kinds
// of entity cannot end the test: mixer units do so on a bad operator entry, extension units when
// the device is lost after the extra probe.
class FlowWalk {
 public:
  FlowWalk(Uac3Log& log, const EntityControlServices& device, uint8_t index, FlowControl control)
      : m_log(log), m_device(device), m_index(index), m_control(control) {}

  // False when the test ends.
  bool Visit(const checkkit::DescriptorView& d, uint8_t interfaceNumber) {
    // Stored before the dispatch because Check builds its addresses from it; an old value would
    // send requests to the previous interface.
    m_interface = interfaceNumber;
    switch (d.U8(2)) {
      // The controls byte is at offset 8 in an input terminal and at 9 in an output terminal.
      case kInputTerminal: Simple(d, d.U8(8), "Input Terminal", "Terminal"); return true;
      case kOutputTerminal: Simple(d, d.U8(9), "Output Terminal", "Terminal"); return true;
      case kProcessingUnit: Processing(d); return true;
      case kEffectUnit: Effect(d); return true;
      case kMixerUnit: return Mixer(d);
      case kExtensionUnit: return Extension(d);
      default: return true;
    }
  }

 private:
  const char* Name() const { return m_control == FlowControl::Underflow ? "Underflow" : "Overflow"; }

  RETURN_CODE Check(uint8_t entity, uint8_t selector, uint8_t channel) {
    // The fields follow the order of ControlAddress: interface, entity, selector, channel,
    // configuration index. Several are plain bytes, so a swapped pair would still compile.
    const ControlAddress at{m_interface, entity, selector, channel, m_index};
    return m_control == FlowControl::Underflow ? CheckUnderflowControl(m_log, m_device, at)
                                               : CheckOverflowControl(m_log, m_device, at);
  }

  // Terminals and the two processing types: one byte of bmControls, channel 0.
  void Simple(const checkkit::DescriptorView& d, uint8_t controls, const char* kind, const char* idName) {
    // Underflow is bits 5..4 with selector 3 and Overflow bits 7..6 with selector 4. Controls of
    // 0x10 therefore announce Underflow but not Overflow.
    const FlowBits bits = FlowOf(m_control, {0x30, 3}, {0xC0, 4});
    Announced(d, controls, bits, kind, idName);
  }

  void Announced(const checkkit::DescriptorView& d, uint32_t controls, FlowBits bits, const char* kind,
                 const char* idName) {
    // One set bit of the pair is enough to count the control as present; whether the pair is a
    // valid combination is not judged here.
    if ((controls & bits.mask) == 0) {
      m_log.Warning("<== %s Control is not present in %s Descriptor with %s ID : 0x%X ==>", Name(), kind, idName,
                    d.U8(3));
      return;
    }
    m_log.Info("<== %s Control for %s Descriptor with %s ID : 0x%X ==>", Name(), kind, idName, d.U8(3));
    // A lost device gets its rows and the walk still goes on to the next entity.
    ReportLostDevice(m_log, Check(d.U8(3), bits.selector, 0));
  }

  void Processing(const checkkit::DescriptorView& d) {
    const uint16_t type = d.U16(4);
    // Other processing types are left out without a log line, though the walk has already marked a
    // processing unit as met.
    if (type != 1 && type != 2) return;
    const FlowBits bits = FlowOf(m_control, {0x0C, 2}, {0x30, 3});
    Announced(d, d.U8(10), bits, type == 1 ? "Up/Down-mix Processing Unit" : "Stereo Extender Processing Unit", "Unit");
  }

  void Effect(const checkkit::DescriptorView& d) {
    const uint16_t type = d.U16(4);
    const std::optional<FlowBits> bits = EffectFlow(type, m_control);
    // Also guarantees a name below: the types that EffectFlow accepts are those that EffectName
    // knows.
    if (!bits) return;
    const char* name = EffectName(type);
    // Presence is decided per channel, and the channel index goes into the request. A unit can
    // thus log a warning for channel 0 and be tested on channel 1.
    for (size_t channel = 0; channel < EffectChannels(d); ++channel) {
      if ((EffectControls(d, channel) & bits->mask) == 0) {
        m_log.Warning("<== %s Control is not present for channel no : 0x%X in %s Effect Unit Descriptor with Unit ID : "
                      "0x%X ==>",
                      Name(), static_cast<unsigned>(channel), name, d.U8(3));
        continue;
      }
      // TD 4.40 names no reverberation unit before its channels.
      if (m_control == FlowControl::Underflow || type != 2)
        m_log.Info("<== %s Control for %s Effect Unit Descriptor with Unit ID : 0x%X ==>", Name(), name, d.U8(3));
      m_log.Info("<== %s Control for channel no : 0x%X ==>", Name(), static_cast<unsigned>(channel));
      ReportLostDevice(m_log, Check(d.U8(3), bits->selector, static_cast<uint8_t>(channel)));
    }
  }

  // A mixer unit's control of one mixer control number, formed from the
  // input and output channels that the operator enters. False when an
  // entry is out of range (the test ends).
  bool Mixer(const checkkit::DescriptorView& d) {
    // The source IDs shift the cluster ID, which is read at 5 + pins: with 2 pins, at offset 7.
    const uint8_t pins = d.U8(4);
    const FlowBits bits = FlowOf(m_control, {0x03, 2}, {0x0C, 3});
    // The first byte of the bmControls that ends 2 bytes before the end of
    // the descriptor, also in a unit too short for its sources.
    const uint32_t controls = d.Length() >= 6 ? d.U8(d.Length() - 6) : 0;
    if ((controls & bits.mask) == 0) {
      if (m_control == FlowControl::Underflow)
        m_log.Warning("<== Underflow Control is not present for channel no : 0x%X in Mixer Unit Descriptor with Unit "
                      "ID : 0x%X ==>",
                      0u, d.U8(3));
      else
        m_log.Warning("<== Overflow Control is not present in Mixer Unit Descriptor with Unit ID : 0x%X ==>", d.U8(3));
      return true;
    }
    m_log.Info("<== %s Control for Mixer Unit Descriptor with Unit ID : 0x%X ==>", Name(), d.U8(3));
    std::vector<uint8_t> cluster;
    // The output channel count is not in the unit itself, so the cluster descriptor has to be read
    // from the device. A failure is logged and the walk moves on to the next entity.
    const RETURN_CODE rc = ReadHighCapabilityDescriptor(m_log, m_device.requests, d.U16(5 + pins), 0, cluster);
    if (rc < 0) {
      m_log.Error("Could not get HCD 0x%X.", static_cast<uint32_t>(rc));
      m_log.AssertUsb2At(TEST_STATUS_FAIL, 0);
      return true;
    }
    // The channel count is byte 6 of the cluster descriptor; an answer too short to hold it is
    // treated like a count of 0.
    const uint8_t outputs = cluster.size() > 6 ? cluster[6] : 0;
    if (outputs == 0) {
      // The input channels are the bits of bmMixerControls per output
      // channel: a cluster without channels leaves nothing to divide by.
      m_log.Error("Cluster descriptor 0x%X of Mixer Unit 0x%X has no channel.", d.U16(5 + pins), d.U8(3));
      return true;
    }
    // Besides its sources the descriptor has 13 other bytes, so what remains is the bitmap, one
    // bit per input and output pair. With a length of 17, 2 pins and 2 outputs, 2 bytes hold 16
    // bits, which makes 8 inputs. Padding bits of the last byte count too, so this is an upper
    // bound.
    const auto inputs = static_cast<uint8_t>(((static_cast<int>(d.Length()) - pins - 13) * 8) / outputs);
    const uint8_t input = Entry("Enter i/p channel no:- for calculating MCN.");
    // Channels are entered from 1. An entry of 0, which is also what comes back without a prompt
    // service, ends the test before the output channel is asked for.
    if (input == 0 || input > inputs) {
      m_log.AbortLine("i/p channel is out of range :0x%X", input);
      return false;
    }
    const uint8_t output = Entry("Enter o/p channel no:- for calculating MCN.");
    if (output == 0 || output > outputs) {
      m_log.AbortLine("o/p channel  is out of range :0x%X", output);
      return false;
    }
    // Mixer control numbers start at 0 and run through the outputs of one input before the next
    // input. With 2 outputs, input 2 and output 1 give 1 * 2 + 0 = 2. The number takes the place
    // of the channel in the request.
    const auto mcn = static_cast<uint8_t>((input - 1) * outputs + (output - 1));
    m_log.Info("<== %s Control for MCN : 0x%X ==>", Name(), mcn);
    ReportLostDevice(m_log, Check(d.U8(3), bits.selector, mcn));
    return true;
  }

  // Without a prompt service the result is 0, which both range tests refuse.
  uint8_t Entry(const char* prompt) const { return m_device.debugByte ? m_device.debugByte(prompt) : 0; }

  bool Extension(const checkkit::DescriptorView& d) {
    const FlowBits bits = FlowOf(m_control, {0x03, 1}, {0x0C, 2});
    // The controls follow the source IDs: with 2 pins they are at offset 11. The first byte holds
    // both pairs.
    const uint8_t controls = d.U8(9 + d.U8(6));
    if ((controls & bits.mask) == 0) {
      m_log.Warning("<== %s Control is not present in Extension Unit Descriptor with Unit ID : 0x%X ==>", Name(),
                    d.U8(3));
      return true;
    }
    m_log.Info("<== %s Control for Extension Unit Descriptor with Unit ID : 0x%X ==>", Name(), d.U8(3));
    // A lost device adds row 513 to the usual two, and the probe below is sent all the same. The
    // probe's result alone decides whether the test goes on.
    if (Check(d.U8(3), bits.selector, 0) < 0) {
      ReportLostDevice(m_log, -1);
      m_log.AssertUac3(kExtensionSelector);
    }
    return ProbeUnsupportedSelector(m_log, m_device, {m_interface, d.U8(3), kUnsupportedExtensionSelector, 0, m_index});
  }

 public:
  // GET CUR of a selector the extension unit does not have: it must STALL.
  // False when the device no longer answers after it (the test ends).
  static bool ProbeUnsupportedSelector(Uac3Log& log, const EntityControlServices& device, ControlAddress at) {
    const ControlRequests requests(log, device, at);
    uint8_t value = 0;
    const RETURN_CODE rc = requests.Get(1, &value);
    // The diagnostic callback gets the code even when it is the expected STALL, unlike in
    // MustHaveStalled, which calls it for other results only.
    if (device.stallExpected) device.stallExpected(rc);
    // A wrong answer is logged and the walk continues without an alive check; that check follows
    // the STALL alone.
    if (rc != kStall) {
      log.AssertUac3(kExtensionSelector);
      return true;
    }
    return requests.Alive() >= 0;
  }

 private:
  Uac3Log& m_log;
  const EntityControlServices& m_device;
  uint8_t m_index;
  FlowControl m_control;
  // Valid during a Visit, which sets it anew for each entity.
  uint8_t m_interface = 0;
};

// ---- TD 4.42 ----

struct LatencyEntity {
  // The Latency selector of the entity, which differs by kind and by effect type.
  uint8_t selector = 0;
  const char* headline = nullptr;  // none for a reverberation unit
  bool plain = false;              // logged without the headline format
};

// Maps a descriptor to its Latency selector and headline. No value means the entity is passed
// over, as for effect types outside 1 to 4 and processing types other than 1 and 2.
std::optional<LatencyEntity> LatencyOf(const checkkit::DescriptorView& d) {
  switch (d.U8(2)) {
    case kInputTerminal: return LatencyEntity{5, "Input Terminal Descriptor with Terminal ID"};
    case kOutputTerminal: return LatencyEntity{5, "Output Terminal Descriptor with Terminal ID"};
    case kMixerUnit: return LatencyEntity{4, "Mixer Unit Descriptor with Unit ID"};
    case kSelectorUnit: return LatencyEntity{2, "Selector Unit Descriptor with Unit ID"};
    case kFeatureUnit: return LatencyEntity{16, "Feature Unit Descriptor with Unit ID"};
    case kExtensionUnit: return LatencyEntity{3, "Extension Unit Descriptor with Unit ID"};
    case kEffectUnit:
      switch (d.U16(4)) {
        case 1: return LatencyEntity{7, "Parametric Equalizer Section Effect Unit Descriptor with Unit ID"};
        // A null headline drops the log line but not the check: the unit is still asked with
        // selector 11.
        case 2: return LatencyEntity{11, nullptr};
        case 3: return LatencyEntity{9, "Modulation Delay Effect Unit Descriptor with Unit ID", true};
        case 4: return LatencyEntity{9, "Dynamic Range Compressor Effect Unit Descriptor with Unit ID"};
        default: return std::nullopt;
      }
    case kProcessingUnit:
      switch (d.U16(4)) {
        case 1: return LatencyEntity{4, "Up/Down-mix Processing Unit Descriptor with Unit ID"};
        case 2: return LatencyEntity{4, "Stereo Extender Processing Unit Descriptor with Unit ID"};
        default: return std::nullopt;
      }
    default: return std::nullopt;
  }
}

// The header's Latency pair: false when it ends the test (absent or
// programmable).
bool HeaderAnnouncesLatency(Uac3Log& log, const checkkit::DescriptorView& header) {
  // A header too short for the field reads as 0 and so counts as having no Latency Control.
  const uint32_t bits = U32(header, 6) & 0x3;
  // Written with the high bit first, so a value of 1 prints as 01 and 2 as 10.
  const char digits[3] = {(bits & 2) != 0 ? '1' : '0', (bits & 1) != 0 ? '1' : '0', '\0'};
  log.Line((bits & 2) != 0 ? TEST_STATUS_ERROR : TEST_STATUS_INFO, "Bits 1..0 of CS Header bmControls field: %sb",
           digits);
  // Both 10b and 11b end the test: the control may be read-only but not programmable. Of the four
  // values only 01b lets the entities be checked.
  if ((bits & 2) != 0) {
    log.AssertUac3(kLatencyProgrammable);
    return false;
  }
  if (bits == 0) {
    log.Info("Latency Control is not present.");
    return false;
  }
  log.Info("Latency Control is present.");
  return true;
}

// One entity of TD 4.42; false when the test ends.
bool CheckEntityLatency(Uac3Log& log, const EntityControlServices& device, const checkkit::DescriptorView& d,
                        uint8_t interfaceNumber, uint8_t index) {
  const std::optional<LatencyEntity> entity = LatencyOf(d);
  if (!entity) return true;
  if (entity->headline != nullptr)
    log.Styled(TEST_STATUS_INFO, entity->plain ? Style::Plain : Style::LatencyHeadline,
               "<== Latency Control for %s : 0x%X ==>", entity->headline, d.U8(3));
  // Entities are not asked one by one whether they have the control; the header's bits, tested
  // before, speak for the whole interface.
  const RETURN_CODE rc = CheckLatencyControl(log, device, {interfaceNumber, d.U8(3), entity->selector, 0, index});
  if (d.U8(2) != kExtensionUnit) {
    ReportLostDevice(log, rc);
    return true;
  }
  // For an extension unit a lost device also logs row 513. The probe of the unsupported selector
  // follows in either case and decides whether the test goes on.
  if (rc < 0) {
    ReportLostDevice(log, rc);
    log.AssertUac3(kExtensionSelector);
  }
  return FlowWalk::ProbeUnsupportedSelector(log, device,
                                            {interfaceNumber, d.U8(3), kUnsupportedExtensionSelector, 0, index});
}

// ---- TD 4.43 ----

class InsertionWalk {
 public:
  InsertionWalk(Uac3Log& log, const EntityControlServices& device, uint8_t index)
      : m_log(log), m_device(device), m_index(index) {}

  // False when the test ends.
  bool Visit(const checkkit::DescriptorView& d, uint8_t interfaceNumber) {
    const bool input = d.U8(2) == kInputTerminal;
    // Insertion is the low pair of the terminal's controls, the field whose next pair, 0x0C, is
    // Overload.
    if ((d.U8(input ? 8 : 9) & 0x03) == 0) {
      m_log.Warning("<== Insertion Control is not present in %s Terminal Descriptor with Terminal ID : 0x%X ==>",
                    input ? "Input" : "Output", d.U8(3));
      return true;
    }
    std::vector<uint8_t> connectors;
    // The terminal names its connectors descriptor by ID, at offset 16 for an input and 15 for an
    // output terminal, and the descriptor itself is read from the device.
    const RETURN_CODE rc =
        ReadHighCapabilityDescriptor(m_log, m_device.requests, d.U16(input ? 16 : 15), interfaceNumber, connectors);
    if (rc < 0) {
      m_log.Error("Could not get HCD.  (Status = 0x%08X)", static_cast<uint32_t>(rc));
      if (input)
        m_log.AssertUac3(kConnectorsRead);
      else
        m_log.AssertUsb2At(TEST_STATUS_FAIL, 0);
      // Ends the whole test, whereas a terminal without the control above merely gets a warning.
      return false;
    }
    const checkkit::DescriptorView descriptor = HighCapabilityView(connectors);
    // Another descriptor type skips this terminal quietly; the right type with the wrong subtype
    // ends the test below.
    if (descriptor.U8(2) != kCsInterface) return true;
    if (descriptor.U8(3) != kConnectors) {
      m_log.AbortLine("Descriptor Subtype not matching.");
      return false;
    }
    const ControlRequests requests(m_log, m_device, {interfaceNumber, d.U8(3), kInsertionControl, 0, m_index});
    // The declared number of connectors. The loop may stop earlier, when a group does not lie
    // within the descriptor.
    const uint8_t count = descriptor.U8(6);
    for (uint8_t i = 0; i < count; ++i) {
      const size_t group = kFirstConnectorGroup + kConnectorGroup * i;
      // A group is used when it starts before wLength; its baConType and
      // bmaConAttributes (bytes +3 and +4) must lie within wLength too, or
      // they could not be read.
      if (!descriptor.Has(group, kConnectorAttributesEnd)) break;
      if (!Connector(requests, descriptor, group, i, count, input)) return false;
    }
    return true;
  }

 private:
  // A High Capability descriptor's bounds are its 16-bit wLength.
  static checkkit::DescriptorView HighCapabilityView(std::span<const uint8_t> bytes) {
    // The low byte comes first: 1D 00 gives 29. The view is capped at the bytes received, so a
    // wLength larger than the answer cannot lead reads past the buffer. Fewer than two bytes give
    // an empty view.
    const size_t length = bytes.size() >= 2 ? static_cast<size_t>(bytes[0] | bytes[1] << 8) : 0;
    return checkkit::DescriptorView(bytes.data(), std::min(length, bytes.size()), 0);
  }

  // One connector; false when the test ends.
  bool Connector(const ControlRequests& requests, const checkkit::DescriptorView& descriptor, size_t group, uint8_t i,
                 uint8_t count, bool input) {
    // A type beyond the last known one ends the test, not just this connector.
    if (descriptor.U8(group + 3) > kLastConnectorType) {
      m_log.AbortLine("Connection type does not match the expected connectors.");
      return false;
    }
    // The low two bits are dropped: 0x04 becomes 1, and 0x00 to 0x03 become 0.
    const uint8_t attributes = descriptor.U8(group + 4) >> 2;
    m_log.Info(attributes == 0 ? "Connector is inserted." : "Connector is not inserted.");
    // An input terminal's connector with value 0 costs no request. An output terminal's connector
    // goes on to the read whatever its attributes are.
    if (input && attributes == 0) return true;
    Buffer buffer{};
    // Read in two stages: one byte for the size of the bitmap, then the whole block of size + 1
    // bytes.
    RETURN_CODE rc = requests.Get(1, buffer.data());
    // Kept aside because the second read overwrites the buffer from its start. The 100-byte buffer
    // takes a size of 99 at most; 100 would need 101 bytes and is refused.
    const uint8_t size = buffer[0];
    // The whole block must fit the buffer: a bSize it cannot take is an
    // answer as wrong as a failed read.
    if (rc >= 0) rc = size + 1u > buffer.size() ? kUnexpectedValue : requests.Get(static_cast<uint16_t>(size + 1), buffer.data());
    // Covers a failure of either stage and a size that does not fit. The -1 forces rows 39 and 43;
    // the alive check then decides whether the walk goes on.
    if (rc < 0) {
      m_log.AssertUac3(input ? kInputInsertion : kOutputInsertion);
      ReportLostDevice(m_log, -1);
      return requests.Alive() >= 0;
    }
    // The bits of the bitmap bytes received.
    const size_t received = std::min<size_t>(size, rc > 0 ? static_cast<size_t>(rc) - 1 : 0);
    // Bit n lies in bitmap byte n / 8, after the size byte: connector 9 is bit 1 of buffer[2].
    const auto bit = [&buffer](size_t n) { return ((buffer[1 + n / 8] >> (n % 8)) & 1) != 0; };
    // Logged as a warning, when the connector's bit is clear or its byte did not arrive. The bound
    // is tested first so that a byte not received is not taken for an answer.
    if (attributes == 1 && !(i / 8u < received && bit(i))) m_log.AssertUac3(TEST_STATUS_WARNING, kNotInserted);
    if (!input) return true;
    // Bits past the last connector must be 0. With 3 connectors and one byte received, bits 3 to 7
    // are tested, and a row is logged per set bit.
    for (size_t n = count; n < 8 * received; ++n)
      if (bit(n)) m_log.AssertUac3(kPaddingBit);
    return true;
  }

  Uac3Log& m_log;
  const EntityControlServices& m_device;
  uint8_t m_index;
};

// ---- TD 4.44 ----

// One terminal's Overload Control; false when the device no longer
// answers (the test ends).
bool CheckOverload(Uac3Log& log, const EntityControlServices& device, const checkkit::DescriptorView& d,
                   uint8_t interfaceNumber, uint8_t index) {
  const bool input = d.U8(2) == kInputTerminal;
  const char* kind = input ? "Input" : "Output";
  // Bits 3..2 of the terminal's controls, at the same offsets as for Insertion.
  if ((d.U8(input ? 8 : 9) & 0x0C) == 0) {
    log.Warning("<== Overload Control is not present in %s Terminal Descriptor with Terminal ID : 0x%X ==>", kind,
                d.U8(3));
    return true;
  }
  log.Info("<== Overload Control for %s Terminal Descriptor with Terminal ID : 0x%X ==>", kind, d.U8(3));
  const ControlRequests requests(log, device, {interfaceNumber, d.U8(3), kOverloadControl, 0, index});
  // Adds rows 39 and 43 to the fault's own row, even when the device did answer, as with a value
  // out of range.
  const auto rows = [&log](uint32_t row) {
    log.AssertUac3(row);
    ReportLostDevice(log, -1);
  };
  Buffer buffer{};
  // A failed read is followed by an alive check before the write, so that the write's STALL is not
  // confused with a dead device. A wrong value needs none, as the device has just answered.
  if (requests.Get(1, buffer.data()) < 0) {
    rows(kOverloadRequest);
    if (requests.Alive() < 0) return false;
  } else if (buffer[0] >= 2) {
    rows(kOverloadValue);
  }
  // The write has to be refused because the control is read-only; 0x02 is also outside the values
  // 0 and 1 accepted above.
  buffer[0] = 0x02;
  const RETURN_CODE written = requests.Set(1, buffer.data());
  if (written == kStall)
    LogCorrectStall(log);
  else
    rows(kOverloadWrite);
  // Also run after the expected STALL, before the range request goes out.
  if (requests.Alive() < 0) return false;
  if (requests.Range(2) == kStall)
    LogCorrectStall(log);
  else
    rows(kOverloadRequest);
  // The three requests are done, and faults logged on the way do not count here: the walk stops
  // only for a device that no longer answers.
  return requests.Alive() >= 0;
}

// ---- TD 4.63 ----

constexpr uint8_t kTerminalLatency = 5;
// These agree with the selectors that LatencyOf gives for terminals, feature units and mixer
// units; keep the two in step.
constexpr uint8_t kFeatureLatency = 16;
constexpr uint8_t kMixerLatency = 4;

// A BADD function's entity IDs are set by its profile, so they are listed in tables here instead
// of being found by walking descriptors.
struct LatencyPair {
  uint8_t entity;
  uint8_t selector;
};

// Terminals come before the feature unit, and requests go out in table order.
constexpr LatencyPair kPlayback[] = {{1, kTerminalLatency}, {3, kTerminalLatency}, {2, kFeatureLatency}};
constexpr LatencyPair kCapture[] = {{4, kTerminalLatency}, {6, kTerminalLatency}, {5, kFeatureLatency}};
// The playback and capture entities together, plus mixer unit 8 and feature unit 7.
constexpr LatencyPair kHeadset[] = {{1, kTerminalLatency}, {4, kTerminalLatency}, {3, kTerminalLatency},
                                    {6, kTerminalLatency}, {8, kMixerLatency},    {2, kFeatureLatency},
                                    {5, kFeatureLatency},  {7, kFeatureLatency}};
// The headset list without feature unit 7.
constexpr LatencyPair kSpeakerphone[] = {{1, kTerminalLatency}, {4, kTerminalLatency}, {3, kTerminalLatency},
                                         {6, kTerminalLatency}, {8, kMixerLatency},    {2, kFeatureLatency},
                                         {5, kFeatureLatency}};

// The result of each check is dropped, so the remaining pairs are still tried after a device is
// lost and log their own failures.
void CheckPairs(Uac3Log& log, const EntityControlServices& device, uint8_t interfaceNumber, uint8_t index,
                std::span<const LatencyPair> pairs) {
  // A lost device shows in the next pair's own rows.
  for (const LatencyPair& p : pairs)
    (void)CheckLatencyControl(log, device, {interfaceNumber, p.entity, p.selector, 0, index});
}

void TestGenericIoLatencyControls(Uac3Log& log, const EntityControlServices& device, Descriptors function,
                                  uint8_t index) {
  // The function must not be empty: its first descriptor gives the interface number.
  const uint8_t interfaceNumber = function.front().U8(2);
  // The subclass of this profile does not tell the direction, so it is worked out from the
  // function's descriptors first.
  switch (GetGenericIoDirection(log, function)) {
    case kGenericIoIn:
      log.Styled(TEST_STATUS_INFO, Style::Profile, "Testing BADD Profile: Generic I/O: In.");
      CheckPairs(log, device, interfaceNumber, index, kCapture);
      return;
    case kGenericIoOut:
      log.Styled(TEST_STATUS_INFO, Style::Profile, "Testing BADD Profile: Generic I/O: Out.");
      CheckPairs(log, device, interfaceNumber, index, kPlayback);
      return;
    // Playback before capture, which covers entities 1 to 6 and no mixer unit.
    case kGenericIoInOut:
      log.Styled(TEST_STATUS_INFO, Style::Profile, "Testing BADD Profile: Generic I/O: In/Out.");
      CheckPairs(log, device, interfaceNumber, index, kPlayback);
      CheckPairs(log, device, interfaceNumber, index, kCapture);
      return;
    default: log.AbortLine("Couldn't determine GENERIC I/O BADD profile type."); return;
  }
}

}  // namespace entity_controls

void LogCorrectStall(Uac3Log& log) { log.Info("The device responded correctly with a STALL."); }

// Reads the control, then sends a range request and a read on channel 1, which must both STALL.
// Faults are logged and not returned: a negative result means that an alive check failed. The
// other check routines below return the same way.
RETURN_CODE CheckEnableControl(Uac3Log& log, const EntityControlServices& device, ControlAddress at) {
  using namespace entity_controls;
  // Selector and channel are fixed here, so whatever the caller put in those two fields is
  // ignored.
  at.selector = kEnableControl;
  at.channel = 0;
  const ControlRequests requests(log, device, at);
  Buffer buffer{};
  if (requests.Get(0, 1, buffer.data()) < 0) {
    log.AssertUac3(kEnableRequest);
    // The remaining requests make sense only with a device that answers, so a lost one ends the
    // routine. The first fault has already been logged.
    if (const RETURN_CODE alive = requests.Alive(); alive < 0) return alive;
  } else if (buffer[0] >= 2) {
    log.AssertUac3(kEnableValue);
  }
  requests.MustHaveStalled(requests.Range(2), kEnableRequest);
  // Separates the two requests that must STALL, so that the second is judged on a device known to
  // respond.
  if (const RETURN_CODE alive = requests.Alive(); alive < 0) return alive;
  buffer.fill(0);
  // The control exists on channel 0 alone, so the same read on channel 1 must be refused. The
  // buffer was cleared because an answer, if one comes, would land in it.
  requests.MustHaveStalled(requests.Get(1, 1, buffer.data()), kEnableChannel);
  return requests.Alive();
}

RETURN_CODE CheckUnderflowControl(Uac3Log& log, const EntityControlServices& device, ControlAddress at) {
  using namespace entity_controls;
  const ControlRequests requests(log, device, at);
  Buffer buffer{};
  // A value that a proper answer cannot have. If a read reports success but moves no byte, 0x23
  // stays, is at least 2, and logs the value row instead of passing as FALSE.
  buffer[0] = kUnread;
  // Used by both reads, so that a failure of either logs the request row and then checks the
  // device.
  const auto failedRead = [&]() {
    log.AssertUac3(kUnderflowRequest);
    return requests.Alive();
  };
  if (requests.Get(1, buffer.data()) < 0) {
    if (const RETURN_CODE alive = failedRead(); alive < 0) return alive;
  } else if (buffer[0] >= 2) {
    log.AssertUac3(kUnderflowValue);
  } else if (buffer[0] == 1) {
    // A TRUE is cleared by its read: the next read says FALSE.
    buffer[0] = kUnread;
    // Reached after a TRUE. If this read fails without moving a byte but the device is alive, the
    // 0x23 put back above also logs the value row below.
    if (requests.Get(1, buffer.data()) < 0)
      if (const RETURN_CODE alive = failedRead(); alive < 0) return alive;
    if (buffer[0] != 0) log.AssertUac3(kUnderflowValue);
  }
  // Covers the paths on which the reads succeeded, before the requests meant to be refused begin.
  if (const RETURN_CODE alive = requests.Alive(); alive < 0) return alive;
  // Two bytes of payload for a range write that the device should refuse; they are not expected to
  // take effect.
  const std::array<uint8_t, 2> range = {0x02, 0x03};
  requests.MustHaveStalled(requests.SetRangeOf(2, range.data()), kUnderflowRequest);
  if (const RETURN_CODE alive = requests.Alive(); alive < 0) return alive;
  buffer.fill(0);
  // Even writing FALSE must be refused, since the control can be cleared by reading it but not by
  // a write.
  requests.MustHaveStalled(requests.Set(1, buffer.data()), kUnderflowWrite);
  return requests.Alive();
}

// Unlike the Underflow check, this one starts with the forbidden write, then reads, and ends with
// the range write.
RETURN_CODE CheckOverflowControl(Uac3Log& log, const EntityControlServices& device, ControlAddress at) {
  using namespace entity_controls;
  const ControlRequests requests(log, device, at);
  Buffer buffer{};
  buffer[0] = kUnread;
  // Sends the 0x23 marker as the payload. Set takes the data as const, so the marker is still in
  // place for the read that follows.
  requests.MustHaveStalled(requests.Set(1, buffer.data()), kOverflowWrite);
  if (const RETURN_CODE alive = requests.Alive(); alive < 0) return alive;
  if (requests.Get(1, buffer.data()) < 0) {
    // The Overflow Control has the CUR attribute alone, as Underflow has.
    log.AssertUac3(kOverflowRequest);
    if (const RETURN_CODE alive = requests.Alive(); alive < 0) return alive;
  } else if (buffer[0] >= 2) {
    log.AssertUac3(kOverflowValue);
  } else if (buffer[0] == 1) {
    // The marker is put back so that the second read cannot pass on the TRUE left by the first.
    buffer[0] = kUnread;
    if (requests.Get(1, buffer.data()) < 0)
      if (const RETURN_CODE alive = requests.Alive(); alive < 0) return alive;
    // The first read returned TRUE and should have cleared it, so a value other than 0 is a fault.
    if (buffer[0] != 0) log.AssertUac3(kOverflowValue);
  }
  buffer[0] = 0x02;
  buffer[1] = 0x03;
  requests.MustHaveStalled(requests.SetRangeOf(2, buffer.data()), kOverflowRequest);
  return requests.Alive();
}

RETURN_CODE CheckLatencyControl(Uac3Log& log, const EntityControlServices& device, ControlAddress at) {
  using namespace entity_controls;
  // Latency is asked on channel 0 whatever the caller passed; the selector is kept because it
  // differs by entity kind.
  at.channel = 0;
  const ControlRequests requests(log, device, at);
  log.Styled(TEST_STATUS_INFO, Style::CheckTitle, "Testing Latency Control: Entity = %u, control = 0x%02X", at.entity,
             at.selector);
  log.Styled(TEST_STATUS_INFO, Style::CheckRequest, "Latency Request: Get CUR: should succeed.");
  std::array<uint8_t, 4> latency{};
  // The request length comes from the array, so the two stay equal. A failed read logs its row,
  // and a device still alive goes on to the range test.
  if (requests.Get(static_cast<uint16_t>(latency.size()), latency.data()) < 0) {
    log.AssertUac3(kLatencyCur);
    if (const RETURN_CODE alive = requests.Alive(); alive < 0) return alive;
  } else {
    // The four bytes are combined low byte first: E8 03 00 00 is printed as 1000ns.
    log.Info("Request succeeded. Latency = %uns.", LittleEndian(latency));
  }
  log.Styled(TEST_STATUS_INFO, Style::CheckRequest, "Latency Request: Get RANGE: should STALL.");
  // Latency can be read but has no range to ask for, so a successful answer is the fault here.
  requests.MustHaveStalled(requests.Range(12), kLatencyRange);
  return requests.Alive();
}

void EnableControlTest(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set,
                       uint8_t configurationIndex) {
  using namespace entity_controls;
  (void)WalkAndSkip(log, set, {kEffectUnit}, kSkipEffect,
                    [&](const checkkit::DescriptorView& d, uint8_t interfaceNumber) {
                      const uint16_t type = d.U16(4);
                      // Other types are passed over, which also keeps EffectName from returning
                      // null for the headline below.
                      if (type < 1 || type > 4) return true;
                      // The reverberation unit alone is checked without a headline.
                      if (type != 2)
                        log.Info("<== Enable Control for %s Effect Unit Descriptor with Unit ID : 0x%X ==>",
                                 EffectName(type), d.U8(3));
                      // The unit's controls are not consulted first: an effect unit of type 1 to 4
                      // is asked in any case.
                      ReportLostDevice(log, CheckEnableControl(log, device,
                                                               {interfaceNumber, d.U8(3), kEnableControl, 0,
                                                                configurationIndex}));
                      // A device lost in the check has its rows logged and does not stop the walk.
                      return true;
                    });
}

void FlowControlTest(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set,
                     uint8_t configurationIndex, FlowControl control) {
  using namespace entity_controls;
  // One object serves the whole walk and is captured by reference, as it carries the current
  // interface number from Visit to its helpers.
  FlowWalk walk(log, device, configurationIndex, control);
  (void)WalkAndSkip(
      log, set, {kInputTerminal, kOutputTerminal, kMixerUnit, kProcessingUnit, kEffectUnit, kExtensionUnit},
      kSkipInput | kSkipOutput | kSkipMixer | kSkipProcessing | kSkipEffect | kSkipExtension,
      [&walk](const checkkit::DescriptorView& d, uint8_t interfaceNumber) { return walk.Visit(d, interfaceNumber); });
}

void LatencyControlTest(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set,
                        uint8_t configurationIndex) {
  using namespace entity_controls;
  // Walks by itself instead of using WalkAndSkip, because the header of each AudioControl
  // interface must be judged before its entities. No skip lines are logged by this test.
  const checkkit::DescriptorList all = checkkit::SplitDescriptors(set);
  bool anyInterface = false;
  for (const checkkit::DescriptorView& d : all.items) {
    if (d.Type() != kInterfaceType || d.Length() < 9) continue;
    anyInterface = true;
    if (d.U8(6) != kAudioControlSubclass) continue;
    // Searched from the interface's own offset, so that a header of an earlier interface is not
    // taken.
    const std::optional<size_t> header = FindNextCsInterfaceDescriptor(set, d.Offset(), kAcHeader);
    if (!header) {
      log.AbortLine("Class specific header descriptor is not present.");
      return;
    }
    const AcBlock block = BlockOf(set, *header);
    // A header without the control, or with a programmable one, ends the whole test and not just
    // this interface; the reason has been logged.
    if (!HeaderAnnouncesLatency(log, block.header)) return;
    for (const checkkit::DescriptorView& entity : block.entities)
      if (!CheckEntityLatency(log, device, entity, d.U8(2), configurationIndex)) return;
  }
  if (!anyInterface) log.AbortLine("Audio Control interface descriptor is not present.");
}

void InsertionControlTest(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set,
                          uint8_t configurationIndex) {
  using namespace entity_controls;
  // Captured by reference by the visitor below. A false from Visit ends the test and with it the
  // skip lines.
  InsertionWalk walk(log, device, configurationIndex);
  (void)WalkAndSkip(
      log, set, {kInputTerminal, kOutputTerminal}, kSkipInput | kSkipOutput,
      [&walk](const checkkit::DescriptorView& d, uint8_t interfaceNumber) { return walk.Visit(d, interfaceNumber); });
}

void OverloadControlTest(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set,
                         uint8_t configurationIndex) {
  using namespace entity_controls;
  (void)WalkAndSkip(log, set, {kInputTerminal, kOutputTerminal}, kSkipInput | kSkipOutput,
                    [&](const checkkit::DescriptorView& d, uint8_t interfaceNumber) {
                      // The result goes straight to the walk: false, for a device that no longer
                      // answers, stops it.
                      return CheckOverload(log, device, d, interfaceNumber, configurationIndex);
                    });
}

void TestBaddLatencyControls(Uac3Log& log, const EntityControlServices& device, Descriptors function,
                             uint8_t configurationIndex) {
  using namespace entity_controls;
  // Reads the first descriptor as an interface association, which has its subclass at offset 5;
  // interface descriptors have it at 6. The function must not be empty.
  const uint8_t subclass = function.front().U8(5);
  const uint8_t interfaceNumber = function.front().U8(2);
  // Logs the profile line before the requests, so that the check titles that follow stand under
  // it.
  const auto run = [&](const char* line, std::span<const LatencyPair> pairs) {
    log.Styled(TEST_STATUS_INFO, Style::Profile, "%s", line);
    CheckPairs(log, device, interfaceNumber, configurationIndex, pairs);
  };
  switch (subclass) {
    // The one profile that needs a closer look at the function, since its direction is not fixed
    // by the subclass.
    case 0x20: TestGenericIoLatencyControls(log, device, function, configurationIndex); return;
    case 0x21: run("Testing BADD Profile: Headphone.", kPlayback); return;
    case 0x22: run("Testing BADD Profile: Speaker.", kPlayback); return;
    case 0x23: run("Testing BADD Profile: Microphone.", kCapture); return;
    case 0x24: run("Testing BADD Profile: Headset.", kHeadset); return;
    // The adaptor is tested with the same entities as the headset; just the log line differs.
    case 0x25: run("Testing BADD Profile: Headset Adaptor.", kHeadset); return;
    case 0x26: run("Testing BADD Profile: Speakerphone.", kSpeakerphone); return;
    // A subclass outside 0x20 to 0x26 sends no request and logs nothing here.
    default: return;
  }
}

void BaddLatencyControlTest(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set,
                            uint8_t configurationIndex) {
  // Cut to the configuration's total length first, so that bytes after it are not split into
  // descriptors.
  const checkkit::DescriptorList list = checkkit::SplitDescriptors(WithinTotalLength(set));
  const std::vector<Descriptors> functions = SplitFunctions(list.items);
  const auto count = static_cast<unsigned>(functions.size());
  log.Info("Configuration %u has %u function%s", static_cast<unsigned>(configurationIndex), count,
           checkkit::PluralSuffix(count));
  for (size_t number = 0; number < functions.size(); ++number) {
    // A configuration may mix function types. One that is not BADD is skipped and the loop goes
    // on, so that a BADD function after it is still tested.
    if (!CheckAudioFunctionType(log, functions[number].front(), kBaddAudio3, static_cast<int>(number))) {
      log.Info("  Skipping to next Function.");
      continue;
    }
    log.Info("Function %u has a BADD Profile.", static_cast<unsigned>(number));
    // Returns nothing: a device lost in one function does not keep the next from being tried, and
    // shows up there as failed requests.
    TestBaddLatencyControls(log, device, functions[number], configurationIndex);
  }
}

}  // namespace uac3
