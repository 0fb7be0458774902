// One UAS interface of the device under test as four pipes (command,
// status, data-in, data-out): `CUASPInterface_HS` below SuperSpeed over
// plain bulk pipes, `CUASPInterface_SS` at SuperSpeed with bulk streams on
// every pipe but the command pipe, one stream per tag. A test makes one
// object per interface, opens it from the interface's descriptors, learns
// the LUN count and the logical block length, and sends its units through
// the pipes the object holds.
//
// The rig is reached through `InterfaceRig` (endpoints, streams, the class
// request, the host's stream limits) and the pipe services, so the walks,
// the stream negotiation and the READ CAPACITY exchange run in unit tables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "scsitests/descriptors.h"
#include "scsitests/exchange.h"

namespace uas {

inline constexpr RETURN_CODE kNullPointer = static_cast<RETURN_CODE>(0x80008008u);
inline constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
inline constexpr RETURN_CODE kTransferTimeout = static_cast<RETURN_CODE>(0x80004000u);
inline constexpr RETURN_CODE kInsufficientData = static_cast<RETURN_CODE>(0x8000400Bu);
inline constexpr RETURN_CODE kUnexpectedData = static_cast<RETURN_CODE>(0x8000400Cu);
// A block larger than this cannot be one transfer's buffer here.
inline constexpr uint32_t kLargestBlockSize = 64 * 1024;

struct InterfaceRig {
  std::function<RETURN_CODE(uint8_t number, uint8_t alternate)> setInterface;
  // A bulk endpoint object for the address and packet size, not opened;
  // negative when it cannot be made.
  std::function<RETURN_CODE(uint8_t address, uint16_t maxPacket, PipeRef& pipe)> createBulk;
  std::function<RETURN_CODE(PipeRef pipe)> open;
  std::function<RETURN_CODE(PipeRef pipe, uint16_t streams, uint16_t maxPsa)> openStreams;
  std::function<uint16_t(PipeRef pipe)> openedStreams;
  // The endpoint object of stream `id` of an opened streamed pipe: null
  // with 0x80000000 when the stack has no handle for it, null with
  // 0x90000000 when no object could be made.
  std::function<PipeRef(PipeRef parent, uint16_t id, RETURN_CODE& rc)> streamPipe;
  // Deletes an endpoint object (which closes its handle).
  std::function<void(PipeRef pipe)> release;
  std::function<RETURN_CODE(uint32_t& maxPsa)> hostMaxPsa;
  std::function<RETURN_CODE(uint32_t& streams)> driverMaxStreams;
  // Get Max LUN (A1h FEh) to the interface, one byte; the request's result.
  std::function<RETURN_CODE(uint8_t interfaceNumber, uint8_t& maxLun)> getMaxLun;
  // Cancels the test stack's outstanding transfers (before the pipes go).
  std::function<void()> cancelAll;
};

// Get Max LUN judged: a stall means one LUN (max LUN 0); a success must move one byte.
KX_EXPORT RETURN_CODE JudgeGetMaxLun(RETURN_CODE request, uint8_t& maxLun);

enum eUASPStreamPolicy : uint32_t { kDeviceLimited = 0, kTwiceDevice = 1, kHostLimited = 2 };

class KX_EXPORT CUASPInterface {
 public:
  CUASPInterface(checkkit::CheckLog& log, const InterfaceRig& rig, const PipeServices& pipes);
  virtual ~CUASPInterface();
  CUASPInterface(const CUASPInterface&) = delete;
  CUASPInterface& operator=(const CUASPInterface&) = delete;

  // The interface descriptor at `at` in the configuration set; on success
  // `lunCount` is the device's max LUN + 1.
  virtual RETURN_CODE OpenInterface(Block block, size_t at, uint8_t& lunCount);
  virtual PipeRef GetDataInStream(unsigned) const { return nullptr; }
  virtual PipeRef GetDataOutStream(unsigned) const { return nullptr; }
  virtual PipeRef GetStatusStream(unsigned) const { return nullptr; }
  virtual void LogPipeMode() = 0;
  virtual uint32_t GetDeviceMaxStreams() const { return 0; }
  virtual uint16_t GetNumStreams() const { return 0; }
  virtual uint16_t GetMaxTag() const { return 0; }
  // READ CAPACITY(10) over the interface, up to six attempts.
  virtual RETURN_CODE ReadBlockSize() = 0;
  // 0x80000000 while the block size is unknown, zero or above 64 KiB.
  RETURN_CODE GetBlockSize(uint32_t& out) const;

  PipeRef CommandPipe() const { return command_; }
  PipeRef DataInPipe() const { return dataIn_; }
  PipeRef DataOutPipe() const { return dataOut_; }
  PipeRef StatusPipe() const { return status_; }

 protected:
  static constexpr uint8_t kCommandPipeId = 1;
  static constexpr uint8_t kStatusPipeId = 2;
  static constexpr uint8_t kDataInPipeId = 3;
  static constexpr uint8_t kDataOutPipeId = 4;
  // Opens the pipe a Pipe Usage descriptor names (an unknown id is left
  // alone) and logs its failure; `companion` is the endpoint's companion at
  // SuperSpeed (nothing below).
  virtual RETURN_CODE OpenPipe(uint8_t id, Block block, size_t endpoint, std::optional<size_t> companion) = 0;
  // Whether the walk needs a companion after each endpoint.
  virtual bool NeedsCompanions() const = 0;

  RETURN_CODE CreateBulkEndPoint(PipeRef& field, Block block, size_t endpoint);
  RETURN_CODE OpenBulkPipe(PipeRef& field, Block block, size_t endpoint);
  void ReleasePipes();
  // The block length from the READ CAPACITY data (a data check that passed).
  RETURN_CODE TakeCapacity(RETURN_CODE dataStatus, const uint8_t* data);
  // The end of every READ CAPACITY attempt's evaluation.
  RETURN_CODE JudgeCapacityStatus(RETURN_CODE result, uint8_t status, bool& good);
  // A failed start or completion: its line with the code and its text.
  void CodeLine(const char* format, RETURN_CODE code);
  // The transfers started are cancelled and awaited without limit.
  void CancelAndWait(std::span<const uint32_t> slots);

  checkkit::CheckLog& log_;
  InterfaceRig rig_;
  PipeServices pipes_;
  PipeRef command_ = nullptr;
  PipeRef dataIn_ = nullptr;
  PipeRef dataOut_ = nullptr;
  PipeRef status_ = nullptr;
  std::vector<PipeRef> dataInStreams_;
  std::vector<PipeRef> dataOutStreams_;
  std::vector<PipeRef> statusStreams_;
  bool blockSizeKnown_ = false;
  uint32_t blockSize_ = 0;
};

class KX_EXPORT CUASPInterface_HS : public CUASPInterface {
 public:
  using CUASPInterface::CUASPInterface;
  void LogPipeMode() override;
  RETURN_CODE ReadBlockSize() override;

 protected:
  RETURN_CODE OpenPipe(uint8_t id, Block block, size_t endpoint, std::optional<size_t> companion) override;
  bool NeedsCompanions() const override { return false; }

 private:
  RETURN_CODE CapacityAttempt(uint8_t* commandIu, uint8_t* data, uint8_t* status, bool& good, bool& stop);
};

class KX_EXPORT CUASPInterface_SS : public CUASPInterface {
 public:
  CUASPInterface_SS(checkkit::CheckLog& log, const InterfaceRig& rig, const PipeServices& pipes,
                    eUASPStreamPolicy policy);
  PipeRef GetDataInStream(unsigned id) const override { return StreamOf(dataInStreams_, id); }
  PipeRef GetDataOutStream(unsigned id) const override { return StreamOf(dataOutStreams_, id); }
  PipeRef GetStatusStream(unsigned id) const override { return StreamOf(statusStreams_, id); }
  void LogPipeMode() override;
  uint32_t GetDeviceMaxStreams() const override { return exponent_ == 0 ? 0 : 1u << exponent_; }
  uint16_t GetNumStreams() const override { return streams_; }
  uint16_t GetMaxTag() const override { return streams_ == 0 ? 0 : static_cast<uint16_t>(streams_ - 1); }
  RETURN_CODE ReadBlockSize() override;

  // Once per interface, from the first streamed pipe's companion (bits 4..0
  // of its bmAttributes): the MaxPSA used and the streams per pipe.
  RETURN_CODE NegotiateStreams(uint16_t exponent);
  uint32_t GetHostMaxStreams() const { return 2u << hostMaxPsa_; }
  uint16_t MaxPsaUsed() const { return maxPsaUsed_; }

 protected:
  RETURN_CODE OpenPipe(uint8_t id, Block block, size_t endpoint, std::optional<size_t> companion) override;
  bool NeedsCompanions() const override { return true; }

 private:
  static PipeRef StreamOf(const std::vector<PipeRef>& list, unsigned id) {
    return id >= 1 && id <= list.size() ? list[id - 1] : nullptr;
  }
  RETURN_CODE OpenStreamPipe(PipeRef& field, std::vector<PipeRef>& list, Block block, size_t endpoint);
  RETURN_CODE CapacityAttempt(uint8_t* commandIu, uint8_t* data, uint8_t* status, bool& good, bool& stop);

  uint16_t exponent_ = 0;
  uint16_t hostMaxPsa_ = 0;
  uint16_t maxPsaUsed_ = 0;
  uint16_t driverLimit_ = 0;
  uint16_t streams_ = 0;
  eUASPStreamPolicy policy_;
};

}  // namespace uas
