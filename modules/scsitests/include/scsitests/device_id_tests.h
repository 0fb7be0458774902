// The device identification tests: REPORT LUNS, then INQUIRY for the Device
// Identification VPD page (83h) of every reported LUN, the units of each
// command posted in every ordering the speed allows (four at high speed,
// with a Read Ready IU; six over the streams of one tag at SuperSpeed), and
// the pages checked after each ordering. The power-cycle test: LUN 0's NAA
// designator read before and after the operator power-cycles the device. And
// the command queuing bit: a standard INQUIRY in a Command IU whose reserved
// fields are all ones must still end GOOD, with CMDQUE set and version
// descriptors that fit the device type.
//
// Every exchange returns a RETURN_CODE (negative: failed) and never returns
// while one of its transfers is outstanding.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "scsitests/device_id_pages.h"
#include "scsitests/exchange.h"

namespace uas {

inline constexpr uint32_t kReportLunsLength = 255;
inline constexpr uint32_t kSenseIuReadLength = 16;
inline constexpr RETURN_CODE kNoNaaDesignator = static_cast<RETURN_CODE>(0x8000400Cu);
inline constexpr RETURN_CODE kPageLengthWrong = static_cast<RETURN_CODE>(0x8000400Bu);

// "LUN:  " (or the prefix) and the eight LUN bytes, at info.
KX_EXPORT void LogLUN(checkkit::CheckLog& log, const char* prefix, const std::array<uint8_t, 8>& lun);

// The pipes of a high-speed UAS interface.
struct HighSpeedPipes {
  PipeRef command = nullptr;
  PipeRef dataIn = nullptr;
  PipeRef status = nullptr;
};

// One ordering (0-3) of HS_05: REPORT LUNS with tag 1, INQUIRY for page 83h
// of each LUN with tags 2, 3, ..., then the page checks.
KX_EXPORT RETURN_CODE VerifyDesignatorsInOrderingHS(checkkit::CheckLog& log, const PipeServices& pipes,
                                                    const HighSpeedPipes& hs, uint32_t ordering);
// One LUN's INQUIRY for page 83h in ordering 0-3; the page lands in `record`.
KX_EXPORT RETURN_CODE InquiryDeviceIdPageHS(checkkit::CheckLog& log, const PipeServices& pipes, uint16_t tag,
                                            const HighSpeedPipes& hs, LunVpdRecord& record, uint32_t ordering);

// The streams of one tag of a SuperSpeed interface.
struct StreamSource {
  PipeRef command = nullptr;
  std::function<PipeRef(uint16_t tag)> dataIn;
  std::function<PipeRef(uint16_t tag)> status;
  uint16_t maxTag = 0;
};

// The six orderings of SS_06 on one interface, every command taking the next
// tag of one counter over 1..maxTag.
KX_EXPORT RETURN_CODE VerifyDesignatorsInOrderingsSS(checkkit::CheckLog& log, const PipeServices& pipes,
                                                     const StreamSource& streams);
// One LUN's INQUIRY for page 83h over the streams of `tag` in ordering 1-6.
KX_EXPORT RETURN_CODE InquiryDeviceIdPageSS(checkkit::CheckLog& log, const PipeServices& pipes, uint16_t tag,
                                            const StreamSource& streams, LunVpdRecord& record, uint32_t ordering);

// One reading of LUN 0's page 83h (tag 1, 224 bytes allocated): at high
// speed (`speed` 2) with a Read Ready IU on the pipes, otherwise over stream
// 1 (`hs` then holds the command pipe and the streams of tag 1). `naaType`
// is the DESIGNATOR TYPE of the first NAA designator of the logical unit.
KX_EXPORT RETURN_CODE ReadNAADesignatorType(checkkit::CheckLog& log, const PipeServices& pipes, uint32_t speed,
                                            const HighSpeedPipes& hs, uint8_t& naaType);

// The operator asked to power-cycle the device: `ask` shows the question and
// says OK (true) or Cancel; `reEnumerate` finds the device again.
struct PowerCycleServices {
  std::function<RETURN_CODE(const char* question, bool& ok)> ask;
  std::function<RETURN_CODE()> reEnumerate;
};
KX_EXPORT RETURN_CODE PowerCycleDevice(checkkit::CheckLog& log, const PowerCycleServices& services);

// VA_13 on one interface: the reading before, the power cycle, the interface
// set up and opened again (`reopen`), the reading after, and the two compared.
struct NaaAcrossPowerCycle {
  std::function<RETURN_CODE(uint8_t& naaType)> readBefore;
  std::function<RETURN_CODE()> powerCycle;
  std::function<RETURN_CODE()> reopen;
  std::function<RETURN_CODE(uint8_t& naaType)> readAfter;
};
KX_EXPORT RETURN_CODE CompareNaaAcrossPowerCycle(checkkit::CheckLog& log, const NaaAcrossPowerCycle& steps);

// The title of high-speed ordering 0-3 ("\n1) CIU -> RRIU -> Data -> SIU\n", ...).
KX_EXPORT const char* HighSpeedOrderingTitle(uint32_t ordering);

// One HS_06 exchange: ordering 1-4, the tag of the Command IU.
KX_EXPORT RETURN_CODE InquiryCmdQueHS(checkkit::CheckLog& log, const PipeServices& pipes, const HighSpeedPipes& hs,
                                      uint32_t ordering, uint16_t tag);
// The SS_07 exchange: tag 1 on the given streams (`hs` holds the command
// pipe, data-in stream 1 and status stream 1), CIU, data, SIU.
KX_EXPORT RETURN_CODE InquiryCmdQueSS(checkkit::CheckLog& log, const PipeServices& pipes, const HighSpeedPipes& streams);

}  // namespace uas
