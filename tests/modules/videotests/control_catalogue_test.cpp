// The rows of the USB 2 catalogue the video control course and the
// processing unit value and camera switch control tests log, as reference
// and text.
#include <gtest/gtest.h>

#include <desckit/assertions.h>

namespace {

// Pairs a row number with the full line a log shows for it. The other tests compare bare numbers,
// for example 798, 799, 802 and 804 as expected tags, so the wording behind such a number is
// pinned here. If a row is renumbered, both the case here and the tags there have to follow.
struct RowCase {
  // The number cannot be worked out from the reference, since the two do not run in step: row 901
  // reads 6.20.227 while row 902 reads 6.20.170. When adding a case, take both from the catalogue
  // and do not count on from a neighbour.
  uint32_t row;
  // The expected line in full: the reference in brackets, one space, then the description. It
  // points at a string literal, which lives for the whole program, so the case can be copied
  // freely.
  const char* line;
};

// The fixture carries no state. Each row becomes a test of its own, so one wrong line fails alone
// and the rest are still checked.
class ControlCatalogueRows : public testing::TestWithParam<RowCase> {};

// Looks the row up in the number table and in the description table in one call. If the two tables
// slip against each other, for instance because an entry was added to only one of them, a line
// would pair one row's reference with another row's text and fail here.
TEST_P(ControlCatalogueRows, ReadAsReferenceAndText) {
  // The match is exact, down to capitals, spaces and full stops: row 940 begins with "BackLight"
  // and row 941 with "Backlight". An edit to a catalogue string therefore needs the same edit in
  // the list below. One side has to stay a string object, because EXPECT_EQ on two plain char
  // pointers would compare addresses instead of text.
  EXPECT_EQ(FormatAssertion(GetParam().row, AssertionNumbers_A, AssertionDescriptionStrings, true), GetParam().line);
}

// The list is a selection: 796 and 800, for example, have no case, so a pass says nothing about
// them. No name generator is given, so googletest names the cases by position, from 0: row 794 is
// case 0, 795 is case 1 and 797 is case 2. Inserting a case in the middle shifts the later names,
// which matters to anyone filtering by them. Long lines are split into adjacent literals that the
// compiler joins, so the space at a split has to stay inside the quotes.
INSTANTIATE_TEST_SUITE_P(
    Rows, ControlCatalogueRows,
    testing::Values(
        RowCase{794, "(UVC: 6.20.3) Found unexpected Video Controls (invalid Control Selectors or on invalid "
                     "Units/Terminals)."},
        RowCase{795, "(UVC: 6.20.4) An expected Video Control is missing (in Interface/Unit/Terminal)."},
        RowCase{797, "(UVC: 6.20.6) Video Control GET_INFO does not match actual supported requests."},
        RowCase{798, "(UVC: 6.20.7) Video Control does not support all mandatory requests."},
        RowCase{799, "(UVC: 6.20.8) Video Control is Asynchronous but Control Change Interrupts are not generated on "
                     "SET_CUR (timeout is 5s)."},
        RowCase{802, "(UVC: 6.20.11) Video Control default is invalid."},
        RowCase{804, "(UVC: 6.20.13) Video Control RES is invalid."},
        RowCase{805, "(UVC: 6.20.14) Video Control has a MIN>MAX."},
        RowCase{806, "(UVC: 6.20.15) The requests does not return the correct size of parameter."},
        RowCase{812, "(UVC: 6.20.42) Request Error Code Control did not report an Invalid Control error after reading "
                     "an invalid Control."},
        RowCase{814, "(UVC: 6.20.44) Request Error Code Control did not report an Out Of Range error after issuing a "
                     "SET_CUR Request with Out Of Bound value on a valid Control."},
        RowCase{843, "(UVC: 6.20.100) Focus (Absolute) Control SET_CUR failed (error or a different value was returned "
                     "during following GET_CUR) to set to default (GET_DEF) value."},
        RowCase{846, "(UVC: 6.20.103) Focus (Absolute) Control did not send any Control Change notification when the "
                     "control from Automatic to manual Mode (or from Manual to Auto)."},
        RowCase{849, "(UVC: 6.20.106) Focus (Absolute) is in Auto Mode but it doesn't respond to SET_CUR requests by "
                     "setting error code to \"wrong state\"."},
        RowCase{851, "(UVC: 6.20.111) Focus (Relative) Control GET_MIN, GET_MAX, GET_RES and GET_DEF did not return 0 "
                     "for bFocusRelative."},
        RowCase{853, "(UVC: 6.20.113) Focus (Relative) Control GET_INFO did not have D3 set while Focus Auto Control "
                     "was enabled."},
        RowCase{855, "(UVC: 6.20.115) Focus (Relative) Control did not send any Control Change Interrupt when Focus "
                     "(Relative) value changed."},
        RowCase{861, "(UVC: 6.20.121) Focus (Relative) is in Auto Mode but it doesn't respond to SET_CUR requests with "
                     "a protocol STALL."},
        RowCase{863, "(UVC: 6.20.125) Focus Auto Control setting a value > 1 succeeded (GET_CUR reported bogus value)."},
        RowCase{864, "(UVC: 6.20.126) Focus Auto Control GET_CUR reported invalid value (> 1)."},
        RowCase{865, "(UVC: 6.20.127) Focus Auto Control SET_CUR failed with a valid value."},
        RowCase{877, "(UVC: 6.20.150) Zoom (Absolute) Control SET_CUR failed (error or a different value was returned "
                     "during following GET_CUR) to set to default (GET_DEF) value."},
        RowCase{879, "(UVC: 6.20.152) Zoom (Absolute) Control GET_RES did not return 1."},
        RowCase{883, "(UVC: 6.20.163) Zoom (Relative) Control GET_MIN, GET_MAX, GET_RES did not return 0 for "
                     "bDigitalZoom."},
        RowCase{885, "(UVC: 6.20.165) Zoom (Absolute) Control did not send any Control Change Interrupt when Focus "
                     "Relative value changed."},
        RowCase{890, "(UVC: 6.20.189) Zoom (Relative) Control SET_CUR failed with a valid value for bSpeed."},
        RowCase{891, "(UVC: 6.20.210) Roll (Absolute) Control SET_CUR succeeded with out-of-bound value for "
                     "dwRollAbsolute (GET_CUR reported bogus value)."},
        RowCase{895, "(UVC: 6.20.221) Roll (Relative) Control GET_MIN, GET_MAX, GET_RES and GET_DEF did not return 0 "
                     "for bRollRelative."},
        RowCase{901, "(UVC: 6.20.227) Roll (Relative) Control SET_CUR Failed with a valid value for bSpeed."},
        RowCase{902, "(UVC: 6.20.170) PanTilt (Absolute) Control GET_MIN for dwPanAbsolute is out-of-bounds."},
        RowCase{907, "(UVC: 6.20.175) PanTilt (Absolute) Control GET_DEF for dwTiltAbsolute is not 0."},
        RowCase{910, "(UVC: 6.20.178) PanTilt (Absolute) Control SET_CUR failed setting dwPanAbsolute and "
                     "dwTiltAbsolute (error or a different value was returned during following GET_CUR) with a valid "
                     "value."},
        RowCase{912, "(UVC: 6.20.180) PanTilt (Absolute) Control has a MIN>MAX for dwTiltAbsolute."},
        RowCase{913, "(UVC: 6.20.181) PanTilt (Absolute) Control did not send any Control Change Interrupts when its "
                     "value change via PanTilt Relative Control."},
        RowCase{915, "(UVC: 6.20.191) PanTilt (Relative) Control GET_MIN, GET_MAX, GET_RES and GET_DEF did not return "
                     "0 for bPanRelative."},
        RowCase{919, "(UVC: 6.20.195) PanTilt (Relative) Control SET_CUR succeeded with out-of-bound value for "
                     "bTiltSpeed (GET_CUR reported bogus value)."},
        RowCase{922, "(UVC: 6.20.198) PanTilt (Relative) Control has an invalid DEF value for bPanSpeed."},
        RowCase{924, "(UVC: 6.20.200) SET_CUR Failed with a valid value for bPanRelative."},
        RowCase{927, "(UVC: 6.20.203) SET_CUR Failed with a valid value for bTiltSpeed."},
        RowCase{940, "(UVC: 6.22.1) BackLight Compensation Control SET_CUR failed (error or a different value was "
                     "returned during the following GET_CUR) to set to default (GET_DEF) value."},
        RowCase{941, "(UVC: 6.22.2) Backlight Compensation Control SET_CUR succeeded with out-Of-Bound value(GET_CUR "
                     "reported bogus value)."},
        RowCase{942, "(UVC: 6.22.10) Brightness Control SET_CUR failed (error or a different value was returned "
                     "during following GET_CUR) to set to default (GET_DEF) value."},
        RowCase{943, "(UVC: 6.22.11) Brightness Control SET_CUR succeeded with out-of-bound value (GET_CUR reported "
                     "bogus value)."},
        RowCase{944, "(UVC: 6.22.12) Brightness Control GET_RES reported other than 1."},
        RowCase{945, "(UVC: 6.22.20) Contrast Control SET_CUR failed (error or a different value was returned during "
                     "following GET_CUR) to set to default (GET_DEF) value."},
        RowCase{946, "(UVC: 6.22.21) Contrast Control SET_CUR succeeded with out-of-bound value (GET_CUR reported "
                     "bogus value)."},
        RowCase{947, "(UVC: 6.22.22) Contrast Control GET_RES reported other than 1."},
        RowCase{948, "(UVC: 6.22.30) Gain Control SET_CUR failed (error or a different value was returned during "
                     "following GET_CUR) to set to default (GET_DEF) value."},
        RowCase{949, "(UVC: 6.22.31) Gain Control SET_CUR succeeded with out-of-bound value (GET_CUR reported bogus "
                     "value)."},
        RowCase{950, "(UVC: 6.22.32) Gain Control GET_RES reported other than 1."},
        RowCase{973, "(UVC: 6.22.70) Saturation Control SET_CUR failed (error or a different value was returned during "
                     "following GET_CUR) to set to default (GET_DEF) value."},
        RowCase{974, "(UVC: 6.22.71) Saturation Control SET_CUR succeeded with out-of-bound value (GET_CUR reported "
                     "bogus value)."},
        RowCase{975, "(UVC: 6.22.72) Saturation Control GET_RES reported other than 1."},
        RowCase{976, "(UVC: 6.22.80) Sharpness Control SET_CUR failed (error or a different value was returned during "
                     "following GET_CUR) to set to default (GET_DEF) value."},
        RowCase{977, "(UVC: 6.22.81) Sharpness Control SET_CUR succeeded with out-of-bound value (GET_CUR reported "
                     "bogus value)."},
        RowCase{978, "(UVC: 6.22.82) Sharpness Control GET_RES reported other than 1."},
        RowCase{979, "(UVC: 6.22.90) Gamma Control GET_MIN for wGamma is out-of-bounds."},
        RowCase{980, "(UVC: 6.22.91) Gamma Control GET_MAX for wGamma is out-of-bounds."},
        RowCase{981, "(UVC: 6.22.92) Gamma Control SET_CUR failed (error or a different value was returned during "
                     "following GET_CUR) to set to default (GET_DEF)."},
        RowCase{982, "(UVC: 6.22.93) Gamma Control SET_CUR succeeded with out-of-bound value for wGamma (GET_CUR "
                     "reported bogus value)."},
        RowCase{816, "(UVC: 6.20.51) Scanning Mode Control setting a value > 1 succeeded (GET_CUR reported bogus "
                     "value)."},
        RowCase{817, "(UVC: 6.20.52) Scanning Mode Control GET_CUR reported invalid value (> 1)."},
        RowCase{818, "(UVC: 6.20.53) Scanning Mode Control SET_CUR failed with a valid value."},
        RowCase{928, "(UVC: 6.20.230) Privacy Control GET_CUR reported invalid value (> 1)."},
        RowCase{929, "(UVC: 6.20.231) Privacy Control is not reported as AutoUpdate."},
        RowCase{930, "(UVC: 6.20.232) Privacy Control SET_CUR succeeded with out-of-bound value (GET_CUR reported "
                     "bogus value)."},
        RowCase{931, "(UVC: 6.20.233) Privacy Control SET_CUR failed with a valid value."},
        RowCase{951, "(UVC: 6.22.40) Power Line Frequency Control setting a value > 2 succeeded (GET_CUR reported "
                     "bogus value)."},
        RowCase{954, "(UVC: 6.22.43) Power Line Frequency Control SET_CUR did not succeed with valid value (< 3)."},
        RowCase{957, "(UVC: 6.22.46) Power Line Frequency Control GET_DEF reported invalid value (> 3)."},
        RowCase{932, "(UVC: 6.20.234) Privacy Control did not send any Control Change Interrupt when bPrivacy value "
                     "changed."},
        RowCase{933, "(UVC: 6.21.1) Selector Unit Control GET_MIN is not 1."},
        RowCase{935, "(UVC: 6.21.3) Selector Unit Control GET_MAX is not consistent with number of Input Pins."},
        RowCase{939, "(UVC: 6.21.7) A Selector Unit Descriptor is present but the Selector Unit Control is not "
                     "supported."},
        RowCase{1020, "(UVC: 6.22.155) Analog Video Standard Control returned an invalid value."},
        RowCase{1021, "(UVC: 6.22.157) Analog Video Lock Status Control returned an invalid value."},
        RowCase{1022, "(UVC: 6.22.160) An expected Extension Unit Control is missing."},
        RowCase{1024, "(UVC: 6.22.162) Extension Unit Control number should not be supported (no control Selector "
                     "above bNumControl should be supported)."},
        RowCase{1031, "(UVC: 6.22.176) Transport Control SET_CUR succeeded with a Status Mode Value."},
        RowCase{1048, "(UVC: 6.22.213) Time Code Information Control Transport Control did not send any Control "
                      "Change Interrupt when Time Code Information value changed."}));

}  // namespace
