// The video class bench the simulated-stack tests read their device sections
// from: read once per program, a device found by its profile name.
#pragma once

#include <rigsim/bench_file.h>
#include <rigsim/uvc_model.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <kxtest/dirs.h>

namespace kxtest {

inline const rigsim::BenchSpec& UvcBench() {
  static const rigsim::BenchSpec spec = rigsim::ReadBenchFile(SourceDir() / "data/benches/uvc.json");
  return spec;
}

// Throws when the bench has no such profile, so a renamed one fails the case
// that asks for it rather than every case of the program.
inline const rigsim::DeviceSpec& UvcDevice(const std::string& name) {
  for (const rigsim::DeviceSpec& d : UvcBench().devices)
    if (d.name == name) return d;
  throw std::runtime_error("no device " + name);
}

// A profile's camera, attached at `speed` (its own by default), addressed
// and configured.
struct ConfiguredUvcCamera {
  rigsim::UvcModel model;
  explicit ConfiguredUvcCamera(const std::string& profile) : ConfiguredUvcCamera(profile, UvcDevice(profile).speed) {}
  ConfiguredUvcCamera(const std::string& profile, rigsim::UsbSpeed speed)
      : model(profile, UvcDevice(profile).speed, UvcDevice(profile).descriptors, UvcDevice(profile).faults,
              UvcDevice(profile).uvcControls) {
    model.OnAttach(speed);
    model.OnBusReset();
    model.OnAddress(3);
    std::vector<uint8_t> none;
    EXPECT_EQ(model.Control({0x00, 9, 1, 0, 0}, none).kind, rigsim::DeviceReply::Kind::Ack);
  }
};

}  // namespace kxtest
