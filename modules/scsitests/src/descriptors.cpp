// The walks over a configuration set, the descriptor dump and the
// descriptor tests.
#include "scsitests/descriptors.h"

#include <array>
#include <cstdio>

#include <checkkit/frame.h>

namespace uas {

namespace {

// These three bytes together mark a USB Attached SCSI interface: class 0x08, subclass 0x06 and
// protocol 0x62. IsUasInterface needs all of them to match.
constexpr uint8_t kMassStorageClass = 0x08;
constexpr uint8_t kScsiSubClass = 0x06;
constexpr uint8_t kUasProtocol = 0x62;
// Compared with the whole bmAttributes byte, not just its two transfer type bits, so a byte such
// as 0x06 does not count as bulk.
constexpr uint8_t kBulk = 0x02;
constexpr uint32_t kPipesPerInterface = 4;

// USB stores 16-bit fields low byte first: bytes 0x00 0x04 give 0x0400, or 1024. Both halves go
// through Field, so one that lies outside the descriptor counts as 0.
uint16_t Field16(Block block, size_t at, size_t offset) {
  return static_cast<uint16_t>(Field(block, at, offset) | Field(block, at, offset + 1) << 8);
}

// The arguments are not checked against the format here, so callers must pass types that fit it.
// Text beyond 511 characters is cut, and the result still ends in a null.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  std::array<char, 512> text{};
  std::snprintf(text.data(), text.size(), format, args...);
  return text.data();
}

std::string DumpOne(Block block, size_t at) {
  const auto f = [&](size_t offset) { return static_cast<unsigned>(Field(block, at, offset)); };
  switch (Field(block, at, 1)) {
    // The lines come in alphabetical order of the field names, not in descriptor order, which is
    // why the offsets run 3, 1, 5, 2 and so on. Arguments and format must be kept in step by hand.
    case kInterfaceType:
      return Format(
          "INTERFACE\nbAlternateSetting: 0x%02X\nbDescriptorType: 0x%02X\nbInterfaceClass: 0x%02X\n"
          "bInterfaceNumber: 0x%02X\nbInterfaceProtocol: 0x%02X\nbInterfaceSubClass: 0x%02X\nbLength: 0x%02X\n"
          "bNumEndpoints: 0x%02X\niInterface: 0x%02X\n\n",
          f(3), f(1), f(5), f(2), f(7), f(6), f(0), f(4), f(8));
    case kEndpointType:
      return Format(
          "ENDPOINT\nbDescriptorType: 0x%02X\nbEndpointAddress: 0x%02X\nbInterval: 0x%02X\nbLength: 0x%02X\n"
          "bmAttributes: 0x%02X\nwMaxPacketSize: 0x%04X\n\n",
          f(1), f(2), f(6), f(0), f(3), static_cast<unsigned>(Field16(block, at, 4)));
    case kCompanionType:
      return Format(
          "ENDPOINT COMPANION\nbDescriptorType: 0x%02X\nbLength: 0x%02X\nbmAttributes: 0x%02X\nbMaxBurst: 0x%02X\n"
          "wBytesPerInterval: 0x%04X\n\n",
          f(1), f(0), f(3), f(2), static_cast<unsigned>(Field16(block, at, 4)));
    case kPipeUsageType:
      return Format("PIPE\nbDescriptorType: 0x%02X\nbLength: 0x%02X\nbPipeID: 0x%02X\nbReserved: 0x%02X\n\n", f(1),
                    f(0), f(2), f(3));
    default: return Format("DESCRIPTOR\nbDescriptorType: 0x%02X\nbLength: 0x%02X\n\n", f(1), f(0));
  }
}

}  // namespace

// A return of 0 can mean a stored zero or a byte that is not there; callers cannot tell the two
// apart.
uint8_t Field(Block block, size_t at, size_t offset) {
  // The order of the tests matters: `at` is proved inside the block before block[at] is read, and
  // size - at then cannot wrap. The offset must lie within both the descriptor's own length and
  // the block. With a 9-byte descriptor at 9 in a block of 16, offset 6 reads byte 15 and offset 7
  // gives 0.
  if (at >= block.size() || offset >= block[at] || offset >= block.size() - at) return 0;
  return block[at + offset];
}

std::optional<size_t> NextDescriptor(Block block, size_t at) {
  if (at >= block.size()) return std::nullopt;
  const size_t length = block[at];
  // A length below 2 cannot cover the length and type bytes, and a length of 0 would hold a walk
  // on one spot for ever. A descriptor that reaches or passes the end has no successor. In a block
  // of 32, one at 9 with length 9 leads to 18, and one at 28 with length 4 leads to nothing.
  if (length < 2 || length >= block.size() - at) return std::nullopt;
  return at + length;
}

// The search starts behind `at`, so the descriptor at `at` is itself skipped. Passing back the
// last result moves a walk on, and passing 0 steps over whatever opens the block.
std::optional<size_t> NextOfType(Block block, size_t at, uint8_t type) {
  for (std::optional<size_t> next = NextDescriptor(block, at); next; next = NextDescriptor(block, *next)) {
    if (Field(block, *next, 1) == type) return next;
  }
  return std::nullopt;
}

// Bytes beyond a cut-off descriptor read as 0, which matches none of the class bytes, so a
// truncated interface is not taken for UAS.
bool IsUasInterface(Block block, size_t at) {
  return Field(block, at, 1) == kInterfaceType && Field(block, at, 5) == kMassStorageClass &&
         Field(block, at, 6) == kScsiSubClass && Field(block, at, 7) == kUasProtocol;
}

std::optional<size_t> FindUASInterface(Block block, size_t at) {
  for (std::optional<size_t> i = NextOfType(block, at, kInterfaceType); i; i = NextOfType(block, *i, kInterfaceType)) {
    if (IsUasInterface(block, *i)) return i;
  }
  return std::nullopt;
}

// The dump starts at the first interface descriptor, so what precedes it is left out, and a block
// without one gives an empty vector.
std::vector<std::string> DescriptorDump(Block block) {
  std::vector<std::string> out;
  const std::optional<size_t> first = NextOfType(block, 0, kInterfaceType);
  for (std::optional<size_t> at = first; at; at = NextDescriptor(block, *at)) out.push_back(DumpOne(block, *at));
  return out;
}

void CheckDeviceDescriptor(checkkit::CheckLog& log, TEST_STATUS& status, RETURN_CODE read, Block bytes) {
  // A USB device descriptor is 18 bytes long. Without it none of the fields is judged, and both
  // the abort and the fail bit are set.
  const RETURN_CODE rc = checkkit::RequireBytes(read, 18);
  if (checkkit::RequestFailed(rc)) {
    status |= TEST_STATUS_ABORT;
    log.Error("Could not get Device descriptor.");
    status |= TEST_STATUS_FAIL;
    return;
  }
  const auto at = [&](size_t i) { return i < bytes.size() ? bytes[i] : uint8_t{0}; };
  // The three fields are tested separately with no early return, so one run reports each wrong
  // field.
  if (at(4) != 0) {
    status |= TEST_STATUS_FAIL;
    log.Error("Bad Device Class:  must be 0.");
  }
  if (at(5) != 0) {
    status |= TEST_STATUS_FAIL;
    log.Error("Bad Device Sub-Class:  must be 0.");
  }
  if (at(6) != 0) {
    status |= TEST_STATUS_FAIL;
    log.Error("Bad Device Protocol:  must be 0.");
  }
  if ((status & TEST_STATUS_FAIL) != 0) log.AssertUsb2(1193);
  log.Info("Class : %02Xh\nSubclass : %02Xh\nProtocol : %02Xh\n", at(4), at(5), at(6));
}

void CheckConfigurationDescriptor(checkkit::CheckLog& log, TEST_STATUS& status, Block block) {
  // Byte 4 is bNumInterfaces. A block too short to hold it counts as having no interfaces and
  // takes the same failure path.
  const uint8_t interfaces = block.size() > 4 ? block[4] : 0;
  if (interfaces == 0) {
    status |= TEST_STATUS_FAIL;
    log.Error("No interfaces supported\n");
    log.AssertUsb2(303);
    log.AssertUsb2(1194);
    return;
  }
  log.Info("Number of interfaces : %d\n", interfaces);
}

void CheckInterfaceDescriptors(checkkit::CheckLog& log, TEST_STATUS& status, Block block) {
  const std::optional<size_t> first = NextOfType(block, 0, kInterfaceType);
  if (!first) {
    status |= TEST_STATUS_FAIL;
    log.Error("Could not find an Interface descriptor\n");
    log.AssertUsb2(323);
    return;
  }
  int found = 0;
  bool allHaveFour = true;
  // An alternate setting has an interface descriptor of its own, so it is listed and judged like a
  // separate interface.
  for (std::optional<size_t> at = first; at; at = NextOfType(block, *at, kInterfaceType)) {
    const uint8_t endpoints = Field(block, *at, 4);
    log.Info("Class: %02Xh\nSubclass: %02Xh\nProtocol: %02Xh\nNumber of endpoints: %d\n", Field(block, *at, 5),
             Field(block, *at, 6), Field(block, *at, 7), endpoints);
    if (!IsUasInterface(block, *at)) continue;
    ++found;
    if (endpoints >= kPipesPerInterface) continue;
    allHaveFour = false;
    status |= TEST_STATUS_FAIL;
    if (at == first) {
      log.Error("numEndpoints is not >= 4. numEndpoints: %d", endpoints);
    } else {
      log.Error("bNumEndpoints = %d (should be at least 4).", endpoints);
      log.AssertUsb2(1197);
    }
  }
  // When there are interfaces but none is UAS, the abort bit is set and the fail bit is left as it
  // was, unlike the case of no interface at all.
  if (found == 0) {
    status |= TEST_STATUS_ABORT;
    log.AbortLine("Could not find any UAS Interface descriptor\n");
    return;
  }
  log.Info("Found %d UAS Interface descriptor(s)\n", found);
  if (allHaveFour)
    log.Info("All UAS Interface descriptors have at least 4 endpoints\n");
  else
    log.Error("Not all UAS Interface descriptors have at least 4 endpoints\n");
}

namespace {

// The four pipes of one UAS interface as TD 4.4 counts them.
struct PipeCount {
  // Counts accepted pipes, repeats included. An endpoint whose pipe id does not fit its direction
  // is left out.
  uint32_t found = 0;
  std::array<uint32_t, 5> perId{};  // by bPipeID 1-4
};

// A recognised pipe: counted, and a second one of its kind fails.
void CountPipe(checkkit::CheckLog& log, TEST_STATUS& status, PipeCount& count, uint8_t id) {
  // Indexed by pipe id, with slot 0 as a placeholder. The id must be 1 to 4, since neither this
  // array nor perId is range checked; JudgePipe passes no other value.
  static const char* const kMore[] = {nullptr, "More than one Command endpoint descriptor was found\n",
                                      "More than one Status endpoint descriptor was found\n",
                                      "More than one Data-in endpoint descriptor was found\n",
                                      "More than one Data-out endpoint descriptor was found\n"};
  ++count.found;
  if (++count.perId[id] > 1) {
    log.Error("%s", kMore[id]);
    status |= TEST_STATUS_FAIL;
  }
}

// One endpoint and its Pipe Usage descriptor: whether its pipe id fits its direction.
void JudgePipe(checkkit::CheckLog& log, TEST_STATUS& status, PipeCount& count, bool in, uint8_t id) {
  // OUT endpoints carry ids 1 and 4, IN endpoints 2 and 3. Anything else, such as id 2 on an OUT
  // endpoint, fails and is not counted.
  if (!in && id == 1) {
    log.Info("Found a Command Pipe bulk out endpoint descriptor with its pipe\n");
  } else if (!in && id == 4) {
    log.Info("Found a Data-out Pipe bulk out endpoint descriptor with its pipe\n");
  } else if (in && id == 2) {
    log.Info("Found a Status Pipe bulk in endpoint descriptor with its pipe\n");
  } else if (in && id == 3) {
    log.Info("Found a Data-in Pipe bulk in endpoint descriptor with its pipe\n");
  } else {
    log.Error(in ? "PipeID does not match previous IN endpoint descriptor\n"
                 : "PipeID does not match previous OUT endpoint descriptor\n");
    status |= TEST_STATUS_FAIL;
    return;
  }
  CountPipe(log, status, count, id);
}

}  // namespace

void CheckPipeDescriptors(checkkit::CheckLog& log, TEST_STATUS& status, Block block) {
  const std::optional<size_t> first = NextOfType(block, 0, kInterfaceType);
  if (!first) {
    status |= TEST_STATUS_FAIL;
    log.Error("Could not find an Interface descriptor\n");
    return;
  }
  PipeCount count;
  for (std::optional<size_t> at = first; at; at = NextOfType(block, *at, kInterfaceType)) {
    if (!IsUasInterface(block, *at)) continue;
    count = PipeCount{};
    size_t cursor = *at;
    while (count.found < kPipesPerInterface) {
      const std::optional<size_t> endpoint = NextOfType(block, cursor, kEndpointType);
      if (!endpoint) break;
      // Bit 7 of bEndpointAddress is the direction: 0x81 is IN, 0x02 is OUT.
      const bool in = (Field(block, *endpoint, 2) & 0x80) != 0;
      // The search runs on from the endpoint, so a companion descriptor between the two is stepped
      // over.
      const std::optional<size_t> pipe = NextOfType(block, *endpoint, kPipeUsageType);
      if (!pipe) {
        log.Error("Failed to get next pipe descriptor\n");
        status |= TEST_STATUS_FAIL;
        break;
      }
      // This has to come before the bulk test. Otherwise the continue would find the same endpoint
      // again and the loop would not end.
      cursor = *pipe;
      if (Field(block, *endpoint, 3) != kBulk) continue;
      JudgePipe(log, status, count, in, Field(block, *pipe, 2));
    }
  }
  if (count.found == kPipesPerInterface) {
    log.Info("One of each endpoint-pipe set (command, data-out, status, data-in) was found");
    return;
  }
  status |= TEST_STATUS_FAIL;
  log.Error("Not enough endpoint-pipe set (command, data-out, status, data-in) was found");
  log.Info("Number of Endpoints found: %d", static_cast<int>(count.found));
}

namespace {

// The end of TD 4.5 at its first failure: the line, and fail alone.
void CompanionFailure(checkkit::CheckLog& log, TEST_STATUS& status, const char* line) {
  log.Error("%s", line);
  // A plain assignment, unlike the |= used elsewhere, so bits set earlier, an abort included, are
  // dropped.
  status = TEST_STATUS_FAIL;
}

// The MaxStreams of the data-in, data-out and status pipes of one interface.
struct StreamCounts {
  uint16_t dataIn = 0;
  uint16_t dataOut = 0;
  uint16_t status = 0;
};

// One streamed pipe's MaxStreams noted; false when it is not above 1.
bool NoteMaxStreams(checkkit::CheckLog& log, StreamCounts& counts, uint8_t id, uint16_t maxStreams) {
  switch (id) {
    case 4:
      log.Info("Data-out endpoint maxstream: %d\n", maxStreams);
      counts.dataOut = maxStreams;
      break;
    case 3:
      log.Info("Data-in endpoint maxstream: %d\n", maxStreams);
      counts.dataIn = maxStreams;
      break;
    case 2:
      log.Info("Status endpoint maxstream: %d\n", maxStreams);
      counts.status = maxStreams;
      break;
    default: return true;  // the command pipe (and anything else) has no streams to check
  }
  // The field is compared as read: 0 and 1 fail, 2 passes.
  return maxStreams > 1;
}

}  // namespace

void CheckCompanionDescriptors(checkkit::CheckLog& log, TEST_STATUS& status, Block block,
                               std::optional<uint32_t> speed) {
  const bool highSpeed = speed && *speed == 2;
  // An unknown speed is judged as SuperSpeed. Speeds 0 and 1 match neither flag: companions are
  // then required, but the stream counts are not compared.
  const bool superSpeedOrAbove = !speed || *speed >= 3;
  const std::optional<size_t> first = NextOfType(block, 0, kInterfaceType);
  if (!first) {
    status |= TEST_STATUS_FAIL;
    log.Error("Could not find an Interface descriptor\n");
    return;
  }
  for (std::optional<size_t> at = first; at; at = NextOfType(block, *at, kInterfaceType)) {
    if (!IsUasInterface(block, *at)) continue;
    StreamCounts counts;
    size_t cursor = *at;
    uint32_t seen = 0;
    bool interfaceDone = false;
    while (seen < kPipesPerInterface && !interfaceDone) {
      const std::optional<size_t> endpoint = NextOfType(block, cursor, kEndpointType);
      if (!endpoint) return CompanionFailure(log, status, "Failed to get Endpoint descriptor\n");
      // Endpoints of other transfer types count too, so a skipped one still uses up one of the
      // four.
      ++seen;
      cursor = *endpoint;
      if (Field(block, *endpoint, 3) != kBulk) continue;
      const std::optional<size_t> companion = NextOfType(block, *endpoint, kCompanionType);
      if (highSpeed) {
        if (companion) return CompanionFailure(log, status, "Found companion descriptor on High Speed device\n");
        // The companion search covered the rest of the block, so one bulk endpoint settles the
        // question for this interface.
        interfaceDone = true;
        continue;
      }
      if (!companion) return CompanionFailure(log, status, "Failed to get Endpoint companion\n");
      // MaxStreams is the low five bits of the companion's bmAttributes: 0xE4 gives 4.
      const uint16_t maxStreams = Field(block, *companion, 3) & 0x1F;
      const std::optional<size_t> pipe = NextOfType(block, *companion, kPipeUsageType);
      if (!pipe) return CompanionFailure(log, status, "Failed to get Pipe Descriptor\n");
      cursor = *pipe;
      if (!NoteMaxStreams(log, counts, Field(block, *pipe, 2), maxStreams))
        return CompanionFailure(log, status, "The maxstream value is not greater than 1\n");
    }
    // A pipe that was not noted still holds 0 here, so a missing status pipe next to data pipes
    // with 4 fails the comparison.
    if (superSpeedOrAbove && !(counts.dataIn == counts.dataOut && counts.dataOut == counts.status))
      return CompanionFailure(log, status,
                              "Data IN, Data OUT and Status pipes must support the same number of streams\n");
  }
  if (!speed || *speed == 3) log.Info("The maxstream value for all data-out, status, and data-in are > 1\n");
}

}  // namespace uas
