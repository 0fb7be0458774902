// The sparse tag tests: over a range of tags, each tag carries in turn a
// WRITE(10) of one block of 11h at LBA 1, an INQUIRY of 224 bytes and an
// ABORT TASK SET, and every answer must be right. At high speed the tags
// are 1 to 64 on the interface's bulk pipes; at SuperSpeed they are the
// stream ids from the device's own stream count up to the last stream the
// host opened beyond it (the host opens twice the device's streams).
//
// Every exchange returns a RETURN_CODE (negative: failed) and never returns
// while one of its transfers is outstanding.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "scsitests/data_transfer.h"
#include "scsitests/exchange.h"

namespace uas {

// The time-out result of a high-speed exchange's wait.
inline constexpr RETURN_CODE kSparseWaitTimeout = static_cast<RETURN_CODE>(0x80005001u);

KX_EXPORT RETURN_CODE SparseWriteExchangeHS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p,
                                            uint16_t tag, uint32_t blockSize);
KX_EXPORT RETURN_CODE SparseReadExchangeHS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p,
                                           uint16_t tag);
KX_EXPORT RETURN_CODE SparseTaskManagementExchangeHS(checkkit::CheckLog& log, const PipeServices& pipes,
                                                     const TagPipes& p, uint16_t tag);
// `blockRead` is the interface's block size result and `blockSize` the size.
KX_EXPORT RETURN_CODE SparseWriteExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p,
                                            uint16_t tag, RETURN_CODE blockRead, uint32_t blockSize);
KX_EXPORT RETURN_CODE SparseReadExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p,
                                           uint16_t tag);
KX_EXPORT RETURN_CODE SparseTaskManagementExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes,
                                                     const TagPipes& p, uint16_t tag);

// HS_07 on one opened interface with a known block size: tags 1 to 64, the
// three exchanges each; a failed exchange ends the tags.
KX_EXPORT RETURN_CODE SparseTagsHS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p,
                                   uint32_t blockSize);

// What SS_08 needs of one opened interface.
struct SparseStreams {
  std::function<TagPipes(uint16_t tag)> pipesOf;
  uint32_t deviceStreams = 0;  // GetDeviceMaxStreams
  uint32_t openedStreams = 0;  // GetNumStreams
  std::function<RETURN_CODE(uint32_t& size)> blockSize;
};

// SS_08 on one opened interface: the tags from the device's stream count
// to the last stream opened. Too few streams opened logs its warning and
// returns the abort bit (0x10000000); a failed write or read exchange
// returns 0x80000000 (its warnings dropped); the task management results
// are or-ed in. `endsWalk` says the interface walk ends here.
KX_EXPORT RETURN_CODE SparseTagsSS(checkkit::CheckLog& log, const PipeServices& pipes, const SparseStreams& streams,
                                   bool& endsWalk);

// SS_08's speed check: a high-speed device fails at once with its line.
KX_EXPORT bool SparseSpeedAllowed(checkkit::CheckLog& log, uint32_t speed);

}  // namespace uas
