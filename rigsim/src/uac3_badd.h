// The entities of a Basic Audio Device (BADD 3.0) function as the model
// serves them. A BADD function carries no class-specific AudioControl
// descriptor: its profile (the IAD's bFunctionSubClass) fixes which
// entities it has and their IDs, so the model answers their controls from
// the profile alone.
#pragma once

#include <rigsim/uac3_model.h>

#include <cstdint>
#include <optional>
#include <span>

namespace rigsim::badd {

// A BADD function of a configuration: its AudioControl interface (the IAD's
// bFirstInterface), its profile, and for Generic I/O which directions its
// isochronous data endpoints go.
struct Function {
  uint8_t controlInterface = 0;
  uint8_t profile = 0;
  bool hasOut = false;
  bool hasIn = false;
};

// The BADD function whose AudioControl interface is `interface` in the set,
// if one is.
std::optional<Function> FunctionAt(std::span<const uint8_t> set, uint8_t interface);

// A control of the function's fixed entities: Mute (channel 0) and Volume
// (channels 0 and 1) of its feature units, the Mixer Control of mixer unit
// 8, Sampling Frequency and Clock Validity of clock source 9, and the
// headset adapter's Insertion Control on terminals 3 and 4, which reports
// its connector inserted unless `plugged` says otherwise.
std::optional<Uac3Control> Control(const Function& function, uint8_t entity, uint8_t selector, uint8_t channel,
                                   bool plugged);

}  // namespace rigsim::badd
