// The walks over the ports of a hub under test and of the hubs below it, the
// question whether a hub lies below the device under test, the two-argument
// USB 3 assertion, the pointer check with the xHCI services, and the power a
// Power Delivery consumer asks for.
#include <probeservices/bos_descriptor.h>
#include <probeservices/xhci_helper.h>

#include <platform/clock.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include <array>
#include <cstddef>

#include "probe_internal.h"

using namespace probe;

namespace {

// The hub under test takes the first slot, so 127 deeper hubs fit. ReportDroppedHubs prints that
// same figure as the limit minus one.
constexpr size_t kMaxDownstreamHubs = 128;
// ForEachPort visits tiers 0 to 4 only; a listed hub that reports a greater depth gets no visit.
constexpr unsigned kDeepestTier = 4;
constexpr RETURN_CODE kPortConnected = 0x2000;
constexpr uint32_t kTimeoutSettleMs = 1000;

// The hub under test first, then every deeper hub on its root port, in the
// order the services list them; never more than the list holds.
class DownstreamHubs {
 public:
  // `dut` must not be null, since the filter below reads its root port and depth; the walks test
  // the result of DownstreamWalkRoot first. Null services leave a list of just the hub under test.
  DownstreamHubs(CHubDevice* dut, CXhciTestServices* services) {
    hubs_[count_++] = dut;
    if (services == nullptr) return;
    for (CHubDevice* hub = services->FindFirstHub(); hub != nullptr; hub = services->FindNextHub()) {
      // The depth test is strict, so the hub under test is not listed a second time when the
      // services return it too. With it at depth 1, a hub at depth 1 is passed over and one at
      // depth 2 on the same root port is taken.
      if (hub->GetRhubPortNumber() != dut->GetRhubPortNumber() || hub->GetHubDepth() <= dut->GetHubDepth()) continue;
      if (count_ == kMaxDownstreamHubs) {
        // Reached only by a hub that passed the filter, so exactly 127 deeper hubs fill the list
        // without setting the flag.
        dropped_ = true;
        continue;
      }
      hubs_[count_++] = hub;
    }
  }

  bool Dropped() const { return dropped_; }

  // Calls `visit` for every port of every listed hub, tier by tier.
  template <typename Visit>
  void ForEachPort(bool deepestFirst, Visit&& visit) const {
    // One pass over the list per tier replaces a sort, and hubs of equal depth keep their list
    // order. Deepest first runs the tiers 4, 3, 2, 1, 0.
    for (unsigned step = 0; step <= kDeepestTier; ++step) {
      const unsigned tier = deepestFirst ? kDeepestTier - step : step;
      for (size_t i = 0; i < count_; ++i) {
        if (hubs_[i]->GetHubDepth() != tier) continue;
        // Ports count from 1. The counter is wider than the unsigned char passed on, so a count of
        // 255 still ends the loop.
        for (unsigned number = 1; number <= hubs_[i]->GetNoOfPorts(); ++number) {
          if (CPort* port = hubs_[i]->GetHubPort(static_cast<unsigned char>(number))) visit(*port);
        }
      }
    }
  }

 private:
  // The hubs are borrowed: nothing here deletes them.
  std::array<CHubDevice*, kMaxDownstreamHubs> hubs_{};
  size_t count_ = 0;
  bool dropped_ = false;
};

bool Connected(CPort& port) {
  // The whole returned value must equal the constant, so any other result, an error code included,
  // counts as not connected.
  return port.GetPortStatusBitState(static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(0)) == kPortConnected;
}

RETURN_CODE Or(RETURN_CODE a, RETURN_CODE b) {
  // Collects results over many ports: zero survives only if both inputs are zero. Bits of
  // different codes merge, so 0x1 and 0x4 give 0x5, which need not be a code that any single call
  // returned.
  return static_cast<RETURN_CODE>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

}  // namespace

CHubDevice* CXhciHelper::DownstreamWalkRoot() {
  CDevice* dut = GetDevice();
  if (dut == nullptr || !dut->IsHubDevice()) return nullptr;
  return dynamic_cast<CHubDevice*>(dut);
}

RETURN_CODE CXhciHelper::SetUTimerForAllDownstreamPorts(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char value,
                                                        unsigned char second) {
  CHubDevice* dut = DownstreamWalkRoot();
  if (dut == nullptr) return 0;
  const DownstreamHubs hubs(dut, GetTestServices());
  ReportDroppedHubs(hubs.Dropped());
  RETURN_CODE result = 0;
  hubs.ForEachPort(true, [&](CPort& port) {
    if (Connected(port)) result = Or(result, port.SetPortFeature(selector, value, second, nullptr));
  });
  // One pause after the whole walk, not one per port; it also runs when no port was connected.
  kx::platform::SleepMs(kTimeoutSettleMs);
  return result;
}

// A hub behind a suspended port cannot take requests, so with hubs at depths 1 and 2 the ports at
// depth 2 must be suspended first and resumed last.
RETURN_CODE CXhciHelper::U3ForAllDownstreamPorts(bool suspend) {
  CHubDevice* dut = DownstreamWalkRoot();
  if (dut == nullptr) return 0;
  const DownstreamHubs hubs(dut, GetTestServices());
  ReportDroppedHubs(hubs.Dropped());
  RETURN_CODE result = 0;
  // Suspend from the bottom of the tree up, resume from the top down.
  hubs.ForEachPort(suspend, [&](CPort& port) {
    if (Connected(port)) result = Or(result, suspend ? port.Suspend() : port.Resume());
  });
  return result;
}

RETURN_CODE CXhciHelper::ClearChangeBitsForDownstreamHubPorts() {
  CHubDevice* dut = DownstreamWalkRoot();
  if (dut == nullptr) return 0;
  const DownstreamHubs hubs(dut, GetTestServices());
  // There is no Connected test here, so a port whose device has gone still gets its change bits
  // looked at.
  hubs.ForEachPort(false, [](CPort& port) {
    // Starting from zeros means a status read that writes nothing leads to no clear request.
    uint8_t record[4] = {};
    port.GetPortStatus(record);
    // The change word is the second half of the four-byte record. A value of 0x0041 triggers both
    // requests below, 0x0010 neither.
    const uint16_t change = Le16(record + 2);
    if (change & 0x01) port.ClearPortFeature(static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(16), static_cast<unsigned char>(0));
    if (change & 0x40) port.ClearPortFeature(static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(25), static_cast<unsigned char>(0));
  });
  return 0;
}

void CXhciHelper::ReportDroppedHubs(bool dropped) {
  if (dropped)
    LogLine(Log(), kWarning, "More than %u hubs below the hub under test: the ports of the others are left alone.",
            static_cast<unsigned>(kMaxDownstreamHubs - 1));
}

// Applies the same root port and depth rule as the filter in DownstreamHubs, so change the two
// together. The hub under test itself gives false, its depth being equal.
bool CXhciHelper::IsThisHubDS(CHubDevice* hub) {
  auto* dut = dynamic_cast<CHubDevice*>(GetDevice());
  if (dut == nullptr || hub == nullptr || hub->GetRhubPortNumber() != dut->GetRhubPortNumber()) return false;
  return hub->GetHubDepth() > dut->GetHubDepth();
}

void CXhciHelper::LogAssertUSB3(TEST_STATUS status, USB3_Assertion_Tags tag) const {
  const_cast<CXhciHelper*>(this)->DoLogAssert(status, tag, USB3AssertionNumbers_A, USB3AssertionDescriptionStrings,
                                              true);
}

TEST_STATUS CXhciHelper::ValidatePointersXhci(CXhciTestServices*& services, CDevice*& device, KXLogger*& logger,
                                              CUserInput*& input) const {
  CTestServices* any = nullptr;
  const TEST_STATUS status = const_cast<CXhciHelper*>(this)->ValidatePointers(any, device, logger, input);
  // The cast gives null for missing services and for services of another kind alike. Either way
  // the extra bit is added to the status, and the bits ValidatePointers set are kept.
  services = dynamic_cast<CXhciTestServices*>(any);
  if (services != nullptr) return status;
  return static_cast<TEST_STATUS>(static_cast<uint32_t>(status) | 0x40000000u);
}

RETURN_CODE CXhciHelper::DisplayPowerRequirementFromPDDescriptors() {
  if (GetPIO() == nullptr || GetDevice() == nullptr) return kNotStarted;
  if (!GetDevice()->IsPDDevice()) return 0;
  CBOSDescriptor bos(*this);
  bos.SetDevice(GetDevice());
  bos.ReadDescriptors();
  const _USB_PD_CONSUMER_PORT_DESCRIPTOR* consumer = bos.GetConsumer();
  if (consumer == nullptr) return 0;
  KXLogger* logger = Log();
  LogLine(logger, kInfo, "\nDUT has PD Consumer Port Capability Descriptor\n");
  // The first match wins: capabilities of 0x6 are shown as Power Delivery only, and with neither
  // bit set no powers are shown.
  if (consumer->bmCapabilities & 0x2)
    LogLine(logger, kInfo, "\tConsumer port operating under USB Power Delivery\n");
  else if (consumer->bmCapabilities & 0x4)
    LogLine(logger, kInfo, "\tConsumer port operating under USB Type-C Current\n");
  else
    return 0;
  // The powers lie at bytes 12 and 16: a shorter capability has none to show.
  if (consumer->bLength < 20) return 0;
  const auto operating = static_cast<int32_t>(consumer->dwMaxOperatingPower);
  const auto peak = static_cast<int32_t>(consumer->dwMaxPeakPower);
  // Multiplying as unsigned makes a huge value wrap instead of overflowing a signed integer. A
  // power of 150 units prints as 150 and 1500.
  LogLine(logger, kInfo, "\tdwMaxOperatingPower = %dd in 10mW units (%d)\n", operating,
          static_cast<int32_t>(static_cast<uint32_t>(operating) * 10u));
  LogLine(logger, kInfo, "\tdwMaxPeakPower = %dd in 10mW units (%d)\n", peak,
          static_cast<int32_t>(static_cast<uint32_t>(peak) * 10u));
  return 0;
}
