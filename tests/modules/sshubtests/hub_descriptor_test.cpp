// TD 10.08 over an annotated hub descriptor and its corrupt variants, the
// ports it announces and the one past them, what the operator says of the
// physical hub, and a second descriptor that must not be there.
#include <gtest/gtest.h>

#include <corekit/exceptions.h>
#include <sshubtests/checks.h>

#include "fake_hub.h"
#include "fake_operator.h"
#include "recording_log.h"

namespace {

using namespace sshub;
using ssdevtest::Bytes;
using ssdevtest::RecordingLog;

// bLength 12, type 2A, 4 ports, wHubCharacteristics 0x0009 (individual power
// switching, per-port over-current protection), bPwrOn2PwrGood 0x32,
// bHubContrCurrent 0x64, bHubHdrDecLat 0, wHubDelay 100 ns, DeviceRemovable 0.
Bytes HubDescriptor() { return {0x0C, 0x2A, 0x04, 0x09, 0x00, 0x32, 0x64, 0x00, 0x64, 0x00, 0x00, 0x00}; }

// Stores the value low byte first, the byte order of the descriptor's word fields: 400 (0x0190) at
// 8 becomes 0x90, 0x01. Nothing checks the index, so at + 1 must lie inside the 12 bytes; the
// callers use 8 for wHubDelay and 10 for DeviceRemovable.
void SetWord(Bytes& d, size_t at, uint16_t value) {
  d[at] = static_cast<uint8_t>(value & 0xFF);
  d[at + 1] = static_cast<uint8_t>(value >> 8);
}

// What one run leaves behind. The operator's answers have to be filled in before RunOn, since the
// questions are asked during the run; log, status and asked questions add up, so a second run
// needs a fresh Outcome.
struct Outcome {
  RecordingLog log;
  checkkit::TestStatusWord status;
  sshubtest::FakeOperator op;
  bool aborted = false;
  std::string abortText;
};

// The hub as a variant bends it. The port count announced in descriptor[2] and the number of ports
// that answer are set apart, so a test can make them disagree; a test that raises the announced
// count has to raise modelPorts too, or the ports in between STALL and bring row 855.
struct StandInHub {
  Bytes descriptor = HubDescriptor();
  uint8_t modelPorts = 4;  // ports that answer GetPortStatus
  // A STALL is the passing answer here; a length such as 12 means a second descriptor exists and
  // gives row 902.
  RETURN_CODE secondDescriptor = kStall;
  // The result reported for the descriptor read, independent of the bytes copied, so a failed or
  // short read can be played with a good descriptor in the buffer.
  RETURN_CODE read = 12;
  // Asked before the fake hub's own answer; returning nothing lets the hub answer as usual.
  std::function<std::optional<RETURN_CODE>(const Setup&, std::span<uint8_t>)> override;
};

// Runs the test once against a hub built for this call. The services hold references to the local
// fake and to the caller's hub and Outcome, so they must not outlive the call. A
// KXRunTimeException becomes part of the Outcome; another exception type passes through to the
// test framework.
void RunOn(Outcome& run, const StandInHub& hub) {
  sshubtest::FakeHub fake(hub.modelPorts);
  fake.override = hub.override;
  HubDescriptorServices services;
  services.readDescriptor = [&](std::span<uint8_t> into) {
    // Bounded by both sizes, so a small buffer is not overrun and the descriptor is not read past
    // its end.
    std::copy_n(hub.descriptor.begin(), std::min(into.size(), hub.descriptor.size()), into.begin());
    return hub.read;
  };
  // Access takes its port count from modelPorts, not from the descriptor. A request for a port
  // above it gets a STALL, which is what the probe one past the announced count should meet.
  services.hub = fake.Access();
  services.readSecondDescriptor = [&] { return hub.secondDescriptor; };
  services.prompts = run.op.Prompts();
  try {
    RunHubDescriptorTest(run.log, run.status, services);
  } catch (const KXRunTimeException& e) {
    run.aborted = true;
    run.abortText = e.what();
  }
}

// One change to a good hub and what must come of it. Rows are compared as a whole list, so order
// and repeats count, and an empty list means no row may be logged. A null line skips the text
// check.
struct HubVariant {
  const char* name;
  std::function<void(StandInHub&)> corrupt;
  std::vector<uint32_t> rows;
  const char* line = nullptr;
  // Replies by exact question text. A question left out is answered Yes, except the compound one,
  // which the test body sets to No.
  std::map<std::string, bool> answers = {};
};

class HubDescriptorVariantTest : public testing::TestWithParam<HubVariant> {};

TEST_P(HubDescriptorVariantTest, EachFaultFailsWithItsRow) {
  const HubVariant& v = GetParam();
  StandInHub hub;
  v.corrupt(hub);
  Outcome run;
  run.op.answers = v.answers;
  // try_emplace leaves a variant's own answer alone. Without this default the fake operator would
  // say Yes, and the good descriptor, whose bit 2 is clear, would log row 860.
  run.op.answers.try_emplace("Is the Enhanced SuperSpeed portion of the hub part of a compound device?", false);
  RunOn(run, hub);
  // An abort ends the run early, so the rows below would be incomplete and comparing them would
  // mislead.
  ASSERT_FALSE(run.aborted) << run.abortText;
  EXPECT_EQ(run.log.usb3, v.rows) << v.name;
  // The rows of the operator's port types set no fail bit of their own.
  const bool failBit = !v.rows.empty() && v.rows != std::vector<uint32_t>{732} && v.rows != std::vector<uint32_t>{757};
  // For example {732} expects the bit clear although a row was logged, while {876, 1025} expects
  // it set.
  EXPECT_EQ(run.status.Failed(), failBit) << v.name;
  if (v.line != nullptr) {
    EXPECT_TRUE(run.log.Has(v.line)) << v.name;
  }
}

// These must match the asked text character for character: the fake operator looks answers up by
// the whole string, and a miss silently counts as Yes.
const char* const kCompound = "Is the Enhanced SuperSpeed portion of the hub part of a compound device?";
const char* const kTypeA = "Does the Hub Under Test have any USB Type-A Downstream Facing Ports?";
const char* const kTypeC = "Does the Hub Under Test have any USB Type-C Downstream Facing Ports?";
const char* const kSwitching = "Does the hub support power-switching?";

// Most variants edit byte 3, the low byte of wHubCharacteristics, starting from 0x09. Bits 1:0 are
// the power switching mode, bit 2 the compound bit, bits 4:3 the over-current mode. So 0x0A is
// mode 2 with the rest kept, 0x0D adds the compound bit, 0x08 is ganged, 0x01 is global
// over-current, 0x11 and 0x19 are no over-current protection, and 0x29 sets reserved bit 5.
INSTANTIATE_TEST_SUITE_P(
    Variants, HubDescriptorVariantTest,
    testing::Values(
        HubVariant{"good", [](StandInHub&) {}, {}, "Hub Descriptor length = 0x0c."},
        HubVariant{"bLength 0x0B", [](StandInHub& h) { h.descriptor[0] = 0x0B; }, {853}, "Incorrect hub descriptor length : 0x0b\n"},
        HubVariant{"type 0x29", [](StandInHub& h) { h.descriptor[1] = 0x29; }, {854}, "Incorrect hub descriptor type : 0x29\n"},
        HubVariant{"switching mode 2", [](StandInHub& h) { h.descriptor[3] = 0x0A; }, {858},
                "Invalid power switching mode : 0x02, Bit 1 in the wHubCharacteristics field is reserved and shall "
                "never be 1\n"},
        HubVariant{"switching mode 3", [](StandInHub& h) { h.descriptor[3] = 0x0B; }, {858}},
        HubVariant{"compound bit without a compound device", [](StandInHub& h) { h.descriptor[3] = 0x0D; }, {859},
                "Bit 2 in the wHubCharacteristics field must be 0 if the hub is not part of a compound device."},
        HubVariant{"a compound device without its bit", [](StandInHub&) {}, {860},
                "Bit 2 in the wHubCharacteristics field must be 1 if the hub is part of a compound device.",
                {{kCompound, true}}},
        HubVariant{"the compound bit of a compound device", [](StandInHub& h) { h.descriptor[3] = 0x0D; }, {}, nullptr,
                {{kCompound, true}}},
        // Ganged power switching asks for Type-A ports; per-hub and no
        // over-current protection ask for Type-C ports.
        HubVariant{"ganged without Type-A ports", [](StandInHub& h) { h.descriptor[3] = 0x08; }, {732}, nullptr, {{kTypeA, false}}},
        HubVariant{"ganged with Type-A ports", [](StandInHub& h) { h.descriptor[3] = 0x08; }, {}, nullptr, {{kTypeA, true}}},
        HubVariant{"global over-current with Type-C ports", [](StandInHub& h) { h.descriptor[3] = 0x01; }, {757},
                "Hub Under Test has PER HUB (GLOBAL) Over-Current Protection.", {{kTypeC, true}}},
        HubVariant{"no over-current protection with Type-C ports", [](StandInHub& h) { h.descriptor[3] = 0x11; }, {757},
                "Hub Under Test does not support Over-Current Protection.", {{kTypeC, true}}},
        HubVariant{"no over-current protection, Type-A only", [](StandInHub& h) { h.descriptor[3] = 0x19; }, {}, nullptr,
                {{kTypeC, false}}},
        HubVariant{"reserved bit 5", [](StandInHub& h) { h.descriptor[3] = 0x29; }, {864},
                "Bits 15:5 in the wHubCharacteristics field are reserved and must be 0\n"},
        HubVariant{"reserved bit 15", [](StandInHub& h) { h.descriptor[4] = 0x80; }, {864}},
        HubVariant{"no power switching, a power-on time", [](StandInHub&) {}, {866},
                "bPwrOn2PwrGood must be 0 if the hub does not support power-switching\n", {{kSwitching, false}}},
        HubVariant{"no power switching, no power-on time", [](StandInHub& h) { h.descriptor[5] = 0; }, {}, nullptr,
                {{kSwitching, false}}},
        HubVariant{"bHubHdrDecLat 7", [](StandInHub& h) { h.descriptor[7] = 7; }, {}},
        HubVariant{"bHubHdrDecLat 10", [](StandInHub& h) { h.descriptor[7] = 0x0A; }, {}},
        // The limit is 0x0A; the message names 0x04.
        HubVariant{"bHubHdrDecLat 11", [](StandInHub& h) { h.descriptor[7] = 0x0B; }, {869},
                "bHubHdrDecLat field must be between 0 and 0x04H\n"},
        HubVariant{"wHubDelay 400", [](StandInHub& h) { SetWord(h.descriptor, 8, 400); }, {}},
        HubVariant{"wHubDelay 401", [](StandInHub& h) { SetWord(h.descriptor, 8, 401); }, {871},
                "wHubDelay field must have a maximum value of 400ns \n"},
        HubVariant{"wHubDelay 1", [](StandInHub& h) { SetWord(h.descriptor, 8, 1); }, {}},
        HubVariant{"wHubDelay 0", [](StandInHub& h) { SetWord(h.descriptor, 8, 0); }, {875}, "wHubDelay field must be greater than 0."},
        HubVariant{"DeviceRemovable bit 0", [](StandInHub& h) { SetWord(h.descriptor, 10, 0x0001); }, {874},
                "Invalid device-removable value for wDeviceRemovable bit 0 (should be 0)  : 1\n"},
        HubVariant{"DeviceRemovable port 4 of 4", [](StandInHub& h) { SetWord(h.descriptor, 10, 0x0010); }, {},
                "wDeviceRemovable = 0x0010\n"},
        HubVariant{"DeviceRemovable port 5 of 4", [](StandInHub& h) { SetWord(h.descriptor, 10, 0x0020); }, {874},
                "Hub Descriptor reports invalid inaccessible port : 15\n"},
        HubVariant{"DeviceRemovable port 15 of 14",
                [](StandInHub& h) {
                  // With 14 ports bit 15 is the single bit past the count, the upper edge of the
                  // bitmap check.
                  h.descriptor[2] = 14;
                  h.modelPorts = 14;
                  SetWord(h.descriptor, 10, 0x8000);
                },
                {874}, "Hub Descriptor reports invalid inaccessible port : 15\n"},
        HubVariant{"15 ports, every bit a port",
                [](StandInHub& h) {
                  // Bits 1 to 15 all belong to ports and bit 0 stays clear, so nothing is left
                  // over to report.
                  h.descriptor[2] = 15;
                  h.modelPorts = 15;
                  SetWord(h.descriptor, 10, 0xFFFE);
                },
                {}},
        HubVariant{"16 ports",
                [](StandInHub& h) {
                  // One more than the bitmap has port bits for. The count itself is the fault,
                  // with two rows, and 0x8000 adds no row 874.
                  h.descriptor[2] = 16;
                  h.modelPorts = 16;
                  SetWord(h.descriptor, 10, 0x8000);
                },
                {876, 1025}, "bNbrPorts field must be be less than or equal to nMaxHubPorts.\n"},
        HubVariant{"port 5 answers", [](StandInHub& h) { h.modelPorts = 5; }, {855}, "GetPortStatus failed on port #5."},
        // Port 5 acknowledged with no data is still an answer, not an error.
        HubVariant{"port 5 answers with no data", [](StandInHub& h) {
                  // The return type is spelled out because the two returns differ in type and
                  // could not be deduced.
                  h.override = [](const Setup& s, std::span<uint8_t>) -> std::optional<RETURN_CODE> {
                    if (s.wIndex == 5) return RETURN_CODE{0};
                    return std::nullopt;
                  };
                },
                {855}, "GetPortStatus failed on port #5."},
        HubVariant{"port 3 fails", [](StandInHub& h) {
                  // Port 3 lies within the announced four, so here an error is the fault, where
                  // past the count a STALL is expected.
                  h.override = [](const Setup& s, std::span<uint8_t>) -> std::optional<RETURN_CODE> {
                    if (s.wIndex == 3) return static_cast<RETURN_CODE>(0x80004008u);
                    return std::nullopt;
                  };
                },
                {855}, "GetPortStatus failed on port #3."},
        HubVariant{"port 5 times out", [](StandInHub& h) {
                  // Port 5 must fail with a STALL; another error gives the same row 855 but a
                  // different line, carrying the code.
                  h.override = [](const Setup& s, std::span<uint8_t>) -> std::optional<RETURN_CODE> {
                    if (s.wIndex == 5) return static_cast<RETURN_CODE>(0x80004007u);
                    return std::nullopt;
                  };
                },
                {855}, "GetPortStatus:  unexpected error on port #5.  (0x80004007)"},
        HubVariant{"a second descriptor", [](StandInHub& h) { h.secondDescriptor = 12; }, {902}}),
    [](const testing::TestParamInfo<HubVariant>& info) { return "HubVariant" + std::to_string(info.index); });

// One stray bit gives a line for each bit past the count, 5 to 15, which makes eleven, but a
// single row 874. That is why the variant table can look for port 15 when bit 5 is set.
TEST(HubDescriptorTest, ElevenLinesForThePortsPastTheCount) {
  StandInHub hub;
  SetWord(hub.descriptor, 10, 0x0020);
  Outcome run;
  run.op.answers[kCompound] = false;
  RunOn(run, hub);
  EXPECT_EQ(run.log.CountContaining("Hub Descriptor reports invalid inaccessible port : "), 11u);
  EXPECT_TRUE(run.log.Has("Hub Descriptor reports invalid inaccessible port : 5\n"));
  EXPECT_EQ(run.log.usb3, std::vector<uint32_t>{874});
}

// The same bitmap that fails with 14 ports brings no complaint here. The port probe still goes one
// past the count, to 17, which the 16-port fake answers with a STALL.
TEST(HubDescriptorTest, SixteenPortsSkipTheBitmapCheck) {
  StandInHub hub;
  hub.descriptor[2] = 16;
  hub.modelPorts = 16;
  SetWord(hub.descriptor, 10, 0x8000);
  Outcome run;
  run.op.answers[kCompound] = false;
  RunOn(run, hub);
  EXPECT_EQ(run.log.CountContaining("invalid inaccessible port"), 0u);
  EXPECT_TRUE(run.log.Has("Checking port #17 (invalid port:  should STALL)."));
}

TEST(HubDescriptorTest, QuestionsFollowTheCharacteristics) {
  StandInHub hub;  // individual switching, per-port over-current: no port-type question
  Outcome run;
  // No answers are set, so the compound question gets a Yes and the rows are not those of a good
  // hub; this test looks at the questions and the mode line alone.
  RunOn(run, hub);
  EXPECT_EQ(run.op.asked, (std::vector<std::string>{kCompound, kSwitching}));
  EXPECT_TRUE(run.log.Has("Power Switch mode = Individual or Multiple Ganged\n"));
  // Mode 0 in bits 1:0 brings the Type-A question and mode 0 in bits 4:3 the Type-C one, both
  // between the two questions asked before.
  hub.descriptor[3] = 0x00;  // ganged, global
  Outcome ganged;
  RunOn(ganged, hub);
  EXPECT_EQ(ganged.op.asked, (std::vector<std::string>{kCompound, kTypeA, kTypeC, kSwitching}));
  EXPECT_TRUE(ganged.log.Has("Power Switch mode = Single Ganged\n"));
}

TEST(HubDescriptorTest, AnUnreadableDescriptorOrNoHubAborts) {
  StandInHub hub;
  // The buffer still receives a good descriptor, so the abort comes from the return code.
  hub.read = static_cast<RETURN_CODE>(0x80004008u);
  Outcome run;
  RunOn(run, hub);
  EXPECT_TRUE(run.aborted);
  EXPECT_EQ(run.abortText, "Couldn't get Hub descriptor.");
  // The abort bit is set on the status as well as the exception thrown.
  EXPECT_TRUE(run.status.Aborted());
  // A short read is no descriptor.
  StandInHub shortRead;
  // Nine is not an error code, so the test has to compare the length with the 12 bytes it needs.
  shortRead.read = 9;
  Outcome second;
  RunOn(second, shortRead);
  EXPECT_TRUE(second.aborted);

  Outcome notHub;
  HubDescriptorServices services;
  // Called directly because RunOn has no way to clear isHub.
  services.isHub = false;
  EXPECT_THROW(RunHubDescriptorTest(notHub.log, notHub.status, services), KXRunTimeException);
}

}  // namespace
