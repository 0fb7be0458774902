// The compliance test device: an 8051-based loop-back device that comes up as
// a boot loader, takes its firmware from the host into modelled RAM, and once
// the complete test firmware runs, detaches and attaches again with the test
// firmware's identity. The MUTT identities carry their firmware and run it
// from the start; so does the SuperSpeed compliance device
// (superSpeedCompliance): a USB 3 device of the compliance class
// (0xDC/0x01/0x03) that is no MUTT, the test firmware's identity
// otherwise, at SuperSpeed and faster only.
//
// Boot loader (full speed 0x0547:0x2235, CPUCS at 0x7F92; high speed
// 0x04B4:0x8613, CPUCS at 0xE600): vendor request 0xA0 writes internal RAM,
// 0xA3 external RAM (wIndex 0xBEEF). Writes land only while CPUCS holds the
// CPU in reset (0xA3 also while the loader image runs, which serves it); a
// write of CPUCS itself is always taken. Releasing the reset starts what RAM
// holds: the complete loader image runs the loader, the complete test
// firmware image runs the test firmware, anything else runs nothing.
//
// Test firmware: endpoint table (0x53, 20-byte records at low, full and high
// speed, 36 bytes at SuperSpeed, after a count byte), endpoint changes (0x51),
// control loop-back (vendor OUT 0x5B keeps its data stage, vendor IN 0x5C
// gives it back, as much of it as wLength asks for; until a bus reset),
// loop-back pairs (OUT data comes back on the partner), pattern data on IN
// endpoints without loop-back, transfer counters (0x58), version (0x59),
// response modes, timed remote wake (0x55), status (0x6D). Other
// test-firmware requests are taken and change nothing.
//
// Entries: OUT 1 / IN 1 (bulk or interrupt) and OUT 2 / IN 2 (bulk,
// interrupt or isochronous), each pair looping back by default; the
// superMutt adds OUT 5 / IN 5 (bulk), its time-out pair: bulk traffic there
// loops back as on the other pairs, but an interrupt transaction on either
// gets no handshake (unless the entry is set to STALL). The host tests its
// time-outs there without asking the device for a mode (its time-out
// workaround), so the pair is silent for as long as the host runs it as an
// interrupt endpoint. At low speed (no boot loader: the test
// firmware runs from the start) both pairs are interrupt endpoints of 8 bytes.
//
// Response modes, per entry: byte 13 of the endpoint change record (0x51),
// or the rate requests VEN_Set_NRDY_Rate (0x61), VEN_Set_TO_Rate (0x62) and
// VEN_Set_STALL_Rate (0x63) with wIndex the entry and wValue the rate (0
// clears that mode, more sets it). Bit 0 / STALL rate: every transaction
// STALLs (the endpoint halts). Bit 2 / TO rate: no handshake at all. Bit 1 /
// NRDY rate: every transaction NAKs, except on a bulk loop-back pair, which
// keeps its flow control. Value 8: bad data (isochronous data that fails its
// check, an invalid PID elsewhere). Stall wins over no handshake, which wins
// over NAK. A mode lasts until the entry's next change record, a rate of 0,
// a bus reset or a re-attach. Isochronous endpoints have no handshake: the
// handshake modes leave them alone. A record to the default pipe's entries
// sets how the pipe answers its next control transfer (every try of it) or
// a lone data packet; the test firmware's own vendor requests in between
// (a SuperMUTT is asked for its version there) are answered as ever.
//
// Loop-back flow control, packet by packet: an OUT packet goes into its
// pair's buffer (one packet for an interrupt pair unless `interruptBufferBytes`
// says more, `loopBackBufferBytes` for
// others) and is NAKed when it does not fit; an IN token on an empty buffer
// is NAKed. A transfer NAKed part-way keeps what it moved.
//
// Timed remote wake: VEN_Set_RMTWK_TO (0x55, wValue seconds, 0 disarms)
// makes the device signal resume that many seconds after each suspend of its
// link (U3, or USB 2 suspend on a root or hub port) until a bus reset.
//
// Data endpoints answer in the Address state as in the Configured one.
//
// Speed switching (the MUTT identities): VENSetSpeed (0x40, 0x70, wValue =
// speed index 1 full, 2 high, 3 SuperSpeed, and 4 SuperSpeedPlus for the
// superMutt identity alone; another index stalls) sets the speed of the next
// connection; VENReconnect (0x40, 0x71) makes the device detach and attach
// again at it, at SuperSpeed and faster on the USB 3 half of its connector,
// at full or high speed on the USB 2 half. The bench's "speed" is the one it
// starts at. Either request with another bmRequestType (another recipient, or
// device to host) stalls.
//
// Bench file:
//   "model": "compliance", "speed": "FS" | "HS" | "SS" | ...,
//   "identity": "bootLoader" | "mutt" | "superMutt" | "superSpeedCompliance",  // optional, bootLoader by default
//   "firmware": "folder with the HEX images",           // optional, the shipped images
//   "knobs": { "tableCount": 255, "refuseImage": true, "neverReattach": true,
//              "reattachAsBootLoader": true, "alterLoopBackData": true,
//              "writesNeverComplete": true, "maxPacketSize0": 8,
//              "staysAwayAfterReconnect": true, "reconnectsAtOtherSpeed": true,
//              "loopBackBufferBytes": 4096, "neverWakes": true, "firstStallIgnored": true, "requestsU1": true,
//              "corruptOffset": 3, "corruptLoopBack": 2, "corruptAlways": true,
//              "tableAddresses": [2, 1], "controlLoopBackCorruptOffset": 20,
//              "productIdAfterReset": 4660, "tableCountAfterReset": 0, "tableLossOutlivesPower": true,
//              "isochPacketLimit": 512, "isochPacketLimitAfterReset": 512, "changeRecordsStallAfterReset": true,
//              "stallFromSecondRequest": true,
//              "maxBurst": 15, "losesSecondQueuedRead": true, "testFirmwareInRom": true,
//              "timeoutOnEndpoint5": true, "refusesFunctionSuspend": true, "shortIsochWrite": 5,
//              "shortIsochWriteAlways": true, "isochCountersOffByOne": 1,
//              "endpoint5AnswersInterrupt": true, "firstPairWithoutLoopBack": true }
//
// Interval validation (the MUTT identities): vendor request 0x17, OUT
// wValue 5 (interrupt) or 4 (isochronous) arms it, IN reads the counters
// (IntervalValidation). The plain compliance device stalls it.
#pragma once

#include <rigsim/device_model.h>
#include <rigsim/interval_validation.h>
#include <rigsim/packet_fifo.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rigsim {

// One data record of a HEX image.
struct ImageRecord {
  uint16_t address = 0;
  std::vector<uint8_t> data;
};

// The data records of a HEX file (at most 64 KB read, records of at most 16
// bytes, checksums checked), or nothing with the reason in `why`.
KX_EXPORT std::optional<std::vector<ImageRecord>> ReadImageFile(const std::filesystem::path& file, std::string& why);

struct ComplianceKnobs {
  std::optional<uint8_t> tableCount;  // the count byte of the endpoint table, whatever the table holds
  bool refuseImage = false;           // every RAM write stalls
  bool neverReattach = false;         // the firmware starts but the device stays attached as it was
  bool reattachAsBootLoader = false;  // the firmware starts and re-attaches, but comes back as the boot
                                      // loader with empty RAM: the host downloads again, every time
  bool alterLoopBackData = false;     // the looped-back data comes back with its last byte inverted
  bool writesNeverComplete = false;   // no OUT data endpoint ever takes data: every write
                                      // stays in flight until the host gives up on it or cancels it
  uint8_t maxPacketSize0 = 64;        // bMaxPacketSize0 below SuperSpeed (8, 16, 32 or 64)
  bool staysAwayAfterReconnect = false;  // a MUTT that drops off at VENReconnect and never comes back
  bool reconnectsAtOtherSpeed = false;   // a MUTT that comes back at another speed than VENSetSpeed set
  uint32_t loopBackBufferBytes = 4096;   // what a bulk (or isochronous) loop-back pair holds (1 or more)
  bool neverWakes = false;               // VEN_Set_RMTWK_TO is taken, but no resume ever comes
  bool requestsU1 = false;               // SuperSpeed: sends LGO_U1 once its link has been idle, enabled or not
  bool firstStallIgnored = false;        // the first STALL request of a bus session is ignored: the
                                         // endpoint NAKs instead (its retry stalls)
  std::optional<uint32_t> corruptOffset; // the byte at this offset of the corruptLoopBack-th looped-back
                                         // IN transfer comes back inverted
  uint32_t corruptLoopBack = 1;          // which looped-back IN transfer (from 1)
  bool corruptAlways = false;            // that one and every later one
  std::vector<uint8_t> tableAddresses;   // the endpoint addresses of the table's first records, in order,
                                         // in place of the model's own (a table that names them wrong)
  std::optional<uint16_t> controlLoopBackCorruptOffset;  // the byte at this offset of every control
                                                         // loop-back read (0x5C) comes back inverted
  std::optional<uint16_t> productIdAfterReset;  // a bus reset of the device in use (addressed or
                                                // configured) leaves it with this idProduct
  std::optional<uint8_t> tableCountAfterReset;  // a bus reset of the device in use leaves its endpoint
                                                // table's count byte at this until power is lost (firmware
                                                // that loses its table in a reset)
  bool tableLossOutlivesPower = false;  // the table lost in a reset stays lost through power loss too
                                        // (firmware that keeps the lost table in its flash)
  // A bus reset of the device in use leaves it, until power is lost, with
  // its isochronous entries' packet limit at this (the table says so)...
  std::optional<uint16_t> isochPacketLimit;            // the isochronous entries' packet limit from power-up
  std::optional<uint16_t> isochPacketLimitAfterReset;
  bool changeRecordsStallAfterReset = false;  // ... or stalling every data entry's change record
  bool stallFromSecondRequest = false;   // the first STALL request since power-up is dropped (the entry
                                         // answers as without it); every later one stalls, bus resets or not
  uint8_t maxBurst = 0;                  // the SuperSpeed table's burst limit of bulk and isochronous entries
                                         // (interrupt entries: at most 2); a MUTT refuses a larger burst
  bool losesSecondQueuedRead = false;    // of two reads queued on one IN entry, the second never gets data
  bool testFirmwareInRom = false;        // the test firmware runs from power-up: no boot loader at any speed
  bool timeoutOnEndpoint5 = false;       // six entries; a no-handshake request on any entry silences endpoint 5 OUT instead
  std::optional<uint32_t> interruptBufferBytes;  // what an interrupt loop-back pair holds, in place of one packet
  bool stallFromSecondAttempt = false;   // the device's very first STALL request is dropped, unplugged or not
                                         // since; every later one stalls
  bool shortIsochRead = false;           // an isochronous IN loop-back answer loses its last byte
  bool refusesFunctionSuspend = false;   // SET_FEATURE(FUNCTION_SUSPEND) to an interface stalls
  bool controlPipeUnlisted = false;      // the endpoint table leaves out the default pipe, which a good table
                                         // lists first (entries 0 and 1, control only, the data entries after
                                         // them): the data entries start at 0 and the pipe takes no record
  bool shortIsochLoopBack = false;       // the bulk answer of an isochronous OUT loop-back loses its last
                                         // byte (a short packet ends it)
  uint8_t highBandwidthLimit = 3;        // a change record whose high-bandwidth field (flags bits 4-5)
                                         // is above this stalls
  std::optional<uint32_t> shortIsochWrite;  // the device's Nth isochronous OUT transfer (from 1) is taken one
                                            // byte short
  bool shortIsochWriteAlways = false;       // that one and every later one
  uint8_t isochCountersOffByOne = 0;        // a MUTT whose interval validation reads the last that many of
                                            // its isochronous counters 0-2 one microframe short

  // The superMutt's time-out endpoint.
  bool endpoint5AnswersInterrupt = false;   // its endpoint 5 answers interrupt transactions as it does bulk
                                            // ones (loops back): nothing there ever times out

  // A sound variant, not a fault: OUT 1 / IN 1 cannot loop back. Their table
  // entries leave the loop-back flag clear (a high-speed entry keeps its
  // high-bandwidth flag), a change record asking them to loop back stalls,
  // and IN 1 sends pattern data; OUT 2 / IN 2 is the first loop-back pair.
  bool firstPairWithoutLoopBack = false;
};

class KX_EXPORT ComplianceDevice : public DeviceModel {
 public:
  enum class Identity : uint8_t { BootLoader, Mutt, SuperMutt, SuperSpeedCompliance };
  enum class Running : uint8_t { Nothing, Loader, TestFirmware };

  // The test firmware's identity once it runs (not one the rig downloads to).
  static constexpr uint16_t kTestFirmwareVendor = 0x0547;
  static constexpr uint16_t kTestFirmwareProductFull = 0x1000;
  static constexpr uint16_t kTestFirmwareProductHigh = 0x1004;
  static constexpr uint16_t kTestFirmwareProductLow = 0x1002;
  static constexpr uint32_t kVersion = 0x00010203;

  // `firmwareFolder` holds the images the device counts as complete
  // (fxloader.hex and compldevicefw_fxfs.hex, fx2loader.hex and
  // compldevicefw_fx2hs.hex). Throws std::runtime_error when a boot loader's
  // images cannot be read.
  ComplianceDevice(std::string name, UsbSpeed speed, Identity identity, const std::filesystem::path& firmwareFolder,
                   ComplianceKnobs knobs = {});

  static std::optional<Identity> IdentityFromName(std::string_view name);

  // Whichever firmware runs, the device accepts an LPM token (ACK) unless
  // the bench gives it another answer.
  std::optional<uint8_t> LpmAnswer() const override {
    return DeviceModel::LpmAnswer().value_or(static_cast<uint8_t>(1));
  }

  // Observers for tests: any thread.
  Identity GetIdentity() const { return identity_; }
  // The speed it comes up at when plugged in (the bench's), whatever a
  // VENSetSpeed switched it to since: an unplug loses the switch.
  UsbSpeed OwnSpeed() const { return ownSpeed_; }
  Running NowRunning() const;
  uint16_t VendorId() const;
  uint16_t ProductId() const;
  uint32_t Reattaches() const;

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnDetach() override;
  void OnBusReset() override;
  DeviceReply Control(const SetupPacket& setup, std::span<uint8_t> data) override;
  DeviceReply Transfer(uint8_t endpointAddress, std::span<uint8_t> data) override;
  bool TakeReattachRequest() override;
  bool ReturnsAfterReattach() const override;
  void OnLinkStateChanged(uint8_t linkState) override;
  bool TakeWakeRequest() override;
  bool InitiatesLowPowerLink(uint8_t state) const override;
  std::optional<uint64_t> WakeDueAtMs() const override;
  std::optional<uint32_t> TakeDeviceNotification() override;
  bool TakeTransferReadyRequest() override;
  bool HasInData(uint8_t endpointAddress) override;
  bool AnswersByRespondMode(uint8_t endpointAddress) override;
  std::optional<uint8_t> EndpointTransferType(uint8_t endpointAddress) override;
  void OnEndpointOpened(uint8_t endpointAddress, uint8_t transferType) override;
  void OnEndpointClosed(uint8_t endpointAddress) override;

 private:
  struct TestEndpoint {
    uint8_t address = 0;
    uint8_t partner = 0;    // index of the loop-back partner
    uint8_t types = 0;      // bit per transfer type the endpoint supports (1 iso, 2 bulk, 3 interrupt)
    uint8_t type = 2;       // the transfer type it runs now
    bool typeRecorded = false;  // a change record named that type (the host runs it so)
    uint16_t maxPacket = 0;
    uint16_t maxPacketLimit = 0;  // what the table offers, whatever a change record set
    bool enabled = true;
    bool loopBackCapable = true;  // the table's loop-back flag
    bool loopBack = true;
    uint32_t pattern = 0;
    uint32_t modifier = 0;
    uint8_t responseMode = 0;  // byte 13 of the last change record
    uint8_t rateModes = 0;     // the modes the rate requests set (same bits)
    bool stallIgnored = false; // its stall request was the one the firstStallIgnored knob drops
    bool stallDropped = false; // its stall request was the one the stallFromSecondRequest knob drops
    uint32_t transfers = 0;
    PacketFifo queued;  // IN of a pair: the pair's buffer, packet by packet
    uint32_t queuedBytes = 0;
    bool losesNextRead = false;  // losesSecondQueuedRead: the read after a short packet goes unanswered
  };
  enum class Mode : uint8_t { Normal, Stall, NoHandshake, Nak, BadData };

  void ResetFirmwareState();
  // The table lists the default pipe first (entries 0 and 1, unless the
  // controlPipeUnlisted fault leaves it out); the data entry a table index
  // names, none for those two or past the end.
  size_t ControlEntries() const;
  DeviceReply ControlModeReply() const;
  DeviceReply DefaultPipeData();
  std::optional<size_t> DataEntryOf(uint16_t tableIndex) const;
  std::vector<TestEndpoint> DefaultEndpoints() const;
  bool SuperSpeed() const { return IsSuperSpeedFamily(Speed()); }
  uint16_t Cpucs() const { return Speed() == UsbSpeed::Full ? 0x7F92 : 0xE600; }

  DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data);
  void ArmFunctionWake(const SetupPacket& setup);
  DeviceReply BootLoaderRequest(const SetupPacket& setup, std::span<uint8_t> data);
  DeviceReply FirmwareRequest(const SetupPacket& setup, std::span<uint8_t> data);
  DeviceReply SpeedRequest(const SetupPacket& setup);
  DeviceReply WriteRam(const SetupPacket& setup, std::span<uint8_t> data);
  void ReleaseReset();
  bool RamHolds(const std::vector<ImageRecord>& image) const;
  uint32_t EndpointTable(std::span<uint8_t> data) const;
  uint16_t IsochPacketLimit() const;  // what the table names for isochronous entries
  DeviceReply ChangeEndpoint(uint16_t index, std::span<uint8_t> data);
  DeviceReply Status(uint16_t index, std::span<uint8_t> data) const;
  std::vector<uint8_t> DeviceDescriptor() const;
  std::vector<uint8_t> ConfigurationDescriptor() const;
  TestEndpoint* FindEndpoint(uint8_t address);
  DeviceReply RateRequest(const SetupPacket& setup);
  DeviceReply IntervalValidationRequest(const SetupPacket& setup, std::span<uint8_t> data);
  void NoteStallRequest(TestEndpoint& e);
  void MoveMuttTimeoutToEndpoint5(TestEndpoint& e);
  void ClearModes();
  Mode ModeOf(const TestEndpoint& e) const;
  bool IsTimeoutEndpoint(const TestEndpoint& e) const;
  DeviceReply TakeOut(TestEndpoint& e, std::span<uint8_t> data);
  DeviceReply SendIn(TestEndpoint& e, std::span<uint8_t> data);
  uint32_t BufferRoom(const TestEndpoint& out) const;
  // The largest interrupt packet the table offers: 8 at low, 64 at full,
  // 1024 at high speed and faster.
  uint16_t InterruptPacketLimit() const;
  void Corrupt(std::span<uint8_t> sent);
  bool MuttIdentity() const { return identity_ == Identity::Mutt || identity_ == Identity::SuperMutt; }

  Identity identity_;
  ComplianceKnobs knobs_;
  std::vector<ImageRecord> loaderImage_;
  std::vector<ImageRecord> firmwareImage_;

  mutable std::mutex mutex_;  // guards what the observers read
  Running running_ = Running::Nothing;
  bool cpuHeld_ = true;
  bool reattachWanted_ = false;
  bool reattaching_ = false;
  std::optional<UsbSpeed> nextSpeed_;  // VENSetSpeed's, for the next VENReconnect
  UsbSpeed ownSpeed_;                  // the speed it comes up at when powered
  bool switching_ = false;             // VENReconnect asked for the re-attach
  uint32_t reattaches_ = 0;
  uint8_t configuration_ = 0;
  std::vector<uint8_t> ram_;
  std::vector<TestEndpoint> endpoints_;
  // The default pipe's mode from a change record sent to its table entry:
  // the next control transfer's SETUP gets no good handshake, each try of it
  // (the SETUP it was armed for is kept once seen).
  uint8_t controlMode_ = 0;
  std::optional<SetupPacket> controlModeSetup_;
  bool controlModeSpent_ = false;  // a lone data packet took the mode: the next request is answered
  bool stallRequestSeen_ = false;        // this bus session
  uint32_t stallRequestsSincePower_ = 0;
  uint32_t stallRequestsEver_ = 0;  // power cycles or not
  uint32_t isochWritesTaken_ = 0;        // isochronous OUT transfers taken
  uint32_t loopBacksSent_ = 0;           // looped-back IN transfers sent
  bool transferReady_ = false;           // a pair's buffer or a mode changed since asked
  uint16_t wakeAfterSeconds_ = 0;        // VEN_Set_RMTWK_TO; 0: not armed
  std::optional<uint64_t> wakeAtMs_;     // when the suspended link is resumed
  std::optional<uint64_t> functionWakeAtMs_;  // when the suspended function asks to wake (Function Wake)
  uint8_t functionWakeInterface_ = 0;
  bool linkInU0_ = true;
  std::vector<uint8_t> controlLoopBack_;  // the last 0x5B data stage
  bool productChanged_ = false;           // productIdAfterReset took effect
  bool tableCountChanged_ = false;        // tableCountAfterReset took effect
  bool resetInUseSincePower_ = false;     // a bus reset met the device in use since power-up
  IntervalValidation intervalValidation_;  // the MUTTs' 0x17
  std::vector<uint8_t> interruptPipes_;    // the endpoints the host runs as interrupt endpoints now
};

}  // namespace rigsim
