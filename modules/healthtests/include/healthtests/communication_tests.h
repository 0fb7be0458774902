// The tests that talk to the device over its PHDC pipes, one PHDC interface
// at a time: basic bulk and interrupt communication, Get Data Status during
// an 11073 exchange and its invalid variants, and the meta-data message
// preamble that must not come while the feature is off or on the interrupt
// endpoint. Each interface is examined through a small set of services, so
// the steps run over scripted pipes in the unit tables and over the
// context's endpoints in a suite.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "healthtests/class_requests.h"
#include "healthtests/exchange.h"
#include "healthtests/frame.h"

namespace phdc {

inline constexpr uint32_t kInterruptBufferSize = 256;
inline constexpr uint32_t kDataStatusPauseMs = 2500;

// What a communicating test uses of one PHDC interface.
struct InterfaceServices {
  // The class function descriptor after the interface descriptor: its
  // bmCapability bit 0, and whether its data code is 11073 (both log row 13
  // when it is missing).
  std::function<RETURN_CODE(uint8_t& capable)> classFunction;
  std::function<RETURN_CODE(uint8_t& is11073)> dataFormat;
  // Bulk-OUT, then Bulk-IN, made and opened; whichever was made is held
  // until `release`.
  std::function<RETURN_CODE()> openBulk;
  // The Interrupt-IN endpoint made and opened; `found` false when the
  // interface has none.
  std::function<RETURN_CODE(bool& found)> openInterrupt;
  // The exchange over the bulk endpoints held.
  std::function<BulkExchange()> pipes;
  // One read of the interrupt endpoint (`length` in: room, out: bytes read).
  std::function<RETURN_CODE(uint8_t* buffer, uint32_t& length)> readInterrupt;
  // Releases Bulk-IN, Bulk-OUT and the interrupt endpoint, those held.
  std::function<void()> release;
  RequestSender requests;  // class requests on endpoint 0
  std::function<void(uint32_t ms)> pause;
  // CLEAR_FEATURE(ENDPOINT_HALT) for the Bulk-OUT endpoint held, then its
  // state committed again.
  std::function<RETURN_CODE()> clearOutHalt;
  // Sets the latency/reliability bit the Bulk-OUT endpoint's preambles
  // carry (the exchanges made after it carry it); the bit it had.
  std::function<uint8_t(uint8_t bit)> swapOutLatency;
  uint8_t interfaces = 0;  // the configuration's bNumInterfaces
};

// The pieces the communicating tests share, for one PHDC interface.
inline constexpr const char* kNot11073 =
    "PHDC Data and Messaging Format is not 11073 for interface num 0x%x, skipping the test\n";
inline constexpr const char* kAssociationFailed = "PHDC Device association failed on interface 0x%x\n";
inline constexpr const char* kAbortFailed = "PHDC Device association abort failed on interface 0x%x\n";
inline constexpr uint32_t kRequestBufferSize = 256;

// The data format check: false when the interface is done (a missing class
// function descriptor, or a format other than 11073 with its skip line).
KX_EXPORT bool Is11073(PhdcLog& log, const InterfaceServices& services, uint8_t number, RETURN_CODE& r,
                       const char* skipLine);
// The bulk endpoints made; false (with whatever was made released) when not.
KX_EXPORT bool OpenBulk(const InterfaceServices& services, RETURN_CODE& r);
// The head of the tests that need the preamble feature: the interface
// implements it (else its skip line), its format is 11073 and (with
// `openBulk`) its bulk endpoints are made.
KX_EXPORT bool PreambleHead(PhdcLog& log, const InterfaceServices& services, uint8_t number, RETURN_CODE& r,
                            const char* skipLine, bool announce, bool openBulk = true);
// The tail: the abort (unless the association failed, with the preamble
// when `switchedOn`), the feature cleared when the test switched it on, the
// endpoints released. `r` becomes the abort's result.
KX_EXPORT void PreambleTail(PhdcLog& log, const InterfaceServices& services, const BulkExchange& pipes, uint8_t number,
                            bool switchedOn, bool abortFailureAtInfo, bool associated, RETURN_CODE& r);
// The association; false after its failure line and row 82.
KX_EXPORT bool AssociateOrReport(PhdcLog& log, const BulkExchange& pipes, uint8_t number, bool switchOn,
                                 RETURN_CODE& r);

// The MDS object request and the steps of its exchange; each step runs
// only while `r` is not negative and leaves its result in `r`.
struct MdsRequest {
  std::array<uint8_t, kRequestBufferSize> bytes{};
  uint32_t length = 0;
};
// Built with a 256-byte capacity; false (its line, row 88, bit 31 set in r) when it cannot be.
KX_EXPORT bool BuildMdsRequest(PhdcLog& log, uint8_t number, MdsRequest& request, RETURN_CODE& r);
KX_EXPORT void ServePendingData(PhdcLog& log, const BulkExchange& pipes, uint8_t number, bool preamble, RETURN_CODE& r);
KX_EXPORT void SendMdsRequest(PhdcLog& log, const BulkExchange& pipes, uint8_t number, const MdsRequest& request,
                              bool preamble, RETURN_CODE& r);
// Build, serve what is pending, send, read the answer: the last result.
KX_EXPORT RETURN_CODE MdsRequestChain(PhdcLog& log, const BulkExchange& pipes, uint8_t number, bool preamble);
// The same with what is pending served before the request is built, so that
// the answers to pending data take their invoke ids first.
KX_EXPORT RETURN_CODE PendingDataThenMdsRequestChain(PhdcLog& log, const BulkExchange& pipes, uint8_t number,
                                                     bool preamble);

// One PHDC interface (`number` its bInterfaceNumber) of each test; the
// interface result the walk goes on with.
KX_EXPORT RETURN_CODE BulkCommunication(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                        uint8_t number);
KX_EXPORT RETURN_CODE InterruptCommunication(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                             uint8_t number);
KX_EXPORT RETURN_CODE DataStatusExchange(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                         uint8_t number);
// The two invalid Get Data Status requests; `interfaces` is the
// configuration's bNumInterfaces (the one past it names no interface).
KX_EXPORT RETURN_CODE DataStatusErrors(PhdcLog& log, RunningStatus& status, const RequestSender& send,
                                       uint8_t number, uint8_t interfaces);
KX_EXPORT RETURN_CODE MetaDataOffByDefault(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                           uint8_t number);
KX_EXPORT RETURN_CODE NoMetaDataWhenCleared(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                            uint8_t number);
KX_EXPORT RETURN_CODE NoPreambleOnInterrupt(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                            uint8_t number);

// The walk of the communicating tests: `beforeFirst` once the first PHDC
// interface is found, then each interface while the status passes and the
// last interface result is not negative; a last result that is negative
// without the warning bit fails the status.
using InterfaceBody = std::function<RETURN_CODE(const uint8_t* interface, uint16_t remaining)>;
KX_EXPORT void WalkInterfaceResults(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block,
                                    const InterfaceBody& body, const std::function<void()>& beforeFirst = {});

}  // namespace phdc
