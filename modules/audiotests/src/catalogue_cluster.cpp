// The requirement sentences of the rows the cluster, terminal, extended
// terminal, connectors, AudioStreaming and class-specific string descriptor
// tests log, and those of the audio capture test's SIP framing:
// one sentence per row, stating the rule of its section.
#include "catalogue_sentences.h"

namespace uac3 {
namespace {

// Rows are grouped by subject, not sorted: 162 is followed by 48, and 295 by 163, so a binary
// search by number would miss rows. Rows 103 and 167 say "should" where the rest state firm rules
// or the meaning of a value; keep that wording, since it marks a recommendation. Lengths combine
// across rows: a cluster of two channels, each with a 6-byte Channel Information segment and a
// 3-byte End segment, takes 7 + 2 * (6 + 3) = 25 bytes. A connectors descriptor with 2 connectors
// takes 7 + 11 * 2 = 29. Row 176 writes its two Greek letters as escapes, keeping the source
// ASCII.
constexpr CatalogueSentence kClusterSentences[] = {
    {89, "A High Capability descriptor shall be at least as long as its fixed part."},
    {95, "The wLength field of a cluster descriptor shall hold the total length of the descriptor, its segments "
         "included."},
    {96, "The bDescriptorType field of a cluster descriptor shall be CS_CLUSTER (0x26)."},
    {97, "The bDescriptorSubtype field of a cluster descriptor shall be 0."},
    {98, "The wDescriptorID field of a cluster descriptor shall hold the ID by which it was requested."},
    {99, "Every channel block of a cluster descriptor shall start with a Channel Information or Channel "
         "Ambisonic segment."},
    {100, "A cluster descriptor's segments shall stand in the order the class defines: cluster-wide segments in "
          "their own block, one channel block per logical channel."},
    {101, "Every channel block of a cluster descriptor shall hold a Channel Information or a Channel Ambisonic "
          "segment."},
    {102, "A channel block shall hold only one Channel Information or Channel Ambisonic segment, followed by the "
          "End segment."},
    {103, "All channel blocks of a cluster descriptor should hold the same segments in the same order."},
    {104, "A cluster descriptor of zero channels shall be 7 bytes long."},
    {107, "The End segment of a cluster descriptor shall be 3 bytes long."},
    {108, "The Cluster Description segment shall be 5 bytes long."},
    {110, "A vendor-defined cluster segment shall be at least 3 bytes long."},
    {112, "The Channel Information segment shall be the last segment of its channel block before the End "
          "segment."},
    {114, "The bChRelationship field of a Channel Information segment shall hold a defined channel relationship "
          "(0x00 to 0x04, 0x20 to 0x25 or 0x80 to 0xBC)."},
    {116, "The Channel Information segment shall be 6 bytes long."},
    {117, "The bCompOrdering field of a Channel Ambisonic segment shall hold a defined ordering (0 to 3)."},
    {118, "All Channel Ambisonic segments of a cluster shall use the same component ordering."},
    {119, "The bACN field of a Channel Ambisonic segment shall not exceed the number of channels of the cluster."},
    {120, "The normalisation of a Channel Ambisonic segment shall be one the class defines."},
    {121, "All Channel Ambisonic segments of a cluster shall use the same normalisation."},
    {122, "The bAmbNorm field of a Channel Ambisonic segment shall hold a defined normalisation (0 to 5)."},
    {124, "The Channel Ambisonic segment shall be 7 bytes long."},
    {125, "The Channel Description segment shall be 5 bytes long."},
    {127, "A vendor-defined channel segment shall be at least 3 bytes long."},
    {130, "A cluster descriptor referenced by the audio function shall be retrievable with the Get High "
          "Capability Descriptor request."},
    {131, "The device shall answer the Get High Capability Descriptor request for every descriptor ID it "
          "references."},
    {148, "The bTerminalID of an Input Terminal shall be unique among the entities of the audio function."},
    {149, "The bAssocTerminal field of an Input Terminal, when not 0, shall name an Output Terminal."},
    {150, "The class-specific Input Terminal descriptor shall be 20 bytes long."},
    {152, "The wClusterDescrID of an Input Terminal shall not be used by an Extended Terminal or Connectors "
          "descriptor."},
    {153, "The wExTerminalDescrID of an Input Terminal shall not be used by a Cluster or Connectors descriptor."},
    {154, "The wConnectorsDescrID of an Input Terminal shall not be used by a Cluster or Extended Terminal "
          "descriptor."},
    {155, "Bits D31..8 of the bmControls field of an Input Terminal are reserved and shall be 0."},
    {156, "The bTerminalID of an Output Terminal shall be unique among the entities of the audio function."},
    {157, "The bAssocTerminal field of an Output Terminal, when not 0, shall name an Input Terminal."},
    {158, "The wExTerminalDescrID of an Output Terminal shall not be used by a Cluster or Connectors descriptor."},
    {159, "The wConnectorsDescrID of an Output Terminal shall not be used by a Cluster or Extended Terminal "
          "descriptor."},
    {160, "The class-specific Output Terminal descriptor shall be 19 bytes long."},
    {162, "Bits D31..8 of the bmControls field of an Output Terminal are reserved and shall be 0."},
    {48, "An AudioStreaming interface setting with endpoints shall name a cluster and be linked to a USB streaming "
         "terminal."},
    {273, "The class-specific AS interface descriptor shall be 23 bytes long."},
    {274, "Bits D31..6 of the bmControls field of a class-specific AS interface descriptor are reserved and shall be "
          "0."},
    {275, "The class-specific AS valid frequency range descriptor shall be 11 bytes long."},
    {281, "The class-specific AS isochronous audio data endpoint descriptor shall be 10 bytes long."},
    {282, "Bits D31..6 of the bmControls field of a class-specific AS isochronous audio data endpoint descriptor are "
          "reserved and shall be 0."},
    {283, "The bLockDelayUnits field of a class-specific AS isochronous audio data endpoint descriptor shall hold a "
          "defined unit (0 to 3)."},
    {289, "The device shall answer the Get Class-specific String request for every string ID its entities name."},
    {290, "A class-specific string named by an entity shall be retrievable with the Get Class-specific String "
          "request."},
    {292, "The wLength field of a class-specific string descriptor shall be below 65529."},
    {293, "The bDescriptorType field of a class-specific string descriptor shall be CS_STRING (0x23)."},
    {294, "The bDescriptorSubtype field of a class-specific string descriptor shall be 0."},
    {295, "The language byte of a class-specific string descriptor shall not exceed 125."},
    {163, "An extended terminal descriptor shall hold one channel block, closed by its End segment, for each of the "
          "bNrChannels channels it announces."},
    {164, "An extended terminal descriptor shall hold at most one vendor-defined common block, before its channel "
          "blocks."},
    {165, "The wLength field of an extended terminal descriptor shall hold the total length of the descriptor, its "
          "segments included."},
    {166, "The wDescriptorID field of an extended terminal descriptor shall hold the ID by which it was requested."},
    {167, "All channel blocks of an extended terminal descriptor should hold the same segments in the same order."},
    {168, "Every segment of an extended terminal descriptor shall have the length its type defines."},
    {170, "The End segment of an extended terminal descriptor shall be 3 bytes long."},
    {171, "A vendor-defined common segment of an extended terminal descriptor shall carry vendor-defined content "
          "beyond its 3-byte header."},
    {172, "The Bandwidth segment shall be 11 bytes long."},
    {173, "The Magnitude Response segment shall be 3 + n x 6 bytes long, n being its number of pairs."},
    {174, "The Magnitude/Phase Response segment shall be 3 + n x 8 bytes long, n being its number of triplets."},
    {175, "The Position XYZ segment shall be 15 bytes long."},
    {176, "The Position R-\u0398-\u03A6 segment shall be 15 bytes long."},
    {177, "A vendor-defined channel segment of an extended terminal descriptor shall be at least 3 bytes long."},
    {179, "The wDescriptorID of a connectors descriptor shall not be 0."},
    {180, "The wDescriptorID of a connectors descriptor shall be unique among the High Capability descriptors of "
          "the audio function."},
    {181, "The wLength field of a connectors descriptor shall be 7 + 11 x bNrConnectors."},
    {183, "The baConID field of a connector shall name an Input or Output Terminal of the audio function, and its "
          "baConType shall hold a defined connector type."},
    {184, "The waClusterDescrID of every connector of a connectors descriptor shall be unique."},
    {185, "The baConType field of a connector shall hold a defined connector type (0x00 to 0x23, or 0xFF)."},
    {186, "Connector type values above 0x23, except 0xFF, are reserved."},
    {187, "Bits D1..0 of bmaConAttributes set to 00b describe a gender neutral connector."},
    {188, "Bits D1..0 of bmaConAttributes set to 01b describe a male connector."},
    {189, "Bits D1..0 of bmaConAttributes set to 10b describe a female connector."},
    {190, "The value 11b of bits D1..0 of bmaConAttributes is reserved."},
    {191, "Bit D2 of bmaConAttributes tells whether the connector is exposed to the user."},
    {1007, "An isochronous audio data OUT endpoint shall accept the packets the host sends it."},
    {1020, "The SIP descriptor flags shall only use the defined bits: bit 0 tells whether a Header follows."},
    {1022, "When the SIP descriptor flags announce a Header, wHeaderLength shall not be 0."},
    {1023, "Bits 3 to 15 of the SIP descriptor flags are reserved and shall be 0."},
    {1024, "The wHeaderLength field shall hold the total length of the Header, all its SubHeaders included."},
    {1025, "Byte 1 of a SubHeader shall hold a defined value."},
    {1027, "Byte 1 of a SubHeader shall be 0 or 1; higher values are reserved."},
    {1028, "A service interval packet shall start with a SIP descriptor whose flags are not all 0."},
    {1047, "The bOffset field of a SubHeader shall be between 0 and 15."},
    {1048, "The bReserved field of a SubHeader shall be 0."},
    {1049, "A service interval packet without a Header shall follow an earlier packet of the same stream."},
};

}  // namespace

// The view lists the rows in the order they are written above, which is not ascending by number,
// so a caller looking for one number has to scan the rows or build its own index. A number without
// a row has no placeholder either; 105 and 106, for instance, are simply absent, and a lookup has
// to allow for finding nothing. Changing the table needs no edit here, because the span takes its
// length from the array type when this file is compiled.
std::span<const CatalogueSentence> ClusterSentences() { return kClusterSentences; }

}  // namespace uac3
