// The thirteen host/device case tests and the command block length test:
// what each case sends (Table 1), how its completed exchange is judged
// (Table 2) and its texts (Table 3), as data; the per-LUN steps over the
// transport.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "bulkonlytests/transport.h"

namespace bot {

// How much data a case moves, in units of the block size B.
enum class Amount : uint8_t { None, B, TwoB };
// What a case command's CB is.
enum class CaseCommand : uint8_t { TestUnitReady, Read0, Read1, Read2, Write1, Write2 };

struct CaseSpec {
  uint8_t number;
  const char* exportName;
  uint8_t flags;
  Amount hostLength;  // L
  CaseCommand command;
  Amount dataLength;  // the buffer handed to the transport
  bool expectError;
  // Table 2: the two statuses named in the "other status" message, the
  // statuses that pass without a residue check, the statuses whose residue
  // is checked and the residue wanted ("L", "L-B" or "0").
  uint8_t messageLow, messageHigh;
  uint8_t passMask;     // bit s: status s passes without more
  uint8_t residueMask;  // bit s: status s has its residue checked
  enum class Residue : uint8_t { L, LMinusB, Zero } residue;
  bool residueHex;      // the residue line prints hex ("0x%x") or decimal
  bool waived;          // other statuses are auto-waived (else they fail)
  uint32_t row;         // 522 .. 534
  const char* waiverName;
  const char* title;
  const char* issuing;
  const char* cbCbiLine;
  const char* banner;   // null: no banner branch (cases 1, 6, 12)
};

// Cases 1 to 13; null outside.
KX_EXPORT const CaseSpec* FindCase(uint8_t number);

// The CBW of a case for a LUN and block size.
KX_EXPORT CommandBlockWrapper CaseCbw(const CaseSpec& spec, uint8_t lun, uint32_t blockSize);
KX_EXPORT uint32_t CaseAmount(Amount amount, uint32_t blockSize);

// The judgement of a completed exchange by Table 2: adds to the status word
// what the rules say and logs the lines, banners and waivers.
KX_EXPORT void JudgeCompletedCase(BotLog& log, const TransportServices& services, const CaseSpec& spec,
                                  uint8_t cswStatus, uint32_t residue, uint32_t blockSize, TEST_STATUS& status);
// The judgement of an exchange's result, completed or not.
KX_EXPORT void JudgeCaseResult(BotLog& log, const TransportServices& services, const CaseSpec& spec, RETURN_CODE rc,
                               uint8_t cswStatus, uint32_t residue, uint32_t blockSize, TEST_STATUS& status);
// One case on one LUN: the command issued through `data` (at least
// 2 x blockSize bytes) and judged.
KX_EXPORT void RunCaseOnLun(BotLog& log, const TransportServices& services, const CaseSpec& spec, uint8_t lun,
                            uint32_t blockSize, uint8_t* data, TEST_STATUS& status);
// The command block length test on one LUN: TEST UNIT READY behind pad
// bytes FFh, 55h and AAh.
KX_EXPORT void RunCbLengthOnLun(BotLog& log, const TransportServices& services, uint8_t lun, TEST_STATUS& status);

// The data buffer of a case test: 16384 bytes, or 2 x B for a block size
// above 8192 up to 64 KiB; 0 for a larger B (the LUN is skipped).
KX_EXPORT uint32_t CaseBufferSize(uint32_t blockSize);

}  // namespace bot
