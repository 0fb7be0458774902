/*
 * Plays the device end of USB Attached SCSI: it finds the four pipes in a configuration, takes
 * information units (IUs) from the command pipe, runs commands on a SCSI target, and answers on
 * the status and data pipes. A command becomes a task keyed by its tag, is started, may move data,
 * and leaves the task set when its final IU is delivered. At high speed a task starts on arrival,
 * all tags share one status queue, and a ready IU must be delivered before data moves. At
 * SuperSpeed a task starts when the host offers a transfer on the stream numbered like its tag.
 * The spec_ switches bend single steps of this path.
 */
#include <rigsim/uas_transport.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace rigsim {

namespace {

constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kPipeUsageType = 0x24;
constexpr uint8_t kCompanionType = 0x30;
constexpr uint8_t kCommandIu = 0x01;
constexpr uint8_t kSenseIu = 0x03;
constexpr uint8_t kResponseIu = 0x04;
constexpr uint8_t kTaskManagementIu = 0x05;
constexpr uint8_t kReadReadyIu = 0x06;
constexpr uint8_t kInquiryOpcode = 0x12;
constexpr uint8_t kWriteReadyIu = 0x07;
constexpr size_t kCommandIuLength = 32;
constexpr size_t kSenseHeader = 16;
constexpr uint8_t kTaskSetFull = 0x28;
constexpr uint8_t kFunctionNotSupported = 0x04;
constexpr uint8_t kIncorrectLun = 0x09;
constexpr uint8_t kOverlappedTag = 0x0A;
constexpr uint8_t kInvalidIu = 0x02;
constexpr uint8_t kFunctionComplete = 0x00;
constexpr uint8_t kFunctionSucceeded = 0x08;
constexpr size_t kTaskManagementIuLength = 16;

// Task management function codes.
constexpr uint8_t kAbortTask = 0x01;
constexpr uint8_t kAbortTaskSet = 0x02;
constexpr uint8_t kClearTaskSet = 0x04;
constexpr uint8_t kLogicalUnitReset = 0x08;
constexpr uint8_t kItNexusReset = 0x10;
constexpr uint8_t kClearAca = 0x40;
constexpr uint8_t kQueryTask = 0x80;
constexpr uint8_t kQueryTaskSet = 0x81;
constexpr uint8_t kQueryAsynchronousEvent = 0x82;

void PutTag(Bytes& iu, uint16_t tag) {
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
}

}  // namespace

// Walks the descriptors by their length bytes and stops at one shorter than 2 bytes or running
// past the block. The first interface with class triple 08/06/62 is used, and the next interface
// descriptor ends the search. The result is empty unless all four pipes got an endpoint.
std::optional<UasPipes> FindUasPipes(std::span<const uint8_t> block) {
  UasPipes pipes;
  bool inside = false;
  bool found = false;
  uint8_t endpoint = 0;
  uint32_t streamExponent = 0;
  for (size_t at = 0; at + 2 <= block.size() && block[at] >= 2 && block[at] <= block.size() - at; at += block[at]) {
    const uint8_t type = block[at + 1];
    const size_t length = block[at];
    if (type == kInterfaceType && length >= 8) {
      if (found) break;
      inside = block[at + 5] == 0x08 && block[at + 6] == 0x06 && block[at + 7] == 0x62;
      found = inside;
      pipes.interfaceNumber = block[at + 2];
      pipes.alternate = block[at + 3];
      endpoint = 0;
      continue;
    }
    if (!inside) continue;
    if (type == kEndpointType && length >= 4 && (block[at + 3] & 3) == 2) {
      // Held until a pipe usage descriptor says what the endpoint is for. The stream exponent
      // restarts at 0, so a bulk endpoint without a companion counts as having no streams.
      endpoint = block[at + 2];
      streamExponent = 0;
    }
    if (type == kCompanionType && length >= 4) streamExponent = block[at + 3] & 0x1F;
    if (type != kPipeUsageType || length < 3 || endpoint == 0) continue;
    switch (block[at + 2]) {
      case 1: pipes.command = endpoint; break;
      case 2:
        pipes.status = endpoint;
        // The exponent is a power of two: 5 gives 32 streams and 0 gives none. The 5-bit field can
        // hold up to 31, so it is capped at 16, which gives 65536.
        pipes.deviceStreams = streamExponent == 0 ? 0 : 1u << std::min<uint32_t>(streamExponent, 16);
        break;
      case 3: pipes.dataIn = endpoint; break;
      case 4: pipes.dataOut = endpoint; break;
      default: break;
    }
    // One endpoint takes one usage: a second pipe usage descriptor before the next endpoint is
    // skipped.
    endpoint = 0;
  }
  if (!found || pipes.command == 0 || pipes.status == 0 || pipes.dataIn == 0 || pipes.dataOut == 0) return std::nullopt;
  return pipes;
}

void UasTransport::Clear() {
  tasks_.clear();
  functions_.clear();
  order_.clear();
  statusQueue_.clear();
  streamStatus_.clear();
  statusWaiting_.clear();
  clearedData_.clear();
}

// Handles transfers that carry no stream number. The command pipe works this way at both speeds,
// while status and data do so at high speed only, where DataTaskHs has to choose the task because
// the transfer names no tag.
DeviceReply UasTransport::Transfer(uint8_t address, std::span<uint8_t> data) {
  if (address == pipes_.command) return TakeIu(data);
  // At SuperSpeed the other pipes move data on their streams only.
  if (superSpeed_) return DeviceReply::NoAnswer();
  if (address == pipes_.status) return DeliverStatus(statusQueue_, data);
  const bool in = address == pipes_.dataIn;
  uint16_t tag = 0;
  Task* task = DataTaskHs(in, tag);
  if (task == nullptr) return DeviceReply::NoAnswer();
  return MoveData(tag, *task, in, data);
}

DeviceReply UasTransport::TransferStream(uint8_t address, uint16_t stream, std::span<uint8_t> data) {
  if (!superSpeed_ || address == pipes_.command) return Transfer(address, data);
  // With 32 device streams, streams 1 to 31 are served and 32 upwards get no answer.
  if (spec_.extraStreamsIgnored && pipes_.deviceStreams != 0 && stream >= pipes_.deviceStreams)
    return DeviceReply::NoAnswer();
  const auto task = tasks_.find(stream);
  // Offering a transfer on the tag's stream is what starts its command.
  if (task != tasks_.end() && !task->second.started) Start(stream, task->second);
  if (address == pipes_.status) {
    // The host offered status before any command with this tag arrived. TakeIu turns this note
    // into the task's statusFirst, which Start reads.
    if (task == tasks_.end() && streamStatus_[stream].empty() && functions_.count(stream) == 0)
      statusWaiting_.insert(stream);
    return DeliverStatus(streamStatus_[stream], data);
  }
  // The data phase of a command the device cleared ends with no data.
  if (clearedData_.erase(stream) != 0) return DeviceReply::Ack(0);
  if (task == tasks_.end()) return DeviceReply::NoAnswer();
  return MoveData(stream, task->second, address == pipes_.dataIn, data);
}

// Sorts one IU from the command pipe. The order matters: a blocked pipe must be seen before any
// state changes, and a reused tag must be aborted before the new IU is judged. Units that are
// malformed or turned away are still acknowledged in full; their answer, if any, comes as a queued
// IU.
DeviceReply UasTransport::TakeIu(std::span<const uint8_t> iu) {
  const auto taken = static_cast<uint32_t>(iu.size());
  if (iu.size() < 4) return DeviceReply::Ack(taken);  // no tag to answer to
  // A blocked pipe NAKs the unit: nothing about the device changed.
  if (iu[0] == kCommandIu && iu.size() >= kCommandIuLength && CommandPipeBlocked()) return DeviceReply::NoAnswer();
  // The tag is big-endian: bytes 01 02 make 258.
  const uint16_t tag = static_cast<uint16_t>(iu[2] << 8 | iu[3]);
  ready_ = true;
  // A tag that is still in use costs the older command its place in either case. If overlaps go
  // undetected, control falls through and the new IU is handled as if the tag had been free.
  if (TagInUse(tag) && (iu[0] == kCommandIu || iu[0] == kTaskManagementIu)) {
    AbortTag(tag);
    if (!spec_.overlapUndetected) {
      // The overlapped answer itself holds no tag: a later IU may take it.
      Iu overlapped = MakeResponse(tag, kOverlappedTag);
      // With ends left true, delivering this response would erase whichever task had taken the
      // same tag by then.
      overlapped.ends = false;
      Queue(tag, std::move(overlapped));
      return DeviceReply::Ack(taken);
    }
  }
  if (iu[0] == kTaskManagementIu && iu.size() >= kTaskManagementIuLength) {
    TakeTaskManagement(tag, iu);
    return DeviceReply::Ack(taken);
  }
  if (iu[0] != kCommandIu || iu.size() < kCommandIuLength) {
    if (spec_.invalidIuAnsweredBySense) {
      Task none;
      QueueSense(tag, none);
    } else {
      QueueResponse(tag, spec_.invalidIuResponse);
    }
    return DeviceReply::Ack(taken);
  }
  // The refused command is never entered in tasks_; a temporary task only carries the status into
  // the sense IU. With a depth of 2, a third command is turned away here.
  if (tasks_.size() >= spec_.queueDepth) {
    Task full;
    full.command.status = spec_.taskSetFullStatus;
    QueueSense(tag, full);
    return DeviceReply::Ack(taken);
  }
  Task task;
  task.lun = iu[9];
  std::copy(iu.begin() + 16, iu.begin() + 32, task.cdb.begin());
  // Judged here because the IU's bytes are gone once Start runs, which at SuperSpeed happens in a
  // later transfer.
  task.reservedSet = iu[1] != 0 || (iu[4] & 0x80) != 0 || iu[5] != 0 || (iu[6] & 0x03) != 0 || iu[7] != 0;
  task.statusFirst = statusWaiting_.erase(tag) != 0;
  // A mark left by an earlier command with this tag would otherwise end the new command's data
  // phase with no data.
  clearedData_.erase(tag);
  Task& entered = tasks_[tag] = task;
  order_.push_back(tag);
  if (!superSpeed_) Start(tag, entered);
  return DeviceReply::Ack(taken);
}

// Forgets a tag and its undelivered IUs, so the host hears nothing more about the command. order_
// and tasks_ must be erased together, since DataTaskHs looks up each ordered tag with at().
void UasTransport::AbortTag(uint16_t tag) {
  std::erase(order_, tag);
  tasks_.erase(tag);
  functions_.erase(tag);
  if (superSpeed_) {
    streamStatus_.erase(tag);
  } else {
    std::erase_if(statusQueue_, [tag](const Iu& iu) { return iu.tag == tag; });
  }
}

void UasTransport::AbortLun(uint8_t lun) {
  // The tags are collected first because AbortTag erases from tasks_, which would invalidate the
  // iterator of a loop over it.
  std::vector<uint16_t> named;
  for (const auto& [tag, task] : tasks_)
    if (task.lun == lun) named.push_back(tag);
  for (uint16_t tag : named) AbortTag(tag);
}

void UasTransport::TakeTaskManagement(uint16_t tag, std::span<const uint8_t> iu) {
  const uint8_t function = iu[4];
  const uint8_t lun = iu[9];
  const auto managed = static_cast<uint16_t>(iu[6] << 8 | iu[7]);
  if (spec_.checksReservedFields && (iu[1] != 0 || iu[5] != 0)) {
    AnswerTaskManagement(tag, kInvalidIu);
    return;
  }
  // The function is carried out before its answer is queued, so its aborts cannot remove that
  // answer.
  AnswerTaskManagement(tag, ManageTasks(function, lun, managed));
}

// Returns the response code for a function after applying it. An unknown function is reported
// before a bad logical unit, and aborting a task that is not there still counts as complete. The
// two task queries change nothing and report through the code whether a task exists.
uint8_t UasTransport::ManageTasks(uint8_t function, uint8_t lun, uint16_t managed) {
  const bool known = function == kAbortTask || function == kAbortTaskSet || function == kClearTaskSet ||
                     function == kLogicalUnitReset || function == kItNexusReset || function == kClearAca ||
                     function == kQueryTask || function == kQueryTaskSet || function == kQueryAsynchronousEvent;
  if (!known) return spec_.unknownFunctionAnswer;
  // An I_T nexus reset names no logical unit.
  if (function != kItNexusReset && !target_.HasLun(lun)) return spec_.badLunAnswer;
  const auto task = tasks_.find(managed);
  const bool managedFound = task != tasks_.end() && task->second.lun == lun;
  switch (function) {
    case kAbortTask:
      if (managedFound) AbortTag(managed);
      return kFunctionComplete;
    case kAbortTaskSet:
      AbortLun(lun);
      return spec_.abortTaskSetAnswer;
    case kClearTaskSet:
    case kLogicalUnitReset:
      AbortLun(lun);
      return kFunctionComplete;
    case kItNexusReset:
      while (!tasks_.empty()) AbortTag(tasks_.begin()->first);
      return kFunctionComplete;
    case kClearAca:
      return spec_.clearAcaAnswer;
    case kQueryTask:
      return managedFound ? kFunctionSucceeded : kFunctionComplete;
    case kQueryTaskSet: {
      const bool any = std::any_of(tasks_.begin(), tasks_.end(), [lun](const auto& t) { return t.second.lun == lun; });
      return any ? kFunctionSucceeded : kFunctionComplete;
    }
    default:  // QUERY ASYNCHRONOUS EVENT: a pending unit attention is an event
      return target_.UnitAttentionPending(lun) ? kFunctionSucceeded : kFunctionComplete;
  }
}

void UasTransport::AnswerTaskManagement(uint16_t tag, uint8_t code) {
  // Returning before functions_ is touched leaves no record of a tag whose answer will never be
  // delivered to release it.
  if (spec_.tmNeverAnswered) return;
  functions_.insert(tag);
  if (spec_.tmAnsweredBySense) {
    Task none;
    QueueSense(tag, none);
    return;
  }
  Iu response = MakeResponse(tag, code);
  // Only the bytes sent are altered. response.tag stays right, so delivery still releases the real
  // tag.
  if (spec_.riuTagWrong) PutTag(response.bytes, static_cast<uint16_t>(tag + 1));
  if (spec_.riuReserved) response.bytes[1] = 0xFF;
  if (spec_.riuSplit) response.splitAt = 4;
  Queue(tag, std::move(response));
}

// Hands the command to the target, or has it refused, and queues what the host must see next. A
// command that failed or has no data gets its sense IU at once; otherwise MoveData queues the
// sense after the last byte.
void UasTransport::Start(uint16_t tag, Task& task) {
  task.started = true;
  ready_ = true;
  if (!target_.HasLun(task.lun)) {
    QueueResponse(tag, kIncorrectLun);
    return;
  }
  if (superSpeed_ && spec_.commandsClearedAsc && task.statusFirst) {
    // Sense key 6 is UNIT ATTENTION. The qualifier is 02 only with ASC 2F; other codes go out with
    // qualifier 00.
    task.command = target_.Refuse(task.lun, 0x06, *spec_.commandsClearedAsc,
                                  *spec_.commandsClearedAsc == 0x2F ? 0x02 : 0x00);
    clearedData_.insert(tag);
  } else if (spec_.checksReservedFields && task.reservedSet)
    task.command = target_.Refuse(task.lun, 0x05, 0x24, 0x00);
  else
    task.command = target_.Begin(task.lun, task.cdb);
  const ScsiCommand& c = task.command;
  if (c.status != kScsiGood || c.direction == ScsiDirection::None || c.length == 0) {
    QueueSense(tag, task);
    return;
  }
  // At SuperSpeed the stream number already tells the host which command the data belongs to, so
  // no ready IU is needed.
  if (superSpeed_ && !spec_.readyIUsAtSuperSpeed) return;
  const bool in = c.direction == ScsiDirection::In;
  Iu ready;
  ready.tag = tag;
  ready.announce = true;
  const uint8_t id = in && !spec_.writeReadyForRead ? kReadReadyIu : kWriteReadyIu;
  ready.bytes.assign(id == kWriteReadyIu ? std::max<uint32_t>(spec_.writeReadyLength, 4) : 4, 0);
  ready.bytes[0] = id;
  PutTag(ready.bytes, tag);
  if (id == kReadReadyIu && spec_.readReadySplit) ready.splitAt = 2;
  const bool vpdInquiry = task.cdb[0] == kInquiryOpcode && (task.cdb[1] & 0x01) != 0;
  // Without this IU, announceDelivered stays false at high speed, and DataTaskHs keeps passing the
  // task over.
  if (id == kReadReadyIu && spec_.vpdReadReadyWithheld && vpdInquiry) return;
  Queue(tag, std::move(ready));
}

// Builds the IU that ends a command: the tag in bytes 2 and 3, the status in byte 6 and the sense
// length in bytes 14 and 15. Sense data is attached only for CHECK CONDITION on an existing unit.
// A senseLength of 18 gives 00 12 in the length field and a 34-byte IU.
void UasTransport::QueueSense(uint16_t tag, const Task& task) {
  Iu sense;
  sense.tag = tag;
  sense.ends = true;
  sense.bytes.assign(kSenseHeader, 0);
  sense.bytes[0] = kSenseIu;
  PutTag(sense.bytes, tag);
  if (spec_.senseTagSwapped) std::swap(sense.bytes[2], sense.bytes[3]);
  sense.bytes[6] = task.command.status;
  if (spec_.senseReserved) sense.bytes[7] = 0x01;
  if (task.command.status == kScsiCheckCondition && target_.HasLun(task.lun)) {
    Bytes data(target_.Sense(task.lun).begin(), target_.Sense(task.lun).end());
    // This is fixed-format sense with key 5 and ASC/ASCQ 20/00, an invalid operation code. The
    // indexing relies on the target giving at least 14 bytes.
    const bool invalidOpcode = (data[2] & 0x0F) == 0x05 && data[12] == 0x20 && data[13] == 0x00;
    if (invalidOpcode && spec_.invalidOpcodeSense) {
      data[2] = (*spec_.invalidOpcodeSense)[0];
      data[12] = (*spec_.invalidOpcodeSense)[1];
      data[13] = (*spec_.invalidOpcodeSense)[2];
    }
    data.resize(spec_.senseLength, 0);
    sense.bytes[14] = static_cast<uint8_t>(data.size() >> 8);
    sense.bytes[15] = static_cast<uint8_t>(data.size());
    sense.bytes.insert(sense.bytes.end(), data.begin(), data.end());
  }
  Queue(tag, std::move(sense));
}

void UasTransport::QueueResponse(uint16_t tag, uint8_t code) { Queue(tag, MakeResponse(tag, code)); }

UasTransport::Iu UasTransport::MakeResponse(uint16_t tag, uint8_t code) {
  Iu response;
  response.tag = tag;
  response.ends = true;
  response.bytes.assign(8, 0);
  response.bytes[0] = kResponseIu;
  PutTag(response.bytes, tag);
  response.bytes[7] = code;
  return response;
}

void UasTransport::Queue(uint16_t tag, Iu iu) {
  StatusQueue(tag).push_back(std::move(iu));
  ready_ = true;
}

// A NAK limit of 0 means no limit. As TakeIu asks this first, a pipe that blocks when full keeps
// the task-set-full status from being sent.
bool UasTransport::CommandPipeBlocked() const {
  if (spec_.commandPipeNakAfter != 0 && tasks_.size() >= spec_.commandPipeNakAfter) return true;
  return spec_.commandPipeNakWhenFull && tasks_.size() >= spec_.queueDepth;
}

DeviceReply UasTransport::DeliverStatus(std::deque<Iu>& queue, std::span<uint8_t> data) {
  if (queue.empty()) return DeviceReply::NoAnswer();
  const bool newest = spec_.statusNewestFirst && !superSpeed_;
  Iu& iu = newest ? queue.back() : queue.front();
  // The first part goes out and is cut from the queued IU, which stays in the queue with splitAt
  // cleared. The steps below, such as erasing the task, therefore wait for the transfer that
  // carries the rest.
  if (iu.splitAt != 0 && iu.splitAt < iu.bytes.size()) {
    // The first packet of a split IU: a short packet ends the transfer.
    const size_t n = std::min(iu.splitAt, data.size());
    std::memcpy(data.data(), iu.bytes.data(), n);
    iu.bytes.erase(iu.bytes.begin(), iu.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    iu.splitAt = 0;
    return DeviceReply::Ack(static_cast<uint32_t>(n));
  }
  // Moved out before the pop, because iu refers to the queue element that the pop destroys.
  const Iu delivered = std::move(iu);
  if (newest)
    queue.pop_back();
  else
    queue.pop_front();
  statusWaiting_.erase(delivered.tag);
  const size_t n = std::min(delivered.bytes.size(), data.size());
  if (n != 0) std::memcpy(data.data(), delivered.bytes.data(), n);
  if (delivered.ends) {
    std::erase(order_, delivered.tag);
    // A command leaving the task set may let a blocked command pipe go on.
    if (tasks_.erase(delivered.tag) != 0) ready_ = true;
    functions_.erase(delivered.tag);
  }
  if (delivered.announce) {
    const auto task = tasks_.find(delivered.tag);
    if (task != tasks_.end()) task->second.announceDelivered = true;
    ready_ = true;  // its data may move now
  }
  // One IU is one packet: more than the host reads is babble.
  if (delivered.bytes.size() > data.size()) return DeviceReply::Error(status_byte::kBabble, static_cast<uint32_t>(n));
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

// Picks the oldest command, in order of arrival, that may move data in this direction. Its ready
// IU must have been delivered and part of its data must still be outstanding.
UasTransport::Task* UasTransport::DataTaskHs(bool in, uint16_t& tag) {
  for (uint16_t t : order_) {
    Task& task = tasks_.at(t);
    const ScsiCommand& c = task.command;
    const bool wants = in ? c.direction == ScsiDirection::In : c.direction == ScsiDirection::Out;
    if (task.started && task.announceDelivered && c.status == kScsiGood && wants && task.moved < c.length) {
      tag = t;
      return &task;
    }
  }
  return nullptr;
}

DeviceReply UasTransport::MoveData(uint16_t tag, Task& task, bool in, std::span<uint8_t> data) {
  ScsiCommand& c = task.command;
  const bool wants = in ? c.direction == ScsiDirection::In : c.direction == ScsiDirection::Out;
  // A refused command moves no data: its transfer waits until the host ends it.
  if (c.status != kScsiGood || !wants || task.moved >= c.length) return DeviceReply::NoAnswer();
  // With 4096 bytes to move and 3584 already moved, a 1024-byte transfer carries the last 512.
  const uint32_t n = std::min<uint32_t>(c.length - task.moved, static_cast<uint32_t>(data.size()));
  if (in) {
    std::memcpy(data.data(), c.dataIn.data() + task.moved, n);
  } else {
    task.written.insert(task.written.end(), data.begin(), data.begin() + n);
  }
  task.moved += n;
  if (task.moved >= c.length) {
    // Data from the host is gathered until all of it has arrived and is then handed over once.
    // This comes before QueueSense, which reads the command's status.
    if (!in) target_.TakeDataOut(c, task.written);
    QueueSense(tag, task);
  }
  return DeviceReply::Ack(n);
}

}  // namespace rigsim
