// Bench files: JSON descriptions of the simulated controllers, their root
// ports, and the devices that can be plugged into them. The format, every
// field, model and knob, is written in docs/bench-files.md, whose examples
// tests/rigsim/bench_docs_test.cpp loads; a field the reader learns goes on
// that page too (the test checks the names the reader lists in its errors).
//
// The reader is bench_file.cpp (the video section's generator and control
// model in uvc_config.cpp, uvc_controls_config.cpp, uvc_probe_config.cpp). It
// turns a file into a BenchSpec: a ControllerSpec per controller and a
// DeviceSpec per device, a copy ("base") already merged with its base. What
// cannot be used is refused whole with BenchFileError ("file:line:column:
// problem"); what loads but cannot work as meant is a warning in
// BenchSpec::warnings. The Bench (bench.h) makes the device models from the
// specs.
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
