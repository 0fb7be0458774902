// TD 4.62 and TD 4.59 against a simulated UAC 3.0 device whose entities
// support the Interrupt Enable attribute as the class says, with its knobs
// and single twisted requests for the faults the tests must catch.
#include <gtest/gtest.h>

#include <audiotests/memory_requests.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace {

using namespace uac3test;

// Every count and wIndex the tests expect is built from this list, so it must match
// TopologyEntities() in both content and order. With seven ids, a full run of six requests per
// entity comes to 42.
constexpr uint8_t kEntityIds[] = {1, 2, 3, 4, 5, 6, 9};  // the topology's, in descriptor order
// Stands for a failure that is not a STALL. The recovery tests compare log text that spells this
// value out as 0x80004000, so a new value needs new text there.
constexpr RETURN_CODE kTimeout = static_cast<RETURN_CODE>(0x80004000u);

// The topology's AudioControl interface as interface `number`, with the
// interrupt endpoint 83h after its block when `endpoints` is 1, and
// `extraTotal` bytes more in the header's wTotalLength.
Bytes ControlSet(uint8_t number = 0, uint8_t endpoints = 0, size_t extraTotal = 0, uint8_t attributes = 0x03) {
  const std::vector<Bytes> entities = TopologyEntities();
  Bytes header = AcHeader(entities);
  // Only the low byte of the header's length is read, so the topology's class-specific block has
  // to stay below 256 bytes. An extraTotal of 7 is exactly the length of the endpoint descriptor,
  // which makes the header claim that descriptor as part of its own block.
  const size_t total = header[4] + extraTotal;
  header[4] = static_cast<uint8_t>(total & 0xFF);
  header[5] = static_cast<uint8_t>(total >> 8);
  Bytes set = {0x09, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32};
  const auto add = [&set](const Bytes& d) { set.insert(set.end(), d.begin(), d.end()); };
  add(Iad(0x01, 0x01, 0x30, 1, number));
  add({0x09, 0x04, number, 0x00, endpoints, 0x01, 0x01, 0x30, 0x00});
  add(header);
  for (const Bytes& e : entities) add(e);
  // The values matter to the TD 4.59 tests: wMaxPacketSize 6 and bInterval 8 come back as
  // "configure 131 6" and "read 6 8". With attributes 0x03 the endpoint is an interrupt endpoint,
  // and 0x02 turns it into a bulk one.
  if (endpoints == 1) add({0x07, 0x05, 0x83, attributes, 0x06, 0x00, 0x08});
  // The configuration's wTotalLength can be filled in only now that everything has been appended;
  // until here its two bytes are zero.
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// What one run leaves behind: the requests in the order they were sent, one entry in alive per
// check that the device still responds, and the row numbers copied out of the log so that they
// compare as a plain list.
struct IntenOutcome {
  RecordingLog log;
  std::vector<tagTS_CONTROL_REQUEST> sent;
  std::vector<uint8_t> alive;
  std::vector<uint32_t> rows;
};

// Starts from the topology's own spec, so the entities stay as they are and a fault changes
// nothing but the Interrupt Enable behaviour and, if asked, the answer to the Memory request.
rigsim::Uac3Spec WithInten(const rigsim::Uac3Inten& inten, bool memoryAnswered = false) {
  rigsim::Uac3Spec spec = TopologySpec();
  spec.inten = inten;
  spec.memoryAnswered = memoryAnswered;
  return spec;
}

// The model serves the requests, and Twisted wraps it to record each one and to replace the
// answers named in twists. The alive argument is the status that the alive checks report; anything
// but 0 plays a device that cannot be recovered.
IntenOutcome InterruptEnableRun(const Bytes& set, const rigsim::Uac3Spec& spec = TopologySpec(),
                           const std::vector<Twist>& twists = {}, RETURN_CODE alive = 0) {
  IntenOutcome run;
  auto model = ConfiguredModel(set, spec);
  const uac3::RequestServices device = Twisted(ServedBy(*model, nullptr, &run.alive), twists, &run.sent, alive);
  uac3::InterruptEnableTest(run.log, device, set, 0);
  for (const Row& r : run.log.rows) run.rows.push_back(r.row);
  return run;
}

// Repeats the whole group rather than each number, because the log is filled entity by entity:
// Each({309, 307}) is 309, 307, 309, 307 and so on, 14 rows for seven entities.
std::vector<uint32_t> Each(const std::vector<uint32_t>& rows, size_t times = std::size(kEntityIds)) {
  std::vector<uint32_t> all;
  for (size_t i = 0; i < times; ++i) all.insert(all.end(), rows.begin(), rows.end());
  return all;
}

// ---- TD 4.62 ----

TEST(InterruptEnableTest, ASupportingDeviceTakesZeroAndOneAndRefusesTwo) {
  // Interface 2 instead of 0 makes the low byte of wIndex visible; with interface 0 a missing
  // interface number would go unnoticed.
  const IntenOutcome run = InterruptEnableRun(ControlSet(2));
  EXPECT_TRUE(run.rows.empty()) << testing::PrintToString(run.rows);
  EXPECT_EQ(run.log.Collected() & (TEST_STATUS_FAIL | TEST_STATUS_ABORT | TEST_STATUS_ERROR), 0u);
  // Per entity: GET, SET 0, GET, SET 1, GET, SET 2; wIndex the entity and the interface.
  ASSERT_EQ(run.sent.size(), 6 * std::size(kEntityIds));
  // Direction 1 is a GET and 0 a SET. For i = 13, i / 6 = 2 selects entity 3, so wIndex is 0x0302,
  // and i % 6 = 1 makes it that entity's SET 0.
  const uint8_t in[] = {1, 0, 1, 0, 1, 0};
  for (size_t i = 0; i < run.sent.size(); ++i) {
    const tagTS_CONTROL_REQUEST& r = run.sent[i];
    EXPECT_EQ(r.bRequest, uac3::kRequestInterruptEnable);
    EXPECT_EQ(r.recipient, uac3::kRecipientInterface);
    EXPECT_EQ(r.requestType, uac3::kClassType);
    EXPECT_EQ(r.wValue, 0);
    EXPECT_EQ(r.wIndex, kEntityIds[i / 6] << 8 | 2) << i;
    EXPECT_EQ(r.direction, in[i % 6]) << i;
    EXPECT_EQ(r.direction != 0 ? r.inLength : r.outLength, 1);
  }
  EXPECT_EQ(run.alive.size(), std::size(kEntityIds));  // after each refused SET INTEN 2
}

// The expectations are given for one entity and multiplied by the number of entities, so a case
// fits here only if its fault hits all entities alike and does not end the test early.
struct IntenFault {
  const char* name;
  rigsim::Uac3Inten inten;
  std::vector<Twist> twists;
  std::vector<uint32_t> rowsPerEntity;
  size_t requestsPerEntity;
  size_t aliveChecksPerEntity;
};

class InterruptEnableFaultTest : public testing::TestWithParam<IntenFault> {};

TEST_P(InterruptEnableFaultTest, LogsItsRowsForEveryEntity) {
  const IntenFault& c = GetParam();
  const IntenOutcome run = InterruptEnableRun(ControlSet(), WithInten(c.inten), c.twists);
  EXPECT_EQ(run.rows, Each(c.rowsPerEntity));
  EXPECT_EQ(run.sent.size(), c.requestsPerEntity * std::size(kEntityIds));
  EXPECT_EQ(run.alive.size(), c.aliveChecksPerEntity * std::size(kEntityIds));
  // A fault of this kind is reported as rows and the run goes on to the next entity; an abort
  // would mean the loop was cut short.
  EXPECT_EQ(run.log.Collected() & TEST_STATUS_ABORT, 0u);
}

// The listed entities refuse GET as well as SET, which is how an entity without Interrupt Enable
// looks to the test.
rigsim::Uac3Inten RefusedBy(std::vector<uint8_t> ids) {
  rigsim::Uac3Inten inten;
  inten.refused = std::move(ids);
  return inten;
}
// Sets what the first GET returns before anything is written. The test expects 1 there, so 0 and 2
// both give row 309, while the writes and read-backs after it still succeed.
rigsim::Uac3Inten PowerUp(uint8_t value) {
  rigsim::Uac3Inten inten;
  inten.powerUp = value;
  return inten;
}
// SET 2 is accepted instead of refused. As no request STALLs then, the case expects no alive check
// at all.
rigsim::Uac3Inten TakesAny() {
  rigsim::Uac3Inten inten;
  inten.takesAnyValue = true;
  return inten;
}
// Only the GETs are refused, while SET 0 is still taken. Three of the four requests STALL, namely
// both GETs and SET 2, hence three alive checks.
rigsim::Uac3Inten GetRefused() {
  rigsim::Uac3Inten inten;
  inten.getRefused = {1, 2, 3, 4, 5, 6, 9};
  return inten;
}

// Matches the OUT direction alone, so GETs still reach the model and keep returning the power-up
// value 1.
const Twist kSetStalls{0, uac3::kRequestInterruptEnable, false, true};

// The two numbers that close each case are requests and alive checks per entity. In sets_refused,
// SET 0 logs 43, 39, 307, 306, the GET after it adds 307, and SET 1 logs the four again. The GET
// after SET 1 reads 1 and matches, and the STALL of SET 2 is the wanted answer, so neither adds a
// row. Three refused SETs give three alive checks.
INSTANTIATE_TEST_SUITE_P(
    Faults, InterruptEnableFaultTest,
    testing::Values(
        // Not supported at all: GET, SET 0, GET and SET 2 all STALL, each checked for life; no row.
        IntenFault{"unsupported", RefusedBy({1, 2, 3, 4, 5, 6, 9}), {}, {}, 4, 4},
        IntenFault{"power_up_0", PowerUp(0), {}, {309}, 6, 1},
        IntenFault{"power_up_2", PowerUp(2), {}, {309}, 6, 1},
        IntenFault{"takes_2", TakesAny(), {}, {308, 317}, 6, 0},
        // GET answered, every SET refused: each SET fails as a request, and the GET
        // after SET 0 shows 1, not the 0 that was to be written.
        IntenFault{"sets_refused", {}, {kSetStalls}, {43, 39, 307, 306, 307, 43, 39, 307, 306}, 6, 3},
        // GET refused, SET 0 taken: the unsupported sequence with row 297 for the SET.
        IntenFault{"get_refused", GetRefused(), {}, {297}, 4, 3}),
    [](const testing::TestParamInfo<IntenFault>& info) { return std::string(info.param.name); });

TEST(InterruptEnableTest, AGetFailingOtherwiseThanByStallEndsTheEntity) {
  auto model = ConfiguredModel(ControlSet());
  IntenOutcome run;
  uac3::RequestServices device = ServedBy(*model, nullptr, &run.alive);
  // The original function is copied before device.perform is replaced; calling through device from
  // the new lambda would call itself without end.
  const auto inner = device.perform;
  // This run does not go through Twisted, so the lambda has to record the requests itself. A
  // time-out on the first GET gives row 297 and no alive check, and the test moves on to the next
  // entity after that single request.
  device.perform = [inner, &run](tagTS_CONTROL_REQUEST& r) {
    run.sent.push_back(r);
    return r.direction != 0 ? kTimeout : inner(r);
  };
  uac3::InterruptEnableTest(run.log, device, ControlSet(), 0);
  std::vector<uint32_t> rows;
  for (const Row& r : run.log.rows) rows.push_back(r.row);
  EXPECT_EQ(rows, Each({297}));
  EXPECT_EQ(run.sent.size(), std::size(kEntityIds));
  EXPECT_TRUE(run.alive.empty());
}

TEST(InterruptEnableTest, AReadBackOtherThanWrittenLogsRow307) {
  // SET 1 is taken but GET keeps answering 0.
  const Twist readsZero{0, uac3::kRequestInterruptEnable, true, false, {0}};
  // The first GET reads 0 where 1 is expected, row 309. After SET 0 the answer 0 is right, and
  // after SET 1 it is wrong, row 307.
  const IntenOutcome run = InterruptEnableRun(ControlSet(), TopologySpec(), {readsZero});
  EXPECT_EQ(run.rows, Each({309, 307}));
}

TEST(InterruptEnableTest, AHeaderReachingTheInterruptEndpointLogsRow141AndEnds) {
  // The 7 extra bytes pull the endpoint descriptor into the header's block. It comes last, so all
  // 42 entity requests have been sent by the time the walk meets it.
  const IntenOutcome run = InterruptEnableRun(ControlSet(0, 1, 7));
  EXPECT_EQ(run.rows, std::vector<uint32_t>{141});
  EXPECT_EQ(run.sent.size(), 6 * std::size(kEntityIds));  // the entities before it were tested
}

TEST(InterruptEnableTest, AnInterfaceWithoutItsHeaderEndsTheTest) {
  Bytes set = ControlSet();
  // Skips the configuration (9), the association (8) and the interface descriptor (9) to reach
  // offset 26, where the header starts; one more is its bDescriptorType. A change to the order or
  // sizes in ControlSet moves this offset.
  set[9 + 8 + 9 + 1] = 0x25;  // the header is no class-specific interface descriptor any more
  const IntenOutcome run = InterruptEnableRun(set);
  EXPECT_EQ(run.log.Find("Class specific Header Descriptor is not found.")->status, TEST_STATUS_ABORT);
  EXPECT_TRUE(run.sent.empty());
}

TEST(InterruptEnableTest, OnlyTerminalsUnitsClockEntitiesAndPowerDomainsAreTested) {
  // A descriptor of subtype 0x11 in the block is passed over.
  std::vector<Bytes> entities = TopologyEntities();
  // The two additions differ only in subtype and id. Entity 0x0B, a power domain of subtype 0x10,
  // raises the tested entities to eight and the requests to 48, and being last it must own the
  // final wIndex. Requests to 0x0A would break the count.
  entities.push_back({0x06, 0x24, 0x11, 0x0A, 0x00, 0x00});
  entities.push_back({0x06, 0x24, 0x10, 0x0B, 0x00, 0x00});
  Bytes set = FullTopology(entities);
  const IntenOutcome run = InterruptEnableRun(set);
  ASSERT_EQ(run.sent.size(), 6 * (std::size(kEntityIds) + 1));
  EXPECT_EQ(run.sent.back().wIndex, 0x0B00);
}

TEST(InterruptEnableTest, AFailedRecoveryEndsTheTest) {
  // Entity 1 STALLs its first GET, which leads to the alive check, and that check fails. One
  // request sent shows that neither the rest of the sequence nor the next entity was tried.
  const IntenOutcome run = InterruptEnableRun(ControlSet(), WithInten(RefusedBy({1})), {}, kTimeout);
  EXPECT_EQ(run.log.lines.back().text, "Could not recover the device. (Status = 0x80004000)");
  EXPECT_EQ(run.sent.size(), 1u);
}

// ---- TD 4.59 ----

struct EndpointScript {
  // The defaults describe a good device: set-up succeeds and the read times out, since an endpoint
  // with nothing to report stays silent. A test changes a value before the run to make that step
  // fail.
  RETURN_CODE interval = 0, commit = 0, open = 0, read = kTimeout;
  std::vector<std::string> calls;
};

// A new object is made for each entity checked, but all of them refer to the one script in the
// outcome, so calls gathers the whole run and can be read after the objects are gone. The script
// must outlive them.
class ScriptedEndpoint final : public uac3::StatusEndpoint {
 public:
  explicit ScriptedEndpoint(EndpointScript& script) : m_s(script) {}
  void Configure(uint8_t address, uint16_t maxPacketSize) override {
    m_s.calls.push_back("configure " + std::to_string(address) + " " + std::to_string(maxPacketSize));
  }
  RETURN_CODE SetBInterval(uint8_t interval) override {
    m_s.calls.push_back("interval " + std::to_string(interval));
    return m_s.interval;
  }
  // Commit and open leave no entry in calls, which is why the read directly follows the interval
  // in the expected list.
  RETURN_CODE CommitChanges() override { return m_s.commit; }
  RETURN_CODE Open() override { return m_s.open; }
  // The buffer is left untouched; the verdict rests on the return value alone, where a positive
  // number is the count of bytes received.
  RETURN_CODE Read(std::span<uint8_t> buffer, uint32_t timeout) override {
    m_s.calls.push_back("read " + std::to_string(buffer.size()) + " " + std::to_string(timeout));
    return m_s.read;
  }

 private:
  EndpointScript& m_s;
};

struct MemoryOutcome : IntenOutcome {
  EndpointScript endpoint;
  std::vector<uint8_t> built;  // bEndpointAddress of each endpoint object
};

// Fills an outcome owned by the caller instead of returning one, because the endpoint script has
// to be set before the test runs.
void RunMemory(MemoryOutcome& run, const Bytes& set, const rigsim::Uac3Spec& spec = TopologySpec(),
               const std::vector<Twist>& twists = {}, RETURN_CODE alive = 0) {
  auto model = ConfiguredModel(set, spec);
  uac3::MemoryRequestServices s;
  s.requests = Twisted(ServedBy(*model, nullptr, &run.alive), twists, &run.sent, alive);
  s.newStatusEndpoint = [&run](uint8_t address) {
    run.built.push_back(address);
    return std::unique_ptr<uac3::StatusEndpoint>(std::make_unique<ScriptedEndpoint>(run.endpoint));
  };
  uac3::MemoryRequestTest(run.log, s, set, 0);
  for (const Row& r : run.log.rows) run.rows.push_back(r.row);
}

TEST(MemoryRequestTest, AGoodDeviceStallsTheMemoryRequestAndStaysSilent) {
  MemoryOutcome run;
  RunMemory(run, ControlSet(0, 1));
  EXPECT_TRUE(run.rows.empty()) << testing::PrintToString(run.rows);
  EXPECT_EQ(run.log.Collected() & (TEST_STATUS_FAIL | TEST_STATUS_ABORT | TEST_STATUS_ERROR), 0u);
  ASSERT_FALSE(run.sent.empty());
  const tagTS_CONTROL_REQUEST& memory = run.sent[0];
  EXPECT_EQ(memory.bRequest, uac3::kRequestMem);
  EXPECT_EQ(memory.wValue, 0x0001);
  EXPECT_EQ(memory.wIndex, 0x6363);
  EXPECT_EQ(memory.inLength, 1);
  EXPECT_NE(run.log.Find("The device responded correctly with a STALL."), nullptr);
  // One Memory request comes first, then six requests for each of the seven entities: 43 in all.
  EXPECT_EQ(run.sent.size(), 1 + 6 * std::size(kEntityIds));
  // One interrupt read per entity: wMaxPacketSize bytes, bInterval as its time-out.
  EXPECT_EQ(run.built, std::vector<uint8_t>(std::size(kEntityIds), 0x83));
  // Stops the test before the indexing below if the endpoint was used less than expected. The
  // three entries belong to the first entity; 131 is 83h in decimal.
  ASSERT_GE(run.endpoint.calls.size(), 3u);
  EXPECT_EQ(run.endpoint.calls[0], "configure 131 6");
  EXPECT_EQ(run.endpoint.calls[1], "interval 8");
  EXPECT_EQ(run.endpoint.calls[2], "read 6 8");
  // After the Memory request, each refused SET INTEN 2 and each silent read.
  EXPECT_EQ(run.alive.size(), 1 + 2 * std::size(kEntityIds));
}

TEST(MemoryRequestTest, INTENGoesToInterfaceZeroWhateverTheInterface) {
  MemoryOutcome run;
  RunMemory(run, ControlSet(0));
  // Starts at 1 because request 0 is the Memory request, whose wIndex 0x6363 has no zero low byte.
  for (size_t i = 1; i < run.sent.size(); ++i) EXPECT_EQ(run.sent[i].wIndex & 0xFF, 0) << i;
  EXPECT_TRUE(run.built.empty());  // no endpoint on the interface: no interrupt check
}

// Here rows is the complete list for the run, not one entity's share, so a case wraps it in Each
// where the fault repeats. The read field is what the interrupt read returns.
struct MemoryFault {
  const char* name;
  rigsim::Uac3Spec spec;
  std::vector<Twist> twists;
  RETURN_CODE read;
  std::vector<uint32_t> rows;
};

class MemoryFaultTest : public testing::TestWithParam<MemoryFault> {};

TEST_P(MemoryFaultTest, LogsItsRows) {
  const MemoryFault& c = GetParam();
  MemoryOutcome run;
  run.endpoint.read = c.read;
  RunMemory(run, ControlSet(0, 1), c.spec, c.twists);
  EXPECT_EQ(run.rows, c.rows);
  EXPECT_EQ(run.log.Collected() & TEST_STATUS_ABORT, 0u);
}

rigsim::Uac3Spec MemoryAnswered() {
  rigsim::Uac3Spec spec = TopologySpec();
  spec.memoryAnswered = true;
  return spec;
}

// Row 572 appears once since the Memory request is sent once. The unsupported case scripts a
// 6-byte message on purpose: if the interrupt check were made after all, row 591 would show up as
// in the message case. A read that STALLs counts like a message, as silence means a time-out.
INSTANTIATE_TEST_SUITE_P(
    Faults, MemoryFaultTest,
    testing::Values(MemoryFault{"memory_answered", MemoryAnswered(), {}, kTimeout, {572}},
                    MemoryFault{"power_up_0", WithInten(PowerUp(0)), {}, kTimeout, Each({576})},
                    MemoryFault{"takes_2", WithInten(TakesAny()), {}, kTimeout, Each({575})},
                    MemoryFault{"get_refused", WithInten(GetRefused()), {}, kTimeout, Each({297})},
                    // Unsupported throughout: no row, and no interrupt check.
                    MemoryFault{"unsupported", WithInten(RefusedBy({1, 2, 3, 4, 5, 6, 9})), {}, 6, {}},
                    MemoryFault{"sets_refused", TopologySpec(), {kSetStalls}, kTimeout, Each({575, 575, 575})},
                    MemoryFault{"message", TopologySpec(), {}, 6, Each({591})},
                    MemoryFault{"read_stalls", TopologySpec(), {}, uac3::kStall, Each({591})}),
    [](const testing::TestParamInfo<MemoryFault>& info) { return std::string(info.param.name); });

TEST(MemoryRequestTest, AnUnsupportedEntitySkipsTheInterruptCheck) {
  MemoryOutcome run;
  RunMemory(run, ControlSet(0, 1), WithInten(RefusedBy({1, 2, 3, 4, 5, 6, 9})));
  EXPECT_TRUE(run.built.empty());
  // One check follows the Memory request and four follow each entity's refused GET, SET 0, GET and
  // SET 2, 29 together. A read would have added one more per entity.
  EXPECT_EQ(run.alive.size(), 1 + 4 * std::size(kEntityIds));
}

TEST(MemoryRequestTest, AnEndpointThatIsNoInterruptEndpointIsReported) {
  MemoryOutcome run;
  // Attributes 0x02 leave the interface with its one endpoint, but a bulk one. The error is logged
  // again for each entity, so it does not end the test.
  RunMemory(run, ControlSet(0, 1, 0, 0x02));
  EXPECT_TRUE(run.built.empty());
  size_t lines = 0;
  for (const LineSeen& l : run.log.lines)
    if (l.text == "Interrupt Endpoint is not present but it is shown in standard audio control descriptor.") {
      EXPECT_EQ(l.status, TEST_STATUS_ERROR);
      ++lines;
    }
  EXPECT_EQ(lines, std::size(kEntityIds));
}

TEST(MemoryRequestTest, EndpointSetUpFailuresEndTheTest) {
  struct Case {
    RETURN_CODE interval, commit, open;
    const char* line;
  };
  const RETURN_CODE bad = static_cast<RETURN_CODE>(0x80000001u);
  // Each case breaks one step and leaves the others at 0, so the logged line identifies the step.
  // Set-up comes after an entity's Interrupt Enable sequence, so one endpoint object and 1 + 6 = 7
  // requests exist when the test ends.
  for (const Case& c : {Case{bad, 0, 0, "Unable to set interval for endpoint."},
                        Case{0, bad, 0, "Unable to setup Interrupt endpoint."},
                        Case{0, 0, bad, "Unable to Open Interrupt endpoint."}}) {
    MemoryOutcome run;
    run.endpoint.interval = c.interval;
    run.endpoint.commit = c.commit;
    run.endpoint.open = c.open;
    RunMemory(run, ControlSet(0, 1));
    EXPECT_EQ(run.log.lines.back().text, c.line);
    EXPECT_EQ(run.log.lines.back().status, TEST_STATUS_ABORT);
    EXPECT_EQ(run.built.size(), 1u);
    EXPECT_EQ(run.sent.size(), 7u);  // the Memory request and the first entity's six
  }
}

TEST(MemoryRequestTest, AHeaderReachingTheInterruptEndpointLogsRow141) {
  MemoryOutcome run;
  RunMemory(run, ControlSet(0, 1, 7));
  EXPECT_EQ(run.rows, std::vector<uint32_t>{141});
}

// The device is lost after the first entity's refused INTEN write: the
// test ends there.
TEST(MemoryRequestTest, AFailedRecoveryAfterAnEntitysWriteEndsTheTest) {
  MemoryOutcome run;
  const Bytes set = ControlSet(0, 1);
  auto model = ConfiguredModel(set, TopologySpec());
  uac3::MemoryRequestServices s;
  // Built by hand rather than with RunMemory, which gives all alive checks the same status; here
  // the first must pass and the second fail.
  s.requests = Twisted(ServedBy(*model, nullptr, &run.alive), {kSetStalls}, &run.sent);
  const auto alive = s.requests.checkAlive;
  s.requests.checkAlive = [alive, &run](uint8_t index) {
    // Called for its entry in run.alive, not for its status. The size is 1 after the first check,
    // which passes, and 2 after the one for the refused SET 0, which reports the time-out.
    alive(index);
    return run.alive.size() < 2 ? RETURN_CODE{0} : kTimeout;  // lost after the Memory request's check
  };
  uac3::MemoryRequestTest(run.log, s, set, 0);
  EXPECT_EQ(run.log.lines.back().text, "Could not recover the device. (Status = 0x80004000)");
  EXPECT_EQ(run.sent.size(), 3u);  // the Memory request, the first entity's GET and its SET of 0
}

TEST(MemoryRequestTest, AFailedRecoveryAfterTheMemoryRequestEndsTheTest) {
  MemoryOutcome run;
  // The first alive check already fails, so the Memory request stays the only one sent and no
  // entity is touched.
  RunMemory(run, ControlSet(0, 1), TopologySpec(), {}, kTimeout);
  EXPECT_EQ(run.log.lines.back().text, "Could not recover the device. (Status = 0x80004000)");
  EXPECT_EQ(run.sent.size(), 1u);
}

}  // namespace
