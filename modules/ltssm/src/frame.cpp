// The entries, port sets and shared port procedures of the link tests.
#include "ltssm/frame.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <exception>

#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>

namespace ltssm {

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
  }
  va_end(args);
  return text;
}

void ThrowRunTime(const char* format, RETURN_CODE code) {
  if (format == nullptr) throw KXRunTimeException("Run time exception thrown");
  throw KXRunTimeException(Format(format, static_cast<uint32_t>(code)).c_str());
}

namespace {

constexpr const char* kInitFailed = "Test initialization failed.  Exiting test:  Error = 0x%08X";
constexpr uint32_t kAbortCodeBit = 0x10000000u;
constexpr uint32_t kAbortedCodeBit = 0x40000000u;

// The initialization of a test, with the operator abort armed; what it
// throws is caught by the caller. A failed one throws its line.
void Initialize(const EntryHooks& hooks) {
  const RETURN_CODE started = hooks.initialize ? hooks.initialize() : 0;
  if (started < 0) ThrowRunTime(kInitFailed, started);
}

// Runs `work` with the operator abort armed and turns a KXRunTimeException
// it throws into the abort bit and one line at abort severity. True when it
// ran to its end. Exceptions of any other kind leave the test to the engine.
bool Guarded(LinkRig& rig, TEST_STATUS& status, const std::function<void()>& work) {
  try {
    CExceptionSwitch armed;
    work();
    return true;
  } catch (const KXRunTimeException& e) {
    status |= kAbort;
    rig.Log(kAbort, e.what());
  }
  return false;
}

}  // namespace

TEST_STATUS BodyStatus(TEST_STATUS status, RETURN_CODE code) {
  const auto bits = static_cast<uint32_t>(code);
  if (bits & kAbortCodeBit) status |= kAbort;
  if (code < 0 && (bits & kAbortedCodeBit) == 0) status |= kFail;
  return status;
}

TEST_STATUS RunHelperEntry(LinkRig& rig, const EntryHooks& hooks, const std::function<void()>& body,
                           bool loggedStatus) {
  // The abort bit is or-ed, never added: a failed initialization marks it
  // once, however many places note it.
  TEST_STATUS status = kStatusStart;
  Guarded(rig, status, [&] {
    Initialize(hooks);
    body();
  });
  if (loggedStatus) return hooks.stop ? hooks.stop(nullptr) : status;
  return hooks.stop ? hooks.stop(&status) : status;
}

TEST_STATUS RunPortTestEntry(LinkRig& rig, const EntryHooks& hooks, const std::function<RETURN_CODE()>& body) {
  if (!hooks.hasServices || !hooks.hasLogger) {
    if (hooks.hasLogger) {
      if (hooks.clearLog) hooks.clearLog();
      rig.Log(kAbort, "Invalid arguments received\n");
      if (!hooks.hasDevice) rig.Log(kAbort, "No Device Object\n");
    }
    rig.DoUpdate();
    return hooks.validatePointerFail ? hooks.validatePointerFail(kAbort) : kAbort;
  }
  TEST_STATUS status = kStatusStart;
  if (hooks.hasDevice) {
    const bool started = Guarded(rig, status, [&] { Initialize(hooks); });
    if (!started) return hooks.stop ? hooks.stop(&status) : status;
  }
  // Outside the guarded region: an operator abort raises nothing, and what
  // the body throws leaves the test to the engine.
  status = BodyStatus(status, body());
  return hooks.stop ? hooks.stop(&status) : status;
}

// ---------------------------------------------------------------- port sets

PortSet DeviceOrHostSet(LinkRig& rig) {
  PortSet set;
  set.hub = rig.HasDevice() && rig.DeviceIsHub();
  const uint32_t count = set.hub ? rig.DevicePortCount() : rig.RootPortCount();
  for (uint32_t n = 1; n <= count; ++n) {
    if (LinkPort* port = set.hub ? rig.DevicePort(n) : rig.RootPort(n)) set.ports.push_back(port);
  }
  return set;
}

DownstreamSet BuildDownstreamSet(LinkRig& rig) {
  DownstreamSet set;
  uint32_t count = 0;
  bool fromHub = false;
  if (rig.HasDevice()) {
    uint8_t ports = 0;
    set.code = rig.ReadHubDescriptor(ports);
    if (set.code < 0) rig.Log(kError, "Couldn't get hub descriptor.");
    count = ports;
    fromHub = rig.DeviceIsHub();
  } else {
    count = rig.RootPortCount();
  }
  for (uint32_t n = 1; n <= count; ++n) {
    if (LinkPort* port = fromHub ? rig.DevicePort(n) : rig.RootPort(n)) set.ports.push_back(port);
  }
  return set;
}

ScopeSet BuildScopeSet(LinkRig& rig) {
  ScopeSet set;
  set.hubs = rig.CollectHubs();
  if (set.hubs == 0) {
    rig.Log(kInfo, "Testing host downstream ports.  No hubs are attached.  ");
  } else {
    set.hub = !SelectPortScope(rig);
    rig.Log(kInfo, Format("Testing %s downstream ports.\n", set.Name()));
  }
  if (!set.hub) {
    const uint32_t count = rig.RootPortCount();
    for (uint32_t n = 1; n <= count; ++n) {
      if (LinkPort* port = rig.RootPort(n)) set.ports.push_back(port);
    }
    return set;
  }
  for (uint32_t h = 0; h < set.hubs; ++h) {
    const uint32_t count = rig.HubPortCount(h);
    for (uint32_t n = 1; n <= count; ++n) {
      if (LinkPort* port = rig.HubPort(h, n)) set.ports.push_back(port);
    }
  }
  return set;
}

// ---------------------------------------------------------------- procedures

bool SelectPortScope(LinkRig& rig) {
  const std::vector<std::string> items = {"Test host ports", "Test downstream ports of hubs connected directly to host"};
  return rig.SelectFromList("Select ports for USB Type-C Functional Helpers", items, 0) == 0;
}

namespace {

struct ChangeBit {
  uint32_t mask;
  const char* line;
  uint32_t cleared;
};

// The positions are PORTSC's change bits; a hub port's status double word
// carries its change word in the same upper half.
constexpr std::array<ChangeBit, 7> kChangeBits = {{
    {0x00020000u, "Clearing Connect Status Change bit\n", selector::kCConnection},
    {0x00100000u, "Clearing Over Current Change bit\n", selector::kCOverCurrent},
    {0x00800000u, "Clearing Port Config Error Change bit\n", selector::kCConfigError},
    {0x00040000u, "Clearing Port Enable Disable Change bit\n", selector::kCEnable},
    {0x00400000u, "Clearing Port Link State Change bit\n", selector::kCLinkState},
    {0x00200000u, "Clearing Port Reset Change Bit\n", selector::kCReset},
    {0x00080000u, "Clearing Warm Port Reset Change bit\n", selector::kCBhReset},
}};

constexpr uint32_t kPortEnabled = 0x2u;
constexpr uint32_t kLinkStateChange = 0x00400000u;
constexpr uint32_t kLinkStateMask = 0x1E0u;
constexpr uint32_t kInactiveState = 0x0C0u;  // link state 6, SS.Inactive
constexpr uint32_t kWarmResetWrite = 0x80400000u;  // WPR, and PLC written 1 to clear it
constexpr uint32_t kWarmResetMs = 110;

}  // namespace

void ClearPortChangeBits(LinkRig& rig, LinkPort* port) {
  if (port == nullptr) return;
  const uint8_t number = port->Number();
  const uint32_t status = port->Status();
  bool any = false;
  for (const ChangeBit& bit : kChangeBits) {
    if ((status & bit.mask) == 0) continue;
    any = true;
    rig.Log(kInfo, bit.line, true);
    (void)port->ClearFeature(bit.cleared);
  }
  if (!any) return;
  rig.Log(kInfo, Format("After clearing change bits Port#%d portsc=0x%x\n", number, port->Status()), true);
  rig.Log(kInfo, Format("After second GetPortStatus Port#%d portsc=0x%x\n", number, port->Status()), true);
}

void WarmResetInactivePort(LinkRig& rig, LinkPort* port) {
  if (port == nullptr || !port->IsSuperSpeed()) return;
  const uint8_t number = port->Number();
  const uint32_t status = port->Status();
  if ((status & kLinkStateChange) == 0 || (status & kLinkStateMask) != kInactiveState) return;
  if (!port->IsRootPort()) return;
  rig.Log(kInfo, Format("Port #%d in Inactive state.  Resetting port\n", number));
  // PED is written 0: a 1 there would disable the port.
  (void)port->WriteStatus((status & ~kPortEnabled) | kWarmResetWrite);
  rig.Sleep(kWarmResetMs);
  rig.Log(kInfo, Format("Port #%d portsc after warm reset 0x%0x.\n", number, port->Status()));
}

void LogDescriptorWarning(LinkRig& rig, RETURN_CODE code) {
  rig.Log(kInfo, Format("Warning - GetDescriptor failed with error %s (%08X)\n", rig.ErrorText(code).c_str(),
                        static_cast<uint32_t>(code)));
}

}  // namespace ltssm
