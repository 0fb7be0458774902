// The requirement sentences of the rows the control request tests log: one
// sentence per row, stating the rule of its section.
#include "catalogue_sentences.h"

namespace uac3 {
namespace {

constexpr CatalogueSentence kControlSentences[] = {
    {39, "A Control that an entity declares present shall answer the requests its attributes support; a request "
         "it does not support, or a value it cannot take, shall be answered with a STALL."},
    {43, "Every Control declared present shall support the Get CUR request, and a host-programmable Control the "
         "Set CUR request."},
    {383, "The Mute Control shall support the CUR attribute only."},
    {384, "The Mute Control's setting shall be 0 (FALSE, not muted) or 1 (TRUE, muted)."},
    {386, "The Volume Control shall support the CUR and RANGE attributes."},
    {387, "The Volume Control's setting shall lie from -127.9961 dB (0x8001) to +127.9961 dB (0x7FFF) in steps of "
          "1/256 dB; 0x8000 (silence) is a value the host may set, never one the range reports."},
    {388, "The RES of every Volume sub-range shall be at least 1/256 dB (0x0001)."},
    {389, "A Volume Control shall accept the value 0x8000 (-infinity dB, silence) with Set CUR."},
    {390, "The MIN of a Volume sub-range shall not be 0x8000; silence lies outside the reported range."},
    {391, "A Volume Control shall accept with Set CUR any value it reported as its current setting."},
    {393, "The Bass Control shall support the CUR and RANGE attributes."},
    {394, "The Bass Control's setting shall lie from -32.00 dB (0x80) to +31.75 dB (0x7F) in steps of 0.25 dB."},
    {395, "The RES of every Bass sub-range shall be at least 0.25 dB (0x01)."},
    {398, "The Mid Control shall support the CUR and RANGE attributes."},
    {399, "The Mid Control's setting shall lie from -32.00 dB (0x80) to +31.75 dB (0x7F) in steps of 0.25 dB."},
    {400, "The RES of every Mid sub-range shall be at least 0.25 dB (0x01)."},
    {403, "The Treble Control shall support the CUR and RANGE attributes."},
    {404, "The Treble Control's setting shall lie from -32.00 dB (0x80) to +31.75 dB (0x7F) in steps of 0.25 dB, "
          "with a RES of at least 0.25 dB."},
    {407, "The Graphic Equalizer Control shall report in bmBandsPresent which bands it implements."},
    {408, "The Graphic Equalizer Control's CUR parameter block shall hold bmBandsPresent followed by one setting "
          "per band present."},
    {409, "A Graphic Equalizer Set CUR whose number of band settings does not match the bands set in its "
          "bmBandsPresent shall be answered with a STALL."},
    {410, "The Graphic Equalizer Control shall support the CUR and RANGE attributes."},
    {411, "Each band setting of the Graphic Equalizer shall lie from -32.00 dB (0x80) to +31.75 dB (0x7F) in "
          "steps of 0.25 dB."},
    {412, "Bit D30 of bmBandsPresent is reserved and shall be 0."},
    {413, "Bit D31 of bmBandsPresent is reserved and shall be 0."},
    {414, "The Automatic Gain Control shall support the CUR attribute only."},
    {415, "The Automatic Gain Control's setting shall be 0 (FALSE) or 1 (TRUE)."},
    {417, "The Delay Control shall support the CUR and RANGE attributes."},
    {418, "The Delay Control's setting shall lie from 0 to 0xFFFFFFFF in steps of 1/64 ms."},
    {420, "The Bass Boost Control shall support the CUR attribute only."},
    {421, "The Bass Boost Control's setting shall be 0 (FALSE) or 1 (TRUE)."},
    {423, "The Loudness Control shall support the CUR attribute only."},
    {424, "The Loudness Control's setting shall be 0 (FALSE) or 1 (TRUE)."},
    {426, "The Input Gain Control shall support the CUR and RANGE attributes."},
    {427, "The Input Gain Control's setting shall lie from -127.9961 dB (0x8001) to +127.9961 dB (0x7FFF) in steps "
          "of 1/256 dB."},
    {428, "The RES of every Input Gain sub-range shall be at least 1/256 dB (0x0001)."},
    {430, "The Input Gain Pad Control shall support the CUR and RANGE attributes."},
    {431, "The Input Gain Pad Control's setting shall lie from -127.9961 dB (0x8001) to +127.9961 dB (0x7FFF) in "
          "steps of 1/256 dB."},
    {432, "The RES of every Input Gain Pad sub-range shall be at least 1/256 dB (0x0001)."},
    {434, "The Phase Inverter Control shall support the CUR attribute only."},
    {435, "The Phase Inverter Control's setting shall be 0 (FALSE) or 1 (TRUE)."},
    {370, "A Mixer Control shall support the Get CUR request."},
    {371, "A Mixer Control shall support the Get RANGE request, and no sub-range of it shall run from 0 to 0 with a "
          "non-zero RES."},
    {372, "A Mixer Control's setting shall lie from -127.9961 dB (0x8001) to +127.9961 dB (0x7FFF); 0x8000 "
          "(silence) is a value the host may set, never one a read-only control reports."},
    {373, "The RES of every Mixer Control sub-range shall be at least 1/256 dB (0x0001)."},
    {374, "A host-programmable Mixer Control shall accept the value 0x8000 (-infinity dB, silence) with Set CUR."},
    {375, "The MIN of a Mixer Control sub-range shall not be 0x8000; silence lies outside the reported range."},
    {378, "A read-only Selector Control shall answer Set CUR with a STALL."},
    {379, "The Selector Control shall support the CUR attribute only: Get CUR succeeds and Get RANGE is answered "
          "with a STALL."},
    {380, "The Selector Control's setting shall name one of the unit's input pins (1 to bNrInPins)."},
    {438, "The Center Frequency Control shall support the CUR and RANGE attributes."},
    {439, "The Center Frequency Control's setting shall lie from 0 to 0xFFFFFFFF Hz, and a host-programmable "
          "control shall take the values its range reports."},
    {441, "The Q Factor Control shall support the Get CUR request."},
    {442, "The Q Factor Control shall support the Get RANGE request."},
    {443, "The Q Factor Control's setting shall lie from 0 to 0xFFFFFFFF, and a host-programmable control shall "
          "take the values its range reports."},
    {445, "The Gain Control of a parametric equalizer section shall support the CUR and RANGE attributes."},
    {446, "The Gain Control's setting shall lie from -127.9961 dB (0x8001) to +127.9961 dB (0x7FFF); 0x8000 is not "
          "a gain it may report."},
    {447, "The RES of every Gain Control sub-range shall be at least 1/256 dB (0x0001)."},
    {490, "The Compression Ratio Control shall support the CUR and RANGE attributes."},
    {491, "The Compression Ratio Control's setting shall lie from 0 to 0xFFFF, and a host-programmable control "
          "shall take the values its range reports."},
    {493, "The MaxAmpl Control shall support the CUR and RANGE attributes."},
    {494, "The MaxAmpl Control's setting shall lie from -128.0000 dB (0x8000) to +127.9961 dB (0x7FFF), and a "
          "host-programmable control shall take the values its range reports."},
    {495, "The RES of every MaxAmpl sub-range shall be at least 1/256 dB (0x0001)."},
    {497, "The Threshold Control shall support the CUR and RANGE attributes."},
    {498, "The Threshold Control's setting shall lie from -128.0000 dB (0x8000) to +127.9961 dB (0x7FFF), and a "
          "host-programmable control shall take the values its range reports."},
    {499, "The RES of every Threshold sub-range shall be at least 1/256 dB (0x0001)."},
    {501, "The Attack Time Control shall support the CUR and RANGE attributes."},
    {502, "The Attack Time Control's setting shall lie from 0 to 0xFFFF in steps of 1/256 ms, and a "
          "host-programmable control shall take the values its range reports."},
    {504, "The Release Time Control shall support the CUR and RANGE attributes."},
    {505, "The Release Time Control's setting shall lie from 0 to 0xFFFF in steps of 1/256 ms, and a "
          "host-programmable control shall take the values its range reports."},
    {507, "The Mode Select Control shall support the CUR attribute only: Get CUR and Set CUR succeed and Get RANGE "
          "is answered with a STALL."},
    {508, "The Mode Select Control's setting shall name one of the unit's modes (1 to bNrModes)."},
    {510, "The Width Control shall support the CUR and RANGE attributes."},
    {511, "The Width Control's setting shall lie from 0 to 255, with a RES below 255."},
    {514, "The Sampling Frequency Control shall support the Get CUR request."},
    {515, "The Sampling Frequency Control shall support the Get RANGE request."},
    {517, "An external clock source shall refuse a sampling frequency of 0 Hz with a STALL."},
    {518, "The Sampling Frequency Control shall take only the frequencies its range reports."},
    {519, "The Sampling Frequency Control's range shall be well formed, and a host-programmable control shall "
          "take the values its range reports."},
    {520, "The Clock Validity Control shall support Get CUR and answer Set CUR with a STALL."},
    {521, "The Clock Validity Control shall answer Get RANGE with a STALL."},
    {523, "The Clock Selector Control shall support Get CUR, and a read-only one shall answer Set CUR with a STALL."},
    {524, "The Clock Selector Control's setting shall name one of the selector's clock input pins (1 to "
          "bNrInPins)."},
    {526, "The Numerator Control shall support the Get CUR request."},
    {527, "The Numerator Control shall support the Get RANGE request."},
    {528, "The Numerator Control's setting shall lie from 1 to 65535, with a RES of at least 1."},
    {531, "The Denominator Control shall support the Get CUR and Get RANGE requests."},
    {532, "The Denominator Control's setting shall lie from 1 to 65535, with a RES of at least 1."},
    {534, "The Active Alternate Setting Control shall support the Get CUR request."},
    {535, "An AudioStreaming interface whose clock runs faster than its alternate setting carries shall fall "
          "back to alternate setting 0."},
    {537, "The Active Alternate Setting Control shall report alternate setting 0 after such a fall-back."},
    {539, "The Active Alternate Setting Control shall answer Get CUR with one byte."},
    {541, "The Active Alternate Setting Control shall be read-only."},
    {542, "The Active Alternate Setting Control shall support the CUR attribute only."},
    {544, "The Valid Alternate Settings Control shall support the Get CUR request."},
    {545, "The Valid Alternate Settings Control shall answer with bSize and then bSize bytes of bitmap."},
    {546, "The Valid Alternate Settings Control shall be read-only."},
    {548, "The Valid Alternate Settings Control shall support the CUR attribute only."},
    {549, "The Valid Alternate Settings bitmap shall mark alternate setting 0 as valid."},
    {550, "The Valid Alternate Settings bitmap shall follow the current clock frequency."},
    {551, "An alternate setting that cannot carry the current sampling frequency shall not be marked valid."},
    {552, "The Valid Alternate Settings bitmap shall hold one bit per alternate setting of the interface."},
    {553, "The Valid Alternate Settings bitmap shall mark no alternate setting the interface does not have."},
    {554, "The Valid Alternate Settings Control shall answer a Get CUR of bSize + 1 bytes in full."},
    {555, "An AudioStreaming interface shall accept Set Interface for each of its alternate settings."},
};

}  // namespace

// This returns a pointer and a length over the static table, so calling it repeatedly is cheap and
// each call sees the same rows. No number here also occurs in the AudioControl or cluster tables,
// so the three spans can be merged into one lookup by number without one sentence hiding another.
// A new row has to keep that property: its number must be checked against all three tables, since
// nothing in these definitions rejects a duplicate at compile time.
std::span<const CatalogueSentence> ControlRequestSentences() { return kControlSentences; }

}  // namespace uac3
