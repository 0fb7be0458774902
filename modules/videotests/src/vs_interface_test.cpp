// The standard video streaming interface test. Alternate setting 0 holds one
// class-specific header and no isochronous endpoint, and a bulk endpoint
// there rules out further alternate settings unless the header's block
// holds a still image frame descriptor (its bulk endpoint is the still
// endpoint); every other alternate setting holds no class-specific
// descriptor and one isochronous endpoint, optionally directly followed by
// a bulk endpoint at the next address. Every walk stays inside the video
// function and stops at the next interface descriptor.
#include "videotests/vs_interface_test.h"

#include "videotests/vs_walk.h"
#include "videotests/walks.h"

namespace uvc {

namespace {
namespace standard_vs {

constexpr uint32_t kTagTooManyEndpoints = 618;
constexpr uint32_t kTagProtocol = 619;
constexpr uint32_t kTagIsochronousSet = 620;
constexpr uint32_t kTagIsochronousInSetting0 = 621;
constexpr uint32_t kTagBulkSet = 622;
constexpr uint32_t kTagHeaderPlacement = 623;
constexpr uint32_t kTagFormatPlacement = 624;
constexpr uint32_t kTagBulkMisplaced = 625;
constexpr uint32_t kTagBulkAddress = 626;
constexpr uint32_t kTagInvalidCompanion = 627;
constexpr uint32_t kTagEndpointCount = 628;
constexpr uint32_t kTagProtocol15 = 629;

constexpr uint8_t kCompanionType = 0x30;
constexpr uint8_t kInputHeader = 0x01;
constexpr uint8_t kOutputHeader = 0x02;
constexpr uint8_t kStillFrame = 0x03;
constexpr uint8_t kIsochronous = 1;
constexpr uint8_t kBulk = 2;

struct Judge : StreamingJudge {
  uint8_t Transfer(Position endpoint) const { return block.Field(endpoint, 3) & 3; }
  bool IsHeader(Position d) const {
    return Type(d) == kClassInterfaceType && (Subtype(d) == kInputHeader || Subtype(d) == kOutputHeader);
  }
  void EndpointLine(Position endpoint) {
    static constexpr const char* kNames[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
    log.Info("Endpoint found, Type: %s, Address: 0x%02X\n", kNames[Transfer(endpoint)], block.Field(endpoint, 2));
  }
};

// The descriptor after `at` while it belongs to the interface under test:
// null at the next interface descriptor or the end of the function.
Position NextInSetting(const BlockView& block, Position at, uint16_t& remaining) {
  const Position d = NextDescriptor(block, at, remaining);
  return d != nullptr && block.At(d, 1) != kInterfaceType ? d : nullptr;
}

// ---- alternate setting 0

bool StillFrameInHeaderBlock(const BlockView& block, Position header) {
  uint16_t budget = block.Word(header, 4);
  return FindClassDescriptor(block, kClassInterfaceType, kStillFrame, header, &budget) != nullptr;
}

// A bulk endpoint as the first of alternate setting 0 is the streaming
// endpoint, and the interface then has no other alternate setting.
void CheckBulkExcludesAlternates(Judge& j, Position interface, uint16_t remaining, Position header) {
  if (StillFrameInHeaderBlock(j.block, header)) return;
  const uint8_t number = j.block.Field(interface, 2);
  for (Position i = FindDescriptorType(j.block, kInterfaceType, interface, remaining); i != nullptr;
       i = FindDescriptorType(j.block, kInterfaceType, i, remaining)) {
    if (j.block.Field(i, 2) != number || j.block.Field(i, 3) == 0) continue;
    j.log.Error("A bulk Endpoint has been found in alternate setting 0 and there are other alternate settings "
                "belonging to that interface\n");
    j.Fail(kTagBulkSet);
    return;
  }
}

unsigned CheckSettingZeroEndpoints(Judge& j, Position interface, uint16_t remaining, Position header) {
  unsigned count = 0;
  uint16_t walked = remaining;
  for (Position d = NextInSetting(j.block, interface, walked); d != nullptr; d = NextInSetting(j.block, d, walked)) {
    if (j.Type(d) != kEndpointType) continue;
    ++count;
    j.EndpointLine(d);
    if (j.Transfer(d) == kIsochronous) {
      j.log.Error("An isochronous Endpoint has been found in the Alternate setting 0\n");
      j.Fail(kTagIsochronousInSetting0);
    } else if (j.Transfer(d) == kBulk && count > 1) {
      j.log.Error("More than one bulk Endpoint has been found in the alternate Setting 0\n");
      j.Fail(kTagBulkSet);
    } else if (j.Transfer(d) == kBulk) {
      CheckBulkExcludesAlternates(j, interface, remaining, header);
    }
  }
  if (count == 0) j.log.Info("There is no endpoint in Alternate Setting 0.");
  return count;
}

unsigned CountEndpoints(const BlockView& block, Position interface, uint16_t remaining) {
  unsigned count = 0;
  for (Position d = NextInSetting(block, interface, remaining); d != nullptr; d = NextInSetting(block, d, remaining))
    if (block.At(d, 1) == kEndpointType) ++count;
  return count;
}

unsigned CheckSettingZero(Judge& j, Position interface, uint16_t remaining) {
  uint16_t walked = remaining;
  // The next interface descriptor ends the setting: then nothing follows.
  const Position header = NextInSetting(j.block, interface, walked);
  if (header == nullptr) return 0;
  // A misplaced block is an error line without a row, as in the header tests.
  if (!j.IsHeader(header)) {
    j.log.Error("The Class Specific VS Interface Descriptor is misplaced\n");
    return CountEndpoints(j.block, interface, remaining);
  }
  for (Position d = NextInSetting(j.block, header, walked); d != nullptr; d = NextInSetting(j.block, d, walked)) {
    if (!j.IsHeader(d)) continue;
    j.log.Error("There is more than one Header Descriptor in Video Steaming Interface 0\n");
    j.Fail(kTagHeaderPlacement);
  }
  return CheckSettingZeroEndpoints(j, interface, remaining, header);
}

// ---- the other alternate settings

struct Tally {
  unsigned endpoints = 0;
  unsigned isochronous = 0;
  unsigned bulk = 0;
};

void CheckClassDescriptorInAlternate(Judge& j, Position d) {
  const uint8_t subtype = j.Subtype(d);
  if (subtype == kInputHeader) {
    j.log.Error("We found an Input Header in an alternate setting other than 0.");
    j.Fail(kTagHeaderPlacement);
  } else if (subtype == kOutputHeader) {
    j.log.Error("We found an Output Header in an alternate setting other than 0.");
    j.Fail(kTagHeaderPlacement);
  } else if (subtype == kStillFrame) {
    j.log.Error("We found a Still Image Frame Descriptor in an alternate setting other than 0.");
    j.Fail(kTagFormatPlacement);
  } else if (subtype == 0x05 || subtype == 0x07) {
    j.log.Error("We found a Frame Descriptor in an alternate setting other than 0.");
    j.Fail(kTagFormatPlacement);
  } else if (subtype >= 0x04 && subtype <= 0x0F) {
    j.log.Error("We found a Format Descriptor in an alternate setting other than 0.");
    j.Fail(kTagFormatPlacement);
  }
}

// The endpoint descriptor directly after an isochronous endpoint is its
// companion: a bulk endpoint at the next address.
void CheckCompanion(Judge& j, Tally& t, Position isochronous, Position companion) {
  ++t.bulk;
  if (j.Transfer(companion) == kBulk) {
    j.log.Info("An Bulk Endpoint has been found.");
    if (j.block.Field(companion, 2) != static_cast<uint8_t>(j.block.Field(isochronous, 2) + 1)) {
      j.log.Error("The Bulk Endpoint should follow the video Endpoint in adressing.");
      j.Fail(kTagBulkAddress);
    }
  } else {
    j.log.Error("We found an invalid endpoint in an alternate setting other than 0.");
    j.Fail(kTagInvalidCompanion);
  }
  j.EndpointLine(companion);
  ++t.endpoints;
}

// One endpoint of the setting; the position the walk goes on after.
Position CheckAlternateEndpoint(Judge& j, Tally& t, Position endpoint, uint16_t& walked) {
  j.EndpointLine(endpoint);
  ++t.endpoints;
  if (j.Transfer(endpoint) == kIsochronous) {
    ++t.isochronous;
    j.log.Info("An isochronous Endpoint has been found.");
    uint16_t ahead = walked;
    const Position next = NextInSetting(j.block, endpoint, ahead);
    if (next == nullptr || j.Type(next) != kEndpointType) return endpoint;
    CheckCompanion(j, t, endpoint, next);
    walked = ahead;
    return next;
  }
  if (j.Transfer(endpoint) == kBulk) {
    ++t.bulk;
    j.log.Error("A Bulk Endpoint is misplaced, it should follow the video Endpoint in Descriptor ordering.");
    j.Fail(kTagBulkMisplaced);
  }
  return endpoint;
}

void CheckTally(Judge& j, const Tally& t) {
  if (t.endpoints == 1 && t.isochronous == 1) {
    j.log.Info("There is only one Isochronous Endpoint.");
  } else if (t.endpoints == 1) {
    j.log.Error("There is an invalid set of Bulk Endpoints.");
    j.Fail(kTagBulkSet);
  } else if (t.endpoints == 2 && t.isochronous == 1 && t.bulk == 1) {
    j.log.Info("There is one Isochronous and one Bulk Endpoint.");
  } else {
    j.log.Error("There is an invalid set of Isochronous Endpoints.");
    j.Fail(kTagIsochronousSet);
  }
}

unsigned CheckOtherSetting(Judge& j, Position interface, uint16_t remaining) {
  uint16_t walked = remaining;
  Tally t;
  Position d = NextInSetting(j.block, interface, walked);
  if (d == nullptr) {
    j.log.Error("There is an invalid set of Isochronous Endpoints.");
    j.Fail(kTagIsochronousSet);
    return 0;
  }
  for (; d != nullptr; d = NextInSetting(j.block, d, walked)) {
    if (j.Type(d) == kClassInterfaceType) CheckClassDescriptorInAlternate(j, d);
    if (j.Type(d) == kEndpointType) d = CheckAlternateEndpoint(j, t, d, walked);
  }
  CheckTally(j, t);
  return t.endpoints;
}

// ---- one interface descriptor

void CheckInterface(Judge& j, Position interface, uint16_t remaining) {
  const uint8_t declared = j.block.Field(interface, 4);
  if (declared > 2) {
    j.log.Error("Standard VS Interface has more than 2 endpoints, bNumEndpoint : %d.", declared);
    j.Fail(kTagTooManyEndpoints);
  } else {
    j.log.Info("Standard VS Interface bNumEndpoints : %d.", declared);
  }
  const uint8_t protocol = j.block.Field(interface, 7);
  if (protocol >= 2) {
    j.log.Error("Standard VS interface bInterfaceProtocol is invalid : 0x%02X.", protocol);
    j.log.AssertUsb2(kTagProtocol);
    j.log.AssertUsb2(kTagProtocol15);
  } else {
    j.log.Info("Standard VS interface bInterfaceProtocol : 0x%02X\n", protocol);
  }
  const unsigned found = j.block.Field(interface, 3) == 0 ? CheckSettingZero(j, interface, remaining)
                                                            : CheckOtherSetting(j, interface, remaining);
  if (found != declared) {
    j.log.Error("The bNumEndpoints field does not match the set of Endpoints found.");
    j.Fail(kTagEndpointCount);
  }
}

}  // namespace standard_vs
}  // namespace

void CheckStandardStreamingInterfaces(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                      uint16_t totalLength) {
  using namespace standard_vs;
  Judge judge{{log, status, block}};
  StreamingWalkRules rules;
  rules.everyAlternate = true;
  WalkStreamingInterfaces(log, status, block, totalLength, rules, [&](Position interface, uint16_t remaining) {
    CheckInterface(judge, interface, remaining);
    return true;
  });
}

}  // namespace uvc
