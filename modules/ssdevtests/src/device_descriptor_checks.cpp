// TD 9.1: the fields of the device descriptor.
#include "ssdevtests/checks.h"

namespace ssdev {
namespace {

// Checks the fields of a device descriptor in byte order, with CheckDeviceDescriptorFields driving
// the helpers. A wrong field is logged and marked in the shared TestStatusWord, and the walk goes
// on, so one descriptor can show several faults. The walk ends early at a field that was not
// returned whole, or when the device speed cannot be read. Names and string tests come from the
// services; an unset className or checkString skips its check, while an unset speed aborts.
constexpr uint16_t kRequiredBcdUsb = 0x0320;

// Subclass and protocol of the classes with defined device-level codes.
ClassTripleVerdict HubTriple(uint8_t subClass, uint8_t protocol) {
  // Indexed by the protocol byte, so the order of the texts matters. Protocol 3 gives the
  // SuperSpeed hub; 4 and above fail the size test but keep the subclass text.
  static const char* const kProtocols[] = {"(Full speed Hub)", "(Hi-speed Hub with single TT)",
                                           "(Hi-speed Hub with multiple TTs)", "(SuperSpeed Hub)"};
  if (subClass != 0) return {false, "", ""};
  if (protocol >= std::size(kProtocols)) return {false, "(Common class)", ""};
  return {true, "(Common class)", kProtocols[protocol]};
}

// The texts go as far as the codes are recognised: subclass 2 with protocol 5 is invalid but still
// names the subclass, while subclass 3 names nothing.
ClassTripleVerdict MiscellaneousTriple(uint8_t subClass, uint8_t protocol) {
  if (subClass == 1) {
    if (protocol == 1) return {true, "(Device Sync)", "(Active Sync)"};
    if (protocol == 2) return {true, "(Device Sync)", "(Palm Sync)"};
    return {false, "(Device Sync)", ""};
  }
  if (subClass == 2) {
    if (protocol == 1) return {true, "(Common class)", "(Interface Association Descriptor)"};
    if (protocol == 2) return {true, "(Common class)", "(Wire Adapter Multifunction Peripheral)"};
    return {false, "(Common class)", ""};
  }
  return {false, "", ""};
}

// One pair that is the only valid one, with its texts.
ClassTripleVerdict SinglePair(uint8_t subClass, uint8_t protocol, uint8_t wantSub, uint8_t wantProtocol,
                              const char* subText, const char* protocolText) {
  // The subclass is tested first, so that a wrong protocol can still return the subclass text.
  if (subClass != wantSub) return {false, "", ""};
  if (protocol != wantProtocol) return {false, subText, ""};
  return {true, subText, protocolText};
}

void CheckClassCode(CheckLog& log, TestStatusWord& status, const DeviceDescriptorServices& services,
                    const DescriptorView& d) {
  const uint8_t cls = d.U8(4);
  const char* name = services.className(cls);
  // A null name means the class code is unknown. The subclass and protocol have no meaning without
  // it, so they are not judged.
  if (name == nullptr) {
    log.AssertUsb3(158);
    status.Fail();
    return;
  }
  log.Info("Device class code indicates [%s] Device\n", name);
  // The subclass and protocol are read only when they were returned.
  const uint8_t subClass = d.U8(5);
  const uint8_t protocol = d.U8(6);
  const ClassTripleVerdict verdict = CheckDeviceClassTriple(cls, subClass, protocol);
  // An empty text leaves its line out. That is not always a fault: the Billboard class has a valid
  // protocol 0 without a text.
  if (*verdict.subClassText) log.Info("Device sub class : 0x%02X %s\n", subClass, verdict.subClassText);
  if (*verdict.protocolText) log.Info("Device protocol : 0x%02X %s\n", protocol, verdict.protocolText);
  if (!verdict.valid) {
    log.AssertUsb3(158);
    log.AssertUsb3(159);
    status.Fail();
  }
}

void CheckStringField(CheckLog& log, TestStatusWord& status, const DeviceDescriptorServices& services,
                      uint8_t index, const char* name) {
  log.Info("Running TD 9.8 : String Descriptor Test for %s : 0x%02X\n", name, index);
  // An unset checkString passes the field. A failed test marks the status, and the remaining
  // fields are still checked.
  if (services.checkString && services.checkString(index, name) < 0) {
    log.Error("TD 9.8 : String Descriptor Test failed for %s : 0x%02X\n", name, index);
    status.Fail();
  }
}

// bcdUSB: false when the walk must end (the speed could not be read).
bool CheckBcdUsb(CheckLog& log, TestStatusWord& status, const DeviceDescriptorServices& services,
                 const DescriptorView& d) {
  // A missing speed service is treated like one that fails: the status is aborted rather than
  // failed, because the device itself has not broken a rule.
  if (!services.speed || !services.speed()) {
    status.Abort();
    log.AbortLine("Unable to get device speed\n");
    return false;
  }
  const uint16_t bcd = d.U16(2);
  // The same line is printed either way and only its level changes. 0x0320 reads as version 3.20
  // at info level, and 0x0310 as 3.10 at error level.
  const TEST_STATUS lineStatus = bcd == kRequiredBcdUsb ? TEST_STATUS_INFO : TEST_STATUS_ERROR;
  log.Line(lineStatus, "DUT declares that it is USB version %X.%02X (bcdUSB = 0x%04X).", bcd >> 8, bcd & 0xFF, bcd);
  if (bcd != kRequiredBcdUsb) {
    log.AssertUsb3(153);
    status.Fail();
  }
  return true;
}

void CheckDeviceClass(CheckLog& log, TestStatusWord& status, const DeviceDescriptorServices& services,
                      const DescriptorView& d) {
  const uint8_t cls = d.U8(4);
  // 0xFF and 0x00 need no lookup, as the first leaves the codes to the vendor and the second to
  // the interfaces. The rule that class 0 needs subclass 0 is applied by
  // CheckDeviceDescriptorFields.
  if (cls == 0xFF) {
    log.Info("Device class : 0x%02X, Device class is vendor specific\n", cls);
  } else if (cls == 0x00) {
    log.Info("Device class : 0x%02X, Each interface specifies its own device class type\n", cls);
  } else {
    log.Info("Device class : 0x%02X, Device class supports different class spec. on different interfaces \n", cls);
    if (services.className) CheckClassCode(log, status, services, d);
  }
}

void CheckVendor(CheckLog& log, TestStatusWord& status, const DeviceDescriptorServices& services, uint16_t vid) {
  // Vendor ID 0 is just logged, without a lookup or a warning.
  if (vid == 0) {
    log.Info("Device VendorID : 0x%04X\n", vid);
    return;
  }
  // Without a lookup service the vendor counts as not found. That is a warning and not a failure,
  // since a missing name says nothing about the descriptor's validity.
  std::optional<std::string> name = services.vendorName ? services.vendorName(vid) : std::nullopt;
  if (name) {
    log.Info("Vendor information for VendorID : 0x%04X, %s\n", vid, name->c_str());
  } else {
    status.Warn();
    log.Warning("Failed to get vendor information for VendorID : 0x%04X\n", vid);
  }
}

}  // namespace

// Works on the three codes alone, without log or status; CheckClassCode turns the verdict into
// lines and assertions.
ClassTripleVerdict CheckDeviceClassTriple(uint8_t cls, uint8_t subClass, uint8_t protocol) {
  switch (cls) {
    case 0x09: return HubTriple(subClass, protocol);
    case 0x11: return SinglePair(subClass, protocol, 0, 0, "(Billboard Device)", "");
    case 0xDC: return SinglePair(subClass, protocol, 1, 1, "(USB2 Compliance Device)", "(USB2 Compliance Device)");
    case 0xE0: return SinglePair(subClass, protocol, 1, 1, "(Common class)", "(Bluetooth)");
    case 0xEF: return MiscellaneousTriple(subClass, protocol);
    default: return {};
  }
}

// Takes no status word, so marking the test as failed is left to the caller.
void ReportDeviceDescriptorReadFailure(CheckLog& log) {
  log.AssertUsb3(65);
  log.AssertUsb3(160);
  log.AssertUsb3(52);
}

void CheckDeviceDescriptorFields(CheckLog& log, TestStatusWord& status, std::span<const uint8_t> bytes,
                                 const DeviceDescriptorServices& services) {
  const DescriptorView d = ViewOf(bytes);
  // Each field is checked only when it was returned whole; the walk ends at
  // the first one that was not.
  if (!d.Has(0, 1)) return;
  // 0x12 is 18 bytes, matching the last field checked below, one byte at offset 17.
  if (d.U8(0) == 0x12) {
    log.Info("Device descriptor length : 0x%02X\n", d.U8(0));
  } else {
    log.Error("Incorrect device descriptor length : 0x%02X\n", d.U8(0));
    log.AssertUsb3(160);
    status.Fail();
  }
  if (!d.Has(1, 1)) return;
  if (d.U8(1) == 1) {
    log.Info("Device descriptor type : 0x%02X\n", d.U8(1));
  } else {
    log.Error("Invalid device descriptor type : 0x%02X\n", d.U8(1));
    log.AssertUsb3(161);
    status.Fail();
  }
  // Both bytes of bcdUSB must be there before it is read. When CheckBcdUsb returns false, nothing
  // from the class code on is judged.
  if (!d.Has(2, 2) || !CheckBcdUsb(log, status, services, d)) return;
  if (!d.Has(4, 1)) return;
  CheckDeviceClass(log, status, services, d);
  if (!d.Has(5, 1)) return;
  // Class 0 leaves the class to each interface, so a subclass at device level would belong to
  // nothing: class 0 with subclass 1 fails.
  if (d.U8(4) == 0 && d.U8(5) != 0) {
    log.Error("Invalid device subclass. Device class is 0, subclass : 0x%02X\n", d.U8(5));
    log.AssertUsb3(159);
    status.Fail();
  } else {
    log.Info("Device sub class : 0x%02X\n", d.U8(5));
  }
  if (!d.Has(6, 1)) return;
  // No value fails here; for classes with defined codes the protocol was judged along with the
  // subclass in CheckDeviceClass.
  if (d.U8(6) == 0x00) {
    log.Info("Device does not use a class-specific protocol for this device\n");
  } else if (d.U8(6) == 0xFF) {
    log.Info("Device uses a vendor-specific protocol for this device\n");
  } else {
    log.Info("Device protocol assigned by the Orvane : 0x%02X\n", d.U8(6));
  }
  if (!d.Has(7, 1)) return;
  // At SuperSpeed this field is an exponent, and 9 stands for 2 to the power of 9, or 512 bytes. A
  // plain byte count such as 64 fails.
  if (d.U8(7) != 9) {
    log.Error("bMaxPacketSize0 = 0x%02X\n", d.U8(7));
    log.AssertUsb3(154);
    status.Fail();
  }
  if (!d.Has(8, 2)) return;
  CheckVendor(log, status, services, d.U16(8));
  if (!d.Has(10, 2)) return;
  log.Info("Device ProductID : 0x%04X\n", d.U16(10));
  if (!d.Has(12, 2)) return;
  log.Info("Device BCD : 0x%04X\n", d.U16(12));
  static const char* const kStrings[] = {"iManufacturer", "iProduct", "iSerialNumber"};
  // The three string indexes lie at offsets 14, 15 and 16, in the order of the names, so i serves
  // both as offset and as name index.
  for (size_t i = 0; i < std::size(kStrings); ++i) {
    if (!d.Has(14 + i, 1)) return;
    CheckStringField(log, status, services, d.U8(14 + i), kStrings[i]);
  }
  if (!d.Has(17, 1)) return;
  // A device needs at least one configuration, so a count of 0 fails the test.
  if (d.U8(17) == 0) {
    log.Error("Device does not have any configurations : 0x00\n");
    log.AssertUsb3(233);
    status.Fail();
  } else {
    log.Info("Number of configurations device supports : %d\n", d.U8(17));
  }
}

}  // namespace ssdev
