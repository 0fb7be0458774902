// The UAS transport of the mass-storage model: the pipes found by their Pipe
// Usage descriptors, the units of a command at high speed (Ready IU, data,
// Sense IU on one status queue) and at SuperSpeed (started by an offer on
// its streams), one IU per packet, the task set's limits and tags, invalid
// IUs, each knob of a faulty device, and the INQUIRY data a UAS LUN gives.
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>
#include <rigsim/msc_model.h>
#include <rigsim/uas_transport.h>

#include <gtest/gtest.h>

#include <string>

namespace rigsim {
namespace {

using Kind = DeviceReply::Kind;

// Interface 0: alternate 0 bulk-only, alternate 1 UAS (command 01h,
// status 82h, data-in 83h, data-out 04h).
const Bytes kUasConfiguration = {
    0x09, 0x02, 0x55, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00, 0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00, 0x09, 0x04, 0x00, 0x01,
    0x04, 0x08, 0x06, 0x62, 0x00, 0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00, 0x04, 0x24, 0x01, 0x00, 0x07, 0x05,
    0x82, 0x02, 0x00, 0x02, 0x00, 0x04, 0x24, 0x02, 0x00, 0x07, 0x05, 0x83, 0x02, 0x00, 0x02, 0x00, 0x04, 0x24,
    0x03, 0x00, 0x07, 0x05, 0x04, 0x02, 0x00, 0x02, 0x00, 0x04, 0x24, 0x04, 0x00};

// The result carries the interface, the alternate and the four pipe addresses together, and a walk
// that can't fill all four roles gives an empty optional. The two broken copies below check that
// no half-filled set of pipes comes back.
TEST(UasPipesTest, FoundByTheirPipeUsageDescriptors) {
  const std::optional<UasPipes> pipes = FindUasPipes(kUasConfiguration);
  ASSERT_TRUE(pipes);
  EXPECT_EQ(pipes->interfaceNumber, 0);
  EXPECT_EQ(pipes->alternate, 1);
  EXPECT_EQ(pipes->command, 0x01);
  EXPECT_EQ(pipes->status, 0x82);
  EXPECT_EQ(pipes->dataIn, 0x83);
  EXPECT_EQ(pipes->dataOut, 0x04);
  Bytes missing = kUasConfiguration;
  // The configuration ends with the descriptor 04 24 04 00, so the second byte from the end is the
  // pipe ID. Turning 04h into 05h leaves endpoint 04h in place but with no role, so the data-out
  // role stays unfilled.
  missing[missing.size() - 2] = 0x05;  // no data-out pipe
  EXPECT_FALSE(FindUasPipes(missing));
  Bytes bad = kUasConfiguration;
  // Index 32 is the first byte of alternate 1's interface descriptor (9 + 9 + 7 + 7 bytes precede
  // it). A zero length can't advance the walk, so it must stop there, before any UAS pipe is seen.
  bad[32] = 0;  // a bLength of 0 ends the walk
  EXPECT_FALSE(FindUasPipes(bad));
}

// One LUN with two version descriptors and CMDQUE set, which is what makes its INQUIRY data longer
// than the plain 36 bytes. With no unit attention at power-up, the first command of a test ends in
// GOOD and needs no clearing command before it.
ScsiTargetSpec UasDisk() {
  ScsiTargetSpec spec;
  ScsiLunSpec lun;
  lun.versionDescriptors = {0x0460, 0x04C0};
  lun.cmdQue = true;
  spec.luns = {lun};
  spec.unitAttentionAtPowerUp = false;
  return spec;
}

// Builds a 32-byte Command IU with the tag big-endian in bytes 2 and 3 and the CDB from byte 16.
// The LUN field stays zero, so every command goes to LUN 0, and a short list such as {0x00} is
// padded with zeros into a TEST UNIT READY. The CDB may hold at most 16 bytes, since the copy has
// no bound of its own.
Bytes UasCommandIu(uint16_t tag, std::initializer_list<uint8_t> cdb) {
  Bytes iu(32, 0);
  iu[0] = 0x01;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
  iu[4] = 0x01;
  std::copy(cdb.begin(), cdb.end(), iu.begin() + 16);
  return iu;
}

// The target outlives the transport: Remake replaces only the transport, so the medium and any
// pending unit attention carry over while the task set and the queued IUs are dropped. The
// transport works on target_ itself, which lets a test write through the pipes and then look at
// the medium directly. target_ is declared before made_, so it is also destroyed after it.
class UasTransportTest : public ::testing::Test {
 protected:
  UasTransportTest() : target_(UasDisk()) { Remake(spec_, false); }
  // Callers often pass a temporary such as the result of WithKnob, so the spec is stored in the
  // fixture first and the transport is built from that copy. Passing spec_ itself also works, as
  // the constructor does. The speed has to be set again each time because the transport is new.
  void Remake(const UasSpec& spec, bool superSpeed) {
    spec_ = spec;
    made_.emplace(spec_, *FindUasPipes(kUasConfiguration), target_);
    made_->SetSuperSpeed(superSpeed);
  }
  // Transfer takes a buffer it may write to, so the unit is copied; the caller can send the same
  // IU twice and find it unchanged.
  DeviceReply Send(const Bytes& iu) {
    Bytes copy = iu;
    return Uas().Transfer(0x01, copy);
  }
  // Reads one transfer of up to length bytes; stream 0 means a plain pipe without streams, as at
  // high speed. Error still returns what arrived, because a read too short for its IU ends that
  // way with its buffer filled. Any other ending gives an empty result, so a test that must tell
  // no answer from an empty transfer has to look at reply.
  Bytes Read(uint8_t address, size_t length, DeviceReply* reply = nullptr, uint16_t stream = 0) {
    Bytes data(length, 0);
    const DeviceReply r = stream == 0 ? Uas().Transfer(address, data) : Uas().TransferStream(address, stream, data);
    if (reply) *reply = r;
    data.resize(r.kind == Kind::Ack || r.kind == Kind::Error ? r.length : 0);
    return data;
  }

  UasTransport& Uas() { return *made_; }

  UasSpec spec_;
  ScsiTarget target_;
  std::optional<UasTransport> made_;
};

// The order at high speed is fixed: the command, its Read Ready IU, the data, then the Sense IU.
// The data pipe gives nothing until the Ready IU has been read, and the task keeps its place in
// the set until the Sense IU is taken.
TEST_F(UasTransportTest, HighSpeedInquiryReadReadyDataSense) {
  EXPECT_EQ(Send(UasCommandIu(5, {0x12, 0, 0, 0, 0xE0, 0})).kind, Kind::Ack);
  EXPECT_TRUE(Uas().TakeReady());
  EXPECT_EQ(Read(0x83, 224).size(), 0u) << "no data before the Read Ready IU was read";
  // The read offers 268 bytes and gets 4: the Read Ready IU (06h, tag 5) is a packet of its own
  // and ends the transfer.
  EXPECT_EQ(Read(0x82, 268), (Bytes{0x06, 0, 0, 5}));
  const Bytes data = Read(0x83, 224);
  // The CDB allows E0h = 224 bytes, but the LUN has 74 to give: version descriptors start at byte
  // 58 and their eight two-byte slots end at 58 + 16 = 74.
  ASSERT_EQ(data.size(), 74u);
  EXPECT_EQ(data[7] & 0x02, 0x02) << "CMDQUE";
  // The first two slots hold 0460h and 04C0h, high byte first, in the order UasDisk lists them.
  EXPECT_EQ(data[58], 0x04);
  EXPECT_EQ(data[59], 0x60);
  EXPECT_EQ(data[60], 0x04);
  EXPECT_EQ(data[61], 0xC0);
  const Bytes sense = Read(0x82, 268);
  ASSERT_EQ(sense.size(), 16u);
  EXPECT_EQ(sense[0], 0x03);
  EXPECT_EQ(sense[3], 5);
  EXPECT_EQ(sense[6], 0x00);
  EXPECT_EQ(Uas().TasksInSet(), 0u) << "the tag is free once its Sense IU was delivered";
}

// The CDB asks for one block at LBA 1 (bytes 2 to 5 are 0, 0, 0, 1 and bytes 7 and 8 are 0, 1).
// The Write Ready IU is read before the block is sent, and the medium is checked only after the
// Sense IU has ended the command.
TEST_F(UasTransportTest, HighSpeedWriteLandsOnTheMedium) {
  ASSERT_EQ(Send(UasCommandIu(7, {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0})).kind, Kind::Ack);
  EXPECT_EQ(Read(0x82, 4), (Bytes{0x07, 0, 0, 7}));
  Bytes block(512, 0x11);
  EXPECT_EQ(Uas().Transfer(0x04, block).length, 512u);
  EXPECT_EQ(Read(0x82, 268).size(), 16u);
  EXPECT_EQ(target_.ReadMedium(0, 1, 1), Bytes(512, 0x11));
}

// Neither command has a data phase, so each leaves just its Sense IU. The tags come back in the
// order sent, and the third read shows that nothing else was queued.
TEST_F(UasTransportTest, TheStatusPipeIsOneQueueInTheOrderMade) {
  Send(UasCommandIu(1, {0x00}));
  Send(UasCommandIu(2, {0x00}));
  EXPECT_EQ(Read(0x82, 16)[3], 1);
  EXPECT_EQ(Read(0x82, 16)[3], 2);
  EXPECT_EQ(Read(0x82, 16).size(), 0u);
}

TEST_F(UasTransportTest, AShorterReadEndsInBabbleAndTheUnitIsGone) {
  target_.PowerUp();
  Send(UasCommandIu(3, {0x00}));  // no unit attention here, so make one CHECK CONDITION:
  Read(0x82, 16);
  Send(UasCommandIu(4, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0x04}));  // the CONTROL byte's LINK bit
  DeviceReply reply;
  // The CHECK CONDITION makes a Sense IU of 16 + 18 = 34 bytes. A 16-byte read gets the first 16
  // and ends in Error; the other 18 are not kept for a later read, which is why the next one comes
  // back empty.
  const Bytes part = Read(0x82, 16, &reply);
  EXPECT_EQ(reply.kind, Kind::Error);
  EXPECT_EQ(part.size(), 16u);
  EXPECT_EQ(Read(0x82, 268).size(), 0u);
}

// The sense data starts at byte 16 of the Sense IU, so a field at offset n of the sense data is
// found at 16 + n: the key at 16 + 2 = 18 and the additional sense code at 16 + 12 = 28. Byte 15
// is the low byte of the sense length, 18, which gives the total of 34.
TEST_F(UasTransportTest, CheckConditionCarriesItsSenseData) {
  Send(UasCommandIu(4, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0x04}));
  const Bytes sense = Read(0x82, 268);
  ASSERT_EQ(sense.size(), 34u);
  EXPECT_EQ(sense[6], 0x02);
  EXPECT_EQ(sense[15], 18);
  EXPECT_EQ(sense[16], 0x70);
  EXPECT_EQ(sense[18], 0x05);
  EXPECT_EQ(sense[28], 0x24);
}

// A command sent at SuperSpeed waits until a read is offered on the stream that bears its tag.
// Here the data read on stream 9 starts tag 9 and is filled at once, and the status stream then
// holds the Sense IU alone.
TEST_F(UasTransportTest, SuperSpeedStartsOnAnOfferOnTheTagsStreams) {
  Uas().SetSuperSpeed(true);
  DeviceReply reply;
  // With no command for tag 9 yet, the offer is left unanswered rather than completed with zero
  // bytes. The size alone would not show the difference, so the reply's kind is checked as well.
  EXPECT_EQ(Read(0x82, 268, &reply, 9).size(), 0u);
  EXPECT_EQ(reply.kind, Kind::NoAnswer);
  Send(UasCommandIu(9, {0x12, 0, 0, 0, 0xE0, 0}));
  EXPECT_EQ(Read(0x83, 224, nullptr, 9).size(), 74u) << "no Read Ready IU at SuperSpeed";
  const Bytes sense = Read(0x82, 268, nullptr, 9);
  ASSERT_EQ(sense.size(), 16u);
  EXPECT_EQ(sense[3], 9);
  EXPECT_EQ(Read(0x82, 268, nullptr, 8).size(), 0u) << "another tag's stream has nothing";
}

// Three refusals in one run: an unknown IU ID gets a Response IU with code 02h, a command beyond
// the queue depth gets a Sense IU with status 28h, and a tag still in use gets a Response IU with
// code 0Ah.
TEST_F(UasTransportTest, InvalidAndOverlappedAndFull) {
  spec_.queueDepth = 2;
  Remake(spec_, false);
  Bytes invalid = UasCommandIu(6, {0x00});
  invalid[0] = 0x00;
  invalid[1] = 0xFF;  // reserved fields are ignored
  Send(invalid);
  EXPECT_EQ(Read(0x82, 8), (Bytes{0x04, 0, 0, 6, 0, 0, 0, 0x02}));
  // The writes with tags 1 and 2 fill a set of depth 2 and stay there because their data is never
  // sent. That is what makes tag 3 find the set full.
  Send(UasCommandIu(1, {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}));  // waits for its data
  Send(UasCommandIu(2, {0x2A, 0, 0, 0, 0, 2, 0, 0, 1, 0}));
  Send(UasCommandIu(3, {0x00}));
  // The Write Ready IUs of tags 1 and 2 are ahead of the refusal on the one status queue, so both
  // have to be read before tag 3's Sense IU comes up.
  Read(0x82, 4);
  Read(0x82, 4);
  const Bytes full = Read(0x82, 16);
  EXPECT_EQ(full[3], 3);
  EXPECT_EQ(full[6], 0x28) << "TASK SET FULL";
  Send(UasCommandIu(1, {0x00}));
  EXPECT_EQ(Read(0x82, 8), (Bytes{0x04, 0, 0, 1, 0, 0, 0, 0x0A})) << "OVERLAPPED TAG ATTEMPTED";
  Uas().Clear();
  EXPECT_EQ(Uas().TasksInSet(), 0u);
}

// Builds a 16-byte Task Management IU: the function code in byte 4, the tag it acts on in bytes 6
// and 7, and the LUN in byte 9. The unit has a tag of its own in bytes 2 and 3, which its answer
// repeats; managed matters to the functions that name a single task.
Bytes TaskManagementIu(uint16_t tag, uint8_t function, uint16_t managed = 0, uint8_t lun = 0) {
  Bytes iu(16, 0);
  iu[0] = 0x05;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
  iu[4] = function;
  iu[6] = static_cast<uint8_t>(managed >> 8);
  iu[7] = static_cast<uint8_t>(managed);
  iu[9] = lun;
  return iu;
}

// The Response IU expected for a tag, with its code in the last byte: Riu(9, 0x08) is 04 00 00 09
// 00 00 00 08.
Bytes Riu(uint16_t tag, uint8_t code) { return {0x04, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0, 0, 0, code}; }

// One function sent while a write (tag 1, LUN 0, waiting for its data) is in
// the task set: its answer, and whether the write survived it.
struct FunctionCase {
  const char* name;
  uint8_t function;
  // The tag the function acts on. The waiting write has tag 1, so 1 names it and 2 or 3 names no
  // task; functions that don't name a task leave it 0.
  uint16_t managed;
  // The target has LUN 0 only, so 5 stands for a LUN that does not exist.
  uint8_t lun;
  uint8_t answer;
  bool writeSurvives;
};

// WithParamInterface is used instead of TestWithParam because UasTransportTest already derives
// from ::testing::Test, and a second Test base would make the class ambiguous.
class UasTaskManagementTest : public UasTransportTest, public ::testing::WithParamInterface<FunctionCase> {};

TEST_P(UasTaskManagementTest, AnswerAndWhatIsAborted) {
  const FunctionCase& c = GetParam();
  for (const bool superSpeed : {false, true}) {
    SCOPED_TRACE(superSpeed ? "SuperSpeed" : "high speed");
    Remake(UasSpec{}, superSpeed);
    Send(UasCommandIu(1, {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}));
    if (!superSpeed) {
      // At high speed the Write Ready IU must be taken off the shared status queue first, or the
      // read below would receive it in place of the function's answer. At SuperSpeed the write has
      // not started yet, and its stream is separate from that of tag 9.
      ASSERT_EQ(Read(0x82, 4), (Bytes{0x07, 0, 0, 1}));
    }
    Bytes tmiu = TaskManagementIu(9, c.function, c.managed, c.lun);
    tmiu[1] = 0xFF;  // reserved fields are not checked
    tmiu[5] = 0xFF;
    Send(tmiu);
    EXPECT_EQ(Read(0x82, 8, nullptr, superSpeed ? 9 : 0), Riu(9, c.answer));
    // A write that was aborted leaves the set without any status of its own; the reads that follow
    // find nothing for it, just as they do when it survives and still waits for its data.
    EXPECT_EQ(Uas().TasksInSet(), c.writeSurvives ? 1u : 0u);
    if (superSpeed) {
      EXPECT_EQ(Read(0x82, 268, nullptr, 1).size(), 0u) << "the write waits for its data";
      continue;
    }
    EXPECT_EQ(Read(0x82, 268).size(), 0u) << "nothing else on the status pipe";
  }
}

// Aborting a tag that isn't there is still answered 00h, whereas QUERY TASK tells the two apart:
// 08h for tag 1, 00h for tag 3. The two cases on LUN 5 fix the order of the checks: a known
// function gives 09h, but an undefined one gives 04h, so the function code is judged before the
// LUN. The names become part of the test names and must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Functions, UasTaskManagementTest,
    ::testing::Values(FunctionCase{"AbortTaskNamed", 0x01, 1, 0, 0x00, false},
                      FunctionCase{"AbortTaskOther", 0x01, 2, 0, 0x00, true},
                      FunctionCase{"AbortTaskSet", 0x02, 0, 0, 0x00, false},
                      FunctionCase{"ClearTaskSet", 0x04, 0, 0, 0x00, false},
                      FunctionCase{"LogicalUnitReset", 0x08, 0, 0, 0x00, false},
                      FunctionCase{"ItNexusReset", 0x10, 0, 0, 0x00, false},
                      FunctionCase{"ClearAca", 0x40, 0, 0, 0x00, true},
                      FunctionCase{"QueryTaskFound", 0x80, 1, 0, 0x08, true},
                      FunctionCase{"QueryTaskMissing", 0x80, 3, 0, 0x00, true},
                      FunctionCase{"QueryTaskSet", 0x81, 0, 0, 0x08, true},
                      FunctionCase{"QueryAsynchronousEventNone", 0x82, 0, 0, 0x00, true},
                      FunctionCase{"Undefined", 0xFF, 0, 0, 0x04, true},
                      FunctionCase{"Reserved", 0x03, 0, 0, 0x04, true},
                      FunctionCase{"MissingLun", 0x02, 0, 5, 0x09, true},
                      FunctionCase{"MissingLunUndefined", 0xFF, 0, 5, 0x04, true}),
    [](const ::testing::TestParamInfo<FunctionCase>& info) { return std::string(info.param.name); });

TEST_F(UasTransportTest, QueryTaskSetAndAsynchronousEventOnAnEmptySet) {
  ScsiTargetSpec attention = UasDisk();
  attention.unitAttentionAtPowerUp = true;
  // The new target replaces the old one in place, and Remake then gives it a transport with an
  // empty task set. The unit attention must still be pending when the functions are sent, so no
  // SCSI command may come before them.
  target_ = ScsiTarget(attention);
  Remake(UasSpec{}, false);
  ASSERT_TRUE(target_.UnitAttentionPending(0));
  Send(TaskManagementIu(1, 0x82));
  EXPECT_EQ(Read(0x82, 8), Riu(1, 0x08)) << "the pending unit attention is an event";
  Send(TaskManagementIu(1, 0x81));
  EXPECT_EQ(Read(0x82, 8), Riu(1, 0x00)) << "no task in the set";
}

// An IU whose tag is still held aborts the holder and is itself refused, with one Response IU of
// code 0Ah for both. Each part below reads that answer first and then shows that neither unit left
// anything else behind.
TEST_F(UasTransportTest, AnOverlappedTagAbortsWhatHoldsItSilently) {
  // A function's answer not yet read, then a command with its tag.
  Send(TaskManagementIu(4, 0x02));
  // The function was already carried out, but its tag is held until its answer has been read.
  // Reading the answer before this line would make the command an ordinary new one.
  Send(UasCommandIu(4, {0x00}));
  EXPECT_EQ(Read(0x82, 8), Riu(4, 0x0A));
  EXPECT_EQ(Read(0x82, 268).size(), 0u) << "the function's answer was dropped";
  // A write waiting for its data, then a function with its tag.
  Send(UasCommandIu(2, {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}));
  // The function names tag 2 as its managed task as well, and would answer 08h if it ran. The
  // overlap is found before that, so the query is never carried out.
  Send(TaskManagementIu(2, 0x80, 2));
  EXPECT_EQ(Read(0x82, 8), Riu(2, 0x0A)) << "the Write Ready IU was dropped with its task";
  EXPECT_EQ(Uas().TasksInSet(), 0u);
  // The overlapped answer frees the tag at once: the next IU is a new task.
  Send(UasCommandIu(2, {0x00}));
  EXPECT_EQ(Read(0x82, 268)[0], 0x03);
  // At SuperSpeed, on the tag's stream.
  Remake(UasSpec{}, true);
  // No read has been offered on stream 5, so the first command is waiting and has not started. It
  // holds its tag all the same, and the second command is an overlap.
  Send(UasCommandIu(5, {0x00}));
  Send(UasCommandIu(5, {0x00}));
  EXPECT_EQ(Read(0x82, 8, nullptr, 5), Riu(5, 0x0A));
  EXPECT_EQ(Read(0x82, 268, nullptr, 5).size(), 0u);
}

// Starts from a default UasSpec and lets the caller change it, so a test differs from a sound
// device in just the fields it sets. The parameter is a plain function pointer, which means the
// lambdas passed here can't capture anything.
UasSpec WithKnob(void (*set)(UasSpec&)) {
  UasSpec spec;
  set(spec);
  return spec;
}

// Each block builds a fresh transport with one knob set, so no tag, queued IU or earlier knob
// reaches the next block. The first IU read after Remake therefore belongs to the command sent
// just before it.
TEST_F(UasTransportTest, EachKnobChangesItsUnit) {
  Remake(WithKnob([](UasSpec& s) { s.senseTagSwapped = true; }), false);
  // The tag needs two different bytes for a swap to show: 0102h should come back as 01 02 and
  // comes back as 02 01.
  Send(UasCommandIu(0x0102, {0x00}));
  Bytes sense = Read(0x82, 16);
  EXPECT_EQ(sense[2], 0x02);
  EXPECT_EQ(sense[3], 0x01);

  Remake(WithKnob([](UasSpec& s) { s.senseReserved = true; }), false);
  Send(UasCommandIu(1, {0x00}));
  EXPECT_NE(Read(0x82, 16)[7], 0);

  Remake(WithKnob([](UasSpec& s) { s.checksReservedFields = true; }), false);
  Bytes reserved = UasCommandIu(1, {0x00});
  // Byte 5 is one of the reserved fields that a device without this knob ignores. With the knob
  // the command ends in CHECK CONDITION with additional sense code 24h, 16 + 12 bytes into the
  // Sense IU.
  reserved[5] = 0xFF;
  Send(reserved);
  sense = Read(0x82, 268);
  ASSERT_EQ(sense.size(), 34u);
  EXPECT_EQ(sense[28], 0x24);
  Send(UasCommandIu(2, {0x00}));
  EXPECT_EQ(Read(0x82, 268)[6], 0x00) << "a clean Command IU still passes";

  Remake(WithKnob([](UasSpec& s) { s.readyIUsAtSuperSpeed = true; }), true);
  Send(UasCommandIu(3, {0x12, 0, 0, 0, 0xE0, 0}));
  // The data read alone starts the command, so the data arrives although the Read Ready IU has not
  // been read. The Ready IU still goes onto the status stream, where the next read finds it.
  EXPECT_EQ(Read(0x83, 224, nullptr, 3).size(), 74u);
  EXPECT_EQ(Read(0x82, 268, nullptr, 3), (Bytes{0x06, 0, 0, 3}));

  Remake(WithKnob([](UasSpec& s) { s.writeReadyLength = 5; }), false);
  Send(UasCommandIu(1, {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(Read(0x82, 268), (Bytes{0x07, 0, 0, 1, 0}));

  Remake(WithKnob([](UasSpec& s) { s.readReadySplit = true; }), false);
  Send(UasCommandIu(1, {0x12, 0, 0, 0, 0xE0, 0}));
  // The 4-byte Ready IU 06 00 00 01 goes out as two packets of 2 bytes. Each is short and ends its
  // own read, so the tag arrives only with the second.
  EXPECT_EQ(Read(0x82, 4), (Bytes{0x06, 0}));
  EXPECT_EQ(Read(0x82, 4), (Bytes{0, 1}));

  // An INQUIRY for a vital product data page is never announced; a standard one is.
  Remake(WithKnob([](UasSpec& s) { s.vpdReadReadyWithheld = true; }), false);
  // Byte 1 of the CDB has the EVPD bit set and byte 2 names page 83h; that bit is the difference
  // from the standard INQUIRY sent next. Tag 1 is left waiting in the set, so the second command
  // needs a tag of its own.
  Send(UasCommandIu(1, {0x12, 0x01, 0x83, 0, 0xE0, 0}));
  DeviceReply withheld;
  EXPECT_TRUE(Read(0x82, 4, &withheld).empty());
  EXPECT_EQ(withheld.kind, Kind::NoAnswer);
  Send(UasCommandIu(2, {0x12, 0, 0, 0, 0xE0, 0}));
  EXPECT_EQ(Read(0x82, 4), (Bytes{0x06, 0, 0, 2}));

  Remake(WithKnob([](UasSpec& s) { s.writeReadyForRead = true; }), false);
  Send(UasCommandIu(1, {0x12, 0, 0, 0, 0xE0, 0}));
  EXPECT_EQ(Read(0x82, 4)[0], 0x07);

  Remake(WithKnob([](UasSpec& s) { s.invalidIuResponse = 0x00; }), false);
  // Four bytes are enough here: an ID that is no known IU and the tag to answer with.
  Send(Bytes{0x00, 0, 0, 2});
  EXPECT_EQ(Read(0x82, 8).back(), 0x00);

  Remake(WithKnob([](UasSpec& s) { s.invalidIuAnsweredBySense = true; }), false);
  Send(Bytes{0x00, 0, 0, 2});
  DeviceReply reply;
  EXPECT_EQ(Read(0x82, 8, &reply)[0], 0x03);
  EXPECT_EQ(reply.kind, Kind::Error) << "a 16-byte Sense IU into an 8-byte read";
}

// Each knob of a faulty task manager: the function sent, what the first
// 8-byte read of the status pipe gets and how that read ends.
struct TaskKnobCase {
  const char* name;
  void (*set)(UasSpec&);
  Bytes tmiu;
  Bytes answer;
  // Ack when the answer fits the 8-byte read, Error when a 16-byte Sense IU overruns it, NoAnswer
  // when nothing was queued. An empty answer can't be told from an empty transfer without it.
  Kind ends;
};

class UasTaskKnobTest : public UasTransportTest, public ::testing::WithParamInterface<TaskKnobCase> {};

TEST_P(UasTaskKnobTest, ChangesTheAnswer) {
  const TaskKnobCase& c = GetParam();
  Remake(WithKnob(c.set), false);
  Send(c.tmiu);
  DeviceReply reply;
  EXPECT_EQ(Read(0x82, 8, &reply), c.answer);
  EXPECT_EQ(reply.kind, c.ends);
}

// Fills bytes 1 and 5 of a Task Management IU, the same two that UasTaskManagementTest fills to
// show that a sound device ignores them. The argument is a copy, so the caller's unit is
// unchanged.
Bytes ReservedSet(Bytes iu) {
  iu[1] = 0xFF;
  iu[5] = 0xFF;
  return iu;
}

// The two ChecksReservedFields cases belong together: 02h with the bytes filled and 00h with them
// clear shows that the knob reacts to the fields and doesn't refuse every unit. RiuSplit sees only
// the first half of the answer, because a 4-byte packet ends the 8-byte read.
INSTANTIATE_TEST_SUITE_P(
    Knobs, UasTaskKnobTest,
    ::testing::Values(
        TaskKnobCase{"AbortTaskSetAnswer", [](UasSpec& s) { s.abortTaskSetAnswer = 0x05; }, TaskManagementIu(1, 0x02),
                     Riu(1, 0x05), Kind::Ack},
        TaskKnobCase{"ClearAcaAnswer", [](UasSpec& s) { s.clearAcaAnswer = 0x04; }, TaskManagementIu(1, 0x40),
                     Riu(1, 0x04), Kind::Ack},
        TaskKnobCase{"UnknownFunctionAnswer", [](UasSpec& s) { s.unknownFunctionAnswer = 0x00; },
                     TaskManagementIu(1, 0xFF), Riu(1, 0x00), Kind::Ack},
        TaskKnobCase{"BadLunAnswer", [](UasSpec& s) { s.badLunAnswer = 0x00; }, TaskManagementIu(1, 0x02, 0, 7),
                     Riu(1, 0x00), Kind::Ack},
        TaskKnobCase{"ChecksReservedFields", [](UasSpec& s) { s.checksReservedFields = true; },
                     ReservedSet(TaskManagementIu(1, 0x02)), Riu(1, 0x02), Kind::Ack},
        TaskKnobCase{"ChecksReservedFieldsClean", [](UasSpec& s) { s.checksReservedFields = true; },
                     TaskManagementIu(1, 0x02), Riu(1, 0x00), Kind::Ack},
        TaskKnobCase{"RiuTagWrong", [](UasSpec& s) { s.riuTagWrong = true; }, TaskManagementIu(1, 0x02),
                     Riu(2, 0x00), Kind::Ack},
        TaskKnobCase{"RiuReserved", [](UasSpec& s) { s.riuReserved = true; }, TaskManagementIu(1, 0x02),
                     Bytes{0x04, 0xFF, 0, 1, 0, 0, 0, 0}, Kind::Ack},
        TaskKnobCase{"RiuSplit", [](UasSpec& s) { s.riuSplit = true; }, TaskManagementIu(1, 0x02),
                     Bytes{0x04, 0, 0, 1}, Kind::Ack},
        TaskKnobCase{"TmAnsweredBySense", [](UasSpec& s) { s.tmAnsweredBySense = true; }, TaskManagementIu(1, 0x02),
                     Bytes{0x03, 0, 0, 1, 0, 0, 0, 0}, Kind::Error},
        TaskKnobCase{"TmNeverAnswered", [](UasSpec& s) { s.tmNeverAnswered = true; }, TaskManagementIu(1, 0x02),
                     Bytes{}, Kind::NoAnswer}),
    [](const ::testing::TestParamInfo<TaskKnobCase>& info) { return std::string(info.param.name); });

// The second command takes the place of the write that held tag 3. The write's Ready IU is gone
// from the queue, and once the Sense IU has been read the set is empty, so the write is no longer
// counted either.
TEST_F(UasTransportTest, OverlapUndetectedTakesTheIuAsNew) {
  Remake(WithKnob([](UasSpec& s) { s.overlapUndetected = true; }), false);
  Send(UasCommandIu(3, {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}));
  Send(UasCommandIu(3, {0x00}));
  EXPECT_EQ(Read(0x82, 268)[0], 0x03) << "the second command's Sense IU, no Write Ready IU, no 0Ah";
  EXPECT_EQ(Uas().TasksInSet(), 0u);
}

// Calls the target directly, without a transport. LUN 0 carries the changed block length and LUN 1
// is all defaults, so the INQUIRY checks on LUN 1 show what a LUN gives when none of the UAS
// fields are set.
TEST(ScsiTargetUas, ReportedBlockLengthAndPlainInquiryUnchanged) {
  ScsiTargetSpec spec;
  ScsiLunSpec lun;
  lun.reportedBlockLength = 0;
  spec.luns = {lun, ScsiLunSpec{}};
  spec.unitAttentionAtPowerUp = false;
  ScsiTarget target(spec);
  const Bytes cdb{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const ScsiCommand capacity = target.Begin(0, cdb);
  ASSERT_EQ(capacity.dataIn.size(), 8u);
  EXPECT_EQ(capacity.dataIn[7], 0);
  const Bytes inquiry{0x12, 0, 0, 0, 0xE0, 0};
  const ScsiCommand plain = target.Begin(1, inquiry);
  EXPECT_EQ(plain.dataIn.size(), 36u) << "no version descriptors: the 36 bytes of before";
  // The additional length counts the bytes after byte 4: 36 - 5 = 31.
  EXPECT_EQ(plain.dataIn[4], 31);
  EXPECT_EQ(plain.dataIn[7], 0);
}

TEST(UasBench, KnobsAreReadAndBadOnesNamed) {
  // A complete bench text up to the value of "msc". It leaves three braces open, for the device,
  // the device list and the whole text, and the lambda below closes them after inserting the value
  // under test.
  const std::string head = R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ], "devices": {
    "d": { "speed": "HS", "model": "msc", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 01 4B 00 01 00 00 00 01",
      "configurations": [ "09 02 20 00 01 01 00 80 32 09 04 00 00 02 08 06 50 00 07 05 81 02 00 02 00 07 05 02 02 00 02 00" ] },
      "msc": )";
  // Returns the parser's complaint, or an empty string if the text was accepted, so one comparison
  // covers both outcomes. Only BenchFileError is caught; any other exception fails the test.
  const auto problem = [&](const std::string& msc) -> std::string {
    try {
      (void)ParseBenchText(head + msc + " } } }", "bench.json", ".");
      return "";
    } catch (const BenchFileError& e) {
      return e.Problem();
    }
  };
  EXPECT_EQ(problem(R"({ "uas": { "queueDepth": 8, "senseTag": "swapped", "writeReadyLength": 5 },
                         "luns": [ { "versionDescriptors": [ "0x0460" ], "cmdQue": true, "reportedBlockLength": 0 } ] })"),
            "");
  EXPECT_NE(problem(R"({ "uas": { "queueDepth": 0 } })").find("must not be 0"), std::string::npos);
  EXPECT_NE(problem(R"({ "uas": { "senseTag": "late" } })").find("\"swapped\""), std::string::npos);
  EXPECT_NE(problem(R"({ "uas": { "writeReadyLength": 3 } })").find("4 to 64"), std::string::npos);
  EXPECT_EQ(problem(R"({ "uas": { "abortTaskSetAnswer": 5, "riuTag": "wrong", "riuSplit": true,
                                  "tmNeverAnswered": true, "overlapUndetected": true } })"),
            "");
  EXPECT_NE(problem(R"({ "uas": { "riuTag": "late" } })").find("\"wrong\""), std::string::npos);
  // One above the largest value a byte can hold. The response code is a single byte of the
  // Response IU, so the value must be refused and not cut down to 0.
  EXPECT_NE(problem(R"({ "uas": { "badLunAnswer": 256 } })"), "");
  EXPECT_NE(problem(R"({ "uas": { "fast": true } })").find("unknown field \"fast\""), std::string::npos);
  // Nine entries for the eight slots that INQUIRY bytes 58 to 73 provide.
  EXPECT_NE(problem(R"({ "luns": [ { "versionDescriptors": [ 1, 2, 3, 4, 5, 6, 7, 8, 9 ] } ] })").find("at most 8"),
            std::string::npos);
  EXPECT_EQ(problem(R"({ "reportLunsLength": 16, "relativeTargetPort": 2, "targetName": "naa.1",
                         "designatorsLostAfterPowerCycle": true,
                         "luns": [ { "naa": "60 01 02 03" }, { "deviceIdPage": "00 83 00 00" } ] })"),
            "");
  EXPECT_NE(problem(R"({ "luns": [ { "naa": "" } ] })").find("1 to 255 bytes"), std::string::npos);
  EXPECT_NE(problem(R"({ "luns": [ { "naa": 6 } ] })"), "");
  EXPECT_NE(problem(R"({ "targetName": "" })").find("1 to 250"), std::string::npos);
}

// ---- the overlapped-tag orderings, as the tests post them ----

// One ordering as a script, every unit with tag 1: R posts the answer read
// (offered at once, and again after each later unit while unanswered), W
// reads a Write Ready IU (high speed), C sends a WRITE(10) of one block, N a
// TEST UNIT READY, T an ABORT TASK SET.
struct OverlapOrdering {
  const char* name;
  bool superSpeed;
  const char* script;
  // What the answer read asks for: 8 bytes hold a Response IU but not a Sense IU, 16 hold a Sense
  // IU without sense data, and 268 leave room for sense data too.
  size_t readLength;
  Bytes answer;  // what the answer read receives
};

class UasOverlapOrderingTest : public UasTransportTest, public ::testing::WithParamInterface<OverlapOrdering> {};

// Replays a script one letter at a time and keeps the first answer the posted read receives. Trace
// of RCT at SuperSpeed: the read finds nothing, then starts the write, which waits for its data,
// and after the function with the same tag it receives 0Ah.
TEST_P(UasOverlapOrderingTest, OneRuleAnswersEveryOrdering) {
  const OverlapOrdering& c = GetParam();
  Remake(UasSpec{}, c.superSpeed);
  const uint16_t stream = c.superSpeed ? 1 : 0;
  // Stays empty until a read really completes. This separates a read still waiting from one that
  // was answered, and ends the offers after the first answer.
  std::optional<Bytes> answer;
  bool posted = false;
  const auto offer = [&] {
    DeviceReply reply;
    Bytes data = Read(0x82, c.readLength, &reply, stream);
    // An offer that isn't answered changes nothing, so the same read can be made again after the
    // next unit. Error counts as an answer too, which lets an IU too long for the read show up as
    // a wrong result and not as a missing one.
    if (reply.kind == Kind::Ack || reply.kind == Kind::Error) answer = data;
  };
  for (const char* at = c.script; *at != 0; ++at) {
    switch (*at) {
      case 'R': posted = true; break;
      case 'W': EXPECT_EQ(Read(0x82, 4, nullptr, stream), (Bytes{0x07, 0, 0, 1})) << c.name; break;
      case 'C': Send(UasCommandIu(1, {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0})); break;
      case 'N': Send(UasCommandIu(1, {0x00})); break;
      case 'T': Send(TaskManagementIu(1, 0x02)); break;
    }
    // Runs after the letter's own unit was sent, R included, so a read posted first is tried
    // against an empty device before anything else arrives.
    if (posted && !answer) offer();
  }
  if (!answer) offer();
  ASSERT_TRUE(answer) << c.name;
  EXPECT_EQ(*answer, c.answer) << c.name;
}

// The expected code depends on whether the read was already posted when the first function
// arrived. In RTT the first T is answered 00h at once and the second T comes too late to matter;
// in TTR the first answer is still unread when the second T takes its tag, so the read gets 0Ah.
// CTR overlaps a write that has not started, CRT one that the read has already started.
INSTANTIATE_TEST_SUITE_P(
    Orderings, UasOverlapOrderingTest,
    ::testing::Values(
        OverlapOrdering{"SuperSpeed1", true, "CTR", 16, Riu(1, 0x0A)},
        OverlapOrdering{"SuperSpeed2", true, "RCT", 16, Riu(1, 0x0A)},
        OverlapOrdering{"SuperSpeed3", true, "CRT", 16, Riu(1, 0x0A)},
        OverlapOrdering{"SuperSpeed4", true, "TTR", 16, Riu(1, 0x0A)},
        // The read posted first takes the first function's own answer.
        OverlapOrdering{"SuperSpeed5", true, "RTT", 16, Riu(1, 0x00)},
        OverlapOrdering{"SuperSpeed6", true, "CRC", 268, Riu(1, 0x0A)},
        OverlapOrdering{"SuperSpeed7", true, "RCC", 268, Riu(1, 0x0A)},
        // Eight bytes: the refusal fits, a Sense IU would not.
        OverlapOrdering{"SuperSpeed8", true, "TNR", 8, Riu(1, 0x0A)},
        OverlapOrdering{"HighSpeed1", false, "CWTR", 16, Riu(1, 0x0A)},
        OverlapOrdering{"HighSpeed5", false, "TTR", 16, Riu(1, 0x0A)},
        OverlapOrdering{"HighSpeed6", false, "RTT", 16, Riu(1, 0x00)},
        OverlapOrdering{"HighSpeed7", false, "CWCR", 268, Riu(1, 0x0A)},
        OverlapOrdering{"HighSpeed9", false, "CWRC", 268, Riu(1, 0x0A)},
        OverlapOrdering{"HighSpeed11", false, "TNR", 16, Riu(1, 0x0A)}),
    [](const ::testing::TestParamInfo<OverlapOrdering>& info) { return std::string(info.param.name); });

// ---- the error codes ----

TEST_F(UasTransportTest, PowerLossWarningReachesTheNextCommandThatStarts) {
  Remake(UasSpec{}, true);
  // The command arrives first; at SuperSpeed it starts when its status read is offered.
  Send(UasCommandIu(1, {0x00}));
  // Raised after the command was sent but before any read on stream 1. The command still reports
  // it, which shows that unit attentions are looked up when a command starts and not when its IU
  // arrives.
  target_.RaiseUnitAttention(0x0B, 0x08);
  const Bytes sense = Read(0x82, 268, nullptr, 1);
  ASSERT_EQ(sense.size(), 34u);
  EXPECT_EQ(sense[6], 0x02);
  EXPECT_EQ(sense[18] & 0x0F, 0x06);
  EXPECT_EQ(sense[28], 0x0B);
  EXPECT_EQ(sense[29], 0x08);
  EXPECT_EQ(Read(0x82, 268, nullptr, 1).size(), 0u);
  Send(UasCommandIu(2, {0x00}));
  EXPECT_EQ(Read(0x82, 268, nullptr, 2)[6], 0x00) << "reported once";
}

// Operation code FFh gives key 05h with 20h/00h by default. invalidOpcodeSense replaces the key
// and both code bytes, while senseLength changes only the size: 16 + 20 = 36 bytes, with the codes
// still at the same offsets.
TEST_F(UasTransportTest, UnsupportedOperationCodeAndItsKnobs) {
  Send(UasCommandIu(3, {0xFF}));
  Bytes sense = Read(0x82, 268);
  ASSERT_EQ(sense.size(), 34u);
  EXPECT_EQ(sense[15], 18);
  EXPECT_EQ(sense[18] & 0x0F, 0x05);
  EXPECT_EQ(sense[28], 0x20);
  EXPECT_EQ(sense[29], 0x00);
  Remake(WithKnob([](UasSpec& s) { s.invalidOpcodeSense = std::array<uint8_t, 3>{0x05, 0x24, 0x00}; }), false);
  Send(UasCommandIu(3, {0xFF}));
  sense = Read(0x82, 268);
  ASSERT_EQ(sense.size(), 34u);
  EXPECT_EQ(sense[28], 0x24);
  Remake(WithKnob([](UasSpec& s) { s.senseLength = 20; }), false);
  Send(UasCommandIu(3, {0xFF}));
  sense = Read(0x82, 268);
  ASSERT_EQ(sense.size(), 36u);
  EXPECT_EQ(sense[15], 20);
  EXPECT_EQ(sense[28], 0x20);
}

TEST_F(UasTransportTest, CommandsClearedWhenTheStatusReadCameFirst) {
  Remake(WithKnob([](UasSpec& s) { s.commandsClearedAsc = 0x2F; }), true);
  // Left unanswered, this read is still remembered by the device as offered on stream 1. That is
  // what makes the knob act on the command that follows.
  EXPECT_EQ(Read(0x82, 268, nullptr, 1).size(), 0u);  // the status read, before the command
  Send(UasCommandIu(1, {0x12, 0, 0, 0, 0xE0, 0}));
  const Bytes sense = Read(0x82, 268, nullptr, 1);
  ASSERT_EQ(sense.size(), 34u);
  EXPECT_EQ(sense[6], 0x02);
  EXPECT_EQ(sense[18] & 0x0F, 0x06);
  EXPECT_EQ(sense[28], 0x2F);
  EXPECT_EQ(sense[29], 0x02);
  // The command was ended without running, yet a read on its data stream completes with zero bytes
  // instead of staying unanswered. A host that has already posted that read gets it back.
  DeviceReply reply;
  EXPECT_EQ(Read(0x83, 224, &reply, 1).size(), 0u);
  EXPECT_EQ(reply.kind, Kind::Ack) << "its data phase ends with no data";
  // The command first: it runs.
  Send(UasCommandIu(1, {0x12, 0, 0, 0, 0xE0, 0}));
  EXPECT_EQ(Read(0x83, 224, nullptr, 1).size(), 74u);
  EXPECT_EQ(Read(0x82, 268, nullptr, 1)[6], 0x00);
  // A sound device runs it in either order.
  Remake(UasSpec{}, true);
  EXPECT_EQ(Read(0x82, 268, nullptr, 1).size(), 0u);
  Send(UasCommandIu(1, {0x12, 0, 0, 0, 0xE0, 0}));
  EXPECT_EQ(Read(0x83, 224, nullptr, 1).size(), 74u);
  EXPECT_EQ(Read(0x82, 268, nullptr, 1)[6], 0x00);
}

// The parser returns either the action or a text that says what is wrong. In "0:3/2" the 3 is the
// port and the 2 the hub port behind it. The bad forms are a missing place, a place without a
// port, port 0 and a trailing word.
TEST(PowerLossActionTest, ParsedWithItsPlace) {
  const auto action = ParseBenchAction("powerloss 0:3/2");
  // The std::get after << is evaluated only when the assertion fails. That is needed, because on a
  // parsed action the variant holds no string and std::get would throw.
  ASSERT_TRUE(std::holds_alternative<BenchAction>(action)) << std::get<std::string>(action);
  EXPECT_EQ(std::get<BenchAction>(action).kind, BenchAction::Kind::PowerLoss);
  EXPECT_EQ(std::get<BenchAction>(action).port, 3);
  EXPECT_EQ(std::get<BenchAction>(action).hubPorts, std::vector<uint8_t>{2});
  for (const char* bad : {"powerloss", "powerloss 0", "powerloss 0:0", "powerloss 0:3 now"})
    EXPECT_TRUE(std::holds_alternative<std::string>(ParseBenchAction(bad))) << bad;
}

}  // namespace
}  // namespace rigsim

namespace rigsim {
namespace {

// Two UAS functions: interface 0 as above, interface 1 with bulk-only on
// alternate 0 and UAS on alternate 1 (command 05h, status 86h, data-in 87h,
// data-out 08h).
DescriptorSet TwoUasFunctions() {
  Bytes config = kUasConfiguration;
  const Bytes second = {0x09, 0x04, 0x01, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00, 0x07, 0x05, 0x85, 0x02, 0x00, 0x02,
                        0x00, 0x07, 0x05, 0x06, 0x02, 0x00, 0x02, 0x00, 0x09, 0x04, 0x01, 0x01, 0x04, 0x08, 0x06,
                        0x62, 0x00, 0x07, 0x05, 0x05, 0x02, 0x00, 0x02, 0x00, 0x04, 0x24, 0x01, 0x00, 0x07, 0x05,
                        0x86, 0x02, 0x00, 0x02, 0x00, 0x04, 0x24, 0x02, 0x00, 0x07, 0x05, 0x87, 0x02, 0x00, 0x02,
                        0x00, 0x04, 0x24, 0x03, 0x00, 0x07, 0x05, 0x08, 0x02, 0x00, 0x02, 0x00, 0x04, 0x24, 0x04,
                        0x00};
  config.insert(config.end(), second.begin(), second.end());
  // The appended interface makes the total length in bytes 2 and 3 and the interface count in byte
  // 4 out of date, so both are set again. The sum is 85 + 76 = 161 bytes, written as A1h and 00h,
  // low byte first.
  config[2] = static_cast<uint8_t>(config.size());
  config[3] = static_cast<uint8_t>(config.size() >> 8);
  config[4] = 2;
  DescriptorSet set;
  set.device = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x5C, 0x7A, 0x02, 0x4B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  set.configurations = {config};
  return set;
}

// SET_INTERFACE changes the interface it names: choosing the second
// function's setting leaves the first function's UAS setting and task set.
TEST(MscUasFunctions, SetInterfaceChangesOnlyTheInterfaceItNames) {
  MscSpec spec;
  spec.target = UasDisk();
  MscModel msc("msc", UsbSpeed::High, TwoUasFunctions(), spec);
  // The model is taken through attach, bus reset, addressing and SET_CONFIGURATION as a host would
  // do it, before any interface is switched to its UAS alternate.
  msc.OnAttach(UsbSpeed::High);
  msc.OnBusReset();
  msc.OnAddress(3);
  Bytes none;
  ASSERT_EQ(msc.Control({0x00, request::kSetConfiguration, 1, 0, 0}, none).kind, Kind::Ack);
  // In the setup packet the alternate goes in the value field and the interface number in the
  // index field, so the lambda's two arguments are passed on in reverse order.
  const auto setInterface = [&](uint16_t number, uint16_t alternate) {
    ASSERT_EQ(msc.Control({0x01, request::kSetInterface, alternate, number, 0}, none).kind, Kind::Ack);
  };
  // Returns the ID of the IU on the status pipe, 03h for a Sense IU, or 0 when the pipe had
  // nothing. The read is large enough for sense data, so a CHECK CONDITION would still end in Ack.
  const auto status = [&](uint8_t pipe) {
    Bytes iu(268, 0);
    const DeviceReply reply = msc.Transfer(pipe, iu);
    return reply.kind == Kind::Ack && reply.length > 0 ? iu[0] : uint8_t{0};
  };
  setInterface(0, 1);
  Bytes command = UasCommandIu(1, {0x00, 0, 0, 0, 0, 0});
  // The command's Sense IU is deliberately left unread while the other interface is switched. If
  // SET_INTERFACE cleared both task sets, the read of pipe 82h below would find nothing.
  ASSERT_EQ(msc.Transfer(0x01, command).kind, Kind::Ack);
  setInterface(1, 1);
  EXPECT_TRUE(msc.UasSelected(0));
  EXPECT_TRUE(msc.UasSelected(1));
  EXPECT_EQ(status(0x82), 0x03) << "the first function's command outlives the second's SET_INTERFACE";
  // Tag 1 is used again, this time on the second function's command pipe. Each function answers on
  // its own status pipe.
  command = UasCommandIu(1, {0x00, 0, 0, 0, 0, 0});
  ASSERT_EQ(msc.Transfer(0x05, command).kind, Kind::Ack);
  EXPECT_EQ(status(0x86), 0x03);
  Bytes maxLun(1, 0xEE);
  EXPECT_EQ(msc.Control({0xA1, 0xFE, 0, 1, 1}, maxLun).kind, Kind::Ack) << "Get Max LUN on the second function";
  // A class request the drive does not know stalls on either UAS interface
  // (FDh in the place of Get Max LUN, FFh the bulk-only reset's code read in).
  for (const uint16_t number : {0, 1}) {
    EXPECT_EQ(msc.Control({0xA1, 0xFD, 0, number, 1}, maxLun).kind, Kind::Stall) << number;
    EXPECT_EQ(msc.Control({0xA1, 0xFF, 0, number, 1}, maxLun).kind, Kind::Stall) << number;
  }
  setInterface(1, 0);
  EXPECT_FALSE(msc.UasSelected(1));
  EXPECT_TRUE(msc.UasSelected(0));
  setInterface(0, 0);
  EXPECT_FALSE(msc.UasSelected(0));
}

}  // namespace
}  // namespace rigsim

namespace rigsim {
namespace {

// The SuperSpeed pipes: the status pipe's companion announces MaxStreams 4.
TEST(UasPipesTest, TheDevicesStreamsFromTheStatusPipesCompanion) {
  // The streams come from the status pipe's companion: its attributes byte 04h means 2 to the
  // power of 4 = 16. The data pipes announce 05h, which would be 32, so the expected 16 also shows
  // which companion is used.
  const Bytes superSpeed = {
      0x09, 0x02, 0x55, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x01, 0x04, 0x08, 0x06, 0x62, 0x00,
      0x07, 0x05, 0x01, 0x02, 0x00, 0x04, 0x00, 0x06, 0x30, 0x0F, 0x00, 0x00, 0x00, 0x04, 0x24, 0x01, 0x00,
      0x07, 0x05, 0x82, 0x02, 0x00, 0x04, 0x00, 0x06, 0x30, 0x0F, 0x04, 0x00, 0x00, 0x04, 0x24, 0x02, 0x00,
      0x07, 0x05, 0x83, 0x02, 0x00, 0x04, 0x00, 0x06, 0x30, 0x0F, 0x05, 0x00, 0x00, 0x04, 0x24, 0x03, 0x00,
      0x07, 0x05, 0x04, 0x02, 0x00, 0x04, 0x00, 0x06, 0x30, 0x0F, 0x05, 0x00, 0x00, 0x04, 0x24, 0x04, 0x00};
  const std::optional<UasPipes> pipes = FindUasPipes(superSpeed);
  ASSERT_TRUE(pipes);
  EXPECT_EQ(pipes->deviceStreams, 16u);
  EXPECT_EQ(FindUasPipes(kUasConfiguration)->deviceStreams, 0u) << "no companions at high speed";
}

// The task set's knobs: the status a full set answers, a command pipe that
// blocks (NAKs) until a command leaves the set, a high-speed status pipe
// handing out its newest IU first, and streams above the device's own count.
TEST_F(UasTransportTest, TaskSetFullStatusKnob) {
  Remake(WithKnob([](UasSpec& s) {
           s.queueDepth = 1;
           s.taskSetFullStatus = 0x08;
         }),
         false);
  // This command has finished, but its Sense IU is unread, so it still takes the only place in a
  // set of depth 1. The second command is therefore refused, and its answer comes second on the
  // status pipe.
  Send(UasCommandIu(1, {0x00}));
  Send(UasCommandIu(2, {0x00}));
  Read(0x82, 16);
  EXPECT_EQ(Read(0x82, 16)[6], 0x08) << "BUSY in place of TASK SET FULL";
}

// Both ways to block the pipe are set to take effect at two commands: a count of 2, or a full set
// of depth 2 with the count left at 0. A blocked command is not taken at all, so no answer is
// queued and the set stays at 2; the host has to offer it again.
TEST_F(UasTransportTest, CommandPipeBlocksWhileTheKnobsCountIsQueued) {
  for (const bool whenFull : {false, true}) {
    UasSpec spec;
    spec.queueDepth = 2;
    spec.commandPipeNakAfter = whenFull ? 0 : 2;
    spec.commandPipeNakWhenFull = whenFull;
    Remake(spec, false);
    EXPECT_EQ(Send(UasCommandIu(1, {0x00})).kind, Kind::Ack);
    EXPECT_EQ(Send(UasCommandIu(2, {0x00})).kind, Kind::Ack);
    EXPECT_EQ(Send(UasCommandIu(3, {0x00})).kind, Kind::NoAnswer) << whenFull;
    EXPECT_EQ(Uas().TasksInSet(), 2u);
    (void)Uas().TakeReady();
    EXPECT_EQ(Read(0x82, 16)[3], 1);
    EXPECT_TRUE(Uas().TakeReady()) << "a command left the set: the NAKed unit is offered again";
    EXPECT_EQ(Send(UasCommandIu(3, {0x00})).kind, Kind::Ack);
    // Task management units go through a blocked pipe.
    EXPECT_EQ(Send(TaskManagementIu(9, 0x80, 2)).kind, Kind::Ack);
  }
  // Without either knob the command pipe accepts all twenty although no status is read in between.
  // A set that is full answers on the status pipe and doesn't hold up the command pipe.
  Remake(UasSpec{}, false);
  for (uint16_t tag = 1; tag <= 20; ++tag) EXPECT_EQ(Send(UasCommandIu(tag, {0x00})).kind, Kind::Ack) << tag;
}

// Newest first reverses the shared queue at high speed, so tag 2 comes before tag 1. With streams
// the host picks the tag by the stream it reads, and the knob changes nothing.
TEST_F(UasTransportTest, StatusNewestFirstAtHighSpeedOnly) {
  Remake(WithKnob([](UasSpec& s) { s.statusNewestFirst = true; }), false);
  Send(UasCommandIu(1, {0x00}));
  Send(UasCommandIu(2, {0x00}));
  EXPECT_EQ(Read(0x82, 16)[3], 2);
  EXPECT_EQ(Read(0x82, 16)[3], 1);
  Remake(WithKnob([](UasSpec& s) { s.statusNewestFirst = true; }), true);
  Send(UasCommandIu(1, {0x00}));
  Send(UasCommandIu(1 + 1, {0x00}));
  EXPECT_EQ(Read(0x82, 16, nullptr, 1)[3], 1) << "each stream holds its own tag's IUs";
}

TEST_F(UasTransportTest, ExtraStreamsIgnoredAboveTheDevicesCount) {
  for (const bool ignored : {false, true}) {
    UasSpec spec;
    spec.extraStreamsIgnored = ignored;
    // Built by hand because Remake takes its pipes from the high-speed configuration, where the
    // stream count is 0. A count of 16 covers streams 0 to 15, so tag 15 is the last one answered
    // and tag 16 the first one beyond.
    UasPipes pipes = *FindUasPipes(kUasConfiguration);
    pipes.deviceStreams = 16;
    made_.emplace(spec, pipes, target_);
    made_->SetSuperSpeed(true);
    Send(UasCommandIu(15, {0x00}));
    Send(UasCommandIu(16, {0x00}));
    EXPECT_EQ(Read(0x82, 16, nullptr, 15).size(), 16u);
    DeviceReply reply;
    Read(0x82, 16, &reply, 16);
    EXPECT_EQ(reply.kind, ignored ? Kind::NoAnswer : Kind::Ack) << "stream 16 is the device's seventeenth";
  }
}

// Checks only that the parser accepts these fields, with the status given as a hex string and the
// count as a number. What each knob does is covered by the transport tests above.
TEST(UasBench, QueuedCommandKnobsAreRead) {
  const std::string bench = R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ], "devices": {
    "d": { "speed": "HS", "model": "msc", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 01 4B 00 01 00 00 00 01",
      "configurations": [ "09 02 20 00 01 01 00 80 32 09 04 00 00 02 08 06 50 00 07 05 81 02 00 02 00 07 05 02 02 00 02 00" ] },
      "msc": { "uas": { "taskSetFullStatus": "0x08", "commandPipeNakAfter": 8, "commandPipeNakWhenFull": true,
                        "statusNewestFirst": true, "extraStreamsIgnored": true } } } } })";
  EXPECT_NO_THROW((void)ParseBenchText(bench, "bench.json", "."));
}

}  // namespace
}  // namespace rigsim
