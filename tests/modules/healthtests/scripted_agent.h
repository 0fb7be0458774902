// A scripted pair of PHDC pipes for the unit tables: the agent's messages
// are the hand-written MDER fixtures of data/benches/phdc (the shipped PHDC bench's), every write of
// the manager is kept, and Get Data Status answers a bitmap of the test's.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <healthtests/exchange.h>
#include <kxtest/dirs.h>
#include <rigsim/phdc_model.h>

#include "phdc_fixtures.h"

namespace phdctest {

inline Bytes Fixture(const char* name) {
  std::ifstream in(kxtest::SourceDir() / "data/benches/phdc" / name);
  std::stringstream text;
  text << in.rdbuf();
  const std::optional<Bytes> bytes = rigsim::ParseAnnotatedHex(text.str());
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes.value_or(Bytes{});
}

inline const Bytes& AssociationRequest() {
  static const Bytes bytes = Fixture("association_request.hex");
  return bytes;
}
inline const Bytes& MdsAnswer() {
  static const Bytes bytes = Fixture("mds_answer.hex");
  return bytes;
}
inline const Bytes& EventReport() {
  static const Bytes bytes = Fixture("event_report.hex");
  return bytes;
}
// A release request: rlrq, 2 bytes, reason normal.
inline const Bytes kReleaseRequest = {0xE4, 0x00, 0x00, 0x02, 0x00, 0x00};

inline Bytes Preamble(uint8_t transfers, uint8_t version = 1, uint8_t latency = 0x08, uint8_t opaque = 0) {
  const auto p = phdc::BuildPreamble(transfers, version, latency);
  Bytes bytes(p.begin(), p.end());
  bytes[19] = opaque;
  return bytes;
}

inline bool IsPreamble(const Bytes& bytes) {
  return bytes.size() == 20 && std::memcmp(bytes.data(), "PhdcQoSSignature", 16) == 0;
}

// The pipes of a scripted agent.
struct ScriptedAgent {
  std::deque<std::pair<RETURN_CODE, Bytes>> reads;  // what successive reads get; then time-outs
  std::function<std::pair<RETURN_CODE, Bytes>()> endless;  // when set, every read once the script is over
  std::vector<Bytes> written;
  std::vector<std::string> readTexts;
  RETURN_CODE writeResult = 0;
  RETURN_CODE statusResult = 0;
  std::function<uint16_t()> bitmap = [] { return uint16_t{0}; };
  uint32_t statusRequests = 0, setFeatures = 0;
  RETURN_CODE setFeatureResult = 0;
  bool operatorAborts = false;
  uint32_t inMaxPacket = 64, outMaxPacket = 64;

  phdc::BulkExchange Pipes() {
    phdc::BulkExchange pipes;
    pipes.read = [this](uint8_t* buffer, uint32_t& length, const char* text) {
      readTexts.emplace_back(text);
      std::pair<RETURN_CODE, Bytes> next{kTimeOut, {}};
      if (!reads.empty()) {
        next = std::move(reads.front());
        reads.pop_front();
      } else if (endless) {
        next = endless();
      }
      const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(next.second.size()));
      if (n != 0) std::memcpy(buffer, next.second.data(), n);  // an empty answer may have no data pointer
      length = next.first == kTimeOut ? 0 : n;
      return next.first;
    };
    pipes.write = [this](const uint8_t* buffer, uint32_t& length, const char*) {
      written.emplace_back(buffer, buffer + length);
      return writeResult;
    };
    pipes.inMaxPacket = inMaxPacket;
    pipes.outMaxPacket = outMaxPacket;
    pipes.inNumber = 1;
    pipes.interfaceNumber = 0;
    pipes.qosVersion = 1;
    pipes.latency = 0x10;
    pipes.requests = [this](const tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
      if (r.bRequest == 0x00 && r.direction != 0) {
        ++statusRequests;
        if (statusResult < 0) return statusResult;
        const uint16_t b = bitmap();
        static_cast<uint8_t*>(r.pInBuffer)[0] = static_cast<uint8_t>(b & 0xFF);
        static_cast<uint8_t*>(r.pInBuffer)[1] = static_cast<uint8_t>(b >> 8);
        return 2;
      }
      if (r.bRequest == 0x03) ++setFeatures;
      return r.bRequest == 0x03 ? setFeatureResult : 0;
    };
    pipes.refresh = [] {};
    pipes.aborted = [this] { return operatorAborts; };
    return pipes;
  }
};

}  // namespace phdctest
