// TD 9.4: interface descriptors, their numbering and alternate settings, and
// with the halt flag the halt-endpoint procedure on each alternate setting.
#include "ssdevtests/checks.h"

namespace ssdev {
namespace {

constexpr uint8_t kInterface = 4;
constexpr uint8_t kEndpoint = 5;

// Used where a request failed on an interface without alternate settings, which the callers judge
// as a warning and not as an error.
void WarnStall(CheckLog& log, const char* request) {
  log.Warning("If device supports only default setting then \nit may STALL the %s Request\n", request);
}

// The return value is that of the string check alone; findings on length and type go out through
// the log.
RETURN_CODE CheckInterfaceDescriptor(CheckLog& log, const DescriptorView& d, const InterfaceTestServices& services) {
  if (d.U8(0) == 9) {
    log.Info("Interface descriptor length : 0x%02x\n", d.U8(0));
  } else {
    log.Error("Incorrect Interface descriptor length : 0x%02x\n", d.U8(0));
    log.AssertUsb3(283);
  }
  if (d.U8(1) == kInterface) {
    log.Info("Interface descriptor bDescriptorType : 0x%02x\n", d.U8(1));
  } else {
    log.Error("Invalid Interface descriptor type : 0x%02x\n", d.U8(1));
    log.AssertUsb3(268);
  }
  log.Info("Interface descriptor bAlternateSetting : %d\n", d.U8(3));
  log.Info("Interface descriptor bNumEndPoints: %d\n", d.U8(4));
  if (services.showInterfaceClass) services.showInterfaceClass(d);
  log.Info("Running TD 9.8 : String Descriptor Test for iInterface : 0x%02x\n", d.U8(8));
  // An absent string check counts as passed, unlike the absent request and halt services below,
  // which count as failed.
  const RETURN_CODE rc = services.checkString ? services.checkString(d.U8(8), "iInterface") : 0;
  if (rc < 0) {
    log.Error("TD 9.8 : String Descriptor Test failed for iInterface : 0x%02x\n", d.U8(8));
    log.AssertUsb3(276);
  }
  return rc;
}

// Returns a negative code only when the halt procedure ran badly or has no service behind it; a
// skipped endpoint type returns 0.
RETURN_CODE TestEndpointHalt(CheckLog& log, const DescriptorView& endpoint, const InterfaceTestServices& services) {
  const uint8_t attributes = endpoint.U8(3);
  log.Info("Testing EndPoint type : %s, Address : 0x%02x\n", TransferTypeName(attributes), endpoint.U8(2));
  // The low two bits of bmAttributes hold the transfer type: 2 is bulk and 3 is interrupt. An
  // attribute byte of 0x0D gives 1, isochronous, so the halt test is skipped.
  const uint8_t type = attributes & 0x03;
  if (type == 2 || type == 3) {
    log.Info("Interrupt/Bulk endpoint. Halt Endpoint Test started\n");
    const RETURN_CODE rc = services.haltEndpointTest ? services.haltEndpointTest(endpoint.U8(2)) : KX_RC_FAILURE;
    if (rc < 0) log.Info("Halt Endpoint Test failed\n");
    return rc;
  }
  log.Info("Control/Isochronous endpoint. Halt Endpoint Test skipped\n");
  return 0;
}

// Descriptors stay in their order on the bus, and the interface positions index into that order,
// so the entries between two positions belong to the earlier interface setting.
struct Walk {
  std::vector<DescriptorView> items;
  std::vector<size_t> interfaces;  // positions of the interface descriptors in items
};

Walk BuildWalk(std::span<const uint8_t> configuration) {
  const DescriptorView header = ViewOf(configuration);
  // The smaller of the buffer and wTotalLength bounds the walk: 64 bytes with a wTotalLength of 44
  // give 44, and 32 bytes with the same field give 32. Taking wTotalLength alone could make
  // first() reach past the span.
  const size_t total = std::min<size_t>(configuration.size(), header.U16(2));
  Walk walk{SplitDescriptors(configuration.first(total)).items, {}};
  for (size_t i = 0; i < walk.items.size(); ++i) {
    // A short interface descriptor stays in the walk: its length check fails
    // it, and the fields it lacks read as zero.
    if (walk.items[i].Type() == kInterface) walk.interfaces.push_back(i);
  }
  return walk;
}

// Compares what GET_INTERFACE returns with the first interface descriptor. A failed request is an
// error only if that descriptor has a nonzero alternate setting; for setting 0 it is a warning,
// since a device with only the default setting may stall the request.
void CheckFirstInterfaceSetting(CheckLog& log, TestStatusWord& status, const DescriptorView& first,
                                const InterfaceTestServices& services) {
  const uint8_t number = first.U8(2);
  const uint8_t alternate = first.U8(3);
  uint8_t current = 0;
  const RETURN_CODE rc = services.getInterface ? services.getInterface(number, current) : KX_RC_FAILURE;
  if (rc < 0 && alternate != 0) {
    log.Error("Get Interface failed for Interface number : %d\n", number);
    log.AssertUsb3(74);
    status.Fail();
  } else if (rc < 0) {
    log.Warning("Warning : Get Interface failed for Interface number : %d\n", number);
    WarnStall(log, "Get Interface");
    status.Warn();
  } else {
    const TEST_STATUS lineStatus = current == alternate ? TEST_STATUS_INFO : TEST_STATUS_ERROR;
    log.Line(lineStatus, "Get Interface returned bAlternateSetting = %d\nGet Descriptor returned bAlternateSetting = %d\n",
             current, alternate);
    if (current != alternate) {
      log.AssertUsb3(75);
      log.AssertUsb3(270);
      status.Fail();
    }
  }
}

// Judges two neighbouring interface descriptors, with at most one finding per pair. After
// interface 0 setting 1, both 0/2 and 1/0 pass; 1/1 lacks its default setting, 0/3 skips a setting
// and 2/0 skips an interface.
void CheckSequence(CheckLog& log, TestStatusWord& status, const DescriptorView& current, const DescriptorView& next) {
  const uint8_t number = current.U8(2);
  // The sum is an int, so the cast is needed to compare it as a byte: after 255 the expected
  // number is 0, not 256.
  if (next.U8(2) == static_cast<uint8_t>(number + 1) && next.U8(3) != 0) {
    log.Error("Interface number %d found with no default setting\n", next.U8(2));
    log.AssertUsb3(78);
    log.AssertUsb3(282);
    status.Fail();
  } else if (next.U8(2) == number && next.U8(3) != static_cast<uint8_t>(current.U8(3) + 1)) {
    log.Error("Alternate setting %d not in sequential order for Interface number %d\n", next.U8(3), number);
    log.AssertUsb3(277);
    status.Fail();
  } else if (next.U8(2) != number && next.U8(2) != static_cast<uint8_t>(number + 1)) {
    log.Error("Interface number %d not in sequential order\n", next.U8(2));
    log.AssertUsb3(278);
    status.Fail();
  }
}

// Runs the halt test on as many endpoints as bNumEndpoints announces, searching onward from the
// interface descriptor. Other descriptors in between, such as endpoint companions, are stepped
// over. With a count of zero nothing is searched.
void HaltEndpointsOf(CheckLog& log, TestStatusWord& status, const Walk& walk, size_t position,
                     const InterfaceTestServices& services) {
  const DescriptorView& interface = walk.items[position];
  size_t search = position + 1;
  for (uint8_t n = 0; n < interface.U8(4); ++n) {
    while (search < walk.items.size() && walk.items[search].Type() != kEndpoint) ++search;
    // Running out of descriptors ends the loop with a single failure, however many endpoints are
    // still owed.
    if (search >= walk.items.size()) {
      log.Line(TEST_STATUS_FAIL, "Did not find Endpoint Descriptor for Interface number : %d Alternate setting : %d\n",
               interface.U8(2), interface.U8(3));
      log.AssertUsb3(285);
      log.AssertUsb3(67);
      status.Fail();
      return;
    }
    log.Info("Found Endpoint Descriptor for Interface number : %d Alternate setting : %d\n", interface.U8(2),
             interface.U8(3));
    if (TestEndpointHalt(log, walk.items[search], services) < 0) status.Fail();
    log.Info("\n");
    // Steps past the endpoint just tested; otherwise the next round would find the same one again.
    ++search;
  }
}

// Selects one setting, reads it back and then runs the halt tests on its endpoints. hasAlternates
// sets how a refused request is judged: an error when the interface has several settings, a
// warning when it has only the default one.
void SelectAlternateSetting(CheckLog& log, TestStatusWord& status, const Walk& walk, size_t position,
                            bool hasAlternates, const InterfaceTestServices& services) {
  const DescriptorView& d = walk.items[position];
  const uint8_t number = d.U8(2);
  const uint8_t alternate = d.U8(3);
  log.Info("Setting Interface for bInterfaceNumber = %d and bAlternateSetting = %d\n", number, alternate);
  const RETURN_CODE setRc = services.setInterface ? services.setInterface(number, alternate) : KX_RC_FAILURE;
  if (setRc < 0) {
    if (hasAlternates) {
      log.Error("Set Interface failed for Interface number : %d Alternate setting : %d\n", number, alternate);
      log.AssertUsb3(147);
      status.Fail();
    } else {
      log.Warning("Warning : Set Interface failed for Interface number : %d Alternate setting : %d\n", number,
                  alternate);
      WarnStall(log, "Set Interface");
      status.Warn();
    }
    // Without the setting selected there is nothing to read back and its endpoints may not be
    // active, so both later parts are skipped.
    return;
  }
  log.Info("Set Interface for bInterfaceNumber = %d and bAlternateSetting = %d succeeded\n", number, alternate);
  uint8_t read = 0;
  const RETURN_CODE getRc = services.getInterface ? services.getInterface(number, read) : KX_RC_FAILURE;
  if (getRc < 0 && hasAlternates) {
    log.Error("Get Interface failed for Interface number : %d\n", number);
    log.AssertUsb3(74);
    status.Fail();
  } else if (getRc < 0) {
    log.Warning("Warning : Get Interface failed for Interface number : %d Alternate setting : %d\n", number, alternate);
    WarnStall(log, "Get Interface");
    status.Warn();
  } else if (read == alternate) {
    // Only a refused SET_INTERFACE returns early, so the halt tests below still run after a failed
    // or mismatching read-back.
    log.Info("Get Interface for Interface number : %d returned bAlternateSetting = %d\n", number, read);
  } else {
    log.Error("Get Interface for Interface number : %d returned bAlternateSetting = %d\n The previous Set Interface set "
              "the bAlternateSetting = %d\n",
              number, read, alternate);
    log.AssertUsb3(75);
    status.Fail();
  }
  log.Info("\n");
  if (services.haltEndpoints) HaltEndpointsOf(log, status, walk, position, services);
}

// Its outcome is only logged and does not change the test status. A null pointer means that no
// descriptor with alternate setting 0 has been walked yet.
void RestoreDefaultSetting(CheckLog& log, const DescriptorView* defaultSetting, const InterfaceTestServices& services) {
  if (defaultSetting == nullptr) {
    log.Error("Unable to restore interface back to alternate setting 0\n");
    return;
  }
  log.Info("Restoring Interface back to alternate setting 0\n");
  if (!services.setInterface || services.setInterface(defaultSetting->U8(2), defaultSetting->U8(3)) < 0) {
    log.Error("SetInterface failed\n");
  }
}

}  // namespace

// Works in two layers: the descriptor checks always run, while everything that sends interface
// requests needs services.configured. Findings accumulate in status and the walk goes on, except
// when there is no interface descriptor at all.
void CheckInterfaces(CheckLog& log, TestStatusWord& status, std::span<const uint8_t> configuration,
                     const InterfaceTestServices& services) {
  const Walk walk = BuildWalk(configuration);
  if (walk.interfaces.empty()) {
    log.Error("Could not find an Interface descriptor\n");
    log.AssertUsb3(284);
    status.Fail();
    // front() below needs a non-empty list.
    return;
  }
  const DescriptorView& first = walk.items[walk.interfaces.front()];
  // The first descriptor must be interface 0 with alternate setting 0; a break of this rule is
  // recorded by its assertion, with no error line of its own.
  if (first.U8(2) != 0 || first.U8(3) != 0) {
    log.AssertUsb3(279);
    status.Fail();
  }
  // Has to come before the loop, whose SET_INTERFACE requests would change the setting that is
  // read here.
  if (services.configured) CheckFirstInterfaceSetting(log, status, first, services);

  const uint8_t numInterfaces = ViewOf(configuration).U8(4);
  uint8_t previous = 0;
  const DescriptorView* defaultSetting = nullptr;
  for (size_t k = 0; k < walk.interfaces.size(); ++k) {
    const size_t position = walk.interfaces[k];
    const DescriptorView& current = walk.items[position];
    const DescriptorView* next = k + 1 < walk.interfaces.size() ? &walk.items[walk.interfaces[k + 1]] : nullptr;
    const uint8_t number = current.U8(2);
    const uint8_t alternate = current.U8(3);
    log.Info("Testing Interface number : %d Alternate setting : %d\n", number, alternate);
    // Points into walk.items, which is const and so cannot reallocate while the loop runs. It is
    // kept for the restore after the last alternate setting.
    if (alternate == 0) defaultSetting = &current;
    // Interface numbers start at zero, so a bNumInterfaces of 2 allows 0 and 1, and number 2
    // already fails.
    if (number >= numInterfaces) {
      log.Error("Interface number %d is greater than the maximum allowed, as bNumInterfaces is %d\n", number,
                numInterfaces);
      log.AssertUsb3(280);
      status.Fail();
    }
    // Looks back from a default setting to the interface before it: 0 followed by 2 fails because
    // 1 was expected. Alternate settings are exempt, as they repeat their interface's number.
    if (number != 0 && alternate == 0 && number != static_cast<uint8_t>(previous + 1)) {
      log.Error("Interface number %d is not one greater than the previous Interface number %d\n", number, previous);
      log.AssertUsb3(269);
      status.Fail();
    }
    // The endpoints before the next interface descriptor (or the end).
    const size_t stop = next ? walk.interfaces[k + 1] : walk.items.size();
    uint32_t endpoints = 0;
    // The comparison adds 1 for an endpoint and 0 for anything else, so companion and class
    // descriptors do not count.
    for (size_t i = position + 1; i < stop; ++i) endpoints += walk.items[i].Type() == kEndpoint;
    if (endpoints != current.U8(4)) {
      log.Error("No. of endpoints found : %d, Interface->bNumEndpoints : %d\n", endpoints, current.U8(4));
      log.AssertUsb3(281);
      status.Fail();
    }
    if (next) CheckSequence(log, status, current, *next);
    if (CheckInterfaceDescriptor(log, current, services) < 0) status.Fail();
    if (services.configured) {
      // A nonzero setting proves there are several; for setting 0 the next descriptor must carry
      // the same number. In the order 0/0, 0/1, 1/0 this gives true, true and false.
      const bool hasAlternates = alternate != 0 || (next && next->U8(2) == number);
      SelectAlternateSetting(log, status, walk, position, hasAlternates, services);
      const bool lastSetting = next == nullptr || next->U8(2) != number;
      // Restores once per interface, after its last setting. If that last setting is 0, the
      // interface was just set to its default and needs no further request.
      if (alternate != 0 && lastSetting) RestoreDefaultSetting(log, defaultSetting, services);
    }
    previous = number;
  }
}

}  // namespace ssdev
