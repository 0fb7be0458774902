// The kinds of suite a suite start serves: which module version lines it
// writes, how messages name the device under test ("A USB 2 Device ", "An
// Enhanced SuperSpeed Hub "), and the host-port line of the suites that may
// run on host ports only.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <string>
#include <vector>

class KXLogger;

// The kind of suite, one byte on every call of the suite starts.
enum tagKX_TEST_TYPE : uint8_t {
  KX_TEST_TYPE_USB2_DEVICE = 0,
  KX_TEST_TYPE_USB2_HUB = 1,
  KX_TEST_TYPE_HID = 2,
  KX_TEST_TYPE_OTG = 3,
  KX_TEST_TYPE_BOT = 4,
  KX_TEST_TYPE_UVC = 5,
  KX_TEST_TYPE_ANY_DEVICE = 6,
  KX_TEST_TYPE_PHDC = 9,
  KX_TEST_TYPE_UASP = 10,
  KX_TEST_TYPE_USB3_DEVICE = 11,
  KX_TEST_TYPE_USB3_HUB = 12,
  KX_TEST_TYPE_LINK = 14,
  KX_TEST_TYPE_ELECTRICAL = 16,
  KX_TEST_TYPE_MAUSB = 17,
  KX_TEST_TYPE_CONNECTOR = 18,
  KX_TEST_TYPE_BILLBOARD = 19,
  KX_TEST_TYPE_MAUSB_IP = 21,
  KX_TEST_TYPE_TYPEC_BRIDGE = 22,
  KX_TEST_TYPE_TYPEC_AUTH = 23,
  KX_TEST_TYPE_TYPEC_FUNCTIONAL = 24,
  KX_TEST_TYPE_AUDIO3 = 25,
  KX_TEST_TYPE_TUNNELED_USB3 = 32,
  KX_TEST_TYPE_TEST_DEVICE = 33,
  KX_TEST_TYPE_NONE = 255,
};

// How many host controllers a suite runs on: 0 one, 1 two (an SS/SSP-only
// controller and the one whose USB 2 ports pair with its ports).
using TS_HOST_COUNT = uint8_t;

namespace probeservices {

// The device word, a blank and the noun, then a trailing blank ("USB 2 Device
// "); "Device " for a kind without a word.
KX_EXPORT std::string KindText(uint8_t kind);
// "A " or "An " before the kind text, by how the word is spoken.
KX_EXPORT std::string KindTextWithArticle(uint8_t kind);
// The library files whose version lines a suite of this kind writes, in order.
KX_EXPORT std::vector<const char*> KindModules(uint8_t kind);
// Whether a suite of this kind needs a device under test (14, 16 and 24 may run
// on host ports only).
KX_EXPORT bool KindNeedsDevice(uint8_t kind);
// "%sTests will run on Host Ports." in bold dark blue; nothing without a logger.
KX_EXPORT void LogHostPortLine(KXLogger* logger, uint8_t kind);

}  // namespace probeservices
