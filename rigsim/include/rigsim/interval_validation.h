// The SuperMUTT's interval validation (vendor request 0x17): the host arms
// it with a mode (OUT, wValue 5 interrupt, 4 isochronous; any other value
// switches it off) and reads its 16-bit little-endian counters back (IN).
//
// Interrupt mode: 17 counters, a histogram of the spacing between
// consecutive OUT transactions of an interrupt endpoint: counter k for a
// spacing of 2^k microframes (2^(k+3) at full speed, where frames count),
// counter 16 for a spacing that fits none of them.
// Isochronous mode: 4 counters, the spacing in microframes between the first
// packets of four consecutive isochronous OUT transfers (counters 0-2), and
// 0xFFFF in counter 3. Counters no transfer filled read 0. Every counter
// stops at 0xFFFF. Arming starts the measurement afresh.
#pragma once

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace rigsim {

class KX_EXPORT IntervalValidation {
 public:
  static constexpr uint16_t kInterruptMode = 5;
  static constexpr uint16_t kIsochronousMode = 4;
  static constexpr size_t kInterruptCounters = 17;
  static constexpr size_t kIsochronousCounters = 4;

  // `fullSpeed`: interrupt spacings are counted in frames. `shortCounters`:
  // a faulty MUTT whose last that many of isochronous counters 0-2 read one
  // microframe less than it measured.
  void Arm(uint16_t mode, bool fullSpeed, uint8_t shortCounters = 0);
  void Disarm() { mode_ = 0; }
  uint16_t Mode() const { return mode_; }

  // An OUT transfer of a periodic endpoint (transfer type 1 isochronous,
  // 3 interrupt) reached the device at `nowUs` (platform clock).
  void NoteOut(uint8_t transferType, uint64_t nowUs);

  // Writes the counters of the armed mode, as many whole bytes as `data`
  // holds; returns the count written (0 when not armed).
  uint32_t Read(std::span<uint8_t> data) const;

 private:
  void CountInterruptSpacing(uint64_t microframes);

  uint16_t mode_ = 0;
  bool fullSpeed_ = false;
  uint8_t shortCounters_ = 0;
  std::optional<uint64_t> lastUs_;
  uint32_t isochSpacings_ = 0;
  std::array<uint16_t, kInterruptCounters> counters_{};
};

}  // namespace rigsim
