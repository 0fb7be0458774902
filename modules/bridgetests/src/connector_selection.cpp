// Which connectors a bridge suite runs its connector tests on: the bitmaps of
// the bridge's connectors and of those the operator can reach, and the flags
// the suite's conditions test for one connector number. And what the module
// holds for its whole life: the wake-event tables.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchcore/Logger.h>
#include <benchcore/TextFormat.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <probeservices/config_descriptor.h>

#include "bridgetests/connector_selection.h"
#include "bridgetests/policy_manager.h"
#include "bridge_internal.h"

namespace {

// Turns the bridge's descriptor and the operator's answers into two 16-bit maps in which bit n
// stands for connector n. Bridge_GetConnectorNumbers reads the device's own map, asks the operator
// which connectors exist, and then asks which of those can be reached, so the second map is a
// subset of the first. Nothing is kept here between calls: the caller holds both maps and hands
// them by value to Bridge_IsNumberOfConnector, which tests one bit in each. A null output pointer
// ends either call with kAbortStatus before anything is written.
constexpr TEST_STATUS kAbortStatus = static_cast<TEST_STATUS>(0x40000000u);
// The top bit of a uint16_t map; numbering starts at 1, so the operator's choice leaves bit 0
// clear.
constexpr unsigned kHighestConnector = 15;
constexpr size_t kMaskOffset = 4;  // bmConnectorMask in the Bridge Capability descriptor
constexpr uint32_t kConnectorLineColour = 0x3F0000;

void Info(CXhciHelper& helper, const char* text) {
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "%s", text);
}

TEST_STATUS Refuse(CXhciHelper& helper, const char* text) {
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ABORT, "%s", text);
  return kAbortStatus;
}

// The operator's choice among the items (none without an operator); each
// chosen index within the list once.
std::vector<uint32_t> Choose(CXhciHelper& helper, const char* prompt, const PromptNarrowItems& items) {
  std::vector<uint32_t> chosen;
  CUserInput* input = helper.UserInput();
  if (input == nullptr) return chosen;
  PromptSelections* selections = nullptr;
  // Waits without a time limit. Whether there was an answer is judged by the pointer alone, which
  // stays null if no list was delivered.
  input->GetMultipleSelectionsFromList(prompt, &items, &selections, kx::platform::kInfinite, nullptr, nullptr);
  if (selections == nullptr) return chosen;
  // Callers use the index to compute a shift or to look up a vector, so one past the list must not
  // get through. They OR the results together, so order and repeats do not matter.
  for (uint32_t index : *selections)
    if (index < items.size()) chosen.push_back(index);
  return chosen;
}

}  // namespace

namespace {
// Built when the module is loaded, gone when it is unloaded.
const std::map<uint8_t, std::string> kWakeEventNames = {
    {7, "PD Hard Reset"}, {12, "PD Power Direction Change"}, {14, "Connection Status Change"}};
// Keyed by the same three event numbers as kWakeEventNames; a new event needs an entry in both
// maps.
const std::map<uint8_t, std::string> kWakeEventActions = {{7, "by generating a Hard Reset"},
                                                          {12, "by changing the PD Power Direction"},
                                                          {14, "by connecting or disconnecting a device"}};
}  // namespace

// The map is const, so callers look up with find or at; operator[] would not compile.
const std::map<uint8_t, std::string>& WakeEventNames() { return kWakeEventNames; }
const std::map<uint8_t, std::string>& WakeEventActions() { return kWakeEventActions; }

// Logs the map as a list of numbers and as a row of digits with bit 0 at the left. For 0x0006 and
// the label "Connector" it gives "Connectors selected: 1, 2." and "0110 0000 0000 0000"; the
// plural s comes from the format, so labels are passed in the singular.
void LogConnectorBitmap(CXhciHelper& helper, uint16_t bitmap, const char* label) {
  std::string text = "0000 0000 0000 0000";
  std::string list;
  for (unsigned bit = 0; bit < 16; ++bit) {
    if ((bitmap & (1u << bit)) == 0) continue;
    if (!list.empty()) list += ", ";
    list += std::to_string(bit);
    // Adding bit / 4 steps over the blanks between groups: bit 5 lands at index 6, and bit 15 at
    // 18, the last character.
    text[bit + bit / 4] = '1';
  }
  KXLogger* logger = helper.GetLogger();
  if (bitmap == 0)
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "%ss selected: none.", label);
  else
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "%ss selected: %s.", label, list.c_str());
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  (%s bitmap: %s)", label, text.c_str());
  if (bitmap != 0) CUIUpdate::DoUpdate(false, false);
}

// The operator's choice is what the caller receives; the device's map serves only to warn of a
// mismatch. Without an operator both maps come back as 0 and the call still returns 1. If the
// descriptor is not found, the call is refused before any prompt and both outputs stay unwritten.
KX_EXTERN_C TEST_STATUS Bridge_GetConnectorNumbers(tagKX_IOPTRS* context, uint8_t /*unused*/, uint8_t configIndex,
                                                   uint16_t* connectors, uint16_t* accessible) {
  CBridgeXhciHelper helper(context);
  if (connectors == nullptr) return Refuse(helper, "Invalid argument: NULL Connector Bitmap pointer.");
  if (accessible == nullptr) return Refuse(helper, "Invalid argument: NULL Accessible Connector pointer.");
  Info(helper, "Get the Connector bitmap from the Bridge Capability Descriptor.");
  CConfigDescriptor configuration(helper, configIndex, false);
  configuration.SetDevice(helper.GetDevice());
  configuration.ReadDescriptors(0);  // an unreadable configuration has no such descriptor
  const std::vector<checkkit::DescriptorView> views = bridge::DescriptorsOf(configuration.GetRange());
  // Points into views, which must therefore stay unchanged until the mask has been read.
  const checkkit::DescriptorView* capability = nullptr;
  for (const checkkit::DescriptorView& view : views) {
    if (view.Type() == bridge::kBridgeCapabilityType) {
      capability = &view;
      break;
    }
  }
  if (capability == nullptr)
    return Refuse(helper, "Couldn't find Bridge Capability descriptor for USB Type-C\u2122 Bridge device. Exiting...");
  const uint16_t deviceMask = capability->U16(kMaskOffset);
  LogConnectorBitmap(helper, deviceMask, "Connector");

  Info(helper, "Get the Connector bitmap from the user.");
  PromptNarrowItems items;
  for (unsigned n = 1; n <= kHighestConnector; ++n) items.push_back("Connector " + std::to_string(n));
  uint16_t chosen = 0;
  // Item 0 is Connector 1, hence index + 1: choosing items 0 and 2 sets bits 1 and 3, giving
  // 0x000A.
  for (uint32_t index : Choose(helper, "Select the Connector Numbers for all Connectors on the USB Type-C\u2122 Bridge Under Test.",
                               items))
    chosen = static_cast<uint16_t>(chosen | (1u << (index + 1)));
  *connectors = chosen;
  LogConnectorBitmap(helper, chosen, "Connector");
  if (chosen != deviceMask)
    KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_WARNING,
                           "Connector bitmap mismatch: user supplied (0x%04X), device supplied (0x%04X).",
                           static_cast<unsigned>(chosen), static_cast<unsigned>(deviceMask));

  PromptNarrowItems offered;
  // Runs parallel to offered, because a position in the shorter list no longer tells the connector
  // number. With 0x000A chosen, index 1 is Connector 3, and numbers[1] gives bit 3.
  std::vector<unsigned> numbers;
  for (unsigned n = 1; n <= kHighestConnector; ++n) {
    if ((chosen & (1u << n)) == 0) continue;
    offered.push_back("Connector " + std::to_string(n));
    numbers.push_back(n);
  }
  uint16_t reachable = 0;
  for (uint32_t index : Choose(helper, "Select the Connector Numbers for all Connectors that are accessible to the user.",
                               offered))
    reachable = static_cast<uint16_t>(reachable | (1u << numbers[index]));
  *accessible = reachable;
  LogConnectorBitmap(helper, reachable, "Accessible Connector");
  return 1;
}

// The two flags are worked out independently: connector 3 with connectors 0x000A and accessible
// 0x0002 is a connector but not accessible. A number without a connector is a normal answer,
// logged and returned with 1.
KX_EXTERN_C TEST_STATUS Bridge_IsNumberOfConnector(tagKX_IOPTRS* context, uint8_t connector, uint16_t connectors,
                                                   uint8_t* isConnector, uint16_t accessible, uint8_t* isAccessible) {
  CBridgeXhciHelper helper(context);
  if (isConnector == nullptr) return Refuse(helper, "Invalid argument: NULL Connector Number pointer.");
  // Written through as well: a suite that passes no variable is refused, not crashed.
  if (isAccessible == nullptr) return Refuse(helper, "Invalid argument: NULL Accessible Connector pointer.");
  // Must be tested before the shifts below, since shifting a 32-bit value by 32 or more is
  // undefined; numbers from 16 up give 0 in both flags.
  const bool inRange = connector < 16;
  *isAccessible = inRange && (accessible & (1u << connector)) != 0 ? 1 : 0;
  *isConnector = inRange && (connectors & (1u << connector)) != 0 ? 1 : 0;
  char text[96];
  if (*isConnector == 0)
    std::snprintf(text, sizeof text, "There is no connector #%u.", static_cast<unsigned>(connector));
  else
    std::snprintf(text, sizeof text, "\n\nConnector #%u is %saccessible to the user.", static_cast<unsigned>(connector),
                  *isAccessible != 0 ? "" : "not ");
  // DoWrite is called on the logger itself, so a null one has to be skipped; the flags are already
  // set by then.
  if (KXLogger* logger = helper.GetLogger()) {
    CFormatInfo format(KX_TEXT_BOLD);
    format.setColor(static_cast<COLORREF>(kConnectorLineColour));
    logger->DoWrite(TEST_STATUS_INFO, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_INFO), &format, text);
  }
  return 1;
}
