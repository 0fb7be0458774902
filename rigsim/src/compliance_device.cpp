#include <rigsim/compliance_device.h>

#include <platform/clock.h>
#include <platform/regular_file.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace rigsim {

namespace {

bool SameSetup(const SetupPacket& a, const SetupPacket& b) {
  return a.bmRequestType == b.bmRequestType && a.bRequest == b.bRequest && a.wValue == b.wValue &&
         a.wIndex == b.wIndex && a.wLength == b.wLength;
}

constexpr size_t kMaxImageBytes = 64 * 1024;
constexpr size_t kMaxRecordData = 16;
constexpr uint8_t kWriteInternal = 0xA0;
constexpr uint8_t kWriteExternal = 0xA3;
constexpr uint8_t kChangeEndpoint = 0x51;
constexpr uint8_t kEndpointTable = 0x53;
constexpr uint8_t kTransferCount = 0x58;
constexpr uint8_t kVersionOrLpm = 0x59;
constexpr uint8_t kDeviceStatus = 0x6D;
constexpr uint8_t kControlLoopBackWrite = 0x5B;
constexpr uint8_t kControlLoopBackRead = 0x5C;
constexpr uint8_t kSetRemoteWakeTimeout = 0x55;
constexpr uint8_t kSetNrdyRate = 0x61;
constexpr uint8_t kSetTimeoutRate = 0x62;
constexpr uint8_t kSetStallRate = 0x63;
constexpr uint8_t kIntervalValidation = 0x17;
constexpr uint8_t kSetSpeed = 0x70;
constexpr uint8_t kReconnect = 0x71;
// The reconnect that keeps the device's address (wValue 4).
constexpr uint8_t kReconnectKeepingAddress = 0x72;
constexpr uint16_t kReconnectKeepingAddressValue = 4;
constexpr uint8_t kLoopBackCapable = 0x02;  // endpoint table flag
constexpr uint8_t kHighBandwidthCapable = 0x01;  // endpoint table flag
constexpr uint8_t kRespondStall = 0x01;
constexpr uint8_t kRespondNak = 0x02;
constexpr uint8_t kRespondTimeout = 0x04;
constexpr uint8_t kRespondBadData = 0x08;
constexpr uint8_t kTransactionError = 0x08;  // the status byte of a transaction error
constexpr uint8_t kIsochronous = 1;
constexpr uint8_t kBulk = 2;
constexpr uint8_t kInterrupt = 3;
constexpr uint8_t kLinkSuspended = 3;  // U3, and USB 2 suspend

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of one record line after its ':', or nothing when a digit is bad.
std::optional<std::vector<uint8_t>> RecordBytes(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int high = HexDigit(digits[i]);
    const int low = HexDigit(digits[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

void PutLe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

DeviceReply Answer(std::span<uint8_t> data, const std::vector<uint8_t>& bytes) {
  const size_t n = std::min(data.size(), bytes.size());
  if (n != 0) std::memcpy(data.data(), bytes.data(), n);
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

}  // namespace

std::optional<std::vector<ImageRecord>> ReadImageFile(const std::filesystem::path& file, std::string& why) {
  // Only a regular file is read (a FIFO in the folder would block the bench
  // load for ever), and none larger than an image can be.
  std::string text;
  std::string problem;
  if (kx::platform::ReadRegularFile(file.string(), kMaxImageBytes, text, problem) != kx::platform::FileRead::kRead) {
    why = "cannot open " + file.string() + ": " + problem;
    return std::nullopt;
  }
  std::vector<ImageRecord> records;
  size_t at = 0;
  for (size_t line = 1; at < text.size(); ++line) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view record(text.data() + at, end - at);
    at = end + 1;
    while (!record.empty() && (record.back() == '\r' || record.back() == ' ')) record.remove_suffix(1);
    if (record.empty()) continue;
    const std::string where = file.filename().string() + " line " + std::to_string(line);
    if (record.front() != ':') {
      why = where + ": a record starts with ':'";
      return std::nullopt;
    }
    const auto bytes = RecordBytes(record.substr(1));
    if (!bytes || bytes->size() < 5 || bytes->size() != 5u + (*bytes)[0]) {
      why = where + ": not a whole record";
      return std::nullopt;
    }
    if ((*bytes)[0] > kMaxRecordData) {
      why = where + ": more than 16 data bytes";
      return std::nullopt;
    }
    uint8_t sum = 0;
    for (uint8_t b : *bytes) sum = static_cast<uint8_t>(sum + b);
    if (sum != 0) {
      why = where + ": bad checksum";
      return std::nullopt;
    }
    const uint8_t type = (*bytes)[3];
    if (type == 1) return records;
    if (type != 0) continue;
    ImageRecord r;
    r.address = static_cast<uint16_t>((*bytes)[1] << 8 | (*bytes)[2]);
    r.data.assign(bytes->begin() + 4, bytes->end() - 1);
    records.push_back(std::move(r));
  }
  why = file.filename().string() + ": no end record";
  return std::nullopt;
}

ComplianceDevice::ComplianceDevice(std::string name, UsbSpeed speed, Identity identity,
                                   const std::filesystem::path& firmwareFolder, ComplianceKnobs knobs)
    : DeviceModel(std::move(name), speed), identity_(identity), knobs_(knobs), ownSpeed_(speed), ram_(0x10000, 0) {
  // At low speed there is no boot loader: the test firmware runs from the
  // start; so it does at any speed when it is in ROM.
  if (identity_ == Identity::BootLoader && speed != UsbSpeed::Low && !knobs_.testFirmwareInRom) {
    if (speed != UsbSpeed::Full && speed != UsbSpeed::High)
      throw std::runtime_error("compliance device \"" + Name() + "\": a boot loader runs at FS or HS");
    const bool full = speed == UsbSpeed::Full;
    std::string why;
    auto loader = ReadImageFile(firmwareFolder / (full ? "fxloader.hex" : "fx2loader.hex"), why);
    auto firmware =
        loader ? ReadImageFile(firmwareFolder / (full ? "compldevicefw_fxfs.hex" : "compldevicefw_fx2hs.hex"), why)
               : std::nullopt;
    if (!firmware) throw std::runtime_error("compliance device \"" + Name() + "\": " + why);
    loaderImage_ = std::move(*loader);
    firmwareImage_ = std::move(*firmware);
  }
  ResetFirmwareState();
}

std::optional<ComplianceDevice::Identity> ComplianceDevice::IdentityFromName(std::string_view name) {
  if (name == "bootLoader") return Identity::BootLoader;
  if (name == "mutt") return Identity::Mutt;
  if (name == "superMutt") return Identity::SuperMutt;
  if (name == "superSpeedCompliance") return Identity::SuperSpeedCompliance;
  return std::nullopt;
}

// Power lost: a boot loader forgets its RAM; a MUTT keeps its firmware.
void ComplianceDevice::ResetFirmwareState() {
  const bool loader = identity_ == Identity::BootLoader && Speed() != UsbSpeed::Low && !knobs_.testFirmwareInRom;
  running_ = loader ? Running::Nothing : Running::TestFirmware;
  cpuHeld_ = loader;
  std::fill(ram_.begin(), ram_.end(), uint8_t{0});
  endpoints_ = DefaultEndpoints();
  stallRequestSeen_ = false;
  stallRequestsSincePower_ = 0;
  if (!knobs_.tableLossOutlivesPower) tableCountChanged_ = false;
  resetInUseSincePower_ = false;
  loopBacksSent_ = 0;
  wakeAfterSeconds_ = 0;
  wakeAtMs_.reset();
  functionWakeAtMs_.reset();
  linkInU0_ = true;
  intervalValidation_.Disarm();
}

// The stand-in's table: the bulk and interrupt pairs every user of the
// device looks for stay entries 0-3; entries 2 and 3 also run isochronous.
std::vector<ComplianceDevice::TestEndpoint> ComplianceDevice::DefaultEndpoints() const {
  const uint16_t bulkPacket = Speed() == UsbSpeed::Full ? 64 : SuperSpeed() ? 1024 : 512;
  const bool low = Speed() == UsbSpeed::Low;
  const size_t count = identity_ == Identity::SuperMutt || knobs_.timeoutOnEndpoint5 ? 6 : 4;
  std::vector<TestEndpoint> table(count);
  const uint8_t addresses[] = {0x01, 0x81, 0x02, 0x82, 0x05, 0x85};
  for (uint8_t i = 0; i < count; ++i) {
    TestEndpoint& e = table[i];
    e.address = i < knobs_.tableAddresses.size() ? knobs_.tableAddresses[i] : addresses[i];
    e.partner = static_cast<uint8_t>(i ^ 1);
    e.loopBackCapable = !(knobs_.firstPairWithoutLoopBack && i < 2);
    e.loopBack = e.loopBackCapable;
    if (low) {
      e.types = 1u << kInterrupt;
      e.type = kInterrupt;
      e.maxPacket = e.maxPacketLimit = 8;
      continue;
    }
    e.types = static_cast<uint8_t>(1u << kBulk | 1u << kInterrupt);
    if (i == 2 || i == 3) e.types |= 1u << kIsochronous;
    if (i >= 4) e.types = 1u << kBulk;
    e.type = kBulk;
    // The isochronous entries run at 64 bytes until changed, but their bulk
    // side takes the speed's full packet: the partner of an isochronous
    // loop-back.
    e.maxPacket = i == 2 || i == 3 ? 64 : bulkPacket;
    e.maxPacketLimit = bulkPacket;
  }
  return table;
}

ComplianceDevice::Running ComplianceDevice::NowRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

uint16_t ComplianceDevice::VendorId() const {
  std::lock_guard lock(mutex_);
  if (identity_ == Identity::Mutt) return 0x045E;
  if (identity_ == Identity::SuperMutt) return 0x040E;
  if (running_ == Running::TestFirmware) return kTestFirmwareVendor;
  return Speed() == UsbSpeed::Full ? 0x0547 : 0x04B4;
}

uint16_t ComplianceDevice::ProductId() const {
  std::lock_guard lock(mutex_);
  if (productChanged_) return *knobs_.productIdAfterReset;
  if (identity_ == Identity::Mutt) return 0x078F;
  if (identity_ == Identity::SuperMutt) return 0x0200;
  const bool full = Speed() == UsbSpeed::Full;
  if (running_ == Running::TestFirmware) {
    if (Speed() == UsbSpeed::Low) return kTestFirmwareProductLow;
    return full ? kTestFirmwareProductFull : kTestFirmwareProductHigh;
  }
  return full ? 0x2235 : 0x8613;
}

uint32_t ComplianceDevice::Reattaches() const {
  std::lock_guard lock(mutex_);
  return reattaches_;
}

void ComplianceDevice::OnAttach(UsbSpeed linkSpeed) {
  DeviceModel::OnAttach(linkSpeed);
  std::lock_guard lock(mutex_);
  configuration_ = 0;
  ClearModes();
  if (reattaching_) {
    reattaching_ = false;
    switching_ = false;
    ++reattaches_;
  }
}

void ComplianceDevice::OnDetach() {
  DeviceModel::OnDetach();
  std::lock_guard lock(mutex_);
  // A re-attach of the device's own keeps what runs; an unplug loses power,
  // and with it the speed a VENSetSpeed and VENReconnect switched it to: it
  // comes back at its own, with the endpoint table of that speed (the speed
  // goes back first, so that the table is built for it).
  if (!reattaching_) {
    SetSpeed(ownSpeed_);
    nextSpeed_.reset();
    switching_ = false;
  }
  if (!reattaching_ || knobs_.reattachAsBootLoader) ResetFirmwareState();
}

void ComplianceDevice::OnBusReset() {
  const bool inUse = State() == DeviceState::Address || State() == DeviceState::Configured;
  DeviceModel::OnBusReset();
  std::lock_guard lock(mutex_);
  controlLoopBack_.clear();
  if (inUse && knobs_.productIdAfterReset) productChanged_ = true;
  if (inUse && knobs_.tableCountAfterReset) tableCountChanged_ = true;
  if (inUse) resetInUseSincePower_ = true;
  configuration_ = 0;
  controlMode_ = 0;
  controlModeSetup_.reset();
  controlModeSpent_ = false;
  ClearModes();
}

// A bus reset or a re-attach: modes, buffers and the wake timer go; the
// entries keep what their change records made them.
void ComplianceDevice::ClearModes() {
  for (TestEndpoint& e : endpoints_) {
    e.queued.Clear();
    e.queuedBytes = 0;
    e.responseMode = 0;
    e.rateModes = 0;
    e.stallIgnored = e.stallDropped = false;
  }
  stallRequestSeen_ = false;
  wakeAfterSeconds_ = 0;
  wakeAtMs_.reset();
  interruptPipes_.clear();  // the host configures the device afresh
}

void ComplianceDevice::OnLinkStateChanged(uint8_t linkState) {
  DeviceModel::OnLinkStateChanged(linkState);
  std::lock_guard lock(mutex_);
  wakeAtMs_.reset();
  linkInU0_ = linkState == 0;
  if (linkState == kLinkSuspended && wakeAfterSeconds_ != 0 && !knobs_.neverWakes)
    wakeAtMs_ = kx::platform::MonotonicMs() + uint64_t{wakeAfterSeconds_} * 1000;
}

bool ComplianceDevice::InitiatesLowPowerLink(uint8_t state) const { return knobs_.requestsU1 && state == 1; }

bool ComplianceDevice::TakeWakeRequest() {
  std::lock_guard lock(mutex_);
  if (!wakeAtMs_ || kx::platform::MonotonicMs() < *wakeAtMs_) return false;
  wakeAtMs_.reset();
  return true;
}

std::optional<uint64_t> ComplianceDevice::WakeDueAtMs() const {
  std::lock_guard lock(mutex_);
  if (!functionWakeAtMs_) return wakeAtMs_;
  return wakeAtMs_ ? std::min(*wakeAtMs_, *functionWakeAtMs_) : functionWakeAtMs_;
}

// A suspended function armed for remote wake asks to wake once its time has
// come, while its link is in U0: a Function Wake notification (sub-type 6,
// notification type 1, USB 3.2 8.5.6.1) for its interface.
std::optional<uint32_t> ComplianceDevice::TakeDeviceNotification() {
  std::lock_guard lock(mutex_);
  if (!functionWakeAtMs_ || !linkInU0_ || kx::platform::MonotonicMs() < *functionWakeAtMs_) return std::nullopt;
  functionWakeAtMs_.reset();
  constexpr uint32_t kFunctionWakeNotification = 0x6u | (0x1u << 4);
  return kFunctionWakeNotification | (uint32_t{functionWakeInterface_} << 8);
}

bool ComplianceDevice::TakeTransferReadyRequest() {
  std::lock_guard lock(mutex_);
  return std::exchange(transferReady_, false);
}

// A loop-back IN endpoint in NAK mode has data once its pair's buffer holds
// some; any other endpoint answers at once (a pattern, a STALL, silence).
bool ComplianceDevice::HasInData(uint8_t endpointAddress) {
  std::lock_guard lock(mutex_);
  const TestEndpoint* e = FindEndpoint(endpointAddress);
  if (e == nullptr || !e->loopBack || ModeOf(*e) != Mode::Normal) return true;
  return !e->queued.Empty();
}

bool ComplianceDevice::AnswersByRespondMode(uint8_t endpointAddress) {
  std::lock_guard lock(mutex_);
  const TestEndpoint* e = FindEndpoint(endpointAddress);
  if (e == nullptr) return false;
  const Mode mode = ModeOf(*e);
  return mode == Mode::Nak || mode == Mode::NoHandshake;
}

// The type a change record gave the entry; nothing for an entry no record
// has typed since the firmware started (it takes the host's traffic as it
// comes) or while the test firmware does not run.
std::optional<uint8_t> ComplianceDevice::EndpointTransferType(uint8_t endpointAddress) {
  std::lock_guard lock(mutex_);
  if (running_ != Running::TestFirmware) return std::nullopt;
  const TestEndpoint* e = FindEndpoint(endpointAddress);
  if (e == nullptr || !e->enabled || !e->typeRecorded) return std::nullopt;
  return e->type;
}
void ComplianceDevice::OnEndpointOpened(uint8_t endpointAddress, uint8_t transferType) {
  std::lock_guard lock(mutex_);
  std::erase(interruptPipes_, endpointAddress);
  if (transferType == kInterrupt) interruptPipes_.push_back(endpointAddress);
}

void ComplianceDevice::OnEndpointClosed(uint8_t endpointAddress) {
  std::lock_guard lock(mutex_);
  std::erase(interruptPipes_, endpointAddress);
}

bool ComplianceDevice::TakeReattachRequest() {
  std::lock_guard lock(mutex_);
  if (!reattachWanted_) return false;
  reattachWanted_ = false;
  reattaching_ = true;
  if (switching_ && nextSpeed_) {
    UsbSpeed speed = *nextSpeed_;
    if (knobs_.reconnectsAtOtherSpeed) speed = speed == UsbSpeed::High ? UsbSpeed::Full : UsbSpeed::High;
    SetSpeed(speed);
  }
  return true;
}

bool ComplianceDevice::ReturnsAfterReattach() const {
  std::lock_guard lock(mutex_);
  return !(switching_ && knobs_.staysAwayAfterReconnect);
}

// ---------------------------------------------------------------- control pipe

DeviceReply ComplianceDevice::Control(const SetupPacket& setup, std::span<uint8_t> data) {
  std::lock_guard lock(mutex_);
  // The test firmware's own vendor requests (the version asked between a
  // record and the transfer it was sent for, the next record) are answered
  // whatever the pipe's mode, which waits for another request.
  const bool firmwareOwn = setup.Type() == 2 && running_ == Running::TestFirmware;
  if (controlMode_ != 0 && !firmwareOwn) {
    // Every try of the one control transfer the mode was set for goes
    // without a good handshake; the next request is answered again.
    if (!controlModeSetup_ && !controlModeSpent_) controlModeSetup_ = setup;
    if (controlModeSetup_ && SameSetup(*controlModeSetup_, setup)) return ControlModeReply();
    controlMode_ = 0;
    controlModeSetup_.reset();
    controlModeSpent_ = false;
  }
  if (setup.Type() == 0) return Standard(setup, data);
  if (setup.Type() != 2) return DeviceReply::Stall();
  if (setup.bRequest == kWriteInternal || setup.bRequest == kWriteExternal) return BootLoaderRequest(setup, data);
  if (running_ != Running::TestFirmware) return DeviceReply::Stall();
  if ((setup.bRequest == kSetSpeed || setup.bRequest == kReconnect) && MuttIdentity())
    return SpeedRequest(setup);
  return FirmwareRequest(setup, data);
}

DeviceReply ComplianceDevice::SpeedRequest(const SetupPacket& setup) {
  // The firmware defines both as vendor requests to the device (0x40): sent
  // to an interface or an endpoint they are requests it does not know.
  if (setup.DeviceToHost() || setup.Recipient() != 0 || setup.wLength != 0) return DeviceReply::Stall();
  if (setup.bRequest == kReconnect) {
    // The device drops off once the request is done and comes back at the
    // speed set (at the one it has, when none was set).
    reattachWanted_ = true;
    switching_ = true;
    return DeviceReply::Ack();
  }
  const uint16_t fastest = identity_ == Identity::SuperMutt ? 4 : 3;
  if (setup.wValue < 1 || setup.wValue > fastest) return DeviceReply::Stall();
  static constexpr UsbSpeed kSpeeds[] = {UsbSpeed::Full, UsbSpeed::High, UsbSpeed::Super, UsbSpeed::SuperPlus};
  nextSpeed_ = kSpeeds[setup.wValue - 1];
  return DeviceReply::Ack();
}

// SET_FEATURE(FUNCTION_SUSPEND) to an interface of a SuperSpeed device,
// with Function Remote Wake enabled (wIndex bit 9): armed by
// VEN_Set_RMTWK_TO, the function asks to wake that many seconds later.
void ComplianceDevice::ArmFunctionWake(const SetupPacket& setup) {
  // The suspend options in wIndex's high byte: bit 0 suspends the function,
  // bit 1 enables its remote wake; only a suspended function asks to wake.
  constexpr uint16_t kSuspended = 0x0100;
  constexpr uint16_t kRemoteWakeEnabled = 0x0200;
  if (setup.Recipient() != 1 || setup.wValue != feature::kFunctionSuspend || !SuperSpeed()) return;
  if ((setup.wIndex & kSuspended) == 0 || (setup.wIndex & kRemoteWakeEnabled) == 0 || wakeAfterSeconds_ == 0 ||
      knobs_.neverWakes) {
    functionWakeAtMs_.reset();
    return;
  }
  functionWakeInterface_ = static_cast<uint8_t>(setup.wIndex & 0xFF);
  functionWakeAtMs_ = kx::platform::MonotonicMs() + uint64_t{wakeAfterSeconds_} * 1000;
}

DeviceReply ComplianceDevice::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  switch (setup.bRequest) {
    case request::kSetAddress:
      OnAddress(static_cast<uint8_t>(setup.wValue & 0x7F));
      return DeviceReply::Ack();
    case request::kGetDescriptor: {
      // Its device and configuration descriptors are the device's own: asked
      // of an interface or an endpoint, the request is one it does not know.
      if (setup.Recipient() != 0) return DeviceReply::Stall();
      const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
      if (type == descriptor_type::kDevice) return Answer(data, DeviceDescriptor());
      if (type == descriptor_type::kConfiguration && (setup.wValue & 0xFF) == 0)
        return Answer(data, ConfigurationDescriptor());
      return DeviceReply::Stall();
    }
    case request::kSetConfiguration:
      if (setup.wValue > 1) return DeviceReply::Stall();
      configuration_ = static_cast<uint8_t>(setup.wValue);
      SetState(configuration_ ? DeviceState::Configured : DeviceState::Address);
      return DeviceReply::Ack();
    case request::kGetConfiguration: return Answer(data, {configuration_});
    case request::kGetStatus: return Answer(data, {0, 0});
    case request::kSetFeature:
      // Its one interface takes a feature only once configured: an interface
      // it lacks, or any in the Address state, is a Request Error (USB 3.2
      // 9.4.9).
      if (setup.Recipient() == 1 && (configuration_ == 0 || (setup.wIndex & 0xFF) != 0)) return DeviceReply::Stall();
      if (knobs_.refusesFunctionSuspend && setup.Recipient() == 1 && setup.wValue == feature::kFunctionSuspend)
        return DeviceReply::Stall();
      ArmFunctionWake(setup);
      return DeviceReply::Ack();
    case request::kClearFeature:
    case request::kSetInterface:
    case request::kSetSel:
    case request::kSetIsochDelay: return DeviceReply::Ack();
    default: return DeviceReply::Stall();
  }
}

std::vector<uint8_t> ComplianceDevice::DeviceDescriptor() const {
  const uint8_t packet0 = Speed() == UsbSpeed::Low ? 8 : knobs_.maxPacketSize0;
  std::vector<uint8_t> d = {18, descriptor_type::kDevice, 0, 2, 0xFF, 0xFF, 0xFF, packet0,
                            0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
  if (SuperSpeed()) {
    d[3] = 3;
    d[7] = 9;
  }
  // The observers take the lock; the identity is worked out the same way here.
  const bool full = Speed() == UsbSpeed::Full;
  uint16_t vendor = full ? 0x0547 : 0x04B4;
  uint16_t product = full ? 0x2235 : 0x8613;
  if (MuttIdentity() || identity_ == Identity::SuperSpeedCompliance) {
    // The MUTTs and the SuperSpeed compliance device present themselves as
    // diagnostic devices of the compliance class (0xDC/0x01/0x03), which is
    // how hosts tell them apart.
    d[4] = 0xDC;
    d[5] = 0x01;
    d[6] = 0x03;
  }
  if (identity_ == Identity::Mutt) {
    vendor = 0x045E;
    product = 0x078F;
  } else if (identity_ == Identity::SuperMutt) {
    vendor = 0x040E;
    product = 0x0200;
  } else if (running_ == Running::TestFirmware) {
    vendor = kTestFirmwareVendor;
    product = Speed() == UsbSpeed::Low ? kTestFirmwareProductLow
              : full                   ? kTestFirmwareProductFull
                                       : kTestFirmwareProductHigh;
    // The running test firmware presents itself as a USB 2 compliance
    // device: diagnostic class, subclass 1, protocol 1.
    if (!SuperSpeed()) {
      d[4] = 0xDC;
      d[5] = 0x01;
      d[6] = 0x01;
    }
  }
  if (productChanged_) product = *knobs_.productIdAfterReset;
  PutLe16(&d[8], vendor);
  PutLe16(&d[10], product);
  return d;
}

std::vector<uint8_t> ComplianceDevice::ConfigurationDescriptor() const {
  const bool firmware = running_ == Running::TestFirmware;
  const uint8_t count = firmware ? static_cast<uint8_t>(endpoints_.size()) : 0;
  std::vector<uint8_t> c = {9, descriptor_type::kConfiguration, 0, 0, 1, 1, 0, 0x80, 50,
                            9, descriptor_type::kInterface, 0, 0, count, 0xFF, 0xFF, 0xFF, 0};
  for (uint8_t i = 0; i < count; ++i) {
    const TestEndpoint& e = endpoints_[i];
    c.insert(c.end(), {7, descriptor_type::kEndpoint, e.address, e.type, static_cast<uint8_t>(e.maxPacket),
                       static_cast<uint8_t>(e.maxPacket >> 8), static_cast<uint8_t>(e.type == kBulk ? 0 : 1)});
  }
  PutLe16(&c[2], static_cast<uint16_t>(c.size()));
  return c;
}

// ---------------------------------------------------------------- boot loader

DeviceReply ComplianceDevice::BootLoaderRequest(const SetupPacket& setup, std::span<uint8_t> data) {
  if (identity_ != Identity::BootLoader || setup.DeviceToHost() || running_ == Running::TestFirmware)
    return DeviceReply::Stall();
  return WriteRam(setup, data);
}

DeviceReply ComplianceDevice::WriteRam(const SetupPacket& setup, std::span<uint8_t> data) {
  if (knobs_.refuseImage) return DeviceReply::Stall();
  const bool external = setup.bRequest == kWriteExternal;
  if (!external && setup.wValue == Cpucs() && data.size() == 1) {
    const bool hold = (data[0] & 1) != 0;
    const bool released = cpuHeld_ && !hold;
    cpuHeld_ = hold;
    if (hold) running_ = Running::Nothing;
    if (released) ReleaseReset();
    return DeviceReply::Ack(1);
  }
  // Internal RAM only while the CPU is held; external RAM also through the loader.
  const bool writable = cpuHeld_ || (external && running_ == Running::Loader);
  if (!writable || setup.wValue + data.size() > ram_.size()) return DeviceReply::Stall();
  std::copy(data.begin(), data.end(), ram_.begin() + setup.wValue);
  return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
}

void ComplianceDevice::ReleaseReset() {
  if (RamHolds(firmwareImage_)) {
    running_ = Running::TestFirmware;
    endpoints_ = DefaultEndpoints();
    // The firmware detaches and comes back with its own identity, unless the
    // knob keeps it where it is.
    reattachWanted_ = !knobs_.neverReattach;
  } else if (RamHolds(loaderImage_)) {
    running_ = Running::Loader;
  } else {
    running_ = Running::Nothing;
  }
}

bool ComplianceDevice::RamHolds(const std::vector<ImageRecord>& image) const {
  if (image.empty()) return false;
  return std::all_of(image.begin(), image.end(), [this](const ImageRecord& r) {
    return r.address + r.data.size() <= ram_.size() && std::equal(r.data.begin(), r.data.end(), ram_.begin() + r.address);
  });
}

// ---------------------------------------------------------------- test firmware

DeviceReply ComplianceDevice::FirmwareRequest(const SetupPacket& setup, std::span<uint8_t> data) {
  const bool in = setup.DeviceToHost();
  switch (setup.bRequest) {
    case kEndpointTable:
      if (!in) return DeviceReply::Stall();
      return DeviceReply::Ack(EndpointTable(data));
    case kChangeEndpoint:
      if (in) return DeviceReply::Stall();
      return ChangeEndpoint(setup.wIndex, data);
    case kTransferCount: {
      const std::optional<size_t> index = DataEntryOf(setup.wIndex & 0xFF);
      if (!in || !index) return DeviceReply::Stall();
      const uint32_t count = endpoints_[*index].transfers;
      return Answer(data, {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                           static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)});
    }
    case kVersionOrLpm:
      if (!in) return DeviceReply::Ack(static_cast<uint32_t>(data.size()));  // link power management set
      return Answer(data, {static_cast<uint8_t>(kVersion), static_cast<uint8_t>(kVersion >> 8),
                           static_cast<uint8_t>(kVersion >> 16), static_cast<uint8_t>(kVersion >> 24)});
    case kDeviceStatus:
      if (!in) return DeviceReply::Stall();
      return Status(setup.wIndex, data);
    case kSetNrdyRate:
    case kSetTimeoutRate:
    case kSetStallRate: return RateRequest(setup);
    case kControlLoopBackWrite:
      if (in) return DeviceReply::Stall();
      controlLoopBack_.assign(data.begin(), data.end());
      return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
    case kControlLoopBackRead: {
      if (!in) return DeviceReply::Stall();
      const size_t length = std::min(controlLoopBack_.size(), data.size());
      std::copy_n(controlLoopBack_.begin(), length, data.begin());
      if (knobs_.controlLoopBackCorruptOffset && *knobs_.controlLoopBackCorruptOffset < length)
        data[*knobs_.controlLoopBackCorruptOffset] = static_cast<uint8_t>(~data[*knobs_.controlLoopBackCorruptOffset]);
      return DeviceReply::Ack(static_cast<uint32_t>(length));
    }
    case kIntervalValidation: return IntervalValidationRequest(setup, data);
    case kSetRemoteWakeTimeout:
      if (in) return DeviceReply::Stall();
      wakeAfterSeconds_ = setup.wValue;
      if (wakeAfterSeconds_ == 0) wakeAtMs_.reset();
      return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
    default:
      // The other error-injection rates, latencies and reconnect requests are
      // taken as sent; the model has no link layer to apply them to.
      if (!in && setup.bRequest == kReconnectKeepingAddress && setup.wValue == kReconnectKeepingAddressValue)
        return DeviceReply::Ack();  // the link drops and returns; the address stays
      if (in || setup.bRequest < 0x52 || setup.bRequest > 0x71) return DeviceReply::Stall();
      return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
  }
}

// How the default pipe answers while its mode holds: value 8 with an
// invalid PID, NAK at high speed with NYET (the SETUP can only be ACKed),
// NAK at another speed with a NAK the controller cannot take for an answer
// (the complete split's NAK below a hub, NRDY on SuperSpeed), anything else
// not at all.
DeviceReply ComplianceDevice::ControlModeReply() const {
  if (controlMode_ & kRespondBadData) return DeviceReply::InvalidPid();
  if ((controlMode_ & kRespondNak) && Speed() == UsbSpeed::High) return DeviceReply::Nyet();
  if (controlMode_ & kRespondNak) return DeviceReply::SetupNak();
  return DeviceReply::NoHandshake();
}

// A data packet on the default pipe with no SETUP before it: the pipe's
// mode answers it (and is spent by it), else the device stalls it.
DeviceReply ComplianceDevice::DefaultPipeData() {
  if (controlMode_ == 0) return DeviceReply::Stall();
  controlModeSpent_ = true;
  controlModeSetup_.reset();
  // A device may STALL a data packet (never a SETUP, which it always
  // takes): here the stall bit wins over the others, as on the data entries.
  if (controlMode_ & kRespondStall) return DeviceReply::Stall();
  return ControlModeReply();
}

// The table lists the default pipe first, as entries 0 (OUT) and 1 (IN),
// each the other's pair: the rig's test endpoints take a control entry as
// the pipe itself, and a change record to one of them sets how the pipe
// answers its next transfer. The data entries follow.
size_t ComplianceDevice::ControlEntries() const {
  constexpr size_t kDefaultPipeEntries = 2;
  return knobs_.controlPipeUnlisted ? 0 : kDefaultPipeEntries;
}

std::optional<size_t> ComplianceDevice::DataEntryOf(uint16_t tableIndex) const {
  if (tableIndex < ControlEntries() || tableIndex - ControlEntries() >= endpoints_.size()) return std::nullopt;
  return tableIndex - ControlEntries();
}

uint32_t ComplianceDevice::EndpointTable(std::span<uint8_t> data) const {
  const size_t recordLength = SuperSpeed() ? 36 : 20;
  const size_t first = ControlEntries();
  std::vector<uint8_t> table(1 + recordLength * (first + endpoints_.size()), 0);
  table[0] = tableCountChanged_ ? *knobs_.tableCountAfterReset
                                : knobs_.tableCount.value_or(static_cast<uint8_t>(first + endpoints_.size()));
  // The default pipe: OUT and IN, each the other's pair, control only.
  const size_t controlCaps = 4 + 3 * (SuperSpeed() ? 8 : 4);
  for (size_t i = 0; i < first; ++i) {
    uint8_t* record = table.data() + 1 + i * recordLength;
    record[0] = i == 0 ? 0x00 : 0x80;
    record[1] = static_cast<uint8_t>(i ^ 1);
    record[3] = kRespondNak;
    record[controlCaps] = 1;
    PutLe16(record + controlCaps + 2, SuperSpeed() ? 512 : Speed() == UsbSpeed::High ? 64 : 8);
  }
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    const TestEndpoint& e = endpoints_[i];
    uint8_t* record = table.data() + 1 + (first + i) * recordLength;
    record[0] = e.address;
    record[1] = static_cast<uint8_t>(e.partner + first);
    record[2] = e.loopBackCapable ? kLoopBackCapable : 0;
    // A high-speed entry takes high-bandwidth (several transactions per
    // microframe) interrupt and isochronous endpoints.
    if (Speed() == UsbSpeed::High) record[2] |= kHighBandwidthCapable;
    if (!SuperSpeed()) record[3] = kRespondStall | kRespondNak | kRespondTimeout;
    // Per type, in the order bulk, interrupt, isochronous, control.
    const size_t typeLength = SuperSpeed() ? 8 : 4;
    const uint8_t order[] = {kBulk, kInterrupt, 1, 0};
    for (size_t t = 0; t < 4; ++t) {
      uint8_t* caps = record + 4 + t * typeLength;
      if ((e.types & (1u << order[t])) == 0) continue;
      caps[0] = 1;
      // The entry's limit: a change record's smaller size is no new limit.
      uint16_t packet = order[t] == kInterrupt ? InterruptPacketLimit() : e.maxPacketLimit;
      if (order[t] == kIsochronous) packet = IsochPacketLimit();
      PutLe16(caps + 2, packet);
      if (SuperSpeed() && order[t] == kBulk) caps[4] = knobs_.maxBurst;
      if (SuperSpeed() && order[t] == kInterrupt) caps[4] = std::min<uint8_t>(knobs_.maxBurst, 2);
      if (SuperSpeed() && order[t] == kIsochronous) caps[4] = knobs_.maxBurst;
    }
  }
  return static_cast<uint32_t>(Answer(data, table).length);
}

uint16_t ComplianceDevice::IsochPacketLimit() const {
  if (resetInUseSincePower_ && knobs_.isochPacketLimitAfterReset) return *knobs_.isochPacketLimitAfterReset;
  if (knobs_.isochPacketLimit) return *knobs_.isochPacketLimit;
  return Speed() == UsbSpeed::Full ? 1023 : 1024;
}

DeviceReply ComplianceDevice::ChangeEndpoint(uint16_t tableIndex, std::span<uint8_t> data) {
  constexpr size_t kChangeRecord = 16;
  if (data.size() < kChangeRecord) return DeviceReply::Stall();
  if (tableIndex < ControlEntries()) {
    // The default pipe keeps its type and size; only how it answers changes.
    controlMode_ = data[13];
    controlModeSetup_.reset();
    controlModeSpent_ = false;
    return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
  }
  const std::optional<size_t> index = DataEntryOf(tableIndex);
  if (!index || (resetInUseSincePower_ && knobs_.changeRecordsStallAfterReset)) return DeviceReply::Stall();
  TestEndpoint& e = endpoints_[*index];
  const uint8_t flags = data[0];
  const uint8_t type = (flags >> 2) & 3;  // 0 keeps the type it runs
  if ((e.types & (1u << type)) == 0 && type != 0) return DeviceReply::Stall();
  if (((flags >> 4) & 3) > knobs_.highBandwidthLimit) return DeviceReply::Stall();
  if ((flags & 2) != 0 && !e.loopBackCapable) return DeviceReply::Stall();
  e.enabled = (flags & 1) != 0;
  e.loopBack = (flags & 2) != 0;
  if (type != 0) {
    e.type = type;
    e.typeRecorded = true;
  }
  if (data[1] != 0) e.address = data[1];
  const uint16_t packet = static_cast<uint16_t>(data[2] | data[3] << 8);
  if (packet != 0) e.maxPacket = packet;
  std::memcpy(&e.pattern, &data[4], 4);
  std::memcpy(&e.modifier, &data[8], 4);
  // The record's mode replaces whatever the entry had, rates included.
  e.responseMode = data[13];
  e.rateModes = 0;
  e.stallIgnored = e.stallDropped = false;
  if (e.responseMode & kRespondStall) NoteStallRequest(e);
  MoveMuttTimeoutToEndpoint5(e);
  e.queued.Clear();
  e.queuedBytes = 0;
  transferReady_ = true;
  return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
}

// VEN_Set_NRDY_Rate, VEN_Set_TO_Rate, VEN_Set_STALL_Rate: wIndex the entry,
// wValue the rate (0 clears the request's mode).
DeviceReply ComplianceDevice::RateRequest(const SetupPacket& setup) {
  const std::optional<size_t> index = DataEntryOf(setup.wIndex);
  if (setup.DeviceToHost() || !index) return DeviceReply::Stall();
  TestEndpoint& e = endpoints_[*index];
  const uint8_t mode = setup.bRequest == kSetStallRate     ? kRespondStall
                       : setup.bRequest == kSetTimeoutRate ? kRespondTimeout
                                                           : kRespondNak;
  if (setup.wValue == 0) {
    e.rateModes &= static_cast<uint8_t>(~mode);
    if (mode == kRespondStall) e.stallIgnored = e.stallDropped = false;
  } else {
    e.rateModes |= mode;
    if (mode == kRespondStall) NoteStallRequest(e);
    MoveMuttTimeoutToEndpoint5(e);
  }
  transferReady_ = true;  // a NAKed transfer may go on now
  return DeviceReply::Ack();
}

// The timeoutOnEndpoint5 knob (a SuperMUTT's firmware): it times out on
// endpoint 5 OUT only, so a request for no handshake on any entry silences
// that endpoint instead.
void ComplianceDevice::MoveMuttTimeoutToEndpoint5(TestEndpoint& e) {
  constexpr uint8_t kMuttTimeoutEndpoint = 0x05;
  if (!knobs_.timeoutOnEndpoint5 || ((e.responseMode | e.rateModes) & kRespondTimeout) == 0) return;
  TestEndpoint* five = FindEndpoint(kMuttTimeoutEndpoint);
  if (five == nullptr || five == &e) return;
  e.responseMode &= static_cast<uint8_t>(~kRespondTimeout);
  e.rateModes &= static_cast<uint8_t>(~kRespondTimeout);
  five->enabled = true;
  five->rateModes |= kRespondTimeout;
}

// The firstStallIgnored knob: the first stall request of a bus session makes
// the entry NAK instead; a later one stalls. stallFromSecondRequest: the
// first request since power-up is dropped (the entry answers as it would
// without it); a later one stalls.
void ComplianceDevice::NoteStallRequest(TestEndpoint& e) {
  e.stallIgnored = knobs_.firstStallIgnored && !stallRequestSeen_;
  e.stallDropped = (knobs_.stallFromSecondRequest && stallRequestsSincePower_ == 0) ||
                   (knobs_.stallFromSecondAttempt && stallRequestsEver_ == 0);
  ++stallRequestsEver_;
  stallRequestSeen_ = true;
  ++stallRequestsSincePower_;
}

ComplianceDevice::Mode ComplianceDevice::ModeOf(const TestEndpoint& e) const {
  const uint8_t m = e.responseMode | e.rateModes;
  if (e.type == kIsochronous) return (m & kRespondBadData) ? Mode::BadData : Mode::Normal;  // no handshakes
  if ((m & kRespondStall) && !e.stallDropped) return e.stallIgnored ? Mode::Nak : Mode::Stall;
  if ((m & kRespondTimeout) || IsTimeoutEndpoint(e)) return Mode::NoHandshake;
  if (m & kRespondNak) return e.loopBack && e.type == kBulk ? Mode::Normal : Mode::Nak;
  if (m & kRespondBadData) return Mode::BadData;
  return Mode::Normal;
}

// The superMutt's time-out pair: endpoint 5 either way, while the host runs
// it as an interrupt endpoint.
bool ComplianceDevice::IsTimeoutEndpoint(const TestEndpoint& e) const {
  constexpr uint8_t kTimeoutEndpointNumber = 5;
  if (identity_ != Identity::SuperMutt || knobs_.endpoint5AnswersInterrupt) return false;
  if ((e.address & 0x0F) != kTimeoutEndpointNumber) return false;
  return std::find(interruptPipes_.begin(), interruptPipes_.end(), e.address) != interruptPipes_.end();
}

// Twelve bytes: the endpoint's response mode, whether it is enabled and loops
// back, how many packets wait for its partner, then its transfer count.
DeviceReply ComplianceDevice::Status(uint16_t tableIndex, std::span<uint8_t> data) const {
  const std::optional<size_t> index = DataEntryOf(tableIndex);
  if (!index) return DeviceReply::Stall();
  const TestEndpoint& e = endpoints_[*index];
  const uint32_t count = e.transfers;
  const auto waiting = static_cast<uint8_t>(std::min<size_t>(e.queued.Packets(), 255));
  return Answer(data, {static_cast<uint8_t>(e.responseMode | e.rateModes), static_cast<uint8_t>(e.enabled), static_cast<uint8_t>(e.loopBack), waiting,
                       static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                       static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24), 0, 0, 0, 0});
}

// ---------------------------------------------------------------- data endpoints

ComplianceDevice::TestEndpoint* ComplianceDevice::FindEndpoint(uint8_t address) {
  for (TestEndpoint& e : endpoints_)
    if (e.address == address) return &e;
  return nullptr;
}

DeviceReply ComplianceDevice::Transfer(uint8_t endpointAddress, std::span<uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (running_ != Running::TestFirmware) return DeviceReply::Stall();
  if ((endpointAddress & 0x7F) == 0) return DefaultPipeData();
  TestEndpoint* e = FindEndpoint(endpointAddress);
  if (!e) return DeviceReply::Stall();
  if (!e->enabled || State() == DeviceState::Detached) return DeviceReply::Error(kTransactionError);
  // The controller hands a periodic TD over when its service interval comes.
  if ((endpointAddress & 0x80) == 0) intervalValidation_.NoteOut(e->type, kx::platform::MonotonicUs());
  const Mode mode = ModeOf(*e);
  switch (mode) {
    case Mode::Stall: return DeviceReply::Stall();
    case Mode::NoHandshake: return DeviceReply::NoHandshake();
    case Mode::Nak: return DeviceReply::Nak();
    case Mode::BadData:
      if (e->type != kIsochronous) return DeviceReply::Error(kTransactionError);  // an invalid PID
      break;
    case Mode::Normal: break;
  }
  return (endpointAddress & 0x80) != 0 ? SendIn(*e, data) : TakeOut(*e, data);
}

DeviceReply ComplianceDevice::IntervalValidationRequest(const SetupPacket& setup, std::span<uint8_t> data) {
  if (!MuttIdentity()) return DeviceReply::Stall();  // the MUTTs' firmware alone has it
  if (setup.DeviceToHost()) return DeviceReply::Ack(intervalValidation_.Read(data));
  intervalValidation_.Arm(setup.wValue, LinkSpeed() == UsbSpeed::Full, knobs_.isochCountersOffByOne);
  return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
}

// What the pair of OUT endpoint `out` holds at most.
uint32_t ComplianceDevice::BufferRoom(const TestEndpoint& out) const {
  if (out.type == kInterrupt) return std::max<uint32_t>(knobs_.interruptBufferBytes.value_or(out.maxPacket), 1);  // one packet
  return std::max<uint32_t>(knobs_.loopBackBufferBytes, 1);
}

uint16_t ComplianceDevice::InterruptPacketLimit() const {
  if (Speed() == UsbSpeed::Low) return 8;
  return Speed() == UsbSpeed::Full ? 64 : 1024;
}

DeviceReply ComplianceDevice::TakeOut(TestEndpoint& e, std::span<uint8_t> data) {
  if (knobs_.writesNeverComplete) return DeviceReply::Nak();
  const auto size = static_cast<uint32_t>(data.size());
  TestEndpoint* partner = e.partner < endpoints_.size() ? &endpoints_[e.partner] : nullptr;
  if (e.loopBack && partner) {
    // Packet by packet into the pair's buffer (a zero-length packet takes a
    // place too); a packet that does not fit is NAKed, except isochronous,
    // which takes every packet and loses what has no room.
    const uint32_t packet = std::max<uint32_t>(e.maxPacket, 1);
    const uint32_t room = BufferRoom(e);
    uint32_t at = 0;
    do {
      const uint32_t n = std::min(packet, size - at);
      const uint32_t takes = std::max<uint32_t>(n, 1);
      // An isochronous packet without data leaves nothing to loop back.
      if (e.type == kIsochronous && n == 0) break;
      if (partner->queuedBytes + takes <= room) {
        partner->queued.Push(data.subspan(at, n));
        partner->queuedBytes += takes;
        transferReady_ = true;
      } else if (e.type != kIsochronous) {
        return DeviceReply::Nak(at);
      }
      at += n;
    } while (at < size);
  }
  ++e.transfers;
  // The shortIsochWrite knob: that transfer (with shortIsochWriteAlways, every
  // later one too) ends a byte short of its length.
  if (e.type == kIsochronous && knobs_.shortIsochWrite && size != 0) {
    ++isochWritesTaken_;
    const bool due = knobs_.shortIsochWriteAlways ? isochWritesTaken_ >= *knobs_.shortIsochWrite
                                                  : isochWritesTaken_ == *knobs_.shortIsochWrite;
    if (due) return DeviceReply::Ack(size - 1);
  }
  return DeviceReply::Ack(size);
}

DeviceReply ComplianceDevice::SendIn(TestEndpoint& e, std::span<uint8_t> data) {
  const auto size = static_cast<uint32_t>(data.size());
  const bool iso = e.type == kIsochronous;
  uint32_t filled = 0;
  if (e.loopBack && e.losesNextRead) {
    e.losesNextRead = false;
    return DeviceReply::NoHandshake();
  }
  if (e.loopBack) {
    // Packets from the pair's buffer until the transfer is full or a short
    // packet ends it; an empty buffer NAKs (isochronous: sends nothing).
    const uint32_t packet = std::max<uint32_t>(e.maxPacket, 1);
    bool ended = false;
    // An isochronous IN sends what the buffer holds in packets of its own
    // size, whatever packets it came in: only an empty buffer ends it early.
    while (iso && filled < size && !e.queued.Empty()) {
      const std::span<const uint8_t> front = e.queued.Front();
      const uint32_t n = std::min(static_cast<uint32_t>(front.size()), size - filled);
      if (n != 0) std::memcpy(data.data() + filled, front.data(), n);
      filled += n;
      e.queuedBytes -= std::max<uint32_t>(n, 1);
      e.queued.DropFront(n);  // what the transfer had no room for stays at the front
      transferReady_ = true;
    }
    if (iso && knobs_.shortIsochRead && filled != 0) --filled;
    while (!iso && !ended && (filled < size || size == 0) && !e.queued.Empty()) {
      const std::span<const uint8_t> front = e.queued.Front();
      // A packet longer than the room the transfer has left is still sent
      // whole: the host sees babble (isochronous loses the rest).
      const bool babble = !iso && size != 0 && front.size() > size - filled;
      const uint32_t n = std::min(static_cast<uint32_t>(front.size()), size - filled);
      if (n != 0) std::memcpy(data.data() + filled, front.data(), n);
      filled += n;
      ended = front.size() < packet || size == 0;
      e.queuedBytes -= std::max<uint32_t>(static_cast<uint32_t>(front.size()), 1);
      e.queued.PopFront();
      transferReady_ = true;
      if (babble) {
        ++e.transfers;
        return DeviceReply::Error(status_byte::kBabble, filled);
      }
    }
    if (knobs_.shortIsochLoopBack && !iso && filled != 0 && e.partner < endpoints_.size() &&
        endpoints_[e.partner].type == kIsochronous) {
      --filled;  // the answer's last packet comes one byte short, which ends it
      ended = true;
    }
    // A SuperMUTT answers an empty bulk buffer with a zero-length packet,
    // which ends a zero-length read; any other read waits for data.
    const bool emptyAnswer = !iso && size == 0 && identity_ == Identity::SuperMutt;
    if (!ended && !iso && (filled < size || size == 0) && !emptyAnswer) return DeviceReply::Nak(filled);
    e.losesNextRead = knobs_.losesSecondQueuedRead && filled < size;
    ++loopBacksSent_;
    Corrupt(data.first(filled));
    if (knobs_.alterLoopBackData && filled != 0) data[filled - 1] = static_cast<uint8_t>(~data[filled - 1]);
  } else {
    // Without loop-back an IN endpoint sends its pattern, each 32-bit word
    // advanced by the modifier.
    uint32_t word = e.pattern;
    for (size_t i = 0; i < size; i += 4) {
      const size_t n = std::min<size_t>(4, size - i);
      std::memcpy(data.data() + i, &word, n);
      word += e.modifier;
    }
    filled = size;
  }
  ++e.transfers;
  if (iso && ModeOf(e) == Mode::BadData) {
    // The data goes out damaged and fails the host's check.
    if (filled != 0) data[0] = static_cast<uint8_t>(~data[0]);
    return DeviceReply::Error(kTransactionError, filled);
  }
  return DeviceReply::Ack(filled);
}

// The corruptOffset knob on the looped-back IN answer just counted.
void ComplianceDevice::Corrupt(std::span<uint8_t> sent) {
  if (!knobs_.corruptOffset || *knobs_.corruptOffset >= sent.size()) return;
  const bool due = knobs_.corruptAlways ? loopBacksSent_ >= knobs_.corruptLoopBack
                                        : loopBacksSent_ == knobs_.corruptLoopBack;
  if (due) sent[*knobs_.corruptOffset] = static_cast<uint8_t>(~sent[*knobs_.corruptOffset]);
}

}  // namespace rigsim
