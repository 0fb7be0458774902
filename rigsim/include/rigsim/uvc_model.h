// A video class (UVC) device: a chapter-9 device whose configuration holds
// one or more video functions. Its VideoControl class requests and its
// status interrupt endpoint follow the control model (rigsim/uvc_controls.h);
// The probe and commit controls of its VideoStreaming interfaces follow the
// probe model (rigsim/uvc_probe.h), their isochronous streams the stream
// model (rigsim/uvc_stream.h); other VideoStreaming class requests
// stall, as a device stalls a request it does not support. What the device
// knows of its own entities it reads from the configuration it serves, never from the
// bench file, so a faulty configuration is a faulty device throughout.
//
// Bench file ("model": "uvc"): the descriptors are generated from a "uvc"
// section (every length, count and total computed):
//   "uvc": {
//     "bcdUVC": "0x0110", "bcdUSB": "0x0200", "idProduct": "0x0101",
//     "deviceClass": "EF 02 01",      // default EF 02 01 with an IAD, else 00 00 00
//     "qualifierClass": "EF 02 01",   // default the device's; a qualifier at high speed
//     "qualifier": true, "otherSpeed": true,   // a full-speed other-speed set (high speed)
//     "strings": { "1": "KX Bench", "2": "Video camera" },
//     "functions": [ {
//       "iad": { "iFunction": 2, "bFirstInterface": .., "bInterfaceCount": .., "bFunctionProtocol": .., "bLength": .. } | false,
//       "vc": { "iInterface": 2, "bInterfaceProtocol": .., "bNumEndpoints": .., "bLength": .. },
//       "clockFrequency": 48000000,
//       "statusEndpoint": { "address": "0x83", "wMaxPacketSize": 16, "bInterval": 6,
//                           "wMaxTransferSize": 16, "transfer": "interrupt" } | false,
//       "entities": [ { "type": "camera" | "input" | "mediaInput" | "output" | "mediaOutput" |
//                       "selector" | "processing" | "extension" | "encoding", "id": 1, ... } ],
//       "streaming": [ { "direction": "in" | "out", "terminalLink": 3, "endpoint": "0x81",
//                        "transfer": "isochronous" | "bulk", "alternates": [ 128, 1024, "0x1400" ],
//                        "stillMethod": 2, "stillEndpoint": "0x84",
//                        "formats": [ { "type": "uncompressed" | "mjpeg" | "frameBased" | "h264" |
//                                       "mpeg2ts" | "dv" | "mpeg1" | "mpeg2ps" | "streamBased" | "vendor",
//                                       "controls": 4,   // its bmaControls byte in the header
//                                       "frames": [ { "width": 640, "height": 480, "intervals": [333333] },
//                                                   { "continuous": [333333, 999999, 333333] } ],
//                                       "stills": [ [640, 480] ], "colorMatching": true, ... } ] } ]
//     } ],
//     "patches": [ { "set": "f1.iad", "at": 3, "bytes": "01" }, { "drop": "f1.vc.ep" },
//                  { "insert": "09 04 ..", "after": "f1.vs1" }, { "move": "f1.vc.csep", "before": "f1.vc.ep" } ],
//     "rawConfiguration": "09 02 ..",  // replaces the configuration bytes
//     // The control model: a default control per bmControls bit of each camera
//     // terminal and processing unit; "controls" changes them by "entity:selector"
//     // (or adds one, with its "length").
//     "controls": { "2:2": { "length": 2, "min": "-10", "max": 10, "res": 1, "def": 0, "cur": 0, "signed": true,
//                            "fields": [ { "offset": 0, "width": 1, "signed": true, "min": .., "max": .., "res": ..,
//                                          "def": .., "cur": .., "direction": true } ],
//                            "values": [0, 1, 2] | "bitmap": true, "info": "0x13", "answers": "0xFF", "held": true,
//                            "acceptInvalid": true, "refuseValid": true, "forget": true, "rec": 3,
//                            "noPacket": true, "wrongPacket": "originator" | "selector" | "attribute" | "value",
//                            "getLen": 4 } },
//     "asyncDelayMs": 10, "refusal": "stall" | "stall+failure" | "accept+failure",
//     "fifo": true, "longPackets": true,
//     "probe": { "strictLength": true, ... }   // the probe model's knobs (uvc_probe.h)
//     "stream": { "failRead": 3 }              // the stream model's knobs (uvc_stream.h)
//   }
// Every descriptor of a configuration has a role name: "config", "fN.iad",
// "fN.vc", "fN.vc.header", the entities ("fN.ct", "fN.it", "fN.mit",
// "fN.ot", "fN.mot", "fN.su", "fN.pu", "fN.xu", "fN.eu", a second one of a
// kind "fN.it2"), "fN.vc.ep", "fN.vc.csep", "fN.vsJ", "fN.vsJ.header",
// "fN.vsJ.fmtK", "fN.vsJ.fmtK.frameM", "fN.vsJ.fmtK.still",
// "fN.vsJ.fmtK.color", "fN.vsJ.ep", "fN.vsJ.still.ep", "fN.vsJ.altA",
// "fN.vsJ.altA.ep" and the SuperSpeed companions "<endpoint>.companion".
// A copy ("base") merges its "uvc" section into its base's (objects by key,
// arrays by position), so a fault is one changed field or one patch.
//
// Knobs, and the device each plays:
//   per control ("controls" "entity:selector"):
//     info            GET_INFO's bits: D4 a control that completes a SET_CUR later and
//                     reports it on the status endpoint, D3 one that changes by itself
//     answers         the requests it answers (others STALL with code 7): a control
//                     without a range, or one that lacks a mandatory request
//     held            a control an automatic mode holds (GET_INFO D2, SET_CUR code 2)
//     acceptInvalid   takes and keeps a value outside its range or off its grid
//     refuseValid     STALLs every valid value with code 4
//     forget          acknowledges a valid SET_CUR and keeps its old value
//     rec             answers this Request Error Code after its failures
//     noPacket        an asynchronous control that never reports its change
//     wrongPacket     reports with a wrong bOriginator, bSelector, bAttribute, bValue
//                     or bStatusType (as from a VideoStreaming interface)
//     noLinkedPacket  a relative control that moves its absolute twin unreported
//     ownPacketFirst  an automatic twin that reports its own change before the held
//                     controls' info changes (the class leaves the order open)
//     noClamp         a Digital Multiplier Limit set below the multiplier leaves it there
//     getLen          GET_LEN answers another length than the control carries
//     getLenBytes     GET_LEN's data stage short of its two bytes (0 or 1)
//     unannounced     the auto-exposure mode's move leaves these controls' info changes out
//     takesModes      the auto-exposure modes SET_CUR takes, not those GET_RES lists
//     ignoreHold      takes a SET_CUR while an automatic mode holds it
//     heldInfo        GET_INFO while held, without the D2|D3 a held control shows
//     heldCode        the Request Error Code of a refused held write, not 2
//     heldNoAnswer    a held write that is never answered (the host's request times out)
//   per function ("uvc"):
//     asyncDelayMs    how long an asynchronous control takes to complete
//     refusal         how an asynchronous control refuses: a STALL; a STALL and a
//                     failure change with the code; or (faulty) an ACK and the failure
//     fifo            status packets no read took are kept, not dropped
//     longPackets     packets padded to wMaxPacketSize, past wMaxTransferSize
//   "probe" (uvc_probe.h): strictLength (only the block length of its version),
//     payloadAboveAlternates, payloadRisesWith (a dwMaxPayloadTransferSize that
//     rises as a field falls), timeout and stall (by request), getLen, ranges
//     (MIN/MAX/RES/DEF of a field), frameInterval, wKeyFrameRate, wPFrameRate,
//     wCompQuality, wCompWindowSize (the negotiated field it gets wrong)
//   "stream" (uvc_stream.h): failRead (that read of the isochronous stream fails)
//   the descriptors: any field of the "uvc" section, or a patch, is a faulty
//     descriptor the device serves and reads its own entities from
#pragma once

#include <rigsim/descriptor_device.h>
#include <rigsim/uvc_controls.h>
#include <rigsim/uvc_probe.h>
#include <rigsim/uvc_stream.h>

#include <platform/export.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rigsim {

// A terminal or unit as the VideoControl interface declares it.
struct UvcEntity {
  uint8_t subtype = 0;  // 2 input terminal .. 7 encoding unit
  uint8_t id = 0;
  uint8_t interfaceNumber = 0;  // of its VideoControl interface
};

// The terminals and units of every VideoControl interface of a
// configuration, read from its bytes; bounded by the set and each header.
KX_EXPORT std::vector<UvcEntity> UvcEntitiesOf(std::span<const uint8_t> configuration);

class KX_EXPORT UvcModel : public DescriptorDevice {
 public:
  UvcModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, std::vector<FaultRule> faults = {},
           std::optional<UvcControlSetup> controls = std::nullopt);

  // The entities of the configuration the device serves now (the first one
  // while it is not configured).
  std::vector<UvcEntity> Entities() const;
  const UvcControlModel& Controls() const { return controls_; }
  // The probe and commit controls, with the requests they took.
  const UvcProbeModel& Probe() const { return probe_; }
  const UvcStreamModel& Stream() const { return stream_; }

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnBusReset() override;
  DeviceReply Transfer(uint8_t endpointAddress, std::span<uint8_t> data) override;
  std::optional<uint64_t> TransferReadyAtMs() const override;
  bool TakeTransferReadyRequest() override;

 protected:
  DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data) override;

 private:
  // The alternate setting whose isochronous IN endpoint this is, while it is selected.
  const UvcStreamModel::Alternate* StreamingAlternate(uint8_t endpointAddress) const;

  UvcControlModel controls_;
  UvcProbeModel probe_;
  UvcStreamModel stream_;
};

}  // namespace rigsim
