// TD 9.5 and TD 9.6: endpoint descriptors and their SuperSpeed companions.
#include "ssdevtests/checks.h"

#include "endpoint_walk.h"

namespace ssdev {
namespace {

// Judges the endpoint descriptors of a configuration set, and the SuperSpeed companions behind
// them, by the rules of their transfer type. WalkEndpoints is the way in: it cuts the set into
// descriptors, GroupInterfaces sorts them under their interfaces, and the EndpointTest argument
// sends each endpoint to the descriptor checks or to the companion checks. The descriptor checks
// return a result that CheckOneEndpoint turns into a failure, while the companion checks write
// straight into the status word. A broken rule rarely stops the checks, so one run can report
// several faults of the same endpoint.
constexpr uint8_t kInterface = 4;
constexpr uint8_t kEndpoint = 5;
constexpr uint8_t kCompanion = 48;
// Hexadecimal where its neighbours are decimal: 0x31 is 49, one above kCompanion.
constexpr uint8_t kPlusIsochCompanion = 0x31;
constexpr uint8_t kAudioClass = 1;

// The values equal the low two bits of bmAttributes, so a masked byte can be switched on directly:
// 0x05 & 0x03 is 1, isochronous. TransferTypeName indexes its table with the same bits and relies
// on the same order.
enum TransferType : uint8_t { kControl = 0, kIsochronous = 1, kBulk = 2, kInterrupt = 3 };

// Returns false if a rule is broken. Bits 6 and 7 are judged for all types; bits 2 to 5 have a
// meaning only for isochronous and interrupt endpoints, so their rules depend on the type in bits
// 0 and 1.
bool CheckEndpointAttributes(CheckLog& log, uint8_t attributes) {
  bool ok = true;
  log.Info("Endpoint descriptor bmAttributes : 0x%02x\n", attributes);
  if (attributes & 0xC0) {
    log.Error("Bits 6 and 7 must be set to zero in the attributes field : 0x%02x\n", attributes);
    log.AssertUsb3(307);
    ok = false;
  }
  // With bits 2 to 5 clear no type has anything more to object to. Past this line at least one of
  // them is set, and the default case below relies on that when it fails without a test of its
  // own.
  if ((attributes & 0x3C) == 0) return ok;
  // For 0x25 this gives usage 2 with type 1, isochronous, which passes.
  const uint8_t usage = (attributes >> 4) & 0x03;
  switch (attributes & 0x03) {
    case kIsochronous:
      if (usage == 3) {
        log.Error("Bits 4 and 5 must be not be set to 11 in the attributes field : 0x%02x\n", attributes);
        log.AssertUsb3(305);
        ok = false;
      } else if (usage == 1 && (attributes & 0x0C)) {
        // 0x15 ends here: usage 1 with bit 2 set. 0x11 has the same usage with bits 2 and 3 clear
        // and passes.
        log.Error("Bits 2 and 3 must be set to zero when an Explicit Feedback endpoint is enabled in the attributes "
                  "field : 0x%02x\n",
                  attributes);
        log.AssertUsb3(338);
        ok = false;
      }
      break;
    case kInterrupt:
      // Tested apart from the usage bits, so one byte can earn two reports: 0x3F logs 295 here and
      // 335 below.
      if (attributes & 0x0C) {
        log.Error("Bits 2 and 3 must be set to zero in the attributes field : 0x%02x\n", attributes);
        log.AssertUsb3(295);
        ok = false;
      }
      if (usage == 3) {
        log.Error("Bits 4 and 5 must be not be set to 11 in the attributes field : 0x%02x\n", attributes);
        log.AssertUsb3(335);
        ok = false;
      } else if (usage == 2) {
        log.Error("Bits 4 and 5 must be not be set to 10 in the attributes field : 0x%02x\n", attributes);
        log.AssertUsb3(336);
        ok = false;
      }
      break;
    default:
      log.Error("Bits 2 through 5 must be set to zero in the attributes field for Control or Bulk endpoints : 0x%02x\n",
                attributes);
      log.AssertUsb3(306);
      ok = false;
      break;
  }
  return ok;
}

// Expects type already masked to two bits, which is why the default case can stand for interrupt.
// maxPacket is compared as the whole 16-bit field, and maxBurst comes from the companion, so the
// check can't run without one.
bool CheckPacketSizeAndInterval(CheckLog& log, uint8_t type, uint16_t maxPacket, uint8_t interval, uint8_t maxBurst) {
  bool ok = true;
  auto fail = [&](uint32_t tag) {
    log.AssertUsb3(tag);
    ok = false;
  };
  // For periodic endpoints the interval is an exponent, 2^(interval-1) units of 125 microseconds:
  // 1 means 125 microseconds and 16 about 4.1 seconds. 0 and 17 are both out of range. Control and
  // bulk endpoints must have 0 instead.
  const bool periodicInterval = interval >= 1 && interval <= 16;
  switch (type) {
    case kControl:
      if (maxPacket != 512) {
        log.Error("Illegal SuperSpeed control endpoint MaxPacketSize: %d\n", maxPacket);
        fail(308);
      }
      if (interval != 0) fail(315);
      break;
    case kIsochronous:
      // An endpoint that bursts must use full 1024-byte packets; without bursts a smaller size is
      // allowed. A size of 0 passes here, while the interrupt case below asks for at least 1.
      if (maxBurst > 0 && maxPacket != 1024) {
        log.Error("wMaxPacketSize for Isoch = %d  MaxBurst = 0x%02x\n", maxPacket, maxBurst);
        fail(311);
      } else if (maxBurst == 0 && maxPacket > 1024) {
        log.Error("wMaxPacketSize for Isoch = %d\n", maxPacket);
        fail(312);
      }
      if (!periodicInterval) fail(314);
      break;
    case kBulk:
      if (maxPacket != 1024) {
        log.Error("wMaxPacketSize for Bulk = %d\n", maxPacket);
        fail(309);
      }
      if (interval != 0) fail(315);
      break;
    default:
      if (maxBurst > 0 && maxPacket != 1024) {
        log.Error("wMaxPacketSize for Interrupt = %d\n", maxPacket);
        fail(310);
      } else if (maxBurst == 0 && (maxPacket < 1 || maxPacket > 1024)) {
        log.Error("wMaxPacketSize for Interrupt = %d\n", maxPacket);
        fail(313);
      }
      if (!periodicInterval) fail(314);
      break;
  }
  return ok;
}

// Applies the rules that only isochronous companions have. Which bits of the attributes byte are
// reserved depends on bcdUSB, so the same byte can pass for one device and fail for another: 0x80
// fails at 0x0300 and is accepted as a flag from 0x0310 on.
void CheckIsochronousCompanion(CheckLog& log, TestStatusWord& status, const DescriptorView& companion,
                               uint16_t bcdUSB) {
  const uint8_t attributes = companion.U8(3);
  const uint8_t mult = attributes & 0x03;
  auto fail = [&](uint32_t tag) {
    log.AssertUsb3(tag);
    status.Fail();
  };
  // Two bits can hold 0 to 3, so 3 is the one value this rejects.
  if (mult > 2) fail(355);
  if (bcdUSB == 0x0300) {
    if (attributes & 0xFC) {
      log.AssertUsb2(390);
      status.Fail();
    }
  } else if (bcdUSB >= 0x0310 && (attributes & 0x7C)) {
    fail(353);
  }
  // Separate from the range check above: a mult of 1 is in range, yet fails here when bMaxBurst is
  // 0.
  if (companion.U8(2) == 0 && mult != 0) {
    log.Error("bMaxBurst = %d and Mult = %d\n", companion.U8(2), mult);
    log.Error("Bits 1:0 of the Attributes field in the SuperSpeed Endpoint Companion descriptor\n returned in response "
              "to a GetDescriptor(Configuration) request\n must be 0 for an Isochronous Endpoint if the bMaxBurst value "
              "is 0.\n");
    log.Error("This information is located in the USB 3.0 Q1-09 errata.\n");
    status.Fail();
  }
  if (bcdUSB >= 0x0310 && (attributes & 0x80)) {
    log.Info("Endpoint reports SuperSpeedPlus Isochronous Endpoint Companion descriptor.");
    // With bit 7 set the real byte count is in the SuperSpeedPlus companion that follows, and this
    // 16-bit field must hold the fixed value 1.
    if (companion.U16(4) != 1) {
      log.Error("Invalid value for wBytesPerInterval: %d (should be 1).", companion.U16(4));
      log.AssertUsb3(363);
      status.Set(TEST_STATUS_FAIL);
    }
  }
}

// Takes the type from the endpoint descriptor, masked to two bits, because the companion doesn't
// carry it. The same attributes byte means something else for each type: stream count for bulk,
// mult for isochronous, reserved for the others.
void CheckCompanionByType(CheckLog& log, TestStatusWord& status, uint8_t type, const DescriptorView& companion,
                          uint16_t bcdUSB) {
  const uint8_t attributes = companion.U8(3);
  auto fail = [&](uint32_t tag) {
    log.AssertUsb3(tag);
    status.Fail();
  };
  // Control and bulk endpoints aren't periodic and reserve no bytes per interval, so both cases
  // share this rule.
  auto noBytesPerInterval = [&] {
    if (companion.U16(4) != 0) {
      log.Error("wBytesPerInterval must be 0 for Control or Bulk EP type\n");
      fail(357);
    }
  };
  switch (type) {
    case kControl:
      if (attributes != 0) fail(352);
      if (companion.U8(2) != 0) fail(349);
      noBytesPerInterval();
      break;
    case kIsochronous: CheckIsochronousCompanion(log, status, companion, bcdUSB); break;
    case kBulk:
      // The low five bits are an exponent for the number of streams: 16 stands for 65536, the most
      // allowed. 0x11 gives 17 and fails, although it fits in the field.
      if ((attributes & 0x1F) > 16) fail(361);
      if (attributes & 0xE0) fail(351);
      noBytesPerInterval();
      break;
    default:
      if (attributes != 0) fail(352);
      // The burst field counts from zero, so a limit of 2 allows three packets.
      if (companion.U8(2) > 2) fail(1);
      break;
  }
}

void CheckOneEndpoint(CheckLog& log, TestStatusWord& status, const InterfaceEntry& interface,
                      const EndpointEntry& entry, EndpointTest test, uint16_t bcdUSB) {
  // GroupInterfaces marks a missing companion with an empty view, whereas the checks expect a null
  // pointer. The pointer aims into entry and is good only as long as entry is.
  const DescriptorView* companion = entry.companion.Empty() ? nullptr : &entry.companion;
  if (test == EndpointTest::Descriptor) {
    // Byte 5 of the interface descriptor is its class, needed because audio endpoints have a
    // longer descriptor.
    if (CheckEndpointDescriptor(log, entry.endpoint, interface.interface.U8(5), companion) != 0) status.Fail();
    log.Info("\n");
  } else {
    CheckEndpointCompanion(log, status, entry.endpoint, companion, bcdUSB);
  }
}

}  // namespace

// Each interface descriptor opens a new entry, so alternate settings of one interface stay apart.
// Interface, endpoint, companion, endpoint gives one entry with two endpoints, the second with an
// empty companion. Endpoints ahead of the first interface are dropped, as they have no entry to go
// to.
std::vector<InterfaceEntry> GroupInterfaces(const DescriptorList& list) {
  std::vector<InterfaceEntry> interfaces;
  for (size_t i = 0; i < list.items.size(); ++i) {
    const DescriptorView& d = list.items[i];
    if (d.Type() == kInterface) {
      interfaces.push_back({d, {}});
    } else if (d.Type() == kEndpoint && !interfaces.empty()) {
      EndpointEntry entry{d, {}, {}};
      // Only the direct neighbour counts: with another descriptor in between, the endpoint is
      // treated as having no companion. The bounds tests come first so that an endpoint at the end
      // of the list reads nothing behind it.
      if (i + 1 < list.items.size() && list.items[i + 1].Type() == kCompanion) {
        entry.companion = list.items[i + 1];
        if (i + 2 < list.items.size() && list.items[i + 2].Type() == kPlusIsochCompanion) {
          entry.plusCompanion = list.items[i + 2];
        }
      }
      // The index isn't moved past the companions. The loop meets them again and ignores them,
      // since their types match neither branch.
      interfaces.back().endpoints.push_back(entry);
    }
  }
  return interfaces;
}

// The mask keeps the index within the four names for any byte.
const char* TransferTypeName(uint8_t bmAttributes) {
  static const char* const kNames[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
  return kNames[bmAttributes & 0x03];
}

// Returns 0 when the rules hold and KX_RC_FAILURE otherwise. A null companion is itself a failure,
// and it ends the checks before packet size and interval are judged, because those rules need the
// companion's burst value.
RETURN_CODE CheckEndpointDescriptor(CheckLog& log, const DescriptorView& endpoint, uint8_t interfaceClass,
                                    const DescriptorView* companion) {
  bool ok = true;
  const uint8_t length = endpoint.U8(0);
  // Endpoint descriptors of the audio class carry two extra bytes at the end.
  const uint8_t wantLength = interfaceClass == kAudioClass ? 9 : 7;
  if (length == wantLength) {
    log.Info("Endpoint descriptor length : 0x%02x\n", length);
  } else {
    log.Error("Incorrect endpoint descriptor length : 0x%02x\n", length);
    log.AssertUsb3(286);
    ok = false;
  }
  if (endpoint.U8(1) == kEndpoint) {
    log.Info("Endpoint descriptor type : 0x%02x\n", endpoint.U8(1));
  } else {
    log.Error("Invalid endpoint descriptor type : 0x%02x\n", endpoint.U8(1));
    log.AssertUsb3(287);
    ok = false;
  }
  const uint8_t address = endpoint.U8(2);
  const uint8_t attributes = endpoint.U8(3);
  log.Info("Endpoint Type : %s, Number : %d, Direction : %s\n", TransferTypeName(attributes), address & 0x0F,
           DirectionName(address));
  if ((address & 0x0F) == 0) {
    log.Error("Illegal endpoint address 0x%02x\n", address);
    log.AssertUsb3(289);
    ok = false;
  }
  // Bits 4 to 6 of the address are reserved. The test is independent of the one above, so 0x90 is
  // reported twice: its number is 0 and bit 4 is set.
  if (address & 0x70) {
    log.Error("Illegal endpoint address 0x%02x\n", address);
    log.AssertUsb3(289);
    ok = false;
  }
  // The call stands left of && on purpose: with ok first, an earlier failure would skip the check
  // and its messages.
  ok = CheckEndpointAttributes(log, attributes) && ok;
  const uint16_t maxPacket = endpoint.U16(4);
  log.Info("Endpoint descriptor MaxPacketSize : %d\n", maxPacket);
  if (companion == nullptr) {
    log.Error("No Companion Descriptor found for SuperSpeed Device\n");
    log.AssertUsb3(343);
    return KX_RC_FAILURE;
  }
  log.Info("Endpoint descriptor interval : 0x%02x\n", endpoint.U8(6));
  ok = CheckPacketSizeAndInterval(log, attributes & 0x03, maxPacket, endpoint.U8(6), companion->U8(2)) && ok;
  return ok ? 0 : KX_RC_FAILURE;
}

// Endpoint number 0 must have no companion, and other endpoints must have one. Where there is one
// it is logged field by field before it is judged, so the log shows the values behind any failure.
void CheckEndpointCompanion(CheckLog& log, TestStatusWord& status, const DescriptorView& endpoint,
                            const DescriptorView* companion, uint16_t bcdUSB) {
  const uint8_t address = endpoint.U8(2);
  const uint8_t attributes = endpoint.U8(3);
  if ((address & 0x0F) == 0) {
    // The expected case for the default control endpoint. If a companion is there after all, the
    // failure is noted and its fields are still checked.
    if (companion == nullptr) return;
    log.Error("Found Companion Descriptor for default control endpoint\n");
    log.AssertUsb3(347);
    status.Fail();
  } else if (companion == nullptr) {
    log.Error("No SuperSpeed Endpoint Companion Descriptor Found\n");
    log.AssertUsb3(343);
    log.AssertUsb3(344);
    log.AssertUsb3(67);
    status.Fail();
    return;
  }
  log.Info("SuperSpeed USB Endpoint Companion Descriptor:\n");
  log.Info("Endpoint Type : %s, Number : %d, Direction : %s\n", TransferTypeName(attributes), address & 0x0F,
           DirectionName(address));
  log.Info("    wLength = 0x%02x\n", companion->U8(0));
  log.Info("    bDescriptorType = 0x%02x\n", companion->U8(1));
  log.Info("    bMaxBurst = 0x%02x\n", companion->U8(2));
  log.Info("    bmAttributes = 0x%02x\n", companion->U8(3));
  log.Info("    wBytesPerInterval = 0x%02x\n", companion->U16(4));
  auto fail = [&](uint32_t tag) {
    log.AssertUsb3(tag);
    status.Fail();
  };
  if (companion->U8(0) != 6) fail(345);
  if (companion->U8(1) != kCompanion) fail(346);
  // Counted from zero as well: 15 means sixteen packets.
  if (companion->U8(2) > 15) fail(348);
  CheckCompanionByType(log, status, attributes & 0x03, *companion, bcdUSB);
  log.Info("\n");
}

// Groups the whole set first and then runs the chosen test over each interface. A wrong endpoint
// count fails the test, but the endpoints that were found are checked all the same.
void WalkEndpoints(CheckLog& log, TestStatusWord& status, std::span<const uint8_t> configuration, EndpointTest test,
                   uint16_t bcdUSB) {
  const DescriptorView header = ViewOf(configuration);
  // Takes the smaller of the bytes at hand and the header's wTotalLength. With 64 bytes at hand
  // and a total of 44 only the first 44 are walked; with a total of 200 it stays at 64, as first()
  // must not be given more than the span holds.
  const size_t total = std::min<size_t>(configuration.size(), header.U16(2));
  const DescriptorList list = WalkByLength(configuration.first(total));
  if (!list.complete) {
    // Only a bLength of 0 ends the walk early: the walk would stay on it.
    log.Error("Descriptor at offset %u has bLength %u, which does not fit in the configuration set; the walk ends there\n",
              static_cast<unsigned>(list.stopOffset), list.stopLength);
  }
  const std::vector<InterfaceEntry> interfaces = GroupInterfaces(list);
  if (interfaces.empty()) {
    log.Error("Could not find an interface descriptor\n");
    log.AssertUsb3(284);
    status.Set(TEST_STATUS_FAIL | TEST_STATUS_SUCCESS);
    return;
  }
  for (const InterfaceEntry& interface : interfaces) {
    log.Info("Testing Interface number : %d Alternate setting : %d\n", interface.interface.U8(2),
             interface.interface.U8(3));
    // Counts only endpoints seen before the next interface descriptor. Byte 4 of the interface
    // descriptor is the number it claims.
    const auto found = static_cast<uint32_t>(interface.endpoints.size());
    if (found != interface.interface.U8(4)) {
      log.Error("Number of endpoints found does not match what the interface reports:\nNo. of endpoints found %d, "
                "Interface->bNumEndpoints %d\n",
                found, interface.interface.U8(4));
      log.AssertUsb3(281);
      status.Fail();
    }
    for (const EndpointEntry& entry : interface.endpoints) CheckOneEndpoint(log, status, interface, entry, test, bcdUSB);
  }
}

}  // namespace ssdev
