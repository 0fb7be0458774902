// The requirement sentences of the rows the AudioControl, High Capability,
// entity, terminal type and audio format tests and the class request layer
// log: one sentence per row, stating the rule of its section.
#include "catalogue_sentences.h"

namespace uac3 {
namespace {

// Each row pairs a requirement number with its text, and the array takes its size from the
// initialiser, so a new row needs no count changed. Long sentences are adjacent literals that the
// compiler joins, so a piece must end in a space or the words run together. Numbers have gaps, so
// a number is no index into the array. The bLength formulas count bytes: a Feature Unit with 2
// logical channels gives 7 + (2 + 1) * 4 = 19. Reserved ranges follow from two bits per Control:
// with D31..4 reserved, D3..0 hold two pairs, and 0b0111 means one host-programmable and one
// read-only Control.
constexpr CatalogueSentence kAudioControlSentences[] = {
    {13, "The bCategory field of the class-specific AC interface header shall hold one of the audio function "
         "category codes (0x00 to 0x10) or OTHER (0xFF)."},
    {14, "Every Power Domain shall be identified by a bPowerDomainID that is unique among the entities of the "
         "audio function."},
    {49, "The bTerminalLink field of a class-specific AS interface descriptor shall hold the ID of the Input or "
         "Output Terminal to which the AudioStreaming interface is connected."},
    {79, "High Capability descriptors shall not be part of the configuration descriptor set; they are retrieved "
         "through the Get High Capability Descriptor request."},
    {80, "Every High Capability descriptor an audio function references shall be retrievable through the Get High "
         "Capability Descriptor request."},
    {84, "A Control that is not present shall be reported as 0b00 in its bit pair of the bmControls field."},
    {85, "A read-only Control shall be reported as 0b01 in its bit pair of the bmControls field."},
    {86, "A host-programmable Control shall be reported as 0b11 in its bit pair of the bmControls field; 0b10 is "
         "not allowed."},
    {88, "Cluster, Extended Terminal and Connectors descriptors are High Capability descriptors and are not "
         "returned with the configuration descriptor set."},
    {91, "Bit D7 of the bDescriptorType field of a High Capability descriptor is reserved and shall be 0."},
    {92, "Bits D6..5 of the bDescriptorType field of a High Capability descriptor shall not be 0b10."},
    {93, "The wDescriptorID of a High Capability descriptor shall be unique across the cluster, extended terminal "
         "and connectors descriptors of the audio function."},
    {141, "The wTotalLength field of the class-specific AC interface header shall hold the total length of the "
          "header and of all class-specific AC descriptors that follow it."},
    {142, "The bLength field of the class-specific AC interface header descriptor shall be 10."},
    {144, "The bCategory field shall indicate the primary use of the audio function with a defined category code."},
    {145, "Bits D31..2 of the bmControls field of the class-specific AC interface header are reserved and shall be "
          "0."},
    {193, "The bUnitID of a Mixer Unit shall be unique among the entities of the audio function."},
    {194, "Every baSourceID entry of a Mixer Unit shall hold the ID of a Unit or Terminal to which its Input Pin is "
          "connected."},
    {195, "The wClusterDescrID of a Mixer Unit shall name a cluster descriptor whose ID is not used by another kind "
          "of High Capability descriptor."},
    {197, "The bLength of a Mixer Unit descriptor shall be 13 + p + N, where N is the size of bmMixerControls."},
    {198, "Bits D31..4 of the bmControls field of a Mixer Unit are reserved and shall be 0."},
    {199, "The bUnitID of a Selector Unit shall be unique among the entities of the audio function."},
    {200, "Every baSourceID entry of a Selector Unit shall hold the ID of a Unit or Terminal to which its Input Pin "
          "is connected."},
    {202, "The bLength of a Selector Unit descriptor shall be 11 + p."},
    {203, "Bits D31..2 of the bmControls field of a Selector Unit are reserved and shall be 0."},
    {204, "The bUnitID of a Feature Unit shall be unique among the entities of the audio function."},
    {205, "The bLength of a Feature Unit descriptor shall be 7 + (ch + 1) * 4, with one bmaControls entry for the "
          "master channel and one per logical channel."},
    {206, "Bits D31..30 of every bmaControls entry of a Feature Unit are reserved and shall be 0."},
    {207, "The bUnitID of a Sampling Rate Converter Unit shall be unique among the entities of the audio function."},
    {208, "The bLength of a Sampling Rate Converter Unit descriptor shall be 9."},
    {209, "The bUnitID of an Effect Unit shall be unique among the entities of the audio function."},
    {210, "The wEffectType field of an Effect Unit shall hold a defined effect type code (0 to 4)."},
    {213, "The bLength of a Parametric Equalizer Section Effect Unit descriptor shall be 17 + ch * 4."},
    {214, "Bits D31..10 of every bmaControls entry of a Parametric Equalizer Section Effect Unit are reserved and "
          "shall be 0."},
    {215, "The bLength of a Reverberation Effect Unit descriptor shall be 17 + ch * 4."},
    {216, "Bits D31..18 of every bmaControls entry of a Reverberation Effect Unit are reserved and shall be 0."},
    {217, "The bLength of a Modulation Delay Effect Unit descriptor shall be 17 + ch * 4."},
    {218, "Bits D31..16 of every bmaControls entry of a Modulation Delay Effect Unit are reserved and shall be 0."},
    {219, "The bLength of a Dynamic Range Compressor Effect Unit descriptor shall be 17 + ch * 4."},
    {220, "Bits D31..16 of every bmaControls entry of a Dynamic Range Compressor Effect Unit are reserved and shall "
          "be 0."},
    {221, "The bUnitID of a Processing Unit shall be unique among the entities of the audio function."},
    {222, "The wProcessingType field of a Processing Unit shall hold a defined processing type code."},
    {223, "Every baSourceID entry of a Multi-Function Processing Unit shall hold the ID of a Unit or Terminal to "
          "which its Input Pin is connected."},
    {227, "An Up/Down-mix Processing Unit has exactly one Input Pin (bNrInPins shall be 1)."},
    {228, "Every waClusterDescrID entry of an Up/Down-mix Processing Unit shall name a cluster descriptor whose ID "
          "is not used by another kind of High Capability descriptor."},
    {229, "The bLength of an Up/Down-mix Processing Unit descriptor shall be 15 + 2 * bNrModes."},
    {230, "Bits D31..6 of the bmControls field of an Up/Down-mix Processing Unit are reserved and shall be 0."},
    {231, "A Stereo Extender Processing Unit has exactly one Input Pin (bNrInPins shall be 1)."},
    {233, "The bLength of a Stereo Extender Processing Unit descriptor shall be 14."},
    {234, "Bits D31..6 of the bmControls field of a Stereo Extender Processing Unit are reserved and shall be 0."},
    {235, "A Multi-Function Processing Unit describes its output channels with a cluster descriptor."},
    {236, "The bLength of a Multi-Function Processing Unit descriptor shall be 19 + p."},
    {237, "The wClusterDescrID of a Multi-Function Processing Unit shall name a cluster descriptor whose ID is not "
          "used by another kind of High Capability descriptor."},
    {238, "The Input Pins of a Multi-Function Processing Unit shall be connected to Units or Terminals."},
    {239, "Bits D31..4 of the bmControls field of a Multi-Function Processing Unit are reserved and shall be 0."},
    {240, "Bits D31..6 of the bmAlgorithms field of a Multi-Function Processing Unit are reserved and shall be 0."},
    {241, "The bUnitID of an Extension Unit shall be unique among the entities of the audio function."},
    {243, "Every baSourceID entry of an Extension Unit shall hold the ID of a Unit or Terminal to which its Input "
          "Pin is connected."},
    {244, "The wClusterDescrID of an Extension Unit shall name a cluster descriptor (not 0) whose ID is not used by "
          "another kind of High Capability descriptor."},
    {245, "The bLength of an Extension Unit descriptor shall be 15 + p."},
    {246, "Bits D31..4 of the bmControls field of an Extension Unit are reserved and shall be 0."},
    {247, "The bClockID of a Clock Source shall be unique among the entities of the audio function."},
    {248, "The bmAttributes field of a Clock Source shall describe its clock type."},
    {249, "An external Clock Source (D0 of bmAttributes 0) cannot be synchronized to SOF (D1 shall be 0)."},
    {250, "The bReferenceTerminal field of a Clock Source shall be 0 unless the clock is internal and not "
          "synchronized to SOF."},
    {251, "The bLength of a Clock Source descriptor shall be 12."},
    {252, "Bits D7..2 of the bmAttributes field of a Clock Source are reserved and shall be 0."},
    {253, "Bits D31..4 of the bmControls field of a Clock Source are reserved and shall be 0."},
    {254, "The bClockID of a Clock Selector shall be unique among the entities of the audio function."},
    {255, "Every baCSourceID entry of a Clock Selector shall hold the ID of a Clock Source."},
    {256, "The bLength of a Clock Selector descriptor shall be 11 + p."},
    {257, "Bits D31..2 of the bmControls field of a Clock Selector are reserved and shall be 0."},
    {258, "The bClockID of a Clock Multiplier shall be unique among the entities of the audio function."},
    {259, "Bits D31..4 of the bmControls field of a Clock Multiplier are reserved and shall be 0."},
    {260, "The members of a Power Domain shall be Terminals, Effect Units, Processing Units or Extension Units."},
    {261, "Every Power Domain shall describe its recovery times from D1 and D2 to D0."},
    {262, "The bPowerDomainID of a Power Domain shall be unique among the entities of the audio function."},
    {263, "An entity shall be a member of at most one Power Domain, and only entities that can be powered down "
          "belong to one."},
    {264, "The bLength of a Power Domain descriptor shall be 11 + bNrEntities."},
    {1011, "The bSubslotSize of a Type I format shall be 1, 2, 3, 4 or 8 bytes."},
    {1017, "An AudioStreaming alternate setting that moves data shall support exactly one Type I format."},
    {1018, "The bmFormats field of a Type I AudioStreaming alternate setting shall have one bit set."},
    {1019, "A zero-bandwidth alternate setting shall not be linked to a USB streaming Terminal."},
    {1032, "The bSubslotSize of a Type I format of an alternate setting with endpoints shall be 1, 2, 3, 4 or 8."},
    {1033, "The bSubslotSize of a Type III format shall be 2."},
    {1034, "The bBitResolution of a Type III format shall be 16."},
    {1035, "The bSubslotSize of a zero-bandwidth alternate setting shall be 0."},
    {1036, "The bBitResolution of a zero-bandwidth alternate setting shall be 0."},
    {1038, "The bControlSize field shall be 0 when the alternate setting uses no auxiliary protocol."},
    {1039, "An alternate setting that uses auxiliary protocols shall be paired with an alternate setting without "
           "them."},
    {1040, "The paired alternate setting shall carry the audio data format of the one with auxiliary protocols."},
    {1044, "The bControlSize field shall give the size of the control channel when auxiliary protocols are used."},
    {1045, "The bControlSize field shall be consistent with the bmAuxProtocols field of the alternate setting."},
    {1046, "Bits D31..6 of the bmControls field of a class-specific AS interface descriptor are reserved and shall "
           "be 0."},
    {1050, "An AudioStreaming interface shall link to a Terminal of a USB Terminal Type (0x0100, 0x0101 or 0x01FF)."},
};

}  // namespace

// The array sits in an unnamed namespace, so this function is the way other source files reach it.
// The span is built from the array itself, which gives it the right length without a separate
// count and copies no rows. The array has static storage, so the view stays valid for the whole
// run and a caller may keep it. Being constexpr, the rows are ready before any dynamic
// initialisation, so a call from another file's static initialiser also sees the full table. The
// const element type keeps callers from changing rows that everyone shares.
std::span<const CatalogueSentence> AudioControlSentences() { return kAudioControlSentences; }

}  // namespace uac3
