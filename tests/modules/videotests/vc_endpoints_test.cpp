// The endpoint descriptor checks over annotated configurations and their
// corrupt variants, and the bulk endpoint test's own preparation over
// stand-in services.
#include <gtest/gtest.h>
#include <videotests/vc_endpoints.h>

#include "vc_entity_fixtures.h"

namespace {

using namespace uvctest;
using uvc::BlockView;

using EndpointCheck = void (*)(uvc::VideoLog&, TEST_STATUS&, const BlockView&, uint16_t);

// Class-specific interrupt endpoint descriptor: type 25h, subtype 03h, wMaxTransferSize 16. The
// class check looks for it behind the standard interrupt endpoint.
const Bytes kClassInterrupt = {5, 0x25, 0x03, 16, 0};
// SuperSpeed endpoint companion, type 30h. It may stand between an interrupt endpoint and its
// class-specific descriptor, and the class check must look past it.
const Bytes kCompanion = {6, 0x30, 0, 0, 16, 0};

// One collection: VC interface 0 declaring `declared` endpoints, its header
// (input terminal 1, output terminal 2), then `control` (its endpoints);
// streaming interface 1 with alternate setting 1 carrying `streaming`.
Bytes EndpointCollection(uint8_t declared, const Bytes& control,
                         const Bytes& streaming = Endpoint(0x81, 0x05, 512, 1)) {
  // These take 8 + 9 = 17 bytes, the entity length handed to ControlHeader below; a change to one
  // needs the same change to the other.
  const Bytes entities = Concat({VcInput(1), VcOutput(2, 1)});
  // `declared` goes only into the interface descriptor and is not matched with the endpoints in
  // `control`, which is how cases build a wrong count. An empty `streaming` leaves alternate
  // setting 1 without an endpoint descriptor.
  return Configuration(2, {Association(0, 2), VideoControl(0, declared), ControlHeader(17, {1}), entities, control,
                           VideoStreaming(1), VideoStreaming(1, 1, 1), streaming});
}
// Has to stay below kClassInterrupt: both are built at run time, in their order of definition
// within the file.
const Bytes kStatusEndpoint = Concat({Endpoint(0x83, 0x03), kClassInterrupt});

// Each case carries the check it runs, so one test body serves all four checks. The rows are an
// exact ordered list, and an empty list means the configuration passes.
struct EndpointCase {
  const char* name;
  EndpointCheck check;
  Bytes configuration;
  std::vector<uint32_t> rows;
  const char* line = nullptr;  // a line the case must log
};

// Instantiated once for each check. Names such as "good" repeat between the suites, which works
// because the suite prefix is part of the full test name.
class EndpointCheckTest : public testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointCheckTest, LogsItsRowsAndMarksTheStatusWord) {
  const EndpointCase& c = GetParam();
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  c.check(log, status, BlockView(c.configuration), static_cast<uint16_t>(c.configuration.size()));
  EXPECT_EQ(log.rows, c.rows);
  // A check adds the fail bit to the caller's status word and keeps the bits already there.
  // Without rows the word has to come back unchanged.
  EXPECT_EQ(status, c.rows.empty() ? TEST_STATUS_SUCCESS : (TEST_STATUS_SUCCESS | TEST_STATUS_FAIL));
  if (c.line != nullptr) {
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
}

constexpr EndpointCheck kStandard = uvc::CheckStandardInterruptEndpoints;
constexpr EndpointCheck kClass = uvc::CheckClassInterruptEndpoints;
constexpr EndpointCheck kIsochronous = uvc::CheckIsochronousEndpoints;
constexpr EndpointCheck kBulk = uvc::CheckBulkEndpoints;

// A video function with no interface association. The standard interrupt check finds no video
// control interface and logs no row, while the isochronous check still judges the endpoint, whose
// attributes 01h give row 671.
Bytes BareInterfaces() {
  return Configuration(2, {VideoControl(0), ControlHeader(17, {1}), VcInput(1), VcOutput(2, 1), kStatusEndpoint,
                           VideoStreaming(1, 1, 1), Endpoint(0x81, 0x01, 512, 1)});
}

// The low two attribute bits choose the type, so 07h still counts as interrupt and gets 615 for
// the extra bit. Address 03h lacks the IN bit (613), A3h sets a bit of D6..4 (614), and 8Fh is a
// good IN endpoint 15. An eighth byte gives 612. An interrupt endpoint in second place gives 550
// alone, although its address 23h and attributes 07h would otherwise earn rows too. In
// declared_2_one_found, `streaming` is empty so that the configuration holds a single endpoint.
INSTANTIATE_TEST_SUITE_P(
    StandardInterrupt, EndpointCheckTest,
    testing::Values(
        EndpointCase{"good",
                     kStandard,
                     EndpointCollection(1, kStatusEndpoint),
                     {},
                     "StandardVC Interrupt endpoint Descriptor bmAttributes: 0x03\n"},
        EndpointCase{"none_is_optional",
                     kStandard,
                     EndpointCollection(0, {}, {}),
                     {},
                     "There is no Status Interrupt Endpoint (Optional)\n"},
        EndpointCase{"declared_0_streaming_endpoint_logged",
                     kStandard,
                     EndpointCollection(0, {}),
                     {},
                     "Endpoint found, Type: Isochronous, Address: 0x81\n"},
        EndpointCase{"declared_2_one_found",
                     kStandard,
                     EndpointCollection(2, kStatusEndpoint, {}),
                     {550},
                     "Number of endpoint descriptors found less than specified in interface descriptor\n"},
        EndpointCase{"interrupt_second",
                     kStandard,
                     EndpointCollection(2, Concat({Endpoint(0x82, 0x02), Endpoint(0x23, 0x07)})),
                     {550},
                     "There is more than one Interrupt Endpoint in the VCI\n"},
        EndpointCase{
            "address_03", kStandard, EndpointCollection(1, Concat({Endpoint(0x03, 0x03), kClassInterrupt})), {613}},
        EndpointCase{
            "address_a3", kStandard, EndpointCollection(1, Concat({Endpoint(0xA3, 0x03), kClassInterrupt})), {614}},
        EndpointCase{
            "address_8f", kStandard, EndpointCollection(1, Concat({Endpoint(0x8F, 0x03), kClassInterrupt})), {}},
        EndpointCase{"length_8",
                     kStandard,
                     EndpointCollection(1, Concat({VcSized(VcAppended(Endpoint(0x83, 0x03), {0})), kClassInterrupt})),
                     {612}},
        EndpointCase{
            "attributes_07", kStandard, EndpointCollection(1, Concat({Endpoint(0x83, 0x07), kClassInterrupt})), {615}},
        EndpointCase{"bare_interfaces", kStandard, BareInterfaces(), {}, "Could not find a Video Control Interface."}),
    [](const testing::TestParamInfo<EndpointCase>& info) { return std::string(info.param.name); });

// Row 616 covers a class descriptor that is absent, has another subtype, or is cut off by the next
// endpoint or the end of the configuration; 617 is a wrong length, such as 6 for 5. A bulk
// endpoint ahead of the interrupt endpoint is accepted here, but a second interrupt endpoint gives
// 550.
INSTANTIATE_TEST_SUITE_P(
    ClassInterrupt, EndpointCheckTest,
    testing::Values(
        EndpointCase{"good",
                     kClass,
                     EndpointCollection(1, kStatusEndpoint),
                     {},
                     "Class VC Interrupt endpoint Descriptor bLength : 5."},
        EndpointCase{"companion_between",
                     kClass,
                     EndpointCollection(1, Concat({Endpoint(0x83, 0x03), kCompanion, kClassInterrupt})),
                     {}},
        EndpointCase{"followed_by_an_endpoint",
                     kClass,
                     EndpointCollection(2, Concat({Endpoint(0x83, 0x03), Endpoint(0x82, 0x02)})),
                     {616},
                     "Class VC Interrupt Endpoint Descriptor is misplaced or missing."},
        EndpointCase{"last_of_the_configuration",
                     kClass,
                     Configuration(1, {Association(0, 1), VideoControl(0), ControlHeader(0, {}), Endpoint(0x83, 0x03)}),
                     {616}},
        EndpointCase{"class_length_6",
                     kClass,
                     EndpointCollection(1, Concat({Endpoint(0x83, 0x03), Bytes{6, 0x25, 0x03, 16, 0, 0}})),
                     {617}},
        EndpointCase{"class_wrong_subtype",
                     kClass,
                     EndpointCollection(1, Concat({Endpoint(0x83, 0x03), Bytes{5, 0x25, 0x01, 16, 0}})),
                     {616}},
        EndpointCase{"bulk_before_interrupt",
                     kClass,
                     EndpointCollection(2, Concat({Endpoint(0x82, 0x02), kStatusEndpoint})),
                     {}},
        EndpointCase{
            "second_interrupt", kClass, EndpointCollection(2, Concat({kStatusEndpoint, Endpoint(0x84, 0x03)})), {550}},
        EndpointCase{"none_is_optional",
                     kClass,
                     EndpointCollection(0, {}, {}),
                     {},
                     "There is no status Interrupt Endpoint (Optional)\n"}),
    [](const testing::TestParamInfo<EndpointCase>& info) { return std::string(info.param.name); });

// In 05h the low two bits say isochronous and D3..2 say asynchronous. With 01h there is no
// synchronization type, which gives 671; 09h (adaptive) and 25h (asynchronous, but with usage bits
// D5..4 set to implicit feedback) give 672. Address 91h sets D4 and gives 673. The same address on
// attributes 06h gives nothing, because that endpoint is bulk.
INSTANTIATE_TEST_SUITE_P(
    Isochronous, EndpointCheckTest,
    testing::Values(
        EndpointCase{"good",
                     kIsochronous,
                     EndpointCollection(1, kStatusEndpoint),
                     {},
                     "The isochronous Endpoint found bmattributes : 0x05."},
        EndpointCase{
            "attributes_01", kIsochronous, EndpointCollection(1, kStatusEndpoint, Endpoint(0x81, 0x01)), {671}},
        EndpointCase{"attributes_25_implicit_feedback",
                     kIsochronous,
                     EndpointCollection(1, kStatusEndpoint, Endpoint(0x81, 0x25)),
                     {672}},
        EndpointCase{"attributes_09_adaptive",
                     kIsochronous,
                     EndpointCollection(1, kStatusEndpoint, Endpoint(0x81, 0x09)),
                     {672}},
        EndpointCase{"address_91", kIsochronous, EndpointCollection(1, kStatusEndpoint, Endpoint(0x91, 0x05)), {673}},
        EndpointCase{"bulk_not_judged", kIsochronous, EndpointCollection(1, kStatusEndpoint, Endpoint(0x91, 0x06)), {}},
        EndpointCase{"none", kIsochronous, EndpointCollection(0, {}, {}), {}, "There is no endpoint."},
        EndpointCase{"bare_interfaces_judged", kIsochronous, BareInterfaces(), {671}}),
    [](const testing::TestParamInfo<EndpointCase>& info) { return std::string(info.param.name); });

// A bulk endpoint of a non-video interface after the video function.
Bytes WithOtherInterface(const Bytes& endpoint) {
  // The association covers interfaces 0 and 1 only, so interface 2 lies outside the video
  // function. The video function's own bulk endpoint 81h is good, which leaves `endpoint` as the
  // one source of a fault.
  return Configuration(
      3, {Association(0, 2), VideoControl(0), ControlHeader(17, {1}), VcInput(1), VcOutput(2, 1), kStatusEndpoint,
          VideoStreaming(1, 0, 1), Endpoint(0x81, 0x02, 512, 0), Interface(2, 0, 1, 0x08, 0x06, 0x50), endpoint});
}

// The bulk check judges endpoints of the whole configuration, not just those of the video
// function. Attributes 06h are bulk with D2 set (675), and address 92h has D4 set (676).
INSTANTIATE_TEST_SUITE_P(
    Bulk, EndpointCheckTest,
    testing::Values(
        EndpointCase{"good",
                     kBulk,
                     WithOtherInterface(Endpoint(0x02, 0x02)),
                     {},
                     "The bulk Endpoint found bEndpointAddress : 0x02."},
        EndpointCase{"other_interface_attributes_06", kBulk, WithOtherInterface(Endpoint(0x02, 0x06)), {675}},
        EndpointCase{"other_interface_address_92",
                     kBulk,
                     WithOtherInterface(Endpoint(0x92, 0x02)),
                     {676},
                     "The bulk Endpoint found has some bits D6..4 in bEndpointAddress set\n"},
        EndpointCase{"no_endpoint", kBulk, Configuration(1, {VideoControl(0, 0)}), {}, "There is no Endpoint."}),
    [](const testing::TestParamInfo<EndpointCase>& info) { return std::string(info.param.name); });

TEST(BulkEndpointLinesTest, AttributesFaultHasNoLine) {
  const Bytes c = WithOtherInterface(Endpoint(0x02, 0x06));
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uvc::CheckBulkEndpoints(log, status, BlockView(c), static_cast<uint16_t>(c.size()));
  // The row 675 is the only trace of this fault: no text line is logged at error beside it.
  EXPECT_EQ(log.CountAt(TEST_STATUS_ERROR), 0u);
}

// ---- the bulk endpoint test's own preparation

struct BulkRun {
  // The return code of each preparation step, handed back by the matching service below. Zero is
  // success; a test sets one of them to make that step fail.
  RETURN_CODE configValue = 0;
  RETURN_CODE reset = 0;
  RETURN_CODE state = 0;
  RETURN_CODE read = 0;
  uint8_t debugIndex = 0xFF;  // what the operator enters; FFh: nothing offered
  std::string title;
  // The configuration reads in order, as pairs of the index asked for and the other-speed flag.
  std::vector<std::pair<uint8_t, bool>> reads;
  std::vector<uint8_t> valuesAsked;
  // By default interface 2 has the faulty attributes 06h, so an untouched run that reaches the
  // endpoints ends with row 675. Tests that expect a pass replace it.
  Bytes configuration = WithOtherInterface(Endpoint(0x02, 0x06));

  // The services hold a pointer to this object, so it must stay alive and in place while they are
  // used. They read the fields at call time, so a field set after this call still takes effect.
  uvc::BulkTestServices Services() {
    uvc::BulkTestServices s;
    s.offerIndex = [this](uint8_t& index) {
      // Leaving the reference alone keeps the index the test was called with.
      if (debugIndex != 0xFF) index = debugIndex;
    };
    s.startTest = [this](const char* t) { title = t; };
    s.configValue = [this](uint8_t index, uint8_t& value) {
      valuesAsked.push_back(index);
      value = 1;
      return configValue;
    };
    s.resetToAddressed = [this] { return reset; };
    s.initializeState = [this](uint8_t, uint8_t) { return state; };
    s.fullConfiguration = [this](uint8_t index, bool other, std::vector<uint8_t>& block) {
      reads.emplace_back(index, other);
      // The block is filled even when `read` is a failure, so a run that stops there stops because
      // of the return code and not for want of data.
      block = configuration;
      return read;
    };
    return s;
  }
};

TEST(BulkEndpointTestPreparation, ReadsTheConfigurationAndJudgesIt) {
  BulkRun run;
  RecordingLog log;
  // A single entry: configuration 0 has version entry 0, and a higher index has none.
  UVC_VERSION_LIST versions{{0}};
  const TEST_STATUS s = uvc::RunBulkEndpointTest(log, run.Services(), TEST_STATUS_SUCCESS, 2, 0, &versions, 0, 0);
  EXPECT_EQ(s, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{675});
  EXPECT_EQ(run.title, "Standard Bulk Video data Endpoint Descriptor Test Video (Configuration Index : 0)");
  EXPECT_TRUE(log.Has("Configuration 0 supports UVC 1.0 or 1.1."));
  // Comparing the whole list also proves that the configuration is read exactly once.
  EXPECT_EQ(run.reads, (std::vector<std::pair<uint8_t, bool>>{{0, false}}));
}

TEST(BulkEndpointTestPreparation, OtherSpeedFlagOneReadsTheOtherSpeedIndex) {
  BulkRun run;
  run.configuration = WithOtherInterface(Endpoint(0x02, 0x02));
  RecordingLog log;
  UVC_VERSION_LIST versions{{0}};
  // The last two arguments are the other-speed index and its flag. With flag 1 the read goes to
  // index 3 as other speed, not to configuration 0.
  EXPECT_EQ(uvc::RunBulkEndpointTest(log, run.Services(), TEST_STATUS_SUCCESS, 2, 0, &versions, 3, 1),
            TEST_STATUS_SUCCESS);
  EXPECT_EQ(run.reads, (std::vector<std::pair<uint8_t, bool>>{{3, true}}));
  // any other flag value reads the configuration itself
  BulkRun other;
  (void)uvc::RunBulkEndpointTest(log, other.Services(), TEST_STATUS_SUCCESS, 2, 0, &versions, 3, 2);
  // This run keeps the default faulty configuration; its status is dropped because only the choice
  // of index matters here.
  EXPECT_EQ(other.reads, (std::vector<std::pair<uint8_t, bool>>{{0, false}}));
}

TEST(BulkEndpointTestPreparation, TheOperatorsIndexIsUsedThroughout) {
  BulkRun run;
  run.debugIndex = 1;
  RecordingLog log;
  UVC_VERSION_LIST versions{{0}};
  (void)uvc::RunBulkEndpointTest(log, run.Services(), TEST_STATUS_SUCCESS, 2, 0, &versions, 0, 0);
  // The run is called with index 0, so a 1 in the title shows that the operator is asked before
  // the title is made.
  EXPECT_EQ(run.title, "Standard Bulk Video data Endpoint Descriptor Test Video (Configuration Index : 1)");
  EXPECT_TRUE(log.Has("Configuration 1 supports <unknown>.")) << "outside the version list";
  EXPECT_EQ(run.valuesAsked, std::vector<uint8_t>{1});
  EXPECT_EQ(run.reads, (std::vector<std::pair<uint8_t, bool>>{{1, false}}));
}

struct PreparationFault {
  const char* name;
  // Pointer to the return code in BulkRun that the case turns into a failure, so that one test
  // body can break any step.
  RETURN_CODE BulkRun::*step;
  std::vector<uint32_t> rows;
  bool judged;  // the endpoints were judged after it
};

class BulkEndpointPreparationFaultTest : public testing::TestWithParam<PreparationFault> {};

TEST_P(BulkEndpointPreparationFaultTest, EndsOrGoesOnAsItShould) {
  BulkRun run;
  // With good endpoints, a fail bit in the result can only come from the preparation.
  run.configuration = WithOtherInterface(Endpoint(0x02, 0x02));
  run.*(GetParam().step) = static_cast<RETURN_CODE>(0x80004008u);
  RecordingLog log;
  UVC_VERSION_LIST versions{{0}};
  const TEST_STATUS s = uvc::RunBulkEndpointTest(log, run.Services(), TEST_STATUS_SUCCESS, 2, 0, &versions, 0, 0);
  EXPECT_EQ(log.rows, GetParam().rows);
  // This line is logged while bulk endpoints are walked, so its presence tells whether the run got
  // that far.
  EXPECT_EQ(log.Has("The bulk Endpoint found bmAttributes : 0x02."), GetParam().judged);
  EXPECT_EQ((s & TEST_STATUS_FAIL) != 0, !GetParam().judged);
}

// A failed configuration value gives row 0 and a failed device state row 1, and both end the run.
// A failed configuration read ends it with the fail bit but no row. A failed reset changes nothing
// in the result.
INSTANTIATE_TEST_SUITE_P(Steps, BulkEndpointPreparationFaultTest,
                         testing::Values(PreparationFault{"configuration_value", &BulkRun::configValue, {0}, false},
                                         PreparationFault{"reset_is_logged_and_ignored", &BulkRun::reset, {}, true},
                                         PreparationFault{"device_state", &BulkRun::state, {1}, false},
                                         PreparationFault{"configuration_read", &BulkRun::read, {}, false}),
                         [](const testing::TestParamInfo<PreparationFault>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
