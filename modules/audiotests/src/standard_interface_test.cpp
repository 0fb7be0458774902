// TD 4.03: how the USB Audio 3.0 functions of a configuration are built from
// standard interfaces. Every check only adds its lines and rows; the walk
// never stops on a finding.
#include <checkkit/frame.h>

#include "audiotests/standard_checks.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace interface_walk {

constexpr uint8_t kMidiStreamingSubclass = 0x03;
constexpr uint8_t kClassSpecificInterface = 0x24;
constexpr uint8_t kClusterType = 0x26;
constexpr uint8_t kConnectorsSubtype = 0x0F;
constexpr uint8_t kExtendedTerminalSubtype = 0x04;
constexpr uint8_t kInterfaceLength = 9;

// Rows of the UAC3 and UAC3_BADD blocks this test logs.
enum Row : uint32_t {
  kNotAudioClass = 10,         // 3.5.1
  kUnknownSubclass = 11,       // 3.6.1
  kProtocolOfFunction = 8,     // 3.4.3.1
  kOneControlInterface = 36,   // 3.14.1.1
  kControlOneSetting = 41,     // 3.14.1.6
  kStreamingEndpoints = 45,    // 3.14.2.1
  kZeroBandwidthSetting = 46,  // 3.14.2.2
  kStreamingAlternate = 47,    // 3.14.2.3
  kNotAudioInterface = 74,     // 4.1.5
  kNoControlInterface = 75,    // 4.1.6
  kControlFirst = 76,          // 4.1.7
  kMidiTogether = 77,          // 4.1.8
  kMidiLast = 78,              // 4.1.9
  kHighCapability = 88,        // 4.2.2.1
  kControlLength = 135,        // 4.5.1.1
  kControlAlternate = 136,     // 4.5.1.2
  kControlEndpoints = 137,     // 4.5.1.3
  kFirstIsControl = 138,       // 4.5.1.4
  kFirstInterface = 139,       // 4.5.1.5
  kControlProtocol = 140,      // 4.5.1.6
  kInterfaceLengthRow = 271,   // 4.7.1.1
  kInterfaceProtocol = 272,    // 4.7.1.2
  kFormatAlternate = 1006,     // UAC3_FMT 2.3.1.1.1
  kBaddNoFirstControl = 655,   // UAC3_BADD 6.2.2.1.3
  kBaddControlEndpoints = 654,
  kBaddControlProtocol = 657,
  kBaddStreamingAlternate = 618,
  kBaddStreamingSettings = 798,
  kBaddZeroBandwidth = 803,
  kBaddStreamingEndpoints = 809,
  kBaddZeroProtocol = 806,
  kBaddStreamingProtocol = 812,
  kBaddZeroLength = 800,
  kBaddStreamingLength = 807,
  kBaddNotAudio = 804,
  kBaddNotAudioSetting = 810,
};

// Byte 5 of an interface association descriptor is the function's subclass. Both ends of the BADD
// range belong to it.
bool IsBadd(const checkkit::DescriptorView& iad) {
  return iad.U8(5) >= kFirstBaddSubclass && iad.U8(5) <= kLastBaddSubclass;
}

// Gives only the status of a printed line. A failed check logs its row by a separate call, so a
// new check needs both.
TEST_STATUS Judged(bool good) { return good ? TEST_STATUS_INFO : TEST_STATUS_ERROR; }

// One function's walk: what it counted so far, and the rows it logs.
class FunctionWalk {
 public:
  // The function must not be empty, and its first descriptor must be the interface association:
  // the walk takes the first interface number, the interface count, the subclass and the protocol
  // from it.
  FunctionWalk(Uac3Log& log, Descriptors function) : m_log(log), m_function(function), m_iad(function.front()) {
    m_badd = IsBadd(m_iad);
  }

  // Counts the descriptors of the whole function first, then checks interface by interface in
  // descriptor order. The order matters, because the MIDI rules depend on what came before.
  void Run() {
    CountHighCapabilityDescriptors();
    // The declared count is only printed. The loop below goes by the interfaces actually found
    // among the descriptors.
    const unsigned count = m_iad.U8(3);
    m_log.Info("Audio 3.0 Function has %u interface%s.", count, checkkit::PluralSuffix(count));
    for (Descriptors interface : SplitInterfaces(m_function)) CheckInterface(interface);
    // Can be judged only after the loop, since CheckControl does the counting and a control
    // interface may stand anywhere in the function.
    if (m_controls == 0) {
      m_log.Error("Audio 3.0 Function does not have an Audio Control Interface.");
      Row(kNoControlInterface);
    }
  }

 private:
  void Row(uint32_t row) { m_log.AssertUac3(row); }
  // Logs a row that applies to BADD functions only. Callers can use it without asking first; for
  // other functions it does nothing.
  void BaddRow(uint32_t row) {
    if (m_badd) Row(row);
  }
  unsigned FirstInterface() const { return m_iad.U8(2); }

  void CountHighCapabilityDescriptors() {
    unsigned connectors = 0;
    unsigned extendedTerminals = 0;
    unsigned clusters = 0;
    for (const checkkit::DescriptorView& d : m_function) {
      // The presence check comes before the subtype is read, so a class-specific descriptor too
      // short to hold byte 2 is not counted.
      if (d.Type() == kClassSpecificInterface && d.Has(2, 1)) {
        // The comparison yields 0 or 1, so adding it counts the matches.
        connectors += d.U8(2) == kConnectorsSubtype;
        extendedTerminals += d.U8(2) == kExtendedTerminalSubtype;
      }
      clusters += d.Type() == kClusterType;
    }
    m_log.Line(Judged(connectors == 0), "Number of Connectors Descriptors in Function: %d", connectors);
    // The three counts share one row. A function with both connectors and clusters logs it twice,
    // once under each line.
    if (connectors != 0) Row(kHighCapability);
    m_log.Line(Judged(extendedTerminals == 0), "Number of Extended Terminal Descriptors in Function: %d",
               extendedTerminals);
    if (extendedTerminals != 0) Row(kHighCapability);
    m_log.Line(Judged(clusters == 0), "Number of Cluster Descriptors in Function: %u.", clusters);
    if (clusters != 0) Row(kHighCapability);
  }

  // Reached from two places in CheckInterface: for a first interface that is not audio, and for an
  // audio one of another subclass. The first case returns before the second test, so one interface
  // does not log these rows twice.
  void FirstInterfaceFailure(uint8_t subclass) {
    m_log.Error("First Interface of Audio Function is not an Audio Control. (SubClass = 0x%02X)", subclass);
    Row(kFirstInterface);
    Row(kControlFirst);
    Row(kFirstIsControl);
    BaddRow(kBaddNoFirstControl);
  }

  // Judges an interface by its first descriptor: byte 2 is the number, 5 the class, 6 the subclass
  // and 7 the protocol. The general rules come first, then the rules of the subclass. Later
  // alternate settings are looked at only by the subclass checks.
  void CheckInterface(Descriptors interface) {
    const checkkit::DescriptorView& d = interface.front();
    const unsigned number = d.U8(2);
    const uint8_t subclass = d.U8(6);
    const bool audio = d.U8(5) == kAudioClass;
    m_log.Info("Checking Interface %u.", number);
    const std::string suffix = audio ? "" : FormatText(" (Class = 0x%02X, Protocol = 0x%02X)", d.U8(5), d.U8(7));
    m_log.Line(Judged(audio), "Interface %u %s Audio 3.0.%s", number, audio ? "is" : "is not", suffix.c_str());
    if (!audio) {
      m_log.Error("Interface is not Audio. (Class = 0x%02X)", d.U8(5));
      Row(kNotAudioClass);
      Row(kNotAudioInterface);
      BaddRow(kBaddNoFirstControl);
      BaddRow(kBaddNotAudio);
      BaddRow(kBaddNotAudioSetting);
      if (number == FirstInterface()) FirstInterfaceFailure(subclass);
      // A foreign interface breaks the run of audio interfaces. With 0 here, a MIDI interface
      // right after it counts as standing apart.
      m_previousSubclass = 0;
      return;
    }
    if (number == FirstInterface() && subclass != kAudioControlSubclass) FirstInterfaceFailure(subclass);
    // The interface must repeat the protocol that the function's association descriptor declares
    // in its byte 6. This compares the two with each other; whether the value is the right one is
    // tested in the subclass checks.
    if (d.U8(7) != m_iad.U8(6)) Row(kProtocolOfFunction);
    // m_midis still holds the count of earlier interfaces here, as CheckMidi raises it later.
    // Control, MIDI, streaming therefore logs the row at the streaming interface.
    if (m_midis > 0 && subclass != kMidiStreamingSubclass) {
      m_log.Error("Found non-MIDI Interface after the first MIDI interface.");
      Row(kMidiLast);
    }
    switch (subclass) {
      case kAudioControlSubclass: CheckControl(interface); break;
      case kAudioStreamingSubclass: CheckStreaming(interface); break;
      case kMidiStreamingSubclass: CheckMidi(d); break;
      default:
        Row(kUnknownSubclass);
        m_previousSubclass = 0;
        return;
    }
    // Stored only after the subclass check has run, because CheckMidi must still see the subclass
    // of the interface before.
    m_previousSubclass = subclass;
  }

  // Counts the interface descriptors in the group and passes over the class-specific and endpoint
  // descriptors between them. Settings 0 and 1 of one interface give 2.
  static unsigned SettingCount(Descriptors interface) {
    unsigned settings = 0;
    for (const checkkit::DescriptorView& d : interface) settings += d.Type() == kInterfaceType;
    return settings;
  }

  void CheckControl(Descriptors interface) {
    const checkkit::DescriptorView& d = interface.front();
    ++m_controls;
    // The counter has been raised already, so the first control interface is judged with 1 and
    // passes; a second is judged with 2 and logs the row.
    m_log.Line(Judged(m_controls == 1), "Found Audio Control Interface. (Found %d so far in this Function)",
               m_controls);
    if (m_controls != 1) Row(kOneControlInterface);
    const bool first = d.U8(2) == FirstInterface();
    m_log.Line(Judged(first), "Audio Control Interface number: %u.", d.U8(2));
    if (!first) Row(kControlFirst);
    const uint8_t alternate = d.U8(3);
    m_log.Line(Judged(alternate == 0), "Audio Control Interface Alternate Setting: 0x%02X.", alternate);
    const unsigned settings = SettingCount(interface);
    m_log.Line(Judged(settings == 1), "Number of Audio Control Interface Alternate settings: %u.", settings);
    // Either fault breaks the same rule, so the two rows are logged once even when both the
    // setting number and the count are wrong.
    if (alternate != 0 || settings != 1) {
      Row(kControlOneSetting);
      Row(kControlAlternate);
    }
    if (d.Length() != kInterfaceLength) {
      Row(kControlLength);
      Row(kInterfaceLengthRow);
    }
    // No endpoint or a single one is accepted; the rows start at two.
    if (d.U8(4) > 1) {
      Row(kControlEndpoints);
      BaddRow(kBaddControlEndpoints);
    }
    if (d.U8(7) != kUac3Protocol) {
      Row(kControlProtocol);
      Row(kInterfaceProtocol);
      BaddRow(kBaddControlProtocol);
    }
  }

  // Shared by streaming and MIDI interfaces. The first number of the function belongs to the
  // control interface, so having it is the error here, the reverse of the test in CheckControl.
  // The format must take exactly one unsigned number.
  void StreamingNumberLine(const char* format, unsigned number) {
    const bool first = number == FirstInterface();
    m_log.Line(Judged(!first), format, number);
    if (first) Row(kControlFirst);
  }

  void CheckStreaming(Descriptors interface) {
    const checkkit::DescriptorView& d = interface.front();
    ++m_streamings;
    StreamingNumberLine("Audio Streaming Interface number: %u", d.U8(2));
    m_log.Info("Found Streaming Interface. (Found %d so far in this Function)", m_streamings);
    const unsigned settings = SettingCount(interface);
    m_log.Line(Judged(settings >= 2), "Number of Audio Streaming Interface Alternate settings: %u.", settings);
    // An interface needs setting 0 and at least one more. With only one setting, both general rows
    // are logged, and for a BADD function two more.
    if (settings < 2) {
      m_log.Error("Audio Streaming Interface 0x%02X does not have an alternate setting.", d.U8(2));
      Row(kStreamingAlternate);
      Row(kFormatAlternate);
      BaddRow(kBaddStreamingAlternate);
      BaddRow(kBaddStreamingSettings);
    }
    for (const checkkit::DescriptorView& setting : interface) {
      if (setting.Type() == kInterfaceType) CheckStreamingSetting(setting);
    }
  }

  // Checks one alternate setting, where setting 0 is the one without bandwidth. Setting 0 with one
  // endpoint logs the zero bandwidth row; with three endpoints it also logs the row for too many,
  // as the tests are independent.
  void CheckStreamingSetting(const checkkit::DescriptorView& setting) {
    const bool zeroBandwidth = setting.U8(3) == 0;
    if (zeroBandwidth && setting.U8(4) != 0) {
      Row(kZeroBandwidthSetting);
      BaddRow(kBaddZeroBandwidth);
    }
    if (setting.U8(4) > 2) {
      Row(kStreamingEndpoints);
      BaddRow(kBaddStreamingEndpoints);
    }
    if (setting.U8(7) != kUac3Protocol) {
      Row(kInterfaceProtocol);
      // For setting 0 of a BADD function the row for the zero bandwidth setting comes in addition
      // to the general streaming row, not instead of it. The length test below works the same way.
      if (zeroBandwidth) BaddRow(kBaddZeroProtocol);
      BaddRow(kBaddStreamingProtocol);
    }
    if (setting.Length() != kInterfaceLength) {
      Row(kInterfaceLengthRow);
      if (zeroBandwidth) BaddRow(kBaddZeroLength);
      BaddRow(kBaddStreamingLength);
    }
  }

  void CheckMidi(const checkkit::DescriptorView& d) {
    ++m_midis;
    m_log.Info("Found MIDI Interface. (Found %d so far in this Function)", m_midis);
    StreamingNumberLine("MIDI Streaming Interface number: %u", d.U8(2));
    // Control then MIDI is fine: the count is 1 and the previous subclass is not 0. MIDI,
    // streaming, MIDI is not: at the second MIDI the count is 2 and the previous subclass is
    // streaming. A MIDI interface that opens the function, or follows a foreign or unknown one,
    // finds 0 and also logs the row.
    const bool apart = m_previousSubclass == 0 || (m_midis >= 2 && m_previousSubclass != kMidiStreamingSubclass);
    if (apart) Row(kMidiTogether);
  }

  Uac3Log& m_log;
  Descriptors m_function;
  checkkit::DescriptorView m_iad;
  bool m_badd = false;
  int m_controls = 0;
  int m_streamings = 0;
  int m_midis = 0;
  // Subclass of the interface before the current one; 0 when there is none, or when it was not
  // audio or had an unknown subclass.
  uint8_t m_previousSubclass = 0;
};

}  // namespace interface_walk

void StandardInterfaceChecks(Uac3Log& log, std::span<const uint8_t> set, uint8_t index) {
  using namespace interface_walk;
  const checkkit::DescriptorList list = checkkit::SplitDescriptors(WithinTotalLength(set));
  const std::vector<Descriptors> functions = SplitFunctions(list.items);
  const unsigned count = static_cast<unsigned>(functions.size());
  log.Info("Configuration %u has %u function%s", static_cast<unsigned>(index), count, checkkit::PluralSuffix(count));
  for (size_t number = 0; number < functions.size(); ++number) {
    // A function that is not of the wanted type is passed over without ending the test. `number`
    // is its position in the configuration, counted from 0.
    if (!CheckAudioFunctionType(log, functions[number].front(), kUsbAudio3, static_cast<int>(number))) {
      log.Info("  Skipping to next Function.");
      continue;
    }
    // Each function gets a fresh walk, so the interface counts and the previous subclass do not
    // carry over from one function to the next.
    FunctionWalk(log, functions[number]).Run();
  }
}

}  // namespace uac3
