// A HID device and its configurations as the checks see them, for the unit
// tables: the device decides its answers from what it holds and what the
// test asked of it before, and keeps the requests it was sent.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <hidtests/checks.h>

#include "ordered_log.h"

namespace hidtest {

using Bytes = std::vector<uint8_t>;
using ssdevtest::Concat;
using ssdevtest::ConfigurationSet;
using ssdevtest::Endpoint;

// Both codes have the top bit set, which keeps them apart from the byte counts and small success
// values the fake services return.
constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
constexpr RETURN_CODE kTimeOut = static_cast<RETURN_CODE>(0x80004000u);

// An interface descriptor with its class fields.
inline Bytes Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls, uint8_t subClass = 0,
                       uint8_t protocol = 0) {
  // Bytes follow the standard nine-byte interface layout: length 9, type 4, then the fields in
  // wire order, with string index 0 at the end.
  return {9, 4, number, alternate, endpoints, cls, subClass, protocol, 0};
}
// The alternate setting comes last here but second in Interface, so take care when changing one
// call into the other.
inline Bytes HidInterface(uint8_t number, uint8_t subClass = 1, uint8_t protocol = 1, uint8_t alternate = 0) {
  return Interface(number, alternate, 1, 3, subClass, protocol);
}
// A HID descriptor of one report descriptor entry.
inline Bytes HidDescriptor(uint16_t reportLength, uint16_t bcdHID = 0x0111, uint8_t country = 0) {
  // Multi-byte fields are little-endian: bcdHID 0x0111 becomes 0x11, 0x01, and a reportLength of
  // 63 becomes 0x3F, 0x00. The length is only declared; nothing ties it to the bytes in `reports`.
  return {9,    0x21, static_cast<uint8_t>(bcdHID & 0xFF), static_cast<uint8_t>(bcdHID >> 8), country, 1, 0x22,
          static_cast<uint8_t>(reportLength & 0xFF), static_cast<uint8_t>(reportLength >> 8)};
}
inline Bytes InterruptIn(uint8_t address = 0x81) { return Endpoint(address, 3, 8, 10); }

// The HID device: one report descriptor per interface; GET_DESCRIPTOR(HID)
// answers the copy that follows the interface in its configuration set,
// unless `hidAnswers` says otherwise. It keeps a protocol per interface and
// an idle rate per (interface, report ID), report ID 0 setting them all.
struct FakeHidDevice {
  Bytes set;
  std::map<uint8_t, Bytes> reports;
  // An entry replaces the configuration's copy for that interface; an entry with no bytes makes
  // the request stall.
  std::map<uint8_t, Bytes> hidAnswers;
  // Fault knobs of the requests: a code they fail with instead of acting.
  std::optional<RETURN_CODE> setIdleFails, getIdleFails, setProtocolFails, getProtocolFails, hidFails, reportFails;
  // SET_PROTOCOL(0) is still acknowledged, but the stored protocol stays as it was.
  bool ignoresBootProtocol = false;
  std::optional<std::pair<uint8_t, uint8_t>> ignoredIdle;  // (report ID, rate) acknowledged without effect
  // Lowers only the returned count; the bytes are still copied in full. A 63-byte report with a
  // value of 1 returns 62.
  std::optional<uint32_t> reportShortBy;
  // Requests are recorded before the fault knobs are looked at, so failed ones appear too.
  std::vector<std::string> requests;

  std::map<uint8_t, uint8_t> protocols;
  std::map<std::pair<uint8_t, uint8_t>, uint8_t> idle;

  // Copies no more than the caller's buffer holds and returns the number copied: a 9-byte
  // descriptor read into 4 bytes yields 4.
  static RETURN_CODE CopyOut(const Bytes& source, std::span<uint8_t> into) {
    const size_t n = std::min(source.size(), into.size());
    std::copy_n(source.begin(), n, into.begin());
    return static_cast<RETURN_CODE>(n);
  }
  // Every interface descriptor switches `in` on or off, so a HID descriptor counts only while the
  // latest interface has the wanted number. Alternate settings share that number, so the first HID
  // descriptor under any of them wins. An empty result becomes a stall in the hidDescriptor
  // service.
  Bytes ConfigurationCopy(uint8_t interface) const {
    bool in = false;
    for (const checkkit::DescriptorView& d : hid::SetDescriptors(set)) {
      if (d.Type() == 4) in = d.U8(2) == interface;
      if (in && d.Type() == 0x21) return Bytes(d.Bytes(), d.Bytes() + d.Readable());
    }
    return {};
  }

  // The lambdas capture `this`, so the device must outlive the services and stay at the same
  // address. Knobs changed after this call still take effect, since they are read at each request.
  hid::HidServices Services() {
    hid::HidServices s;
    s.hidDescriptor = [this](uint8_t i, std::span<uint8_t> into) {
      requests.push_back("GET_DESCRIPTOR(HID) " + std::to_string(i) + " " + std::to_string(into.size()));
      if (hidFails) return *hidFails;
      const auto answer = hidAnswers.find(i);
      const Bytes bytes = answer != hidAnswers.end() ? answer->second : ConfigurationCopy(i);
      return bytes.empty() ? kStall : CopyOut(bytes, into);
    };
    s.reportDescriptor = [this](uint8_t i, std::span<uint8_t> into) {
      requests.push_back("GET_DESCRIPTOR(Report) " + std::to_string(i));
      if (reportFails) return *reportFails;
      // An interface without an entry in `reports` answers with zero bytes rather than a stall.
      const RETURN_CODE rc = CopyOut(reports[i], into);
      return reportShortBy ? rc - static_cast<RETURN_CODE>(*reportShortBy) : rc;
    };
    s.setReportProtocol = [this](uint8_t i) { return SetProtocol(i, 1); };
    s.setBootProtocol = [this](uint8_t i) { return SetProtocol(i, 0); };
    s.getProtocol = [this](uint8_t i, uint8_t& protocol) {
      requests.push_back("GET_PROTOCOL " + std::to_string(i));
      if (getProtocolFails) return *getProtocolFails;
      // Until a SET_PROTOCOL takes effect the interface reports 1, the report protocol, which is
      // the HID default.
      protocol = protocols.count(i) ? protocols[i] : 1;
      return RETURN_CODE{1};
    };
    s.setIdle = [this](uint8_t i, uint8_t duration, uint8_t id) {
      requests.push_back("SET_IDLE " + std::to_string(i) + " " + std::to_string(id) + " " + std::to_string(duration));
      if (setIdleFails) return *setIdleFails;
      if (ignoredIdle == std::make_pair(id, duration)) return RETURN_CODE{0};
      // Clearing comes before storing, so a rate for ID 0 overrides earlier ones. With ID 1 at 5
      // and ID 2 at 10, setting ID 0 to 0 leaves just that entry, and GET_IDLE for ID 2 then
      // answers 0.
      if (id == 0) std::erase_if(idle, [i](const auto& entry) { return entry.first.first == i; });
      idle[{i, id}] = duration;
      return RETURN_CODE{0};
    };
    s.getIdle = [this](uint8_t i, uint8_t id, uint8_t& duration) {
      requests.push_back("GET_IDLE " + std::to_string(i) + " " + std::to_string(id));
      if (getIdleFails) return *getIdleFails;
      // The report's own rate comes first, then the interface's ID 0 rate, then 0.
      duration = idle.count({i, id}) ? idle[{i, id}] : (idle.count({i, 0}) ? idle[{i, 0}] : 0);
      return RETURN_CODE{1};
    };
    // Needs no device state, so it captures nothing and logs nothing. Length and capacity are
    // local copies passed by address; the caller sees just the records and the return code.
    s.parse = [](std::span<const uint8_t> descriptor, std::span<PARSER_RESPONSE_STRUCT> records) {
      uint32_t length = static_cast<uint32_t>(descriptor.size());
      uint32_t capacity = static_cast<uint32_t>(records.size());
      uint64_t cookie = 0;
      return iExtParseDescriptor(nullptr, descriptor.data(), &length, records.data(), &capacity, &cookie);
    };
    return s;
  }

  RETURN_CODE SetProtocol(uint8_t interface, uint8_t protocol) {
    requests.push_back("SET_PROTOCOL " + std::to_string(interface) + " " + std::to_string(protocol));
    if (setProtocolFails) return *setProtocolFails;
    if (!(ignoresBootProtocol && protocol == 0)) protocols[interface] = protocol;
    return RETURN_CODE{0};
  }
  // Matches by prefix, so "SET_IDLE 1" also counts requests to interface 10; end the prefix with a
  // space to pin the number.
  size_t Count(const std::string& start) const {
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                             [&](const std::string& r) { return r.rfind(start, 0) == 0; }));
  }
};

// The device's configurations: sets by index (other-speed sets apart), the
// device descriptor, and knobs for the reads that fail.
struct FakeConfigurations {
  std::vector<Bytes> sets;
  std::vector<Bytes> otherSpeedSets;
  // The last byte declares one configuration and does not follow the size of `sets`.
  Bytes device = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x5C, 0x7A, 0x01, 0x48, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  std::optional<RETURN_CODE> countFails, valueFails, stateFails, setConfigurationFails, deviceFails;
  // Applies to both speeds: a listed index fails in `sets` and in `otherSpeedSets` alike.
  std::vector<uint8_t> failingSets;  // indexes whose read fails
  std::vector<std::string> requests;

  hid::ConfigurationServices Services() {
    hid::ConfigurationServices s;
    s.configurationCount = [this](bool otherSpeed, uint8_t& count) {
      if (countFails) return *countFails;
      count = static_cast<uint8_t>(otherSpeed ? otherSpeedSets.size() : sets.size());
      return RETURN_CODE{0};
    };
    s.configurationValue = [this](uint8_t index, uint8_t& value) {
      if (valueFails) return *valueFails;
      // Values are index plus one, whatever value the set's own bytes carry: index 0 gives 1.
      value = static_cast<uint8_t>(index + 1);
      return RETURN_CODE{0};
    };
    s.initializeState = [this](uint8_t value) {
      requests.push_back("state " + std::to_string(value));
      return stateFails.value_or(0);
    };
    s.setConfiguration = [this](uint8_t value) {
      requests.push_back("SET_CONFIGURATION " + std::to_string(value));
      return setConfigurationFails.value_or(0);
    };
    s.readSet = [this](uint8_t index, bool otherSpeed, Bytes& set) {
      requests.push_back(std::string(otherSpeed ? "other-speed set " : "set ") + std::to_string(index));
      const std::vector<Bytes>& from = otherSpeed ? otherSpeedSets : sets;
      // An index past the end fails just like a listed one, and `set` is left untouched in both
      // cases.
      if (index >= from.size() || std::count(failingSets.begin(), failingSets.end(), index) != 0) {
        return static_cast<RETURN_CODE>(0x80004008u);
      }
      set = from[index];
      return static_cast<RETURN_CODE>(set.size());
    };
    s.deviceDescriptor = [this](std::span<uint8_t, 18> into) {
      if (deviceFails) return *deviceFails;
      // The copy is bounded by both sizes, yet the full device size is returned: 8 bytes held give
      // 8 and leave the rest of the buffer alone, while 20 held copy 18 and return 20.
      std::memcpy(into.data(), device.data(), std::min(device.size(), into.size()));
      return static_cast<RETURN_CODE>(device.size());
    };
    return s;
  }
};

}  // namespace hidtest
