// The checks of the interface descriptor and serial number tests: the fields
// and endpoints of a mass-storage interface, and the serial number rules
// (a bulk-only device has one; it is even in length, at least 12 characters
// of 0-9 and A-F, not ending in twelve "0"). The device is reached through
// `DeviceCheckServices`, so each check runs in unit tables over byte fixtures.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "bulkonlytests/transport.h"

namespace bot {

// Bootability bits these checks own.
inline constexpr uint32_t kBootSerialCharacters = 0x01;
inline constexpr uint32_t kBootSerialNumber = 0x02;
inline constexpr uint32_t kBootInterfaceFields = 0x04;

inline constexpr uint8_t kBulkOnlyProtocol = 0x50;
inline constexpr uint32_t kSerialLength = 26;  // bLength of 12 characters

struct DeviceCheckServices {
  // GET_DESCRIPTOR(DEVICE) and GET_DESCRIPTOR(STRING) into `buffer` for
  // `length` bytes: the bytes delivered, or a failure.
  std::function<RETURN_CODE(uint8_t* buffer, uint16_t length)> deviceDescriptor;
  std::function<RETURN_CODE(uint8_t index, uint16_t languageId, uint8_t* buffer, uint16_t length)> stringDescriptor;
  // The string at `index` read in every language and checked (the probe
  // services' own test); 0 when it passed.
  std::function<RETURN_CODE(uint8_t index)> testString;
  // The device put into the addressed state.
  std::function<void()> unconfigure;
  // The notices of a Debug run (banners, waivers); may be empty.
  std::function<void(const char* text)> notice;
};

// The bytes a read delivered (0 after a failure).
constexpr uint32_t Delivered(RETURN_CODE rc) { return Failed(rc) ? 0 : static_cast<uint32_t>(rc) & 0xFFFFFFu; }

// The serial number string descriptor as read with `requested` bytes asked
// (`buffer` holds what came, zeros after it): its length, type and
// characters. 0, or 0x80000000 after an odd length or a wrong type.
KX_EXPORT RETURN_CODE CheckSerialString(BotLog& log, const DeviceCheckServices& services,
                                        std::span<const uint8_t> buffer, uint32_t requested, uint32_t& bootability);

// String descriptor 0 as read (`rc`, with `requested` bytes asked into
// `buffer`): its LANGIDs checked (row 3) and the language chosen, 0409h when
// listed, else the first. 0 or 0x80000000.
KX_EXPORT RETURN_CODE ChooseLanguage(BotLog& log, RETURN_CODE rc, std::span<const uint8_t> buffer, uint32_t requested,
                                     uint16_t& language);

// The serial number rules that depend on the interface protocol; ends with
// the device unconfigured.
KX_EXPORT RETURN_CODE CheckSerialForProtocol(BotLog& log, const DeviceCheckServices& services, uint8_t protocol,
                                             uint32_t& bootability);

// An interface descriptor's class, subclass, protocol and endpoint count;
// the result is that of the protocol's serial number check.
KX_EXPORT RETURN_CODE CheckMscInterfaceFields(BotLog& log, const DeviceCheckServices& services,
                                              std::span<const uint8_t, 9> interface, uint32_t& bootability);

// The interface's first Bulk-In and Bulk-Out endpoints (and Interrupt-In for
// protocol 00h), searched to the end of the configuration block.
KX_EXPORT RETURN_CODE CheckMscEndpoints(BotLog& log, std::span<const uint8_t> block, size_t interfaceAt);

// The serial number test after its configuration: the device descriptor
// (row 2), the string's own checks, the languages, and the string read four
// times, each checked. The status takes fail for a failing row.
KX_EXPORT void RunSerialNumberChecks(BotLog& log, const DeviceCheckServices& services, TEST_STATUS& status,
                                     uint32_t& bootability);

}  // namespace bot
