// The camera terminal check by the rules of each version over annotated
// camera terminals and their corrupt variants: the rows, and the lines that
// list its controls at their statuses.
#include <gtest/gtest.h>
#include <videotests/vc_entities.h>

#include "vc_entity_fixtures.h"

namespace {

using namespace uvctest;
using uvc::BlockView;

// One line of the table below. The rows are compared as an exact list in order, so an empty list
// also asserts that no fault is reported; the text line is an optional extra, left null where the
// rows say enough.
struct CameraCase {
  const char* name;
  Bytes camera;  // with output terminal 2 fed by it
  // Entry 0 stands for the UVC 1.0 and 1.1 rules and entry 1 for UVC 1.5. The same bytes can be
  // judged differently: D19 set gives row 582 under 0 and passes as FOCUS, SIMPLE under 1.
  uint8_t version;
  std::vector<uint32_t> rows;
  const char* line = nullptr;  // a line the case must log, at `lineStatus`
  TEST_STATUS lineStatus = TEST_STATUS_INFO;
};

class CameraTerminalTest : public testing::TestWithParam<CameraCase> {};

TEST_P(CameraTerminalTest, LogsItsRows) {
  const CameraCase& c = GetParam();
  // Output terminal 2 and selector unit 3 are there for bAssocTerminal to name: a camera
  // associated with 2 passes, one associated with 3 gives row 583.
  const Bytes configuration = VcCollection(Concat({c.camera, VcOutput(2, 1), VcSelector(3, {1})}));
  RecordingLog log;
  uvc::CheckCameraTerminals(log, BlockView(configuration), static_cast<uint16_t>(configuration.size()), c.version);
  EXPECT_EQ(log.rows, c.rows);
  for (TEST_STATUS s : log.rowStatuses) EXPECT_EQ(s, TEST_STATUS_FAIL);
  if (c.line != nullptr) {
    const RecordedLine* line = log.Find(c.line);
    // The fatal form leaves the test before the next statement can read through a null pointer.
    ASSERT_NE(line, nullptr) << c.line;
    EXPECT_EQ(line->status, c.lineStatus) << c.line;
  }
}

// Builds camera 1 with bLength set to the real size. The pad bytes are added after bControlSize
// was taken from `controls`, so they lengthen the descriptor without being counted: two control
// bytes and one pad give bLength 18 with bControlSize 2, where 15 + 2 would be 17.
Bytes CameraOf(Bytes controls, uint8_t pad = 0) {
  Bytes d = VcCamera(1, std::move(controls));
  for (uint8_t i = 0; i < pad; ++i) d.push_back(0);
  return VcSized(d);
}

// A camera terminal of 14 bytes: its bControlSize would be the next
// descriptor's first byte.
Bytes CameraCutTo14() {
  Bytes d = VcCamera(1);
  // Drops bControlSize at offset 14 and the three bmControls bytes after it. Inside the
  // collection, offset 14 then holds 9, the bLength of the output terminal.
  d.resize(14);
  return VcSized(d);
}

// Row 584 is the length rule of entry 0 (18 bytes), 585 the bControlSize rule of entry 1 (3), and
// 581 the agreement of the two fields, bLength = 15 + bControlSize. A camera with no control bytes
// has length 15, which agrees, so it gets 584 or 585 alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, CameraTerminalTest,
    testing::Values(
        CameraCase{"uvc11_n3_length18", CameraOf({0x0A, 0, 0}), 0, {}, " * AUTO-EXPOSURE MODE control supported."},
        CameraCase{"uvc11_lists_d17", CameraOf({0, 0, 0x02}), 0, {}, " * FOCUS, AUTO control supported."},
        CameraCase{"uvc11_n2_length17",
                   CameraOf({0x0A, 0}),
                   0,
                   {584},
                   "Camera Terminal bLength=17 (18 expected).",
                   TEST_STATUS_ERROR},
        CameraCase{"uvc15_n2_length17",
                   CameraOf({0x0A, 0}),
                   1,
                   {585},
                   "Camera Terminal bControlSize=2 (3 expected).",
                   TEST_STATUS_ERROR},
        CameraCase{"uvc15_n3", CameraOf({0x0A, 0, 0}), 1, {}, "Camera Terminal bControlSize : 3."},
        CameraCase{"length18_n2",
                   CameraOf({0x0A, 0}, 1),
                   0,
                   {581},
                   "Camera Terminal bLength or bControlSize is invalid: bLength=18, bControlSize=2.",
                   TEST_STATUS_ERROR},
        CameraCase{"uvc11_d19", CameraOf({0, 0, 0x08}), 0, {582}, " * RESERVED control supported.", TEST_STATUS_ERROR},
        CameraCase{"uvc15_d19_focus_simple", CameraOf({0, 0, 0x08}), 1, {}, " * FOCUS, SIMPLE control supported."},
        CameraCase{"uvc15_d21_region", CameraOf({0, 0, 0x20}), 1, {}, " * REGION OF INTEREST control supported."},
        CameraCase{"uvc15_d20_window", CameraOf({0, 0, 0x10}), 1, {}, " * WINDOW control supported."},
        CameraCase{"uvc11_d20",
                   CameraOf({0, 0, 0x10}),
                   0,
                   {582},
                   "Camera Terminal bmControls reserved bit D16 or D19 or above is set.",
                   TEST_STATUS_ERROR},
        CameraCase{"uvc11_d16", CameraOf({0, 0, 0x01}), 0, {582}},
        CameraCase{"uvc15_d16",
                   CameraOf({0, 0, 0x01}),
                   1,
                   {582},
                   "Camera Terminal bmControls reserved bit D16 or D22 or above is set.",
                   TEST_STATUS_ERROR},
        // the listing names the three UVC 1.5 controls D19..D21 and no further: D22 is reserved
        CameraCase{"uvc15_d22", CameraOf({0, 0, 0x40}), 1, {582}, " * RESERVED control supported.", TEST_STATUS_ERROR},
        CameraCase{"uvc15_d21", CameraOf({0, 0, 0x20}), 1, {}, " * REGION OF INTEREST control supported."},
        CameraCase{"uvc15_d23", CameraOf({0, 0, 0x80}), 1, {582}},
        CameraCase{"d15_n2",
                   CameraOf({0, 0x80}, 1),
                   0,
                   {581, 582},
                   "Camera Terminal bmControls reserved bit D15 is set.",
                   TEST_STATUS_ERROR},
        CameraCase{"d14_passes", CameraOf({0, 0x40, 0}), 0, {}, " * ROLL (RELATIVE) control supported."},
        CameraCase{"n0", CameraOf({}), 0, {584}, "Camera Terminal bControlSize : 0."},
        CameraCase{"n0_uvc15", CameraOf({}), 1, {585}},
        CameraCase{"id_0", VcCamera(0), 0, {570}, "Camera Terminal bTerminalID is invalid\n", TEST_STATUS_ERROR},
        CameraCase{"association_names_a_selector", VcCamera(1, {0x0A, 0, 0}, 3), 0, {583}},
        CameraCase{"association_matches", VcCamera(1, {0x0A, 0, 0}, 2), 0, {}, "Camera Terminal bAssocTerminal : 2."},
        // bControlSize 3 in 17 bytes: the size checks, then the three bmControls
        // bytes where bControlSize puts them: D15 set, and the third byte is
        // the next descriptor's bLength (9: D16 set)
        CameraCase{"n3_in_length17", VcWith(CameraOf({0xFF, 0xFF}), 14, 3), 0, {584, 581, 582, 582}},
        // bControlSize past the descriptor: 14 bytes, byte 14 is the next one's
        CameraCase{"control_size_past_length", CameraCutTo14(), 1, {585, 581}}),
    [](const testing::TestParamInfo<CameraCase>& info) { return std::string(info.param.name); });

TEST(CameraTerminalWalkTest, AFunctionWithoutACameraSaysSo) {
  // Each video function is judged by itself. The first holds a camera and the second only an input
  // terminal of type 0101h, so the missing-camera line appears once, for the second, and counts as
  // no fault.
  const Bytes c = VcTwoCollections(Concat({VcCamera(1), VcOutput(2, 1)}), Concat({VcInput(4), VcOutput(5, 4)}));
  RecordingLog log;
  uvc::CheckCameraTerminals(log, BlockView(c), static_cast<uint16_t>(c.size()), 0);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_EQ(log.Count("There is no Camera Terminal Descriptor\n"), 1u);
  EXPECT_EQ(log.Count("Camera Terminal bLength : 18."), 1u);
}

TEST(CameraTerminalWalkTest, AListingLineForEachSetBit) {
  // FFh, 7Fh and 06h set D0 to D14, D17 and D18, which is 8 + 7 + 2 = 17 bits. D15, D16 and D19
  // upward stay clear because entry 0 reserves them.
  const Bytes c = VcCollection(Concat({VcCamera(1, {0xFF, 0x7F, 0x06}), VcOutput(2, 1)}));
  RecordingLog log;
  uvc::CheckCameraTerminals(log, BlockView(c), static_cast<uint16_t>(c.size()), 0);
  EXPECT_TRUE(log.rows.empty());
  size_t listed = 0;
  for (const RecordedLine& l : log.lines) listed += l.text.find(" control supported.") != std::string::npos ? 1 : 0;
  EXPECT_EQ(listed, 17u);
  EXPECT_EQ(log.CountAt(TEST_STATUS_ERROR), 0u);
}

}  // namespace
