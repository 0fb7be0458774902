// The power domain procedures and tests against the simulated device, on
// the platform clock in virtual time: the recovery-time measurement and its
// bound, the currents the operator reads, the LPM check, the parent port's
// suspend and resume, the L1/L2 check, the silent interrupt endpoint, and
// which domains each test visits.
#include <gtest/gtest.h>

#include <string>

#include <audiotests/power_domain_tests.h>
#include <platform/clock.h>

#include "ac_fixtures.h"
#include "recording_log.h"

// A named namespace: the test sources are compiled in batches.
namespace power_domain_cases {

using namespace uac3test;

// The control selector in the high byte of wValue: a request on a domain's state has wValue
// 0x0200. Count and DomainsAsked filter the sent requests on it, and the twists use it to pick the
// requests they change.
constexpr uint8_t kDomainSelector = 0x02;
// The top bit makes the code negative as a RETURN_CODE, and that is how the bench and the tests
// tell a failure from a status or a byte count.
constexpr RETURN_CODE kTimeout = static_cast<RETURN_CODE>(0x80004000u);
// Used both as the operator's cancelled prompt and as the answer of a device that is lost. It is
// negative, with bit 30 clear, so it counts as an error and not as a warning.
constexpr RETURN_CODE kCancelled = static_cast<RETURN_CODE>(0x90000000u);
// Bit 7 marks the IN direction and the low four bits are the endpoint number, so Configure is
// expected to be given 3.
constexpr uint8_t kInterruptAddress = 0x83;

//                                      bLength type sub ID  waRecoveryTime(1) (2)  bNrEntities entities  string
Bytes PowerDomain(uint8_t id, uint16_t d1, uint16_t d2) {
  // bLength is 0x0D: 4 bytes up to the ID, two 2-byte times and 5 more make 13. The times are in
  // units of 50 µs, low byte first, so 256 is written 00 01 and means 12800 µs.
  return Concat({{0x0D, 0x24, 0x10, id}, Le16(d1), Le16(d2), {0x02, 0x01, 0x06, 0x00, 0x00}});
}
//                                                                 type  address attributes wMaxPacketSize bInterval
Bytes InterruptEndpoint(uint16_t maxPacketSize = 6) {
  // The packet size can be varied because the interrupt tests depend on it. The other fields stay
  // fixed, and the 7 bytes match bLength.
  return Concat({{0x07, 0x05, kInterruptAddress, 0x03}, Le16(maxPacketSize), {0x08}});
}

// A full function whose AudioControl interface has the topology's entities,
// the power domains given and its interrupt endpoint.
Bytes FullWithDomains(const std::vector<Bytes>& domains) {
  // The domains join the entities before the header is built, so that AcHeader is computed from
  // the whole list and not from the topology alone.
  std::vector<Bytes> entities = TopologyEntities();
  entities.insert(entities.end(), domains.begin(), domains.end());
  Bytes set = Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30), AcHeader(entities)});
  for (const Bytes& e : entities) set.insert(set.end(), e.begin(), e.end());
  // The endpoint goes in before the streaming interface: a descriptor belongs to the interface
  // that precedes it, and this one must belong to AudioControl interface 0.
  const Bytes endpoint = InterruptEndpoint();
  set.insert(set.end(), endpoint.begin(), endpoint.end());
  for (const Bytes& d : StreamingInterface()) set.insert(set.end(), d.begin(), d.end());
  // The set has grown since Configuration built it, so wTotalLength is written again, low byte
  // first. A stale length would cut the entities off for a reader that trusts it.
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// An isochronous OUT endpoint, number 1, with 96-byte packets. Badd derives nothing from it, but
// the direction bit of the address is what tells a generic I/O function's profile.
const Bytes kIsoOut = {0x07, 0x05, 0x01, 0x0D, 0x60, 0x00, 0x04};
// The IN counterpart: bit 7 of the address 0x82 is set. A function with this endpoint alone is
// expected to use domain 11, one with kIsoOut alone domain 10.
const Bytes kIsoIn = {0x07, 0x05, 0x82, 0x0D, 0x60, 0x00, 0x04};

// A BADD function of a profile: AudioControl interface 0, then one
// AudioStreaming interface (settings 0 and 1) per data endpoint.
Bytes Badd(uint8_t subclass, const std::vector<Bytes>& dataEndpoints = {kIsoOut, kIsoIn}, bool interrupt = false) {
  // The association covers the AudioControl interface and one streaming interface per data
  // endpoint: with the two default endpoints its interface count is 3.
  Bytes set = Configuration({Iad(0x01, subclass, 0x30, static_cast<uint8_t>(1 + dataEndpoints.size())),
                             Interface(0, 0x01, 0x30)});
  // The endpoint has to follow interface 0 directly, before the first streaming interface, to be
  // the AudioControl interface's own.
  if (interrupt) {
    const Bytes endpoint = InterruptEndpoint();
    set.insert(set.end(), endpoint.begin(), endpoint.end());
  }
  // Streaming interfaces are numbered from 1, as 0 is the AudioControl interface. After the loop
  // the value equals the number of interfaces and is used as such below.
  uint8_t number = 1;
  for (const Bytes& endpoint : dataEndpoints) {
    // Setting 0 comes without an endpoint and setting 1 carries the data endpoint, the usual form
    // of an isochronous interface that can be idle.
    for (const Bytes& d : {Interface(number, 0x02, 0x30), Interface(number, 0x02, 0x30, 1), endpoint})
      set.insert(set.end(), d.begin(), d.end());
    ++number;
  }
  // Only the low byte of wTotalLength is written, which is enough while the set stays below 256
  // bytes. The largest set built here has 9 + 8 + 9 + 7 + 2 × 25 = 83.
  set[2] = static_cast<uint8_t>(set.size());
  // Byte 4 is bNumInterfaces. With two data endpoints the loop leaves 3 here: interfaces 0, 1 and
  // 2.
  set[4] = number;
  return set;
}

// An endpoint that reads what the simulated device's endpoint answers.
class ModelEndpoint final : public uac3::InterruptEndpoint {
 public:
  // Holds both the answers a test prepares and the values the procedure passed in. It lives in the
  // Bench and not in the endpoint, because the procedure owns the endpoint object and a test reads
  // the record after the call.
  struct Seen {
    uint8_t number = 0;
    uint16_t maxPacketSize = 0;
    bool highBandwidth = false;
    // Stays 0 until Read is called, so a test can also use it to show that no read was made.
    size_t readLength = 0;
    RETURN_CODE intervalResult = 0;
    RETURN_CODE openResult = 0;
    RETURN_CODE readFailure = 0;  // a failure to report instead of the device's answer
    uint32_t timeoutMs = 0;
    bool zeroLength = false;  // the read ends with no byte
  };
  // The endpoint keeps references to the model and the record, so both must outlive it. The Bench
  // owns both.
  ModelEndpoint(rigsim::Uac3Model& model, uint8_t address, Seen& seen) : m_model(model), m_address(address), m_seen(seen) {}
  void Configure(uint8_t number, uint16_t maxPacketSize, bool highBandwidth) override {
    m_seen.number = number;
    m_seen.maxPacketSize = maxPacketSize;
    m_seen.highBandwidth = highBandwidth;
  }
  // The interval itself is ignored; a test can only make the call fail.
  RETURN_CODE SetBInterval(uint8_t) override { return m_seen.intervalResult; }
  RETURN_CODE Open() override { return m_seen.openResult; }
  // Answers in a fixed order: a prepared failure, then a prepared empty read, then whatever the
  // device has to send. A device with nothing to send ends in a timeout.
  RETURN_CODE Read(std::span<uint8_t> into, uint32_t timeoutMs) override {
    // Size and timeout are recorded before any return, so they can be checked for a failing read
    // too.
    m_seen.readLength = into.size();
    m_seen.timeoutMs = timeoutMs;
    if (m_seen.readFailure != 0) return m_seen.readFailure;
    // Zero is not negative, so to the caller this is a successful read without data, different
    // from a timeout.
    if (m_seen.zeroLength) return 0;
    const rigsim::DeviceReply reply = m_model.Transfer(m_address, into);
    // A successful read returns its byte count, as a non-negative RETURN_CODE.
    if (reply.kind == rigsim::DeviceReply::Kind::Ack) return static_cast<RETURN_CODE>(reply.length);
    // The whole timeout passes on the virtual clock before the failure is returned, as it would on
    // a silent bus. The 5 second wait therefore costs a test no real time.
    kx::platform::SleepMs(timeoutMs);
    return kTimeout;
  }

 private:
  rigsim::Uac3Model& m_model;
  uint8_t m_address;
  Seen& m_seen;
};

// One run on a simulated device: what the procedures asked and what it
// answered, with the answers of the port, the operator and the BOS set.
struct Bench {
  explicit Bench(const Bytes& set, rigsim::Uac3Spec spec = {}) : model(ConfiguredModel(set, std::move(spec))) {
    // The virtual clock is a process-wide switch, so two Benches must not overlap. Loops that need
    // several build one per iteration.
    kx::platform::SetVirtualTimeForTesting(true);
  }
  // Puts the platform clock back, so that a test run afterwards does not inherit virtual time.
  ~Bench() { kx::platform::SetVirtualTimeForTesting(false); }

  // Builds the services the procedures run on. Most of the lambdas capture this Bench, so it must
  // outlive the returned object and must not move. A test sets its twists and aliveResult first,
  // as they are handed over in this call.
  uac3::PowerServices Services() {
    uac3::PowerServices s;
    // The requests pass through the twists before the model serves them, and each one is recorded
    // in sent. The model serves what no twist changes.
    s.requests = Twisted(ServedBy(*model, nullptr, &alive), twists, &sent, aliveResult);
    // The bytes are filled in even when deviceResult is a failure. A procedure that ignored the
    // status would find a usable descriptor, and the device_descriptor_unread case would catch it.
    s.device.deviceDescriptor = [this](std::span<uint8_t, 18> into) {
      std::copy(deviceDescriptor.begin(), deviceDescriptor.end(), into.begin());
      return deviceResult;
    };
    // As with the device descriptor, the set is delivered whatever the status is, so both can be
    // chosen independently.
    s.readBos = [this](std::vector<uint8_t>& set) {
      set = bos;
      return bosResult;
    };
    // Time and sleeps come from the same platform clock. A poll's own sleep is thus what moves the
    // measured time on.
    s.nowUs = [] { return kx::platform::MonotonicUs(); };
    s.sleepUs = [](uint64_t us) { kx::platform::SleepUs(us); };
    s.sleepMs = [](uint32_t ms) { kx::platform::SleepMs(ms); };
    // The prompt is stored before the comparison, so cancelPrompt counts from 1: with 2, the
    // second question is cancelled. A cancelled prompt leaves milliamperes untouched.
    s.askCurrent = [this](const std::string& prompt, uint32_t& milliamperes) {
      prompts.push_back(prompt);
      if (prompts.size() == cancelPrompt) return kCancelled;
      // The operator reads what the model draws at this moment, so the answer depends on the state
      // the procedure put the domain in before it asked.
      milliamperes = model->CurrentMa();
      return RETURN_CODE{0};
    };
    s.findParentPort = [this] { return hasPort; };
    // The model sees the link go to state 3, suspended, only if the request was accepted. After a
    // refusal the device goes on as before.
    s.suspendPort = [this] {
      if (suspendResult >= 0) model->OnLinkStateChanged(3);
      return suspendResult;
    };
    s.portSuspendBit = [this] { return suspendBit; };
    // The call is counted before its result is known, so a refused resume counts as well. Link
    // state 0, the active one, reaches the model only on success.
    s.resumePort = [this] {
      ++resumes;
      if (resumeResult >= 0) model->OnLinkStateChanged(0);
      return resumeResult;
    };
    // Each call makes a new object, but all of them write to the Bench's one record. A test can
    // read it once the procedure has destroyed its endpoint.
    s.newInterruptEndpoint = [this](uint8_t address) {
      return std::unique_ptr<uac3::InterruptEndpoint>(std::make_unique<ModelEndpoint>(*model, address, endpoint));
    };
    // Collects the codes reported where a STALL is the right answer, so that a test can check both
    // the code and how often this happened.
    s.stallExpected = [this](RETURN_CODE rc) { stallChecks.push_back(rc); };
    s.refresh = [] {};
    return s;
  }

  // Counts the recorded requests to the domain selector. The direction matters because SET CUR and
  // GET CUR share bRequest 1 and differ only in it.
  size_t Count(uint8_t bRequest, bool in) const {
    size_t n = 0;
    for (const tagTS_CONTROL_REQUEST& r : sent)
      if (r.bRequest == bRequest && (r.direction != 0) == in && (r.wValue >> 8) == kDomainSelector) ++n;
    return n;
  }
  // The entity ID is the high byte of wIndex: 0x1400 gives domain 20.
  std::vector<uint8_t> DomainsAsked() const {
    std::vector<uint8_t> domains;
    for (const tagTS_CONTROL_REQUEST& r : sent) {
      const auto entity = static_cast<uint8_t>(r.wIndex >> 8);
      // Successive requests to one domain give one entry, so the result is the order of visits. A
      // domain visited again after another one appears twice: 10, 11, 10 stays as it is.
      if ((r.wValue >> 8) == kDomainSelector && (domains.empty() || domains.back() != entity)) domains.push_back(entity);
    }
    return domains;
  }
  // Keeps the row numbers alone and drops the status of each row. Tests that must check the status
  // compare log.rows itself.
  std::vector<uint32_t> Rows() const {
    std::vector<uint32_t> rows;
    for (const Row& r : log.rows) rows.push_back(r.row);
    return rows;
  }

  std::unique_ptr<rigsim::Uac3Model> model;
  RecordingLog log;
  std::vector<Twist> twists;
  std::vector<tagTS_CONTROL_REQUEST> sent;
  std::vector<uint8_t> alive;
  RETURN_CODE aliveResult = 0;
  Bytes deviceDescriptor = DeviceDescriptor(1);
  // A successful read returns the number of bytes, here the 18 of a device descriptor. A negative
  // value makes the read fail.
  RETURN_CODE deviceResult = 18;
  // A 5-byte BOS header with a total length of 12 and one capability, the 7-byte USB 2.0
  // extension. Its bmAttributes have bit 1 set, so the default device supports LPM.
  std::vector<uint8_t> bos = {0x05, 0x0F, 0x0C, 0x00, 0x01, 0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00};
  RETURN_CODE bosResult = 12;
  std::vector<std::string> prompts;
  size_t cancelPrompt = 0;  // 1-based; 0: none cancelled
  bool hasPort = true;
  RETURN_CODE suspendResult = 0;
  // The value that the suspend check takes as suspended. With 0x2001 instead, the port counts as
  // not suspended.
  uint32_t suspendBit = 0x2000;
  RETURN_CODE resumeResult = 0;
  size_t resumes = 0;
  ModelEndpoint::Seen endpoint;
  std::vector<RETURN_CODE> stallChecks;
};

// The last value is the domain ID. It must match the ID in the descriptors and in the model's
// spec, or the requests would address an entity the device lacks.
const uac3::PowerDomainTarget kDomain20{0, 0, 20};

// Whether a line reads exactly `text`.
bool HasLine(const RecordingLog& log, const std::string& text) {
  // Compares the whole text, where the log's Find is content with a part of it. It is for lines
  // whose beginning or end another line could share.
  for (const LineSeen& line : log.lines)
    if (line.text == text) return true;
  return false;
}

// The measured recovery time's line (the limit's line holds the same words).
const LineSeen* MeasuredLine(const RecordingLog& log) {
  // The pointer leads into log.lines and holds only until the log grows. A null result is
  // meaningful: it shows that no recovery time was reported.
  for (const LineSeen& line : log.lines)
    if (line.text.starts_with("Recovery time from D")) return &line;
  return nullptr;
}

// Replaces the spec's domains by this one and forces its ID to 20, so a case only has to describe
// the behaviour it is about.
rigsim::Uac3Spec WithDomain(rigsim::Uac3PowerDomain d) {
  rigsim::Uac3Spec spec = TopologySpec();
  d.id = 20;
  spec.power.domains = {d};
  return spec;
}

// The array is indexed from D1: the first entry is the time back from D1, the second the time back
// from D2, both in microseconds and not in descriptor units.
rigsim::Uac3PowerDomain Recovering(uint32_t fromD1, uint32_t fromD2) {
  rigsim::Uac3PowerDomain d;
  d.recoveryUs = {fromD1, fromD2};
  return d;
}

// ---- the recovery time ----

struct RecoveryCase {
  const char* name;
  // One unit is 50 µs, so 600 units allow 30000 µs and 6000 units allow 300000 µs.
  uint16_t units;      // waRecoveryTime
  uint32_t deviceUs;   // how long the device takes back from D1
  // A part of the line is enough, as it is looked up with Find.
  const char* limitLine;
  RETURN_CODE result;
  std::vector<uint32_t> rows;
};

class RecoveryTimeTest : public testing::TestWithParam<RecoveryCase> {};

// The domain is sent to D1 and back to D0 and then polled until it reads D0. The case decides
// whether the time found is within the limit.
TEST_P(RecoveryTimeTest, TheTimeBackToD0IsJudgedAgainstTheLimit) {
  const RecoveryCase& c = GetParam();
  Bench bench(FullWithDomains({PowerDomain(20, c.units, c.units)}), WithDomain(Recovering(c.deviceUs, 0)));
  // The arguments after the target are the state to come back from, the limit in units and the row
  // to log when the device is late: 62 for D1, 63 for D2.
  const RETURN_CODE rc = uac3::CheckPowerDomainRecoveryTime(bench.log, bench.Services(), kDomain20, 1, c.units, 62);
  EXPECT_EQ(rc, c.result);
  EXPECT_EQ(bench.Rows(), c.rows);
  ASSERT_NE(bench.log.Find(c.limitLine), nullptr) << c.limitLine;
  const LineSeen* measured = MeasuredLine(bench.log);
  // Must stop the test on null, as the next lines read through the pointer.
  ASSERT_NE(measured, nullptr);
  EXPECT_EQ(measured->status, c.result < 0 ? TEST_STATUS_ERROR : TEST_STATUS_INFO) << measured->text;
  // The poll asks every 50 µs: it sees D0 less than one interval late.
  const long long took = std::stoll(measured->text.substr(measured->text.rfind(": ") + 2));
  // The device cannot be seen in D0 before it is there, so a smaller value would mean that the
  // clock was started too late.
  EXPECT_GE(took, c.deviceUs);
  // Traced for 2001 µs: the poll at 2000 still misses D0 and the one at 2050 sees it, 49 µs late.
  // At exactly 2000 µs the poll coincides with the return.
  EXPECT_LT(took, c.deviceUs + 50);
}

// The limit itself is allowed: 40 units are 2000 µs and a device that takes 2000 µs passes, while
// 2001 µs fails. A late device gives kUnexpectedValue and row 62. The bytes C2 B5 are the UTF-8
// form of the micro sign.
INSTANTIATE_TEST_SUITE_P(
    Limits, RecoveryTimeTest,
    testing::Values(RecoveryCase{"badd_d1_within", 600, 2000, "Maximum Recovery time from D1 to D0: 600 (30000 \xC2\xB5s).", 0, {}},
                    RecoveryCase{"badd_d2_limit", 6000, 2000, "Maximum Recovery time from D1 to D0: 6000 (300000 \xC2\xB5s).", 0, {}},
                    RecoveryCase{"at_the_limit", 40, 2000, "(2000 \xC2\xB5s).", 0, {}},
                    RecoveryCase{"late", 600, 35000, "(30000 \xC2\xB5s).", uac3::kUnexpectedValue, {62}},
                    RecoveryCase{"just_late", 40, 2001, "(2000 \xC2\xB5s).", uac3::kUnexpectedValue, {62}}),
    [](const testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });

TEST(RecoveryTimeTest, ADeviceBackAtOnceIsMeasuredByItsFirstPoll) {
  Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}), WithDomain(Recovering(0, 0)));
  EXPECT_EQ(uac3::CheckPowerDomainRecoveryTime(bench.log, bench.Services(), kDomain20, 2, 512, 63), 0);
  EXPECT_EQ(bench.Count(1, true), 1u);  // one GET CUR after the SET CURs to D2 and D0
  // Both SET CURs, the one to D2 and the one back to D0, were sent exactly once: the poll does not
  // repeat the change.
  EXPECT_EQ(bench.Count(1, false), 2u);
  // The measured time is 0 because the first poll comes before the first sleep.
  EXPECT_NE(bench.log.Find("Recovery time from D2 to D0: 0 \xC2\xB5s"), nullptr);
}

struct NeverBackCase {
  const char* name;
  uint16_t units;
  uint64_t giveUpUs;
};

class NeverBackTest : public testing::TestWithParam<NeverBackCase> {};

// The bound is the larger of one second and ten times the limit. 256 units are 12800 µs, ten times
// that is 128000, so one second applies. 6000 units are 300000 µs, which gives three seconds.
TEST_P(NeverBackTest, ThePollGivesUpAfterTenTimesTheLimitAndAtLeastOneSecond) {
  const NeverBackCase& c = GetParam();
  Bench bench(FullWithDomains({PowerDomain(20, c.units, c.units)}));
  bench.twists = {Twist{kDomainSelector, 1, true, false, {1}}};  // GET CUR reads D1 for ever
  // Read after the Bench has switched to virtual time; a start taken from the real clock could not
  // be compared with the end.
  const uint64_t start = kx::platform::MonotonicUs();
  EXPECT_EQ(uac3::CheckPowerDomainRecoveryTime(bench.log, bench.Services(), kDomain20, 1, c.units, 62),
            uac3::kUnexpectedValue);
  const uint64_t took = kx::platform::MonotonicUs() - start;
  // Strictly greater, as the poll gives up once the bound has passed and not when it is reached.
  EXPECT_GT(took, c.giveUpUs);
  // Two poll intervals of slack, enough for the last sleep but not for a poll that runs on.
  EXPECT_LE(took, c.giveUpUs + 100);
  EXPECT_EQ(bench.Rows(), std::vector<uint32_t>{62});
  EXPECT_NE(bench.log.Find("Power Domain did not return to D0 within"), nullptr);
  // A domain that did not come back has no recovery time, so the measuring line must be absent.
  EXPECT_EQ(MeasuredLine(bench.log), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Bounds, NeverBackTest,
                         testing::Values(NeverBackCase{"short_limit_one_second", 256, 1000000},
                                         NeverBackCase{"long_limit_ten_times", 6000, 3000000}),
                         [](const testing::TestParamInfo<NeverBackCase>& info) { return std::string(info.param.name); });

TEST(RecoveryTimeTest, AFailedPollEndsWithTheAliveChecksStatusAndNoTime) {
  Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}));
  // In a twist, the third value picks GET (true) or SET (false) and the fourth makes it stall.
  // Here each GET CUR stalls, while the SET CURs before it work.
  bench.twists = {Twist{kDomainSelector, 1, true, true}};
  bench.aliveResult = kCancelled;
  // The status returned is that of the check whether the device still answers, not that of the
  // stalled GET CUR. With a device that does answer, the cur_stalled case below goes on instead.
  EXPECT_EQ(uac3::CheckPowerDomainRecoveryTime(bench.log, bench.Services(), kDomain20, 1, 256, 62), kCancelled);
  EXPECT_EQ(bench.Rows(), (std::vector<uint32_t>{339, 39, 43}));
  EXPECT_EQ(MeasuredLine(bench.log), nullptr);
  EXPECT_NE(bench.log.Find("Could not recover the device. (Status = 0x90000000)"), nullptr);
}

// ---- the whole procedure on one domain ----

TEST(PowerDomainProcedureTest, AGoodDomainPassesEveryStepAndEndsInD0) {
  Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}));
  // The view is built on these bytes, so the endpoint is a named object that lives until the
  // procedure returns.
  const Bytes endpoint = InterruptEndpoint();
  const checkkit::DescriptorView view(endpoint.data(), endpoint.size(), 0);
  EXPECT_EQ(uac3::RunPowerDomainTest(bench.log, bench.Services(), kDomain20, 256, 512, &view), 0);
  EXPECT_TRUE(bench.log.rows.empty()) << bench.log.rows.size();
  // One question to the operator for each of the states D0, D1 and D2.
  EXPECT_EQ(bench.prompts.size(), 3u);
  // The STALL comes from the RANGE request. The domain control is expected to refuse it, so
  // exactly one is reported and no row is logged.
  EXPECT_EQ(bench.stallChecks, std::vector<RETURN_CODE>{uac3::kStall});
  for (const char* line : {"Current Power Domain State: D0.", "Current in Power Domain State D2: ",
                           "Audio Control Interrupt Endpoint timed out (as expected)."})
    EXPECT_NE(bench.log.Find(line), nullptr) << line;
  struct Styled {
    const char* text;
    uac3::Style style;
  };
  // Find accepts a part of a line, so the full text is compared again below, together with the
  // style. The limit from D2 is 512 × 50 = 25600 µs.
  for (const Styled& l : {Styled{"Running power domain test: Config Index: 0, Power Domain ID: 20", uac3::Style::PowerDomain},
                          Styled{"Maximum Recovery time from D2 to D0: 512 (25600 \xC2\xB5s).", uac3::Style::PowerProcedure},
                          Styled{"Putting Power Domain 20 into Domain State D1.", uac3::Style::PowerProcedure}}) {
    const LineSeen* line = bench.log.Find(l.text);
    ASSERT_NE(line, nullptr) << l.text;
    EXPECT_EQ(line->text, l.text);
    EXPECT_EQ(line->style, l.style) << l.text;
  }
  // Looks for the one GET RANGE: selector 2 in wValue, entity 20 on interface 0 in wIndex. Its 5
  // bytes are a 2-byte count and one range of three 1-byte values.
  size_t ranges = 0;
  for (const tagTS_CONTROL_REQUEST& r : bench.sent)
    if (r.bRequest == 0x02 && r.direction != 0 && r.inLength == 5 && r.wValue == 0x0200 && r.wIndex == 0x1400) ++ranges;
  EXPECT_EQ(ranges, 1u);
  // Starts from a value that is no power state, so that the final 0 must come from the device.
  uint8_t state = 0xFF;
  // Asks the model directly, without the twists and without adding to sent, which has already been
  // counted.
  ASSERT_GE(uac3::GetCur(ServedBy(*bench.model), 20, kDomainSelector, 0, 0, 1, &state), 0);
  EXPECT_EQ(state, 0);
}

// One fault of the device, the bus or the operator, with what the procedure makes of it. The
// result and the rows are separate, because several faults log rows and still return 0.
struct ProcedureCase {
  const char* name;
  // The device side of the domain: its currents, recovery times and initial state. An empty one is
  // a domain with the model's defaults.
  rigsim::Uac3PowerDomain bench;
  std::vector<Twist> twists;
  size_t cancelPrompt;
  RETURN_CODE result;
  // Only the beginning is compared, so a case need not list rows that later steps add after the
  // fault it is about.
  std::vector<uint32_t> firstRows;  // the rows the procedure starts with
  std::vector<const char*> lines;
  // Texts that must not occur. They show that a fault in one comparison is not reported for the
  // other one as well.
  std::vector<const char*> absent;
};

// The three currents are in the order D0, D1, D2. The expected lines read 30 mA more than given
// here: 100 is reported as 130, 140 as 170 and 40 as 70.
rigsim::Uac3PowerDomain Currents(uint32_t d0, uint32_t d1, uint32_t d2) {
  rigsim::Uac3PowerDomain d;
  d.currentMa = {d0, d1, d2};
  return d;
}

class PowerDomainProcedureTest : public testing::TestWithParam<ProcedureCase> {};

TEST_P(PowerDomainProcedureTest, EachFaultLogsItsRowsAndDecidesTheResult) {
  const ProcedureCase& c = GetParam();
  Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}), WithDomain(c.bench));
  bench.twists = c.twists;
  bench.cancelPrompt = c.cancelPrompt;
  // No interrupt endpoint is passed, so the cases depend on the domain requests and the operator
  // alone.
  EXPECT_EQ(uac3::RunPowerDomainTest(bench.log, bench.Services(), kDomain20, 256, 512, nullptr), c.result);
  const std::vector<uint32_t> rows = bench.Rows();
  // Must stop the test, as the range built below would run past the end of a shorter list.
  ASSERT_GE(rows.size(), c.firstRows.size());
  EXPECT_EQ(std::vector<uint32_t>(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(c.firstRows.size())),
            c.firstRows);
  for (const char* line : c.lines) EXPECT_NE(bench.log.Find(line), nullptr) << line;
  for (const char* line : c.absent) EXPECT_EQ(bench.log.Find(line), nullptr) << line;
}

// Currents that do not fall from state to state log row 61 but leave the result at 0. A cancelled
// reading for D1 or D2 gives kUnexpectedValue, a cancelled one for D0 does not. In late_from_d2
// the limit is 512 × 50 = 25600 µs and the device needs 30000, so row 63 follows.
INSTANTIATE_TEST_SUITE_P(
    Faults, PowerDomainProcedureTest,
    testing::Values(
        ProcedureCase{"d1_equal_to_d0", Currents(100, 100, 10), {}, 0, 0, {61},
                      {"D1 current is is equal to D0 current: D1 = 130mA, D0=130mA."}, {"D2 current is"}},
        ProcedureCase{"d1_above_d0", Currents(100, 140, 10), {}, 0, 0, {61},
                      {"D1 current is greater than D0 current: D1 = 170mA, D0=130mA."}, {}},
        ProcedureCase{"d2_equal_to_d1", Currents(100, 40, 40), {}, 0, 0, {61},
                      {"D2 current is is equal to D1 current: D2 = 70mA, D2=70m1."}, {"D1 current is"}},
        // The D0 reading cancelled: no D1/D0 comparison, D2/D1 still compared.
        ProcedureCase{"d0_prompt_cancelled", Currents(100, 40, 40), {}, 1, 0, {61},
                      {"Did not get value for Power Domain State D0. (Status = 0x90000000)",
                       "Could not compare current between D0 and D1 state.", "D2 current is is equal to D1 current"},
                      {"Could not compare current between D1 and D2 state."}},
        ProcedureCase{"d1_prompt_cancelled", {}, {}, 2, uac3::kUnexpectedValue, {},
                      {"Could not compare current between D0 and D1 state.",
                       "Could not compare current between D1 and D2 state."},
                      {}},
        ProcedureCase{"d2_prompt_cancelled", {}, {}, 3, uac3::kUnexpectedValue, {},
                      {"Could not compare current between D1 and D2 state."},
                      {"Could not compare current between D0 and D1 state."}},
        // A stalled GET CUR leaves 255 in the state byte.
        // The recovery polls fail too, on a device that still answers: no time is judged.
        ProcedureCase{"cur_stalled", {}, {Twist{kDomainSelector, 1, true, true}}, 0, 0,
                      {338, 39, 299, 43, 344},
                      {"Power Domain CUR request failed. (Status = 0x80004008)", "Invalid Power Domain State: 255."},
                      {}},
        ProcedureCase{"reads_three", [] {
                        rigsim::Uac3PowerDomain d;
                        // One above D2, the highest state the check accepts. The value is printed
                        // as D3 and then reported as invalid, with row 344.
                        d.initialState = 3;
                        return d;
                      }(), {}, 0, 0, {344}, {"Current Power Domain State: D3.", "Invalid Power Domain State: 3."}, {}},
        // D2 is a valid state to find the domain in.
        ProcedureCase{"reads_two", [] {
                        rigsim::Uac3PowerDomain d;
                        d.initialState = 2;
                        return d;
                      }(), {}, 0, 0, {}, {"Current Power Domain State: D2."}, {"Invalid Power Domain State"}},
        ProcedureCase{"answers_range", [] {
                        rigsim::Uac3PowerDomain d;
                        // The device answers the RANGE request instead of stalling it. That logs
                        // row 342, yet the result stays 0.
                        d.answersRange = true;
                        return d;
                      }(), {}, 0, 0, {342, 39, 43}, {}, {}},
        ProcedureCase{"late_from_d2", Recovering(2000, 30000), {}, 0, uac3::kUnexpectedValue, {63},
                      {"Recovery time from D2 to D0: 30"}, {}},
        ProcedureCase{"set_refused", {}, {Twist{kDomainSelector, 1, false, true}}, 0, uac3::kUnexpectedValue,
                      {339, 39, 43, 339, 39, 43},
                      {"Attempt to put Function into Power Domain State D0 failed. (Status = 0x80004008)"}, {}}),
    [](const testing::TestParamInfo<ProcedureCase>& info) { return std::string(info.param.name); });

TEST(PowerDomainProcedureTest, ALostDeviceEndsTheProcedureAtTheStateRead) {
  Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}));
  bench.twists = {Twist{kDomainSelector, 1, true, true}};
  bench.aliveResult = kCancelled;
  // The same stall as in the cur_stalled case, but the device no longer answers afterwards. The
  // procedure ends at its first state read and returns the device's status.
  EXPECT_EQ(uac3::RunPowerDomainTest(bench.log, bench.Services(), kDomain20, 256, 512, nullptr), kCancelled);
  EXPECT_EQ(bench.Rows(), (std::vector<uint32_t>{338, 39, 299, 43}));
  // No prompt shows that the procedure stopped before the current readings, which need the
  // operator.
  EXPECT_TRUE(bench.prompts.empty());
}

// ---- LPM ----

struct LpmCase {
  const char* name;
  // bcdUSB of the device descriptor; 0x0201 is the lowest release the check accepts.
  uint16_t release;
  // 0x80 describes a bus-powered device; 0xC0 adds bit 6, self-powered.
  uint8_t attributes;  // bmAttributes of the configuration
  std::vector<uint8_t> bos;
  RETURN_CODE bosResult;
  bool supported;
  std::vector<Row> rows;
  const char* line;
  TEST_STATUS lineStatus;
  RETURN_CODE deviceResult = 18;  // of the device descriptor read
};

// Byte 8, the first of bmAttributes, decides: bit 1 stands for LPM, and 0x02 has it set.
const std::vector<uint8_t> kBosLpm = {0x05, 0x0F, 0x0C, 0x00, 0x01, 0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00};
// The same capability with 0x04: bit 2 is set but bit 1 is clear, so the capability is found and
// LPM is still not supported.
const std::vector<uint8_t> kBosNoLpm = {0x05, 0x0F, 0x0C, 0x00, 0x01, 0x07, 0x10, 0x02, 0x04, 0x00, 0x00, 0x00};
// A header alone, total length 5 and no capability. This is a different finding from a capability
// without the LPM bit and has its own line.
const std::vector<uint8_t> kBosNoExtension = {0x05, 0x0F, 0x05, 0x00, 0x00};
// The capability cut before its bmAttributes ends: not a capability to read.
const std::vector<uint8_t> kBosCutExtension = {0x05, 0x0F, 0x0B, 0x00, 0x01, 0x06, 0x10, 0x02, 0x02, 0x00, 0x00};

class LpmTest : public testing::TestWithParam<LpmCase> {};

TEST_P(LpmTest, SupportComesFromTheExtensionCapabilityAndOnlyABusPoweredDeviceFailsWithout) {
  const LpmCase& c = GetParam();
  Bytes set = FullWithDomains({});
  // Byte 7 of the configuration descriptor is bmAttributes. It is changed before the Bench is
  // built, so the model and the check work from the same set.
  set[7] = c.attributes;
  Bench bench(set);
  // bcdUSB is at bytes 2 and 3, low byte first: 0x0201 is stored as 01 02.
  bench.deviceDescriptor[2] = static_cast<uint8_t>(c.release);
  bench.deviceDescriptor[3] = static_cast<uint8_t>(c.release >> 8);
  bench.bos = c.bos;
  bench.bosResult = c.bosResult;
  bench.deviceResult = c.deviceResult;
  EXPECT_EQ(uac3::DeviceSupportsLpm(bench.log, bench.Services(), set), c.supported);
  // Compares whole rows, status included, because unread descriptors are logged with an abort
  // status.
  EXPECT_EQ(bench.log.rows, c.rows);
  const LineSeen* line = bench.log.Find(c.line);
  ASSERT_NE(line, nullptr) << c.line;
  EXPECT_EQ(line->status, c.lineStatus);
}

// Without LPM the answer is false for both kinds of device, but a bus-powered one gets row 65 and
// an error line, a self-powered one just an information line. A release below 0x0201 is turned
// down even though its BOS set shows LPM.
INSTANTIATE_TEST_SUITE_P(
    Devices, LpmTest,
    testing::Values(
        LpmCase{"bus_powered_lpm", 0x0201, 0x80, kBosLpm, 12, true, {}, "Device Under Test supports LPM.",
                TEST_STATUS_INFO},
        LpmCase{"bus_powered_no_lpm_bit", 0x0201, 0x80, kBosNoLpm, 12, false, {Uac3Row(65)},
                "Device Under Test does not support LPM.", TEST_STATUS_ERROR},
        LpmCase{"bus_powered_no_extension", 0x0201, 0x80, kBosNoExtension, 5, false, {Uac3Row(65)},
                "Device Under Test does not have a USB 2.0 Extension Capability Descriptor.", TEST_STATUS_ERROR},
        LpmCase{"bus_powered_cut_extension", 0x0201, 0x80, kBosCutExtension, 11, false, {Uac3Row(65)},
                "Device Under Test does not have a USB 2.0 Extension Capability Descriptor.", TEST_STATUS_ERROR},
        LpmCase{"self_powered_no_lpm_bit", 0x0201, 0xC0, kBosNoLpm, 12, false, {},
                "Device Under Test does not support LPM.", TEST_STATUS_INFO},
        LpmCase{"self_powered_no_extension", 0x0201, 0xC0, kBosNoExtension, 5, false, {},
                "Device Under Test does not have a USB 2.0 Extension Capability Descriptor.", TEST_STATUS_INFO},
        LpmCase{"bus_powered_line", 0x0210, 0x80, kBosLpm, 12, true, {}, "Device Under Test is BUS powered.",
                TEST_STATUS_INFO},
        LpmCase{"self_powered_line", 0x0201, 0xC0, kBosLpm, 12, true, {}, "Device Under Test is SELF powered.",
                TEST_STATUS_INFO},
        LpmCase{"release_0200", 0x0200, 0x80, kBosLpm, 12, false, {},
                "Device Under Test implements USB Version 0x200.  Audio 3.0 Devices must be 0x201 or higher",
                TEST_STATUS_ABORT},
        LpmCase{"bos_unread", 0x0201, 0x80, {}, kTimeout, false, {Usb2Row(8, TEST_STATUS_ABORT)},
                "Couldn't get BOS Descriptors from Device Under Test. (Status = 0x80004000)", TEST_STATUS_ERROR},
        // A device that does not answer its device descriptor is not taken for one that supports LPM.
        LpmCase{"device_descriptor_unread", 0x0201, 0x80, kBosLpm, 12, false, {Usb2Row(2, TEST_STATUS_ABORT)},
                "Couldn't get Device Descriptor from Device Under Test. (Status = 0x80004000)", TEST_STATUS_ERROR,
                kTimeout}),
    [](const testing::TestParamInfo<LpmCase>& info) { return std::string(info.param.name); });

TEST(LpmTest, ADeviceOfRelease0200IsNotAskedForItsBos) {
  Bytes set = FullWithDomains({});
  Bench bench(set);
  bench.deviceDescriptor[2] = 0x00;
  bool asked = false;
  // The services are kept in a variable so that the BOS read can be replaced; all the others stay
  // those of the Bench.
  uac3::PowerServices s = bench.Services();
  s.readBos = [&asked](std::vector<uint8_t>&) {
    asked = true;
    return RETURN_CODE{0};
  };
  EXPECT_FALSE(uac3::DeviceSupportsLpm(bench.log, s, set));
  // The release alone settles the matter, so the check must return before it reads the BOS set.
  EXPECT_FALSE(asked);
}

// ---- suspend and resume, L1/L2 ----

struct SuspendCase {
  const char* name;
  bool hasPort;
  RETURN_CODE suspendResult;
  uint32_t suspendBit;
  RETURN_CODE resumeResult;
  RETURN_CODE aliveResult;
  RETURN_CODE result;
  // Tells how far the sequence came: 0 if it ended before the resume, 1 if the resume was
  // requested, even if it was refused.
  size_t resumes;
  std::vector<Row> rows;
  const char* line;
};

class SuspendResumeTest : public testing::TestWithParam<SuspendCase> {};

TEST_P(SuspendResumeTest, ThePortIsSuspendedResumedAndTheDeviceAsked) {
  const SuspendCase& c = GetParam();
  Bench bench(FullWithDomains({}));
  bench.hasPort = c.hasPort;
  bench.suspendResult = c.suspendResult;
  bench.suspendBit = c.suspendBit;
  bench.resumeResult = c.resumeResult;
  bench.aliveResult = c.aliveResult;
  // Taken after the Bench is built, when the clock is already virtual, so that the difference
  // below is exactly the sleep of the procedure.
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(uac3::SuspendResumeParentPort(bench.log, bench.Services(), 4), c.result);
  EXPECT_EQ(bench.resumes, c.resumes);
  EXPECT_EQ(bench.log.rows, c.rows);
  EXPECT_NE(bench.log.Find(c.line), nullptr) << c.line;
  // Suspended for a second before the resume.
  EXPECT_EQ(kx::platform::MonotonicMs() - start, c.resumes == 1 ? 1000u : 0u);
}

// A device without a parent port is no failure: 0 and nothing resumed. A port that does not read
// as suspended returns the value read, 0x2001, with row 88. That is a positive status, which a
// caller testing for negative codes does not take as an error.
INSTANTIATE_TEST_SUITE_P(
    Ports, SuspendResumeTest,
    testing::Values(
        SuspendCase{"good", true, 0, 0x2000, 0, 0, 0, 1, {}, "Resumed the parent port of the device."},
        SuspendCase{"no_parent_port", false, 0, 0x2000, 0, 0, 0, 0, {}, "Unable to get the parent port for the device."},
        SuspendCase{"suspend_refused", true, kTimeout, 0x2000, 0, 0, kTimeout, 0, {},
                    "Request to suspend the parent port failed."},
        SuspendCase{"never_suspended", true, 0, 0x2001, 0, 0, 0x2001, 0, {Usb2Row(88, TEST_STATUS_FAIL)},
                    "Could not suspend the parent port for testing."},
        SuspendCase{"resume_refused", true, 0, 0x2000, kTimeout, 0, kTimeout, 1, {},
                    "Request to Resume the parent port failed."},
        SuspendCase{"device_lost", true, 0, 0x2000, 0, kCancelled, kCancelled, 1, {},
                    "Could not recover the device. (Status = 0x90000000)"}),
    [](const testing::TestParamInfo<SuspendCase>& info) { return std::string(info.param.name); });

struct L1L2Case {
  const char* name;
  // Whether the model forgets the domain's state while the link is suspended.
  bool statesLost;
  std::vector<Twist> twists;
  uint32_t suspendBit;
  RETURN_CODE aliveResult;
  RETURN_CODE result;
  std::vector<uint32_t> rows;
  const char* line;
};

class L1L2Test : public testing::TestWithParam<L1L2Case> {};

// The domain is put in D2, read, suspended and resumed with its port, and read again. The two
// readings must agree; which state they show matters less, as the reads_d1 case proves.
TEST_P(L1L2Test, TheDomainStateMustSurviveTheSuspend) {
  const L1L2Case& c = GetParam();
  rigsim::Uac3Spec spec = TopologySpec();
  spec.power.statesLostOnSuspend = c.statesLost;
  Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}), spec);
  bench.twists = c.twists;
  bench.suspendBit = c.suspendBit;
  bench.aliveResult = c.aliveResult;
  EXPECT_EQ(uac3::CheckPowerDomainL1L2(bench.log, bench.Services(), kDomain20), c.result);
  EXPECT_EQ(bench.Rows(), c.rows);
  EXPECT_NE(bench.log.Find(c.line), nullptr) << c.line;
}

// A state of 2 that reads 0 after the resume logs rows 59 and 60 and fails. In reads_d1 both reads
// answer 1, so only row 338 is logged and the result is 0. When the reads fail, the states are
// reported as 2 and 4, which differ, so the check fails too.
INSTANTIATE_TEST_SUITE_P(
    Domains, L1L2Test,
    testing::Values(
        L1L2Case{"kept", false, {}, 0x2000, 0, 0, {}, "prior to suspend: 2\n      after resume: 2"},
        L1L2Case{"lost", true, {}, 0x2000, 0, uac3::kUnexpectedValue, {59, 60},
                 "prior to suspend: 2\n      after resume: 0"},
        // A port that never suspended is no failure of the check itself.
        L1L2Case{"port_not_suspended", false, {}, 0x2001, 0, 0, {88}, "after resume: 2"},
        L1L2Case{"reads_d1", false, {Twist{kDomainSelector, 1, true, false, {1}}}, 0x2000, 0, 0, {338},
                 "Expected Domain State was D2."},
        L1L2Case{"set_refused_device_lost", false, {Twist{kDomainSelector, 1, false, true}}, 0x2000, kCancelled,
                 static_cast<RETURN_CODE>(0x90000000u), {338, 340, 43, 39, 299, 300},
                 "Unable to put Power Domain into D2. (Status = 0x80004008"},
        L1L2Case{"get_stalled", false, {Twist{kDomainSelector, 1, true, true}}, 0x2000, 0, uac3::kUnexpectedValue,
                 {338, 340, 43, 39, 338, 340, 43, 39, 59, 60}, "prior to suspend: 2\n      after resume: 4"},
        // An answer of no byte fails as a STALL does.
        L1L2Case{"answers_without_a_byte", false, {Twist{kDomainSelector, 1, true, false, {}}}, 0x2000, 0,
                 uac3::kUnexpectedValue, {338, 340, 43, 39, 338, 340, 43, 39, 59, 60},
                 "prior to suspend: 2\n      after resume: 4"}),
    [](const testing::TestParamInfo<L1L2Case>& info) { return std::string(info.param.name); });

TEST(L1L2Test, AFailedSuspendEndsTheCheckWithItsStatus) {
  Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}));
  // A negative status, unlike the 0x2001 of a port that did not suspend: it ends the check instead
  // of letting it go on.
  bench.suspendResult = kTimeout;
  EXPECT_EQ(uac3::CheckPowerDomainL1L2(bench.log, bench.Services(), kDomain20), kTimeout);
  EXPECT_NE(bench.log.Find("Suspend/Resume failed. (Status = 0x80004000)"), nullptr);
  // The two states are reported after the resume, so a failed suspend leaves no such line.
  EXPECT_EQ(bench.log.Find("Power Domain States:"), nullptr);
}

// ---- the interrupt endpoint ----

struct InterruptCase {
  const char* name;
  uint16_t maxPacketSize;
  // Makes the model queue an interrupt message after a SET CUR, which a device must not do for a
  // change the host made itself.
  bool messageAfterSet;
  RETURN_CODE readFailure;
  RETURN_CODE result;
  // Expected for packets of 2 and 3 bytes, which are smaller than the 6-byte message; not for 6 or
  // 64.
  bool highBandwidth;
  std::vector<uint32_t> rows;
  const char* line;
};

class InterruptEndpointTest : public testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptEndpointTest, TheEndpointMustStaySilentAfterTheHostsOwnChange) {
  const InterruptCase& c = GetParam();
  rigsim::Uac3Spec spec = TopologySpec();
  spec.power.interruptAfterSet = c.messageAfterSet;
  Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}), spec);
  bench.endpoint.readFailure = c.readFailure;
  const Bytes endpoint = InterruptEndpoint(c.maxPacketSize);
  const checkkit::DescriptorView view(endpoint.data(), endpoint.size(), 0);
  EXPECT_EQ(uac3::CheckInterruptEndpointSilent(bench.log, bench.Services(), &view, kDomain20), c.result);
  EXPECT_EQ(bench.Rows(), c.rows);
  EXPECT_NE(bench.log.Find(c.line), nullptr) << c.line;
  // The failing case, a packet size of 0, ends before the endpoint is set up, so the record holds
  // its defaults and there is nothing more to compare.
  if (c.result < 0) return;
  // The endpoint number is passed without the direction bit: 0x83 becomes 3.
  EXPECT_EQ(bench.endpoint.number, kInterruptAddress & 0x0F);
  EXPECT_EQ(bench.endpoint.maxPacketSize, c.maxPacketSize);
  EXPECT_EQ(bench.endpoint.highBandwidth, c.highBandwidth);
  // The read takes a whole packet, whatever the message's 6 bytes.
  EXPECT_EQ(bench.endpoint.readLength, c.maxPacketSize);
  EXPECT_EQ(bench.endpoint.timeoutMs, 5000u);
  // The changes that could provoke a message go to the target domain and to no other.
  EXPECT_EQ(bench.DomainsAsked(), std::vector<uint8_t>{20});
  EXPECT_TRUE(HasLine(bench.log, "Reading Audio Control Interrupt Endpoint. (Expecting Timeout after 5 seconds)"));
  const LineSeen* created = bench.log.Find("Control Interrupt Endpoint created.");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->style, uac3::Style::Verbose);
  // Both lines are expected, as the domain is moved to D1 and put back to D0.
  for (const char* line : {"Putting Power Domain 20 into D1.", "Putting Power Domain 20 into D0."})
    EXPECT_TRUE(HasLine(bench.log, line)) << line;
}

// Data, or a failure other than a timeout, logs rows 590, 609, 39 and 43 but leaves the result at
// 0, since the device still answers. Only the packet size of 0 returns an error here.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, InterruptEndpointTest,
    testing::Values(
        InterruptCase{"times_out", 6, false, 0, 0, false, {}, "Audio Control Interrupt Endpoint timed out (as expected)."},
        InterruptCase{"data_after_set", 6, true, 0, 0, false, {590, 609, 39, 43},
                      "Audio Control Interrupt Endpoint returned data (timeout expected)."},
        InterruptCase{"other_failure", 6, false, kCancelled, 0, false, {590, 609, 39, 43},
                      "Audio Control Interrupt returned unexpected failure. (Status = 0x90000000)"},
        InterruptCase{"two_byte_packets", 2, false, 0, 0, true, {}, "timed out (as expected)."},
        InterruptCase{"three_byte_packets", 3, false, 0, 0, true, {}, "timed out (as expected)."},
        InterruptCase{"large_packets", 64, true, 0, 0, false, {590, 609, 39, 43}, "returned data (timeout expected)."},
        InterruptCase{"no_packet_size", 0, false, 0, uac3::kUnexpectedValue, false, {},
                      "has a wMaxPacketSize of 0"}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return std::string(info.param.name); });

TEST(InterruptEndpointTest, WithoutAnEndpointThereIsNothingToRead) {
  Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}));
  EXPECT_EQ(uac3::CheckInterruptEndpointSilent(bench.log, bench.Services(), nullptr, kDomain20), 0);
  EXPECT_NE(bench.log.Find("USB Audio 3.0 Function does not have an Audio Control Interrupt Endpoint."), nullptr);
  // Without an endpoint to listen on, the check leaves the domain's state alone.
  EXPECT_TRUE(bench.sent.empty());
}

TEST(InterruptEndpointTest, ARefusedHostChangeOnADeviceThatStillAnswersIsLoggedAndTheReadStillMade) {
  Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}));
  bench.twists = {Twist{kDomainSelector, 1, false, true}};
  const Bytes endpoint = InterruptEndpoint();
  const checkkit::DescriptorView view(endpoint.data(), endpoint.size(), 0);
  EXPECT_EQ(uac3::CheckInterruptEndpointSilent(bench.log, bench.Services(), &view, kDomain20), 0);
  // The same three rows twice, once for the refused change to D1 and once for the one to D0.
  EXPECT_EQ(bench.Rows(), (std::vector<uint32_t>{338, 39, 43, 338, 39, 43}));
  // A read length of one packet shows that the read was made in spite of the refusals.
  EXPECT_EQ(bench.endpoint.readLength, 6u);
  EXPECT_NE(bench.log.Find("Audio Control Interrupt Endpoint timed out (as expected)."), nullptr);
}

TEST(InterruptEndpointTest, ARefusedHostChangeOnALostDeviceEndsTheCheckWithTheDevicesStatus) {
  Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}));
  bench.twists = {Twist{kDomainSelector, 1, false, true}};
  bench.aliveResult = kCancelled;
  const Bytes endpoint = InterruptEndpoint();
  const checkkit::DescriptorView view(endpoint.data(), endpoint.size(), 0);
  EXPECT_EQ(uac3::CheckInterruptEndpointSilent(bench.log, bench.Services(), &view, kDomain20), kCancelled);
  // The rows appear once: after the first refusal the device is found lost and the second change
  // is not tried.
  EXPECT_EQ(bench.Rows(), (std::vector<uint32_t>{338, 39, 43}));
  // The record still has its default, so Read was not called.
  EXPECT_EQ(bench.endpoint.readLength, 0u);
}

TEST(InterruptEndpointTest, AReadOfNoByteIsStillData) {
  Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}));
  // The read returns 0 at once. Only a timeout counts as silence, so an empty packet is logged
  // like a message.
  bench.endpoint.zeroLength = true;
  const Bytes endpoint = InterruptEndpoint();
  const checkkit::DescriptorView view(endpoint.data(), endpoint.size(), 0);
  EXPECT_EQ(uac3::CheckInterruptEndpointSilent(bench.log, bench.Services(), &view, kDomain20), 0);
  EXPECT_EQ(bench.Rows(), (std::vector<uint32_t>{590, 609, 39, 43}));
  EXPECT_NE(bench.log.Find("Audio Control Interrupt Endpoint returned data (timeout expected)."), nullptr);
}

TEST(InterruptEndpointTest, AnEndpointThatCannotOpenEndsTheCheckWithItsStatus) {
  // Runs once with a failing interval and once with a failing open; each pass has a fresh Bench,
  // so no answer carries over.
  for (const bool interval : {true, false}) {
    Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}));
    (interval ? bench.endpoint.intervalResult : bench.endpoint.openResult) = kTimeout;
    const Bytes endpoint = InterruptEndpoint();
    const checkkit::DescriptorView view(endpoint.data(), endpoint.size(), 0);
    EXPECT_EQ(uac3::CheckInterruptEndpointSilent(bench.log, bench.Services(), &view, kDomain20), kTimeout);
    EXPECT_NE(bench.log.Find(interval ? "Unable to set interval for endpoint." : "Unable to Open Interrupt endpoint."),
              nullptr);
    // The endpoint is opened before the domain is changed, so a failure here leaves the device as
    // it was.
    EXPECT_TRUE(bench.sent.empty());
  }
}

TEST(InterruptEndpointTest, ADeviceLostAfterTheReadEndsWithItsStatusButAWarningStatusPasses) {
  // All three codes are negative as a RETURN_CODE, so a plain test of the sign could not separate
  // the warning from the errors.
  for (const RETURN_CODE alive :
       {kCancelled, static_cast<RETURN_CODE>(0x80000001u), static_cast<RETURN_CODE>(0xC0000000u)}) {
    Bench bench(FullWithDomains({PowerDomain(20, 256, 512)}));
    bench.aliveResult = alive;
    const Bytes endpoint = InterruptEndpoint();
    const checkkit::DescriptorView view(endpoint.data(), endpoint.size(), 0);
    // Bit 30 makes the difference: 0xC0000000 has it set, is a warning and becomes 0. 0x90000000
    // and 0x80000001 have it clear and are returned as they are.
    const RETURN_CODE expected = (static_cast<uint32_t>(alive) & 0x40000000u) != 0 ? 0 : alive;
    EXPECT_EQ(uac3::CheckInterruptEndpointSilent(bench.log, bench.Services(), &view, kDomain20), expected);
  }
}

// ---- the tests: which domains each visits ----

struct VisitCase {
  const char* name;
  Bytes set;
  uac3::PowerTest test;
  // Compared with DomainsAsked, so a domain counts as visited when a request was sent to it.
  std::vector<uint8_t> domains;  // in the order visited
  // Whole lines, not parts, as they are looked up with HasLine.
  std::vector<const char*> lines;
};

class PowerTestVisitTest : public testing::TestWithParam<VisitCase> {};

TEST_P(PowerTestVisitTest, EachTestVisitsItsFunctionsDomainsInOrder) {
  const VisitCase& c = GetParam();
  // The same set configures the model and is passed to the test, so what the test parses is what
  // the device serves.
  Bench bench(c.set);
  // The outcome is judged from the log and the requests sent.
  uac3::RunPowerTest(bench.log, bench.Services(), c.set, 0, c.test);
  EXPECT_EQ(bench.DomainsAsked(), c.domains);
  for (const char* line : c.lines) EXPECT_TRUE(HasLine(bench.log, line)) << line;
  // Holds for the skipped functions as well: a function of the other kind is reported in a line
  // but logs no row.
  EXPECT_TRUE(bench.log.rows.empty());
}

// BADD functions use fixed domains, 10 for the OUT side and 11 for the IN side, with limits of 600
// and 6000 units. Full functions are visited in descriptor order, so 21 comes before 20. A generic
// I/O profile takes its direction from the data endpoints present.
INSTANTIATE_TEST_SUITE_P(
    Functions, PowerTestVisitTest,
    testing::Values(
        VisitCase{"headphone", Badd(0x21, {kIsoOut}), uac3::PowerTest::BaddDomains, {10},
                  {"Testing BADD Profile: Headphone.", "Configuration 0 has 1 function"}},
        VisitCase{"speaker", Badd(0x22, {kIsoOut}), uac3::PowerTest::BaddDomains, {10},
                  {"Testing BADD Profile: Speaker."}},
        VisitCase{"microphone", Badd(0x23, {kIsoIn}), uac3::PowerTest::BaddDomains, {11},
                  {"Testing BADD Profile: Microphone."}},
        VisitCase{"headset", Badd(0x24), uac3::PowerTest::BaddDomains, {10, 11},
                  {"Testing BADD Profile: Headset.", "Maximum Recovery time from D1 to D0: 600 (30000 \xC2\xB5s).",
                   "Maximum Recovery time from D2 to D0: 6000 (300000 \xC2\xB5s).",
                   "USB Audio 3.0 Function does not have an Audio Control Interrupt Endpoint."}},
        VisitCase{"adapter", Badd(0x25, {kIsoOut, kIsoIn}, true), uac3::PowerTest::BaddDomains, {10, 11},
                  {"Testing BADD Profile: Headset Adaptor.", "Audio Control Interrupt Endpoint timed out (as expected).",
                   "Function 0 has a BADD Profile.", "Configuration 0 has 1 function"}},
        VisitCase{"speakerphone", Badd(0x26), uac3::PowerTest::BaddDomains, {10, 11},
                  {"Testing BADD Profile: Speakerphone.", "Running power domain test: Config Index: 0, Power Domain ID: 11"}},
        VisitCase{"generic_in", Badd(0x20, {kIsoIn}), uac3::PowerTest::BaddDomains, {11},
                  {"Testing BADD Profile: Generic I/O: In."}},
        VisitCase{"generic_out", Badd(0x20, {kIsoOut}), uac3::PowerTest::BaddDomains, {10},
                  {"Testing BADD Profile: Generic I/O: Out."}},
        VisitCase{"generic_in_out", Badd(0x20), uac3::PowerTest::BaddDomains, {10, 11},
                  {"Testing BADD Profile: Generic I/O: In/Out."}},
        VisitCase{"generic_l1l2", Badd(0x20, {kIsoIn}), uac3::PowerTest::BaddL1L2, {11},
                  {"Testing BADD Profile: Generic I/O: In.", "Checking L1/L2 for Power Domain 11."}},
        VisitCase{"headset_l1l2", Badd(0x24), uac3::PowerTest::BaddL1L2, {10, 11},
                  {"Function 0 has a BADD Profile.", "Checking L1/L2 for Power Domain 10."}},
        VisitCase{"full_two_domains", FullWithDomains({PowerDomain(21, 256, 512), PowerDomain(20, 256, 512)}),
                  uac3::PowerTest::FullDomains, {21, 20},
                  {"Audio Function 0 has 2 Power Domains.", "Function 0 supports the full USB Audio 3.0 specification.",
                   "Maximum Recovery time from D2 to D0: 512 (25600 \xC2\xB5s).",
                   "Running power domain test: Config Index: 0, Power Domain ID: 21"}},
        VisitCase{"full_one_domain", FullWithDomains({PowerDomain(20, 256, 512)}), uac3::PowerTest::FullDomains, {20},
                  {"Audio Function 0 has 1 Power Domain.", "Audio Control Interrupt Endpoint timed out (as expected)."}},
        VisitCase{"full_without_interfaces", Configuration({Iad(0x01, 0x01, 0x30)}, 0), uac3::PowerTest::FullDomains, {},
                  {"Audio function 0 has no Interfaces."}},
        // Two functions: the BADD one is skipped by the full test.
        VisitCase{"two_functions", [] {
                    // Function 0 is a BADD headset reduced to its AudioControl interface. That is
                    // enough, as the full test skips it by its association.
                    Bytes set = Configuration({Iad(0x01, 0x24, 0x30, 1, 0), Interface(0, 0x01, 0x30)}, 2);
                    const Bytes full = FullWithDomains({PowerDomain(20, 256, 512)});
                    // Leaves out the 9-byte configuration descriptor, as the joined set may have
                    // just one, at its start.
                    Bytes rest(full.begin() + 9, full.end());
                    for (size_t i = 0; i < rest.size();) {  // renumber the full function's interfaces from 1
                      // Byte 1 is the descriptor type and, for an interface, byte 2 is its number.
                      // Interface 0 becomes 1, since the first function already has 0.
                      if (rest[i + 1] == 0x04) ++rest[i + 2];
                      // In an interface association, byte 2 is the first interface and must move
                      // along with the interfaces it covers.
                      if (rest[i + 1] == 0x0B) ++rest[i + 2];
                      // Steps by bLength, so no descriptor in the set may have a length of 0: the
                      // loop would not end.
                      i += rest[i];
                    }
                    set.insert(set.end(), rest.begin(), rest.end());
                    // wTotalLength must cover both functions, or the second would lie outside the
                    // set.
                    set[2] = static_cast<uint8_t>(set.size() & 0xFF);
                    set[3] = static_cast<uint8_t>(set.size() >> 8);
                    return set;
                  }(), uac3::PowerTest::FullDomains, {20},
                  {"Configuration 0 has 2 functions", "  Skipping to next Function.",
                   "Function 1 supports the full USB Audio 3.0 specification.", "Audio Function 1 has 1 Power Domain."}},
        VisitCase{"full_no_domain", FullWithDomains({}), uac3::PowerTest::FullDomains, {},
                  {"Function 0 does not have any Power Domain Controls."}},
        VisitCase{"full_l1l2", FullWithDomains({PowerDomain(22, 256, 512), PowerDomain(20, 256, 512)}),
                  uac3::PowerTest::FullL1L2, {22, 20}, {"Checking L1/L2 for Power Domain 22."}},
        // A function of the other kind is skipped.
        VisitCase{"badd_test_on_full", FullWithDomains({PowerDomain(20, 256, 512)}), uac3::PowerTest::BaddDomains, {},
                  {"Configuration 0 does not contain a USB Audio 3 BADD Audio Interface Association.\n    going on to next test."}},
        VisitCase{"full_test_on_badd", Badd(0x24), uac3::PowerTest::FullL1L2, {},
                  {"Configuration 0 does not contain a full USB Audio 3 Audio Interface Association.\n    going on to next test."}}),
    [](const testing::TestParamInfo<VisitCase>& info) { return std::string(info.param.name); });

TEST(PowerTestVisitTest, AGenericIoFunctionOfUnknownDirectionIsNotTested) {
  Bytes set = Badd(0x20, {});  // the AudioControl interface alone
  Bench bench(set);
  uac3::RunPowerTest(bench.log, bench.Services(), set, 0, uac3::PowerTest::BaddDomains);
  // With no data endpoint the direction is unknown, and so is the domain to ask; the function is
  // left alone.
  EXPECT_TRUE(bench.sent.empty());
  const LineSeen* line = bench.log.Find("Couldn't determine GENERIC I/O BADD profile type.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
  EXPECT_EQ(line->style, uac3::Style::Profile);
}

TEST(PowerTestVisitTest, TheL1L2TestsStopWhereTheDeviceHasNoLpm) {
  // Both L1/L2 tests are run, as the LPM check has to stop the full and the BADD one alike.
  for (const uac3::PowerTest test : {uac3::PowerTest::FullL1L2, uac3::PowerTest::BaddL1L2}) {
    const Bytes set = test == uac3::PowerTest::FullL1L2 ? FullWithDomains({PowerDomain(20, 256, 512)}) : Badd(0x24);
    Bench bench(set);
    bench.bos = kBosNoLpm;
    uac3::RunPowerTest(bench.log, bench.Services(), set, 0, test);
    // The LPM check comes before any domain request, so no domain has changed state when the test
    // stops.
    EXPECT_TRUE(bench.sent.empty());
    EXPECT_EQ(bench.log.rows, std::vector<Row>{Uac3Row(65)});
    EXPECT_NE(bench.log.Find("Device Under Test does not support LPM."), nullptr);
  }
}

TEST(PowerTestVisitTest, AFailedDomainOfAFullFunctionIsNamed) {
  for (const uac3::PowerTest test : {uac3::PowerTest::FullDomains, uac3::PowerTest::FullL1L2}) {
    const Bytes set = FullWithDomains({PowerDomain(20, 256, 512)});
    // One spec holds a fault for each test. Losing the states on suspend fails the L1/L2 check;
    // the slow return fails the domain test, as 256 units allow 12800 µs and the device needs
    // 20000.
    rigsim::Uac3Spec spec = TopologySpec();
    spec.power.statesLostOnSuspend = true;
    spec.power.domains = {Recovering(20000, 0)};
    // Recovering leaves the ID at its default, so it is set here to match the domain in the
    // descriptors.
    spec.power.domains[0].id = 20;
    Bench bench(set, spec);
    uac3::RunPowerTest(bench.log, bench.Services(), set, 0, test);
    // The two tests name the failed domain in different words, so the line looked up depends on
    // the test run.
    const char* line = test == uac3::PowerTest::FullDomains ? "Power Domain test for Power Domain 20 failed."
                                                            : "L1/L2 test for Power Domain 20 failed.";
    EXPECT_NE(bench.log.Find(line), nullptr) << line;
  }
}

}  // namespace power_domain_cases
