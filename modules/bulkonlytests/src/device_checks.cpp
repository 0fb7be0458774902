// The interface descriptor and serial number checks.
#include "bulkonlytests/device_checks.h"

#include <algorithm>
#include <array>
#include <vector>

#include "bulkonlytests/frame.h"

namespace bot {

namespace {

// Checks a mass storage interface descriptor, its endpoints and the device's serial number string,
// and logs each finding. Findings leave in three ways: log entries, a return code or test status,
// and bits added to the caller's bootability mask, which are never removed here.
// CheckMscInterfaceFields finishes with the short serial check for the given protocol.
// RunSerialNumberChecks does the long one: it picks a language from string 0, then reads the
// serial string four times and passes each read to CheckSerialString. Waived findings are logged
// without failing the result.
constexpr uint8_t kStringType = 0x03;
constexpr uint16_t kEnglishUs = 0x0409;
constexpr uint32_t kDeviceDescriptorLength = 18;
constexpr uint32_t kLanguagesForProtocol = 16;  // what the interface descriptor test reads of string 0
constexpr uint32_t kLongRead = 4096;
constexpr uint32_t kTrailingZeros = 12;  // the last characters that must not all be "0"

bool CbCbi(uint8_t protocol) { return protocol == 0x00 || protocol == 0x01; }

// Compares the whole 16-bit unit, so the high byte must be 0: bytes 41 00 pass as "A", while 41 01
// does not. Lower-case a to f are rejected too.
bool SerialCharacter(uint16_t c) { return (c >= 0x0030 && c <= 0x0039) || (c >= 0x0041 && c <= 0x0046); }

void NotCompliantLines(BotLog& log) {
  log.Info("**\n");
  log.Info("Serial number is not considered compliant with the Bootability specification.\n");
  log.Info("**\n");
}

// Returns kFailed so that a caller can log and leave in one statement. The format may hold at most
// one conversion, for a 32-bit value; without one, the default argument is simply ignored.
RETURN_CODE Row3(BotLog& log, const char* format, uint32_t value = 0) {
  log.Error(format, value);
  log.AssertUsb2(3);
  return kFailed;
}

// The characters of a serial number: the first one outside 0-9 and A-F is
// waived; twelve "0" at the end give a warning.
void CheckCharacters(BotLog& log, const DeviceCheckServices& services, std::span<const uint8_t> buffer,
                     uint32_t bLength) {
  // Takes off the two header bytes and counts 16-bit units: a bLength of 26 gives 12 characters,
  // in bytes 2 to 25. bLength must be at least 2, or the subtraction would wrap; the caller has
  // already checked it against kSerialLength. The loop also stops at the end of the buffer.
  const uint32_t count = (bLength - 2) / 2;
  std::vector<uint16_t> characters;
  for (uint32_t i = 0; i < count && 3 + 2 * i < buffer.size(); ++i) {
    const auto c = static_cast<uint16_t>(buffer[2 + 2 * i] | buffer[3 + 2 * i] << 8);
    log.Info("MSC Serial Number character [%d] = 0x%x\n", static_cast<int>(i), c);
    if (!SerialCharacter(c)) {
      log.Info("Invalid MSC Serial Number character\n");
      // The waiver helpers take a TransportServices, so an otherwise default one is made that
      // carries only the notice callback.
      TransportServices notices;
      notices.notice = services.notice;
      WarningBanner(log, notices, "Invalid MSC Serial Number character\n");
      AutoWaiver(log, notices, "5.1.3", 493);
      NotCompliantLines(log);
      // Ends at the first bad character, so a string yields at most one waiver and the check for
      // trailing zeros is skipped.
      return;
    }
    characters.push_back(c);
  }
  // The size test comes first because end() - 12 would be invalid on a shorter list.
  if (characters.size() >= kTrailingZeros &&
      std::all_of(characters.end() - kTrailingZeros, characters.end(), [](uint16_t c) { return c == 0x0030; }))
    log.Warning("Last 12 serial number values are 0x0000\n");
}

}  // namespace

// Judges one read of the string. An odd bLength or a wrong type fails, while a short length or a
// bad character is only waived. How much is checked depends on the number of bytes requested,
// since bytes that were not asked for say nothing about the device.
RETURN_CODE CheckSerialString(BotLog& log, const DeviceCheckServices& services, std::span<const uint8_t> buffer,
                              uint32_t requested, uint32_t& bootability) {
  // Nothing was read, so there is nothing to judge: this succeeds and leaves bootability alone.
  if (requested == 0 || buffer.empty()) return 0;
  const uint32_t bLength = buffer[0];
  log.Info("MSC Serial Number length = %d\n", static_cast<int>(bLength));
  if ((bLength & 1) != 0) return Row3(log, "Invalid MSC Serial Number length : Must be an even number\n");
  RETURN_CODE result = 0;
  if (bLength < kSerialLength) {
    log.Info("Invalid MSC Serial Number length : should be >= %d\n", static_cast<int>(kSerialLength));
    TransportServices notices;
    notices.notice = services.notice;
    WarningBanner(log, notices, "Invalid MSC Serial Number length\n");
    AutoWaiver(log, notices, "5.1.2", 492);
    NotCompliantLines(log);
  } else {
    // A one-byte read leaves byte 1 at the caller's fill value of 0, which would look like a wrong
    // descriptor type.
    if (requested >= 2 && buffer.size() >= 2) {
      log.Info("MSC Serial Number string descriptor type = 0x%x\n", buffer[1]);
      if (buffer[1] != kStringType) result = Row3(log, "Invalid string descriptor type : should be 0x%x\n", kStringType);
    }
    if (requested > 2) CheckCharacters(log, services, buffer, bLength);
  }
  // Reached on every path past the odd-length check, including the waived ones.
  bootability |= kBootSerialCharacters;
  return result;
}

// Reads the LANGID list of string 0 and prefers US English, falling back to the first entry.
// language is written only on success, so callers must test the result before using it.
RETURN_CODE ChooseLanguage(BotLog& log, RETURN_CODE rc, std::span<const uint8_t> buffer, uint32_t requested,
                           uint16_t& language) {
  // Capped at the buffer size, so the reads below stay inside it whatever count the transfer
  // reports.
  const uint32_t delivered = std::min<uint32_t>(Delivered(rc), static_cast<uint32_t>(buffer.size()));
  const uint32_t bLength = delivered == 0 ? 0 : buffer[0];
  // A list longer than the bytes asked for is read as far as it came.
  if (Failed(rc) || delivered == 0 || delivered < std::min(bLength, requested))
    return Row3(log, "Get string descriptor with LANGID : 0 failed\n");
  if ((bLength & 1) != 0 || bLength < 2) return Row3(log, "Invalid string descriptor length : %x\n", bLength);
  // A bLength of 2 is a bare header with an empty list. Past this line bLength is at least 4, so a
  // first entry exists.
  if (bLength == 2) return Row3(log, "Device does not support any lang ID\n");
  if (buffer[1] != kStringType) return Row3(log, "Invalid string descriptor type : %x\n", buffer[1]);
  // With 16 bytes requested and a bLength of 40, the list is read up to byte 15, which is seven
  // entries.
  const uint32_t end = std::min(bLength, delivered);
  // For the bytes 06 03 07 04 09 04 the language starts as 0x0407, and the loop then finds 0x0409
  // and takes that instead.
  language = static_cast<uint16_t>(buffer[2] | buffer[3] << 8);
  for (uint32_t at = 2; at + 1 < end; at += 2)
    if ((buffer[at] | buffer[at + 1] << 8) == kEnglishUs) language = kEnglishUs;
  log.Info("Using Language ID 0x%x\n", language);
  return 0;
}

// Applies the serial number rule of the protocol: bulk-only devices must have one, CB and CBI
// devices may leave it out. Only the first byte of the string is fetched here, to show that it
// exists and how long it claims to be.
RETURN_CODE CheckSerialForProtocol(BotLog& log, const DeviceCheckServices& services, uint8_t protocol,
                                   uint32_t& bootability) {
  RETURN_CODE result = 0;
  std::array<uint8_t, kDeviceDescriptorLength> device{};
  const RETURN_CODE read = services.deviceDescriptor(device.data(), kDeviceDescriptorLength);
  // A short read counts as a failure, because iSerialNumber is byte 16 of the 18-byte descriptor.
  if (Failed(read) || Delivered(read) < kDeviceDescriptorLength) {
    log.AssertUsb2(2);
    result = kFailed;
  } else {
    const uint8_t serial = device[16];
    log.Info("Serial Number string for MSC device : iSerialNumber = 0x%x\n", serial);
    if (serial == 0) {
      if (protocol == kBulkOnlyProtocol) {
        log.Error("Serial Number string is required for BOT device\n");
        log.AssertUsb2(491);
        result = kFailed;
      } else if (CbCbi(protocol)) {
        // With no serial number to judge, a CB or CBI device gets both serial bits at once.
        bootability |= kBootSerialCharacters | kBootSerialNumber;
      }
    } else {
      std::array<uint8_t, kLanguagesForProtocol> languages{};
      uint16_t language = 0;
      result = ChooseLanguage(log, services.stringDescriptor(0, 0, languages.data(), kLanguagesForProtocol), languages,
                              kLanguagesForProtocol, language);
      if (!Failed(result)) {
        std::array<uint8_t, 1> first{};
        if (Delivered(services.stringDescriptor(serial, language, first.data(), 1)) == 0) {
          log.Error("Failed to get Serial Number string  : 0x%x (LANGID 0x%x)\n", serial, language);
          log.AssertUsb2(3);
          result = kFailed;
        } else if (CbCbi(protocol) && first[0] != kSerialLength) {
          log.Error("Invalid MSC Serial Number length for CB/CBI devices: should be = %d\n",
                    static_cast<int>(kSerialLength));
          TransportServices notices;
          notices.notice = services.notice;
          AutoWaiver(log, notices, "5.1.2", 492);
        }
      }
    }
  }
  log.Info("Unconfiguring the device\n");
  // No path returns before this point, so the device is unconfigured after a failure as well. An
  // early return added above would break that.
  services.unconfigure();
  return result;
}

// Checks every field even after an error, so one run shows all of them. Bad fields raise
// assertions and withhold the bootability bit, but the return code is that of the serial number
// check alone.
RETURN_CODE CheckMscInterfaceFields(BotLog& log, const DeviceCheckServices& services,
                                    std::span<const uint8_t, 9> interface, uint32_t& bootability) {
  const uint8_t endpoints = interface[4];
  const uint8_t klass = interface[5];
  const uint8_t subclass = interface[6];
  const uint8_t protocol = interface[7];
  uint8_t valid = 0;
  log.Info("MSC Interface Class code = 0x%x\n", klass);
  if (klass == kMassStorageClass) {
    valid |= 1;
  } else {
    log.Error("Invalid MSC Interface Class code : must be 0x%x\n", kMassStorageClass);
    log.AssertUsb2(495);
  }
  log.Info("MSC Interface Sub Class code = 0x%x\n", subclass);
  if (subclass >= 0x01 && subclass <= 0x06) {
    valid |= 2;
  } else {
    log.Error("Invalid MSC Interface Sub Class code : must be 0x%x thru 0x%x\n", 1, 6);
    log.AssertUsb2(496);
  }
  log.Info("MSC Interface Protocol code = 0x%x\n", protocol);
  if (protocol == kBulkOnlyProtocol || CbCbi(protocol)) {
    valid |= 4;
  } else {
    log.Error("Invalid MSC Interface Protocol code : must be 0x%x, 0x%x, or 0x%x\n", kBulkOnlyProtocol, 0, 1);
    log.AssertUsb2(497);
  }
  log.Info("Number of endpoints for MSC Interface = %d\n", endpoints);
  if (endpoints < 2) {
    log.Error("Invalid number of endpoints for MSC Interface : must be %d or greater\n", 2);
    log.AssertUsb2(498);
  }
  // Protocol 0x00 also needs an interrupt endpoint, hence three. With fewer than two endpoints,
  // both messages appear.
  if (protocol == 0x00 && endpoints < 3) {
    log.Error("Invalid number of endpoints for MSC Interface : must be %d or greater\n", 3);
    log.AssertUsb2(499);
  }
  // Only an interface whose class, subclass and protocol are all valid counts.
  if (valid == 7) bootability |= kBootInterfaceFields;
  return CheckSerialForProtocol(log, services, protocol, bootability);
}

// Looks for the endpoints themselves instead of trusting the declared count, and reports each
// missing one. interfaceAt must be the offset of a complete interface descriptor inside block, as
// its protocol byte at offset 7 is read directly.
RETURN_CODE CheckMscEndpoints(BotLog& log, std::span<const uint8_t> block, size_t interfaceAt) {
  RETURN_CODE result = 0;
  if (!FindBulkEndpoint(block, interfaceAt, 1)) {
    log.Error("No valid Bulk-In endpoint found\n");
    log.AssertUsb2(498);
    result = kFailed;
  }
  if (!FindBulkEndpoint(block, interfaceAt, 0)) {
    log.Error("No valid Bulk-Out endpoint found\n");
    log.AssertUsb2(498);
    result = kFailed;
  }
  if (block[interfaceAt + 7] == 0x00 && !FindInterruptEndpoint(block, interfaceAt, 1)) {
    log.Error("No valid Interrupt-In endpoint found\n");
    log.AssertUsb2(499);
    result = kFailed;
  }
  return result;
}

// Failures are added to the caller's status, and the verdict at the end looks at that whole
// status, so an earlier failure also withholds the serial number bit.
void RunSerialNumberChecks(BotLog& log, const DeviceCheckServices& services, TEST_STATUS& status,
                           uint32_t& bootability) {
  std::array<uint8_t, kDeviceDescriptorLength> device{};
  const RETURN_CODE read = services.deviceDescriptor(device.data(), kDeviceDescriptorLength);
  if (Failed(read) || Delivered(read) < kDeviceDescriptorLength) {
    log.AssertUsb2(2);
    status |= TEST_STATUS_FAIL;
  } else {
    const uint8_t serial = device[16];
    log.Info("Serial Number string for MSC device : iSerialNumber = 0x%x\n", serial);
    if (serial != 0) {
      // A failed general string test marks the status but does not stop the reads below, which can
      // give more detail.
      if (Failed(services.testString(serial))) {
        log.Error("Failed validation of iSerialNumber : %x\n", serial);
        log.AssertUsb2(3);
        status |= TEST_STATUS_FAIL;
      }
      std::vector<uint8_t> buffer(kLongRead, 0);
      uint16_t language = 0;
      if (Failed(ChooseLanguage(log, services.stringDescriptor(0, 0, buffer.data(), kLongRead), buffer, kLongRead,
                                language))) {
        status |= TEST_STATUS_FAIL;
      } else {
        // Four reads: 1 byte, 2, bLength, and as much as the buffer holds. A
        // string descriptor is at most 255 bytes: the last read must bring
        // bLength bytes, not all it asked for.
        uint32_t bLength = 0;
        for (int step = 0; step < 4; ++step) {
          // Removes the previous read, so a short answer cannot pass on bytes left from an earlier
          // step.
          std::fill(buffer.begin(), buffer.end(), 0);
          // With a bLength of 26 the steps ask for 1, 2, 26 and 4096 bytes and need 1, 2, 26 and
          // 26.
          const uint32_t asked = step == 0 ? 1 : step == 1 ? 2 : step == 2 ? bLength : kLongRead;
          const uint32_t needed = step == 3 ? bLength : asked;
          const RETURN_CODE rc = services.stringDescriptor(serial, language, buffer.data(), static_cast<uint16_t>(asked));
          if (Failed(rc) || Delivered(rc) < needed) {
            log.Error("Failed to get Serial Number string  : 0x%x (LANGID 0x%x)\n", serial, language);
            log.AssertUsb2(3);
            status |= TEST_STATUS_FAIL;
            break;
          }
          // The length must stay the same from read to read. A mismatch fails the status, but the
          // content is still checked.
          if (step >= 2 && buffer[0] != bLength) {
            log.Error("Invalid MSC Serial Number length  : was 0x%x, expected 0x%x\n", buffer[0], bLength);
            log.AssertUsb2(3);
            status |= TEST_STATUS_FAIL;
          }
          // Taken from the second read and used as request size and expected length in the last
          // two. If it is 0, step 2 asks for nothing and CheckSerialString returns at once.
          if (step == 1) bLength = buffer[0];
          if (Failed(CheckSerialString(log, services, buffer, asked, bootability))) {
            status |= TEST_STATUS_FAIL;
            break;
          }
        }
      }
    }
  }
  if (TestStatusPassed(status)) {
    bootability |= kBootSerialNumber;
  } else {
    NotCompliantLines(log);
  }
}

}  // namespace bot
