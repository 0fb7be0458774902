// The USB Attached SCSI transport of a mass-storage device (UAS 1.0 on the
// interface setting of class 08h, subclass 06h, protocol 62h), over the
// SCSI target the device carries. Its four pipes are found by their Pipe
// Usage descriptors: command (1), status (2), data-in (3), data-out (4).
//
// - Information units arrive on the command pipe, one per transfer. A
//   Command IU (01h) enters the task set on arrival, tagged by its bytes
//   2-3; a tag still in use is an overlapped tag (Response IU 0Ah), a task
//   set of `queueDepth` commands answers TASK SET FULL (Sense IU, 28h). Any
//   IU ID but 01h and 05h gets a Response IU with INVALID INFORMATION UNIT
//   (02h) and its tag. Reserved fields are ignored.
// - An IU whose tag is in use (a task, or a task management function not yet
//   answered) silently aborts what holds the tag, drops its undelivered IUs
//   and is answered OVERLAPPED TAG ATTEMPTED (0Ah); that answer frees the tag.
// - Task management (05h) is answered by an 8-byte Response IU on the status
//   queue of the TMIU's tag (its status stream at SuperSpeed). ABORT TASK,
//   ABORT TASK SET, CLEAR TASK SET, LOGICAL UNIT RESET, I_T NEXUS RESET and
//   CLEAR ACA answer FUNCTION COMPLETE (00h) and abort what they name, their
//   undelivered IUs dropped, no unit attention raised; QUERY TASK, QUERY
//   TASK SET and QUERY ASYNCHRONOUS EVENT answer FUNCTION SUCCEEDED (08h)
//   when they find what they ask about, else COMPLETE; any other function
//   FUNCTION NOT SUPPORTED (04h); a LUN that does not exist INCORRECT
//   LOGICAL UNIT NUMBER (09h).
// - High speed: a command starts on arrival, in order. One with data first
//   sends a Read Ready (06h) or Write Ready (07h) IU on the status pipe, then
//   moves its data on the data pipe; then its Sense IU follows. The status
//   pipe is one queue: IUs in the order they were made.
// - SuperSpeed: the tag is the stream id of its data and status transfers;
//   a command starts when a transfer on its status or data stream is
//   offered, moves its data on its data stream without Ready IUs, and its
//   Sense IU goes on its status stream.
// - A Sense IU is 16 bytes, plus 18 bytes of fixed sense data after CHECK
//   CONDITION. Each IU is one packet: a read shorter than the IU ends in
//   babble. A tag is in use from its command's arrival until its Sense or
//   Response IU was delivered.
// - Whenever something became deliverable the device asks to be offered its
//   waiting transfers again.
// - SET_INTERFACE and SET_CONFIGURATION clear the task set.
//
// Knobs of a faulty device (bench "uas" object):
//   senseTag "swapped": the Sense IU's tag bytes the other way round;
//   senseReserved: byte 7 of every Sense IU set;
//   checksReservedFields: a Command IU with a reserved field set is refused
//     with CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN CDB (5/24/00);
//   readyIUsAtSuperSpeed: Read Ready and Write Ready IUs at SuperSpeed too;
//   writeReadyLength: the Write Ready IU is this many bytes (4 for a sound one);
//   readReadySplit: the Read Ready IU goes in two packets of 2 bytes;
//   vpdReadReadyWithheld: an INQUIRY for a vital product data page (EVPD set)
//     is never announced by its Read Ready IU, so its data never moves;
//   writeReadyForRead: a read announces its data with a Write Ready IU;
//   invalidIuResponse: the response code for an invalid IU (02h sound);
//   invalidIuAnsweredBySense: an invalid IU is answered with a Sense IU;
//   checksReservedFields also answers a TMIU with a reserved bit set by
//     INVALID INFORMATION UNIT (02h);
//   abortTaskSetAnswer, clearAcaAnswer, unknownFunctionAnswer, badLunAnswer:
//     the response code of those answers (00h, 00h, 04h, 09h sound);
//   riuTag "wrong": a task management answer carries the tag plus one;
//   riuReserved: byte 1 of a task management answer set;
//   riuSplit: a task management answer goes in two packets of 4 bytes;
//   tmAnsweredBySense: task management is answered by a 16-byte Sense IU;
//   tmNeverAnswered: task management is never answered;
//   overlapUndetected: an IU with a tag in use is taken as a new one, the
//     earlier task dropped without an answer;
//   invalidOpcodeSense "5/24/00": the sense (key/code/qualifier, hex) of an
//     unsupported operation code in place of 5/20/00;
//   senseLength: the sense data of a Sense IU is this many bytes (18 sound);
//   ignoresPowerLoss: the "powerloss" bench action raises no unit attention;
//   commandsClearedAsc: at SuperSpeed a command whose status read was
//     offered before it arrived ends 6/<code>/.. instead of running, and
//     a data transfer offered on its stream ends with a zero-length packet.
//   taskSetFullStatus: the status of a command that finds the task set
//     full (28h TASK SET FULL sound);
//   commandPipeNakAfter: the command pipe NAKs a Command IU while this many
//     commands are in the task set (it blocks where it must not);
//   commandPipeNakWhenFull: the command pipe NAKs a Command IU while the task
//     set is full instead of answering TASK SET FULL;
//   statusNewestFirst: the high-speed status pipe hands out the waiting IU
//     made last first;
//   extraStreamsIgnored: a stream id at or above the device's own stream
//     count (its status pipe's MaxStreams) is never answered.
#pragma once

#include <rigsim/scsi_target.h>
#include <rigsim/usb.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>

namespace rigsim {

struct UasSpec {
  uint32_t queueDepth = 16;
  bool senseTagSwapped = false;
  bool senseReserved = false;
  bool checksReservedFields = false;
  bool readyIUsAtSuperSpeed = false;
  uint32_t writeReadyLength = 4;
  bool readReadySplit = false;
  bool vpdReadReadyWithheld = false;
  bool writeReadyForRead = false;
  uint8_t invalidIuResponse = 0x02;
  bool invalidIuAnsweredBySense = false;
  uint8_t abortTaskSetAnswer = 0x00;
  uint8_t clearAcaAnswer = 0x00;
  uint8_t unknownFunctionAnswer = 0x04;
  uint8_t badLunAnswer = 0x09;
  bool riuTagWrong = false;
  bool riuReserved = false;
  bool riuSplit = false;
  bool tmAnsweredBySense = false;
  bool tmNeverAnswered = false;
  bool overlapUndetected = false;
  // The sense an unsupported operation code ends in (sound: 5/20/00).
  std::optional<std::array<uint8_t, 3>> invalidOpcodeSense;
  // Bytes of sense data a Sense IU carries after CHECK CONDITION (18 sound;
  // more are zeros, the length field says how many).
  uint32_t senseLength = 18;
  bool ignoresPowerLoss = false;
  // SuperSpeed: a command whose status read was offered before it arrived
  // ends CHECK CONDITION, UNIT ATTENTION with this additional sense code
  // (qualifier 02h with 2Fh, COMMANDS CLEARED BY DEVICE SERVER, else 00h).
  std::optional<uint8_t> commandsClearedAsc;
  uint8_t taskSetFullStatus = 0x28;
  uint32_t commandPipeNakAfter = 0;  // 0: never
  bool commandPipeNakWhenFull = false;
  bool statusNewestFirst = false;
  bool extraStreamsIgnored = false;
};

// The UAS interface setting of a configuration and its four pipes.
struct UasPipes {
  uint8_t interfaceNumber = 0;
  uint8_t alternate = 0;
  uint8_t command = 0;
  uint8_t status = 0;
  uint8_t dataIn = 0;
  uint8_t dataOut = 0;
  // The streams the status pipe's companion announces (0: none).
  uint32_t deviceStreams = 0;
  bool Owns(uint8_t address) const {
    return address == command || address == status || address == dataIn || address == dataOut;
  }
};

// The UAS setting of a configuration block, if it has one with all four pipes.
KX_EXPORT std::optional<UasPipes> FindUasPipes(std::span<const uint8_t> configuration);

class KX_EXPORT UasTransport {
 public:
  UasTransport(UasSpec spec, UasPipes pipes, ScsiTarget& target) : spec_(spec), pipes_(pipes), target_(target) {}

  const UasPipes& Pipes() const { return pipes_; }
  // The link the device runs at decides the mode (streams from SuperSpeed on).
  void SetSuperSpeed(bool superSpeed) { superSpeed_ = superSpeed; }
  // The task set and every undelivered IU dropped.
  void Clear();
  DeviceReply Transfer(uint8_t address, std::span<uint8_t> data);
  DeviceReply TransferStream(uint8_t address, uint16_t stream, std::span<uint8_t> data);
  bool TakeReady() {
    const bool ready = ready_;
    ready_ = false;
    return ready;
  }
  size_t TasksInSet() const { return tasks_.size(); }

 private:
  enum class Phase : uint8_t { Waiting, Announced, Data, Status };
  struct Task {
    uint8_t lun = 0;
    std::array<uint8_t, 16> cdb{};
    bool reservedSet = false;
    bool statusFirst = false;  // its status read was offered before it arrived
    bool started = false;
    bool announceDelivered = false;
    ScsiCommand command;
    uint32_t moved = 0;
    Bytes written;
  };
  struct Iu {
    Bytes bytes;
    uint16_t tag = 0;
    bool ends = false;      // a Sense or Response IU: the tag is free once it is delivered
    bool announce = false;  // a Read Ready or Write Ready IU
    size_t splitAt = 0;     // delivered in two packets, the first this long
  };

  DeviceReply TakeIu(std::span<const uint8_t> iu);
  bool TagInUse(uint16_t tag) const { return tasks_.count(tag) != 0 || functions_.count(tag) != 0; }
  // What holds the tag ended silently, its undelivered IUs dropped.
  void AbortTag(uint16_t tag);
  void AbortLun(uint8_t lun);
  void TakeTaskManagement(uint16_t tag, std::span<const uint8_t> iu);
  // The response code of one task management function (the sound device's
  // answer, or the knob's).
  uint8_t ManageTasks(uint8_t function, uint8_t lun, uint16_t managed);
  void AnswerTaskManagement(uint16_t tag, uint8_t code);
  void Start(uint16_t tag, Task& task);
  void QueueSense(uint16_t tag, const Task& task);
  void QueueResponse(uint16_t tag, uint8_t code);
  Iu MakeResponse(uint16_t tag, uint8_t code);
  void Queue(uint16_t tag, Iu iu);
  std::deque<Iu>& StatusQueue(uint16_t tag) { return superSpeed_ ? streamStatus_[tag] : statusQueue_; }
  DeviceReply DeliverStatus(std::deque<Iu>& queue, std::span<uint8_t> data);
  // Whether the command pipe NAKs a Command IU now (a faulty device's knob).
  bool CommandPipeBlocked() const;
  DeviceReply MoveData(uint16_t tag, Task& task, bool in, std::span<uint8_t> data);
  // The task whose data the high-speed data pipe of that direction moves now.
  Task* DataTaskHs(bool in, uint16_t& tag);

  UasSpec spec_;
  UasPipes pipes_;
  ScsiTarget& target_;
  bool superSpeed_ = false;
  bool ready_ = false;
  std::map<uint16_t, Task> tasks_;
  std::set<uint16_t> functions_;  // tags of task management functions not yet answered
  std::deque<uint16_t> order_;  // tags in arrival order (high speed starts them so)
  std::deque<Iu> statusQueue_;
  std::map<uint16_t, std::deque<Iu>> streamStatus_;
  std::set<uint16_t> statusWaiting_;  // status streams read while nothing held their tag
  std::set<uint16_t> clearedData_;    // streams whose next data transfer a cleared command ends
};

}  // namespace rigsim
