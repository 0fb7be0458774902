// The catalogue's rows are built once, when the module is loaded, from the
// runs in which the sections are listed: "N-M a.b.k-l" gives rows N to M the
// sections a.b.k to a.b.l, one each in order; "N a.b.c" is one row. The
// section numbers are kept as listed, also where they break the order of
// their neighbours (rows 369 and 457).
#include "audiotests/catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <desckit/assertions.h>

#include "catalogue_sentences.h"

// Two parallel arrays, both indexed by assertion row, are filled here: one with the section number
// split into text parts, the other with a sentence for the row. The constructor of Builder does
// all the work through the single object kBuilt, before main or when the library is loaded. It
// first expands the runs in kBlocks with AddRun, then gives every row a generic sentence made from
// its section, and last puts the specific sentences over those. That order matters, since the
// generic sentence reads the finished section and would otherwise overwrite a specific one.
// Generated strings live in Texts(), and the arrays hold bare pointers to them.
_USB_assertTypes UAC3AssertionNumbers_A[kUac3AssertionRows];
// After the build no entry is null: each points either to a string kept by Texts() or to the text
// of a sentence table. Callers must not free these pointers, and code that runs before kBuilt is
// constructed still finds null here.
const char* UAC3AssertionDescriptionStrings[kUac3AssertionRows];

namespace {

// A group of rows that share one prefix. The rows are numbered through all blocks, not from zero
// in each: UAC3 ends at row 609 and UAC3_BADD begins at 610.
struct Block {
  // Stored in each row's Prefix as a pointer, without a copy, so it must last as long as the
  // program, as a string literal does.
  const char* tag;
  // Runs are separated by ';' and there must be none after the last run. A trailing one would make
  // an empty run, which AddRun would read as row 0 and so overwrite that row's section.
  const char* runs;
};

// The literals of a block are joined into one string, so each line but a block's last has to end
// in "; " to keep its last run apart from the next line's first. Row numbers are the keys that the
// tests log and the sentence tables use; inserting a row in the middle would shift every later one
// away from its sentence.
constexpr Block kBlocks[] = {
    {"UAC3",
     "0-3 3.3.1-4; 4-5 3.4.1-2; 6 3.4.1.1; 7 3.4.2.1; 8-9 3.4.3.1-2; 10 3.5.1; 11 3.6.1; 12 3.7.1; 13 3.8.1; "
     "14 3.10.1; 15 3.11.1; 16-23 3.13.1-8; 24-25 3.13.1.1-2; 26 3.13.2.1; 27 3.13.3.1; 28-29 3.13.4.1-2; "
     "30-31 3.13.6.1-2; 32 3.13.8.1; 33 3.13.11.1.1; 34 3.13.11.3.1; 35 3.14.1; 36-41 3.14.1.1-6; "
     "42-43 3.14.1.1.1-2; 44 3.14.1.2.1; 45-49 3.14.2.1-5; 50 3.14.2.1.1; 51-52 3.14.3.1-2; 53-64 3.14.4.1-12; "
     "65-68 3.14.5.1-4; 69 3.14.6.1; 70-78 4.1.1-9; 79-80 4.2.1-2; 81-83 4.2.1.1-3; 84-87 4.2.1.1.1.1-4; "
     "88-93 4.2.2.1-6; 94 4.3.1; 95-98 4.3.1.1-4; 99-104 4.3.2.1-6; 105 4.3.2.1.1; 106-107 4.3.2.1.1.1-2; "
     "108-110 4.3.2.1.2.1-3; 111 4.3.2.1.3.1; 112-116 4.3.2.1.3.1.1-5; 117-124 4.3.2.1.3.2.1-8; "
     "125-126 4.3.2.1.3.3.1-2; 127 4.3.2.1.3.4.1; 128 4.3.4.1; 129-133 4.4.1-5; 134 4.4.1.1.1; 135-140 4.5.1.1-6; "
     "141-147 4.5.2.1-7; 148-155 4.5.2.1.1-8; 156-162 4.5.2.2.1-7; 163-166 4.5.2.3.1-4; 167 4.5.2.3.2.1; "
     "168 4.5.2.3.3.1; 169-170 4.5.2.3.3.1.1-2; 171 4.5.2.3.3.2.1.1; 172 4.5.2.3.3.3.1.1; 173 4.5.2.3.3.3.2.1; "
     "174 4.5.2.3.3.3.3.1; 175 4.5.2.3.3.3.4.1; 176 4.5.2.3.3.3.5.1; 177 4.5.2.3.3.3.6.1; 178-192 4.5.2.4.1-15; "
     "193-198 4.5.2.5.1-6; 199-203 4.5.2.6.1-5; 204-206 4.5.2.7.1-3; 207-208 4.5.2.8.1-2; 209-211 4.5.2.9.1-3; "
     "212-214 4.5.2.9.1.1-3; 215-216 4.5.2.9.2.1-2; 217-218 4.5.2.9.3.1-2; 219-220 4.5.2.9.4.1-2; "
     "221-225 4.5.2.10.1-5; 226-230 4.5.2.10.1.1-5; 231-234 4.5.2.10.2.1-4; 235-240 4.5.2.10.3.1-6; "
     "241-246 4.5.2.11.1-6; 247-253 4.5.2.12.1-7; 254-257 4.5.2.13.1-4; 258-259 4.5.2.14.1-2; "
     "260-264 4.5.2.15.1-5; 265 4.6.1.1.1; 266-270 4.6.2.1.1-5; 271-272 4.7.1.1-2; 273-274 4.7.2.1-2; 275 4.7.3.1; "
     "276-279 4.8.1.1-4; 280-283 4.8.1.2.1-4; 284 4.8.2.1; 285-288 4.8.2.1.1-4; 289-295 4.9.1-7; 296 5.1.1; "
     "297-300 5.2.1-4; 301-309 5.2.1.1.1-9; 310-315 5.2.1.2.1-6; 316-317 5.2.1.3.1-2; 318 5.2.1.3.4.1; "
     "319-323 5.2.1.4.1.1-5; 324-330 5.2.1.4.2.1-7; 331-337 5.2.1.4.3.1-7; 338-345 5.2.1.4.4.1-8; "
     "346-352 5.2.1.5.1.1-7; 353-363 5.2.1.6.1.1-11; 364-368 5.2.1.6.2.1-5; 369 5.1.2.7.1; 370-376 5.2.1.7.1.1-7; "
     "377 5.2.1.8.1; 378-381 5.2.1.8.1.1-4; 382 5.2.1.9.1; 383-385 5.2.1.9.1.1-3; 386-392 5.2.1.9.2.1-7; "
     "393-397 5.2.1.9.3.1-5; 398-402 5.2.1.9.4.1-5; 403-406 5.2.1.9.5.1-4; 407-413 5.2.1.9.6.1-7; "
     "414-416 5.2.1.9.7.1-3; 417-419 5.2.1.9.8.1-3; 420-422 5.2.1.9.9.1-3; 423-425 5.2.1.9.10.1-3; "
     "426-429 5.2.1.9.11.1-4; 430-433 5.2.1.9.12.1-4; 434-436 5.2.1.9.13.1-3; 437 5.2.1.10.1.1.1; "
     "438-440 5.2.1.10.1.2.1-3; 441-444 5.2.1.10.1.3.1-4; 445-448 5.2.1.10.1.4.1-4; 449 5.2.1.10.2.1.1; "
     "450-454 5.2.1.10.2.2.1-5; 455-456 5.2.1.10.2.3.1-2; 457 5.2.1.20.2.3.3; 458-460 5.2.1.10.2.4.1-3; "
     "461-464 5.2.1.10.2.5.1-4; 465-467 5.2.1.10.2.6.1-3; 468-470 5.2.1.10.2.7.1-3; 471-473 5.2.1.10.2.8.1-3; "
     "474-477 5.2.1.10.3.2.1-4; 478-480 5.2.1.10.3.3.1-3; 481-483 5.2.1.10.3.4.1-3; 484-486 5.2.1.10.3.5.1-3; "
     "487-489 5.2.1.10.3.6.1-3; 490-492 5.2.1.10.4.2.1-3; 493-496 5.2.1.10.4.3.1-4; 497-500 5.2.1.10.4.4.1-4; "
     "501-503 5.2.1.10.4.5.1-3; 504-506 5.2.1.10.4.6.1-3; 507-509 5.2.1.11.1.1.1-3; 510-512 5.2.1.11.2.1.1-3; "
     "513 5.2.1.12.1; 514-519 5.2.1.13.1.1-6; 520-522 5.2.1.13.2.1-3; 523-525 5.2.1.14.1.1-3; "
     "526-529 5.2.1.15.1.1-4; 530-533 5.2.1.15.2.1-4; 534-543 5.2.2.1.1.1-10; 544-555 5.2.2.1.2.1-12; "
     "556-560 5.2.2.1.3.1-5; 561-563 5.2.2.2.1.1-3; 564-567 5.2.2.2.2.1-4; 568-571 5.2.2.2.3.1-4; "
     "572-576 5.2.3.1.1-5; 577-583 5.2.3.2.1-7; 584-588 5.2.3.3.1-5; 589-609 6.1.1-21"},
    {"UAC3_BADD",
     "610-612 3.1-3; 613 4.1.1; 614-616 4.2.1-3; 617 4.2.1.1; 618 4.2.2.1; 619-621 4.2.3.1-3; 622-623 4.2.4.1-2; "
     "624 4.2.5.1; 625 4.3.1; 626-627 4.3.1.1-2; 628-631 5.1.1-4; 632-636 5.2.1-5; 637-649 5.3.1-13; "
     "650-651 6.1.1-2; 652 6.2.1.1; 653-657 6.2.2.1.1-5; 658-661 6.2.2.2.1-4; 662-672 6.2.2.3.1-11; "
     "673-679 6.2.2.4.1-7; 680-687 6.2.2.5.1-8; 688-699 6.2.2.6.1-12; 700 6.2.2.7.1; 701-706 6.2.2.7.1.1-6; "
     "707-711 6.2.2.7.2.1-5; 712-720 6.2.2.8.1-9; 721-735 6.2.2.9.1-15; 736-751 6.2.2.10.1-16; "
     "752-762 6.2.2.11.1-11; 763-769 6.2.2.12.1-7; 770-779 6.2.2.13.1-10; 780-785 6.2.2.14.1-6; "
     "786-789 6.2.2.15.7-10; 790-792 6.2.3.1-3; 793-796 6.2.3.1.1-4; 797-798 6.2.4.1-2; 799 6.2.4.1.1.1; "
     "800-806 6.2.4.1.1.1.1-7; 807-812 6.2.4.1.2.1.1-6; 813-818 6.2.4.1.2.2.1-6; 819-820 6.2.4.1.2.3.1-2; "
     "821-825 6.2.4.1.2.4.1-5; 826 6.3.1; 827 7.1.1.1; 828 7.1.2.1.1; 829 7.1.2.2.1; 830 7.1.2.3.1; "
     "831 7.1.2.4.1; 832 7.1.2.5.1; 833-835 8.1-3; 836-869 8.1.1-34; 870-881 8.1.36-47; 882-898 8.2.1-17; "
     "899-914 8.3.1-16; 915-929 8.4.1-15; 930-955 8.5.1-26; 956-980 8.6.1-25; 981-1005 8.7.1-25"},
    {"UAC3_FMT",
     "1006 2.3.1.1.1; 1007 2.3.1.1.1.1; 1008-1010 2.3.1.2.1-3; 1011-1013 2.3.1.3.1-3; 1014 2.3.1.4.1; "
     "1015-1016 2.3.1.5.1-2; 1017-1018 2.3.1.6.1-2; 1019 2.3.3.1; 1020-1027 2.4.1-8; 1028-1029 2.4.1.1-2; "
     "1030-1046 2.5.1-17; 1047-1049 3.1.1-3"},
    {"UAC3_TERM",
     "1050 2.1.1; 1051 2.2.1; 1052 2.3.2; 1053-1056 2.4.1-4; 1057-1058 2.5.1-2; 1059 2.6.1; 1060-1062 2.7.1-3"},
};

// A specific sentence that replaces the generic one of its row. If a row is listed twice, the
// later entry wins, since the table is applied from top to bottom.
struct Sentence {
  // An index into both arrays, written through without a range check, so it must be below
  // kUac3AssertionRows.
  uint32_t row;
  // Only the pointer is taken over, so the text must have static lifetime.
  const char* text;
};

// The requirement of each row a test of this module logs (and of the rows
// other tests of the module will log, as they come).
constexpr Sentence kSentences[] = {
    {1, "If the Audio Function contains at least one USB Audio Streaming Interface, the Device shall have another "
        "Configuration descriptor that exposes an AIA which is BADD 3.0 compliant."},
    {7, "The bFunctionSubClass field of the Interface Association Descriptor of an Audio Function shall hold "
        "FUNCTION_SUBCLASS_UNDEFINED (0x00), FULL_ADC_3_0 (0x01) or one of the BADD 3.0 profile codes (0x20 to 0x26)."},
    {9, "The bFunctionProtocol field of the Interface Association Descriptor of an Audio Function shall hold "
        "FUNCTION_PROTOCOL_UNDEFINED (0x00), AF_VERSION_02_00 (0x20) or AF_VERSION_03_00 (0x30)."},
    {35, "An Audio Interface Association groups the AudioControl interface with its AudioStreaming interfaces, so "
         "its bInterfaceCount shall be at least 2."},
    {70, "All relevant fields in the standard descriptors of an ADC 3.0 device shall indicate that class information "
         "is to be found at the interface level."},
    {73, "The minimum bDeviceProtocol for a ADC 3.0 device is 0x0201."},
    {147, "The ID value 0x00 is reserved and must not be used in the ID (bClockID, bUnitID, bTermanlID, "
          "bPowerDomainID) of an entity included in the class-specific AC Interface Descriptor."},
    {297, "If an Audio Function does not support a certain request, it shall indicate this by stalling the control "
          "pipe when that request is issued to the function."},
    {302, "The Control Attributes subranges shall be ordered in ascending order (from lower values to higher values)."},
    {303, "Individual subranges of Control Attributes cannot overlap."},
    {304, "If a subrange of Control Attributes consists of only a single value, the corresponding triplet shall "
          "contain that value for both its MIN and MAX sub-attribute and the RES sub-attribute shall be set to zero."},
    {572, "If the Memory Request specifies an unknown or non-Entity ID or an unknown interface or endpoint number, "
          "the control pipe shall indicate a STALL."},
    {575, "The Interrupt Enable attribute can take only two values:  (0 or 1)."},
    {576, "All Interrupt Enable attribute shall have a default value of 1."},
    {577, "The Get Class-specific String request shall be supported whenever an entity of the Audio Function names "
          "a class-specific string."},
    {578, "A class-specific string is uniquely identified within an AudioControl interface by its wStrDescrID "
          "value, and a request for it shall return the string."},
    {580, "The wStrDescrID values 0 to 254 are reserved: a class-specific string shall be identified by a value of "
          "255 or more."},
    {581, "If the Class-Specific String Request specifies an unknown wStrDescrID or iLangID value or an unknown "
          "AudioControl interface number, the control pipe shall indicate a STALL."},
    {582, "If the Class-Specific String descriptor is longer than what is indicated in the wLength request field, "
          "only the initial bytes of the descriptor are returned."},
    {584, "The Get High Capability Descriptor request shall be supported whenever the Audio Function uses at least "
          "one High Capability descriptor."},
    {585, "A High Capability descriptor is uniquely identified within an interface or endpoint by the wDescriptorID "
          "value."},
    {586, "If the Get High Capability Descriptor Request specifies an unknown wDescriptorID value or an unknown "
          "interfaceor endpoint number, the control pipe shall indicate a STALL."},
    {591, "If the Host directly modifies a memory location within an Entity, that change shall not generate an "
          "interrupt."},
    // The rows of the standard interface, endpoint, Configuration Summary,
    // backward compatibility and BADD descriptor tests.
    {0, "The first Configuration of an ADC 3.0 device shall expose an Audio Function that is compatible with ADC 1.0 or ADC 2.0, so that a host without ADC 3.0 support can use the device."},
    {2, "A Configuration shall expose at most one BADD 3.0 compliant Audio Function."},
    {3, "All Configurations that expose a BADD 3.0 compliant Audio Function shall expose the same BADD 3.0 Audio Function, apart from its interface numbers."},
    {8, "The bInterfaceProtocol field of every interface of an Audio Function shall equal the bFunctionProtocol field of the Function's Interface Association Descriptor."},
    {10, "Every interface of an Audio Function shall be an Audio interface (bInterfaceClass AUDIO, 0x01)."},
    {11, "The bInterfaceSubClass field of an Audio interface shall be AUDIOCONTROL (0x01), AUDIOSTREAMING (0x02) or MIDISTREAMING (0x03)."},
    {15, "An isochronous audio data endpoint shall declare its synchronization type (asynchronous, adaptive or synchronous) and a data usage, and an explicit feedback endpoint shall declare no synchronization and a feedback usage."},
    {36, "An Audio Function shall have exactly one AudioControl interface."},
    {41, "The AudioControl interface shall have only one alternate setting, alternate setting 0."},
    {45, "An alternate setting of an AudioStreaming interface shall have at most two endpoints: one data endpoint and, where needed, one feedback endpoint."},
    {46, "Alternate setting 0 of an AudioStreaming interface shall have no endpoints (zero bandwidth), and an explicit feedback endpoint shall be numbered one above its data endpoint."},
    {47, "Every AudioStreaming interface shall have at least one operational alternate setting besides the zero-bandwidth alternate setting 0."},
    {71, "Every Configuration that exposes an ADC 3.0 Audio Function shall be listed by a Configuration Summary Descriptor in the device's BOS descriptor."},
    {72, "The bClass, bSubClass and bProtocol fields of the Configuration Summary Descriptor shall equal those of the Interface Association Descriptor of the Audio Function it lists."},
    {74, "An Audio Function shall consist of Audio interfaces only."},
    {75, "Every Audio Function shall have an AudioControl interface."},
    {76, "The AudioControl interface shall be the first interface of the Audio Function (its number equals bFirstInterface of the Interface Association Descriptor)."},
    {77, "The MIDIStreaming interfaces of an Audio Function shall be grouped together."},
    {78, "The MIDIStreaming interfaces of an Audio Function shall follow all of its AudioStreaming interfaces."},
    {88, "High Capability descriptors (connectors, extended terminal and cluster descriptors) shall not be part of the Configuration descriptor set; they are read with the Get High Capability Descriptor request."},
    {135, "The bLength field of the standard AudioControl interface descriptor shall be 9."},
    {136, "The bAlternateSetting field of the standard AudioControl interface descriptor shall be 0."},
    {137, "The bNumEndpoints field of the standard AudioControl interface descriptor shall be 0 or 1 (the optional interrupt endpoint)."},
    {138, "The bInterfaceSubClass field of the first interface of an Audio Function shall be AUDIOCONTROL (0x01)."},
    {139, "The first interface of an Audio Function shall be its AudioControl interface."},
    {140, "The bInterfaceProtocol field of the standard AudioControl interface descriptor shall be IP_VERSION_03_00 (0x30)."},
    {267, "The bLength field of the standard AudioControl interrupt endpoint descriptor shall be 7."},
    {268, "Bits D6..4 of the bEndpointAddress field of the standard AudioControl interrupt endpoint descriptor are reserved and shall be 0."},
    {270, "Bits D7..2 of the bmAttributes field of the standard AudioControl interrupt endpoint descriptor are reserved and shall be 0."},
    {271, "The bLength field of the standard AudioStreaming interface descriptor shall be 9."},
    {272, "The bInterfaceProtocol field of the standard AudioStreaming interface descriptor shall be IP_VERSION_03_00 (0x30)."},
    {276, "The bLength field of the standard AudioStreaming isochronous data endpoint descriptor shall be 7."},
    {277, "Bits D6..4 of the bEndpointAddress field of the standard AudioStreaming isochronous data endpoint descriptor are reserved and shall be 0."},
    {278, "Bits D7..6 of the bmAttributes field of the standard AudioStreaming isochronous data endpoint descriptor are reserved and shall be 0."},
    {284, "An asynchronous OUT or adaptive IN isochronous data endpoint shall have an explicit isochronous feedback endpoint in the same alternate setting."},
    {286, "Bits D6..4 of the bEndpointAddress field of the standard isochronous feedback endpoint descriptor are reserved and shall be 0."},
    {287, "Bits D7..6 of the bmAttributes field of the standard isochronous feedback endpoint descriptor are reserved and shall be 0."},
    {610, "A BADD 3.0 Audio Function shall not expose any class-specific descriptors; its layout is fully defined by its profile."},
    {611, "The host shall derive the class-specific information of a BADD 3.0 Audio Function from its profile, not from class-specific descriptors in the Configuration descriptor set."},
    {615, "All isochronous data endpoints of one direction in a BADD 3.0 Audio Function shall belong to the same AudioStreaming interface."},
    {616, "A BADD 3.0 Audio Function shall not have MIDIStreaming interfaces."},
    {617, "A BADD 3.0 device shall not operate at low speed."},
    {618, "Every AudioStreaming interface of a BADD 3.0 Audio Function shall have an operational alternate setting besides alternate setting 0."},
    {619, "All isochronous data endpoints of a BADD 3.0 Audio Function shall use the same synchronization type."},
    {620, "The isochronous data endpoints of a BADD 3.0 Audio Function shall be asynchronous (bmAttributes 0x05) or synchronous (bmAttributes 0x0D)."},
    {621, "An asynchronous isochronous data endpoint of a BADD 3.0 Audio Function shall be followed by its explicit feedback endpoint (bmAttributes 0x11)."},
    {654, "The AudioControl interface of a BADD 3.0 Audio Function shall have at most one endpoint."},
    {655, "The first interface of a BADD 3.0 Audio Function shall be its AudioControl interface."},
    {657, "The bInterfaceProtocol field of the AudioControl interface of a BADD 3.0 Audio Function shall be IP_VERSION_03_00 (0x30)."},
    {790, "The AudioControl interface of a BADD 3.0 Audio Function shall have no more than one interrupt endpoint."},
    {792, "The AudioControl interface of a BADD 3.0 Headset Adapter shall have exactly one interrupt endpoint."},
    {793, "The bLength field of the BADD 3.0 AudioControl interrupt endpoint descriptor shall be 7."},
    {795, "The bmAttributes field of the BADD 3.0 AudioControl interrupt endpoint descriptor shall be 0x03 (interrupt, no other bits set)."},
    {796, "The wMaxPacketSize field of the BADD 3.0 AudioControl interrupt endpoint descriptor shall be 6."},
    {798, "Every AudioStreaming interface of a BADD 3.0 Audio Function shall have at least two alternate settings."},
    {800, "The bLength field of alternate setting 0 of a BADD 3.0 AudioStreaming interface shall be 9."},
    {803, "Alternate setting 0 of a BADD 3.0 AudioStreaming interface shall have no endpoints."},
    {804, "Every interface of a BADD 3.0 Audio Function shall be an Audio interface."},
    {806, "The bInterfaceProtocol field of alternate setting 0 of a BADD 3.0 AudioStreaming interface shall be IP_VERSION_03_00 (0x30)."},
    {807, "The bLength field of an operational alternate setting of a BADD 3.0 AudioStreaming interface shall be 9."},
    {809, "An operational alternate setting of a BADD 3.0 AudioStreaming interface shall have at most two endpoints."},
    {810, "The bInterfaceClass field of every alternate setting of a BADD 3.0 AudioStreaming interface shall be AUDIO (0x01)."},
    {812, "The bInterfaceProtocol field of an operational alternate setting of a BADD 3.0 AudioStreaming interface shall be IP_VERSION_03_00 (0x30)."},
    {819, "The bLength field of the BADD 3.0 isochronous data endpoint descriptor shall be 7."},
    {833, "A device shall expose the same BADD 3.0 Audio Function in every Configuration that holds one, so that a host can switch between them."},
    {1006, "An AudioStreaming interface shall have at least one alternate setting with an endpoint, through which its audio data format is transferred."},
    // The terminal type ranges, each with its en dash.
    {1051, "USB Terminal Types shall be taken from the range 0x0100\u20130x01FF."},
    {1052, "Input Terminal Types shall be taken from the range 0x0200\u20130x02FF."},
    {1053, "Output Terminal Types shall be taken from the range 0x0300\u20130x03FF."},
    {1054, "An Output Terminal of type Speaker (0x0301) shall render audio through a generic speaker in the range "
           "0x0300\u20130x03FF."},
    {1055, "An Output Terminal of type Headphones (0x0302) shall render audio through headphones in the range "
           "0x0300\u20130x03FF."},
    {1056, "Output Terminal Types not defined in the range 0x0300\u20130x03FF shall not be used."},
    {1057, "Bi-directional Terminal Types shall be taken from the range 0x0400\u20130x04FF."},
    {1058, "A Bi-directional Terminal shall be described by an Input Terminal and an Output Terminal of the same "
           "type in the range 0x0400\u20130x04FF, associated with each other."},
    {1059, "Telephony Terminal Types shall be taken from the range 0x0500\u20130x05FF."},
    {1060, "External Terminal Types shall be taken from the range 0x0600\u20130x06FF."},
    {1061, "An External Terminal shall have a Terminal Type in the range 0x0600\u20130x06FF that names its "
           "connector kind."},
    {1062, "External Terminal Types not defined in the range 0x0600\u20130x06FF shall not be used."},
};

// Owned texts of the rows; a deque keeps each text where it was made.
std::deque<std::string>& Texts() {
  // Created on the first call, which comes from within Builder's constructor, so it is ready
  // whenever a text has to be kept. A vector would not do: when it grows it moves its strings, and
  // a short text such as "3" is commonly stored inside the string object itself, so the pointer
  // handed out earlier would dangle.
  static std::deque<std::string> texts;
  return texts;
}

// Takes the string over and returns a pointer that stays valid until the deque is destroyed at
// exit. Nothing may change or remove a kept text. Equal texts are not shared: each call adds
// another entry.
const char* Keep(std::string text) { return Texts().emplace_back(std::move(text)).c_str(); }

// Cuts at every separator and keeps empty pieces, so the result has at least one element even for
// an empty text; AddRun relies on this when it calls back(). "3.13.1-8" cut at '.' gives "3", "13"
// and "1-8". The pieces are views into the input and must not outlive its characters.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the last character, so that the final piece is stored although no separator
  // follows it.
  for (size_t at = 0; at <= text.size(); ++at) {
    // The end test has to come first, because text[at] must not be read when at equals the size.
    if (at == text.size() || text[at] == separator) {
      parts.push_back(text.substr(start, at - start));
      // When the end of the text is reached this sets start beyond it, which does no harm, as the
      // loop is then over.
      start = at + 1;
    }
  }
  return parts;
}

// Needed because the runs are listed with a blank after each ';'. With a leading blank left in
// place, AddRun would find its separator at position 0 and read an empty row number, which counts
// as 0.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The copy into a string supplies the terminating zero that strtoul needs and a view does not
// promise. Text without leading digits gives 0 and no error, so a typing mistake in a run goes
// unnoticed here.
unsigned Number(std::string_view text) { return static_cast<unsigned>(std::strtoul(std::string(text).c_str(), nullptr, 10)); }

// "first[-last]" as a pair.
std::pair<unsigned, unsigned> Span(std::string_view text) {
  const size_t dash = text.find('-');
  // A single number is a range of one: "7" gives {7, 7}.
  if (dash == std::string_view::npos) return {Number(text), Number(text)};
  // "16-23" gives {16, 23}. The order of the two is not checked; in AddRun, a first row above the
  // last means that the loop writes nothing.
  return {Number(text.substr(0, dash)), Number(text.substr(dash + 1))};
}

// Gives the numbered members Part1 to Part9 an index from 0 to 8. The index is not checked, so a
// section may have at most nine parts. The pointer is stored as it is, which is why AddRun passes
// texts that went through Keep.
void SetPart(_USB_assertTypes& row, size_t index, const char* part) {
  // Addresses of the members rather than their values, so that the assignment below reaches the
  // row itself.
  const char** parts[] = {&row.Part1, &row.Part2, &row.Part3, &row.Part4, &row.Part5,
                          &row.Part6, &row.Part7, &row.Part8, &row.Part9};
  *parts[index] = part;
}

// One run: its rows get the section's leading parts and a last part that
// counts up from the run's first.
void AddRun(const char* tag, std::string_view run) {
  // The first blank divides row numbers from section numbers, so neither side may contain one of
  // its own.
  const size_t blank = run.find(' ');
  // For "786-789 6.2.2.15.7-10" this gives first 786 and last 789.
  const auto [first, last] = Span(run.substr(0, blank));
  // Only the last part may be a range. In the same example the parts are "6", "2", "2", "15" and
  // "7-10".
  const std::vector<std::string_view> parts = Split(run.substr(blank + 1), '.');
  // Only the start of the section range is used. How many sections are made follows from the rows,
  // so a range end that does not fit the row count changes nothing and is not reported.
  const auto [from, to] = Span(parts.back());
  (void)to;
  // The second condition keeps a run that reaches beyond the table from writing past the array;
  // the surplus rows are dropped without a message.
  for (unsigned row = first; row <= last && row < kUac3AssertionRows; ++row) {
    _USB_assertTypes& entry = UAC3AssertionNumbers_A[row];
    // Clears all parts, so those behind the section's last one are null. SectionOf depends on that
    // to find the end, also if a row were listed in two runs.
    entry = {};
    entry.Prefix = tag;
    // Written as p + 1 < size to leave out the last part, which is the one that counts.
    for (size_t p = 0; p + 1 < parts.size(); ++p) SetPart(entry, p, Keep(std::string(parts[p])));
    // Row 788 of the run "786-789 6.2.2.15.7-10" gets 7 + (788 - 786) = 9, and so section
    // 6.2.2.15.9.
    SetPart(entry, parts.size() - 1, Keep(std::to_string(from + (row - first))));
  }
}

// The reverse of what AddRun stores: joins the parts with dots, so "3", "13" and "8" become
// "3.13.8". A row that no run covers gives an empty string.
std::string SectionOf(const _USB_assertTypes& row) {
  std::string section;
  for (const char* part : {row.Part1, row.Part2, row.Part3, row.Part4, row.Part5, row.Part6, row.Part7, row.Part8,
                           row.Part9}) {
    // Parts are filled from the front without gaps, so the first null one ends the section.
    if (part == nullptr) break;
    // Puts the dot before each part but the first, which leaves none at the end.
    if (!section.empty()) section += '.';
    section += part;
  }
  return section;
}

struct Builder {
  // Writes only to the two global arrays and Texts(); the object itself holds no data. The three
  // stages below must keep their order.
  Builder() {
    for (const Block& block : kBlocks) {
      // The pieces are views into the block's literal, so they stay valid after the vector
      // returned by Split is gone.
      for (std::string_view run : Split(block.runs, ';')) AddRun(block.tag, Trim(run));
    }
    // Covers the whole table, not just the rows named in runs, so that no description stays null.
    for (uint32_t row = 0; row < kUac3AssertionRows; ++row) {
      const _USB_assertTypes& entry = UAC3AssertionNumbers_A[row];
      // Row 4 has the prefix UAC3 and the section 3.4.1, which makes "The requirement that UAC3
      // section 3.4.1 states." The fallback prefix is for a row without a run, whose Prefix is
      // null and could not be turned into a string.
      UAC3AssertionDescriptionStrings[row] =
          Keep("The requirement that " + std::string(entry.Prefix ? entry.Prefix : "UAC3") + " section " +
               SectionOf(entry) + " states.");
    }
    // From here on specific sentences replace the generic ones. The replaced text stays in Texts()
    // unused until exit.
    for (const Sentence& sentence : kSentences) UAC3AssertionDescriptionStrings[sentence.row] = sentence.text;
    // The tables below are applied one after another, so for a row found in several of them, or
    // also in kSentences, the last one applied decides. As above, the row is not checked and only
    // the pointer is stored, so their texts must have static lifetime too.
    for (const uac3::CatalogueSentence& sentence : uac3::AudioControlSentences())
      UAC3AssertionDescriptionStrings[sentence.row] = sentence.text;
    for (const uac3::CatalogueSentence& sentence : uac3::ClusterSentences())
      UAC3AssertionDescriptionStrings[sentence.row] = sentence.text;
    for (const uac3::CatalogueSentence& sentence : uac3::ControlRequestSentences())
      UAC3AssertionDescriptionStrings[sentence.row] = sentence.text;
    for (const uac3::CatalogueSentence& sentence : uac3::RequestSentences())
      UAC3AssertionDescriptionStrings[sentence.row] = sentence.text;
    for (const uac3::CatalogueSentence& sentence : uac3::PowerSentences())
      UAC3AssertionDescriptionStrings[sentence.row] = sentence.text;
    // Applied last, so its sentences take precedence over all others. Like the tables before it,
    // this one is read while static objects are still being set up and must be usable that early.
    for (const uac3::CatalogueSentence& sentence : uac3::EntityControlSentences())
      UAC3AssertionDescriptionStrings[sentence.row] = sentence.text;
  }
};

// Nothing refers to this object by name; it exists so that its constructor runs. It has to stay
// below both arrays and the tables it reads, since objects of one source file are initialized in
// the order of their definition. Static objects set up earlier elsewhere must not read the
// catalogue in their constructors.
const Builder kBuilt;

}  // namespace
