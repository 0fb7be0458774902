// The descriptor tests over the device descriptor and a configuration block.
#include <algorithm>
#include <bit>
#include <functional>

#include <benchcore/UIUpdate.h>
#include <probeservices/descriptor_walks.h>

#include "healthtests/descriptor_tests.h"

namespace phdc {

// Gives the number of bytes a walk may cover: the total length the block announces in the word at
// offset 2, cut to the bytes really present. A block of 32 bytes that announces 64 yields 32; one
// of 64 bytes that announces 32 also yields 32, so trailing bytes stay outside the walk.
uint16_t WalkLength(std::span<const uint8_t> block) {
  // The size is clamped before the cast, because a block of 0x10000 bytes would otherwise turn
  // into a length of 0 for the bounded read.
  const uint32_t total = WordAt(block.data(), static_cast<uint16_t>(std::min<size_t>(block.size(), 0xFFFF)), 2);
  return static_cast<uint16_t>(std::min<size_t>(total, block.size()));
}

// Sets `remaining` from the block itself, so what the caller passes in is overwritten. On success
// it counts from the returned interface, and the pair must then be kept together. A configuration
// without any PHDC interface is a failure here, already logged when null comes back, so callers
// simply return.
const uint8_t* FirstPhdcInterface(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block,
                                  uint16_t& remaining) {
  remaining = WalkLength(block);
  const uint8_t* interface = PhdcHelper_FindNextPhdcInterface(block.data(), &remaining);
  if (interface == nullptr) {
    log.Error("No PHDC interface descriptor found\n");
    log.AssertUsb2(35);
    status.Fail();
  }
  return interface;
}

// Unlike the first search, finding nothing is the normal end and leaves the status alone.
// `remaining` must count from `from`. Several examiners hand back the interface they were given,
// so the walk advances only because the search begins beyond the descriptor at `from`.
const uint8_t* NextPhdcInterface(PhdcLog& log, const uint8_t* from, uint16_t& remaining) {
  const uint8_t* interface = PhdcHelper_FindNextPhdcInterface(from, &remaining);
  if (interface != nullptr) {
    log.Info("Device supports multiple PHDC interfaces. Now testing interface num(0x%x)",
             FieldAt(interface, remaining, 2));
  }
  return interface;
}

namespace {

// Moves exactly one descriptor on and updates `remaining` to match. After the call the count no
// longer fits the old position, which is why fields of the old descriptor are read first or its
// count is saved.
const uint8_t* Next(const uint8_t* position, uint16_t& remaining) {
  return KXHelper_FindNextDescriptor(Writable(position), &remaining);
}

// Examines one PHDC interface (with the bytes left from it); returns where the
// search for the next one starts, with `remaining` counted from there, or
// null when the walk is over.
using ExamineInterface =
    std::function<const uint8_t*(PhdcLog& log, RunningStatus& status, const uint8_t* interface, uint16_t& remaining)>;

// Drives the tests that look at one PHDC interface at a time: find the first, let `examine` judge
// it, then search on from the position it returns. The status is shared with the caller, so one
// that already fails on entry stops the walk after the first interface has been examined.
void WalkPhdcInterfaces(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block,
                        const ExamineInterface& examine) {
  uint16_t remaining = 0;
  const uint8_t* interface = FirstPhdcInterface(log, status, block, remaining);
  if (interface == nullptr) return;
  for (;;) {
    const uint8_t* from = examine(log, status, interface, remaining);
    // Both conditions are needed. The latency and extension examiners return the interface even
    // after a failure, so only the status ends the walk then; null may also come without a
    // failure, when the block has nothing after a class function descriptor.
    if (!status.Passes() || from == nullptr) return;
    interface = NextPhdcInterface(log, from, remaining);
    if (interface == nullptr) return;
  }
}

// The class function descriptor right after the interface descriptor, with
// `remaining` counted from it; null after its failure was logged (the line's
// wording differs between the tests).
const uint8_t* ClassFunctionAfter(PhdcLog& log, RunningStatus& status, const uint8_t* interface,
                                  uint16_t& remaining, const char* missing) {
  // Read before the step, while `remaining` still counts from the interface; the number is needed
  // for either log line afterwards.
  const uint8_t number = FieldAt(interface, remaining, 2);
  const uint8_t* found = Next(interface, remaining);
  if (found == nullptr || ByteAt(found, remaining, 1) != kClassFunctionType) {
    log.Error(missing, number);
    log.AssertPhdc(13);
    status.Fail();
    return nullptr;
  }
  log.Info("PHDC Class Function descriptor found for interface 0x%x", number);
  return found;
}

// Handed to ClassFunctionAfter as a format string, which supplies the interface number as its only
// argument. A replacement text must therefore keep exactly one integer conversion.
constexpr const char* kNoClassFunction = "No PHDC Class Function descriptor found for interface num 0x%x\n";

// One endpoint of the class function test: its QoS descriptor and the
// meta-data descriptor that may follow. The position after it (the QoS or
// meta-data descriptor), or null after a failure.
const uint8_t* CheckEndpointQos(PhdcLog& log, RunningStatus& status, const uint8_t* previous, uint16_t& remaining,
                                uint32_t ordinal, uint8_t number) {
  // Only one step is taken, so the endpoint must follow `previous` directly. Any other descriptor
  // in between, even with an endpoint further on, counts as a missing endpoint.
  const uint8_t* endpoint = Next(previous, remaining);
  if (endpoint == nullptr || ByteAt(endpoint, remaining, 1) != kEndpointType) {
    log.Error("Endpoint (0x%x) descriptor not found for interface num(0x%x)\n", ordinal, number);
    log.AssertPhdc(0);
    log.AssertPhdc(4);
    status.Fail();
    return nullptr;
  }
  const uint8_t* qos = Next(endpoint, remaining);
  if (qos == nullptr || ByteAt(qos, remaining, 1) != kQosType) {
    log.Error("  No PHDC Endpoint QoS descriptor found for Interface num(0x%x) Endpoint(0x%x)\n", number, ordinal);
    log.AssertPhdc(16);
    status.Fail();
    return nullptr;
  }
  log.Info("  PHDC Endpoint QoS descriptor found for Interface num(0x%x) Endpoint(0x%x)\n", number, ordinal);
  const uint8_t length = ByteAt(qos, remaining, 0);
  const uint8_t version = FieldAt(qos, remaining, 2);
  const uint8_t bitmap = FieldAt(qos, remaining, 3);
  // The descriptor must be 4 bytes long and the two top bits of the bitmap clear. A bitmap of 0x3E
  // passes, while 0x41 leaves 0x40 under the mask and fails. The version is judged separately
  // below because it has an assertion of its own.
  if (length != 4 || (bitmap & 0xC0) != 0) {
    log.Error(
        "Invalid PHDC Endpoint(0x%x) QoS descriptor values for interface num(0x%x): bLength = 0x%x bDescriptorType = "
        "0x%x bQosVersion = 0x%x bmLatencyReliability = 0x%x \n",
        ordinal, number, length, kQosType, version, bitmap);
    log.AssertPhdc(17);
    status.Fail();
    return nullptr;
  }
  log.Info("    PHDC Endpoint(0x%x) QoS descriptor values for interface num(0x%x): bQosVersion = 0x%x, "
           "bmLatencyReliability = 0x%x \n",
           ordinal, number, version, bitmap);
  if (version != 1) {
    log.Error("Invalid PHDC Endpoint(0x%x) QoS descriptor version 0x%x for interface num(0x%x)\n", ordinal, version,
              number);
    log.AssertPhdc(18);
    status.Fail();
    return nullptr;
  }
  // Looking for the optional meta-data descriptor consumes bytes from `remaining`. If something
  // else follows, or nothing does, the QoS descriptor is returned with this saved count, so the
  // next call steps onto that same descriptor again and can take it as its endpoint.
  const uint16_t beforeMetaData = remaining;
  const uint8_t* metaData = Next(qos, remaining);
  if (metaData == nullptr || ByteAt(metaData, remaining, 1) != kMetaDataType) {
    log.Info("    No PHDC Meta data descriptor found after QoS descriptor for interface num(0x%x) Endpoint(0x%x)\n",
             number, ordinal);
    remaining = beforeMetaData;
    return qos;
  }
  log.Info("    PHDC Meta data descriptor found after QoS descriptor for interface num(0x%x) Endpoint(0x%x)\n", number,
           ordinal);
  // The meta-data lines show the QoS descriptor's version and bitmap of the
  // endpoint they belong to.
  const uint8_t metaLength = ByteAt(metaData, remaining, 0);
  // The length and type bytes alone take 2, so a bLength of 0 or 1 cannot describe a descriptor.
  // No upper bound or content is checked; the opaque data behind the header is left alone.
  if (metaLength < 2) {
    log.Error("Invalid Endpoint(0x%x) QoS Meta data descriptor values for interface num 0x%x: bLength = 0x%x "
              "bDescriptorType = 0x%x bQosVersion = 0x%x bmLatencyReliability = 0x%x\n",
              ordinal, number, metaLength, kMetaDataType, version, bitmap);
    log.AssertPhdc(24);
    log.AssertPhdc(25);
    status.Fail();
    return nullptr;
  }
  log.Info("    Endpoint(0x%x) QoS Meta data descriptor values for interface num 0x%x: bLength = 0x%x "
           "bDescriptorType = 0x%x bQosVersion = 0x%x bmLatencyReliability = 0x%x\n",
           ordinal, number, metaLength, kMetaDataType, version, bitmap);
  return metaData;
}

// Follows the order class function, one further descriptor, then the announced endpoints with
// their QoS and optional meta-data. Because it returns the last descriptor it accepted and leaves
// `remaining` counted from there, the search for the next interface starts behind the endpoints
// already examined.
const uint8_t* ExamineClassFunction(PhdcLog& log, RunningStatus& status, const uint8_t* interface,
                                    uint16_t& remaining) {
  // Both fields are taken now, since ClassFunctionAfter moves `remaining` away from the interface.
  const uint8_t number = FieldAt(interface, remaining, 2);
  const uint8_t endpoints = FieldAt(interface, remaining, 4);
  const uint8_t* function = ClassFunctionAfter(log, status, interface, remaining, kNoClassFunction);
  if (function == nullptr) return nullptr;
  const uint8_t length = ByteAt(function, remaining, 0);
  const uint8_t code = FieldAt(function, remaining, 2);
  const uint8_t capability = FieldAt(function, remaining, 3);
  if (length != 4 || (code != kVendorFormat && code != k11073Format)) {
    log.Error("Invalid PHDC Interface(0x%x) - Class Function descriptor values:  bLength = 0x%x, bDescriptorType = "
              "0x%x, bPhdcDataCode = 0x%x, bmCapability = 0x%x\n",
              number, length, kClassFunctionType, code, capability);
    log.AssertPhdc(12);
    status.Fail();
    return nullptr;
  }
  log.Info("PHDC Interface(0x%x) - Class Function descriptor values:  bLength = 0x%x, bDescriptorType = 0x%x, "
           "bPhdcDataCode = 0x%x, bmCapability = 0x%x\n",
           number, length, kClassFunctionType, code, capability);
  // Only bit 0 may be set: 0x00 and 0x01 pass, while 0x03 leaves 0x02 under the mask and fails.
  if ((capability & 0xFE) != 0) {
    log.Error("Invalid PHDC Interface(0x%x) Class Function descriptor bmCapability value 0x%x\n", number, capability);
    log.AssertPhdc(14);
    status.Fail();
    return nullptr;
  }
  log.Info("PHDC Interface(0x%x) Class Function descriptor bmCapability value 0x%x\n", number, capability);
  // The descriptor after the class function descriptor stands where the
  // function extension belongs: it is passed over unexamined.
  const uint8_t* position = Next(function, remaining);
  // Nothing follows the class function descriptor, so there is no position to go on from. The null
  // ends the walk but the status is not changed.
  if (position == nullptr) return nullptr;
  // Each round continues from where the last one stopped, so the endpoints must stand in sequence.
  // With bNumEndpoints 2 the ordinals 0 and 1 are examined; the ordinal is the place in this
  // order, not the endpoint address.
  for (uint32_t ordinal = 0; ordinal < endpoints && remaining != 0; ++ordinal) {
    position = CheckEndpointQos(log, status, position, remaining, ordinal, number);
    if (position == nullptr) return nullptr;
  }
  return position;
}

// Handles the three kinds of format code differently: 11073 requires a function extension directly
// after the class function descriptor, the vendor format passes without one, and any other code
// fails. `interfaces` is the count from the configuration header, since a single interface cannot
// supply it.
const uint8_t* ExamineMultipleFunctions(PhdcLog& log, RunningStatus& status, const uint8_t* interface,
                                        uint16_t& remaining, uint8_t interfaces) {
  // Saved because the steps to the class function and its extension count `remaining` down, while
  // the function returns `interface`. Returning the interface with the reduced count would make
  // the next search stop short of the end of the block.
  const uint16_t atInterface = remaining;
  const uint8_t number = FieldAt(interface, remaining, 2);
  const uint8_t* function =
      ClassFunctionAfter(log, status, interface, remaining, "No PHDC Class Function descriptor found for interface 0x%x\n");
  if (function == nullptr) return nullptr;
  const uint8_t code = FieldAt(function, remaining, 2);
  if (code == k11073Format) {
    const uint8_t* extension = Next(function, remaining);
    if (extension == nullptr || ByteAt(extension, remaining, 1) != kFunctionExtensionType) {
      log.Error("No PHDC Class Function extension descriptor found for interface 0x%x\n", number);
      log.AssertPhdc(15);
      status.Fail();
      return nullptr;
    }
    log.Info("PHDC Class Function extension descriptor found for interface 0x%x\n", number);
    const uint8_t specializations = FieldAt(extension, remaining, 3);
    if (interfaces < specializations && interfaces == 0) {
      log.Error("Invalid number of device specializations for interface 0x%x\n", number);
      log.AssertPhdc(11);
      status.Fail();
      return nullptr;
    }
    log.Info("Number of device specializations for interface 0x%x: 0x%x", number, specializations);
  } else if (code == kVendorFormat) {
    log.Info("PHDC supports vendor specific data and messaging format for interface 0x%x, skipping the test\n", number);
  } else {
    log.Error("Invalid PHDC Data and Messaging format for interface 0x%x\n", number);
    log.AssertPhdc(71);
    log.AssertPhdc(72);
    status.Fail();
    return nullptr;
  }
  remaining = atInterface;
  return interface;
}

const uint8_t* ExamineDataMessagingFormat(PhdcLog& log, RunningStatus& status, const uint8_t* interface,
                                          uint16_t& remaining) {
  const uint16_t atInterface = remaining;
  const uint8_t number = FieldAt(interface, remaining, 2);
  const uint8_t* function = ClassFunctionAfter(log, status, interface, remaining, kNoClassFunction);
  if (function == nullptr) return nullptr;
  const uint8_t code = FieldAt(function, remaining, 2);
  // A bad code does not return at once: the code is still logged below and the interface handed
  // back, and WalkPhdcInterfaces then ends the walk because the status no longer passes.
  if (code != kVendorFormat && code != k11073Format) {
    log.Error("Invalid PHDC Data and Messaging format for interface num 0x%x\n", number);
    log.AssertPhdc(71);
    log.AssertPhdc(72);
    log.AssertPhdc(74);
    status.Fail();
  }
  log.Info("  PHDC Data and Messaging format code for interface num 0x%x: 0x%x", number, code);
  remaining = atInterface;
  return interface;
}

// The function extension descriptor after an 11073 class function
// descriptor; null with `skipped` set for another format, null after its
// failure when it is missing.
const uint8_t* FunctionExtensionOf(PhdcLog& log, RunningStatus& status, const uint8_t* interface,
                                   uint16_t& remaining, const char* notElevenOhSeventyThree, bool& skipped) {
  // Cleared first so that a null from the class function search reads as a failure. Only the
  // branch for another format sets it, which lets the caller tell the two kinds of null apart.
  skipped = false;
  const uint8_t number = FieldAt(interface, remaining, 2);
  const uint8_t* function = ClassFunctionAfter(log, status, interface, remaining, kNoClassFunction);
  if (function == nullptr) return nullptr;
  if (FieldAt(function, remaining, 2) != k11073Format) {
    log.Info(notElevenOhSeventyThree, number);
    skipped = true;
    return nullptr;
  }
  const uint8_t* extension = Next(function, remaining);
  if (extension == nullptr || ByteAt(extension, remaining, 1) != kFunctionExtensionType) {
    log.Error("No PHDC Class 11073 Function Extension descriptor found for interface num 0x%x\n", number);
    log.AssertPhdc(15);
    status.Fail();
    return nullptr;
  }
  return extension;
}

// The frame of the two function extension tests: the check runs on the
// function extension of an 11073 interface; another format is passed over
// with its line, a missing extension ends the walk.
using CheckExtension = void (*)(PhdcLog& log, RunningStatus& status, const uint8_t* extension, uint16_t remaining,
                                uint8_t number);

const uint8_t* ExamineExtension(PhdcLog& log, RunningStatus& status, const uint8_t* interface, uint16_t& remaining,
                                const char* notElevenOhSeventyThree, CheckExtension check) {
  const uint16_t atInterface = remaining;
  const uint8_t number = FieldAt(interface, remaining, 2);
  bool skipped = false;
  const uint8_t* extension =
      FunctionExtensionOf(log, status, interface, remaining, notElevenOhSeventyThree, skipped);
  // Null alone is ambiguous. Without `skipped` the failure has been logged and the walk must end;
  // with it the interface merely uses another format, and the search goes on to the next one.
  if (extension == nullptr && !skipped) return nullptr;
  // The check gets `remaining` by value, counted from the extension, and reports through the
  // status alone. The interface is returned whatever it finds, and the walk looks at the status
  // afterwards.
  if (extension != nullptr) check(log, status, extension, remaining, number);
  remaining = atInterface;
  return interface;
}

void CheckExtensionFields(PhdcLog& log, RunningStatus& status, const uint8_t* extension, uint16_t remaining,
                          uint8_t number) {
  const uint8_t length = ByteAt(extension, remaining, 0);
  const uint8_t reserved = FieldAt(extension, remaining, 2);
  const uint8_t specializations = FieldAt(extension, remaining, 3);
  // Signed, truncated toward zero: a bLength below 4 announces no codes.
  const int announced = (static_cast<int>(length) - 4) / 2;
  // A bLength of 8 leaves 4 bytes after the fixed fields, thus 2 codes, and bNumDevSpecs must be
  // 2. The separate length conditions are needed because of the rounding: 7 gives 3 / 2 = 1 and 3
  // gives -1 / 2 = 0, which could match a count of 1 or 0 although neither length is valid.
  const bool valid = length >= 4 && length % 2 == 0 && reserved == 0 && specializations == announced;
  if (valid) {
    log.Info("  PHDC 11073 Function Extension descriptor fields for interface num 0x%x: bLength = 0x%x; bReserved "
             "= 0x%x; bNumDevSpecs = 0x%x\n",
             number, length, reserved, specializations);
    return;
  }
  log.Error("Invalid PHDC 11073 Function Extension descriptor fields for interface num 0x%x: bLength = 0x%x; "
            "bReserved = 0x%x; bNumDevSpecs = 0x%x\n",
            number, length, reserved, specializations);
  // The general assertion goes with every invalid descriptor, and the others narrow it down. With
  // bLength 6 and bNumDevSpecs 2 the length announces 1 code, so 76 and 80 are logged; an odd
  // length or a nonzero reserved byte with a matching count gives 76 alone.
  log.AssertPhdc(76);
  if (length < 4) log.AssertPhdc(77);
  if (specializations != announced) log.AssertPhdc(80);
  status.Fail();
}

void CheckSpecializationCodes(PhdcLog& log, RunningStatus& status, const uint8_t* extension, uint16_t remaining,
                              uint8_t number) {
  const uint8_t specializations = FieldAt(extension, remaining, 3);
  // No specializations is an accepted answer, not a failure.
  if (specializations == 0) {
    log.Info("PHDC device not support any 11073 defined device specializations for interface num 0x%x\n", number);
    return;
  }
  log.Info("  Device specialization count for 11073 device on interface num 0x%x: %d", number, specializations);
  // Only codes the descriptor holds (within its bLength and the block) are
  // read; one announced beyond them is missing.
  const uint32_t held = std::min<uint32_t>(ByteAt(extension, remaining, 0), remaining);
  // At most the first four codes are looked at, even when more are announced.
  for (uint32_t i = 0; i < specializations && i < 4; ++i) {
    // The codes are 2-byte words after the 4 fixed bytes. With 8 bytes held, codes 0 and 1 stand
    // at offsets 4 and 6; code 2 would need bytes 8 and 9, and 8 + 2 > 8 reports it as missing.
    const uint32_t offset = 4 + 2 * i;
    if (offset + 2 > held) {
      log.Error("Device Specialization code #%d missing for 11073 device on interface num 0x%x\n",
                static_cast<int>(i), number);
      log.AssertPhdc(76);
      status.Fail();
      return;
    }
    const uint16_t code = WordAt(extension, remaining, offset);
    // A zero code fails the test but the loop goes on, so later codes are still logged. A missing
    // code returns instead, because those after it lie beyond the held bytes as well.
    if (code == 0) {
      log.Error("Invalid Device Specialization code for 11073 device on interface num 0x%x\n", number);
      log.AssertPhdc(79);
      status.Fail();
    } else {
      log.Info("    Device Specialization code #%d - 0x%x\n", static_cast<int>(i), code);
    }
  }
}

// Shares its whole frame with ExamineDeviceSpecializations; the two differ in the check and in the
// indentation of the skip line. This one judges whether the header fields agree with each other,
// the other one the codes themselves.
const uint8_t* ExamineFunctionExtension(PhdcLog& log, RunningStatus& status, const uint8_t* interface,
                                        uint16_t& remaining) {
  return ExamineExtension(log, status, interface, remaining,
                          "PHDC Data and Messaging Format is not 11073, skipping the test for interface num 0x%x\n",
                          CheckExtensionFields);
}

const uint8_t* ExamineDeviceSpecializations(PhdcLog& log, RunningStatus& status, const uint8_t* interface,
                                            uint16_t& remaining) {
  return ExamineExtension(log, status, interface, remaining,
                          "  PHDC Data and Messaging Format is not 11073, skipping the test for interface num 0x%x\n",
                          CheckSpecializationCodes);
}

// The QoS descriptor of every interrupt endpoint of the interface: version
// 01h and the interrupt bin alone. The first bad one ends the walk.
const uint8_t* ExamineInterruptLatency(PhdcLog& log, RunningStatus& status, const uint8_t* interface,
                                       uint16_t& remaining) {
  const uint16_t atInterface = remaining;
  const uint8_t number = FieldAt(interface, remaining, 2);
  const uint8_t* from = interface;
  // The endpoint search runs on its own count, so `remaining` goes on matching `interface`, which
  // is what the walk needs back.
  uint16_t left = remaining;
  for (;;) {
    const uint8_t* endpoint = PhdcHelper_FindNextInterruptEndPoint(from, &left);
    // Also reached once the search past the last examined endpoint finds no further one, so this
    // line can follow good results. It is never a failure: an interface without an interrupt
    // endpoint passes.
    if (endpoint == nullptr) {
      log.Info("Interrupt endpoint not found for the interface 0x%x, skipping the test.\n", number);
      break;
    }
    const uint8_t* qos = Next(endpoint, left);
    if (qos == nullptr || ByteAt(qos, left, 1) != kQosType) {
      log.Error("PHDC QoS descriptor not found for an interrupt endpoint, interface 0x%x\n", number);
      log.AssertPhdc(16);
      status.Fail();
      break;
    }
    log.Info("PHDC QoS descriptor found for an interrupt endpoint, interface 0x%x\n", number);
    const uint8_t version = FieldAt(qos, left, 2);
    const uint8_t bitmap = FieldAt(qos, left, 3);
    // The bitmap is compared as a whole, not masked: 0x01 passes, while 0x03 fails because of the
    // extra bit.
    if (version != 1 || bitmap != 0x01) {
      log.Error("Invalid PHDC Interrupt Endpoint QoS descriptor values bQosVersion = 0x%x, bmLatencyReliability = "
                "0x%x, interface num 0x%x\n",
                version, bitmap, number);
      log.AssertPhdc(21);
      status.Fail();
      break;
    }
    log.Info("  PHDC Interrupt Endpoint QoS descriptor values bQosVersion = 0x%x, bmLatencyReliability = 0x%x, "
             "interface num 0x%x\n",
             version, bitmap, number);
    // `left` already counts from the QoS descriptor, so the search has to resume there; going back
    // to the endpoint would need its older count.
    from = qos;
    if (left == 0) break;
  }
  remaining = atInterface;
  return interface;
}

// The QoS descriptor of every bulk endpoint of the interface: version 01h
// and none of the bins a bulk endpoint may not use (bit 0, the interrupt
// bin, and the undefined bits 6 and 7). The first bad one ends the walk.
const uint8_t* ExamineBulkLatency(PhdcLog& log, RunningStatus& status, const uint8_t* interface,
                                  uint16_t& remaining) {
  const uint16_t atInterface = remaining;
  const uint8_t number = FieldAt(interface, remaining, 2);
  const uint8_t* from = interface;
  uint16_t left = remaining;
  for (;;) {
    const uint8_t* endpoint = PhdcHelper_FindNextBulkEndPoint(from, &left);
    // Ends quietly, without a log line or a failure, whether there was no bulk endpoint at all or
    // the last one has been examined.
    if (endpoint == nullptr) break;
    const uint8_t* qos = Next(endpoint, left);
    if (qos == nullptr || ByteAt(qos, left, 1) != kQosType) {
      log.Error("PHDC QoS descriptor not found for a bulk endpoint, interface num 0x%x\n", number);
      log.AssertPhdc(16);
      status.Fail();
      break;
    }
    log.Info("PHDC QoS descriptor found for a bulk endpoint, interface num 0x%x\n", number);
    const uint8_t version = FieldAt(qos, left, 2);
    const uint8_t bitmap = FieldAt(qos, left, 3);
    // The mask 0xC1 covers bits 0, 6 and 7. A bitmap of 0x0A passes and 0x0B fails on bit 0. A
    // bitmap of 0x00 also passes here, whereas CheckCapableEndpoints demands at least one bit for
    // a bulk endpoint.
    if (version != 1 || (bitmap & 0xC1) != 0) {
      log.Error("Invalid PHDC Bulk Endpoint QoS descriptor values bQosVersion = 0x%x bmLatencyReliability = 0x%x\n",
                version, bitmap);
      log.AssertPhdc(20);
      status.Fail();
      break;
    }
    log.Info("  PHDC Bulk Endpoint QoS descriptor values bQosVersion = 0x%x bmLatencyReliability = 0x%x\n", version,
             bitmap);
    from = qos;
    if (left == 0) break;
  }
  remaining = atInterface;
  return interface;
}

// The endpoints of a preamble capable interface, as many as bNumEndpoints
// announces, each with its QoS descriptor: an interrupt endpoint uses the
// interrupt bin alone, a bulk endpoint one or more bulk bins. False after
// the first fault.
bool CheckCapableEndpoints(PhdcLog& log, RunningStatus& status, const uint8_t* interface, uint16_t remaining) {
  const uint8_t number = FieldAt(interface, remaining, 2);
  const uint8_t endpoints = FieldAt(interface, remaining, 4);
  uint16_t left = remaining;
  // Stands on the descriptor right after the interface. The loop below steps before it looks, so
  // this descriptor is passed over without its type being examined; CheckLatencyWithoutPreamble
  // runs the class function check before it calls this function.
  const uint8_t* position = Next(interface, left);
  log.Info("PHDC Class Function descriptor found for interface 0x%x", number);
  for (uint32_t index = 0; index < endpoints; ++index) {
    const uint8_t* endpoint = nullptr;
    // `left` includes the descriptor at `position`. A standard endpoint descriptor takes 7 bytes,
    // so with fewer than that left, no whole one can follow.
    while (position != nullptr && left >= 7) {
      position = Next(position, left);
      if (position == nullptr) break;
      const uint8_t type = ByteAt(position, left, 1);
      // Endpoints beyond the next interface descriptor belong to that interface. Stopping here
      // leaves `endpoint` null, so an interface that announces more endpoints than it has fails
      // instead of borrowing them.
      if (type == kInterfaceType) break;
      if (type == kEndpointType) {
        endpoint = position;
        break;
      }
    }
    if (endpoint == nullptr) {
      log.Error("Specified number (0x%x) of Endpoint descriptors not found for interface num 0x%x\n", endpoints,
                number);
      status.Fail();
      return false;
    }
    // The low two bits of bmAttributes give the USB transfer type: 3 is interrupt and 2 is bulk.
    // For the other two types only the presence of the QoS descriptor is required.
    const uint8_t transfer = FieldAt(endpoint, left, 3) & 3;
    const uint8_t* qos = Next(endpoint, left);
    if (qos == nullptr || ByteAt(qos, left, 1) != kQosType) {
      log.Error("PHDC QoS descriptor not found for endpoint 0x%x interface num 0x%x\n", index, number);
      log.AssertPhdc(16);
      status.Fail();
      return false;
    }
    log.Info("    PHDC QoS descriptor found for endpoint 0x%x interface num 0x%x\n", index, number);
    const uint8_t bitmap = FieldAt(qos, left, 3);
    if (transfer == 3) {
      if (bitmap != 0x01) {
        log.Error("Invalid PHDC Endpoint QoS descriptor bmLatencyReliability value (0x%x) for interface num 0x%x "
                  "Interrupt Endpoint %d. Expected value is 0x1\n",
                  bitmap, number, static_cast<int>(index));
        log.AssertPhdc(21);
        status.Fail();
        return false;
      }
      log.Info("PHDC Endpoint QoS descriptor bmLatencyReliability value for interface num 0x%x Interrupt Endpoint "
               "%d:  0x%x\n",
               number, static_cast<int>(index), bitmap);
    } else if (transfer == 2) {
      // Bit 0 must be clear and at least one other bit set: 0x08 passes, 0x09 fails on bit 0 and
      // 0x00 on the empty count. Several bulk bins together, such as 0x0A, are accepted.
      if ((bitmap & 0x01) != 0 || std::popcount(static_cast<unsigned>(bitmap)) == 0) {
        log.Error("Invalid PHDC Endpoint QoS descriptor bmLatencyReliability value (0x%x) for interface num 0x%x "
                  "Bulk Endpoint %d\n",
                  bitmap, number, static_cast<int>(index));
        log.AssertPhdc(22);
        status.Fail();
        return false;
      }
      log.Info("PHDC Endpoint QoS descriptor bmLatencyReliability value for interface num 0x%x Bulk Endpoint %d:  "
               "0x%x\n",
               number, static_cast<int>(index), bitmap);
    }
    // The next round steps on from the QoS descriptor. A meta-data descriptor behind it needs no
    // special case, as the search passes over types that are neither endpoint nor interface.
    position = qos;
  }
  return true;
}

}  // namespace

// The fixed extent of 18 bytes, the size of a USB device descriptor, makes the direct indexing
// valid without length checks. A fault does not stop the checks, so one run reports all of them.
// The result is the shared status, so it is also false when that status failed before the call.
bool CheckPhdcDeviceDescriptor(PhdcLog& log, RunningStatus& status, std::span<const uint8_t, 18> device) {
  const uint8_t type = device[1];
  const uint8_t cls = device[4];
  const uint8_t subClass = device[5];
  const uint8_t protocol = device[6];
  if (type == 0x01) {
    log.Info("Device descriptor type : %x\n", type);
  } else {
    status.Fail();
    log.Error("Invalid device descriptor type : %x\n", type);
    log.AssertUsb2(17);
  }
  if (cls == 0x00 || cls == kPhdcClass || cls == 0xEF) {
    log.Info("Device class type:  0x%x\n", cls);
  } else {
    status.Fail();
    log.Error("Invalid device class type : 0x%x\n", cls);
    log.AssertPhdc(5);
  }
  // Under the USB miscellaneous class 0xEF, subclass and protocol have values of their own, such
  // as 0x02 and 0x01 for interface association descriptors. Zero is therefore demanded only with
  // the other classes, including one just reported as invalid.
  if (cls != 0xEF) {
    if (subClass != 0) {
      status.Fail();
      log.Error("Invalid PHDC device subclass type : 0x%x, Expected 0x00\n", subClass);
      log.AssertPhdc(6);
    }
    if (protocol != 0) {
      status.Fail();
      log.Error("Invalid PHDC device protocol type : 0x%x, Expected 0x00\n", protocol);
      log.AssertPhdc(7);
    }
  }
  log.Info("Device class type:  0x%x\n", cls);
  log.Info("Device subclass type : 0x%x", subClass);
  log.Info("Device protocol type : 0x%x", protocol);
  return status.Passes();
}

// Walks over every interface descriptor itself instead of using WalkPhdcInterfaces, because an
// interface of class 0 may count as PHDC through the device class. It also goes on after a
// failure, so the faults of later interfaces are reported in the same run.
void CheckStandardInterfaces(PhdcLog& log, RunningStatus& status, uint8_t deviceClass, std::span<uint8_t> block) {
  uint16_t remaining = WalkLength(block);
  // Must be read before the search below, which moves `remaining` away from the start of the
  // block.
  const uint8_t interfaces = FieldAt(block.data(), remaining, 4);
  const uint8_t* interface = KXHelper_FindDescriptorType(kInterfaceType, block.data(), &remaining);
  if (interface == nullptr) {
    log.Error("No Interface descriptor found\n");
    status.Fail();
    log.AssertUsb2(35);
    return;
  }
  bool foundPhdc = false;
  while (interface != nullptr) {
    const uint16_t atInterface = remaining;
    const uint8_t number = FieldAt(interface, atInterface, 2);
    const uint8_t endpoints = FieldAt(interface, atInterface, 4);
    const uint8_t cls = FieldAt(interface, atInterface, 5);
    const uint8_t subClass = FieldAt(interface, atInterface, 6);
    const uint8_t protocol = FieldAt(interface, atInterface, 7);
    // An interface counts as PHDC by its own class, or with class 0 when the device descriptor
    // carries the PHDC class. Class 0 in both places is not PHDC, and such an interface is only
    // logged.
    if (cls != kPhdcClass && !(cls == 0 && deviceClass == kPhdcClass)) {
      log.Info("Interface %u is not a PHDC interface (Device Class = %u, Interface Class = %u).", number, deviceClass,
               cls);
    } else {
      foundPhdc = true;
      if (cls == kPhdcClass) {
        log.Info("Interface 0x%x - Interface class value : 0x%x", number, cls);
      } else {
        log.Info("Interface class value found for interface (0x%x) is 0x%x, preferred value is 0x0F", number, cls);
      }
      if (cls == kPhdcClass && deviceClass == kPhdcClass)
        log.Info("Interface class and device class values are 0xF, interface num 0x%x\n", number);
      if (subClass != 0) {
        log.Error("Invalid Interface subclass value 0x%x for the interface (0x%x). Expected value 0x0\n", subClass,
                  number);
        log.AssertPhdc(9);
        status.Fail();
      } else {
        log.Info("Interface 0x%x - Interface subclass : 0x%x", number, subClass);
      }
      if (protocol != 0) {
        log.Error("Invalid Interface protocol value 0x%x for the interface (0x%x). Expected value 0x0\n", protocol,
                  number);
        log.AssertPhdc(10);
        status.Fail();
      } else {
        log.Info("Interface 0x%x - Interface protocol : 0x%x", number, protocol);
      }
      // Class 0 was let through above on the strength of the device class. That is enough for a
      // single interface only; with two or more, each PHDC interface must name the class itself.
      if (interfaces >= 2 && cls != kPhdcClass) {
        log.Error("Invalid Interface class value 0x%x for the interface (0x%x) when the number of interfaces is 2 or "
                  "greater\n",
                  cls, number);
        log.AssertPhdc(8);
        status.Fail();
      }
      if (endpoints < 2) {
        log.Error("Invalid number of endpoints 0x%x found for interface (0x%x). Expected value is 0x2 or greater\n",
                  endpoints, number);
        log.AssertPhdc(0);
        log.AssertPhdc(4);
        status.Fail();
      } else {
        log.Info("Interface 0x%x - Number of endpoints : 0x%x", number, endpoints);
      }
      // The status covers the whole run, not this interface alone. After a failure on an earlier
      // interface the bulk endpoint searches are skipped for the later ones too, while their field
      // checks still run.
      if (status.Passes()) {
        uint16_t walk = atInterface;
        if (PhdcHelper_FindNextBulkEndPointByDirection(interface, &walk, 0) != nullptr) {
          log.Info("Interface 0x%x -  Bulk OUT endpoint found.", number);
        } else {
          status.Fail();
          log.Error("Bulk OUT Endpoint descriptor not found for interface (0x%x)\n", number);
          log.AssertPhdc(4);
        }
        // Set back because the OUT search has changed the count. The IN search starts at the
        // interface again, so the order of the two endpoints in the block does not matter.
        walk = atInterface;
        if (PhdcHelper_FindNextBulkEndPointByDirection(interface, &walk, 1) != nullptr) {
          log.Info("Interface 0x%x -  Bulk IN endpoint found.", number);
        } else {
          status.Fail();
          log.Error("Bulk IN Endpoint descriptor not found for the interface (0x%x)\n", number);
          log.AssertPhdc(0);
        }
      }
    }
    // The next interface descriptor after this one; one that follows it
    // directly is examined too.
    const uint8_t* next = nullptr;
    // An interface descriptor takes 9 bytes, and the step uses that size, not bLength. With 32
    // bytes left the next descriptor is sought from `interface + 9` with 23; with 9 or fewer
    // nothing follows and the loop ends.
    if (atInterface > 9) {
      remaining = static_cast<uint16_t>(atInterface - 9);
      uint8_t* after = Writable(interface + 9);
      next = ByteAt(after, remaining, 1) == kInterfaceType && remaining > 1
                 ? after
                 : KXHelper_FindDescriptorType(kInterfaceType, after, &remaining);
    }
    if (next != nullptr && foundPhdc)
      log.Info("Device supports multiple PHDC interfaces. Now testing interface num(0x%x)", FieldAt(next, remaining, 2));
    (void)CUIUpdate::DoUpdate(false, false);
    interface = next;
  }
  // Judged only after all interfaces were seen. An interface that was recognised but failed its
  // checks still counts as found, so this failure stands for absence alone.
  if (!foundPhdc) {
    status.Fail();
    log.Error("No PHDC interface found.");
    log.AssertPhdc(5);
  }
}

void CheckClassFunctionDescriptors(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block) {
  WalkPhdcInterfaces(log, status, block, ExamineClassFunction);
}

void CheckMultipleFunctions(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block) {
  // The count sits in the configuration header, out of reach of an examiner that sees one
  // interface. The lambda captures it by value to fit the signature the walk expects.
  const uint8_t interfaces = FieldAt(block.data(), WalkLength(block), 4);
  WalkPhdcInterfaces(log, status, block,
                     [interfaces](PhdcLog& l, RunningStatus& s, const uint8_t* interface, uint16_t& remaining) {
                       return ExamineMultipleFunctions(l, s, interface, remaining, interfaces);
                     });
}

void CheckDataMessagingFormats(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block) {
  WalkPhdcInterfaces(log, status, block, ExamineDataMessagingFormat);
}

void CheckFunctionExtensions(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block) {
  WalkPhdcInterfaces(log, status, block, ExamineFunctionExtension);
}

void CheckDeviceSpecializations(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block) {
  WalkPhdcInterfaces(log, status, block, ExamineDeviceSpecializations);
}

void CheckInterruptLatency(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block) {
  WalkPhdcInterfaces(log, status, block, ExamineInterruptLatency);
}

void CheckBulkLatency(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block) {
  WalkPhdcInterfaces(log, status, block, ExamineBulkLatency);
}

// Keeps its own loop because an interface without the preamble feature ends the test without a
// failure, before its endpoints are looked at. Each round first asks for the capability, then
// checks the endpoints, then searches for the next interface.
void CheckLatencyWithoutPreamble(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block) {
  uint16_t remaining = 0;
  const uint8_t* interface = FirstPhdcInterface(log, status, block, remaining);
  if (interface == nullptr) return;
  for (;;) {
    const uint8_t number = FieldAt(interface, remaining, 2);
    // Starts at 0, so the interface counts as not capable unless the check sets it. A negative
    // result is a failure of the check itself and is kept apart from a missing feature.
    uint8_t capable = 0;
    if (PhdcCheckClassFunction(log, interface, remaining, false, &capable) < 0) {
      status.Fail();
      return;
    }
    // Only an interface with the feature is examined: the first without it
    // ends the test.
    if (capable == 0) {
      log.Info("  Meta-Data message preamble not implemented for interface num 0x%x, skipping the test\n", number);
      return;
    }
    // CheckCapableEndpoints works on a copy of the count, so `remaining` still belongs to
    // `interface` when the search for the next one starts from it.
    if (!CheckCapableEndpoints(log, status, interface, remaining) || StatusFailedOrAborted(status.Value())) return;
    interface = NextPhdcInterface(log, interface, remaining);
    if (interface == nullptr) return;
  }
}

}  // namespace phdc
