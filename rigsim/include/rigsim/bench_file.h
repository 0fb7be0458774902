// Bench files: JSON descriptions of the simulated controllers, their root
// ports, and the devices that can be plugged into them (descriptors as hex or
// binary files, and fault profiles).
//
//   {
//     "version": "1.0.3",                                 // optional: the test stack's version text
//     "controllers": [ {
//         "name": "...", "hostId": "...",              // optional texts
//         "pciVendorId": "0x7A5C", "pciDeviceId": 1, "pciRevision": 1,
//         "slots": 32, "driverVersion": "0x01000400", "portResetMs": 10,
//         "maxStreams": 16,
//         "traceEvents": 65536,                           // optional: events the bus trace keeps (0: no trace)
//         "xhci": { "hciVersion": "0x0120", ... },         // the register model (XhciProfile); hciVersion is
//                                                     // the one HCIVERSION (older name: "hostInfoVersion")
//         "loopProtocolCapabilities": false,              // a faulty capability list
//         "ports": [ { "protocol": "usb2" },
//                    { "protocol": "usb3", "maxSpeed": "SS", "nonRemovable": false,
//                      "device": "name of a device below",
//                      "usb2Pair": "1:2" } ] } ],   // its USB 2 partner: <controller>:<port>, or a port here
//     "devices": {
//       "name": {
//         "speed": "LS" | "FS" | "HS" | "SS" | "SSP" | "1x2S" | "2x2S",
//         "model": "descriptors" | "echo" | "hub" | "compliance" | "hid" | "bridge",  // optional, "descriptors"
//         "connectDelayMs": 1500,                         // optional: connects this long after its port is powered
//         "lpm": "ack" | "nyet" | "stall" | "none",       // optional, USB 2: the handshake to an LPM token
//         "linkInactive": true,                           // optional, SuperSpeed: each connect leaves the link in
//                                                         // SS.Inactive, until a warm reset
//         "sublinkSpeedDisagrees": true,                  // optional, SuperSpeedPlus: the transmit sublink speed
//                                                         // notification gives another lane speed mantissa
//         "sublinkNoticeFault": "lseMbps" | "lpSuperSpeed" | "twoLanes",  // optional, SuperSpeedPlus: both
//                                                         // sublink speed notifications give the speed in Mb/s,
//                                                         // name protocol 0, or give lane count 1 on one lane
//         "neverEntersU2": true,                          // optional, SuperSpeed: the link never goes to U2
//         "staysInLowPowerOnTraffic": true,               // optional, SuperSpeed: a packet does not wake the
//                                                         // link from U1/U2 (only the port's U0 request does)
//         "refusesU3": true,                              // optional, SuperSpeed: the link stays in U0 when
//                                                         // its port asks for U3
//         "lateU0Ms": 2000,                               // optional, SuperSpeed: a host-initiated exit from
//                                                         // U1/U2 reaches U0 only this long after
//         "lateU3ExitMs": 500,                            // optional, SuperSpeed: a resume from U3 the host
//                                                         // asks for reaches U0 only this long after
//         "ignoresDeferredPackets": true,                 // optional, SuperSpeed, below a hub: no ERDY after a
//                                                         // deferred packet, so the request goes unanswered
//         "features": { "silentLtm": true, "linkPowerFeaturesWhenAddressed": true, "ltmDelayMs": 1 },
//                                                         // optional, descriptor-set devices: FeatureKnobs
//         "usb2BcdUsb": "0x0210",                         // optional, SuperSpeed: bcdUSB on its USB 2 side
//         "silentAfterReset": 40,                         // optional: answers nothing after its 40th bus reset,
//                                                         // until the next one
//         "staysOnUsb2AfterReset": 1,                     // optional, SuperSpeed: its first USB 2 reset with the
//                                                         // SuperSpeed link in Rx.Detect leaves it at USB 2 speed
//         "staysOnUsb2AtReturn": 2,                       // optional, SuperSpeed: only its second such reset
//                                                         // leaves it at USB 2 speed
//         "fullSpeedFromReset": 5,                        // optional, high speed: from its fifth bus reset on
//                                                         // it no longer chirps and runs at full speed
//         "endpoints": { "0x81": { "fault": "stall" } },  // echo only: knobs per endpoint (echo_device.h)
//         "hub": { "ports": 4, "downstream": { "1": "name" } },  // hub only (hub_model.h)
//         "companion": "name of a USB 2 hub",             // hub only, SuperSpeed: its USB 2 half (see DeviceSpec)
//         "hid": { "interface": 0, "report": "05 01 ..." },       // hid only (hid_model.h); several HID
//                                                         // interfaces: { "interfaces": [ {...}, ... ] }
//         "msc": { "luns": [...], ... },             // msc only (msc_model.h); a copy's "msc" changes the
//                                                         // fields it gives, "luns" replacing the base's whole
//         "bridge": { "interface": 0, "silent": false, "noWakeNotification": false,  // bridge only (bridge_model.h)
//                     "ppm": { "connectors": 2, "capability": "...", "connectorCapability": "64 03",
//                              "processingMs": 1, "commandErrors": { "0x05": "0x0018" },
//                              "silentAcknowledge": false } },
//         "identity", "firmware", "knobs": ...            // compliance only (compliance_device.h); no descriptors;
//                                                         // "speed": "LS" runs the test firmware from the start.
//                                                         // Knobs: tableCount, refuseImage, neverReattach,
//                                                         // reattachAsBootLoader, alterLoopBackData,
//                                                         // writesNeverComplete, maxPacketSize0,
//                                                         // staysAwayAfterReconnect, reconnectsAtOtherSpeed,
//                                                         // loopBackBufferBytes (>= 1), neverWakes,
//                                                         // firstStallIgnored, corruptOffset with corruptLoopBack
//                                                         // (from 1) and corruptAlways, tableAddresses
//                                                         // (at most 6 endpoint addresses),
//                                                         // stallFromSecondRequest, interruptBufferBytes (>= 1),
//                                                         // stallFromSecondAttempt
//         "descriptors": {
//           "device": <descriptor>, "configurations": [<descriptor>, ...],
//           "otherSpeedConfigurations": [...], "qualifier": <descriptor>, "bos": <descriptor>,
//           "languages": ["0x0409"], "strings": { "1": "text", "2": <descriptor> },
//           "selfPowered": true,                       // optional: GET_STATUS's bit 0, else bmAttributes
//           "reports": { "0": "05 01 ..." } },         // report descriptors (0x22) by interface number
//         "faults": [ { "bmRequestType": "0x80", "bRequest": "GET_DESCRIPTOR", "wValue": "0x0300",
//                       "wIndex": 0, "wLength": 4, "action": "stall" | "accept" | "noAnswer" | "noHandshake" | "shortData" | "error",
//                       "length": 4, "statusByte": "0x08", "times": 1, "skip": 2 } ] },
//                       // skip: matching requests answered normally before the fault fires
//                       // (counted, as times is, from each power-up)
//       "copy": { "base": "name of a descriptor-set, hub or hid device given before it",  // a copy of it, with:
//                 "companion": ... (hubs; "" for none; a hub's copy has nothing on its downstream ports),
//                 "speed": ..., "descriptors": { only those that differ }, "faults": [...],
//                 "hid": {...} (hid devices: replaces the base's),
//                 "sublinkSpeedDisagrees": true, "neverEntersU2", "staysInLowPowerOnTraffic", "refusesU3",
//                 "lateU0Ms", "lateU3ExitMs", "ignoresDeferredPackets", the reset knobs,
//                 "features": {...} } } }
//
// <descriptor> is a hex string ("12 01 00 03 ..."), or {"hex": "..."} or
// {"file": "relative/to/the/bench/file.bin"}, either with "malformed": true to
// load bytes that do not pass the descriptor checks (a faulty profile).
// Numbers are JSON integers or strings in decimal or 0x-hex. Comments are
// allowed. Unknown fields are errors. Hubs hang at most five tiers deep below
// a root port, as far as a route string reaches.
#pragma once

#include <rigsim/controller.h>
#include <rigsim/acb_model.h>
#include <rigsim/bridge_model.h>
#include <rigsim/compliance_device.h>
#include <rigsim/descriptor_device.h>
#include <rigsim/descriptor_set.h>
#include <rigsim/echo_device.h>
#include <rigsim/hid_model.h>
#include <rigsim/pd_model.h>
#include <rigsim/msc_model.h>
#include <rigsim/phdc_model.h>
#include <rigsim/hub_model.h>
#include <rigsim/uvc_model.h>
#include <rigsim/uac3_model.h>

#include <platform/export.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rigsim {

// A bench file that cannot be used; what() reads "file:line:column: problem".
class KX_EXPORT BenchFileError : public std::runtime_error {
 public:
  BenchFileError(std::string file, size_t line, size_t column, std::string problem);
  const std::string& File() const { return file_; }
  size_t Line() const { return line_; }
  size_t Column() const { return column_; }
  const std::string& Problem() const { return problem_; }

 private:
  std::string file_;
  size_t line_;
  size_t column_;
  std::string problem_;
};

struct DeviceSpec {
  std::string name;
  UsbSpeed speed = UsbSpeed::High;
  DescriptorSet descriptors;
  std::vector<FaultRule> faults;
  enum class Model : uint8_t { Descriptors, Echo, Hub, Compliance, Hid, Bridge, Phdc, Acb, Pd, Uvc, Msc, Uac3 } model = Model::Descriptors;
  std::map<uint8_t, EchoFault> endpointFaults;  // echo: knobs per endpoint address
  HubSpec hub;                                  // hub: ports and downstream devices (hub_model.h)
  // hub, SuperSpeed: the USB 2 hub that is its other half in one physical
  // hub (empty: none). It connects on the USB 2 partner of the root port the
  // hub is plugged into, or on the same port of the physical hub above.
  std::string companion;
  HidSpec hid;                                  // hid: interface and report descriptor (hid_model.h)
  BridgeSpec bridge;                            // bridge: interface and the silent knob (bridge_model.h)
  AcbSpec acb;                                  // acb: its partners and knobs (acb_model.h)
  PhdcAgentSpec phdc;                           // phdc: the agent's messages and knobs (phdc_model.h)
  PdDeviceSpec pd;                              // pd: batteries and knobs (pd_model.h)
  std::optional<UvcControlSetup> uvcControls;   // uvc: the control model (uvc_controls.h)
  MscSpec msc;                                  // msc: LUNs and transport knobs (msc_model.h)
  Uac3Spec uac3;                                // uac3: High Capability descriptors and control overrides (uac3_model.h)
  // compliance: identity, image folder (empty: the shipped images) and knobs
  ComplianceDevice::Identity identity = ComplianceDevice::Identity::BootLoader;
  std::filesystem::path firmwareFolder;
  ComplianceKnobs complianceKnobs;
  // Any model: connect delay after port power, and a link that comes up inactive.
  uint32_t connectDelayMs = 0;
  bool linkInactive = false;
  std::optional<uint8_t> lpmAnswer;  // "lpm": the handshake to an LPM token
  // Descriptor-set models: suspend and wake behaviour ("wake").
  WakeKnobs wake;
  bool sublinkSpeedDisagrees = false;
  SublinkNoticeFault sublinkNoticeFault = SublinkNoticeFault::None;
  // SuperSpeed link power faults (device_model.h).
  bool neverEntersU2 = false;
  bool staysInLowPowerOnTraffic = false;
  bool refusesU3 = false;
  uint32_t lateU0Ms = 0;
  uint32_t lateU3ExitMs = 0;
  bool ignoresDeferredPackets = false;
  // Descriptor-set devices (and the models built on them): feature knobs.
  FeatureKnobs featureKnobs;
  // A SuperSpeed device's bcdUSB on its USB 2 side, and the bus reset it
  // does not come back from (0: none); DeviceModel and DescriptorDevice.
  uint16_t usb2BcdUsb = 0x0210;
  uint32_t silentAfterReset = 0;
  uint32_t staysOnUsb2AfterReset = 0;
  uint32_t staysOnUsb2AtReturn = 0;  // only that one return to SuperSpeed fails (0: none)
  uint32_t fullSpeedFromReset = 0;   // a high-speed device at full speed from that reset on (0: never)
  // Descriptor-set devices: descriptors answered differently after a number
  // of reads ("answersChange"; descriptor_device.h).
  std::optional<ChangingAnswers> changingAnswers;
};

struct ControllerSpec {
  ControllerConfig config;
  std::vector<std::string> attached;  // per port (index 0 = port 1): device name, or empty
};

struct BenchSpec {
  std::string version;  // empty when the file gives none
  std::vector<ControllerSpec> controllers;
  std::vector<DeviceSpec> devices;
  // What loads but cannot work as meant, "file:line:column: problem" each.
  std::vector<std::string> warnings;
};

// Reads and checks a bench file. Throws BenchFileError.
KX_EXPORT BenchSpec ReadBenchFile(const std::filesystem::path& path);

// The same for text in memory; `fileName` names it in errors, `baseDir` is
// where descriptor files are looked up.
KX_EXPORT BenchSpec ParseBenchText(std::string_view text, const std::string& fileName,
                                   const std::filesystem::path& baseDir);

}  // namespace rigsim
