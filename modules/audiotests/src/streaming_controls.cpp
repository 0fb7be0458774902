// TD 4.57: the controls of the AudioStreaming interface itself, for every
// active alternate setting whose class-specific AS interface descriptor
// declares them: Active Alternate Setting, Valid Alternate Settings and
// Audio Data Format. Each is read and checked; all three are read-only
// and CUR only, so SET CUR and GET RANGE must STALL.
#include <algorithm>
#include <array>
#include <vector>

#include "audiotests/ac_helpers.h"
#include "audiotests/streaming_controls.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace streaming_controls {

using checkkit::DescriptorView;

constexpr uint8_t kAsGeneralSubtype = 0x01;
constexpr uint8_t kActiveAltSetting = 1;
constexpr uint8_t kValidAltSettings = 2;
constexpr uint8_t kAudioDataFormat = 3;
constexpr uint8_t kFormatBytes = 8;
constexpr size_t kBufferBytes = 10;

// Reads up to eight bytes as a little-endian number: 01 02 gives 0x0201. Missing bytes count as
// zero and bytes past the eighth are ignored. The cast has to come before the shift, because a
// byte would otherwise be widened only to int, too narrow for shifts up to 56.
uint64_t U64At(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < kFormatBytes && i < bytes.size(); ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

// One alternate setting under test.
struct Setting {
  uint8_t interfaceNumber = 0;
  uint8_t alternateSetting = 0;
  uint8_t current = 0;  // the interface's selected setting
  uint64_t formats = 0;  // bmFormats of this setting
};

class StreamingRun {
 public:
  StreamingRun(Uac3Log& log, const RequestServices& device, const AsInterfaceServices& streaming, uint8_t index)
      : m_log(log), m_device(device), m_streaming(streaming), m_index(index) {}

  // Walks the configuration and tests each qualifying setting in turn. A set without an interface
  // descriptor aborts the test, while one whose settings do not qualify ends without a line.
  void Run(std::span<const uint8_t> set) {
    const std::vector<DescriptorView> items = checkkit::SplitDescriptors(set).items;
    if (std::none_of(items.begin(), items.end(), [](const DescriptorView& d) { return d.Type() == kInterfaceType; })) {
      m_log.AbortLine("Interface descriptor is not present.");
      return;
    }
    // Stops one short of the end, so the descriptor after `d` exists whenever it is read.
    for (size_t i = 0; i + 1 < items.size(); ++i) {
      const DescriptorView& d = items[i];
      const DescriptorView& general = items[i + 1];
      // Setting 0 is left out because only active settings are tested.
      if (d.Type() != kInterfaceType || d.U8(6) != kAudioStreamingSubclass || d.U8(3) == 0) continue;
      // Only the descriptor directly after the interface descriptor is considered. Anything
      // standing between the two makes the setting be passed over.
      if (general.Type() != kCsInterfaceType || general.U8(2) != kAsGeneralSubtype) continue;
      // False means that the test has already logged its abort line, so the later settings are not
      // tried.
      if (!CheckSetting(d, general)) return;
    }
  }

 private:
  // False when the test ended.
  bool CheckSetting(const DescriptorView& d, const DescriptorView& general) {
    // The formats start at byte 10. The offset is limited to the readable length because subspan
    // must not start past the end: with 23 readable bytes, 13 remain and the first 8 are used;
    // with 8 readable bytes, the span is empty and formats is 0.
    Setting s{d.U8(2), d.U8(3), 0, U64At(std::span<const uint8_t>(general.Bytes(), general.Readable()).subspan(
                                        std::min<size_t>(10, general.Readable())))};
    // A service that was not supplied is treated like a failed request. On success the call fills
    // in the setting now selected, which ActiveAltSetting compares against.
    if (!m_streaming.getInterface || m_streaming.getInterface(s.interfaceNumber, s.current) < 0) {
      m_log.AbortLine("GET STANDARD REQUEST FAILED.");
      return false;
    }
    // The buffer is shared by the settings, so it is cleared to keep the answers for one setting
    // out of the next.
    m_buffer.fill(0);
    // Each control has two bits in this byte. With 0x05, the active and valid setting controls are
    // tested, and the data format control only gets its warning, as 0x05 & 0x30 is 0.
    const uint8_t controls = general.U8(4);
    if ((controls & 0x03) == 0) {
      m_log.Warning("<== Active Alternate Setting Control is not present in Class-Specific AS Interface Descriptor "
                    "with interface no : 0x%X ==>",
                    s.interfaceNumber);
    } else {
      m_log.Info("<== Active Alternate Setting Control for Class-Specific AS Interface Descriptor with interface no : "
                 "0x%X alternate setting : 0x%X ==>",
                 s.interfaceNumber, s.alternateSetting);
      if (!ActiveAltSetting(s)) return false;
    }
    if ((controls & 0x0C) == 0) {
      m_log.Warning("<== Valid Alternate Setting Control is not present in Class-Specific AS Interface Descriptor "
                    "with interface no : 0x%X ==>",
                    s.interfaceNumber);
    } else {
      m_log.Info("<== Valid Alternate Setting Control for Class-Specific AS Interface Descriptor with interface no : "
                 "0x%X ==>",
                 s.interfaceNumber);
      if (!ValidAltSettings(s)) return false;
    }
    if ((controls & 0x30) == 0) {
      m_log.Warning("<== Audio Data Format Control is not present in Class-Specific AS Interface Descriptor with "
                    "interface no : 0x%X ==>",
                    s.interfaceNumber);
      return true;
    }
    m_log.Info("<== Audio Data Format Control for Class-Specific AS Interface Descriptor with interface no : 0x%X ==>",
               s.interfaceNumber);
    return AudioDataFormat(s);
  }

  // Table A.
  bool ActiveAltSetting(const Setting& s) {
    // The device may answer 0 or the selected setting. With setting 1 selected, an answer of 2
    // logs both rows.
    if (Read(s, kActiveAltSetting, 1) < 0) {
      if (!FailedRead(s, {534, 539, 541, 542})) return false;
    } else if (m_buffer[0] != 0 && m_buffer[0] != s.current) {
      m_log.AssertUac3(542);
      m_log.AssertUac3(534);
    }
    if (Write(s, kActiveAltSetting, 1) != kStall) m_log.AssertUac3(539);
    // The alive check follows the refused write, so that the range request starts with a device
    // known to answer.
    if (!Recover()) return false;
    return RangeMustStall(s, kActiveAltSetting, 3, 541);
  }

  // Table B.
  bool ValidAltSettings(const Setting& s) {
    // This first read asks for a single byte, the size of the bitmap. ValidBitmap uses it to work
    // out how much to ask for next.
    if (Read(s, kValidAltSettings, 1) < 0) {
      if (!FailedRead(s, {544, 546})) return false;
    } else if (!ValidBitmap(s)) {
      return false;
    }
    // Writes a fixed value, unlike the other two controls, which send back what the buffer holds.
    const uint8_t one = 1;
    if (SetCur(m_device, 0, kValidAltSettings, s.interfaceNumber, 0, 1, &one) != kStall)
      m_log.AssertUac3(546);
    else if (!Recover())
      return false;
    return RangeMustStall(s, kValidAltSettings, 1, 548);
  }

  // B2 and B3: bSize and its bitmap, asked for as far as the buffer holds
  // them; only the bytes received are judged.
  bool ValidBitmap(const Setting& s) {
    // Saved before the buffer is cleared for the second read, which would otherwise wipe out the
    // size.
    const uint8_t size = m_buffer[0];
    // One size byte plus the bitmap, limited to the buffer: size 1 asks for 2 bytes, size 12 for
    // 10 instead of 13. Adding 1u keeps a size of 255 from wrapping to 0.
    const size_t length = std::min<size_t>(size + 1u, kBufferBytes);
    m_buffer.fill(0);
    const RETURN_CODE received = Read(s, kValidAltSettings, static_cast<uint8_t>(length));
    if (received < 0) return FailedRead(s, {544});
    if (size >= kBufferBytes) m_log.AssertUac3(544);
    const size_t bitmapBytes = std::min<size_t>(size, std::min<size_t>(static_cast<size_t>(received), length) - 1);
    if (bitmapBytes == 0 || (m_buffer[1] & 0x01) == 0)
      m_log.Error("D0 bit should be set always but is not set, 0x%X.", 0u);
    // The bitmap starts at byte 1 of the buffer, and bit n of bitmap byte i stands for setting 8 *
    // i + n. Bit 2 of the second bitmap byte is setting 10.
    for (size_t i = 0; i < bitmapBytes; ++i)
      for (unsigned n = 0; n < 8; ++n)
        if ((m_buffer[1 + i] >> n & 1u) != 0)
          m_log.Info("Alternate setting 0x%X is valid for interface 0x%X", static_cast<unsigned>(8 * i + n),
                     s.interfaceNumber);
    return true;
  }

  // Table C.
  bool AudioDataFormat(const Setting& s) {
    // The eight bytes read must equal the formats from the descriptor in full; a single differing
    // bit logs both rows.
    if (Read(s, kAudioDataFormat, kFormatBytes) < 0) {
      if (!FailedRead(s, {556})) return false;
    } else if (U64At(m_buffer) != s.formats) {
      m_log.AssertUac3(556);
      m_log.AssertUac3(559);
    }
    if (Write(s, kAudioDataFormat, kFormatBytes) == kStall) {
      StallLine();
    } else {
      m_log.AssertUac3(556);
      m_log.AssertUac3(557);
    }
    if (!Recover()) return false;
    return RangeMustStall(s, kAudioDataFormat, kFormatBytes, 557);
  }

  // `length` must not exceed kBufferBytes, as the answer goes into the shared buffer from its
  // start.
  RETURN_CODE Read(const Setting& s, uint8_t selector, uint8_t length) {
    return GetCur(m_device, 0, selector, s.interfaceNumber, 0, length, m_buffer.data());
  }
  // SET CUR of what the last read left in the buffer.
  RETURN_CODE Write(const Setting& s, uint8_t selector, uint8_t length) {
    return SetCur(m_device, 0, selector, s.interfaceNumber, 0, length, m_buffer.data());
  }

  // A failed GET CUR: rows 43 and 39, the control's rows, the alive check.
  bool FailedRead(const Setting&, std::initializer_list<uint16_t> rows) {
    m_log.AssertUac3(43);
    m_log.AssertUac3(39);
    for (uint16_t row : rows) m_log.AssertUac3(row);
    // A failed read alone does not end the test: the rows are logged and the caller goes on if the
    // device still answers.
    return Recover();
  }

  // Only a STALL passes. Success and other errors alike log the row, and the returned block is not
  // examined. The alive check follows in either case and decides whether the test goes on.
  bool RangeMustStall(const Setting& s, uint8_t selector, uint8_t subrangeSize, uint16_t row) {
    std::vector<uint8_t> block;
    if (GetRange(m_device, 0, selector, s.interfaceNumber, 0, subrangeSize, block) == kStall)
      StallLine();
    else
      m_log.AssertUac3(row);
    return Recover();
  }

  void StallLine() { m_log.Info("The device responded correctly with a STALL."); }

  // Asks whether the device still answers after a request that was refused or failed. On false the
  // abort line is already logged, and callers hand the result up to Run without adding another.
  bool Recover() {
    const RETURN_CODE rc = m_device.checkAlive(m_index);
    if (rc >= 0) return true;
    m_log.AbortLine("Could not recover the device. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return false;
  }

  Uac3Log& m_log;
  // The services are held by reference, so they must outlive the run. AudioStreamingControlTest
  // uses a temporary run within a single statement, which meets this.
  const RequestServices& m_device;
  const AsInterfaceServices& m_streaming;
  uint8_t m_index;
  // Read fills it and Write sends it, so the order of the two decides which bytes a SET CUR
  // carries.
  std::array<uint8_t, kBufferBytes> m_buffer{};
};

}  // namespace streaming_controls

void AudioStreamingControlTest(Uac3Log& log, const RequestServices& device, const AsInterfaceServices& streaming,
                               std::span<const uint8_t> set, uint8_t configurationIndex) {
  streaming_controls::StreamingRun(log, device, streaming, configurationIndex).Run(set);
}

}  // namespace uac3
