// A scripted bulk-only device for the unit tables: each bulk transfer, status
// request, halt clear and class request is answered from a queue the case
// fills, and every call is recorded; a log that keeps lines and rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <bulkonlytests/transport.h>

namespace bot::testing {

using Bytes = std::vector<uint8_t>;

struct LogLine {
  TEST_STATUS status;
  std::string text;
};

// Rows and lines go to separate lists: AssertUsb2At only adds to rows and Write only adds to
// lines, so a recorded row leaves no text for Has to find.
class RecordingLog : public BotLog {
 public:
  void AssertUsb2At(TEST_STATUS status, uint32_t row) override { rows.push_back({status, row}); }
  // Compares the whole status with FAIL and keeps order and repeats, so a row failed twice is
  // listed twice and a case can check the sequence, as with {508, 535}.
  std::vector<uint32_t> FailedRows() const {
    std::vector<uint32_t> out;
    for (const auto& r : rows)
      if (r.first == TEST_STATUS_FAIL) out.push_back(r.second);
    return out;
  }
  std::vector<uint32_t> WaivedRows() const {
    std::vector<uint32_t> out;
    for (const auto& r : rows)
      if (r.first == TEST_STATUS_WARNING) out.push_back(r.second);
    return out;
  }
  // Looks inside one line at a time, so a text split over two Write calls is not found.
  bool Has(const std::string& text) const {
    for (const LogLine& l : lines)
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }
  bool HasAt(TEST_STATUS status, const std::string& text) const {
    for (const LogLine& l : lines)
      if (l.status == status && l.text.find(text) != std::string::npos) return true;
    return false;
  }
  size_t Count(TEST_STATUS status) const {
    size_t n = 0;
    for (const LogLine& l : lines) n += l.status == status ? 1 : 0;
    return n;
  }
  std::vector<LogLine> lines;
  std::vector<std::pair<TEST_STATUS, uint32_t>> rows;

 protected:
  void Write(TEST_STATUS status, const char* text) override { lines.push_back({status, text}); }
};

// The 13 bytes of a CSW.
inline Bytes Csw(uint8_t status, uint32_t residue = 0, uint32_t tag = kCbwTag, uint32_t signature = kCswSignature) {
  Bytes b(13, 0);
  const uint32_t words[] = {signature, tag, residue};
  // Writes each word low byte first: residue 0x0102 puts 02h in b[8] and 01h in b[9], whatever the
  // host's byte order.
  for (size_t w = 0; w < 3; ++w)
    for (size_t i = 0; i < 4; ++i) b[w * 4 + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  b[12] = status;
  return b;
}

// Fixed-format sense data of 18 bytes: b[7] counts the bytes that follow it, 18 - 8 = 10, and has
// to change with the size.
inline Bytes Sense(uint8_t key, uint8_t asc, uint8_t ascq) {
  Bytes b(18, 0);
  b[0] = 0x70;
  b[2] = key;
  b[7] = 10;
  b[12] = asc;
  b[13] = ascq;
  return b;
}

// Each kind of request has its own queue, so the script fixes the order within a kind but not
// between kinds; calls keeps the order across them. A reply is used up by one request.
class ScriptedDevice {
 public:
  struct BulkReply {
    Pipe pipe;
    RETURN_CODE rc;
    Bytes data;  // what an IN transfer brings (its size is the bytes moved)
    int32_t moved = -1;  // an OUT transfer's bytes moved (-1: all)
  };

  // Queues.
  ScriptedDevice& Bulk(Pipe pipe, RETURN_CODE rc, Bytes data = {}, int32_t moved = -1) {
    bulk.push_back({pipe, rc, std::move(data), moved});
    return *this;
  }
  ScriptedDevice& CbwOk() { return Bulk(Pipe::Out, 0); }
  ScriptedDevice& CswReply(uint8_t status, uint32_t residue = 0) { return Bulk(Pipe::In, 0, Csw(status, residue)); }
  // A whole command without data: CBW, CSW.
  ScriptedDevice& Command(uint8_t status, uint32_t residue = 0) { return CbwOk().CswReply(status, residue); }
  // A command with a data-in stage.
  ScriptedDevice& CommandIn(Bytes data, uint8_t status = 0, uint32_t residue = 0) {
    return CbwOk().Bulk(Pipe::In, 0, std::move(data)).CswReply(status, residue);
  }
  // REQUEST SENSE answered.
  ScriptedDevice& SenseReply(Bytes sense = Sense(6, 0x29, 0), uint8_t status = 0) {
    return CommandIn(std::move(sense), status);
  }
  ScriptedDevice& EndpointStatus(RETURN_CODE rc, uint16_t value) {
    statuses.push_back({rc, value});
    return *this;
  }
  ScriptedDevice& Clear(RETURN_CODE rc) {
    clears.push_back(rc);
    return *this;
  }
  ScriptedDevice& Class(RETURN_CODE rc, uint8_t value = 0) {
    classes.push_back({rc, value});
    return *this;
  }
  // Reset recovery answered well: the reset, then both halts cleared.
  ScriptedDevice& RecoveryOk() { return Class(0).Clear(0).Clear(0); }

  TransportServices Services() {
    // The lambdas hold this device's address: it must outlive the returned services and stay where
    // it is. They read the queues and flags when called, so a case may still add replies or change
    // validation afterwards.
    TransportServices s;
    s.interfaceNumber = 0;
    s.outNumber = 0x02;
    s.inNumber = 0x01;
    s.validate = [this] { return validation; };
    s.validateFail = [this](TEST_STATUS status, const char* text) {
      calls.push_back(std::string("validateFail ") + std::to_string(status) + " " + (text ? text : "-"));
    };
    s.bulk = [this](Pipe pipe, uint8_t* buffer, uint32_t& length, uint32_t option) {
      const std::string name = pipe == Pipe::In ? "in" : "out";
      calls.push_back("bulk " + name + " " + std::to_string(length) + (option != 0 ? " option" : ""));
      // Copied before the reply is looked up, so an OUT transfer that the script fails or leaves
      // unanswered is still recorded, with the length asked for.
      if (pipe == Pipe::Out) sent.emplace_back(buffer, buffer + length);
      // An empty queue fails the case but still returns a time-out with no bytes, since front() on
      // an empty deque is undefined.
      if (bulk.empty()) {
        ADD_FAILURE() << "unscripted bulk " << name;
        length = 0;
        return kTimeout;
      }
      BulkReply r = bulk.front();
      bulk.pop_front();
      EXPECT_EQ(r.pipe, pipe) << "bulk " << name;
      if (pipe == Pipe::In) {
        // length comes in as the room in the buffer and goes out as the bytes moved. A longer
        // reply is cut: 36 scripted bytes for a request of 18 bring 18.
        const size_t n = std::min<size_t>(r.data.size(), length);
        if (n != 0) std::memcpy(buffer, r.data.data(), n);
        length = static_cast<uint32_t>(n);
      } else if (r.moved >= 0) {
        length = static_cast<uint32_t>(r.moved);
      }
      // A failed transfer reports no bytes, even when the IN branch has already copied its data.
      if (Failed(r.rc)) length = 0;
      return r.rc;
    };
    s.endpointStatus = [this](uint8_t address, uint16_t& status) {
      calls.push_back("status " + Hex(address));
      if (statuses.empty()) {
        ADD_FAILURE() << "unscripted GET_STATUS";
        return kFailed;
      }
      auto [rc, value] = statuses.front();
      statuses.pop_front();
      status = value;
      return rc;
    };
    s.clearHalt = [this](uint8_t address) {
      calls.push_back("clear " + Hex(address));
      // Unlike the other queues, an empty one here means success, so a case scripts clears only to
      // make one fail or to spell out a recovery.
      if (clears.empty()) return RETURN_CODE{0};
      const RETURN_CODE rc = clears.front();
      clears.pop_front();
      return rc;
    };
    s.reopen = [this](Pipe pipe) { calls.push_back(pipe == Pipe::In ? "reopen in" : "reopen out"); };
    s.classRequest = [this](uint8_t request, bool in, uint8_t* data, uint16_t length, uint16_t timeoutMs) {
      calls.push_back("class " + Hex(request) + " " + std::to_string(timeoutMs));
      if (classes.empty()) {
        ADD_FAILURE() << "unscripted class request";
        return kFailed;
      }
      auto [rc, value] = classes.front();
      classes.pop_front();
      // Only the first byte is filled, and just for an IN request with a buffer; the rest of the
      // buffer stays as the caller left it.
      if (in && data != nullptr && length != 0) data[0] = value;
      return rc;
    };
    s.resetDevice = [this] {
      calls.push_back("resetDevice");
      return deviceReturns;
    };
    s.reinitialize = [this] { calls.push_back("reinitialize"); };
    s.refresh = [] {};
    s.notice = [this](const char* text) { notices.emplace_back(text); };
    return s;
  }

  bool Called(const std::string& call) const {
    for (const std::string& c : calls)
      if (c == call) return true;
    return false;
  }
  // Called at the end of a case to catch requests that were expected but never made. The clears
  // are not looked at.
  void ExpectScriptUsed() const {
    EXPECT_TRUE(bulk.empty()) << bulk.size() << " bulk replies left";
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(classes.empty());
  }

  static std::string Hex(uint8_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v);
    return b;
  }

  std::deque<BulkReply> bulk;
  std::deque<std::pair<RETURN_CODE, uint16_t>> statuses;
  std::deque<RETURN_CODE> clears;
  std::deque<std::pair<RETURN_CODE, uint8_t>> classes;
  bool deviceReturns = true;
  TEST_STATUS validation = TEST_STATUS_SUCCESS;
  std::vector<std::string> calls;
  std::vector<Bytes> sent;
  std::vector<std::string> notices;
};

}  // namespace bot::testing
