// TD 4.60 against a simulated UAC 3.0 device that serves the class-specific
// strings its profile names, with single requests twisted into the faults
// the test must catch.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <audiotests/class_string_requests.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace {

using namespace uac3test;

// A status that the liveness check returns to make recovery fail. The expected log lines print it
// as 0x80004000, so the two must change together.
constexpr RETURN_CODE kNoAnswer = static_cast<RETURN_CODE>(0x80004000u);

// An entity of `length` bytes whose last two bytes name `id`.
Bytes Named(uint8_t subtype, uint8_t entityId, uint16_t id, uint8_t length = 12) {
  // All bytes between the entity ID and the final two stay zero. The string ID is stored low byte
  // first: 0x0100 in 12 bytes puts 0x00 at offset 10 and 0x01 at offset 11. The length must be at
  // least 6, or the string ID would overwrite the entity ID at offset 3.
  Bytes d(length, 0);
  d[0] = length;
  d[1] = 0x24;
  d[2] = subtype;
  d[3] = entityId;
  d[length - 2] = static_cast<uint8_t>(id & 0xFF);
  d[length - 1] = static_cast<uint8_t>(id >> 8);
  return d;
}

// A processing unit of two sources with wProcessingDescrStr at 7 + 2 and
// nothing in its last two bytes.
Bytes ProcessingUnit(uint8_t entityId, uint16_t processingString) {
  // The list holds 16 bytes, matching the leading 0x10. Offset 6 gives two sources, offsets 7 and
  // 8 name them, and the string ID follows at 9 and 10. A reader that took the last two bytes, as
  // for the entities built by Named, would find zero.
  return {0x10, 0x24, 0x09, entityId, 0x02, 0x00, 0x02, 0x01, 0x02, static_cast<uint8_t>(processingString & 0xFF),
          static_cast<uint8_t>(processingString >> 8), 0, 0, 0, 0x00, 0x00};
}

// Builds a whole configuration: configuration descriptor, interface association, AudioControl
// interface, class header, then the entities in the order given. The interface number goes into
// both the association and the interface descriptor, and iInterface is the latter's last byte.
Bytes StringSet(const std::vector<Bytes>& entities, uint8_t iInterface = 0, uint8_t number = 0) {
  Bytes set = {0x09, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32};
  const auto add = [&set](const Bytes& d) { set.insert(set.end(), d.begin(), d.end()); };
  add(Iad(0x01, 0x01, 0x30, 1, number));
  add({0x09, 0x04, number, 0x00, 0x00, 0x01, 0x01, 0x30, iInterface});
  // The header receives the entities because its own total length covers them. Tests that cut the
  // set afterwards leave that count as it was.
  add(AcHeader(entities));
  for (const Bytes& e : entities) add(e);
  // The total length can be written only once everything is appended. It goes into bytes 2 and 3,
  // low byte first.
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// The strings a device serves, all with the same text and different IDs. An ID left out of the
// list is one the device refuses.
rigsim::Uac3Spec Strings(std::initializer_list<uint16_t> ids) {
  rigsim::Uac3Spec spec;
  for (uint16_t id : ids) spec.strings.push_back({0, id, "Speaker"});
  return spec;
}

// What a run leaves behind: the log, the requests in the order sent, one element in alive per
// liveness check, and the row numbers taken from the log.
struct StringOutcome {
  RecordingLog log;
  std::vector<tagTS_CONTROL_REQUEST> sent;
  std::vector<uint8_t> alive;
  std::vector<uint32_t> rows;
};

// Runs the test once against a device configured from the same set that the test walks. Twists
// replace single answers of the model, and alive is the status its liveness checks return, 0
// meaning that the device is still there.
StringOutcome StringRun(const Bytes& set, const rigsim::Uac3Spec& spec, const std::vector<Twist>& twists = {},
            RETURN_CODE alive = 0) {
  StringOutcome run;
  auto model = ConfiguredModel(set, spec);
  // The services write into run and call the model through references and pointers, so both have
  // to live until the test has returned.
  uac3::RequestServices device = Twisted(ServedBy(*model, nullptr, &run.alive), twists, &run.sent, alive);
  uac3::ClassSpecificStringRequestTest(run.log, device, set, 0);
  // Rows keep their logging order, so comparing the vector checks the sequence as well as the set
  // of failures.
  for (const Row& r : run.log.rows) run.rows.push_back(r.row);
  return run;
}

// The string ID travels in wValue, so this gives the IDs in the order in which they were
// requested.
std::vector<uint16_t> IdsAsked(const StringOutcome& run) {
  std::vector<uint16_t> ids;
  for (const tagTS_CONTROL_REQUEST& r : run.sent) ids.push_back(r.wValue);
  return ids;
}

TEST(ClassStringRequestTest, AGoodDeviceAnswersItsStringsAndStallsTheUnknownOne) {
  // Entity 9 names string 0 and must cause no request. Interface number 3 is used so that wIndex
  // differs from its default of 0 and shows where the number goes.
  const StringOutcome run = StringRun(StringSet({Named(0x02, 1, 0x0100), Named(0x0B, 9, 0), Named(0x0A, 40, 0x0102)}, 0, 3),
                          Strings({0x0100, 0x0102}));
  EXPECT_TRUE(run.rows.empty()) << testing::PrintToString(run.rows);
  EXPECT_EQ(run.log.Collected() & (TEST_STATUS_FAIL | TEST_STATUS_ABORT | TEST_STATUS_ERROR), 0u);
  // The unknown ID 9999 comes first, then the entities' strings in descriptor order.
  EXPECT_EQ(IdsAsked(run), (std::vector<uint16_t>{9999, 0x0100, 0x0102}));
  for (const tagTS_CONTROL_REQUEST& r : run.sent) {
    EXPECT_EQ(r.bRequest, 0x05);
    EXPECT_EQ(r.recipient, uac3::kRecipientInterface);
    EXPECT_EQ(r.direction, 1);
    EXPECT_EQ(r.wIndex, 0x0003);
    // Only 7 bytes are requested, so a longer string is cut by the device and judged by its length
    // field.
    EXPECT_EQ(r.inLength, 7);
  }
  EXPECT_NE(run.log.Find("The device responded correctly with a STALL."), nullptr);
  EXPECT_EQ(run.alive.size(), 1u);  // after the unknown ID
}

TEST(ClassStringRequestTest, TheInterfacesOwnStringIsAskedForWithTwoBytes) {
  // The interface's string is served under ID 4 here. It is asked for before the unknown ID, which
  // accounts for the two requests expected below.
  rigsim::Uac3Spec spec = Strings({});
  spec.strings.push_back({0, 4, "Audio"});
  const StringOutcome run = StringRun(StringSet({}, 4), spec);
  // Asserted, because the next lines index the first request.
  ASSERT_EQ(run.sent.size(), 2u);
  EXPECT_EQ(run.sent[0].wValue, 4);
  EXPECT_EQ(run.sent[0].inLength, 2);
  EXPECT_TRUE(run.rows.empty());
}

// The device answers the class-specific string request for its
// AudioControl interface's iInterface with that standard string's text.
TEST(ClassStringRequestTest, TheDeviceServesTheInterfacesOwnStringAsAClassString) {
  const Bytes set = StringSet({}, 2);
  rigsim::DescriptorSet descriptors;
  descriptors.device = DeviceDescriptor(1);
  descriptors.configurations = {set};
  // A standard string descriptor of 12 bytes: two of head and five UTF-16 characters of two bytes
  // each. The Uac3Spec below is empty, so the answer can come only from this entry.
  descriptors.strings[2] = {0x0C, 0x03, 'S', 0, 'p', 0, 'e', 0, 'a', 0, 'k', 0};
  rigsim::Uac3Model model("uac3", rigsim::UsbSpeed::High, descriptors, rigsim::Uac3Spec{});
  // The model is driven by hand through the usual USB order: attach, reset, address, then
  // SET_CONFIGURATION with value 1. That request carries no data, hence the empty span.
  model.OnAttach(rigsim::UsbSpeed::High);
  model.OnBusReset();
  model.OnAddress(3);
  std::span<uint8_t> none;
  model.Control({0x00, 9, 1, 0, 0}, none);
  StringOutcome run;
  uac3::RequestServices device = Twisted(ServedBy(model, nullptr, &run.alive), {}, &run.sent);
  uac3::ClassSpecificStringRequestTest(run.log, device, set, 0);
  EXPECT_TRUE(run.log.rows.empty());
  std::array<uint8_t, 16> answer{};
  // 0xA1 marks a class request to an interface with data towards the host. The fields after the
  // request code are string ID 2, interface 0 and room for 16 bytes.
  rigsim::SetupPacket setup{0xA1, 0x05, 2, 0, 16};
  const rigsim::DeviceReply reply = model.Control(setup, answer);
  ASSERT_EQ(reply.kind, rigsim::DeviceReply::Kind::Ack);
  // Four bytes of head and one byte for each of the five characters, where the standard descriptor
  // took two per character.
  EXPECT_EQ(reply.length, 9u);
  EXPECT_EQ(std::string(answer.begin() + 4, answer.begin() + 9), "Speak");
  EXPECT_EQ(answer[2], 0x23);
  // Another ID, or the interface's own on another interface, is refused.
  setup.wValue = 3;
  EXPECT_EQ(model.Control(setup, answer).kind, rigsim::DeviceReply::Kind::Stall);
  // The ID is put back to the served one, so that the second refusal can only be due to the
  // interface number.
  setup.wValue = 2;
  setup.wIndex = 1;
  EXPECT_EQ(model.Control(setup, answer).kind, rigsim::DeviceReply::Kind::Stall);
}

// With iInterface 0 the request for the interface's own string is left out and the unknown ID is
// the sole one sent.
TEST(ClassStringRequestTest, AnInterfaceStringOfZeroIsNotAskedFor) {
  const StringOutcome run = StringRun(StringSet({}, 0), Strings({}));
  EXPECT_EQ(IdsAsked(run), std::vector<uint16_t>{9999});
}

// One case: the entities and iInterface that shape the descriptors, the twists that alter answers,
// and then the expected rows, requested IDs and number of liveness checks. The name becomes part
// of the test's name, so it must be unique and made of letters, digits and underscores.
struct StringFault {
  const char* name;
  std::vector<Bytes> entities;
  uint8_t iInterface;
  std::vector<Twist> twists;
  std::vector<uint32_t> rows;
  std::vector<uint16_t> asked;
  size_t aliveChecks;
};

class ClassStringFaultTest : public testing::TestWithParam<StringFault> {};

TEST_P(ClassStringFaultTest, LogsItsRows) {
  const StringFault& c = GetParam();
  // The device always serves 0x0100 and 200. A case that needs a refusal either twists one of
  // these or names an ID outside them, such as 5 or 254.
  const StringOutcome run = StringRun(StringSet(c.entities, c.iInterface), Strings({0x0100, 200}), c.twists);
  EXPECT_EQ(run.rows, c.rows);
  EXPECT_EQ(IdsAsked(run), c.asked);
  EXPECT_EQ(run.alive.size(), c.aliveChecks);
  EXPECT_EQ(run.log.Collected() & TEST_STATUS_ABORT, 0u);
}

// A string request answered with `answer` (cut to wLength).
Twist Answer(uint16_t id, Bytes answer) {
  // The ID is split into its two bytes: 9999 is 0x270F and becomes 0x27 and 0x0F. The fourth value
  // is false to send the given bytes; Refuse sets it to true and sends none.
  return {static_cast<uint8_t>(id >> 8), 0x05, true, false, std::move(answer), static_cast<uint8_t>(id & 0xFF)};
}
Twist Refuse(uint16_t id) { return {static_cast<uint8_t>(id >> 8), 0x05, true, true, {}, static_cast<uint8_t>(id & 0xFF)}; }

// One liveness check follows the unknown ID, and each refused string adds another, hence 1 or 2.
// Row 580 stands for a low ID: 200 is served and logs it alone, while 254 is also refused and adds
// 577, 578, 43 and 39. Row 582 stands for a string shorter than it should be: an answer that
// announces 30 bytes must fill the 7 requested, so 5 fail, whereas 5 announced and 5 sent pass. An
// answer too short to hold the length field fails as well.
INSTANTIATE_TEST_SUITE_P(
    Faults, ClassStringFaultTest,
    testing::Values(
        StringFault{"unknown_id_answered", {}, 0, {Answer(9999, {7, 0, 0x23, 0, 'A', 'B', 'C'})}, {581}, {9999}, 1},
        StringFault{"own_string_refused", {}, 5, {}, {577}, {5, 9999}, 2},
        // An ID below 255 is still asked for.
        StringFault{"id_200", {Named(0x07, 12, 200)}, 0, {}, {580}, {9999, 200}, 1},
        StringFault{"id_254_unserved", {Named(0x07, 12, 254)}, 0, {}, {580, 577, 578, 43, 39}, {9999, 254}, 2},
        StringFault{"entity_string_refused", {Named(0x02, 1, 0x0100)}, 0, {Refuse(0x0100)}, {577, 578, 43, 39},
                    {9999, 0x0100}, 2},
        StringFault{"entity_string_cut", {Named(0x02, 1, 0x0100)}, 0, {Answer(0x0100, {30, 0, 0x23, 0, 'M'})}, {582},
                    {9999, 0x0100}, 1},
        StringFault{"entity_string_short_and_whole", {Named(0x02, 1, 0x0100)}, 0, {Answer(0x0100, {5, 0, 0x23, 0, 'M'})},
                    {}, {9999, 0x0100}, 1},
        StringFault{"entity_string_one_byte", {Named(0x02, 1, 0x0100)}, 0, {Answer(0x0100, {5})}, {582},
                    {9999, 0x0100}, 1},
        StringFault{"entity_string_empty", {Named(0x02, 1, 0x0100)}, 0, {Answer(0x0100, {})}, {582}, {9999, 0x0100}, 1},
        // An entity of ID 0 names no string; a processing unit its wProcessingDescrStr.
        StringFault{"no_string", {Named(0x07, 12, 0)}, 0, {}, {}, {9999}, 1},
        StringFault{"processing_second_candidate", {ProcessingUnit(30, 0x0100)}, 0, {}, {}, {9999, 0x0100}, 1},
        StringFault{"processing_second_candidate_200", {ProcessingUnit(30, 200)}, 0, {}, {}, {9999, 200}, 1},
        StringFault{"processing_none", {ProcessingUnit(30, 0)}, 0, {}, {}, {9999}, 1},
        // Descriptors outside the entity subtypes (02h, an input terminal, to
        // 10h, a power domain) are passed over: a second header, 11h.
        StringFault{"subtype_10", {Named(0x10, 50, 0x0100)}, 0, {}, {}, {9999, 0x0100}, 1},
        StringFault{"subtype_01", {Named(0x01, 50, 0x0100)}, 0, {}, {}, {9999}, 1},
        StringFault{"subtype_11", {Named(0x11, 50, 0x0100)}, 0, {}, {}, {9999}, 1}),
    [](const testing::TestParamInfo<StringFault>& info) { return std::string(info.param.name); });

TEST(ClassStringRequestTest, EveryAudioControlInterfaceIsWalked) {
  Bytes set = StringSet({Named(0x02, 1, 0x0100)});
  // A second AudioControl interface, number 2, with its own header and an entity naming the same
  // string. The unknown ID and the string are therefore requested once per interface, and the
  // third request carries wIndex 2.
  const Bytes second = Concat({{0x09, 0x04, 0x02, 0x00, 0x00, 0x01, 0x01, 0x30, 0x00}, AcHeader({Named(0x02, 1, 0x0100)}),
                               Named(0x02, 1, 0x0100)});
  set.insert(set.end(), second.begin(), second.end());
  // Rewriting the low byte alone is enough while the set stays below 256 bytes.
  set[2] = static_cast<uint8_t>(set.size());
  const StringOutcome run = StringRun(set, Strings({0x0100}));
  EXPECT_EQ(IdsAsked(run), (std::vector<uint16_t>{9999, 0x0100, 9999, 0x0100}));
  EXPECT_EQ(run.sent[2].wIndex, 0x0002);
}

TEST(ClassStringRequestTest, AnInterfaceWithoutHeaderEndsTheTest) {
  Bytes set = StringSet({Named(0x02, 1, 0x0100)});
  // The offset skips the configuration descriptor (9), the association (8) and the interface
  // descriptor (9), and lands on the header's subtype byte at offset 2.
  set[9 + 8 + 9 + 2] = 0x02;  // the header becomes an input terminal
  const StringOutcome run = StringRun(set, Strings({0x0100}));
  EXPECT_EQ(run.log.lines.back().text, "Class specific Header Descriptor is not found.");
  EXPECT_EQ(run.log.lines.back().status, TEST_STATUS_ABORT);
}

// A header that counts 12 bytes more than its entities: the next AudioControl
// interface's descriptors lie inside its wTotalLength. They are passed over
// (no entity among them) and that interface is walked in its turn.
TEST(ClassStringRequestTest, ADescriptorOfAnotherTypeInsideTheBlockIsPassedOver) {
  const Bytes second = Concat({{0x09, 0x04, 0x02, 0x00, 0x00, 0x01, 0x01, 0x30, 0x00}, AcHeader({})});
  Bytes cut = StringSet({Named(0x02, 1, 0x0100), Named(0x02, 2, 0x0100)});
  // Named makes 12-byte entities by default, so this removes exactly the last one.
  cut.resize(cut.size() - 12);  // the second terminal is gone, the header still counts it
  cut.insert(cut.end(), second.begin(), second.end());
  cut[2] = static_cast<uint8_t>(cut.size());
  const StringOutcome run = StringRun(cut, Strings({0x0100}));
  // The string ID appears once because just one terminal is left. The final 9999 belongs to the
  // second interface, whose header lists no entities.
  EXPECT_EQ(IdsAsked(run), (std::vector<uint16_t>{9999, 0x0100, 9999}));
  EXPECT_TRUE(run.rows.empty());
}

// A header whose wTotalLength reaches past the set: a descriptor is missing
// before it is used up, and the test ends after the entities it found.
TEST(ClassStringRequestTest, ABlockThatReachesPastTheSetEndsTheTest) {
  Bytes set = StringSet({Named(0x02, 1, 0x0100), Named(0x02, 2, 0x0100)});
  set.resize(set.size() - 12);  // the second terminal is gone, the header still counts it
  // The configuration's own length is corrected to the shortened set, which leaves the header's
  // count as the one that reaches too far.
  set[2] = static_cast<uint8_t>(set.size());
  const StringOutcome run = StringRun(set, Strings({0x0100}));
  EXPECT_EQ(IdsAsked(run), (std::vector<uint16_t>{9999, 0x0100}));
  EXPECT_TRUE(run.rows.empty());
}

TEST(ClassStringRequestTest, WithoutAnyInterfaceTheTestEnds) {
  // A configuration descriptor alone: total length 9 and no interfaces. The test has to end before
  // sending anything, even the unknown ID.
  const Bytes set = {0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32};
  const StringOutcome run = StringRun(set, Strings({}));
  EXPECT_EQ(run.log.lines.back().text, "Interface descriptor is not present.");
  EXPECT_TRUE(run.sent.empty());
}

TEST(ClassStringRequestTest, AFailedRecoveryNamesTheStringAndEndsTheTest) {
  // The unknown ID is refused and the check after it fails, so the entity's string is not
  // requested. The status in the message is the string ID: 0x270F is 9999.
  const StringOutcome after9999 = StringRun(StringSet({Named(0x02, 1, 0x0100)}), Strings({0x0100}), {}, kNoAnswer);
  EXPECT_EQ(after9999.log.lines.back().text, "Could not recover the device 0x80004000. (Status = 0x0000270F)");
  EXPECT_EQ(after9999.sent.size(), 1u);
  // The interface's own string 6 is not served, so the failure comes one step earlier, before the
  // unknown ID is sent.
  const StringOutcome afterOwn = StringRun(StringSet({}, 6), Strings({}), {}, kNoAnswer);
  EXPECT_EQ(afterOwn.log.lines.back().text, "Could not recover the device 0x80004000. (Status = 0x00000006)");
  EXPECT_EQ(afterOwn.sent.size(), 1u);
}

TEST(ClassStringRequestTest, AFailedRecoveryAfterAnEntityStringEndsTheTest) {
  // Neither entity string is served, so the first one is refused and leads to a second liveness
  // check.
  auto model = ConfiguredModel(StringSet({Named(0x02, 1, 0x0100), Named(0x02, 2, 0x0101)}), Strings({}));
  StringOutcome run;
  size_t checks = 0;
  uac3::RequestServices device = ServedBy(*model, &run.sent);
  // The first check, after the unknown ID, passes and the second, after string 0x0100, fails.
  // StringRun takes one status for all checks, so the function is replaced by a counting one. The
  // counter is captured by reference and must outlive the device.
  device.checkAlive = [&checks](uint8_t) { return ++checks == 2 ? kNoAnswer : RETURN_CODE{0}; };
  uac3::ClassSpecificStringRequestTest(run.log, device, StringSet({Named(0x02, 1, 0x0100), Named(0x02, 2, 0x0101)}),
                                       0);
  EXPECT_EQ(run.log.lines.back().text, "Could not recover the device 0x80004000. (Status = 0x00000100)");
  // The unknown ID and 0x0100 were sent; the second entity's string 0x0101 was not.
  EXPECT_EQ(run.sent.size(), 2u);
}

}  // namespace
