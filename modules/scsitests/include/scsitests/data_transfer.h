// The data transfer exchanges: a non-data, a write and a read command sent
// with their data and status transfers queued in every order the tests
// know, waited for, and the units that came back checked. At SuperSpeed one
// exchange runs all orderings of one tag on the tag's streams; at high speed
// one exchange is one ordering of one tag on the interface's bulk pipes,
// where the device announces its data with a Read Ready or Write Ready IU.
//
// Every exchange returns a RETURN_CODE: non-negative passed, negative
// failed, 0x90000000 or-ed in after an operator abort. No exchange returns
// while one of its transfers is outstanding.
#pragma once

#include <cstdint>
#include <span>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "scsitests/exchange.h"
#include "scsitests/ius.h"

namespace uas {

// The pipes of one tag: at SuperSpeed the command pipe and the tag's
// streams, at high speed the interface's four pipes.
struct TagPipes {
  PipeRef command = nullptr;
  PipeRef dataIn = nullptr;
  PipeRef dataOut = nullptr;
  PipeRef status = nullptr;
};

// The reserved parts of a Command IU set, so that a device that checks
// reserved fields fails: bytes 1, 5 and 7 FFh, bit 7 of byte 4, bits 1-0 of byte 6.
KX_EXPORT void SetReservedFields(CommandIu& iu);

// Whether the version descriptors of standard INQUIRY data (bytes 58-73)
// fit its peripheral device type: a command-set descriptor of another device
// type's family does not; architecture, primary-command and transport
// descriptors fit any type, and 0000h is no descriptor. Data shorter than
// byte 74 holds only the descriptors it reaches.
KX_EXPORT bool VersionDescriptorsMatch(std::span<const uint8_t> inquiry);

KX_EXPORT RETURN_CODE NonDataExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& tagPipes,
                                        uint16_t tag);
// `blockRead` is the interface's block size result and `blockSize` the size.
KX_EXPORT RETURN_CODE WriteExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& tagPipes,
                                      uint16_t tag, RETURN_CODE blockRead, uint32_t blockSize);
KX_EXPORT RETURN_CODE ReadExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& tagPipes,
                                     uint16_t tag);
KX_EXPORT RETURN_CODE WriteExchangeHS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& tagPipes,
                                      uint32_t ordering, uint16_t tag, uint32_t blockSize);
KX_EXPORT RETURN_CODE ReadExchangeHS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& tagPipes,
                                     uint32_t ordering, uint16_t tag);

}  // namespace uas
