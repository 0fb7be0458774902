// TD 10.11: the hub reports no local power change or loss, every port starts
// powered, ClearPortFeature(PORT_POWER) turns off exactly the port it names
// and SetPortFeature(PORT_POWER) turns on exactly the port it names; ganged
// and individually switched hubs are judged alike. TD 10.14: a powered-off
// port ignores a hot and a warm reset.
#include <corekit/exceptions.h>

#include "format.h"
#include "sshubtests/power_tests.h"
#include "sshubtests/upstream_link.h"

namespace sshub {

namespace {

const char* const kStars = "***********************************************************************";

void Refresh(const OperatorPrompts& prompts) {
  if (prompts.update) prompts.update(false, false);
}

// The wait after a power switch: 2 x bPwrOn2PwrGood ms, or a fixed wait
// with its own line where the hub gives no time (none at all for `noFixed`).
enum class FixedWait { Start, Signal, None };

void PowerWait(checkkit::CheckLog& log, const PortPowerServices& s, uint8_t powerOnToGood, FixedWait fixed, uint8_t port) {
  if (powerOnToGood != 0) {
    const uint32_t ms = 2u * powerOnToGood;
    log.Info("Waiting %dms for port power to change.", static_cast<int>(ms));
    Refresh(s.prompts);
    s.clock.sleepMs(ms);
    return;
  }
  if (fixed == FixedWait::None) return;
  log.Info(fixed == FixedWait::Start ? "Waiting %dms for port %d to start signaling Warm Reset"
                                     : "Waiting %dms for port %d to signal Warm Reset",
           static_cast<int>(kFixedPowerWaitMs), static_cast<int>(port));
  s.clock.sleepMs(kFixedPowerWaitMs);
}

// A port's status word; `first`: the read of the first round, which names
// the port without its label.
uint32_t ReadPort(const PortPowerServices& s, uint8_t n, bool first = false) {
  uint32_t word = 0;
  if (const RETURN_CODE read = s.portStatus(n, word); read < 0) {
    if (first) ThrowRunTime("GetPortStatus(%d) failed.  tsStatus = 0x%08x", static_cast<int>(n), static_cast<uint32_t>(read));
    ThrowRunTime("GetPortStatus(portNumber=%d) failed.  tsStatus = 0x%08x", static_cast<int>(n),
                 static_cast<uint32_t>(read));
  }
  return word;
}

bool Has(uint32_t word, uint32_t bit) { return (word & bit) != 0; }

}  // namespace

// ---- TD 10.11 ----

void RunPortPowerTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const PortPowerServices& s,
                      uint8_t portArgument, uint8_t ports, uint16_t inaccessible) {
  if (PortMarked(inaccessible, portArgument)) {
    log.Info("User reports that port %u is inaccessible.  Skipping this test.", static_cast<uint32_t>(portArgument));
    return;
  }
  if (!s.isHub) ThrowRunTime("Device Under Test is not a hub\n");
  const uint8_t port = s.selectPort(portArgument, ports);
  RequireSelectedPort(port, ports);
  if (!s.hasPort(port)) ThrowRunTime("Unable to get port object %d.", static_cast<int>(port));
  uint16_t wanted = 0;
  SetMaskBit(wanted, port);
  if (s.deviceConfiguration(wanted, inaccessible) < 0) ThrowRunTime("Aborted by user.");

  log.Info("Reading Enhanced SuperSpeed Hub Descriptor for device details.\n");
  Refresh(s.prompts);
  uint8_t powerOnToGood = 0;
  uint16_t characteristics = 0;
  if (const RETURN_CODE read = s.hubDescriptor(powerOnToGood, characteristics); read < 0) {
    ThrowRunTime("  GetHubDescriptor request failed.  Error = 0x%08X", static_cast<uint32_t>(read));
  }
  log.Info("%s", kStars);
  log.Info("Testing port %d\n\n", static_cast<int>(port));
  log.Info("hubDescriptor.bPwrOn2PwrGood = %d (%dms)", static_cast<int>(powerOnToGood), 2 * powerOnToGood);
  log.Info("hubDescriptor.wHubCharacteristics = 0x%04X", static_cast<uint32_t>(characteristics));
  const bool switching = powerOnToGood > 0;
  log.Info("\n - Hub %s support power switching.", switching ? "DOES" : "does NOT");
  if (switching) {
    log.Info("   - Hub implements %s.", s.gangPowered ? "single gang power switching (all the ports at once)"
                                                      : "individual port power switching");
  }
  log.Info(" - Hub %s self-powered.", s.selfPowered ? "IS" : "is NOT");
  log.Info(" - Hub MaxPower = %d.\n\n", static_cast<int>(s.maxPower));
  log.Info("%s\n\n", kStars);
  Refresh(s.prompts);

  // The hub's own power.
  log.Info("Checking hub's local power status.");
  Refresh(s.prompts);
  uint32_t hub = 0;
  if (s.hubStatus(hub) < 0) ThrowRunTime("GetHubStatus request failed.");
  if (Has(hub, 1u << 16)) {
    log.Line(TEST_STATUS_FAIL, "Local Power Change does not equal 0");
    status.Fail();
  }
  if (Has(hub, 1u)) {
    log.Line(TEST_STATUS_FAIL, "Local Power Status does not equal 0");
    status.Fail();
  }

  // Every port starts powered.
  Refresh(s.prompts);
  const uint8_t count = s.portCount;
  for (uint32_t n = 1; n <= count; ++n) {
    if (!Has(ReadPort(s, static_cast<uint8_t>(n), true), portbit::kPower)) {
      log.Line(TEST_STATUS_FAIL, "PORT_POWER is still zero on port %d.", static_cast<int>(n));
      status.Fail();
    }
  }

  // The port under test off, and no other.
  log.Info("Disabling power for port %d.", static_cast<int>(port));
  Refresh(s.prompts);
  if (const RETURN_CODE off = s.portPower(port, false); off < 0) {
    ThrowRunTime("ClearPortFeature(PORT_POWER, portNumber=%d), (PORT_POWER=OFF) failed.  tsStatus = 0x%08x",
                 static_cast<int>(port), static_cast<uint32_t>(off));
  }
  PowerWait(log, s, powerOnToGood, FixedWait::Start, port);
  log.Info("Checking power state for port %d.", static_cast<int>(port));
  Refresh(s.prompts);
  for (uint32_t n = 1; n <= count; ++n) {
    const uint32_t word = ReadPort(s, static_cast<uint8_t>(n));
    if (n == port) {
      if (Has(word, portbit::kPower)) {
        log.Line(TEST_STATUS_FAIL, "PORT_POWER is still one on port %d.", static_cast<int>(n));
        status.Fail();
      }
      // The CCS lines fail the test by themselves; the status word takes only the PP findings.
      if (Has(word, portbit::kConnection)) {
        log.Line(TEST_STATUS_FAIL, "CCS = 1 on port with PP=0; port #%d\n", static_cast<int>(n));
      }
    } else if (!Has(word, portbit::kPower)) {
      log.Line(TEST_STATUS_FAIL, "PORT_POWER is off on port %d\n", static_cast<int>(n));
      status.Fail();
    }
  }

  // Every other port off as well.
  log.Info("Disabling power for the rest of the ports.");
  Refresh(s.prompts);
  for (uint32_t n = 1; n <= count; ++n) {
    if (n == port) continue;
    if (s.portPower(static_cast<uint8_t>(n), false) < 0) {
      log.Line(TEST_STATUS_FAIL, "ClearPortFeature(PORT_POWER) failed on port %d\n", static_cast<int>(n));
      status.Fail();
    }
  }
  for (uint32_t n = 1; n <= count; ++n) {
    const uint32_t word = ReadPort(s, static_cast<uint8_t>(n));
    if (Has(word, portbit::kPower)) {
      log.Line(TEST_STATUS_FAIL, "PP=1 on port #%d.\n", static_cast<int>(n));
      status.Fail();
    }
    if (Has(word, portbit::kConnection)) {
      log.Line(TEST_STATUS_FAIL, "CCS = 1 on port with PP=0; port #%d\n", static_cast<int>(n));
    }
  }

  // The port under test on, and no other.
  log.Info("\nEnabling power on port #%d.", static_cast<int>(port));
  Refresh(s.prompts);
  if (s.portPower(port, true) < 0) log.Error("SetPortFeature(PORT_POWER) failed for port %d\n", static_cast<int>(port));
  PowerWait(log, s, powerOnToGood, FixedWait::Signal, port);
  for (uint32_t n = 1; n <= count; ++n) {
    const uint32_t word = ReadPort(s, static_cast<uint8_t>(n));
    if (n != port) {
      if (Has(word, portbit::kPower)) {
        log.Line(TEST_STATUS_FAIL, "PP=1 on port #%d.\n", static_cast<int>(n));
        status.Fail();
      }
      if (Has(word, portbit::kConnection)) {
        log.Line(TEST_STATUS_FAIL, "CCS = 1 on port #%d.\n", static_cast<int>(n));
      }
    } else if (!Has(word, portbit::kPower)) {
      log.Line(TEST_STATUS_FAIL, "PP=0 on port %d\n", static_cast<int>(n));
      status.Fail();
    }
  }

  // Every port on again, one at a time: the ports above stay off meanwhile.
  log.Info("Enabling power on all other ports.\n");
  for (uint32_t k = 1; k <= count; ++k) {
    log.Info("Powering on port %d\n", static_cast<int>(k));
    if (const RETURN_CODE on = s.portPower(static_cast<uint8_t>(k), true); on < 0) {
      ThrowRunTime("SetPort Feature(PORT POWER, portNumber=%d) failed.  tsStatus = 0x%08x", static_cast<int>(k),
                   static_cast<uint32_t>(on));
    }
    PowerWait(log, s, powerOnToGood, FixedWait::None, port);
    for (uint32_t n = k + 1u; n <= count; ++n) {
      if (n == port) continue;
      if (Has(ReadPort(s, static_cast<uint8_t>(n)), portbit::kPower)) {
        log.Line(TEST_STATUS_FAIL, "PP=1 on port #%d.\n", static_cast<int>(n));
        status.Fail();
      }
    }
  }
  Refresh(s.prompts);
}

// ---- TD 10.14 ----

namespace {

// One reset of the powered-off port and the status it must leave: Rx.Detect,
// no power, no connection, no reset, not enabled, no change.
void ResetCheck(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const PoweredOffResetServices& s, uint8_t port,
                bool warm) {
  const char* name = warm ? "BH_PORT_RESET" : "PORT_RESET";
  const int n = port;
  log.Info("Send SetPortFeature(%s) for port %d.", name, n);
  if (const RETURN_CODE sent = s.portFeature(port, warm ? kBhPortResetFeature : kPortResetFeature, true); sent < 0) {
    ThrowRunTime("SetPortFeature(%s) failed on port %d.  Error = 0x%08X.", name, n, static_cast<uint32_t>(sent));
  }
  s.clock.sleepMs(1000);
  uint32_t word = 0;
  if (const RETURN_CODE read = s.portStatus(port, word); read < 0) {
    ThrowRunTime("GetPortStatus failed on port %d after SetPortFeature(%s).  Error = 0x%08X.", n, name,
                 static_cast<uint32_t>(read));
  }
  log.Info("PortStatus is 0x%08X after SetPortFeature(%s).", word, name);
  const auto deviation = [&](const std::string& line) {
    log.Error("%s", line.c_str());
    log.AssertUsb3(473);
    status.Fail();
  };
  if (const uint32_t pls = portbit::LinkState(word); pls != kRxDetect) {
    deviation(Printf("PLS is %d after SetPortFeature(%s).", static_cast<int>(pls), name));
  }
  struct Bit {
    const char* label;
    uint32_t mask;
  };
  for (const Bit& bit : {Bit{"PP", portbit::kPower}, Bit{"CCS", portbit::kConnection}, Bit{"PR", portbit::kReset},
                         Bit{"PE", portbit::kEnabled}}) {
    if (Has(word, bit.mask)) deviation(Printf("%s is %d after SetPortFeature(%s).", bit.label, 1, name));
  }
  if (const uint32_t change = word >> 16; change != 0) {
    deviation(Printf("Status change bits are 0x%X after SetPortFeature(%s).", change, name));
  }
}

}  // namespace

void RunPoweredOffResetTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const PoweredOffResetServices& s,
                            uint8_t portArgument, uint8_t ports, uint16_t inaccessible) {
  log.Info("Testing port %d.", static_cast<int>(portArgument));
  if (!s.isHub) ThrowRunTime("Device Under Test is not a hub\n");
  uint8_t count = 0;
  if (const RETURN_CODE read = s.hubDescriptor(count); read < 0) {
    ThrowRunTime("Failed to get hub descriptor.  Error = 0x%08X.", static_cast<uint32_t>(read));
  }
  if (PortMarked(inaccessible, portArgument)) {
    log.Info("User declares port %d is inaccessible, skipping this test.", static_cast<int>(portArgument));
    return;
  }
  const uint8_t port = s.selectPort(portArgument, ports);
  RequireSelectedPort(port, ports);
  if (!s.hasPort(port)) ThrowRunTime("Unable to get port object %d.", static_cast<int>(port));
  uint16_t wanted = 0;
  SetMaskBit(wanted, port);
  if (s.deviceConfiguration(wanted, inaccessible) < 0) ThrowRunTime("Aborted by user.");

  // One pass per port of the hub, each on its own port n, as its lines name
  // it: every port is powered off, the port under test among them. Only the
  // port under test gets its power back at the end; the others stay off.
  for (uint32_t n = 1; n <= count; ++n) {
    if (const RETURN_CODE off = s.portFeature(static_cast<uint8_t>(n), kPortPowerFeature, false); off < 0) {
      ThrowRunTime("ClearPortFeature(PORT_POWER) failed on port %d.  Error = 0x%08X.", static_cast<int>(n),
                   static_cast<uint32_t>(off));
    }
    log.Info("ClearPortFeature(PORT_POWER) issued on port %d.", static_cast<int>(n));
  }
  ResetCheck(log, status, s, port, false);
  ResetCheck(log, status, s, port, true);

  log.Info("+ Prompt user to detach Enhanced SS device from port %d.", static_cast<int>(port));
  ShowMessage(s.prompts, Printf("Detach Enhanced SS device from port %d.\n\nPress OK to continue.", static_cast<int>(port)));
  log.Info("Restoring power to port #%d", static_cast<int>(port));
  if (const RETURN_CODE on = s.portFeature(port, kPortPowerFeature, true); on < 0) {
    ThrowRunTime("SetPortFeature(PORT_POWER) on port %d failed.  Error = 0x%08X.", static_cast<int>(port),
                 static_cast<uint32_t>(on));
  }
}

}  // namespace sshub
