// Annotated descriptor bytes of audio functions, for the checks' tables.
// Each fixture is a configuration set; a corrupt variant follows its good
// form where a check must survive it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace uac3test {

using Bytes = std::vector<uint8_t>;

// A configuration set of the descriptors given, its header first with
// wTotalLength the size of the whole.
inline Bytes Configuration(std::initializer_list<Bytes> descriptors, uint8_t interfaces = 2, uint8_t value = 1) {
  Bytes set = {0x09, 0x02, 0x00, 0x00, interfaces, value, 0x00, 0x80, 0x32};
  for (const Bytes& d : descriptors) set.insert(set.end(), d.begin(), d.end());
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

//            bLength type  bFirstInterface bInterfaceCount class subclass protocol iFunction
inline Bytes Iad(uint8_t functionClass, uint8_t subclass, uint8_t protocol, uint8_t count = 2, uint8_t first = 0) {
  return {0x08, 0x0B, first, count, functionClass, subclass, protocol, 0x00};
}

//            bLength type  number alternate endpoints class subclass protocol iInterface
inline Bytes Interface(uint8_t number, uint8_t subclass, uint8_t protocol, uint8_t alternate = 0,
                       uint8_t functionClass = 0x01) {
  return {0x09, 0x04, number, alternate, 0x00, functionClass, subclass, protocol, 0x00};
}

// The UAC 3.0 class-specific AC header: 10 bytes, wTotalLength 10.
inline Bytes Uac3Header() { return {0x0A, 0x24, 0x01, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00}; }

// A full UAC 3.0 function: IAD 01/01/30, AudioControl, AC header,
// AudioStreaming.
inline Bytes FullFunction() {
  return Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30), Uac3Header(), Interface(1, 0x02, 0x30)});
}

// A BADD headset: IAD 01/24/30 over AudioControl and two AudioStreaming
// interfaces, no class-specific descriptor.
inline Bytes BaddHeadset() {
  return Configuration(
      {Iad(0x01, 0x24, 0x30, 3), Interface(0, 0x01, 0x30), Interface(1, 0x02, 0x30), Interface(2, 0x02, 0x30)}, 3);
}

// A USB Audio 2.0 function: IAD 01/00/20.
inline Bytes Uac2Function() {
  return Configuration({Iad(0x01, 0x00, 0x20), Interface(0, 0x01, 0x20), Interface(1, 0x02, 0x20)});
}

// A configuration of one vendor interface, no IAD, no audio.
inline Bytes VendorOnly() { return Configuration({Interface(0, 0x00, 0x00, 0, 0xFF)}, 1); }

// A device descriptor: class EF/02/01, bcdUSB 0201h, `configurations`.
inline Bytes DeviceDescriptor(uint8_t configurations = 2) {
  //       bLength type bcdUSB      class sub  proto mps  idVendor   idProduct  bcdDevice  strings          count
  return {0x12, 0x01, 0x01, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x5C, 0x7A, 0x30, 0xAC, 0x00, 0x01, 0x01, 0x02, 0x03,
          configurations};
}

}  // namespace uac3test
