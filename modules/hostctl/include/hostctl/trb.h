// One Transfer Request Block with the physical address it lies at: four
// 32-bit words (Parameter Lo, Parameter Hi, Status, Control; Control bit 0 is
// the Cycle bit, bits 15:10 the TRB Type). The class decides only how a TRB is
// printed; typed views read and change the fields of a TRB through the xHCI
// layout of its type and fail the test when the TRB is of another type.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CXHCIRingSegment;

// TRB Type values.
enum XhciTrbType : uint32_t {
  kTrbNormal = 1,
  kTrbSetupStage = 2,
  kTrbDataStage = 3,
  kTrbStatusStage = 4,
  kTrbIsoch = 5,
  kTrbLink = 6,
  kTrbEventData = 7,
  kTrbNoOp = 8,
  kTrbEnableSlotCommand = 9,
  kTrbStopEndpointCommand = 15,
  kTrbNoOpCommand = 23,
  kTrbTransferEvent = 32,
  kTrbCommandCompletionEvent = 33,
};

// A field of a TRB: its word, lowest bit and width.
struct TrbField {
  uint8_t dword;
  uint8_t shift;
  uint8_t width;
};

// The words of one TRB read through a layout (the fields below); changes go
// to the TRB the view was taken from.
class KX_EXPORT TrbView {
 public:
  explicit TrbView(uint32_t (&words)[4]) : m_words(words) {}
  uint32_t Get(TrbField field) const;
  void Set(TrbField field, uint32_t value);
  // Dwords 0 and 1 as one 64-bit value (data buffer or TRB pointer).
  uint64_t Pointer() const;
  void SetPointer(uint64_t value);

 private:
  uint32_t (&m_words)[4];
};

namespace trb_fields {
inline constexpr TrbField kCycle{3, 0, 1};
inline constexpr TrbField kType{3, 10, 6};
namespace normal {  // also the Data Stage TRB's, with kDir
inline constexpr TrbField kTransferLength{2, 0, 17};
inline constexpr TrbField kTdSize{2, 17, 5};
inline constexpr TrbField kInterrupterTarget{2, 22, 10};
inline constexpr TrbField kEnt{3, 1, 1};
inline constexpr TrbField kIsp{3, 2, 1};
inline constexpr TrbField kNs{3, 3, 1};
inline constexpr TrbField kCh{3, 4, 1};
inline constexpr TrbField kIoc{3, 5, 1};
inline constexpr TrbField kIdt{3, 6, 1};
inline constexpr TrbField kBei{3, 9, 1};
inline constexpr TrbField kDir{3, 16, 1};
}  // namespace normal
namespace setup {
inline constexpr TrbField kRequestType{0, 0, 8};
inline constexpr TrbField kRequest{0, 8, 8};
inline constexpr TrbField kValue{0, 16, 16};
inline constexpr TrbField kIndex{1, 0, 16};
inline constexpr TrbField kLength{1, 16, 16};
inline constexpr TrbField kTransferLength{2, 0, 17};
inline constexpr TrbField kInterrupterTarget{2, 22, 10};
inline constexpr TrbField kIoc{3, 5, 1};
inline constexpr TrbField kIdt{3, 6, 1};
inline constexpr TrbField kTrt{3, 16, 2};
}  // namespace setup
namespace completion {
inline constexpr TrbField kParameter{2, 0, 24};
inline constexpr TrbField kCode{2, 24, 8};
inline constexpr TrbField kVfId{3, 16, 8};
inline constexpr TrbField kSlotId{3, 24, 8};
}  // namespace completion
}  // namespace trb_fields

// Completion codes the tests judge events by.
namespace completion_code {
inline constexpr uint32_t kSuccess = 1;
inline constexpr uint32_t kTrbError = 5;
inline constexpr uint32_t kStallError = 6;
inline constexpr uint32_t kResourceError = 7;
inline constexpr uint32_t kBandwidthError = 8;
inline constexpr uint32_t kNoSlotsAvailable = 9;
inline constexpr uint32_t kShortPacket = 13;
inline constexpr uint32_t kRingUnderrun = 14;
inline constexpr uint32_t kRingOverrun = 15;
inline constexpr uint32_t kSecondaryBandwidthError = 35;
}  // namespace completion_code

class KX_EXPORT CXHCITrb {
 public:
  CXHCITrb() = default;
  CXHCITrb(const CXHCITrb&) = default;
  CXHCITrb& operator=(const CXHCITrb&) = default;
  virtual ~CXHCITrb();

  // The multi-line and the one-line dump, written to the suite's logger with
  // `level` (nothing without one).
  virtual void Dump(TEST_STATUS level) const;
  virtual void DumpLine(TEST_STATUS level) const;

  uint32_t Type() const { return (words[3] >> 10) & 0x3F; }
  uint32_t Cycle() const { return words[3] & 1u; }
  void SetType(uint32_t type) { words[3] = (words[3] & ~(0x3Fu << 10)) | ((type & 0x3F) << 10); }

  // Typed views; a TRB of another type throws fail.
  TrbView AsNormal();
  TrbView AsSetupStage();
  TrbView AsDataStage();
  TrbView AsStatusStage();
  TrbView AsCommandCompletionEvent();

  uint64_t physicalAddress = 0;
  uint32_t words[4] = {};

 private:
  TrbView ViewOf(uint32_t type);
};

class KX_EXPORT CXHCIEventTrb : public CXHCITrb {
 public:
  // The empty event: every word, the address and the interrupter 0.
  CXHCIEventTrb() = default;
  // TRB `index` of an event ring segment, read from driver memory; an index
  // outside the segment, or a segment without a buffer, throws fail.
  CXHCIEventTrb(const CXHCIRingSegment& segment, uint32_t index, uint16_t interrupterNumber);
  void Dump(TEST_STATUS level) const override;
  void DumpLine(TEST_STATUS level) const override;

  uint32_t CompletionCode() const { return words[2] >> 24; }
  // An event with Completion Code 0 is no event.
  bool IsEmpty() const { return CompletionCode() == 0; }
  // The TRB Pointer of a Transfer or Command Completion Event.
  uint64_t TrbPointer() const { return uint64_t{words[1]} << 32 | words[0]; }

  uint16_t interrupter = 0;
};

class KX_EXPORT CXHCICommandTrb : public CXHCITrb {
 public:
  explicit CXHCICommandTrb(uint32_t type) { SetType(type); }
  void Dump(TEST_STATUS level) const override;
  void DumpLine(TEST_STATUS level) const override;
};

class KX_EXPORT CXHCITransferTrb : public CXHCITrb {
 public:
  explicit CXHCITransferTrb(uint32_t type) { SetType(type); }
  void Dump(TEST_STATUS level) const override;
  void DumpLine(TEST_STATUS level) const override;
};

class KX_EXPORT CXHCILinkTrb : public CXHCITrb {
 public:
  CXHCILinkTrb() { SetType(kTrbLink); }
  void Dump(TEST_STATUS level) const override;
  void DumpLine(TEST_STATUS level) const override;
};
